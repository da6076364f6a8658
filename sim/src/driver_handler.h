// The simulator's request path through the kernel driver's own core:
//   endpoint --IoRequest--> driver core (worker, FIFO protocol, waits) --registers--> TIS window
//   --command--> chip
// The endpoint's clients are treated as administrators: the data port is enabled only by an
// administrator's setting, and tests use the register and locality codes.
#pragma once

#include "faults.h"
#include "tcmdrv/simulated_driver.h"
#include "tcmsim/tis_window.h"

namespace tcmsim {

class DriverHandler final : public RequestHandler {
 public:
  DriverHandler(FaultyEngine& chip, FaultPlan& faults);
  IoCompletion handle(const IoRequest& request) override;
  void powerTransition(PowerState state) override { driver_.powerTransition(state); }

 private:
  FaultPlan& faults_;
  TisWindow window_;
  tcmdrv::SimulatedDriver driver_;
};

}  // namespace tcmsim
