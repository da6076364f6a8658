// The round trips that involve a second party: key migration between two simulator instances,
// the SM2 key exchange (two sessions on one chip, and a chip against a software party), and
// identity and PEK activation against a certification authority of the tests.
#include <functional>

#include "fixture.h"
#include "parties.h"

namespace simtest {
namespace {

// The migration secret the migratable signing key is created with; createMigrationBlob has to
// present these same 32 bytes in its second session, and any other value is refused with
// TCM_AUTH2FAIL.
const Bytes kMigrationAuth(32, 0x6D);

// Runs a second simulator process next to the fixture's own, so that a key can move from one chip
// to the other. The fixture helpers (takeOwnership, newKey, keySession, loadKey) all act on
// `chip`, so onSecond points `chip` at the second instance for the length of a lambda.
class RoundTripTest : public SimTest {
 protected:
  // Runs `f` with `chip` pointing at the second instance.
  template <typename F>
  void onSecond(F f) {
    // Swapping keeps both Chip objects owned. A failing ASSERT inside `f` returns only from the
    // lambda, so the second swap still runs and `chip` is back on the first instance afterwards.
    std::swap(chip, second);
    f();
    std::swap(chip, second);
  }
  // Each step uses the object the step before made: the process on its own temporary state, a link
  // to that process's port, a Chip over the link, then Startup. A failed ASSERT leaves the later
  // pointers null.
  void startSecond() {
    secondProc = std::make_unique<SimProcess>(tempState());
    ASSERT_TRUE(secondProc->start());
    secondLink = std::make_unique<Link>(secondProc->port());
    second = std::make_unique<Chip>(*secondLink);
    ASSERT_EQ(second->startup(), 0u);
  }
  // Sends CreateMigrationBlob with two sessions, one on the storage master key and one plain
  // session keyed with `migrationAuth`. The parameters are the migration type (1 unless given),
  // the ticket and the key's encrypted private part with a 32-bit length. Both sessions are closed
  // whatever the rc, so the refusal cases can call it again and again.
  Answer createMigrationBlob(const Bytes& ticket, const Bytes& enc, const Bytes& migrationAuth, uint16_t type = 1) {
    Session parent = keySession(TCM_KH_SMK, kSmkAuth), entity = plainSession(migrationAuth);
    Bytes params = join({be16(type), ticket, be32(uint32_t(enc.size())), enc});
    bool ok = false;
    Answer a = chip->authCall(TCM_ORD_CreateMigrationBlob, be32(TCM_KH_SMK), params, {&parent, &entity}, &ok);
    EXPECT_TRUE(ok);
    chip->apTerminate(parent);
    chip->apTerminate(entity);
    return a;
  }
  // Destroyed in reverse order of declaration: the Chip goes before the Link it talks through, and
  // the Link before the process it connects to.
  std::unique_ptr<SimProcess> secondProc;
  std::unique_ptr<Link> secondLink;
  std::unique_ptr<Chip> second;
};

TEST_F(RoundTripTest, KeyMigratesToAnotherChip) {
  startSecond();
  uint32_t mek = 0;
  Bytes mekBlob;
  onSecond([&] {
    takeOwnership();
    // The second chip's storage key is the destination; the public part of its blob is what the
    // source chip is asked to authorize.
    mek = newKey(TCM_KEY_STORAGE, &mekBlob);
  });
  ASSERT_NE(mek, 0u);
  takeOwnership();
  Bytes blob = createKey(TCM_KH_SMK, kSmkAuth, TCM_KEY_SIGNING, {}, TCM_KEY_FLAG_MIGRATABLE, kMigrationAuth);
  // A key made without the migratable flag and with a zero migration secret, used only to show
  // that its private part is refused.
  Bytes fixedBlob = createKey(TCM_KH_SMK, kSmkAuth, TCM_KEY_SIGNING, {}, 0, Bytes(32, 0));

  Session o = ownerSession();
  bool ok = false;
  Answer t = chip->authCall(TCM_ORD_AuthorizeMigrationKey, {}, join({be16(1), pubStructOf(mekBlob)}), {&o}, &ok);
  chip->apTerminate(o);
  ASSERT_EQ(t.rc, 0u);
  EXPECT_TRUE(ok);
  Bytes ticket = t.body;
  // The ticket is the destination's public key structure, followed by 34 bytes: the 2-byte
  // migration type (checked to be 1) and 32 further bytes.
  ASSERT_EQ(ticket.size(), pubStructOf(mekBlob).size() + 34);
  EXPECT_EQ(Bytes(ticket.end() - 34, ticket.end() - 32), be16(1));

  // Refusals: the wrong migration secret, a key that may not migrate, a changed ticket, another type.
  Bytes enc = splitKey(blob).encData;
  EXPECT_EQ(createMigrationBlob(ticket, enc, Bytes(32, 1)).rc, TCM_AUTH2FAIL);
  // The non-migratable key is refused with the second session's error even though it was given the
  // zero secret it was created with.
  EXPECT_EQ(createMigrationBlob(ticket, splitKey(fixedBlob).encData, Bytes(32, 0)).rc, TCM_AUTH2FAIL);
  Bytes bent = ticket;
  // Flipping one bit in the ticket's last byte gives TCM_MIGRATEFAIL. Asking for type 2 with a
  // ticket made for type 1 gives TCM_BAD_SCHEME instead.
  bent.back() ^= 1;
  EXPECT_EQ(createMigrationBlob(bent, enc, kMigrationAuth).rc, TCM_MIGRATEFAIL);
  EXPECT_EQ(createMigrationBlob(ticket, enc, kMigrationAuth, 2).rc, TCM_BAD_SCHEME);

  Answer m = createMigrationBlob(ticket, enc, kMigrationAuth);
  ASSERT_EQ(m.rc, 0u);
  // The answer body is exactly two 32-bit-sized fields: the migrated blob, then the encrypted key,
  // which the test fixes at 16 + 97 = 113 bytes.
  Reader r(m.body);
  Bytes migrated, encKey;
  ASSERT_TRUE(r.sized32(migrated) && r.sized32(encKey) && r.empty());
  EXPECT_EQ(encKey.size(), 16u + 97);

  // The second chip converts it under its storage master key; the original blob with the new
  // private part loads there, and so does a blob built afresh around the public key.
  Bytes converted;
  // ConvertMigrationBlob takes two handles: the storage master key as the new parent and mek as
  // the key that opens encKey. Each handle has its own session, and both sessions are closed
  // before the loads below.
  onSecond([&] {
    Session parent = keySession(TCM_KH_SMK, kSmkAuth), mekSession = keySession(mek);
    Bytes params = join({be32(uint32_t(migrated.size())), migrated, be32(uint32_t(encKey.size())), encKey});
    bool replyOk = false;
    Answer c = chip->authCall(TCM_ORD_ConvertMigrationBlob, join({be32(TCM_KH_SMK), be32(mek)}), params,
                              {&parent, &mekSession}, &replyOk);
    ASSERT_EQ(c.rc, 0u);
    EXPECT_TRUE(replyOk);
    chip->apTerminate(parent);
    chip->apTerminate(mekSession);
    // The first four bytes of the answer are skipped; the rest is the private part now under the
    // second chip's storage master key.
    converted.assign(c.body.begin() + 4, c.body.end());
    Bytes pub = splitKey(blob).pub;
    // Both forms must load and sign: the source blob with only its encrypted part swapped, and a
    // blob built from the public key alone. Each signature, taken after a 4-byte prefix, is
    // checked in software against the original public key.
    for (const Bytes& b :
         {withEncData(blob, converted), keyBlob(TCM_KEY_SIGNING, pub, converted, TCM_KEY_FLAG_MIGRATABLE)}) {
      uint32_t h = loadKey(TCM_KH_SMK, kSmkAuth, b);
      ASSERT_NE(h, 0u);
      Bytes value = crypto::random(32);
      Answer s = sign(h, value);
      ASSERT_EQ(s.rc, 0u);
      EXPECT_TRUE(crypto::sm2VerifyRaw(pub, value, Bytes(s.body.begin() + 4, s.body.end())));
    }
    // A changed public key does not load with the converted part.
    Bytes d, q;
    // A fresh SM2 pair gives a different public key. Its load fails with TCM_DECRYPT_ERROR, so the
    // converted private part is tied to the public key it migrated with.
    crypto::sm2Generate(d, q);
    uint32_t rc = 0;
    loadKey(TCM_KH_SMK, kSmkAuth, keyBlob(TCM_KEY_SIGNING, q, converted, TCM_KEY_FLAG_MIGRATABLE), &rc);
    EXPECT_EQ(rc, TCM_DECRYPT_ERROR);
  });
  // The source chip cannot convert it: it lacks the migration key.
  uint32_t own = newKey(TCM_KEY_STORAGE);
  // The source chip's own storage key cannot open encKey, which was made for mek on the other
  // chip; conversion fails with TCM_DECRYPT_ERROR.
  Session parent = keySession(TCM_KH_SMK, kSmkAuth), ms = keySession(own);
  Bytes params = join({be32(uint32_t(migrated.size())), migrated, be32(uint32_t(encKey.size())), encKey});
  EXPECT_EQ(
      chip->authCall(TCM_ORD_ConvertMigrationBlob, join({be32(TCM_KH_SMK), be32(own)}), params, {&parent, &ms}).rc,
      TCM_DECRYPT_ERROR);
}

class ExchangeTest : public SimTest {
 protected:
  // Ownership is taken up front because open() needs an owner session for CreateKeyExchange.
  void SetUp() override {
    SimTest::SetUp();
    takeOwnership();
  }
  // One party of an exchange: its bind key handle, the exchange handle, its public key, the
  // 65-byte point R from CreateKeyExchange, and z computed from its id and public key.
  struct Side {
    uint32_t key = 0, exchange = 0;
    Bytes pub, R, z;
  };
  // Makes the party's bind key and computes z locally, then opens an exchange under an owner
  // session. The answer must be a 32-bit exchange handle followed by a sized R of exactly 65
  // bytes.
  Side open(const Bytes& id) {
    Side s;
    Bytes blob;
    s.key = newKey(TCM_KEY_BIND, &blob);
    s.pub = splitKey(blob).pub;
    s.z = ExchangeParty::z(id, s.pub);
    Session o = ownerSession();
    bool ok = false;
    Answer a = chip->authCall(TCM_ORD_CreateKeyExchange, {}, {}, {&o}, &ok, 1);
    chip->apTerminate(o);
    EXPECT_EQ(a.rc, 0u);
    EXPECT_TRUE(ok);
    Reader r(a.body);
    EXPECT_TRUE(r.u32(s.exchange) && r.sized32(s.R) && r.empty() && s.R.size() == 65);
    return s;
  }
  // GetKeyExchange for `own`; key blob, Sx and Sy.
  uint32_t get(const Side& own, uint8_t tag, const Bytes& peerPub, const Bytes& peerZ, const Bytes& peerR, Bytes& blob,
               Bytes& sx, Bytes& sy) {
    // The parameters carry the role tag, the new key's secret encrypted under the session, a key
    // template, the peer's 65-byte public key, this side's z, the peer's z and the peer's 65-byte
    // R. On a nonzero rc the outputs are left untouched and the rc is returned.
    Session s = keySession(own.key);
    Bytes params = join({Bytes{tag}, s.encryptSecret(kDataAuth), keyTemplate(TCM_SMS4KEY_BIND), be32(65), peerPub,
                         be32(32), own.z, be32(32), peerZ, be32(65), peerR});
    bool ok = false;
    Answer a = chip->authCall(TCM_ORD_GetKeyExchange, join({be32(own.key), be32(own.exchange)}), params, {&s}, &ok);
    chip->apTerminate(s);
    if (a.rc) return a.rc;
    EXPECT_TRUE(ok);
    EXPECT_GT(a.body.size(), 72u);
    // The last 72 bytes are two sized fields, e.g. 4+32+4+32 when Sx and Sy are 32 bytes each;
    // everything before them is the shared key's blob.
    blob.assign(a.body.begin(), a.body.end() - 72);
    Bytes tail(a.body.end() - 72, a.body.end());
    Reader tr(tail);
    EXPECT_TRUE(tr.sized32(sx) && tr.sized32(sy) && tr.empty());
    return 0;
  }
  // SMS4-CBC of `data` with the shared key blob loaded under the storage master key.
  Bytes encryptWith(const Bytes& blob, const Bytes& iv, const Bytes& data) {
    // The blob is loaded under the storage master key and used with kDataAuth, the secret get()
    // gave it. The handle is not flushed. The first four bytes of the answer are dropped, and a
    // failure yields empty bytes.
    uint32_t h = loadKey(TCM_KH_SMK, kSmkAuth, blob);
    Answer a = keyCall(TCM_ORD_SMS4Encrypt, h, join({iv, be32(uint32_t(data.size())), data}), kDataAuth);
    EXPECT_EQ(a.rc, 0u);
    return a.rc ? Bytes{} : Bytes(a.body.begin() + 4, a.body.end());
  }
};

TEST_F(ExchangeTest, ChipAndSoftwarePartyAgree) {
  const Bytes kChipId{'c', 'h', 'i', 'p'},
      kPeerId{'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'};
  // Tag 0 and tag 1 put the chip in each role in turn; peer.agree takes `tag == 1` as its own role
  // flag. Each round uses a new chip side and a new software party, and releases the exchange at
  // the end.
  for (uint8_t tag : {0, 1}) {
    Side chipSide = open(kChipId);
    ExchangeParty peer;
    ASSERT_TRUE(peer.generate());
    Bytes zPeer = ExchangeParty::z(kPeerId, peer.pub);
    Bytes blob, sx, sy, key, psx, psy;
    ASSERT_EQ(get(chipSide, tag, peer.pub, zPeer, peer.R, blob, sx, sy), 0u) << int(tag);
    ASSERT_TRUE(peer.agree(tag == 1, chipSide.pub, chipSide.R, zPeer, chipSide.z, key, psx, psy));
    EXPECT_EQ(sx, psx) << int(tag);
    EXPECT_EQ(sy, psy) << int(tag);
    Bytes iv = crypto::random(16), data = crypto::random(40);
    // The chip-held blob and the software party's key must produce the same SMS4-CBC ciphertext
    // for the same IV and 40 bytes of data.
    EXPECT_EQ(encryptWith(blob, iv, data), sm4Cbc(true, key, iv, data)) << int(tag);
    EXPECT_EQ(chip->call(TCM_ORD_ReleaseExchangeSession, be32(chipSide.exchange)).rc, 0u);
  }
}

TEST_F(ExchangeTest, TwoSessionsOnOneChipAgree) {
  // a uses tag 0 and b uses tag 1, so they agree on Sx and Sy. The check that Sx differs from Sy
  // guards against both fields holding the same value.
  Side a = open({'a'}), b = open({'b'});
  Bytes blobA, sxA, syA, blobB, sxB, syB;
  ASSERT_EQ(get(a, 0, b.pub, b.z, b.R, blobA, sxA, syA), 0u);
  ASSERT_EQ(get(b, 1, a.pub, a.z, a.R, blobB, sxB, syB), 0u);
  EXPECT_EQ(sxA, sxB);
  EXPECT_EQ(syA, syB);
  EXPECT_NE(sxA, syA);
  Bytes iv = crypto::random(16), data = crypto::random(33);
  EXPECT_EQ(encryptWith(blobA, iv, data), encryptWith(blobB, iv, data));
  // Both sides as initiator: no agreement.
  Side c = open({'c'}), d = open({'d'});
  Bytes blobC, sxC, syC, blobD, sxD, syD;
  // With tag 0 on both c and d, the two computations do not meet, so Sx differs.
  ASSERT_EQ(get(c, 0, d.pub, d.z, d.R, blobC, sxC, syC), 0u);
  ASSERT_EQ(get(d, 0, c.pub, c.z, c.R, blobD, sxD, syD), 0u);
  EXPECT_NE(sxC, sxD);
  // An exchange gives one key; a released one is gone.
  Bytes x1, x2, x3;
  // After its get, exchange a is refused a second time, with tag 0 and with tag 2 alike, as
  // TCM_BAD_PARAMETER. After release the handle itself is unknown: a second release and another
  // get both give TCM_BAD_HANDLE.
  EXPECT_EQ(get(a, 0, b.pub, b.z, b.R, x1, x2, x3), TCM_BAD_PARAMETER);
  EXPECT_EQ(get(a, 2, b.pub, b.z, b.R, x1, x2, x3), TCM_BAD_PARAMETER);
  for (const Side* s : {&a, &b, &c, &d})
    EXPECT_EQ(chip->call(TCM_ORD_ReleaseExchangeSession, be32(s->exchange)).rc, 0u);
  EXPECT_EQ(chip->call(TCM_ORD_ReleaseExchangeSession, be32(a.exchange)).rc, TCM_BAD_HANDLE);
  EXPECT_EQ(get(a, 0, b.pub, b.z, b.R, x1, x2, x3), TCM_BAD_HANDLE);
}

class IdentityTest : public SimTest {
 protected:
  // The endorsement key is created before ownership. ReadPubek is sent with 32 zero bytes, and the
  // trailing 32 bytes of its answer are cut off, leaving the public key structure the authority
  // blobs name.
  void SetUp() override {
    SimTest::SetUp();
    ekPub = createEk();
    Answer pubek = chip->call(TCM_ORD_ReadPubek, Bytes(32, 0));
    ekStruct.assign(pubek.body.begin(), pubek.body.end() - 32);
    takeOwnership();
  }
  // Two sessions (storage master key, owner); the owner session encrypts the new secret.
  Answer smkAndOwner(uint32_t ordinal, const std::function<Bytes(Session&)>& params) {
    Session smk = keySession(TCM_KH_SMK, kSmkAuth), owner = ownerSession();
    bool ok = false;
    Answer a = chip->authCall(ordinal, {}, params(owner), {&smk, &owner}, &ok);
    EXPECT_TRUE(ok);
    chip->apTerminate(smk);
    chip->apTerminate(owner);
    return a;
  }
  Bytes ekPub, ekStruct;
};

TEST_F(IdentityTest, IdentityRoundTripWithTheAuthority) {
  const Bytes kIdAuth(32, 0x1D), label{'m', 'y', ' ', 'i', 'd'}, credential = crypto::random(300);
  ExchangeParty caKey;  // the authority's SM2 key pair
  ASSERT_TRUE(caKey.generate());
  Bytes caStruct = join({keyParms(TCM_KEY_BIND), be32(65), caKey.pub});
  // The label digest binds the identity to this authority: SM3 over the label followed by the
  // authority's key parameters and sized public key.
  Bytes labelDigest = crypto::sm3(join({label, caStruct}));
  Answer mi = smkAndOwner(TCM_ORD_MakeIdentity, [&](Session& o) {
    return join({o.encryptSecret(kIdAuth), labelDigest, keyTemplate(TCM_KEY_IDENTITY)});
  });
  ASSERT_EQ(mi.rc, 0u);
  ASSERT_GT(mi.body.size(), 68u);
  // MakeIdentity's answer ends in a 68-byte binding, a 32-bit length of 64 followed by a 64-byte
  // signature; everything before it is the identity key blob.
  Bytes idBlob(mi.body.begin(), mi.body.end() - 68), binding(mi.body.end() - 68, mi.body.end());
  Bytes idPub = splitKey(idBlob).pub;
  // The authority checks the binding.
  Bytes contents = join({Bytes{'I', 'D', 'B', 'D'}, be32(TCM_ORD_MakeIdentity), labelDigest, pubStructOf(idBlob)});
  EXPECT_EQ(Bytes(binding.begin(), binding.begin() + 4), be32(64));
  EXPECT_TRUE(crypto::sm2VerifyRaw(idPub, crypto::sm3(contents), Bytes(binding.begin() + 4, binding.end())));

  // The endorsement credential travels with the request.
  ASSERT_EQ(chip->call(TCM_ORD_WriteEKCredential, join({be32(uint32_t(credential.size())), credential})).rc, 0u);
  Session o = ownerSession();
  Answer cred = chip->authCall(TCM_ORD_GetEKCredential, {}, {}, {&o});
  chip->apTerminate(o);
  EXPECT_EQ(cred.body, join({be32(uint32_t(credential.size())), credential}));

  // The authority answers; only the chip with the endorsement key and the identity opens it.
  Bytes k = crypto::random(16), idCredential = crypto::random(200);
  // The asymmetric blob, under the endorsement key, carries k and names the identity's public key.
  // The symmetric blob carries the identity credential under k.
  Bytes asym = CertAuthority::asymBlob(ekPub, k, pubStructOf(idBlob)), sym = CertAuthority::symBlob(k, idCredential);
  uint32_t id = loadKey(TCM_KH_SMK, kSmkAuth, idBlob);
  ASSERT_NE(id, 0u);
  auto activate = [&](const Bytes& blob) {
    Session ks = keySession(id, kIdAuth), os = ownerSession();
    bool ok = false;
    Answer a =
        chip->authCall(TCM_ORD_ActivateIdentity, be32(id), join({be32(uint32_t(blob.size())), blob}), {&ks, &os}, &ok);
    EXPECT_TRUE(ok);
    chip->apTerminate(ks);
    chip->apTerminate(os);
    return a;
  };
  Answer act = activate(asym);
  ASSERT_EQ(act.rc, 0u);
  // The chip hands back k inside a fixed structure, and openSymBlob uses that structure as is to
  // recover the credential.
  EXPECT_EQ(act.body, join({be32(12), be16(8), be16(16), k}));
  Bytes opened;
  ASSERT_TRUE(CertAuthority::openSymBlob(act.body, sym, opened));
  EXPECT_EQ(opened, idCredential);
  // A blob meant for another identity key is refused.
  EXPECT_EQ(activate(CertAuthority::asymBlob(ekPub, k, caStruct)).rc, TCM_BAD_PARAMETER);
}

TEST_F(IdentityTest, PekCertificateAndPekFromTheAuthority) {
  Bytes k = crypto::random(16), cert = crypto::random(120);
  // For the PEK certificate the asymmetric blob names the endorsement key's own structure, and
  // only an owner session is needed.
  Bytes asym = CertAuthority::asymBlob(ekPub, k, ekStruct);
  Session o = ownerSession();
  bool ok = false;
  Answer c = chip->authCall(TCM_ORD_ActivatePEKCert, {}, join({be32(uint32_t(asym.size())), asym}), {&o}, &ok);
  chip->apTerminate(o);
  ASSERT_EQ(c.rc, 0u);
  EXPECT_TRUE(ok);
  Bytes opened;
  ASSERT_TRUE(CertAuthority::openSymBlob(c.body, CertAuthority::symBlob(k, cert), opened));
  EXPECT_EQ(opened, cert);

  // The PEK: a key pair the authority made, sent under the endorsement key.
  const Bytes kPekAuth(32, 0x9E);
  Bytes d, q;
  ASSERT_TRUE(crypto::sm2Generate(d, q));
  Bytes k2 = crypto::random(16);
  // k2 travels under the endorsement key, and the private scalar d travels under k2. The chip has
  // to open both to build the PEK.
  Bytes pekAsym = CertAuthority::asymBlob(ekPub, k2, ekStruct), pekSym = CertAuthority::symBlob(k2, d);
  Answer p = smkAndOwner(TCM_ORD_ActivatePEK, [&](Session& owner) {
    return join({owner.encryptSecret(kPekAuth), keyTemplate(TCM_KEY_BIND), be32(uint32_t(pekSym.size())), pekSym,
                 be32(uint32_t(pekAsym.size())), pekAsym});
  });
  ASSERT_EQ(p.rc, 0u);
  // The returned key blob must carry the authority's public point q. It then loads under the
  // storage master key and decrypts, with kPekAuth, a message encrypted to q in software.
  EXPECT_EQ(splitKey(p.body).pub, q);
  uint32_t pek = loadKey(TCM_KH_SMK, kSmkAuth, p.body);
  ASSERT_NE(pek, 0u);
  Bytes msg = crypto::random(24), ct = sm2Encrypt(q, msg);
  Answer dec = keyCall(TCM_ORD_ECCDecrypt, pek, join({be32(uint32_t(ct.size())), ct}), kPekAuth);
  ASSERT_EQ(dec.rc, 0u);
  EXPECT_EQ(dec.body, join({be32(uint32_t(msg.size())), msg}));
  // Key material under the wrong symmetric key does not make a PEK.
  Bytes badSym = CertAuthority::symBlob(crypto::random(16), d);
  Answer bad = smkAndOwner(TCM_ORD_ActivatePEK, [&](Session& owner) {
    return join({owner.encryptSecret(kPekAuth), keyTemplate(TCM_KEY_BIND), be32(uint32_t(badSym.size())), badSym,
                 be32(uint32_t(pekAsym.size())), pekAsym});
  });
  EXPECT_NE(bad.rc, 0u);
}

}  // namespace
}  // namespace simtest
