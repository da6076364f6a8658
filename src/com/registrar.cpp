/*
 * Writes and removes the registry entries of an out-of-process COM server, and installs or removes
 * it as a Windows service. Machine-wide entries go under HKEY_CLASSES_ROOT and per-user ones under
 * HKCU\Software\Classes. RegisterServer writes the AppID keys, then each class's ProgID and CLSID
 * keys, then the type library; on the first failure it calls UnregisterServer to remove whatever
 * was written. InstallService creates the service and adds the AppID's LocalService value, and
 * UninstallService removes that value before it stops and deletes the service.
 */
#include "comkit/registrar.h"

#include <oleauto.h>

#include "comkit/com_error.h"
#include "comkit/com_ptr.h"
#include "comkit/reg_key.h"

// oleaut32 exports these; mingw's headers do not declare them.
extern "C" HRESULT WINAPI RegisterTypeLibForUser(ITypeLib* lib, OLECHAR* path, OLECHAR* helpDir);
extern "C" HRESULT WINAPI UnRegisterTypeLibForUser(REFGUID libId, WORD major, WORD minor, LCID lcid, SYSKIND kind);

namespace comkit {

namespace {

// The per-user root is opened into the caller's holder, so the returned key is valid only while
// that holder lives. A failed create leaves the callers a null key, which they report as
// E_ACCESSDENIED.
HKEY ClassesRoot(bool perUser, RegKey& holder) {
  if (!perUser) return HKEY_CLASSES_ROOT;
  holder.Create(HKEY_CURRENT_USER, L"Software\\Classes");
  return holder.Get();
}

// A null name writes the key's default value. If the key cannot be created, its error is returned
// and nothing is written.
LONG SetKey(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& value) {
  RegKey k;
  LONG r = k.Create(root, path);
  return r ? r : k.SetString(name, value);
}

LONG CreateEmptyKey(HKEY root, const std::wstring& path) {
  RegKey k;
  return k.Create(root, path);
}

// Picks the SYSKIND that matches this build's pointer width, so unregistering removes the same
// entry that registering made.
SYSKIND ThisSysKind() { return sizeof(void*) == 8 ? SYS_WIN64 : SYS_WIN32; }

// A null library id means the server has no type library. REGKIND_NONE loads the library without
// registering it, so that either the per-user call or the machine-wide call can register it
// afterwards.
HRESULT RegisterTypeLibrary(const ServerRegistration& r, bool perUser) {
  if (r.libId == GUID_NULL) return S_OK;
  ComPtr<ITypeLib> lib;
  HRESULT hr = LoadTypeLibEx(r.typeLibPath.c_str(), REGKIND_NONE, lib.Put());
  if (FAILED(hr)) return hr;
  // The register calls take a non-const path, so they are given a copy.
  std::wstring path = r.typeLibPath;
  return perUser ? RegisterTypeLibForUser(lib.Get(), &path[0], nullptr) : RegisterTypeLib(lib.Get(), &path[0], nullptr);
}

void UnregisterTypeLibrary(const ServerRegistration& r, bool perUser) {
  if (r.libId == GUID_NULL) return;
  if (perUser) {
    UnRegisterTypeLibForUser(r.libId, r.libMajor, r.libMinor, 0, ThisSysKind());
  } else {
    UnRegisterTypeLib(r.libId, r.libMajor, r.libMinor, 0, ThisSysKind());
  }
}

// Each write runs only while every earlier write succeeded, and the first error is returned.
// LocalServer32 holds the executable that COM starts for the class.
LONG RegisterClass(HKEY root, const ServerRegistration& r, const ClassRegistration& c, const std::wstring& exePath) {
  const std::wstring clsid = GuidText(c.clsid);
  const std::wstring key = L"CLSID\\" + clsid;
  LONG e = SetKey(root, c.progId, nullptr, c.description);
  if (!e) e = SetKey(root, c.progId + L"\\CLSID", nullptr, clsid);
  if (!e) e = SetKey(root, c.versionIndependentProgId, nullptr, c.description);
  if (!e) e = SetKey(root, c.versionIndependentProgId + L"\\CLSID", nullptr, clsid);
  if (!e) e = SetKey(root, c.versionIndependentProgId + L"\\CurVer", nullptr, c.progId);
  if (!e) e = SetKey(root, key, nullptr, c.description);
  if (!e) e = SetKey(root, key, L"AppID", GuidText(r.appId));
  if (!e) e = SetKey(root, key + L"\\ProgID", nullptr, c.progId);
  if (!e) e = SetKey(root, key + L"\\VersionIndependentProgID", nullptr, c.versionIndependentProgId);
  if (!e) e = CreateEmptyKey(root, key + L"\\Programmable");
  if (!e) e = SetKey(root, key + L"\\LocalServer32", nullptr, exePath);
  if (!e && r.libId != GUID_NULL) e = SetKey(root, key + L"\\TypeLib", nullptr, GuidText(r.libId));
  return e;
}

struct ScHandle {
  SC_HANDLE h = nullptr;
  explicit ScHandle(SC_HANDLE x) : h(x) {}
  ~ScHandle() {
    if (h) CloseServiceHandle(h);
  }
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
};

// Polls 100 times, 100 ms apart, so it gives up after about ten seconds. It returns false on a
// timeout and also when the status query fails.
bool WaitStopped(SC_HANDLE service) {
  SERVICE_STATUS st{};
  for (int i = 0; i < 100; ++i) {
    if (!QueryServiceStatus(service, &st)) return false;
    if (st.dwCurrentState == SERVICE_STOPPED) return true;
    Sleep(100);
  }
  return false;
}

}  // namespace

std::wstring GuidText(const GUID& g) {
  // A braced GUID takes 38 characters plus the terminator, so 40 is enough.
  wchar_t text[40] = {};
  StringFromGUID2(g, text, 40);
  return text;
}

HRESULT RegisterServer(const ServerRegistration& r, const std::wstring& exePath, bool perUser) {
  RegKey userRoot;
  HKEY root = ClassesRoot(perUser, userRoot);
  if (!root) return E_ACCESSDENIED;
  const std::wstring app = GuidText(r.appId);
  LONG e = SetKey(root, L"AppID\\" + app, nullptr, r.name);
  if (!e) e = SetKey(root, L"AppID\\" + r.exeName, L"AppID", app);
  for (const ClassRegistration& c : r.classes) {
    if (!e) e = RegisterClass(root, r, c, exePath);
  }
  // On any key error the partial registration is removed, and the Win32 error is returned as an
  // HRESULT.
  if (e) {
    UnregisterServer(r, perUser);
    return HRESULT_FROM_WIN32(e);
  }
  HRESULT hr = RegisterTypeLibrary(r, perUser);
  // A type library that fails to register also rolls back the registry keys.
  if (FAILED(hr)) UnregisterServer(r, perUser);
  return hr;
}

// The deletions' results are ignored, so a partial or missing registration is still removed as far
// as it exists.
HRESULT UnregisterServer(const ServerRegistration& r, bool perUser) {
  RegKey userRoot;
  HKEY root = ClassesRoot(perUser, userRoot);
  if (!root) return E_ACCESSDENIED;
  UnregisterTypeLibrary(r, perUser);
  for (const ClassRegistration& c : r.classes) {
    RegDeleteTreeW(root, (L"CLSID\\" + GuidText(c.clsid)).c_str());
    RegDeleteTreeW(root, c.progId.c_str());
    RegDeleteTreeW(root, c.versionIndependentProgId.c_str());
  }
  RegDeleteTreeW(root, (L"AppID\\" + GuidText(r.appId)).c_str());
  RegDeleteTreeW(root, (L"AppID\\" + r.exeName).c_str());
  return S_OK;
}

bool ServiceInstalled(const std::wstring& name) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!scm.h) return false;
  ScHandle service(OpenServiceW(scm.h, name.c_str(), SERVICE_QUERY_STATUS));
  return service.h != nullptr;
}

DWORD InstallService(const ServerRegistration& r, const std::wstring& exePath, const char** message) {
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm.h) {
    *message = "Could not open Service Manager";
    return GetLastError();
  }
  // The path is quoted so that a path containing spaces is not split into program and arguments.
  std::wstring binary = L"\"" + exePath + L"\"";
  std::wstring deps = r.serviceDependencies;
  // c_str already ends in one null; the extra one ends the multi-string list.
  if (!deps.empty()) deps.push_back(L'\0');  // double-terminated list
  ScHandle service(CreateServiceW(scm.h, r.name.c_str(), r.name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr,
                                  deps.empty() ? nullptr : deps.c_str(), nullptr, nullptr));
  if (!service.h) {
    *message = "Could not start service";
    return GetLastError();
  }
  RegKey app;
  // The LocalService value on the machine-wide AppID makes COM start the server as this service.
  // If writing it fails, the service created above stays installed.
  LONG e = app.Open(HKEY_CLASSES_ROOT, L"AppID\\" + GuidText(r.appId), KEY_SET_VALUE);
  if (!e) e = app.SetString(L"LocalService", r.name);
  return static_cast<DWORD>(e);
}

DWORD UninstallService(const ServerRegistration& r, const char** message) {
  RegKey app;
  // The LocalService value goes first, so COM stops starting the service even when the steps below
  // fail. A missing AppID key is skipped.
  if (!app.Open(HKEY_CLASSES_ROOT, L"AppID\\" + GuidText(r.appId), KEY_SET_VALUE)) app.DeleteValue(L"LocalService");
  if (!ServiceInstalled(r.name)) return 0;
  ScHandle scm(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  if (!scm.h) {
    *message = "Could not open Service Manager";
    return GetLastError();
  }
  ScHandle service(OpenServiceW(scm.h, r.name.c_str(), SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service.h) {
    *message = "Could not open service";
    return GetLastError();
  }
  SERVICE_STATUS st{};
  // A running service is asked to stop, and it must reach STOPPED before it is deleted.
  if (QueryServiceStatus(service.h, &st) && st.dwCurrentState != SERVICE_STOPPED) {
    ControlService(service.h, SERVICE_CONTROL_STOP, &st);
    if (!WaitStopped(service.h)) {
      *message = "Could not stop service";
      return ERROR_SERVICE_REQUEST_TIMEOUT;
    }
  }
  if (!DeleteService(service.h)) {
    *message = "Could not delete service";
    return GetLastError();
  }
  return 0;
}

}  // namespace comkit
