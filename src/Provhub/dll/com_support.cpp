/*
 * Hands provider bytes out in COM task memory and serves IDispatch for one dual interface from the
 * type library stored in the module's own file. HandOut fills the caller's outputs only after its
 * copy succeeded, and HandOutValidation fills its record only after both copies succeeded.
 * ThisModule and ThisModulePath find the DLL file, which DualDispatch loads once per object and
 * reuses for type info, name lookup and invocation.
 */
#include "com_support.h"

#include <objbase.h>
#include <oleauto.h>

#include <string>

#include "comkit/task_mem.h"

namespace provhub {

HRESULT HandOut(const void* data, size_t n, UINT32* length, BYTE** buffer) {
  if (!length || !buffer) return Result(TSP_E_BAD_PARAMETER);
  ClearOut(length, buffer);
  // Outputs are already cleared, so this failure leaves 0 and null; on 64-bit a size of
  // 0x100000000 truncates to 0 and is refused.
  if (n != static_cast<UINT32>(n)) return Result(TSP_E_INTERNAL_ERROR);  // no 32-bit length for it
  comkit::TaskMem mem;
  if (!mem.CopyFrom(data, n)) return Result(TSP_E_OUTOFMEMORY);
  *length = static_cast<UINT32>(n);
  *buffer = mem.Detach();
  return S_OK;
}

uint32_t HandOutValidation(TSM_VALIDATION* v, const tcm::Bytes& data, const tcm::Bytes& validation) {
  UINT32 n1 = 0, n2 = 0;
  BYTE *p1 = nullptr, *p2 = nullptr;
  if (HandOut(data.data(), data.size(), &n1, &p1) != S_OK ||
      HandOut(validation.data(), validation.size(), &n2, &p2) != S_OK) {
    // If the second copy fails the first is freed; if the first fails p1 is still null, and the
    // record is never touched.
    CoTaskMemFree(p1);
    return TSP_E_OUTOFMEMORY;
  }
  v->ulDataLength = n1;
  v->rgbData = p1;
  v->ulValidationDataLength = n2;
  v->rgbValidationData = p2;
  return TSP_SUCCESS;
}

HMODULE ThisModule() {
  HMODULE module = nullptr;
  // The address of this function lies inside the DLL, so the handle is the DLL's, not the process
  // executable's; the reference count is unchanged, so nothing needs freeing.
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                     reinterpret_cast<LPCWSTR>(&ThisModule), &module);
  return module;
}

bool ThisModulePath(std::wstring& path) {
  std::wstring p(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(ThisModule(), &p[0], static_cast<DWORD>(p.size()));
    if (n == 0) return false;
    // A result equal to the buffer size means the path was cut off, so only a smaller one is
    // complete.
    if (n < p.size()) {
      p.resize(n);
      path = std::move(p);
      return true;
    }
    // Sizes go 260, 520, and so on up to 33280; a path still cut off there is given up.
    if (p.size() >= 32768) return false;
    p.resize(p.size() * 2);
  }
}

HRESULT DualDispatch::TypeInfo(comkit::ComPtr<ITypeInfo>& out) {
  if (!info_) {
    std::wstring path;
    if (!ThisModulePath(path)) return E_FAIL;
    comkit::ComPtr<ITypeLib> lib;
    // REGKIND_NONE loads the library from the DLL file without registering it.
    HRESULT hr = LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib.Put());
    if (FAILED(hr)) return hr;
    hr = lib->GetTypeInfoOfGuid(iid_, info_.Put());
    if (FAILED(hr)) return hr;
  }
  out = info_;
  return S_OK;
}

HRESULT DualDispatch::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 1;
  return S_OK;
}

HRESULT DualDispatch::GetTypeInfo(UINT index, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  comkit::ComPtr<ITypeInfo> ti;
  HRESULT hr = TypeInfo(ti);
  if (SUCCEEDED(hr)) *info = ti.Detach();
  return hr;
}

HRESULT DualDispatch::GetIDsOfNames(LPOLESTR* names, UINT count, DISPID* ids) {
  comkit::ComPtr<ITypeInfo> ti;
  HRESULT hr = TypeInfo(ti);
  return FAILED(hr) ? hr : DispGetIDsOfNames(ti.Get(), names, count, ids);
}

HRESULT DualDispatch::Invoke(void* self, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                             UINT* argErr) {
  comkit::ComPtr<ITypeInfo> ti;
  HRESULT hr = TypeInfo(ti);
  // DispInvoke calls through self's vtable as the type info describes it, so self must be the
  // interface pointer itself, which the macro supplies.
  return FAILED(hr) ? hr : DispInvoke(self, ti.Get(), id, flags, params, result, excep, argErr);
}

}  // namespace provhub
