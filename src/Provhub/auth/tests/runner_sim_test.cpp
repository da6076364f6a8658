// The command runner against the simulated chip: one row per session shape (none, one and two
// sessions; key, storage master key, owner and unbound entities) run down both paths, with the
// chip's command log as the reference for what was sent; reply HMACs that do not verify; an
// authority that computes the HMACs itself; wrapped answers the chip ran and the provider refuses
// (what they opened or loaded is still closed or handed over); and answers longer than the
// outputs their reader takes.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "provhub/command_runner.h"
#include "sim_fixture.h"

namespace provhubtest {
namespace {

using Command = ProviderCommand<TestCore>;
using Path = CommandPath<TestCore, TestCore>;

// The command as the chip saw it: a direct request, or the command inside an ExecuteTransport,
// without its session trailers (their handles, nonces and HMACs differ from run to run).
Bytes CommandWithoutTrailers(const tcmtest::LoggedCommand& c, size_t sessions) {
  Bytes cmd = c.request;
  if (c.ordinal == tcm::TCM_ORD_ExecuteTransport) {
    tcm::Reader r(c.request);
    r.skip(10);
    if (!r.sized32(cmd)) return {};
  }
  if (cmd.size() < 10 + 36 * sessions) return {};
  return Bytes(cmd.begin(), cmd.end() - long(36 * sessions));
}

uint32_t OrdinalOfCommand(const Bytes& cmd) {
  tcm::Reader r(cmd);
  uint32_t ordinal = 0;
  r.skip(6);
  r.u32(ordinal);
  return ordinal;
}

// An authority that computes the HMACs with the simulator's own OpenSSL code, counts its calls
// and can be told to hand the chip a wrong value.
class IndependentAuthority : public SessionAuthority {
 public:
  explicit IndependentAuthority(Bytes secret) : secret_(std::move(secret)) {}
  uint32_t OpeningSecret(Secret32& out) override {
    out = S(secret_);
    return 0;
  }
  uint32_t CommandHmac(HmacMode mode, uint32_t, const uint8_t* callerNonce, const uint8_t* tcmNonce,
                       uint32_t* sequence, const Digest& digest, uint8_t hmac[kSecretSize]) override {
    ++calls[mode == HmacMode::Compute ? 0 : 1];
    if (mode == HmacMode::Verify) ++*sequence;
    const Bytes key = callerNonce ? crypto::hmacSm3(secret_, join({Bytes(callerNonce, callerNonce + 32),
                                                                   Bytes(tcmNonce, tcmNonce + 32)}))
                                  : secret_;
    Bytes h = crypto::hmacSm3(key, join({Bytes(digest.begin(), digest.end()), be32(*sequence)}));
    if (mode == HmacMode::Compute) {
      if (spoil) h[0] ^= 1;
      std::memcpy(hmac, h.data(), 32);
      return 0;
    }
    return Bytes(hmac, hmac + 32) == h ? 0u : tcm::TSP_E_AUTH_FAIL;
  }
  int calls[2] = {0, 0};
  bool spoil = false;

 private:
  Bytes secret_;
};

class RunnerSimTest : public ProvhubSimTest {
 protected:
  void SetUp() override {
    ProvhubSimTest::SetUp();
    signerBlob = sim.CreateKey(tcm::TCM_KH_SMK, tcm::TCM_KEY_SIGNING);
    signer = LoadKey(signerBlob);
    other = LoadKey(sim.CreateKey(tcm::TCM_KH_SMK, tcm::TCM_KEY_SIGNING));
    childBlob = sim.CreateKey(tcm::TCM_KH_SMK, tcm::TCM_KEY_SIGNING);
  }

  // The transport session the wrapped rows run in: secret in clear, parameters in clear so that
  // the log shows the wrapped commands.
  void OpenTransport() {
    transport = std::make_unique<Transport>(core.get());
    transport->KeyChosen();
    transport->SetAttributes(0);
    TransportKey key;
    key.loaded = true;
    key.handle = HeldHandle(tcm::TCM_KH_TRANSPORT);
    ASSERT_EQ(transport->EstablishTransportSession(core.get(), &key), 0u);
  }
  Path DirectPath() { return Path{core.get(), core.get(), nullptr}; }
  Path WrappedPath() { return Path{core.get(), core.get(), transport.get()}; }

  // The rows. Each writes what its reader got into `got`.
  Command CapabilityRow(Bytes& got) {
    Command c(tcm::TCM_ORD_GetCapability);
    c.U32(5).Sized(be32(0x103).data(), 4)
        .Call([](TestCore& tc, DirectCall& call) {
          Bytes sub = be32(0x103);
          detail::TaskOutput resp;
          uint32_t rc = tc.engine().Tcsip_GetCapability(5, 4, sub.data(), &resp.size, &resp.data);
          if (rc == 0) call.outputs.sized32(resp.data, resp.size);
          return rc;
        })
        .Read([&got](tcm::Reader& r, const CommandAnswer&) { return r.sized32(got) ? 0u : tcm::TSP_E_INTERNAL_ERROR; });
    return c;
  }
  Command LoadRow(SessionAuthority* smk, uint32_t& loaded) {
    Command c(tcm::TCM_ORD_LoadKey);
    c.Key(SmkHandle()).Raw(childBlob.data(), childBlob.size()).Session(KeyEntity(SmkHandle()), smk)
        .Call([this](TestCore& tc, DirectCall& call) {
          uint32_t handle = 0;
          uint32_t rc = tc.engine().Tcsip_LoadKeyByBlob(call.keys[0], uint32_t(childBlob.size()), childBlob.data(),
                                                          call.auth[0], &handle);
          if (rc == 0) call.handles.push_back(handle);
          return rc;
        })
        .Read([&loaded](tcm::Reader&, const CommandAnswer& a) {
          if (a.handles.size() != 1) return tcm::TSP_E_INTERNAL_ERROR;
          loaded = a.handles[0];
          return 0u;
        });
    return c;
  }
  Command SignRow(const ApEntity& entity, SessionAuthority* authority, const Bytes& value, Bytes& sig) {
    Command c(tcm::TCM_ORD_Sign);
    c.Key(signer).Sized(value.data(), value.size()).Session(entity, authority)
        .Call([value](TestCore& tc, DirectCall& call) {
          Bytes v = value;
          detail::TaskOutput out;
          uint32_t rc = tc.engine().Tcsip_Sign(call.keys[0], uint32_t(v.size()), v.data(), call.auth[0], &out.size,
                                                 &out.data);
          if (rc == 0) call.outputs.sized32(out.data, out.size);
          if (rc == 0 && tc.flipDirectSessionHmac) {
            call.auth[0]->HMAC[3] ^= 0x20;
            tc.flipDirectSessionHmac = false;
          }
          return rc;
        })
        .Read([&sig](tcm::Reader& r, const CommandAnswer&) { return r.sized32(sig) ? 0u : tcm::TSP_E_INTERNAL_ERROR; });
    return c;
  }
  Command OwnerRow(SessionAuthority* owner, Bytes& pub) {
    Command c(tcm::TCM_ORD_OwnerReadInternalPub);
    c.DigestedHandle(tcm::TCM_KH_EK).Session(OwnerEntity(), owner)
        .Call([](TestCore& tc, DirectCall& call) {
          detail::TaskOutput out;
          uint32_t rc = tc.engine().Tcsip_OwnerReadInternalPub(call.keys[0], call.auth[0], &out.size,
                                                                 &out.data);
          if (rc == 0) call.outputs.bytes(out.data, out.size);
          return rc;
        })
        .Read([&pub](tcm::Reader& r, const CommandAnswer&) { return r.bytes(pub, r.remaining()) ? 0u : tcm::TSP_E_INTERNAL_ERROR; });
    return c;
  }
  Command CertifyRow(SessionAuthority* cert, SessionAuthority* key, const Bytes& nonce, Bytes& info, Bytes& sig) {
    Command c(tcm::TCM_ORD_CertifyKey);
    c.Key(signer).Key(other).Raw(nonce.data(), 32).Session(KeyEntity(signer), cert).Session(KeyEntity(other), key)
        .Call([nonce](TestCore& tc, DirectCall& call) {
          TCM_NONCE n{};
          std::memcpy(n.nonce, nonce.data(), 32);
          detail::TaskOutput i, s;
          uint32_t rc = tc.engine().Tcsip_CertifyKey(call.keys[0], call.keys[1], n, call.auth[0], call.auth[1],
                                                       &i.size, &i.data, &s.size, &s.data);
          if (rc == 0) call.outputs.bytes(i.data, i.size).sized32(s.data, s.size);
          if (rc == 0 && tc.flipDirectSessionHmac) {  // the first session's
            call.auth[0]->HMAC[3] ^= 0x20;
            tc.flipDirectSessionHmac = false;
          }
          return rc;
        })
        .Read([&info, &sig](tcm::Reader& r, const CommandAnswer&) {
          // The certify information is the answer up to the signature's length field.
          if (r.remaining() < 4 + 64) return tcm::TSP_E_INTERNAL_ERROR;
          return r.bytes(info, r.remaining() - 4 - 64) && r.sized32(sig) ? 0u : tcm::TSP_E_INTERNAL_ERROR;
        });
    return c;
  }

  // NV define (or, with size 0, release) of an area whose secret goes to the chip under the owner
  // session's pad; NV write with the area's own secret through an unbound session.
  static Bytes NvPublic(uint32_t index, uint32_t size) {
    tcm::Writer w;
    w.u16(0x18).u32(index);
    for (int i = 0; i < 2; ++i) w.u16(6).u8(1).u8(1).u16(3).bytes(Bytes(3, 0)).u16(3).bytes(Bytes(3, 0)).bytes(Bytes(64, 0));
    w.u16(0x17).u32(tcm::TCM_NV_PER_AUTHWRITE).u8(0).u8(0).u8(0).u32(size);
    return w.data();
  }
  Command NvDefineRow(SessionAuthority* owner, uint32_t index, uint32_t size, const Secret32& areaSecret) {
    const Bytes pub = NvPublic(index, size);
    Command c(tcm::TCM_ORD_NV_DefineOrReleaseSpace);
    c.Raw(pub.data(), pub.size()).NewSecret(areaSecret).Session(OwnerEntity(), owner)
        .Call([pub](TestCore& tc, DirectCall& call) {
          Bytes p = pub;
          return tc.engine().Tcsip_NV_DefineOrReleaseSpace(uint32_t(p.size()), p.data(), call.newSecret, call.auth[0]);
        });
    return c;
  }
  Command NvWriteAuthRow(SessionAuthority* area, uint32_t index, const Bytes& data) {
    Command c(tcm::TCM_ORD_NV_WriteValueAuth);
    c.U32(index).U32(0).Sized(data.data(), data.size()).Session(UnboundEntity(), area)
        .Call([index, data](TestCore& tc, DirectCall& call) {
          Bytes d = data;
          return tc.engine().Tcsip_NV_WriteValueAuth(index, 0, uint32_t(d.size()), d.data(), call.auth[0]);
        });
    return c;
  }

  // CreateKeyExchange: the exchange session's handle comes back ahead of the outputs, outside the
  // reply digest; `opened` sees it as soon as the answer is in.
  Command ExchangeRow(SessionAuthority* owner, std::vector<uint32_t>& opened, Bytes& rx) {
    Command c(tcm::TCM_ORD_CreateKeyExchange);
    c.Session(OwnerEntity(), owner).LeadingHandle()
        .Call([](TestCore& tc, DirectCall& call) {
          uint32_t session = 0;
          detail::TaskOutput point;
          uint32_t rc = tc.engine().Tcsip_CreateKeyExchange(call.auth[0], &session, &point.size, &point.data);
          if (rc != 0) return rc;
          call.handles.push_back(session);
          call.outputs.sized32(point.data, point.size);
          if (tc.flipDirectSessionHmac) {
            call.auth[0]->HMAC[3] ^= 0x20;
            tc.flipDirectSessionHmac = false;
          }
          return rc;
        })
        .Arrived([&opened](const std::vector<uint32_t>& handles) { opened.insert(opened.end(), handles.begin(), handles.end()); })
        .Read([&rx](tcm::Reader& r, const CommandAnswer&) { return r.sized32(rx) ? 0u : tcm::TSP_E_INTERNAL_ERROR; });
    return c;
  }

  // The ways a wrapped answer to `ordinal` that the chip ran is refused by the provider, with the
  // runner's result: its transport authorisation fails; it names more handles, or carries more
  // output, than a wrapped answer holds.
  struct RefusedAnswer {
    const char* name;
    std::function<void()> spoil;
    uint32_t rc;
  };
  std::vector<RefusedAnswer> RefusedAnswers(uint32_t ordinal) {
    return {
        {"transport authorisation", [this, ordinal] { core->flipTransportHmacOf = ordinal; }, tcm::TSP_E_TRANS_AUTHFAIL},
        {"more handles than a wrapped answer holds", [this, ordinal] { core->extraHandlesOf = ordinal; },
         tcm::TSP_E_INTERNAL_ERROR},
        {"more output than a wrapped answer holds", [this, ordinal] { core->oversizeOutputOf = ordinal; },
         tcm::TSP_E_BAD_PARAMETER},
    };
  }

  uint32_t signer = 0, other = 0;
  Bytes signerBlob, childBlob;
  std::unique_ptr<Transport> transport;
};

TEST_F(RunnerSimTest, EverySessionShapeSendsTheSameCommandOnBothPaths) {
  SecretAuthority smk(SmkSecret()), key(KeySecret()), owner(OwnerSecret());
  const Bytes value = crypto::random(32), nonce = crypto::random(32);
  OpenTransport();

  struct Row {
    std::string name;
    size_t sessions;
    std::function<uint32_t(const Path&)> run;
  };
  Bytes cap, sig, pub, info, certSig, capability;
  uint32_t loaded = 0;
  const std::vector<Row> rows = {
      {"no session: a capability", 0, [&](const Path& p) { return RunCommand(CapabilityRow(cap), p); }},
      {"storage master key session: load a key", 1,
       [&](const Path& p) { return RunCommand(LoadRow(&smk, loaded), p); }},
      {"key session: sign", 1,
       [&](const Path& p) { return RunCommand(SignRow(KeyEntity(signer), &key, value, sig), p); }},
      {"unbound session: sign", 1,
       [&](const Path& p) { return RunCommand(SignRow(UnboundEntity(), &key, value, sig), p); }},
      {"owner session: read the endorsement key", 1,
       [&](const Path& p) { return RunCommand(OwnerRow(&owner, pub), p); }},
      {"two key sessions: certify a key", 2,
       [&](const Path& p) { return RunCommand(CertifyRow(&key, &key, nonce, info, certSig), p); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes sent[2];
    Bytes answers[2];
    for (int wrapped = 0; wrapped < 2; ++wrapped) {
      SCOPED_TRACE(wrapped ? "transport" : "direct");
      cap.clear(), sig.clear(), pub.clear(), info.clear(), certSig.clear();
      ASSERT_TRUE(sim.ClearLog());
      ASSERT_EQ(row.run(wrapped ? WrappedPath() : DirectPath()), 0u);
      answers[wrapped] = join({cap, pub, info});
      if (!cap.empty()) capability = cap;

      // The chip saw the command once, accepted it, and every session was opened and closed on
      // the command's path (never directly while the transport runs it).
      std::vector<Bytes> commands;
      int creates = 0, terminates = 0;
      for (const tcmtest::LoggedCommand& c : sim.Log()) {
        EXPECT_EQ(AnswerCode(c), 0u) << std::hex << c.ordinal;
        EXPECT_EQ(c.ordinal == tcm::TCM_ORD_ExecuteTransport, wrapped == 1) << std::hex << c.ordinal;
        Bytes inner = CommandWithoutTrailers(c, 0);
        const uint32_t ordinal = OrdinalOfCommand(inner);
        creates += ordinal == tcm::TCM_ORD_APCreate;
        terminates += ordinal == tcm::TCM_ORD_APTerminate;
        if (ordinal != tcm::TCM_ORD_APCreate && ordinal != tcm::TCM_ORD_APTerminate)
          sent[wrapped] = CommandWithoutTrailers(c, row.sessions);
      }
      EXPECT_EQ(creates, int(row.sessions));
      EXPECT_EQ(terminates, int(row.sessions));
      if (!sig.empty()) {
        EXPECT_TRUE(crypto::sm2VerifyRaw(PublicKeyOf(signerBlob), value, sig));
      }
      if (!certSig.empty()) {
        EXPECT_TRUE(crypto::sm2VerifyRaw(PublicKeyOf(signerBlob), crypto::sm3(info), certSig));
      }
    }
    EXPECT_FALSE(sent[0].empty());
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(answers[0], answers[1]);  // the same outputs reached the reader (random signatures aside)
  }
  EXPECT_EQ(capability, (Bytes{'K', 'O', 'L', 'V', 'A', '.'}));  // the chip's manufacturer property
  EXPECT_EQ(transport->ReleaseTransportSession(), 0u);
}

// The ordinals of the logged commands, the wrapped ones by what they wrap.
std::vector<uint32_t> SentOrdinals(const std::vector<tcmtest::LoggedCommand>& log) {
  std::vector<uint32_t> out;
  for (const tcmtest::LoggedCommand& c : log) out.push_back(OrdinalOfCommand(CommandWithoutTrailers(c, 0)));
  return out;
}

TEST_F(RunnerSimTest, AReplyHmacThatDoesNotVerifyHandsOutNothingAndStillClosesTheSession) {
  SecretAuthority key(KeySecret());
  OpenTransport();
  for (int wrapped = 0; wrapped < 2; ++wrapped) {
    SCOPED_TRACE(wrapped ? "transport" : "direct");
    ASSERT_TRUE(sim.ClearLog());
    (wrapped ? core->flipWrappedSessionHmac : core->flipDirectSessionHmac) = true;
    Bytes sig;
    EXPECT_EQ(RunCommand(SignRow(KeyEntity(signer), &key, crypto::random(32), sig), wrapped ? WrappedPath() : DirectPath()),
              tcm::TSP_E_AUTH_FAIL);
    EXPECT_TRUE(sig.empty());  // the reader never ran
    const auto log = sim.Log();
    EXPECT_EQ(SentOrdinals(log), (std::vector<uint32_t>{tcm::TCM_ORD_APCreate, tcm::TCM_ORD_Sign, tcm::TCM_ORD_APTerminate}));
    for (const auto& c : log) EXPECT_EQ(AnswerCode(c), 0u);  // the close was accepted by the chip (sequence N + 1)
  }
  EXPECT_EQ(transport->ReleaseTransportSession(), 0u);
}

// The handle the chip answers ahead of CreateKeyExchange's outputs: kept out of the reply digest
// on both paths (the owner session's reply HMAC verifies only so), moved off the wrapped outputs
// in host order, and handed over before the reply check, so that a session the chip opened can be
// released also when the answer fails its check (and nothing else of it is used).
TEST_F(RunnerSimTest, AReturnedExchangeHandleStaysOutOfTheDigestAndArrivesAlsoWhenTheCheckFails) {
  SecretAuthority owner(OwnerSecret());
  OpenTransport();
  struct Case {
    std::string name;
    bool wrapped;
    std::function<void()> spoil;
    uint32_t rc;
  };
  std::vector<Case> cases = {
      {"direct", false, [] {}, 0},
      {"transport", true, [] {}, 0},
      {"direct, spoiled session HMAC", false, [&] { core->flipDirectSessionHmac = true; }, tcm::TSP_E_AUTH_FAIL},
      {"transport, spoiled session HMAC", true, [&] { core->flipWrappedSessionHmac = true; }, tcm::TSP_E_AUTH_FAIL},
  };
  for (const RefusedAnswer& r : RefusedAnswers(tcm::TCM_ORD_CreateKeyExchange))
    cases.push_back(Case{std::string("transport, refused answer: ") + r.name, true, r.spoil, r.rc});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim.ClearLog());
    c.spoil();
    std::vector<uint32_t> opened;
    Bytes rx;
    EXPECT_EQ(RunCommand(ExchangeRow(&owner, opened, rx), c.wrapped ? WrappedPath() : DirectPath()), c.rc);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(rx.size(), c.rc ? 0u : 65u);  // the point only from an answer that verified
    // The chip's answer carried that handle, big-endian, right before the point's length.
    bool named = false;
    for (const tcmtest::LoggedCommand& l : sim.Log()) {
      const Bytes mark = join({be32(opened[0]), be32(65)});
      named = named || std::search(l.answer.begin(), l.answer.end(), mark.begin(), mark.end()) != l.answer.end();
    }
    EXPECT_TRUE(named);
    EXPECT_EQ(SentOrdinals(sim.Log()), (std::vector<uint32_t>{tcm::TCM_ORD_APCreate, tcm::TCM_ORD_CreateKeyExchange,
                                                                tcm::TCM_ORD_APTerminate}));
    for (const auto& l : sim.Log()) EXPECT_EQ(AnswerCode(l), 0u);  // the owner session's close was accepted
    // It is the chip's session: it can be released, once.
    EXPECT_EQ(core->engine().Tcsip_ReleaseExchangeSession(opened[0]), 0u);
    EXPECT_EQ(core->engine().Tcsip_ReleaseExchangeSession(opened[0]), uint32_t(tcm::TCM_BAD_HANDLE));
  }
  EXPECT_EQ(transport->ReleaseTransportSession(), 0u);
}

TEST_F(RunnerSimTest, TheAuthorityComputesEveryHmacAndItsValueIsTheOneSent) {
  OpenTransport();
  for (int wrapped = 0; wrapped < 2; ++wrapped) {
    SCOPED_TRACE(wrapped ? "transport" : "direct");
    const Path path = wrapped ? WrappedPath() : DirectPath();
    IndependentAuthority authority(NativeSim::kKeyAuth);
    const Bytes value = crypto::random(32);
    Bytes sig;
    ASSERT_EQ(RunCommand(SignRow(UnboundEntity(), &authority, value, sig), path), 0u);
    EXPECT_EQ(authority.calls[0], 1);  // the request HMAC
    EXPECT_EQ(authority.calls[1], 1);  // the reply check
    EXPECT_TRUE(crypto::sm2VerifyRaw(PublicKeyOf(signerBlob), value, sig));

    // A spoiled value is what reaches the chip: it refuses the command, and nothing is handed out.
    authority.spoil = true;
    sig.clear();
    ASSERT_TRUE(sim.ClearLog());
    EXPECT_EQ(RunCommand(SignRow(UnboundEntity(), &authority, value, sig), path), uint32_t(tcm::TCM_AUTHFAIL));
    EXPECT_TRUE(sig.empty());
    EXPECT_EQ(authority.calls[1], 1);  // no reply to check
  }
  EXPECT_EQ(transport->ReleaseTransportSession(), 0u);
}

// The answer to a wrapped APCreate that the chip ran but the provider refuses (its transport
// authorisation fails, it names more handles or carries more output than a wrapped answer holds)
// still has its session terminated, with what it claimed: the chip holds no more sessions than
// before, and the transport session goes on.
TEST_F(RunnerSimTest, AWrappedAPCreateWhoseAnswerIsRefusedIsStillTerminated) {
  SecretAuthority key(KeySecret());
  OpenTransport();
  const std::vector<uint32_t> sessionsBefore = sim.SessionHandles();
  for (const RefusedAnswer& c : RefusedAnswers(tcm::TCM_ORD_APCreate)) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim.ClearLog());
    c.spoil();
    Bytes sig;
    EXPECT_EQ(RunCommand(SignRow(KeyEntity(signer), &key, crypto::random(32), sig), WrappedPath()), c.rc);
    EXPECT_TRUE(sig.empty());
    const auto log = sim.Log();
    EXPECT_EQ(SentOrdinals(log), (std::vector<uint32_t>{tcm::TCM_ORD_APCreate, tcm::TCM_ORD_APTerminate}));
    for (const auto& l : log) EXPECT_EQ(AnswerCode(l), 0u);  // the chip closed the session it had opened
    EXPECT_EQ(sim.SessionHandles(), sessionsBefore);
    // The transport session goes on.
    ASSERT_EQ(RunCommand(SignRow(KeyEntity(signer), &key, crypto::random(32), sig), WrappedPath()), 0u);
  }
  EXPECT_EQ(transport->ReleaseTransportSession(), 0u);
}

// A LoadKey the chip ran but whose wrapped answer is then refused hands the key it loaded to
// `arrived` all the same (and nothing else of the answer): the chip holds one key more, and once
// that one is evicted it holds the keys it held before. The storage master key's session is closed.
TEST_F(RunnerSimTest, AWrappedLoadWhoseAnswerIsRefusedStillHandsOverTheKeyItLoaded) {
  SecretAuthority smk(SmkSecret());
  OpenTransport();
  const std::vector<uint32_t> keysBefore = sim.LoadedKeyHandles(), sessionsBefore = sim.SessionHandles();
  for (const RefusedAnswer& c : RefusedAnswers(tcm::TCM_ORD_LoadKey)) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(sim.ClearLog());
    c.spoil();
    uint32_t loaded = 0;
    std::vector<uint32_t> arrived;
    Command row = LoadRow(&smk, loaded);
    row.Arrived([&arrived](const std::vector<uint32_t>& handles) {
      for (uint32_t h : handles)
        if (h != 0) arrived.push_back(h);
    });
    EXPECT_EQ(RunCommand(row, WrappedPath()), c.rc);
    EXPECT_EQ(loaded, 0u);  // the reader never ran
    EXPECT_EQ(SentOrdinals(sim.Log()),
              (std::vector<uint32_t>{tcm::TCM_ORD_APCreate, tcm::TCM_ORD_LoadKey, tcm::TCM_ORD_APTerminate}));
    for (const auto& l : sim.Log()) EXPECT_EQ(AnswerCode(l), 0u);  // the close used the number the chip had
    EXPECT_EQ(sim.SessionHandles(), sessionsBefore);
    EXPECT_EQ(sim.LoadedKeyHandles().size(), keysBefore.size() + 1);
    ASSERT_EQ(arrived.size(), 1u);
    EXPECT_EQ(core->engine().Tcsip_EvictKey(arrived[0]), 0u);
    EXPECT_EQ(sim.LoadedKeyHandles(), keysBefore);
  }
  EXPECT_EQ(transport->ReleaseTransportSession(), 0u);
}

// Once the chip has run a command, every session's number has moved on in the chip, whatever the
// provider makes of the answer: a two-session command whose first reply check fails (the second
// is still checked), or whose answer is refused before its checks, still closes both sessions,
// and the close never replaces the command's result. A command the chip refused moved nothing and
// closes as well. The chip's session list is the reference.
TEST_F(RunnerSimTest, EverySessionOfACommandTheChipRanClosesAlsoWhenItsAnswerIsRefused) {
  SecretAuthority key(KeySecret()), owner(OwnerSecret());
  const Secret32 areaSecret = RandomSecret();
  OpenTransport();
  Bytes info, certSig;
  const Bytes nonce = crypto::random(32);
  auto certify = [&] { return CertifyRow(&key, &key, nonce, info, certSig); };
  // The certify row whose call then writes more than its outputs' length field holds.
  auto unlayable = [&] {
    Command c = certify();
    const Command::Direct ran = c.direct();
    c.Call([ran](TestCore& tc, DirectCall& call) {
      const uint32_t rc = ran(tc, call);
      if (rc == 0) call.outputs.sized16(nullptr, 0x10000);
      return rc;
    });
    return c;
  };
  struct Case {
    std::string name;
    bool wrapped;
    std::function<Command()> row;
    std::function<void()> spoil;
    uint32_t rc;
    size_t sessions;
  };
  std::vector<Case> cases = {
      {"direct, the first reply check fails", false, certify, [&] { core->flipDirectSessionHmac = true; },
       tcm::TSP_E_AUTH_FAIL, 2},
      {"transport, the first reply check fails", true, certify, [&] { core->flipWrappedFirstSessionHmac = true; },
       tcm::TSP_E_AUTH_FAIL, 2},
      {"transport, the second reply check fails", true, certify, [&] { core->flipWrappedSessionHmac = true; },
       tcm::TSP_E_AUTH_FAIL, 2},
      {"direct, outputs the call cannot lay out", false, unlayable, [] {}, tcm::TSP_E_INTERNAL_ERROR, 2},
      // On that path too the second session's check runs after the first one failed.
      {"direct, outputs the call cannot lay out and the first reply check fails", false, unlayable,
       [&] { core->flipDirectSessionHmac = true; }, tcm::TSP_E_INTERNAL_ERROR, 2},
      // A row that expects a handle ahead of outputs its command does not have.
      {"transport, an answer without its leading handle", true,
       [&] {
         Command c = NvDefineRow(&owner, 0x00011200, 16, areaSecret);
         c.LeadingHandle();
         return c;
       },
       [] {}, tcm::TSP_E_INTERNAL_ERROR, 1},
  };
  for (const RefusedAnswer& r : RefusedAnswers(tcm::TCM_ORD_CertifyKey))
    cases.push_back(Case{std::string("transport, refused answer: ") + r.name, true, certify, r.spoil, r.rc, 2});
  // A command the chip refuses leaves the chip's numbers where they were: the closes use them.
  IndependentAuthority spoiled(NativeSim::kKeyAuth);
  spoiled.spoil = true;
  for (bool wrapped : {false, true})
    cases.push_back(Case{std::string(wrapped ? "transport" : "direct") + ", the chip refuses the second session",
                         wrapped, [&] { return CertifyRow(&key, &spoiled, nonce, info, certSig); }, [] {},
                         uint32_t(tcm::TCM_AUTH2FAIL), 2});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint32_t> before = sim.SessionHandles();
    ASSERT_TRUE(sim.ClearLog());
    c.spoil();
    info.clear(), certSig.clear();
    EXPECT_EQ(RunCommand(c.row(), c.wrapped ? WrappedPath() : DirectPath()), c.rc);
    EXPECT_TRUE(info.empty() && certSig.empty());  // the reader never ran
    int terminates = 0;
    for (const tcmtest::LoggedCommand& l : sim.Log()) {
      const uint32_t ordinal = OrdinalOfCommand(CommandWithoutTrailers(l, 0));
      if (ordinal != tcm::TCM_ORD_APCreate && ordinal != tcm::TCM_ORD_APTerminate) continue;
      EXPECT_EQ(AnswerCode(l), 0u) << std::hex << ordinal;  // every session opened, and every close accepted
      terminates += ordinal == tcm::TCM_ORD_APTerminate;
    }
    EXPECT_EQ(terminates, int(c.sessions));
    EXPECT_EQ(sim.SessionHandles(), before);
  }
  // The area the refused definition made is the chip's: it is released like any other.
  EXPECT_EQ(RunCommand(NvDefineRow(&owner, 0x00011200, 0, areaSecret), WrappedPath()), 0u);
  EXPECT_EQ(transport->ReleaseTransportSession(), 0u);
}

// A reader that leaves part of an answer untaken was given an answer longer than the outputs it
// reads: refused on both paths although every reply HMAC verified, and the session is closed all
// the same.
TEST_F(RunnerSimTest, AnAnswerLongerThanItsOutputsIsRefusedUnderAValidHmac) {
  OpenTransport();
  // Takes the first output's length and leaves its bytes.
  const Command::Reader lengthOnly = [](tcm::Reader& r, const CommandAnswer&) {
    uint32_t n = 0;
    return r.u32(n) && n != 0 ? 0u : tcm::TSP_E_INTERNAL_ERROR;
  };
  for (int wrapped = 0; wrapped < 2; ++wrapped) {
    SCOPED_TRACE(wrapped ? "transport" : "direct");
    const Path path = wrapped ? WrappedPath() : DirectPath();
    IndependentAuthority key(NativeSim::kKeyAuth);
    Bytes unused;
    struct Row {
      const char* name;
      Command command;
      std::vector<uint32_t> sent;
    } rows[] = {
        {"no session: a capability", CapabilityRow(unused), {tcm::TCM_ORD_GetCapability}},
        {"key session: sign",
         SignRow(KeyEntity(signer), &key, crypto::random(32), unused),
         {tcm::TCM_ORD_APCreate, tcm::TCM_ORD_Sign, tcm::TCM_ORD_APTerminate}},
    };
    for (Row& row : rows) {
      SCOPED_TRACE(row.name);
      ASSERT_TRUE(sim.ClearLog());
      row.command.Read(lengthOnly);
      EXPECT_EQ(RunCommand(row.command, path), tcm::TSP_E_INTERNAL_ERROR);
      EXPECT_EQ(SentOrdinals(sim.Log()), row.sent);
      for (const auto& l : sim.Log()) EXPECT_EQ(AnswerCode(l), 0u);
    }
    EXPECT_EQ(key.calls[1], 1);  // the sign row's reply HMAC was checked, and verified
  }
  EXPECT_EQ(transport->ReleaseTransportSession(), 0u);
}

TEST_F(RunnerSimTest, ANewSecretTravelsUnderItsSessionsPadOnBothPaths) {
  SecretAuthority owner(OwnerSecret());
  const Secret32 areaSecret = S(crypto::random(32));
  SecretAuthority area(areaSecret), wrong(S(crypto::random(32)));
  OpenTransport();
  for (int wrapped = 0; wrapped < 2; ++wrapped) {
    SCOPED_TRACE(wrapped ? "transport" : "direct");
    const Path path = wrapped ? WrappedPath() : DirectPath();
    const uint32_t index = 0x00011100 + uint32_t(wrapped);
    ASSERT_TRUE(sim.ClearLog());
    ASSERT_EQ(RunCommand(NvDefineRow(&owner, index, 16, areaSecret), path), 0u);
    // The chip took the secret the row carried: the area's secret authorises a write, another
    // does not.
    EXPECT_EQ(RunCommand(NvWriteAuthRow(&area, index, Bytes(8, 0x5A)), path), 0u);
    EXPECT_EQ(RunCommand(NvWriteAuthRow(&wrong, index, Bytes(8, 0x5A)), path), uint32_t(tcm::TCM_AUTHFAIL));
    // What was sent is the secret XORed with a pad: never the secret itself.
    for (const tcmtest::LoggedCommand& c : sim.Log()) {
      const Bytes& r = c.request;
      EXPECT_EQ(std::search(r.begin(), r.end(), areaSecret.data(), areaSecret.data() + 32), r.end());
    }
    EXPECT_EQ(RunCommand(NvDefineRow(&owner, index, 0, areaSecret), path), 0u);  // released
  }
  // A new secret needs the session whose pad carries it.
  Command noSession(tcm::TCM_ORD_NV_DefineOrReleaseSpace);
  noSession.NewSecret(areaSecret).Call([](TestCore&, DirectCall&) { return 0u; });
  EXPECT_EQ(RunCommand(noSession, DirectPath()), tcm::TSP_E_BAD_PARAMETER);
}

TEST_F(RunnerSimTest, RowsThatCannotBeRunAreRefusedBeforeAnythingIsSent) {
  SecretAuthority key(KeySecret());
  ASSERT_TRUE(sim.ClearLog());
  Bytes sig;
  Command three = SignRow(KeyEntity(signer), &key, crypto::random(32), sig);
  three.Session(UnboundEntity(), &key).Session(UnboundEntity(), &key);  // a third session
  EXPECT_EQ(RunCommand(three, DirectPath()), tcm::TSP_E_BAD_PARAMETER);
  Command noCall(tcm::TCM_ORD_GetRandom);
  noCall.U32(16);
  EXPECT_EQ(RunCommand(noCall, DirectPath()), tcm::TSP_E_BAD_PARAMETER);
  Command tooLong = CapabilityRow(sig);
  tooLong.Raw(Bytes(kMaxWrappedParams).data(), kMaxWrappedParams);
  EXPECT_EQ(RunCommand(tooLong, DirectPath()), tcm::TSP_E_BAD_PARAMETER);
  EXPECT_EQ(RunCommand(CapabilityRow(sig), Path{}), tcm::TSP_E_INTERNAL_ERROR);
  EXPECT_TRUE(sim.Log().empty());
}

}  // namespace
}  // namespace provhubtest
