// SM3 hash, its 24-byte folded variant, the SM3 key-derivation function of SM2 and HMAC-SM3.
// Plain functions over a caller-owned context: no global state, safe on any thread as long as
// one SM3_CTX is not shared.
#pragma once

#include <cstddef>
#include <cstdint>

// Running state of one SM3 computation. Holds no pointers: it may be copied or kept anywhere.
struct SM3_CTX {
  uint32_t count_lo;  // message bytes absorbed so far, low 32 bits
  uint32_t count_hi;  // carries of the low word
  uint32_t v[8];      // chaining value, host-order words
  uint8_t block[64];  // bytes of the current block not yet compressed (count mod 64 of them)
};

constexpr size_t SM3_DIGEST_LENGTH = 32;
constexpr size_t SM3_FOLDED_LENGTH = 24;
constexpr size_t SM3_BLOCK_LENGTH = 64;

void sm3_init(SM3_CTX* ctx);
void sm3_update(SM3_CTX* ctx, const uint8_t* data, size_t len);
// Pads and writes the 32-byte digest; the context is spent (and wiped) afterwards.
void sm3_final(SM3_CTX* ctx, uint8_t out[32]);

// One-shot SM3; returns 0.
int sm3_hash(const uint8_t* data, size_t len, uint8_t out[32]);
// One-shot SM3 with the output folded to 24 bytes; returns 0.
int sm3_hash192(const uint8_t* data, size_t len, uint8_t out[24]);
// The same as sm3_hash with the arguments in this order; returns 0.
int sm3_digest(size_t len, const uint8_t* data, uint8_t out[32]);

// KDF of SM2: out = SM3(Z || 00000001) || SM3(Z || 00000002) || ... cut to klen bytes.
// Returns 0; 1 (nothing written) for a negative klen or missing buffers.
int sm3_kdf(uint8_t* out, int32_t klen, const uint8_t* z, size_t zlen);

// HMAC (RFC 2104) with SM3, block 64, output 32; returns 0 (1 for missing buffers).
int sm3_hmac(const uint8_t* msg, size_t mlen, const uint8_t* key, size_t klen, uint8_t out[32]);

// The compression function on whole 64-byte blocks (exposed for the HMAC pads and tests).
void sm3_compress_blocks(uint32_t v[8], const uint8_t* blocks, size_t nblocks);
