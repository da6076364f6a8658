#include "bridgesvc/tcm_service.h"

#include <bcrypt.h>
#include <objbase.h>

namespace bridgesvc {

namespace {

bool SystemRandom(std::uint32_t& out) {
  return BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&out), sizeof out, BCRYPT_USE_SYSTEM_PREFERRED_RNG) >= 0;
}

}  // namespace

BrokerState::BrokerState() : handles(&SystemRandom) {}

BrokerState& Broker() {
  static BrokerState state;
  return state;
}

DWORD CallerProcessId() {
  DWORD thread = 0;
  // S_OK: the caller is a thread of another process on this machine.
  if (CoGetCallerTID(&thread) != S_OK || thread == 0) return 0;
  HANDLE h = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread);
  if (!h) return 0;
  DWORD process = GetProcessIdOfThread(h);
  CloseHandle(h);
  return process;
}

CTcmService::CTcmService() {
  // Each object's creating thread is made a COM thread (the result is not needed: the thread
  // that creates objects in this server already is one).
  HRESULT hr = CoInitialize(nullptr);
  (void)hr;
}

void* CTcmService::QueryAlias(REFIID riid) {
  return riid == IID_IDispatch ? static_cast<ITcmService*>(this) : nullptr;
}

HRESULT CTcmService::TypeInfo(comkit::ComPtr<ITypeInfo>& out) {
  if (!info_) {
    wchar_t path[MAX_PATH * 2] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
    if (n == 0 || n >= MAX_PATH * 2) return E_FAIL;
    comkit::ComPtr<ITypeLib> lib;
    HRESULT hr = LoadTypeLibEx(path, REGKIND_NONE, lib.Put());
    if (FAILED(hr)) return hr;
    hr = lib->GetTypeInfoOfGuid(IID_ITcmService, info_.Put());
    if (FAILED(hr)) return hr;
  }
  out = info_;
  return S_OK;
}

STDMETHODIMP CTcmService::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

STDMETHODIMP CTcmService::GetTypeInfo(UINT index, LCID, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  comkit::ComPtr<ITypeInfo> ti;
  HRESULT hr = TypeInfo(ti);
  if (SUCCEEDED(hr)) *info = ti.Detach();
  return hr;
}

STDMETHODIMP CTcmService::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  comkit::ComPtr<ITypeInfo> ti;
  HRESULT hr = TypeInfo(ti);
  return FAILED(hr) ? hr : DispGetIDsOfNames(ti.Get(), names, count, ids);
}

STDMETHODIMP CTcmService::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                 EXCEPINFO* excep, UINT* argErr) {
  comkit::ComPtr<ITypeInfo> ti;
  HRESULT hr = TypeInfo(ti);
  return FAILED(hr) ? hr
                    : DispInvoke(static_cast<ITcmService*>(this), ti.Get(), id, flags, params, result, excep, argErr);
}

}  // namespace bridgesvc
