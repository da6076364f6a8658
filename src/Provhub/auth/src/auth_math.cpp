/*
 * Implements the HMAC-SM3 arithmetic behind authorization sessions. It builds request and reply
 * digests, derives a session key from the entity secret and both nonces, and computes the create
 * and terminate authorizations, per-command HMACs and the XOR encryption of new authorization
 * values. Integers enter digests big-endian through Be32, while CalculateHmacWithSecret hashes
 * tdTCM_AUTH.Sequence from its raw in-memory bytes. Received HMACs are compared with
 * EqualConstTime.
 */
#include "provhub/auth_math.h"

#include <cstring>

#include "crypto_parts.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"

namespace provhub {

using detail::Be32;
using detail::HmacSm3;
using detail::Sm3;

// Returns the value whose in-memory bytes are the big-endian encoding of value; on a little-endian
// host 0x00000001 becomes 0x01000000.
uint32_t HeldHandle(uint32_t value) {
  const tcm::Bytes wire = Be32(value);
  uint32_t held = 0;
  std::memcpy(&held, wire.data(), sizeof held);
  return held;
}

ApEntity KeyEntity(uint32_t keyHandle) {
  // The SMK handle is compared in its held byte order, so keyHandle must be in that order to be
  // recognized as the SMK.
  if (keyHandle == HeldHandle(tcm::TCM_KH_SMK)) return {tcm::TCM_ET_SMK, keyHandle};
  return {tcm::TCM_ET_KEYHANDLE, keyHandle};
}
ApEntity OwnerEntity() { return {tcm::TCM_ET_OWNER, tcm::TCM_KH_OWNER}; }
ApEntity UnboundEntity() { return {tcm::TCM_ET_NONE, 0}; }

Digest RequestDigest(uint32_t ordinal, const uint8_t* params, size_t size) {
  return Sm3({Be32(ordinal), {params, size}});
}

Digest ReplyDigest(uint32_t ordinal, const uint8_t* outputs, size_t size) {
  // A reply digest starts with four zero bytes before the ordinal and outputs.
  return Sm3({Be32(0), Be32(ordinal), {outputs, size}});
}

Secret32 ApCreateKey(uint16_t entityType, const Secret32& entitySecret) {
  // An unbound entity creates its session under a default Secret32, whatever secret is passed.
  return entityType == tcm::TCM_ET_NONE ? Secret32() : entitySecret;
}

void CalculateApCreateAuth(const Secret32& key, const TCM_NONCE& callerNonce, TCM_AUTHDATA& out) {
  HmacSm3(key, {Be32(tcm::TCM_ORD_APCreate), {callerNonce.nonce, sizeof callerNonce.nonce}}, out.authdata);
}

uint32_t VerifyApCreateAuth(const Secret32& key, const TCM_NONCE& tcmNonce, uint32_t sequence,
                            const uint8_t hmac[kSecretSize]) {
  // The expected HMAC is keyed by the create key over SM3(zero word, APCreate ordinal, TCM nonce)
  // followed by the big-endian sequence; a null hmac counts as a mismatch.
  const Digest digest = Sm3({Be32(0), Be32(tcm::TCM_ORD_APCreate), {tcmNonce.nonce, sizeof tcmNonce.nonce}});
  uint8_t expect[kSecretSize];
  HmacSm3(key, {digest, Be32(sequence)}, expect);
  return hmac && EqualConstTime(expect, hmac, kSecretSize) ? tcm::TSP_SUCCESS : tcm::TSP_APCREATE_REPLY_MISMATCH;
}

uint32_t SessionKey(const Secret32& S, size_t nonceSize, const uint8_t* callerNonce, const uint8_t* tcmNonce,
                    Secret32& K) {
  // Nonces must be kSecretSize bytes and must both be present or both be absent; when both are
  // absent the key is S itself.
  if (nonceSize != kSecretSize || (callerNonce == nullptr) != (tcmNonce == nullptr)) return tcm::TSP_E_BAD_PARAMETER;
  if (!callerNonce) {
    K = S;
    return tcm::TSP_SUCCESS;
  }
  HmacSm3(S, {{callerNonce, nonceSize}, {tcmNonce, nonceSize}}, K.data());
  return tcm::TSP_SUCCESS;
}

uint32_t CalculateCommandHmac(HmacMode mode, const Secret32& S, size_t nonceSize, const uint8_t* callerNonce,
                              const uint8_t* tcmNonce, uint32_t* sequence, size_t digestSize, const uint8_t* digest,
                              uint8_t hmac[kSecretSize]) {
  if (!sequence) return tcm::TSP_E_BAD_PARAMETER;
  // Replies are checked against the next sequence: a request sent at 5 is answered with an HMAC
  // over 6, and 6 is stored.
  if (mode == HmacMode::Verify) ++*sequence;
  if (!digest || !hmac || digestSize != kSecretSize) return tcm::TSP_E_BAD_PARAMETER;
  Secret32 K;
  if (uint32_t rc = SessionKey(S, nonceSize, callerNonce, tcmNonce, K)) return rc;
  uint8_t h[kSecretSize];
  HmacSm3(K, {{digest, digestSize}, Be32(*sequence)}, h);
  if (mode == HmacMode::Compute) {
    std::memcpy(hmac, h, kSecretSize);
    return tcm::TSP_SUCCESS;
  }
  return EqualConstTime(h, hmac, kSecretSize) ? tcm::TSP_SUCCESS : tcm::TSP_E_AUTH_FAIL;
}

uint32_t CalculateApTerminateAuth(const Secret32* S, size_t nonceSize, const uint8_t* callerNonce,
                                  const uint8_t* tcmNonce, tdTCM_AUTH& record) {
  // A tcmNonce without a callerNonce is accepted only when S is null, in which case neither nonce
  // is read.
  if (nonceSize != kSecretSize || (callerNonce && !tcmNonce)) return tcm::TSP_E_BAD_PARAMETER;
  Secret32 K;  // 32 zero bytes for a session bound to no entity
  if (S) {
    if (!callerNonce) return tcm::TSP_E_BAD_PARAMETER;
    if (uint32_t rc = SessionKey(*S, nonceSize, callerNonce, tcmNonce, K)) return rc;
  }
  const Digest digest = Sm3({Be32(tcm::TCM_ORD_APTerminate)});
  // The HMAC over SM3(APTerminate ordinal) and the sequence is written into the record to be sent.
  HmacSm3(K, {digest, Be32(record.Sequence)}, record.HMAC);
  return tcm::TSP_SUCCESS;
}

uint32_t EncryptAuthXor(const Secret32& S, const Secret32& newUsage, const Secret32* newMigration, size_t nonceSize,
                        const uint8_t* callerNonce, const uint8_t* tcmNonce, uint32_t sequence, size_t size,
                        uint8_t* out1, uint8_t* out2) {
  if (nonceSize != kSecretSize || size != kSecretSize) return tcm::TSP_E_BAD_PARAMETER;
  if (!callerNonce || !tcmNonce || !out1 || !out2) return tcm::TSP_E_BAD_PARAMETER;
  Secret32 shared;
  // The pad is SM3 of HMAC(S, callerNonce || tcmNonce) followed by the big-endian sequence.
  HmacSm3(S, {{callerNonce, nonceSize}, {tcmNonce, nonceSize}}, shared.data());
  Digest digest = Sm3({shared, Be32(sequence)});
  Secret32 pad = Secret32::From(digest.data());
  tcm::secureWipe(digest.data(), digest.size());
  // A missing newMigration encrypts a default Secret32, so out2 is always filled.
  const Secret32 migration = newMigration ? *newMigration : Secret32();
  for (size_t i = 0; i < kSecretSize; ++i) {
    out1[i] = static_cast<uint8_t>(newUsage.data()[i] ^ pad.data()[i]);
    out2[i] = static_cast<uint8_t>(migration.data()[i] ^ pad.data()[i]);
  }
  return tcm::TSP_SUCCESS;
}

void CalculateHmacWithSecret(const tdTCM_AUTH& record, const uint8_t digest[kSecretSize], const Secret32& secret,
                             uint8_t out[kSecretSize]) {
  uint8_t sequenceBytes[sizeof record.Sequence];
  // The sequence is hashed in its held byte order, not through Be32; transport records keep it in
  // wire order, so these bytes are the big-endian number.
  std::memcpy(sequenceBytes, &record.Sequence, sizeof sequenceBytes);
  HmacSm3(secret, {{digest, kSecretSize}, {sequenceBytes, sizeof sequenceBytes}}, out);
}

uint32_t VerifyHmacWithSecret(const tdTCM_AUTH& record, const uint8_t digest[kSecretSize], const Secret32& secret) {
  uint8_t expect[kSecretSize];
  CalculateHmacWithSecret(record, digest, secret, expect);
  return EqualConstTime(expect, record.HMAC, kSecretSize) ? tcm::TSP_SUCCESS : tcm::TSP_E_AUTH_FAIL;
}

bool EqualConstTime(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  // Every byte is visited with no early exit, so the time taken does not depend on where a
  // difference lies; n of zero compares equal.
  for (size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

}  // namespace provhub
