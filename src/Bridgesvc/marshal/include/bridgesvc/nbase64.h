// The base64 coder of the broker's wire: standard alphabet with "+" and "/", "=" padding, no
// line breaks when encoding; a lenient decoder (a space counts as "+", characters outside the
// alphabet are skipped, missing padding is accepted, everything after the first "=" ignored).
// The broker and both proxies use this one coder, so both ends of a call agree.
#pragma once

#include <cstdint>

#include "bridgesvc/c_string.h"

class CNBase64 {
 public:
  // The largest byte count whose encoding still fits a 32-bit signed length.
  static constexpr std::int32_t kMaxEncodeInput = 0x7fffffff / 4 * 3;

  CNBase64() = default;
  virtual ~CNBase64() = default;

  // Both calls take the output capacity in *capacity and report the result's length there.
  // A capacity below that length gives false and writes nothing, so capacity 0 with a null
  // buffer asks for the size. Nothing is terminated. Invalid arguments (null pointers, negative
  // lengths, a null buffer with a capacity) give false and leave *capacity as it was.
  //
  // Encode: false for no data or n = 0 and for n above kMaxEncodeInput.
  bool Encode(const unsigned char* data, std::int32_t n, char* out, std::int32_t* capacity) const;
  // Decode reads at most textLength characters and stops earlier at a zero byte. A "=" after
  // 0 or 1 characters of a group is malformed: false with *capacity = 0.
  bool Decode(const char* text, std::int32_t textLength, unsigned char* out, std::int32_t* capacity) const;

  // The whole result into out; on failure out is left as it was. Encoding fails for no data
  // or n = 0; decoding fails for a null or empty text and for a text that yields no bytes.
  bool EncodeToString(const unsigned char* data, std::int32_t n, C_String& out) const;
  bool DecodeToString(const char* text, C_String& out) const;
};
