/*
 * Finds the running program's folder, loads the provider, management and backup libraries from it
 * by full path, and binds each entry point by its export name into a function pointer member. When
 * a library fails to load, module_ stays null and every Entry result is null. When only one export
 * is missing, only that member is null, so callers test each pointer before use. CCSPAPI::Load
 * clears its pointers and frees the old copy before loading again. CMGIAPI and CKBRAPI bind in
 * their constructors and free their library together with the object.
 */
#include "bridgesvc/library_copies.h"

namespace bridgesvc {

std::wstring ProgramFolder() {
  // Starts at MAX_PATH characters and doubles the buffer each time the name is truncated.
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (n == 0) return std::wstring();
    // On truncation the call returns the full buffer size, so n below the size means the whole
    // path fit; n then excludes the terminating NUL.
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    // Doubling runs 260, 520, up to 33280; a name still truncated once the buffer reaches 32768
    // gives an empty folder.
    if (path.size() >= 32768) return std::wstring();
    path.resize(path.size() * 2);
  }
  size_t slash = path.find_last_of(L"\\/");
  // Keeps what comes before the last separator, so "C:\App\Bridgesvc.exe" gives "C:\App". A name
  // with no separator gives empty, which LibraryCopy reports as ERROR_MOD_NOT_FOUND.
  return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

LibraryCopy::LibraryCopy(const wchar_t* fileName) {
  const std::wstring folder = ProgramFolder();
  if (folder.empty()) {
    error_ = ERROR_MOD_NOT_FOUND;
    return;
  }
  const std::wstring path = folder + L"\\" + fileName;
  // The library's own dependencies are looked for beside it first.
  module_ = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  // Falls back when the last error is 0, so error() is nonzero after every failed load and
  // MissingError reports the load's own error.
  if (!module_) error_ = GetLastError() ? GetLastError() : ERROR_MOD_NOT_FOUND;
}

LibraryCopy::~LibraryCopy() {
  if (module_) FreeLibrary(module_);
}

void CCSPAPI::Clear() {
  AcquireOwnContext = nullptr;
  ReleaseContext = nullptr;
  GenKey = nullptr;
  DeriveKey = nullptr;
  DestroyKey = nullptr;
  SetKeyParam = nullptr;
  GetKeyParam = nullptr;
  SetProvParam = nullptr;
  GetProvParam = nullptr;
  SetHashParam = nullptr;
  GetHashParam = nullptr;
  ExportKey = nullptr;
  ImportKey = nullptr;
  Encrypt = nullptr;
  Decrypt = nullptr;
  CreateHash = nullptr;
  HashData = nullptr;
  HashSessionKey = nullptr;
  SignHash = nullptr;
  DestroyHash = nullptr;
  VerifySignature = nullptr;
  GenRandom = nullptr;
  GetUserKey = nullptr;
}

void CCSPAPI::Load() {
  // The pointers are cleared before the old copy is freed, so none of them points into an unloaded
  // module.
  Clear();
  library_.reset();
  library_ = std::make_unique<LibraryCopy>(L"Cryptmods.dll");
  const LibraryCopy& l = *library_;
  // Only the own-context acquisition is bound; the plain CPAcquireContext export is never looked
  // up.
  AcquireOwnContext = l.Entry<csp::AcquireOwnContext>("CPAcquireOwnContext");
  ReleaseContext = l.Entry<csp::ReleaseContext>("CPReleaseContext");
  GenKey = l.Entry<csp::GenKey>("CPGenKey");
  DeriveKey = l.Entry<csp::DeriveKey>("CPDeriveKey");
  DestroyKey = l.Entry<csp::DestroyKey>("CPDestroyKey");
  SetKeyParam = l.Entry<csp::SetKeyParam>("CPSetKeyParam");
  GetKeyParam = l.Entry<csp::GetKeyParam>("CPGetKeyParam");
  SetProvParam = l.Entry<csp::SetProvParam>("CPSetProvParam");
  GetProvParam = l.Entry<csp::GetProvParam>("CPGetProvParam");
  SetHashParam = l.Entry<csp::SetHashParam>("CPSetHashParam");
  GetHashParam = l.Entry<csp::GetHashParam>("CPGetHashParam");
  ExportKey = l.Entry<csp::ExportKey>("CPExportKey");
  ImportKey = l.Entry<csp::ImportKey>("CPImportKey");
  Encrypt = l.Entry<csp::Encrypt>("CPEncrypt");
  Decrypt = l.Entry<csp::Decrypt>("CPDecrypt");
  CreateHash = l.Entry<csp::CreateHash>("CPCreateHash");
  HashData = l.Entry<csp::HashData>("CPHashData");
  HashSessionKey = l.Entry<csp::HashSessionKey>("CPHashSessionKey");
  SignHash = l.Entry<csp::SignHash>("CPSignHash");
  DestroyHash = l.Entry<csp::DestroyHash>("CPDestroyHash");
  VerifySignature = l.Entry<csp::VerifySignature>("CPVerifySignature");
  GenRandom = l.Entry<csp::GenRandom>("CPGenRandom");
  GetUserKey = l.Entry<csp::GetUserKey>("CPGetUserKey");
}

CMGIAPI::CMGIAPI() {
  // A library that failed to load makes Entry return null, so a missing Admlibs.dll leaves every
  // member null.
  const LibraryCopy& l = library_;
  InitialOwnerPassword = l.Entry<mgi::InitialOwnerPassword>("TCMInitialOwnerPassword");
  VerifyOwnerPassword = l.Entry<mgi::VerifyOwnerPassword>("TCMVerifyOwnerPassword");
  IsEnabled = l.Entry<mgi::IsEnabled>("TCMIsEnabled");
  IsOwnered = l.Entry<mgi::IsOwnered>("TCMIsOwnered");
  EnableTcm = l.Entry<mgi::EnableTcm>("EnableTCM");
  GetChipsetInfo = l.Entry<mgi::GetChipsetInfo>("TCMGetChipsetInfo");
  GetTsmInfo = l.Entry<mgi::GetTsmInfo>("TCMGetTSMInfo");
  ChangeOwnerPassword = l.Entry<mgi::ChangeOwnerPassword>("TCMChangeOwnerPassword");
  SelfTest = l.Entry<mgi::SelfTest>("TCMSelfTest");
  Free = l.Entry<mgi::Free>("TCMFree");
  Unlock = l.Entry<mgi::Unlock>("TCMUnlock");
}

CKBRAPI::CKBRAPI() {
  const LibraryCopy& l = library_;
  // As with the management copy, a missing Keysafes.dll leaves all four members null.
  BackupKey = l.Entry<kbr::BackupKey>("TCMBackupKEY");
  RestoreKey = l.Entry<kbr::RestoreKey>("TCMRestoreKEY");
  CspBackupKey = l.Entry<kbr::CspBackupKey>("CryptmodBackupKEY");
  CspRestoreKey = l.Entry<kbr::CspRestoreKey>("CryptmodRestoreKEY");
}

}  // namespace bridgesvc
