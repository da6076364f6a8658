// The provider's command runner under Wine against the real core service (Vaultcore.exe out of
// process) and the simulated chip: a connected context of Provhub.dll (its transport session
// opened through its attributes), link records made as the
// context makes them, policies made by the context, and stand-ins for the key and TCM objects.
// One row per session shape — none, one and two sessions; storage master key, key, owner and
// unbound entities — runs on both paths, and the simulator's command log shows the same command
// on both. A reply HMAC that does not verify hands out nothing and still closes the session; an
// application's HMAC callback is called, and its value is the one the chip checks.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Provhub.h"
#include "Vaultcore.h"
#include "chip_admin.h"
#include "comkit/com_ptr.h"
#include "core_service_link.h"
#include "crypto.h"
#include "e2e_fixture.h"
#include "fake_holders.h"
#include "internal_interfaces.h"
#include "provhub/policy.h"
#include "provider_command.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/win_process.h"

namespace provhubtest {
namespace {

using comkit::ComPtr;
using provhub::CommandAnswer;
using provhub::DirectCall;
using provhub::ProviderRow;
using tcm::Bytes;
namespace crypto = tcmsim::crypto;


Bytes Be32(uint32_t v) { return vctest::Be32(v); }


// The application's HMAC callback: HMAC-SM3 computed with the simulator's OpenSSL code under the
// secret its application data names, counted; `spoil` hands the chip a wrong value.
struct CallbackState {
  Bytes secret;
  int computed = 0, verified = 0;
  bool spoil = false;
};
CallbackState* g_callback = nullptr;

UINT32 __cdecl HmacCallback(UINT32 appData, IUnknown*, UINT32 mode, UINT32, UINT32 nonceSize, const BYTE* callerNonce,
                            const BYTE* tcmNonce, UINT32 sequence, UINT32 digestSize, const BYTE* digest, BYTE* hmac) {
  CallbackState& s = *g_callback;
  if (appData != 0xC0FFEE || nonceSize != 32 || digestSize != 32) return tcm::TSP_E_BAD_PARAMETER;
  const Bytes key = callerNonce ? crypto::hmacSm3(s.secret, vctest::Join({Bytes(callerNonce, callerNonce + 32),
                                                                          Bytes(tcmNonce, tcmNonce + 32)}))
                                : s.secret;
  Bytes h = crypto::hmacSm3(key, vctest::Join({Bytes(digest, digest + 32), Be32(sequence)}));
  if (mode == 1) {
    ++s.computed;
    if (s.spoil) h[0] ^= 1;
    std::memcpy(hmac, h.data(), 32);
    return 0;
  }
  ++s.verified;
  return std::memcmp(hmac, h.data(), 32) == 0 ? 0 : tcm::TSP_E_AUTH_FAIL;
}

class RunnerE2E : public ContextE2E {
 protected:
  void SetUp() override {
    // The test's own way to the chip, for ownership and new keys.
    ASSERT_NO_FATAL_FAILURE(OpenChip(true));
    ASSERT_NO_FATAL_FAILURE(ConnectContext());
    // The link record as the context writes it: a core-service client object and the context.
    ASSERT_NO_FATAL_FAILURE(OpenCore());
    anchor = std::make_shared<provhub::ContextAnchor>();
    anchor->context = ctx.Get();
    link = std::make_unique<provhub::CCoreServiceLink>(core.Get(), anchor);

    smk = Holder(FakeHolder::Kind::Key, provhub::HeldHandle(tcm::TCM_KH_SMK), vctest::ChipAdmin::kSmkAuth);
    owner = Holder(FakeHolder::Kind::Tcm, 0, vctest::ChipAdmin::kOwnerAuth);
    signerBlob = chip.CreateKey(tcm::TCM_KEY_SIGNING, tcm::TCM_AUTH_ALWAYS);
    signer = Holder(FakeHolder::Kind::Key, 0, Bytes(32, 0));
    other = Holder(FakeHolder::Kind::Key, 0, Bytes(32, 0));
    ASSERT_FALSE(signerBlob.empty());
    ASSERT_EQ(Load(signerBlob, signer->handle), 0u);
    ASSERT_EQ(Load(chip.CreateKey(tcm::TCM_KEY_SIGNING, tcm::TCM_AUTH_ALWAYS), other->handle), 0u);
  }
  void TearDown() override {
    EvictKeys(loadedKeys);
    smk.Reset(), owner.Reset(), signer.Reset(), other.Reset();
    link.reset();
    CloseContext();
    CloseChip();
  }

  // A usage policy made by the context, with a plain secret, assigned to a stand-in.
  ComPtr<FakeHolder> Holder(FakeHolder::Kind kind, uint32_t handle, const Bytes& secret) {
    ComPtr<FakeHolder> h = FakeHolder::Make(kind, handle);
    ComPtr<IUnknown> created;
    EXPECT_EQ(ctx->CreateObject(1, 1, created.Put()), S_OK);
    ComPtr<ITCPAPolicy> policy;
    EXPECT_EQ(created.As(policy), S_OK);
    Bytes s = secret;
    EXPECT_EQ(policy->SetSecret(0x1000, 32, s.data()), S_OK);
    EXPECT_EQ(policy->AssignToObject(h->Unknown()), S_OK);
    return h;
  }


  template <typename I>
  static ComPtr<I> Ask(ITCSBase& cs) {
    ComPtr<I> p;
    EXPECT_EQ(ComPtr<ITCSBase>(&cs).As(p), S_OK);
    return p;
  }

  // ---- the test-only rows --------------------------------------------------------------------------
  ProviderRow LoadRow(const Bytes& blob, provhub::SessionAuthority* parent, uint32_t& loaded) {
    ProviderRow c(tcm::TCM_ORD_LoadKey);
    c.Key(smk->handle).Raw(blob.data(), blob.size()).Session(provhub::KeyEntity(smk->handle), parent)
        .Call([blob](ITCSBase& cs, DirectCall& call) -> uint32_t {
          Bytes b = blob;
          UINT32 handle = 0;
          HRESULT hr = Ask<ITCSKey>(cs)->Tcsip_LoadKeyByBlob(call.keys[0], UINT32(b.size()), b.data(), call.auth[0],
                                                               &handle);
          if (hr == S_OK) call.handles.push_back(handle);
          return static_cast<uint32_t>(hr);
        })
        .Read([this, &loaded](tcm::Reader&, const CommandAnswer& a) {
          if (a.handles.size() != 1) return tcm::TSP_E_INTERNAL_ERROR;
          loaded = a.handles[0];
          loadedKeys.push_back(loaded);
          return 0u;
        });
    return c;
  }
  uint32_t Load(const Bytes& blob, uint32_t& handle) {
    provhub::PolicyAuthority parent(*link, smk->Unknown());
    return provhub::RunProviderCommand(*link, LoadRow(blob, &parent, handle));
  }
  ProviderRow SignRow(const provhub::ApEntity& entity, provhub::SessionAuthority* auth, const Bytes& value, Bytes& sig,
                      bool flipReplyHmac = false) {
    ProviderRow c(tcm::TCM_ORD_Sign);
    c.Key(signer->handle).Sized(value.data(), value.size()).Session(entity, auth)
        .Call([value, flipReplyHmac](ITCSBase& cs, DirectCall& call) -> uint32_t {
          Bytes v = value;
          UINT32 n = 0;
          BYTE* out = nullptr;
          HRESULT hr = Ask<ITCSCryptography>(cs)->Tcsip_Sign(call.keys[0], UINT32(v.size()), v.data(), call.auth[0],
                                                               &n, &out);
          if (hr == S_OK) call.outputs.sized32(out, n);
          CoTaskMemFree(out);
          if (hr == S_OK && flipReplyHmac) call.auth[0]->HMAC[9] ^= 0x40;  // as a hostile core service would
          return static_cast<uint32_t>(hr);
        })
        .Read([&sig](tcm::Reader& r, const CommandAnswer&) {
          return r.sized32(sig) ? 0u : tcm::TSP_E_INTERNAL_ERROR;
        });
    return c;
  }
  ProviderRow OwnerRow(provhub::SessionAuthority* auth, Bytes& pub) {
    ProviderRow c(tcm::TCM_ORD_OwnerReadInternalPub);
    c.DigestedHandle(tcm::TCM_KH_EK).Session(provhub::OwnerEntity(), auth)
        .Call([](ITCSBase& cs, DirectCall& call) -> uint32_t {
          UINT32 n = 0;
          BYTE* out = nullptr;
          HRESULT hr = Ask<ITCSKey>(cs)->Tcsip_OwnerReadInternalPub(call.keys[0], call.auth[0],
                                                                      &n, &out);
          if (hr == S_OK) call.outputs.bytes(out, n);
          CoTaskMemFree(out);
          return static_cast<uint32_t>(hr);
        })
        .Read([&pub](tcm::Reader& r, const CommandAnswer&) {
          return r.bytes(pub, r.remaining()) ? 0u : tcm::TSP_E_INTERNAL_ERROR;
        });
    return c;
  }
  ProviderRow CertifyRow(provhub::SessionAuthority* cert, provhub::SessionAuthority* key, const Bytes& nonce,
                         Bytes& info, Bytes& sig) {
    ProviderRow c(tcm::TCM_ORD_CertifyKey);
    c.Key(signer->handle).Key(other->handle).Raw(nonce.data(), 32)
        .Session(provhub::KeyEntity(signer->handle), cert).Session(provhub::KeyEntity(other->handle), key)
        .Call([nonce](ITCSBase& cs, DirectCall& call) -> uint32_t {
          TCM_NONCE n{};
          std::memcpy(n.nonce, nonce.data(), 32);
          UINT32 ni = 0, ns = 0;
          BYTE *pi = nullptr, *ps = nullptr;
          HRESULT hr = Ask<ITCSKey>(cs)->Tcsip_CertifyKey(call.keys[0], call.keys[1], n, call.auth[0], call.auth[1],
                                                            &ni, &pi, &ns, &ps);
          if (hr == S_OK) call.outputs.bytes(pi, ni).sized32(ps, ns);
          CoTaskMemFree(pi);
          CoTaskMemFree(ps);
          return static_cast<uint32_t>(hr);
        })
        .Read([&info, &sig](tcm::Reader& r, const CommandAnswer&) {
          if (r.remaining() < 4 + 64) return tcm::TSP_E_INTERNAL_ERROR;
          return r.bytes(info, r.remaining() - 4 - 64) && r.sized32(sig) ? 0u : tcm::TSP_E_INTERNAL_ERROR;
        });
    return c;
  }

  std::shared_ptr<provhub::ContextAnchor> anchor;
  std::unique_ptr<provhub::CCoreServiceLink> link;
  ComPtr<FakeHolder> smk, owner, signer, other;
  Bytes signerBlob;
  std::vector<uint32_t> loadedKeys;  // TCS handles, evicted when the test ends
};

TEST_F(RunnerE2E, EverySessionShapeSendsTheSameCommandOnBothPaths) {
  provhub::PolicyAuthority smkAuth(*link, smk->Unknown()), signerAuth(*link, signer->Unknown()),
      otherAuth(*link, other->Unknown()), ownerAuth(*link, owner->Unknown());
  const Bytes value = crypto::random(32), nonce = crypto::random(32), sub = Be32(0x103);
  const Bytes childBlob = chip.CreateKey(tcm::TCM_KEY_SIGNING, tcm::TCM_AUTH_ALWAYS);
  OpenTransport();

  Bytes cap, sig, pub, info, certSig, capability;
  uint32_t loaded = 0;
  struct Row {
    std::string name;
    uint32_t ordinal;
    size_t sessions;
    std::function<uint32_t()> run;
  };
  const std::vector<Row> rows = {
      {"no session: the chip's capability", tcm::TCM_ORD_GetCapability, 0,
       [&] { return provhub::RunProviderCommand(*link, provhub::ChipCapabilityRow(5, sub.data(), 4, cap)); }},
      {"storage master key session: load a key", tcm::TCM_ORD_LoadKey, 1,
       [&] { return provhub::RunProviderCommand(*link, LoadRow(childBlob, &smkAuth, loaded)); }},
      {"key session: sign", tcm::TCM_ORD_Sign, 1,
       [&] {
         return provhub::RunProviderCommand(*link, SignRow(provhub::KeyEntity(signer->handle), &signerAuth, value, sig));
       }},
      {"unbound session: sign", tcm::TCM_ORD_Sign, 1,
       [&] { return provhub::RunProviderCommand(*link, SignRow(provhub::UnboundEntity(), &signerAuth, value, sig)); }},
      {"owner session: read the endorsement key", tcm::TCM_ORD_OwnerReadInternalPub, 1,
       [&] { return provhub::RunProviderCommand(*link, OwnerRow(&ownerAuth, pub)); }},
      {"two key sessions: certify a key", tcm::TCM_ORD_CertifyKey, 2,
       [&] { return provhub::RunProviderCommand(*link, CertifyRow(&signerAuth, &otherAuth, nonce, info, certSig)); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes sent[2], answers[2];
    for (int wrapped = 0; wrapped < 2; ++wrapped) {
      SCOPED_TRACE(wrapped ? "transport" : "direct");
      SelectPath(wrapped == 1);
      cap.clear(), sig.clear(), pub.clear(), info.clear(), certSig.clear();
      ASSERT_TRUE(sim.clearLog());
      ASSERT_EQ(row.run(), 0u);
      answers[wrapped] = vctest::Join({cap, pub, info});
      if (!cap.empty()) capability = cap;
      // The command, its sessions' openings and closings, each accepted by the chip, each on the
      // command's path (the core service's own key-cache commands aside).
      int creates = 0, terminates = 0, commands = 0;
      for (const tcmtest::LoggedRequest& e : sim.log()) {
        const uint32_t outer = tcmtest::OrdinalOf(e.request);
        const uint32_t ordinal = tcmtest::OrdinalOf(CommandOf(e, 0));
        if (ordinal != tcm::TCM_ORD_APCreate && ordinal != tcm::TCM_ORD_APTerminate && ordinal != row.ordinal)
          continue;
        EXPECT_EQ(AnswerCode(e), 0u) << std::hex << ordinal;
        EXPECT_EQ(outer == tcm::TCM_ORD_ExecuteTransport, wrapped == 1) << std::hex << ordinal;
        creates += ordinal == tcm::TCM_ORD_APCreate;
        terminates += ordinal == tcm::TCM_ORD_APTerminate;
        if (ordinal == row.ordinal) {
          ++commands;
          sent[wrapped] = CommandOf(e, row.sessions);
        }
      }
      EXPECT_EQ(commands, 1);
      EXPECT_EQ(creates, int(row.sessions));
      EXPECT_EQ(terminates, int(row.sessions));
      if (!sig.empty()) {
        EXPECT_TRUE(crypto::sm2VerifyRaw(vctest::PublicKeyOf(signerBlob), value, sig));
      }
      if (!certSig.empty()) {
        EXPECT_TRUE(crypto::sm2VerifyRaw(vctest::PublicKeyOf(signerBlob), crypto::sm3(info), certSig));
      }
    }
    EXPECT_FALSE(sent[0].empty());
    EXPECT_EQ(sent[0], sent[1]);
    EXPECT_EQ(answers[0], answers[1]);
  }
  EXPECT_EQ(capability, (Bytes{'K', 'O', 'L', 'V', 'A', '.'}));  // the chip's manufacturer property
  CloseTransport();
}

TEST_F(RunnerE2E, AReplyHmacThatDoesNotVerifyHandsOutNothingAndStillClosesTheSession) {
  provhub::PolicyAuthority signerAuth(*link, signer->Unknown());
  ASSERT_TRUE(sim.clearLog());
  Bytes sig;
  EXPECT_EQ(provhub::RunProviderCommand(
                *link, SignRow(provhub::KeyEntity(signer->handle), &signerAuth, crypto::random(32), sig, true)),
            tcm::TSP_E_AUTH_FAIL);
  EXPECT_TRUE(sig.empty());
  std::vector<uint32_t> ordinals;
  for (const tcmtest::LoggedRequest& e : sim.log()) {
    if (tcmtest::OrdinalOf(e.request) == tcm::TCM_ORD_Startup) continue;  // a core service starting up
    ordinals.push_back(tcmtest::OrdinalOf(e.request));
    EXPECT_EQ(AnswerCode(e), 0u);  // the chip accepted the close at sequence N + 1
  }
  EXPECT_EQ(ordinals, (std::vector<uint32_t>{tcm::TCM_ORD_APCreate, tcm::TCM_ORD_Sign, tcm::TCM_ORD_APTerminate}));
}

TEST_F(RunnerE2E, AnHmacCallbackIsCalledAndItsValueIsTheOneTheChipChecks) {
  // The signing key's usage policy hands its HMACs to the application.
  ComPtr<IUnknown> created;
  ASSERT_EQ(ctx->CreateObject(1, 1, created.Put()), S_OK);
  ComPtr<ITCPAPolicy> policy;
  ASSERT_EQ(created.As(policy), S_OK);
  ASSERT_EQ(policy->SetSecret(0x2800, 0, nullptr), S_OK);
  ComPtr<IProvhubPolicyCallbacks> callbacks;
  ASSERT_EQ(created.As(callbacks), S_OK);
  ASSERT_EQ(callbacks->SetCallback(0x80, 0xC0FFEE, reinterpret_cast<UINT_PTR>(&HmacCallback)), S_OK);
  ASSERT_EQ(policy->AssignToObject(signer->Unknown()), S_OK);
  CallbackState state;
  state.secret = Bytes(32, 0);  // the key's secret, known to the application only
  g_callback = &state;
  provhub::PolicyAuthority signerAuth(*link, signer->Unknown());
  OpenTransport();

  for (int wrapped = 0; wrapped < 2; ++wrapped) {
    SCOPED_TRACE(wrapped ? "transport" : "direct");
    SelectPath(wrapped == 1);
    state = CallbackState{Bytes(32, 0)};
    const Bytes value = crypto::random(32);
    Bytes sig;
    ASSERT_EQ(provhub::RunProviderCommand(*link, SignRow(provhub::UnboundEntity(), &signerAuth, value, sig)), 0u);
    EXPECT_EQ(state.computed, 1);
    EXPECT_EQ(state.verified, 1);
    EXPECT_TRUE(crypto::sm2VerifyRaw(vctest::PublicKeyOf(signerBlob), value, sig));

    state.spoil = true;  // its value is what the chip sees: a wrong one is refused
    sig.clear();
    EXPECT_EQ(provhub::RunProviderCommand(*link, SignRow(provhub::UnboundEntity(), &signerAuth, value, sig)),
              tcm::TCM_AUTHFAIL);
    EXPECT_TRUE(sig.empty());
    EXPECT_EQ(state.verified, 1);
  }
  CloseTransport();
  g_callback = nullptr;
}

TEST_F(RunnerE2E, TheLinkReadsSecretsPoliciesAndKeysThroughTheObjects) {
  // Usage secrets through ITCPAAuth; an object without a migration policy reads 32 zero bytes.
  provhub::Secret32 s;
  ASSERT_TRUE(link->GetObjectPolicySecret(owner->Unknown(), s, 1));
  EXPECT_EQ(Bytes(s.data(), s.data() + 32), vctest::ChipAdmin::kOwnerAuth);
  ASSERT_TRUE(link->GetObjectPolicySecret(smk->Unknown(), s, 2));
  EXPECT_EQ(Bytes(s.data(), s.data() + 32), Bytes(32, 0));
  signer->failPolicyLookup = true;
  EXPECT_FALSE(link->GetObjectPolicySecret(signer->Unknown(), s, 1));
  EXPECT_TRUE(link->GetObjectPolicySecret(signer->Unknown(), s, 2));
  // A migration policy with its own secret is read as such.
  ComPtr<IUnknown> created;
  ASSERT_EQ(ctx->CreateObject(1, 2, created.Put()), S_OK);
  ComPtr<ITCPAPolicy> migration;
  ASSERT_EQ(created.As(migration), S_OK);
  Bytes m(32, 0x5A);
  ASSERT_EQ(migration->SetSecret(0x1000, 32, m.data()), S_OK);
  ASSERT_EQ(migration->AssignToObject(other->Unknown()), S_OK);
  ASSERT_TRUE(link->GetObjectPolicySecret(other->Unknown(), s, 2));
  EXPECT_EQ(Bytes(s.data(), s.data() + 32), m);

  // Key helpers: the storage master key counts as loaded whatever its flag says.
  bool flag = false;
  smk->loaded = false;
  EXPECT_EQ(provhub::CCoreServiceLink::IsKeyLoaded(smk->Unknown(), flag), 0u);
  EXPECT_TRUE(flag);
  other->loaded = false;
  EXPECT_EQ(provhub::CCoreServiceLink::IsKeyLoaded(other->Unknown(), flag), 0u);
  EXPECT_FALSE(flag);
  EXPECT_EQ(provhub::CCoreServiceLink::IsKeyLoaded(owner->Unknown(), flag), tcm::TSP_E_INTERNAL_ERROR);

  // Authorisation required: a key by its authorisation-data usage, another object by its policy.
  other->authDataUsage = 0;
  EXPECT_EQ(provhub::CCoreServiceLink::IsAuthorizationRequired(other->Unknown(), 1, flag), 0u);
  EXPECT_FALSE(flag);
  EXPECT_EQ(provhub::CCoreServiceLink::IsAuthorizationRequired(owner->Unknown(), 1, flag), 0u);
  EXPECT_TRUE(flag);
  EXPECT_EQ(provhub::CCoreServiceLink::IsAuthorizationRequired(owner->Unknown(), 2, flag), tcm::TSP_E_NO_POLICY);
  ComPtr<ITCPAPolicy> ownerPolicy = owner->usage;
  ASSERT_EQ(ownerPolicy->FlushSecret(), S_OK);
  EXPECT_EQ(provhub::CCoreServiceLink::IsAuthorizationRequired(owner->Unknown(), 1, flag), 0u);
  EXPECT_FALSE(flag);

  // The TCM object's identity records are asked for and never reported as callbacks.
  provhub::CCoreServiceLink::Callback cb;
  EXPECT_EQ(provhub::CCoreServiceLink::FindPolicyCallback(owner->Unknown(), 1, cb), 0u);
  EXPECT_FALSE(cb.present);
  EXPECT_EQ(owner->identityRecordReads, 1);
}

TEST_F(RunnerE2E, KeysAreNamedByTheirObjectsAndMustBeLoaded) {
  ProviderRow row(tcm::TCM_ORD_Sign);
  ASSERT_EQ(provhub::AddKeyObject(row, signer->Unknown()), 0u);
  smk->loaded = false;  // the storage master key counts as loaded whatever its flag says
  ASSERT_EQ(provhub::AddKeyObject(row, smk->Unknown()), 0u);
  EXPECT_EQ(row.keys(), (std::vector<uint32_t>{signer->handle, provhub::HeldHandle(tcm::TCM_KH_SMK)}));
  other->loaded = false;
  EXPECT_EQ(provhub::AddKeyObject(row, other->Unknown()), tcm::TSP_E_KEY_NOT_LOADED);
  EXPECT_EQ(provhub::AddKeyObject(row, owner->Unknown()), tcm::TSP_E_INTERNAL_ERROR);  // not a key
  EXPECT_EQ(row.keys().size(), 2u);
}

TEST_F(RunnerE2E, AnObjectWithoutCoreServiceOrSecretRunsNothing) {
  Bytes sig;
  // A link made before Connect has no core service.
  provhub::CCoreServiceLink unconnected(nullptr, anchor);
  provhub::PolicyAuthority auth(unconnected, signer->Unknown());
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(provhub::RunProviderCommand(unconnected, SignRow(provhub::KeyEntity(signer->handle), &auth,
                                                             crypto::random(32), sig)),
            tcm::TSP_E_INTERNAL_ERROR);
  // A usage policy without a secret.
  ComPtr<ITCPAPolicy> usage = signer->usage;
  ASSERT_EQ(usage->FlushSecret(), S_OK);
  provhub::PolicyAuthority none(*link, signer->Unknown());
  EXPECT_EQ(provhub::RunProviderCommand(*link, SignRow(provhub::KeyEntity(signer->handle), &none, crypto::random(32),
                                                       sig)),
            tcm::TSP_E_POLICY_NO_SECRET);
  EXPECT_TRUE(sim.log().empty());
  EXPECT_TRUE(sig.empty());
}

}  // namespace
}  // namespace provhubtest
