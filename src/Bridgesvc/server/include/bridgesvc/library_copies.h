// The broker's server-side library copies: the provider copy "Cryptmods.dll", bound once for the
// life of the process (CCSPAPI), and the management and backup copies "Admlibs.dll" and
// "Keysafes.dll", bound for one call each (CMGIAPI, CKBRAPI). Every copy is loaded by its full
// path in the program's own folder, never through the search order.
#pragma once

#include <windows.h>

#include <memory>
#include <string>

#include "bridgesvc/entry_points.h"

namespace bridgesvc {

// The folder of the running program, without a trailing separator.
std::wstring ProgramFolder();

// A library loaded from the program's folder; freed with the object. error() is the load's
// Windows error when it failed.
class LibraryCopy {
 public:
  explicit LibraryCopy(const wchar_t* fileName);
  ~LibraryCopy();
  LibraryCopy(const LibraryCopy&) = delete;
  LibraryCopy& operator=(const LibraryCopy&) = delete;

  bool loaded() const { return module_ != nullptr; }
  DWORD error() const { return error_; }
  template <typename F>
  F Entry(const char* name) const {
    return module_ ? reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module_, name))) : nullptr;
  }

 private:
  HMODULE module_ = nullptr;
  DWORD error_ = 0;
};

class CCSPAPI {
 public:
  CCSPAPI() { Load(); }
  virtual ~CCSPAPI() = default;
  void Load();
  // The Windows error to report for a missing library or entry point.
  DWORD MissingError() const { return library_ && library_->error() ? library_->error() : ERROR_PROC_NOT_FOUND; }

  // The only acquisition the broker makes: every one gets a context of its own. The copy's plain
  // CPAcquireContext (which shares an open container's context) is not bound.
  csp::AcquireOwnContext AcquireOwnContext = nullptr;
  csp::ReleaseContext ReleaseContext = nullptr;
  csp::GenKey GenKey = nullptr;
  csp::DeriveKey DeriveKey = nullptr;
  csp::DestroyKey DestroyKey = nullptr;
  csp::SetKeyParam SetKeyParam = nullptr;
  csp::GetKeyParam GetKeyParam = nullptr;
  csp::SetProvParam SetProvParam = nullptr;
  csp::GetProvParam GetProvParam = nullptr;
  csp::SetHashParam SetHashParam = nullptr;
  csp::GetHashParam GetHashParam = nullptr;
  csp::ExportKey ExportKey = nullptr;
  csp::ImportKey ImportKey = nullptr;
  csp::Encrypt Encrypt = nullptr;
  csp::Decrypt Decrypt = nullptr;
  csp::CreateHash CreateHash = nullptr;
  csp::HashData HashData = nullptr;
  csp::HashSessionKey HashSessionKey = nullptr;
  csp::SignHash SignHash = nullptr;
  csp::DestroyHash DestroyHash = nullptr;
  csp::VerifySignature VerifySignature = nullptr;
  csp::GenRandom GenRandom = nullptr;
  csp::GetUserKey GetUserKey = nullptr;

 private:
  void Clear();
  std::unique_ptr<LibraryCopy> library_;
};

class CMGIAPI {
 public:
  CMGIAPI();
  virtual ~CMGIAPI() = default;

  mgi::InitialOwnerPassword InitialOwnerPassword = nullptr;
  mgi::VerifyOwnerPassword VerifyOwnerPassword = nullptr;
  mgi::IsEnabled IsEnabled = nullptr;
  mgi::IsOwnered IsOwnered = nullptr;
  mgi::EnableTcm EnableTcm = nullptr;
  mgi::GetChipsetInfo GetChipsetInfo = nullptr;
  mgi::GetTsmInfo GetTsmInfo = nullptr;
  mgi::ChangeOwnerPassword ChangeOwnerPassword = nullptr;
  mgi::SelfTest SelfTest = nullptr;
  mgi::Free Free = nullptr;  // bound, never called
  mgi::Unlock Unlock = nullptr;

 private:
  LibraryCopy library_{L"Admlibs.dll"};
};

class CKBRAPI {
 public:
  CKBRAPI();
  virtual ~CKBRAPI() = default;

  kbr::BackupKey BackupKey = nullptr;
  kbr::RestoreKey RestoreKey = nullptr;
  kbr::CspBackupKey CspBackupKey = nullptr;
  kbr::CspRestoreKey CspRestoreKey = nullptr;

 private:
  LibraryCopy library_{L"Keysafes.dll"};
};

}  // namespace bridgesvc
