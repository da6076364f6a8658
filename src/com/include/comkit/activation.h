// Activation of a local server's object by its clients. A local server that ends when idle
// revokes its class objects and goes away while clients keep activating it; COM can answer such
// an activation with a failure that only says the server was going at that moment (Windows asks
// the service control manager again by itself, the COM of Wine does not, and under Wine about one
// activation in twenty met a class object that was being revoked). These activations are tried
// again, a bounded number of times, before the client sees the failure.
#pragma once

#include <windows.h>
#include <objbase.h>

namespace comkit {

// True for the answers of an activation that come from a server process that is ending or has
// ended, or from COM losing it meanwhile, so that a new activation can succeed.
bool IsPassingActivationFailure(HRESULT hr);

struct ActivationTries {
  int attempts = 5;            // in all, the first included
  DWORD firstWaitMs = 100;     // before the second attempt; doubled before each further one
  DWORD longestWaitMs = 1000;  // the longest wait between two attempts
};

// CoCreateInstance of the class's local server for the interface, tried again (after a growing
// wait) while it fails with a passing failure. The last answer is returned; *made (when given)
// is the number of attempts it took.
HRESULT CreateLocalServerInstance(REFCLSID clsid, REFIID iid, void** object, int* made = nullptr,
                                  const ActivationTries& tries = ActivationTries());

}  // namespace comkit
