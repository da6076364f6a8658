// The broker's text decoding as the automation side runs it: the caller's bytes are held in a
// C_String (content, then four zero bytes) and its C text is decoded with DecodeToString. Any
// bytes, NULs included. The C text ends at the first zero byte of the content; the decoded bytes
// equal those of a plain reference decoder written here from the coder's rules, and a text that
// decodes to nothing leaves the output as it was.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bridgesvc/c_string.h"
#include "bridgesvc/nbase64.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

// The coder's rules, one bit at a time: up to the first zero byte, "A-Za-z0-9+/" and the space
// (for "+") give six bits each, other characters are skipped, "=" ends the text (malformed after
// 0 or 1 characters of a group), and bits short of a whole byte at the end are dropped.
bool ReferenceDecode(const char* text, std::vector<std::uint8_t>& out) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<int> bits;
  std::size_t accepted = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '=') {
      if (accepted % 4 <= 1) return false;
      break;
    }
    const char c = *p == ' ' ? '+' : *p;
    const char* at = std::strchr(kAlphabet, c);
    if (at == nullptr) continue;
    const int value = static_cast<int>(at - kAlphabet);
    for (int b = 5; b >= 0; --b) bits.push_back((value >> b) & 1);
    ++accepted;
  }
  out.clear();
  for (std::size_t i = 0; i + 8 <= bits.size(); i += 8) {
    int byte = 0;
    for (std::size_t b = 0; b < 8; ++b) byte = byte << 1 | bits[i + b];
    out.push_back(static_cast<std::uint8_t>(byte));
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 16)) return 0;
  C_String held;
  Check(held.Set(data, static_cast<std::int32_t>(size)));
  Check(held.GetLength() == static_cast<std::int32_t>(size));
  const char* text = held.GetText();
  const void* zero = size ? std::memchr(data, 0, size) : nullptr;
  const std::size_t textLength = zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data) : size;
  Check(std::strlen(text) == textLength && (textLength == 0 || std::memcmp(text, data, textLength) == 0));

  std::vector<std::uint8_t> expected;
  const bool wellFormed = ReferenceDecode(text, expected);

  const CNBase64 coder;
  C_String out;
  Check(out.SetText("untouched"));
  const bool decoded = coder.DecodeToString(text, out);
  if (!wellFormed || expected.empty()) {
    Check(!decoded && std::strcmp(out.GetText(), "untouched") == 0);
    return 0;
  }
  Check(decoded);
  const auto n = static_cast<std::size_t>(out.GetLength());
  Check(n == expected.size() && std::memcmp(out.GetData(), expected.data(), n) == 0);
  // The content is followed by zero bytes, so the decoded bytes can be read as C text too.
  Check(std::strlen(out.GetText()) <= n);

  // A copy holds the same bytes; the moved-from string is empty.
  C_String copy(out);
  Check(copy.GetLength() == out.GetLength() && std::memcmp(copy.GetData(), out.GetData(), n) == 0);
  C_String moved(std::move(copy));
  Check(moved.GetLength() == out.GetLength() && copy.IsEmpty() && copy.GetData() == nullptr);
  return 0;
}
