/*
 * Backs up chip keys and restores them from a backup body. For a backup, each key is loaded with
 * its chain of ancestors under the storage master key and migrated to a newly generated SM2
 * migration key. The migration key pair travels in the password-protected body. A restore loads
 * that pair under the storage master key and creates a new user root key. It converts each
 * migrated blob under that root, then registers the root and each key with new UUIDs, noting every
 * registration in a RestoreUndo so a failed restore can be unwound. Chip objects come from one
 * TcmSession and are closed or unloaded by scope-bound wrappers.
 */
#include "backup_engine.h"

#include <rpc.h>

#include <cstring>
#include <memory>
#include <utility>

#include "container_records.h"
#include "fault_points.h"
#include "keysafe/migration_key.h"
#include "tcm/result_codes.h"

namespace keysafe {
namespace {

using admlib::kObjectHash;
using admlib::kObjectKey;
using admlib::kObjectPolicy;
using admlib::kPolicyMigration;
using admlib::kPolicyUsage;
using admlib::kSecretModePlain;
using admlib::kSecretModeValue;
using admlib::TcmSession;
using admlib::TspiMemory;
using admlib::TspiObject;

// Lookups that fall back try user storage first, then system storage.
constexpr UINT32 kUserStorage = 1;
constexpr UINT32 kSystemStorage = 2;
constexpr UINT32 kAlgSm2 = 11;
constexpr UINT32 kInitSmk = 0x04000000;
constexpr UINT32 kInitDefaultKey = 0;
constexpr UINT32 kInitMigrationPublicKey = 0x800;
constexpr UINT32 kInitRestoredSignatureKey = 0x18;
constexpr UINT32 kInitRestoredExchangeKey = 0x58;
constexpr UINT32 kAttribKeyInfo = 0x80, kSubAuthUsage = 0x200, kSubMigratable = 0x400;
constexpr UINT32 kAttribKeyBlob = 0x40, kSubPublicKey = 0x10, kSubPrivateKey = 0x42;
constexpr UINT32 kAttribUuid = 0xC0;
constexpr UINT32 kMigrationScheme = 1;
// The storage master key's registration UUID: chain walks drop it, and the restored root key is
// registered under it in system storage.
constexpr TSM_UUID kSmkUuid = {0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 1}};

// Chip results and local error codes share one LONG return type, and 0 means success everywhere in
// this file.
LONG R(TSM_RESULT r) { return static_cast<LONG>(r); }
bool SameUuid(const TSM_UUID& a, const TSM_UUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }
// Copies the chip-returned buffer into an owned Bytes.
tcm::Bytes Copy(const TspiMemory& m) { return tcm::Bytes(m.Data(), m.Data() + m.Size()); }

// The well-known secret: 32 zero bytes taken as the authorisation value itself.
constexpr uint8_t kWellKnownSecret[32] = {};

// A new policy object of `init` holding `secret` in `mode`.
LONG MakePolicy(TcmSession& s, UINT32 init, UINT32 mode, const uint8_t* secret, size_t size, TspiObject& out) {
  // When Create fails the secret is never set, and the error is returned as is.
  if (const LONG rc = out.Create(kObjectPolicy, init)) return rc;
  return R(s.Api().Tspi_Policy_SetSecret(out.Get(), mode, static_cast<UINT32>(size), const_cast<BYTE*>(secret)));
}
LONG WellKnownPolicy(TcmSession& s, UINT32 init, TspiObject& out) {
  return MakePolicy(s, init, kSecretModeValue, kWellKnownSecret, sizeof kWellKnownSecret, out);
}
// A usage policy with the well-known secret, assigned to the object.
LONG AssignWellKnownPolicy(TcmSession& s, TSM_HOBJECT object, TspiObject& policy) {
  // The policy must exist and hold its secret before it is assigned; on failure the object keeps
  // whatever policy it had.
  if (const LONG rc = WellKnownPolicy(s, kPolicyUsage, policy)) return rc;
  return R(s.Api().Tspi_Policy_AssignToObject(policy.Get(), object));
}

LONG SetData(TcmSession& s, TSM_HOBJECT object, UINT32 flag, UINT32 sub, const uint8_t* data, size_t size) {
  return R(s.Api().Tspi_SetAttribData(object, flag, sub, static_cast<UINT32>(size), const_cast<BYTE*>(data)));
}
LONG PublicKeyOf(TcmSession& s, TSM_HOBJECT key, tcm::Bytes& out) {
  TspiMemory m(s);
  if (const LONG rc = R(s.Api().Tspi_GetAttribData(key, kAttribKeyBlob, kSubPublicKey, m.SizeOut(), m.DataOut())))
    return rc;
  // An empty public key blob is refused, so callers never store or compare an empty key; out is
  // written only on success.
  if (m.Size() == 0) return MGI_E_BAD_PARAMETER;
  out = Copy(m);
  return 0;
}

// Whether the registration `uuid` of `storage` holds the public key `publicInfo`; its key object
// in `key`.
bool HoldsPublicKey(TcmSession& s, UINT32 storage, const TSM_UUID& uuid, const tcm::Bytes& publicInfo, TspiObject& key) {
  // Short-circuits: the registration must load, give a public key, and match publicInfo byte for
  // byte. `key` may hold an object even when the result is false.
  tcm::Bytes held;
  return R(s.Api().Tspi_Context_GetKeyByUUID(s.Context(), storage, uuid, key.Out())) == 0 &&
         PublicKeyOf(s, key.Get(), held) == 0 && held == publicInfo;
}

// The storage master key object with its well-known usage secret.
struct Smk {
  explicit Smk(TcmSession& s) : key(s), policy(s) {}
  // Must run before the key is used as a parent. On failure, whatever was created is closed with
  // the struct.
  LONG Make(TcmSession& s) {
    if (const LONG rc = key.Create(kObjectKey, kInitSmk)) return rc;
    return AssignWellKnownPolicy(s, key.Get(), policy);
  }
  TspiObject key, policy;
};

// The registration records of a key chain, each record's vendor data and the array freed.
class KeyChain {
 public:
  explicit KeyChain(TcmSession& s) : s_(s) {}
  // The record array and each record's vendor data come from the chip library, so each is freed
  // through the context, vendor data first.
  ~KeyChain() {
    for (UINT32 i = 0; records_ && i < count_; ++i) {
      if (records_[i].rgbVendorData) s_.Api().Tspi_Context_FreeMemory(s_.Context(), records_[i].rgbVendorData);
    }
    if (records_) s_.Api().Tspi_Context_FreeMemory(s_.Context(), reinterpret_cast<BYTE*>(records_));
  }
  KeyChain(const KeyChain&) = delete;
  KeyChain& operator=(const KeyChain&) = delete;

  // Every registration of user storage.
  LONG ReadAll() {
    // A null UUID asks for every registration rather than one chain. A non-zero count with no
    // array is refused.
    const LONG rc = R(s_.Api().Tspi_Context_GetRegisteredKeysByUUID(s_.Context(), kUserStorage, nullptr, &count_,
                                                                     &records_));
    if (rc != 0) return rc;
    return count_ != 0 && !records_ ? MGI_E_BAD_PARAMETER : 0;
  }
  LONG Read(const TSM_UUID& uuid) {
    TSM_UUID u = uuid;
    // When user storage fails, system storage is asked for the same chain, and count_ and records_
    // are taken from that second call.
    LONG rc = R(s_.Api().Tspi_Context_GetRegisteredKeysByUUID(s_.Context(), kUserStorage, &u, &count_, &records_));
    if (rc != 0) rc = R(s_.Api().Tspi_Context_GetRegisteredKeysByUUID(s_.Context(), kSystemStorage, &u, &count_, &records_));
    if (rc != 0) return rc;
    if (count_ != 0 && !records_) return MGI_E_BAD_PARAMETER;
    return 0;
  }
  // The records from the key (0) up to the one nearest the storage master key, the storage
  // master key itself left out where the chain names it.
  std::vector<TSM_KM_KEYINFO> Keys() const {
    // Only the UUID is compared, so a record naming the storage master key is dropped wherever it
    // sits. Order is kept, so index 0 stays the key itself.
    std::vector<TSM_KM_KEYINFO> out;
    for (UINT32 i = 0; i < count_; ++i) {
      if (!SameUuid(records_[i].keyUUID, kSmkUuid)) out.push_back(records_[i]);
    }
    return out;
  }

 private:
  TcmSession& s_;
  UINT32 count_ = 0;
  TSM_KM_KEYINFO* records_ = nullptr;
};

// One loaded key of a hierarchy, unloaded and closed with its policy at the end of scope.
struct LoadedKey {
  explicit LoadedKey(TcmSession& s) : s_(s), key(s), policy(s) {}
  // The body runs before key and policy are destroyed, so the key is unloaded while its object is
  // still open; a key never loaded is not unloaded.
  ~LoadedKey() {
    if (loaded) s_.Api().Tspi_Key_UnLoadKey(key.Get());
  }
  TcmSession& s_;
  TspiObject key, policy;
  bool loaded = false;
  uint8_t authDataUsage = 0;
};

// The key and its ancestors loaded from the one nearest the storage master key down to the key
// (entry 0); an ancestor that needs authorisation gets the well-known secret.
class Hierarchy {
 public:
  explicit Hierarchy(TcmSession& s) : s_(s), smk_(s) {}

  // Example with records [key, parent, grandparent]: the grandparent loads under the storage
  // master key, the parent under it, then the key under the parent. All LoadedKeys are allocated
  // first so their indices match the records. A failure partway returns with the keys already
  // loaded still flagged, and the destructor unloads them.
  LONG Load(const TSM_UUID& uuid) {
    if (const LONG rc = smk_.Make(s_)) return rc;
    KeyChain chain(s_);
    if (const LONG rc = chain.Read(uuid)) return rc;
    const std::vector<TSM_KM_KEYINFO> records = chain.Keys();
    // A chain that is empty or does not start at the requested key cannot be walked from the key
    // up, so it is refused as not migratable.
    if (records.empty() || !SameUuid(records[0].keyUUID, uuid)) return KBR_E_NOT_MIGRATABLE;
    // A second Load drops and unloads the previous chain.
    keys_.clear();
    for (size_t i = 0; i < records.size(); ++i) keys_.push_back(std::make_unique<LoadedKey>(s_));
    TSM_HKEY parent = smk_.key.Get();
    // Counts down from the last record to 0.
    for (size_t i = records.size(); i-- > 0;) {
      LoadedKey& k = *keys_[i];
      k.authDataUsage = records[i].bAuthDataUsage;
      if (const LONG rc = R(s_.Api().Tspi_Context_GetKeyByUUID(s_.Context(), records[i].persistentStorageType,
                                                               records[i].keyUUID, k.key.Out())))
        return rc;
      // Only ancestors get the well-known usage secret; the key itself (entry 0) gets none here.
      if (i != 0 && k.authDataUsage != 0) {
        if (const LONG rc = AssignWellKnownPolicy(s_, k.key.Get(), k.policy)) return rc;
      }
      if (const LONG rc = R(s_.Api().Tspi_Key_LoadKey(k.key.Get(), parent))) return rc;
      k.loaded = true;
      parent = k.key.Get();
    }
    return 0;
  }
  // Resetting by hand fixes the order instead of leaving it to the vector's destructor.
  ~Hierarchy() {
    // Unloaded from the key up, children before their parents.
    for (auto& k : keys_) k.reset();
  }

  // Valid only after a successful Load; before that keys_ is empty.
  LoadedKey& Key() { return *keys_[0]; }
  // With no ancestor besides the storage master key, that key is the parent.
  TSM_HKEY Parent() const { return keys_.size() > 1 ? keys_[1]->key.Get() : smk_.key.Get(); }

 private:
  TcmSession& s_;
  Smk smk_;
  std::vector<std::unique_ptr<LoadedKey>> keys_;
};

// The chip's migration of one key for the migration key object: 113 and 114.
LONG MigrateKey(TcmSession& s, Hierarchy& h, TSM_HKEY migrationKey, const admlib::SecretBytes& ownerPassword,
                BackupKeyEntry& entry) {
  // Steps in order: the key must be marked migratable (exactly 1), the owner secret is set for the
  // chip, and the key gets the well-known migration policy. The migration key is then authorised,
  // giving a ticket, and a migration blob is made under the key's parent. The entry is written
  // only once both outputs are non-empty.
  TSM_HKEY key = h.Key().key.Get();
  UINT32 migratable = 0;
  if (const LONG rc = R(s.Api().Tspi_GetAttribUint32(key, kAttribKeyInfo, kSubMigratable, &migratable))) return rc;
  if (migratable != 1) return KBR_E_NOT_MIGRATABLE;
  admlib::PolicySecret owner(s);
  if (const LONG rc = owner.SetOnObject(s.Tcm(), kSecretModePlain, ownerPassword)) return rc;
  TspiObject migrationPolicy(s);
  if (const LONG rc = WellKnownPolicy(s, kPolicyMigration, migrationPolicy)) return rc;
  if (const LONG rc = R(s.Api().Tspi_Policy_AssignToObject(migrationPolicy.Get(), key))) return rc;
  TspiMemory ticket(s);
  if (const LONG rc = R(s.Api().Tspi_Key_AuthorizeMigrationKey(key, migrationKey, kMigrationScheme, ticket.SizeOut(),
                                                               ticket.DataOut())))
    return rc;
  // An empty ticket or empty blob outputs are refused rather than stored.
  if (ticket.Size() == 0) return MGI_E_BAD_PARAMETER;
  TspiMemory data(s), symKey(s);
  if (const LONG rc = R(s.Api().Tspi_Key_CreateMigrationBlob(key, h.Parent(), ticket.Size(),
                                                             const_cast<BYTE*>(ticket.Data()), data.SizeOut(),
                                                             data.DataOut(), symKey.SizeOut(), symKey.DataOut())))
    return rc;
  if (data.Size() == 0 || symKey.Size() == 0) return MGI_E_BAD_PARAMETER;
  entry.migratedData = Copy(data);
  entry.encSymKey = Copy(symKey);
  return 0;
}

// Any status other than RPC_S_OK is refused. The static_assert guarantees the RPC UUID and
// TSM_UUID have the same size before the bytes are copied as they are.
LONG NewUuid(TSM_UUID& out) {
  UUID u{};
  if (UuidCreate(&u) != RPC_S_OK) return MGI_E_BAD_PARAMETER;
  static_assert(sizeof u == sizeof out, "16-byte UUIDs");
  std::memcpy(&out, &u, sizeof out);
  return 0;
}

// A key object for a migrated key of `tag`, its usage and migration policies beside it.
struct MigratedKeyObject {
  explicit MigratedKeyObject(TcmSession& s) : key(s), usagePolicy(s), migrationPolicy(s) {}
  TspiObject key, usagePolicy, migrationPolicy;
};

LONG PrepareMigratedKeyObject(TcmSession& s, uint32_t tag, const SecretBytes& usageSecret, MigratedKeyObject& out) {
  // Signature and exchange tags choose their restore flags; any other tag value is passed through
  // as the creation flags. Example: an exchange key with no usage secret gets usage authorisation
  // on and the well-known usage policy; another tag with no secret gets authorisation off and no
  // usage policy. The migration policy is always the well-known one.
  const UINT32 init = tag == KB_TAG_SIGNATURE_KEY  ? kInitRestoredSignatureKey
                      : tag == KB_TAG_EXCHANGE_KEY ? kInitRestoredExchangeKey
                                                   : tag;
  if (const LONG rc = out.key.Create(kObjectKey, init)) return rc;
  const bool pair = tag == KB_TAG_SIGNATURE_KEY || tag == KB_TAG_EXCHANGE_KEY;
  const bool auth = !usageSecret.empty() || pair;
  if (const LONG rc = R(s.Api().Tspi_SetAttribUint32(out.key.Get(), kAttribKeyInfo, kSubAuthUsage, auth ? 1 : 0)))
    return rc;
  if (!usageSecret.empty()) {
    if (const LONG rc = MakePolicy(s, kPolicyUsage, kSecretModePlain, usageSecret.data(), usageSecret.size(),
                                   out.usagePolicy))
      return rc;
  } else if (pair) {
    if (const LONG rc = WellKnownPolicy(s, kPolicyUsage, out.usagePolicy)) return rc;
  }
  return WellKnownPolicy(s, kPolicyMigration, out.migrationPolicy);
}

// The restore's chip objects: the storage master key, the loaded migration key and the new
// user root key, unloaded and closed at the end of scope.
struct RestoreObjects {
  explicit RestoreObjects(TcmSession& s)
      : s_(s), smk(s), migrationKey(s), migrationPolicy(s), root(s), rootPolicy(s) {}
  // The root is unloaded before the migration key; the objects themselves close after this body.
  ~RestoreObjects() {
    if (rootLoaded) s_.Api().Tspi_Key_UnLoadKey(root.Get());
    if (migrationLoaded) s_.Api().Tspi_Key_UnLoadKey(migrationKey.Get());
  }
  TcmSession& s_;
  Smk smk;
  TspiObject migrationKey, migrationPolicy, root, rootPolicy;
  bool migrationLoaded = false, rootLoaded = false;
};

// A key object is built from the body's SM2 pair, wrapped under the storage master key so the chip
// can load it, then loaded. The flag is set only after the load succeeds.
LONG LoadMigrationKey(TcmSession& s, const BackupBody& body, RestoreObjects& o) {
  TSM_HKEY k = 0;
  if (const LONG rc = o.migrationKey.Create(kObjectKey, kInitDefaultKey)) return rc;
  k = o.migrationKey.Get();
  if (const LONG rc = SetData(s, k, kAttribKeyBlob, kSubPublicKey, body.migrationPublicKey.data(),
                              body.migrationPublicKey.size()))
    return rc;
  if (const LONG rc = SetData(s, k, kAttribKeyBlob, kSubPrivateKey, body.migrationPrivateKey.data(),
                              body.migrationPrivateKey.size()))
    return rc;
  if (const LONG rc = AssignWellKnownPolicy(s, k, o.migrationPolicy)) return rc;
  if (const LONG rc = R(s.Api().Tspi_Key_WrapKey(k, o.smk.key.Get(), 0))) return rc;
  if (const LONG rc = R(s.Api().Tspi_Key_LoadKey(k, o.smk.key.Get()))) return rc;
  o.migrationLoaded = true;
  return 0;
}

// The new root key takes the well-known usage secret and is created and loaded under the storage
// master key.
LONG CreateUserRootKey(TcmSession& s, RestoreObjects& o) {
  if (const LONG rc = o.root.Create(kObjectKey, kInitDefaultKey)) return rc;
  if (const LONG rc = AssignWellKnownPolicy(s, o.root.Get(), o.rootPolicy)) return rc;
  if (const LONG rc = R(s.Api().Tspi_Key_CreateKey(o.root.Get(), o.smk.key.Get(), 0))) return rc;
  if (const LONG rc = R(s.Api().Tspi_Key_LoadKey(o.root.Get(), o.smk.key.Get()))) return rc;
  o.rootLoaded = true;
  return 0;
}

// Converts one migrated key under the new root key and loads it there; the key object is kept
// for its registration.
LONG ConvertMigratedKey(TcmSession& s, const BackupKeyEntry& e, RestoreObjects& o, MigratedKeyObject& k) {
  // The public part is set before conversion. The new root becomes the parent, and the migration
  // key opens the blob.
  if (const LONG rc = PrepareMigratedKeyObject(s, e.tag, e.usageSecret, k)) return rc;
  if (const LONG rc = SetData(s, k.key.Get(), kAttribKeyBlob, kSubPublicKey, e.publicInfo.data(), e.publicInfo.size()))
    return rc;
  if (const LONG rc = R(s.Api().Tspi_Key_ConvertMigrationBlob(
          o.migrationKey.Get(), o.root.Get(), k.key.Get(), static_cast<UINT32>(e.migratedData.size()),
          const_cast<BYTE*>(e.migratedData.data()), static_cast<UINT32>(e.encSymKey.size()),
          const_cast<BYTE*>(e.encSymKey.data()))))
    return rc;
  // The load only checks that the converted key loads, and the key is unloaded at once. A blob
  // that converts but will not load fails the restore with the load's result.
  const LONG loaded = R(s.Api().Tspi_Key_LoadKey(k.key.Get(), o.root.Get()));
  if (loaded == 0) s.Api().Tspi_Key_UnLoadKey(k.key.Get());
  return loaded;
}

}  // namespace

// Only a pointer to the session is captured, so the session must outlive the returned function.
// The chip hashes the password; a digest whose size differs from Digest is refused and `out` is
// left untouched.
PasswordDigest ProviderPasswordDigest(TcmSession& session) {
  TcmSession* s = &session;
  return [s](const uint8_t* password, size_t length, Digest& out) -> int32_t {
    TspiObject hash(*s);
    if (const LONG rc = hash.Create(kObjectHash, 1)) return rc;
    if (const LONG rc = R(s->Api().Tspi_Hash_UpdateHashValue(hash.Get(), static_cast<UINT32>(length),
                                                             const_cast<BYTE*>(password))))
      return rc;
    TspiMemory value(*s);
    if (const LONG rc = R(s->Api().Tspi_Hash_GetHashValue(hash.Get(), value.SizeOut(), value.DataOut()))) return rc;
    if (value.Size() != out.size()) return MGI_E_BAD_PARAMETER;
    std::memcpy(out.data(), value.Data(), out.size());
    return 0;
  };
}

// The session must be open before the enabled and owner queries. Each refusal returns before the
// next check.
LONG OpenOwnedSession(TcmSession& session) {
  if (const LONG rc = session.Open(true)) return rc;
  UINT32 enabled = 0, owned = 0;
  if (const LONG rc = admlib::IsTcmEnabled(session, enabled)) return rc;
  if (!enabled) return admlib::MGI_E_NOT_ENABLED;
  if (const LONG rc = admlib::IsOwnerInstalled(session, owned)) return rc;
  if (!owned) return admlib::MGI_E_NOT_OWNED;
  return 0;
}

// The public key is looked up first in user storage, then in system storage. The registration UUID
// is read from the found key object and must be exactly 16 bytes.
LONG FindKeyUuid(TcmSession& s, const tcm::Bytes& publicInfo, TSM_UUID& uuid) {
  if (publicInfo.empty()) return MGI_E_BAD_PARAMETER;
  TspiObject key(s);
  BYTE* info = const_cast<BYTE*>(publicInfo.data());
  const UINT32 n = static_cast<UINT32>(publicInfo.size());
  LONG rc = R(s.Api().Tspi_Context_GetKeyByPublicInfo(s.Context(), kUserStorage, kAlgSm2, n, info, key.Out()));
  if (rc != 0) rc = R(s.Api().Tspi_Context_GetKeyByPublicInfo(s.Context(), kSystemStorage, kAlgSm2, n, info, key.Out()));
  if (rc != 0) return rc;
  TspiMemory id(s);
  if (const LONG r = R(s.Api().Tspi_GetAttribData(key.Get(), kAttribUuid, 0, id.SizeOut(), id.DataOut()))) return r;
  if (id.Size() != sizeof uuid) return MGI_E_BAD_PARAMETER;
  std::memcpy(&uuid, id.Data(), sizeof uuid);
  return 0;
}

// Candidates are the container's own UUID first, if it has one, then user-storage registrations
// whose parent is `root` in user storage. The first candidate holding `part.publicInfo` wins, and
// `migratable` is read from it. With no root, or when the full read fails, only the container's
// own UUID is tried.
LONG FindContainerKeyUuid(TcmSession& s, const ContainerKey& part, const Uuid16* root, TSM_UUID& uuid,
                          UINT32& migratable) {
  std::vector<TSM_UUID> candidates;
  if (part.hasUuid) {
    candidates.emplace_back();
    std::memcpy(&candidates.back(), part.uuid.data(), sizeof(TSM_UUID));
  }
  KeyChain all(s);
  if (root && all.ReadAll() == 0) {
    TSM_UUID rootUuid;
    std::memcpy(&rootUuid, root->data(), sizeof rootUuid);
    for (const TSM_KM_KEYINFO& r : all.Keys()) {
      if (r.persistentStorageTypeParent == kUserStorage && SameUuid(r.parentKeyUUID, rootUuid))
        candidates.push_back(r.keyUUID);
    }
  }
  for (const TSM_UUID& candidate : candidates) {
    TspiObject key(s);
    if (!HoldsPublicKey(s, kUserStorage, candidate, part.publicInfo, key)) continue;
    if (const LONG rc = R(s.Api().Tspi_GetAttribUint32(key.Get(), kAttribKeyInfo, kSubMigratable, &migratable)))
      return rc;
    uuid = candidate;
    return 0;
  }
  return R(tcm::TSP_E_PS_KEY_NOTFOUND);
}

LONG BackupKeys(TcmSession& s, const admlib::SecretBytes& ownerPassword, const admlib::SecretBytes& backupPassword,
                const std::vector<KeyToBackUp>& keys, tcm::Bytes& body) {
  // Between 1 and kMaxBackupKeys keys are accepted. The private half of the new pair is kept in
  // SecretBytes.
  if (keys.empty() || keys.size() > kMaxBackupKeys) return MGI_E_BAD_PARAMETER;
  BackupBody out;
  out.migrationPublicKey.resize(kSm2PublicKeySize);
  out.migrationPrivateKey = SecretBytes(kSm2PrivateKeySize);
  size_t privateRoom = kSm2PrivateKeySize, publicRoom = kSm2PublicKeySize;
  if (sm2_gen_keypair(out.migrationPrivateKey.data(), &privateRoom, out.migrationPublicKey.data(), &publicRoom) != 0)
    return KBR_E_KEYPAIR;

  // The chip's migration target holds only the public half; the private half travels in the body
  // for the restore.
  TspiObject migrationKey(s);
  if (const LONG rc = migrationKey.Create(kObjectKey, kInitMigrationPublicKey)) return rc;
  if (const LONG rc = SetData(s, migrationKey.Get(), kAttribKeyBlob, kSubPublicKey, out.migrationPublicKey.data(),
                              out.migrationPublicKey.size()))
    return rc;

  for (const KeyToBackUp& k : keys) {
    // Each Hierarchy is destroyed at the end of its iteration, so only one chain is loaded at a
    // time. Any failure returns before WriteBackupBody is reached.
    Hierarchy h(s);
    if (const LONG rc = h.Load(k.uuid)) return rc;
    BackupKeyEntry entry;
    entry.tag = k.tag;
    if (const LONG rc = PublicKeyOf(s, h.Key().key.Get(), entry.publicInfo)) return rc;
    if (const LONG rc = MigrateKey(s, h, migrationKey.Get(), ownerPassword, entry)) return rc;
    // A key whose usage needed authorisation is restored with the well-known secret, because the
    // entry carries that secret as its usage secret.
    if (h.Key().authDataUsage == 1) entry.usageSecret = SecretBytes(kWellKnownSecret, sizeof kWellKnownSecret);
    out.keys.push_back(std::move(entry));
  }
  return WriteBackupBody(ProviderPasswordDigest(s), backupPassword.Data(), backupPassword.Size(), out, body);
}

// After commit the failure passes through unchanged. An exception from UndoSteps counts as not
// undone, and then KBR_E_NOT_UNDONE replaces the original failure.
LONG RestoreUndo::Undo(LONG failure) noexcept {
  if (committed_) return failure;
  bool undone = false;
  try {
    undone = UndoSteps();
  } catch (...) {
  }
  return undone ? failure : KBR_E_NOT_UNDONE;
}

LONG UnregisterUserKey(TcmSession& s, const Uuid16& uuid) {
  TSM_UUID u;
  std::memcpy(&u, uuid.data(), sizeof u);
  TspiObject gone(s);
  const LONG rc = R(s.Api().Tspi_Context_UnregisterKey(s.Context(), kUserStorage, u, gone.Out()));
  // A registration that is already gone counts as removed, so undoing it twice is not a failure.
  return rc == R(tcm::TSP_E_PS_KEY_NOTFOUND) ? 0 : rc;
}

bool IsUserRegistered(TcmSession& s, const Uuid16& uuid) {
  TSM_UUID u;
  std::memcpy(&u, uuid.data(), sizeof u);
  TspiObject key(s);
  return R(s.Api().Tspi_Context_GetKeyByUUID(s.Context(), kUserStorage, u, key.Out())) == 0;
}

LONG RestoreUndo::Registering(const std::vector<Uuid16>& uuids) {
  // Without a container name nothing is recorded and registering may go on.
  if (!name_) return 0;
  recorded_ = true;  // the record may be partly written even when this fails
  return RecordPendingRestore(*name_, type_, uuids);
}

bool RestoreUndo::UndoSteps() {
  // While registrations of this restore are left, its record stays with them.
  if (rewriting_ &&
      (AtFaultPoint(kFaultUndo) != 0 || PutBackContainer(*before_, recorded_ ? ContainerHive(type_) : nullptr) != 0))
    return false;  // the container may name the registrations: they stay
  // Reached only after the container rewrite is put back, or when there was none.
  rewriting_ = false;
  bool undone = true;
  // Registrations are removed newest first, so keys go before the root they hang under. Each is
  // popped even when removal fails, so `undone` stays false. Example: root and two keys
  // registered, second key's removal fails: the rest are still removed and the record is kept.
  while (!registered_.empty()) {
    Uuid16 uuid;
    std::memcpy(uuid.data(), &registered_.back(), uuid.size());
    const LONG rc = AtFaultPoint(kFaultUndo) != 0 ? 1 : UnregisterUserKey(session_, uuid);
    undone = undone && rc == 0;
    registered_.pop_back();
  }
  // The record goes last, and only when nothing it names is left registered.
  if (undone && recorded_) undone = PutBackContainer(*before_) == 0;
  return undone;
}

// Everything that can fail on the chip — storage master key, migration key, root key, every
// conversion — runs before any registration, so those failures leave nothing registered. The
// pending record is written before the first registration. `out` is set only after every key is
// registered.
LONG RestoreKeys(TcmSession& s, const BackupBody& body, RestoredKeys& out, RestoreUndo& undo) {
  if (body.keys.empty()) return MGI_E_BAD_PARAMETER;
  undo.Reserve(body.keys.size());
  RestoreObjects o(s);
  if (const LONG rc = o.smk.Make(s)) return rc;
  if (const LONG rc = LoadMigrationKey(s, body, o)) return rc;
  if (const LONG rc = CreateUserRootKey(s, o)) return rc;

  // Each converted object is held until registration; converted[i], body.keys[i] and
  // result.keys[i] share an index.
  std::vector<std::unique_ptr<MigratedKeyObject>> converted;
  for (const BackupKeyEntry& e : body.keys) {
    converted.push_back(std::make_unique<MigratedKeyObject>(s));
    if (const LONG rc = ConvertMigratedKey(s, e, o, *converted.back())) return rc;
  }

  RestoredKeys result;
  if (const LONG rc = PublicKeyOf(s, o.root.Get(), result.rootPublicInfo)) return rc;
  if (const LONG rc = NewUuid(result.rootUuid)) return rc;
  for (const BackupKeyEntry& e : body.keys) {
    RestoredKey k;
    k.tag = e.tag;
    k.publicInfo = e.publicInfo;
    if (const LONG rc = NewUuid(k.uuid)) return rc;
    result.keys.push_back(std::move(k));
  }

  // Registrations: recorded first, then the root key and each key under it, each noted for the
  // undo.
  std::vector<Uuid16> recorded(1 + result.keys.size());
  std::memcpy(recorded[0].data(), &result.rootUuid, sizeof(Uuid16));
  for (size_t i = 0; i < result.keys.size(); ++i)
    std::memcpy(recorded[i + 1].data(), &result.keys[i].uuid, sizeof(Uuid16));
  if (const LONG rc = undo.Registering(recorded)) return rc;
  // The root is registered in user storage with the storage master key in system storage as its
  // parent; each key below names the root in user storage.
  if (const LONG rc = R(s.Api().Tspi_Context_RegisterKey(s.Context(), o.root.Get(), kUserStorage, result.rootUuid,
                                                         kSystemStorage, kSmkUuid)))
    return rc;
  undo.Registered(result.rootUuid);
  if (const LONG rc = AtFaultPoint(kFaultRootRegistered)) return rc;
  for (size_t i = 0; i < result.keys.size(); ++i) {
    if (const LONG rc = R(s.Api().Tspi_Context_RegisterKey(s.Context(), converted[i]->key.Get(), kUserStorage,
                                                           result.keys[i].uuid, kUserStorage, result.rootUuid)))
      return rc;
    undo.Registered(result.keys[i].uuid);
    if (const LONG rc = AtFaultPoint(kFaultKeyRegistered)) return rc;
  }
  out = std::move(result);
  return 0;
}

// First pass: user-storage registrations whose public key matches a backup entry. Second pass:
// entries not found there are looked up in system storage by public key. Lookups that fail are
// skipped, never reported.
std::vector<EarlierRegistration> FindEarlierRegistrations(TcmSession& s, const BackupBody& body) {
  std::vector<EarlierRegistration> found;
  auto restored = [&](const tcm::Bytes& publicInfo) {
    for (const BackupKeyEntry& e : body.keys) {
      if (e.publicInfo == publicInfo) return true;
    }
    return false;
  };
  {
    // Scoped so the registration records are freed before the second pass.
    KeyChain all(s);
    if (all.ReadAll() == 0) {
      for (const TSM_KM_KEYINFO& r : all.Keys()) {
        TspiObject key(s);
        tcm::Bytes publicInfo;
        if (R(s.Api().Tspi_Context_GetKeyByUUID(s.Context(), kUserStorage, r.keyUUID, key.Out())) != 0 ||
            PublicKeyOf(s, key.Get(), publicInfo) != 0 || !restored(publicInfo))
          continue;
        found.push_back({r.keyUUID, kUserStorage, std::move(publicInfo)});
      }
    }
  }
  for (const BackupKeyEntry& e : body.keys) {
    bool inUserStorage = false;
    for (const EarlierRegistration& r : found) inUserStorage = inUserStorage || r.publicInfo == e.publicInfo;
    if (inUserStorage) continue;
    TspiObject key(s);
    TspiMemory id(s);
    BYTE* info = const_cast<BYTE*>(e.publicInfo.data());
    if (R(s.Api().Tspi_Context_GetKeyByPublicInfo(s.Context(), kSystemStorage, kAlgSm2,
                                                  static_cast<UINT32>(e.publicInfo.size()), info, key.Out())) != 0 ||
        R(s.Api().Tspi_GetAttribData(key.Get(), kAttribUuid, 0, id.SizeOut(), id.DataOut())) != 0 ||
        id.Size() != sizeof(TSM_UUID))
      continue;
    EarlierRegistration r;
    std::memcpy(&r.uuid, id.Data(), sizeof r.uuid);
    r.storage = kSystemStorage;
    r.publicInfo = e.publicInfo;
    found.push_back(std::move(r));
  }
  return found;
}

// Nothing is removed when the UUIDs the containers name cannot be listed. Otherwise an earlier
// registration is removed only if no container names it and it still holds the same public key. A
// failed unregister is ignored.
void RemoveEarlierRegistrations(TcmSession& s, const std::vector<EarlierRegistration>& earlier) noexcept {
  try {
    std::vector<Uuid16> named;
    if (!ContainerKeyUuids(named)) return;  // which ones a container still needs is unknown
    for (const EarlierRegistration& r : earlier) {
      Uuid16 uuid;
      std::memcpy(uuid.data(), &r.uuid, uuid.size());
      bool isNamed = false;
      for (const Uuid16& n : named) isNamed = isNamed || n == uuid;
      if (isNamed) continue;
      {
        // Closed before the unregister below, so no open object is left on the registration being
        // removed.
        TspiObject key(s);
        if (!HoldsPublicKey(s, r.storage, r.uuid, r.publicInfo, key))
          continue;  // gone already, or another key's registration now: left alone
      }
      TspiObject gone(s);
      s.Api().Tspi_Context_UnregisterKey(s.Context(), r.storage, r.uuid, gone.Out());
    }
  } catch (...) {
    // no memory: the rest stay registered
  }
}

}  // namespace keysafe
