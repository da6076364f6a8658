// CTcmCoreService: the client object of the core service. One per activation; it carries the
// thirteen interfaces (one vtable each, in the type library's order), reads the settings when it
// is created and reopens the device driver library's process-wide device handle. The state that
// matters (the key cache) is process-wide and shared by every object. The keys an object's calls
// load are the object's own: any client may use them while it lives, and they leave the chip when
// it goes (released by its client, or run down by COM after the client's process ended).
//
// Every ITCS* method runs inside comkit::Guard: an exception becomes TCS_E_BAD_PARAMETER and
// never crosses COM. The chip commands are forwarded to the process's command engine; the key
// registrations, loads by UUID and the PCR event log are answered here. Methods not built yet
// (pending_methods.inc; none at present) answer TCS_E_NOTIMPL.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "Vaultcore.h"
#include "comkit/com_error.h"
#include "comkit/com_object.h"
#include "tcm/result_codes.h"
#include "vaultcore/command_engine.h"
#include "vaultcore/framing.h"
#include "vaultcore/keycache.h"
#include "vaultcore/machine_stores.h"
#include "vaultcore/service_config.h"
#include "vaultcore/uuid_load.h"

namespace vaultcore {

// Process-wide stores, made during static initialisation, shared by every client object.
struct ProcessStores {
  ProcessStores();
  KeyCache keyCache;
  CommandEngine engine;       // runs the chip commands of every client object
  UuidLoadRecords uuidLoads;  // emptied whenever the key cache is cleared
  bool firstObject = true;
};
ProcessStores& Stores();

// The linked device driver library's transmit entry point.
TransmitFn LinkedTransmit();

class CTcmCoreService;
using CoreServiceBase =
    comkit::ComObject<CTcmCoreService, ITcmCoreService, ITCSBase, ITCSKeyManage, ITCSKey, ITCSCryptography,
                      ITCSAuthorization, ITCSIntegrity, ITCSTcm, ITCSIdentityKey, ITCSMigration, ITCSEventManager,
                      ITCSEccKeyExchange, ITCSNonVolatileStorage>;

// The methods not built yet, each answering TCS_E_NOTIMPL.
class CoreServicePending : public CoreServiceBase {
 public:
  static HRESULT NotImplemented() { return tcm::TCS_E_NOTIMPL; }
#include "vaultcore/pending_methods.inc"
};

class CTcmCoreService final : public CoreServicePending {
 public:
  CTcmCoreService();
  ~CTcmCoreService() override;

  void* QueryAlias(REFIID riid);

  // IDispatch of the dual ITcmCoreService, from the registered type library
  STDMETHODIMP GetTypeInfoCount(UINT* count) override;
  STDMETHODIMP GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  STDMETHODIMP GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  STDMETHODIMP Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                      EXCEPINFO* excep, UINT* argErr) override;

  // ITCSBase
  STDMETHODIMP Tcs_GetCapability(UINT32 capArea, UINT32 subCapSize, BYTE* subCap, UINT32* respSize,
                                 BYTE** resp) override;
  STDMETHODIMP Tcsip_GetRandom(UINT32* bytesRequested, BYTE** randomBytes) override;
  STDMETHODIMP Tcsip_StirRandom(UINT32 InDataSize, BYTE* InData) override;
  STDMETHODIMP Tcs_FreeMemory(BYTE* pMemory) override;

  // ITCSKeyManage (key_manage.cpp)
  STDMETHODIMP Tcsip_LoadKeyByUUID(TSM_UUID keyUUID, TCS_LOADKEY_INFO* pLoadKeyInfo, UINT32* phKeyTCSI) override;
  STDMETHODIMP Tcs_RegisterKey(TSM_UUID WrappingKeyUUID, TSM_UUID keyUUID, UINT32 cKeySize, BYTE* rgbKey,
                               UINT32 cVendorData, BYTE* rgbVendorData) override;
  STDMETHODIMP Tcs_UnregisterKey(TSM_UUID keyUUID) override;
  STDMETHODIMP Tcs_EnumRegisteredKeys(TSM_UUID* pKeyUUID, UINT32* pcKeyHierarchySize,
                                      TSM_KM_KEYINFO** ppKeyHierarchy) override;
  STDMETHODIMP Tcs_GetRegisteredKey(TSM_UUID keyUUID, TSM_KM_KEYINFO** ppKeyInfo) override;
  STDMETHODIMP Tcs_GetRegisteredKeyBlob(TSM_UUID keyUUID, UINT32* pcKeySize, BYTE** prgbKey) override;
  STDMETHODIMP Tcsip_GetRegisteredKeyByPublicInfo(UINT32 algID, UINT32 ulPublicInfoLength, BYTE* rgbPublicInfo,
                                                  UINT32* pcKeySize, BYTE** prgbKey) override;
  STDMETHODIMP Tcs_CollatePekRequest(TCM_DIGEST IDLabel_PrivCAHash, UINT32* pcIdentityBindingSize,
                                     BYTE** prgbIdentityBinding, UINT32* pcEndorsementCredentialSize,
                                     BYTE** prgbEndorsementCredential) override;

  // ITCSEventManager (event_manager.cpp)
  STDMETHODIMP Tcs_LogPcrEvent(TSM_PCR_EVENT Event, UINT32* pNumber) override;
  STDMETHODIMP Tcs_GetPcrEvent(UINT32 PcrIndex, UINT32* pNumber, TSM_PCR_EVENT** ppEvent) override;
  STDMETHODIMP Tcs_GetPcrEventByPcr(UINT32 PcrIndex, UINT32 FirstEvent, UINT32* pEventCount,
                                    TSM_PCR_EVENT** ppEvents) override;
  STDMETHODIMP Tcs_GetPcrEventLog(UINT32* pEventCount, TSM_PCR_EVENT** ppEvents) override;

  // Every chip command of the key, cryptography, authorisation, integrity, administration,
  // transport, identity, migration, key-exchange and NV interfaces (and ITcmCoreService's one
  // method) goes to the process's command engine unchanged.
#include "vaultcore/forwarded_methods.inc"
  // A load names its blob: refused before anything reaches the chip.
  STDMETHODIMP Tcsip_LoadKeyByBlob(UINT32 hUnwrappingKey, UINT32 cWrappedKeyBlobSize, BYTE* rgbWrappedKeyBlob,
                                   TCM_AUTH* pAuth, UINT32* phKeyTCSI) override {
    if (!rgbWrappedKeyBlob || cWrappedKeyBlobSize == 0 || !phKeyTCSI) return tcm::TCS_E_BAD_PARAMETER;
    return Forward([&] {
      return Engine().Tcsip_LoadKeyByBlob(hUnwrappingKey, cWrappedKeyBlobSize, rgbWrappedKeyBlob, pAuth, phKeyTCSI);
    });
  }

  const ServiceConfig& Config() const { return config_; }

 private:
  static CommandEngine& Engine() { return Stores().engine; }
  // The keys the call loads are this object's.
  template <typename Call>
  HRESULT Forward(Call&& call) const {
    return comkit::Guard(tcm::TCS_E_BAD_PARAMETER, [&]() -> HRESULT {
      KeyOwnerScope owner(keyOwner_);
      return static_cast<HRESULT>(call());
    });
  }
  HRESULT TypeInfo(ITypeInfo** info);
  // The load-by-UUID steps: which step this call adds, and loading a finished chain.
  uint32_t AddUuidLoadStep(const TSM_UUID& keyUUID, const TSM_UUID& registeredParent, const TCS_LOADKEY_INFO& info,
                           std::vector<tdUUIDLoadItem>& ready);
  uint32_t LoadUuidSteps(std::vector<tdUUIDLoadItem>& steps, TCS_LOADKEY_INFO& info, UINT32* phKeyTCSI);

  const KeyOwner keyOwner_;
  ServiceConfig config_;
  std::unique_ptr<MachineKeyStore> keyStore_;
  HANDLE keyDbEvent_ = nullptr;
  ITypeInfo* typeInfo_ = nullptr;
};

}  // namespace vaultcore
