#include "vaultcore/framing.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tcm/ordinals.h"
#include "tcm/result_codes.h"

using tcm::Bytes;
using vaultcore::CommandChannel;
using vaultcore::TcmAnswer;
using vaultcore::TcmRequest;

namespace {

Bytes hex(const char* s) {
  Bytes b;
  EXPECT_TRUE(tcm::fromHex(s, b, true)) << s;
  return b;
}

tdTCM_AUTH session(uint8_t handleByte, uint8_t fill) {
  tdTCM_AUTH a{};
  uint8_t wire[4] = {0x02, 0x00, 0x00, handleByte};  // as the chip returned it
  std::memcpy(&a.AuthHandle, wire, 4);
  a.Sequence = 7;
  std::memset(a.HMAC, fill, sizeof a.HMAC);
  return a;
}

// A transmit double: records the command and answers with canned bytes.
struct FakeChip {
  Bytes sent;
  Bytes answer;
  uint32_t result = 0;
  int calls = 0;
  uint32_t capacitySeen = 0;
  vaultcore::TransmitFn fn() {
    return [this](const uint8_t* c, uint32_t n, uint8_t* out, uint32_t* cap) {
      ++calls;
      capacitySeen = *cap;
      sent.assign(c, c + n);
      std::memcpy(out, answer.data(), std::min<size_t>(answer.size(), *cap));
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

TEST(Framing, FirstSessionAloneIsRefusedWithNothingSent) {
  FakeChip chip;
  CommandChannel ch(chip.fn());
  tdTCM_AUTH a = session(1, 1);
  TcmAnswer ans;
  EXPECT_EQ(ch.Run(getPubKeySmk(), &a, nullptr, ans), tcm::TCS_E_BAD_PARAMETER);
  EXPECT_EQ(chip.calls, 0);
}

TEST(Framing, RequestThatWouldNotFitIsRefusedBeforeSending) {
  FakeChip chip;
  CommandChannel ch(chip.fn());
  TcmAnswer ans;
  TcmRequest fits(tcm::TCM_ORD_Sign);
  fits.params().zeros(2048 - 10 - 36);
  tdTCM_AUTH s = session(1, 1);
  chip.answer = hex("00c4 0000002a 00000000");
  chip.answer.resize(42, 0);
  EXPECT_EQ(ch.Run(fits, nullptr, &s, ans), 0u);
  EXPECT_EQ(chip.sent.size(), 2048u);

  TcmRequest tooBig(tcm::TCM_ORD_Sign);
  tooBig.params().zeros(2048 - 10 - 36 + 1);
  chip.calls = 0;
  EXPECT_EQ(ch.Run(tooBig, nullptr, &s, ans), tcm::TCS_E_BAD_PARAMETER);
  TcmRequest wayTooBig(tcm::TCM_ORD_Sign);
  wayTooBig.params().zeros(5000);
  EXPECT_EQ(ch.Run(wayTooBig, ans), tcm::TCS_E_BAD_PARAMETER);
  EXPECT_EQ(chip.calls, 0);
}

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
      {"other tags accepted", "00c5 0000000e 00000000 01020304", 0, 0, 4},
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
      for (unsigned i = 0; i < c.sessions; ++i) EXPECT_EQ(a.hmac[i][0], 0xCC) << c.name;
    }
  }
  TcmAnswer a;
  uint8_t shortBuf[6] = {0, 0xC4, 0, 0, 0, 10};
  EXPECT_EQ(vaultcore::ParseAnswer(shortBuf, sizeof shortBuf, 0, a), tcm::TCS_E_COMM_FAILURE);
}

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
  chip.answer = hex(("00c5 0000002c 00000000 0102" + std::string(64, 'd')).c_str());
  ASSERT_EQ(ch.Run(getPubKeySmk(), nullptr, &only, ans), 0u);
  EXPECT_EQ(only.HMAC[5], 0xDD);
  EXPECT_EQ(ans.resultSize, 2u);

  // A refused command leaves the session as it was.
  tdTCM_AUTH keep = session(4, 0x44);
  chip.answer = hex(("00c5 0000002a 00000001" + std::string(64, 'e')).c_str());
  EXPECT_EQ(ch.Run(getPubKeySmk(), nullptr, &keep, ans), 1u);
  EXPECT_EQ(keep.HMAC[0], 0x44);

  // A failed transmission passes through unchanged.
  chip.result = tcm::TDDL_E_FAIL;
  EXPECT_EQ(ch.Run(getPubKeySmk(), nullptr, &keep, ans), tcm::TDDL_E_FAIL);
  EXPECT_EQ(keep.HMAC[0], 0x44);
}
