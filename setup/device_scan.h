// Finding a started device of the chip among every device the system knows. The SetupAPI and
// configuration-manager calls go through a table so that tests can present their own devices.
#pragma once

#include <windows.h>
#include <setupapi.h>
#include <cfgmgr32.h>

#include <cstddef>

namespace setupprobe {

struct DeviceApi {
  HDEVINFO(WINAPI* getClassDevs)(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags);
  BOOL(WINAPI* enumDeviceInfo)(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA data);
  BOOL(WINAPI* getDeviceRegistryProperty)(HDEVINFO set, PSP_DEVINFO_DATA data, DWORD property, PDWORD type,
                                          PBYTE buffer, DWORD capacity, PDWORD required);
  CONFIGRET(WINAPI* getDevNodeStatus)(PULONG status, PULONG problem, DEVINST node, ULONG flags, HMACHINE machine);
  BOOL(WINAPI* destroyDeviceInfoList)(HDEVINFO set);
};

// The real SetupAPI and configuration-manager functions.
const DeviceApi& SystemDeviceApi();

// The hardware-ID buffer: read with a capacity two bytes short of its size.
inline constexpr size_t kHardwareIdBufferSize = 8194;
inline constexpr DWORD kHardwareIdCapacity = 8192;

// True when a device whose first hardware ID is one of the chip's is started.
bool ChipDeviceStarted(const DeviceApi& api);

}  // namespace setupprobe
