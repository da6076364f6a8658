// The public-key half of SM2 (GB/T 32918): user digest Z, the signer's digest e, encryption
// and signature verification, on the process-wide curve (call sm2_init_curve first).
// Results: 0 success, 1 any failure.
//
// Encodings: public key 65 bytes 04 || X || Y; signature 64 bytes r || s; ciphertext
// 04 || x1 || y1 || C2 || C3, message length + 97 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "alg/ec_operations.h"

constexpr size_t SM2_PUBLIC_KEY_LENGTH = 65;
constexpr size_t SM2_SIGNATURE_LENGTH = 64;
constexpr size_t SM2_CIPHERTEXT_OVERHEAD = 97;
// ENTL is the ID's length in bits as 16 bits: longer IDs cannot be expressed and are refused.
constexpr size_t SM2_MAX_ID_LENGTH = 0xFFFF / 8;

// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA). Refuses a missing key, a key length
// other than 65, a missing ID with a non-zero length and an ID longer than SM2_MAX_ID_LENGTH.
int sm2_compute_z(const uint8_t* id, size_t idLength, const uint8_t* publicKey, size_t publicKeyLength,
                  uint8_t out[32]);
// e = SM3(Z || M). *outLength holds the room of out on entry (at least 32) and 32 on return.
int sm2_digest_for_sign(const uint8_t* message, size_t messageLength, const uint8_t* id, size_t idLength,
                        const uint8_t* publicKey, size_t publicKeyLength, uint8_t* out, size_t* outLength);
// Encrypts a non-empty message to the public key (which must be a point of the curve).
// *capacity: the room of out on entry (at least length + 97), the ciphertext length on return.
int sm2_encrypt(const uint8_t* message, size_t messageLength, const uint8_t* publicKey, size_t publicKeyLength,
                uint8_t* out, size_t* capacity);
// The encryption proper for a checked affine public-key point; out holds length + 97 bytes.
int sm2_encrypt_core(const uint8_t* message, const ECC_POINT* publicKey, uint8_t* out, size_t messageLength);
// 0 when (r, s) is a valid signature of the 32-byte digest e under the public key.
int sm2_verify(const uint8_t* digest, size_t digestLength, const uint8_t* signature, size_t signatureLength,
               const uint8_t* publicKey, size_t publicKeyLength);
int sm2_verify_core(const ECC_POINT* publicKey, const uint8_t digest[32], const uint8_t signature[64]);
