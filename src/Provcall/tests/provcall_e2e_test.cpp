// Provcall.dll under Wine against the core service and the simulated chip: a signing key made,
// loaded and used through the C functions alone, the signature checked with OpenSSL; the
// identifier-first order of Tspi_Hash_SetUserMessageData; the SM2 key exchange between two
// exchange objects; random numbers; handles of the wrong kind refused on the connected objects;
// the TCM object's PEK certificate recovered from an authority's answer the test encrypts, and
// its counter read, through the C functions.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <vector>

#include "chip_admin.h"
#include "crypto.h"
#include "openssl_ref.h"
#include "provcall/tspi.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/stack_suite.h"
#include "tcmtest/win_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
using vctest::Be16;
using vctest::Be32;
using vctest::Join;
namespace crypto = tcmsim::crypto;
constexpr TSM_RESULT kInvalidHandle = 0x3126;
constexpr UINT32 kTypePolicy = 1, kTypeHash = 5, kTypeKey = 10;
constexpr UINT32 kInitSmk = 0x04000000, kInitAuth = 0x1, kInitSigning = 0x10, kInitStorage = 0x20;
constexpr UINT32 kUserStorage = 1, kSystemStorage = 2;
constexpr UINT32 kModePlain = 0x1000;
const Bytes kUserId = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

// OpenSSL's SM2 check of a message signature r || s with a user ID (it computes Z and e itself).
bool OpensslVerifies(const Bytes& pub, const Bytes& id, const Bytes& message, const Bytes& sig) {
  const ref::Key key = ref::sm2FromPublic(pub);
  return key && sig.size() == 64 && ref::sm2VerifyMessage(key.get(), id, message, sig);
}

class ProvcallE2E : public tcmtest::StackSuite {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.available()) << "TCM_SIM_DIR not set: run through ctest";
    ASSERT_EQ(Tddli_Open(), 0u);
    const uint32_t started = chip.Startup();
    ASSERT_TRUE(started == 0 || started == tcm::TCM_INVALID_POSTINIT) << started;
    ASSERT_TRUE(chip.EnsureOwner());
    Tddli_Close();
    ASSERT_EQ(Tspi_Context_Create(&ctx), 0u);
    ASSERT_EQ(Tspi_Context_Connect(ctx, nullptr), 0u);
  }
  void TearDown() override { EXPECT_EQ(Tspi_Context_Close(ctx), 0u); }

  TSM_HPOLICY Policy(const Bytes& secret) {
    TSM_HPOLICY policy = 0;
    EXPECT_EQ(Tspi_Context_CreateObject(ctx, kTypePolicy, 1, &policy), 0u);
    Bytes s = secret;
    EXPECT_EQ(Tspi_Policy_SetSecret(policy, kModePlain, UINT32(s.size()), s.data()), 0u);
    return policy;
  }
  TSM_HKEY Key(UINT32 flags, const Bytes& secret) {
    TSM_HKEY key = 0;
    EXPECT_EQ(Tspi_Context_CreateObject(ctx, kTypeKey, flags, &key), 0u);
    EXPECT_EQ(Tspi_Policy_AssignToObject(Policy(secret), key), 0u);
    return key;
  }
  Bytes Take(UINT32 n, BYTE* p) {
    Bytes b(p, p + (p ? n : 0));
    EXPECT_EQ(Tspi_Context_FreeMemory(ctx, p), 0u);
    return b;
  }

  tcmtest::SimControl sim;
  vctest::ChipAdmin chip;
  TSM_HCONTEXT ctx = 0;
};

TEST_F(ProvcallE2E, ASigningKeyMadeThroughTheCFunctionsSignsWhatOpensslVerifies) {
  const TSM_HKEY smk = Key(kInitSmk, vctest::ChipAdmin::kSmkAuth);
  const TSM_HKEY key = Key(kInitSigning | kInitAuth, Bytes(32, 0x5A));
  ASSERT_EQ(Tspi_Key_CreateKey(key, smk, 0), 0u);
  ASSERT_EQ(Tspi_Key_LoadKey(key, smk), 0u);
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(Tspi_GetAttribData(key, 0x40, 16, &n, &p), 0u);
  const Bytes pub = Take(n, p);
  ASSERT_EQ(pub.size(), 65u);

  TSM_HHASH hash = 0;
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypeHash, 0, &hash), 0u);
  ASSERT_EQ(Tspi_SetAttribUint32(hash, 0x3000, 0, 0x5000), 0u);  // the signer's digest e = SM3(Z || M)
  Bytes id = kUserId, message = {'a', ' ', 'u', 's', 'e', 'r', '\'', 's', ' ', 'd', 'a', 'y'};
  // C order: the identifier, then the message.
  ASSERT_EQ(Tspi_Hash_SetUserMessageData(hash, key, UINT32(id.size()), id.data(), UINT32(message.size()),
                                         message.data()),
            0u);
  ASSERT_EQ(Tspi_Hash_Sign(hash, key, &n, &p), 0u);
  const Bytes sig = Take(n, p);
  EXPECT_TRUE(OpensslVerifies(pub, kUserId, message, sig));
  EXPECT_FALSE(OpensslVerifies(pub, message, kUserId, sig)) << "the two were not swapped";
  Bytes changed = message;
  changed[0] ^= 1;
  EXPECT_FALSE(OpensslVerifies(pub, kUserId, changed, sig));
  EXPECT_EQ(Tspi_Hash_VerifySignature(hash, key, UINT32(sig.size()), const_cast<BYTE*>(sig.data())), 0u);

  // Handles of another kind, where a key or the hash is expected.
  TSM_HTCM tcmObject = 0;
  ASSERT_EQ(Tspi_Context_GetTCMObject(ctx, &tcmObject), 0u);
  EXPECT_EQ(Tspi_Hash_Sign(hash, tcmObject, &n, &p), kInvalidHandle);
  EXPECT_EQ(Tspi_Hash_Sign(key, key, &n, &p), kInvalidHandle);
  EXPECT_EQ(Tspi_Key_LoadKey(key, hash), kInvalidHandle);
  EXPECT_EQ(Tspi_Key_UnLoadKey(key), 0u);
}

// A chain registered by UUID in the user's file (a storage key under the storage master key, a
// signing key under it) loads in a fresh context by the signing key's UUID alone and signs.
TEST_F(ProvcallE2E, AKeyChainRegisteredByUuidLoadsInAFreshContextAndSigns) {
  const TSM_UUID smkUuid = {0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 1}};
  const TSM_UUID storageUuid = {0x5E0A6E01, 0x1234, 0x4321, 0x81, 0x02, {1, 2, 3, 4, 5, 6}};
  const TSM_UUID signerUuid = {0x5160E402, 0x1234, 0x4321, 0x81, 0x02, {1, 2, 3, 4, 5, 7}};
  // Keys read from the registration get the context's default policy: the fresh context gives it
  // one secret, which the whole chain shares (the storage master key's).
  const Bytes& secret = vctest::ChipAdmin::kSmkAuth;
  const TSM_HKEY smk = Key(kInitSmk, secret);
  const TSM_HKEY storage = Key(kInitStorage | kInitAuth, secret);
  ASSERT_EQ(Tspi_Key_CreateKey(storage, smk, 0), 0u);
  ASSERT_EQ(Tspi_Key_LoadKey(storage, smk), 0u);
  const TSM_HKEY signer = Key(kInitSigning | kInitAuth, secret);
  ASSERT_EQ(Tspi_Key_CreateKey(signer, storage, 0), 0u);
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(Tspi_GetAttribData(signer, 0x40, 16, &n, &p), 0u);
  const Bytes pub = Take(n, p);
  // Left over from an earlier run: gone first (its absence is fine).
  TSM_HKEY gone = 0;
  Tspi_Context_UnregisterKey(ctx, kUserStorage, signerUuid, &gone);
  Tspi_Context_UnregisterKey(ctx, kUserStorage, storageUuid, &gone);
  ASSERT_EQ(Tspi_Context_RegisterKey(ctx, storage, kUserStorage, storageUuid, kSystemStorage, smkUuid), 0u);
  ASSERT_EQ(Tspi_Context_RegisterKey(ctx, signer, kUserStorage, signerUuid, kUserStorage, storageUuid), 0u);
  EXPECT_EQ(Tspi_Key_UnLoadKey(storage), 0u);

  TSM_HCONTEXT fresh = 0;
  ASSERT_EQ(Tspi_Context_Create(&fresh), 0u);
  ASSERT_EQ(Tspi_Context_Connect(fresh, nullptr), 0u);
  TSM_HPOLICY defaults = 0;
  ASSERT_EQ(Tspi_Context_GetDefaultPolicy(fresh, &defaults), 0u);
  Bytes defaultSecret = secret;
  ASSERT_EQ(Tspi_Policy_SetSecret(defaults, kModePlain, UINT32(defaultSecret.size()), defaultSecret.data()), 0u);
  TSM_HKEY loaded = 0;
  ASSERT_EQ(Tspi_Context_LoadKeyByUUID(fresh, kUserStorage, signerUuid, &loaded), 0u);
  TSM_HHASH hash = 0;
  ASSERT_EQ(Tspi_Context_CreateObject(fresh, kTypeHash, 0, &hash), 0u);
  ASSERT_EQ(Tspi_SetAttribUint32(hash, 0x3000, 0, 0x5000), 0u);
  Bytes id = kUserId, message = {'b', 'y', ' ', 'U', 'U', 'I', 'D'};
  ASSERT_EQ(Tspi_Hash_SetUserMessageData(hash, loaded, UINT32(id.size()), id.data(), UINT32(message.size()),
                                         message.data()),
            0u);
  ASSERT_EQ(Tspi_Hash_Sign(hash, loaded, &n, &p), 0u);
  Bytes sig(p, p + n);
  EXPECT_EQ(Tspi_Context_FreeMemory(fresh, p), 0u);
  EXPECT_TRUE(OpensslVerifies(pub, kUserId, message, sig));
  EXPECT_EQ(Tspi_Key_UnLoadKey(loaded), 0u);
  EXPECT_EQ(Tspi_Context_UnregisterKey(fresh, kUserStorage, signerUuid, &gone), 0u);
  EXPECT_EQ(Tspi_Context_UnregisterKey(fresh, kUserStorage, storageUuid, &gone), 0u);
  EXPECT_EQ(Tspi_Context_Close(fresh), 0u);
}

// Two exchange objects, each with its own SM2 key on the chip, run the key exchange against each
// other through the C functions: the same confirmation values on both sides, a result key handle
// of an SMS4 binding key for each, and the calls out of order refused.
TEST_F(ProvcallE2E, TwoExchangeObjectsAgreeThroughTheCFunctions) {
  constexpr UINT32 kTypeExchange = 13, kInitBinding = 0x50;
  const TSM_HKEY smk = Key(kInitSmk, vctest::ChipAdmin::kSmkAuth);
  TSM_HTCM tcmObject = 0;
  ASSERT_EQ(Tspi_Context_GetTCMObject(ctx, &tcmObject), 0u);
  ASSERT_EQ(Tspi_Policy_AssignToObject(Policy(vctest::ChipAdmin::kOwnerAuth), tcmObject), 0u);
  TSM_HPOLICY defaults = 0;
  ASSERT_EQ(Tspi_Context_GetDefaultPolicy(ctx, &defaults), 0u);
  Bytes resultSecret(32, 0x4B);
  ASSERT_EQ(Tspi_Policy_SetSecret(defaults, kModePlain, 32, resultSecret.data()), 0u);

  struct Side {
    Bytes id;
    TSM_HKEY key = 0, result = 0;
    TSM_HEXCHANGE exchange = 0;
    Bytes pub, rx, sx, sy;
  } sides[2];
  sides[0].id = {'a', 'l', 'i', 'c', 'e'};
  sides[1].id = kUserId;
  UINT32 n = 0;
  BYTE* p = nullptr;
  for (Side& s : sides) {
    s.key = Key(kInitBinding | kInitAuth, Bytes(32, uint8_t(s.id[0])));
    ASSERT_EQ(Tspi_Key_CreateKey(s.key, smk, 0), 0u);
    ASSERT_EQ(Tspi_Key_LoadKey(s.key, smk), 0u);
    ASSERT_EQ(Tspi_GetAttribData(s.key, 0x40, 16, &n, &p), 0u);
    s.pub = Take(n, p);
    ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypeExchange, 0, &s.exchange), 0u);
    EXPECT_EQ(Tspi_Exchange_ReleaseExchangeSession(s.exchange), 0x3146u);  // nothing open yet
    ASSERT_EQ(Tspi_Exchange_CreateKeyExchange(s.exchange, &n, &p), 0u);
    s.rx = Take(n, p);
    ASSERT_EQ(s.rx.size(), 65u);
    EXPECT_EQ(Tspi_Exchange_CreateKeyExchange(s.exchange, &n, &p), 0x3145u);
  }
  for (int i = 0; i < 2; ++i) {
    Side &own = sides[i], &peer = sides[1 - i];
    Bytes pub = peer.pub, ownId = own.id, peerId = peer.id, rx = peer.rx;
    UINT32 sxn = 0, syn = 0;
    BYTE *sx = nullptr, *sy = nullptr;
    ASSERT_EQ(Tspi_Exchange_GetKeyExchange(own.exchange, own.key, BYTE(i), UINT32(pub.size()), pub.data(),
                                           UINT32(ownId.size()), ownId.data(), UINT32(peerId.size()), peerId.data(),
                                           UINT32(rx.size()), rx.data(), &own.result, &sxn, &sx, &syn, &sy),
              0u);
    own.sx = Take(sxn, sx);
    own.sy = Take(syn, sy);
    EXPECT_NE(own.result, 0u);
    UINT32 usage = 0;
    EXPECT_EQ(Tspi_GetAttribUint32(own.result, 0x80, 0x100, &usage), 0u);
    EXPECT_EQ(usage, 0x19u);
    TSM_HKEY again = 0;
    EXPECT_EQ(Tspi_Exchange_GetKeyExchange(own.exchange, own.key, BYTE(i), UINT32(pub.size()), pub.data(),
                                           UINT32(ownId.size()), ownId.data(), UINT32(peerId.size()), peerId.data(),
                                           UINT32(rx.size()), rx.data(), &again, &sxn, &sx, &syn, &sy),
              0x3147u);
  }
  EXPECT_EQ(sides[0].sx.size(), 32u);
  EXPECT_EQ(sides[0].sx, sides[1].sx);
  EXPECT_EQ(sides[0].sy, sides[1].sy);
  for (Side& s : sides) {
    EXPECT_EQ(Tspi_Exchange_ReleaseExchangeSession(s.exchange), 0u);
    EXPECT_EQ(Tspi_Exchange_ReleaseExchangeSession(s.exchange), 0x3146u);
    EXPECT_EQ(Tspi_Key_UnLoadKey(s.key), 0u);
  }
}

// Results of the layers below reach the caller of the C functions unchanged: the core service's
// 0x2020 for a key UUID registered nowhere in system storage, and the provider's 0x3113 when the
// chip's reply to an authorised command does not verify.
TEST_F(ProvcallE2E, CoreServiceAndProviderResultsPassThroughTheCFunctions) {
  const TSM_UUID nowhere = {0x0BADC0DE, 0x1234, 0x4321, 0x81, 0x02, {9, 9, 9, 9, 9, 9}};
  TSM_HKEY none = 0;
  EXPECT_EQ(Tspi_Context_GetKeyByUUID(ctx, kSystemStorage, nowhere, &none), 0x2020u);
  EXPECT_EQ(none, 0u);

  const TSM_HKEY smk = Key(kInitSmk, vctest::ChipAdmin::kSmkAuth);
  const TSM_HKEY key = Key(kInitSigning | kInitAuth, Bytes(32, 0x5A));
  ASSERT_EQ(Tspi_Key_CreateKey(key, smk, 0), 0u);
  ASSERT_TRUE(sim.setFault(tcmsim::Fault::SpoilReplyHmac, 1));
  EXPECT_EQ(Tspi_Key_LoadKey(key, smk), 0x3113u);
  ASSERT_TRUE(sim.setFault(tcmsim::Fault::None, 0));
  ASSERT_EQ(Tspi_Key_LoadKey(key, smk), 0u) << "the next load goes through";
  EXPECT_EQ(Tspi_Key_UnLoadKey(key), 0u);
}

TEST_F(ProvcallE2E, RandomNumbersAndTheTcmObjectsOneHandle) {
  TSM_HTCM a = 0, b = 0;
  ASSERT_EQ(Tspi_Context_GetTCMObject(ctx, &a), 0u);
  ASSERT_EQ(Tspi_Context_GetTCMObject(ctx, &b), 0u);
  EXPECT_EQ(a, b);
  BYTE* p = nullptr;
  ASSERT_EQ(Tspi_TCM_GetRandom(a, 16, &p), 0u);
  const Bytes first = Take(16, p);
  ASSERT_EQ(Tspi_TCM_GetRandom(a, 16, &p), 0u);
  const Bytes second = Take(16, p);
  EXPECT_NE(first, second);
  EXPECT_EQ(Tspi_TCM_GetRandom(ctx, 16, &p), kInvalidHandle) << "a context is not a TCM object";

  // A TCM object of another context is not this context's.
  TSM_HCONTEXT other = 0;
  ASSERT_EQ(Tspi_Context_Create(&other), 0u);
  ASSERT_EQ(Tspi_Context_Connect(other, nullptr), 0u);
  TSM_HTCM otherTcm = 0;
  ASSERT_EQ(Tspi_Context_GetTCMObject(other, &otherTcm), 0u);
  EXPECT_NE(otherTcm, a);
  EXPECT_EQ(Tspi_Context_CloseObject(ctx, otherTcm), kInvalidHandle);
  EXPECT_EQ(Tspi_Context_Close(other), 0u);
  EXPECT_EQ(Tspi_TCM_GetRandom(otherTcm, 16, &p), kInvalidHandle) << "closed with its context";
  EXPECT_EQ(Tspi_TCM_GetRandom(a, 16, &p), 0u);
  Take(16, p);
}

// Feeding a hash object no data (a null pointer, whatever length it comes with, or a length of 0)
// is refused before any chip update command; a closed object and the signer's-digest mode are
// still reported first. Real data afterwards is paced (one update per started KiB) and hashed
// as OpenSSL hashes it.
TEST_F(ProvcallE2E, UpdatingAHashWithNoDataSendsNoChipCommand) {
  constexpr UINT32 kModeUserDigest = 0x5000;
  Bytes data(5000, 0x61);
  const struct {
    const char* name;
    UINT32 length;
    bool null;
    bool userDigest;
    bool closed;
    UINT32 rc;
  } cases[] = {
      {"null, 5000 bytes", 5000, true, false, false, tcm::TSP_E_BAD_PARAMETER},
      {"null, 0xFFFFFFFF bytes", 0xFFFFFFFF, true, false, false, tcm::TSP_E_BAD_PARAMETER},
      {"data, length 0", 0, false, false, false, tcm::TSP_E_BAD_PARAMETER},
      {"null on a closed object", 5000, true, false, true, tcm::TSP_E_HASH_NO_DATA},
      {"null in the signer's-digest mode", 5000, true, true, false, tcm::TSP_E_HASH_INVALID_ALG},
  };
  auto updates = [&] {
    size_t n = 0;
    for (const tcmtest::LoggedRequest& e : sim.log()) n += tcmtest::OrdinalOf(e.request) == tcm::TCM_ORD_SCHUpdate;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TSM_HHASH hash = 0;
    ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypeHash, 0, &hash), 0u);
    Bytes value(32, 0x11);
    if (c.userDigest) {
      ASSERT_EQ(Tspi_SetAttribUint32(hash, 0x3000, 0, kModeUserDigest), 0u);
    }
    if (c.closed) {
      ASSERT_EQ(Tspi_Hash_SetHashValue(hash, 32, value.data()), 0u);
    }
    ASSERT_TRUE(sim.clearLog());
    EXPECT_EQ(Tspi_Hash_UpdateHashValue(hash, c.length, c.null ? nullptr : data.data()), c.rc);
    EXPECT_EQ(updates(), 0u);
    EXPECT_EQ(Tspi_Context_CloseObject(ctx, hash), 0u);
  }
  TSM_HHASH hash = 0;
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, kTypeHash, 0, &hash), 0u);
  EXPECT_EQ(Tspi_Hash_UpdateHashValue(hash, 0, data.data()), TSM_RESULT(tcm::TSP_E_BAD_PARAMETER));
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(Tspi_Hash_UpdateHashValue(hash, UINT32(data.size()), data.data()), 0u);
  EXPECT_EQ(updates(), 5u);
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(Tspi_Hash_GetHashValue(hash, &n, &p), 0u);
  EXPECT_EQ(Take(n, p), ref::sm3(data)) << "the refused calls took nothing";
}

uint32_t At32(const Bytes& b, size_t at) {
  return b.size() < at + 4 ? 0 : uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Tspi_TCM_ActivatePEKCert reaches the TCM object: the certificate an authority encrypted for this
// chip's endorsement key comes back; Tspi_TCM_ReadCounter reads the counter the test incremented.
TEST_F(ProvcallE2E, ThePekCertificateAndTheCounterThroughTheCFunctions) {
  TSM_HTCM tcmHandle = 0;
  ASSERT_EQ(Tspi_Context_GetTCMObject(ctx, &tcmHandle), 0u);
  TSM_HPOLICY owner = 0;
  ASSERT_EQ(Tspi_GetPolicyObject(tcmHandle, 1, &owner), 0u);
  Bytes ownerSecret = vctest::ChipAdmin::kOwnerAuth;
  ASSERT_EQ(Tspi_Policy_SetSecret(owner, kModePlain, UINT32(ownerSecret.size()), ownerSecret.data()), 0u);
  TSM_HKEY ek = 0;
  ASSERT_EQ(Tspi_TCM_GetPubEndorsementKey(tcmHandle, TRUE, nullptr, &ek), 0u);
  UINT32 n = 0;
  BYTE* p = nullptr;
  ASSERT_EQ(Tspi_GetAttribData(ek, 0x40, 16, &n, &p), 0u);
  const Bytes ekPublic = Take(n, p);
  ASSERT_EQ(ekPublic.size(), 65u);

  // The authority's answer, bound to the endorsement key's public key structure (the test's
  // chip set-up made it with these parameters).
  const Bytes ekStruct = Join({Be32(11), Be16(6), Be16(1), Be32(4), Be32(256), Be32(65), ekPublic});
  const Bytes symKey = crypto::random(16), certificate = crypto::random(120);
  Bytes asym, cipher;
  ASSERT_TRUE(crypto::sm2Encrypt(ekPublic, Join({Be32(tcm::TCM_ALG_SMS4), Be16(8), Be16(16), symKey, crypto::sm3(ekStruct)}),
                                 asym));
  ASSERT_TRUE(crypto::sms4CbcEncrypt(symKey, Bytes(16, 0), certificate, cipher));
  Bytes sym = Join({Be32(uint32_t(cipher.size())), cipher});
  ASSERT_EQ(Tspi_TCM_ActivatePEKCert(tcmHandle, UINT32(asym.size()), asym.data(), UINT32(sym.size()), sym.data(), &n,
                                     &p),
            0u);
  EXPECT_EQ(Take(n, p), certificate);
  Bytes corrupt = Join({Be32(uint32_t(cipher.size() + 1)), cipher});
  EXPECT_EQ(Tspi_TCM_ActivatePEKCert(tcmHandle, UINT32(asym.size()), asym.data(), UINT32(corrupt.size()),
                                     corrupt.data(), &n, &p),
            TSM_RESULT(tcm::TSP_E_BAD_PARAMETER));

  // A counter created and incremented through the test's own sessions.
  ASSERT_EQ(Tddli_Open(), 0u);
  const Bytes counterSecret(32, 0x6B);
  vctest::Session ownerSession, counterSession;
  ASSERT_TRUE(chip.OpenSession(tcm::TCM_ET_OWNER, tcm::TCM_KH_OWNER, vctest::ChipAdmin::kOwnerAuth, ownerSession));
  const Bytes params = Join({ownerSession.EncryptSecret(counterSecret), Bytes{'c', 'a', 'l', 'l'}});
  vctest::ChipAnswer created =
      chip.Call(tcm::TCM_ORD_CreateCounter, params, ownerSession.Trailer(tcm::TCM_ORD_CreateCounter, params));
  ASSERT_EQ(created.rc, 0u);
  const uint32_t id = At32(created.body, 0);
  ASSERT_TRUE(chip.OpenSession(tcm::TCM_ET_NONE, 0, counterSecret, counterSession));
  vctest::ChipAnswer inc = chip.Call(tcm::TCM_ORD_IncrementCounter, Be32(id),
                                     counterSession.Trailer(tcm::TCM_ORD_IncrementCounter, Be32(id)));
  ASSERT_EQ(inc.rc, 0u);
  Tddli_Close();
  ASSERT_TRUE(sim.clearLog());
  UINT32 value = 0;
  ASSERT_EQ(Tspi_TCM_ReadCounter(tcmHandle, &value), 0u);
  EXPECT_EQ(value, At32(inc.body, 6));
  size_t reads = 0;
  for (const tcmtest::LoggedRequest& e : sim.log()) {
    if (tcmtest::OrdinalOf(e.request) != tcm::TCM_ORD_ReadCounter) continue;
    ++reads;
    EXPECT_EQ(Bytes(e.request.begin() + 10, e.request.end()), Be32(id));
  }
  EXPECT_EQ(reads, 1u);
  EXPECT_EQ(Tspi_TCM_ReadCounter(tcmHandle, nullptr), TSM_RESULT(tcm::TSP_E_BAD_PARAMETER));
}

}  // namespace
