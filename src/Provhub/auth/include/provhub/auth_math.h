// The service provider's authorisation computations: the AP session's APCreate and APTerminate
// HMACs, the session key, the parameter digests, the command HMAC with its sequence rule, the
// XOR pad that carries new secrets to the chip, and the HMAC keyed with a given secret.
// Pure functions: no core service, no policy objects; secrets come in as 32-byte values.
//
// Notation in the comments: BE32(x) is x as four big-endian bytes, || joins byte strings,
// HMAC(K, M) is HMAC-SM3 and SM3(M) the SM3 digest.
//
// Results are the provider's codes (tcm/result_codes.h): 0, TSP_E_BAD_PARAMETER for a missing
// or wrongly sized argument, TSP_E_AUTH_FAIL for an HMAC that does not match.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "provhub/secret.h"
#include "tcm/records.h"

namespace provhub {

using Digest = std::array<uint8_t, kSecretSize>;

// ---- handles as the provider holds them -----------------------------------------------------------
// The fixed handles TCM_KH_SMK and TCM_KH_TRANSPORT are held in wire order: the 32-bit number
// whose bytes in memory are the handle's big-endian bytes (40 00 00 00 for the storage master key).
uint32_t HeldHandle(uint32_t value);

// ---- the entity an AP session is opened on ----------------------------------------------------------
struct ApEntity {
  uint16_t type = 0;   // TCM_ET_KEYHANDLE, TCM_ET_SMK, TCM_ET_OWNER or TCM_ET_NONE
  uint32_t value = 0;  // what APCreate names
};
// A key by the handle the core service gave it: the storage master key (held TCM_KH_SMK) is
// entity type TCM_ET_SMK with that held value, any other key TCM_ET_KEYHANDLE with its handle.
ApEntity KeyEntity(uint32_t keyHandle);
// The owner: TCM_ET_OWNER with TCM_KH_OWNER as a host-order number.
ApEntity OwnerEntity();
// A session bound to no entity (TCM_ET_NONE, value 0).
ApEntity UnboundEntity();

// ---- digests ------------------------------------------------------------------------------------
// Request digest SM3(BE32(ordinal) || params); params are the command's input parameters in wire
// order, without key handles and session trailers.
Digest RequestDigest(uint32_t ordinal, const uint8_t* params, size_t size);
// Reply digest SM3(BE32(0) || BE32(ordinal) || outputs); outputs in wire order, without returned
// handles and HMACs.
Digest ReplyDigest(uint32_t ordinal, const uint8_t* outputs, size_t size);

// ---- APCreate ---------------------------------------------------------------------------------------
// The key of the APCreate HMACs: the entity's secret, or 32 zero bytes for TCM_ET_NONE.
Secret32 ApCreateKey(uint16_t entityType, const Secret32& entitySecret);
// Request HMAC(key, BE32(TCM_ORD_APCreate) || callerNonce).
void CalculateApCreateAuth(const Secret32& key, const TCM_NONCE& callerNonce, TCM_AUTHDATA& out);
// The answer's HMAC must be HMAC(key, SM3(BE32(0) || BE32(TCM_ORD_APCreate) || tcmNonce) ||
// BE32(sequence)). 0, or TSP_APCREATE_REPLY_MISMATCH.
uint32_t VerifyApCreateAuth(const Secret32& key, const TCM_NONCE& tcmNonce, uint32_t sequence,
                            const uint8_t hmac[kSecretSize]);

// ---- session key and command HMACs ----------------------------------------------------------------
// K = HMAC(S, callerNonce || tcmNonce) when both nonces are given, K = S when neither is (the
// command HMAC of a TCM_ET_NONE session). One nonce without the other, or a nonce size other
// than 32: TSP_E_BAD_PARAMETER.
uint32_t SessionKey(const Secret32& S, size_t nonceSize, const uint8_t* callerNonce, const uint8_t* tcmNonce,
                    Secret32& K);

enum class HmacMode : int { Verify = 0, Compute = 1 };
// H = HMAC(K, digest || BE32(*sequence)) with K from SessionKey.
// Verify: *sequence is incremented first (the reply of a command is checked with N + 1, and a
// second check on the same record uses N + 2), then H is compared with `hmac` (TSP_E_AUTH_FAIL).
// Compute: H is written to `hmac` with the sequence as it stands (N for a request).
// A digest size or nonce size other than 32, or a missing pointer: TSP_E_BAD_PARAMETER.
uint32_t CalculateCommandHmac(HmacMode mode, const Secret32& S, size_t nonceSize, const uint8_t* callerNonce,
                              const uint8_t* tcmNonce, uint32_t* sequence, size_t digestSize, const uint8_t* digest,
                              uint8_t hmac[kSecretSize]);

// ---- APTerminate ----------------------------------------------------------------------------------
// record.HMAC := HMAC(K, SM3(BE32(TCM_ORD_APTerminate)) || BE32(record.Sequence)), K = HMAC(S,
// callerNonce || tcmNonce) for a session on an entity (S given; both nonces needed) and 32 zero
// bytes for a TCM_ET_NONE session (S null; nonces not used). A nonce size other than 32, or a
// caller nonce without a TCM nonce: TSP_E_BAD_PARAMETER.
uint32_t CalculateApTerminateAuth(const Secret32* S, size_t nonceSize, const uint8_t* callerNonce,
                                  const uint8_t* tcmNonce, tdTCM_AUTH& record);

// ---- new secrets for the chip ------------------------------------------------------------------
// pad = SM3(HMAC(S, callerNonce || tcmNonce) || BE32(sequence)), the sequence as the request uses
// it (N); out1 = newUsage XOR pad, out2 = newMigration XOR pad with the same pad. Without a
// migration secret (a policy as the holder of the new secret) out2 is the bare pad.
// nonceSize and size must be 32 and every pointer given: else TSP_E_BAD_PARAMETER.
uint32_t EncryptAuthXor(const Secret32& S, const Secret32& newUsage, const Secret32* newMigration, size_t nonceSize,
                        const uint8_t* callerNonce, const uint8_t* tcmNonce, uint32_t sequence, size_t size,
                        uint8_t* out1, uint8_t* out2);

// ---- HMAC keyed with a given secret ------------------------------------------------------------
// HMAC(secret, digest || the four bytes of record.Sequence as they stand in memory): the record's
// field is used unconverted (the transport session keeps its sequence number there in wire order).
void CalculateHmacWithSecret(const tdTCM_AUTH& record, const uint8_t digest[kSecretSize], const Secret32& secret,
                             uint8_t out[kSecretSize]);
// The same, compared with record.HMAC: 0 or TSP_E_AUTH_FAIL.
uint32_t VerifyHmacWithSecret(const tdTCM_AUTH& record, const uint8_t digest[kSecretSize], const Secret32& secret);

// Compares two byte strings in time that does not depend on where they differ.
bool EqualConstTime(const uint8_t* a, const uint8_t* b, size_t n);

}  // namespace provhub
