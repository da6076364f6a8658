// CBridgesvcModule: the Bridgesvc process. One executable runs as a Windows service (when the
// AppID names it as "LocalService") or as a plain COM local server started by COM, and serves
// the one class TcmService on its COM thread.
#pragma once

#include <windows.h>

#include <string>

#include "comkit/event_log.h"
#include "comkit/registrar.h"
#include "comkit/server_module.h"
#include "comkit/service_host.h"

namespace bridgesvc {

// The command-line switches; anything else (COM's "-Embedding" among them) means run.
enum class Option { Run, RegServer, UnregServer, RegServerPerUser, UnregServerPerUser, Service };
Option ParseOption(const std::wstring& commandLine);

comkit::ServerRegistration BridgesvcRegistration(const std::wstring& exePath);

class CBridgesvcModule final : public comkit::ServiceHooks {
 public:
  CBridgesvcModule();
  ~CBridgesvcModule() override;
  int Main(const std::wstring& commandLine);

  // ServiceHooks
  DWORD RunService() override;
  void RequestStop() override;
  void PowerResume() override {}

 private:
  int Register(Option option);
  int Start();
  HRESULT RunComThread(bool asService);
  void ReportInstallError(const char* text);

  const std::wstring name_ = L"Bridgesvc";
  comkit::EventLogger log_{name_};
  comkit::ServiceHost host_{name_, log_, *this};
  comkit::ServerModule server_;
  bool comInitialised_ = false;
  bool failed_ = false;
};

}  // namespace bridgesvc
