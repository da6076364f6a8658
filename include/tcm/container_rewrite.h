// A container's parts kept while the backup library rewrites them, so that a rewrite cut short (a
// killed process, a power cut) never leaves a container whose parts name keys of two user root
// keys: the provider loads every key pair under the root key it opened, so a pair already
// rewritten beside a root key not yet rewritten (or the reverse) cannot be used.
//
// Before the first part changes, the container key of the container's own hive (the user's key of
// a user container, the machine's key of a machine container) gets "Restore saved parts": the
// parts UserRootKey, KeyUsedForSign and KeyUsedForKeyExchange of that hive as they were, every
// value of each. The rewrite's last step removes the value: that one step switches the container
// from the old parts to the new. While the value is there the rewrite has not finished, and the
// next opening, restore or deletion of the name puts the parts back as the value holds them (and
// then removes it), so the container is the one it was until the switch and the restored one
// after it.
//
// The value (REG_BINARY), little-endian: for each of the three parts in the order above, one byte
// 1 when the part was there (0 when not), and for a part that was there a 16-bit count of its
// values and each value as a 16-bit name length (1 to kSavedValueNameChars), the name, its 32-bit
// registry type, a 32-bit data length (at most kSavedValueBytes) and the data. No part holds two
// values of one name (compared as the registry compares value names). A value that does not read
// exactly so is damaged and is never applied; one larger than the largest encoding is not even
// read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tcm {

constexpr char kSavedPartsValue[] = "Restore saved parts";
// The parts, in the value's order (subkeys of the container key).
constexpr const char* kContainerPartNames[] = {"UserRootKey", "KeyUsedForSign", "KeyUsedForKeyExchange"};
constexpr size_t kContainerPartCount = 3;
// Bounds of what a saved part may hold (the provider writes two values of at most 128 bytes).
constexpr size_t kSavedValuesPerPart = 32;
constexpr size_t kSavedValueNameChars = 255;
constexpr size_t kSavedValueBytes = 4096;
// The largest value the encoding can have: every part there with as many values as it may hold,
// each with the longest name and the most data.
constexpr size_t kMaxSavedPartsBytes =
    kContainerPartCount * (1 + 2 + kSavedValuesPerPart * (2 + kSavedValueNameChars + 4 + 4 + kSavedValueBytes));

struct SavedValue {
  std::string name;
  uint32_t type = 0;
  std::vector<uint8_t> data;
};
struct SavedPart {
  bool present = false;
  std::vector<SavedValue> values;
};
using SavedParts = std::array<SavedPart, kContainerPartCount>;

// The value of `name` in a part, or null.
inline const SavedValue* FindSavedValue(const SavedPart& part, const std::string& name) {
  for (const SavedValue& v : part.values) {
    if (v.name == name) return &v;
  }
  return nullptr;
}

// Whether two value names name one registry value: the registry compares them without regard to
// case.
inline bool SameValueName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto fold = [](char ch) { return ch >= 'a' && ch <= 'z' ? char(ch - 'a' + 'A') : ch; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// Whether a part holds a value of that name already (as the registry compares names).
inline bool HoldsValueNamed(const SavedPart& part, const std::string& name) {
  for (const SavedValue& v : part.values) {
    if (SameValueName(v.name, name)) return true;
  }
  return false;
}

// Where each part stands in SavedParts (the order of kContainerPartNames).
constexpr size_t kSavedRootPart = 0, kSavedSignPart = 1, kSavedExchangePart = 2;

// The 16-byte UUID a saved part holds as value `name`, copied into `uuid`: false when it holds
// none of that size.
template <typename Uuid>
bool SavedUuid(const SavedPart& part, const std::string& name, Uuid& uuid) {
  static_assert(sizeof(Uuid) == 16 && std::is_trivially_copyable<Uuid>::value, "a 16-byte UUID");
  const SavedValue* v = FindSavedValue(part, name);
  if (!v || v->data.size() != sizeof uuid) return false;
  std::memcpy(&uuid, v->data.data(), sizeof uuid);
  return true;
}

namespace detail {
inline void PutLe(std::vector<uint8_t>& out, uint32_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) out.push_back(uint8_t(v >> (8 * i)));
}
// Reads `bytes` little-endian bytes at `at`, when that many are left.
inline bool GetLe(const uint8_t* data, size_t size, size_t& at, size_t bytes, uint32_t& v) {
  if (size - at < bytes) return false;
  v = 0;
  for (size_t i = 0; i < bytes; ++i) v |= uint32_t(data[at + i]) << (8 * i);
  at += bytes;
  return true;
}
}  // namespace detail

// False when a part holds more than the bounds allow, or two values of one name (nothing is
// written then).
inline bool EncodeSavedParts(const SavedParts& parts, std::vector<uint8_t>& out) {
  std::vector<uint8_t> bytes;
  for (const SavedPart& part : parts) {
    bytes.push_back(part.present ? 1 : 0);
    if (!part.present) continue;
    if (part.values.size() > kSavedValuesPerPart) return false;
    detail::PutLe(bytes, uint32_t(part.values.size()), 2);
    for (size_t i = 0; i < part.values.size(); ++i) {
      const SavedValue& v = part.values[i];
      if (v.name.empty() || v.name.size() > kSavedValueNameChars || v.data.size() > kSavedValueBytes) return false;
      for (size_t j = 0; j < i; ++j) {
        if (SameValueName(part.values[j].name, v.name)) return false;
      }
      detail::PutLe(bytes, uint32_t(v.name.size()), 2);
      bytes.insert(bytes.end(), v.name.begin(), v.name.end());
      detail::PutLe(bytes, v.type, 4);
      detail::PutLe(bytes, uint32_t(v.data.size()), 4);
      bytes.insert(bytes.end(), v.data.begin(), v.data.end());
    }
  }
  out.swap(bytes);
  return true;
}

// The parts of a value read back: false (and `out` untouched) unless the bytes are exactly the
// encoding of three parts within the bounds.
inline bool DecodeSavedParts(const uint8_t* data, size_t size, SavedParts& out) {
  if (!data && size) return false;
  SavedParts parts;
  size_t at = 0;
  for (SavedPart& part : parts) {
    uint32_t present = 0, count = 0;
    if (!detail::GetLe(data, size, at, 1, present) || present > 1) return false;
    part.present = present == 1;
    if (!part.present) continue;
    if (!detail::GetLe(data, size, at, 2, count) || count > kSavedValuesPerPart) return false;
    for (uint32_t i = 0; i < count; ++i) {
      SavedValue v;
      uint32_t nameLength = 0, dataLength = 0;
      if (!detail::GetLe(data, size, at, 2, nameLength) || nameLength == 0 || nameLength > kSavedValueNameChars ||
          size - at < nameLength)
        return false;
      v.name.assign(reinterpret_cast<const char*>(data + at), nameLength);
      at += nameLength;
      // A name the part holds already would be written back twice, the second over the first.
      if (v.name.find('\0') != std::string::npos || HoldsValueNamed(part, v.name)) return false;
      if (!detail::GetLe(data, size, at, 4, v.type) || !detail::GetLe(data, size, at, 4, dataLength) ||
          dataLength > kSavedValueBytes || size - at < dataLength)
        return false;
      v.data.assign(data + at, data + at + dataLength);
      at += dataLength;
      part.values.push_back(std::move(v));
    }
  }
  if (at != size) return false;
  out = std::move(parts);
  return true;
}

// A saved value of `size` bytes (as the registry reported it) read by `read(buffer, in/out size)`
// and decoded. One larger than any encoding is never read: its size is whoever wrote it's choice,
// and reading it whole could take any amount of memory. False for a value that is not read, not
// read whole or does not decode (`out` untouched).
template <typename Read>
bool ReadSavedBytes(size_t size, Read read, SavedParts& out) {
  if (size > kMaxSavedPartsBytes) return false;
  std::vector<uint8_t> bytes(size);
  size_t got = size;
  return read(bytes.data(), got) && got <= size && DecodeSavedParts(bytes.data(), got, out);
}

#ifdef _WIN32
namespace detail {
class OpenKey {
 public:
  OpenKey() = default;
  ~OpenKey() {
    if (key_) RegCloseKey(key_);
  }
  OpenKey(const OpenKey&) = delete;
  OpenKey& operator=(const OpenKey&) = delete;
  HKEY* put() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

// Every value of an open key, within the bounds; false when they cannot be read or exceed them.
inline bool ReadPartValues(HKEY key, SavedPart& out) {
  DWORD count = 0, nameChars = 0, dataBytes = 0;
  if (RegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &nameChars, &dataBytes,
                       nullptr, nullptr) != ERROR_SUCCESS ||
      count > kSavedValuesPerPart || nameChars > kSavedValueNameChars || dataBytes > kSavedValueBytes)
    return false;
  SavedPart part;
  part.present = true;
  for (DWORD i = 0; i < count; ++i) {
    char name[kSavedValueNameChars + 1];
    SavedValue v;
    v.data.resize(kSavedValueBytes);
    DWORD nameLength = sizeof name, dataLength = DWORD(v.data.size()), type = 0;
    if (RegEnumValueA(key, i, name, &nameLength, nullptr, &type, v.data.data(), &dataLength) != ERROR_SUCCESS ||
        nameLength == 0 || nameLength > kSavedValueNameChars || dataLength > kSavedValueBytes)
      return false;
    v.name.assign(name, nameLength);
    v.type = type;
    v.data.resize(dataLength);
    part.values.push_back(std::move(v));
  }
  out = std::move(part);
  return true;
}

// One part written back as saved: a part that was there gets exactly its values again (the key
// made again when it is gone), a part that was not is removed.
inline bool WritePart(HKEY container, const char* subkey, const SavedPart& part) {
  if (!part.present) {
    const LONG rc = RegDeleteKeyA(container, subkey);
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
  }
  OpenKey key;
  if (RegCreateKeyExA(container, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.put(),
                      nullptr) != ERROR_SUCCESS)
    return false;
  SavedPart now;
  if (!ReadPartValues(key.get(), now)) return false;
  for (const SavedValue& v : now.values) {
    if (!FindSavedValue(part, v.name) && RegDeleteValueA(key.get(), v.name.c_str()) != ERROR_SUCCESS) return false;
  }
  for (const SavedValue& v : part.values) {
    if (RegSetValueExA(key.get(), v.name.c_str(), 0, v.type, v.data.data(), DWORD(v.data.size())) != ERROR_SUCCESS)
      return false;
  }
  return true;
}
}  // namespace detail

// The parts of the container key `containerPath` of `hive` as they are now. False when one that is
// there cannot be read or holds more than the bounds allow.
inline bool ReadContainerParts(HKEY hive, const std::string& containerPath, SavedParts& out) {
  SavedParts parts;
  for (size_t i = 0; i < kContainerPartCount; ++i) {
    detail::OpenKey key;
    const LONG opened =
        RegOpenKeyExA(hive, (containerPath + "\\" + kContainerPartNames[i]).c_str(), 0, KEY_QUERY_VALUE, key.put());
    if (opened == ERROR_FILE_NOT_FOUND) continue;
    if (opened != ERROR_SUCCESS || !detail::ReadPartValues(key.get(), parts[i])) return false;
  }
  out = std::move(parts);
  return true;
}

enum class SavedPartsRead { kNone, kRead, kDamaged };

// The saved parts of the container key `containerPath` of `hive`: kNone when there is no key or
// no saved value, kDamaged when the value cannot be read, is larger than any encoding (it is then
// not read) or does not decode.
inline SavedPartsRead ReadSavedParts(HKEY hive, const std::string& containerPath, SavedParts& out) {
  detail::OpenKey key;
  const LONG opened = RegOpenKeyExA(hive, containerPath.c_str(), 0, KEY_QUERY_VALUE, key.put());
  if (opened == ERROR_FILE_NOT_FOUND) return SavedPartsRead::kNone;
  if (opened != ERROR_SUCCESS) return SavedPartsRead::kDamaged;
  DWORD size = 0;
  const LONG queried = RegQueryValueExA(key.get(), kSavedPartsValue, nullptr, nullptr, nullptr, &size);
  if (queried == ERROR_FILE_NOT_FOUND) return SavedPartsRead::kNone;
  if (queried != ERROR_SUCCESS) return SavedPartsRead::kDamaged;
  const auto read = [&](uint8_t* bytes, size_t& got) {
    DWORD n = DWORD(got);
    if (RegQueryValueExA(key.get(), kSavedPartsValue, nullptr, nullptr, bytes, &n) != ERROR_SUCCESS) return false;
    got = n;
    return true;
  };
  return ReadSavedBytes(size, read, out) ? SavedPartsRead::kRead : SavedPartsRead::kDamaged;
}

// Saves the parts as they are now, before a rewrite changes the first of them. Parts an earlier
// rewrite that did not finish saved are kept as they are (they are the container's; the parts now
// are that rewrite's half). False when the parts cannot be read or the value cannot be written.
inline bool SaveContainerParts(HKEY hive, const std::string& containerPath) {
  SavedParts parts;
  const SavedPartsRead earlier = ReadSavedParts(hive, containerPath, parts);
  if (earlier == SavedPartsRead::kRead) return true;
  if (earlier == SavedPartsRead::kDamaged) return false;
  std::vector<uint8_t> bytes;
  if (!ReadContainerParts(hive, containerPath, parts) || !EncodeSavedParts(parts, bytes)) return false;
  detail::OpenKey key;
  return RegCreateKeyExA(hive, containerPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                         key.put(), nullptr) == ERROR_SUCCESS &&
         RegSetValueExA(key.get(), kSavedPartsValue, 0, REG_BINARY, bytes.data(), DWORD(bytes.size())) ==
             ERROR_SUCCESS;
}

// Removes the saved value: the switch to the parts written since it was saved (or the end of a
// put-back). A value that is not there is fine.
inline bool DropSavedParts(HKEY hive, const std::string& containerPath) {
  detail::OpenKey key;
  const LONG opened = RegOpenKeyExA(hive, containerPath.c_str(), 0, KEY_SET_VALUE, key.put());
  if (opened == ERROR_FILE_NOT_FOUND) return true;
  if (opened != ERROR_SUCCESS) return false;
  const LONG rc = RegDeleteValueA(key.get(), kSavedPartsValue);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

enum class PutBack { kNothing, kPutBack, kFailed, kDamaged };

// A rewrite that did not finish, undone: the parts written back as saved, then the saved value
// removed. kNothing when there is none; kFailed when the parts cannot be written (the value stays,
// so that a later put-back finishes the work); kDamaged when the value does not decode (nothing is
// touched).
inline PutBack PutBackContainerParts(HKEY hive, const std::string& containerPath) {
  SavedParts parts;
  const SavedPartsRead read = ReadSavedParts(hive, containerPath, parts);
  if (read == SavedPartsRead::kNone) return PutBack::kNothing;
  if (read == SavedPartsRead::kDamaged) return PutBack::kDamaged;
  detail::OpenKey container;
  if (RegOpenKeyExA(hive, containerPath.c_str(), 0, KEY_ALL_ACCESS, container.put()) != ERROR_SUCCESS)
    return PutBack::kFailed;
  for (size_t i = 0; i < kContainerPartCount; ++i) {
    if (!detail::WritePart(container.get(), kContainerPartNames[i], parts[i])) return PutBack::kFailed;
  }
  return DropSavedParts(hive, containerPath) ? PutBack::kPutBack : PutBack::kFailed;
}
#endif

}  // namespace tcm
