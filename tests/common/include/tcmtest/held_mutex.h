// A named mutex held by a thread of the test, as a stopped process that holds it would.
#pragma once

#include <windows.h>

#include <string>
#include <thread>

namespace tcmtest {

// Holds a named mutex for the guard's life, from a thread of its own (a mutex belongs to the
// thread that took it), as a stopped process that holds it would.
class HeldMutex {
 public:
  explicit HeldMutex(const char* name)
      : taken_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        letGo_(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
        holder_([this, n = std::string(name)] {
          HANDLE m = CreateMutexA(nullptr, FALSE, n.c_str());
          WaitForSingleObject(m, INFINITE);
          SetEvent(taken_);
          WaitForSingleObject(letGo_, INFINITE);
          ReleaseMutex(m);
          CloseHandle(m);
        }) {
    WaitForSingleObject(taken_, INFINITE);
  }
  HeldMutex(const HeldMutex&) = delete;
  HeldMutex& operator=(const HeldMutex&) = delete;
  ~HeldMutex() {
    SetEvent(letGo_);
    holder_.join();
    CloseHandle(taken_);
    CloseHandle(letGo_);
  }

 private:
  HANDLE taken_, letGo_;
  std::thread holder_;
};

}  // namespace tcmtest
