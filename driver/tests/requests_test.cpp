// Device requests: validation, rights, register access, polls, the queues and cancellation,
// removal.
#include "harness.h"

namespace tcmdrv::test {
namespace {

using tcmsim::TisWindow;

class RequestTest : public CoreTest {
 protected:
  // Every request test starts with the chip's timings read and all counters cleared.
  void SetUp() override { start(); }
};

// Buffer sizes and codes refused before anything reaches the chip.
struct Refusal {
  const char* name;
  uint32_t code;
  tcm::Bytes input;
  uint32_t output;
  Status status;
};

void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

class RefusalTest : public RequestTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusalTest, IsRefusedWithItsStatusAndTouchesNothing) {
  const Refusal& p = GetParam();
  auto c = run(p.code, p.input, p.output);
  EXPECT_EQ(statusOf(*c), p.status);
  EXPECT_EQ(c->request.information, 0u);
  EXPECT_TRUE(engine.log.empty());
  TisWindow::Counters n = window.counters();
  // Refused requests touch no access, status or FIFO register.
  EXPECT_EQ(n.accessReads + n.statusReads + n.fifoWrites, 0u);
}

// One byte short of the 10-byte header.
tcm::Bytes nineBytes() {
  tcm::Bytes b = makeCommand(tcm::TCM_ORD_GetRandom);
  b.resize(9);
  return b;
}
// The command is 14 bytes. Byte 5 is the low byte of the big-endian size field at bytes 2 to 5, so
// sizes 10 and 15 both disagree with the 14 bytes given.
tcm::Bytes withSize(uint32_t size) {
  tcm::Bytes b = makeCommand(tcm::TCM_ORD_GetRandom, 4);
  b[5] = static_cast<uint8_t>(size);
  return b;
}
tcm::Bytes cat(tcm::Bytes a, const tcm::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Register offset plus width must stay within 0x5000. 0x4FFD + 4 = 0x5001 is refused, 0xFFFFFFFE +
// 4 is refused though it wraps to 2, and 0x4FFF + 2 = 0x5001 is refused. A read takes exactly a
// 4-byte offset and 1, 2 or 4 output bytes. A write takes the offset plus data with no output. A
// poll takes exactly 36 input bytes and 4 output bytes.
INSTANTIATE_TEST_SUITE_P(
    Requests, RefusalTest,
    ::testing::Values(
        Refusal{"TransmitInput9", tcm::IOCTL_TCM_TRANSMIT_SHORT, nineBytes(), 10, tcm::kStatusInvalidBufferSize},
        Refusal{"TransmitOutput9", tcm::IOCTL_TCM_TRANSMIT_LONG, makeCommand(tcm::TCM_ORD_GetRandom), 9, tcm::kStatusInvalidBufferSize},
        Refusal{"TransmitSizeFieldTooSmall", tcm::IOCTL_TCM_TRANSMIT_SHORT, withSize(10), 2048, tcm::kStatusInvalidParameter},
        Refusal{"TransmitSizeFieldTooLarge", tcm::IOCTL_TCM_TRANSMIT_SHORT, withSize(15), 2048, tcm::kStatusInvalidParameter},
        Refusal{"CancelBuffered", tcm::IOCTL_TCM_CANCEL_BUFFERED, {}, 4, tcm::kStatusInvalidDeviceRequest},
        Refusal{"UnknownCode", 0x222064, {}, 0, tcm::kStatusInvalidDeviceRequest},
        Refusal{"ReadInput3", tcm::IOCTL_TCM_READ_REGISTER, {0, 0, 0}, 4, tcm::kStatusInvalidBufferSize},
        Refusal{"ReadInput5", tcm::IOCTL_TCM_READ_REGISTER, {0, 0, 0, 0, 0}, 4, tcm::kStatusInvalidBufferSize},
        Refusal{"ReadOutput0", tcm::IOCTL_TCM_READ_REGISTER, u32Host(0), 0, tcm::kStatusInvalidBufferSize},
        Refusal{"ReadOutput3", tcm::IOCTL_TCM_READ_REGISTER, u32Host(0), 3, tcm::kStatusInvalidBufferSize},
        Refusal{"ReadOutput8", tcm::IOCTL_TCM_READ_REGISTER, u32Host(0), 8, tcm::kStatusInvalidBufferSize},
        Refusal{"ReadBeyondWindow", tcm::IOCTL_TCM_READ_REGISTER, u32Host(0x4FFD), 4, tcm::kStatusAccessViolation},
        Refusal{"ReadWrapsAround", tcm::IOCTL_TCM_READ_REGISTER, u32Host(0xFFFFFFFE), 4, tcm::kStatusAccessViolation},
        Refusal{"ReadNegativeOffset", tcm::IOCTL_TCM_READ_REGISTER, u32Host(0x80000000), 1, tcm::kStatusAccessViolation},
        Refusal{"WriteInput4", tcm::IOCTL_TCM_WRITE_REGISTER, u32Host(0x18), 0, tcm::kStatusInvalidBufferSize},
        Refusal{"WriteThreeBytes", tcm::IOCTL_TCM_WRITE_REGISTER, cat(u32Host(0x18), {1, 2, 3}), 0, tcm::kStatusInvalidBufferSize},
        Refusal{"WriteWithOutput", tcm::IOCTL_TCM_WRITE_REGISTER, cat(u32Host(0x18), {0x40}), 1, tcm::kStatusInvalidBufferSize},
        Refusal{"WriteBeyondWindow", tcm::IOCTL_TCM_WRITE_REGISTER, cat(u32Host(0x4FFF), {1, 2}), 0, tcm::kStatusAccessViolation},
        Refusal{"WriteWrapsAround", tcm::IOCTL_TCM_WRITE_REGISTER, cat(u32Host(0xFFFFFFFF), {1, 2}), 0, tcm::kStatusAccessViolation},
        Refusal{"PollInput35", tcm::IOCTL_TCM_POLL_REGISTER, tcm::Bytes(35), 4, tcm::kStatusInvalidBufferSize},
        Refusal{"PollOutput8", tcm::IOCTL_TCM_POLL_REGISTER, tcm::Bytes(36), 8, tcm::kStatusInvalidBufferSize},
        Refusal{"SetParameterInput3", tcm::IOCTL_TCM_SET_PARAMETER, {1, 2, 3}, 0, tcm::kStatusInvalidBufferSize},
        Refusal{"SetParameterWithOutput", tcm::IOCTL_TCM_SET_PARAMETER, u32Host(1), 4, tcm::kStatusInvalidBufferSize}),
    [](const auto& row) { return std::string(row.param.name); });

// What a caller without administrator rights may do.
struct Right {
  uint32_t code;
  bool allowed;
};

void PrintTo(const Right& r, std::ostream* os) { *os << std::hex << r.code; }

class RightsTest : public RequestTest, public ::testing::WithParamInterface<Right> {};

TEST_P(RightsTest, NonAdministratorsGetLocalityZeroOnly) {
  // Transmit codes get a command and 2048 bytes of room. Register codes get offset 0, with 1
  // output byte for a read and none otherwise.
  tcm::Bytes input = tcm::transmitLocality(GetParam().code) >= 0 ? makeCommand(tcm::TCM_ORD_GetRandom) : u32Host(0);
  uint32_t output = tcm::transmitLocality(GetParam().code) >= 0 ? 2048 : GetParam().code == tcm::IOCTL_TCM_READ_REGISTER ? 1 : 0;
  auto user = run(GetParam().code, input, output, false);
  if (GetParam().allowed) {
    EXPECT_NE(statusOf(*user), tcm::kStatusAccessDenied);
  } else {
    // For the write code the 4-byte input alone is a size error, so AccessDenied here shows rights
    // are checked before buffer sizes.
    EXPECT_EQ(statusOf(*user), tcm::kStatusAccessDenied);
    EXPECT_TRUE(engine.log.empty());
  }
  auto admin = run(GetParam().code, input, output, true);
  // An administrator is never denied, though the request may still fail for other reasons, such as
  // the write's size error.
  EXPECT_NE(statusOf(*admin), tcm::kStatusAccessDenied);
}

// Locality 0 transmits and set parameter are open to every caller. Localities 1 to 4 and all
// register access need an administrator.
INSTANTIATE_TEST_SUITE_P(
    Codes, RightsTest,
    ::testing::Values(Right{tcm::IOCTL_TCM_TRANSMIT_SHORT, true}, Right{tcm::IOCTL_TCM_TRANSMIT_MEDIUM, true},
                      Right{tcm::IOCTL_TCM_TRANSMIT_LONG, true}, Right{tcm::IOCTL_TCM_TRANSMIT_L1_SHORT, false},
                      Right{tcm::IOCTL_TCM_TRANSMIT_L1_LONG, false}, Right{tcm::IOCTL_TCM_TRANSMIT_L2_MEDIUM, false},
                      Right{tcm::IOCTL_TCM_TRANSMIT_L2_LONG, false}, Right{tcm::IOCTL_TCM_TRANSMIT_L3_SHORT, false},
                      Right{tcm::IOCTL_TCM_TRANSMIT_L4_LONG, false}, Right{tcm::IOCTL_TCM_READ_REGISTER, false},
                      Right{tcm::IOCTL_TCM_WRITE_REGISTER, false}, Right{tcm::IOCTL_TCM_POLL_REGISTER, false},
                      Right{tcm::IOCTL_TCM_SET_PARAMETER, true}));

TEST_F(RequestTest, RegisterReadsHaveTheirWidth) {
  // 0x4FFC + 4 reaches exactly 0x5000, the end of the window.
  auto c = run(tcm::IOCTL_TCM_READ_REGISTER, u32Host(0x4FFC), 4);
  EXPECT_EQ(statusOf(*c), tcm::kStatusSuccess) << "the last four bytes of the window";
  EXPECT_EQ(c->request.information, 4u);
  c = run(tcm::IOCTL_TCM_READ_REGISTER, u32Host(0xF00), 4);
  EXPECT_EQ(c->output(), u32Host(TisWindow::kChipId));
  c = run(tcm::IOCTL_TCM_READ_REGISTER, u32Host(0xF02), 2);
  // A 2-byte read at 0xF02 returns bits 16 to 31 of the chip id, low byte first.
  EXPECT_EQ(c->output(), (tcm::Bytes{static_cast<uint8_t>(TisWindow::kChipId >> 16), static_cast<uint8_t>(TisWindow::kChipId >> 24)}));
  c = run(tcm::IOCTL_TCM_READ_REGISTER, u32Host(0x4000), 1);
  // 0x4000 is locality 4's access register.
  EXPECT_EQ(c->output(), tcm::Bytes{TisWindow::kAccessValid});
}

TEST_F(RequestTest, RegisterWritesReachTheWindow) {
  // Writing kAccessRequestUse to locality 2's access register (0x2000) makes it the active
  // locality.
  auto c = run(tcm::IOCTL_TCM_WRITE_REGISTER, cat(u32Host(0x2000), {TisWindow::kAccessRequestUse}), 0);
  EXPECT_EQ(statusOf(*c), tcm::kStatusSuccess);
  EXPECT_EQ(window.activeLocality(), 2);
  c = run(tcm::IOCTL_TCM_WRITE_REGISTER, cat(u32Host(0x3008), {0x01, 0x02, 0x03, 0x84}), 0);
  // Four bytes at 0x3008 land in locality 3's interrupt enable, low byte first.
  EXPECT_EQ(window.interruptEnable(3), 0x84030201u);
}

tcm::Bytes pollRecord(uint32_t writeOffset, uint32_t writeLength, uint8_t data, uint32_t readOffset, uint32_t readLength,
                      uint32_t mask, uint32_t expected, uint32_t delayUs, uint32_t timeoutUs) {
  // Only the first data byte is set. A write length of 0 means the poll writes nothing before
  // reading.
  tcm::TcmPollRecord r{writeOffset, writeLength, {data, 0, 0, 0}, readOffset, readLength, mask, expected, delayUs, timeoutUs};
  tcm::Bytes b(sizeof r);
  std::memcpy(b.data(), &r, sizeof r);
  return b;
}

TEST_F(RequestTest, PollThatNeverMatchesSucceedsWithAllOnes) {
  // The status register of a locality nobody holds reads 0xFF: never 0.
  auto c = run(tcm::IOCTL_TCM_POLL_REGISTER, pollRecord(0, 0, 0, 0x18, 1, 0xFF, 0x00, 10, 1000), 4);
  // Running out of time is still a success, and the output is 0xFFFFFFFF. A match reports the
  // microseconds slept instead.
  EXPECT_EQ(statusOf(*c), tcm::kStatusSuccess);
  EXPECT_EQ(c->output(), u32Host(0xFFFFFFFF));
  EXPECT_EQ(window.counters().statusReads, 101u) << "a read every 10 us for 1000 us, and one at the end";
}

TEST_F(RequestTest, PollWritesThenWaitsForItsCondition) {
  services.setDelayHook([&](uint64_t calls) {
    // At the third 5 us sleep the hook writes one command byte, raising expect. The next read
    // matches, so the output is 3 * 5 = 15.
    if (calls == 3) window.write(TisWindow::kDataFifo, 1, 0x00);
  });
  // Request locality 0, then wait for expect (which the hook's first command byte raises).
  auto c = run(tcm::IOCTL_TCM_POLL_REGISTER, pollRecord(0x00, 1, 0x02, 0x18, 1, 0x08, 0x08, 5, 100000), 4);
  EXPECT_EQ(statusOf(*c), tcm::kStatusSuccess);
  EXPECT_EQ(c->output(), u32Host(15)) << "three sleeps of 5 us";
  EXPECT_EQ(window.activeLocality(), 0);
}

TEST_F(RequestTest, PollWithoutDelayStillYieldsBetweenReads) {
  run(tcm::IOCTL_TCM_POLL_REGISTER, pollRecord(0, 0, 0, 0x18, 1, 0xFF, 0x00, 0, 100), 4);
  // With no delay each read is followed by one 100 ns unit: 100 us is 1000 units, so 1000 yields
  // and 1001 reads.
  EXPECT_EQ(window.counters().statusReads, 1001u);
  EXPECT_EQ(services.delayUnits(), 1000u);
}

TEST_F(RequestTest, PollOfAnOddWidthIsRefused) {
  // Width 3 is refused as a parameter. A 2-byte write at 0x4FFF crosses 0x5000, an access
  // violation.
  auto c = run(tcm::IOCTL_TCM_POLL_REGISTER, pollRecord(0, 0, 0, 0x18, 3, 0xFF, 0x00, 0, 100), 4);
  EXPECT_EQ(statusOf(*c), tcm::kStatusInvalidParameter);
  c = run(tcm::IOCTL_TCM_POLL_REGISTER, pollRecord(0x4FFF, 2, 0, 0x18, 1, 0xFF, 0x00, 0, 100), 4);
  EXPECT_EQ(statusOf(*c), tcm::kStatusAccessViolation);
}

TEST_F(RequestTest, SetParameterIsKept) {
  auto c = run(tcm::IOCTL_TCM_SET_PARAMETER, u32Host(0x12345678), 0);
  EXPECT_EQ(statusOf(*c), tcm::kStatusSuccess);
  EXPECT_EQ(core.parameter(), 0x12345678u);
}

// ---- queues and cancellation ---------------------------------------------------------------------

TEST_F(RequestTest, CommandsRunOneAtATimeInQueueOrder) {
  auto a = dispatch(tcm::IOCTL_TCM_TRANSMIT_SHORT, makeCommand(tcm::TCM_ORD_GetRandom), 2048);
  auto b = dispatch(tcm::IOCTL_TCM_TRANSMIT_MEDIUM, makeCommand(tcm::TCM_ORD_Sign), 2048);
  // Dispatch only queues the request; the worker sends it.
  EXPECT_EQ(a->dispatched, tcm::kStatusPending);
  EXPECT_TRUE(engine.log.empty()) << "nothing runs before the worker takes it";
  EXPECT_TRUE(core.workerStep());
  EXPECT_TRUE(a->state.done);
  EXPECT_FALSE(b->state.done);
  EXPECT_TRUE(core.workerStep());
  // Each step runs one queued request, and a step with an empty queue returns false.
  EXPECT_FALSE(core.workerStep());
  EXPECT_EQ(engine.ordinals(), (std::vector<uint32_t>{tcm::TCM_ORD_GetRandom, tcm::TCM_ORD_Sign}));
  EXPECT_EQ(b->state.status, tcm::kStatusSuccess);
  EXPECT_EQ(b->request.information, 14u);
}

TEST_F(RequestTest, CancelRequestCompletesAfterTheCurrentCommand) {
  auto a = dispatch(tcm::IOCTL_TCM_TRANSMIT_SHORT, makeCommand(tcm::TCM_ORD_GetRandom), 2048);
  // The cancel request waits behind A. cancelCount counts cancel requests still pending.
  auto cancel = dispatch(tcm::IOCTL_TCM_CANCEL, {}, 0);
  EXPECT_EQ(cancel->dispatched, tcm::kStatusPending);
  EXPECT_EQ(core.cancelCount(), 1u);
  core.workerStep();
  EXPECT_EQ(a->state.status, tcm::kStatusSuccess);
  EXPECT_EQ(cancel->state.status, tcm::kStatusSuccess);
  // A completes before the cancel request that queued behind it.
  EXPECT_LT(a->state.sequence, cancel->state.sequence);
  EXPECT_EQ(core.cancelCount(), 0u);
}

TEST_F(RequestTest, CancelAllCancelsWhatIsQueuedAndThenCompletes) {
  auto a = dispatch(tcm::IOCTL_TCM_TRANSMIT_SHORT, makeCommand(tcm::TCM_ORD_GetRandom), 2048);
  auto b = dispatch(tcm::IOCTL_TCM_CANCEL, {}, 0);
  auto all = dispatch(tcm::IOCTL_TCM_CANCEL_ALL, {}, 0);
  // CANCEL_ALL cancels the queued requests at dispatch, before any worker step, while it waits for
  // the worker itself.
  EXPECT_EQ(a->state.status, tcm::kStatusCancelled);
  EXPECT_EQ(b->state.status, tcm::kStatusCancelled);
  EXPECT_FALSE(all->state.done);
  core.workerStep();
  EXPECT_EQ(all->state.status, tcm::kStatusSuccess);
  EXPECT_TRUE(engine.log.empty());
}

TEST_F(RequestTest, CancelledWhileQueuedCompletesOnce) {
  auto a = dispatch(tcm::IOCTL_TCM_TRANSMIT_SHORT, makeCommand(tcm::TCM_ORD_GetRandom), 2048);
  // The claim succeeds because A's routine is armed, so core.cancel completes A and the queue no
  // longer holds it.
  services.cancel(core, a->request);
  EXPECT_EQ(a->state.status, tcm::kStatusCancelled);
  EXPECT_FALSE(core.workerStep());
  EXPECT_EQ(a->state.completions, 1);
  EXPECT_TRUE(engine.log.empty());
}

TEST_F(RequestTest, CancelRoutineRacingTheWorkerCompletesOnce) {
  auto a = dispatch(tcm::IOCTL_TCM_TRANSMIT_SHORT, makeCommand(tcm::TCM_ORD_GetRandom), 2048);
  auto b = dispatch(tcm::IOCTL_TCM_TRANSMIT_SHORT, makeCommand(tcm::TCM_ORD_PcrRead), 2048);
  // The system claims A's cancel routine; before the routine runs, the worker looks for work.
  ASSERT_TRUE(services.claimCancel(a->request));
  // The claimed routine owns A, so the step leaves A for the routine and runs B.
  EXPECT_TRUE(core.workerStep());
  EXPECT_FALSE(a->state.done) << "A belongs to its cancel routine";
  EXPECT_EQ(b->state.status, tcm::kStatusSuccess);
  core.cancel(a->request);  // the routine runs
  EXPECT_EQ(a->state.status, tcm::kStatusCancelled);
  EXPECT_EQ(a->state.completions, 1);
  EXPECT_EQ(engine.ordinals(), std::vector<uint32_t>{tcm::TCM_ORD_PcrRead});
}

TEST_F(RequestTest, CancelOfARunningCommandIsTooLate) {
  auto a = dispatch(tcm::IOCTL_TCM_TRANSMIT_SHORT, makeCommand(tcm::TCM_ORD_GetRandom), 2048);
  // The hook cancels at every delay of A's run. The worker already took A, so no claim succeeds
  // and A completes once, successfully.
  services.setDelayHook([&](uint64_t) { services.cancel(core, a->request); });
  core.workerStep();
  EXPECT_EQ(a->state.status, tcm::kStatusSuccess);
  EXPECT_EQ(a->state.completions, 1);
}

TEST_F(RequestTest, RequestCancelledBeforeItWasQueuedCompletesOnce) {
  Call a(tcm::IOCTL_TCM_TRANSMIT_SHORT, makeCommand(tcm::TCM_ORD_GetRandom), 2048, true);
  // The cancel is requested before dispatch, so arming finds it. deviceControl completes A as
  // cancelled yet still returns pending.
  a.state.cancelRequested = true;
  EXPECT_EQ(core.deviceControl(a.request), tcm::kStatusPending);
  EXPECT_EQ(a.state.status, tcm::kStatusCancelled);
  EXPECT_FALSE(core.workerStep());
  EXPECT_EQ(a.state.completions, 1);
}

// ---- removal -------------------------------------------------------------------------------------

TEST_F(RequestTest, RemovalCancelsQueuedCommandsAndRefusesNewOnes) {
  auto a = dispatch(tcm::IOCTL_TCM_TRANSMIT_SHORT, makeCommand(tcm::TCM_ORD_GetRandom), 2048);
  auto b = dispatch(tcm::IOCTL_TCM_TRANSMIT_LONG, makeCommand(tcm::TCM_ORD_CreateWrapKey), 2048);
  auto c = dispatch(tcm::IOCTL_TCM_CANCEL, {}, 0);
  // Removal completes every queued request, the cancel request included, as cancelled and exactly
  // once.
  EXPECT_TRUE(core.remove());
  for (Call* r : {a.get(), b.get(), c.get()}) {
    EXPECT_EQ(r->state.status, tcm::kStatusCancelled);
    EXPECT_EQ(r->state.completions, 1);
  }
  EXPECT_FALSE(core.active());
  // After removal new requests get DeletePending without reaching the chip.
  EXPECT_EQ(statusOf(*run(tcm::IOCTL_TCM_TRANSMIT_SHORT, makeCommand(tcm::TCM_ORD_GetRandom), 2048)),
            tcm::kStatusDeletePending);
  EXPECT_TRUE(engine.log.empty());
}

TEST_F(RequestTest, RemovalStopsAWaitingCommandAtItsNextPoll) {
  setFaults([](TisWindow::Faults& f) { f.noAnswer = true; });
  auto a = dispatch(tcm::IOCTL_TCM_TRANSMIT_LONG, makeCommand(tcm::TCM_ORD_CreateWrapKey), 2048);
  services.setDelayHook([&](uint64_t calls) {
    if (calls == 101) core.remove();  // the 10-unit delay, then 100 polls
  });
  core.workerStep();
  EXPECT_EQ(a->state.status, tcm::kStatusCancelled);
  // Removal is seen at the next poll, so 101 polls are made, and then the late command is aborted
  // and the locality given back.
  EXPECT_EQ(window.counters().executionPolls, 101u);
  EXPECT_EQ(window.state(), TisWindow::State::Ready) << "the command is aborted on the chip";
  EXPECT_EQ(window.activeLocality(), -1);
}

TEST_F(RequestTest, RemovalStopsAPollRequest) {
  services.setDelayHook([&](uint64_t calls) {
    if (calls == 5) core.remove();
  });
  // A 4000-second sleep and time-out, cut into 100 ms slices of 1000000 units. The hook removes
  // the device at the fifth slice.
  auto c = run(tcm::IOCTL_TCM_POLL_REGISTER, pollRecord(0, 0, 0, 0x18, 1, 0xFF, 0x00, 4000000000u, 4000000000u), 4);
  EXPECT_EQ(statusOf(*c), tcm::kStatusCancelled);
  EXPECT_EQ(services.delayUnits(), 5u * 1000000u) << "sleeps are cut into 100 ms slices";
}

// The same with a real worker thread.
TEST(ThreadedWorker, RunsCommandsAndStopsAtRemoval) {
  ScriptedEngine engine;
  tcmsim::TisWindow window(engine);
  {
    // A real worker thread and a non-administrator caller, which the locality 0 transmit below
    // allows.
    SimulatedDriver driver(window);
    tcmsim::IoRequest request{tcm::IOCTL_TCM_TRANSMIT_SHORT, makeCommand(tcm::TCM_ORD_GetRandom), 2048};
    tcmsim::IoCompletion c = driver.handle(request);
    EXPECT_EQ(c.status, tcm::kStatusSuccess);
    EXPECT_EQ(c.output.size(), 14u);
  }
  // The device is removed at the end of the scope, and removal sends no further command to the
  // chip.
  EXPECT_EQ(engine.ordinals().back(), tcm::TCM_ORD_GetRandom);
}

}  // namespace
}  // namespace tcmdrv::test
