/*
 * Writes each class's registry entries under HKEY_CLASSES_ROOT and then registers the type library
 * carried in the DLL itself. Class keys are written in table order, and writing stops at the first
 * Win32 error, which is turned into the returned HRESULT. On any failure RegisterProvhub calls
 * UnregisterProvhub to remove whatever was already written. Unregistration removes the type
 * library and, for each class, its CLSID tree and both ProgID trees. It ignores every individual
 * error and always returns S_OK.
 */
#include "registration.h"

#include <oleauto.h>

#include "Provhub.h"
#include "comkit/com_ptr.h"
#include "comkit/reg_key.h"
#include "comkit/registrar.h"

namespace provhub {

namespace {

// The classes of this DLL.
const InprocClass kClasses[] = {
    {&CLSID_TCPAContext, L"TCPAContext Class", L"Provhub.TCPAContext.1", L"Provhub.TCPAContext"},
    {&CLSID_TCPAPolicy, L"TCPAPolicy Class", L"Provhub.TCPAPolicy.1", L"Provhub.TCPAPolicy"},
    {&CLSID_TCPAPcrs, L"TCPAPcrs Class", L"Provhub.TCPAPcrs.1", L"Provhub.TCPAPcrs"},
    {&CLSID_TCPAKey, L"TCPAKey Class", L"Provhub.TCPAKey.1", L"Provhub.TCPAKey"},
    {&CLSID_TCPATcm, L"TCPATcm Class", L"Provhub.TCPATcm.1", L"Provhub.TCPATcm"},
    {&CLSID_TCPAHash, L"TCPAHash Class", L"Provhub.TCPAHash.1", L"Provhub.TCPAHash"},
    {&CLSID_TCPANonVolatileStorage, L"TCPANonVolatileStorage Class", L"Provhub.TCPANonVolatileStorage.1",
     L"Provhub.TCPANonVolatileStorage"},
    {&CLSID_TCPAEncData, L"TCPAEncData Class", L"Provhub.TCPAEncData.1", L"Provhub.TCPAEncData"},
    {&CLSID_TCPAExchangeKey, L"TCPAExchangeKey Class", L"Provhub.TCPAExchangeKey.1", L"Provhub.TCPAExchangeKey"},
};
// Version handed to UnRegisterTypeLib; it has to equal the version of the library carried in the
// DLL, or that call finds nothing to remove.
constexpr WORD kLibMajor = 1, kLibMinor = 0;

// Returns the Create error without trying the write; a null name sets the key's default value.
LONG SetKey(const std::wstring& path, const wchar_t* name, const std::wstring& value) {
  comkit::RegKey k;
  LONG e = k.Create(HKEY_CLASSES_ROOT, path);
  return e ? e : k.SetString(name, value);
}

// The chain stops at the first failing write, which can leave this class's earlier keys in place;
// RegisterProvhub's rollback deletes them.
LONG RegisterClassKeys(const InprocClass& c, const std::wstring& dllPath) {
  const std::wstring clsid = comkit::GuidText(*c.clsid);
  const std::wstring key = L"CLSID\\" + clsid;
  const std::wstring progId = c.progId, viProgId = c.versionIndependentProgId;
  LONG e = SetKey(key, nullptr, c.description);
  if (!e) e = SetKey(key + L"\\InprocServer32", nullptr, dllPath);
  if (!e) e = SetKey(key + L"\\InprocServer32", L"ThreadingModel", L"Both");
  if (!e) e = SetKey(key + L"\\ProgID", nullptr, progId);
  if (!e) e = SetKey(key + L"\\VersionIndependentProgID", nullptr, viProgId);
  if (!e) e = SetKey(key + L"\\TypeLib", nullptr, comkit::GuidText(LIBID_ProvhubLib));
  if (!e) e = SetKey(progId, nullptr, c.description);
  if (!e) e = SetKey(progId + L"\\CLSID", nullptr, clsid);
  if (!e) e = SetKey(viProgId, nullptr, c.description);
  if (!e) e = SetKey(viProgId + L"\\CLSID", nullptr, clsid);
  if (!e) e = SetKey(viProgId + L"\\CurVer", nullptr, progId);
  return e;
}

HRESULT RegisterTypeLibrary(const std::wstring& dllPath) {
  comkit::ComPtr<ITypeLib> lib;
  // REGKIND_NONE loads the library without registering it, so that RegisterTypeLib below registers
  // it with dllPath as its path; RegisterTypeLib takes a non-const string, hence the copy.
  HRESULT hr = LoadTypeLibEx(dllPath.c_str(), REGKIND_NONE, lib.Put());
  if (FAILED(hr)) return hr;
  std::wstring path = dllPath;
  return RegisterTypeLib(lib.Get(), &path[0], nullptr);
}

}  // namespace

HRESULT RegisterProvhub(const std::wstring& dllPath) {
  LONG e = 0;
  for (const InprocClass& c : kClasses) {
    if (!e) e = RegisterClassKeys(c, dllPath);
  }
  // The type library is only tried when every class key was written.
  HRESULT hr = e ? HRESULT_FROM_WIN32(e) : RegisterTypeLibrary(dllPath);
  if (FAILED(hr)) UnregisterProvhub();
  return hr;
}

HRESULT UnregisterProvhub() {
  // The SYSKIND follows the process's pointer size, so a 64-bit build removes the Win64
  // registration.
  UnRegisterTypeLib(LIBID_ProvhubLib, kLibMajor, kLibMinor, 0, sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32);
  for (const InprocClass& c : kClasses) {
    // A missing tree only makes RegRegDeleteTreeW fail, and that result is ignored, so
    // unregistering twice is harmless.
    RegDeleteTreeW(HKEY_CLASSES_ROOT, (L"CLSID\\" + comkit::GuidText(*c.clsid)).c_str());
    RegDeleteTreeW(HKEY_CLASSES_ROOT, c.progId);
    RegDeleteTreeW(HKEY_CLASSES_ROOT, c.versionIndependentProgId);
  }
  return S_OK;
}

}  // namespace provhub
