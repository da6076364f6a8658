#include "driver_handler.h"

#include "tcm/ioctl.h"

namespace tcmsim {

DriverHandler::DriverHandler(FaultyEngine& chip, FaultPlan& faults)
    : faults_(faults), window_(chip), driver_(window_, /*callerIsAdmin=*/true) {}

IoCompletion DriverHandler::handle(const IoRequest& request) {
  // A refused locality is a property of the register window for the length of one command.
  bool refuse = tcm::transmitLocality(request.code) >= 0 && faults_.take(Fault::RefuseLocality);
  if (!refuse) return driver_.handle(request);
  TisWindow::Faults normal = window_.faults(), refusing = normal;
  refusing.refuseLocality = true;
  window_.setFaults(refusing);
  IoCompletion done = driver_.handle(request);
  window_.setFaults(normal);
  return done;
}

}  // namespace tcmsim
