// The driver core facing a chip that answers anything: every register read returns the next
// bytes of the input (all ones, as an empty bus reads, once the input is used up). The core
// must keep its accesses inside the window with widths of 1, 2 or 4, end every wait, and hand
// back either a failure without output or an answer that fits the caller's buffer and says its
// own length. The start-up reads of the chip's time-outs and durations, commands at every
// locality and the power path all read from this chip.
#include <algorithm>
#include <memory>

#include "fuzz_input.h"
#include "tcm/driver_status.h"
#include "tcm/ioctl.h"
#include "tcmdrv/driver_core.h"
#include "tcmdrv/native_services.h"

namespace {

using namespace tcmdrv;

class AnyChip final : public RegisterWindow {
 public:
  explicit AnyChip(fuzz::Input& in) : in_(in) {}
  uint32_t read(uint32_t offset, uint32_t width) override {
    checkAccess(offset, width);
    uint32_t v = 0;
    for (uint32_t i = 0; i < width; ++i) v |= uint32_t{in_.u8(0xFF)} << (8 * i);
    return v;
  }
  void write(uint32_t offset, uint32_t width, uint32_t) override { checkAccess(offset, width); }

 private:
  static void checkAccess(uint32_t offset, uint32_t width) {
    if ((width != 1 && width != 2 && width != 4) || uint64_t{offset} + width > tcm::kTcmWindowSize) __builtin_trap();
  }
  fuzz::Input& in_;
};

constexpr uint32_t kTransmitCodes[] = {
    tcm::IOCTL_TCM_TRANSMIT_SHORT,    tcm::IOCTL_TCM_TRANSMIT_MEDIUM,    tcm::IOCTL_TCM_TRANSMIT_LONG,
    tcm::IOCTL_TCM_TRANSMIT_L1_SHORT, tcm::IOCTL_TCM_TRANSMIT_L2_MEDIUM, tcm::IOCTL_TCM_TRANSMIT_L3_LONG,
    tcm::IOCTL_TCM_TRANSMIT_L4_SHORT,
};

uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }

// A command of `length` bytes (at least the header) whose header says its length.
std::unique_ptr<uint8_t[]> commandBuffer(uint32_t length, uint32_t bufferSize, uint32_t ordinal) {
  std::unique_ptr<uint8_t[]> b(new uint8_t[bufferSize]());
  const uint8_t header[10] = {0x00, 0xC1, uint8_t(length >> 24), uint8_t(length >> 16), uint8_t(length >> 8),
                              uint8_t(length), uint8_t(ordinal >> 24), uint8_t(ordinal >> 16), uint8_t(ordinal >> 8),
                              uint8_t(ordinal)};
  std::copy(header, header + 10, b.get());
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  NativeKernelServices services(NativeKernelServices::Worker::Manual);
  services.setTick(156250);
  AnyChip chip(in);
  DriverCore core(services, chip);
  core.probe();
  core.startWorker();
  core.readChipTimings();

  for (int n = 0; n < 8 && !in.empty(); ++n) {
    uint8_t pick = in.u8();
    if (pick >= 0xF0) {
      core.power(pick & 1 ? kPowerHibernate : kPowerWorking);
      continue;
    }
    uint32_t code = kTransmitCodes[pick % (sizeof kTransmitCodes / sizeof kTransmitCodes[0])];
    uint32_t length = 10 + in.u16() % 2100;
    uint32_t outputLength = 10 + in.u16() % 2100;
    uint32_t bufferSize = std::max(length, outputLength);
    auto buffer = commandBuffer(length, bufferSize, 0x8000 | in.u8());
    NativeRequest state;
    Request r;
    r.code = code;
    r.buffer = buffer.get();
    r.inputLength = length;
    r.outputLength = outputLength;
    r.callerIsAdmin = true;
    NativeKernelServices::attach(r, state);
    if (core.deviceControl(r) != tcm::kStatusPending) __builtin_trap();
    core.workerStep();
    if (!state.done || state.completions != 1) __builtin_trap();
    if (state.status == tcm::kStatusSuccess) {
      if (r.information < 10 || r.information > outputLength || be32(buffer.get() + 2) != r.information)
        __builtin_trap();
    } else if (r.information != 0) {
      __builtin_trap();
    }
  }
  const Timings& t = core.timings();
  if (!t.timeoutA || !t.timeoutB || !t.timeoutC || !t.timeoutD || !t.durationShort || !t.durationMedium ||
      !t.durationLong)
    __builtin_trap();  // zero values from the chip are never taken
  core.remove(0);
  return 0;
}
