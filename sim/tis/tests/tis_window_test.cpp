// The register window model on its own: the FIFO state machine driven register by register, the
// locality arbitration, and each injected fault.
#include "tcmsim/tis_window.h"

#include <gtest/gtest.h>

namespace tcmsim {
namespace {

using W = TisWindow;

// Answers every command with tag 00C4, return code 0 and the command's bytes after its header.
class EchoEngine : public CommandEngine {
 public:
  // Skips only the tag and size, so the ordinal is echoed too: a 14-byte command gets an answer of
  // 10 + 14 - 6 = 18 bytes.
  tcm::Bytes execute(uint8_t locality, const tcm::Bytes& command) override {
    lastLocality = locality;
    tcm::Writer w;
    w.u16(0x00C4).u32(static_cast<uint32_t>(10 + command.size() - 6)).u32(0);
    w.bytes(command.data() + 6, command.size() - 6);
    return w.take();
  }
  // The locality the window passed with the last command; -1 until one runs.
  int lastLocality = -1;
};

// A command of 10 + extra bytes: tag 00C1, its size, the ordinal, then extra bytes counting 0, 1,
// 2 and so on.
tcm::Bytes command(uint32_t ordinal, size_t extra) {
  tcm::Writer w;
  w.u16(0x00C1).u32(static_cast<uint32_t>(10 + extra)).u32(ordinal);
  for (size_t i = 0; i < extra; ++i) w.u8(static_cast<uint8_t>(i));
  return w.take();
}

class TisWindowTest : public ::testing::Test {
 protected:
  // Each helper addresses a register as locality * 0x1000 plus its offset; burst reads both bytes
  // in one access.
  uint8_t status(uint32_t loc = 0) { return static_cast<uint8_t>(win.read(loc * W::kLocalitySize + W::kStatus, 1)); }
  uint8_t access(uint32_t loc) { return static_cast<uint8_t>(win.read(loc * W::kLocalitySize + W::kAccess, 1)); }
  uint16_t burst(uint32_t loc = 0) { return static_cast<uint16_t>(win.read(loc * W::kLocalitySize + W::kBurstCount, 2)); }
  void requestUse(uint32_t loc) { win.write(loc * W::kLocalitySize + W::kAccess, 1, W::kAccessRequestUse); }
  void relinquish(uint32_t loc) { win.write(loc * W::kLocalitySize + W::kAccess, 1, W::kAccessActive); }
  void setStatus(uint8_t v, uint32_t loc = 0) { win.write(loc * W::kLocalitySize + W::kStatus, 1, v); }
  void put(uint8_t b, uint32_t loc = 0) { win.write(loc * W::kLocalitySize + W::kDataFifo, 1, b); }
  uint8_t get(uint32_t loc = 0) { return static_cast<uint8_t>(win.read(loc * W::kLocalitySize + W::kDataFifo, 1)); }

  // Locality, command ready, every byte, go.
  void send(const tcm::Bytes& cmd, uint32_t loc = 0) {
    requestUse(loc);
    setStatus(W::kCommandReady, loc);
    for (uint8_t b : cmd) put(b, loc);
    setStatus(W::kGo, loc);
  }
  // Reads one byte per status poll while data-available stays set; on a chip that never raises it
  // the result is empty.
  tcm::Bytes receive(uint32_t loc = 0) {
    tcm::Bytes out;
    while (status(loc) & W::kDataAvail) out.push_back(get(loc));
    return out;
  }

  // Declared before win so it is constructed first: members are initialised in declaration order
  // and win binds to engine.
  EchoEngine engine;
  TisWindow win{engine};
};

TEST_F(TisWindowTest, CommandRunsThroughTheStateMachine) {
  requestUse(0);
  EXPECT_EQ(access(0), W::kAccessValid | W::kAccessActive);
  EXPECT_EQ(status(), W::kStsValid) << "idle after a power cycle: command ready is not set";
  setStatus(W::kCommandReady);
  EXPECT_EQ(status(), W::kStsValid | W::kCommandReady);
  EXPECT_EQ(burst(), 64);

  tcm::Bytes cmd = command(0x8046, 4);
  for (size_t i = 0; i < cmd.size(); ++i) {
    put(cmd[i]);
    bool last = i + 1 == cmd.size();
    // Expect stays set until the 14th byte, the length in the command's size field, and then
    // drops.
    EXPECT_EQ(status(), last ? W::kStsValid : W::kStsValid | W::kExpect) << "after byte " << i;
  }
  EXPECT_EQ(win.state(), W::State::Reception);
  setStatus(W::kGo);
  EXPECT_EQ(win.state(), W::State::Execution);
  EXPECT_EQ(status(), W::kStsValid | W::kDataAvail);
  // The answer is ready at once since answerDelayPolls defaults to 0; 18 is its whole length,
  // below the burst limit of 64.
  EXPECT_EQ(burst(), 18);
  tcm::Bytes answer = receive();
  // Tag 00c4, size 0x12 = 18, return code 0, then the echoed ordinal 8046 and the extra bytes 00
  // 01 02 03.
  EXPECT_EQ(tcm::toHex(answer), "00c400000012" "00000000" "00008046" "00010203");
  EXPECT_EQ(win.lastCommand(), cmd);
  setStatus(W::kCommandReady);
  EXPECT_EQ(win.state(), W::State::Ready);
  EXPECT_EQ(win.counters().commands, 1u);
  EXPECT_EQ(win.counters().fifoWrites, cmd.size());
  EXPECT_EQ(win.counters().fifoReads, answer.size());
}

TEST_F(TisWindowTest, GoIsIgnoredWhileTheChipStillExpectsBytes) {
  requestUse(0);
  setStatus(W::kCommandReady);
  tcm::Bytes cmd = command(0x8046, 4);
  for (size_t i = 0; i + 1 < cmd.size(); ++i) put(cmd[i]);
  setStatus(W::kGo);
  EXPECT_EQ(win.state(), W::State::Reception);
  EXPECT_EQ(win.counters().commands, 0u);
}

TEST_F(TisWindowTest, ResponseRetryRereadsTheAnswer) {
  send(command(0x8046, 0));
  tcm::Bytes first = receive();
  // Response retry rewinds the answer so reading starts again at its first byte.
  setStatus(W::kResponseRetry);
  EXPECT_EQ(receive(), first);
}

TEST_F(TisWindowTest, LocalitiesAreArbitrated) {
  requestUse(1);
  EXPECT_EQ(win.activeLocality(), 1);
  requestUse(3);
  requestUse(2);
  // 3 and 2 both wait while 1 holds the window, so pending shows on 3 and on the active 1.
  EXPECT_EQ(access(3), W::kAccessValid | W::kAccessRequestUse | W::kAccessPending) << "2 waits too";
  EXPECT_EQ(access(1), W::kAccessValid | W::kAccessActive | W::kAccessPending);
  EXPECT_EQ(status(3), 0xFF) << "FIFO registers of an inactive locality read as all ones";
  EXPECT_EQ(burst(3), 0xFFFF);
  relinquish(1);
  EXPECT_EQ(win.activeLocality(), 3) << "the highest waiting locality comes next";
  relinquish(3);
  EXPECT_EQ(win.activeLocality(), 2);
  send(command(0x8046, 0), 2);
  receive(2);
  EXPECT_EQ(engine.lastLocality, 2);
}

TEST_F(TisWindowTest, WritesOfAnInactiveLocalityChangeNothing) {
  requestUse(0);
  // Locality 1 was never granted, so its status and FIFO writes are dropped and not counted.
  setStatus(W::kCommandReady, 1);
  put(0x00, 1);
  EXPECT_EQ(win.state(), W::State::Idle);
  EXPECT_EQ(win.counters().fifoWrites, 0u);
}

TEST_F(TisWindowTest, AccessOutsideTheWindowOrOfAnOddWidthReadsAllOnes) {
  // The window is 0x5000 bytes: a 4-byte read at 0x4FFC fits, one at 0x4FFD runs past the end;
  // width 3 is refused, as is a read at 0xFFE that crosses into locality 1.
  EXPECT_EQ(win.read(W::kWindowSize - 4, 4), 0u);
  EXPECT_EQ(win.read(W::kWindowSize - 3, 4), 0xFFFFFFFFu);
  EXPECT_EQ(win.read(0xFFFFFFFFu, 2), 0xFFFFFFFFu);
  EXPECT_EQ(win.read(W::kDidVid, 3), 0xFFFFFFFFu);
  EXPECT_EQ(win.read(W::kLocalitySize - 2, 4), 0xFFFFFFFFu) << "no access spans two localities";
  EXPECT_EQ(win.read(W::kDidVid, 4), W::kChipId);
}

TEST_F(TisWindowTest, InterruptRegistersKeepWhatIsWritten) {
  win.write(W::kIntEnable + 3, 1, 0x80);
  win.write(W::kIntEnable, 1, 0x0D);
  // The bytes are written one at a time and read back as one little-endian value: byte 3 = 0x80,
  // byte 0 = 0x0D gives 0x8000000D.
  EXPECT_EQ(win.interruptEnable(0), 0x8000000Du);
  win.write(W::kIntVector, 1, 0x15);
  EXPECT_EQ(win.read(W::kIntVector, 1), 0x05u);
  win.reset();
  EXPECT_EQ(win.interruptEnable(0), 0u);
}

TEST_F(TisWindowTest, BurstCountUsesBothBytes) {
  W::Faults f;
  f.burstMax = 0x100;
  win.setFaults(f);
  requestUse(0);
  setStatus(W::kCommandReady);
  // With 0x100 the low byte is 0, so a driver reading one byte sees no room.
  EXPECT_EQ(win.read(W::kBurstCount, 1), 0x00u) << "the low byte alone says 'no room'";
  EXPECT_EQ(burst(), 0x100);
  // Each read starting at the burst-count register counts once, whatever its width.
  EXPECT_EQ(win.counters().burstReads, 2u);
}

TEST_F(TisWindowTest, RefusedLocalityIsNeverGranted) {
  W::Faults f;
  f.refuseLocality = true;
  win.setFaults(f);
  requestUse(0);
  EXPECT_EQ(access(0), W::kAccessValid | W::kAccessRequestUse);
  EXPECT_EQ(win.activeLocality(), -1);
  win.setFaults(W::Faults{});
  // Lifting the fault grants the request already waiting, with no new write from the driver.
  EXPECT_EQ(win.activeLocality(), 0) << "a waiting request is granted once the fault is lifted";
}

TEST_F(TisWindowTest, NeverCommandReadyKeepsTheChipIdle) {
  W::Faults f;
  f.neverCommandReady = true;
  win.setFaults(f);
  requestUse(0);
  setStatus(W::kCommandReady);
  EXPECT_EQ(status(), W::kStsValid);
  put(0x00);
  EXPECT_EQ(win.state(), W::State::Idle);
}

TEST_F(TisWindowTest, NeverCommandReadyHidesAReadyChip) {
  requestUse(0);
  setStatus(W::kCommandReady);
  W::Faults f;
  f.neverCommandReady = true;
  // The fault comes after the chip became ready; status hides command ready from then on.
  win.setFaults(f);
  EXPECT_EQ(status(), W::kStsValid);
  put(0x00);
  EXPECT_EQ(win.counters().fifoWrites, 0u) << "a busy chip takes no bytes";
}

TEST_F(TisWindowTest, NeverExpectHidesTheExpectBit) {
  W::Faults f;
  f.neverExpect = true;
  win.setFaults(f);
  requestUse(0);
  setStatus(W::kCommandReady);
  put(0x00);
  EXPECT_EQ(status(), W::kStsValid);
}

TEST_F(TisWindowTest, AnswerComesAfterTheConfiguredPolls) {
  W::Faults f;
  f.answerDelayPolls = 3;
  win.setFaults(f);
  send(command(0x8046, 0));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(status() & W::kDataAvail, 0) << "poll " << i;
  EXPECT_EQ(status() & W::kDataAvail, W::kDataAvail);
  // All four status reads during execution count, including the one that finally sees the answer.
  EXPECT_EQ(win.counters().executionPolls, 4u);
}

TEST_F(TisWindowTest, NoAnswerNeverRaisesDataAvailable) {
  W::Faults f;
  f.noAnswer = true;
  win.setFaults(f);
  send(command(0x8046, 0));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(status() & W::kDataAvail, 0);
  EXPECT_EQ(win.counters().executionPolls, 1000u);
  EXPECT_EQ(win.counters().commands, 1u) << "the command reached the engine";
  setStatus(W::kCommandReady);
  EXPECT_EQ(win.state(), W::State::Ready) << "command ready aborts the execution";
}

TEST_F(TisWindowTest, GarbageAnswerReplacesTheEnginesAnswer) {
  W::Faults f;
  f.garbageAnswer = true;
  f.garbageBytes = {1, 2, 3};
  win.setFaults(f);
  send(command(0x8046, 0));
  EXPECT_EQ(receive(), (tcm::Bytes{1, 2, 3}));
}

TEST_F(TisWindowTest, NoBurstWhileReadingKeepsTheAnswerBack) {
  W::Faults f;
  f.noBurstWhileReading = true;
  win.setFaults(f);
  send(command(0x8046, 0));
  EXPECT_EQ(status() & W::kDataAvail, W::kDataAvail);
  // Data-available is set while the burst count stays 0, so a driver waiting for room to read
  // never reads.
  EXPECT_EQ(burst(), 0);
}

TEST_F(TisWindowTest, CountersCountPollsAndReset) {
  access(0);
  status();
  burst();
  W::Counters c = win.counters();
  EXPECT_EQ(c.accessReads, 1u);
  EXPECT_EQ(c.statusReads, 1u);
  EXPECT_EQ(c.burstReads, 1u);
  win.resetCounters();
  EXPECT_EQ(win.counters().accessReads, 0u);
}

}  // namespace
}  // namespace tcmsim
