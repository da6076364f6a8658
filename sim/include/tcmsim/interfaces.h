// The seams inside the simulator:
//   TCP endpoint --IoRequest--> RequestHandler (the kernel driver's portable core)
//       --register reads/writes--> TIS FIFO register window model --command--> CommandEngine
// Until the driver core is wired in, the endpoint may use a pass-through RequestHandler that
// hands transmit requests straight to the engine.
#pragma once

#include <cstdint>

#include "tcm/bytes.h"

namespace tcmsim {

// The TCM command engine: one complete command in, one complete answer out.
class CommandEngine {
 public:
  virtual ~CommandEngine() = default;
  virtual tcm::Bytes execute(uint8_t locality, const tcm::Bytes& command) = 0;
};

// One device I/O control request as the device driver library issues it.
struct IoRequest {
  uint32_t code = 0;            // control code
  tcm::Bytes input;             // input buffer
  uint32_t outputCapacity = 0;  // size of the caller's output buffer
};

// Its completion: an NTSTATUS-style status (0 = success) and the bytes returned.
struct IoCompletion {
  uint32_t status = 0;
  tcm::Bytes output;
};

enum class PowerState { Working, Sleeping, Hibernating };

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  virtual IoCompletion handle(const IoRequest& request) = 0;
  // A system power transition as the power manager would announce it to the driver.
  virtual void powerTransition(PowerState) {}
};

}  // namespace tcmsim
