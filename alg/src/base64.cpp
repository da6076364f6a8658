// The core service's base64 coder (RFC 4648 alphabet).
#include "alg/base64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Index of each character in the alphabet, -1 for everything else.
struct DecodeTable {
  int8_t v[256];
  // The table is filled at compile time: each byte outside the alphabet maps to -1, which is what
  // makes Decode stop at it.
  constexpr DecodeTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 64; ++i) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
};
constexpr DecodeTable kDecode;

}  // namespace

std::string CBase64::Encode(const uint8_t* data, size_t length) {
  std::string text;
  if (data == nullptr || length == 0) return text;
  // Every 3 input bytes give 4 characters, rounded up: 4 bytes reserve (4 + 2) / 3 * 4 = 8.
  text.reserve((length + 2) / 3 * 4);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < length; ++i) {
    acc = (acc << 8) | data[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      text.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  // One trailing byte leaves 2 bits, shifted left by 4 into one character, then the loop below
  // adds "==".
  if (bits > 0) text.push_back(kAlphabet[(acc << (6 - bits)) & 63]);  // last group zero-filled
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

size_t CBase64::Decode(const std::string& text, tcm::Bytes& out) {
  out.clear();
  out.reserve(text.size() * 3 / 4 + 1);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    // '=' is skipped wherever it appears, and decoding stops at the first other character outside
    // the alphabet, whitespace included; bits left over (fewer than 8) are dropped.
    if (ch == '=') continue;
    const int8_t v = kDecode.v[static_cast<uint8_t>(ch)];
    if (v < 0) break;
    // At most 13 bits are live here (under 8 kept plus 6 new), so keeping 24 loses nothing.
    acc = ((acc << 6) | static_cast<uint32_t>(v)) & 0xFFFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out.size();
}
