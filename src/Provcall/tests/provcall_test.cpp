// Provcall.dll in process under Wine, without a chip: contexts and their COM pairing, objects
// created through the C interface, and handles that must never reach an object.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <thread>

#include "provcall/tspi.h"
#include "tcmtest/win_process.h"

namespace {

// The result every C function gives for a handle that names no live object of the kind it expects,
// or names an object of another context; the tests below expect exactly this code for each such
// misuse.
constexpr TSM_RESULT kInvalidHandle = 0x3126;
constexpr UINT32 kTypePolicy = 1;
constexpr UINT32 kTypePcrs = 4;
constexpr UINT32 kUsagePolicy = 1;
constexpr UINT32 kModePlain = 0x1800;  // the secret as given
constexpr UINT32 kDirectionRelease = 2;

// Initialises COM multithreaded on the main thread and registers Provhub.dll once for the whole
// test program, so that Tspi_Context_Create can find its provider; TearDown undoes both in reverse
// order.
class ComEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    ASSERT_EQ(tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllRegisterServer"), S_OK);
  }
  void TearDown() override {
    tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllUnregisterServer");
    CoUninitialize();
  }
};
// The pointer is kept only so that registration happens during static initialisation, before gtest
// runs any test; gtest owns and deletes the environment.
const auto* const kComEnvironment = ::testing::AddGlobalTestEnvironment(new ComEnvironment);

// Handles are non-zero and distinct per object, and an object's handle is refused once the object
// is closed, or once its context is closed even if the object itself never was.
TEST(Provcall, ContextsAndTheirObjectsGetDistinctLiveHandles) {
  TSM_HCONTEXT ctx = 0;
  ASSERT_EQ(Tspi_Context_Create(&ctx), 0u);
  TSM_HOBJECT policy = 0, pcrs = 0;
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypePolicy, kUsagePolicy, &policy), 0u);
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypePcrs, 0, &pcrs), 0u);
  EXPECT_NE(policy, 0u);
  EXPECT_NE(policy, pcrs);

  BYTE secret[3] = {1, 2, 3};
  EXPECT_EQ(Tspi_Policy_SetSecret(policy, kModePlain, sizeof secret, secret), 0u);
  EXPECT_EQ(Tspi_PcrComposite_SelectPcrIndex(pcrs, 3, kDirectionRelease), 0u);
  UINT32 n = 0;
  BYTE* digest = nullptr;
  // With index 3 selected, the composite digest comes back 32 bytes long in memory the context
  // allocated, so it is freed through that same context.
  EXPECT_EQ(Tspi_PcrComposite_GetCompositeHash(pcrs, &n, &digest), 0u);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(Tspi_Context_FreeMemory(ctx, digest), 0u);

  EXPECT_EQ(Tspi_Context_CloseObject(ctx, pcrs), 0u);
  EXPECT_EQ(Tspi_PcrComposite_SelectPcrIndex(pcrs, 3, kDirectionRelease), kInvalidHandle) << "closed";
  EXPECT_EQ(Tspi_Context_Close(ctx), 0u);
  EXPECT_EQ(Tspi_Policy_FlushSecret(policy), kInvalidHandle) << "its context closed";
}

TEST(Provcall, HandleAbuseIsRefusedAndNeverCalledThrough) {
  TSM_HCONTEXT a = 0, b = 0, gone = 0;
  ASSERT_EQ(Tspi_Context_Create(&a), 0u);
  ASSERT_EQ(Tspi_Context_Create(&b), 0u);
  ASSERT_EQ(Tspi_Context_Create(&gone), 0u);
  TSM_HOBJECT policyA = 0, pcrsA = 0, policyB = 0, policyGone = 0;
  ASSERT_EQ(Tspi_Context_CreateObject(a, kTypePolicy, kUsagePolicy, &policyA), 0u);
  ASSERT_EQ(Tspi_Context_CreateObject(a, kTypePcrs, 0, &pcrsA), 0u);
  ASSERT_EQ(Tspi_Context_CreateObject(b, kTypePolicy, kUsagePolicy, &policyB), 0u);
  ASSERT_EQ(Tspi_Context_CreateObject(gone, kTypePolicy, kUsagePolicy, &policyGone), 0u);
  ASSERT_EQ(Tspi_Context_Close(gone), 0u);

  // Each case passes a policy argument that must be refused before any object is reached, so
  // Tspi_Policy_AssignToObject answers kInvalidHandle every time.
  struct Case {
    const char* what;
    TSM_HPOLICY policy;   // handle passed where a policy is expected
    TSM_HOBJECT target;   // object it is assigned to
  } cases[] = {
      {"null", 0, pcrsA},
      {"a made-up value", 0x5A5A5A5A, pcrsA},
      {"a pointer-sized guess", static_cast<TSM_HPOLICY>(reinterpret_cast<UINT_PTR>(&cases) & 0xFFFFFFFF), pcrsA},
      {"a handle of a closed context", policyGone, pcrsA},
      {"a PCR composite where a policy is expected", pcrsA, policyA},
      {"a context where a policy is expected", a, pcrsA},
      {"an object of another context as the argument", policyA, policyB},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Tspi_Policy_AssignToObject(c.policy, c.target), kInvalidHandle) << c.what;
  }
  // Another context may not close this object, and the refusal leaves it alive, as the next call
  // shows by succeeding.
  EXPECT_EQ(Tspi_Context_CloseObject(b, policyA), kInvalidHandle) << "closing another context's object";
  EXPECT_EQ(Tspi_Policy_FlushSecret(policyA), 0u) << "and it is still alive in its own context";
  EXPECT_EQ(Tspi_Context_CreateObject(policyA, kTypePolicy, kUsagePolicy, &policyB), kInvalidHandle)
      << "an object is not a context";
  EXPECT_EQ(Tspi_GetAttribUint32(0x5A5A5A5A, 1, 0, nullptr), kInvalidHandle);
  // Closing the null context answers 0, whereas closing an already closed context is refused.
  EXPECT_EQ(Tspi_Context_Close(0), 0u);
  EXPECT_EQ(Tspi_Context_Close(gone), kInvalidHandle) << "closed twice";
  EXPECT_EQ(Tspi_Context_Close(b), 0u);
  EXPECT_EQ(Tspi_Context_Close(a), 0u);
}

TEST(Provcall, ProviderResultsPassThroughUnchanged) {
  TSM_HCONTEXT ctx = 0;
  ASSERT_EQ(Tspi_Context_Create(&ctx), 0u);
  TSM_HOBJECT pcrs = 0;
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypePcrs, 0, &pcrs), 0u);
  // An unknown object type and a PCR index past the end: the provider's own codes.
  TSM_HOBJECT none = 0;
  // The unknown type 0x77 fails with the provider's own code, and the output handle stays 0.
  EXPECT_EQ(Tspi_Context_CreateObject(ctx, 0x77, 0, &none), 0x3101u /* TSP_E_INVALID_OBJECT_TYPE */);
  EXPECT_EQ(none, 0u);
  EXPECT_EQ(Tspi_PcrComposite_SelectPcrIndex(pcrs, 1000, kDirectionRelease), 0x3003u /* TSP_E_BAD_PARAMETER */);
  EXPECT_EQ(Tspi_Context_Close(ctx), 0u);
}

// The first thread enters a single-threaded apartment before creating a context, so the pairing's
// multithreaded initialisation cannot succeed. The context is still created in process, and the
// thread's COM state is left as it was. The second thread has no COM of its own, and the pairing's
// initialisation is undone when the context closes.
TEST(Provcall, ContextOnASingleThreadedApartmentLeavesTheThreadsComAlone) {
  std::thread sta([] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
    TSM_HCONTEXT ctx = 0;
    EXPECT_EQ(Tspi_Context_Create(&ctx), 0u) << "created in process although the MTA initialisation failed";
    EXPECT_EQ(Tspi_Context_Close(ctx), 0u);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_FALSE) << "still initialised";
    // Both CoInitializeEx calls succeeded (S_OK, then S_FALSE), so COM needs two CoUninitialize
    // calls to balance them.
    CoUninitialize();
    CoUninitialize();
  });
  sta.join();
  std::thread mta([] {
    TSM_HCONTEXT ctx = 0;
    EXPECT_EQ(Tspi_Context_Create(&ctx), 0u);
    EXPECT_EQ(Tspi_Context_Close(ctx), 0u);
    // S_OK rather than S_FALSE proves that COM was fully uninitialised on this thread when the
    // context closed.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK) << "the pairing uninitialised it";
    CoUninitialize();
  });
  mta.join();
}

// A call that succeeds without handing out an object sets the caller's handle to 0 instead of
// leaving the value it held. Keys made before Connect have no policies.
TEST(Provcall, AnOutputHandleIsZeroWhenTheCallHandsOutNoObject) {
  constexpr UINT32 kTypeKey = 10, kMigrationPolicy = 2;
  TSM_HCONTEXT ctx = 0;
  ASSERT_EQ(Tspi_Context_Create(&ctx), 0u);
  TSM_HKEY key = 0;
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypeKey, 0, &key), 0u);
  // A key created before Connect has neither a usage policy nor a migration policy, so the call
  // succeeds and overwrites the planted value with 0.
  for (UINT32 type : {kUsagePolicy, kMigrationPolicy}) {
    TSM_HPOLICY policy = 0x5A5A5A5A;
    EXPECT_EQ(Tspi_GetPolicyObject(key, type, &policy), 0u) << type;
    EXPECT_EQ(policy, 0u) << type;
  }
  TSM_HPOLICY assigned = 0, found = 0x5A5A5A5A;
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypePolicy, kUsagePolicy, &assigned), 0u);
  ASSERT_EQ(Tspi_Policy_AssignToObject(assigned, key), 0u);
  EXPECT_EQ(Tspi_GetPolicyObject(key, kUsagePolicy, &found), 0u);
  EXPECT_EQ(found, assigned);
  EXPECT_EQ(Tspi_Context_Close(ctx), 0u);
}

// A call that fails leaves 0 in the caller's handle as well, not the value it held, as the
// provider leaves a null output when it fails: a refused object type, a context not connected, a
// handle that names nothing, and a context that cannot be made (no provider registered).
TEST(Provcall, AnOutputHandleIsZeroWhenTheCallFails) {
  // A non-zero value planted in each output lets the test tell a handle the call set to 0 from one
  // it left untouched.
  constexpr TSM_HOBJECT kHeld = 0x5A5A5A5A;
  TSM_HCONTEXT ctx = 0, closed = 0;
  ASSERT_EQ(Tspi_Context_Create(&ctx), 0u);
  ASSERT_EQ(Tspi_Context_Create(&closed), 0u);
  ASSERT_EQ(Tspi_Context_Close(closed), 0u);
  TSM_HOBJECT object = kHeld;
  EXPECT_EQ(Tspi_Context_CreateObject(ctx, 0x77, 0, &object), 0x3101u /* TSP_E_INVALID_OBJECT_TYPE */);
  EXPECT_EQ(object, 0u);
  TSM_HTCM tcm = kHeld;
  // Asking for the TCM object before Connect fails, and the output is still zeroed.
  EXPECT_EQ(Tspi_Context_GetTCMObject(ctx, &tcm), 0x3004u /* TSP_E_INTERNAL_ERROR: not connected */);
  EXPECT_EQ(tcm, 0u);
  TSM_HPOLICY policy = kHeld;
  EXPECT_EQ(Tspi_Context_GetDefaultPolicy(closed, &policy), kInvalidHandle);
  EXPECT_EQ(policy, 0u);
  EXPECT_EQ(Tspi_Context_Close(ctx), 0u);

  // With the provider unregistered, context creation must fail and still zero its output.
  // Registration is restored afterwards so that later tests and the environment's TearDown find
  // the provider registered.
  ASSERT_EQ(tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllUnregisterServer"), S_OK);
  TSM_HCONTEXT none = kHeld;
  EXPECT_NE(Tspi_Context_Create(&none), 0u);
  EXPECT_EQ(none, 0u);
  ASSERT_EQ(tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllRegisterServer"), S_OK);
}

TEST(Provcall, NullOutputsAndNullContextPointer) {
  // Both calls refuse a null output pointer, with different codes: 0x3002 from Create, before any
  // context exists, and 0x3003 from CreateObject.
  EXPECT_EQ(Tspi_Context_Create(nullptr), 0x3002u);
  TSM_HCONTEXT ctx = 0;
  ASSERT_EQ(Tspi_Context_Create(&ctx), 0u);
  EXPECT_EQ(Tspi_Context_CreateObject(ctx, kTypePolicy, kUsagePolicy, nullptr), 0x3003u);
  EXPECT_EQ(Tspi_Context_Close(ctx), 0u);
}

}  // namespace
