/*
 * Reads the service's settings from one registry key and fills in what is missing. The install
 * folder falls back to the executable's folder, the registration file is always TCSReg.dat inside
 * it, and the loaded-key limit is clamped.
 */
#include "vaultcore/service_config.h"

#include "comkit/reg_key.h"
#include "vaultcore/keycache.h"

namespace vaultcore {

namespace {
// "InstallPath" longer than this many characters is not taken.
constexpr size_t kInstallPathCapacity = 256;
}  // namespace

std::wstring ProgramFolder() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    // Returning the buffer size means the path was cut short, so the buffer doubles and the call
    // repeats; e.g. a 300-character path fails at 260 slots and fits at 520.
    DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    // On failure the current directory stands in.
    if (n == 0) return L".";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t slash = path.find_last_of(L'\\');
  return slash == std::wstring::npos ? path : path.substr(0, slash);
}

ServiceConfig ReadServiceConfig(HKEY root, const wchar_t* subKey) {
  ServiceConfig c;
  comkit::RegKey key;
  if (key.Open(root, subKey, KEY_READ) == ERROR_SUCCESS) {
    std::wstring path;
    // Empty or over-long values are ignored, which leaves the executable's folder to take over
    // below.
    if (key.GetString(L"InstallPath", path) && !path.empty() && path.size() < kInstallPathCapacity) {
      c.installPath = path;
    }
    DWORD v = 0;
    if (key.GetDword(L"OutBuffer", v)) c.outBuffer = v;
    if (key.GetDword(L"LoadedKey", v)) c.loadedKey = v;
  }
  if (c.installPath.empty()) c.installPath = ProgramFolder();
  c.registrationFile = c.installPath + L"\\TCSReg.dat";
  c.loadedKey = ClampLoadedKeyLimit(c.loadedKey);
  return c;
}

}  // namespace vaultcore
