// End-to-end tests of tcmsim through its TCP endpoint, with a client that computes every
// session itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <fstream>
#include <iterator>
#include <memory>

#include "fixture.h"
#include "crypto.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"

using namespace simtest;
using namespace tcm;
namespace crypto = tcmsim::crypto;
using tcmsim::ControlOp;

namespace {

// The fixture has already started the chip. A second Startup(1) gives TCM_INVALID_POSTINIT, and
// the PCR 16 value read before it must still be there after.
TEST_F(SimTest, SecondStartupClearIsRefusedAndChangesNothing) {
  chip->call(TCM_ORD_Extend, join({be32(16), Bytes(32, 5)}));
  Answer before = chip->call(TCM_ORD_PcrRead, be32(16));
  EXPECT_EQ(chip->startup(1), TCM_INVALID_POSTINIT);
  EXPECT_EQ(chip->call(TCM_ORD_PcrRead, be32(16)).body, before.body);
}

// Each row is a capability area, its sub-capability and the exact size of the answer. rc starts at
// 1 so that a call that never sets it cannot pass as 0.
TEST_F(SimTest, CapabilitiesTheStackReads) {
  struct Case {
    uint32_t area;
    Bytes sub;
    size_t size;
  } cases[] = {
      {5, be32(0x103), 6}, {4, be32(0x108), 17}, {4, be32(0x109), 7}, {5, be32(0x111), 1},
      {5, be32(0x115), 16}, {5, be32(0x120), 12}, {5, be32(0x122), 4}, {6, {}, 4}, {20, be32(1), 2},
  };
  for (const Case& c : cases) {
    uint32_t rc = 1;
    EXPECT_EQ(chip->getCapability(c.area, c.sub, &rc).size(), c.size) << c.area;
    EXPECT_EQ(rc, 0u);
  }
  Bytes m = chip->getCapability(5, be32(0x103));
  EXPECT_EQ(std::string(m.begin(), m.end()), "KOLVA.");
  uint32_t rc = 0;
  // An area no row uses, 99, must come back with a nonzero rc.
  chip->getCapability(99, {}, &rc);
  EXPECT_NE(rc, 0u);
}

TEST_F(SimTest, ReadPubekWithoutEndorsementKeyAnswers0x23) {
  EXPECT_EQ(chip->call(TCM_ORD_ReadPubek, Bytes(32, 1)).rc, 0x23u);
}

TEST_F(SimTest, OwnershipAndEndorsementChecksum) {
  Bytes ek = createEk();
  Answer a = chip->call(TCM_ORD_ReadPubek, Bytes(32, 9));
  ASSERT_EQ(a.rc, 0u);
  Bytes pub(a.body.begin(), a.body.end() - 32);
  // ReadPubek's trailing 32 bytes are SM3 over the public key structure followed by the caller's
  // 32-byte nonce, here 32 bytes of 9.
  EXPECT_EQ(Bytes(a.body.end() - 32, a.body.end()), crypto::sm3(join({pub, Bytes(32, 9)})));
  // A wrong owner HMAC is refused and nothing changes.
  Bytes params = join({be16(5), be32(129), sm2Encrypt(ek, kOwner), be32(129), sm2Encrypt(ek, kSmkAuth), keyTemplate(0x18)});
  Session s;
  ASSERT_TRUE(chip->apCreate(TCM_ET_NONE, 0, Bytes(32, 0x99), s));
  EXPECT_EQ(chip->call(TCM_ORD_TakeOwnership, params, {s.trailer(TCM_ORD_TakeOwnership, params)}).rc, TCM_AUTHFAIL);
  // The capability read 5/0x111 shows 0 after the refused attempt and 1 after the real one, so the
  // refusal left no trace.
  EXPECT_EQ(chip->getCapability(5, be32(0x111)), Bytes{0});
  chip->apTerminate(s);
  Bytes smk = takeOwnership();
  EXPECT_EQ(Bytes(smk.begin(), smk.begin() + 2), be16(0x15));
  EXPECT_EQ(chip->getCapability(5, be32(0x111)), Bytes{1});
}

TEST_F(SimTest, KeyHierarchyAndSignatureVerifiedByOpenSsl) {
  takeOwnership();
  Bytes storage = createKey(TCM_KH_SMK, kSmkAuth, 0x11);
  uint32_t hs = loadKey(TCM_KH_SMK, kSmkAuth, storage);
  ASSERT_NE(hs, 0u);
  // The test requires a loaded key's handle to have bits 0x80000080 clear and its top 24 bits
  // different from 0x400000.
  EXPECT_EQ(hs & 0x80000080u, 0u);
  EXPECT_NE(hs >> 8, 0x400000u);
  Bytes signing = createKey(hs, kKeyAuth, 0x10);
  uint32_t hk = loadKey(hs, kKeyAuth, signing);
  ASSERT_NE(hk, 0u);
  Bytes value = crypto::random(32);
  Answer a = sign(hk, value);
  ASSERT_EQ(a.rc, 0u);
  // A signature answer is 68 bytes: a 32-bit length of 64 followed by the 64-byte signature.
  ASSERT_EQ(a.body.size(), 68u);
  EXPECT_EQ(Bytes(a.body.begin(), a.body.begin() + 4), be32(64));
  EXPECT_TRUE(crypto::sm2VerifyRaw(splitKey(signing).pub, value, Bytes(a.body.begin() + 4, a.body.end())));
  // Loading under the wrong parent fails; a tampered private part fails.
  uint32_t rc = 0;
  // The signing blob was made under hs, so loading it under the storage master key must fail.
  // Flipping one bit 40 bytes from the end, inside the private part, must also fail under the
  // right parent.
  loadKey(TCM_KH_SMK, kSmkAuth, signing, &rc);
  EXPECT_NE(rc, 0u);
  Bytes bad = signing;
  bad[bad.size() - 40] ^= 1;
  loadKey(hs, kKeyAuth, bad, &rc);
  EXPECT_NE(rc, 0u);
}

TEST_F(SimTest, SealUnsealFollowsPcrValue) {
  takeOwnership();
  // The selection bytes {0,0,1} cover PCR 16, and the value is 32 zero bytes, what PCR 16 holds
  // before any extension. The seal is therefore bound to the untouched PCR.
  Bytes composite = join({be16(3), Bytes{0, 0, 1}, be32(32), Bytes(32, 0)});
  Bytes info = pcrInfo(16, crypto::sm3(composite));
  Session s;
  ASSERT_TRUE(chip->apCreate(TCM_ET_SMK, TCM_KH_SMK, kSmkAuth, s));
  Bytes secret = {'s', 'e', 'c', 'r', 'e', 't'};
  Bytes params = join({s.encryptSecret(kDataAuth), be32(uint32_t(info.size())), info, be32(6), secret});
  Answer a = chip->call(TCM_ORD_Seal, join({be32(TCM_KH_SMK), params}), {s.trailer(TCM_ORD_Seal, params)});
  ASSERT_EQ(a.rc, 0u);
  // Seal's answer ends in the 32-byte reply HMAC of its one session; the bytes before it are the
  // sealed blob Unseal takes.
  Bytes sealed(a.body.begin(), a.body.end() - 32);
  chip->apTerminate(s);

  // Unseal needs two sessions, the parent's and the data's. Its answer ends in their two 32-byte
  // reply HMACs in that order, and each is checked over the outputs before them.
  auto unseal = [&](Answer& out) {
    Session parent, data;
    EXPECT_TRUE(chip->apCreate(TCM_ET_SMK, TCM_KH_SMK, kSmkAuth, parent));
    EXPECT_TRUE(chip->apCreate(TCM_ET_NONE, 0, kDataAuth, data));
    out = chip->call(TCM_ORD_Unseal, join({be32(TCM_KH_SMK), sealed}),
                     {parent.trailer(TCM_ORD_Unseal, sealed), data.trailer(TCM_ORD_Unseal, sealed)});
    if (out.rc == 0) {
      Bytes outputs(out.body.begin(), out.body.end() - 64);
      EXPECT_TRUE(parent.checkReply(TCM_ORD_Unseal, outputs, Bytes(out.body.end() - 64, out.body.end() - 32)));
      EXPECT_TRUE(data.checkReply(TCM_ORD_Unseal, outputs, Bytes(out.body.end() - 32, out.body.end())));
    }
    chip->apTerminate(parent);
    chip->apTerminate(data);
  };
  Answer u;
  unseal(u);
  ASSERT_EQ(u.rc, 0u);
  // The unsealed output starts with the 32-bit length 6 followed by the six secret bytes.
  EXPECT_EQ(Bytes(u.body.begin(), u.body.begin() + 10), join({be32(6), secret}));
  chip->call(TCM_ORD_Extend, join({be32(16), Bytes(32, 1)}));
  unseal(u);
  EXPECT_EQ(u.rc, TCM_WRONGPCRVAL);
  // Resetting the same selection brings PCR 16 back to zeros, so the sealed blob opens again.
  chip->call(TCM_ORD_PcrReset, join({be16(3), Bytes{0, 0, 1}}));
  unseal(u);
  EXPECT_EQ(u.rc, 0u);
}

TEST_F(SimTest, ExtendIsSm3OfOldAndDigest) {
  Bytes d = crypto::random(32);
  Answer a = chip->call(TCM_ORD_Extend, join({be32(3), d}));
  ASSERT_EQ(a.rc, 0u);
  // Extend answers with the new value, SM3 of the old 32 zero bytes followed by the digest, and
  // PcrRead then returns the same 32 bytes.
  EXPECT_EQ(a.body, crypto::sm3(join({Bytes(32, 0), d})));
  EXPECT_EQ(chip->call(TCM_ORD_PcrRead, be32(3)).body, a.body);
  EXPECT_EQ(chip->call(TCM_ORD_PcrRead, be32(24)).rc, TCM_BADINDEX);
  // The last PCR is 23: 24 and beyond are refused and change nothing.
  EXPECT_EQ(chip->call(TCM_ORD_Extend, join({be32(23), d})).rc, 0u);
  // 0xFFFFFFFF is refused like 24 and 25. PCR 23 keeps exactly the one extension made before the
  // refusals.
  for (uint32_t i : {24u, 25u, 0xFFFFFFFFu}) EXPECT_EQ(chip->call(TCM_ORD_Extend, join({be32(i), d})).rc, TCM_BADINDEX) << i;
  EXPECT_EQ(chip->call(TCM_ORD_PcrRead, be32(23)).body, crypto::sm3(join({Bytes(32, 0), d})));
}

TEST_F(SimTest, NvAreaDefineWriteReadRelease) {
  takeOwnership();
  Bytes emptyInfo = join({be16(6), Bytes{1, 1}, be16(3), Bytes(3, 0), be16(3), Bytes(3, 0), Bytes(64, 0)});
  // Area index 7 with a size of 64; the whole public structure is 175 bytes, and capability area
  // 17 returns it byte for byte.
  Bytes pub = join({be16(0x18), be32(7), emptyInfo, emptyInfo, be16(0x17), be32(1), Bytes(3, 0), be32(64)});
  ASSERT_EQ(pub.size(), 175u);
  Session o;
  ASSERT_TRUE(chip->apCreate(TCM_ET_OWNER, TCM_KH_OWNER, kOwner, o));
  // The area secret 0x55 is sent encrypted under the owner session; later writes to the area use a
  // session keyed with that secret.
  Bytes params = join({pub, o.encryptSecret(Bytes(32, 0x55))});
  ASSERT_EQ(chip->call(TCM_ORD_NV_DefineOrReleaseSpace, params, {o.trailer(TCM_ORD_NV_DefineOrReleaseSpace, params)}).rc, 0u);
  chip->apTerminate(o);
  EXPECT_EQ(chip->getCapability(17, be32(7)), pub);
  Session area;
  ASSERT_TRUE(chip->apCreate(TCM_ET_NONE, 0, Bytes(32, 0x55), area));
  Bytes w = join({be32(7), be32(4), be32(3), Bytes{1, 2, 3}});
  ASSERT_EQ(chip->call(TCM_ORD_NV_WriteValueAuth, w, {area.trailer(TCM_ORD_NV_WriteValueAuth, w)}).rc, 0u);
  chip->apTerminate(area);
  Answer r = chip->call(TCM_ORD_NV_ReadValue, join({be32(7), be32(3), be32(5)}));
  ASSERT_EQ(r.rc, 0u);
  // The write put 1, 2, 3 at offset 4, so a 5-byte read from offset 3 shows unwritten bytes as
  // 0xFF on both sides.
  EXPECT_EQ(r.body, join({be32(5), Bytes{0xFF, 1, 2, 3, 0xFF}}));
  EXPECT_EQ(chip->call(TCM_ORD_NV_ReadValue, join({be32(8), be32(0), be32(1)})).rc, TCM_BADINDEX);
  // Offset 60 plus 5 bytes passes the 64-byte end, so the read is refused with TCM_NOSPACE rather
  // than cut short.
  EXPECT_EQ(chip->call(TCM_ORD_NV_ReadValue, join({be32(7), be32(60), be32(5)})).rc, TCM_NOSPACE);
}

// An access may end exactly at the end of the area and not one byte beyond; a refused write
// leaves the area as it was. The area is checked after every step against its own model.
TEST_F(SimTest, NvAccessEndsAtTheAreaEndAndNotBeyond) {
  Bytes noPcr = join({be16(6), Bytes{1, 1}, be16(3), Bytes(3, 0), be16(3), Bytes(3, 0), Bytes(64, 0)});
  Bytes pub = join({be16(0x18), be32(0x21), noPcr, noPcr, be16(0x17), be32(0), Bytes(3, 0), be32(16)});
  // No owner is taken here, and the area is defined with plain 32 bytes and no session. The area
  // is 16 bytes at index 0x21.
  ASSERT_EQ(chip->call(TCM_ORD_NV_DefineOrReleaseSpace, join({pub, Bytes(32, 0x55)})).rc, 0u);
  // A fresh area reads as all 0xFF, so the model starts that way.
  Bytes model(16, 0xFF);
  auto area = [&] { return chip->call(TCM_ORD_NV_ReadValue, join({be32(0x21), be32(0), be32(16)})).body; };
  ASSERT_EQ(area(), join({be32(16), model}));

  struct Case {
    const char* what;
    uint32_t offset, size, rc;
  } cases[] = {
      {"the whole area", 0, 16, 0},
      {"four bytes ending at the end", 12, 4, 0},
      {"four bytes ending one beyond", 13, 4, TCM_NOSPACE},
      {"one byte more than the area", 0, 17, TCM_NOSPACE},
      {"nothing at the end", 16, 0, 0},
      {"one byte at the end", 16, 1, TCM_NOSPACE},
      {"an offset that wraps", 0xFFFFFFFF, 2, TCM_NOSPACE},
  };
  // Each case writes its own fill byte, so any refused write that still reached the area would
  // show up as a mismatch with the model.
  uint8_t fill = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes data(c.size, fill++);
    EXPECT_EQ(chip->call(TCM_ORD_NV_WriteValue, join({be32(0x21), be32(c.offset), be32(c.size), data})).rc, c.rc);
    // The model changes only on an accepted write, and the whole area is compared after every
    // case, refused ones included.
    if (c.rc == 0) std::copy(data.begin(), data.end(), model.begin() + c.offset);
    EXPECT_EQ(area(), join({be32(16), model}));

    Answer read = chip->call(TCM_ORD_NV_ReadValue, join({be32(0x21), be32(c.offset), be32(c.size)}));
    EXPECT_EQ(read.rc, c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(read.body, join({be32(c.size), Bytes(model.begin() + c.offset, model.begin() + c.offset + c.size)}));
    }
  }
}

TEST_F(SimTest, CountersCreateIncrementRead) {
  takeOwnership();
  Session o;
  ASSERT_TRUE(chip->apCreate(TCM_ET_OWNER, TCM_KH_OWNER, kOwner, o));
  // The counter secret 0x66 is encrypted under the owner session; the four bytes after it are the
  // counter's label.
  Bytes params = join({o.encryptSecret(Bytes(32, 0x66)), Bytes{'c', 'n', 't', '1'}});
  Answer a = chip->call(TCM_ORD_CreateCounter, params, {o.trailer(TCM_ORD_CreateCounter, params)});
  ASSERT_EQ(a.rc, 0u);
  chip->apTerminate(o);
  Bytes id(a.body.begin(), a.body.begin() + 4);
  Session cs;
  ASSERT_TRUE(chip->apCreate(TCM_ET_NONE, 0, Bytes(32, 0x66), cs));
  Answer inc = chip->call(TCM_ORD_IncrementCounter, id, {cs.trailer(TCM_ORD_IncrementCounter, id)});
  ASSERT_EQ(inc.rc, 0u);
  chip->apTerminate(cs);
  Answer rd = chip->call(TCM_ORD_ReadCounter, id);
  // ReadCounter gives a 16-bit 0x0E, the label and the count, which is 1 after one increment.
  EXPECT_EQ(rd.body, join({be16(0x0E), Bytes{'c', 'n', 't', '1'}, be32(1)}));
  EXPECT_EQ(chip->getCapability(5, be32(0x122)), id);
}

TEST_F(SimTest, SaveContextSurvivesFlushAndReloads) {
  takeOwnership();
  Bytes blob = createKey(TCM_KH_SMK, kSmkAuth, 0x10);
  uint32_t h = loadKey(TCM_KH_SMK, kSmkAuth, blob);
  // SaveContext takes the handle, resource type 1 and a 16-byte label of zeros. Its answer's first
  // four bytes are skipped to get the context blob.
  Answer saved = chip->call(TCM_ORD_SaveContext, join({be32(h), be32(1), Bytes(16, 0)}));
  ASSERT_EQ(saved.rc, 0u);
  ASSERT_EQ(chip->call(TCM_ORD_FlushSpecific, join({be32(h), be32(1)})).rc, 0u);
  // After one flush the handle is gone, so flushing it again gives TCM_INVALID_KEYHANDLE.
  EXPECT_EQ(chip->call(TCM_ORD_FlushSpecific, join({be32(h), be32(1)})).rc, TCM_INVALID_KEYHANDLE);
  Bytes ctx(saved.body.begin() + 4, saved.body.end());
  Answer loaded = chip->call(TCM_ORD_LoadContext, join({be32(h), Bytes{0}, be32(uint32_t(ctx.size())), ctx}));
  ASSERT_EQ(loaded.rc, 0u);
  uint32_t h2 = 0;
  // LoadContext returns the handle to use from now on. The signature made with it must verify
  // against the original key's public part.
  Reader(loaded.body).u32(h2);
  Bytes value = crypto::random(32);
  Answer sig = sign(h2, value);
  ASSERT_EQ(sig.rc, 0u);
  EXPECT_TRUE(crypto::sm2VerifyRaw(splitKey(blob).pub, value, Bytes(sig.body.begin() + 4, sig.body.end())));
  // Changing the context's last byte gives TCM_BADCONTEXT.
  ctx[ctx.size() - 1] ^= 1;
  EXPECT_EQ(chip->call(TCM_ORD_LoadContext, join({be32(h), Bytes{0}, be32(uint32_t(ctx.size())), ctx})).rc, TCM_BADCONTEXT);
}

// A saved key context is its owner's: once the owner is cleared (OwnerClear, ForceClear, a
// revocation of the endorsement key) it no longer loads, neither then nor under the next owner.
TEST_F(SimTest, ASavedKeyContextDoesNotOutliveItsOwner) {
  const Bytes reset(32, 0x3C);
  struct Row {
    const char* what;
    std::function<uint32_t()> clear;
  };
  const std::vector<Row> rows = {
      {"RevokeEndorsementKeyPair", [&] { return chip->call(TCM_ORD_RevokeEndorsementKeyPair, reset).rc; }},
      {"OwnerClear",
       [&] {
         Session o = ownerSession();
         return chip->call(TCM_ORD_OwnerClear, {}, {o.trailer(TCM_ORD_OwnerClear, {})}).rc;
       }},
      {"ForceClear", [&] { return chip->call(TCM_ORD_ForceClear, {}).rc; }},
  };
  // The revocable endorsement key the first row revokes; takeOwnership makes a plain one later.
  ASSERT_EQ(chip->call(TCM_ORD_CreateRevocableEndorsementKeyPair, join({Bytes(32, 7), sm2Parms(), Bytes{0}, reset})).rc, 0u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    takeOwnership();
    const uint32_t h = newKey(0x10);
    Answer saved = chip->call(TCM_ORD_SaveContext, join({be32(h), be32(1), Bytes(16, 0)}));
    ASSERT_EQ(saved.rc, 0u);
    const Bytes ctx(saved.body.begin() + 4, saved.body.end());
    const Bytes load = join({be32(h), Bytes{0}, be32(uint32_t(ctx.size())), ctx});
    ASSERT_EQ(chip->call(TCM_ORD_FlushSpecific, join({be32(h), be32(1)})).rc, 0u);
    ASSERT_EQ(row.clear(), 0u);
    EXPECT_EQ(chip->call(TCM_ORD_LoadContext, load).rc, TCM_BADCONTEXT) << "after the clearing";
    takeOwnership();
    EXPECT_EQ(chip->call(TCM_ORD_LoadContext, load).rc, TCM_BADCONTEXT) << "under the next owner";
    // ForceClear leaves the chip unowned, so the next row's takeOwnership starts from the same
    // point.
    EXPECT_EQ(chip->call(TCM_ORD_ForceClear, {}).rc, 0u);
  }
}

TEST_F(SimTest, TransportSessionWrapsCommands) {
  takeOwnership();
  Bytes secret = crypto::random(32);
  Bytes pubRecord = join({be16(0x1E), be32(1), be32(10), be16(0)});
  // The transport secret is sent in the clear with a 32-bit length. The answer gives the handle,
  // the locality, 44 bytes of ticks and the starting sequence number.
  Answer est = chip->call(TCM_ORD_EstablishTransport, join({be32(TCM_KH_TRANSPORT), pubRecord, be32(32), secret}));
  ASSERT_EQ(est.rc, 0u);
  Reader er(est.body);
  uint32_t handle = 0, locality = 9, seq = 0;
  Bytes ticks;
  er.u32(handle);
  er.u32(locality);
  er.bytes(ticks, 44);
  er.u32(seq);
  EXPECT_EQ(locality, 0u);

  auto ks = [&](uint32_t q, const char* label, size_t n) {
    // Each pad is KDF output over the sequence number, a direction label ("in" or "out") and the
    // transport secret, as many bytes as the data it hides.
    return crypto::kdf(join({be32(q), Bytes(label, label + strlen(label)), secret}), n);
  };
  // Wraps `ordinal` with handles and plain parameters; returns the decrypted wrapped answer.
  auto wrap = [&](uint32_t ordinal, const Bytes& handles, Bytes params, const std::vector<Bytes>& trailers, Answer& inner) {
    Bytes plain = params;
    Bytes pad = ks(seq, "in", params.size());
    for (size_t i = 0; i < params.size(); ++i) params[i] ^= pad[i];
    Bytes wrapped = command(ordinal, join({handles, params}), trailers);
    Bytes dIn = crypto::sm3(join({be32(ordinal), plain}));
    Bytes auth = crypto::hmacSm3(secret, join({crypto::sm3(join({be32(0x80E7), be32(uint32_t(wrapped.size())), dIn})), be32(seq)}));
    Answer outer = chip->call(TCM_ORD_ExecuteTransport, join({be32(uint32_t(wrapped.size())), wrapped}), {join({be32(handle), auth})});
    // A refused outer call returns its rc without touching seq.
    if (outer.rc) return outer.rc;
    // seq is advanced before the answer is handled, so the answer's pad and HMAC use the next
    // number: a command sent at seq 0 is answered under seq 1.
    seq += 1;
    Reader r(outer.body);
    uint32_t loc = 0, n = 0;
    uint64_t t = 0;
    Bytes wa, hmac;
    // The outer answer holds the locality, 64-bit ticks, the sized wrapped answer and a 32-byte
    // HMAC, and nothing after.
    r.u32(loc);
    r.u64(t);
    r.u32(n);
    r.bytes(wa, n);
    r.bytes(hmac, 32);
    EXPECT_TRUE(r.empty());
    inner = parseAnswer(wa);
    Bytes out = inner.body;
    // Tag 0xC5 ends the wrapped answer with one 32-byte HMAC and 0xC6 with two. Those bytes are
    // left alone while the outputs before them are unmasked.
    size_t hmacs = inner.tag == 0xC5 ? 32 : inner.tag == 0xC6 ? 64 : 0;
    Bytes dOut;
    if (inner.rc == 0) {
      Bytes outputs(out.begin(), out.end() - long(hmacs));
      Bytes opad = ks(seq, "out", outputs.size());
      for (size_t i = 0; i < outputs.size(); ++i) outputs[i] ^= opad[i];
      std::copy(outputs.begin(), outputs.end(), inner.body.begin());
      // The output check hashes the ordinal with the plain outputs, then hashes that with 0x80E7,
      // the locality, both halves of the ticks and the wrapped answer's size. The HMAC is over the
      // result and the already advanced seq.
      dOut = crypto::sm3(join({be32(0), be32(ordinal), outputs}));
      Bytes check = crypto::sm3(join({be32(0), be32(0x80E7), be32(loc), be32(uint32_t(t >> 32)), be32(uint32_t(t)),
                                      be32(uint32_t(wa.size())), dOut}));
      EXPECT_EQ(crypto::hmacSm3(secret, join({check, be32(seq)})), hmac);
    }
    return 0u;
  };
  Answer inner;
  ASSERT_EQ(wrap(TCM_ORD_Extend, {}, join({be32(5), Bytes(32, 3)}), {}, inner), 0u);
  EXPECT_EQ(inner.rc, 0u);
  EXPECT_EQ(inner.body, crypto::sm3(join({Bytes(32, 0), Bytes(32, 3)})));
  // A wrapped command that fails still advances the sequence number.
  ASSERT_EQ(wrap(TCM_ORD_PcrRead, {}, be32(99), {}, inner), 0u);
  EXPECT_EQ(inner.rc, TCM_BADINDEX);
  ASSERT_EQ(wrap(TCM_ORD_PcrRead, {}, be32(5), {}, inner), 0u);
  EXPECT_EQ(inner.body, crypto::sm3(join({Bytes(32, 0), Bytes(32, 3)})));
  // A keyed command inside: a signing key loaded through the transport.
  Bytes blob = createKey(TCM_KH_SMK, kSmkAuth, 0x10);
  ASSERT_EQ(wrap(TCM_ORD_LoadKey, be32(TCM_KH_SMK), blob, {}, inner), 0u);
  // The load's session sits outside the transport here, so the inner LoadKey is refused.
  EXPECT_EQ(inner.rc, TCM_AUTHFAIL);  // the storage master key needs its session
  // Release: tag C4, HMAC over the ordinal.
  Bytes rel = join({be32(handle), crypto::hmacSm3(secret, join({crypto::sm3(be32(0x80E8)), be32(seq)}))});
  Answer r = chip->call(TCM_ORD_ReleaseTransport, {}, {rel});
  EXPECT_EQ(r.rc, 0u);
  EXPECT_EQ(r.tag, 0xC4);
  EXPECT_EQ(r.body.size(), 4u + 44u + 32u);
}

TEST_F(SimTest, PowerCycleLosesVolatileStateOnly) {
  takeOwnership();
  chip->call(TCM_ORD_Extend, join({be32(0), Bytes(32, 1)}));
  uint32_t h = loadKey(TCM_KH_SMK, kSmkAuth, createKey(TCM_KH_SMK, kSmkAuth, 0x10));
  // After a power cycle every command is refused until Startup. Once started, PCR 0 is back to
  // zeros and the loaded key is gone, while ownership, kept in the state file, remains.
  ASSERT_EQ(ctl->op(ControlOp::PowerCycle).status, 0u);
  EXPECT_EQ(chip->call(TCM_ORD_PcrRead, be32(0)).rc, TCM_INVALID_POSTINIT);
  ASSERT_EQ(chip->startup(), 0u);
  EXPECT_EQ(chip->call(TCM_ORD_PcrRead, be32(0)).body, Bytes(32, 0));
  EXPECT_EQ(chip->call(TCM_ORD_FlushSpecific, join({be32(h), be32(1)})).rc, TCM_INVALID_KEYHANDLE);
  EXPECT_EQ(chip->getCapability(5, be32(0x111)), Bytes{1});
}

TEST_F(SimTest, SleepAndResumeKeepPcrs) {
  chip->call(TCM_ORD_Extend, join({be32(2), Bytes(32, 1)}));
  Bytes before = chip->call(TCM_ORD_PcrRead, be32(2)).body;
  // Sleep then Resume through the control channel; PCR 2 must hold the extended value without a
  // fresh Startup from the test.
  ASSERT_EQ(ctl->op(ControlOp::Sleep).status, 0u);
  ASSERT_EQ(ctl->op(ControlOp::Resume).status, 0u);
  EXPECT_EQ(chip->call(TCM_ORD_PcrRead, be32(2)).body, before);
}

TEST_F(SimTest, StateFilePersistsAndCorruptionIsRefused) {
  takeOwnership();
  restart();
  ASSERT_EQ(chip->startup(), 0u);
  EXPECT_EQ(chip->getCapability(5, be32(0x111)), Bytes{1});
  // The process is stopped before the file is read, so the copy is the full saved state.
  proc->stop();
  std::ifstream in(state, std::ios::binary);
  Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (int variant = 0; variant < 2; ++variant) {
    Bytes bad = file;
    // Variant 0 flips one bit in the middle and variant 1 drops the last 7 bytes. Either way the
    // process must refuse to start, report "refusing state file", and leave the bad file exactly
    // as written.
    if (variant == 0)
      bad[bad.size() / 2] ^= 0x40;
    else
      bad.resize(bad.size() - 7);
    std::ofstream(state, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bad.data()), long(bad.size()));
    std::string err;
    EXPECT_FALSE(proc->start(&err));
    EXPECT_NE(err.find("refusing state file"), std::string::npos) << err;
    std::ifstream again(state, std::ios::binary);
    EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>()), bad);
  }
  // Putting back the original bytes must let the process start, so the refusals left nothing
  // behind.
  std::ofstream(state, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(file.data()), long(file.size()));
  ASSERT_TRUE(proc->start());
}

TEST_F(SimTest, MalformedFramesCloseOnlyTheirConnection) {
  Bytes cases[] = {
      {0xFF, 0xFF, 0xFF, 0xFF, 0x01},                             // oversized length
      {0x00, 0x00, 0x00, 0x00},                                   // empty frame
      {0x00, 0x00, 0x00, 0x05, 0x42, 0, 0, 0, 0},                 // unknown type
      {0x00, 0x00, 0x00, 0x0D, 0x01, 0, 0x22, 0x20, 0, 0, 0, 0, 8, 0, 0, 0, 9},  // count past the frame
  };
  for (const Bytes& c : cases) {
    // Each bad frame goes on its own connection. The simulator must close that one connection
    // while the fixture's chip keeps answering.
    Link bad(proc->port());
    ASSERT_TRUE(bad.sendRaw(c));
    EXPECT_TRUE(bad.closedByPeer());
    EXPECT_EQ(chip->call(TCM_ORD_PcrRead, be32(1)).rc, 0u);
  }
  tcmsim::IoCompletionFrame done;
  ASSERT_TRUE(link->request(0x222000, Bytes(9, 0), 2048, done));
  // Nine bytes are shorter than the 10 a command needs, and a 64-byte random answer does not fit a
  // 20-byte buffer. Both come back as a nonzero status on a connection that stays open.
  EXPECT_NE(done.status, 0u);  // fewer than 10 bytes
  ASSERT_TRUE(link->request(0x222000, command(TCM_ORD_GetRandom, be32(64)), 20, done));
  EXPECT_NE(done.status, 0u);  // answer larger than the buffer
}

TEST_F(SimTest, InjectedFaults) {
  // Arms fault `f` for a single use through the control channel: one byte for the fault, then a
  // 32-bit count of 1.
  auto arm = [&](tcmsim::Fault f) { return ctl->op(ControlOp::SetFault, join({Bytes{uint8_t(f)}, be32(1)})).status; };
  Bytes cmd = command(TCM_ORD_PcrRead, be32(1));
  ASSERT_EQ(arm(tcmsim::Fault::Timeout), 0u);
  EXPECT_EQ(link->transmit(cmd), (Bytes{0, 0xC4, 0, 0, 0, 0x0A, 0, 0, 0, 9}));
  ASSERT_EQ(arm(tcmsim::Fault::Garbage), 0u);
  Answer g = parseAnswer(link->transmit(cmd));
  // parseAnswer reports rc 0xFFFFFFFF when the bytes are not a TCM answer.
  EXPECT_EQ(g.rc, 0xFFFFFFFFu);  // not a TCM answer
  ASSERT_EQ(arm(tcmsim::Fault::RefuseLocality), 0u);
  tcmsim::IoCompletionFrame done;
  ASSERT_TRUE(link->request(0x222000, cmd, 2048, done));
  EXPECT_EQ(done.status, tcmsim::kStatusIoDeviceError);
  ASSERT_EQ(arm(tcmsim::Fault::DropConnection), 0u);
  // The dropped connection makes `link` unusable, so the rest of the test goes through a new Link.
  EXPECT_FALSE(link->request(0x222000, cmd, 2048, done));
  Link fresh(proc->port());
  const Bytes clean = fresh.transmit(cmd);
  EXPECT_EQ(parseAnswer(clean).rc, 0u);
  // The next successful plain answer ends in a changed byte; the one after is whole again.
  ASSERT_EQ(arm(tcmsim::Fault::SpoilAnswerEnd), 0u);
  Bytes spoiled = fresh.transmit(cmd);
  ASSERT_EQ(spoiled.size(), clean.size());
  // Only the last byte differs by 0x01; flipping it back must give the clean answer, and the next
  // answer is clean again.
  spoiled.back() ^= 0x01;
  EXPECT_EQ(spoiled, clean);
  EXPECT_EQ(fresh.transmit(cmd), clean);
  // A lost answer: the extension happened (the PCR moved on), but what came back is no answer.
  const Bytes read16 = command(TCM_ORD_PcrRead, be32(16));
  const Bytes before = fresh.transmit(read16);
  ASSERT_EQ(arm(tcmsim::Fault::LoseAnswer), 0u);
  // The Extend is carried out but its answer is lost, so PCR 16 changes even though the caller saw
  // no valid answer.
  EXPECT_EQ(parseAnswer(fresh.transmit(command(TCM_ORD_Extend, join({be32(16), Bytes(32, 7)})))).rc, 0xFFFFFFFFu);
  const Bytes after = fresh.transmit(read16);
  EXPECT_EQ(parseAnswer(after).rc, 0u);
  EXPECT_NE(after, before);
}

TEST_F(SimTest, CommandLogHoldsRawBytes) {
  // The log is cleared first so that the single PcrRead is the only entry.
  ASSERT_EQ(ctl->op(ControlOp::ClearLog).status, 0u);
  Bytes cmd = command(TCM_ORD_PcrRead, be32(4));
  Bytes answer = link->transmit(cmd);
  tcmsim::ControlReplyFrame log = ctl->op(ControlOp::GetLog);
  Reader r(log.result);
  uint32_t n = 0, seqNo = 0, code = 0, status = 1;
  Bytes rq, an;
  // Each entry holds a count, a sequence number, the control code, a status, the sized raw request
  // and the sized raw answer; both sets of bytes must match what went over the link.
  ASSERT_TRUE(r.u32(n) && r.u32(seqNo) && r.u32(code) && r.u32(status) && r.sized32(rq) && r.sized32(an));
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(code, 0x222000u);
  EXPECT_EQ(rq, cmd);
  EXPECT_EQ(an, answer);
}

TEST_F(SimTest, AuthorisationFailureChangesNothing) {
  takeOwnership();
  Session o;
  EXPECT_FALSE(chip->apCreate(TCM_ET_OWNER, TCM_KH_OWNER, Bytes(32, 0), o));  // wrong secret: APCreate refused
  // The session is keyed with 32 bytes of 1, not the owner secret, so ChangeAuthOwner's HMAC
  // fails.
  ASSERT_TRUE(chip->apCreate(TCM_ET_NONE, 0, Bytes(32, 1), o));
  Bytes params = join({be16(4), o.encryptSecret(Bytes(32, 9)), be16(2)});
  EXPECT_EQ(chip->call(TCM_ORD_ChangeAuthOwner, params, {o.trailer(TCM_ORD_ChangeAuthOwner, params)}).rc, TCM_AUTHFAIL);
  Session good;
  // An owner session with kOwner still opens, so the refused change left the owner secret as it
  // was.
  ASSERT_TRUE(chip->apCreate(TCM_ET_OWNER, TCM_KH_OWNER, kOwner, good));  // still the old secret
}

}  // namespace
