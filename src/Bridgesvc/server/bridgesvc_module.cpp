#include "bridgesvc/bridgesvc_module.h"

#include "Bridgesvc.h"
#include "bridgesvc/tcm_service.h"
#include "comkit/class_factory.h"
#include "comkit/com_ptr.h"
#include "comkit/module_lock.h"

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
    : ServiceModule(L"Bridgesvc", {{CLSID_TcmService, &g_factory}}, COINIT_MULTITHREADED) {}

comkit::ServerRegistration CBridgesvcModule::Registration(const std::wstring& exePath) const {
  return BridgesvcRegistration(exePath);
}

void CBridgesvcModule::BeforeServing() {
  Broker();
  KeepInterfaceRegistered();
}

// A call that was under way when the service was stopped ends before the process does.
void CBridgesvcModule::AfterServing() {
  FinishCalls(10000);
  ReleaseKeptInterface();
}

// Clients make an object per call, so the broker's interface would be unregistered from the RPC
// runtime whenever the last client object went, and registered again with the next one. An
// unregistration waits for the interface's calls to complete, and a call of another client that
// ends at that very moment can be missed by it: the release then waits for good. One object of
// our own, marshalled table-strong for as long as the process serves, keeps the interface
// registered. It is not a client: its module lock is given back, so the idle exit still follows
// the clients' objects alone.
void CBridgesvcModule::KeepInterfaceRegistered() {
  comkit::ComPtr<IUnknown> object;
  if (FAILED(g_factory.CreateInstance(nullptr, IID_ITcmService, object.PutVoid()))) return;
  if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &kept_))) {
    kept_ = nullptr;
    return;
  }
  if (FAILED(CoMarshalInterface(kept_, IID_ITcmService, object.Get(), MSHCTX_LOCAL, nullptr, MSHLFLAGS_TABLESTRONG))) {
    kept_->Release();
    kept_ = nullptr;
    return;
  }
  comkit::ModuleLock::Unlock();
}

void CBridgesvcModule::ReleaseKeptInterface() {
  if (!kept_) return;
  comkit::ModuleLock::Lock();  // the object's own lock, given back while it was kept
  const LARGE_INTEGER start{};
  if (SUCCEEDED(kept_->Seek(start, STREAM_SEEK_SET, nullptr))) CoReleaseMarshalData(kept_);
  kept_->Release();
  kept_ = nullptr;
}

}  // namespace bridgesvc
