// The chip's register window as the kernel driver sees it: five localities of 4 KiB, each with
// the access, interrupt, status, burst-count and data-FIFO registers of the FIFO interface.
// Complete commands received through the FIFO are executed by a CommandEngine; its answer is
// read back through the same FIFO.
//
// The model keeps the command-ready / reception / execution / completion state machine the
// driver relies on, counts every poll of the registers the driver waits on, and lets tests and
// the control channel inject the faults of a misbehaving chip. Thread-safe: the driver's worker,
// callers of the register requests, the power path and the control channel may all use it.
#pragma once

#include <cstdint>
#include <mutex>

#include "tcm/bytes.h"
#include "tcmsim/interfaces.h"

namespace tcmsim {

class TisWindow {
 public:
  // Layout
  static constexpr uint32_t kLocalitySize = 0x1000;
  static constexpr uint32_t kLocalities = 5;
  static constexpr uint32_t kWindowSize = kLocalitySize * kLocalities;
  static constexpr uint32_t kFifoCapacity = 4096;  // bytes of one command or answer

  // Register offsets within a locality
  static constexpr uint32_t kAccess = 0x00;
  static constexpr uint32_t kIntEnable = 0x08;  // 4 bytes, little-endian; bit 31 = global enable
  static constexpr uint32_t kIntVector = 0x0C;
  static constexpr uint32_t kIntStatus = 0x10;  // write 1 to clear
  static constexpr uint32_t kStatus = 0x18;
  static constexpr uint32_t kBurstCount = 0x19;  // 2 bytes, little-endian
  static constexpr uint32_t kDataFifo = 0x24;
  static constexpr uint32_t kDidVid = 0xF00;

  // Access register bits
  static constexpr uint8_t kAccessValid = 0x80;
  static constexpr uint8_t kAccessActive = 0x20;  // read: this locality is active; write 1: relinquish
  static constexpr uint8_t kAccessPending = 0x04;  // another locality waits for use
  static constexpr uint8_t kAccessRequestUse = 0x02;

  // Status register bits
  static constexpr uint8_t kStsValid = 0x80;
  static constexpr uint8_t kCommandReady = 0x40;
  static constexpr uint8_t kGo = 0x20;
  static constexpr uint8_t kDataAvail = 0x10;
  static constexpr uint8_t kExpect = 0x08;
  static constexpr uint8_t kResponseRetry = 0x02;

  static constexpr uint32_t kChipId = 0x00011A5Au;  // device and vendor id of the simulated chip

  enum class State { Idle, Ready, Reception, Execution, Completion };

  // Faults of a misbehaving chip. Every field off is a healthy chip.
  struct Faults {
    bool refuseLocality = false;       // requests for use are never granted
    bool neverCommandReady = false;    // the chip stays busy: command ready never shows
    bool neverExpect = false;          // expect is never raised while receiving
    bool noAnswer = false;             // the command executes but data-available never rises
    bool garbageAnswer = false;        // the engine's answer is replaced by garbageBytes
    bool noBurstWhileReading = false;  // burst count reads 0 while the answer waits
    uint32_t answerDelayPolls = 0;     // status polls during execution before the answer is ready
    uint16_t burstMax = 64;            // largest burst count the chip reports
    tcm::Bytes garbageBytes = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};
  };

  // Register polls, summed over the localities.
  struct Counters {
    uint64_t accessReads = 0;
    uint64_t statusReads = 0;
    uint64_t executionPolls = 0;  // status reads while a command executes
    uint64_t burstReads = 0;      // reads starting at the burst-count register
    uint64_t fifoReads = 0;       // bytes read from the data FIFO
    uint64_t fifoWrites = 0;      // bytes written to the data FIFO
    uint64_t commands = 0;        // commands handed to the engine
  };

  explicit TisWindow(CommandEngine& engine);

  // One register access of 1, 2 or 4 bytes at an offset of the window, little-endian like the
  // bus. Accesses that leave the window or have another width read as all ones and write nothing.
  uint32_t read(uint32_t offset, uint32_t width);
  void write(uint32_t offset, uint32_t width, uint32_t value);

  void setFaults(const Faults& faults);
  Faults faults() const;
  Counters counters() const;
  void resetCounters();

  // A power cycle: no locality, every locality idle, interrupt registers cleared. Faults stay.
  void reset();

  int activeLocality() const;  // -1 when none
  State state() const;
  uint32_t interruptEnable(uint32_t locality) const;
  tcm::Bytes lastCommand() const;

 private:
  struct Locality {
    uint8_t intEnable[4] = {};
    uint8_t intVector = 0;
    uint8_t intStatus = 0;
    bool pending = false;
  };

  uint8_t readByte(uint32_t locality, uint32_t reg);
  void writeByte(uint32_t locality, uint32_t reg, uint8_t value);
  uint8_t accessValue(uint32_t locality) const;
  uint8_t statusValue();
  uint16_t burstCount() const;
  bool expecting() const;
  void writeAccess(uint32_t locality, uint8_t value);
  void writeStatus(uint8_t value);
  void writeFifo(uint8_t value);
  uint8_t readFifo();
  void execute();
  void grantNextPending();
  void abortCommand();

  CommandEngine& engine_;
  mutable std::mutex mu_;
  Faults faults_;
  Counters counters_;
  Locality loc_[kLocalities];
  int active_ = -1;
  State state_ = State::Idle;
  tcm::Bytes command_;
  tcm::Bytes lastCommand_;
  tcm::Bytes answer_;
  size_t answerPos_ = 0;
  uint32_t executionPolls_ = 0;
  uint8_t executingLocality_ = 0;
};

}  // namespace tcmsim
