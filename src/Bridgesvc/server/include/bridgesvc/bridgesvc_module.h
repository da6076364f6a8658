// CBridgesvcModule: the Bridgesvc process, a service or local server (comkit::ServiceModule)
// serving the one class TcmService; the provider copy is bound before the first client can call.
#pragma once

#include <string>

#include "comkit/service_module.h"

namespace bridgesvc {

comkit::ServerRegistration BridgesvcRegistration(const std::wstring& exePath);

class CBridgesvcModule final : public comkit::ServiceModule {
 public:
  CBridgesvcModule();

 protected:
  comkit::ServerRegistration Registration(const std::wstring& exePath) const override;
  void BeforeServing() override;
  void OnComThreadStopping() override;
};

}  // namespace bridgesvc
