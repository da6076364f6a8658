// The core's side of the seam: KernelServices and RegisterWindow over the shell's TcmOs*
// functions, and the TcmCore* entry points the shell calls. Freestanding: no kernel headers,
// no standard library, no exceptions; objects live in storage the shell provides.
#include <new>

#include "chipdrv_bridge.h"
#include "tcm/driver_status.h"
#include "tcmdrv/driver_core.h"

namespace {

using tcmdrv::DriverCore;
using tcmdrv::Request;
using tcmdrv::Status;

class KernelBridge final : public tcmdrv::KernelServices, public tcmdrv::RegisterWindow {
 public:
  explicit KernelBridge(void* os) : os_(os) {}

  void acquireQueueLock() override { TcmOsAcquireQueueLock(os_); }
  void releaseQueueLock() override { TcmOsReleaseQueueLock(os_); }
  void acquireChipLock() override { TcmOsAcquireChipLock(os_); }
  void releaseChipLock() override { TcmOsReleaseChipLock(os_); }
  void signalWorker() override { TcmOsSignalWorker(os_); }
  void waitForWork() override { TcmOsWaitForWork(os_); }
  bool startWorker(void (*entry)(void*), void* context) override { return TcmOsStartWorker(os_, entry, context) != 0; }
  bool waitWorkerExit(uint64_t limit) override { return TcmOsWaitWorkerExit(os_, limit) != 0; }
  void delay(uint32_t units) override { TcmOsDelay(units); }
  uint64_t now() override { return TcmOsNow(); }
  bool armCancel(Request& r) override { return TcmOsArmCancel(r.system) != 0; }
  bool disarmCancel(Request& r) override { return TcmOsDisarmCancel(r.system) != 0; }
  void complete(Request& r, Status status) override { TcmOsComplete(os_, r.system, &r, status, r.information); }
  void debugPrint(const char* text) override { TcmOsDebugPrint(text); }

  uint32_t read(uint32_t offset, uint32_t width) override { return TcmOsReadRegister(os_, offset, width); }
  void write(uint32_t offset, uint32_t width, uint32_t value) override { TcmOsWriteRegister(os_, offset, width, value); }

 private:
  void* os_;
};

struct CoreBox {
  explicit CoreBox(void* os) : bridge(os), core(bridge, bridge) {}
  KernelBridge bridge;
  DriverCore core;
};

DriverCore& coreOf(void* core) { return static_cast<CoreBox*>(core)->core; }

}  // namespace

extern "C" {

// Called only through a vtable slot of an abstract class, which never happens.
void __cxa_pure_virtual() { TcmOsHalt(); }

unsigned long long TcmCoreStorageSize(void) { return sizeof(CoreBox); }
unsigned long long TcmCoreRequestSize(void) { return sizeof(Request); }

void* TcmCoreCreate(void* storage, void* os) { return new (storage) CoreBox(os); }
void TcmCoreProbe(void* core) { coreOf(core).probe(); }
int TcmCoreStartWorker(void* core) { return coreOf(core).startWorker() == 0; }
void TcmCoreReadChipTimings(void* core) { coreOf(core).readChipTimings(); }

unsigned int TcmCoreDeviceControl(void* core, void* request, unsigned int code, void* buffer, unsigned int inputLength,
                                  unsigned int outputLength, int callerIsAdmin, void* irp, unsigned int* information) {
  Request* r = new (request) Request();
  r->code = code;
  r->buffer = static_cast<uint8_t*>(buffer);
  r->inputLength = buffer ? inputLength : 0;
  r->outputLength = buffer ? outputLength : 0;
  r->callerIsAdmin = callerIsAdmin != 0;
  r->system = irp;
  Status s = coreOf(core).deviceControl(*r);
  // A pending request may already be completed and freed by the worker: not touched again.
  *information = s == tcm::kStatusPending ? 0 : r->information;
  return s;
}

void TcmCoreCancel(void* core, void* request) { coreOf(core).cancel(*static_cast<Request*>(request)); }
void TcmCorePower(void* core, unsigned int systemState) { coreOf(core).power(systemState); }
int TcmCoreRemove(void* core, unsigned long long limit100ns) { return coreOf(core).remove(limit100ns) ? 1 : 0; }

}  // extern "C"
