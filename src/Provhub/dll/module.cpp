// Provhub.dll's exported entry points: class objects, unload check and registration.
#include <objbase.h>
#include <windows.h>

#include <string>

#include "Provhub.h"
#include "com_support.h"
#include "comkit/class_factory.h"
#include "comkit/module_lock.h"
#include "context_object.h"
#include "enc_data_object.h"
#include "exchange_object.h"
#include "hash_object.h"
#include "key_object_com.h"
#include "nv_object.h"
#include "pcrs_object.h"
#include "policy_object.h"
#include "registration.h"
#include "tcm_object.h"

namespace {

// One static factory per coclass. The factories live as long as the module and are handed out
// through kClassObjects.
comkit::ClassFactory<provhub::CTCPAContext> g_contextFactory;
comkit::ClassFactory<provhub::CTCPAPolicy> g_policyFactory;
comkit::ClassFactory<provhub::CTCPAPcrs> g_pcrsFactory;
comkit::ClassFactory<provhub::CTCPAKey> g_keyFactory;
comkit::ClassFactory<provhub::CTCPATcm> g_tcmFactory;
comkit::ClassFactory<provhub::CTCPAHash> g_hashFactory;
comkit::ClassFactory<provhub::CTCPANonVolatileStorage> g_nvFactory;
comkit::ClassFactory<provhub::CTCPAEncData> g_encDataFactory;
comkit::ClassFactory<provhub::CTCPAExchangeKey> g_exchangeFactory;

struct ClassObjectEntry {
  const CLSID* clsid;
  IClassFactory* factory;
};
// Searched in order by DllGetClassObject; a CLSID not listed here gets CLASS_E_CLASSNOTAVAILABLE.
const ClassObjectEntry kClassObjects[] = {
    {&CLSID_TCPAContext, &g_contextFactory},
    {&CLSID_TCPAPolicy, &g_policyFactory},
    {&CLSID_TCPAPcrs, &g_pcrsFactory},
    {&CLSID_TCPAKey, &g_keyFactory},
    {&CLSID_TCPATcm, &g_tcmFactory},
    {&CLSID_TCPAHash, &g_hashFactory},
    {&CLSID_TCPANonVolatileStorage, &g_nvFactory},
    {&CLSID_TCPAEncData, &g_encDataFactory},
    {&CLSID_TCPAExchangeKey, &g_exchangeFactory},
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  // Thread attach and detach notifications are turned off; for every reason, the function returns
  // TRUE.
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
  return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  // *ppv is cleared before the search, so the caller sees null after an unknown CLSID.
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  for (const ClassObjectEntry& e : kClassObjects) {
    // The factory's QueryInterface decides whether riid is supported and supplies the reference
    // returned to the caller.
    if (*e.clsid == rclsid) return e.factory->QueryInterface(riid, ppv);
  }
  return CLASS_E_CLASSNOTAVAILABLE;
}

// Every live object and every LockServer(TRUE) holds a module lock.
extern "C" HRESULT WINAPI DllCanUnloadNow() { return comkit::ModuleLock::Count() == 0 ? S_OK : S_FALSE; }

extern "C" HRESULT WINAPI DllRegisterServer() {
  // The work runs inside comkit::Guard with E_UNEXPECTED as the fallback result.
  return comkit::Guard(E_UNEXPECTED, [] {
    std::wstring path;
    // The module's own path is what gets registered. When the path cannot be found, the Win32
    // error from GetLastError becomes the HRESULT.
    if (!provhub::ThisModulePath(path)) return HRESULT_FROM_WIN32(GetLastError());
    return provhub::RegisterProvhub(path);
  });
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
  return comkit::Guard(E_UNEXPECTED, [] { return provhub::UnregisterProvhub(); });
}
