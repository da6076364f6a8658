// Key container names, as the CryptoAPI provider keys its containers in the registry and as the
// backup library restores them: one rule for both, so that a restore never writes a container
// that the provider cannot open or delete.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#ifdef _WIN32
#include <windows.h>
#endif

namespace tcm {

// The provider keeps at most this many characters of a name (longer names are cut to it).
constexpr size_t kContainerNameChars = 127;
// The longest name of a registry key (buffers that read container names back).
constexpr size_t kRegistryKeyNameChars = 255;

// In the container key of the container's own hive while the backup library restores into it (the
// user's part, HKEY_CURRENT_USER, of a user container; the machine's key of a machine container):
// the 16-byte UUIDs of the registrations the restore makes (its root key first), recorded before
// the first of them. Only the user whose registrations it names (or, for a machine container, the
// machine) reaches it, so another account's deletion or restore of the name never clears it. A
// restore cut short leaves them for the provider's next deletion of the name, or the next restore
// into it, to remove. Older builds wrote the record into the machine's key for either kind: both
// places are read.
constexpr char kPendingRestoreValue[] = "Pending restore uuids";
constexpr size_t kMaxPendingRestoreUuids = 8;  // a root key and a container's key pairs, with room

// A name a caller may give: at least one character, none of them a path separator ('\' would name
// a key below another container, '/' a mutex namespace) or a zero. Any length: the provider cuts
// it to kContainerNameChars.
inline bool IsContainerNameAllowed(std::string_view name) {
  return !name.empty() && name.find_first_of("\\/", 0) == name.npos && name.find('\0') == name.npos;
}

// A name as the provider stores it: allowed and no longer than kContainerNameChars.
inline bool IsStoredContainerName(std::string_view name) {
  return IsContainerNameAllowed(name) && name.size() <= kContainerNameChars;
}

#ifdef _WIN32
// A container name (ANSI code page) as the registry compares key names: in UTF-16, in upper
// case. It names the container's mutex, which every change of the container holds (the provider's
// and a restore's), so that names differing only in case take one lock. Empty when the name
// cannot be converted.
inline std::wstring FoldedContainerName(std::string_view name) {
  const int n = MultiByteToWideChar(CP_ACP, 0, name.data(), int(name.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(size_t(n), L'\0');
  MultiByteToWideChar(CP_ACP, 0, name.data(), int(name.size()), &wide[0], n);
  CharUpperBuffW(&wide[0], DWORD(n));
  return wide;
}

// Creates (or opens) the mutex of a container name, unowned, named by the folded name so that
// every spelling of one container takes one lock. Null on failure (the thread's last error says
// why).
inline HANDLE CreateContainerMutex(std::string_view name) {
  const std::wstring folded = FoldedContainerName(name);
  if (folded.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return nullptr;
  }
  return CreateMutexW(nullptr, FALSE, folded.c_str());
}

// The longest wait for a container mutex: above the registration lock's bound plus a key creation
// in the chip, the longest a holder keeps it while it works. A holder that stopped makes every
// other caller fail with ERROR_TIMEOUT instead of waiting for good.
constexpr DWORD kContainerLockWaitMs = 15000;

// A container mutex held for the guard's life, waited for at most kContainerLockWaitMs. A wait
// that fails (or no mutex) leaves `held()` false and the caller refuses the change; `timedOut()`
// tells one that reached the bound.
class ContainerMutexHold {
 public:
  explicit ContainerMutexHold(HANDLE mutex) : mutex_(mutex) {
    if (!mutex_) return;
    const DWORD w = WaitForSingleObject(mutex_, kContainerLockWaitMs);
    held_ = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;  // an abandoned mutex is ours all the same
    timedOut_ = w == WAIT_TIMEOUT;
  }
  ContainerMutexHold(const ContainerMutexHold&) = delete;
  ContainerMutexHold& operator=(const ContainerMutexHold&) = delete;
  ~ContainerMutexHold() {
    if (held_) ReleaseMutex(mutex_);
  }
  bool held() const { return held_; }
  bool timedOut() const { return timedOut_; }

 private:
  HANDLE mutex_;
  bool held_ = false;
  bool timedOut_ = false;
};
#endif

}  // namespace tcm
