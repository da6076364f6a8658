// What the driver's portable core needs from the system around it: a register window and a few
// kernel services. The Windows kernel shell implements both over the mapped window and the
// kernel's primitives; the simulator and the tests implement them natively.
//
// This header and the core are freestanding C++: no exceptions, no RTTI, no standard library
// beyond <cstdint>/<cstddef>, no allocation.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tcmdrv {

using Status = uint32_t;  // NTSTATUS value, see tcm/driver_status.h

// The chip's register window: 0x5000 bytes, five localities of 4 KiB. Offsets and widths are
// checked by the core before they get here: width is 1, 2 or 4 and the access lies inside.
class RegisterWindow {
 public:
  virtual uint32_t read(uint32_t offset, uint32_t width) = 0;
  virtual void write(uint32_t offset, uint32_t width, uint32_t value) = 0;

 protected:
  ~RegisterWindow() = default;
};

// One device request as the core sees it. The system owns the storage and keeps it alive until
// the core completes the request; `buffer` holds max(inputLength, outputLength) bytes and serves
// both directions (buffered I/O).
struct Request {
  uint32_t code = 0;
  uint8_t* buffer = nullptr;
  uint32_t inputLength = 0;
  uint32_t outputLength = 0;
  bool callerIsAdmin = false;
  void* system = nullptr;  // the system's own request (the IRP in the kernel)

  // Owned by the core while the request is queued.
  uint32_t information = 0;
  Request* next = nullptr;
  Request* prev = nullptr;
  uint8_t queue = 0;
};

class KernelServices {
 public:
  // The queue lock guards both request queues (a spin lock in the kernel). Short holds only.
  virtual void acquireQueueLock() = 0;
  virtual void releaseQueueLock() = 0;

  // The chip lock keeps one command in the FIFO at a time: the worker, the power path and the
  // start-up probe take it around a whole command. May block for the length of a command.
  virtual void acquireChipLock() = 0;
  virtual void releaseChipLock() = 0;

  // The worker's counting semaphore.
  virtual void signalWorker() = 0;
  virtual void waitForWork() = 0;

  // The worker thread: started once; waitWorkerExit returns true when the thread has ended
  // within the limit (100-ns units).
  virtual bool startWorker(void (*entry)(void*), void* context) = 0;
  virtual bool waitWorkerExit(uint64_t limit100ns) = 0;

  // Relative delay of `units` × 100 ns and a monotonic clock in 100-ns units.
  virtual void delay(uint32_t units) = 0;
  virtual uint64_t now() = 0;

  // Cancellation of queued requests, called with the queue lock held.
  // armCancel marks the request pending and cancelable; false means it was cancelled before it
  // could be armed and the core completes it. disarmCancel makes it no longer cancelable; false
  // means the cancel routine has already claimed it and will call DriverCore::cancel.
  virtual bool armCancel(Request& r) = 0;
  virtual bool disarmCancel(Request& r) = 0;

  // Completes a request whose dispatch returned pending. Called exactly once per such request,
  // never with the queue lock held.
  virtual void complete(Request& r, Status status) = 0;

  virtual void debugPrint(const char* text) = 0;

 protected:
  ~KernelServices() = default;
};

}  // namespace tcmdrv
