// Out-of-process COM activation in the test prefix must be quick: a prefix made the wrong way
// (two service control managers) makes every activation hang for minutes.
#include <windows.h>
#include <ole2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "harness_probe.h"
#include "tcmtest/win_process.h"

namespace {

// The class created out of process in the test below.
const GUID kClsid = {0x7e2d6b41, 0x3c5a, 0x4f08, {0x8b, 0x1e, 0x90, 0x4c, 0xa6, 0x2d, 0x51, 0xf3}};

class ComActivation : public ::testing::Test {
 protected:
  void SetUp() override {
    // The DLL is registered through its DllRegisterServer and the server through /RegServer, which
    // writes the class's LocalServer32 key; both must succeed before COM is started.
    ASSERT_EQ(tcmtest::CallDllEntry(tcmtest::BinDir() + L"harness_probe_ps.dll", "DllRegisterServer"), S_OK);
    ASSERT_EQ(tcmtest::RunAndWait(L"\"" + tcmtest::BinDir() + L"harness_probe_server.exe\" /RegServer"), 0u);
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  }
  // Undone in the reverse order, with results ignored so that one failed step still lets the rest
  // run.
  void TearDown() override {
    CoUninitialize();
    tcmtest::RunAndWait(L"\"" + tcmtest::BinDir() + L"harness_probe_server.exe\" /UnregServer");
    tcmtest::CallDllEntry(tcmtest::BinDir() + L"harness_probe_ps.dll", "DllUnregisterServer");
  }
};

TEST_F(ComActivation, LocalServerStartsQuicklyInAnotherProcessAndMarshalsArrays) {
  auto t0 = std::chrono::steady_clock::now();
  IHarnessProbe* probe = nullptr;
  // CLSCTX_LOCAL_SERVER allows only a server process, so the measured time includes starting
  // harness_probe_server.exe.
  HRESULT hr = CoCreateInstance(kClsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IHarnessProbe, reinterpret_cast<void**>(&probe));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_HRESULT_SUCCEEDED(hr);
  RecordProperty("activation_seconds", std::to_string(secs));
  std::printf("out-of-process activation took %.2f s\n", secs);
  EXPECT_LT(secs, 20.0) << "COM activation is slow: is a second services.exe running in the prefix?";

  DWORD pid = 0;
  ASSERT_HRESULT_SUCCEEDED(probe->GetPid(&pid));
  // A different process id proves the call crossed a process boundary.
  EXPECT_NE(pid, GetCurrentProcessId());

  BYTE in[5] = {1, 2, 3, 4, 5};
  DWORD n = 0;
  BYTE* out = nullptr;
  ASSERT_HRESULT_SUCCEEDED(probe->Reverse(5, in, &n, &out));
  ASSERT_EQ(n, 5u);
  EXPECT_EQ(out[0], 5);
  EXPECT_EQ(out[4], 1);
  // The server allocated the array with CoTaskMemAlloc, so the client frees it the same way.
  CoTaskMemFree(out);
  // Dropping the last object lets the server signal its done event and exit.
  probe->Release();
}

}  // namespace
