/*
 * Drives the chip behind a register window and serves the device's control requests. probe()
 * programs the interrupt registers and only then sets active_, which deviceControl() checks first.
 * Register and parameter requests run at once in the caller's context. Transmit and cancel
 * requests go on two linked queues guarded by the OS queue lock, and the worker thread drains
 * them: each worker step runs one command through fifo_ under the chip lock and then completes
 * every queued cancel. remove() clears active_, raises stop_ to end the worker and any waits in
 * progress, and cancels whatever is still queued.
 */
#include "tcmdrv/driver_core.h"

#include "tcm/driver_status.h"
#include "tcm/ioctl.h"
#include "tcm/ordinals.h"

namespace tcmdrv {

namespace {

// Nine host-order u32 fields, 9 × 4 = 36: write offset, write length, write data, read offset,
// read length, mask, expected, delay and timeout, in the order executePoll reads them.
constexpr uint32_t kPollRecordSize = 36;
// This is also the answer limit passed to transmit, so readAnswer refuses any internal answer
// whose size field is above 32.
constexpr uint32_t kInternalAnswerSize = 32;
constexpr uint64_t kPollSleepSlice100ns = 1000000;  // 100 ms: removal never waits longer for a poll

// For example, the bytes 00 00 00 16 give 22, as in a GetCapability command's size field.
uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Both writers return the position after the bytes written, so buildInternalCommand can chain
// them.
uint8_t* putBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
  return p + 2;
}
uint8_t* putBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
  return p + 4;
}

// Control-code buffers carry host-order integers.
uint32_t hostU32(const uint8_t* p) {
  uint32_t v;
  // memcpy has no alignment requirement, so fields at any offset of a request buffer (p + 4, p +
  // 28) can be read.
  __builtin_memcpy(&v, p, 4);
  return v;
}
void putHostU32(uint8_t* p, uint32_t v) { __builtin_memcpy(p, &v, 4); }

// Register bytes as they lie in the window: the lowest address first.
uint32_t registerValue(const uint8_t* p, uint32_t width) {
  uint32_t v = 0;
  // For example, the bytes 34 12 with width 2 give 0x1234.
  for (uint32_t i = 0; i < width; ++i) v |= uint32_t{p[i]} << (8 * i);
  return v;
}
void putRegisterValue(uint8_t* p, uint32_t width, uint32_t v) {
  for (uint32_t i = 0; i < width; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool validWidth(uint32_t width) { return width == 1 || width == 2 || width == 4; }

// The sum is taken in 64 bits, so an offset such as 0xFFFFFFFF with width 4 gives 0x100000003 and
// is refused instead of wrapping to a small value.
bool insideWindow(uint32_t offset, uint32_t width) {
  return uint64_t{offset} + uint64_t{width} <= uint64_t{tcm::kTcmWindowSize};
}

// Acquire loads pair with release stores, so a thread that sees active_ or stop_ change also sees
// the writes made before that change.
uint32_t load(const volatile uint32_t& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }
void store(volatile uint32_t& v, uint32_t x) { __atomic_store_n(&v, x, __ATOMIC_RELEASE); }

// The answer of a capability request: tag 00C4, its own size equal to what was read, return code
// 0, and a response of at least `count` u32 values. Zero values are not taken.
void takeCapabilityValues(const uint8_t* answer, uint32_t length, uint32_t count, uint32_t* const out[]) {
  // Fourteen bytes of header (tag 2, size 4, return code 4, response size 4) come before the
  // values; with four values at least 30 bytes must have been read.
  uint32_t needed = 14 + 4 * count;
  if (length < needed || be16(answer) != 0x00C4 || be32(answer + 2) != length || be32(answer + 6) != 0) return;
  uint32_t responseSize = be32(answer + 10);
  // length is at least 14 here, so length - 14 cannot wrap; the response must hold every value and
  // must fit in the bytes actually read.
  if (responseSize < 4 * count || responseSize > length - 14) return;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t v = be32(answer + 14 + 4 * i);
    // A value of zero leaves the default that readChipTimings set just before.
    if (v != 0) *out[i] = v;
  }
}

}  // namespace

// Every command starts with tag 00C1, its total size and its ordinal (10 bytes). Capability
// requests add three u32 (area, a sub-size of 4, the property) to make 22, and Startup adds a u16
// to make 12, which is 1 for StartupClear and 2 otherwise. out must hold 22 bytes.
uint32_t buildInternalCommand(InternalCommand which, uint8_t* out) {
  uint32_t ordinal = 0;
  uint32_t size = 10;
  switch (which) {
    case InternalCommand::TisTimeouts:
    case InternalCommand::Durations: ordinal = tcm::TCM_ORD_GetCapability; size = 22; break;
    case InternalCommand::SaveState: ordinal = tcm::TCM_ORD_SaveState; break;
    case InternalCommand::StartupClear:
    case InternalCommand::StartupState: ordinal = tcm::TCM_ORD_Startup; size = 12; break;
    case InternalCommand::SelfTest: ordinal = tcm::TCM_ORD_SelfTestFull; break;
    case InternalCommand::ContinueSelfTest: ordinal = tcm::TCM_ORD_ContinueSelfTest; break;
    case InternalCommand::TestResult: ordinal = tcm::TCM_ORD_GetTestResult; break;
  }
  uint8_t* p = putBe16(out, 0x00C1);
  p = putBe32(p, size);
  p = putBe32(p, ordinal);
  if (size == 22) {
    p = putBe32(p, kCapAreaProperty);
    p = putBe32(p, 4);
    putBe32(p, which == InternalCommand::TisTimeouts ? kCapTisTimeouts : kCapDurations);
  } else if (size == 12) {
    putBe16(p, which == InternalCommand::StartupClear ? 1 : 2);
  }
  return size;
}

DriverCore::DriverCore(KernelServices& os, RegisterWindow& window)
    : os_(os), window_(window), fifo_(os, window, timings_, stop_) {}

// ---- start-up ------------------------------------------------------------------------------------

void DriverCore::probe() {
  // Interrupt enable with its global bit (the top byte's 0x80) left clear: no interrupt is
  // connected, and an enabled line nobody acknowledges could storm.
  window_.write(reg::kIntEnableTop, 1, 0x00);
  window_.write(reg::kIntEnable, 1, 0x0D);
  window_.write(reg::kIntVector, 1, 5);
  window_.write(reg::kIntStatus, 1, 0x87);
  // active_ is set only after the interrupt registers are written, so deviceControl refuses
  // requests until probing is done.
  store(active_, 1);
}

// workerStarted_ makes a second call a no-op, and remove() uses it to know whether there is a
// worker to wait for.
Status DriverCore::startWorker() {
  if (workerStarted_) return tcm::kStatusSuccess;
  if (!os_.startWorker(&DriverCore::workerEntry, this)) return tcm::kStatusNoSuchDevice;
  workerStarted_ = true;
  return tcm::kStatusSuccess;
}

void DriverCore::readChipTimings() {
  // Reset first, so that a failed or partial answer leaves the defaults instead of older values.
  timings_ = Timings{};
  uint8_t answer[kInternalAnswerSize];
  uint32_t length = 0;
  // The two requests are independent: if one fails, the other can still fill in its values.
  if (sendInternal(InternalCommand::TisTimeouts, answer, length) == tcm::kStatusSuccess) {
    uint32_t* const out[] = {&timings_.timeoutA, &timings_.timeoutB, &timings_.timeoutC, &timings_.timeoutD};
    takeCapabilityValues(answer, length, 4, out);
  }
  if (sendInternal(InternalCommand::Durations, answer, length) == tcm::kStatusSuccess) {
    uint32_t* const out[] = {&timings_.durationShort, &timings_.durationMedium, &timings_.durationLong};
    takeCapabilityValues(answer, length, 3, out);
  }
}

Status DriverCore::sendInternal(InternalCommand which, uint8_t* answer, uint32_t& answerLength) {
  uint8_t command[22];
  uint32_t length = buildInternalCommand(which, command);
  os_.acquireChipLock();
  // Internal commands always use locality 0, and the chip lock keeps them from interleaving with
  // executeTransmit.
  Status s = fifo_.transmit(0, command, length, answer, kInternalAnswerSize, answerLength);
  os_.releaseChipLock();
  return s;
}

// ---- dispatch ------------------------------------------------------------------------------------

Status DriverCore::deviceControl(Request& r) {
  r.information = 0;
  // Once remove() has cleared active_, every new request is refused.
  if (!load(active_)) return tcm::kStatusDeletePending;
  int locality = tcm::transmitLocality(r.code);
  // A locality of 0 is open to every caller; higher localities need an admin caller.
  if (locality >= 0) {
    if (locality > 0 && !r.callerIsAdmin) return tcm::kStatusAccessDenied;
    // Transmits never run in the caller's context; the worker runs them and completes the request.
    return queueRequest(kCommands, r);
  }
  switch (r.code) {
    case tcm::IOCTL_TCM_READ_REGISTER:
    case tcm::IOCTL_TCM_WRITE_REGISTER:
    case tcm::IOCTL_TCM_POLL_REGISTER:
      if (!r.callerIsAdmin) return tcm::kStatusAccessDenied;
      // Register access runs at once, without queueing and without the chip lock.
      return execute(r);
    case tcm::IOCTL_TCM_SET_PARAMETER: return execute(r);
    case tcm::IOCTL_TCM_CANCEL: return queueRequest(kCancels, r);
    case tcm::IOCTL_TCM_CANCEL_ALL:
      // Queued commands and cancels are cancelled first; the CANCEL_ALL request itself is then
      // queued, so the worker completes it with success through completeCancels.
      cancelAllQueued();
      return queueRequest(kCancels, r);
    default: return tcm::kStatusInvalidDeviceRequest;
  }
}

// Both deviceControl (for immediate codes) and workerStep (for queued transmits) call this.
Status DriverCore::execute(Request& r) {
  r.information = 0;
  int locality = tcm::transmitLocality(r.code);
  if (locality >= 0) return executeTransmit(r, static_cast<uint32_t>(locality));
  switch (r.code) {
    case tcm::IOCTL_TCM_READ_REGISTER: return executeRead(r);
    case tcm::IOCTL_TCM_WRITE_REGISTER: return executeWrite(r);
    case tcm::IOCTL_TCM_POLL_REGISTER: return executePoll(r);
    case tcm::IOCTL_TCM_SET_PARAMETER: return executeSetParameter(r);
    default: return tcm::kStatusInvalidDeviceRequest;
  }
}

Status DriverCore::executeTransmit(Request& r, uint32_t locality) {
  // Both sides must hold at least a synthetic answer, because transmit can write one into the
  // buffer whatever the command was.
  if (r.inputLength < kSyntheticAnswerSize || r.outputLength < kSyntheticAnswerSize)
    return tcm::kStatusInvalidBufferSize;
  // A command must say its own length: the chip reads exactly that many bytes.
  if (r.inputLength <= kMaxCommandSize && be32(r.buffer + 2) != r.inputLength) return tcm::kStatusInvalidParameter;
  uint32_t answerLength = 0;
  os_.acquireChipLock();
  // The command and its answer share r.buffer, so the answer overwrites the command.
  Status s = fifo_.transmit(locality, r.buffer, r.inputLength, r.buffer, r.outputLength, answerLength);
  os_.releaseChipLock();
  if (s == tcm::kStatusSuccess) r.information = answerLength;
  return s;
}

Status DriverCore::executeRead(Request& r) {
  // The input is a 4-byte offset; the output length is the access width, and the value read is
  // written back over the offset.
  if (r.inputLength != 4 || !validWidth(r.outputLength)) return tcm::kStatusInvalidBufferSize;
  uint32_t offset = hostU32(r.buffer);
  if (!insideWindow(offset, r.outputLength)) return tcm::kStatusAccessViolation;
  putRegisterValue(r.buffer, r.outputLength, window_.read(offset, r.outputLength));
  r.information = r.outputLength;
  return tcm::kStatusSuccess;
}

Status DriverCore::executeWrite(Request& r) {
  // inputLength is checked to be at least 5 before the subtraction, so the width cannot wrap; for
  // example, an input of 6 bytes writes 2 bytes.
  if (r.inputLength < 5 || r.outputLength != 0 || !validWidth(r.inputLength - 4)) return tcm::kStatusInvalidBufferSize;
  uint32_t offset = hostU32(r.buffer);
  uint32_t width = r.inputLength - 4;
  if (!insideWindow(offset, width)) return tcm::kStatusAccessViolation;
  window_.write(offset, width, registerValue(r.buffer + 4, width));
  return tcm::kStatusSuccess;
}

bool DriverCore::sleepMicroseconds(uint64_t microseconds) {
  // The delay unit is 100 ns. For example, 250000 µs is 2,500,000 units, slept as 1,000,000,
  // 1,000,000 and 500,000 with a stop check after each slice; microseconds comes from a u32, so
  // the product cannot overflow.
  uint64_t units = microseconds * 10;
  if (units == 0) units = 1;  // a poll never spins without yielding
  while (units > 0) {
    uint64_t slice = units < kPollSleepSlice100ns ? units : kPollSleepSlice100ns;
    os_.delay(static_cast<uint32_t>(slice));
    units -= slice;
    if (stopping()) return false;
  }
  return true;
}

Status DriverCore::executePoll(Request& r) {
  if (r.inputLength != kPollRecordSize || r.outputLength != 4) return tcm::kStatusInvalidBufferSize;
  const uint8_t* p = r.buffer;
  uint32_t writeOffset = hostU32(p), writeLength = hostU32(p + 4);
  uint8_t writeData[4] = {p[8], p[9], p[10], p[11]};
  uint32_t readOffset = hostU32(p + 12), readLength = hostU32(p + 16);
  uint32_t mask = hostU32(p + 20), expected = hostU32(p + 24);
  uint32_t delayUs = hostU32(p + 28), timeoutUs = hostU32(p + 32);
  // A length of zero turns that step off, and the offset is then not checked.
  if ((writeLength && !validWidth(writeLength)) || (readLength && !validWidth(readLength)))
    return tcm::kStatusInvalidParameter;
  if ((writeLength && !insideWindow(writeOffset, writeLength)) || (readLength && !insideWindow(readOffset, readLength)))
    return tcm::kStatusAccessViolation;

  uint64_t start = os_.now();
  // now() counts 100 ns units, so one microsecond is 10 of them; a timeout of 0 allows exactly one
  // read.
  uint64_t deadline = start + uint64_t{timeoutUs} * 10;
  if (writeLength) window_.write(writeOffset, writeLength, registerValue(writeData, writeLength));
  // 0xFFFFFFFF is left in place only when the deadline passes; a met condition is clamped to at
  // most 0xFFFFFFFE, so the two outcomes can always be told apart.
  uint32_t elapsed = 0xFFFFFFFFu;
  for (;;) {
    // Without a read, the value is 0, so the condition is met at once when expected is 0 and never
    // otherwise.
    uint32_t value = readLength ? window_.read(readOffset, readLength) : 0;
    uint64_t now = os_.now();
    // The condition is tested before the deadline, so a match on the last read still counts as
    // met.
    if ((value & mask) == expected) {
      uint64_t us = (now - start) / 10;
      elapsed = us < 0xFFFFFFFEu ? static_cast<uint32_t>(us) : 0xFFFFFFFEu;
      break;
    }
    if (now >= deadline) break;
    if (!sleepMicroseconds(delayUs)) return tcm::kStatusCancelled;
  }
  putHostU32(r.buffer, elapsed);
  r.information = 4;
  return tcm::kStatusSuccess;
}

Status DriverCore::executeSetParameter(Request& r) {
  if (r.inputLength != 4 || r.outputLength != 0) return tcm::kStatusInvalidBufferSize;
  // The value is only stored; nothing else in this file reads parameter_.
  parameter_ = hostU32(r.buffer);
  return tcm::kStatusSuccess;
}

// ---- queues --------------------------------------------------------------------------------------
//
// A queued request belongs to exactly one party at a time. Whoever takes it out of its queue,
// under the queue lock, completes it: the worker after disarming its cancel routine, the cancel
// routine after the system has claimed it, or cancelAllQueued. A request whose cancel routine
// has been claimed stays queued until that routine unlinks it, so it cannot be completed twice.

void DriverCore::link(Queue q, Request& r) {
  List& l = list(q);
  // r.queue records which list holds the request; unlink() uses it to find the list, and kNone
  // marks a request that is in no list.
  r.queue = q;
  r.next = nullptr;
  r.prev = l.tail;
  if (l.tail) l.tail->next = &r;
  else l.head = &r;
  l.tail = &r;
}

void DriverCore::unlink(Request& r) {
  List& l = list(static_cast<Queue>(r.queue));
  if (r.prev) r.prev->next = r.next;
  else l.head = r.next;
  if (r.next) r.next->prev = r.prev;
  else l.tail = r.prev;
  r.next = r.prev = nullptr;
  r.queue = kNone;
}

Status DriverCore::queueRequest(Queue q, Request& r) {
  // Linking before arming, under one lock, means that a cancel routine that runs as soon as it is
  // armed finds the request queued.
  os_.acquireQueueLock();
  link(q, r);
  bool armed = os_.armCancel(r);
  // When arming fails, the request is taken back out and completed as cancelled after the lock is
  // released.
  if (!armed) unlink(r);
  // Only armed cancel requests are counted; completeCancels resets the count.
  if (armed && q == kCancels) __atomic_add_fetch(&cancelCount_, 1, __ATOMIC_ACQ_REL);
  os_.releaseQueueLock();
  if (!armed) os_.complete(r, tcm::kStatusCancelled);
  else os_.signalWorker();
  // The caller always gets pending, even when the request was already completed on the line above.
  return tcm::kStatusPending;
}

Request* DriverCore::dequeue(Queue q) {
  os_.acquireQueueLock();
  Request* r = list(q).head;
  while (r && !os_.disarmCancel(*r)) r = r->next;  // claimed ones are the cancel routine's
  if (r) unlink(*r);
  os_.releaseQueueLock();
  return r;
}

// This is the cancel routine's side: it completes the request only if it is still queued. A
// request the worker or cancelAllQueued already took has queue set to kNone and is left to them.
void DriverCore::cancel(Request& r) {
  os_.acquireQueueLock();
  bool mine = r.queue != kNone;
  if (mine) unlink(r);
  os_.releaseQueueLock();
  if (mine) {
    r.information = 0;
    os_.complete(r, tcm::kStatusCancelled);
  }
}

void DriverCore::cancelAllQueued() {
  // Claimed requests are chained through their next field into a private stack, so they can be
  // completed after the lock is released, in the reverse of their queued order.
  Request* taken = nullptr;
  os_.acquireQueueLock();
  const Queue queues[] = {kCommands, kCancels};
  for (Queue q : queues) {
    Request* r = list(q).head;
    while (r) {
      Request* next = r->next;
      // A request whose disarm fails belongs to its cancel routine and stays queued for it.
      if (os_.disarmCancel(*r)) {
        unlink(*r);
        r->next = taken;
        taken = r;
      }
      r = next;
    }
  }
  os_.releaseQueueLock();
  while (taken) {
    Request* r = taken;
    taken = r->next;
    r->next = nullptr;
    r->information = 0;
    os_.complete(*r, tcm::kStatusCancelled);
  }
}

uint32_t DriverCore::cancelCount() const { return load(cancelCount_); }

void DriverCore::completeCancels() {
  // The count is cleared before the drain; a cancel queued during the drain is still completed if
  // the drain reaches it.
  __atomic_exchange_n(&cancelCount_, 0, __ATOMIC_ACQ_REL);
  while (Request* c = dequeue(kCancels)) {
    c->information = 0;
    os_.complete(*c, tcm::kStatusSuccess);
  }
}

// ---- worker --------------------------------------------------------------------------------------

bool DriverCore::workerStep() {
  // Each step runs at most one command, then completes every pending cancel, so cancels never wait
  // behind more than one command.
  Request* r = dequeue(kCommands);
  if (r) {
    // Once stopping, a dequeued command is completed as cancelled without touching the chip.
    Status s = stopping() ? tcm::kStatusCancelled : execute(*r);
    if (s != tcm::kStatusSuccess) r->information = 0;
    os_.complete(*r, s);
  }
  completeCancels();
  // true means work was done; workerMain sleeps only after a step that found no command.
  return r != nullptr;
}

void DriverCore::workerMain() {
  while (!stopping()) {
    // The second stopping() check avoids waiting after the stop flag was raised during the step;
    // remove() also signals the worker to end a wait already begun.
    if (!workerStep() && !stopping()) os_.waitForWork();
  }
}

void DriverCore::workerEntry(void* core) { static_cast<DriverCore*>(core)->workerMain(); }

bool DriverCore::remove(uint64_t limit100ns) {
  // The order matters: active_ first, so no new request is accepted; then stop_, so the worker and
  // any Fifo wait or poll sleep end; then the wake-up.
  store(active_, 0);
  store(stop_, 1);
  os_.signalWorker();
  bool ended = !workerStarted_ || os_.waitWorkerExit(limit100ns);
  // Anything still queued, including requests queued while the worker was stopping, is completed
  // as cancelled.
  cancelAllQueued();
  if (!ended) os_.debugPrint("TCM: worker did not stop; register window left mapped\n");
  return ended;
}

// ---- power ---------------------------------------------------------------------------------------

void DriverCore::power(uint32_t systemState) {
  uint8_t answer[kInternalAnswerSize];
  uint32_t length = 0;
  // SaveState is sent only on entry from a state that is neither of these two, so going from
  // sleeping3 to hibernate does not send it again.
  if (systemState == kPowerSleeping3 || systemState == kPowerHibernate) {
    if (lastPowerState_ != kPowerSleeping3 && lastPowerState_ != kPowerHibernate) {
      sendInternal(InternalCommand::SaveState, answer, length);
      lastPowerState_ = systemState;
    }
  } else if (systemState >= kPowerWorking && systemState < kPowerSleeping3) {
    // The chip refuses this when it is already started; nothing depends on the answer.
    sendInternal(InternalCommand::StartupState, answer, length);
    lastPowerState_ = systemState;
  }
}

}  // namespace tcmdrv
