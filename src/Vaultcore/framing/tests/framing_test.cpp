/*
 * Tests the framing of chip commands and the checking of their answers. Requests are built with
 * TcmRequest and sent through a CommandChannel whose transmit is a fake chip, and ParseAnswer is
 * also called directly on hand-made bytes. Together the tests pin down several rules: the command
 * tag and trailers follow the sessions given, requests are limited to 2048 bytes, and answers are
 * measured against both their paramSize and the bytes received. HMACs reach the sessions only on
 * success, and TransmitFn refuses impossible received counts.
 */
#include "vaultcore/framing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "tcm/ordinals.h"
#include "tcm/result_codes.h"

using tcm::Bytes;
using vaultcore::CommandChannel;
using vaultcore::TcmAnswer;
using vaultcore::TcmRequest;

namespace {

// A string that does not parse fails the current test, but `b` is still returned.
Bytes hex(const char* s) {
  Bytes b;
  EXPECT_TRUE(tcm::fromHex(s, b, true)) << s;
  return b;
}

// The handle bytes are copied in wire order (02 00 00 handleByte), so Build must emit them
// verbatim, as in "02000011". Sequence 7 lets later tests check that an answer leaves it alone.
tdTCM_AUTH session(uint8_t handleByte, uint8_t fill) {
  tdTCM_AUTH a{};
  uint8_t wire[4] = {0x02, 0x00, 0x00, handleByte};  // as the chip returned it
  std::memcpy(&a.AuthHandle, wire, 4);
  a.Sequence = 7;
  std::memset(a.HMAC, fill, sizeof a.HMAC);
  return a;
}

// A transmit double: records the command and answers with canned bytes, counting what it delivered.
struct FakeChip {
  Bytes sent;
  Bytes answer;
  uint32_t result = 0;
  int calls = 0;
  uint32_t capacitySeen = 0;
  // The lambda captures `this`, so the FakeChip must outlive every channel built on it. `received`
  // is clamped to `cap`, so an answer longer than the buffer arrives cut.
  vaultcore::TransmitFn fn() {
    return [this](const uint8_t* c, uint32_t n, uint8_t* out, uint32_t cap, uint32_t& received) {
      ++calls;
      capacitySeen = cap;
      sent.assign(c, c + n);
      received = static_cast<uint32_t>(std::min<size_t>(answer.size(), cap));
      if (received) std::memcpy(out, answer.data(), received);
      return result;
    };
  }
};

TcmRequest getPubKeySmk() {
  TcmRequest r(tcm::TCM_ORD_GetPubKey);
  r.params().u32(tcm::TCM_KH_SMK);
  return r;
}

}  // namespace

// paramSize is the 10-byte header plus the 4-byte SMK handle (14, 0x0e), plus 36 per session
// trailer: 50 (0x32) for one and 86 (0x56) for two. Each trailer is the handle and the 32-byte
// HMAC only; Sequence is not sent. The tag moves from 00C1 to 00C3 with the number of sessions.
TEST(Framing, RequestBytesAndTagFollowTheSessionsGiven) {
  tdTCM_AUTH a = session(0x11, 0xAA), b = session(0x22, 0xBB);
  const std::string hA = "02000011" + std::string(64, 'a');
  const std::string hB = "02000022" + std::string(64, 'b');
  struct Case {
    const tdTCM_AUTH* first;
    const tdTCM_AUTH* second;
    std::string expected;
  } cases[] = {
      {nullptr, nullptr, "00c10000000e0000802140000000"},
      {nullptr, &b, "00c2000000320000802140000000" + hB},
      {&a, &b, "00c3000000560000802140000000" + hA + hB},
  };
  for (const auto& c : cases) {
    Bytes out;
    ASSERT_EQ(getPubKeySmk().Build(c.first, c.second, out), 0u);
    EXPECT_EQ(tcm::toHex(out), c.expected);
  }
}

// 0x0C = 10-byte header + u16 parameter; 0x16 = 10 + three u32 parameters.
TEST(Framing, KnownCommandBytes) {
  TcmRequest pp(tcm::TCM_ORD_PhysicalPresence);
  pp.params().u16(0x0020);
  Bytes out;
  ASSERT_EQ(pp.Build(nullptr, nullptr, out), 0u);
  EXPECT_EQ(out, hex("00 C1 00 00 00 0C 40 00 00 0A 00 20"));

  TcmRequest nv(tcm::TCM_ORD_NV_ReadValue);
  nv.params().u32(0x00011000).u32(0).u32(16);
  ASSERT_EQ(nv.Build(nullptr, nullptr, out), 0u);
  EXPECT_EQ(out, hex("00 C1 00 00 00 16 00 00 80 CF 00 01 10 00 00 00 00 00 00 00 00 10"));
}

// A first session without a second has no tag to express it, so Run refuses it without calling
// transmit.
TEST(Framing, FirstSessionAloneIsRefusedWithNothingSent) {
  FakeChip chip;
  CommandChannel ch(chip.fn());
  tdTCM_AUTH a = session(1, 1);
  TcmAnswer ans;
  EXPECT_EQ(ch.Run(getPubKeySmk(), &a, nullptr, ans), tcm::TCS_E_BAD_PARAMETER);
  EXPECT_EQ(chip.calls, 0);
}

// 2048 = 10 header + 36 trailer + 2002 parameter bytes, so the first request fills the buffer
// exactly. The one-session answer is 0x2a = 42 = 10 + 32-byte HMAC.
TEST(Framing, RequestThatWouldNotFitIsRefusedBeforeSending) {
  FakeChip chip;
  CommandChannel ch(chip.fn());
  TcmAnswer ans;
  TcmRequest fits(tcm::TCM_ORD_Sign);
  fits.params().zeros(2048 - 10 - 36);
  tdTCM_AUTH s = session(1, 1);
  chip.answer = hex("00c5 0000002a 00000000");  // one session: its HMAC and its tag
  chip.answer.resize(42, 0);
  EXPECT_EQ(ch.Run(fits, nullptr, &s, ans), 0u);
  EXPECT_EQ(chip.sent.size(), 2048u);

  TcmRequest tooBig(tcm::TCM_ORD_Sign);
  tooBig.params().zeros(2048 - 10 - 36 + 1);
  // Reset so the final count covers only the refused runs.
  chip.calls = 0;
  EXPECT_EQ(ch.Run(tooBig, nullptr, &s, ans), tcm::TCS_E_BAD_PARAMETER);
  TcmRequest wayTooBig(tcm::TCM_ORD_Sign);
  wayTooBig.params().zeros(5000);
  EXPECT_EQ(ch.Run(wayTooBig, ans), tcm::TCS_E_BAD_PARAMETER);
  EXPECT_EQ(chip.calls, 0);
}

// An answer form expecting one HMAC with no session, or two with one session, is refused before
// transmit.
TEST(Framing, AnswerFormWithMoreHmacsThanSessionsIsRefusedBeforeSending) {
  FakeChip chip;
  chip.answer = hex("00c6 0000004a 00000000");
  chip.answer.resize(74, 0);
  CommandChannel ch(chip.fn());
  TcmAnswer ans;
  tdTCM_AUTH s = session(1, 1);
  EXPECT_EQ(ch.Run(getPubKeySmk(), nullptr, nullptr, vaultcore::FormForSessions(1), ans), tcm::TCS_E_BAD_PARAMETER);
  EXPECT_EQ(ch.Run(getPubKeySmk(), nullptr, &s, vaultcore::FormForSessions(2), ans), tcm::TCS_E_BAD_PARAMETER);
  EXPECT_EQ(chip.calls, 0);
}

// Every buffer is padded to 2048 zero bytes, so only paramSize decides what is read. A nonzero
// chip code with tag 00C4 is passed through even when sessions were used. "Results and hmac" is
// 0x2e = 46 = 10 + 4 results + 32, and "no room" claims 0x20 = 32 < 46. 0x801 = 2049 exceeds the
// 2048-byte buffer.
TEST(Framing, AnswersAreCheckedAgainstTheirOwnSize) {
  const std::string hmac(64, 'c');
  struct Case {
    const char* name;
    std::string answer;
    unsigned sessions;
    uint32_t expected;
    size_t resultSize;
  } cases[] = {
      {"chip time-out", "00c4 0000000a 00000009", 0, 9, 0},
      {"chip error with one session", "00c4 0000000a 00000001", 1, 1, 0},
      {"a session's tag without sessions", "00c5 0000000e 00000000 01020304", 0, tcm::TCS_E_COMM_FAILURE, 0},
      {"results and hmac", "00c5 0000002e 00000000 01020304" + hmac, 1, 0, 4},
      {"two hmacs", "00c6 0000004e 00000000 01020304" + hmac + hmac, 2, 0, 4},
      {"paramSize below header", "00c4 00000009 00000000", 0, tcm::TCS_E_COMM_FAILURE, 0},
      {"paramSize beyond buffer", "00c4 00000801 00000000", 0, tcm::TCS_E_COMM_FAILURE, 0},
      {"no room for the hmac", "00c5 00000020 00000000 01020304", 1, tcm::TCS_E_COMM_FAILURE, 0},
  };
  for (const auto& c : cases) {
    Bytes buf = hex(c.answer.c_str());
    buf.resize(2048, 0);
    TcmAnswer a;
    EXPECT_EQ(vaultcore::ParseAnswer(buf.data(), buf.size(), c.sessions, a), c.expected) << c.name;
    if (c.expected == 0) {
      EXPECT_EQ(a.resultSize, c.resultSize) << c.name;
      // Each HMAC came from 'c' hex digits, so its first byte is 0xCC.
      for (unsigned i = 0; i < c.sessions; ++i) EXPECT_EQ(a.hmac[i][0], 0xCC) << c.name;
    }
  }
  TcmAnswer a;
  // Six bytes are fewer than the 10-byte header, whatever paramSize claims.
  uint8_t shortBuf[6] = {0, 0xC4, 0, 0, 0, 10};
  EXPECT_EQ(vaultcore::ParseAnswer(shortBuf, sizeof shortBuf, 0, a), tcm::TCS_E_COMM_FAILURE);
}

// The channel offers transmit its whole 2048-byte answer buffer.
TEST(Framing, HmacsReachTheSessionsOnlyOnSuccess) {
  FakeChip chip;
  CommandChannel ch(chip.fn());
  tdTCM_AUTH a = session(1, 0x11), b = session(2, 0x22);
  TcmAnswer ans;

  chip.answer = hex(("00c6 0000004e 00000000 01020304" + std::string(64, 'a') + std::string(64, 'b')).c_str());
  ASSERT_EQ(ch.Run(getPubKeySmk(), &a, &b, ans), 0u);
  EXPECT_EQ(chip.capacitySeen, 2048u);
  EXPECT_EQ(a.HMAC[0], 0xAA);
  EXPECT_EQ(b.HMAC[31], 0xBB);
  EXPECT_EQ(a.Sequence, 7u);

  // Only the second session given: it is the one trailer and gets the one HMAC.
  tdTCM_AUTH only = session(3, 0x33);
  // 0x2c = 44 = 10 + 2 result bytes + 32-byte HMAC, giving resultSize 2.
  chip.answer = hex(("00c5 0000002c 00000000 0102" + std::string(64, 'd')).c_str());
  ASSERT_EQ(ch.Run(getPubKeySmk(), nullptr, &only, ans), 0u);
  EXPECT_EQ(only.HMAC[5], 0xDD);
  EXPECT_EQ(ans.resultSize, 2u);

  // A refused command leaves the session as it was.
  tdTCM_AUTH keep = session(4, 0x44);
  // Return code 1 is a refusal, so the HMAC in the answer must not be copied into `keep`.
  chip.answer = hex(("00c5 0000002a 00000001" + std::string(64, 'e')).c_str());
  EXPECT_EQ(ch.Run(getPubKeySmk(), nullptr, &keep, ans), 1u);
  EXPECT_EQ(keep.HMAC[0], 0x44);

  // A failed transmission passes through unchanged.
  chip.result = tcm::TDDL_E_FAIL;
  EXPECT_EQ(ch.Run(getPubKeySmk(), nullptr, &keep, ans), tcm::TDDL_E_FAIL);
  EXPECT_EQ(keep.HMAC[0], 0x44);
}

namespace {

// GetRandom(16) as the core service sends it and reads its answer: u32 count, then the bytes.
uint32_t GetRandom16(CommandChannel& ch, Bytes& random) {
  // The answer's results hold a u32 count and then that many bytes; sized32 failing turns into
  // TCS_E_COMM_FAILURE.
  TcmRequest r(tcm::TCM_ORD_GetRandom);
  r.params().u32(16);
  TcmAnswer ans;
  uint32_t rc = ch.Run(r, ans);
  if (rc != 0) return rc;
  tcm::Reader results = ans.Results();
  return results.sized32(random) ? 0u : tcm::TCS_E_COMM_FAILURE;
}

const char kRandom16[] = "000102030405060708090a0b0c0d0e0f";

}  // namespace

// The good answer is 0x1e = 30 = 10 header + 4 count + 16 random bytes. Each broken case must
// still be transmitted once, fail, and leave `random` empty.
TEST(Framing, BrokenAnswersToGetRandomAreRefusedWithNothingHandedOut) {
  const std::string good = std::string("00c4 0000001e 00000000 00000010") + kRandom16;
  const Bytes whole = hex(good.c_str());
  struct Case {
    const char* name;
    Bytes answer;
  } cases[] = {
      {"a 6-byte answer whose header claims count 0", hex("00c4 0000000e")},
      {"cut at 15 of 30 bytes", Bytes(whole.begin(), whole.begin() + 15)},
      {"paramSize and count larger than the bytes",
       hex((std::string("00c4 00000022 00000000 00000014") + kRandom16).c_str())},
      {"tag 00C1", hex((std::string("00c1 0000001e 00000000 00000010") + kRandom16).c_str())},
      {"tag 00C6 without trailers", hex((std::string("00c6 0000001e 00000000 00000010") + kRandom16).c_str())},
      {"no bytes at all", Bytes{}},
  };
  for (const auto& c : cases) {
    FakeChip chip;
    chip.answer = c.answer;
    CommandChannel ch(chip.fn());
    Bytes random;
    EXPECT_EQ(GetRandom16(ch, random), tcm::TCS_E_COMM_FAILURE) << c.name;
    EXPECT_TRUE(random.empty()) << c.name;
    EXPECT_EQ(chip.calls, 1) << c.name;
  }
  // The same answer whole is taken.
  FakeChip chip;
  chip.answer = whole;
  CommandChannel ch(chip.fn());
  Bytes random;
  ASSERT_EQ(GetRandom16(ch, random), 0u);
  EXPECT_EQ(tcm::toHex(random), kRandom16);
}

// For n sessions a successful answer of 10 + 32n bytes is accepted only under tag 00C4 + n. A
// refusal (code 0x22, no trailers) is accepted under 00C4 or the command's own tag. For example,
// with two sessions 00C4 and 00C6 pass while 00C5 fails.
TEST(Framing, AnswerTagFollowsTheSessionsUsed) {
  const std::string hmac(64, 'c');
  const std::string body[] = {"", hmac, hmac + hmac};
  const uint16_t tags[] = {0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7, 0xFFFF};
  for (unsigned sessions = 0; sessions <= 2; ++sessions) {
    for (uint16_t tag : tags) {
      char head[32];
      // The widest output, "ffff 0000004a 00000000", is 22 characters and fits in 32.
      std::snprintf(head, sizeof head, "%04x %08x 00000000", tag, unsigned(10 + 32 * sessions));
      Bytes answer = hex((head + body[sessions]).c_str());
      TcmAnswer a;
      const uint32_t expected = tag == 0x00C4 + sessions ? 0u : tcm::TCS_E_COMM_FAILURE;
      EXPECT_EQ(vaultcore::ParseAnswer(answer.data(), answer.size(), sessions, a), expected)
          << sessions << " sessions, tag " << std::hex << tag;
      // A refusal is tagged as an answer without sessions, or as the command's own answer.
      std::snprintf(head, sizeof head, "%04x 0000000a 00000022", tag);
      Bytes refusal = hex(head);
      const bool plainOrOwn = tag == 0x00C4 || tag == 0x00C4 + sessions;
      EXPECT_EQ(vaultcore::ParseAnswer(refusal.data(), refusal.size(), sessions, a),
                plainOrOwn ? 0x22u : tcm::TCS_E_COMM_FAILURE)
          << sessions << " sessions, refusal tagged " << std::hex << tag;
    }
  }
}

// Counts 0 to 15 around the 14-byte answer: only counts of 14 or more are accepted, even though
// the buffer beyond them is zero-filled.
TEST(Framing, AnswerIsMeasuredAgainstTheBytesReceived) {
  // One answer of 14 bytes read with every count of received bytes around it.
  const Bytes answer = hex("00c4 0000000e 00000000 01020304");
  for (size_t received = 0; received <= answer.size() + 1; ++received) {
    Bytes buf(2048, 0);
    std::copy(answer.begin(), answer.end(), buf.begin());
    TcmAnswer a;
    const uint32_t rc = vaultcore::ParseAnswer(buf.data(), received, 0u, a);
    EXPECT_EQ(rc, received >= answer.size() ? 0u : tcm::TCS_E_COMM_FAILURE) << received;
    if (rc == 0) {
      EXPECT_EQ(a.resultSize, 4u);
    }
  }
}

// The lambda itself returns 0; TransmitFn turns any `received` beyond `cap` into TDDL_E_FAIL. The
// extras include 0x10000000, so the check must not wrap.
TEST(Framing, TransmitClaimingMoreThanItsBufferHeldFails) {
  // A well-formed answer, but the transmission says it delivered more than the buffer holds:
  // nothing of it is read, the command fails.
  const Bytes answer = hex("00c4 0000000e 00000000 01020304");
  for (uint32_t extra : {1u, 100u, 0x10000000u}) {
    uint32_t capacitySeen = 0;
    vaultcore::TransmitFn fn = [&](const uint8_t*, uint32_t, uint8_t* out, uint32_t cap, uint32_t& received) {
      capacitySeen = cap;
      std::memcpy(out, answer.data(), answer.size());
      received = cap + extra;
      return 0u;
    };
    uint8_t buf[64] = {};
    uint32_t received = 7;
    // Calling the TransmitFn directly shows the check lives in TransmitFn, not in CommandChannel.
    EXPECT_EQ(fn(nullptr, 0, buf, sizeof buf, received), tcm::TDDL_E_FAIL) << extra;
    EXPECT_EQ(capacitySeen, sizeof buf);
    CommandChannel ch(fn);
    TcmAnswer a;
    EXPECT_EQ(ch.Run(getPubKeySmk(), a), tcm::TDDL_E_FAIL) << extra;
  }
  // A transmission that fails delivered nothing, whatever count it left behind.
  vaultcore::TransmitFn failing = [](const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t& received) {
    received = 5;
    return uint32_t(tcm::TDDL_E_FAIL);
  };
  uint8_t buf[64] = {};
  uint32_t received = 7;
  EXPECT_EQ(failing(nullptr, 0, buf, sizeof buf, received), tcm::TDDL_E_FAIL);
  EXPECT_EQ(received, 0u);
}

TEST(Framing, LibraryShapedTransmitNeverHasItsCapacityReadBack) {
  // The library writes no length back: a library-shaped transmit that shrinks its capacity
  // variable changes nothing, and a success is measured by the answer's own paramSize.
  const Bytes answer = hex("00c4 0000000e 00000000 01020304");
  int calls = 0;
  // A callable taking the capacity by pointer also becomes a TransmitFn. It sees 2048, and the 1
  // written back is ignored: the answer's paramSize of 14 decides, giving resultSize 4.
  vaultcore::TransmitFn fn = [&](const uint8_t*, uint32_t, uint8_t* out, uint32_t* cap) -> uint32_t {
    ++calls;
    EXPECT_EQ(*cap, 2048u);
    std::memcpy(out, answer.data(), answer.size());
    *cap = 1;
    return 0;
  };
  CommandChannel ch(fn);
  TcmAnswer ans;
  ASSERT_EQ(ch.Run(getPubKeySmk(), ans), 0u);
  EXPECT_EQ(ans.resultSize, 4u);
  EXPECT_EQ(calls, 1);
}
