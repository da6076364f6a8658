/*
 * Holds the client side of one authorization session. Begin picks a caller nonce and computes the
 * create request's HMAC. Accept stores the reply's handle, sequence and TCM nonce and checks the
 * reply's HMAC. After that, AuthorizeRequest, CheckReply and EncryptNewAuth work from the stored
 * secret and both nonces until Forget wipes the state. open_ gates those three calls, and KeyNonce
 * decides whether command HMACs are keyed by the nonces or by the bare secret.
 */
#include "provhub/ap_session.h"

#include "alg/random.h"
#include "tcm/tcm_types.h"

namespace provhub {

const uint8_t* ApSessionState::KeyNonce(const TCM_NONCE& nonce) const {
  // A session bound to no entity keys its command HMACs with the object's secret itself.
  return entity_.type == tcm::TCM_ET_NONE ? nullptr : nonce.nonce;
}

uint32_t ApSessionState::AuthorizeRequest(const Digest& requestDigest) {
  if (!open_) return tcm::TSP_E_BAD_PARAMETER;
  // Compute mode writes the HMAC over the request digest and the current sequence into
  // record_.HMAC, leaving the sequence unchanged.
  return CalculateCommandHmac(HmacMode::Compute, secret_, kSecretSize, KeyNonce(callerNonce_), KeyNonce(tcmNonce_),
                              &record_.Sequence, requestDigest.size(), requestDigest.data(), record_.HMAC);
}

uint32_t ApSessionState::CheckReply(const Digest& replyDigest) {
  if (!open_) return tcm::TSP_E_BAD_PARAMETER;
  // Verify mode advances record_.Sequence by one and compares against whatever record_.HMAC holds,
  // so that field must carry the reply's HMAC when this is called.
  return CalculateCommandHmac(HmacMode::Verify, secret_, kSecretSize, KeyNonce(callerNonce_), KeyNonce(tcmNonce_),
                              &record_.Sequence, replyDigest.size(), replyDigest.data(), record_.HMAC);
}

uint32_t ApSessionState::EncryptNewAuth(const Secret32& newUsage, const Secret32* newMigration, TCM_AUTHDATA& out1,
                                        TCM_AUTHDATA& out2) const {
  // Both nonces are passed even for an unbound session, because EncryptAuthXor rejects a null
  // nonce.
  if (!open_) return tcm::TSP_E_BAD_PARAMETER;
  return EncryptAuthXor(secret_, newUsage, newMigration, kSecretSize, callerNonce_.nonce, tcmNonce_.nonce,
                        record_.Sequence, kSecretSize, out1.authdata, out2.authdata);
}

uint32_t ApSessionState::Begin(const ApEntity& entity, const Secret32& S, TCM_AUTHDATA& requestAuth) {
  // Clearing first means a reused object keeps no earlier secret, nonces or handle, and a failure
  // below leaves it closed.
  Forget();
  if (seal_random_bits(callerNonce_.nonce) != 0) return tcm::TSP_E_INTERNAL_ERROR;
  entity_ = entity;
  secret_ = S;
  // For an unbound entity ApCreateKey replaces S, so the create HMAC does not depend on S.
  CalculateApCreateAuth(ApCreateKey(entity.type, S), callerNonce_, requestAuth);
  return tcm::TSP_SUCCESS;
}

uint32_t ApSessionState::Accept(const ApCreateReply& reply) {
  record_.AuthHandle = reply.authHandle;
  record_.Sequence = reply.sequence;
  tcmNonce_ = reply.tcmNonce;
  open_ = true;
  return VerifyApCreateAuth(ApCreateKey(entity_.type, secret_), tcmNonce_, reply.sequence, reply.hmac);
}

uint32_t ApSessionState::PrepareTerminate() {
  // An unbound session passes no secret, so the terminate HMAC uses a default Secret32 as its key
  // rather than a nonce-derived one.
  const bool bound = entity_.type != tcm::TCM_ET_NONE;
  return CalculateApTerminateAuth(bound ? &secret_ : nullptr, kSecretSize, callerNonce_.nonce, tcmNonce_.nonce,
                                  record_);
}

void ApSessionState::Forget() {
  open_ = false;
  entity_ = ApEntity();
  // Each secret-bearing member is wiped rather than just reset.
  secret_.Wipe();
  tcm::secureWipe(&callerNonce_, sizeof callerNonce_);
  tcm::secureWipe(&tcmNonce_, sizeof tcmNonce_);
  tcm::secureWipe(&record_, sizeof record_);
}

}  // namespace provhub
