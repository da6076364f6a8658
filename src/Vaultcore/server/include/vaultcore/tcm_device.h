// CTcmDevice: the device driver library bound by file name, for the core service's own
// start-up work. The library is also linked into the program, so binding loads no second
// copy: the device handle is the process-wide one. A bind whose Tddli_Open finds the handle
// already open keeps the entry points but no module handle, and so closes nothing.
#pragma once

#include <windows.h>

#include <cstdint>

namespace vaultcore {

class CTcmDevice {
 public:
  using OpenFn = uint32_t (*)();
  using CloseFn = uint32_t (*)();
  using CancelFn = uint32_t (*)();
  using GetStatusFn = uint32_t (*)(uint32_t, uint32_t*);
  using TransmitFn = uint32_t (*)(uint8_t*, uint32_t, uint8_t*, uint32_t*);
  using GetCapabilityFn = uint32_t (*)(uint32_t, uint32_t, uint8_t*, uint32_t*);
  using SetCapabilityFn = uint32_t (*)(uint32_t, uint32_t, uint8_t*, uint32_t);

  CTcmDevice() = default;
  virtual ~CTcmDevice();
  CTcmDevice(const CTcmDevice&) = delete;
  CTcmDevice& operator=(const CTcmDevice&) = delete;

  // Binds the library at `path` ("Chiplink.dll" when null) and opens the device. 0, a Windows
  // error, or Tddli_Open's result.
  uint32_t Open(const char* path = nullptr);
  // A command of 10 + size bytes (tag 0x00C1, ordinal, the value big-endian in 1, 2 or 4 bytes)
  // with a 10-byte answer: the transmission result, -1 when nothing is bound or the answer is
  // not a plain 10-byte answer, else the chip's return code.
  uint32_t SendSimpleCommand(uint32_t ordinal, uint32_t size, uint32_t value);
  uint32_t Startup() { return SendSimpleCommand(0x8099, 2, 1); }  // TCM_Startup(clear)
  bool Bound() const { return module_ != nullptr; }

 private:
  OpenFn open_ = nullptr;
  CloseFn close_ = nullptr;
  CancelFn cancel_ = nullptr;
  GetStatusFn getStatus_ = nullptr;
  TransmitFn transmit_ = nullptr;
  GetCapabilityFn getCapability_ = nullptr;
  SetCapabilityFn setCapability_ = nullptr;
  HMODULE module_ = nullptr;
};

}  // namespace vaultcore
