// The context's transport session: every command of a context can travel wrapped in
// ExecuteTransport, its parameters and outputs optionally encrypted with keystreams derived from
// a 32-byte transport secret S, each wrapped command and its answer authenticated with HMAC-SM3
// under S and the transport sequence number.
//
// Generic over the core service: `Tcm` is any type with the TCM interface's
//   Tcsip_EstablishTransport(UINT32 ulTransControlFlags, UINT32 hEncKey, UINT32 infoSize, BYTE* info,
//       UINT32 secretSize, BYTE* secret, TCM_AUTH* pEncKeyAuth, UINT32* pbLocality, UINT32* hTransSession,
//       UINT32* ulCurrentTicks, BYTE** prgbCurrentTicks, UINT32* ulTransSeq)
//   Tcsip_ExecuteTransport(UINT32 ordinal, UINT32 inSize, BYTE* in, UINT32* pcHandleListSize,
//       UINT32** pphHandles, TCM_AUTH* auth1, TCM_AUTH* auth2, TCM_AUTH* pTransAuth, UINT64* pCurrentTicks,
//       UINT32* pbLocality, UINT32* pWrappedCmdReturnCode, UINT32* outSize, BYTE** out)
//   Tcsip_ReleaseTransport(TCM_AUTH* pTransAuth, UINT32* pbLocality, UINT32* pulCurrentTicks,
//       BYTE** prgbCurrentTicks)
// returning the core service's result (vaultcore::CommandEngine natively, ITCSTcm on Windows).
// Buffers cross in task memory (vaultcore/taskmem.h), as COM hands them over.
//
// One lock (`Mutex`, std::mutex unless the context brings its own lock type) is held for the
// whole of every wrapped command, for opening and for closing: wrapped commands of one context
// run strictly one after another, which the sequence numbering needs. A wrapper whose answer was
// lost (a transmission that broke, no answer within the time-out) may have run: the chip's number
// may then be one ahead of the session's, which says so (InStep) until it is opened anew. Such a
// session carries nothing more: a wrapper sent under the same number would reuse the keystream of
// the one whose ciphertext already crossed the path. Closing it releases it under the number the
// chip may hold, and lets it go in any case.
#pragma once

#include <cstdint>
#include <mutex>
#include <new>
#include <optional>

#include "alg/random.h"
#include "provhub/ap_session.h"
#include "provhub/auth_math.h"
#include "provhub/command_runner.h"
#include "provhub/secret.h"
#include "provhub/transport_channel.h"
#include "provhub/transport_math.h"
#include "tcm/bytes.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"

namespace provhub {

// The transport encryption key as the session needs it when it opens.
struct TransportKey {
  uint32_t handle = 0;     // as the core service holds it; TCM_KH_TRANSPORT in wire order sends S in clear
  bool symmetric = false;  // an SMS4 key cannot carry the secret
  bool loaded = false;
  tcm::Bytes publicKey;       // SM2 public key, 65 bytes 04 || X || Y (not used for TCM_KH_TRANSPORT)
  uint8_t authDataUsage = 0;  // non-zero: EstablishTransport runs in an AP session on the key
  Secret32 usageSecret;       // that session's secret
  // Computes and checks that session's command HMACs (the key object's policy routine, which an
  // application's callback replaces); null: the provider's own computation with usageSecret.
  SessionAuthority* authority = nullptr;
};

template <class Tcm, class Mutex = std::mutex>
class TransportSession : public TransportChannel {
 public:
  explicit TransportSession(Tcm* core = nullptr) : core_(core) {}
  TransportSession(const TransportSession&) = delete;
  TransportSession& operator=(const TransportSession&) = delete;
  ~TransportSession() override {
    secret_.Wipe();
    tcm::secureWipe(&record_, sizeof record_);
  }

  // The core service the session talks to (null: not connected; every call then gives
  // TSP_E_INTERNAL_ERROR).
  void SetCoreService(Tcm* core) {
    std::lock_guard<Mutex> lock(mutex_);
    core_ = core;
  }

  // ---- attributes and control ----------------------------------------------------------------------
  uint32_t Attributes() const {
    std::lock_guard<Mutex> lock(mutex_);
    return attributes_;
  }
  // Any value is stored; bit 0 chooses encryption, bit 3 says no key has been chosen. The value
  // is also sent to the chip in the public record when the session opens.
  void SetAttributes(uint32_t attributes) {
    std::lock_guard<Mutex> lock(mutex_);
    attributes_ = attributes;
  }
  // A transport key has been chosen: bit 3 cleared.
  void KeyChosen() {
    std::lock_guard<Mutex> lock(mutex_);
    attributes_ &= ~kTransportNoKeyChosen;
  }
  uint32_t Control() const {
    std::lock_guard<Mutex> lock(mutex_);
    return control_;
  }
  bool IsTransportSelected() const { return Control() == 1; }
  bool IsTransportEncrypting() const { return (Attributes() & kTransportEncryptParams) != 0; }
  bool IsOpen() const {
    std::lock_guard<Mutex> lock(mutex_);
    return record_.AuthHandle != 0;
  }
  bool InStep() const override {
    std::lock_guard<Mutex> lock(mutex_);
    return inStep_;
  }

  // The transport control: 0 turns wrapping off (an open session stays open); 1 opens a session
  // when none is open (its failure returned, the control left as it was) and turns wrapping on;
  // any other value TSP_E_INVALID_ATTRIB_DATA.
  template <class Auth>
  uint32_t SetControl(uint32_t value, Auth* keyAuth, const TransportKey* key) {
    if (value > 1) return tcm::TSP_E_INVALID_ATTRIB_DATA;
    return Locked([&] {
      if (value == 1 && record_.AuthHandle == 0) {
        if (uint32_t rc = EstablishLocked(keyAuth, key)) return rc;
      }
      control_ = value;
      return tcm::TSP_SUCCESS;
    });
  }

  // ---- the session ---------------------------------------------------------------------------------
  // Opens a session with the chip: draws S and sends it in clear (key handle TCM_KH_TRANSPORT) or
  // SM2-encrypted to the key, in an AP session on the key (`keyAuth`, the core service's
  // authorisation interface) when the key needs authorisation. Results: 0; TSP_E_BAD_PARAMETER
  // (attribute bit 3 set, no key); TSP_E_TRANS_NO_PUBKEY (an SMS4 key); TSP_E_KEY_NOT_LOADED;
  // TSP_E_TRANS_SECRET_ENCRYPT; TSP_E_INTERNAL_ERROR (no core service, no random bytes); the key
  // session's failures; the core service's code. On failure the session state is unchanged.
  // `keyAuth` may be null when no key session is needed (name Auth then: Establish<Type>(nullptr, ..)).
  template <class Auth>
  uint32_t EstablishTransportSession(Auth* keyAuth, const TransportKey* key) {
    return Locked([&] { return EstablishLocked(keyAuth, key); });
  }

  uint32_t SendThroughTransport(uint32_t ordinal, uint32_t paramSize, const uint8_t* params, uint32_t handleCount,
                                const uint32_t* handles, tdTCM_AUTH* auth1, tdTCM_AUTH* auth2,
                                WrappedReply& reply) override {
    return Locked(
        [&] { return ExecuteInTransport(ordinal, paramSize, params, handleCount, handles, auth1, auth2, reply); });
  }

  // Closes the session with the chip (also when none is open: a release of handle 0 is sent and
  // the chip's answer returned). On success the session record is zeroed and the control set to
  // 0; the key, the secret and the attributes stay. A failure leaves the session as it was, except
  // for a session out of step: its release is tried under the stored sequence number and, when
  // the chip refuses that authorisation, under the next one (the lost wrapper ran); its record is
  // zeroed and the control set to 0 whatever the chip answered, so that a session can be opened
  // anew (one the chip still holds then goes when the core service's client object goes), and the
  // last release's code is returned.
  uint32_t ReleaseTransportSession() {
    return Locked([&] {
      if (!core_) return tcm::TSP_E_INTERNAL_ERROR;
      if (!inStep_) return ReleaseOutOfStep();
      const uint32_t rc = SendRelease(record_);
      if (rc == tcm::TSP_SUCCESS) ForgetSession();
      return rc;
    });
  }

  // Context teardown: attributes back to 9, secret and locality zeroed, ticks dropped. The chip's
  // session is not closed.
  void Reset() {
    std::lock_guard<Mutex> lock(mutex_);
    attributes_ = kTransportAttributesInitial;
    secret_.Wipe();
    locality_ = 0;
    ticks_.clear();
  }

  // ---- state for the context -----------------------------------------------------------------------
  Secret32 GetTransportSecret() const {
    std::lock_guard<Mutex> lock(mutex_);
    return secret_;
  }
  tdTCM_AUTH SessionRecord() const {
    std::lock_guard<Mutex> lock(mutex_);
    return record_;
  }
  uint32_t Locality() const {
    std::lock_guard<Mutex> lock(mutex_);
    return locality_;
  }
  tcm::Bytes CurrentTicks() const {
    std::lock_guard<Mutex> lock(mutex_);
    return ticks_;
  }

 private:
  template <class Body>
  uint32_t Locked(Body&& body) {
    std::lock_guard<Mutex> lock(mutex_);
    try {
      return body();
    } catch (const std::bad_alloc&) {
      return tcm::TSP_E_OUTOFMEMORY;
    }
  }

  template <class Auth>
  uint32_t EstablishLocked(Auth* keyAuth, const TransportKey* key) {
    if (attributes_ & kTransportNoKeyChosen) return tcm::TSP_E_BAD_PARAMETER;
    if (!key) return tcm::TSP_E_BAD_PARAMETER;  // bit 3 cleared by hand, no key ever chosen
    if (key->symmetric) return tcm::TSP_E_TRANS_NO_PUBKEY;
    if (!key->loaded) return tcm::TSP_E_KEY_NOT_LOADED;
    if (!core_) return tcm::TSP_E_INTERNAL_ERROR;

    tcm::Bytes publicRecord = TransportPublicRecord(attributes_);
    Secret32 S;
    if (seal_random_bits(S.data()) != 0) return tcm::TSP_E_INTERNAL_ERROR;
    const bool inClear = key->handle == HeldHandle(tcm::TCM_KH_TRANSPORT);
    SecureBytes secret;
    if (inClear) {
      secret = SecureBytes(S.data(), S.size());
    } else {
      tcm::Bytes sealed;
      if (uint32_t rc = EncryptTransportSecret(key->publicKey.data(), key->publicKey.size(), S, sealed)) return rc;
      secret = SecureBytes(sealed.data(), sealed.size());
    }

    // The key session, closed on every path once it is open.
    std::optional<ApSession<Auth>> keySession;
    SecretAuthority ownComputation(key->usageSecret);
    SessionAuthority& keyAuthority = key->authority ? *key->authority : ownComputation;
    if (!inClear && key->authDataUsage != 0) {
      keySession.emplace(keyAuth);
      if (uint32_t rc = keySession->OpenKey(key->handle, key->usageSecret)) return rc;
      const Digest digest = EstablishRequestDigest(publicRecord, secret.data(), secret.size());
      if (uint32_t rc = KeySessionHmac(keyAuthority, HmacMode::Compute, *keySession, digest)) return rc;
    }

    uint32_t locality = 0, handle = 0, sequence = 0;
    detail::TaskOutput ticks;
    uint32_t rc = detail::CoreResult(core_->Tcsip_EstablishTransport(
        control_, key->handle, static_cast<uint32_t>(publicRecord.size()), publicRecord.data(),
        static_cast<uint32_t>(secret.size()), secret.data(), keySession ? keySession->Record() : nullptr, &locality,
        &handle, &ticks.size, &ticks.data, &sequence));
    if (rc != tcm::TSP_SUCCESS) return rc;
    // From here the chip holds a session under `handle`: an answer refused below releases it.
    if (ticks.size > tcm::kTcmMaxCommand || (ticks.size && !ticks.data)) {
      ReleaseRefused(S, handle, sequence);
      return tcm::TSP_E_INTERNAL_ERROR;
    }
    if (keySession) {
      rc = KeySessionHmac(keyAuthority, HmacMode::Verify, *keySession,
                          EstablishReplyDigest(locality, ticks.data, ticks.size, sequence));
      keySession->Close();
      if (rc != tcm::TSP_SUCCESS) {
        ReleaseRefused(S, handle, sequence);
        return rc;
      }
    }

    secret_ = S;
    record_ = tdTCM_AUTH{};
    record_.AuthHandle = handle;
    record_.Sequence = TransportSequenceField(sequence);
    inStep_ = true;
    locality_ = locality;
    StoreTicks(ticks);
    return tcm::TSP_SUCCESS;
  }

  // The key session's HMAC of EstablishTransport over `digest`, through the key's authority.
  static uint32_t KeySessionHmac(SessionAuthority& authority, HmacMode mode, ApSessionState& session,
                                 const Digest& digest) {
    return authority.CommandHmac(mode, tcm::TCM_ORD_EstablishTransport, session.CallerNonce().nonce,
                                 session.TcmNonce().nonce, &session.Record()->Sequence, digest,
                                 session.Record()->HMAC);
  }

  // A session the chip opened but whose answer was refused: released with the secret it was
  // opened with and the handle and sequence number the answer gave; the outcome changes nothing.
  void ReleaseRefused(const Secret32& S, uint32_t handle, uint32_t sequence) {
    tdTCM_AUTH record{};
    record.AuthHandle = handle;
    record.Sequence = TransportSequenceField(sequence);
    CalculateReleaseTransportAuth(S, record);
    uint32_t locality = 0;
    detail::TaskOutput ticks;
    (void)core_->Tcsip_ReleaseTransport(&record, &locality, &ticks.size, &ticks.data);
    tcm::secureWipe(&record, sizeof record);
  }

  // One ReleaseTransport of the session under `record`'s handle and sequence number, the lock
  // held; the locality and ticks of a release the chip took are stored.
  uint32_t SendRelease(tdTCM_AUTH& record) {
    CalculateReleaseTransportAuth(secret_, record);
    uint32_t locality = 0;
    detail::TaskOutput ticks;
    const uint32_t rc = detail::CoreResult(core_->Tcsip_ReleaseTransport(&record, &locality, &ticks.size, &ticks.data));
    if (rc != tcm::TSP_SUCCESS) return rc;
    locality_ = locality;
    StoreTicks(ticks);
    return tcm::TSP_SUCCESS;
  }

  // The release of a session out of step, the lock held. Nothing went through it since the lost
  // wrapper, so the chip's number is the stored one or the next. A wrong number is answered with
  // the chip's authorisation failure and changes nothing; any other answer ends the attempts.
  uint32_t ReleaseOutOfStep() {
    tdTCM_AUTH record = record_;
    uint32_t rc = SendRelease(record);
    if (rc == tcm::TCM_AUTHFAIL) {
      record = record_;
      AdvanceTransportSequence(record);
      rc = SendRelease(record);
    }
    tcm::secureWipe(&record, sizeof record);
    ForgetSession();
    return rc;
  }

  // The session record zeroed, the control 0: no session is open.
  void ForgetSession() {
    tcm::secureWipe(&record_, sizeof record_);
    inStep_ = true;
    control_ = 0;
  }

  // One wrapped command, the lock held.
  uint32_t ExecuteInTransport(uint32_t ordinal, uint32_t paramSize, const uint8_t* params, uint32_t handleCount,
                              const uint32_t* handles, tdTCM_AUTH* auth1, tdTCM_AUTH* auth2, WrappedReply& reply) {
    reply.reach = CommandReach::NotSent;
    if (paramSize > kMaxWrappedParams || (paramSize && !params)) return tcm::TSP_E_BAD_PARAMETER;
    if (handleCount > kMaxWrappedHandles || (handleCount && !handles)) return tcm::TSP_E_BAD_PARAMETER;
    // Out of step, nothing is encrypted or sent: the stored number may be the one a lost wrapper
    // used, and its keystream must not cover a second plaintext. The chip would refuse the
    // authorisation anyway; the session stays as it is until it is closed.
    if (!inStep_) return tcm::TSP_E_TRANS_AUTHFAIL;
    if (!core_) return tcm::TSP_E_INTERNAL_ERROR;
    const uint32_t authCount = (auth1 ? 1u : 0u) + (auth2 ? 1u : 0u);
    const bool encrypt = (attributes_ & kTransportEncryptParams) != 0;

    SecureBytes work(params, paramSize);
    const uint32_t wrappedIn = WrappedInputSize(ordinal, handleCount, paramSize, authCount);
    const Digest dIn = WrappedInputDigest(ordinal, params, paramSize);
    if (encrypt) TransportCryptParams(secret_, record_, "in", work.data(), WrappedCoveredSize(ordinal, paramSize));
    CalculateTransportAuth(secret_, record_, wrappedIn, dIn);

    detail::TaskHandleList list;
    if (!list.Assign(handles, handleCount)) return tcm::TSP_E_OUTOFMEMORY;
    detail::TaskOutput out;
    uint64_t ticks = 0;
    uint32_t locality = 0, wrappedRc = 0;
    uint32_t rc = detail::CoreResult(
        core_->Tcsip_ExecuteTransport(ordinal, paramSize, paramSize ? work.data() : nullptr, &list.count, &list.list,
                                      auth1, auth2, &record_, &ticks, &locality, &wrappedRc, &out.size, &out.data));
    if (rc != tcm::TSP_SUCCESS) {
      // A wrapper the core service or the chip refused ran nothing and left the numbers where they
      // were. One whose answer was lost may have run: the chip's number may now be one ahead.
      if (ReachOfCoreResult(rc) == CommandReach::MayHaveRun) {
        reply.reach = CommandReach::MayHaveRun;
        inStep_ = false;
      }
      return rc;
    }
    // The chip has moved its sequence number on, whatever the wrapped command's own result.
    AdvanceTransportSequence(record_);
    reply.reach = CommandReach::Answered;
    if (wrappedRc != tcm::TSP_SUCCESS) return wrappedRc;

    // The chip ran the command, and its sessions moved on: an answer refused from here says so,
    // and hands over the handles it claimed (and its output, where a leading handle stands) for
    // the caller to release.
    if ((out.size && !out.data) || (list.count && !list.list)) {
      reply.reach = CommandReach::MayHaveRun;
      reply.refusedAfterRun = true;  // nothing it claims can be read
      return tcm::TSP_E_INTERNAL_ERROR;
    }
    if (encrypt) TransportCryptParams(secret_, record_, "out", out.data, out.size);
    uint32_t check = list.count > kMaxWrappedHandles ? tcm::TSP_E_INTERNAL_ERROR
                     : out.size > kMaxWrappedOutput  ? tcm::TSP_E_BAD_PARAMETER
                                                     : tcm::TSP_SUCCESS;
    if (check == tcm::TSP_SUCCESS) {
      const uint32_t wrappedOut = WrappedOutputSize(ordinal, authCount, out.size, list.count);
      check = VerifyTransportAuth(secret_, record_, locality, ticks, wrappedOut, ReplyDigest(ordinal, out.data, out.size));
    }
    if (check != tcm::TSP_SUCCESS) {
      reply.reach = CommandReach::MayHaveRun;
      reply.refusedAfterRun = true;
      reply.unverifiedHandles.assign(list.list, list.list + list.count);
      reply.unverifiedOutput = SecureBytes(out.data, out.size);
      return check;
    }

    reply.handles.assign(list.list, list.list + list.count);
    reply.output = SecureBytes(out.data, out.size);
    reply.locality = locality;
    reply.ticks = ticks;
    return tcm::TSP_SUCCESS;
  }

  void StoreTicks(const detail::TaskOutput& ticks) {
    ticks_.assign(ticks.data, ticks.data + (ticks.data ? ticks.size : 0));
  }

  mutable Mutex mutex_;
  Tcm* core_ = nullptr;
  uint32_t attributes_ = kTransportAttributesInitial;
  uint32_t control_ = 0;
  Secret32 secret_;
  tdTCM_AUTH record_{};  // AuthHandle as the chip returned it; Sequence in wire order (Q)
  bool inStep_ = true;   // record_'s Sequence is the chip's (see InStep)
  uint32_t locality_ = 0;
  tcm::Bytes ticks_;
};

}  // namespace provhub
