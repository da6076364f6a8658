// Encryption, decryption and random numbers.
#include "provider_context.h"

using namespace cryptmod;

extern "C" BOOL WINAPI CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData, DWORD* pcbDataLen, DWORD cbBufLen) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

extern "C" BOOL WINAPI CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags, BYTE* pbData, DWORD* pcbDataLen) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

extern "C" BOOL WINAPI CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

