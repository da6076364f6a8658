// SHA-1 (FIPS 180): the compression function shared with the random generators, and the
// core service's digest helper CEncAlg.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SHA1_DIGEST_LENGTH = 20;

// The SHA-1 compression function: folds one 64-byte block into the five chaining words.
void sha1_compress(uint32_t h[5], const uint8_t block[64]);

// The digest state of CEncAlg: chaining values, bit count (low, high) and the block buffer.
struct SHA1_CONTEXT {
  uint32_t state[5];
  uint32_t count[2];  // message length in bits: [0] low half, [1] high half
  uint8_t buffer[64];
};

class CEncAlg {
 public:
  CEncAlg() = default;
  virtual ~CEncAlg() = default;

  void Sha1Init(SHA1_CONTEXT* ctx);
  void Sha1Update(SHA1_CONTEXT* ctx, const uint8_t* data, size_t count);
  // Pads, writes the 20-byte digest and clears the context.
  void Sha1Final(uint8_t digest[20], SHA1_CONTEXT* ctx);
  static void Sha1Transform(uint32_t state[5], const uint8_t block[64]);
};
