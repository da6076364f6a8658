// CPExportKey and CPImportKey: the key export and import blobs.
#include "provider_context.h"

using namespace cryptmod;

// The blobs come with the key-blob work; until then both entry points refuse.
extern "C" BOOL WINAPI CPExportKey(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType,
                                   DWORD dwFlags, BYTE* pbData, DWORD* pcbDataLen) {
  return Fail(NTE_FAIL);
}

extern "C" BOOL WINAPI CPImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen, HCRYPTKEY hPubKey,
                                   DWORD dwFlags, HCRYPTKEY* phKey) {
  return Fail(NTE_FAIL);
}
