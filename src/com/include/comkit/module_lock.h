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

// The count's atomic steps: the processor's interlocked operations. Every step on the count goes
// through them, one call a step (the tests put another caller between two steps through steps of
// their own).
struct InterlockedSteps {
  static LONG Increment(volatile LONG* v) { return InterlockedIncrement(v); }
  static LONG Decrement(volatile LONG* v) { return InterlockedDecrement(v); }
  static LONG CompareExchange(volatile LONG* v, LONG exchange, LONG comparand) {
    return InterlockedCompareExchange(v, exchange, comparand);
  }
  static LONG And(volatile LONG* v, LONG mask) { return InterlockedAnd(v, mask); }
};

template <class Steps>
class BasicModuleLock {
 public:
  using Listener = void (*)(void* context);

  static LONG Lock() { return Unflagged(Steps::Increment(&count_)); }
  static LONG Unlock() {
    LONG n = Steps::Decrement(&count_);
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
      if (Steps::CompareExchange(&count_, c + 1, c) == c) return true;
    }
  }
  // Closes the count when no lock is held; false (nothing changed) while one is.
  static bool CloseIfUnused() { return Steps::CompareExchange(&count_, kClosed, 0) == 0; }
  static bool Closed() { return (Value() & kClosed) != 0; }
  // Open again (a server that starts serving in a process where another one ended).
  static void Reopen() { Steps::And(&count_, ~kClosed); }

 private:
  static constexpr LONG kClosed = 0x40000000;
  static LONG Value() { return Steps::CompareExchange(&count_, 0, 0); }
  static LONG Unflagged(LONG v) { return v & ~kClosed; }

  static inline LONG count_ = 0;
  static inline Listener listener_ = nullptr;
  static inline void* context_ = nullptr;
};

// The process's count.
using ModuleLock = BasicModuleLock<InterlockedSteps>;

}  // namespace comkit
