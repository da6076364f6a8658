// CPExportKey and CPImportKey: the key export and import blobs.
//
// Public keys travel as they are. SMS4 keys and SM2 key pairs leave the chip only through its key
// migration: the export authorises the caller's destination key (with the owner secret the
// context holds), and the chip rewraps the key for it; the import converts such a package under
// a key of the importing container. Every blob is written and read by the portable blob library,
// which checks each length word against the bytes given before it reads a byte of its field.
#include <rpc.h>

#include <cstring>
#include <optional>

#include "cryptmod/key_blob.h"
#include "provider_context.h"

namespace cryptmod {
namespace key_blobs {

// Key object attributes (flag, subflag) the blobs read and set.
constexpr UINT32 kAttrKeyInfo = 0x80;
constexpr UINT32 kSubUsage = 0x100;
constexpr UINT32 kSubAuthDataUsage = 0x200;
constexpr UINT32 kSubAlgorithm = 0x280;
constexpr UINT32 kSubMigratable = 0x400;
constexpr UINT32 kAttrKeyBlob = 0x40;
constexpr UINT32 kSubPublicKey = 0x10;

constexpr UINT32 kUsageSigning = 16;
constexpr UINT32 kMigrationSchemeMigrate = 1;

// Key object init flags of imported keys.
constexpr UINT32 kInitImportedPublicKey = 0x821;
constexpr UINT32 kInitImportedExchangePair = 0x58;
constexpr UINT32 kInitImportedSigningPair = 0x18;
constexpr UINT32 kInitImportedSms4 = 0x98;

// ---- small helpers ---------------------------------------------------------------------------------

bool HasKey(ProvContext& c, HCRYPTKEY key) {
  return FindObjectEntry(c, static_cast<TSM_HOBJECT>(key), ObjectKind::Key).has_value();
}

// The user root key a listed key loads under (KeyParent); the context's for a key it does not list.
TSM_HKEY ParentOf(ProvContext& c, TSM_HKEY key) {
  const std::optional<ObjectEntry> entry = FindObjectEntry(c, key, ObjectKind::Key);
  return entry ? KeyParent(c, *entry) : TSM_HKEY(c.userRootKey);
}

std::optional<UINT32> ReadUint32(TSM_HOBJECT object, UINT32 flag, UINT32 subFlag) {
  UINT32 v = 0;
  if (Tspi_GetAttribUint32(object, flag, subFlag, &v) != 0) return std::nullopt;
  return v;
}

// Copies a provider buffer into bytes and gives the buffer back; false when the give-back fails.
bool TakeBuffer(TspiBuffer& buffer, tcm::Bytes& out) {
  out.assign(buffer.data(), buffer.data() + buffer.length());
  return buffer.Free() == 0;
}

// A key loaded in the chip for the length of one operation, unloaded when the holder goes or
// when Unload is called (whose result the caller may check).
class LoadedKey {
 public:
  LoadedKey() = default;
  LoadedKey(const LoadedKey&) = delete;
  LoadedKey& operator=(const LoadedKey&) = delete;
  ~LoadedKey() { Unload(); }
  bool Load(TSM_HKEY key, TSM_HKEY parent) {
    if (Tspi_Key_LoadKey(key, parent) != 0) return false;
    key_ = key;
    return true;
  }
  TSM_RESULT Unload() {
    const TSM_RESULT r = key_ ? Tspi_Key_UnLoadKey(key_) : 0;
    key_ = 0;
    return r;
  }

 private:
  TSM_HKEY key_ = 0;
};

TSM_UUID NewUuid(bool& ok) {
  UUID uuid;
  TSM_UUID out{};
  static_assert(sizeof out == sizeof uuid, "16 bytes either way");
  ok = UuidCreate(&uuid) == RPC_S_OK;
  std::memcpy(&out, &uuid, sizeof out);
  return out;
}

// Reads a registry value of exactly `size` bytes (or up to `size` when `exact` is false).
bool ReadValue(HKEY key, const char* name, BYTE* out, DWORD& size, bool exact) {
  const DWORD capacity = size;
  DWORD type = 0;
  if (RegQueryValueExA(key, name, nullptr, &type, out, &size) != ERROR_SUCCESS || type != REG_BINARY) return false;
  return exact ? size == capacity : size <= capacity;
}

bool WriteValue(HKEY key, const char* name, const BYTE* data, DWORD size) {
  return RegSetValueExA(key, name, 0, REG_BINARY, data, size) == ERROR_SUCCESS;
}

// ---- export ----------------------------------------------------------------------------------------

// What one export made: the blob, and the key it loaded (unloaded after the output is written).
struct Export {
  cryptmod::KeyBlob blob;
  LoadedKey loaded;
};

DWORD ExportPublicKey(ProvContext& c, TSM_HKEY key, TSM_HKEY parent, bool sms4, HCRYPTKEY exportKey, DWORD flags,
                      Export& out) {
  if (exportKey != 0) return static_cast<DWORD>(NTE_BAD_PUBLIC_KEY);
  if (flags != 0) return static_cast<DWORD>(NTE_BAD_FLAGS);
  if (sms4) return static_cast<DWORD>(NTE_BAD_KEY);
  if (!out.loaded.Load(key, parent)) return static_cast<DWORD>(NTE_BAD_KEY);
  TspiBuffer publicKey(c.tspiContext);
  if (Tspi_Key_GetPubKey(key, publicKey.size(), publicKey.put()) != 0) return static_cast<DWORD>(NTE_FAIL);
  out.blob.type = cryptmod::kPublicKeyBlob;
  if (!TakeBuffer(publicKey, out.blob.publicKey)) return static_cast<DWORD>(NTE_FAIL);
  return 0;
}

// The chip rewraps a migratable key for the destination key: the ticket from the owner-authorised
// AuthorizeMigrationKey, then CreateMigrationBlob under the user root key it loads under.
DWORD MigrateKey(ProvContext& c, TSM_HKEY key, TSM_HKEY parent, TSM_HKEY destination, Export& out) {
  if (!out.loaded.Load(key, parent)) return static_cast<DWORD>(NTE_BAD_KEY);
  TspiBuffer ticket(c.tspiContext), migrated(c.tspiContext), encrypted(c.tspiContext);
  if (Tspi_Key_AuthorizeMigrationKey(key, destination, kMigrationSchemeMigrate, ticket.size(), ticket.put()) != 0 ||
      Tspi_Key_CreateMigrationBlob(key, parent, ticket.length(), ticket.data(), migrated.size(),
                                   migrated.put(), encrypted.size(), encrypted.put()) != 0)
    return static_cast<DWORD>(NTE_FAIL);
  if (!TakeBuffer(migrated, out.blob.migratedData) || !TakeBuffer(encrypted, out.blob.encryptedKey) ||
      ticket.Free() != 0)
    return static_cast<DWORD>(NTE_FAIL);
  return 0;
}

// SIMPLEBLOB and PRIVATEKEYBLOB: a destination key of this context, a migratable key of the
// right kind.
DWORD ExportMigrated(ProvContext& c, TSM_HKEY key, TSM_HKEY parent, bool sms4, HCRYPTKEY exportKey, DWORD blobType,
                     Export& out) {
  if (!HasKey(c, exportKey)) return static_cast<DWORD>(NTE_BAD_KEY);
  const std::optional<UINT32> migratable = ReadUint32(key, kAttrKeyInfo, kSubMigratable);
  if (!migratable) return static_cast<DWORD>(NTE_FAIL);
  if (*migratable == 0) return static_cast<DWORD>(NTE_BAD_KEY_STATE);
  if (blobType == SIMPLEBLOB) {
    if (!sms4) return static_cast<DWORD>(NTE_BAD_KEY);
    out.blob.type = cryptmod::kSymmetricKeyBlob;
  } else {
    const std::optional<UINT32> usage = ReadUint32(key, kAttrKeyInfo, kSubUsage);
    if (!usage) return static_cast<DWORD>(NTE_FAIL);
    if (sms4) return static_cast<DWORD>(NTE_BAD_KEY);
    out.blob.type = *usage == kUsageSigning ? cryptmod::kSigningPairBlob : cryptmod::kExchangePairBlob;
  }
  if (const DWORD e = MigrateKey(c, key, parent, static_cast<TSM_HKEY>(exportKey), out)) return e;
  if (blobType == PRIVATEKEYBLOB) {
    TspiBuffer publicKey(c.tspiContext);
    if (Tspi_GetAttribData(key, kAttrKeyBlob, kSubPublicKey, publicKey.size(), publicKey.put()) != 0 ||
        !TakeBuffer(publicKey, out.blob.publicKey))
      return static_cast<DWORD>(NTE_FAIL);
  }
  return 0;
}

// Writes the blob (or only its length) under CryptoAPI's length rule; ERROR_MORE_DATA when a
// buffer is given that is too small.
DWORD WriteOutput(const tcm::Bytes& bytes, BYTE* data, DWORD* length) {
  const DWORD needed = static_cast<DWORD>(bytes.size());
  if (data && *length < needed) return ERROR_MORE_DATA;
  *length = needed;
  if (data) std::memcpy(data, bytes.data(), bytes.size());
  return 0;
}

// ---- import ----------------------------------------------------------------------------------------

// The usage and migration policies of an imported key: the usage policy holds the cached PIN of
// a key pair of that kind, else the well-known secret; the migration policy the well-known one. A
// public key, which is never migrated, gets no migration policy.
DWORD MakeImportPolicies(ProvContext& c, uint32_t type, CallObject& usage, CallObject& migration) {
  const std::optional<SecretBytes>* pin = type == cryptmod::kExchangePairBlob  ? &c.exchangePin
                                          : type == cryptmod::kSigningPairBlob ? &c.signaturePin
                                                                               : nullptr;
  *usage.put() = MakePolicy(c.tspiContext, kPolicyUsage, pin && pin->has_value() ? &pin->value() : nullptr);
  if (!usage.get()) return static_cast<DWORD>(NTE_FAIL);
  if (type == cryptmod::kPublicKeyBlob) return 0;
  *migration.put() = MakePolicy(c.tspiContext, kPolicyMigration, nullptr);
  return migration.get() ? 0 : static_cast<DWORD>(NTE_FAIL);
}

UINT32 ImportInitFlags(uint32_t type) {
  switch (type) {
    case cryptmod::kPublicKeyBlob: return kInitImportedPublicKey;
    case cryptmod::kExchangePairBlob: return kInitImportedExchangePair;
    case cryptmod::kSigningPairBlob: return kInitImportedSigningPair;
    default: return kInitImportedSms4;
  }
}

// A new key object described by the blob: its policies, and for public keys and pairs the
// public key.
DWORD MakeImportedKey(ProvContext& c, const cryptmod::KeyBlob& blob, TSM_HPOLICY usage, TSM_HPOLICY migration,
                      CallObject& made) {
  if (Tspi_Context_CreateObject(c.tspiContext, kObjectKey, ImportInitFlags(blob.type), made.put()) != 0)
    return static_cast<DWORD>(NTE_FAIL);
  const TSM_HKEY key = made.get();
  const bool pair = cryptmod::IsKeyPairBlob(blob.type);
  if (pair && Tspi_SetAttribUint32(key, kAttrKeyInfo, kSubAuthDataUsage, 1) != 0) return static_cast<DWORD>(NTE_FAIL);
  if (Tspi_Policy_AssignToObject(usage, key) != 0) return static_cast<DWORD>(NTE_FAIL);
  if (migration && Tspi_Policy_AssignToObject(migration, key) != 0) return static_cast<DWORD>(NTE_FAIL);
  if (!blob.publicKey.empty()) {
    tcm::Bytes publicKey = blob.publicKey;
    if (Tspi_SetAttribData(key, kAttrKeyBlob, kSubPublicKey, static_cast<UINT32>(publicKey.size()),
                           publicKey.data()) != 0)
      return static_cast<DWORD>(NTE_FAIL);
  }
  return 0;
}

// The chip converts the migration package under the import key into the new key, wrapped under
// `root`.
DWORD ConvertPackage(ProvContext& c, const cryptmod::KeyBlob& blob, TSM_HKEY importKey, TSM_HKEY root, TSM_HKEY key) {
  LoadedKey loaded;
  if (!loaded.Load(importKey, ParentOf(c, importKey))) return static_cast<DWORD>(NTE_FAIL);
  tcm::Bytes migrated = blob.migratedData, encrypted = blob.encryptedKey;
  if (Tspi_Key_ConvertMigrationBlob(importKey, root, key, static_cast<UINT32>(migrated.size()),
                                    migrated.data(), static_cast<UINT32>(encrypted.size()), encrypted.data()) != 0)
    return static_cast<DWORD>(NTE_FAIL);
  return loaded.Unload() == 0 ? 0 : static_cast<DWORD>(NTE_FAIL);
}

// The container's registry values of one key pair, as they stand before the import.
struct PairEntry {
  RegKey key;
  TSM_UUID oldUuid{};
  BYTE oldPublic[kPublicInfoCapacity] = {};
  DWORD oldPublicSize = sizeof oldPublic;
  TSM_UUID rootUuid{};
};

DWORD ReadPairEntry(ProvContext& c, uint32_t type, PairEntry& e) {
  const char* subkey = type == cryptmod::kSigningPairBlob ? kSignatureKeySubkey : kExchangeKeySubkey;
  if (RegOpenKeyExA(c.Hive(), c.SubkeyPath(subkey).c_str(), 0, KEY_QUERY_VALUE | KEY_SET_VALUE, e.key.put()) !=
      ERROR_SUCCESS)
    return static_cast<DWORD>(NTE_FAIL);  // the container has no key pair of this kind to replace
  DWORD uuidSize = sizeof e.oldUuid;
  if (!ReadValue(e.key.get(), kKeyUuidValue, reinterpret_cast<BYTE*>(&e.oldUuid), uuidSize, true) ||
      !ReadValue(e.key.get(), kKeyPublicValue, e.oldPublic, e.oldPublicSize, false))
    return static_cast<DWORD>(NTE_FAIL);
  RegKey userRoot;
  DWORD rootSize = sizeof e.rootUuid;
  if (RegOpenKeyExA(c.Hive(), c.SubkeyPath(kUserRootKeySubkey).c_str(), 0, KEY_QUERY_VALUE, userRoot.put()) !=
          ERROR_SUCCESS ||
      !ReadValue(userRoot.get(), kUserRootUuidValue, reinterpret_cast<BYTE*>(&e.rootUuid), rootSize, true))
    return static_cast<DWORD>(NTE_NO_KEY);
  return 0;
}

bool WritePairValues(HKEY key, const BYTE* publicKey, DWORD publicSize, const TSM_UUID& uuid) {
  return WriteValue(key, kKeyPublicValue, publicKey, publicSize) &&
         WriteValue(key, kKeyUuidValue, reinterpret_cast<const BYTE*>(&uuid), sizeof uuid);
}

// The imported pair replaces the container's pair of its kind, with the container's change lock
// held since before the conversion (the pair was wrapped under the user root key the container
// names, and is registered below it). The order loses nothing when a step fails: the new key is
// registered first, then the registry names it, and only then is the old registration removed. A
// failure before the registry changed undoes the new registration; a failure to remove the old one
// leaves a stale registration behind, as a second key generation does, and the import stands.
DWORD ReplaceContainerPair(ProvContext& c, const cryptmod::KeyBlob& blob, TSM_HKEY key) {
  PairEntry entry;
  if (const DWORD e = ReadPairEntry(c, blob.type, entry)) return e;
  bool ok = false;
  const TSM_UUID newUuid = NewUuid(ok);
  if (!ok) return static_cast<DWORD>(NTE_FAIL);

  if (Tspi_Context_RegisterKey(c.tspiContext, key, kStorageUser, newUuid, kStorageUser, entry.rootUuid) != 0)
    return static_cast<DWORD>(NTE_FAIL);
  if (!WritePairValues(entry.key.get(), blob.publicKey.data(), static_cast<DWORD>(blob.publicKey.size()), newUuid)) {
    WritePairValues(entry.key.get(), entry.oldPublic, entry.oldPublicSize, entry.oldUuid);
    TSM_HKEY dropped = 0;
    if (Tspi_Context_UnregisterKey(c.tspiContext, kStorageUser, newUuid, &dropped) == 0 && dropped)
      Tspi_Context_CloseObject(c.tspiContext, dropped);
    return static_cast<DWORD>(NTE_FAIL);
  }
  TSM_HKEY old = 0;
  if (Tspi_Context_UnregisterKey(c.tspiContext, kStorageUser, entry.oldUuid, &old) == 0 && old)
    Tspi_Context_CloseObject(c.tspiContext, old);
  return entry.key.Close() == ERROR_SUCCESS ? 0 : static_cast<DWORD>(NTE_FAIL);
}

DWORD MapBlobStatus(cryptmod::BlobStatus s) {
  switch (s) {
    case cryptmod::BlobStatus::kOk: return 0;
    case cryptmod::BlobStatus::kBadType: return static_cast<DWORD>(NTE_BAD_TYPE);
    default: return static_cast<DWORD>(NTE_BAD_DATA);
  }
}

DWORD ExportKey(ProvContext& c, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD blobType, DWORD flags, BYTE* data,
                DWORD* length) {
  if (!length) return ERROR_INVALID_PARAMETER;
  if (!HasKey(c, hKey)) return static_cast<DWORD>(NTE_BAD_KEY);
  const auto key = static_cast<TSM_HKEY>(hKey);
  const std::optional<UINT32> algorithm = ReadUint32(key, kAttrKeyInfo, kSubAlgorithm);
  if (!algorithm) return static_cast<DWORD>(NTE_FAIL);
  const bool sms4 = *algorithm == kAlgorithmSms4;
  // The container as it is now; the key's entry then says which user root key it loads under.
  if (const DWORD e = FollowContainer(c)) return e;
  const TSM_HKEY parent = ParentOf(c, key);

  Export out;
  DWORD e = 0;
  switch (blobType) {
    case PUBLICKEYBLOB: e = ExportPublicKey(c, key, parent, sms4, hPubKey, flags, out); break;
    case SIMPLEBLOB:
    case PRIVATEKEYBLOB: e = ExportMigrated(c, key, parent, sms4, hPubKey, blobType, out); break;
    default: return static_cast<DWORD>(NTE_BAD_TYPE);
  }
  if (e) return e;
  tcm::Bytes bytes;
  if (cryptmod::WriteKeyBlob(out.blob, bytes) != cryptmod::BlobStatus::kOk) return static_cast<DWORD>(NTE_FAIL);
  const DWORD written = WriteOutput(bytes, data, length);
  if (out.loaded.Unload() != 0)
    return static_cast<DWORD>(blobType == PUBLICKEYBLOB ? NTE_BAD_KEY : NTE_BAD_KEY_STATE);
  return written;
}

DWORD ImportKey(ProvContext& c, const BYTE* data, DWORD size, HCRYPTKEY hPubKey, HCRYPTKEY* phKey) {
  if (!phKey) return ERROR_INVALID_PARAMETER;
  uint32_t type = 0;
  if (const DWORD e = MapBlobStatus(cryptmod::ReadBlobType(data, size, type))) return e;
  if (type != cryptmod::kPublicKeyBlob && !HasKey(c, hPubKey)) return static_cast<DWORD>(NTE_BAD_KEY);
  // The whole blob is read before anything is made: a refused blob changes nothing.
  cryptmod::KeyBlob blob;
  if (const DWORD e = MapBlobStatus(cryptmod::ParseKeyBlob(data, size, blob))) return e;

  // A pair replaces the container's pair of its kind: the whole import under the container's
  // change lock, which has the context follow the container first, so that the pair is converted
  // under the user root key the container names and registered below that one. Other keys are
  // converted under the user root key the container names now.
  std::optional<ContainerChangeLock> lock;
  if (cryptmod::IsKeyPairBlob(blob.type)) {
    lock.emplace(c);
    if (const DWORD e = lock->error()) return e;
  } else if (const DWORD e = FollowContainer(c)) {
    return e;
  }
  const TSM_HKEY root = c.userRootKey;  // wraps the key, which is listed below it
  // The key and its policies go again unless the import hands the key out: they are then listed,
  // and the policies are closed with the key (CPDestroyKey) or the context.
  CallObject usage(c.tspiContext), migration(c.tspiContext), key(c.tspiContext);
  if (const DWORD e = MakeImportPolicies(c, blob.type, usage, migration)) return e;
  if (const DWORD e = MakeImportedKey(c, blob, usage.get(), migration.get(), key)) return e;
  if (blob.type != cryptmod::kPublicKeyBlob) {
    if (const DWORD e = ConvertPackage(c, blob, static_cast<TSM_HKEY>(hPubKey), root, key.get())) return e;
  }
  std::optional<Sms4Iv> iv;
  if (blob.type == cryptmod::kSymmetricKeyBlob) iv = Sms4Iv{};
  // Listed first, and the container's pair replaced under the same hold of its mutex: once the
  // container names the new pair, nothing can fail any more.
  // (No migration policy for a public key: its null handle is skipped.)
  const auto listings = {HeldObjects::Listing{usage.get(), ObjectKind::Policy},
                         HeldObjects::Listing{migration.get(), ObjectKind::Policy},
                         HeldObjects::Listing{key.get(), ObjectKind::Key, iv, root}};
  HeldObjects objects(c);
  if (!objects.held()) return static_cast<DWORD>(NTE_FAIL);
  if (!objects.AddAll(listings)) return static_cast<DWORD>(NTE_NO_MEMORY);
  if (cryptmod::IsKeyPairBlob(blob.type)) {
    if (const DWORD e = ReplaceContainerPair(c, blob, key.get())) {
      objects.RemoveAll(listings);
      return e;
    }
  }
  usage.Keep();
  migration.Keep();
  *phKey = key.Keep();
  return 0;
}

}  // namespace key_blobs
}  // namespace cryptmod

using namespace cryptmod;

extern "C" BOOL WINAPI CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType,
                                   DWORD dwFlags, BYTE* pbData, DWORD* pcbDataLen) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(static_cast<DWORD>(NTE_BAD_UID));
  const DWORD e = key_blobs::ExportKey(*c, hKey, hPubKey, dwBlobType, dwFlags, pbData, pcbDataLen);
  return e ? Fail(e) : TRUE;
}

extern "C" BOOL WINAPI CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey,
                                   DWORD dwFlags, HCRYPTKEY* phKey) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(static_cast<DWORD>(NTE_BAD_UID));
  const DWORD e = key_blobs::ImportKey(*c, pbData, cbDataLen, hPubKey, phKey);
  return e ? Fail(e) : TRUE;
}
