// The kernel driver's device, found through its device interface class.
#include <windows.h>
#include <setupapi.h>
#include <initguid.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "answer.h"
#include "device.h"
#include "tcm/result_codes.h"

namespace chiplink {

// {C686CFB3-0521-4A73-9DE4-E259F836E6FB}
DEFINE_GUID(GUID_HALDENTCM, 0xC686CFB3, 0x0521, 0x4A73, 0x9D, 0xE4, 0xE2, 0x59, 0xF8, 0x36, 0xE6, 0xFB);

// Formats into a 260-byte stack buffer and sends the text to the debugger. Longer text is cut at
// 259 characters, and the last byte is zeroed explicitly because _vsnprintf writes no terminator
// when it truncates.
void DebugMessage(const char* format, ...) {
  char text[260];
  va_list ap;
  va_start(ap, format);
  _vsnprintf(text, sizeof text - 1, format, ap);
  va_end(ap);
  text[sizeof text - 1] = 0;
  OutputDebugStringA(text);
}

namespace {

// Owns a SetupAPI device information list and destroys it when it goes out of scope, so every
// early return in OpenDriverDevice frees the list. An INVALID_HANDLE_VALUE list is left alone, and
// copying is deleted so the list is destroyed only once.
class DeviceInfoList {
 public:
  explicit DeviceInfoList(HDEVINFO h) : h_(h) {}
  ~DeviceInfoList() {
    if (h_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(h_);
  }
  DeviceInfoList(const DeviceInfoList&) = delete;
  DeviceInfoList& operator=(const DeviceInfoList&) = delete;
  HDEVINFO get() const { return h_; }

 private:
  HDEVINFO h_;
};

// Device over an open driver handle, which it owns and closes when it is destroyed.
class DriverDevice final : public Device {
 public:
  explicit DriverDevice(HANDLE h) : h_(h) {}
  ~DriverDevice() override { CloseHandle(h_); }
  bool Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity,
               uint32_t& returned) override {
    DWORD got = 0;
    // Synchronous, since no OVERLAPPED is passed. The input is const-cast because DeviceIoControl
    // takes a non-const pointer, and the byte count is copied out even when the call fails.
    BOOL ok = DeviceIoControl(h_, code, const_cast<void*>(in), inLength, out, outCapacity, &got, nullptr);
    returned = got;
    return ok != FALSE;
  }

 private:
  HANDLE h_;
};

}  // namespace

// Opens the first present interface of the chip's device class: it enumerates at index 0, sizes
// the interface detail, reads the device path and opens that path. No enumeration handle, no
// interface or an unopenable path gives TDDL_E_COMPONENT_NOT_FOUND; other lookup errors give
// TDDL_E_FAIL. out is set only on success.
uint32_t OpenDriverDevice(std::unique_ptr<Device>& out) {
  DeviceInfoList list(SetupDiGetClassDevsA(&GUID_HALDENTCM, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
  if (list.get() == INVALID_HANDLE_VALUE) {
    DebugMessage("Error %d trying to open enumeration handle for GUID_HALDENTCM\n", static_cast<int>(GetLastError()));
    return tcm::TDDL_E_COMPONENT_NOT_FOUND;
  }
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  if (!SetupDiEnumDeviceInterfaces(list.get(), nullptr, &GUID_HALDENTCM, 0, &data)) {
    DWORD err = GetLastError();
    DebugMessage("Error %d trying to enumerate interfaces\n", static_cast<int>(err));
    // No interface at all means no chip device: that is "not found", not a failure of the lookup.
    return err == ERROR_NO_MORE_ITEMS ? tcm::TDDL_E_COMPONENT_NOT_FOUND : tcm::TDDL_E_FAIL;
  }
  DWORD needed = 0;
  // This call only asks for the needed size and fails by design, so its result is ignored and
  // needed is checked instead.
  SetupDiGetDeviceInterfaceDetailA(list.get(), &data, nullptr, 0, &needed, nullptr);
  if (needed < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A)) {
    DebugMessage("Error %d trying to get memory for interface detail\n", static_cast<int>(GetLastError()));
    return tcm::TDDL_E_FAIL;
  }
  std::vector<uint8_t> buffer(needed);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
  // cbSize must be the fixed structure size, not needed, because SetupAPI checks it against that
  // size.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
  if (!SetupDiGetDeviceInterfaceDetailA(list.get(), &data, detail, needed, nullptr, nullptr)) {
    DebugMessage("Error %d getting interface detail\n", static_cast<int>(GetLastError()));
    return tcm::TDDL_E_FAIL;
  }
  char path[260];
  std::strncpy(path, detail->DevicePath, sizeof path - 1);
  path[sizeof path - 1] = 0;
  // Share mode 0 opens the device exclusively: while this handle is open, other opens of the
  // device fail.
  HANDLE h = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DebugMessage("Error %d trying to open %s\n", static_cast<int>(GetLastError()), path);
    return tcm::TDDL_E_COMPONENT_NOT_FOUND;
  }
  out.reset(new DriverDevice(h));
  return tcm::TDDL_SUCCESS;
}

namespace {
constexpr char kSettingsKey[] = "SOFTWARE\\KOLVA\\TSM\\TCS";
}  // namespace

std::string ConfiguredSimulatorEndpoint() {
  // Machine-wide and administrator-only: read from HKLM with read rights, never from the user's hive.
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return {};
  char value[128] = {};
  // size leaves the last byte free and the buffer starts zeroed, so the string stays terminated
  // even when the stored value has no terminator.
  DWORD type = 0, size = sizeof value - 1;
  LONG r = RegQueryValueExA(key, "SimulatorEndpoint", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(key);
  // A read error, including a value too long for the buffer (ERROR_MORE_DATA), or any type other
  // than REG_SZ means no simulator is configured.
  if (r != ERROR_SUCCESS || type != REG_SZ) return {};
  value[sizeof value - 1] = 0;
  return std::string(value);
}

// Every failure (no key, no value, wrong type or wrong size) passes present=false, so the default
// holds. For example, a stored 500 gives 500, while a stored 0 or 200000 gives 120000.
uint32_t ConfiguredAnswerBoundMs() {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSettingsKey, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return AnswerBoundFromSetting(false, 0);
  DWORD value = 0, type = 0, size = sizeof value;
  LONG r = RegQueryValueExA(key, "SimulatorAnswerTimeoutMs", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return AnswerBoundFromSetting(r == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value, value);
}

}  // namespace chiplink
