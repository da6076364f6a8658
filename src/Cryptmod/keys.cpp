// Keys: generation, derivation, destruction, key parameters and the container's key pairs.
#include "provider_context.h"

using namespace cryptmod;

extern "C" BOOL WINAPI CPGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

extern "C" BOOL WINAPI CPDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags, HCRYPTKEY* phKey) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

extern "C" BOOL WINAPI CPDestroyKey(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

extern "C" BOOL WINAPI CPSetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

extern "C" BOOL WINAPI CPGetKeyParam(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

extern "C" BOOL WINAPI CPGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

