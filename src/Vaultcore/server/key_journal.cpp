#include "vaultcore/key_journal.h"

#include <cstring>

#include "comkit/reg_key.h"

namespace vaultcore {

namespace {

bool CreationTime(HANDLE process, FILETIME& created) {
  FILETIME exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return false;
  return created.dwLowDateTime != 0 || created.dwHighDateTime != 0;
}

// "<decimal id>-<16 hex digits>"
bool ParseName(const std::wstring& name, DWORD& processId, FILETIME& created) {
  const size_t dash = name.find(L'-');
  if (dash == 0 || dash == std::wstring::npos || name.size() - dash - 1 != 16) return false;
  unsigned long long id = 0, time = 0;
  for (size_t i = 0; i < dash; ++i) {
    if (name[i] < L'0' || name[i] > L'9' || id > 0xFFFFFFFFull / 10) return false;
    id = id * 10 + static_cast<unsigned>(name[i] - L'0');
  }
  for (size_t i = dash + 1; i < name.size(); ++i) {
    const wchar_t c = name[i];
    const int digit = c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : -1;
    if (digit < 0) return false;
    time = time << 4 | static_cast<unsigned>(digit);
  }
  if (id > 0xFFFFFFFFull) return false;
  processId = static_cast<DWORD>(id);
  created.dwLowDateTime = static_cast<DWORD>(time);
  created.dwHighDateTime = static_cast<DWORD>(time >> 32);
  return true;
}

bool ParseEntry(const std::vector<BYTE>& data, LoadedKeyJournal::Entry& e) {
  if (data.size() < kChipRunIdSize || (data.size() - kChipRunIdSize) % 4 != 0 ||
      (data.size() - kChipRunIdSize) / 4 > LoadedKeyJournal::kMaxHandles)
    return false;
  e.run.assign(data.begin(), data.begin() + kChipRunIdSize);
  e.handles.resize((data.size() - kChipRunIdSize) / 4);
  if (!e.handles.empty()) std::memcpy(e.handles.data(), data.data() + kChipRunIdSize, data.size() - kChipRunIdSize);
  return true;
}

}  // namespace

LoadedKeyJournal::LoadedKeyJournal(HKEY root, std::wstring subKey)
    : root_(root), subKey_(std::move(subKey)), own_(NameOfThisProcess()) {}

std::wstring LoadedKeyJournal::NameOf(DWORD processId, const FILETIME& created) {
  static const wchar_t kHex[] = L"0123456789abcdef";
  const unsigned long long time = (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  std::wstring name = std::to_wstring(processId) + L'-';
  for (int shift = 60; shift >= 0; shift -= 4) name += kHex[(time >> shift) & 0xF];
  return name;
}

std::wstring LoadedKeyJournal::NameOfThisProcess() {
  FILETIME created{};
  CreationTime(GetCurrentProcess(), created);
  return NameOf(GetCurrentProcessId(), created);
}

// Ended for certain: no process of that id, or one that has exited, or one that started at
// another time (the id was given again). A process that cannot be opened for another reason, or
// whose start time cannot be read, may still run.
bool LoadedKeyJournal::Ended(const std::wstring& name) {
  DWORD id = 0;
  FILETIME recorded{};
  if (!ParseName(name, id, recorded)) return false;
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, id);
  if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
  bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  FILETIME created{};
  if (!ended && CreationTime(process, created) && (recorded.dwLowDateTime || recorded.dwHighDateTime))
    ended = CompareFileTime(&created, &recorded) != 0;
  CloseHandle(process);
  return ended;
}

void LoadedKeyJournal::Write(const ChipRunId& run, const std::vector<uint32_t>& handles) {
  if (run.size() != kChipRunIdSize || handles.size() > kMaxHandles) {
    Remove();  // a value that could not be trusted later is better gone
    return;
  }
  std::vector<BYTE> data(run.begin(), run.end());
  data.resize(kChipRunIdSize + handles.size() * 4);
  if (!handles.empty()) std::memcpy(data.data() + kChipRunIdSize, handles.data(), handles.size() * 4);
  comkit::RegKey key;
  if (key.Create(root_, subKey_, KEY_SET_VALUE) != ERROR_SUCCESS) return;
  RegSetValueExW(key.Get(), own_.c_str(), 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
}

void LoadedKeyJournal::Remove() { Forget(own_); }

void LoadedKeyJournal::Forget(const std::wstring& name) {
  comkit::RegKey key;
  if (key.Open(root_, subKey_, KEY_SET_VALUE) == ERROR_SUCCESS) key.DeleteValue(name.c_str());
}

std::vector<LoadedKeyJournal::Entry> LoadedKeyJournal::LeftBehind() const {
  std::vector<Entry> out;
  comkit::RegKey key;
  if (key.Open(root_, subKey_, KEY_QUERY_VALUE) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[64];
    DWORD nameLength = sizeof name / sizeof name[0];
    DWORD type = 0, size = 0;
    LONG rc = RegEnumValueW(key.Get(), i, name, &nameLength, nullptr, &type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;  // a name longer than ours is not ours
    const std::wstring valueName(name, nameLength);
    if (valueName == own_ || !Ended(valueName)) continue;
    Entry e;
    e.name = valueName;
    std::vector<BYTE> data(size);
    DWORD got = size;
    if (type != REG_BINARY || RegQueryValueExW(key.Get(), name, nullptr, &type, data.data(), &got) != ERROR_SUCCESS ||
        got != size || !ParseEntry(data, e)) {
      e.run.clear();
      e.handles.clear();
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vaultcore
