// OpenSSL as the independent reference for the native tests: SM3, HMAC-SM3, the X9.63 KDF
// with SM3, SM4, and SM2 keys, signatures and decryption.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>

#include "tcm/bytes.h"

namespace ref {

tcm::Bytes sm3(const tcm::Bytes& m);
tcm::Bytes hmacSm3(const tcm::Bytes& key, const tcm::Bytes& m);
tcm::Bytes kdf(const tcm::Bytes& z, size_t length);
// SM4 in ECB or CBC, with or without PKCS#7 padding; empty on failure.
tcm::Bytes sm4(bool encrypt, const char* mode, bool pad, const tcm::Bytes& key, const tcm::Bytes& iv,
               const tcm::Bytes& in, bool* ok = nullptr);

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

Key sm2Generate();
Key sm2FromPrivate(const std::string& hex);
// A public key only, from 04 || X || Y (null when it is not a point of the curve).
Key sm2FromPublic(const tcm::Bytes& pub);
tcm::Bytes sm2Public(EVP_PKEY* key);   // 04 || X || Y
tcm::Bytes sm2Private(EVP_PKEY* key);  // 32 bytes
// Raw signature of the 32-byte value e, as r || s.
tcm::Bytes sm2SignDigest(EVP_PKEY* key, const tcm::Bytes& e);
// Signature of a message with the distinguishing ID (OpenSSL computes Z and e), as r || s.
tcm::Bytes sm2SignMessage(EVP_PKEY* key, const tcm::Bytes& id, const tcm::Bytes& msg);
bool sm2VerifyMessage(EVP_PKEY* key, const tcm::Bytes& id, const tcm::Bytes& msg, const tcm::Bytes& rs);
// Verifies r || s over the 32-byte value e directly (no Z, no hashing).
bool sm2VerifyDigest(EVP_PKEY* key, const tcm::Bytes& e, const tcm::Bytes& rs);
// Decrypts 04 || x1 || y1 || C2 || C3 (re-encoded in OpenSSL's DER form); false on failure.
bool sm2Decrypt(EVP_PKEY* key, const tcm::Bytes& c1c2c3, tcm::Bytes& plain);

tcm::Bytes randomBytes(std::mt19937_64& rng, size_t n);

}  // namespace ref
