// The rows of the key, migration, encrypted-data, hash, NV, key-exchange and TCM functions, and
// the few of them that do more than forward.
#include <objbase.h>

#include <cstring>

#include "forward.h"
#include "provcall/tspi.h"

using namespace provcall;

namespace {

// The endorsement-key reset value of the fallback in Tspi_TCM_GetPubEndorsementKey: a 32-byte
// binary value that only administrators can write. Absent (or unreadable, or of another size):
// the chip chooses the value. It is a secret: wiped after use, never logged.
constexpr wchar_t kSettingsKey[] = L"SOFTWARE\\KOLVA\\TSM\\TSP";
constexpr wchar_t kEkResetValue[] = L"EkResetValue";
// Compared with the forwarded result in Tspi_TCM_GetPubEndorsementKey to decide whether the
// fallback runs.
constexpr uint32_t kNoEndorsementKey = 0x23;  // the chip's TCM_NO_ENDORSEMENT

// false leaves `value` zero: a value of another size may have been read into it in part.
bool ConfiguredResetValue(BYTE value[32]) {
  // size goes in as the buffer's capacity and comes back as the value's length. So a value longer
  // than 32 bytes fails the read, and a shorter one succeeds with a smaller size.
  DWORD type = 0, size = 32;
  // RRF_RT_REG_BINARY limits the read to binary values, so a value of another registry type makes
  // the call fail.
  const LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, kSettingsKey, kEkResetValue, RRF_RT_REG_BINARY, &type, value, &size);
  // Only an exact 32-byte value counts: a 16-byte value of 0xC3 bytes reads with ERROR_SUCCESS and
  // size 16, and falls through to the wipe.
  if (rc == ERROR_SUCCESS && size == 32) return true;
  SecureZeroMemory(value, 32);
  return false;
}

// A task-memory buffer wiped and freed when it goes.
struct TaskSecret {
  // size must match the number of bytes data points to, since the destructor wipes exactly that
  // many.
  UINT32 size = 0;
  BYTE* data = nullptr;
  ~TaskSecret() {
    // The wipe comes before the free, so the task allocator never gets back a block still holding
    // the secret. A null data skips the wipe, and CoTaskMemFree accepts null.
    if (data) SecureZeroMemory(data, size);
    CoTaskMemFree(data);
  }
};

}  // namespace

extern "C" {

// ---- key -----------------------------------------------------------------------------------------------
TSM_RESULT TSPI_API Tspi_Key_CertifyKey(TSM_HKEY h, TSM_HKEY hCertifyingKey, TSM_VALIDATION* validation) {
  return Forward(h, Kind::Key, &ITCPAKey::CertifyKey, In(hCertifyingKey, Kind::Key), validation);
}
TSM_RESULT TSPI_API Tspi_Key_CreateKey(TSM_HKEY h, TSM_HKEY hWrappingKey, TSM_HPCRS hPcrComposite) {
  return Forward(h, Kind::Key, &ITCPAKey::CreateKey, In(hWrappingKey, Kind::Key), In(hPcrComposite, Kind::Pcrs));
}
TSM_RESULT TSPI_API Tspi_Key_GetPubKey(TSM_HKEY h, UINT32* size, BYTE** pubKey) {
  return Forward(h, Kind::Key, &ITCPAKey::GetPubKey, size, pubKey);
}
// A key loaded through its handle by several threads (a second load finds it loaded) is unloaded
// by the last of their unloads; one thread's second load and first unload are as they always were.
TSM_RESULT TSPI_API Tspi_Key_LoadKey(TSM_HKEY h, TSM_HKEY hUnwrappingKey) {
  // The forward and the load count run inside one Locked call for h, the same way UnLoadKey below
  // runs its check and its forward.
  return Locked(h, [&]() -> uint32_t {
    const uint32_t rc = Forward(h, Kind::Key, &ITCPAKey::LoadKey, In(hUnwrappingKey, Kind::Key));
    // A failed load is not counted, and the count is kept under the calling thread's id.
    if (rc == tcm::TSP_SUCCESS) Handles().CountLoad(h, GetCurrentThreadId());
    return rc;
  });
}
TSM_RESULT TSPI_API Tspi_Key_UnLoadKey(TSM_HKEY h) {
  return Locked(h, [&]() -> uint32_t {
    // Only keys hold loads: any other handle reaches the forward, which refuses it.
    if (Handles().DropLoad(h, GetCurrentThreadId())) return tcm::TSP_SUCCESS;
    // When DropLoad returns false, the provider performs the unload. A true answer returns success
    // without reaching the provider at all.
    return Forward(h, Kind::Key, &ITCPAKey::UnLoadKey);
  });
}
TSM_RESULT TSPI_API Tspi_Key_WrapKey(TSM_HKEY h, TSM_HKEY hWrappingKey, TSM_HPCRS hPcrComposite) {
  return Forward(h, Kind::Key, &ITCPAKey::WrapKey, In(hWrappingKey, Kind::Key), In(hPcrComposite, Kind::Pcrs));
}

// ---- hash ------------------------------------------------------------------------------------------
TSM_RESULT TSPI_API Tspi_Hash_GetHashValue(TSM_HHASH h, UINT32* size, BYTE** value) {
  return Forward(h, Kind::Hash, &ITCPAHash::GetHashValue, size, value);
}
TSM_RESULT TSPI_API Tspi_Hash_SetHashValue(TSM_HHASH h, UINT32 size, BYTE* value) {
  return Forward(h, Kind::Hash, &ITCPAHash::SetHashValue, size, value);
}
// The identifier comes before the message in C; the digest the provider returns is freed.
TSM_RESULT TSPI_API Tspi_Hash_SetUserMessageData(TSM_HHASH h, TSM_HKEY hKey, UINT32 idSize, BYTE* id, UINT32 msgSize,
                                                 BYTE* msg) {
  UINT32 digestSize = 0;
  BYTE* digest = nullptr;
  // The provider takes the message first and the identifier second, the reverse of the C
  // signature. It also takes a digest output that the C function does not have.
  const uint32_t rc = Forward(h, Kind::Hash, &ITCPAHash::SetUserMessageData, In(hKey, Kind::Key), msgSize, msg,
                              idSize, id, &digestSize, &digest);
  // Freed on success and on failure alike. If the provider left digest null, CoTaskMemFree does
  // nothing.
  CoTaskMemFree(digest);
  return rc;
}
TSM_RESULT TSPI_API Tspi_Hash_Sign(TSM_HHASH h, TSM_HKEY hKey, UINT32* size, BYTE** signature) {
  return Forward(h, Kind::Hash, &ITCPAHash::Sign, In(hKey, Kind::Key), size, signature);
}
TSM_RESULT TSPI_API Tspi_Hash_TickStampBlob(TSM_HHASH h, TSM_HKEY hKey, TSM_VALIDATION* validation) {
  return Forward(h, Kind::Hash, &ITCPAHash::TickStampBlob, In(hKey, Kind::Key), validation);
}
TSM_RESULT TSPI_API Tspi_Hash_UpdateHashValue(TSM_HHASH h, UINT32 size, BYTE* data) {
  return Forward(h, Kind::Hash, &ITCPAHash::UpdateHashValue, size, data);
}
TSM_RESULT TSPI_API Tspi_Hash_VerifySignature(TSM_HHASH h, TSM_HKEY hKey, UINT32 size, BYTE* signature) {
  return Forward(h, Kind::Hash, &ITCPAHash::VerifySignature, In(hKey, Kind::Key), size, signature);
}

// ---- NV --------------------------------------------------------------------------------------------
TSM_RESULT TSPI_API Tspi_NV_DefineSpace(TSM_HNVSTORE h, TSM_HPCRS hReadPcrs, TSM_HPCRS hWritePcrs) {
  return Forward(h, Kind::Nv, &ITCPANonVolatileStorage::DefineSpace, In(hReadPcrs, Kind::Pcrs),
                 In(hWritePcrs, Kind::Pcrs));
}
TSM_RESULT TSPI_API Tspi_NV_ReadValue(TSM_HNVSTORE h, UINT32 offset, UINT32* size, BYTE** data) {
  return Forward(h, Kind::Nv, &ITCPANonVolatileStorage::ReadValue, offset, size, data);
}
TSM_RESULT TSPI_API Tspi_NV_ReleaseSpace(TSM_HNVSTORE h) {
  return Forward(h, Kind::Nv, &ITCPANonVolatileStorage::ReleaseSpace);
}
TSM_RESULT TSPI_API Tspi_NV_WriteValue(TSM_HNVSTORE h, UINT32 offset, UINT32 size, BYTE* data) {
  return Forward(h, Kind::Nv, &ITCPANonVolatileStorage::WriteValue, offset, size, data);
}

// ---- TCM object ------------------------------------------------------------------------------------
// The digest is copied into the caller's 32-byte buffer; any other size is TSP_E_INTERNAL_ERROR.
TSM_RESULT TSPI_API Tspi_TCM_GetAuditDigest(TSM_HTCM h, TSM_HKEY hKey, BOOL closeAudit, BYTE* rgbAuditDigest,
                                            TCM_COUNTER_VALUE* counter, TSM_VALIDATION* validation, UINT32* ordSize,
                                            UINT32** ordList) {
  // Checked before any forward, so a null buffer never reaches the provider and closeAudit has no
  // effect on such a call.
  if (!rgbAuditDigest) return tcm::TSP_E_BAD_PARAMETER;
  UINT32 size = 0;
  BYTE* digest = nullptr;
  // The digest comes back into a local task-memory pair because the C caller supplies a fixed
  // buffer instead of a size and a pointer.
  uint32_t rc = Forward(h, Kind::Tcm, &ITCPATcm::GetAuditDigest, In(hKey, Kind::Key), closeAudit, &size, &digest,
                        counter, validation, ordSize, ordList);
  if (rc == tcm::TSP_SUCCESS) {
    // A digest of 20 bytes, or a null one, turns success into TSP_E_INTERNAL_ERROR. The counter,
    // validation and ordinal list the forward filled are left as they are.
    if (size == 32 && digest) {
      std::memcpy(rgbAuditDigest, digest, 32);
    } else {
      rc = tcm::TSP_E_INTERNAL_ERROR;
    }
  }
  // Runs on every path, so the local digest is not leaked when rc is replaced.
  CoTaskMemFree(digest);
  return rc;
}
TSM_RESULT TSPI_API Tspi_TCM_GetCapability(TSM_HTCM h, UINT32 area, UINT32 subSize, BYTE* sub, UINT32* respSize,
                                           BYTE** resp) {
  return Forward(h, Kind::Tcm, &ITCPATcm::GetCapability, area, subSize, sub, respSize, resp);
}
TSM_RESULT TSPI_API Tspi_TCM_GetRandom(TSM_HTCM h, UINT32 size, BYTE** data) {
  return Forward(h, Kind::Tcm, &ITCPATcm::GetRandom, size, data);
}
TSM_RESULT TSPI_API Tspi_TCM_PcrReset(TSM_HTCM h, TSM_HPCRS hPcrs) {
  return Forward(h, Kind::Tcm, &ITCPATcm::PcrReset, In(hPcrs, Kind::Pcrs));
}
TSM_RESULT TSPI_API Tspi_TCM_ReadCounter(TSM_HTCM h, UINT32* value) {
  return Forward(h, Kind::Tcm, &ITCPATcm::ReadCounter, value);
}
TSM_RESULT TSPI_API Tspi_TCM_ReadCurrentTicks(TSM_HTCM h, TCM_CURRENT_TICKS* ticks) {
  return Forward(h, Kind::Tcm, &ITCPATcm::ReadCurrentTicks, ticks);
}
TSM_RESULT TSPI_API Tspi_TCM_SetOperatorAuth(TSM_HTCM h, TSM_HPOLICY hOperatorPolicy) {
  return Forward(h, Kind::Tcm, &ITCPATcm::SetOperatorAuth, In(hOperatorPolicy, Kind::Policy));
}
TSM_RESULT TSPI_API Tspi_TCM_SetOrdinalAuditStatus(TSM_HTCM h, UINT32 ordinal, BOOL auditState) {
  return Forward(h, Kind::Tcm, &ITCPATcm::SetOrdinalAuditStatus, ordinal, auditState);
}

TSM_RESULT TSPI_API Tspi_TCM_ClearOwner(TSM_HTCM h, BOOL forced) {
  return Forward(h, Kind::Tcm, &ITCPAAdministration::ClearOwner, forced);
}
TSM_RESULT TSPI_API Tspi_TCM_CreateEndorsementKey(TSM_HTCM h, TSM_HKEY hKey, TSM_VALIDATION* validation) {
  return Forward(h, Kind::Tcm, &ITCPAAdministration::CreateEndorsementKey, In(hKey, Kind::Key), validation);
}
TSM_RESULT TSPI_API Tspi_TCM_CreateRevocableEndorsementKey(TSM_HTCM h, TSM_HKEY hKey, TSM_VALIDATION* validation,
                                                           UINT32* resetSize, BYTE** resetValue) {
  // The reset value is an output pair here, and the fallback below passes its own buffer through
  // the same pair.
  return Forward(h, Kind::Tcm, &ITCPAAdministration::CreateRevocableEndorsementKey, In(hKey, Kind::Key), validation,
                 resetSize, resetValue);
}
TSM_RESULT TSPI_API Tspi_TCM_GetEKCredential(TSM_HTCM h, UINT32* size, BYTE** credential) {
  return Forward(h, Kind::Tcm, &ITCPAAdministration::GetEKCredential, size, credential);
}
// A chip without an endorsement key gets a revocable one in the key object the caller's variable
// holds (none: TSP_E_INVALID_HANDLE), with the configured reset value or one the chip chooses.
TSM_RESULT TSPI_API Tspi_TCM_GetPubEndorsementKey(TSM_HTCM h, BOOL fOwnerAuthorized, TSM_VALIDATION* validation,
                                                  TSM_HKEY* phKey) {
  const TSM_HKEY given = phKey ? *phKey : 0;  // the forwarded call clears it; the fallback needs it
  const uint32_t rc =
      Forward(h, Kind::Tcm, &ITCPAAdministration::GetPubEndorsementKey, fOwnerAuthorized, validation, Made(phKey));
  // Success and every other failure return as they are. Only the no-endorsement answer goes on to
  // create a key.
  if (rc != kNoEndorsementKey) return rc;
  // Restores the handle the caller passed, since the fallback must find that key object and hand
  // it back filled. With a null phKey nothing is restored, and the lookup below fails.
  if (phKey) *phKey = given;
  return Guard([&]() -> uint32_t {
    Entry key;
    Entry tcmObject;
    // The TCM handle must be a known TCM object, and the caller's key must be a key object in that
    // object's context. With an ek of 0 the call is refused here, before any key is made.
    if (!phKey || !Handles().Find(h, Kind::Tcm, 0, tcmObject) ||
        !Handles().Find(*phKey, Kind::Key, tcmObject.context, key)) {
      return tcm::TSP_E_INVALID_HANDLE;
    }
    TaskSecret reset;
    // The buffer comes from the task allocator because it travels as a BYTE** through the forward,
    // and TaskSecret wipes and frees it whatever happens next.
    reset.data = static_cast<BYTE*>(CoTaskMemAlloc(32));
    // An allocation failure returns TSP_E_FAIL before anything is read from the registry.
    if (!reset.data) return tcm::TSP_E_FAIL;
    reset.size = 32;
    // ConfiguredResetValue has already zeroed the buffer when it returns false, so this free hands
    // back no configured bytes. Size 0 and a null pointer then ask the chip to choose, which the
    // short-value test checks in the chip's log.
    if (!ConfiguredResetValue(reset.data)) {  // the chip chooses
      CoTaskMemFree(reset.data);
      reset.data = nullptr;
      reset.size = 0;
    }
    // Goes through the public creation function, so the key is made as for any caller. reset.size
    // and reset.data are in/out, and whatever they hold afterwards is wiped and freed by
    // TaskSecret when this lambda ends.
    return Tspi_TCM_CreateRevocableEndorsementKey(h, *phKey, validation, &reset.size, &reset.data);
  });
}
TSM_RESULT TSPI_API Tspi_TCM_GetStatus(TSM_HTCM h, UINT32 flag, BOOL* state) {
  return Forward(h, Kind::Tcm, &ITCPAAdministration::GetStatus, flag, state);
}
TSM_RESULT TSPI_API Tspi_TCM_GetTestResult(TSM_HTCM h, UINT32* size, BYTE** result) {
  return Forward(h, Kind::Tcm, &ITCPAAdministration::GetTestResult, size, result);
}
TSM_RESULT TSPI_API Tspi_TCM_RevokeEndorsementKey(TSM_HTCM h, UINT32 size, BYTE* resetValue) {
  // Unlike the fallback, no size check on the reset value is made here: the size and pointer go
  // straight to the provider.
  return Forward(h, Kind::Tcm, &ITCPAAdministration::RevokeEndorsementKey, size, resetValue);
}
TSM_RESULT TSPI_API Tspi_TCM_SelfTestFull(TSM_HTCM h) {
  return Forward(h, Kind::Tcm, &ITCPAAdministration::SelfTestFull);
}
TSM_RESULT TSPI_API Tspi_TCM_SetStatus(TSM_HTCM h, UINT32 flag, BOOL state) {
  return Forward(h, Kind::Tcm, &ITCPAAdministration::SetStatus, flag, state);
}
TSM_RESULT TSPI_API Tspi_TCM_TakeOwnerShip(TSM_HTCM h, TSM_HKEY hKeySMK, TSM_HKEY hEndorsementPubKey) {
  // Both keys go as Kind::Key handles, the SMK key first and then the endorsement public key.
  return Forward(h, Kind::Tcm, &ITCPAAdministration::TakeOwnerShip, In(hKeySMK, Kind::Key),
                 In(hEndorsementPubKey, Kind::Key));
}
TSM_RESULT TSPI_API Tspi_TCM_WriteEKCredential(TSM_HTCM h, UINT32 size, BYTE* credential) {
  return Forward(h, Kind::Tcm, &ITCPAAdministration::WriteEKCredential, size, credential);
}

TSM_RESULT TSPI_API Tspi_TCM_ActivateIdentity(TSM_HTCM h, TSM_HKEY hIdentityKey, UINT32 asymSize, BYTE* asym,
                                              UINT32 symSize, BYTE* sym, UINT32* credSize, BYTE** credential) {
  return Forward(h, Kind::Tcm, &ITCPAIdentityCreation::ActivateIdentity, In(hIdentityKey, Kind::Key), asymSize, asym,
                 symSize, sym, credSize, credential);
}
// The PEK key handle is taken by value.
TSM_RESULT TSPI_API Tspi_TCM_ActivatePEK(TSM_HTCM h, TSM_HKEY hKeySMK, TSM_HKEY hPEKKey, TSM_HPCRS hPEKPcrs,
                                         UINT32 asymSize, BYTE* asym, UINT32 symSize, BYTE* sym) {
  return Forward(h, Kind::Tcm, &ITCPAIdentityCreation::ActivatePEK, In(hKeySMK, Kind::Key), In(hPEKKey, Kind::Key),
                 In(hPEKPcrs, Kind::Pcrs), asymSize, asym, symSize, sym);
}
TSM_RESULT TSPI_API Tspi_TCM_ActivatePEKCert(TSM_HTCM h, UINT32 asymSize, BYTE* asym, UINT32 symSize, BYTE* sym,
                                             UINT32* credSize, BYTE** credential) {
  return Forward(h, Kind::Tcm, &ITCPAIdentityCreation::ActivatePEKCert, asymSize, asym, symSize, sym, credSize,
                 credential);
}
TSM_RESULT TSPI_API Tspi_TCM_CollateIdentityRequest(TSM_HTCM h, TSM_HKEY hKeySMK, TSM_HKEY hCAPubKey,
                                                    UINT32 labelSize, BYTE* label, TSM_HKEY hIdentityKey,
                                                    UINT32 algID, UINT32* reqSize, BYTE** request) {
  // The identity key comes after the label here, as in the C signature, and all three key handles
  // are named as Kind::Key to Forward.
  return Forward(h, Kind::Tcm, &ITCPAIdentityCreation::CollateIdentityRequest, In(hKeySMK, Kind::Key),
                 In(hCAPubKey, Kind::Key), labelSize, label, In(hIdentityKey, Kind::Key), algID, reqSize, request);
}
TSM_RESULT TSPI_API Tspi_TCM_CollatePekRequest(TSM_HTCM h, TSM_HKEY hCAPubKey, UINT32 labelSize, BYTE* label,
                                               UINT32 algID, UINT32 paramsSize, BYTE* params, UINT32* reqSize,
                                               BYTE** request) {
  return Forward(h, Kind::Tcm, &ITCPAIdentityCreation::CollatePekRequest, In(hCAPubKey, Kind::Key), labelSize, label,
                 algID, paramsSize, params, reqSize, request);
}

TSM_RESULT TSPI_API Tspi_TCM_PcrExtend(TSM_HTCM h, UINT32 index, UINT32 size, BYTE* data, TSM_PCR_EVENT* event,
                                       UINT32* valueSize, BYTE** value) {
  // The event pointer and the returned PCR value pass through, and index and data are forwarded as
  // given.
  return Forward(h, Kind::Tcm, &ITCPAIntegrity::PcrExtend, index, size, data, event, valueSize, value);
}
TSM_RESULT TSPI_API Tspi_TCM_PcrRead(TSM_HTCM h, UINT32 index, UINT32* size, BYTE** value) {
  return Forward(h, Kind::Tcm, &ITCPAIntegrity::PcrRead, index, size, value);
}
TSM_RESULT TSPI_API Tspi_TCM_Quote(TSM_HTCM h, TSM_HKEY hIdentKey, TSM_HPCRS hPcrs, TSM_VALIDATION* validation) {
  return Forward(h, Kind::Tcm, &ITCPAIntegrity::Quote, In(hIdentKey, Kind::Key), In(hPcrs, Kind::Pcrs), validation);
}

TSM_RESULT TSPI_API Tspi_TCM_GetEvent(TSM_HTCM h, UINT32 index, UINT32 number, TSM_PCR_EVENT* event) {
  return Forward(h, Kind::Tcm, &ITCPAPcrEvent::GetEvent, index, number, event);
}
TSM_RESULT TSPI_API Tspi_TCM_GetEventLog(TSM_HTCM h, UINT32* count, TSM_PCR_EVENT** events) {
  return Forward(h, Kind::Tcm, &ITCPAPcrEvent::GetEventLog, count, events);
}
TSM_RESULT TSPI_API Tspi_TCM_GetEvents(TSM_HTCM h, UINT32 index, UINT32 start, UINT32* count, TSM_PCR_EVENT** events) {
  // start selects where in the events of one PCR index to begin. count is a pointer the provider
  // can write, and events is an output array.
  return Forward(h, Kind::Tcm, &ITCPAPcrEvent::GetEvents, index, start, count, events);
}

}  // extern "C"
