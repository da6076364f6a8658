// Provcall.dll under Wine against the core service and the simulated chip: a signing key made,
// loaded and used through the C functions alone, the signature checked with OpenSSL; the
// identifier-first order of Tspi_Hash_SetUserMessageData; the SM2 key exchange between two
// exchange objects; random numbers; and handles of the wrong kind refused on the connected objects.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <vector>

#include "chip_admin.h"
#include "openssl_ref.h"
#include "provcall/tspi.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/win_process.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr TSM_RESULT kInvalidHandle = 0x3126;
constexpr UINT32 kTypePolicy = 1, kTypeHash = 5, kTypeKey = 10;
constexpr UINT32 kInitSmk = 0x04000000, kInitAuth = 0x1, kInitSigning = 0x10;
constexpr UINT32 kModePlain = 0x1000;
const Bytes kUserId = {'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};

// OpenSSL's SM2 check of a message signature r || s with a user ID (it computes Z and e itself).
bool OpensslVerifies(const Bytes& pub, const Bytes& id, const Bytes& message, const Bytes& sig) {
  const ref::Key key = ref::sm2FromPublic(pub);
  return key && sig.size() == 64 && ref::sm2VerifyMessage(key.get(), id, message, sig);
}

class ProvcallE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tcmtest::RegisterCoreService());
    ASSERT_EQ(tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllRegisterServer"), S_OK);
  }
  static void TearDownTestSuite() {
    tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllUnregisterServer");
    EXPECT_TRUE(tcmtest::UnregisterCoreService());
  }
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

}  // namespace
