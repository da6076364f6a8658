// The CryptoAPI provider's key containers as the backup library reads and rewrites them, in the
// provider's registry tree: "SOFTWARE\Cryptmod\Corvane CSP Containers\<name>" in
// HKEY_LOCAL_MACHINE with "Container Type" (REG_BINARY, 4 bytes: 1 machine, 0 user), and in the
// type's hive the subkeys UserRootKey ("User root key uuid", "User root key public info"),
// KeyUsedForSign and KeyUsedForKeyExchange ("public key info", "key uuid"). ANSI names throughout.
// While a restore runs, the HKEY_LOCAL_MACHINE container key also holds "Pending restore uuids"
// (REG_BINARY, 16 bytes per UUID): the registrations the restore makes, recorded before the first
// of them, so that a restore cut short (a killed process) leaves none that nothing names. The
// provider's deletion and the next restore of the name remove them.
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

// The container as the registry holds it. KBR_E_REG_OPEN when the HKEY_LOCAL_MACHINE container
// key (or the user hive's) cannot be opened, KBR_E_CONTAINER_TYPE, KBR_E_REG_QUERY for a value
// that is missing or of a wrong length; -103 for an invalid name. Missing subkeys stay absent.
LONG ReadCspContainer(const std::string& name, CspContainer& out);

// The "Container Type" a container of the name has in HKEY_LOCAL_MACHINE; false when there is
// none (no such container) or it cannot be read.
bool StoredContainerType(const std::string& name, uint32_t& type);

// Rewrites the container in place to hold exactly `c`: "Container Type", UserRootKey and the
// key subkeys of the parts present are written value by value over what was there (no moment
// without a container); a part's "key uuid" is written only when the part has one (and removed
// otherwise); subkeys of parts not present are removed afterwards. Other containers are never
// opened for writing. A container is never moved between user and machine storage: an existing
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
// removed). With `keepPending`, the pending restore record stays, with the container key that
// holds it. KBR_E_REG_WRITE on the first failure.
LONG PutBackContainer(const ContainerSnapshot& snapshot, bool keepPending = false);

// Records `uuids` as the pending restore of the name (the HKEY_LOCAL_MACHINE container key made
// when there is none, without "Container Type"), before any of them is registered.
// KBR_E_REG_WRITE when it cannot be written.
LONG RecordPendingRestore(const std::string& name, const std::vector<Uuid16>& uuids);
// Removes the record; a record that is not there is fine. KBR_E_REG_WRITE on failure.
LONG ClearPendingRestore(const std::string& name);

// What a restore cut short left of a name: the UUIDs its pending record names that the container
// does not (every UUID either hive names when there is no "Container Type": no container then),
// and whether anything of a container without "Container Type" is there to be removed.
// KBR_E_REG_QUERY when a record or a part cannot be read.
struct RestoreLeftover {
  std::vector<Uuid16> unnamed;
  bool pending = false;
  bool halfMade = false;
};
LONG FindRestoreLeftover(const std::string& name, RestoreLeftover& out);
// Removes the leftover once its registrations are gone: the pending record, or the whole of a
// half-made container (both hives). KBR_E_REG_WRITE on failure.
LONG RemoveRestoreLeftover(const std::string& name, const RestoreLeftover& leftover);

// The "key uuid" of every key pair every container names, in either hive, and every UUID a
// pending restore record names. False when the container tree of a hive exists but cannot be
// read: the caller then cannot know which registrations are still named.
bool ContainerKeyUuids(std::vector<Uuid16>& out);

}  // namespace keysafe
