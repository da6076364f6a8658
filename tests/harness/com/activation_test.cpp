// Out-of-process COM activation in the test prefix must be quick: a prefix made the wrong way
// (two service control managers) makes every activation hang for minutes.
#include <windows.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness_probe.h"

namespace {

const GUID kClsid = {0x7e2d6b41, 0x3c5a, 0x4f08, {0x8b, 0x1e, 0x90, 0x4c, 0xa6, 0x2d, 0x51, 0xf3}};

std::wstring binDir() {
  wchar_t p[MAX_PATH];
  GetModuleFileNameW(nullptr, p, MAX_PATH);
  std::wstring s(p);
  return s.substr(0, s.find_last_of(L"\\/") + 1);
}

DWORD run(const std::wstring& cmd) {
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring c = cmd;
  if (!CreateProcessW(nullptr, &c[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 0xFFFFFFFF;
  WaitForSingleObject(pi.hProcess, 60000);
  DWORD code = 0xFFFFFFFF;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return code;
}

HRESULT callDllEntry(const std::wstring& dll, const char* entry) {
  HMODULE m = LoadLibraryW(dll.c_str());
  if (!m) return HRESULT_FROM_WIN32(GetLastError());
  auto f = reinterpret_cast<HRESULT(WINAPI*)()>(reinterpret_cast<void*>(GetProcAddress(m, entry)));
  HRESULT hr = f ? f() : E_NOINTERFACE;
  FreeLibrary(m);
  return hr;
}

class ComActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(callDllEntry(binDir() + L"harness_probe_ps.dll", "DllRegisterServer"), S_OK);
    ASSERT_EQ(run(L"\"" + binDir() + L"harness_probe_server.exe\" /RegServer"), 0u);
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  }
  void TearDown() override {
    CoUninitialize();
    run(L"\"" + binDir() + L"harness_probe_server.exe\" /UnregServer");
    callDllEntry(binDir() + L"harness_probe_ps.dll", "DllUnregisterServer");
  }
};

TEST_F(ComActivation, LocalServerStartsQuicklyInAnotherProcessAndMarshalsArrays) {
  auto t0 = std::chrono::steady_clock::now();
  IHarnessProbe* probe = nullptr;
  HRESULT hr = CoCreateInstance(kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IHarnessProbe, reinterpret_cast<void**>(&probe));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_HRESULT_SUCCEEDED(hr);
  RecordProperty("activation_seconds", std::to_string(secs));
  std::printf("out-of-process activation took %.2f s\n", secs);
  EXPECT_LT(secs, 20.0) << "COM activation is slow: is a second services.exe running in the prefix?";

  DWORD pid = 0;
  ASSERT_HRESULT_SUCCEEDED(probe->GetPid(&pid));
  EXPECT_NE(pid, GetCurrentProcessId());

  BYTE in[5] = {1, 2, 3, 4, 5};
  DWORD n = 0;
  BYTE* out = nullptr;
  ASSERT_HRESULT_SUCCEEDED(probe->Reverse(5, in, &n, &out));
  ASSERT_EQ(n, 5u);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[4], 1);
  CoTaskMemFree(out);
  probe->Release();
}

}  // namespace
