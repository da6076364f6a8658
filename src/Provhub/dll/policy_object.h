// CTCPAPolicy: the policy COM class, a thin wrapper over provhub::Policy. The internal operations
// are reached through IProvhubPolicyInternal; AssignToObject hands the policy to its holder
// through IProvhubPolicyHolder.
#pragma once

#include <windows.h>

#include "Provhub.h"
#include "com_support.h"
#include "comkit/com_object.h"
#include "internal_interfaces.h"
#include "provhub/policy.h"

namespace provhub {

class CTCPAPolicy final : public comkit::ComObject<CTCPAPolicy, ITCPAPolicy, ITCPAAttrib, IProvhubPolicyInternal> {
 public:
  void* QueryAlias(REFIID riid) { return riid == IID_IDispatch ? static_cast<ITCPAPolicy*>(this) : nullptr; }

  PROVHUB_DUAL_DISPATCH(ITCPAPolicy)

  // ITCPAPolicy
  STDMETHODIMP SetSecret(UINT32 SecretMode, UINT32 ulSecretLength, BYTE* rgbSecret) override;
  STDMETHODIMP FlushSecret() override;
  STDMETHODIMP AssignToObject(IUnknown* pUnkObject) override;

  // ITCPAAttrib
  STDMETHODIMP SetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib) override;
  STDMETHODIMP GetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib) override;
  STDMETHODIMP SetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttribDataSize, BYTE* rgbAttribData) override;
  STDMETHODIMP GetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttribDataSize,
                             BYTE** prgbAttribData) override;

  // IProvhubPolicyInternal
  STDMETHODIMP SetInternalAttrib(UINT32 selector, UINT32 subFlag, UINT32 value) override;
  STDMETHODIMP GetInternalAttrib(UINT32 selector, UINT32 subFlag, UINT32* value) override;
  STDMETHODIMP GetSecret(UINT32 selector, UINT32 subFlag, UINT32* length, BYTE** secret) override;

 private:
  Policy state_;
  DualDispatch dispatch_{IID_ITCPAPolicy};
};

}  // namespace provhub
