// The process-wide lock count of a COM server: every live object and every LockServer(TRUE)
// holds one lock. When the count falls to zero the registered listener is told (the server
// module starts its idle wait then). A local server that decides to end closes the count at zero
// in one step (CloseIfUnused): from then on a class factory makes no object any more
// (LockUnlessClosed), so that no object can be made under a server that is ending, however its
// calls arrive (in the multithreaded apartment object creations run on COM's threads, beside the
// thread that decides).
#pragma once

#include <windows.h>

namespace comkit {

class ModuleLock {
 public:
  using Listener = void (*)(void* context);

  static LONG Lock() { return Unflagged(InterlockedIncrement(&count_)); }
  static LONG Unlock() {
    LONG n = InterlockedDecrement(&count_);
    if (n == 0 && listener_) listener_(context_);
    return Unflagged(n);
  }
  static LONG Count() { return Unflagged(Value()); }
  static void SetListener(Listener l, void* context) {
    context_ = context;
    listener_ = l;
  }

  // A lock for an object about to be made; false, with nothing held, once the count is closed.
  static bool LockUnlessClosed() {
    for (;;) {
      const LONG c = Value();
      if (c & kClosed) return false;
      if (InterlockedCompareExchange(&count_, c + 1, c) == c) return true;
    }
  }
  // Closes the count when no lock is held; false (nothing changed) while one is.
  static bool CloseIfUnused() { return InterlockedCompareExchange(&count_, kClosed, 0) == 0; }
  static bool Closed() { return (Value() & kClosed) != 0; }
  // Open again (a server that starts serving in a process where another one ended).
  static void Reopen() { InterlockedAnd(&count_, ~kClosed); }

 private:
  static constexpr LONG kClosed = 0x40000000;
  static LONG Value() { return InterlockedCompareExchange(&count_, 0, 0); }
  static LONG Unflagged(LONG v) { return v & ~kClosed; }

  static inline LONG count_ = 0;
  static inline Listener listener_ = nullptr;
  static inline void* context_ = nullptr;
};

}  // namespace comkit
