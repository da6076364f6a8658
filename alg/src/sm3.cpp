// SM3 (GB/T 32905-2016) with its folded 24-byte output, the SM2 KDF and HMAC-SM3.
#include "alg/sm3.h"

#include <cstring>
#include <utility>

#include "endian.h"
#include "tcm/bytes.h"

using alg_detail::load_be32;
using alg_detail::rotl32;
using alg_detail::store_be32;

namespace {

constexpr uint32_t kIv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                             0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};

// Round constants already rotated: K[j] = T_j <<< (j mod 32).
struct RoundConstants {
  uint32_t k[64];
  constexpr RoundConstants() : k() {
    for (unsigned j = 0; j < 64; ++j) k[j] = rotl32(j < 16 ? 0x79cc4519u : 0x7a879d8au, j % 32);
  }
};
constexpr RoundConstants kRound;

// x ^ (x <<< 9) ^ (x <<< 17) written with one copy of x: ((x ^ (x <<< 8)) <<< 9) gives both rotations.
inline uint32_t p0(uint32_t x) { return x ^ rotl32(x ^ rotl32(x, 8), 9); }
// x ^ (x <<< 15) ^ (x <<< 23), the same way.
inline uint32_t p1(uint32_t x) { return x ^ rotl32(x ^ rotl32(x, 8), 15); }

#if defined(__GNUC__)
#define SM3_INLINE inline __attribute__((always_inline))
#else
#define SM3_INLINE inline
#endif

// The message words live in a 16-word window. Round j needs W[j] and W[j + 4], so it is the
// first to need W[j + 4]: rounds 0..11 read it from the block, later rounds expand it (up to
// W[67]) into the slot of W[j - 12], which no later round reads.
template <int J>
SM3_INLINE void nextWord(uint32_t w[16], const uint8_t* block) {
  constexpr int n = J + 4;
  if constexpr (n < 16) {
    w[n] = load_be32(block + 4 * n);
  } else if constexpr (n < 68) {
    w[n & 15] = p1(w[n & 15] ^ w[(n - 9) & 15] ^ rotl32(w[(n - 3) & 15], 15)) ^ rotl32(w[(n - 13) & 15], 7) ^
                w[(n - 6) & 15];
  }
}

inline uint32_t ff0(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t ff1(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | ((x | y) & z); }
inline uint32_t gg1(uint32_t x, uint32_t y, uint32_t z) { return ((y ^ z) & x) ^ z; }

// One round with the register renaming folded into the call pattern: B and F are rotated in
// place, the new A lands in D and the new E in H; the next round takes the names shifted by one.
template <int J>
SM3_INLINE void round(uint32_t a, uint32_t& b, uint32_t c, uint32_t& d, uint32_t e, uint32_t& f, uint32_t g,
                      uint32_t& h, uint32_t w[16], const uint8_t* block) {
  nextWord<J>(w, block);
  const uint32_t a12 = rotl32(a, 12);
  const uint32_t ss1 = rotl32(a12 + e + kRound.k[J], 7);
  const uint32_t ss2 = ss1 ^ a12;
  const uint32_t wj = w[J & 15];
  const uint32_t tt1 = (J < 16 ? ff0(a, b, c) : ff1(a, b, c)) + d + ss2 + (wj ^ w[(J + 4) & 15]);
  const uint32_t tt2 = (J < 16 ? ff0(e, f, g) : gg1(e, f, g)) + h + ss1 + wj;
  b = rotl32(b, 9);
  d = tt1;
  f = rotl32(f, 19);
  h = p0(tt2);
}

template <int J>
SM3_INLINE void four(uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e, uint32_t& f, uint32_t& g,
                     uint32_t& h, uint32_t w[16], const uint8_t* block) {
  round<J>(a, b, c, d, e, f, g, h, w, block);
  round<J + 1>(d, a, b, c, h, e, f, g, w, block);
  round<J + 2>(c, d, a, b, g, h, e, f, w, block);
  round<J + 3>(b, c, d, a, f, g, h, e, w, block);
}

template <int... G>
SM3_INLINE void allRounds(std::integer_sequence<int, G...>, uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d,
                          uint32_t& e, uint32_t& f, uint32_t& g, uint32_t& h, uint32_t w[16],
                          const uint8_t* block) {
  (four<4 * G>(a, b, c, d, e, f, g, h, w, block), ...);
}

void compressOne(uint32_t v[8], const uint8_t* block) {
  uint32_t w[16];
  for (int j = 0; j < 4; ++j) w[j] = load_be32(block + 4 * j);
  uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
  allRounds(std::make_integer_sequence<int, 16>(), a, b, c, d, e, f, g, h, w, block);
  v[0] ^= a; v[1] ^= b; v[2] ^= c; v[3] ^= d;
  v[4] ^= e; v[5] ^= f; v[6] ^= g; v[7] ^= h;
}

// Clears hash state that held message bytes. One memset the compiler may not drop as a dead
// store (the empty asm claims to read the memory): a byte-at-a-time volatile loop over the
// context costs about 6% of a one-block message's hash.
inline void wipe(void* p, size_t n) {
#if defined(__GNUC__)
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
#else
  tcm::secureWipe(p, n);
#endif
}

// Pads and leaves the final chaining value in ctx->v.
void finish(SM3_CTX* ctx) {
  uint8_t length[8];
  const uint32_t bits_hi = (ctx->count_hi << 3) | (ctx->count_lo >> 29);
  const uint32_t bits_lo = ctx->count_lo << 3;
  store_be32(length, bits_hi);
  store_be32(length + 4, bits_lo);

  static const uint8_t kPad[64] = {0x80};
  const uint32_t fill = ctx->count_lo % 64;
  const size_t padLen = fill < 56 ? 56 - fill : 120 - fill;
  sm3_update(ctx, kPad, padLen);
  sm3_update(ctx, length, sizeof length);
}

void hashTo(const uint8_t* data, size_t len, uint32_t v[8]) {
  SM3_CTX ctx;
  sm3_init(&ctx);
  sm3_update(&ctx, data, len);
  finish(&ctx);
  std::memcpy(v, ctx.v, sizeof ctx.v);
  wipe(&ctx, sizeof ctx);
}

}  // namespace

void sm3_compress_blocks(uint32_t v[8], const uint8_t* blocks, size_t nblocks) {
  for (size_t i = 0; i < nblocks; ++i) compressOne(v, blocks + 64 * i);
}

void sm3_init(SM3_CTX* ctx) {
  ctx->count_lo = 0;
  ctx->count_hi = 0;
  std::memcpy(ctx->v, kIv, sizeof kIv);
  std::memset(ctx->block, 0, sizeof ctx->block);
}

void sm3_update(SM3_CTX* ctx, const uint8_t* data, size_t len) {
  if (len == 0 || data == nullptr) return;
  const size_t fill = ctx->count_lo % 64;
  // The 64-bit byte count first, carrying into the high word.
  const uint64_t count = (static_cast<uint64_t>(ctx->count_hi) << 32 | ctx->count_lo) + len;
  ctx->count_lo = static_cast<uint32_t>(count);
  ctx->count_hi = static_cast<uint32_t>(count >> 32);

  if (fill > 0) {
    const size_t room = 64 - fill;
    if (len < room) {
      std::memcpy(ctx->block + fill, data, len);
      return;
    }
    std::memcpy(ctx->block + fill, data, room);
    compressOne(ctx->v, ctx->block);
    data += room;
    len -= room;
  }
  const size_t whole = len / 64;
  sm3_compress_blocks(ctx->v, data, whole);
  data += whole * 64;
  len -= whole * 64;
  if (len) std::memcpy(ctx->block, data, len);
}

void sm3_final(SM3_CTX* ctx, uint8_t out[32]) {
  finish(ctx);
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, ctx->v[i]);
  wipe(ctx, sizeof *ctx);
}

int sm3_hash(const uint8_t* data, size_t len, uint8_t out[32]) {
  uint32_t v[8];
  hashTo(data, len, v);
  for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, v[i]);
  return 0;
}

int sm3_hash192(const uint8_t* data, size_t len, uint8_t out[24]) {
  uint32_t v[8];
  hashTo(data, len, v);
  const uint32_t folded[6] = {v[0] ^ v[1] ^ v[4], v[1] ^ v[5], v[2] ^ v[6],
                              v[3] ^ v[7],        v[2] ^ v[5], v[3] ^ v[6]};
  for (int i = 0; i < 6; ++i) store_be32(out + 4 * i, folded[i]);
  return 0;
}

int sm3_digest(size_t len, const uint8_t* data, uint8_t out[32]) { return sm3_hash(data, len, out); }

int sm3_kdf(uint8_t* out, int32_t klen, const uint8_t* z, size_t zlen) {
  if (klen < 0 || (klen > 0 && out == nullptr) || (zlen > 0 && z == nullptr)) return 1;
  // Z is absorbed once; each counter block continues from a copy of that state.
  SM3_CTX base;
  sm3_init(&base);
  sm3_update(&base, z, zlen);
  size_t remaining = static_cast<size_t>(klen);
  uint32_t counter = 1;
  uint8_t block[32];
  while (remaining > 0) {
    SM3_CTX ctx = base;
    uint8_t ct[4];
    store_be32(ct, counter++);
    sm3_update(&ctx, ct, sizeof ct);
    const size_t take = remaining < 32 ? remaining : 32;
    if (take == 32) {
      sm3_final(&ctx, out);
    } else {
      sm3_final(&ctx, block);
      std::memcpy(out, block, take);
    }
    out += take;
    remaining -= take;
  }
  wipe(block, sizeof block);
  wipe(&base, sizeof base);
  return 0;
}

int sm3_hmac(const uint8_t* msg, size_t mlen, const uint8_t* key, size_t klen, uint8_t out[32]) {
  if (out == nullptr || (mlen > 0 && msg == nullptr) || (klen > 0 && key == nullptr)) return 1;
  uint8_t k[64] = {0};
  if (klen > 64) {
    sm3_hash(key, klen, k);
  } else if (klen > 0) {
    std::memcpy(k, key, klen);
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = static_cast<uint8_t>(k[i] ^ 0x36);

  // The pads are compressed straight in as the first block of each computation.
  SM3_CTX ctx;
  sm3_init(&ctx);
  sm3_compress_blocks(ctx.v, pad, 1);
  ctx.count_lo = 64;
  sm3_update(&ctx, msg, mlen);
  uint8_t inner[32];
  sm3_final(&ctx, inner);

  for (int i = 0; i < 64; ++i) pad[i] = static_cast<uint8_t>(k[i] ^ 0x5c);
  sm3_init(&ctx);
  sm3_compress_blocks(ctx.v, pad, 1);
  ctx.count_lo = 64;
  sm3_update(&ctx, inner, sizeof inner);
  sm3_final(&ctx, out);

  wipe(k, sizeof k);
  wipe(pad, sizeof pad);
  wipe(inner, sizeof inner);
  return 0;
}
