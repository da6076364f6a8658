// The driver core's request inputs: any sequence of requests (control code, caller, input and
// output lengths, buffer bytes, cancellation, power transitions) against the simulated register
// window, whose chip answers and faults come from the input too. Each request's buffer is
// allocated at exactly the size the system would give it, so any access beyond it is caught.
// Every request completes exactly once, an error status carries no output, and no request
// reports more output than its output length.
#include <algorithm>
#include <memory>

#include "fuzz_input.h"
#include "tcm/driver_status.h"
#include "tcm/ioctl.h"
#include "tcmdrv/driver_core.h"
#include "tcmdrv/native_services.h"
#include "tcmdrv/simulated_driver.h"
#include "tcmsim/tis_window.h"

namespace {

using namespace tcmdrv;

// The chip behind the window: answers every command with the bytes the input chose, or, when it
// chose none, with a well-formed success answer.
class Chip final : public tcmsim::CommandEngine {
 public:
  tcm::Bytes answer;
  tcm::Bytes execute(uint8_t locality, const tcm::Bytes& command) override {
    if (locality >= tcmsim::TisWindow::kLocalities || command.size() > tcmsim::TisWindow::kFifoCapacity)
      __builtin_trap();
    if (!answer.empty()) return answer;
    return {0x00, 0xC4, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x00};
  }
};

constexpr uint32_t kCodes[] = {
    tcm::IOCTL_TCM_TRANSMIT_SHORT,    tcm::IOCTL_TCM_TRANSMIT_MEDIUM,    tcm::IOCTL_TCM_TRANSMIT_LONG,
    tcm::IOCTL_TCM_TRANSMIT_L1_SHORT, tcm::IOCTL_TCM_TRANSMIT_L2_MEDIUM, tcm::IOCTL_TCM_TRANSMIT_L4_LONG,
    tcm::IOCTL_TCM_READ_REGISTER,     tcm::IOCTL_TCM_WRITE_REGISTER,     tcm::IOCTL_TCM_POLL_REGISTER,
    tcm::IOCTL_TCM_SET_PARAMETER,     tcm::IOCTL_TCM_CANCEL,             tcm::IOCTL_TCM_CANCEL_ALL,
    tcm::IOCTL_TCM_CANCEL_BUFFERED,
};
constexpr size_t kCodeCount = sizeof kCodes / sizeof kCodes[0];

uint32_t codeFrom(fuzz::Input& in) {
  uint8_t pick = in.u8();
  return pick < kCodeCount ? kCodes[pick] : pick == 0xFF ? in.u32() : kCodes[pick % kCodeCount];
}

tcmsim::TisWindow::Faults faultsFrom(fuzz::Input& in) {
  tcmsim::TisWindow::Faults f;
  uint8_t bits = in.u8();
  f.refuseLocality = bits & 0x01;
  f.neverCommandReady = bits & 0x02;
  f.neverExpect = bits & 0x04;
  f.noAnswer = bits & 0x08;
  f.garbageAnswer = bits & 0x10;
  f.noBurstWhileReading = bits & 0x20;
  f.burstMax = static_cast<uint16_t>(in.u8(64));
  f.answerDelayPolls = in.u8();
  return f;
}

// One request as the system holds it: the buffer has the larger of the two lengths, no more.
struct Held {
  std::unique_ptr<uint8_t[]> buffer;
  NativeRequest state;
  Request request;
};

void checkCompleted(const Held& h, Status dispatched) {
  bool pending = dispatched == tcm::kStatusPending;
  Status status = pending ? h.state.status : dispatched;
  if (pending && (!h.state.done || h.state.completions != 1)) __builtin_trap();
  if (!pending && h.state.completions != 0) __builtin_trap();
  if (h.request.information > h.request.outputLength) __builtin_trap();
  if (tcm::statusIsError(status) && h.request.information != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  Chip chip;
  chip.answer = in.bytes(in.u8() < 0x80 ? 0 : in.u16() % 4200);
  tcmsim::TisWindow window(chip);
  window.setFaults(faultsFrom(in));
  NativeKernelServices services(NativeKernelServices::Worker::Manual);
  services.setTick(156250);  // a delay lasts at least a system clock tick, as in the kernel
  TisRegisters registers(window);
  DriverCore core(services, registers);
  core.probe();
  core.startWorker();
  if (in.u8() & 1) core.readChipTimings();

  for (int n = 0; n < 16 && !in.empty(); ++n) {
    uint32_t code = codeFrom(in);
    uint8_t flags = in.u8();
    uint32_t inputLength = in.u16() % 4200;
    uint32_t outputLength = in.u16() % 4200;
    tcm::Bytes input = in.bytes(inputLength);
    inputLength = static_cast<uint32_t>(input.size());

    Held h;
    size_t bufferSize = std::max(inputLength, outputLength);
    h.buffer.reset(bufferSize ? new uint8_t[bufferSize]() : nullptr);
    std::copy(input.begin(), input.end(), h.buffer.get());
    h.request.code = code;
    h.request.buffer = h.buffer.get();
    h.request.inputLength = inputLength;
    h.request.outputLength = outputLength;
    h.request.callerIsAdmin = flags & 0x01;
    NativeKernelServices::attach(h.request, h.state);

    Status dispatched = core.deviceControl(h.request);
    if (dispatched == tcm::kStatusPending && (flags & 0x02)) services.cancel(core, h.request);
    for (int step = 0; step < 4 && dispatched == tcm::kStatusPending && !h.state.done; ++step) core.workerStep();
    checkCompleted(h, dispatched);

    if (flags & 0x04) core.power(flags & 0x08 ? kPowerSleeping3 : kPowerWorking);
    if (flags & 0x10) window.reset();
  }
  core.remove(0);
  return 0;
}
