#include "bridgesvc/c_string.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace {
// Every buffer carries this many zero bytes after the content.
constexpr std::size_t kZeroTail = 4;

// Contents may be secrets (passwords, PINs, random bytes): overwritten before they are freed,
// through a volatile pointer so that the stores are not dropped as dead.
void Wipe(unsigned char* p, std::size_t n) {
  volatile unsigned char* v = p;
  while (n--) *v++ = 0;
}
}  // namespace

C_String::C_String(const C_String& other) {
  if (!Set(other.GetData(), other.GetLength())) throw std::bad_alloc();
}

C_String& C_String::operator=(const C_String& other) {
  if (this != &other) {
    C_String copy(other);
    Swap(copy);
  }
  return *this;
}

C_String::C_String(C_String&& other) noexcept
    : data_(std::move(other.data_)), length_(std::exchange(other.length_, 0)) {}

C_String& C_String::operator=(C_String&& other) noexcept {
  if (this != &other) {
    Free();
    data_ = std::move(other.data_);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

C_String::~C_String() { Free(); }

std::unique_ptr<unsigned char[]> C_String::AllocateZeroed(std::int32_t length) {
  // length <= INT32_MAX, so the sum fits a size_t on 32-bit targets too.
  const std::size_t size = static_cast<std::size_t>(length) + kZeroTail;
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[size]());
}

bool C_String::Set(const void* data, std::int32_t length) {
  if (length < 0) return false;
  if (data == nullptr || length == 0) {
    Free();
    return true;
  }
  // Copy before releasing the old buffer: data may point into it.
  auto fresh = AllocateZeroed(length);
  if (!fresh) return false;
  std::memcpy(fresh.get(), data, static_cast<std::size_t>(length));
  Free();
  data_ = std::move(fresh);
  length_ = length;
  return true;
}

bool C_String::Alloc(std::int32_t n) {
  if (n < 0) return false;
  if (n == 0) {
    Free();
    return true;
  }
  auto fresh = AllocateZeroed(n);
  if (!fresh) return false;
  Free();
  data_ = std::move(fresh);
  length_ = n;
  return true;
}

void C_String::Free() {
  if (data_) Wipe(data_.get(), static_cast<std::size_t>(length_) + kZeroTail);
  data_.reset();
  length_ = 0;
}

void C_String::Clear() { Free(); }

bool C_String::SetText(const char* text) {
  if (text == nullptr) return Set(nullptr, 0);
  const std::size_t length = std::strlen(text);
  if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return false;
  return Set(text, static_cast<std::int32_t>(length));
}

C_String& C_String::Assign(const char* text) {
  SetText(text);
  return *this;
}

const char* C_String::GetText() const { return data_ ? reinterpret_cast<const char*>(data_.get()) : ""; }

void C_String::Swap(C_String& other) noexcept {
  data_.swap(other.data_);
  std::swap(length_, other.length_);
}
