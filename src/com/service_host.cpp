/*
 * Runs a COM server as a Windows service. Dispatch gives the main thread to the service control
 * dispatcher, which calls the static ServiceMain. Main registers the control handler, joins the
 * hooks' apartment and runs the server through ServiceHooks, and reports each state change through
 * SetState.
 */
#include "comkit/service_host.h"

#include <objbase.h>

namespace comkit {

namespace {
constexpr DWORD kPowerEvent = 13;            // SERVICE_CONTROL_POWEREVENT
constexpr DWORD kResumeAutomatic = 18;       // PBT_APMRESUMEAUTOMATIC
constexpr DWORD kAcceptPowerEvent = 0x40;    // SERVICE_ACCEPT_POWEREVENT
}  // namespace

DWORD ServiceHost::Dispatch() {
  // ServiceMain takes no context, so it reaches this object through the static instance_, which
  // must be set before the dispatcher calls it.
  instance_ = this;
  SERVICE_TABLE_ENTRYW table[] = {{&name_[0], &ServiceHost::ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : GetLastError();
}

void WINAPI ServiceHost::ServiceMain(DWORD, LPWSTR*) {
  if (instance_) instance_->Main();
}

void ServiceHost::Main() {
  status_.dwCurrentState = SERVICE_START_PENDING;
  handle_ = RegisterServiceCtrlHandlerExW(name_.c_str(), &ServiceHost::HandlerEx, this);
  // SetState reports only once handle_ exists, so the START_PENDING set above is not reported when
  // registering the handler fails.
  if (!handle_) {
    log_.Write("Handler not installed");
    return;
  }
  status_.dwControlsAccepted |= kAcceptPowerEvent;
  status_.dwWin32ExitCode = 0;
  status_.dwCheckPoint = 0;
  status_.dwWaitHint = 0;
  SetState(SERVICE_START_PENDING);

  HRESULT init = CoInitializeEx(nullptr, hooks_.ComApartment());
  // RPC_E_CHANGED_MODE means the thread is already in another apartment; the server runs anyway.
  // Only a successful initialisation is balanced by CoUninitialize.
  if (FAILED(init) && init != RPC_E_CHANGED_MODE) {
    SetState(SERVICE_STOPPED);
    return;
  }
  status_.dwWin32ExitCode = hooks_.RunService();
  if (SUCCEEDED(init)) CoUninitialize();
  SetState(SERVICE_STOPPED);
  log_.Write("Service stopped");
}

void ServiceHost::ReportRunning() {
  log_.Write("Service started");
  SetState(SERVICE_RUNNING);
}

void ServiceHost::SetState(DWORD state) {
  status_.dwCurrentState = state;
  if (handle_) SetServiceStatus(handle_, &status_);
}

DWORD WINAPI ServiceHost::HandlerEx(DWORD control, DWORD eventType, void*, void* context) {
  if (!context) return ERROR_CALL_NOT_IMPLEMENTED;
  return static_cast<ServiceHost*>(context)->Handle(control, eventType);
}

DWORD ServiceHost::Handle(DWORD control, DWORD eventType) {
  switch (control) {
    case SERVICE_CONTROL_STOP:
      // STOP_PENDING is reported before the stop is requested, so the stopped state reported later
      // by Main is the last one.
      SetState(SERVICE_STOP_PENDING);
      hooks_.RequestStop();
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_INTERROGATE:
    case SERVICE_CONTROL_SHUTDOWN:
      break;
    case kPowerEvent:
      if (eventType == kResumeAutomatic) hooks_.PowerResume();
      break;
    case kControlResume:
      hooks_.PowerResume();
      break;
    // Unknown controls are logged, but still return NO_ERROR like every other case.
    default:
      log_.Write("Bad service request");
      break;
  }
  return NO_ERROR;
}

}  // namespace comkit
