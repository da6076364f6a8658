// Process helpers of the Windows tests: the folder of the running program, run a program and
// wait, find a process by name, stop a service, call an entry point of a DLL (registration of
// servers and proxies).
#pragma once

#include <windows.h>
#include <tlhelp32.h>
#include <winsvc.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tcmtest {

inline std::wstring BinDir() {
  wchar_t p[MAX_PATH];
  GetModuleFileNameW(nullptr, p, MAX_PATH);
  std::wstring s(p);
  return s.substr(0, s.find_last_of(L"\\/") + 1);
}

// Starts a program; returns its process handle (null on failure).
inline HANDLE Launch(const std::wstring& commandLine) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring c = commandLine;
  if (!CreateProcessW(nullptr, &c[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
  CloseHandle(pi.hThread);
  return pi.hProcess;
}

// Waits for a launched process at most `timeoutMs` and closes its handle; its exit code, or
// 0xFFFFFFFE when it did not end in time.
inline DWORD WaitAndClose(HANDLE p, DWORD timeoutMs) {
  DWORD code = 0xFFFFFFFE;
  if (WaitForSingleObject(p, timeoutMs) == WAIT_OBJECT_0) GetExitCodeProcess(p, &code);
  CloseHandle(p);
  return code;
}

inline DWORD RunAndWait(const std::wstring& commandLine, DWORD timeoutMs = 60000) {
  HANDLE p = Launch(commandLine);
  return p ? WaitAndClose(p, timeoutMs) : 0xFFFFFFFF;
}

// Process ids of every running program with this file name (case-insensitive).
inline std::vector<DWORD> ProcessesNamed(const wchar_t* exe) {
  std::vector<DWORD> out;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e)) {
    if (!_wcsicmp(e.szExeFile, exe)) out.push_back(e.th32ProcessID);
  }
  CloseHandle(snap);
  return out;
}

// Waits until no process named `exe` runs any more, at most `atMostSeconds`.
inline void WaitForNoProcess(const wchar_t* exe, double atMostSeconds) {
  const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(atMostSeconds * 1000);
  while (!ProcessesNamed(exe).empty() && GetTickCount64() < end) Sleep(100);
}

// Milliseconds since process `pid` started; 0 when it cannot be told.
inline ULONGLONG ProcessAgeMs(DWORD pid) {
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return 0;
  FILETIME created{}, exited{}, kernel{}, user{}, now{};
  const BOOL ok = GetProcessTimes(h, &created, &exited, &kernel, &user);
  CloseHandle(h);
  GetSystemTimeAsFileTime(&now);
  auto ticks = [](const FILETIME& f) { return (ULONGLONG(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
  return ok && ticks(now) > ticks(created) ? (ticks(now) - ticks(created)) / 10000 : 0;
}

// Posts `message` to every thread of every process named `exe` that has run at least `minAgeMs`
// (threads without a message queue refuse it).
inline void PostToProcessesNamed(const wchar_t* exe, UINT message, WPARAM wParam = 0, LPARAM lParam = 0,
                                 ULONGLONG minAgeMs = 0) {
  std::vector<DWORD> pids = ProcessesNamed(exe);
  pids.erase(std::remove_if(pids.begin(), pids.end(), [&](DWORD pid) { return minAgeMs && ProcessAgeMs(pid) < minAgeMs; }),
             pids.end());
  if (pids.empty()) return;
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 t{};
  t.dwSize = sizeof t;
  for (BOOL ok = Thread32First(snap, &t); ok; ok = Thread32Next(snap, &t)) {
    for (DWORD pid : pids) {
      if (t.th32OwnerProcessID == pid) PostThreadMessageW(t.th32ThreadID, message, wParam, lParam);
    }
  }
  CloseHandle(snap);
}

// Asks a service to stop and waits for it at most ten seconds: its last state (SERVICE_STOPPED
// when it stopped), 0 when the request itself was refused.
inline DWORD StopServiceAndWait(SC_HANDLE service) {
  SERVICE_STATUS st{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &st)) return 0;
  for (int i = 0; i < 100 && QueryServiceStatus(service, &st) && st.dwCurrentState != SERVICE_STOPPED; ++i) Sleep(100);
  return st.dwCurrentState;
}

// Loads a DLL, calls one of its parameterless entry points (DllRegisterServer…) and unloads it.
inline HRESULT CallDllEntry(const std::wstring& dll, const char* entry) {
  HMODULE m = LoadLibraryW(dll.c_str());
  if (!m) return HRESULT_FROM_WIN32(GetLastError());
  auto f = reinterpret_cast<HRESULT(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(m, entry)));
  HRESULT hr = f ? f() : E_NOINTERFACE;
  FreeLibrary(m);
  return hr;
}

}  // namespace tcmtest
