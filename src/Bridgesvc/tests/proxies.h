// The exports of the broker's two proxies, Admbridge.dll and Cryptrelay.dll, loaded from the
// program folder, and the broker's process and data forms; shared by the broker's tests against
// stand-in and real libraries.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "bridgesvc/com_data.h"
#include "bridgesvc/entry_points.h"
#include "tcmtest/core_service.h"
#include "tcmtest/win_process.h"

namespace bridgetest {

namespace csp = bridgesvc::csp;
namespace mgi = bridgesvc::mgi;
namespace kbr = bridgesvc::kbr;

// Looks up an export by name and casts it to the function-pointer type F by way of void*.
// GetProcAddress gives null for a name the module does not export, so the result is then null too.
template <typename F>
F Entry(HMODULE m, const char* name) {
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

// The two proxies' exports.
struct Proxies {
  // Module handles of the two libraries, null until Load runs. Nothing in this struct frees them,
  // so the libraries stay loaded for the rest of the process.
  HMODULE adm = nullptr, relay = nullptr;
  // The management and key-backup entries, down to cspRestore, come from Admbridge. They have no
  // initialiser, and Load assigns none of them when either library fails to load.
  mgi::InitialOwnerPassword initialOwner;
  mgi::VerifyOwnerPassword verifyOwner;
  mgi::Unlock unlock;
  mgi::IsEnabled isEnabled;
  mgi::IsOwnered isOwnered;
  mgi::EnableTcm enable;
  mgi::GetChipsetInfo chipsetInfo;
  mgi::GetTsmInfo tsmInfo;
  mgi::ChangeOwnerPassword changeOwner;
  mgi::SelfTest selfTest;
  kbr::BackupKey backupKey;
  kbr::RestoreKey restoreKey;
  kbr::CspBackupKey cspBackup;
  kbr::CspRestoreKey cspRestore;
  // The provider entries from here to getUserKey come from Cryptrelay, under the relay's plain
  // export names.
  csp::AcquireContext acquire;
  csp::ReleaseContext release;
  csp::GenKey genKey;
  csp::DeriveKey deriveKey;
  csp::DestroyKey destroyKey;
  csp::SetKeyParam setKeyParam;
  csp::GetKeyParam getKeyParam;
  csp::SetProvParam setProvParam;
  csp::GetProvParam getProvParam;
  csp::SetHashParam setHashParam;
  csp::GetHashParam getHashParam;
  csp::ExportKey exportKey;
  csp::ImportKey importKey;
  csp::Encrypt encrypt;
  csp::Decrypt decrypt;
  csp::CreateHash createHash;
  csp::HashData hashData;
  csp::HashSessionKey hashSessionKey;
  csp::SignHash signHash;
  csp::DestroyHash destroyHash;
  csp::VerifySignature verifySignature;
  csp::GenRandom genRandom;
  csp::GetUserKey getUserKey;

  // Loads both libraries from tcmtest::BinDir() and then resolves each entry by its export name.
  // Returns false when either library fails to load, before any entry is resolved.
  bool Load() {
    adm = LoadLibraryW((tcmtest::BinDir() + L"Admbridge.dll").c_str());
    relay = LoadLibraryW((tcmtest::BinDir() + L"Cryptrelay.dll").c_str());
    // A library that did load keeps its handle in adm or relay, so a caller can see which of the
    // two failed.
    if (!adm || !relay) return false;
    initialOwner = Entry<mgi::InitialOwnerPassword>(adm, "TCMInitialOwnerPassword");
    verifyOwner = Entry<mgi::VerifyOwnerPassword>(adm, "TCMVerifyOwnerPassword");
    unlock = Entry<mgi::Unlock>(adm, "TCMUnlock");
    isEnabled = Entry<mgi::IsEnabled>(adm, "TCMIsEnabled");
    isOwnered = Entry<mgi::IsOwnered>(adm, "TCMIsOwnered");
    enable = Entry<mgi::EnableTcm>(adm, "EnableTCM");
    chipsetInfo = Entry<mgi::GetChipsetInfo>(adm, "TCMGetChipsetInfo");
    tsmInfo = Entry<mgi::GetTsmInfo>(adm, "TCMGetTSMInfo");
    changeOwner = Entry<mgi::ChangeOwnerPassword>(adm, "TCMChangeOwnerPassword");
    selfTest = Entry<mgi::SelfTest>(adm, "TCMSelfTest");
    backupKey = Entry<kbr::BackupKey>(adm, "TCMBackupKEY");
    restoreKey = Entry<kbr::RestoreKey>(adm, "TCMRestoreKEY");
    cspBackup = Entry<kbr::CspBackupKey>(adm, "CryptmodBackupKEY");
    cspRestore = Entry<kbr::CspRestoreKey>(adm, "CryptmodRestoreKEY");
    acquire = Entry<csp::AcquireContext>(relay, "AcquireContext");
    release = Entry<csp::ReleaseContext>(relay, "ReleaseContext");
    genKey = Entry<csp::GenKey>(relay, "GenKey");
    deriveKey = Entry<csp::DeriveKey>(relay, "DeriveKey");
    destroyKey = Entry<csp::DestroyKey>(relay, "DestroyKey");
    setKeyParam = Entry<csp::SetKeyParam>(relay, "SetKeyParam");
    getKeyParam = Entry<csp::GetKeyParam>(relay, "GetKeyParam");
    setProvParam = Entry<csp::SetProvParam>(relay, "SetProvParam");
    getProvParam = Entry<csp::GetProvParam>(relay, "GetProvParam");
    setHashParam = Entry<csp::SetHashParam>(relay, "SetHashParam");
    getHashParam = Entry<csp::GetHashParam>(relay, "GetHashParam");
    exportKey = Entry<csp::ExportKey>(relay, "ExportKey");
    importKey = Entry<csp::ImportKey>(relay, "ImportKey");
    encrypt = Entry<csp::Encrypt>(relay, "Encrypt");
    decrypt = Entry<csp::Decrypt>(relay, "Decrypt");
    createHash = Entry<csp::CreateHash>(relay, "CreateHash");
    hashData = Entry<csp::HashData>(relay, "HashData");
    hashSessionKey = Entry<csp::HashSessionKey>(relay, "HashSessionKey");
    signHash = Entry<csp::SignHash>(relay, "SignHash");
    destroyHash = Entry<csp::DestroyHash>(relay, "DestroyHash");
    verifySignature = Entry<csp::VerifySignature>(relay, "VerifySignature");
    genRandom = Entry<csp::GenRandom>(relay, "GenRandom");
    getUserKey = Entry<csp::GetUserKey>(relay, "GetUserKey");
    // Success rests on six entries only: the first and last of each library's group, plus
    // genRandom and hashSessionKey. Any other export that is absent leaves its pointer null while
    // Load still returns true.
    return initialOwner && cspRestore && acquire && getUserKey && genRandom && hashSessionKey;
  }
};

// A provider call's result as the relay gives it: 0 for TRUE, the last error for FALSE.
DWORD Err(BOOL ok) { return ok ? 0 : GetLastError(); }

// The broker's executable name, which EndIdleBroker passes to tcmtest::EndIdleServers to pick the
// processes it ends.
constexpr wchar_t kBroker[] = L"Bridgesvc.exe";

// A fresh broker for what follows (see tcmtest::EndIdleServers).
inline void EndIdleBroker(double seconds) { tcmtest::EndIdleServers(kBroker, seconds); }

// Bytes in the broker's base64 text form, and back (empty when the text does not decode).
inline std::wstring Base64Of(const std::vector<BYTE>& b) {
  // A SetBytes failure is recorded through EXPECT_TRUE, which does not end the test, and the text
  // that d then holds is returned anyway.
  CComData d;
  EXPECT_TRUE(d.SetBytes(b.data(), static_cast<std::int32_t>(b.size())));
  return d.GetBSTR();
}
// Decodes through CComData. Text that does not decode gives an empty vector, the same result as
// text that decodes to no bytes.
inline std::vector<BYTE> FromBase64(BSTR text) {
  CComData d;
  if (!d.SetBase64BSTR(text)) return {};
  // Copies GetByteLength bytes from GetBytes into a vector the caller owns, so the result outlives
  // d.
  return std::vector<BYTE>(d.GetBytes(), d.GetBytes() + d.GetByteLength());
}

}  // namespace bridgetest
