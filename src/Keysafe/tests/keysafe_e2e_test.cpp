// Keysafe.dll under Wine against the core service and two simulated chips. A user container laid
// out in the registry as the CryptoAPI provider does (user root key under the storage master key,
// a migratable signature and exchange key pair under it, all made and registered through the Tspi
// functions) is backed up on chip A; "machine B" (chip B, owned with its own storage master key,
// with no container tree and no registration file of A's) restores it, and the restored signature
// key signs what OpenSSL verifies with A's public key. Refused restores (wrong password, damaged
// blobs, a conversion failing half-way) change neither the registry nor the registration file; a
// blob naming another container leaves the container whose keys it carries as it was. A restore
// replaces the earlier registrations of the keys it restores that no container names, and keeps
// every registration of a key the blob does not hold. The tests' build of the library
// (KeysafeFaults.dll) makes a restore fail or throw at each step after its first change, or lets
// a test change the registrations between two steps: every such restore is undone, or says that
// it could not be. A restore whose process the tests' build ends at each step (nothing undone)
// leaves a name that the next CryptoAPI deletion or restore clears, with no registration that no
// container names. A CryptoAPI context held open across a restore in another process (finished, or
// ended inside its rewrite) uses the container as it is at its next call, and every key pair it
// makes or changes works in a fresh process.
//
// Two chips: the test group's simulator fixture runs a second chip with a state of its own; the
// test points the device driver library at one or the other (HKLM\SOFTWARE\KOLVA\TSM\TCS
// "SimulatorEndpoint") while no core service runs, so the next service started talks to it.
#include <windows.h>
#include <wincrypt.h>
#include <objbase.h>
#include <rpc.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "bridgesvc/entry_points.h"
#include "chip_admin.h"
#include "crypto.h"
#include "keysafe/backup_blob.h"
#include "openssl_ref.h"
#include "provcall/tspi.h"
#include "tcm/container_name.h"
#include "tcm/container_rewrite.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"
#include "tcmtest/core_service.h"
#include "tcmtest/held_mutex.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/two_chips.h"
#include "tcmtest/win_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace kbr = bridgesvc::kbr;

constexpr UINT32 kTypePolicy = 1, kTypeHash = 5, kTypeKey = 10;
constexpr UINT32 kInitSmk = 0x04000000, kInitRootKey = 0x820, kInitSign = 0x18, kInitExchange = 0x58;
constexpr UINT32 kModeValue = 0x1000, kModePlain = 0x1800;
constexpr TSM_UUID kSmkUuid = {0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 1}};
constexpr char kContainers[] = "SOFTWARE\\Cryptmod\\Corvane CSP Containers";
const wchar_t kOwnerA[] = L"owner of chip A", kOwnerB[] = L"owner of chip B", kBackupPassword[] = L"blob secret";
const Bytes kUserId = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

Bytes Ansi(const wchar_t* w) {
  Bytes b;
  for (; *w; ++w) b.push_back(static_cast<uint8_t>(*w));
  return b;
}

// ---- the machine's state: container tree in both hives and the user's registration file ----

using State = std::map<std::string, Bytes>;

void WalkKey(HKEY hive, const std::string& label, const std::string& path, State& out) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(hive, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return;
  char name[512];
  BYTE data[4096];
  for (DWORD i = 0;; ++i) {
    DWORD nameLength = sizeof name, dataLength = sizeof data, type = 0;
    if (RegEnumValueA(k, i, name, &nameLength, nullptr, &type, data, &dataLength) != ERROR_SUCCESS) break;
    Bytes v = {static_cast<uint8_t>(type)};
    v.insert(v.end(), data, data + dataLength);
    out[label + "\\" + path + "\\" + name] = v;
  }
  std::vector<std::string> subkeys;
  for (DWORD i = 0;; ++i) {
    DWORD nameLength = sizeof name;
    if (RegEnumKeyExA(k, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subkeys.emplace_back(name, nameLength);
  }
  RegCloseKey(k);
  for (const std::string& s : subkeys) {
    out[label + "\\" + path + "\\" + s + "\\"] = {};
    WalkKey(hive, label, path + "\\" + s, out);
  }
}

std::wstring RegistrationFile() {
  wchar_t appData[MAX_PATH] = {};
  SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData);
  return std::wstring(appData) + L"\\Provstore\\TSPReg.dat";
}

Bytes FileBytes(const std::wstring& path) {
  std::ifstream f(std::filesystem::path(path), std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

State MachineState() {
  State s;
  WalkKey(HKEY_LOCAL_MACHINE, "HKLM", kContainers, s);
  WalkKey(HKEY_CURRENT_USER, "HKCU", kContainers, s);
  s["file"] = FileBytes(RegistrationFile());
  return s;
}

void ForgetMachine() {
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, kContainers);
  RegDeleteTreeA(HKEY_CURRENT_USER, kContainers);
  std::error_code ec;
  std::filesystem::remove(std::filesystem::path(RegistrationFile()), ec);
}

std::string ContainerPath(const std::string& name) { return std::string(kContainers) + "\\" + name; }

Bytes ReadValue(HKEY hive, const std::string& path, const char* value) {
  BYTE data[4096];
  DWORD n = sizeof data;
  if (RegGetValueA(hive, path.c_str(), value, RRF_RT_ANY, nullptr, data, &n) != ERROR_SUCCESS) return {};
  return Bytes(data, data + n);
}

TSM_UUID UuidOf(const Bytes& b) {
  TSM_UUID u{};
  if (b.size() == sizeof u) std::memcpy(&u, b.data(), sizeof u);
  return u;
}

// ---- Tspi helpers --------------------------------------------------------------------------

class Context {
 public:
  Context() {
    EXPECT_EQ(Tspi_Context_Create(&h), 0u);
    EXPECT_EQ(Tspi_Context_Connect(h, nullptr), 0u);
  }
  ~Context() { Tspi_Context_Close(h); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  TSM_HPOLICY Policy(UINT32 init, UINT32 mode, Bytes secret) {
    TSM_HPOLICY p = 0;
    EXPECT_EQ(Tspi_Context_CreateObject(h, kTypePolicy, init, &p), 0u);
    EXPECT_EQ(Tspi_Policy_SetSecret(p, mode, UINT32(secret.size()), secret.data()), 0u);
    return p;
  }
  void WellKnown(TSM_HOBJECT object, UINT32 init = 1) {
    EXPECT_EQ(Tspi_Policy_AssignToObject(Policy(init, kModeValue, Bytes(32, 0)), object), 0u);
  }
  TSM_HKEY Smk() {
    TSM_HKEY k = 0;
    EXPECT_EQ(Tspi_Context_CreateObject(h, kTypeKey, kInitSmk, &k), 0u);
    WellKnown(k);
    return k;
  }
  Bytes Take(UINT32 n, BYTE* p) {
    Bytes b(p, p + (p ? n : 0));
    Tspi_Context_FreeMemory(h, p);
    return b;
  }
  Bytes PublicKey(TSM_HKEY key) {
    UINT32 n = 0;
    BYTE* p = nullptr;
    EXPECT_EQ(Tspi_GetAttribData(key, 0x40, 0x10, &n, &p), 0u);
    return Take(n, p);
  }

  TSM_HCONTEXT h = 0;
};

TSM_UUID NewUuid() {
  UUID u{};
  UuidCreate(&u);
  TSM_UUID t{};
  std::memcpy(&t, &u, sizeof t);
  return t;
}

void SetBinary(HKEY hive, const std::string& path, const char* value, const Bytes& data) {
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(hive, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(k, value, 0, REG_BINARY, data.data(), DWORD(data.size())), ERROR_SUCCESS);
  RegCloseKey(k);
}
Bytes UuidBytes(const TSM_UUID& u) {
  Bytes b(sizeof u);
  std::memcpy(b.data(), &u, sizeof u);
  return b;
}

struct MadeContainer {
  Bytes signPub, exchangePub;
};

// A new key of `init` made below `parent`, used with the well-known secret (a migratable one
// also migrated with it).
TSM_HKEY CreateKey(Context& c, UINT32 init, TSM_HKEY parent) {
  TSM_HKEY key = 0;
  EXPECT_EQ(Tspi_Context_CreateObject(c.h, kTypeKey, init, &key), 0u);
  EXPECT_EQ(Tspi_SetAttribUint32(key, 0x80, 0x200, 1), 0u);
  c.WellKnown(key);
  if (init & 8) c.WellKnown(key, 2);  // migration policy of a migratable key
  EXPECT_EQ(Tspi_Key_CreateKey(key, parent, 0), 0u);
  return key;
}

// A user container as the provider creates it and generates its two exportable key pairs.
MadeContainer MakeContainer(const std::string& name, bool exchangeMigratable = true) {
  MadeContainer made;
  Context c;
  const TSM_HKEY smk = c.Smk();
  const TSM_HKEY root = CreateKey(c, kInitRootKey, smk);
  EXPECT_EQ(Tspi_Key_LoadKey(root, smk), 0u);
  UINT32 n = 0;
  BYTE* p = nullptr;
  EXPECT_EQ(Tspi_Key_GetPubKey(root, &n, &p), 0u);
  const Bytes rootPub = c.Take(n, p);
  const TSM_UUID rootUuid = NewUuid();
  EXPECT_EQ(Tspi_Context_RegisterKey(c.h, root, 1, rootUuid, 2, kSmkUuid), 0u);
  const std::string path = ContainerPath(name);
  SetBinary(HKEY_LOCAL_MACHINE, path, "Container Type", Bytes{0, 0, 0, 0});
  SetBinary(HKEY_CURRENT_USER, path + "\\UserRootKey", "User root key public info", rootPub);
  SetBinary(HKEY_CURRENT_USER, path + "\\UserRootKey", "User root key uuid", UuidBytes(rootUuid));

  struct Pair {
    UINT32 init;
    const char* subkey;
    Bytes* pub;
  } pairs[] = {{kInitSign, "KeyUsedForSign", &made.signPub},
               {exchangeMigratable ? kInitExchange : kInitExchange & ~8u, "KeyUsedForKeyExchange", &made.exchangePub}};
  for (const Pair& pair : pairs) {
    const TSM_HKEY key = CreateKey(c, pair.init, root);
    *pair.pub = c.PublicKey(key);
    const TSM_UUID uuid = NewUuid();
    SetBinary(HKEY_CURRENT_USER, path + "\\" + pair.subkey, "public key info", *pair.pub);
    SetBinary(HKEY_CURRENT_USER, path + "\\" + pair.subkey, "key uuid", UuidBytes(uuid));
    EXPECT_EQ(Tspi_Context_RegisterKey(c.h, key, 1, uuid, 1, rootUuid), 0u);
  }
  EXPECT_EQ(Tspi_Key_UnLoadKey(root), 0u);
  return made;
}

// The container's key pair of `subkey` opened as the provider opens it (root key by its public
// information, the pair by its UUID) and loaded; 0 when anything fails.
struct OpenedPair {
  Bytes pub;
  Bytes signature;  // of kMessage, when asked to sign
  Bytes decrypted;  // of the ciphertext given, when one is
  bool loaded = false;
};
const Bytes kMessage = {'r', 'e', 's', 't', 'o', 'r', 'e', 'd', ' ', 'k', 'e', 'y'};

// The registration `uuid` loaded under `root` (a key object of its parent, loaded here under the
// storage master key), signing or decrypting as asked, with the well-known secret or `pin`.
OpenedPair UseKey(Context& c, TSM_HKEY root, const TSM_UUID& uuid, bool sign, const Bytes& ciphertext,
                  const Bytes* pin = nullptr) {
  OpenedPair out;
  const TSM_HKEY smk = c.Smk();
  TSM_HKEY key = 0;
  c.WellKnown(root);
  if (Tspi_Key_LoadKey(root, smk) != 0) return out;
  if (Tspi_Context_GetKeyByUUID(c.h, 1, uuid, &key) != 0) return out;
  if (pin)
    EXPECT_EQ(Tspi_Policy_AssignToObject(c.Policy(1, kModePlain, *pin), key), 0u);
  else
    c.WellKnown(key);
  if (Tspi_Key_LoadKey(key, root) != 0) return out;
  out.loaded = true;
  out.pub = c.PublicKey(key);
  if (sign) {
    TSM_HHASH hash = 0;
    EXPECT_EQ(Tspi_Context_CreateObject(c.h, kTypeHash, 0, &hash), 0u);
    EXPECT_EQ(Tspi_SetAttribUint32(hash, 0x3000, 0, 0x5000), 0u);
    Bytes id = kUserId, message = kMessage;
    EXPECT_EQ(Tspi_Hash_SetUserMessageData(hash, key, UINT32(id.size()), id.data(), UINT32(message.size()),
                                           message.data()),
              0u);
    UINT32 n = 0;
    BYTE* p = nullptr;
    if (Tspi_Hash_Sign(hash, key, &n, &p) == 0) out.signature = c.Take(n, p);  // refused for a wrong secret
  }
  if (!ciphertext.empty()) {
    TSM_HENCDATA data = 0;
    EXPECT_EQ(Tspi_Context_CreateObject(c.h, 3, 2, &data), 0u);
    c.WellKnown(data);
    Bytes held = ciphertext;
    EXPECT_EQ(Tspi_SetAttribData(data, 8, 1, UINT32(held.size()), held.data()), 0u);
    UINT32 n = 0;
    BYTE* p = nullptr;
    EXPECT_EQ(Tspi_Data_Decrypt(data, key, 1, nullptr, &n, &p), 0u);
    out.decrypted = c.Take(n, p);
  }
  Tspi_Key_UnLoadKey(key);
  Tspi_Key_UnLoadKey(root);
  return out;
}

OpenedPair OpenPair(const std::string& name, const char* subkey, bool sign, const Bytes& ciphertext = {},
                    const Bytes* pin = nullptr) {
  const std::string path = ContainerPath(name);
  Bytes rootPub = ReadValue(HKEY_CURRENT_USER, path + "\\UserRootKey", "User root key public info");
  const Bytes uuid = ReadValue(HKEY_CURRENT_USER, path + "\\" + subkey, "key uuid");
  if (rootPub.empty() || uuid.size() != 16) return {};
  Context c;
  TSM_HKEY root = 0;
  if (Tspi_Context_GetKeyByPublicInfo(c.h, 1, 11, UINT32(rootPub.size()), rootPub.data(), &root) != 0) return {};
  return UseKey(c, root, UuidOf(uuid), sign, ciphertext, pin);
}

// The PIN of a container's key pair changed as the provider changes it: the chip gives the key a
// new secret, the new blob is registered under a new UUID below the container's user root key, the
// container names that UUID, and the old registration goes.
void ChangePin(const std::string& name, const char* subkey, const Bytes& pin) {
  const std::string path = ContainerPath(name);
  const TSM_UUID rootUuid = UuidOf(ReadValue(HKEY_CURRENT_USER, path + "\\UserRootKey", "User root key uuid"));
  const TSM_UUID oldUuid = UuidOf(ReadValue(HKEY_CURRENT_USER, path + "\\" + subkey, "key uuid"));
  Context c;
  const TSM_HKEY smk = c.Smk();
  TSM_HKEY root = 0, key = 0, gone = 0;
  ASSERT_EQ(Tspi_Context_GetKeyByUUID(c.h, 1, rootUuid, &root), 0u);
  c.WellKnown(root);
  ASSERT_EQ(Tspi_Key_LoadKey(root, smk), 0u);
  ASSERT_EQ(Tspi_Context_GetKeyByUUID(c.h, 1, oldUuid, &key), 0u);
  c.WellKnown(key);
  ASSERT_EQ(Tspi_Key_LoadKey(key, root), 0u);
  ASSERT_EQ(Tspi_ChangeAuth(key, root, c.Policy(1, kModePlain, pin)), 0u);
  const TSM_UUID newUuid = NewUuid();
  ASSERT_EQ(Tspi_Context_RegisterKey(c.h, key, 1, newUuid, 1, rootUuid), 0u);
  SetBinary(HKEY_CURRENT_USER, path + "\\" + subkey, "key uuid", UuidBytes(newUuid));
  ASSERT_EQ(Tspi_Context_UnregisterKey(c.h, 1, oldUuid, &gone), 0u);
  Tspi_Key_UnLoadKey(key);
  Tspi_Key_UnLoadKey(root);
}

// A user-storage registration opened below the parent its registration names.
OpenedPair OpenRegistered(const TSM_UUID& uuid, bool sign, const Bytes& ciphertext = {}) {
  Context c;
  TSM_UUID u = uuid;
  UINT32 n = 0;
  TSM_KM_KEYINFO* chain = nullptr;
  if (Tspi_Context_GetRegisteredKeysByUUID(c.h, 1, &u, &n, &chain) != 0 || n < 1) return {};
  const TSM_UUID parent = chain[0].parentKeyUUID;
  Tspi_Context_FreeMemory(c.h, reinterpret_cast<BYTE*>(chain));
  TSM_HKEY root = 0;
  if (Tspi_Context_GetKeyByUUID(c.h, 1, parent, &root) != 0) return {};
  return UseKey(c, root, uuid, sign, ciphertext);
}

// The "key uuid" of every key pair of every container, in either hive.
std::vector<Bytes> ContainerKeyUuids() {
  State all;
  WalkKey(HKEY_LOCAL_MACHINE, "HKLM", kContainers, all);
  WalkKey(HKEY_CURRENT_USER, "HKCU", kContainers, all);
  std::vector<Bytes> out;
  const std::string suffix = "\\key uuid";
  for (const auto& [name, value] : all) {
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.emplace_back(value.begin() + 1, value.end());  // the value's type byte dropped
  }
  return out;
}

// The user-storage registrations that hold `pub` and that no container names.
std::vector<TSM_UUID> UnnamedRegistrationsOf(const Bytes& pub) {
  const std::vector<Bytes> named = ContainerKeyUuids();
  std::vector<TSM_UUID> out;
  Context c;
  UINT32 n = 0;
  TSM_KM_KEYINFO* all = nullptr;
  if (Tspi_Context_GetRegisteredKeysByUUID(c.h, 1, nullptr, &n, &all) != 0) return out;
  for (UINT32 i = 0; i < n; ++i) {
    TSM_HKEY key = 0;
    if (Tspi_Context_GetKeyByUUID(c.h, 1, all[i].keyUUID, &key) != 0 || c.PublicKey(key) != pub) continue;
    if (std::find(named.begin(), named.end(), UuidBytes(all[i].keyUUID)) == named.end()) out.push_back(all[i].keyUUID);
  }
  Tspi_Context_FreeMemory(c.h, reinterpret_cast<BYTE*>(all));
  return out;
}

// Every user-storage registration.
std::vector<Bytes> Registered() {
  Context c;
  UINT32 n = 0;
  TSM_KM_KEYINFO* all = nullptr;
  std::vector<Bytes> out;
  if (Tspi_Context_GetRegisteredKeysByUUID(c.h, 1, nullptr, &n, &all) != 0) return out;
  for (UINT32 i = 0; i < n; ++i) out.push_back(UuidBytes(all[i].keyUUID));
  Tspi_Context_FreeMemory(c.h, reinterpret_cast<BYTE*>(all));
  return out;
}

// The user-storage registrations whose parent is the user-storage registration `parent`.
std::vector<Bytes> RegisteredBelow(const Bytes& parent) {
  Context c;
  UINT32 n = 0;
  TSM_KM_KEYINFO* all = nullptr;
  std::vector<Bytes> out;
  if (Tspi_Context_GetRegisteredKeysByUUID(c.h, 1, nullptr, &n, &all) != 0) return out;
  for (UINT32 i = 0; i < n; ++i) {
    if (all[i].persistentStorageTypeParent == 1 && UuidBytes(all[i].parentKeyUUID) == parent)
      out.push_back(UuidBytes(all[i].keyUUID));
  }
  Tspi_Context_FreeMemory(c.h, reinterpret_cast<BYTE*>(all));
  return out;
}

// The registrations made since `before` that no container names (neither as a key pair nor as
// its user root key).
std::vector<Bytes> NewUnnamedRegistrations(const std::vector<Bytes>& before) {
  State all;
  WalkKey(HKEY_LOCAL_MACHINE, "HKLM", kContainers, all);
  WalkKey(HKEY_CURRENT_USER, "HKCU", kContainers, all);
  std::vector<Bytes> named;
  for (const auto& [name, value] : all) {
    for (const std::string suffix : {"\\key uuid", "\\User root key uuid"}) {
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        named.emplace_back(value.begin() + 1, value.end());
    }
  }
  std::vector<Bytes> out;
  for (const Bytes& u : Registered()) {
    if (std::find(before.begin(), before.end(), u) == before.end() &&
        std::find(named.begin(), named.end(), u) == named.end())
      out.push_back(u);
  }
  return out;
}

bool OpensslVerifies(const Bytes& pub, const Bytes& sig) {
  const ref::Key key = ref::sm2FromPublic(pub);
  return key && sig.size() == 64 && ref::sm2VerifyMessage(key.get(), kUserId, kMessage, sig);
}

// Takes ownership of a fresh chip through the Tspi functions, as the management library does:
// the owner secret from the password, the storage master key's the well-known secret.
bool TakeOwnership(const wchar_t* password) {
  vctest::ChipAdmin chip;
  chip.Call(tcm::TCM_ORD_CreateEndorsementKeyPair,
            vctest::Join({Bytes(32, 7), vctest::Be32(11), vctest::Be16(6), vctest::Be16(1), vctest::Be32(4),
                          vctest::Be32(256)}));
  Context c;
  TSM_HTCM tcmObject = 0;
  TSM_HPOLICY owner = 0;
  Bytes secret = Ansi(password);
  if (Tspi_Context_GetTCMObject(c.h, &tcmObject) != 0 || Tspi_GetPolicyObject(tcmObject, 1, &owner) != 0 ||
      Tspi_Policy_SetSecret(owner, kModePlain, UINT32(secret.size()), secret.data()) != 0)
    return false;
  TSM_HKEY smk = 0, ek = 0;
  EXPECT_EQ(Tspi_Context_CreateObject(c.h, kTypeKey, kInitSmk, &smk), 0u);
  EXPECT_EQ(Tspi_SetAttribUint32(smk, 0x80, 0x200, 1), 0u);
  c.WellKnown(smk);
  Bytes external(32, 0x33);
  TSM_VALIDATION v{};
  v.ulExternalDataLength = 32;
  v.rgbExternalData = external.data();
  if (Tspi_TCM_GetPubEndorsementKey(tcmObject, FALSE, &v, &ek) != 0) return false;
  Tspi_Context_FreeMemory(c.h, v.rgbData);
  Tspi_Context_FreeMemory(c.h, v.rgbValidationData);
  return Tspi_TCM_TakeOwnerShip(tcmObject, smk, ek) == 0;
}

// ---- through CryptoAPI and the provider library ---------------------------------------------

constexpr char kProvider[] = "Corvane TCM CSP V1.1";
constexpr DWORD kProvType = 500;
constexpr ALG_ID kCalgSm3 = 0x8000800B;
const Bytes kCapiMessage = {'s', 'i', 'g', 'n', 'e', 'd', ' ', 't', 'h', 'r', 'o', 'u', 'g', 'h', ' ', 'C', 'A', 'P', 'I'};

// A provider context of a container, released at the end of scope.
struct Prov {
  HCRYPTPROV h = 0;
  bool Acquire(const char* container, DWORD flags) {
    return CryptAcquireContextA(&h, container, kProvider, kProvType, flags) != FALSE;
  }
  ~Prov() {
    if (h) CryptReleaseContext(h, 0);
  }
};

Bytes CapiSign(HCRYPTPROV prov, const Bytes& message) {
  HCRYPTHASH hash = 0;
  Bytes sig(128);
  DWORD n = DWORD(sig.size());
  const bool ok = CryptCreateHash(prov, kCalgSm3, 0, 0, &hash) &&
                  CryptHashData(hash, message.data(), DWORD(message.size()), 0) &&
                  CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, sig.data(), &n);
  if (hash) CryptDestroyHash(hash);
  if (!ok) return {};
  sig.resize(n);
  return sig;
}

// The provider's hashes are plain SM3 values; the chip signs that value.
bool OpensslVerifiesDigest(const Bytes& pub, const Bytes& message, const Bytes& sig) {
  const ref::Key key = ref::sm2FromPublic(pub);
  return key && sig.size() == 64 && ref::sm2VerifyDigest(key.get(), ref::sm3(message), sig);
}

// The exchange key's SM2 encryption (decrypt: the reverse), through CryptoAPI.
Bytes CapiExchange(HCRYPTPROV prov, const Bytes& data, bool encrypt) {
  HCRYPTKEY key = 0;
  if (!CryptGetUserKey(prov, AT_KEYEXCHANGE, &key)) return {};
  Bytes buf = data;
  buf.resize(data.size() + 128);
  DWORD n = DWORD(data.size());
  const bool ok = encrypt ? CryptEncrypt(key, 0, TRUE, 0, buf.data(), &n, DWORD(buf.size()))
                          : CryptDecrypt(key, 0, TRUE, 0, buf.data(), &n);
  CryptDestroyKey(key);
  if (!ok) return {};
  buf.resize(n);
  return buf;
}

// A container made through CryptoAPI with exportable key pairs on the current chip: its
// signature public key, a signature and the SM2 ciphertext of `secret` made there.
struct CapiContainer {
  Bytes signPub, signature, wrappedSecret;
};
bool MakeCapiContainer(const char* name, const Bytes& secret, CapiContainer& out) {
  Prov prov;
  HCRYPTKEY sig = 0, keyx = 0;
  if (!prov.Acquire(name, CRYPT_NEWKEYSET) || !CryptGenKey(prov.h, AT_SIGNATURE, CRYPT_EXPORTABLE, &sig) ||
      !CryptGenKey(prov.h, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &keyx))
    return false;
  CryptDestroyKey(sig);
  CryptDestroyKey(keyx);
  out.signPub = ReadValue(HKEY_CURRENT_USER, ContainerPath(name) + "\\KeyUsedForSign", "public key info");
  out.signature = CapiSign(prov.h, kCapiMessage);
  out.wrappedSecret = CapiExchange(prov.h, secret, true);
  return out.signPub.size() == 65 && !out.signature.empty() && out.wrappedSecret.size() == secret.size() + 97;
}

// ---- the library's entry points --------------------------------------------------------------

template <typename F>
F Entry(HMODULE m, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// The tests' build of the library calls a hook at each of its fault points: 0 goes on, kThrow
// has the step throw, anything else is the step's failure code.
using FaultHook = LONG(WINAPI*)(const char* point, void* context);
using SetFaultHook = void(WINAPI*)(FaultHook hook, void* context);
constexpr LONG kThrow = 0x7FFFFFFF;

struct Keysafe {
  HMODULE module = nullptr;
  kbr::BackupKey backupKey = nullptr;
  kbr::RestoreKey restoreKey = nullptr;
  kbr::CspBackupKey cspBackup = nullptr;
  kbr::CspRestoreKey cspRestore = nullptr;
  SetFaultHook setFaultHook = nullptr;  // the tests' build only
  bool Load(const wchar_t* dll = L"Keysafe.dll") {
    module = LoadLibraryW((tcmtest::BinDir() + dll).c_str());
    if (!module) return false;
    backupKey = Entry<kbr::BackupKey>(module, "TCMBackupKEY");
    restoreKey = Entry<kbr::RestoreKey>(module, "TCMRestoreKEY");
    cspBackup = Entry<kbr::CspBackupKey>(module, "CryptmodBackupKEY");
    cspRestore = Entry<kbr::CspRestoreKey>(module, "CryptmodRestoreKEY");
    setFaultHook = Entry<SetFaultHook>(module, "KeysafeSetFaultHook");
    return backupKey && restoreKey && cspBackup && cspRestore;
  }
};

// What a test's hook does at fault points: at the `skip`+1st pass of `point`, runs `effect` (when
// given) and answers `answer`; every other pass goes on.
struct Fault {
  std::string point;
  int skip = 0;
  LONG answer = 0;
  std::function<void()> effect;
  int fired = 0;
};
LONG WINAPI FaultsHook(const char* point, void* context) {
  for (Fault& f : *static_cast<std::vector<Fault>*>(context)) {
    if (f.point != point || f.fired || f.skip-- > 0) continue;
    ++f.fired;
    if (f.effect) f.effect();
    return f.answer;
  }
  return 0;
}
// The faults armed in the tests' build for the life of the object.
class ArmedFaults {
 public:
  ArmedFaults(Keysafe& ks, std::vector<Fault> faults) : ks_(ks), faults_(std::move(faults)) {
    ks_.setFaultHook(FaultsHook, &faults_);
  }
  ~ArmedFaults() { ks_.setFaultHook(nullptr, nullptr); }
  ArmedFaults(const ArmedFaults&) = delete;
  ArmedFaults& operator=(const ArmedFaults&) = delete;
  // Whether every fault was reached.
  bool AllFired() const {
    return std::all_of(faults_.begin(), faults_.end(), [](const Fault& f) { return f.fired == 1; });
  }

 private:
  Keysafe& ks_;
  std::vector<Fault> faults_;
};

LONG Restore(Keysafe& ks, const Bytes& blob, const wchar_t* password, std::string* name = nullptr,
             UINT32 capacity = 256) {
  Bytes out(256, 0);
  UINT32 n = capacity;
  const LONG rc = ks.cspRestore(kOwnerB, password, blob.data(), UINT32(blob.size()), out.data(), &n);
  if (rc == 0 && name) name->assign(out.begin(), out.begin() + n);
  return rc;
}

// A record of a blob: where its tag is, its content's span, and whether it holds records.
struct RecordAt {
  size_t at;
  uint32_t tag;
  size_t contentSize;
};
uint32_t Le32(const Bytes& b, size_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
void PutLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
// Every record of the blob, nested ones too (the body's header is skipped).
void Records(const Bytes& b, size_t from, size_t to, bool body, std::vector<RecordAt>& out) {
  size_t at = from + (body ? keysafe::kBackupHeaderSize : 0);
  while (at + 8 <= to) {
    const uint32_t tag = Le32(b, at), n = Le32(b, at + 4);
    if (at + 8 + n > to) return;
    out.push_back({at, tag, n});
    const bool nested = tag == keysafe::KB_TAG_KEYS || tag == keysafe::KB_TAG_CONTAINER || tag < 100;
    if (nested) Records(b, at + 8, at + 8 + n, tag == keysafe::KB_TAG_KEYS, out);
    at += 8 + n;
  }
}

// The blob with its container record changed (the record is not protected by the password).
template <typename Change>
Bytes Rewritten(const Bytes& blob, Change change) {
  std::vector<RecordAt> records;
  Records(blob, 0, blob.size(), false, records);
  Bytes out;
  for (const RecordAt& r : records) {
    if (r.tag != keysafe::KB_TAG_CONTAINER) continue;
    keysafe::ContainerRecord c;
    if (keysafe::ParseContainerRecord(blob.data() + r.at + 8, r.contentSize, c) != 0) return {};
    change(c);
    Bytes content;
    if (keysafe::WriteContainerRecord(c, content) != 0) return {};
    out.assign(blob.begin(), blob.begin() + r.at);
    if (keysafe::AppendBackupRecord(keysafe::KB_TAG_CONTAINER, content.data(), content.size(), out) != 0) return {};
  }
  return out;
}
Bytes Renamed(const Bytes& blob, const std::string& name) {
  return Rewritten(blob, [&](keysafe::ContainerRecord& c) { c.name.assign(name.begin(), name.end()); });
}

// The blob with its key body changed as someone who holds it can: the body read with the
// password's digest (the header carries it in clear) and written again, the container record
// kept.
Bytes WithBody(const Bytes& blob, const std::function<void(keysafe::BackupBody&)>& change) {
  tcm::Bytes body, container;
  if (keysafe::SplitBackupBlob(blob.data(), blob.size(), true, body, &container) != 0) return {};
  const Bytes password = Ansi(kBackupPassword);
  keysafe::BackupBody parsed;
  if (keysafe::ParseBackupBody(keysafe::SoftwareSm3PasswordDigest(), password.data(), password.size(), body.data(),
                               body.size(), parsed) != 0)
    return {};
  change(parsed);
  tcm::Bytes written;
  if (keysafe::WriteBackupBody(keysafe::SoftwareSm3PasswordDigest(), password.data(), password.size(), parsed,
                               written) != 0)
    return {};
  Bytes out;
  if (keysafe::AppendBackupRecord(keysafe::KB_TAG_KEYS, written.data(), written.size(), out) != 0 ||
      keysafe::AppendBackupRecord(keysafe::KB_TAG_CONTAINER, container.data(), container.size(), out) != 0)
    return {};
  return out;
}
keysafe::BackupKeyEntry CopyOf(const keysafe::BackupKeyEntry& e, uint32_t tag) {
  keysafe::BackupKeyEntry copy;
  copy.tag = tag;
  copy.migratedData = e.migratedData;
  copy.encSymKey = e.encSymKey;
  copy.publicInfo = e.publicInfo;
  copy.usageSecret = keysafe::SecretBytes(e.usageSecret.data(), e.usageSecret.size());
  return copy;
}

// ---- the fixture: A's container backed up, machine B ready ------------------------------------

class KeysafeE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tcmtest::RegisterCoreService());
    ASSERT_EQ(tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllRegisterServer"), S_OK);
    ASSERT_TRUE(ks.Load());
    ASSERT_TRUE(faults.Load(L"KeysafeFaults.dll") && faults.setFaultHook);
    tcmtest::SimControl a, b{tcmtest::SimControl::kSecond};
    ASSERT_TRUE(a.available() && b.available()) << "TCM_SIM_DIR not set: run through ctest";

    // Machine A: chip A owned, the container made and backed up.
    ForgetMachine();
    ASSERT_TRUE(tcmtest::UseChip(a));
    ASSERT_TRUE(TakeOwnership(kOwnerA));
    ASSERT_EQ(tcmtest::RunAndWait(L"regsvr32 /s \"" + tcmtest::BinDir() + L"Cryptmod.dll\""), 0u);
    capiSecret = tcmsim::crypto::random(16);
    ASSERT_TRUE(MakeCapiContainer("capi", capiSecret, capi));
    ASSERT_TRUE(OpensslVerifiesDigest(capi.signPub, kCapiMessage, capi.signature)) << "signed through CryptoAPI on A";
    {
      Bytes out(4096, 0);
      UINT32 n = UINT32(out.size()), flags = 0;
      ASSERT_EQ(ks.cspBackup(kOwnerA, kBackupPassword, L"capi", &flags, out.data(), &n), 0);
      EXPECT_EQ(flags, 3u);
      capiBlob.assign(out.begin(), out.begin() + n);
    }
    // A user container whose machine key is gone (another account's deletion of the name removes
    // it): it opens and signs from the user's part, and is backed up.
    lostKeySecret = tcmsim::crypto::random(16);
    ASSERT_TRUE(MakeCapiContainer(kLostKeyName, lostKeySecret, lostKey));
    ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, ContainerPath(kLostKeyName).c_str()), ERROR_SUCCESS);
    {
      Prov prov;
      ASSERT_TRUE(prov.Acquire(kLostKeyName, 0)) << std::hex << GetLastError();
      ASSERT_TRUE(OpensslVerifiesDigest(lostKey.signPub, kCapiMessage, CapiSign(prov.h, kCapiMessage)));
    }
    {
      Bytes out(4096, 0);
      UINT32 n = UINT32(out.size());
      lostKeyBackupResult =
          ks.cspBackup(kOwnerA, kBackupPassword, L"lost-machine-key-backup", &lostKeyFlags, out.data(), &n);
      if (lostKeyBackupResult == 0) lostKeyBlob.assign(out.begin(), out.begin() + n);
    }
    alpha = MakeContainer("alpha");
    ASSERT_EQ(alpha.signPub.size(), 65u);
    const OpenedPair signedOnA = OpenPair("alpha", "KeyUsedForSign", true);
    ASSERT_TRUE(OpensslVerifies(alpha.signPub, signedOnA.signature)) << "the container signs on chip A";
    Bytes out(4096, 0);
    UINT32 n = UINT32(out.size()), flags = 0xFF;
    ASSERT_EQ(ks.cspBackup(kOwnerA, kBackupPassword, L"alpha", &flags, out.data(), &n), 0);
    EXPECT_EQ(flags, 3u) << "both key pairs in the blob";
    blob.assign(out.begin(), out.begin() + n);

    // Machine B: chip B owned by another owner, with its own storage master key, and none of
    // A's containers or registrations.
    ForgetMachine();
    ASSERT_TRUE(tcmtest::UseChip(b));
    ASSERT_TRUE(TakeOwnership(kOwnerB));
    ASSERT_TRUE(a.clearLog() && b.clearLog());
  }
  static void TearDownTestSuite() {
    tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllUnregisterServer");
    EXPECT_TRUE(tcmtest::UnregisterCoreService());
  }

  // Alpha restored on B once, for the tests that need a container there.
  void RestoreAlphaOnB() {
    if (!alphaOnB) {
      std::string name;
      ASSERT_EQ(Restore(ks, blob, kBackupPassword, &name), 0);
      ASSERT_EQ(name, "alpha");
      alphaOnB = true;
    }
  }

  static Keysafe ks, faults;
  static MadeContainer alpha;
  static Bytes blob;
  static bool alphaOnB;
  static CapiContainer capi;
  static Bytes capiBlob, capiSecret;
  static constexpr char kLostKeyName[] = "lost-machine-key-backup";
  static CapiContainer lostKey;
  static Bytes lostKeyBlob, lostKeySecret;
  static LONG lostKeyBackupResult;
  static UINT32 lostKeyFlags;
};
Keysafe KeysafeE2E::ks, KeysafeE2E::faults;
MadeContainer KeysafeE2E::alpha;
Bytes KeysafeE2E::blob;
bool KeysafeE2E::alphaOnB = false;
CapiContainer KeysafeE2E::capi;
Bytes KeysafeE2E::capiBlob, KeysafeE2E::capiSecret;
CapiContainer KeysafeE2E::lostKey;
Bytes KeysafeE2E::lostKeyBlob, KeysafeE2E::lostKeySecret;
LONG KeysafeE2E::lostKeyBackupResult = -1;
UINT32 KeysafeE2E::lostKeyFlags = 0;

// A container of the provider made through CryptoAPI on A, restored on B: CryptoAPI on B signs
// with the restored key what OpenSSL verifies with the public key of A, and the restored exchange
// key decrypts what was encrypted for it on A.
TEST_F(KeysafeE2E, CryptoApiContainerRestoredOnAnotherChipSignsAndDecryptsThroughCryptoApi) {
  std::string name;
  ASSERT_EQ(Restore(ks, capiBlob, kBackupPassword, &name), 0);
  EXPECT_EQ(name, "capi");
  Prov prov;
  ASSERT_TRUE(prov.Acquire("capi", 0)) << std::hex << GetLastError();
  const Bytes signature = CapiSign(prov.h, kCapiMessage);
  EXPECT_TRUE(OpensslVerifiesDigest(capi.signPub, kCapiMessage, signature)) << "B signs with A's key";
  EXPECT_EQ(CapiExchange(prov.h, capi.wrappedSecret, false), capiSecret);
}

// The restore takes the provider's name rule: a name it restores is one the provider opens and
// deletes, and a name the provider refuses (or would cut to another container's) is not restored.
TEST_F(KeysafeE2E, RestoredContainerNamesAreOnesTheProviderOpensAndDeletes) {
  const std::string longest(127, 'n');
  ASSERT_EQ(Restore(ks, Renamed(capiBlob, longest), kBackupPassword), 0);
  {
    Prov prov;
    ASSERT_TRUE(prov.Acquire(longest.c_str(), 0)) << std::hex << GetLastError();
    EXPECT_TRUE(OpensslVerifiesDigest(capi.signPub, kCapiMessage, CapiSign(prov.h, kCapiMessage)));
  }
  HCRYPTPROV gone = 0;
  EXPECT_TRUE(CryptAcquireContextA(&gone, longest.c_str(), kProvider, kProvType, CRYPT_DELETEKEYSET))
      << std::hex << GetLastError();
  for (const std::string& refused : {std::string("capi/x"), std::string("capi\\x"), std::string(128, 'n')})
    EXPECT_EQ(Restore(ks, Renamed(capiBlob, refused), kBackupPassword), keysafe::KBR_E_BAD_FORMAT) << refused;
  Prov slash;
  EXPECT_FALSE(slash.Acquire("capi/x", CRYPT_NEWKEYSET));
  EXPECT_EQ(GetLastError(), DWORD(NTE_BAD_KEYSET_PARAM));
}

// How many requests of an ordinal a chip logged.
size_t Logged(tcmtest::SimControl& chip, uint32_t ordinal) {
  size_t n = 0;
  for (const auto& e : chip.log()) n += tcmtest::OrdinalOf(e.request) == ordinal;
  return n;
}

TEST_F(KeysafeE2E, ContainerRestoredOnAnotherChipSignsForTheOriginalPublicKey) {
  tcmtest::SimControl a, b{tcmtest::SimControl::kSecond};
  ASSERT_TRUE(b.clearLog());
  RestoreAlphaOnB();
  // The simulator keeps the last 64 requests: the restore's conversions are among them.
  EXPECT_GE(Logged(b, tcm::TCM_ORD_ConvertMigrationBlob), 1u) << "the keys converted on chip B";
  EXPECT_TRUE(a.log().empty()) << "chip A is not used after the backup";
  const OpenedPair sign = OpenPair("alpha", "KeyUsedForSign", true);
  ASSERT_TRUE(sign.loaded) << "the restored signature key loads under B's new root key";
  EXPECT_EQ(sign.pub, alpha.signPub);
  EXPECT_TRUE(OpensslVerifies(alpha.signPub, sign.signature)) << "B signs with A's key";
  // An SMS4 key wrapped for A's exchange public key (in software, as any peer would) comes out
  // of B's chip with the restored exchange key.
  const Bytes sms4Key = tcmsim::crypto::random(16);
  Bytes wrapped;
  ASSERT_TRUE(tcmsim::crypto::sm2Encrypt(alpha.exchangePub, sms4Key, wrapped));
  const OpenedPair exchange = OpenPair("alpha", "KeyUsedForKeyExchange", false, wrapped);
  ASSERT_TRUE(exchange.loaded) << "the restored exchange key loads under B's new root key";
  EXPECT_EQ(exchange.pub, alpha.exchangePub);
  EXPECT_EQ(exchange.decrypted, sms4Key);
  EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, ContainerPath("alpha"), "Container Type"), (Bytes{0, 0, 0, 0}));
  EXPECT_TRUE(ReadValue(HKEY_LOCAL_MACHINE, ContainerPath("alpha") + "\\UserRootKey", "User root key uuid").empty())
      << "a user container's parts live in HKEY_CURRENT_USER";
}

TEST_F(KeysafeE2E, WrongPasswordIsRefusedWithNothingChanged) {
  RestoreAlphaOnB();
  const State before = MachineState();
  EXPECT_EQ(Restore(ks, blob, L"not the blob secret"), keysafe::KBR_E_BAD_PASSWORD);
  EXPECT_EQ(MachineState(), before);
}

// A container restore holds the container's mutex across its whole change, as the provider's
// changes of a container do (so a deletion or another restore of the name never runs beside it
// and takes its pending registrations for a killed restore's): one that cannot take it within the
// bound (a stopped holder, under another spelling of the name) is refused with ERROR_TIMEOUT and
// changes nothing.
TEST_F(KeysafeE2E, RestoreIsRefusedWithTimeoutWhileTheContainersMutexIsHeld) {
  RestoreAlphaOnB();
  const State before = MachineState();
  {
    tcmtest::HeldMutex held("ALPHA");
    EXPECT_EQ(Restore(ks, blob, kBackupPassword), LONG(ERROR_TIMEOUT));
    EXPECT_EQ(MachineState(), before);
  }
  EXPECT_EQ(Restore(ks, blob, kBackupPassword), 0) << "once the holder lets go";
}

TEST_F(KeysafeE2E, BlobDamagedAtEachRecordBoundaryIsRefusedWithNothingChanged) {
  RestoreAlphaOnB();
  std::vector<RecordAt> records;
  Records(blob, 0, blob.size(), false, records);
  ASSERT_EQ(records.size(), 2u + 2u + 2u * 5u + 4u) << "100, 112, 111, two keys of 113-116, 101, 120-123";
  const State before = MachineState();
  for (const RecordAt& r : records) {
    Bytes longer = blob;  // the record claims one byte more than its parent holds
    PutLe32(longer, r.at + 4, uint32_t(r.contentSize + 1));
    EXPECT_NE(Restore(ks, longer, kBackupPassword), 0) << "length of record " << r.tag << " at " << r.at;
    const Bytes cut(blob.begin(), blob.begin() + r.at + 4);  // cut inside the record's header
    EXPECT_NE(Restore(ks, cut, kBackupPassword), 0) << "blob cut in record " << r.tag << " at " << r.at;
  }
  EXPECT_EQ(MachineState(), before);
}

TEST_F(KeysafeE2E, ConversionFailingHalfWayLeavesTheOldContainerAsItWas) {
  RestoreAlphaOnB();
  std::vector<RecordAt> records;
  Records(blob, 0, blob.size(), false, records);
  // The second key's migrated data spoiled in its content (lengths intact): the first key
  // converts, the second does not.
  size_t seen = 0;
  Bytes spoiled = blob;
  for (const RecordAt& r : records) {
    if (r.tag == keysafe::KB_TAG_MIGRATED_DATA && ++seen == 2) spoiled[r.at + 8 + r.contentSize / 2] ^= 0x5A;
  }
  ASSERT_EQ(seen, 2u);
  const State before = MachineState();
  EXPECT_NE(Restore(ks, spoiled, kBackupPassword), 0);
  EXPECT_EQ(MachineState(), before);
  EXPECT_TRUE(OpensslVerifies(alpha.signPub, OpenPair("alpha", "KeyUsedForSign", true).signature));

  // Restored as keys: the registrations of an earlier key restore stay when a later one fails
  // half-way (they go only once the restore has registered its own).
  Bytes answer(256);
  UINT32 m = UINT32(answer.size());
  ASSERT_EQ(ks.restoreKey(kOwnerB, kBackupPassword, blob.data(), UINT32(blob.size()), answer.data(), &m), 0);
  const State restoredOnce = MachineState();
  m = UINT32(answer.size());
  EXPECT_NE(ks.restoreKey(kOwnerB, kBackupPassword, spoiled.data(), UINT32(spoiled.size()), answer.data(), &m), 0);
  EXPECT_EQ(MachineState(), restoredOnce);
}

TEST_F(KeysafeE2E, BlobNamingAnotherContainerLeavesTheContainerOfItsKeysUntouched) {
  RestoreAlphaOnB();
  // The same keys, the container record renamed: the blob's name is not protected.
  const Bytes renamed = Renamed(blob, "beta");
  ASSERT_FALSE(renamed.empty());
  State alphaBefore, alphaAfter;
  WalkKey(HKEY_LOCAL_MACHINE, "HKLM", ContainerPath("alpha"), alphaBefore);
  WalkKey(HKEY_CURRENT_USER, "HKCU", ContainerPath("alpha"), alphaBefore);

  std::string name;
  ASSERT_EQ(Restore(ks, renamed, kBackupPassword, &name), 0);
  EXPECT_EQ(name, "beta");

  WalkKey(HKEY_LOCAL_MACHINE, "HKLM", ContainerPath("alpha"), alphaAfter);
  WalkKey(HKEY_CURRENT_USER, "HKCU", ContainerPath("alpha"), alphaAfter);
  EXPECT_EQ(alphaAfter, alphaBefore);
  for (const char* container : {"alpha", "beta"}) {
    const OpenedPair sign = OpenPair(container, "KeyUsedForSign", true);
    EXPECT_TRUE(OpensslVerifies(alpha.signPub, sign.signature)) << container << " still signs";
    EXPECT_TRUE(OpenPair(container, "KeyUsedForKeyExchange", false).loaded) << container;
  }
}

// The container's rewrite fails after its first part: a volatile container key takes no new
// (non-volatile) subkey, so the exchange key's part cannot be made once the signature key's is
// written. The old container is written back as it was (a part that had no "key uuid" gets none)
// and the new registrations removed.
TEST_F(KeysafeE2E, ContainerRewriteFailingHalfWayLeavesTheOldContainerAsItWas) {
  RestoreAlphaOnB();
  const std::string alphaPath = ContainerPath("alpha"), path = ContainerPath("delta");
  for (const bool withKeyUuid : {true, false}) {
    SCOPED_TRACE(withKeyUuid ? "signature part with its key uuid" : "signature part without a key uuid");
    SetBinary(HKEY_LOCAL_MACHINE, path, "Container Type", Bytes{0, 0, 0, 0});
    HKEY container = nullptr;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS,
                              nullptr, &container, nullptr),
              ERROR_SUCCESS);
    for (const char* part : {"UserRootKey", "KeyUsedForSign"}) {
      HKEY k = nullptr;
      ASSERT_EQ(
          RegCreateKeyExA(container, part, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &k, nullptr),
          ERROR_SUCCESS);
      RegCloseKey(k);
    }
    RegCloseKey(container);
    for (const char* value : {"User root key public info", "User root key uuid"})
      SetBinary(HKEY_CURRENT_USER, path + "\\UserRootKey", value,
                ReadValue(HKEY_CURRENT_USER, alphaPath + "\\UserRootKey", value));
    for (const char* value : {"public key info", "key uuid"}) {
      if (!withKeyUuid && std::string(value) == "key uuid") continue;
      SetBinary(HKEY_CURRENT_USER, path + "\\KeyUsedForSign", value,
                ReadValue(HKEY_CURRENT_USER, alphaPath + "\\KeyUsedForSign", value));
    }
    if (withKeyUuid) {
      ASSERT_TRUE(OpensslVerifies(alpha.signPub, OpenPair("delta", "KeyUsedForSign", true).signature));
    }

    const State before = MachineState();
    EXPECT_EQ(Restore(ks, Renamed(blob, "delta"), kBackupPassword), -122);
    EXPECT_EQ(MachineState(), before);
    if (withKeyUuid) {
      EXPECT_TRUE(OpensslVerifies(alpha.signPub, OpenPair("delta", "KeyUsedForSign", true).signature));
    }
    RegDeleteTreeA(HKEY_CURRENT_USER, path.c_str());
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
  }
}

TEST_F(KeysafeE2E, RestoringOverTheContainerReplacesOnlyItsOwnRegistrations) {
  RestoreAlphaOnB();
  const std::string path = ContainerPath("alpha");
  const Bytes oldSign = ReadValue(HKEY_CURRENT_USER, path + "\\KeyUsedForSign", "key uuid");
  const Bytes oldRoot = ReadValue(HKEY_CURRENT_USER, path + "\\UserRootKey", "User root key uuid");
  ASSERT_EQ(oldSign.size(), 16u);
  ASSERT_EQ(Restore(ks, blob, kBackupPassword), 0);
  const Bytes newSign = ReadValue(HKEY_CURRENT_USER, path + "\\KeyUsedForSign", "key uuid");
  EXPECT_NE(newSign, oldSign);
  EXPECT_NE(ReadValue(HKEY_CURRENT_USER, path + "\\UserRootKey", "User root key uuid"), oldRoot);
  Context c;
  TSM_HKEY gone = 0;
  EXPECT_NE(Tspi_Context_GetKeyByUUID(c.h, 1, UuidOf(oldSign), &gone), 0u) << "the replaced registration is removed";
  EXPECT_EQ(Tspi_Context_GetKeyByUUID(c.h, 1, UuidOf(oldRoot), &gone), 0u)
      << "the old root key stays registered (other keys may hang below it)";
  EXPECT_TRUE(OpensslVerifies(alpha.signPub, OpenPair("alpha", "KeyUsedForSign", true).signature));
}

// An older backup restored over a container that has since got key pairs of its own: the
// container names the restored keys again, and the keys it had meanwhile (which no backup holds)
// stay registered.
TEST_F(KeysafeE2E, RestoringAnOlderBackupKeepsTheKeysTheContainerGotSince) {
  const MadeContainer since = MakeContainer("eta");
  const std::string path = ContainerPath("eta");
  const Bytes sinceSign = ReadValue(HKEY_CURRENT_USER, path + "\\KeyUsedForSign", "key uuid");
  const Bytes sinceExchange = ReadValue(HKEY_CURRENT_USER, path + "\\KeyUsedForKeyExchange", "key uuid");
  ASSERT_EQ(sinceSign.size(), 16u);
  ASSERT_EQ(Restore(ks, Renamed(blob, "eta"), kBackupPassword), 0);
  EXPECT_TRUE(OpensslVerifies(alpha.signPub, OpenPair("eta", "KeyUsedForSign", true).signature));
  const OpenedPair keptSign = OpenRegistered(UuidOf(sinceSign), true);
  EXPECT_TRUE(OpensslVerifies(since.signPub, keptSign.signature)) << "the newer signature key is still registered";
  EXPECT_EQ(OpenRegistered(UuidOf(sinceExchange), false).pub, since.exchangePub)
      << "the newer exchange key is still registered";
  RegDeleteTreeA(HKEY_CURRENT_USER, path.c_str());
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
}

TEST_F(KeysafeE2E, ShortNameBufferAndMissingArgumentsChangeNothing) {
  RestoreAlphaOnB();
  const State before = MachineState();
  EXPECT_EQ(Restore(ks, blob, kBackupPassword, nullptr, 4), -104) << "\"alpha\" needs five bytes";
  // Container names that would reach beyond one container, and a type neither 0 nor 1.
  EXPECT_EQ(Restore(ks, Renamed(blob, "alpha\\UserRootKey"), kBackupPassword), keysafe::KBR_E_BAD_FORMAT);
  EXPECT_EQ(Restore(ks, Renamed(blob, "..\\beta"), kBackupPassword), keysafe::KBR_E_BAD_FORMAT);
  EXPECT_EQ(Restore(ks, Renamed(blob, "alpha/beta"), kBackupPassword), keysafe::KBR_E_BAD_FORMAT)
      << "a name the provider could neither open nor delete";
  EXPECT_EQ(Restore(ks, Renamed(blob, std::string(128, 'x')), kBackupPassword), keysafe::KBR_E_BAD_FORMAT);
  EXPECT_EQ(Restore(ks, Renamed(blob, ""), kBackupPassword), keysafe::KBR_E_BAD_FORMAT);
  EXPECT_EQ(Restore(ks, Rewritten(blob, [](keysafe::ContainerRecord& c) { c.type = 2; }), kBackupPassword), -123);
  EXPECT_EQ(Restore(ks, Rewritten(blob, [](keysafe::ContainerRecord& c) { c.type = 1; }), kBackupPassword), -123)
      << "the user container is not moved into machine storage";
  Bytes out(16);
  UINT32 n = UINT32(out.size());
  EXPECT_EQ(ks.cspRestore(kOwnerB, kBackupPassword, blob.data(), UINT32(blob.size()), nullptr, &n), -103);
  EXPECT_EQ(ks.cspRestore(kOwnerB, kBackupPassword, blob.data(), UINT32(blob.size()), out.data(), nullptr), -103);
  EXPECT_EQ(ks.cspRestore(kOwnerB, L"", blob.data(), UINT32(blob.size()), out.data(), &n), -103);
  EXPECT_EQ(ks.cspRestore(kOwnerB, kBackupPassword, nullptr, UINT32(blob.size()), out.data(), &n), -103);
  EXPECT_EQ(n, out.size());
  EXPECT_EQ(MachineState(), before);
}

// Values of a container read from the registry are checked against their lengths and the type
// before any chip command: the backup ends with the registry code and sends nothing.
TEST_F(KeysafeE2E, ContainerValuesOfWrongLengthOrTypeAreRefusedBeforeAnyChipCommand) {
  const std::string path = ContainerPath("gamma");
  struct Case {
    const char* what;
    Bytes type, rootUuid, rootPub, signPub;
    LONG expected;
  } cases[] = {
      {"container type 2", {2, 0, 0, 0}, Bytes(16, 1), Bytes(65, 4), Bytes(65, 4), -123},
      {"container type of 3 bytes", {0, 0, 0}, Bytes(16, 1), Bytes(65, 4), Bytes(65, 4), -121},
      {"root key uuid of 15 bytes", {0, 0, 0, 0}, Bytes(15, 1), Bytes(65, 4), Bytes(65, 4), -121},
      {"root key uuid of 17 bytes", {0, 0, 0, 0}, Bytes(17, 1), Bytes(65, 4), Bytes(65, 4), -121},
      {"root public info of 129 bytes", {0, 0, 0, 0}, Bytes(16, 1), Bytes(129, 4), Bytes(65, 4), -121},
      {"signature public info of 129 bytes", {0, 0, 0, 0}, Bytes(16, 1), Bytes(65, 4), Bytes(129, 4), -121},
  };
  tcmtest::SimControl b{tcmtest::SimControl::kSecond};
  for (const Case& c : cases) {
    RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
    RegDeleteTreeA(HKEY_CURRENT_USER, path.c_str());
    SetBinary(HKEY_LOCAL_MACHINE, path, "Container Type", c.type);
    SetBinary(HKEY_CURRENT_USER, path + "\\UserRootKey", "User root key uuid", c.rootUuid);
    SetBinary(HKEY_CURRENT_USER, path + "\\UserRootKey", "User root key public info", c.rootPub);
    SetBinary(HKEY_CURRENT_USER, path + "\\KeyUsedForSign", "public key info", c.signPub);
    ASSERT_TRUE(b.clearLog());
    Bytes out(4096);
    UINT32 n = UINT32(out.size()), flags = 7;
    EXPECT_EQ(ks.cspBackup(kOwnerB, kBackupPassword, L"gamma", &flags, out.data(), &n), c.expected) << c.what;
    EXPECT_EQ(n, out.size()) << c.what;
    EXPECT_EQ(flags, 0u) << c.what;
    EXPECT_TRUE(b.log().empty()) << c.what;
  }
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
  RegDeleteTreeA(HKEY_CURRENT_USER, path.c_str());
  Bytes out(16);
  UINT32 n = UINT32(out.size()), flags = 0;
  EXPECT_EQ(ks.cspBackup(kOwnerB, kBackupPassword, L"gamma", &flags, out.data(), &n), -120) << "no such container";
  EXPECT_EQ(ks.cspBackup(kOwnerB, kBackupPassword, L"a\\b", &flags, out.data(), &n), -103) << "a name with a path";
}

// A container whose exchange key is not migratable is backed up with its signature key alone.
TEST_F(KeysafeE2E, ContainerWithANonMigratableExchangeKeyIsBackedUpWithItsSignatureKeyAlone) {
  const MadeContainer made = MakeContainer("epsilon", false);
  Bytes out(4096);
  UINT32 n = UINT32(out.size()), flags = 0;
  ASSERT_EQ(ks.cspBackup(kOwnerB, kBackupPassword, L"epsilon", &flags, out.data(), &n), 0);
  EXPECT_EQ(flags, 1u);
  out.resize(n);
  std::vector<RecordAt> records;
  Records(out, 0, out.size(), false, records);
  size_t keys = 0;
  for (const RecordAt& r : records) keys += r.tag == keysafe::KB_TAG_PUBLIC_INFO;
  EXPECT_EQ(keys, 1u);
  keysafe::BackupBody body;
  tcm::Bytes bodyBytes, containerContent;
  ASSERT_EQ(keysafe::SplitBackupBlob(out.data(), out.size(), true, bodyBytes, &containerContent), 0);
  const Bytes password = Ansi(kBackupPassword);
  ASSERT_EQ(keysafe::ParseBackupBody(keysafe::SoftwareSm3PasswordDigest(), password.data(), password.size(),
                                     bodyBytes.data(), bodyBytes.size(), body),
            0)
      << "the header's digest is the software SM3 of the password, as the provider's hash object gave it";
  ASSERT_EQ(body.keys.size(), 1u);
  EXPECT_EQ(body.keys[0].tag, keysafe::KB_TAG_SIGNATURE_KEY);
  EXPECT_EQ(body.keys[0].publicInfo, made.signPub);
  EXPECT_EQ(body.keys[0].usageSecret.size(), 32u) << "the key needs authorisation: its well-known secret";
}

// One key by its public information: backed up on B, restored there; the answer is its public
// information, a buffer one byte short gives -104 with nothing restored.
TEST_F(KeysafeE2E, SingleKeyBackedUpAndRestoredByItsPublicInformation) {
  RestoreAlphaOnB();
  Bytes pub = alpha.signPub, out(4096);
  UINT32 n = UINT32(out.size());
  ASSERT_EQ(ks.backupKey(kOwnerB, L"single", pub.data(), UINT32(pub.size()), 1, out.data(), &n), 0);
  const Bytes single(out.begin(), out.begin() + n);
  Bytes small(pub.size() - 1);
  UINT32 m = 16;
  EXPECT_EQ(ks.backupKey(kOwnerB, L"single", pub.data(), UINT32(pub.size()), 1, small.data(), &m), -104);
  EXPECT_EQ(m, 16u);

  const State before = MachineState();
  m = UINT32(small.size());
  EXPECT_EQ(ks.restoreKey(kOwnerB, L"single", single.data(), UINT32(single.size()), small.data(), &m), -104);
  EXPECT_EQ(m, small.size());
  EXPECT_EQ(ks.restoreKey(kOwnerB, L"wrong", single.data(), UINT32(single.size()), out.data(), &n),
            keysafe::KBR_E_BAD_PASSWORD);
  EXPECT_EQ(MachineState(), before) << "nothing restored by the refused calls";

  Bytes answer(256);
  m = UINT32(answer.size());
  ASSERT_EQ(ks.restoreKey(kOwnerB, L"single", single.data(), UINT32(single.size()), answer.data(), &m), 0);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + m), pub);
  State after = MachineState();
  EXPECT_NE(after["file"], before.at("file")) << "the key and a new root key registered";
  after.erase("file");
  State registryBefore = before;
  registryBefore.erase("file");
  EXPECT_EQ(after, registryBefore) << "a key restore writes no container";
  EXPECT_TRUE(OpensslVerifies(alpha.signPub, OpenPair("alpha", "KeyUsedForSign", true).signature))
      << "the container's registrations are left as they were";

  // Restored again: the registration of the first restore, which no container names, is
  // replaced, not joined by a second one; the container keeps its own.
  const std::vector<TSM_UUID> first = UnnamedRegistrationsOf(pub);
  ASSERT_EQ(first.size(), 1u);
  m = UINT32(answer.size());
  ASSERT_EQ(ks.restoreKey(kOwnerB, L"single", single.data(), UINT32(single.size()), answer.data(), &m), 0);
  const std::vector<TSM_UUID> second = UnnamedRegistrationsOf(pub);
  ASSERT_EQ(second.size(), 1u) << "one registration of the key besides the container's";
  EXPECT_NE(UuidBytes(second[0]), UuidBytes(first[0]));
  EXPECT_TRUE(OpensslVerifies(alpha.signPub, OpenRegistered(second[0], true).signature));
  EXPECT_TRUE(OpensslVerifies(alpha.signPub, OpenPair("alpha", "KeyUsedForSign", true).signature));
}

// A new signature key registered as `uuid` in `storage` (1 the user's file, 2 the machine's)
// directly under the storage master key, and its backup by its public information through `ks`.
void BackUpNewKey(Keysafe& ks, UINT32 storage, const TSM_UUID& uuid, const wchar_t* password, Bytes& pub, Bytes& blob) {
  {
    Context c;
    const TSM_HKEY key = CreateKey(c, kInitSign, c.Smk());
    pub = c.PublicKey(key);
    ASSERT_EQ(Tspi_Context_RegisterKey(c.h, key, storage, uuid, 2, kSmkUuid), 0u);
  }
  Bytes out(4096);
  UINT32 n = UINT32(out.size());
  ASSERT_EQ(ks.backupKey(kOwnerB, password, pub.data(), UINT32(pub.size()), 1, out.data(), &n), 0);
  blob.assign(out.begin(), out.begin() + n);
}

// A key of the machine's registration file, directly under the storage master key: backed up by
// its public information (found in system storage) and restored, its machine registration is
// replaced by the restored user registration.
TEST_F(KeysafeE2E, KeyRestoreReplacesTheMachineRegistrationOfTheKey) {
  Bytes pub, single, out(4096);
  const TSM_UUID uuid = NewUuid();
  ASSERT_NO_FATAL_FAILURE(BackUpNewKey(ks, 2, uuid, L"machine", pub, single));
  UINT32 n = UINT32(out.size());
  ASSERT_EQ(ks.restoreKey(kOwnerB, L"machine", single.data(), UINT32(single.size()), out.data(), &n), 0);
  Context c;
  TSM_HKEY gone = 0;
  EXPECT_NE(Tspi_Context_GetKeyByUUID(c.h, 2, uuid, &gone), 0u) << "the machine registration is replaced";
  const std::vector<TSM_UUID> restored = UnnamedRegistrationsOf(pub);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_TRUE(OpensslVerifies(pub, OpenRegistered(restored[0], true).signature));
}

// A container backup restored as keys: both key pairs are registered (the answer is the first
// one's public key), no container is written, and each restored key works on chip B.
TEST_F(KeysafeE2E, ContainerBlobRestoredAsKeysRegistersItsPairsAndWritesNoContainer) {
  RestoreAlphaOnB();
  const State before = MachineState();
  Bytes answer(256);
  UINT32 m = UINT32(answer.size());
  ASSERT_EQ(ks.restoreKey(kOwnerB, kBackupPassword, blob.data(), UINT32(blob.size()), answer.data(), &m), 0);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + m), alpha.signPub);
  State after = MachineState(), registryBefore = before;
  EXPECT_NE(after["file"], registryBefore["file"]);
  after.erase("file");
  registryBefore.erase("file");
  EXPECT_EQ(after, registryBefore) << "the container record is ignored";

  const std::vector<TSM_UUID> sign = UnnamedRegistrationsOf(alpha.signPub);
  ASSERT_EQ(sign.size(), 1u);
  EXPECT_TRUE(OpensslVerifies(alpha.signPub, OpenRegistered(sign[0], true).signature));
  const std::vector<TSM_UUID> exchange = UnnamedRegistrationsOf(alpha.exchangePub);
  ASSERT_EQ(exchange.size(), 1u);
  const Bytes sms4Key = tcmsim::crypto::random(16);
  Bytes wrapped;
  ASSERT_TRUE(tcmsim::crypto::sm2Encrypt(alpha.exchangePub, sms4Key, wrapped));
  EXPECT_EQ(OpenRegistered(exchange[0], false, wrapped).decrypted, sms4Key);
  EXPECT_TRUE(OpensslVerifies(alpha.signPub, OpenPair("alpha", "KeyUsedForSign", true).signature))
      << "the container keeps its own registrations";
}

// A key that is not migratable: its backup, and a container's whose only key it is, give -124
// with nothing handed out.
TEST_F(KeysafeE2E, NonMigratableKeyIsRefused) {
  const MadeContainer made = MakeContainer("theta", false);
  const std::string path = ContainerPath("theta");
  Bytes pub = made.exchangePub, out(4096);
  UINT32 n = UINT32(out.size());
  EXPECT_EQ(ks.backupKey(kOwnerB, kBackupPassword, pub.data(), UINT32(pub.size()), 2, out.data(), &n),
            -124);
  EXPECT_EQ(n, out.size());
  ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, (path + "\\KeyUsedForSign").c_str()), ERROR_SUCCESS);
  UINT32 flags = 7;
  EXPECT_EQ(ks.cspBackup(kOwnerB, kBackupPassword, L"theta", &flags, out.data(), &n), -124);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(n, out.size());
  RegDeleteTreeA(HKEY_CURRENT_USER, path.c_str());
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
}

// A container without a "UserRootKey" subkey is backed up with its key pairs (a missing part is
// not an error), and its backup restores it with a user root key.
TEST_F(KeysafeE2E, ContainerWithoutAUserRootKeyIsBackedUpAndRestored) {
  const MadeContainer made = MakeContainer("iota");
  const std::string path = ContainerPath("iota");
  ASSERT_EQ(RegDeleteTreeA(HKEY_CURRENT_USER, (path + "\\UserRootKey").c_str()), ERROR_SUCCESS);
  Bytes out(4096);
  UINT32 n = UINT32(out.size()), flags = 0;
  ASSERT_EQ(ks.cspBackup(kOwnerB, kBackupPassword, L"iota", &flags, out.data(), &n), 0);
  EXPECT_EQ(flags, 3u);
  out.resize(n);
  ASSERT_EQ(Restore(ks, out, kBackupPassword), 0);
  EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, path + "\\UserRootKey", "User root key uuid").size(), 16u);
  EXPECT_TRUE(OpensslVerifies(made.signPub, OpenPair("iota", "KeyUsedForSign", true).signature));
  RegDeleteTreeA(HKEY_CURRENT_USER, path.c_str());
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
}

// A container blob re-made by someone who holds it (the password's digest is in its header) with
// key records a container cannot name: refused before anything is registered or written.
TEST_F(KeysafeE2E, ContainerBlobWithExtraKeyRecordsIsRefusedBeforeAnythingIsWritten) {
  RestoreAlphaOnB();
  using Body = keysafe::BackupBody;
  const struct {
    const char* what;
    std::function<void(Body&)> change;
  } cases[] = {
      {"a second signature key", [](Body& b) { b.keys.push_back(CopyOf(b.keys[0], keysafe::KB_TAG_SIGNATURE_KEY)); }},
      {"16 signature keys",
       [](Body& b) {
         while (b.keys.size() < keysafe::kMaxBackupKeys)
           b.keys.push_back(CopyOf(b.keys[0], keysafe::KB_TAG_SIGNATURE_KEY));
       }},
      {"two exchange keys", [](Body& b) { b.keys[0].tag = keysafe::KB_TAG_EXCHANGE_KEY; }},
      {"a key of another kind", [](Body& b) { b.keys.push_back(CopyOf(b.keys[1], 7)); }},
  };
  const State before = MachineState();
  for (const auto& c : cases) {
    const Bytes crafted = WithBody(blob, c.change);
    ASSERT_FALSE(crafted.empty()) << c.what;
    EXPECT_EQ(Restore(ks, crafted, kBackupPassword), keysafe::KBR_E_BAD_FORMAT) << c.what;
    EXPECT_EQ(MachineState(), before) << c.what;
  }
  EXPECT_EQ(Restore(ks, WithBody(blob, [](Body&) {}), kBackupPassword), 0) << "the blob re-made unchanged restores";
}

// A key pair that two containers hold (imported from one into the other, each with a registration
// of its own under its own user root key) after the second changed its PIN: the second's backup
// carries its own registration, so that the restored pair takes the second's PIN, not the first's
// (whose registration comes first in the file). Likewise when the second records no UUID for the
// pair: its registration is the one below its own root key.
TEST_F(KeysafeE2E, ContainerBackupCarriesTheContainersOwnRegistrationOfASharedPair) {
  const MadeContainer made = MakeContainer("own-a");
  Bytes out(4096);
  UINT32 n = UINT32(out.size()), flags = 0;
  ASSERT_EQ(ks.cspBackup(kOwnerB, kBackupPassword, L"own-a", &flags, out.data(), &n), 0);
  ASSERT_EQ(Restore(ks, Renamed(Bytes(out.begin(), out.begin() + n), "own-b"), kBackupPassword), 0);
  const Bytes pin = {'p', 'i', 'n', ' ', 'o', 'f', ' ', 'B'};
  ASSERT_NO_FATAL_FAILURE(ChangePin("own-b", "KeyUsedForSign", pin));
  ASSERT_TRUE(OpensslVerifies(made.signPub, OpenPair("own-b", "KeyUsedForSign", true, {}, &pin).signature));
  ASSERT_TRUE(OpensslVerifies(made.signPub, OpenPair("own-a", "KeyUsedForSign", true).signature));

  for (const bool recorded : {true, false}) {
    SCOPED_TRACE(recorded ? "the container records the pair's UUID" : "the container records no UUID for the pair");
    if (!recorded) {
      HKEY part = nullptr;
      ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, (ContainerPath("own-b") + "\\KeyUsedForSign").c_str(), 0,
                              KEY_SET_VALUE, &part),
                ERROR_SUCCESS);
      EXPECT_EQ(RegDeleteValueA(part, "key uuid"), ERROR_SUCCESS);
      RegCloseKey(part);
    }
    n = UINT32(out.size());
    ASSERT_EQ(ks.cspBackup(kOwnerB, kBackupPassword, L"own-b", &flags, out.data(), &n), 0);
    EXPECT_EQ(flags, 3u);
    ASSERT_EQ(Restore(ks, Renamed(Bytes(out.begin(), out.begin() + n), "own-c"), kBackupPassword), 0);
    EXPECT_TRUE(OpensslVerifies(made.signPub, OpenPair("own-c", "KeyUsedForSign", true, {}, &pin).signature))
        << "the restored pair signs with B's PIN";
    EXPECT_TRUE(OpenPair("own-c", "KeyUsedForSign", true).signature.empty()) << "and not without it (A's secret)";
  }
}

// A restore that fails, or throws, at each of its steps after its first change (a key registered,
// all of them, a container part written, the container written) leaves the registry and the
// registration file as they were: over an existing container, into a new name, and as keys.
TEST_F(KeysafeE2E, RestoreFailingOrThrowingAtEachStepLeavesEverythingAsItWas) {
  RestoreAlphaOnB();
  constexpr LONG kInjected = -777;
  const struct {
    const char* point;
    bool container;  // a point that only a container restore passes
  } points[] = {
      {"root registered", false},       {"key registered", false},    {"keys registered", false},
      {"container part written", true}, {"container rewritten", true},
      {"container written", true}};
  for (const auto& p : points) {
    for (const LONG answer : {kInjected, kThrow}) {
      const LONG expected = answer == kThrow ? -103 : kInjected;
      for (const char* target : {"alpha", "nu", ""}) {
        const bool asKeys = !*target;
        if (asKeys && p.container) continue;
        SCOPED_TRACE(std::string(p.point) + (answer == kThrow ? ", thrown" : ", failed") + ", restoring " +
                     (asKeys ? std::string("as keys") : std::string("into ") + target));
        const State before = MachineState();
        ArmedFaults armed(faults, {{p.point, 0, answer, nullptr}});
        if (asKeys) {
          Bytes answerBytes(256);
          UINT32 m = UINT32(answerBytes.size());
          EXPECT_EQ(faults.restoreKey(kOwnerB, kBackupPassword, blob.data(), UINT32(blob.size()), answerBytes.data(),
                                      &m),
                    expected);
          EXPECT_EQ(m, answerBytes.size());
        } else {
          EXPECT_EQ(Restore(faults, Renamed(blob, target), kBackupPassword), expected);
        }
        EXPECT_TRUE(armed.AllFired());
        EXPECT_EQ(MachineState(), before);
      }
    }
  }
  EXPECT_TRUE(OpensslVerifies(alpha.signPub, OpenPair("alpha", "KeyUsedForSign", true).signature));
}

// A restore killed at each of its steps (its process ends there, nothing undone), over an existing
// container and into a new name, leaves a name that the next CryptoAPI deletion clears and that
// the next restore takes: no registration is left that no container names, and no record.
constexpr DWORD kKilled = 0x6B1D;
const char kKillAt[] = "KEYSAFE_KILL_AT";
const wchar_t kKillBlob[] = L"KEYSAFE_KILL_BLOB";

// Runs a restore of `blob` in a process of its own, ended at the `skip`+1st pass of `point` by the
// tests' build; its exit code (kKilled when it ended there). Without a point the restore runs to its
// end and the exit code is its result.
DWORD RunKilledRestore(const Bytes& blob, const char* point, int skip) {
  const std::filesystem::path blobFile = std::filesystem::temp_directory_path() / "killed-restore.blob";
  wchar_t self[MAX_PATH] = {};
  if (!GetModuleFileNameW(nullptr, self, MAX_PATH)) return 0;
  std::ofstream(blobFile, std::ios::binary).write(reinterpret_cast<const char*>(blob.data()),
                                                 std::streamsize(blob.size()));
  SetEnvironmentVariableA(kKillAt, (std::string(point) + "|" + std::to_string(skip)).c_str());
  SetEnvironmentVariableW(kKillBlob, blobFile.wstring().c_str());
  const DWORD exit =
      tcmtest::RunAndWait(L"\"" + std::wstring(self) + L"\" --gtest_filter=KeysafeKilledRestore.Child", 300000);
  SetEnvironmentVariableA(kKillAt, nullptr);
  SetEnvironmentVariableW(kKillBlob, nullptr);
  std::error_code ec;
  std::filesystem::remove(blobFile, ec);
  return exit;
}

// What CryptoAPI makes of a container after a restore into it of capiBlob: "as it was" when it
// signs and decrypts with the key pairs of `was` (made through CryptoAPI, its exchange key holding
// `wasSecret`), "as restored" when with those of the blob, "not opened" and the error when it does
// not open, and what each pair does otherwise.
std::string SeenThroughCapi(const std::string& name, const CapiContainer& was, const Bytes& wasSecret,
                            const CapiContainer& restored, const Bytes& restoredSecret) {
  Prov prov;
  if (!prov.Acquire(name.c_str(), 0)) {
    char error[32];
    std::snprintf(error, sizeof error, "not opened: %08lX", static_cast<unsigned long>(GetLastError()));
    return error;
  }
  const Bytes signature = CapiSign(prov.h, kCapiMessage);
  const bool signsAsWas = !was.signPub.empty() && OpensslVerifiesDigest(was.signPub, kCapiMessage, signature);
  const bool signsAsRestored = OpensslVerifiesDigest(restored.signPub, kCapiMessage, signature);
  const bool decryptsAsWas = !was.wrappedSecret.empty() && CapiExchange(prov.h, was.wrappedSecret, false) == wasSecret;
  const bool decryptsAsRestored = CapiExchange(prov.h, restored.wrappedSecret, false) == restoredSecret;
  if (signsAsWas && decryptsAsWas) return "as it was";
  if (signsAsRestored && decryptsAsRestored) return "as restored";
  const auto with = [](bool asWas, bool asRestored) {
    return std::string(asWas ? "as it was" : asRestored ? "as restored" : "with neither key");
  };
  return "signs " + with(signsAsWas, signsAsRestored) + ", decrypts " + with(decryptsAsWas, decryptsAsRestored);
}

// Each step of a restore of capiBlob, ended there by its process ending: into a new name, over a
// container made through CryptoAPI, and over one whose machine key is gone (its user's part opens).
// The container opens through CryptoAPI as it was (or, for a new name, does not open) until the
// restore's rewrite switches to the restored container, and as restored from then on; each of its
// key pairs signs or decrypts. Then the next deletion or restore of the name clears what the
// killed restore left: no registration that no container names, and no record.
TEST_F(KeysafeE2E, RestoreKilledAtEachStepLeavesANameTheNextDeletionOrRestoreClears) {
  enum Rewrite { kNone, kPart, kWhole };  // how much of the container the killed restore rewrote
  enum Target { kNewName, kContainer, kMachineKeyGone };
  const struct {
    const char* point;
    int skip;
    Rewrite rewrite;
  } points[] = {{"root registered", 0, kNone},        {"key registered", 0, kNone},
                {"key registered", 1, kNone},         {"keys registered", 0, kNone},
                {"container part written", 0, kPart}, {"container rewritten", 0, kPart},
                {"container written", 0, kWhole}};
  const char* const targetNames[] = {"into a new name", "over a container", "over a container without its machine key"};
  int n = 0;
  for (const auto& p : points) {
    for (const Target t : {kNewName, kContainer, kMachineKeyGone}) {
      // A rewrite cut short is put back by whichever comes first: the next opening, or the deletion
      // or restore itself.
      const std::vector<bool> opensFirst = p.rewrite == kPart ? std::vector<bool>{true, false} : std::vector<bool>{true};
      for (const bool openFirst : opensFirst)
      for (const bool deleteNext : {true, false}) {
        const std::string target = "killed-" + std::to_string(n++), path = ContainerPath(target);
        SCOPED_TRACE(std::string("killed at ") + p.point + " " + std::to_string(p.skip) + ", " + targetNames[t] +
                     (openFirst ? ", opened" : "") + (deleteNext ? ", then deleted" : ", then restored again"));
        const Bytes renamed = Renamed(capiBlob, target);
        CapiContainer was;
        const Bytes wasSecret = tcmsim::crypto::random(16);
        if (t != kNewName) {
          ASSERT_TRUE(MakeCapiContainer(target.c_str(), wasSecret, was));
        }
        if (t == kMachineKeyGone) {
          ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str()), ERROR_SUCCESS);
        }
        const std::vector<Bytes> before = Registered();
        ASSERT_EQ(RunKilledRestore(renamed, p.point, p.skip), kKilled) << "the restore ended at the point";
        // The record is in the user's part of the user container, not in the machine's key.
        EXPECT_FALSE(ReadValue(HKEY_CURRENT_USER, path, "Pending restore uuids").empty());
        EXPECT_TRUE(ReadValue(HKEY_LOCAL_MACHINE, path, "Pending restore uuids").empty());

        const std::string expected = p.rewrite == kWhole ? "as restored"
                                     : t == kNewName     ? "not opened: 80090019"  // NTE_KEYSET_NOT_DEF
                                                         : "as it was";
        if (openFirst) {
          EXPECT_EQ(SeenThroughCapi(target, was, wasSecret, capi, capiSecret), expected);
          EXPECT_EQ(SeenThroughCapi(target, was, wasSecret, capi, capiSecret), expected) << "opened again";
        }

        if (deleteNext) {
          HCRYPTPROV gone = 0;
          EXPECT_TRUE(CryptAcquireContextA(&gone, target.c_str(), kProvider, kProvType, CRYPT_DELETEKEYSET))
              << std::hex << GetLastError();
          HKEY k = nullptr;
          for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
            EXPECT_EQ(RegOpenKeyExA(hive, path.c_str(), 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
        } else {
          EXPECT_EQ(Restore(ks, renamed, kBackupPassword), 0);
          EXPECT_TRUE(ReadValue(HKEY_CURRENT_USER, path, "Pending restore uuids").empty());
          EXPECT_EQ(SeenThroughCapi(target, was, wasSecret, capi, capiSecret), "as restored");
        }
        // A container the killed restore switched to named its root key: restored over again, that
        // root key stays, with no key below it, as the root key of any earlier restore does.
        const bool earlierRoot = !deleteNext && p.rewrite == kWhole;
        const std::vector<Bytes> unnamed = NewUnnamedRegistrations(before);
        EXPECT_EQ(unnamed.size(), earlierRoot ? 1u : 0u);
        if (earlierRoot && unnamed.size() == 1) {
          EXPECT_TRUE(RegisteredBelow(unnamed[0]).empty());
        }
      }
    }
  }
}

// A container whose restore was ended in the middle of its rewrite, backed up before anything
// opened it: the backup takes the container as it opens (the rewrite put back first), and that
// backup restored over it leaves the container as it was.
TEST_F(KeysafeE2E, AContainerWhoseRestoreWasKilledMidRewriteIsBackedUpAsItWas) {
  const char name[] = "killed-then-backed-up";
  CapiContainer was;
  const Bytes wasSecret = tcmsim::crypto::random(16);
  ASSERT_TRUE(MakeCapiContainer(name, wasSecret, was));
  ASSERT_EQ(RunKilledRestore(Renamed(capiBlob, name), "container part written", 0), kKilled);
  Bytes backup(4096, 0);
  UINT32 n = UINT32(backup.size()), flags = 0;
  ASSERT_EQ(ks.cspBackup(kOwnerB, kBackupPassword, L"killed-then-backed-up", &flags, backup.data(), &n), 0);
  backup.resize(n);
  EXPECT_EQ(flags, 3u) << "both key pairs";
  ASSERT_EQ(Restore(ks, backup, kBackupPassword), 0);
  EXPECT_EQ(SeenThroughCapi(name, was, wasSecret, capi, capiSecret), "as it was");
}

// Runs `act` as another account of the machine would: HKEY_CURRENT_USER mapped to a key of its own
// (its user part of every container), the machine's hive shared.
void AsAnotherAccount(const std::function<void()>& act) {
  const char otherUser[] = "SOFTWARE\\KeysafeTestOtherAccount";
  HKEY other = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, otherUser, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &other, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegOverridePredefKey(HKEY_CURRENT_USER, other), ERROR_SUCCESS);
  act();
  RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
  RegCloseKey(other);
  RegDeleteTreeA(HKEY_CURRENT_USER, otherUser);
}

// A rewrite cut short that cannot be put back (here its signature part holds more values than a
// saved part may, as a part the opener may not write would fail too) is refused at the opening,
// never opened with key pairs of two user root keys; once it can be put back it opens as it was.
TEST_F(KeysafeE2E, AKilledRewriteThatCannotBePutBackIsRefusedAtTheOpening) {
  const char name[] = "killed-rewrite-not-put-back";
  const std::string signPart = ContainerPath(name) + "\\KeyUsedForSign";
  CapiContainer was;
  const Bytes wasSecret = tcmsim::crypto::random(16);
  ASSERT_TRUE(MakeCapiContainer(name, wasSecret, was));
  ASSERT_EQ(RunKilledRestore(Renamed(capiBlob, name), "container part written", 0), kKilled);
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, signPart.c_str(), 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
  const DWORD one = 1;
  for (int i = 0; i < 33; ++i)
    RegSetValueExA(k, ("extra " + std::to_string(i)).c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4);
  {
    Prov prov;
    EXPECT_FALSE(prov.Acquire(name, 0));
    EXPECT_EQ(GetLastError(), DWORD(NTE_KEYSET_ENTRY_BAD));
  }
  for (int i = 0; i < 33; ++i) RegDeleteValueA(k, ("extra " + std::to_string(i)).c_str());
  RegCloseKey(k);
  EXPECT_EQ(SeenThroughCapi(name, was, wasSecret, capi, capiSecret), "as it was");
}

// An opening that waited for the container's mutex while a restore switched the container opens
// the restored container: the user root key is read under the mutex, not before it.
TEST_F(KeysafeE2E, AnOpeningThatWaitedForARestoreOpensTheRestoredContainer) {
  const char name[] = "opened-while-restored";
  CapiContainer was;
  const Bytes wasSecret = tcmsim::crypto::random(16);
  ASSERT_TRUE(MakeCapiContainer(name, wasSecret, was));
  HANDLE mutex = tcm::CreateContainerMutex(name);
  ASSERT_NE(mutex, nullptr);
  ASSERT_EQ(WaitForSingleObject(mutex, 10000), WAIT_OBJECT_0);
  std::string seen;
  std::thread opener([&] { seen = SeenThroughCapi(name, was, wasSecret, capi, capiSecret); });
  Sleep(1500);  // the opening has found the container and waits for its mutex
  EXPECT_EQ(Restore(ks, Renamed(capiBlob, name), kBackupPassword), 0) << "this thread holds the mutex";
  ReleaseMutex(mutex);
  opener.join();
  CloseHandle(mutex);
  EXPECT_EQ(seen, "as restored");
}

// A key pair generated through a context opened before a restore that was killed in the middle of
// its rewrite is made in the container as it was (the rewrite put back first): the next opening
// signs with the generated pair and decrypts with the pair the container had.
TEST_F(KeysafeE2E, AKeyPairGeneratedAfterAKilledRewriteIsKept) {
  const char name[] = "generated-after-a-killed-rewrite";
  const std::string signPart = ContainerPath(name) + "\\KeyUsedForSign";
  CapiContainer was;
  const Bytes wasSecret = tcmsim::crypto::random(16);
  ASSERT_TRUE(MakeCapiContainer(name, wasSecret, was));
  Bytes generated;
  {
    Prov prov;
    ASSERT_TRUE(prov.Acquire(name, 0));
    ASSERT_EQ(RunKilledRestore(Renamed(capiBlob, name), "container part written", 0), kKilled);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(CryptGenKey(prov.h, AT_SIGNATURE, CRYPT_EXPORTABLE, &key)) << std::hex << GetLastError();
    CryptDestroyKey(key);
    generated = ReadValue(HKEY_CURRENT_USER, signPart, "public key info");
    ASSERT_EQ(generated.size(), 65u);
    EXPECT_NE(generated, was.signPub);
    EXPECT_TRUE(OpensslVerifiesDigest(generated, kCapiMessage, CapiSign(prov.h, kCapiMessage)));
  }
  Prov again;
  ASSERT_TRUE(again.Acquire(name, 0));
  EXPECT_TRUE(OpensslVerifiesDigest(generated, kCapiMessage, CapiSign(again.h, kCapiMessage)))
      << "the generated pair is the container's";
  EXPECT_EQ(CapiExchange(again.h, was.wrappedSecret, false), wasSecret) << "its exchange pair is the one it had";
}

// The killed restore's own process (run by the test above, skipped otherwise): the tests' build
// restores the blob and the process ends at the fault point, with nothing undone.
TEST(KeysafeKilledRestore, Child) {
  char at[256] = {};
  wchar_t file[MAX_PATH] = {};
  if (!GetEnvironmentVariableA(kKillAt, at, sizeof at) || !GetEnvironmentVariableW(kKillBlob, file, MAX_PATH))
    GTEST_SKIP() << "run in a process of its own by RestoreKilledAtEachStepLeavesANameTheNextDeletionOrRestoreClears";
  const std::string killAt(at);
  const size_t bar = killAt.find('|');
  ASSERT_NE(bar, std::string::npos);
  std::ifstream f(std::filesystem::path(file), std::ios::binary);
  const Bytes blob((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Keysafe faults;
  ASSERT_TRUE(faults.Load(L"KeysafeFaults.dll") && faults.setFaultHook);
  if (bar == 0) ExitProcess(DWORD(Restore(faults, blob, kBackupPassword)));  // no point: to the end
  const auto end = [] { TerminateProcess(GetCurrentProcess(), kKilled); };
  std::vector<Fault> kill = {{killAt.substr(0, bar), std::stoi(killAt.substr(bar + 1)), 0, end}};
  faults.setFaultHook(FaultsHook, &kill);
  Restore(faults, blob, kBackupPassword);
  FAIL() << "the restore passed the point";
}

// An undo that fails is reported (-127), not hidden behind the failure that caused it: a container
// that cannot be put back keeps the new registrations it names (it still signs), and registrations
// that cannot be removed stay after the container was put back, named by the pending restore
// record that the next deletion of the name reads.
TEST_F(KeysafeE2E, RestoreWhoseUndoFailsSaysSo) {
  RestoreAlphaOnB();
  const struct {
    const char* what;
    int undoSkip;  // the undo's steps: the container put back, then each unregistration
    bool containerPutBack;
  } cases[] = {{"the container cannot be put back", 0, false}, {"a registration cannot be removed", 1, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string target = std::string("xi-") + std::to_string(c.undoSkip);
    State before = MachineState();
    {
      ArmedFaults armed(faults, {{"container written", 0, -777, nullptr}, {"undo", c.undoSkip, 1, nullptr}});
      EXPECT_EQ(Restore(faults, Renamed(blob, target), kBackupPassword), -127);
      EXPECT_TRUE(armed.AllFired());
    }
    State after = MachineState();
    EXPECT_NE(after.at("file"), before.at("file")) << "registrations left";
    after.erase("file");
    before.erase("file");
    // The record, in the user's key of the new name.
    const std::string userKey = std::string("HKCU\\") + ContainerPath(target) + "\\";
    EXPECT_EQ(after.erase(userKey + "Pending restore uuids"), 1u) << "the registrations left are recorded";
    EXPECT_EQ(after.erase(userKey), 1u - before.count(userKey));
    EXPECT_EQ(after == before, c.containerPutBack);
    if (!c.containerPutBack) {
      EXPECT_TRUE(OpensslVerifies(alpha.signPub, OpenPair(target, "KeyUsedForSign", true).signature));
    }
  }
}

bool IsRegistered(const Bytes& uuid) {
  const std::vector<Bytes> all = Registered();
  return std::find(all.begin(), all.end(), uuid) != all.end();
}

bool KeyExists(HKEY hive, const std::string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(hive, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// A user container whose machine key is gone (another account's deletion of the name removes it,
// as does a hand edit) still opens and signs from the user's part: it is no leftover of a killed
// restore. A backup restored into it that fails leaves it exactly as it was; a machine container's
// backup is refused; one that succeeds keeps the registration of the key pair the container got
// after the backup, and the container opens and signs.
TEST_F(KeysafeE2E, UserContainerWithoutItsMachineKeyIsRestoredIntoAsAContainer) {
  const char name[] = "lost-machine-key";
  const std::string path = ContainerPath(name);
  {
    Prov prov;
    HCRYPTKEY sig = 0;
    ASSERT_TRUE(prov.Acquire(name, CRYPT_NEWKEYSET) && CryptGenKey(prov.h, AT_SIGNATURE, CRYPT_EXPORTABLE, &sig))
        << std::hex << GetLastError();
    CryptDestroyKey(sig);
  }
  const Bytes signPub = ReadValue(HKEY_CURRENT_USER, path + "\\KeyUsedForSign", "public key info");
  Bytes backup(4096);
  UINT32 n = UINT32(backup.size()), flags = 0;
  ASSERT_EQ(ks.cspBackup(kOwnerB, kBackupPassword, L"lost-machine-key", &flags, backup.data(), &n), 0);
  EXPECT_EQ(flags, 1u) << "the signature pair alone";
  backup.resize(n);
  {
    Prov prov;
    HCRYPTKEY keyx = 0;
    ASSERT_TRUE(prov.Acquire(name, 0) && CryptGenKey(prov.h, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &keyx))
        << std::hex << GetLastError();
    CryptDestroyKey(keyx);
  }
  const Bytes exchangeUuid = ReadValue(HKEY_CURRENT_USER, path + "\\KeyUsedForKeyExchange", "key uuid");
  const Bytes exchangePub = ReadValue(HKEY_CURRENT_USER, path + "\\KeyUsedForKeyExchange", "public key info");
  ASSERT_EQ(exchangeUuid.size(), 16u);
  RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
  ASSERT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, path));
  const auto signs = [&] {
    Prov prov;
    return prov.Acquire(name, 0) && OpensslVerifiesDigest(signPub, kCapiMessage, CapiSign(prov.h, kCapiMessage));
  };
  ASSERT_TRUE(signs()) << "the user's part opens and signs";

  const State before = MachineState();
  {
    ArmedFaults armed(faults, {{"keys registered", 0, -777, nullptr}});
    EXPECT_EQ(Restore(faults, backup, kBackupPassword), -777);
    EXPECT_TRUE(armed.AllFired());
  }
  EXPECT_EQ(MachineState(), before) << "a failed restore leaves the container as it was";
  EXPECT_EQ(Restore(ks, Rewritten(backup, [](keysafe::ContainerRecord& c) { c.type = 1; }), kBackupPassword), -123)
      << "a machine container's backup is not restored into the user's container";
  EXPECT_EQ(MachineState(), before);
  EXPECT_TRUE(signs());

  ASSERT_EQ(Restore(ks, backup, kBackupPassword), 0);
  EXPECT_TRUE(signs()) << "after the restore";
  EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, path, "Container Type"), (Bytes{0, 0, 0, 0})) << "its machine key again";
  EXPECT_EQ(OpenRegistered(UuidOf(exchangeUuid), false).pub, exchangePub)
      << "the pair no backup holds keeps its registration";
  HCRYPTPROV gone = 0;
  EXPECT_TRUE(CryptAcquireContextA(&gone, name, kProvider, kProvType, CRYPT_DELETEKEYSET));
}

// A user container whose machine key is gone opens and signs from the user's part, so it was
// backed up from that part on machine A (the fixture) and the blob names a user container; the
// backup restores on chip B, where the restored container signs what OpenSSL verifies with the
// original public key and decrypts what was encrypted for it on A.
TEST_F(KeysafeE2E, UserContainerWithoutItsMachineKeyIsBackedUpAndRestoresOnTheOtherChip) {
  ASSERT_EQ(lostKeyBackupResult, 0) << "the backup on A";
  EXPECT_EQ(lostKeyFlags, 3u) << "both key pairs";
  tcm::Bytes body, description;
  ASSERT_EQ(keysafe::SplitBackupBlob(lostKeyBlob.data(), lostKeyBlob.size(), true, body, &description), 0);
  keysafe::ContainerRecord record;
  ASSERT_EQ(keysafe::ParseContainerRecord(description.data(), description.size(), record), 0);
  EXPECT_EQ(record.type, 0u) << "a user container";
  tcmtest::SimControl b{tcmtest::SimControl::kSecond};
  ASSERT_TRUE(b.clearLog());
  std::string name;
  ASSERT_EQ(Restore(ks, lostKeyBlob, kBackupPassword, &name), 0);
  EXPECT_EQ(name, kLostKeyName);
  EXPECT_GE(Logged(b, tcm::TCM_ORD_ConvertMigrationBlob), 1u) << "the keys converted on chip B";
  EXPECT_EQ(SeenThroughCapi(kLostKeyName, CapiContainer{}, {}, lostKey, lostKeySecret), "as restored")
      << "chip B signs and decrypts with the keys made on chip A";
}

// A user container, made through CryptoAPI, whose machine key is gone and whose signature part is
// damaged: it still opens (its user root key part is whole), so it is no leftover of a killed
// restore, and being damaged it is not replaced: the restore is refused and nothing changes.
TEST_F(KeysafeE2E, RestoreIntoAUserContainerWithoutItsMachineKeyWithADamagedPartIsRefused) {
  const char name[] = "lost-machine-key-damaged";
  const std::string path = ContainerPath(name);
  CapiContainer made;
  ASSERT_TRUE(MakeCapiContainer(name, tcmsim::crypto::random(16), made));
  ASSERT_EQ(RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str()), ERROR_SUCCESS);
  HKEY sign = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, (path + "\\KeyUsedForSign").c_str(), 0, KEY_SET_VALUE, &sign),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(sign, "public key info"), ERROR_SUCCESS);
  RegCloseKey(sign);
  {
    Prov prov;
    ASSERT_TRUE(prov.Acquire(name, 0)) << "the container opens: " << std::hex << GetLastError();
  }
  const State before = MachineState();
  EXPECT_EQ(Restore(ks, Renamed(capiBlob, name), kBackupPassword), -121);
  EXPECT_EQ(MachineState(), before);
}

// The blob with its second key's migrated data spoiled in its content (lengths intact): the first
// key converts, the second does not.
Bytes SecondConversionSpoiled(const Bytes& blob) {
  std::vector<RecordAt> records;
  Records(blob, 0, blob.size(), false, records);
  size_t seen = 0;
  Bytes spoiled = blob;
  for (const RecordAt& r : records) {
    if (r.tag == keysafe::KB_TAG_MIGRATED_DATA && ++seen == 2) spoiled[r.at + 8 + r.contentSize / 2] ^= 0x5A;
  }
  return seen == 2 ? spoiled : Bytes{};
}

// A restore that finds what a killed restore left of the name (its record, and for a new name the
// container key that holds it) and then fails, before it records anything (a conversion) or after:
// the leftover's registrations, which nothing names, are gone, while the registry is put back as
// the failed restore found it, record and all (the clean-up's registry changes are inside the
// restore's undo). The container opens and signs as it was.
TEST_F(KeysafeE2E, RestoreThatClearedAKilledRestoresLeftoverAndFailsPutsTheRegistryBack) {
  int n = 0;
  for (const bool existing : {true, false}) {
    for (const char* failAt : {"a conversion", "root registered", "keys registered", "container written"}) {
      const bool converting = failAt == std::string("a conversion");
      const std::string target = "leftover-then-fail-" + std::to_string(n++), path = ContainerPath(target);
      SCOPED_TRACE(std::string(existing ? "over a container" : "into a new name") + ", failing at " + failAt);
      const Bytes renamed = Renamed(capiBlob, target);
      CapiContainer was;
      const Bytes wasSecret = tcmsim::crypto::random(16);
      if (existing) {
        ASSERT_TRUE(MakeCapiContainer(target.c_str(), wasSecret, was));
      }
      ASSERT_EQ(RunKilledRestore(renamed, "keys registered", 0), kKilled);
      const Bytes record = ReadValue(HKEY_CURRENT_USER, path, "Pending restore uuids");
      ASSERT_EQ(record.size(), 3u * 16u);
      for (size_t at = 0; at < record.size(); at += 16) {
        ASSERT_TRUE(IsRegistered(Bytes(record.begin() + at, record.begin() + at + 16)));
      }
      State before = MachineState();
      if (converting) {
        const Bytes spoiled = SecondConversionSpoiled(renamed);
        ASSERT_FALSE(spoiled.empty());
        EXPECT_NE(Restore(ks, spoiled, kBackupPassword), 0);
      } else {
        ArmedFaults armed(faults, {{failAt, 0, -777, nullptr}});
        EXPECT_EQ(Restore(faults, renamed, kBackupPassword), -777);
        EXPECT_TRUE(armed.AllFired());
      }
      for (size_t at = 0; at < record.size(); at += 16) {
        EXPECT_FALSE(IsRegistered(Bytes(record.begin() + at, record.begin() + at + 16)))
            << "the killed restore's registrations are gone";
      }
      State after = MachineState();
      after.erase("file");
      before.erase("file");
      EXPECT_EQ(after, before) << "the registry as the failed restore found it";
      EXPECT_EQ(SeenThroughCapi(target, was, wasSecret, capi, capiSecret),
                existing ? "as it was" : "not opened: 80090019");
      ASSERT_EQ(Restore(ks, renamed, kBackupPassword), 0);
      EXPECT_EQ(SeenThroughCapi(target, was, wasSecret, capi, capiSecret), "as restored");
    }
  }
}

// A user container whose restore was cut short after it switched to the restored key pairs (its
// record stays), whose name another account then deleted (taking the machine key) and made again
// as a machine container: the user's part still opens and signs for the user. A restore of a
// machine container's backup of the name by that user clears the record but keeps registered what
// the user's part names, so the user's container still opens and signs.
TEST_F(KeysafeE2E, MachineRestoreKeepsTheRegistrationsOfTheUsersPartOfTheName) {
  const std::string target = "remade-by-other-account", path = ContainerPath(target);
  ASSERT_EQ(RunKilledRestore(Renamed(capiBlob, target), "container written", 0), kKilled);
  ASSERT_FALSE(ReadValue(HKEY_CURRENT_USER, path, "Pending restore uuids").empty());
  std::vector<Bytes> userPart;
  for (const auto& [subkey, value] : {std::pair<const char*, const char*>{"UserRootKey", "User root key uuid"},
                                      {"KeyUsedForSign", "key uuid"},
                                      {"KeyUsedForKeyExchange", "key uuid"}}) {
    userPart.push_back(ReadValue(HKEY_CURRENT_USER, path + "\\" + subkey, value));
    ASSERT_EQ(userPart.back().size(), 16u);
  }
  const std::string usersView = SeenThroughCapi(target, CapiContainer{}, {}, capi, capiSecret);
  ASSERT_EQ(usersView, "as restored");

  // The other account deletes the name and makes a machine container of it.
  BOOL deleted = FALSE;
  DWORD deleteError = 0;
  bool madeMachine = false;
  ASSERT_NO_FATAL_FAILURE(AsAnotherAccount([&] {
    HCRYPTPROV gone = 0;
    deleted = CryptAcquireContextA(&gone, target.c_str(), kProvider, kProvType, CRYPT_DELETEKEYSET);
    deleteError = GetLastError();
    Prov prov;
    HCRYPTKEY sig = 0;
    madeMachine = prov.Acquire(target.c_str(), CRYPT_NEWKEYSET | CRYPT_MACHINE_KEYSET) &&
                  CryptGenKey(prov.h, AT_SIGNATURE, CRYPT_EXPORTABLE, &sig);
    if (sig) CryptDestroyKey(sig);
  }));
  ASSERT_TRUE(deleted) << std::hex << deleteError;
  ASSERT_TRUE(madeMachine);
  ASSERT_EQ(ReadValue(HKEY_LOCAL_MACHINE, path, "Container Type"), (Bytes{1, 0, 0, 0}));
  ASSERT_EQ(SeenThroughCapi(target, CapiContainer{}, {}, capi, capiSecret), "as restored")
      << "the user's part opens for the user";

  const Bytes machineBlob = Rewritten(capiBlob, [&](keysafe::ContainerRecord& c) {
    c.name.assign(target.begin(), target.end());
    c.type = 1;
  });
  ASSERT_EQ(Restore(ks, machineBlob, kBackupPassword), 0);
  EXPECT_TRUE(ReadValue(HKEY_CURRENT_USER, path, "Pending restore uuids").empty()) << "the record is cleared";
  for (const Bytes& uuid : userPart) EXPECT_TRUE(IsRegistered(uuid)) << "named by the user's part";
  EXPECT_EQ(SeenThroughCapi(target, CapiContainer{}, {}, capi, capiSecret), "as restored")
      << "the user's part still opens and signs";
  {
    Prov machine;
    ASSERT_TRUE(machine.Acquire(target.c_str(), CRYPT_MACHINE_KEYSET)) << std::hex << GetLastError();
    EXPECT_TRUE(OpensslVerifiesDigest(capi.signPub, kCapiMessage, CapiSign(machine.h, kCapiMessage)))
        << "the machine container restored";
  }
}

// The record of a restore cut short is in the user's part of a user container, where no other
// account reaches it: another account's deletion of the name (which sees its own user part, here
// HKEY_CURRENT_USER mapped to a key of its own, and removes the machine key) leaves it, and the
// user's next restore of the name removes the registrations it names.
TEST_F(KeysafeE2E, KilledRestoresRecordOutlivesAnotherAccountsDeletion) {
  const std::string target = "killed-other-account", path = ContainerPath(target);
  const Bytes renamed = Renamed(blob, target);
  ASSERT_EQ(Restore(ks, renamed, kBackupPassword), 0);
  const std::vector<Bytes> before = Registered();
  ASSERT_EQ(RunKilledRestore(renamed, "keys registered", 0), kKilled);
  const Bytes record = ReadValue(HKEY_CURRENT_USER, path, "Pending restore uuids");
  ASSERT_EQ(record.size(), 3u * 16u) << "the root key and two pairs, in the user's part";
  EXPECT_TRUE(ReadValue(HKEY_LOCAL_MACHINE, path, "Pending restore uuids").empty());

  BOOL deleted = FALSE;
  DWORD error = 0;
  ASSERT_NO_FATAL_FAILURE(AsAnotherAccount([&] {
    HCRYPTPROV gone = 0;
    deleted = CryptAcquireContextA(&gone, target.c_str(), kProvider, kProvType, CRYPT_DELETEKEYSET);
    error = GetLastError();
  }));
  EXPECT_TRUE(deleted) << std::hex << error;
  EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, path)) << "the other account's deletion took the machine key";
  EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, path, "Pending restore uuids"), record) << "and left the user's record";

  ASSERT_EQ(Restore(ks, renamed, kBackupPassword), 0);
  EXPECT_TRUE(ReadValue(HKEY_CURRENT_USER, path, "Pending restore uuids").empty());
  EXPECT_TRUE(NewUnnamedRegistrations(before).empty()) << "the killed restore's registrations are gone";
  for (size_t at = 0; at < record.size(); at += 16) {
    const Bytes uuid(record.begin() + at, record.begin() + at + 16);
    EXPECT_EQ(IsRegistered(uuid), false);
  }
  EXPECT_TRUE(OpensslVerifies(alpha.signPub, OpenPair(target, "KeyUsedForSign", true).signature));
}

// A record an older build left in the machine's key of a user container is still read: the next
// restore of the name removes the registrations it names when they are the calling user's, and
// clears it; a record whose registrations the user's file does not hold (another user's) stays.
TEST_F(KeysafeE2E, RecordAnOlderBuildLeftInTheMachineKeyIsClearedOnlyByItsUser) {
  for (const bool mine : {true, false}) {
    SCOPED_TRACE(mine ? "the user's own record" : "another user's record");
    const std::string target = mine ? "older-record-mine" : "older-record-other", path = ContainerPath(target);
    const Bytes renamed = Renamed(blob, target);
    ASSERT_EQ(Restore(ks, renamed, kBackupPassword), 0);
    TSM_UUID left = NewUuid();
    if (mine) {  // a registration a killed restore left, named by nothing but the record
      Context c;
      const TSM_HKEY key = CreateKey(c, kInitSign, c.Smk());
      ASSERT_EQ(Tspi_Context_RegisterKey(c.h, key, 1, left, 2, kSmkUuid), 0u);
    }
    const Bytes record = UuidBytes(left);
    SetBinary(HKEY_LOCAL_MACHINE, path, "Pending restore uuids", record);
    ASSERT_EQ(IsRegistered(record), mine);

    ASSERT_EQ(Restore(ks, renamed, kBackupPassword), 0);
    EXPECT_EQ(IsRegistered(record), false);
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, path, "Pending restore uuids"), mine ? Bytes{} : record);
    EXPECT_TRUE(OpensslVerifies(alpha.signPub, OpenPair(target, "KeyUsedForSign", true).signature));
  }
}

// An earlier registration of a restored key that another process gives to another key while the
// restore runs (after the restore has registered its own) is not removed: the restore removes a
// registration only while it still holds the restored public key.
TEST_F(KeysafeE2E, EarlierRegistrationTakenOverByAnotherKeyMeanwhileIsKept) {
  Bytes pub, otherPub, single, out(4096);
  const TSM_UUID uuid = NewUuid();
  ASSERT_NO_FATAL_FAILURE(BackUpNewKey(ks, 1, uuid, L"taken over", pub, single));
  UINT32 n = 0;
  auto takeOver = [&] {
    Context c;
    TSM_HKEY gone = 0;
    EXPECT_EQ(Tspi_Context_UnregisterKey(c.h, 1, uuid, &gone), 0u);
    const TSM_HKEY other = CreateKey(c, kInitSign, c.Smk());
    otherPub = c.PublicKey(other);
    EXPECT_EQ(Tspi_Context_RegisterKey(c.h, other, 1, uuid, 2, kSmkUuid), 0u);
  };
  {
    ArmedFaults armed(faults, {{"keys registered", 0, 0, takeOver}});
    n = UINT32(out.size());
    ASSERT_EQ(faults.restoreKey(kOwnerB, L"taken over", single.data(), UINT32(single.size()), out.data(), &n), 0);
    EXPECT_TRUE(armed.AllFired());
  }
  Context c;
  TSM_HKEY kept = 0;
  ASSERT_EQ(Tspi_Context_GetKeyByUUID(c.h, 1, uuid, &kept), 0u) << "the other key's registration is kept";
  EXPECT_EQ(c.PublicKey(kept), otherPub);
  const std::vector<TSM_UUID> restored = UnnamedRegistrationsOf(pub);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_TRUE(OpensslVerifies(pub, OpenRegistered(restored[0], true).signature));
}

// ---- a process that holds a container open while another restores it ---------------------------

// A restore of `blob` run to its end by another process; its result.
LONG RestoreElsewhere(const Bytes& blob) { return LONG(RunKilledRestore(blob, "", 0)); }

std::string TempFile(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }
std::wstring Widened(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// What a fresh process signs (SM3 of kElsewhereMessage) with the container's signature key through
// CryptoAPI, under `pin` when one is given: the signature, or nothing.
const std::string kElsewhereMessage = "signed-in-a-fresh-process";
Bytes SignedElsewhere(const std::string& name, const std::string& pin = {}) {
  const std::string out = TempFile("signed-elsewhere.bin");
  std::filesystem::remove(out);
  const DWORD exit = tcmtest::RunAndWait(L"\"" + tcmtest::BinDir() + L"cryptmod_child.exe\" sign \"" + Widened(name) +
                                             L"\" " + Widened(kElsewhereMessage) + L" \"" + Widened(out) + L"\"" +
                                             (pin.empty() ? L"" : L" " + Widened(pin)),
                                         120000);
  const Bytes signature = exit == 0 ? FileBytes(Widened(out)) : Bytes();
  std::filesystem::remove(out);
  return signature;
}
bool VerifiesElsewhereSignature(const Bytes& pub, const Bytes& signature) {
  return OpensslVerifiesDigest(pub, Bytes(kElsewhereMessage.begin(), kElsewhereMessage.end()), signature);
}

// What a fresh process decrypts with the container's exchange key through CryptoAPI, or nothing.
Bytes DecryptedElsewhere(const std::string& name, const Bytes& ciphertext) {
  const std::string in = TempFile("decrypt-elsewhere.in"), out = TempFile("decrypt-elsewhere.out");
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(ciphertext.data()),
                                            std::streamsize(ciphertext.size()));
  std::filesystem::remove(out);
  const DWORD exit = tcmtest::RunAndWait(L"\"" + tcmtest::BinDir() + L"cryptmod_child.exe\" decrypt \"" +
                                             Widened(name) + L"\" \"" + Widened(in) + L"\" \"" + Widened(out) + L"\"",
                                         120000);
  const Bytes plain = exit == 0 ? FileBytes(Widened(out)) : Bytes();
  std::filesystem::remove(in);
  std::filesystem::remove(out);
  return plain;
}

// The public key of a key through CryptoAPI's PUBLICKEYBLOB (4-byte kind, then the point), or the
// export's error.
DWORD ExportPublic(HCRYPTKEY key, Bytes& point) {
  Bytes blob(256);
  DWORD n = DWORD(blob.size());
  if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &n)) return GetLastError();
  point.assign(blob.begin() + 4, blob.begin() + n);
  return 0;
}
// The public key of the container's key pair of `keySpec` as the context exports it, or the error.
DWORD ExportUserPublic(HCRYPTPROV prov, DWORD keySpec, Bytes& point) {
  HCRYPTKEY key = 0;
  if (!CryptGetUserKey(prov, keySpec, &key)) return GetLastError();
  const DWORD e = ExportPublic(key, point);
  CryptDestroyKey(key);
  return e;
}

// SM2 encryption for a key through CryptoAPI (with its public key only).
Bytes EncryptFor(HCRYPTKEY key, const Bytes& plain) {
  Bytes data = plain;
  data.resize(plain.size() + 128);
  DWORD n = DWORD(plain.size());
  if (!CryptEncrypt(key, 0, TRUE, 0, data.data(), &n, DWORD(data.size()))) return {};
  data.resize(n);
  return data;
}

const DWORD kPpSignaturePin = 0x80000002, kPpChangeSignaturePin = 0x80000004, kPpOwnerAuth = 0x80000001;
Bytes ChangeRecord(const std::string& oldPin, const std::string& newPin) {
  Bytes r;
  for (const std::string* pin : {&oldPin, &newPin}) {
    for (int i = 0; i < 4; ++i) r.push_back(uint8_t(pin->size() >> (8 * i)));
    r.insert(r.end(), pin->begin(), pin->end());
  }
  return r;
}
bool CachePin(HCRYPTPROV prov, const std::string& pin) {
  return CryptSetProvParam(prov, kPpSignaturePin, reinterpret_cast<const BYTE*>(pin.data()), DWORD(pin.size()));
}

// A container made through CryptoAPI whose exportable signature pair uses `pin`; its signature
// public key.
Bytes MakePinContainer(const char* name, const std::string& pin) {
  Prov prov;
  HCRYPTKEY sig = 0, keyx = 0;
  if (!prov.Acquire(name, CRYPT_NEWKEYSET) || !CachePin(prov.h, pin) ||
      !CryptGenKey(prov.h, AT_SIGNATURE, CRYPT_EXPORTABLE, &sig) ||
      !CryptGenKey(prov.h, AT_KEYEXCHANGE, CRYPT_EXPORTABLE, &keyx))
    return {};
  CryptDestroyKey(sig);
  CryptDestroyKey(keyx);
  return ReadValue(HKEY_CURRENT_USER, ContainerPath(name) + "\\KeyUsedForSign", "public key info");
}

// The provider's entry points, called directly: CryptoAPI under Wine takes CryptSetProvParam's flags
// with their lowest bit set for a window handle and never passes them on, and the owner secret's
// length is given in the flags.
template <typename F>
F CryptmodEntry(const char* name) {
  HMODULE m = GetModuleHandleW(L"Cryptmod.dll");
  if (!m) m = LoadLibraryW((tcmtest::BinDir() + L"Cryptmod.dll").c_str());
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// An exchange pair made in a container of its own and exported (PRIVATEKEYBLOB, through the chip's
// migration with the owner secret of chip B) for the exchange key of public key `destination`.
struct ExportedPair {
  Prov source;  // keeps the container (and the provider) open
  Bytes blob, point;
};
void ExportPairFor(const std::string& sourceName, const Bytes& destination, ExportedPair& out) {
  HCRYPTPROV gone = 0;
  CryptAcquireContextA(&gone, sourceName.c_str(), kProvider, kProvType, CRYPT_DELETEKEYSET);
  ASSERT_TRUE(out.source.Acquire(sourceName.c_str(), CRYPT_NEWKEYSET)) << std::hex << GetLastError();
  VTableProvStruc table{3, nullptr, nullptr, kProvType, nullptr, 0, nullptr};
  HCRYPTPROV h = 0;
  ASSERT_TRUE(CryptmodEntry<BOOL(WINAPI*)(HCRYPTPROV*, LPCSTR, DWORD, VTableProvStruc*)>("CPAcquireContext")(
      &h, sourceName.c_str(), 0, &table));
  using ExportKey = BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY, HCRYPTKEY, DWORD, DWORD, BYTE*, DWORD*);
  const auto exportKey = CryptmodEntry<ExportKey>("CPExportKey");
  const auto destroy = CryptmodEntry<BOOL(WINAPI*)(HCRYPTPROV, HCRYPTKEY)>("CPDestroyKey");
  const Bytes owner = Ansi(kOwnerB);
  HCRYPTKEY pair = 0, to = 0;
  Bytes publicBlob = {1, 0, 0, 0};
  publicBlob.insert(publicBlob.end(), destination.begin(), destination.end());
  Bytes ownPublic(256);
  DWORD n = DWORD(ownPublic.size());
  EXPECT_TRUE(
      CryptmodEntry<BOOL(WINAPI*)(HCRYPTPROV, DWORD, const BYTE*, DWORD)>("CPSetProvParam")(
          h, kPpOwnerAuth, owner.data(), DWORD(owner.size())) &&
      CryptmodEntry<BOOL(WINAPI*)(HCRYPTPROV, ALG_ID, DWORD, HCRYPTKEY*)>("CPGenKey")(h, AT_KEYEXCHANGE,
                                                                                      CRYPT_EXPORTABLE, &pair) &&
      exportKey(h, pair, 0, PUBLICKEYBLOB, 0, ownPublic.data(), &n) &&
      CryptmodEntry<BOOL(WINAPI*)(HCRYPTPROV, const BYTE*, DWORD, HCRYPTKEY, DWORD, HCRYPTKEY*)>("CPImportKey")(
          h, publicBlob.data(), DWORD(publicBlob.size()), 0, 0, &to))
      << std::hex << GetLastError();
  out.point.assign(ownPublic.begin() + 4, ownPublic.begin() + n);
  out.blob.assign(4096, 0);
  n = DWORD(out.blob.size());
  EXPECT_TRUE(exportKey(h, pair, to, PRIVATEKEYBLOB, 0, out.blob.data(), &n)) << std::hex << GetLastError();
  out.blob.resize(n);
  if (to) destroy(h, to);
  if (pair) destroy(h, pair);
  CryptmodEntry<BOOL(WINAPI*)(HCRYPTPROV, DWORD)>("CPReleaseContext")(h, 0);
}

// A container made through CryptoAPI and held open, its exchange pair taken as an import key before
// anything happens to the container, and a pair exported (from a container of its own) for that
// key: a PRIVATEKEYBLOB the holder can import.
struct HeldForImport {
  CapiContainer was;
  Prov holder;
  HCRYPTKEY importKey = 0;
  ExportedPair exported;
  ~HeldForImport() {
    if (importKey) CryptDestroyKey(importKey);
  }
  // The exported pair imported through the holder with the import key; 0 when refused.
  HCRYPTKEY Import() {
    HCRYPTKEY imported = 0;
    EXPECT_TRUE(CryptImportKey(holder.h, exported.blob.data(), DWORD(exported.blob.size()), importKey, 0, &imported))
        << std::hex << GetLastError();
    return imported;
  }
};
void HoldForImport(const char* name, HeldForImport& out) {
  ASSERT_TRUE(MakeCapiContainer(name, tcmsim::crypto::random(16), out.was));
  ASSERT_TRUE(out.holder.Acquire(name, 0));
  ASSERT_TRUE(CryptGetUserKey(out.holder.h, AT_KEYEXCHANGE, &out.importKey));
  Bytes destination;
  ASSERT_EQ(ExportPublic(out.importKey, destination), 0u);
  ASSERT_NO_FATAL_FAILURE(ExportPairFor(std::string(name) + "-source", destination, out.exported));
}

// A container made through CryptoAPI and held open, with two keys it handed out: its exchange pair
// as a user key, and an SMS4 key with a ciphertext made with it.
struct HeldKeys {
  CapiContainer was;
  Bytes wasSecret = tcmsim::crypto::random(16);
  Prov holder;
  HCRYPTKEY exchange = 0, sms4 = 0;
  Bytes plain = tcmsim::crypto::random(32), sms4Cipher;
};
void HoldKeys(const std::string& name, HeldKeys& out) {
  ASSERT_TRUE(MakeCapiContainer(name.c_str(), out.wasSecret, out.was));
  ASSERT_TRUE(out.holder.Acquire(name.c_str(), 0));
  ASSERT_TRUE(CryptGetUserKey(out.holder.h, AT_KEYEXCHANGE, &out.exchange));
  ASSERT_TRUE(CryptGenKey(out.holder.h, 0x8000660C, 0, &out.sms4));  // CALG_SMS4
  out.sms4Cipher = out.plain;
  out.sms4Cipher.resize(out.plain.size() + 16);
  DWORD n = DWORD(out.plain.size());
  ASSERT_TRUE(CryptEncrypt(out.sms4, 0, TRUE, 0, out.sms4Cipher.data(), &n, DWORD(out.sms4Cipher.size())));
  out.sms4Cipher.resize(n);
}
// Whether a key decrypts `cipher` (one final call) into `expected`.
bool Decrypts(HCRYPTKEY key, const Bytes& cipher, const Bytes& expected) {
  Bytes buf = cipher;
  DWORD n = DWORD(buf.size());
  if (!CryptDecrypt(key, 0, TRUE, 0, buf.data(), &n)) return false;
  buf.resize(n);
  return buf == expected;
}

// A context opened before a restore of its container finished in another process uses the
// container as restored from its next call on: it signs (OpenSSL verifies with the restored
// public key), decrypts and exports with the restored pairs, and another acquisition of the
// container in the same process shares it and signs too. Keys the context handed out before the
// restore (the exchange pair it had, an SMS4 key) go on working under the user root key they were
// made under.
TEST_F(KeysafeE2E, AContextHeldAcrossACompletedRestoreUsesTheRestoredContainer) {
  const char name[] = "held-across-a-restore";
  HeldKeys held;
  ASSERT_NO_FATAL_FAILURE(HoldKeys(name, held));
  Prov& holder = held.holder;
  ASSERT_TRUE(OpensslVerifiesDigest(held.was.signPub, kCapiMessage, CapiSign(holder.h, kCapiMessage)));

  ASSERT_EQ(RestoreElsewhere(Renamed(capiBlob, name)), 0);

  EXPECT_TRUE(OpensslVerifiesDigest(capi.signPub, kCapiMessage, CapiSign(holder.h, kCapiMessage)))
      << "signs with the restored pair";
  EXPECT_EQ(CapiExchange(holder.h, capi.wrappedSecret, false), capiSecret) << "decrypts with the restored pair";
  Bytes exported;
  EXPECT_EQ(ExportUserPublic(holder.h, AT_SIGNATURE, exported), 0u);
  EXPECT_EQ(exported, capi.signPub);
  {
    Prov again;
    ASSERT_TRUE(again.Acquire(name, 0)) << std::hex << GetLastError();
    EXPECT_TRUE(OpensslVerifiesDigest(capi.signPub, kCapiMessage, CapiSign(again.h, kCapiMessage)));
  }

  // Handed out before the restore: the pair the container had, and an SMS4 key.
  EXPECT_TRUE(Decrypts(held.exchange, held.was.wrappedSecret, held.wasSecret)) << std::hex << GetLastError();
  EXPECT_TRUE(Decrypts(held.sms4, held.sms4Cipher, held.plain)) << std::hex << GetLastError();
  EXPECT_TRUE(CryptDestroyKey(held.exchange));
  EXPECT_TRUE(CryptDestroyKey(held.sms4));
  EXPECT_TRUE(OpensslVerifiesDigest(capi.signPub, kCapiMessage, CapiSign(holder.h, kCapiMessage)))
      << "still signs once the keys of the earlier root key are gone";
}

// A context opened before a restore that was ended inside its rewrite (its process killed) puts
// the rewrite back at its next use, as an opening does, whatever that use is (a signature, a
// decryption or an export through a key handed out before the restore, another acquisition of the
// container in the same process), and signs, decrypts and exports with the pairs the container
// had.
TEST_F(KeysafeE2E, AContextHeldAcrossARestoreCutShortUsesTheContainerAsItWas) {
  enum FirstUse { kSignature, kDecryption, kExport, kAcquisition };
  const char* const uses[] = {"a signature", "a decryption", "an export", "an acquisition"};
  int n = 0;
  for (const char* point : {"container part written", "container rewritten"}) {
    for (const FirstUse first : {kSignature, kDecryption, kExport, kAcquisition}) {
      SCOPED_TRACE(std::string("killed at ") + point + ", first " + uses[first]);
      const std::string name = "held-across-a-cut-" + std::to_string(n++), path = ContainerPath(name);
      CapiContainer was;
      const Bytes wasSecret = tcmsim::crypto::random(16);
      ASSERT_TRUE(MakeCapiContainer(name.c_str(), wasSecret, was));
      Prov holder;
      ASSERT_TRUE(holder.Acquire(name.c_str(), 0));
      ASSERT_TRUE(OpensslVerifiesDigest(was.signPub, kCapiMessage, CapiSign(holder.h, kCapiMessage)));
      HCRYPTKEY exchange = 0, signature = 0;
      ASSERT_TRUE(CryptGetUserKey(holder.h, AT_KEYEXCHANGE, &exchange));
      ASSERT_TRUE(CryptGetUserKey(holder.h, AT_SIGNATURE, &signature));
      ASSERT_EQ(RunKilledRestore(Renamed(capiBlob, name), point, 0), kKilled);
      ASSERT_FALSE(ReadValue(HKEY_CURRENT_USER, path, "Restore saved parts").empty());

      Prov again;
      Bytes data = was.wrappedSecret, exported;
      DWORD size = DWORD(data.size());
      switch (first) {
        case kSignature:
          EXPECT_TRUE(OpensslVerifiesDigest(was.signPub, kCapiMessage, CapiSign(holder.h, kCapiMessage)));
          break;
        case kDecryption:
          EXPECT_TRUE(CryptDecrypt(exchange, 0, TRUE, 0, data.data(), &size)) << std::hex << GetLastError();
          data.resize(size);
          EXPECT_EQ(data, wasSecret);
          break;
        case kExport:
          EXPECT_EQ(ExportPublic(signature, exported), 0u);
          EXPECT_EQ(exported, was.signPub);
          break;
        case kAcquisition:
          EXPECT_TRUE(again.Acquire(name.c_str(), 0)) << std::hex << GetLastError();
          break;
      }
      EXPECT_TRUE(ReadValue(HKEY_CURRENT_USER, path, "Restore saved parts").empty())
          << "the first use put the rewrite back";
      CryptDestroyKey(exchange);
      CryptDestroyKey(signature);
      const HCRYPTPROV user = first == kAcquisition ? again.h : holder.h;
      EXPECT_TRUE(OpensslVerifiesDigest(was.signPub, kCapiMessage, CapiSign(user, kCapiMessage)));
      EXPECT_EQ(CapiExchange(user, was.wrappedSecret, false), wasSecret);
      EXPECT_EQ(ExportUserPublic(user, AT_SIGNATURE, exported), 0u);
      EXPECT_EQ(exported, was.signPub);
    }
  }
}

// A key pair made through a context opened before a restore finished elsewhere (generated, either
// kind, or imported) is made under the user root key the restored container names and registered
// below it: a fresh process signs or decrypts with it while the context is still open, and the
// pair the context did not replace stays the restored one.
TEST_F(KeysafeE2E, AKeyPairMadeThroughAContextHeldAcrossARestoreWorksInAFreshProcess) {
  enum Change { kGenerateSignature, kGenerateExchange, kImportExchange };
  int n = 0;
  for (const Change change : {kGenerateSignature, kGenerateExchange, kImportExchange}) {
    SCOPED_TRACE(change == kGenerateSignature ? "signature pair generated"
                 : change == kGenerateExchange ? "exchange pair generated"
                                               : "exchange pair imported");
    const std::string name = "changed-after-a-restore-" + std::to_string(n++), path = ContainerPath(name);
    CapiContainer was;
    ASSERT_TRUE(MakeCapiContainer(name.c_str(), tcmsim::crypto::random(16), was));
    Prov holder;
    ASSERT_TRUE(holder.Acquire(name.c_str(), 0));
    ASSERT_EQ(RestoreElsewhere(Renamed(capiBlob, name)), 0);

    HCRYPTKEY made = 0;
    ExportedPair exported;
    if (change == kImportExchange) {
      Bytes destination;
      ASSERT_EQ(ExportUserPublic(holder.h, AT_KEYEXCHANGE, destination), 0u);
      ASSERT_EQ(destination, ReadValue(HKEY_CURRENT_USER, path + "\\KeyUsedForKeyExchange", "public key info"));
      ASSERT_NO_FATAL_FAILURE(ExportPairFor(name + "-source", destination, exported));
      HCRYPTKEY importKey = 0;
      ASSERT_TRUE(CryptGetUserKey(holder.h, AT_KEYEXCHANGE, &importKey));
      EXPECT_TRUE(CryptImportKey(holder.h, exported.blob.data(), DWORD(exported.blob.size()), importKey, 0, &made))
          << std::hex << GetLastError();
      CryptDestroyKey(importKey);
    } else {
      EXPECT_TRUE(CryptGenKey(holder.h, change == kGenerateSignature ? AT_SIGNATURE : AT_KEYEXCHANGE, 0, &made))
          << std::hex << GetLastError();
    }
    ASSERT_NE(made, 0u);
    const bool signature = change == kGenerateSignature;
    const std::string part = path + (signature ? "\\KeyUsedForSign" : "\\KeyUsedForKeyExchange");
    const Bytes pub = ReadValue(HKEY_CURRENT_USER, part, "public key info");
    if (change == kImportExchange) {
      EXPECT_EQ(pub, exported.point);
    }
    const Bytes root = ReadValue(HKEY_CURRENT_USER, path + "\\UserRootKey", "User root key uuid");
    const std::vector<Bytes> below = RegisteredBelow(root);
    EXPECT_NE(std::find(below.begin(), below.end(), ReadValue(HKEY_CURRENT_USER, part, "key uuid")), below.end())
        << "registered below the user root key the container names";

    if (signature) {
      EXPECT_TRUE(OpensslVerifiesDigest(pub, kCapiMessage, CapiSign(holder.h, kCapiMessage)));
      EXPECT_TRUE(VerifiesElsewhereSignature(pub, SignedElsewhere(name))) << "a fresh process signs with it";
      EXPECT_EQ(DecryptedElsewhere(name, capi.wrappedSecret), capiSecret) << "the restored exchange pair stays";
    } else {
      const Bytes secret = tcmsim::crypto::random(24);
      const Bytes cipher = EncryptFor(made, secret);
      ASSERT_FALSE(cipher.empty());
      EXPECT_EQ(CapiExchange(holder.h, cipher, false), secret);
      EXPECT_EQ(DecryptedElsewhere(name, cipher), secret) << "a fresh process decrypts with it";
      EXPECT_TRUE(VerifiesElsewhereSignature(capi.signPub, SignedElsewhere(name))) << "the restored signature pair stays";
    }
    CryptDestroyKey(made);
  }
}

// A PIN change through a context opened before a restore finished elsewhere is made to the
// restored pair under the user root key the container names: a fresh process signs under the new
// PIN, and OpenSSL verifies with the pair's public key.
TEST_F(KeysafeE2E, APinChangeThroughAContextHeldAcrossARestoreWorksInAFreshProcess) {
  const char name[] = "pin-changed-after-a-restore";
  const Bytes pub = MakePinContainer(name, "1234");
  ASSERT_EQ(pub.size(), 65u);
  Bytes backup(4096, 0);
  UINT32 size = UINT32(backup.size()), flags = 0;
  ASSERT_EQ(ks.cspBackup(kOwnerB, kBackupPassword, L"pin-changed-after-a-restore", &flags, backup.data(), &size), 0);
  backup.resize(size);
  Prov holder;
  ASSERT_TRUE(holder.Acquire(name, 0));
  ASSERT_TRUE(CachePin(holder.h, "1234"));
  const Bytes rootBefore = ReadValue(HKEY_CURRENT_USER, ContainerPath(name) + "\\UserRootKey", "User root key uuid");
  ASSERT_EQ(RestoreElsewhere(backup), 0);
  ASSERT_NE(ReadValue(HKEY_CURRENT_USER, ContainerPath(name) + "\\UserRootKey", "User root key uuid"), rootBefore);

  const Bytes record = ChangeRecord("1234", "5678");
  EXPECT_TRUE(CryptSetProvParam(holder.h, kPpChangeSignaturePin, record.data(), 0)) << std::hex << GetLastError();
  EXPECT_TRUE(OpensslVerifiesDigest(pub, kCapiMessage, CapiSign(holder.h, kCapiMessage)));
  EXPECT_TRUE(VerifiesElsewhereSignature(pub, SignedElsewhere(name, "5678"))) << "under the new PIN";
  EXPECT_TRUE(SignedElsewhere(name, "1234").empty()) << "not under the old one";
}

// An import that is the first thing a context held across a completed restore does: the pair is
// converted under the user root key the restored container names (the context follows the
// container before the conversion) and registered below it, with the import key the context
// handed out before the restore still loading under the root key it was found under. A fresh
// process decrypts with the imported pair, and the signature pair stays the restored one.
TEST_F(KeysafeE2E, AnImportThatIsTheFirstUseAfterARestoreWorksInAFreshProcess) {
  const char name[] = "imported-first-after-a-restore";
  const std::string path = ContainerPath(name);
  HeldForImport held;
  ASSERT_NO_FATAL_FAILURE(HoldForImport(name, held));
  ASSERT_EQ(RestoreElsewhere(Renamed(capiBlob, name)), 0);

  const HCRYPTKEY imported = held.Import();
  ASSERT_NE(imported, 0u);
  Prov& holder = held.holder;
  const Bytes root = ReadValue(HKEY_CURRENT_USER, path + "\\UserRootKey", "User root key uuid");
  const std::vector<Bytes> below = RegisteredBelow(root);
  const Bytes uuid = ReadValue(HKEY_CURRENT_USER, path + "\\KeyUsedForKeyExchange", "key uuid");
  EXPECT_NE(std::find(below.begin(), below.end(), uuid), below.end())
      << "registered below the user root key the container names";
  const Bytes secret = tcmsim::crypto::random(24);
  const Bytes cipher = EncryptFor(imported, secret);
  ASSERT_FALSE(cipher.empty());
  EXPECT_EQ(CapiExchange(holder.h, cipher, false), secret);
  EXPECT_EQ(DecryptedElsewhere(name, cipher), secret) << "a fresh process decrypts with the imported pair";
  EXPECT_TRUE(VerifiesElsewhereSignature(capi.signPub, SignedElsewhere(name))) << "the restored signature pair stays";
  CryptDestroyKey(imported);
}

// A key handle asked for while a restore of its container is under way (here paused by the tests'
// build just after the restore wrote the signature pair's part, while the user root key part still
// names the old root key): the provider waits for the restore's lock rather than reading a
// container half rewritten, then opens the restored pair under the restored user root key; the
// handle decrypts with it, also after the context's next use.
TEST_F(KeysafeE2E, AUserKeyAskedForDuringARestoreOpensTheRestoredPair) {
  const char name[] = "user-key-during-a-restore";
  HeldKeys held;
  ASSERT_NO_FATAL_FAILURE(HoldKeys(name, held));
  HANDLE paused = CreateEventA(nullptr, TRUE, FALSE, nullptr), go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  LONG restored = -1;
  std::thread restore;
  {
    ArmedFaults armed(faults, {{"container part written", 0, 0, [&] {
                                  SetEvent(paused);
                                  WaitForSingleObject(go, 120000);
                                }}});
    restore = std::thread([&] { restored = Restore(faults, Renamed(capiBlob, name), kBackupPassword); });
    EXPECT_EQ(WaitForSingleObject(paused, 120000), WAIT_OBJECT_0);  // (the thread must be joined below)
    HCRYPTKEY key = 0;
    DWORD error = 0;
    std::thread ask([&] { error = CryptGetUserKey(held.holder.h, AT_KEYEXCHANGE, &key) ? 0 : GetLastError(); });
    Sleep(500);  // the call waits for the restore's lock meanwhile
    SetEvent(go);
    restore.join();
    ask.join();
    EXPECT_TRUE(armed.AllFired());
    EXPECT_EQ(restored, 0);
    EXPECT_EQ(error, 0u) << std::hex << error;
    EXPECT_TRUE(Decrypts(key, capi.wrappedSecret, capiSecret)) << "the restored pair: " << std::hex << GetLastError();
    EXPECT_TRUE(OpensslVerifiesDigest(capi.signPub, kCapiMessage, CapiSign(held.holder.h, kCapiMessage)));
    EXPECT_TRUE(Decrypts(key, capi.wrappedSecret, capiSecret)) << "after the next use: " << std::hex << GetLastError();
    EXPECT_TRUE(Decrypts(held.exchange, held.was.wrappedSecret, held.wasSecret)) << "the pair handed out before";
    if (key) CryptDestroyKey(key);
  }
  CryptDestroyKey(held.exchange);
  CryptDestroyKey(held.sms4);
  CloseHandle(paused);
  CloseHandle(go);
}

// The chip's loaded keys, counted through this process's own path to it.
size_t ChipLoadedKeyCount() {
  vctest::ChipAdmin chip;
  std::vector<uint32_t> keys;
  return chip.LoadedKeys(keys) ? keys.size() : size_t(-1);
}

// A context held across a completed restore keeps the user root key it used before loaded while a
// key it listed under it lives (here an exchange user key and an SMS4 key), and lets go of it (out
// of the chip) when the last of them is destroyed, whichever goes first: the chip then holds as
// many keys as before the restore, the restored container's root key in place of the old one.
TEST_F(KeysafeE2E, TheUserRootKeyARestoreReplacedGoesWithTheLastKeyListedUnderIt) {
  for (const bool exchangeFirst : {true, false}) {
    SCOPED_TRACE(exchangeFirst ? "the exchange key destroyed first" : "the SMS4 key destroyed first");
    const std::string name = std::string("root-let-go-") + (exchangeFirst ? "a" : "b");
    HeldKeys held;
    ASSERT_NO_FATAL_FAILURE(HoldKeys(name, held));
    Prov& holder = held.holder;
    const size_t before = ChipLoadedKeyCount();

    ASSERT_EQ(RestoreElsewhere(Renamed(capiBlob, name)), 0);
    EXPECT_TRUE(OpensslVerifiesDigest(capi.signPub, kCapiMessage, CapiSign(holder.h, kCapiMessage)));
    EXPECT_EQ(ChipLoadedKeyCount(), before + 1) << "the old root key stays while keys listed under it live";

    const HCRYPTKEY first = exchangeFirst ? held.exchange : held.sms4, second = exchangeFirst ? held.sms4 : held.exchange;
    EXPECT_TRUE(CryptDestroyKey(first));
    EXPECT_EQ(ChipLoadedKeyCount(), before + 1) << "the old root key stays while one key listed under it lives";
    EXPECT_TRUE(exchangeFirst ? Decrypts(second, held.sms4Cipher, held.plain)
                              : Decrypts(second, held.was.wrappedSecret, held.wasSecret))
        << std::hex << GetLastError();
    EXPECT_TRUE(CryptDestroyKey(second));
    EXPECT_EQ(ChipLoadedKeyCount(), before) << "the old root key went with the last key listed under it";
    EXPECT_TRUE(OpensslVerifiesDigest(capi.signPub, kCapiMessage, CapiSign(holder.h, kCapiMessage)));
  }
}

// A change of a key pair through a context opened before a restore ended inside its rewrite puts
// the rewrite back first: an exchange pair imported (with the import key handed out before the
// restore) and a PIN changed are made in the container as it was, and a fresh opening, which finds
// nothing to put back any more, decrypts with the imported pair and signs under the new PIN, with
// the other pair the one the container had.
TEST_F(KeysafeE2E, APairChangeAfterARestoreCutShortPutsTheRewriteBackFirst) {
  {
    SCOPED_TRACE("an exchange pair imported");
    const char name[] = "imported-after-a-cut";
    HeldForImport held;
    ASSERT_NO_FATAL_FAILURE(HoldForImport(name, held));
    ASSERT_EQ(RunKilledRestore(Renamed(capiBlob, name), "container part written", 0), kKilled);

    const HCRYPTKEY imported = held.Import();
    ASSERT_NE(imported, 0u);
    const Bytes secret = tcmsim::crypto::random(24);
    const Bytes cipher = EncryptFor(imported, secret);
    CryptDestroyKey(imported);
    EXPECT_EQ(DecryptedElsewhere(name, cipher), secret) << "the imported pair";
    EXPECT_TRUE(VerifiesElsewhereSignature(held.was.signPub, SignedElsewhere(name))) << "the signature pair it had";
  }
  {
    SCOPED_TRACE("a PIN changed");
    const char name[] = "pin-changed-after-a-cut";
    const Bytes pub = MakePinContainer(name, "1234");
    ASSERT_EQ(pub.size(), 65u);
    Prov holder;
    ASSERT_TRUE(holder.Acquire(name, 0));
    ASSERT_TRUE(CachePin(holder.h, "1234"));
    ASSERT_EQ(RunKilledRestore(Renamed(capiBlob, name), "container part written", 0), kKilled);
    const Bytes record = ChangeRecord("1234", "5678");
    EXPECT_TRUE(CryptSetProvParam(holder.h, kPpChangeSignaturePin, record.data(), 0)) << std::hex << GetLastError();
    EXPECT_TRUE(VerifiesElsewhereSignature(pub, SignedElsewhere(name, "5678"))) << "the pair it had, under the new PIN";
  }
}

// A deletion straight after a restore ended once every part was rewritten (before the switch)
// removes the registrations of the parts the container had too (the saved parts name them), not
// only those of the restore's parts.
TEST_F(KeysafeE2E, ADeletionAfterARewriteCutBeforeItsSwitchUnregistersTheSavedParts) {
  const char name[] = "deleted-after-a-cut-rewrite";
  const std::string path = ContainerPath(name);
  CapiContainer was;
  ASSERT_TRUE(MakeCapiContainer(name, tcmsim::crypto::random(16), was));
  std::vector<Bytes> had;
  for (const auto& [part, value] : {std::pair<const char*, const char*>{"\\UserRootKey", "User root key uuid"},
                                    {"\\KeyUsedForSign", "key uuid"},
                                    {"\\KeyUsedForKeyExchange", "key uuid"}})
    had.push_back(ReadValue(HKEY_CURRENT_USER, path + part, value));
  for (const Bytes& u : had) ASSERT_TRUE(IsRegistered(u));
  const std::vector<Bytes> before = Registered();
  ASSERT_EQ(RunKilledRestore(Renamed(capiBlob, name), "container rewritten", 0), kKilled);
  ASSERT_NE(ReadValue(HKEY_CURRENT_USER, path + "\\UserRootKey", "User root key uuid"), had[0]) << "rewritten";
  HCRYPTPROV gone = 0;
  ASSERT_TRUE(CryptAcquireContextA(&gone, name, kProvider, kProvType, CRYPT_DELETEKEYSET)) << std::hex
                                                                                          << GetLastError();
  for (const Bytes& u : had) EXPECT_FALSE(IsRegistered(u)) << "a registration of the parts the container had";
  EXPECT_TRUE(NewUnnamedRegistrations(before).empty()) << "nor any the restore made";
}

// A restore that removes the earlier registrations of the public keys it restores keeps those that
// another container's saved parts name: that container's restore was ended inside its rewrite, and
// the container signs and decrypts with them once it is put back.
TEST_F(KeysafeE2E, AnotherRestoreKeepsTheRegistrationsThatSavedPartsName) {
  const std::string cut = "saved-parts-named-elsewhere", other = "restored-beside-a-cut";
  ASSERT_EQ(Restore(ks, Renamed(capiBlob, cut), kBackupPassword), 0);  // holds the pairs of capiBlob
  ASSERT_EQ(RunKilledRestore(Renamed(blob, cut), "container rewritten", 0), kKilled);
  ASSERT_FALSE(ReadValue(HKEY_CURRENT_USER, ContainerPath(cut), "Restore saved parts").empty());
  ASSERT_EQ(Restore(ks, Renamed(capiBlob, other), kBackupPassword), 0);
  EXPECT_EQ(SeenThroughCapi(cut, capi, capiSecret, capi, capiSecret), "as it was");
}

// Every value of a registry key, by name (type and data).
State ValuesOf(HKEY hive, const std::string& path) {
  State out;
  HKEY k = nullptr;
  if (RegOpenKeyExA(hive, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
  DWORD count = 0, nameChars = 0, dataBytes = 0;
  RegQueryInfoKeyA(k, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &nameChars, &dataBytes, nullptr,
                   nullptr);
  for (DWORD i = 0; i < count; ++i) {
    std::string name(nameChars + 1, '\0');
    Bytes data(dataBytes + 1);
    DWORD nameLength = nameChars + 1, dataLength = DWORD(data.size()), type = 0;
    if (RegEnumValueA(k, i, &name[0], &nameLength, nullptr, &type, data.data(), &dataLength) != ERROR_SUCCESS) break;
    data.resize(dataLength);
    data.insert(data.begin(), uint8_t(type));
    out[name.substr(0, nameLength)] = data;
  }
  RegCloseKey(k);
  return out;
}
// The container's keys and values in the user's hive.
State UserPartsOf(const std::string& name) {
  State out;
  for (const char* part : {"", "\\UserRootKey", "\\KeyUsedForSign", "\\KeyUsedForKeyExchange"}) {
    for (const auto& [value, data] : ValuesOf(HKEY_CURRENT_USER, ContainerPath(name) + part))
      out[std::string(part) + "\\" + value] = data;
  }
  return out;
}

// Saved parts that cannot be the ones a rewrite saved (larger than any it writes, or naming a
// value of a part twice) are never put back: the container opens, signs and decrypts as it is, and
// nothing of it changes; a backup and a restore of the name refuse it (-121) and change nothing.
TEST_F(KeysafeE2E, SavedPartsLargerThanAnyWrittenOrNamingAValueTwiceAreNeverPutBack) {
  const char name[] = "damaged-saved-parts";
  const std::string path = ContainerPath(name);
  CapiContainer was;
  const Bytes wasSecret = tcmsim::crypto::random(16);
  ASSERT_TRUE(MakeCapiContainer(name, wasSecret, was));
  tcm::SavedParts twice;
  ASSERT_TRUE(tcm::ReadContainerParts(HKEY_CURRENT_USER, path, twice));
  twice[tcm::kSavedSignPart].values.push_back({"KEY UUID", REG_BINARY, Bytes(16, 0xEE)});
  // The parts as they are, with a second "key uuid" in the signature part (the encoder refuses it).
  Bytes named;
  const auto put = [&](uint32_t v, int bytes) {
    for (int b = 0; b < bytes; ++b) named.push_back(uint8_t(v >> (8 * b)));
  };
  for (const tcm::SavedPart& part : twice) {
    put(part.present ? 1 : 0, 1);
    if (!part.present) continue;
    put(uint32_t(part.values.size()), 2);
    for (const tcm::SavedValue& v : part.values) {
      put(uint32_t(v.name.size()), 2);
      named.insert(named.end(), v.name.begin(), v.name.end());
      put(v.type, 4);
      put(uint32_t(v.data.size()), 4);
      named.insert(named.end(), v.data.begin(), v.data.end());
    }
  }
  const struct {
    const char* what;
    Bytes value;
  } cases[] = {{"larger than any written", Bytes(tcm::kMaxSavedPartsBytes + 1, 0)},
               {"naming a value twice", named}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetBinary(HKEY_CURRENT_USER, path, "Restore saved parts", c.value);
    const State before = UserPartsOf(name);
    EXPECT_EQ(SeenThroughCapi(name, was, wasSecret, capi, capiSecret), "as it was");
    EXPECT_TRUE(UserPartsOf(name) == before) << "the opening changed nothing";
    Bytes out(4096, 0);
    UINT32 size = UINT32(out.size()), flags = 0;
    EXPECT_EQ(ks.cspBackup(kOwnerB, kBackupPassword, L"damaged-saved-parts", &flags, out.data(), &size), -121);
    EXPECT_EQ(Restore(ks, Renamed(capiBlob, name), kBackupPassword), -121);
    EXPECT_TRUE(UserPartsOf(name) == before) << "the backup and the restore changed nothing";
  }
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE, &k), ERROR_SUCCESS);
  RegDeleteValueA(k, "Restore saved parts");
  RegCloseKey(k);
}

}  // namespace
