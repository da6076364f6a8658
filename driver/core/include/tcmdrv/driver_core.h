// The kernel driver's portable core: validation and dispatch of every device request, the
// transmit queue with its worker, the cancel queue, the FIFO protocol, the chip's time-outs and
// durations, and the commands sent around sleep and resume. The Windows kernel shell and the
// simulator both run this code; they differ only in the KernelServices and RegisterWindow they
// give it.
//
// Life: construct, probe(), startWorker(), readChipTimings(); requests through deviceControl()
// and power(); remove() at the end. The object must stay alive until remove() has returned true.
#pragma once

#include <cstdint>

#include "tcmdrv/fifo.h"
#include "tcmdrv/kernel.h"

namespace tcmdrv {

// System power states as the power manager numbers them.
constexpr uint32_t kPowerWorking = 1;
constexpr uint32_t kPowerSleeping3 = 4;
constexpr uint32_t kPowerHibernate = 5;
constexpr uint32_t kPowerShutdown = 6;

constexpr uint64_t kWorkerStopLimit100ns = 100000000;  // 10 s

// Capability sub-areas the driver asks the chip for.
constexpr uint32_t kCapAreaProperty = 5;
constexpr uint32_t kCapTisTimeouts = 0x115;
constexpr uint32_t kCapDurations = 0x120;

enum class InternalCommand {
  TisTimeouts,
  Durations,
  SaveState,
  StartupClear,
  StartupState,
  SelfTest,
  ContinueSelfTest,
  TestResult,
};

// Writes the command into out (at least 22 bytes) and returns its length.
uint32_t buildInternalCommand(InternalCommand which, uint8_t* out);

class DriverCore {
 public:
  DriverCore(KernelServices& os, RegisterWindow& window);
  DriverCore(const DriverCore&) = delete;
  DriverCore& operator=(const DriverCore&) = delete;

  // Sets up locality 0's interrupt registers (interrupts stay globally off: the protocol polls)
  // and marks the device active.
  void probe();
  Status startWorker();
  // Replaces the default time-outs and durations by the chip's own, where its answers are sound.
  void readChipTimings();

  // Dispatches one device request. Returns kStatusPending when the core has queued it (it is
  // then completed through KernelServices::complete); any other status completes it at once
  // with r.information bytes of output.
  Status deviceControl(Request& r);
  // The system's cancel routine for a queued request.
  void cancel(Request& r);
  // Completes every queued request of both queues with kStatusCancelled.
  void cancelAllQueued();

  // A set-power or query-power request for a system power state.
  void power(uint32_t systemState);

  // Removal: refuse new requests, stop the worker (a command in progress ends at its next poll),
  // cancel what is queued. True when the worker has ended, so the window may be unmapped.
  bool remove(uint64_t limit100ns = kWorkerStopLimit100ns);

  // The worker thread's body, and one pass of it (the tests drive passes by hand).
  void workerMain();
  bool workerStep();
  static void workerEntry(void* core);

  bool active() const { return active_ != 0; }
  const Timings& timings() const { return timings_; }
  uint32_t parameter() const { return parameter_; }
  uint32_t lastPowerState() const { return lastPowerState_; }
  uint32_t cancelCount() const;

 private:
  enum Queue : uint8_t { kNone = 0, kCommands = 1, kCancels = 2 };
  struct List {
    Request* head = nullptr;
    Request* tail = nullptr;
  };

  Status queueRequest(Queue q, Request& r);
  Request* dequeue(Queue q);
  void link(Queue q, Request& r);
  void unlink(Request& r);
  List& list(Queue q) { return q == kCommands ? commands_ : cancels_; }
  void completeCancels();

  Status execute(Request& r);
  Status executeTransmit(Request& r, uint32_t locality);
  Status executeRead(Request& r);
  Status executeWrite(Request& r);
  Status executePoll(Request& r);
  Status executeSetParameter(Request& r);

  Status sendInternal(InternalCommand which, uint8_t* answer, uint32_t& answerLength);
  bool sleepMicroseconds(uint64_t microseconds);
  bool stopping() const { return stop_ != 0; }

  KernelServices& os_;
  RegisterWindow& window_;
  Timings timings_;
  volatile uint32_t stop_ = 0;
  volatile uint32_t active_ = 0;
  volatile uint32_t cancelCount_ = 0;
  uint32_t parameter_ = 0;
  uint32_t lastPowerState_ = 0;
  bool workerStarted_ = false;
  List commands_;
  List cancels_;
  Fifo fifo_;
};

}  // namespace tcmdrv
