// SHA-1 (FIPS 180): compression function and the CEncAlg digest helper.
#include "alg/sha1.h"

#include <cstring>

#include "endian.h"
#include "tcm/bytes.h"

using alg_detail::load_be32;
using alg_detail::rotl32;
using alg_detail::store_be32;

namespace {
constexpr uint32_t kSha1Iv[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
}

void sha1_compress(uint32_t h[5], const uint8_t block[64]) {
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
