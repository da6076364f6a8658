// CTCPANonVolatileStorage: one NV area of the chip, named by its index. Define, release, write
// and read are rows on the context's chosen path: authorised by the owner (an owner session keyed
// with the TCM object's owner secret) or by the area's own secret (this object's usage policy, an
// unbound session), or sent without a session. The area's public data is read back with the
// chip's NV-index capability.
//
// The object takes no lock (one caller thread at a time). It holds its usage policy and the PCR
// composites of its last define through IProvhubLinked holds.
#pragma once

#include <windows.h>

#include "Provhub.h"
#include "com_support.h"
#include "comkit/com_object.h"
#include "core_service_link.h"
#include "internal_interfaces.h"
#include "object_lists.h"
#include "provhub/nv_public.h"

namespace provhub {

class CTCPANonVolatileStorage final
    : public comkit::ComObject<CTCPANonVolatileStorage, ITCPANonVolatileStorage, ITCPAAttrib, ITCPAAuth,
                               IProvhubPolicyHolder, IProvhubLinked> {
 public:
  void* QueryAlias(REFIID riid) {
    return riid == IID_IDispatch ? static_cast<ITCPANonVolatileStorage*>(this) : nullptr;
  }

  PROVHUB_DUAL_DISPATCH(ITCPANonVolatileStorage)

  // ITCPANonVolatileStorage
  STDMETHODIMP DefineSpace(ITCPAPcrs* pPCRsRead, ITCPAPcrs* pPCRsWrite) override;
  STDMETHODIMP ReleaseSpace() override;
  STDMETHODIMP WriteValue(UINT32 ulOffset, UINT32 ulDataLength, BYTE* rgbData) override;
  STDMETHODIMP ReadValue(UINT32 ulOffset, UINT32* pulDataLength, BYTE** prgbData) override;

  // ITCPAAttrib
  STDMETHODIMP SetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib) override;
  STDMETHODIMP GetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib) override;
  STDMETHODIMP SetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttribDataSize, BYTE* rgbAttribData) override;
  STDMETHODIMP GetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttribDataSize,
                             BYTE** prgbAttribData) override;

  // ITCPAAuth
  STDMETHODIMP GetPolicyObject(UINT32 PolicyType, ITCPAPolicy** ppPolicyObject) override;
  STDMETHODIMP ChangeAuth(IUnknown* PpParentObject, ITCPAPolicy* PpNewPolicy) override;

  // IProvhubPolicyHolder
  STDMETHODIMP SetPolicy(UINT32 policyType, ITCPAPolicy* policy) override;

  // IProvhubLinked
  PROVHUB_LINKED_OBJECT()

 private:
  // Who authorises a read or a write.
  enum class Authoriser { Area, Owner, None };

  IUnknown* Self() { return static_cast<ITCPANonVolatileStorage*>(this); }
  // The link record, or TSP_E_INTERNAL_ERROR without one.
  uint32_t Link(CCoreServiceLink*& link) const;
  // The context's TCM object and whether its owner policy holds a secret.
  uint32_t OwnerAuthorises(const CCoreServiceLink& link, comkit::ComPtr<IUnknown>& tcmObject, bool& owner) const;
  // The chip's public data of the area into the object's fields (nothing changes on failure).
  uint32_t ReadPublicArea();
  // The tdTCM_PCR_INFO of a PCR composite, or of a fresh one made through the context.
  uint32_t PcrInfo(ITCPAPcrs* pcrs, tcm::Bytes& out) const;
  uint32_t GetEmptyPcrInfo(tcm::Bytes& out) const;
  // Define (data size as set) or release (size 0) with the given PCR infos; the owner session when
  // `owner` carries the area's secret under its pad.
  uint32_t DefineOrRelease(const CCoreServiceLink& link, IUnknown* ownerObject, const tcm::Bytes& pcrInfoRead,
                           const tcm::Bytes& pcrInfoWrite, uint32_t dataSize);
  uint32_t ChooseAuthoriser(const CCoreServiceLink& link, Authoriser& who, comkit::ComPtr<IUnknown>& tcmObject);

  NvPublic area_;
  HeldObject pcrsRead_, pcrsWrite_, usagePolicy_;
  bool defined_ = false;
  LinkedObjectState linked_;
  DualDispatch dispatch_{IID_ITCPANonVolatileStorage};
};

}  // namespace provhub
