// The lenient base64 decoder over any bytes: it reads no further than the given length (the
// text sits in an unterminated buffer of exactly that size), its size query gives the length the
// real call writes, a capacity one short writes nothing, and encoding then decoding any bytes
// gives them back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bridgesvc/c_string.h"
#include "bridgesvc/nbase64.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckDecode(const CNBase64& coder, const char* text, std::int32_t length) {
  std::int32_t size = 0;
  const bool emptyResult = coder.Decode(text, length, nullptr, &size);
  Check(size >= 0 && size <= length);
  if (emptyResult) Check(size == 0);
  if (size == 0) return;  // malformed, or no whole byte

  // The real call into a buffer of exactly the reported size.
  std::unique_ptr<unsigned char[]> out(new unsigned char[static_cast<std::size_t>(size)]);
  std::int32_t capacity = size;
  Check(coder.Decode(text, length, out.get(), &capacity));
  Check(capacity == size);

  // One byte short: refused, nothing written, the size reported again.
  std::unique_ptr<unsigned char[]> shortOut(new unsigned char[static_cast<std::size_t>(size)]);
  std::memset(shortOut.get(), 0x5a, static_cast<std::size_t>(size));
  capacity = size - 1;
  Check(!coder.Decode(text, length, shortOut.get(), &capacity));
  Check(capacity == size);
  for (std::int32_t i = 0; i < size; ++i) Check(shortOut[i] == 0x5a);

  // The decoded bytes survive a trip through the encoder and back.
  C_String text2;
  Check(coder.EncodeToString(out.get(), size, text2));
  C_String again;
  Check(coder.DecodeToString(text2.GetText(), again));
  Check(again.GetLength() == size && std::memcmp(again.GetData(), out.get(), static_cast<std::size_t>(size)) == 0);
}

void CheckRoundTrip(const CNBase64& coder, const std::uint8_t* data, std::int32_t n) {
  C_String text;
  Check(coder.EncodeToString(data, n, text));
  Check(text.GetLength() == (n + 2) / 3 * 4);
  C_String back;
  Check(coder.DecodeToString(text.GetText(), back));
  Check(back.GetLength() == n && std::memcmp(back.GetData(), data, static_cast<std::size_t>(n)) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  const auto length = static_cast<std::int32_t>(size);
  // An exact-size copy without terminator: any read past it is an out-of-bounds read.
  std::unique_ptr<char[]> text(new char[size]);
  std::memcpy(text.get(), data, size);
  const CNBase64 coder;
  CheckDecode(coder, text.get(), length);
  CheckRoundTrip(coder, data, length);
  return 0;
}
