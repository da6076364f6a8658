// CTCPAKey: the key COM class, a wrapper over the portable key state (provhub/key_object.h) with
// the key's two policies, its link record and the commands on its key (key_commands.h).
//
// Public: ITCPAKey (dual), ITCPAAttrib, ITCPAAuth, ITCPAMigration (key_migration_com.cpp). Private, for the provider's other objects:
// IProvhubKeyInternal (handle, loaded flag, symmetric test), IProvhubKeyRegistration (the
// registration fields LoadKeyByBlob and CreateKey copy from a parent), IProvhubTransportKeySource
// (what the transport session needs of its key), IProvhubPolicyHolder (AssignToObject) and
// IProvhubLinked (the context's link record).
//
// Every command is one or two rows over the link's command runner: the path (direct or through
// the context's transport session) is the runner's choice, the same row serves both. A command
// changes the object only after the runner returned 0, so a failed command leaves the key as it
// was.
#pragma once

#include <windows.h>

#include "Provhub.h"
#include "com_support.h"
#include "comkit/com_object.h"
#include "core_service_link.h"
#include "internal_interfaces.h"
#include "provhub/transport_session.h"
#include "object_lists.h"
#include "key_state.h"

namespace provhub {

class CTCPAKey final : public comkit::ComObject<CTCPAKey, ITCPAKey, ITCPAAttrib, ITCPAAuth, ITCPAMigration,
                                                IProvhubKeyInternal,
                                                IProvhubKeyRegistration, IProvhubTransportKeySource,
                                                IProvhubPolicyHolder, IProvhubLinked> {
 public:
  void* QueryAlias(REFIID riid) { return riid == IID_IDispatch ? static_cast<ITCPAKey*>(this) : nullptr; }

  PROVHUB_DUAL_DISPATCH(ITCPAKey)

  // ITCPAKey
  STDMETHODIMP LoadKey(ITCPAKey* pUnwrappingKey) override;
  STDMETHODIMP CreateKey(ITCPAKey* pUnwrappingKey, ITCPAPcrs* pPcrComosite) override;
  STDMETHODIMP WrapKey(ITCPAKey* pWrappinKey, ITCPAPcrs* pPcrComposite) override;
  STDMETHODIMP CertifyKey(ITCPAKey* pCertifyingKey, TSM_VALIDATION* pValidationData) override;
  STDMETHODIMP GetPubKey(UINT32* pulPubKeyLength, BYTE** prgbPubKey) override;
  STDMETHODIMP UnLoadKey() override;
  STDMETHODIMP SetAttribDataEx(UINT32 attribFlag, UINT32 subFlags, UINT32 ulAttribDataSize,
                               BYTE* rgbAttribData) override;
  STDMETHODIMP GetAttribDataEx(UINT32 attribFlag, UINT32 subFlags, UINT32* pulAttribDataSize,
                               BYTE** prgbAttribData) override;

  // ITCPAAttrib
  STDMETHODIMP SetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib) override;
  STDMETHODIMP GetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib) override;
  STDMETHODIMP SetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttribDataSize, BYTE* rgbAttribData) override;
  STDMETHODIMP GetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttribDataSize,
                             BYTE** prgbAttribData) override;

  // ITCPAAuth
  STDMETHODIMP GetPolicyObject(UINT32 PolicyType, ITCPAPolicy** ppPolicyObject) override;
  STDMETHODIMP ChangeAuth(IUnknown* PpParentObject, ITCPAPolicy* PpNewPolicy) override;

  // ITCPAMigration
  STDMETHODIMP CreateMigrationBlob(ITCPAKey* pParentKey, UINT32 ulMigTicketLength, BYTE* rgbMigTicket,
                                   UINT32* pulMigratedDataSize, BYTE** prgbMigratedData, UINT32* pulEncSymKeySize,
                                   BYTE** prgbEncSymKey) override;
  STDMETHODIMP ConvertMigrationBlob(ITCPAKey* pMektKey, ITCPAKey* pParentKey, UINT32 ulMigratedDataSize,
                                    BYTE* rgbMigratedData, UINT32 ulEncSymKeySize, BYTE* rgbEncSymKey) override;
  STDMETHODIMP AuthorizeMigrationKey(ITCPAKey* pMigrationKey, UINT16 migrationScheme,
                                     UINT32* pulMigrationKeyAuthSize, BYTE** ppulMigrationKeyAuth) override;

  // IProvhubKeyInternal
  STDMETHODIMP GetInternalAttrib(UINT32 selector, UINT32 subFlag, UINT32* value) override;
  STDMETHODIMP IsSymmetricKey(BOOL* symmetric) override;

  // IProvhubKeyRegistration
  STDMETHODIMP SetInitFlags(UINT32 initFlags) override;
  STDMETHODIMP GetRegistration(TSM_UUID* keyUuid, UINT32* storageType) override;
  STDMETHODIMP SetParentRegistration(const TSM_UUID* parentUuid, UINT32 parentStorageType) override;

  // IProvhubTransportKeySource
  STDMETHODIMP IsKeyLoaded(BOOL* loaded) override;
  STDMETHODIMP ReadTransportKey(TransportKey* key) override;

  // IProvhubPolicyHolder
  STDMETHODIMP SetPolicy(UINT32 policyType, ITCPAPolicy* policy) override;

  // IProvhubLinked
  PROVHUB_LINKED_OBJECT()

 private:
  IUnknown* Self() { return static_cast<ITCPAKey*>(this); }
  const CCoreServiceLink* Link() const { return linked_.Link(); }
  uint32_t ApplyLoaded(uint32_t handle);
  // Evicts keys a rejected load left in the chip and the core service's cache.
  void EvictArrived(const std::vector<uint32_t>& handles);
  uint32_t CreateOrWrap(uint32_t ordinal, ITCPAKey* parent, ITCPAPcrs* pcrs);
  uint32_t ChangeKeyAuth(IUnknown* parent, ITCPAPolicy* newPolicy);
  uint32_t ChangeStorageMasterKeyAuth(IUnknown* owner, ITCPAPolicy* newPolicy);

  KeyState state_;
  HeldObject usagePolicy_;
  HeldObject migrationPolicy_;
  LinkedObjectState linked_;
  DualDispatch dispatch_{IID_ITCPAKey};
};

}  // namespace provhub
