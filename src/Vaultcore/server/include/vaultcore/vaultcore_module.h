// CVaultcoreModule: the Vaultcore process. One executable runs as a Windows service (when the
// AppID names it as "LocalService") or as a plain COM local server started by COM; either way
// it sends TCM_Startup(clear) once per start on a thread of its own, joined before the class
// object is registered (and before any registration work), so the start-up command can never
// meet a client's device open.
#pragma once

#include <windows.h>

#include <string>

#include "comkit/event_log.h"
#include "comkit/registrar.h"
#include "comkit/server_module.h"
#include "comkit/service_host.h"

namespace vaultcore {

// The command-line options; anything else (COM's "-Embedding" among them) means run.
enum class Option { Run, RegServer, UnregServer, RegServerPerUser, UnregServerPerUser, Service };
Option ParseOption(const std::wstring& commandLine);

comkit::ServerRegistration VaultcoreRegistration();

class CVaultcoreModule final : public comkit::ServiceHooks {
 public:
  CVaultcoreModule();
  ~CVaultcoreModule() override;
  int Main(const std::wstring& commandLine);

  // ServiceHooks
  DWORD RunService() override;
  void RequestStop() override;
  void PowerResume() override;

 private:
  int Register(Option option);
  int Start();
  HRESULT RunComThread(bool asService);
  void ReportInstallError(const char* text);

  const std::wstring name_ = L"Vaultcore";
  comkit::EventLogger log_{name_};
  comkit::ServiceHost host_{name_, log_, *this};
  comkit::ServerModule server_;
  bool comInitialised_ = false;
  bool failed_ = false;
  bool service_ = false;
};

}  // namespace vaultcore
