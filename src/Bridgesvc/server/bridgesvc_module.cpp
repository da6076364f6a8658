#include "bridgesvc/bridgesvc_module.h"

#include "Bridgesvc.h"
#include "bridgesvc/tcm_service.h"
#include "comkit/class_factory.h"

namespace bridgesvc {

namespace {

const GUID kAppId = {0x95C3C380, 0xEAAB, 0x4DD4, {0xA2, 0x2D, 0xEB, 0x93, 0x7F, 0xF1, 0x0B, 0x1E}};

comkit::ClassFactory<CTcmService> g_factory;

}  // namespace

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

// The class lives in the multithreaded apartment: its calls arrive on COM's threads and wait
// there for their turn (Serially), so that the release of one client's last object, which waits
// for the calls in progress, never waits for calls queued behind it on a single COM thread.
CBridgesvcModule::CBridgesvcModule()
    : ServiceModule(L"Bridgesvc", {{CLSID_TcmService, &g_factory, CTcmService::InterfaceIds()}},
                    COINIT_MULTITHREADED) {}

comkit::ServerRegistration CBridgesvcModule::Registration(const std::wstring& exePath) const {
  return BridgesvcRegistration(exePath);
}

void CBridgesvcModule::BeforeServing() { Broker(); }

// A call that was under way when the service was stopped ends before the interfaces go.
void CBridgesvcModule::OnComThreadStopping() { FinishCalls(10000); }

}  // namespace bridgesvc
