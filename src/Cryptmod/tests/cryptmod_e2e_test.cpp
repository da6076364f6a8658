// Cryptmod.dll under Wine, reached through Wine's own CryptoAPI (advapi32), against the core
// service and the simulated chip. Registration by regsvr32; the chip's ownership taken through
// Provcall's C functions with the storage master key under the well-known secret; containers,
// SM2 keys made and used by the chip and checked with OpenSSL; SMS4 in several calls checked
// with OpenSSL's SM4-CBC; random numbers; provider parameters; PINs; bad input.
//
// Calls that Wine's advapi32 cannot carry (it hands out its own handles and checks its own
// objects first) go to the entry points directly, through GetProcAddress on the same loaded
// library; each such test says so.
#include <gtest/gtest.h>
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "chip_admin.h"
#include "openssl_ref.h"
#include "provcall/tspi.h"
#include "tcm/provider_table.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"
#include "tcmtest/core_service.h"
#include "tcmtest/held_mutex.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/win_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr char kProvider[] = "Corvane TCM CSP V1.1";
constexpr DWORD kType = 500;
constexpr ALG_ID kCalgSm2Sign = 0x8000200D, kCalgSm2Keyx = 0x8000A00D, kCalgSms4 = 0x8000660C, kCalgSm3 = 0x8000800B;
constexpr DWORD kPpSignaturePin = 0x80000002, kPpChangeSignaturePin = 0x80000004;
const std::string kRoot = "SOFTWARE\\Cryptmod\\Corvane CSP Containers\\";

Bytes Msg(const char* s) { return Bytes(s, s + strlen(s)); }

// ---- registry views -------------------------------------------------------------------------
bool KeyExists(HKEY hive, const std::string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(hive, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

Bytes ReadValue(HKEY hive, const std::string& path, const char* name, DWORD* type = nullptr) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(hive, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return {};
  BYTE buf[1024];
  DWORD n = sizeof buf, t = 0;
  const LONG r = RegQueryValueExA(k, name, nullptr, &t, buf, &n);
  RegCloseKey(k);
  if (r != ERROR_SUCCESS) return {};
  if (type) *type = t;
  return Bytes(buf, buf + n);
}

// The names of an open key's subkeys.
std::vector<std::string> SubKeyNames(HKEY k) {
  std::vector<std::string> subs;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD n = sizeof name;
    if (RegEnumKeyExA(k, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subs.push_back(name);
  }
  return subs;
}

// Deletes a key and everything below it (a missing key is fine).
void DeleteTree(HKEY hive, const std::string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(hive, path.c_str(), 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return;
  const std::vector<std::string> subs = SubKeyNames(k);
  RegCloseKey(k);
  for (const auto& sub : subs) DeleteTree(hive, path + "\\" + sub);
  RegDeleteKeyA(hive, path.c_str());
}

void DeleteValue(HKEY hive, const std::string& path, const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(hive, path.c_str(), 0, KEY_ALL_ACCESS, &k) != ERROR_SUCCESS) return;
  RegDeleteValueA(k, name);
  RegCloseKey(k);
}

// Runs `step` on a Tspi context of its own, connected to the core service: 0, or the first
// answer that was not 0.
uint32_t WithTspiContext(const std::function<uint32_t(TSM_HCONTEXT)>& step) {
  TSM_HCONTEXT ctx = 0;
  if (Tspi_Context_Create(&ctx) != 0) return 0xFFFFFFFF;
  uint32_t rc = Tspi_Context_Connect(ctx, nullptr);
  if (rc == 0) rc = step(ctx);
  Tspi_Context_Close(ctx);
  return rc;
}

TSM_UUID UuidOf(const Bytes& bytes) {
  TSM_UUID uuid{};
  if (bytes.size() == sizeof uuid) std::memcpy(&uuid, bytes.data(), sizeof uuid);
  return uuid;
}

// Whether the user's key registration file holds a key of this UUID (16 bytes as the container
// stores them): 0, or the provider's answer (0x3020 when it is not registered).
uint32_t Registered(const Bytes& uuidBytes) {
  if (uuidBytes.size() != sizeof(TSM_UUID)) return 0xFFFFFFFF;
  return WithTspiContext([&](TSM_HCONTEXT ctx) {
    TSM_HKEY key = 0;
    return Tspi_Context_GetKeyByUUID(ctx, 1, UuidOf(uuidBytes), &key);
  });
}

// Every UUID of the user's key registration file, in the file's order; with `parent`, those whose
// parent is that user registration.
std::vector<Bytes> UserRegistrations(const Bytes* parent = nullptr) {
  std::vector<Bytes> out;
  WithTspiContext([&](TSM_HCONTEXT ctx) {
    UINT32 n = 0;
    TSM_KM_KEYINFO* all = nullptr;
    const uint32_t rc = Tspi_Context_GetRegisteredKeysByUUID(ctx, 1, nullptr, &n, &all);
    for (UINT32 i = 0; rc == 0 && i < n; ++i) {
      const auto* b = reinterpret_cast<const uint8_t*>(&all[i].keyUUID);
      const auto* p = reinterpret_cast<const uint8_t*>(&all[i].parentKeyUUID);
      if (!parent || (all[i].persistentStorageTypeParent == 1 && Bytes(p, p + sizeof(TSM_UUID)) == *parent))
        out.emplace_back(b, b + sizeof(TSM_UUID));
      if (all[i].rgbVendorData) Tspi_Context_FreeMemory(ctx, all[i].rgbVendorData);
    }
    if (all) Tspi_Context_FreeMemory(ctx, reinterpret_cast<BYTE*>(all));
    return rc;
  });
  return out;
}

// Registers the key registered as `registered` once more, under `uuid` and below `registered`
// itself: a registration that names the key as its parent, as a key the container no longer
// names would. 0 or the provider's answer.
uint32_t RegisterBelow(const Bytes& registered, const TSM_UUID& uuid) {
  return WithTspiContext([&](TSM_HCONTEXT ctx) {
    TSM_HKEY key = 0;
    uint32_t rc = Tspi_Context_GetKeyByUUID(ctx, 1, UuidOf(registered), &key);
    if (rc == 0) rc = Tspi_Context_RegisterKey(ctx, key, 1, uuid, 1, UuidOf(registered));
    return rc;
  });
}

uint32_t Unregister(const TSM_UUID& uuid) {
  return WithTspiContext([&](TSM_HCONTEXT ctx) {
    TSM_HKEY gone = 0;
    return Tspi_Context_UnregisterKey(ctx, 1, uuid, &gone);
  });
}

Bytes UuidBytes(const TSM_UUID& uuid) {
  const auto* b = reinterpret_cast<const uint8_t*>(&uuid);
  return Bytes(b, b + sizeof uuid);
}

// The user's key registration file held open without sharing for the guard's life: every
// registration and unregistration fails while it holds (as when another program locks the file or
// the disk refuses the write), and so does every read of a registration.
class FrozenRegistrations {
 public:
  FrozenRegistrations() {
    wchar_t appData[MAX_PATH] = {};
    if (!GetEnvironmentVariableW(L"APPDATA", appData, MAX_PATH)) return;
    const std::wstring path = std::wstring(appData) + L"\\Provstore\\TSPReg.dat";
    file_ = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  }
  FrozenRegistrations(const FrozenRegistrations&) = delete;
  FrozenRegistrations& operator=(const FrozenRegistrations&) = delete;
  ~FrozenRegistrations() {
    if (frozen()) CloseHandle(file_);
  }
  bool frozen() const { return file_ != INVALID_HANDLE_VALUE; }

 private:
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// The PIN change record: LE32 length, old secret, LE32 length, new secret.
Bytes PinChangeRecord(const Bytes& oldSecret, const Bytes& newSecret) {
  Bytes r;
  auto le32 = [&](size_t v) {
    for (int i = 0; i < 4; ++i) r.push_back(uint8_t(v >> (8 * i)));
  };
  le32(oldSecret.size());
  r.insert(r.end(), oldSecret.begin(), oldSecret.end());
  le32(newSecret.size());
  r.insert(r.end(), newSecret.begin(), newSecret.end());
  return r;
}

// Every key and value below a key, as text: a before/after picture of the container tree.
void Dump(HKEY hive, const std::string& path, std::string& out) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(hive, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return;
  out += "[" + path + "]";
  for (DWORD i = 0;; ++i) {
    char name[256];
    BYTE data[1024];
    DWORD n = sizeof name, d = sizeof data;
    if (RegEnumValueA(k, i, name, &n, nullptr, nullptr, data, &d) != ERROR_SUCCESS) break;
    out += std::string(name) + "=" + std::string(reinterpret_cast<char*>(data), d) + ";";
  }
  const std::vector<std::string> subs = SubKeyNames(k);
  RegCloseKey(k);
  for (const auto& s : subs) Dump(hive, path + "\\" + s, out);
}

std::string ContainerTree() {
  std::string out;
  Dump(HKEY_LOCAL_MACHINE, kRoot.substr(0, kRoot.size() - 1), out);
  out += "|";
  Dump(HKEY_CURRENT_USER, kRoot.substr(0, kRoot.size() - 1), out);
  return out;
}

// ---- CryptoAPI helpers ----------------------------------------------------------------------
class Prov {
 public:
  Prov() = default;
  Prov(const Prov&) = delete;
  Prov& operator=(const Prov&) = delete;
  ~Prov() { Release(); }
  bool Acquire(const char* container, DWORD flags) {
    Release();
    ok_ = CryptAcquireContextA(&h_, container, kProvider, kType, flags);
    error_ = ok_ ? 0 : GetLastError();
    if (!ok_) h_ = 0;
    return ok_;
  }
  void Release() {
    if (h_) CryptReleaseContext(h_, 0);
    h_ = 0;
  }
  HCRYPTPROV get() const { return h_; }
  DWORD error() const { return error_; }

 private:
  HCRYPTPROV h_ = 0;
  bool ok_ = false;
  DWORD error_ = 0;
};

Bytes SignMessage(HCRYPTPROV prov, const Bytes& message, DWORD* error = nullptr) {
  HCRYPTHASH hash = 0;
  Bytes sig(128);
  DWORD n = DWORD(sig.size());
  const bool ok = CryptCreateHash(prov, kCalgSm3, 0, 0, &hash) &&
                  CryptHashData(hash, message.data(), DWORD(message.size()), 0) &&
                  CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &n);
  if (error) *error = ok ? 0 : GetLastError();
  if (hash) CryptDestroyHash(hash);
  if (!ok) return {};
  sig.resize(n);
  return sig;
}

// Gives an acquired container a signature key pair, made under `pin` when one is given (the PIN
// stays cached in the context).
void AddSignaturePair(HCRYPTPROV prov, const Bytes& pin = {}) {
  if (!pin.empty()) {
    ASSERT_TRUE(CryptSetProvParam(prov, kPpSignaturePin, pin.data(), DWORD(pin.size()))) << GetLastError();
  }
  HCRYPTKEY sig = 0;
  ASSERT_TRUE(CryptGenKey(prov, AT_SIGNATURE, 0, &sig)) << std::hex << GetLastError();
  CryptDestroyKey(sig);
}

bool CryptoApiVerifies(HCRYPTPROV prov, const Bytes& message, const Bytes& sig) {
  HCRYPTHASH hash = 0;
  HCRYPTKEY key = 0;
  bool ok = CryptCreateHash(prov, kCalgSm3, 0, 0, &hash) &&
            CryptHashData(hash, message.data(), DWORD(message.size()), 0) &&
            CryptGetUserKey(prov, AT_SIGNATURE, &key) &&
            CryptVerifySignatureA(hash, sig.data(), DWORD(sig.size()), key, nullptr, 0);
  if (key) CryptDestroyKey(key);
  if (hash) CryptDestroyHash(hash);
  return ok;
}

// OpenSSL's check of a signature of the plain SM3 value of the message (the provider's hashes are
// plain SM3; the chip signs that value).
bool OpensslVerifies(const Bytes& pub, const Bytes& message, const Bytes& sig) {
  const ref::Key key = ref::sm2FromPublic(pub);
  return key && sig.size() == 64 && ref::sm2VerifyDigest(key.get(), ref::sm3(message), sig);
}

Bytes SignaturePublicKey(const std::string& container) {
  return ReadValue(HKEY_CURRENT_USER, kRoot + container + "\\KeyUsedForSign", "public key info");
}

DWORD Algid(HCRYPTKEY key) {
  DWORD v = 0, n = sizeof v;
  return CryptGetKeyParam(key, KP_ALGID, reinterpret_cast<BYTE*>(&v), &n, 0) ? v : 0;
}

using ProviderTable = VTableProvStruc;

// The provider's entry points, as the tests that call them directly see them.
using Acquire = BOOL(WINAPI*)(HCRYPTPROV*, LPCSTR, DWORD, void*);
using Release = BOOL(WINAPI*)(HCRYPTPROV, DWORD);
using SetProvParam = BOOL(WINAPI*)(HCRYPTPROV, DWORD, const BYTE*, DWORD);
using CreateHash = BOOL(WINAPI*)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*);
using HashData = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTHASH, const BYTE*, DWORD, DWORD);
using SignHash = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTHASH, DWORD, LPCWSTR, DWORD, BYTE*, DWORD*);
using DeriveKey = BOOL(WINAPI*)(HCRYPTPROV, ALG_ID, HCRYPTHASH, DWORD, HCRYPTKEY*);
using GenKey = BOOL(WINAPI*)(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*);
using GetKeyParam = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY, DWORD, BYTE*, DWORD*, DWORD);
using SetKeyParam = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY, DWORD, const BYTE*, DWORD);
using GetProvParam = BOOL(WINAPI*)(HCRYPTPROV, DWORD, BYTE*, DWORD*, DWORD);
using Encrypt = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*, DWORD);
using GenRandom = BOOL(WINAPI*)(HCRYPTPROV, DWORD, BYTE*);
using GetUserKey = BOOL(WINAPI*)(HCRYPTPROV, DWORD, HCRYPTKEY*);
using DestroyKey = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY);
using HashSessionKey = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTHASH, HCRYPTKEY, DWORD);
using GetHashParam = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD);


// Starts one cryptmod_child per argument line, each given the name of a start event last, lets
// them all go at once and returns their exit codes in the same order.
std::vector<DWORD> RunTogether(const std::vector<std::string>& lines, const std::string& event) {
  HANDLE start = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
  std::vector<HANDLE> children;
  for (const std::string& line : lines) {
    const std::string args = line + " " + event;
    children.push_back(tcmtest::Launch(L"\"" + tcmtest::BinDir() + L"cryptmod_child.exe\" " +
                                       std::wstring(args.begin(), args.end())));
  }
  Sleep(3000);  // the children reach their wait
  SetEvent(start);
  std::vector<DWORD> codes;
  for (HANDLE child : children) codes.push_back(child ? tcmtest::WaitAndClose(child, 120000) : DWORD(-1));
  CloseHandle(start);
  return codes;
}

// ---- the fixture: core service, provider, ownership, registration ---------------------------
class CryptmodE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tcmtest::RegisterCoreService());
    ASSERT_EQ(tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllRegisterServer"), S_OK);
    TakeOwnership();
    const std::wstring dll = L"\"" + tcmtest::BinDir() + L"Cryptmod.dll\"";
    ASSERT_EQ(tcmtest::RunAndWait(L"regsvr32 /s " + dll), 0u);
  }
  static void TearDownTestSuite() {
    tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllUnregisterServer");
    EXPECT_TRUE(tcmtest::UnregisterCoreService());
  }

  // The endorsement key through the test's own path to the chip, then ownership through the C
  // functions: the owner's secret in plain mode, the storage master key's the well-known secret.
  static void TakeOwnership() {
    tcmtest::SimControl sim;
    ASSERT_TRUE(sim.available()) << "TCM_SIM_DIR not set: run through ctest";
    ASSERT_EQ(Tddli_Open(), 0u);
    vctest::ChipAdmin chip;
    const uint32_t started = chip.Startup();
    ASSERT_TRUE(started == 0 || started == tcm::TCM_INVALID_POSTINIT) << started;
    chip.Call(tcm::TCM_ORD_CreateEndorsementKeyPair,
              vctest::Join({Bytes(32, 7), vctest::Be32(11), vctest::Be16(6), vctest::Be16(1), vctest::Be32(4),
                            vctest::Be32(256)}));
    Tddli_Close();

    TSM_HCONTEXT ctx = 0;
    ASSERT_EQ(Tspi_Context_Create(&ctx), 0u);
    ASSERT_EQ(Tspi_Context_Connect(ctx, nullptr), 0u);
    TSM_HTCM tcmObject = 0;
    ASSERT_EQ(Tspi_Context_GetTCMObject(ctx, &tcmObject), 0u);
    TSM_HPOLICY owner = 0, smkPolicy = 0;
    Bytes ownerSecret = Msg("owner");
    Bytes wellKnown(32, 0);
    ASSERT_EQ(Tspi_Context_CreateObject(ctx, 1, 1, &owner), 0u);
    ASSERT_EQ(Tspi_Policy_SetSecret(owner, 0x1800, UINT32(ownerSecret.size()), ownerSecret.data()), 0u);
    ASSERT_EQ(Tspi_Policy_AssignToObject(owner, tcmObject), 0u);
    TSM_HKEY smk = 0;
    ASSERT_EQ(Tspi_Context_CreateObject(ctx, 10, 0x04000000, &smk), 0u);
    ASSERT_EQ(Tspi_Context_CreateObject(ctx, 1, 1, &smkPolicy), 0u);
    ASSERT_EQ(Tspi_Policy_SetSecret(smkPolicy, 0x1000, 32, wellKnown.data()), 0u);
    ASSERT_EQ(Tspi_Policy_AssignToObject(smkPolicy, smk), 0u);
    ASSERT_EQ(Tspi_TCM_TakeOwnerShip(tcmObject, smk, 0), 0u);
    EXPECT_EQ(Tspi_Context_Close(ctx), 0u);
  }

  // A context of an existing container acquired through the entry point directly: its handles are
  // the provider's own. 0 on failure (the error is the thread's).
  static HCRYPTPROV AcquireDirect(const char* container) {
    ProviderTable table{3, nullptr, nullptr, kType, nullptr, 0, nullptr};
    HCRYPTPROV h = 0;
    return Entry<Acquire>("CPAcquireContext")(&h, container, 0, &table) ? h : 0;
  }
  // A new container, held open through CryptoAPI in `keep` (which keeps the provider loaded), and
  // a context of it straight from the entry point; 0 when either fails.
  static HCRYPTPROV NewContainerDirect(Prov& keep, const char* container) {
    EXPECT_TRUE(keep.Acquire(container, CRYPT_NEWKEYSET)) << container;
    return keep.get() ? AcquireDirect(container) : 0;
  }

  // A context of its own (as a process that serves several clients acquires them), straight from
  // the entry point; 0 on failure.
  static HCRYPTPROV AcquireOwn(const char* container) {
    ProviderTable table{3, nullptr, nullptr, kType, nullptr, 0, nullptr};
    HCRYPTPROV h = 0;
    return Entry<Acquire>("CPAcquireOwnContext")(&h, container, 0, &table) ? h : 0;
  }

  // Handle values count up: a hash made now marks where the objects of the next calls begin.
  static HCRYPTHASH MarkHandles(HCRYPTPROV h) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(Entry<CreateHash>("CPCreateHash")(h, kCalgSm3, 0, 0, &hash));
    return hash;
  }
  // The handle values strictly between two marks that still name an open object.
  static std::vector<HCRYPTHASH> OpenBetween(HCRYPTHASH from, HCRYPTHASH to) {
    std::vector<HCRYPTHASH> open;
    for (HCRYPTHASH v = from + 1; v < to; ++v) {
      UINT32 value = 0;
      if (Tspi_GetAttribUint32(TSM_HOBJECT(v), 0x80, 0x100, &value) != tcm::TSP_E_INVALID_HANDLE) open.push_back(v);
    }
    return open;
  }

  // Direct calls of an entry point of the provider library that CryptoAPI loaded.
  template <typename F>
  static F Entry(const char* name) {
    HMODULE m = GetModuleHandleW(L"Cryptmod.dll");
    if (!m) m = LoadLibraryW((tcmtest::BinDir() + L"Cryptmod.dll").c_str());
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
  }
};

TEST_F(CryptmodE2E, RegistrationNamesTheProviderAndMakesItTheDefaultOfType500) {
  const std::string provider = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" + std::string(kProvider);
  DWORD t = 0;
  const Bytes image = ReadValue(HKEY_LOCAL_MACHINE, provider, "Image Path", &t);
  EXPECT_EQ(t, DWORD(REG_SZ));
  EXPECT_NE(std::string(image.begin(), image.end()).find("Cryptmod.dll"), std::string::npos);
  const Bytes type = ReadValue(HKEY_LOCAL_MACHINE, provider, "Type", &t);
  EXPECT_EQ(t, DWORD(REG_DWORD));
  EXPECT_EQ(type, Bytes({0xF4, 0x01, 0, 0}));
  EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, provider, "SigInFile", &t), Bytes(4, 0)) << "the module's resource 666";
  const Bytes name = ReadValue(HKEY_LOCAL_MACHINE,
                               "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider Types\\Type 500", "Name");
  EXPECT_EQ(std::string(name.begin(), name.end()), std::string(kProvider, sizeof kProvider));

  // CryptoAPI's default provider of type 500 is this one.
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextA(&prov, "default-of-type", nullptr, kType, CRYPT_NEWKEYSET)) << GetLastError();
  char got[64];
  DWORD n = sizeof got;
  EXPECT_TRUE(CryptGetProvParam(prov, PP_NAME, reinterpret_cast<BYTE*>(got), &n, 0));
  EXPECT_STREQ(got, kProvider);
  EXPECT_EQ(n, 21u);
  EXPECT_TRUE(CryptReleaseContext(prov, 0));
}

TEST_F(CryptmodE2E, ChipKeysSignWhatOpensslVerifiesAndASecondProcessSignsToo) {
  const char* container = "signing";
  Prov prov;
  ASSERT_TRUE(prov.Acquire(container, CRYPT_NEWKEYSET)) << std::hex << prov.error();
  EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, kRoot + container, "Container Type"), Bytes(4, 0));
  EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, kRoot + container + "\\UserRootKey", "User root key uuid").size(), 16u);
  HCRYPTKEY sig = 0, keyx = 0;
  ASSERT_TRUE(CryptGenKey(prov.get(), AT_SIGNATURE, 0, &sig)) << std::hex << GetLastError();
  ASSERT_TRUE(CryptGenKey(prov.get(), AT_KEYEXCHANGE, 0, &keyx)) << std::hex << GetLastError();
  EXPECT_EQ(Algid(sig), kCalgSm2Sign);
  EXPECT_EQ(Algid(keyx), kCalgSm2Keyx);
  CryptDestroyKey(sig);
  CryptDestroyKey(keyx);

  const Bytes pub = SignaturePublicKey(container);
  ASSERT_EQ(pub.size(), 65u);
  const Bytes message = Msg("a message the chip signs");
  const Bytes signature = SignMessage(prov.get(), message);
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(OpensslVerifies(pub, message, signature));
  Bytes other = message;
  other[0] ^= 1;
  EXPECT_FALSE(OpensslVerifies(pub, other, signature));
  EXPECT_TRUE(CryptoApiVerifies(prov.get(), message, signature));
  EXPECT_FALSE(CryptoApiVerifies(prov.get(), other, signature)) << "a changed hash is refused";

  // Another process opens the container and signs with the same key.
  const std::wstring out = tcmtest::BinDir() + L"child_signature.bin";
  DeleteFileW(out.c_str());
  ASSERT_EQ(tcmtest::RunAndWait(L"\"" + tcmtest::BinDir() + L"cryptmod_child.exe\" sign signing \"second process\" \"" +
                                out + L"\"", 120000),
            0u);
  Bytes childSig(64);
  HANDLE f = CreateFileW(out.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  DWORD got = 0;
  ReadFile(f, childSig.data(), 64, &got, nullptr);
  CloseHandle(f);
  EXPECT_EQ(got, 64u);
  EXPECT_TRUE(OpensslVerifies(pub, Msg("second process"), childSig));
}

// The provider keeps the registry values it reads between calls; a key pair made anew, by another
// process or by this one, must sign at once.
TEST_F(CryptmodE2E, ASignatureKeyMadeAnewSignsAtOnceWhicheverProcessMadeIt) {
  const char* container = "made-anew";
  Prov prov;
  ASSERT_TRUE(prov.Acquire(container, CRYPT_NEWKEYSET)) << std::hex << prov.error();
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGenKey(prov.get(), AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
  CryptDestroyKey(key);
  const Bytes message = Msg("signed before and after");
  const Bytes first = SignaturePublicKey(container);
  ASSERT_TRUE(OpensslVerifies(first, message, SignMessage(prov.get(), message)));

  ASSERT_EQ(tcmtest::RunAndWait(L"\"" + tcmtest::BinDir() + L"cryptmod_child.exe\" new-signature-key made-anew", 120000),
            0u);
  const Bytes second = SignaturePublicKey(container);
  ASSERT_EQ(second.size(), 65u);
  ASSERT_NE(second, first);
  Bytes signature = SignMessage(prov.get(), message);
  EXPECT_TRUE(OpensslVerifies(second, message, signature)) << "signed with the key the other process made";
  EXPECT_FALSE(OpensslVerifies(first, message, signature));

  ASSERT_TRUE(CryptGenKey(prov.get(), AT_SIGNATURE, 0, &key)) << std::hex << GetLastError();
  CryptDestroyKey(key);
  const Bytes third = SignaturePublicKey(container);
  ASSERT_NE(third, second);
  signature = SignMessage(prov.get(), message);
  EXPECT_TRUE(OpensslVerifies(third, message, signature)) << "signed with the key made in this process";

  // Kept values change no chip work: a signature loads the key in a session on the user root key,
  // signs in a session for the key's secret and flushes the key, as it always has.
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(prov.get(), kCalgSm3, 0, 0, &hash));
  ASSERT_TRUE(CryptHashData(hash, message.data(), DWORD(message.size()), 0));
  tcmtest::SimControl sim;
  ASSERT_TRUE(sim.clearLog());
  BYTE made[64];
  DWORD n = sizeof made;
  EXPECT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, made, &n)) << std::hex << GetLastError();
  CryptDestroyHash(hash);
  std::vector<uint32_t> ordinals;
  for (const tcmtest::LoggedRequest& request : sim.log()) ordinals.push_back(tcmtest::OrdinalOf(request.request));
  EXPECT_EQ(ordinals, (std::vector<uint32_t>{tcm::TCM_ORD_APCreate, tcm::TCM_ORD_LoadKey, tcm::TCM_ORD_APTerminate,
                                             tcm::TCM_ORD_APCreate, tcm::TCM_ORD_Sign, tcm::TCM_ORD_APTerminate,
                                             tcm::TCM_ORD_FlushSpecific}));
  prov.Release();
  Prov gone;
  EXPECT_TRUE(gone.Acquire(container, CRYPT_DELETEKEYSET)) << std::hex << gone.error();
}

TEST_F(CryptmodE2E, DeletingAContainerRemovesItsEntriesAndItCanBeMadeAgain) {
  const char* container = "short-lived";
  {
    Prov prov;
    ASSERT_TRUE(prov.Acquire(container, CRYPT_NEWKEYSET)) << std::hex << prov.error();
    HCRYPTKEY sig = 0;
    ASSERT_TRUE(CryptGenKey(prov.get(), AT_SIGNATURE, 0, &sig));
    CryptDestroyKey(sig);
    Prov again;
    EXPECT_FALSE(again.Acquire(container, CRYPT_NEWKEYSET));
    EXPECT_EQ(again.error(), DWORD(NTE_EXISTS));
  }
  EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kRoot + container + "\\KeyUsedForSign"));
  const std::vector<Bytes> uuids = {ReadValue(HKEY_CURRENT_USER, kRoot + container + "\\KeyUsedForSign", "key uuid"),
                                    ReadValue(HKEY_CURRENT_USER, kRoot + container + "\\UserRootKey", "User root key uuid")};
  for (const Bytes& uuid : uuids) EXPECT_EQ(Registered(uuid), 0u);
  HCRYPTPROV none = 0;
  ASSERT_TRUE(CryptAcquireContextA(&none, container, kProvider, kType, CRYPT_DELETEKEYSET)) << GetLastError();
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kRoot + container));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kRoot + container));
  // The keys it named are no longer registered in the user's file.
  for (const Bytes& uuid : uuids) EXPECT_EQ(Registered(uuid), 0x3020u);
  Prov gone;
  EXPECT_FALSE(gone.Acquire(container, 0));
  EXPECT_EQ(gone.error(), DWORD(NTE_KEYSET_NOT_DEF));

  Prov made;
  ASSERT_TRUE(made.Acquire(container, CRYPT_NEWKEYSET)) << std::hex << made.error();
  HCRYPTKEY sig = 0;
  ASSERT_TRUE(CryptGenKey(made.get(), AT_SIGNATURE, 0, &sig));
  CryptDestroyKey(sig);
  const Bytes message = Msg("made again");
  EXPECT_TRUE(OpensslVerifies(SignaturePublicKey(container), message, SignMessage(made.get(), message)));
}

TEST_F(CryptmodE2E, AContainerOpenTwiceInAProcessSharesOneContextUntilTheLastRelease) {
  const char* container = "shared";
  Prov first;
  ASSERT_TRUE(first.Acquire(container, CRYPT_NEWKEYSET));
  HCRYPTKEY sig = 0;
  ASSERT_TRUE(CryptGenKey(first.get(), AT_SIGNATURE, 0, &sig));
  CryptDestroyKey(sig);
  Prov second;
  ASSERT_TRUE(second.Acquire(container, 0)) << std::hex << second.error();
  // Deleting an open container is refused.
  HCRYPTPROV none = 0;
  EXPECT_FALSE(CryptAcquireContextA(&none, container, kProvider, kType, CRYPT_DELETEKEYSET));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
  first.Release();
  const Bytes message = Msg("after the first release");
  EXPECT_TRUE(OpensslVerifies(SignaturePublicKey(container), message, SignMessage(second.get(), message)))
      << "the second acquisition's context outlives the first release";
  second.Release();
  EXPECT_TRUE(CryptAcquireContextA(&none, container, kProvider, kType, CRYPT_DELETEKEYSET)) << "closed by now";
}

TEST_F(CryptmodE2E, Sms4InSeveralCallsMatchesOpensslCbcWithTheDerivedKey) {
  Prov prov;
  ASSERT_TRUE(prov.Acquire("symmetric", CRYPT_NEWKEYSET)) << std::hex << prov.error();
  // A key derived from a hash has a known value: the first 16 bytes of the SM3 value.
  const Bytes seed = Msg("the key's seed");
  HCRYPTHASH hash = 0;
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptCreateHash(prov.get(), kCalgSm3, 0, 0, &hash));
  ASSERT_TRUE(CryptHashData(hash, seed.data(), DWORD(seed.size()), 0));
  ASSERT_TRUE(CryptDeriveKey(prov.get(), kCalgSms4, hash, 0, &key)) << std::hex << GetLastError();
  CryptDestroyHash(hash);
  EXPECT_EQ(Algid(key), kCalgSms4);
  const Bytes digest = ref::sm3(seed);
  const Bytes keyValue(digest.begin(), digest.begin() + 16);
  Bytes iv(16);
  for (size_t i = 0; i < iv.size(); ++i) iv[i] = uint8_t(0xA0 + i);
  ASSERT_TRUE(CryptSetKeyParam(key, KP_IV, iv.data(), 0));

  // 3 non-final calls of whole blocks and one final call with a partial block.
  Bytes plain(3 * 48 + 21);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 7 + 1);
  const size_t parts[] = {48, 48, 48, 21};
  Bytes cipher;
  size_t offset = 0;
  for (size_t i = 0; i < 4; ++i) {
    const bool final = i == 3;
    Bytes buf(plain.begin() + long(offset), plain.begin() + long(offset + parts[i]));
    buf.resize(parts[i] + 32);
    DWORD n = DWORD(parts[i]);
    ASSERT_TRUE(CryptEncrypt(key, 0, final, 0, buf.data(), &n, DWORD(buf.size()))) << i << " " << std::hex
                                                                                   << GetLastError();
    cipher.insert(cipher.end(), buf.begin(), buf.begin() + n);
    offset += parts[i];
  }
  bool ok = false;
  const Bytes expected = ref::sm4(true, "CBC", true, keyValue, iv, plain, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(cipher, expected) << "the chaining value goes on from call to call";

  // Decryption in two calls gives the text back; a second message starts from the IV again.
  Bytes a(cipher.begin(), cipher.begin() + 96), b(cipher.begin() + 96, cipher.end());
  DWORD na = DWORD(a.size()), nb = DWORD(b.size());
  ASSERT_TRUE(CryptDecrypt(key, 0, FALSE, 0, a.data(), &na)) << std::hex << GetLastError();
  ASSERT_TRUE(CryptDecrypt(key, 0, TRUE, 0, b.data(), &nb)) << std::hex << GetLastError();
  Bytes back(a.begin(), a.begin() + na);
  back.insert(back.end(), b.begin(), b.begin() + nb);
  EXPECT_EQ(back, plain);

  // A damaged padding is refused and the data left as it was.
  Bytes damaged = cipher;
  damaged.back() ^= 0x5A;
  Bytes before = damaged;
  DWORD nd = DWORD(damaged.size());
  EXPECT_FALSE(CryptDecrypt(key, 0, TRUE, 0, damaged.data(), &nd));
  EXPECT_EQ(damaged, before);
  CryptDestroyKey(key);
}

TEST_F(CryptmodE2E, RandomNumbersWithinTheLimit) {
  Prov prov;
  ASSERT_TRUE(prov.Acquire("random", CRYPT_NEWKEYSET)) << std::hex << prov.error();
  for (DWORD n : {1u, 1025u}) {
    Bytes a(n, 0), b(n, 0);
    ASSERT_TRUE(CryptGenRandom(prov.get(), n, a.data())) << n;
    ASSERT_TRUE(CryptGenRandom(prov.get(), n, b.data())) << n;
    if (n > 8) {
      EXPECT_NE(a, b);
    }
  }
  Bytes big(0x100001);
  EXPECT_FALSE(CryptGenRandom(prov.get(), DWORD(big.size()), big.data()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(CryptmodE2E, AlgorithmsAreEnumeratedInTheProvidersOrder) {
  Prov prov;
  ASSERT_TRUE(prov.Acquire("enumerations", CRYPT_NEWKEYSET));
  struct Row {
    ALG_ID algid;
    DWORD bits;
    const char* name;
  };
  const Row rows[] = {{kCalgSm2Sign, 256, "SM2_SIGN"}, {kCalgSms4, 128, "SMS4"}, {kCalgSm2Keyx, 256, "SM2_KEYX"},
                      {kCalgSm3, 256, "SM3"}};
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < 4; ++i) {
      BYTE buf[64];
      DWORD n = sizeof buf;
      ASSERT_TRUE(CryptGetProvParam(prov.get(), PP_ENUMALGS, buf, &n, i == 0 ? CRYPT_FIRST : 0)) << i;
      ALG_ID algid;
      DWORD bits, nameLength;
      memcpy(&algid, buf, 4);
      memcpy(&bits, buf + 4, 4);
      memcpy(&nameLength, buf + 8, 4);
      EXPECT_EQ(algid, rows[i].algid);
      EXPECT_EQ(bits, rows[i].bits);
      EXPECT_EQ(nameLength, strlen(rows[i].name) + 1);
      EXPECT_STREQ(reinterpret_cast<char*>(buf + 12), rows[i].name);
      EXPECT_EQ(n, 12 + nameLength);
    }
    BYTE buf[64];
    DWORD n = sizeof buf;
    EXPECT_FALSE(CryptGetProvParam(prov.get(), PP_ENUMALGS, buf, &n, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
  }
  BYTE small[20];
  DWORD n = sizeof small;
  EXPECT_FALSE(CryptGetProvParam(prov.get(), PP_ENUMALGS, small, &n, CRYPT_FIRST));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));

  // The containers of the user, first to last, as the registry holds them.
  std::vector<std::string> names;
  for (DWORD flags = CRYPT_FIRST;; flags = 0) {
    char name[256];
    DWORD len = sizeof name;
    if (!CryptGetProvParam(prov.get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, flags)) {
      EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
      break;
    }
    EXPECT_EQ(len, strlen(name) + 1);
    names.push_back(name);
    ASSERT_LT(names.size(), 100u);
  }
  EXPECT_NE(std::find(names.begin(), names.end(), "enumerations"), names.end());
  for (const auto& name : names) EXPECT_TRUE(KeyExists(HKEY_CURRENT_USER, kRoot + name)) << name;
}

TEST_F(CryptmodE2E, Sm3HashValuesMatchOpenssl) {
  Prov prov;
  ASSERT_TRUE(prov.Acquire("hashes", CRYPT_NEWKEYSET));
  Bytes long1000(1000);
  for (size_t i = 0; i < long1000.size(); ++i) long1000[i] = uint8_t(i * 31);
  const std::vector<std::vector<Bytes>> inputs = {{}, {Msg("abc")}, {Msg("a"), Msg("bc")}, {long1000, Msg("tail")}};
  for (const auto& parts : inputs) {
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(CryptCreateHash(prov.get(), kCalgSm3, 0, 0, &hash));
    Bytes all;
    for (const Bytes& p : parts) {
      ASSERT_TRUE(CryptHashData(hash, p.data(), DWORD(p.size()), 0));
      all.insert(all.end(), p.begin(), p.end());
    }
    DWORD size = 0, len = sizeof size, algid = 0, alen = sizeof algid;
    EXPECT_TRUE(CryptGetHashParam(hash, HP_HASHSIZE, reinterpret_cast<BYTE*>(&size), &len, 0));
    EXPECT_TRUE(CryptGetHashParam(hash, HP_ALGID, reinterpret_cast<BYTE*>(&algid), &alen, 0));
    EXPECT_EQ(size, 32u);
    EXPECT_EQ(algid, kCalgSm3);
    Bytes value(32);
    DWORD vlen = 32;
    ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &vlen, 0)) << std::hex << GetLastError();
    EXPECT_EQ(vlen, 32u);
    EXPECT_EQ(value, ref::sm3(all)) << all.size() << " bytes";
    EXPECT_FALSE(CryptHashData(hash, value.data(), 1, 0)) << "a finished hash takes no more data";
    CryptDestroyHash(hash);
  }
}

// The PIN parameters carry their length in the flags argument; the change record is given through
// CryptSetProvParam as well.
TEST_F(CryptmodE2E, APinChangeKeepsTheKeyUsableUnderTheNewPinOnly) {
  const char* container = "pins";
  const Bytes pin = Msg("1234"), newPin = Msg("56789");
  {
    Prov prov;
    ASSERT_TRUE(prov.Acquire(container, CRYPT_NEWKEYSET));
    ASSERT_TRUE(CryptSetProvParam(prov.get(), kPpSignaturePin, pin.data(), DWORD(pin.size()))) << GetLastError();
    HCRYPTKEY sig = 0;
    ASSERT_TRUE(CryptGenKey(prov.get(), AT_SIGNATURE, 0, &sig)) << std::hex << GetLastError();
    CryptDestroyKey(sig);
    EXPECT_EQ(SignMessage(prov.get(), Msg("with the pin")).size(), 64u);
  }
  const std::string sigKey = kRoot + container + "\\KeyUsedForSign";
  const Bytes uuidBefore = ReadValue(HKEY_CURRENT_USER, sigKey, "key uuid");
  {
    Prov prov;
    ASSERT_TRUE(prov.Acquire(container, 0));
    // A wrong old PIN: refused by the chip, nothing changed.
    const std::string treeBefore = ContainerTree();
    Bytes wrong = PinChangeRecord(Msg("0000"), newPin);
    EXPECT_FALSE(CryptSetProvParam(prov.get(), kPpChangeSignaturePin, wrong.data(), 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_FAIL));
    EXPECT_EQ(ContainerTree(), treeBefore);
    Bytes right = PinChangeRecord(pin, newPin);
    ASSERT_TRUE(CryptSetProvParam(prov.get(), kPpChangeSignaturePin, right.data(), 0)) << std::hex << GetLastError();
    EXPECT_EQ(SignMessage(prov.get(), Msg("new pin cached")).size(), 64u);
  }
  const Bytes uuidAfter = ReadValue(HKEY_CURRENT_USER, sigKey, "key uuid");
  EXPECT_EQ(uuidAfter.size(), 16u);
  EXPECT_NE(uuidAfter, uuidBefore);
  // A new context with the new PIN. Wine's CryptSetProvParam clears bit 0 of the flags, which
  // carry the PIN's length here, so this odd-length PIN goes to the entry points directly.
  Prov keepLoaded;
  ASSERT_TRUE(keepLoaded.Acquire(container, 0));
  ProviderTable table{3, nullptr, nullptr, kType, nullptr, 0, nullptr};
  HCRYPTPROV direct = 0;
  ASSERT_TRUE(Entry<Acquire>("CPAcquireContext")(&direct, container, 0, &table)) << std::hex << GetLastError();
  auto signWith = [&](const Bytes& secret, const Bytes& message, DWORD& error) {
    Bytes sig(64);
    DWORD n = 64;
    HCRYPTHASH hash = 0;
    const bool ok = Entry<SetProvParam>("CPSetProvParam")(direct, kPpSignaturePin, secret.data(), DWORD(secret.size())) &&
                    Entry<CreateHash>("CPCreateHash")(direct, kCalgSm3, 0, 0, &hash) &&
                    Entry<HashData>("CPHashData")(direct, hash, message.data(), DWORD(message.size()), 0) &&
                    Entry<SignHash>("CPSignHash")(direct, hash, AT_SIGNATURE, nullptr, 0, sig.data(), &n);
    error = ok ? 0 : GetLastError();
    return ok ? sig : Bytes{};
  };
  DWORD error = 0;
  EXPECT_TRUE(signWith(pin, Msg("old pin"), error).empty());
  EXPECT_EQ(error, DWORD(NTE_FAIL));
  const Bytes message = Msg("new pin");
  EXPECT_TRUE(OpensslVerifies(SignaturePublicKey(container), message, signWith(newPin, message, error))) << error;
  EXPECT_TRUE(Entry<Release>("CPReleaseContext")(direct, 0));
}

TEST_F(CryptmodE2E, ContainerNamesWithASeparatorCreateNothingAndLongNamesAreCut) {
  const std::string before = ContainerTree();
  for (const std::string& name : {std::string("a\\b"), std::string("..\\..\\Run"), std::string("a/b")}) {
    Prov prov;
    EXPECT_FALSE(prov.Acquire(name.c_str(), CRYPT_NEWKEYSET)) << name;
    EXPECT_EQ(prov.error(), DWORD(NTE_BAD_KEYSET_PARAM)) << name;
  }
  EXPECT_EQ(ContainerTree(), before);
  // A long name names the container of its first 127 characters, also one longer than a
  // registry key name may be; a name with the same first 127 characters opens that container.
  for (const size_t length : {200u, 300u}) {
    const std::string longName(length, length == 200 ? 'y' : 'x');
    Prov prov;
    ASSERT_TRUE(prov.Acquire(longName.c_str(), CRYPT_NEWKEYSET)) << length << " " << std::hex << prov.error();
    EXPECT_TRUE(KeyExists(HKEY_LOCAL_MACHINE, kRoot + longName.substr(0, 127))) << length;
    char name[512];
    DWORD n = sizeof name;
    ASSERT_TRUE(CryptGetProvParam(prov.get(), PP_CONTAINER, reinterpret_cast<BYTE*>(name), &n, 0));
    EXPECT_EQ(std::string(name), longName.substr(0, 127));
    Prov same;
    EXPECT_TRUE(same.Acquire((longName.substr(0, 127) + "tail").c_str(), 0)) << length << " " << std::hex << same.error();
  }
}

// A process that ends with a context still open: the library's detach makes no Tspi or COM call
// then, and the process ends normally and at once.
TEST_F(CryptmodE2E, AProcessEndingWithAnOpenContextEndsCleanly) {
  {
    Prov prov;
    ASSERT_TRUE(prov.Acquire("left-open", CRYPT_NEWKEYSET));
  }
  const DWORD t0 = GetTickCount();
  EXPECT_EQ(tcmtest::RunAndWait(L"\"" + tcmtest::BinDir() + L"cryptmod_child.exe\" leave-open left-open", 60000), 0u);
  EXPECT_LT(GetTickCount() - t0, 30000u);
}

// Bad input through the entry points directly (CryptoAPI hands out its own handles and stops
// most of these before the provider sees them): each a CryptoAPI error, nothing changed.
TEST_F(CryptmodE2E, BadInputGivesCryptoApiErrorsAndChangesNothing) {
  using ReleaseAny = Release;

  // Keep CryptoAPI's reference on the library while the direct calls run.
  Prov keepLoaded;
  ASSERT_TRUE(keepLoaded.Acquire("bad-input-a", CRYPT_NEWKEYSET));
  ProviderTable table{3, nullptr, nullptr, kType, nullptr, 0, nullptr};
  auto acquire = Entry<Acquire>("CPAcquireContext");
  auto release = Entry<ReleaseAny>("CPReleaseContext");
  ASSERT_NE(acquire, nullptr);
  HCRYPTPROV a = 0, b = 0;
  ASSERT_TRUE(acquire(&a, "bad-input-a", 0, &table)) << std::hex << GetLastError();
  ASSERT_TRUE(acquire(&b, "bad-input-b", CRYPT_NEWKEYSET, &table)) << std::hex << GetLastError();
  HCRYPTHASH hashOfB = 0, hashOfA = 0;
  ASSERT_TRUE(Entry<CreateHash>("CPCreateHash")(b, kCalgSm3, 0, 0, &hashOfB));
  ASSERT_TRUE(Entry<CreateHash>("CPCreateHash")(a, kCalgSm3, 0, 0, &hashOfA));
  HCRYPTKEY sms4 = 0, pair = 0;
  ASSERT_TRUE(Entry<GenKey>("CPGenKey")(a, kCalgSms4, 0, &sms4)) << std::hex << GetLastError();
  ASSERT_TRUE(Entry<GenKey>("CPGenKey")(a, AT_KEYEXCHANGE, 0, &pair)) << std::hex << GetLastError();
  const HCRYPTPROV unknownProv = a + 0x1000;
  const HCRYPTHASH unknownHash = 0x7777;
  const std::string before = ContainerTree();

  BYTE buf[64] = {};
  DWORD n = sizeof buf;
  HCRYPTKEY k = 0;
  HCRYPTHASH h = 0;
  const BYTE iv[16] = {};
  struct Case {
    const char* what;
    std::function<BOOL()> call;
    DWORD error;
  };
  const std::vector<Case> cases = {
      {"unknown provider handle", [&] { return Entry<GenRandom>("CPGenRandom")(unknownProv, 4, buf); }, DWORD(NTE_BAD_UID)},
      {"null provider handle", [&] { return Entry<CreateHash>("CPCreateHash")(0, kCalgSm3, 0, 0, &h); }, DWORD(NTE_BAD_UID)},
      {"unknown hash", [&] { return Entry<HashData>("CPHashData")(a, unknownHash, buf, 4, 0); }, DWORD(NTE_BAD_HASH)},
      {"another context's hash", [&] { return Entry<HashData>("CPHashData")(a, hashOfB, buf, 4, 0); }, DWORD(NTE_BAD_HASH)},
      {"another context's hash signed", [&] { n = sizeof buf; return Entry<SignHash>("CPSignHash")(a, hashOfB, AT_SIGNATURE, nullptr, 0, buf, &n); }, DWORD(NTE_BAD_HASH)},
      {"key from another context's hash", [&] { return Entry<DeriveKey>("CPDeriveKey")(a, kCalgSms4, hashOfB, 0, &k); }, DWORD(NTE_BAD_HASH)},
      {"a key where a hash goes", [&] { return Entry<DeriveKey>("CPDeriveKey")(a, kCalgSms4, sms4, 0, &k); }, DWORD(NTE_BAD_HASH)},
      {"hash data of length 0", [&] { return Entry<HashData>("CPHashData")(a, hashOfA, buf, 0, 0); }, DWORD(NTE_BAD_LEN)},
      {"hash with flags", [&] { return Entry<CreateHash>("CPCreateHash")(a, kCalgSm3, 0, 1, &h); }, DWORD(NTE_BAD_FLAGS)},
      {"hash of SMS4", [&] { return Entry<CreateHash>("CPCreateHash")(a, kCalgSms4, 0, 0, &h); }, DWORD(NTE_BAD_ALGID)},
      {"sign with the exchange key", [&] { n = sizeof buf; return Entry<SignHash>("CPSignHash")(a, hashOfA, AT_KEYEXCHANGE, nullptr, 0, buf, &n); }, DWORD(NTE_BAD_ALGID)},
      {"generate SM2_SIGN by algorithm", [&] { return Entry<GenKey>("CPGenKey")(a, kCalgSm2Sign, 0, &k); }, DWORD(NTE_BAD_ALGID)},
      {"unknown key parameter", [&] { n = sizeof buf; return Entry<GetKeyParam>("CPGetKeyParam")(a, sms4, 99, buf, &n, 0); }, DWORD(NTE_BAD_TYPE)},
      {"IV of a key pair read", [&] { n = sizeof buf; return Entry<GetKeyParam>("CPGetKeyParam")(a, pair, KP_IV, buf, &n, 0); }, DWORD(NTE_BAD_TYPE)},
      {"IV of a key pair set", [&] { return Entry<SetKeyParam>("CPSetKeyParam")(a, pair, KP_IV, iv, 0); }, DWORD(NTE_BAD_KEY)},
      {"IV read into 15 bytes", [&] { n = 15; return Entry<GetKeyParam>("CPGetKeyParam")(a, sms4, KP_IV, buf, &n, 0); }, DWORD(ERROR_MORE_DATA)},
      {"a hash where a key goes", [&] { n = 16; return Entry<Encrypt>("CPEncrypt")(a, hashOfA, 0, TRUE, 0, buf, &n, sizeof buf); }, DWORD(NTE_BAD_KEY)},
      {"encrypt without data", [&] { n = 16; return Entry<Encrypt>("CPEncrypt")(a, sms4, 0, TRUE, 0, nullptr, &n, 64); }, DWORD(NTE_BAD_DATA)},
      {"ciphertext beyond the buffer", [&] { n = 16; return Entry<Encrypt>("CPEncrypt")(a, sms4, 0, TRUE, 0, buf, &n, 16); }, DWORD(NTE_BAD_LEN)},
      {"unknown provider parameter", [&] { n = sizeof buf; return Entry<GetProvParam>("CPGetProvParam")(a, 77, buf, &n, 0); }, DWORD(NTE_BAD_TYPE)},
      {"no length pointer", [&] { return Entry<GetProvParam>("CPGetProvParam")(a, PP_NAME, buf, nullptr, 0); }, DWORD(ERROR_INVALID_PARAMETER)},
      {"enumeration flags 2", [&] { n = sizeof buf; return Entry<GetProvParam>("CPGetProvParam")(a, PP_ENUMCONTAINERS, buf, &n, 2); }, DWORD(NTE_BAD_FLAGS)},
      {"random of 0 bytes", [&] { return Entry<GenRandom>("CPGenRandom")(a, 0, buf); }, DWORD(ERROR_INVALID_PARAMETER)},
      {"verification context with a name", [&] { HCRYPTPROV v = 0; return acquire(&v, "bad-input-a", CRYPT_VERIFYCONTEXT, &table); }, DWORD(NTE_BAD_KEYSET_PARAM)},
      {"delete with the machine flag", [&] { HCRYPTPROV v = 0; return acquire(&v, "bad-input-b", CRYPT_DELETEKEYSET | CRYPT_MACHINE_KEYSET, &table); }, DWORD(NTE_BAD_FLAGS)},
      {"creating a container that exists", [&] { HCRYPTPROV v = 0; return acquire(&v, "bad-input-b", CRYPT_NEWKEYSET, &table); }, DWORD(NTE_EXISTS)},
      {"opening a container that does not exist", [&] { HCRYPTPROV v = 0; return acquire(&v, "no-such-container", 0, &table); }, DWORD(NTE_KEYSET_NOT_DEF)},
      {"deleting a container that is open", [&] { HCRYPTPROV v = 0; return acquire(&v, "bad-input-b", CRYPT_DELETEKEYSET, &table); }, DWORD(ERROR_BUSY)},
      {"unknown acquisition flag", [&] { HCRYPTPROV v = 0; return acquire(&v, "bad-input-c", 0x100, &table); }, DWORD(NTE_BAD_FLAGS)},
  };
  for (const Case& c : cases) {
    SetLastError(0);
    EXPECT_FALSE(c.call()) << c.what;
    EXPECT_EQ(GetLastError(), c.error) << c.what;
  }
  EXPECT_EQ(ContainerTree(), before);

  // A released context's handle names nothing; a release with flags releases and says so.
  EXPECT_FALSE(release(b, 1));
  EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_FLAGS));
  EXPECT_FALSE(release(b, 0));
  EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_UID));
  EXPECT_TRUE(release(a, 0));
}

// ---- containers made, replaced and deleted ------------------------------------------------------

// Four processes create one container at once: one container with one user root key, the others
// get NTE_EXISTS and register nothing.
TEST_F(CryptmodE2E, ParallelCreationsOfOneNameMakeOneContainerAndTheOthersGetNteExists) {
  const size_t registeredBefore = UserRegistrations().size();
  const std::vector<DWORD> codes = RunTogether(std::vector<std::string>(4, "create raced"), "cryptmod-race-start");
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0u), 1) << "one creation succeeds";
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 10u), 3) << "the others find the container";
  EXPECT_EQ(UserRegistrations().size(), registeredBefore + 1) << "one user root key, none orphaned";
  const Bytes rootUuid = ReadValue(HKEY_CURRENT_USER, kRoot + "raced\\UserRootKey", "User root key uuid");
  EXPECT_EQ(Registered(rootUuid), 0u) << "the survivor names its own root key";
  Prov prov;
  ASSERT_TRUE(prov.Acquire("raced", 0)) << std::hex << prov.error();
  ASSERT_NO_FATAL_FAILURE(AddSignaturePair(prov.get()));
  const Bytes message = Msg("the one that was made");
  EXPECT_TRUE(OpensslVerifies(SignaturePublicKey("raced"), message, SignMessage(prov.get(), message)));
}

// A holder of the container mutex that never lets go (a stopped process): the others fail with
// ERROR_TIMEOUT at the bound instead of waiting for good, and work again once it is released. The
// mutex is named by the container name with its case folded, as the registry compares the name:
// the holder takes it under another spelling. A PIN change and a key generation, which hold the
// lock across the whole change, are refused the same way and change nothing.
TEST_F(CryptmodE2E, AStoppedHolderOfTheContainerMutexMakesOthersFailWithTimeout) {
  const Bytes pin = Msg("held pin");
  {
    Prov made;
    ASSERT_TRUE(made.Acquire("held", CRYPT_NEWKEYSET)) << std::hex << made.error();
    ASSERT_NO_FATAL_FAILURE(AddSignaturePair(made.get(), pin));
  }
  {
    tcmtest::HeldMutex held("HELD");
    Prov blocked;
    EXPECT_FALSE(blocked.Acquire("held", 0));
    EXPECT_EQ(blocked.error(), DWORD(ERROR_TIMEOUT));
  }
  Prov open;
  ASSERT_TRUE(open.Acquire("held", 0)) << std::hex << open.error();
  ASSERT_TRUE(CryptSetProvParam(open.get(), kPpSignaturePin, pin.data(), DWORD(pin.size())));
  // The generation goes through a context of its own: the calls of one context follow one another.
  const HCRYPTPROV own = AcquireOwn("held");
  ASSERT_NE(own, 0u) << std::hex << GetLastError();
  {
    tcmtest::HeldMutex held("HELD");
    const std::string tree = ContainerTree();
    const std::vector<Bytes> registered = UserRegistrations();
    DWORD generation = 0;  // the two waits run side by side
    std::thread generate([&] {
      HCRYPTKEY key = 0;
      generation = Entry<GenKey>("CPGenKey")(own, AT_SIGNATURE, 0, &key) ? 0 : GetLastError();
    });
    Bytes change = PinChangeRecord(pin, Msg("never"));
    EXPECT_FALSE(CryptSetProvParam(open.get(), kPpChangeSignaturePin, change.data(), 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_TIMEOUT));
    generate.join();
    EXPECT_EQ(generation, DWORD(ERROR_TIMEOUT));
    EXPECT_EQ(ContainerTree(), tree);
    EXPECT_EQ(UserRegistrations(), registered);
  }
  EXPECT_TRUE(Entry<Release>("CPReleaseContext")(own, 0));
  Prov after;
  EXPECT_TRUE(after.Acquire("held", 0)) << std::hex << after.error();
  const Bytes message = Msg("under the pin it had");
  EXPECT_TRUE(OpensslVerifies(SignaturePublicKey("held"), message, SignMessage(open.get(), message)));
}

// Names that differ only in case are one container, as the registry's keys are: four processes
// that create it at once under four spellings make one container with one user root key, and a
// deletion under another spelling of a container open in the process is refused.
TEST_F(CryptmodE2E, CreationsOfOneNameInSeveralSpellingsMakeOneContainer) {
  const size_t registeredBefore = UserRegistrations().size();
  const std::vector<DWORD> codes = RunTogether(
      {"create CaseRace", "create caserace", "create CASERACE", "create caseRACE"}, "cryptmod-case-start");
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 0u), 1) << "one creation succeeds";
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 10u), 3) << "the others find the container";
  EXPECT_EQ(UserRegistrations().size(), registeredBefore + 1) << "one user root key, none orphaned";
  const Bytes rootUuid = ReadValue(HKEY_CURRENT_USER, kRoot + "caserace\\UserRootKey", "User root key uuid");
  EXPECT_EQ(Registered(rootUuid), 0u) << "the survivor names its own root key";
  Prov open;
  ASSERT_TRUE(open.Acquire("CaseRace", 0)) << std::hex << open.error();
  ASSERT_NO_FATAL_FAILURE(AddSignaturePair(open.get()));
  HCRYPTPROV none = 0;
  EXPECT_FALSE(CryptAcquireContextA(&none, "CASERACE", kProvider, kType, CRYPT_DELETEKEYSET));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
  const Bytes message = Msg("one container");
  EXPECT_TRUE(OpensslVerifies(SignaturePublicKey("caseRace"), message, SignMessage(open.get(), message)));
}

// PIN changes and key generations of one container in two processes at once follow one another:
// of two changes of the same PIN one is made and the other refused, and the process whose change
// was made signs under its new PIN; the container names one signature key pair, which is the only
// registration below its user root key.
TEST_F(CryptmodE2E, ConcurrentPinChangesAndKeyGenerationsInTwoProcessesFollowOneAnother) {
  const std::string name = "changed-together";
  std::string pin = "p0";  // even lengths: Wine's CryptSetProvParam clears bit 0 of the flags (the length)
  {
    Prov made;
    ASSERT_TRUE(made.Acquire(name.c_str(), CRYPT_NEWKEYSET)) << std::hex << made.error();
    ASSERT_NO_FATAL_FAILURE(AddSignaturePair(made.get(), Msg(pin.c_str())));
  }
  const Bytes root = ReadValue(HKEY_CURRENT_USER, kRoot + name + "\\UserRootKey", "User root key uuid");
  auto namedPair = [&] { return ReadValue(HKEY_CURRENT_USER, kRoot + name + "\\KeyUsedForSign", "key uuid"); };
  for (int round = 0; round < 3; ++round) {
    const std::string a = "a" + std::to_string(round), b = "b" + std::to_string(round);
    const std::vector<DWORD> codes =
        RunTogether({"change-pin " + name + " " + pin + " " + a, "change-pin " + name + " " + pin + " " + b},
                    "cryptmod-pins-" + std::to_string(round));
    ASSERT_EQ(codes.size(), 2u);
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 0u), 1) << "round " << round << ": one change is made";
    EXPECT_EQ(std::count(codes.begin(), codes.end(), 11u), 1) << "round " << round << ": the other is refused";
    EXPECT_EQ(UserRegistrations(&root), std::vector<Bytes>{namedPair()}) << "round " << round;
    if (codes[0] != 0 && codes[1] != 0) break;
    pin = codes[0] == 0 ? a : b;
  }
  const std::vector<DWORD> generated =
      RunTogether(std::vector<std::string>(2, "new-signature-keys " + name + " 3"), "cryptmod-generations");
  EXPECT_EQ(generated, std::vector<DWORD>(2, 0u));
  EXPECT_EQ(UserRegistrations(&root), std::vector<Bytes>{namedPair()}) << "no registration that nothing names";
  Prov prov;
  ASSERT_TRUE(prov.Acquire(name.c_str(), 0));
  const Bytes message = Msg("with the last pair generated");
  EXPECT_TRUE(OpensslVerifies(SignaturePublicKey(name), message, SignMessage(prov.get(), message)));
}

TEST_F(CryptmodE2E, ASecondKeyPairOfAKindUnregistersThePairItReplaced) {
  Prov prov;
  ASSERT_TRUE(prov.Acquire("replaced", CRYPT_NEWKEYSET)) << std::hex << prov.error();
  for (const DWORD spec : {DWORD(AT_SIGNATURE), DWORD(AT_KEYEXCHANGE)}) {
    const std::string subkey =
        kRoot + "replaced\\" + (spec == AT_SIGNATURE ? "KeyUsedForSign" : "KeyUsedForKeyExchange");
    std::vector<Bytes> uuids;
    for (int i = 0; i < 2; ++i) {
      HCRYPTKEY key = 0;
      ASSERT_TRUE(CryptGenKey(prov.get(), spec, 0, &key)) << spec << " " << std::hex << GetLastError();
      CryptDestroyKey(key);
      uuids.push_back(ReadValue(HKEY_CURRENT_USER, subkey, "key uuid"));
    }
    ASSERT_NE(uuids[0], uuids[1]);
    EXPECT_EQ(Registered(uuids[0]), tcm::TSP_E_PS_KEY_NOTFOUND) << spec << ": the replaced pair";
    EXPECT_EQ(Registered(uuids[1]), 0u) << spec;
  }
  const Bytes message = Msg("with the second pair");
  EXPECT_TRUE(OpensslVerifies(SignaturePublicKey("replaced"), message, SignMessage(prov.get(), message)));
}

// A deletion whose registrations cannot be removed now (the user's file read-only here; a killed
// process leaves the same state) keeps the container, so that the next deletion finishes it. That
// one also removes a registration below the root key that the container no longer names.
TEST_F(CryptmodE2E, ADeletionThatCannotRemoveTheRegistrationsKeepsTheContainerForTheNextOne) {
  const std::string name = "undeleted";
  {
    Prov prov;
    ASSERT_TRUE(prov.Acquire(name.c_str(), CRYPT_NEWKEYSET)) << std::hex << prov.error();
    ASSERT_NO_FATAL_FAILURE(AddSignaturePair(prov.get()));
  }
  const Bytes pair = ReadValue(HKEY_CURRENT_USER, kRoot + name + "\\KeyUsedForSign", "key uuid");
  const Bytes root = ReadValue(HKEY_CURRENT_USER, kRoot + name + "\\UserRootKey", "User root key uuid");
  const TSM_UUID earlier{0x0BADF00D, 1, 2, 3, 4, {5, 6, 7, 8, 9, 10}};
  ASSERT_EQ(RegisterBelow(root, earlier), 0u);
  const std::vector<Bytes> all = {pair, root, UuidBytes(earlier)};
  const std::string before = ContainerTree();
  {
    FrozenRegistrations frozen;
    ASSERT_TRUE(frozen.frozen());
    HCRYPTPROV none = 0;
    EXPECT_FALSE(CryptAcquireContextA(&none, name.c_str(), kProvider, kType, CRYPT_DELETEKEYSET));
    EXPECT_EQ(GetLastError(), DWORD(NTE_FAIL));
  }
  EXPECT_EQ(ContainerTree(), before) << "the container still names its keys";
  for (const Bytes& uuid : all) EXPECT_EQ(Registered(uuid), 0u);
  HCRYPTPROV none = 0;
  ASSERT_TRUE(CryptAcquireContextA(&none, name.c_str(), kProvider, kType, CRYPT_DELETEKEYSET)) << std::hex
                                                                                                  << GetLastError();
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, kRoot + name));
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, kRoot + name));
  for (const Bytes& uuid : all) EXPECT_EQ(Registered(uuid), tcm::TSP_E_PS_KEY_NOTFOUND);
}

// A creation that fails (here its registration, the user's file being read-only) leaves no
// registry key and no registration, and keeps what someone else wrote under the same name in the
// other hive.
TEST_F(CryptmodE2E, AFailedCreationLeavesNothingAndKeepsWhatOthersWroteUnderTheName) {
  const std::string name = "not-made";
  HKEY theirs = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, (kRoot + name + "\\KeyUsedForSign").c_str(), 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &theirs, nullptr),
            ERROR_SUCCESS);
  const Bytes value = Msg("not this call's");
  RegSetValueExA(theirs, "public key info", 0, REG_BINARY, value.data(), DWORD(value.size()));
  RegCloseKey(theirs);
  const std::string before = ContainerTree();
  const std::vector<Bytes> registeredBefore = UserRegistrations();
  {
    FrozenRegistrations frozen;
    ASSERT_TRUE(frozen.frozen());
    Prov prov;
    EXPECT_FALSE(prov.Acquire(name.c_str(), CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET));
    EXPECT_EQ(prov.error(), DWORD(NTE_FAIL));
  }
  EXPECT_EQ(ContainerTree(), before);
  EXPECT_EQ(UserRegistrations(), registeredBefore);
  RegDeleteKeyA(HKEY_CURRENT_USER, (kRoot + name + "\\KeyUsedForSign").c_str());
  RegDeleteKeyA(HKEY_CURRENT_USER, (kRoot + name).c_str());
  Prov made;
  EXPECT_TRUE(made.Acquire(name.c_str(), CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET)) << std::hex << made.error();
}

// What a creation, deletion or restore leaves behind when its process is killed at one step,
// made from a whole container (user keyset unless `machine`) with a signature pair. The
// registrations made before that step stay; the parts it had not reached, and the registrations
// that such a state no longer holds, are taken away by `leave`.
struct CutShort {
  const char* step;
  bool machine;
  std::function<void(const std::string& path, const std::vector<TSM_UUID>& registered)> leave;
};

void UnregisterAll(const std::vector<TSM_UUID>& registered) {  // the pair first, then its parent
  for (const TSM_UUID& uuid : registered) EXPECT_EQ(Unregister(uuid), 0u);
}

// The record a restore writes before it registers anything: the root key first, then the pair. It
// is in the container key of the container's own hive (older builds wrote it into the machine's
// key for a user container too).
void RecordPendingRestore(HKEY hive, const std::string& path, const std::vector<TSM_UUID>& registered) {
  Bytes record;
  for (auto it = registered.rbegin(); it != registered.rend(); ++it) {
    const Bytes uuid = UuidBytes(*it);
    record.insert(record.end(), uuid.begin(), uuid.end());
  }
  ASSERT_EQ(RegSetKeyValueA(hive, path.c_str(), "Pending restore uuids", REG_BINARY, record.data(),
                            DWORD(record.size())),
            ERROR_SUCCESS);
}

const CutShort kCutShort[] = {
    {"creation, before \"Container Type\"", false,
     [](const std::string& path, const std::vector<TSM_UUID>& registered) {
       UnregisterAll(registered);
       DeleteTree(HKEY_CURRENT_USER, path);
       DeleteValue(HKEY_LOCAL_MACHINE, path, "Container Type");
     }},
    {"creation, before the user's key", false,
     [](const std::string& path, const std::vector<TSM_UUID>& registered) {
       UnregisterAll(registered);
       DeleteTree(HKEY_CURRENT_USER, path);
     }},
    {"creation, before UserRootKey", false,
     [](const std::string& path, const std::vector<TSM_UUID>& registered) {
       UnregisterAll(registered);
       DeleteTree(HKEY_CURRENT_USER, path + "\\UserRootKey");
       DeleteTree(HKEY_CURRENT_USER, path + "\\KeyUsedForSign");
     }},
    {"creation, before the root key's registration", false,
     [](const std::string& path, const std::vector<TSM_UUID>& registered) {
       UnregisterAll(registered);
       DeleteTree(HKEY_CURRENT_USER, path + "\\KeyUsedForSign");
     }},
    {"deletion, between the machine's key and the user's", false,
     [](const std::string& path, const std::vector<TSM_UUID>&) { DeleteTree(HKEY_LOCAL_MACHINE, path); }},
    {"deletion, inside the user's key", false,
     [](const std::string& path, const std::vector<TSM_UUID>& registered) {
       UnregisterAll(registered);
       DeleteTree(HKEY_CURRENT_USER, path + "\\UserRootKey");
     }},
    {"restore into a new name, before \"Container Type\"", false,
     [](const std::string& path, const std::vector<TSM_UUID>&) {
       DeleteValue(HKEY_LOCAL_MACHINE, path, "Container Type");
     }},
    {"restore of a machine container into a new name, before \"Container Type\"", true,
     [](const std::string& path, const std::vector<TSM_UUID>&) {
       DeleteValue(HKEY_LOCAL_MACHINE, path, "Container Type");
     }},
    {"restore into a new name, after its registrations, before the container's parts", false,
     [](const std::string& path, const std::vector<TSM_UUID>& registered) {
       DeleteTree(HKEY_CURRENT_USER, path);
       DeleteTree(HKEY_LOCAL_MACHINE, path);
       RecordPendingRestore(HKEY_CURRENT_USER, path, registered);
     }},
    {"restore of an older build into a new name, after its registrations, before the container's parts", false,
     [](const std::string& path, const std::vector<TSM_UUID>& registered) {
       RecordPendingRestore(HKEY_LOCAL_MACHINE, path, registered);
       DeleteTree(HKEY_CURRENT_USER, path);
       DeleteValue(HKEY_LOCAL_MACHINE, path, "Container Type");
     }},
    {"restore of a machine container over another, after its registrations, before the rewrite", true,
     [](const std::string& path, const std::vector<TSM_UUID>& registered) {
       RecordPendingRestore(HKEY_LOCAL_MACHINE, path, registered);
       DeleteTree(HKEY_LOCAL_MACHINE, path + "\\KeyUsedForSign");
       DeleteTree(HKEY_LOCAL_MACHINE, path + "\\UserRootKey");
     }},
};

// Whatever step a killed process stopped at, the next deletion of the name succeeds: it leaves
// nothing of the name in either hive and no registration the container had, and the name can be
// made again.
TEST_F(CryptmodE2E, TheNextDeletionClearsANameThatAKilledProcessLeftAtAnyStep) {
  int index = 0;
  for (const CutShort& cut : kCutShort) {
    SCOPED_TRACE(cut.step);
    const std::string name = "cut-short-" + std::to_string(index++);
    const std::string path = kRoot + name;
    const DWORD kind = cut.machine ? CRYPT_MACHINE_KEYSET : 0;
    const HKEY hive = cut.machine ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    {
      Prov made;
      ASSERT_TRUE(made.Acquire(name.c_str(), CRYPT_NEWKEYSET | kind)) << std::hex << made.error();
      ASSERT_NO_FATAL_FAILURE(AddSignaturePair(made.get()));
    }
    const std::vector<TSM_UUID> registered = {UuidOf(ReadValue(hive, path + "\\KeyUsedForSign", "key uuid")),
                                              UuidOf(ReadValue(hive, path + "\\UserRootKey", "User root key uuid"))};
    cut.leave(path, registered);

    HCRYPTPROV none = 0;
    EXPECT_TRUE(CryptAcquireContextA(&none, name.c_str(), kProvider, kType, CRYPT_DELETEKEYSET)) << std::hex
                                                                                                    << GetLastError();
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, path));
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, path));
    for (const TSM_UUID& uuid : registered) EXPECT_EQ(Registered(UuidBytes(uuid)), tcm::TSP_E_PS_KEY_NOTFOUND);
    Prov again;
    EXPECT_TRUE(again.Acquire(name.c_str(), CRYPT_NEWKEYSET | kind)) << std::hex << again.error();
    again.Release();
    EXPECT_TRUE(CryptAcquireContextA(&none, name.c_str(), kProvider, kType, CRYPT_DELETEKEYSET));
  }
  HCRYPTPROV none = 0;
  EXPECT_FALSE(CryptAcquireContextA(&none, "cut-short-none", kProvider, kType, CRYPT_DELETEKEYSET));
  EXPECT_EQ(GetLastError(), DWORD(NTE_KEYSET_NOT_DEF)) << "a name of which nothing is left";
}

// The store refuses to unregister a key that another registration names as its parent: a PIN
// change that then cannot remove the old registration puts everything back, and the context
// goes on signing with the PIN it had.
TEST_F(CryptmodE2E, APinChangeThatCannotRemoveTheOldRegistrationChangesNothing) {
  const char* container = "pin-kept";
  const Bytes pin = Msg("1234"), newPin = Msg("5678");
  Prov prov;
  ASSERT_TRUE(prov.Acquire(container, CRYPT_NEWKEYSET));
  ASSERT_NO_FATAL_FAILURE(AddSignaturePair(prov.get(), pin));
  const Bytes pair = ReadValue(HKEY_CURRENT_USER, kRoot + container + "\\KeyUsedForSign", "key uuid");
  const TSM_UUID below{0x0DDBA11, 7, 7, 7, 7, {7, 7, 7, 7, 7, 7}};
  ASSERT_EQ(RegisterBelow(pair, below), 0u);
  const std::string treeBefore = ContainerTree();
  const std::vector<Bytes> registeredBefore = UserRegistrations();
  Bytes change = PinChangeRecord(pin, newPin);
  EXPECT_FALSE(CryptSetProvParam(prov.get(), kPpChangeSignaturePin, change.data(), 0));
  EXPECT_EQ(GetLastError(), DWORD(NTE_FAIL));
  EXPECT_EQ(ContainerTree(), treeBefore);
  EXPECT_EQ(UserRegistrations(), registeredBefore);
  const Bytes message = Msg("still the old pin");
  EXPECT_TRUE(OpensslVerifies(SignaturePublicKey(container), message, SignMessage(prov.get(), message)));
  EXPECT_EQ(Unregister(below), 0u);
}

// ---- lengths, enumerations, shared contexts and the objects a call opens ---------------------------

// A caller that sizes the signature first, or gives a short buffer, learns the signature's length.
TEST_F(CryptmodE2E, ASignatureSizeQueryAndAShortBufferReportTheSignaturesLength) {
  Prov prov;
  ASSERT_TRUE(prov.Acquire("sizes", CRYPT_NEWKEYSET));
  ASSERT_NO_FATAL_FAILURE(AddSignaturePair(prov.get()));
  HCRYPTHASH hash = 0;
  const Bytes message = Msg("sized first");
  ASSERT_TRUE(CryptCreateHash(prov.get(), kCalgSm3, 0, 0, &hash));
  ASSERT_TRUE(CryptHashData(hash, message.data(), DWORD(message.size()), 0));
  DWORD n = 0;
  EXPECT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &n)) << std::hex << GetLastError();
  EXPECT_EQ(n, 64u);
  Bytes sigBytes(10);
  n = DWORD(sigBytes.size());
  EXPECT_FALSE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sigBytes.data(), &n));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
  EXPECT_EQ(n, 64u) << "the length to retry with";
  sigBytes.resize(n);
  ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sigBytes.data(), &n)) << std::hex << GetLastError();
  EXPECT_TRUE(OpensslVerifies(SignaturePublicKey("sizes"), message, sigBytes));
  CryptDestroyHash(hash);
}

// Sizing each name before reading it walks the same containers as reading them at once.
TEST_F(CryptmodE2E, SizeQueriesLeaveTheContainerEnumerationWhereItWas) {
  Prov prov;
  ASSERT_TRUE(prov.Acquire("enumerated-1", CRYPT_NEWKEYSET));
  Prov other;
  ASSERT_TRUE(other.Acquire("enumerated-2", CRYPT_NEWKEYSET));
  auto walk = [&](bool sizeFirst) {
    std::vector<std::string> names;
    for (DWORD flags = CRYPT_FIRST; names.size() < 100; flags = 0) {
      char name[256];
      DWORD len = sizeof name;
      if (sizeFirst) {
        DWORD need = 0;
        if (!CryptGetProvParam(prov.get(), PP_ENUMCONTAINERS, nullptr, &need, flags)) break;
        char tiny[1];
        len = sizeof tiny;
        EXPECT_FALSE(CryptGetProvParam(prov.get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(tiny), &len, flags));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
        EXPECT_EQ(len, need);
        len = sizeof name;
      }
      if (!CryptGetProvParam(prov.get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &len, flags)) {
        EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_ITEMS));
        break;
      }
      names.push_back(name);
    }
    return names;
  };
  const std::vector<std::string> plain = walk(false);
  EXPECT_GE(plain.size(), 2u);
  EXPECT_EQ(walk(true), plain);
}

// Four threads acquire and release one container over and over through the entry points: a
// context is never handed out while another thread frees it, so every handle handed out works.
TEST_F(CryptmodE2E, AContextSharedByThreadsIsNeverHandedOutWhileItIsFreed) {
  {
    Prov made;
    ASSERT_TRUE(made.Acquire("threads", CRYPT_NEWKEYSET));
  }
  Prov keepLoaded;  // another container: the one the threads use is freed whenever its last use goes
  ASSERT_TRUE(keepLoaded.Acquire("threads-loader", CRYPT_NEWKEYSET));
  const auto acquire = Entry<Acquire>("CPAcquireContext");
  const auto release = Entry<Release>("CPReleaseContext");
  const auto getParam = Entry<GetProvParam>("CPGetProvParam");
  ProviderTable table{3, nullptr, nullptr, kType, nullptr, 0, nullptr};
  auto work = [&](std::vector<DWORD>& errors) {
    for (int i = 0; i < 150; ++i) {
      HCRYPTPROV h = 0;
      if (!acquire(&h, "threads", 0, &table)) {
        errors.push_back(GetLastError());
        continue;
      }
      char name[64];
      DWORD n = sizeof name;
      if (!getParam(h, PP_CONTAINER, reinterpret_cast<BYTE*>(name), &n, 0)) errors.push_back(GetLastError());
      if (!release(h, 0)) errors.push_back(GetLastError());
    }
  };
  std::vector<std::vector<DWORD>> errors(4);
  std::vector<std::thread> threads;
  for (auto& e : errors) threads.emplace_back(work, std::ref(e));
  for (std::thread& t : threads) t.join();
  for (const auto& e : errors) EXPECT_TRUE(e.empty()) << e.size() << " failures, the first " << std::hex << e.front();
}

// Handle values count up, so the objects a call made for itself have the values between the hash
// made before it and the hash made after it. None of them may still be open after a second such
// call (the first may give a handle to something the context keeps, such as its default policy):
// a context that lives long (the broker's) must not grow with every signature, user key or PIN
// change.
TEST_F(CryptmodE2E, SignaturesUserKeysAndPinChangesCloseTheObjectsTheyOpened) {
  Prov keepLoaded;
  const HCRYPTPROV h = NewContainerDirect(keepLoaded, "closing");
  ASSERT_NE(h, 0u) << std::hex << GetLastError();
  const Bytes pin = Msg("4321"), newPin = Msg("8765");
  ASSERT_TRUE(Entry<SetProvParam>("CPSetProvParam")(h, kPpSignaturePin, pin.data(), DWORD(pin.size())));
  HCRYPTKEY pair = 0;
  ASSERT_TRUE(Entry<GenKey>("CPGenKey")(h, AT_SIGNATURE, 0, &pair)) << std::hex << GetLastError();
  ASSERT_TRUE(Entry<DestroyKey>("CPDestroyKey")(h, pair));
  auto mark = [&] { return MarkHandles(h); };
  const auto openBetween = OpenBetween;
  const Bytes message = Msg("closed after");
  int changes = 0;
  struct Step {
    const char* what;
    std::function<BOOL()> call;
  };
  const std::vector<Step> steps = {
      {"signature",
       [&] {
         const HCRYPTHASH hash = mark();
         BYTE sig[64];
         DWORD n = sizeof sig;
         return Entry<HashData>("CPHashData")(h, hash, message.data(), DWORD(message.size()), 0) &&
                Entry<SignHash>("CPSignHash")(h, hash, AT_SIGNATURE, nullptr, 0, sig, &n);
       }},
      {"user key destroyed",
       [&] {
         HCRYPTKEY key = 0;
         return Entry<GetUserKey>("CPGetUserKey")(h, AT_SIGNATURE, &key) && Entry<DestroyKey>("CPDestroyKey")(h, key);
       }},
      {"PIN change",
       [&] {
         changes ^= 1;
         const Bytes change = changes ? PinChangeRecord(pin, newPin) : PinChangeRecord(newPin, pin);
         return Entry<SetProvParam>("CPSetProvParam")(h, kPpChangeSignaturePin, change.data(), 0);
       }},
  };
  for (const Step& step : steps) {
    EXPECT_TRUE(step.call()) << step.what << " " << std::hex << GetLastError();
    const HCRYPTHASH before = mark();
    EXPECT_TRUE(step.call()) << step.what << " " << std::hex << GetLastError();
    const HCRYPTHASH after = mark();
    // The signature's own hash is the caller's and stays open.
    std::vector<HCRYPTHASH> open = openBetween(before, after);
    if (!open.empty() && open.front() == before + 1 && std::string(step.what) == "signature") open.erase(open.begin());
    EXPECT_TRUE(open.empty()) << step.what << ": " << open.size() << " objects still open, the first "
                              << std::hex << (open.empty() ? 0 : open.front());
  }
  // The provider hands back one object per registration, so a signature may use the very object
  // the caller holds as a key handle: that handle stays usable after the signature.
  HCRYPTKEY held = 0;
  ASSERT_TRUE(Entry<GetUserKey>("CPGetUserKey")(h, AT_SIGNATURE, &held)) << std::hex << GetLastError();
  for (int i = 0; i < 2; ++i) {
    const HCRYPTHASH before = mark();
    EXPECT_TRUE(steps[0].call()) << std::hex << GetLastError();
    const HCRYPTHASH after = mark();
    std::vector<HCRYPTHASH> open = openBetween(before, after);
    if (!open.empty() && open.front() == before + 1) open.erase(open.begin());  // the signed hash
    EXPECT_TRUE(open.empty()) << "signature with the key held: " << open.size() << " objects still open";
  }
  DWORD algid = 0, n = sizeof algid;
  EXPECT_TRUE(Entry<GetKeyParam>("CPGetKeyParam")(h, held, KP_ALGID, reinterpret_cast<BYTE*>(&algid), &n, 0))
      << std::hex << GetLastError();
  EXPECT_EQ(algid, kCalgSm2Sign);
  EXPECT_TRUE(steps[0].call()) << "a second signature with the handle still held: " << std::hex << GetLastError();
  EXPECT_TRUE(Entry<DestroyKey>("CPDestroyKey")(h, held));
  EXPECT_TRUE(Entry<Release>("CPReleaseContext")(h, 0));
}

// The owner secret is set on a context again and again by a long-lived caller (the broker, one
// export after another): the policy of the secret it replaced is closed, not kept until the
// context is released.
TEST_F(CryptmodE2E, AnOwnerSecretSetAgainReplacesThePolicyOfTheOneBefore) {
  Prov keepOpen;
  const HCRYPTPROV h = NewContainerDirect(keepOpen, "owner-again");
  ASSERT_NE(h, 0u) << std::hex << GetLastError();
  const Bytes first = Msg("first owner secret"), second = Msg("second owner secret");
  const HCRYPTHASH before = MarkHandles(h);
  ASSERT_TRUE(Entry<SetProvParam>("CPSetProvParam")(h, 0x80000001, first.data(), DWORD(first.size())));
  const std::vector<HCRYPTHASH> made = OpenBetween(before, MarkHandles(h));
  ASSERT_EQ(made.size(), 1u) << "the first owner secret's policy";
  ASSERT_TRUE(Entry<SetProvParam>("CPSetProvParam")(h, 0x80000001, second.data(), DWORD(second.size())));
  UINT32 value = 0;
  EXPECT_EQ(Tspi_GetAttribUint32(TSM_HOBJECT(made[0]), 0x80, 0x100, &value), tcm::TSP_E_INVALID_HANDLE)
      << "the replaced owner policy is still open";
  EXPECT_TRUE(Entry<Release>("CPReleaseContext")(h, 0));
}

// The provider hands back its one object of a registration to every lookup, the PIN change's
// too: an exchange key handle held through a change of its PIN decrypts under the new PIN.
TEST_F(CryptmodE2E, AnExchangeKeyHeldThroughAPinChangeDecryptsUnderTheNewPin) {
  constexpr DWORD kPpExchangePin = 0x80000003, kPpChangeExchangePin = 0x80000005;
  const Bytes pin = Msg("2468"), newPin = Msg("1357");
  Prov prov;
  ASSERT_TRUE(prov.Acquire("pin-held", CRYPT_NEWKEYSET));
  ASSERT_TRUE(CryptSetProvParam(prov.get(), kPpExchangePin, pin.data(), DWORD(pin.size()))) << GetLastError();
  HCRYPTKEY made = 0, held = 0;
  ASSERT_TRUE(CryptGenKey(prov.get(), AT_KEYEXCHANGE, 0, &made)) << std::hex << GetLastError();
  CryptDestroyKey(made);
  ASSERT_TRUE(CryptGetUserKey(prov.get(), AT_KEYEXCHANGE, &held)) << std::hex << GetLastError();
  const Bytes plain = Msg("kept through the change");
  Bytes data = plain;
  data.resize(plain.size() + 97);
  DWORD n = DWORD(plain.size());
  ASSERT_TRUE(CryptEncrypt(held, 0, TRUE, 0, data.data(), &n, DWORD(data.size()))) << std::hex << GetLastError();
  data.resize(n);
  Bytes change = PinChangeRecord(pin, newPin);
  ASSERT_TRUE(CryptSetProvParam(prov.get(), kPpChangeExchangePin, change.data(), 0)) << std::hex << GetLastError();
  EXPECT_TRUE(CryptDecrypt(held, 0, TRUE, 0, data.data(), &n)) << std::hex << GetLastError();
  data.resize(n);
  EXPECT_EQ(data, plain);
  EXPECT_TRUE(CryptDestroyKey(held));
}

// ---- verification contexts, machine containers, hashes and user keys --------------------------------

// A verification context opens the container named after the user: random numbers and SMS4 keys
// work there, key pairs (made, opened, signed with or changed) are refused.
TEST_F(CryptmodE2E, AVerificationContextServesRandomAndSms4AndRefusesKeyPairs) {
  Prov none;
  EXPECT_FALSE(none.Acquire(nullptr, CRYPT_VERIFYCONTEXT)) << "no container of the user yet";
  EXPECT_EQ(none.error(), DWORD(NTE_KEYSET_NOT_DEF));
  Prov user;
  ASSERT_TRUE(user.Acquire(nullptr, CRYPT_NEWKEYSET)) << std::hex << user.error();
  ASSERT_NO_FATAL_FAILURE(AddSignaturePair(user.get()));
  Prov verify;
  ASSERT_TRUE(verify.Acquire(nullptr, CRYPT_VERIFYCONTEXT)) << std::hex << verify.error();
  Bytes random(32, 0);
  EXPECT_TRUE(CryptGenRandom(verify.get(), DWORD(random.size()), random.data()));
  EXPECT_NE(random, Bytes(32, 0));
  HCRYPTKEY sms4 = 0;
  EXPECT_TRUE(CryptGenKey(verify.get(), kCalgSms4, 0, &sms4)) << std::hex << GetLastError();
  if (sms4) CryptDestroyKey(sms4);

  const std::string treeBefore = ContainerTree();
  HCRYPTKEY k = 0;
  EXPECT_FALSE(CryptGenKey(verify.get(), AT_SIGNATURE, 0, &k));
  EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_ALGID));
  EXPECT_FALSE(CryptGetUserKey(verify.get(), AT_SIGNATURE, &k));
  EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_UID));
  DWORD error = 0;
  EXPECT_TRUE(SignMessage(verify.get(), Msg("refused"), &error).empty());
  EXPECT_EQ(error, DWORD(NTE_BAD_UID));
  Bytes change = PinChangeRecord({}, Msg("9999"));
  EXPECT_FALSE(CryptSetProvParam(verify.get(), kPpChangeSignaturePin, change.data(), 0));
  EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_UID)) << "a PIN change is refused as CPGetUserKey is";
  EXPECT_EQ(ContainerTree(), treeBefore);
}

// A machine container keeps its type and keys in HKEY_LOCAL_MACHINE alone, is enumerated and
// opened with the machine flag only, signs, and is deleted with its registrations.
TEST_F(CryptmodE2E, AMachineContainerLivesInTheMachineHiveAlone) {
  const std::string name = "machine-box", path = kRoot + "machine-box";
  Prov prov;
  ASSERT_TRUE(prov.Acquire(name.c_str(), CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET)) << std::hex << prov.error();
  ASSERT_NO_FATAL_FAILURE(AddSignaturePair(prov.get()));
  EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, path, "Container Type"), Bytes({1, 0, 0, 0}));
  const Bytes root = ReadValue(HKEY_LOCAL_MACHINE, path + "\\UserRootKey", "User root key uuid");
  const Bytes pair = ReadValue(HKEY_LOCAL_MACHINE, path + "\\KeyUsedForSign", "key uuid");
  const Bytes pub = ReadValue(HKEY_LOCAL_MACHINE, path + "\\KeyUsedForSign", "public key info");
  EXPECT_EQ(root.size(), 16u);
  EXPECT_EQ(pair.size(), 16u);
  EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, path));
  const Bytes message = Msg("a machine signature");
  EXPECT_TRUE(OpensslVerifies(pub, message, SignMessage(prov.get(), message)));

  auto listed = [&](DWORD machineFlag) {
    for (DWORD flags = CRYPT_FIRST | machineFlag;; flags = machineFlag) {
      char found[256];
      DWORD n = sizeof found;
      if (!CryptGetProvParam(prov.get(), PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(found), &n, flags)) return false;
      if (name == found) return true;
    }
  };
  EXPECT_TRUE(listed(CRYPT_MACHINE_KEYSET));
  prov.Release();
  Prov userHive;
  EXPECT_FALSE(userHive.Acquire(name.c_str(), 0));
  EXPECT_EQ(userHive.error(), DWORD(NTE_KEYSET_NOT_DEF));
  Prov again;
  ASSERT_TRUE(again.Acquire(name.c_str(), CRYPT_MACHINE_KEYSET)) << std::hex << again.error();
  EXPECT_TRUE(OpensslVerifies(pub, message, SignMessage(again.get(), message)));
  again.Release();

  HCRYPTPROV none = 0;
  ASSERT_TRUE(CryptAcquireContextA(&none, name.c_str(), kProvider, kType, CRYPT_DELETEKEYSET)) << std::hex
                                                                                                  << GetLastError();
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, path));
  EXPECT_EQ(Registered(pair), tcm::TSP_E_PS_KEY_NOTFOUND);
  EXPECT_EQ(Registered(root), tcm::TSP_E_PS_KEY_NOTFOUND);
}

// CPHashSessionKey adds the key's blob (as the key object reports it) to the hash; CPSetHashParam
// sets the value that a signature then signs. The session key part goes to the entry points, whose
// key handles are the provider's own handles in this process, so that the test reads the blob.
TEST_F(CryptmodE2E, HashingASessionKeyAndSettingAHashValueMatchOpenssl) {
  Prov prov;
  ASSERT_TRUE(prov.Acquire("hash-params", CRYPT_NEWKEYSET));
  ASSERT_NO_FATAL_FAILURE(AddSignaturePair(prov.get()));
  {
    const HCRYPTPROV h = AcquireDirect("hash-params");
    ASSERT_NE(h, 0u) << std::hex << GetLastError();
    HCRYPTKEY sms4 = 0;
    ASSERT_TRUE(Entry<GenKey>("CPGenKey")(h, kCalgSms4, 0, &sms4)) << std::hex << GetLastError();
    UINT32 blobSize = 0;
    BYTE* blob = nullptr;
    ASSERT_EQ(Tspi_GetAttribData(TSM_HOBJECT(sms4), 0x40, 8, &blobSize, &blob), 0u);
    const Bytes keyBlob(blob, blob + blobSize);
    ASSERT_FALSE(keyBlob.empty());
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(Entry<CreateHash>("CPCreateHash")(h, kCalgSm3, 0, 0, &hash));
    EXPECT_FALSE(Entry<HashSessionKey>("CPHashSessionKey")(h, hash, sms4, 1));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_FLAGS));
    EXPECT_FALSE(Entry<HashSessionKey>("CPHashSessionKey")(h, hash, 0x7777, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_HASH)) << "an unknown key";
    ASSERT_TRUE(Entry<HashSessionKey>("CPHashSessionKey")(h, hash, sms4, 0)) << std::hex << GetLastError();
    Bytes value(32);
    DWORD n = 32;
    ASSERT_TRUE(Entry<GetHashParam>("CPGetHashParam")(h, hash, HP_HASHVAL, value.data(), &n, 0));
    EXPECT_EQ(value, ref::sm3(keyBlob));
    EXPECT_TRUE(Entry<Release>("CPReleaseContext")(h, 0));
  }

  HCRYPTHASH hash = 0;
  Bytes value(32);
  DWORD n = 32;
  const Bytes given = ref::sm3(Msg("a value computed elsewhere"));
  ASSERT_TRUE(CryptCreateHash(prov.get(), kCalgSm3, 0, 0, &hash));
  ASSERT_TRUE(CryptSetHashParam(hash, HP_HASHVAL, given.data(), 0)) << std::hex << GetLastError();
  n = 32;
  ASSERT_TRUE(CryptGetHashParam(hash, HP_HASHVAL, value.data(), &n, 0));
  EXPECT_EQ(value, given);
  Bytes signature(64);
  n = 64;
  ASSERT_TRUE(CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, signature.data(), &n)) << std::hex << GetLastError();
  const ref::Key pub = ref::sm2FromPublic(SignaturePublicKey("hash-params"));
  ASSERT_TRUE(pub);
  EXPECT_TRUE(ref::sm2VerifyDigest(pub.get(), given, signature)) << "the value set is the value signed";
  CryptDestroyHash(hash);
}

// CPGetUserKey: a kind the container has no pair of gives NTE_NO_KEY, an unknown kind
// NTE_BAD_FLAGS (through the entry point: CryptoAPI passes the kind on unchecked).
TEST_F(CryptmodE2E, AUserKeyThatIsMissingOrOfAnUnknownKindIsRefused) {
  Prov prov;
  const HCRYPTPROV h = NewContainerDirect(prov, "no-pairs");
  ASSERT_NE(h, 0u) << std::hex << GetLastError();
  const struct {
    DWORD spec;
    DWORD error;
  } cases[] = {{AT_SIGNATURE, DWORD(NTE_NO_KEY)}, {AT_KEYEXCHANGE, DWORD(NTE_NO_KEY)}, {3, DWORD(NTE_BAD_FLAGS)},
               {0, DWORD(NTE_BAD_FLAGS)}};
  for (const auto& c : cases) {
    HCRYPTKEY key = 0x5555;
    EXPECT_FALSE(Entry<GetUserKey>("CPGetUserKey")(h, c.spec, &key)) << c.spec;
    EXPECT_EQ(GetLastError(), c.error) << c.spec;
    EXPECT_EQ(key, HCRYPTKEY(0x5555)) << "nothing written";
  }
  EXPECT_TRUE(Entry<Release>("CPReleaseContext")(h, 0));
}

// The owner secret and the PINs carry their length in the flags: a claimed length above what a
// secret may be is refused before a byte is read. The 1-byte buffers end at a page that cannot be
// read, so a read past them would end the test.
TEST_F(CryptmodE2E, SecretLengthsClaimedInTheFlagsAreBounded) {
  Prov keepLoaded;
  const HCRYPTPROV h = NewContainerDirect(keepLoaded, "claimed");
  ASSERT_NE(h, 0u) << std::hex << GetLastError();
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  const DWORD page = info.dwPageSize;
  auto* pages = static_cast<BYTE*>(VirtualAlloc(nullptr, 2 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(pages, nullptr);
  DWORD old = 0;
  ASSERT_TRUE(VirtualProtect(pages + page, page, PAGE_NOACCESS, &old));
  BYTE* last = pages + page - 1;
  *last = 'x';
  BYTE* last256 = pages + page - 256;
  const auto set = Entry<SetProvParam>("CPSetProvParam");
  const struct {
    const char* what;
    DWORD param;
    const BYTE* data;
    DWORD flags;
    DWORD error;
  } cases[] = {
      {"owner secret of 4095 bytes", 0x80000001, last, 4095, DWORD(NTE_BAD_LEN)},
      {"owner secret of 256 MiB", 0x80000001, last, 0x10000000, DWORD(NTE_BAD_LEN)},
      {"signature PIN of 257 bytes", kPpSignaturePin, last, 257, DWORD(NTE_BAD_LEN)},
      {"exchange PIN of 4 GiB less one", 0x80000003, last, 0xFFFFFFFF, DWORD(NTE_BAD_LEN)},
      {"PIN change record claimed shorter than its first length", kPpChangeSignaturePin, last, 3, DWORD(NTE_BAD_DATA)},
      {"signature PIN of 256 bytes, the longest", kPpSignaturePin, last256, 256, 0},
      {"owner secret of 1 byte", 0x80000001, last, 1, 0},
  };
  for (const auto& c : cases) {
    SetLastError(0);
    const BOOL ok = set(h, c.param, c.data, c.flags);
    EXPECT_EQ(ok, c.error == 0) << c.what;
    if (c.error) {
      EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
  }
  EXPECT_TRUE(Entry<Release>("CPReleaseContext")(h, 0));
  VirtualFree(pages, 0, MEM_RELEASE);
}

}  // namespace

namespace {

using Decrypt = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY, HCRYPTHASH, BOOL, DWORD, BYTE*, DWORD*);
using ExportKey = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*);
using ImportKey = BOOL(WINAPI*)(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*);

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

}  // namespace

// Two key handles of one container key pair (each CPGetUserKey, and the pair CPGenKey made, name
// the provider's one object of the registration): destroying one leaves the other usable, and
// once both are destroyed nothing of either call is left open.
TEST_F(CryptmodE2E, TwoUserKeyHandlesOfOneKeyPairLiveUntilEachIsDestroyed) {
  Prov keepLoaded;
  const HCRYPTPROV h = NewContainerDirect(keepLoaded, "two-user-keys");
  ASSERT_NE(h, 0u) << std::hex << GetLastError();
  HCRYPTKEY made = 0, once = 0;
  ASSERT_TRUE(Entry<GenKey>("CPGenKey")(h, AT_SIGNATURE, 0, &made)) << std::hex << GetLastError();
  // Once before the mark: a destruction may give a handle to the policy the context keeps.
  ASSERT_TRUE(Entry<GetUserKey>("CPGetUserKey")(h, AT_SIGNATURE, &once)) << std::hex << GetLastError();
  ASSERT_TRUE(Entry<DestroyKey>("CPDestroyKey")(h, once));
  const HCRYPTHASH before = MarkHandles(h);
  HCRYPTKEY first = 0, second = 0;
  ASSERT_TRUE(Entry<GetUserKey>("CPGetUserKey")(h, AT_SIGNATURE, &first)) << std::hex << GetLastError();
  ASSERT_TRUE(Entry<GetUserKey>("CPGetUserKey")(h, AT_SIGNATURE, &second)) << std::hex << GetLastError();
  const auto algid = [&](HCRYPTKEY key) {
    DWORD v = 0, n = sizeof v;
    return Entry<GetKeyParam>("CPGetKeyParam")(h, key, KP_ALGID, reinterpret_cast<BYTE*>(&v), &n, 0) ? v : 0;
  };
  ASSERT_TRUE(Entry<DestroyKey>("CPDestroyKey")(h, first));
  EXPECT_EQ(algid(second), kCalgSm2Sign) << "the second handle died with the first: " << std::hex << GetLastError();
  EXPECT_EQ(algid(made), kCalgSm2Sign) << "the generated pair's handle died with a user key";
  EXPECT_TRUE(Entry<DestroyKey>("CPDestroyKey")(h, second)) << std::hex << GetLastError();
  EXPECT_TRUE(Entry<DestroyKey>("CPDestroyKey")(h, made)) << std::hex << GetLastError();
  EXPECT_FALSE(Entry<DestroyKey>("CPDestroyKey")(h, made)) << "every handle destroyed once";
  EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEY));
  const std::vector<HCRYPTHASH> open = OpenBetween(before, MarkHandles(h));
  EXPECT_TRUE(open.empty()) << open.size() << " objects of the two user keys still open";
  EXPECT_TRUE(Entry<Release>("CPReleaseContext")(h, 0));
}

// Calls that fail, and imports whose key is destroyed, leave no object of theirs open in the
// context: a context that lives long (the broker's) must not grow with them. Each row runs once
// (which may give a handle to something the context keeps), then three times between two marks.
TEST_F(CryptmodE2E, FailedCallsAndDestroyedImportsLeaveNoObjectsBehind) {
  Prov keepLoaded;
  const HCRYPTPROV h = NewContainerDirect(keepLoaded, "failing-calls");
  ASSERT_NE(h, 0u) << std::hex << GetLastError();
  HCRYPTKEY sms4 = 0, exchange = 0, signature = 0;
  ASSERT_TRUE(Entry<GenKey>("CPGenKey")(h, kCalgSms4, 0, &sms4)) << std::hex << GetLastError();
  ASSERT_TRUE(Entry<GenKey>("CPGenKey")(h, AT_KEYEXCHANGE, 0, &exchange)) << std::hex << GetLastError();
  ASSERT_TRUE(Entry<GenKey>("CPGenKey")(h, AT_SIGNATURE, 0, &signature)) << std::hex << GetLastError();
  Bytes publicBlob(256);
  DWORD publicSize = DWORD(publicBlob.size());
  ASSERT_TRUE(Entry<ExportKey>("CPExportKey")(h, signature, 0, PUBLICKEYBLOB, 0, publicBlob.data(), &publicSize));
  publicBlob.resize(publicSize);
  // An SMS4 package that no key converts: 8 bytes of migrated data, 8 of encrypted key.
  Bytes badPackage = Le32(3);
  for (const Bytes& part : {Le32(8), Bytes(8, 0x5A), Le32(8), Bytes(8, 0xA5)})
    badPackage.insert(badPackage.end(), part.begin(), part.end());

  struct Row {
    const char* what;
    std::function<BOOL()> call;
    bool succeeds;
  };
  const Row rows[] = {
      {"decryption of a ciphertext of 17 bytes",
       [&] {
         Bytes data(17, 0x11);
         DWORD n = DWORD(data.size());
         return Entry<Decrypt>("CPDecrypt")(h, sms4, 0, TRUE, 0, data.data(), &n);
       },
       false},
      {"encryption of 5 bytes that are not the last",
       [&] {
         Bytes data(64, 0x22);
         DWORD n = 5;
         return Entry<Encrypt>("CPEncrypt")(h, sms4, 0, FALSE, 0, data.data(), &n, DWORD(data.size()));
       },
       false},
      {"import of a package no key converts",
       [&] {
         HCRYPTKEY k = 0;
         return Entry<ImportKey>("CPImportKey")(h, badPackage.data(), DWORD(badPackage.size()), exchange, 0, &k);
       },
       false},
      {"import of a public key, destroyed",
       [&] {
         HCRYPTKEY k = 0;
         return Entry<ImportKey>("CPImportKey")(h, publicBlob.data(), DWORD(publicBlob.size()), 0, 0, &k) &&
                Entry<DestroyKey>("CPDestroyKey")(h, k);
       },
       true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.call(), row.succeeds ? TRUE : FALSE) << row.what;
    const HCRYPTHASH before = MarkHandles(h);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(row.call(), row.succeeds ? TRUE : FALSE) << row.what;
    const std::vector<HCRYPTHASH> open = OpenBetween(before, MarkHandles(h));
    EXPECT_TRUE(open.empty()) << row.what << ": " << open.size() << " objects still open, the first " << std::hex
                              << (open.empty() ? 0 : open.front());
  }
  EXPECT_TRUE(Entry<Release>("CPReleaseContext")(h, 0));
}

// The last release of a context lets go of it even when a close on the way fails (here its
// storage master key was closed behind its back): the handle is gone and so is its Tspi context,
// instead of a record that no release can ever take away.
TEST_F(CryptmodE2E, AReleaseWhoseCloseFailsStillLetsGoOfTheContext) {
  Prov keepLoaded;
  ASSERT_TRUE(keepLoaded.Acquire("release-fails", CRYPT_NEWKEYSET)) << std::hex << keepLoaded.error();
  const HCRYPTPROV h = AcquireOwn("release-fails");
  ASSERT_NE(h, 0u) << std::hex << GetLastError();
  // Handle values count up: the context's Tspi context is the newest one below a mark, and its
  // storage master key the first key object after it.
  const HCRYPTHASH mark = MarkHandles(h);
  TSM_HCONTEXT tspi = 0;
  for (HCRYPTHASH v = mark - 1; v > 0 && !tspi; --v) {
    TSM_HTCM tcm = 0;
    if (Tspi_Context_GetTCMObject(TSM_HCONTEXT(v), &tcm) == 0) tspi = TSM_HCONTEXT(v);
  }
  ASSERT_NE(tspi, 0u);
  TSM_HKEY smk = 0;
  for (HCRYPTHASH v = tspi + 1; v < mark && !smk; ++v) {
    UINT32 usage = 0;
    if (Tspi_GetAttribUint32(TSM_HOBJECT(v), 0x80, 0x100, &usage) == 0) smk = TSM_HKEY(v);
  }
  ASSERT_NE(smk, 0u);
  ASSERT_EQ(Tspi_Context_CloseObject(tspi, smk), 0u);

  EXPECT_FALSE(Entry<Release>("CPReleaseContext")(h, 0));
  EXPECT_EQ(GetLastError(), DWORD(NTE_FAIL)) << "the failed close is reported";
  EXPECT_FALSE(Entry<Release>("CPReleaseContext")(h, 0));
  EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_UID)) << "the context is gone all the same";
  TSM_HTCM tcm = 0;
  EXPECT_EQ(Tspi_Context_GetTCMObject(tspi, &tcm), tcm::TSP_E_INVALID_HANDLE) << "and so is its Tspi context";
}

// A process that serves several clients (the broker) acquires contexts of their own: such a
// context is never handed to another acquisition, nor is an open one handed to it, so what one
// client caches in its context (here a PIN) is not used by another. Ordinary acquisitions of the
// process still share theirs.
TEST_F(CryptmodE2E, ContextsOfTheirOwnAreNeverShared) {
  Prov keepLoaded;
  ASSERT_TRUE(keepLoaded.Acquire("own-contexts", CRYPT_NEWKEYSET)) << std::hex << keepLoaded.error();
  const HCRYPTPROV a = AcquireOwn("own-contexts"), b = AcquireOwn("own-contexts");
  const HCRYPTPROV plain = AcquireDirect("own-contexts"), plain2 = AcquireDirect("own-contexts");
  for (HCRYPTPROV h : {a, b, plain, plain2}) ASSERT_NE(h, 0u);
  EXPECT_EQ(plain, plain2) << "ordinary acquisitions share one context";
  EXPECT_NE(a, b);
  EXPECT_NE(a, plain);
  EXPECT_NE(b, plain);

  const Bytes pin = Msg("the first client's");
  ASSERT_TRUE(Entry<SetProvParam>("CPSetProvParam")(a, kPpSignaturePin, pin.data(), DWORD(pin.size())));
  HCRYPTKEY pair = 0;
  ASSERT_TRUE(Entry<GenKey>("CPGenKey")(a, AT_SIGNATURE, 0, &pair)) << std::hex << GetLastError();
  const auto signs = [&](HCRYPTPROV h) {
    const HCRYPTHASH hash = MarkHandles(h);
    BYTE sig[64];
    DWORD n = sizeof sig;
    return Entry<HashData>("CPHashData")(h, hash, pin.data(), DWORD(pin.size()), 0) &&
           Entry<SignHash>("CPSignHash")(h, hash, AT_SIGNATURE, nullptr, 0, sig, &n);
  };
  EXPECT_TRUE(signs(a)) << "signed under the PIN it cached: " << std::hex << GetLastError();
  EXPECT_FALSE(signs(b)) << "another context of its own signed with the first one's PIN";
  EXPECT_FALSE(signs(plain)) << "an ordinary context signed with the PIN of a context of its own";
  for (HCRYPTPROV h : {a, b, plain, plain2}) EXPECT_TRUE(Entry<Release>("CPReleaseContext")(h, 0));
}

namespace {

// ---- threads of one process on one container ----------------------------------------------------

// How the threads reach the container: one HCRYPTPROV for all, or an acquisition of their own each
// (which shares the process's one context of the container).
enum class Sharing { kOneHandle, kAcquisitionPerThread };
// What each thread does over and over: signs with a hash of its own; decrypts with the one key
// handle of the exchange pair the test took (CryptGetUserKey); or takes the signature pair as a
// user key of its own, reads its algorithm, signs and destroys the key.
enum class Work { kSigning, kDecryptingWithOneKeyHandle, kSigningWithUserKeys };

const char* Named(Sharing s) { return s == Sharing::kOneHandle ? "one HCRYPTPROV" : "an acquisition per thread"; }
const char* Named(Work w) {
  return w == Work::kSigning                      ? "signing"
         : w == Work::kDecryptingWithOneKeyHandle ? "decrypting with one user key handle"
                                                  : "signing with user keys taken and destroyed";
}

// What one thread did: its signatures (message, signature), its decryptions, and its failed calls.
struct ThreadWork {
  std::vector<std::pair<Bytes, Bytes>> signatures;
  int decryptions = 0;
  std::vector<std::string> failures;
  void Failed(const char* step) {
    char line[96];
    std::snprintf(line, sizeof line, "%s: %08lX", step, static_cast<unsigned long>(GetLastError()));
    failures.push_back(line);
  }
};

// One round of a thread's work; false after a failed call (noted in `out`).
bool WorkOnce(Work work, HCRYPTPROV prov, HCRYPTKEY exchange, const Bytes& cipher, const Bytes& plain, int thread,
              int round, ThreadWork& out) {
  if (work == Work::kDecryptingWithOneKeyHandle) {
    Bytes data = cipher;
    DWORD n = DWORD(data.size());
    if (!CryptDecrypt(exchange, 0, TRUE, 0, data.data(), &n)) {
      out.Failed("CryptDecrypt");
      return false;
    }
    data.resize(n);
    if (data != plain) {
      out.failures.push_back("a decryption gave other bytes");
      return false;
    }
    ++out.decryptions;
    return true;
  }
  HCRYPTKEY userKey = 0;
  if (work == Work::kSigningWithUserKeys) {
    if (!CryptGetUserKey(prov, AT_SIGNATURE, &userKey)) {
      out.Failed("CryptGetUserKey");
      return false;
    }
    if (Algid(userKey) != kCalgSm2Sign) out.Failed("CryptGetKeyParam");
  }
  const Bytes message = Msg(("thread " + std::to_string(thread) + " round " + std::to_string(round)).c_str());
  DWORD error = 0;
  const Bytes signature = SignMessage(prov, message, &error);
  if (signature.empty()) {
    SetLastError(error);
    out.Failed("CryptSignHash");
  } else {
    out.signatures.emplace_back(message, signature);
  }
  if (userKey && !CryptDestroyKey(userKey)) out.Failed("CryptDestroyKey");
  return out.failures.empty();
}

// The chip's loaded key handles, read through the test's own path to it.
std::vector<uint32_t> ChipLoadedKeys() {
  std::vector<uint32_t> keys;
  if (Tddli_Open() != 0) return {0xFFFFFFFF};
  vctest::ChipAdmin chip;
  if (!chip.LoadedKeys(keys)) keys = {0xFFFFFFFF};
  Tddli_Close();
  std::sort(keys.begin(), keys.end());
  return keys;
}

constexpr DWORD kThreadRunMs = 1500;  // each case's threads work together this long
constexpr int kThreadMinRounds = 3;   // and each does this many rounds at least, however loaded the machine

}  // namespace

// Threads of one process use one container at once, as servers signing from a thread pool do:
// 2 and 4 threads, through one HCRYPTPROV or an acquisition each, signing, decrypting with one
// key handle, or signing with user keys they take and destroy; one thread alone as the control.
// No call fails, the process lives, OpenSSL verifies every signature with the container's key,
// and the chip holds the keys it held before.
TEST_F(CryptmodE2E, ThreadsSharingOneContainerSignAndDecryptWithoutAFailedCall) {
  const char* container = "threads-at-work";
  Prov made;
  ASSERT_TRUE(made.Acquire(container, CRYPT_NEWKEYSET)) << std::hex << made.error();
  ASSERT_NO_FATAL_FAILURE(AddSignaturePair(made.get()));
  HCRYPTKEY pair = 0;
  ASSERT_TRUE(CryptGenKey(made.get(), AT_KEYEXCHANGE, 0, &pair)) << std::hex << GetLastError();
  const Bytes plain = Msg("decrypted by every thread");
  Bytes cipher = plain;
  cipher.resize(plain.size() + 128);
  DWORD n = DWORD(plain.size());
  ASSERT_TRUE(CryptEncrypt(pair, 0, TRUE, 0, cipher.data(), &n, DWORD(cipher.size()))) << std::hex << GetLastError();
  cipher.resize(n);
  CryptDestroyKey(pair);
  const Bytes pub = SignaturePublicKey(container);
  ASSERT_EQ(pub.size(), 65u);

  struct Case {
    int threads;
    Sharing sharing;
    Work work;
  };
  std::vector<Case> cases;
  for (const Work work : {Work::kSigning, Work::kDecryptingWithOneKeyHandle, Work::kSigningWithUserKeys}) {
    cases.push_back({1, Sharing::kOneHandle, work});  // the control
    for (const int threads : {2, 4}) {
      for (const Sharing sharing : {Sharing::kOneHandle, Sharing::kAcquisitionPerThread})
        cases.push_back({threads, sharing, work});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.threads) + " threads, " + Named(c.sharing) + ", " + Named(c.work));
    const std::vector<uint32_t> loadedBefore = ChipLoadedKeys();
    std::vector<Prov> provs(c.sharing == Sharing::kOneHandle ? 1 : size_t(c.threads));
    for (Prov& p : provs) ASSERT_TRUE(p.Acquire(container, 0)) << std::hex << p.error();
    HCRYPTKEY exchange = 0;
    ASSERT_TRUE(CryptGetUserKey(provs[0].get(), AT_KEYEXCHANGE, &exchange)) << std::hex << GetLastError();
    std::vector<ThreadWork> done(size_t(c.threads));
    std::atomic<bool> go{false};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kThreadRunMs);
    std::vector<std::thread> threads;
    for (int t = 0; t < c.threads; ++t) {
      const HCRYPTPROV prov = provs[provs.size() == 1 ? 0 : size_t(t)].get();
      threads.emplace_back([&, t, prov] {
        while (!go) std::this_thread::yield();
        for (int round = 0; round < kThreadMinRounds || std::chrono::steady_clock::now() < end; ++round) {
          if (!WorkOnce(c.work, prov, exchange, cipher, plain, t, round, done[size_t(t)])) break;
        }
      });
    }
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_TRUE(CryptDestroyKey(exchange));

    for (size_t t = 0; t < done.size(); ++t) {
      const ThreadWork& w = done[t];
      EXPECT_TRUE(w.failures.empty()) << "thread " << t << ": " << w.failures.size() << " failed calls, the first "
                                      << (w.failures.empty() ? "" : w.failures.front());
      EXPECT_GT(w.signatures.size() + size_t(w.decryptions), 0u) << "thread " << t << " did nothing";
      size_t bad = 0;
      for (const auto& [message, signature] : w.signatures) bad += OpensslVerifies(pub, message, signature) ? 0 : 1;
      EXPECT_EQ(bad, 0u) << "thread " << t << ": signatures OpenSSL refuses, of " << w.signatures.size();
    }
    EXPECT_EQ(ChipLoadedKeys(), loadedBefore) << "the chip's loaded keys";
  }
}

// A release of a context while another thread works on it (the context's last use; here a
// context of its own): the release waits for the call that runs, and every later call of the
// thread is refused with NTE_BAD_UID, never made through a freed context. Every signature made
// before verifies.
TEST_F(CryptmodE2E, AReleaseWhileAnotherThreadSignsLetsTheRunningCallEnd) {
  Prov keepLoaded;
  ASSERT_TRUE(keepLoaded.Acquire("released-under-a-thread", CRYPT_NEWKEYSET)) << std::hex << keepLoaded.error();
  ASSERT_NO_FATAL_FAILURE(AddSignaturePair(keepLoaded.get()));
  const Bytes pub = SignaturePublicKey("released-under-a-thread");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const HCRYPTPROV h = AcquireOwn("released-under-a-thread");
    ASSERT_NE(h, 0u) << std::hex << GetLastError();
    std::atomic<int> signatures{0};
    std::atomic<bool> stopped{false};
    std::vector<std::pair<Bytes, Bytes>> made;
    DWORD refusal = 0;
    std::thread signer([&] {
      const struct Stop {
        std::atomic<bool>& s;
        ~Stop() { s = true; }
      } stop{stopped};
      for (int i = 0;; ++i) {
        HCRYPTHASH hash = 0;
        const Bytes message = Msg(("before the release " + std::to_string(i)).c_str());
        Bytes sig(64);
        DWORD n = DWORD(sig.size());
        if (!Entry<CreateHash>("CPCreateHash")(h, kCalgSm3, 0, 0, &hash) ||
            !Entry<HashData>("CPHashData")(h, hash, message.data(), DWORD(message.size()), 0) ||
            !Entry<SignHash>("CPSignHash")(h, hash, AT_SIGNATURE, nullptr, 0, sig.data(), &n)) {
          refusal = GetLastError();
          return;
        }
        made.emplace_back(message, sig);
        ++signatures;
      }
    });
    while (signatures < 3 + round && !stopped) Sleep(1);
    EXPECT_TRUE(Entry<Release>("CPReleaseContext")(h, 0)) << std::hex << GetLastError();
    signer.join();
    EXPECT_EQ(refusal, DWORD(NTE_BAD_UID));
    for (const auto& [message, signature] : made) EXPECT_TRUE(OpensslVerifies(pub, message, signature));
  }
}

namespace {

// The lock of the user's key registration file held for the guard's life (the lock byte of its lock
// file, behind the change count), as another process that registers a key holds it: a
// registration waits for it, at most the lock's bound (5 s).
class HeldRegistrationLock {
 public:
  HeldRegistrationLock() {
    wchar_t appData[MAX_PATH] = {};
    if (!GetEnvironmentVariableW(L"APPDATA", appData, MAX_PATH)) return;
    const std::wstring path = std::wstring(appData) + L"\\Provstore\\TSPReg.dat.lock";
    file_ = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, 0, nullptr);
    OVERLAPPED at{};
    at.Offset = kLockByte;
    held_ = file_ != INVALID_HANDLE_VALUE &&
            LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
  }
  HeldRegistrationLock(const HeldRegistrationLock&) = delete;
  HeldRegistrationLock& operator=(const HeldRegistrationLock&) = delete;
  ~HeldRegistrationLock() {
    LetGo();
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  bool held() const { return held_; }
  void LetGo() {
    OVERLAPPED at{};
    at.Offset = kLockByte;
    if (held_) UnlockFileEx(file_, 0, 1, 0, &at);
    held_ = false;
  }

 private:
  static constexpr DWORD kLockByte = 8;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  bool held_ = false;
};

}  // namespace

// A key pair generation holds the container's lock until the pair it wrapped under the user root
// key is registered below that root key and named by the container: it still holds it while the
// registration waits for the registration file's lock (held here as another process would hold
// it), so that no restore in another process can switch the container in between.
TEST_F(CryptmodE2E, AKeyPairGenerationHoldsTheContainerLockUntilThePairIsRegistered) {
  const char* container = "registered-under-the-lock";
  Prov open;
  ASSERT_TRUE(open.Acquire(container, CRYPT_NEWKEYSET)) << std::hex << open.error();
  for (const DWORD spec : {DWORD(AT_SIGNATURE), DWORD(AT_KEYEXCHANGE)}) {
    SCOPED_TRACE(spec == AT_SIGNATURE ? "signature pair" : "exchange pair");
    HeldRegistrationLock registrations;
    ASSERT_TRUE(registrations.held());
    DWORD generation = 1;
    std::thread generate([&] {
      HCRYPTKEY key = 0;
      generation = CryptGenKey(open.get(), spec, 0, &key) ? 0 : GetLastError();
      if (key) CryptDestroyKey(key);
    });
    Sleep(1500);  // the generation's chip work takes a fraction of this: it waits to register now
    const HANDLE mutex = CreateMutexA(nullptr, FALSE, "REGISTERED-UNDER-THE-LOCK");
    const DWORD wait = WaitForSingleObject(mutex, 0);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(mutex);
    CloseHandle(mutex);
    registrations.LetGo();
    generate.join();
    EXPECT_EQ(wait, DWORD(WAIT_TIMEOUT)) << "the container's lock was free while the pair waited to be registered";
    EXPECT_EQ(generation, 0u) << std::hex << generation;
  }
  const Bytes message = Msg("registered under the lock");
  EXPECT_TRUE(OpensslVerifies(SignaturePublicKey(container), message, SignMessage(open.get(), message)));
}
