// SHA-1 (FIPS 180): compression function and the CEncAlg digest helper.
#include "alg/sha1.h"

#include <cstring>

#include "sha1_paths.h"

#include "endian.h"
#include "tcm/bytes.h"

using alg_detail::load_be32;
using alg_detail::rotl32;
using alg_detail::store_be32;

namespace {
constexpr uint32_t kSha1Iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
}

void sha1_compress_portable(uint32_t h[5], const uint8_t block[64]) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) w[t] = load_be32(block + 4 * t);
  for (int t = 16; t < 80; ++t) w[t] = rotl32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  // One round per step; the four stages in loops of their own, so that no step tests its stage.
  auto step = [&](uint32_t f, uint32_t k, uint32_t word) {
    const uint32_t temp = rotl32(a, 5) + f + e + k + word;
    e = d;
    d = c;
    c = rotl32(b, 30);
    b = a;
    a = temp;
  };
  for (int t = 0; t < 20; ++t) step((b & c) | (~b & d), 0x5a827999, w[t]);
  for (int t = 20; t < 40; ++t) step(b ^ c ^ d, 0x6ed9eba1, w[t]);
  for (int t = 40; t < 60; ++t) step((b & c) | (b & d) | (c & d), 0x8f1bbcdc, w[t]);
  for (int t = 60; t < 80; ++t) step(b ^ c ^ d, 0xca62c1d6, w[t]);
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
  tcm::secureWipe(w, sizeof w);
}

#if SHA1_HAS_EXTENSIONS_PATH
// The SHA instructions take four rounds at a time: the chaining words A to D in one register (A in
// the top lane), E added into the top lane of the four message words of the next four rounds.
// The message words of rounds 16 to 79 come four at a time from the four before them.
namespace {

// The byte order of a loaded block reversed: its first big-endian word in the top lane.
__attribute__((target("sha,ssse3,sse4.1"))) inline __m128i LoadWords(const uint8_t* p) {
  const __m128i reverse = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), reverse);
}

}  // namespace

// i686: the caller's stack may be aligned to four bytes only, and this function keeps 16-byte
// values on it.
#if defined(__i386__)
__attribute__((force_align_arg_pointer))
#endif
__attribute__((target("sha,ssse3,sse4.1"))) void sha1_compress_extensions(uint32_t h[5], const uint8_t block[64]) {
  const __m128i abcdBefore = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  const __m128i eBefore = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  __m128i abcd = abcdBefore;
  __m128i previous = abcd;  // A to D before the last four rounds
  __m128i words[4];         // the message words of the last four groups of four rounds
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC unroll 20  // the round function's selector must be an immediate: unrolled, no switch is left
#endif
  for (int g = 0; g < 20; ++g) {
    const __m128i w = g < 4 ? LoadWords(block + 16 * g)
                            : _mm_sha1msg2_epu32(_mm_xor_si128(_mm_sha1msg1_epu32(words[g % 4], words[(g + 1) % 4]),
                                                               words[(g + 2) % 4]),
                                                 words[(g + 3) % 4]);
    words[g % 4] = w;
    const __m128i e = g == 0 ? _mm_add_epi32(eBefore, w) : _mm_sha1nexte_epu32(previous, w);
    previous = abcd;
    switch (g / 5) {  // the round function and constant of rounds 0-19, 20-39, 40-59, 60-79
      case 0: abcd = _mm_sha1rnds4_epu32(abcd, e, 0); break;
      case 1: abcd = _mm_sha1rnds4_epu32(abcd, e, 1); break;
      case 2: abcd = _mm_sha1rnds4_epu32(abcd, e, 2); break;
      default: abcd = _mm_sha1rnds4_epu32(abcd, e, 3); break;
    }
  }
  const __m128i e = _mm_sha1nexte_epu32(previous, eBefore);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(_mm_add_epi32(abcd, abcdBefore), 0x1B));
  h[4] = static_cast<uint32_t>(_mm_extract_epi32(e, 3));
  tcm::secureWipe(words, sizeof words);
}

bool sha1_has_extensions() {
  static const bool has = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & (1u << 9)) != 0, sse41 = (c & (1u << 19)) != 0;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & (1u << 29)) != 0;
  }();
  return has;
}
#else
bool sha1_has_extensions() { return false; }
#endif

void sha1_compress(uint32_t h[5], const uint8_t block[64]) {
#if SHA1_HAS_EXTENSIONS_PATH
  if (sha1_has_extensions()) return sha1_compress_extensions(h, block);
#endif
  sha1_compress_portable(h, block);
}

void CEncAlg::Sha1Transform(uint32_t state[5], const uint8_t block[64]) { sha1_compress(state, block); }

void CEncAlg::Sha1Init(SHA1_CONTEXT* ctx) {
  std::memcpy(ctx->state, kSha1Iv, sizeof kSha1Iv);
  ctx->count[0] = ctx->count[1] = 0;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void CEncAlg::Sha1Update(SHA1_CONTEXT* ctx, const uint8_t* data, size_t count) {
  if (count == 0 || data == nullptr) return;
  const size_t fill = (ctx->count[0] >> 3) & 63;
  const uint64_t bits = (static_cast<uint64_t>(ctx->count[1]) << 32 | ctx->count[0]) + (static_cast<uint64_t>(count) << 3);
  ctx->count[0] = static_cast<uint32_t>(bits);
  ctx->count[1] = static_cast<uint32_t>(bits >> 32);
  size_t i = 0;
  if (fill + count >= 64) {
    i = 64 - fill;
    std::memcpy(ctx->buffer + fill, data, i);
    Sha1Transform(ctx->state, ctx->buffer);
    for (; i + 64 <= count; i += 64) Sha1Transform(ctx->state, data + i);
    std::memcpy(ctx->buffer, data + i, count - i);
  } else {
    std::memcpy(ctx->buffer + fill, data, count);
  }
}

void CEncAlg::Sha1Final(uint8_t digest[20], SHA1_CONTEXT* ctx) {
  uint8_t length[8];
  store_be32(length, ctx->count[1]);
  store_be32(length + 4, ctx->count[0]);
  static const uint8_t kPad[64] = {0x80};
  const size_t fill = (ctx->count[0] >> 3) & 63;
  Sha1Update(ctx, kPad, fill < 56 ? 56 - fill : 120 - fill);
  Sha1Update(ctx, length, sizeof length);
  for (int i = 0; i < 5; ++i) store_be32(digest + 4 * i, ctx->state[i]);
  tcm::secureWipe(ctx, sizeof *ctx);
}
