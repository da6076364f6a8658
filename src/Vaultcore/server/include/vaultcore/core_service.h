// CTcmCoreService: the client object of the core service. One per activation; it carries the
// thirteen interfaces (one vtable each, in the type library's order), reads the settings when it
// is created and reopens the device driver library's process-wide device handle. The state that
// matters (the key cache) is process-wide and shared by every object.
//
// Every ITCS* method runs inside comkit::Guard: an exception becomes TCS_E_BAD_PARAMETER and
// never crosses COM. Methods not built yet answer TCS_E_NOTIMPL.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <cstdint>

#include "Vaultcore.h"
#include "comkit/com_object.h"
#include "tcm/result_codes.h"
#include "vaultcore/framing.h"
#include "vaultcore/keycache.h"
#include "vaultcore/service_config.h"

namespace vaultcore {

// Process-wide stores, made during static initialisation, shared by every client object.
struct ProcessStores {
  ProcessStores();
  KeyCache keyCache;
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

  // ITcmCoreService and ITCSTcm (one body)
  STDMETHODIMP Tcsip_GetTestResult(UINT32* outDataSize, BYTE** outData) override;

  // ITCSBase
  STDMETHODIMP Tcs_GetCapability(UINT32 capArea, UINT32 subCapSize, BYTE* subCap, UINT32* respSize,
                                 BYTE** resp) override;
  STDMETHODIMP Tcsip_GetRandom(UINT32* bytesRequested, BYTE** randomBytes) override;
  STDMETHODIMP Tcsip_StirRandom(UINT32 InDataSize, BYTE* InData) override;
  STDMETHODIMP Tcs_FreeMemory(BYTE* pMemory) override;

  // ITCSKey
  STDMETHODIMP Tcsip_LoadKeyByBlob(UINT32 hUnwrappingKey, UINT32 cWrappedKeyBlobSize, BYTE* rgbWrappedKeyBlob,
                                   TCM_AUTH* pAuth, UINT32* phKeyTCSI) override;
  STDMETHODIMP Tcsip_EvictKey(UINT32 hKey) override;
  STDMETHODIMP Tcsip_GetPubKey(UINT32 hKey, TCM_AUTH* pAuth, UINT32* pcPubKeySize, BYTE** prgbPubKey) override;

  // ITCSTcm: the two administration entries of the stack itself, not offered
  STDMETHODIMP Tcs_Admin_TSM_SessionsPerLocality(UINT32, UINT32, TCM_AUTH*) override { return tcm::TCS_E_NOTIMPL; }
  STDMETHODIMP Tcs_Admin_TSM_MaxTimePerLocality(UINT32, UINT32, TCM_AUTH*) override { return tcm::TCS_E_NOTIMPL; }

  const ServiceConfig& Config() const { return config_; }

 private:
  HRESULT TypeInfo(ITypeInfo** info);

  ServiceConfig config_;
  HANDLE keyDbEvent_ = nullptr;
  ITypeInfo* typeInfo_ = nullptr;
};

}  // namespace vaultcore
