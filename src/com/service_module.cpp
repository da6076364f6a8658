#include "comkit/service_module.h"

#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <cwchar>

#include "comkit/reg_key.h"

namespace comkit {

ServerOption ParseServerOption(const std::wstring& commandLine) {
  struct Switch {
    const wchar_t* text;
    ServerOption option;
  };
  static const Switch kSwitches[] = {{L"RegServer", ServerOption::RegServer},
                                     {L"UnregServer", ServerOption::UnregServer},
                                     {L"RegServerPerUser", ServerOption::RegServerPerUser},
                                     {L"UnregServerPerUser", ServerOption::UnregServerPerUser},
                                     {L"Service", ServerOption::Service}};
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(commandLine.c_str(), &argc);
  ServerOption result = ServerOption::Run;
  for (int i = 1; argv && i < argc && result == ServerOption::Run; ++i) {
    const wchar_t* a = argv[i];
    if (a[0] != L'-' && a[0] != L'/') continue;
    for (const Switch& s : kSwitches) {
      if (!_wcsicmp(a + 1, s.text)) result = s.option;
    }
  }
  if (argv) LocalFree(argv);
  return result;
}

namespace {

std::wstring ProgramPath() {
  wchar_t path[MAX_PATH * 2] = {};
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
  return n && n < MAX_PATH * 2 ? std::wstring(path, n) : std::wstring();
}

}  // namespace

ServiceModule::ServiceModule(std::wstring name, std::vector<ClassObject> classes, COINIT apartment,
                             DWORD earlierProcessWaitMs)
    : name_(std::move(name)),
      apartment_(apartment),
      server_(std::move(classes), {5000, 1000, 2000}),
      earlierProcessWaitMs_(earlierProcessWaitMs) {
  const HRESULT hr = CoInitializeEx(nullptr, apartment_);
  comInitialised_ = SUCCEEDED(hr);
  failed_ = FAILED(hr) && hr != RPC_E_CHANGED_MODE;
}

ServiceModule::~ServiceModule() {
  if (comInitialised_) CoUninitialize();
  if (serving_) CloseHandle(serving_);
}

int ServiceModule::Main(const std::wstring& commandLine) {
  if (failed_) return -1;
  const ServerOption option = ParseServerOption(commandLine);
  if (option != ServerOption::Run) return Register(option);
  BeforeServing();
  const int result = Start();
  AfterServing();
  return result;
}

void ServiceModule::ReportInstallError(const char* text) const {
  // Registration runs unattended (installers, tests): the text goes to standard error and the
  // debugger, captioned with the service name, instead of a message box that would wait.
  std::fprintf(stderr, "%ls: %s\n", name_.c_str(), text);
  OutputDebugStringA(text);
}

int ServiceModule::Register(ServerOption option) {
  const std::wstring exe = ProgramPath();
  if (exe.empty()) return static_cast<int>(E_FAIL);
  const ServerRegistration r = Registration(exe);
  const char* message = nullptr;
  switch (option) {
    case ServerOption::RegServer: {
      const DWORD e = UninstallService(r, &message);
      if (e) {
        ReportInstallError(message);
        return static_cast<int>(e);
      }
      return static_cast<int>(RegisterServer(r, exe, false));
    }
    case ServerOption::RegServerPerUser:
      return static_cast<int>(RegisterServer(r, exe, true));
    case ServerOption::UnregServerPerUser:
      return static_cast<int>(UnregisterServer(r, true));
    case ServerOption::UnregServer: {
      const DWORD e = UninstallService(r, &message);
      if (e) ReportInstallError(message);
      const HRESULT hr = UnregisterServer(r, false);
      return e ? static_cast<int>(e) : static_cast<int>(hr);
    }
    case ServerOption::Service: {
      DWORD e = UninstallService(r, &message);
      if (e) ReportInstallError(message);
      const HRESULT hr = e ? HRESULT_FROM_WIN32(e) : RegisterServer(r, exe, false);
      if (FAILED(hr)) return static_cast<int>(hr);
      e = InstallService(r, exe, &message);
      if (e) ReportInstallError(message);
      return static_cast<int>(e);
    }
    case ServerOption::Run:
      break;
  }
  return 0;
}

// Service or local server, by the AppID's "LocalService".
int ServiceModule::Start() {
  const std::wstring exe = ProgramPath();
  const ServerRegistration r = Registration(exe);
  RegKey appIds, app;
  LONG e = appIds.Open(HKEY_CLASSES_ROOT, L"AppID", KEY_READ);
  if (!e) e = app.Open(appIds.Get(), GuidText(r.appId), KEY_READ);
  if (e) return static_cast<int>(e);
  std::wstring localService;
  const bool service = app.GetString(L"LocalService", localService);
  log_.SetRunningAsService(service);
  if (service) return static_cast<int>(host_.Dispatch());
  if (!WaitForEarlierProcess()) return static_cast<int>(ERROR_TIMEOUT);
  return SUCCEEDED(RunComThread(false)) ? 0 : 1;
}

// COM starts a new local server for an activation that arrives while the running one has revoked
// its class objects for its idle exit; that one may still serve on (a client was handed its class
// object just before). The new process serves only once every earlier one has ended: the
// serving mutex is taken here on the main thread and held until the process ends (its ownership
// is given up, abandoned, with the thread). A wait that runs out (an earlier process that keeps
// serving) ends this process without serving: the earlier one serves the activations.
//
// While it waits it holds a handle of a named event, which exists as long as some process waits
// (also one killed while waiting lets go of it); the earlier process looks for it: it then does
// not register again but ends as soon as its objects are gone, and serves on as before when the
// waiting process has given up meanwhile.
bool ServiceModule::WaitForEarlierProcess() {
  serving_ = CreateMutexW(nullptr, FALSE, (L"Local\\" + name_ + L".Serving").c_str());
  if (!serving_) return true;  // no mutex to share: serve as before
  waitingName_ = L"Local\\" + name_ + L".Waiting";
  HANDLE waiting = CreateEventW(nullptr, TRUE, FALSE, waitingName_.c_str());
  const DWORD w = WaitForSingleObject(serving_, earlierProcessWaitMs_);
  if (waiting) CloseHandle(waiting);
  Server().SetSuccessorCheck([this] { return SuccessorWaits(); });
  return w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
}

// Some other process of this server waits to serve: its event exists (this one holds none).
bool ServiceModule::SuccessorWaits() const {
  HANDLE waiting = OpenEventW(SYNCHRONIZE, FALSE, waitingName_.c_str());
  if (!waiting) return false;
  CloseHandle(waiting);
  return true;
}

DWORD ServiceModule::RunService() {
  const HRESULT hr = RunComThread(true);
  return SUCCEEDED(hr) ? 0 : static_cast<DWORD>(hr);
}

HRESULT ServiceModule::RunComThread(bool asService) {
  if (asService) {
    const HRESULT hr = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE,
                                            RPC_C_IMP_LEVEL_IDENTIFY, nullptr, EOAC_NONE, nullptr);
    if (FAILED(hr)) return hr;
  }
  OnComThread();
  return server_.Run(
      !asService,
      [this, asService] {
        if (asService) host_.ReportRunning();
      },
      [this] { OnComThreadStopping(); });
}

void ServiceModule::RequestStop() { server_.PostQuit(); }

}  // namespace comkit
