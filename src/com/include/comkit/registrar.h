// Registration of a local server as data: the AppID, its classes with their ProgIDs, the type
// library and the Windows service. RegisterServer / UnregisterServer write and remove exactly
// these keys, under HKEY_CLASSES_ROOT or, per user, under the user's Software\Classes.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace comkit {

struct ClassRegistration {
  CLSID clsid;
  std::wstring description;  // default value of the CLSID and both ProgIDs
  std::wstring progId;       // versioned, "Server.Class.1"
  std::wstring versionIndependentProgId;
};

struct ServerRegistration {
  std::wstring name;  // AppID default value, service name and display name
  GUID appId;
  std::wstring exeName;  // key under AppID that names the AppID ("Server.EXE")
  std::vector<ClassRegistration> classes;
  GUID libId;  // GUID_NULL: no type library
  WORD libMajor = 1, libMinor = 0;
  std::wstring typeLibPath;
  std::wstring serviceDependencies;  // one name; empty: none
};

std::wstring GuidText(const GUID& g);

// exePath: the full path of the server program.
HRESULT RegisterServer(const ServerRegistration& r, const std::wstring& exePath, bool perUser);
HRESULT UnregisterServer(const ServerRegistration& r, bool perUser);

// Installs the service (own process, demand start, normal error control, the quoted program
// path, local system) and writes "LocalService" into the AppID. 0, or a Windows error with
// `message` set to the text to show.
DWORD InstallService(const ServerRegistration& r, const std::wstring& exePath, const char** message);
// Stops and deletes the service when it is installed and removes "LocalService"; 0 when there
// was nothing to remove.
DWORD UninstallService(const ServerRegistration& r, const char** message);
bool ServiceInstalled(const std::wstring& name);

}  // namespace comkit
