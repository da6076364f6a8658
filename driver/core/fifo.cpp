/*
 * Carries a single command through the chip's FIFO interface and returns its answer. transmit()
 * requests the locality, sends the command byte by byte as the burst count allows, sets Go, waits
 * for data for a time chosen by the command's duration class, reads the answer as far as its own
 * size field says, and then finish() returns the chip to idle and gives the locality back. Every
 * wait polls a register until a deadline capped in milliseconds and ends early when stop_ is set.
 * A chip that stays silent after the command is sent yields a header-sized synthetic answer with
 * kRcNoAnswer and a success status; failures before that return an error status.
 */
#include "tcmdrv/fifo.h"

#include "tcm/driver_status.h"
#include "tcm/ioctl.h"

namespace tcmdrv {

namespace {

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

uint32_t minimum(uint32_t a, uint32_t b) { return a < b ? a : b; }

}  // namespace

// The answer has tag 00C4, a size field of 10 and rc in big-endian order, the same header layout
// that readAnswer and takeCapabilityValues parse.
void writeSyntheticAnswer(uint8_t* answer, uint32_t rc) {
  const uint8_t bytes[kSyntheticAnswerSize] = {
      0x00, 0xC4, 0x00, 0x00, 0x00, 0x0A, static_cast<uint8_t>(rc >> 24), static_cast<uint8_t>(rc >> 16),
      static_cast<uint8_t>(rc >> 8), static_cast<uint8_t>(rc)};
  for (uint32_t i = 0; i < kSyntheticAnswerSize; ++i) answer[i] = bytes[i];
}

uint8_t Fifo::read8(uint32_t locality, uint32_t offset) {
  // Each locality has its own block of registers; locality 2 reads at 2 * kTcmLocalitySize +
  // offset.
  return static_cast<uint8_t>(window_.read(locality * tcm::kTcmLocalitySize + offset, 1));
}

void Fifo::write8(uint32_t locality, uint32_t offset, uint8_t value) {
  window_.write(locality * tcm::kTcmLocalitySize + offset, 1, value);
}

// The burst count is a 16-bit register: both bytes are read, one access each (it sits at an odd
// offset).
uint32_t Fifo::burstCount(uint32_t locality) {
  uint32_t low = read8(locality, reg::kBurstCount);
  uint32_t high = read8(locality, reg::kBurstCount + 1);
  // For example, a low byte of 0x10 and a high byte of 0x01 give 272 bytes.
  return low | high << 8;
}

bool Fifo::stopping() const { return stop_ != 0; }

template <typename Done>
Fifo::Wait Fifo::waitFor(uint32_t count, uint32_t capMs, Done done) {
  // now() counts 100 ns units, 10000 per millisecond. The deadline is count milliseconds but at
  // most capMs; for example, count 750 with a cap of 200 gives 2,000,000 units. The loop also ends
  // after count polls, whichever comes first.
  uint64_t deadline = os_.now() + uint64_t{minimum(count, capMs)} * 10000;
  for (uint32_t poll = 0; poll < count; ++poll) {
    // The condition is tested before the stop flag, so a condition already met wins over stopping.
    if (done()) return Wait::Met;
    if (stopping()) return Wait::Stopped;
    os_.delay(1);
    if (os_.now() >= deadline) return Wait::TimedOut;
  }
  return Wait::TimedOut;
}

Fifo::Wait Fifo::waitStatus(uint32_t locality, uint8_t bits, uint32_t count, uint32_t capMs) {
  // Every bit in bits must be set, not just any of them.
  return waitFor(count, capMs, [&] { return (read8(locality, reg::kStatus) & bits) == bits; });
}

Fifo::Wait Fifo::waitBurst(uint32_t locality, uint32_t count, uint32_t& burst) {
  burst = 0;
  // burst is set inside the predicate, so on Met it holds the nonzero count that ended the wait.
  return waitFor(count, kHandshakeDeadlineCapMs, [&] { return (burst = burstCount(locality)) != 0; });
}

uint32_t Fifo::durationOf(const uint8_t* command, uint32_t length) const {
  switch (durationClassOf(command, length)) {
    case DurationClass::Short: return timings_.durationShort;
    case DurationClass::Medium: return timings_.durationMedium;
    case DurationClass::Long: return timings_.durationLong;
    case DurationClass::None: break;
  }
  // Commands without a class wait for durationNone.
  return timings_.durationNone;
}

static uint32_t deadlineCapOf(DurationClass c) {
  // Only short commands get the short cap; medium, long and unclassed commands all get the long
  // one.
  return c == DurationClass::Short ? kShortDeadlineCapMs : kLongDeadlineCapMs;
}

Status Fifo::requestLocality(uint32_t locality) {
  // All ones is what the bus returns where no chip answers: never a granted locality.
  auto granted = [&] {
    uint8_t v = read8(locality, reg::kAccess);
    return v != 0xFF && (v & (reg::kAccessValid | reg::kAccessActive)) == (reg::kAccessValid | reg::kAccessActive);
  };
  write8(locality, reg::kAccess, reg::kAccessRequestUse);
  // The request is written once before the first wait; the second attempt writes it again before
  // waiting a second time.
  os_.delay(10);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt) write8(locality, reg::kAccess, reg::kAccessRequestUse);
    Wait w = waitFor(timings_.timeoutA, kHandshakeDeadlineCapMs, granted);
    if (w == Wait::Met) return tcm::kStatusSuccess;
    // Two timed-out attempts give a device error, while a stop ends the request at once as
    // cancelled.
    if (w == Wait::Stopped) return tcm::kStatusCancelled;
  }
  return tcm::kStatusIoDeviceError;
}


Status Fifo::sendCommand(uint32_t locality, const uint8_t* command, uint32_t length) {
  Wait w = Wait::Met;
  // Command ready is requested and awaited only when the chip does not already report it.
  if (!(read8(locality, reg::kStatus) & reg::kCommandReady)) {
    write8(locality, reg::kStatus, reg::kCommandReady);
    w = waitStatus(locality, reg::kCommandReady, timings_.timeoutB, kHandshakeDeadlineCapMs);
    if (w != Wait::Met) return w == Wait::Stopped ? tcm::kStatusCancelled : tcm::kStatusIoDeviceError;
  }
  // The first byte is written on its own, and then kExpect is awaited before the burst-paced loop
  // starts.
  write8(locality, reg::kDataFifo, command[0]);
  w = waitStatus(locality, reg::kExpect, timings_.timeoutC, kHandshakeDeadlineCapMs);
  if (w != Wait::Met) return w == Wait::Stopped ? tcm::kStatusCancelled : tcm::kStatusIoDeviceError;

  uint32_t sent = 1;
  uint32_t burst = 0;
  w = waitBurst(locality, timings_.timeoutC, burst);
  if (w != Wait::Met) return w == Wait::Stopped ? tcm::kStatusCancelled : tcm::kStatusIoDeviceError;
  // The loop stops once the current burst can take the rest. For example, with length 30 and
  // bursts of 8: 1 + 8 reaches 9, then 17, then 25, and 25 + 8 ≥ 30 ends the loop, so the last 5
  // bytes are written below without another wait.
  while (sent + burst < length) {
    for (uint32_t i = 0; i < burst; ++i) write8(locality, reg::kDataFifo, command[sent++]);
    w = waitBurst(locality, timings_.timeoutC, burst);
    if (w != Wait::Met) return w == Wait::Stopped ? tcm::kStatusCancelled : tcm::kStatusIoDeviceError;
  }
  while (sent < length) write8(locality, reg::kDataFifo, command[sent++]);
  return tcm::kStatusSuccess;
}

Status Fifo::readAnswer(uint32_t locality, uint8_t* answer, uint32_t limit, uint32_t& answerLength) {
  // Until the size field is known, at most a header's worth of bytes is read, so no more than
  // kSyntheticAnswerSize bytes are taken before the size can be checked.
  uint32_t expected = kSyntheticAnswerSize;
  uint32_t received = 0;
  bool sizeTaken = false;
  while (received < expected) {
    uint32_t burst = 0;
    Wait w = waitBurst(locality, timings_.timeoutD, burst);
    if (w == Wait::Stopped) return tcm::kStatusCancelled;
    // If the chip stops feeding bytes partway, the bytes already read are replaced by a synthetic
    // answer and the status is still success.
    if (w != Wait::Met) {
      writeSyntheticAnswer(answer, kRcNoAnswer);
      answerLength = kSyntheticAnswerSize;
      return tcm::kStatusSuccess;
    }
    uint32_t n = minimum(expected - received, burst);
    for (uint32_t i = 0; i < n; ++i) answer[received++] = read8(locality, reg::kDataFifo);
    // Bytes 2 to 5 hold the big-endian size, so it is checked as soon as six bytes are in.
    if (!sizeTaken && received >= 6) {
      uint32_t size = be32(answer + 2);
      // An answer shorter than its own header is as wrong as one too long for the buffer.
      if (size > kMaxAnswerSize || size > limit || size < kSyntheticAnswerSize || size < received) {
        writeSyntheticAnswer(answer, kRcNoAnswer);
        answerLength = kSyntheticAnswerSize;
        return tcm::kStatusInvalidParameter;
      }
      expected = size;
      sizeTaken = true;
    }
  }
  answerLength = received;
  return tcm::kStatusSuccess;
}

// Command ready returns the chip to its idle state; the locality is given back so that a command
// at another locality can have the chip.
void Fifo::finish(uint32_t locality) {
  write8(locality, reg::kStatus, reg::kCommandReady);
  write8(locality, reg::kAccess, reg::kAccessActive);
}

Status Fifo::transmit(uint32_t locality, const uint8_t* command, uint32_t commandLength, uint8_t* answer,
                      uint32_t answerLimit, uint32_t& answerLength) {
  // Set first, so every early return reports a header-sized answer.
  answerLength = kSyntheticAnswerSize;
  if (locality >= tcm::kTcmLocalities || answerLimit < kSyntheticAnswerSize || commandLength < 1)
    return tcm::kStatusInvalidParameter;
  // An oversized command is answered with a synthetic return code without touching the chip.
  if (commandLength > kMaxCommandSize) {
    writeSyntheticAnswer(answer, kRcOversizeCommand);
    return tcm::kStatusSuccess;
  }
  // Taken before the answer may overwrite the command in a shared buffer.
  DurationClass durationClass = durationClassOf(command, commandLength);
  uint32_t duration = durationOf(command, commandLength);

  Status s = requestLocality(locality);
  if (s != tcm::kStatusSuccess) {
    write8(locality, reg::kAccess, reg::kAccessActive);  // withdraw the pending request
    return s;
  }
  s = sendCommand(locality, command, commandLength);
  if (s != tcm::kStatusSuccess) {
    // After a failed send the pending request is withdrawn the same way, but command ready is not
    // written.
    write8(locality, reg::kAccess, reg::kAccessActive);
    return s;
  }
  write8(locality, reg::kStatus, reg::kGo);

  // The cap depends on the class, while duration comes from the chip timings for that class.
  Wait w = waitStatus(locality, reg::kDataAvail, duration, deadlineCapOf(durationClass));
  if (w == Wait::Stopped) {
    finish(locality);
    return tcm::kStatusCancelled;
  }
  if (w == Wait::TimedOut) {
    writeSyntheticAnswer(answer, kRcNoAnswer);
    finish(locality);
    return tcm::kStatusSuccess;
  }
  s = readAnswer(locality, answer, answerLimit, answerLength);
  // finish() runs whatever readAnswer returned, so the chip is always left idle with the locality
  // given back.
  finish(locality);
  return s;
}

}  // namespace tcmdrv
