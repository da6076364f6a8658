// Provhub.dll in process under Wine: registration and its exact removal, creation by CLSID and
// ProgID, the PCR composite and policy through their interfaces (digests against OpenSSL's SM3),
// the private interfaces, AssignToObject's refusals and hook, reference counts and unloading.
#include <gtest/gtest.h>
#include <objbase.h>
#include <oleauto.h>
#include <openssl/evp.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Provhub.h"
#include "comkit/com_ptr.h"
#include "comkit/reg_key.h"
#include "comkit/registrar.h"
#include "internal_interfaces.h"
#include "provhub/provider_codes.h"
#include "random_blocks.h"
#include "tcmtest/win_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using comkit::ComPtr;

constexpr HRESULT kOk = S_OK;
// Turns a provider code into an HRESULT so it can be compared with what the interfaces return.
constexpr HRESULT Code(uint32_t c) { return static_cast<HRESULT>(c); }

// COM is initialised once, multithreaded, for the whole program. The test and its helpers all run
// on that apartment.
class ComEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))); }
  void TearDown() override { CoUninitialize(); }
};
// Registered during static initialisation; gtest owns the environment, runs SetUp before the first
// test and TearDown after the last.
const auto* const kComEnvironment = ::testing::AddGlobalTestEnvironment(new ComEnvironment);

std::wstring DllPath() { return tcmtest::BinDir() + L"Provhub.dll"; }

// Computes an SM3 digest with OpenSSL's EVP interface. The result is always 32 bytes; the length
// written to n is not checked.
Bytes Sm3(const Bytes& m) {
  Bytes d(32);
  unsigned int n = 0;
  EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sm3(), nullptr);
  return d;
}

// Takes a task-memory answer and frees it.
Bytes Take(UINT32 n, BYTE* p) {
  // A null pointer gives an empty result whatever n says. CoTaskMemFree accepts null, so both
  // absent and present answers are freed here.
  Bytes b(p, p + (p ? n : 0));
  CoTaskMemFree(p);
  return b;
}

// ---- registry snapshots -------------------------------------------------------------------------

void DumpKey(HKEY parent, const std::wstring& path, std::wstring& out) {
  // Writes a text form of the key and its whole subtree. An absent key becomes one line, so a
  // snapshot also records which keys exist.
  comkit::RegKey k;
  if (k.Open(parent, path, KEY_READ) != ERROR_SUCCESS) {
    out += path + L": absent\n";
    return;
  }
  out += path + L"\n";
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD nameLen = 256, type = 0, dataLen = 0;
    // The first enumeration asks only for the data size; the buffer then gets two spare bytes
    // beyond it.
    if (RegEnumValueW(k.Get(), i, name, &nameLen, nullptr, &type, nullptr, &dataLen) != ERROR_SUCCESS) break;
    std::vector<BYTE> data(dataLen + 2);
    // Reset because the previous call overwrote nameLen with the length of the name it returned.
    nameLen = 256;
    dataLen = static_cast<DWORD>(data.size());
    RegEnumValueW(k.Get(), i, name, &nameLen, nullptr, &type, data.data(), &dataLen);
    // Each value becomes its type followed by its raw bytes read as UTF-16 text. DWORD and binary
    // values therefore compare byte for byte too, apart from an odd last byte, which dataLen /
    // sizeof(wchar_t) drops.
    out += L"  " + std::wstring(name) + L"=" + std::to_wstring(type) + L":" +
           std::wstring(reinterpret_cast<wchar_t*>(data.data()), dataLen / sizeof(wchar_t)) + L"\n";
  }
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD nameLen = 256;
    if (RegEnumKeyExW(k.Get(), i, name, &nameLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    // Subkeys are recursed with the full path from the root, so a nested key shows up with its
    // whole path.
    DumpKey(parent, path + L"\\" + name, out);
  }
}

// Everything registration may touch under HKEY_CLASSES_ROOT.
std::wstring Snapshot() {
  using comkit::GuidText;
  // Lists every CLSID, ProgID, interface and type-library key that registration may write.
  // Comparing snapshots therefore covers what registering and unregistering leave behind.
  const std::wstring keys[] = {L"CLSID\\" + GuidText(CLSID_TCPAPolicy),
                               L"CLSID\\" + GuidText(CLSID_TCPAPcrs),
                               L"CLSID\\" + GuidText(CLSID_TCPAContext),
                               L"CLSID\\" + GuidText(CLSID_TCPATcm),
                               L"Provhub.TCPATcm.1",
                               L"Provhub.TCPATcm",
                               L"Interface\\" + GuidText(IID_ITCPATcm),
                               L"CLSID\\" + GuidText(CLSID_TCPAHash),
                               L"CLSID\\" + GuidText(CLSID_TCPANonVolatileStorage),
                               L"Provhub.TCPAHash.1",
                               L"Provhub.TCPAHash",
                               L"Provhub.TCPANonVolatileStorage.1",
                               L"Provhub.TCPANonVolatileStorage",
                               L"Interface\\" + GuidText(IID_ITCPAHash),
                               L"Interface\\" + GuidText(IID_ITCPANonVolatileStorage),
                               L"Provhub.TCPAContext.1",
                               L"Provhub.TCPAContext",
                               L"Provhub.TCPAPolicy.1",
                               L"Provhub.TCPAPolicy",
                               L"Provhub.TCPAPcrs.1",
                               L"Provhub.TCPAPcrs",
                               L"CLSID\\" + GuidText(CLSID_TCPAKey),
                               L"Provhub.TCPAKey.1",
                               L"Provhub.TCPAKey",
                               L"Interface\\" + GuidText(IID_ITCPAKey),
                               L"TypeLib\\" + GuidText(LIBID_ProvhubLib),
                               L"Interface\\" + GuidText(IID_ITCPAContext),
                               L"Interface\\" + GuidText(IID_ITCPAPolicy),
                               L"Interface\\" + GuidText(IID_ITCPAPcrs),
                               L"Interface\\" + GuidText(IID_ITCPAAttrib),
                               L"Interface\\" + GuidText(IID_ITCPAPersistentStorage),
                               L"Interface\\" + GuidText(IID_ITCPATransport)};
  std::wstring out;
  for (const std::wstring& k : keys) DumpKey(HKEY_CLASSES_ROOT, k, out);
  return out;
}

// A null name reads the key's default value. A missing key or value gives "<missing>", so a failed
// expectation shows what was absent.
std::wstring ReadString(const std::wstring& path, const wchar_t* name) {
  comkit::RegKey k;
  std::wstring v;
  if (k.Open(HKEY_CLASSES_ROOT, path, KEY_READ) != ERROR_SUCCESS || !k.GetString(name, v)) return L"<missing>";
  return v;
}

TEST(ProvhubRegistration, RegistersInprocClassesAndUnregistersToTheEarlierRegistry) {
  // The test prefix outlives a run: a run that died while registered would leave our keys.
  ASSERT_EQ(tcmtest::CallDllEntry(DllPath(), "DllUnregisterServer"), S_OK);
  // Taken after unregistering, so the snapshot is the registry without the DLL's keys.
  const std::wstring before = Snapshot();
  ASSERT_EQ(tcmtest::CallDllEntry(DllPath(), "DllRegisterServer"), S_OK);
  // Registering must change at least one of the listed keys.
  EXPECT_NE(Snapshot(), before);

  const struct {
    const CLSID& clsid;
    const wchar_t* progId;
    const wchar_t* viProgId;
  } classes[] = {{CLSID_TCPAContext, L"Provhub.TCPAContext.1", L"Provhub.TCPAContext"},
                 {CLSID_TCPAPolicy, L"Provhub.TCPAPolicy.1", L"Provhub.TCPAPolicy"},
                 {CLSID_TCPAPcrs, L"Provhub.TCPAPcrs.1", L"Provhub.TCPAPcrs"},
                 {CLSID_TCPAKey, L"Provhub.TCPAKey.1", L"Provhub.TCPAKey"},
                 {CLSID_TCPATcm, L"Provhub.TCPATcm.1", L"Provhub.TCPATcm"},
                 {CLSID_TCPAHash, L"Provhub.TCPAHash.1", L"Provhub.TCPAHash"},
                 {CLSID_TCPANonVolatileStorage, L"Provhub.TCPANonVolatileStorage.1", L"Provhub.TCPANonVolatileStorage"}};
  // Each class must point at Provhub.dll with the Both threading model, name both ProgIDs and the
  // type library, and its version-independent ProgID's CurVer must lead back to the versioned one.
  for (const auto& c : classes) {
    const std::wstring key = L"CLSID\\" + comkit::GuidText(c.clsid);
    const std::wstring server = ReadString(key + L"\\InprocServer32", nullptr);
    EXPECT_NE(server.find(L"Provhub.dll"), std::wstring::npos) << server;
    EXPECT_EQ(ReadString(key + L"\\InprocServer32", L"ThreadingModel"), L"Both");
    EXPECT_EQ(ReadString(key + L"\\ProgID", nullptr), c.progId);
    EXPECT_EQ(ReadString(key + L"\\VersionIndependentProgID", nullptr), c.viProgId);
    EXPECT_EQ(ReadString(key + L"\\TypeLib", nullptr), comkit::GuidText(LIBID_ProvhubLib));
    EXPECT_EQ(ReadString(std::wstring(c.viProgId) + L"\\CurVer", nullptr), c.progId);
  }
  ComPtr<ITypeLib> lib;
  // The registered type library must load as version 1.0; it is released before unregistering.
  EXPECT_EQ(LoadRegTypeLib(LIBID_ProvhubLib, 1, 0, 0, lib.Put()), S_OK);
  lib.Reset();

  ASSERT_EQ(tcmtest::CallDllEntry(DllPath(), "DllUnregisterServer"), S_OK);
  // Exact equality means removal deleted every key and value it added and nothing that was there
  // before.
  EXPECT_EQ(Snapshot(), before);
}

// ---- the classes, registered for the rest of the program ------------------------------------------

class Provhub : public ::testing::Test {
 protected:
  // Registers once for every test in this suite; the result of unregistering at the end is not
  // checked.
  static void SetUpTestSuite() { ASSERT_EQ(tcmtest::CallDllEntry(DllPath(), "DllRegisterServer"), S_OK); }
  static void TearDownTestSuite() { tcmtest::CallDllEntry(DllPath(), "DllUnregisterServer"); }

  template <typename I>
  static ComPtr<I> Create(const CLSID& clsid) {
    ComPtr<I> p;
    // __uuidof(I) asks for the wanted interface at creation, so a wrong class fails here rather
    // than at first use.
    EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, __uuidof(I), p.PutVoid()), S_OK);
    return p;
  }
  template <typename I, typename From>
  static ComPtr<I> Ask(const ComPtr<From>& from) {
    ComPtr<I> p;
    EXPECT_EQ(from.As(p), S_OK);
    return p;
  }
};

TEST_F(Provhub, CreatesEveryClassInProcessByClsidAndProgId) {
  const struct {
    const wchar_t* progId;
    const CLSID& clsid;
    const IID& primary;
    const IID& refused;  // another class's interface
  } rows[] = {{L"Provhub.TCPAContext.1", CLSID_TCPAContext, IID_ITCPAContext, IID_ITCPAPolicy},
              {L"Provhub.TCPAContext", CLSID_TCPAContext, IID_ITCPAContext, IID_ITCPAPolicy},
              {L"Provhub.TCPAPolicy.1", CLSID_TCPAPolicy, IID_ITCPAPolicy, IID_ITCPAContext},
              {L"Provhub.TCPAPolicy", CLSID_TCPAPolicy, IID_ITCPAPolicy, IID_ITCPAContext},
              {L"Provhub.TCPAPcrs.1", CLSID_TCPAPcrs, IID_ITCPAPcrs, IID_ITCPAContext},
              {L"Provhub.TCPAPcrs", CLSID_TCPAPcrs, IID_ITCPAPcrs, IID_ITCPAContext},
              {L"Provhub.TCPAKey.1", CLSID_TCPAKey, IID_ITCPAKey, IID_ITCPAPolicy},
              {L"Provhub.TCPAKey", CLSID_TCPAKey, IID_ITCPAKey, IID_ITCPAPolicy},
              {L"Provhub.TCPATcm.1", CLSID_TCPATcm, IID_ITCPATcm, IID_ITCPAPcrs},
              {L"Provhub.TCPATcm", CLSID_TCPATcm, IID_ITCPATcm, IID_ITCPAPcrs},
              {L"Provhub.TCPAHash.1", CLSID_TCPAHash, IID_ITCPAHash, IID_ITCPAPcrs},
              {L"Provhub.TCPANonVolatileStorage", CLSID_TCPANonVolatileStorage, IID_ITCPANonVolatileStorage,
               IID_ITCPAHash}};
  // Each ProgID must resolve to its CLSID. The object must answer its own interface, IDispatch and
  // ITCPAAttrib, but not an interface that belongs to another class.
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.progId, r.progId + wcslen(r.progId)));
    CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(r.progId, &clsid), S_OK);
    EXPECT_TRUE(IsEqualCLSID(clsid, r.clsid));
    ComPtr<IUnknown> object;
    ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.PutVoid()), S_OK);
    for (const IID* iid : {&r.primary, &IID_IDispatch, &IID_ITCPAAttrib}) {
      ComPtr<IUnknown> i;
      EXPECT_EQ(object->QueryInterface(*iid, i.PutVoid()), S_OK);
    }
    ComPtr<IUnknown> other;
    EXPECT_EQ(object->QueryInterface(r.refused, other.PutVoid()), E_NOINTERFACE);
  }
}

TEST_F(Provhub, CompositeHashIsSm3OfTheHandBuiltComposite) {
  auto pcrs = Create<ITCPAPcrs>(CLSID_TCPAPcrs);
  ASSERT_TRUE(pcrs);
  Bytes a(32), b(32);
  for (int i = 0; i < 32; ++i) {
    a[i] = static_cast<uint8_t>(0xA0 + i);
    b[i] = static_cast<uint8_t>(0x10 + i);
  }
  // A value cannot be set for an index that has not been selected.
  EXPECT_EQ(pcrs->SetPcrValue(0, 32, a.data()), Code(provhub::TSP_E_BAD_PARAMETER));  // not selected yet
  ASSERT_EQ(pcrs->SelectPcrIndexEx(0, 2), kOk);
  ASSERT_EQ(pcrs->SelectPcrIndexEx(8, 2), kOk);
  ASSERT_EQ(pcrs->SetPcrValue(0, 32, a.data()), kOk);
  ASSERT_EQ(pcrs->SetPcrValue(8, 32, b.data()), kOk);
  // Index 24 is refused because, with no registry setting, the count is 24 (indices 0 to 23), as
  // the registry test shows.
  EXPECT_EQ(pcrs->SelectPcrIndexEx(24, 2), Code(provhub::TSP_E_BAD_PARAMETER));

  // The composite starts with selection size 3 and bitmap bytes 01 01 00, where bit 0 of byte 0 is
  // PCR 0 and bit 0 of byte 1 is PCR 8. A big-endian 0x40 follows, which is 64 bytes for two
  // 32-byte values, and then the values in index order.
  Bytes composite = {0x00, 0x03, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x40};
  composite.insert(composite.end(), a.begin(), a.end());
  composite.insert(composite.end(), b.begin(), b.end());
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(pcrs->GetCompositeHash(&n, &p), kOk);
  EXPECT_EQ(Take(n, p), Sm3(composite));

  ASSERT_EQ(pcrs->GetPcrValue(8, &n, &p), kOk);
  EXPECT_EQ(Take(n, p), b);
  // An unselected index is refused, and both outputs are cleared rather than left holding the
  // previous answer.
  EXPECT_EQ(pcrs->GetPcrValue(1, &n, &p), Code(provhub::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(p, nullptr);

  // 99 is a sentinel value. The default locality is 0, 4 is accepted and 5 is refused.
  UINT32 locality = 99;
  ASSERT_EQ(pcrs->GetPcrLocality(&locality), kOk);
  EXPECT_EQ(locality, 0u);
  EXPECT_EQ(pcrs->SetPcrLocality(5), Code(provhub::TSP_E_BAD_PARAMETER));
  ASSERT_EQ(pcrs->SetPcrLocality(4), kOk);
  ASSERT_EQ(pcrs->GetPcrLocality(&locality), kOk);
  EXPECT_EQ(locality, 4u);
}

TEST_F(Provhub, PcrCompositeHasNoAttributes) {
  auto attrib = Ask<ITCPAAttrib>(Create<ITCPAPcrs>(CLSID_TCPAPcrs));
  UINT32 v = 0, n = 0;
  BYTE* p = nullptr;
  BYTE data[4] = {};
  const HRESULT notImpl = Code(provhub::TSP_E_NOTIMPL);
  EXPECT_EQ(attrib->SetAttribUint32(6, 1, 0), notImpl);
  EXPECT_EQ(attrib->GetAttribUint32(6, 1, &v), notImpl);
  EXPECT_EQ(attrib->SetAttribData(6, 1, 4, data), notImpl);
  EXPECT_EQ(attrib->GetAttribData(6, 1, &n, &p), notImpl);
}

TEST_F(Provhub, PolicyAttributesThroughTheInterface) {
  auto attrib = Ask<ITCPAAttrib>(Create<ITCPAPolicy>(CLSID_TCPAPolicy));
  UINT32 v = 0, n = 7;
  // Nonzero sentinels, so the later absent answer shows the call itself set the size to 0 and the
  // pointer to null.
  BYTE* p = reinterpret_cast<BYTE*>(1);
  const HRESULT data = Code(provhub::TSP_E_INVALID_ATTRIB_DATA);
  // Null output pointers are refused with INVALID_ATTRIB_DATA, not BAD_PARAMETER.
  EXPECT_EQ(attrib->GetAttribUint32(6, 1, nullptr), data);
  EXPECT_EQ(attrib->GetAttribData(0x300, 0, nullptr, &p), data);
  EXPECT_EQ(attrib->GetAttribData(0x300, 0, &n, nullptr), data);

  // Flag 6, subflag 1 accepts 1 and refuses 2, returning the attribute-data code.
  EXPECT_EQ(attrib->SetAttribUint32(6, 1, 2), data);
  ASSERT_EQ(attrib->SetAttribUint32(6, 1, 1), kOk);
  ASSERT_EQ(attrib->GetAttribUint32(6, 1, &v), kOk);
  EXPECT_EQ(v, 1u);
  // An unknown flag gives different codes on the set and get paths.
  EXPECT_EQ(attrib->SetAttribUint32(0x280, 1, 0), Code(provhub::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(attrib->GetAttribUint32(0x80, 1, &v), Code(provhub::TSP_E_INVALID_ATTRIB_SUBFLAG));
  EXPECT_EQ(attrib->SetAttribData(6, 1, 0, nullptr), Code(provhub::TSP_E_INVALID_ATTRIB_FLAG));

  // Absent answers: size 0 and no buffer.
  ASSERT_EQ(attrib->GetAttribData(0x80, 0, &n, &p), kOk);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(p, nullptr);
  BYTE text[] = {'P', 'I', 'N', '?'};
  ASSERT_EQ(attrib->SetAttribData(0x300, 0, 4, text), kOk);
  ASSERT_EQ(attrib->GetAttribData(0x300, 0, &n, &p), kOk);
  EXPECT_EQ(Take(n, p), Bytes(text, text + 4));
}

// The call goes through IDispatch::Invoke. The secret mode read afterwards is 0x800 instead of the
// default 0x1000 seen in the next test, which proves FlushSecret actually ran.
TEST_F(Provhub, DualInterfacesAnswerThroughTheirTypeLibrary) {
  auto policy = Create<ITCPAPolicy>(CLSID_TCPAPolicy);
  auto dispatch = Ask<IDispatch>(policy);
  LPOLESTR name = const_cast<LPOLESTR>(L"FlushSecret");
  DISPID id = 0;
  ASSERT_EQ(dispatch->GetIDsOfNames(IID_NULL, &name, 1, 0, &id), S_OK);
  DISPPARAMS none{};
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(dispatch->Invoke(id, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), S_OK);
  UINT32 mode = 0;
  ASSERT_EQ(Ask<IProvhubPolicyInternal>(policy)->GetInternalAttrib(0xC0, 0, &mode), kOk);
  EXPECT_EQ(mode, 0x800u);
}

TEST_F(Provhub, InternalOperationsThroughThePrivateInterfaces) {
  auto policy = Create<ITCPAPolicy>(CLSID_TCPAPolicy);
  auto internal = Ask<IProvhubPolicyInternal>(policy);
  UINT32 v = 0, n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(internal->GetInternalAttrib(0xC0, 0, &v), kOk);
  EXPECT_EQ(v, 0x1000u);
  // A new policy's secret is 32 zero bytes.
  ASSERT_EQ(internal->GetSecret(0x40, 0, &n, &p), kOk);
  EXPECT_EQ(Take(n, p), Bytes(32, 0));
  BYTE abc[] = {'a', 'b', 'c'};
  // Under secret mode 0x1800 the policy keeps the SM3 digest of the three bytes, not the bytes
  // themselves.
  ASSERT_EQ(policy->SetSecret(0x1800, 3, abc), kOk);
  ASSERT_EQ(internal->GetSecret(0x40, 0, &n, &p), kOk);
  EXPECT_EQ(Take(n, p), Sm3(Bytes(abc, abc + 3)));
  // Internal attribute 0x80 takes 2 but refuses 4.
  ASSERT_EQ(internal->SetInternalAttrib(0x80, 0, 2), kOk);
  ASSERT_EQ(internal->GetInternalAttrib(0x80, 0, &v), kOk);
  EXPECT_EQ(v, 2u);
  EXPECT_EQ(internal->SetInternalAttrib(0x80, 0, 4), Code(provhub::TSP_E_INTERNAL_ERROR));
  ASSERT_EQ(policy->FlushSecret(), kOk);
  // After a flush there is no secret to hand out, which is reported as an internal error.
  EXPECT_EQ(internal->GetSecret(0x40, 0, &n, &p), Code(provhub::TSP_E_INTERNAL_ERROR));

  auto pcrs = Create<ITCPAPcrs>(CLSID_TCPAPcrs);
  auto pcrsInternal = Ask<IProvhubPcrsInternal>(pcrs);
  ASSERT_EQ(pcrs->SelectPcrIndexEx(23, 2), kOk);
  ASSERT_EQ(pcrsInternal->GetPcrSelection(&n, &p), kOk);
  // PCR 23 is the top bit of the third bitmap byte, after the 2-byte size 3.
  EXPECT_EQ(Take(n, p), (Bytes{0x00, 0x03, 0x00, 0x00, 0x80}));
  ASSERT_EQ(pcrsInternal->GetPcrStructure(1000, 0, &n, &p), kOk);
  const Bytes info = Take(n, p);
  // 14 header bytes are followed by 64 more. In the header, four leading bytes come first, then an
  // empty selection, then the selection holding PCR 23.
  ASSERT_EQ(info.size(), 78u);
  EXPECT_EQ(Bytes(info.begin(), info.begin() + 14),
            (Bytes{0x00, 0x06, 0x01, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x80}));
  EXPECT_EQ(pcrsInternal->GetPcrStructure(1024, 1, &n, &p), Code(provhub::TSP_E_INTERNAL_ERROR));

  // A private interface answers only on its own class.
  ComPtr<IUnknown> wrong;
  // Each private interface is answered only by the class it belongs to.
  EXPECT_EQ(policy->QueryInterface(__uuidof(IProvhubPcrsInternal), wrong.PutVoid()), E_NOINTERFACE);
  EXPECT_EQ(pcrs->QueryInterface(__uuidof(IProvhubPolicyInternal), wrong.PutVoid()), E_NOINTERFACE);
}

// The context answers no test seam: the private interface that once connected its core service
// alone (before the TCM object existed) is gone for good.
constexpr IID kFormerTestSeam = {0x0C9D3E57, 0x4A18, 0x4B2F, {0x86, 0x7E, 0xF1, 0x3B, 0x5A, 0x90, 0x2C, 0xD8}};
TEST_F(Provhub, TheShippedContextHasNoTestSeam) {
  auto context = Create<ITCPAContext>(CLSID_TCPAContext);
  ComPtr<IUnknown> seam;
  EXPECT_EQ(context->QueryInterface(kFormerTestSeam, seam.PutVoid()), E_NOINTERFACE);
  ComPtr<IUnknown> internal;
  // The context still answers its own private interface.
  EXPECT_EQ(context->QueryInterface(__uuidof(IProvhubContextInternal), internal.PutVoid()), S_OK);
}

// ---- AssignToObject: a stand-in for the policy holders built later ---------------------------------

class FakeHolder final : public IProvhubPolicyHolder {
 public:
  // publicIid is the class the holder poses as. hook decides whether it answers the holder
  // interface, and answer is what SetPolicy returns.
  FakeHolder(const IID& publicIid, bool hook, HRESULT answer) : publicIid_(publicIid), hook_(hook), answer_(answer) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    // The fake answers IUnknown and its public IID, and the holder interface only when the hook is
    // on.
    if (riid == IID_IUnknown || riid == publicIid_ || (hook_ && riid == __uuidof(IProvhubPolicyHolder))) {
      *ppv = static_cast<IProvhubPolicyHolder*>(this);
      AddRef();
      return S_OK;
    }
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  // The count only rises and falls and never frees, so the test can check that every AddRef was
  // matched by a Release.
  STDMETHODIMP_(ULONG) Release() override { return --refs_; }  // lives on the test's stack
  STDMETHODIMP SetPolicy(UINT32 type, ITCPAPolicy* policy) override {
    ++calls_;
    lastType_ = type;
    // The policy is kept only when SetPolicy succeeds, so held_ shows which policy was actually
    // assigned.
    if (answer_ == S_OK) held_ = ComPtr<ITCPAPolicy>(policy);
    return answer_;
  }
  int calls_ = 0;
  UINT32 lastType_ = 0;
  ComPtr<ITCPAPolicy> held_;
  ULONG refs_ = 1;

 private:
  // Held by reference; the IID constants passed in are globals and outlive every holder.
  const IID& publicIid_;
  bool hook_;
  HRESULT answer_;
};

TEST_F(Provhub, AssignToObjectRefusalsAndTheHolderHook) {
  auto usage = Create<ITCPAPolicy>(CLSID_TCPAPolicy);
  auto migration = Create<ITCPAPolicy>(CLSID_TCPAPolicy);
  // Setting internal attribute 0x80 to 2 gives a policy that holders receive as type 2; a default
  // policy arrives as type 1.
  ASSERT_EQ(Ask<IProvhubPolicyInternal>(migration)->SetInternalAttrib(0x80, 0, 2), kOk);
  const HRESULT internalError = Code(provhub::TSP_E_INTERNAL_ERROR);

  EXPECT_EQ(usage->AssignToObject(nullptr), Code(provhub::TSP_E_BAD_PARAMETER));
  auto pcrs = Create<IUnknown>(CLSID_TCPAPcrs);
  EXPECT_EQ(usage->AssignToObject(pcrs.Get()), internalError);  // none of the four holders
  // A policy object is not a holder either.
  EXPECT_EQ(usage->AssignToObject(migration.Get()), internalError);

  FakeHolder tcm(IID_ITCPATcm, true, S_OK);
  EXPECT_EQ(migration->AssignToObject(&tcm), internalError);  // the TCM object takes usage policies only
  // The refusal comes before SetPolicy is ever called.
  EXPECT_EQ(tcm.calls_, 0);
  ASSERT_EQ(usage->AssignToObject(&tcm), kOk);
  EXPECT_EQ(tcm.calls_, 1);
  EXPECT_EQ(tcm.lastType_, 1u);
  EXPECT_EQ(tcm.held_.Get(), usage.Get());

  FakeHolder key(IID_ITCPAKey, true, S_OK);
  ASSERT_EQ(migration->AssignToObject(&key), kOk);
  EXPECT_EQ(key.lastType_, 2u);

  FakeHolder refusing(IID_ITCPANonVolatileStorage, true, Code(provhub::TSP_E_BAD_PARAMETER));
  // A holder that refuses is called once, and its refusal comes back as an internal error.
  EXPECT_EQ(migration->AssignToObject(&refusing), internalError);
  EXPECT_EQ(refusing.calls_, 1);

  FakeHolder noHook(IID_ITCPAEncData, false, S_OK);
  // A holder with a public interface but no hook is refused.
  EXPECT_EQ(usage->AssignToObject(&noHook), internalError);

  tcm.held_.Reset();
  key.held_.Reset();
  // Once the held policies are released, every holder's count must be back to its starting 1.
  for (const FakeHolder* f : {&tcm, &key, &refusing, &noHook}) EXPECT_EQ(f->refs_, 1u);
}

// ---- configuration ------------------------------------------------------------------------------

// Sets (or with type REG_NONE removes) "PcrNum" and restores what was there when it goes.
class PcrNumSetting {
 public:
  // Opens or creates the key and saves the current PcrNum value, up to 64 bytes, with its type.
  PcrNumSetting() {
    key_.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KOLVA\\TSM\\TCS");
    DWORD size = sizeof saved_;
    had_ = RegQueryValueExW(key_.Get(), L"PcrNum", nullptr, &savedType_, saved_, &size) == ERROR_SUCCESS;
    savedSize_ = size;
  }
  // Puts back the saved type and bytes, or deletes the value if there was none at the start.
  ~PcrNumSetting() {
    if (had_) {
      RegSetValueExW(key_.Get(), L"PcrNum", 0, savedType_, saved_, savedSize_);
    } else {
      RegDeleteValueW(key_.Get(), L"PcrNum");
    }
  }
  void SetDword(DWORD v) { RegSetValueExW(key_.Get(), L"PcrNum", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), sizeof v); }
  void SetText(const wchar_t* s) {
    RegSetValueExW(key_.Get(), L"PcrNum", 0, REG_SZ, reinterpret_cast<const BYTE*>(s),
                   static_cast<DWORD>((wcslen(s) + 1) * sizeof(wchar_t)));
  }
  void Remove() { RegDeleteValueW(key_.Get(), L"PcrNum"); }

 private:
  comkit::RegKey key_;
  bool had_ = false;
  DWORD savedType_ = 0, savedSize_ = 0;
  BYTE saved_[64] = {};
};

// The count sets both the selection size and the first refused index. For example, 12 is rounded
// down to whole bytes (8), 40 is capped at 24, and a text value or an absent value falls back to
// 24.
TEST_F(Provhub, PcrCountComesFromTheRegistry) {
  PcrNumSetting setting;
  const struct {
    const char* name;
    std::function<void()> set;
    UINT32 firstRefused;
    Bytes emptySelection;
  } rows[] = {
      {"8", [&] { setting.SetDword(8); }, 8, {0x00, 0x01, 0x00}},
      {"16", [&] { setting.SetDword(16); }, 16, {0x00, 0x02, 0x00, 0x00}},
      {"12: whole bytes only", [&] { setting.SetDword(12); }, 8, {0x00, 0x01, 0x00}},
      {"40: no more than the room", [&] { setting.SetDword(40); }, 24, {0x00, 0x03, 0x00, 0x00, 0x00}},
      {"text value", [&] { setting.SetText(L"8"); }, 24, {0x00, 0x03, 0x00, 0x00, 0x00}},
      {"absent", [&] { setting.Remove(); }, 24, {0x00, 0x03, 0x00, 0x00, 0x00}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // The row's value is written before its Pcrs object is created.
    r.set();
    auto pcrs = Create<ITCPAPcrs>(CLSID_TCPAPcrs);
    UINT32 n = 0;
    BYTE* p = nullptr;
    ASSERT_EQ(Ask<IProvhubPcrsInternal>(pcrs)->GetPcrSelection(&n, &p), kOk);
    EXPECT_EQ(Take(n, p), r.emptySelection);
    // The first refused index and the index just below it bound the accepted range exactly.
    EXPECT_EQ(pcrs->SelectPcrIndexEx(r.firstRefused, 2), Code(provhub::TSP_E_BAD_PARAMETER));
    EXPECT_EQ(pcrs->SelectPcrIndexEx(r.firstRefused - 1, 2), kOk);
  }
}

// ---- references and unloading ---------------------------------------------------------------------

using CanUnloadFn = HRESULT(WINAPI*)();

TEST_F(Provhub, ReferencesAreCountedAndTheDllMayUnloadWhenAllAreReleased) {
  ITCPAPolicy* policy = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_TCPAPolicy, nullptr, CLSCTX_INPROC_SERVER, IID_ITCPAPolicy,
                             reinterpret_cast<void**>(&policy)),
            S_OK);
  HMODULE module = GetModuleHandleW(L"Provhub.dll");
  ASSERT_NE(module, nullptr);
  // DllCanUnloadNow is taken from the loaded module itself, the same instance whose objects are
  // being counted.
  auto canUnload = reinterpret_cast<CanUnloadFn>(reinterpret_cast<void*>(GetProcAddress(module, "DllCanUnloadNow")));
  ASSERT_NE(canUnload, nullptr);

  ITCPAAttrib* attrib = nullptr;
  ASSERT_EQ(policy->QueryInterface(IID_ITCPAAttrib, reinterpret_cast<void**>(&attrib)), S_OK);
  // One reference comes from creation and one from the query, so AddRef gives 3 and Release gives
  // 2.
  EXPECT_EQ(policy->AddRef(), 3u);
  EXPECT_EQ(policy->Release(), 2u);
  // Any live reference, through either interface, keeps the DLL loaded.
  EXPECT_EQ(canUnload(), S_FALSE);
  EXPECT_EQ(attrib->Release(), 1u);
  EXPECT_EQ(canUnload(), S_FALSE);
  EXPECT_EQ(policy->Release(), 0u);
  EXPECT_EQ(canUnload(), S_OK);

  // A locked class object keeps the DLL too.
  ComPtr<IClassFactory> factory;
  // The class object is obtained directly so its server lock can be tested apart from any
  // instance.
  ASSERT_EQ(CoGetClassObject(CLSID_TCPAPcrs, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory, factory.PutVoid()),
            S_OK);
  ASSERT_EQ(factory->LockServer(TRUE), S_OK);
  EXPECT_EQ(canUnload(), S_FALSE);
  ASSERT_EQ(factory->LockServer(FALSE), S_OK);
  // The factory pointer is still held here, yet the answer is S_OK, so only the lock keeps the DLL
  // loaded, not the class object's reference.
  EXPECT_EQ(canUnload(), S_OK);
}

// GetRandom covers a request with whole 20-byte generator blocks. The shipped build counts in 32
// bits: a request just below 2^32 must be refused, not rounded into a tiny buffer.
TEST(RandomBlocks, ARequestIsCoveredByWholeBlocksOrRefusedWhenTheirSizeDoesNotFit) {
  // Each case gives a request, whether it fits, and the covering size. 0xFFFFFFF0 is the largest
  // multiple of 20 that fits in 32 bits, so 0xFFFFFFEC rounds up to it. 0xFFFFFFF1 would need
  // 0xFFFFFFF0 + 20, which overflows, so it is refused.
  struct Case {
    uint32_t n;
    bool fits;
    uint32_t m;
  } cases[] = {
      {1, true, 20},          {20, true, 20},         {21, true, 40},
      {0xFFFFFFECu, true, 0xFFFFFFF0u}, {0xFFFFFFEDu, true, 0xFFFFFFF0u}, {0xFFFFFFF0u, true, 0xFFFFFFF0u},
      {0xFFFFFFF1u, false, 0},          {0xFFFFFFFFu, false, 0},
  };
  for (const Case& c : cases) {
    uint32_t m = 0;
    // Returns whether the covering size fits; m is compared only when it does.
    EXPECT_EQ(provhub::CoveringBlocks<uint32_t>(c.n, 20, m), c.fits) << std::hex << c.n;
    if (c.fits) {
      EXPECT_EQ(m, c.m) << std::hex << c.n;
    }
  }
}

}  // namespace
