// The process-wide lock count of a COM server: every live object and every LockServer(TRUE)
// holds one lock. When the count falls to zero the registered listener is told (the server
// module starts its idle wait then).
#pragma once

#include <windows.h>

namespace comkit {

class ModuleLock {
 public:
  using Listener = void (*)(void* context);

  static LONG Lock() { return InterlockedIncrement(&count_); }
  static LONG Unlock() {
    LONG n = InterlockedDecrement(&count_);
    if (n == 0 && listener_) listener_(context_);
    return n;
  }
  static LONG Count() { return InterlockedCompareExchange(&count_, 0, 0); }
  static void SetListener(Listener l, void* context) {
    context_ = context;
    listener_ = l;
  }

 private:
  static inline LONG count_ = 0;
  static inline Listener listener_ = nullptr;
  static inline void* context_ = nullptr;
};

}  // namespace comkit
