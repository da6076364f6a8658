// A COM object base with an interface map: a coclass derives from ComObject<Self, I1, I2, ...>,
// gets one vtable per interface (in the order listed) and shares one IUnknown implementation:
// QueryInterface walks the listed interfaces (IUnknown answers with the first), no aggregation,
// and the reference count is interlocked. Each live object holds one module lock.
//
// A coclass that answers further IIDs with one of its interfaces (IDispatch for a dual
// interface) defines   void* QueryAlias(REFIID riid)   returning the interface pointer or null.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "comkit/module_lock.h"

namespace comkit {

template <typename Self, typename First, typename... Rest>
class ComObject : public First, public Rest... {
 public:
  ComObject() { ModuleLock::Lock(); }
  virtual ~ComObject() { ModuleLock::Unlock(); }
  ComObject(const ComObject&) = delete;
  ComObject& operator=(const ComObject&) = delete;

  // Creates an object and asks it for riid; the caller's reference is the only one.
  template <typename... Args>
  static HRESULT CreateInstance(REFIID riid, void** ppv, Args&&... args) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    Self* object = new (std::nothrow) Self(std::forward<Args>(args)...);
    if (!object) return E_OUTOFMEMORY;
    object->AddRef();
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
  }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    void* p = nullptr;
    if (riid == IID_IUnknown) {
      p = static_cast<First*>(this);
    } else {
      p = Find<First, Rest...>(riid);
      if (!p) p = static_cast<Self*>(this)->QueryAlias(riid);
    }
    *ppv = p;
    if (!p) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  STDMETHODIMP_(ULONG) Release() override {
    LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete static_cast<Self*>(this);
    return static_cast<ULONG>(n);
  }

  // A reference, unless the count has already reached zero (the object is on its way out): for a
  // registry of objects that may meet one while it is destroyed.
  bool AddRefUnlessGone() {
    for (LONG n = InterlockedCompareExchange(&refs_, 0, 0); n > 0; n = InterlockedCompareExchange(&refs_, 0, 0)) {
      if (InterlockedCompareExchange(&refs_, n + 1, n) == n) return true;
    }
    return false;
  }

  // Default: no further IIDs.
  void* QueryAlias(REFIID) { return nullptr; }

  // The interfaces of the map, in the order listed.
  static std::vector<IID> InterfaceIds() { return {__uuidof(First), __uuidof(Rest)...}; }

 private:
  template <typename I, typename... More>
  void* Find(REFIID riid) {
    if (riid == __uuidof(I)) return static_cast<I*>(this);
    if constexpr (sizeof...(More) > 0) {
      return Find<More...>(riid);
    } else {
      return nullptr;
    }
  }

  LONG refs_ = 0;
};

}  // namespace comkit
