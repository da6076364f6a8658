/*
 * Simulates a chip's memory-mapped register window, split into one block per locality, whose
 * multi-byte accesses are broken into byte accesses and decoded to access, interrupt, identity,
 * status, burst-count and data-FIFO registers. At most one locality is active at a time, and only
 * it can drive the shared command state, which moves from Idle through Ready, Reception and
 * Execution to Completion. Bytes written to the FIFO form a command that is handed to the
 * CommandEngine when go is written, and the answer is then read back through the same FIFO. Faults
 * switch off or distort parts of this handshake, and counters record register traffic for tests.
 * Each public method takes the one mutex, and the private helpers expect it to be held already, so
 * they must never call a public method.
 */
#include "tcmsim/tis_window.h"

#include <algorithm>

namespace tcmsim {

namespace {

// Reads a 16-bit tag and then a 32-bit size from the command header, and returns the size. It
// answers 0 when fewer than six bytes are present.
uint32_t answerSizeField(const tcm::Bytes& b) {
  tcm::Reader r(b);
  uint16_t tag = 0;
  uint32_t size = 0;
  if (!r.u16(tag) || !r.u32(size)) return 0;
  return size;
}

// The data FIFO answers at four consecutive byte addresses, so a 4-byte access moves four FIFO
// bytes.
bool isFifo(uint32_t reg) { return reg >= TisWindow::kDataFifo && reg < TisWindow::kDataFifo + 4; }

}  // namespace

TisWindow::TisWindow(CommandEngine& engine) : engine_(engine) {}

uint32_t TisWindow::read(uint32_t offset, uint32_t width) {
  std::lock_guard<std::mutex> lock(mu_);
  // A bad width or an access past the window's end reads as all ones and has no side effects.
  if ((width != 1 && width != 2 && width != 4) || uint64_t{offset} + width > kWindowSize) return 0xFFFFFFFFu;
  uint32_t locality = offset / kLocalitySize;
  uint32_t reg = offset % kLocalitySize;
  // An access that would cross from one locality's block into the next is refused in the same way.
  if (reg + width > kLocalitySize) return 0xFFFFFFFFu;
  // Counters only count accesses that start exactly at these registers.
  if (reg == kAccess) ++counters_.accessReads;
  if (reg == kStatus) ++counters_.statusReads;
  if (reg == kBurstCount) ++counters_.burstReads;
  uint32_t value = 0;
  // Bytes are assembled little-endian, lowest address first. A 2-byte read at kBurstCount gives
  // burstCount()'s low byte from reg and its high byte from reg+1. Reading status or FIFO bytes
  // changes state, so reads are not pure.
  for (uint32_t i = 0; i < width; ++i) value |= uint32_t{readByte(locality, reg + i)} << (8 * i);
  return value;
}

void TisWindow::write(uint32_t offset, uint32_t width, uint32_t value) {
  std::lock_guard<std::mutex> lock(mu_);
  if ((width != 1 && width != 2 && width != 4) || uint64_t{offset} + width > kWindowSize) return;
  uint32_t locality = offset / kLocalitySize;
  uint32_t reg = offset % kLocalitySize;
  if (reg + width > kLocalitySize) return;
  // Each byte is handed to writeByte in address order, so a 4-byte FIFO write pushes the value's
  // low byte first.
  for (uint32_t i = 0; i < width; ++i) writeByte(locality, reg + i, static_cast<uint8_t>(value >> (8 * i)));
}

uint8_t TisWindow::readByte(uint32_t locality, uint32_t reg) {
  Locality& l = loc_[locality];
  if (reg == kAccess) return accessValue(locality);
  if (reg >= kIntEnable && reg < kIntEnable + 4) return l.intEnable[reg - kIntEnable];
  if (reg == kIntVector) return l.intVector;
  if (reg == kIntStatus) return l.intStatus;
  // Identity bytes come from kChipId, lowest byte at the lowest address.
  if (reg >= kDidVid && reg < kDidVid + 4) return static_cast<uint8_t>(kChipId >> (8 * (reg - kDidVid)));
  bool fifoRegister = reg == kStatus || reg == kBurstCount || reg == kBurstCount + 1 || isFifo(reg);
  // Any register not decoded above reads as 0.
  if (!fifoRegister) return 0;
  // The FIFO registers of a locality that is not active read as all ones.
  if (active_ != static_cast<int>(locality)) return 0xFF;
  if (reg == kStatus) return statusValue();
  if (reg == kBurstCount) return static_cast<uint8_t>(burstCount() & 0xFF);
  if (reg == kBurstCount + 1) return static_cast<uint8_t>(burstCount() >> 8);
  return readFifo();
}

void TisWindow::writeByte(uint32_t locality, uint32_t reg, uint8_t value) {
  Locality& l = loc_[locality];
  if (reg == kAccess) return writeAccess(locality, value);
  if (reg >= kIntEnable && reg < kIntEnable + 4) {
    l.intEnable[reg - kIntEnable] = value;
    return;
  }
  if (reg == kIntVector) {
    // Only the low four bits are kept.
    l.intVector = value & 0x0F;
    return;
  }
  if (reg == kIntStatus) {
    // Writing a one clears that bit, so writing 0x01 to a status of 0x05 leaves 0x04.
    l.intStatus = static_cast<uint8_t>(l.intStatus & ~value);
    return;
  }
  // Status and FIFO writes from a locality that is not active are dropped. Access and interrupt
  // registers stay writable from every locality.
  if (active_ != static_cast<int>(locality)) return;
  if (reg == kStatus) return writeStatus(value);
  if (isFifo(reg)) return writeFifo(value);
}

uint8_t TisWindow::accessValue(uint32_t locality) const {
  // The valid bit is always set. The pending bit reflects requests from the other localities only.
  uint8_t v = kAccessValid;
  if (active_ == static_cast<int>(locality)) v |= kAccessActive;
  if (loc_[locality].pending) v |= kAccessRequestUse;
  for (uint32_t i = 0; i < kLocalities; ++i) {
    if (i != locality && loc_[i].pending) v |= kAccessPending;
  }
  return v;
}

uint8_t TisWindow::statusValue() {
  if (state_ == State::Execution) {
    ++counters_.executionPolls;
    // An engine that gave no answer leaves the chip executing, like a chip that hangs.
    if (!faults_.noAnswer && !answer_.empty() && executionPolls_++ >= faults_.answerDelayPolls)
      state_ = State::Completion;
  }
  uint8_t v = kStsValid;
  if (state_ == State::Ready && !faults_.neverCommandReady) v |= kCommandReady;
  if (state_ == State::Reception && expecting() && !faults_.neverExpect) v |= kExpect;
  if (state_ == State::Completion && answerPos_ < answer_.size()) v |= kDataAvail;
  return v;
}

uint16_t TisWindow::burstCount() const {
  size_t room = 0;
  // In Ready or Reception the burst count is the FIFO room left. In Completion it is the answer
  // still unread. Idle and Execution report 0, and every case is capped at burstMax.
  if (state_ == State::Ready || state_ == State::Reception) room = kFifoCapacity - command_.size();
  if (state_ == State::Completion && !faults_.noBurstWhileReading) room = answer_.size() - answerPos_;
  return static_cast<uint16_t>(std::min<size_t>(room, faults_.burstMax));
}

bool TisWindow::expecting() const {
  // Until the 6-byte header is complete, more bytes are expected unless the FIFO is full.
  if (command_.size() < 6) return command_.size() < kFifoCapacity;
  // With a size field of 10, eight written bytes still expect more and ten do not. A size field
  // smaller than the bytes already written also ends the expectation.
  return command_.size() < answerSizeField(command_) && command_.size() < kFifoCapacity;
}

void TisWindow::writeAccess(uint32_t locality, uint8_t value) {
  // Relinquishing is handled before requesting, so a byte with both bits set gives up the locality
  // and then queues a new request for it.
  if (value & kAccessActive) {
    loc_[locality].pending = false;  // a waiting request is withdrawn
    if (active_ == static_cast<int>(locality)) {
      active_ = -1;
      grantNextPending();
    }
  }
  if (value & kAccessRequestUse) {
    // A request from the already active locality is ignored.
    if (active_ == static_cast<int>(locality)) return;
    loc_[locality].pending = true;
    if (active_ < 0) grantNextPending();
  }
}

void TisWindow::grantNextPending() {
  if (faults_.refuseLocality || active_ >= 0) return;
  // The highest-numbered pending locality wins. While refuseLocality is set, requests stay
  // pending.
  for (int i = kLocalities - 1; i >= 0; --i) {
    if (loc_[i].pending) {
      loc_[i].pending = false;
      active_ = i;
      return;
    }
  }
}

void TisWindow::writeStatus(uint8_t value) {
  if (value & kCommandReady) {
    if (state_ == State::Idle) {
      if (!faults_.neverCommandReady) state_ = State::Ready;
    } else if (state_ != State::Ready) {
      abortCommand();
    }
  }
  // Go only starts a command once expecting() is false. A go written mid-command is ignored.
  if ((value & kGo) && state_ == State::Reception && !expecting()) execute();
  // Response-retry rewinds the answer so it can be read again from its first byte.
  if ((value & kResponseRetry) && state_ == State::Completion) answerPos_ = 0;
}

void TisWindow::abortCommand() {
  command_.clear();
  answer_.clear();
  answerPos_ = 0;
  state_ = faults_.neverCommandReady ? State::Idle : State::Ready;
}

void TisWindow::writeFifo(uint8_t value) {
  // The first FIFO byte written in Ready starts reception. Bytes written in any other state, or
  // beyond capacity, are dropped silently.
  if (state_ == State::Ready && !faults_.neverCommandReady) state_ = State::Reception;
  if (state_ != State::Reception || command_.size() >= kFifoCapacity) return;
  command_.push_back(value);
  ++counters_.fifoWrites;
}

uint8_t TisWindow::readFifo() {
  // Reads outside Completion, or past the answer's end, give 0xFF and leave the answer position
  // where it was.
  if (state_ != State::Completion || answerPos_ >= answer_.size()) return 0xFF;
  ++counters_.fifoReads;
  return answer_[answerPos_++];
}

void TisWindow::execute() {
  ++counters_.commands;
  executingLocality_ = static_cast<uint8_t>(active_);
  // Bytes written past the size field are cut off. With a field of 10 and 12 bytes written, the
  // engine receives the first 10.
  size_t size = std::min<size_t>(command_.size(), answerSizeField(command_));
  tcm::Bytes command(command_.begin(), command_.begin() + static_cast<std::ptrdiff_t>(size));
  // With garbageAnswer set, the engine is not called, and the fault's bytes become the answer.
  answer_ = faults_.garbageAnswer ? faults_.garbageBytes : engine_.execute(executingLocality_, command);
  // An answer longer than the FIFO is truncated to what the FIFO can hold.
  if (answer_.size() > kFifoCapacity) answer_.resize(kFifoCapacity);
  lastCommand_ = command;
  command_ = std::move(command);
  answerPos_ = 0;
  executionPolls_ = 0;
  state_ = State::Execution;
}

void TisWindow::setFaults(const Faults& faults) {
  std::lock_guard<std::mutex> lock(mu_);
  faults_ = faults;
  // Clearing refuseLocality here lets a locality that has been waiting become active at once.
  grantNextPending();
}

TisWindow::Faults TisWindow::faults() const {
  std::lock_guard<std::mutex> lock(mu_);
  return faults_;
}

TisWindow::Counters TisWindow::counters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return counters_;
}

void TisWindow::resetCounters() {
  std::lock_guard<std::mutex> lock(mu_);
  counters_ = Counters{};
}

void TisWindow::reset() {
  std::lock_guard<std::mutex> lock(mu_);
  // Counters and faults survive a reset. Every other piece of state returns to its starting value.
  for (auto& l : loc_) l = Locality{};
  active_ = -1;
  state_ = State::Idle;
  command_.clear();
  answer_.clear();
  lastCommand_.clear();
  answerPos_ = 0;
  executionPolls_ = 0;
}

int TisWindow::activeLocality() const {
  std::lock_guard<std::mutex> lock(mu_);
  return active_;
}

TisWindow::State TisWindow::state() const {
  std::lock_guard<std::mutex> lock(mu_);
  return state_;
}

uint32_t TisWindow::interruptEnable(uint32_t locality) const {
  std::lock_guard<std::mutex> lock(mu_);
  // An out-of-range locality reads as 0 rather than indexing past loc_.
  if (locality >= kLocalities) return 0;
  const uint8_t* e = loc_[locality].intEnable;
  return uint32_t{e[0]} | uint32_t{e[1]} << 8 | uint32_t{e[2]} << 16 | uint32_t{e[3]} << 24;
}

tcm::Bytes TisWindow::lastCommand() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lastCommand_;
}

}  // namespace tcmsim
