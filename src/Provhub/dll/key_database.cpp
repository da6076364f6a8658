#include "key_database.h"

#include <shlobj.h>

namespace provhub {

namespace {

constexpr wchar_t kFolderName[] = L"\\Provstore";
constexpr wchar_t kFileName[] = L"\\TSPReg.dat";

// The store takes narrow paths in the ANSI code page; false when the path has no such form.
bool ToAnsi(const std::wstring& wide, std::string& out) {
  if (wide.empty()) return false;
  BOOL lossy = FALSE;
  const int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, &lossy);
  if (n <= 0 || lossy) return false;
  out.assign(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), static_cast<int>(wide.size()), &out[0], n, nullptr,
                      nullptr);
  return true;
}

}  // namespace

bool KeyDatabasePaths(std::wstring& folder, std::wstring& file) {
  wchar_t appData[MAX_PATH] = {};
  if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, appData))) return false;
  folder = std::wstring(appData) + kFolderName;
  file = folder + kFileName;
  return true;
}

std::unique_ptr<vaultcore::KeyRegistrationFile> OpenKeyDatabase(const std::wstring& file) {
  std::string path;
  if (!ToAnsi(file, path)) return nullptr;
  // The user's own file: a lock that no other account can reach.
  auto store = std::make_unique<vaultcore::KeyRegistrationFile>(
      path, vaultcore::MakeRegistrationLock(path, vaultcore::kRegistrationLockWait, vaultcore::LockUsers::kOwnerOnly),
      vaultcore::kUserRegistrationFormat);
  (void)store->EnsureExists();  // a file that cannot be made shows at its first use
  return store;
}

}  // namespace provhub
