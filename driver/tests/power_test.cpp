// Start-up (interrupt registers, the chip's time-outs and durations) and the commands sent
// around sleep and resume.
#include "harness.h"

namespace tcmdrv::test {
namespace {

using tcmsim::TisWindow;

// The fixture has already probed the device and started the worker, but has not read the chip's
// timings.
class StartTest : public CoreTest {};

TEST_F(StartTest, ProbeLeavesInterruptsGloballyOff) {
  EXPECT_TRUE(core.active());
  EXPECT_EQ(window.interruptEnable(0), 0x0000000Du);
  // Bit 31 of locality 0's interrupt enable stays clear after probe.
  EXPECT_EQ(window.interruptEnable(0) & 0x80000000u, 0u);
  EXPECT_EQ(window.read(0x0C, 1), 5u);
}

TEST(InternalCommands, HaveTheirBytes) {
  struct Row {
    InternalCommand which;
    const char* hex;
  };
  // The two capability queries are 0x16 = 22 bytes, which sets the size of out. The two Startup
  // commands are 12 bytes, with 0001 or 0002 after the ordinal. The rest are bare 10-byte headers.
  const Row rows[] = {
      {InternalCommand::TisTimeouts, "00c100000016000080650000000500000004" "00000115"},
      {InternalCommand::Durations, "00c100000016000080650000000500000004" "00000120"},
      {InternalCommand::SaveState, "00c10000000a00008098"},
      {InternalCommand::StartupClear, "00c10000000c000080990001"},
      {InternalCommand::StartupState, "00c10000000c000080990002"},
      {InternalCommand::SelfTest, "00c10000000a00008050"},
      {InternalCommand::ContinueSelfTest, "00c10000000a00008053"},
      {InternalCommand::TestResult, "00c10000000a00008054"},
  };
  for (const Row& r : rows) {
    uint8_t out[22] = {};
    // n is the number of bytes written, and only those bytes are compared.
    uint32_t n = buildInternalCommand(r.which, out);
    EXPECT_EQ(tcm::toHex(out, n), r.hex);
  }
}

TEST_F(StartTest, ChipValuesReplaceTheDefaults) {
  // Set before readChipTimings, so the engine's capability answers carry these values.
  engine.timeouts = {11, 12, 13, 14};
  engine.durations = {21, 22, 23};
  core.readChipTimings();
  const Timings& t = core.timings();
  EXPECT_EQ((std::vector<uint32_t>{t.timeoutA, t.timeoutB, t.timeoutC, t.timeoutD}), (std::vector<uint32_t>{11, 12, 13, 14}));
  EXPECT_EQ((std::vector<uint32_t>{t.durationShort, t.durationMedium, t.durationLong}), (std::vector<uint32_t>{21, 22, 23}));
  // The chip reports only three durations, so the no-class wait stays at its default.
  EXPECT_EQ(t.durationNone, 180000u);
  ASSERT_EQ(engine.log.size(), 2u);
  // Both capability queries go to locality 0, one for the time-outs and one for the durations.
  EXPECT_EQ(engine.log[0].first, 0);
}

// Capability answers that must not be taken, in whole or in part.
struct CapabilityCase {
  const char* name;
  std::function<tcm::Bytes(const tcm::Bytes& good)> answer;
  std::vector<uint32_t> timeouts;  // what the driver keeps
};

void PrintTo(const CapabilityCase& c, std::ostream* os) { *os << c.name; }

class CapabilityTest : public CoreTest, public ::testing::WithParamInterface<CapabilityCase> {};

TEST_P(CapabilityTest, UnsoundAnswersKeepTheDefaults) {
  engine.handler = [&](uint8_t, const tcm::Bytes& cmd) {
    // Layout of the good answer: 10-byte header, the value length 16 at offset 10, and A to D at
    // offsets 14, 18, 22 and 26.
    tcm::Bytes good = makeAnswer(0, tcm::Writer().u32(16).u32(1000).u32(2000).u32(3000).u32(4000).take());
    // Only the time-out query's command ends in 0x15. The duration query gets return code 0x0A, so
    // durationShort stays at 750.
    if (cmd.back() == 0x15) return GetParam().answer(good);
    return makeAnswer(0x0A);
  };
  core.readChipTimings();
  const Timings& t = core.timings();
  EXPECT_EQ((std::vector<uint32_t>{t.timeoutA, t.timeoutB, t.timeoutC, t.timeoutD}), GetParam().timeouts);
  EXPECT_EQ(t.durationShort, 750u);
}

tcm::Bytes setU32(tcm::Bytes b, size_t at, uint32_t v) {
  // Writes v big-endian at offset at, over a copy of the answer.
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  return b;
}

// Zeroing A (offset 14) and D (offset 26) keeps 750 for just those two. Return code 0x100 is
// nonzero though its low byte is 0. Truncated drops the last value and sets the size field to the
// 26 bytes left, so the inner length of 16 overruns them. A value length of 12 or 20 disagrees
// with the 16 bytes present. A command tag, or a 40-byte answer, is refused whole.
INSTANTIATE_TEST_SUITE_P(
    Answers, CapabilityTest,
    ::testing::Values(
        CapabilityCase{"Sound", [](const tcm::Bytes& g) { return g; }, {1000, 2000, 3000, 4000}},
        CapabilityCase{"ZeroValuesAreSkipped", [](const tcm::Bytes& g) { return setU32(setU32(g, 14, 0), 26, 0); }, {750, 2000, 3000, 750}},
        CapabilityCase{"ReturnCodeWithZeroLowByte", [](const tcm::Bytes& g) { return setU32(g, 6, 0x100); }, {750, 750, 750, 750}},
        CapabilityCase{"Truncated", [](const tcm::Bytes& g) { return setU32(tcm::Bytes(g.begin(), g.end() - 4), 2, 26); }, {750, 750, 750, 750}},
        CapabilityCase{"ResponseSizeTooSmall", [](const tcm::Bytes& g) { return setU32(g, 10, 12); }, {750, 750, 750, 750}},
        CapabilityCase{"ResponseSizeBeyondAnswer", [](const tcm::Bytes& g) { return setU32(g, 10, 20); }, {750, 750, 750, 750}},
        CapabilityCase{"WrongTag", [](const tcm::Bytes& g) { tcm::Bytes b = g; b[1] = 0xC1; return b; }, {750, 750, 750, 750}},
        CapabilityCase{"TooLongForTheBuffer", [](const tcm::Bytes& g) { tcm::Bytes b = g; b.resize(40); return setU32(b, 2, 40); }, {750, 750, 750, 750}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(StartTest, SilentChipKeepsTheDefaults) {
  // With no answer, both capability queries time out and every default stays.
  setFaults([](TisWindow::Faults& f) { f.noAnswer = true; });
  core.readChipTimings();
  EXPECT_EQ(core.timings().timeoutA, 750u);
  EXPECT_EQ(core.timings().durationMedium, 180000u);
}

// Power: the sequence of system states and the commands the chip sees.
struct PowerCase {
  const char* name;
  std::vector<uint32_t> states;
  std::vector<uint32_t> ordinals;
};

void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }

class PowerTest : public CoreTest, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(PowerTest, SendsSaveStateOnceAndStartupOnEveryWorkingState) {
  start();
  // In these sequences 1 is working, 2 and 3 are light sleep, 4 and 5 are sleep and hibernate, and
  // 6 is shutdown.
  for (uint32_t s : GetParam().states) core.power(s);
  EXPECT_EQ(engine.ordinals(), GetParam().ordinals);
}

constexpr uint32_t kSave = tcm::TCM_ORD_SaveState;
constexpr uint32_t kStartup = tcm::TCM_ORD_Startup;

// SaveState goes out at the first 4 or 5 after a working state and not again until a working state
// returns. Each 1, 2 or 3 sends Startup. 6 sends nothing.
INSTANTIATE_TEST_SUITE_P(
    Sequences, PowerTest,
    ::testing::Values(PowerCase{"SleepTwice", {4, 4}, {kSave}}, PowerCase{"SleepThenHibernate", {4, 5}, {kSave}},
                      PowerCase{"WorkingWithoutSleep", {1}, {kStartup}},
                      PowerCase{"SleepResumeSleep", {4, 1, 4}, {kSave, kStartup, kSave}},
                      PowerCase{"WorkingTwice", {1, 1}, {kStartup, kStartup}},
                      PowerCase{"LightSleepStatesCountAsWorking", {2, 3}, {kStartup, kStartup}},
                      PowerCase{"ShutdownSendsNothing", {6}, {}}, PowerCase{"HibernateThenShutdown", {5, 6}, {kSave}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(StartTest, StartupAfterResumeIsStartupState) {
  start();
  core.power(kPowerSleeping3);
  core.power(kPowerWorking);
  ASSERT_EQ(engine.log.size(), 2u);
  // After a sleep, Startup carries the 0002 parameter (StartupState in the table above), not
  // StartupClear's 0001.
  EXPECT_EQ(tcm::toHex(engine.log[1].second), "00c10000000c000080990002");
  EXPECT_EQ(engine.log[1].first, 0);
  EXPECT_EQ(core.lastPowerState(), kPowerWorking);
}

}  // namespace
}  // namespace tcmdrv::test
