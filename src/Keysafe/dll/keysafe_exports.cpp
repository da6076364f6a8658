// Keysafe.dll: the four backup and restore entry points.
//
// A BACKUP BLOB IS AS SENSITIVE AS THE KEYS IT CARRIES. Its header holds the digest of the
// backup password in clear, and that digest is also the key that protects the migration private
// key and the usage secrets inside: whoever holds a blob can recover the keys' private parts
// without the password. The password only gates a restore through this library. Keep blobs only
// where the keys themselves could be kept.
//
// Every output is written only on success; a result longer than the caller's length gives
// MGI_E_BUFFER_TOO_SMALL with nothing copied and the length unchanged. A restore reads and checks
// the whole blob (format, password, container name and type, that a container blob holds one key
// pair of each kind at most, and that the caller's buffer can take the answer) before it changes
// anything, and changes only the container the blob names, in the storage (user or machine) it
// already has. A restore that fails after that, or throws, undoes what it changed (its
// registrations, the container's keys and values) and gives the failure's code, or
// KBR_E_NOT_UNDONE when the undo failed too. A container restore records the registrations it is
// about to make in the name's registry key first, so that a restore whose process is killed leaves
// them where the provider's next deletion of the name, or the next restore into it, removes them.
// Nothing thrown leaves an entry point: an allocation failure gives -103.
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "admlib/tcm_session.h"
#include "backup_engine.h"
#include "bridgesvc/entry_points.h"
#include "container_records.h"
#include "fault_points.h"
#include "keysafe/backup_blob.h"

namespace {

using admlib::MGI_E_BAD_PARAMETER;
using admlib::MGI_E_BUFFER_TOO_SMALL;
using admlib::SecretBytes;
using admlib::TcmSession;
using keysafe::BackupBody;
using keysafe::CspContainer;
using tcm::Bytes;

// The result into the caller's buffer.
LONG CopyOut(const Bytes& result, BYTE* out, UINT32* length) {
  if (result.size() > *length) return MGI_E_BUFFER_TOO_SMALL;
  std::copy(result.begin(), result.end(), out);
  *length = static_cast<UINT32>(result.size());
  return 0;
}

LONG Passwords(const wchar_t* owner, const wchar_t* backup, SecretBytes& ownerBytes, SecretBytes& backupBytes) {
  if (const LONG rc = admlib::PasswordToAnsi(owner, ownerBytes)) return rc;
  return admlib::PasswordToAnsi(backup, backupBytes);
}

LONG ContainerName(const wchar_t* name, std::string& out) {
  if (!name || !*name) return MGI_E_BAD_PARAMETER;
  SecretBytes ansi;
  if (const LONG rc = admlib::WideToAnsi(name, std::wcslen(name), ansi)) return rc;
  out.assign(reinterpret_cast<const char*>(ansi.Data()), ansi.Size());
  return keysafe::IsValidContainerName(out) ? 0 : MGI_E_BAD_PARAMETER;
}

Bytes Record(uint32_t tag, const Bytes& content) {
  Bytes out;
  keysafe::AppendBackupRecord(tag, content.data(), content.size(), out);
  return out;
}

// The restored keys must each carry their migration results and public information. A container
// holds one signature and one exchange key pair at most, and nothing else: a container blob with
// another record, or two of one kind, would register keys that no container names.
LONG CheckRestorable(const BackupBody& body, bool container) {
  bool seen[3] = {};
  for (const keysafe::BackupKeyEntry& e : body.keys) {
    if (e.migratedData.empty() || e.encSymKey.empty() || e.publicInfo.empty() ||
        e.publicInfo.size() > keysafe::kMaxPublicInfo)
      return MGI_E_BAD_PARAMETER;
    if (!container) continue;
    if (e.tag != keysafe::KB_TAG_SIGNATURE_KEY && e.tag != keysafe::KB_TAG_EXCHANGE_KEY) return keysafe::KBR_E_BAD_FORMAT;
    if (seen[e.tag]) return keysafe::KBR_E_BAD_FORMAT;
    seen[e.tag] = true;
  }
  return 0;
}

// ---- builders ----------------------------------------------------------------------------------

LONG BuildKeyBackupBlob(const wchar_t* owner, const wchar_t* backup, const BYTE* publicInfo, UINT32 length,
                        UINT32 keyType, Bytes& blob) {
  SecretBytes ownerBytes, backupBytes;
  if (!publicInfo || length == 0) return MGI_E_BAD_PARAMETER;
  if (const LONG rc = Passwords(owner, backup, ownerBytes, backupBytes)) return rc;
  TcmSession session;
  if (const LONG rc = keysafe::OpenOwnedSession(session)) return rc;
  keysafe::KeyToBackUp key;
  key.tag = keyType;
  if (const LONG rc = keysafe::FindKeyUuid(session, Bytes(publicInfo, publicInfo + length), key.uuid)) return rc;
  Bytes body;
  if (const LONG rc = keysafe::BackupKeys(session, ownerBytes, backupBytes, {key}, body)) return rc;
  blob = Record(keysafe::KB_TAG_KEYS, body);
  return 0;
}

// The container's migratable key pairs, signature key first; flags bit 0 and bit 1 for them. Each
// is the container's own registration of the pair, as the provider finds it.
LONG SelectContainerKeys(TcmSession& session, const CspContainer& c, std::vector<keysafe::KeyToBackUp>& keys,
                         UINT32& flags) {
  struct Part {
    const keysafe::ContainerKey& key;
    uint32_t tag;
    UINT32 flag;
  } parts[] = {{c.signature, keysafe::KB_TAG_SIGNATURE_KEY, 1}, {c.exchange, keysafe::KB_TAG_EXCHANGE_KEY, 2}};
  for (const Part& p : parts) {
    if (!p.key.present) continue;
    keysafe::KeyToBackUp k;
    k.tag = p.tag;
    UINT32 migratable = 0;
    if (const LONG rc = keysafe::FindContainerKeyUuid(session, p.key, c.hasRoot ? &c.rootUuid : nullptr, k.uuid,
                                                      migratable))
      return rc;
    if (migratable != 1) continue;  // left out of the backup
    keys.push_back(k);
    flags |= p.flag;
  }
  return keys.empty() ? keysafe::KBR_E_NOT_MIGRATABLE : 0;
}

// The container's mutex, held for a restore's whole change (and a backup's reading) as the provider
// holds it for its changes of the container; a wait that ends at the provider's bound refuses them.
class ContainerLock {
 public:
  explicit ContainerLock(const std::string& name)
      : mutex_(tcm::CreateContainerMutex(name), &CloseHandle), hold_(mutex_.get()) {}
  // 0 when held; ERROR_TIMEOUT at the bound; KBR_E_REG_WRITE when there is no mutex to take.
  LONG error() const {
    return hold_.held() ? 0 : hold_.timedOut() ? LONG(ERROR_TIMEOUT) : keysafe::KBR_E_REG_WRITE;
  }

 private:
  std::unique_ptr<void, decltype(&CloseHandle)> mutex_;  // outlives the hold (declared first)
  tcm::ContainerMutexHold hold_;
};

LONG BuildContainerBackupBlob(const wchar_t* owner, const wchar_t* backup, const wchar_t* name, UINT32& flags,
                              Bytes& blob) {
  SecretBytes ownerBytes, backupBytes;
  if (const LONG rc = Passwords(owner, backup, ownerBytes, backupBytes)) return rc;
  std::string ansiName;
  if (const LONG rc = ContainerName(name, ansiName)) return rc;
  // The container as it opens: a rewrite a killed restore did not finish is put back first, as the
  // provider's opening does, and a user container whose machine key is gone is read from the
  // user's part, as a restore takes it (without a user root key too).
  const ContainerLock lock(ansiName);
  if (const LONG rc = lock.error()) return rc;
  if (const LONG rc = keysafe::PutBackUnfinishedRewrite(ansiName)) return rc;
  CspContainer c;
  if (const LONG rc = keysafe::ReadStoredContainer(ansiName, c)) return rc;
  TcmSession session;
  if (const LONG rc = keysafe::OpenOwnedSession(session)) return rc;
  std::vector<keysafe::KeyToBackUp> keys;
  UINT32 selected = 0;
  if (const LONG rc = SelectContainerKeys(session, c, keys, selected)) return rc;
  Bytes body;
  if (const LONG rc = keysafe::BackupKeys(session, ownerBytes, backupBytes, keys, body)) return rc;
  keysafe::ContainerRecord record;
  record.name.assign(c.name.begin(), c.name.end());
  record.type = c.type;
  record.rootKeyUuid = c.rootUuid;
  record.rootKeyPublicInfo = c.rootPublicInfo;
  Bytes description;
  if (const LONG rc = keysafe::WriteContainerRecord(record, description)) return rc;
  blob = Record(keysafe::KB_TAG_KEYS, body);
  const Bytes container = Record(keysafe::KB_TAG_CONTAINER, description);
  blob.insert(blob.end(), container.begin(), container.end());
  flags = selected;
  return 0;
}

// Splits the blob, opens the session and reads the body with the password checked: nothing is
// changed before all of this succeeded.
LONG ReadRestoreBlob(const wchar_t* owner, const wchar_t* backup, const BYTE* blob, UINT32 length, bool container,
                     SecretBytes& ownerBytes, TcmSession& session, BackupBody& body, Bytes* containerContent) {
  SecretBytes backupBytes;
  if (!blob) return MGI_E_BAD_PARAMETER;
  if (const LONG rc = Passwords(owner, backup, ownerBytes, backupBytes)) return rc;
  Bytes bodyBytes;
  if (const LONG rc = keysafe::SplitBackupBlob(blob, length, container, bodyBytes, containerContent)) return rc;
  if (const LONG rc = keysafe::OpenOwnedSession(session)) return rc;
  if (const LONG rc = keysafe::ParseBackupBody(keysafe::ProviderPasswordDigest(session), backupBytes.Data(),
                                               backupBytes.Size(), bodyBytes.data(), bodyBytes.size(), body))
    return rc;
  return CheckRestorable(body, container);
}

// A restore's changes: `set` readies the undo and clears what a killed restore left, the keys are
// registered (RestoreKeys), then `more` (the container written); a failure in them, or anything
// thrown, undoes what they changed. Last, once nothing can fail any more, the earlier
// registrations of the restored public keys that no container names.
template <typename Set, typename More>
LONG RunRestore(TcmSession& session, const BackupBody& body, Set set, More more) {
  const std::vector<keysafe::EarlierRegistration> earlier = keysafe::FindEarlierRegistrations(session, body);
  keysafe::RestoreUndo undo(session);
  if (const LONG rc = admlib::Guard([&]() -> LONG {
        if (const LONG r = set(undo)) return r;
        keysafe::RestoredKeys restored;
        if (const LONG r = keysafe::RestoreKeys(session, body, restored, undo)) return r;
        if (const LONG r = keysafe::AtFaultPoint(keysafe::kFaultKeysRegistered)) return r;
        return more(restored, undo);
      }))
    return undo.Undo(rc);
  undo.Commit();
  keysafe::RemoveEarlierRegistrations(session, earlier);
  return 0;
}

LONG RestoreKeyBlob(const wchar_t* owner, const wchar_t* backup, const BYTE* blob, UINT32 length, UINT32 capacity,
                    Bytes& publicInfo) {
  SecretBytes ownerBytes;
  TcmSession session;
  BackupBody body;
  if (const LONG rc = ReadRestoreBlob(owner, backup, blob, length, false, ownerBytes, session, body, nullptr))
    return rc;
  if (body.keys[0].publicInfo.size() > capacity) return MGI_E_BUFFER_TOO_SMALL;
  Bytes answer = body.keys[0].publicInfo;
  if (const LONG rc = RunRestore(
          session, body, [](keysafe::RestoreUndo&) -> LONG { return 0; },
          [](const keysafe::RestoredKeys&, keysafe::RestoreUndo&) -> LONG {
            return 0;  // the keys alone
          }))
    return rc;
  publicInfo.swap(answer);
  return 0;
}

// The container as the restore writes it: the new root key, each restored key pair.
CspContainer RestoredContainer(const keysafe::ContainerRecord& record, const keysafe::RestoredKeys& restored) {
  CspContainer c;
  c.name.assign(record.name.begin(), record.name.end());
  c.type = record.type;
  c.hasRoot = true;
  std::memcpy(c.rootUuid.data(), &restored.rootUuid, c.rootUuid.size());
  c.rootPublicInfo = restored.rootPublicInfo;
  for (const keysafe::RestoredKey& k : restored.keys) {
    keysafe::ContainerKey* part = k.tag == keysafe::KB_TAG_SIGNATURE_KEY  ? &c.signature
                                  : k.tag == keysafe::KB_TAG_EXCHANGE_KEY ? &c.exchange
                                                                          : nullptr;
    if (!part) continue;
    part->present = part->hasUuid = true;
    part->publicInfo = k.publicInfo;
    std::memcpy(part->uuid.data(), &k.uuid, part->uuid.size());
  }
  return c;
}

// What a restore cut short (a killed process) left of the name, found before anything changes:
// the registrations its pending records name that the container does not go, then the records, or
// the whole of a container that never got its "Container Type" and does not open. A container that
// opens is no leftover, also when its machine key is gone. The registry changes are part of the
// restore's undo (`undo` holds the container as it was before them). A registration that cannot
// be removed keeps the leftover. The record an older build left in the machine's key of a user
// container is cleared only when the calling user's registration file holds what it names (it is
// this user's); another user's stays for that user.
LONG ClearRestoreLeftover(TcmSession& session, const std::string& name, uint32_t type,
                          const keysafe::RestoreLeftover& leftover, keysafe::RestoreUndo& undo) {
  bool othersRecord = false;
  if (type == keysafe::kUserContainer && !leftover.machineRecord.empty()) {
    othersRecord = std::none_of(leftover.machineRecord.begin(), leftover.machineRecord.end(),
                                [&](const keysafe::Uuid16& u) { return keysafe::IsUserRegistered(session, u); });
  }
  for (auto u = leftover.unnamed.rbegin(); u != leftover.unnamed.rend(); ++u) {  // keys before their root
    if (const LONG rc = keysafe::UnregisterUserKey(session, *u)) return rc;
  }
  if (leftover.userRecord.empty() && (leftover.machineRecord.empty() || othersRecord) && !leftover.halfMade)
    return 0;
  undo.RewritingContainer();
  return keysafe::RemoveRestoreLeftover(name, leftover, othersRecord);
}

LONG RestoreContainerBlob(const wchar_t* owner, const wchar_t* backup, const BYTE* blob, UINT32 length,
                          UINT32 capacity, Bytes& name) {
  SecretBytes ownerBytes;
  TcmSession session;
  BackupBody body;
  Bytes content;
  if (const LONG rc = ReadRestoreBlob(owner, backup, blob, length, true, ownerBytes, session, body, &content))
    return rc;
  keysafe::ContainerRecord record;
  if (const LONG rc = keysafe::ParseContainerRecord(content.data(), content.size(), record)) return rc;
  const std::string target(record.name.begin(), record.name.end());
  if (!keysafe::IsValidContainerName(target)) return keysafe::KBR_E_BAD_FORMAT;
  if (record.type != keysafe::kMachineContainer && record.type != keysafe::kUserContainer)
    return keysafe::KBR_E_CONTAINER_TYPE;
  if (record.name.size() > capacity) return MGI_E_BUFFER_TOO_SMALL;
  const ContainerLock lock(target);
  if (const LONG rc = lock.error()) return rc;
  // The kind of a container whose machine key is gone is that of its part that opens.
  uint32_t storedType = record.type;
  if (keysafe::StoredContainerType(target, storedType) && storedType != record.type)
    return keysafe::KBR_E_CONTAINER_TYPE;  // never moved between user and machine storage
  // A rewrite of the container that a killed restore did not finish is put back first, as the
  // provider's next opening would: the container is then the one it was before that restore.
  if (const LONG rc = keysafe::PutBackUnfinishedRewrite(target)) return rc;
  keysafe::RestoreLeftover leftover;
  if (const LONG rc = keysafe::FindRestoreLeftover(target, leftover)) return rc;
  if (!leftover.halfMade) {
    CspContainer old;
    const LONG oldRead = keysafe::ReadStoredContainer(target, old);
    if (oldRead != 0 && oldRead != keysafe::KBR_E_REG_OPEN) return oldRead;  // a damaged container is not replaced
  }
  keysafe::ContainerSnapshot before;
  if (const LONG rc = keysafe::SnapshotContainer(target, before)) return rc;

  // New registrations first, then the container rewritten; last, the earlier registrations of the
  // restored public keys that no container names any more. The old container's other keys and
  // its user root key stay registered: no backup may hold them.
  Bytes answer = record.name;
  const auto into = [&](keysafe::RestoreUndo& undo) -> LONG {
    undo.IntoContainer(target, record.type, before);
    return ClearRestoreLeftover(session, target, record.type, leftover, undo);
  };
  if (const LONG rc = RunRestore(session, body, into, [&](const keysafe::RestoredKeys& restored,
                                                          keysafe::RestoreUndo& undo) {
        const CspContainer now = RestoredContainer(record, restored);
        undo.RewritingContainer();
        if (const LONG r = keysafe::WriteCspContainer(now)) return r;
        if (const LONG r = keysafe::AtFaultPoint(keysafe::kFaultContainerWritten)) return r;
        // the container names them all now
        return keysafe::ClearPendingRestore(target, keysafe::ContainerHive(record.type));
      }))
    return rc;
  name.swap(answer);
  return 0;
}

}  // namespace

extern "C" {

// Backs up the key of the public information (user storage first, then system storage) into a
// key backup blob. THE BLOB IS AS SENSITIVE AS THE KEY: the password digest in its header also
// keys the protection of the migration private key inside, so anyone holding the blob can
// recover the key without the password. Store and move blobs only where the key could be.
LONG WINAPI TCMBackupKEY(const wchar_t* ownerPassword, const wchar_t* backupPassword, const BYTE* publicInfo,
                         UINT32 publicInfoLength, UINT32 keyType, BYTE* blob, UINT32* blobLength) {
  if (!blob || !blobLength) return MGI_E_BAD_PARAMETER;
  return admlib::Guard([&]() -> LONG {
    Bytes result;
    if (const LONG rc =
            BuildKeyBackupBlob(ownerPassword, backupPassword, publicInfo, publicInfoLength, keyType, result))
      return rc;
    return CopyOut(result, blob, blobLength);
  });
}

LONG WINAPI TCMRestoreKEY(const wchar_t* ownerPassword, const wchar_t* backupPassword, const BYTE* blob,
                          UINT32 blobLength, BYTE* publicInfo, UINT32* publicInfoLength) {
  if (!publicInfo || !publicInfoLength) return MGI_E_BAD_PARAMETER;
  return admlib::Guard([&]() -> LONG {
    Bytes result;
    if (const LONG rc = RestoreKeyBlob(ownerPassword, backupPassword, blob, blobLength, *publicInfoLength, result))
      return rc;
    return CopyOut(result, publicInfo, publicInfoLength);
  });
}

// Backs up a CryptoAPI container's migratable key pairs; as sensitive as TCMBackupKEY's blob.
LONG WINAPI CryptmodBackupKEY(const wchar_t* ownerPassword, const wchar_t* backupPassword, const wchar_t* container,
                              UINT32* flags, BYTE* blob, UINT32* blobLength) {
  if (!blob || !blobLength) return MGI_E_BAD_PARAMETER;
  if (!flags) return MGI_E_BAD_PARAMETER;
  *flags = 0;
  return admlib::Guard([&]() -> LONG {
    Bytes result;
    UINT32 selected = 0;
    if (const LONG rc = BuildContainerBackupBlob(ownerPassword, backupPassword, container, selected, result))
      return rc;
    if (const LONG rc = CopyOut(result, blob, blobLength)) return rc;
    *flags = selected;
    return 0;
  });
}

LONG WINAPI CryptmodRestoreKEY(const wchar_t* ownerPassword, const wchar_t* backupPassword, const BYTE* blob,
                               UINT32 blobLength, BYTE* container, UINT32* containerLength) {
  if (!container || !containerLength) return MGI_E_BAD_PARAMETER;
  return admlib::Guard([&]() -> LONG {
    Bytes name;
    if (const LONG rc = RestoreContainerBlob(ownerPassword, backupPassword, blob, blobLength, *containerLength, name))
      return rc;
    return CopyOut(name, container, containerLength);
  });
}

}  // extern "C"

// The broker binds these by name with its own types: they must agree.
static_assert(std::is_same<decltype(&TCMBackupKEY), bridgesvc::kbr::BackupKey>::value, "TCMBackupKEY");
static_assert(std::is_same<decltype(&TCMRestoreKEY), bridgesvc::kbr::RestoreKey>::value, "TCMRestoreKEY");
static_assert(std::is_same<decltype(&CryptmodBackupKEY), bridgesvc::kbr::CspBackupKey>::value, "CryptmodBackupKEY");
static_assert(std::is_same<decltype(&CryptmodRestoreKEY), bridgesvc::kbr::CspRestoreKey>::value, "CryptmodRestoreKEY");
