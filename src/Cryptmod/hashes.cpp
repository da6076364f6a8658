// SM3 hashes and SM2 signatures.
#include "provider_context.h"

using namespace cryptmod;

extern "C" BOOL WINAPI CPCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags, HCRYPTHASH* phHash) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

extern "C" BOOL WINAPI CPHashData(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbData, DWORD cbDataLen, DWORD dwFlags) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

extern "C" BOOL WINAPI CPHashSessionKey(HCRYPTPROV hProv, HCRYPTHASH hHash, HCRYPTKEY hKey, DWORD dwFlags) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

extern "C" BOOL WINAPI CPGetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

extern "C" BOOL WINAPI CPSetHashParam(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

extern "C" BOOL WINAPI CPDestroyHash(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

extern "C" BOOL WINAPI CPSignHash(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, LPCWSTR szDescription, DWORD dwFlags, BYTE* pbSignature, DWORD* pcbSigLen) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

extern "C" BOOL WINAPI CPVerifySignature(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature, DWORD cbSigLen, HCRYPTKEY hPubKey, LPCWSTR szDescription, DWORD dwFlags) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

