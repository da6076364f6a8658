// The encrypted-data object of Provhub.dll under Wine against the real core service and the
// simulated chip: sealing to PCR state, unsealing, changing the data's secret, SMS4 and SM2
// encryption through the chip and the digital envelope. The simulator's OpenSSL code is the
// independent party (SM2 encryption and decryption, SMS4-CBC), the simulator's command log shows
// what reached the chip on either path. Keys are stand-ins (fake_holders.h) holding handles the
// test loads through the core service; an SMS4 key of known value is brought onto the chip by the
// chip's own migration import, so that its results can be compared with software SMS4.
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
#include "alg/sms4.h"
#include "chip_admin.h"
#include "comkit/com_ptr.h"
#include "core_service_link.h"
#include "crypto.h"
#include "e2e_fixture.h"
#include "fake_holders.h"
#include "internal_interfaces.h"
#include "new_secret_routine.h"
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
using vctest::Be16;
using vctest::Be32;
using vctest::Join;
namespace crypto = tcmsim::crypto;

constexpr uint32_t kPcr = 12;

Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Task memory handed out by the provider, freed when it goes.
struct Out {
  UINT32 size = 0;
  BYTE* data = nullptr;
  ~Out() { CoTaskMemFree(data); }
  Bytes bytes() const { return Bytes(data, data + (data ? size : 0)); }
};

// The command as the chip saw it (a direct request, or the command inside an ExecuteTransport).
Bytes InnerCommand(const tcmtest::LoggedRequest& e) {
  Bytes cmd = e.request;
  if (tcmtest::OrdinalOf(e.request) == tcm::TCM_ORD_ExecuteTransport) {
    tcm::Reader r(e.request);
    r.skip(10);
    if (!r.sized32(cmd)) return {};
  }
  return cmd;
}
uint32_t AnswerCode(const Bytes& answer) {
  tcm::Reader r(answer);
  uint32_t rc = 0xFFFFFFFF;
  r.skip(6);
  r.u32(rc);
  return rc;
}

class EncDataE2E : public ContextE2E {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenChip(true));
    ASSERT_NO_FATAL_FAILURE(ConnectContext());
    // The test's own link record, for the rows that bring keys onto the chip.
    ASSERT_NO_FATAL_FAILURE(OpenCore());
    anchor = std::make_shared<provhub::ContextAnchor>();
    anchor->context = ctx.Get();
    link = std::make_unique<provhub::CCoreServiceLink>(core.Get(), anchor);
    smk = Holder(provhub::HeldHandle(tcm::TCM_KH_SMK), vctest::ChipAdmin::kSmkAuth);
    smk->keyUsage = tcm::TCM_KEY_STORAGE;
  }
  void TearDown() override {
    EvictKeys(loadedKeys);
    smk.Reset();
    link.reset();
    CloseContext();
    CloseChip();
  }

  ComPtr<FakeHolder> Holder(uint32_t handle, const Bytes& secret) {
    ComPtr<FakeHolder> h = FakeHolder::Make(FakeHolder::Kind::Key, handle);
    EXPECT_EQ(NewPolicy(secret)->AssignToObject(h->Unknown()), S_OK);
    return h;
  }
  // An encrypted-data object made by the context, with its own data secret.
  ComPtr<ITCPAEncData> NewData(UINT32 initFlags, const Bytes& secret) {
    ComPtr<IUnknown> created;
    EXPECT_EQ(ctx->CreateObject(3, initFlags, created.Put()), S_OK);
    ComPtr<ITCPAEncData> data;
    EXPECT_EQ(created.As(data), S_OK);
    if (data) {
      EXPECT_EQ(NewPolicy(secret)->AssignToObject(data.Get()), S_OK);
    }
    return data;
  }
  static Bytes Blob(ITCPAEncData* data) {
    ComPtr<ITCPAAttrib> a;
    EXPECT_EQ(ComPtr<ITCPAEncData>(data).As(a), S_OK);
    Out out;
    EXPECT_EQ(a->GetAttribData(8, 1, &out.size, &out.data), S_OK);
    return out.bytes();
  }
  static void SetBlob(ITCPAEncData* data, Bytes blob) {
    ComPtr<ITCPAAttrib> a;
    ASSERT_EQ(ComPtr<ITCPAEncData>(data).As(a), S_OK);
    ASSERT_EQ(a->SetAttribData(8, 1, UINT32(blob.size()), blob.data()), S_OK);
  }

  template <typename I>
  static ComPtr<I> Ask(ITCSBase& cs) {
    ComPtr<I> p;
    EXPECT_EQ(ComPtr<ITCSBase>(&cs).As(p), S_OK);
    return p;
  }

  // A key blob loaded under the storage master key; its handle.
  uint32_t Load(const Bytes& blob) {
    provhub::PolicyAuthority parent(*link, smk->Unknown());
    uint32_t loaded = 0;
    ProviderRow c(tcm::TCM_ORD_LoadKey);
    c.Key(smk->handle).Raw(blob.data(), blob.size()).Session(provhub::KeyEntity(smk->handle), &parent)
        .Call([blob](ITCSBase& cs, DirectCall& call) -> uint32_t {
          Bytes b = blob;
          UINT32 handle = 0;
          HRESULT hr = Ask<ITCSKey>(cs)->Tcsip_LoadKeyByBlob(call.keys[0], UINT32(b.size()), b.data(), call.auth[0],
                                                               &handle);
          if (hr == S_OK) call.handles.push_back(handle);
          return static_cast<uint32_t>(hr);
        })
        .Read([&loaded](tcm::Reader&, const CommandAnswer& a) {
          if (a.handles.size() != 1) return tcm::TSP_E_INTERNAL_ERROR;
          loaded = a.handles[0];
          return 0u;
        });
    EXPECT_EQ(provhub::RunProviderCommand(*link, c), 0u);
    if (loaded) loadedKeys.push_back(loaded);
    return loaded;
  }
  // A key of the chip (secrets all zero, used in a session), loaded, as a stand-in key object.
  ComPtr<FakeHolder> ChipKey(uint16_t usage, Bytes* blobOut = nullptr) {
    const Bytes blob = chip.CreateKey(usage, 1);
    EXPECT_FALSE(blob.empty());
    return KeyOf(blob, usage, blobOut);
  }
  ComPtr<FakeHolder> KeyOf(const Bytes& blob, uint16_t usage, Bytes* blobOut = nullptr) {
    if (blobOut) *blobOut = blob;
    ComPtr<FakeHolder> key = Holder(Load(blob), Bytes(32, 0));
    key->keyUsage = usage;
    key->symmetric_ = usage == tcm::TCM_SMS4KEY_BIND || usage == tcm::TCM_SMS4KEY_STORAGE;
    if (!key->symmetric_) key->publicKey = vctest::PublicKeyOf(blob);
    return key;
  }

  // An SMS4 encryption key of known value on the chip: its private part made here, wrapped for
  // a migration key of the chip and converted by the chip into a blob under the storage master
  // key (TCM_ConvertMigrationBlob).
  ComPtr<FakeHolder> KnownSms4Key(const Bytes& value) {
    const Bytes mekBlob = chip.CreateKey(tcm::TCM_KEY_BIND, 1);
    const uint32_t mek = Load(mekBlob);
    const Bytes shape = chip.CreateKey(tcm::TCM_SMS4KEY_BIND, 1);  // the public parts of such a key
    const Bytes pub = vctest::PublicKeyOf(shape);
    const Bytes publicDigest =
        crypto::sm3(Join({Be32(tcm::TCM_ALG_SMS4), Be16(tcm::TCM_SMS4KEY_BIND), Bytes{1}, Be32(0), Be32(uint32_t(pub.size())), pub}));
    const Bytes plain = Join({Bytes{0}, Bytes(32, 0), Bytes(32, 0), publicDigest, Be16(16), value});
    const Bytes k = crypto::random(16);
    const Bytes migrated = crypto::boxSeal(k, "migrate", plain);
    Bytes encKey;
    EXPECT_TRUE(crypto::sm2Encrypt(vctest::PublicKeyOf(mekBlob), k, encKey));
    ComPtr<FakeHolder> mekHolder = Holder(mek, Bytes(32, 0));
    provhub::PolicyAuthority parentAuth(*link, smk->Unknown()), mekAuth(*link, mekHolder->Unknown());
    Bytes encData;
    ProviderRow c(tcm::TCM_ORD_ConvertMigrationBlob);
    c.Key(smk->handle).Key(mek).Sized(migrated.data(), migrated.size()).Sized(encKey.data(), encKey.size())
        .Session(provhub::KeyEntity(smk->handle), &parentAuth).Session(provhub::KeyEntity(mek), &mekAuth)
        .Call([migrated, encKey](ITCSBase& cs, DirectCall& call) -> uint32_t {
          Bytes m = migrated, e = encKey;
          UINT32 n = 0;
          BYTE* out = nullptr;
          HRESULT hr = Ask<ITCSMigration>(cs)->Tcsip_ConvertMigrationBlob(
              call.keys[0], call.keys[1], UINT32(m.size()), m.data(), UINT32(e.size()), e.data(), call.auth[0],
              call.auth[1], &n, &out);
          if (hr == S_OK) call.outputs.sized32(out, n);
          CoTaskMemFree(out);
          return static_cast<uint32_t>(hr);
        })
        .Read([&encData](tcm::Reader& r, const CommandAnswer&) { return r.sized32(encData) ? 0u : tcm::TSP_E_INTERNAL_ERROR; });
    EXPECT_EQ(provhub::RunProviderCommand(*link, c), 0u);
    return KeyOf(vctest::WithPrivatePart(shape, encData), tcm::TCM_SMS4KEY_BIND);
  }

  Bytes ReadPcr(uint32_t index) {
    vctest::ChipAnswer a = chip.Call(tcm::TCM_ORD_PcrRead, Be32(index));
    EXPECT_EQ(a.rc, 0u);
    return a.body;
  }
  void ExtendPcr(uint32_t index) {
    EXPECT_EQ(chip.Call(tcm::TCM_ORD_Extend, Join({Be32(index), crypto::random(32)})).rc, 0u);
  }
  // A PCR composite selecting `index` for release at its current value.
  ComPtr<ITCPAPcrs> PcrsAtCurrentValue(uint32_t index) {
    ComPtr<IUnknown> created;
    EXPECT_EQ(ctx->CreateObject(4, 0, created.Put()), S_OK);
    ComPtr<ITCPAPcrs> pcrs;
    EXPECT_EQ(created.As(pcrs), S_OK);
    Bytes value = ReadPcr(index);
    EXPECT_EQ(pcrs->SelectPcrIndexEx(index, 2), S_OK);
    EXPECT_EQ(pcrs->SetPcrValue(index, UINT32(value.size()), value.data()), S_OK);
    return pcrs;
  }

  // The commands of `ordinal` that reached the chip since the log was cleared, with their answers.
  std::vector<tcmtest::LoggedRequest> LoggedInner(uint32_t ordinal) {
    std::vector<tcmtest::LoggedRequest> out;
    for (const tcmtest::LoggedRequest& e : sim.log()) {
      const Bytes inner = InnerCommand(e);
      if (tcmtest::OrdinalOf(inner) != ordinal) continue;
      tcmtest::LoggedRequest r = e;
      r.request = inner;
      out.push_back(r);
    }
    return out;
  }
  int SessionsOpened() {
    int n = 0;
    for (const tcmtest::LoggedRequest& e : sim.log()) n += tcmtest::OrdinalOf(InnerCommand(e)) == tcm::TCM_ORD_APCreate;
    return n;
  }

  std::shared_ptr<provhub::ContextAnchor> anchor;
  std::unique_ptr<provhub::CCoreServiceLink> link;
  ComPtr<FakeHolder> smk;
  std::vector<uint32_t> loadedKeys;
};

// ---- sealing ------------------------------------------------------------------------------------------

TEST_F(EncDataE2E, SealedToAPcrTheDataComesBackUntilThatPcrMoves) {
  const Bytes secret = crypto::random(32), data = crypto::random(100);
  ComPtr<ITCPAEncData> sealed = NewData(1, secret);
  ComPtr<ITCPAPcrs> pcrs = PcrsAtCurrentValue(kPcr);
  Bytes d = data;
  ASSERT_EQ(sealed->Seal(smk->Unknown(), UINT32(d.size()), d.data(), pcrs.Get()), S_OK);

  // The held blob is the chip's stored data, bound to the release digest the composite computed.
  ComPtr<ITCPAAttrib> a;
  ASSERT_EQ(sealed.As(a), S_OK);
  Out digest, composite, selection;
  ASSERT_EQ(a->GetAttribData(0x10, 10, &digest.size, &digest.data), S_OK);
  ASSERT_EQ(pcrs->GetCompositeHash(&composite.size, &composite.data), S_OK);
  EXPECT_EQ(digest.bytes(), composite.bytes());
  ASSERT_EQ(a->GetAttribData(0x10, 8, &selection.size, &selection.data), S_OK);
  ASSERT_GE(selection.size, 2u);
  EXPECT_EQ(selection.bytes()[kPcr / 8], 1u << (kPcr % 8));

  Out plain;
  ASSERT_EQ(sealed->Unseal(smk->Unknown(), &plain.size, &plain.data), S_OK);
  EXPECT_EQ(plain.bytes(), data);

  // The PCR moves: the chip refuses, and the caller gets nothing.
  ExtendPcr(kPcr);
  ASSERT_TRUE(sim.clearLog());
  Out refused;
  refused.size = 77;
  EXPECT_EQ(sealed->Unseal(smk->Unknown(), &refused.size, &refused.data), Code(tcm::TCM_WRONGPCRVAL));
  EXPECT_EQ(refused.size, 0u);
  EXPECT_EQ(refused.data, nullptr);
  const auto unseals = LoggedInner(tcm::TCM_ORD_Unseal);
  ASSERT_EQ(unseals.size(), 1u);
  EXPECT_EQ(AnswerCode(unseals[0].answer), tcm::TCM_WRONGPCRVAL);  // the chip's own verdict
}

TEST_F(EncDataE2E, TheLargestInputRoundTripsAndOneByteMoreSendsNothing) {
  const Bytes secret = crypto::random(32), data = crypto::random(512);
  ComPtr<ITCPAEncData> sealed = NewData(1, secret);
  Bytes d = data;
  ASSERT_EQ(sealed->Seal(smk->Unknown(), 512, d.data(), nullptr), S_OK);
  const Bytes blob = Blob(sealed.Get());
  EXPECT_EQ(blob[0] << 8 | blob[1], 0x16);
  EXPECT_EQ(Join({Be32(0)}), Bytes(blob.begin() + 4, blob.begin() + 8));  // no PCR info
  Out plain;
  ASSERT_EQ(sealed->Unseal(smk->Unknown(), &plain.size, &plain.data), S_OK);
  EXPECT_EQ(plain.bytes(), data);

  ASSERT_TRUE(sim.clearLog());
  Bytes more = crypto::random(513);
  EXPECT_EQ(sealed->Seal(smk->Unknown(), 513, more.data(), nullptr), Code(tcm::TSP_E_ENC_INVALID_LENGTH));
  EXPECT_TRUE(sim.log().empty());
  EXPECT_EQ(Blob(sealed.Get()), blob);  // a refused command leaves the held blob
}

TEST_F(EncDataE2E, UnsealNeedsTheDataSecretAndChangeAuthReplacesIt) {
  const Bytes secret = crypto::random(32), data = crypto::random(64);
  ComPtr<ITCPAEncData> sealed = NewData(1, secret);
  Bytes d = data;
  ASSERT_EQ(sealed->Seal(smk->Unknown(), UINT32(d.size()), d.data(), nullptr), S_OK);
  const Bytes before = Blob(sealed.Get());

  // Another object holding the same blob under a wrong secret: the chip refuses the data's session.
  ComPtr<ITCPAEncData> wrong = NewData(1, crypto::random(32));
  SetBlob(wrong.Get(), before);
  Out none;
  EXPECT_EQ(wrong->Unseal(smk->Unknown(), &none.size, &none.data), Code(tcm::TCM_AUTH2FAIL));
  EXPECT_EQ(none.data, nullptr);

  const Bytes newSecret = crypto::random(32);
  ComPtr<ITCPAPolicy> next = NewPolicy(newSecret);
  ComPtr<ITCPAAuth> auth;
  ASSERT_EQ(sealed.As(auth), S_OK);
  ASSERT_EQ(auth->ChangeAuth(smk->Unknown(), next.Get()), S_OK);
  ComPtr<ITCPAPolicy> now;
  ASSERT_EQ(auth->GetPolicyObject(1, now.Put()), S_OK);
  EXPECT_EQ(now.Get(), next.Get());
  // Only the encData changed: same size, same head.
  const Bytes after = Blob(sealed.Get());
  ASSERT_EQ(after.size(), before.size());
  EXPECT_EQ(Bytes(after.begin(), after.begin() + 12), Bytes(before.begin(), before.begin() + 12));
  EXPECT_NE(after, before);
  Out plain;
  ASSERT_EQ(sealed->Unseal(smk->Unknown(), &plain.size, &plain.data), S_OK);
  EXPECT_EQ(plain.bytes(), data);
  // The old secret no longer opens the new blob.
  SetBlob(wrong.Get(), after);
  ComPtr<ITCPAPolicy> old = NewPolicy(secret);
  ASSERT_EQ(old->AssignToObject(wrong.Get()), S_OK);
  EXPECT_EQ(wrong->Unseal(smk->Unknown(), &none.size, &none.data), Code(tcm::TCM_AUTH2FAIL));
}

// Refusals of sealed and bound data, each with its code and nothing handed out: Unseal under a
// key that is not loaded (0x310E, nothing sent) and with a reply HMAC that does not verify (0x3113,
// every session still closed); ChangeAuth of data whose policy holds no secret (0x3111, nothing
// sent); an SM2 decryption of 610 bytes, one more than the largest ciphertext (0x3120, nothing
// sent).
TEST_F(EncDataE2E, RefusalsOfSealedAndBoundDataGiveTheirCodesAndHandNothingOut) {
  const Bytes secret = crypto::random(32), data = crypto::random(24);
  ComPtr<ITCPAEncData> sealed = NewData(1, secret);
  Bytes d = data;
  ASSERT_EQ(sealed->Seal(smk->Unknown(), UINT32(d.size()), d.data(), nullptr), S_OK);
  ComPtr<FakeHolder> unloaded = Holder(0x80001234, vctest::ChipAdmin::kSmkAuth);  // any key but the SMK
  unloaded->loaded = false;
  ComPtr<ITCPAEncData> noSecret = NewData(1, secret);
  SetBlob(noSecret.Get(), Blob(sealed.Get()));
  ComPtr<ITCPAAuth> noSecretAuth;
  ASSERT_EQ(noSecret.As(noSecretAuth), S_OK);
  ComPtr<ITCPAPolicy> flushed;
  ASSERT_EQ(noSecretAuth->GetPolicyObject(1, flushed.Put()), S_OK);
  ASSERT_EQ(flushed->FlushSecret(), S_OK);
  ComPtr<FakeHolder> sm2 = ChipKey(tcm::TCM_KEY_BIND);
  ComPtr<ITCPAEncData> tooLong = NewData(2, secret);
  SetBlob(tooLong.Get(), crypto::random(610));

  struct Case {
    const char* what;
    std::function<HRESULT(Out&)> run;
    HRESULT rc;
    bool sent;
  } cases[] = {
      {"Unseal under a key that is not loaded",
       [&](Out& o) { return sealed->Unseal(unloaded->Unknown(), &o.size, &o.data); }, Code(tcm::TSP_E_KEY_NOT_LOADED),
       false},
      {"Unseal with a spoiled reply HMAC",
       [&](Out& o) {
         EXPECT_TRUE(sim.setFault(tcmsim::Fault::SpoilReplyHmac, 1));
         const HRESULT hr = sealed->Unseal(smk->Unknown(), &o.size, &o.data);
         EXPECT_TRUE(sim.setFault(tcmsim::Fault::None, 0));
         return hr;
       },
       Code(tcm::TSP_E_AUTH_FAIL), true},
      {"ChangeAuth of data whose policy holds no secret",
       [&](Out&) { return noSecretAuth->ChangeAuth(smk->Unknown(), NewPolicy(crypto::random(32)).Get()); },
       Code(tcm::TSP_E_AUTH_REQUIRED), false},
      {"SM2 decryption of 610 bytes",
       [&](Out& o) { return tooLong->Decrypt(sm2->Unknown(), 1, nullptr, &o.size, &o.data); },
       Code(tcm::TSP_E_ENC_INVALID_LENGTH), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(sim.clearLog());
    Out out;
    EXPECT_EQ(c.run(out), c.rc);
    EXPECT_EQ(out.size, 0u);
    EXPECT_EQ(out.data, nullptr);
    int creates = 0, terminates = 0, others = 0;
    for (const tcmtest::LoggedRequest& e : sim.log()) {
      const uint32_t ordinal = InnerOrdinal(e);
      creates += ordinal == tcm::TCM_ORD_APCreate;
      terminates += ordinal == tcm::TCM_ORD_APTerminate;
      others += ordinal != tcm::TCM_ORD_APCreate && ordinal != tcm::TCM_ORD_APTerminate;
    }
    EXPECT_EQ(others > 0, c.sent);
    EXPECT_EQ(terminates, creates);
  }
  // The held blobs are as they were: the sealed data still opens.
  Out plain;
  ASSERT_EQ(sealed->Unseal(smk->Unknown(), &plain.size, &plain.data), S_OK);
  EXPECT_EQ(plain.bytes(), data);
}

// Seal and ChangeAuth send the data's new secret through the key's policy routine: an
// application's routine for new secrets replaces the provider's, and the secret it chose (not the
// one the data's policy carries) is the one the chip then holds. On both paths.
TEST_F(EncDataE2E, SealAndChangeAuthSendTheNewSecretThroughTheApplicationsRoutine) {
  NewSecretRoutine routine;
  routine.entitySecret = vctest::ChipAdmin::kSmkAuth;
  NewSecretRoutine::Current() = &routine;
  ASSERT_EQ(NewSecretRoutine::Install(ctx.Get(), smk->Unknown(), vctest::ChipAdmin::kSmkAuth), S_OK);
  OpenTransport();
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "transport" : "direct");
    SelectPath(wrapped);
    const Bytes carried = crypto::random(32), data = crypto::random(40);
    ComPtr<ITCPAEncData> sealed = NewData(1, carried);
    routine = NewSecretRoutine{vctest::ChipAdmin::kSmkAuth, crypto::random(32)};
    // The routine ran once, for `holder`, and the chip holds the secret it chose: the carried one
    // is refused, the chosen one opens the data.
    auto expectChosenSecretHeld = [&](IUnknown* holder, UINT32 flag) {
      EXPECT_EQ(routine.calls, 1);
      EXPECT_EQ(routine.holder, holder);
      EXPECT_EQ(routine.flag, flag);
      Out refused;
      EXPECT_EQ(sealed->Unseal(smk->Unknown(), &refused.size, &refused.data), Code(tcm::TCM_AUTH2FAIL));
      ASSERT_EQ(NewPolicy(routine.chosen)->AssignToObject(sealed.Get()), S_OK);
      Out plain;
      ASSERT_EQ(sealed->Unseal(smk->Unknown(), &plain.size, &plain.data), S_OK);
      EXPECT_EQ(plain.bytes(), data);
    };
    Bytes d = data;
    ASSERT_EQ(sealed->Seal(smk->Unknown(), UINT32(d.size()), d.data(), nullptr), S_OK);
    expectChosenSecretHeld(sealed.Get(), 1);  // the data object holds the new secret

    const Bytes sealedWith = routine.chosen;
    routine = NewSecretRoutine{vctest::ChipAdmin::kSmkAuth, crypto::random(32)};
    ComPtr<ITCPAPolicy> next = NewPolicy(crypto::random(32));
    ComPtr<ITCPAAuth> auth;
    ASSERT_EQ(sealed.As(auth), S_OK);
    ASSERT_EQ(auth->ChangeAuth(smk->Unknown(), next.Get()), S_OK);
    expectChosenSecretHeld(next.Get(), 0);  // the new policy holds the new secret
    EXPECT_NE(sealedWith, routine.chosen);
  }
  SelectPath(false);
  NewSecretRoutine::Current() = nullptr;
}

// ---- encryption ---------------------------------------------------------------------------------------

TEST_F(EncDataE2E, Sms4ThroughTheChipEqualsSoftwareSms4AroundTheChunkBoundary) {
  const Bytes value = crypto::random(16);
  ComPtr<FakeHolder> key = KnownSms4Key(value);
  ComPtr<ITCPAEncData> data = NewData(2, crypto::random(32));
  for (size_t length : {511u, 512u, 513u, 1024u, 1025u}) {
    SCOPED_TRACE(length);
    const Bytes plain = crypto::random(length), iv0 = crypto::random(16);
    TCM_SMS4_IV iv{};
    std::memcpy(iv.iv, iv0.data(), 16);
    Bytes p = plain;
    ASSERT_TRUE(sim.clearLog());
    ASSERT_EQ(data->Encrypt(key->Unknown(), 1, &iv, UINT32(p.size()), p.data()), S_OK);
    const Bytes cipher = Blob(data.Get());

    // The alg library's SMS4 and OpenSSL's (through the simulator's code) give the same bytes.
    Bytes soft(length + 16);
    const int padded = sms4_cbc_encrypt_padded(iv0.data(), plain.data(), int(length), soft.data(), value.data());
    ASSERT_EQ(padded, int((length / 16 + 1) * 16));
    soft.resize(size_t(padded));
    Bytes openssl;
    ASSERT_TRUE(crypto::sms4CbcEncrypt(value, iv0, plain, openssl));
    EXPECT_EQ(cipher, soft);
    EXPECT_EQ(cipher, openssl);
    EXPECT_EQ(Bytes(iv.iv, iv.iv + 16), Bytes(cipher.end() - 16, cipher.end()));
    // One command per 512 bytes, none carrying more.
    const auto sent = LoggedInner(tcm::TCM_ORD_SMS4Encrypt);
    EXPECT_EQ(sent.size(), (length + 511) / 512);
    for (const auto& e : sent) {
      tcm::Reader r(e.request);
      uint32_t n = 0;
      ASSERT_TRUE(r.skip(10 + 4 + 16) && r.u32(n));
      EXPECT_LE(n, 512u);
    }

    // Back through the chip.
    std::memcpy(iv.iv, iv0.data(), 16);
    Out back;
    ASSERT_EQ(data->Decrypt(key->Unknown(), 1, &iv, &back.size, &back.data), S_OK);
    EXPECT_EQ(back.bytes(), plain);
    EXPECT_EQ(Bytes(iv.iv, iv.iv + 16), Bytes(cipher.end() - 16, cipher.end()));
  }
}

TEST_F(EncDataE2E, AStreamInCallsIsOneCbcAndDamagedPaddingIsRefused) {
  const Bytes value = crypto::random(16);
  ComPtr<FakeHolder> key = KnownSms4Key(value);
  ComPtr<ITCPAEncData> data = NewData(3, crypto::random(32));
  const Bytes plain = crypto::random(1040), iv0 = crypto::random(16);
  TCM_SMS4_IV iv{};
  std::memcpy(iv.iv, iv0.data(), 16);
  Bytes stream;
  const size_t cuts[] = {0, 528, 1024, 1040};
  for (int i = 0; i < 3; ++i) {
    Bytes part(plain.begin() + long(cuts[i]), plain.begin() + long(cuts[i + 1]));
    ASSERT_EQ(data->Encrypt(key->Unknown(), i == 2 ? 1 : 0, &iv, UINT32(part.size()), part.data()), S_OK);
    const Bytes got = Blob(data.Get());
    stream.insert(stream.end(), got.begin(), got.end());
  }
  Bytes whole;
  ASSERT_TRUE(crypto::sms4CbcEncrypt(value, iv0, plain, whole));
  EXPECT_EQ(stream, whole);

  // Not final, not whole blocks: refused, and the object no longer holds its previous blob.
  Bytes odd = crypto::random(20);
  EXPECT_EQ(data->Encrypt(key->Unknown(), 0, &iv, 20, odd.data()), Code(tcm::TSP_E_BAD_PARAMETER));
  ComPtr<ITCPAAttrib> a;
  ASSERT_EQ(data.As(a), S_OK);
  Out none;
  EXPECT_EQ(a->GetAttribData(8, 1, &none.size, &none.data), Code(tcm::TSP_E_INVALID_ATTRIB_DATA));

  // A ciphertext whose padding is damaged: the chip refuses it and nothing is handed out. The
  // byte changed is the last of the block before the padding block, so that the padding block's
  // last byte turns from 0x10 into 0x4A, never valid padding (a change in the last block itself
  // would leave valid padding about once in 256 runs).
  Bytes damaged;
  Bytes last = crypto::random(16);
  ASSERT_TRUE(crypto::sms4CbcEncrypt(value, iv0, last, damaged));  // 32 bytes: data block, padding block
  damaged[15] ^= 0x5A;
  SetBlob(data.Get(), damaged);
  std::memcpy(iv.iv, iv0.data(), 16);
  Out refused;
  const HRESULT hr = data->Decrypt(key->Unknown(), 1, &iv, &refused.size, &refused.data);
  EXPECT_NE(hr, S_OK);
  EXPECT_EQ(refused.size, 0u);
  EXPECT_EQ(refused.data, nullptr);
}

TEST_F(EncDataE2E, Sm2DataIsEncryptedInSoftwareAndDecryptedByTheChip) {
  Bytes blob;
  ComPtr<FakeHolder> key = ChipKey(tcm::TCM_KEY_BIND, &blob);
  ComPtr<ITCPAEncData> data = NewData(2, crypto::random(32));
  Bytes plain = crypto::random(512);
  ASSERT_EQ(data->Encrypt(key->Unknown(), 1, nullptr, 512, plain.data()), S_OK);
  EXPECT_EQ(Blob(data.Get()).size(), 609u);
  Out back;
  ASSERT_EQ(data->Decrypt(key->Unknown(), 1, nullptr, &back.size, &back.data), S_OK);
  EXPECT_EQ(back.bytes(), plain);
  Bytes more = crypto::random(513);
  EXPECT_EQ(data->Encrypt(key->Unknown(), 1, nullptr, 513, more.data()), Code(tcm::TSP_E_ENC_INVALID_LENGTH));
  // A signing key is no encryption key: refused before the blob is touched.
  key->keyUsage = tcm::TCM_KEY_SIGNING;
  EXPECT_EQ(data->Encrypt(key->Unknown(), 1, nullptr, 16, plain.data()), Code(tcm::TSP_E_INVALID_KEYUSAGE));
}

// Decrypt with a key the object's data does not suit goes as far as the chunks go: an SMS4 key on
// an envelope is refused by the first chunk (0x3122), after the blob's size was checked (0x3005
// for a size that is not whole blocks) and with nothing to do for an empty blob; an empty blob
// with an SM2 key is sent, and the chip answers it. Only that last case reaches the chip.
TEST_F(EncDataE2E, DecryptWithAKeyTheDataDoesNotSuitGoesAsFarAsItsChunks) {
  ComPtr<FakeHolder> sms4 = KnownSms4Key(crypto::random(16));
  ComPtr<FakeHolder> sm2 = ChipKey(tcm::TCM_KEY_BIND);
  struct Case {
    const char* what;
    UINT32 type;
    FakeHolder* key;
    Bytes blob;
    HRESULT rc;
    uint32_t sent;  // the chip command it reaches, 0: none
  } cases[] = {
      {"an envelope, an SMS4 key, whole blocks", 4, sms4.Get(), crypto::random(32), Code(tcm::TSP_E_ENC_INVALID_TYPE), 0},
      {"an envelope, an SMS4 key, not whole blocks", 4, sms4.Get(), crypto::random(20), Code(tcm::TSP_E_OUTOFMEMORY), 0},
      {"an empty envelope, an SMS4 key", 4, sms4.Get(), {}, S_OK, 0},
      {"empty bound data, an SM2 key", 2, sm2.Get(), {}, S_FALSE, tcm::TCM_ORD_ECCDecrypt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ComPtr<ITCPAEncData> data = NewData(c.type, crypto::random(32));
    if (!c.blob.empty()) {
      SetBlob(data.Get(), c.blob);
    }
    ASSERT_TRUE(sim.clearLog());
    TCM_SMS4_IV iv{};
    Out out;
    const HRESULT hr = data->Decrypt(c.key->Unknown(), 1, &iv, &out.size, &out.data);
    if (c.rc == S_FALSE) {  // the chip's own refusal
      EXPECT_NE(hr, S_OK);
      EXPECT_NE(hr, Code(tcm::TSP_E_BAD_PARAMETER));
    } else {
      EXPECT_EQ(hr, c.rc);
    }
    EXPECT_EQ(out.size, 0u);
    bool reached = false;
    for (const tcmtest::LoggedRequest& e : sim.log()) {
      const uint32_t ordinal = InnerOrdinal(e);
      if (ordinal == tcm::TCM_ORD_APCreate || ordinal == tcm::TCM_ORD_APTerminate) continue;
      EXPECT_EQ(ordinal, c.sent) << std::hex << ordinal;
      reached = reached || ordinal == c.sent;
    }
    EXPECT_EQ(reached, c.sent != 0);
  }
}

// ---- envelopes ----------------------------------------------------------------------------------------

TEST_F(EncDataE2E, AnEnvelopeOfTheProviderOpensWithOpenSsl) {
  // A key whose private half only the test knows: Envelop needs no more than its public key.
  Bytes priv, pub;
  ASSERT_TRUE(crypto::sm2Generate(priv, pub));
  ComPtr<FakeHolder> key = FakeHolder::Make(FakeHolder::Kind::Key, 0);
  key->publicKey = pub;
  ComPtr<ITCPAEncData> envelope = NewData(4, crypto::random(32));
  // The key and IV come from the TCM object's generator: once that is seeded, no envelope asks
  // the chip for random bytes.
  ComPtr<IUnknown> tcmObject;
  ASSERT_EQ(ctx->GetTCMObject(tcmObject.Put()), S_OK);
  ComPtr<ITCPATcm> tcm;
  ASSERT_EQ(tcmObject.As(tcm), S_OK);
  Out seeded;
  ASSERT_EQ(tcm->GetRandom(5, &seeded.data), S_OK);
  ASSERT_TRUE(sim.clearLog());
  for (size_t length : {1u, 15u, 16u, 1000u}) {
    SCOPED_TRACE(length);
    Bytes data = crypto::random(length);
    ASSERT_EQ(envelope->Envelop(key->Unknown(), UINT32(data.size()), data.data()), S_OK);
    const Bytes blob = Blob(envelope.Get());
    tcm::Reader r(blob);
    Bytes lenRecord, record, lenData, cipher;
    ASSERT_TRUE(r.bytes(lenRecord, 4));
    EXPECT_EQ(lenRecord, Le32(137));
    ASSERT_TRUE(r.bytes(record, 137) && r.bytes(lenData, 4));
    EXPECT_EQ(lenData, Le32(uint32_t((length / 16 + 1) * 16)));
    ASSERT_TRUE(r.bytes(cipher, r.remaining()));
    Bytes keyRecord;
    ASSERT_TRUE(crypto::sm2Decrypt(priv, pub, record, keyRecord));
    ASSERT_EQ(keyRecord.size(), 40u);
    EXPECT_EQ(Bytes(keyRecord.begin(), keyRecord.begin() + 4), Le32(16));
    EXPECT_EQ(Bytes(keyRecord.begin() + 20, keyRecord.begin() + 24), Le32(16));
    Bytes opened;
    ASSERT_TRUE(crypto::sms4CbcDecrypt(Bytes(keyRecord.begin() + 24, keyRecord.end()),
                                       Bytes(keyRecord.begin() + 4, keyRecord.begin() + 20), cipher, opened));
    EXPECT_EQ(opened, data);
  }
  for (const tcmtest::LoggedRequest& e : sim.log()) EXPECT_NE(InnerOrdinal(e), tcm::TCM_ORD_GetRandom);
  Bytes empty(1, 0);
  EXPECT_EQ(envelope->Envelop(key->Unknown(), 0, empty.data()), Code(tcm::TSP_E_INVALID_ENCSCHEME));
}

TEST_F(EncDataE2E, AnEnvelopeMadeWithOpenSslOpensInTheProviderAndBadOnesAreRefused) {
  Bytes keyBlob;
  ComPtr<FakeHolder> key = ChipKey(tcm::TCM_KEY_BIND, &keyBlob);
  const Bytes sessionKey = crypto::random(16), iv = crypto::random(16), data = crypto::random(700);
  Bytes record, cipher;
  ASSERT_TRUE(crypto::sm2Encrypt(vctest::PublicKeyOf(keyBlob), Join({Le32(16), iv, Le32(16), sessionKey}), record));
  ASSERT_TRUE(crypto::sms4CbcEncrypt(sessionKey, iv, data, cipher));
  const Bytes envelope = Join({Le32(uint32_t(record.size())), record, Le32(uint32_t(cipher.size())), cipher});

  ComPtr<ITCPAEncData> opener = NewData(4, crypto::random(32));
  SetBlob(opener.Get(), envelope);
  Out plain;
  ASSERT_EQ(opener->Unenvelop(key->Unknown(), &plain.size, &plain.data), S_OK);
  EXPECT_EQ(plain.bytes(), data);

  struct Case {
    std::string name;
    Bytes blob;
    bool reachesChip;
  };
  // The last byte of the block before the last: the padding byte (4 for 700 bytes) turns into
  // 0x37, never valid (a change in the last block itself leaves valid padding about once in 256).
  Bytes badPadding;
  ASSERT_TRUE(crypto::sms4CbcEncrypt(sessionKey, iv, data, badPadding));
  badPadding[badPadding.size() - 17] ^= 0x33;
  const std::vector<Case> cases = {
      {"record size past the end", Join({Le32(0xFFFFFF00u), record, Le32(uint32_t(cipher.size())), cipher}), false},
      {"data size past the end", Join({Le32(uint32_t(record.size())), record, Le32(uint32_t(cipher.size()) + 1), cipher}),
       false},
      {"data size wrapping", Join({Le32(uint32_t(record.size())), record, Le32(0xFFFFFFFFu), cipher}), false},
      {"damaged padding", Join({Le32(uint32_t(record.size())), record, Le32(uint32_t(badPadding.size())), badPadding}),
       true},
      {"record for another key", Join({Le32(137), crypto::random(137), Le32(uint32_t(cipher.size())), cipher}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetBlob(opener.Get(), c.blob);
    ASSERT_TRUE(sim.clearLog());
    Out none;
    EXPECT_EQ(opener->Unenvelop(key->Unknown(), &none.size, &none.data), Code(tcm::TSP_E_INVALID_ENCSCHEME));
    EXPECT_EQ(none.size, 0u);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(LoggedInner(tcm::TCM_ORD_ECCDecrypt).size(), c.reachesChip ? 1u : 0u);
  }
  // An object made for other data refuses envelopes.
  ComPtr<ITCPAEncData> other = NewData(2, crypto::random(32));
  Out none;
  EXPECT_EQ(other->Unenvelop(key->Unknown(), &none.size, &none.data), Code(tcm::TSP_E_ENC_INVALID_TYPE));
}

// ---- both paths -----------------------------------------------------------------------------------------

TEST_F(EncDataE2E, EveryCommandSendsTheSameInnerCommandOnBothPaths) {
  ComPtr<FakeHolder> sms4 = KnownSms4Key(crypto::random(16));
  Bytes sm2Blob;
  ComPtr<FakeHolder> sm2 = ChipKey(tcm::TCM_KEY_BIND, &sm2Blob);
  const Bytes secret = crypto::random(32), data = crypto::random(100), iv0 = crypto::random(16);
  // (An envelope sends no command of its own: its key and IV are the TCM object's random numbers.)
  ComPtr<ITCPAEncData> sealed = NewData(1, secret), bound = NewData(2, secret), sm2Data = NewData(2, secret);
  Bytes d = data;
  ASSERT_EQ(sealed->Seal(smk->Unknown(), UINT32(d.size()), d.data(), nullptr), S_OK);
  const Bytes sealedBlob = Blob(sealed.Get());
  ASSERT_EQ(sm2Data->Encrypt(sm2->Unknown(), 1, nullptr, UINT32(d.size()), d.data()), S_OK);
  const Bytes sm2Cipher = Blob(sm2Data.Get());
  OpenTransport();

  struct Row {
    std::string name;
    uint32_t ordinal;
    size_t sessions;
    size_t secretAt;  // offset of a new secret under the session's pad (differs by session), or 0
    std::function<HRESULT()> run;
  };
  TCM_SMS4_IV iv{};
  const std::vector<Row> rows = {
      {"seal", tcm::TCM_ORD_Seal, 1, 14,
       [&] { Bytes x = data; return sealed->Seal(smk->Unknown(), UINT32(x.size()), x.data(), nullptr); }},
      {"unseal", tcm::TCM_ORD_Unseal, 2,  0,
       [&] {
         SetBlob(sealed.Get(), sealedBlob);
         Out o;
         HRESULT hr = sealed->Unseal(smk->Unknown(), &o.size, &o.data);
         EXPECT_EQ(o.bytes(), data);
         return hr;
       }},
      {"change the data's secret", tcm::TCM_ORD_ChangeAuth, 2, 16,
       [&] {
         SetBlob(sealed.Get(), sealedBlob);
         ComPtr<ITCPAAuth> auth;
         EXPECT_EQ(sealed.As(auth), S_OK);
         HRESULT hr = auth->ChangeAuth(smk->Unknown(), NewPolicy(secret).Get());  // the same secret again
         return hr;
       }},
      {"SMS4 encryption", tcm::TCM_ORD_SMS4Encrypt, 1, 0,
       [&] {
         std::memcpy(iv.iv, iv0.data(), 16);
         Bytes x = data;
         return bound->Encrypt(sms4->Unknown(), 1, &iv, UINT32(x.size()), x.data());
       }},
      {"SMS4 decryption", tcm::TCM_ORD_SMS4Decrypt, 1, 0,
       [&] {
         std::memcpy(iv.iv, iv0.data(), 16);
         Out o;
         HRESULT hr = bound->Decrypt(sms4->Unknown(), 1, &iv, &o.size, &o.data);
         EXPECT_EQ(o.bytes(), data);
         return hr;
       }},
      {"SM2 decryption", tcm::TCM_ORD_ECCDecrypt, 1, 0,
       [&] {
         SetBlob(sm2Data.Get(), sm2Cipher);
         Out o;
         HRESULT hr = sm2Data->Decrypt(sm2->Unknown(), 1, nullptr, &o.size, &o.data);
         EXPECT_EQ(o.bytes(), data);
         return hr;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Bytes> sent[2];
    for (int wrapped = 0; wrapped < 2; ++wrapped) {
      SCOPED_TRACE(wrapped ? "transport" : "direct");
      SelectPath(wrapped == 1);
      ASSERT_TRUE(sim.clearLog());
      ASSERT_EQ(row.run(), S_OK);
      int creates = 0, terminates = 0;
      for (const tcmtest::LoggedRequest& e : sim.log()) {
        const Bytes inner = InnerCommand(e);
        const uint32_t ordinal = tcmtest::OrdinalOf(inner);
        if (ordinal != tcm::TCM_ORD_APCreate && ordinal != tcm::TCM_ORD_APTerminate && ordinal != row.ordinal) continue;
        EXPECT_EQ(tcmtest::OrdinalOf(e.request) == tcm::TCM_ORD_ExecuteTransport, wrapped == 1) << std::hex << ordinal;
        creates += ordinal == tcm::TCM_ORD_APCreate;
        terminates += ordinal == tcm::TCM_ORD_APTerminate;
        if (ordinal != row.ordinal) continue;
        ASSERT_GE(inner.size(), 10 + 36 * row.sessions);
        Bytes cmd(inner.begin(), inner.end() - long(36 * row.sessions));
        if (row.secretAt) std::fill(cmd.begin() + long(row.secretAt), cmd.begin() + long(row.secretAt + 32), 0);
        sent[wrapped].push_back(cmd);
      }
      EXPECT_EQ(creates, terminates);
      EXPECT_EQ(creates, int(row.sessions * sent[wrapped].size()));
    }
    EXPECT_FALSE(sent[0].empty());
    EXPECT_EQ(sent[0], sent[1]);
  }
  CloseTransport();
}

// ---- the object -----------------------------------------------------------------------------------------

TEST_F(EncDataE2E, TheDataTypeComesFromTheInitFlagsAndAttributesFollowTheirTable) {
  const HRESULT type = Code(tcm::TSP_E_ENC_INVALID_TYPE), bad = Code(tcm::TSP_E_BAD_PARAMETER);
  // Encrypt checks the data type before its arguments: the type is what the init flag made it.
  const struct {
    UINT32 flags;
    HRESULT encrypt, unenvelop;
  } rows[] = {{1, type, type}, {2, bad, type}, {3, bad, type}, {4, type, bad}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.flags);
    ComPtr<ITCPAEncData> data = NewData(r.flags, Bytes(32, 1));
    Bytes x(16, 0);
    EXPECT_EQ(data->Encrypt(nullptr, 1, nullptr, 16, x.data()), r.encrypt);
    Out o;
    SetBlob(data.Get(), x);
    EXPECT_EQ(data->Unenvelop(nullptr, &o.size, &o.data), r.unenvelop);
  }
  ComPtr<ITCPAEncData> data = NewData(1, Bytes(32, 1));
  Out o;
  EXPECT_EQ(data->Unseal(nullptr, nullptr, nullptr), Code(tcm::TSP_E_ENC_NO_DATA));  // before the arguments
  ComPtr<ITCPAAttrib> a;
  ASSERT_EQ(data.As(a), S_OK);
  UINT32 v = 9;
  EXPECT_EQ(a->SetAttribUint32(0x40, 1, 1), S_OK);
  EXPECT_EQ(a->SetAttribUint32(0x40, 1, 0), Code(tcm::TSP_E_UNSUPPORTED_VALUE));
  EXPECT_EQ(a->SetAttribUint32(0x40, 4, 0), Code(tcm::TSP_E_INVALID_ATTRIB_SUBFLAG));
  EXPECT_EQ(a->SetAttribUint32(0x10, 5, 0), Code(tcm::TSP_E_INVALID_ATTRIB_FLAG));
  EXPECT_EQ(a->GetAttribUint32(0x40, 1, &v), S_OK);
  EXPECT_EQ(v, 1u);
  // Sealed without PCR info: its localities cannot be read.
  Bytes d(8, 7);
  ASSERT_EQ(data->Seal(smk->Unknown(), 8, d.data(), nullptr), S_OK);
  EXPECT_EQ(a->GetAttribUint32(0x10, 5, &v), Code(tcm::TSP_E_INVALID_BLOB));
  EXPECT_EQ(a->GetAttribData(0x10, 11, &o.size, &o.data), Code(tcm::TSP_E_INVALID_ATTRIB_SUBFLAG));
  ComPtr<ITCPAAuth> auth;
  ASSERT_EQ(data.As(auth), S_OK);
  ComPtr<ITCPAPolicy> p;
  EXPECT_EQ(auth->GetPolicyObject(2, p.Put()), Code(tcm::TSP_E_NO_POLICY));
  // ChangeAuth of a blob that is not stored data: refused before any session is opened.
  SetBlob(data.Get(), Bytes(20, 0x16));
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(auth->ChangeAuth(smk->Unknown(), NewPolicy(Bytes(32, 2)).Get()), Code(tcm::TSP_E_INVALID_BLOB));
  EXPECT_EQ(SessionsOpened(), 0);
}

}  // namespace
}  // namespace provhubtest
