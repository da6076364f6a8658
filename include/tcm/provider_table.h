// The table CryptoAPI hands a cryptographic provider's CPAcquireContext: its callbacks, the
// provider type and context information. The platform headers do not declare it; the provider
// library, the broker that calls a provider copy, and their tests share this one definition.
#pragma once

#include <windows.h>

struct VTableProvStruc {
  DWORD Version;
  FARPROC FuncVerifyImage;
  FARPROC FuncReturnhWnd;
  DWORD dwProvType;
  BYTE* pbContextInfo;
  DWORD cbContextInfo;
  LPSTR pszProvName;
};
