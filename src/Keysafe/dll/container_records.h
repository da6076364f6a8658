// The CryptoAPI provider's key containers as the backup library reads and rewrites them, in the
// provider's registry tree: "SOFTWARE\Cryptmod\Corvane CSP Containers\<name>" in
// HKEY_LOCAL_MACHINE with "Container Type" (REG_BINARY, 4 bytes: 1 machine, 0 user), and in the
// type's hive the subkeys UserRootKey ("User root key uuid", "User root key public info"),
// KeyUsedForSign and KeyUsedForKeyExchange ("public key info", "key uuid"). ANSI names throughout.
// While a restore runs, the container key of the container's own hive (HKEY_CURRENT_USER for a user
// container, HKEY_LOCAL_MACHINE for a machine container) also holds "Pending restore uuids"
// (REG_BINARY, 16 bytes per UUID): the registrations the restore makes, recorded before the first
// of them, so that a restore cut short (a killed process) leaves none that nothing names. Only the
// user whose registrations it names (or, for a machine container, the machine) reaches it. The
// provider's deletion and the next restore of the name remove them; a record older builds left in
// the HKEY_LOCAL_MACHINE key of a user container is read too. While a restore rewrites the
// container's parts, the same key holds the parts as they were ("Restore saved parts",
// tcm/container_rewrite.h) until the rewrite's last step.
//
// Every value read is checked against the bytes the registry gave before it is used: a UUID must
// be 16 bytes, public information 1 to kMaxPublicInfo bytes.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tcm/bytes.h"
#include "tcm/container_name.h"

namespace keysafe {

constexpr LONG KBR_E_REG_OPEN = -120;         // a registry key could not be opened
constexpr LONG KBR_E_REG_QUERY = -121;        // a value missing, empty, too long or unreadable
constexpr LONG KBR_E_REG_WRITE = -122;        // a key or value could not be created, written or deleted
constexpr LONG KBR_E_CONTAINER_TYPE = -123;   // "Container Type" neither 0 nor 1
constexpr LONG KBR_E_NOT_MIGRATABLE = -124;   // no key of the container can be migrated

constexpr uint32_t kMachineContainer = 1;
constexpr uint32_t kUserContainer = 0;
constexpr size_t kMaxPublicInfo = 128;  // the provider writes at most this much

using Uuid16 = std::array<uint8_t, 16>;

// One key pair of a container: its public information and, when the registry holds a 16-byte
// one, the UUID it is registered under.
struct ContainerKey {
  bool present = false;
  tcm::Bytes publicInfo;
  bool hasUuid = false;
  Uuid16 uuid{};
};

struct CspContainer {
  std::string name;
  uint32_t type = kUserContainer;
  bool hasRoot = false;
  Uuid16 rootUuid{};
  tcm::Bytes rootPublicInfo;
  ContainerKey signature;
  ContainerKey exchange;
};

// A name the library accepts: the name of a container as the provider stores it (the provider's
// own rule), so that every container the library writes is one the provider can open and delete.
inline bool IsValidContainerName(const std::string& name) { return tcm::IsStoredContainerName(name); }

// The hive of a container's parts (and of its pending restore record).
inline HKEY ContainerHive(uint32_t type) { return type == kMachineContainer ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

// The kind of the container of the name: the "Container Type" of its HKEY_LOCAL_MACHINE key or,
// when that key has none (another account's deletion of the name removes it, a hand edit), the
// kind of the part that opens (a UserRootKey with its values), the user's first. False when there
// is neither (no container), or a "Container Type" that cannot be read (`damaged` then).
bool StoredContainerType(const std::string& name, uint32_t& type, bool* damaged = nullptr);

// The container of the name as it opens, as a backup reads it and a restore finds it: its kind
// taken as StoredContainerType takes it (a user container whose machine key is gone is read from
// the user's part), its parts read from that kind's hive. KBR_E_REG_OPEN when there is no
// container of the name, KBR_E_CONTAINER_TYPE for a "Container Type" other than 0 or 1,
// KBR_E_REG_QUERY for a value that is damaged, missing or of a wrong length; -103 for an invalid
// name. Missing subkeys stay absent.
LONG ReadStoredContainer(const std::string& name, CspContainer& out);

// Rewrites the container in place to hold exactly `c`: "Container Type", UserRootKey and the
// key subkeys of the parts present are written value by value over what was there (no moment
// without a container); a part's "key uuid" is written only when the part has one (and removed
// otherwise); subkeys of parts not present are removed afterwards. The parts as they were are
// saved in the container key first ("Restore saved parts", tcm/container_rewrite.h) and the
// saved value is removed last: that one step switches the container to the new parts, and a
// rewrite cut short before it is put back by the next opening, restore or deletion of the name,
// so that the parts never name keys of two user root keys. Other containers are never opened for
// writing. A container is never moved between user and machine storage: an existing
// container of the name with the other type gives KBR_E_CONTAINER_TYPE with nothing written.
// KBR_E_REG_WRITE on the first failure, -103 for an invalid name.
LONG WriteCspContainer(const CspContainer& c);

// A container name's keys and values in both hives (the container key and its three parts), as
// they were before a restore rewrote them: what PutBackContainer writes back if the restore does
// not finish.
struct ContainerSnapshot {
  struct Value {
    std::string name;
    DWORD type = 0;
    tcm::Bytes data;
  };
  struct Key {
    HKEY hive = nullptr;
    std::string path;
    bool existed = false;
    std::vector<Value> values;
  };
  std::vector<Key> keys;  // each container key before its parts
};

// The name's keys and values as they are now. KBR_E_REG_QUERY when one that exists cannot be read.
LONG SnapshotContainer(const std::string& name, ContainerSnapshot& out);

// Puts the keys and values back as the snapshot holds them: a key that existed gets exactly its
// values again (recreated when a rewrite removed it), a key that did not is removed. Keys other
// than the snapshot's are not touched (a key made since that has subkeys of its own cannot be
// removed). With `keepPendingIn`, the pending restore record of that hive's container key stays as
// it is now, with the key that holds it. Saved parts of a rewrite (WriteCspContainer) stay until
// every key is put back and go last. KBR_E_REG_WRITE on the first failure.
LONG PutBackContainer(const ContainerSnapshot& snapshot, HKEY keepPendingIn = nullptr);

// Puts back the parts of a rewrite of the name that did not finish (its process was killed), in
// either hive, as the provider's next opening would. KBR_E_REG_QUERY for saved parts that do not
// read (nothing is touched), KBR_E_REG_WRITE when they cannot be written back.
LONG PutBackUnfinishedRewrite(const std::string& name);

// Records `uuids` as the pending restore of the name in the container key of the hive of `type`
// (made when there is none, without "Container Type"), before any of them is registered.
// KBR_E_REG_WRITE when it cannot be written.
LONG RecordPendingRestore(const std::string& name, uint32_t type, const std::vector<Uuid16>& uuids);
// Removes the record of the hive's container key; a record that is not there is fine.
// KBR_E_REG_WRITE on failure.
LONG ClearPendingRestore(const std::string& name, HKEY hive);

// What a restore cut short (a killed process) left of a name: the UUIDs its pending records name
// that no part of the name names (in either hive, whatever the name's type is now), the records
// themselves (the user's and the machine's key's), and whether the name holds a half-made
// container: one without "Container Type" of which no part opens (a container that opens is no
// leftover, whichever key of it is gone). Only a half-made container's parts are taken for the
// killed restore's; a record's UUIDs are the only registrations named as left over. KBR_E_REG_QUERY when a record cannot be read.
struct RestoreLeftover {
  std::vector<Uuid16> unnamed;
  std::vector<Uuid16> userRecord, machineRecord;
  bool halfMade = false;
};
LONG FindRestoreLeftover(const std::string& name, RestoreLeftover& out);
// Removes the leftover once its registrations are gone: the user's record, the machine's unless
// `keepMachineRecord` (another user's, left by an older build), and the whole of a half-made
// container (both hives; the machine's key stays while it keeps a record). KBR_E_REG_WRITE on
// failure.
LONG RemoveRestoreLeftover(const std::string& name, const RestoreLeftover& leftover, bool keepMachineRecord);

// The "key uuid" of every key pair every container names, in either hive (also those of parts a
// rewrite that did not finish saved), and every UUID a pending restore record names. False when
// the container tree of a hive exists but cannot be read: the caller then cannot know which
// registrations are still named.
bool ContainerKeyUuids(std::vector<Uuid16>& out);

}  // namespace keysafe
