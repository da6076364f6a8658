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
                             EarlierProcessWait earlierProcessWait)
    : name_(std::move(name)),
      apartment_(apartment),
      server_(std::move(classes), {5000, 1000, 2000}),
      earlierProcessWait_(earlierProcessWait) {
  const HRESULT hr = CoInitializeEx(nullptr, apartment_);
  comInitialised_ = SUCCEEDED(hr);
  failed_ = FAILED(hr) && hr != RPC_E_CHANGED_MODE;
}

ServiceModule::~ServiceModule() {
  if (comInitialised_) CoUninitialize();
  if (serving_) CloseHandle(serving_);
  if (registered_) CloseHandle(registered_);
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
  switch (WaitForEarlierProcess()) {
    case WaitEnd::Serve:
      break;
    case WaitEnd::ServedElsewhere:
      return 0;
    case WaitEnd::TimedOut:
      return static_cast<int>(ERROR_TIMEOUT);
  }
  return SUCCEEDED(RunComThread(false)) ? 0 : 1;
}

// COM starts a process of a local server for every activation that finds no class object
// registered: one for each of several clients that start together with no process serving, and
// one for a client that comes while the serving process has its class objects revoked for its
// idle exit (it may still serve on: a client was handed its class object just before). One
// process serves at a time (one core service holds the key cache): the serving mutex is taken
// here on the main thread and held until the process ends (its ownership is given up, abandoned,
// with the thread). While another process holds it, this one waits, and never makes that one stop
// taking activations: the clients that had COM start this process find that one's class objects
// when they look again. The wait ends
// - with the mutex, once the earlier process has ended or was killed: this one serves (a client
//   that came during an idle exit is served by it);
// - once the earlier process has had its class objects registered for servedForMs without a
//   break, as it shows by the named event it sets while they are: this process's clients have
//   found them, and it ends without serving;
// - after atMostMs, while the earlier process goes on revoking and registering them again: it
//   ends without serving.
ServiceModule::WaitEnd ServiceModule::WaitForEarlierProcess() {
  serving_ = CreateMutexW(nullptr, FALSE, (L"Local\\" + name_ + L".Serving").c_str());
  if (!serving_) return WaitEnd::Serve;  // no mutex to share: serve as before
  registered_ = CreateEventW(nullptr, TRUE, FALSE, (L"Local\\" + name_ + L".Registered").c_str());
  if (registered_) Server().SetRegisteredSignal(registered_);
  constexpr DWORD kLookEveryMs = 100;  // far shorter than a pause: no revocation goes unseen
  const ULONGLONG start = GetTickCount64();
  ULONGLONG registeredSince = 0;  // seen registered since then without a break; 0: not registered
  for (;;) {
    const DWORD w = WaitForSingleObject(serving_, kLookEveryMs);
    if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) return WaitEnd::Serve;
    if (w != WAIT_TIMEOUT) return WaitEnd::TimedOut;
    const ULONGLONG now = GetTickCount64();
    if (!registered_ || WaitForSingleObject(registered_, 0) != WAIT_OBJECT_0) {
      registeredSince = 0;
    } else if (!registeredSince) {
      registeredSince = now;
    } else if (now - registeredSince >= earlierProcessWait_.servedForMs) {
      return WaitEnd::ServedElsewhere;
    }
    if (now - start >= earlierProcessWait_.atMostMs) return WaitEnd::TimedOut;
  }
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
