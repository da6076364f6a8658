// A buffer from the COM task allocator, owned until it is handed to a caller with Detach.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <cstddef>
#include <cstring>
#include <utility>

namespace comkit {

class TaskMem {
 public:
  TaskMem() = default;
  ~TaskMem() { Reset(); }
  TaskMem(TaskMem&& o) noexcept : p_(std::exchange(o.p_, nullptr)), n_(std::exchange(o.n_, 0)) {}
  TaskMem& operator=(TaskMem&& o) noexcept {
    if (this != &o) {
      Reset();
      p_ = std::exchange(o.p_, nullptr);
      n_ = std::exchange(o.n_, 0);
    }
    return *this;
  }
  TaskMem(const TaskMem&) = delete;
  TaskMem& operator=(const TaskMem&) = delete;

  // Allocates n bytes (at least one, so an empty result is still a buffer); false when out of memory.
  bool Allocate(size_t n) {
    Reset();
    p_ = static_cast<BYTE*>(CoTaskMemAlloc(n ? n : 1));
    n_ = p_ ? n : 0;
    return p_ != nullptr;
  }
  bool CopyFrom(const void* data, size_t n) {
    if (!Allocate(n)) return false;
    if (n) std::memcpy(p_, data, n);
    return true;
  }
  // Wipes before freeing: results may be secrets.
  void Reset() {
    if (p_) {
      SecureZeroMemory(p_, n_);
      CoTaskMemFree(p_);
    }
    p_ = nullptr;
    n_ = 0;
  }
  BYTE* Detach() {
    n_ = 0;
    return std::exchange(p_, nullptr);
  }
  BYTE* Get() const { return p_; }
  size_t Size() const { return n_; }

 private:
  BYTE* p_ = nullptr;
  size_t n_ = 0;
};

}  // namespace comkit
