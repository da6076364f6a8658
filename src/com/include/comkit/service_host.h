// A COM server run as a Windows service: the service main function, the extended control
// handler and the status reports. What the server does on its COM thread is behind
// ServiceHooks, so the handler's table can be tested by calling it directly.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <string>

#include "comkit/event_log.h"

namespace comkit {

class ServiceHooks {
 public:
  virtual ~ServiceHooks() = default;
  // On the service main thread, COM initialised: serve until stopped; the result is the
  // service's exit code. Call ServiceHost::ReportRunning once the class objects are registered.
  virtual DWORD RunService() = 0;
  // From the control handler's thread.
  virtual void RequestStop() = 0;
  virtual void PowerResume() = 0;
  // The apartment the service main thread joins before RunService.
  virtual COINIT ComApartment() const { return COINIT_APARTMENTTHREADED; }
};

class ServiceHost {
 public:
  // Wine never sends power events; this user-defined control code runs the same work as an
  // automatic resume so that the path can be driven from outside.
  static constexpr DWORD kControlResume = 200;

  ServiceHost(std::wstring name, EventLogger& log, ServiceHooks& hooks)
      : name_(std::move(name)), log_(log), hooks_(hooks) {}

  // Hands the main thread to the service control dispatcher; 0, or the dispatcher's error.
  DWORD Dispatch();

  // The registered handler; context is the ServiceHost.
  static DWORD WINAPI HandlerEx(DWORD control, DWORD eventType, void* eventData, void* context);
  void ReportRunning();

  DWORD CurrentState() const { return status_.dwCurrentState; }
  DWORD ControlsAccepted() const { return status_.dwControlsAccepted; }

 private:
  static void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
  void Main();
  DWORD Handle(DWORD control, DWORD eventType);
  void SetState(DWORD state);

  static inline ServiceHost* instance_ = nullptr;
  std::wstring name_;
  EventLogger& log_;
  ServiceHooks& hooks_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  SERVICE_STATUS status_{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
};

}  // namespace comkit
