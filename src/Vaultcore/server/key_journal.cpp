#include "vaultcore/key_journal.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "comkit/reg_key.h"
#include "tcm/bytes.h"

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

constexpr size_t kTagSize = 4;
constexpr BYTE kTag[kTagSize] = {'T', 'C', 'J', '3'};
// An earlier build's value: the same without the exchange sessions' list.
constexpr BYTE kTagWithoutExchanges[kTagSize] = {'T', 'C', 'J', '2'};
constexpr size_t kLists = sizeof kChipResourceTypes / sizeof kChipResourceTypes[0];

bool Tagged(const std::vector<BYTE>& data, const BYTE (&tag)[kTagSize]) {
  return data.size() >= kTagSize && std::memcmp(data.data(), tag, kTagSize) == 0;
}

// The run, `lists` counts (each within the bound) and exactly the handles they count. The sum is
// taken in 64 bits over counts already bounded, so no count can wrap it.
bool ReadTagged(tcm::Reader& r, size_t lists, uint32_t (&counts)[kLists]) {
  if (r.remaining() < kChipRunIdSize + 4 * lists) return false;
  r.skip(kChipRunIdSize);
  uint64_t handles = 0;
  for (size_t i = 0; i < lists; ++i) {
    BYTE b[4] = {};
    r.bytes(b, 4);
    counts[i] = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    if (counts[i] > LoadedKeyJournal::kMaxHandles) return false;
    handles += counts[i];
  }
  return uint64_t(r.remaining()) == handles * 4;
}

}  // namespace

std::vector<BYTE> LoadedKeyJournal::Encode(const ChipRunId& run, const ChipResources& held) {
  tcm::Writer w;
  w.bytes(kTag, kTagSize).bytes(run.data(), run.size());
  for (uint32_t type : kChipResourceTypes) {
    const uint32_t n = static_cast<uint32_t>(held.Of(type)->size());
    w.u8(uint8_t(n)).u8(uint8_t(n >> 8)).u8(uint8_t(n >> 16)).u8(uint8_t(n >> 24));
  }
  for (uint32_t type : kChipResourceTypes) {
    for (uint32_t h : *held.Of(type)) w.bytes(&h, sizeof h);  // held order: the bytes as the chip sent them
  }
  return std::vector<BYTE>(w.data().begin(), w.data().end());
}

bool LoadedKeyJournal::Decode(const std::vector<BYTE>& data, ChipRunId& run, ChipResources& held) {
  run.clear();
  held = ChipResources();
  tcm::Reader r(data.data(), data.size());
  uint32_t counts[kLists] = {};
  const bool current = Tagged(data, kTag);
  if (current || Tagged(data, kTagWithoutExchanges)) {
    r.skip(kTagSize);
    if (!ReadTagged(r, current ? kLists : kLists - 1, counts)) return false;
    run.assign(data.begin() + kTagSize, data.begin() + kTagSize + kChipRunIdSize);
  } else {
    // An earlier build's value: the run, then keys.
    if (data.size() < kChipRunIdSize || (data.size() - kChipRunIdSize) % 4 != 0 ||
        (data.size() - kChipRunIdSize) / 4 > kMaxHandles)
      return false;
    r.skip(kChipRunIdSize);
    counts[0] = static_cast<uint32_t>((data.size() - kChipRunIdSize) / 4);
    run.assign(data.begin(), data.begin() + kChipRunIdSize);
  }
  for (size_t i = 0; i < kLists; ++i) {
    std::vector<uint32_t>& list = *held.Of(kChipResourceTypes[i]);
    list.resize(counts[i]);
    for (uint32_t& h : list) r.bytes(&h, 4);
  }
  return true;
}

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

void LoadedKeyJournal::Write(const ChipRunId& run, const ChipResources& held) { WriteFor(own_, run, held); }

bool LoadedKeyJournal::WriteFor(const std::wstring& name, const ChipRunId& run, const ChipResources& held) {
  const bool tooLong = std::any_of(std::begin(kChipResourceTypes), std::end(kChipResourceTypes),
                                   [&](uint32_t type) { return held.Of(type)->size() > kMaxHandles; });
  if (run.size() != kChipRunIdSize || tooLong) {
    Forget(name);  // a value that could not be trusted later is better gone
    return false;
  }
  const std::vector<BYTE> data = Encode(run, held);
  comkit::RegKey key;
  if (key.Create(root_, subKey_, KEY_SET_VALUE) != ERROR_SUCCESS) return false;
  return RegSetValueExW(key.Get(), name.c_str(), 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size())) ==
         ERROR_SUCCESS;
}

void LoadedKeyJournal::Remove() { Forget(own_); }

void LoadedKeyJournal::Forget(const std::wstring& name) {
  comkit::RegKey key;
  if (key.Open(root_, subKey_, KEY_SET_VALUE) == ERROR_SUCCESS) key.DeleteValue(name.c_str());
}

size_t LoadedKeyJournal::MaxValueSize() {
  static const size_t largest = [] {
    ChipResources full;
    for (uint32_t type : kChipResourceTypes) full.Of(type)->assign(kMaxHandles, 0);
    return Encode(ChipRunId(kChipRunIdSize), full).size();
  }();
  return largest;
}

// A value is read into room for the largest this service writes, whatever size the registry
// states (that is someone else's choice): a larger one does not fit and names nothing, as does one
// of another type than REG_BINARY.
void LoadedKeyJournal::ReadValue(HKEY key, const wchar_t* name, Entry& e) {
  e.run.clear();
  e.held = ChipResources();
  std::vector<BYTE> data(MaxValueSize());
  DWORD got = static_cast<DWORD>(data.size()), type = 0;
  if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &got) != ERROR_SUCCESS || type != REG_BINARY ||
      got > data.size())
    return;
  data.resize(got);
  if (!Decode(data, e.run, e.held)) {
    e.run.clear();
    e.held = ChipResources();
  }
}

std::vector<LoadedKeyJournal::Entry> LoadedKeyJournal::LeftBehind() const {
  std::vector<Entry> out;
  comkit::RegKey key;
  if (key.Open(root_, subKey_, KEY_QUERY_VALUE) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[64];
    DWORD nameLength = sizeof name / sizeof name[0];
    LONG rc = RegEnumValueW(key.Get(), i, name, &nameLength, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;  // a name longer than ours is not ours
    const std::wstring valueName(name, nameLength);
    if (valueName == own_ || !Ended(valueName)) continue;
    Entry e;
    e.name = valueName;
    ReadValue(key.Get(), name, e);
    out.push_back(std::move(e));
  }
  return out;
}

namespace {

// One ended process's value. Its exchange sessions leave it before they are released: the chip
// lists none, so a later start could not tell a released one from one given out again. Afterwards
// the value names only what is still to be released (what the chip refused to let go, and the
// kinds whose list could not be read), and goes when that is nothing.
void ReleaseValue(KeyCache& cache, LoadedKeyJournal& journal, const LoadedKeyJournal::Entry& e, const ChipRunId& run) {
  if (!e.held.exchangeSessions.empty() && e.run == run) {
    ChipResources rest = e.held;
    rest.exchangeSessions.clear();
    if (!journal.WriteFor(e.name, e.run, rest)) return;  // nothing released: a later start tries again
  }
  size_t flushed = 0;
  ChipResources unreleased;
  if (cache.FlushLeftBehind(e.held, e.run, run, flushed, &unreleased) == 0 || unreleased.empty()) {
    journal.Forget(e.name);
  } else {
    journal.WriteFor(e.name, e.run, unreleased);
  }
}

}  // namespace

void ReleaseLeftBehind(KeyCache& cache, LoadedKeyJournal& journal, const ChipRunId& run) {
  if (run.empty()) return;
  try {
    for (const LoadedKeyJournal::Entry& e : journal.LeftBehind()) ReleaseValue(cache, journal, e, run);
  } catch (...) {
    // Out of memory over the values: the service serves on, and a later start tries again.
  }
}

void BeginJournal(KeyCache& cache, LoadedKeyJournal& journal) {
  cache.SetJournal([&cache, &journal](const ChipResources& held) { journal.Write(cache.ChipRun(), held); });
  journal.Write(cache.ChipRun(), cache.Journaled());
}

void EndJournal(KeyCache& cache, LoadedKeyJournal& journal) {
  size_t flushed = 0;
  cache.FlushAll(flushed);
  if (cache.Journaled().empty()) journal.Remove();
}

}  // namespace vaultcore
