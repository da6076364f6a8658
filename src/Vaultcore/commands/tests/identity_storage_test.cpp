// ITCSIntegrity, ITCSIdentityKey, ITCSMigration and ITCSNonVolatileStorage rows against the
// simulated chip.
#include "engine_fixture.h"
#include "parties.h"

namespace enginetest {
namespace {

using namespace tcm;

// Runs each interface's rows through the fixture's table runner against a fresh owned simulated
// chip; the fixture's helpers are reused as they are.
class IdentityStorageTest : public EngineSimTest {};

// The rows share the locals below by reference and run in vector order, so a later row can read
// what an earlier row left: PcrRead compares against Extend's result, and Quote's composite holds
// that same value.
TEST_F(IdentityStorageTest, IntegrityInterfaceTable) {
  // The key the two successful Quote rows sign with, loaded under the storage master key; `signer`
  // is the engine's TCS handle for it.
  const uint32_t signer = LoadNewKey(0x10);
  // The chip's own handle for the signer, looked up through the cache; the expected request bytes
  // carry this value, not the TCS handle the engine was given.
  const uint32_t signerChip = ValueFromHeld(cache->GetTcmKeyHandle(signer));
  // `d` is extended into PCR 16; `anti` is the 32-byte nonce both Quote rows pass and the chip
  // must echo into the HMAC'd parameters.
  const Bytes d(32, 0xD1), anti(32, 0x61);
  // `out` receives Extend's new PCR value and stays alive for the PcrRead and Quote checks; `read`
  // receives each PcrRead.
  TCM_DIGEST out{}, read{};
  // A two-byte count of 3 followed by three mask bytes, with only the low bit of the last byte
  // set; five bytes in all.
  Bytes selection = join({be16(3), Bytes{0, 0, 1}});  // PCR 16
  // Nine bytes whose first five are the selection; the Quote2 row passes 9 as the size and expects
  // the request to carry only the five the selection's own count covers.
  Bytes target = join({selection, Bytes(4, 0xEE)});    // more bytes than the selection
  // The count claims 9 mask bytes but only 3 follow, so the selection would need 11 bytes while
  // only 5 are given; the engine must refuse before sending.
  Bytes overlong = join({be16(9), Bytes{0, 0, 1}});
  // `a` is handed to the engine, which overwrites it with the reply's auth; `b` keeps the same
  // trailer unchanged so the expected request can be rebuilt after the call.
  tdTCM_AUTH a{}, b{};
  // Points into the fixture's session deque, whose elements stay put as more are added, so the
  // check lambda can still verify the reply HMAC after run returns.
  Session* s = nullptr;
  // Both outputs are reset inside each check so the next row starts from the untouched marker.
  Out data, sig;

  // Each row: its name, the call, the result code it must give, the ordinal whose last logged
  // request is compared, the expected bytes (or none sent) and an optional extra check.
  std::vector<Case> cases = {
      {"Extend", [&] { return engine->Tcsip_Extend(16, Record<TCM_DIGEST>(d), &out); }, 0, TCM_ORD_Extend,
       [&] { return Request(0xC1, TCM_ORD_Extend, join({be32(16), d})); },
       [&] { EXPECT_EQ(Bytes(out.digest, out.digest + 32), crypto::sm3(join({Bytes(32, 0), d}))); }},
      {"PcrRead", [&] { return engine->Tcsip_PcrRead(16, &read); }, 0, TCM_ORD_PcrRead,
       [&] { return Request(0xC1, TCM_ORD_PcrRead, be32(16)); },
       [&] { EXPECT_EQ(Bytes(read.digest, read.digest + 32), Bytes(out.digest, out.digest + 32)); }},
      {"PcrRead of a PCR the chip has not: the digest as it was",
       [&] {
         // Filling the digest with 0x5A lets the check prove the engine left the caller's digest
         // alone when the chip refused.
         std::memset(&read, 0x5A, sizeof read);
         // The chip rejects index 24 with TCM_BADINDEX, but the request itself is still sent and
         // logged.
         return engine->Tcsip_PcrRead(24, &read);
       },
       TCM_BADINDEX, TCM_ORD_PcrRead, [&] { return Request(0xC1, TCM_ORD_PcrRead, be32(24)); },
       [&] { EXPECT_EQ(read.digest[0], 0x5A); }},
      {"Quote with the key's session: composite measured, signature, reply HMAC",
       [&] {
         // A session bound to the signer, opened through the engine's APCreate, so its HMAC key is
         // the key's usage secret.
         s = &KeySession(signer);
         // The HMAC covers the nonce then the selection, in the same order the engine writes them
         // after the chip handle.
         a = b = Auth(*s, TCM_ORD_Quote, join({anti, selection}));
         // The engine must send exactly the five selection bytes after the chip handle and nonce,
         // as the expected request shows.
         return engine->Tcsip_Quote(signer, Record<TCM_NONCE>(anti), uint32_t(selection.size()), selection.data(), &a, &data.size,
                                    &data.data, &sig.size, &sig.data);
       },
       0, TCM_ORD_Quote, [&] { return Request(0xC2, TCM_ORD_Quote, join({be32(signerChip), anti, selection}), {TrailerOf(b)}); },
       [&] {
         // The composite the engine returns: the selection, a four-byte length of 32, then PCR
         // 16's value, which is the digest Extend produced on this fresh chip.
         EXPECT_EQ(data.bytes(), join({selection, be32(32), Bytes(out.digest, out.digest + 32)}));
         // The reply HMAC covers the composite followed by the signature's four-byte length and
         // the signature.
         EXPECT_TRUE(s->checkReply(TCM_ORD_Quote, join({data.bytes(), be32(sig.size), sig.bytes()}), HmacOf(a)));
         // Reset frees the task memory the engine allocated and restores the untouched marker for
         // the next rows.
         data.Reset();
         sig.Reset();
       }},
      {"Quote2 sends the selection only, whatever pcrTargetSize says",
       [&] {
         // A new key session is opened for each row because every row ends with CloseAll
         // terminating all sessions.
         s = &KeySession(signer);
         // The HMAC is over `selection`, not `target`: only if the engine trims to the selection's
         // own length does the chip accept this trailer.
         a = b = Auth(*s, TCM_ORD_Quote2, join({anti, selection}));
         // Given target's full size (9), while the engine is expected to send only the first five
         // bytes.
         return engine->Tcsip_Quote2(signer, Record<TCM_NONCE>(anti), uint32_t(target.size()), target.data(), &a, &data.size,
                                     &data.data, &sig.size, &sig.data);
       },
       0, TCM_ORD_Quote2, [&] { return Request(0xC2, TCM_ORD_Quote2, join({be32(signerChip), anti, selection}), {TrailerOf(b)}); },
       [&] {
         // A 64-byte signature from the signer.
         EXPECT_EQ(sig.size, 64u);
         EXPECT_TRUE(s->checkReply(TCM_ORD_Quote2, join({data.bytes(), be32(sig.size), sig.bytes()}), HmacOf(a)));
         data.Reset();
         sig.Reset();
       }},
      {"Quote2 whose selection claims more than pcrTarget holds",
       [&] {
         // No auth and an overlong selection: the engine returns TCS_E_BAD_PARAMETER and no Quote2
         // request reaches the chip.
         return engine->Tcsip_Quote2(signer, Record<TCM_NONCE>(anti), uint32_t(overlong.size()), overlong.data(), nullptr, &data.size,
                                     &data.data, &sig.size, &sig.data);
       },
       TCS_E_BAD_PARAMETER, TCM_ORD_Quote2, nullptr, nullptr},
  };
  // Each row clears the simulator log first, so the request compared is the one that row caused.
  RunTable(cases);
}

// Covers identity making, three activation paths and the endorsement credential, with rows relying
// on earlier ones: the identity key made in row two is loaded in row three, and the credential
// written is then read back.
TEST_F(IdentityStorageTest, IdentityInterfaceTable) {
  // The template for the identity key; `credential` is both the blob the authority encrypts and
  // the value written to and read back from the chip.
  const Bytes label(32, 0x1D), credential(100, 0xCE), tmpl = simtest::keyTemplate(0x12);
  // `a` and `b` go to the engine and come back holding the replies' auths; `sentA` and `sentB`
  // keep the trailers as sent.
  tdTCM_AUTH a{}, b{}, sentA{}, sentB{};
  Session* s1 = nullptr;
  Session* s2 = nullptr;
  // `key` holds the identity key blob MakeIdentity returns; it is never reset because the next row
  // loads it and reads its public structure.
  Out key, binding, cred;
  // `identityAuth` is filled by the two-session MakeIdentity row; `none` stays all zero and is
  // only passed through as ActivatePEK's second secret.
  TCM_AUTHDATA identityAuth{}, none{};
  // Forty bytes the chip cannot open, reused as an input blob by the failing rows.
  Bytes params, junk(40, 0x11);
  // The endorsement key as the authority knows it: its public key structure and point.
  Out ek;
  // An owner session is needed before the table: OwnerReadInternalPub is authorized by the owner
  // secret.
  Session* o = &OwnerSession();
  tdTCM_AUTH ekAuth = Auth(*o, TCM_ORD_OwnerReadInternalPub, be32(TCM_KH_EK));
  // ASSERT stops the test here, since every activation row needs the endorsement key's public
  // part.
  ASSERT_EQ(engine->Tcsip_OwnerReadInternalPub(HeldFromValue(TCM_KH_EK), &ekAuth, &ek.size, &ek.data), 0u);
  // `ekStruct` is the whole public structure the chip returned; `ekPub` is its last 65 bytes, the
  // point the authority encrypts to.
  const Bytes ekStruct = ek.bytes(), ekPub(ekStruct.end() - 65, ekStruct.end());
  // Ends the owner session now; its handle becomes 0 so the table's own CloseAll calls skip it.
  CloseAll();
  // A fresh random 16-byte symmetric key for the authority's blobs, and a fixed usage secret given
  // to the PEK.
  const Bytes symKey = crypto::random(16), pekSecret(32, 0x9E);
  // The template passed to ActivatePEK for the new PEK.
  Bytes bindTmpl = simtest::keyTemplate(0x14);
  Bytes asym, pekPriv, pekPub, pekSym;
  // The TCS handle of the identity key once the third row loads it; the fourth row reuses it.
  uint32_t idKey = 0;
  TCM_AUTHDATA pekUsage{};
  // Receives the symmetric key structure or PEK blob each activation row returns; reset after each
  // success.
  Out sym;

  // Rows run in the order below.
  std::vector<Case> cases = {
      {"MakeIdentity given only the storage master key's session",
       [&] {
         // Only one auth is given (the second pointer is null), so the engine refuses with
         // TCS_E_BAD_PARAMETER and sends nothing.
         a = tdTCM_AUTH{};
         return engine->Tcsip_MakeIdentity(identityAuth, Record<TCM_DIGEST>(label), uint32_t(tmpl.size()),
                                           const_cast<uint8_t*>(tmpl.data()), &a, nullptr, &key.size, &key.data, &binding.size,
                                           &binding.data);
       },
       TCS_E_BAD_PARAMETER, TCM_ORD_MakeIdentity, nullptr, nullptr},
      {"MakeIdentity with both sessions: 74 + n + 72 bytes, key measured, binding",
       [&] {
         // MakeIdentity needs both the storage master key's session and the owner's, in that order
         // in the request.
         s1 = &SmkSession();
         s2 = &OwnerSession();
         // The identity key's usage secret encrypted under the owner session, as the chip expects
         // it.
         identityAuth = Record<TCM_AUTHDATA>(s2->encryptSecret(KeySecret()));
         // The parameters both HMACs cover: the same encrypted secret, the label, then the
         // template; the request's body is exactly these bytes.
         params = join({s2->encryptSecret(KeySecret()), label, tmpl});
         a = sentA = Auth(*s1, TCM_ORD_MakeIdentity, params);
         // Both trailers are computed over identical parameters; only the session and its secret
         // differ.
         b = sentB = Auth(*s2, TCM_ORD_MakeIdentity, params);
         return engine->Tcsip_MakeIdentity(identityAuth, Record<TCM_DIGEST>(label), uint32_t(tmpl.size()),
                                           const_cast<uint8_t*>(tmpl.data()), &a, &b, &key.size, &key.data, &binding.size,
                                           &binding.data);
       },
       0, TCM_ORD_MakeIdentity, [&] { return Request(0xC3, TCM_ORD_MakeIdentity, params, {TrailerOf(sentA), TrailerOf(sentB)}); },
       [&] {
         // The binding is a 64-byte signature.
         EXPECT_EQ(binding.size, 64u);
         // What both reply HMACs cover: the key blob as returned, then the binding's four-byte
         // length and the binding.
         Bytes outputs = join({key.bytes(), be32(binding.size), binding.bytes()});
         EXPECT_TRUE(s1->checkReply(TCM_ORD_MakeIdentity, outputs, HmacOf(a)));
         EXPECT_TRUE(s2->checkReply(TCM_ORD_MakeIdentity, outputs, HmacOf(b)));
       }},
      {"ActivateTCMIdentity with both sessions: the symmetric key structure that opens the authority's credential",
       [&] {
         // Loads the identity key made by the previous row under the storage master key; this row
         // fails if that row did.
         idKey = LoadBlob(key.bytes());
         s1 = &KeySession(idKey);
         s2 = &OwnerSession();
         // The authority's blob: the symmetric key encrypted to the endorsement point and bound to
         // the identity key's public structure, so the chip releases it only for that key.
         asym = simtest::CertAuthority::asymBlob(ekPub, symKey, simtest::pubStructOf(key.bytes()));
         // The parameters are the blob with a four-byte length in front; the engine adds the chip
         // handle ahead of them.
         params = join({be32(uint32_t(asym.size())), asym});
         a = sentA = Auth(*s1, TCM_ORD_ActivateIdentity, params);
         b = sentB = Auth(*s2, TCM_ORD_ActivateIdentity, params);
         // The identity key's session comes first and the owner's second, matching the trailer
         // order the request must show.
         return engine->Tcsip_ActivateTCMIdentity(idKey, uint32_t(asym.size()), asym.data(), &a, &b, &sym.size, &sym.data);
       },
       0, TCM_ORD_ActivateIdentity,
       [&] {
         // The chip handle is looked up when the expected bytes are built, after the run has
         // loaded the key.
         return Request(0xC3, TCM_ORD_ActivateIdentity, join({be32(ValueFromHeld(cache->GetTcmKeyHandle(idKey))), params}),
                        {TrailerOf(sentA), TrailerOf(sentB)});
       },
       [&] {
         // The returned structure: a four-byte 12, two two-byte fields 8 and 16, then the 16 bytes
         // of `symKey`.
         EXPECT_EQ(sym.bytes(), join({be32(12), be16(8), be16(16), symKey}));
         EXPECT_TRUE(s1->checkReply(TCM_ORD_ActivateIdentity, sym.bytes(), HmacOf(a)));
         EXPECT_TRUE(s2->checkReply(TCM_ORD_ActivateIdentity, sym.bytes(), HmacOf(b)));
         Bytes opened;
         // Proves the structure is usable: the authority's credential encrypted with `symKey`
         // opens to the original bytes.
         EXPECT_TRUE(simtest::CertAuthority::openSymBlob(sym.bytes(), simtest::CertAuthority::symBlob(symKey, credential), opened));
         EXPECT_EQ(opened, credential);
         sym.Reset();
       }},
      {"ActivateTCMIdentity of a blob meant for the endorsement key: nothing copied",
       [&] {
         // The same identity key, but the blob is bound to the endorsement key's own structure,
         // which the chip refuses for an identity.
         s1 = &KeySession(idKey);
         s2 = &OwnerSession();
         asym = simtest::CertAuthority::asymBlob(ekPub, symKey, ekStruct);
         params = join({be32(uint32_t(asym.size())), asym});
         a = sentA = Auth(*s1, TCM_ORD_ActivateIdentity, params);
         b = sentB = Auth(*s2, TCM_ORD_ActivateIdentity, params);
         // The request is still sent in full; the chip returns TCM_BAD_PARAMETER.
         return engine->Tcsip_ActivateTCMIdentity(idKey, uint32_t(asym.size()), asym.data(), &a, &b, &sym.size, &sym.data);
       },
       TCM_BAD_PARAMETER, TCM_ORD_ActivateIdentity,
       [&] {
         return Request(0xC3, TCM_ORD_ActivateIdentity, join({be32(ValueFromHeld(cache->GetTcmKeyHandle(idKey))), params}),
                        {TrailerOf(sentA), TrailerOf(sentB)});
       },
       [&] {
         // On the chip's refusal the engine neither allocates nor writes the output.
         EXPECT_TRUE(sym.untouched());
         // Both auths come back exactly as sent: no reply HMAC is copied into them on failure.
         EXPECT_EQ(HmacOf(a), HmacOf(sentA));
         EXPECT_EQ(HmacOf(b), HmacOf(sentB));
       }},
      {"ActivatePEKCert with the owner session: the symmetric key structure that opens the certificate",
       [&] {
         // ActivatePEKCert needs only the owner session, so the request carries one trailer and
         // tag 0xC2.
         s1 = &OwnerSession();
         // Here the blob bound to the endorsement key's structure is the valid case.
         asym = simtest::CertAuthority::asymBlob(ekPub, symKey, ekStruct);
         params = join({be32(uint32_t(asym.size())), asym});
         a = sentA = Auth(*s1, TCM_ORD_ActivatePEKCert, params);
         return engine->Tcsip_ActivatePEKCert(uint32_t(asym.size()), asym.data(), &a, &sym.size, &sym.data);
       },
       0, TCM_ORD_ActivatePEKCert, [&] { return Request(0xC2, TCM_ORD_ActivatePEKCert, params, {TrailerOf(sentA)}); },
       [&] {
         // Same layout as the identity case: 12, 8, 16, then `symKey`.
         EXPECT_EQ(sym.bytes(), join({be32(12), be16(8), be16(16), symKey}));
         EXPECT_TRUE(s1->checkReply(TCM_ORD_ActivatePEKCert, sym.bytes(), HmacOf(a)));
         Bytes opened;
         EXPECT_TRUE(simtest::CertAuthority::openSymBlob(sym.bytes(), simtest::CertAuthority::symBlob(symKey, credential), opened));
         EXPECT_EQ(opened, credential);
         sym.Reset();
       }},
      {"ActivatePEK with both sessions: the PEK's blob, which loads and decrypts for the authority's public key",
       [&] {
         // A fresh SM2 pair whose private part the authority sends, wrapped in `symKey`; `pekPub`
         // is kept to check the returned blob and to encrypt to it.
         EXPECT_TRUE(crypto::sm2Generate(pekPriv, pekPub));
         // `symKey` travels to the chip encrypted to the endorsement point, bound to its
         // structure.
         asym = simtest::CertAuthority::asymBlob(ekPub, symKey, ekStruct);
         pekSym = simtest::CertAuthority::symBlob(symKey, pekPriv);
         s1 = &SmkSession();
         s2 = &OwnerSession();
         // The PEK's usage secret encrypted under the owner session.
         pekUsage = Record<TCM_AUTHDATA>(s2->encryptSecret(pekSecret));
         // Parameter order both HMACs and the request use: encrypted secret, template,
         // length-prefixed wrapped private key, length-prefixed asymmetric blob.
         params = join({s2->encryptSecret(pekSecret), bindTmpl, be32(uint32_t(pekSym.size())), pekSym, be32(uint32_t(asym.size())), asym});
         a = sentA = Auth(*s1, TCM_ORD_ActivatePEK, params);
         b = sentB = Auth(*s2, TCM_ORD_ActivatePEK, params);
         // `none` is passed as the second secret exactly as it stands (all zero); the parameters
         // above do not include it.
         return engine->Tcsip_ActivatePEK(pekUsage, none, uint32_t(bindTmpl.size()), bindTmpl.data(), uint32_t(pekSym.size()),
                                          pekSym.data(), uint32_t(asym.size()), asym.data(), &a, &b, &sym.size, &sym.data);
       },
       0, TCM_ORD_ActivatePEK, [&] { return Request(0xC3, TCM_ORD_ActivatePEK, params, {TrailerOf(sentA), TrailerOf(sentB)}); },
       [&] {
         // Both reply HMACs cover only the returned key blob.
         EXPECT_TRUE(s1->checkReply(TCM_ORD_ActivatePEK, sym.bytes(), HmacOf(a)));
         EXPECT_TRUE(s2->checkReply(TCM_ORD_ActivatePEK, sym.bytes(), HmacOf(b)));
         // The blob's public part must be the key the test generated, not one the chip made up.
         EXPECT_EQ(simtest::splitKey(sym.bytes()).pub, pekPub);
         // Loading under the storage master key shows the chip accepts the blob as its own.
         const uint32_t pek = LoadBlob(sym.bytes());
         sym.Reset();
         // The message is encrypted to `pekPub` by the test client, outside the chip.
         const Bytes message = {'p', 'e', 'k'}, sealedMessage = simtest::sm2Encrypt(pekPub, message);
         // The PEK's usage secret authorizes the decryption.
         Session& k = PlainSession(pekSecret);
         Bytes decryptParams = join({be32(uint32_t(sealedMessage.size())), sealedMessage});
         tdTCM_AUTH d = Auth(k, TCM_ORD_ECCDecrypt, decryptParams);
         Out plain;
         // A successful decrypt shows the loaded blob holds the private half the authority sent.
         EXPECT_EQ(engine->Tcsip_ECCDecrypt(pek, uint32_t(sealedMessage.size()), const_cast<uint8_t*>(sealedMessage.data()), &d,
                                            &plain.size, &plain.data),
                   0u);
         EXPECT_EQ(plain.bytes(), message);
       }},
      {"WriteEKCredential", [&] { return engine->Tcsip_WriteEKCredential(uint32_t(credential.size()), const_cast<uint8_t*>(credential.data())); },
       0, TCM_ORD_WriteEKCredential,
       [&] { return Request(0xC1, TCM_ORD_WriteEKCredential, join({be32(uint32_t(credential.size())), credential})); }, nullptr},
      {"GetEKCredential without the owner session sends 10 bytes", [&] { return engine->Tcsip_GetEKCredential(nullptr, &cred.size, &cred.data); },
       0, TCM_ORD_GetEKCredential, [&] { return Request(0xC1, TCM_ORD_GetEKCredential, {}); },
       [&] {
         // Reads back the 100 bytes the WriteEKCredential row stored; without an auth the request
         // is the 10-byte header alone.
         EXPECT_EQ(cred.bytes(), credential);
         cred.Reset();
       }},
      {"GetEKCredential with the owner session",
       [&] {
         // The same read with an owner session, so tag 0xC2 and one trailer with empty parameters.
         s1 = &OwnerSession();
         a = sentA = Auth(*s1, TCM_ORD_GetEKCredential, {});
         return engine->Tcsip_GetEKCredential(&a, &cred.size, &cred.data);
       },
       0, TCM_ORD_GetEKCredential, [&] { return Request(0xC2, TCM_ORD_GetEKCredential, {}, {TrailerOf(sentA)}); },
       [&] {
         EXPECT_EQ(cred.bytes(), credential);
         // The reply HMAC covers the credential with its four-byte length in front.
         EXPECT_TRUE(s1->checkReply(TCM_ORD_GetEKCredential, join({be32(cred.size), credential}), HmacOf(a)));
       }},
      {"ActivateTCMIdentity under an unknown key",
       [&] { return engine->Tcsip_ActivateTCMIdentity(0x8000FFFF, 4, junk.data(), nullptr, nullptr, &key.size, &key.data); },
       TCS_E_INVALID_KEY_HANDLE, TCM_ORD_ActivateIdentity, nullptr, nullptr},
      {"ActivatePEKCert of a blob the chip cannot open",
       [&] {
         // A valid owner session and junk input: the chip refuses with TCM_DECRYPT_ERROR after
         // checking the HMAC.
         s1 = &OwnerSession();
         a = sentA = Auth(*s1, TCM_ORD_ActivatePEKCert, join({be32(uint32_t(junk.size())), junk}));
         // `cred` still holds the credential from the earlier read; the row checks only that the
         // auth is left as sent.
         return engine->Tcsip_ActivatePEKCert(uint32_t(junk.size()), junk.data(), &a, &cred.size, &cred.data);
       },
       TCM_DECRYPT_ERROR, TCM_ORD_ActivatePEKCert,
       [&] { return Request(0xC2, TCM_ORD_ActivatePEKCert, join({be32(uint32_t(junk.size())), junk}), {TrailerOf(sentA)}); },
       [&] { EXPECT_EQ(HmacOf(a), HmacOf(sentA)); }},
      {"ActivatePEK given only the storage master key's session",
       [&] {
         // One auth for a command needing two: rejected before sending, whatever the other inputs
         // are.
         a = tdTCM_AUTH{};
         return engine->Tcsip_ActivatePEK(none, none, 0, nullptr, 0, nullptr, 0, nullptr, &a, nullptr, &key.size, &key.data);
       },
       TCS_E_BAD_PARAMETER, TCM_ORD_ActivatePEK, nullptr, nullptr},
  };
  // Runs the rows against the single owned chip set up by the fixture.
  RunTable(cases);
}

// Creates a migration ticket, exports a migratable key toward a second chip's storage key,
// converts it there, and signs with it there to prove the same key moved.
TEST_F(IdentityStorageTest, MigrationInterfaceTable) {
  Bytes bindBlob;
  // A key whose public structure serves as a migration destination; its blob is kept to read that
  // structure.
  const uint32_t bind = LoadNewKey(0x14, &bindBlob);
  // `junk` is sixteen bytes the failing CreateMigrationBlob rows pass as the encrypted part.
  const Bytes migrationKey = simtest::pubStructOf(bindBlob), junk(16, 0x22);
  tdTCM_AUTH a{}, sent{};
  Session* s = nullptr;
  // `ticket` holds the first ticket for the later failing rows; `out` and `out2` receive
  // CreateMigrationBlob's two outputs.
  Out ticket, out, out2;

  // The round trip: a second chip with a state file of its own and an engine of its own; the
  // fixture's engine and cache point at it while `onSecond` runs.
  tcmtest::NativeSim second;
  // A separate simulator, started and owned independently of the fixture's.
  ASSERT_TRUE(second.Start());
  ASSERT_TRUE(second.TakeOwnership());
  std::unique_ptr<KeyCache> secondCache = std::make_unique<KeyCache>(second.Transmit());
  // This engine talks to the second chip directly, without the fixture's answer-dropping wrapper.
  std::unique_ptr<TestEngine> secondEngine = std::make_unique<TestEngine>(second.Transmit(), *secondCache);
  // Helpers such as LoadBlob, Open and SignWith use `engine` and `cache`, so swapping the pointers
  // sends them to the second chip while `f` runs.
  auto onSecond = [&](const std::function<void()>& f) {
    std::swap(engine, secondEngine);
    std::swap(cache, secondCache);
    f();
    // Sessions opened on the second chip must be ended there, before the swap back; CloseAll
    // zeroes their handles so later calls skip them.
    CloseAll();
    std::swap(engine, secondEngine);
    std::swap(cache, secondCache);
  };
  // The destination storage key lives on the second chip; `mek` is its public structure, which the
  // first chip's owner authorizes below.
  const Bytes mekBlob = second.CreateKey(TCM_KH_SMK, 0x11), mek = simtest::pubStructOf(mekBlob), migrationSecret(32, 0x6D);
  ASSERT_FALSE(mekBlob.empty());
  // A migratable signing key on this chip, made through the engine.
  Bytes migratable;
  {
    // Made through this engine under the storage master key, with both usage and migration secrets
    // encrypted under the SMK session.
    Session& p = SmkSession();
    Bytes tmpl = simtest::keyTemplate(0x10, {}, 0x2);
    TCM_AUTHDATA usage = Record<TCM_AUTHDATA>(p.encryptSecret(KeySecret()));
    TCM_AUTHDATA migration = Record<TCM_AUTHDATA>(p.encryptSecret(migrationSecret));
    // The HMAC covers the encrypted usage secret, the encrypted migration secret, then the
    // template, in that order.
    tdTCM_AUTH pa = Auth(p, TCM_ORD_CreateWrapKey, join({p.encryptSecret(KeySecret()), p.encryptSecret(migrationSecret), tmpl}));
    ASSERT_EQ(engine->Tcsip_CreateWrapKey(SmkHandle(), usage, migration, uint32_t(tmpl.size()), tmpl.data(), &pa, &out.size, &out.data), 0u);
    // The migratable key's full blob, kept for exporting and later for rebuilding on the second
    // chip.
    migratable = out.bytes();
    out.Reset();
    CloseAll();
  }
  // Only the blob's encrypted part goes to CreateMigrationBlob.
  Bytes enc = simtest::splitKey(migratable).encData, params, migrated, encSymKey;
  Out secondTicket;
  tdTCM_AUTH b{}, sentB{};
  Session* s2 = nullptr;

  // Rows depend on earlier ones: the tickets feed CreateMigrationBlob, whose outputs feed the
  // conversion on the second chip.
  std::vector<Case> cases = {
      {"AuthorizeMigrationKey with the owner session: the ticket is the rest of the answer",
       [&] {
         s = &OwnerSession();
         // The HMAC covers the two-byte scheme 1 and the destination key's public structure.
         a = sent = Auth(*s, TCM_ORD_AuthorizeMigrationKey, join({be16(1), migrationKey}));
         return engine->Tcsip_AuthorizeMigrationKey(1, uint32_t(migrationKey.size()), const_cast<uint8_t*>(migrationKey.data()), &a,
                                                    &ticket.size, &ticket.data);
       },
       0, TCM_ORD_AuthorizeMigrationKey,
       [&] { return Request(0xC2, TCM_ORD_AuthorizeMigrationKey, join({be16(1), migrationKey}), {TrailerOf(sent)}); },
       [&] {
         // The ticket is whatever follows the result in the answer: for a destination structure of
         // n bytes, n + 2 + 32 bytes.
         EXPECT_EQ(ticket.size, migrationKey.size() + 2 + 32);
         // The reply HMAC covers the ticket alone.
         EXPECT_TRUE(s->checkReply(TCM_ORD_AuthorizeMigrationKey, ticket.bytes(), HmacOf(a)));
       }},
      {"ConvertMigrationBlob under an unknown parent",
       [&] {
         // The parent handle is not in the cache, so the engine returns TCS_E_INVALID_KEY_HANDLE
         // before anything reaches the chip.
         return engine->Tcsip_ConvertMigrationBlob(0x8000FFFF, bind, 0, nullptr, 0, nullptr, nullptr, nullptr, &out.size, &out.data);
       },
       TCS_E_INVALID_KEY_HANDLE, TCM_ORD_ConvertMigrationBlob, nullptr, nullptr},
      {"CreateMigrationBlob given only the parent's session",
       [&] {
         // Only the parent's auth is given: the engine refuses with TCS_E_BAD_PARAMETER and sends
         // nothing.
         a = tdTCM_AUTH{};
         return engine->Tcsip_CreateMigrationBlob(SmkHandle(), 1, ticket.size, ticket.data, uint32_t(junk.size()),
                                                  const_cast<uint8_t*>(junk.data()), &a, nullptr, &out.size, &out.data, &out2.size,
                                                  &out2.data);
       },
       TCS_E_BAD_PARAMETER, TCM_ORD_CreateMigrationBlob, nullptr, nullptr},
      {"CreateMigrationBlob given only the entity's session sends it as the one trailer",
       [&] {
         // With only the entity's session, the engine sends that one trailer under tag 0xC2; the
         // chip answers TCM_AUTHFAIL.
         s = &PlainSession(Bytes(32, 0));
         a = sent = Auth(*s, TCM_ORD_CreateMigrationBlob, join({be16(1), ticket.bytes(), be32(uint32_t(junk.size())), junk}));
         return engine->Tcsip_CreateMigrationBlob(SmkHandle(), 1, ticket.size, ticket.data, uint32_t(junk.size()),
                                                  const_cast<uint8_t*>(junk.data()), nullptr, &a, &out.size, &out.data, &out2.size,
                                                  &out2.data);
       },
       TCM_AUTHFAIL, TCM_ORD_CreateMigrationBlob,
       [&] {
         // The parent appears in the request as the chip's storage master key handle.
         return Request(0xC2, TCM_ORD_CreateMigrationBlob,
                        join({be32(TCM_KH_SMK), be16(1), ticket.bytes(), be32(uint32_t(junk.size())), junk}), {TrailerOf(sent)});
       },
       [&] { EXPECT_TRUE(out.untouched() && out2.untouched()); }},
      {"AuthorizeMigrationKey for the second chip's storage key",
       [&] {
         // A second ticket, this time for the second chip's storage key, which the export below
         // targets.
         s = &OwnerSession();
         a = sent = Auth(*s, TCM_ORD_AuthorizeMigrationKey, join({be16(1), mek}));
         return engine->Tcsip_AuthorizeMigrationKey(1, uint32_t(mek.size()), const_cast<uint8_t*>(mek.data()), &a, &secondTicket.size,
                                                    &secondTicket.data);
       },
       0, TCM_ORD_AuthorizeMigrationKey,
       [&] { return Request(0xC2, TCM_ORD_AuthorizeMigrationKey, join({be16(1), mek}), {TrailerOf(sent)}); },
       [&] { EXPECT_TRUE(s->checkReply(TCM_ORD_AuthorizeMigrationKey, secondTicket.bytes(), HmacOf(a))); }},
      {"CreateMigrationBlob with both sessions: the migrated private part and the encrypted key",
       [&] {
         // Parent session first, migration secret session second, matching the trailer order in
         // the expected request.
         s = &SmkSession();
         s2 = &PlainSession(migrationSecret);
         // The parameters both HMACs cover: scheme, ticket, length-prefixed encrypted part.
         params = join({be16(1), secondTicket.bytes(), be32(uint32_t(enc.size())), enc});
         a = sent = Auth(*s, TCM_ORD_CreateMigrationBlob, params);
         b = sentB = Auth(*s2, TCM_ORD_CreateMigrationBlob, params);
         return engine->Tcsip_CreateMigrationBlob(SmkHandle(), 1, secondTicket.size, secondTicket.data, uint32_t(enc.size()), enc.data(),
                                                  &a, &b, &out.size, &out.data, &out2.size, &out2.data);
       },
       0, TCM_ORD_CreateMigrationBlob,
       [&] { return Request(0xC3, TCM_ORD_CreateMigrationBlob, join({be32(TCM_KH_SMK), params}), {TrailerOf(sent), TrailerOf(sentB)}); },
       [&] {
         // The encrypted symmetric key comes back as 113 bytes.
         EXPECT_EQ(out2.size, 113u);
         // Both outputs are length-prefixed in the data the reply HMACs cover.
         Bytes outputs = join({be32(out.size), out.bytes(), be32(out2.size), out2.bytes()});
         EXPECT_TRUE(s->checkReply(TCM_ORD_CreateMigrationBlob, outputs, HmacOf(a)));
         EXPECT_TRUE(s2->checkReply(TCM_ORD_CreateMigrationBlob, outputs, HmacOf(b)));
         // Saved for the conversion row before the outputs are freed.
         migrated = out.bytes();
         encSymKey = out2.bytes();
         out.Reset();
         out2.Reset();
       }},
      // Sent to the second chip: none of it reaches this one; its log is checked instead.
      {"ConvertMigrationBlob on the second chip: the private part the original blob loads with there",
       [&] {
         // Set inside the lambda and returned to RunTable, which compares it with 0.
         uint32_t rc = 0;
         onSecond([&] {
           // The destination key is loaded on the second chip through the swapped-in engine.
           const uint32_t mekTcs = LoadBlob(mekBlob);
           Session& p = SmkSession();
           // Conversion needs sessions for both the second chip's storage master key and the
           // destination key.
           Session& m = KeySession(mekTcs);
           params = join({be32(uint32_t(migrated.size())), migrated, be32(uint32_t(encSymKey.size())), encSymKey});
           a = sent = Auth(p, TCM_ORD_ConvertMigrationBlob, params);
           b = sentB = Auth(m, TCM_ORD_ConvertMigrationBlob, params);
           // The request goes to the second chip; the first chip's log, which RunTable checks,
           // sees no ConvertMigrationBlob, so this row expects none there.
           rc = engine->Tcsip_ConvertMigrationBlob(SmkHandle(), mekTcs, uint32_t(migrated.size()), migrated.data(),
                                                   uint32_t(encSymKey.size()), encSymKey.data(), &a, &b, &out.size, &out.data);
           // On failure the checks below are skipped and RunTable reports the code.
           if (rc != 0) return;
           // The second chip's log is read here, since the table runner looks only at the
           // fixture's chip.
           Bytes logged;
           for (const tcmtest::LoggedCommand& c : second.Log())
             if (c.ordinal == TCM_ORD_ConvertMigrationBlob) logged = c.request;
           // The request must carry the storage master key handle, the destination key's chip
           // handle, then the parameters and both trailers.
           EXPECT_EQ(tcm::toHex(logged),
                     tcm::toHex(Request(0xC3, TCM_ORD_ConvertMigrationBlob,
                                        join({be32(TCM_KH_SMK), be32(ValueFromHeld(cache->GetTcmKeyHandle(mekTcs))), params}),
                                        {TrailerOf(sent), TrailerOf(sentB)})));
           // Both reply HMACs cover the converted private part with its length in front.
           Bytes outputs = join({be32(out.size), out.bytes()});
           EXPECT_TRUE(p.checkReply(TCM_ORD_ConvertMigrationBlob, outputs, HmacOf(a)));
           EXPECT_TRUE(m.checkReply(TCM_ORD_ConvertMigrationBlob, outputs, HmacOf(b)));
           // The original migratable blob with its encrypted part replaced by the converted one,
           // loaded on the second chip.
           const uint32_t moved = LoadBlob(simtest::withEncData(migratable, out.bytes()));
           const Bytes value = crypto::random(32);
           Bytes sig;
           // Signs a random value on the second chip with the moved key's usage secret.
           EXPECT_EQ(SignWith(moved, KeySecret(), value, &sig), 0u);
           // Verifies against the public key from the first chip's blob: the same key now works on
           // the second chip.
           EXPECT_TRUE(crypto::sm2VerifyRaw(simtest::splitKey(migratable).pub, value, sig));
           // Frees the converted part while the second engine is still current.
           out.Reset();
         });
         // The fixture's engine and cache are back in place by this point.
         return rc;
       },
       0, TCM_ORD_ConvertMigrationBlob, nullptr, nullptr},
  };
  // Runs the rows in order against the fixture's chip.
  RunTable(cases);
}

// Defines area 7, writes and reads it with and without auth, then releases it; the values read
// depend on the writes of earlier rows.
TEST_F(IdentityStorageTest, NonVolatileStorageTable) {
  // The same information block appears twice in each public structure below.
  const Bytes info = join({be16(6), Bytes{1, 1}, be16(3), Bytes(3, 0), be16(3), Bytes(3, 0), Bytes(64, 0)});
  // Defines index 7; the last four bytes, 64, are the size of the area.
  Bytes pub = join({be16(0x18), be32(7), info, info, be16(0x17), be32(0), Bytes(3, 0), be32(64)});
  Bytes params, bytes3 = {1, 2, 3}, one = {9}, seven = {7};
  // The same structure with a size of 0, which the last row uses to release the area.
  Bytes release = join({be16(0x18), be32(7), info, info, be16(0x17), be32(0), Bytes(3, 0), be32(0)});
  tdTCM_AUTH a{}, sent{};
  Session* s = nullptr;
  TCM_AUTHDATA encAuth{};
  // The size passed in and, on success, the size read back.
  uint32_t size = 0;
  Out read;

  std::vector<Case> cases = {
      {"ReadValue of an index the chip has not: the 22 bytes, sizes as they were",
       [&] {
         // Index 1 was never defined; size is set to 16 so the check can see it unchanged.
         size = 16;
         return engine->Tcsip_ReadValue(1, 0, &size, nullptr, &read.data);
       },
       TCM_BADINDEX, TCM_ORD_NV_ReadValue,
       [&] {
         // Written out byte by byte: a 10-byte header whose length field is 0x16 = 22, then index
         // 1, offset 0 and size 16, each as four big-endian bytes.
         return Bytes{0, 0xC1, 0, 0, 0, 0x16, 0, 0, 0x80, 0xCF, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x10};
       },
       [&] {
         // On TCM_BADINDEX the engine leaves both the size and the output pointer as the caller
         // had them.
         EXPECT_EQ(size, 16u);
         EXPECT_EQ(read.data, Out::Untouched());
       }},
      {"DefineOrReleaseSpace with the owner session",
       [&] {
         s = &OwnerSession();
         // The area's secret, encrypted under the owner session; the same encrypted bytes follow
         // the public structure in the parameters.
         encAuth = Record<TCM_AUTHDATA>(s->encryptSecret(Bytes(32, 0x55)));
         params = join({pub, s->encryptSecret(Bytes(32, 0x55))});
         a = sent = Auth(*s, TCM_ORD_NV_DefineOrReleaseSpace, params);
         // The area is defined here; every later row relies on it.
         return engine->Tcsip_DefineOrReleaseSpace(uint32_t(pub.size()), pub.data(), encAuth, &a);
       },
       0, TCM_ORD_NV_DefineOrReleaseSpace, [&] { return Request(0xC2, TCM_ORD_NV_DefineOrReleaseSpace, params, {TrailerOf(sent)}); },
       [&] { EXPECT_TRUE(s->checkReply(TCM_ORD_NV_DefineOrReleaseSpace, {}, HmacOf(a))); }},
      {"WriteValue without a session", [&] { return engine->Tcsip_WriteValue(7, 4, 3, bytes3.data(), nullptr); }, 0,
       TCM_ORD_NV_WriteValue, [&] { return Request(0xC1, TCM_ORD_NV_WriteValue, join({be32(7), be32(4), be32(3), bytes3})); }, nullptr},
      {"NV_WriteValue through the OutBuffer answer", [&] { return engine->Tcsip_NV_WriteValue(7, 8, 1, one.data(), nullptr); }, 0,
       TCM_ORD_NV_WriteValue, [&] { return Request(0xC1, TCM_ORD_NV_WriteValue, join({be32(7), be32(8), be32(1), one})); }, nullptr},
      {"ReadValue",
       [&] {
         size = 6;
         // Reads offset 3 for 6 bytes after the unauthorized writes put 1, 2, 3 at offset 4 and 9
         // at offset 8.
         return engine->Tcsip_ReadValue(7, 3, &size, nullptr, &read.data);
       },
       0, TCM_ORD_NV_ReadValue, [&] { return Request(0xC1, TCM_ORD_NV_ReadValue, join({be32(7), be32(3), be32(6)})); },
       [&] {
         // Offsets 3 to 8: 3 and 7 were never written and read 0xFF, 4 to 6 hold 1, 2, 3, and 8
         // holds 9.
         EXPECT_EQ(Bytes(read.data, read.data + size), (Bytes{0xFF, 1, 2, 3, 0xFF, 9}));
         read.Reset();
       }},
      {"NV_ReadValue",
       [&] {
         size = 6;
         // The NV_ variant must send the same request and give the same bytes.
         return engine->Tcsip_NV_ReadValue(7, 3, &size, nullptr, &read.data);
       },
       0, TCM_ORD_NV_ReadValue, [&] { return Request(0xC1, TCM_ORD_NV_ReadValue, join({be32(7), be32(3), be32(6)})); },
       [&] {
         EXPECT_EQ(Bytes(read.data, read.data + size), (Bytes{0xFF, 1, 2, 3, 0xFF, 9}));
         read.Reset();
       }},
      {"ReadValue of 0 bytes: size 0 and no buffer",
       [&] {
         size = 0;
         // A zero-length read still sends the request with size 0.
         return engine->Tcsip_ReadValue(7, 0, &size, nullptr, &read.data);
       },
       0, TCM_ORD_NV_ReadValue, [&] { return Request(0xC1, TCM_ORD_NV_ReadValue, join({be32(7), be32(0), be32(0)})); },
       [&] {
         EXPECT_EQ(size, 0u);
         // ReadValue hands back no buffer at all for zero bytes.
         EXPECT_EQ(read.data, nullptr);
         // Restores the marker so the Out's later Reset does not pass a null pointer to
         // TaskMemFree.
         read.data = Out::Untouched();
       }},
      {"NV_ReadValue of 0 bytes: size 0 and an empty buffer",
       [&] {
         size = 0;
         // The NV_ variant of the same zero-length read.
         return engine->Tcsip_NV_ReadValue(7, 0, &size, nullptr, &read.data);
       },
       0, TCM_ORD_NV_ReadValue, [&] { return Request(0xC1, TCM_ORD_NV_ReadValue, join({be32(7), be32(0), be32(0)})); },
       [&] {
         EXPECT_EQ(size, 0u);
         // Unlike ReadValue, this variant returns a non-null buffer even for zero bytes, which
         // Reset then frees.
         EXPECT_NE(read.data, nullptr);
         read.Reset();
       }},
      {"WriteValueAuth with a session for the area",
       [&] {
         // A session keyed by the area's secret authorizes writes; offset 0 gets 9.
         s = &PlainSession(Bytes(32, 0x55));
         params = join({be32(7), be32(0), be32(1), one});
         a = sent = Auth(*s, TCM_ORD_NV_WriteValueAuth, params);
         return engine->Tcsip_WriteValueAuth(7, 0, 1, one.data(), &a);
       },
       0, TCM_ORD_NV_WriteValueAuth, [&] { return Request(0xC2, TCM_ORD_NV_WriteValueAuth, params, {TrailerOf(sent)}); },
       [&] { EXPECT_TRUE(s->checkReply(TCM_ORD_NV_WriteValueAuth, {}, HmacOf(a))); }},
      {"NV_WriteValueAuth with a session for the area",
       [&] {
         // Offset 1 gets 7 under the same secret.
         s = &PlainSession(Bytes(32, 0x55));
         params = join({be32(7), be32(1), be32(1), seven});
         a = sent = Auth(*s, TCM_ORD_NV_WriteValueAuth, params);
         return engine->Tcsip_NV_WriteValueAuth(7, 1, 1, seven.data(), &a);
       },
       0, TCM_ORD_NV_WriteValueAuth, [&] { return Request(0xC2, TCM_ORD_NV_WriteValueAuth, params, {TrailerOf(sent)}); },
       [&] { EXPECT_TRUE(s->checkReply(TCM_ORD_NV_WriteValueAuth, {}, HmacOf(a))); }},
      {"ReadValueAuth with a session for the area: the bytes both Auth writes left, reply HMAC",
       [&] {
         // Reads offsets 0 to 2 back under the area's secret.
         s = &PlainSession(Bytes(32, 0x55));
         params = join({be32(7), be32(0), be32(3)});
         a = sent = Auth(*s, TCM_ORD_NV_ReadValueAuth, params);
         size = 3;
         return engine->Tcsip_ReadValueAuth(7, 0, &size, &a, &read.data);
       },
       0, TCM_ORD_NV_ReadValueAuth, [&] { return Request(0xC2, TCM_ORD_NV_ReadValueAuth, params, {TrailerOf(sent)}); },
       [&] {
         // Offsets 0 and 1 hold the two authorized writes; offset 2 was never written and reads
         // 0xFF.
         EXPECT_EQ(Bytes(read.data, read.data + size), (Bytes{9, 7, 0xFF}));
         // The reply HMAC covers the data with its four-byte length in front.
         EXPECT_TRUE(s->checkReply(TCM_ORD_NV_ReadValueAuth, join({be32(3), Bytes{9, 7, 0xFF}}), HmacOf(a)));
         read.Reset();
       }},
      {"NV_ReadValueAuth with a session for the area",
       [&] {
         // Offset 3 for 2 bytes: unwritten 0xFF at 3, then the 1 written at offset 4.
         s = &PlainSession(Bytes(32, 0x55));
         params = join({be32(7), be32(3), be32(2)});
         a = sent = Auth(*s, TCM_ORD_NV_ReadValueAuth, params);
         size = 2;
         return engine->Tcsip_NV_ReadValueAuth(7, 3, &size, &a, &read.data);
       },
       0, TCM_ORD_NV_ReadValueAuth, [&] { return Request(0xC2, TCM_ORD_NV_ReadValueAuth, params, {TrailerOf(sent)}); },
       [&] {
         EXPECT_EQ(Bytes(read.data, read.data + size), (Bytes{0xFF, 1}));
         EXPECT_TRUE(s->checkReply(TCM_ORD_NV_ReadValueAuth, join({be32(2), Bytes{0xFF, 1}}), HmacOf(a)));
         read.Reset();
       }},
      {"ReadValueAuth with a wrong secret: size, buffer and HMAC as they were",
       [&] {
         // The secret differs from the area's in its last bytes, so the chip answers TCM_AUTHFAIL.
         s = &PlainSession(Bytes(32, 0x56));
         params = join({be32(7), be32(0), be32(3)});
         a = sent = Auth(*s, TCM_ORD_NV_ReadValueAuth, params);
         size = 3;
         return engine->Tcsip_ReadValueAuth(7, 0, &size, &a, &read.data);
       },
       TCM_AUTHFAIL, TCM_ORD_NV_ReadValueAuth, [&] { return Request(0xC2, TCM_ORD_NV_ReadValueAuth, params, {TrailerOf(sent)}); },
       [&] {
         // On the refusal the size, the output pointer and the auth all stay as they were.
         EXPECT_EQ(size, 3u);
         EXPECT_EQ(read.data, Out::Untouched());
         EXPECT_EQ(HmacOf(a), HmacOf(sent));
       }},
      {"NV_DefineOrReleaseSpace of size 0 with the owner session releases the area",
       [&] {
         // The same owner-authorized define, now with the size-0 structure.
         s = &OwnerSession();
         encAuth = Record<TCM_AUTHDATA>(s->encryptSecret(Bytes(32, 0x55)));
         params = join({release, s->encryptSecret(Bytes(32, 0x55))});
         a = sent = Auth(*s, TCM_ORD_NV_DefineOrReleaseSpace, params);
         // The release is authorized like the definition, with the same secret.
         return engine->Tcsip_NV_DefineOrReleaseSpace(uint32_t(release.size()), release.data(), encAuth, &a);
       },
       0, TCM_ORD_NV_DefineOrReleaseSpace, [&] { return Request(0xC2, TCM_ORD_NV_DefineOrReleaseSpace, params, {TrailerOf(sent)}); },
       [&] {
         EXPECT_TRUE(s->checkReply(TCM_ORD_NV_DefineOrReleaseSpace, {}, HmacOf(a)));
         // After the release, a read of index 7 must fail with TCM_BADINDEX, so `read` is left
         // untouched.
         size = 1;
         EXPECT_EQ(engine->Tcsip_ReadValue(7, 0, &size, nullptr, &read.data), TCM_BADINDEX);
       }},
  };
  // Runs the NV rows; the ordering above carries the area's contents from row to row.
  RunTable(cases);
}

}  // namespace
}  // namespace enginetest
