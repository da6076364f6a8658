// CTCPAPcrs: the PCR composite COM class, a thin wrapper over provhub::PcrComposite. Its
// ITCPAAttrib has no attributes (all four methods answer TSP_E_NOTIMPL). The internal
// operations are reached through IProvhubPcrsInternal; the context writes its link record
// through IProvhubLinked.
#pragma once

#include <windows.h>

#include "Provhub.h"
#include "com_support.h"
#include "comkit/com_object.h"
#include "core_service_link.h"
#include "internal_interfaces.h"
#include "provhub/pcr_composite.h"

namespace provhub {

// The machine's PCR count: "PcrNum" (REG_DWORD) under HKLM\SOFTWARE\KOLVA\TSM\TCS; 24 when the
// key or the value is missing or the value is not a REG_DWORD.
uint32_t ReadConfiguredPcrCount();

class CTCPAPcrs final
    : public comkit::ComObject<CTCPAPcrs, ITCPAPcrs, ITCPAAttrib, IProvhubPcrsInternal, IProvhubLinked> {
 public:
  CTCPAPcrs();

  void* QueryAlias(REFIID riid) { return riid == IID_IDispatch ? static_cast<ITCPAPcrs*>(this) : nullptr; }

  PROVHUB_DUAL_DISPATCH(ITCPAPcrs)

  // ITCPAPcrs
  STDMETHODIMP SetPcrValue(UINT32 ulPCRIndex, UINT32 ulPcrValueLength, BYTE* rgbPcrValue) override;
  STDMETHODIMP GetPcrValue(UINT32 ulPCRIndex, UINT32* pulPcrValueLength, BYTE** prgbPcrValue) override;
  STDMETHODIMP SetPcrLocality(UINT32 LocalityValue) override;
  STDMETHODIMP GetPcrLocality(UINT32* pLocalityValue) override;
  STDMETHODIMP GetCompositeHash(UINT32* pLen, BYTE** ppbHashData) override;
  STDMETHODIMP SelectPcrIndexEx(UINT32 ulPCRIndex, UINT32 Direction) override;

  // ITCPAAttrib
  STDMETHODIMP SetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib) override;
  STDMETHODIMP GetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib) override;
  STDMETHODIMP SetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttribDataSize, BYTE* rgbAttribData) override;
  STDMETHODIMP GetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttribDataSize,
                             BYTE** prgbAttribData) override;

  // IProvhubPcrsInternal
  STDMETHODIMP GetPcrSelection(UINT32* length, BYTE** selection) override;
  STDMETHODIMP GetPcrStructure(UINT32 selector, UINT32 flag, UINT32* length, BYTE** data) override;

  // IProvhubLinked
  PROVHUB_LINKED_OBJECT()

 private:
  PcrComposite state_;
  LinkedObjectState linked_;
  DualDispatch dispatch_{IID_ITCPAPcrs};
};

}  // namespace provhub
