// The SHA-1 pieces of the random sources and CEncAlg against OpenSSL's SHA-1.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>

#include "alg/random.h"
#include "alg/sha1.h"
#include "openssl_ref.h"

namespace {
// OpenSSL's compression function from a chosen chaining value.
void opensslCompress(uint32_t h[5], const uint8_t block[64]) {
  // SHA1_Init sets up a valid context, then the five chaining words are replaced by h, so
  // SHA1_Transform applies one bare compression of block from that chosen value, with no padding
  // or length; the result is copied back into h.
  SHA_CTX c;
  SHA1_Init(&c);
  c.h0 = h[0];
  c.h1 = h[1];
  c.h2 = h[2];
  c.h3 = h[3];
  c.h4 = h[4];
  SHA1_Transform(&c, block);
  h[0] = c.h0;
  h[1] = c.h1;
  h[2] = c.h2;
  h[3] = c.h3;
  h[4] = c.h4;
}
}  // namespace

TEST(RandomVsOpenssl, SealGAndCompression) {
  std::mt19937_64 rng(12);
  for (int i = 0; i < 50; ++i) {
    const tcm::Bytes key = ref::randomBytes(rng, 20);
    const uint32_t j = static_cast<uint32_t>(rng());
    uint32_t h[5];
    // The 20 key bytes are read as five big-endian chaining words, e.g. bytes 01 02 03 04 give
    // word 0x01020304.
    for (int k = 0; k < 5; ++k) h[k] = uint32_t(key[4 * k]) << 24 | key[4 * k + 1] << 16 | key[4 * k + 2] << 8 | key[4 * k + 3];
    uint8_t block[64] = {0};
    // The block holds j big-endian in its first four bytes and zeros after, so seal_g must equal
    // one compression of this block from the key.
    block[0] = static_cast<uint8_t>(j >> 24);
    block[1] = static_cast<uint8_t>(j >> 16);
    block[2] = static_cast<uint8_t>(j >> 8);
    block[3] = static_cast<uint8_t>(j);
    opensslCompress(h, block);
    uint32_t g[5];
    seal_g(key.data(), j, g);
    EXPECT_EQ(0, std::memcmp(g, h, sizeof g));

    const tcm::Bytes data = ref::randomBytes(rng, 64);
    // A chaining value other than the SHA-1 initial one, so sha1_compress is checked from an
    // arbitrary state.
    uint32_t a[5] = {1, 2, 3, 4, 5}, b[5] = {1, 2, 3, 4, 5};
    sha1_compress(a, data.data());
    opensslCompress(b, data.data());
    EXPECT_EQ(0, std::memcmp(a, b, sizeof a));
  }
}

// x_j = G(XKEY_j) with XKEY_(j+1) = XKEY_j + x_j + 1, G being OpenSSL's compression here.
TEST(RandomVsOpenssl, CounterGenerator) {
  std::mt19937_64 rng(13);
  uint32_t xkey[5];
  for (auto& w : xkey) w = static_cast<uint32_t>(rng());
  uint8_t ours[100];
  sha1_counter_generator(ours, sizeof ours, xkey);
  uint32_t work[5];
  std::memcpy(work, xkey, sizeof work);
  // Five 20-byte outputs fill the 100 bytes the generator was asked for.
  for (int j = 0; j < 5; ++j) {
    uint8_t block[64] = {0};
    // The key's 20 bytes as they lie in memory, zero-filled to a 64-byte block, compressed from
    // the SHA-1 initial value.
    std::memcpy(block, work, 20);
    uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    opensslCompress(h, block);
    uint8_t x[20];
    // x is the chaining value written big-endian.
    for (int k = 0; k < 5; ++k) {
      x[4 * k] = static_cast<uint8_t>(h[k] >> 24);
      x[4 * k + 1] = static_cast<uint8_t>(h[k] >> 16);
      x[4 * k + 2] = static_cast<uint8_t>(h[k] >> 8);
      x[4 * k + 3] = static_cast<uint8_t>(h[k]);
    }
    ASSERT_EQ(0, std::memcmp(ours + 20 * j, x, 20)) << j;
    // The key advances from the reference output, so each later block checks the generator's own
    // update as well.
    sha1_generator_update_key(work, x, 5);
  }
}

TEST(RandomVsOpenssl, CEncAlgDigests) {
  std::mt19937_64 rng(14);
  // 55 bytes leave room in one block for the 0x80 byte and the 8-byte length, 56 need a second
  // block, and 0 is the empty message.
  for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 1000u}) {
    const tcm::Bytes m = ref::randomBytes(rng, len);
    uint8_t want[20], got[20];
    SHA1(m.data(), m.size(), want);
    CEncAlg alg;
    SHA1_CONTEXT ctx;
    alg.Sha1Init(&ctx);
    // Two pieces of different sizes, e.g. 65 splits into 21 and 44; for 0 and 1 the first piece is
    // empty.
    alg.Sha1Update(&ctx, m.data(), len / 3);
    alg.Sha1Update(&ctx, m.data() + len / 3, len - len / 3);
    alg.Sha1Final(got, &ctx);
    EXPECT_EQ(0, std::memcmp(want, got, 20)) << len;
  }
}
