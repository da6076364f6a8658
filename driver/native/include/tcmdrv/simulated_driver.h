// The kernel driver's core as the simulator's request handler:
//   endpoint --IoRequest--> SimulatedDriver (DriverCore, worker thread) --registers--> TisWindow
//   --complete command--> CommandEngine
// It starts like the driver's device (probe, worker, the chip's time-outs and durations) and
// stops like its removal. handle() blocks until the request is completed, as the device driver
// library's synchronous request does.
#pragma once

#include "tcmdrv/driver_core.h"
#include "tcmdrv/native_services.h"
#include "tcmsim/interfaces.h"
#include "tcmsim/tis_window.h"

namespace tcmdrv {

// RegisterWindow over the simulated chip.
class TisRegisters final : public RegisterWindow {
 public:
  explicit TisRegisters(tcmsim::TisWindow& window) : window_(window) {}
  uint32_t read(uint32_t offset, uint32_t width) override { return window_.read(offset, width); }
  void write(uint32_t offset, uint32_t width, uint32_t value) override { window_.write(offset, width, value); }

 private:
  tcmsim::TisWindow& window_;
};

class SimulatedDriver final : public tcmsim::RequestHandler {
 public:
  // callerIsAdmin: whether requests come from an administrator (register access and
  // localities 1-4 are refused otherwise).
  explicit SimulatedDriver(tcmsim::TisWindow& window, bool callerIsAdmin = false);
  ~SimulatedDriver() override;
  SimulatedDriver(const SimulatedDriver&) = delete;
  SimulatedDriver& operator=(const SimulatedDriver&) = delete;

  tcmsim::IoCompletion handle(const tcmsim::IoRequest& request) override;
  void powerTransition(tcmsim::PowerState state) override;

  void setCallerIsAdmin(bool admin) { admin_ = admin; }
  DriverCore& core() { return core_; }
  NativeKernelServices& services() { return services_; }

 private:
  NativeKernelServices services_;
  TisRegisters registers_;
  DriverCore core_;
  std::atomic<bool> admin_;
};

}  // namespace tcmdrv
