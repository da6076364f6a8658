// ITCSAuthorization and the administration rows of ITCSTcm against the simulated chip.
#include "engine_fixture.h"

namespace enginetest {
namespace {

using namespace tcm;

// The sequence number as the operator's SetTempDeactivated HMACs cover it: least significant
// byte first.
Bytes OperatorSequence(uint32_t n) { return {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)}; }

class AdminCommandsTest : public EngineSimTest {};

// Lays out a counter value as the chip sends it: the tag and counter big-endian around the 4 label
// bytes, 10 bytes in all. Reply HMACs are checked over these bytes.
Bytes CounterBytes(const TCM_COUNTER_VALUE& v) {
  return join({be16(v.tag), Bytes(v.label, v.label + 4), be32(v.counter)});
}

// The rows run in order and share the locals below. For example, the wrong-secret ChangeAuth row
// reuses enc from the row before it, so rows cannot be reordered freely.
TEST_F(AdminCommandsTest, AuthorizationInterfaceTable) {
  const uint32_t signer = LoadNewKey(0x10);
  const Bytes nonceBytes(32, 0x4E);
  const TCM_NONCE nonce = Record<TCM_NONCE>(nonceBytes);
  TCM_AUTHDATA auth{}, sent{};
  // 0xA5A5A5A5 marks outputs the engine has not written; the unknown-key row expects handle to
  // keep it.
  uint32_t handle = 0xA5A5A5A5, seq = 0xA5A5A5A5;
  TCM_NONCE chipNonce{};
  tdTCM_AUTH a{}, b{};
  Session* s1 = nullptr;
  Out out;
  TCM_AUTHDATA newAuth{};
  Bytes params;
  Session* s2 = nullptr;
  tdTCM_AUTH sentA{}, sentB{};
  const Bytes fresh(32, 0x77);
  // Filled by the ChangeAuth and Seal rows and read again by rows after them.
  Bytes keyBlob, enc, sealed, sealedHead, sealedInfo;

  // Sets the caller's value to HMAC-SM3 of the entity secret over the big-endian ordinal and the
  // nonce, and keeps a copy in sent for the expected request. It pre-fills the three outputs so
  // unwritten ones stay recognisable; withAuth false passes a null value pointer.
  auto apCreate = [&](uint16_t type, uint32_t value, const Bytes& secret, bool withAuth) {
    auth = Record<TCM_AUTHDATA>(crypto::hmacSm3(secret, join({be32(TCM_ORD_APCreate), nonceBytes})));
    sent = auth;
    handle = seq = 0xA5A5A5A5;
    std::memset(&chipNonce, 0xA5, sizeof chipNonce);
    return engine->Tcsip_APCreate(type, value, nonce, withAuth ? &auth : nullptr, &handle, &seq, &chipNonce);
  };
  // The outputs are the answer's bytes: handle as received, nonce, sequence, the chip's value.
  auto answeredAsLogged = [&](bool withAuth) {
    // Answer layout after the 10-byte header: the handle at 10, the chip nonce at 14..46, the
    // sequence at 46..50, and with the caller's value 32 more bytes. That gives 82 bytes, or 50
    // without the value.
    Bytes answer = LastLogged(TCM_ORD_APCreate).answer;
    ASSERT_EQ(answer.size(), withAuth ? 82u : 50u);
    // The handle is compared as it lies in memory, so the engine passes its bytes through
    // unconverted. The sequence is compared against be32, so it arrives as a host-order number.
    EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&handle), reinterpret_cast<uint8_t*>(&handle) + 4), Bytes(answer.begin() + 10, answer.begin() + 14));
    EXPECT_EQ(Bytes(chipNonce.nonce, chipNonce.nonce + 32), Bytes(answer.begin() + 14, answer.begin() + 46));
    EXPECT_EQ(be32(seq), Bytes(answer.begin() + 46, answer.begin() + 50));
    if (withAuth) {
      // The caller's value has been overwritten with the chip's 32 bytes.
      EXPECT_EQ(Bytes(auth.authdata, auth.authdata + 32), Bytes(answer.begin() + 50, answer.begin() + 82));
    }
    // not left open
    Session s;
    s.handle = ValueFromHeld(handle);
    s.secret = Bytes(32, 0);
    sessions.push_back(s);
  };

  std::vector<Case> cases = {
      {"APCreate for the storage master key sends 40 00 00 00 and the caller's value",
       [&] { return apCreate(TCM_ET_SMK, SmkHandle(), SmkSecret(), true); }, 0, TCM_ORD_APCreate,
       [&] { return Request(0xC1, TCM_ORD_APCreate, join({be16(4), be32(TCM_KH_SMK), nonceBytes, Bytes(sent.authdata, sent.authdata + 32)})); },
       [&] { answeredAsLogged(true); }},
      {"APCreate for the owner sends 40 00 00 01",
       [&] { return apCreate(TCM_ET_OWNER, TCM_KH_OWNER, OwnerSecret(), true); }, 0, TCM_ORD_APCreate,
       [&] { return Request(0xC1, TCM_ORD_APCreate, join({be16(2), be32(TCM_KH_OWNER), nonceBytes, Bytes(sent.authdata, sent.authdata + 32)})); },
       [&] { answeredAsLogged(true); }},
      {"APCreate for a cached key sends the chip's handle",
       [&] { return apCreate(TCM_ET_KEYHANDLE, signer, KeySecret(), true); }, 0, TCM_ORD_APCreate,
       [&] {
         // The request carries the chip's handle that the cache maps signer to, not signer itself.
         return Request(0xC1, TCM_ORD_APCreate, join({be16(1), be32(ValueFromHeld(cache->GetTcmKeyHandle(signer))), nonceBytes,
                                                       Bytes(sent.authdata, sent.authdata + 32)}));
       },
       [&] { answeredAsLogged(true); }},
      {"APCreate for an unknown key handle", [&] { return apCreate(TCM_ET_KEYHANDLE, 0x8000FFFF, KeySecret(), true); },
       TCS_E_INVALID_KEY_HANDLE, TCM_ORD_APCreate, nullptr, [&] { EXPECT_EQ(handle, 0xA5A5A5A5u); }},
      {"APCreate without the caller's value sends 48 bytes and reads no value back",
       [&] { return apCreate(TCM_ET_SMK, SmkHandle(), SmkSecret(), false); }, 0, TCM_ORD_APCreate,
       [&] { return Request(0xC1, TCM_ORD_APCreate, join({be16(4), be32(TCM_KH_SMK), nonceBytes})); },
       [&] {
         // Without the caller's value the answer is 50 bytes, and auth keeps the HMAC it was
         // given.
         answeredAsLogged(false);
         EXPECT_EQ(Bytes(auth.authdata, auth.authdata + 32), Bytes(sent.authdata, sent.authdata + 32));
       }},
      {"APTerminate without a session", [&] { return engine->Tcsip_APTerminate(nullptr); }, TCS_E_BAD_PARAMETER,
       TCM_ORD_APTerminate, nullptr, nullptr},
      {"APTerminate sends the trailer only and leaves the record as it was",
       [&] {
         // The record is copied before the call, so both the request trailer and the unchanged
         // HMAC can be checked against the copy.
         s1 = &SmkSession();
         a = Auth(*s1, TCM_ORD_APTerminate, {});
         b = a;
         s1->handle = 0;  // gone after this
         return engine->Tcsip_APTerminate(&a);
       },
       0, TCM_ORD_APTerminate, [&] { return Request(0xC2, TCM_ORD_APTerminate, {}, {TrailerOf(b)}); },
       [&] { EXPECT_EQ(HmacOf(a), HmacOf(b)); }},
      {"ChangeAuth given only the owner session",
       [&] {
         a = tdTCM_AUTH{};
         // Only the first session is passed, so the call is refused before sending and the output
         // stays untouched.
         return engine->Tcsip_ChangeAuth(SmkHandle(), 5, newAuth, TCM_ET_KEY, 4, params.data(), &a, nullptr, &out.size, &out.data);
       },
       TCS_E_BAD_PARAMETER, TCM_ORD_ChangeAuth, nullptr, [&] { EXPECT_TRUE(out.untouched()); }},
      {"ChangeAuth under an unknown parent",
       [&] { return engine->Tcsip_ChangeAuth(0x8000FFFF, 5, newAuth, TCM_ET_KEY, 0, nullptr, nullptr, nullptr, &out.size, &out.data); },
       TCS_E_INVALID_KEY_HANDLE, TCM_ORD_ChangeAuth, nullptr, nullptr},
      {"ChangeAuth of a key's private part with both sessions: the new secret signs, the old is refused",
       [&] {
         // The simulator makes a fresh key under the storage master key. Its encData is what
         // ChangeAuth re-encrypts, and the next row reuses it.
         keyBlob = sim.CreateKey(TCM_KH_SMK, 0x10);
         enc = simtest::splitKey(keyBlob).encData;
         s1 = &SmkSession();
         s2 = &PlainSession(KeySecret());
         // The new secret travels encrypted through the parent's session. params mirror the
         // request body after the parent handle: protocol 5, that ciphertext, the entity type and
         // the length-prefixed encData.
         newAuth = Record<TCM_AUTHDATA>(s1->encryptSecret(fresh));
         params = join({be16(5), s1->encryptSecret(fresh), be16(TCM_ET_KEY), be32(uint32_t(enc.size())), enc});
         // a and b go to the engine and may be overwritten; sentA and sentB keep the HMACs that
         // must appear in the two request trailers.
         a = sentA = Auth(*s1, TCM_ORD_ChangeAuth, params);
         b = sentB = Auth(*s2, TCM_ORD_ChangeAuth, params);
         return engine->Tcsip_ChangeAuth(SmkHandle(), 5, newAuth, TCM_ET_KEY, uint32_t(enc.size()), enc.data(), &a, &b, &out.size,
                                         &out.data);
       },
       0, TCM_ORD_ChangeAuth,
       [&] { return Request(0xC3, TCM_ORD_ChangeAuth, join({be32(TCM_KH_SMK), params}), {TrailerOf(sentA), TrailerOf(sentB)}); },
       [&] {
         // The re-encrypted part keeps encData's length, and both reply HMACs cover its 4-byte
         // length and its bytes.
         ASSERT_EQ(out.size, enc.size());
         Bytes outputs = join({be32(out.size), out.bytes()});
         EXPECT_TRUE(s1->checkReply(TCM_ORD_ChangeAuth, outputs, HmacOf(a)));
         EXPECT_TRUE(s2->checkReply(TCM_ORD_ChangeAuth, outputs, HmacOf(b)));
         // Loading the key with the new encData proves the change: the fresh secret signs, while
         // the old one gets TCM_AUTHFAIL.
         const uint32_t changed = LoadBlob(simtest::withEncData(keyBlob, out.bytes()));
         EXPECT_EQ(SignWith(changed, fresh, Bytes(32, 1)), 0u);
         EXPECT_EQ(SignWith(changed, KeySecret(), Bytes(32, 1)), TCM_AUTHFAIL);
         out.Reset();
       }},
      {"ChangeAuth with the wrong old secret: nothing copied, the HMACs as they were",
       [&] {
         s1 = &SmkSession();
         // The second session is keyed with fresh instead of the key's secret, so the chip fails
         // the second authorisation with TCM_AUTH2FAIL.
         s2 = &PlainSession(fresh);
         newAuth = Record<TCM_AUTHDATA>(s1->encryptSecret(fresh));
         params = join({be16(5), s1->encryptSecret(fresh), be16(TCM_ET_KEY), be32(uint32_t(enc.size())), enc});
         a = sentA = Auth(*s1, TCM_ORD_ChangeAuth, params);
         b = sentB = Auth(*s2, TCM_ORD_ChangeAuth, params);
         return engine->Tcsip_ChangeAuth(SmkHandle(), 5, newAuth, TCM_ET_KEY, uint32_t(enc.size()), enc.data(), &a, &b, &out.size,
                                         &out.data);
       },
       TCM_AUTH2FAIL, TCM_ORD_ChangeAuth,
       [&] { return Request(0xC3, TCM_ORD_ChangeAuth, join({be32(TCM_KH_SMK), params}), {TrailerOf(sentA), TrailerOf(sentB)}); },
       [&] {
         // On this refusal the engine writes no output and neither HMAC, unlike
         // SetTempDeactivated, which takes the HMAC even on failure.
         EXPECT_TRUE(out.untouched());
         EXPECT_EQ(HmacOf(a), HmacOf(sentA));
         EXPECT_EQ(HmacOf(b), HmacOf(sentB));
       }},
      {"ChangeAuth of sealed data: the new secret unseals, the old is refused",
       [&] {
         s1 = &SmkSession();
         // Seals 'seal' under the storage master key, with the key secret as the data secret and a
         // zero-length block before the 4 data bytes.
         Bytes sealParams = join({s1->encryptSecret(KeySecret()), be32(0), be32(4), Bytes{'s', 'e', 'a', 'l'}});
         a = Auth(*s1, TCM_ORD_Seal, sealParams);
         uint8_t data[4] = {'s', 'e', 'a', 'l'};
         EXPECT_EQ(engine->Tcsip_Seal(SmkHandle(), Record<TCM_AUTHDATA>(s1->encryptSecret(KeySecret())), 0, nullptr, 4, data, &a,
                                      &out.size, &out.data),
                   0u);
         EXPECT_TRUE(s1->checkReply(TCM_ORD_Seal, out.bytes(), HmacOf(a)));
         sealed = out.bytes();
         out.Reset();
         // Sessions are closed, then the sealed blob is split into 4 leading bytes, a
         // length-prefixed info part, and the length-prefixed encrypted part that ChangeAuth works
         // on.
         CloseAll();
         Reader r(sealed);
         Bytes info;
         r.bytes(sealedHead, 4);
         r.sized32(info);
         r.sized32(enc);
         sealedInfo = info;
         s1 = &SmkSession();
         s2 = &PlainSession(KeySecret());
         newAuth = Record<TCM_AUTHDATA>(s1->encryptSecret(fresh));
         // The same ChangeAuth as for the key, now with TCM_ET_DATA and the sealed blob's
         // encrypted part.
         params = join({be16(5), s1->encryptSecret(fresh), be16(TCM_ET_DATA), be32(uint32_t(enc.size())), enc});
         a = sentA = Auth(*s1, TCM_ORD_ChangeAuth, params);
         b = sentB = Auth(*s2, TCM_ORD_ChangeAuth, params);
         return engine->Tcsip_ChangeAuth(SmkHandle(), 5, newAuth, TCM_ET_DATA, uint32_t(enc.size()), enc.data(), &a, &b, &out.size,
                                         &out.data);
       },
       0, TCM_ORD_ChangeAuth,
       [&] { return Request(0xC3, TCM_ORD_ChangeAuth, join({be32(TCM_KH_SMK), params}), {TrailerOf(sentA), TrailerOf(sentB)}); },
       [&] {
         ASSERT_EQ(out.size, enc.size());
         Bytes outputs = join({be32(out.size), out.bytes()});
         EXPECT_TRUE(s1->checkReply(TCM_ORD_ChangeAuth, outputs, HmacOf(a)));
         EXPECT_TRUE(s2->checkReply(TCM_ORD_ChangeAuth, outputs, HmacOf(b)));
         CloseAll();
         // The sealed blob is rebuilt from its head and info, with the new encrypted part in place
         // of the old one.
         Bytes resealed = join({sealedHead, be32(uint32_t(sealedInfo.size())), sealedInfo, be32(out.size), out.bytes()});
         out.Reset();
         // Unseals under a parent session and a data session keyed with secret. It checks the
         // plaintext on success and closes both sessions before the next attempt.
         auto unseal = [&](const Bytes& secret) {
           Session& p = SmkSession();
           Session& d = PlainSession(secret);
           tdTCM_AUTH pa = Auth(p, TCM_ORD_Unseal, resealed), da = Auth(d, TCM_ORD_Unseal, resealed);
           Out plain;
           uint32_t rc = engine->Tcsip_Unseal(SmkHandle(), uint32_t(resealed.size()), resealed.data(), &pa, &da, &plain.size, &plain.data);
           if (rc == 0) {
             EXPECT_EQ(plain.bytes(), (Bytes{'s', 'e', 'a', 'l'}));
           }
           CloseAll();
           return rc;
         };
         // The old data secret is refused on the second session; the new one unseals 'seal'.
         EXPECT_EQ(unseal(KeySecret()), TCM_AUTH2FAIL);
         EXPECT_EQ(unseal(fresh), 0u);
       }},
      {"ChangeAuthOwner with the owner session: 82 bytes, reply HMAC",
       [&] {
         s1 = &OwnerSession();
         // The new owner secret equals the current one, so later rows and tests can still open
         // owner sessions with OwnerSecret().
         newAuth = Record<TCM_AUTHDATA>(s1->encryptSecret(OwnerSecret()));
         params = join({be16(5), s1->encryptSecret(OwnerSecret()), be16(TCM_ET_OWNER)});
         a = Auth(*s1, TCM_ORD_ChangeAuthOwner, params);
         b = a;
         // The body is protocol 5, the encrypted secret and the entity type: 10 + 2 + 32 + 2 = 46
         // bytes, plus a 36-byte trailer for the 82 in the row's name.
         return engine->Tcsip_ChangeAuthOwner(5, newAuth, TCM_ET_OWNER, &a);
       },
       0, TCM_ORD_ChangeAuthOwner, [&] { return Request(0xC2, TCM_ORD_ChangeAuthOwner, params, {TrailerOf(b)}); },
       [&] {
         EXPECT_TRUE(s1->checkReply(TCM_ORD_ChangeAuthOwner, {}, HmacOf(a)));
         s1->handle = 0;  // the chip ends sessions of a changed secret
       }},
  };
  // Later rows depend on sessions, keys and buffers that earlier rows set up.
  RunTable(cases);
}

// The counter rows form a chain. CreateCounter sets id and value, which the read, increment and
// release rows then use, and the chain ends with reads that the chip refuses with TCM_BAD_COUNTER.
TEST_F(AdminCommandsTest, TcmInterfaceTable) {
  const uint32_t signer = LoadNewKey(0x10);
  // This is the chip's handle for signer, which the keyed requests must carry.
  const uint32_t signerChip = ValueFromHeld(cache->GetTcmKeyHandle(signer));
  tdTCM_AUTH a{}, b{};
  Session* s1 = nullptr;
  Out out, out2;
  Bytes params, label = {'C', 'N', 'T', '1'}, sub = be32(0x111);
  TCM_AUTHDATA counterAuth{};
  TCM_COUNTER_VALUE value{}, read{};
  uint32_t id = 0, ordCount = 0;
  uint32_t* ords = nullptr;
  // Starts at -1 so that the 0 the audit row expects can only come from the engine.
  int32_t more = -1;
  TCM_DIGEST digest{}, ordinalDigest{};
  const Bytes anti(32, 0x61), stamp(32, 0x62);
  // An 8-byte FieldUpgrade record: type 1, a 4-byte length of 3 written at offset 1 below, then
  // three payload bytes. Passing 8 sends it rebuilt with a big-endian length; passing 7 leaves
  // only 2 payload bytes, so it is refused before sending.
  uint8_t upgrade[8] = {1, 0, 0, 0, 0, 0xAA, 0xBB, 0xCC};
  const uint32_t three = 3;
  std::memcpy(upgrade + 1, &three, 4);  // the record's length is a host-order number

  std::vector<Case> cases = {
      {"DisableOwnerClear without a session sends 10 bytes", [&] { return engine->Tcsip_DisableOwnerClear(nullptr); },
       TCM_AUTHFAIL, TCM_ORD_DisableOwnerClear, [&] { return Request(0xC1, TCM_ORD_DisableOwnerClear, {}); }, nullptr},
      {"OwnerClear without the owner session", [&] { return engine->Tcsip_OwnerClear(nullptr); }, TCS_E_BAD_PARAMETER,
       TCM_ORD_OwnerClear, nullptr, nullptr},
      {"PhysicalPresence 0x0020 sends 00 20 after the ordinal", [&] { return engine->Tcsip_PhysicalPresence(0x0020); }, 0,
       TCM_ORD_PhysicalPresence, [&] { return Bytes{0, 0xC1, 0, 0, 0, 0x0C, 0x40, 0, 0, 0x0A, 0, 0x20}; }, nullptr},
      {"GetCapability", [&] { return engine->Tcsip_GetCapability(5, 4, sub.data(), &out.size, &out.data); }, 0,
       TCM_ORD_GetCapability, [&] { return Request(0xC1, TCM_ORD_GetCapability, join({be32(5), be32(4), sub})); },
       [&] {
         // Past its 10-byte header, GetCapability's answer is the 4-byte length and the data; the
         // engine's size and buffer must rebuild it exactly.
         Bytes answer = LastLogged(TCM_ORD_GetCapability).answer;
         ASSERT_GT(answer.size(), 10u);
         EXPECT_EQ(join({be32(out.size), out.bytes()}), Bytes(answer.begin() + 10, answer.end()));
         out.Reset();
       }},
      {"GetTestResult", [&] { return engine->Tcsip_GetTestResult(&out.size, &out.data); }, 0, TCM_ORD_GetTestResult,
       [&] { return Request(0xC1, TCM_ORD_GetTestResult, {}); },
       [&] {
         // Checks only that the engine wrote a buffer; the content is whatever the simulator
         // reports.
         EXPECT_FALSE(out.untouched());
         out.Reset();
       }},
      {"ReadCurrentTicks: 44 bytes", [&] { return engine->Tcsip_ReadCurrentTicks(&out.size, &out.data); }, 0,
       TCM_ORD_ReadCurrentTicks, [&] { return Request(0xC1, TCM_ORD_ReadCurrentTicks, {}); },
       [&] {
         // The fixed 44-byte ticks structure.
         EXPECT_EQ(out.size, 44u);
         out.Reset();
       }},
      {"CreateCounter with a 3-byte label",
       [&] { return engine->Tcsip_CreateCounter(counterAuth, 3, label.data(), nullptr, &id, &value); }, TCS_E_BAD_PARAMETER,
       TCM_ORD_CreateCounter, nullptr, nullptr},
      {"CreateCounter with the owner session: 46 + 36 bytes, id and value",
       [&] {
         // The counter secret is encrypted through the owner session. params are that ciphertext
         // and the 4-byte label, and the request grows from 46 to 82 bytes with the session
         // trailer.
         s1 = &OwnerSession();
         counterAuth = Record<TCM_AUTHDATA>(s1->encryptSecret(Bytes(32, 0x66)));
         params = join({s1->encryptSecret(Bytes(32, 0x66)), label});
         a = Auth(*s1, TCM_ORD_CreateCounter, params);
         b = a;
         return engine->Tcsip_CreateCounter(counterAuth, 4, label.data(), &a, &id, &value);
       },
       0, TCM_ORD_CreateCounter, [&] { return Request(0xC2, TCM_ORD_CreateCounter, params, {TrailerOf(b)}); },
       [&] {
         EXPECT_EQ(LastRequest(TCM_ORD_CreateCounter).size(), 82u);
         // The chip echoes the label, and the reply HMAC covers the id followed by the 10-byte
         // value.
         EXPECT_EQ(Bytes(value.label, value.label + 4), label);
         EXPECT_TRUE(s1->checkReply(TCM_ORD_CreateCounter, join({be32(id), CounterBytes(value)}), HmacOf(a)));
       }},
      {"ReadCounter gives the same value", [&] { return engine->Tcsip_ReadCounter(id, &read); }, 0, TCM_ORD_ReadCounter,
       [&] { return Request(0xC1, TCM_ORD_ReadCounter, be32(id)); },
       [&] { EXPECT_EQ(CounterBytes(read), CounterBytes(value)); }},
      {"IncrementCounter with the counter's session: the value one higher, reply HMAC",
       [&] {
         // The session is keyed with the counter's own secret. read is pre-filled with 0x5A so
         // that each written field shows.
         s1 = &PlainSession(Bytes(32, 0x66));
         a = b = Auth(*s1, TCM_ORD_IncrementCounter, be32(id));
         std::memset(&read, 0x5A, sizeof read);
         return engine->Tcsip_IncrementCounter(id, &a, &read);
       },
       0, TCM_ORD_IncrementCounter, [&] { return Request(0xC2, TCM_ORD_IncrementCounter, be32(id), {TrailerOf(b)}); },
       [&] {
         EXPECT_EQ(read.tag, 0x000Eu);
         EXPECT_EQ(Bytes(read.label, read.label + 4), label);
         // The increment returns the label and a counter one above the created value. A fresh
         // ReadCounter then sees the same bytes, so the increment persisted.
         EXPECT_EQ(read.counter, value.counter + 1);
         EXPECT_TRUE(s1->checkReply(TCM_ORD_IncrementCounter, CounterBytes(read), HmacOf(a)));
         TCM_COUNTER_VALUE again{};
         EXPECT_EQ(engine->Tcsip_ReadCounter(id, &again), 0u);
         EXPECT_EQ(CounterBytes(again), CounterBytes(read));
       }},
      {"IncrementCounter with a wrong secret leaves the value as it was",
       [&] {
         // 32 bytes of 0x67 differ from the counter's secret, so the chip answers TCM_AUTHFAIL.
         s1 = &PlainSession(Bytes(32, 0x67));
         a = b = Auth(*s1, TCM_ORD_IncrementCounter, be32(id));
         std::memset(&read, 0x5A, sizeof read);
         return engine->Tcsip_IncrementCounter(id, &a, &read);
       },
       TCM_AUTHFAIL, TCM_ORD_IncrementCounter, [&] { return Request(0xC2, TCM_ORD_IncrementCounter, be32(id), {TrailerOf(b)}); },
       [&] {
         // The refusal leaves the counter field as pre-filled and the caller's HMAC as sent.
         EXPECT_EQ(read.counter, 0x5A5A5A5Au);
         EXPECT_EQ(HmacOf(a), HmacOf(b));
       }},
      {"ReleaseCounterOwner with the owner session",
       [&] {
         // The owner releases the counter. The next row's ReadCounter is then refused and leaves
         // read as pre-filled.
         s1 = &OwnerSession();
         a = Auth(*s1, TCM_ORD_ReleaseCounterOwner, be32(id));
         b = a;
         return engine->Tcsip_ReleaseCounterOwner(id, &a);
       },
       0, TCM_ORD_ReleaseCounterOwner, [&] { return Request(0xC2, TCM_ORD_ReleaseCounterOwner, be32(id), {TrailerOf(b)}); },
       [&] { EXPECT_TRUE(s1->checkReply(TCM_ORD_ReleaseCounterOwner, {}, HmacOf(a))); }},
      {"ReadCounter of a released counter leaves the value as it was",
       [&] {
         std::memset(&read, 0x5A, sizeof read);
         return engine->Tcsip_ReadCounter(id, &read);
       },
       TCM_BAD_COUNTER, TCM_ORD_ReadCounter, [&] { return Request(0xC1, TCM_ORD_ReadCounter, be32(id)); },
       [&] { EXPECT_EQ(read.counter, 0x5A5A5A5Au); }},
      {"ReleaseCounter with the counter's session: 14 + 36 bytes, reply HMAC, the counter gone",
       [&] {
         // A second counter, with secret bytes 0x68, is created here only to be released through
         // its own session in the same row. The 14 bytes of that request are the header and the
         // id.
         s1 = &OwnerSession();
         counterAuth = Record<TCM_AUTHDATA>(s1->encryptSecret(Bytes(32, 0x68)));
         a = Auth(*s1, TCM_ORD_CreateCounter, join({s1->encryptSecret(Bytes(32, 0x68)), label}));
         EXPECT_EQ(engine->Tcsip_CreateCounter(counterAuth, 4, label.data(), &a, &id, &value), 0u);
         EXPECT_TRUE(s1->checkReply(TCM_ORD_CreateCounter, join({be32(id), CounterBytes(value)}), HmacOf(a)));
         s1 = &PlainSession(Bytes(32, 0x68));
         a = b = Auth(*s1, TCM_ORD_ReleaseCounter, be32(id));
         return engine->Tcsip_ReleaseCounter(id, &a);
       },
       0, TCM_ORD_ReleaseCounter, [&] { return Request(0xC2, TCM_ORD_ReleaseCounter, be32(id), {TrailerOf(b)}); },
       [&] {
         EXPECT_TRUE(s1->checkReply(TCM_ORD_ReleaseCounter, {}, HmacOf(a)));
         // Reading the released counter is refused with TCM_BAD_COUNTER.
         EXPECT_EQ(engine->Tcsip_ReadCounter(id, &read), TCM_BAD_COUNTER);
       }},
      {"SetOrdinalAuditStatus with the owner session",
       [&] {
         // Turns auditing on for GetTestResult: the ordinal big-endian, then a single byte 1.
         s1 = &OwnerSession();
         params = join({be32(TCM_ORD_GetTestResult), Bytes{1}});
         a = Auth(*s1, TCM_ORD_SetOrdinalAuditStatus, params);
         b = a;
         return engine->Tcsip_SetOrdinalAuditStatus(TCM_ORD_GetTestResult, 1, &a);
       },
       0, TCM_ORD_SetOrdinalAuditStatus, [&] { return Request(0xC2, TCM_ORD_SetOrdinalAuditStatus, params, {TrailerOf(b)}); },
       [&] {
         EXPECT_TRUE(s1->checkReply(TCM_ORD_SetOrdinalAuditStatus, {}, HmacOf(a)));
         // GetTestResult is called once after it becomes audited; the next row expects a digest
         // that is not all zeros.
         EXPECT_EQ(engine->Tcsip_GetTestResult(&out.size, &out.data), 0u);
         out.Reset();
       }},
      {"GetAuditDigest lists the audited ordinals in host order",
       [&] { return engine->Tcsip_GetAuditDigest(0, &out.size, &out.data, &digest, &more, &ordCount, &ords); }, 0,
       TCM_ORD_GetAuditDigest, [&] { return Request(0xC1, TCM_ORD_GetAuditDigest, be32(0)); },
       [&] {
         // GetTestResult is the one audited ordinal, listed as a host-order number, with more at
         // 0.
         ASSERT_EQ(ordCount, 1u);
         EXPECT_EQ(ords[0], TCM_ORD_GetTestResult);
         EXPECT_EQ(more, 0);
         // The counter value is the tag, the 'AUDT' label and 4 counter bytes taken as they came;
         // only the first six bytes are fixed.
         EXPECT_EQ(out.bytes(), join({be16(0x0E), Bytes{'A', 'U', 'D', 'T'}, Bytes(out.data + 6, out.data + 10)}));
         EXPECT_NE(Bytes(digest.digest, digest.digest + 32), Bytes(32, 0));
         // The ordinal list is released with TaskMemFree and the counter buffer through Reset.
         TaskMemFree(ords);
         out.Reset();
       }},
      {"TickStampBlob with the key's session: ticks, signature, reply HMAC",
       [&] {
         // A session on signer's own secret; its HMAC covers the anti-replay nonce and the digest
         // to stamp.
         s1 = &KeySession(signer);
         a = Auth(*s1, TCM_ORD_TickStampBlob, join({anti, stamp}));
         b = a;
         return engine->Tcsip_TickStampBlob(signer, Record<TCM_NONCE>(anti), Record<TCM_DIGEST>(stamp), &a, &out.size, &out.data,
                                            &out2.size, &out2.data);
       },
       0, TCM_ORD_TickStampBlob, [&] { return Request(0xC2, TCM_ORD_TickStampBlob, join({be32(signerChip), anti, stamp}), {TrailerOf(b)}); },
       [&] {
         // Ticks come back 44 bytes long, and the reply HMAC covers them before the
         // length-prefixed signature, in answer order.
         EXPECT_EQ(out2.size, 44u);
         EXPECT_TRUE(s1->checkReply(TCM_ORD_TickStampBlob, join({out2.bytes(), be32(out.size), out.bytes()}), HmacOf(a)));
         out.Reset();
         out2.Reset();
       }},
      {"GetAuditDigestSigned with the key's session",
       [&] {
         s1 = &KeySession(signer);
         // closeAudit 0 goes out as a single zero byte before the nonce.
         a = Auth(*s1, TCM_ORD_GetAuditDigestSigned, join({Bytes{0}, anti}));
         b = a;
         return engine->Tcsip_GetAuditDigestSigned(signer, 0, Record<TCM_NONCE>(anti), &a, &out.size, &out.data, &digest,
                                                   &ordinalDigest, &out2.size, &out2.data);
       },
       0, TCM_ORD_GetAuditDigestSigned,
       [&] { return Request(0xC2, TCM_ORD_GetAuditDigestSigned, join({be32(signerChip), Bytes{0}, anti}), {TrailerOf(b)}); },
       [&] {
         // The reply HMAC covers the 10-byte counter value, both digests and the length-prefixed
         // signature.
         EXPECT_EQ(out.size, 10u);
         EXPECT_TRUE(s1->checkReply(TCM_ORD_GetAuditDigestSigned,
                                    join({out.bytes(), Bytes(digest.digest, digest.digest + 32),
                                          Bytes(ordinalDigest.digest, ordinalDigest.digest + 32), be32(out2.size), out2.bytes()}),
                                    HmacOf(a)));
         out.Reset();
         out2.Reset();
       }},
      {"TickStampBlob under an unknown key",
       [&] {
         // 0x8000FFFF is not in the cache, so the call fails with TCS_E_INVALID_KEY_HANDLE.
         return engine->Tcsip_TickStampBlob(0x8000FFFF, Record<TCM_NONCE>(anti), Record<TCM_DIGEST>(stamp), nullptr, &out.size,
                                            &out.data, &out2.size, &out2.data);
       },
       TCS_E_INVALID_KEY_HANDLE, TCM_ORD_TickStampBlob, nullptr, nullptr},
      {"ReadPubek refused after ownership leaves the key buffer as it was",
       [&] { return engine->Tcsip_ReadPubek(Record<TCM_NONCE>(anti), &out.size, &out.data, &digest); },
       TCM_DISABLED_CMD, TCM_ORD_ReadPubek, [&] { return Request(0xC1, TCM_ORD_ReadPubek, anti); },
       [&] { EXPECT_TRUE(out.untouched()); }},
      {"FieldUpgrade is built from the packed record", [&] { return engine->Tcsip_FieldUpgrade(8, upgrade, &out.size, &out.data, nullptr); },
       TCM_DISABLED_CMD, TCM_ORD_FieldUpgrade, [&] { return Request(0xC1, TCM_ORD_FieldUpgrade, join({Bytes{1}, be32(3), Bytes{0xAA, 0xBB, 0xCC}})); },
       [&] { EXPECT_TRUE(out.untouched()); }},
      {"FieldUpgrade whose record claims more than it holds",
       [&] { return engine->Tcsip_FieldUpgrade(7, upgrade, &out.size, &out.data, nullptr); }, TCS_E_BAD_PARAMETER,
       TCM_ORD_FieldUpgrade, nullptr, nullptr},
      {"The locality administration entries", [&] {
         return engine->Tcs_Admin_TSM_SessionsPerLocality(0, 1, nullptr) == TCS_E_NOTIMPL
                    ? engine->Tcs_Admin_TSM_MaxTimePerLocality(0, 1, nullptr)
                    : 0u;
       }, TCS_E_NOTIMPL, TCM_ORD_SetCapability, nullptr, nullptr},
  };
  RunTable(cases);
}

// A successful TakeOwnership empties the key cache (its handles answer 0x20C2 afterwards) and
// runs the clear hook; nothing else of the process is touched.
TEST_F(AdminCommandsTest, TakeOwnershipForgetsEveryCachedKey) {
  // signer is loaded before the clears, so the end of the test can show that its handle no longer
  // works.
  const uint32_t signer = LoadNewKey(0x10);
  Out ek, smk;
  Session* o = &OwnerSession();
  // Reads the endorsement key's public part under the owner session while an owner still exists.
  // Its last 65 bytes are the key that sm2Encrypt takes below.
  tdTCM_AUTH a = Auth(*o, TCM_ORD_OwnerReadInternalPub, be32(TCM_KH_EK));
  ASSERT_EQ(engine->Tcsip_OwnerReadInternalPub(HeldFromValue(TCM_KH_EK), &a, &ek.size, &ek.data), 0u);
  ASSERT_TRUE(o->checkReply(TCM_ORD_OwnerReadInternalPub, ek.bytes(), HmacOf(a)));
  const Bytes ekPub(ek.data + ek.size - 65, ek.data + ek.size);

  o = &OwnerSession();
  a = Auth(*o, TCM_ORD_OwnerClear, {});
  // OwnerClear with one session is 46 bytes: the header plus the 36-byte trailer. The chip ends
  // that session, so its handle is zeroed. The engine has run the clear hook once and emptied the
  // cache.
  ASSERT_EQ(engine->Tcsip_OwnerClear(&a), 0u);
  EXPECT_EQ(LastRequest(TCM_ORD_OwnerClear).size(), 46u);
  o->handle = 0;
  EXPECT_EQ(clears, 1) << "the chip let every key go with its owner";
  EXPECT_EQ(cache->RecordCount(), 0u);

  // The new owner and storage master key secrets are encrypted to the endorsement key, and params
  // mirror TakeOwnership's request body.
  Bytes encOwner = simtest::sm2Encrypt(ekPub, OwnerSecret()), encSmk = simtest::sm2Encrypt(ekPub, SmkSecret());
  Bytes tmpl = simtest::keyTemplate(0x18);
  Bytes params = join({be16(5), be32(uint32_t(encOwner.size())), encOwner, be32(uint32_t(encSmk.size())), encSmk, tmpl});
  // With no owner on the chip, the session is opened on the new owner secret that the request
  // itself carries.
  Session& s = PlainSession(OwnerSecret());
  a = Auth(s, TCM_ORD_TakeOwnership, params);
  tdTCM_AUTH sent = a;
  ASSERT_EQ(engine->Tcsip_TakeOwnership(5, uint32_t(encOwner.size()), encOwner.data(), uint32_t(encSmk.size()), encSmk.data(),
                                        uint32_t(tmpl.size()), tmpl.data(), &a, &smk.size, &smk.data),
            0u);
  // Compared as hex strings so that a mismatch prints readably.
  EXPECT_EQ(tcm::toHex(LastRequest(TCM_ORD_TakeOwnership)), tcm::toHex(Request(0xC2, TCM_ORD_TakeOwnership, params, {TrailerOf(sent)})));
  EXPECT_TRUE(s.checkReply(TCM_ORD_TakeOwnership, smk.bytes(), HmacOf(a)));
  // The second run of the clear hook comes from the successful TakeOwnership, after which the
  // engine rejects signer's handle.
  EXPECT_EQ(clears, 2);
  EXPECT_EQ(cache->RecordCount(), 0u);
  Out pub;
  EXPECT_EQ(engine->Tcsip_GetPubKey(signer, nullptr, &pub.size, &pub.data), TCS_E_INVALID_KEY_HANDLE);
  CloseAll();
}

// The rows without results: exact bytes, the chip's answer passed through.
TEST_F(AdminCommandsTest, RowsWithoutResults) {
  // Order matters here: SetTempDeactivated is followed by a power cycle, and ForceClear is refused
  // because DisableForceClear ran just before it.
  tdTCM_AUTH a{}, sent{};
  Session* s = nullptr;
  // A PCR selection of 2-byte size 3 and three mask bytes, a 4-byte sub-capability and a 1-byte
  // value.
  Bytes selection = join({be16(3), Bytes{0, 0, 1}}), sub = be32(4), value = Bytes{1};
  TCM_AUTHDATA operatorAuth = Record<TCM_AUTHDATA>(Bytes(32, 0x0F));
  TCM_DIGEST reset = Record<TCM_DIGEST>(Bytes(32, 0x0E));
  // Opens an owner session, keeps its HMAC in sent for the expected trailer, and returns the
  // record that the engine may overwrite.
  auto owner = [&](uint32_t ordinal, const Bytes& params) {
    s = &OwnerSession();
    a = sent = Auth(*s, ordinal, params);
    return &a;
  };
  // The check closure copies ordinal because the outer lambda's parameter is gone when the check
  // runs; s and a are read at that later time.
  auto replied = [&](uint32_t ordinal) { return [&, ordinal] { EXPECT_TRUE(s->checkReply(ordinal, {}, HmacOf(a))); }; };

  std::vector<Case> cases = {
      {"SelfTestFull", [&] { return engine->Tcsip_SelfTestFull(); }, 0, TCM_ORD_SelfTestFull,
       [&] { return Request(0xC1, TCM_ORD_SelfTestFull, {}); }, nullptr},
      {"ContinueSelfTest", [&] { return engine->Tcsip_ContinueSelfTest(); }, 0, TCM_ORD_ContinueSelfTest,
       [&] { return Request(0xC1, TCM_ORD_ContinueSelfTest, {}); }, nullptr},
      {"PcrReset", [&] { return engine->Tcsip_PcrReset(uint32_t(selection.size()), selection.data()); }, 0, TCM_ORD_PcrReset,
       [&] { return Request(0xC1, TCM_ORD_PcrReset, selection); }, nullptr},
      {"SetOperatorAuth", [&] { return engine->Tcsip_SetOperatorAuth(operatorAuth); }, 0, TCM_ORD_SetOperatorAuth,
       [&] { return Request(0xC1, TCM_ORD_SetOperatorAuth, Bytes(32, 0x0F)); }, nullptr},
      {"SetTempDeactivated without a session", [&] { return engine->Tcsip_SetTempDeactivated(nullptr); }, 0,
       TCM_ORD_SetTempDeactivated, [&] { return Request(0xC1, TCM_ORD_SetTempDeactivated, {}); }, nullptr},
      {"PowerCycle back", [&] { return sim.PowerCycleAndStartup() ? 0u : 1u; }, 0, TCM_ORD_SetTempDeactivated, nullptr, nullptr},
      // The operator's form: HMACs keyed with the operator secret itself over the digest and the
      // sequence number least significant byte first, the reply over the same number.
      {"SetTempDeactivated with the operator session: 46 bytes, reply HMAC",
       [&] {
         // The hand-built handle and HMAC take the place of Auth for this row, and sent keeps them
         // for the expected request trailer.
         s = &PlainSession(Bytes(32, 0x0F));
         a = sent = AuthFromTrailer(join({be32(s->handle),
                                          crypto::hmacSm3(Bytes(32, 0x0F), join({crypto::sm3(be32(TCM_ORD_SetTempDeactivated)),
                                                                                 OperatorSequence(s->seq)}))}));
         return engine->Tcsip_SetTempDeactivated(&a);
       },
       0, TCM_ORD_SetTempDeactivated, [&] { return Request(0xC2, TCM_ORD_SetTempDeactivated, {}, {TrailerOf(sent)}); },
       [&] {
         // The reply HMAC differs from the request's in hashing a 4-byte zero return code before
         // the ordinal.
         EXPECT_EQ(HmacOf(a), crypto::hmacSm3(Bytes(32, 0x0F),
                                              join({crypto::sm3(join({be32(0), be32(TCM_ORD_SetTempDeactivated)})),
                                                    OperatorSequence(s->seq)})));
         s->handle = 0;  // a deactivated chip ends no sessions for us; the power cycle below does
       }},
      {"SetTempDeactivated with a wrong operator secret: the chip's code",
       [&] {
         // The chip is power-cycled first so the earlier deactivation is gone, then a session on
         // the wrong operator secret is refused.
         EXPECT_TRUE(sim.PowerCycleAndStartup());
         s = &PlainSession(Bytes(32, 0x0E));
         a = sent = Auth(*s, TCM_ORD_SetTempDeactivated, {});
         return engine->Tcsip_SetTempDeactivated(&a);
       },
       TCM_AUTHFAIL, TCM_ORD_SetTempDeactivated, [&] { return Request(0xC2, TCM_ORD_SetTempDeactivated, {}, {TrailerOf(sent)}); },
       [&] {
         // The one row whose HMAC is taken from after the header also on failure: zeros here.
         EXPECT_EQ(LastLogged(TCM_ORD_SetTempDeactivated).answer.size(), 10u);
         EXPECT_EQ(HmacOf(a), Bytes(32, 0));
       }},
      {"ResetLockValue with the owner session", [&] { return engine->Tcsip_ResetLockValue(owner(TCM_ORD_ResetLockValue, {})); }, 0,
       TCM_ORD_ResetLockValue, [&] { return Request(0xC2, TCM_ORD_ResetLockValue, {}, {TrailerOf(sent)}); },
       replied(TCM_ORD_ResetLockValue)},
      {"SetCapability with the owner session",
       [&] {
         // The session HMAC covers the same body as the request: area 1, length 4, sub, length 1,
         // value.
         return engine->Tcsip_SetCapability(1, 4, sub.data(), 1, value.data(),
                                            owner(TCM_ORD_SetCapability, join({be32(1), be32(4), sub, be32(1), value})));
       },
       0, TCM_ORD_SetCapability,
       [&] { return Request(0xC2, TCM_ORD_SetCapability, join({be32(1), be32(4), sub, be32(1), value}), {TrailerOf(sent)}); },
       replied(TCM_ORD_SetCapability)},
      {"OwnerSetDisable with the owner session",
       [&] { return engine->Tcsip_OwnerSetDisable(0, owner(TCM_ORD_OwnerSetDisable, Bytes{0})); }, 0, TCM_ORD_OwnerSetDisable,
       [&] { return Request(0xC2, TCM_ORD_OwnerSetDisable, Bytes{0}, {TrailerOf(sent)}); }, replied(TCM_ORD_OwnerSetDisable)},
      {"SetOwnerInstall", [&] { return engine->Tcsip_SetOwnerInstall(1); }, TCM_OWNER_SET, TCM_ORD_SetOwnerInstall,
       [&] { return Request(0xC1, TCM_ORD_SetOwnerInstall, Bytes{1}); }, nullptr},
      {"RevokeEndorsementKeyPair of a key that is not revocable", [&] { return engine->Tcsip_RevokeEndorsementKeyPair(reset); },
       TCM_PERMANENTEK, TCM_ORD_RevokeEndorsementKeyPair, [&] { return Request(0xC1, TCM_ORD_RevokeEndorsementKeyPair, Bytes(32, 0x0E)); },
       nullptr},
      {"DisableForceClear", [&] { return engine->Tcsip_DisableForceClear(); }, 0, TCM_ORD_DisableForceClear,
       [&] { return Request(0xC1, TCM_ORD_DisableForceClear, {}); }, nullptr},
      {"ForceClear after DisableForceClear", [&] { return engine->Tcsip_ForceClear(); }, TCM_CLEAR_DISABLED, TCM_ORD_ForceClear,
       [&] { return Request(0xC1, TCM_ORD_ForceClear, {}); }, nullptr},
      {"PhysicalSetDeactivated", [&] { return engine->Tcsip_PhysicalSetDeactivated(0); }, 0, TCM_ORD_PhysicalSetDeactivated,
       [&] { return Request(0xC1, TCM_ORD_PhysicalSetDeactivated, Bytes{0}); }, nullptr},
      {"PhysicalDisable", [&] { return engine->Tcsip_PhysicalDisable(); }, 0, TCM_ORD_PhysicalDisable,
       [&] { return Request(0xC1, TCM_ORD_PhysicalDisable, {}); }, nullptr},
      {"PhysicalEnable", [&] { return engine->Tcsip_PhysicalEnable(); }, 0, TCM_ORD_PhysicalEnable,
       [&] { return Request(0xC1, TCM_ORD_PhysicalEnable, {}); }, nullptr},
  };
  RunTable(cases);
}

// A chip as it leaves the factory: the endorsement key rows that need one without a key.
class FreshChipTest : public EngineSimTest {
 protected:
  // Reports no owner to the fixture, so ReadPubek succeeds here where the owned fixture's
  // ReadPubek is refused.
  bool Owned() const override { return false; }
};

TEST_F(FreshChipTest, EndorsementKeyTable) {
  // parms is passed unchanged as the key info and appears verbatim in each request.
  const Bytes anti(32, 0x71), parms = join({be32(11), be16(6), be16(1), be32(4), be32(256)});
  const Bytes offered(32, 0x5A);
  TCM_DIGEST reset{}, checksum{};
  Out ek;
  // The answer's results as the chip logged them.
  auto results = [&](uint32_t ordinal) {
    Bytes answer = LastLogged(ordinal).answer;
    return answer.size() > 10 ? Bytes(answer.begin() + 10, answer.end()) : Bytes{};
  };
  auto fresh = [&] {  // the key buffer is in/out: the engine frees what the caller passes
    // Reset releases the previous key. Then data and size are cleared so the engine sees no caller
    // buffer, and the checksum is pre-filled with 0xA5.
    ek.Reset();
    ek.data = nullptr;
    ek.size = 0;
    std::memset(&checksum, 0xA5, sizeof checksum);
  };

  std::vector<Case> cases = {
      {"CreateRevocableEndorsementKeyPair with a chip-made reset value: key, checksum, reset value in answer order",
       [&] {
         // GenRestAuth 1 asks the chip for its own reset value: the offered bytes go out, but a
         // different value comes back.
         fresh();
         reset = Record<TCM_DIGEST>(offered);
         return engine->Tcsip_CreateRevocableEndorsementKeyPair(Record<TCM_NONCE>(anti), uint32_t(parms.size()),
                                                                const_cast<uint8_t*>(parms.data()), 1, &reset, &ek.size, &ek.data,
                                                                &checksum);
       },
       0, TCM_ORD_CreateRevocableEndorsementKeyPair,
       [&] { return Request(0xC1, TCM_ORD_CreateRevocableEndorsementKeyPair, join({anti, parms, Bytes{1}, offered})); },
       [&] {
         Bytes got = Bytes(reset.digest, reset.digest + 32);
         // The key, checksum and reset value together equal the logged results, so each output is
         // read in answer order. The key is 85 bytes, and the checksum is SM3 of the key followed
         // by the nonce.
         EXPECT_EQ(join({ek.bytes(), Bytes(checksum.digest, checksum.digest + 32), got}),
                   results(TCM_ORD_CreateRevocableEndorsementKeyPair));
         EXPECT_EQ(ek.size, 85u);
         EXPECT_EQ(Bytes(checksum.digest, checksum.digest + 32), crypto::sm3(join({ek.bytes(), anti})));
         EXPECT_NE(got, offered);
       }},
      {"RevokeEndorsementKeyPair with the answered reset value",
       [&] { return engine->Tcsip_RevokeEndorsementKeyPair(reset); }, 0, TCM_ORD_RevokeEndorsementKeyPair,
       [&] { return Request(0xC1, TCM_ORD_RevokeEndorsementKeyPair, Bytes(reset.digest, reset.digest + 32)); }, nullptr},
      {"CreateRevocableEndorsementKeyPair with the caller's reset value: the same value back",
       [&] {
         // The previous row's revocation freed the slot. With GenRestAuth 0 the chip keeps the
         // offered value, and revoking with it again leaves the chip keyless for the next row.
         fresh();
         reset = Record<TCM_DIGEST>(offered);
         return engine->Tcsip_CreateRevocableEndorsementKeyPair(Record<TCM_NONCE>(anti), uint32_t(parms.size()),
                                                                const_cast<uint8_t*>(parms.data()), 0, &reset, &ek.size, &ek.data,
                                                                &checksum);
       },
       0, TCM_ORD_CreateRevocableEndorsementKeyPair,
       [&] { return Request(0xC1, TCM_ORD_CreateRevocableEndorsementKeyPair, join({anti, parms, Bytes{0}, offered})); },
       [&] {
         EXPECT_EQ(Bytes(reset.digest, reset.digest + 32), offered);
         EXPECT_EQ(Bytes(checksum.digest, checksum.digest + 32), crypto::sm3(join({ek.bytes(), anti})));
         EXPECT_EQ(engine->Tcsip_RevokeEndorsementKeyPair(reset), 0u);
       }},
      {"CreateEndorsementKeyPair on a chip without one: key and checksum",
       [&] {
         // No endorsement key remains, so the plain create succeeds. ReadPubek on this unowned
         // chip then gives the same key and checksum.
         fresh();
         return engine->Tcsip_CreateEndorsementKeyPair(Record<TCM_NONCE>(anti), uint32_t(parms.size()), const_cast<uint8_t*>(parms.data()),
                                                       &ek.size, &ek.data, &checksum);
       },
       0, TCM_ORD_CreateEndorsementKeyPair, [&] { return Request(0xC1, TCM_ORD_CreateEndorsementKeyPair, join({anti, parms})); },
       [&] {
         EXPECT_EQ(join({ek.bytes(), Bytes(checksum.digest, checksum.digest + 32)}), results(TCM_ORD_CreateEndorsementKeyPair));
         EXPECT_EQ(Bytes(checksum.digest, checksum.digest + 32), crypto::sm3(join({ek.bytes(), anti})));
         // ReadPubek answers the same key.
         Out pub;
         TCM_DIGEST again{};
         EXPECT_EQ(engine->Tcsip_ReadPubek(Record<TCM_NONCE>(anti), &pub.size, &pub.data, &again), 0u);
         EXPECT_EQ(pub.bytes(), ek.bytes());
         EXPECT_EQ(Bytes(again.digest, again.digest + 32), Bytes(checksum.digest, checksum.digest + 32));
       }},
      {"CreateEndorsementKeyPair when the chip has one: the caller's key and checksum as they were",
       [&] {
         ek.Reset();
         // An 8-byte buffer belonging to the caller, allocated with TaskMemAlloc. On the chip's
         // refusal the size stays 8 and the checksum keeps its 0xA5 fill, so the engine changed
         // neither.
         ek.data = static_cast<uint8_t*>(TaskMemAlloc(8));  // the caller's buffer stays the caller's
         ek.size = 8;
         std::memset(&checksum, 0xA5, sizeof checksum);
         return engine->Tcsip_CreateEndorsementKeyPair(Record<TCM_NONCE>(anti), uint32_t(parms.size()), const_cast<uint8_t*>(parms.data()),
                                                       &ek.size, &ek.data, &checksum);
       },
       TCM_DISABLED_CMD, TCM_ORD_CreateEndorsementKeyPair,
       [&] { return Request(0xC1, TCM_ORD_CreateEndorsementKeyPair, join({anti, parms})); },
       [&] {
         EXPECT_EQ(ek.size, 8u);
         EXPECT_EQ(checksum.digest[0], 0xA5);
       }},
  };
  RunTable(cases);
}

}  // namespace
}  // namespace enginetest
