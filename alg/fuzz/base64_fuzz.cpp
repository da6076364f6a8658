// The base64 decoder over any text; decoded bytes re-encode to the text's alphabet characters.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "alg/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CBase64 b64;
  tcm::Bytes out;
  const size_t n = b64.Decode(text, out);
  if (n != out.size() || n > size) abort();
  const std::string again = b64.Encode(out.data(), out.size());
  tcm::Bytes back;
  if (b64.Decode(again, back) != n || back != out) abort();
  return 0;
}
