// One TCM command into the chip's FIFO and its answer out, at one locality of the register window.
//
// Every wait is a count of polls with a delay of one 100-ns unit between two polls, as the chip's
// time-outs and durations are given. Each wait is also bounded by a deadline from the clock (the
// count taken as milliseconds, capped), because a kernel delay of one unit lasts a whole clock tick
// and a count of 180000 would otherwise hold a request for most of an hour. A wait ends early,
// with kStatusCancelled, when the driver is stopping.
#pragma once

#include <cstdint>

#include "tcmdrv/durations.h"
#include "tcmdrv/kernel.h"

namespace tcmdrv {

// Poll counts of the FIFO protocol.
struct Timings {
  uint32_t timeoutA = 750;  // active locality
  uint32_t timeoutB = 750;  // command ready
  uint32_t timeoutC = 750;  // expect, and burst count while writing
  uint32_t timeoutD = 750;  // burst count while reading
  uint32_t durationShort = 750;
  uint32_t durationMedium = 180000;
  uint32_t durationLong = 180000;
  uint32_t durationNone = 180000;  // commands in no class
};

// Upper bounds of the deadlines, in milliseconds.
constexpr uint32_t kHandshakeDeadlineCapMs = 2000;
constexpr uint32_t kShortDeadlineCapMs = 5000;
constexpr uint32_t kLongDeadlineCapMs = 60000;

constexpr uint32_t kMaxCommandSize = 2048;
constexpr uint32_t kMaxAnswerSize = 2062;
constexpr uint32_t kSyntheticAnswerSize = 10;
constexpr uint32_t kRcOversizeCommand = 0x19;
constexpr uint32_t kRcNoAnswer = 9;

// Register offsets within a locality and their bits.
namespace reg {
constexpr uint32_t kAccess = 0x00;
constexpr uint32_t kIntEnable = 0x08;
constexpr uint32_t kIntEnableTop = 0x0B;
constexpr uint32_t kIntVector = 0x0C;
constexpr uint32_t kIntStatus = 0x10;
constexpr uint32_t kStatus = 0x18;
constexpr uint32_t kBurstCount = 0x19;
constexpr uint32_t kDataFifo = 0x24;

constexpr uint8_t kAccessValid = 0x80;
constexpr uint8_t kAccessActive = 0x20;
constexpr uint8_t kAccessRequestUse = 0x02;
constexpr uint8_t kCommandReady = 0x40;
constexpr uint8_t kGo = 0x20;
constexpr uint8_t kDataAvail = 0x10;
constexpr uint8_t kExpect = 0x08;
}  // namespace reg

class Fifo {
 public:
  Fifo(KernelServices& os, RegisterWindow& window, const Timings& timings, const volatile uint32_t& stopFlag)
      : os_(os), window_(window), timings_(timings), stop_(stopFlag) {}

  // Sends `command` (commandLength bytes) at `locality` and reads the answer into `answer`
  // (answerLimit bytes, at least 10; it may be the command's own buffer). answerLength is the
  // answer's length: 10 for a synthetic answer.
  Status transmit(uint32_t locality, const uint8_t* command, uint32_t commandLength, uint8_t* answer,
                  uint32_t answerLimit, uint32_t& answerLength);

  uint32_t durationOf(const uint8_t* command, uint32_t length) const;

 private:
  enum class Wait { Met, TimedOut, Stopped };

  uint8_t read8(uint32_t locality, uint32_t offset);
  void write8(uint32_t locality, uint32_t offset, uint8_t value);
  uint32_t burstCount(uint32_t locality);
  bool stopping() const;

  // Polls until done() holds: at most `count` polls, one delay unit after each miss, and no longer
  // than the deadline.
  template <typename Done>
  Wait waitFor(uint32_t count, uint32_t capMs, Done done);
  Wait waitStatus(uint32_t locality, uint8_t bits, uint32_t count, uint32_t capMs);
  Wait waitBurst(uint32_t locality, uint32_t count, uint32_t& burst);

  Status requestLocality(uint32_t locality);
  Status sendCommand(uint32_t locality, const uint8_t* command, uint32_t length);
  Status readAnswer(uint32_t locality, uint8_t* answer, uint32_t limit, uint32_t& answerLength);
  void finish(uint32_t locality);

  KernelServices& os_;
  RegisterWindow& window_;
  const Timings& timings_;
  const volatile uint32_t& stop_;
};

// Writes the 10-byte answer tag 00C4, size 10, return code rc.
void writeSyntheticAnswer(uint8_t* answer, uint32_t rc);

}  // namespace tcmdrv
