// The driver core's kernel services on Linux: locks and the worker's semaphore are the standard
// library's, the clock is virtual. A delay only advances the clock (by the units asked for, or by
// a whole clock tick when one is set, as a kernel delay lasts), and is counted, so waits of the
// FIFO protocol are exact and take no real time. Used by the simulator and by the core's tests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tcmdrv/driver_core.h"
#include "tcmdrv/kernel.h"

namespace tcmdrv {

// The system's side of one request: its completion and its cancel routine.
struct NativeRequest {
  std::atomic<bool> cancelRoutineSet{false};
  std::atomic<bool> cancelRequested{false};
  int completions = 0;
  uint64_t sequence = 0;  // order of completion among all requests, from 1
  Status status = 0;
  bool done = false;
};

class NativeKernelServices final : public KernelServices {
 public:
  enum class Worker { Thread, Manual };  // Manual: the tests call DriverCore::workerStep themselves
  explicit NativeKernelServices(Worker worker = Worker::Thread) : workerMode_(worker) {}
  ~NativeKernelServices();
  NativeKernelServices(const NativeKernelServices&) = delete;
  NativeKernelServices& operator=(const NativeKernelServices&) = delete;

  // KernelServices
  void acquireQueueLock() override { queueLock_.lock(); }
  void releaseQueueLock() override { queueLock_.unlock(); }
  void acquireChipLock() override { chipLock_.lock(); }
  void releaseChipLock() override { chipLock_.unlock(); }
  void signalWorker() override;
  void waitForWork() override;
  bool startWorker(void (*entry)(void*), void* context) override;
  bool waitWorkerExit(uint64_t limit100ns) override;
  void delay(uint32_t units) override;
  uint64_t now() override { return clock_.load(); }
  bool armCancel(Request& r) override;
  bool disarmCancel(Request& r) override;
  void complete(Request& r, Status status) override;
  void debugPrint(const char* text) override;

  // Requests: attach the system's state before dispatch, wait for the completion of a pending one.
  static void attach(Request& r, NativeRequest& state) { r.system = &state; }
  void waitCompleted(Request& r);

  // The system cancelling a request, whole or in its two halves: claiming the cancel routine
  // (IoCancelIrp) and the routine running (which calls into the core).
  void cancel(DriverCore& core, Request& r);
  bool claimCancel(Request& r);

  // Delays: a tick of 0 makes each delay last exactly the units asked for.
  void setTick(uint64_t tick100ns) { tick_ = tick100ns; }
  void setDelayHook(std::function<void(uint64_t calls)> hook);
  uint64_t delayCalls() const { return delayCalls_.load(); }
  uint64_t delayUnits() const { return delayUnits_.load(); }
  void resetDelays();
  std::vector<std::string> debugLines() const;

 private:
  static NativeRequest& state(Request& r) { return *static_cast<NativeRequest*>(r.system); }

  Worker workerMode_;
  std::mutex queueLock_;
  std::mutex chipLock_;
  mutable std::mutex mu_;  // semaphore, completions, worker exit, debug lines
  std::condition_variable cv_;
  uint64_t semaphore_ = 0;
  uint64_t completed_ = 0;
  bool workerExited_ = false;
  std::thread worker_;
  std::atomic<uint64_t> clock_{0};
  std::atomic<uint64_t> delayCalls_{0};
  std::atomic<uint64_t> delayUnits_{0};
  std::atomic<uint64_t> tick_{0};
  std::function<void(uint64_t)> delayHook_;
  std::vector<std::string> debug_;
};

}  // namespace tcmdrv
