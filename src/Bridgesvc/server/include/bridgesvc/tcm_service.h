// CTcmService: the broker's one class. It has no data of its own beyond its IDispatch type
// information: every method converts its arguments, calls the bound library copy and converts
// the results. The process-wide state is the provider copy and the table of the provider
// handles that clients hold (BrokerState).
#pragma once

#include <windows.h>
#include <oleauto.h>

#include <cwchar>
#include <functional>
#include <mutex>

#include "Bridgesvc.h"
#include "bridgesvc/clients.h"
#include "bridgesvc/handle_table.h"
#include "bridgesvc/library_copies.h"
#include "comkit/com_object.h"
#include "comkit/com_ptr.h"

namespace bridgesvc {

struct BrokerState {
  BrokerState();
  CCSPAPI csp;
  HandleTable handles;
  // Every client process with a call served or an object made; one that ends has its entries
  // dropped and its objects disconnected (DropClient) as the next of the calls in turn.
  Clients clients;
  // In turn with the calls: the entries of an ended client go (the provider copy releases its
  // contexts), and so do the objects it still held.
  void DropClient(std::uint32_t owner);
};
// The process's one state, made on first use (the program makes it before it serves).
BrokerState& Broker();
// Calls arrive on COM's threads at once. Every method body runs through Serially: one thread of
// the broker's own runs the bodies in turn, so that the provider copy, the handle table and the
// management libraries see one call at a time as before, and a fault inside a library ends the
// process (COM starts a new one) instead of leaving a half-done call that others would wait on.
// The body's result comes back; a call whose client process cannot be known (IdentifyCaller) is
// refused with E_ACCESSDENIED before its turn. Inside the body the client is CurrentClient().
HRESULT Serially(const std::function<HRESULT()>& body);
const Caller& CurrentClient();
// Waits, at most `ms`, until no call is queued or running; later calls are refused and later
// drops left undone (the process is ending).
void FinishCalls(DWORD ms);

// False for a text with a NUL inside it: a library given it as a C string would see only the
// part before the NUL (a name "a\0b" would open "a"). A null text is whole.
inline bool WholeText(BSTR text) { return !text || wcslen(text) == SysStringLen(text); }

class CTcmService final : public comkit::ComObject<CTcmService, ITcmService> {
 public:
  CTcmService();
  ~CTcmService() override;
  void* QueryAlias(REFIID riid);

  // IDispatch, from the type library inside the program.
  STDMETHODIMP GetTypeInfoCount(UINT* count) override;
  STDMETHODIMP GetTypeInfo(UINT index, LCID, ITypeInfo** info) override;
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override;
  STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                      UINT* argErr) override;

  // Management and backup (management_methods.cpp).
  STDMETHODIMP ComTCMGetTSMInfo(BSTR* manufacturer, BSTR* type, BSTR* version) override;
  STDMETHODIMP ComTCMGetChipsetInfo(BSTR* manufacturer, BSTR* type, BSTR* version) override;
  STDMETHODIMP ComTCMInitialOwnerPassword(BSTR password) override;
  STDMETHODIMP ComTCMVerifyOwnerPassword(BSTR password) override;
  STDMETHODIMP ComEnableTCM(BSTR password, short enabled) override;
  STDMETHODIMP ComTCMIsEnabled(short* enabled) override;
  STDMETHODIMP ComTCMIsOwnered(short* owned) override;
  STDMETHODIMP ComTCMChangeOwnerPassword(BSTR oldPassword, BSTR newPassword) override;
  STDMETHODIMP ComTCMUnlock(BSTR password) override;
  STDMETHODIMP ComTCMSelfTest(BSTR* result) override;
  STDMETHODIMP ComCryptmodBackupKEY(BSTR ownerPassword, BSTR backupPassword, BSTR container, ULONG* flags,
                                    BSTR* blob) override;
  STDMETHODIMP ComCryptmodRestoreKEY(BSTR ownerPassword, BSTR backupPassword, BSTR blob, BSTR* container) override;
  STDMETHODIMP ComTCMBackupKEY(BSTR ownerPassword, BSTR backupPassword, BSTR publicInfo, ULONG keyType,
                               BSTR* blob) override;
  STDMETHODIMP ComTCMRestoreKEY(BSTR ownerPassword, BSTR backupPassword, BSTR blob, BSTR* publicInfo) override;

  // The provider (provider_methods.cpp).
  STDMETHODIMP ComCPAcquireContext(ULONG* prov, BSTR container, ULONG flags, short isTable, ULONG tableVersion,
                                   ULONG tableProvType, BSTR tableContextInfo, BSTR tableProvName) override;
  STDMETHODIMP ComCPReleaseContext(ULONG prov, ULONG flags) override;
  STDMETHODIMP ComCPGenKey(ULONG prov, ULONG algid, ULONG flags, ULONG* key) override;
  STDMETHODIMP ComCPDestroyKey(ULONG prov, ULONG key) override;
  STDMETHODIMP ComCPGetKeyParam(ULONG prov, ULONG key, ULONG param, BSTR* data, ULONG flags) override;
  STDMETHODIMP ComCPGetProvParam(ULONG prov, ULONG param, BSTR* data, ULONG flags) override;
  STDMETHODIMP ComCPSetHashParam(ULONG prov, ULONG hash, ULONG param, BSTR data, ULONG flags) override;
  STDMETHODIMP ComCPGetHashParam(ULONG prov, ULONG hash, ULONG param, BSTR* data, ULONG flags) override;
  STDMETHODIMP ComCPExportKey(ULONG prov, ULONG key, ULONG pubKey, ULONG blobType, ULONG flags, BSTR* data) override;
  STDMETHODIMP ComCPImportKey(ULONG prov, BSTR data, ULONG pubKey, ULONG flags, ULONG* key) override;
  STDMETHODIMP ComCPEncrypt(ULONG prov, ULONG key, ULONG hash, short final, ULONG flags, BSTR in, BSTR* out) override;
  STDMETHODIMP ComCPDecrypt(ULONG prov, ULONG key, ULONG hash, short final, ULONG flags, BSTR in, BSTR* out) override;
  STDMETHODIMP ComCPCreateHash(ULONG prov, ULONG algid, ULONG key, ULONG flags, ULONG* hash) override;
  STDMETHODIMP ComCPHashData(ULONG prov, ULONG hash, BSTR data, ULONG flags) override;
  STDMETHODIMP ComCPHashSessionKey(ULONG prov, ULONG hash, ULONG key, ULONG flags) override;
  STDMETHODIMP ComCPSignHash(ULONG prov, ULONG hash, ULONG keySpec, BSTR description, ULONG flags,
                             BSTR* signature) override;
  STDMETHODIMP ComCPVerifySignature(ULONG prov, ULONG hash, BSTR signature, ULONG pubKey, BSTR description,
                                    ULONG flags) override;
  STDMETHODIMP ComCPGenRandom(ULONG prov, ULONG length, BSTR* buffer) override;
  STDMETHODIMP ComCPGetUserKey(ULONG prov, ULONG keySpec, ULONG* key) override;
  STDMETHODIMP ComCPSetProvParam(ULONG prov, ULONG param, BSTR data, ULONG flags) override;
  STDMETHODIMP ComCPSetKeyParam(ULONG prov, ULONG key, ULONG param, BSTR data, ULONG flags) override;
  STDMETHODIMP ComCPDestroyHash(ULONG prov, ULONG hash) override;
  STDMETHODIMP ComCPDeriveKey(ULONG prov, ULONG algid, ULONG hash, ULONG flags, ULONG* key) override;

 private:
  HRESULT TypeInfo(comkit::ComPtr<ITypeInfo>& out);
  std::mutex infoLock_;  // two calls on one object may arrive at once
  comkit::ComPtr<ITypeInfo> info_;
};

}  // namespace bridgesvc
