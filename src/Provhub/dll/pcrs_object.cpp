/*
 * Wraps one PcrComposite as a COM object. Each ITCPAPcrs and IProvhubPcrsInternal call runs inside
 * ProviderGuard and forwards to the composite, and Result wraps the composite's status.
 * GetPcrValue, GetCompositeHash and GetPcrStructure clear their outputs, refuse null ones with
 * TSP_E_BAD_PARAMETER, and copy the bytes out through HandOut. The four ITCPAAttrib methods answer
 * TSP_E_NOTIMPL without entering the guard.
 */
#include "pcrs_object.h"

#include "comkit/reg_key.h"

namespace provhub {

// The default is used when the key does not open or GetDword fails. A stored value is returned as
// read, so a PcrNum of 0 gives 0, not the default.
uint32_t ReadConfiguredPcrCount() {
  comkit::RegKey key;
  DWORD count = 0;
  if (key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KOLVA\\TSM\\TCS", KEY_READ) == ERROR_SUCCESS &&
      key.GetDword(L"PcrNum", count)) {
    return count;
  }
  return PcrComposite::kDefaultPcrCount;
}

// The registry is read once per object, so a later change to PcrNum only affects objects created
// afterwards.
CTCPAPcrs::CTCPAPcrs() : state_(ReadConfiguredPcrCount()) {}

// ---- ITCPAPcrs --------------------------------------------------------------------------------------

STDMETHODIMP CTCPAPcrs::SetPcrValue(UINT32 ulPCRIndex, UINT32 ulPcrValueLength, BYTE* rgbPcrValue) {
  return ProviderGuard([&] { return Result(state_.SetPcrValue(ulPCRIndex, ulPcrValueLength, rgbPcrValue)); });
}

STDMETHODIMP CTCPAPcrs::GetPcrValue(UINT32 ulPCRIndex, UINT32* pulPcrValueLength, BYTE** prgbPcrValue) {
  return ProviderGuard([&] {
    // Cleared before the null check, so every early return below leaves the outputs as ClearOut
    // set them.
    ClearOut(pulPcrValueLength, prgbPcrValue);
    if (!pulPcrValueLength || !prgbPcrValue) return Result(TSP_E_BAD_PARAMETER);
    PcrComposite::Value value{};
    // A failing index returns the composite's code unchanged, and nothing is copied out.
    uint32_t rc = state_.GetPcrValue(ulPCRIndex, value);
    if (rc != TSP_SUCCESS) return Result(rc);
    return HandOut(value.data(), value.size(), pulPcrValueLength, prgbPcrValue);
  });
}

STDMETHODIMP CTCPAPcrs::SetPcrLocality(UINT32 LocalityValue) {
  return ProviderGuard([&] { return Result(state_.SetLocality(LocalityValue)); });
}

STDMETHODIMP CTCPAPcrs::GetPcrLocality(UINT32* pLocalityValue) {
  return ProviderGuard([&] {
    if (!pLocalityValue) return Result(TSP_E_BAD_PARAMETER);
    uint32_t locality = 0;
    uint32_t rc = state_.GetLocality(locality);
    // On failure the caller's value is left untouched; only a successful read overwrites it.
    if (rc == TSP_SUCCESS) *pLocalityValue = locality;
    return Result(rc);
  });
}

STDMETHODIMP CTCPAPcrs::GetCompositeHash(UINT32* pLen, BYTE** ppbHashData) {
  return ProviderGuard([&] {
    ClearOut(pLen, ppbHashData);
    if (!pLen || !ppbHashData) return Result(TSP_E_BAD_PARAMETER);
    const PcrComposite::Value digest = state_.CompositeDigest();
    return HandOut(digest.data(), digest.size(), pLen, ppbHashData);
  });
}

STDMETHODIMP CTCPAPcrs::SelectPcrIndexEx(UINT32 ulPCRIndex, UINT32 Direction) {
  return ProviderGuard([&] { return Result(state_.SelectPcr(ulPCRIndex, Direction)); });
}

// ---- ITCPAAttrib: the object has no attributes -----------------------------------------------------

STDMETHODIMP CTCPAPcrs::SetAttribUint32(UINT32, UINT32, UINT32) { return Result(TSP_E_NOTIMPL); }
STDMETHODIMP CTCPAPcrs::GetAttribUint32(UINT32, UINT32, UINT32*) { return Result(TSP_E_NOTIMPL); }
STDMETHODIMP CTCPAPcrs::SetAttribData(UINT32, UINT32, UINT32, BYTE*) { return Result(TSP_E_NOTIMPL); }
STDMETHODIMP CTCPAPcrs::GetAttribData(UINT32, UINT32, UINT32*, BYTE**) { return Result(TSP_E_NOTIMPL); }

// ---- IProvhubPcrsInternal ---------------------------------------------------------------------------

STDMETHODIMP CTCPAPcrs::GetPcrSelection(UINT32* length, BYTE** selection) {
  return ProviderGuard([&] {
    const tcm::Bytes wire = state_.ReleaseSelection();
    return HandOut(wire.data(), wire.size(), length, selection);
  });
}

STDMETHODIMP CTCPAPcrs::GetPcrStructure(UINT32 selector, UINT32 flag, UINT32* length, BYTE** data) {
  return ProviderGuard([&] {
    ClearOut(length, data);
    if (!length || !data) return Result(TSP_E_BAD_PARAMETER);
    tcm::Bytes wire;
    uint32_t rc = state_.GetStructure(selector, flag, wire);
    // The partly built wire bytes are dropped on failure; only the composite's code goes back.
    if (rc != TSP_SUCCESS) return Result(rc);
    return HandOut(wire.data(), wire.size(), length, data);
  });
}

}  // namespace provhub
