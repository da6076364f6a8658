// Shared pieces of the core's tests: a scripted command engine behind the simulated register
// window, and a fixture that runs the core with a hand-driven worker on native kernel services.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "tcm/bytes.h"
#include "tcm/driver_status.h"
#include "tcm/ioctl.h"
#include "tcm/ordinals.h"
#include "tcmdrv/driver_core.h"
#include "tcmdrv/native_services.h"
#include "tcmdrv/simulated_driver.h"
#include "tcmsim/tis_window.h"

namespace tcmdrv::test {

inline tcm::Bytes makeCommand(uint32_t ordinal, size_t parameterBytes = 0) {
  tcm::Writer w;
  w.u16(0x00C1).u32(static_cast<uint32_t>(10 + parameterBytes)).u32(ordinal);
  for (size_t i = 0; i < parameterBytes; ++i) w.u8(static_cast<uint8_t>(i * 7));
  return w.take();
}

inline tcm::Bytes makeAnswer(uint32_t rc, const tcm::Bytes& results = {}) {
  tcm::Writer w;
  w.u16(0x00C4).u32(static_cast<uint32_t>(10 + results.size())).u32(rc).bytes(results);
  return w.take();
}

inline uint32_t ordinalOf(const tcm::Bytes& command) {
  tcm::Reader r(command);
  uint32_t ordinal = 0;
  return r.skip(6) && r.u32(ordinal) ? ordinal : 0;
}

// Answers GetCapability for the time-outs and durations with the values set (or refuses it when
// none are set), and every other command with return code 0 and its own ordinal as the result.
class ScriptedEngine : public tcmsim::CommandEngine {
 public:
  tcm::Bytes execute(uint8_t locality, const tcm::Bytes& command) override {
    log.emplace_back(locality, command);
    if (handler) return handler(locality, command);
    if (ordinalOf(command) == tcm::TCM_ORD_GetCapability) {
      tcm::Reader r(command);
      uint32_t area = 0, size = 0, sub = 0;
      r.skip(10) && r.u32(area) && r.u32(size) && r.u32(sub);
      const std::vector<uint32_t>& values = sub == kCapTisTimeouts ? timeouts : durations;
      if (values.empty()) return makeAnswer(0x0A);
      tcm::Writer w;
      w.u32(static_cast<uint32_t>(4 * values.size()));
      for (uint32_t v : values) w.u32(v);
      return makeAnswer(0, w.data());
    }
    return makeAnswer(0, tcm::Writer().u32(ordinalOf(command)).take());
  }

  std::vector<uint32_t> ordinals() const {
    std::vector<uint32_t> out;
    for (const auto& e : log) out.push_back(ordinalOf(e.second));
    return out;
  }

  std::vector<std::pair<uint8_t, tcm::Bytes>> log;
  std::function<tcm::Bytes(uint8_t, const tcm::Bytes&)> handler;
  std::vector<uint32_t> timeouts;   // A, B, C, D
  std::vector<uint32_t> durations;  // short, medium, long
};

// One request with its own buffer, as the system would hold it.
struct Call {
  Call(uint32_t code, const tcm::Bytes& input, uint32_t outputCapacity, bool admin)
      : buffer(std::max<size_t>(input.size(), outputCapacity)) {
    std::copy(input.begin(), input.end(), buffer.begin());
    request.code = code;
    request.buffer = buffer.data();
    request.inputLength = static_cast<uint32_t>(input.size());
    request.outputLength = outputCapacity;
    request.callerIsAdmin = admin;
    NativeKernelServices::attach(request, state);
  }
  tcm::Bytes output() const { return tcm::Bytes(buffer.begin(), buffer.begin() + request.information); }
  tcm::Bytes head(size_t n) const { return tcm::Bytes(buffer.begin(), buffer.begin() + n); }

  tcm::Bytes buffer;
  NativeRequest state;
  Request request;
  Status dispatched = 0;
};

inline tcm::Bytes u32Host(uint32_t v) {
  tcm::Bytes b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

class CoreTest : public ::testing::Test {
 protected:
  CoreTest() {
    core.probe();
    core.startWorker();
  }

  // The device's start: the chip's own time-outs and durations, then clean counters.
  void start() {
    core.readChipTimings();
    settle();
  }
  void settle() {
    engine.log.clear();
    window.resetCounters();
    services.resetDelays();
  }
  void setFaults(const std::function<void(tcmsim::TisWindow::Faults&)>& change) {
    tcmsim::TisWindow::Faults f = window.faults();
    change(f);
    window.setFaults(f);
  }

  // Dispatches a request; a queued one is run by the worker until it completes.
  std::unique_ptr<Call> dispatch(uint32_t code, const tcm::Bytes& input, uint32_t outputCapacity, bool admin = true) {
    auto call = std::make_unique<Call>(code, input, outputCapacity, admin);
    call->dispatched = core.deviceControl(call->request);
    return call;
  }
  std::unique_ptr<Call> run(uint32_t code, const tcm::Bytes& input, uint32_t outputCapacity, bool admin = true) {
    auto call = dispatch(code, input, outputCapacity, admin);
    for (int i = 0; call->dispatched == tcm::kStatusPending && !call->state.done && i < 100; ++i) core.workerStep();
    return call;
  }
  static Status statusOf(const Call& c) {
    return c.dispatched == tcm::kStatusPending ? c.state.status : c.dispatched;
  }
  std::unique_ptr<Call> transmit(const tcm::Bytes& command, uint32_t outputCapacity = 2048,
                                 uint32_t code = tcm::IOCTL_TCM_TRANSMIT_SHORT) {
    return run(code, command, outputCapacity);
  }

  ScriptedEngine engine;
  tcmsim::TisWindow window{engine};
  NativeKernelServices services{NativeKernelServices::Worker::Manual};
  TisRegisters registers{window};
  DriverCore core{services, registers};
};

}  // namespace tcmdrv::test
