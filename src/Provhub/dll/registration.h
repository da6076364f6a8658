// Registration of Provhub.dll's in-process classes as data: for each class its CLSID key with
// InprocServer32 (threading model "Both"), ProgID, version-independent ProgID and type library;
// then the type library itself (carried inside the DLL). Unregistration removes exactly these.
#pragma once

#include <windows.h>

#include <string>

namespace provhub {

struct InprocClass {
  const CLSID* clsid;
  const wchar_t* description;  // default value of the CLSID and both ProgIDs
  const wchar_t* progId;       // versioned, "Provhub.Class.1"
  const wchar_t* versionIndependentProgId;
};

// dllPath: the full path of Provhub.dll. On failure nothing of ours is left behind.
HRESULT RegisterProvhub(const std::wstring& dllPath);
HRESULT UnregisterProvhub();

}  // namespace provhub
