#include "comkit/activation.h"

#include <algorithm>
#include <iterator>

namespace comkit {

bool IsPassingActivationFailure(HRESULT hr) {
  static const HRESULT kPassing[] = {
      E_FAIL,                      // Wine: the class object handed out was revoked meanwhile
      CO_E_SERVER_STOPPING,        // the server's class factory has closed for good
      CO_E_SERVER_EXEC_FAILURE,    // the server started by COM ended without registering
      CO_E_OBJNOTCONNECTED,        // the class object's stub had gone
      RPC_E_DISCONNECTED,          // the server ended during the call
      RPC_E_SERVER_DIED,
      RPC_E_SERVER_DIED_DNE,
      HRESULT_FROM_WIN32(RPC_S_SERVER_UNAVAILABLE),
      HRESULT_FROM_WIN32(RPC_S_CALL_FAILED),
      HRESULT_FROM_WIN32(RPC_S_CALL_FAILED_DNE),
  };
  return std::find(std::begin(kPassing), std::end(kPassing), hr) != std::end(kPassing);
}

HRESULT CreateLocalServerInstance(REFCLSID clsid, REFIID iid, void** object, int* made, const ActivationTries& tries) {
  if (!object) return E_POINTER;
  *object = nullptr;
  HRESULT hr = E_FAIL;
  DWORD wait = tries.firstWaitMs;
  int attempt = 0;
  while (attempt < std::max(tries.attempts, 1)) {
    if (attempt > 0) {
      Sleep(wait);
      wait = std::min(wait * 2, tries.longestWaitMs);
    }
    ++attempt;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, iid, object);
    if (SUCCEEDED(hr) || !IsPassingActivationFailure(hr)) break;
    *object = nullptr;
  }
  if (made) *made = attempt;
  return hr;
}

}  // namespace comkit
