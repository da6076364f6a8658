// ITCSIntegrity, ITCSIdentityKey, ITCSMigration and ITCSNonVolatileStorage rows against the
// simulated chip.
#include "engine_fixture.h"

namespace enginetest {
namespace {

using namespace tcm;

class IdentityStorageTest : public EngineSimTest {};

TEST_F(IdentityStorageTest, IntegrityInterfaceTable) {
  const uint32_t signer = LoadNewKey(0x10);
  const uint32_t signerChip = ValueFromHeld(cache->GetTcmKeyHandle(signer));
  const Bytes d(32, 0xD1), anti(32, 0x61);
  TCM_DIGEST out{}, read{};
  Bytes selection = join({be16(3), Bytes{0, 0, 1}});  // PCR 16
  Bytes target = join({selection, Bytes(4, 0xEE)});    // more bytes than the selection
  Bytes overlong = join({be16(9), Bytes{0, 0, 1}});
  tdTCM_AUTH a{}, b{};
  Session* s = nullptr;
  Out data, sig;

  std::vector<Case> cases = {
      {"Extend", [&] { return engine->Tcsip_Extend(16, Record<TCM_DIGEST>(d), &out); }, 0, TCM_ORD_Extend,
       [&] { return Request(0xC1, TCM_ORD_Extend, join({be32(16), d})); },
       [&] { EXPECT_EQ(Bytes(out.digest, out.digest + 32), crypto::sm3(join({Bytes(32, 0), d}))); }},
      {"PcrRead", [&] { return engine->Tcsip_PcrRead(16, &read); }, 0, TCM_ORD_PcrRead,
       [&] { return Request(0xC1, TCM_ORD_PcrRead, be32(16)); },
       [&] { EXPECT_EQ(Bytes(read.digest, read.digest + 32), Bytes(out.digest, out.digest + 32)); }},
      {"PcrRead of a PCR the chip has not: the digest as it was",
       [&] {
         std::memset(&read, 0x5A, sizeof read);
         return engine->Tcsip_PcrRead(24, &read);
       },
       TCM_BADINDEX, TCM_ORD_PcrRead, [&] { return Request(0xC1, TCM_ORD_PcrRead, be32(24)); },
       [&] { EXPECT_EQ(read.digest[0], 0x5A); }},
      {"Quote with the key's session: composite measured, signature, reply HMAC",
       [&] {
         s = &KeySession(signer);
         a = b = Auth(*s, TCM_ORD_Quote, join({anti, selection}));
         return engine->Tcsip_Quote(signer, Record<TCM_NONCE>(anti), uint32_t(selection.size()), selection.data(), &a, &data.size,
                                    &data.data, &sig.size, &sig.data);
       },
       0, TCM_ORD_Quote, [&] { return Request(0xC2, TCM_ORD_Quote, join({be32(signerChip), anti, selection}), {TrailerOf(b)}); },
       [&] {
         EXPECT_EQ(data.bytes(), join({selection, be32(32), Bytes(out.digest, out.digest + 32)}));
         EXPECT_TRUE(s->checkReply(TCM_ORD_Quote, join({data.bytes(), be32(sig.size), sig.bytes()}), HmacOf(a)));
         data.Reset();
         sig.Reset();
       }},
      {"Quote2 sends the selection only, whatever pcrTargetSize says",
       [&] {
         s = &KeySession(signer);
         a = b = Auth(*s, TCM_ORD_Quote2, join({anti, selection}));
         return engine->Tcsip_Quote2(signer, Record<TCM_NONCE>(anti), uint32_t(target.size()), target.data(), &a, &data.size,
                                     &data.data, &sig.size, &sig.data);
       },
       0, TCM_ORD_Quote2, [&] { return Request(0xC2, TCM_ORD_Quote2, join({be32(signerChip), anti, selection}), {TrailerOf(b)}); },
       [&] {
         EXPECT_EQ(sig.size, 64u);
         EXPECT_TRUE(s->checkReply(TCM_ORD_Quote2, join({data.bytes(), be32(sig.size), sig.bytes()}), HmacOf(a)));
         data.Reset();
         sig.Reset();
       }},
      {"Quote2 whose selection claims more than pcrTarget holds",
       [&] {
         return engine->Tcsip_Quote2(signer, Record<TCM_NONCE>(anti), uint32_t(overlong.size()), overlong.data(), nullptr, &data.size,
                                     &data.data, &sig.size, &sig.data);
       },
       TCS_E_BAD_PARAMETER, TCM_ORD_Quote2, nullptr, nullptr},
  };
  RunTable(cases);
}

TEST_F(IdentityStorageTest, IdentityInterfaceTable) {
  const Bytes label(32, 0x1D), credential(100, 0xCE), tmpl = simtest::keyTemplate(0x12);
  tdTCM_AUTH a{}, b{}, sentA{}, sentB{};
  Session* s1 = nullptr;
  Session* s2 = nullptr;
  Out key, binding, cred;
  TCM_AUTHDATA identityAuth{}, none{};
  Bytes params, junk(40, 0x11);

  std::vector<Case> cases = {
      {"MakeIdentity given only the storage master key's session",
       [&] {
         a = tdTCM_AUTH{};
         return engine->Tcsip_MakeIdentity(identityAuth, Record<TCM_DIGEST>(label), uint32_t(tmpl.size()),
                                           const_cast<uint8_t*>(tmpl.data()), &a, nullptr, &key.size, &key.data, &binding.size,
                                           &binding.data);
       },
       TCS_E_BAD_PARAMETER, TCM_ORD_MakeIdentity, nullptr, nullptr},
      {"MakeIdentity with both sessions: 74 + n + 72 bytes, key measured, binding",
       [&] {
         s1 = &SmkSession();
         s2 = &OwnerSession();
         identityAuth = Record<TCM_AUTHDATA>(s2->encryptSecret(KeySecret()));
         params = join({s2->encryptSecret(KeySecret()), label, tmpl});
         a = sentA = Auth(*s1, TCM_ORD_MakeIdentity, params);
         b = sentB = Auth(*s2, TCM_ORD_MakeIdentity, params);
         return engine->Tcsip_MakeIdentity(identityAuth, Record<TCM_DIGEST>(label), uint32_t(tmpl.size()),
                                           const_cast<uint8_t*>(tmpl.data()), &a, &b, &key.size, &key.data, &binding.size,
                                           &binding.data);
       },
       0, TCM_ORD_MakeIdentity, [&] { return Request(0xC3, TCM_ORD_MakeIdentity, params, {TrailerOf(sentA), TrailerOf(sentB)}); },
       [&] {
         EXPECT_EQ(binding.size, 64u);
         Bytes outputs = join({key.bytes(), be32(binding.size), binding.bytes()});
         EXPECT_TRUE(s1->checkReply(TCM_ORD_MakeIdentity, outputs, HmacOf(a)));
         EXPECT_TRUE(s2->checkReply(TCM_ORD_MakeIdentity, outputs, HmacOf(b)));
       }},
      {"WriteEKCredential", [&] { return engine->Tcsip_WriteEKCredential(uint32_t(credential.size()), const_cast<uint8_t*>(credential.data())); },
       0, TCM_ORD_WriteEKCredential,
       [&] { return Request(0xC1, TCM_ORD_WriteEKCredential, join({be32(uint32_t(credential.size())), credential})); }, nullptr},
      {"GetEKCredential without the owner session sends 10 bytes", [&] { return engine->Tcsip_GetEKCredential(nullptr, &cred.size, &cred.data); },
       0, TCM_ORD_GetEKCredential, [&] { return Request(0xC1, TCM_ORD_GetEKCredential, {}); },
       [&] {
         EXPECT_EQ(cred.bytes(), credential);
         cred.Reset();
       }},
      {"GetEKCredential with the owner session",
       [&] {
         s1 = &OwnerSession();
         a = sentA = Auth(*s1, TCM_ORD_GetEKCredential, {});
         return engine->Tcsip_GetEKCredential(&a, &cred.size, &cred.data);
       },
       0, TCM_ORD_GetEKCredential, [&] { return Request(0xC2, TCM_ORD_GetEKCredential, {}, {TrailerOf(sentA)}); },
       [&] {
         EXPECT_EQ(cred.bytes(), credential);
         EXPECT_TRUE(s1->checkReply(TCM_ORD_GetEKCredential, join({be32(cred.size), credential}), HmacOf(a)));
       }},
      {"ActivateTCMIdentity under an unknown key",
       [&] { return engine->Tcsip_ActivateTCMIdentity(0x8000FFFF, 4, junk.data(), nullptr, nullptr, &key.size, &key.data); },
       TCS_E_INVALID_KEY_HANDLE, TCM_ORD_ActivateIdentity, nullptr, nullptr},
      {"ActivatePEKCert of a blob the chip cannot open",
       [&] {
         s1 = &OwnerSession();
         a = sentA = Auth(*s1, TCM_ORD_ActivatePEKCert, join({be32(uint32_t(junk.size())), junk}));
         return engine->Tcsip_ActivatePEKCert(uint32_t(junk.size()), junk.data(), &a, &cred.size, &cred.data);
       },
       TCM_DECRYPT_ERROR, TCM_ORD_ActivatePEKCert,
       [&] { return Request(0xC2, TCM_ORD_ActivatePEKCert, join({be32(uint32_t(junk.size())), junk}), {TrailerOf(sentA)}); },
       [&] { EXPECT_EQ(HmacOf(a), HmacOf(sentA)); }},
      {"ActivatePEK given only the storage master key's session",
       [&] {
         a = tdTCM_AUTH{};
         return engine->Tcsip_ActivatePEK(none, none, 0, nullptr, 0, nullptr, 0, nullptr, &a, nullptr, &key.size, &key.data);
       },
       TCS_E_BAD_PARAMETER, TCM_ORD_ActivatePEK, nullptr, nullptr},
  };
  RunTable(cases);
}

TEST_F(IdentityStorageTest, MigrationInterfaceTable) {
  Bytes bindBlob;
  const uint32_t bind = LoadNewKey(0x14, &bindBlob);
  const Bytes migrationKey = simtest::pubStructOf(bindBlob), junk(16, 0x22);
  tdTCM_AUTH a{}, sent{};
  Session* s = nullptr;
  Out ticket, out, out2;

  std::vector<Case> cases = {
      {"AuthorizeMigrationKey with the owner session: the ticket is the rest of the answer",
       [&] {
         s = &OwnerSession();
         a = sent = Auth(*s, TCM_ORD_AuthorizeMigrationKey, join({be16(1), migrationKey}));
         return engine->Tcsip_AuthorizeMigrationKey(1, uint32_t(migrationKey.size()), const_cast<uint8_t*>(migrationKey.data()), &a,
                                                    &ticket.size, &ticket.data);
       },
       0, TCM_ORD_AuthorizeMigrationKey,
       [&] { return Request(0xC2, TCM_ORD_AuthorizeMigrationKey, join({be16(1), migrationKey}), {TrailerOf(sent)}); },
       [&] {
         EXPECT_EQ(ticket.size, migrationKey.size() + 2 + 32);
         EXPECT_TRUE(s->checkReply(TCM_ORD_AuthorizeMigrationKey, ticket.bytes(), HmacOf(a)));
       }},
      {"ConvertMigrationBlob under an unknown parent",
       [&] {
         return engine->Tcsip_ConvertMigrationBlob(0x8000FFFF, bind, 0, nullptr, 0, nullptr, nullptr, nullptr, &out.size, &out.data);
       },
       TCS_E_INVALID_KEY_HANDLE, TCM_ORD_ConvertMigrationBlob, nullptr, nullptr},
      {"CreateMigrationBlob given only the parent's session",
       [&] {
         a = tdTCM_AUTH{};
         return engine->Tcsip_CreateMigrationBlob(SmkHandle(), 1, ticket.size, ticket.data, uint32_t(junk.size()),
                                                  const_cast<uint8_t*>(junk.data()), &a, nullptr, &out.size, &out.data, &out2.size,
                                                  &out2.data);
       },
       TCS_E_BAD_PARAMETER, TCM_ORD_CreateMigrationBlob, nullptr, nullptr},
      {"CreateMigrationBlob given only the entity's session sends it as the one trailer",
       [&] {
         s = &PlainSession(Bytes(32, 0));
         a = sent = Auth(*s, TCM_ORD_CreateMigrationBlob, join({be16(1), ticket.bytes(), be32(uint32_t(junk.size())), junk}));
         return engine->Tcsip_CreateMigrationBlob(SmkHandle(), 1, ticket.size, ticket.data, uint32_t(junk.size()),
                                                  const_cast<uint8_t*>(junk.data()), nullptr, &a, &out.size, &out.data, &out2.size,
                                                  &out2.data);
       },
       TCM_AUTHFAIL, TCM_ORD_CreateMigrationBlob,
       [&] {
         return Request(0xC2, TCM_ORD_CreateMigrationBlob,
                        join({be32(TCM_KH_SMK), be16(1), ticket.bytes(), be32(uint32_t(junk.size())), junk}), {TrailerOf(sent)});
       },
       [&] { EXPECT_TRUE(out.untouched() && out2.untouched()); }},
  };
  RunTable(cases);
}

TEST_F(IdentityStorageTest, NonVolatileStorageTable) {
  const Bytes info = join({be16(6), Bytes{1, 1}, be16(3), Bytes(3, 0), be16(3), Bytes(3, 0), Bytes(64, 0)});
  Bytes pub = join({be16(0x18), be32(7), info, info, be16(0x17), be32(0), Bytes(3, 0), be32(64)});
  Bytes params, bytes3 = {1, 2, 3}, one = {9};
  tdTCM_AUTH a{}, sent{};
  Session* s = nullptr;
  TCM_AUTHDATA encAuth{};
  uint32_t size = 0;
  Out read;

  std::vector<Case> cases = {
      {"ReadValue of an index the chip has not: the 22 bytes, sizes as they were",
       [&] {
         size = 16;
         return engine->Tcsip_ReadValue(1, 0, &size, nullptr, &read.data);
       },
       TCM_BADINDEX, TCM_ORD_NV_ReadValue,
       [&] {
         return Bytes{0, 0xC1, 0, 0, 0, 0x16, 0, 0, 0x80, 0xCF, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x10};
       },
       [&] {
         EXPECT_EQ(size, 16u);
         EXPECT_EQ(read.data, Out::Untouched());
       }},
      {"DefineOrReleaseSpace with the owner session",
       [&] {
         s = &OwnerSession();
         encAuth = Record<TCM_AUTHDATA>(s->encryptSecret(Bytes(32, 0x55)));
         params = join({pub, s->encryptSecret(Bytes(32, 0x55))});
         a = sent = Auth(*s, TCM_ORD_NV_DefineOrReleaseSpace, params);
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
         return engine->Tcsip_ReadValue(7, 3, &size, nullptr, &read.data);
       },
       0, TCM_ORD_NV_ReadValue, [&] { return Request(0xC1, TCM_ORD_NV_ReadValue, join({be32(7), be32(3), be32(6)})); },
       [&] {
         EXPECT_EQ(Bytes(read.data, read.data + size), (Bytes{0xFF, 1, 2, 3, 0xFF, 9}));
         read.Reset();
       }},
      {"NV_ReadValue",
       [&] {
         size = 6;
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
         return engine->Tcsip_ReadValue(7, 0, &size, nullptr, &read.data);
       },
       0, TCM_ORD_NV_ReadValue, [&] { return Request(0xC1, TCM_ORD_NV_ReadValue, join({be32(7), be32(0), be32(0)})); },
       [&] {
         EXPECT_EQ(size, 0u);
         EXPECT_EQ(read.data, nullptr);
         read.data = Out::Untouched();
       }},
      {"NV_ReadValue of 0 bytes: size 0 and an empty buffer",
       [&] {
         size = 0;
         return engine->Tcsip_NV_ReadValue(7, 0, &size, nullptr, &read.data);
       },
       0, TCM_ORD_NV_ReadValue, [&] { return Request(0xC1, TCM_ORD_NV_ReadValue, join({be32(7), be32(0), be32(0)})); },
       [&] {
         EXPECT_EQ(size, 0u);
         EXPECT_NE(read.data, nullptr);
         read.Reset();
       }},
      {"WriteValueAuth with a session for the area",
       [&] {
         s = &PlainSession(Bytes(32, 0x55));
         params = join({be32(7), be32(0), be32(1), one});
         a = sent = Auth(*s, TCM_ORD_NV_WriteValueAuth, params);
         return engine->Tcsip_WriteValueAuth(7, 0, 1, one.data(), &a);
       },
       0, TCM_ORD_NV_WriteValueAuth, [&] { return Request(0xC2, TCM_ORD_NV_WriteValueAuth, params, {TrailerOf(sent)}); },
       [&] { EXPECT_TRUE(s->checkReply(TCM_ORD_NV_WriteValueAuth, {}, HmacOf(a))); }},
  };
  RunTable(cases);
}

}  // namespace
}  // namespace enginetest
