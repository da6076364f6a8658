// Keys: generation, derivation, destruction, key parameters and the container's key pairs.
#include <rpc.h>

#include <cstring>

#include "provider_context.h"
#include "tcm/result_codes.h"

namespace cryptmod {

const char* KeyPairSubkey(DWORD keySpec) {
  switch (keySpec) {
    case AT_SIGNATURE:
      return kSignatureKeySubkey;
    case AT_KEYEXCHANGE:
      return kExchangeKeySubkey;
    default:
      return nullptr;
  }
}

std::vector<TSM_UUID> ReadUuidList(HKEY hive, const std::string& path, const char* value, DWORD count) {
  const auto bytes = ReadBinaryValue(hive, path, value, count * DWORD(sizeof(TSM_UUID)));
  std::vector<TSM_UUID> out;
  if (!bytes || bytes->size() % sizeof(TSM_UUID) != 0) return out;
  out.resize(bytes->size() / sizeof(TSM_UUID));
  if (!out.empty()) memcpy(out.data(), bytes->data(), bytes->size());
  return out;
}

const SecretBytes* CachedPin(const ProvContext& context, DWORD keySpec) {
  const auto& pin = keySpec == AT_SIGNATURE ? context.signaturePin : context.exchangePin;
  return pin ? &*pin : nullptr;
}

std::optional<TSM_UUID> ReadUuidValue(HKEY hive, const std::string& path, const char* value) {
  const auto bytes = ReadBinaryValue(hive, path, value, sizeof(TSM_UUID));
  if (!bytes || bytes->size() != sizeof(TSM_UUID)) return std::nullopt;
  TSM_UUID uuid;
  memcpy(&uuid, bytes->data(), sizeof uuid);
  return uuid;
}

bool RegisteredChildren(TSM_HCONTEXT context, const TSM_UUID& parent, std::vector<TSM_UUID>& children) {
  UINT32 count = 0;
  TSM_KM_KEYINFO* records = nullptr;
  if (Tspi_Context_GetRegisteredKeysByUUID(context, kStorageUser, nullptr, &count, &records) != 0) return false;
  for (UINT32 i = 0; records && i < count; ++i) {
    if (records[i].persistentStorageTypeParent == kStorageUser &&
        memcmp(&records[i].parentKeyUUID, &parent, sizeof parent) == 0)
      children.push_back(records[i].keyUUID);
    if (records[i].rgbVendorData) Tspi_Context_FreeMemory(context, records[i].rgbVendorData);
  }
  if (records) Tspi_Context_FreeMemory(context, reinterpret_cast<BYTE*>(records));
  return true;
}

namespace {
TSM_HKEY FindContainerKey(const ProvContext& c, const char* subkey, const std::vector<BYTE>& publicInfo);
}  // namespace

DWORD OpenUserKey(ProvContext& c, DWORD keySpec, TSM_HKEY& key, UserKeyListing* listing) {
  const char* subkey = KeyPairSubkey(keySpec);
  if (!subkey) return NTE_BAD_FLAGS;
  // The container followed, the pair read and found, and every list step of the key, in one hold
  // of the container mutex (the provider calls in between stay in this process).
  HeldObjects objects(c);
  if (const DWORD e = objects.error()) return e;
  if (const DWORD e = FollowHeldContainer(c)) return e;
  const TSM_HKEY root = c.userRootKey;  // the one the container names now, as it names the pair
  auto publicInfo = ReadBinaryValue(c.Hive(), c.SubkeyPath(subkey), kKeyPublicValue, kPublicInfoCapacity);
  if (!publicInfo) return NTE_NO_KEY;
  const TSM_HPOLICY policy = MakePolicy(c.tspiContext, kPolicyUsage, CachedPin(c, keySpec));
  if (!policy) return NTE_FAIL;
  CallObject unlisted(c.tspiContext, policy);  // goes again unless the key and it are listed
  const TSM_HKEY found = FindContainerKey(c, subkey, *publicInfo);
  if (!found) return NTE_NO_KEY;
  // A key object the context lists already (the caller holds it): the policy it had until now.
  if (listing && objects.Find(found, ObjectKind::Key) &&
      Tspi_GetPolicyObject(found, kPolicyUsage, &listing->previous) != 0)
    listing->previous = 0;
  if (Tspi_Policy_AssignToObject(policy, found) != 0) return NTE_FAIL;
  if (!objects.AddAll({{found, ObjectKind::Key, std::nullopt, root}, {policy, ObjectKind::Policy}})) return NTE_FAIL;
  unlisted.Keep();
  key = found;
  if (listing) {
    listing->root = root;
    listing->keyEntries = objects.Count(found, ObjectKind::Key);
    TSM_HPOLICY now = 0;
    listing->policyRead = Tspi_GetPolicyObject(found, kPolicyUsage, &now) == 0;
    if (listing->policyRead && now && objects.Find(now, ObjectKind::Policy)) listing->policy = now;
  }
  return 0;
}

DWORD UnregisterUserKey(ProvContext& c, const TSM_UUID& uuid) {
  TSM_HKEY dropped = 0;
  const TSM_RESULT r = Tspi_Context_UnregisterKey(c.tspiContext, kStorageUser, uuid, &dropped);
  if (r == tcm::TSP_E_PS_KEY_NOTFOUND) return 0;
  if (r != 0) return NTE_FAIL;
  if (dropped && !FindObjectEntry(c, dropped, ObjectKind::Key)) Tspi_Context_CloseObject(c.tspiContext, dropped);
  return 0;
}

void CloseCallObject(ProvContext& c, TSM_HOBJECT object, ObjectKind kind) {
  if (!object) return;
  Tspi_Context_CloseObject(c.tspiContext, object);
  RemoveObjectEntry(c, object, kind);
}

CallKey::~CallKey() {
  if (!key_ && !policy_) return;
  // Every list step in one hold of the container mutex (the provider calls in between stay in
  // this process).
  HeldObjects objects(c_);
  auto drop = [&](TSM_HOBJECT object, ObjectKind kind) {
    if (!object) return;
    Tspi_Context_CloseObject(c_.tspiContext, object);
    objects.Remove(object, kind);
  };
  if (!held_) {
    drop(key_, ObjectKind::Key);
    drop(policy_, ObjectKind::Policy);
    return;
  }
  // The caller's key handle names the same object: it stays open and only this call's entry goes.
  // It keeps one listed policy (closed with it by CPDestroyKey): the one the call gave it and
  // listed (a changed PIN's), else the one it had before the call (else this call's lookup's).
  objects.Remove(key_, ObjectKind::Key);
  TSM_HPOLICY now = 0;
  if (Tspi_GetPolicyObject(key_, kPolicyUsage, &now) == 0 && now && now != policy_ &&
      objects.Find(now, ObjectKind::Policy)) {
    drop(policy_, ObjectKind::Policy);
    if (previous_ != now) drop(previous_, ObjectKind::Policy);
  } else if (previous_ && Tspi_Policy_AssignToObject(previous_, key_) == 0) {
    drop(policy_, ObjectKind::Policy);
  } else if (policy_) {
    Tspi_Policy_AssignToObject(policy_, key_);
  }
}

DWORD CallKey::Open(DWORD keySpec) {
  UserKeyListing listing;
  if (const DWORD e = OpenUserKey(c_, keySpec, key_, &listing)) return e;
  root_ = listing.root;
  previous_ = listing.previous;
  // The provider hands back its one object of a registration to every lookup of it, so the key may
  // be one that the caller holds as a key handle (from CPGenKey or CPGetUserKey).
  held_ = listing.keyEntries > 1;
  // The usage policy the lookup made for the key (listed with it), to be closed with it.
  policy_ = listing.policy;
  return listing.policyRead ? 0 : NTE_FAIL;
}

namespace {

constexpr DWORD kExportable = CRYPT_EXPORTABLE;
constexpr UINT32 kInitExportable = 0x08, kInitDerived = 0x790;

// Key-object attributes (flag, subflag).
constexpr UINT32 kKeyInfo = 0x80, kKeyBlobs = 0x40;
constexpr UINT32 kAuthDataUsage = 0x200, kKeyUsage = 0x100, kAlgorithm = 0x280, kEncScheme = 0x380, kKeySize = 0x80;
constexpr UINT32 kPublicKeyBlob = 0x10, kSymmetricKeyRecord = 0x38;
constexpr UINT32 kUsageSigning = 16;
constexpr DWORD kPaddingReported = 2;  // the provider's padding word, as it has always reported it

// The key object of the user registration `uuid` when it holds `publicInfo`, else 0.
TSM_HKEY RegisteredKeyHolding(TSM_HCONTEXT context, const TSM_UUID& uuid, const std::vector<BYTE>& publicInfo) {
  TSM_HKEY key = 0;
  if (Tspi_Context_GetKeyByUUID(context, kStorageUser, uuid, &key) != 0) return 0;
  TspiBuffer held(context);
  if (Tspi_GetAttribData(key, kKeyBlobs, kPublicKeyBlob, held.size(), held.put()) == 0 &&
      held.length() == publicInfo.size() && memcmp(held.data(), publicInfo.data(), publicInfo.size()) == 0)
    return key;
  Tspi_Context_CloseObject(context, key);
  return 0;
}

// The registration of the container's key pair of `subkey`: the one the container records by
// UUID, or else the one of the same public key below the container's own user root key. Another
// container of the user may hold the same pair (imported from it) under its own root key; that
// registration is never taken here, since it does not load under this container's root.
TSM_HKEY FindContainerKey(const ProvContext& c, const char* subkey, const std::vector<BYTE>& publicInfo) {
  if (const auto uuid = ReadUuidValue(c.Hive(), c.SubkeyPath(subkey), kKeyUuidValue)) {
    if (const TSM_HKEY key = RegisteredKeyHolding(c.tspiContext, *uuid, publicInfo)) return key;
  }
  const auto root = ReadUuidValue(c.Hive(), c.SubkeyPath(kUserRootKeySubkey), kUserRootUuidValue);
  std::vector<TSM_UUID> children;
  if (!root || !RegisteredChildren(c.tspiContext, *root, children)) return 0;
  for (const TSM_UUID& child : children) {
    if (const TSM_HKEY key = RegisteredKeyHolding(c.tspiContext, child, publicInfo)) return key;
  }
  return 0;
}

struct GenKind {
  ALG_ID algid;
  UINT32 initFlags;
  bool pair;
};
constexpr GenKind kGenKinds[] = {
    {AT_KEYEXCHANGE, 0x50, true},
    {AT_SIGNATURE, 0x10, true},
    {kCalgSms4, 0x90, false},
};

const GenKind* FindGenKind(ALG_ID algid) {
  for (const GenKind& k : kGenKinds) {
    if (k.algid == algid) return &k;
  }
  return nullptr;
}

TSM_UUID NewUuid(bool& ok) {
  UUID u;
  TSM_UUID out{};
  ok = UuidCreate(&u) == RPC_S_OK;
  memcpy(&out, &u, sizeof out);
  return out;
}

// Registers a new key pair under a new UUID below the user root key, then records its public key
// and UUID in the container (a registration first, so that a failure midway loses nothing the
// container names). A pair of the same kind that the container named before was replaced by the
// user: its registration goes once the new pair is recorded.
DWORD RecordKeyPair(ProvContext& c, TSM_HKEY key, DWORD keySpec) {
  const auto replaced = ReadUuidValue(c.Hive(), c.SubkeyPath(KeyPairSubkey(keySpec)), kKeyUuidValue);
  const auto root = ReadUuidValue(c.Hive(), c.SubkeyPath(kUserRootKeySubkey), kUserRootUuidValue);
  if (!root) return NTE_NO_KEY;
  const TSM_UUID parent = *root;
  bool ok = false;
  const TSM_UUID uuid = NewUuid(ok);
  if (!ok) return NTE_FAIL;
  TspiBuffer publicInfo(c.tspiContext);
  if (Tspi_GetAttribData(key, kKeyBlobs, kPublicKeyBlob, publicInfo.size(), publicInfo.put()) != 0 ||
      publicInfo.length() == 0 || publicInfo.length() > kPublicInfoCapacity)
    return NTE_FAIL;
  if (Tspi_Context_RegisterKey(c.tspiContext, key, kStorageUser, uuid, kStorageUser, parent) != 0) return NTE_FAIL;
  RegKey sub;
  if (RegCreateKeyExA(c.Hive(), c.SubkeyPath(KeyPairSubkey(keySpec)).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, sub.put(), nullptr) != ERROR_SUCCESS ||
      RegSetValueExA(sub.get(), kKeyPublicValue, 0, REG_BINARY, publicInfo.data(), publicInfo.length()) !=
          ERROR_SUCCESS ||
      RegSetValueExA(sub.get(), kKeyUuidValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&uuid), sizeof uuid) !=
          ERROR_SUCCESS ||
      sub.Close() != ERROR_SUCCESS)
    return NTE_FAIL;
  if (replaced) UnregisterUserKey(c, *replaced);  // best effort: the new pair is in place whatever happens here
  return 0;
}

DWORD GenerateKey(ProvContext& c, const GenKind& kind, DWORD flags, TSM_HKEY& out) {
  // A key pair replaces the container's pair of its kind: the whole generation under the
  // container's lock, so that generations and PIN changes of one container in several processes
  // follow one another and each finds the pair the one before recorded.
  std::optional<ContainerChangeLock> lock;
  if (kind.pair) {
    lock.emplace(c);
    if (const DWORD e = lock->error()) return e;
  } else if (const DWORD e = FollowContainer(c)) {
    return e;
  }
  const TSM_HKEY root = c.userRootKey;  // wraps the key, which is listed below it
  const bool exportable = (flags & kExportable) != 0;
  TSM_HKEY key = 0;
  if (Tspi_Context_CreateObject(c.tspiContext, kObjectKey, kind.initFlags | (exportable ? kInitExportable : 0),
                                &key) != 0 ||
      Tspi_SetAttribUint32(key, kKeyInfo, kAuthDataUsage, 1) != 0)
    return NTE_FAIL;
  const TSM_HPOLICY usage = MakePolicy(c.tspiContext, kPolicyUsage, kind.pair ? CachedPin(c, kind.algid) : nullptr);
  if (!usage || Tspi_Policy_AssignToObject(usage, key) != 0 || !NewObjectEntry(c, usage, ObjectKind::Policy))
    return NTE_FAIL;
  if (exportable) {
    const TSM_HPOLICY migration = MakePolicy(c.tspiContext, kPolicyMigration, nullptr);
    if (!migration || Tspi_Policy_AssignToObject(migration, key) != 0 ||
        !NewObjectEntry(c, migration, ObjectKind::Policy))
      return NTE_FAIL;
  }
  if (Tspi_Key_CreateKey(key, root, 0) != 0) return NTE_FAIL;
  if (kind.pair) {
    if (const DWORD e = RecordKeyPair(c, key, kind.algid)) return e;
  }
  std::optional<Sms4Iv> iv;
  if (!kind.pair) iv = Sms4Iv{};
  if (!NewObjectEntry(c, key, ObjectKind::Key, kPermissionsMade, iv, root)) return NTE_FAIL;
  out = key;
  return 0;
}

// The 83-byte symmetric key record of a derived key: payload type, usage and migration secrets
// (zero), the key length (big-endian 16) and the key.
SecretBytes SymmetricKeyRecord(const BYTE* key16) {
  BYTE record[83] = {};
  record[66] = 16;
  memcpy(record + 67, key16, 16);
  SecretBytes out(record, sizeof record);
  SecureZeroMemory(record, sizeof record);
  return out;
}

DWORD DeriveKey(ProvContext& c, TSM_HHASH hash, TSM_HKEY& out) {
  if (const DWORD e = FollowContainer(c)) return e;
  const TSM_HKEY root = c.userRootKey;  // wraps the key, which is listed below it
  TspiBuffer value(c.tspiContext);
  if (Tspi_Hash_GetHashValue(hash, value.size(), value.put()) != 0 || value.length() < 16) return NTE_FAIL;
  SecretBytes record = SymmetricKeyRecord(value.data());
  SecureZeroMemory(value.data(), value.length());
  TSM_HKEY key = 0;
  if (Tspi_Context_CreateObject(c.tspiContext, kObjectKey, kInitDerived, &key) != 0) return NTE_FAIL;
  const TSM_HPOLICY policy = MakePolicy(c.tspiContext, kPolicyUsage, nullptr);
  if (!policy || Tspi_Policy_AssignToObject(policy, key) != 0) return NTE_FAIL;
  if (Tspi_SetAttribData(key, kKeyBlobs, kSymmetricKeyRecord, record.size(), record.data()) != 0 ||
      Tspi_Key_WrapKey(key, root, 0) != 0)
    return NTE_FAIL;
  if (!NewObjectEntry(c, policy, ObjectKind::Policy) ||
      !NewObjectEntry(c, key, ObjectKind::Key, kPermissionsMade, Sms4Iv{}, root))
    return NTE_FAIL;
  out = key;
  return 0;
}

// Writes a fixed-size parameter under the length rule: a buffer shorter than the value gives
// ERROR_MORE_DATA and nothing written; without a buffer only the length is set.
BOOL PutParam(BYTE* data, DWORD* length, const void* value, DWORD size) {
  if (data && *length < size) return Fail(ERROR_MORE_DATA);
  *length = size;
  if (data) memcpy(data, value, size);
  return TRUE;
}

BOOL PutUint32(BYTE* data, DWORD* length, DWORD value) { return PutParam(data, length, &value, sizeof value); }

BOOL PutAttribute(TSM_HKEY key, UINT32 subflag, BYTE* data, DWORD* length) {
  UINT32 value = 0;
  if (Tspi_GetAttribUint32(key, kKeyInfo, subflag, &value) != 0) return Fail(NTE_FAIL);
  return PutUint32(data, length, value);
}

DWORD AlgidOf(TSM_HKEY key, const ObjectEntry& entry, BOOL& ok) {
  UINT32 usage = 0;
  ok = Tspi_GetAttribUint32(key, kKeyInfo, kKeyUsage, &usage) == 0;
  if (usage == kUsageSigning) return kCalgSm2Sign;
  return entry.iv ? kCalgSms4 : kCalgSm2Keyx;
}

}  // namespace
}  // namespace cryptmod

using namespace cryptmod;

extern "C" BOOL WINAPI CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(NTE_BAD_UID);
  const GenKind* kind = FindGenKind(Algid);
  if (!kind || (kind->pair && c->verifyContext)) return Fail(NTE_BAD_ALGID);
  if (!phKey) return Fail(ERROR_INVALID_PARAMETER);
  TSM_HKEY key = 0;
  if (const DWORD e = GenerateKey(*c, *kind, dwFlags, key)) return Fail(e);
  *phKey = key;
  return TRUE;
}

extern "C" BOOL WINAPI CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                                   HCRYPTKEY* phKey) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(NTE_BAD_UID);
  if (Algid != kCalgSms4) return Fail(NTE_BAD_ALGID);
  if (dwFlags != 0 && dwFlags != CRYPT_EXPORTABLE) return Fail(NTE_BAD_FLAGS);
  if (!phKey) return Fail(ERROR_INVALID_PARAMETER);
  const auto hash = static_cast<TSM_HHASH>(hBaseData);
  if (hash != 0 && !FindObjectEntry(*c, hash, ObjectKind::Hash)) return Fail(NTE_BAD_HASH);
  TSM_HKEY key = 0;
  if (const DWORD e = DeriveKey(*c, hash, key)) return Fail(e);
  *phKey = key;
  return TRUE;
}

extern "C" BOOL WINAPI CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(NTE_BAD_UID);
  const auto key = static_cast<TSM_HKEY>(hKey);
  {
    // The provider hands back its one object of a registration to every lookup of it, so several
    // key handles (two CPGetUserKey calls, or a generated pair and its user key) may name one
    // object, each with an entry: while another entry names it, only this handle's entry goes.
    HeldObjects objects(*c);
    const size_t entries = objects.Count(key, ObjectKind::Key);
    if (entries == 0) return Fail(NTE_BAD_KEY);
    if (entries > 1) return objects.Remove(key, ObjectKind::Key) ? TRUE : Fail(NTE_FAIL);
  }
  // The policies made for the key (listed with it) go with it. A key without a policy of a type
  // reports the context's default one, which is not listed and stays; so does the well-known
  // policy that the context's own keys share.
  TSM_HPOLICY policies[2] = {};
  if (key != c->userRootKey && key != c->storageMasterKey) {
    const UINT32 types[2] = {kPolicyUsage, kPolicyMigration};
    for (size_t i = 0; i < 2; ++i) {
      TSM_HPOLICY p = 0;
      if (Tspi_GetPolicyObject(key, types[i], &p) == 0 && p && FindObjectEntry(*c, p, ObjectKind::Policy))
        policies[i] = p;
    }
  }
  if (Tspi_Context_CloseObject(c->tspiContext, key) != 0) return Fail(NTE_FAIL);
  RemoveObjectEntry(*c, key, ObjectKind::Key);  // the earlier user root key it was the last of goes too
  for (const TSM_HPOLICY policy : policies) CloseCallObject(*c, policy, ObjectKind::Policy);
  return TRUE;
}

extern "C" BOOL WINAPI CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                                     DWORD dwFlags) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(NTE_BAD_UID);
  const auto key = static_cast<TSM_HKEY>(hKey);
  const auto entry = FindObjectEntry(*c, key, ObjectKind::Key);
  if (!entry) return Fail(NTE_BAD_KEY);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  switch (dwParam) {
    case KP_IV:
      if (!entry->iv) return Fail(NTE_BAD_KEY);
      if (!pbData) return Fail(NTE_BAD_DATA);
      return UpdateObjectEntry(*c, key, ObjectKind::Key, [&](ObjectEntry& e) {
               memcpy(e.iv->data(), pbData, 16);
               e.chain.reset();
             })
                 ? TRUE
                 : Fail(NTE_BAD_KEY);
    case KP_PERMISSIONS: {
      if (!pbData) return Fail(NTE_BAD_DATA);
      DWORD permissions;
      memcpy(&permissions, pbData, sizeof permissions);
      return UpdateObjectEntry(*c, key, ObjectKind::Key, [&](ObjectEntry& e) { e.permissions = permissions; })
                 ? TRUE
                 : Fail(NTE_BAD_KEY);
    }
    default:
      return Fail(NTE_BAD_TYPE);
  }
}

extern "C" BOOL WINAPI CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                                     DWORD* pcbDataLen, DWORD dwFlags) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(NTE_BAD_UID);
  const auto key = static_cast<TSM_HKEY>(hKey);
  const auto entry = FindObjectEntry(*c, key, ObjectKind::Key);
  if (!entry) return Fail(NTE_BAD_KEY);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (!pcbDataLen) return Fail(ERROR_INVALID_PARAMETER);
  switch (dwParam) {
    case KP_IV:
      if (!entry->iv) return Fail(NTE_BAD_TYPE);
      return PutParam(pbData, pcbDataLen, entry->iv->data(), DWORD(entry->iv->size()));
    case KP_PADDING:
      return PutUint32(pbData, pcbDataLen, kPaddingReported);
    case KP_MODE:
      return PutAttribute(key, kEncScheme, pbData, pcbDataLen);
    case KP_PERMISSIONS:
      return PutUint32(pbData, pcbDataLen, entry->permissions);
    case KP_ALGID: {
      BOOL ok = FALSE;
      const DWORD algid = AlgidOf(key, *entry, ok);
      return ok ? PutUint32(pbData, pcbDataLen, algid) : Fail(NTE_FAIL);
    }
    case KP_BLOCKLEN: {
      UINT32 algorithm = 0;
      if (Tspi_GetAttribUint32(key, kKeyInfo, kAlgorithm, &algorithm) != 0) return Fail(NTE_FAIL);
      return PutUint32(pbData, pcbDataLen, algorithm == kAlgorithmSms4 ? 128 : 256);
    }
    case KP_KEYLEN:
      return PutAttribute(key, kKeySize, pbData, pcbDataLen);
    default:
      return Fail(NTE_BAD_TYPE);
  }
}

extern "C" BOOL WINAPI CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c || c->verifyContext) return Fail(NTE_BAD_UID);
  if (!KeyPairSubkey(dwKeySpec)) return Fail(NTE_BAD_FLAGS);
  if (!phUserKey) return Fail(ERROR_INVALID_PARAMETER);
  TSM_HKEY key = 0;
  UserKeyListing listing;
  if (const DWORD e = OpenUserKey(*c, dwKeySpec, key, &listing)) return Fail(e);
  // A key object that another handle names already now has the new usage policy (with the PIN
  // cached now): the listed one it had before is assigned to nothing any more and goes.
  if (listing.previous && listing.previous != listing.policy &&
      FindObjectEntry(*c, listing.previous, ObjectKind::Policy))
    CloseCallObject(*c, listing.previous, ObjectKind::Policy);
  *phUserKey = key;
  return TRUE;
}
