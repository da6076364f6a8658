// The Tspi functions no other program of the stack calls, each called through the C interface
// against the core service and a simulated chip: the endorsement key's life, keys loaded from a
// blob, certified and tick-stamped, the transport session, envelopes, the PCR composite's values,
// the TCM object's ticks, audit, operator secret, events and owner clearing, and the identity and
// PEK requests and activations; and, once directly, the self test and a key's secret change that
// other libraries call. Each is checked against the chip's own answers in the
// simulator's command log, or with OpenSSL (the simulator's crypto code) as the other party.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "chip_admin.h"
#include "crypto.h"
#include "provcall/tspi.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/stack_suite.h"
#include "tcmtest/win_process.h"
#include "tspi_context.h"

namespace {

using vctest::Be16;
using vctest::Be32;
using vctest::Join;
namespace crypto = tcmsim::crypto;

using namespace tspitest;
constexpr UINT32 kInitEnvelope = 4;
constexpr UINT32 kAttribEncData = 8, kSubEncBlob = 1;
const Bytes kTick = {'T', 'S', 'T', 'P'};

uint32_t At32(const Bytes& b, size_t at) {
  return b.size() < at + 4 ? 0 : uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}
bool Holds(const Bytes& whole, const Bytes& part) {
  return std::search(whole.begin(), whole.end(), part.begin(), part.end()) != whole.end();
}

class EveryFunction : public tcmtest::StackSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.available()) << "TCM_SIM_DIR not set: run through ctest";
    ASSERT_NO_FATAL_FAILURE(PrepareChip());
    context = std::make_unique<Context>();
    ctx = context->h;
    ASSERT_EQ(Tspi_Context_GetTCMObject(ctx, &tcmObject), 0u);
  }
  void TearDown() override { context.reset(); }
  // A started chip with an owner (the test's secrets) and an endorsement key.
  virtual void PrepareChip() {
    ASSERT_EQ(Tddli_Open(), 0u);
    const uint32_t started = chip.Startup();
    ASSERT_TRUE(started == 0 || started == tcm::TCM_INVALID_POSTINIT) << started;
    ASSERT_TRUE(chip.EnsureOwner());
    Tddli_Close();
  }
  void OwnerSecret() {
    TSM_HPOLICY owner = 0;
    ASSERT_EQ(Tspi_GetPolicyObject(tcmObject, kUsagePolicy, &owner), 0u);
    Bytes s = vctest::ChipAdmin::kOwnerAuth;
    ASSERT_EQ(Tspi_Policy_SetSecret(owner, kModeValue, UINT32(s.size()), s.data()), 0u);
  }
  void Secret(TSM_HOBJECT object, const Bytes& secret) { context->Secret(object, kUsagePolicy, secret); }
  TSM_HKEY Key(UINT32 flags, const Bytes& secret) { return context->Key(flags, secret); }
  TSM_HKEY Smk() { return context->Smk(); }
  TSM_HKEY NewKey(UINT32 flags, const Bytes& secret, TSM_HKEY parent) { return context->NewKey(flags, secret, parent); }
  Bytes Take(UINT32 n, BYTE* p) { return context->Take(n, p); }
  Bytes Data(TSM_HOBJECT object, UINT32 flag, UINT32 sub) { return context->Data(object, flag, sub); }
  // A validation record carrying `external` as the caller's anti-replay data.
  static TSM_VALIDATION Validation(Bytes& external) {
    TSM_VALIDATION v{};
    v.ulExternalDataLength = UINT32(external.size());
    v.rgbExternalData = external.data();
    return v;
  }
  // What the chip handed back in a validation record: its data and validation bytes.
  std::pair<Bytes, Bytes> Validated(TSM_VALIDATION& v) {
    return {Take(v.ulDataLength, v.rgbData), Take(v.ulValidationDataLength, v.rgbValidationData)};
  }
  // The logged requests of one ordinal, sent directly (the outer ordinal).
  std::vector<tcmtest::LoggedRequest> Sent(uint32_t ordinal) {
    std::vector<tcmtest::LoggedRequest> out;
    for (const tcmtest::LoggedRequest& e : sim.log())
      if (tcmtest::OrdinalOf(e.request) == ordinal) out.push_back(e);
    return out;
  }
  // The endorsement key's public key structure, as the chip digests it for an authority's answer,
  // and its public key.
  void EndorsementKey(Bytes& publicStruct, Bytes& pub) {
    TSM_HKEY ek = 0;
    ASSERT_EQ(Tspi_TCM_GetPubEndorsementKey(tcmObject, TRUE, nullptr, &ek), 0u);
    pub = Data(ek, kAttribKeyBlob, kSubPublicKey);
    publicStruct = vctest::PublicStructOf(Data(ek, kAttribKeyBlob, kSubBlob));
    ASSERT_EQ(pub.size(), 65u);
  }
  // An authority's answer for this chip's endorsement key: the SMS4 key `symKey` bound to `bound`
  // (a public key structure), and `secret` under that key.
  static void AuthorityAnswer(const Bytes& ekPub, const Bytes& symKey, const Bytes& bound, const Bytes& secret,
                              Bytes& asym, Bytes& sym) {
    ASSERT_TRUE(crypto::sm2Encrypt(ekPub, Join({Be32(tcm::TCM_ALG_SMS4), Be16(8), Be16(16), symKey, crypto::sm3(bound)}),
                                   asym));
    Bytes cipher;
    ASSERT_TRUE(crypto::sms4CbcEncrypt(symKey, Bytes(16, 0), secret, cipher));
    sym = Join({Be32(uint32_t(cipher.size())), cipher});
  }

  tcmtest::SimControl sim;
  vctest::ChipAdmin chip;
  std::unique_ptr<Context> context;
  TSM_HCONTEXT ctx = 0;
  TSM_HTCM tcmObject = 0;
};

// A chip as it leaves the factory: no endorsement key, no owner.
class EveryFunctionOnAFreshChip : public EveryFunction {
 protected:
  void PrepareChip() override {
    ASSERT_TRUE(sim.reset());
    ASSERT_EQ(Tddli_Open(), 0u);
    ASSERT_EQ(chip.Startup(), 0u);
    Tddli_Close();
  }
};

// A revocable endorsement key with the caller's reset value (the chip revokes it with that value),
// then a permanent one. Each key object holds the public key the
// chip vouches for in its checksum over the validation data.
TEST_F(EveryFunctionOnAFreshChip, TheEndorsementKeyIsCreatedRevokedAndCreatedAgain) {
  Bytes external = {'e', 'k'};
  auto checkCreated = [&](TSM_HKEY key, TSM_VALIDATION& v) {
    const auto [data, checksum] = Validated(v);
    ASSERT_GT(data.size(), 32u + 65u);
    EXPECT_EQ(checksum, crypto::sm3(data));
    EXPECT_EQ(Bytes(data.end() - 32, data.end()), crypto::sm3(external));
    EXPECT_EQ(Bytes(data.end() - 32 - 65, data.end() - 32), Data(key, kAttribKeyBlob, kSubPublicKey));
  };
  Bytes reset(32, 0x5E);
  TSM_HKEY revocable = 0, permanent = 0;
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypeKey, kInitStorage, &revocable), 0u);
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypeKey, kInitStorage, &permanent), 0u);
  ASSERT_TRUE(sim.clearLog());
  TSM_VALIDATION v = Validation(external);
  UINT32 n = 32;
  BYTE* p = reset.data();
  ASSERT_EQ(Tspi_TCM_CreateRevocableEndorsementKey(tcmObject, revocable, &v, &n, &p), 0u);
  checkCreated(revocable, v);
  const auto created = Sent(tcm::TCM_ORD_CreateRevocableEndorsementKeyPair);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(Bytes(created[0].request.end() - 33, created[0].request.end()), Join({Bytes{0}, reset}))
      << "the caller's value, not one the chip chooses";

  // The provider revokes nothing itself: a 32-byte value is answered 8, anything else is a bad
  // parameter, and the chip is not asked. The test revokes through its own path.
  EXPECT_EQ(Tspi_TCM_RevokeEndorsementKey(tcmObject, UINT32(reset.size()), reset.data()), 8u);
  EXPECT_EQ(Tspi_TCM_RevokeEndorsementKey(tcmObject, 16, reset.data()), TSM_RESULT(tcm::TSP_E_BAD_PARAMETER));
  EXPECT_TRUE(Sent(tcm::TCM_ORD_RevokeEndorsementKeyPair).empty());
  ASSERT_EQ(Tddli_Open(), 0u);
  EXPECT_EQ(chip.Call(tcm::TCM_ORD_RevokeEndorsementKeyPair, Bytes(32, 0x11)).rc, tcm::TCM_AUTHFAIL);
  EXPECT_EQ(chip.Call(tcm::TCM_ORD_RevokeEndorsementKeyPair, reset).rc, 0u) << "the caller's value revokes";
  Tddli_Close();

  v = Validation(external);
  ASSERT_EQ(Tspi_TCM_CreateEndorsementKey(tcmObject, permanent, &v), 0u);
  checkCreated(permanent, v);
  EXPECT_EQ(Sent(tcm::TCM_ORD_CreateEndorsementKeyPair).size(), 1u);
  EXPECT_NE(Data(permanent, kAttribKeyBlob, kSubPublicKey), Data(revocable, kAttribKeyBlob, kSubPublicKey));
}

// A key blob the test made through its own session loads by blob and signs what OpenSSL
// verifies; a key made through the C functions is certified by another, and a digest is
// tick-stamped, both signatures checked by OpenSSL over what the chip says it signed.
TEST_F(EveryFunction, KeysLoadByBlobAreCertifiedAndTickStamp) {
  const TSM_HKEY smk = Smk();
  ASSERT_EQ(Tddli_Open(), 0u);
  Bytes blob = chip.CreateKey(tcm::TCM_KEY_SIGNING, 0);
  Tddli_Close();
  ASSERT_FALSE(blob.empty());
  ASSERT_TRUE(sim.clearLog());
  TSM_HKEY loaded = 0;
  ASSERT_EQ(Tspi_Context_LoadKeyByBlob(ctx, smk, UINT32(blob.size()), blob.data(), &loaded), 0u);
  EXPECT_EQ(Sent(tcm::TCM_ORD_LoadKey).size(), 1u);
  const Bytes loadedPub = Data(loaded, kAttribKeyBlob, kSubPublicKey);
  EXPECT_EQ(loadedPub, vctest::PublicKeyOf(blob));

  // Tick stamp: SM3("TSTP" || SM3(external) || digest || ticks), signed by the loaded key.
  TSM_HHASH hash = 0;
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypeHash, 0, &hash), 0u);
  Bytes digest = crypto::random(32), external = {'t', 'i', 'c', 'k'};
  ASSERT_EQ(Tspi_Hash_SetHashValue(hash, 32, digest.data()), 0u);
  TSM_VALIDATION v = Validation(external);
  ASSERT_EQ(Tspi_Hash_TickStampBlob(hash, loaded, &v), 0u);
  const auto [ticks, stamp] = Validated(v);
  EXPECT_EQ(ticks.size(), 44u);
  EXPECT_TRUE(crypto::sm2VerifyRaw(loadedPub, crypto::sm3(Join({kTick, crypto::sm3(external), digest, ticks})), stamp));
  Bytes other = digest;
  other[0] ^= 1;
  EXPECT_FALSE(crypto::sm2VerifyRaw(loadedPub, crypto::sm3(Join({kTick, crypto::sm3(external), other, ticks})), stamp));

  // Certify: the certifier signs SM3(certify info), which names SM3 of the key's public key and
  // SM3 of the caller's data.
  const TSM_HKEY certifier = NewKey(kInitSigning | kInitAuth, Bytes(32, 0x61), smk);
  const TSM_HKEY key = NewKey(kInitSigning | kInitAuth, Bytes(32, 0x62), smk);
  Bytes nonce = crypto::random(20);
  v = Validation(nonce);
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(Tspi_Key_CertifyKey(key, certifier, &v), 0u);
  EXPECT_EQ(Sent(tcm::TCM_ORD_CertifyKey).size(), 1u);
  const auto [info, signature] = Validated(v);
  EXPECT_TRUE(Holds(info, Join({crypto::sm3(Data(key, kAttribKeyBlob, kSubPublicKey)), crypto::sm3(nonce)})));
  EXPECT_TRUE(crypto::sm2VerifyRaw(Data(certifier, kAttribKeyBlob, kSubPublicKey), crypto::sm3(info), signature));
  EXPECT_FALSE(crypto::sm2VerifyRaw(Data(key, kAttribKeyBlob, kSubPublicKey), crypto::sm3(info), signature))
      << "signed by the certifier, not the certified key";
  for (TSM_HKEY k : {loaded, certifier, key}) EXPECT_EQ(Tspi_Key_UnLoadKey(k), 0u);
}

// A loaded storage key chosen as the transport's key: selecting the transport establishes a
// session, the next command travels inside it, and closing releases it.
TEST_F(EveryFunction, TheTransportSessionOpensCarriesACommandAndCloses) {
  const TSM_HKEY smk = Smk();
  const TSM_HKEY key = NewKey(kInitStorage | kInitAuth, Bytes(32, 0x7A), smk);
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(Tspi_Context_SetTransEncryptionKey(ctx, key), 0u);
  ASSERT_EQ(Tspi_SetAttribUint32(ctx, 4, 8, 1), 0u);
  BYTE* random = nullptr;
  ASSERT_EQ(Tspi_TCM_GetRandom(tcmObject, 16, &random), 0u);
  EXPECT_EQ(Take(16, random).size(), 16u);
  EXPECT_EQ(Tspi_Context_CloseTransport(ctx), 0u);
  EXPECT_EQ(Sent(tcm::TCM_ORD_EstablishTransport).size(), 1u);
  EXPECT_GE(Sent(tcm::TCM_ORD_ExecuteTransport).size(), 1u);
  EXPECT_EQ(Sent(tcm::TCM_ORD_ReleaseTransport).size(), 1u);
  EXPECT_EQ(Tspi_Key_UnLoadKey(key), 0u);
}

// An envelope made through the C functions opens in the chip again; one OpenSSL made for the
// chip's binding key opens too.
TEST_F(EveryFunction, EnvelopesOpenWithTheChipsBindingKey) {
  const TSM_HKEY smk = Smk();
  const TSM_HKEY key = NewKey(kInitBinding | kInitAuth, Bytes(32, 0x3B), smk);
  TSM_HENCDATA envelope = 0;
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypeEncData, kInitEnvelope, &envelope), 0u);
  Secret(envelope, crypto::random(32));
  Bytes data = crypto::random(100);
  ASSERT_EQ(Tspi_Data_Envelop(envelope, key, data.data(), UINT32(data.size())), 0u);
  ASSERT_TRUE(sim.clearLog());
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(Tspi_Data_Unenvelop(envelope, key, &n, &p), 0u);
  EXPECT_EQ(Take(n, p), data);
  EXPECT_EQ(Sent(tcm::TCM_ORD_ECCDecrypt).size(), 1u);

  // OpenSSL's envelope: the key record (sizes little-endian) SM2-encrypted, the data SMS4-CBC.
  auto le32 = [](uint32_t x) { return Bytes{uint8_t(x), uint8_t(x >> 8), uint8_t(x >> 16), uint8_t(x >> 24)}; };
  const Bytes sessionKey = crypto::random(16), iv = crypto::random(16), plain = crypto::random(33);
  Bytes record, cipher;
  ASSERT_TRUE(crypto::sm2Encrypt(Data(key, kAttribKeyBlob, kSubPublicKey), Join({le32(16), iv, le32(16), sessionKey}),
                                 record));
  ASSERT_TRUE(crypto::sms4CbcEncrypt(sessionKey, iv, plain, cipher));
  Bytes theirs = Join({le32(uint32_t(record.size())), record, le32(uint32_t(cipher.size())), cipher});
  ASSERT_EQ(Tspi_SetAttribData(envelope, kAttribEncData, kSubEncBlob, UINT32(theirs.size()), theirs.data()), 0u);
  ASSERT_EQ(Tspi_Data_Unenvelop(envelope, key, &n, &p), 0u);
  EXPECT_EQ(Take(n, p), plain);
  EXPECT_EQ(Tspi_Key_UnLoadKey(key), 0u);
}

// The PCR composite keeps the values and locality it is given (no chip command); a resettable
// PCR extended through the C functions is reset to zeros by the chip.
TEST_F(EveryFunction, PcrValuesLocalityAndReset) {
  constexpr UINT32 kResettable = 16, kRelease = 2;
  TSM_HPCRS pcrs = 0;
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypePcrs, 0, &pcrs), 0u);
  ASSERT_TRUE(sim.clearLog());
  Bytes value = crypto::random(32);
  EXPECT_EQ(Tspi_PcrComposite_SetPcrValue(pcrs, 7, UINT32(value.size()), value.data()),
            TSM_RESULT(tcm::TSP_E_BAD_PARAMETER))
      << "not selected";
  ASSERT_EQ(Tspi_PcrComposite_SelectPcrIndex(pcrs, 7, kRelease), 0u);
  ASSERT_EQ(Tspi_PcrComposite_SetPcrValue(pcrs, 7, UINT32(value.size()), value.data()), 0u);
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(Tspi_PcrComposite_GetPcrValue(pcrs, 7, &n, &p), 0u);
  EXPECT_EQ(Take(n, p), value);
  UINT32 locality = 0;
  ASSERT_EQ(Tspi_PcrComposite_GetPcrLocality(pcrs, &locality), 0u);
  EXPECT_EQ(locality, 0u) << "locality 0 until set";
  ASSERT_EQ(Tspi_PcrComposite_SetPcrLocality(pcrs, 3), 0u);
  ASSERT_EQ(Tspi_PcrComposite_GetPcrLocality(pcrs, &locality), 0u);
  EXPECT_EQ(locality, 3u);
  EXPECT_TRUE(sim.log().empty());

  TSM_HPCRS resettable = 0;
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypePcrs, 0, &resettable), 0u);
  ASSERT_EQ(Tspi_PcrComposite_SelectPcrIndex(resettable, kResettable, kRelease), 0u);
  Bytes digest = crypto::random(32);
  ASSERT_EQ(Tspi_TCM_PcrExtend(tcmObject, kResettable, 32, digest.data(), nullptr, &n, &p), 0u);
  EXPECT_NE(Take(n, p), Bytes(32, 0));
  ASSERT_EQ(Tspi_TCM_PcrReset(tcmObject, resettable), 0u);
  const auto resets = Sent(tcm::TCM_ORD_PcrReset);
  ASSERT_EQ(resets.size(), 1u);
  ASSERT_EQ(Tspi_TCM_PcrRead(tcmObject, kResettable, &n, &p), 0u);
  EXPECT_EQ(Take(n, p), Bytes(32, 0));
}

// The TCM object's services: the chip's ticks as the chip reads them to the test; an operator
// secret set; an audited ordinal listed and the audit digest the chip answered copied into the
// caller's 32 bytes; PCR events recorded with an extension and read back singly, by PCR and whole.
TEST_F(EveryFunction, TicksOperatorAuditAndEvents) {
  OwnerSecret();
  TCM_CURRENT_TICKS ticks{};
  ASSERT_EQ(Tspi_TCM_ReadCurrentTicks(tcmObject, &ticks), 0u);
  ASSERT_EQ(Tddli_Open(), 0u);
  const vctest::ChipAnswer own = chip.Call(tcm::TCM_ORD_ReadCurrentTicks, {});
  Tddli_Close();
  ASSERT_EQ(own.rc, 0u);
  ASSERT_EQ(own.body.size(), 44u);
  EXPECT_EQ(Bytes(ticks.tickNonce, ticks.tickNonce + 32), Bytes(own.body.begin() + 12, own.body.end()));

  ASSERT_TRUE(sim.clearLog());
  TSM_HPOLICY operatorPolicy = 0;
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypePolicy, kUsagePolicy, &operatorPolicy), 0u);
  Bytes operatorSecret(32, 0x0E);
  ASSERT_EQ(Tspi_Policy_SetSecret(operatorPolicy, kModeValue, 32, operatorSecret.data()), 0u);
  EXPECT_EQ(Tspi_TCM_SetOperatorAuth(tcmObject, operatorPolicy), 0u);
  EXPECT_EQ(Sent(tcm::TCM_ORD_SetOperatorAuth).size(), 1u);

  ASSERT_EQ(Tspi_TCM_SetOrdinalAuditStatus(tcmObject, tcm::TCM_ORD_PcrRead, TRUE), 0u);
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(Tspi_TCM_PcrRead(tcmObject, 0, &n, &p), 0u);
  Take(n, p);
  ASSERT_TRUE(sim.clearLog());
  BYTE digest[32];
  std::memset(digest, 0xEE, sizeof digest);
  TCM_COUNTER_VALUE counter{};
  UINT32 count = 0;
  UINT32* ordinals = nullptr;
  ASSERT_EQ(Tspi_TCM_GetAuditDigest(tcmObject, 0, FALSE, digest, &counter, nullptr, &count, &ordinals), 0u);
  const std::vector<UINT32> listed(ordinals, ordinals + count);
  Tspi_Context_FreeMemory(ctx, reinterpret_cast<BYTE*>(ordinals));
  EXPECT_NE(std::find(listed.begin(), listed.end(), tcm::TCM_ORD_PcrRead), listed.end());
  const auto answers = Sent(tcm::TCM_ORD_GetAuditDigest);
  ASSERT_GE(answers.size(), 1u);
  ASSERT_GE(answers[0].answer.size(), 10u + 10 + 32);
  EXPECT_EQ(Bytes(digest, digest + 32), Bytes(answers[0].answer.begin() + 20, answers[0].answer.begin() + 52));
  EXPECT_EQ(counter.counter, At32(answers[0].answer, 16));
  EXPECT_EQ(Tspi_TCM_GetAuditDigest(tcmObject, 0, FALSE, nullptr, &counter, nullptr, &count, &ordinals),
            TSM_RESULT(tcm::TSP_E_BAD_PARAMETER));

  // Events: the extension's digest is SM3(index || data || type || event); the whole log counts
  // this PCR's events before it.
  constexpr UINT32 kPcr = 12, kEventType = 5;
  auto freeEvents = [&](TSM_PCR_EVENT* list, UINT32 k) {
    for (UINT32 i = 0; i < k; ++i) {
      Tspi_Context_FreeMemory(ctx, list[i].rgbPcrValue);
      Tspi_Context_FreeMemory(ctx, list[i].rgbEvent);
    }
    Tspi_Context_FreeMemory(ctx, reinterpret_cast<BYTE*>(list));
  };
  UINT32 all = 0, before = 0;
  TSM_PCR_EVENT* events = nullptr;
  ASSERT_EQ(Tspi_TCM_GetEventLog(tcmObject, &all, &events), 0u);
  for (UINT32 i = 0; i < all; ++i) before += events[i].ulPcrIndex == kPcr;
  freeEvents(events, all);
  Bytes data = {'c', 'f', 'g'}, what = crypto::random(12);
  TSM_PCR_EVENT event{};
  event.eventType = kEventType;
  event.ulEventLength = UINT32(what.size());
  event.rgbEvent = what.data();
  ASSERT_EQ(Tspi_TCM_PcrExtend(tcmObject, kPcr, UINT32(data.size()), data.data(), &event, &n, &p), 0u);
  Take(n, p);
  Tspi_Context_FreeMemory(ctx, event.rgbPcrValue);
  const Bytes eventDigest = crypto::sm3(Join({Be32(kPcr), data, Be32(kEventType), what}));
  auto same = [&](const TSM_PCR_EVENT& e) {
    return e.ulPcrIndex == kPcr && e.eventType == kEventType &&
           Bytes(e.rgbEvent, e.rgbEvent + e.ulEventLength) == what &&
           Bytes(e.rgbPcrValue, e.rgbPcrValue + e.ulPcrValueLength) == eventDigest;
  };
  UINT32 wanted = 10;
  ASSERT_EQ(Tspi_TCM_GetEvents(tcmObject, kPcr, before, &wanted, &events), 0u);
  ASSERT_EQ(wanted, 1u);
  EXPECT_TRUE(same(events[0]));
  freeEvents(events, wanted);
  TSM_PCR_EVENT single{};
  ASSERT_EQ(Tspi_TCM_GetEvent(tcmObject, kPcr, before, &single), 0u);
  EXPECT_TRUE(same(single));
  Tspi_Context_FreeMemory(ctx, single.rgbPcrValue);
  Tspi_Context_FreeMemory(ctx, single.rgbEvent);
  UINT32 now = 0;
  ASSERT_EQ(Tspi_TCM_GetEventLog(tcmObject, &now, &events), 0u);
  ASSERT_EQ(now, all + 1);
  EXPECT_TRUE(same(events[now - 1]));
  freeEvents(events, now);
}

// An identity made for an authority: the request carries the identity's public key, the label and
// the endorsement credential written before, under a key only the authority's private key opens;
// the authority's answer gives the credential back through the chip. A PEK request the authority
// reads, and the PEK it sends made by the chip.
TEST_F(EveryFunction, IdentityAndPekRequestsAndActivations) {
  OwnerSecret();
  const TSM_HKEY smk = Smk();
  Bytes ekCredential = crypto::random(60);
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(Tspi_TCM_WriteEKCredential(tcmObject, UINT32(ekCredential.size()), ekCredential.data()), 0u);
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(Tspi_TCM_GetEKCredential(tcmObject, &n, &p), 0u);
  EXPECT_EQ(Take(n, p), ekCredential);
  EXPECT_EQ(Sent(tcm::TCM_ORD_WriteEKCredential).size(), 1u);
  EXPECT_GE(Sent(tcm::TCM_ORD_GetEKCredential).size(), 1u);

  // The authority: its own SM2 pair, its public key in a binding key object.
  Bytes caPrivate, caPublic;
  ASSERT_TRUE(crypto::sm2Generate(caPrivate, caPublic));
  TSM_HKEY ca = 0;
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypeKey, kInitBinding, &ca), 0u);
  ASSERT_EQ(Tspi_SetAttribData(ca, kAttribKeyBlob, kSubPublicKey, UINT32(caPublic.size()), caPublic.data()), 0u);
  // A request ends with the SMS4 parameters (their IV last), the asymmetric part and the symmetric
  // part; the sizes of the last two lead it.
  auto open = [&](const Bytes& request, const Bytes& iv0, Bytes& plain, Bytes* ivOut) {
    ASSERT_GE(request.size(), 8u);
    const uint32_t asymSize = At32(request, 0), symSize = At32(request, 4);
    ASSERT_GE(request.size(), 8u + 40 + asymSize + symSize);
    const auto symAt = request.end() - symSize, asymAt = symAt - asymSize;
    const Bytes iv = iv0.empty() ? Bytes(asymAt - 16, asymAt) : iv0;
    Bytes key;
    ASSERT_TRUE(crypto::sm2Decrypt(caPrivate, caPublic, Bytes(asymAt, symAt), key));
    ASSERT_EQ(key.size(), 16u);
    ASSERT_TRUE(crypto::sms4CbcDecrypt(key, iv, Bytes(symAt, request.end()), plain));
    if (ivOut) *ivOut = iv;
  };

  const TSM_HKEY identity = Key(kInitIdentity | kInitAuth, Bytes(32, 0x49));
  Bytes label = {'i', 'd'};
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(Tspi_TCM_CollateIdentityRequest(tcmObject, smk, ca, UINT32(label.size()), label.data(), identity,
                                            tcm::TCM_ALG_SMS4, &n, &p),
            0u);
  const Bytes request = Take(n, p);
  EXPECT_EQ(Sent(tcm::TCM_ORD_MakeIdentity).size(), 1u);
  const Bytes identityStruct = vctest::PublicStructOf(Data(identity, kAttribKeyBlob, kSubBlob));
  Bytes proof;
  ASSERT_NO_FATAL_FAILURE(open(request, {}, proof, nullptr));
  EXPECT_TRUE(Holds(proof, identityStruct));
  EXPECT_TRUE(Holds(proof, Join({label})));
  EXPECT_TRUE(Holds(proof, ekCredential));

  Bytes ekStruct, ekPub;
  ASSERT_NO_FATAL_FAILURE(EndorsementKey(ekStruct, ekPub));
  ASSERT_EQ(Tspi_Key_LoadKey(identity, smk), 0u);
  const Bytes credential = crypto::random(80);
  Bytes asym, sym;
  ASSERT_NO_FATAL_FAILURE(AuthorityAnswer(ekPub, crypto::random(16), identityStruct, credential, asym, sym));
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(Tspi_TCM_ActivateIdentity(tcmObject, identity, UINT32(asym.size()), asym.data(), UINT32(sym.size()),
                                      sym.data(), &n, &p),
            0u);
  EXPECT_EQ(Take(n, p), credential);
  EXPECT_EQ(Sent(tcm::TCM_ORD_ActivateIdentity).size(), 1u);
  EXPECT_EQ(Tspi_Key_UnLoadKey(identity), 0u);

  // The PEK request: its plain text under a zero IV.
  Bytes pekLabel = {'p', 'e', 'k'};
  ASSERT_EQ(Tspi_TCM_CollatePekRequest(tcmObject, ca, UINT32(pekLabel.size()), pekLabel.data(), tcm::TCM_ALG_SM2, 0,
                                       nullptr, &n, &p),
            0u);
  Bytes pekRequest;
  ASSERT_NO_FATAL_FAILURE(open(Take(n, p), Bytes(16, 0), pekRequest, nullptr));
  EXPECT_EQ(pekRequest, Join({Be32(1), Be32(uint32_t(pekLabel.size())), Be32(uint32_t(ekCredential.size())), pekLabel,
                              ekCredential}));

  // The authority's PEK: its private value under the key bound to the endorsement key.
  const Bytes pekPrivate = crypto::random(32);
  Bytes pekPublic;
  ASSERT_TRUE(crypto::sm2PublicFromPrivate(pekPrivate, pekPublic));
  ASSERT_NO_FATAL_FAILURE(AuthorityAnswer(ekPub, crypto::random(16), ekStruct, pekPrivate, asym, sym));
  const TSM_HKEY pek = Key(kInitBinding | kInitAuth, Bytes(32, 0x50));
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(Tspi_TCM_ActivatePEK(tcmObject, smk, pek, 0, UINT32(asym.size()), asym.data(), UINT32(sym.size()),
                                 sym.data()),
            0u);
  EXPECT_EQ(Sent(tcm::TCM_ORD_ActivatePEK).size(), 1u);
  EXPECT_EQ(Data(pek, kAttribKeyBlob, kSubPublicKey), pekPublic) << "the chip made the key the authority sent";
}

// Functions the other libraries call, once directly: the chip's self test and its result as the
// chip answered it; a key's usage secret changed by the chip, after which the key loads and signs
// with the new secret only.
TEST_F(EveryFunction, SelfTestAndAKeysNewSecret) {
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(Tspi_TCM_SelfTestFull(tcmObject), 0u);
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(Tspi_TCM_GetTestResult(tcmObject, &n, &p), 0u);
  const Bytes result = Take(n, p);
  EXPECT_EQ(Sent(tcm::TCM_ORD_SelfTestFull).size(), 1u);
  const auto answers = Sent(tcm::TCM_ORD_GetTestResult);
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_GE(answers[0].answer.size(), 14u);
  EXPECT_EQ(result, Bytes(answers[0].answer.begin() + 14, answers[0].answer.end()));

  const TSM_HKEY smk = Smk();
  const Bytes oldSecret(32, 0x01), newSecret(32, 0x02);
  const TSM_HKEY key = NewKey(kInitSigning | kInitAuth, oldSecret, smk);
  const Bytes before = Data(key, kAttribKeyBlob, kSubPrivatePart);
  TSM_HPOLICY next = 0;
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypePolicy, kUsagePolicy, &next), 0u);
  Bytes secret = newSecret;
  ASSERT_EQ(Tspi_Policy_SetSecret(next, kModeValue, UINT32(secret.size()), secret.data()), 0u);
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(Tspi_ChangeAuth(key, smk, next), 0u);
  EXPECT_EQ(Sent(tcm::TCM_ORD_ChangeAuth).size(), 1u);
  EXPECT_NE(Data(key, kAttribKeyBlob, kSubPrivatePart), before) << "the chip's new private part";
  EXPECT_EQ(Tspi_Key_UnLoadKey(key), 0u);

  // The changed blob in a fresh key object: it signs with the new secret, not the old one.
  const Bytes blob = Data(key, kAttribKeyBlob, kSubBlob);
  for (const Bytes* usage : {&oldSecret, &newSecret}) {
    const TSM_HKEY copy = context->FromBlob(blob, *usage);
    ASSERT_EQ(Tspi_Key_LoadKey(copy, smk), 0u);
    TSM_HHASH hash = 0;
    ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypeHash, 0, &hash), 0u);
    Bytes digest = crypto::random(32);
    ASSERT_EQ(Tspi_Hash_SetHashValue(hash, 32, digest.data()), 0u);
    const TSM_RESULT rc = Tspi_Hash_Sign(hash, copy, &n, &p);
    if (usage == &newSecret) {
      ASSERT_EQ(rc, 0u);
      EXPECT_TRUE(crypto::sm2VerifyRaw(Data(copy, kAttribKeyBlob, kSubPublicKey), digest, Take(n, p)));
    } else {
      EXPECT_EQ(rc, TSM_RESULT(tcm::TCM_AUTHFAIL)) << "the old secret no longer works";
    }
    EXPECT_EQ(Tspi_Key_UnLoadKey(copy), 0u);
  }
}

// Declared last, so run last: the owner cleared through the C functions (the next test's set-up takes ownership
// again); the chip then refuses the owner's secret.
TEST_F(EveryFunction, TheOwnerIsClearedAndItsSecretNoLongerWorks) {
  OwnerSecret();
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(Tspi_TCM_ClearOwner(tcmObject, FALSE), 0u);
  EXPECT_EQ(Sent(tcm::TCM_ORD_OwnerClear).size(), 1u);
  EXPECT_NE(Tspi_TCM_ClearOwner(tcmObject, FALSE), 0u) << "no owner left to authorise it";
}

}  // namespace
