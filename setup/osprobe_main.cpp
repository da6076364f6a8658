// Osprobe: prints the table of version flags, or determines the Windows version, prints it and
// records a description and a flag for the installer.
#include <windows.h>

#include <cstdio>
#include <optional>

#include "os_version.h"

namespace {

using setupprobe::Detection;
using setupprobe::VersionFacts;

const char kKeyPath[] = "SOFTWARE\\Corvane\\Osprobe";

class RegistryKey {
 public:
  RegistryKey() = default;
  ~RegistryKey() {
    if (key_) RegCloseKey(key_);
  }
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  HKEY* out() { return &key_; }
  HKEY get() const { return key_; }

 private:
  HKEY key_ = nullptr;
};

bool ReadExtendedVersion(OSVERSIONINFOEXA& os) {
  os.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXA);
  return GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&os)) != FALSE;
}

bool ReadBasicVersion(OSVERSIONINFOEXA& os) {
  os.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
  return GetVersionExA(reinterpret_cast<OSVERSIONINFOA*>(&os)) != FALSE;
}

// The version as the extended record reports it (the basic record when the extended one is
// refused); none when neither can be read.
std::optional<VersionFacts> ReadVersionFacts() {
  OSVERSIONINFOEXA os{};
  if (!ReadExtendedVersion(os) && !ReadBasicVersion(os)) return std::nullopt;
  // The native architecture, so that a 32-bit build on a 64-bit system still sees x64.
  SYSTEM_INFO si{};
  GetNativeSystemInfo(&si);
  VersionFacts f;
  f.major = os.dwMajorVersion;
  f.minor = os.dwMinorVersion;
  f.build = os.dwBuildNumber;
  f.platformId = os.dwPlatformId;
  f.productType = os.wProductType;
  f.x64Processor = si.wProcessorArchitecture == PROCESSOR_ARCHITECTURE_AMD64;
  f.serverR2 = GetSystemMetrics(SM_SERVERR2) != 0;
  return f;
}

bool VersionReadableAgain() {
  OSVERSIONINFOEXA os{};
  return ReadExtendedVersion(os);
}

void Record(const Detection& d) {
  RegistryKey key;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKeyPath, 0, nullptr, 0, KEY_WRITE, nullptr, key.out(), nullptr) !=
      ERROR_SUCCESS) {
    std::fputs("Open Register Failed\n", stdout);
    return;
  }
  const auto description = setupprobe::DescriptionValue(d.description);
  const auto flag = setupprobe::FlagText(d.flag);
  RegSetValueExA(key.get(), "osDescription", 0, REG_SZ, description.data(), static_cast<DWORD>(description.size()));
  RegSetValueExA(key.get(), "OsprobeFlag", 0, REG_SZ, flag.data(), static_cast<DWORD>(flag.size()));
}

void DetectVersion() {
  const std::optional<VersionFacts> facts = ReadVersionFacts();
  if (!facts) return;
  const Detection d = setupprobe::Detect(*facts, VersionReadableAgain());
  if (d.record) {
    std::fputs(d.line.c_str(), stdout);
    Record(d);
  }
  std::fputs(d.versionLine.c_str(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    switch (setupprobe::ActionFor(argc, argv)) {
      case setupprobe::ProbeAction::PrintFlagTable:
        std::fputs(setupprobe::FlagTableText().c_str(), stdout);
        break;
      case setupprobe::ProbeAction::DetectVersion:
        DetectVersion();
        break;
      case setupprobe::ProbeAction::None:
        break;
    }
  } catch (...) {
    // out of memory while building a text: nothing more to say; the exit code stays 0
  }
  return 0;
}
