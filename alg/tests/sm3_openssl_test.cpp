// SM3, HMAC-SM3 and the KDF against OpenSSL over tables of lengths and split points; the pinned
// values of the portable tests are checked here too.
#include <gtest/gtest.h>

#include "alg/sm3.h"
#include "openssl_ref.h"
#include "vectors.h"

// The lengths straddle the padding limits, and 65537 spans many blocks and is not a multiple of
// 64.
TEST(Sm3VsOpenssl, LengthsAndRandomSplits) {
  std::mt19937_64 rng(1);
  for (size_t len : {0u, 1u, 2u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 127u, 128u, 129u, 1000u, 4096u, 65537u}) {
    const tcm::Bytes m = ref::randomBytes(rng, len);
    tcm::Bytes ours(32);
    sm3_hash(m.data(), m.size(), ours.data());
    const tcm::Bytes want = ref::sm3(m);
    ASSERT_EQ(ours, want) << len;
    for (int round = 0; round < 8; ++round) {
      SM3_CTX ctx;
      sm3_init(&ctx);
      size_t at = 0;
      while (at < len) {
        // Pieces are 0 to 149 bytes, so zero-length updates occur and a single update can cross
        // two block boundaries; the loop ends because a nonzero piece eventually comes.
        const size_t piece = std::min<size_t>(len - at, rng() % 150);
        sm3_update(&ctx, m.data() + at, piece);
        at += piece;
      }
      tcm::Bytes split(32);
      sm3_final(&ctx, split.data());
      ASSERT_EQ(split, want) << len;
    }
  }
  // The reference itself is checked against the pinned "abc" value, so an agreement between the
  // two cannot come from a shared error.
  const std::string abc = "abc";
  EXPECT_EQ(tcm::toHex(ref::sm3(tcm::Bytes(abc.begin(), abc.end()))), alg_vectors::kSm3Abc);
}

TEST(Sm3VsOpenssl, Hmac) {
  std::mt19937_64 rng(2);
  // Keys shorter than, equal to and longer than the 64-byte block cover the padded-key and
  // hashed-key paths.
  for (size_t klen : {0u, 1u, 16u, 32u, 63u, 64u, 65u, 100u, 200u})
    for (size_t mlen : {0u, 1u, 32u, 64u, 100u, 1000u}) {
      const tcm::Bytes key = ref::randomBytes(rng, klen), msg = ref::randomBytes(rng, mlen);
      tcm::Bytes ours(32);
      ASSERT_EQ(sm3_hmac(msg.data(), msg.size(), key.data(), key.size(), ours.data()), 0);
      ASSERT_EQ(ours, ref::hmacSm3(key, msg)) << klen << "/" << mlen;
    }
  // The pinned HMAC values used by the portable tests are recomputed with OpenSSL here.
  const std::string fox = alg_vectors::kHmacFoxMessage, k = alg_vectors::kHmacFoxKey;
  EXPECT_EQ(tcm::toHex(ref::hmacSm3(tcm::Bytes(k.begin(), k.end()), tcm::Bytes(fox.begin(), fox.end()))),
            alg_vectors::kHmacFox);
  tcm::Bytes key80(80);
  for (int i = 0; i < 80; ++i) key80[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(tcm::toHex(ref::hmacSm3(key80, {'a', 'b', 'c'})), alg_vectors::kHmacLongKeyAbc);
}

// OpenSSL's X9.63 KDF with SM3 and no shared info is the SM2 KDF.
TEST(Sm3VsOpenssl, Kdf) {
  std::mt19937_64 rng(3);
  for (size_t zlen : {1u, 20u, 64u, 100u})
    for (int32_t klen : {1, 16, 31, 32, 33, 63, 64, 65, 100, 1000}) {
      const tcm::Bytes z = ref::randomBytes(rng, zlen);
      tcm::Bytes ours(static_cast<size_t>(klen));
      ASSERT_EQ(sm3_kdf(ours.data(), klen, z.data(), z.size()), 0);
      ASSERT_EQ(ours, ref::kdf(z, static_cast<size_t>(klen))) << zlen << "/" << klen;
    }
  tcm::Bytes z64(64);
  for (int i = 0; i < 64; ++i) z64[i] = static_cast<uint8_t>(i);
  // The pinned 50-byte KDF output used by the portable test is confirmed by OpenSSL.
  EXPECT_EQ(tcm::toHex(ref::kdf(z64, 50)), alg_vectors::kKdf50);
}
