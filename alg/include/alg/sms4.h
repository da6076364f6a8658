// SMS4 (SM4, GB/T 32907-2016) block cipher, CBC mode and the 1..16-byte padding rule.
// Constant tables only: safe on any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int SMS4_BLOCK_SIZE = 16;
constexpr int SMS4_KEY_SIZE = 16;
constexpr int SMS4_ROUNDS = 32;

// Encryption round keys rk0..rk31 of a 16-byte key.
void sms4_set_key(const uint8_t key[16], uint32_t rk[32]);
void sms4_encrypt_block(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]);
// Decryption: the encryption round keys applied in reverse order.
void sms4_decrypt_block(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]);
void sms4_xor_block(uint8_t out[16], const uint8_t a[16], const uint8_t b[16]);

// CBC over ceil(length / 16) blocks (callers pass multiples of 16; the output must hold the
// whole blocks). Return the number of bytes written, or -1 for missing buffers or a negative
// length. Decryption input and output must not overlap; encryption may run in place.
int sms4_cbc_encrypt(const uint8_t iv[16], uint8_t* out, const uint8_t* in, int length,
                     const uint8_t key[16]);
int sms4_cbc_decrypt(const uint8_t iv[16], uint8_t* out, int length, const uint8_t* in,
                     const uint8_t key[16]);

// Pads the length bytes in work (which has room for 16 more) with n = 16 - length % 16 bytes of
// value n and CBC-encrypts them into out. Returns the padded length, or -1.
int sms4_cbc_encrypt_pad(int length, uint8_t* work, const uint8_t iv[16], uint8_t* out,
                         const uint8_t key[16]);
// Copies data into its own buffer and runs sms4_cbc_encrypt_pad; out holds length + 16 bytes.
int sms4_cbc_encrypt_padded(const uint8_t iv[16], const uint8_t* data, int length, uint8_t* out,
                            const uint8_t key[16]);
// Decrypts length bytes (a positive multiple of 16) and removes the padding. Returns the
// plaintext length, or -1 when the arguments or the padding are bad; on -1 the output holds
// nothing of the plaintext (it is wiped).
int sms4_cbc_decrypt_padded(const uint8_t iv[16], uint8_t* out, int length, const uint8_t* in,
                            const uint8_t key[16]);
