// SM3 hashes and SM2 signatures.
#include <cstring>
#include <vector>

#include "provider_context.h"

namespace cryptmod {
namespace {

constexpr UINT32 kHashInitFlags = 1;
// SM3's digest size; it is reported for HP_HASHSIZE and is the exact number of bytes
// CPSetHashParam reads.
constexpr DWORD kHashSize = 32;
constexpr UINT32 kKeyBlobs = 0x40, kKeyBlob = 8;

// A handle counts only once NewObjectEntry has put it on this context as a hash; a key handle with
// the same value does not match.
bool HasHash(ProvContext& c, HCRYPTHASH hash) { return FindObjectEntry(c, TSM_HHASH(hash), ObjectKind::Hash).has_value(); }

// Adds a description to the hash as its UTF-16 code units without the terminator.
bool HashDescription(TSM_HHASH hash, LPCWSTR description) {
  // A null or empty description adds nothing, so the digest is the same as with no description.
  if (!description) return true;
  const size_t chars = wcslen(description);
  if (chars == 0) return true;
  std::vector<BYTE> bytes(chars * 2);
  for (size_t i = 0; i < chars; ++i) {
    // Low byte first: L"Ab" adds 41 00 62 00.
    bytes[2 * i] = BYTE(description[i] & 0xFF);
    bytes[2 * i + 1] = BYTE(description[i] >> 8);
  }
  return Tspi_Hash_UpdateHashValue(hash, UINT32(bytes.size()), bytes.data()) == 0;
}

// A null data pointer is a size query that sets *length to 4; a buffer shorter than 4 bytes fails
// with ERROR_MORE_DATA and leaves *length unchanged.
BOOL PutUint32(BYTE* data, DWORD* length, DWORD value) {
  if (data && *length < sizeof value) return Fail(ERROR_MORE_DATA);
  *length = sizeof value;
  if (data) memcpy(data, &value, sizeof value);
  return TRUE;
}

BOOL GetHashValue(ProvContext& c, TSM_HHASH hash, BYTE* data, DWORD* length) {
  TspiBuffer value(c.tspiContext);
  if (Tspi_Hash_GetHashValue(hash, value.size(), value.put()) != 0) return Fail(NTE_BAD_HASH_STATE);
  // Same query pattern as PutUint32; on a short buffer *length is not updated.
  if (data && *length < value.length()) return Fail(ERROR_MORE_DATA);
  if (data) memcpy(data, value.data(), value.length());
  *length = value.length();
  // Freeing the TSPI buffer is part of the result: a failed free turns a completed copy into
  // NTE_FAIL.
  return value.Free() == 0 ? TRUE : Fail(NTE_FAIL);
}

// Signs with the container's signature key, loaded for the signature and unloaded after; the key
// object and its policy are closed when the call ends. A buffer shorter than the signature gives
// ERROR_MORE_DATA with the length set to the signature's, so that the caller can retry.
BOOL Sign(ProvContext& c, TSM_HHASH hash, LPCWSTR description, BYTE* signature, DWORD* length) {
  // Hashing the description first makes it part of the digest that gets signed, and
  // CPVerifySignature does the same before it verifies.
  if (!HashDescription(hash, description)) return Fail(NTE_FAIL);
  CallKey key(c);  // the context follows the container as the key is opened
  if (key.Open(AT_SIGNATURE) != 0) return Fail(NTE_FAIL);
  if (Tspi_Key_LoadKey(key.get(), key.root()) != 0) return Fail(NTE_FAIL);
  TspiBuffer made(c.tspiContext);
  const TSM_RESULT signedOk = Tspi_Hash_Sign(hash, key.get(), made.size(), made.put());
  BOOL result = TRUE;
  if (signedOk != 0) {
    result = Fail(NTE_FAIL);
  } else {
    if (signature && *length < made.length()) {
      result = Fail(ERROR_MORE_DATA);
    } else if (signature) {
      memcpy(signature, made.data(), made.length());
    }
    *length = made.length();
  }
  const DWORD moreData = result ? 0 : GetLastError();
  // Cleanup runs whether signing worked or not; a failed free or unload replaces any earlier
  // result with NTE_FAIL.
  const bool cleanedUp = made.Free() == 0 && Tspi_Key_UnLoadKey(key.get()) == 0;
  if (!cleanedUp) return Fail(NTE_FAIL);
  // Restores the error that Fail recorded, so that the cleanup calls cannot overwrite
  // ERROR_MORE_DATA before the caller reads it.
  if (!result) SetLastError(moreData);
  return result;
}

}  // namespace
}  // namespace cryptmod

using namespace cryptmod;

extern "C" BOOL WINAPI CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                    HCRYPTHASH* phHash) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(NTE_BAD_UID);
  if (Algid != kCalgSm3) return Fail(NTE_BAD_ALGID);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (!phHash) return Fail(ERROR_INVALID_PARAMETER);
  TSM_HHASH hash = 0;
  if (Tspi_Context_CreateObject(c->tspiContext, kObjectHash, kHashInitFlags, &hash) != 0) return Fail(NTE_FAIL);
  // Registering the handle is what lets HasHash accept it in the later hash calls.
  if (!NewObjectEntry(*c, hash, ObjectKind::Hash)) return Fail(NTE_FAIL);
  *phHash = hash;
  return TRUE;
}

extern "C" BOOL WINAPI CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen,
                                  DWORD dwFlags) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(NTE_BAD_UID);
  // A zero-length update is refused before the handle or the pointer is checked.
  if (cbDataLen == 0) return Fail(NTE_BAD_LEN);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (hHash != 0 && !HasHash(*c, hHash)) return Fail(NTE_BAD_HASH);
  if (!pbData) return Fail(NTE_BAD_DATA);
  // The caller's bytes are copied, and TSPI gets the copy.
  std::vector<BYTE> copy(pbData, pbData + cbDataLen);
  return Tspi_Hash_UpdateHashValue(TSM_HHASH(hHash), cbDataLen, copy.data()) == 0 ? TRUE : Fail(NTE_FAIL);
}

extern "C" BOOL WINAPI CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(NTE_BAD_UID);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (!HasHash(*c, hHash) || !FindObjectEntry(*c, TSM_HKEY(hKey), ObjectKind::Key)) return Fail(NTE_BAD_HASH);
  TspiBuffer blob(c->tspiContext);
  // The key's blob attribute is what gets hashed; an empty blob is treated as a failure, not as a
  // no-op.
  if (Tspi_GetAttribData(TSM_HKEY(hKey), kKeyBlobs, kKeyBlob, blob.size(), blob.put()) != 0 || blob.length() == 0 ||
      Tspi_Hash_UpdateHashValue(TSM_HHASH(hHash), blob.length(), blob.data()) != 0)
    return Fail(NTE_FAIL);
  return blob.Free() == 0 ? TRUE : Fail(NTE_FAIL);
}

extern "C" BOOL WINAPI CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                                      DWORD* pcbDataLen, DWORD dwFlags) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(NTE_BAD_UID);
  if (!HasHash(*c, hHash)) return Fail(NTE_BAD_HASH);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (!pcbDataLen) return Fail(ERROR_INVALID_PARAMETER);
  switch (dwParam) {
    case HP_ALGID:
      return PutUint32(pbData, pcbDataLen, kCalgSm3);
    case HP_HASHSIZE:
      return PutUint32(pbData, pcbDataLen, kHashSize);
    case HP_HASHVAL:
      return GetHashValue(*c, TSM_HHASH(hHash), pbData, pcbDataLen);
    default:
      return Fail(NTE_BAD_TYPE);
  }
}

extern "C" BOOL WINAPI CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                      DWORD dwFlags) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(NTE_BAD_UID);
  if (!HasHash(*c, hHash)) return Fail(NTE_BAD_HASH);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (dwParam != HP_HASHVAL) return Fail(NTE_BAD_TYPE);
  if (!pbData) return Fail(NTE_BAD_DATA);
  BYTE value[kHashSize];
  memcpy(value, pbData, sizeof value);
  return Tspi_Hash_SetHashValue(TSM_HHASH(hHash), kHashSize, value) == 0 ? TRUE : Fail(NTE_BAD_HASH_STATE);
}

extern "C" BOOL WINAPI CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(NTE_BAD_UID);
  if (!HasHash(*c, hHash)) return Fail(NTE_BAD_HASH);
  // The TSPI object is closed before the entry is removed, so if closing fails the handle stays
  // registered.
  if (Tspi_Context_CloseObject(c->tspiContext, TSM_HHASH(hHash)) != 0) return Fail(NTE_FAIL);
  RemoveObjectEntry(*c, TSM_HHASH(hHash), ObjectKind::Hash);
  return TRUE;
}

extern "C" BOOL WINAPI CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription,
                                  DWORD dwFlags, BYTE* pbSignature, DWORD* pcbSigLen) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  // A verify-only context can neither sign nor verify here.
  if (!c || c->verifyContext) return Fail(NTE_BAD_UID);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (!HasHash(*c, hHash)) return Fail(NTE_BAD_HASH);
  if (dwKeySpec != AT_SIGNATURE) return Fail(NTE_BAD_ALGID);
  if (!pcbSigLen) return Fail(ERROR_INVALID_PARAMETER);
  return Sign(*c, TSM_HHASH(hHash), szDescription, pbSignature, pcbSigLen);
}

extern "C" BOOL WINAPI CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature,
                                         DWORD cbSigLen, HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c || c->verifyContext) return Fail(NTE_BAD_UID);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (!HasHash(*c, hHash)) return Fail(NTE_BAD_HASH);
  if (!FindObjectEntry(*c, TSM_HKEY(hPubKey), ObjectKind::Key)) return Fail(NTE_BAD_KEY);
  // The description is hashed before verifying, as in Sign; a different description gives a
  // different digest.
  if (!HashDescription(TSM_HHASH(hHash), szDescription)) return Fail(NTE_FAIL);
  if (!pbSignature) return Fail(NTE_BAD_DATA);
  std::vector<BYTE> copy(pbSignature, pbSignature + cbSigLen);
  return Tspi_Hash_VerifySignature(TSM_HHASH(hHash), TSM_HKEY(hPubKey), cbSigLen, copy.data()) == 0 ? TRUE
                                                                                                      : Fail(NTE_FAIL);
}
