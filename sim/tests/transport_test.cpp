// Commands wrapped in transport sessions (with and without parameter encryption), the pacing and
// field-upgrade commands, and the ordinal table: every ordinal the stack sends is answered.
#include <functional>

#include "fixture.h"

namespace simtest {
namespace {

class WrappedTest : public SimTest {};

// Runs the same rows twice, each pass in its own transport session, first with parameter
// encryption and then without. Rows pass results to later rows through the locals captured by
// reference, so row order is a dependency chain, and the second pass overwrites what the first
// left.
TEST_F(WrappedTest, CommandsRunInsideTransportSessions) {
  createEk();
  Bytes smk = takeOwnership();
  Bytes signBlob, sms4Blob;
  // Both keys exist before any row runs: signer serves the signing, quoting and certifying rows,
  // and sms4 serves SMS4Encrypt and is the key CertifyKey certifies.
  uint32_t signer = newKey(TCM_KEY_SIGNING, &signBlob), sms4 = newKey(TCM_SMS4KEY_BIND, &sms4Blob);
  Bytes sealed;  // made by the Seal row, opened by the Unseal row
  uint32_t counter = 0, loaded = 0, exchange = 0;
  Bytes context;
  // Pass number, 0 then 1: the NV rows use index 0x40 + round, so the second pass defines and
  // writes 0x41 rather than redefining 0x40.
  int round = 0;

  // A row returns the command's answer and sets its bool to the result of the session reply check;
  // rows without sessions set it to true.
  struct Row {
    const char* name;
    std::function<Answer(Transport&, bool&)> run;
  };
  // Key session on `key` (or an owner / unbound session), used once inside the transport.
  auto withKey = [&](Transport& t, bool& ok, uint32_t ordinal, uint32_t key, const Bytes& handles, const Bytes& params,
                     size_t handlesOut = 0) {
    Session s = keySession(key, key == TCM_KH_SMK ? kSmkAuth : kKeyAuth);
    Answer a = t.authCall(ordinal, handles, params, {&s}, &ok, handlesOut);
    // Each session serves one wrapped command and is terminated right after it, directly on the
    // chip rather than through the transport.
    chip->apTerminate(s);
    return a;
  };
  auto withOwner = [&](Transport& t, bool& ok, uint32_t ordinal, const std::function<Bytes(Session&)>& params) {
    Session o = ownerSession();
    Answer a = t.authCall(ordinal, {}, params(o), {&o}, &ok);
    chip->apTerminate(o);
    return a;
  };
  // The returned closure copies its arguments because it runs later, when the row list is walked,
  // after this call has returned.
  auto plain = [](uint32_t ordinal, const Bytes& handles, const Bytes& params, size_t handlesOut = 0) {
    return [=](Transport& t, bool& ok) {
      ok = true;
      return t.call(ordinal, handles, params, {}, handlesOut);
    };
  };
  // LoadKey must precede GetPubKey and the context rows, Seal precede Unseal, SaveContext precede
  // FlushSpecific and LoadContext, CreateCounter precede the counter rows, and CreateKeyExchange
  // precede its release.
  std::vector<Row> rows = {
      {"GetRandom", plain(TCM_ORD_GetRandom, {}, be32(16))},
      {"GetCapability", plain(TCM_ORD_GetCapability, {}, join({be32(5), be32(4), be32(0x111)}))},
      {"Extend", plain(TCM_ORD_Extend, {}, join({be32(17), Bytes(32, 6)}))},
      {"PcrRead", plain(TCM_ORD_PcrRead, {}, be32(17))},
      {"PcrReset", plain(TCM_ORD_PcrReset, {}, join({be16(3), Bytes{0, 0, 2}}))},
      {"ReadCurrentTicks", plain(TCM_ORD_ReadCurrentTicks, {}, {})},
      {"SelfTestFull", plain(TCM_ORD_SelfTestFull, {}, {})},
      {"GetTestResult", plain(TCM_ORD_GetTestResult, {}, {})},
      {"SCHUpdate", plain(TCM_ORD_SCHUpdate, {}, join({be32(1), Bytes{1}}))},
      {"GetAuditDigest", plain(TCM_ORD_GetAuditDigest, {}, be32(0))},
      {"CreateWrapKey",
       [&](Transport& t, bool& ok) {
         Session s = keySession(TCM_KH_SMK, kSmkAuth);
         // Two secrets go in encrypted under this SMK session, the new key's kKeyAuth and 32 zero
         // bytes, followed by a signing-key template.
         Bytes params = join({s.encryptSecret(kKeyAuth), s.encryptSecret(Bytes(32, 0)), keyTemplate(TCM_KEY_SIGNING)});
         Answer a = t.authCall(TCM_ORD_CreateWrapKey, be32(TCM_KH_SMK), params, {&s}, &ok);
         chip->apTerminate(s);
         return a;
       }},
      {"LoadKey",
       [&](Transport& t, bool& ok) {
         // handlesOut 1 means the answer begins with one handle; it is read into loaded for the
         // rows that follow.
         Answer a = withKey(t, ok, TCM_ORD_LoadKey, TCM_KH_SMK, be32(TCM_KH_SMK), signBlob, 1);
         Reader(a.body).u32(loaded);
         return a;
       }},
      {"GetPubKey",
       [&](Transport& t, bool& ok) { return withKey(t, ok, TCM_ORD_GetPubKey, loaded, be32(loaded), {}); }},
      {"Sign",
       [&](Transport& t, bool& ok) {
         return withKey(t, ok, TCM_ORD_Sign, signer, be32(signer), join({be32(32), Bytes(32, 3)}));
       }},
      {"SMS4Encrypt",
       [&](Transport& t, bool& ok) {
         return withKey(t, ok, TCM_ORD_SMS4Encrypt, sms4, be32(sms4), join({Bytes(16, 0), be32(5), Bytes(5, 5)}));
       }},
      {"TickStampBlob",
       [&](Transport& t, bool& ok) {
         return withKey(t, ok, TCM_ORD_TickStampBlob, signer, be32(signer), Bytes(64, 8));
       }},
      {"Quote",
       [&](Transport& t, bool& ok) {
         return withKey(t, ok, TCM_ORD_Quote, signer, be32(signer), join({Bytes(32, 1), be16(3), Bytes{1, 0, 0}}));
       }},
      {"Quote2 with its extra byte",
       [&](Transport& t, bool& ok) {
         // Built by hand: the trailer is computed over the parameters before the zero byte is
         // appended, so the sent command carries one byte the authorisation was not computed over.
         Session s = keySession(signer);
         Bytes params = join({Bytes(32, 1), be16(3), Bytes{1, 0, 0}});
         Bytes trailer = s.trailer(TCM_ORD_Quote2, params);
         params.push_back(0);
         Answer a = t.call(TCM_ORD_Quote2, be32(signer), params, {trailer});
         ok = checkReplies(TCM_ORD_Quote2, a, {&s}, 0);
         chip->apTerminate(s);
         return a;
       }},
      {"CertifyKey",
       [&](Transport& t, bool& ok) {
         // The two sessions follow the order of the two handles: c for signer, k for sms4.
         Session c = keySession(signer), k = keySession(sms4);
         Answer a = t.authCall(TCM_ORD_CertifyKey, join({be32(signer), be32(sms4)}), Bytes(32, 2), {&c, &k}, &ok);
         chip->apTerminate(c);
         chip->apTerminate(k);
         return a;
       }},
      {"Seal",
       [&](Transport& t, bool& ok) {
         Session s = keySession(TCM_KH_SMK, kSmkAuth);
         // kDataAuth goes in encrypted and the 3 data bytes follow their 32-bit length; the whole
         // answer body is kept in sealed and sent back unchanged as Unseal's parameters.
         Bytes params = join({s.encryptSecret(kDataAuth), be32(0), be32(3), Bytes{1, 2, 3}});
         Answer a = t.authCall(TCM_ORD_Seal, be32(TCM_KH_SMK), params, {&s}, &ok);
         chip->apTerminate(s);
         sealed = a.body;
         return a;
       }},
      {"Unseal",
       [&](Transport& t, bool& ok) {
         // p authorises the SMK holding the blob and d presents the data's own kDataAuth; the body
         // must be the 3 sealed bytes with their length.
         Session p = keySession(TCM_KH_SMK, kSmkAuth), d = plainSession(kDataAuth);
         Answer a = t.authCall(TCM_ORD_Unseal, be32(TCM_KH_SMK), sealed, {&p, &d}, &ok);
         chip->apTerminate(p);
         chip->apTerminate(d);
         EXPECT_EQ(a.body, join({be32(3), Bytes{1, 2, 3}}));
         return a;
       }},
      {"SaveContext",
       [&](Transport& t, bool& ok) {
         ok = true;
         Answer a = t.call(TCM_ORD_SaveContext, be32(loaded), join({be32(1), Bytes(16, 0)}));
         // The first four bytes of the answer are dropped; on an answer of four bytes or fewer
         // context keeps its previous value.
         if (a.body.size() > 4) context.assign(a.body.begin() + 4, a.body.end());
         return a;
       }},
      {"FlushSpecific",
       [&](Transport& t, bool& ok) {
         ok = true;
         return t.call(TCM_ORD_FlushSpecific, be32(loaded), be32(1));
       }},
      {"LoadContext",
       [&](Transport& t, bool& ok) {
         ok = true;
         // The context goes back as a zero byte, its 32-bit length and its bytes; the reloaded
         // handle is flushed at once on the chip, outside the transport.
         Answer a = t.call(TCM_ORD_LoadContext, be32(loaded), join({Bytes{0}, be32(uint32_t(context.size())), context}),
                           {}, 1);
         uint32_t h = 0;
         Reader(a.body).u32(h);
         EXPECT_EQ(chip->call(TCM_ORD_FlushSpecific, join({be32(h), be32(1)})).rc, 0u);
         return a;
       }},
      {"OwnerReadInternalPub",
       [&](Transport& t, bool& ok) {
         Session o = ownerSession();
         // The handle travels in the handle area, yet the trailer is computed over it as
         // parameters; ok also requires the body to equal the public part of the SMK blob.
         Answer a = t.call(TCM_ORD_OwnerReadInternalPub, be32(TCM_KH_SMK), {},
                           {o.trailer(TCM_ORD_OwnerReadInternalPub, be32(TCM_KH_SMK))});
         ok = checkReplies(TCM_ORD_OwnerReadInternalPub, a, {&o}, 0) && a.body == pubStructOf(smk);
         chip->apTerminate(o);
         return a;
       }},
      {"CreateCounter",
       [&](Transport& t, bool& ok) {
         Answer a = withOwner(t, ok, TCM_ORD_CreateCounter, [](Session& o) {
           // This secret, 32 bytes of 0x66, is the one IncrementCounter's plain session presents.
           return join({o.encryptSecret(Bytes(32, 0x66)), Bytes{'w', 'r', 'a', 'p'}});
         });
         Reader(a.body).u32(counter);
         return a;
       }},
      {"IncrementCounter",
       [&](Transport& t, bool& ok) {
         Session s = plainSession(Bytes(32, 0x66));
         Answer a = t.authCall(TCM_ORD_IncrementCounter, {}, be32(counter), {&s}, &ok);
         chip->apTerminate(s);
         return a;
       }},
      {"ReleaseCounterOwner",
       [&](Transport& t, bool& ok) {
         return withOwner(t, ok, TCM_ORD_ReleaseCounterOwner, [&](Session&) { return be32(counter); });
       }},
      {"NV_DefineOrReleaseSpace",
       [&](Transport& t, bool& ok) {
         Bytes info = join({be16(6), Bytes{1, 1}, be16(3), Bytes(3, 0), be16(3), Bytes(3, 0), Bytes(64, 0)});
         // The area's secret, 32 bytes of 0x55, is what NV_WriteValueAuth's session presents;
         // NV_ReadValue reads 0x40, the area written in the first pass.
         Bytes pub =
             join({be16(0x18), be32(uint32_t(0x40 + round)), info, info, be16(0x17), be32(0), Bytes(3, 0), be32(8)});
         return withOwner(t, ok, TCM_ORD_NV_DefineOrReleaseSpace, [&](Session& o) {
           return join({pub, o.encryptSecret(Bytes(32, 0x55))});
         });
       }},
      {"NV_WriteValueAuth",
       [&](Transport& t, bool& ok) {
         Session s = plainSession(Bytes(32, 0x55));
         Answer a = t.authCall(TCM_ORD_NV_WriteValueAuth, {},
                               join({be32(uint32_t(0x40 + round)), be32(0), be32(2), Bytes{4, 2}}), {&s}, &ok);
         chip->apTerminate(s);
         return a;
       }},
      {"NV_ReadValue", plain(TCM_ORD_NV_ReadValue, {}, join({be32(0x40), be32(0), be32(2)}))},
      {"SetCapability",
       [&](Transport& t, bool& ok) {
         return withOwner(t, ok, TCM_ORD_SetCapability, [](Session&) {
           return join({be32(1), be32(4), be32(TCM_PF_READPUBEK), be32(1), Bytes{1}});
         });
       }},
      {"CreateKeyExchange",
       [&](Transport& t, bool& ok) {
         Session o = ownerSession();
         // The answer holds the exchange handle, then a 65-byte point with a 32-bit length; the
         // handle is kept for ReleaseExchangeSession.
         Answer a = t.authCall(TCM_ORD_CreateKeyExchange, {}, {}, {&o}, &ok, 1);
         chip->apTerminate(o);
         Reader r(a.body);
         Bytes point;
         EXPECT_TRUE(r.u32(exchange) && r.sized32(point) && point.size() == 65);
         return a;
       }},
      {"ReleaseExchangeSession",
       [&](Transport& t, bool& ok) {
         ok = true;
         return t.call(TCM_ORD_ReleaseExchangeSession, be32(exchange), {});
       }},
      {"OwnerClear refused",
       [&](Transport& t, bool& ok) {
         // After DisableOwnerClear the wrapped OwnerClear fails; the transport carries on.
         Answer a = withOwner(t, ok, TCM_ORD_DisableOwnerClear, [](Session&) { return Bytes{}; });
         // ok is overwritten here, so the refused OwnerClear answer must still pass the reply
         // check; returning a makes the loop's rc check apply to DisableOwnerClear.
         Answer b = withOwner(t, ok, TCM_ORD_OwnerClear, [](Session&) { return Bytes{}; });
         EXPECT_EQ(b.rc, TCM_CLEAR_DISABLED);
         return a;
       }},
  };
  for (bool encrypt : {true, false}) {
    Transport t(*chip);
    t.encrypt = encrypt;
    ASSERT_EQ(t.open(), 0u);
    for (const Row& r : rows) {
      bool ok = false;
      Answer a = r.run(t, ok);
      EXPECT_EQ(a.rc, 0u) << r.name << " encrypt " << encrypt;
      EXPECT_TRUE(ok) << r.name << " encrypt " << encrypt;
      // Three checks per row: the return code, the session reply check the row reported, and the
      // transport's own authorisation of the answer.
      EXPECT_TRUE(t.authOk) << r.name << " encrypt " << encrypt;
    }
    EXPECT_EQ(t.release(), 0u);
    ++round;
  }
  // Not wrappable: the transport commands themselves and Startup.
  Transport t(*chip);
  ASSERT_EQ(t.open(), 0u);
  EXPECT_EQ(t.call(TCM_ORD_Startup, {}, be16(1)).rc, TCM_NO_WRAP_TRANSPORT);
  EXPECT_EQ(t.call(TCM_ORD_ReleaseTransport, {}, {}).rc, TCM_NO_WRAP_TRANSPORT);
}

// A wrapped command whose transport authorisation has one bit changed is refused before it runs:
// the PCR it would extend keeps its value and the session's sequence number stays where it was,
// so the same command with the right authorisation succeeds next.
TEST_F(WrappedTest, ChangedTransportAuthorisationIsRefusedAndChangesNothing) {
  // The same digest is extended in every case, so each expected value comes from the PCR 16 value
  // read at that case's start.
  const Bytes digest(32, 0x5A);
  struct Case {
    bool encrypt;
    size_t bit;  // of the 256-bit HMAC, the first sent being 0
  } cases[] = {{true, 0}, {true, 131}, {false, 255}, {false, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "encrypt " << c.encrypt << " bit " << c.bit);
    Transport t(*chip);
    t.encrypt = c.encrypt;
    ASSERT_EQ(t.open(), 0u);
    Bytes before = chip->call(TCM_ORD_PcrRead, be32(16)).body;
    ASSERT_EQ(before.size(), 32u);
    uint32_t seq = t.seq;

    t.authFlip = Bytes(32, 0);
    // Bit 0 is the most significant bit of byte 0: bit 131 sets byte 16 to 0x10 (0x80 >> 3), bit
    // 255 sets byte 31 to 0x01.
    t.authFlip[c.bit / 8] = uint8_t(0x80 >> (c.bit % 8));
    EXPECT_EQ(t.call(TCM_ORD_Extend, {}, join({be32(16), digest})).rc, TCM_AUTHFAIL);
    EXPECT_EQ(chip->call(TCM_ORD_PcrRead, be32(16)).body, before);
    EXPECT_EQ(t.seq, seq);

    Answer a = t.call(TCM_ORD_Extend, {}, join({be32(16), digest}));
    EXPECT_EQ(a.rc, 0u);
    EXPECT_TRUE(t.authOk);
    EXPECT_EQ(t.seq, seq + 1);
    // Extending replaces the PCR with SM3 of its old value followed by the digest; the wrapped
    // Extend returns that new value too.
    Bytes extended = crypto::sm3(join({before, digest}));
    EXPECT_EQ(a.body, extended);
    EXPECT_EQ(chip->call(TCM_ORD_PcrRead, be32(16)).body, extended);
    EXPECT_EQ(t.release(), 0u);
  }
}

TEST_F(WrappedTest, PacingAndFieldUpgrade) {
  // Sent straight to the chip. SCHUpdate takes a 32-bit length and that many bytes: 1 and 512
  // bytes pass, a lone byte without length and a length of 2 with one byte are refused; a
  // well-formed FieldUpgrade is a disabled command, a two-byte one a bad parameter.
  struct Case {
    uint32_t ordinal;
    Bytes params;
    uint32_t rc;
  } cases[] = {
      {TCM_ORD_SCHUpdate, join({be32(1), Bytes{1}}), 0},
      {TCM_ORD_SCHUpdate, join({be32(512), Bytes(512, 1)}), 0},
      {TCM_ORD_SCHUpdate, Bytes{1}, TCM_BAD_PARAMETER},
      {TCM_ORD_SCHUpdate, join({be32(2), Bytes{1}}), TCM_BAD_PARAMETER},
      {TCM_ORD_FieldUpgrade, join({Bytes{1}, be32(3), Bytes{1, 2, 3}}), TCM_DISABLED_CMD},
      {TCM_ORD_FieldUpgrade, Bytes{1, 0}, TCM_BAD_PARAMETER},
  };
  for (const Case& c : cases) EXPECT_EQ(chip->call(c.ordinal, c.params).rc, c.rc) << std::hex << c.ordinal;
}

TEST_F(WrappedTest, EveryOrdinalTheStackSendsIsAnswered) {
  // Each ordinal must be reported as supported by capability query 1 and must not be refused as
  // unknown when sent with empty parameters; other failure codes are accepted.
  const uint32_t ordinals[] = {
      0x800C, 0x800D, 0x8010, 0x8014, 0x8015,     0x8016,     0x8017,    0x8018, 0x801F, 0x8021, 0x8032, 0x8033, 0x803C,
      0x803D, 0x803E, 0x803F, 0x8040, 0x8046,     0x8047,     0x8050,    0x8053, 0x8054, 0x805B, 0x805C, 0x805D, 0x805E,
      0x8065, 0x806E, 0x806F, 0x8070, 0x8071,     0x8072,     0x8073,    0x8074, 0x8078, 0x8079, 0x807A, 0x807C, 0x807F,
      0x8080, 0x8081, 0x8085, 0x8086, 0x808D,     0x8098,     0x8099,    0x80AA, 0x80AE, 0x80AF, 0x80B0, 0x80B8, 0x80B9,
      0x80BA, 0x80BD, 0x80BF, 0x80C0, 0x80C1,     0x80C2,     0x80C3,    0x80C5, 0x80C6, 0x80C7, 0x80C8, 0x80CC, 0x80CD,
      0x80CE, 0x80CF, 0x80D0, 0x80DC, 0x80DD,     0x80DE,     0x80DF,    0x80E0, 0x80E6, 0x80E7, 0x80E8, 0x80E9, 0x80EB,
      0x80EE, 0x80EF, 0x80F1, 0x80F2, 0x4000000A, 0x400080D9, 0x400080DA};
  for (uint32_t o : ordinals) {
    EXPECT_EQ(chip->getCapability(1, be32(o)), Bytes{1}) << std::hex << o;
    EXPECT_NE(chip->call(o, {}).rc, TCM_BAD_ORDINAL) << std::hex << o;
  }
  // 0x80EA, absent from the list, is reported unsupported and refused as an unknown ordinal.
  EXPECT_EQ(chip->getCapability(1, be32(0x80EA)), Bytes{0});
  EXPECT_EQ(chip->call(0x80EA, {}).rc, TCM_BAD_ORDINAL);
}

}  // namespace
}  // namespace simtest
