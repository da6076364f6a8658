// The chip handles a core service process holds (loaded keys and open sessions), kept in the
// registry (one value per process, named by its id and start time) so that the next process can
// flush what one left in the chip when it did not end cleanly: killed, crashed, or its end's
// flushes failed. Written by the key cache's journal (keycache.h): a value never names a key or
// session the process did not take.
//
// Value data: the tag "TCJ3", the chip run it was written in (kChipRunIdSize bytes), the number of
// keys, of authorisation sessions, of transport sessions and of exchange sessions (u32 each,
// little-endian), then the chip handles of each list in that order, four bytes each in the order
// the chip sent them. Values of earlier builds are still read: the tag "TCJ2" with the first three
// lists alone, and (without a tag) the run followed by key handles alone.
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
  // At most this many handles in one list of a value; a longer value is not ours to read.
  static constexpr size_t kMaxHandles = 64;

  struct Entry {
    std::wstring name;
    ChipRunId run;
    ChipResources held;
  };

  // Under `root`\`subKey` (the real key by default; tests use a scratch key).
  explicit LoadedKeyJournal(HKEY root = HKEY_LOCAL_MACHINE, std::wstring subKey = kLoadedKeysKey);

  // This process's value. A journal that cannot be written costs only the clean-up after a crash,
  // so failures are not reported.
  void Write(const ChipRunId& run, const ChipResources& held);
  void Remove();

  // The value data of `held` written in `run`, and its reading (false for data that does not
  // parse, `held` then empty).
  static std::vector<BYTE> Encode(const ChipRunId& run, const ChipResources& held);
  static bool Decode(const std::vector<BYTE>& data, ChipRunId& run, ChipResources& held);
  // The values of processes that have ended. A value whose process may still run (it cannot be
  // asked) is not listed; a value that does not parse, is not REG_BINARY or is larger than
  // MaxValueSize() is listed with no handles (the last two unread).
  std::vector<Entry> LeftBehind() const;
  // The size of the largest value this service writes (every list at kMaxHandles).
  static size_t MaxValueSize();
  void Forget(const std::wstring& name);
  // The value of `name` (this process's, or an ended one's that now names less) written: true once
  // written. A value that could not be trusted later is removed instead.
  bool WriteFor(const std::wstring& name, const ChipRunId& run, const ChipResources& held);

  // The value name of a process: its id and its start time.
  static std::wstring NameOf(DWORD processId, const FILETIME& created);
  static std::wstring NameOfThisProcess();
  // Whether the process a value is named after has certainly ended.
  static bool Ended(const std::wstring& name);

 private:
  static void ReadValue(HKEY key, const wchar_t* name, Entry& e);

  HKEY root_;
  std::wstring subKey_;
  std::wstring own_;
};

// The journal's part in the core service's life, each called with the cache's call lock held.
//
// At the start, before any client, in the chip's current run (empty when the chip cannot say:
// then every value is kept for a later start): what the values of ended processes name goes back
// to the chip (KeyCache::FlushLeftBehind). A value is then kept only while something is still to be
// released, and names only that: the handles the chip refused to let go, and every handle of a kind
// whose list the chip could not give (nothing it has just flushed, nothing whose flush broke in
// transmission). The chip lists no exchange sessions, so nothing at a later start could tell one
// released now from a number the chip has since given another user: a value stops naming its
// exchange sessions before they are released, so that none is ever released twice. No exception
// leaves it.
void ReleaseLeftBehind(KeyCache& cache, LoadedKeyJournal& journal, const ChipRunId& run);
// From here on the cache journals its chip handles under the chip run its records belong to, which
// a resync moves on when the chip started anew (under an unknown run, when the chip cannot say,
// the process keeps no value: nothing could be flushed for it). `journal` outlives the cache's use.
void BeginJournal(KeyCache& cache, LoadedKeyJournal& journal);
// The service ends: every key and session the cache holds leaves the chip (KeyCache::FlushAll); the
// process's value is removed unless it still names what the chip refused to let go, for the next
// start.
void EndJournal(KeyCache& cache, LoadedKeyJournal& journal);

}  // namespace vaultcore
