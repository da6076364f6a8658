// The simulator's view: requests through SimulatedDriver (worker thread, blocking handle) into
// the register window and the engine.
#include "harness.h"

namespace tcmdrv::test {
namespace {

using tcmsim::IoRequest;
using tcmsim::TisWindow;

// Each test gets a new ScriptedEngine and a TisWindow built over it; the window is declared after
// the engine, so it is constructed after the engine it refers to.
class SimulatedDriverTest : public ::testing::Test {
 protected:
  ScriptedEngine engine;
  TisWindow window{engine};
};

TEST_F(SimulatedDriverTest, StartsLikeTheDeviceAndAnswersCommands) {
  // The engine is given three durations; the driver is expected to end up with 7, the last of
  // them, as its long duration.
  engine.durations = {5, 6, 7};
  // Constructing the driver runs its start-up, which sends the engine two GetCapability commands
  // before any request is handled.
  SimulatedDriver driver(window);
  EXPECT_EQ(engine.ordinals(), (std::vector<uint32_t>{tcm::TCM_ORD_GetCapability, tcm::TCM_ORD_GetCapability}));
  EXPECT_EQ(driver.core().timings().durationLong, 7u);
  tcmsim::IoCompletion c = driver.handle(IoRequest{tcm::IOCTL_TCM_TRANSMIT_SHORT, makeCommand(tcm::TCM_ORD_GetRandom, 4), 2048});
  EXPECT_EQ(c.status, tcm::kStatusSuccess);
  // The expected output is an answer with code 0 whose body is the ordinal, so the engine's answer
  // is passed back unchanged.
  EXPECT_EQ(c.output, makeAnswer(0, tcm::Writer().u32(tcm::TCM_ORD_GetRandom).take()));
}

TEST_F(SimulatedDriverTest, SyntheticAnswersAreSuccessfulRequests) {
  SimulatedDriver driver(window);
  // A GetRandom asking for 2039 bytes still completes with success, but its output is a fixed
  // ten-byte answer rather than random bytes.
  tcmsim::IoCompletion big = driver.handle(IoRequest{tcm::IOCTL_TCM_TRANSMIT_SHORT, makeCommand(tcm::TCM_ORD_GetRandom, 2039), 2048});
  EXPECT_EQ(big.status, tcm::kStatusSuccess);
  EXPECT_EQ(tcm::toHex(big.output), "00c40000000a00000019");
  tcmsim::TisWindow::Faults f;
  // With noAnswer set, the command gets no reply, yet the request still completes with success and
  // a ten-byte answer that differs from the one above only in its last byte.
  f.noAnswer = true;
  window.setFaults(f);
  tcmsim::IoCompletion late = driver.handle(IoRequest{tcm::IOCTL_TCM_TRANSMIT_LONG, makeCommand(tcm::TCM_ORD_CreateWrapKey), 2048});
  EXPECT_EQ(late.status, tcm::kStatusSuccess);
  EXPECT_EQ(tcm::toHex(late.output), "00c40000000a00000009");
}

TEST_F(SimulatedDriverTest, FailedRequestsReturnNoBytes) {
  SimulatedDriver driver(window);
  // Nine zero bytes are rejected before reaching the chip, with a status and no output.
  tcmsim::IoCompletion c = driver.handle(IoRequest{tcm::IOCTL_TCM_TRANSMIT_SHORT, tcm::Bytes(9), 2048});
  EXPECT_EQ(c.status, tcm::kStatusInvalidBufferSize);
  EXPECT_TRUE(c.output.empty());
  tcmsim::TisWindow::Faults f;
  // With garbageAnswer set, the reply is unusable, so the request fails with InvalidParameter and
  // no output bytes at all.
  f.garbageAnswer = true;
  window.setFaults(f);
  c = driver.handle(IoRequest{tcm::IOCTL_TCM_TRANSMIT_SHORT, makeCommand(tcm::TCM_ORD_GetRandom), 2048});
  EXPECT_EQ(c.status, tcm::kStatusInvalidParameter);
  EXPECT_TRUE(c.output.empty());
}

TEST_F(SimulatedDriverTest, RegisterAccessNeedsAnAdministrator) {
  SimulatedDriver driver(window);
  // Reads 4 bytes at register offset 0xF00; the same request is denied until the driver is told
  // the caller is an administrator.
  IoRequest read{tcm::IOCTL_TCM_READ_REGISTER, u32Host(0xF00), 4};
  EXPECT_EQ(driver.handle(read).status, tcm::kStatusAccessDenied);
  driver.setCallerIsAdmin(true);
  tcmsim::IoCompletion c = driver.handle(read);
  EXPECT_EQ(c.status, tcm::kStatusSuccess);
  EXPECT_EQ(c.output, u32Host(TisWindow::kChipId));
}

TEST_F(SimulatedDriverTest, PowerTransitionsReachTheChip) {
  SimulatedDriver driver(window);
  // The log is cleared after start-up, so only the power path's commands are counted: three
  // transitions yield exactly one SaveState and then one Startup.
  engine.log.clear();
  driver.powerTransition(tcmsim::PowerState::Sleeping);
  driver.powerTransition(tcmsim::PowerState::Hibernating);
  driver.powerTransition(tcmsim::PowerState::Working);
  EXPECT_EQ(engine.ordinals(), (std::vector<uint32_t>{tcm::TCM_ORD_SaveState, tcm::TCM_ORD_Startup}));
}

TEST_F(SimulatedDriverTest, ConcurrentCallersAreServedOneCommandAtATime) {
  SimulatedDriver driver(window);
  engine.log.clear();
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  // Eight threads times ten requests gives 80; every one must succeed with 14 output bytes, and
  // the engine must log exactly 80 commands, none lost or doubled.
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int j = 0; j < 10; ++j) {
        auto c = driver.handle(IoRequest{tcm::IOCTL_TCM_TRANSMIT_SHORT, makeCommand(tcm::TCM_ORD_GetRandom, 20), 2048});
        if (c.status == tcm::kStatusSuccess && c.output.size() == 14) ++ok;
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(engine.log.size(), 80u);
}

}  // namespace
}  // namespace tcmdrv::test
