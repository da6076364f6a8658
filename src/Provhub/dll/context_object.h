// CTCPAContext: the provider context COM class. One context stands for one connection to the core
// service: it activates the core service's client object, creates every other provider object
// in process and keeps one counted reference to each (keys in the key list, everything else in
// the object list), owns the TCM object and the two default policies, answers the provider's
// capability queries, carries the context attributes, keeps the per-user key registration file
// (creating it when there is none) and owns the transport session.
//
// A context is used from one thread at a time (its lists and attributes have no lock); the
// critical section guards only the transport session.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Provhub.h"
#include "Vaultcore.h"
#include "com_support.h"
#include "comkit/com_object.h"
#include "comkit/com_ptr.h"
#include "core_service_link.h"
#include "internal_interfaces.h"
#include "key_database.h"
#include "object_lists.h"
#include "persistent_storage.h"
#include "provhub/transport_session.h"
#include "tcm/critical_section.h"

namespace provhub {

// A Windows critical section as the transport session's lock type.
using tcm::CriticalSection;

using CoreTransport = TransportSession<ITCSTcm, CriticalSection>;

class CTCPAContext final
    : public comkit::ComObject<CTCPAContext, ITCPAContextEx, ITCPAAttrib, ITCPAPersistentStorage, ITCPATransport,
                               IProvhubContextInternal>,
                             private StorageContext {
 public:
  CTCPAContext();
  ~CTCPAContext() override;

  void* QueryAlias(REFIID riid) { return riid == IID_IDispatch ? static_cast<ITCPAContextEx*>(this) : nullptr; }

  PROVHUB_DUAL_DISPATCH(ITCPAContext)

  // ITCPAContext
  STDMETHODIMP Connect(LPWSTR wszDestination) override;
  STDMETHODIMP CreateObject(UINT32 ulObjectType, UINT32 ulInitFlags, IUnknown** ppUnkObject) override;
  STDMETHODIMP LoadKeyByBlob(IUnknown* pUnwrappingKey, UINT32 ulBlobLength, BYTE* rgbBlobData,
                             IUnknown** ppKey) override;
  STDMETHODIMP GetTCMObject(IUnknown** ppTCMObject) override;
  STDMETHODIMP GetDefaultPolicy(ITCPAPolicy** ppPolicyObject) override;
  STDMETHODIMP GetCapability(UINT32 ulCapArea, UINT32 ulSubCapLength, BYTE* rgbSubCap, UINT32* pulRespDataLength,
                             BYTE** prgbRespData) override;
  STDMETHODIMP CloseObject(IUnknown* pUnkObject) override;
  STDMETHODIMP FreeMemory(BYTE* rgbMemory) override;
  STDMETHODIMP ReservedOperation(UINT32 a, UINT32 b, UINT32 c) override;

  // ITCPAAttrib
  STDMETHODIMP SetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib) override;
  STDMETHODIMP GetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib) override;
  STDMETHODIMP SetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttribDataSize, BYTE* rgbAttribData) override;
  STDMETHODIMP GetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttribDataSize,
                             BYTE** prgbAttribData) override;

  // ITCPAPersistentStorage (context_storage.cpp): the work is PersistentStorage's; a key is
  // handed out only on success, every output cleared first.
  STDMETHODIMP LoadKeyByUUID(UINT32 persistentStorageType, TSM_UUID uuidData, IUnknown** ppKey) override;
  STDMETHODIMP RegisterKey(IUnknown* pKey, UINT32 persistentStorageType, TSM_UUID uuidKey,
                           UINT32 persistentStorageTypeParent, TSM_UUID uuidParentKey) override;
  STDMETHODIMP UnregisterKey(UINT32 persistentStorageType, TSM_UUID uuidKey, IUnknown** ppKey) override;
  STDMETHODIMP GetKeyByUUID(UINT32 persistentStorageType, TSM_UUID uuidData, IUnknown** ppKey) override;
  STDMETHODIMP GetKeyByPublicInfo(UINT32 persistentStorageType, UINT32 ulAlgId, UINT32 ulPublicInfoLength,
                                  BYTE* rgbPublicInfo, IUnknown** ppKey) override;
  STDMETHODIMP GetRegisteredKeysByUUID(UINT32 ulPersistentStorageType, TSM_UUID* pUuidData, UINT32* pulKeyHierarchySize,
                                       TSM_KM_KEYINFO** ppKeyHierarchy) override;

  // ITCPATransport
  STDMETHODIMP SetTransEncryptionKey(IUnknown* pKey) override;
  STDMETHODIMP CloseTransport() override;

  // IProvhubContextInternal
  STDMETHODIMP GetTransportSecret(BYTE secret[32]) override;
  STDMETHODIMP GetTransportChannel(TransportChannel** channel) override;

 private:
  // Connect's steps.
  uint32_t ConnectCoreService(LPWSTR destination);
  uint32_t CreateDefaultPolicies();
  uint32_t CreateTcmObject();
  void Disconnect();  // releases what a failed Connect created
  // Teardown's first step: the objects' own chip resources (an open exchange session) released.
  void GiveBackChipResources();

  // CreateObject's set-up of a new object.
  uint32_t NewObject(uint32_t type, uint32_t initFlags, comkit::ComPtr<IUnknown>& out);
  uint32_t SetUpObject(uint32_t type, uint32_t initFlags, IUnknown* object);
  uint32_t SetUpKey(uint32_t initFlags, IUnknown* object);

  // Attribute 4.
  uint32_t SetTransportControl(uint32_t value);

  // StorageContext (context_storage.cpp)
  uint32_t CreateKeyObject(uint32_t initFlags, comkit::ComPtr<IUnknown>& key) override;
  void CloseKeyObject(IUnknown* key) override;
  comkit::ComPtr<IUnknown> FindKeyObject(const TSM_UUID& uuid) override;
  uint32_t KeyManage(comkit::ComPtr<ITCSKeyManage>& out) override;
  uint32_t SetKeyRegistration(IUnknown* key, const vaultcore::RegisteredKey& record) override;
  uint32_t GetKeyVendorData(IUnknown* key, tcm::Bytes& vendorData) override;
  uint32_t LoadKey(IUnknown* key, IUnknown* parent) override;
  PersistentStorage Storage() { return PersistentStorage(*this, userKeys_.get()); }

  // The capability areas the core service answers.
  HRESULT CoreCapability(UINT32 area, UINT32 subLength, BYTE* sub, UINT32* respLength, BYTE** resp);

  std::string hostName_ = "127.0.0.1";  // ANSI code page
  uint32_t silentMode_ = 1;
  std::unique_ptr<vaultcore::KeyRegistrationFile> userKeys_;  // null without the user's folder
  comkit::ComPtr<ITCSBase> core_;
  comkit::ComPtr<ITCSTcm> coreTcm_;             // the transport session's way to the chip
  comkit::ComPtr<ITCSAuthorization> coreAuth_;  // its key session's
  comkit::ComPtr<IUnknown> tcm_;                // the TCM object's ITCPATcm
  HeldObject defaultUsagePolicy_, defaultMigrationPolicy_;
  ObjectList keys_, objects_;
  uint32_t secretHashMode_ = 0;
  CoreTransport transport_;  // key-independent state: attributes 9, control 0, secret, record, ticks
  HeldObject transportKey_;  // the key's ITCPAKey object, held
  std::shared_ptr<ContextAnchor> anchor_;
  DualDispatch dispatch_{IID_ITCPAContext};
};

}  // namespace provhub
