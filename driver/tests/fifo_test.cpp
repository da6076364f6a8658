// The FIFO command protocol against the simulated register window: answers, synthetic answers,
// the per-ordinal waits and every time-out, counted poll by poll.
#include <set>

#include "harness.h"

namespace tcmdrv::test {
namespace {

using tcmsim::TisWindow;

// kRc9 equals makeAnswer(9), the bare 10-byte answer header with return code 9 and no results.
// kRc19 is the same with return code 0x19.
const tcm::Bytes kRc9 = {0x00, 0xC4, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x09};
const tcm::Bytes kRc19 = {0x00, 0xC4, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x19};

class FifoTest : public CoreTest {};

TEST_F(FifoTest, CommandAndAnswerCrossTheFifo) {
  start();
  tcm::Bytes cmd = makeCommand(tcm::TCM_ORD_GetRandom, 4);
  auto c = transmit(cmd);
  EXPECT_EQ(statusOf(*c), tcm::kStatusSuccess);
  // This is the engine's default answer: size 14 (10 + 4), return code 0, then the command's own
  // ordinal as the 4-byte result.
  EXPECT_EQ(tcm::toHex(c->output()), "00c40000000e00000000" "00008046");
  ASSERT_EQ(engine.log.size(), 1u);
  EXPECT_EQ(engine.log[0].second, cmd);
  EXPECT_EQ(window.state(), TisWindow::State::Ready) << "command ready written after the answer";
  EXPECT_EQ(window.activeLocality(), -1) << "the locality is given back";
}

TEST_F(FifoTest, LongCommandsAndAnswersGoInBursts) {
  start();
  // With at most 7 bytes per burst, the 2048-byte command needs ceil(2048 / 7) = 293 bursts, and
  // the 1510-byte answer needs many bursts too.
  setFaults([](TisWindow::Faults& f) { f.burstMax = 7; });
  tcm::Bytes results(1500, 0x5A);
  engine.handler = [&](uint8_t, const tcm::Bytes&) { return makeAnswer(0, results); };
  // 10 + 2038 = 2048 bytes, the largest command that reaches the chip; 2049 is refused in a later
  // test.
  tcm::Bytes cmd = makeCommand(tcm::TCM_ORD_Sign, 2038);
  auto c = transmit(cmd);
  EXPECT_EQ(statusOf(*c), tcm::kStatusSuccess);
  EXPECT_EQ(c->output(), makeAnswer(0, results));
  EXPECT_EQ(engine.log.at(0).second, cmd);
}

TEST_F(FifoTest, BurstCountAbove255IsReadInFull) {
  start();
  // The low byte of 0x100 is 0: a driver that read only it would see no room and fail.
  setFaults([](TisWindow::Faults& f) { f.burstMax = 0x100; });
  // 300 parameter bytes make a 310-byte command, which fits in a single burst of 0x100 only if the
  // full count is read. The answer is the default 14 bytes.
  auto c = transmit(makeCommand(tcm::TCM_ORD_GetRandom, 300));
  EXPECT_EQ(statusOf(*c), tcm::kStatusSuccess);
  EXPECT_EQ(c->output().size(), 14u);
}

TEST_F(FifoTest, CommandOver2048BytesGetsReturnCode0x19WithoutTheChip) {
  start();
  // 10 + 2039 = 2049 bytes, one over the limit. The driver writes the return code 0x19 answer
  // itself and reports success. With no access register read, no locality was even requested.
  auto c = transmit(makeCommand(tcm::TCM_ORD_GetRandom, 2039), 2048);
  EXPECT_EQ(statusOf(*c), tcm::kStatusSuccess);
  EXPECT_EQ(c->output(), kRc19);
  EXPECT_TRUE(engine.log.empty());
  EXPECT_EQ(window.counters().accessReads, 0u);
}

// Waits for data-available, by ordinal, with the default durations: exact poll counts.
struct DefaultWait {
  uint32_t ordinal;
  // The number of data-available polls the driver makes before giving up.
  uint32_t polls;
};

// Names each instantiated case by its ordinal in hex.
void PrintTo(const DefaultWait& w, std::ostream* os) { *os << std::hex << w.ordinal; }

class DefaultDurationTest : public CoreTest, public ::testing::WithParamInterface<DefaultWait> {};

TEST_P(DefaultDurationTest, ChipThatNeverAnswersGetsReturnCode9AfterTheDuration) {
  start();
  setFaults([](TisWindow::Faults& f) { f.noAnswer = true; });
  auto c = transmit(makeCommand(GetParam().ordinal));
  EXPECT_EQ(statusOf(*c), tcm::kStatusSuccess);
  EXPECT_EQ(c->output(), kRc9);
  EXPECT_EQ(window.counters().executionPolls, GetParam().polls);
  // One delay of 10 units after the locality request, then one unit after each missed poll.
  EXPECT_EQ(services.delayCalls(), GetParam().polls + 1);
  // For GetRandom: 750 polls give 751 delays and 750 + 10 = 760 units.
  EXPECT_EQ(services.delayUnits(), GetParam().polls + 10);
  EXPECT_EQ(window.state(), TisWindow::State::Ready) << "command ready aborts the late command";
}

// With the default timings each ordinal waits 750 or 180000 polls. 0x4000000A and 0x800A share
// their low byte, but only the latter has 0x80 as byte 8 of the command, so only it finds a class
// row.
INSTANTIATE_TEST_SUITE_P(Edges, DefaultDurationTest,
                         ::testing::Values(DefaultWait{tcm::TCM_ORD_CreateWrapKey, 180000},
                                           DefaultWait{tcm::TCM_ORD_GetRandom, 750},
                                           DefaultWait{tcm::TCM_ORD_Sign, 180000},
                                           DefaultWait{tcm::TCM_ORD_StirRandom, 750},
                                           DefaultWait{0x4000000A, 180000}, DefaultWait{0x800A, 750}));

TEST_F(FifoTest, AnswerJustInsideTheDurationIsTaken) {
  start();
  // The answer becomes ready after 749 missed polls, so the 750th poll, the last one allowed,
  // takes it. A delay of 750 misses every poll and ends in return code 9.
  setFaults([](TisWindow::Faults& f) { f.answerDelayPolls = 749; });
  auto c = transmit(makeCommand(tcm::TCM_ORD_GetRandom));
  EXPECT_EQ(c->output(), makeAnswer(0, tcm::Writer().u32(tcm::TCM_ORD_GetRandom).take()));
  EXPECT_EQ(window.counters().executionPolls, 750u);
  setFaults([](TisWindow::Faults& f) { f.answerDelayPolls = 750; });
  EXPECT_EQ(transmit(makeCommand(tcm::TCM_ORD_GetRandom))->output(), kRc9);
}

// With the chip's own durations (short 5, medium 7, long 11) every row of the tables is seen
// through the number of polls the driver waits.
class DurationTableTest : public CoreTest {
 protected:
  void SetUp() override {
    // Distinct durations let the poll count reveal the class. They must be set before start(),
    // which reads the chip's timings.
    engine.durations = {5, 7, 11};
    start();
    setFaults([](TisWindow::Faults& f) { f.noAnswer = true; });
  }
  uint64_t pollsFor(uint32_t ordinal) {
    // Resetting per ordinal keeps each count to a single command's polls.
    window.resetCounters();
    transmit(makeCommand(ordinal));
    return window.counters().executionPolls;
  }
  static uint64_t pollsOf(DurationClass c) {
    switch (c) {
      case DurationClass::Short: return 5;
      case DurationClass::Medium: return 7;
      case DurationClass::Long: return 11;
      case DurationClass::None: break;
    }
    // The chip reports only three durations, so the no-class wait keeps its default of 180000.
    return 180000;
  }
};

TEST_F(DurationTableTest, EveryOrdinalWaitsItsClass) {
  for (uint32_t i = 0; i < kDurationRows80Count; ++i) {
    // Rows hold only the ordinal's low byte, and the 0x80 or 0x90 high byte is added back here.
    uint32_t ordinal = 0x8000u | kDurationRows80[i].ordinalLow;
    EXPECT_EQ(pollsFor(ordinal), pollsOf(kDurationRows80[i].durationClass)) << std::hex << ordinal;
  }
  for (uint32_t i = 0; i < kDurationRows90Count; ++i) {
    uint32_t ordinal = 0x9000u | kDurationRows90[i].ordinalLow;
    EXPECT_EQ(pollsFor(ordinal), pollsOf(kDurationRows90[i].durationClass)) << std::hex << ordinal;
  }
}

TEST_F(DurationTableTest, SpecialOrdinals) {
  EXPECT_EQ(pollsFor(tcm::TCM_ORD_FieldUpgrade), 11u) << "long for the driver, short for the library";
  EXPECT_EQ(pollsFor(0x400080D9), 7u) << "ActivatePEK: bytes 8 and 9 are 80 D9";
  EXPECT_EQ(pollsFor(0x4000000B), 180000u) << "byte 8 is 00: no class";
  // 0x80FF gets the no-class wait of 180000 polls.
  EXPECT_EQ(pollsFor(0x80FF), 180000u);
}

TEST(DurationTable, HasTheClassesOfTheOrdinalTable) {
  ASSERT_EQ(kDurationRows80Count, 89u);
  ASSERT_EQ(kDurationRows90Count, 18u);
  std::set<uint8_t> seen;
  int counts[3] = {};
  for (uint32_t i = 0; i < kDurationRows80Count; ++i) {
    EXPECT_TRUE(seen.insert(kDurationRows80[i].ordinalLow).second) << "repeated byte";
    // The class indexes counts directly, and 50 + 30 + 9 = 89, so every row of the 0x80 table has
    // one of those three classes.
    ++counts[static_cast<int>(kDurationRows80[i].durationClass)];
  }
  EXPECT_EQ(counts[0], 50);
  EXPECT_EQ(counts[1], 30);
  EXPECT_EQ(counts[2], 9);
  EXPECT_EQ(kDurationRows80[0].ordinalLow, 0x7A);
  EXPECT_EQ(kDurationRows80[87].ordinalLow, 0xDA);
  // The rows end out of ascending order (0xDA, then 0x47), so a lookup must not assume the table
  // is sorted.
  EXPECT_EQ(kDurationRows80[88].ordinalLow, 0x47) << "StirRandom: a short row after the common ones";
  EXPECT_EQ(kDurationRows80[88].durationClass, DurationClass::Short);
}

// Answers the driver refuses: the rc 9 answer stays in the buffer and the request fails.
struct BadAnswer {
  const char* name;
  // The size the answer announces in its header.
  uint32_t sizeField;
  // The caller's output capacity. The buffer is the larger of this and the 10-byte command.
  uint32_t outputCapacity;
};

void PrintTo(const BadAnswer& b, std::ostream* os) { *os << b.name; }

class BadAnswerTest : public CoreTest, public ::testing::WithParamInterface<BadAnswer> {};

TEST_P(BadAnswerTest, FailsWithInvalidParameterAndLeavesReturnCode9) {
  start();
  const BadAnswer& p = GetParam();
  engine.handler = [&](uint8_t, const tcm::Bytes&) {
    tcm::Writer w;
    // The answer actually delivered is 50 bytes: tag, size field, return code 0 and 40 zero bytes.
    w.u16(0x00C4).u32(p.sizeField).u32(0).zeros(40);
    return w.take();
  };
  auto c = transmit(makeCommand(tcm::TCM_ORD_GetRandom), p.outputCapacity);
  EXPECT_EQ(statusOf(*c), tcm::kStatusInvalidParameter);
  EXPECT_EQ(c->request.information, 0u);
  EXPECT_EQ(c->head(10), kRc9);
  EXPECT_EQ(window.state(), TisWindow::State::Ready);
}

// The cases: 2063 bytes announced with a 4096-byte buffer; a true 50-byte answer with only 40
// bytes of room; and a size of 7, below the 10-byte header. Each leaves information 0 and return
// code 9 in the first ten bytes.
INSTANTIATE_TEST_SUITE_P(Sizes, BadAnswerTest,
                         ::testing::Values(BadAnswer{"Announces2063", 2063, 4096}, BadAnswer{"AboveTheBuffer", 50, 40},
                                           BadAnswer{"ShorterThanItsHeader", 7, 2048}),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(FifoTest, GarbageAnswerOfTheChipIsRefused) {
  start();
  setFaults([](TisWindow::Faults& f) { f.garbageAnswer = true; });
  auto c = transmit(makeCommand(tcm::TCM_ORD_GetRandom));
  EXPECT_EQ(statusOf(*c), tcm::kStatusInvalidParameter);
  EXPECT_EQ(c->head(10), kRc9);
}

// The handshake time-outs, each counted: the fault, the register polled, the expected polls.
struct Handshake {
  const char* name;
  std::function<void(TisWindow::Faults&)> fault;
  Status status;
  uint64_t delays;  // including the 10-unit delay after the locality request
};

void PrintTo(const Handshake& h, std::ostream* os) { *os << h.name; }

class HandshakeTest : public CoreTest, public ::testing::WithParamInterface<Handshake> {};

TEST_P(HandshakeTest, TimesOutAfterItsPollCount) {
  // Small distinct time-outs A to D (3, 5, 7, 9) make the delay count show which wait ran out.
  // They are set before start() so the chip reports them.
  engine.timeouts = {3, 5, 7, 9};
  start();
  setFaults(GetParam().fault);
  auto c = transmit(makeCommand(tcm::TCM_ORD_GetRandom));
  EXPECT_EQ(statusOf(*c), GetParam().status);
  EXPECT_EQ(services.delayCalls(), GetParam().delays);
  EXPECT_EQ(window.activeLocality(), -1) << "no locality is left active or requested";
}

// Each delay count is 1 for the locality delay plus the polls of the wait that expired. The
// refused locality is tried twice under time-out A, giving 1 + 2 * 3 = 7. Time-out D still
// succeeds, because the return code 9 answer is written into the buffer.
INSTANTIATE_TEST_SUITE_P(
    Faults, HandshakeTest,
    ::testing::Values(
        Handshake{"LocalityRefusedTwiceTimeoutA", [](auto& f) { f.refuseLocality = true; }, tcm::kStatusIoDeviceError, 1 + 2 * 3},
        Handshake{"NoCommandReadyTimeoutB", [](auto& f) { f.neverCommandReady = true; }, tcm::kStatusIoDeviceError, 1 + 5},
        Handshake{"NoExpectTimeoutC", [](auto& f) { f.neverExpect = true; }, tcm::kStatusIoDeviceError, 1 + 7},
        Handshake{"NoBurstWhileReadingTimeoutD", [](auto& f) { f.noBurstWhileReading = true; }, tcm::kStatusSuccess, 1 + 9}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(FifoTest, LocalityRefusedPollsTheAccessRegisterTwiceTimeoutA) {
  start();
  setFaults([](TisWindow::Faults& f) { f.refuseLocality = true; });
  auto c = transmit(makeCommand(tcm::TCM_ORD_GetRandom));
  EXPECT_EQ(statusOf(*c), tcm::kStatusIoDeviceError);
  // Two locality attempts of the default 750 polls each give 1500 access register reads, and no
  // command reaches the engine.
  EXPECT_EQ(window.counters().accessReads, 1500u);
  EXPECT_TRUE(engine.log.empty());
}

TEST_F(FifoTest, NoBurstWhileReadingGivesReturnCode9) {
  start();
  setFaults([](TisWindow::Faults& f) { f.noBurstWhileReading = true; });
  auto c = transmit(makeCommand(tcm::TCM_ORD_GetRandom));
  EXPECT_EQ(c->output(), kRc9);
  // One burst count read while writing, then 750 reads under the default time-out D while reading.
  EXPECT_EQ(window.counters().burstReads, 1u + 750u) << "one while writing, then time-out D";
}

// A kernel delay of one unit lasts a clock tick (15.625 ms here): the deadlines end the waits.
struct Deadline {
  uint32_t ordinal;
  uint64_t polls;
};

void PrintTo(const Deadline& d, std::ostream* os) { *os << std::hex << d.ordinal; }

class DeadlineTest : public CoreTest, public ::testing::WithParamInterface<Deadline> {};

TEST_P(DeadlineTest, DeadChipHoldsARequestNoLongerThanItsDeadline) {
  start();
  // 156250 units of 100 ns make 15.625 ms, so each one-unit delay advances the clock by a whole
  // tick.
  services.setTick(156250);
  setFaults([](TisWindow::Faults& f) { f.noAnswer = true; });
  uint64_t before = services.now();
  auto c = transmit(makeCommand(GetParam().ordinal));
  EXPECT_EQ(c->output(), kRc9);
  EXPECT_EQ(window.counters().executionPolls, GetParam().polls);
  // 61 seconds in 100 ns units is 61 * 10000000.
  EXPECT_LE(services.now() - before, uint64_t{61} * 10000000) << "at most about a minute";
}

// short: 750 ms / 15.625 ms = 48 polls; medium, long and no class: capped at 60 s = 3840 polls.
INSTANTIATE_TEST_SUITE_P(Ticks, DeadlineTest,
                         ::testing::Values(Deadline{tcm::TCM_ORD_GetRandom, 48}, Deadline{tcm::TCM_ORD_Sign, 3840},
                                           Deadline{tcm::TCM_ORD_CreateWrapKey, 3840},
                                           Deadline{tcm::TCM_ORD_StirRandom, 48}));

TEST_F(FifoTest, RefusedLocalityWithTicksEndsAtTheDeadline) {
  start();
  services.setTick(156250);
  setFaults([](TisWindow::Faults& f) { f.refuseLocality = true; });
  transmit(makeCommand(tcm::TCM_ORD_GetRandom));
  // Two locality attempts, each cut to 48 polls (750 ms / 15.625 ms), give 96 reads.
  EXPECT_EQ(window.counters().accessReads, 2u * 48u);
}

TEST_F(FifoTest, CommandsAtEveryLocalityFollowEachOther) {
  start();
  const uint32_t codes[] = {tcm::IOCTL_TCM_TRANSMIT_L3_LONG, tcm::IOCTL_TCM_TRANSMIT_SHORT,
                            tcm::IOCTL_TCM_TRANSMIT_L1_MEDIUM, tcm::IOCTL_TCM_TRANSMIT_L4_SHORT,
                            tcm::IOCTL_TCM_TRANSMIT_L2_MEDIUM, tcm::IOCTL_TCM_TRANSMIT_MEDIUM};
  for (uint32_t code : codes) {
    // transmit runs as an administrator, so codes for localities 1 to 4 are allowed.
    auto c = transmit(makeCommand(tcm::TCM_ORD_GetRandom), 2048, code);
    EXPECT_EQ(statusOf(*c), tcm::kStatusSuccess) << std::hex << code;
  }
  std::vector<int> localities;
  // Each log entry's first element is the locality the engine saw.
  for (const auto& e : engine.log) localities.push_back(e.first);
  EXPECT_EQ(localities, (std::vector<int>{3, 0, 1, 4, 2, 0}));
}

}  // namespace
}  // namespace tcmdrv::test
