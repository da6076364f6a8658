// COM's allocation spy as a test's way to run out of task memory: while registered it counts the
// CoTaskMemAlloc requests of one size and makes the chosen one of them fail (a spy that answers a
// request with size 0 makes it come back null, as a real shortage would).
#pragma once

#include "tcmtest/malloc_spy.h"

namespace provhubtest {

class AllocSpy final : public tcmtest::MallocSpyBase {
 public:
  // The one spy of the process: COM may keep calling it after it was revoked (revoking waits for
  // the blocks allocated under it), so it lives as long as the process.
  static AllocSpy& Instance() {
    static AllocSpy* spy = new AllocSpy;
    return *spy;
  }
  int seen() const { return seen_; }
  bool failed() const { return failed_; }

  // Registers the spy for the scope (once: COM refuses a second spy while a revoked one still
  // waits for its blocks), counting nothing until armed.
  struct Registered {
    Registered() : ok(CoRegisterMallocSpy(&Instance()) == S_OK) {}
    ~Registered() {
      Instance().Arm(0, 0);
      if (ok) CoRevokeMallocSpy();
    }
    bool ok;
  };
  // From now on requests of `size` bytes are counted from 1 and the `failAt`-th fails (0: none
  // fails); size 0 counts nothing.
  void Arm(SIZE_T size, int failAt) {
    size_ = size;
    failAt_ = failAt;
    seen_ = 0;
    failed_ = false;
  }

  STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T cb) override {
    if (size_ == 0 || cb != size_) return cb;
    if (++seen_ != failAt_) return cb;
    failed_ = true;
    return 0;
  }

 private:
  AllocSpy() = default;
  SIZE_T size_ = 0;
  int failAt_ = 0;
  int seen_ = 0;
  bool failed_ = false;
};

}  // namespace provhubtest
