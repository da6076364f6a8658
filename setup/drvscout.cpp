// Drvscout: tells the installation package whether the chip's driver is installed and running.
#include <windows.h>

#include "device_scan.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

// 1 when a started device with one of the chip's hardware IDs exists, else 0.
extern "C" int WINAPI IsDriverIst() {
  try {
    return setupprobe::ChipDeviceStarted(setupprobe::SystemDeviceApi()) ? 1 : 0;
  } catch (...) {
    return 0;  // only the buffer allocation can throw; no device found is the answer then
  }
}
