// The entry points the broker calls in its server-side library copies, and that the proxies offer
// under the same parameters: the 23 of the CryptoAPI provider, the management library's eleven
// and the backup library's four. One set of types, so that a mismatch shows at compile time.
#pragma once

#include <windows.h>

#include <wincrypt.h>

#include "tcm/provider_params.h"
#include "tcm/provider_table.h"

#include <cstdint>

namespace bridgesvc {

// Result codes of the management and backup libraries that the broker and its proxies add.
constexpr LONG kMgiNoEntry = -1;          // library or entry point missing
constexpr LONG kMgiBadParameter = -103;   // missing argument, bad base64, allocation failure
constexpr LONG kMgiBufferTooSmall = -104;
constexpr LONG kMgiNoService = -201;      // no broker object could be created

// The chip and stack description: three UTF-16 fields of 30 code units each.
struct TcmInfo {
  static constexpr int kFieldChars = 30;
  wchar_t manufacturer[kFieldChars];
  wchar_t model[kFieldChars];
  wchar_t version[kFieldChars];
};
static_assert(sizeof(TcmInfo) == 180, "three fields of 60 bytes");

namespace mgi {
using InitialOwnerPassword = LONG(WINAPI*)(const wchar_t* password);
using VerifyOwnerPassword = LONG(WINAPI*)(const wchar_t* password);
using IsEnabled = LONG(WINAPI*)(UINT32* enabled);
using IsOwnered = LONG(WINAPI*)(UINT32* owned);
using EnableTcm = LONG(WINAPI*)(const wchar_t* password, UINT32 enable);
using GetChipsetInfo = LONG(WINAPI*)(TcmInfo* info);
using GetTsmInfo = LONG(WINAPI*)(TcmInfo* info);
using ChangeOwnerPassword = LONG(WINAPI*)(const wchar_t* oldPassword, const wchar_t* newPassword);
using SelfTest = LONG(WINAPI*)(UINT32* length, BYTE* buffer);
using Free = LONG(WINAPI*)(void* memory);
using Unlock = LONG(WINAPI*)(const wchar_t* password);
}  // namespace mgi

namespace kbr {
using BackupKey = LONG(WINAPI*)(const wchar_t* ownerPassword, const wchar_t* backupPassword, const BYTE* publicInfo,
                                UINT32 publicInfoLength, UINT32 keyType, BYTE* blob, UINT32* blobLength);
using RestoreKey = LONG(WINAPI*)(const wchar_t* ownerPassword, const wchar_t* backupPassword, const BYTE* blob,
                                 UINT32 blobLength, BYTE* publicInfo, UINT32* publicInfoLength);
using CspBackupKey = LONG(WINAPI*)(const wchar_t* ownerPassword, const wchar_t* backupPassword, const wchar_t* container,
                                   UINT32* flags, BYTE* blob, UINT32* blobLength);
using CspRestoreKey = LONG(WINAPI*)(const wchar_t* ownerPassword, const wchar_t* backupPassword, const BYTE* blob,
                                    UINT32 blobLength, BYTE* container, UINT32* containerLength);
}  // namespace kbr

// The provider's structure of callbacks and context given to its context acquisition.
using ProviderTable = VTableProvStruc;

namespace csp {
using AcquireContext = BOOL(WINAPI*)(HCRYPTPROV* prov, LPSTR container, DWORD flags, ProviderTable* table);
// The provider's acquisition of a context of its own, shared with no other acquisition.
using AcquireOwnContext = AcquireContext;
using ReleaseContext = BOOL(WINAPI*)(HCRYPTPROV prov, DWORD flags);
using GenKey = BOOL(WINAPI*)(HCRYPTPROV prov, ALG_ID algid, DWORD flags, HCRYPTKEY* key);
using DeriveKey = BOOL(WINAPI*)(HCRYPTPROV prov, ALG_ID algid, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key);
using DestroyKey = BOOL(WINAPI*)(HCRYPTPROV prov, HCRYPTKEY key);
using SetKeyParam = BOOL(WINAPI*)(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags);
using GetKeyParam = BOOL(WINAPI*)(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length, DWORD flags);
using SetProvParam = BOOL(WINAPI*)(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags);
using GetProvParam = BOOL(WINAPI*)(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* length, DWORD flags);
using SetHashParam = BOOL(WINAPI*)(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);
using GetHashParam = BOOL(WINAPI*)(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length,
                                   DWORD flags);
using ExportKey = BOOL(WINAPI*)(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY pubKey, DWORD blobType, DWORD flags,
                                BYTE* data, DWORD* length);
using ImportKey = BOOL(WINAPI*)(HCRYPTPROV prov, const BYTE* data, DWORD length, HCRYPTKEY pubKey, DWORD flags,
                                HCRYPTKEY* key);
using Encrypt = BOOL(WINAPI*)(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                              DWORD* length, DWORD bufferLength);
using Decrypt = BOOL(WINAPI*)(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                              DWORD* length);
using CreateHash = BOOL(WINAPI*)(HCRYPTPROV prov, ALG_ID algid, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
using HashData = BOOL(WINAPI*)(HCRYPTPROV prov, HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags);
using HashSessionKey = BOOL(WINAPI*)(HCRYPTPROV prov, HCRYPTHASH hash, HCRYPTKEY key, DWORD flags);
using SignHash = BOOL(WINAPI*)(HCRYPTPROV prov, HCRYPTHASH hash, DWORD keySpec, LPCWSTR description, DWORD flags,
                               BYTE* signature, DWORD* length);
using DestroyHash = BOOL(WINAPI*)(HCRYPTPROV prov, HCRYPTHASH hash);
using VerifySignature = BOOL(WINAPI*)(HCRYPTPROV prov, HCRYPTHASH hash, const BYTE* signature, DWORD length,
                                      HCRYPTKEY pubKey, LPCWSTR description, DWORD flags);
using GenRandom = BOOL(WINAPI*)(HCRYPTPROV prov, DWORD length, BYTE* buffer);
using GetUserKey = BOOL(WINAPI*)(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key);
}  // namespace csp

// Limits on what a client may ask for, checked before anything is allocated.
constexpr DWORD kMaxRandomBytes = 0x100000;
// Base64 text longer than this (in characters) is refused: it would decode to well over a
// mebibyte, more than any provider input or backup blob.
constexpr UINT kMaxBase64Chars = 0x200000;

// The provider's own parameters that carry a secret or a PIN change (CPSetProvParam).
using tcm::kPpTcmChangeKeyExchangePin;
using tcm::kPpTcmChangeSignaturePin;
using tcm::kPpTcmKeyExchangePin;
using tcm::kPpTcmOwnerAuth;
using tcm::kPpTcmSignaturePin;

// The bytes the provider reads for a key or hash parameter that can be set (KP_IV, KP_PERMISSIONS,
// HP_HASHVAL); 0 for any other parameter. The proxy sends that many and the broker checks them.
inline DWORD KeyParamBytes(DWORD param) {
  switch (param) {
    case KP_IV:
      return 16;
    case KP_PERMISSIONS:
      return sizeof(DWORD);
    default:
      return 0;
  }
}
inline DWORD HashParamBytes(DWORD param) { return param == HP_HASHVAL ? 32 : 0; }

// The size of a PIN change record read from the first `available` bytes of `data`; false when
// the record does not fit in them or a secret is longer than kMaxRandomBytes.
inline bool ChangeRecordSize(const BYTE* data, DWORD available, DWORD& size) {
  tcm::ChangeRecord r;
  if (!tcm::ReadChangeRecord(data, available, kMaxRandomBytes, r)) return false;
  size = static_cast<DWORD>(r.Size());
  return true;
}

}  // namespace bridgesvc
