// Small pieces every provider COM class shares: the exception guard of its methods, handing
// bytes out in COM task memory, and IDispatch of a dual interface from the DLL's own type
// library.
#pragma once

#include <oaidl.h>
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

#include "comkit/com_ptr.h"
#include "provhub/provider_codes.h"
#include "tcm/bytes.h"
#include "tcm/tcs_records.h"

namespace provhub {

// Further provider codes the COM classes answer.
using tcm::TSP_E_CONNECTION_BROKEN;
using tcm::TSP_E_INVALID_HANDLE;
using tcm::TSP_E_INVALID_OBJECT_INITFLAG;
using tcm::TSP_E_INVALID_OBJECT_TYPE;
using tcm::TSP_E_KEY_NOT_LOADED;
using tcm::TSP_E_NO_CONNECTION;
using tcm::TSP_E_NO_POLICY;
using tcm::TSP_E_ENC_INVALID_LENGTH;
using tcm::TSP_E_INVALID_ENCSCHEME;
using tcm::TSP_E_AUTH_FAIL;
using tcm::TSP_E_AUTH_REQUIRED;
using tcm::TSP_E_INVALID_OBJ_ACCESS;

// The provider's result codes travel as the HRESULT.
inline HRESULT Result(uint32_t code) { return static_cast<HRESULT>(code); }

// Runs a method body; no exception leaves a COM method: memory exhaustion becomes
// TSP_E_OUTOFMEMORY, anything else TSP_E_INTERNAL_ERROR.
template <typename Fn>
HRESULT ProviderGuard(Fn&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return Result(TSP_E_OUTOFMEMORY);
  } catch (...) {
    return Result(TSP_E_INTERNAL_ERROR);
  }
}

// Clears a caller's length/buffer pair (either may be null).
inline void ClearOut(UINT32* length, BYTE** buffer) {
  if (length) *length = 0;
  if (buffer) *buffer = nullptr;
}

// Copies n bytes into new COM task memory for the caller. When the memory cannot be had: length
// 0, null buffer and TSP_E_OUTOFMEMORY.
HRESULT HandOut(const void* data, size_t n, UINT32* length, BYTE** buffer);

// A validation record's data and validation bytes in new task memory (its external data stays):
// TSP_E_OUTOFMEMORY, with the record unchanged and nothing handed out, when either copy fails.
uint32_t HandOutValidation(TSM_VALIDATION* v, const tcm::Bytes& data, const tcm::Bytes& validation);

// IDispatch of one dual interface, from the type library inside Provhub.dll. Each object keeps
// its own instance; the type information is loaded on first use and released with the object.
class DualDispatch {
 public:
  explicit DualDispatch(const IID& iid) : iid_(iid) {}
  HRESULT GetTypeInfoCount(UINT* count);
  HRESULT GetTypeInfo(UINT index, ITypeInfo** info);
  HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids);
  HRESULT Invoke(void* self, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                 UINT* argErr);

 private:
  HRESULT TypeInfo(comkit::ComPtr<ITypeInfo>& out);
  const IID& iid_;
  comkit::ComPtr<ITypeInfo> info_;
};

// The module handle of Provhub.dll and its full path.
HMODULE ThisModule();
bool ThisModulePath(std::wstring& path);

}  // namespace provhub

// The four IDispatch methods of a class with one dual interface, forwarded to its DualDispatch
// member `dispatch_`.
#define PROVHUB_DUAL_DISPATCH(Interface)                                                                               \
  STDMETHODIMP GetTypeInfoCount(UINT* count) override { return dispatch_.GetTypeInfoCount(count); }                    \
  STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** info) override { return dispatch_.GetTypeInfo(index, info); } \
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {                        \
    return dispatch_.GetIDsOfNames(names, count, ids);                                                                 \
  }                                                                                                                    \
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,      \
                      UINT* argErr) override {                                                                         \
    return dispatch_.Invoke(static_cast<Interface*>(this), id, flags, params, result, excep, argErr);                  \
  }
