// The backup and restore engine: keys moved out of the chip by its own key migration for a
// software SM2 migration key, and converted back under a new user root key on restore. Every
// Tspi call goes through the library's binding table (admlib::TsmApi()).
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "admlib/tcm_session.h"
#include "keysafe/backup_blob.h"
#include "tcm/bytes.h"

namespace keysafe {

constexpr LONG KBR_E_KEYPAIR = 1;  // the software migration key pair could not be made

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

// The key of the public information in user storage, else in system storage: its UUID and, when
// asked, its migratable attribute.
LONG FindKeyUuid(admlib::TcmSession& session, const tcm::Bytes& publicInfo, TSM_UUID& uuid,
                 UINT32* migratable = nullptr);

// Migrates each key for a fresh software migration key and writes the KB_TAG_KEYS content,
// protected with the backup password. KBR_E_NOT_MIGRATABLE for a key that is not migratable.
LONG BackupKeys(admlib::TcmSession& session, const admlib::SecretBytes& ownerPassword,
                const admlib::SecretBytes& backupPassword, const std::vector<KeyToBackUp>& keys, tcm::Bytes& body);

// Loads the body's migration key, makes a new user root key, converts each key under it and
// registers the root key and the keys under fresh UUIDs in user storage. Removes no other
// registration (RemoveEarlierRegistrations does, once the restore has succeeded). A failure
// after the first registration unregisters what this call registered.
LONG RestoreKeys(admlib::TcmSession& session, const BackupBody& body, RestoredKeys& out);

// Unregisters what RestoreKeys registered (keys first, then the root); results ignored.
void UnregisterRestored(admlib::TcmSession& session, const RestoredKeys& restored);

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
// container that holds the same key pair keeps its own registration). Results are ignored: a
// registration left behind is a duplicate, never a loss.
void RemoveEarlierRegistrations(admlib::TcmSession& session, const std::vector<EarlierRegistration>& earlier);

}  // namespace keysafe
