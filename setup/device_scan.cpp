/*
 * Scans every device that the system-class query with the all-classes flag returns, reads each
 * device's hardware-ID property into one reused buffer, and asks the configuration manager whether
 * its node is started. The first device that both begins with a chip ID and is started ends the
 * scan with true. Every call goes through the DeviceApi table, so tests can supply fakes.
 * DeviceSet owns the device-info set and releases it through the same table when the scan returns,
 * whichever way it returns.
 */
#include "device_scan.h"

#include <vector>

#include "hardware_id.h"

namespace setupprobe {
namespace {

// The system device class {4D36E97D-E325-11CE-BFC1-08002BE10318}.
const GUID kSystemDeviceClass = {0x4D36E97D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

class DeviceSet {
 public:
  DeviceSet(const DeviceApi& api, HDEVINFO set) : api_(api), set_(set) {}
  ~DeviceSet() {
    if (valid()) api_.destroyDeviceInfoList(set_);
  }
  DeviceSet(const DeviceSet&) = delete;
  DeviceSet& operator=(const DeviceSet&) = delete;
  bool valid() const { return set_ != INVALID_HANDLE_VALUE && set_ != nullptr; }
  HDEVINFO get() const { return set_; }

 private:
  const DeviceApi& api_;
  HDEVINFO set_;
};

// Reads the device's hardware-ID list; only the bytes the call reports as written, and never
// more than the capacity, are handed on.
bool HasChipHardwareId(const DeviceApi& api, HDEVINFO set, SP_DEVINFO_DATA& device, std::vector<BYTE>& buffer) {
  DWORD type = 0;
  DWORD written = 0;
  if (!api.getDeviceRegistryProperty(set, &device, SPDRP_HARDWAREID, &type, buffer.data(), kHardwareIdCapacity,
                                     &written))
    return false;
  // The reported size can exceed the capacity when the list did not fit, and clamping keeps the
  // matcher inside the bytes actually filled: a reported 9000 becomes 8192.
  const size_t length = written < kHardwareIdCapacity ? written : kHardwareIdCapacity;
  return ListStartsWithChipId(buffer.data(), length);
}

bool IsStarted(const DeviceApi& api, const SP_DEVINFO_DATA& device) {
  ULONG status = 0;
  ULONG problem = 0;
  return api.getDevNodeStatus(&status, &problem, device.DevInst, 0, nullptr) == CR_SUCCESS &&
         (status & DN_STARTED) != 0;
}

}  // namespace

const DeviceApi& SystemDeviceApi() {
  static const DeviceApi api = {SetupDiGetClassDevsA, SetupDiEnumDeviceInfo, SetupDiGetDeviceRegistryPropertyA,
                                CM_Get_DevNode_Status_Ex, SetupDiDestroyDeviceInfoList};
  return api;
}

bool ChipDeviceStarted(const DeviceApi& api) {
  // Every device of every class the system knows, present or not.
  DeviceSet set(api, api.getClassDevs(&kSystemDeviceClass, nullptr, nullptr, DIGCF_ALLCLASSES));
  if (!set.valid()) return false;
  std::vector<BYTE> buffer(kHardwareIdBufferSize, 0);
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD index = 0; api.enumDeviceInfo(set.get(), index, &device); ++index) {
    if (HasChipHardwareId(api, set.get(), device, buffer) && IsStarted(api, device)) return true;
    // Each device starts with an empty first ID, and cbSize is set back to the structure size that
    // the enumeration call expects.
    buffer[0] = 0;
    device.cbSize = sizeof device;
  }
  return false;
}

}  // namespace setupprobe
