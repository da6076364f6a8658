// A BSTR holder: owns one string from the system allocator.
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <utility>

namespace comkit {

class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(const wchar_t* s) : s_(s ? SysAllocString(s) : nullptr) {}
  // Copies by byte length, so embedded nulls and an odd byte count survive.
  Bstr(const Bstr& o) : s_(o.s_ ? SysAllocStringByteLen(reinterpret_cast<const char*>(o.s_), SysStringByteLen(o.s_)) : nullptr) {}
  Bstr(Bstr&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  ~Bstr() { Reset(); }
  // The argument is taken by value, so copy or move happens in the parameter, and the swap hands
  // the old string to that parameter's destructor.
  Bstr& operator=(Bstr o) noexcept {
    std::swap(s_, o.s_);
    return *this;
  }

  static Bstr Attach(BSTR s) {
    Bstr b;
    b.s_ = s;
    return b;
  }
  BSTR Detach() { return std::exchange(s_, nullptr); }
  void Reset() {
    if (BSTR s = std::exchange(s_, nullptr)) SysFreeString(s);
  }
  // Frees any held string first, so an out-parameter call does not leak.
  BSTR* Put() {
    Reset();
    return &s_;
  }

  BSTR Get() const { return s_; }
  UINT Length() const { return s_ ? SysStringLen(s_) : 0; }
  // A null string and an allocated zero-length string both count as empty.
  bool Empty() const { return Length() == 0; }

 private:
  BSTR s_ = nullptr;
};

}  // namespace comkit
