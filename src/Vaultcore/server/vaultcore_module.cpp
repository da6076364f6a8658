#include "vaultcore/vaultcore_module.h"

#include <objbase.h>
#include "Vaultcore.h"
#include "comkit/class_factory.h"
#include "tcm/tddl.h"
#include "vaultcore/core_service.h"
#include "vaultcore/key_journal.h"
#include "vaultcore/service_config.h"
#include "vaultcore/tcm_device.h"

namespace vaultcore {

namespace {

const GUID kAppId = {0x7D37D54B, 0x7B88, 0x485E, {0x9F, 0x61, 0xC3, 0x4F, 0x36, 0x01, 0xEF, 0x3A}};

comkit::ClassFactory<CTcmCoreService> g_factory;

LoadedKeyJournal& Journal() {
  static LoadedKeyJournal journal;
  return journal;
}

// The start-up work: bind the library by name, TCM_Startup(clear), unbind. Results unused.
DWORD WINAPI StartupWork(void*) {
  CTcmDevice device;
  device.Open();
  device.Startup();
  return 0;
}

}  // namespace

comkit::ServerRegistration VaultcoreRegistration() {
  comkit::ServerRegistration r;
  r.name = L"Vaultcore";
  r.appId = kAppId;
  r.exeName = L"Vaultcore.EXE";
  r.classes.push_back({CLSID_TcmCoreService, L"TcmCoreService Class", L"Vaultcore.TcmCoreService.1",
                       L"Vaultcore.TcmCoreService"});
  r.libId = LIBID_VaultcoreLib;
  r.libMajor = 1;
  r.libMinor = 0;
  r.typeLibPath = ProgramFolder() + L"\\Vaultcore.tlb";
  r.serviceDependencies = L"RPCSS";
  return r;
}

CVaultcoreModule::CVaultcoreModule()
    : ServiceModule(L"Vaultcore", {{CLSID_TcmCoreService, &g_factory, CTcmCoreService::InterfaceIds()}}) {}

int CVaultcoreModule::Main(const std::wstring& commandLine) {
  HANDLE startup = CreateThread(nullptr, 0, &StartupWork, nullptr, 0, nullptr);
  if (startup) {
    WaitForSingleObject(startup, INFINITE);
    CloseHandle(startup);
  } else {
    StartupWork(nullptr);
  }
  return ServiceModule::Main(commandLine);
}

comkit::ServerRegistration CVaultcoreModule::Registration(const std::wstring&) const { return VaultcoreRegistration(); }

// Before the first client: the keys and sessions an ended process of this service journaled and
// left in the chip are flushed (only those: the chip's other users keep theirs), and this
// process's journal begins. The start-up work has closed the device again; the first client object reopens it too.
void CVaultcoreModule::OnComThread() {
  Tddli_Open();
  KeyCache& cache = Stores().keyCache;
  auto lock = cache.LockForCall();
  ChipRunId run;
  cache.ReadChipRun(run);
  ReleaseLeftBehind(cache, Journal(), run);
  cache.SetChipRun(run);
  BeginJournal(cache, Journal());
}

// The service ends: every key it loaded and every session its clients left open leave the chip.
// The journal keeps the handles whose flush the chip refused, for the next start.
void CVaultcoreModule::OnComThreadStopping() {
  KeyCache& cache = Stores().keyCache;
  auto lock = cache.LockForCall();
  EndJournal(cache, Journal());
}

// The resync runs on the COM thread between two client calls, through the linked library's
// process-wide device handle (it opens and closes nothing). The chip may have started anew: the
// resync then drops every record and the journal follows the new run.
void CVaultcoreModule::PowerResume() {
  Server().PostTask([] {
    KeyCache& cache = Stores().keyCache;
    cache.OnPowerResume(LinkedTransmit());
    auto lock = cache.LockForCall();
    BeginJournal(cache, Journal());
  });
}

}  // namespace vaultcore
