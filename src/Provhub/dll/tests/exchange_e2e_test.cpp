// The key-exchange object of Provhub.dll under Wine against the real core service (Vaultcore.exe
// out of process) and the simulated chip. Two provider contexts, each with its own SM2 key on the
// chip, run the exchange against each other: both sides get the same confirmation values and
// result keys that encrypt alike. The calls out of order give their codes and send nothing; the
// direct path and the transport session send the same commands (the simulator's log); a reply
// HMAC that does not verify keeps the exchange session, which is then released; a session still
// held goes back with its object or its context, directly when the transport cannot carry its
// release, and a release whose answer was lost is never sent again.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Provhub.h"
#include "Vaultcore.h"
#include "alloc_spy.h"
#include "chip_admin.h"
#include "comkit/com_ptr.h"
#include "core_service_link.h"
#include "crypto.h"
#include "e2e_fixture.h"
#include "fake_holders.h"
#include "internal_interfaces.h"
#include "provider_command.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tddl.h"
#include "tcmsim/wire.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/win_process.h"

namespace provhubtest {
namespace {

using comkit::ComPtr;
using tcm::Bytes;
namespace crypto = tcmsim::crypto;

constexpr uint32_t kInitSmk = 0x04000000, kInitBindingWithAuth = 0x51, kInitBinding = 0x50;
const Bytes kResultSecret(32, 0x5E);  // the contexts' default usage secret: the result keys'

Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

bool Contains(const Bytes& hay, const Bytes& needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// One party: its context, storage master key, own SM2 key (loaded) and exchange object.
struct Party {
  Bytes id;
  ComPtr<ITCPAContext> ctx;
  ComPtr<ITCPAAttrib> attrib;
  ComPtr<ITCPAKey> smk, key;
  ComPtr<ITCPAExchangeKey> exchange;
  Bytes pub;
  std::unique_ptr<provhub::CCoreServiceLink> link;  // the test's own rows (SMS4 with a result key)
  std::shared_ptr<provhub::ContextAnchor> anchor;
};

// The outputs of one GetKeyExchange.
struct Agreement {
  HRESULT rc = E_FAIL;
  ComPtr<IUnknown> key;
  Bytes sx, sy;
};

class ExchangeE2E : public ChipE2E {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenChip(true));
    ASSERT_NO_FATAL_FAILURE(OpenCore());
    MakeParty(a, {'A', 'l', 'i', 'c', 'e'});
    MakeParty(b, {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'});
  }
  void TearDown() override {
    EXPECT_TRUE(sim.setFault(tcmsim::Fault::None, 0));
    for (ComPtr<ITCPAKey>& k : loaded) (void)k->UnLoadKey();
    loaded.clear();
    for (Party* p : {&a, &b}) {
      if (p->key) {
        EXPECT_EQ(p->key->UnLoadKey(), S_OK);
      }
      p->exchange.Reset();
      p->link.reset();
      p->key.Reset();
      p->smk.Reset();
      p->attrib.Reset();
      p->ctx.Reset();
    }
    transportKeys.clear();
    CloseChip();
  }

  ComPtr<ITCPAPolicy> NewPolicy(ITCPAContext* ctx, const Bytes& secret) {
    ComPtr<IUnknown> created;
    EXPECT_EQ(ctx->CreateObject(1, 1, created.Put()), S_OK);
    ComPtr<ITCPAPolicy> policy;
    EXPECT_EQ(created.As(policy), S_OK);
    Bytes s = secret;
    EXPECT_EQ(policy->SetSecret(0x1000, 32, s.data()), S_OK);
    return policy;
  }
  ComPtr<ITCPAKey> NewKey(Party& p, uint32_t flags, const Bytes& secret) {
    ComPtr<IUnknown> created;
    EXPECT_EQ(p.ctx->CreateObject(10, flags, created.Put()), S_OK);
    ComPtr<ITCPAKey> key;
    EXPECT_EQ(created.As(key), S_OK);
    if (key) {
      EXPECT_EQ(NewPolicy(p.ctx.Get(), secret)->AssignToObject(key.Get()), S_OK);
    }
    return key;
  }
  ComPtr<ITCPAExchangeKey> NewExchange(Party& p) {
    ComPtr<IUnknown> created;
    EXPECT_EQ(p.ctx->CreateObject(13, 0, created.Put()), S_OK);
    ComPtr<ITCPAExchangeKey> exchange;
    EXPECT_EQ(created.As(exchange), S_OK);
    return exchange;
  }
  void MakeParty(Party& p, const Bytes& id) {
    p.id = id;
    // The owner authorises CreateKeyExchange; the default usage secret becomes the result keys'.
    ASSERT_NO_FATAL_FAILURE(MakeOwnerContext(p));
    ComPtr<ITCPAPolicy> defaults;
    ASSERT_EQ(p.ctx->GetDefaultPolicy(defaults.Put()), S_OK);
    Bytes s = kResultSecret;
    ASSERT_EQ(defaults->SetSecret(0x1000, 32, s.data()), S_OK);
    p.smk = NewKey(p, kInitSmk, vctest::ChipAdmin::kSmkAuth);
    p.key = NewKey(p, kInitBindingWithAuth, crypto::random(32));
    ASSERT_EQ(p.key->CreateKey(p.smk.Get(), nullptr), S_OK);
    ASSERT_EQ(p.key->LoadKey(p.smk.Get()), S_OK);
    p.pub = PubKey(p.key.Get());
    ASSERT_EQ(p.pub.size(), 65u);
    p.exchange = NewExchange(p);
    ASSERT_TRUE(p.exchange);
    p.anchor = std::make_shared<provhub::ContextAnchor>();
    p.anchor->context = p.ctx.Get();
    p.link = std::make_unique<provhub::CCoreServiceLink>(core.Get(), p.anchor);
  }

  static Bytes PubKey(ITCPAKey* key) {
    UINT32 n = 0;
    BYTE* p = nullptr;
    EXPECT_EQ(key->GetPubKey(&n, &p), S_OK);
    Bytes out(p, p + (p ? n : 0));
    CoTaskMemFree(p);
    return out;
  }
  static Bytes Data(IUnknown* object, uint32_t flag, uint32_t sub) {
    ComPtr<ITCPAAttrib> attr;
    EXPECT_EQ(ComPtr<IUnknown>(object).As(attr), S_OK);
    UINT32 n = 0;
    BYTE* p = nullptr;
    const HRESULT hr = attr->GetAttribData(flag, sub, &n, &p);
    Bytes out(p, p + (hr == S_OK && p ? n : 0));
    CoTaskMemFree(p);
    return out;
  }
  static UINT32 Uint(IUnknown* object, uint32_t flag, uint32_t sub) {
    ComPtr<ITCPAAttrib> attr;
    EXPECT_EQ(ComPtr<IUnknown>(object).As(attr), S_OK);
    UINT32 v = 0xFFFFFFFF;
    EXPECT_EQ(attr->GetAttribUint32(flag, sub, &v), S_OK);
    return v;
  }
  static uint32_t Internal(IUnknown* key, uint32_t selector) {
    ComPtr<IProvhubKeyInternal> internal;
    UINT32 v = 0xFFFFFFFF;
    EXPECT_EQ(ComPtr<IUnknown>(key).As(internal), S_OK);
    EXPECT_EQ(internal->GetInternalAttrib(selector, 0, &v), S_OK);
    return v;
  }

  static HRESULT Create(ITCPAExchangeKey* exchange, Bytes& rx) {
    UINT32 n = 7;
    BYTE* p = reinterpret_cast<BYTE*>(1);
    const HRESULT hr = exchange->CreateKeyExchange(&n, &p);
    rx.assign(p, p + (p ? n : 0));
    if (hr != S_OK) {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(p, nullptr);
    }
    CoTaskMemFree(p);
    return hr;
  }
  // GetKeyExchange of `own` against the other party's public key, identity and point.
  static Agreement Get(const Party& own, ITCPAExchangeKey* exchange, uint8_t tag, const Bytes& peerPub,
                       const Bytes& peerId, const Bytes& peerPoint, ITCPAKey* key = nullptr) {
    Agreement out;
    Bytes pub = peerPub, ownId = own.id, otherId = peerId, point = peerPoint;
    IUnknown* made = nullptr;
    UINT32 sxn = 9, syn = 9;
    BYTE *sx = reinterpret_cast<BYTE*>(1), *sy = reinterpret_cast<BYTE*>(1);
    out.rc = exchange->GetKeyExchange(key ? key : own.key.Get(), tag, UINT32(pub.size()), pub.data(),
                                      UINT32(ownId.size()), ownId.data(), UINT32(otherId.size()), otherId.data(),
                                      UINT32(point.size()), point.data(), &made, &sxn, &sx, &syn, &sy);
    out.key = ComPtr<IUnknown>::Attach(made);
    out.sx.assign(sx, sx + (sx ? sxn : 0));
    out.sy.assign(sy, sy + (sy ? syn : 0));
    if (out.rc != S_OK) {
      EXPECT_EQ(made, nullptr);
      EXPECT_TRUE(sxn == 0 && !sx && syn == 0 && !sy);
    }
    CoTaskMemFree(sx);
    CoTaskMemFree(sy);
    return out;
  }
  static HRESULT Release(ITCPAExchangeKey* exchange) { return exchange->ReleaseExchangeSession(); }

  // SMS4 through the chip with a result key loaded under the party's storage master key.
  Bytes Encrypt(Party& p, IUnknown* resultKey, const Bytes& iv, const Bytes& data) {
    ComPtr<ITCPAKey> key;
    EXPECT_EQ(ComPtr<IUnknown>(resultKey).As(key), S_OK);
    EXPECT_EQ(key->LoadKey(p.smk.Get()), S_OK);
    loaded.push_back(key);
    const uint32_t handle = Internal(key.Get(), 1);
    provhub::PolicyAuthority auth(*p.link, key.Get());
    provhub::ProviderRow c(tcm::TCM_ORD_SMS4Encrypt);
    Bytes out;
    c.Key(handle).Raw(iv.data(), iv.size()).Sized(data.data(), data.size())
        .Session(provhub::KeyEntity(handle), &auth)
        .Call([iv, data](ITCSBase& cs, provhub::DirectCall& call) -> uint32_t {
          ComPtr<ITCSCryptography> crypt;
          if (ComPtr<ITCSBase>(&cs).As(crypt) != S_OK) return tcm::TSP_E_INTERNAL_ERROR;
          TCM_SMS4_IV v{};
          std::memcpy(v.iv, iv.data(), sizeof v.iv);
          Bytes d = data;
          UINT32 n = 0;
          BYTE* o = nullptr;
          const HRESULT hr =
              crypt->Tcsip_SMS4Encrypt(call.keys[0], v, UINT32(d.size()), d.data(), call.auth[0], &n, &o);
          if (hr == S_OK) call.outputs.sized32(o, n);
          CoTaskMemFree(o);
          return static_cast<uint32_t>(hr);
        })
        .Read([&out](tcm::Reader& r, const provhub::CommandAnswer&) {
          return r.sized32(out) ? 0u : tcm::TSP_E_INTERNAL_ERROR;
        });
    EXPECT_EQ(provhub::RunProviderCommand(*p.link, c), 0u);
    return out;
  }

  // A connected context whose TCM object carries the owner secret, with nothing else of a party.
  void MakeOwnerContext(Party& p) {
    ASSERT_EQ(CoCreateInstance(CLSID_TCPAContext, nullptr, CLSCTX_INPROC_SERVER, IID_ITCPAContext, p.ctx.PutVoid()),
              S_OK);
    ASSERT_EQ(p.ctx->Connect(nullptr), S_OK);
    ASSERT_EQ(p.ctx.As(p.attrib), S_OK);
    ComPtr<IUnknown> tcmObject;
    ASSERT_EQ(p.ctx->GetTCMObject(tcmObject.Put()), S_OK);
    ASSERT_EQ(NewPolicy(p.ctx.Get(), vctest::ChipAdmin::kOwnerAuth)->AssignToObject(tcmObject.Get()), S_OK);
  }

  // The transport session with its secret in clear; its parameters in clear unless `encrypt`.
  void OpenTransport(Party& p, bool encrypt = false) {
    transportKeys.push_back(FakeHolder::Make(FakeHolder::Kind::Key, provhub::HeldHandle(tcm::TCM_KH_TRANSPORT)));
    ComPtr<ITCPATransport> transport;
    ASSERT_EQ(p.ctx.As(transport), S_OK);
    ASSERT_EQ(transport->SetTransEncryptionKey(transportKeys.back()->Unknown()), S_OK);
    ASSERT_EQ(p.attrib->SetAttribUint32(4, 16, encrypt ? 1 : 0), S_OK);
    ASSERT_EQ(p.attrib->SetAttribUint32(4, 8, 1), S_OK);
  }
  void SelectPath(Party& p, bool wrapped) { ASSERT_EQ(p.attrib->SetAttribUint32(4, 8, wrapped ? 1 : 0), S_OK); }
  void CloseTransport(Party& p) {
    SelectPath(p, false);
    ComPtr<ITCPATransport> transport;
    ASSERT_EQ(p.ctx.As(transport), S_OK);
    EXPECT_EQ(transport->CloseTransport(), S_OK);
  }

  // The logged commands of the exchange and its sessions, by inner ordinal.
  std::vector<tcmtest::LoggedRequest> ExchangeLog() {
    std::vector<tcmtest::LoggedRequest> out;
    for (const tcmtest::LoggedRequest& e : sim.log()) {
      const uint32_t o = InnerOrdinal(e);
      if (o == tcm::TCM_ORD_CreateKeyExchange || o == tcm::TCM_ORD_GetKeyExchange ||
          o == tcm::TCM_ORD_ReleaseExchangeSession || o == tcm::TCM_ORD_APCreate || o == tcm::TCM_ORD_APTerminate)
        out.push_back(e);
    }
    return out;
  }

  enum class Transport { None, Clear, Encrypting };
  // A party of its own, on `transport`, whose exchange object holds an open session (the log
  // cleared before it opened).
  void OpenExchange(Party& p, Transport transport, ComPtr<ITCPAExchangeKey>& x) {
    ASSERT_NO_FATAL_FAILURE(MakeOwnerContext(p));
    if (transport != Transport::None) {
      ASSERT_NO_FATAL_FAILURE(OpenTransport(p, transport == Transport::Encrypting));
    }
    x = NewExchange(p);
    ASSERT_TRUE(x);
    Bytes rx;
    ASSERT_TRUE(sim.clearLog());
    ASSERT_EQ(Create(x.Get(), rx), S_OK);
  }
  // The object goes: closed through its context, or with its context, which destroys its objects
  // whatever references are still held.
  static void LetGo(Party& p, ComPtr<ITCPAExchangeKey>& x, bool withContext) {
    if (withContext) {
      (void)x.Detach();
      p.attrib.Reset();
      p.ctx.Reset();
    } else {
      ASSERT_EQ(p.ctx->CloseObject(x.Detach()), S_OK);
    }
  }

  // The releases of exchange sessions the chip saw: sent directly and wrapped, and the chip's
  // code of each (the outer one for a wrapped release; 0xFFFFFFFF for an answer that was lost).
  struct SeenReleases {
    int direct = 0, wrapped = 0;
    std::vector<uint32_t> codes;
  };
  SeenReleases Releases() {
    SeenReleases out;
    for (const tcmtest::LoggedRequest& e : ExchangeLog()) {
      if (InnerOrdinal(e) != tcm::TCM_ORD_ReleaseExchangeSession) continue;
      (tcmtest::OrdinalOf(e.request) == tcm::TCM_ORD_ExecuteTransport ? out.wrapped : out.direct) += 1;
      out.codes.push_back(AnswerCode(e));
    }
    return out;
  }
  // The chip's transport sessions.
  std::vector<uint32_t> Transports() {
    std::vector<uint32_t> out;
    EXPECT_TRUE(chip.Handles(tcm::TCM_RT_TRANS, out));
    return out;
  }
  // Flushes the transport sessions the chip holds beyond `before`: one whose sequence a lost
  // answer broke cannot be closed by its context.
  void FlushTransportsBeyond(const std::vector<uint32_t>& before) {
    for (uint32_t h : Transports()) {
      if (std::find(before.begin(), before.end(), h) != before.end()) continue;
      EXPECT_EQ(chip.Call(tcm::TCM_ORD_FlushSpecific, vctest::Join({Be32(h), Be32(tcm::TCM_RT_TRANS)})).rc, 0u);
    }
  }
  // The wrappers (ExecuteTransport) the chip saw since the log was cleared.
  int Wrappers() {
    int n = 0;
    for (const tcmtest::LoggedRequest& e : sim.log()) n += tcmtest::OrdinalOf(e.request) == tcm::TCM_ORD_ExecuteTransport;
    return n;
  }
  // One command inside `p`'s selected transport whose answer is lost on the way, though the chip
  // runs it: the transport's sequence number moves on in the chip alone.
  void LoseAWrappedAnswer(Party& p) {
    auto anchor = std::make_shared<provhub::ContextAnchor>();
    anchor->context = p.ctx.Get();
    provhub::CCoreServiceLink link(core.Get(), anchor);
    ASSERT_TRUE(link.IsTransportSelected());
    Bytes answer;
    const Bytes sub = Be32(0x115);
    ASSERT_TRUE(sim.setFault(tcmsim::Fault::LoseAnswer, 1));
    const provhub::ProviderRow query = provhub::ChipCapabilityRow(tcm::TCM_CAP_PROPERTY, sub.data(), 4, answer);
    EXPECT_EQ(provhub::RunProviderCommand(link, query), tcm::TDDL_E_FAIL);
  }

  Party a, b;
  std::vector<ComPtr<FakeHolder>> transportKeys;
  std::vector<ComPtr<ITCPAKey>> loaded;  // result keys unloaded when the test ends
};

// A then B, each from its own context with its own key: the same confirmation values on both
// sides, result keys that are SMS4 binding keys holding the chip's blob, not loaded, and that
// encrypt alike once loaded. On the direct path and through the transport session.
TEST_F(ExchangeE2E, TwoContextsAgreeOnTheKeyAndTheConfirmationValuesOnBothPaths) {
  for (int wrapped = 0; wrapped < 2; ++wrapped) {
    SCOPED_TRACE(wrapped ? "transport" : "direct");
    if (wrapped) {
      OpenTransport(a);
      OpenTransport(b);
    }
    ASSERT_TRUE(sim.clearLog());
    Bytes rxA, rxB;
    ASSERT_EQ(Create(a.exchange.Get(), rxA), S_OK);
    ASSERT_EQ(Create(b.exchange.Get(), rxB), S_OK);
    ASSERT_EQ(rxA.size(), 65u);
    ASSERT_EQ(rxB.size(), 65u);
    EXPECT_NE(rxA, rxB);
    const Agreement atA = Get(a, a.exchange.Get(), 0, b.pub, b.id, rxB);
    const Agreement atB = Get(b, b.exchange.Get(), 1, a.pub, a.id, rxA);
    ASSERT_EQ(atA.rc, S_OK);
    ASSERT_EQ(atB.rc, S_OK);
    EXPECT_EQ(atA.sx.size(), 32u);
    EXPECT_EQ(atA.sx, atB.sx);
    EXPECT_EQ(atA.sy, atB.sy);
    EXPECT_NE(atA.sx, atA.sy);
    // The result keys: SMS4 binding keys that need their secret, holding the chip's blob as the
    // GetKeyExchange answers carried it, not loaded.
    for (const Agreement* g : {&atA, &atB}) {
      EXPECT_EQ(Uint(g->key.Get(), 0x80, 0x100), 0x19u);
      EXPECT_EQ(Uint(g->key.Get(), 0x80, 0x200), 1u);
      EXPECT_EQ(Internal(g->key.Get(), 4), 0u);
      const Bytes blob = Data(g->key.Get(), 0x40, 8);
      ASSERT_GT(blob.size(), 40u);
      bool answered = false;
      for (const tcmtest::LoggedRequest& e : sim.log())
        answered = answered || (InnerOrdinal(e) == tcm::TCM_ORD_GetKeyExchange && Contains(e.answer, blob));
      EXPECT_TRUE(answered);
    }
    // The template sent describes an SMS4 binding key (usage 0x19, algorithm 12, authorisation 1).
    for (const tcmtest::LoggedRequest& e : sim.log()) {
      if (InnerOrdinal(e) != tcm::TCM_ORD_GetKeyExchange) continue;
      const Bytes cmd = CommandOf(e, 1);
      ASSERT_GT(cmd.size(), 10u + 8 + 1 + 32 + 17);
      const Bytes keyTemplate(cmd.begin() + 10 + 8 + 1 + 32, cmd.end());
      tcm::Reader r(keyTemplate);
      uint16_t tag = 0, fill = 0, usage = 0;
      uint32_t flags = 0, alg = 0;
      uint8_t authUsage = 0;
      ASSERT_TRUE(r.u16(tag) && r.u16(fill) && r.u16(usage) && r.u32(flags) && r.u8(authUsage) && r.u32(alg));
      EXPECT_EQ(usage, 0x19u);
      EXPECT_EQ(authUsage, 1u);
      EXPECT_EQ(alg, 12u);
    }
    // Both parties hold the same key: their result keys encrypt alike.
    SelectPath(a, false);
    SelectPath(b, false);
    const Bytes iv = crypto::random(16), data = crypto::random(32);
    const Bytes encA = Encrypt(a, atA.key.Get(), iv, data), encB = Encrypt(b, atB.key.Get(), iv, data);
    EXPECT_FALSE(encA.empty());
    EXPECT_EQ(encA, encB);
    SelectPath(a, wrapped == 1);
    SelectPath(b, wrapped == 1);
    EXPECT_EQ(Release(a.exchange.Get()), S_OK);
    EXPECT_EQ(Release(b.exchange.Get()), S_OK);
    if (wrapped) {
      CloseTransport(a);
      CloseTransport(b);
    }
  }
}

// The state machine: each call out of order gives its code and sends nothing; the checks of
// GetKeyExchange come before anything is made or sent.
TEST_F(ExchangeE2E, CallsOutOfOrderAndBadArgumentsGiveTheirCodesAndSendNothing) {
  ITCPAExchangeKey* x = a.exchange.Get();
  Bytes rx, rxB;
  ASSERT_EQ(Create(b.exchange.Get(), rxB), S_OK);
  ComPtr<ITCPAKey> unloaded = NewKey(a, kInitBindingWithAuth, Bytes(32, 1));
  ASSERT_EQ(unloaded->CreateKey(a.smk.Get(), nullptr), S_OK);
  ComPtr<ITCPAKey> noAuth = NewKey(a, kInitBinding, Bytes(32, 0));
  ComPtr<ITCPAAttrib> noAuthAttrib;
  ASSERT_EQ(noAuth.As(noAuthAttrib), S_OK);
  ASSERT_EQ(noAuthAttrib->SetAttribUint32(0x80, 0x200, 0), S_OK);  // used without authorisation
  ASSERT_EQ(noAuth->CreateKey(a.smk.Get(), nullptr), S_OK);
  ASSERT_EQ(noAuth->LoadKey(a.smk.Get()), S_OK);
  loaded.push_back(noAuth);
  const Bytes point64(b.pub.begin() + 1, b.pub.end());

  const auto get = [&](ITCPAKey* key, const Bytes& pub) { return Get(a, x, 0, pub, b.id, rxB, key).rc; };
  struct Step {
    const char* name;
    std::function<HRESULT()> call;
    HRESULT rc;
    bool sends;
  };
  const std::vector<Step> steps = {
      {"GetKeyExchange before CreateKeyExchange", [&] { return get(nullptr, b.pub); },
       Code(tcm::TSP_E_NO_EXCHANGE_SESSION), false},
      {"ReleaseExchangeSession before CreateKeyExchange", [&] { return Release(x); },
       Code(tcm::TSP_E_NO_EXCHANGE_SESSION), false},
      {"CreateKeyExchange without its outputs", [&] { return x->CreateKeyExchange(nullptr, nullptr); },
       Code(tcm::TSP_E_BAD_PARAMETER), false},
      {"CreateKeyExchange", [&] { return Create(x, rx); }, S_OK, true},
      {"CreateKeyExchange again", [&] { return Create(x, rx); }, Code(tcm::TSP_E_EXCHANGE_SESSION_EXISTS), false},
      {"GetKeyExchange with a 64-byte point", [&] { return get(nullptr, point64); }, Code(tcm::TSP_E_INTERNAL_ERROR),
       false},
      {"GetKeyExchange without a permanent key",
       [&] {
         Bytes pub = b.pub, id = b.id, pt = rxB;
         IUnknown* k = nullptr;
         UINT32 n = 0;
         BYTE* p = nullptr;
         return x->GetKeyExchange(nullptr, 0, 65, pub.data(), 1, id.data(), 1, id.data(), 65, pt.data(), &k, &n, &p,
                                  &n, &p);
       },
       Code(tcm::TSP_E_BAD_PARAMETER), false},
      {"GetKeyExchange without the peer's point",
       [&] {
         Bytes pub = b.pub, id = b.id;
         IUnknown* k = nullptr;
         UINT32 n = 0;
         BYTE* p = nullptr;
         return x->GetKeyExchange(a.key.Get(), 0, 65, pub.data(), 1, id.data(), 1, id.data(), 65, nullptr, &k, &n,
                                  &p, &n, &p);
       },
       Code(tcm::TSP_E_BAD_PARAMETER), false},
      {"GetKeyExchange with a key not loaded", [&] { return get(unloaded.Get(), b.pub); },
       Code(tcm::TSP_E_KEY_NOT_LOADED), false},
      {"GetKeyExchange with a key used without authorisation", [&] { return get(noAuth.Get(), b.pub); },
       Code(tcm::TSP_E_AUTH_REQUIRED), false},
      {"GetKeyExchange", [&] { return get(nullptr, b.pub); }, S_OK, true},
      {"GetKeyExchange again", [&] { return get(nullptr, b.pub); }, Code(tcm::TSP_E_EXCHANGE_DONE), false},
      {"CreateKeyExchange once done", [&] { return Create(x, rx); }, Code(tcm::TSP_E_EXCHANGE_SESSION_EXISTS), false},
      {"ReleaseExchangeSession", [&] { return Release(x); }, S_OK, true},
      {"GetKeyExchange once released", [&] { return get(nullptr, b.pub); }, Code(tcm::TSP_E_NO_EXCHANGE_SESSION),
       false},
      {"ReleaseExchangeSession again", [&] { return Release(x); }, Code(tcm::TSP_E_NO_EXCHANGE_SESSION), false},
      {"CreateKeyExchange anew", [&] { return Create(x, rx); }, S_OK, true},
      {"ReleaseExchangeSession anew", [&] { return Release(x); }, S_OK, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    ASSERT_TRUE(sim.clearLog());
    EXPECT_EQ(s.call(), s.rc);
    EXPECT_EQ(!ExchangeLog().empty(), s.sends);
  }
  EXPECT_EQ(Release(b.exchange.Get()), S_OK);
}

// The same commands on both paths: what the chip saw inside the transport equals what it saw
// directly, apart from the exchange session's handle and the new secret's pad. Release through
// the transport sends the ordinal and the 4-byte handle and nothing else.
TEST_F(ExchangeE2E, DirectAndTransportSendTheSameCommands) {
  OpenTransport(a);
  Bytes rxB, firstPoint;
  std::vector<Bytes> sent[2];
  for (int wrapped = 0; wrapped < 2; ++wrapped) {
    SCOPED_TRACE(wrapped ? "transport" : "direct");
    SelectPath(a, wrapped == 1);
    ASSERT_EQ(Create(b.exchange.Get(), rxB), S_OK);  // a fresh peer point each time (B stays direct)
    // The peer's point of the first run is used on both: the inputs are the same.
    if (!wrapped) firstPoint = rxB;
    ASSERT_TRUE(sim.clearLog());
    Bytes rx;
    ASSERT_EQ(Create(a.exchange.Get(), rx), S_OK);
    ASSERT_EQ(Get(a, a.exchange.Get(), 0, b.pub, b.id, firstPoint).rc, S_OK);
    ASSERT_EQ(Release(a.exchange.Get()), S_OK);
    int creates = 0, terminates = 0;
    uint32_t session = 0;
    for (const tcmtest::LoggedRequest& e : ExchangeLog()) {
      const uint32_t o = InnerOrdinal(e);
      EXPECT_EQ(AnswerCode(e), 0u) << std::hex << o;
      EXPECT_EQ(tcmtest::OrdinalOf(e.request) == tcm::TCM_ORD_ExecuteTransport, wrapped == 1) << std::hex << o;
      creates += o == tcm::TCM_ORD_APCreate;
      terminates += o == tcm::TCM_ORD_APTerminate;
      if (o == tcm::TCM_ORD_CreateKeyExchange) {
        sent[wrapped].push_back(CommandOf(e, 1));
        // The answer begins with the session's handle and then Rx's size and the point handed out.
        EXPECT_TRUE(Contains(e.answer, [&] {
          Bytes m = Be32(65);
          m.insert(m.end(), rx.begin(), rx.end());
          return m;
        }()));
        Bytes body = e.answer;
        if (tcmtest::OrdinalOf(e.request) == tcm::TCM_ORD_ExecuteTransport) {
          tcm::Reader r(e.answer);
          r.skip(10 + 4 + 8);
          ASSERT_TRUE(r.sized32(body));
        }
        tcm::Reader r(body);
        r.skip(10);
        ASSERT_TRUE(r.u32(session));
      }
      if (o == tcm::TCM_ORD_GetKeyExchange) {
        Bytes cmd = CommandOf(e, 1);
        ASSERT_GT(cmd.size(), 10u + 8 + 1 + 32);
        EXPECT_EQ(Bytes(cmd.begin() + 14, cmd.begin() + 18), Be32(session));  // the handle the chip gave
        std::fill(cmd.begin() + 14, cmd.begin() + 18, 0);
        std::fill(cmd.begin() + 19, cmd.begin() + 51, 0);  // the encrypted secret
        sent[wrapped].push_back(cmd);
      }
      if (o == tcm::TCM_ORD_ReleaseExchangeSession) {
        const Bytes cmd = CommandOf(e, 0);
        EXPECT_EQ(cmd.size(), 14u);
        EXPECT_EQ(Bytes(cmd.begin() + 10, cmd.end()), Be32(session));
        sent[wrapped].push_back(Bytes(cmd.begin(), cmd.begin() + 10));
      }
    }
    EXPECT_EQ(creates, 2);
    EXPECT_EQ(terminates, 2);
    ASSERT_EQ(sent[wrapped].size(), 3u);
    EXPECT_EQ(Release(b.exchange.Get()), S_OK);
  }
  for (size_t i = 0; i < sent[0].size(); ++i) EXPECT_EQ(sent[0][i], sent[1][i]) << i;
  CloseTransport(a);
}

// A CreateKeyExchange answer whose HMAC does not verify hands no point out (TSP_E_INTERNAL_ERROR
// on the direct path) but keeps the chip's session: it blocks a second CreateKeyExchange and is
// released with the handle the chip gave. A spoiled GetKeyExchange answer (TSP_E_AUTH_FAIL)
// hands out no key and keeps the session open. Every session opened is closed.
TEST_F(ExchangeE2E, AReplyThatFailsItsCheckKeepsTheSessionForItsRelease) {
  ITCPAExchangeKey* x = a.exchange.Get();
  ASSERT_TRUE(sim.clearLog());
  ASSERT_TRUE(sim.setFault(tcmsim::Fault::SpoilReplyHmac, 1));
  Bytes rx;
  EXPECT_EQ(Create(x, rx), Code(tcm::TSP_E_INTERNAL_ERROR));
  EXPECT_TRUE(rx.empty());
  EXPECT_EQ(Create(x, rx), Code(tcm::TSP_E_EXCHANGE_SESSION_EXISTS));
  EXPECT_EQ(Release(x), S_OK);
  uint32_t session = 0;
  bool released = false;
  int creates = 0, terminates = 0;
  for (const tcmtest::LoggedRequest& e : ExchangeLog()) {
    const uint32_t o = InnerOrdinal(e);
    creates += o == tcm::TCM_ORD_APCreate;
    terminates += o == tcm::TCM_ORD_APTerminate;
    if (o == tcm::TCM_ORD_CreateKeyExchange) {
      tcm::Reader r(e.answer);
      r.skip(10);
      ASSERT_TRUE(r.u32(session));
    }
    if (o == tcm::TCM_ORD_ReleaseExchangeSession) {
      EXPECT_EQ(e.request, ([&] {
                  Bytes m = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x80, 0xAE};
                  const Bytes h = Be32(session);
                  m.insert(m.end(), h.begin(), h.end());
                  return m;
                }()));
      EXPECT_EQ(AnswerCode(e), 0u);
      released = true;
    }
  }
  EXPECT_TRUE(released);
  EXPECT_EQ(creates, 1);
  EXPECT_EQ(terminates, 1);

  Bytes rxB;
  ASSERT_EQ(Create(x, rx), S_OK);
  ASSERT_EQ(Create(b.exchange.Get(), rxB), S_OK);
  ASSERT_TRUE(sim.setFault(tcmsim::Fault::SpoilReplyHmac, 1));
  const Agreement spoiled = Get(a, x, 0, b.pub, b.id, rxB);
  EXPECT_EQ(spoiled.rc, Code(tcm::TSP_E_AUTH_FAIL));
  EXPECT_FALSE(spoiled.key);
  EXPECT_EQ(Create(x, rx), Code(tcm::TSP_E_EXCHANGE_SESSION_EXISTS));  // still open
  EXPECT_EQ(Release(x), S_OK);
  EXPECT_EQ(Release(b.exchange.Get()), S_OK);
}

// The exchange counts as done only once its outputs are the caller's: when the copy of the
// second confirmation value cannot be allocated, GetKeyExchange answers 0x3005, hands out no key
// and no value, and the exchange is not counted done (a second call is not refused with 0x3147).
// The failing allocation is the last 32-byte one of a whole call, counted in an exchange run
// after a first one has set up everything that is set up once.
TEST_F(ExchangeE2E, AnOutputThatCannotBeCopiedLeavesTheExchangeNotDone) {
  ITCPAExchangeKey* x = a.exchange.Get();
  AllocSpy::Registered registered;
  ASSERT_TRUE(registered.ok);
  AllocSpy& spy = AllocSpy::Instance();
  int perCall = 0;
  for (int round = -1; round < 2; ++round) {
    SCOPED_TRACE(round < 0 ? "first" : round == 0 ? "counting" : "failing");
    Bytes rx, rxB;
    ASSERT_EQ(Create(x, rx), S_OK);
    ASSERT_EQ(Create(b.exchange.Get(), rxB), S_OK);
    spy.Arm(32, round == 0 ? 0 : perCall);
    Agreement got = Get(a, x, 0, b.pub, b.id, rxB);
    const int seen = spy.seen();
    const bool failed = spy.failed();
    spy.Arm(0, 0);
    if (round <= 0) {
      ASSERT_EQ(got.rc, S_OK);
      perCall = seen;
      ASSERT_GE(perCall, 2);  // at least the two confirmation values handed out
    } else {
      EXPECT_TRUE(failed);
      EXPECT_EQ(got.rc, Code(tcm::TSP_E_OUTOFMEMORY));
      EXPECT_FALSE(got.key);
      EXPECT_TRUE(got.sx.empty() && got.sy.empty());
      EXPECT_NE(Get(a, x, 0, b.pub, b.id, rxB).rc, Code(tcm::TSP_E_EXCHANGE_DONE));
    }
    EXPECT_EQ(Release(x), S_OK);
    EXPECT_EQ(Release(b.exchange.Get()), S_OK);
  }
}

// An object that goes with its session open releases it in the chip.
TEST_F(ExchangeE2E, AnObjectClosedWithItsSessionOpenReleasesIt) {
  ComPtr<ITCPAExchangeKey> x = NewExchange(a);
  Bytes rx;
  ASSERT_EQ(Create(x.Get(), rx), S_OK);
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(a.ctx->CloseObject(x.Detach()), S_OK);
  int releases = 0;
  for (const tcmtest::LoggedRequest& e : ExchangeLog()) {
    if (InnerOrdinal(e) != tcm::TCM_ORD_ReleaseExchangeSession) continue;
    ++releases;
    EXPECT_EQ(AnswerCode(e), 0u);
  }
  EXPECT_EQ(releases, 1);
}

// An exchange session the object still holds goes back to the chip when the object is closed and
// when its context goes (its last reference released), on every path: directly, inside a transport
// in clear or encrypting (whose answers carry the session's handle encrypted, so that the core
// service cannot keep it for its client), and once a transport was closed. While the transport is
// selected the release travels through it. Afterwards the chip can open all its exchange sessions
// again, counted on the test's own path to the chip.
TEST_F(ExchangeE2E, AnOpenSessionGoesBackWithItsObjectOrItsContextOnEveryPath) {
  struct Case {
    const char* name;
    Transport transport;
    bool closedFirst;   // the transport is closed before the object or the context
    bool closeContext;  // the context goes with the object in it; else the object is closed
  };
  const Case cases[] = {
      {"object closed, direct", Transport::None, false, false},
      {"object closed in a transport in clear", Transport::Clear, false, false},
      {"object closed in an encrypting transport", Transport::Encrypting, false, false},
      {"object closed after a transport in clear", Transport::Clear, true, false},
      {"object closed after an encrypting transport", Transport::Encrypting, true, false},
      {"context closed, direct", Transport::None, false, true},
      {"context closed in a transport in clear", Transport::Clear, false, true},
      {"context closed in an encrypting transport", Transport::Encrypting, false, true},
      {"context closed after a transport in clear", Transport::Clear, true, true},
      {"context closed after an encrypting transport", Transport::Encrypting, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int free = chip.FreeExchangeSessions();
    ASSERT_GT(free, 0) << "a session for the object";
    Party p;
    ComPtr<ITCPAExchangeKey> x;
    ASSERT_NO_FATAL_FAILURE(OpenExchange(p, c.transport, x));
    EXPECT_EQ(chip.FreeExchangeSessions(), free - 1) << "the object holds one of the chip's sessions";
    if (c.closedFirst) CloseTransport(p);
    ASSERT_TRUE(sim.clearLog());
    ASSERT_NO_FATAL_FAILURE(LetGo(p, x, c.closeContext));
    int releases = 0, wrapped = 0;
    for (const tcmtest::LoggedRequest& e : ExchangeLog()) {
      if (InnerOrdinal(e) != tcm::TCM_ORD_ReleaseExchangeSession) continue;
      ++releases;
      wrapped += tcmtest::OrdinalOf(e.request) == tcm::TCM_ORD_ExecuteTransport;
      EXPECT_EQ(AnswerCode(e), 0u);
    }
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(wrapped, c.transport != Transport::None && !c.closedFirst ? 1 : 0);
    EXPECT_EQ(chip.FreeExchangeSessions(), free) << "the session went back";
  }
}

// A release whose answer was lost on the way (the chip ran it) is never sent again, directly or
// inside a transport: the object lets the session go, a second ReleaseExchangeSession finds none
// and sends nothing, and the context that goes sends no release either. So does a release the
// chip answers with its bad-handle code (the session was released behind the object's back).
// Afterwards all the chip's exchange sessions are free again.
TEST_F(ExchangeE2E, AReleaseWhoseAnswerWasLostIsNeverSentAgain) {
  const struct {
    const char* name;
    Transport transport;
    bool lost;  // else the chip no longer knows the session
    HRESULT rc;
  } cases[] = {
      {"direct, answer lost", Transport::None, true, Code(tcm::TDDL_E_FAIL)},
      {"transport in clear, answer lost", Transport::Clear, true, Code(tcm::TDDL_E_FAIL)},
      {"encrypting transport, answer lost", Transport::Encrypting, true, Code(tcm::TDDL_E_FAIL)},
      {"direct, released behind its back", Transport::None, false, Code(tcm::TCM_BAD_HANDLE)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint32_t> transports = Transports();
    const int free = chip.FreeExchangeSessions();
    Party p;
    ComPtr<ITCPAExchangeKey> x;
    ASSERT_NO_FATAL_FAILURE(OpenExchange(p, c.transport, x));
    if (c.lost) {
      ASSERT_TRUE(sim.setFault(tcmsim::Fault::LoseAnswer, 1));
    } else {
      uint32_t session = 0;
      for (const tcmtest::LoggedRequest& e : ExchangeLog()) {
        if (InnerOrdinal(e) != tcm::TCM_ORD_CreateKeyExchange) continue;
        tcm::Reader r(e.answer);
        r.skip(10);
        ASSERT_TRUE(r.u32(session));
      }
      ASSERT_EQ(chip.Call(tcm::TCM_ORD_ReleaseExchangeSession, Be32(session)).rc, 0u);
    }
    EXPECT_EQ(Release(x.Get()), c.rc);
    ASSERT_TRUE(sim.clearLog());
    EXPECT_EQ(Release(x.Get()), Code(tcm::TSP_E_NO_EXCHANGE_SESSION));
    EXPECT_EQ(Releases().direct + Releases().wrapped, 0);
    ASSERT_NO_FATAL_FAILURE(LetGo(p, x, true));
    const SeenReleases seen = Releases();
    EXPECT_EQ(seen.direct + seen.wrapped, 0) << "nothing is released again when the context goes";
    EXPECT_EQ(chip.FreeExchangeSessions(), free);
    FlushTransportsBeyond(transports);
  }
}

// A give-back (the object closed, or its context gone) through a transport that can no longer
// carry it goes directly to the chip: a transport whose sequence a lost answer broke is not tried
// at all; one whose wrapper the chip refuses (its session is gone) is tried, then the release goes
// directly. A wrapped release whose own answer was lost may have run and is not sent again. In
// each case the chip ends with every exchange session free.
TEST_F(ExchangeE2E, AGiveBackGoesDirectlyWhenTheTransportCannotCarryItAndALostOneIsNotSentAgain) {
  enum class Trouble { LostStep, TransportGone, ReleaseLost };
  const struct {
    const char* name;
    Transport transport;
    Trouble trouble;
    bool closeContext;
    int direct, wrapped;  // releases the chip sees
  } cases[] = {
      {"encrypting, lost step, context closed", Transport::Encrypting, Trouble::LostStep, true, 1, 0},
      {"encrypting, lost step, object closed", Transport::Encrypting, Trouble::LostStep, false, 1, 0},
      {"in clear, lost step, context closed", Transport::Clear, Trouble::LostStep, true, 1, 0},
      {"encrypting, transport gone, context closed", Transport::Encrypting, Trouble::TransportGone, true, 1, 1},
      {"encrypting, transport gone, object closed", Transport::Encrypting, Trouble::TransportGone, false, 1, 1},
      {"encrypting, release lost, context closed", Transport::Encrypting, Trouble::ReleaseLost, true, 0, 1},
      {"encrypting, release lost, object closed", Transport::Encrypting, Trouble::ReleaseLost, false, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint32_t> transports = Transports();
    const int free = chip.FreeExchangeSessions();
    ASSERT_GT(free, 0);
    Party p;
    ComPtr<ITCPAExchangeKey> x;
    ASSERT_NO_FATAL_FAILURE(OpenExchange(p, c.transport, x));
    EXPECT_EQ(chip.FreeExchangeSessions(), free - 1);
    switch (c.trouble) {
      case Trouble::LostStep:
        ASSERT_NO_FATAL_FAILURE(LoseAWrappedAnswer(p));
        break;
      case Trouble::TransportGone:
        FlushTransportsBeyond(transports);
        break;
      case Trouble::ReleaseLost:
        ASSERT_TRUE(sim.setFault(tcmsim::Fault::LoseAnswer, 1));
        break;
    }
    ASSERT_TRUE(sim.clearLog());
    ASSERT_NO_FATAL_FAILURE(LetGo(p, x, c.closeContext));
    const SeenReleases seen = Releases();
    EXPECT_EQ(seen.direct, c.direct);
    EXPECT_EQ(seen.wrapped, c.wrapped);
    if (c.direct == 1) {
      EXPECT_EQ(seen.codes.back(), 0u) << "the direct release is taken";
    }
    if (c.trouble == Trouble::TransportGone) {
      EXPECT_EQ(seen.codes.front(), tcm::TCM_INVALID_AUTHHANDLE) << "the wrapper is refused";
    }
    EXPECT_EQ(chip.FreeExchangeSessions(), free) << "the session went back";
    FlushTransportsBeyond(transports);
  }
  EXPECT_EQ(chip.FreeExchangeSessions(), 4);
}

// A transport that lost step with the chip carries nothing more: a command of the context's
// objects is refused without any wrapper reaching the chip (under the same sequence number it
// would reuse the lost wrapper's keystream), and no exchange session is taken. Closing the
// transport, by CloseTransport or with the context, leaves no transport session in the chip; after
// CloseTransport the transport-control attribute opens a session anew that carries commands again.
TEST_F(ExchangeE2E, ATransportOutOfStepSendsNothingMoreAndLeavesNoSessionInTheChip) {
  for (bool closeContext : {false, true}) {
    SCOPED_TRACE(closeContext ? "the context closed" : "CloseTransport, then opened anew");
    const std::vector<uint32_t> transports = Transports();
    const int free = chip.FreeExchangeSessions();
    Party p;
    ASSERT_NO_FATAL_FAILURE(MakeOwnerContext(p));
    ASSERT_NO_FATAL_FAILURE(OpenTransport(p, true));
    ASSERT_NO_FATAL_FAILURE(LoseAWrappedAnswer(p));
    ComPtr<ITCPAExchangeKey> x = NewExchange(p);
    ASSERT_TRUE(x);
    Bytes rx;
    ASSERT_TRUE(sim.clearLog());
    EXPECT_EQ(Create(x.Get(), rx), Code(tcm::TSP_E_TRANS_AUTHFAIL));
    EXPECT_EQ(Wrappers(), 0) << "no wrapper reaches the chip";
    EXPECT_EQ(chip.FreeExchangeSessions(), free);
    if (!closeContext) {
      ComPtr<ITCPATransport> transport;
      ASSERT_EQ(p.ctx.As(transport), S_OK);
      EXPECT_EQ(transport->CloseTransport(), S_OK);
      EXPECT_EQ(Transports(), transports) << "the closed session left the chip";
      ASSERT_NO_FATAL_FAILURE(SelectPath(p, true));
      EXPECT_EQ(Transports().size(), transports.size() + 1) << "a session opened anew";
      ASSERT_TRUE(sim.clearLog());
      ASSERT_EQ(Create(x.Get(), rx), S_OK);
      EXPECT_GT(Wrappers(), 0) << "the command went through the new session";
      EXPECT_EQ(Release(x.Get()), S_OK);
      ASSERT_NO_FATAL_FAILURE(CloseTransport(p));
    }
    LetGo(p, x, true);
    EXPECT_EQ(Transports(), transports) << "no transport session is left in the chip";
    EXPECT_EQ(chip.FreeExchangeSessions(), free);
    FlushTransportsBeyond(transports);
  }
}

}  // namespace
}  // namespace provhubtest
