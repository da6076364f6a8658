// The core service's base64 coder: RFC 4648 alphabet, "=" padding, no line breaks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "tcm/bytes.h"

class CBase64 {
 public:
  CBase64() = default;
  virtual ~CBase64() = default;

  // Decodes text into out (replacing its content): every alphabet character gives 6 bits,
  // "=" is skipped, and decoding stops at the first character outside the alphabet. Bits of an
  // incomplete last byte are dropped. Returns the number of bytes written.
  virtual size_t Decode(const std::string& text, tcm::Bytes& out);
  // The bytes as base64 text padded with "=" to a multiple of 4 characters.
  virtual std::string Encode(const uint8_t* data, size_t length);
};
