// The broker out of process under Wine, with test doubles of its three library copies beside
// the tests' copy of the program: every management, backup and provider call through the two
// proxies crosses exactly (the doubles derive their answers from the arguments); provider
// handles are table entries, each client process's own share, gone with its process; two and
// three client processes; bad input, parameter bytes short of what the parameter needs, texts
// with a NUL inside; the local server's idle exit; the service started by the service control
// manager; the libraries missing.
#include <windows.h>
#include <objbase.h>
#include <oleauto.h>
#include <wincrypt.h>

#include <sddl.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Bridgesvc.h"
#include "bridgesvc/com_data.h"
#include "bridgesvc/entry_points.h"
#include "bridgesvc/handle_table.h"
#include "comkit/bstr.h"
#include "comkit/com_ptr.h"
#include "comkit/reg_key.h"
#include "comkit/registrar.h"
#include "comkit/server_module.h"
#include "double_contract.h"
#include "proxies.h"
#include "tcmtest/core_service.h"
#include "tcmtest/start_together.h"
#include "tcmtest/win_process.h"

namespace {

using doubles::Bytes;
using bridgesvc::TcmInfo;
namespace csp = bridgesvc::csp;
namespace mgi = bridgesvc::mgi;
namespace kbr = bridgesvc::kbr;
using bridgetest::Base64Of;
using bridgetest::EndIdleBroker;
using bridgetest::Err;
using bridgetest::FromBase64;
using bridgetest::kBroker;
using bridgetest::Proxies;

std::wstring BrokerIn(const wchar_t* folder) { return L"\"" + tcmtest::BinDir() + folder + L"\\Bridgesvc.exe\""; }
std::wstring DoublesBroker() { return BrokerIn(L"bridgesvc_doubles"); }

Bytes Sm3(const Bytes& data) { return doubles::Sm3(data); }

Bytes AllByteValues(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<BYTE>(i * 7 + 3);
  return b;
}

void SetDoubleFlag(const wchar_t* name, DWORD value) {
  comkit::RegKey k;
  ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, doubles::kStateKey), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k.Get(), name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value), 0);
}

class BridgeE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ASSERT_EQ(tcmtest::RunAndWait(DoublesBroker() + L" /RegServer"), 0u);
    ASSERT_TRUE(p.Load());
  }
  static void TearDownTestSuite() {
    EndIdleBroker(15);
    EXPECT_EQ(tcmtest::RunAndWait(DoublesBroker() + L" /UnregServer"), 0u);
    comkit::RegKey clsid;
    EXPECT_NE(clsid.Open(HKEY_CLASSES_ROOT, L"CLSID\\" + comkit::GuidText(CLSID_TcmService), KEY_READ), ERROR_SUCCESS);
    EXPECT_FALSE(comkit::ServiceInstalled(L"Bridgesvc"));
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, doubles::kStateKey);
  }

  comkit::ComPtr<ITcmService> Broker() {
    comkit::ComPtr<ITcmService> s;
    EXPECT_EQ(CoCreateInstance(CLSID_TcmService, nullptr, CLSCTX_LOCAL_SERVER, IID_ITcmService, s.PutVoid()), S_OK);
    return s;
  }

  HCRYPTPROV Acquire(const char* container, DWORD flags = 0) {
    bridgesvc::ProviderTable table{};
    HCRYPTPROV h = 0;
    std::string name = container;
    EXPECT_TRUE(p.acquire(&h, &name[0], flags, &table)) << GetLastError();
    return h;
  }
  Bytes GetProv(HCRYPTPROV prov, DWORD param) {
    DWORD n = 0;
    if (!p.getProvParam(prov, param, nullptr, &n, 0)) return {};
    Bytes b(n);
    if (!p.getProvParam(prov, param, b.data(), &n, 0)) return {};
    b.resize(n);
    return b;
  }
  Bytes GetKey(HCRYPTPROV prov, HCRYPTKEY key, DWORD param) {
    Bytes b(64);
    DWORD n = 64;
    if (!p.getKeyParam(prov, key, param, b.data(), &n, 0)) return {};
    b.resize(n);
    return b;
  }
  Bytes GetHashValue(HCRYPTPROV prov, HCRYPTHASH hash) {
    Bytes b(32);
    DWORD n = 32;
    if (!p.getHashParam(prov, hash, HP_HASHVAL, b.data(), &n, 0)) return {};
    b.resize(n);
    return b;
  }

  static Proxies p;
};
Proxies BridgeE2E::p;

// ---- management and backup through Admbridge ------------------------------------------------

TEST_F(BridgeE2E, PasswordCallsCrossExactly) {
  const wchar_t* unusual = L"p\x00e4ss w\x00f6rd \x4e2d\x6587 +/=";
  struct Row {
    const char* what;
    std::function<LONG()> call;
    LONG expected;
  };
  const Row rows[] = {
      {"initial, unusual text", [&] { return p.initialOwner(unusual); }, doubles::PasswordCode(unusual, doubles::kSaltInitial)},
      {"initial, accepted", [&] { return p.initialOwner(L"ok"); }, 0},
      {"initial, null", [&] { return p.initialOwner(nullptr); }, -103},
      {"verify", [&] { return p.verifyOwner(L"secret"); }, doubles::PasswordCode(L"secret", doubles::kSaltVerify)},
      {"verify, empty", [&] { return p.verifyOwner(L""); }, doubles::PasswordCode(L"", doubles::kSaltVerify)},
      {"unlock", [&] { return p.unlock(L"x y z"); }, doubles::PasswordCode(L"x y z", doubles::kSaltUnlock)},
      {"change, accepted old", [&] { return p.changeOwner(L"ok", L"new"); },
       doubles::PasswordCode(L"new", doubles::kSaltChange)},
      {"change", [&] { return p.changeOwner(L"a", unusual); },
       doubles::PasswordCode((std::wstring(L"a|") + unusual).c_str(), doubles::kSaltChange)},
      {"change, null new", [&] { return p.changeOwner(L"a", nullptr); }, -103},
      {"enable with password", [&] { return p.enable(L"pw", 1); }, doubles::PasswordCode(L"pw", doubles::kSaltEnable + 1)},
      {"disable with password", [&] { return p.enable(L"pw", 0); }, doubles::PasswordCode(L"pw", doubles::kSaltEnable)},
      {"enable, 16 bits widened with sign", [&] { return p.enable(L"pw", 0xFFFF); },
       doubles::PasswordCode(L"pw", doubles::kSaltEnable + 0xFFFFFFFFu)},
      {"enable without password", [&] { return p.enable(nullptr, 1); }, 0},
      {"disable without password", [&] { return p.enable(nullptr, 0); }, -105},
  };
  for (const auto& r : rows) EXPECT_EQ(r.call(), r.expected) << r.what;
}

TEST_F(BridgeE2E, FlagsTakeTheLow16BitsOfTheLibrarysValue) {
  struct Row {
    DWORD stored;
    UINT32 flag;
  };
  const Row rows[] = {{1, 1}, {0, 0}, {0x10001, 1}, {0x20000, 0}};
  for (const auto& r : rows) {
    SetDoubleFlag(L"Enabled", r.stored);
    SetDoubleFlag(L"Owned", r.stored);
    UINT32 enabled = 77, owned = 77;
    EXPECT_EQ(p.isEnabled(&enabled), 0);
    EXPECT_EQ(p.isOwnered(&owned), 0);
    EXPECT_EQ(enabled, r.flag) << std::hex << r.stored;
    EXPECT_EQ(owned, r.flag) << std::hex << r.stored;
  }
  EXPECT_EQ(p.isEnabled(nullptr), -103);
}

TEST_F(BridgeE2E, SelfTestAndDescriptionsCrossExactly) {
  BYTE buffer[64] = {};
  UINT32 n = sizeof buffer;
  ASSERT_EQ(p.selfTest(&n, buffer), 0);
  ASSERT_EQ(n, doubles::kSelfTestLength);
  for (UINT32 i = 0; i < n; ++i) EXPECT_EQ(buffer[i], doubles::SelfTestByte(i));
  n = 10;
  EXPECT_EQ(p.selfTest(&n, buffer), -104);
  EXPECT_EQ(n, 10u);
  n = 0;
  EXPECT_EQ(p.selfTest(&n, buffer), -103);

  TcmInfo info;
  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(p.chipsetInfo(&info), 0);
  EXPECT_EQ(std::wstring(info.manufacturer), std::wstring(doubles::kChipManufacturer, 29))
      << "a full field comes back cut to 29 characters";
  EXPECT_STREQ(info.model, doubles::kChipModel);
  EXPECT_STREQ(info.version, doubles::kChipVersion);
  // The broker itself hands over the full field: 30 characters, nothing of the next field.
  auto s = Broker();
  ASSERT_TRUE(s);
  comkit::Bstr m, t, v;
  ASSERT_EQ(s->ComTCMGetChipsetInfo(m.Put(), t.Put(), v.Put()), S_OK);
  EXPECT_EQ(std::wstring(m.Get(), m.Length()), doubles::kChipManufacturer);
  EXPECT_EQ(std::wstring(t.Get(), t.Length()), doubles::kChipModel);

  std::memset(&info, 0xEE, sizeof info);
  ASSERT_EQ(p.tsmInfo(&info), 0);
  EXPECT_STREQ(info.manufacturer, doubles::kTsmManufacturer);
  EXPECT_STREQ(info.model, doubles::kTsmModel);
  EXPECT_STREQ(info.version, doubles::kTsmVersion);
  EXPECT_EQ(info.version[29], 0) << "the record is zeroed first";
}

TEST_F(BridgeE2E, BackupCallsCrossExactly) {
  const Bytes pub = AllByteValues(300);
  const wchar_t* owner = L"own\x00e9r";
  const wchar_t* backup = L"b\x4e2d";
  std::vector<BYTE> out(4096);
  UINT32 n = 4096;
  ASSERT_EQ(p.backupKey(owner, backup, pub.data(), 300, 7, out.data(), &n), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), doubles::KeyBackupBlob(owner, backup, pub.data(), 300, 7));
  const Bytes blob(out.begin(), out.begin() + n);

  UINT32 shortLength = n - 1;
  EXPECT_EQ(p.backupKey(owner, backup, pub.data(), 300, 7, out.data(), &shortLength), -104);
  EXPECT_EQ(shortLength, n - 1);
  UINT32 big = 4096;
  EXPECT_EQ(p.backupKey(owner, backup, pub.data(), 300, doubles::kOversizedKeyType, out.data(), &big), -104)
      << "a blob over the broker's 4096 bytes is refused by the library";

  n = 4096;
  ASSERT_EQ(p.restoreKey(owner, backup, blob.data(), UINT32(blob.size()), out.data(), &n), 0);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), doubles::KeyRestoreResult(owner, backup, blob.data(), UINT32(blob.size())));

  UINT32 flags = 99;
  n = 4096;
  ASSERT_EQ(p.cspBackup(owner, backup, L"conta", &flags, out.data(), &n), 0);
  EXPECT_EQ(flags, doubles::ContainerBackupFlags(L"conta"));
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), doubles::ContainerBackupBlob(owner, backup, L"conta"));
  n = 0;
  EXPECT_EQ(p.cspBackup(owner, backup, L"conta", &flags, out.data(), &n), -103);

  const std::string name = doubles::ContainerRestoreName(blob.data(), UINT32(blob.size()));
  n = 4096;
  ASSERT_EQ(p.cspRestore(owner, backup, blob.data(), UINT32(blob.size()), out.data(), &n), 0);
  EXPECT_EQ(std::string(out.begin(), out.begin() + n), name) << "ANSI text without a terminator";
  n = UINT32(name.size() - 1);
  EXPECT_EQ(p.cspRestore(owner, backup, blob.data(), UINT32(blob.size()), out.data(), &n), -104);
}

// ---- the provider through Cryptrelay --------------------------------------------------------

TEST_F(BridgeE2E, ContextsAndKeysCrossExactly) {
  HCRYPTPROV prov = Acquire("alice", 0x40);
  ASSERT_NE(prov, 0u);
  EXPECT_EQ(GetProv(prov, PP_CONTAINER), (Bytes{'a', 'l', 'i', 'c', 'e', 0}));
  EXPECT_EQ(GetProv(prov, doubles::kPpAcquisition),
            doubles::AcquisitionRecord("alice", 0x40, 0, 0, {}, false, nullptr)) << "the relay sends no table";

  HCRYPTKEY key = 0;
  ASSERT_TRUE(p.genKey(prov, doubles::kCalgSms4, 0x00800001, &key));
  EXPECT_EQ(GetKey(prov, key, KP_IV), doubles::KeyIv(doubles::kCalgSms4, 0x00800001));
  Bytes algid;
  doubles::Put32(algid, doubles::kCalgSms4);
  EXPECT_EQ(GetKey(prov, key, KP_ALGID), algid);
  DWORD n = 0;
  EXPECT_TRUE(p.getKeyParam(prov, key, KP_IV, nullptr, &n, 0));
  EXPECT_EQ(n, 16u) << "a size query";
  BYTE small[8];
  n = sizeof small;
  EXPECT_EQ(Err(p.getKeyParam(prov, key, KP_IV, small, &n, 0)), DWORD(ERROR_MORE_DATA));
  n = 64;
  Bytes big(64);
  EXPECT_EQ(Err(p.getKeyParam(prov, key, doubles::kKpOversized, big.data(), &n, 0)), DWORD(ERROR_MORE_DATA))
      << "more than the broker's 2048-byte buffer";

  const Bytes iv = AllByteValues(16);
  ASSERT_TRUE(p.setKeyParam(prov, key, KP_IV, iv.data(), 0));
  EXPECT_EQ(GetKey(prov, key, KP_IV), iv);
  EXPECT_EQ(Err(p.setKeyParam(prov, key, KP_ALGID, iv.data(), 0)), DWORD(NTE_BAD_TYPE));

  // Export under the signature key, import as a new key.
  HCRYPTKEY user = 0;
  ASSERT_TRUE(p.getUserKey(prov, AT_SIGNATURE, &user));
  Bytes blob(256);
  n = 256;
  ASSERT_TRUE(p.exportKey(prov, key, user, SIMPLEBLOB, 0x40, blob.data(), &n));
  blob.resize(n);
  EXPECT_EQ(blob, doubles::ExportBlob(SIMPLEBLOB, 0x40, doubles::kCalgSms4, iv, 0x3F, doubles::kCalgSm2Sign));
  HCRYPTKEY imported = 0;
  ASSERT_TRUE(p.importKey(prov, blob.data(), DWORD(blob.size()), user, 0, &imported));
  EXPECT_NE(imported, key);
  EXPECT_EQ(GetKey(prov, imported, KP_IV), iv);

  // Encryption and decryption, with the buffer rules.
  Bytes data = AllByteValues(10);
  data.resize(64);
  DWORD length = 10;
  ASSERT_TRUE(p.encrypt(prov, key, 0, TRUE, 0, data.data(), &length, 64));
  const Bytes cipher = doubles::Encrypted(AllByteValues(10), iv, true);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + length), cipher);
  ASSERT_TRUE(p.decrypt(prov, imported, 0, TRUE, 0, data.data(), &length));
  EXPECT_EQ(Bytes(data.begin(), data.begin() + length), AllByteValues(10));
  Bytes untouched = AllByteValues(20);
  length = 10;
  EXPECT_EQ(Err(p.encrypt(prov, key, 0, TRUE, 0, untouched.data(), &length, 20)), DWORD(NTE_BAD_LEN));
  EXPECT_EQ(untouched, AllByteValues(20)) << "a result longer than the buffer leaves the data";
  EXPECT_EQ(length, 10u);

  ASSERT_TRUE(p.destroyKey(prov, imported));
  EXPECT_EQ(Err(p.destroyKey(prov, imported)), DWORD(NTE_BAD_KEY)) << "destroyed";
  ASSERT_TRUE(p.release(prov, 0));
  EXPECT_EQ(Err(p.getKeyParam(prov, key, KP_IV, small, &n, 0)), DWORD(NTE_BAD_UID)) << "released with its context";
  EXPECT_EQ(Err(p.release(prov, 0)), DWORD(NTE_BAD_UID)) << "released once";
}

TEST_F(BridgeE2E, HashesAndSignaturesCrossExactly) {
  HCRYPTPROV prov = Acquire("carol");
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(p.createHash(prov, doubles::kCalgSm3, 0, 0, &hash));
  const Bytes data = AllByteValues(1000);
  ASSERT_TRUE(p.hashData(prov, hash, data.data(), DWORD(data.size()), 0));
  // The reference: OpenSSL's SM3 of the same bytes.
  Bytes reference(32);
  unsigned int rn = 0;
  EVP_Digest(data.data(), data.size(), reference.data(), &rn, EVP_sm3(), nullptr);
  EXPECT_EQ(GetHashValue(prov, hash), reference);
  DWORD n = 0;
  EXPECT_TRUE(p.getHashParam(prov, hash, HP_HASHVAL, nullptr, &n, 0));
  EXPECT_EQ(n, 32u);
  BYTE sixteen[16];
  n = 16;
  EXPECT_EQ(Err(p.getHashParam(prov, hash, HP_HASHVAL, sixteen, &n, 0)), DWORD(ERROR_MORE_DATA));

  const wchar_t* description = L"d\x00e9sc \x4e2d";
  n = 0;
  ASSERT_TRUE(p.signHash(prov, hash, AT_SIGNATURE, description, 0x10, nullptr, &n));
  Bytes sig(n);
  ASSERT_TRUE(p.signHash(prov, hash, AT_SIGNATURE, description, 0x10, sig.data(), &n));
  EXPECT_EQ(sig, doubles::Signature(reference, AT_SIGNATURE, description, 0x10));
  HCRYPTKEY user = 0;
  ASSERT_TRUE(p.getUserKey(prov, AT_SIGNATURE, &user));
  EXPECT_TRUE(p.verifySignature(prov, hash, sig.data(), DWORD(sig.size()), user, description, 0x10));
  sig[5] ^= 1;
  EXPECT_EQ(Err(p.verifySignature(prov, hash, sig.data(), DWORD(sig.size()), user, description, 0x10)),
            DWORD(NTE_BAD_SIGNATURE));

  // A key derived from the hash; the hash of a session key; a hash value set directly.
  HCRYPTKEY derived = 0;
  ASSERT_TRUE(p.deriveKey(prov, doubles::kCalgSms4, hash, 0, &derived));
  EXPECT_EQ(GetKey(prov, derived, KP_IV), Bytes(reference.begin(), reference.begin() + 16));
  HCRYPTHASH second = 0;
  ASSERT_TRUE(p.createHash(prov, doubles::kCalgSm3, 0, 0, &second));
  ASSERT_TRUE(p.hashSessionKey(prov, second, derived, 0));
  EXPECT_EQ(GetHashValue(prov, second), Sm3(Bytes(reference.begin(), reference.begin() + 16)));
  const Bytes value = AllByteValues(32);
  ASSERT_TRUE(p.setHashParam(prov, second, HP_HASHVAL, value.data(), 0));
  EXPECT_EQ(GetHashValue(prov, second), value);
  EXPECT_EQ(Err(p.setHashParam(prov, second, HP_ALGID, value.data(), 0)), DWORD(ERROR_INVALID_PARAMETER));

  ASSERT_TRUE(p.destroyHash(prov, second));
  EXPECT_EQ(Err(p.hashData(prov, second, data.data(), 1, 0)), DWORD(NTE_BAD_HASH));
  ASSERT_TRUE(p.release(prov, 0));
}

TEST_F(BridgeE2E, ProviderParametersAndRandomCrossExactly) {
  HCRYPTPROV prov = Acquire("dave");
  const BYTE pin[] = {'1', '2', 0, '4'};
  ASSERT_TRUE(p.setProvParam(prov, 0x80000002, pin, 4));
  EXPECT_EQ(GetProv(prov, 0x80000002), Bytes(pin, pin + 4));
  EXPECT_EQ(Err(p.setProvParam(prov, 0x80000002, pin, 0)), DWORD(NTE_BAD_DATA));
  // The PIN change record: the old secret's length m and the secret, then the new one's n and
  // the secret; a byte beyond it stays home.
  Bytes record;
  doubles::Put32(record, 3);
  for (BYTE b : {1, 2, 3}) record.push_back(b);
  doubles::Put32(record, 2);
  for (BYTE b : {4, 5}) record.push_back(b);
  Bytes beyond = record;
  beyond.push_back(0xEE);
  ASSERT_TRUE(p.setProvParam(prov, 0x80000004, beyond.data(), 1));
  EXPECT_EQ(GetProv(prov, 0x80000004), record) << "8 + m + n bytes sent";

  Bytes r(16);
  ASSERT_TRUE(p.genRandom(prov, 16, r.data()));
  for (DWORD i = 0; i < 16; ++i) EXPECT_EQ(r[i], doubles::RandomByte(0, i));
  r.assign(100000, 0);
  ASSERT_TRUE(p.genRandom(prov, 100000, r.data()));
  bool same = true;
  for (DWORD i = 0; i < 100000; ++i) same &= r[i] == doubles::RandomByte(1, i);
  EXPECT_TRUE(same) << "the second call's 100000 bytes";
  EXPECT_EQ(Err(p.genRandom(prov, 0x100001, r.data())), DWORD(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(Err(p.genRandom(prov, 16, nullptr)), DWORD(NTE_BAD_DATA));
  ASSERT_TRUE(p.release(prov, 0));

  // Container names: empty fails, null is the provider's default, a refusal comes back.
  bridgesvc::ProviderTable table{};
  HCRYPTPROV h = 0;
  char empty[] = "";
  EXPECT_EQ(Err(p.acquire(&h, empty, 0, &table)), DWORD(NTE_FAIL));
  ASSERT_TRUE(p.acquire(&h, nullptr, 0, &table));
  EXPECT_EQ(GetProv(h, PP_CONTAINER), (Bytes{'d', 'e', 'f', 'a', 'u', 'l', 't', 0}));
  EXPECT_TRUE(p.release(h, 0));
  char refused[] = "refused";
  EXPECT_EQ(Err(p.acquire(&h, refused, 0, &table)), DWORD(NTE_BAD_KEYSET));
}

// ---- the broker's own rules, called directly ------------------------------------------------

TEST_F(BridgeE2E, ProviderHandlesAreTableEntriesOfTheirContext) {
  auto s = Broker();
  ASSERT_TRUE(s);
  // The table crosses when a caller sends it.
  const Bytes info = AllByteValues(40);
  comkit::Bstr container(L"erin"), infoText(Base64Of(info).c_str()), provName(L"Corvane TCM CSP V1.1");
  ULONG p1 = 0;
  ASSERT_EQ(s->ComCPAcquireContext(&p1, container.Get(), 0x20, 1, 3, 500, infoText.Get(), provName.Get()), S_OK);
  comkit::Bstr out;
  ASSERT_EQ(s->ComCPGetProvParam(p1, doubles::kPpAcquisition, out.Put(), 0), S_OK);
  EXPECT_EQ(FromBase64(out.Get()), doubles::AcquisitionRecord("erin", 0x20, 3, 500, info, true, "Corvane TCM CSP V1.1"));

  std::set<ULONG> numbers = {p1};
  std::vector<ULONG> contexts = {p1};
  for (int i = 0; i < 8; ++i) {
    ULONG h = 0;
    ASSERT_EQ(s->ComCPAcquireContext(&h, container.Get(), 0, 0, 0, 0, nullptr, nullptr), S_OK);
    numbers.insert(h);
    contexts.push_back(h);
  }
  EXPECT_EQ(numbers.size(), 9u);
  EXPECT_EQ(numbers.count(0), 0u);
  ULONG key = 0;
  ASSERT_EQ(s->ComCPGenKey(p1, doubles::kCalgSms4, 0, &key), S_OK);
  EXPECT_EQ(numbers.count(key), 0u);

  // Numbers never handed out, and a key under another context.
  for (ULONG bad : {0ul, p1 + 1, p1 ^ 0x80000000ul, 0xFFFFFFFFul, key}) {
    if (numbers.count(bad)) continue;
    EXPECT_EQ(s->ComCPGetProvParam(bad, PP_CONTAINER, out.Put(), 0), NTE_BAD_UID) << std::hex << bad;
  }
  EXPECT_EQ(s->ComCPGetKeyParam(contexts[1], key, KP_IV, out.Put(), 0), NTE_BAD_KEY);
  EXPECT_EQ(s->ComCPDestroyKey(contexts[1], key), NTE_BAD_KEY);
  ASSERT_EQ(s->ComCPGetKeyParam(p1, key, KP_IV, out.Put(), 0), S_OK) << "unharmed";
  EXPECT_EQ(FromBase64(out.Get()), doubles::KeyIv(doubles::kCalgSms4, 0));

  // A release with flags is still a release (the provider lets go and says NTE_BAD_FLAGS).
  EXPECT_EQ(s->ComCPReleaseContext(contexts[2], 1), NTE_BAD_FLAGS);
  EXPECT_EQ(s->ComCPReleaseContext(contexts[2], 0), NTE_BAD_UID);
  for (ULONG h : contexts) {
    if (h != contexts[2]) {
      EXPECT_EQ(s->ComCPReleaseContext(h, 0), S_OK);
    }
  }
  EXPECT_EQ(s->ComCPGetKeyParam(p1, key, KP_IV, out.Put(), 0), NTE_BAD_UID);
}

TEST_F(BridgeE2E, BadInputIsAnErrorForTheCallOnly) {
  auto s = Broker();
  ASSERT_TRUE(s);
  comkit::Bstr name(L"frank");
  ULONG prov = 0, hash = 0;
  ASSERT_EQ(s->ComCPAcquireContext(&prov, name.Get(), 0, 0, 0, 0, nullptr, nullptr), S_OK);
  ASSERT_EQ(s->ComCPCreateHash(prov, doubles::kCalgSm3, 0, 0, &hash), S_OK);

  const std::wstring huge(bridgesvc::kMaxBase64Chars + 1, L'A');
  struct Row {
    const char* what;
    std::wstring text;
    HRESULT expected;
  };
  const Row rows[] = {
      {"no alphabet character", L"!!!!", NTE_FAIL},
      {"padding first", L"=AAA", NTE_FAIL},
      {"one character", L"Q", NTE_FAIL},
      {"longer than the limit", huge, NTE_BAD_LEN},
  };
  for (const auto& r : rows) {
    comkit::Bstr text(r.text.c_str());
    EXPECT_EQ(s->ComCPHashData(prov, hash, text.Get(), 0), r.expected) << r.what;
    ULONG key = 0;
    EXPECT_EQ(s->ComCPImportKey(prov, text.Get(), 0, 0, &key), r.expected) << r.what;
    comkit::Bstr out;
    EXPECT_EQ(s->ComCPEncrypt(prov, 0, 0, 1, 0, text.Get(), out.Put()), r.expected == NTE_FAIL ? NTE_FAIL : NTE_BAD_LEN)
        << r.what;
    EXPECT_EQ(s->ComTCMBackupKEY(nullptr, nullptr, text.Get(), 1, out.Put()), -103) << r.what;
    EXPECT_EQ(s->ComTCMRestoreKEY(nullptr, nullptr, text.Get(), out.Put()), -103) << r.what;
    EXPECT_EQ(s->ComCryptmodRestoreKEY(nullptr, nullptr, text.Get(), out.Put()), -103) << r.what;
  }
  comkit::Bstr out;
  ULONG key = 0;
  EXPECT_EQ(s->ComCPImportKey(prov, nullptr, 0, 0, &key), 87);
  EXPECT_EQ(s->ComCPGenRandom(prov, 0, out.Put()), 87);
  EXPECT_EQ(s->ComCPGenRandom(prov, 0x100001, out.Put()), 87);
  EXPECT_EQ(s->ComCPGenRandom(prov, 0xFFFFFFFF, out.Put()), 87) << "a huge count is refused, not allocated";

  // A change-PIN record whose lengths reach far beyond its bytes never leaves the relay.
  Bytes record;
  doubles::Put32(record, 0x7FFFFFFF);
  doubles::Put32(record, 4);
  EXPECT_EQ(Err(p.setProvParam(prov, 0x80000004, record.data(), 1)), DWORD(NTE_BAD_DATA));

  // The broker is still there and the hash untouched.
  comkit::Bstr good(L"YWJj");  // "abc"
  ASSERT_EQ(s->ComCPHashData(prov, hash, good.Get(), 0), S_OK);
  ASSERT_EQ(s->ComCPGetHashParam(prov, hash, HP_HASHVAL, out.Put(), 0), S_OK);
  EXPECT_EQ(FromBase64(out.Get()), Sm3(Bytes{'a', 'b', 'c'}));
  ASSERT_EQ(s->ComCPGenRandom(prov, 16, out.Put()), S_OK);
  EXPECT_EQ(FromBase64(out.Get()).size(), 16u);
  UINT32 n = 64;
  BYTE b[64];
  EXPECT_EQ(p.selfTest(&n, b), 0);
  EXPECT_EQ(s->ComCPReleaseContext(prov, 0), S_OK);
}

// A buffer too short for a result gets ERROR_MORE_DATA with the length the result needs, as the
// provider itself answers, and keeps its bytes.
TEST_F(BridgeE2E, AShortBufferIsToldTheLengthItNeeds) {
  HCRYPTPROV prov = Acquire("lena");
  HCRYPTKEY key = 0, user = 0;
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(p.genKey(prov, doubles::kCalgSms4, 0, &key));
  ASSERT_TRUE(p.getUserKey(prov, AT_SIGNATURE, &user));
  ASSERT_TRUE(p.createHash(prov, doubles::kCalgSm3, 0, 0, &hash));
  const Bytes data = AllByteValues(3);
  ASSERT_TRUE(p.hashData(prov, hash, data.data(), DWORD(data.size()), 0));
  struct Row {
    const char* what;
    DWORD needed;
    std::function<BOOL(BYTE*, DWORD*)> call;
  };
  const Row rows[] = {
      {"key parameter", 16, [&](BYTE* b, DWORD* n) { return p.getKeyParam(prov, key, KP_IV, b, n, 0); }},
      {"provider parameter", 5, [&](BYTE* b, DWORD* n) { return p.getProvParam(prov, PP_CONTAINER, b, n, 0); }},
      {"hash parameter", 32, [&](BYTE* b, DWORD* n) { return p.getHashParam(prov, hash, HP_HASHVAL, b, n, 0); }},
      {"export", DWORD(doubles::kExportBlobSize),
       [&](BYTE* b, DWORD* n) { return p.exportKey(prov, key, user, SIMPLEBLOB, 0, b, n); }},
      {"signature", DWORD(doubles::Signature(Sm3(data), AT_SIGNATURE, nullptr, 0).size()),
       [&](BYTE* b, DWORD* n) { return p.signHash(prov, hash, AT_SIGNATURE, nullptr, 0, b, n); }},
  };
  for (const Row& r : rows) {
    for (DWORD given : {DWORD(0), r.needed - 1}) {
      Bytes buffer(r.needed, 0xEE);
      DWORD n = given;
      EXPECT_EQ(Err(r.call(buffer.data(), &n)), DWORD(ERROR_MORE_DATA)) << r.what << ", " << given;
      EXPECT_EQ(n, r.needed) << r.what << ", " << given;
      EXPECT_EQ(buffer, Bytes(r.needed, 0xEE)) << r.what << ": nothing written";
    }
    DWORD n = 0;
    EXPECT_TRUE(r.call(nullptr, &n)) << r.what;
    EXPECT_EQ(n, r.needed) << r.what << ": the size query agrees";
  }
  EXPECT_TRUE(p.release(prov, 0));
}

// The provider's "set" entry points read what the parameter needs from a bare pointer: bytes
// that fall short of it are refused by the broker, before the provider could read past them (and
// hand the broker's own memory back through the matching "get").
TEST_F(BridgeE2E, ParameterBytesShortOfWhatTheParameterNeedsAreRefused) {
  auto s = Broker();
  ASSERT_TRUE(s);
  comkit::Bstr name(L"harriet");
  ULONG prov = 0, hash = 0, key = 0;
  ASSERT_EQ(s->ComCPAcquireContext(&prov, name.Get(), 0, 0, 0, 0, nullptr, nullptr), S_OK);
  ASSERT_EQ(s->ComCPCreateHash(prov, doubles::kCalgSm3, 0, 0, &hash), S_OK);
  ASSERT_EQ(s->ComCPGenKey(prov, doubles::kCalgSms4, 0, &key), S_OK);

  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(L"O:BAG:BAD:(A;;GA;;;WD)", SDDL_REVISION_1, &sd,
                                                                   nullptr));
  const Bytes descriptor(static_cast<BYTE*>(sd), static_cast<BYTE*>(sd) + GetSecurityDescriptorLength(sd));
  LocalFree(sd);
  Bytes record;  // m = 3, the old secret, n = 2, the new one
  doubles::Put32(record, 3);
  for (BYTE b : {1, 2, 3}) record.push_back(b);
  doubles::Put32(record, 2);
  for (BYTE b : {4, 5}) record.push_back(b);
  Bytes overlong;  // m names 100 bytes, 8 follow
  doubles::Put32(overlong, 100);
  for (int i = 0; i < 8; ++i) overlong.push_back(BYTE(i));

  enum Target { kProv, kKey, kHash };
  struct Row {
    const char* what;
    Target target;
    DWORD param;
    Bytes data;
    DWORD flags;
    HRESULT expected;
  };
  const Row rows[] = {
      {"hash value of 1 byte", kHash, HP_HASHVAL, Bytes(1, 0xAA), 0, NTE_BAD_DATA},
      {"hash value of 31 bytes", kHash, HP_HASHVAL, Bytes(31, 0xAA), 0, NTE_BAD_DATA},
      {"IV of 1 byte", kKey, KP_IV, Bytes(1, 0xAA), 0, NTE_BAD_DATA},
      {"permissions of 3 bytes", kKey, KP_PERMISSIONS, Bytes(3, 0xAA), 0, NTE_BAD_DATA},
      {"PIN of 1 byte named 4095", kProv, 0x80000002, Bytes(1, 'x'), 4095, NTE_BAD_DATA},
      {"owner secret of 1 byte named 256 MiB", kProv, 0x80000001, Bytes(1, 'x'), 0x10000000, NTE_BAD_DATA},
      {"PIN change record longer than its bytes", kProv, 0x80000004, overlong, 0, NTE_BAD_DATA},
      {"PIN change record without its new secret", kProv, 0x80000004, Bytes(record.begin(), record.end() - 1), 0,
       NTE_BAD_DATA},
      {"security descriptor cut short", kProv, 8, Bytes(descriptor.begin(), descriptor.end() - 1), 4, NTE_BAD_DATA},
      {"security descriptor header only", kProv, 8, Bytes(descriptor.begin(), descriptor.begin() + 20), 4,
       NTE_BAD_DATA},
      {"a parameter nobody sets", kProv, 0x80000077, Bytes(64, 0), 0, NTE_BAD_TYPE},
      // What the parameters need passes.
      {"hash value of 32 bytes", kHash, HP_HASHVAL, Bytes(32, 0x5A), 0, S_OK},
      {"IV of 16 bytes", kKey, KP_IV, Bytes(16, 0x5A), 0, S_OK},
      {"PIN of 4 bytes named 4", kProv, 0x80000002, Bytes{'1', '2', '3', '4'}, 4, S_OK},
      {"PIN change record", kProv, 0x80000004, record, 0, S_OK},
      {"whole security descriptor", kProv, 8, descriptor, 4, S_OK},
  };
  for (const Row& r : rows) {
    comkit::Bstr text(Base64Of(r.data).c_str());
    HRESULT hr = E_FAIL;
    comkit::Bstr back;
    HRESULT got = E_FAIL;
    switch (r.target) {
      case kProv:
        hr = s->ComCPSetProvParam(prov, r.param, text.Get(), r.flags);
        got = s->ComCPGetProvParam(prov, r.param, back.Put(), 0);
        break;
      case kKey:
        hr = s->ComCPSetKeyParam(prov, key, r.param, text.Get(), r.flags);
        got = s->ComCPGetKeyParam(prov, key, r.param, back.Put(), 0);
        break;
      case kHash:
        hr = s->ComCPSetHashParam(prov, hash, r.param, text.Get(), r.flags);
        got = s->ComCPGetHashParam(prov, hash, r.param, back.Put(), 0);
        break;
    }
    EXPECT_EQ(hr, r.expected) << r.what;
    if (r.expected == S_OK && got == S_OK) {
      const Bytes value = FromBase64(back.Get());
      EXPECT_EQ(Bytes(value.begin(), value.begin() + std::min(value.size(), r.data.size())), r.data) << r.what;
    } else if (got == S_OK) {
      const Bytes value = FromBase64(back.Get());
      const bool taken = value.size() > r.data.size() && std::equal(r.data.begin(), r.data.end(), value.begin());
      EXPECT_FALSE(taken) << r.what << ": the refused bytes were taken, and more behind them";
    }
  }
  EXPECT_EQ(s->ComCPReleaseContext(prov, 0), S_OK);
}

// A text with a NUL inside would reach the libraries cut short ("nulname\0other" naming
// "nulname"): the broker refuses it.
TEST_F(BridgeE2E, TextsWithANulInsideAreRefused) {
  auto s = Broker();
  ASSERT_TRUE(s);
  comkit::Bstr cut = comkit::Bstr::Attach(SysAllocStringLen(L"nulname\0other", 13));
  comkit::Bstr whole(L"nulname");
  ULONG prov = 0;
  EXPECT_EQ(s->ComCPAcquireContext(&prov, cut.Get(), CRYPT_NEWKEYSET, 0, 0, 0, nullptr, nullptr), 87);
  EXPECT_EQ(prov, 0u);
  ASSERT_EQ(s->ComCPAcquireContext(&prov, whole.Get(), 0, 0, 0, 0, nullptr, nullptr), S_OK);
  comkit::Bstr out;
  ASSERT_EQ(s->ComCPGetProvParam(prov, doubles::kPpAcquisition, out.Put(), 0), S_OK);
  EXPECT_EQ(FromBase64(out.Get()), doubles::AcquisitionRecord("nulname", 0, 0, 0, {}, false, nullptr))
      << "the provider saw the whole name";
  ULONG hash = 0;
  ASSERT_EQ(s->ComCPCreateHash(prov, doubles::kCalgSm3, 0, 0, &hash), S_OK);
  EXPECT_EQ(s->ComCPSignHash(prov, hash, AT_SIGNATURE, cut.Get(), 0, out.Put()), 87);
  comkit::Bstr sig(L"AAAA");
  EXPECT_EQ(s->ComCPVerifySignature(prov, hash, sig.Get(), 0, cut.Get(), 0), 87);
  EXPECT_EQ(s->ComCPReleaseContext(prov, 0), S_OK);

  EXPECT_EQ(s->ComTCMVerifyOwnerPassword(cut.Get()), -103);
  EXPECT_EQ(s->ComTCMChangeOwnerPassword(whole.Get(), cut.Get()), -103);
  ULONG flags = 0;
  EXPECT_EQ(s->ComCryptmodBackupKEY(whole.Get(), whole.Get(), cut.Get(), &flags, out.Put()), -103);
}

// ---- processes --------------------------------------------------------------------------

TEST_F(BridgeE2E, TwoClientProcessesKeepTheirOwnHandles) {
  HCRYPTPROV mine = Acquire("alice");
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(p.createHash(mine, doubles::kCalgSm3, 0, 0, &hash));
  const BYTE a[] = {'A'};
  ASSERT_TRUE(p.hashData(mine, hash, a, 1, 0));

  wchar_t args[64];
  swprintf(args, 64, L" 0x%08lx 0x%08lx", static_cast<unsigned long>(mine), static_cast<unsigned long>(hash));
  std::vector<HANDLE> workers;
  for (int i = 0; i < 2; ++i) {
    HANDLE w = tcmtest::Launch(L"\"" + tcmtest::BinDir() + L"bridgesvc_relay_worker.exe\"" + args);
    ASSERT_NE(w, nullptr);
    workers.push_back(w);
  }
  // Meanwhile this client keeps using its own context.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(GetProv(mine, PP_CONTAINER), (Bytes{'a', 'l', 'i', 'c', 'e', 0}));
  for (HANDLE w : workers)
    EXPECT_EQ(tcmtest::WaitAndClose(w, 120000), 0u)
        << "the other client's own context failed, or it was let use this client's numbers";
  EXPECT_EQ(GetProv(mine, PP_CONTAINER), (Bytes{'a', 'l', 'i', 'c', 'e', 0})) << "unharmed";
  EXPECT_EQ(GetHashValue(mine, hash), Sm3(Bytes{'A'})) << "nothing was added to this client's hash";
  EXPECT_TRUE(p.release(mine, 0)) << "and still this client's to release";
}

HANDLE Worker(const std::wstring& args) {
  return tcmtest::Launch(L"\"" + tcmtest::BinDir() + L"bridgesvc_relay_worker.exe\" " + args);
}

// A worker process doing rounds of a context's life ("load"), and the shared counter in which it
// counts the rounds it has done.
class LoadWorker {
 public:
  LoadWorker(int rounds, int number) {
    const std::string name = "Local\\bridgesvc-e2e-rounds-" + std::to_string(GetCurrentProcessId()) + "-" +
                             std::to_string(number);
    mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(LONG), name.c_str());
    if (mapping_) count_ = static_cast<LONG*>(MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(LONG)));
    if (count_) process_ = Worker(L"load " + std::to_wstring(rounds) + L" " + std::wstring(name.begin(), name.end()));
  }
  ~LoadWorker() {
    if (process_) CloseHandle(process_);
    if (count_) UnmapViewOfFile(count_);
    if (mapping_) CloseHandle(mapping_);
  }
  LoadWorker(const LoadWorker&) = delete;
  LoadWorker& operator=(const LoadWorker&) = delete;

  HANDLE process() const { return process_; }
  LONG roundsDone() const { return InterlockedCompareExchange(count_, 0, 0); }

 private:
  HANDLE mapping_ = nullptr;
  LONG* count_ = nullptr;
  HANDLE process_ = nullptr;
};

// How a worker ended: its exit code (0xFFFFFFFE when it was ended here), and whether it finished
// no round for the whole of the bound.
struct WorkerEnd {
  DWORD exitCode = 0;
  bool stalled = false;
  LONG rounds = 0;
};

// Waits for every worker to end for as long as each that still runs keeps finishing rounds: a
// loaded machine makes them slow, not stuck. One that finished no round for `stall` counts as
// hung; then every worker still running is ended.
std::vector<WorkerEnd> WaitWhileProgressing(const std::vector<std::unique_ptr<LoadWorker>>& workers,
                                            ULONGLONG stallMs) {
  std::vector<WorkerEnd> ends(workers.size());
  std::vector<ULONGLONG> lastRound(workers.size(), GetTickCount64());
  for (bool running = true, stalled = false; running && !stalled;) {
    running = false;
    for (size_t i = 0; i < workers.size(); ++i) {
      const LONG rounds = workers[i]->roundsDone();
      if (rounds != ends[i].rounds) lastRound[i] = GetTickCount64();
      ends[i].rounds = rounds;
      if (WaitForSingleObject(workers[i]->process(), 0) != WAIT_TIMEOUT) continue;
      running = true;
      ends[i].stalled = GetTickCount64() - lastRound[i] > stallMs;
      stalled = stalled || ends[i].stalled;
    }
    if (running && !stalled) Sleep(500);
  }
  for (size_t i = 0; i < workers.size(); ++i) {
    HANDLE process = workers[i]->process();
    if (WaitForSingleObject(process, 0) == WAIT_TIMEOUT) TerminateProcess(process, 0xFFFFFFFE);
    WaitForSingleObject(process, INFINITE);
    GetExitCodeProcess(process, &ends[i].exitCode);
    ends[i].rounds = workers[i]->roundsDone();
  }
  return ends;
}

// Several client processes at once, each creating and releasing contexts while this one works
// too: every call of every client is answered (a broker that waits for calls queued behind
// itself, as a single COM thread releasing one client's last object did, hangs here). Only a
// client that stops finishing rounds for minutes fails the test; slow ones are waited for.
TEST_F(BridgeE2E, ThreeClientProcessesAtOnceAreAllServed) {
  constexpr int kRounds = 60;
  constexpr ULONGLONG kStallMs = 5 * 60 * 1000;
  HCRYPTPROV mine = Acquire("ivy");
  std::vector<std::unique_ptr<LoadWorker>> workers;
  for (int i = 0; i < 3; ++i) {
    workers.push_back(std::make_unique<LoadWorker>(kRounds, i));
    ASSERT_NE(workers.back()->process(), nullptr) << i;
  }
  for (int i = 0; i < 60; ++i) ASSERT_EQ(GetProv(mine, PP_CONTAINER), (Bytes{'i', 'v', 'y', 0})) << i;
  const std::vector<WorkerEnd> ends = WaitWhileProgressing(workers, kStallMs);
  for (size_t i = 0; i < ends.size(); ++i) {
    if (ends[i].stalled) {
      ADD_FAILURE() << "client " << i << " finished no round for " << kStallMs / 1000 << " s after round "
                    << ends[i].rounds;
      continue;
    }
    EXPECT_EQ(ends[i].exitCode, 0u) << "client " << i << ": a round failed (exit code: its number plus one), or "
                                    << "another client stalled and this one was ended (0xFFFFFFFE)";
    if (ends[i].exitCode == 0) {
      EXPECT_EQ(ends[i].rounds, kRounds) << "client " << i << ": rounds counted";
    }
  }
  EXPECT_TRUE(p.release(mine, 0));
}

// The broker's table entries belong to the client process that made them: a client that ends
// without releasing leaves nothing behind (its contexts are released in the provider), and one
// client that makes handles in a loop fills its own share only.
TEST_F(BridgeE2E, AClientsHandlesAreItsOwnShareAndGoWithItsProcess) {
  EndIdleBroker(15);  // a broker without this process's entries of earlier tests
  auto s = Broker();
  ASSERT_TRUE(s);
  comkit::Bstr name(L"judy");
  ULONG prov = 0;
  ASSERT_EQ(s->ComCPAcquireContext(&prov, name.Get(), 0, 0, 0, 0, nullptr, nullptr), S_OK);
  auto live = [&] {
    comkit::Bstr out;
    const HRESULT hr = s->ComCPGetProvParam(prov, doubles::kPpLiveContexts, out.Put(), 0);
    const Bytes b = FromBase64(out.Get());
    return hr == S_OK && b.size() == 4 ? int(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24) : -1;
  };
  const int before = live();
  ASSERT_GE(before, 1);
  ASSERT_EQ(tcmtest::WaitAndClose(Worker(L"hold 5"), 120000), 0u);
  EXPECT_EQ(live(), before) << "the ended client's five contexts were released";

  std::vector<ULONG> keys;
  for (size_t i = 0; i < bridgesvc::HandleTable::kDefaultOwnerLimit + 10; ++i) {
    ULONG key = 0;
    if (s->ComCPGenKey(prov, doubles::kCalgSms4, 0, &key) != S_OK) break;
    keys.push_back(key);
  }
  // The context and its keys fill the share (less what this process may still hold from
  // earlier tests, should the broker not have ended in time).
  EXPECT_LE(keys.size(), bridgesvc::HandleTable::kDefaultOwnerLimit - 1);
  EXPECT_GE(keys.size(), bridgesvc::HandleTable::kDefaultOwnerLimit - 64);
  EXPECT_EQ(tcmtest::WaitAndClose(Worker(L"load 3"), 120000), 0u) << "another client still has its own share";
  EXPECT_EQ(s->ComCPDestroyKey(prov, keys.back()), S_OK);
  ULONG again = 0;
  EXPECT_EQ(s->ComCPGenKey(prov, doubles::kCalgSms4, 0, &again), S_OK) << "room again after a release";
  EXPECT_EQ(s->ComCPReleaseContext(prov, 0), S_OK);
}

// A count the provider double keeps in the registry (0 when none yet).
DWORD DoubleCount(const wchar_t* value) {
  DWORD n = 0, size = sizeof n;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, doubles::kStateKey, value, RRF_RT_REG_DWORD, nullptr, &n, &size)) return 0;
  return n;
}
DWORD ReleasedContexts() { return DoubleCount(doubles::kReleasedValue); }

// True once the provider double has released `n` contexts, within a minute.
bool ReleasedReaches(DWORD n) {
  for (int i = 0; i < 600 && ReleasedContexts() < n; ++i) Sleep(100);
  return ReleasedContexts() == n;
}

// A client's entries go when its process ends, at once: not at another client's next call (none
// comes here), and also when the process ended during the call that made them.
TEST_F(BridgeE2E, AnEndedClientsContextsAreReleasedWhenItsProcessEnds) {
  auto s = Broker();  // keeps the broker up; this client makes no call meanwhile
  ASSERT_TRUE(s);
  const DWORD before = ReleasedContexts();
  ASSERT_EQ(tcmtest::WaitAndClose(Worker(L"hold 3"), 120000), 0u);
  EXPECT_TRUE(ReleasedReaches(before + 3)) << ReleasedContexts() - before << " of 3 released";

  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, doubles::kSlowEnteredEvent);
  HANDLE proceed = CreateEventW(nullptr, TRUE, FALSE, doubles::kSlowProceedEvent);
  ASSERT_TRUE(entered && proceed);
  HANDLE w = Worker(std::wstring(L"acquire ") + std::wstring(doubles::kSlowContainer, doubles::kSlowContainer + 4));
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(WaitForSingleObject(entered, 60000), WAIT_OBJECT_0) << "the worker's acquisition reached the provider";
  TerminateProcess(w, 99);
  EXPECT_EQ(tcmtest::WaitAndClose(w, 60000), 99u);
  SetEvent(proceed);  // the provider completes the acquisition of a client that has ended
  EXPECT_TRUE(ReleasedReaches(before + 4)) << "the context made for the ended client was released";
  CloseHandle(entered);
  CloseHandle(proceed);
  s.Reset();
  tcmtest::WaitForNoProcess(kBroker, 60);
  EXPECT_TRUE(tcmtest::ProcessesNamed(kBroker).empty()) << "the object of the killed client keeps the broker up";
}

// Any program on the desktop can post the server loop's task message to the broker's threads:
// the broker runs nothing for it and goes on in the same process.
TEST_F(BridgeE2E, ATaskMessageFromAnotherProgramRunsNothing) {
  HCRYPTPROV prov = Acquire("kim");
  auto servers = tcmtest::ProcessesNamed(kBroker);
  ASSERT_EQ(servers.size(), 1u);
  tcmtest::PostToProcessesNamed(kBroker, comkit::ServerModule::kRunTaskMessage, 0, 0x41414141);
  tcmtest::PostToProcessesNamed(kBroker, comkit::ServerModule::kRunTaskMessage, 0, 1);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(GetProv(prov, PP_CONTAINER), (Bytes{'k', 'i', 'm', 0}));
  EXPECT_EQ(tcmtest::ProcessesNamed(kBroker), servers) << "the same broker serves on";
  EXPECT_TRUE(p.release(prov, 0));
}

int EnvNumber(const char* name, int otherwise) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : otherwise;
}

// Activations placed across the broker's idle exit by several client processes at once, each
// made as the proxies make it: every one gets a broker object that serves it, and no two broker
// processes ever serve at once. The test asks the broker again and
// again to check whether it is idle (as the end of its idle time-out does), so that activations
// meet every stage of its exit: the pause with its class object revoked, the decision at the
// pause's end, a new process started by COM meanwhile. TCM_IDLE_EXIT_ACTIVATIONS sets the number
// per client (four clients); TCM_IDLE_EXIT_TIMEOUT=1 places them around the idle time-out itself,
// from two clients.
TEST_F(BridgeE2E, ActivationsAcrossTheIdleExitAreAllServed) {
  const int perClient = EnvNumber("TCM_IDLE_EXIT_ACTIVATIONS", 10);
  const bool timeOut = EnvNumber("TCM_IDLE_EXIT_TIMEOUT", 0) != 0;
  const std::wstring pauses = timeOut ? L" 4000 7000" : L" 0 1500";
  const DWORD overlaps = DoubleCount(doubles::kOverlapsValue);
  std::vector<HANDLE> clients;
  for (int i = 0; i < (timeOut ? 2 : 4); ++i) {
    HANDLE w = Worker(L"activate " + std::to_wstring(perClient) + L" " + std::to_wstring(1000 + i) + pauses);
    ASSERT_NE(w, nullptr);
    clients.push_back(w);
  }
  // As the idle time-out would, a server is never asked before it has served a while: its first
  // client, which started it, asks COM for its class object only once a second.
  constexpr ULONGLONG kYoungestAsked = 3000;
  std::mt19937 random(7);
  while (WaitForMultipleObjects(DWORD(clients.size()), clients.data(), TRUE, 150 + random() % 500) == WAIT_TIMEOUT) {
    if (!timeOut) tcmtest::PostToProcessesNamed(kBroker, comkit::ServerModule::kIdleCheckMessage, 0, 0, kYoungestAsked);
  }
  for (HANDLE c : clients) EXPECT_EQ(tcmtest::WaitAndClose(c, 1000), 0u) << "activations that failed their client";
  EXPECT_EQ(DoubleCount(doubles::kOverlapsValue), overlaps) << "two broker processes served at once";
  // Every process COM started during the churn ends by itself: one that waited for an earlier
  // server serves or gives up within its bound, and the last one ends when idle.
  tcmtest::WaitForNoProcess(kBroker, 150);
  EXPECT_TRUE(tcmtest::ProcessesNamed(kBroker).empty()) << "a server process started during the churn stayed";
}

// Clients that start together while no broker runs each have COM start a broker process: one
// serves them all, and a newcomer while they hold their objects and one after the broker's idle
// end are served too, each at its one attempt.
TEST_F(BridgeE2E, ClientsThatStartTogetherAreAllServedAtTheirFirstAttempt) {
  tcmtest::ExpectClientsStartingTogetherServed(kBroker, comkit::GuidText(CLSID_TcmService));
}

// A broker process started while one serves (COM starts one for each client that finds no class
// object registered, clients that start together among them) leaves the serving one taking
// activations: each is served by it while the other waits, and the other ends by itself without
// serving, once the serving broker's class object has been registered long enough for the
// clients that had COM start it to have found it.
TEST_F(BridgeE2E, ABrokerProcessStartedWhileOneServesLeavesItServing) {
  comkit::ComPtr<ITcmService> held = Broker();
  ASSERT_TRUE(held);
  const std::vector<DWORD> servers = tcmtest::ProcessesNamed(kBroker);
  ASSERT_EQ(servers.size(), 1u);
  const DWORD overlaps = DoubleCount(doubles::kOverlapsValue);
  HANDLE newer = tcmtest::Launch(DoublesBroker() + L" -Embedding");
  ASSERT_NE(newer, nullptr);
  const ULONGLONG launched = GetTickCount64();
  for (int i = 0; GetTickCount64() - launched < 7000; ++i) {
    auto s = Broker();
    if (!s) {
      ADD_FAILURE() << "activation " << i << " while another broker process runs";
      break;
    }
    comkit::Bstr name(L"lee");
    ULONG prov = 0;
    EXPECT_EQ(s->ComCPAcquireContext(&prov, name.Get(), 0, 0, 0, 0, nullptr, nullptr), S_OK) << i;
    EXPECT_EQ(s->ComCPReleaseContext(prov, 0), S_OK) << i;
    Sleep(500);
  }
  EXPECT_EQ(tcmtest::WaitAndClose(newer, 30000), 0u) << "it ended by itself, without serving";
  EXPECT_EQ(tcmtest::ProcessesNamed(kBroker), servers) << "the serving broker serves on";
  EXPECT_EQ(DoubleCount(doubles::kOverlapsValue), overlaps) << "two broker processes served at once";
}

TEST_F(BridgeE2E, LocalServerEndsAfterItsLastClient) {
  HCRYPTPROV prov = Acquire("gina");
  auto servers = tcmtest::ProcessesNamed(kBroker);
  ASSERT_EQ(servers.size(), 1u);
  const DWORD first = servers[0];
  Sleep(2500);
  EXPECT_EQ(tcmtest::ProcessesNamed(kBroker).size(), 1u) << "still waiting out the idle time";
  tcmtest::WaitForNoProcess(kBroker, 15);
  EXPECT_TRUE(tcmtest::ProcessesNamed(kBroker).empty()) << "the idle server ended";

  BYTE buffer[16];
  DWORD n = sizeof buffer;
  EXPECT_EQ(Err(p.getProvParam(prov, PP_CONTAINER, buffer, &n, 0)), DWORD(NTE_BAD_UID))
      << "the contexts ended with the process";
  servers = tcmtest::ProcessesNamed(kBroker);
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_NE(servers[0], first) << "a new process";
}

TEST_F(BridgeE2E, ServiceStartedByTheServiceControlManager) {
  EndIdleBroker(15);
  ASSERT_EQ(tcmtest::RunAndWait(DoublesBroker() + L" /Service"), 0u);
  ASSERT_EQ(tcmtest::RunAndWait(DoublesBroker() + L" -SERVICE"), 0u) << "twice, case-insensitive";
  ASSERT_TRUE(comkit::ServiceInstalled(L"Bridgesvc"));
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE svc = OpenServiceW(scm, L"Bridgesvc", SERVICE_ALL_ACCESS);
  ASSERT_NE(svc, nullptr);
  {
    HCRYPTPROV prov = Acquire("hank");
    SERVICE_STATUS st{};
    ASSERT_TRUE(QueryServiceStatus(svc, &st));
    EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_RUNNING)) << "COM started the service";
    EXPECT_EQ(GetProv(prov, PP_CONTAINER), (Bytes{'h', 'a', 'n', 'k', 0}));
    EXPECT_EQ(p.verifyOwner(L"ok"), 0);
    EXPECT_TRUE(ControlService(svc, SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_TRUE(ControlService(svc, 201, &st)) << "a bad request is logged and harmless";
    EXPECT_EQ(GetProv(prov, PP_CONTAINER), (Bytes{'h', 'a', 'n', 'k', 0}));
    Sleep(6500);
    EXPECT_EQ(tcmtest::ProcessesNamed(kBroker).size(), 1u) << "a service does not end when idle";
    EXPECT_TRUE(p.release(prov, 0));
  }
  EXPECT_EQ(tcmtest::StopServiceAndWait(svc), DWORD(SERVICE_STOPPED));
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);
  ASSERT_EQ(tcmtest::RunAndWait(DoublesBroker() + L" /RegServer"), 0u) << "RegServer removes the service";
  EXPECT_FALSE(comkit::ServiceInstalled(L"Bridgesvc"));
  EXPECT_EQ(p.verifyOwner(L"ok"), 0) << "and the local server serves again";
}

// The broker acquires only through the provider copy's own-context entry point: with the doubles
// it never calls the plain CPAcquireContext (which shares an open container's context between
// acquisitions), and a stale copy without the own-context entry point is refused as a missing
// entry point, with no acquisition made.
TEST_F(BridgeE2E, AProviderCopyWithoutItsOwnContextEntryPointIsRefused) {
  const DWORD plain = DoubleCount(doubles::kPlainAcquisitionsValue);
  const HCRYPTPROV own = Acquire("judy");
  ASSERT_NE(own, 0u);
  EXPECT_TRUE(p.release(own, 0));
  EXPECT_EQ(DoubleCount(doubles::kPlainAcquisitionsValue), plain) << "acquired through CPAcquireOwnContext";

  EndIdleBroker(15);
  ASSERT_EQ(tcmtest::RunAndWait(BrokerIn(L"bridgesvc_stale") + L" /RegServer"), 0u);
  bridgesvc::ProviderTable table{};
  for (const DWORD flags : {DWORD(0), DWORD(CRYPT_NEWKEYSET), DWORD(CRYPT_VERIFYCONTEXT)}) {
    HCRYPTPROV h = 0;
    char name[] = "judy";
    EXPECT_EQ(Err(p.acquire(&h, flags == CRYPT_VERIFYCONTEXT ? nullptr : name, flags, &table)),
              DWORD(ERROR_PROC_NOT_FOUND))
        << std::hex << flags;
    EXPECT_EQ(h, 0u);
  }
  EXPECT_EQ(DoubleCount(doubles::kPlainAcquisitionsValue), plain) << "no way back to a shared context";
  EndIdleBroker(15);
  ASSERT_EQ(tcmtest::RunAndWait(DoublesBroker() + L" /RegServer"), 0u);
  EXPECT_EQ(p.verifyOwner(L"ok"), 0);
}

TEST_F(BridgeE2E, MissingLibrariesAreErrorsOfTheCalls) {
  EndIdleBroker(15);
  ASSERT_EQ(tcmtest::RunAndWait(BrokerIn(L"bridgesvc_bare") + L" /RegServer"), 0u);
  bridgesvc::ProviderTable table{};
  HCRYPTPROV h = 0;
  char name[] = "ivan";
  EXPECT_EQ(Err(p.acquire(&h, name, 0, &table)), DWORD(ERROR_MOD_NOT_FOUND)) << "the load failure's code";
  UINT32 flag = 5;
  EXPECT_EQ(p.isEnabled(&flag), -1);
  EXPECT_EQ(flag, 5u);
  TcmInfo info;
  EXPECT_EQ(p.chipsetInfo(&info), -1);
  BYTE out[64];
  UINT32 n = 64;
  const BYTE blob[] = {1, 2, 3};
  EXPECT_EQ(p.restoreKey(L"a", L"b", blob, 3, out, &n), -1);
  EndIdleBroker(15);
  ASSERT_EQ(tcmtest::RunAndWait(DoublesBroker() + L" /RegServer"), 0u);
  EXPECT_EQ(p.verifyOwner(L"ok"), 0);
}

}  // namespace
