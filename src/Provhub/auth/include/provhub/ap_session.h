// One AP (authorisation protocol) session as a command method uses it: opened on the entity
// whose secret authorises the command, its request HMAC computed over the command's parameter
// digest, the reply HMAC checked, new secrets encrypted with its XOR pad, and closed again through
// the path that opened it: directly through the core service's authorisation interface, or
// wrapped in the context's transport session.
//
// Generic over the core service: `Auth` is any type with the authorisation interface's
//   Tcsip_APCreate(UINT16 entityType, UINT32 entityValue, TCM_NONCE callerNonce, TCM_AUTHDATA* pAuth,
//                  UINT32* AuthHandle, UINT32* AntiReplaySeq, TCM_NONCE* TcmNonce)
//   Tcsip_APTerminate(TCM_AUTH* pAuth)
// returning the core service's result (a plain code, or an HRESULT carrying it), such as
// vaultcore::CommandEngine natively or ITCSAuthorization on Windows. A COM error raised by the
// core service's proxy passes through unchanged; the session is still forgotten.
//
// Sequence numbers: the request HMAC uses the number APCreate returned (N); CheckReply first
// moves the record to N + 1; the close uses the number as it then stands. A session lives for one
// command on one thread; the destructor closes a session still open (its result is dropped: the
// result of closing never replaces the command's). A wrapped APCreate that the chip ran but whose
// answer is refused (its transport authorisation fails, it names more handles or carries more
// output than a wrapped answer holds) still has its session terminated (with the handle and
// nonce the answer claimed), since the chip may have opened it.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

#include "provhub/auth_math.h"
#include "provhub/secret.h"
#include "provhub/transport_channel.h"
#include "provhub/transport_math.h"
#include "tcm/ordinals.h"
#include "tcm/records.h"
#include "tcm/result_codes.h"

namespace provhub {

// The state and computations of one session, independent of the core service's type.
class ApSessionState {
 public:
  ApSessionState() = default;
  ApSessionState(const ApSessionState&) = delete;
  ApSessionState& operator=(const ApSessionState&) = delete;
  ~ApSessionState() { Forget(); }

  bool IsOpen() const { return open_; }
  const ApEntity& Entity() const { return entity_; }
  const TCM_NONCE& CallerNonce() const { return callerNonce_; }
  const TCM_NONCE& TcmNonce() const { return tcmNonce_; }
  // The record the command passes to the core service (session handle, sequence number, HMAC).
  tdTCM_AUTH* Record() { return &record_; }
  const tdTCM_AUTH& Record() const { return record_; }

  // Request HMAC over the command's request digest into Record()->HMAC, with sequence N.
  uint32_t AuthorizeRequest(const Digest& requestDigest);
  // Moves the sequence number on, then checks Record()->HMAC (the reply HMAC the core service
  // copied back) against the command's reply digest: 0 or TSP_E_AUTH_FAIL.
  uint32_t CheckReply(const Digest& replyDigest);
  // The new usage and migration secrets XORed with the session's pad for the chip (no migration
  // secret: out2 is the bare pad).
  uint32_t EncryptNewAuth(const Secret32& newUsage, const Secret32* newMigration, TCM_AUTHDATA& out1,
                          TCM_AUTHDATA& out2) const;

 protected:
  // Fresh state for `entity` with secret S and a new caller nonce; the APCreate request HMAC.
  uint32_t Begin(const ApEntity& entity, const Secret32& S, TCM_AUTHDATA& requestAuth);
  // Takes APCreate's answer and checks its HMAC: 0 or TSP_APCREATE_REPLY_MISMATCH (the session
  // is then open, so that it can be closed).
  uint32_t Accept(const ApCreateReply& reply);
  // APTerminate's HMAC into the record.
  uint32_t PrepareTerminate();
  void Forget();

 private:
  const uint8_t* KeyNonce(const TCM_NONCE& nonce) const;

  bool open_ = false;
  ApEntity entity_;
  Secret32 secret_;  // the entity's secret (TCM_ET_NONE: the authorised object's)
  TCM_NONCE callerNonce_{};
  TCM_NONCE tcmNonce_{};
  tdTCM_AUTH record_{};
};

template <class Auth>
class ApSession : public ApSessionState {
 public:
  // Direct path. A null interface (a context without a core service) fails at opening with
  // TSP_E_INTERNAL_ERROR.
  explicit ApSession(Auth* direct) : direct_(direct) {}
  // Inside the transport session.
  explicit ApSession(TransportChannel& transport) : transport_(&transport) {}
  ~ApSession() {
    try {
      Close();
    } catch (...) {  // a COM error while closing from a destructor: the session is forgotten
    }
  }

  // A key by its core-service handle (the storage master key held as TCM_KH_SMK included), with
  // the key's usage secret.
  uint32_t OpenKey(uint32_t keyHandle, const Secret32& keySecret) { return Open(KeyEntity(keyHandle), keySecret); }
  // The owner, with the owner secret.
  uint32_t OpenOwner(const Secret32& ownerSecret) { return Open(OwnerEntity(), ownerSecret); }
  // A session bound to no entity: APCreate with zero secrets; the command HMACs keyed directly
  // with the secret of the object the command authorises.
  uint32_t OpenUnbound(const Secret32& objectSecret) { return Open(UnboundEntity(), objectSecret); }

  // APTerminate through the path that opened the session; the session is forgotten whatever the
  // answer. 0 when no session is open.
  uint32_t Close() {
    if (!IsOpen()) return tcm::TSP_SUCCESS;
    struct ForgetOnExit {
      ApSession* s;
      ~ForgetOnExit() { s->Forget(); }
    } forget{this};
    try {
      if (uint32_t rc = PrepareTerminate()) return rc;
      return transport_ ? TerminateInTransport() : TerminateDirect();
    } catch (const std::bad_alloc&) {
      return tcm::TSP_E_OUTOFMEMORY;
    }
  }

 private:
  uint32_t Open(const ApEntity& entity, const Secret32& S) {
    if (IsOpen()) return tcm::TSP_E_BAD_PARAMETER;
    if (!transport_ && !direct_) return tcm::TSP_E_INTERNAL_ERROR;
    try {
      TCM_AUTHDATA requestAuth{};
      if (uint32_t rc = Begin(entity, S, requestAuth)) return rc;
      ApCreateReply reply;
      uint32_t rc = transport_ ? CreateInTransport(requestAuth, reply) : CreateDirect(requestAuth, reply);
      if (rc != tcm::TSP_SUCCESS) {
        Forget();
        return rc;
      }
      rc = Accept(reply);
      if (rc != tcm::TSP_SUCCESS) Close();
      return rc;
    } catch (const std::bad_alloc&) {
      Close();
      return tcm::TSP_E_OUTOFMEMORY;
    }
  }

  uint32_t CreateDirect(TCM_AUTHDATA& requestAuth, ApCreateReply& reply) {
    uint32_t rc = detail::CoreResult(direct_->Tcsip_APCreate(Entity().type, Entity().value, CallerNonce(), &requestAuth,
                                                             &reply.authHandle, &reply.sequence, &reply.tcmNonce));
    std::memcpy(reply.hmac, requestAuth.authdata, sizeof reply.hmac);  // the answer's HMAC came back here
    return rc;
  }

  // APCreate wrapped: the caller nonce and request HMAC as parameters, the entity value as the
  // one handle (the core service derives the entity type from it), no authorisation records.
  uint32_t CreateInTransport(const TCM_AUTHDATA& requestAuth, ApCreateReply& reply) {
    uint8_t params[2 * kSecretSize];
    std::memcpy(params, CallerNonce().nonce, kSecretSize);
    std::memcpy(params + kSecretSize, requestAuth.authdata, kSecretSize);
    const uint32_t value = Entity().value;
    WrappedReply wrapped;
    uint32_t rc = transport_->SendThroughTransport(tcm::TCM_ORD_APCreate, sizeof params, params, 1, &value, nullptr,
                                                   nullptr, wrapped);
    if (rc != tcm::TSP_SUCCESS) {
      if (wrapped.refusedAfterRun) TerminateUnverified(wrapped);
      return rc;
    }
    return ParseWrappedApCreateReply(wrapped.handles.data(), wrapped.handles.size(), wrapped.output.data(),
                                     wrapped.output.size(), reply);
  }

  // The chip ran a wrapped APCreate whose answer was then refused (its transport authorisation
  // failed, or it named more handles or carried more output than a wrapped answer holds), so it
  // may have opened the session the answer names: terminate it through the transport with what
  // the answer claimed, so that no session is left behind. Nothing of it is used otherwise.
  void TerminateUnverified(const WrappedReply& wrapped) {
    ApCreateReply claimed;
    if (ParseClaimedApCreateReply(wrapped.unverifiedHandles.data(), wrapped.unverifiedHandles.size(),
                                  wrapped.unverifiedOutput.data(), wrapped.unverifiedOutput.size(),
                                  claimed) != tcm::TSP_SUCCESS)
      return;
    (void)Accept(claimed);  // its HMAC is not trusted either way: the session is only closed
    Close();
  }

  uint32_t TerminateDirect() { return detail::CoreResult(direct_->Tcsip_APTerminate(Record())); }

  // APTerminate wrapped: no parameters, no handles, the session as the second record.
  uint32_t TerminateInTransport() {
    WrappedReply wrapped;
    return transport_->SendThroughTransport(tcm::TCM_ORD_APTerminate, 0, nullptr, 0, nullptr, nullptr, Record(),
                                            wrapped);
  }

  Auth* direct_ = nullptr;
  TransportChannel* transport_ = nullptr;
};

}  // namespace provhub
