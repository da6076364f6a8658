// ITCSKey and ITCSCryptography rows against the simulated chip.
#include "engine_fixture.h"

namespace enginetest {
namespace {

using namespace tcm;

class KeyCommandsTest : public EngineSimTest {};

// Rows run in order and share the variables below by reference, so some rows depend on earlier
// ones. blob from the first row feeds the rejects after it. tcs, loaded by the both-sessions
// CertifyKey row, is reused until EvictKey drops it. priv from the SM2 WrapKey row is reused by
// the mismatched-key row. Moving or deleting a row can break the rows that follow it.
TEST_F(KeyCommandsTest, KeyInterfaceTable) {
  Bytes signerBlob;
  const uint32_t signer = LoadNewKey(0x10, &signerBlob);
  // This is the chip-side handle the cache keeps for signer. Expected requests carry ValueFromHeld
  // of it, never the engine handle signer itself.
  const uint32_t signerChip = cache->GetTcmKeyHandle(signer);
  // No row loads this handle, so it serves as the handle the engine does not know.
  const uint32_t unknown = 0x8000FFFF;

  Bytes blob;
  tdTCM_AUTH a{}, b{};
  Session* s1 = nullptr;
  Session* s2 = nullptr;
  uint32_t tcs = 0;
  size_t loadedBefore = 0;
  uint32_t chipHandle = 0;
  Out out, out2;
  // These 32 bytes of 0x5C appear in each CertifyKey request body and in its HMAC parameters.
  // Changing them means changing every Bytes(32, 0x5C) in those rows too.
  TCM_NONCE nonce = Record<TCM_NONCE>(Bytes(32, 0x5C));
  TCM_AUTHDATA usageAuth{}, migrationAuth{};
  // At 3000 bytes, this is longer than the command buffer, as its row states. The WrapKey
  // unknown-handle row also borrows its first 4 bytes.
  Bytes big(3000, 0xEE);
  Bytes priv, pub, params;

  // Each row gives a name, the call, the expected return code, an ordinal, and a builder for the
  // expected request bytes (or nullptr), followed by a check (or nullptr). In the builders, tag
  // 0xC1 has no trailer, 0xC2 has one and 0xC3 has two.
  std::vector<Case> cases = {
      {"LoadKeyByBlob under the storage master key with its session",
       [&] {
         blob = sim.CreateKey(TCM_KH_SMK, 0x10);
         s1 = &SmkSession();
         // a carries the request HMAC in. After a success, a holds the reply HMAC, which
         // checkReply verifies over an empty output.
         a = Auth(*s1, TCM_ORD_LoadKey, blob);
         return engine->Tcsip_LoadKeyByBlob(SmkHandle(), uint32_t(blob.size()), blob.data(), &a, &tcs);
       },
       0, TCM_ORD_LoadKey,
       [&] { return Request(0xC2, TCM_ORD_LoadKey, join({be32(TCM_KH_SMK), blob}), {TrailerOf(Auth(*s1, TCM_ORD_LoadKey, blob))}); },
       [&] {
         // The handle returned must have its top bit set and must be known to the cache.
         EXPECT_NE(tcs & 0x80000000u, 0u);
         EXPECT_TRUE(cache->Contains(tcs));
         EXPECT_TRUE(s1->checkReply(TCM_ORD_LoadKey, {}, HmacOf(a)));
       }},
      {"LoadKeyByBlob under an unknown handle", [&] {
         return engine->Tcsip_LoadKeyByBlob(unknown, uint32_t(blob.size()), blob.data(), nullptr, &tcs);
       }, TCS_E_INVALID_KEY_HANDLE, TCM_ORD_LoadKey, nullptr, nullptr},
      {"LoadKeyByBlob with a blob beyond the command buffer", [&] {
         return engine->Tcsip_LoadKeyByBlob(SmkHandle(), uint32_t(big.size()), big.data(), nullptr, &tcs);
       }, TCS_E_BAD_PARAMETER, TCM_ORD_LoadKey, nullptr, nullptr},
      {"LoadKeyByBlob with a size but no blob", [&] {
         return engine->Tcsip_LoadKeyByBlob(SmkHandle(), 40, nullptr, nullptr, &tcs);
       }, TCS_E_BAD_PARAMETER, TCM_ORD_LoadKey, nullptr, nullptr},
      {"LoadKeyByBlob whose cache record cannot be made flushes the key again",
       [&] {
         // This count of chip-loaded keys lets the check prove that the key the chip just loaded
         // was flushed again.
         loadedBefore = sim.LoadedKeyHandles().size();
         s1 = &SmkSession();
         a = Auth(*s1, TCM_ORD_LoadKey, blob);
         // b keeps the pre-call auth, so the check can show that a was not updated on this
         // failure.
         b = a;
         // Record creation fails only after the chip has loaded the key. The flag is cleared
         // before returning, whatever rc is, so it cannot leak into later rows.
         engine->failRecords = true;
         // tcs is zeroed so the check can show that no handle was written out.
         tcs = 0;
         uint32_t rc = engine->Tcsip_LoadKeyByBlob(SmkHandle(), uint32_t(blob.size()), blob.data(), &a, &tcs);
         engine->failRecords = false;
         return rc;
       },
       TCS_E_OUTOFMEMORY, TCM_ORD_FlushSpecific,
       [&] {
         // The flush must name the handle the chip answered with, the four answer bytes at offsets
         // 10 to 13. The row's ordinal is FlushSpecific because that command is sent after the
         // load.
         tcmtest::LoggedCommand load = LastLogged(TCM_ORD_LoadKey);
         return Request(0xC1, TCM_ORD_FlushSpecific, join({Bytes(load.answer.begin() + 10, load.answer.begin() + 14), be32(1)}));
       },
       [&] {
         EXPECT_EQ(sim.LoadedKeyHandles().size(), loadedBefore);
         EXPECT_EQ(tcs, 0u);
         EXPECT_EQ(HmacOf(a), HmacOf(b));  // the caller's session is left as it was
         s1->seq += 1;                     // the chip did run the load
       }},
      {"GetPubKey of the storage master key without a session: its 14 bytes, the chip's refusal", [&] {
         // No session means no trailer. The expected bytes are written out by hand: tag 0x00C1
         // first, then the size 0x0E = 14 in the next four bytes, matching the row name. The chip
         // refuses, so the outputs stay untouched.
         return engine->Tcsip_GetPubKey(SmkHandle(), nullptr, &out.size, &out.data);
       }, TCM_AUTHFAIL, TCM_ORD_GetPubKey,
       [&] { return Bytes{0x00, 0xC1, 0, 0, 0, 0x0E, 0, 0, 0x80, 0x21, 0x40, 0, 0, 0}; },
       [&] { EXPECT_TRUE(out.untouched()); }},
      {"GetPubKey with the key's session hands back the key and the reply HMAC",
       [&] {
         // KeySession(signer) authorizes the use of signer. The request carries signer's chip
         // handle, followed by one trailer.
         s1 = &KeySession(signer);
         a = Auth(*s1, TCM_ORD_GetPubKey, {});
         return engine->Tcsip_GetPubKey(signer, &a, &out.size, &out.data);
       },
       0, TCM_ORD_GetPubKey,
       [&] { return Request(0xC2, TCM_ORD_GetPubKey, be32(ValueFromHeld(signerChip)), {TrailerOf(Auth(*s1, TCM_ORD_GetPubKey, {}))}); },
       [&] {
         // The output must equal the public part that simtest extracts from the blob signer was
         // loaded from. The reply HMAC covers exactly those bytes.
         EXPECT_EQ(out.bytes(), simtest::pubStructOf(signerBlob));
         EXPECT_TRUE(s1->checkReply(TCM_ORD_GetPubKey, out.bytes(), HmacOf(a)));
         out.Reset();
       }},
      {"GetPubKey refused by the chip leaves outputs and HMAC as they were",
       [&] {
         s1 = &KeySession(signer);
         a = Auth(*s1, TCM_ORD_GetPubKey, {});
         // Flipping one HMAC bit makes the chip refuse the command. b copies the corrupted
         // trailer, so the expected request matches what was sent.
         a.HMAC[0] ^= 1;
         b = a;
         return engine->Tcsip_GetPubKey(signer, &a, &out.size, &out.data);
       },
       TCM_AUTHFAIL, TCM_ORD_GetPubKey, [&] { return Request(0xC2, TCM_ORD_GetPubKey, be32(ValueFromHeld(signerChip)), {TrailerOf(b)}); },
       [&] {
         EXPECT_TRUE(out.untouched());
         EXPECT_EQ(HmacOf(a), HmacOf(b));
       }},
      {"GetPubKey whose result cannot be allocated",
       [&] {
         s1 = &KeySession(signer);
         a = Auth(*s1, TCM_ORD_GetPubKey, {});
         b = a;
         // Task-memory allocation fails from the first request on. The chip still runs GetPubKey,
         // and the engine fails afterwards while copying the result out.
         vaultcore::testing::FailTaskMemAfter(0);
         return engine->Tcsip_GetPubKey(signer, &a, &out.size, &out.data);
       },
       TCS_E_OUTOFMEMORY, TCM_ORD_GetPubKey, [&] { return Request(0xC2, TCM_ORD_GetPubKey, be32(ValueFromHeld(signerChip)), {TrailerOf(b)}); },
       [&] {
         EXPECT_TRUE(out.untouched());
         EXPECT_EQ(HmacOf(a), HmacOf(b));
         // As in the LoadKey failure row, the command reached the chip. The session's seq is
         // therefore advanced by hand to keep later rows that use this session in step.
         s1->seq += 1;
       }},
      {"CreateWrapKey under the storage master key",
       [&] {
         s1 = &SmkSession();
         // Both auths reach the engine already encrypted under s1. The same encryptSecret calls
         // are made again to build the HMAC parameters.
         usageAuth = Record<TCM_AUTHDATA>(s1->encryptSecret(KeySecret()));
         migrationAuth = Record<TCM_AUTHDATA>(s1->encryptSecret(Bytes(32, 0)));
         blob = simtest::keyTemplate(0x10);
         // The HMAC parameters are the two encrypted secrets followed by the key template, in the
         // same order as the request body after the SMK handle.
         a = Auth(*s1, TCM_ORD_CreateWrapKey, join({s1->encryptSecret(KeySecret()), s1->encryptSecret(Bytes(32, 0)), blob}));
         b = a;
         return engine->Tcsip_CreateWrapKey(SmkHandle(), usageAuth, migrationAuth, uint32_t(blob.size()), blob.data(), &a,
                                            &out.size, &out.data);
       },
       0, TCM_ORD_CreateWrapKey,
       [&] {
         return Request(0xC2, TCM_ORD_CreateWrapKey,
                        join({be32(TCM_KH_SMK), Bytes(usageAuth.authdata, usageAuth.authdata + 32),
                              Bytes(migrationAuth.authdata, migrationAuth.authdata + 32), blob}),
                        {TrailerOf(b)});
       },
       [&] {
         // The wrapped key returned must be longer than the template it was made from.
         EXPECT_GT(out.size, blob.size());
         EXPECT_TRUE(s1->checkReply(TCM_ORD_CreateWrapKey, out.bytes(), HmacOf(a)));
         out.Reset();
       }},
      {"CertifyKey given only the certifying key's session", [&] {
         s1 = &KeySession(signer);
         a = Auth(*s1, TCM_ORD_CertifyKey, Bytes(32, 0x5C));
         // Only the certifying key's session is given, so the engine refuses with
         // TCS_E_BAD_PARAMETER and writes neither output.
         return engine->Tcsip_CertifyKey(signer, signer, nonce, &a, nullptr, &out.size, &out.data, &out2.size, &out2.data);
       }, TCS_E_BAD_PARAMETER, TCM_ORD_CertifyKey, nullptr, [&] { EXPECT_TRUE(out.untouched() && out2.untouched()); }},
      {"CertifyKey of the storage master key", [&] {
         // With the storage master key as the key to certify, CertifyKey fails on the handle. The
         // CertifyKey2 row below does send that key to the chip.
         return engine->Tcsip_CertifyKey(signer, SmkHandle(), nonce, nullptr, nullptr, &out.size, &out.data, &out2.size, &out2.data);
       }, TCS_E_INVALID_KEY_HANDLE, TCM_ORD_CertifyKey, nullptr, nullptr},
      {"CertifyKey with both sessions",
       [&] {
         // tcs now holds a second loaded key. It stays in use through the EvictKey rows at the end
         // of this table.
         tcs = LoadNewKey(0x10);
         s1 = &KeySession(signer);
         s2 = &KeySession(tcs);
         a = Auth(*s1, TCM_ORD_CertifyKey, Bytes(32, 0x5C));
         b = Auth(*s2, TCM_ORD_CertifyKey, Bytes(32, 0x5C));
         // With both sessions, the request takes tag 0xC3, with s1's trailer first and s2's
         // second.
         return engine->Tcsip_CertifyKey(signer, tcs, nonce, &a, &b, &out.size, &out.data, &out2.size, &out2.data);
       },
       0, TCM_ORD_CertifyKey,
       [&] {
         return Request(0xC3, TCM_ORD_CertifyKey,
                        join({be32(ValueFromHeld(signerChip)), be32(ValueFromHeld(cache->GetTcmKeyHandle(tcs))), Bytes(32, 0x5C)}),
                        {TrailerOf(Auth(*s1, TCM_ORD_CertifyKey, Bytes(32, 0x5C))), TrailerOf(Auth(*s2, TCM_ORD_CertifyKey, Bytes(32, 0x5C)))});
       },
       [&] {
         // This is asserted rather than expected because the HMAC input below hard-codes be32(64)
         // as the length prefix of out2. The outputs are the first output, that prefix, then the
         // second output.
         ASSERT_EQ(out2.size, 64u);
         Bytes outputs = join({out.bytes(), be32(64), out2.bytes()});
         EXPECT_TRUE(s1->checkReply(TCM_ORD_CertifyKey, outputs, HmacOf(a)));
         EXPECT_TRUE(s2->checkReply(TCM_ORD_CertifyKey, outputs, HmacOf(b)));
         out.Reset();
         out2.Reset();
       }},
      {"CertifyKey given only the certified key's session sends it as the one trailer",
       [&] {
         s2 = &KeySession(tcs);
         b = Auth(*s2, TCM_ORD_CertifyKey, Bytes(32, 0x5C));
         // With only b, the engine sends it as the single trailer under tag 0xC2. The chip answers
         // TCM_AUTHFAIL, and neither output is written.
         return engine->Tcsip_CertifyKey(signer, tcs, nonce, nullptr, &b, &out.size, &out.data, &out2.size, &out2.data);
       },
       TCM_AUTHFAIL, TCM_ORD_CertifyKey,
       [&] {
         return Request(0xC2, TCM_ORD_CertifyKey,
                        join({be32(ValueFromHeld(signerChip)), be32(ValueFromHeld(cache->GetTcmKeyHandle(tcs))), Bytes(32, 0x5C)}),
                        {TrailerOf(Auth(*s2, TCM_ORD_CertifyKey, Bytes(32, 0x5C)))});
       },
       [&] { EXPECT_TRUE(out.untouched() && out2.untouched()); }},
      {"CertifyKey2 sends the storage master key as the key to certify",
       [&] { return engine->Tcsip_CertifyKey2(SmkHandle(), signer, nonce, nullptr, nullptr, &out.size, &out.data, &out2.size, &out2.data); },
       TCM_AUTHFAIL, TCM_ORD_CertifyKey2,
       [&] { return Request(0xC1, TCM_ORD_CertifyKey2, join({be32(TCM_KH_SMK), be32(ValueFromHeld(signerChip)), Bytes(32, 0x5C)})); },
       nullptr},
      {"OwnerReadInternalPub of a key that is neither fixed key", [&] {
         // signer is neither of the fixed keys, so the engine returns TCS_E_BAD_PARAMETER with no
         // expected request.
         return engine->Tcsip_OwnerReadInternalPub(signer, nullptr, &out.size, &out.data);
       }, TCS_E_BAD_PARAMETER, TCM_ORD_OwnerReadInternalPub, nullptr, nullptr},
      {"OwnerReadInternalPub of the endorsement key with the owner session",
       [&] {
         s1 = &OwnerSession();
         a = Auth(*s1, TCM_ORD_OwnerReadInternalPub, be32(TCM_KH_EK));
         // The endorsement key is passed as the engine-side form of TCM_KH_EK. The request and the
         // HMAC parameters carry the raw TCM_KH_EK value.
         return engine->Tcsip_OwnerReadInternalPub(HeldFromValue(TCM_KH_EK), &a, &out.size, &out.data);
       },
       0, TCM_ORD_OwnerReadInternalPub,
       [&] { return Request(0xC2, TCM_ORD_OwnerReadInternalPub, be32(TCM_KH_EK), {TrailerOf(Auth(*s1, TCM_ORD_OwnerReadInternalPub, be32(TCM_KH_EK)))}); },
       [&] {
         EXPECT_TRUE(s1->checkReply(TCM_ORD_OwnerReadInternalPub, out.bytes(), HmacOf(a)));
         out.Reset();
       }},
      {"WrapKey under an unknown handle", [&] {
         // The handle is rejected, so only 4 bytes of big are offered and their content plays no
         // part.
         return engine->Tcsip_WrapKey(unknown, usageAuth, migrationAuth, 4, big.data(), nullptr, &out.size, &out.data);
       }, TCS_E_INVALID_KEY_HANDLE, TCM_ORD_WrapKey, nullptr, nullptr},
      {"WrapKey of a plain SM2 store record: the wrapped key loads and signs for its public key",
       [&] {
         // priv and pub outlive this row. The next row pairs this priv with a different public
         // key.
         EXPECT_TRUE(crypto::sm2Generate(priv, pub));
         // The store record is built from pub and the raw private key, with the bytes before priv
         // laid out as shown.
         blob = simtest::keyBlob(0x10, pub, join({Bytes{1}, Bytes(96, 0), be32(32), priv}));
         s1 = &SmkSession();
         usageAuth = Record<TCM_AUTHDATA>(s1->encryptSecret(KeySecret()));
         migrationAuth = Record<TCM_AUTHDATA>(s1->encryptSecret(Bytes(32, 0)));
         params = join({s1->encryptSecret(KeySecret()), s1->encryptSecret(Bytes(32, 0)), blob});
         // a goes to the engine, and b keeps the trailer that was sent.
         a = b = Auth(*s1, TCM_ORD_WrapKey, params);
         return engine->Tcsip_WrapKey(SmkHandle(), usageAuth, migrationAuth, uint32_t(blob.size()), blob.data(), &a, &out.size,
                                      &out.data);
       },
       0, TCM_ORD_WrapKey, [&] { return Request(0xC2, TCM_ORD_WrapKey, join({be32(TCM_KH_SMK), params}), {TrailerOf(b)}); },
       [&] {
         EXPECT_TRUE(s1->checkReply(TCM_ORD_WrapKey, out.bytes(), HmacOf(a)));
         // The returned blob must keep the public key it was given.
         EXPECT_EQ(simtest::splitKey(out.bytes()).pub, pub);
         // Loading the wrapped blob, signing with it and checking the signature in software
         // against pub shows that the chip holds the matching private key.
         const uint32_t wrapped = LoadBlob(out.bytes());
         const Bytes value = crypto::random(32);
         Bytes sig;
         ASSERT_EQ(SignWith(wrapped, KeySecret(), value, &sig), 0u);
         EXPECT_TRUE(crypto::sm2VerifyRaw(pub, value, sig));
         out.Reset();
       }},
      {"WrapKey of a record whose public key is another's: nothing copied",
       [&] {
         Bytes otherPriv, otherPub;
         EXPECT_TRUE(crypto::sm2Generate(otherPriv, otherPub));
         // The record keeps the previous row's priv but pairs it with otherPub. The chip rejects
         // it with TCM_BAD_PARAMETER, and nothing is copied out.
         blob = simtest::keyBlob(0x10, otherPub, join({Bytes{1}, Bytes(96, 0), be32(32), priv}));
         s1 = &SmkSession();
         params = join({s1->encryptSecret(KeySecret()), s1->encryptSecret(Bytes(32, 0)), blob});
         usageAuth = Record<TCM_AUTHDATA>(s1->encryptSecret(KeySecret()));
         migrationAuth = Record<TCM_AUTHDATA>(s1->encryptSecret(Bytes(32, 0)));
         a = b = Auth(*s1, TCM_ORD_WrapKey, params);
         return engine->Tcsip_WrapKey(SmkHandle(), usageAuth, migrationAuth, uint32_t(blob.size()), blob.data(), &a, &out.size,
                                      &out.data);
       },
       TCM_BAD_PARAMETER, TCM_ORD_WrapKey, [&] { return Request(0xC2, TCM_ORD_WrapKey, join({be32(TCM_KH_SMK), params}), {TrailerOf(b)}); },
       [&] {
         EXPECT_TRUE(out.untouched());
         // A refused command leaves the caller's auth as it was.
         EXPECT_EQ(HmacOf(a), HmacOf(b));
       }},
      {"EvictKey of the storage master key", [&] { return engine->Tcsip_EvictKey(SmkHandle()); },
       TCS_E_BAD_PARAMETER, TCM_ORD_FlushSpecific, nullptr, nullptr},
      {"EvictKey of a loaded key flushes it; its handle is gone afterwards",
       [&] {
         // The chip handle is read before eviction, because the expected flush needs it and the
         // cache drops tcs afterwards.
         chipHandle = cache->GetTcmKeyHandle(tcs);
         // The expected flush has the same shape as in the LoadKey failure row: the chip handle
         // followed by be32(1). The check then shows that the engine no longer knows tcs.
         return engine->Tcsip_EvictKey(tcs);
       },
       0, TCM_ORD_FlushSpecific, [&] { return Request(0xC1, TCM_ORD_FlushSpecific, join({be32(ValueFromHeld(chipHandle)), be32(1)})); },
       [&] { EXPECT_EQ(engine->Tcsip_GetPubKey(tcs, nullptr, &out.size, &out.data), TCS_E_INVALID_KEY_HANDLE); }},
  };
  RunTable(cases);
}


// As in the key table, rows share state. sealed from the first Seal row feeds the Unseal rows.
// encrypted from SMS4Encrypt feeds SMS4Decrypt, and ECCDecrypt then overwrites it.
TEST_F(KeyCommandsTest, CryptographyInterfaceTable) {
  const uint32_t signer = LoadNewKey(0x10);
  // This is already the raw chip value, unlike signerChip in the key table, so the request
  // builders use it directly.
  const uint32_t signerChip = ValueFromHeld(cache->GetTcmKeyHandle(signer));
  Bytes sm2Blob;
  // sm2Blob is kept so the ECCDecrypt row can take the public key from it.
  const uint32_t sm2Bind = LoadNewKey(0x14, &sm2Blob);
  const uint32_t sms4Bind = LoadNewKey(0x19);
  // This is the secret the sealed data is bound to. PlainSession(dataSecret) later authorizes its
  // Unseal.
  const Bytes dataSecret(32, 0x44);
  const Bytes digest(32, 0x5A), data(20, 0x3C), iv(16, 0x01);
  // big exceeds Sign's buffer. pacing is 513 bytes so one buffer tests both sides of the
  // SM3_Update limit: 512 bytes pass and 513 are refused.
  Bytes big(5000, 0x77), sealed, encrypted, plain = {'p', 'l', 'a', 'i', 'n'}, pcr10(10, 0), pacing(513, 1);
  tdTCM_AUTH a{}, b{};
  Session* s1 = nullptr;
  Session* s2 = nullptr;
  Out out;
  TCM_AUTHDATA encAuth{};
  // This IV goes to the engine. The same 16 bytes lead the SMS4 HMAC parameters and the request
  // body after the handle.
  TCM_SMS4_IV ivValue = Record<TCM_SMS4_IV>(iv);
  Bytes params;

  std::vector<Case> cases = {
      {"Sign without a session: 18 + n bytes, the chip's refusal, nothing copied",
       [&] { return engine->Tcsip_Sign(signer, 32, const_cast<uint8_t*>(digest.data()), nullptr, &out.size, &out.data); },
       TCM_AUTHFAIL, TCM_ORD_Sign, [&] { return Request(0xC1, TCM_ORD_Sign, join({be32(signerChip), be32(32), digest})); },
       [&] { EXPECT_TRUE(out.untouched()); }},
      {"Sign with privAuth: 54 + n bytes, signature and reply HMAC",
       [&] {
         // For n = 32, the row name gives 54 + 32 = 86 request bytes, against 18 + 32 = 50 for the
         // session-less row above.
         s1 = &KeySession(signer);
         a = Auth(*s1, TCM_ORD_Sign, join({be32(32), digest}));
         b = a;
         return engine->Tcsip_Sign(signer, 32, const_cast<uint8_t*>(digest.data()), &a, &out.size, &out.data);
       },
       0, TCM_ORD_Sign, [&] { return Request(0xC2, TCM_ORD_Sign, join({be32(signerChip), be32(32), digest}), {TrailerOf(b)}); },
       [&] {
         // The signature is 64 bytes. Its reply HMAC covers the 4-byte length in front of it,
         // unlike GetPubKey, whose HMAC covers only the bytes.
         EXPECT_EQ(out.size, 64u);
         EXPECT_TRUE(s1->checkReply(TCM_ORD_Sign, join({be32(out.size), out.bytes()}), HmacOf(a)));
         out.Reset();
       }},
      {"Sign of more than the command buffer holds",
       [&] { return engine->Tcsip_Sign(signer, uint32_t(big.size()), big.data(), nullptr, &out.size, &out.data); },
       TCS_E_BAD_PARAMETER, TCM_ORD_Sign, nullptr, nullptr},
      {"Seal under the storage master key with pubAuth",
       [&] {
         s1 = &SmkSession();
         // encAuth is the data secret encrypted under s1, and it is sent in place of the plain
         // secret.
         encAuth = Record<TCM_AUTHDATA>(s1->encryptSecret(dataSecret));
         // The HMAC parameters are the encrypted secret, a PcrInfo size of 0 with no PcrInfo, then
         // the data length and the data.
         params = join({s1->encryptSecret(dataSecret), be32(0), be32(uint32_t(data.size())), data});
         a = Auth(*s1, TCM_ORD_Seal, params);
         b = a;
         return engine->Tcsip_Seal(SmkHandle(), encAuth, 0, nullptr, uint32_t(data.size()), const_cast<uint8_t*>(data.data()), &a,
                                   &out.size, &out.data);
       },
       0, TCM_ORD_Seal, [&] { return Request(0xC2, TCM_ORD_Seal, join({be32(TCM_KH_SMK), params}), {TrailerOf(b)}); },
       [&] {
         // The request length follows from the data. For this row's 20 bytes it is 54 + 20 + 36 =
         // 110.
         EXPECT_EQ(LastRequest(TCM_ORD_Seal).size(), 54u + data.size() + 36u);
         // The sealed blob is saved for the Unseal rows below.
         sealed = out.bytes();
         EXPECT_TRUE(s1->checkReply(TCM_ORD_Seal, sealed, HmacOf(a)));
         out.Reset();
       }},
      {"Sealx under the storage master key with pubAuth: the sealed data unseals with the data secret",
       [&] {
         s1 = &SmkSession();
         encAuth = Record<TCM_AUTHDATA>(s1->encryptSecret(dataSecret));
         params = join({s1->encryptSecret(dataSecret), be32(0), be32(uint32_t(plain.size())), plain});
         a = b = Auth(*s1, TCM_ORD_Sealx, params);
         return engine->Tcsip_Sealx(SmkHandle(), encAuth, 0, nullptr, uint32_t(plain.size()), plain.data(), &a, &out.size, &out.data);
       },
       0, TCM_ORD_Sealx, [&] { return Request(0xC2, TCM_ORD_Sealx, join({be32(TCM_KH_SMK), params}), {TrailerOf(b)}); },
       [&] {
         EXPECT_TRUE(s1->checkReply(TCM_ORD_Sealx, out.bytes(), HmacOf(a)));
         Bytes sealedx = out.bytes();
         out.Reset();
         // Fresh sessions are opened for the unseal: p authorizes the parent key, and d proves the
         // data secret.
         Session& p = SmkSession();
         Session& d = PlainSession(dataSecret);
         // Each auth takes the sealed blob as its parameters.
         tdTCM_AUTH pa = Auth(p, TCM_ORD_Unseal, sealedx), da = Auth(d, TCM_ORD_Unseal, sealedx);
         EXPECT_EQ(engine->Tcsip_Unseal(SmkHandle(), uint32_t(sealedx.size()), sealedx.data(), &pa, &da, &out.size, &out.data), 0u);
         EXPECT_EQ(out.bytes(), plain);
         out.Reset();
       }},
      {"Seal with a 10-byte PcrInfo and 20 bytes of data sends 120 bytes",
       [&] {
         s1 = &SmkSession();
         encAuth = Record<TCM_AUTHDATA>(s1->encryptSecret(dataSecret));
         // The PcrInfo length and its 10 bytes sit between the encrypted secret and the data.
         params = join({s1->encryptSecret(dataSecret), be32(10), pcr10, be32(uint32_t(data.size())), data});
         a = Auth(*s1, TCM_ORD_Seal, params);
         return engine->Tcsip_Seal(SmkHandle(), encAuth, 10, pcr10.data(), uint32_t(data.size()), const_cast<uint8_t*>(data.data()),
                                   &a, &out.size, &out.data);
       },
       TCM_INVALID_PCR_INFO, TCM_ORD_Seal,
       [&] { return Request(0xC2, TCM_ORD_Seal, join({be32(TCM_KH_SMK), params}), {TrailerOf(Auth(*s1, TCM_ORD_Seal, params))}); },
       [&] {
         // This is 10 bytes more than the no-PCR Seal's 110, and those 10 are the PcrInfo.
         EXPECT_EQ(LastRequest(TCM_ORD_Seal).size(), 120u);
         // The chip refuses this PcrInfo, so nothing is copied out.
         EXPECT_TRUE(out.untouched());
       }},
      {"Unseal with both sessions: parent's HMAC first, data's second",
       [&] {
         s1 = &SmkSession();
         s2 = &PlainSession(dataSecret);
         a = Auth(*s1, TCM_ORD_Unseal, sealed);
         b = Auth(*s2, TCM_ORD_Unseal, sealed);
         // The request carries the parent trailer first and the data trailer second, under tag
         // 0xC3.
         return engine->Tcsip_Unseal(SmkHandle(), uint32_t(sealed.size()), sealed.data(), &a, &b, &out.size, &out.data);
       },
       0, TCM_ORD_Unseal,
       [&] {
         return Request(0xC3, TCM_ORD_Unseal, join({be32(TCM_KH_SMK), sealed}),
                        {TrailerOf(Auth(*s1, TCM_ORD_Unseal, sealed)), TrailerOf(Auth(*s2, TCM_ORD_Unseal, sealed))});
       },
       [&] {
         EXPECT_EQ(out.bytes(), data);
         // Both reply HMACs cover the 4-byte length followed by the unsealed data.
         Bytes outputs = join({be32(out.size), out.bytes()});
         EXPECT_TRUE(s1->checkReply(TCM_ORD_Unseal, outputs, HmacOf(a)));
         EXPECT_TRUE(s2->checkReply(TCM_ORD_Unseal, outputs, HmacOf(b)));
         out.Reset();
       }},
      {"Unseal with only the data session sends it as the one trailer",
       [&] {
         s2 = &PlainSession(dataSecret);
         b = Auth(*s2, TCM_ORD_Unseal, sealed);
         // With only the data session, the engine sends it as the one trailer. The chip refuses
         // with TCM_AUTHFAIL.
         return engine->Tcsip_Unseal(SmkHandle(), uint32_t(sealed.size()), sealed.data(), nullptr, &b, &out.size, &out.data);
       },
       TCM_AUTHFAIL, TCM_ORD_Unseal,
       [&] { return Request(0xC2, TCM_ORD_Unseal, join({be32(TCM_KH_SMK), sealed}), {TrailerOf(Auth(*s2, TCM_ORD_Unseal, sealed))}); },
       [&] { EXPECT_TRUE(out.untouched()); }},
      {"Unseal with only the parent session",
       [&] {
         // A zeroed parent auth with no data auth is refused by the engine with
         // TCS_E_BAD_PARAMETER, and no request is expected.
         a = tdTCM_AUTH{};
         return engine->Tcsip_Unseal(SmkHandle(), uint32_t(sealed.size()), sealed.data(), &a, nullptr, &out.size, &out.data);
       },
       TCS_E_BAD_PARAMETER, TCM_ORD_Unseal, nullptr, nullptr},
      {"SMS4Encrypt with the key's session",
       [&] {
         s1 = &KeySession(sms4Bind);
         // The parameters are the IV, the length and the plain text, the same bytes that follow
         // the chip handle in the request.
         params = join({iv, be32(uint32_t(plain.size())), plain});
         a = Auth(*s1, TCM_ORD_SMS4Encrypt, params);
         b = a;
         return engine->Tcsip_SMS4Encrypt(sms4Bind, ivValue, uint32_t(plain.size()), plain.data(), &a, &out.size, &out.data);
       },
       0, TCM_ORD_SMS4Encrypt,
       [&] {
         return Request(0xC2, TCM_ORD_SMS4Encrypt, join({be32(ValueFromHeld(cache->GetTcmKeyHandle(sms4Bind))), params}), {TrailerOf(b)});
       },
       [&] {
         encrypted = out.bytes();
         // 5 bytes of plain text come back as 16 bytes of cipher text.
         EXPECT_EQ(encrypted.size(), 16u);
         EXPECT_TRUE(s1->checkReply(TCM_ORD_SMS4Encrypt, join({be32(out.size), encrypted}), HmacOf(a)));
         out.Reset();
       }},
      {"SMS4Decrypt gives the plain text back",
       [&] {
         s1 = &KeySession(sms4Bind);
         // This row decrypts the 16 bytes the previous row produced, under the same IV.
         params = join({iv, be32(uint32_t(encrypted.size())), encrypted});
         a = Auth(*s1, TCM_ORD_SMS4Decrypt, params);
         return engine->Tcsip_SMS4Decrypt(sms4Bind, ivValue, uint32_t(encrypted.size()), encrypted.data(), &a, &out.size, &out.data);
       },
       0, TCM_ORD_SMS4Decrypt,
       [&] {
         return Request(0xC2, TCM_ORD_SMS4Decrypt, join({be32(ValueFromHeld(cache->GetTcmKeyHandle(sms4Bind))), params}),
                        {TrailerOf(Auth(*s1, TCM_ORD_SMS4Decrypt, params))});
       },
       [&] {
         EXPECT_EQ(out.bytes(), plain);
         // The HMAC is checked over the length plus the expected plain text, not the output, so it
         // also fails when the output differs.
         EXPECT_TRUE(s1->checkReply(TCM_ORD_SMS4Decrypt, join({be32(out.size), plain}), HmacOf(a)));
         out.Reset();
       }},
      {"ECCDecrypt opens what software encrypted to the key",
       [&] {
         // The cipher text is made in software from the public key in sm2Blob. Getting plain back
         // shows that the chip's private half decrypts it.
         encrypted = simtest::sm2Encrypt(simtest::splitKey(sm2Blob).pub, plain);
         s1 = &KeySession(sm2Bind);
         params = join({be32(uint32_t(encrypted.size())), encrypted});
         a = Auth(*s1, TCM_ORD_ECCDecrypt, params);
         return engine->Tcsip_ECCDecrypt(sm2Bind, uint32_t(encrypted.size()), encrypted.data(), &a, &out.size, &out.data);
       },
       0, TCM_ORD_ECCDecrypt,
       [&] {
         return Request(0xC2, TCM_ORD_ECCDecrypt, join({be32(ValueFromHeld(cache->GetTcmKeyHandle(sm2Bind))), params}),
                        {TrailerOf(Auth(*s1, TCM_ORD_ECCDecrypt, params))});
       },
       [&] {
         EXPECT_EQ(out.bytes(), plain);
         EXPECT_TRUE(s1->checkReply(TCM_ORD_ECCDecrypt, join({be32(out.size), plain}), HmacOf(a)));
         out.Reset();
       }},
      {"SM3_Update with 512 bytes sends them behind their count",
       [&] { return engine->Tcsip_SM3_Update(512, pacing.data()); }, 0, TCM_ORD_SCHUpdate,
       [&] { return Request(0xC1, TCM_ORD_SCHUpdate, join({be32(512), Bytes(512, 1)})); }, nullptr},
      {"SM3_Update with 513 bytes", [&] { return engine->Tcsip_SM3_Update(513, pacing.data()); },
       TCS_E_BAD_PARAMETER, TCM_ORD_SCHUpdate, nullptr, nullptr},
  };
  RunTable(cases);
}

}  // namespace
}  // namespace enginetest
