/*
 * Runs the driver core as the simulator's request handler. The constructor probes the device,
 * starts a real worker thread and reads the chip's timings, and the destructor removes the device.
 * handle copies each IoRequest into a core Request over a local buffer and blocks on completion
 * whenever the core returns pending.
 */
#include "tcmdrv/simulated_driver.h"

#include <algorithm>

#include "tcm/driver_status.h"

namespace tcmdrv {

// services_ and registers_ are declared before core_, so both are built before core_ takes
// references to them.
SimulatedDriver::SimulatedDriver(tcmsim::TisWindow& window, bool callerIsAdmin)
    : services_(NativeKernelServices::Worker::Thread), registers_(window), core_(services_, registers_),
      admin_(callerIsAdmin) {
  core_.probe();
  core_.startWorker();
  core_.readChipTimings();
}

SimulatedDriver::~SimulatedDriver() { core_.remove(); }

tcmsim::IoCompletion SimulatedDriver::handle(const tcmsim::IoRequest& request) {
  // Buffered I/O: one system buffer of the larger of the two lengths serves both directions.
  tcm::Bytes buffer(std::max<size_t>(request.input.size(), request.outputCapacity));
  std::copy(request.input.begin(), request.input.end(), buffer.begin());
  // The buffer and this state live on the stack. They outlive the request because handle waits for
  // its completion before returning.
  NativeRequest state;
  Request r;
  r.code = request.code;
  r.buffer = buffer.data();
  r.inputLength = static_cast<uint32_t>(request.input.size());
  r.outputLength = request.outputCapacity;
  r.callerIsAdmin = admin_;
  NativeKernelServices::attach(r, state);

  tcmsim::IoCompletion completion;
  completion.status = core_.deviceControl(r);
  if (completion.status == tcm::kStatusPending) {
    services_.waitCompleted(r);
    // For a pending request the final status is the one its completion stored, not the dispatch
    // status.
    completion.status = state.status;
  }
  if (!tcm::statusIsError(completion.status)) {
    // Output is capped at the caller's capacity: information 14 with capacity 2048 returns 14
    // bytes. An error status returns no output.
    uint32_t n = std::min(r.information, r.outputLength);
    completion.output.assign(buffer.begin(), buffer.begin() + n);
  }
  return completion;
}

void SimulatedDriver::powerTransition(tcmsim::PowerState state) {
  // Each simulated state maps to one core power state, and any other value sends nothing.
  switch (state) {
    case tcmsim::PowerState::Working: core_.power(kPowerWorking); break;
    case tcmsim::PowerState::Sleeping: core_.power(kPowerSleeping3); break;
    case tcmsim::PowerState::Hibernating: core_.power(kPowerHibernate); break;
  }
}

}  // namespace tcmdrv
