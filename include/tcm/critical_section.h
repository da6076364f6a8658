// A lock of the process's own: a Windows critical section (re-entrant for its owning thread), with
// lock() and unlock() so that std::lock_guard and the transport session's lock type take it.
#pragma once

#include <windows.h>

namespace tcm {

class CriticalSection {
 public:
  CriticalSection() { InitializeCriticalSection(&section_); }
  ~CriticalSection() { DeleteCriticalSection(&section_); }
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;
  void lock() { EnterCriticalSection(&section_); }
  void unlock() { LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};

}  // namespace tcm
