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

typedef UINT32 TSM_RESULT;
typedef UINT32 TSM_HANDLE;
typedef TSM_HANDLE TSM_HCONTEXT;
typedef TSM_HANDLE TSM_HOBJECT;
typedef TSM_HANDLE TSM_HPOLICY;
typedef TSM_HANDLE TSM_HPCRS;
typedef TSM_HANDLE TSM_HKEY;
typedef TSM_HANDLE TSM_HENCDATA;
typedef TSM_HANDLE TSM_HHASH;
typedef TSM_HANDLE TSM_HNVSTORE;
typedef TSM_HANDLE TSM_HEXCHANGE;
typedef TSM_HANDLE TSM_HTCM;

#define TSPI_API __cdecl

/* ---- any object with attributes or policies ---- */
TSM_RESULT TSPI_API Tspi_GetAttribData(TSM_HOBJECT hObject, UINT32 attribFlag, UINT32 subFlag,
                                       UINT32* pulAttribDataSize, BYTE** prgbAttribData);
TSM_RESULT TSPI_API Tspi_GetAttribUint32(TSM_HOBJECT hObject, UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib);
TSM_RESULT TSPI_API Tspi_SetAttribData(TSM_HOBJECT hObject, UINT32 attribFlag, UINT32 subFlag,
                                       UINT32 ulAttribDataSize, BYTE* rgbAttribData);
TSM_RESULT TSPI_API Tspi_SetAttribUint32(TSM_HOBJECT hObject, UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib);
TSM_RESULT TSPI_API Tspi_ChangeAuth(TSM_HOBJECT hObjectToChange, TSM_HOBJECT hParentObject, TSM_HPOLICY hNewPolicy);
TSM_RESULT TSPI_API Tspi_GetPolicyObject(TSM_HOBJECT hObject, UINT32 policyType, TSM_HPOLICY* phPolicy);

/* ---- context ---- */
TSM_RESULT TSPI_API Tspi_Context_Create(TSM_HCONTEXT* phContext);
TSM_RESULT TSPI_API Tspi_Context_Close(TSM_HCONTEXT hContext);
TSM_RESULT TSPI_API Tspi_Context_CloseObject(TSM_HCONTEXT hContext, TSM_HOBJECT hObject);
TSM_RESULT TSPI_API Tspi_Context_Connect(TSM_HCONTEXT hContext, LPWSTR wszDestination);
TSM_RESULT TSPI_API Tspi_Context_CreateObject(TSM_HCONTEXT hContext, UINT32 objectType, UINT32 initFlags,
                                              TSM_HOBJECT* phObject);
TSM_RESULT TSPI_API Tspi_Context_FreeMemory(TSM_HCONTEXT hContext, BYTE* rgbMemory);
TSM_RESULT TSPI_API Tspi_Context_GetCapability(TSM_HCONTEXT hContext, UINT32 capArea, UINT32 ulSubCapLength,
                                               BYTE* rgbSubCap, UINT32* pulRespDataLength, BYTE** prgbRespData);
TSM_RESULT TSPI_API Tspi_Context_GetDefaultPolicy(TSM_HCONTEXT hContext, TSM_HPOLICY* phPolicy);
TSM_RESULT TSPI_API Tspi_Context_GetTCMObject(TSM_HCONTEXT hContext, TSM_HTCM* phTCM);
TSM_RESULT TSPI_API Tspi_Context_LoadKeyByBlob(TSM_HCONTEXT hContext, TSM_HKEY hUnwrappingKey, UINT32 ulBlobLength,
                                               BYTE* rgbBlobData, TSM_HKEY* phKey);
TSM_RESULT TSPI_API Tspi_Context_GetKeyByPublicInfo(TSM_HCONTEXT hContext, UINT32 persistentStorageType,
                                                    UINT32 ulAlgId, UINT32 ulPublicInfoLength,
                                                    BYTE* rgbPublicInfo, TSM_HKEY* phKey);
TSM_RESULT TSPI_API Tspi_Context_GetKeyByUUID(TSM_HCONTEXT hContext, UINT32 persistentStorageType,
                                              TSM_UUID uuidData, TSM_HKEY* phKey);
TSM_RESULT TSPI_API Tspi_Context_GetRegisteredKeysByUUID(TSM_HCONTEXT hContext, UINT32 persistentStorageType,
                                                         TSM_UUID* pUuidData, UINT32* pulKeyHierarchySize,
                                                         TSM_KM_KEYINFO** ppKeyHierarchy);
TSM_RESULT TSPI_API Tspi_Context_LoadKeyByUUID(TSM_HCONTEXT hContext, UINT32 persistentStorageType,
                                               TSM_UUID uuidData, TSM_HKEY* phKey);
TSM_RESULT TSPI_API Tspi_Context_RegisterKey(TSM_HCONTEXT hContext, TSM_HKEY hKey, UINT32 persistentStorageType,
                                             TSM_UUID uuidKey, UINT32 persistentStorageTypeParent,
                                             TSM_UUID uuidParentKey);
TSM_RESULT TSPI_API Tspi_Context_UnregisterKey(TSM_HCONTEXT hContext, UINT32 persistentStorageType,
                                               TSM_UUID uuidKey, TSM_HKEY* phKey);
TSM_RESULT TSPI_API Tspi_Context_CloseTransport(TSM_HCONTEXT hContext);
TSM_RESULT TSPI_API Tspi_Context_SetTransEncryptionKey(TSM_HCONTEXT hContext, TSM_HKEY hKey);

/* ---- PCR composite ---- */
TSM_RESULT TSPI_API Tspi_PcrComposite_GetCompositeHash(TSM_HPCRS hPcrs, UINT32* pLen, BYTE** ppbHashData);
TSM_RESULT TSPI_API Tspi_PcrComposite_GetPcrLocality(TSM_HPCRS hPcrs, UINT32* pLocalityValue);
TSM_RESULT TSPI_API Tspi_PcrComposite_GetPcrValue(TSM_HPCRS hPcrs, UINT32 ulPCRIndex, UINT32* pulPcrValueLength,
                                                  BYTE** prgbPcrValue);
TSM_RESULT TSPI_API Tspi_PcrComposite_SelectPcrIndex(TSM_HPCRS hPcrs, UINT32 ulPCRIndex, UINT32 Direction);
TSM_RESULT TSPI_API Tspi_PcrComposite_SetPcrLocality(TSM_HPCRS hPcrs, UINT32 LocalityValue);
TSM_RESULT TSPI_API Tspi_PcrComposite_SetPcrValue(TSM_HPCRS hPcrs, UINT32 ulPCRIndex, UINT32 ulPcrValueLength,
                                                  BYTE* rgbPcrValue);

/* ---- policy ---- */
TSM_RESULT TSPI_API Tspi_Policy_AssignToObject(TSM_HPOLICY hPolicy, TSM_HOBJECT hObject);
TSM_RESULT TSPI_API Tspi_Policy_FlushSecret(TSM_HPOLICY hPolicy);
TSM_RESULT TSPI_API Tspi_Policy_SetSecret(TSM_HPOLICY hPolicy, UINT32 secretMode, UINT32 ulSecretLength,
                                          BYTE* rgbSecret);

#ifdef __cplusplus
}
#endif

#endif /* PROVCALL_TSPI_H */
