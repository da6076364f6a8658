/*
 * Tests the chiplink helpers, each against a table of cases. They check that the ordinal table
 * gives each listed ordinal its duration class's control code and holds no other rows. They check
 * that endpoint parsing accepts only numeric loopback addresses with a port, that an answer is
 * whole only once the delivered bytes reach the size its header states, and that the answer bound
 * outlasts the driver's waits. Each failure message names the case that broke.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "answer.h"
#include "device.h"
#include "ordinal_table.h"
#include "tcm/bytes.h"
#include "tcm/ioctl.h"
#include "tcmdrv/fifo.h"

using chiplink::ControlCodeForOrdinal;

// The duration classes as the interface lists them, grouped by class rather than in search
// order: every row must land in its class.
TEST(ChiplinkTable, EveryOrdinalGetsTheCodeOfItsClass) {
  // Only ControlCodeForOrdinal is tested against these lists; the counts checked below catch a row
  // dropped from or added to a list.
  const uint32_t shortClass[] = {0x8010, 0x80DC, 0x805E, 0x805C, 0x80E6, 0x8014, 0x80AA, 0x80BA, 0x805D, 0x8085,
                                 0x8065, 0x8021, 0x8046, 0x8054, 0x80F1, 0x80DD, 0x80CC, 0x80CF, 0x80D0, 0x80CD,
                                 0x80CE, 0x805B, 0x8081, 0x806E, 0x80C8, 0x8015, 0x8070, 0x806F, 0x8072, 0x80DE,
                                 0x807C, 0x80DF, 0x80E0, 0x8040, 0x8080, 0x803F, 0x8074, 0x808D, 0x8071, 0x8073,
                                 0x8099, 0x4000000A, 0x4000000B, 0x80BF, 0x80C0, 0x80C3, 0x80EA, 0x80EB, 0x80EC,
                                 0x80ED};
  const uint32_t mediumClass[] = {0x807A, 0x8032, 0x8033, 0x800C, 0x8086, 0x80B9, 0x8016, 0x803E, 0x80E8, 0x80B8,
                                  0x8098, 0x8017, 0x803D, 0x803C, 0x800D, 0x80F2, 0x8018, 0x80C1, 0x80C2, 0x80C5,
                                  0x80C6, 0x80C7, 0x80E9, 0x80EE, 0x80EF, 0x80AE, 0x80AF, 0x80B0, 0x400080D9,
                                  0x400080DA};
  const uint32_t longClass[] = {0x8053, 0x8078, 0x807F, 0x801F, 0x80E7, 0x8079, 0x8050, 0x80BD};
  EXPECT_EQ(std::size(shortClass), 50u);
  EXPECT_EQ(std::size(mediumClass), 30u);
  EXPECT_EQ(std::size(longClass), 8u);
  // One set spans all three classes, so an ordinal listed in two classes, or twice in one, fails
  // its insert.
  std::set<uint32_t> seen;
  auto check = [&](const uint32_t* ords, size_t n, uint32_t code) {
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ(ControlCodeForOrdinal(ords[i]), code) << std::hex << ords[i];
      EXPECT_TRUE(seen.insert(ords[i]).second) << "listed twice: " << std::hex << ords[i];
    }
  };
  check(shortClass, std::size(shortClass), tcm::IOCTL_TCM_TRANSMIT_SHORT);
  check(mediumClass, std::size(mediumClass), tcm::IOCTL_TCM_TRANSMIT_MEDIUM);
  check(longClass, std::size(longClass), tcm::IOCTL_TCM_TRANSMIT_LONG);

  // The table holds exactly these rows plus StirRandom, each once, and ends with the end row.
  EXPECT_EQ(chiplink::ChiplinkOrdinalRows, 89u);
  std::set<uint32_t> rows;
  // 50 short, 30 medium and 8 long rows plus the one for StirRandom make 89, and a set of size 89
  // shows that no ordinal repeats in the table.
  for (size_t i = 0; i < chiplink::ChiplinkOrdinalRows; ++i) rows.insert(chiplink::ChiplinkOrdinalTable[i].ordinal);
  EXPECT_EQ(rows.size(), 89u);
  // The end row sits at index ChiplinkOrdinalRows, one past the counted rows, so the table holds
  // ChiplinkOrdinalRows + 1 entries.
  EXPECT_EQ(chiplink::ChiplinkOrdinalTable[chiplink::ChiplinkOrdinalRows].ordinal, 0xFFFFFFFFu);
  EXPECT_EQ(chiplink::ChiplinkOrdinalTable[chiplink::ChiplinkOrdinalRows].code, 0u);
}

TEST(ChiplinkTable, StirRandomHasAShortRowAndUnknownOrdinalsNone) {
  EXPECT_EQ(ControlCodeForOrdinal(0x8047), tcm::IOCTL_TCM_TRANSMIT_SHORT);
  EXPECT_EQ(ControlCodeForOrdinal(0x80AA), tcm::IOCTL_TCM_TRANSMIT_SHORT);  // field upgrade: short code
  // Ordinals without a row give code 0, including 0xFFFFFFFF, the end row's own ordinal.
  for (uint32_t unknown : {0u, 0x8000u, 0x80FFu, 0xFFFFFFFFu, 0x400000FFu}) EXPECT_EQ(ControlCodeForOrdinal(unknown), 0u);
}

TEST(ChiplinkEndpoint, OnlyNumericLoopbackAddressesAreAccepted) {
  struct Case {
    const char* endpoint;
    bool ok;
  } cases[] = {
      {"127.0.0.1:5000", true},    {"127.1.2.3:1", true},         {"[::1]:65535", true},
      {"10.0.0.1:5000", false},    {"localhost:5000", false},     {"127.0.0.1", false},
      {"127.0.0.1:0", false},      {"127.0.0.1:65536", false},    {"127.0.0.1:50a", false},
      {"127.0.0.256:1", false},    {"127.0.0:1", false},          {"127.0.0.1.1:1", false},
      {"[::2]:1", false},          {"[::1]", false},              {"", false},
      {"0127.0.0.1:1", false},     {"127.0.0.1:-1", false},       {"example.com:80", false},
  };
  // The port must lie in 1..65535 and be all digits, the IPv4 host must have four parts with no
  // leading zero, IPv6 must be the bracketed [::1], and names are refused.
  for (const auto& c : cases) {
    std::string host, port;
    EXPECT_EQ(chiplink::ParseLoopbackEndpoint(c.endpoint, host, port), c.ok) << c.endpoint;
  }
}

TEST(ChiplinkAnswer, OnlyAnswersThatReachTheirOwnSizeAreWhole) {
  tcm::Bytes random;
  // Thirty bytes: a 2-byte tag, a 4-byte size of 0x1e (30), a 4-byte code of 0, then a 4-byte
  // length of 16 and 16 data bytes.
  ASSERT_TRUE(tcm::fromHex("00c4 0000001e 00000000 00000010 000102030405060708090a0b0c0d0e0f", random, true));
  struct Case {
    const char* name;
    tcm::Bytes bytes;
    uint32_t delivered;
    bool whole;
  } cases[] = {
      {"nothing", random, 0, false},
      {"6 bytes", random, 6, false},
      {"one byte short of a header", random, 9, false},
      {"cut at 15 of 30", random, 15, false},
      {"one byte short", random, 29, false},
      {"exactly its size", random, 30, true},
      {"more than its size", random, 31, true},
      {"a bare header", {0x00, 0xC4, 0, 0, 0, 10, 0, 0, 0, 9}, 10, true},
      {"paramSize below a header", {0x00, 0xC4, 0, 0, 0, 9, 0, 0, 0, 0}, 10, false},
      {"paramSize 0", {0x00, 0xC4, 0, 0, 0, 0, 0, 0, 0, 0}, 10, false},
  };
  // A whole answer needs at least 10 delivered bytes and a stated size of at least 10 that the
  // delivered count reaches. A stated size of 9 or 0 is never whole, even with 10 bytes delivered.
  for (const auto& c : cases) {
    tcm::Bytes buf = c.bytes;
    buf.resize(64, 0);  // what lies beyond the delivered bytes never counts
    EXPECT_EQ(chiplink::AnswerIsWhole(buf.data(), c.delivered), c.whole) << c.name;
  }
  // A null buffer is not whole, whatever count is given.
  EXPECT_FALSE(chiplink::AnswerIsWhole(nullptr, 30));
}

TEST(ChiplinkAnswer, SimulatorBoundOutlastsEveryDriverWait) {
  // The driver's longest wait for an answer, plus its handshakes before and after.
  const uint32_t longestDriverWait = tcmdrv::kLongDeadlineCapMs + 4 * tcmdrv::kHandshakeDeadlineCapMs;
  // The bound must exceed the long-deadline cap plus four handshake caps. Otherwise the simulator
  // could stop waiting while the driver still waits.
  EXPECT_GT(chiplink::kAnswerBoundMs, longestDriverWait);
  struct Case {
    bool present;
    uint32_t value;
    uint32_t bound;
  } cases[] = {{false, 5, chiplink::kAnswerBoundMs}, {true, 0, chiplink::kAnswerBoundMs}, {true, 1, 1},
               {true, 300, 300},  {true, chiplink::kAnswerBoundMs - 1, chiplink::kAnswerBoundMs - 1},
               {true, chiplink::kAnswerBoundMs, chiplink::kAnswerBoundMs},
               {true, 0xFFFFFFFF, chiplink::kAnswerBoundMs}};
  // An absent setting or a value of 0 gives kAnswerBoundMs. Values from 1 up to the bound are
  // kept, and a larger one, here 0xFFFFFFFF, is cut to the bound.
  for (const auto& c : cases) EXPECT_EQ(chiplink::AnswerBoundFromSetting(c.present, c.value), c.bound) << c.value;
}
