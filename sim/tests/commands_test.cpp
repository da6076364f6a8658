// Keys, data and administration through the TCP endpoint: decryption and SMS4 against OpenSSL,
// wrapped keys, changed secrets, the endorsement key's life, the flag commands, NV permissions
// and transport sessions opened with an SM2 key.
#include <openssl/evp.h>

#include <functional>

#include "fixture.h"

namespace simtest {
namespace {

// SMS4-CBC with PKCS#7 padding, straight from OpenSSL.
Bytes opensslSm4Cbc(bool enc, const Bytes& key, const Bytes& iv, const Bytes& in) {
  // Output is sized for CBC with PKCS#7 padding, which adds between 1 and 16 bytes on encryption.
  // For example, 17 input bytes give 32 output bytes, and 0 input bytes give one full 16-byte
  // padding block. EVP_CipherFinal_ex writes its block right after the n bytes that
  // EVP_CipherUpdate produced.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data(), enc ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // Keeps only the n + m bytes actually written. If any of the three OpenSSL steps fails, the
  // result is empty.
  out.resize(ok ? size_t(n + m) : 0);
  return out;
}

// Each helper opens the sessions it needs, runs one command and terminates those sessions before
// returning, so no session handle outlives the call. The command's return code reaches the caller
// through `rc` or through the returned Answer.
class CommandsTest : public SimTest {
 protected:
  // WrapKey under the storage master key; the wrapped blob.
  Bytes wrapKey(const Bytes& blob, uint32_t* rc = nullptr) {
    // Both secrets are XOR-encrypted with the pad of the same session `s` that authorises the
    // command, so the chip can only recover them with that session's shared value. The reply-HMAC
    // flag is still expected true when the command itself is refused. The blob is returned only on
    // return code 0.
    Session s = keySession(TCM_KH_SMK, kSmkAuth);
    Bytes params = join({s.encryptSecret(kKeyAuth), s.encryptSecret(Bytes(32, 0)), blob});
    bool ok = false;
    Answer a = chip->authCall(TCM_ORD_WrapKey, be32(TCM_KH_SMK), params, {&s}, &ok);
    chip->apTerminate(s);
    if (rc) *rc = a.rc;
    EXPECT_TRUE(ok);
    return a.rc ? Bytes{} : a.body;
  }
  Bytes sealUnderSmk(const Bytes& data) {
    Session s = keySession(TCM_KH_SMK, kSmkAuth);
    // Parameters are the data secret encrypted with the session pad, a zero 32-bit size (an empty
    // field), then the data with its 32-bit size. The sealed blob that comes back is taken apart
    // in exactly this framing further down.
    Bytes params = join({s.encryptSecret(kDataAuth), be32(0), be32(uint32_t(data.size())), data});
    Answer a = chip->authCall(TCM_ORD_Seal, be32(TCM_KH_SMK), params, {&s});
    chip->apTerminate(s);
    EXPECT_EQ(a.rc, 0u);
    return a.body;
  }
  Answer unseal(const Bytes& sealed, const Bytes& dataAuth) {
    // Trailer order matters: the storage master key's session comes first and the unbound
    // data-secret session second. So a wrong data secret comes back as TCM_AUTH2FAIL rather than
    // TCM_AUTHFAIL.
    Session parent = keySession(TCM_KH_SMK, kSmkAuth), data = plainSession(dataAuth);
    Answer a = chip->authCall(TCM_ORD_Unseal, be32(TCM_KH_SMK), sealed, {&parent, &data});
    chip->apTerminate(parent);
    chip->apTerminate(data);
    return a;
  }
  // ChangeAuth of a private part under the storage master key; the new private part.
  Bytes changeAuth(uint16_t entity, const Bytes& enc, const Bytes& oldAuth, const Bytes& newAuth,
                   uint32_t* rc = nullptr) {
    Session parent = keySession(TCM_KH_SMK, kSmkAuth), old = plainSession(oldAuth);
    // The new secret is encrypted with the parent session's pad. The old secret is proven only by
    // the HMAC of the second, unbound session, which is why a wrong old secret fails as
    // TCM_AUTH2FAIL.
    Bytes params = join({be16(4), parent.encryptSecret(newAuth), be16(entity), be32(uint32_t(enc.size())), enc});
    bool ok = false;
    Answer a = chip->authCall(TCM_ORD_ChangeAuth, be32(TCM_KH_SMK), params, {&parent, &old}, &ok);
    chip->apTerminate(parent);
    chip->apTerminate(old);
    if (rc) *rc = a.rc;
    EXPECT_TRUE(ok);
    // The answer body starts with the 32-bit size of the new private part; those 4 bytes are
    // dropped. An error, or a body shorter than 4 bytes, gives an empty result.
    return a.rc || a.body.size() < 4 ? Bytes{} : Bytes(a.body.begin() + 4, a.body.end());
  }
  // The handle travels as a parameter, not in the handle area, so the owner HMAC covers it. `rc`
  // must not be null, since it is written unconditionally.
  Bytes ownerPubRead(uint32_t handle, const Bytes& owner, uint32_t* rc) {
    Session o = plainSession(owner);
    Answer a = chip->authCall(TCM_ORD_OwnerReadInternalPub, {}, be32(handle), {&o});
    chip->apTerminate(o);
    *rc = a.rc;
    return a.body;
  }
};

TEST_F(CommandsTest, EccDecryptOpensOpenSslCiphertexts) {
  takeOwnership();
  Bytes blob;
  uint32_t h = newKey(TCM_KEY_BIND, &blob);
  Bytes pub = splitKey(blob).pub;
  for (size_t n : {1, 32, 200}) {
    Bytes plain = crypto::random(n), c = sm2Encrypt(pub, plain);
    // The SM2 ciphertext is a 65-byte point, then C2 of the plaintext's length, then the 32-byte
    // C3. For n = 32 that is 65 + 32 + 32 = 129, which is n + 97.
    ASSERT_EQ(c.size(), n + 97);
    Answer a = keyCall(TCM_ORD_ECCDecrypt, h, join({be32(uint32_t(c.size())), c}));
    ASSERT_EQ(a.rc, 0u);
    EXPECT_EQ(a.body, join({be32(uint32_t(n)), plain})) << n;
    c.back() ^= 1;  // C3 no longer matches
    EXPECT_EQ(keyCall(TCM_ORD_ECCDecrypt, h, join({be32(uint32_t(c.size())), c})).rc, TCM_DECRYPT_ERROR);
  }
  // A signing key holds a private value that could decrypt, yet the chip must refuse by key usage
  // before trying.
  uint32_t signer = newKey(TCM_KEY_SIGNING);
  Bytes c = sm2Encrypt(pub, Bytes(8, 1));
  EXPECT_EQ(keyCall(TCM_ORD_ECCDecrypt, signer, join({be32(uint32_t(c.size())), c})).rc, TCM_INVALID_KEYUSAGE);
}

TEST_F(CommandsTest, WrappedSms4KeyMatchesOpenSslCbc) {
  takeOwnership();
  Bytes key = crypto::random(16);
  // The private record carries the 16-byte key behind a 16-bit size and has no public part.
  // Wrapping it yields a blob that LoadKey accepts under the storage master key.
  Bytes wrapped = wrapKey(keyBlob(TCM_SMS4KEY_BIND, {}, join({Bytes{0}, Bytes(64, 0), be16(16), key})));
  ASSERT_FALSE(wrapped.empty());
  uint32_t h = loadKey(TCM_KH_SMK, kSmkAuth, wrapped);
  ASSERT_NE(h, 0u);
  // The sizes cover an empty input, part of a block, exactly one block (which gains a full padding
  // block: 16 in, 32 out) and several blocks. Each run checks both directions against OpenSSL.
  for (size_t n : {0, 1, 15, 16, 17, 100}) {
    Bytes iv = crypto::random(16), data = crypto::random(n), expect = opensslSm4Cbc(true, key, iv, data);
    Answer e = keyCall(TCM_ORD_SMS4Encrypt, h, join({iv, be32(uint32_t(n)), data}));
    ASSERT_EQ(e.rc, 0u);
    EXPECT_EQ(e.body, join({be32(uint32_t(expect.size())), expect})) << n;
    Answer d = keyCall(TCM_ORD_SMS4Decrypt, h, join({iv, be32(uint32_t(expect.size())), expect}));
    ASSERT_EQ(d.rc, 0u);
    EXPECT_EQ(d.body, join({be32(uint32_t(n)), data})) << n;
  }
  // Bad padding and a length that is not a whole block are refused.
  Bytes iv(16, 0), junk = opensslSm4Cbc(true, key, iv, Bytes(16, 0x55));
  // Encrypting 16 bytes of 0x55 gives 32 bytes. Keeping only the first block means decryption ends
  // in a byte of 0x55, which is not a valid padding length, so the chip must report a decrypt
  // error.
  junk.resize(16);
  EXPECT_EQ(keyCall(TCM_ORD_SMS4Decrypt, h, join({iv, be32(16), junk})).rc, TCM_DECRYPT_ERROR);
  // A length of 5 is not a multiple of 16, so CBC cannot process it at all.
  EXPECT_EQ(keyCall(TCM_ORD_SMS4Decrypt, h, join({iv, be32(5), Bytes(5, 1)})).rc, TCM_DECRYPT_ERROR);
}

TEST_F(CommandsTest, WrappedSm2KeySignsForItsPublicKey) {
  takeOwnership();
  Bytes d, q, other, otherQ;
  ASSERT_TRUE(crypto::sm2Generate(d, q));
  ASSERT_TRUE(crypto::sm2Generate(other, otherQ));
  // The record is 1 + 96 + 4 + 32 = 133 bytes, with the 32-byte private value at the end behind
  // its 32-bit size.
  Bytes record = join({Bytes{1}, Bytes(96, 0), be32(32), d});
  ASSERT_EQ(record.size(), 133u);
  uint32_t rc = 0;
  // The same record is offered first with the public key of another key pair. This checks that
  // WrapKey compares the public key against the private value instead of accepting any pair.
  wrapKey(keyBlob(TCM_KEY_SIGNING, otherQ, record), &rc);
  EXPECT_EQ(rc, TCM_BAD_PARAMETER);  // the public key does not belong to the private value
  Bytes wrapped = wrapKey(keyBlob(TCM_KEY_SIGNING, q, record));
  EXPECT_EQ(splitKey(wrapped).pub, q);
  uint32_t h = loadKey(TCM_KH_SMK, kSmkAuth, wrapped);
  Bytes value = crypto::random(32);
  Answer s = sign(h, value);
  ASSERT_EQ(s.rc, 0u);
  // The signature answer starts with a 32-bit size; the raw signature after it is checked against
  // the public key that the test generated.
  EXPECT_TRUE(crypto::sm2VerifyRaw(q, value, Bytes(s.body.begin() + 4, s.body.end())));
}

TEST_F(CommandsTest, ChangeAuthRefusesTheOldSecret) {
  takeOwnership();
  const Bytes fresh(32, 0x77);
  // A key: the new private part has the old one's size and answers only to the new secret.
  Bytes blob = createKey(TCM_KH_SMK, kSmkAuth, TCM_KEY_SIGNING);
  Bytes enc = splitKey(blob).encData;
  uint32_t rc = 0;
  // The key's real secret is kKeyAuth, so the second session (the old secret) fails and nothing is
  // changed.
  changeAuth(TCM_ET_KEY, enc, Bytes(32, 0x99), fresh, &rc);
  EXPECT_EQ(rc, TCM_AUTH2FAIL);
  Bytes changed = changeAuth(TCM_ET_KEY, enc, kKeyAuth, fresh);
  // The new private part must keep the old one's size, so it can replace it inside the same blob
  // unchanged in framing.
  ASSERT_EQ(changed.size(), enc.size());
  uint32_t h = loadKey(TCM_KH_SMK, kSmkAuth, withEncData(blob, changed));
  ASSERT_NE(h, 0u);
  EXPECT_EQ(keyCall(TCM_ORD_Sign, h, join({be32(32), Bytes(32, 1)}), fresh).rc, 0u);
  Session old;
  // A session bound to the key handle with the old secret must already fail when it is created,
  // since the loaded key now carries the new secret.
  EXPECT_FALSE(chip->apCreate(TCM_ET_KEYHANDLE, h, kKeyAuth, old));
  Session unbound = plainSession(kKeyAuth);
  Bytes params = join({be32(32), Bytes(32, 1)});
  // An unbound session with the old secret is the only session here, so its failure is
  // TCM_AUTHFAIL rather than TCM_AUTH2FAIL.
  EXPECT_EQ(chip->authCall(TCM_ORD_Sign, be32(h), params, {&unbound}).rc, TCM_AUTHFAIL);
  chip->apTerminate(unbound);

  // Sealed data.
  Bytes sealed = sealUnderSmk({'s', 'e', 'a', 'l'});
  // The sealed blob is laid out as a 4-byte head, a size-prefixed info field and a size-prefixed
  // encrypted part. Only the encrypted part is replaced, and the blob is rebuilt with the same
  // framing.
  Reader r(sealed);
  Bytes head, info, sealedEnc;
  r.bytes(head, 4);
  r.sized32(info);
  r.sized32(sealedEnc);
  Bytes changedData = changeAuth(TCM_ET_DATA, sealedEnc, kDataAuth, fresh);
  ASSERT_EQ(changedData.size(), sealedEnc.size());
  Bytes resealed = join({head, be32(uint32_t(info.size())), info, be32(uint32_t(changedData.size())), changedData});
  // The data session is second in the trailer, so the now-stale data secret fails as
  // TCM_AUTH2FAIL.
  EXPECT_EQ(unseal(resealed, kDataAuth).rc, TCM_AUTH2FAIL);
  Answer u = unseal(resealed, fresh);
  ASSERT_EQ(u.rc, 0u);
  EXPECT_EQ(u.body, join({be32(4), Bytes{'s', 'e', 'a', 'l'}}));
  EXPECT_EQ(unseal(sealed, kDataAuth).rc, 0u);  // the old blob is still the old blob
}

TEST_F(CommandsTest, RevocableEndorsementKeyLivesUntilRevoked) {
  struct Case {
    uint8_t generate;
    Bytes reset;
  } cases[] = {{0, Bytes(32, 0x5A)}, {1, Bytes(32, 0)}};
  for (const Case& k : cases) {
    Bytes antiReplay = crypto::random(32);
    Answer a = chip->call(TCM_ORD_CreateRevocableEndorsementKeyPair,
                          join({antiReplay, sm2Parms(), Bytes{k.generate}, k.reset}));
    ASSERT_EQ(a.rc, 0u);
    // The body is the 85-byte public structure, a 32-byte checksum and a 32-byte reset value: 85 +
    // 32 + 32 = 149 bytes.
    ASSERT_EQ(a.body.size(), 85u + 32 + 32);
    Bytes pub(a.body.begin(), a.body.begin() + 85), checksum(a.body.begin() + 85, a.body.begin() + 117);
    Bytes reset(a.body.begin() + 117, a.body.end());
    // The checksum binds the public structure to this call's anti-replay nonce: SM3(public ||
    // nonce).
    EXPECT_EQ(checksum, crypto::sm3(join({pub, antiReplay})));
    EXPECT_EQ(reset == k.reset, k.generate == 0);
    // Each pass takes ownership after the new endorsement key exists. This lets the test show that
    // revocation also removes the owner.
    takeOwnership();
    // Revocation is authorised only by the reset value, so a random 32-byte value is refused.
    EXPECT_EQ(chip->call(TCM_ORD_RevokeEndorsementKeyPair, crypto::random(32)).rc, TCM_AUTHFAIL);
    EXPECT_EQ(chip->getCapability(5, be32(0x111)), Bytes{1});
    ASSERT_EQ(chip->call(TCM_ORD_RevokeEndorsementKeyPair, reset).rc, 0u);
    EXPECT_EQ(chip->call(TCM_ORD_ReadPubek, Bytes(32, 0)).rc, TCM_NO_ENDORSEMENT);
    EXPECT_EQ(chip->getCapability(5, be32(0x111)), Bytes{0});  // the owner went with it
  }
  // After the loop no endorsement key is left, so a fresh non-revocable key can be created. That
  // key must refuse revocation with any value.
  createEk();
  EXPECT_EQ(chip->call(TCM_ORD_RevokeEndorsementKeyPair, Bytes(32, 0)).rc, TCM_PERMANENTEK);
}

TEST_F(CommandsTest, OwnerReadsTheInternalPublicKeys) {
  Bytes ek = createEk();
  Answer pubek = chip->call(TCM_ORD_ReadPubek, Bytes(32, 0));
  // ReadPubek ends with a 32-byte checksum; what comes before it is the public structure that
  // OwnerReadInternalPub must reproduce byte for byte.
  Bytes ekStruct(pubek.body.begin(), pubek.body.end() - 32);
  Bytes smk = takeOwnership();
  struct Case {
    uint32_t handle;
    Bytes owner;
    uint32_t rc;
    Bytes expect;
  } cases[] = {
      {TCM_KH_EK, kOwner, 0, ekStruct},
      {TCM_KH_SMK, kOwner, 0, pubStructOf(smk)},
      {TCM_KH_OWNER, kOwner, TCM_BAD_PARAMETER, {}},
      {TCM_KH_EK, Bytes(32, 1), TCM_AUTHFAIL, {}},
  };
  for (const Case& k : cases) {
    uint32_t rc = 0xFF;
    Bytes got = ownerPubRead(k.handle, k.owner, &rc);
    EXPECT_EQ(rc, k.rc) << std::hex << k.handle;
    // The public bytes are compared only for cases that should succeed; failing cases check just
    // the code.
    if (k.rc == 0) {
      EXPECT_EQ(got, k.expect);
    }
  }
  // The endorsement key's 65-byte public point closes its public structure.
  EXPECT_EQ(Bytes(ekStruct.end() - 65, ekStruct.end()), ek);
}

// One walk through the administration commands; after each step the flags are read back.
TEST_F(CommandsTest, AdministrationCommandsWalkTheFlags) {
  const Bytes kOperator(32, 0x0F);
  createEk();
  // Permanent flags come from sub-capability 0x108 and volatile flags from 0x109. As the loop
  // below shows, flag n is at byte n + 1, so flag 1 is byte 2.
  auto flags = [&](bool permanent) { return chip->getCapability(4, be32(permanent ? 0x108 : 0x109)); };
  auto owned = [&](uint32_t ordinal, const Bytes& params, const Bytes& secret) {
    Session o = plainSession(secret);
    uint32_t rc = chip->authCall(ordinal, {}, params, {&o}).rc;
    chip->apTerminate(o);
    return rc;
  };
  // No trailer at all, for commands that rely on physical presence or need no authorisation.
  auto plain = [&](uint32_t ordinal, const Bytes& params) { return chip->call(ordinal, params).rc; };
  // The operator's SetTempDeactivated: an unbound session whose HMACs are keyed with the secret
  // itself over the digest and the sequence number least significant byte first, which stays
  // as it was (the close uses it). `usual`: the HMAC every other command carries, refused here.
  auto operatorForm = [&](const Bytes& secret, bool usual = false) {
    // The sequence number is packed least significant byte first. For example, 0x01020304 becomes
    // 04 03 02 01. The trailer is only the session handle and HMAC(secret, SM3(BE32 ordinal) ||
    // those 4 bytes).
    Session o = plainSession(secret);
    const Bytes held = {uint8_t(o.seq), uint8_t(o.seq >> 8), uint8_t(o.seq >> 16), uint8_t(o.seq >> 24)};
    const Bytes trailer = usual ? o.trailer(TCM_ORD_SetTempDeactivated, {})
                                : join({be32(o.handle),
                                        crypto::hmacSm3(secret, join({crypto::sm3(be32(TCM_ORD_SetTempDeactivated)), held}))});
    Answer a = chip->call(TCM_ORD_SetTempDeactivated, {}, {trailer});
    if (a.rc == 0) {
      // The expected reply HMAC uses the same key and sequence bytes, over SM3 of a zero return
      // code followed by the ordinal.
      EXPECT_EQ(a.body, crypto::hmacSm3(secret, join({crypto::sm3(join({be32(0), be32(TCM_ORD_SetTempDeactivated)})), held})))
          << "the reply is keyed the same way, over the same number";
    }
    // A deactivated chip ends no session (the power cycle does); a refused command leaves the
    // number where the close finds it.
    if (a.rc != 0) {
      EXPECT_EQ(chip->apTerminate(o), 0u) << "the session's number did not move on";
    }
    return a.rc;
  };
  // Returns TPM_Startup's code, which each power-cycle step expects to be 0. The power cycle
  // clears the volatile flags read afterwards.
  auto powerCycle = [&]() {
    EXPECT_EQ(ctl->op(ControlOp::PowerCycle).status, 0u);
    return chip->startup();
  };
  // Sets permanent flag `flag` to 1.
  auto capFlag = [](uint32_t flag) { return join({be32(1), be32(4), be32(flag), be32(1), Bytes{1}}); };
  // SetCapability parameters are the area, a 4-byte sub-capability size, the flag number, a 1-byte
  // value size and the value, sent under one owner-secret session.
  auto setCap = [&](uint32_t area, uint32_t flag, uint8_t v, const Bytes& secret) {
    return owned(TCM_ORD_SetCapability, join({be32(area), be32(4), be32(flag), be32(1), Bytes{v}}), secret);
  };
  // Steps run in order and each relies on the state left by those before. For example,
  // "SetOwnerInstall with an owner" needs the TakeOwnership step, and ForceClear needs the power
  // cycle that clears DISABLEFORCECLEAR. Flags are read back after refused steps too, which proves
  // a refusal changed nothing.
  struct Step {
    const char* what;
    std::function<uint32_t()> run;
    uint32_t rc;
    bool permanent;  // which flag set the check reads
    int flag;        // 1-based flag number, 0: none
    uint8_t value;
  };
  std::vector<Step> steps = {
      {"PhysicalDisable", [&] { return plain(TCM_ORD_PhysicalDisable, {}); }, 0, true, TCM_PF_DISABLE, 1},
      {"TakeOwnership while disabled", [&] { return chip->call(TCM_ORD_TakeOwnership, {}).rc; }, TCM_DISABLED, true,
       TCM_PF_DISABLE, 1},
      {"PhysicalEnable", [&] { return plain(TCM_ORD_PhysicalEnable, {}); }, 0, true, TCM_PF_DISABLE, 0},
      {"PhysicalSetDeactivated 1", [&] { return plain(TCM_ORD_PhysicalSetDeactivated, {1}); }, 0, true,
       TCM_PF_DEACTIVATED, 1},
      {"PhysicalSetDeactivated 2", [&] { return plain(TCM_ORD_PhysicalSetDeactivated, {2}); }, TCM_BAD_PARAMETER, true,
       TCM_PF_DEACTIVATED, 1},
      {"PhysicalSetDeactivated 0", [&] { return plain(TCM_ORD_PhysicalSetDeactivated, {0}); }, 0, true,
       TCM_PF_DEACTIVATED, 0},
      {"SetOwnerInstall 1", [&] { return plain(TCM_ORD_SetOwnerInstall, {1}); }, 0, true, TCM_PF_OWNERSHIP, 1},
      {"TakeOwnership",
       [&] {
         // takeOwnership gives no code to check here, so the step always reports 0 and relies on
         // the flag read-back alone.
         takeOwnership();
         return 0u;
       },
       0, true, TCM_PF_READPUBEK, 0},
      {"SetOwnerInstall with an owner", [&] { return plain(TCM_ORD_SetOwnerInstall, {0}); }, TCM_OWNER_SET, true,
       TCM_PF_OWNERSHIP, 1},
      {"SetCapability read-pubek, no session", [&] { return plain(TCM_ORD_SetCapability, capFlag(TCM_PF_READPUBEK)); },
       TCM_AUTHFAIL, true, TCM_PF_READPUBEK, 0},
      {"SetCapability read-pubek, wrong owner", [&] { return setCap(1, TCM_PF_READPUBEK, 1, Bytes(32, 3)); },
       TCM_AUTHFAIL, true, TCM_PF_READPUBEK, 0},
      {"SetCapability read-pubek", [&] { return setCap(1, TCM_PF_READPUBEK, 1, kOwner); }, 0, true, TCM_PF_READPUBEK,
       1},
      {"SetCapability owner-clear lock, no session",
       [&] { return plain(TCM_ORD_SetCapability, capFlag(TCM_PF_DISABLEOWNERCLEAR)); }, TCM_AUTHFAIL, true,
       TCM_PF_DISABLEOWNERCLEAR, 0},
      {"OwnerSetDisable 1", [&] { return owned(TCM_ORD_OwnerSetDisable, {1}, kOwner); }, 0, true, TCM_PF_DISABLE, 1},
      {"OwnerSetDisable 0, wrong owner", [&] { return owned(TCM_ORD_OwnerSetDisable, {0}, Bytes(32, 3)); },
       TCM_AUTHFAIL, true, TCM_PF_DISABLE, 1},
      {"OwnerSetDisable 0", [&] { return owned(TCM_ORD_OwnerSetDisable, {0}, kOwner); }, 0, true, TCM_PF_DISABLE, 0},
      {"SetTempDeactivated without operator", [&] { return owned(TCM_ORD_SetTempDeactivated, {}, kOperator); },
       TCM_NOOPERATOR, false, TCM_SF_DEACTIVATED, 0},
      {"SetOperatorAuth", [&] { return plain(TCM_ORD_SetOperatorAuth, kOperator); }, 0, true, TCM_PF_OPERATOR, 1},
      {"SetTempDeactivated, wrong operator", [&] { return operatorForm(kOwner); }, TCM_AUTHFAIL, false,
       TCM_SF_DEACTIVATED, 0},
      {"SetTempDeactivated, the operator with the usual session HMAC",
       [&] { return operatorForm(kOperator, true); }, TCM_AUTHFAIL, false, TCM_SF_DEACTIVATED, 0},
      {"SetTempDeactivated, operator", [&] { return operatorForm(kOperator); }, 0, false, TCM_SF_DEACTIVATED, 1},
      {"Sign while deactivated",
       [&] {
         // The call carries no session and an empty value, yet TCM_DEACTIVATED is expected. So the
         // deactivated state must be reported ahead of those problems.
         return chip->call(TCM_ORD_Sign, join({be32(TCM_KH_SMK), be32(0)})).rc;
       },
       TCM_DEACTIVATED, false, TCM_SF_DEACTIVATED, 1},
      {"power cycle", powerCycle, 0, false, TCM_SF_DEACTIVATED, 0},
      {"SetTempDeactivated plain", [&] { return plain(TCM_ORD_SetTempDeactivated, {}); }, 0, false, TCM_SF_DEACTIVATED,
       1},
      {"power cycle", powerCycle, 0, false, TCM_SF_DEACTIVATED, 0},
      {"ResetLockValue, wrong owner", [&] { return owned(TCM_ORD_ResetLockValue, {}, Bytes(32, 3)); }, TCM_AUTHFAIL,
       false, 0, 0},
      {"ResetLockValue", [&] { return owned(TCM_ORD_ResetLockValue, {}, kOwner); }, 0, false, 0, 0},
      {"DisableForceClear", [&] { return plain(TCM_ORD_DisableForceClear, {}); }, 0, false, TCM_SF_DISABLEFORCECLEAR,
       1},
      {"ForceClear refused", [&] { return plain(TCM_ORD_ForceClear, {}); }, TCM_CLEAR_DISABLED, false,
       TCM_SF_DISABLEFORCECLEAR, 1},
      {"DisableOwnerClear", [&] { return owned(TCM_ORD_DisableOwnerClear, {}, kOwner); }, 0, true,
       TCM_PF_DISABLEOWNERCLEAR, 1},
      {"OwnerClear refused", [&] { return owned(TCM_ORD_OwnerClear, {}, kOwner); }, TCM_CLEAR_DISABLED, true,
       TCM_PF_DISABLEOWNERCLEAR, 1},
      {"power cycle", powerCycle, 0, false, TCM_SF_DISABLEFORCECLEAR, 0},
      {"ForceClear", [&] { return plain(TCM_ORD_ForceClear, {}); }, 0, true, TCM_PF_DISABLEOWNERCLEAR, 0},
      {"TakeOwnership again",
       [&] {
         // The preceding ForceClear removed the owner, which is why ownership can be taken again
         // here.
         takeOwnership();
         return 0u;
       },
       0, true, TCM_PF_READPUBEK, 0},
      {"OwnerClear, wrong owner", [&] { return owned(TCM_ORD_OwnerClear, {}, Bytes(32, 3)); }, TCM_AUTHFAIL, true,
       TCM_PF_READPUBEK, 0},
      {"OwnerClear", [&] { return owned(TCM_ORD_OwnerClear, {}, kOwner); }, 0, true, TCM_PF_READPUBEK, 1},
      {"PhysicalPresence cmd enable", [&] { return plain(TCM_ORD_PhysicalPresence, be16(0x0020)); }, 0, true,
       TCM_PF_PHYSICALPRESENCECMDENABLE, 1},
      {"PhysicalPresence present", [&] { return plain(TCM_ORD_PhysicalPresence, be16(0x0008)); }, 0, false,
       TCM_SF_PHYSICALPRESENCE, 1},
      {"PhysicalPresence present and absent", [&] { return plain(TCM_ORD_PhysicalPresence, be16(0x0018)); },
       TCM_BAD_PARAMETER, false, TCM_SF_PHYSICALPRESENCE, 1},
      {"PhysicalPresence absent", [&] { return plain(TCM_ORD_PhysicalPresence, be16(0x0010)); }, 0, false,
       TCM_SF_PHYSICALPRESENCE, 0},
      {"PhysicalPresence lock", [&] { return plain(TCM_ORD_PhysicalPresence, be16(0x0004)); }, 0, false,
       TCM_SF_PHYSICALPRESENCELOCK, 1},
      {"PhysicalPresence after lock", [&] { return plain(TCM_ORD_PhysicalPresence, be16(0x0008)); }, TCM_BAD_PARAMETER,
       false, TCM_SF_PHYSICALPRESENCE, 0},
  };
  // A wrong return code is only an EXPECT, so the walk goes on. A wrong flag buffer size stops the
  // test, because indexing it by flag number could run past its end.
  for (const Step& s : steps) {
    EXPECT_EQ(s.run(), s.rc) << s.what;
    if (s.flag == 0) continue;
    Bytes f = flags(s.permanent);
    ASSERT_EQ(f.size(), s.permanent ? 17u : 7u);
    // For example, flag 4 in the 17-byte permanent buffer is read at index 5.
    EXPECT_EQ(f[1 + size_t(s.flag)], s.value) << s.what;
  }
}

TEST_F(CommandsTest, NvOwnerWriteAndLocality) {
  takeOwnership();
  // Only the last field varies: the locality mask written into the read or write information of a
  // space.
  auto info = [](uint8_t localities) {
    return join({be16(6), Bytes{1, localities}, be16(3), Bytes(3, 0), be16(3), Bytes(3, 0), Bytes(64, 0)});
  };
  auto define = [&](uint32_t index, uint32_t perms, const Bytes& writeInfo) {
    // The public structure holds the index, read information for locality 0, the given write
    // information, the permission bits and a data size of 16. The space's secret (32 zero bytes)
    // is encrypted with the owner session's pad.
    Bytes pub = join({be16(0x18), be32(index), info(1), writeInfo, be16(0x17), be32(perms), Bytes(3, 0), be32(16)});
    Session o = ownerSession();
    Bytes params = join({pub, o.encryptSecret(Bytes(32, 0))});
    uint32_t rc = chip->authCall(TCM_ORD_NV_DefineOrReleaseSpace, {}, params, {&o}).rc;
    chip->apTerminate(o);
    return rc;
  };
  ASSERT_EQ(define(0x10, TCM_NV_PER_OWNERWRITE, info(1)), 0u);
  ASSERT_EQ(define(0x11, 0, info(0x02)), 0u);  // writes only from locality 1
  Bytes w10 = join({be32(0x10), be32(0), be32(2), Bytes{7, 8}});
  // Owner-write space: no session at all is refused.
  EXPECT_EQ(chip->call(TCM_ORD_NV_WriteValue, w10).rc, TCM_AUTHFAIL);
  // An unbound session with a wrong secret is refused the same way.
  Session o = plainSession(Bytes(32, 1));
  EXPECT_EQ(chip->authCall(TCM_ORD_NV_WriteValue, {}, w10, {&o}).rc, TCM_AUTHFAIL);
  chip->apTerminate(o);
  // The earlier session was terminated, so the variable can take a new owner session.
  o = ownerSession();
  bool ok = false;
  EXPECT_EQ(chip->authCall(TCM_ORD_NV_WriteValue, {}, w10, {&o}, &ok).rc, 0u);
  EXPECT_TRUE(ok);
  chip->apTerminate(o);
  // Reading 3 bytes after writing 2 shows the third byte is still 0xFF, the value an unwritten
  // byte reads as.
  EXPECT_EQ(chip->call(TCM_ORD_NV_ReadValue, join({be32(0x10), be32(0), be32(3)})).body,
            join({be32(3), Bytes{7, 8, 0xFF}}));

  Bytes w11 = join({be32(0x11), be32(0), be32(1), Bytes{9}});
  // Space 0x11 needs no authorisation but allows writes only from locality 1. A plain call goes
  // out at locality 0 and is refused by locality, leaving the byte at 0xFF.
  EXPECT_EQ(chip->call(TCM_ORD_NV_WriteValue, w11).rc, TCM_BAD_LOCALITY);
  EXPECT_EQ(chip->call(TCM_ORD_NV_ReadValue, join({be32(0x11), be32(0), be32(1)})).body, join({be32(1), Bytes{0xFF}}));
  EXPECT_EQ(parseAnswer(link->transmit(command(TCM_ORD_NV_WriteValue, w11), 0x22200C)).rc, 0u);  // locality 1
  EXPECT_EQ(chip->call(TCM_ORD_NV_ReadValue, join({be32(0x11), be32(0), be32(1)})).body, join({be32(1), Bytes{9}}));
}

TEST_F(CommandsTest, TransportSecretEncryptedToAnSm2Key) {
  takeOwnership();
  Bytes blob;
  uint32_t h = newKey(TCM_KEY_BIND, &blob);
  Transport t(*chip);
  // This session authorises the chip's use of key h to decrypt the transport secret; it is not
  // needed after the open.
  Session s = keySession(h);
  ASSERT_EQ(t.open(h, splitKey(blob).pub, &s), 0u);
  EXPECT_TRUE(t.authOk);
  chip->apTerminate(s);
  Answer a = t.call(TCM_ORD_Extend, {}, join({be32(7), Bytes(32, 2)}));
  EXPECT_EQ(a.rc, 0u);
  // PCR 7 starts as 32 zero bytes, so the extended value is SM3(zeros || the 32 bytes of 2). The
  // wrapped answer is decrypted before the comparison.
  EXPECT_EQ(a.body, crypto::sm3(join({Bytes(32, 0), Bytes(32, 2)})));
  EXPECT_TRUE(t.authOk);
  // A secret record under another key does not open.
  Transport wrong(*chip);
  Session s2 = keySession(h);
  Bytes otherD, otherQ;
  crypto::sm2Generate(otherD, otherQ);
  // The secret is encrypted to a public key whose private half the chip does not hold. The chip's
  // key h cannot decrypt it, so the open fails.
  EXPECT_EQ(wrong.open(h, otherQ, &s2), TCM_DECRYPT_ERROR);
  chip->apTerminate(s2);
  // The first transport stays open while the failed one is attempted, and it must still release
  // cleanly.
  EXPECT_EQ(t.release(), 0u);
}

TEST_F(CommandsTest, ApSessionOpenedInsideTransport) {
  takeOwnership();
  Bytes blob;
  uint32_t h = newKey(TCM_KEY_SIGNING, &blob);
  Transport t(*chip);
  ASSERT_EQ(t.open(), 0u);
  // APCreate wrapped: entity type and value in front in clear, the caller nonce encrypted.
  Session s;
  // The session is filled in by hand because APCreate goes through the transport and not through
  // Chip::apCreate.
  s.type = TCM_ET_KEYHANDLE;
  s.secret = kKeyAuth;
  s.callerNonce = crypto::random(32);
  // APCreate's authorisation is HMAC(key secret, BE32 ordinal || caller nonce), computed before
  // any session exists.
  Bytes auth = crypto::hmacSm3(kKeyAuth, join({be32(TCM_ORD_APCreate), s.callerNonce}));
  // The final 1 keeps the answer's first handle, the new session handle, out of the transport's
  // reply digest.
  Answer ap = t.call(TCM_ORD_APCreate, join({be16(TCM_ET_KEYHANDLE), be32(h)}), join({s.callerNonce, auth}), {}, 1);
  ASSERT_EQ(ap.rc, 0u);
  ASSERT_TRUE(t.authOk);
  Reader r(ap.body);
  Bytes reply;
  // The answer must be exactly a handle, a 32-byte chip nonce, the sequence number and a 32-byte
  // HMAC. Reading them into `s` lets the session's later HMACs use the chip's values.
  ASSERT_TRUE(r.u32(s.handle) && r.bytes(s.tcmNonce, 32) && r.u32(s.seq) && r.bytes(reply, 32) && r.empty());
  EXPECT_EQ(
      crypto::hmacSm3(kKeyAuth, join({crypto::sm3(join({be32(0), be32(TCM_ORD_APCreate), s.tcmNonce})), be32(s.seq)})),
      reply);
  // The session signs inside the transport.
  Bytes value = crypto::random(32);
  bool ok = false;
  // The AP session's own reply HMAC (`ok`) and the transport's authorisation (`authOk`) are
  // checked separately for the same answer.
  Answer sig = t.authCall(TCM_ORD_Sign, be32(h), join({be32(32), value}), {&s}, &ok);
  ASSERT_EQ(sig.rc, 0u);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(t.authOk);
  // The signature follows a 32-bit size in the body, and is verified against the key's public part
  // from its blob.
  EXPECT_TRUE(crypto::sm2VerifyRaw(splitKey(blob).pub, value, Bytes(sig.body.begin() + 4, sig.body.end())));
  EXPECT_EQ(t.release(), 0u);
}

}  // namespace
}  // namespace simtest
