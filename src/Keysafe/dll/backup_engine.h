// The backup and restore engine: keys moved out of the chip by its own key migration for a
// software SM2 migration key, and converted back under a new user root key on restore. Every
// Tspi call goes through the library's binding table (admlib::TsmApi()).
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "admlib/tcm_session.h"
#include "container_records.h"
#include "keysafe/backup_blob.h"
#include "tcm/bytes.h"

namespace keysafe {

constexpr LONG KBR_E_KEYPAIR = 1;  // the software migration key pair could not be made
// A restore failed, and what it had changed could not all be undone (see RestoreUndo).
constexpr LONG KBR_E_NOT_UNDONE = -127;

// A key to back up: its registration UUID and its kind (the per-key record's tag).
struct KeyToBackUp {
  TSM_UUID uuid{};
  uint32_t tag = 0;
};

// A key converted and registered by a restore.
struct RestoredKey {
  uint32_t tag = 0;
  tcm::Bytes publicInfo;
  TSM_UUID uuid{};
};

// What a restore registered: the new user root key (under the storage master key) and the keys
// (under it), all in the calling user's storage.
struct RestoredKeys {
  TSM_UUID rootUuid{};
  tcm::Bytes rootPublicInfo;
  std::vector<RestoredKey> keys;
};

// The password digest of the blob header through the provider's hash object of the session.
PasswordDigest ProviderPasswordDigest(admlib::TcmSession& session);

// The common start of every builder after its arguments are checked: the session opened with
// its TCM object, the chip enabled (-100) and owned (-102).
LONG OpenOwnedSession(admlib::TcmSession& session);

// The key of the public information in user storage, else in system storage: its UUID.
LONG FindKeyUuid(admlib::TcmSession& session, const tcm::Bytes& publicInfo, TSM_UUID& uuid);

// The registration of a container's key pair, found as the provider finds it: the one whose UUID
// the container records, when it holds the pair's public key, else the one of that public key
// below the container's own user root key (`root`, when the container has one). Another container
// that holds the same pair (imported into it) has a registration of its own, under its own root
// key and with its own PIN: that one is never taken. TSP_E_PS_KEY_NOTFOUND when there is none.
LONG FindContainerKeyUuid(admlib::TcmSession& session, const ContainerKey& part, const Uuid16* root, TSM_UUID& uuid,
                          UINT32& migratable);

// Migrates each key for a fresh software migration key and writes the KB_TAG_KEYS content,
// protected with the backup password. KBR_E_NOT_MIGRATABLE for a key that is not migratable.
LONG BackupKeys(admlib::TcmSession& session, const admlib::SecretBytes& ownerPassword,
                const admlib::SecretBytes& backupPassword, const std::vector<KeyToBackUp>& keys, tcm::Bytes& body);

// What a restore has changed so far: its registrations and, once it starts to rewrite one, the
// container as it was. A container restore records its registrations in the container's pending
// restore record before it makes the first, so that a process killed on the way leaves none that
// nothing names. Unless the restore is committed, Undo puts the container back (the record kept),
// removes the registrations, last first, and then the record; a registration is removed only once
// the container no longer names it, and the record only once they are all gone.
class RestoreUndo {
 public:
  explicit RestoreUndo(admlib::TcmSession& session) : session_(session) {}
  RestoreUndo(const RestoreUndo&) = delete;
  RestoreUndo& operator=(const RestoreUndo&) = delete;

  // Room for the registrations of a restore of `keys` keys and its root key, made before anything
  // is changed, so that noting one cannot fail.
  void Reserve(size_t keys) { registered_.reserve(keys + 1); }
  void Registered(const TSM_UUID& uuid) noexcept { registered_.push_back(uuid); }
  // The restore is into the container `name` of kind `type`, as `before` holds it (both outlive
  // the undo).
  void IntoContainer(const std::string& name, uint32_t type, const ContainerSnapshot& before) noexcept {
    name_ = &name;
    type_ = type;
    before_ = &before;
  }
  // Before the first registration: `uuids` recorded in the container's pending restore record
  // (nothing for a restore of keys alone). The record's failure code.
  LONG Registering(const std::vector<Uuid16>& uuids);
  // The container's keys and values are about to change (a killed restore's leftover cleared, the
  // container rewritten): the undo puts them back as `before` holds them.
  void RewritingContainer() noexcept { rewriting_ = true; }
  void Commit() noexcept { committed_ = true; }

  // After `failure`: undoes what the restore changed, unless it was committed. `failure` when all
  // of it was undone, else KBR_E_NOT_UNDONE (what could not be undone stays: a container that
  // could not be put back keeps the registrations it names).
  LONG Undo(LONG failure) noexcept;

 private:
  bool UndoSteps();
  admlib::TcmSession& session_;
  std::vector<TSM_UUID> registered_;
  const std::string* name_ = nullptr;
  uint32_t type_ = kUserContainer;
  const ContainerSnapshot* before_ = nullptr;
  bool recorded_ = false, rewriting_ = false;
  bool committed_ = false;
};

// Removes the user-storage registration `uuid`; one that is not there is fine. The Tspi result.
LONG UnregisterUserKey(admlib::TcmSession& session, const Uuid16& uuid);
// Whether the calling user's registration file holds `uuid`.
bool IsUserRegistered(admlib::TcmSession& session, const Uuid16& uuid);

// Loads the body's migration key, makes a new user root key, converts each key under it and
// registers the root key and the keys under fresh UUIDs in user storage, each noted in `undo`
// (whose Reserve it calls). Removes no other registration (RemoveEarlierRegistrations does, once
// the restore has succeeded). On a failure the caller undoes what was noted.
LONG RestoreKeys(admlib::TcmSession& session, const BackupBody& body, RestoredKeys& out, RestoreUndo& undo);

// A registration that holds the public key of a key being restored.
struct EarlierRegistration {
  TSM_UUID uuid{};
  UINT32 storage = 0;  // 1 user storage, 2 system storage
  tcm::Bytes publicInfo;
};

// Before a restore registers anything: every user-storage registration that holds the public
// key of one of the body's keys and, for a key that has none there, the system-storage one. A
// registration file that cannot be listed gives none (nothing will be removed).
std::vector<EarlierRegistration> FindEarlierRegistrations(admlib::TcmSession& session, const BackupBody& body);

// After the restored keys are registered (and a restored container names them): the earlier
// registrations go, each only while it still holds that public key and no container names it (a
// container that holds the same key pair keeps its own registration). Results are ignored, and
// nothing is thrown: a registration left behind is a duplicate, never a loss.
void RemoveEarlierRegistrations(admlib::TcmSession& session, const std::vector<EarlierRegistration>& earlier) noexcept;

}  // namespace keysafe
