// Registry values of the container tree, kept between calls.
//
// Every signature and every key lookup reads the container's registered public key from the
// registry: an open, a query and a close, three round trips to the registry's owner each time.
// Values read are kept here, per hive, for as long as nothing in that hive's software tree has
// changed. A change notification on the tree (names and values, the whole subtree) is armed before
// anything is kept; any change, by this process or another, signals it before the change returns,
// and the next read then empties the kept values and reads afresh. A kept value is thus never
// older than the last change, and a call costs one look at the event instead of the three round
// trips.
//
// The notification watches the hive's SOFTWARE key rather than the container tree itself: a key
// that is deleted reports no further changes below it, and the container tree may be deleted and
// made again; SOFTWARE never is. Changes elsewhere under SOFTWARE only cost a fresh read.
#include <map>
#include <mutex>
#include <string>

#include "provider_context.h"

namespace cryptmod {
namespace {

constexpr char kWatchedKey[] = "SOFTWARE";
constexpr size_t kMaxKeptValues = 64;  // more distinct values than this: start again

// The value read straight from the registry: open, query, close.
std::optional<std::vector<BYTE>> ReadFromRegistry(HKEY hive, const std::string& path, const char* value,
                                                  DWORD capacity) {
  RegKey key;
  if (RegOpenKeyExA(hive, path.c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) return std::nullopt;
  std::vector<BYTE> bytes(capacity);
  DWORD size = capacity;
  if (RegQueryValueExA(key.get(), value, nullptr, nullptr, bytes.data(), &size) != ERROR_SUCCESS || size == 0)
    return std::nullopt;
  bytes.resize(size);
  return bytes;
}

// The kept values of one hive and the notification that empties them.
class KeptValues {
 public:
  explicit KeptValues(HKEY hive) : hive_(hive) {}
  KeptValues(const KeptValues&) = delete;
  KeptValues& operator=(const KeptValues&) = delete;
  ~KeptValues() { StopWatching(); }

  std::optional<std::vector<BYTE>> Read(const std::string& path, const char* value, DWORD capacity) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!Current()) return ReadFromRegistry(hive_, path, value, capacity);
    const std::string name = path + '\0' + value;
    const auto kept = values_.find(name);
    // A value is kept with the capacity it was read with; a read with another capacity reads again.
    if (kept != values_.end() && kept->second.capacity == capacity) return kept->second.bytes;
    auto read = ReadFromRegistry(hive_, path, value, capacity);
    if (read) {
      if (values_.size() >= kMaxKeptValues) values_.clear();
      values_[name] = Kept{capacity, *read};
    }
    return read;
  }

  // The number of changes seen (each signal of the watch counts one, and so does each start of it);
  // 0 without a watch.
  uint64_t Changes() {
    std::lock_guard<std::mutex> hold(lock_);
    return Current() ? changes_ : 0;
  }

 private:
  struct Kept {
    DWORD capacity;
    std::vector<BYTE> bytes;
  };

  // Whether the kept values may be used: the watch is armed and has seen no change since they
  // were read. A signalled watch is armed again and the values dropped; without a watch nothing is
  // kept.
  bool Current() {
    if (!watched_) {
      if (!StartWatching()) return false;
      ++changes_;  // anything may have changed while nothing watched
      return true;
    }
    if (WaitForSingleObject(changed_, 0) == WAIT_TIMEOUT) return true;
    values_.clear();
    ++changes_;
    if (Arm()) return true;
    StopWatching();
    return false;
  }

  bool StartWatching() {
    if (RegOpenKeyExA(hive_, kWatchedKey, 0, KEY_NOTIFY, watched_.put()) != ERROR_SUCCESS) return false;
    changed_ = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (changed_ && Arm()) return true;
    StopWatching();
    return false;
  }

  // Resets the event and asks for the next change; the values read from here on are newer than
  // any change that signalled before.
  bool Arm() {
    return ResetEvent(changed_) &&
           RegNotifyChangeKeyValue(watched_.get(), TRUE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, changed_,
                                   TRUE) == ERROR_SUCCESS;
  }

  void StopWatching() {
    values_.clear();
    watched_.Close();
    if (changed_) CloseHandle(changed_);
    changed_ = nullptr;
  }

  const HKEY hive_;
  std::mutex lock_;
  RegKey watched_;
  HANDLE changed_ = nullptr;
  std::map<std::string, Kept> values_;
  uint64_t changes_ = 1;  // never 0, which stands for "not watched"
};

// The kept values of a hive, or null for another key.
KeptValues* KeptIn(HKEY hive) {
  static KeptValues machine(HKEY_LOCAL_MACHINE), user(HKEY_CURRENT_USER);
  if (hive == HKEY_LOCAL_MACHINE) return &machine;
  if (hive == HKEY_CURRENT_USER) return &user;
  return nullptr;
}

}  // namespace

std::optional<std::vector<BYTE>> ReadBinaryValue(HKEY hive, const std::string& path, const char* value,
                                                  DWORD capacity) {
  if (KeptValues* kept = KeptIn(hive)) return kept->Read(path, value, capacity);
  return ReadFromRegistry(hive, path, value, capacity);
}

uint64_t RegistryChanges(HKEY hive) {
  KeptValues* kept = KeptIn(hive);
  return kept ? kept->Changes() : 0;
}

}  // namespace cryptmod
