// Holders of secret bytes: entity secrets, session keys, XOR pads, keystreams and plaintext
// work buffers are wiped when they go away, so no secret outlives the object that used it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "tcm/bytes.h"

namespace provhub {

constexpr size_t kSecretSize = 32;  // every authorisation value, nonce, digest and HMAC

// A 32-byte secret (authorisation value, session key, transport secret), zero until set.
class Secret32 {
 public:
  Secret32() = default;
  // Exactly 32 bytes from p (which must hold them); null gives 32 zero bytes.
  static Secret32 From(const uint8_t* p) {
    Secret32 s;
    if (p) std::memcpy(s.b_.data(), p, kSecretSize);
    return s;
  }
  Secret32(const Secret32& o) : b_(o.b_) {}
  Secret32& operator=(const Secret32& o) {
    b_ = o.b_;
    return *this;
  }
  ~Secret32() { Wipe(); }

  const uint8_t* data() const { return b_.data(); }
  uint8_t* data() { return b_.data(); }
  static constexpr size_t size() { return kSecretSize; }
  void Wipe() { tcm::secureWipe(b_.data(), b_.size()); }

 private:
  std::array<uint8_t, kSecretSize> b_{};
};

// A byte buffer that is wiped when it is freed or replaced.
class SecureBytes {
 public:
  SecureBytes() = default;
  explicit SecureBytes(size_t n) : b_(n, 0) {}
  SecureBytes(const uint8_t* p, size_t n) : b_(p, p + n) {}
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  SecureBytes(SecureBytes&& o) noexcept : b_(std::move(o.b_)) {}
  SecureBytes& operator=(SecureBytes&& o) noexcept {
    if (this != &o) {
      Wipe();
      b_ = std::move(o.b_);
    }
    return *this;
  }
  ~SecureBytes() { Wipe(); }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  // Wipes the bytes and empties the buffer.
  void Wipe() {
    if (!b_.empty()) tcm::secureWipe(b_.data(), b_.size());
    b_.clear();
  }

 private:
  std::vector<uint8_t> b_;
};

}  // namespace provhub
