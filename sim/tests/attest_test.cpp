// Certification, quotes, tick stamps and auditing: every signature is checked with OpenSSL over
// the value the README says it covers, rebuilt here from the chip's answer and the test's inputs.
#include "fixture.h"

namespace simtest {
namespace {

// Four-byte labels that begin the value each signed structure below is hashed over.
const Bytes kQuot{'Q', 'U', 'O', 'T'}, kQut2{'Q', 'U', 'T', '2'}, kTstp{'T', 'S', 'T', 'P'}, kAdig{'A', 'D', 'I', 'G'};

// Every test starts with ownership taken and a signing key loaded; signerPub is its public point,
// used to check each signature.
class AttestTest : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    takeOwnership();
    signer = newKey(TCM_KEY_SIGNING, &signerBlob);
    signerPub = splitKey(signerBlob).pub;
  }
  // A sized signature is BE32 64 followed by 64 raw bytes, so exactly 68 bytes. value is the
  // digest the caller has already computed.
  bool verify(const Bytes& value, const Bytes& sizedSig) {
    return sizedSig.size() == 68 && Bytes(sizedSig.begin(), sizedSig.begin() + 4) == be32(64) &&
           crypto::sm2VerifyRaw(signerPub, value, Bytes(sizedSig.begin() + 4, sizedSig.end()));
  }
  // Runs owner-authorised SetOrdinalAuditStatus; on is 1 to audit the ordinal. A wrong owner
  // secret can be passed to test refusal, and the session is always terminated.
  uint32_t audit(uint32_t ordinal, uint8_t on, const Bytes& owner = kOwner) {
    Session o = plainSession(owner);
    uint32_t rc = chip->authCall(TCM_ORD_SetOrdinalAuditStatus, {}, join({be32(ordinal), Bytes{on}}), {&o}).rc;
    chip->apTerminate(o);
    return rc;
  }
  uint32_t signer = 0;
  Bytes signerBlob, signerPub;
};

TEST_F(AttestTest, CertifyInfoCarriesTheAntiReplayValueAndVerifies) {
  Bytes boundBlob;
  uint32_t bound = newKey(TCM_KEY_BIND, &boundBlob);
  struct Case {
    uint32_t ordinal;
    bool certFirst;  // handle and session order
  } cases[] = {{TCM_ORD_CertifyKey, true}, {TCM_ORD_CertifyKey2, false}};
  for (const Case& k : cases) {
    Bytes antiReplay = crypto::random(32);
    Session cs = keySession(signer), ks = keySession(bound);
    Bytes handles = k.certFirst ? join({be32(signer), be32(bound)}) : join({be32(bound), be32(signer)});
    std::vector<Session*> sessions = k.certFirst ? std::vector<Session*>{&cs, &ks} : std::vector<Session*>{&ks, &cs};
    bool ok = false;
    Answer a = chip->authCall(k.ordinal, handles, antiReplay, sessions, &ok);
    ASSERT_EQ(a.rc, 0u) << std::hex << k.ordinal;
    EXPECT_TRUE(ok);
    // Key header up to its parameters (23 + 4), SM3 of its public key, the nonce, status 0, no PCR info.
    size_t infoSize = 92 + 4;
    // 27 + 32 + 32 + 1 + 4 = 96 bytes of info, so the slices below fall at 0–27, 27–59, 59–91 and
    // 91–96, and the 68-byte signature follows.
    ASSERT_EQ(a.body.size(), infoSize + 68);
    Bytes info(a.body.begin(), a.body.begin() + long(infoSize));
    EXPECT_EQ(Bytes(info.begin(), info.begin() + 27), Bytes(boundBlob.begin(), boundBlob.begin() + 27));
    EXPECT_EQ(Bytes(info.begin() + 27, info.begin() + 59), crypto::sm3(splitKey(boundBlob).pub));
    EXPECT_EQ(Bytes(info.begin() + 59, info.begin() + 91), antiReplay);
    EXPECT_EQ(Bytes(info.begin() + 91, info.end()), join({Bytes{0}, be32(0)}));
    EXPECT_TRUE(verify(crypto::sm3(info), Bytes(a.body.begin() + long(infoSize), a.body.end())));
    chip->apTerminate(cs);
    chip->apTerminate(ks);
  }
  // Only the second session: that is the certified key's for CertifyKey, and the certifying key
  // still needs its own.
  Session ks = keySession(bound);
  EXPECT_EQ(chip->authCall(TCM_ORD_CertifyKey, join({be32(signer), be32(bound)}), Bytes(32, 1), {&ks}).rc,
            TCM_AUTHFAIL);
  chip->apTerminate(ks);
  // A binding key does not certify.
  Session a1 = keySession(bound), a2 = keySession(signer);
  // The binding key is in the certifying position here, so the chip refuses it with
  // TCM_INVALID_KEYUSAGE.
  EXPECT_EQ(chip->authCall(TCM_ORD_CertifyKey, join({be32(bound), be32(signer)}), Bytes(32, 1), {&a1, &a2}).rc,
            TCM_INVALID_KEYUSAGE);
}

TEST_F(AttestTest, QuoteSignsTheCompositeOfTheSelectedPcrs) {
  chip->call(TCM_ORD_Extend, join({be32(1), Bytes(32, 9)}));
  Bytes pcr1 = chip->call(TCM_ORD_PcrRead, be32(1)).body, pcr2(32, 0);
  // Size 3 with first byte 0x06 selects PCRs 1 and 2; PCR 2 has not been extended, so it reads as
  // 32 zeros.
  Bytes sel = join({be16(3), Bytes{0x06, 0, 0}});
  Bytes antiReplay = crypto::random(32);
  Answer a = keyCall(TCM_ORD_Quote, signer, join({antiReplay, sel}));
  ASSERT_EQ(a.rc, 0u);
  // The composite is the selection, BE32 64 (two 32-byte values) and the values in index order.
  Bytes composite = join({sel, be32(64), pcr1, pcr2});
  ASSERT_EQ(a.body.size(), composite.size() + 68);
  EXPECT_EQ(Bytes(a.body.begin(), a.body.begin() + long(composite.size())), composite);
  EXPECT_TRUE(verify(crypto::sm3(join({kQuot, crypto::sm3(composite), antiReplay})),
                     Bytes(a.body.begin() + long(composite.size()), a.body.end())));
}

TEST_F(AttestTest, Quote2WithAndWithoutTheExtraByte) {
  chip->call(TCM_ORD_Extend, join({be32(16), Bytes(32, 4)}));
  Bytes pcr16 = chip->call(TCM_ORD_PcrRead, be32(16)).body;
  // Third byte 1 selects PCR 16 alone.
  Bytes sel = join({be16(3), Bytes{0, 0, 1}});
  Bytes digest = crypto::sm3(join({sel, be32(32), pcr16}));
  Bytes info = join({be16(6), Bytes{1, 1}, sel, sel, digest, digest});
  for (bool extra : {false, true}) {
    Bytes antiReplay = crypto::random(32), params = join({antiReplay, sel});
    Session s = keySession(signer);
    // The session digest never covers the extra byte.
    Bytes trailer = s.trailer(TCM_ORD_Quote2, params);
    if (extra) params.push_back(0);
    Answer a = chip->call(TCM_ORD_Quote2, join({be32(signer), params}), {trailer});
    ASSERT_EQ(a.rc, 0u) << extra;
    ASSERT_TRUE(checkReplies(TCM_ORD_Quote2, a, {&s}, 0));
    chip->apTerminate(s);
    ASSERT_EQ(a.body.size(), info.size() + 68);
    EXPECT_EQ(Bytes(a.body.begin(), a.body.begin() + long(info.size())), info);
    EXPECT_TRUE(
        verify(crypto::sm3(join({kQut2, info, antiReplay})), Bytes(a.body.begin() + long(info.size()), a.body.end())));
  }
  Session s = keySession(signer);
  // Two trailing bytes instead of one are refused as a bad parameter.
  Bytes params = join({Bytes(32, 0), sel, Bytes{0, 0}});
  EXPECT_EQ(chip->call(TCM_ORD_Quote2, join({be32(signer), params}), {s.trailer(TCM_ORD_Quote2, params)}).rc,
            TCM_BAD_PARAMETER);
}

TEST_F(AttestTest, TickStampBlobSignsTicksNonceAndDigest) {
  Bytes antiReplay = crypto::random(32), digest = crypto::random(32);
  Answer a = keyCall(TCM_ORD_TickStampBlob, signer, join({antiReplay, digest}));
  ASSERT_EQ(a.rc, 0u);
  ASSERT_EQ(a.body.size(), 44u + 68);
  Bytes ticks(a.body.begin(), a.body.begin() + 44);
  EXPECT_EQ(Bytes(ticks.begin(), ticks.begin() + 2), be16(0x14));
  // The ticks structure is 44 bytes and starts with tag 0x14; the signed value is SM3 over the
  // label, nonce, digest and ticks.
  EXPECT_TRUE(verify(crypto::sm3(join({kTstp, antiReplay, digest, ticks})), Bytes(a.body.begin() + 44, a.body.end())));
  // Swapping nonce and digest must fail, which shows the order is fixed.
  EXPECT_FALSE(verify(crypto::sm3(join({kTstp, digest, antiReplay, ticks})), Bytes(a.body.begin() + 44, a.body.end())));
}

TEST_F(AttestTest, AuditDigestFollowsAuditedCommands) {
  EXPECT_EQ(audit(TCM_ORD_Extend, 1, Bytes(32, 5)), TCM_AUTHFAIL);
  // 0x1234 is refused with TCM_BADINDEX instead of being added to the list.
  EXPECT_EQ(audit(0x1234, 1), TCM_BADINDEX);
  ASSERT_EQ(audit(TCM_ORD_Extend, 1), 0u);
  ASSERT_EQ(audit(TCM_ORD_PcrRead, 1), 0u);
  auto getDigest = [&](uint32_t start, Answer& a) {
    a = chip->call(TCM_ORD_GetAuditDigest, be32(start));
    EXPECT_EQ(a.tag, 0xC4);
    return a.rc;
  };
  Answer a;
  ASSERT_EQ(getDigest(0, a), 0u);
  // Before any audited command: tag 0x0E, "AUDT", counter 0, a zero digest, a "more" byte of 0 and
  // an 8-byte list with the two ordinals.
  EXPECT_EQ(a.body, join({be16(0x0E), Bytes{'A', 'U', 'D', 'T'}, be32(0), Bytes(32, 0), Bytes{0}, be32(8),
                          be32(TCM_ORD_Extend), be32(TCM_ORD_PcrRead)}));

  // Two audited commands, one that is not audited.
  Bytes digest(32, 0);
  // Chains the digest as SM3(previous || SM3(ordinal || params) || SM3(rc 0 || ordinal ||
  // outputs)), the way the chip must fold in each audited command.
  auto expectEvent = [&](uint32_t ordinal, const Bytes& params, const Bytes& outputs) {
    digest = crypto::sm3(join(
        {digest, crypto::sm3(join({be32(ordinal), params})), crypto::sm3(join({be32(0), be32(ordinal), outputs}))}));
  };
  Bytes ext = join({be32(2), Bytes(32, 1)});
  expectEvent(TCM_ORD_Extend, ext, chip->call(TCM_ORD_Extend, ext).body);
  // GetRandom is not audited, so the digest must be left unchanged.
  chip->call(TCM_ORD_GetRandom, be32(4));
  expectEvent(TCM_ORD_PcrRead, be32(2), chip->call(TCM_ORD_PcrRead, be32(2)).body);
  ASSERT_EQ(getDigest(0, a), 0u);
  // The counter is 1 now that audited events have been recorded; 42 bytes are 2 of tag, 4 of
  // label, 4 of counter and the 32-byte digest.
  EXPECT_EQ(Bytes(a.body.begin(), a.body.begin() + 42), join({be16(0x0E), Bytes{'A', 'U', 'D', 'T'}, be32(1), digest}));

  // Signed, then closed: the next event starts a new digest under the next counter value.
  Bytes antiReplay = crypto::random(32);
  // A first byte of 1 asks the chip to close the digest after signing it. The body is a 10-byte
  // counter structure, the digest, SM3 of the audited ordinal list and the 68-byte signature: 142
  // bytes.
  Answer s = keyCall(TCM_ORD_GetAuditDigestSigned, signer, join({Bytes{1}, antiReplay}));
  ASSERT_EQ(s.rc, 0u);
  ASSERT_EQ(s.body.size(), 10u + 32 + 32 + 68);
  Bytes counter(s.body.begin(), s.body.begin() + 10);
  Bytes ordinalDigest = crypto::sm3(join({be32(TCM_ORD_Extend), be32(TCM_ORD_PcrRead)}));
  EXPECT_EQ(Bytes(s.body.begin() + 10, s.body.begin() + 42), digest);
  EXPECT_EQ(Bytes(s.body.begin() + 42, s.body.begin() + 74), ordinalDigest);
  EXPECT_TRUE(verify(crypto::sm3(join({kAdig, counter, digest, ordinalDigest, antiReplay})),
                     Bytes(s.body.begin() + 74, s.body.end())));
  ASSERT_EQ(getDigest(0, a), 0u);
  EXPECT_EQ(Bytes(a.body.begin() + 10, a.body.begin() + 42), Bytes(32, 0));
  chip->call(TCM_ORD_PcrRead, be32(2));
  ASSERT_EQ(getDigest(0, a), 0u);
  // Bytes 6–10 are the counter, now 2: the first audited command after the close opened a new
  // digest.
  EXPECT_EQ(Bytes(a.body.begin() + 6, a.body.begin() + 10), be32(2));

  // A long list comes in parts; "more" says another part follows. The list survives a restart.
  const uint32_t more[] = {0x8016, 0x8017, 0x8018, 0x801F, 0x8021, 0x8032, 0x8033, 0x803C, 0x803D,
                           0x803E, 0x803F, 0x8040, 0x8046, 0x8047, 0x8050, 0x8053, 0x8054};
  for (uint32_t o : more) ASSERT_EQ(audit(o, 1), 0u);
  restart();
  ASSERT_EQ(chip->startup(), 0u);
  std::vector<uint32_t> listed;
  uint32_t start = 0;
  for (int part = 0; part < 3; ++part) {
    ASSERT_EQ(getDigest(start, a), 0u);
    Reader r(a.body);
    Bytes skip;
    uint8_t moreFlag = 0;
    uint32_t n = 0;
    // 17 more ordinals plus the 2 from before give 19. With at most 16 per part, the first part
    // carries 16 and sets "more", the second carries 3, and each part starts one above the last
    // ordinal listed.
    ASSERT_TRUE(r.bytes(skip, 42) && r.u8(moreFlag) && r.u32(n) && n % 4 == 0 && n / 4 <= 16);
    for (uint32_t i = 0; i < n / 4; ++i) {
      uint32_t o = 0;
      r.u32(o);
      listed.push_back(o);
    }
    EXPECT_TRUE(r.empty());
    if (!moreFlag) break;
    EXPECT_EQ(part, 0);
    start = listed.back() + 1;
  }
  EXPECT_EQ(listed.size(), 19u);
  EXPECT_TRUE(std::is_sorted(listed.begin(), listed.end()));
  ASSERT_EQ(getDigest(0, a), 0u);
  // Still 2 after the restart, so the counter is kept in the permanent state.
  EXPECT_EQ(Bytes(a.body.begin() + 6, a.body.begin() + 10), be32(2));  // the counter is permanent
}

}  // namespace
}  // namespace simtest
