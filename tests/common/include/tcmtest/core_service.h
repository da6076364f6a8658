// The core service as the Windows end-to-end tests use it: its program and proxy/stub DLL
// registered for a test suite and unregistered after it, waiting for its local server to end, and
// the ordinal of a request in the simulator's command log.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "comkit/server_module.h"
#include "tcm/bytes.h"
#include "tcmtest/win_process.h"

namespace tcmtest {

// The program's quoted path, ready for a command line.
inline std::wstring CoreServiceExe() { return L"\"" + BinDir() + L"Vaultcore.exe\""; }

// Calls an entry point of the core service's proxy/stub DLL (DllRegisterServer…).
inline HRESULT CallCoreServiceProxyDll(const char* entry) { return CallDllEntry(BinDir() + L"Vaultcoreps.dll", entry); }

// Registers the program as a local server and its proxy/stub DLL; true when both succeeded.
inline bool RegisterCoreService() {
  return RunAndWait(CoreServiceExe() + L" /RegServer") == 0 && CallCoreServiceProxyDll("DllRegisterServer") == S_OK;
}

// Waits until no core-service process runs any more (a local server ends about 5 s after its
// last client), at most `atMostSeconds`.
inline void WaitForNoCoreService(double atMostSeconds) { WaitForNoProcess(L"Vaultcore.exe", atMostSeconds); }

// Asks each idle local server named `exe` (the core service, the broker) to end now rather than
// after its idle time-out, and waits until none runs, at most `atMostSeconds`: the server's COM
// thread takes the idle check message from anyone and ends only when no client holds one of its
// objects, as at the end of its idle time-out; a service ignores it. For tests that need a fresh
// server, not for the tests of the idle exit.
inline void EndIdleServers(const wchar_t* exe, double atMostSeconds) {
  PostToProcessesNamed(exe, comkit::ServerModule::kIdleCheckMessage);
  WaitForNoProcess(exe, atMostSeconds);
}
inline void EndIdleCoreService(double atMostSeconds) { EndIdleServers(L"Vaultcore.exe", atMostSeconds); }

// Lets a running local server end, then unregisters the proxy/stub DLL and the program; true when
// both unregistrations succeeded.
inline bool UnregisterCoreService() {
  EndIdleCoreService(15);
  const bool proxy = CallCoreServiceProxyDll("DllUnregisterServer") == S_OK;
  return RunAndWait(CoreServiceExe() + L" /UnregServer") == 0 && proxy;
}

// The ordinal of a logged request; 0 for one shorter than a header.
inline uint32_t OrdinalOf(const tcm::Bytes& request) {
  return request.size() >= 10 ? (uint32_t(request[6]) << 24 | uint32_t(request[7]) << 16 | uint32_t(request[8]) << 8 | request[9])
                              : 0;
}

}  // namespace tcmtest
