// AP sessions opened directly through the core service's authorisation methods, authorising real
// commands on the simulated chip.
#include <functional>

#include "sim_fixture.h"

namespace provhubtest {
namespace {

// Runs AP sessions end to end on the simulated chip: each session opens through TestCore, which
// forwards to the command engine, and the test then plays the command method by hand. It calls
// AuthorizeRequest with the request digest, calls the engine's typed method with the session's
// Record(), then calls CheckReply with the reply digest. CheckReply moves the record's sequence
// number from N to N + 1, and Close must send the number the chip expects. Results are checked
// against the chip's log of APCreate and APTerminate answers, read through AnswerCode.
class ApSessionSimTest : public ProvhubSimTest {};

TEST_F(ApSessionSimTest, EachEntityAuthorisesARealCommand) {
  const uint32_t key = LoadKey(sim.CreateKey(tcm::TCM_KH_SMK, tcm::TCM_KEY_SIGNING));
  // A second key blob, only for the storage master key row, whose command loads it.
  Bytes blob = sim.CreateKey(tcm::TCM_KH_SMK, tcm::TCM_KEY_SIGNING);
  struct Case {
    std::string name;
    uint16_t entityType;
    std::function<uint32_t(Session&)> open;
    std::function<uint32_t(Session&)> command;
  };
  const std::vector<Case> cases = {
      {"the storage master key loads a key", tcm::TCM_ET_SMK,
       [&](Session& s) { return s.OpenKey(SmkHandle(), SmkSecret()); },
       [&](Session& s) {
         // A failed authorisation returns its code before the engine is called, so the chip sees
         // no command.
         if (uint32_t rc = s.AuthorizeRequest(RequestDigest(tcm::TCM_ORD_LoadKey, blob.data(), blob.size()))) return rc;
         uint32_t handle = 0;
         uint32_t rc =
             engine->Tcsip_LoadKeyByBlob(SmkHandle(), uint32_t(blob.size()), blob.data(), s.Record(), &handle);
         // The LoadKey reply digest covers no output bytes, so the returned handle is not hashed.
         return rc ? rc : s.CheckReply(ReplyDigest(tcm::TCM_ORD_LoadKey, nullptr, 0));
       }},
      {"a key signs", tcm::TCM_ET_KEYHANDLE, [&](Session& s) { return s.OpenKey(key, KeySecret()); },
       [&](Session& s) { return SignDirect(s, key); }},
      {"the owner reads the endorsement key", tcm::TCM_ET_OWNER, [&](Session& s) { return s.OpenOwner(OwnerSecret()); },
       [&](Session& s) {
         // The request digest covers the 4-byte big-endian handle of the endorsement key.
         Bytes params = be32(tcm::TCM_KH_EK);
         if (uint32_t rc = s.AuthorizeRequest(RequestDigest(tcm::TCM_ORD_OwnerReadInternalPub, params.data(), 4)))
           return rc;
         uint32_t size = 0;
         uint8_t* pub = nullptr;
         uint32_t rc = engine->Tcsip_OwnerReadInternalPub(HeldHandle(tcm::TCM_KH_EK), s.Record(), &size, &pub);
         if (rc) return rc;
         // The output is copied before its task memory is freed, because the reply digest is
         // computed afterwards.
         Bytes out(pub, pub + size);
         vaultcore::TaskMemFree(pub);
         return s.CheckReply(ReplyDigest(tcm::TCM_ORD_OwnerReadInternalPub, out.data(), out.size()));
       }},
      {"an unbound session signs with the key's own secret", tcm::TCM_ET_NONE,
       [&](Session& s) { return s.OpenUnbound(KeySecret()); }, [&](Session& s) { return SignDirect(s, key); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log leaves only this case's APCreate and APTerminate for the checks below.
    ASSERT_TRUE(sim.ClearLog());
    Session s(core.get());
    ASSERT_EQ(c.open(s), 0u);
    EXPECT_EQ(s.Entity().type, c.entityType);
    EXPECT_EQ(c.command(s), 0u);
    EXPECT_EQ(s.Close(), 0u);
    EXPECT_FALSE(s.IsOpen());

    // APCreate named the entity type; the chip accepted the close with the sequence number the
    // reply check left (N + 1).
    auto creates = Logged(tcm::TCM_ORD_APCreate);
    ASSERT_EQ(creates.size(), 1u);
    // Bytes 10 and 11 come straight after the 10-byte command header and hold APCreate's entity
    // type.
    EXPECT_EQ(tcm::toHex(Bytes(creates[0].request.begin() + 10, creates[0].request.begin() + 12)),
              tcm::toHex(be16(c.entityType)));
    auto terminates = Logged(tcm::TCM_ORD_APTerminate);
    ASSERT_EQ(terminates.size(), 1u);
    // An answer code of 0 means the chip accepted the APTerminate authorisation.
    EXPECT_EQ(AnswerCode(terminates[0]), 0u);
  }
}

TEST_F(ApSessionSimTest, NewSecretsTravelThroughTheXorPadAndAuthoriseTheNewKey) {
  for (bool withMigration : {true, false}) {
    SCOPED_TRACE(withMigration ? "usage and migration secrets" : "usage secret, bare pad as migration secret");
    const Secret32 usage = RandomSecret(), migration = RandomSecret();
    const Bytes blob =
        CreateKey(KeyInfo(tcm::TCM_KEY_SIGNING, tcm::TCM_AUTH_ALWAYS), usage, withMigration ? &migration : nullptr);
    ASSERT_FALSE(blob.empty());
    const uint32_t key = LoadKey(blob);
    Session good(core.get());
    ASSERT_EQ(good.OpenKey(key, usage), 0u);
    Bytes sig, value;
    EXPECT_EQ(SignDirect(good, key, &sig, &value), 0u);
    EXPECT_EQ(good.Close(), 0u);
    // Verifying against the blob's public key shows that the loaded key made the signature.
    EXPECT_TRUE(crypto::sm2VerifyRaw(PublicKeyOf(blob), value, sig));

    // An unbound session carrying the usage secret also signs, so the secret that passed through
    // the XOR pad is the one the chip stored.
    Session unbound(core.get());
    ASSERT_EQ(unbound.OpenUnbound(usage), 0u);
    EXPECT_EQ(SignDirect(unbound, key), 0u);
    EXPECT_EQ(unbound.Close(), 0u);
  }
}

TEST_F(ApSessionSimTest, AWrongSecretIsRefusedByTheChip) {
  const uint32_t key = LoadKey(sim.CreateKey(tcm::TCM_KH_SMK, tcm::TCM_KEY_SIGNING));
  const Secret32 wrong = RandomSecret();

  // A session on the key: the chip checks the APCreate HMAC itself.
  Session bound(core.get());
  // The chip checks the APCreate HMAC against the wrong secret, so opening fails and no session
  // remains.
  EXPECT_EQ(bound.OpenKey(key, wrong), tcm::TCM_AUTHFAIL);
  EXPECT_FALSE(bound.IsOpen());

  // An unbound session opens with zero secrets; the command is refused, the chip's sequence stays
  // at N, and the close (zero key, N) is accepted.
  ASSERT_TRUE(sim.ClearLog());
  Session unbound(core.get());
  // An unbound open gets no secret check, so the wrong secret fails only at the command.
  ASSERT_EQ(unbound.OpenUnbound(wrong), 0u);
  EXPECT_EQ(SignDirect(unbound, key), tcm::TCM_AUTHFAIL);
  EXPECT_EQ(unbound.Close(), 0u);
  auto terminates = Logged(tcm::TCM_ORD_APTerminate);
  ASSERT_EQ(terminates.size(), 1u);
  EXPECT_EQ(AnswerCode(terminates[0]), 0u);
}

TEST_F(ApSessionSimTest, SequenceNumbersFollowTheCommand) {
  const uint32_t key = LoadKey(sim.CreateKey(tcm::TCM_KH_SMK, tcm::TCM_KEY_SIGNING));

  // Request with N, reply checked with N + 1, close with N + 1.
  Session s(core.get());
  ASSERT_EQ(s.OpenKey(key, KeySecret()), 0u);
  // N is read after opening, before any command is authorised.
  const uint32_t n = s.Record()->Sequence;
  ASSERT_EQ(SignDirect(s, key), 0u);
  EXPECT_EQ(s.Record()->Sequence, n + 1);
  // A second check of the same answer runs with N + 2 and fails.
  EXPECT_EQ(s.CheckReply(Digest{}), tcm::TSP_E_AUTH_FAIL);
  EXPECT_EQ(s.Record()->Sequence, n + 2);
  EXPECT_EQ(s.Close(), tcm::TCM_AUTHFAIL);  // the chip expects N + 1
  EXPECT_FALSE(s.IsOpen());                 // forgotten all the same

  // Without the reply check the record stays at N while the chip moved on: the close is refused.
  Session unchecked(core.get());
  ASSERT_EQ(unchecked.OpenKey(key, KeySecret()), 0u);
  // The Sign parameters are a 4-byte length followed by the 32-byte value.
  Bytes value = crypto::random(32), params = join({be32(32), value});
  ASSERT_EQ(unchecked.AuthorizeRequest(RequestDigest(tcm::TCM_ORD_Sign, params.data(), params.size())), 0u);
  uint32_t size = 0;
  uint8_t* sig = nullptr;
  // CheckReply is skipped on purpose, so the record stays at N while the chip has moved to N + 1.
  ASSERT_EQ(engine->Tcsip_Sign(key, 32, value.data(), unchecked.Record(), &size, &sig), 0u);
  vaultcore::TaskMemFree(sig);
  EXPECT_EQ(unchecked.Close(), tcm::TCM_AUTHFAIL);
}

TEST_F(ApSessionSimTest, ATamperedAPCreateAnswerClosesTheSession) {
  // TestCore flips one bit of the next APCreate answer HMAC before the session sees it.
  core->flipApCreateAnswer = true;
  ASSERT_TRUE(sim.ClearLog());
  Session s(core.get());
  EXPECT_EQ(s.OpenOwner(OwnerSecret()), tcm::TSP_APCREATE_REPLY_MISMATCH);
  EXPECT_FALSE(s.IsOpen());
  // After refusing the answer, the session still sends APTerminate, so the chip's session is
  // closed.
  EXPECT_EQ(sim.LoggedOrdinals(), (std::vector<uint32_t>{tcm::TCM_ORD_APCreate, tcm::TCM_ORD_APTerminate}));
  auto terminates = Logged(tcm::TCM_ORD_APTerminate);
  ASSERT_EQ(terminates.size(), 1u);
  EXPECT_EQ(AnswerCode(terminates[0]), 0u);  // closed properly on the chip
}

TEST_F(ApSessionSimTest, ASessionLeftOpenIsClosedWhenItGoes) {
  ASSERT_TRUE(sim.ClearLog());
  {
    // The session is never closed by hand, so its destructor must send APTerminate.
    Session s(core.get());
    ASSERT_EQ(s.OpenKey(SmkHandle(), SmkSecret()), 0u);
  }
  EXPECT_EQ(sim.LoggedOrdinals(), (std::vector<uint32_t>{tcm::TCM_ORD_APCreate, tcm::TCM_ORD_APTerminate}));
  auto terminates = Logged(tcm::TCM_ORD_APTerminate);
  ASSERT_EQ(terminates.size(), 1u);
  EXPECT_EQ(AnswerCode(terminates[0]), 0u);
}

TEST(ApSessionWithoutCore, OpeningNeedsACoreService) {
  // Without a core service, opening fails with an internal error and a closed session refuses
  // authorisation. Closing a session that never opened returns 0.
  Session s(static_cast<TestCore*>(nullptr));
  EXPECT_EQ(s.OpenOwner(Secret32()), tcm::TSP_E_INTERNAL_ERROR);
  EXPECT_FALSE(s.IsOpen());
  EXPECT_EQ(s.AuthorizeRequest(Digest{}), tcm::TSP_E_BAD_PARAMETER);
  EXPECT_EQ(s.Close(), 0u);
}

}  // namespace
}  // namespace provhubtest
