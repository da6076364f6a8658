// CVaultcoreModule: the Vaultcore process, a service or local server (comkit::ServiceModule)
// serving the core service's class. It sends TCM_Startup(clear) once per start on a thread of its
// own, joined before the class object is registered (and before any registration work), so the
// start-up command can never meet a client's device open.
#pragma once

#include <string>

#include "comkit/service_module.h"

namespace vaultcore {

using Option = comkit::ServerOption;
inline Option ParseOption(const std::wstring& commandLine) { return comkit::ParseServerOption(commandLine); }

comkit::ServerRegistration VaultcoreRegistration();

class CVaultcoreModule final : public comkit::ServiceModule {
 public:
  CVaultcoreModule();
  int Main(const std::wstring& commandLine);
  void PowerResume() override;

 protected:
  comkit::ServerRegistration Registration(const std::wstring& exePath) const override;
  void OnComThread() override;
  void OnComThreadStopping() override;
};

}  // namespace vaultcore
