// FIPS 186-2 general-purpose random generator with G from the SHA-1 compression function.
#include <cstring>

#include "alg/random.h"
#include "alg/sha1.h"
#include "endian.h"
#include "tcm/bytes.h"

namespace {
constexpr uint32_t kSha1Iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};

// x = G(t, XKEY): the block is the 20 bytes of the working key as stored, then 44 zero bytes.
void nextX(const uint32_t xkey[5], uint8_t x[20]) {
  uint8_t block[64] = {0};
  std::memcpy(block, xkey, 20);
  sha1_g(x, block, sizeof block);
  tcm::secureWipe(block, sizeof block);
}
}  // namespace

void sha1_g(uint8_t out[20], const uint8_t* data, size_t length) {
  uint32_t h[5];
  std::memcpy(h, kSha1Iv, sizeof h);
  for (size_t i = 0; i + 64 <= length; i += 64) sha1_compress(h, data + i);
  for (int k = 0; k < 5; ++k) alg_detail::store_be32(out + 4 * k, h[k]);
  tcm::secureWipe(h, sizeof h);
}

void sha1_generator_update_key(uint32_t xkey[5], const uint8_t x[20], int words) {
  if (words < 1 || words > 5) return;
  uint32_t xw[5];
  std::memcpy(xw, x, sizeof xw);  // host order, as the generator's words are kept
  uint64_t carry = 1;
  for (int k = words - 1; k >= 0; --k) {
    const uint64_t sum = static_cast<uint64_t>(xkey[k]) + xw[k] + carry;
    xkey[k] = static_cast<uint32_t>(sum);
    carry = sum >> 32;
  }
  tcm::secureWipe(xw, sizeof xw);
}

void sha1_counter_generator(uint8_t* out, size_t count, const uint32_t xkey[5]) {
  if (count == 0 || out == nullptr || xkey == nullptr) return;
  uint32_t work[5];
  std::memcpy(work, xkey, sizeof work);
  uint8_t x[20];
  size_t done = 0;
  for (; done + 20 <= count; done += 20) {
    nextX(work, x);
    std::memcpy(out + done, x, 20);
    sha1_generator_update_key(work, x, 5);
  }
  if (done < count) {
    nextX(work, x);
    std::memcpy(out + done, x, count - done);
  }
  tcm::secureWipe(x, sizeof x);
  tcm::secureWipe(work, sizeof work);
}
