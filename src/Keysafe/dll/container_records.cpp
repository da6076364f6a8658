#include "container_records.h"

#include <algorithm>
#include <utility>

#include "fault_points.h"
#include "tcm/container_rewrite.h"

namespace keysafe {
namespace {

constexpr LONG kBadParameter = -103;
constexpr char kContainerRoot[] = "SOFTWARE\\Cryptmod\\Corvane CSP Containers\\";
constexpr char kContainerType[] = "Container Type";
constexpr char kRootSubkey[] = "UserRootKey";
constexpr char kSignSubkey[] = "KeyUsedForSign";
constexpr char kExchangeSubkey[] = "KeyUsedForKeyExchange";
constexpr char kRootUuid[] = "User root key uuid";
constexpr char kRootPublicInfo[] = "User root key public info";
constexpr char kKeyUuid[] = "key uuid";
constexpr char kKeyPublicInfo[] = "public key info";
using tcm::kPendingRestoreValue;
using tcm::kMaxPendingRestoreUuids;
using tcm::kSavedPartsValue;

// An open registry key, closed at the end of scope.
class RegKey {
 public:
  RegKey() = default;
  ~RegKey() { Close(); }
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;

  LONG Open(HKEY parent, const std::string& path, REGSAM access) {
    Close();
    return RegOpenKeyExA(parent, path.c_str(), 0, access, &key_);
  }
  LONG Create(HKEY parent, const std::string& path) {
    Close();
    return RegCreateKeyExA(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key_,
                           nullptr);
  }
  void Close() {
    if (key_) RegCloseKey(key_);
    key_ = nullptr;
  }
  HKEY Get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

std::string ContainerPath(const std::string& name) { return kContainerRoot + name; }

// The value's bytes: KBR_E_REG_QUERY when it is missing, empty, longer than `limit` or unreadable.
LONG ReadValue(HKEY key, const char* value, size_t limit, tcm::Bytes& out) {
  DWORD size = 0;
  if (RegQueryValueExA(key, value, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS || size == 0 || size > limit)
    return KBR_E_REG_QUERY;
  tcm::Bytes bytes(size);
  DWORD read = size;
  if (RegQueryValueExA(key, value, nullptr, nullptr, bytes.data(), &read) != ERROR_SUCCESS || read == 0 || read > size)
    return KBR_E_REG_QUERY;
  bytes.resize(read);
  out = std::move(bytes);
  return 0;
}

LONG ReadUuid(HKEY key, const char* value, Uuid16& out) {
  tcm::Bytes bytes;
  if (const LONG rc = ReadValue(key, value, out.size(), bytes)) return rc;
  if (bytes.size() != out.size()) return KBR_E_REG_QUERY;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return 0;
}

bool SubkeyExists(HKEY container, const char* subkey) {
  RegKey k;
  return k.Open(container, subkey, KEY_QUERY_VALUE) == ERROR_SUCCESS;
}

// A key pair's part: public information required, its UUID taken when it is 16 bytes.
LONG ReadKeyPart(HKEY container, const char* subkey, ContainerKey& out) {
  if (!SubkeyExists(container, subkey)) return 0;
  RegKey k;
  if (k.Open(container, subkey, KEY_QUERY_VALUE) != ERROR_SUCCESS) return KBR_E_REG_OPEN;
  ContainerKey part;
  if (const LONG rc = ReadValue(k.Get(), kKeyPublicInfo, kMaxPublicInfo, part.publicInfo)) return rc;
  part.hasUuid = ReadUuid(k.Get(), kKeyUuid, part.uuid) == 0;
  part.present = true;
  out = std::move(part);
  return 0;
}

LONG ReadContainerKeys(HKEY hive, const std::string& path, CspContainer& c) {
  RegKey container;
  if (container.Open(hive, path, KEY_READ) != ERROR_SUCCESS) return KBR_E_REG_OPEN;
  if (SubkeyExists(container.Get(), kRootSubkey)) {
    RegKey root;
    if (root.Open(container.Get(), kRootSubkey, KEY_QUERY_VALUE) != ERROR_SUCCESS) return KBR_E_REG_OPEN;
    if (const LONG rc = ReadUuid(root.Get(), kRootUuid, c.rootUuid)) return rc;
    if (const LONG rc = ReadValue(root.Get(), kRootPublicInfo, kMaxPublicInfo, c.rootPublicInfo)) return rc;
    c.hasRoot = true;
  }
  if (const LONG rc = ReadKeyPart(container.Get(), kSignSubkey, c.signature)) return rc;
  return ReadKeyPart(container.Get(), kExchangeSubkey, c.exchange);
}

LONG SetBinary(HKEY key, const char* value, const uint8_t* data, size_t size) {
  return RegSetValueExA(key, value, 0, REG_BINARY, data, static_cast<DWORD>(size)) == ERROR_SUCCESS ? 0
                                                                                                    : KBR_E_REG_WRITE;
}

// One part's values; without a UUID the part's UUID value is removed (a part read without one
// is written back without one).
LONG WriteKeyPart(HKEY container, const char* subkey, const Uuid16* uuid, const tcm::Bytes& publicInfo,
                  const char* uuidValue, const char* publicInfoValue) {
  RegKey k;
  if (k.Create(container, subkey) != ERROR_SUCCESS) return KBR_E_REG_WRITE;
  if (const LONG rc = SetBinary(k.Get(), publicInfoValue, publicInfo.data(), publicInfo.size())) return rc;
  if (uuid) return SetBinary(k.Get(), uuidValue, uuid->data(), uuid->size());
  const LONG rc = RegDeleteValueA(k.Get(), uuidValue);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? 0 : KBR_E_REG_WRITE;
}
LONG WriteKeyPart(HKEY container, const char* subkey, const ContainerKey& part) {
  return WriteKeyPart(container, subkey, part.hasUuid ? &part.uuid : nullptr, part.publicInfo, kKeyUuid,
                      kKeyPublicInfo);
}

// Removes a subkey that holds values only; a subkey that is not there is fine.
LONG RemoveSubkey(HKEY container, const char* subkey) {
  const LONG rc = RegDeleteKeyA(container, subkey);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? 0 : KBR_E_REG_WRITE;
}

LONG ReadContainerType(const std::string& path, uint32_t& type) {
  RegKey machine;
  if (machine.Open(HKEY_LOCAL_MACHINE, path, KEY_READ) != ERROR_SUCCESS) return KBR_E_REG_OPEN;
  tcm::Bytes value;
  if (const LONG rc = ReadValue(machine.Get(), kContainerType, 4096, value)) return rc;
  if (value.size() < 4) return KBR_E_REG_QUERY;
  type = uint32_t(value[0]) | uint32_t(value[1]) << 8 | uint32_t(value[2]) << 16 | uint32_t(value[3]) << 24;
  return 0;
}

// The UUIDs of the pending restore record of an open container key (either hive); none when there
// is no record. KBR_E_REG_QUERY for a record that is not a whole number of UUIDs.
LONG ReadPending(HKEY container, std::vector<Uuid16>& out) {
  DWORD size = 0;
  const LONG rc = RegQueryValueExA(container, kPendingRestoreValue, nullptr, nullptr, nullptr, &size);
  if (rc == ERROR_FILE_NOT_FOUND) return 0;
  tcm::Bytes bytes;
  if (rc != ERROR_SUCCESS || size % sizeof(Uuid16) != 0 ||
      ReadValue(container, kPendingRestoreValue, kMaxPendingRestoreUuids * sizeof(Uuid16), bytes) != 0 ||
      bytes.size() % sizeof(Uuid16) != 0)
    return KBR_E_REG_QUERY;
  for (size_t at = 0; at < bytes.size(); at += sizeof(Uuid16)) {
    Uuid16 u;
    std::copy(bytes.begin() + at, bytes.begin() + at + u.size(), u.begin());
    out.push_back(u);
  }
  return 0;
}

// The pending restore record of a hive's container key; none when there is no key or no record.
LONG ReadPendingIn(HKEY hive, const std::string& path, std::vector<Uuid16>& out) {
  RegKey key;
  const LONG opened = key.Open(hive, path, KEY_QUERY_VALUE);
  if (opened == ERROR_FILE_NOT_FOUND) return 0;
  if (opened != ERROR_SUCCESS) return KBR_E_REG_QUERY;
  return ReadPending(key.Get(), out);
}

// Whether the container's part in a hive opens as the provider opens it: a UserRootKey with its
// 16-byte UUID and its public information.
bool PartOpens(HKEY hive, const std::string& path) {
  RegKey root;
  Uuid16 uuid;
  tcm::Bytes publicInfo;
  return root.Open(hive, path + "\\" + kRootSubkey, KEY_QUERY_VALUE) == ERROR_SUCCESS &&
         ReadUuid(root.Get(), kRootUuid, uuid) == 0 &&
         ReadValue(root.Get(), kRootPublicInfo, kMaxPublicInfo, publicInfo) == 0;
}

// Whether the HKEY_LOCAL_MACHINE key of the container holds a "Container Type" value, readable
// or not.
bool HasTypeValue(const std::string& path) {
  RegKey machine;
  return machine.Open(HKEY_LOCAL_MACHINE, path, KEY_QUERY_VALUE) == ERROR_SUCCESS &&
         RegQueryValueExA(machine.Get(), kContainerType, nullptr, nullptr, nullptr, nullptr) != ERROR_FILE_NOT_FOUND;
}

// Every UUID the container's parts name in one hive (a part that is not there names none).
void NamedUuidsIn(HKEY hive, const std::string& path, std::vector<Uuid16>& out) {
  const std::pair<const char*, const char*> parts[] = {
      {kRootSubkey, kRootUuid}, {kSignSubkey, kKeyUuid}, {kExchangeSubkey, kKeyUuid}};
  for (const auto& [subkey, value] : parts) {
    RegKey part;
    Uuid16 uuid;
    if (part.Open(hive, path + "\\" + subkey, KEY_QUERY_VALUE) == ERROR_SUCCESS &&
        ReadUuid(part.Get(), value, uuid) == 0)
      out.push_back(uuid);
  }
}

// The key pair UUIDs of the parts a rewrite that did not finish saved (the container names them
// again once they are put back).
void SavedPairUuids(HKEY hive, const std::string& path, std::vector<Uuid16>& out) {
  tcm::SavedParts saved;
  if (tcm::ReadSavedParts(hive, path, saved) != tcm::SavedPartsRead::kRead) return;
  for (const size_t pair : {tcm::kSavedSignPart, tcm::kSavedExchangePart}) {
    Uuid16 u;
    if (tcm::SavedUuid(saved[pair], kKeyUuid, u)) out.push_back(u);
  }
}

// Every container's key pair UUIDs in one hive. True when the hive has no container tree.
bool KeyUuidsIn(HKEY hive, std::vector<Uuid16>& out) {
  RegKey tree;
  const std::string root(kContainerRoot, sizeof kContainerRoot - 2);  // without the last backslash
  const LONG opened = tree.Open(hive, root, KEY_READ);
  if (opened == ERROR_FILE_NOT_FOUND) return true;
  if (opened != ERROR_SUCCESS) return false;
  for (DWORD i = 0;; ++i) {
    char name[tcm::kRegistryKeyNameChars + 1];
    DWORD length = sizeof name;
    const LONG rc = RegEnumKeyExA(tree.Get(), i, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) return true;
    if (rc != ERROR_SUCCESS) return false;
    // The saved parts before the parts themselves: an opening that puts a rewrite back in between
    // moves the pairs from the first to the second, so none is missed.
    SavedPairUuids(hive, ContainerPath(std::string(name, length)), out);
    for (const char* subkey : {kSignSubkey, kExchangeSubkey}) {
      RegKey part;
      if (part.Open(tree.Get(), std::string(name, length) + "\\" + subkey, KEY_QUERY_VALUE) != ERROR_SUCCESS) continue;
      Uuid16 uuid;
      if (ReadUuid(part.Get(), kKeyUuid, uuid) == 0) out.push_back(uuid);
    }
    RegKey container;
    if (container.Open(tree.Get(), std::string(name, length), KEY_QUERY_VALUE) == ERROR_SUCCESS &&
        ReadPending(container.Get(), out) != 0)
      return false;
  }
}

// Every value of an open key.
LONG ReadAllValues(HKEY key, std::vector<ContainerSnapshot::Value>& out) {
  DWORD count = 0, nameChars = 0, dataBytes = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &nameChars, &dataBytes,
                       nullptr, nullptr) != ERROR_SUCCESS)
    return KBR_E_REG_QUERY;
  for (DWORD i = 0; i < count; ++i) {
    std::string name(nameChars + 1, '\0');
    ContainerSnapshot::Value v;
    v.data.resize(dataBytes);
    DWORD nameLength = nameChars + 1, dataLength = dataBytes;
    if (RegEnumValueA(key, i, &name[0], &nameLength, nullptr, &v.type, v.data.data(), &dataLength) != ERROR_SUCCESS)
      return KBR_E_REG_QUERY;
    v.name.assign(name, 0, nameLength);
    v.data.resize(dataLength);
    out.push_back(std::move(v));
  }
  return 0;
}

// A key that existed, written back with exactly the values it had; the values named `kept` (the
// pending restore record, the saved parts of a rewrite) stay as they are now.
LONG PutBackKey(const ContainerSnapshot::Key& k, const std::vector<const char*>& kept) {
  const auto isKept = [&](const std::string& name) {
    return std::any_of(kept.begin(), kept.end(), [&](const char* n) { return name == n; });
  };
  RegKey key;
  if (key.Create(k.hive, k.path) != ERROR_SUCCESS) return KBR_E_REG_WRITE;
  std::vector<ContainerSnapshot::Value> now;
  if (ReadAllValues(key.Get(), now) != 0) return KBR_E_REG_WRITE;
  for (const ContainerSnapshot::Value& v : now) {
    bool stays = isKept(v.name);
    for (const ContainerSnapshot::Value& w : k.values) stays = stays || w.name == v.name;
    if (!stays && RegDeleteValueA(key.Get(), v.name.c_str()) != ERROR_SUCCESS) return KBR_E_REG_WRITE;
  }
  for (const ContainerSnapshot::Value& v : k.values) {
    if (isKept(v.name)) continue;  // as it is now
    if (RegSetValueExA(key.Get(), v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size())) !=
        ERROR_SUCCESS)
      return KBR_E_REG_WRITE;
  }
  return 0;
}

}  // namespace

LONG SnapshotContainer(const std::string& name, ContainerSnapshot& out) {
  if (!IsValidContainerName(name)) return kBadParameter;
  ContainerSnapshot s;
  for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    for (const char* part : {"", kRootSubkey, kSignSubkey, kExchangeSubkey}) {
      ContainerSnapshot::Key k;
      k.hive = hive;
      k.path = ContainerPath(name) + (*part ? std::string("\\") + part : std::string());
      RegKey key;
      const LONG opened = key.Open(hive, k.path, KEY_QUERY_VALUE);
      if (opened != ERROR_SUCCESS && opened != ERROR_FILE_NOT_FOUND) return KBR_E_REG_QUERY;
      k.existed = opened == ERROR_SUCCESS;
      if (k.existed) {
        if (const LONG rc = ReadAllValues(key.Get(), k.values)) return rc;
      }
      s.keys.push_back(std::move(k));
    }
  }
  out = std::move(s);
  return 0;
}

LONG PutBackContainer(const ContainerSnapshot& snapshot, HKEY keepPendingIn) {
  // The container key (no part) of the hive whose record is kept.
  const auto keeps = [&](const ContainerSnapshot::Key& k) {
    return keepPendingIn && k.hive == keepPendingIn && !snapshot.keys.empty() &&
           k.path.size() == snapshot.keys.front().path.size();
  };
  // The saved parts of a rewrite stay until the parts are put back: a put-back cut short is
  // finished by the next one (or the provider's next opening).
  const auto kept = [&](const ContainerSnapshot::Key& k) {
    std::vector<const char*> names = {kSavedPartsValue};
    if (keeps(k)) names.push_back(kPendingRestoreValue);
    return names;
  };
  for (const ContainerSnapshot::Key& k : snapshot.keys) {
    if (!k.existed) continue;
    if (const LONG rc = PutBackKey(k, kept(k))) return rc;
  }
  // Keys that did not exist go, parts before their container key; the container key that keeps
  // the pending record keeps it alone.
  for (auto k = snapshot.keys.rbegin(); k != snapshot.keys.rend(); ++k) {
    if (k->existed) continue;
    if (keeps(*k)) {
      if (const LONG rc = PutBackKey(*k, kept(*k))) return rc;
      continue;
    }
    const LONG rc = RegDeleteKeyA(k->hive, k->path.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return KBR_E_REG_WRITE;
  }
  // Last, the saved parts the snapshot did not hold.
  for (const ContainerSnapshot::Key& k : snapshot.keys) {
    if (k.path.size() != snapshot.keys.front().path.size()) continue;  // container keys only
    const bool held = std::any_of(k.values.begin(), k.values.end(),
                                  [](const ContainerSnapshot::Value& v) { return v.name == kSavedPartsValue; });
    if (!held && !tcm::DropSavedParts(k.hive, k.path)) return KBR_E_REG_WRITE;
  }
  return 0;
}

LONG PutBackUnfinishedRewrite(const std::string& name) {
  if (!IsValidContainerName(name)) return kBadParameter;
  for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
    switch (tcm::PutBackContainerParts(hive, ContainerPath(name))) {
      case tcm::PutBack::kNothing:
      case tcm::PutBack::kPutBack:
        break;
      case tcm::PutBack::kDamaged:
        return KBR_E_REG_QUERY;
      case tcm::PutBack::kFailed:
        return KBR_E_REG_WRITE;
    }
  }
  return 0;
}

LONG RecordPendingRestore(const std::string& name, uint32_t type, const std::vector<Uuid16>& uuids) {
  if (!IsValidContainerName(name) || uuids.size() > kMaxPendingRestoreUuids) return kBadParameter;
  tcm::Bytes record;
  for (const Uuid16& u : uuids) record.insert(record.end(), u.begin(), u.end());
  RegKey container;
  if (container.Create(ContainerHive(type), ContainerPath(name)) != ERROR_SUCCESS) return KBR_E_REG_WRITE;
  return SetBinary(container.Get(), kPendingRestoreValue, record.data(), record.size());
}

LONG ClearPendingRestore(const std::string& name, HKEY hive) {
  RegKey container;
  const LONG opened = container.Open(hive, ContainerPath(name), KEY_SET_VALUE);
  if (opened == ERROR_FILE_NOT_FOUND) return 0;
  if (opened != ERROR_SUCCESS) return KBR_E_REG_WRITE;
  const LONG rc = RegDeleteValueA(container.Get(), kPendingRestoreValue);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? 0 : KBR_E_REG_WRITE;
}

LONG FindRestoreLeftover(const std::string& name, RestoreLeftover& out) {
  if (!IsValidContainerName(name)) return kBadParameter;
  const std::string path = ContainerPath(name);
  RestoreLeftover found;
  if (const LONG rc = ReadPendingIn(HKEY_CURRENT_USER, path, found.userRecord)) return rc;
  if (const LONG rc = ReadPendingIn(HKEY_LOCAL_MACHINE, path, found.machineRecord)) return rc;
  // What the name's parts name, in both hives whatever "Container Type" says: a user's part
  // opens and signs for that user also when the name is a machine container now (another account
  // deleted it and made it again), and a damaged "Container Type" touches nothing the container may
  // name. None when the name holds no container: a killed restore's half-made container, whose
  // parts name only what its record holds.
  uint32_t type = 0;
  bool damaged = false;
  std::vector<Uuid16> named;
  if (StoredContainerType(name, type, &damaged) || damaged) {
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) NamedUuidsIn(hive, path, named);
  } else {
    for (HKEY hive : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
      RegKey key;
      found.halfMade = found.halfMade || key.Open(hive, path, KEY_QUERY_VALUE) == ERROR_SUCCESS;
    }
  }
  const auto isNamed = [&](const Uuid16& u) { return std::find(named.begin(), named.end(), u) != named.end(); };
  for (const std::vector<Uuid16>* record : {&found.userRecord, &found.machineRecord}) {
    // A rewrite cut short leaves the container naming some of the recorded pairs: their root key
    // (recorded first) stays registered under them, as an earlier restore's root key does.
    const bool partlyNamed = std::any_of(record->begin(), record->end(), isNamed);
    for (size_t i = 0; i < record->size(); ++i) {
      const Uuid16& u = (*record)[i];
      if (isNamed(u) || (i == 0 && partlyNamed)) continue;
      if (std::find(found.unnamed.begin(), found.unnamed.end(), u) == found.unnamed.end()) found.unnamed.push_back(u);
    }
  }
  out = std::move(found);
  return 0;
}

LONG RemoveRestoreLeftover(const std::string& name, const RestoreLeftover& leftover, bool keepMachineRecord) {
  if (!leftover.userRecord.empty()) {
    if (const LONG rc = ClearPendingRestore(name, HKEY_CURRENT_USER)) return rc;
  }
  const bool machineRecordStays = keepMachineRecord && !leftover.machineRecord.empty();
  if (!leftover.machineRecord.empty() && !machineRecordStays) {
    if (const LONG rc = ClearPendingRestore(name, HKEY_LOCAL_MACHINE)) return rc;
  }
  if (!leftover.halfMade) return 0;
  const std::string path = ContainerPath(name);
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    for (const char* part : {kSignSubkey, kExchangeSubkey, kRootSubkey}) {
      const LONG rc = RegDeleteKeyA(hive, (path + "\\" + part).c_str());
      if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return KBR_E_REG_WRITE;
    }
    if (hive == HKEY_LOCAL_MACHINE && machineRecordStays) continue;  // the key holds it
    const LONG rc = RegDeleteKeyA(hive, path.c_str());
    if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return KBR_E_REG_WRITE;
  }
  return 0;
}

bool ContainerKeyUuids(std::vector<Uuid16>& out) {
  std::vector<Uuid16> uuids;
  if (!KeyUuidsIn(HKEY_LOCAL_MACHINE, uuids) || !KeyUuidsIn(HKEY_CURRENT_USER, uuids)) return false;
  out = std::move(uuids);
  return true;
}

bool StoredContainerType(const std::string& name, uint32_t& type, bool* damaged) {
  if (damaged) *damaged = false;
  if (!IsValidContainerName(name)) return false;
  const std::string path = ContainerPath(name);
  if (HasTypeValue(path)) {
    const bool read = ReadContainerType(path, type) == 0;
    if (damaged) *damaged = !read;
    return read;
  }
  for (const uint32_t kind : {kUserContainer, kMachineContainer}) {
    if (PartOpens(ContainerHive(kind), path)) {
      type = kind;
      return true;
    }
  }
  return false;
}

LONG ReadStoredContainer(const std::string& name, CspContainer& out) {
  if (!IsValidContainerName(name)) return kBadParameter;
  CspContainer c;
  c.name = name;
  bool damaged = false;
  if (!StoredContainerType(name, c.type, &damaged)) return damaged ? KBR_E_REG_QUERY : KBR_E_REG_OPEN;
  if (c.type != kMachineContainer && c.type != kUserContainer) return KBR_E_CONTAINER_TYPE;
  if (const LONG rc = ReadContainerKeys(ContainerHive(c.type), ContainerPath(name), c)) return rc;
  out = std::move(c);
  return 0;
}

LONG WriteCspContainer(const CspContainer& c) {
  if (!IsValidContainerName(c.name)) return kBadParameter;
  if (c.type != kMachineContainer && c.type != kUserContainer) return KBR_E_CONTAINER_TYPE;
  const std::string path = ContainerPath(c.name);
  uint32_t oldType = c.type;
  if (ReadContainerType(path, oldType) == 0 && oldType != c.type) return KBR_E_CONTAINER_TYPE;

  RegKey machine;
  if (machine.Create(HKEY_LOCAL_MACHINE, path) != ERROR_SUCCESS) return KBR_E_REG_WRITE;
  const uint8_t type[4] = {uint8_t(c.type), uint8_t(c.type >> 8), uint8_t(c.type >> 16), uint8_t(c.type >> 24)};
  RegKey user;
  HKEY parts = machine.Get();
  if (c.type == kUserContainer) {
    if (user.Create(HKEY_CURRENT_USER, path) != ERROR_SUCCESS) return KBR_E_REG_WRITE;
    parts = user.Get();
  }
  // The parts as they are are saved first: until the rewrite switches to the new parts (its last
  // step), the next opening, restore or deletion of the name puts them back.
  if (!tcm::SaveContainerParts(ContainerHive(c.type), path)) return KBR_E_REG_WRITE;
  // The key pairs first, the root last, "Container Type" after them: until the last value is
  // written, the container's root and each key still name registrations that exist.
  if (c.signature.present) {
    if (const LONG rc = WriteKeyPart(parts, kSignSubkey, c.signature)) return rc;
    if (const LONG rc = AtFaultPoint(kFaultContainerPartWritten)) return rc;
  }
  if (c.exchange.present) {
    if (const LONG rc = WriteKeyPart(parts, kExchangeSubkey, c.exchange)) return rc;
  }
  if (c.hasRoot) {
    if (const LONG rc = WriteKeyPart(parts, kRootSubkey, &c.rootUuid, c.rootPublicInfo, kRootUuid, kRootPublicInfo))
      return rc;
  }
  if (const LONG rc = SetBinary(machine.Get(), kContainerType, type, sizeof type)) return rc;

  // Parts the container does not have (a container read without a user root key is written back
  // without one).
  const std::pair<bool, const char*> named[] = {
      {c.signature.present, kSignSubkey}, {c.exchange.present, kExchangeSubkey}, {c.hasRoot, kRootSubkey}};
  for (const auto& [present, subkey] : named) {
    if (present) continue;
    if (const LONG rc = RemoveSubkey(parts, subkey)) return rc;
  }
  if (const LONG rc = AtFaultPoint(kFaultContainerRewritten)) return rc;
  // The switch: the saved parts go, and the container is the one written.
  return tcm::DropSavedParts(ContainerHive(c.type), path) ? 0 : KBR_E_REG_WRITE;
}

}  // namespace keysafe
