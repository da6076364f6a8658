// CCryptoAlg: the service provider's one entry to the software cryptography (Windows builds).
// Stateless: make a local instance per call. Variable-length results come back in COM task
// memory (CoTaskMemAlloc) owned by the caller; on any failure no out buffer is set and no task
// memory is left allocated.
//
// Results: 0 success; 0x3004 when the SM2 curve cannot be set up; 0x3005 when task memory
// cannot be allocated; otherwise the routine's own result unchanged (1 from the SM2/SM3
// routines, 0xFFFFFFFF from the SMS4 routines).
#pragma once

#include <cstdint>

class CCryptoAlg {
 public:
  static constexpr uint32_t kInternalError = 0x3004;  // TSP_E_INTERNAL_ERROR
  static constexpr uint32_t kOutOfMemory = 0x3005;    // TSP_E_OUTOFMEMORY
  static constexpr uint32_t kSms4Failure = 0xFFFFFFFFu;

  uint32_t Kdf(uint8_t* output, const uint8_t* z, uint32_t zLength, int32_t outputLength);
  uint32_t Hash(uint8_t output[32], const uint8_t* data, uint32_t length);
  uint32_t Hmac(uint8_t output[32], const uint8_t* data, uint32_t length, const uint8_t* key, uint32_t keyLength);
  uint32_t Sm2Digest(const uint8_t* message, uint32_t length, const uint8_t* id, uint32_t idLength,
                     const uint8_t* publicKey, uint32_t publicKeyLength, uint8_t** out, uint32_t* outLength);
  uint32_t Sm2Encrypt(const uint8_t* publicKey, uint32_t publicKeyLength, const uint8_t* message, uint32_t length,
                      uint8_t** out, uint32_t* outLength);
  uint32_t Sm2Verify(const uint8_t* digest, uint32_t digestLength, const uint8_t* signature, uint32_t signatureLength,
                     const uint8_t* publicKey, uint32_t publicKeyLength);
  uint32_t Sms4Encrypt(const uint8_t key[16], const uint8_t iv[16], const uint8_t* data, uint32_t length,
                       uint8_t** out, uint32_t* outLength);
  uint32_t Sms4Decrypt(const uint8_t key[16], const uint8_t iv[16], const uint8_t* data, uint32_t length,
                       uint8_t** out, uint32_t* outLength);
  // floor(bits / 8) random bytes; 1 for negative or too many bits (above 524288) or a failure.
  uint32_t GenerateRandom(int32_t bits, uint8_t* output);
};
