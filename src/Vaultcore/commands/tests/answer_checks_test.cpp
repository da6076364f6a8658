// The engine against scripted answers: the answer checks and clean-ups that a sound chip never
// provokes (wrong tags, sizes that do not add up, time-outs, failed allocations, exceptions).
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tcm/bytes.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "vaultcore/command_engine.h"
#include "vaultcore/taskmem.h"

namespace {

using namespace tcm;
using namespace vaultcore;

// Encodes v big-endian, most significant byte first, as the request and answer bytes in these
// tests expect. For example, Be32(14) gives 00 00 00 0E.
Bytes Be32(uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Builds an answer as a 2-byte tag, a 4-byte paramSize, a 4-byte result code and the body.
// paramSize defaults to 10 + body size, so Answer(0xC4, 0, {}) is exactly 10 bytes. A nonzero
// `declared` forges a paramSize that disagrees with the real length. Because 0 means "use the
// default", a declared size of 0 cannot be forged.
Bytes Answer(uint16_t tag, uint32_t rc, const Bytes& body, uint32_t declared = 0) {
  uint32_t size = declared ? declared : uint32_t(10 + body.size());
  return Cat({Bytes{uint8_t(tag >> 8), uint8_t(tag)}, Be32(size), Be32(rc), body});
}

// A chip that answers from a script and records every request.
struct ScriptedChip {
  // Every command the engine or the cache transmits, in order, including commands whose
  // transmission then fails. The case tables count and compare these.
  std::vector<Bytes> requests;
  // The answer capacity passed with each request, kept at the same index as the request.
  std::vector<uint32_t> capacities;
  // Scripted answers, consumed front first, one per transmission. Once they run out, each further
  // transmission fails with TDDL_E_FAIL.
  std::deque<Bytes> answers;
  // When nonzero, it is returned in place of any scripted answer. No answer is consumed.
  uint32_t transmitResult = 0;
  bool throwOnTransmit = false;

  // The returned function captures `this`, so the chip must outlive both the cache and the engine
  // built from it. The request and capacity are recorded before any failure path, so failed and
  // throwing transmissions still count.
  TransmitFn Fn() {
    return [this](const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t capacity,
                  uint32_t& received) -> uint32_t {
      requests.emplace_back(command, command + length);
      capacities.push_back(capacity);
      if (throwOnTransmit) throw std::runtime_error("transport broke");
      if (transmitResult) return transmitResult;
      if (answers.empty()) return TDDL_E_FAIL;
      Bytes a = answers.front();
      answers.pop_front();
      // An answer longer than the engine's buffer is cut to `capacity`. This mimics a driver that
      // truncates rather than overruns.
      received = static_cast<uint32_t>(std::min<size_t>(a.size(), capacity));
      if (received) std::memcpy(answer, a.data(), received);
      return TDDL_SUCCESS;
    };
  }
};

// Makes every key-record insertion fail with TCS_E_OUTOFMEMORY. This forces the engine down the
// path where the chip holds a key that the cache cannot record.
class FailingRecords : public CommandEngine {
 public:
  using CommandEngine::CommandEngine;

 protected:
  uint32_t AddKeyRecord(uint32_t, uint32_t&) override { return TCS_E_OUTOFMEMORY; }
};

// Holds one engine output pair. The 0xA5A5A5A5 size together with a null pointer marks an output
// the engine never wrote. The destructor frees whatever the engine allocated.
struct Out {
  uint32_t size = 0xA5A5A5A5;
  uint8_t* data = nullptr;
  ~Out() { Reset(); }
  // Frees the buffer and restores the sentinel. A later case sharing this Out can then use
  // untouched() again.
  void Reset() {
    TaskMemFree(data);
    data = nullptr;
    size = 0xA5A5A5A5;
  }
  bool untouched() const { return size == 0xA5A5A5A5 && data == nullptr; }
};

// One table row. The fields are the scripted answers, the call to make, the result code it must
// return, how many requests the chip must see, and an optional check run after the call.
struct Case {
  std::string name;
  std::vector<Bytes> answers;
  std::function<uint32_t(CommandEngine&)> run;
  uint32_t rc;
  size_t requests;
  std::function<void(const ScriptedChip&)> check;
};

class AnswerChecksTest : public ::testing::Test {
 protected:
  // Resets the TaskMem failure countdown with -1. An allocation failure armed inside a case then
  // cannot leak into another test.
  void TearDown() override { vaultcore::testing::FailTaskMemAfter(-1); }

  // Each case gets a fresh chip, cache and engine, and both the cache and the engine transmit
  // through that one chip. Clean-up commands sent by either therefore appear in the request count.
  // Engine can be swapped, as with FailingRecords.
  template <typename Engine = CommandEngine>
  void RunTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ScriptedChip chip;
      chip.answers.assign(c.answers.begin(), c.answers.end());
      KeyCache cache(chip.Fn());
      Engine engine(chip.Fn(), cache);
      // The countdown is reset right after the call and before the checks. A failure armed inside
      // `run` thus affects only the engine call, not the check's own frees or the next case.
      EXPECT_EQ(c.run(engine), c.rc);
      vaultcore::testing::FailTaskMemAfter(-1);
      // The count includes follow-up commands such as releases and flushes. An engine that skips
      // or adds a clean-up fails here even when its result code is right.
      EXPECT_EQ(chip.requests.size(), c.requests);
      if (c.check) c.check(chip);
    }
  }
};

// The cases share the outputs, auth and counters declared below and run in table order. Each check
// that consumes an output resets it, and each check that lets the engine change auth restores it
// from `sent`, so the next case starts from the sentinels.
TEST_F(AnswerChecksTest, AnswersThatDoNotAddUp) {
  Out a, b, c;
  TCM_DIGEST digest{};
  int32_t more = -1;
  uint32_t count = 0xA5A5A5A5, locality = 0xA5A5A5A5, exchange = 0;
  uint32_t* ords = nullptr;
  TCM_COUNTER_VALUE counter{};
  tdTCM_AUTH auth{}, sent{};
  // The HMAC is filled with 0x33 and copied to `sent`. Cases can then tell whether the engine
  // wrote into it.
  std::memset(auth.HMAC, 0x33, sizeof auth.HMAC);
  sent = auth;
  TCM_AUTHDATA usage{};
  // A ten-byte counter value made of a two-byte tag, four letters and a 32-bit count of 7. The
  // successful audit case expects exactly these bytes back in `a`.
  const Bytes counterValue = Cat({Bytes{0, 0x0E, 'A', 'U', 'D', 'T'}, Be32(7)});
  // Shared by the first four cases so that they differ only in their scripted answer.
  auto auditDigest = [&](CommandEngine& e) { return e.Tcsip_GetAuditDigest(0, &a.size, &a.data, &digest, &more, &count, &ords); };

  std::vector<Case> cases = {
      {"GetAuditDigest answered with tag 00C5", {Answer(0xC5, 0, Cat({counterValue, Bytes(32, 1), Bytes{0}, Be32(0)}))},
       auditDigest, TCS_E_COMM_FAILURE, 1, [&](const ScriptedChip&) { EXPECT_TRUE(a.untouched()); }},
      {"GetAuditDigest answered with tag 00C5 and a chip error: the tag counts first", {Answer(0xC5, 3, {})}, auditDigest,
       TCS_E_COMM_FAILURE, 1, nullptr},
      {"GetAuditDigest: ordinals in host order, their number, more",
       {Answer(0xC4, 0, Cat({counterValue, Bytes(32, 1), Bytes{1}, Be32(8), Be32(0x8054), Be32(0x8046)}))}, auditDigest, 0, 1,
       [&](const ScriptedChip& chip) {
         // The request is 14 bytes: the 2-byte tag 00C1, the size 14, the ordinal and a 4-byte
         // zero.
         EXPECT_EQ(chip.requests[0], Cat({Bytes{0, 0xC1}, Be32(14), Be32(TCM_ORD_GetAuditDigest), Be32(0)}));
         // The answer's list is Be32(8) followed by two 4-byte ordinals, so 8 / 4 = 2. ASSERT
         // stops the lambda here, before ords is indexed, if the count is wrong.
         ASSERT_EQ(count, 2u);
         EXPECT_EQ(ords[0], 0x8054u);
         EXPECT_EQ(ords[1], 0x8046u);
         EXPECT_EQ(more, 1);
         // `a` receives only the counter value. The 32-byte digest, the more flag and the ordinal
         // list go to their own outputs.
         EXPECT_EQ(Bytes(a.data, a.data + a.size), counterValue);
         // The engine allocated the ordinal array with TaskMem, so it is freed here. Out only
         // frees its own buffer.
         TaskMemFree(ords);
         a.Reset();
       }},
      {"GetAuditDigest whose ordinal list is not whole numbers",
       {Answer(0xC4, 0, Cat({counterValue, Bytes(32, 1), Bytes{0}, Be32(7), Bytes(7, 0)}))}, auditDigest, TCS_E_COMM_FAILURE, 1,
       [&](const ScriptedChip&) { EXPECT_TRUE(a.untouched()); }},
      {"ReleaseTransport answered with tag 00C5", {Answer(0xC5, 0, Cat({Be32(0), Bytes(44, 0)}))},
       [&](CommandEngine& e) { return e.Tcsip_ReleaseTransport(nullptr, &locality, &a.size, &a.data); }, TCS_E_COMM_FAILURE, 1,
       [&](const ScriptedChip&) { EXPECT_EQ(locality, 0xA5A5A5A5u); }},
      {"The kernel driver's time-out answer", {Bytes{0, 0xC4, 0, 0, 0, 0x0A, 0, 0, 0, 9}},
       [&](CommandEngine& e) { return e.Tcsip_GetTestResult(&a.size, &a.data); }, TCM_FAIL, 1,
       [&](const ScriptedChip&) { EXPECT_TRUE(a.untouched()); }},
      {"A failed transmission", {}, [&](CommandEngine& e) { return e.Tcsip_SelfTestFull(); }, TDDL_E_FAIL, 1, nullptr},
      {"A sized result beyond paramSize", {Answer(0xC4, 0, Cat({Be32(100), Bytes(4, 0)}))},
       [&](CommandEngine& e) { return e.Tcsip_GetCapability(5, 0, nullptr, &a.size, &a.data); }, TCS_E_COMM_FAILURE, 1,
       [&](const ScriptedChip&) { EXPECT_TRUE(a.untouched()); }},
      {"A paramSize beyond the answer buffer", {Answer(0xC4, 0, Cat({Be32(0)}), 5000)},
       [&](CommandEngine& e) { return e.Tcsip_GetCapability(5, 0, nullptr, &a.size, &a.data); }, TCS_E_COMM_FAILURE, 1,
       [&](const ScriptedChip&) { EXPECT_TRUE(a.untouched()); }},
      {"Results longer than the command's", {Answer(0xC4, 0, Bytes(12, 1))},
       [&](CommandEngine& e) {
         // The 0x5A fill makes any write visible. The 12-byte body is longer than ReadCounter's
         // result, so the counter must keep this fill.
         std::memset(&counter, 0x5A, sizeof counter);
         return e.Tcsip_ReadCounter(1, &counter);
       },
       TCS_E_COMM_FAILURE, 1, [&](const ScriptedChip&) { EXPECT_EQ(counter.counter, 0x5A5A5A5Au); }},
      {"A session command answered without its HMAC", {Answer(0xC4, 0, {})},
       [&](CommandEngine& e) { return e.Tcsip_GetPubKey(SmkHandle(), &auth, &a.size, &a.data); }, TCS_E_COMM_FAILURE, 1,
       [&](const ScriptedChip&) {
         // The answer carries no HMAC, so nothing is handed out and the caller's 0x33 HMAC stays
         // as sent.
         EXPECT_TRUE(a.untouched());
         EXPECT_EQ(0, std::memcmp(auth.HMAC, sent.HMAC, 32));
       }},
      {"SetTempDeactivated refused: the bytes after the header land in the HMAC", {Answer(0xC4, TCM_AUTHFAIL, {})},
       [&](CommandEngine& e) { return e.Tcsip_SetTempDeactivated(&auth); }, TCM_AUTHFAIL, 1,
       [&](const ScriptedChip&) {
         // The refusal has no bytes after its 10-byte header, so the HMAC comes out all zero
         // instead of keeping the 0x33 fill.
         EXPECT_EQ(Bytes(auth.HMAC, auth.HMAC + 32), Bytes(32, 0));
         // Restores the caller's auth for the cases below.
         auth = sent;
       }},
      {"SetTempDeactivated accepted: the answer HMAC", {Answer(0xC5, 0, Bytes(32, 0x77))},
       [&](CommandEngine& e) { return e.Tcsip_SetTempDeactivated(&auth); }, 0, 1,
       [&](const ScriptedChip& chip) {
         // The request is the 10-byte header and 36 more bytes.
         EXPECT_EQ(chip.requests[0].size(), 46u);
         EXPECT_EQ(Bytes(auth.HMAC, auth.HMAC + 32), Bytes(32, 0x77));
         auth = sent;
       }},
      {"CreateKeyExchange: session handle 00 00 00 05 comes back as 5", {Answer(0xC5, 0, Cat({Be32(5), Be32(65), Bytes(65, 4), Bytes(32, 9)}))},
       [&](CommandEngine& e) { return e.Tcsip_CreateKeyExchange(&auth, &exchange, &a.size, &a.data); }, 0, 1,
       [&](const ScriptedChip&) {
         // The handle bytes 00 00 00 05 are read big-endian as 5. The Rx size comes from the
         // Be32(65) that precedes the 65 bytes.
         EXPECT_EQ(exchange, 5u);
         EXPECT_EQ(a.size, 65u);
         a.Reset();
         auth = sent;
       }},
      {"GetKeyExchange with keyAuth and paramSize 162: a 48-byte shared key",
       {Answer(0xC5, 0, Cat({Bytes(48, 0x48), Be32(32), Bytes(32, 0xA1), Be32(32), Bytes(32, 0xB1), Bytes(32, 9)}))},
       [&](CommandEngine& e) {
         // The body is 48 + (4 + 32) + (4 + 32) + 32 HMAC = 152 bytes, so paramSize is 162. The
         // shared key gets what remains after the two sized fields and the HMAC: 162 - 10 - 72 -
         // 32 = 48.
         return e.Tcsip_GetKeyExchange(SmkHandle(), 5, 0, usage, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &auth,
                                       &a.size, &a.data, &b.size, &b.data, &c.size, &c.data);
       },
       0, 1,
       [&](const ScriptedChip& chip) {
         // 67 bytes of command and 36 for the one session.
         EXPECT_EQ(chip.requests[0].size(), 67u + 36u);
         EXPECT_EQ(a.size, 48u);
         EXPECT_EQ(b.size, 32u);
         EXPECT_EQ(c.size, 32u);
         a.Reset();
         b.Reset();
         c.Reset();
         auth = sent;
       }},
      {"GetKeyExchange of exactly its two sized fields: an empty shared key",
       {Answer(0xC5, 0, Cat({Be32(32), Bytes(32, 0xA1), Be32(32), Bytes(32, 0xB1), Bytes(32, 9)}))},
       [&](CommandEngine& e) {
         // The body is exactly 72 bytes of sized fields plus the 32-byte HMAC, so the remainder
         // left for the shared key is 0 and yet the call succeeds.
         return e.Tcsip_GetKeyExchange(SmkHandle(), 5, 0, usage, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &auth,
                                       &a.size, &a.data, &b.size, &b.data, &c.size, &c.data);
       },
       0, 1,
       [&](const ScriptedChip&) {
         EXPECT_EQ(a.size, 0u);
         EXPECT_EQ(Bytes(b.data, b.data + b.size), Bytes(32, 0xA1));
         EXPECT_EQ(Bytes(c.data, c.data + c.size), Bytes(32, 0xB1));
         EXPECT_EQ(Bytes(auth.HMAC, auth.HMAC + 32), Bytes(32, 9));
         a.Reset();
         b.Reset();
         c.Reset();
         auth = sent;
       }},
      {"GetKeyExchange one byte short of its two sized fields",
       {Answer(0xC5, 0, Cat({Be32(32), Bytes(32, 0xA1), Be32(32), Bytes(31, 0xB1), Bytes(32, 9)}))},
       [&](CommandEngine& e) {
         // The second field declares 32 bytes but carries 31. The total is one byte short, so the
         // sized fields overrun the HMAC.
         return e.Tcsip_GetKeyExchange(SmkHandle(), 5, 0, usage, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, &auth,
                                       &a.size, &a.data, &b.size, &b.data, &c.size, &c.data);
       },
       TCS_E_COMM_FAILURE, 1,
       [&](const ScriptedChip&) {
         // No output is allocated and the HMAC is not copied when the layout fails.
         EXPECT_TRUE(a.untouched() && b.untouched() && c.untouched());
         EXPECT_EQ(0, std::memcmp(auth.HMAC, sent.HMAC, 32));
       }},
      {"An answer cut short of its paramSize", {Bytes{0, 0xC4, 0, 0, 0, 0x1E, 0, 0, 0, 0, 0, 0, 0, 0x10, 1}},
       [&](CommandEngine& e) { return e.Tcsip_GetCapability(5, 0, nullptr, &a.size, &a.data); }, TCS_E_COMM_FAILURE, 1,
       [&](const ScriptedChip&) { EXPECT_TRUE(a.untouched()); }},
      {"An answer without sessions tagged 00C1", {Answer(0xC1, 0, Cat({Be32(4), Bytes(4, 1)}))},
       [&](CommandEngine& e) { return e.Tcsip_GetCapability(5, 0, nullptr, &a.size, &a.data); }, TCS_E_COMM_FAILURE, 1,
       [&](const ScriptedChip&) { EXPECT_TRUE(a.untouched()); }},
      {"A one-session answer tagged 00C6 without a second HMAC", {Answer(0xC6, 0, Cat({Bytes(70, 0x04), Bytes(32, 0x66)}))},
       [&](CommandEngine& e) { return e.Tcsip_GetPubKey(SmkHandle(), &auth, &a.size, &a.data); }, TCS_E_COMM_FAILURE, 1,
       [&](const ScriptedChip&) {
         // Tag 00C6 expects two HMACs, but the body holds 70 bytes and one 32-byte HMAC.
         EXPECT_TRUE(a.untouched());
         EXPECT_EQ(0, std::memcmp(auth.HMAC, sent.HMAC, 32));
       }},
      {"CertifyKey2 given only its first session", {},
       [&](CommandEngine& e) {
         // A null second session is rejected before anything is transmitted, so the chip sees 0
         // requests.
         return e.Tcsip_CertifyKey2(SmkHandle(), SmkHandle(), TCM_NONCE{}, &auth, nullptr, &a.size, &a.data, &b.size, &b.data);
       },
       TCS_E_BAD_PARAMETER, 0, nullptr},
  };
  RunTable(cases);
}

// A transport that throws must not let the exception out of the engine. The command instead
// returns TCS_E_BAD_PARAMETER.
TEST_F(AnswerChecksTest, ExceptionsBecomeBadParameter) {
  ScriptedChip chip;
  chip.throwOnTransmit = true;
  KeyCache cache(chip.Fn());
  CommandEngine engine(chip.Fn(), cache);
  EXPECT_EQ(engine.Tcsip_ForceClear(), TCS_E_BAD_PARAMETER);
}

// Every case in this table runs on FailingRecords. The wrapped LoadKey's cache record therefore
// fails, while cases that never record a key behave as with CommandEngine.
TEST_F(AnswerChecksTest, OutputsAndCleanUps) {
  Out a, b;
  tdTCM_AUTH trans{};
  uint32_t* handles = nullptr;
  uint32_t count = 0, locality = 0, wrappedRc = 0xA5A5A5A5, exchange = 0xA5A5A5A5;
  uint64_t ticks = 0;
  TCM_DIGEST checksum{};
  tdTCM_AUTH owner{};
  // A CreateKeyExchange the chip took (exchange session 00 00 00 05) and the release that follows.
  auto exchangeAnswer = [](uint32_t rxSize) {
    // Exchange session 5 with a declared Rx size followed by exactly 65 Rx bytes and a 32-byte
    // HMAC. A declared 66 runs one byte past them.
    return Answer(0xC5, 0, Cat({Be32(5), Be32(rxSize), Bytes(65, 4), Bytes(32, 9)}));
  };
  // The 14-byte release of session 5 that clean-up must send as the second request.
  const Bytes releaseOfFive = Cat({Bytes{0, 0xC1}, Be32(14), Be32(TCM_ORD_ReleaseExchangeSession), Be32(5)});
  // The four body bytes are the handle that the later FlushSpecific request must name.
  const Bytes loadAnswer = Answer(0xC4, 0, Bytes{0x05, 0, 0, 1});
  // Puts `wrapped` inside an ExecuteTransport answer: a zero word, 8 zero bytes, the wrapped
  // length, the wrapped bytes and a 0x7E HMAC.
  auto transport = [](const Bytes& wrapped) {
    return Answer(0xC5, 0, Cat({Be32(0), Bytes(8, 0), Be32(uint32_t(wrapped.size())), wrapped, Bytes(32, 0x7E)}));
  };
  auto loadKeyWrapped = [&](CommandEngine& e) {
    // The array is TaskMem-allocated because the clean-up case expects the engine to free it and
    // leave handles null with count 0.
    handles = static_cast<uint32_t*>(TaskMemAlloc(4));
    handles[0] = SmkHandle();
    count = 1;
    // Reset for every case, so a check can show that a rejected wrapped answer never set it.
    wrappedRc = 0xA5A5A5A5;
    Bytes blob(20, 0xB0);
    return e.Tcsip_ExecuteTransport(TCM_ORD_LoadKey, 20, blob.data(), &count, &handles, nullptr, nullptr, &trans, &ticks, &locality,
                                    &wrappedRc, &a.size, &a.data);
  };

  std::vector<Case> cases = {
      {"TickStampBlob whose second buffer cannot be allocated releases the first",
       {Answer(0xC4, 0, Cat({Bytes(44, 1), Be32(64), Bytes(64, 2)}))},
       [&](CommandEngine& e) {
         // Armed so that, as the case name states, the second output buffer's allocation fails
         // after the first succeeded.
         vaultcore::testing::FailTaskMemAfter(1);
         return e.Tcsip_TickStampBlob(SmkHandle(), TCM_NONCE{}, TCM_DIGEST{}, nullptr, &a.size, &a.data, &b.size, &b.data);
       },
       TCS_E_OUTOFMEMORY, 1, [&](const ScriptedChip&) { EXPECT_TRUE(a.untouched() && b.untouched()); }},
      {"CreateEndorsementKeyPair frees the caller's buffer before storing the new one",
       {Answer(0xC4, 0, Cat({Bytes(70, 0x04), Bytes(32, 0xC5)}))},
       [&](CommandEngine& e) {
         a.data = static_cast<uint8_t*>(TaskMemAlloc(8));  // the leak checker watches this one
         a.size = 8;
         return e.Tcsip_CreateEndorsementKeyPair(TCM_NONCE{}, 0, nullptr, &a.size, &a.data, &checksum);
       },
       0, 1,
       [&](const ScriptedChip&) {
         // `a` now holds the 70-byte key and the checksum the trailing 32 bytes, whose first byte
         // is 0xC5.
         EXPECT_EQ(a.size, 70u);
         EXPECT_EQ(checksum.digest[0], 0xC5);
         a.Reset();
       }},
      {"CreateKeyExchange whose Rx cannot be allocated: the exchange session is released",
       {exchangeAnswer(65), Answer(0xC4, 0, {})},
       [&](CommandEngine& e) {
         // Fails the first TaskMem allocation, the Rx buffer, after the chip has already opened
         // the session.
         vaultcore::testing::FailTaskMemAfter(0);
         return e.Tcsip_CreateKeyExchange(&owner, &exchange, &a.size, &a.data);
       },
       TCS_E_OUTOFMEMORY, 2,
       [&](const ScriptedChip& chip) {
         // The engine releases session 5 itself, since the caller never received its handle.
         EXPECT_EQ(chip.requests[1], releaseOfFive);
         EXPECT_TRUE(a.untouched());
         // The exchange output keeps its sentinel on failure.
         EXPECT_EQ(exchange, 0xA5A5A5A5u);
       }},
      {"CreateKeyExchange whose Rx size runs past the answer: the exchange session is released",
       {exchangeAnswer(66), Answer(0xC4, 0, {})},
       [&](CommandEngine& e) { return e.Tcsip_CreateKeyExchange(&owner, &exchange, &a.size, &a.data); },
       TCS_E_COMM_FAILURE, 2,
       [&](const ScriptedChip& chip) {
         EXPECT_EQ(chip.requests[1], releaseOfFive);
         EXPECT_TRUE(a.untouched());
       }},
      {"A wrapped LoadKey whose cache record cannot be made: the key is flushed again",
       {transport(loadAnswer), Answer(0xC4, 0, {})}, loadKeyWrapped, TCS_E_OUTOFMEMORY, 2,
       [&](const ScriptedChip& chip) {
         // An 18-byte FlushSpecific of the handle from loadAnswer followed by Be32(1). The chip's
         // key is dropped because its record could not be made.
         EXPECT_EQ(chip.requests[1], Cat({Bytes{0, 0xC1}, Be32(18), Be32(TCM_ORD_FlushSpecific), Bytes{0x05, 0, 0, 1}, Be32(1)}));
         EXPECT_EQ(handles, nullptr);
         EXPECT_EQ(count, 0u);
         // The transport HMAC stays zero rather than taking the answer's 0x7E bytes.
         EXPECT_EQ(Bytes(trans.HMAC, trans.HMAC + 32), Bytes(32, 0));
       }},
      {"A wrapped answer whose size disagrees with its length field",
       {transport(Answer(0xC4, 0, Bytes{0x05, 0, 0, 1}, 40))}, loadKeyWrapped, TCS_E_COMM_FAILURE, 1,
       [&](const ScriptedChip&) { EXPECT_EQ(wrappedRc, 0xA5A5A5A5u); }},
      {"A wrapped answer tagged for a session the command did not carry",
       {transport(Answer(0xC5, 0, Cat({Bytes{0x05, 0, 0, 1}, Bytes(32, 0x11)})))}, loadKeyWrapped, TCS_E_COMM_FAILURE, 1,
       [&](const ScriptedChip&) { EXPECT_EQ(wrappedRc, 0xA5A5A5A5u); }},
      {"A wrapped answer with a tag no answer has",
       {transport(Answer(0xC1, 0, Bytes{0x05, 0, 0, 1}))}, loadKeyWrapped, TCS_E_COMM_FAILURE, 1,
       [&](const ScriptedChip&) { EXPECT_EQ(wrappedRc, 0xA5A5A5A5u); }},
      {"A wrapped refusal tagged as a plain answer is the wrapped command's result",
       {transport(Answer(0xC4, 0x22, {}))}, loadKeyWrapped, 0, 1,
       [&](const ScriptedChip&) { EXPECT_EQ(wrappedRc, 0x22u); }},
      {"Wrapped data beyond the command buffer", {},
       [&](CommandEngine& e) {
         // 2000 bytes do not fit the command buffer, so the call is refused with 0 requests.
         Bytes big(2000, 1);
         // Cleared because earlier cases left handles freed or changed.
         handles = nullptr;
         count = 0;
         return e.Tcsip_ExecuteTransport(TCM_ORD_Sign, uint32_t(big.size()), big.data(), &count, &handles, nullptr, nullptr, &trans,
                                         &ticks, &locality, &wrappedRc, &a.size, &a.data);
       },
       TCS_E_BAD_PARAMETER, 0, nullptr},
  };
  // Runs the table with FailingRecords in place of CommandEngine.
  RunTable<FailingRecords>(cases);
}

TEST_F(AnswerChecksTest, NvAnswerCapacity) {
  uint32_t size = 4;
  Out a;
  // Each runner keeps `capacity` by value, since the outer call returns before the case runs.
  // `size` and `a` are shared by reference.
  auto nvRead = [&](uint32_t capacity) {
    return [&, capacity](CommandEngine& e) {
      e.SetNvAnswerCapacity(capacity);
      size = 4;
      return e.Tcsip_NV_ReadValue(7, 0, &size, nullptr, &a.data);
    };
  };
  const Bytes four = Answer(0xC4, 0, Cat({Be32(4), Bytes{1, 2, 3, 4}}));

  std::vector<Case> cases = {
      {"NV_ReadValue passes the OutBuffer capacity", {four}, nvRead(4096), 0, 1,
       [&](const ScriptedChip& chip) {
         // NV_ReadValue passes the capacity set on the engine through to the transport.
         EXPECT_EQ(chip.capacities[0], 4096u);
         EXPECT_EQ(Bytes(a.data, a.data + size), (Bytes{1, 2, 3, 4}));
         a.Reset();
       }},
      {"ReadValue keeps the command buffer", {four},
       [&](CommandEngine& e) {
         e.SetNvAnswerCapacity(4096);
         size = 4;
         return e.Tcsip_ReadValue(7, 0, &size, nullptr, &a.data);
       },
       0, 1,
       [&](const ScriptedChip& chip) {
         // ReadValue ignores the NV setting and passes 2048.
         EXPECT_EQ(chip.capacities[0], 2048u);
         a.Reset();
       }},
      {"An OutBuffer below one answer header and HMAC is raised to it", {four}, nvRead(0), 0, 1,
       [&](const ScriptedChip& chip) {
         // A capacity of 0 is raised to 42, the 10-byte header plus a 32-byte HMAC.
         EXPECT_EQ(chip.capacities[0], 42u);
         a.Reset();
       }},
      {"An OutBuffer above what the driver passes is lowered to it", {four}, nvRead(1u << 20), 0, 1,
       [&](const ScriptedChip& chip) {
         // 1 << 20 is lowered to 61440.
         EXPECT_EQ(chip.capacities[0], 61440u);
         a.Reset();
       }},
      {"An answer that claims more than the OutBuffer capacity", {Answer(0xC4, 0, Cat({Be32(4), Bytes{1, 2, 3, 4}}), 5000)},
       nvRead(4096), TCS_E_COMM_FAILURE, 1, [&](const ScriptedChip&) { EXPECT_EQ(a.data, nullptr); }},
      {"No answer buffer: nothing is sent", {four},
       [&](CommandEngine& e) {
         // The first allocation fails, so the write is refused before any transmission.
         vaultcore::testing::FailTaskMemAfter(0);
         size = 4;
         return e.Tcsip_NV_WriteValue(7, 0, 4, const_cast<uint8_t*>(four.data()), nullptr);
       },
       TCS_E_OUTOFMEMORY, 0, nullptr},
  };
  RunTable(cases);
}

// A client's own release of its exchange session, direct or inside a transport session: the
// chip's taking it, or its answer that it does not know the session, ends the record; a refusal
// with another code keeps it, and the session is released again when its owner goes; a release
// whose answer was lost leaves the record out of the journal and is never sent again.
TEST_F(AnswerChecksTest, AClientsOwnExchangeReleaseEndsTheRecordOnlyWhenTheChipLetTheSessionGo) {
  // Recorded for owner 3 in every row, then released once by the client.
  const uint32_t exchange = 0x0E000001;
  // The 14-byte release that ReleaseOwner may resend.
  const Bytes release = Cat({Bytes{0, 0xC1}, Be32(14), Be32(TCM_ORD_ReleaseExchangeSession), Be32(exchange)});
  // An ExecuteTransport answer that carries the wrapped answer `code` of a command without sessions.
  auto carried = [](uint32_t code) {
    // A header-only wrapped answer with result `code`, tagged 00C4.
    const Bytes wrapped = Answer(0xC4, code, {});
    return Answer(0xC5, 0, Cat({Be32(0), Bytes(8, 0), Be32(uint32_t(wrapped.size())), wrapped, Bytes(32, 0x7E)}));
  };
  // `recorded` is whether the cache still holds the session after the client's release.
  // `releasedAtEnd` is whether it is journaled and resent when owner 3 goes.
  struct Row {
    const char* what;
    bool wrapped;
    std::vector<Bytes> answers;  // none: the transmission breaks
    bool recorded;
    bool releasedAtEnd;
  };
  const std::vector<Row> rows = {
      {"released", false, {Answer(0xC4, 0, {})}, false, false},
      {"unknown to the chip", false, {Answer(0xC4, TCM_BAD_HANDLE, {})}, false, false},
      {"refused", false, {Answer(0xC4, TCM_BAD_PARAMETER, {})}, true, true},
      {"answer lost", false, {}, true, false},
      {"wrapped, released", true, {carried(0)}, false, false},
      {"wrapped, unknown to the chip", true, {carried(TCM_BAD_HANDLE)}, false, false},
      {"wrapped, refused", true, {carried(TCM_BAD_PARAMETER)}, true, true},
      {"wrapped, answer lost", true, {}, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptedChip chip;
    KeyCache cache(chip.Fn());
    CommandEngine engine(chip.Fn(), cache);
    // Owner 3 is the owner that ReleaseOwner(3) later clears.
    KeyOwnerScope owner(3);
    // The session must be known to the cache before the client releases it.
    ASSERT_EQ(cache.AddSession(kRtExchange, HeldFromValue(exchange)), 0u);
    chip.answers.assign(row.answers.begin(), row.answers.end());
    if (row.wrapped) {
      // Allocated with TaskMem and freed below, whatever the engine did with it.
      uint32_t* handles = static_cast<uint32_t*>(TaskMemAlloc(4));
      handles[0] = HeldFromValue(exchange);
      uint32_t count = 1, locality = 0, wrappedRc = 0;
      uint64_t ticks = 0;
      tdTCM_AUTH trans{};
      // The transport session handle the wrapped release travels under.
      trans.AuthHandle = HeldFromValue(0x0C000001);
      Out out;
      engine.Tcsip_ExecuteTransport(TCM_ORD_ReleaseExchangeSession, 0, nullptr, &count, &handles, nullptr, nullptr, &trans,
                                    &ticks, &locality, &wrappedRc, &out.size, &out.data);
      TaskMemFree(handles);
    } else {
      engine.Tcsip_ReleaseExchangeSession(exchange);
    }
    // Exactly one transmission happens in every row. In the "answer lost" rows it fails because
    // the script is empty.
    ASSERT_EQ(chip.requests.size(), 1u);
    EXPECT_EQ(cache.HasSession(kRtExchange, HeldFromValue(exchange)), row.recorded);
    // Only a refusal with another code leaves the session journaled. A lost answer keeps the
    // record but not the journal entry.
    EXPECT_EQ(cache.Journaled().exchangeSessions.size(), row.releasedAtEnd ? 1u : 0u);
    chip.requests.clear();
    // Answers the one release that ReleaseOwner may send.
    chip.answers = {Answer(0xC4, 0, {})};
    // The 9 shows whether ReleaseOwner writes the count in every row.
    size_t flushed = 9;
    EXPECT_EQ(cache.ReleaseOwner(3, flushed), 0u);
    EXPECT_EQ(flushed, row.releasedAtEnd ? 1u : 0u);
    // The release goes out again only for refused rows and is never resent after a lost answer.
    EXPECT_EQ(chip.requests, row.releasedAtEnd ? std::vector<Bytes>{release} : std::vector<Bytes>{});
    // Every row ends with no sessions left in the cache.
    EXPECT_EQ(cache.SessionCount(), 0u);
  }
}

}  // namespace
