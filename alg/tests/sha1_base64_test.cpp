// SHA-1 against the FIPS 180 examples, and base64 against RFC 4648.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include "alg/base64.h"
#include "alg/sha1.h"
#include "sha1_paths.h"

namespace {
std::string sha1Hex(const std::string& m, size_t piece = 0) {
  CEncAlg alg;
  SHA1_CONTEXT ctx;
  alg.Sha1Init(&ctx);
  const auto* p = reinterpret_cast<const uint8_t*>(m.data());
  if (piece == 0) {
    alg.Sha1Update(&ctx, p, m.size());
  } else {
    for (size_t i = 0; i < m.size(); i += piece) alg.Sha1Update(&ctx, p + i, std::min(piece, m.size() - i));
  }
  uint8_t d[20];
  alg.Sha1Final(d, &ctx);
  return tcm::toHex(d, 20);
}
}  // namespace

TEST(Sha1, Fips180Examples) {
  EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(sha1Hex(std::string(1000000, 'a'), 4096), "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
}

TEST(Sha1, PiecesGiveTheSameDigest) {
  std::string m(64, '\0');
  for (int i = 0; i < 64; ++i) m[i] = static_cast<char>(i * 3);
  CEncAlg alg;
  SHA1_CONTEXT ctx;
  alg.Sha1Init(&ctx);
  alg.Sha1Update(&ctx, reinterpret_cast<const uint8_t*>(m.data()), 1);
  alg.Sha1Update(&ctx, reinterpret_cast<const uint8_t*>(m.data()), 0);
  alg.Sha1Update(&ctx, reinterpret_cast<const uint8_t*>(m.data()) + 1, 63);
  uint8_t d[20];
  alg.Sha1Final(d, &ctx);
  EXPECT_EQ(tcm::toHex(d, 20), sha1Hex(m));
  for (size_t piece : {1u, 7u, 55u, 56u, 63u, 65u}) EXPECT_EQ(sha1Hex(m + m + m, piece), sha1Hex(m + m + m));
}

#if SHA1_HAS_EXTENSIONS_PATH
namespace {
// One CPUID feature bit (of subleaf 0 of its leaf).
struct CpuidFeature {
  const char* name;
  unsigned leaf;
  char reg;  // 'b', 'c' or 'd'
  unsigned bit;
};
// What the SHA path executes, by the bit positions of the processor manuals.
constexpr CpuidFeature kShaPathFeatures[] = {
    {"SSSE3", 1, 'c', 9},
    {"SSE4.1", 1, 'c', 19},
    {"SHA", 7, 'b', 29},
};

bool CpuidHas(const CpuidFeature& f) {
  if (__get_cpuid_max(0, nullptr) < f.leaf) return false;
  unsigned a = 0, b = 0, c = 0, d = 0;
  __cpuid_count(f.leaf, 0, a, b, c, d);
  const unsigned value = f.reg == 'b' ? b : f.reg == 'c' ? c : d;
  return ((value >> f.bit) & 1u) != 0;
}

// Whether this processor has every instruction the SHA path uses, read straight from CPUID here,
// apart from the library's own check; `found` lists what it has and lacks.
bool CpuidShowsShaPath(std::string& found) {
  bool all = true;
  for (const CpuidFeature& f : kShaPathFeatures) {
    const bool has = CpuidHas(f);
    found += std::string(has ? " +" : " -") + f.name;
    all = all && has;
  }
  return all;
}
}  // namespace

// The library's check against CPUID as read here: with a wrong feature bit in the check, the
// comparison below would still run, and the library would never take the instructions (or take
// them where they are missing).
TEST(Sha1, TheProcessorCheckAgreesWithCpuid) {
  std::string found;
  EXPECT_EQ(sha1_has_extensions(), CpuidShowsShaPath(found)) << "CPUID:" << found;
}
#endif

// The FIPS 180 examples above run through whichever form of the compression function this
// processor takes; where it has the SHA instructions (by CPUID as read here, not by the library's
// check), both forms must agree on every input: blocks of zeros, of ones, of random bytes, from
// random chaining words, and chained.
TEST(Sha1, TheProcessorsInstructionsGiveThePortableResult) {
#if !SHA1_HAS_EXTENSIONS_PATH
  GTEST_SKIP() << "no SHA instruction path in this build";
#else
  std::string found;
  if (!CpuidShowsShaPath(found)) GTEST_SKIP() << "no SHA instructions on this processor:" << found;
  std::mt19937 rng(180);
  uint32_t chainedPortable[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
  uint32_t chainedInstructions[5];
  std::memcpy(chainedInstructions, chainedPortable, sizeof chainedPortable);
  for (int i = 0; i < 2000; ++i) {
    uint8_t block[64];
    for (auto& b : block) b = static_cast<uint8_t>(i == 0 ? 0x00 : i == 1 ? 0xFF : rng());
    uint32_t portable[5], instructions[5];
    for (auto& w : portable) w = i < 2 ? 0xFFFFFFFFu * static_cast<uint32_t>(i) : static_cast<uint32_t>(rng());
    std::memcpy(instructions, portable, sizeof portable);
    sha1_compress_portable(portable, block);
    sha1_compress_extensions(instructions, block);
    ASSERT_EQ(std::memcmp(portable, instructions, sizeof portable), 0) << "block " << i;
    sha1_compress_portable(chainedPortable, block);
    sha1_compress_extensions(chainedInstructions, block);
    ASSERT_EQ(std::memcmp(chainedPortable, chainedInstructions, sizeof chainedPortable), 0) << "chain at " << i;
  }
#endif
}

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string, std::string> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                       {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
                                                       {"foobar", "Zm9vYmFy"}};
  CBase64 b64;
  for (const auto& c : cases) {
    EXPECT_EQ(b64.Encode(reinterpret_cast<const uint8_t*>(c.first.data()), c.first.size()), c.second);
    tcm::Bytes out;
    EXPECT_EQ(b64.Decode(c.second, out), c.first.size());
    EXPECT_EQ(std::string(out.begin(), out.end()), c.first);
  }
  const uint8_t all[3] = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(b64.Encode(all, 3), "+/+/");
}

TEST(Base64, DecoderSkipsPaddingAndStopsAtForeignCharacters) {
  CBase64 b64;
  tcm::Bytes out = {1, 2, 3};
  EXPECT_EQ(b64.Decode("Zm9v!YmFy", out), 3u);  // stops at '!'
  EXPECT_EQ(std::string(out.begin(), out.end()), "foo");
  EXPECT_EQ(b64.Decode("Zm=9v", out), 3u);  // '=' is skipped
  EXPECT_EQ(b64.Decode("Z", out), 0u);      // 6 bits make no byte
  std::string high = "Zm9v";
  high[1] = static_cast<char>('m' | 0x80);
  EXPECT_EQ(b64.Decode(high, out), 0u);
  // Every byte value round-trips.
  tcm::Bytes data(256);
  for (int i = 0; i < 256; ++i) data[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(b64.Decode(b64.Encode(data.data(), data.size()), out), data.size());
  EXPECT_EQ(out, data);
}
