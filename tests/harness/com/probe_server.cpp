// Throwaway local COM server for the harness test: /RegServer, /UnregServer, or serve
// (-Embedding) until the last object is gone.
#include <initguid.h>
#include <windows.h>
#include <ole2.h>

#include <cwchar>

#include "harness_probe.h"

namespace {

// Manual-reset event, set each time the live object count falls to zero; wmain waits on it.
HANDLE g_done;
// Number of live Probe objects across all clients.
LONG g_objects;

class Probe final : public IHarnessProbe {
 public:
  Probe() { InterlockedIncrement(&g_objects); }
  virtual ~Probe() {
    if (InterlockedDecrement(&g_objects) == 0) SetEvent(g_done);
  }
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IHarnessProbe) {
      *ppv = static_cast<IHarnessProbe*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return InterlockedIncrement(&ref_); }
  STDMETHODIMP_(ULONG) Release() override {
    LONG r = InterlockedDecrement(&ref_);
    if (!r) delete this;
    return r;
  }
  STDMETHODIMP GetPid(DWORD* pid) override {
    *pid = GetCurrentProcessId();
    return S_OK;
  }
  STDMETHODIMP Reverse(DWORD cb, BYTE* p, DWORD* pcbOut, BYTE** ppOut) override {
    // Allocating at least 1 byte gives a non-null buffer even for an empty input.
    BYTE* o = static_cast<BYTE*>(CoTaskMemAlloc(cb ? cb : 1));
    if (!o) return E_OUTOFMEMORY;
    for (DWORD i = 0; i < cb; ++i) o[i] = p[cb - 1 - i];
    *pcbOut = cb;
    *ppOut = o;
    return S_OK;
  }

 private:
  // A new Probe starts with one reference, which belongs to its creator.
  LONG ref_ = 1;
};

class Factory final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = this;
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // The factory is a static object in wmain, so reference counting is a no-op and it is never
  // deleted.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (outer) return CLASS_E_NOAGGREGATION;
    Probe* p = new Probe;
    // The QueryInterface adds a reference; the Release that follows drops the creation reference,
    // leaving the caller with the only one, or deleting the object if the query failed.
    HRESULT hr = p->QueryInterface(riid, ppv);
    p->Release();
    return hr;
  }
  // Locks are ignored: the server's life depends only on the object count.
  STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

LONG setString(const wchar_t* key, const wchar_t* value) {
  HKEY k;
  LONG r = RegCreateKeyExW(HKEY_CLASSES_ROOT, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr);
  if (r) return r;
  // The size includes the terminating null, as REG_SZ data needs.
  r = RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                     static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  return r;
}

int registration(bool remove) {
  wchar_t clsid[64], key[128], exe[MAX_PATH];
  StringFromGUID2(CLSID_HarnessProbe, clsid, 64);
  swprintf(key, 128, L"CLSID\\%ls", clsid);
  // Removal deletes the whole CLSID key tree; 0 or 1 is returned as the process exit code, which
  // the test checks.
  if (remove) return RegDeleteTreeW(HKEY_CLASSES_ROOT, key) == ERROR_SUCCESS ? 0 : 1;
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  LONG r = setString(key, L"Harness probe");
  swprintf(key, 128, L"CLSID\\%ls\\LocalServer32", clsid);
  // Errors from both writes are combined with OR, so any failure gives exit code 1.
  r |= setString(key, exe);
  return r ? 1 : 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // Any other argument, including the -Embedding that COM passes, means serve.
  const wchar_t* a = argc > 1 ? argv[1] : L"";
  if (!_wcsicmp(a, L"/RegServer")) return registration(false);
  if (!_wcsicmp(a, L"/UnregServer")) return registration(true);
  // The event is created before the class object is registered, so the first object's destructor
  // can already signal it.
  g_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (FAILED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) return 1;
  static Factory factory;
  DWORD cookie = 0;
  // REGCLS_MULTIPLEUSE lets this one process serve every activation while it is running.
  if (FAILED(CoRegisterClassObject(CLSID_HarnessProbe, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie))) {
    CoUninitialize();
    return 1;
  }
  // The wait is capped at 60 s, so a server whose objects are never created or released still
  // exits.
  WaitForSingleObject(g_done, 60000);
  CoRevokeClassObject(cookie);
  CoUninitialize();
  return 0;
}
