// SM3 and HMAC-SM3 over a message given in parts, and the big-endian encodings the digests use.
// Internal to the library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "alg/sm3.h"
#include "provhub/auth_math.h"
#include "provhub/secret.h"
#include "tcm/bytes.h"

namespace provhub {
namespace detail {

struct Part {
  const uint8_t* p;
  size_t n;
  Part(const uint8_t* data, size_t size) : p(data), n(data ? size : 0) {}
  Part(const tcm::Bytes& b) : p(b.data()), n(b.size()) {}  // NOLINT: parts are given inline
  Part(const Digest& d) : p(d.data()), n(d.size()) {}      // NOLINT
  Part(const Secret32& s) : p(s.data()), n(s.size()) {}    // NOLINT
};

inline tcm::Bytes Be32(uint32_t v) { return tcm::Writer().u32(v).take(); }
inline tcm::Bytes Be64(uint64_t v) { return tcm::Writer().u64(v).take(); }

inline Digest Sm3(std::initializer_list<Part> parts) {
  SM3_CTX ctx;
  sm3_init(&ctx);
  for (const Part& part : parts)
    if (part.n) sm3_update(&ctx, part.p, part.n);
  Digest d{};
  sm3_final(&ctx, d.data());
  return d;
}

// HMAC-SM3 keyed with `key` over the joined parts; the joined message is wiped afterwards (it may
// hold a secret, as the pad's input does).
inline void HmacSm3(const Secret32& key, std::initializer_list<Part> parts, uint8_t out[kSecretSize]) {
  size_t total = 0;
  for (const Part& part : parts) total += part.n;
  SecureBytes message(total);
  size_t at = 0;
  for (const Part& part : parts) {
    if (part.n) std::memcpy(message.data() + at, part.p, part.n);
    at += part.n;
  }
  sm3_hmac(message.data(), message.size(), key.data(), key.size(), out);
}

}  // namespace detail
}  // namespace provhub
