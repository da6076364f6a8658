// Big-endian loads and stores and rotations shared by the hash and cipher code. Written as
// plain shifts: every compiler we use turns them into single byte-swapping loads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace alg_detail {

inline uint32_t load_be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
}

inline void store_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

inline constexpr uint32_t rotl32(uint32_t x, unsigned n) {
  return n == 0 ? x : (x << n) | (x >> (32 - n));
}

}  // namespace alg_detail
