// The provider context against the real core service under Wine (Vaultcore.exe as a COM local
// server, its proxy/stub DLL, the simulated chip): a local Connect, which makes the TCM object, and
// the pass-through of capability areas 1 to 5 of a connected context, compared with the answers
// of the same core service asked directly.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "Provhub.h"
#include "Vaultcore.h"
#include "comkit/com_ptr.h"
#include "internal_interfaces.h"
#include "tcm/result_codes.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/stack_suite.h"
#include "tcmtest/win_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using comkit::ComPtr;

constexpr HRESULT Code(uint32_t c) { return static_cast<HRESULT>(c); }

HRESULT CanUnload() {
  HMODULE module = GetModuleHandleW(L"Provhub.dll");
  if (!module) return E_FAIL;
  using Fn = HRESULT(WINAPI*)();
  auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
  return fn ? fn() : E_FAIL;
}

Bytes U32Bytes(uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

class ContextCore : public tcmtest::StackSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.available()) << "TCM_SIM_DIR not set: run through ctest";
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ASSERT_EQ(CoCreateInstance(CLSID_TCPAContext, nullptr, CLSCTX_INPROC_SERVER, IID_ITCPAContext, ctx.PutVoid()),
              S_OK);
  }
  void TearDown() override {
    ctx.Reset();
    CoUninitialize();
  }

  tcmtest::SimControl sim;
  ComPtr<ITCPAContext> ctx;
};

TEST_F(ContextCore, LocalConnectMakesTheTcmObjectAndItsObjectsGoWithTheContext) {
  ASSERT_EQ(ctx->Connect(nullptr), S_OK);
  EXPECT_EQ(ctx->Connect(nullptr), Code(tcm::TSP_E_FAIL));  // a second Connect is refused
  IUnknown* tcm = nullptr;
  ASSERT_EQ(ctx->GetTCMObject(&tcm), S_OK);
  ASSERT_NE(tcm, nullptr);
  ComPtr<IUnknown> tcmObject = ComPtr<IUnknown>::Attach(tcm);
  ComPtr<ITCPATcm> asTcm;
  EXPECT_EQ(tcmObject.As(asTcm), S_OK);
  ITCPAPolicy* policy = nullptr;
  ASSERT_EQ(ctx->GetDefaultPolicy(&policy), S_OK);
  policy->Release();
  asTcm.Reset();
  tcmObject.Reset();
  ctx.Reset();
  EXPECT_EQ(CanUnload(), S_OK);  // the TCM object and the default policies went with the context
}

// An encrypted-data object is made with the default usage policy; when that policy cannot be
// assigned (here: its type made 3, which a data object does not take), it is made without one all
// the same.
TEST_F(ContextCore, EncryptedDataIsMadeAlsoWhenTheDefaultPolicyCannotBeAssigned) {
  ASSERT_EQ(ctx->Connect(nullptr), S_OK);
  ITCPAPolicy* raw = nullptr;
  ASSERT_EQ(ctx->GetDefaultPolicy(&raw), S_OK);
  ComPtr<ITCPAPolicy> defaults = ComPtr<ITCPAPolicy>::Attach(raw);
  ComPtr<IProvhubPolicyInternal> internal;
  ASSERT_EQ(defaults.As(internal), S_OK);
  for (UINT32 type : {1u, 3u}) {
    SCOPED_TRACE(type);
    ASSERT_EQ(internal->SetInternalAttrib(0x80, 0, type), S_OK);
    ComPtr<IUnknown> data;
    ASSERT_EQ(ctx->CreateObject(3, 1, data.Put()), S_OK);
    ComPtr<ITCPAAuth> auth;
    ASSERT_EQ(data.As(auth), S_OK);
    ComPtr<ITCPAPolicy> usage;
    (void)auth->GetPolicyObject(1, usage.Put());
    EXPECT_EQ(usage.Get() == defaults.Get(), type == 1u);
  }
  ASSERT_EQ(internal->SetInternalAttrib(0x80, 0, 1), S_OK);
}

TEST_F(ContextCore, CoreServiceAreasArePassedThroughUnchanged) {
  ASSERT_EQ(ctx->Connect(nullptr), S_OK);
  EXPECT_EQ(ctx->Connect(nullptr), Code(tcm::TSP_E_FAIL));  // a second Connect is refused

  ComPtr<ITCSBase> direct;
  ASSERT_EQ(CoCreateInstance(CLSID_TcmCoreService, nullptr, CLSCTX_LOCAL_SERVER, IID_ITCSBase, direct.PutVoid()), S_OK);
  const struct {
    UINT32 area;
    Bytes sub;
  } rows[] = {{1, U32Bytes(0xFF000001)}, {1, {12}}, {1, {}}, {2, {}}, {3, U32Bytes(256)}, {3, U32Bytes(9)}, {4, {}},
              {5, U32Bytes(0x102)},      {5, {1}}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "area " << r.area << " sub size " << r.sub.size());
    Bytes sub = r.sub;
    BYTE* subPtr = sub.empty() ? nullptr : sub.data();
    UINT32 n1 = 0, n2 = 0;
    BYTE *p1 = nullptr, *p2 = nullptr;
    const HRESULT want = direct->Tcs_GetCapability(r.area, UINT32(sub.size()), subPtr, &n1, &p1);
    EXPECT_EQ(ctx->GetCapability(r.area, UINT32(sub.size()), subPtr, &n2, &p2), want);
    EXPECT_EQ(Bytes(p2, p2 + (p2 ? n2 : 0)), Bytes(p1, p1 + (p1 ? n1 : 0)));
    CoTaskMemFree(p1);
    CoTaskMemFree(p2);
  }
  // The stack version is a real answer, not an empty one.
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(ctx->GetCapability(2, 0, nullptr, &n, &p), S_OK);
  EXPECT_EQ(n, 4u);
  CoTaskMemFree(p);
}

}  // namespace
