// The random sources: SEAL keystream and its request sizes, and the FIPS 186-2 generator.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>

#include "alg/random.h"
#include "alg/sha1.h"
#include "vectors.h"

using alg_vectors::hex;

namespace {
std::vector<uint32_t> words(const uint8_t* p, size_t n) {
  std::vector<uint32_t> w(n / 4);
  std::memcpy(w.data(), p, n);  // the keystream is stored in host order
  return w;
}
}  // namespace

// The keystream of the SEAL 3.0 paper's test key (the SHA-1 initial value as key) and
// position 0x013577af.
TEST(Seal, PublishedKeystreamStart) {
  const tcm::Bytes key = hex("67452301efcdab8998badcfe10325476c3d2e1f0");
  SEAL_TABLES tables;
  ASSERT_EQ(seal_init_tables(key.data(), &tables), 0);
  uint8_t out[16];
  ASSERT_EQ(seal_keystream(&tables, 0x013577af, 128, out), 0);
  EXPECT_EQ(words(out, 16), (std::vector<uint32_t>{0x37a00595, 0x9b84c49c, 0xa4be1e05, 0x0673530f}));
}

TEST(Seal, KeystreamLengthsAndLimits) {
  const tcm::Bytes key = hex("0102030405060708090a0b0c0d0e0f1011121314");
  SEAL_TABLES tables;
  ASSERT_EQ(seal_init_tables(key.data(), &tables), 0);
  EXPECT_EQ(seal_init_tables(key.data(), nullptr), 1);
  // Whole 16-byte steps: 129 bits write 32 bytes, and a longer stream starts with a shorter one.
  std::vector<uint8_t> a(48, 0xAA), b(2048 + 16, 0xAA);
  ASSERT_EQ(seal_keystream(&tables, 7, 129, a.data()), 0);
  EXPECT_EQ(a[32], 0xAA);
  ASSERT_EQ(seal_keystream(&tables, 7, 2048 * 8, b.data()), 0);  // crosses into the second l
  EXPECT_EQ(0, std::memcmp(a.data(), b.data(), 32));
  EXPECT_EQ(b[2048], 0xAA);
  EXPECT_NE(0, std::memcmp(b.data(), b.data() + 1024, 1024));
  // Beyond what R supports, or negative: refused, nothing written.
  EXPECT_EQ(seal_keystream(&tables, 7, SEAL_MAX_BITS + 1, a.data()), 1);
  EXPECT_EQ(seal_keystream(&tables, 7, -1, a.data()), 1);
  std::vector<uint8_t> all(SEAL_MAX_BITS / 8);
  EXPECT_EQ(seal_keystream(&tables, 7, SEAL_MAX_BITS, all.data()), 0);
}

// A request builds only the table words its keystream reads; the keystream must be the one the
// whole tables give. Words left unbuilt are filled with a pattern here, so a word read but not
// built changes the output.
TEST(Seal, TablesBuiltForARequestGiveTheWholeTablesKeystream) {
  const tcm::Bytes key = hex("0102030405060708090a0b0c0d0e0f1011121314");
  SEAL_TABLES whole;
  ASSERT_EQ(seal_init_tables(key.data(), &whole), 0);
  for (const int32_t bits : {8, 128, 129, 256, 8064, 8192, 8193, 16384, 3 * 8192 + 1, SEAL_MAX_BITS}) {
    SEAL_TABLES part;
    std::memset(&part, 0x5C, sizeof part);
    ASSERT_EQ(seal_init_tables_for(key.data(), &part, bits), 0) << bits;
    const size_t bytes = (static_cast<size_t>(bits) + 127) / 128 * 16;
    std::vector<uint8_t> expected(bytes), got(bytes);
    ASSERT_EQ(seal_keystream(&whole, 0x2468ace1, bits, expected.data()), 0);
    ASSERT_EQ(seal_keystream(&part, 0x2468ace1, bits, got.data()), 0);
    EXPECT_EQ(got, expected) << bits << " bits";
  }
  SEAL_TABLES part;
  EXPECT_EQ(seal_init_tables_for(key.data(), &part, SEAL_MAX_BITS + 1), 1);
  EXPECT_EQ(seal_init_tables_for(key.data(), &part, -1), 1);
  EXPECT_EQ(seal_init_tables_for(nullptr, &part, 128), 1);
}

namespace {
// The first word of `got` (n words) that is not as it should be after a request: the first
// `needed` words as the whole tables have them, the rest still `canary`. n when all are.
size_t FirstWrongWord(const uint32_t* got, const uint32_t* built, size_t needed, size_t n, uint32_t canary) {
  for (size_t i = 0; i < n; ++i) {
    if (got[i] != (i < needed ? built[i] : canary)) return i;
  }
  return n;
}
}  // namespace

// A request writes no table word its keystream does not read. S and R lie one after the other in
// the one struct, so a word count too large for S writes into R (and R's own count writes the
// rest of R), out of any sanitizer's sight, and the keystream stays right. The words read: all of
// T; of S four for each 128 bits of the first 8192 bits, all of it once a second 8192 begin; of R
// four for each 8192 bits begun.
TEST(Seal, TablesBuiltForARequestLeaveTheWordsItDoesNotReadUnwritten) {
  const tcm::Bytes key = hex("0102030405060708090a0b0c0d0e0f1011121314");
  SEAL_TABLES whole;
  ASSERT_EQ(seal_init_tables(key.data(), &whole), 0);
  constexpr uint32_t kCanary = 0xA5C3E1F0;
  struct Case {
    int32_t bits;
    size_t sWords, rWords;
  } cases[] = {
      {0, 0, 0},        {8, 4, 4},         {128, 4, 4},        {129, 8, 4},
      {8064, 252, 4},   {8065, 256, 4},    {8192, 256, 4},     {8193, 256, 8},
      {12288, 256, 8},  {16384, 256, 8},   {16385, 256, 12},   {3 * 8192 + 1, 256, 16},
      {SEAL_MAX_BITS - 8192, 256, 252},    {SEAL_MAX_BITS, 256, 256},
  };
  for (const Case& c : cases) {
    SEAL_TABLES part;
    std::fill(std::begin(part.t), std::end(part.t), kCanary);
    std::fill(std::begin(part.s), std::end(part.s), kCanary);
    std::fill(std::begin(part.r), std::end(part.r), kCanary);
    ASSERT_EQ(seal_init_tables_for(key.data(), &part, c.bits), 0) << c.bits;
    EXPECT_EQ(FirstWrongWord(part.t, whole.t, 512, 512, kCanary), 512u) << c.bits << " bits: T";
    EXPECT_EQ(FirstWrongWord(part.s, whole.s, c.sWords, 256, kCanary), 256u) << c.bits << " bits: S";
    EXPECT_EQ(FirstWrongWord(part.r, whole.r, c.rWords, 256, kCanary), 256u) << c.bits << " bits: R";
  }
}

TEST(SealRandom, RequestSizes) {
  uint8_t out[40];
  std::memset(out, 0xAA, sizeof out);
  ASSERT_EQ(seal_random(256, out), 0);
  EXPECT_EQ(out[32], 0xAA);
  std::memset(out, 0xAA, sizeof out);
  ASSERT_EQ(seal_random(0, out), 0);
  ASSERT_EQ(seal_random(7, out), 0);
  for (uint8_t b : out) EXPECT_EQ(b, 0xAA);
  // 8 bits: exactly one byte, the rest untouched (some draw must change it from 0xAA).
  bool changed = false;
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(seal_random(8, out), 0);
    changed |= out[0] != 0xAA;
    EXPECT_EQ(out[1], 0xAA);
  }
  EXPECT_TRUE(changed);
  ASSERT_EQ(seal_random(100, out), 0);  // 12 bytes from a 16-byte step
  EXPECT_EQ(out[12], 0xAA);
  EXPECT_EQ(seal_random(-8, out), 1);
  EXPECT_EQ(seal_random(SEAL_MAX_BITS + 8, out), 1);
  EXPECT_EQ(seal_random(INT32_MAX, out), 1);
  EXPECT_EQ(seal_random(64, nullptr), 1);
  EXPECT_EQ(out[12], 0xAA);
}

TEST(SealRandom, RequestsDoNotRepeat) {
  std::set<tcm::Bytes> seen;
  for (int i = 0; i < 64; ++i) {
    tcm::Bytes b(32);
    ASSERT_EQ(seal_random_bits(b.data()), 0);
    EXPECT_TRUE(seen.insert(b).second);
  }
}

TEST(Fips186, CounterGeneratorIsDeterministicAndLeavesTheKey) {
  const uint32_t xkey[5] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210, 0xf0e1d2c3};
  uint32_t copy[5];
  std::memcpy(copy, xkey, sizeof copy);
  uint8_t a[60], b[60], c[45];
  sha1_counter_generator(a, 60, copy);
  sha1_counter_generator(b, 60, copy);
  EXPECT_EQ(0, std::memcmp(a, b, 60));
  EXPECT_EQ(0, std::memcmp(copy, xkey, sizeof copy));
  sha1_counter_generator(c, 45, copy);  // two whole blocks and 5 bytes of a third
  EXPECT_EQ(0, std::memcmp(a, c, 45));

  // Block 1 is G of the key advanced by block 0: XKEY + x0 + 1.
  uint32_t next[5];
  std::memcpy(next, xkey, sizeof next);
  sha1_generator_update_key(next, a, 5);
  uint8_t second[20];
  sha1_counter_generator(second, 20, next);
  EXPECT_EQ(0, std::memcmp(second, a + 20, 20));
}

TEST(Fips186, KeyUpdateCarries) {
  uint32_t all[5] = {0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff};
  const uint8_t zero[20] = {0};
  sha1_generator_update_key(all, zero, 5);
  for (uint32_t w : all) EXPECT_EQ(w, 0u);

  uint32_t k[5] = {1, 2, 3, 4, 0};
  sha1_generator_update_key(k, zero, 5);
  EXPECT_EQ(k[4], 1u);
  EXPECT_EQ(k[0], 1u);
  EXPECT_EQ(k[3], 4u);

  uint32_t c[5] = {0, 0, 0, 0xffffffff, 0xfffffffe};
  uint8_t one[20] = {0};
  const uint32_t oneWord = 1;
  std::memcpy(one + 16, &oneWord, 4);  // x word 4 = 1 in host order
  sha1_generator_update_key(c, one, 5);  // 0xfffffffe + 1 + 1 carries twice
  EXPECT_EQ(c[4], 0u);
  EXPECT_EQ(c[3], 0u);
  EXPECT_EQ(c[2], 1u);
}

TEST(Fips186, GIsTheBareCompressionFunction) {
  // No length padding: G of an all-zero block is one compression from the standard initial value.
  const uint8_t block[64] = {0};
  uint8_t g[20];
  sha1_g(g, block, 64);
  uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  sha1_compress(h, block);
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(uint32_t(g[4 * i]) << 24 | g[4 * i + 1] << 16 | g[4 * i + 2] << 8 | g[4 * i + 3], h[i]);
  // Data beyond the last whole block is not used.
  uint8_t longer[70] = {0};
  longer[69] = 1;
  uint8_t g2[20];
  sha1_g(g2, longer, sizeof longer);
  EXPECT_EQ(0, std::memcmp(g, g2, 20));
}

TEST(PlatformRandom, FillsAndDiffers) {
  uint8_t a[64] = {0}, b[64] = {0};
  ASSERT_TRUE(platform_random_bytes(a, sizeof a));
  ASSERT_TRUE(platform_random_bytes(b, sizeof b));
  EXPECT_NE(0, std::memcmp(a, b, 64));
  EXPECT_TRUE(platform_random_bytes(a, 0));
}
