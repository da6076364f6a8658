// CTCPATcm: the TCM object COM class, the provider's handle on the chip as a whole. The context
// makes one while it connects, writes its link record into it and assigns its default usage
// policy to it (the owner policy). Every command method is a ProviderRow (provider_command.h),
// run on the path the context chooses; the rows are built by the methods in tcm_admin.cpp
// (ownership, owner secret, endorsement key, status), tcm_integrity.cpp (PCRs, quotes, the event
// log), tcm_identity.cpp (identities and PEKs) and tcm_services.cpp (random numbers, self test,
// counter, ticks, audit); this file's companion tcm_object.cpp carries the object itself, its
// attributes, policies and capability query.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>

#include "Provhub.h"
#include "com_support.h"
#include "comkit/com_object.h"
#include "comkit/com_ptr.h"
#include "core_service_link.h"
#include "internal_interfaces.h"
#include "object_lists.h"
#include "provider_command.h"
#include "tcm/bytes.h"

namespace provhub {

using tcm::TSP_E_AUTH_FAIL;
using tcm::TSP_E_INVALID_BLOB;

// The identity callback records of attributes 1 and 2: callback address, application data,
// algorithm (12 bytes; all zero: none).
struct TcmCallbackRecord {
  uint32_t address = 0;
  uint32_t appData = 0;
  uint32_t algorithm = 0;
};

class CTCPATcm final
    : public comkit::ComObject<CTCPATcm, ITCPATcmEx, ITCPAAttrib, ITCPAAuth, ITCPAIntegrity, ITCPAAdministration,
                               ITCPAIdentityCreation, ITCPAPcrEvent, IProvhubPolicyHolder, IProvhubLinked> {
 public:
  CTCPATcm() = default;
  ~CTCPATcm() override;

  void* QueryAlias(REFIID riid) { return riid == IID_IDispatch ? static_cast<ITCPATcmEx*>(this) : nullptr; }

  PROVHUB_DUAL_DISPATCH(ITCPATcm)

  // ITCPATcm (and Quote2, the class's operation after them)
  STDMETHODIMP GetRandom(UINT32 ulRandomDataLength, BYTE** prgbRandomData) override;
  STDMETHODIMP StirRandom(UINT32 ulEntropyDataLength, BYTE* rgbEntropyData) override;
  STDMETHODIMP GetCapability(UINT32 CapArea, UINT32 ulSubCapLength, BYTE* rgbSubCap, UINT32* pulRespDataLength,
                             BYTE** prgbRespData) override;
  STDMETHODIMP SetOperatorAuth(ITCPAPolicy* pOperatorPolicy) override;
  STDMETHODIMP PcrReset(IUnknown* pPcrComposite) override;
  STDMETHODIMP ReadCounter(UINT32* counterValue) override;
  STDMETHODIMP ReadCurrentTicks(TCM_CURRENT_TICKS* tickCount) override;
  STDMETHODIMP GetAuditDigest(IUnknown* pKey, BOOL closeAudit, UINT32* pulAuditDigestSize, BYTE** prgbAuditDigest,
                              TCM_COUNTER_VALUE* pCounterValue, TSM_VALIDATION* pValidationData, UINT32* ordSize,
                              UINT32** ordList) override;
  STDMETHODIMP SetOrdinalAuditStatus(UINT32 ordinalToAudit, BOOL auditState) override;
  STDMETHODIMP Quote2(IUnknown* pIdentKey, IUnknown* pPcrComposite, TSM_VALIDATION* pValidationData) override;

  // ITCPAAttrib
  STDMETHODIMP SetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib) override;
  STDMETHODIMP GetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib) override;
  STDMETHODIMP SetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttribDataSize, BYTE* rgbAttribData) override;
  STDMETHODIMP GetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttribDataSize,
                             BYTE** prgbAttribData) override;

  // ITCPAAuth
  STDMETHODIMP GetPolicyObject(UINT32 PolicyType, ITCPAPolicy** ppPolicyObject) override;
  STDMETHODIMP ChangeAuth(IUnknown* PpParentObject, ITCPAPolicy* PpNewPolicy) override;

  // ITCPAIntegrity
  STDMETHODIMP PcrExtend(UINT32 ulPCRIndex, UINT32 ulPcrDataLength, BYTE* pbPcrData, TSM_PCR_EVENT* pEvent,
                         UINT32* pulPcrValueLength, BYTE** ppbPcrValue) override;
  STDMETHODIMP PcrRead(UINT32 ulPCRIndex, UINT32* pulPcrValueLength, BYTE** ppbPcrValue) override;
  STDMETHODIMP Quote(IUnknown* pIdentKey, IUnknown* pPcrComposite, TSM_VALIDATION* pValidationData) override;

  // ITCPAAdministration
  STDMETHODIMP SelfTestFull() override;
  STDMETHODIMP GetTestResult(UINT32* pulTestResultLength, BYTE** prgbTestResult) override;
  STDMETHODIMP CreateEndorsementKey(IUnknown* pEndorsementKey, TSM_VALIDATION* pValidationData) override;
  STDMETHODIMP GetPubEndorsementKey(BOOL fOwnerAuthorized, TSM_VALIDATION* pValidationData,
                                    IUnknown** ppEndorsementKey) override;
  STDMETHODIMP TakeOwnerShip(IUnknown* pKeySMK, IUnknown* pEndorsementKeyPubKey) override;
  STDMETHODIMP ClearOwner(BOOL fForcedClear) override;
  STDMETHODIMP SetStatus(UINT32 statusFlag, BOOL fTcmState) override;
  STDMETHODIMP GetStatus(UINT32 statusFlag, BOOL* pfTcmState) override;
  STDMETHODIMP GetEKCredential(UINT32* pulEndorsementCredentialSize, BYTE** prgbEndorsementCredential) override;
  STDMETHODIMP WriteEKCredential(UINT32 ulEndorsementCredentialSize, BYTE* rgbEndorsementCredential) override;
  STDMETHODIMP CreateRevocableEndorsementKey(IUnknown* pEndorsementKey, TSM_VALIDATION* pValidationData,
                                             UINT32* pulEkResetDataLength, BYTE** rgbEkResetData) override;
  STDMETHODIMP RevokeEndorsementKey(UINT32 ulEkResetDataLength, BYTE* rgbEkResetData) override;

  // ITCPAIdentityCreation
  STDMETHODIMP CollateIdentityRequest(IUnknown* pKeySMK, IUnknown* pCAPubKey, UINT32 ulIdentityLabelLength,
                                      BYTE* rgbIdentityLabelData, IUnknown* pIdentityKey, UINT32 algID,
                                      UINT32* pulTCPAIdentityReqLength, BYTE** prgbTCPAIdentityReq) override;
  STDMETHODIMP ActivateIdentity(IUnknown* pIdentityKey, UINT32 ulAsymCAContentsBlobLength, BYTE* rgbAsymCAContentsBlob,
                                UINT32 ulSymCAAttestationBlobLength, BYTE* rgbSymCAAttestationBlob,
                                UINT32* pulCredentialLength, BYTE** prgbCredential) override;
  STDMETHODIMP CollatePekRequest(IUnknown* pCAPubKey, UINT32 ulPekLabelLength, BYTE* rgbPekLabelData, UINT32 algID,
                                 UINT32 ulPekParamsLength, BYTE* rgbPekParams, UINT32* pulTCMPekReqLength,
                                 BYTE** prgbTCMPekReq) override;
  STDMETHODIMP ActivatePEKCert(UINT32 ulAsymCAContentsBlobLength, BYTE* rgbAsymCAContentsBlob,
                               UINT32 ulSymCAAttestationBlobLength, BYTE* rgbSymCAAttestationBlob,
                               UINT32* pulCredentialLength, BYTE** prgbCredential) override;
  STDMETHODIMP ActivatePEK(IUnknown* pKeySMK, IUnknown* pPEKKey, IUnknown* pPEKPcr, UINT32 ulAsymCAContentsBlobLength,
                           BYTE* rgbAsymCAContentsBlob, UINT32 ulSymCAAttestationBlobLength,
                           BYTE* rgbSymCAAttestationBlob) override;

  // ITCPAPcrEvent
  STDMETHODIMP GetEvent(UINT32 ulPCRIndex, UINT32 ulEventNumber, TSM_PCR_EVENT* pPcrEvent) override;
  STDMETHODIMP GetEvents(UINT32 ulPCRIndex, UINT32 ulStartNumber, UINT32* pulEventNumber,
                         TSM_PCR_EVENT** prgPcrEvents) override;
  STDMETHODIMP GetEventLog(UINT32* pulEventNumber, TSM_PCR_EVENT** prgPcrEvents) override;

  // IProvhubPolicyHolder: type 1 (the owner policy) only.
  STDMETHODIMP SetPolicy(UINT32 policyType, ITCPAPolicy* policy) override;

  // IProvhubLinked
  PROVHUB_LINKED_OBJECT()

 private:
  IUnknown* Self() { return static_cast<ITCPAAttrib*>(this); }
  const CCoreServiceLink* Link() const { return linked_.Link(); }
  // Runs a row on the context's chosen path; TSP_E_INTERNAL_ERROR without a link.
  uint32_t Run(const ProviderRow& row);
  // Runs a row with an owner session (TCM_ET_OWNER) added as its next session.
  uint32_t RunAsOwner(ProviderRow& row);
  // Whether owner-authorised commands carry an owner session (the owner policy's secret mode is
  // not 0x800): its failure (TSP_E_NO_POLICY without an owner policy) passed on.
  uint32_t OwnerAuthRequired(bool& required);

  // The capability query as the chip numbers it (tcm_object.cpp).
  uint32_t QueryCapability(uint32_t area, uint32_t subSize, const uint8_t* sub, tcm::Bytes& answer);
  // The 24 flag bytes (permanent then volatile).
  uint32_t ReadFlags(tcm::Bytes& flags);

  // Status (tcm_admin.cpp).
  uint32_t SendSetCapability(uint8_t subCap, uint8_t value, bool withOwner);
  uint32_t SendOwnerCommand(uint32_t ordinal, const tcm::Bytes& params, uint32_t notRequiredCode);
  uint32_t SendPlain(uint32_t ordinal, const tcm::Bytes& params);
  uint32_t SendSetTempDeactivated();
  // The endorsement public key: plain (anti-replay over the external data; the checksum is
  // returned) or owner-authorised (no checksum).
  uint32_t ReadPubek(const tcm::Bytes& antiReplay, tcm::Bytes& pubkey, tcm::Bytes& checksum);
  uint32_t OwnerReadInternalPub(tcm::Bytes& pubkey);
  uint32_t ReadEndorsementKeyObject(comkit::ComPtr<IUnknown>& ek);
  // CreateEndorsementKey and its revocable form (direct only); `reset`: the caller's reset value
  // (empty: the chip chooses), on success the chip's.
  uint32_t CreateEndorsementKeyWith(IUnknown* key, TSM_VALIDATION* validation, bool revocable, tcm::Bytes& reset);

  // Identity (tcm_identity.cpp): MakeIdentity with a storage-master-key session when `smkSession`,
  // and ActivateIdentity with the identity key's session when `keySession`; both with the owner's.
  uint32_t MakeIdentity(IUnknown* smk, bool smkSession, IUnknown* identityKey, const tcm::Bytes& labelDigest,
                        const tcm::Bytes& keyTemplate, tcm::Bytes& identityBlob, tcm::Bytes& binding);
  uint32_t SendActivateIdentity(IUnknown* identityKey, bool keySession, const tcm::Bytes& asym,
                                tcm::Bytes& symmetricKey);

  // Random numbers (tcm_services.cpp).
  uint32_t ChipRandom(uint32_t count, tcm::Bytes& out);

  // Quote and Quote2 (tcm_integrity.cpp).
  uint32_t SendQuote(uint32_t ordinal, IUnknown* key, IUnknown* composite, TSM_VALIDATION* validation);

  // The audit answers (tcm_services.cpp).
  struct AuditPage;
  uint32_t SendGetAuditDigest(uint32_t start, AuditPage& page);
  uint32_t AuditDigestSigned(IUnknown* key, BOOL closeAudit, UINT32* digestSize, BYTE** digest,
                             TCM_COUNTER_VALUE* counterValue, TSM_VALIDATION* validation);

  LinkedObjectState linked_;
  std::array<TcmCallbackRecord, 2> callbacks_{};  // attributes 1 and 2
  HeldObject ownerPolicy_, operatorPolicy_;
  tcm::Bytes credential_;  // attribute 3, subflag 4: kept for the caller
  bool seeded_ = false;
  std::array<uint8_t, 20> seed_{};  // GetRandom's generator state on the direct path
  DualDispatch dispatch_{IID_ITCPATcm};
};

}  // namespace provhub

namespace provhub {

// The core service's interface I, asked of its ITCSBase; null when it does not answer.
template <class I>
comkit::ComPtr<I> CoreInterface(ITCSBase& core) {
  comkit::ComPtr<I> p;
  if (comkit::ComPtr<ITCSBase>(&core).As(p) != S_OK) p.Reset();
  return p;
}

// The parts of a tdTCM_PUBKEY blob: its key parameters (algorithm, schemes, sized parameters) and
// the public key bytes. False when the blob does not hold its own sizes exactly.
bool SplitPublicKeyBlob(const tcm::Bytes& blob, tcm::Bytes& params, tcm::Bytes& key);

}  // namespace provhub
