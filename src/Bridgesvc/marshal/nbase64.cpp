#include "bridgesvc/nbase64.h"

#include <array>
#include <cstring>
#include <limits>
#include <utility>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';

// Character -> six-bit value, or -1 for characters the decoder skips. A space stands for "+"
// (a "+" that went through form or URL decoding on the way). Built at compile time, so there is
// nothing to initialise or race on at run time.
constexpr std::array<std::int16_t, 256> MakeDecodeTable() {
  std::array<std::int16_t, 256> table{};
  for (auto& entry : table) entry = -1;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int16_t>(i);
  table[static_cast<unsigned char>(' ')] = 62;
  return table;
}
constexpr std::array<std::int16_t, 256> kDecodeTable = MakeDecodeTable();

std::int32_t EncodedLength(std::int32_t n) { return (n / 3 + (n % 3 != 0 ? 1 : 0)) * 4; }

void EncodeInto(const unsigned char* data, std::int32_t n, char* out) {
  std::int32_t i = 0;
  for (; n - i >= 3; i += 3) {
    const unsigned b0 = data[i], b1 = data[i + 1], b2 = data[i + 2];
    *out++ = kAlphabet[b0 >> 2];
    *out++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *out++ = kAlphabet[((b1 & 15) << 2) | (b2 >> 6)];
    *out++ = kAlphabet[b2 & 63];
  }
  if (n - i == 1) {
    const unsigned b0 = data[i];
    *out++ = kAlphabet[b0 >> 2];
    *out++ = kAlphabet[(b0 & 3) << 4];
    *out++ = kPad;
    *out++ = kPad;
  } else if (n - i == 2) {
    const unsigned b0 = data[i], b1 = data[i + 1];
    *out++ = kAlphabet[b0 >> 2];
    *out++ = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
    *out++ = kAlphabet[(b1 & 15) << 2];
    *out++ = kPad;
  }
}

struct WalkResult {
  bool wellFormed;
  std::int32_t length;  // bytes completed
};

// One pass over the text: with out null it only measures, otherwise it writes the bytes too.
// Each accepted character gives six bits; by its place in the group of four it starts, completes
// or continues a byte. Bits of an incomplete last group are dropped.
WalkResult WalkText(const char* text, std::int32_t textLength, unsigned char* out) {
  std::int32_t produced = 0;
  unsigned phase = 0;    // accepted characters modulo 4
  unsigned pending = 0;  // high bits of the byte being built
  for (std::int32_t i = 0; i < textLength; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) break;
    if (c == kPad) {
      // A group cut short after one character (or before any) cannot carry a byte.
      if (phase <= 1) return {false, 0};
      break;
    }
    const int value = kDecodeTable[c];
    if (value < 0) continue;
    const auto v = static_cast<unsigned>(value);
    unsigned completed = 0;
    bool hasByte = true;
    switch (phase) {
      case 0:
        pending = v << 2;
        hasByte = false;
        break;
      case 1:
        completed = pending | (v >> 4);
        pending = (v << 4) & 0xff;
        break;
      case 2:
        completed = pending | (v >> 2);
        pending = (v << 6) & 0xff;
        break;
      default:
        completed = pending | v;
        break;
    }
    if (hasByte) {
      if (out != nullptr) out[produced] = static_cast<unsigned char>(completed);
      ++produced;
    }
    phase = (phase + 1) & 3;
  }
  return {true, produced};
}

bool ValidCapacity(const void* out, const std::int32_t* capacity) {
  return capacity != nullptr && *capacity >= 0 && (out != nullptr || *capacity == 0);
}

// Length of a C text if it fits a 32-bit signed length, else -1.
std::int32_t TextLength(const char* text) {
  const std::size_t length = std::strlen(text);
  if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return -1;
  return static_cast<std::int32_t>(length);
}

}  // namespace

bool CNBase64::Encode(const unsigned char* data, std::int32_t n, char* out, std::int32_t* capacity) const {
  if (data == nullptr || n <= 0 || n > kMaxEncodeInput || !ValidCapacity(out, capacity)) return false;
  const std::int32_t length = EncodedLength(n);
  if (*capacity < length) {
    *capacity = length;
    return false;
  }
  EncodeInto(data, n, out);
  *capacity = length;
  return true;
}

bool CNBase64::Decode(const char* text, std::int32_t textLength, unsigned char* out, std::int32_t* capacity) const {
  if (text == nullptr || textLength < 0 || !ValidCapacity(out, capacity)) return false;
  const WalkResult measured = WalkText(text, textLength, nullptr);
  if (!measured.wellFormed) {
    *capacity = 0;
    return false;
  }
  if (*capacity < measured.length) {
    *capacity = measured.length;
    return false;
  }
  if (measured.length > 0) WalkText(text, textLength, out);
  *capacity = measured.length;
  return true;
}

bool CNBase64::EncodeToString(const unsigned char* data, std::int32_t n, C_String& out) const {
  if (data == nullptr || n <= 0) return false;
  std::int32_t size = 0;
  Encode(data, n, nullptr, &size);
  if (size <= 0) return false;
  C_String result;  // zero-filled, with zero bytes after the text
  if (!result.Alloc(size)) return false;
  std::int32_t written = size;
  if (!Encode(data, n, reinterpret_cast<char*>(result.GetBuffer()), &written) || written != size) return false;
  out = std::move(result);
  return true;
}

bool CNBase64::DecodeToString(const char* text, C_String& out) const {
  if (text == nullptr || *text == '\0') return false;
  const std::int32_t textLength = TextLength(text);
  if (textLength < 0) return false;
  std::int32_t size = 0;
  Decode(text, textLength, nullptr, &size);
  if (size <= 0) return false;  // malformed, or no whole byte
  C_String result;
  if (!result.Alloc(size)) return false;
  std::int32_t written = size;
  if (!Decode(text, textLength, result.GetBuffer(), &written) || written != size) return false;
  out = std::move(result);
  return true;
}
