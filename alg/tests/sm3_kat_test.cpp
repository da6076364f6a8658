// SM3, its folded output, the KDF and HMAC-SM3 against published and pinned values, and the
// edge cases of padding, split updates and argument checks.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alg/sm3.h"
#include "vectors.h"

using alg_vectors::hex;

namespace {

// Runs the one-shot hash and checks its status with EXPECT rather than ASSERT, so a failing call
// is recorded but the 32-byte buffer is still returned for the comparison that follows.
tcm::Bytes sm3(const tcm::Bytes& m) {
  tcm::Bytes out(32);
  EXPECT_EQ(sm3_hash(m.data(), m.size(), out.data()), 0);
  return out;
}

// Deterministic bytes that do not repeat within short spans, so a misplaced split shows up in the
// digest; byte i is i * 131 + 7 mod 256, e.g. 7, 138, 13 for i = 0, 1, 2.
tcm::Bytes pattern(size_t n) {
  tcm::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 131 + 7);
  return b;
}

}  // namespace

// The 64-byte "abcd" message fills exactly one block, so all of its padding lands in a second
// block.
TEST(Sm3, PublishedValues) {
  EXPECT_EQ(tcm::toHex(sm3({})), alg_vectors::kSm3Empty);
  EXPECT_EQ(tcm::toHex(sm3({'a', 'b', 'c'})), alg_vectors::kSm3Abc);
  std::string abcd;
  for (int i = 0; i < 16; ++i) abcd += "abcd";
  EXPECT_EQ(tcm::toHex(sm3(tcm::Bytes(abcd.begin(), abcd.end()))), alg_vectors::kSm3Abcd16);
  uint8_t out[32];
  // sm3_digest takes the length before the data, the reverse of sm3_hash.
  EXPECT_EQ(sm3_digest(3, reinterpret_cast<const uint8_t*>("abc"), out), 0);
  EXPECT_EQ(tcm::toHex(out, 32), alg_vectors::kSm3Abc);
}

// Every split point of messages around the padding boundaries gives the one-shot digest.
TEST(Sm3, SplitUpdatesMatchOneShot) {
  // The lengths sit on both sides of the padding limits: 55 bytes plus the 0x80 byte and the
  // 8-byte length fill one block exactly, while 56 forces a second block; 119/120 do the same one
  // block later.
  for (size_t len : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 119u, 120u, 128u, 200u}) {
    const tcm::Bytes m = pattern(len);
    const tcm::Bytes whole = sm3(m);
    for (size_t cut1 = 0; cut1 <= len; ++cut1) {
      // cut2 halves what is left after cut1: for len 64 and cut1 10, cut2 = 10 + 27 = 37, so each
      // message goes in as three pieces, any of which may be empty.
      const size_t cut2 = cut1 + (len - cut1) / 2;
      SM3_CTX ctx;
      sm3_init(&ctx);
      sm3_update(&ctx, m.data(), cut1);
      sm3_update(&ctx, m.data() + cut1, cut2 - cut1);
      // An empty update whose pointer sits mid-buffer must change nothing.
      sm3_update(&ctx, m.data() + cut2, 0);
      sm3_update(&ctx, m.data() + cut2, len - cut2);
      tcm::Bytes out(32);
      sm3_final(&ctx, out.data());
      ASSERT_EQ(out, whole) << "len " << len << " cut " << cut1;
    }
  }
}

// The context holds message bytes in its block buffer: final leaves none of them behind, whether
// the last block was partly filled or not.
TEST(Sm3, FinalLeavesTheContextZeroed) {
  // Both partly filled last blocks (1, 63, 100) and an exactly full one (64) are covered.
  for (size_t len : {1u, 63u, 64u, 100u}) {
    const tcm::Bytes m = pattern(len);
    SM3_CTX ctx;
    sm3_init(&ctx);
    sm3_update(&ctx, m.data(), m.size());
    tcm::Bytes out(32);
    sm3_final(&ctx, out.data());
    ASSERT_EQ(out, sm3(m)) << len;
    // Reads the whole SM3_CTX as raw bytes, so chaining state, counters and buffer must all be
    // zero, not just the block buffer.
    const tcm::Bytes left(reinterpret_cast<const uint8_t*>(&ctx), reinterpret_cast<const uint8_t*>(&ctx) + sizeof ctx);
    EXPECT_EQ(left, tcm::Bytes(sizeof ctx, 0)) << len;
  }
}

// The 24-byte output is built from the 32-byte digest read as eight big-endian words, which are
// XORed into six words as laid out in want.
TEST(Sm3, FoldedOutputIsTheTableOfWords) {
  for (size_t len : {0u, 3u, 64u, 100u}) {
    const tcm::Bytes m = pattern(len);
    const tcm::Bytes d = sm3(m);
    uint32_t v[8];
    for (int i = 0; i < 8; ++i) v[i] = uint32_t(d[4 * i]) << 24 | d[4 * i + 1] << 16 | d[4 * i + 2] << 8 | d[4 * i + 3];
    const uint32_t want[6] = {v[0] ^ v[1] ^ v[4], v[1] ^ v[5], v[2] ^ v[6], v[3] ^ v[7], v[2] ^ v[5], v[3] ^ v[6]};
    uint8_t got[24];
    ASSERT_EQ(sm3_hash192(m.data(), m.size(), got), 0);
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(uint32_t(got[4 * i]) << 24 | got[4 * i + 1] << 16 | got[4 * i + 2] << 8 | got[4 * i + 3], want[i]);
  }
}

// Each 32-byte KDF block is SM3(Z || ct), with ct a 32-bit big-endian counter starting at 1.
TEST(Sm3Kdf, CounterBlocksAndLengths) {
  const tcm::Bytes z = pattern(64);
  auto block = [&](uint8_t ct) {
    tcm::Bytes in = z;
    in.insert(in.end(), {0, 0, 0, ct});
    return sm3(in);
  };
  tcm::Bytes out(33);
  ASSERT_EQ(sm3_kdf(out.data(), 32, z.data(), z.size()), 0);
  EXPECT_EQ(tcm::Bytes(out.begin(), out.begin() + 32), block(1));
  // The same buffer is asked for 33 bytes: the first block must be unchanged, and byte 32 must be
  // the first byte of the counter-2 block, so a partial last block is cut short rather than
  // derived differently.
  ASSERT_EQ(sm3_kdf(out.data(), 33, z.data(), z.size()), 0);
  EXPECT_EQ(tcm::Bytes(out.begin(), out.begin() + 32), block(1));
  EXPECT_EQ(out[32], block(2)[0]);

  tcm::Bytes z64(64);
  for (int i = 0; i < 64; ++i) z64[i] = static_cast<uint8_t>(i);
  tcm::Bytes k50(50);
  ASSERT_EQ(sm3_kdf(k50.data(), 50, z64.data(), z64.size()), 0);
  EXPECT_EQ(tcm::toHex(k50), alg_vectors::kKdf50);
}

// A length of 0 succeeds with no output, while a negative length or a null output returns 1; in
// every case the 0xAA bytes stay as they were.
TEST(Sm3Kdf, ZeroAndNegativeLengthsWriteNothing) {
  const tcm::Bytes z = pattern(10);
  tcm::Bytes out(8, 0xAA);
  EXPECT_EQ(sm3_kdf(out.data(), 0, z.data(), z.size()), 0);
  EXPECT_EQ(sm3_kdf(out.data(), -1, z.data(), z.size()), 1);
  EXPECT_EQ(sm3_kdf(out.data(), INT32_MIN, z.data(), z.size()), 1);
  EXPECT_EQ(sm3_kdf(nullptr, 8, z.data(), z.size()), 1);
  EXPECT_EQ(out, tcm::Bytes(8, 0xAA));
}

TEST(Sm3Hmac, PinnedValuesAndKeyRules) {
  uint8_t out[32];
  const std::string fox = alg_vectors::kHmacFoxMessage;
  // The key length is passed explicitly as 3, so only the first three bytes of the key constant
  // are used.
  ASSERT_EQ(sm3_hmac(reinterpret_cast<const uint8_t*>(fox.data()), fox.size(),
                     reinterpret_cast<const uint8_t*>(alg_vectors::kHmacFoxKey), 3, out),
            0);
  EXPECT_EQ(tcm::toHex(out, 32), alg_vectors::kHmacFox);

  // An 80-byte key is longer than the 64-byte block, so it goes through the hashed-key path.
  tcm::Bytes key80(80);
  for (int i = 0; i < 80; ++i) key80[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(sm3_hmac(reinterpret_cast<const uint8_t*>("abc"), 3, key80.data(), key80.size(), out), 0);
  EXPECT_EQ(tcm::toHex(out, 32), alg_vectors::kHmacLongKeyAbc);

  // A key longer than a block is the same as its SM3 digest.
  const tcm::Bytes key65 = pattern(65), msg = pattern(40);
  const tcm::Bytes hashedKey = sm3(key65);
  uint8_t a[32], b[32];
  sm3_hmac(msg.data(), msg.size(), key65.data(), key65.size(), a);
  sm3_hmac(msg.data(), msg.size(), hashedKey.data(), hashedKey.size(), b);
  EXPECT_EQ(0, std::memcmp(a, b, 32));

  // Empty message: SM3(opad || SM3(ipad)).
  const tcm::Bytes key = pattern(20);
  // A 20-byte key is zero-extended to the 64-byte block before it is XORed with the 0x36 and 0x5c
  // pads; the zero bytes leave the pad bytes unchanged.
  tcm::Bytes ipad(64, 0x36), opad(64, 0x5c);
  for (size_t i = 0; i < key.size(); ++i) {
    ipad[i] ^= key[i];
    opad[i] ^= key[i];
  }
  const tcm::Bytes inner = sm3(ipad);
  opad.insert(opad.end(), inner.begin(), inner.end());
  // A null message with length 0 is accepted as the empty message.
  sm3_hmac(nullptr, 0, key.data(), key.size(), a);
  EXPECT_EQ(tcm::Bytes(a, a + 32), sm3(opad));
}
