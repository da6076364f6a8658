// Reading a fuzz input as a stream of small values; past its end every read gives zeros (or the
// fallback asked for), so that any prefix of an input is itself a complete input.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tcm/bytes.h"

namespace tcmdrv::fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  uint8_t u8(uint8_t fallback = 0) {
    if (!n_) return fallback;
    --n_;
    return *p_++;
  }
  // Little-endian; the reads are sequenced (the operands of | are not).
  uint16_t u16() {
    uint16_t low = u8();
    return static_cast<uint16_t>(low | u8() << 8);
  }
  uint32_t u32() {
    uint32_t low = u16();
    return low | uint32_t{u16()} << 16;
  }
  // Up to n bytes, fewer when the input ends.
  tcm::Bytes bytes(size_t n) {
    if (n > n_) n = n_;
    tcm::Bytes out(p_, p_ + n);
    p_ += n;
    n_ -= n;
    return out;
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

}  // namespace tcmdrv::fuzz
