// Provider parameters: enumerations, names, PINs and PIN changes.
#include "provider_context.h"

using namespace cryptmod;

extern "C" BOOL WINAPI CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

extern "C" BOOL WINAPI CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen, DWORD dwFlags) {
  if (!ValidContext(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_FAIL);  // in progress
}

