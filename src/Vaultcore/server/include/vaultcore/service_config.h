// The core service's settings under HKEY_LOCAL_MACHINE "SOFTWARE\KOLVA\TSM\TCS", read once per
// client object with read-only rights; a missing key or value means its default.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace vaultcore {

constexpr wchar_t kSettingsKey[] = L"SOFTWARE\\KOLVA\\TSM\\TCS";

struct ServiceConfig {
  std::wstring installPath;       // "InstallPath", else the program's own folder
  std::wstring registrationFile;  // installPath + "\TCSReg.dat"
  uint32_t outBuffer = 2048;      // "OutBuffer"
  uint32_t loadedKey = 8;         // "LoadedKey", above 8 becomes 8, 0 is kept
};

// The folder of this program (its path up to the last backslash).
std::wstring ProgramFolder();

// Reads the settings from `root`\`subKey` (the real key by default; tests use a scratch key).
ServiceConfig ReadServiceConfig(HKEY root = HKEY_LOCAL_MACHINE, const wchar_t* subKey = kSettingsKey);

}  // namespace vaultcore
