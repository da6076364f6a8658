// Padding removal after SMS4-CBC decryption: any ciphertext, key and IV. The first 32 bytes are
// key and IV, the rest the ciphertext. A result is either -1 with the output wiped, or a
// length within the input whose padding bytes are all equal to the pad length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "alg/sms4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 32) return 0;
  const uint8_t* key = data;
  const uint8_t* iv = data + 16;
  const uint8_t* in = data + 32;
  const int len = static_cast<int>(size - 32 > 1 << 16 ? 1 << 16 : size - 32);
  std::vector<uint8_t> out(static_cast<size_t>(len) + 1, 0xAA);
  const int n = sms4_cbc_decrypt_padded(iv, out.data(), len, in, key);
  if (out[static_cast<size_t>(len)] != 0xAA) abort();  // wrote past the output
  if (n == -1) {
    if (len > 0 && len % 16 == 0)
      for (int i = 0; i < len; ++i)
        if (out[static_cast<size_t>(i)] != 0) abort();  // refused plaintext must be wiped
    return 0;
  }
  if (len <= 0 || len % 16 != 0 || n < len - 16 || n >= len) abort();
  const uint8_t pad = static_cast<uint8_t>(len - n);
  for (int i = n; i < len; ++i)
    if (out[static_cast<size_t>(i)] != pad) abort();
  // What was accepted re-encrypts to the same ciphertext.
  std::vector<uint8_t> again(static_cast<size_t>(n) + 16);
  if (n > 0) {
    if (sms4_cbc_encrypt_padded(iv, out.data(), n, again.data(), key) != len) abort();
    if (std::memcmp(again.data(), in, static_cast<size_t>(len)) != 0) abort();
  }
  return 0;
}
