// Software random sources: the SEAL 3.0 keystream generator, keyed afresh from the platform's
// cryptographic random source for every request, and the FIPS 186-2 general-purpose generator
// (function G from the SHA-1 compression function, b = 160) seeded by its caller.
// No shared state: any number of threads may draw at once.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SEAL_KEY_LENGTH = 20;
// Each table index l yields 1024 bytes and R holds 64 of them: 64 KiB per request at most.
constexpr int32_t SEAL_MAX_BITS = 64 * 1024 * 8;

// The SEAL tables of one key: T (512 words), S (256 words), R (256 words).
struct SEAL_TABLES {
  uint32_t t[512];
  uint32_t s[256];
  uint32_t r[256];
};

// G_a(j): SHA-1 compression of the block (j, 0, ..., 0) from the chaining value a0..a4 (the key
// as five big-endian words), with the key added back.
void seal_g(const uint8_t key[20], uint32_t j, uint32_t out[5]);
// Builds T, S and R from the key; 0, or 1 when tables is null.
int seal_init_tables(const uint8_t key[20], SEAL_TABLES* tables);
// Builds only the words of T, S and R that a keystream of at most `bits` bits reads (the rest are
// left as they are): what a single request needs. 0, or 1 for a null argument or bits outside
// [0, SEAL_MAX_BITS].
int seal_init_tables_for(const uint8_t key[20], SEAL_TABLES* tables, int32_t bits);
// Writes 16-byte steps of keystream for position n until at least bits bits are written.
// Returns 0; 1 for a null argument or bits outside [0, SEAL_MAX_BITS].
int seal_keystream(const SEAL_TABLES* tables, uint32_t n, int32_t bits, uint8_t* out);
// 32 random bytes (the SM2 field size) from a freshly keyed SEAL keystream; 0, or 1 when the
// platform source or the table allocation fails (out not written).
int seal_random_bits(uint8_t out[32]);
// floor(bits / 8) random bytes from a freshly keyed SEAL keystream; the bytes after them are not
// touched. 0, or 1 for negative or too many bits (above SEAL_MAX_BITS) or a failure of the
// platform source (out not written).
int seal_random(int32_t bits, uint8_t* out);

// SHA-1 compression of each whole 64-byte block from the standard initial value, no padding;
// out = the five chaining words big-endian. With 64 bytes this is G(t, c) of FIPS 186-2.
void sha1_g(uint8_t out[20], const uint8_t* data, size_t length);
// FIPS 186-2 generator: fills count bytes from a working copy of xkey (five host-order words,
// word 0 the most significant); the caller's xkey is not changed.
void sha1_counter_generator(uint8_t* out, size_t count, const uint32_t xkey[5]);
// xkey = (xkey + x + 1) mod 2^160, x read as `words` host-order words from its bytes (words is 5).
void sha1_generator_update_key(uint32_t xkey[5], const uint8_t x[20], int words = 5);

// The platform's cryptographic random source (getrandom natively, the system generator on
// Windows); true when all n bytes were filled.
bool platform_random_bytes(void* out, size_t n);
