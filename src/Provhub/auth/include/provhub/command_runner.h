// The provider's one command runner. A command is a row: its ordinal, the key handles it names,
// its wire parameters (written once: the same bytes feed the transport and the request digest),
// zero to two AP sessions, a typed direct call (the core service's ITCS* method, which writes the
// command's outputs in wire order) and an output reader. One runner takes it down either path:
//
//   1. opens every session on the chosen path (directly, or inside the transport session);
//   2. computes every request HMAC through the session's authority (the object's policy routine,
//      so that an application's callback replaces the computation);
//   3. calls the direct method, or sends the parameters through the transport session;
//   4. checks every reply HMAC, and only then lets the reader see the outputs;
//   5. closes every session it opened, on every path, whatever happened after it was opened; the
//      result of closing never replaces the command's.
//
// Once the chip has run the command, it has moved every session's sequence number on, whatever
// the provider then makes of the answer. So every session's reply check runs, also after an
// earlier one failed (the first failure is the answer), and also when the answer is refused
// before its checks (a wrapped answer refused after the run, one without its leading handle, a
// direct call whose outputs could not be laid out): each number then stands where the chip's does
// and every close is accepted. A command the chip refused (its return code) leaves the numbers
// where they were, as the chip does.
//
// A wrapped command with one session passes it as the second record and none as the first. The
// transport variant of a command costs no extra code: it is the same row.
//
// Parameters that only an open session can give (new secrets encrypted with the session's nonces,
// CreateWrapKey, WrapKey, ChangeAuth) are reserved in the row with SessionFill and written by the
// runner once the sessions are open, before the request digest; the direct call reads them from
// DirectCall::params like any other parameter.
//
// Generic over the core service: `Core` is whatever the direct call is given (ITCSBase on
// Windows, the native command engine in tests); `Auth` has the authorisation interface's
// Tcsip_APCreate / Tcsip_APTerminate (see ap_session.h).
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <vector>

#include "provhub/ap_session.h"
#include "provhub/auth_math.h"
#include "provhub/secret.h"
#include "provhub/transport_channel.h"
#include "tcm/bytes.h"
#include "tcm/result_codes.h"

namespace provhub {

// Whose secret opens a session and whose routine computes its command HMACs.
class SessionAuthority {
 public:
  virtual ~SessionAuthority() = default;
  // The secret the session is opened with: the entity's (key, storage master key, owner); for a
  // session bound to no entity, the secret of the object the command authorises. A failure is
  // the command's result (TSP_E_POLICY_NO_SECRET for a secret that cannot be read).
  virtual uint32_t OpeningSecret(Secret32& out) = 0;
  // The command HMAC over `digest`. Compute: written into `hmac` with *sequence as it stands.
  // Verify: *sequence is first moved on, then the HMAC is compared with `hmac` (TSP_E_AUTH_FAIL).
  // Both nonces are null for a session bound to no entity (its HMACs are keyed with the secret).
  virtual uint32_t CommandHmac(HmacMode mode, uint32_t ordinal, const uint8_t* callerNonce, const uint8_t* tcmNonce,
                               uint32_t* sequence, const Digest& digest, uint8_t hmac[kSecretSize]) = 0;
};

// An authority that is a plain 32-byte secret: the provider's own computation.
class SecretAuthority final : public SessionAuthority {
 public:
  explicit SecretAuthority(const Secret32& secret) : secret_(secret) {}
  uint32_t OpeningSecret(Secret32& out) override {
    out = secret_;
    return tcm::TSP_SUCCESS;
  }
  uint32_t CommandHmac(HmacMode mode, uint32_t, const uint8_t* callerNonce, const uint8_t* tcmNonce,
                       uint32_t* sequence, const Digest& digest, uint8_t hmac[kSecretSize]) override {
    return CalculateCommandHmac(mode, secret_, kSecretSize, callerNonce, tcmNonce, sequence, digest.size(),
                                digest.data(), hmac);
  }

 private:
  Secret32 secret_;
};

// One session of a command: the entity it is opened on and its authority.
struct SessionRow {
  ApEntity entity;
  SessionAuthority* authority = nullptr;
};

// What the typed direct call is given and fills.
struct DirectCall {
  const std::vector<uint32_t>& keys;  // the command's key handles, as the core service holds them
  const tcm::Bytes& params;           // the wire parameters, session fills written in
  tdTCM_AUTH* auth[2];                // the sessions' records in the command's order (null: none)
  tcm::Writer outputs;                // the command's outputs in wire order (the reply digest's input)
  std::vector<uint32_t> handles;      // handles the answer names (a loaded key), not digested
  TCM_AUTHDATA newSecret{};           // the row's new secret as sent (NewSecret), else zero
  // Set by a direct call that fails before it asks the core service anything (an interface it
  // cannot obtain): its code then says the command was not sent. Any other failure's code is read
  // as the core service's (ReachOfCoreResult).
  bool notSent = false;
};

// What the reader is given once every reply HMAC has verified.
struct CommandAnswer {
  const uint8_t* output;
  size_t size;
  const std::vector<uint32_t>& handles;
};

// Writes `size` parameter bytes that depend on an open session (its nonces and sequence number).
using SessionFillFn = std::function<uint32_t(const ApSessionState& session, uint8_t* out, size_t size)>;
struct SessionFillRow {
  size_t session;  // index of the session in the row
  size_t offset;   // where the bytes go among the parameters
  size_t size;
  SessionFillFn fill;
};

template <class Core>
class ProviderCommand {
 public:
  using Direct = std::function<uint32_t(Core& core, DirectCall& call)>;
  using Reader = std::function<uint32_t(tcm::Reader& outputs, const CommandAnswer& answer)>;
  using Arrival = std::function<void(const std::vector<uint32_t>& handles)>;

  explicit ProviderCommand(uint32_t ordinal) : ordinal_(ordinal), params_(kMaxWrappedParams) {}

  uint32_t ordinal() const { return ordinal_; }

  // A key handle the command names, as the core service holds it (handles go in the handle list,
  // not among the parameters).
  ProviderCommand& Key(uint32_t handle) {
    keys_.push_back(handle);
    return *this;
  }
  // A fixed handle (TCM_KH_EK, TCM_KH_SMK…, given as its number) that the command names and whose
  // value its authorisation also covers: it goes in the handle list in held form and, as BE32,
  // in front of the parameters in the request digest.
  ProviderCommand& DigestedHandle(uint32_t tcmHandle) {
    keys_.push_back(HeldHandle(tcmHandle));
    digested_.u32(tcmHandle);
    return *this;
  }
  ProviderCommand& U8(uint8_t v) { return Wire([&] { params_.u8(v); }); }
  ProviderCommand& U16(uint16_t v) { return Wire([&] { params_.u16(v); }); }
  ProviderCommand& U32(uint32_t v) { return Wire([&] { params_.u32(v); }); }
  ProviderCommand& Raw(const void* p, size_t n) { return Wire([&] { params_.bytes(p, n); }); }
  // A byte string behind its 32-bit length.
  ProviderCommand& Sized(const void* p, size_t n) { return Wire([&] { params_.sized32(p, n); }); }
  // `size` bytes here that the runner fills from session `session` once it is open (the row must
  // name that session). Zero until then.
  ProviderCommand& SessionFill(size_t session, size_t size, SessionFillFn fill) {
    if (!fill) bad_ = true;
    fills_.push_back(SessionFillRow{session, params_.size(), size, std::move(fill)});
    params_.bytes(tcm::Bytes(size, 0).data(), size);
    return *this;
  }
  // 32 parameter bytes that carry a new secret to the chip XORed with the pad of the command's
  // session `session` (ApSessionState::EncryptNewAuth): a session fill, so written once that
  // session is open and before the request digest; the direct call also finds them in
  // DirectCall::newSecret. At most one per command.
  ProviderCommand& NewSecret(const Secret32& secret, size_t session = 0) {
    if (newSecretAt_) bad_ = true;
    newSecretAt_ = params_.size();
    return SessionFill(session, kSecretSize, [secret](const ApSessionState& s, uint8_t* out, size_t) {
      TCM_AUTHDATA sent{}, unused{};
      const uint32_t rc = s.EncryptNewAuth(secret, nullptr, sent, unused);
      if (rc == tcm::TSP_SUCCESS) std::memcpy(out, sent.authdata, kSecretSize);
      tcm::secureWipe(sent.authdata, sizeof sent.authdata);
      return rc;
    });
  }
  // As above, with the 32 bytes written by `fill` (an object's policy routine, which an
  // application's callback may replace) instead of the provider's own computation.
  ProviderCommand& NewSecret(SessionFillFn fill, size_t session = 0) {
    if (newSecretAt_) bad_ = true;
    newSecretAt_ = params_.size();
    return SessionFill(session, kSecretSize, std::move(fill));
  }
  // One more session (at most two), in the command's order.
  ProviderCommand& Session(const ApEntity& entity, SessionAuthority* authority) {
    if (sessionCount_ == sessions_.size() || !authority) {
      bad_ = true;
    } else {
      sessions_[sessionCount_++] = SessionRow{entity, authority};
    }
    return *this;
  }
  // The command returns a handle ahead of its outputs that its reply digest does not cover
  // (CreateKeyExchange's exchange session). The direct call puts it in DirectCall::handles; inside
  // the transport it is the answer's first word, which the runner takes off the outputs and adds
  // to the answer's handles in host order.
  ProviderCommand& LeadingHandle() {
    leadingHandle_ = true;
    return *this;
  }
  // Called with the answer's handles as soon as the answer is in, before any reply HMAC is
  // checked: what the chip now holds under those handles is the caller's to release even when
  // the answer then fails its check and nothing else of it is used. A wrapped answer that the
  // chip ran but that failed its transport authorisation (or did not fit) is handed over too,
  // with the handles it claimed: with LeadingHandle the one its outputs start with, else those of
  // its handle list (nothing else of that answer is used).
  ProviderCommand& Arrived(Arrival arrived) {
    arrived_ = std::move(arrived);
    return *this;
  }
  ProviderCommand& Call(Direct direct) {
    direct_ = std::move(direct);
    return *this;
  }
  ProviderCommand& Read(Reader reader) {
    reader_ = std::move(reader);
    return *this;
  }

  bool ok() const {
    for (const SessionFillRow& f : fills_)
      if (f.session >= sessionCount_) return false;
    return !bad_ && params_.ok() && direct_ && keys_.size() <= kMaxWrappedHandles;
  }
  const std::vector<SessionFillRow>& fills() const { return fills_; }
  const std::optional<size_t>& newSecretAt() const { return newSecretAt_; }
  const std::vector<uint32_t>& keys() const { return keys_; }
  const tcm::Bytes& params() const { return params_.data(); }
  // What the request digest covers after the ordinal: the digested handles, then the parameters.
  tcm::Bytes digested() const {
    tcm::Bytes d = digested_.data();
    d.insert(d.end(), params_.data().begin(), params_.data().end());
    return d;
  }
  size_t sessionCount() const { return sessionCount_; }
  const SessionRow& session(size_t i) const { return sessions_[i]; }
  const Direct& direct() const { return direct_; }
  const Reader& reader() const { return reader_; }
  bool leadingHandle() const { return leadingHandle_; }
  const Arrival& arrived() const { return arrived_; }


 private:
  template <class F>
  ProviderCommand& Wire(F&& write) {
    write();
    return *this;
  }

  uint32_t ordinal_;
  std::vector<uint32_t> keys_;
  tcm::Writer params_;
  tcm::Writer digested_;
  std::array<SessionRow, 2> sessions_{};
  size_t sessionCount_ = 0;
  std::vector<SessionFillRow> fills_;
  bool bad_ = false;
  std::optional<size_t> newSecretAt_;  // where NewSecret's bytes stand among the parameters
  Direct direct_;
  Reader reader_;
  bool leadingHandle_ = false;
  Arrival arrived_;
};

// The path a command takes: the core service for the direct call and its authorisation interface
// for direct sessions, or the context's transport session.
template <class Core, class Auth>
struct CommandPath {
  Core* core = nullptr;
  Auth* auth = nullptr;
  TransportChannel* transport = nullptr;  // non-null: the transport variant
};

namespace detail {

// The nonces a session's command HMACs are keyed with: none for a session bound to no entity.
inline const uint8_t* HmacNonce(const ApSessionState& s, const TCM_NONCE& nonce) {
  return s.Entity().type == tcm::TCM_ET_NONE ? nullptr : nonce.nonce;
}

// The leading handle of a wrapped answer's outputs (BE32), or false when there is none.
inline bool LeadingWord(const uint8_t* output, size_t size, uint32_t& handle) {
  tcm::Reader lead(output, size);
  return lead.u32(handle);
}

// Wipes a buffer when the scope ends.
struct WipeOnExit {
  tcm::Bytes& bytes;
  ~WipeOnExit() { tcm::secureWipe(bytes.data(), bytes.size()); }
};

}  // namespace detail

// Runs one command on its path: 0, or the first failure (a session that cannot be opened, a
// request HMAC that cannot be computed, the core service's or chip's code, the transport's
// TSP_E_TRANS_AUTHFAIL, a reply HMAC that does not verify — TSP_E_AUTH_FAIL unless a callback
// said otherwise — or the reader's code). The reader runs only after every check passed. A
// COM error raised by the core service passes through; every open session is still closed.
// `reach`, when given, says how far the command itself got (its sessions aside): NotSent until it
// is handed to the core service or the transport, then what their result says, and MayHaveRun
// once a reply check fails.
template <class Core, class Auth>
uint32_t RunCommand(const ProviderCommand<Core>& cmd, const CommandPath<Core, Auth>& path,
                    CommandReach* reach = nullptr) {
  CommandReach unasked = CommandReach::NotSent;
  CommandReach& reached = reach ? *reach : unasked;
  reached = CommandReach::NotSent;
  if (!cmd.ok()) return tcm::TSP_E_BAD_PARAMETER;
  const bool wrapped = path.transport != nullptr;
  if (!wrapped && !path.core) return tcm::TSP_E_INTERNAL_ERROR;
  try {
    // 1. The sessions, on the path that runs the command. Each closes itself when it goes.
    std::array<std::optional<ApSession<Auth>>, 2> sessions;
    std::array<tdTCM_AUTH*, 2> records{};
    for (size_t i = 0; i < cmd.sessionCount(); ++i) {
      const SessionRow& row = cmd.session(i);
      if (wrapped) {
        sessions[i].emplace(*path.transport);
      } else {
        sessions[i].emplace(path.auth);
      }
      Secret32 S;
      if (uint32_t rc = row.authority->OpeningSecret(S)) return rc;
      uint32_t rc = row.entity.type == tcm::TCM_ET_NONE ? sessions[i]->OpenUnbound(S)
                    : row.entity.type == tcm::TCM_ET_OWNER
                        ? sessions[i]->OpenOwner(S)
                        : sessions[i]->OpenKey(row.entity.value, S);
      if (rc != tcm::TSP_SUCCESS) return rc;
      records[i] = sessions[i]->Record();
    }

    // Session i's HMAC over `digest`, computed into its record or verified against it.
    auto hmacOne = [&](size_t i, HmacMode mode, const Digest& digest) -> uint32_t {
      ApSessionState& s = *sessions[i];
      return cmd.session(i).authority->CommandHmac(mode, cmd.ordinal(), detail::HmacNonce(s, s.CallerNonce()),
                                                   detail::HmacNonce(s, s.TcmNonce()), &s.Record()->Sequence,
                                                   digest, s.Record()->HMAC);
    };
    // Every session's request HMAC, up to the first failure (nothing has been sent yet).
    auto computeAll = [&](const Digest& digest) -> uint32_t {
      for (size_t i = 0; i < cmd.sessionCount(); ++i)
        if (uint32_t rc = hmacOne(i, HmacMode::Compute, digest)) return rc;
      return tcm::TSP_SUCCESS;
    };
    // The chip ran the command: every session's reply check, each moving its number on as the
    // chip did, whatever an earlier one found; the first failure.
    auto checkAll = [&](const Digest& digest) -> uint32_t {
      uint32_t first = tcm::TSP_SUCCESS;
      for (size_t i = 0; i < cmd.sessionCount(); ++i) {
        const uint32_t rc = hmacOne(i, HmacMode::Verify, digest);
        if (first == tcm::TSP_SUCCESS) first = rc;
      }
      return first;
    };

    // 2. The parameters the open sessions give, then the request HMACs over the parameter digest.
    tcm::Bytes params = cmd.params();
    tcm::Bytes digested = cmd.digested();
    const detail::WipeOnExit wipeParams{params}, wipeDigested{digested};  // they may carry secrets
    const size_t paramsAt = digested.size() - params.size();
    for (const SessionFillRow& f : cmd.fills()) {
      if (uint32_t rc = f.fill(*sessions[f.session], params.data() + f.offset, f.size)) return rc;
      std::memcpy(digested.data() + paramsAt + f.offset, params.data() + f.offset, f.size);
    }
    if (uint32_t rc = computeAll(RequestDigest(cmd.ordinal(), digested.data(), digested.size()))) return rc;

    // 3. The command on its path.
    DirectCall call{cmd.keys(), params, {records[0], records[1]}, tcm::Writer(), {}};
    if (const auto& at = cmd.newSecretAt()) std::memcpy(call.newSecret.authdata, params.data() + *at, kSecretSize);
    WrappedReply wrappedReply;
    const uint8_t* output = nullptr;
    size_t outputSize = 0;
    const std::vector<uint32_t>* handles = nullptr;
    if (wrapped) {
      // One session travels as the second record, with none as the first.
      tdTCM_AUTH* first = cmd.sessionCount() == 2 ? records[0] : nullptr;
      tdTCM_AUTH* second = cmd.sessionCount() == 2 ? records[1] : records[0];
      uint32_t rc = path.transport->SendThroughTransport(
          cmd.ordinal(), static_cast<uint32_t>(params.size()), params.empty() ? nullptr : params.data(),
          static_cast<uint32_t>(cmd.keys().size()), cmd.keys().empty() ? nullptr : cmd.keys().data(), first, second,
          wrappedReply);
      reached = wrappedReply.reach;
      uint32_t handle = 0;
      if (rc != tcm::TSP_SUCCESS) {
        if (!wrappedReply.refusedAfterRun) return rc;
        const SecureBytes& claimed = wrappedReply.unverifiedOutput;
        if (cmd.arrived()) {
          if (!cmd.leadingHandle()) {
            if (!wrappedReply.unverifiedHandles.empty()) cmd.arrived()(wrappedReply.unverifiedHandles);
          } else if (detail::LeadingWord(claimed.data(), claimed.size(), handle)) {
            cmd.arrived()(std::vector<uint32_t>{handle});
          }
        }
        // The sessions' numbers move on as the chip's did (the verdicts unused: nothing of the
        // answer is), so that the sessions still close.
        (void)checkAll(ReplyDigest(cmd.ordinal(), claimed.data(), claimed.size()));
        return rc;
      }
      output = wrappedReply.output.data();
      outputSize = wrappedReply.output.size();
      handles = &wrappedReply.handles;
      if (cmd.leadingHandle()) {
        if (!detail::LeadingWord(output, outputSize, handle)) {
          (void)checkAll(ReplyDigest(cmd.ordinal(), output, outputSize));  // the chip ran it
          reached = CommandReach::MayHaveRun;
          return tcm::TSP_E_INTERNAL_ERROR;
        }
        wrappedReply.handles.push_back(handle);
        output += sizeof handle;
        outputSize -= sizeof handle;
      }
    } else {
      // The call's own code (the chip's refusal, which leaves the chip's numbers as they were, or
      // the core service's) is passed on with the numbers as they stand.
      if (uint32_t rc = cmd.direct()(*path.core, call)) {
        reached = call.notSent ? CommandReach::NotSent : ReachOfCoreResult(rc);
        return rc;
      }
      reached = CommandReach::Answered;
      if (!call.outputs.ok()) {
        const tcm::Bytes& laidOut = call.outputs.data();
        (void)checkAll(ReplyDigest(cmd.ordinal(), laidOut.data(), laidOut.size()));  // the chip ran it
        reached = CommandReach::MayHaveRun;
        return tcm::TSP_E_INTERNAL_ERROR;
      }
      output = call.outputs.data().data();
      outputSize = call.outputs.size();
      handles = &call.handles;
    }

    if (cmd.arrived()) cmd.arrived()(*handles);

    // 4. Every reply HMAC before anything of the answer is used.
    uint32_t rc = checkAll(ReplyDigest(cmd.ordinal(), output, outputSize));
    if (rc != tcm::TSP_SUCCESS) {
      reached = CommandReach::MayHaveRun;
      return rc;
    }
    if (cmd.reader()) {
      tcm::Reader r(output, outputSize);
      rc = cmd.reader()(r, CommandAnswer{output, outputSize, *handles});
      if (rc == tcm::TSP_SUCCESS && !r.empty()) rc = tcm::TSP_E_INTERNAL_ERROR;  // answer longer than its outputs
    }

    // 5. The sessions close here, on the path that opened them (and in their destructors on
    // every earlier return).
    for (auto& s : sessions)
      if (s) s->Close();
    return rc;
  } catch (const std::bad_alloc&) {
    return tcm::TSP_E_OUTOFMEMORY;
  }
}

}  // namespace provhub
