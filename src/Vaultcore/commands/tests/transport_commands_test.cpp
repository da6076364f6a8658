// The transport rows of ITCSTcm and ITCSEccKeyExchange against the simulated chip. The transport
// session's authorisations are computed here from the chip's rules (parameters in clear).
#include <algorithm>
#include <cstring>
#include <functional>
#include <new>

#include "engine_fixture.h"

namespace enginetest {
namespace {

using namespace tcm;

// The test's side of a transport session, with or without parameter encryption.
struct TransportSide {
  Bytes secret = crypto::random(32);
  uint32_t handle = 0;  // held, as the engine returned it
  uint32_t seq = 0;
  bool encrypt = false;

  // An encrypting session's keystream over the first `n` bytes of `bytes`: the wrapped command's
  // covered parameters at the present number ("in"), or an answer's outputs at the next ("out").
  void Xor(Bytes& bytes, size_t n, const char* direction, uint32_t q) const {
    if (!encrypt || n == 0) return;
    const Bytes pad = crypto::kdf(join({be32(q), Bytes(direction, direction + std::strlen(direction)), secret}), n);
    for (size_t i = 0; i < n; ++i) bytes[i] ^= pad[i];
  }

  static Bytes SessionInfo() { return join({be16(0x1E), be32(0), be32(10), be16(0)}); }
  // The authorisation of one wrapped command of `length` bytes whose covered parameters are `covered`.
  tdTCM_AUTH Auth(uint32_t ordinal, size_t length, const Bytes& covered) const {
    Bytes dIn = crypto::sm3(join({be32(ordinal), covered}));
    Bytes h = crypto::hmacSm3(secret, join({crypto::sm3(join({be32(TCM_ORD_ExecuteTransport), be32(uint32_t(length)), dIn})), be32(seq)}));
    tdTCM_AUTH a{};
    a.AuthHandle = handle;
    std::memcpy(a.HMAC, h.data(), 32);
    return a;
  }
  // Checks the chip's authorisation of a logged ExecuteTransport answer; moves the sequence on.
  bool CheckReply(const Bytes& outer, uint32_t ordinal, size_t handlesOut, size_t hmacs, const Bytes& got) {
    seq += 1;
    Reader r(outer);
    uint32_t loc = 0, n = 0;
    uint64_t ticks = 0;
    Bytes wrapped;
    if (!r.skip(10) || !r.u32(loc) || !r.u64(ticks) || !r.u32(n) || !r.bytes(wrapped, n)) return false;
    Reader w(wrapped);
    uint32_t rc = 0;
    w.skip(6);
    w.u32(rc);
    Bytes dOut;
    if (rc == 0) {
      size_t from = 10 + 4 * handlesOut;
      dOut = crypto::sm3(join({be32(0), be32(ordinal), Bytes(wrapped.begin() + long(from), wrapped.end() - long(hmacs))}));
    } else {
      dOut = crypto::sm3(join({be32(rc), be32(ordinal)}));
    }
    Bytes check = crypto::sm3(join({be32(0), be32(TCM_ORD_ExecuteTransport), be32(loc), be32(uint32_t(ticks >> 32)),
                                    be32(uint32_t(ticks)), be32(n), dOut}));
    return crypto::hmacSm3(secret, join({check, be32(seq)})) == got;
  }
};

// A handle list as the COM stub hands it over: task memory the engine takes.
uint32_t* HandleList(std::initializer_list<uint32_t> handles) {
  auto* list = static_cast<uint32_t*>(TaskMemAlloc(sizeof(uint32_t) * (handles.size() ? handles.size() : 1)));
  size_t i = 0;
  for (uint32_t h : handles) list[i++] = h;
  return list;
}

class TransportCommandsTest : public EngineSimTest {};

TEST_F(TransportCommandsTest, TransportTable) {
  TransportSide t;
  Bytes info = TransportSide::SessionInfo(), blob, pub, wrapped, params;
  uint32_t locality = 0, count = 0, wrappedRc = 0xA5A5A5A5;
  uint32_t* handles = nullptr;
  uint64_t ticks = 0;
  Out out, data;
  tdTCM_AUTH trans{}, sentTrans{}, w1{}, w2{}, sent2{};
  Session* s = nullptr;
  uint32_t loaded = 0, chip = 0, encKey = 0;
  TransportSide t2;
  const Bytes nonceBytes(32, 0x4E);

  auto execute = [&](uint32_t ordinal, std::initializer_list<uint32_t> list, const Bytes& p, tdTCM_AUTH* a1, tdTCM_AUTH* a2) {
    params = p;
    handles = HandleList(list);
    count = uint32_t(list.size());
    wrappedRc = 0xA5A5A5A5;
    data.Reset();
    return engine->Tcsip_ExecuteTransport(ordinal, uint32_t(p.size()), params.data(), &count, &handles, a1, a2, &trans, &ticks,
                                          &locality, &wrappedRc, &data.size, &data.data);
  };
  auto outer = [&](const Bytes& w) {
    return Request(0xC2, TCM_ORD_ExecuteTransport, join({be32(uint32_t(w.size())), w}), {TrailerOf(sentTrans)});
  };
  auto freeHandles = [&] {
    TaskMemFree(handles);
    handles = nullptr;
  };

  std::vector<Case> cases = {
      {"EstablishTransport with the secret in clear",
       [&] {
         return engine->Tcsip_EstablishTransport(0, HeldFromValue(TCM_KH_TRANSPORT), uint32_t(info.size()), info.data(), 32,
                                                 t.secret.data(), nullptr, &locality, &t.handle, &out.size, &out.data, &t.seq);
       },
       0, TCM_ORD_EstablishTransport,
       [&] { return Request(0xC1, TCM_ORD_EstablishTransport, join({be32(TCM_KH_TRANSPORT), info, be32(32), t.secret})); },
       [&] {
         EXPECT_EQ(out.size, 44u);
         Bytes answer = LastLogged(TCM_ORD_EstablishTransport).answer;
         EXPECT_EQ(be32(t.seq), Bytes(answer.end() - 4, answer.end()));
         out.Reset();
       }},
      {"A wrapped command without handles",
       [&] {
         wrapped = Request(0xC1, TCM_ORD_GetRandom, be32(16));
         trans = sentTrans = t.Auth(TCM_ORD_GetRandom, wrapped.size(), be32(16));
         return execute(TCM_ORD_GetRandom, {}, be32(16), nullptr, nullptr);
       },
       0, TCM_ORD_ExecuteTransport, [&] { return outer(wrapped); },
       [&] {
         EXPECT_EQ(wrappedRc, 0u);
         EXPECT_EQ(count, 0u);
         EXPECT_EQ(handles, nullptr);
         EXPECT_EQ(data.size, 20u);
         EXPECT_TRUE(t.CheckReply(LastLogged(TCM_ORD_ExecuteTransport).answer, TCM_ORD_GetRandom, 0, 0, HmacOf(trans)));
       }},
      {"A wrapped LoadKey gives a TCS handle that later commands accept",
       [&] {
         blob = sim.CreateKey(TCM_KH_SMK, 0x10);
         s = &SmkSession();
         w2 = sent2 = Auth(*s, TCM_ORD_LoadKey, blob);
         wrapped = Request(0xC2, TCM_ORD_LoadKey, join({be32(TCM_KH_SMK), blob}), {TrailerOf(sent2)});
         trans = sentTrans = t.Auth(TCM_ORD_LoadKey, wrapped.size(), blob);
         return execute(TCM_ORD_LoadKey, {SmkHandle()}, blob, nullptr, &w2);
       },
       0, TCM_ORD_ExecuteTransport, [&] { return outer(wrapped); },
       [&] {
         ASSERT_EQ(count, 1u);
         loaded = handles[0];
         freeHandles();
         EXPECT_NE(loaded & 0x80000000u, 0u);
         EXPECT_TRUE(cache->Contains(loaded));
         EXPECT_TRUE(s->checkReply(TCM_ORD_LoadKey, {}, HmacOf(w2)));
         EXPECT_TRUE(t.CheckReply(LastLogged(TCM_ORD_ExecuteTransport).answer, TCM_ORD_LoadKey, 1, 32, HmacOf(trans)));
         Session& k = KeySession(loaded);
         tdTCM_AUTH a = Auth(k, TCM_ORD_GetPubKey, {});
         EXPECT_EQ(engine->Tcsip_GetPubKey(loaded, &a, &out.size, &out.data), 0u);
         EXPECT_TRUE(k.checkReply(TCM_ORD_GetPubKey, out.bytes(), HmacOf(a)));
         pub = out.bytes();
         out.Reset();
       }},
      {"A wrapped command on a cached key carries the chip's handle",
       [&] {
         chip = ValueFromHeld(cache->GetTcmKeyHandle(loaded));
         s = &KeySession(loaded);
         w2 = sent2 = Auth(*s, TCM_ORD_GetPubKey, {});
         wrapped = Request(0xC2, TCM_ORD_GetPubKey, be32(chip), {TrailerOf(sent2)});
         trans = sentTrans = t.Auth(TCM_ORD_GetPubKey, wrapped.size(), {});
         return execute(TCM_ORD_GetPubKey, {loaded}, {}, nullptr, &w2);
       },
       0, TCM_ORD_ExecuteTransport, [&] { return outer(wrapped); },
       [&] {
         EXPECT_EQ(count, 0u);
         EXPECT_EQ(data.bytes(), pub);
         EXPECT_TRUE(s->checkReply(TCM_ORD_GetPubKey, pub, HmacOf(w2)));
         EXPECT_TRUE(t.CheckReply(LastLogged(TCM_ORD_ExecuteTransport).answer, TCM_ORD_GetPubKey, 0, 32, HmacOf(trans)));
       }},
      {"A wrapped APCreate for a cached key carries entity type 1",
       [&] {
         params = join({nonceBytes, crypto::hmacSm3(KeySecret(), join({be32(TCM_ORD_APCreate), nonceBytes}))});
         wrapped = Request(0xC1, TCM_ORD_APCreate, join({be16(1), be32(ValueFromHeld(cache->GetTcmKeyHandle(loaded))), params}));
         trans = sentTrans = t.Auth(TCM_ORD_APCreate, wrapped.size(), nonceBytes);
         return execute(TCM_ORD_APCreate, {loaded}, params, nullptr, nullptr);
       },
       0, TCM_ORD_ExecuteTransport, [&] { return outer(wrapped); },
       [&] {
         EXPECT_EQ(wrappedRc, 0u);
         ASSERT_EQ(count, 1u);
         EXPECT_EQ(handles[0] & 0x80808080u, 0u);  // the chip's session handle as received, no TCS handle
         freeHandles();
         EXPECT_EQ(data.size, 32u + 4u + 32u);
         EXPECT_TRUE(t.CheckReply(LastLogged(TCM_ORD_ExecuteTransport).answer, TCM_ORD_APCreate, 1, 0, HmacOf(trans)));
       }},
      {"A wrapped APCreate for the owner carries entity type 2 and 40 00 00 01",
       [&] {
         params = join({nonceBytes, crypto::hmacSm3(OwnerSecret(), join({be32(TCM_ORD_APCreate), nonceBytes}))});
         wrapped = Request(0xC1, TCM_ORD_APCreate, join({be16(2), be32(TCM_KH_OWNER), params}));
         trans = sentTrans = t.Auth(TCM_ORD_APCreate, wrapped.size(), nonceBytes);
         return execute(TCM_ORD_APCreate, {TCM_KH_OWNER}, params, nullptr, nullptr);
       },
       0, TCM_ORD_ExecuteTransport, [&] { return outer(wrapped); },
       [&] {
         EXPECT_EQ(wrappedRc, 0u);
         EXPECT_EQ(count, 1u);
         freeHandles();
         EXPECT_TRUE(t.CheckReply(LastLogged(TCM_ORD_ExecuteTransport).answer, TCM_ORD_APCreate, 1, 0, HmacOf(trans)));
       }},
      {"A wrapped command the chip refuses: its code, no handles, the HMACs as they were",
       [&] {
         s = &KeySession(loaded);
         w2 = Auth(*s, TCM_ORD_GetPubKey, {});
         w2.HMAC[0] ^= 1;
         sent2 = w2;
         wrapped = Request(0xC2, TCM_ORD_GetPubKey, be32(ValueFromHeld(cache->GetTcmKeyHandle(loaded))), {TrailerOf(sent2)});
         trans = sentTrans = t.Auth(TCM_ORD_GetPubKey, wrapped.size(), {});
         return execute(TCM_ORD_GetPubKey, {loaded}, {}, nullptr, &w2);
       },
       0, TCM_ORD_ExecuteTransport, [&] { return outer(wrapped); },
       [&] {
         EXPECT_EQ(wrappedRc, TCM_AUTHFAIL);
         EXPECT_EQ(count, 0u);
         EXPECT_EQ(handles, nullptr);
         EXPECT_EQ(HmacOf(trans), HmacOf(sentTrans));
         EXPECT_EQ(HmacOf(w2), HmacOf(sent2));
         EXPECT_EQ(data.size, 0u);
         t.seq += 1;  // the transport session itself went on
       }},
      {"A handle the cache does not know reaches the chip unchanged",
       [&] {
         wrapped = Request(0xC1, TCM_ORD_FlushSpecific, join({Bytes{0x02, 0x00, 0xAB, 0xCD}, be32(TCM_RT_AUTH)}));
         trans = sentTrans = t.Auth(TCM_ORD_FlushSpecific, wrapped.size(), be32(TCM_RT_AUTH));
         return execute(TCM_ORD_FlushSpecific, {HeldFromValue(0x0200ABCD)}, be32(TCM_RT_AUTH), nullptr, nullptr);
       },
       0, TCM_ORD_ExecuteTransport, [&] { return outer(wrapped); },
       [&] {
         EXPECT_NE(wrappedRc, 0u);
         t.seq += 1;
       }},
      {"A wrapped first session without the second",
       [&] {
         w1 = tdTCM_AUTH{};
         uint32_t rc = execute(TCM_ORD_GetPubKey, {loaded}, {}, &w1, nullptr);
         EXPECT_EQ(count, 1u);  // the caller's list is still the caller's
         EXPECT_EQ(handles[0], loaded);
         freeHandles();
         return rc;
       },
       TCS_E_BAD_PARAMETER, TCM_ORD_ExecuteTransport, nullptr, nullptr},
      {"More than ten handles",
       [&] {
         uint32_t rc = execute(TCM_ORD_GetPubKey, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}, nullptr, nullptr);
         freeHandles();
         return rc;
       },
       TCS_E_BAD_PARAMETER, TCM_ORD_ExecuteTransport, nullptr, nullptr},
      {"An evicted key's TCS handle is no longer translated: it passes as any other value",
       [&] {
         EXPECT_EQ(engine->Tcsip_EvictKey(loaded), 0u);
         Bytes held(4);
         std::memcpy(held.data(), &loaded, 4);
         wrapped = Request(0xC1, TCM_ORD_GetPubKey, held);
         trans = sentTrans = t.Auth(TCM_ORD_GetPubKey, wrapped.size(), {});
         return execute(TCM_ORD_GetPubKey, {loaded}, {}, nullptr, nullptr);
       },
       0, TCM_ORD_ExecuteTransport, [&] { return outer(wrapped); },
       [&] {
         EXPECT_EQ(wrappedRc, TCM_INVALID_KEYHANDLE);
         EXPECT_EQ(HmacOf(trans), HmacOf(sentTrans));
         t.seq += 1;
       }},
      {"ReleaseTransport with the transport session",
       [&] {
         trans = sentTrans = AuthFromTrailer(join({be32(ValueFromHeld(t.handle)),
                                                   crypto::hmacSm3(t.secret, join({crypto::sm3(be32(TCM_ORD_ReleaseTransport)), be32(t.seq)}))}));
         return engine->Tcsip_ReleaseTransport(&trans, &locality, &out.size, &out.data);
       },
       0, TCM_ORD_ReleaseTransport, [&] { return Request(0xC2, TCM_ORD_ReleaseTransport, {}, {TrailerOf(sentTrans)}); },
       [&] {
         EXPECT_EQ(out.size, 44u);
         out.Reset();
       }},
      {"EstablishTransport with the secret encrypted to an SM2 key, in the key's session",
       [&] {
         Bytes bindBlob;
         encKey = LoadNewKey(0x14, &bindBlob);
         Bytes sealedSecret = simtest::sm2Encrypt(simtest::splitKey(bindBlob).pub, join({be16(0x1D), t2.secret}));
         s = &KeySession(encKey);
         params = join({info, be32(uint32_t(sealedSecret.size())), sealedSecret});
         w2 = sent2 = Auth(*s, TCM_ORD_EstablishTransport, params);
         locality = 0xA5A5A5A5;
         return engine->Tcsip_EstablishTransport(0, encKey, uint32_t(info.size()), info.data(), uint32_t(sealedSecret.size()),
                                                 sealedSecret.data(), &w2, &locality, &t2.handle, &out.size, &out.data, &t2.seq);
       },
       0, TCM_ORD_EstablishTransport,
       [&] {
         return Request(0xC2, TCM_ORD_EstablishTransport, join({be32(ValueFromHeld(cache->GetTcmKeyHandle(encKey))), params}),
                        {TrailerOf(sent2)});
       },
       [&] {
         ASSERT_EQ(out.size, 44u);
         Bytes answer = LastLogged(TCM_ORD_EstablishTransport).answer;
         ASSERT_GE(answer.size(), 14u);
         EXPECT_EQ(Bytes(reinterpret_cast<uint8_t*>(&t2.handle), reinterpret_cast<uint8_t*>(&t2.handle) + 4),
                   Bytes(answer.begin() + 10, answer.begin() + 14));
         // The handle is outside the reply digest.
         EXPECT_TRUE(s->checkReply(TCM_ORD_EstablishTransport, join({be32(locality), out.bytes(), be32(t2.seq)}), HmacOf(w2)));
         out.Reset();
         // The chip holds the secret: a wrapped command under it is authorised both ways.
         wrapped = Request(0xC1, TCM_ORD_GetRandom, be32(8));
         Bytes p = be32(8);
         handles = HandleList({});
         count = 0;
         trans = t2.Auth(TCM_ORD_GetRandom, wrapped.size(), p);
         EXPECT_EQ(engine->Tcsip_ExecuteTransport(TCM_ORD_GetRandom, 4, p.data(), &count, &handles, nullptr, nullptr, &trans, &ticks,
                                                  &locality, &wrappedRc, &data.size, &data.data),
                   0u);
         EXPECT_EQ(wrappedRc, 0u);
         EXPECT_TRUE(t2.CheckReply(LastLogged(TCM_ORD_ExecuteTransport).answer, TCM_ORD_GetRandom, 0, 0, HmacOf(trans)));
         data.Reset();
         if (handles) freeHandles();
       }},
  };
  RunTable(cases);
}

// Every session the chip opens through the engine, directly or wrapped, authorisation or
// transport, becomes a record of the calling object, and every close the chip takes ends it: the
// journal names what the chip holds for the service, at every step.
TEST_F(TransportCommandsTest, SessionsAreRecordedFromTheirOpeningToTheChipsClose) {
  ChipResources told;
  cache->SetJournal([&](const ChipResources& held) { told = held; });
  auto sorted = [](std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto chipHolds = [&] {
    std::vector<uint32_t> auth, trans;
    for (uint32_t h : sim.SessionHandles()) auth.push_back(HeldFromValue(h));
    for (uint32_t h : sim.TransportHandles()) trans.push_back(HeldFromValue(h));
    return ChipResources{{}, sorted(auth), sorted(trans), {}};
  };
  auto journaled = [&] { return ChipResources{{}, sorted(told.authSessions), sorted(told.transportSessions), {}}; };
  KeyOwnerScope owner(21);

  Session& direct = PlainSession(Bytes(32, 0));
  const uint32_t directHeld = HeldFromValue(direct.handle);
  EXPECT_TRUE(cache->HasSession(TCM_RT_AUTH, directHeld));

  TransportSide t;
  Bytes info = TransportSide::SessionInfo();
  uint32_t locality = 0;
  Out ticks;
  ASSERT_EQ(engine->Tcsip_EstablishTransport(0, HeldFromValue(TCM_KH_TRANSPORT), uint32_t(info.size()), info.data(), 32,
                                             t.secret.data(), nullptr, &locality, &t.handle, &ticks.size, &ticks.data,
                                             &t.seq),
            0u);
  EXPECT_TRUE(cache->HasSession(TCM_RT_TRANS, t.handle));

  // A wrapped APCreate for the owner, then its wrapped APTerminate.
  uint32_t count = 0, wrappedRc = 0;
  uint32_t* handles = nullptr;
  uint64_t when = 0;
  Out data;
  tdTCM_AUTH trans{};
  auto execute = [&](uint32_t ordinal, std::initializer_list<uint32_t> list, Bytes params, tdTCM_AUTH* only,
                     const Bytes& wrapped) {
    handles = HandleList(list);
    count = uint32_t(list.size());
    data.Reset();
    trans = t.Auth(ordinal, wrapped.size(), ordinal == TCM_ORD_APCreate ? Bytes(params.begin(), params.begin() + 32) : params);
    const uint32_t rc = engine->Tcsip_ExecuteTransport(ordinal, uint32_t(params.size()), params.data(), &count, &handles,
                                                       nullptr, only, &trans, &when, &locality, &wrappedRc, &data.size,
                                                       &data.data);
    t.seq += 1;
    return rc;
  };
  const Bytes nonce(32, 0x4E);
  const Bytes createParams = join({nonce, crypto::hmacSm3(OwnerSecret(), join({be32(TCM_ORD_APCreate), nonce}))});
  ASSERT_EQ(execute(TCM_ORD_APCreate, {TCM_KH_OWNER}, createParams, nullptr,
                    Request(0xC1, TCM_ORD_APCreate, join({be16(2), be32(TCM_KH_OWNER), createParams}))),
            0u);
  ASSERT_EQ(wrappedRc, 0u);
  ASSERT_EQ(count, 1u);
  ASSERT_EQ(data.size, 32u + 4u + 32u);
  Session wrappedSession;
  wrappedSession.type = TCM_ET_OWNER;
  wrappedSession.secret = OwnerSecret();
  wrappedSession.callerNonce = nonce;
  wrappedSession.tcmNonce.assign(data.data, data.data + 32);
  wrappedSession.seq = uint32_t(data.data[32]) << 24 | uint32_t(data.data[33]) << 16 | uint32_t(data.data[34]) << 8 | data.data[35];
  wrappedSession.handle = ValueFromHeld(handles[0]);
  const uint32_t wrappedHeld = handles[0];
  TaskMemFree(handles);
  EXPECT_TRUE(cache->HasSession(TCM_RT_AUTH, wrappedHeld));
  EXPECT_EQ(cache->SessionCount(), 3u);
  EXPECT_EQ(journaled(), chipHolds());

  tdTCM_AUTH close = Auth(wrappedSession, TCM_ORD_APTerminate, {});
  ASSERT_EQ(execute(TCM_ORD_APTerminate, {}, {}, &close, Request(0xC2, TCM_ORD_APTerminate, {}, {TrailerOf(close)})), 0u);
  EXPECT_EQ(wrappedRc, 0u);
  if (handles) TaskMemFree(handles);
  EXPECT_FALSE(cache->HasSession(TCM_RT_AUTH, wrappedHeld)) << "the wrapped close ended the record";
  EXPECT_EQ(journaled(), chipHolds());

  tdTCM_AUTH end = Auth(direct, TCM_ORD_APTerminate, {});
  ASSERT_EQ(engine->Tcsip_APTerminate(&end), 0u);
  direct.handle = 0;
  EXPECT_FALSE(cache->HasSession(TCM_RT_AUTH, directHeld));
  EXPECT_EQ(journaled(), chipHolds());

  tdTCM_AUTH release = AuthFromTrailer(join(
      {be32(ValueFromHeld(t.handle)), crypto::hmacSm3(t.secret, join({crypto::sm3(be32(TCM_ORD_ReleaseTransport)), be32(t.seq)}))}));
  ticks.Reset();
  ASSERT_EQ(engine->Tcsip_ReleaseTransport(&release, &locality, &ticks.size, &ticks.data), 0u);
  EXPECT_EQ(cache->SessionCount(), 0u);
  EXPECT_TRUE(told.empty());
  EXPECT_TRUE(chipHolds().empty());
  size_t flushed = 9;
  EXPECT_EQ(cache->ReleaseOwner(21, flushed), 0u);
  EXPECT_EQ(flushed, 0u) << "nothing left to flush";
}

// A session the chip says it does not know leaves the record; a close the chip refused ends it too
// (its caller forgets the session either way): the service flushes it.
TEST_F(TransportCommandsTest, AnAnswerThatTheChipDoesNotKnowASessionEndsItsRecord) {
  Session& refused = PlainSession(Bytes(32, 0));
  tdTCM_AUTH wrong = Auth(refused, TCM_ORD_APTerminate, {});
  wrong.HMAC[0] ^= 1;
  EXPECT_EQ(engine->Tcsip_APTerminate(&wrong), TCM_AUTHFAIL);
  EXPECT_FALSE(cache->HasSession(TCM_RT_AUTH, HeldFromValue(refused.handle)));
  const std::vector<uint32_t> open = sim.SessionHandles();
  EXPECT_EQ(std::count(open.begin(), open.end(), refused.handle), 0) << "flushed after the refused close";
  refused.handle = 0;

  Session& s = PlainSession(Bytes(32, 0));
  const uint32_t held = HeldFromValue(s.handle);
  ASSERT_EQ(cache->FlushSession(TCM_RT_AUTH, held), 0u);  // someone else ends it
  tdTCM_AUTH a = Auth(s, TCM_ORD_APTerminate, {});
  EXPECT_EQ(engine->Tcsip_APTerminate(&a), TCM_INVALID_AUTHHANDLE);
  EXPECT_FALSE(cache->HasSession(TCM_RT_AUTH, held));
  s.handle = 0;
}

// Every command that ends a key or a session, direct or inside a transport session, and the
// commands that clear the chip: after each, the records the journal names are exactly what the
// chip holds (its key and session lists; exchange sessions, which the chip does not list, by
// how many more it would open).
class ResourceEndingsTest : public TransportCommandsTest {
 protected:
  void SetUp() override {
    TransportCommandsTest::SetUp();
    cache->SetJournal([this](const ChipResources& held) { told = held; });
  }
  static std::vector<uint32_t> Sorted(std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
  static bool Has(const std::vector<uint32_t>& list, uint32_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
  }
  static std::vector<uint32_t> HeldList(const std::vector<uint32_t>& values) {
    std::vector<uint32_t> out;
    for (uint32_t v : values) out.push_back(HeldFromValue(v));
    return Sorted(out);
  }
  void ExpectTheJournalNamesWhatTheChipHolds() {
    EXPECT_EQ(Sorted(told.keys), HeldList(sim.LoadedKeyHandles()));
    EXPECT_EQ(Sorted(told.authSessions), HeldList(sim.SessionHandles()));
    EXPECT_EQ(Sorted(told.transportSessions), HeldList(sim.TransportHandles()));
    EXPECT_EQ(told.exchangeSessions.size(), 4u - sim.FreeExchangeSessions());
    EXPECT_EQ(cache->LoadedCount(), told.keys.size());
  }
  // The service's end flushes each handle the records name (`named`), and the chip is left empty.
  void ExpectTheEndFlushesWhatTheRecordsName(const ChipResources named) {  // a copy: the flushes change the journal
    size_t flushed = 0;
    EXPECT_EQ(cache->FlushAll(flushed), 0u);
    EXPECT_EQ(flushed, named.keys.size() + named.authSessions.size() + named.transportSessions.size() +
                           named.exchangeSessions.size());
    EXPECT_TRUE(sim.LoadedKeyHandles().empty());
    EXPECT_TRUE(sim.SessionHandles().empty());
    EXPECT_EQ(sim.FreeExchangeSessions(), 4u);
  }
  uint32_t OpenTransport(TransportSide& t, uint32_t attributes = 0) {
    t.encrypt = (attributes & TCM_TRANSPORT_ENCRYPT) != 0;
    Bytes info = TransportSide::SessionInfo();
    std::copy_n(be32(attributes).begin(), 4, info.begin() + 2);
    uint32_t locality = 0;
    Out ticks;
    return engine->Tcsip_EstablishTransport(0, HeldFromValue(TCM_KH_TRANSPORT), uint32_t(info.size()), info.data(), 32,
                                            t.secret.data(), nullptr, &locality, &t.handle, &ticks.size, &ticks.data,
                                            &t.seq);
  }
  // One wrapped command through `t`: the method's result; the wrapped code in `wrappedRc`.
  // `covered`: the parameters the transport authorisation covers when not all of them (APCreate's
  // nonce); `handleOut`: the wrapped answer's handle.
  uint32_t Wrapped(TransportSide& t, uint32_t ordinal, std::vector<uint32_t> list, Bytes params, tdTCM_AUTH* only,
                   const Bytes& wrapped, Bytes* output = nullptr, const Bytes* covered = nullptr,
                   uint32_t* handleOut = nullptr) {
    uint32_t* handles = static_cast<uint32_t*>(TaskMemAlloc(sizeof(uint32_t) * (list.size() + 1)));
    std::copy(list.begin(), list.end(), handles);
    uint32_t count = uint32_t(list.size()), locality = 0;
    uint64_t when = 0;
    Out data;
    const Bytes& plain = covered ? *covered : params;
    tdTCM_AUTH trans = t.Auth(ordinal, wrapped.size(), plain);
    t.Xor(params, plain.size(), "in", t.seq);
    const uint32_t rc = engine->Tcsip_ExecuteTransport(ordinal, uint32_t(params.size()), params.data(), &count,
                                                       &handles, nullptr, only, &trans, &when, &locality, &wrappedRc,
                                                       &data.size, &data.data);
    t.seq += 1;
    if (handleOut && handles && count > 0) *handleOut = handles[0];
    if (handles) TaskMemFree(handles);
    if (output) {
      *output = data.bytes();
      t.Xor(*output, output->size(), "out", t.seq);
    }
    return rc;
  }
  // An authorisation session for the cached key `tcs`, opened inside `t` (APCreate wrapped).
  Session& WrappedKeySession(TransportSide& t, uint32_t tcs) {
    sessions.emplace_back();
    Session& s = sessions.back();
    s.type = TCM_ET_KEYHANDLE;
    s.secret = KeySecret();
    s.callerNonce = crypto::random(32);
    const Bytes params = join({s.callerNonce, crypto::hmacSm3(KeySecret(), join({be32(TCM_ORD_APCreate), s.callerNonce}))});
    const Bytes request = Request(
        0xC1, TCM_ORD_APCreate, join({be16(TCM_ET_KEYHANDLE), be32(ValueFromHeld(cache->GetTcmKeyHandle(tcs))), params}));
    uint32_t handle = 0;
    Bytes output;
    EXPECT_EQ(Wrapped(t, TCM_ORD_APCreate, {tcs}, params, nullptr, request, &output, &s.callerNonce, &handle), 0u);
    EXPECT_EQ(wrappedRc, 0u);
    if (output.size() != 32u + 4u + 32u) {
      ADD_FAILURE() << "wrapped APCreate output of " << output.size() << " bytes";
      return s;
    }
    s.handle = ValueFromHeld(handle);
    s.tcmNonce.assign(output.begin(), output.begin() + 32);
    tcm::Reader seq(output.data() + 32, 4);
    seq.u32(s.seq);
    return s;
  }
  // Signs 32 bytes with the key `tcs` in the session `s`: directly, or inside `t` when given. The
  // engine's result, else the wrapped command's; the reply HMAC is checked when it signed.
  uint32_t SignInSession(Session& s, uint32_t tcs, TransportSide* t) {
    const Bytes value(32, 0x5A), params = join({be32(32), value});
    tdTCM_AUTH auth = Auth(s, TCM_ORD_Sign, params);
    Bytes output;
    if (t) {
      const Bytes request =
          Request(0xC2, TCM_ORD_Sign, join({be32(ValueFromHeld(cache->GetTcmKeyHandle(tcs))), params}), {TrailerOf(auth)});
      const uint32_t rc = Wrapped(*t, TCM_ORD_Sign, {tcs}, params, &auth, request, &output);
      if (rc != 0) return rc;
      if (wrappedRc != 0) return wrappedRc;
    } else {
      Out sig;
      const uint32_t rc = engine->Tcsip_Sign(tcs, 32, const_cast<uint8_t*>(value.data()), &auth, &sig.size, &sig.data);
      if (rc != 0) return rc;
      output = join({be32(sig.size), sig.bytes()});
    }
    EXPECT_TRUE(s.checkReply(TCM_ORD_Sign, output, HmacOf(auth)));
    return 0;
  }
  // APTerminate of `s`, directly or inside `t`: the engine's result (the wrapped one in wrappedRc).
  uint32_t Terminate(Session& s, TransportSide* t) {
    tdTCM_AUTH close = Auth(s, TCM_ORD_APTerminate, {});
    s.handle = 0;  // the caller forgets it whatever the chip says
    if (!t) return engine->Tcsip_APTerminate(&close);
    return Wrapped(*t, TCM_ORD_APTerminate, {}, {}, &close, Request(0xC2, TCM_ORD_APTerminate, {}, {TrailerOf(close)}));
  }
  uint32_t OpenExchange() {
    Session& o = OwnerSession();
    tdTCM_AUTH a = Auth(o, TCM_ORD_CreateKeyExchange, {});
    uint32_t exchange = 0;
    Out rx;
    EXPECT_EQ(engine->Tcsip_CreateKeyExchange(&a, &exchange, &rx.size, &rx.data), 0u);
    return exchange;
  }

  ChipResources told;
  uint32_t wrappedRc = 0xFFFFFFFF;
};

TEST_F(ResourceEndingsTest, TheRecordsFollowEveryCommandThatEndsAKeyOrSession) {
  KeyOwnerScope owner(7);
  struct Ends {
    const char* name;
    std::function<void()> run;
  };
  TransportSide t;
  ASSERT_EQ(OpenTransport(t), 0u);
  auto flushKey = [&](uint32_t tcs) {
    const uint32_t value = ValueFromHeld(cache->GetTcmKeyHandle(tcs));
    return Wrapped(t, TCM_ORD_FlushSpecific, {tcs}, be32(TCM_RT_KEY),
                   nullptr, Request(0xC1, TCM_ORD_FlushSpecific, join({be32(value), be32(TCM_RT_KEY)})));
  };
  auto flushSession = [&](uint32_t value, uint32_t type) {
    return Wrapped(t, TCM_ORD_FlushSpecific, {HeldFromValue(value)}, be32(type), nullptr,
                   Request(0xC1, TCM_ORD_FlushSpecific, join({be32(value), be32(type)})));
  };
  auto ownerClear = [&](bool wrapped) {
    Session& o = OwnerSession();
    tdTCM_AUTH a = Auth(o, TCM_ORD_OwnerClear, {});
    o.handle = 0;  // the clearing ends it
    if (!wrapped) return engine->Tcsip_OwnerClear(&a);
    const Bytes request = Request(0xC2, TCM_ORD_OwnerClear, {}, {TrailerOf(a)});
    return Wrapped(t, TCM_ORD_OwnerClear, {}, {}, &a, request);
  };
  // Keys, sessions and exchange sessions of the service for a clearing to end.
  auto populate = [&] {
    LoadNewKey(0x10);
    LoadNewKey(0x10);
    PlainSession(Bytes(32, 0));
    OpenExchange();
    OpenExchange();
  };
  auto reown = [&] {
    ASSERT_TRUE(sim.TakeOwnership());
    for (Session& s : sessions) s.handle = 0;  // the clearing ended them all
  };

  const std::vector<Ends> cases = {
      {"Tcsip_EvictKey of a loaded key", [&] { EXPECT_EQ(engine->Tcsip_EvictKey(LoadNewKey(0x10)), 0u); }},
      {"a wrapped flush of a loaded key",
       [&] {
         const uint32_t tcs = LoadNewKey(0x10);
         ASSERT_EQ(flushKey(tcs), 0u);
         EXPECT_EQ(wrappedRc, 0u);
         EXPECT_FALSE(cache->Contains(tcs)) << "its handle is gone with the key";
       }},
      {"a wrapped flush of a key the chip has let go already",
       [&] {
         const uint32_t tcs = LoadNewKey(0x10);
         const uint32_t value = ValueFromHeld(cache->GetTcmKeyHandle(tcs));
         ASSERT_EQ(cache->FlushHandle(HeldFromValue(value)), 0u);  // behind the records' back
         ASSERT_EQ(Wrapped(t, TCM_ORD_FlushSpecific, {tcs}, be32(TCM_RT_KEY), nullptr,
                           Request(0xC1, TCM_ORD_FlushSpecific, join({be32(value), be32(TCM_RT_KEY)}))),
                   0u);
         EXPECT_EQ(wrappedRc, TCM_INVALID_KEYHANDLE);
         EXPECT_FALSE(cache->Contains(tcs));
       }},
      {"a wrapped flush of an authorisation session",
       [&] {
         Session& s = PlainSession(Bytes(32, 0));
         ASSERT_EQ(flushSession(s.handle, TCM_RT_AUTH), 0u);
         EXPECT_EQ(wrappedRc, 0u);
         EXPECT_FALSE(cache->HasSession(TCM_RT_AUTH, HeldFromValue(s.handle)));
         s.handle = 0;
       }},
      {"a wrapped flush of another transport session",
       [&] {
         TransportSide other;
         ASSERT_EQ(OpenTransport(other), 0u);
         ASSERT_EQ(flushSession(ValueFromHeld(other.handle), TCM_RT_TRANS), 0u);
         EXPECT_EQ(wrappedRc, 0u);
         EXPECT_FALSE(cache->HasSession(TCM_RT_TRANS, other.handle));
       }},
      {"Tcsip_ReleaseExchangeSession", [&] { EXPECT_EQ(engine->Tcsip_ReleaseExchangeSession(OpenExchange()), 0u); }},
      {"a wrapped ReleaseExchangeSession",
       [&] {
         const uint32_t exchange = OpenExchange();
         ASSERT_EQ(Wrapped(t, TCM_ORD_ReleaseExchangeSession, {HeldFromValue(exchange)}, {}, nullptr,
                           Request(0xC1, TCM_ORD_ReleaseExchangeSession, be32(exchange))),
                   0u);
         EXPECT_EQ(wrappedRc, 0u);
         EXPECT_FALSE(cache->HasSession(kRtExchange, HeldFromValue(exchange)));
       }},
      {"Tcsip_OwnerClear",
       [&] {
         populate();
         EXPECT_EQ(ownerClear(false), 0u);
         reown();
       }},
      {"a wrapped OwnerClear",
       [&] {
         populate();
         ASSERT_EQ(ownerClear(true), 0u);
         EXPECT_EQ(wrappedRc, 0u);
         reown();
       }},
      {"Tcsip_ForceClear",
       [&] {
         populate();
         EXPECT_EQ(engine->Tcsip_ForceClear(), 0u);
         reown();
       }},
      {"a wrapped ForceClear",
       [&] {
         populate();
         ASSERT_EQ(Wrapped(t, TCM_ORD_ForceClear, {}, {}, nullptr, Request(0xC1, TCM_ORD_ForceClear, {})), 0u);
         EXPECT_EQ(wrappedRc, 0u);
         reown();
       }},
  };
  for (const Ends& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
    ExpectTheJournalNamesWhatTheChipHolds();
    EXPECT_TRUE(cache->HasSession(TCM_RT_TRANS, t.handle)) << "the carrying transport session lives on";
  }
  // Nothing the records name is a handle the chip let go: the service's end flushes each one it names.
  ExpectTheEndFlushesWhatTheRecordsName(told);
}

// A key unloaded inside a transport session leaves no record counted as loaded: later loads, more
// than the chip holds, are all served with the cache swapping as before.
TEST_F(ResourceEndingsTest, AfterATransportedUnloadEveryLoadIsServed) {
  cache->SetLimit(4);
  TransportSide t;
  ASSERT_EQ(OpenTransport(t), 0u);
  const uint32_t first = LoadNewKey(0x10);
  const uint32_t value = ValueFromHeld(cache->GetTcmKeyHandle(first));
  ASSERT_EQ(Wrapped(t, TCM_ORD_FlushSpecific, {first}, be32(TCM_RT_KEY), nullptr,
                    Request(0xC1, TCM_ORD_FlushSpecific, join({be32(value), be32(TCM_RT_KEY)}))),
            0u);
  ASSERT_EQ(wrappedRc, 0u);
  std::vector<uint32_t> keys;
  for (int i = 0; i < 20; ++i) {
    keys.push_back(LoadNewKey(0x10));
    ASSERT_NE(keys.back(), 0u) << "load " << i;
    EXPECT_LE(sim.LoadedKeyHandles().size(), 4u) << "load " << i;
    CloseAll();
  }
  for (uint32_t k : keys) {
    {
      KeyOwnerScope signer(100);
      EXPECT_EQ(SignWith(k, KeySecret(), Bytes(32, 0x5A)), 0u);
    }
    size_t flushed = 0;
    EXPECT_EQ(cache->ReleaseOwner(100, flushed), 0u);  // the signer goes, and its session
  }
  ExpectTheJournalNamesWhatTheChipHolds();
}

// A key an open authorisation session is bound to stays in the chip under the handle the session
// was opened for, whatever other clients load meanwhile: the swap takes another key, or none. The
// session is used for several commands, opened directly or inside a transport session, in clear or
// encrypting (and then used there); once it ends the key may be swapped out again.
TEST_F(ResourceEndingsTest, AKeyAnOpenSessionIsBoundToStaysLoadedWhileOthersLoad) {
  struct Row {
    const char* what;
    uint32_t limit;
    bool wrapped;
    uint32_t attributes;
  } rows[] = {
      {"limit 1, direct", 1, false, 0},
      {"limit 2, direct", 2, false, 0},
      {"limit 1, inside a transport session", 1, true, 0},
      {"limit 2, inside a transport session", 2, true, 0},
      {"limit 1, inside an encrypting transport session", 1, true, TCM_TRANSPORT_ENCRYPT},
      {"limit 2, inside an encrypting transport session", 2, true, TCM_TRANSPORT_ENCRYPT},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    cache->SetLimit(row.limit);
    TransportSide t;
    if (row.wrapped) {
      ASSERT_EQ(OpenTransport(t, row.attributes), 0u);
    }
    TransportSide* path = row.wrapped ? &t : nullptr;
    uint32_t a = 0;
    Session* s = nullptr;
    {
      KeyOwnerScope clientA(1);
      a = LoadNewKey(0x10);
      s = row.wrapped ? &WrappedKeySession(t, a) : &KeySession(a);
      ASSERT_NE(s->handle, 0u);
    }
    const uint32_t chipA = cache->GetTcmKeyHandle(a);
    // Client B loads keys, more than the limit leaves room for.
    auto loadsOfB = [&](int n) {
      KeyOwnerScope clientB(2);
      for (int i = 0; i < n; ++i) ASSERT_NE(LoadNewKey(0x10), 0u);
    };
    loadsOfB(int(row.limit) + 1);
    EXPECT_EQ(cache->GetTcmKeyHandle(a), chipA) << "A's key was not swapped out";
    EXPECT_EQ(SignInSession(*s, a, path), 0u) << "the session's key is where the session was opened for it";
    loadsOfB(2);
    EXPECT_EQ(SignInSession(*s, a, path), 0u) << "a second command of the same session";
    EXPECT_EQ(cache->GetTcmKeyHandle(a), chipA);
    EXPECT_LE(sim.LoadedKeyHandles().size(), size_t(row.limit) + 1) << "at most the limit and the held key";

    // The session ends: A's key is an ordinary victim again.
    ASSERT_EQ(Terminate(*s, nullptr), 0u);
    for (uint32_t i = 0; i < row.limit + 1 && cache->GetTcmKeyHandle(a) != 0; ++i) loadsOfB(1);
    EXPECT_EQ(cache->GetTcmKeyHandle(a), 0u) << "swapped out once no session holds it";
    EXPECT_GT(cache->SavedContextSize(a), 0u);

    CloseAll();
    size_t flushed = 0;
    cache->ReleaseOwner(1, flushed);
    cache->ReleaseOwner(2, flushed);
    if (row.wrapped) cache->FlushSession(TCM_RT_TRANS, t.handle);
    cache->FlushAll(flushed);
    ASSERT_TRUE(sim.LoadedKeyHandles().empty());
  }
}

// Every end of a session frees the key it was bound to, and the next load swaps out as many keys as
// bring the count back under the limit (the held keys had taken it past). The ends: the session's
// close taken, direct or wrapped; a wrapped flush of it; a command the chip answers that it does not
// know it; and a close the chip refused because the caller's sequence number fell behind after an
// answer lost in transmission (the session's own number, directly or inside a new transport
// session, or the number of the transport session that carries the close): the core service
// flushes the session, which its caller forgets.
TEST_F(ResourceEndingsTest, EveryEndOfASessionFreesItsKeyAndTheNextLoadMakesRoomUnderTheLimit) {
  constexpr uint32_t kLimit = 2;
  constexpr size_t kHeld = 3;  // keys A holds sessions on: one past the limit
  struct Row {
    const char* what;
    bool wrapped;  // the sessions are opened inside the transport session
    std::function<void(Session&, uint32_t key, TransportSide&)> end;
  };
  // A command of the session whose answer is lost: the chip moved its number on, its caller did not.
  auto lostCommand = [&](Session& s, uint32_t key, TransportSide* t) {
    answersToLose = 1;
    EXPECT_NE(SignInSession(s, key, t), 0u);

    EXPECT_EQ(answersToLose, 0);
    if (t) t->seq -= 1;  // the transport's number did not move on either
  };
  const std::vector<Row> rows = {
      {"APTerminate", false, [&](Session& s, uint32_t, TransportSide&) { EXPECT_EQ(Terminate(s, nullptr), 0u); }},
      {"a wrapped APTerminate", true,
       [&](Session& s, uint32_t, TransportSide& t) {
         ASSERT_EQ(Terminate(s, &t), 0u);
         EXPECT_EQ(wrappedRc, 0u);
       }},
      {"a wrapped FlushSpecific of the session", false,
       [&](Session& s, uint32_t, TransportSide& t) {
         ASSERT_EQ(Wrapped(t, TCM_ORD_FlushSpecific, {HeldFromValue(s.handle)}, be32(TCM_RT_AUTH), nullptr,
                           Request(0xC1, TCM_ORD_FlushSpecific, join({be32(s.handle), be32(TCM_RT_AUTH)}))),
                   0u);
         EXPECT_EQ(wrappedRc, 0u);
         s.handle = 0;
       }},
      {"a command the chip answers that it does not know the session", false,
       [&](Session& s, uint32_t key, TransportSide&) {
         ASSERT_EQ(cache->FlushSession(TCM_RT_AUTH, HeldFromValue(s.handle)), 0u);  // behind the records' back
         EXPECT_EQ(SignInSession(s, key, nullptr), TCM_INVALID_AUTHHANDLE);
         s.handle = 0;
       }},
      {"an APTerminate refused after an answer lost in transmission", false,
       [&](Session& s, uint32_t key, TransportSide&) {
         lostCommand(s, key, nullptr);
         EXPECT_EQ(Terminate(s, nullptr), TCM_AUTHFAIL);
       }},
      {"a wrapped APTerminate refused inside a new transport session after an answer lost in transmission", true,
       [&](Session& s, uint32_t key, TransportSide&) {
         TransportSide broken, fresh;  // the lost answer breaks the one, the close goes through the other
         ASSERT_EQ(OpenTransport(broken), 0u);
         lostCommand(s, key, &broken);
         ASSERT_EQ(OpenTransport(fresh), 0u);
         ASSERT_EQ(Terminate(s, &fresh), 0u);
         EXPECT_EQ(wrappedRc, TCM_AUTHFAIL);
       }},
      {"an APTerminate whose transport session the chip refused after an answer lost in transmission", true,
       [&](Session& s, uint32_t key, TransportSide& t) {
         lostCommand(s, key, &t);
         EXPECT_EQ(Terminate(s, &t), TCM_AUTHFAIL);
       }},
  };
  cache->SetLimit(kLimit);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TransportSide t;
    ASSERT_EQ(OpenTransport(t), 0u);
    std::vector<uint32_t> keys;
    std::vector<Session*> held;
    {
      KeyOwnerScope clientA(1);
      for (size_t i = 0; i < kHeld; ++i) {
        keys.push_back(LoadNewKey(0x10));
        held.push_back(row.wrapped ? &WrappedKeySession(t, keys.back()) : &KeySession(keys.back()));
      }
      ASSERT_EQ(sim.LoadedKeyHandles().size(), kHeld) << "each load went ahead without room: every key is held";
      for (size_t i = 0; i < kHeld; ++i) {
        const uint32_t value = held[i]->handle;
        row.end(*held[i], keys[i], t);
        EXPECT_FALSE(cache->HasSession(TCM_RT_AUTH, HeldFromValue(value))) << "session " << i;
        EXPECT_FALSE(Has(sim.SessionHandles(), value)) << "session " << i << " is out of the chip";
      }
    }
    {
      KeyOwnerScope clientB(2);
      ASSERT_NE(LoadNewKey(0x10), 0u);
    }
    EXPECT_EQ(sim.LoadedKeyHandles().size(), size_t(kLimit)) << "one load swapped out every key it had to";
    EXPECT_EQ(cache->LoadedCount(), size_t(kLimit));
    {
      KeyOwnerScope clientA(1);
      for (uint32_t k : keys) EXPECT_EQ(SignWith(k, KeySecret(), Bytes(32, 0x33)), 0u) << "A's keys still sign";
    }
    ExpectTheJournalNamesWhatTheChipHolds();

    CloseAll();
    size_t flushed = 0;
    cache->ReleaseOwner(1, flushed);
    cache->ReleaseOwner(2, flushed);
    cache->FlushSession(TCM_RT_TRANS, t.handle);
    cache->FlushAll(flushed);
    ASSERT_TRUE(sim.LoadedKeyHandles().empty());
    ASSERT_TRUE(sim.SessionHandles().empty());
  }
}

// A chip as it leaves the factory: the clearing cases take their endorsement key (a revocable one,
// so that it can be revoked) and their owner themselves.
class ClearingTest : public ResourceEndingsTest {
 protected:
  bool Owned() const override { return false; }
  // An owner, and first a revocable endorsement key with the test's reset value when the chip has none.
  void Own() {
    if (owned) return;
    if (!hasEk) {
      const Bytes anti(32, 0x71), parms = join({be32(11), be16(6), be16(1), be32(4), be32(256)});
      TCM_DIGEST reset = Record<TCM_DIGEST>(resetValue), checksum{};
      Out ek;
      ek.data = nullptr;
      ek.size = 0;
      ASSERT_EQ(engine->Tcsip_CreateRevocableEndorsementKeyPair(Record<TCM_NONCE>(anti), uint32_t(parms.size()),
                                                                const_cast<uint8_t*>(parms.data()), 0, &reset, &ek.size,
                                                                &ek.data, &checksum),
                0u);
      hasEk = true;
    }
    ASSERT_TRUE(sim.TakeOwnership());
    owned = true;
  }
  const Bytes resetValue = Bytes(32, 0x3C);
  bool hasEk = false;
  bool owned = false;
};

// Every clearing of the chip (OwnerClear, ForceClear, a revocation of the endorsement key), direct
// or inside a transport session, ends every key record, swapped-out keys included, whether its
// answer came back or was lost in transmission: no key of the old owner is used again (no saved
// context of one reaches the chip), and the records name nothing the chip let go.
TEST_F(ClearingTest, EveryClearingEndsEveryKeyRecordWhetherItsAnswerCameBackOrNot) {
  TransportSide t;
  ASSERT_EQ(OpenTransport(t), 0u);  // transport sessions outlive a clearing
  enum Kind { kOwnerClear, kForceClear, kRevoke };
  const char* const names[] = {"OwnerClear", "ForceClear", "RevokeEndorsementKeyPair"};
  // The clearing, its answer lost when asked: the engine's result.
  auto clear = [&](Kind kind, bool wrapped, bool lose) -> uint32_t {
    owned = false;
    switch (kind) {
      case kOwnerClear: {
        Session& o = OwnerSession();
        tdTCM_AUTH a = Auth(o, TCM_ORD_OwnerClear, {});
        answersToLose = lose ? 1 : 0;
        if (!wrapped) return engine->Tcsip_OwnerClear(&a);
        return Wrapped(t, TCM_ORD_OwnerClear, {}, {}, &a, Request(0xC2, TCM_ORD_OwnerClear, {}, {TrailerOf(a)}));
      }
      case kForceClear:
        answersToLose = lose ? 1 : 0;
        if (!wrapped) return engine->Tcsip_ForceClear();
        return Wrapped(t, TCM_ORD_ForceClear, {}, {}, nullptr, Request(0xC1, TCM_ORD_ForceClear, {}));
      case kRevoke:
        hasEk = false;
        answersToLose = lose ? 1 : 0;
        if (!wrapped) return engine->Tcsip_RevokeEndorsementKeyPair(Record<TCM_DIGEST>(resetValue));
        return Wrapped(t, TCM_ORD_RevokeEndorsementKeyPair, {}, resetValue, nullptr,
                       Request(0xC1, TCM_ORD_RevokeEndorsementKeyPair, resetValue));
    }
    return 0;
  };
  cache->SetLimit(2);
  for (Kind kind : {kOwnerClear, kForceClear, kRevoke}) {
    for (bool wrapped : {false, true}) {
      for (bool lost : {false, true}) {
        SCOPED_TRACE(std::string(names[kind]) + (wrapped ? ", wrapped" : ", direct") +
                     (lost ? ", its answer lost" : ", answered"));
        Own();
        KeyOwnerScope owner(5);
        const uint32_t out = LoadNewKey(0x10), k1 = LoadNewKey(0x10), k2 = LoadNewKey(0x10);
        ASSERT_GT(cache->SavedContextSize(out), 0u) << "the first key is swapped out";
        KeySession(k2);
        OpenExchange();
        const int clearsBefore = clears;
        wrappedRc = 0xFFFFFFFF;
        const uint32_t rc = clear(kind, wrapped, lost);
        EXPECT_EQ(answersToLose, 0);
        if (lost) {
          EXPECT_NE(rc, 0u);
        } else {
          EXPECT_EQ(rc, 0u);
          EXPECT_EQ(wrappedRc, wrapped ? 0u : 0xFFFFFFFFu);
        }
        for (Session& s : sessions) s.handle = 0;  // the clearing ended them all
        ASSERT_TRUE(sim.LoadedKeyHandles().empty()) << "the chip cleared";
        EXPECT_EQ(cache->RecordCount(), 0u);
        EXPECT_EQ(clears, clearsBefore + 1) << "the load records by UUID go too";
        ASSERT_TRUE(sim.ClearLog());
        for (uint32_t k : {out, k1, k2}) {
          Out pub;
          EXPECT_EQ(engine->Tcsip_GetPubKey(k, nullptr, &pub.size, &pub.data), TCS_E_INVALID_KEY_HANDLE);
        }
        EXPECT_TRUE(LastRequest(TCM_ORD_LoadContext).empty()) << "no saved context of the old owner's reaches the chip";
        Own();  // for the exchange sessions' count, and the next case
        ExpectTheJournalNamesWhatTheChipHolds();
        EXPECT_TRUE(cache->HasSession(TCM_RT_TRANS, t.handle));
        ASSERT_TRUE(sim.ClearLog());
        size_t flushed = 9;
        EXPECT_EQ(cache->ReleaseOwner(5, flushed), 0u);
        EXPECT_EQ(flushed, 0u);
        EXPECT_TRUE(sim.Log().empty()) << "nothing the records named was left to flush or release";
      }
    }
  }
  ExpectTheEndFlushesWhatTheRecordsName(told);
}

// A CreateKeyExchange inside a transport session that does not encrypt opens an exchange session
// that is the calling object's like a direct one: named by the journal, released with its owner.
// Inside one that encrypts its handle cannot be read, and nothing is recorded.
TEST_F(ResourceEndingsTest, AWrappedKeyExchangeIsRecordedWhenItsHandleCanBeRead) {
  struct Row {
    const char* what;
    uint32_t attributes;
    bool recorded;
  } rows[] = {
      {"a transport session in clear", 0, true},
      {"an encrypting transport session", TCM_TRANSPORT_ENCRYPT, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TransportSide t;
    ASSERT_EQ(OpenTransport(t, row.attributes), 0u);
    Session& o = OwnerSession();
    const size_t free = sim.FreeExchangeSessions();
    Bytes output;
    {
      KeyOwnerScope caller(21);
      tdTCM_AUTH a = Auth(o, TCM_ORD_CreateKeyExchange, {});
      const Bytes request = Request(0xC2, TCM_ORD_CreateKeyExchange, {}, {TrailerOf(a)});
      ASSERT_EQ(Wrapped(t, TCM_ORD_CreateKeyExchange, {}, {}, &a, request, &output), 0u);
      ASSERT_EQ(wrappedRc, 0u);
    }
    ASSERT_EQ(sim.FreeExchangeSessions(), free - 1);
    ASSERT_GE(output.size(), 4u);
    uint32_t first = 0;  // held
    std::memcpy(&first, output.data(), 4);
    EXPECT_EQ(told.exchangeSessions, row.recorded ? std::vector<uint32_t>{first} : std::vector<uint32_t>{});
    EXPECT_EQ(cache->HasSession(kRtExchange, first), row.recorded);
    ASSERT_TRUE(sim.ClearLog());
    size_t flushed = 0;
    EXPECT_EQ(cache->ReleaseOwner(21, flushed), 0u);
    EXPECT_EQ(flushed, row.recorded ? 1u : 0u);
    EXPECT_EQ(LastRequest(TCM_ORD_ReleaseExchangeSession),
              row.recorded ? Request(0xC1, TCM_ORD_ReleaseExchangeSession, be32(ValueFromHeld(first))) : Bytes());
    EXPECT_EQ(sim.FreeExchangeSessions(), row.recorded ? free : free - 1);
    EXPECT_TRUE(told.exchangeSessions.empty());
  }
}

// Settling what a command ended writes the journal again; when that write fails (memory runs
// out) no exception leaves the command, and no record names what the chip let go.
TEST_F(ResourceEndingsTest, AnEndingWhoseJournalCannotBeWrittenNamesNothingTheChipLetGo) {
  int writesBeforeFailure = -1;
  cache->SetJournal([&](const ChipResources& held) {
    if (writesBeforeFailure == 0) {
      writesBeforeFailure = -1;
      throw std::bad_alloc();
    }
    if (writesBeforeFailure > 0) --writesBeforeFailure;
    told = held;
  });
  TransportSide t;
  ASSERT_EQ(OpenTransport(t), 0u);
  // The command's Leaving writes the journal; the write that settles it fails.
  auto failTheSettling = [&] { writesBeforeFailure = 1; };
  struct Row {
    const char* what;
    std::function<uint32_t()> run;
  };
  const std::vector<Row> rows = {
      {"Tcsip_ReleaseExchangeSession",
       [&] {
         const uint32_t exchange = OpenExchange();
         failTheSettling();
         return engine->Tcsip_ReleaseExchangeSession(exchange);
       }},
      {"a wrapped flush of a loaded key",
       [&] {
         const uint32_t tcs = LoadNewKey(0x10);
         const uint32_t value = ValueFromHeld(cache->GetTcmKeyHandle(tcs));
         failTheSettling();
         return Wrapped(t, TCM_ORD_FlushSpecific, {tcs}, be32(TCM_RT_KEY), nullptr,
                        Request(0xC1, TCM_ORD_FlushSpecific, join({be32(value), be32(TCM_RT_KEY)})));
       }},
      {"a wrapped flush of an authorisation session",
       [&] {
         Session& s = PlainSession(Bytes(32, 0));
         const uint32_t value = s.handle;
         s.handle = 0;
         failTheSettling();
         return Wrapped(t, TCM_ORD_FlushSpecific, {HeldFromValue(value)}, be32(TCM_RT_AUTH), nullptr,
                        Request(0xC1, TCM_ORD_FlushSpecific, join({be32(value), be32(TCM_RT_AUTH)})));
       }},
      {"Tcsip_ForceClear",
       [&] {
         LoadNewKey(0x10);
         OpenExchange();
         failTheSettling();
         const uint32_t rc = engine->Tcsip_ForceClear();
         EXPECT_TRUE(sim.TakeOwnership());
         for (Session& s : sessions) s.handle = 0;
         return rc;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(row.run(), 0u);
    EXPECT_EQ(writesBeforeFailure, -1) << "the settling's write failed";
    const ChipResources named = cache->Journaled();
    for (uint32_t h : named.keys) EXPECT_TRUE(Has(HeldList(sim.LoadedKeyHandles()), h));
    for (uint32_t h : named.authSessions) EXPECT_TRUE(Has(HeldList(sim.SessionHandles()), h));
    EXPECT_LE(named.exchangeSessions.size(), 4u - sim.FreeExchangeSessions());
    CloseAll();
  }
  // The service's end flushes what the records name, and each of those the chip still had.
  ExpectTheEndFlushesWhatTheRecordsName(cache->Journaled());
}

TEST_F(TransportCommandsTest, KeyExchangeTable) {
  Bytes peerBlob;
  const uint32_t own = LoadNewKey(0x14);
  const uint32_t peer = LoadNewKey(0x14, &peerBlob);
  (void)peer;
  uint32_t exchange = 0, other = 0;
  Out rx, rx2, shared, sx, sy;
  tdTCM_AUTH a{}, b{};
  Session* s = nullptr;
  const Bytes dataSecret(32, 0x44), za(32, 0x0A), zb(32, 0x0B);
  Bytes tmpl = simtest::keyTemplate(0x19), params, point = simtest::splitKey(peerBlob).pub;
  TCM_AUTHDATA usage{};

  std::vector<Case> cases = {
      {"CreateKeyExchange with the owner session: the handle in host order and Rx",
       [&] {
         s = &OwnerSession();
         a = b = Auth(*s, TCM_ORD_CreateKeyExchange, {});
         return engine->Tcsip_CreateKeyExchange(&a, &exchange, &rx.size, &rx.data);
       },
       0, TCM_ORD_CreateKeyExchange, [&] { return Request(0xC2, TCM_ORD_CreateKeyExchange, {}, {TrailerOf(b)}); },
       [&] {
         Bytes answer = LastLogged(TCM_ORD_CreateKeyExchange).answer;
         EXPECT_EQ(be32(exchange), Bytes(answer.begin() + 10, answer.begin() + 14));
         EXPECT_EQ(rx.size, 65u);
         EXPECT_TRUE(s->checkReply(TCM_ORD_CreateKeyExchange, join({be32(65), rx.bytes()}), HmacOf(a)));
       }},
      {"A second exchange for the peer's point",
       [&] {
         s = &OwnerSession();
         a = b = Auth(*s, TCM_ORD_CreateKeyExchange, {});
         return engine->Tcsip_CreateKeyExchange(&a, &other, &rx2.size, &rx2.data);
       },
       0, TCM_ORD_CreateKeyExchange, [&] { return Request(0xC2, TCM_ORD_CreateKeyExchange, {}, {TrailerOf(b)}); },
       [&] { EXPECT_TRUE(s->checkReply(TCM_ORD_CreateKeyExchange, join({be32(65), rx2.bytes()}), HmacOf(a))); }},
      {"GetKeyExchange: the shared key measured from paramSize, Sx and Sy",
       [&] {
         s = &KeySession(own);
         usage = Record<TCM_AUTHDATA>(s->encryptSecret(dataSecret));
         params = join({Bytes{0}, s->encryptSecret(dataSecret), tmpl, be32(65), point, be32(32), za, be32(32), zb, be32(65), rx2.bytes()});
         a = b = Auth(*s, TCM_ORD_GetKeyExchange, params);
         return engine->Tcsip_GetKeyExchange(own, exchange, 0, usage, 65, point.data(), 32, const_cast<uint8_t*>(za.data()), 32,
                                             const_cast<uint8_t*>(zb.data()), 65, rx2.data, uint32_t(tmpl.size()), tmpl.data(), &a,
                                             &shared.size, &shared.data, &sx.size, &sx.data, &sy.size, &sy.data);
       },
       0, TCM_ORD_GetKeyExchange,
       [&] {
         return Request(0xC2, TCM_ORD_GetKeyExchange, join({be32(ValueFromHeld(cache->GetTcmKeyHandle(own))), be32(exchange), params}),
                        {TrailerOf(b)});
       },
       [&] {
         EXPECT_EQ(sx.size, 32u);
         EXPECT_EQ(sy.size, 32u);
         EXPECT_TRUE(s->checkReply(TCM_ORD_GetKeyExchange,
                                   join({shared.bytes(), be32(32), sx.bytes(), be32(32), sy.bytes()}), HmacOf(a)));
         // The shared key is a key blob the storage master key loads.
         Session& p = SmkSession();
         tdTCM_AUTH l = Auth(p, TCM_ORD_LoadKey, shared.bytes());
         uint32_t tcs = 0;
         EXPECT_EQ(engine->Tcsip_LoadKeyByBlob(SmkHandle(), shared.size, shared.data, &l, &tcs), 0u);
         EXPECT_TRUE(p.checkReply(TCM_ORD_LoadKey, {}, HmacOf(l)));
       }},
      {"GetKeyExchange under an unknown key",
       [&] {
         return engine->Tcsip_GetKeyExchange(0x8000FFFF, exchange, 0, usage, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr,
                                             nullptr, &shared.size, &shared.data, &sx.size, &sx.data, &sy.size, &sy.data);
       },
       TCS_E_INVALID_KEY_HANDLE, TCM_ORD_GetKeyExchange, nullptr, nullptr},
      {"ReleaseExchangeSession writes the handle big-endian", [&] { return engine->Tcsip_ReleaseExchangeSession(other); }, 0,
       TCM_ORD_ReleaseExchangeSession, [&] { return Request(0xC1, TCM_ORD_ReleaseExchangeSession, be32(other)); }, nullptr},
      {"ReleaseExchangeSession of a released session", [&] { return engine->Tcsip_ReleaseExchangeSession(other); },
       TCM_BAD_HANDLE, TCM_ORD_ReleaseExchangeSession, [&] { return Request(0xC1, TCM_ORD_ReleaseExchangeSession, be32(other)); },
       nullptr},
  };
  RunTable(cases);
}

}  // namespace
}  // namespace enginetest
