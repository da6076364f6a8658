// The TCM object under Wine against the real core service (Vaultcore.exe out of process) and the
// simulated chip, reached the way an application reaches it: a context of Provhub.dll connects
// (which makes the TCM object) and hands it out. Every test starts from a fresh simulated chip
// and leaves one behind. The checks are the simulator's command log and the chip's own answers,
// with SM3, SM2 and HMAC computed by the simulator's OpenSSL code.
//
// Keys the commands take are stand-ins (fake_holders.h) holding handles the test loads through
// the core service itself; the endorsement key object of GetPubEndorsementKey needs the key class.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Provhub.h"
#include "Vaultcore.h"
#include "chip_admin.h"
#include "comkit/com_ptr.h"
#include "crypto.h"
#include "e2e_fixture.h"
#include "fake_holders.h"
#include "internal_interfaces.h"
#include "provhub/auth_math.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/win_process.h"
#include "tcmsim/wire.h"

namespace provhubtest {
namespace {

using comkit::ComPtr;
using tcm::Bytes;
using vctest::Be16;
using vctest::Be32;
using vctest::Join;
namespace crypto = tcmsim::crypto;

constexpr UINT32 kSmkHeld = 0x00000040;  // TCM_KH_SMK as the core service holds it
const Bytes kOwner(32, 0x31), kOwner2(32, 0x32), kSmk(32, 0x41);

Bytes Taken(BYTE* p, UINT32 n) {
  Bytes b(p, p + (p ? n : 0));
  CoTaskMemFree(p);
  return b;
}
Bytes Le32(uint32_t v) {
  Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}
uint32_t At32(const Bytes& b, size_t at) {
  return b.size() < at + 4 ? 0 : uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// The parameters of a logged command (after its handles).
Bytes ParamsOf(const tcmtest::LoggedRequest& e, size_t handles, size_t sessions) {
  Bytes cmd = CommandOf(e, sessions);
  return cmd.size() < 10 + 4 * handles ? Bytes() : Bytes(cmd.begin() + long(10 + 4 * handles), cmd.end());
}

class TcmObjectE2E : public ContextE2E {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.available()) << "TCM_SIM_DIR not set: run through ctest";
    ASSERT_TRUE(sim.reset());  // a fresh chip
    ASSERT_NO_FATAL_FAILURE(OpenChip(false));
    ASSERT_NO_FATAL_FAILURE(ConnectContext());
    ComPtr<IUnknown> object;
    ASSERT_EQ(ctx->GetTCMObject(object.Put()), S_OK);
    ASSERT_EQ(object.As(tcmObject), S_OK);
    ASSERT_EQ(object.As(admin), S_OK);
    ASSERT_EQ(object.As(integrity), S_OK);
    ASSERT_EQ(object.As(events), S_OK);
    ASSERT_EQ(object.As(auth), S_OK);
    ASSERT_EQ(object.As(identities), S_OK);
    ASSERT_NO_FATAL_FAILURE(OpenCore());
  }
  void TearDown() override {
    if (core) {
      ComPtr<ITCSKey> keys;
      if (core.As(keys) == S_OK)
        for (uint32_t h : loaded) keys->Tcsip_EvictKey(h);
    }
    tcmObject.Reset(), admin.Reset(), integrity.Reset(), events.Reset(), auth.Reset();
    identities.Reset();
    core.Reset();
    CloseContext();
    Tddli_Close();
    sim.reset();  // the next suite finds a fresh chip
    CoUninitialize();
  }

  void SetOwnerSecret(const Bytes& secret) {
    ComPtr<ITCPAPolicy> owner;
    ASSERT_EQ(auth->GetPolicyObject(1, owner.Put()), S_OK);
    ASSERT_TRUE(owner);
    Bytes s = secret;
    ASSERT_EQ(owner->SetSecret(0x1000, 32, s.data()), S_OK);
  }
  ComPtr<FakeHolder> Key(uint32_t handle, uint32_t authDataUsage, const Bytes& secret) {
    ComPtr<FakeHolder> k = FakeHolder::Make(FakeHolder::Kind::Key, handle);
    k->authDataUsage = authDataUsage;
    EXPECT_EQ(NewPolicy(secret)->AssignToObject(k->Unknown()), S_OK);
    return k;
  }
  // The endorsement credential as the chip keeps it.
  void WriteEkCredential(const Bytes& credential) {
    Bytes c = credential;
    ASSERT_EQ(admin->WriteEKCredential(UINT32(c.size()), c.data()), S_OK);
  }
  // An authority for the identity and PEK requests: its own SM2 pair, a bind-key stand-in that
  // holds its public key, and the key parameters a request quotes from that stand-in.
  struct Authority {
    Bytes privateKey, publicKey, params;
    ComPtr<FakeHolder> key;
  };
  static void MakeAuthority(Authority& ca) {
    ASSERT_TRUE(crypto::sm2Generate(ca.privateKey, ca.publicKey));
    ca.key = FakeHolder::Make(FakeHolder::Kind::Key, 0);
    ca.key->publicKey = ca.publicKey;
    ca.key->keyBlob = vctest::KeyTemplate(tcm::TCM_KEY_BIND, 0);
    ca.params = Bytes(ca.key->keyBlob.begin() + 11, ca.key->keyBlob.end() - 12);
  }
  // An owned chip (owner kOwnerAuth, storage master key kSmkAuth) through the test's own path.
  void Owned() {
    ASSERT_TRUE(chip.EnsureOwner());
    SetOwnerSecret(vctest::ChipAdmin::kOwnerAuth);
  }
  uint32_t LoadSigningKey(uint8_t authDataUsage, Bytes& blob) {
    blob = chip.CreateKey(tcm::TCM_KEY_SIGNING, authDataUsage);
    EXPECT_FALSE(blob.empty());
    return LoadThroughCore(blob);
  }
  // A key blob under the storage master key loaded through the core service (evicted after the
  // test): its handle as the core service holds it.
  uint32_t LoadThroughCore(const Bytes& blob) {
    tdTCM_AUTH a{};
    EXPECT_TRUE(chip.SmkSession(tcm::TCM_ORD_LoadKey, blob, a));
    ComPtr<ITCSKey> keys;
    EXPECT_EQ(core.As(keys), S_OK);
    Bytes copy = blob;
    UINT32 handle = 0;
    EXPECT_EQ(keys->Tcsip_LoadKeyByBlob(kSmkHeld, UINT32(copy.size()), copy.data(), &a, &handle), S_OK);
    loaded.push_back(handle);
    return handle;
  }
  // An identity key object not made yet: its template and usage secret.
  ComPtr<FakeHolder> IdentityToMake(const Bytes& secret) {
    ComPtr<FakeHolder> identity = Key(0, 1, secret);
    identity->keyBlob = vctest::KeyTemplate(tcm::TCM_KEY_IDENTITY, tcm::TCM_AUTH_ALWAYS);
    identity->loaded = false;
    return identity;
  }
  // The endorsement key's public key structure as the chip digests it.
  Bytes EkStruct() {
    ComPtr<IUnknown> ekObject;
    EXPECT_EQ(admin->GetPubEndorsementKey(TRUE, nullptr, ekObject.Put()), S_OK);
    return Join({Be32(11), Be16(6), Be16(1), Be32(4), Be32(256), Be32(65), KeyPublic(ekObject.Get())});
  }
  // The authority's asymmetric answer for this chip's endorsement key: the SMS4 key `symKey`
  // bound to `bound` (the identity's or the endorsement key's public key structure).
  Bytes AuthorityAnswer(const Bytes& symKey, const Bytes& bound) {
    ComPtr<IUnknown> ekObject;
    EXPECT_EQ(admin->GetPubEndorsementKey(TRUE, nullptr, ekObject.Put()), S_OK);
    Bytes asym;
    EXPECT_TRUE(crypto::sm2Encrypt(KeyPublic(ekObject.Get()),
                                   Join({Be32(tcm::TCM_ALG_SMS4), Be16(8), Be16(16), symKey, crypto::sm3(bound)}), asym));
    return asym;
  }
  // The public key bytes a key object holds (attribute 0x40/16).
  static Bytes KeyPublic(IUnknown* key) {
    ComPtr<ITCPAAttrib> a;
    if (!key || FAILED(key->QueryInterface(IID_ITCPAAttrib, a.PutVoid()))) return {};
    UINT32 n = 0;
    BYTE* p = nullptr;
    if (a->GetAttribData(0x40, 16, &n, &p) != S_OK) return {};
    return Taken(p, n);
  }
  Bytes ReadPcr(uint32_t index) {
    UINT32 n = 0;
    BYTE* p = nullptr;
    EXPECT_EQ(integrity->PcrRead(index, &n, &p), S_OK);
    return Taken(p, n);
  }

  ComPtr<ITCPATcmEx> tcmObject;
  ComPtr<ITCPAAdministration> admin;
  ComPtr<ITCPAIntegrity> integrity;
  ComPtr<ITCPAPcrEvent> events;
  ComPtr<ITCPAAuth> auth;
  ComPtr<ITCPAIdentityCreation> identities;
  std::vector<uint32_t> loaded;
};

TEST_F(TcmObjectE2E, ConnectMakesTheTcmObjectWithTheDefaultPolicyAsOwnerPolicy) {
  ComPtr<ITCPAPolicy> owner, defaults;
  ASSERT_EQ(auth->GetPolicyObject(1, owner.Put()), S_OK);
  ASSERT_EQ(ctx->GetDefaultPolicy(defaults.Put()), S_OK);
  EXPECT_EQ(owner.Get(), defaults.Get());
  ITCPAPolicy* none = nullptr;
  EXPECT_EQ(auth->GetPolicyObject(2, &none), Code(tcm::TSP_E_NO_POLICY));
  EXPECT_EQ(auth->GetPolicyObject(3, &none), Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(ctx->Connect(nullptr), Code(tcm::TSP_E_FAIL));  // connected already
  for (const IID* iid : {&IID_ITCPATcm, &IID_IDispatch, &IID_ITCPAAttrib, &IID_ITCPAAuth, &IID_ITCPAIntegrity,
                         &IID_ITCPAAdministration, &IID_ITCPAIdentityCreation, &IID_ITCPAPcrEvent}) {
    ComPtr<IUnknown> i;
    EXPECT_EQ(tcmObject->QueryInterface(*iid, i.PutVoid()), S_OK);
  }
  // The attributes: identity callback records and the credential blob.
  ComPtr<ITCPAAttrib> a;
  ASSERT_EQ(tcmObject.As(a), S_OK);
  ASSERT_EQ(a->SetAttribUint32(1, 7, 0x1234), S_OK);
  UINT32 v = 0;
  EXPECT_EQ(a->GetAttribUint32(1, 7, &v), S_OK);
  EXPECT_EQ(v, 0x1234u);
  EXPECT_EQ(a->GetAttribUint32(1, 8, &v), Code(tcm::TSP_E_INVALID_ATTRIB_SUBFLAG));
  ASSERT_EQ(a->SetAttribData(1, 0, 0, nullptr), S_OK);
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(a->GetAttribData(1, 0, &n, &p), S_OK);
  EXPECT_EQ(n, 0u);
  Bytes blob = {1, 2, 3, 4, 5};
  ASSERT_EQ(a->SetAttribData(3, 4, UINT32(blob.size()), blob.data()), S_OK);
  ASSERT_EQ(a->GetAttribData(3, 4, &n, &p), S_OK);
  EXPECT_EQ(Taken(p, n), blob);
  EXPECT_EQ(a->SetAttribData(3, 5, UINT32(blob.size()), blob.data()), Code(tcm::TSP_E_INVALID_ATTRIB_FLAG));
  EXPECT_EQ(a->SetAttribData(1, 0, 5, blob.data()), Code(tcm::TSP_E_BAD_PARAMETER));
}

TEST_F(TcmObjectE2E, OwnershipIsTakenClearedAndTakenAgain) {
  // The endorsement key, made through the test's own path.
  vctest::ChipAnswer ek = chip.Call(tcm::TCM_ORD_CreateEndorsementKeyPair,
                                    Join({Bytes(32, 7), Be32(11), Be16(6), Be16(1), Be32(4), Be32(256)}));
  ASSERT_EQ(ek.rc, 0u);
  ASSERT_GT(ek.body.size(), 20u + 32u);
  const Bytes ekPub(ek.body.begin() + 20, ek.body.end() - 32);

  // The plain read sends SM3 of the caller's external data and hands out a key object holding
  // the chip's public key; the validation data is the blob and that digest, checksummed by the
  // chip.
  Bytes external = {'e', 'x', 't'};
  TSM_VALIDATION v{};
  v.ulExternalDataLength = UINT32(external.size());
  v.rgbExternalData = external.data();
  ASSERT_TRUE(sim.clearLog());
  ComPtr<IUnknown> ekObject;
  ASSERT_EQ(admin->GetPubEndorsementKey(FALSE, &v, ekObject.Put()), S_OK);
  {
    ComPtr<ITCPAKey> ekKey;
    EXPECT_EQ(ekObject.As(ekKey), S_OK);
  }
  auto reads = Logged(tcm::TCM_ORD_ReadPubek);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(ParamsOf(reads[0], 0, 0), crypto::sm3(external));
  EXPECT_EQ(KeyPublic(ekObject.Get()), ekPub);
  EXPECT_EQ(ctx->CloseObject(ekObject.Detach()), S_OK);  // the context disposes of it, our reference with it
  const Bytes data = Taken(v.rgbData, v.ulDataLength), checksum = Taken(v.rgbValidationData, v.ulValidationDataLength);
  const Bytes ekBlob(ek.body.begin(), ek.body.end() - 32);
  EXPECT_EQ(data, Join({ekBlob, crypto::sm3(external)}));
  EXPECT_EQ(checksum, crypto::sm3(data));

  // With an endorsement key object given, or without (then it is read from the chip and its
  // checksum checked first).
  auto take = [&](const Bytes& ownerSecret, bool ekGiven) {
    SetOwnerSecret(ownerSecret);
    ComPtr<FakeHolder> smk = Key(kSmkHeld, 1, kSmk);
    smk->keyBlob = vctest::KeyTemplate(0x18, 1);
    ComPtr<FakeHolder> ekKey = FakeHolder::Make(FakeHolder::Kind::Key, 0);
    ekKey->publicKey = ekPub;
    ASSERT_TRUE(sim.clearLog());
    ASSERT_EQ(admin->TakeOwnerShip(smk->Unknown(), ekGiven ? ekKey->Unknown() : nullptr), S_OK);
    EXPECT_EQ(Logged(tcm::TCM_ORD_ReadPubek).size(), ekGiven ? 0u : 1u);
    // The request as the chip received it: protocol 5, two 129-byte secrets, the template, and
    // the unbound session's HMAC keyed with the owner secret over exactly these parameters.
    auto creates = Logged(tcm::TCM_ORD_APCreate);
    auto takes = Logged(tcm::TCM_ORD_TakeOwnership);
    ASSERT_EQ(creates.size(), 1u);
    ASSERT_EQ(takes.size(), 1u);
    EXPECT_EQ(At32(creates[0].request, 10) >> 16, tcm::TCM_ET_NONE);
    const Bytes answer(creates[0].answer.begin() + 10, creates[0].answer.end());
    ASSERT_GE(answer.size(), 40u);
    const uint32_t handle = At32(answer, 0), seq = At32(answer, 36);
    const Bytes params = ParamsOf(takes[0], 0, 1);
    const Bytes tmpl = vctest::KeyTemplate(0x18, 1);
    ASSERT_EQ(params.size(), 2 + 4 + 129 + 4 + 129 + tmpl.size());
    EXPECT_EQ(Bytes(params.begin(), params.begin() + 6), Join({Be16(5), Be32(129)}));
    EXPECT_EQ(Bytes(params.begin() + 135, params.begin() + 139), Be32(129));
    EXPECT_EQ(Bytes(params.end() - long(tmpl.size()), params.end()), tmpl);
    const Bytes trailer(takes[0].request.end() - 36, takes[0].request.end());
    const Bytes hmac = crypto::hmacSm3(
        ownerSecret, Join({crypto::sm3(Join({Be32(tcm::TCM_ORD_TakeOwnership), params})), Be32(seq)}));
    EXPECT_EQ(trailer, Join({Be32(handle), hmac}));
    EXPECT_EQ(tcmtest::OrdinalOf(takes[0].answer), 0u);
    // The new storage master key's blob (the template with its private part) went into the key
    // object.
    EXPECT_GT(smk->keyBlob.size(), tmpl.size());
    EXPECT_EQ(Bytes(smk->keyBlob.begin(), smk->keyBlob.begin() + 11), Bytes(tmpl.begin(), tmpl.begin() + 11));
  };
  take(kOwner, true);
  // An owner-authorised command proves the owner secret; a wrong one is refused by the chip.
  EXPECT_EQ(admin->SetStatus(29, TRUE), S_OK);
  SetOwnerSecret(kOwner2);
  EXPECT_EQ(admin->SetStatus(29, TRUE), Code(tcm::TCM_AUTHFAIL));
  EXPECT_EQ(admin->ClearOwner(FALSE), Code(tcm::TCM_AUTHFAIL));
  SetOwnerSecret(kOwner);

  // The owner secret changed through the owner session: the new policy becomes the owner policy,
  // the chip takes the new secret and refuses the old one.
  ComPtr<ITCPAPolicy> changed = NewPolicy(kOwner2);
  EXPECT_EQ(auth->ChangeAuth(tcmObject.Get(), changed.Get()), Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(auth->ChangeAuth(nullptr, nullptr), Code(tcm::TSP_E_BAD_PARAMETER));
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(auth->ChangeAuth(nullptr, changed.Get()), S_OK);
  auto changes = Logged(tcm::TCM_ORD_ChangeAuthOwner);
  ASSERT_EQ(changes.size(), 1u);
  const Bytes changeParams = ParamsOf(changes[0], 0, 1);
  ASSERT_EQ(changeParams.size(), 2u + 32u + 2u);
  EXPECT_EQ(Bytes(changeParams.begin(), changeParams.begin() + 2), Be16(4));
  EXPECT_EQ(Bytes(changeParams.end() - 2, changeParams.end()), Be16(tcm::TCM_ET_OWNER));
  EXPECT_NE(Bytes(changeParams.begin() + 2, changeParams.end() - 2), kOwner2);  // never in clear
  EXPECT_EQ(Logged(tcm::TCM_ORD_APTerminate).size(), 1u);
  ComPtr<ITCPAPolicy> ownerNow;
  ASSERT_EQ(auth->GetPolicyObject(1, ownerNow.Put()), S_OK);
  EXPECT_EQ(ownerNow.Get(), changed.Get());
  EXPECT_EQ(admin->SetStatus(29, TRUE), S_OK);
  SetOwnerSecret(kOwner);
  EXPECT_EQ(admin->SetStatus(29, TRUE), Code(tcm::TCM_AUTHFAIL));
  SetOwnerSecret(kOwner2);

  ASSERT_EQ(admin->ClearOwner(FALSE), S_OK);
  EXPECT_NE(admin->SetStatus(29, TRUE), S_OK);  // no owner any more
  take(kOwner, false);
  EXPECT_EQ(admin->SetStatus(29, TRUE), S_OK);

  // Without an owner secret nothing is sent.
  ComPtr<ITCPAPolicy> owner;
  ASSERT_EQ(auth->GetPolicyObject(1, owner.Put()), S_OK);
  ASSERT_EQ(owner->FlushSecret(), S_OK);
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(admin->ClearOwner(FALSE), Code(tcm::TSP_E_AUTH_FAIL));
  EXPECT_EQ(admin->SetStatus(1, TRUE), Code(tcm::TSP_E_AUTH_FAIL));
  EXPECT_EQ(admin->SetStatus(5, TRUE), Code(tcm::TSP_E_POLICY_NO_SECRET));
  EXPECT_EQ(tcmObject->SetOrdinalAuditStatus(tcm::TCM_ORD_PcrRead, TRUE), Code(tcm::TSP_E_POLICY_NO_SECRET));
  EXPECT_EQ(admin->SetStatus(29, FALSE), Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_TRUE(sim.log().empty());
}

// A forced clear sends ForceClear without a session and without looking at the owner policy (here
// one without a secret), and the chip has no owner afterwards. The endorsement key's revocation
// sends nothing: a 32-byte reset value gives 8, anything else 0x3003.
TEST_F(TcmObjectE2E, AForcedClearNeedsNoOwnerSecretAndRevocationSendsNothing) {
  Owned();
  ComPtr<ITCPAPolicy> owner;
  ASSERT_EQ(auth->GetPolicyObject(1, owner.Put()), S_OK);
  ASSERT_EQ(owner->FlushSecret(), S_OK);
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(admin->ClearOwner(FALSE), Code(tcm::TSP_E_AUTH_FAIL));
  EXPECT_TRUE(sim.log().empty());
  EXPECT_EQ(admin->ClearOwner(TRUE), S_OK);
  auto clears = Logged(tcm::TCM_ORD_ForceClear);
  ASSERT_EQ(clears.size(), 1u);
  EXPECT_EQ(clears[0].request, Join({Bytes{0x00, 0xC1}, Be32(10), Be32(tcm::TCM_ORD_ForceClear)}));
  EXPECT_EQ(Logged(tcm::TCM_ORD_APCreate).size(), 0u);
  EXPECT_EQ(AnswerCode(clears[0]), 0u);
  // No owner any more: the owner secret no longer authorises anything.
  SetOwnerSecret(vctest::ChipAdmin::kOwnerAuth);
  EXPECT_NE(admin->SetStatus(29, TRUE), S_OK);

  ASSERT_TRUE(sim.clearLog());
  Bytes reset = crypto::random(32);
  EXPECT_EQ(admin->RevokeEndorsementKey(32, reset.data()), HRESULT(8));
  EXPECT_EQ(admin->RevokeEndorsementKey(16, reset.data()), Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(admin->RevokeEndorsementKey(32, nullptr), Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_TRUE(sim.log().empty());
}

// SetStatus reaches the chip for each flag and GetStatus reads the flag back from the chip's
// flags. The operator's SetTempDeactivated carries, in its unbound session, an HMAC keyed with the
// operator secret itself over SM3(BE32 0x8073) and the sequence number as the record holds it
// (least significant byte first); the test computes it from the logged APCreate answer.
TEST_F(TcmObjectE2E, SetStatusReachesTheChipAndGetStatusReadsTheFlagsBack) {
  auto status = [&](UINT32 flag) {
    BOOL state = 7;
    EXPECT_EQ(admin->GetStatus(flag, &state), S_OK) << flag;
    return state;
  };
  struct Step {
    UINT32 flag;
    BOOL state;
    UINT32 readFlag;  // the GetStatus flag that shows it
  } steps[] = {{6, FALSE, 6}, {6, TRUE, 6}, {14, TRUE, 3}, {14, FALSE, 3}, {16, TRUE, 16}, {16, FALSE, 16}, {2, TRUE, 2}};
  for (const Step& st : steps) {
    SCOPED_TRACE(testing::Message() << "flag " << st.flag << " state " << st.state);
    EXPECT_EQ(admin->SetStatus(st.flag, st.state), S_OK);
    EXPECT_EQ(status(st.readFlag), st.state);
  }
  BOOL none = 7;
  EXPECT_EQ(admin->GetStatus(14, &none), Code(tcm::TSP_E_BAD_PARAMETER));  // set, but read through flag 3

  // Flag 7 in an owner session once there is an owner.
  ASSERT_TRUE(chip.EnsureOwner());
  SetOwnerSecret(vctest::ChipAdmin::kOwnerAuth);
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(admin->SetStatus(7, TRUE), S_OK);
  EXPECT_EQ(status(7), TRUE);
  auto creates = Logged(tcm::TCM_ORD_APCreate);
  ASSERT_FALSE(creates.empty());
  EXPECT_EQ(At32(CommandOf(creates[0], 0), 10) >> 16, tcm::TCM_ET_OWNER);

  // Flag 17 by the operator.
  const Bytes kOperator = crypto::random(32);
  ComPtr<ITCPAPolicy> operatorPolicy = NewPolicy(kOperator);
  ASSERT_EQ(tcmObject->SetOperatorAuth(operatorPolicy.Get()), S_OK);
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(admin->SetStatus(17, TRUE), S_OK);
  EXPECT_EQ(status(17), TRUE);
  creates = Logged(tcm::TCM_ORD_APCreate);
  const auto sets = Logged(tcm::TCM_ORD_SetTempDeactivated);
  ASSERT_EQ(creates.size(), 1u);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(At32(CommandOf(creates[0], 0), 10) >> 16, tcm::TCM_ET_NONE);
  const uint32_t handle = At32(creates[0].answer, 10), seq = At32(creates[0].answer, 46);
  const Bytes trailer(sets[0].request.end() - 36, sets[0].request.end());
  EXPECT_EQ(trailer, Join({Be32(handle), crypto::hmacSm3(kOperator, Join({crypto::sm3(Be32(tcm::TCM_ORD_SetTempDeactivated)), Le32(seq)}))}));

  // A wrong operator secret: the chip refuses, nothing changes.
  ASSERT_TRUE(sim.powerCycle());
  ASSERT_EQ(chip.Startup(), 0u);
  EXPECT_EQ(status(17), FALSE);
  Bytes wrong = crypto::random(32);
  ASSERT_EQ(operatorPolicy->SetSecret(0x1000, 32, wrong.data()), S_OK);
  EXPECT_EQ(admin->SetStatus(17, TRUE), Code(tcm::TCM_AUTHFAIL));
  EXPECT_EQ(status(17), FALSE);
}

// A chip without endorsement key: the provider creates it (revocable, with a chip-chosen and
// with a given reset value, and permanent) into a key object of the context; the key object
// takes the chip's public key, the validation record carries it with the chip's checksum, and
// the reset value the chip holds is the one handed out (the test revokes with it).
TEST_F(TcmObjectE2E, EndorsementKeyIsCreatedIntoTheGivenKeyObject) {
  auto newKey = [&] {
    ComPtr<IUnknown> k;
    EXPECT_EQ(ctx->CreateObject(10, 0, k.Put()), S_OK);
    return k;
  };
  Bytes external = {'e', 'k', '!'};
  auto validation = [&] {
    TSM_VALIDATION v{};
    v.ulExternalDataLength = UINT32(external.size());
    v.rgbExternalData = external.data();
    return v;
  };
  // The checks common to every creation: the key object's public key is the chip's, the
  // validation data is the blob and SM3 of the external data, the checksum the chip's over it.
  auto checkCreated = [&](IUnknown* key, TSM_VALIDATION& v) {
    const Bytes data = Taken(v.rgbData, v.ulDataLength), sum = Taken(v.rgbValidationData, v.ulValidationDataLength);
    ASSERT_GT(data.size(), 32u + 65u);
    EXPECT_EQ(Bytes(data.end() - 32, data.end()), crypto::sm3(external));
    EXPECT_EQ(sum, crypto::sm3(data));
    const Bytes pub = KeyPublic(key);
    ASSERT_EQ(pub.size(), 65u);
    EXPECT_EQ(Bytes(data.end() - 32 - 65, data.end() - 32), pub);
    TSM_VALIDATION r = validation();
    ComPtr<IUnknown> read;
    ASSERT_EQ(admin->GetPubEndorsementKey(FALSE, &r, read.Put()), S_OK);
    CoTaskMemFree(r.rgbData), CoTaskMemFree(r.rgbValidationData);
    EXPECT_EQ(KeyPublic(read.Get()), pub);
  };

  // Bad arguments send nothing.
  ComPtr<IUnknown> key = newKey();
  Bytes given(32, 0x5A), shortValue(16, 0x5A);
  ASSERT_TRUE(sim.clearLog());
  {
    TSM_VALIDATION v = validation();
    const struct {
      const char* name;
      UINT32 size;
      BYTE* data;
    } bad[] = {{"size 0 with data", 0, given.data()}, {"16 bytes", 16, shortValue.data()}, {"32 without data", 32, nullptr}};
    for (const auto& b : bad) {
      SCOPED_TRACE(b.name);
      UINT32 n = b.size;
      BYTE* p = b.data;
      EXPECT_EQ(admin->CreateRevocableEndorsementKey(key.Get(), &v, &n, &p), Code(tcm::TSP_E_BAD_PARAMETER));
    }
    UINT32 n = 0;
    BYTE* p = nullptr;
    EXPECT_EQ(admin->CreateRevocableEndorsementKey(key.Get(), nullptr, &n, &p), Code(tcm::TSP_E_BAD_PARAMETER));
    EXPECT_EQ(admin->CreateEndorsementKey(nullptr, &v), Code(tcm::TSP_E_BAD_PARAMETER));
    EXPECT_EQ(admin->CreateEndorsementKey(key.Get(), nullptr), Code(tcm::TSP_E_BAD_PARAMETER));
  }
  EXPECT_TRUE(sim.log().empty());

  // The chip chooses the reset value (flag 1); direct even while the transport is selected.
  OpenTransport();
  {
    TSM_VALIDATION v = validation();
    UINT32 n = 0;
    BYTE* p = nullptr;
    ASSERT_TRUE(sim.clearLog());
    ASSERT_EQ(admin->CreateRevocableEndorsementKey(key.Get(), &v, &n, &p), S_OK);
    const Bytes reset = Taken(p, n);
    ASSERT_EQ(reset.size(), 32u);
    auto sent = Logged(tcm::TCM_ORD_CreateRevocableEndorsementKeyPair);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_NE(tcmtest::OrdinalOf(sent[0].request), tcm::TCM_ORD_ExecuteTransport);
    const Bytes params = ParamsOf(sent[0], 0, 0);
    ASSERT_GT(params.size(), 32u + 12u + 33u);
    EXPECT_EQ(Bytes(params.begin(), params.begin() + 32), crypto::sm3(external));
    EXPECT_EQ(Bytes(params.begin() + 32, params.begin() + 36), Be32(tcm::TCM_ALG_SM2));
    EXPECT_EQ(Bytes(params.end() - 33, params.end()), Join({Bytes{1}, Bytes(32, 0)}));
    SelectPath(false);
    checkCreated(key.Get(), v);
    // A second endorsement key is refused by the chip.
    TSM_VALIDATION again = validation();
    EXPECT_EQ(admin->CreateEndorsementKey(newKey().Get(), &again), Code(tcm::TCM_DISABLED_CMD));
    ASSERT_EQ(chip.Call(tcm::TCM_ORD_RevokeEndorsementKeyPair, reset).rc, 0u);
  }
  // A given reset value (flag 0) is sent, kept by the chip and handed back in the caller's buffer.
  {
    ComPtr<IUnknown> second = newKey();
    TSM_VALIDATION v = validation();
    Bytes value = given;
    UINT32 n = 32;
    BYTE* p = value.data();
    ASSERT_TRUE(sim.clearLog());
    ASSERT_EQ(admin->CreateRevocableEndorsementKey(second.Get(), &v, &n, &p), S_OK);
    EXPECT_EQ(p, value.data());
    EXPECT_EQ(value, given);
    auto sent = Logged(tcm::TCM_ORD_CreateRevocableEndorsementKeyPair);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes params = ParamsOf(sent[0], 0, 0);
    ASSERT_GT(params.size(), 33u);
    EXPECT_EQ(Bytes(params.end() - 33, params.end()), Join({Bytes{0}, given}));
    checkCreated(second.Get(), v);
    EXPECT_EQ(chip.Call(tcm::TCM_ORD_RevokeEndorsementKeyPair, Bytes(32, 0x11)).rc, tcm::TCM_AUTHFAIL);
    ASSERT_EQ(chip.Call(tcm::TCM_ORD_RevokeEndorsementKeyPair, given).rc, 0u);
  }
  // The permanent form.
  {
    ComPtr<IUnknown> third = newKey();
    TSM_VALIDATION v = validation();
    ASSERT_TRUE(sim.clearLog());
    ASSERT_EQ(admin->CreateEndorsementKey(third.Get(), &v), S_OK);
    auto sent = Logged(tcm::TCM_ORD_CreateEndorsementKeyPair);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes params = ParamsOf(sent[0], 0, 0);
    ASSERT_GT(params.size(), 32u);
    EXPECT_EQ(Bytes(params.begin(), params.begin() + 32), crypto::sm3(external));
    checkCreated(third.Get(), v);
    EXPECT_EQ(chip.Call(tcm::TCM_ORD_RevokeEndorsementKeyPair, given).rc, tcm::TCM_PERMANENTEK);
  }
  CloseTransport();
}

TEST_F(TcmObjectE2E, CapabilitiesAreMappedOntoTheChipsNumbering) {
  const struct {
    const char* name;
    UINT32 area;
    Bytes sub;
    uint32_t chipArea;
    Bytes chipSub;
  } rows[] = {
      {"owner property", 19, Le32(22), 5, Be32(0x111)},
      {"unmapped property as given", 19, Le32(17), 5, Le32(17)},
      {"manufacturer", 19, Le32(18), 5, Be32(0x103)},
      {"algorithm", 16, Le32(11), 1, Be32(11)},
      {"no sub-capability sent", 24, Le32(5), 16, {}},
      {"16-bit value", 27, {0x02, 0x01}, 21, {0x01, 0x02}},
      {"other area passed on", 4, Be32(0x108), 4, Be32(0x108)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(sim.clearLog());
    Bytes sub = row.sub;
    UINT32 n = 0;
    BYTE* p = nullptr;
    tcmObject->GetCapability(row.area, UINT32(sub.size()), sub.data(), &n, &p);
    CoTaskMemFree(p);
    auto caps = Logged(tcm::TCM_ORD_GetCapability);
    ASSERT_EQ(caps.size(), 1u);
    EXPECT_EQ(ParamsOf(caps[0], 0, 0), Join({Be32(row.chipArea), Be32(uint32_t(row.chipSub.size())), row.chipSub}));
  }
  // Sub-capabilities that are read as numbers must have their size; one too long for the
  // transport buffer is refused on either path. Nothing reaches the chip.
  const struct {
    UINT32 area;
    size_t size;
  } refused[] = {{19, 2}, {16, 3}, {17, 0}, {23, 1}, {26, 2}, {27, 4}, {28, 8}, {99, 2037}, {4, 4000}};
  ASSERT_TRUE(sim.clearLog());
  for (const auto& r : refused) {
    Bytes sub(r.size, 1);
    UINT32 n = 0;
    BYTE* p = nullptr;
    EXPECT_EQ(tcmObject->GetCapability(r.area, UINT32(sub.size()), sub.empty() ? nullptr : sub.data(), &n, &p),
              Code(tcm::TSP_E_BAD_PARAMETER))
        << r.area << " " << r.size;
    EXPECT_EQ(p, nullptr);
  }
  EXPECT_TRUE(sim.log().empty());

  // The manufacturer property is the chip's; area 18 answers the 24 flag bytes whatever was asked.
  Bytes sub = Le32(18);
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(tcmObject->GetCapability(19, 4, sub.data(), &n, &p), S_OK);
  EXPECT_EQ(Taken(p, n), (Bytes{'K', 'O', 'L', 'V', 'A', '.'}));
  Bytes junk = {9};
  ASSERT_EQ(tcmObject->GetCapability(18, 1, junk.data(), &n, &p), S_OK);
  const Bytes flags = Taken(p, n);
  EXPECT_EQ(flags.size(), 24u);
  BOOL a = 2, b = 3;
  ASSERT_EQ(admin->GetStatus(4, &a), S_OK);
  ASSERT_EQ(admin->GetStatus(16, &b), S_OK);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, flags[4]);
  EXPECT_EQ(admin->GetStatus(5, &a), Code(tcm::TSP_E_BAD_PARAMETER));
}

TEST_F(TcmObjectE2E, PcrExtendAndReadAgreeWithSm3AndTheEventIsLogged) {
  constexpr UINT32 kPcr = 10;
  const Bytes before = ReadPcr(kPcr);
  ASSERT_EQ(before.size(), 32u);
  Bytes digest = crypto::random(32);
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(integrity->PcrExtend(kPcr, 32, digest.data(), nullptr, &n, &p), S_OK);
  const Bytes extended = Taken(p, n);
  EXPECT_EQ(extended, crypto::sm3(Join({before, digest})));
  EXPECT_EQ(ReadPcr(kPcr), extended);

  // With an event: the digest of index, data, type and event is extended and logged.
  UINT32 count0 = 0;
  TSM_PCR_EVENT* log0 = nullptr;
  ASSERT_EQ(events->GetEventLog(&count0, &log0), S_OK);
  CoTaskMemFree(log0);  // (the events' own buffers are the core service's test leak to bear)
  Bytes data = {'d', 'a', 't', 'a'}, what = {'b', 'o', 'o', 't'};
  BYTE small[20] = {};
  TSM_PCR_EVENT event{};
  event.eventType = 5;
  event.ulEventLength = UINT32(what.size());
  event.rgbEvent = what.data();
  event.ulPcrValueLength = sizeof small;
  event.rgbPcrValue = small;
  ASSERT_EQ(integrity->PcrExtend(kPcr, UINT32(data.size()), data.data(), &event, &n, &p), S_OK);
  const Bytes eventDigest = crypto::sm3(Join({Be32(kPcr), data, Be32(5), what}));
  ASSERT_NE(event.rgbPcrValue, small);  // a fresh 32-byte buffer
  EXPECT_EQ(Taken(event.rgbPcrValue, event.ulPcrValueLength), eventDigest);
  EXPECT_EQ(Taken(p, n), crypto::sm3(Join({extended, eventDigest})));
  EXPECT_EQ(event.ulPcrIndex, kPcr);
  UINT32 count1 = 0;
  TSM_PCR_EVENT* log1 = nullptr;
  ASSERT_EQ(events->GetEventLog(&count1, &log1), S_OK);
  ASSERT_EQ(count1, count0 + 1);
  const TSM_PCR_EVENT& last = log1[count1 - 1];
  EXPECT_EQ(Bytes(last.rgbPcrValue, last.rgbPcrValue + last.ulPcrValueLength), eventDigest);
  EXPECT_EQ(Bytes(last.rgbEvent, last.rgbEvent + last.ulEventLength), what);
  UINT32 ofPcr = 0;  // the events of this PCR before ours: ours is the next one
  for (UINT32 i = 0; i + 1 < count1; ++i) ofPcr += log1[i].ulPcrIndex == kPcr;
  for (UINT32 i = 0; i < count1; ++i) CoTaskMemFree(log1[i].rgbPcrValue), CoTaskMemFree(log1[i].rgbEvent);
  CoTaskMemFree(log1);

  // The same event read back by its number among the PCR's events, and in the PCR's list from it
  // on, asking for more than there are (the core service clips the count).
  TSM_PCR_EVENT one{};
  ASSERT_EQ(events->GetEvent(kPcr, ofPcr, &one), S_OK);
  EXPECT_EQ(one.ulPcrIndex, kPcr);
  EXPECT_EQ(one.eventType, 5u);
  EXPECT_EQ(Taken(one.rgbPcrValue, one.ulPcrValueLength), eventDigest);
  EXPECT_EQ(Taken(one.rgbEvent, one.ulEventLength), what);
  UINT32 asked = 5;
  TSM_PCR_EVENT* list = nullptr;
  ASSERT_EQ(events->GetEvents(kPcr, ofPcr, &asked, &list), S_OK);
  ASSERT_EQ(asked, 1u);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(Taken(list[0].rgbPcrValue, list[0].ulPcrValueLength), eventDigest);
  EXPECT_EQ(Taken(list[0].rgbEvent, list[0].ulEventLength), what);
  CoTaskMemFree(list);
  // Beyond the PCR's events, and without a record: refused.
  asked = 1;
  list = nullptr;
  EXPECT_NE(events->GetEvents(kPcr, ofPcr + 1, &asked, &list), S_OK);
  EXPECT_EQ(list, nullptr);
  EXPECT_NE(events->GetEvent(kPcr, ofPcr + 1, &one), S_OK);
  EXPECT_EQ(events->GetEvent(kPcr, ofPcr, nullptr), Code(tcm::TSP_E_BAD_PARAMETER));

  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(integrity->PcrExtend(24, 32, digest.data(), nullptr, &n, &p), Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(integrity->PcrExtend(kPcr, 20, digest.data(), nullptr, &n, &p), Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_TRUE(sim.log().empty());
}

TEST_F(TcmObjectE2E, QuoteAndQuote2VerifyOverTheCompositeTheTestComputes) {
  Owned();
  Bytes plainBlob, authBlob;
  ComPtr<FakeHolder> plain = Key(LoadSigningKey(0, plainBlob), 0, Bytes(32, 0));
  ComPtr<FakeHolder> authorised = Key(LoadSigningKey(tcm::TCM_AUTH_ALWAYS, authBlob), 1, Bytes(32, 0));
  ComPtr<IUnknown> created;
  ASSERT_EQ(ctx->CreateObject(4, 0, created.Put()), S_OK);
  ComPtr<ITCPAPcrs> pcrs;
  ASSERT_EQ(created.As(pcrs), S_OK);
  ASSERT_EQ(pcrs->SelectPcrIndexEx(10, 2), S_OK);
  ASSERT_EQ(pcrs->SelectPcrIndexEx(3, 2), S_OK);
  OpenTransport();

  Bytes external = crypto::random(20);
  const Bytes antiReplay = crypto::sm3(external);
  for (bool wrapped : {false, true}) {
    SelectPath(wrapped);
    SCOPED_TRACE(wrapped ? "transport" : "direct");
    const Bytes selection = {0x08, 0x04, 0x00};
    const Bytes composite = Join({Be16(3), selection, Be32(64), ReadPcr(3), ReadPcr(10)});
    for (FakeHolder* key : {plain.Get(), authorised.Get()}) {
      const Bytes& blob = key == plain.Get() ? plainBlob : authBlob;
      TSM_VALIDATION v{};
      v.ulExternalDataLength = UINT32(external.size());
      v.rgbExternalData = external.data();
      ASSERT_EQ(integrity->Quote(key->Unknown(), pcrs.Get(), &v), S_OK);
      const Bytes data = Taken(v.rgbData, v.ulDataLength), sig = Taken(v.rgbValidationData, v.ulValidationDataLength);
      EXPECT_EQ(data, composite);
      EXPECT_TRUE(crypto::sm2VerifyRaw(vctest::PublicKeyOf(blob),
                                       crypto::sm3(Join({Bytes{'Q', 'U', 'O', 'T'}, crypto::sm3(composite), antiReplay})),
                                       sig));

      ASSERT_TRUE(sim.clearLog());
      TSM_VALIDATION v2{};
      v2.ulExternalDataLength = UINT32(external.size());
      v2.rgbExternalData = external.data();
      ASSERT_EQ(tcmObject->Quote2(key->Unknown(), pcrs.Get(), &v2), S_OK);
      const Bytes info = Taken(v2.rgbData, v2.ulDataLength), sig2 = Taken(v2.rgbValidationData, v2.ulValidationDataLength);
      ASSERT_EQ(info.size(), 2u + 1 + 1 + 5 + 5 + 32 + 32);
      EXPECT_EQ(Bytes(info.end() - 32, info.end()), crypto::sm3(composite));  // the digest at release
      EXPECT_TRUE(crypto::sm2VerifyRaw(vctest::PublicKeyOf(blob),
                                       crypto::sm3(Join({Bytes{'Q', 'U', 'T', '2'}, info, antiReplay})), sig2));
      // Quote2's parameters: anti-replay and selection, with no byte after them on either path.
      auto quotes = Logged(tcm::TCM_ORD_Quote2);
      ASSERT_EQ(quotes.size(), 1u);
      EXPECT_EQ(ParamsOf(quotes[0], 1, key == plain.Get() ? 0 : 1), Join({antiReplay, Be16(3), selection}));
    }
  }
  CloseTransport();
  // A reply that does not verify: the record comes back without data or signature, whatever it
  // held before.
  for (bool second : {false, true}) {
    SCOPED_TRACE(second ? "Quote2" : "Quote");
    BYTE stale = 0;
    TSM_VALIDATION spoiled{};
    spoiled.ulExternalDataLength = UINT32(external.size());
    spoiled.rgbExternalData = external.data();
    spoiled.rgbData = spoiled.rgbValidationData = &stale;
    spoiled.ulDataLength = spoiled.ulValidationDataLength = 1;
    ASSERT_TRUE(sim.setFault(tcmsim::Fault::SpoilReplyHmac, 1));
    EXPECT_EQ(second ? tcmObject->Quote2(authorised->Unknown(), pcrs.Get(), &spoiled)
                     : integrity->Quote(authorised->Unknown(), pcrs.Get(), &spoiled),
              Code(tcm::TSP_E_AUTH_FAIL));
    ASSERT_TRUE(sim.setFault(tcmsim::Fault::None, 0));
    EXPECT_EQ(spoiled.rgbData, nullptr);
    EXPECT_EQ(spoiled.ulDataLength, 0u);
    EXPECT_EQ(spoiled.rgbValidationData, nullptr);
    EXPECT_EQ(spoiled.ulValidationDataLength, 0u);
  }
  // Refusals: a key that is not loaded, missing arguments.
  plain->loaded = false;
  TSM_VALIDATION v{};
  EXPECT_EQ(integrity->Quote(plain->Unknown(), pcrs.Get(), &v), Code(tcm::TSP_E_KEY_NOT_LOADED));
  EXPECT_EQ(integrity->Quote(authorised->Unknown(), nullptr, &v), Code(tcm::TSP_E_BAD_PARAMETER));
}

TEST_F(TcmObjectE2E, RandomBytesComeFromASeedDrawnOnceFromTheChip) {
  ASSERT_TRUE(sim.clearLog());
  BYTE* untouched = reinterpret_cast<BYTE*>(0x1);
  EXPECT_EQ(tcmObject->GetRandom(0, &untouched), S_OK);
  EXPECT_EQ(untouched, reinterpret_cast<BYTE*>(0x1));
  std::vector<Bytes> seen;
  for (UINT32 n : {1u, 20u, 512u, 4096u, 20u}) {
    BYTE* p = nullptr;
    ASSERT_EQ(tcmObject->GetRandom(n, &p), S_OK) << n;
    const Bytes b = Taken(p, n);
    ASSERT_EQ(b.size(), n);
    seen.push_back(b);
  }
  EXPECT_NE(seen[1], seen[4]);  // two calls of 20 bytes differ
  EXPECT_NE(seen[3], Bytes(4096, 0));
  // The first call drew the 20-byte seed; the later ones asked the chip for nothing.
  auto draws = Logged(tcm::TCM_ORD_GetRandom);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(ParamsOf(draws[0], 0, 0), Be32(20));

  // Through the transport: a fresh 20-byte chip value per call.
  OpenTransport();
  ASSERT_TRUE(sim.clearLog());
  BYTE* p = nullptr;
  ASSERT_EQ(tcmObject->GetRandom(64, &p), S_OK);
  EXPECT_EQ(Taken(p, 64).size(), 64u);
  draws = Logged(tcm::TCM_ORD_GetRandom);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(ParamsOf(draws[0], 0, 0), Be32(20));
  CloseTransport();

  Bytes entropy(397, 7);
  EXPECT_EQ(tcmObject->StirRandom(UINT32(entropy.size()), entropy.data()), Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(tcmObject->StirRandom(0, nullptr), S_OK);
  EXPECT_EQ(tcmObject->StirRandom(4, nullptr), Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_EQ(tcmObject->StirRandom(32, entropy.data()), S_OK);
}

TEST_F(TcmObjectE2E, SelfTestTicksCounterAndAudit) {
  Owned();
  EXPECT_EQ(admin->SelfTestFull(), S_OK);
  UINT32 n = 0;
  BYTE* p = nullptr;
  EXPECT_EQ(admin->GetTestResult(&n, &p), S_OK);
  CoTaskMemFree(p);

  // Ticks: the record in host order; its nonce is the chip's own (read through the test's path).
  TCM_CURRENT_TICKS ticks{};
  ASSERT_EQ(tcmObject->ReadCurrentTicks(&ticks), S_OK);
  vctest::ChipAnswer own = chip.Call(tcm::TCM_ORD_ReadCurrentTicks, {});
  ASSERT_EQ(own.rc, 0u);
  ASSERT_EQ(own.body.size(), 44u);
  EXPECT_EQ(ticks.tag, uint16_t(own.body[0] << 8 | own.body[1]));
  EXPECT_EQ(Bytes(ticks.tickNonce, ticks.tickNonce + 32), Bytes(own.body.begin() + 12, own.body.end()));
  EXPECT_LE(ticks.currentTicks, (uint64_t(At32(own.body, 2)) << 32) | At32(own.body, 6));

  // The counter: its identifier is asked of the chip as property 0x122 and then read.
  ASSERT_TRUE(sim.clearLog());
  UINT32 counter = 0;
  const HRESULT hr = tcmObject->ReadCounter(&counter);
  auto caps = Logged(tcm::TCM_ORD_GetCapability);
  ASSERT_EQ(caps.size(), 1u);
  EXPECT_EQ(ParamsOf(caps[0], 0, 0), Join({Be32(5), Be32(4), Be32(0x122)}));
  auto reads = Logged(tcm::TCM_ORD_ReadCounter);
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(hr, Code(At32(reads[0].answer, 6)));  // the chip's answer, whatever the counter state
  EXPECT_EQ(tcmObject->ReadCounter(nullptr), Code(tcm::TSP_E_BAD_PARAMETER));

  // Audit: an audited ordinal is listed, and running it moves the digest.
  ASSERT_EQ(tcmObject->SetOrdinalAuditStatus(tcm::TCM_ORD_PcrRead, TRUE), S_OK);
  auto audit = [&](Bytes& digest, std::vector<uint32_t>& ordinals) {
    UINT32 size = 0, count = 0;
    BYTE* d = nullptr;
    UINT32* list = nullptr;
    TCM_COUNTER_VALUE value{};
    ASSERT_EQ(tcmObject->GetAuditDigest(nullptr, FALSE, &size, &d, &value, nullptr, &count, &list), S_OK);
    digest = Taken(d, size);
    ordinals.assign(list, list + count);
    CoTaskMemFree(list);
  };
  Bytes d1, d2;
  std::vector<uint32_t> o1, o2;
  audit(d1, o1);
  EXPECT_NE(std::find(o1.begin(), o1.end(), tcm::TCM_ORD_PcrRead), o1.end());
  ReadPcr(0);
  audit(d2, o2);
  EXPECT_EQ(d2.size(), 32u);
  EXPECT_NE(d1, d2);
  UINT32 size = 0;
  BYTE* d = nullptr;
  TCM_COUNTER_VALUE value{};
  EXPECT_EQ(tcmObject->GetAuditDigest(nullptr, FALSE, &size, &d, &value, nullptr, nullptr, nullptr),
            Code(tcm::TSP_E_BAD_PARAMETER));

  // Signed by a key: the signature covers the counter, the audit digest, the digest of the
  // audited ordinals and SM3 of the external data.
  Bytes blob;
  ComPtr<FakeHolder> signer = Key(LoadSigningKey(tcm::TCM_AUTH_ALWAYS, blob), 1, Bytes(32, 0));
  EXPECT_EQ(tcmObject->GetAuditDigest(signer->Unknown(), FALSE, &size, &d, &value, nullptr, nullptr, nullptr),
            Code(tcm::TSP_E_BAD_PARAMETER));
  Bytes external = {'a', 'u', 'd'};
  TSM_VALIDATION v{};
  v.ulExternalDataLength = UINT32(external.size());
  v.rgbExternalData = external.data();
  ASSERT_EQ(tcmObject->GetAuditDigest(signer->Unknown(), FALSE, &size, &d, &value, &v, nullptr, nullptr), S_OK);
  const Bytes digest = Taken(d, size), data = Taken(v.rgbData, v.ulDataLength),
              sig = Taken(v.rgbValidationData, v.ulValidationDataLength);
  ASSERT_EQ(data.size(), 32u + 10 + 32);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 32), digest);
  const Bytes counterBytes(data.begin() + 32, data.begin() + 42), ordinalDigest(data.begin() + 42, data.end());
  EXPECT_EQ(value.counter, At32(counterBytes, 6));
  tcm::Writer list;
  for (uint32_t o : o2) list.u32(o);
  EXPECT_EQ(ordinalDigest, crypto::sm3(list.data()));
  EXPECT_TRUE(crypto::sm2VerifyRaw(
      vctest::PublicKeyOf(blob),
      crypto::sm3(Join({Bytes{'A', 'D', 'I', 'G'}, counterBytes, digest, ordinalDigest, crypto::sm3(external)})), sig));
}

// Ownership is taken only to an endorsement key whose checksum the chip vouches for: a spoiled
// checksum in ReadPubek's answer is refused and nothing else is sent.
TEST_F(TcmObjectE2E, TakeOwnershipRefusesAnEndorsementKeyWhoseChecksumDoesNotMatch) {
  ASSERT_EQ(chip.Call(tcm::TCM_ORD_CreateEndorsementKeyPair,
                      Join({Bytes(32, 7), Be32(11), Be16(6), Be16(1), Be32(4), Be32(256)}))
                .rc,
            0u);
  SetOwnerSecret(kOwner);
  ComPtr<FakeHolder> smk = Key(kSmkHeld, 1, kSmk);
  smk->keyBlob = vctest::KeyTemplate(0x18, 1);
  const Bytes tmpl = smk->keyBlob;
  ASSERT_TRUE(sim.clearLog());
  ASSERT_TRUE(sim.setFault(tcmsim::Fault::SpoilAnswerEnd, 1));
  EXPECT_EQ(admin->TakeOwnerShip(smk->Unknown(), nullptr), Code(tcm::TSP_E_INVALID_BLOB));
  const auto log = sim.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(InnerOrdinal(log[0]), tcm::TCM_ORD_ReadPubek);
  EXPECT_EQ(smk->keyBlob, tmpl);
  // The chip is not owned: the same call with a whole answer takes ownership.
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(admin->TakeOwnerShip(smk->Unknown(), nullptr), S_OK);
  EXPECT_EQ(Logged(tcm::TCM_ORD_TakeOwnership).size(), 1u);
}

// The identity round trip: the provider makes the identity key and collates the request, which
// the test opens as the authority would (its own SM2 key, OpenSSL's SMS4); the test then answers
// with a credential of its own, SM2-encrypted to the endorsement key and SMS4-encrypted, and the
// provider recovers it on either path.
TEST_F(TcmObjectE2E, AnIdentityIsMadeAndTheAuthoritysCredentialRecovered) {
  Owned();
  const Bytes ekCredential = crypto::random(90);
  ASSERT_NO_FATAL_FAILURE(WriteEkCredential(ekCredential));
  Authority ca;
  ASSERT_NO_FATAL_FAILURE(MakeAuthority(ca));
  const Bytes caPubStruct = Join({ca.params, Be32(65), ca.publicKey});
  ComPtr<FakeHolder> smk = Key(kSmkHeld, 1, vctest::ChipAdmin::kSmkAuth);
  ComPtr<FakeHolder> identity = IdentityToMake(Bytes(32, 0x49));
  Bytes label = {'i', 'd', 'e', 'n', 't', 'i', 't', 'y'};

  ASSERT_TRUE(sim.clearLog());
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(identities->CollateIdentityRequest(
                smk->Unknown(), ca.key->Unknown(), UINT32(label.size()), label.data(), identity->Unknown(),
                tcm::TCM_ALG_SMS4, &n, &p),
            S_OK);
  const Bytes request = Taken(p, n);
  // MakeIdentity carried SM3(label || the authority's public key structure).
  auto makes = Logged(tcm::TCM_ORD_MakeIdentity);
  ASSERT_EQ(makes.size(), 1u);
  const Bytes makeParams = ParamsOf(makes[0], 0, 2);
  ASSERT_GT(makeParams.size(), 64u);
  EXPECT_EQ(Bytes(makeParams.begin() + 32, makeParams.begin() + 64), crypto::sm3(Join({label, caPubStruct})));
  const Bytes identityBlob = identity->keyBlob;
  ASSERT_EQ(vctest::PublicKeyOf(identityBlob).size(), 65u);

  // The request as the authority reads it.
  tcm::Reader r(request);
  uint32_t asymSize = 0, symSize = 0;
  Bytes params, symParams, asym, sym;
  ASSERT_TRUE(r.u32(asymSize) && r.u32(symSize) && r.bytes(params, ca.params.size()) && r.bytes(symParams, 40) &&
              r.bytes(asym, asymSize) && r.bytes(sym, symSize) && r.empty());
  EXPECT_EQ(params, ca.params);
  EXPECT_EQ(Bytes(symParams.begin(), symParams.begin() + 24),
            Join({Be32(tcm::TCM_ALG_SMS4), Be16(8), Be16(1), Be32(28), Be32(128), Be32(16), Be32(16)}));
  const Bytes iv(symParams.begin() + 24, symParams.end());
  EXPECT_NE(iv, Bytes(16, 0));
  Bytes sessionKey, proof;
  ASSERT_TRUE(crypto::sm2Decrypt(ca.privateKey, ca.publicKey, asym, sessionKey));
  ASSERT_EQ(sessionKey.size(), 16u);
  ASSERT_TRUE(crypto::sms4CbcDecrypt(sessionKey, iv, sym, proof));
  const Bytes idPubStruct = vctest::PublicStructOf(identityBlob);
  tcm::Reader pr(proof);
  Bytes version, idPub, proofLabel, binding, proofCredential;
  uint32_t labelSize = 0, bindingSize = 0, credentialSize = 0;
  ASSERT_TRUE(pr.bytes(version, 4) && pr.u32(labelSize) && pr.u32(bindingSize) && pr.u32(credentialSize) &&
              pr.bytes(idPub, idPubStruct.size()) && pr.bytes(proofLabel, labelSize) &&
              pr.bytes(binding, bindingSize) && pr.bytes(proofCredential, credentialSize) && pr.empty());
  EXPECT_EQ(version, (Bytes{0, 0, 1, 1}));
  EXPECT_EQ(idPub, idPubStruct);
  EXPECT_EQ(proofLabel, label);
  EXPECT_EQ(proofCredential, ekCredential);
  EXPECT_TRUE(crypto::sm2VerifyRaw(vctest::PublicKeyOf(identityBlob),
                                   crypto::sm3(Join({Bytes{'I', 'D', 'B', 'D'}, Be32(tcm::TCM_ORD_MakeIdentity),
                                                     crypto::sm3(Join({label, caPubStruct})), idPubStruct})),
                                   binding));

  // Not loaded yet: refused before the chip is asked.
  Bytes caAsym(113, 1), caSym = Join({Be32(16), Bytes(16, 2)});
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(identities->ActivateIdentity(identity->Unknown(), UINT32(caAsym.size()),
                                                                    caAsym.data(), UINT32(caSym.size()), caSym.data(),
                                                                    &n, &p),
            Code(tcm::TSP_E_KEY_NOT_LOADED));
  EXPECT_TRUE(sim.log().empty());

  // The identity key loaded through the core service; the authority's answer.
  identity->handle = LoadThroughCore(identityBlob);
  identity->loaded = true;
  const Bytes credential = crypto::random(200), symKey = crypto::random(16);
  Bytes asymAnswer = AuthorityAnswer(symKey, idPubStruct);
  Bytes cipher;
  ASSERT_TRUE(crypto::sms4CbcEncrypt(symKey, Bytes(16, 0), credential, cipher));
  // Bytes between the size and the ciphertext: only the last n bytes are read.
  Bytes symAnswer = Join({Be32(uint32_t(cipher.size())), Bytes(7, 0xEE), cipher});
  OpenTransport();
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "transport" : "direct");
    SelectPath(wrapped);
    ASSERT_TRUE(sim.clearLog());
    ASSERT_EQ(identities->ActivateIdentity(
                  identity->Unknown(), UINT32(asymAnswer.size()), asymAnswer.data(), UINT32(symAnswer.size()),
                  symAnswer.data(), &n, &p),
              S_OK);
    EXPECT_EQ(Taken(p, n), credential);
    auto activations = Logged(tcm::TCM_ORD_ActivateIdentity);
    ASSERT_EQ(activations.size(), 1u);
    EXPECT_EQ(ParamsOf(activations[0], 1, 2), Join({Be32(uint32_t(asymAnswer.size())), asymAnswer}));
  }
  SelectPath(false);

  // A size inside the attestation blob that its bytes do not hold is refused before anything is
  // sent or decrypted; a plaintext over 512 bytes is refused after the chip answered.
  Bytes longCipher;
  ASSERT_TRUE(crypto::sms4CbcEncrypt(symKey, Bytes(16, 0), crypto::random(600), longCipher));
  const struct {
    const char* name;
    Bytes blob;
    HRESULT expected;
    bool sent;
  } corrupt[] = {
      {"size one beyond the blob", Join({Be32(uint32_t(cipher.size() + 8)), Bytes(7, 0xEE), cipher}),
       Code(tcm::TSP_E_BAD_PARAMETER), false},
      {"size of all ones", Join({Be32(0xFFFFFFFF), cipher}), Code(tcm::TSP_E_BAD_PARAMETER), false},
      {"shorter than its size field", Bytes{0, 0, 1}, Code(tcm::TSP_E_BAD_PARAMETER), false},
      {"plaintext over 512 bytes", Join({Be32(uint32_t(longCipher.size())), longCipher}),
       Code(tcm::TSP_E_INTERNAL_ERROR), true},
  };
  for (const auto& c : corrupt) {
    SCOPED_TRACE(c.name);
    Bytes blob = c.blob;
    ASSERT_TRUE(sim.clearLog());
    p = reinterpret_cast<BYTE*>(0x1);
    EXPECT_EQ(identities->ActivateIdentity(identity->Unknown(), UINT32(asymAnswer.size()),
                                                                      asymAnswer.data(), UINT32(blob.size()),
                                                                      blob.data(), &n, &p),
              c.expected);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(Logged(tcm::TCM_ORD_ActivateIdentity).size(), c.sent ? 1u : 0u);
  }
  CloseTransport();

  // Refused before any command: an empty label; an owner policy without a secret.
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(identities->CollateIdentityRequest(smk->Unknown(), ca.key->Unknown(), 0, label.data(), identity->Unknown(),
                                               tcm::TCM_ALG_SMS4, &n, &p),
            Code(tcm::TSP_E_BAD_PARAMETER));
  ComPtr<ITCPAPolicy> owner;
  ASSERT_EQ(auth->GetPolicyObject(1, owner.Put()), S_OK);
  ASSERT_EQ(owner->FlushSecret(), S_OK);
  EXPECT_EQ(identities->CollateIdentityRequest(smk->Unknown(), ca.key->Unknown(), UINT32(label.size()), label.data(),
                                               identity->Unknown(), tcm::TCM_ALG_SMS4, &n, &p),
            Code(tcm::TSP_E_POLICY_NO_SECRET));
  EXPECT_EQ(identities->ActivateIdentity(identity->Unknown(), UINT32(asymAnswer.size()), asymAnswer.data(),
                                         UINT32(symAnswer.size()), symAnswer.data(), &n, &p),
            Code(tcm::TSP_E_POLICY_NO_SECRET));
  EXPECT_TRUE(sim.log().empty());
}

// The PEK: the request collated for an authority (zero IV, label and endorsement credential),
// the certificate recovered from an answer bound to the endorsement key, and the PEK made by the
// chip from a private value the authority sends, on either path.
TEST_F(TcmObjectE2E, ThePekRequestCertificateAndKeyGoThroughTheAuthoritysAnswers) {
  Owned();
  const Bytes ekCredential = crypto::random(40);
  ASSERT_NO_FATAL_FAILURE(WriteEkCredential(ekCredential));
  Authority ca;
  ASSERT_NO_FATAL_FAILURE(MakeAuthority(ca));
  Bytes label = {'p', 'e', 'k'};
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(identities->CollatePekRequest(ca.key->Unknown(), UINT32(label.size()), label.data(), tcm::TCM_ALG_SM2, 0,
                                          nullptr, &n, &p),
            S_OK);
  const Bytes request = Taken(p, n);
  tcm::Reader r(request);
  uint32_t asymSize = 0, symSize = 0;
  Bytes params, symParams, asym, sym, key, plain;
  ASSERT_TRUE(r.u32(asymSize) && r.u32(symSize) && r.bytes(params, ca.params.size()) && r.bytes(symParams, 40) &&
              r.bytes(asym, asymSize) && r.bytes(sym, symSize) && r.empty());
  EXPECT_EQ(params, ca.params);
  EXPECT_EQ(Bytes(symParams.begin() + 24, symParams.end()), Bytes(16, 0));
  ASSERT_TRUE(crypto::sm2Decrypt(ca.privateKey, ca.publicKey, asym, key));
  ASSERT_TRUE(crypto::sms4CbcDecrypt(key, Bytes(16, 0), sym, plain));
  EXPECT_EQ(plain, Join({Be32(1), Be32(uint32_t(label.size())), Be32(uint32_t(ekCredential.size())), label,
                         ekCredential}));

  // The authority's answers, bound to the endorsement key's public key structure.
  const Bytes symKey = crypto::random(16), certificate = crypto::random(300), pekPrivate = crypto::random(32);
  Bytes asymAnswer = AuthorityAnswer(symKey, EkStruct()), certCipher, pekCipher, pekPublic;
  ASSERT_TRUE(crypto::sms4CbcEncrypt(symKey, Bytes(16, 0), certificate, certCipher));
  ASSERT_TRUE(crypto::sms4CbcEncrypt(symKey, Bytes(16, 0), pekPrivate, pekCipher));
  ASSERT_TRUE(crypto::sm2PublicFromPrivate(pekPrivate, pekPublic));
  Bytes certAnswer = Join({Be32(uint32_t(certCipher.size())), certCipher});
  Bytes pekAnswer = Join({Be32(uint32_t(pekCipher.size())), pekCipher});

  ComPtr<FakeHolder> smk = Key(kSmkHeld, 1, vctest::ChipAdmin::kSmkAuth);
  OpenTransport();
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "transport" : "direct");
    SelectPath(wrapped);
    ASSERT_EQ(identities->ActivatePEKCert(UINT32(asymAnswer.size()), asymAnswer.data(), UINT32(certAnswer.size()),
                                          certAnswer.data(), &n, &p),
              S_OK);
    EXPECT_EQ(Taken(p, n), certificate);

    ComPtr<FakeHolder> pek = Key(0, 1, Bytes(32, 0x50));
    pek->keyBlob = vctest::KeyTemplate(tcm::TCM_KEY_BIND, tcm::TCM_AUTH_ALWAYS);
    ASSERT_TRUE(sim.clearLog());
    ASSERT_EQ(identities->ActivatePEK(smk->Unknown(), pek->Unknown(), nullptr, UINT32(asymAnswer.size()),
                                      asymAnswer.data(), UINT32(pekAnswer.size()), pekAnswer.data()),
              S_OK);
    EXPECT_EQ(vctest::PublicKeyOf(pek->keyBlob), pekPublic);  // the chip made the key the authority sent
    auto sent = Logged(tcm::TCM_ORD_ActivatePEK);
    ASSERT_EQ(sent.size(), 1u);
    const Bytes tmpl = vctest::KeyTemplate(tcm::TCM_KEY_BIND, tcm::TCM_AUTH_ALWAYS);
    // The encrypted usage secret (made with the owner session's pad), the template with no PCR
    // information, then both blobs.
    const Bytes pekParams = ParamsOf(sent[0], 0, 2);
    ASSERT_GT(pekParams.size(), 32u);
    EXPECT_EQ(Bytes(pekParams.begin() + 32, pekParams.end()),
              Join({tmpl, Be32(uint32_t(pekAnswer.size())), pekAnswer, Be32(uint32_t(asymAnswer.size())), asymAnswer}));
  }
  SelectPath(false);
  CloseTransport();

  // Refusals: the codes without layer bits, and an announced size the blob does not hold.
  EXPECT_EQ(identities->ActivatePEKCert(UINT32(asymAnswer.size()), asymAnswer.data(), UINT32(certAnswer.size()),
                                        certAnswer.data(), &n, nullptr),
            HRESULT(3));
  Bytes shortBlob = Join({Be32(uint32_t(certCipher.size() + 1)), certCipher});
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(identities->ActivatePEKCert(UINT32(asymAnswer.size()), asymAnswer.data(), UINT32(shortBlob.size()),
                                        shortBlob.data(), &n, &p),
            Code(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_TRUE(Logged(tcm::TCM_ORD_ActivatePEKCert).empty());
  ComPtr<ITCPAPolicy> owner;
  ASSERT_EQ(auth->GetPolicyObject(1, owner.Put()), S_OK);
  ASSERT_EQ(owner->FlushSecret(), S_OK);
  EXPECT_EQ(identities->ActivatePEKCert(UINT32(asymAnswer.size()), asymAnswer.data(), UINT32(certAnswer.size()),
                                        certAnswer.data(), &n, &p),
            HRESULT(275));
  ComPtr<FakeHolder> pek = Key(0, 1, Bytes(32, 0x50));
  pek->keyBlob = vctest::KeyTemplate(tcm::TCM_KEY_BIND, 0);
  EXPECT_EQ(identities->ActivatePEK(smk->Unknown(), pek->Unknown(), nullptr, UINT32(asymAnswer.size()),
                                    asymAnswer.data(), UINT32(pekAnswer.size()), pekAnswer.data()),
            HRESULT(276));
}

// A PEK made with a PCR composite: the template the chip receives and the PEK blob it returns
// carry the composite's PCR information, whose release digest is the SM3 the test computes over
// the PCR's value; the chip signs with the PEK while the PCR holds that value and refuses once it
// moved.
TEST_F(TcmObjectE2E, APekMadeWithAPcrCompositeIsBoundToThatPcrsValue) {
  Owned();
  constexpr uint32_t kPcr = 16;
  const Bytes symKey = crypto::random(16), pekPrivate = crypto::random(32);
  Bytes asymAnswer = AuthorityAnswer(symKey, EkStruct()), pekCipher, pekPublic;
  ASSERT_TRUE(crypto::sms4CbcEncrypt(symKey, Bytes(16, 0), pekPrivate, pekCipher));
  ASSERT_TRUE(crypto::sm2PublicFromPrivate(pekPrivate, pekPublic));
  Bytes pekAnswer = Join({Be32(uint32_t(pekCipher.size())), pekCipher});

  const vctest::ChipAnswer read = chip.Call(tcm::TCM_ORD_PcrRead, Be32(kPcr));
  ASSERT_EQ(read.rc, 0u);
  Bytes value = read.body;
  ASSERT_EQ(value.size(), 32u);
  ComPtr<IUnknown> created;
  ASSERT_EQ(ctx->CreateObject(4, 0, created.Put()), S_OK);
  ComPtr<ITCPAPcrs> pcrs;
  ASSERT_EQ(created.As(pcrs), S_OK);
  ASSERT_EQ(pcrs->SelectPcrIndexEx(kPcr, 2), S_OK);
  ASSERT_EQ(pcrs->SetPcrValue(kPcr, UINT32(value.size()), value.data()), S_OK);

  ComPtr<FakeHolder> smk = Key(kSmkHeld, 1, vctest::ChipAdmin::kSmkAuth);
  ComPtr<FakeHolder> pek = Key(0, 1, Bytes(32, 0x50));
  const Bytes tmpl = vctest::KeyTemplate(tcm::TCM_KEY_SIGNING, tcm::TCM_AUTH_NEVER);
  pek->keyBlob = tmpl;
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(identities->ActivatePEK(smk->Unknown(), pek->Unknown(), pcrs.Get(), UINT32(asymAnswer.size()),
                                    asymAnswer.data(), UINT32(pekAnswer.size()), pekAnswer.data()),
            S_OK);
  EXPECT_EQ(vctest::PublicKeyOf(pek->keyBlob), pekPublic);

  // The template sent: the PEK's, with the PCR information between its parameters and its
  // (empty) public key and encrypted part.
  auto sent = Logged(tcm::TCM_ORD_ActivatePEK);
  ASSERT_EQ(sent.size(), 1u);
  const Bytes params = ParamsOf(sent[0], 0, 2);
  constexpr size_t kPcrInfoAt = 27;  // tag .. SM2 parameters of a key blob
  tcm::Reader r(params);
  Bytes head, pcrInfo, rest;
  ASSERT_TRUE(r.skip(32) && r.bytes(head, kPcrInfoAt) && r.sized32(pcrInfo) && r.bytes(rest, 8));
  EXPECT_EQ(head, Bytes(tmpl.begin(), tmpl.begin() + kPcrInfoAt));
  EXPECT_EQ(rest, Bytes(8, 0));
  // tag 6, two localities, two selections, the digests at creation and at release.
  tcm::Reader pr(pcrInfo);
  uint16_t tag = 0;
  uint8_t atCreation = 0, atRelease = 0;
  Bytes creationSelection, releaseSelection, creationDigest, releaseDigest;
  ASSERT_TRUE(pr.u16(tag) && pr.u8(atCreation) && pr.u8(atRelease) && pr.sized16(creationSelection) &&
              pr.sized16(releaseSelection) && pr.bytes(creationDigest, 32) && pr.bytes(releaseDigest, 32) && pr.empty());
  EXPECT_EQ(tag, 6u);
  ASSERT_EQ(releaseSelection.size(), 3u);
  EXPECT_EQ(releaseSelection, (Bytes{0, 0, 1}));  // PCR 16 alone
  EXPECT_EQ(releaseDigest, crypto::sm3(Join({Be16(3), releaseSelection, Be32(32), value})));
  // The PEK blob the provider keeps carries the same PCR information.
  ASSERT_GE(pek->keyBlob.size(), kPcrInfoAt + 4 + pcrInfo.size());
  EXPECT_EQ(Bytes(pek->keyBlob.begin() + kPcrInfoAt, pek->keyBlob.begin() + kPcrInfoAt + 4 + long(pcrInfo.size())),
            Join({Be32(uint32_t(pcrInfo.size())), pcrInfo}));

  // Used by the chip: it signs at the PCR's value (the signature verifies for the authority's
  // private value), and refuses once the PCR was extended.
  const uint32_t handle = chip.LoadKey(pek->keyBlob);
  ASSERT_NE(handle, 0u);
  const Bytes digest = crypto::random(32);
  const vctest::ChipAnswer signedAtValue = chip.Call(tcm::TCM_ORD_Sign, Join({Be32(handle), Be32(32), digest}));
  ASSERT_EQ(signedAtValue.rc, 0u);
  tcm::Reader sr(signedAtValue.body);
  Bytes sig;
  ASSERT_TRUE(sr.sized32(sig));
  EXPECT_TRUE(crypto::sm2VerifyRaw(pekPublic, digest, sig));
  ASSERT_EQ(chip.Call(tcm::TCM_ORD_Extend, Join({Be32(kPcr), crypto::random(32)})).rc, 0u);
  EXPECT_EQ(chip.Call(tcm::TCM_ORD_Sign, Join({Be32(handle), Be32(32), digest})).rc, tcm::TCM_WRONGPCRVAL);
}

// The monotonic counter the TCM object reads is the chip's active one (property 0x122): created
// and incremented through the test's own sessions, read through the provider on both paths, and
// released.
TEST_F(TcmObjectE2E, TheActiveCounterIsReadAsTheChipKeepsIt) {
  Owned();
  const Bytes counterSecret(32, 0x6B);
  auto create = [&](const Bytes& label, uint32_t& id, uint32_t& value) {
    vctest::Session owner;
    ASSERT_TRUE(chip.OpenSession(tcm::TCM_ET_OWNER, tcm::TCM_KH_OWNER, vctest::ChipAdmin::kOwnerAuth, owner));
    const Bytes params = Join({owner.EncryptSecret(counterSecret), label});
    vctest::ChipAnswer a = chip.Call(tcm::TCM_ORD_CreateCounter, params, owner.Trailer(tcm::TCM_ORD_CreateCounter, params));
    ASSERT_EQ(a.rc, 0u);
    id = At32(a.body, 0);
    value = At32(a.body, 4 + 6);
  };
  // With the counter's own secret (an unbound session) or the owner's.
  auto withCounter = [&](uint32_t ordinal, uint32_t id, bool asOwner) {
    vctest::Session s;
    EXPECT_TRUE(asOwner ? chip.OpenSession(tcm::TCM_ET_OWNER, tcm::TCM_KH_OWNER, vctest::ChipAdmin::kOwnerAuth, s)
                        : chip.OpenSession(tcm::TCM_ET_NONE, 0, counterSecret, s));
    return chip.Call(ordinal, Be32(id), s.Trailer(ordinal, Be32(id)));
  };
  auto readThroughProvider = [&](uint32_t& value, uint32_t& asked) {
    ASSERT_TRUE(sim.clearLog());
    UINT32 v = 0;
    const HRESULT hr = tcmObject->ReadCounter(&v);
    value = v;
    auto reads = Logged(tcm::TCM_ORD_ReadCounter);
    ASSERT_EQ(reads.size(), 1u);
    asked = At32(ParamsOf(reads[0], 0, 0), 0);
    ASSERT_EQ(hr, Code(At32(reads[0].answer, 6)));
  };
  uint32_t first = 0, second = 0, firstValue = 0, secondValue = 0, value = 0, asked = 0;
  create({'c', 'n', 't', '1'}, first, firstValue);
  create({'c', 'n', 't', '2'}, second, secondValue);
  ASSERT_NE(first, second);
  // None incremented yet: the chip names its first counter.
  readThroughProvider(value, asked);
  EXPECT_EQ(asked, first);
  EXPECT_EQ(value, firstValue);

  OpenTransport();
  for (int i = 0; i < 3; ++i) {
    vctest::ChipAnswer inc = withCounter(tcm::TCM_ORD_IncrementCounter, second, false);
    ASSERT_EQ(inc.rc, 0u);
    secondValue = At32(inc.body, 6);
  }
  EXPECT_EQ(withCounter(tcm::TCM_ORD_IncrementCounter, first, false).rc, tcm::TCM_BAD_COUNTER);  // one active
  for (bool wrapped : {false, true}) {
    SCOPED_TRACE(wrapped ? "transport" : "direct");
    SelectPath(wrapped);
    readThroughProvider(value, asked);
    EXPECT_EQ(asked, second);
    EXPECT_EQ(value, secondValue);
  }
  SelectPath(false);
  CloseTransport();

  // Released: the first counter is the chip's again; with none left the chip's refusal is passed on.
  ASSERT_EQ(withCounter(tcm::TCM_ORD_ReleaseCounter, second, false).rc, 0u);
  readThroughProvider(value, asked);
  EXPECT_EQ(asked, first);
  EXPECT_EQ(value, firstValue);
  ASSERT_EQ(withCounter(tcm::TCM_ORD_ReleaseCounterOwner, first, true).rc, 0u);
  UINT32 none = 0;
  EXPECT_NE(tcmObject->ReadCounter(&none), S_OK);
}

// Every command method on both paths: the same inner command bytes reach the chip.
TEST_F(TcmObjectE2E, EveryCommandSendsTheSameBytesDirectlyAndThroughTheTransport) {
  Owned();
  Bytes blob;
  ComPtr<FakeHolder> signer = Key(LoadSigningKey(tcm::TCM_AUTH_ALWAYS, blob), 1, Bytes(32, 0));
  ComPtr<IUnknown> created;
  ASSERT_EQ(ctx->CreateObject(4, 0, created.Put()), S_OK);
  ComPtr<ITCPAPcrs> pcrs;
  ASSERT_EQ(created.As(pcrs), S_OK);
  ASSERT_EQ(pcrs->SelectPcrIndexEx(16, 2), S_OK);
  ComPtr<ITCPAPolicy> operatorPolicy = NewPolicy(Bytes(32, 0x5C));
  Bytes digest(32, 0xA5), external = {1, 2, 3}, entropy(16, 0x77), sub = Le32(22);
  // An authority's answer for this chip's endorsement key: a certificate and a PEK's private value.
  const Bytes caKey = crypto::random(16);
  Bytes caAsym = AuthorityAnswer(caKey, EkStruct()), certCipher, pekCipher;
  ASSERT_TRUE(crypto::sms4CbcEncrypt(caKey, Bytes(16, 0), crypto::random(64), certCipher));
  ASSERT_TRUE(crypto::sms4CbcEncrypt(caKey, Bytes(16, 0), crypto::random(32), pekCipher));
  Bytes certAnswer = Join({Be32(uint32_t(certCipher.size())), certCipher});
  Bytes pekAnswer = Join({Be32(uint32_t(pekCipher.size())), pekCipher});
  ComPtr<FakeHolder> smk = Key(kSmkHeld, 1, vctest::ChipAdmin::kSmkAuth);
  // An identity made through the provider for an authority's key (the request carries the
  // endorsement credential), loaded, and the authority's answer with a credential for it.
  ASSERT_NO_FATAL_FAILURE(WriteEkCredential(crypto::random(40)));
  Authority ca;
  ASSERT_NO_FATAL_FAILURE(MakeAuthority(ca));
  Bytes label = {'i', 'd'};
  auto makeIdentity = [&](FakeHolder* identity) {
    UINT32 n = 0;
    BYTE* p = nullptr;
    const HRESULT hr = identities->CollateIdentityRequest(smk->Unknown(), ca.key->Unknown(), UINT32(label.size()),
                                                          label.data(), identity->Unknown(), tcm::TCM_ALG_SMS4, &n, &p);
    CoTaskMemFree(p);
    return hr;
  };
  ComPtr<FakeHolder> identity = IdentityToMake(Bytes(32, 0x49));
  ASSERT_EQ(makeIdentity(identity.Get()), S_OK);
  identity->handle = LoadThroughCore(identity->keyBlob);
  identity->loaded = true;
  const Bytes idKey = crypto::random(16), credential = crypto::random(48);
  Bytes idAsym = AuthorityAnswer(idKey, vctest::PublicStructOf(identity->keyBlob)), credentialCipher;
  ASSERT_TRUE(crypto::sms4CbcEncrypt(idKey, Bytes(16, 0), credential, credentialCipher));
  Bytes credentialAnswer = Join({Be32(uint32_t(credentialCipher.size())), credentialCipher});
  OpenTransport();

  auto freeOut = [](BYTE* p) { CoTaskMemFree(p); };
  struct Row {
    std::string name;
    uint32_t ordinal;
    size_t sessions;
    std::function<HRESULT()> run;
    std::pair<size_t, size_t> sessionBytes{0, 0};  // offset and size of bytes made with the session
    size_t otherSessions = 0;  // opened by the method for other commands
  };
  const std::vector<Row> rows = {
      {"GetCapability", tcm::TCM_ORD_GetCapability, 0,
       [&] { UINT32 n; BYTE* p = nullptr; HRESULT hr = tcmObject->GetCapability(19, 4, sub.data(), &n, &p); freeOut(p); return hr; }},
      {"PcrExtend", tcm::TCM_ORD_Extend, 0,
       [&] { UINT32 n; BYTE* p = nullptr; HRESULT hr = integrity->PcrExtend(11, 32, digest.data(), nullptr, &n, &p); freeOut(p); return hr; }},
      {"PcrRead", tcm::TCM_ORD_PcrRead, 0,
       [&] { UINT32 n; BYTE* p = nullptr; HRESULT hr = integrity->PcrRead(11, &n, &p); freeOut(p); return hr; }},
      {"PcrReset", tcm::TCM_ORD_PcrReset, 0, [&] { return tcmObject->PcrReset(pcrs.Get()); }},
      {"Quote", tcm::TCM_ORD_Quote, 1,
       [&] {
         TSM_VALIDATION v{};
         v.ulExternalDataLength = UINT32(external.size());
         v.rgbExternalData = external.data();
         HRESULT hr = integrity->Quote(signer->Unknown(), pcrs.Get(), &v);
         freeOut(v.rgbData), freeOut(v.rgbValidationData);
         return hr;
       }},
      {"StirRandom", tcm::TCM_ORD_StirRandom, 0, [&] { return tcmObject->StirRandom(16, entropy.data()); }},
      {"SelfTestFull", tcm::TCM_ORD_SelfTestFull, 0, [&] { return admin->SelfTestFull(); }},
      {"GetTestResult", tcm::TCM_ORD_GetTestResult, 0,
       [&] { UINT32 n; BYTE* p = nullptr; HRESULT hr = admin->GetTestResult(&n, &p); freeOut(p); return hr; }},
      {"ReadCurrentTicks", tcm::TCM_ORD_ReadCurrentTicks, 0,
       [&] { TCM_CURRENT_TICKS t; return tcmObject->ReadCurrentTicks(&t); }},
      {"SetOrdinalAuditStatus", tcm::TCM_ORD_SetOrdinalAuditStatus, 1,
       [&] { return tcmObject->SetOrdinalAuditStatus(tcm::TCM_ORD_GetTestResult, TRUE); }},
      {"GetAuditDigest", tcm::TCM_ORD_GetAuditDigest, 0,
       [&] {
         UINT32 n = 0, count = 0;
         BYTE* p = nullptr;
         UINT32* list = nullptr;
         TCM_COUNTER_VALUE c;
         HRESULT hr = tcmObject->GetAuditDigest(nullptr, FALSE, &n, &p, &c, nullptr, &count, &list);
         freeOut(p), CoTaskMemFree(list);
         return hr;
       }},
      {"GetAuditDigestSigned", tcm::TCM_ORD_GetAuditDigestSigned, 1,
       [&] {
         UINT32 n = 0;
         BYTE* p = nullptr;
         TCM_COUNTER_VALUE c;
         TSM_VALIDATION v{};
         v.ulExternalDataLength = UINT32(external.size());
         v.rgbExternalData = external.data();
         HRESULT hr = tcmObject->GetAuditDigest(signer->Unknown(), FALSE, &n, &p, &c, &v, nullptr, nullptr);
         freeOut(p), freeOut(v.rgbData), freeOut(v.rgbValidationData);
         return hr;
       }},
      {"SetStatus 29 (owner)", tcm::TCM_ORD_ResetLockValue, 1, [&] { return admin->SetStatus(29, TRUE); }},
      {"SetStatus 3 (owner)", tcm::TCM_ORD_SetCapability, 1, [&] { return admin->SetStatus(3, FALSE); }},
      {"SetStatus 4", tcm::TCM_ORD_SetCapability, 0, [&] { return admin->SetStatus(4, FALSE); }},
      {"SetOperatorAuth", tcm::TCM_ORD_SetOperatorAuth, 0,
       [&] { return tcmObject->SetOperatorAuth(operatorPolicy.Get()); }},
      {"ReadPubek (refused by an owned chip)", tcm::TCM_ORD_ReadPubek, 0,
       [&] {
         TSM_VALIDATION v{};
         v.ulExternalDataLength = UINT32(external.size());
         v.rgbExternalData = external.data();
         IUnknown* ek = nullptr;
         HRESULT hr = admin->GetPubEndorsementKey(FALSE, &v, &ek);
         return hr == Code(tcm::TCM_DISABLED_CMD) ? S_OK : hr;
       }},
      {"OwnerReadInternalPub", tcm::TCM_ORD_OwnerReadInternalPub, 1,
       [&] {
         ComPtr<IUnknown> ek;
         HRESULT hr = admin->GetPubEndorsementKey(TRUE, nullptr, ek.Put());
         return hr == S_OK && KeyPublic(ek.Get()).size() == 65 ? S_OK : E_FAIL;
       }},
      {"ActivatePEKCert", tcm::TCM_ORD_ActivatePEKCert, 1,
       [&] {
         UINT32 n = 0;
         BYTE* p = nullptr;
         HRESULT hr = identities->ActivatePEKCert(UINT32(caAsym.size()), caAsym.data(), UINT32(certAnswer.size()),
                                                  certAnswer.data(), &n, &p);
         freeOut(p);
         return hr;
       }},
      // The PEK's new usage secret travels XORed with the owner session's pad.
      {"ActivatePEK", tcm::TCM_ORD_ActivatePEK, 2,
       [&] {
         ComPtr<FakeHolder> pek = Key(0, 1, Bytes(32, 0x50));
         pek->keyBlob = vctest::KeyTemplate(tcm::TCM_KEY_BIND, tcm::TCM_AUTH_ALWAYS);
         return identities->ActivatePEK(smk->Unknown(), pek->Unknown(), nullptr, UINT32(caAsym.size()), caAsym.data(),
                                        UINT32(pekAnswer.size()), pekAnswer.data());
       }, {10, 32}},
      {"ActivatePEK with a PCR composite", tcm::TCM_ORD_ActivatePEK, 2,
       [&] {
         ComPtr<FakeHolder> pek = Key(0, 1, Bytes(32, 0x50));
         pek->keyBlob = vctest::KeyTemplate(tcm::TCM_KEY_BIND, tcm::TCM_AUTH_ALWAYS);
         return identities->ActivatePEK(smk->Unknown(), pek->Unknown(), pcrs.Get(), UINT32(caAsym.size()),
                                        caAsym.data(), UINT32(pekAnswer.size()), pekAnswer.data());
       }, {10, 32}},
      // The identity's usage secret travels XORed with the owner session's pad; the endorsement
      // credential is read for the request in an owner session of its own.
      {"MakeIdentity (CollateIdentityRequest)", tcm::TCM_ORD_MakeIdentity, 2,
       [&] { return makeIdentity(IdentityToMake(Bytes(32, 0x49)).Get()); }, {10, 32}, 1},
      {"ActivateIdentity", tcm::TCM_ORD_ActivateIdentity, 2,
       [&] {
         UINT32 n = 0;
         BYTE* p = nullptr;
         const HRESULT hr = identities->ActivateIdentity(identity->Unknown(), UINT32(idAsym.size()), idAsym.data(),
                                                         UINT32(credentialAnswer.size()), credentialAnswer.data(), &n, &p);
         return hr == S_OK && Taken(p, n) != credential ? E_FAIL : hr;
       }},
      // The new secret travels XORed with the session's pad: those 32 bytes differ per session.
      {"ChangeAuth (owner)", tcm::TCM_ORD_ChangeAuthOwner, 1,
       [&] { return auth->ChangeAuth(nullptr, NewPolicy(vctest::ChipAdmin::kOwnerAuth).Get()); }, {12, 32}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bytes sent[2];
    for (int wrapped = 0; wrapped < 2; ++wrapped) {
      SCOPED_TRACE(wrapped ? "transport" : "direct");
      SelectPath(wrapped == 1);
      ASSERT_TRUE(sim.clearLog());
      EXPECT_EQ(row.run(), S_OK);
      int commands = 0, creates = 0, terminates = 0;
      for (const tcmtest::LoggedRequest& e : sim.log()) {
        const uint32_t ordinal = InnerOrdinal(e);
        if (ordinal != row.ordinal && ordinal != tcm::TCM_ORD_APCreate && ordinal != tcm::TCM_ORD_APTerminate) continue;
        EXPECT_EQ(tcmtest::OrdinalOf(e.request) == tcm::TCM_ORD_ExecuteTransport, wrapped == 1) << std::hex << ordinal;
        creates += ordinal == tcm::TCM_ORD_APCreate;
        terminates += ordinal == tcm::TCM_ORD_APTerminate;
        if (ordinal == row.ordinal) {
          ++commands;
          sent[wrapped] = CommandOf(e, row.sessions);
          const auto [at, n] = row.sessionBytes;
          if (n && sent[wrapped].size() >= at + n)
            std::fill(sent[wrapped].begin() + long(at), sent[wrapped].begin() + long(at + n), 0);
        }
      }
      EXPECT_EQ(commands, 1);
      EXPECT_EQ(creates, int(row.sessions + row.otherSessions));
      EXPECT_EQ(terminates, int(row.sessions + row.otherSessions));
    }
    EXPECT_FALSE(sent[0].empty());
    EXPECT_EQ(sent[0], sent[1]);
  }
  CloseTransport();
}

}  // namespace
}  // namespace provhubtest
