#include "bridgesvc/bridgesvc_module.h"

#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

#include "Bridgesvc.h"
#include "bridgesvc/tcm_service.h"
#include "comkit/class_factory.h"
#include "comkit/reg_key.h"

namespace bridgesvc {

namespace {

const GUID kAppId = {0x95C3C380, 0xEAAB, 0x4DD4, {0xA2, 0x2D, 0xEB, 0x93, 0x7F, 0xF1, 0x0B, 0x1E}};

comkit::ClassFactory<CTcmService> g_factory;

std::wstring ProgramPath() {
  wchar_t path[MAX_PATH * 2] = {};
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
  return n && n < MAX_PATH * 2 ? std::wstring(path, n) : std::wstring();
}

}  // namespace

Option ParseOption(const std::wstring& commandLine) {
  struct Switch {
    const wchar_t* text;
    Option option;
  };
  static const Switch kSwitches[] = {{L"RegServer", Option::RegServer},
                                     {L"UnregServer", Option::UnregServer},
                                     {L"RegServerPerUser", Option::RegServerPerUser},
                                     {L"UnregServerPerUser", Option::UnregServerPerUser},
                                     {L"Service", Option::Service}};
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(commandLine.c_str(), &argc);
  Option result = Option::Run;
  for (int i = 1; argv && i < argc && result == Option::Run; ++i) {
    const wchar_t* a = argv[i];
    if (a[0] != L'-' && a[0] != L'/') continue;
    for (const auto& s : kSwitches) {
      if (!_wcsicmp(a + 1, s.text)) result = s.option;
    }
  }
  if (argv) LocalFree(argv);
  return result;
}

comkit::ServerRegistration BridgesvcRegistration(const std::wstring& exePath) {
  comkit::ServerRegistration r;
  r.name = L"Bridgesvc";
  r.appId = kAppId;
  r.exeName = L"Bridgesvc.EXE";
  r.classes.push_back({CLSID_TcmService, L"TcmService Class", L"Bridgesvc.TcmService.1", L"Bridgesvc.TcmService"});
  r.libId = LIBID_BridgesvcLib;
  r.libMajor = 1;
  r.libMinor = 0;
  r.typeLibPath = exePath;  // the type library is a resource of the program
  r.serviceDependencies = L"RPCSS";
  return r;
}

CBridgesvcModule::CBridgesvcModule() : server_({{CLSID_TcmService, &g_factory}}, {5000, 1000}) {
  HRESULT hr = CoInitialize(nullptr);
  comInitialised_ = SUCCEEDED(hr);
  failed_ = FAILED(hr) && hr != RPC_E_CHANGED_MODE;
}

CBridgesvcModule::~CBridgesvcModule() {
  if (comInitialised_) CoUninitialize();
}

int CBridgesvcModule::Main(const std::wstring& commandLine) {
  if (failed_) return -1;
  Option option = ParseOption(commandLine);
  if (option != Option::Run) return Register(option);
  Broker();  // the provider copy is bound before the first client can call
  return Start();
}

void CBridgesvcModule::ReportInstallError(const char* text) {
  // Registration runs unattended (installers, tests): the text goes to standard error and the
  // debugger, captioned with the service name, instead of a message box that would wait.
  std::fprintf(stderr, "Bridgesvc: %s\n", text);
  OutputDebugStringA(text);
}

int CBridgesvcModule::Register(Option option) {
  const std::wstring exe = ProgramPath();
  if (exe.empty()) return static_cast<int>(E_FAIL);
  const comkit::ServerRegistration r = BridgesvcRegistration(exe);
  const char* message = nullptr;
  switch (option) {
    case Option::RegServer: {
      DWORD e = comkit::UninstallService(r, &message);
      if (e) {
        ReportInstallError(message);
        return static_cast<int>(e);
      }
      return static_cast<int>(comkit::RegisterServer(r, exe, false));
    }
    case Option::RegServerPerUser:
      return static_cast<int>(comkit::RegisterServer(r, exe, true));
    case Option::UnregServerPerUser:
      return static_cast<int>(comkit::UnregisterServer(r, true));
    case Option::UnregServer: {
      DWORD e = comkit::UninstallService(r, &message);
      if (e) ReportInstallError(message);
      HRESULT hr = comkit::UnregisterServer(r, false);
      return e ? static_cast<int>(e) : static_cast<int>(hr);
    }
    case Option::Service: {
      DWORD e = comkit::UninstallService(r, &message);
      if (e) ReportInstallError(message);
      HRESULT hr = e ? HRESULT_FROM_WIN32(e) : comkit::RegisterServer(r, exe, false);
      if (FAILED(hr)) return static_cast<int>(hr);
      e = comkit::InstallService(r, exe, &message);
      if (e) ReportInstallError(message);
      return static_cast<int>(e);
    }
    case Option::Run:
      break;
  }
  return 0;
}

// Service or local server, by the AppID's "LocalService".
int CBridgesvcModule::Start() {
  comkit::RegKey appIds, app;
  LONG e = appIds.Open(HKEY_CLASSES_ROOT, L"AppID", KEY_READ);
  if (!e) e = app.Open(appIds.Get(), comkit::GuidText(kAppId), KEY_READ);
  if (e) return static_cast<int>(e);
  std::wstring localService;
  const bool service = app.GetString(L"LocalService", localService);
  log_.SetRunningAsService(service);
  if (service) return static_cast<int>(host_.Dispatch());
  return SUCCEEDED(RunComThread(false)) ? 0 : 1;
}

DWORD CBridgesvcModule::RunService() {
  HRESULT hr = RunComThread(true);
  return SUCCEEDED(hr) ? 0 : static_cast<DWORD>(hr);
}

HRESULT CBridgesvcModule::RunComThread(bool asService) {
  if (asService) {
    HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IDENTIFY,
                                      nullptr, EOAC_NONE, nullptr);
    if (FAILED(hr)) return hr;
  }
  return server_.Run(!asService, [this, asService] {
    if (asService) host_.ReportRunning();
  });
}

void CBridgesvcModule::RequestStop() { server_.PostQuit(); }

}  // namespace bridgesvc
