// The class object of a coclass built on ComObject: a static object (its references do not
// count) that creates one instance per request (holding a module lock meanwhile); LockServer
// holds a module lock.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include "comkit/com_error.h"
#include "comkit/module_lock.h"

namespace comkit {

template <typename T>
class ClassFactory final : public IClassFactory {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  // Refused with CO_E_SERVER_STOPPING once the server has closed for good (ModuleLock): a client
  // that still holds this class object from before must not get an object of a server that ends.
  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
    if (ppv) *ppv = nullptr;
    if (outer) return CLASS_E_NOAGGREGATION;
    if (!ModuleLock::LockUnlessClosed()) return CO_E_SERVER_STOPPING;
    const HRESULT hr = Guard(E_UNEXPECTED, [&] { return T::CreateInstance(riid, ppv); });
    ModuleLock::Unlock();  // a new object holds a lock of its own
    return hr;
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    if (lock) {
      ModuleLock::Lock();
    } else {
      ModuleLock::Unlock();
    }
    return S_OK;
  }
};

}  // namespace comkit
