// Faults that tests inject into the simulated chip, shared by the engine decorator, the request
// handler and the endpoint. Each armed fault applies to the next `count` transmit requests.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "tcmsim/interfaces.h"
#include "tcmsim/wire.h"

namespace tcmsim {

class FaultPlan {
 public:
  void arm(Fault f, uint32_t count) {
    std::lock_guard<std::mutex> l(mu_);
    fault_ = count ? f : Fault::None;
    count_ = count;
  }
  void clear() { arm(Fault::None, 0); }
  // Consumes one use of the fault when it is the armed one.
  bool take(Fault f) {
    std::lock_guard<std::mutex> l(mu_);
    if (fault_ != f || count_ == 0) return false;
    if (--count_ == 0) fault_ = Fault::None;
    return true;
  }
  Fault peek() const {
    std::lock_guard<std::mutex> l(mu_);
    return fault_;
  }

 private:
  mutable std::mutex mu_;
  Fault fault_ = Fault::None;
  uint32_t count_ = 0;
};

// The chip as the register window sees it: an engine that may stay silent or answer garbage.
// An empty answer means "no answer within the time-out".
class FaultyEngine : public CommandEngine {
 public:
  FaultyEngine(CommandEngine& inner, FaultPlan& faults) : inner_(inner), faults_(faults) {}
  tcm::Bytes execute(uint8_t locality, const tcm::Bytes& command) override;
  // Whether the chip grants a locality request (the register window asks).
  bool grantLocality(uint8_t locality) { return !faults_.take(Fault::RefuseLocality); }

 private:
  CommandEngine& inner_;
  FaultPlan& faults_;
};

// Until the driver's core and the register window sit in between: transmit requests go straight
// to the chip. Input and output buffers of at least 10 bytes; an answer larger than the caller's
// buffer fails the request. A chip that stays silent gives the time-out answer (return code 9),
// as the driver does.
class PassThroughHandler : public RequestHandler {
 public:
  explicit PassThroughHandler(FaultyEngine& chip) : chip_(chip) {}
  IoCompletion handle(const IoRequest& request) override;
  void powerTransition(PowerState state) override;

 private:
  FaultyEngine& chip_;
};

}  // namespace tcmsim
