/*
 * Provides the driver core's kernel services on host threads. One mutex and one condition variable
 * serve three kinds of waiter: the worker's counting semaphore, callers waiting for a request to
 * complete, and waits for the worker to exit. In Thread mode the worker runs on a std::thread. In
 * Manual mode, startWorker and waitWorkerExit do nothing and return true, so the tests drive the
 * worker themselves. delay advances a simulated clock instead of sleeping, then calls an optional
 * hook that tests use to act at a chosen delay. Cancel ownership rests on exchanges of each
 * request's cancelRoutineSet flag: the arm, disarm and claim paths each exchange it to false, so
 * at most one of them sees true.
 */
#include "tcmdrv/native_services.h"

#include <chrono>

namespace tcmdrv {

NativeKernelServices::~NativeKernelServices() {
  // Joining blocks until the entry function returns, so the worker must already have been told to
  // stop.
  if (worker_.joinable()) worker_.join();
}

void NativeKernelServices::signalWorker() {
  std::lock_guard<std::mutex> lock(mu_);
  // The counter keeps a signal sent before the worker waits from being lost. notify_all is used
  // because the same condition variable also wakes completion and exit waiters.
  ++semaphore_;
  cv_.notify_all();
}

void NativeKernelServices::waitForWork() {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate absorbs spurious wakeups, and each return uses up exactly one signal.
  cv_.wait(lock, [&] { return semaphore_ > 0; });
  --semaphore_;
}

bool NativeKernelServices::startWorker(void (*entry)(void*), void* context) {
  if (workerMode_ == Worker::Manual) return true;
  worker_ = std::thread([this, entry, context] {
    entry(context);
    // The flag is set under the lock after entry returns, so waitWorkerExit cannot miss the exit
    // between its check and its wait.
    std::lock_guard<std::mutex> lock(mu_);
    workerExited_ = true;
    cv_.notify_all();
  });
  return true;
}

bool NativeKernelServices::waitWorkerExit(uint64_t limit100ns) {
  if (workerMode_ == Worker::Manual) return true;
  std::unique_lock<std::mutex> lock(mu_);
  // The limit is in 100 ns units, so 10000000 units give a wait of one second.
  bool ended = cv_.wait_for(lock, std::chrono::nanoseconds(limit100ns * 100), [&] { return workerExited_; });
  lock.unlock();
  // On a timeout the thread is left unjoined, so the caller is not blocked past its limit.
  if (ended && worker_.joinable()) worker_.join();
  return ended;
}

void NativeKernelServices::delay(uint32_t units) {
  uint64_t tick = tick_.load();
  // The clock moves by the larger of the request and the tick: with tick 156250, delay(1) adds
  // 156250, and with tick 0 it adds 1. delayUnits_ counts only the requested units.
  clock_ += units > tick ? units : tick;
  delayUnits_ += units;
  uint64_t calls = ++delayCalls_;
  std::function<void(uint64_t)> hook;
  {
    std::lock_guard<std::mutex> lock(mu_);
    hook = delayHook_;
  }
  if (hook) hook(calls);
}

void NativeKernelServices::setDelayHook(std::function<void(uint64_t)> hook) {
  std::lock_guard<std::mutex> lock(mu_);
  delayHook_ = std::move(hook);
}

void NativeKernelServices::resetDelays() {
  // The clock is not reset, only the delay counters.
  delayCalls_ = 0;
  delayUnits_ = 0;
}

// Returns false when a cancel was already requested and this call took the routine back, so the
// caller must cancel the request itself. If claimCancel won the exchange first, the cancel routine
// completes the request and this returns true.
bool NativeKernelServices::armCancel(Request& r) {
  NativeRequest& s = state(r);
  s.cancelRoutineSet = true;
  if (s.cancelRequested && s.cancelRoutineSet.exchange(false)) return false;
  return true;
}

// True means the caller now owns the request. False means a cancel claim got there first.
bool NativeKernelServices::disarmCancel(Request& r) { return state(r).cancelRoutineSet.exchange(false); }

bool NativeKernelServices::claimCancel(Request& r) {
  NativeRequest& s = state(r);
  s.cancelRequested = true;
  return s.cancelRoutineSet.exchange(false);
}

// core.cancel runs only when the routine was still armed, so a request the worker has already
// taken runs to completion.
void NativeKernelServices::cancel(DriverCore& core, Request& r) {
  if (claimCancel(r)) core.cancel(r);
}

void NativeKernelServices::complete(Request& r, Status status) {
  std::lock_guard<std::mutex> lock(mu_);
  NativeRequest& s = state(r);
  // completions lets tests check that a request completes exactly once. sequence records the
  // global order of completions.
  ++s.completions;
  s.sequence = ++completed_;
  s.status = status;
  s.done = true;
  cv_.notify_all();
}

void NativeKernelServices::waitCompleted(Request& r) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return state(r).done; });
}

void NativeKernelServices::debugPrint(const char* text) {
  std::lock_guard<std::mutex> lock(mu_);
  debug_.emplace_back(text);
}

// Returns a copy taken under the lock.
std::vector<std::string> NativeKernelServices::debugLines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return debug_;
}

}  // namespace tcmdrv
