// The provider context in process under Wine, without a core service: construction (the per-user
// registration file and the named event), the attribute and capability tables, CreateObject's
// refusals and the classes it can create, CloseObject of free and held objects, the transport
// interface's refusals, reference counts and unloading. And the link record's routines, compiled
// into this program, against policies and a context made by Provhub.dll.
#include <gtest/gtest.h>
#include <objbase.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <shlobj.h>
#include <windows.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Provhub.h"
#include "comkit/com_ptr.h"
#include "core_service_link.h"
#include "fake_holders.h"
#include "internal_interfaces.h"
#include "object_lists.h"
#include "policy_routines.h"
#include "provhub/policy.h"
#include "provhub/transport_session.h"
#include "tcm/result_codes.h"
#include "tcmtest/win_process.h"
#include "vaultcore/xml.h"

namespace {

using Bytes = std::vector<uint8_t>;
using comkit::ComPtr;
using provhub::Policy;

constexpr HRESULT kOk = S_OK;
constexpr HRESULT Code(uint32_t c) { return static_cast<HRESULT>(c); }

// Initialises COM in the multithreaded apartment and registers Provhub.dll once for the whole test
// program. The class is unregistered again at the end.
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
// Registered during static initialisation. gtest takes ownership of the environment.
const auto* const kComEnvironment = ::testing::AddGlobalTestEnvironment(new ComEnvironment);

// Copies the n bytes and frees the task allocation. A null pointer gives an empty vector whatever
// n says.
Bytes Take(UINT32 n, BYTE* p) {
  Bytes b(p, p + (p ? n : 0));
  CoTaskMemFree(p);
  return b;
}
// Host byte order, so on little-endian Windows 0xFF000001 becomes 01 00 00 FF.
Bytes U32Bytes(uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

template <typename I>
ComPtr<I> Create(const CLSID& clsid) {
  ComPtr<I> p;
  // EXPECT rather than ASSERT: on failure the test keeps running with a null pointer.
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(I), p.PutVoid()), S_OK);
  return p;
}
template <typename I, typename From>
ComPtr<I> Ask(const ComPtr<From>& from) {
  ComPtr<I> p;
  EXPECT_EQ(from.As(p), S_OK);
  return p;
}

using CanUnloadFn = HRESULT(WINAPI*)();
// S_OK from DllCanUnloadNow means no object or lock of the DLL remains, which is how the tests
// check that everything was released.
HRESULT CanUnload() {
  HMODULE module = GetModuleHandleW(L"Provhub.dll");
  if (!module) return E_FAIL;
  auto fn = reinterpret_cast<CanUnloadFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
  return fn ? fn() : E_FAIL;
}

std::wstring AppDataFolder() {
  wchar_t path[MAX_PATH] = {};
  EXPECT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path), S_OK);
  // Per-user folder under roaming application data that holds the registration file.
  return std::wstring(path) + L"\\Provstore";
}

std::string FileText(const std::wstring& path) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  // Sentinel text that no expected content matches, so a missing file always fails the comparison.
  if (!f) return "<missing>";
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

class Context : public ::testing::Test {
 protected:
  // Each test gets a fresh context, created in process.
  void SetUp() override { ctx = Create<ITCPAContext>(CLSID_TCPAContext); }

  ComPtr<IUnknown> NewObject(UINT32 type, UINT32 flags) {
    ComPtr<IUnknown> o;
    EXPECT_EQ(ctx->CreateObject(type, flags, o.Put()), kOk);
    return o;
  }

  ComPtr<ITCPAContext> ctx;
};

// ---- construction ---------------------------------------------------------------------------------

TEST_F(Context, ConstructionCreatesTheRegistrationFolderAndAnEmptyFileButKeepsAnExistingOne) {
  // The fixture's context is released first so that the folder can be removed before the next
  // context is constructed.
  ctx.Reset();
  const std::wstring folder = AppDataFolder(), file = folder + L"\\TSPReg.dat";
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  ASSERT_FALSE(std::filesystem::exists(folder));

  ctx = Create<ITCPAContext>(CLSID_TCPAContext);
  const std::string text = FileText(file);
  CXML root;
  // Parses the file, which must have the TSPREGISTER root.
  ASSERT_EQ(root.LoadFromBuffer(text.data(), text.size(), "TSPREGISTER"), 1) << text;
  ASSERT_EQ(root.GetChildCount(), 1);
  EXPECT_EQ(root.GetChild(0)->GetName(), "KEY");
  EXPECT_EQ(root.GetChild(0)->GetChildCount(), 0);
  // The same bytes the key registration files' writer gives such a tree.
  CXML expected("TSPREGISTER");
  expected.AddChild(std::make_unique<CXML>("KEY"));
  std::string expectedText;
  ASSERT_TRUE(expected.SaveToBuffer(expectedText));
  EXPECT_EQ(text, expectedText);

  // Overwrites the file so the next construction can show that it leaves an existing file as it
  // is.
  FILE* f = _wfopen(file.c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  std::fputs("kept", f);
  std::fclose(f);
  auto second = Create<ITCPAContext>(CLSID_TCPAContext);
  EXPECT_EQ(FileText(file), "kept");
  // Removes the folder so later tests start without it.
  std::filesystem::remove_all(folder, ec);
}

// The registration file is guarded by its store's lock (a named mutex that a holder who dies
// leaves to the next waiter), not by an event that a killed holder would leave unsignalled for
// ever: a context no longer makes the event.
TEST_F(Context, TheRegistrationFileIsNotGuardedByAnEvent) {
  // Opening the event by name must fail, which shows no context created it.
  HANDLE event = OpenEventW(EVENT_ALL_ACCESS, FALSE, L"TSPKeyDBEventHandle");
  EXPECT_EQ(event, nullptr);
  if (event) CloseHandle(event);
}

// ---- attributes -----------------------------------------------------------------------------------

TEST_F(Context, AttributeTable) {
  auto attrib = Ask<ITCPAAttrib>(ctx);
  // Sentinel that shows whether the getter wrote to v: failing reads leave it unchanged.
  const UINT32 none = 0xDEAD;
  // Each row sets one attribute, then reads it back. The expected read holds either the stored
  // value or the sentinel when the read is refused.
  const struct {
    UINT32 flag, sub, set;
    HRESULT setRc;
    HRESULT getRc;
    UINT32 read;  // after the set
  } rows[] = {
      {1, 0, 2, kOk, kOk, 0},  // value AND 1
      {1, 7, 3, kOk, kOk, 1},  // subflag ignored
      {3, 0, 1, Code(tcm::TSP_E_INVALID_ATTRIB_FLAG), kOk, 0},
      {5, 0, 1, Code(tcm::TSP_E_INVALID_ATTRIB_FLAG), kOk, 0},
      {4, 16, 0x1234, kOk, kOk, 0x1234},
      {4, 8, 2, Code(tcm::TSP_E_INVALID_ATTRIB_DATA), kOk, 0},
      {4, 8, 0, kOk, kOk, 0},
      {4, 9, 0, Code(tcm::TSP_E_INVALID_ATTRIB_SUBFLAG), Code(tcm::TSP_E_INVALID_ATTRIB_SUBFLAG), none},
      {6, 1, 1, kOk, kOk, 1},
      {6, 1, 2, Code(tcm::TSP_E_INVALID_ATTRIB_DATA), kOk, 1},
      {6, 2, 0, Code(tcm::TSP_E_INVALID_ATTRIB_SUBFLAG), Code(tcm::TSP_E_INVALID_ATTRIB_SUBFLAG), none},
      {2, 0, 0, Code(tcm::TSP_E_INVALID_ATTRIB_FLAG), Code(tcm::TSP_E_INVALID_ATTRIB_FLAG), none},
      {7, 0, 0, Code(tcm::TSP_E_INVALID_ATTRIB_FLAG), Code(tcm::TSP_E_INVALID_ATTRIB_FLAG), none},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "flag " << r.flag << " sub " << r.sub << " value " << r.set);
    EXPECT_EQ(attrib->SetAttribUint32(r.flag, r.sub, r.set), r.setRc);
    UINT32 v = none;
    EXPECT_EQ(attrib->GetAttribUint32(r.flag, r.sub, &v), r.getRc);
    EXPECT_EQ(v, r.read);
  }
  // A null out pointer is refused rather than written through.
  EXPECT_EQ(attrib->GetAttribUint32(1, 0, nullptr), Code(tcm::TSP_E_BAD_PARAMETER));
  BYTE b = 0;
  // Data attributes cannot be set on the context at all.
  EXPECT_EQ(attrib->SetAttribData(2, 0, 1, &b), Code(tcm::TSP_E_NOTIMPL));
}

TEST_F(Context, FreshContextReadsItsDefaults) {
  auto attrib = Ask<ITCPAAttrib>(ctx);
  const struct {
    UINT32 flag, sub, value;
  } rows[] = {{1, 0, 1}, {3, 0, 0}, {4, 8, 0}, {4, 16, 9}, {5, 0, 0}, {6, 1, 0}};
  for (const auto& r : rows) {
    UINT32 v = 0xDEAD;
    EXPECT_EQ(attrib->GetAttribUint32(r.flag, r.sub, &v), kOk) << r.flag;
    EXPECT_EQ(v, r.value) << r.flag;
  }
}

TEST_F(Context, MachineNameIsTheHostNameInTwiceItsLengthPlusTwoBytes) {
  auto attrib = Ask<ITCPAAttrib>(ctx);
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(attrib->GetAttribData(2, 0, &n, &p), kOk);
  Bytes expected(20, 0);
  std::memcpy(expected.data(), "127.0.0.1", 9);
  EXPECT_EQ(Take(n, p), expected);
  EXPECT_EQ(attrib->GetAttribData(1, 0, &n, &p), Code(tcm::TSP_E_INVALID_ATTRIB_FLAG));
  EXPECT_EQ(attrib->GetAttribData(2, 0, nullptr, &p), Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(attrib->GetAttribData(2, 0, &n, nullptr), Code(tcm::TSP_E_BAD_PARAMETER));
}

// ---- capabilities ---------------------------------------------------------------------------------

TEST_F(Context, ProviderCapabilityTable) {
  // Sixteen two-byte characters, 32 bytes, which is the reported length checked below.
  const Bytes manufacturer = {'K', 0, 'O', 0, 'L', 0, 'V', 0, 'A', 0, ' ', 0, 'D', 0, 'E', 0,
                              'S', 0, 'I', 0, 'G', 0, 'N', 0, ' ', 0, 'C', 0, 'O', 0, '.', 0};
  const struct {
    UINT32 area;
    Bytes sub;
    HRESULT rc;
    Bytes answer;
  } rows[] = {
      {16, U32Bytes(0xFF000001), kOk, U32Bytes(11)},
      {16, U32Bytes(0xFF000002), kOk, U32Bytes(256)},
      {16, {11}, kOk, {1}},
      {16, {7, 0, 0}, kOk, {1}},
      {16, {10}, kOk, {1}},
      {16, {14}, kOk, {0}},
      {16, {}, Code(tcm::TSP_E_BAD_PARAMETER), {}},  // no byte to read
      {17, {}, kOk, {0x01, 0x01, 0x0C, 0x01}},
      {18, {9, 9}, kOk, {1}},
      {19, U32Bytes(0x102), kOk, manufacturer},
      {19, U32Bytes(0x103), kOk, {'K', 'O', 'L', 'V', 'A', '.'}},
      {19, U32Bytes(0x104), Code(tcm::TSP_E_INVALID_ATTRIB_SUBFLAG), {}},
      {19, {0x02, 0x01}, Code(tcm::TSP_E_BAD_PARAMETER), {}},
      {20, U32Bytes(12), kOk, {1}},
      {20, U32Bytes(11), kOk, {0}},
      {20, {12}, Code(tcm::TSP_E_INVALID_ATTRIB_SUBFLAG), {}},
      {21, U32Bytes(1), kOk, {1}},
      {21, U32Bytes(2), Code(tcm::TSP_E_BAD_PARAMETER), {}},
      {21, {1}, Code(tcm::TSP_E_BAD_PARAMETER), {}},
      {22, U32Bytes(1), Code(tcm::TSP_E_INVALID_ATTRIB_FLAG), {}},
      {0, {}, Code(tcm::TSP_E_INVALID_ATTRIB_FLAG), {}},
      // The core service's areas without a connection.
      {1, U32Bytes(0xFF000001), Code(tcm::TSP_E_NO_CONNECTION), {}},
      {5, {}, Code(tcm::TSP_E_NO_CONNECTION), {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "area " << r.area << " sub size " << r.sub.size());
    Bytes sub = r.sub;
    // Sentinel length: for refused rows, Take still produces an empty vector because p stays null.
    UINT32 n = 0xDEAD;
    BYTE* p = nullptr;
    EXPECT_EQ(ctx->GetCapability(r.area, UINT32(sub.size()), sub.empty() ? nullptr : sub.data(), &n, &p), r.rc);
    // The buffer reaches two bytes past the reported 32, and both of those bytes are zero.
    if (r.area == 19 && r.rc == kOk && n == 32) {
      EXPECT_EQ(p[32], 0);  // the terminating zero character after the reported length
      EXPECT_EQ(p[33], 0);
    }
    EXPECT_EQ(Take(n, p), r.answer);
  }
}

TEST_F(Context, CapabilityRefusesMissingPointers) {
  UINT32 n = 0;
  BYTE* p = nullptr;
  const HRESULT bad = Code(tcm::TSP_E_BAD_PARAMETER);
  EXPECT_EQ(ctx->GetCapability(17, 0, nullptr, nullptr, &p), bad);
  EXPECT_EQ(ctx->GetCapability(17, 0, nullptr, &n, nullptr), bad);
  // A non-zero sub-capability length with a null data pointer is refused.
  EXPECT_EQ(ctx->GetCapability(17, 4, nullptr, &n, &p), bad);
}

// ---- objects ------------------------------------------------------------------------------------

TEST_F(Context, CreateObjectRefusesTypesAndInitFlagsBeforeCreatingAnything) {
  const HRESULT type = Code(tcm::TSP_E_INVALID_OBJECT_TYPE), flag = Code(tcm::TSP_E_INVALID_OBJECT_INITFLAG);
  const struct {
    UINT32 type, flags;
    HRESULT rc;
  } rows[] = {{0, 0, type},
              {2, 0, type},
              {6, 0, type},
              {8, 0, type},
              {9, 0, type},
              {11, 0, type},
              {12, 0, type},
              {14, 0, type},
              {1, 0, flag},
              {1, 3, flag},
              {3, 0, flag},
              {3, 5, flag},
              {5, 2, flag}};
  for (const auto& r : rows) {
    // A non-null garbage value, so each refusal is seen to null the out pointer.
    IUnknown* out = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(ctx->CreateObject(r.type, r.flags, &out), r.rc) << r.type << "/" << r.flags;
    EXPECT_EQ(out, nullptr);
  }
  // A null out pointer is refused even for a valid type and flag pair.
  EXPECT_EQ(ctx->CreateObject(1, 1, nullptr), Code(tcm::TSP_E_BAD_PARAMETER));
  // The key class is built: type 10 takes any init flags and hands out the key's ITCPAKey.
  ComPtr<IUnknown> key;
  // All flag bits set is still accepted for type 10.
  ASSERT_EQ(ctx->CreateObject(10, 0xFFFFFFFF, key.Put()), kOk);
  ComPtr<IUnknown> asKey;
  ASSERT_EQ(key->QueryInterface(IID_ITCPAKey, asKey.PutVoid()), kOk);
  EXPECT_EQ(asKey.Get(), key.Get());
}

TEST_F(Context, HashNvAndExchangeObjectsAreCreatedWithTheirInterfaces) {
  const struct {
    UINT32 type, flags;
    const IID& iid;
  } rows[] = {{5, 0, IID_ITCPAHash},
              {5, 1, IID_ITCPAHash},
              {5, 0xFFFFFFFF, IID_ITCPAHash},
              {7, 0, IID_ITCPANonVolatileStorage},
              {7, 9, IID_ITCPANonVolatileStorage},
              {13, 0, IID_ITCPAExchangeKey},
              {13, 0xFFFFFFFF, IID_ITCPAExchangeKey}};
  for (const auto& r : rows) {
    auto object = NewObject(r.type, r.flags);
    ASSERT_TRUE(object) << r.type << "/" << r.flags;
    ComPtr<IUnknown> asked;
    ASSERT_EQ(object->QueryInterface(r.iid, asked.PutVoid()), kOk);
    // The requested interface must be the same pointer as the object, not a separate tear-off.
    EXPECT_EQ(asked.Get(), object.Get());  // the object's own interface of that kind
    ComPtr<ITCPAAttrib> attrib;
    EXPECT_EQ(object.As(attrib), kOk);
    ComPtr<IProvhubLinked> linked;
    EXPECT_EQ(object.As(linked), kOk);
  }
  ComPtr<ITCPAAuth> auth;
  // ITCPAAuth is missing on the hash object but present on the NV object.
  EXPECT_EQ(NewObject(5, 0).As(auth), E_NOINTERFACE);  // the hash object has no policy
  EXPECT_EQ(NewObject(7, 0).As(auth), kOk);
  // The key-exchange object has neither policies nor attributes.
  auto exchange = NewObject(13, 0);
  EXPECT_EQ(exchange.As(auth), E_NOINTERFACE);
  ComPtr<ITCPAAttrib> attrib;
  ASSERT_EQ(exchange.As(attrib), kOk);
  const HRESULT notImpl = Code(tcm::TSP_E_NOTIMPL);
  UINT32 v = 0, n = 0;
  BYTE* p = nullptr;
  BYTE b = 0;
  // Every attribute call on the key-exchange object answers TSP_E_NOTIMPL, for integer and data
  // attributes alike.
  EXPECT_EQ(attrib->SetAttribUint32(0x80, 0, 1), notImpl);
  EXPECT_EQ(attrib->GetAttribUint32(0x80, 0, &v), notImpl);
  EXPECT_EQ(attrib->SetAttribData(0x40, 8, 1, &b), notImpl);
  EXPECT_EQ(attrib->GetAttribData(0x40, 8, &n, &p), notImpl);
}

TEST_F(Context, CreatedPoliciesTakeTheirTypeAndTheContextsSecretHashMode) {
  // The context's attribute 6, subflag 1, set to 1 must be copied into every policy created
  // afterwards.
  ASSERT_EQ(Ask<ITCPAAttrib>(ctx)->SetAttribUint32(6, 1, 1), kOk);
  for (UINT32 type : {1u, 2u}) {
    auto object = NewObject(1, type);
    ComPtr<ITCPAPolicy> policy;
    ASSERT_EQ(object.As(policy), kOk);
    EXPECT_EQ(static_cast<IUnknown*>(policy.Get()), object.Get());  // the ITCPAPolicy pointer itself
    UINT32 v = 0;
    // The init flag becomes the policy type: internal attribute 0x80 reads back 1 or 2.
    EXPECT_EQ(Ask<IProvhubPolicyInternal>(policy)->GetInternalAttrib(0x80, 0, &v), kOk);
    EXPECT_EQ(v, type);
    EXPECT_EQ(Ask<ITCPAAttrib>(policy)->GetAttribUint32(6, 1, &v), kOk);
    EXPECT_EQ(v, 1u);
  }
  // The PCR object takes an arbitrary flag word.
  auto pcrs = NewObject(4, 0x12345678);
  ComPtr<ITCPAPcrs> p;
  EXPECT_EQ(pcrs.As(p), kOk);
  EXPECT_EQ(static_cast<IUnknown*>(p.Get()), pcrs.Get());
}

TEST_F(Context, LoadKeyByBlobRefusesMissingArgumentsAndNeedsTheKeyClass) {
  auto parent = NewObject(4, 0);
  BYTE blob[3] = {1, 2, 3};
  const HRESULT bad = Code(tcm::TSP_E_BAD_PARAMETER);
  const struct {
    IUnknown* parent;
    UINT32 length;
    BYTE* blob;
    HRESULT rc;
  } rows[] = {{nullptr, 3, blob, bad},
              {parent.Get(), 0, blob, bad},
              {parent.Get(), 3, nullptr, bad},
              {parent.Get(), 3, blob, Code(tcm::TSP_E_INTERNAL_ERROR)}};  // CreateObject(10, 0) fails today
  for (const auto& r : rows) {
    // Garbage preset, to check that every refusal clears the output.
    IUnknown* key = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(ctx->LoadKeyByBlob(r.parent, r.length, r.blob, &key), r.rc);
    EXPECT_EQ(key, nullptr);
  }
  EXPECT_EQ(ctx->LoadKeyByBlob(parent.Get(), 3, blob, nullptr), bad);
}

TEST_F(Context, GetTcmObjectAndDefaultPolicyBeforeConnect) {
  IUnknown* tcm = reinterpret_cast<IUnknown*>(1);
  ITCPAPolicy* policy = reinterpret_cast<ITCPAPolicy*>(1);
  // Without Connect there is neither a TCM object nor a default policy, and both outputs are
  // nulled.
  EXPECT_EQ(ctx->GetTCMObject(&tcm), Code(tcm::TSP_E_INTERNAL_ERROR));
  EXPECT_EQ(tcm, nullptr);
  EXPECT_EQ(ctx->GetDefaultPolicy(&policy), Code(tcm::TSP_E_INTERNAL_ERROR));
  EXPECT_EQ(policy, nullptr);
  EXPECT_EQ(ctx->GetTCMObject(nullptr), Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(ctx->GetDefaultPolicy(nullptr), Code(tcm::TSP_E_BAD_PARAMETER));
}

TEST_F(Context, CloseObjectFindsOnlyWhatThisContextCreated) {
  EXPECT_EQ(ctx->CloseObject(nullptr), kOk);
  auto foreign = Create<ITCPAPolicy>(CLSID_TCPAPolicy);
  // An object created through CoCreateInstance is not in the context's list, so closing it is
  // refused.
  EXPECT_EQ(ctx->CloseObject(foreign.Get()), Code(tcm::TSP_E_INVALID_HANDLE));
  auto other = Create<ITCPAContext>(CLSID_TCPAContext);
  auto theirs = NewObject(1, 1);
  EXPECT_EQ(other->CloseObject(theirs.Get()), Code(tcm::TSP_E_INVALID_HANDLE));
  // Another interface pointer of the same object is not the pointer that was handed out.
  auto attrib = Ask<ITCPAAttrib>(theirs);
  // A different interface pointer of a listed object does not match, because the list compares the
  // exact pointer handed out.
  EXPECT_EQ(ctx->CloseObject(attrib.Get()), Code(tcm::TSP_E_INVALID_HANDLE));
  attrib.Reset();
  // Detach hands the caller's reference to CloseObject, which releases it.
  EXPECT_EQ(ctx->CloseObject(theirs.Detach()), kOk);  // the caller's reference goes with it
}

TEST_F(Context, ClosingDestroysAFreeObjectWhateverReferencesTheCallerHolds) {
  IUnknown* pcrs = nullptr;
  ASSERT_EQ(ctx->CreateObject(4, 0, &pcrs), kOk);
  // Three references: the caller's, the list's, and the one this AddRef adds.
  EXPECT_EQ(pcrs->AddRef(), 3u);  // caller, list, this one
  // A leaked extra reference. CloseObject must destroy the object anyway.
  pcrs->AddRef();
  EXPECT_EQ(ctx->CloseObject(pcrs), kOk);
  // The second close finds no matching pointer in the list and fails without touching the
  // destroyed object.
  EXPECT_EQ(ctx->CloseObject(pcrs), Code(tcm::TSP_E_INVALID_HANDLE));  // pointer compared, never touched
  ctx.Reset();
  // S_OK only if the object was really destroyed despite the leaked references.
  EXPECT_EQ(CanUnload(), S_OK);  // nothing of it is left
}

TEST_F(Context, AHeldPolicyClosedByTheApplicationStaysValidUntilItsHolderLetsItGo) {
  auto created = NewObject(1, 1);
  ComPtr<ITCPAPolicy> policy;
  ASSERT_EQ(created.As(policy), kOk);
  created.Reset();
  // A provider object (key, NV area, TCM object) holding the policy.
  auto linked = Ask<IProvhubLinked>(policy);
  // The hold makes the policy held by a provider object, so closing it must not destroy it.
  linked->Hold();
  EXPECT_EQ(linked->HeldCount(), 1u);
  linked.Reset();

  EXPECT_EQ(ctx->CloseObject(policy.Get()), kOk);
  EXPECT_EQ(ctx->CloseObject(policy.Get()), Code(tcm::TSP_E_INVALID_HANDLE));
  // Still whole for its holder: the caller's reference and the hold.
  EXPECT_EQ(policy->AddRef(), 3u);
  policy->Release();
  BYTE secret[32] = {7};
  // Still fully usable: a new secret can be set and its mode reads back.
  EXPECT_EQ(policy->SetSecret(0x1000, 32, secret), kOk);
  UINT32 mode = 0;
  EXPECT_EQ(Ask<IProvhubPolicyInternal>(policy)->GetInternalAttrib(0xC0, 0, &mode), kOk);
  EXPECT_EQ(mode, 0x1000u);
  // Nor does the context's teardown take it from its holder.
  ctx.Reset();
  EXPECT_EQ(policy->FlushSecret(), kOk);
  // The hold is gone. Two references remain: policy's and the temporary one from Ask.
  EXPECT_EQ(Ask<IProvhubLinked>(policy)->Unhold(), 2u);  // the caller's and the asking reference remain
  policy.Reset();
  EXPECT_EQ(CanUnload(), S_OK);
}

TEST_F(Context, TeardownReleasesEveryObjectItCreated) {
  // Temporaries release the caller's references at once, leaving only the context's list holding
  // these objects.
  for (UINT32 type : {1u, 4u, 1u, 4u}) NewObject(type, 1);
  IUnknown* kept = nullptr;
  ASSERT_EQ(ctx->CreateObject(4, 0, &kept), kOk);
  kept->AddRef();  // the application forgets to release: closing destroys it all the same
  // S_FALSE while the context still holds its objects.
  EXPECT_EQ(CanUnload(), S_FALSE);
  ctx.Reset();
  // After teardown nothing remains, including the object with the extra reference.
  EXPECT_EQ(CanUnload(), S_OK);
}

// ---- the other interfaces -----------------------------------------------------------------------

TEST_F(Context, InterfacesShareOneIdentityAndCountReferences) {
  ComPtr<IUnknown> identity;
  ASSERT_EQ(ctx.As(identity), kOk);
  for (const IID* iid :
       {&IID_IDispatch, &IID_ITCPAContext, &IID_ITCPAAttrib, &IID_ITCPAPersistentStorage, &IID_ITCPATransport}) {
    ComPtr<IUnknown> i, back;
    ASSERT_EQ(ctx->QueryInterface(*iid, i.PutVoid()), kOk);
    ASSERT_EQ(i.As(back), kOk);
    // Every interface leads back to one IUnknown identity.
    EXPECT_EQ(back.Get(), identity.Get());
  }
  identity.Reset();
  EXPECT_EQ(ctx->AddRef(), 2u);
  EXPECT_EQ(ctx->Release(), 1u);
  // The operation after FreeMemory in the vtable.
  EXPECT_EQ(static_cast<ITCPAContextEx*>(ctx.Get())->ReservedOperation(1, 2, 3), kOk);
  // Freeing a null pointer succeeds.
  EXPECT_EQ(ctx->FreeMemory(nullptr), kOk);
}

// Without the key class and a core service: the refusals that need neither, and the user file's
// listing.
TEST_F(Context, PersistentStorageWithoutKeysOrCoreService) {
  auto storage = Ask<ITCPAPersistentStorage>(ctx);
  TSM_UUID uuid{};
  uuid.ulTimeLow = 0xDEADBEEF;
  IUnknown* key = reinterpret_cast<IUnknown*>(1);
  // Store 1 is answered from the user file without a core service: an unknown UUID gives
  // TSP_E_PS_KEY_NOTFOUND and a nulled output.
  EXPECT_EQ(storage->LoadKeyByUUID(1, uuid, &key), Code(tcm::TSP_E_PS_KEY_NOTFOUND));
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(storage->LoadKeyByUUID(1, uuid, nullptr), Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(storage->RegisterKey(nullptr, 1, uuid, 1, uuid), Code(tcm::TSP_E_BAD_PARAMETER));
  key = reinterpret_cast<IUnknown*>(1);
  EXPECT_EQ(storage->UnregisterKey(1, uuid, &key), Code(tcm::TSP_E_PS_KEY_NOTFOUND));
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(storage->GetKeyByUUID(1, uuid, &key), Code(tcm::TSP_E_PS_KEY_NOTFOUND));
  // Store 2 needs a connection, and store 3 is refused as a parameter.
  EXPECT_EQ(storage->GetKeyByUUID(2, uuid, &key), Code(tcm::TSP_E_NO_CONNECTION));
  EXPECT_EQ(storage->GetKeyByUUID(3, uuid, &key), Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(storage->GetKeyByPublicInfo(1, 11, 0, nullptr, &key), Code(tcm::TSP_E_BAD_PARAMETER));
  BYTE pub[1] = {0x01};
  EXPECT_EQ(storage->GetKeyByPublicInfo(2, 11, 1, pub, &key), Code(tcm::TSP_E_NO_CONNECTION));
  UINT32 n = 5;
  TSM_KM_KEYINFO* infos = reinterpret_cast<TSM_KM_KEYINFO*>(1);
  EXPECT_EQ(storage->GetRegisteredKeysByUUID(1, nullptr, nullptr, &infos), Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(storage->GetRegisteredKeysByUUID(2, nullptr, &n, &infos), Code(tcm::TSP_E_NO_CONNECTION));
  // On refusal the count is zeroed and the list pointer nulled.
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(infos, nullptr);
  EXPECT_EQ(storage->GetRegisteredKeysByUUID(1, &uuid, &n, &infos), Code(tcm::TSP_E_PS_KEY_NOTFOUND));
  // Listing store 1 with no UUID filter succeeds.
  ASSERT_EQ(storage->GetRegisteredKeysByUUID(1, nullptr, &n, &infos), kOk);
  // The listing is released through the context.
  ctx->FreeMemory(reinterpret_cast<BYTE*>(infos));
}

TEST_F(Context, TransportRefusalsWithoutAKeyOrACoreService) {
  auto transport = Ask<ITCPATransport>(ctx);
  auto attrib = Ask<ITCPAAttrib>(ctx);
  EXPECT_EQ(transport->SetTransEncryptionKey(nullptr), Code(tcm::TSP_E_BAD_PARAMETER));
  auto notAKey = NewObject(1, 1);
  // A policy object does not offer the key's interface, so it cannot be the transport key.
  EXPECT_EQ(transport->SetTransEncryptionKey(notAKey.Get()), Code(tcm::TSP_E_INTERNAL_ERROR));
  // No key chosen: attribute bit 3 still set.
  EXPECT_EQ(attrib->SetAttribUint32(4, 8, 1), Code(tcm::TSP_E_BAD_PARAMETER));
  UINT32 v = 5;
  EXPECT_EQ(attrib->GetAttribUint32(4, 8, &v), kOk);
  EXPECT_EQ(v, 0u);
  // Bit 3 cleared by hand, still no key.
  ASSERT_EQ(attrib->SetAttribUint32(4, 16, 1), kOk);
  EXPECT_EQ(attrib->SetAttribUint32(4, 8, 1), Code(tcm::TSP_E_BAD_PARAMETER));
  // There is no transport to close without a connection.
  EXPECT_EQ(transport->CloseTransport(), Code(tcm::TSP_E_INTERNAL_ERROR));  // not connected
}

// A stand-in for the key class: its private interfaces as the context uses them.
class FakeKey final : public IProvhubTransportKeySource, public IProvhubLinked {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ITCPAKey || riid == __uuidof(IProvhubTransportKeySource)) {
      *ppv = static_cast<IProvhubTransportKeySource*>(this);
    } else if (riid == __uuidof(IProvhubLinked)) {
      *ppv = static_cast<IProvhubLinked*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  // Never deletes, because the object lives on the test's stack. The test compares refs at the
  // end.
  STDMETHODIMP_(ULONG) Release() override { return --refs; }  // lives on the test's stack
  STDMETHODIMP IsKeyLoaded(BOOL* loaded) override {
    *loaded = isLoaded;
    // Reports isLoaded and returns whatever result the test configured.
    return loadedAnswer;
  }
  STDMETHODIMP ReadTransportKey(provhub::TransportKey* key) override {
    // Counts reads so the test can see exactly when the context reads the key.
    ++reads;
    key->handle = 0x03000040;  // TCM_KH_TRANSPORT as held
    key->loaded = true;
    return S_OK;
  }
  STDMETHODIMP SetLink(provhub::CCoreServiceLink*) override { return E_NOTIMPL; }
  STDMETHODIMP_(ULONG) Hold() override {
    // A hold also counts as a reference, matching the counts the test checks.
    ++holds;
    return AddRef();
  }
  STDMETHODIMP_(ULONG) Unhold() override {
    --holds;
    return Release();
  }
  STDMETHODIMP_(ULONG) HeldCount() override { return holds; }

  BOOL isLoaded = TRUE;
  HRESULT loadedAnswer = S_OK;
  ULONG refs = 1, holds = 0;
  int reads = 0;
};

TEST_F(Context, TransportKeyThroughTheKeysPrivateInterface) {
  auto transport = Ask<ITCPATransport>(ctx);
  auto attrib = Ask<ITCPAAttrib>(ctx);
  FakeKey key;
  // A failure code from IsKeyLoaded must come back unchanged.
  key.loadedAnswer = Code(0x3999);
  EXPECT_EQ(transport->SetTransEncryptionKey(static_cast<IProvhubTransportKeySource*>(&key)), Code(0x3999));
  key.loadedAnswer = S_OK;
  key.isLoaded = FALSE;
  // An unloaded key is refused with TSP_E_KEY_NOT_LOADED, and no hold is taken.
  EXPECT_EQ(transport->SetTransEncryptionKey(static_cast<IProvhubTransportKeySource*>(&key)),
            Code(tcm::TSP_E_KEY_NOT_LOADED));
  EXPECT_EQ(key.holds, 0u);
  key.isLoaded = TRUE;
  ASSERT_EQ(transport->SetTransEncryptionKey(static_cast<IProvhubTransportKeySource*>(&key)), kOk);
  // A successful choice holds the key exactly once.
  EXPECT_EQ(key.holds, 1u);
  UINT32 v = 0;
  EXPECT_EQ(attrib->GetAttribUint32(4, 16, &v), kOk);
  EXPECT_EQ(v, 1u);  // bit 3 cleared: a key is chosen
  // The session opens only with a core service: the key is read, the opening fails, control stays 0.
  EXPECT_EQ(attrib->SetAttribUint32(4, 8, 1), Code(tcm::TSP_E_INTERNAL_ERROR));
  EXPECT_EQ(key.reads, 1);
  EXPECT_EQ(attrib->GetAttribUint32(4, 8, &v), kOk);
  EXPECT_EQ(v, 0u);
  transport.Reset();
  attrib.Reset();
  ctx.Reset();  // teardown lets the key go
  // Context teardown releases the hold, and the reference count returns to its starting value.
  EXPECT_EQ(key.holds, 0u);
  EXPECT_EQ(key.refs, 1u);
}

TEST_F(Context, RemoteConnectWithoutAReachableHostKeepsNothing) {
  wchar_t host[] = L"no-such-host.invalid";
  const HRESULT rc = ctx->Connect(host);
  // Either failure code is accepted, depending on where the connection breaks.
  EXPECT_TRUE(rc == Code(tcm::TSP_E_NO_CONNECTION) || rc == Code(tcm::TSP_E_CONNECTION_BROKEN)) << rc;
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(Ask<ITCPAAttrib>(ctx)->GetAttribData(2, 0, &n, &p), kOk);
  // The machine name is not changed by the failed attempt.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(p)), "127.0.0.1");
  CoTaskMemFree(p);
  // The core service's areas still report that there is no connection.
  EXPECT_EQ(ctx->GetCapability(2, 0, nullptr, &n, &p), Code(tcm::TSP_E_NO_CONNECTION));
}

// ---- the link record's routines -----------------------------------------------------------------

Bytes HmacSm3(const Bytes& key, const Bytes& message) {
  // Computed with OpenSSL as a reference that is independent of the provider's own code.
  Bytes out(32);
  unsigned int n = 0;
  HMAC(EVP_sm3(), key.data(), int(key.size()), message.data(), message.size(), out.data(), &n);
  return out;
}
Bytes Sm3(const Bytes& m) {
  Bytes d(32);
  unsigned int n = 0;
  EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sm3(), nullptr);
  return d;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Big-endian, the order used for sequence numbers inside the HMAC input.
Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

class Link : public Context {
 protected:
  void SetUp() override {
    Context::SetUp();
    anchor = std::make_shared<provhub::ContextAnchor>();
    anchor->context = ctx.Get();
    // The link is built with no core service, reaching the context only through the anchor.
    link = std::make_unique<provhub::CCoreServiceLink>(nullptr, anchor);
  }
  ComPtr<ITCPAPolicy> PolicyIn(UINT32 mode, const Bytes& secret) {
    auto p = Create<ITCPAPolicy>(CLSID_TCPAPolicy);
    Bytes s = secret;
    // An empty secret is passed as a null pointer with length 0.
    EXPECT_EQ(p->SetSecret(mode, UINT32(s.size()), s.empty() ? nullptr : s.data()), kOk);
    return p;
  }
  std::shared_ptr<provhub::ContextAnchor> anchor;
  std::unique_ptr<provhub::CCoreServiceLink> link;
};

TEST_F(Link, ReachesItsContextUntilTheContextHasGone) {
  ComPtr<ITCPAContext> back;
  ComPtr<ITCSBase> core;
  EXPECT_TRUE(link->QueryContext(back));
  EXPECT_EQ(back.Get(), ctx.Get());
  // No core service was given, so this query fails.
  EXPECT_FALSE(link->QueryCoreServiceBase(core));  // made before Connect
  EXPECT_FALSE(link->IsTransportSelected());
  // With the default attribute value 9 the transport is encrypting. The value 8 differs only in
  // its low bit and turns encryption off.
  EXPECT_TRUE(link->IsTransportEncrypting());  // attributes 9
  ASSERT_EQ(Ask<ITCPAAttrib>(ctx)->SetAttribUint32(4, 16, 8), kOk);
  EXPECT_FALSE(link->IsTransportEncrypting());
  provhub::Secret32 s = provhub::Secret32::From(Bytes(32, 0xAA).data());
  EXPECT_TRUE(link->GetTransportSecret(s));
  // With no transport session the secret comes back as 32 zero bytes, overwriting the 0xAA fill.
  EXPECT_EQ(Bytes(s.data(), s.data() + 32), Bytes(32, 0));
  // Marks the context as gone. Every routine that needs it must now fail.
  anchor->alive = false;
  EXPECT_FALSE(link->QueryContext(back));
  EXPECT_FALSE(back);
  EXPECT_FALSE(link->GetTransportSecret(s));
}

TEST_F(Link, PolicySecretsByMode) {
  const Bytes secret(32, 0x5C);
  const HRESULT noSecret = Code(tcm::TSP_E_POLICY_NO_SECRET);
  const struct {
    UINT32 mode;
    Bytes given;
    uint32_t usageRc;
    bool has;
  } rows[] = {
      {0x1000, secret, 0, true}, {0x800, {}, uint32_t(noSecret), false}, {0x2800, {}, uint32_t(noSecret), true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.mode);
    auto policy = PolicyIn(r.mode, r.given);
    provhub::Secret32 s;
    EXPECT_EQ(provhub::CCoreServiceLink::GetUsageSecret(policy.Get(), s), r.usageRc);
    if (r.usageRc == 0) {
      EXPECT_EQ(Bytes(s.data(), s.data() + 32), secret);
    }
    bool has = !r.has;
    EXPECT_EQ(provhub::CCoreServiceLink::HasPolicySecret(policy.Get(), has), 0u);
    EXPECT_EQ(has, r.has);
  }
  provhub::Secret32 s;
  bool has = true;
  EXPECT_EQ(provhub::CCoreServiceLink::GetUsageSecret(nullptr, s), uint32_t(noSecret));
  // A null policy is not an error: it simply has no secret.
  EXPECT_EQ(provhub::CCoreServiceLink::HasPolicySecret(nullptr, has), 0u);
  EXPECT_FALSE(has);
  auto pcrs = Create<ITCPAPcrs>(CLSID_TCPAPcrs);
  // A PCR object is not a policy, so both queries give an internal error.
  EXPECT_EQ(provhub::CCoreServiceLink::GetUsageSecret(pcrs.Get(), s), tcm::TSP_E_INTERNAL_ERROR);
  EXPECT_EQ(provhub::CCoreServiceLink::HasPolicySecret(pcrs.Get(), has), tcm::TSP_E_INTERNAL_ERROR);
  // Objects cannot name their policies until ITCPAAuth exists: usage fails, migration is zero.
  EXPECT_FALSE(link->GetObjectPolicySecret(pcrs.Get(), s, 1));
  EXPECT_TRUE(link->GetObjectPolicySecret(pcrs.Get(), s, 2));
  EXPECT_TRUE(link->GetObjectPolicySecret(nullptr, s, 1));
  // The secret returned for the null object is 32 zero bytes.
  EXPECT_EQ(Bytes(s.data(), s.data() + 32), Bytes(32, 0));
}

TEST_F(Link, CommandHmacOfAnUnboundSessionAgainstOpenSsl) {
  const Bytes caller(32, 0x11), tcm(32, 0x22), digest = Sm3({1, 2, 3});
  const uint32_t n = 0x01020304;
  // No object: S is 32 zero bytes.
  const Bytes K = HmacSm3(Bytes(32, 0), Cat(caller, tcm));
  uint32_t seq = n;
  Bytes hmac(32);
  ASSERT_EQ(provhub::PolicyRoutines::CalculateAuthHmac(*link, nullptr, 1, 0x8099, 32, caller.data(), tcm.data(), &seq,
                                                       32, digest.data(), hmac.data()),
            0u);
  // Mode 1 computes HMAC-SM3(K, digest || BE32(seq)) and leaves seq unchanged.
  EXPECT_EQ(hmac, HmacSm3(K, Cat(digest, Be32(n))));
  // In mode 1 the sequence number stays at its input value.
  EXPECT_EQ(seq, n);
  // Verify: the answer is checked with N + 1.
  Bytes reply = HmacSm3(K, Cat(digest, Be32(n + 1)));
  // Mode 0 checks the reply against seq + 1 and stores seq + 1.
  EXPECT_EQ(provhub::PolicyRoutines::CalculateAuthHmac(*link, nullptr, 0, 0x8099, 32, caller.data(), tcm.data(), &seq,
                                                       32, digest.data(), reply.data()),
            0u);
  EXPECT_EQ(seq, n + 1);
  // One flipped bit must make the check fail.
  reply[0] ^= 1;
  EXPECT_EQ(provhub::PolicyRoutines::CalculateAuthHmac(*link, nullptr, 0, 0x8099, 32, caller.data(), tcm.data(), &seq,
                                                       32, digest.data(), reply.data()),
            tcm::TSP_E_AUTH_FAIL);
  // Sizes other than 32, one nonce without the other.
  const struct {
    uint32_t nonceSize, digestSize;
    const uint8_t* tcmNonce;
  } bad[] = {{31, 32, tcm.data()}, {32, 33, tcm.data()}, {32, 32, nullptr}};
  for (const auto& b : bad) {
    EXPECT_EQ(provhub::PolicyRoutines::CalculateAuthHmac(*link, nullptr, 1, 0x8099, b.nonceSize, caller.data(),
                                                         b.tcmNonce, &seq, b.digestSize, digest.data(), hmac.data()),
              tcm::TSP_E_BAD_PARAMETER);
  }
  // An object's usage policy (and its callback) is asked through ITCPAAuth, which a PCR composite
  // does not answer. A reply check moves the sequence number on before anything else.
  auto pcrs = Create<ITCPAPcrs>(CLSID_TCPAPcrs);
  seq = n;
  EXPECT_EQ(provhub::PolicyRoutines::CalculateAuthHmac(*link, pcrs.Get(), 0, 0x8099, 32, caller.data(), tcm.data(),
                                                       &seq, 32, digest.data(), hmac.data()),
            tcm::TSP_E_INTERNAL_ERROR);
  // seq has moved on to n + 1 even though the call failed afterwards.
  EXPECT_EQ(seq, n + 1);
}

TEST_F(Link, NewSecretsOfAPolicyUnderTheUnboundPadAgainstOpenSsl) {
  const Bytes caller(32, 0x31), tcm(32, 0x42), usage(32, 0x99);
  const uint32_t n = 7;
  auto holder = PolicyIn(0x1000, usage);
  // pad = SM3(K || BE32(n)), with K computed as in the HMAC case from the zero S.
  const Bytes pad = Sm3(Cat(HmacSm3(Bytes(32, 0), Cat(caller, tcm)), Be32(n)));
  Bytes out1(32), out2(32);
  ASSERT_EQ(provhub::PolicyRoutines::EncryptAuthXor(*link, nullptr, holder.Get(), 0, 32, caller.data(), tcm.data(), n,
                                                    32, out1.data(), out2.data()),
            0u);
  Bytes expected(32);
  for (size_t i = 0; i < 32; ++i) expected[i] = usage[i] ^ pad[i];
  EXPECT_EQ(out1, expected);
  // The second output is the pad itself, so the holder's usage secret ends up in out1 XOR pad.
  EXPECT_EQ(out2, pad);  // the bare pad for a policy
  const HRESULT noSecret = Code(tcm::TSP_E_POLICY_NO_SECRET);
  auto empty = PolicyIn(0x800, {});
  // A holder with no secret fails with TSP_E_POLICY_NO_SECRET.
  EXPECT_EQ(provhub::PolicyRoutines::EncryptAuthXor(*link, nullptr, empty.Get(), 0, 32, caller.data(), tcm.data(), n,
                                                    32, out1.data(), out2.data()),
            uint32_t(noSecret));
  // A secret length other than 32 is refused.
  EXPECT_EQ(provhub::PolicyRoutines::EncryptAuthXor(*link, nullptr, holder.Get(), 0, 32, caller.data(), tcm.data(), n,
                                                    31, out1.data(), out2.data()),
            tcm::TSP_E_BAD_PARAMETER);
}

int g_hmacCallbackCalls = 0;
UINT32 __cdecl FixedHmacCallback(UINT32 appData, IUnknown*, UINT32 mode, UINT32, UINT32, const BYTE*, const BYTE*,
                                 UINT32, UINT32, const BYTE*, BYTE* hmac) {
  ++g_hmacCallbackCalls;
  // In mode 1 the callback fills all 32 bytes with the low byte of appData, so the test can tell
  // its output apart.
  if (mode == 1) std::memset(hmac, int(appData & 0xFF), 32);
  return 0;
}

// Through the authorised object's usage policy (asked through ITCPAAuth): a callback set at full
// width replaces the command HMAC; one set through the 32-bit attribute is, in a 64-bit process,
// never called (the provider computes the HMAC itself from the policy's secret).
TEST_F(Link, TheObjectsHmacCallbackIsCalledOnlyAtFullWidth) {
  const Bytes caller(32, 0x11), tcm(32, 0x22), digest = Sm3({4, 5, 6}), text = {'p', 'i', 'n'};
  auto key = provhubtest::FakeHolder::Make(provhubtest::FakeHolder::Kind::Key, 0x1000001);
  // Mode 0x2800: the secret is SM3 of the text, and HMACs go through the callback.
  auto policy = PolicyIn(0x2800, text);  // secret SM3("pin"), HMACs by callback
  // Internal attribute 0x80 set to 1 makes this a usage policy before it is assigned to the key.
  ASSERT_EQ(Ask<IProvhubPolicyInternal>(policy)->SetInternalAttrib(0x80, 0, 1), kOk);
  ASSERT_EQ(policy->AssignToObject(key->Unknown()), kOk);
  const UINT_PTR address = reinterpret_cast<UINT_PTR>(&FixedHmacCallback);

  // appData 0xAB gives a result of 32 bytes of 0xAB, evidence that the callback was used.
  ASSERT_EQ(Ask<IProvhubPolicyCallbacks>(policy)->SetCallback(0x80, 0xAB, address), kOk);
  g_hmacCallbackCalls = 0;
  uint32_t seq = 7;
  Bytes hmac(32);
  ASSERT_EQ(provhub::PolicyRoutines::CalculateAuthHmac(*link, key->Unknown(), 1, 0x8099, 32, caller.data(), tcm.data(),
                                                       &seq, 32, digest.data(), hmac.data()),
            0u);
  EXPECT_EQ(g_hmacCallbackCalls, 1);
  EXPECT_EQ(hmac, Bytes(32, 0xAB));  // the callback's value is the one used

  // The same callback set through the 32-bit attribute (its address's low word).
  ASSERT_EQ(Ask<ITCPAAttrib>(policy)->SetAttribData(0x80, 0, 0, nullptr), kOk);
  // Only the low 32 bits of the address are given this time.
  ASSERT_EQ(Ask<ITCPAAttrib>(policy)->SetAttribUint32(0x80, 0xAB, static_cast<UINT32>(address)), kOk);
  g_hmacCallbackCalls = 0;
  ASSERT_EQ(provhub::PolicyRoutines::CalculateAuthHmac(*link, key->Unknown(), 1, 0x8099, 32, caller.data(), tcm.data(),
                                                       &seq, 32, digest.data(), hmac.data()),
            0u);
#ifdef _WIN64
  EXPECT_EQ(g_hmacCallbackCalls, 0);
  // The expected result uses the policy secret SM3("pin") as S in place of zeros, with seq still 7
  // because mode 1 does not move it.
  EXPECT_EQ(hmac, HmacSm3(HmacSm3(Sm3(text), Cat(caller, tcm)), Cat(digest, Be32(7))));
#else
  EXPECT_EQ(g_hmacCallbackCalls, 1);
  EXPECT_EQ(hmac, Bytes(32, 0xAB));
#endif
}

TEST_F(Link, CallbackAddressesKeepTheirFullWidth) {
  auto policy = Create<ITCPAPolicy>(CLSID_TCPAPolicy);
  auto callbacks = Ask<IProvhubPolicyCallbacks>(policy);
  auto attrib = Ask<ITCPAAttrib>(policy);
  const UINT_PTR address = reinterpret_cast<UINT_PTR>(&HmacSm3);
  ASSERT_EQ(callbacks->SetCallback(0x80, 0x55, address), kOk);
  UINT32 low = 0;
  EXPECT_EQ(attrib->GetAttribUint32(0x80, 0x55, &low), kOk);
  // The 32-bit attribute reads the low word of the full address.
  EXPECT_EQ(low, static_cast<UINT32>(address));
  UINT_PTR got = 1;
  UINT32 appData = 1;
  EXPECT_EQ(callbacks->GetCallback(0x80, &got, &appData), kOk);
  // The callback is reported only in secret mode 0x2800, so before that it reads as 0.
  EXPECT_EQ(got, 0u);  // used only in secret mode 0x2800
  ASSERT_EQ(policy->SetSecret(0x2800, 0, nullptr), kOk);
  EXPECT_EQ(callbacks->GetCallback(0x80, &got, &appData), kOk);
  EXPECT_EQ(got, address);
  EXPECT_EQ(appData, 0x55u);
  // Writing the low word back keeps the full value; another 32-bit value replaces it.
  ASSERT_EQ(attrib->SetAttribUint32(0x80, 0x55, low), kOk);
  EXPECT_EQ(callbacks->GetCallback(0x80, &got, &appData), kOk);
  EXPECT_EQ(got, address);
  // A different 32-bit value replaces the stored record.
  ASSERT_EQ(attrib->SetAttribUint32(0x80, 0x55, 0x1234), kOk);
  EXPECT_EQ(callbacks->GetCallback(0x80, &got, &appData), kOk);
#ifdef _WIN64
  EXPECT_EQ(got, 0u);  // a 32-bit word is no 64-bit function address: never called
#else
  EXPECT_EQ(got, UINT_PTR{0x1234});
#endif
  EXPECT_EQ(attrib->GetAttribUint32(0x80, 0x55, &low), kOk);  // the record still reads back
  EXPECT_EQ(low, 0x1234u);
  // An empty data write clears the callback completely.
  ASSERT_EQ(attrib->SetAttribData(0x80, 0, 0, nullptr), kOk);
  EXPECT_EQ(callbacks->GetCallback(0x80, &got, &appData), kOk);
  EXPECT_EQ(got, 0u);
  // 0x99 is not a callback flag.
  EXPECT_EQ(callbacks->SetCallback(0x99, 0, address), Code(tcm::TSP_E_INVALID_ATTRIB_FLAG));
#ifdef _WIN64
  // An address whose low word is zero would read as "no callback".
  EXPECT_EQ(callbacks->SetCallback(0x100, 0, UINT_PTR{1} << 32), Code(tcm::TSP_E_BAD_PARAMETER));
#endif
}

}  // namespace

namespace {

// Inserting n objects reallocates the list O(log n) times, not once per insert.
TEST(ObjectLists, GrowGeometrically) {
  provhub::ObjectList list;
  size_t reallocations = 0, capacity = list.Capacity();
  for (int i = 0; i < 1000; ++i) {
    auto object = provhubtest::FakeHolder::Make(provhubtest::FakeHolder::Kind::Key);
    list.Add(object->Unknown());  // the list's reference outlives ours
    if (list.Capacity() != capacity) ++reallocations, capacity = list.Capacity();
  }
  EXPECT_EQ(list.Size(), 1000u);
  // Doubling from any starting capacity of at least 1 reaches 1000 within 10 growths (2^10 =
  // 1024).
  EXPECT_LE(reallocations, 10u);
  // Releases every object the list holds, until each one is destroyed.
  list.DisposeAll();  // every object released until it is destroyed
  EXPECT_EQ(list.Size(), 0u);
}

}  // namespace
