// A COM error as a C++ exception, and the guard that keeps every exception inside the method
// that raised it: interface methods and exported functions run their body through Guard, which
// turns any exception into the result code the interface defines.
#pragma once

#include <windows.h>

#include <cstdint>
#include <exception>
#include <new>

namespace comkit {

class ComError : public std::exception {
 public:
  explicit ComError(HRESULT hr) : hr_(hr) {}
  HRESULT result() const { return hr_; }
  const char* what() const noexcept override { return "COM error"; }

 private:
  HRESULT hr_;
};

// Throws ComError for a failed HRESULT; returns a successful one unchanged.
inline HRESULT Check(HRESULT hr) {
  if (FAILED(hr)) throw ComError(hr);
  return hr;
}

// Runs body() and returns its result; any exception becomes `onException` (a ComError carries
// its own code only when `keepComErrors` is set, since some interfaces have one code for all).
template <typename Fn>
HRESULT Guard(HRESULT onException, Fn&& body, bool keepComErrors = false) noexcept {
  try {
    return body();
  } catch (const ComError& e) {
    return keepComErrors ? e.result() : onException;
  } catch (...) {
    return onException;
  }
}

}  // namespace comkit
