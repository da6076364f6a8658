// SM2 input parsing: verification and encryption with any public key, signature and digest
// bytes. Byte 0 chooses the operation and the length variations; nothing may crash, and an
// accepted encryption writes exactly message length + 97 bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "alg/sm2.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || sm2_init_curve() != 0) return 0;
  const uint8_t mode = data[0];
  const uint8_t* p = data + 1;
  size_t n = size - 1;
  if (mode & 1) {
    // verify: key (65), signature (64), digest (32), with lengths possibly cut
    const size_t keyLen = (mode & 2) ? 65 : (n < 65 ? n : 65);
    if (n < keyLen) return 0;
    const uint8_t* key = p;
    p += keyLen;
    n -= keyLen;
    const size_t sigLen = n < 64 ? n : 64;
    const uint8_t* sig = p;
    p += sigLen;
    n -= sigLen;
    const size_t eLen = n < 32 ? n : 32;
    sm2_verify(p, eLen, sig, sigLen, key, keyLen);
  } else {
    // encrypt: key (65) then the message
    if (n < 65) return 0;
    const uint8_t* key = p;
    const uint8_t* msg = p + 65;
    const size_t m = n - 65 > 256 ? 256 : n - 65;
    std::vector<uint8_t> out(m + 97 + 1, 0xAA);
    size_t cap = (mode & 2) ? m + 96 : m + 97;
    const int rc = sm2_encrypt(msg, m, key, 65, out.data(), &cap);
    if (out[m + 97] != 0xAA) abort();
    if (rc == 0 && (cap != m + 97 || out[0] != 0x04 || m == 0)) abort();
    uint8_t z[32];
    sm2_compute_z(msg, m, key, 65, z);
  }
  return 0;
}
