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
// registration. A failure after the first registration unregisters what this call registered.
LONG RestoreKeys(admlib::TcmSession& session, const BackupBody& body, RestoredKeys& out);

// Unregisters what RestoreKeys registered (keys first, then the root); results ignored.
void UnregisterRestored(admlib::TcmSession& session, const RestoredKeys& restored);

// Unregisters the user-storage registration `uuid` only when the key registered there has the
// public information `publicInfo`: a registration of another key is never touched.
LONG UnregisterIfPublicInfo(admlib::TcmSession& session, const TSM_UUID& uuid, const tcm::Bytes& publicInfo);

}  // namespace keysafe
