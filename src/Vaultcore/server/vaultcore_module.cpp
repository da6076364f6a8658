#include "vaultcore/vaultcore_module.h"

#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

#include "Vaultcore.h"
#include "comkit/class_factory.h"
#include "comkit/reg_key.h"
#include "vaultcore/core_service.h"
#include "vaultcore/service_config.h"
#include "vaultcore/tcm_device.h"

namespace vaultcore {

namespace {

const GUID kAppId = {0x7D37D54B, 0x7B88, 0x485E, {0x9F, 0x61, 0xC3, 0x4F, 0x36, 0x01, 0xEF, 0x3A}};

comkit::ClassFactory<CTcmCoreService> g_factory;

// The start-up work: bind the library by name, TCM_Startup(clear), unbind. Results unused.
DWORD WINAPI StartupWork(void*) {
  CTcmDevice device;
  device.Open();
  device.Startup();
  return 0;
}

}  // namespace

Option ParseOption(const std::wstring& commandLine) {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(commandLine.c_str(), &argc);
  Option result = Option::Run;
  for (int i = 1; argv && i < argc && result == Option::Run; ++i) {
    const wchar_t* a = argv[i];
    if (a[0] != L'-' && a[0] != L'/') continue;
    ++a;
    if (!_wcsicmp(a, L"RegServer")) result = Option::RegServer;
    else if (!_wcsicmp(a, L"UnregServer")) result = Option::UnregServer;
    else if (!_wcsicmp(a, L"RegServerPerUser")) result = Option::RegServerPerUser;
    else if (!_wcsicmp(a, L"UnregServerPerUser")) result = Option::UnregServerPerUser;
    else if (!_wcsicmp(a, L"Service")) result = Option::Service;
  }
  if (argv) LocalFree(argv);
  return result;
}

comkit::ServerRegistration VaultcoreRegistration() {
  comkit::ServerRegistration r;
  r.name = L"Vaultcore";
  r.appId = kAppId;
  r.exeName = L"Vaultcore.EXE";
  r.classes.push_back({CLSID_TcmCoreService, L"TcmCoreService Class", L"Vaultcore.TcmCoreService.1",
                       L"Vaultcore.TcmCoreService"});
  r.libId = LIBID_VaultcoreLib;
  r.libMajor = 1;
  r.libMinor = 0;
  r.typeLibPath = ProgramFolder() + L"\\Vaultcore.tlb";
  r.serviceDependencies = L"RPCSS";
  return r;
}

CVaultcoreModule::CVaultcoreModule() : server_({{CLSID_TcmCoreService, &g_factory}}, {5000, 1000}) {
  HRESULT hr = CoInitialize(nullptr);
  comInitialised_ = SUCCEEDED(hr);
  failed_ = FAILED(hr) && hr != RPC_E_CHANGED_MODE;
}

CVaultcoreModule::~CVaultcoreModule() {
  if (comInitialised_) CoUninitialize();
}

int CVaultcoreModule::Main(const std::wstring& commandLine) {
  HANDLE startup = CreateThread(nullptr, 0, &StartupWork, nullptr, 0, nullptr);
  if (startup) {
    WaitForSingleObject(startup, INFINITE);
    CloseHandle(startup);
  } else {
    StartupWork(nullptr);
  }
  if (failed_) return -1;
  Option option = ParseOption(commandLine);
  if (option != Option::Run) return Register(option);
  return Start();
}

void CVaultcoreModule::ReportInstallError(const char* text) {
  // Registration runs unattended (installers, tests): the text goes to standard error and the
  // debugger, captioned with the service name, instead of a message box that would wait.
  std::fprintf(stderr, "Vaultcore: %s\n", text);
  OutputDebugStringA(text);
}

int CVaultcoreModule::Register(Option option) {
  const comkit::ServerRegistration r = VaultcoreRegistration();
  std::wstring exe = ProgramFolder() + L"\\Vaultcore.exe";
  {
    wchar_t path[MAX_PATH * 2] = {};
    if (GetModuleFileNameW(nullptr, path, MAX_PATH * 2)) exe = path;
  }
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
int CVaultcoreModule::Start() {
  comkit::RegKey appIds, app;
  LONG e = appIds.Open(HKEY_CLASSES_ROOT, L"AppID", KEY_READ);
  if (!e) e = app.Open(appIds.Get(), comkit::GuidText(kAppId), KEY_READ);
  if (e) return static_cast<int>(e);
  std::wstring localService;
  service_ = app.GetString(L"LocalService", localService);
  log_.SetRunningAsService(service_);
  if (service_) return static_cast<int>(host_.Dispatch());
  return SUCCEEDED(RunComThread(false)) ? 0 : 1;
}

DWORD CVaultcoreModule::RunService() {
  HRESULT hr = RunComThread(true);
  return SUCCEEDED(hr) ? 0 : static_cast<DWORD>(hr);
}

HRESULT CVaultcoreModule::RunComThread(bool asService) {
  if (asService) {
    CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IDENTIFY, nullptr,
                         EOAC_NONE, nullptr);
  }
  {
    // Keys an earlier process of ours left in the chip have no record any more.
    KeyCache& cache = Stores().keyCache;
    auto lock = cache.LockForCall();
    size_t flushed = 0;
    cache.FlushStaleKeys(flushed);
  }
  return server_.Run(!asService, [this, asService] {
    if (asService) host_.ReportRunning();
  });
}

void CVaultcoreModule::RequestStop() { server_.PostQuit(); }

// The resync runs on the COM thread between two client calls, through the linked library's
// process-wide device handle (it opens and closes nothing).
void CVaultcoreModule::PowerResume() {
  server_.PostTask([] { Stores().keyCache.OnPowerResume(LinkedTransmit()); });
}

}  // namespace vaultcore
