// The key object of Provhub.dll under Wine against the real core service (Vaultcore.exe out of
// process) and the simulated chip: keys made by the context (CreateObject type 10) under the
// storage master key, created, wrapped, loaded, read, certified, re-keyed and unloaded through
// their COM methods, on the direct path and through the transport session. Signatures are
// checked with OpenSSL (SM2 with the default user ID over the message, and over the signed
// digest), certify-info against OpenSSL's SM3, and every command's bytes in the simulator's log.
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
#include "alg/ec_operations.h"
#include "alg/sm2.h"
#include "chip_admin.h"
#include "comkit/com_ptr.h"
#include "core_service_link.h"
#include "crypto.h"
#include "e2e_fixture.h"
#include "fake_holders.h"
#include "internal_interfaces.h"
#include "key_commands.h"
#include "migration_commands.h"
#include "new_secret_routine.h"
#include "openssl_ref.h"
#include "provider_command.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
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

const Bytes kUserId = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
constexpr uint32_t kInitSmk = 0x04000000, kInitAuth = 0x1, kInitMigratable = 0x8, kInitSigning = 0x10,
                   kInitStorage = 0x20;

// OpenSSL computes Z from the ID and the public key and e = SM3(Z || message) itself.
bool OpensslVerifyMessage(const Bytes& pub, const Bytes& id, const Bytes& message, const Bytes& sig) {
  const ref::Key key = ref::sm2FromPublic(pub);
  return key && sig.size() == 64 && ref::sm2VerifyMessage(key.get(), id, message, sig);
}


class KeyE2E : public ContextE2E {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenChip(true));
    ASSERT_NO_FATAL_FAILURE(ConnectContext());
    // The test's own link record, for rows the key object does not send (Sign, CertifyKey2).
    ASSERT_NO_FATAL_FAILURE(OpenCore());
    anchor = std::make_shared<provhub::ContextAnchor>();
    anchor->context = ctx.Get();
    link = std::make_unique<provhub::CCoreServiceLink>(core.Get(), anchor);
    smk = NewKey(kInitSmk, vctest::ChipAdmin::kSmkAuth);
  }
  void TearDown() override {
    for (ComPtr<ITCPAKey>& k : keys) {
      UINT32 loaded = 0;
      ComPtr<IProvhubKeyInternal> internal;
      if (k.Get() != smk.Get() && k.As(internal) == S_OK && internal->GetInternalAttrib(4, 0, &loaded) == S_OK &&
          loaded) {
        EXPECT_EQ(k->UnLoadKey(), S_OK);
      }
    }
    keys.clear();
    smk.Reset();
    link.reset();
    CloseContext();
    CloseChip();
  }

  // A key made by the context with the given init flags and usage secret.
  ComPtr<ITCPAKey> NewKey(uint32_t flags, const Bytes& secret) {
    ComPtr<IUnknown> created;
    EXPECT_EQ(ctx->CreateObject(10, flags, created.Put()), S_OK);
    ComPtr<ITCPAKey> key;
    EXPECT_EQ(created.As(key), S_OK);
    if (!key) return key;
    EXPECT_EQ(NewPolicy(secret)->AssignToObject(key.Get()), S_OK);
    keys.push_back(key);
    return key;
  }
  // A signing key created by the chip under the storage master key and loaded.
  ComPtr<ITCPAKey> LoadedSigner(const Bytes& secret, uint32_t flags = kInitSigning | kInitAuth) {
    ComPtr<ITCPAKey> key = NewKey(flags, secret);
    EXPECT_EQ(key->CreateKey(smk.Get(), nullptr), S_OK);
    EXPECT_EQ(key->LoadKey(smk.Get()), S_OK);
    return key;
  }
  static Bytes Data(ITCPAKey* key, uint32_t flag, uint32_t sub) {
    ComPtr<ITCPAAttrib> a;
    EXPECT_EQ(ComPtr<ITCPAKey>(key).As(a), S_OK);
    UINT32 n = 0;
    BYTE* p = nullptr;
    const HRESULT hr = a->GetAttribData(flag, sub, &n, &p);
    Bytes out(p, p + (hr == S_OK && p ? n : 0));
    CoTaskMemFree(p);
    return out;
  }
  static Bytes PubKey(ITCPAKey* key, HRESULT expect = S_OK) {
    UINT32 n = 7;
    BYTE* p = reinterpret_cast<BYTE*>(1);
    EXPECT_EQ(key->GetPubKey(&n, &p), expect);
    Bytes out(p, p + (p ? n : 0));
    if (expect != S_OK) {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(p, nullptr);
    }
    CoTaskMemFree(p);
    return out;
  }
  static uint32_t Handle(ITCPAKey* key) {
    ComPtr<IProvhubKeyInternal> internal;
    UINT32 h = 0;
    EXPECT_EQ(ComPtr<ITCPAKey>(key).As(internal), S_OK);
    EXPECT_EQ(internal->GetInternalAttrib(1, 0, &h), S_OK);
    return h;
  }
  // TCM_Sign of a 32-byte value by the key, through the core service, in a session on the key.
  uint32_t Sign(ITCPAKey* key, const Bytes& value, Bytes& sig) {
    provhub::PolicyAuthority auth(*link, key);
    provhub::ProviderRow c(tcm::TCM_ORD_Sign);
    c.Key(Handle(key)).Sized(value.data(), value.size()).Session(provhub::KeyEntity(Handle(key)), &auth)
        .Call([value](ITCSBase& cs, provhub::DirectCall& call) -> uint32_t {
          ComPtr<ITCSCryptography> crypt;
          if (ComPtr<ITCSBase>(&cs).As(crypt) != S_OK) return tcm::TSP_E_INTERNAL_ERROR;
          Bytes v = value;
          UINT32 n = 0;
          BYTE* out = nullptr;
          HRESULT hr = crypt->Tcsip_Sign(call.keys[0], UINT32(v.size()), v.data(), call.auth[0], &n, &out);
          if (hr == S_OK) call.outputs.sized32(out, n);
          CoTaskMemFree(out);
          return static_cast<uint32_t>(hr);
        })
        .Read([&sig](tcm::Reader& r, const provhub::CommandAnswer&) {
          return r.sized32(sig) ? 0u : tcm::TSP_E_INTERNAL_ERROR;
        });
    return provhub::RunProviderCommand(*link, c);
  }
  // Signs SM3(Z || message) with the user ID: e from the provider's software SM2, the signature
  // from the chip. OpenSSL checks it over the message (its own Z) and over e; both fail for a
  // tampered message.
  void ExpectSignsFor(ITCPAKey* key, const Bytes& pub) {
    const Bytes message = crypto::random(100);
    ASSERT_EQ(sm2_init_curve(), 0);
    Bytes e(32);
    size_t eSize = e.size();
    ASSERT_EQ(sm2_digest_for_sign(message.data(), message.size(), kUserId.data(), kUserId.size(), pub.data(),
                                  pub.size(), e.data(), &eSize),
              0);
    ASSERT_EQ(eSize, 32u);
    Bytes sig;
    ASSERT_EQ(Sign(key, e, sig), 0u);
    EXPECT_TRUE(OpensslVerifyMessage(pub, kUserId, message, sig));
    EXPECT_TRUE(crypto::sm2VerifyRaw(pub, e, sig));
    EXPECT_EQ(sm2_verify(e.data(), e.size(), sig.data(), sig.size(), pub.data(), pub.size()), 0);
    Bytes tampered = message;
    tampered[5] ^= 0x20;
    Bytes e2 = e;
    e2[0] ^= 1;
    EXPECT_FALSE(OpensslVerifyMessage(pub, kUserId, tampered, sig));
    EXPECT_FALSE(crypto::sm2VerifyRaw(pub, e2, sig));
    EXPECT_NE(sm2_verify(e2.data(), e2.size(), sig.data(), sig.size(), pub.data(), pub.size()), 0);
  }

  std::shared_ptr<provhub::ContextAnchor> anchor;
  std::unique_ptr<provhub::CCoreServiceLink> link;
  ComPtr<ITCPAKey> smk;
  std::vector<ComPtr<ITCPAKey>> keys;  // unloaded when the test ends
};

TEST_F(KeyE2E, TheContextMakesKeysFromInitFlags) {
  // The storage master key: the fixed handle, loaded from the start; the type nibble is ignored.
  ComPtr<IUnknown> created;
  ASSERT_EQ(ctx->CreateObject(10, kInitSmk | kInitSigning, created.Put()), S_OK);
  ComPtr<IProvhubKeyInternal> internal;
  ASSERT_EQ(created.As(internal), S_OK);
  UINT32 v = 0;
  EXPECT_EQ(internal->GetInternalAttrib(1, 0, &v), S_OK);
  EXPECT_EQ(v, provhub::HeldHandle(tcm::TCM_KH_SMK));
  EXPECT_EQ(internal->GetInternalAttrib(4, 0, &v), S_OK);
  EXPECT_EQ(v, 1u);
  // A signing key that needs authorisation; an SMS4 key has no signature scheme.
  struct Row {
    uint32_t flags, sub, value;
    HRESULT rc;
  } rows[] = {{kInitSigning | kInitAuth, 0x100, 0x10, S_OK}, {kInitSigning | kInitAuth, 0x300, 5, S_OK},
              {kInitSigning | kInitAuth, 0x580, 1, S_OK},    {0, 0x100, 0x11, S_OK},
              {0x80, 0x80, 128, S_OK},                       {0x80, 0x300, 0, Code(tcm::TSP_E_INVALID_OBJ_ACCESS)},
              {kInitMigratable, 0x400, 1, S_OK}};
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.flags << " " << r.sub);
    ASSERT_EQ(ctx->CreateObject(10, r.flags, created.Put()), S_OK);
    ComPtr<ITCPAAttrib> a;
    ASSERT_EQ(created.As(a), S_OK);
    UINT32 got = 0xFFFF;
    EXPECT_EQ(a->GetAttribUint32(0x80, r.sub, &got), r.rc);
    if (r.rc == S_OK) {
      EXPECT_EQ(got, r.value);
    }
  }
  // Policies: the key answers its own; type 3 is refused.
  ComPtr<ITCPAAuth> auth;
  ASSERT_EQ(created.As(auth), S_OK);
  ComPtr<ITCPAPolicy> policy;
  EXPECT_EQ(auth->GetPolicyObject(3, policy.Put()), Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(auth->GetPolicyObject(2, policy.Put()), S_OK);
  EXPECT_TRUE(policy);  // the connected context's default migration policy
  ComPtr<ITCPAPolicy> usage = NewPolicy(Bytes(32, 3));
  ASSERT_EQ(usage->AssignToObject(created.Get()), S_OK);
  ASSERT_EQ(auth->GetPolicyObject(1, policy.Put()), S_OK);
  EXPECT_EQ(policy.Get(), usage.Get());
  // An imported SM2 private key over 32 bytes is refused.
  ComPtr<ITCPAAttrib> a;
  ASSERT_EQ(created.As(a), S_OK);
  Bytes longKey(33, 1);
  EXPECT_EQ(a->SetAttribData(0x40, 66, 33, longKey.data()), Code(tcm::TSP_E_INVALID_ATTRIB_DATA));
}

TEST_F(KeyE2E, ACreatedSigningKeyLoadsShowsItsPublicKeyAndSignsWhatOpensslVerifies) {
  ComPtr<ITCPAKey> signer = NewKey(kInitSigning | kInitAuth, Bytes(32, 0x5A));
  PubKey(signer.Get(), Code(tcm::TSP_E_KEY_NOT_LOADED));
  EXPECT_EQ(signer->UnLoadKey(), Code(tcm::TSP_E_KEY_NOT_LOADED));
  ASSERT_EQ(signer->CreateKey(smk.Get(), nullptr), S_OK);
  const Bytes blob = Data(signer.Get(), 0x40, 8);
  ASSERT_EQ(signer->LoadKey(smk.Get()), S_OK);
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(signer->LoadKey(smk.Get()), S_OK);  // loaded already: nothing sent
  EXPECT_TRUE(sim.log().empty());
  const Bytes pub = PubKey(signer.Get());
  ASSERT_EQ(pub.size(), 65u);
  EXPECT_EQ(pub, vctest::PublicKeyOf(blob));
  ExpectSignsFor(signer.Get(), pub);
  EXPECT_EQ(signer->UnLoadKey(), S_OK);
  EXPECT_EQ(signer->UnLoadKey(), Code(tcm::TSP_E_KEY_NOT_LOADED));
  EXPECT_EQ(smk->UnLoadKey(), S_OK);  // the storage master key is never unloaded
}

TEST_F(KeyE2E, AKeyImportedWithAKnownPrivateKeySignsForThePublicKeyOpensslComputes) {
  Bytes priv, pub;
  ASSERT_TRUE(crypto::sm2Generate(priv, pub));
  ComPtr<ITCPAKey> key = NewKey(kInitSigning | kInitAuth | kInitMigratable, Bytes(32, 0x33));
  ComPtr<ITCPAAttrib> a;
  ASSERT_EQ(key.As(a), S_OK);
  ASSERT_EQ(a->SetAttribData(0x40, 66, 32, priv.data()), S_OK);
  ASSERT_EQ(key->WrapKey(smk.Get(), nullptr), S_OK);
  EXPECT_EQ(vctest::PublicKeyOf(Data(key.Get(), 0x40, 8)), pub);
  ASSERT_EQ(key->LoadKey(smk.Get()), S_OK);
  EXPECT_EQ(PubKey(key.Get()), pub);
  ExpectSignsFor(key.Get(), pub);
}

TEST_F(KeyE2E, ChangeAuthTheNewSecretWorksTheOldIsRefusedAndARefusalHandsNothingOut) {
  const Bytes oldSecret(32, 0x41), newSecret(32, 0x42);
  ComPtr<ITCPAKey> key = LoadedSigner(oldSecret);
  ComPtr<ITCPAAuth> auth;
  ASSERT_EQ(key.As(auth), S_OK);
  ComPtr<ITCPAPolicy> oldPolicy;
  ASSERT_EQ(auth->GetPolicyObject(1, oldPolicy.Put()), S_OK);

  // A refusal: the key's policy holds a wrong current secret; the chip refuses the second session.
  ComPtr<ITCPAPolicy> wrong = NewPolicy(Bytes(32, 0x99)), fresh = NewPolicy(newSecret);
  ASSERT_EQ(wrong->AssignToObject(key.Get()), S_OK);
  const Bytes blobBefore = Data(key.Get(), 0x40, 8);
  EXPECT_EQ(auth->ChangeAuth(smk.Get(), fresh.Get()), Code(tcm::TCM_AUTH2FAIL));
  EXPECT_EQ(Data(key.Get(), 0x40, 8), blobBefore);
  ComPtr<ITCPAPolicy> held;
  ASSERT_EQ(auth->GetPolicyObject(1, held.Put()), S_OK);
  EXPECT_EQ(held.Get(), wrong.Get());
  EXPECT_EQ(auth->ChangeAuth(nullptr, fresh.Get()), Code(tcm::TSP_E_BAD_PARAMETER));

  ASSERT_EQ(oldPolicy->AssignToObject(key.Get()), S_OK);
  ASSERT_EQ(auth->ChangeAuth(smk.Get(), fresh.Get()), S_OK);
  ASSERT_EQ(auth->GetPolicyObject(1, held.Put()), S_OK);
  EXPECT_EQ(held.Get(), fresh.Get());
  EXPECT_NE(Data(key.Get(), 0x40, 40), vctest::PrivatePartOf(blobBefore));
  // The new blob carries the new secret: loaded again, it signs with it and refuses the old one.
  ASSERT_EQ(key->UnLoadKey(), S_OK);
  ASSERT_EQ(key->LoadKey(smk.Get()), S_OK);
  const Bytes pub = PubKey(key.Get());
  ExpectSignsFor(key.Get(), pub);
  ASSERT_EQ(oldPolicy->AssignToObject(key.Get()), S_OK);
  Bytes sig;
  EXPECT_EQ(Sign(key.Get(), crypto::random(32), sig), tcm::TCM_AUTHFAIL);
  EXPECT_TRUE(sig.empty());
}

// The storage master key's secret is changed by the owner (ChangeAuthOwner, entity type 4, no
// handle): the new secret authorises a key made under it, and the owner changes it back.
// Commands that need a secret the key cannot give are refused before anything is sent: ChangeAuth
// of a key that needs no authorisation (0x3111), CreateKey under a parent whose secret cannot be
// read (0x310E).
TEST_F(KeyE2E, ChangeAuthAndCreateKeyRefuseKeysWithoutTheirSecrets) {
  ComPtr<ITCPAKey> noAuth = NewKey(kInitSigning, Bytes(32, 0));
  ComPtr<ITCPAAttrib> noAuthAttrib;
  ASSERT_EQ(noAuth.As(noAuthAttrib), S_OK);
  ASSERT_EQ(noAuthAttrib->SetAttribUint32(0x80, 0x200, 0), S_OK);  // authorisation data usage: never
  ASSERT_EQ(noAuth->CreateKey(smk.Get(), nullptr), S_OK);
  ASSERT_EQ(noAuth->LoadKey(smk.Get()), S_OK);
  ComPtr<ITCPAAuth> noAuthAuth;
  ASSERT_EQ(noAuth.As(noAuthAuth), S_OK);

  ComPtr<ITCPAKey> parent = LoadedSigner(Bytes(32, 0x5C), kInitStorage | kInitAuth);
  ComPtr<ITCPAAuth> parentAuth;
  ASSERT_EQ(parent.As(parentAuth), S_OK);
  ComPtr<ITCPAPolicy> parentPolicy;
  ASSERT_EQ(parentAuth->GetPolicyObject(1, parentPolicy.Put()), S_OK);
  ASSERT_EQ(parentPolicy->FlushSecret(), S_OK);
  ComPtr<ITCPAKey> child = NewKey(kInitSigning | kInitAuth, Bytes(32, 0x5D));
  const Bytes emptyBlob = Data(child.Get(), 0x40, 8);

  struct Row {
    const char* name;
    std::function<HRESULT()> run;
    HRESULT rc;
  } rows[] = {
      {"ChangeAuth of a key that needs no authorisation",
       [&] { return noAuthAuth->ChangeAuth(smk.Get(), NewPolicy(Bytes(32, 0x5E)).Get()); },
       Code(tcm::TSP_E_AUTH_REQUIRED)},
      {"CreateKey under a parent whose secret cannot be read", [&] { return child->CreateKey(parent.Get(), nullptr); },
       Code(tcm::TSP_E_KEY_NOT_LOADED)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(sim.clearLog());
    EXPECT_EQ(row.run(), row.rc);
    EXPECT_TRUE(sim.log().empty());
  }
  EXPECT_EQ(Data(child.Get(), 0x40, 8), emptyBlob);
}

// CreateKey and ChangeAuth send the key's new secret through the parent's policy routine: an
// application's routine for new secrets replaces the provider's, and the secret it chose (not the
// one the key's policy carries) is the one the chip then checks when the key signs.
TEST_F(KeyE2E, CreateKeyAndChangeAuthSendTheNewSecretThroughTheApplicationsRoutine) {
  NewSecretRoutine routine{vctest::ChipAdmin::kSmkAuth, crypto::random(32)};
  NewSecretRoutine::Current() = &routine;
  ASSERT_EQ(NewSecretRoutine::Install(ctx.Get(), smk.Get(), vctest::ChipAdmin::kSmkAuth), S_OK);
  const Bytes value = crypto::random(32);
  Bytes sig;
  ComPtr<ITCPAKey> key = NewKey(kInitSigning | kInitAuth, crypto::random(32));
  ASSERT_EQ(key->CreateKey(smk.Get(), nullptr), S_OK);
  EXPECT_EQ(routine.calls, 1);
  EXPECT_EQ(routine.flag, 1u);
  EXPECT_EQ(routine.holder, static_cast<IUnknown*>(key.Get()));
  ASSERT_EQ(key->LoadKey(smk.Get()), S_OK);
  EXPECT_EQ(Sign(key.Get(), value, sig), tcm::TCM_AUTHFAIL) << "the carried secret is not the key's";
  ASSERT_EQ(NewPolicy(routine.chosen)->AssignToObject(key.Get()), S_OK);
  ASSERT_EQ(Sign(key.Get(), value, sig), 0u);

  routine = NewSecretRoutine{vctest::ChipAdmin::kSmkAuth, crypto::random(32)};
  ComPtr<ITCPAPolicy> next = NewPolicy(crypto::random(32));
  ComPtr<ITCPAAuth> auth;
  ASSERT_EQ(key.As(auth), S_OK);
  ASSERT_EQ(auth->ChangeAuth(smk.Get(), next.Get()), S_OK);
  EXPECT_EQ(routine.calls, 1);
  EXPECT_EQ(routine.flag, 0u);
  EXPECT_EQ(routine.holder, static_cast<IUnknown*>(next.Get()));
  ASSERT_EQ(key->UnLoadKey(), S_OK);
  ASSERT_EQ(key->LoadKey(smk.Get()), S_OK);
  EXPECT_EQ(Sign(key.Get(), value, sig), tcm::TCM_AUTHFAIL);
  ASSERT_EQ(NewPolicy(routine.chosen)->AssignToObject(key.Get()), S_OK);
  EXPECT_EQ(Sign(key.Get(), value, sig), 0u);
  NewSecretRoutine::Current() = nullptr;
}

TEST_F(KeyE2E, ChangeAuthOfTheStorageMasterKeyGoesThroughTheOwner) {
  ComPtr<FakeHolder> owner = FakeHolder::Make(FakeHolder::Kind::Tcm);
  ASSERT_EQ(NewPolicy(vctest::ChipAdmin::kOwnerAuth)->AssignToObject(owner->Unknown()), S_OK);
  ComPtr<ITCPAAuth> smkAuth;
  ASSERT_EQ(smk.As(smkAuth), S_OK);
  const ComPtr<ITCPAPolicy> changed = NewPolicy(Bytes(32, 0xB5)), original = NewPolicy(vctest::ChipAdmin::kSmkAuth);
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(smkAuth->ChangeAuth(owner->Unknown(), changed.Get()), S_OK);
  bool sent = false;
  for (const tcmtest::LoggedRequest& e : sim.log()) {
    if (tcmtest::OrdinalOf(e.request) != tcm::TCM_ORD_ChangeAuthOwner) continue;
    sent = true;
    // header, BE16 protocol 4, 32 bytes of new secret, BE16 entity type 4: no handle.
    ASSERT_EQ(e.request.size(), 10u + 2 + 32 + 2 + 36);
    EXPECT_EQ(Bytes(e.request.begin() + 44, e.request.begin() + 46), (Bytes{0x00, 0x04}));
  }
  EXPECT_TRUE(sent);
  ComPtr<ITCPAKey> key = NewKey(kInitSigning | kInitAuth, Bytes(32, 0xB6));
  EXPECT_EQ(key->CreateKey(smk.Get(), nullptr), S_OK);  // under the new secret
  ASSERT_EQ(smkAuth->ChangeAuth(owner->Unknown(), original.Get()), S_OK);
  EXPECT_EQ(key->LoadKey(smk.Get()), S_OK);
  ASSERT_EQ(changed->AssignToObject(smk.Get()), S_OK);  // the old secret no longer opens it
  EXPECT_EQ(NewKey(kInitSigning, Bytes(32, 0))->CreateKey(smk.Get(), nullptr), Code(tcm::TCM_AUTHFAIL));
}

// certify-info: the key's description, SM3 of its public key, the anti-replay value SM3(external
// data), parent PCR status, the key's PCR info.
void ExpectCertifies(const Bytes& info, const Bytes& sig, const Bytes& keyPub, const Bytes& certPub,
                     const Bytes& external) {
  ASSERT_GE(info.size(), 23u + 64 + 5);
  tcm::Reader r(info);
  r.skip(19);
  uint32_t parmSize = 0;
  ASSERT_TRUE(r.u32(parmSize));
  ASSERT_EQ(info.size(), 92u + parmSize + 0);  // no PCR info
  const size_t at = 23 + parmSize;
  EXPECT_EQ(Bytes(info.begin() + long(at), info.begin() + long(at + 32)), crypto::sm3(keyPub));
  EXPECT_EQ(Bytes(info.begin() + long(at + 32), info.begin() + long(at + 64)), crypto::sm3(external));
  EXPECT_TRUE(crypto::sm2VerifyRaw(certPub, crypto::sm3(info), sig));
  Bytes spoiled = info;
  spoiled[at + 40] ^= 1;
  EXPECT_FALSE(crypto::sm2VerifyRaw(certPub, crypto::sm3(spoiled), sig));
}

TEST_F(KeyE2E, CertifyKeyAndCertifyKey2CarryTheDigestOfTheCallersDataAndVerify) {
  ComPtr<ITCPAKey> certifier = LoadedSigner(Bytes(32, 0x61)), key = LoadedSigner(Bytes(32, 0x62));
  const Bytes certPub = PubKey(certifier.Get()), keyPub = PubKey(key.Get());
  Bytes external = crypto::random(48);
  TSM_VALIDATION v{};
  v.ulExternalDataLength = UINT32(external.size());
  v.rgbExternalData = external.data();
  ASSERT_EQ(key->CertifyKey(certifier.Get(), &v), S_OK);
  const Bytes info(v.rgbData, v.rgbData + v.ulDataLength), sig(v.rgbValidationData,
                                                               v.rgbValidationData + v.ulValidationDataLength);
  CoTaskMemFree(v.rgbData);
  CoTaskMemFree(v.rgbValidationData);
  ExpectCertifies(info, sig, keyPub, certPub, external);

  // CertifyKey2: the same certify-info, the key named first.
  provhub::PolicyAuthority certAuth(*link, certifier.Get()), keyAuth(*link, key.Get());
  Bytes info2, sig2;
  const Bytes nonce = crypto::sm3(external);
  ASSERT_EQ(provhub::RunProviderCommand(*link, provhub::CertifyKeyRow(tcm::TCM_ORD_CertifyKey2, Handle(certifier.Get()),
                                                                      Handle(key.Get()), nonce.data(), &certAuth,
                                                                      &keyAuth, info2, sig2)),
            0u);
  EXPECT_EQ(info2, info);
  ExpectCertifies(info2, sig2, keyPub, certPub, external);

  // Only the certifying key needing authorisation: refused before anything is sent.
  ComPtr<ITCPAKey> open = NewKey(kInitSigning, Bytes(32, 0));
  ComPtr<ITCPAAttrib> openAttrib;
  ASSERT_EQ(open.As(openAttrib), S_OK);
  ASSERT_EQ(openAttrib->SetAttribUint32(0x80, 0x580, 0), S_OK);  // needs no authorisation
  ASSERT_EQ(open->CreateKey(smk.Get(), nullptr), S_OK);
  ASSERT_EQ(open->LoadKey(smk.Get()), S_OK);
  ASSERT_TRUE(sim.clearLog());
  TSM_VALIDATION w{};
  EXPECT_EQ(open->CertifyKey(certifier.Get(), &w), Code(tcm::TSP_E_AUTH_FAIL));
  EXPECT_TRUE(sim.log().empty());
  EXPECT_EQ(w.rgbData, nullptr);
}

// Every command of the key object on both paths: the same inner command, accepted, with its
// sessions opened and closed on the command's path, and the same result. Left out of the
// comparison: the bytes a session makes (new secrets under its pad, different in every session)
// and the chip's handle of a key loaded anew on each path.
TEST_F(KeyE2E, EveryCommandSendsTheSameCommandOnBothPaths) {
  ComPtr<ITCPAKey> certifier = LoadedSigner(Bytes(32, 0x71));
  Bytes priv, pub;
  ASSERT_TRUE(crypto::sm2Generate(priv, pub));
  ComPtr<ITCPAKey> maker = NewKey(kInitSigning | kInitAuth, Bytes(32, 0x72));
  ASSERT_EQ(maker->CreateKey(smk.Get(), nullptr), S_OK);
  const Bytes blob = Data(maker.Get(), 0x40, 8);
  OpenTransport(false);
  ComPtr<ITCPAKey> current;  // the key the steps work on, loaded anew from the same blob on each path
  const Bytes external = crypto::random(20);
  const ComPtr<ITCPAPolicy> fresh = NewPolicy(Bytes(32, 0x73));
  struct Row {
    std::string name;
    uint32_t ordinal;
    size_t sessions;
    size_t maskAt, maskSize;  // bytes after the command's header left out of the comparison
    std::function<HRESULT(Bytes& result)> run;
  };
  const std::vector<Row> rows = {
      {"create a key", tcm::TCM_ORD_CreateWrapKey, 1, 4, 64,
       [&](Bytes&) { return NewKey(kInitSigning | kInitAuth, Bytes(32, 0x72))->CreateKey(smk.Get(), nullptr); }},
      {"load a key", tcm::TCM_ORD_LoadKey, 1, 0, 0,
       [&](Bytes&) {
         current = NewKey(0, Bytes(32, 0x72));
         ComPtr<ITCPAAttrib> a;
         EXPECT_EQ(current.As(a), S_OK);
         Bytes b = blob;
         EXPECT_EQ(a->SetAttribData(0x40, 8, UINT32(b.size()), b.data()), S_OK);
         return current->LoadKey(smk.Get());
       }},
      {"read its public key", tcm::TCM_ORD_GetPubKey, 1, 0, 4,
       [&](Bytes& result) {
         UINT32 n = 0;
         BYTE* p = nullptr;
         HRESULT hr = current->GetPubKey(&n, &p);
         result.assign(p, p + (p ? n : 0));
         CoTaskMemFree(p);
         return hr;
       }},
      {"certify it", tcm::TCM_ORD_CertifyKey, 2, 4, 4,
       [&](Bytes& result) {
         TSM_VALIDATION v{};
         Bytes e = external;
         v.ulExternalDataLength = UINT32(e.size());
         v.rgbExternalData = e.data();
         HRESULT hr = current->CertifyKey(certifier.Get(), &v);
         result.assign(v.rgbData, v.rgbData + v.ulDataLength);
         CoTaskMemFree(v.rgbData);
         CoTaskMemFree(v.rgbValidationData);
         return hr;
       }},
      {"change its secret", tcm::TCM_ORD_ChangeAuth, 2, 6, 32,
       [&](Bytes&) {
         ComPtr<ITCPAAuth> auth;
         EXPECT_EQ(current.As(auth), S_OK);
         return auth->ChangeAuth(smk.Get(), fresh.Get());
       }},
      {"unload it", tcm::TCM_ORD_FlushSpecific, 0, 0, 4, [&](Bytes&) { return current->UnLoadKey(); }},
      {"wrap a known key", tcm::TCM_ORD_WrapKey, 1, 4, 64,
       [&](Bytes&) {
         ComPtr<ITCPAKey> k = NewKey(kInitSigning | kInitAuth | kInitMigratable, Bytes(32, 0x74));
         ComPtr<ITCPAAttrib> a;
         EXPECT_EQ(k.As(a), S_OK);
         EXPECT_EQ(a->SetAttribData(0x40, 66, 32, priv.data()), S_OK);
         return k->WrapKey(smk.Get(), nullptr);
       }},
  };
  std::vector<Bytes> sent[2], results[2];
  for (int wrapped = 0; wrapped < 2; ++wrapped) {
    SCOPED_TRACE(wrapped ? "transport" : "direct");
    SelectPath(wrapped == 1);
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      ASSERT_TRUE(sim.clearLog());
      Bytes result;
      ASSERT_EQ(row.run(result), S_OK);
      results[wrapped].push_back(result);
      int creates = 0, terminates = 0, commands = 0;
      Bytes cmd;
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
          cmd = CommandOf(e, row.sessions);
        }
      }
      EXPECT_EQ(commands, 1);
      EXPECT_EQ(creates, int(row.sessions));
      EXPECT_EQ(terminates, int(row.sessions));
      ASSERT_GE(cmd.size(), 10 + row.maskAt + row.maskSize);
      std::fill(cmd.begin() + long(10 + row.maskAt), cmd.begin() + long(10 + row.maskAt + row.maskSize), 0);
      sent[wrapped].push_back(cmd);
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    EXPECT_EQ(sent[0][i], sent[1][i]);
    EXPECT_EQ(results[0][i], results[1][i]);
  }
  EXPECT_EQ(results[0][2], vctest::PublicKeyOf(blob));
  SelectPath(false);
  CloseTransport();
}

TEST_F(KeyE2E, WithTransportEncryptionTheLogShowsOnlyWrappedCommands) {
  ComPtr<ITCPAKey> certifier = LoadedSigner(Bytes(32, 0x81));
  ComPtr<ITCPAKey> key = NewKey(kInitSigning | kInitAuth, Bytes(32, 0x82));
  OpenTransport(true);
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(key->CreateKey(smk.Get(), nullptr), S_OK);
  ASSERT_EQ(key->LoadKey(smk.Get()), S_OK);
  const Bytes pub = PubKey(key.Get());
  Bytes external = crypto::random(16);
  TSM_VALIDATION v{};
  v.ulExternalDataLength = UINT32(external.size());
  v.rgbExternalData = external.data();
  ASSERT_EQ(key->CertifyKey(certifier.Get(), &v), S_OK);
  const Bytes info(v.rgbData, v.rgbData + v.ulDataLength);
  CoTaskMemFree(v.rgbData);
  CoTaskMemFree(v.rgbValidationData);
  ASSERT_EQ(key->UnLoadKey(), S_OK);
  const Bytes nonce = crypto::sm3(external);
  const std::vector<tcmtest::LoggedRequest> log = sim.log();
  EXPECT_GE(log.size(), 12u);
  for (const tcmtest::LoggedRequest& e : log) {
    EXPECT_EQ(tcmtest::OrdinalOf(e.request), tcm::TCM_ORD_ExecuteTransport);
    // Neither the anti-replay value nor the public key crosses in clear.
    EXPECT_EQ(std::search(e.request.begin(), e.request.end(), nonce.begin(), nonce.end()), e.request.end());
    EXPECT_EQ(std::search(e.answer.begin(), e.answer.end(), pub.begin() + 1, pub.begin() + 33), e.answer.end());
  }
  SelectPath(false);
  CloseTransport();
}

TEST_F(KeyE2E, AReplyHmacThatDoesNotVerifyHandsNothingOutAndStillClosesTheSession) {
  ComPtr<ITCPAKey> certifier = LoadedSigner(Bytes(32, 0x91)), key = LoadedSigner(Bytes(32, 0x92));
  struct Row {
    std::string name;
    uint32_t ordinal;
    std::function<HRESULT(bool& nothing)> run;
  };
  ComPtr<ITCPAKey> created = NewKey(kInitSigning | kInitAuth, Bytes(32, 0x93));
  const Bytes emptyBlob = Data(created.Get(), 0x40, 8);
  const std::vector<Row> rows = {
      {"GetPubKey", tcm::TCM_ORD_GetPubKey,
       [&](bool& nothing) {
         UINT32 n = 5;
         BYTE* p = reinterpret_cast<BYTE*>(1);
         HRESULT hr = key->GetPubKey(&n, &p);
         nothing = n == 0 && p == nullptr;
         return hr;
       }},
      {"CertifyKey", tcm::TCM_ORD_CertifyKey,
       [&](bool& nothing) {
         TSM_VALIDATION v{};
         HRESULT hr = key->CertifyKey(certifier.Get(), &v);
         nothing = !v.rgbData && !v.ulDataLength && !v.rgbValidationData && !v.ulValidationDataLength;
         return hr;
       }},
      {"CreateKey", tcm::TCM_ORD_CreateWrapKey,
       [&](bool& nothing) {
         HRESULT hr = created->CreateKey(smk.Get(), nullptr);
         nothing = Data(created.Get(), 0x40, 8) == emptyBlob;
         return hr;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(sim.clearLog());
    ASSERT_TRUE(sim.setFault(tcmsim::Fault::SpoilReplyHmac, 1));
    bool nothing = false;
    EXPECT_EQ(row.run(nothing), Code(tcm::TSP_E_AUTH_FAIL));
    EXPECT_TRUE(nothing);
    int creates = 0, terminates = 0;
    for (const tcmtest::LoggedRequest& e : sim.log()) {
      const uint32_t ordinal = tcmtest::OrdinalOf(e.request);
      if (ordinal == tcm::TCM_ORD_Startup) continue;
      EXPECT_EQ(AnswerCode(e), 0u) << std::hex << ordinal;  // every close accepted at N + 1
      creates += ordinal == tcm::TCM_ORD_APCreate;
      terminates += ordinal == tcm::TCM_ORD_APTerminate;
    }
    EXPECT_GE(creates, 1);
    EXPECT_EQ(terminates, creates);
  }
  ASSERT_TRUE(sim.setFault(tcmsim::Fault::None, 0));
}

// A load the chip carried out but whose answer is then refused (a reply HMAC that does not
// verify on the direct path, a transport authorisation that fails on the wrapped one) leaves no
// key behind: the key the chip loaded is flushed again, by the handle its answer named. The
// wrapped case loads under a storage key made without authorisation (authorisation-data usage
// 0), so that the wrapped LoadKey is the first answer with an HMAC to spoil.
TEST_F(KeyE2E, ALoadWhoseAnswerIsRefusedFlushesTheKeyTheChipLoaded) {
  ComPtr<ITCPAKey> openParent = NewKey(kInitStorage, Bytes(32, 0));
  ComPtr<ITCPAAttrib> openAttrib;
  ASSERT_EQ(openParent.As(openAttrib), S_OK);
  ASSERT_EQ(openAttrib->SetAttribUint32(0x80, 0x580, 0), S_OK);
  ASSERT_EQ(openParent->CreateKey(smk.Get(), nullptr), S_OK);
  ASSERT_EQ(openParent->LoadKey(smk.Get()), S_OK);
  struct Case {
    const char* name;
    bool wrapped, byBlob;  // byBlob: the context's LoadKeyByBlob, which loads a new key object
    ITCPAKey* parent;
    HRESULT rc;
  } cases[] = {{"direct, a session on the parent", false, false, smk.Get(), Code(tcm::TSP_E_AUTH_FAIL)},
               {"LoadKeyByBlob, a session on the parent", false, true, smk.Get(), Code(tcm::TSP_E_AUTH_FAIL)},
               {"wrapped, no session", true, false, openParent.Get(), Code(tcm::TSP_E_TRANS_AUTHFAIL)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ComPtr<ITCPAKey> key = NewKey(kInitSigning | kInitAuth, Bytes(32, 0x3C));
    ASSERT_EQ(key->CreateKey(c.parent, nullptr), S_OK);
    if (c.wrapped) {
      ASSERT_NO_FATAL_FAILURE(OpenTransport(false));
    }
    ASSERT_TRUE(sim.clearLog());
    ASSERT_TRUE(sim.setFault(tcmsim::Fault::SpoilReplyHmac, 1));
    if (c.byBlob) {
      Bytes blob = Data(key.Get(), 0x40, 8);
      ComPtr<IUnknown> loaded;
      EXPECT_EQ(ctx->LoadKeyByBlob(c.parent, UINT32(blob.size()), blob.data(), loaded.Put()), c.rc);
      ComPtr<ITCPAKey> byBlob;
      ASSERT_EQ(loaded.As(byBlob), S_OK);  // handed out, not loaded
      EXPECT_EQ(Handle(byBlob.Get()), 0u);
    } else {
      EXPECT_EQ(key->LoadKey(c.parent), c.rc);
    }
    ASSERT_TRUE(sim.setFault(tcmsim::Fault::None, 0));
    EXPECT_EQ(Handle(key.Get()), 0u);
    // One flush of a key after the load; on the direct path its handle is the one the load's
    // answer named (a wrapped answer is not taken apart here).
    const std::vector<tcmtest::LoggedRequest> loads = Logged(tcm::TCM_ORD_LoadKey);
    const std::vector<tcmtest::LoggedRequest> flushes = Logged(tcm::TCM_ORD_FlushSpecific);
    ASSERT_EQ(loads.size(), 1u);
    ASSERT_EQ(flushes.size(), 1u) << "the loaded key is flushed once";
    EXPECT_GT(flushes[0].sequence, loads[0].sequence);
    const Bytes flush = CommandOf(flushes[0], 0);
    ASSERT_GE(flush.size(), 18u);
    EXPECT_EQ(Bytes(flush.begin() + 14, flush.begin() + 18), (Bytes{0, 0, 0, 1})) << "a key is flushed";
    if (!c.wrapped) {
      ASSERT_GE(loads[0].answer.size(), 14u);
      EXPECT_EQ(AnswerCode(loads[0]), 0u);
      EXPECT_EQ(Bytes(flush.begin() + 10, flush.begin() + 14), Bytes(loads[0].answer.begin() + 10, loads[0].answer.begin() + 14))
          << "the flushed handle is the one the load answered";
    }
    EXPECT_EQ(AnswerCode(flushes[0]), 0u);
    if (c.wrapped) {
      SelectPath(false);
    }
    // The key loads normally afterwards.
    EXPECT_EQ(key->LoadKey(c.parent), S_OK);
  }
}

// The link record's key helpers read a real key object: its parameters and tdTCM_PUBKEY as the
// chip's blob holds them (split by the test's own parser), its encrypted part by the key's kind.
TEST_F(KeyE2E, TheLinkReadsAKeysParametersPublicBlobAndEncryptedPart) {
  ComPtr<ITCPAKey> key = LoadedSigner(Bytes(32, 0xA1));
  const Bytes blob = Data(key.Get(), 0x40, 8);
  const Bytes pubStruct = vctest::PublicStructOf(blob);
  ASSERT_FALSE(pubStruct.empty());
  Bytes got;
  EXPECT_EQ(provhub::CCoreServiceLink::GetKeyPublicBlob(key.Get(), got), 0u);
  EXPECT_EQ(got, pubStruct);
  EXPECT_EQ(provhub::CCoreServiceLink::GetKeyParams(key.Get(), got), 0u);
  EXPECT_EQ(got, Bytes(pubStruct.begin(), pubStruct.end() - 4 - 65));
  provhub::SecureBytes part;
  EXPECT_EQ(provhub::CCoreServiceLink::GetKeyBlobAttrib(key.Get(), part), 0u);
  EXPECT_EQ(Bytes(part.data(), part.data() + part.size()), vctest::PrivatePartOf(blob));
  const Bytes other(77, 0x5C);
  EXPECT_EQ(provhub::CCoreServiceLink::SetKeyBlobAttrib(key.Get(), other.data(), other.size()), 0u);
  EXPECT_EQ(Data(key.Get(), 0x40, 40), other);
  // An SMS4 key has no public blob; its encrypted part is the symmetric one.
  ComPtr<ITCPAKey> sms4 = NewKey(0x80, Bytes(32, 0));
  EXPECT_EQ(provhub::CCoreServiceLink::GetKeyPublicBlob(sms4.Get(), got), tcm::TSP_E_INVALID_OBJ_ACCESS);
  EXPECT_EQ(provhub::CCoreServiceLink::SetKeyBlobAttrib(sms4.Get(), other.data(), other.size()), 0u);
  EXPECT_EQ(Data(sms4.Get(), 0x40, 56), other);
  // Not a key: nothing read.
  EXPECT_EQ(provhub::CCoreServiceLink::GetKeyParams(NewPolicy(Bytes(32, 0)).Get(), got),
            tcm::TSP_E_INTERNAL_ERROR);
}

TEST_F(KeyE2E, LoadKeyByBlobLoadsAKeyUnderItsParent) {
  ComPtr<ITCPAKey> maker = NewKey(kInitSigning, Bytes(32, 0));
  ASSERT_EQ(maker->CreateKey(smk.Get(), nullptr), S_OK);
  Bytes blob = Data(maker.Get(), 0x40, 8);
  ComPtr<IUnknown> loaded;
  ASSERT_EQ(ctx->LoadKeyByBlob(smk.Get(), UINT32(blob.size()), blob.data(), loaded.Put()), S_OK);
  ComPtr<ITCPAKey> key;
  ASSERT_EQ(loaded.As(key), S_OK);
  keys.push_back(key);
  EXPECT_EQ(PubKey(key.Get()), vctest::PublicKeyOf(blob));
  Bytes bad = blob;
  bad[0] = 0x14;
  EXPECT_EQ(ctx->LoadKeyByBlob(smk.Get(), UINT32(bad.size()), bad.data(), loaded.Put()),
            Code(tcm::TSP_E_INVALID_ATTRIB_DATA));
}


// ---- migration ------------------------------------------------------------------------------------

// The owner object is the TCM object's stand-in (the context of this test has none), so the
// ticket comes from the AuthorizeMigrationKey row the key object runs, with the owner's policy.
class MigrationE2E : public KeyE2E {
 protected:
  // The owner stand-in holds a policy of the provider DLL: let go before COM unloads it.
  void TearDown() override {
    owner.Reset();
    KeyE2E::TearDown();
  }
  Bytes Ticket(ITCPAKey* migrationKey) {
    if (!owner) {
      owner = FakeHolder::Make(FakeHolder::Kind::Tcm);
      EXPECT_EQ(NewPolicy(vctest::ChipAdmin::kOwnerAuth)->AssignToObject(owner->Unknown()), S_OK);
    }
    Bytes pub, ticket;
    EXPECT_EQ(provhub::CCoreServiceLink::GetKeyPublicBlob(migrationKey, pub), 0u);
    provhub::PolicyAuthority ownerAuth(*link, owner->Unknown());
    EXPECT_EQ(provhub::RunProviderCommand(*link, provhub::AuthorizeMigrationKeyRow(tcm::TCM_MS_MIGRATE, pub,
                                                                                   &ownerAuth, ticket)),
              0u);
    return ticket;
  }
  // A migratable signing key under the storage master key, loaded, with a migration secret.
  ComPtr<ITCPAKey> Migratable() {
    ComPtr<ITCPAKey> key = NewKey(kInitSigning | kInitAuth | kInitMigratable, kUsage);
    EXPECT_EQ(NewPolicy(kMigration, 2)->AssignToObject(key.Get()), S_OK);
    EXPECT_EQ(key->CreateKey(smk.Get(), nullptr), S_OK);
    EXPECT_EQ(key->LoadKey(smk.Get()), S_OK);
    return key;
  }
  static ComPtr<ITCPAMigration> Mig(ITCPAKey* key) {
    ComPtr<ITCPAMigration> m;
    EXPECT_EQ(ComPtr<ITCPAKey>(key).As(m), S_OK);
    return m;
  }
  static HRESULT Create(ITCPAKey* key, ITCPAKey* parent, Bytes ticket, Bytes& migrated, Bytes& encSymKey) {
    UINT32 n = 0, m = 0;
    BYTE *p = nullptr, *q = nullptr;
    const HRESULT hr =
        Mig(key)->CreateMigrationBlob(parent, UINT32(ticket.size()), ticket.data(), &n, &p, &m, &q);
    migrated.assign(p, p + (p ? n : 0));
    encSymKey.assign(q, q + (q ? m : 0));
    CoTaskMemFree(p);
    CoTaskMemFree(q);
    return hr;
  }
  // A key object carrying `blob` that receives the converted private part.
  ComPtr<ITCPAKey> Receiver(const Bytes& blob) {
    ComPtr<ITCPAKey> k = NewKey(0, kUsage);
    ComPtr<ITCPAAttrib> a;
    EXPECT_EQ(k.As(a), S_OK);
    Bytes b = blob;
    EXPECT_EQ(a->SetAttribData(0x40, 8, UINT32(b.size()), b.data()), S_OK);
    return k;
  }
  static HRESULT Convert(ITCPAKey* receiver, ITCPAKey* mekt, ITCPAKey* parent, Bytes migrated, Bytes encSymKey) {
    return Mig(receiver)->ConvertMigrationBlob(mekt, parent, UINT32(migrated.size()), migrated.data(),
                                               UINT32(encSymKey.size()), encSymKey.data());
  }
  // The command of `ordinal` in the log since it was cleared, without its session trailers; the
  // sessions opened and closed around it counted.
  Bytes LoggedCommand(uint32_t ordinal, size_t sessions, bool wrapped) {
    int creates = 0, terminates = 0, commands = 0;
    Bytes cmd;
    for (const tcmtest::LoggedRequest& e : sim.log()) {
      const uint32_t inner = tcmtest::OrdinalOf(CommandOf(e, 0));
      EXPECT_EQ(tcmtest::OrdinalOf(e.request) == tcm::TCM_ORD_ExecuteTransport, wrapped) << std::hex << inner;
      EXPECT_EQ(AnswerCode(e), 0u) << std::hex << inner;
      creates += inner == tcm::TCM_ORD_APCreate;
      terminates += inner == tcm::TCM_ORD_APTerminate;
      if (inner == ordinal) {
        ++commands;
        cmd = CommandOf(e, sessions);
      }
    }
    EXPECT_EQ(commands, 1);
    EXPECT_EQ(creates, int(sessions));
    EXPECT_EQ(terminates, int(sessions));
    return cmd;
  }

  const Bytes kUsage = Bytes(32, 0x81), kMigration = Bytes(32, 0x82), kExchange = Bytes(32, 0x83);
  ComPtr<FakeHolder> owner;
};

// A migratable key made under the storage master key is rewrapped for a migration key and
// converted under a second parent: loaded there, it signs for the public key the chip gave for
// the original, as OpenSSL checks. The three commands on both paths send the same inner command
// (the conversion is given the same migration blob on both), with their sessions closed.
TEST_F(MigrationE2E, AKeyMigratedToASecondParentSignsForItsFirstPublicKeyOnBothPaths) {
  ComPtr<ITCPAKey> mekt = NewKey(kInitStorage | kInitAuth, kExchange);
  ASSERT_EQ(mekt->CreateKey(smk.Get(), nullptr), S_OK);
  ASSERT_EQ(mekt->LoadKey(smk.Get()), S_OK);
  ComPtr<ITCPAKey> parent2 = NewKey(kInitStorage | kInitAuth, Bytes(32, 0x84));
  ASSERT_EQ(parent2->CreateKey(smk.Get(), nullptr), S_OK);
  ASSERT_EQ(parent2->LoadKey(smk.Get()), S_OK);
  ComPtr<ITCPAKey> key = Migratable();
  const Bytes pub = PubKey(key.Get());
  const Bytes blob = Data(key.Get(), 0x40, 8);
  ASSERT_EQ(pub.size(), 65u);

  OpenTransport(false);
  Bytes tickets[2], creates[2], converts[2], firstMigrated, firstEncKey;
  for (int wrapped = 0; wrapped < 2; ++wrapped) {
    SCOPED_TRACE(wrapped ? "transport" : "direct");
    SelectPath(wrapped == 1);
    ASSERT_TRUE(sim.clearLog());
    tickets[wrapped] = Ticket(mekt.Get());
    const Bytes authorize = LoggedCommand(tcm::TCM_ORD_AuthorizeMigrationKey, 1, wrapped == 1);
    // The ticket: the migration key's public key structure, the scheme, a check value.
    // The ticket: the migration key's public key structure as sent, the scheme, a check value.
    ASSERT_EQ(tickets[wrapped].size(), authorize.size() - 12 + provhub::kTicketTailSize);
    EXPECT_TRUE(std::equal(authorize.begin() + 12, authorize.end(), tickets[wrapped].begin()));
    ASSERT_TRUE(sim.clearLog());
    Bytes migrated, encSymKey;
    ASSERT_EQ(Create(key.Get(), smk.Get(), tickets[wrapped], migrated, encSymKey), S_OK);
    creates[wrapped] = LoggedCommand(tcm::TCM_ORD_CreateMigrationBlob, 2, wrapped == 1);
    EXPECT_EQ(encSymKey.size(), 113u);
    if (!wrapped) {
      firstMigrated = migrated;
      firstEncKey = encSymKey;
    }
    ASSERT_TRUE(sim.clearLog());
    ComPtr<ITCPAKey> receiver = Receiver(blob);
    ASSERT_EQ(Convert(receiver.Get(), mekt.Get(), parent2.Get(), firstMigrated, firstEncKey), S_OK);
    converts[wrapped] = LoggedCommand(tcm::TCM_ORD_ConvertMigrationBlob, 2, wrapped == 1);
    // Only the encrypted part changed; the receiver loads under the second parent and signs.
    EXPECT_NE(Data(receiver.Get(), 0x40, 40), Data(key.Get(), 0x40, 40));
    EXPECT_EQ(Data(receiver.Get(), 0x40, 16), pub);
    SelectPath(false);
    ASSERT_EQ(receiver->LoadKey(parent2.Get()), S_OK);
    ExpectSignsFor(receiver.Get(), pub);
    // Under the first parent the converted part does not open.
    ComPtr<ITCPAKey> misplaced = Receiver(Data(receiver.Get(), 0x40, 8));
    EXPECT_NE(misplaced->LoadKey(smk.Get()), S_OK);
  }
  EXPECT_EQ(tickets[0], tickets[1]);
  EXPECT_EQ(creates[0], creates[1]);
  EXPECT_EQ(converts[0], converts[1]);
  // The migration type sent is the ticket's scheme field.
  const size_t typeAt = 10 + 4;
  ASSERT_GE(creates[0].size(), typeAt + 2);
  EXPECT_EQ(Bytes(creates[0].begin() + typeAt, creates[0].begin() + typeAt + 2),
            Bytes(tickets[0].end() - 34, tickets[0].end() - 32));
  CloseTransport();
}

// The argument and key checks answer before any command; a wrong migration secret is refused by
// the chip and hands nothing out; a ticket not made by the owner is refused by the chip.
TEST_F(MigrationE2E, BadArgumentsKeysAndSecretsGiveTheirCodesAndHandNothingOut) {
  ComPtr<ITCPAKey> mekt = NewKey(kInitStorage | kInitAuth, kExchange);
  ASSERT_EQ(mekt->CreateKey(smk.Get(), nullptr), S_OK);
  ASSERT_EQ(mekt->LoadKey(smk.Get()), S_OK);
  ComPtr<ITCPAKey> key = Migratable();
  const Bytes ticket = Ticket(mekt.Get());
  ComPtr<ITCPAKey> unloaded = NewKey(kInitSigning | kInitAuth | kInitMigratable, kUsage);
  ASSERT_EQ(unloaded->CreateKey(smk.Get(), nullptr), S_OK);
  ComPtr<ITCPAKey> noAuth = NewKey(kInitSigning | kInitMigratable, kUsage);
  ComPtr<ITCPAAttrib> noAuthAttrib;
  ASSERT_EQ(noAuth.As(noAuthAttrib), S_OK);
  ASSERT_EQ(noAuthAttrib->SetAttribUint32(0x80, 0x200, 0), S_OK);  // authorisation data usage: never
  ASSERT_EQ(noAuth->CreateKey(smk.Get(), nullptr), S_OK);
  ASSERT_EQ(noAuth->LoadKey(smk.Get()), S_OK);
  Bytes forged = ticket;
  forged.back() ^= 1;
  const Bytes blob = Data(key.Get(), 0x40, 8);
  ComPtr<ITCPAKey> wrongSecret = Receiver(blob);
  ASSERT_EQ(NewPolicy(Bytes(32, 0x99), 2)->AssignToObject(wrongSecret.Get()), S_OK);
  ASSERT_EQ(wrongSecret->LoadKey(smk.Get()), S_OK);
  ComPtr<ITCPAKey> flushedMigration = Receiver(blob);
  ComPtr<ITCPAPolicy> flushed = NewPolicy(kMigration, 2);
  ASSERT_EQ(flushed->AssignToObject(flushedMigration.Get()), S_OK);
  ASSERT_EQ(flushed->FlushSecret(), S_OK);
  ASSERT_EQ(flushedMigration->LoadKey(smk.Get()), S_OK);

  struct Row {
    const char* name;
    ITCPAKey* key;
    ITCPAKey* parent;
    Bytes ticket;
    HRESULT rc;
    bool sends;
  } rows[] = {
      {"no parent", key.Get(), nullptr, ticket, Code(tcm::TSP_E_BAD_PARAMETER), false},
      {"empty ticket", key.Get(), smk.Get(), {}, Code(tcm::TSP_E_BAD_PARAMETER), false},
      {"ticket without its scheme field", key.Get(), smk.Get(), Bytes(33, 1), Code(tcm::TSP_E_BAD_PARAMETER), false},
      {"key not loaded", unloaded.Get(), smk.Get(), ticket, Code(tcm::TSP_E_KEY_NOT_LOADED), false},
      {"parent not loaded", key.Get(), unloaded.Get(), ticket, Code(tcm::TSP_E_KEY_NOT_LOADED), false},
      {"key needs no authorisation", noAuth.Get(), smk.Get(), ticket, Code(tcm::TSP_E_POLICY_NO_SECRET), false},
      {"ticket not the owner's", key.Get(), smk.Get(), forged, Code(tcm::TCM_MIGRATEFAIL), true},
      {"wrong migration secret", wrongSecret.Get(), smk.Get(), ticket, Code(tcm::TCM_AUTH2FAIL), true},
      {"a migration policy that holds no secret", flushedMigration.Get(), smk.Get(), ticket, Code(tcm::TSP_E_NO_POLICY),
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(sim.clearLog());
    UINT32 n = 7, m = 7;
    BYTE *p = reinterpret_cast<BYTE*>(1), *q = reinterpret_cast<BYTE*>(1);
    Bytes t = row.ticket;
    EXPECT_EQ(Mig(row.key)->CreateMigrationBlob(row.parent, UINT32(t.size()), t.empty() ? nullptr : t.data(), &n, &p,
                                                &m, &q),
              row.rc);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(m, 0u);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(q, nullptr);
    int commands = 0, creates = 0, terminates = 0;
    for (const tcmtest::LoggedRequest& e : sim.log()) {
      const uint32_t o = tcmtest::OrdinalOf(e.request);
      commands += o == tcm::TCM_ORD_CreateMigrationBlob;
      creates += o == tcm::TCM_ORD_APCreate;
      terminates += o == tcm::TCM_ORD_APTerminate;
    }
    EXPECT_EQ(commands, row.sends ? 1 : 0);
    EXPECT_EQ(creates, terminates);
  }

  // Conversion: bad arguments, the exchange key not loaded or without authorisation; a blob the
  // chip cannot open leaves the receiving key as it was.
  Bytes migrated, encSymKey;
  ASSERT_EQ(Create(key.Get(), smk.Get(), ticket, migrated, encSymKey), S_OK);
  ComPtr<ITCPAKey> receiver = Receiver(blob);
  const Bytes before = Data(receiver.Get(), 0x40, 8);
  Bytes spoiled = migrated;
  spoiled[spoiled.size() / 2] ^= 1;
  ComPtr<ITCPAKey> unloadedStorage = NewKey(kInitStorage | kInitAuth, kExchange);
  ComPtr<ITCPAMigration> m = Mig(receiver.Get());
  EXPECT_EQ(m->ConvertMigrationBlob(nullptr, smk.Get(), UINT32(migrated.size()), migrated.data(), 0, nullptr),
            Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(m->ConvertMigrationBlob(mekt.Get(), smk.Get(), 0, migrated.data(), 0, nullptr),
            Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(m->ConvertMigrationBlob(mekt.Get(), smk.Get(), UINT32(migrated.size()), migrated.data(), 5, nullptr),
            Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(Convert(receiver.Get(), unloadedStorage.Get(), smk.Get(), migrated, encSymKey),
            Code(tcm::TSP_E_KEY_NOT_LOADED));
  EXPECT_EQ(Convert(receiver.Get(), noAuth.Get(), smk.Get(), migrated, encSymKey), Code(tcm::TSP_E_POLICY_NO_SECRET));
  EXPECT_NE(Convert(receiver.Get(), mekt.Get(), smk.Get(), spoiled, encSymKey), S_OK);
  EXPECT_EQ(Data(receiver.Get(), 0x40, 8), before);

  // The context's TCM object holds the default policy, whose secret is not the owner's: the chip
  // refuses the owner session and nothing is handed out.
  UINT32 n = 7;
  BYTE* p = reinterpret_cast<BYTE*>(1);
  EXPECT_EQ(Mig(key.Get())->AuthorizeMigrationKey(mekt.Get(), 1, &n, &p), Code(tcm::TCM_AUTHFAIL));
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(Mig(key.Get())->AuthorizeMigrationKey(nullptr, 1, &n, &p), Code(tcm::TSP_E_BAD_PARAMETER));
}


// A spoiled reply HMAC (the last session's): CreateMigrationBlob's migration-secret session gives
// TSP_E_INTERNAL_ERROR, ConvertMigrationBlob's exchange-key session TSP_E_AUTH_FAIL; nothing is
// handed out or stored, and every session opened is closed.
TEST_F(MigrationE2E, ASpoiledReplyHmacHandsNothingOutAndClosesTheSessions) {
  ComPtr<ITCPAKey> mekt = NewKey(kInitStorage | kInitAuth, kExchange);
  ASSERT_EQ(mekt->CreateKey(smk.Get(), nullptr), S_OK);
  ASSERT_EQ(mekt->LoadKey(smk.Get()), S_OK);
  ComPtr<ITCPAKey> key = Migratable();
  const Bytes ticket = Ticket(mekt.Get());
  Bytes migrated, encSymKey;
  ASSERT_EQ(Create(key.Get(), smk.Get(), ticket, migrated, encSymKey), S_OK);
  ComPtr<ITCPAKey> receiver = Receiver(Data(key.Get(), 0x40, 8));
  const Bytes before = Data(receiver.Get(), 0x40, 8);
  struct Row {
    const char* name;
    HRESULT rc;
    std::function<HRESULT(bool& nothing)> run;
  } rows[] = {
      {"CreateMigrationBlob", Code(tcm::TSP_E_INTERNAL_ERROR),
       [&](bool& nothing) {
         Bytes m, k;
         const HRESULT hr = Create(key.Get(), smk.Get(), ticket, m, k);
         nothing = m.empty() && k.empty();
         return hr;
       }},
      {"ConvertMigrationBlob", Code(tcm::TSP_E_AUTH_FAIL),
       [&](bool& nothing) {
         const HRESULT hr = Convert(receiver.Get(), mekt.Get(), smk.Get(), migrated, encSymKey);
         nothing = Data(receiver.Get(), 0x40, 8) == before;
         return hr;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(sim.clearLog());
    ASSERT_TRUE(sim.setFault(tcmsim::Fault::SpoilReplyHmac, 1));
    bool nothing = false;
    EXPECT_EQ(row.run(nothing), row.rc);
    EXPECT_TRUE(nothing);
    int creates = 0, terminates = 0;
    for (const tcmtest::LoggedRequest& e : sim.log()) {
      const uint32_t ordinal = tcmtest::OrdinalOf(e.request);
      creates += ordinal == tcm::TCM_ORD_APCreate;
      terminates += ordinal == tcm::TCM_ORD_APTerminate;
    }
    EXPECT_EQ(creates, 2);
    EXPECT_EQ(terminates, creates);
  }
  ASSERT_TRUE(sim.setFault(tcmsim::Fault::None, 0));
}

}  // namespace
}  // namespace provhubtest
