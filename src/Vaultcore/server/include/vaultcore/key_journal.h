// The chip handles a core service process holds loaded, kept in the registry (one value per
// process, named by its id and start time) so that the next process can flush the keys one left
// in the chip when it did not end cleanly: killed, crashed, or its end's flushes failed. Written by
// the key cache's journal (keycache.h): a value never names a key the process did not load.
//
// Value data: the chip run it was written in (kChipRunIdSize bytes), then the chip handles, four
// bytes each in the order the chip sent them.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "vaultcore/keycache.h"
#include "vaultcore/service_config.h"

namespace vaultcore {

constexpr wchar_t kLoadedKeysKey[] = L"SOFTWARE\\KOLVA\\TSM\\TCS\\LoadedKeys";

class LoadedKeyJournal {
 public:
  // At most this many handles in one value; a longer value is not ours to read.
  static constexpr size_t kMaxHandles = 64;

  struct Entry {
    std::wstring name;
    ChipRunId run;
    std::vector<uint32_t> handles;
  };

  // Under `root`\`subKey` (the real key by default; tests use a scratch key).
  explicit LoadedKeyJournal(HKEY root = HKEY_LOCAL_MACHINE, std::wstring subKey = kLoadedKeysKey);

  // This process's value. A journal that cannot be written costs only the clean-up after a crash,
  // so failures are not reported.
  void Write(const ChipRunId& run, const std::vector<uint32_t>& handles);
  void Remove();

  // The values of processes that have ended. A value whose process may still run (it cannot be
  // asked) is not listed; a value that does not parse is listed with no handles.
  std::vector<Entry> LeftBehind() const;
  void Forget(const std::wstring& name);

  // The value name of a process: its id and its start time.
  static std::wstring NameOf(DWORD processId, const FILETIME& created);
  static std::wstring NameOfThisProcess();
  // Whether the process a value is named after has certainly ended.
  static bool Ended(const std::wstring& name);

 private:
  HKEY root_;
  std::wstring subKey_;
  std::wstring own_;
};

}  // namespace vaultcore
