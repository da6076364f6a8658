// The transport session against the simulated chip: opened with the secret in clear or sealed to
// an SM2 key (with and without a key session), commands wrapped with and without parameter
// encryption, AP sessions opened and closed inside it, tampered answers, bounds and the lock.
#include <algorithm>
#include <functional>
#include <thread>

#include "sim_fixture.h"

namespace provhubtest {
namespace {

bool Contains(const Bytes& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

enum class KeyKind { Clear, SealedWithSession, SealedWithoutSession };

class TransportSimTest : public ProvhubSimTest {
 protected:
  // The transport key of a kind; SM2 keys are made and loaded under the storage master key.
  TransportKey MakeKey(KeyKind kind) {
    TransportKey key;
    key.loaded = true;
    if (kind == KeyKind::Clear) {
      key.handle = HeldHandle(tcm::TCM_KH_TRANSPORT);
      return key;
    }
    const bool session = kind == KeyKind::SealedWithSession;
    key.usageSecret = RandomSecret();
    key.authDataUsage = session ? tcm::TCM_AUTH_ALWAYS : tcm::TCM_AUTH_NEVER;
    Bytes blob =
        CreateKey(KeyInfo(session ? tcm::TCM_KEY_STORAGE : tcm::TCM_KEY_BIND, key.authDataUsage), key.usageSecret);
    key.publicKey = PublicKeyOf(blob);
    key.handle = LoadKey(blob);
    return key;
  }

  uint32_t Open(Transport& t, const TransportKey& key, bool encrypt) {
    t.SetAttributes(encrypt ? kTransportEncryptParams : 0);
    return t.EstablishTransportSession(core.get(), &key);
  }

  uint32_t WrappedRandom(Transport& t, WrappedReply& reply) {
    Bytes params = be32(16);
    return t.SendThroughTransport(tcm::TCM_ORD_GetRandom, 4, params.data(), 0, nullptr, nullptr, nullptr, reply);
  }

  // Signs a random value with `key` wrapped, in `session` (open); the value and the signature.
  uint32_t WrappedSign(Transport& t, Session& session, uint32_t key, Bytes& value, Bytes& sig) {
    value = crypto::random(32);
    Bytes params = join({be32(32), value});
    if (uint32_t rc = session.AuthorizeRequest(RequestDigest(tcm::TCM_ORD_Sign, params.data(), params.size())))
      return rc;
    WrappedReply reply;
    uint32_t rc = t.SendThroughTransport(tcm::TCM_ORD_Sign, uint32_t(params.size()), params.data(), 1, &key, nullptr,
                                         session.Record(), reply);
    if (rc) return rc;
    rc = session.CheckReply(ReplyDigest(tcm::TCM_ORD_Sign, reply.output.data(), reply.output.size()));
    if (rc) return rc;
    tcm::Reader r(reply.output.data(), reply.output.size());
    return r.sized32(sig) && r.empty() ? 0u : tcm::TSP_E_INTERNAL_ERROR;
  }

  static uint32_t Sequence(const Transport& t) { return TransportSequenceNumber(t.SessionRecord()); }
};

TEST_F(TransportSimTest, WrapsCommandsAndSessionsForEveryKindOfOpening) {
  struct Case {
    std::string name;
    KeyKind kind;
    bool encrypt;
  };
  const std::vector<Case> cases = {
      {"secret in clear, parameters encrypted", KeyKind::Clear, true},
      {"secret in clear, parameters in clear", KeyKind::Clear, false},
      {"sealed to a storage key in a key session, encrypted", KeyKind::SealedWithSession, true},
      {"sealed to a storage key in a key session, in clear", KeyKind::SealedWithSession, false},
      {"sealed to a binding key without authorisation, encrypted", KeyKind::SealedWithoutSession, true},
      {"sealed to a binding key without authorisation, in clear", KeyKind::SealedWithoutSession, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TransportKey key = MakeKey(c.kind);
    Bytes blob = sim.CreateKey(tcm::TCM_KH_SMK, tcm::TCM_KEY_SIGNING);
    ASSERT_TRUE(sim.ClearLog());
    Transport t(core.get());
    t.KeyChosen();
    ASSERT_EQ(Open(t, key, c.encrypt), 0u);
    ASSERT_TRUE(t.IsOpen());

    // Opening: the secret in clear only for TCM_KH_TRANSPORT; a key session around it when the key
    // needs authorisation (checked by the chip, its reply by us).
    const Secret32 transportSecret = t.GetTransportSecret();
    const Bytes secret(transportSecret.data(), transportSecret.data() + 32);
    auto establish = Logged(tcm::TCM_ORD_EstablishTransport);
    ASSERT_EQ(establish.size(), 1u);
    EXPECT_EQ(AnswerCode(establish[0]), 0u);
    EXPECT_EQ(Contains(establish[0].request, secret), c.kind == KeyKind::Clear);
    EXPECT_EQ(establish[0].request[1], c.kind == KeyKind::SealedWithSession ? 0xC2 : 0xC1);
    EXPECT_EQ(Logged(tcm::TCM_ORD_APTerminate).size(), c.kind == KeyKind::SealedWithSession ? 1u : 0u);
    EXPECT_TRUE(Contains(establish[0].request, TransportPublicRecord(c.encrypt ? 1 : 0)));

    // A command without sessions.
    WrappedReply random;
    ASSERT_EQ(WrappedRandom(t, random), 0u);
    ASSERT_EQ(random.output.size(), 20u);
    EXPECT_EQ(Bytes(random.output.data(), random.output.data() + 4), be32(16));

    // LoadKey in a storage-master-key session opened and closed inside the transport.
    Session smk(t);
    ASSERT_EQ(smk.OpenKey(SmkHandle(), SmkSecret()), 0u);
    ASSERT_EQ(smk.AuthorizeRequest(RequestDigest(tcm::TCM_ORD_LoadKey, blob.data(), blob.size())), 0u);
    WrappedReply loaded;
    const uint32_t parent = SmkHandle();
    ASSERT_EQ(t.SendThroughTransport(tcm::TCM_ORD_LoadKey, uint32_t(blob.size()), blob.data(), 1, &parent, nullptr,
                                     smk.Record(), loaded),
              0u);
    ASSERT_EQ(loaded.handles.size(), 1u);
    EXPECT_EQ(smk.CheckReply(ReplyDigest(tcm::TCM_ORD_LoadKey, nullptr, 0)), 0u);
    EXPECT_EQ(smk.Close(), 0u);
    const uint32_t signer = loaded.handles[0];

    // Sign in an unbound session inside the transport; the signature verifies under the key.
    Session unbound(t);
    ASSERT_EQ(unbound.OpenUnbound(KeySecret()), 0u);
    Bytes value, sig;
    ASSERT_EQ(WrappedSign(t, unbound, signer, value, sig), 0u);
    EXPECT_EQ(unbound.Close(), 0u);
    EXPECT_TRUE(crypto::sm2VerifyRaw(PublicKeyOf(blob), value, sig));

    // Every wrapped command went through ExecuteTransport and was accepted; APCreate and
    // APTerminate never went to the chip directly. Parameters and outputs are on the wire in
    // clear exactly when encryption is off.
    auto executes = Logged(tcm::TCM_ORD_ExecuteTransport);
    EXPECT_EQ(executes.size(), 7u);  // random, APCreate, LoadKey, APTerminate, APCreate, Sign, APTerminate
    bool valueSeen = false, sigSeen = false;
    for (const auto& e : executes) {
      EXPECT_EQ(AnswerCode(e), 0u);
      valueSeen |= Contains(e.request, value);
      sigSeen |= Contains(e.answer, sig);
    }
    EXPECT_EQ(valueSeen, !c.encrypt);
    EXPECT_EQ(sigSeen, !c.encrypt);
    EXPECT_EQ(Logged(tcm::TCM_ORD_APCreate).size(), c.kind == KeyKind::SealedWithSession ? 1u : 0u);

    // Closing: the chip accepts the release with the sequence number as it now stands.
    EXPECT_EQ(t.ReleaseTransportSession(), 0u);
    EXPECT_FALSE(t.IsOpen());
    EXPECT_EQ(t.Control(), 0u);
    auto release = Logged(tcm::TCM_ORD_ReleaseTransport);
    ASSERT_EQ(release.size(), 1u);
    EXPECT_EQ(AnswerCode(release[0]), 0u);
    EXPECT_EQ(t.CurrentTicks().size(), 44u);
  }
}

TEST_F(TransportSimTest, TheSequenceAdvancesWithEveryCallThatReachedTheChip) {
  const uint32_t key = LoadKey(sim.CreateKey(tcm::TCM_KH_SMK, tcm::TCM_KEY_SIGNING));
  Transport t(core.get());
  t.KeyChosen();
  ASSERT_EQ(Open(t, MakeKey(KeyKind::Clear), true), 0u);
  const uint32_t n = Sequence(t);

  WrappedReply reply;
  ASSERT_EQ(WrappedRandom(t, reply), 0u);
  EXPECT_EQ(Sequence(t), n + 1);

  // A wrapped command the chip refuses: its code, and the transport went on all the same.
  Session wrong(t);
  ASSERT_EQ(wrong.OpenUnbound(RandomSecret()), 0u);
  EXPECT_EQ(Sequence(t), n + 2);
  Bytes value, sig;
  EXPECT_EQ(WrappedSign(t, wrong, key, value, sig), tcm::TCM_AUTHFAIL);
  EXPECT_EQ(Sequence(t), n + 3);
  EXPECT_EQ(wrong.Close(), 0u);  // the AP session stayed at N as well
  EXPECT_EQ(Sequence(t), n + 4);

  ASSERT_EQ(WrappedRandom(t, reply), 0u);
  EXPECT_EQ(Sequence(t), n + 5);
  EXPECT_EQ(t.ReleaseTransportSession(), 0u);
}

// How far a wrapper got, and whether the session still knows the chip's sequence number: an
// answer read (a success, or the wrapped command's refusal) keeps it in step. An answer lost after
// the chip ran the wrapper, or none within the time-out (the device driver's TCM_FAIL, which
// cannot tell whether the chip ran it), leaves the number unknown: the session is out of step until
// it is opened anew. Out of step, it sends nothing more: the next wrapper never reaches the core
// service (under the same number it would reuse the lost wrapper's keystream), and the number, the
// secret and the record stay. Closing it releases it under the chip's number: the stored one after
// a time-out whose command had not run, the next one (after the chip refused the stored one) after
// an answer lost behind a run. No transport session is left in the chip, and one opened anew works.
TEST_F(TransportSimTest, AWrapperWhoseAnswerIsLostLeavesTheSessionOutOfStep) {
  const uint32_t unknownExchange = HeldHandle(0x0E7FFF7F);
  struct Case {
    const char* name;
    tcmsim::Fault fault;
    uint32_t ordinal;
    uint32_t rc;
    CommandReach reach;
    std::vector<uint32_t> releaseCodes;  // the chip's codes of the releases closing sends
  };
  const Case cases[] = {
      {"answered", tcmsim::Fault::None, tcm::TCM_ORD_GetRandom, 0, CommandReach::Answered, {0}},
      {"refused inside", tcmsim::Fault::None, tcm::TCM_ORD_ReleaseExchangeSession, tcm::TCM_BAD_HANDLE,
       CommandReach::Answered, {0}},
      {"answer lost after the run", tcmsim::Fault::LoseAnswer, tcm::TCM_ORD_GetRandom, tcm::TDDL_E_FAIL,
       CommandReach::MayHaveRun, {tcm::TCM_AUTHFAIL, 0}},
      {"no answer in time", tcmsim::Fault::Timeout, tcm::TCM_ORD_GetRandom, tcm::TCM_FAIL, CommandReach::MayHaveRun,
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint32_t> transports = sim.TransportHandles();
    Transport t(core.get());
    t.KeyChosen();
    ASSERT_EQ(Open(t, MakeKey(KeyKind::Clear), true), 0u);
    const bool lost = c.reach == CommandReach::MayHaveRun;
    const Bytes params = be32(16);
    const bool random = c.ordinal == tcm::TCM_ORD_GetRandom;
    if (c.fault != tcmsim::Fault::None) {
      ASSERT_TRUE(sim.SetFault(uint8_t(c.fault), 1));
    }
    WrappedReply reply;
    EXPECT_EQ(t.SendThroughTransport(c.ordinal, random ? 4 : 0, random ? params.data() : nullptr, random ? 0 : 1,
                                     random ? nullptr : &unknownExchange, nullptr, nullptr, reply),
              c.rc);
    EXPECT_EQ(reply.reach, c.reach);
    EXPECT_EQ(t.InStep(), !lost);

    const int calls = core->executeCalls;
    const tdTCM_AUTH record = t.SessionRecord();
    const Secret32 secret = t.GetTransportSecret();
    ASSERT_TRUE(sim.ClearLog());
    WrappedReply next;
    next.reach = CommandReach::MayHaveRun;
    const uint32_t nextRc = WrappedRandom(t, next);
    if (lost) {
      EXPECT_EQ(nextRc, tcm::TSP_E_TRANS_AUTHFAIL);
      EXPECT_EQ(next.reach, CommandReach::NotSent);
      EXPECT_EQ(core->executeCalls, calls) << "nothing reaches the core service";
      EXPECT_TRUE(Logged(tcm::TCM_ORD_ExecuteTransport).empty()) << "nothing reaches the chip";
      EXPECT_EQ(Sequence(t), TransportSequenceNumber(record));
      EXPECT_EQ(t.SessionRecord().AuthHandle, record.AuthHandle);
      EXPECT_TRUE(std::equal(secret.data(), secret.data() + 32, t.GetTransportSecret().data()));
    } else {
      EXPECT_EQ(nextRc, 0u);
      EXPECT_EQ(next.reach, CommandReach::Answered);
      EXPECT_EQ(core->executeCalls, calls + 1);
    }
    EXPECT_EQ(t.InStep(), !lost) << "only a session opened anew is in step again";

    ASSERT_TRUE(sim.ClearLog());
    EXPECT_EQ(t.ReleaseTransportSession(), 0u);
    std::vector<uint32_t> releaseCodes;
    for (const tcmtest::LoggedCommand& e : Logged(tcm::TCM_ORD_ReleaseTransport)) releaseCodes.push_back(AnswerCode(e));
    EXPECT_EQ(releaseCodes, c.releaseCodes);
    EXPECT_FALSE(t.IsOpen());
    EXPECT_TRUE(t.InStep());
    EXPECT_EQ(t.Control(), 0u);
    EXPECT_EQ(sim.TransportHandles(), transports) << "no transport session is left in the chip";

    ASSERT_EQ(Open(t, MakeKey(KeyKind::Clear), true), 0u);
    EXPECT_TRUE(t.InStep());
    EXPECT_EQ(WrappedRandom(t, next), 0u);
    EXPECT_EQ(t.ReleaseTransportSession(), 0u);
    EXPECT_EQ(sim.TransportHandles(), transports);
  }
}

// Closing a session out of step whose release the chip cannot take as it stands: the session let
// go behind its back (no second release is tried), or a release whose own answer is lost (it may
// have run, and is not sent again). The code of the release comes back, and the record goes
// either way, so that the transport control opens a session anew, which works.
TEST_F(TransportSimTest, ASessionOutOfStepIsLetGoWhenItsReleaseFails) {
  const std::vector<uint32_t> transports = sim.TransportHandles();
  tcmtest::NativeTransmit transmit = sim.Transmit();
  const struct {
    const char* name;
    bool flushedBehindItsBack;
    uint32_t rc;
  } cases[] = {
      {"let go behind its back", true, tcm::TCM_INVALID_AUTHHANDLE},
      {"the release's answer lost", false, tcm::TDDL_E_FAIL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Transport t(core.get());
    t.KeyChosen();
    const TransportKey key = MakeKey(KeyKind::Clear);
    ASSERT_EQ(t.SetControl(1, core.get(), &key), 0u);
    ASSERT_TRUE(sim.SetFault(uint8_t(tcmsim::Fault::Timeout), 1));  // the chip is still at the stored number
    WrappedReply reply;
    ASSERT_EQ(WrappedRandom(t, reply), tcm::TCM_FAIL);
    ASSERT_FALSE(t.InStep());
    if (c.flushedBehindItsBack) {
      for (uint32_t h : sim.TransportHandles()) {
        if (std::find(transports.begin(), transports.end(), h) != transports.end()) continue;
        const Bytes flush = join({be16(tcm::TCM_TAG_RQU_COMMAND), be32(18), be32(tcm::TCM_ORD_FlushSpecific), be32(h),
                                  be32(tcm::TCM_RT_TRANS)});
        uint8_t answer[64] = {};
        uint32_t size = sizeof answer;
        ASSERT_EQ(transmit(flush.data(), uint32_t(flush.size()), answer, &size), 0u);
        ASSERT_GE(size, 10u);
        ASSERT_EQ(answer[9], 0u);
      }
    } else {
      ASSERT_TRUE(sim.SetFault(uint8_t(tcmsim::Fault::LoseAnswer), 1));
    }
    ASSERT_TRUE(sim.ClearLog());
    EXPECT_EQ(t.ReleaseTransportSession(), c.rc);
    EXPECT_EQ(Logged(tcm::TCM_ORD_ReleaseTransport).size(), 1u) << "a release that may have run is not sent again";
    EXPECT_FALSE(t.IsOpen());
    EXPECT_TRUE(t.InStep());
    EXPECT_EQ(t.Control(), 0u);
    EXPECT_EQ(sim.TransportHandles(), transports);

    ASSERT_EQ(t.SetControl(1, core.get(), &key), 0u);
    ASSERT_TRUE(t.IsOpen());
    EXPECT_EQ(WrappedRandom(t, reply), 0u);
    EXPECT_EQ(t.ReleaseTransportSession(), 0u);
    EXPECT_EQ(sim.TransportHandles(), transports);
  }
}

TEST_F(TransportSimTest, TamperedAnswersAreDiscarded) {
  const uint32_t key = LoadKey(sim.CreateKey(tcm::TCM_KH_SMK, tcm::TCM_KEY_SIGNING));
  for (bool encrypt : {true, false}) {
    SCOPED_TRACE(encrypt ? "encrypted" : "in clear");
    Transport t(core.get());
    t.KeyChosen();
    ASSERT_EQ(Open(t, MakeKey(KeyKind::Clear), encrypt), 0u);

    // A changed output fails the transport authorisation; nothing reaches the caller.
    core->flipWrappedOutput = true;
    WrappedReply reply;
    reply.locality = 0xABCD;
    EXPECT_EQ(WrappedRandom(t, reply), tcm::TSP_E_TRANS_AUTHFAIL);
    EXPECT_TRUE(reply.output.empty());
    EXPECT_EQ(reply.locality, 0xABCDu);
    ASSERT_EQ(WrappedRandom(t, reply), 0u);  // the session itself is intact

    // A changed session HMAC passes the transport (it is the AP session's) and fails the reply check.
    Session s(t);
    ASSERT_EQ(s.OpenKey(key, KeySecret()), 0u);
    core->flipWrappedSessionHmac = true;
    Bytes value, sig;
    EXPECT_EQ(WrappedSign(t, s, key, value, sig), tcm::TSP_E_AUTH_FAIL);
    EXPECT_TRUE(sig.empty());
    EXPECT_EQ(s.Close(), 0u);  // the record is at N + 1, as the chip
    EXPECT_EQ(t.ReleaseTransportSession(), 0u);
  }
}

TEST_F(TransportSimTest, OpeningRules) {
  const TransportKey clear = MakeKey(KeyKind::Clear);
  TransportKey sms4 = clear, unloaded = clear, badPublic = MakeKey(KeyKind::SealedWithoutSession);
  sms4.symmetric = true;
  unloaded.loaded = false;
  badPublic.publicKey.resize(64);
  TransportKey wrongSecret = MakeKey(KeyKind::SealedWithSession);
  wrongSecret.usageSecret = RandomSecret();

  struct Case {
    std::string name;
    std::function<uint32_t(Transport&)> open;
    uint32_t rc;
    std::vector<uint32_t> sent;
  };
  const std::vector<Case> cases = {
      {"no key chosen yet (attribute bit 3)",
       [&](Transport& t) {
         t.SetAttributes(kTransportAttributesInitial);
         return t.EstablishTransportSession(core.get(), &clear);
       },
       tcm::TSP_E_BAD_PARAMETER,
       {}},
      {"bit 3 cleared by hand without a key",
       [&](Transport& t) { return t.EstablishTransportSession(core.get(), static_cast<const TransportKey*>(nullptr)); },
       tcm::TSP_E_BAD_PARAMETER,
       {}},
      {"an SMS4 key",
       [&](Transport& t) { return t.EstablishTransportSession(core.get(), &sms4); },
       tcm::TSP_E_TRANS_NO_PUBKEY,
       {}},
      {"a key not loaded",
       [&](Transport& t) { return t.EstablishTransportSession(core.get(), &unloaded); },
       tcm::TSP_E_KEY_NOT_LOADED,
       {}},
      {"an unusable public key",
       [&](Transport& t) { return t.EstablishTransportSession(core.get(), &badPublic); },
       tcm::TSP_E_TRANS_SECRET_ENCRYPT,
       {}},
      {"no core service",
       [&](Transport& t) {
         t.SetCoreService(nullptr);
         return t.EstablishTransportSession(core.get(), &clear);
       },
       tcm::TSP_E_INTERNAL_ERROR,
       {}},
      {"the key's secret is wrong: the chip refuses the key session",
       [&](Transport& t) { return t.EstablishTransportSession(core.get(), &wrongSecret); },
       tcm::TCM_AUTHFAIL,
       {tcm::TCM_ORD_APCreate}},
      {"a control value other than 0 and 1",
       [&](Transport& t) { return t.SetControl(2, core.get(), &clear); },
       tcm::TSP_E_INVALID_ATTRIB_DATA,
       {}},
      {"control 1 with a failing opening keeps the control at 0",
       [&](Transport& t) {
         uint32_t rc = t.SetControl(1, core.get(), &sms4);
         EXPECT_EQ(t.Control(), 0u);
         return rc;
       },
       tcm::TSP_E_TRANS_NO_PUBKEY,
       {}},
      {"release without a session: the chip's answer",
       [&](Transport& t) { return t.ReleaseTransportSession(); },
       tcm::TCM_INVALID_AUTHHANDLE,
       {tcm::TCM_ORD_ReleaseTransport}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim.ClearLog());
    Transport t(core.get());
    t.KeyChosen();
    EXPECT_EQ(c.open(t), c.rc);
    EXPECT_FALSE(t.IsOpen());
    EXPECT_EQ(t.Control(), 0u);
    EXPECT_EQ(sim.LoggedOrdinals(), c.sent);
  }

  // Control 1 opens a session and selects it; 0 deselects and keeps it; the release ends it.
  Transport t(core.get());
  t.KeyChosen();
  ASSERT_EQ(t.SetControl(1, core.get(), &clear), 0u);
  EXPECT_TRUE(t.IsTransportSelected());
  const uint32_t handle = t.SessionRecord().AuthHandle;
  EXPECT_NE(handle, 0u);
  ASSERT_EQ(t.SetControl(0, core.get(), &clear), 0u);
  ASSERT_EQ(t.SetControl(1, core.get(), &clear), 0u);
  EXPECT_EQ(t.SessionRecord().AuthHandle, handle);  // no second session
  EXPECT_EQ(t.ReleaseTransportSession(), 0u);
  EXPECT_FALSE(t.IsTransportSelected());
}

// A session the chip opened but whose answer the provider then refuses (the key session's reply
// HMAC does not verify, the ticks do not fit) is released again at once, with the secret it was
// opened with: the chip accepts the release, and the object stays without a session.
TEST_F(TransportSimTest, AnOpenedSessionWhoseAnswerIsRefusedIsReleased) {
  struct Case {
    std::string name;
    KeyKind kind;
    std::function<void()> spoil;
    uint32_t rc;
    std::vector<uint32_t> sent;
  };
  const std::vector<Case> cases = {
      {"the key session's reply HMAC", KeyKind::SealedWithSession, [&] { core->flipEstablishKeyHmac = true; },
       tcm::TSP_E_AUTH_FAIL,
       {tcm::TCM_ORD_APCreate, tcm::TCM_ORD_EstablishTransport, tcm::TCM_ORD_APTerminate,
        tcm::TCM_ORD_ReleaseTransport}},
      {"ticks longer than a command", KeyKind::Clear, [&] { core->oversizeEstablishTicks = true; },
       tcm::TSP_E_INTERNAL_ERROR, {tcm::TCM_ORD_EstablishTransport, tcm::TCM_ORD_ReleaseTransport}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TransportKey key = MakeKey(c.kind);
    ASSERT_TRUE(sim.ClearLog());
    Transport t(core.get());
    t.KeyChosen();
    c.spoil();
    EXPECT_EQ(Open(t, key, false), c.rc);
    EXPECT_FALSE(t.IsOpen());
    EXPECT_EQ(sim.LoggedOrdinals(), c.sent);
    const std::vector<tcmtest::LoggedCommand> released = Logged(tcm::TCM_ORD_ReleaseTransport);
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(AnswerCode(released[0]), 0u) << "the chip ended the session it opened";
  }
}

// The key session of the opening computes and checks its HMACs through the key's authority (the
// key object's policy routine, which an application's callback may replace), not with the bare
// secret.
TEST_F(TransportSimTest, TheKeySessionsHmacsGoThroughTheKeysAuthority) {
  struct Counting final : SessionAuthority {
    explicit Counting(const Secret32& s) : inner(s) {}
    uint32_t OpeningSecret(Secret32& out) override { return inner.OpeningSecret(out); }
    uint32_t CommandHmac(HmacMode mode, uint32_t ordinal, const uint8_t* callerNonce, const uint8_t* tcmNonce,
                         uint32_t* sequence, const Digest& digest, uint8_t hmac[kSecretSize]) override {
      (mode == HmacMode::Compute ? computed : verified).push_back(ordinal);
      return inner.CommandHmac(mode, ordinal, callerNonce, tcmNonce, sequence, digest, hmac);
    }
    SecretAuthority inner;
    std::vector<uint32_t> computed, verified;
  };
  TransportKey key = MakeKey(KeyKind::SealedWithSession);
  Counting authority(key.usageSecret);
  key.authority = &authority;
  Transport t(core.get());
  t.KeyChosen();
  ASSERT_EQ(Open(t, key, false), 0u);
  EXPECT_EQ(authority.computed, std::vector<uint32_t>{tcm::TCM_ORD_EstablishTransport});
  EXPECT_EQ(authority.verified, std::vector<uint32_t>{tcm::TCM_ORD_EstablishTransport});
  EXPECT_EQ(t.ReleaseTransportSession(), 0u);

  // An authority that computes another HMAC is what the chip sees: it refuses the opening.
  Counting wrong(RandomSecret());
  key.authority = &wrong;
  Transport refused(core.get());
  refused.KeyChosen();
  EXPECT_EQ(Open(refused, key, false), tcm::TCM_AUTHFAIL);
  EXPECT_FALSE(refused.IsOpen());
}

TEST_F(TransportSimTest, BoundsAreCheckedBeforeAnythingIsSent) {
  Transport t(core.get());
  t.KeyChosen();
  ASSERT_EQ(Open(t, MakeKey(KeyKind::Clear), true), 0u);
  const Bytes big(kMaxWrappedParams + 1, 0x5A);
  const std::vector<uint32_t> handles(kMaxWrappedHandles + 1, HeldHandle(tcm::TCM_KH_SMK));
  tdTCM_AUTH second{};
  struct Case {
    std::string name;
    std::function<uint32_t(WrappedReply&)> send;
    uint32_t rc;
  };
  const std::vector<Case> cases = {
      {"parameters over 2044 bytes",
       [&](WrappedReply& r) {
         return t.SendThroughTransport(tcm::TCM_ORD_GetRandom, uint32_t(big.size()), big.data(), 0, nullptr, nullptr,
                                       nullptr, r);
       },
       tcm::TSP_E_BAD_PARAMETER},
      {"a size without parameters",
       [&](WrappedReply& r) {
         return t.SendThroughTransport(tcm::TCM_ORD_GetRandom, 4, nullptr, 0, nullptr, nullptr, nullptr, r);
       },
       tcm::TSP_E_BAD_PARAMETER},
      {"more handles than the core service takes",
       [&](WrappedReply& r) {
         return t.SendThroughTransport(tcm::TCM_ORD_GetRandom, 0, nullptr, uint32_t(handles.size()), handles.data(),
                                       nullptr, nullptr, r);
       },
       tcm::TSP_E_BAD_PARAMETER},
      {"no memory for the handle list",
       [&](WrappedReply& r) {
         vaultcore::testing::FailTaskMemAfter(0);
         uint32_t rc =
             t.SendThroughTransport(tcm::TCM_ORD_GetRandom, 0, nullptr, 1, handles.data(), nullptr, &second, r);
         vaultcore::testing::FailTaskMemAfter(-1);
         return rc;
       },
       tcm::TSP_E_OUTOFMEMORY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int calls = core->executeCalls;
    const uint32_t seq = Sequence(t);
    WrappedReply reply;
    reply.reach = CommandReach::MayHaveRun;
    EXPECT_EQ(c.send(reply), c.rc);
    EXPECT_EQ(core->executeCalls, calls);
    EXPECT_EQ(Sequence(t), seq);
    EXPECT_EQ(reply.reach, CommandReach::NotSent);
    EXPECT_TRUE(t.InStep());
  }
  WrappedReply reply;
  EXPECT_EQ(WrappedRandom(t, reply), 0u);  // the session is as it was
  EXPECT_EQ(t.ReleaseTransportSession(), 0u);
}

TEST_F(TransportSimTest, WrappedCommandsFromSeveralThreadsRunOneAfterAnother) {
  Transport t(core.get());
  t.KeyChosen();
  ASSERT_EQ(Open(t, MakeKey(KeyKind::Clear), true), 0u);
  const uint32_t n = Sequence(t);
  constexpr int kThreads = 4, kEach = 10;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      for (int k = 0; k < kEach; ++k) {
        WrappedReply reply;
        if (WrappedRandom(t, reply) != 0) ++failures[i];
      }
    });
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
  EXPECT_EQ(Sequence(t), n + kThreads * kEach);
  EXPECT_EQ(t.ReleaseTransportSession(), 0u);
}

}  // namespace
}  // namespace provhubtest
