/* Provcall: the service provider's C interface. Every function forwards one call to a provider
 * object in the calling process and returns a 32-bit result: 0 on success, TSP_E_INVALID_HANDLE
 * (0x3126) for a handle that does not stand for a live object of the right kind and context,
 * TSP_E_FAIL (0x3002) when a COM call fails or an exception is raised, and otherwise the
 * provider's result unchanged (0x3000 + n provider, 0x2000 + n core service, 0x1000 + n device
 * driver library, the chip's own codes as they are).
 *
 * Handles are 32-bit values of the library's own, not addresses. An object's handle lives until
 * Tspi_Context_CloseObject or Tspi_Context_Close of its context; a context is used by one thread
 * at a time. Buffers the functions hand back are freed with Tspi_Context_FreeMemory. */
#ifndef PROVCALL_TSPI_H
#define PROVCALL_TSPI_H

#include <windows.h>

#include "tcm/tcs_records.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Every shown function returns a TSP code except in one case. Tspi_Context_Create hands back a
   failed CoCreateInstance HRESULT unchanged. Every call that goes through Forward turns a failed
   HRESULT into TSP_E_FAIL (FromProvider), so only a success value of the provider passes through
   as it is. */
typedef UINT32 TSM_RESULT;
/* All handle types are the same UINT32, so the compiler accepts a policy handle where a key is
   expected. The kind is checked only at run time, against the handle table, and a wrong kind
   answers TSP_E_INVALID_HANDLE. A value of 0 never names an object: the table gives 0 when it
   cannot add an entry, and output handles read 0 after a failed call. */
typedef UINT32 TSM_HANDLE;
/* A context handle is the scope of every other handle. An argument handle of another context is
   refused even when it is live and of the right kind. */
typedef TSM_HANDLE TSM_HCONTEXT;
/* TSM_HOBJECT marks parameters whose kind is not checked (Kind::Any). The object must still answer
   the interface the function asks of it. */
typedef TSM_HANDLE TSM_HOBJECT;
typedef TSM_HANDLE TSM_HPOLICY;
typedef TSM_HANDLE TSM_HPCRS;
typedef TSM_HANDLE TSM_HKEY;
typedef TSM_HANDLE TSM_HENCDATA;
typedef TSM_HANDLE TSM_HHASH;
typedef TSM_HANDLE TSM_HNVSTORE;
typedef TSM_HANDLE TSM_HEXCHANGE;
typedef TSM_HANDLE TSM_HTCM;

/* With __cdecl the caller pops the arguments, so a caller that declares these functions with
   another convention unbalances its own stack on return. */
#define TSPI_API __cdecl

/* ---- any object with attributes or policies ---- */
TSM_RESULT TSPI_API Tspi_GetAttribData(TSM_HOBJECT hObject, UINT32 attribFlag, UINT32 subFlag,
                                       UINT32* pulAttribDataSize, BYTE** prgbAttribData);
/* The four attribute functions ask the object for ITCPAAttrib. A live handle whose object lacks
   that interface answers TSP_E_INVALID_HANDLE (E_NOINTERFACE), not TSP_E_FAIL. */
TSM_RESULT TSPI_API Tspi_GetAttribUint32(TSM_HOBJECT hObject, UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib);
/* ulAttribDataSize and rgbAttribData pass to the provider unchanged, as a pair; nothing on this
   side compares the length with the buffer. */
TSM_RESULT TSPI_API Tspi_SetAttribData(TSM_HOBJECT hObject, UINT32 attribFlag, UINT32 subFlag,
                                       UINT32 ulAttribDataSize, BYTE* rgbAttribData);
TSM_RESULT TSPI_API Tspi_SetAttribUint32(TSM_HOBJECT hObject, UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib);
/* hParentObject may be of any kind except a context, and 0 passes a null pointer. hNewPolicy must
   be a policy. Both must belong to the context of hObjectToChange, or nothing is called. */
TSM_RESULT TSPI_API Tspi_ChangeAuth(TSM_HOBJECT hObjectToChange, TSM_HOBJECT hParentObject, TSM_HPOLICY hNewPolicy);
/* *phPolicy reads 0 from the start of the call. A policy the provider hands out gets a handle only
   on success; one that cannot get a handle is released but not closed. */
TSM_RESULT TSPI_API Tspi_GetPolicyObject(TSM_HOBJECT hObject, UINT32 policyType, TSM_HPOLICY* phPolicy);

/* ---- context ---- */
TSM_RESULT TSPI_API Tspi_Context_Create(TSM_HCONTEXT* phContext);
/* A zero context handle succeeds and does nothing. Any other handle first waits for the running
   call of another thread on the context, and then its entry goes. */
TSM_RESULT TSPI_API Tspi_Context_Close(TSM_HCONTEXT hContext);
/* hObject is looked up in hContext. For a key that several threads hold, this call only drops the
   calling thread's hold. */
TSM_RESULT TSPI_API Tspi_Context_CloseObject(TSM_HCONTEXT hContext, TSM_HOBJECT hObject);
/* wszDestination reaches the provider untouched, a null pointer included. */
TSM_RESULT TSPI_API Tspi_Context_Connect(TSM_HCONTEXT hContext, LPWSTR wszDestination);
/* objectType and initFlags are not checked here. The new object's kind is learnt from its
   interfaces, and an object that cannot be given a handle is closed in the context again. */
TSM_RESULT TSPI_API Tspi_Context_CreateObject(TSM_HCONTEXT hContext, UINT32 objectType, UINT32 initFlags,
                                              TSM_HOBJECT* phObject);
TSM_RESULT TSPI_API Tspi_Context_FreeMemory(TSM_HCONTEXT hContext, BYTE* rgbMemory);
/* ulSubCapLength and rgbSubCap go in as a pair; the response comes back as a length and buffer
   through the last two parameters. */
TSM_RESULT TSPI_API Tspi_Context_GetCapability(TSM_HCONTEXT hContext, UINT32 capArea, UINT32 ulSubCapLength,
                                               BYTE* rgbSubCap, UINT32* pulRespDataLength, BYTE** prgbRespData);
/* The handle is checked to be of kind Policy. An object of another kind gives
   TSP_E_INTERNAL_ERROR, and the reference the provider handed out is released. */
TSM_RESULT TSPI_API Tspi_Context_GetDefaultPolicy(TSM_HCONTEXT hContext, TSM_HPOLICY* phPolicy);
/* The object must probe as kind Tcm, else TSP_E_INTERNAL_ERROR; *phTCM stays 0 in every failing
   case. */
TSM_RESULT TSPI_API Tspi_Context_GetTCMObject(TSM_HCONTEXT hContext, TSM_HTCM* phTCM);
/* hUnwrappingKey of 0 passes a null pointer. A key the provider put in the context before a failed
   load is released and closed again, so no unreachable key stays in the context. */
TSM_RESULT TSPI_API Tspi_Context_LoadKeyByBlob(TSM_HCONTEXT hContext, TSM_HKEY hUnwrappingKey, UINT32 ulBlobLength,
                                               BYTE* rgbBlobData, TSM_HKEY* phKey);
/* persistentStorageType and ulAlgId pass through unchanged. The calling thread holds the returned
   key handle, so a key fetched by two threads is closed only after both have closed it. */
TSM_RESULT TSPI_API Tspi_Context_GetKeyByPublicInfo(TSM_HCONTEXT hContext, UINT32 persistentStorageType,
                                                    UINT32 ulAlgId, UINT32 ulPublicInfoLength,
                                                    BYTE* rgbPublicInfo, TSM_HKEY* phKey);
/* TSM_UUID is passed by value: the whole structure is copied onto the stack. */
TSM_RESULT TSPI_API Tspi_Context_GetKeyByUUID(TSM_HCONTEXT hContext, UINT32 persistentStorageType,
                                              TSM_UUID uuidData, TSM_HKEY* phKey);
/* pUuidData, unlike the other UUID parameters, is a pointer and passes through unchanged, null
   included. The array comes back with its element count in *pulKeyHierarchySize. */
TSM_RESULT TSPI_API Tspi_Context_GetRegisteredKeysByUUID(TSM_HCONTEXT hContext, UINT32 persistentStorageType,
                                                         TSM_UUID* pUuidData, UINT32* pulKeyHierarchySize,
                                                         TSM_KM_KEYINFO** ppKeyHierarchy);
/* Besides holding the handle, the calling thread is counted as one load of the key. This count is
   recorded under the same context lock as the load itself. */
TSM_RESULT TSPI_API Tspi_Context_LoadKeyByUUID(TSM_HCONTEXT hContext, UINT32 persistentStorageType,
                                               TSM_UUID uuidData, TSM_HKEY* phKey);
/* Only hKey is a handle, and it must be a key of hContext. The two storage types and UUIDs are
   plain values. */
TSM_RESULT TSPI_API Tspi_Context_RegisterKey(TSM_HCONTEXT hContext, TSM_HKEY hKey, UINT32 persistentStorageType,
                                             TSM_UUID uuidKey, UINT32 persistentStorageTypeParent,
                                             TSM_UUID uuidParentKey);
/* A key the provider hands back is held by the calling thread, as with GetKeyByUUID; when it hands
   back none, *phKey is 0. */
TSM_RESULT TSPI_API Tspi_Context_UnregisterKey(TSM_HCONTEXT hContext, UINT32 persistentStorageType,
                                               TSM_UUID uuidKey, TSM_HKEY* phKey);
/* The context object is asked for ITCPATransport; a context without it answers
   TSP_E_INVALID_HANDLE. */
TSM_RESULT TSPI_API Tspi_Context_CloseTransport(TSM_HCONTEXT hContext);
TSM_RESULT TSPI_API Tspi_Context_SetTransEncryptionKey(TSM_HCONTEXT hContext, TSM_HKEY hKey);

/* ---- PCR composite ---- */
TSM_RESULT TSPI_API Tspi_PcrComposite_GetCompositeHash(TSM_HPCRS hPcrs, UINT32* pLen, BYTE** ppbHashData);
/* Each PCR composite function needs a Pcrs-kind first handle; any other kind fails before the
   provider is called. */
TSM_RESULT TSPI_API Tspi_PcrComposite_GetPcrLocality(TSM_HPCRS hPcrs, UINT32* pLocalityValue);
/* ulPCRIndex passes through unchanged; its range is not checked on this side. */
TSM_RESULT TSPI_API Tspi_PcrComposite_GetPcrValue(TSM_HPCRS hPcrs, UINT32 ulPCRIndex, UINT32* pulPcrValueLength,
                                                  BYTE** prgbPcrValue);
/* Forwarded to the provider's SelectPcrIndexEx, with Direction passed along with the index. */
TSM_RESULT TSPI_API Tspi_PcrComposite_SelectPcrIndex(TSM_HPCRS hPcrs, UINT32 ulPCRIndex, UINT32 Direction);
TSM_RESULT TSPI_API Tspi_PcrComposite_SetPcrLocality(TSM_HPCRS hPcrs, UINT32 LocalityValue);
TSM_RESULT TSPI_API Tspi_PcrComposite_SetPcrValue(TSM_HPCRS hPcrs, UINT32 ulPCRIndex, UINT32 ulPcrValueLength,
                                                  BYTE* rgbPcrValue);

/* ---- policy ---- */
TSM_RESULT TSPI_API Tspi_Policy_AssignToObject(TSM_HPOLICY hPolicy, TSM_HOBJECT hObject);
/* The policy functions need a Policy-kind first handle. */
TSM_RESULT TSPI_API Tspi_Policy_FlushSecret(TSM_HPOLICY hPolicy);
/* secretMode, ulSecretLength and rgbSecret pass through unchanged. */
TSM_RESULT TSPI_API Tspi_Policy_SetSecret(TSM_HPOLICY hPolicy, UINT32 secretMode, UINT32 ulSecretLength,
                                          BYTE* rgbSecret);

/* ---- key and migration ---- */
TSM_RESULT TSPI_API Tspi_Key_CertifyKey(TSM_HKEY h, TSM_HKEY hCertifyingKey, TSM_VALIDATION* validation);
TSM_RESULT TSPI_API Tspi_Key_CreateKey(TSM_HKEY h, TSM_HKEY hWrappingKey, TSM_HPCRS hPcrComposite);
TSM_RESULT TSPI_API Tspi_Key_GetPubKey(TSM_HKEY h, UINT32* size, BYTE** pubKey);
TSM_RESULT TSPI_API Tspi_Key_LoadKey(TSM_HKEY h, TSM_HKEY hUnwrappingKey);
TSM_RESULT TSPI_API Tspi_Key_UnLoadKey(TSM_HKEY h);
TSM_RESULT TSPI_API Tspi_Key_WrapKey(TSM_HKEY h, TSM_HKEY hWrappingKey, TSM_HPCRS hPcrComposite);
/* The ticket comes back as a length and buffer pair, the same shape that CreateMigrationBlob takes
   as ticketSize and ticket. */
TSM_RESULT TSPI_API Tspi_Key_AuthorizeMigrationKey(TSM_HKEY h, TSM_HKEY hMigrationKey, UINT32 scheme, UINT32* size,
                                                   BYTE** ticket);
/* Two buffers come back, each with its own length: data with dataSize, and encSymKey with keySize. */
TSM_RESULT TSPI_API Tspi_Key_CreateMigrationBlob(TSM_HKEY h, TSM_HKEY hParentKey, UINT32 ticketSize, BYTE* ticket,
                                                 UINT32* dataSize, BYTE** data, UINT32* keySize, BYTE** encSymKey);
/* Takes as inputs the same two length and buffer pairs that CreateMigrationBlob hands out. */
TSM_RESULT TSPI_API Tspi_Key_ConvertMigrationBlob(TSM_HKEY hMektKey, TSM_HKEY hParentKey, TSM_HKEY hKey,
                                                  UINT32 dataSize, BYTE* data, UINT32 keySize, BYTE* encSymKey);

/* ---- encrypted data (a data pointer comes before its length) ---- */
TSM_RESULT TSPI_API Tspi_Data_Decrypt(TSM_HENCDATA h, TSM_HKEY hKey, CHAR bFinal, TCM_SMS4_IV* iv, UINT32* size,
                                      BYTE** data);
/* bFinal is a CHAR, a single byte, not the 32-bit BOOL used by the TCM functions. */
TSM_RESULT TSPI_API Tspi_Data_Encrypt(TSM_HENCDATA h, TSM_HKEY hKey, CHAR bFinal, TCM_SMS4_IV* iv, BYTE* data,
                                      UINT32 size);
TSM_RESULT TSPI_API Tspi_Data_Envelop(TSM_HENCDATA h, TSM_HKEY hKey, BYTE* data, UINT32 size);
/* Seal takes size before data, the reverse of Encrypt and Envelop. */
TSM_RESULT TSPI_API Tspi_Data_Seal(TSM_HENCDATA h, TSM_HKEY hEncKey, UINT32 size, BYTE* data, TSM_HPCRS hPcrs);
TSM_RESULT TSPI_API Tspi_Data_Unenvelop(TSM_HENCDATA h, TSM_HKEY hKey, UINT32* size, BYTE** data);
TSM_RESULT TSPI_API Tspi_Data_Unseal(TSM_HENCDATA h, TSM_HKEY hKey, UINT32* size, BYTE** data);

/* ---- key exchange ---- */
TSM_RESULT TSPI_API Tspi_Exchange_CreateKeyExchange(TSM_HEXCHANGE h, UINT32* size, BYTE** rx);
/* Takes four input length and buffer pairs (point, ra, rb, rx) and one byte, fExchangeTag. It
   hands out a key handle and two buffers, sx and sy. */
TSM_RESULT TSPI_API Tspi_Exchange_GetKeyExchange(TSM_HEXCHANGE h, TSM_HKEY hPermanentKey, BYTE fExchangeTag,
                                                 UINT32 pointSize, BYTE* point, UINT32 raSize, BYTE* ra,
                                                 UINT32 rbSize, BYTE* rb, UINT32 rxSize, BYTE* rx, TSM_HKEY* phKey,
                                                 UINT32* sxSize, BYTE** sx, UINT32* sySize, BYTE** sy);
TSM_RESULT TSPI_API Tspi_Exchange_ReleaseExchangeSession(TSM_HEXCHANGE h);

/* ---- hash ---- */
TSM_RESULT TSPI_API Tspi_Hash_GetHashValue(TSM_HHASH h, UINT32* size, BYTE** value);
TSM_RESULT TSPI_API Tspi_Hash_SetHashValue(TSM_HHASH h, UINT32 size, BYTE* value);
TSM_RESULT TSPI_API Tspi_Hash_SetUserMessageData(TSM_HHASH h, TSM_HKEY hKey, UINT32 idSize, BYTE* id, UINT32 msgSize,
                                                 BYTE* msg);
TSM_RESULT TSPI_API Tspi_Hash_Sign(TSM_HHASH h, TSM_HKEY hKey, UINT32* size, BYTE** signature);
TSM_RESULT TSPI_API Tspi_Hash_TickStampBlob(TSM_HHASH h, TSM_HKEY hKey, TSM_VALIDATION* validation);
TSM_RESULT TSPI_API Tspi_Hash_UpdateHashValue(TSM_HHASH h, UINT32 size, BYTE* data);
TSM_RESULT TSPI_API Tspi_Hash_VerifySignature(TSM_HHASH h, TSM_HKEY hKey, UINT32 size, BYTE* signature);

/* ---- non-volatile storage ---- */
TSM_RESULT TSPI_API Tspi_NV_DefineSpace(TSM_HNVSTORE h, TSM_HPCRS hReadPcrs, TSM_HPCRS hWritePcrs);
TSM_RESULT TSPI_API Tspi_NV_ReadValue(TSM_HNVSTORE h, UINT32 offset, UINT32* size, BYTE** data);
TSM_RESULT TSPI_API Tspi_NV_ReleaseSpace(TSM_HNVSTORE h);
TSM_RESULT TSPI_API Tspi_NV_WriteValue(TSM_HNVSTORE h, UINT32 offset, UINT32 size, BYTE* data);

/* ---- TCM object ---- */
TSM_RESULT TSPI_API Tspi_TCM_GetAuditDigest(TSM_HTCM h, TSM_HKEY hKey, BOOL closeAudit, BYTE* rgbAuditDigest,
                                            TCM_COUNTER_VALUE* counter, TSM_VALIDATION* validation, UINT32* ordSize,
                                            UINT32** ordList);
TSM_RESULT TSPI_API Tspi_TCM_GetCapability(TSM_HTCM h, UINT32 area, UINT32 subSize, BYTE* sub, UINT32* respSize,
                                           BYTE** resp);
/* size is an input only: no length comes back with data. */
TSM_RESULT TSPI_API Tspi_TCM_GetRandom(TSM_HTCM h, UINT32 size, BYTE** data);
TSM_RESULT TSPI_API Tspi_TCM_PcrReset(TSM_HTCM h, TSM_HPCRS hPcrs);
TSM_RESULT TSPI_API Tspi_TCM_ReadCounter(TSM_HTCM h, UINT32* value);
TSM_RESULT TSPI_API Tspi_TCM_ReadCurrentTicks(TSM_HTCM h, TCM_CURRENT_TICKS* ticks);
TSM_RESULT TSPI_API Tspi_TCM_SetOperatorAuth(TSM_HTCM h, TSM_HPOLICY hOperatorPolicy);
TSM_RESULT TSPI_API Tspi_TCM_SetOrdinalAuditStatus(TSM_HTCM h, UINT32 ordinal, BOOL auditState);
/* BOOL here is the 32-bit Windows BOOL. */
TSM_RESULT TSPI_API Tspi_TCM_ClearOwner(TSM_HTCM h, BOOL forced);
TSM_RESULT TSPI_API Tspi_TCM_CreateEndorsementKey(TSM_HTCM h, TSM_HKEY hKey, TSM_VALIDATION* validation);
TSM_RESULT TSPI_API Tspi_TCM_CreateRevocableEndorsementKey(TSM_HTCM h, TSM_HKEY hKey, TSM_VALIDATION* validation,
                                                           UINT32* resetSize, BYTE** resetValue);
TSM_RESULT TSPI_API Tspi_TCM_GetEKCredential(TSM_HTCM h, UINT32* size, BYTE** credential);
/* This is the only function in the TCM group with an output handle, phKey. */
TSM_RESULT TSPI_API Tspi_TCM_GetPubEndorsementKey(TSM_HTCM h, BOOL fOwnerAuthorized, TSM_VALIDATION* validation,
                                                  TSM_HKEY* phKey);
TSM_RESULT TSPI_API Tspi_TCM_GetStatus(TSM_HTCM h, UINT32 flag, BOOL* state);
TSM_RESULT TSPI_API Tspi_TCM_GetTestResult(TSM_HTCM h, UINT32* size, BYTE** result);
TSM_RESULT TSPI_API Tspi_TCM_RevokeEndorsementKey(TSM_HTCM h, UINT32 size, BYTE* resetValue);
TSM_RESULT TSPI_API Tspi_TCM_SelfTestFull(TSM_HTCM h);
TSM_RESULT TSPI_API Tspi_TCM_SetStatus(TSM_HTCM h, UINT32 flag, BOOL state);
TSM_RESULT TSPI_API Tspi_TCM_TakeOwnerShip(TSM_HTCM h, TSM_HKEY hKeySMK, TSM_HKEY hEndorsementPubKey);
TSM_RESULT TSPI_API Tspi_TCM_WriteEKCredential(TSM_HTCM h, UINT32 size, BYTE* credential);
TSM_RESULT TSPI_API Tspi_TCM_ActivateIdentity(TSM_HTCM h, TSM_HKEY hIdentityKey, UINT32 asymSize, BYTE* asym,
                                              UINT32 symSize, BYTE* sym, UINT32* credSize, BYTE** credential);
TSM_RESULT TSPI_API Tspi_TCM_ActivatePEK(TSM_HTCM h, TSM_HKEY hKeySMK, TSM_HKEY hPEKKey, TSM_HPCRS hPEKPcrs,
                                         UINT32 asymSize, BYTE* asym, UINT32 symSize, BYTE* sym);
TSM_RESULT TSPI_API Tspi_TCM_ActivatePEKCert(TSM_HTCM h, UINT32 asymSize, BYTE* asym, UINT32 symSize, BYTE* sym,
                                             UINT32* credSize, BYTE** credential);
TSM_RESULT TSPI_API Tspi_TCM_CollateIdentityRequest(TSM_HTCM h, TSM_HKEY hKeySMK, TSM_HKEY hCAPubKey,
                                                    UINT32 labelSize, BYTE* label, TSM_HKEY hIdentityKey,
                                                    UINT32 algID, UINT32* reqSize, BYTE** request);
TSM_RESULT TSPI_API Tspi_TCM_CollatePekRequest(TSM_HTCM h, TSM_HKEY hCAPubKey, UINT32 labelSize, BYTE* label,
                                               UINT32 algID, UINT32 paramsSize, BYTE* params, UINT32* reqSize,
                                               BYTE** request);
/* event points to a record that the caller owns. The new value comes back as a length and buffer
   pair. */
TSM_RESULT TSPI_API Tspi_TCM_PcrExtend(TSM_HTCM h, UINT32 index, UINT32 size, BYTE* data, TSM_PCR_EVENT* event,
                                       UINT32* valueSize, BYTE** value);
TSM_RESULT TSPI_API Tspi_TCM_PcrRead(TSM_HTCM h, UINT32 index, UINT32* size, BYTE** value);
TSM_RESULT TSPI_API Tspi_TCM_Quote(TSM_HTCM h, TSM_HKEY hIdentKey, TSM_HPCRS hPcrs, TSM_VALIDATION* validation);
TSM_RESULT TSPI_API Tspi_TCM_GetEvent(TSM_HTCM h, UINT32 index, UINT32 number, TSM_PCR_EVENT* event);
/* events is a pointer to a pointer: an array of records comes back, with its count in *count. */
TSM_RESULT TSPI_API Tspi_TCM_GetEventLog(TSM_HTCM h, UINT32* count, TSM_PCR_EVENT** events);
TSM_RESULT TSPI_API Tspi_TCM_GetEvents(TSM_HTCM h, UINT32 index, UINT32 start, UINT32* count, TSM_PCR_EVENT** events);

#ifdef __cplusplus
}
#endif

#endif /* PROVCALL_TSPI_H */
