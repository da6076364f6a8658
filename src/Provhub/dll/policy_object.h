// CTCPAPolicy: the policy COM class, a thin wrapper over provhub::Policy. The internal operations
// are reached through IProvhubPolicyInternal; AssignToObject hands the policy to its holder
// through IProvhubPolicyHolder; the context writes its link record through IProvhubLinked. The
// class also carries the provider's command-HMAC and new-secret routines (policy_routines.cpp).
#pragma once

#include <windows.h>

#include <array>

#include "Provhub.h"
#include "com_support.h"
#include "comkit/com_object.h"
#include "core_service_link.h"
#include "internal_interfaces.h"
#include "policy_routines.h"
#include "provhub/policy.h"

namespace provhub {

class CTCPAPolicy final : public comkit::ComObject<CTCPAPolicy, ITCPAPolicy, ITCPAAttrib, IProvhubPolicyInternal,
                                                   IProvhubLinked, IProvhubPolicyCallbacks>,
                          public PolicyRoutines {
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

  // IProvhubLinked
  PROVHUB_LINKED_OBJECT()

  // IProvhubPolicyCallbacks
  STDMETHODIMP SetCallback(UINT32 kind, UINT32 appData, UINT_PTR address) override;
  STDMETHODIMP GetCallback(UINT32 kind, UINT_PTR* address, UINT32* appData) override;

 private:
  // The full-width address of each callback kind, kept in step with the 32-bit record of state_.
  UINT_PTR* WideAddress(uint32_t kind);
  void SyncWideAddress(uint32_t kind);

  Policy state_;
  std::array<UINT_PTR, 4> wideAddress_{};  // kinds 0x80, 0x100, 0x180, 0x380
  LinkedObjectState linked_;
  DualDispatch dispatch_{IID_ITCPAPolicy};
};

}  // namespace provhub
