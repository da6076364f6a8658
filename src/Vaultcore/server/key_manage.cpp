// ITCSKeyManage: the machine's key registrations in "TCSReg.dat" and loading registered keys.
#include <cstring>

#include "comkit/com_error.h"
#include "vaultcore/core_service.h"
#include "vaultcore/taskmem.h"

namespace vaultcore {

using comkit::Guard;

namespace {

constexpr HRESULT kException = tcm::TCS_E_BAD_PARAMETER;

tcm::Bytes BytesOf(const BYTE* data, UINT32 size) { return size ? tcm::Bytes(data, data + size) : tcm::Bytes(); }

// ---- key information records in task memory ------------------------------------------------------

void FreeVendorData(TSM_KM_KEYINFO& info) {
  TaskMemFree(info.rgbVendorData);
  info.rgbVendorData = nullptr;
  info.ulVendorDataLength = 0;
}

void FreeKeyInfos(TSM_KM_KEYINFO* infos, size_t count) {
  if (!infos) return;
  for (size_t i = 0; i < count; ++i) FreeVendorData(infos[i]);
  TaskMemFree(infos);
}

// The vendor data goes into its own buffer, one byte longer than the data and zero-filled; no
// buffer when there is no vendor data.
uint32_t FillKeyInfo(const RegisteredKeyInfo& in, TSM_KM_KEYINFO& out) {
  TSM_KM_KEYINFO info{};
  info.keyUUID = in.keyUUID;
  info.parentKeyUUID = in.parentKeyUUID;
  info.bAuthDataUsage = in.authDataUsage;
  info.persistentStorageType = in.persistentStorageType;
  info.persistentStorageTypeParent = in.persistentStorageTypeParent;
  info.fIsLoaded = FALSE;  // the file says nothing about the chip
  if (!in.vendorData.empty()) {
    info.rgbVendorData = static_cast<uint8_t*>(TaskMemAlloc(in.vendorData.size() + 1));
    if (!info.rgbVendorData) return tcm::TCS_E_OUTOFMEMORY;
    std::memcpy(info.rgbVendorData, in.vendorData.data(), in.vendorData.size());
    info.ulVendorDataLength = static_cast<uint32_t>(in.vendorData.size());
  }
  out = info;
  return 0;
}

// One task-memory array of records, each with its vendor data; on a failed allocation everything
// built so far is freed and nothing is handed out.
uint32_t HandOutKeyInfos(const std::vector<RegisteredKeyInfo>& keys, UINT32* count, TSM_KM_KEYINFO** out) {
  if (keys.empty()) return 0;
  auto* infos = static_cast<TSM_KM_KEYINFO*>(TaskMemAlloc(keys.size() * sizeof(TSM_KM_KEYINFO)));
  if (!infos) return tcm::TCS_E_OUTOFMEMORY;
  for (size_t i = 0; i < keys.size(); ++i) {
    if (FillKeyInfo(keys[i], infos[i])) {
      FreeKeyInfos(infos, i);
      return tcm::TCS_E_OUTOFMEMORY;
    }
  }
  *count = static_cast<UINT32>(keys.size());
  *out = infos;
  return 0;
}

uint32_t HandOutBytes(const tcm::Bytes& bytes, UINT32* size, BYTE** out) {
  auto* p = static_cast<BYTE*>(TaskMemAlloc(bytes.size()));
  if (!p) return tcm::TCS_E_OUTOFMEMORY;
  if (!bytes.empty()) std::memcpy(p, bytes.data(), bytes.size());
  *size = static_cast<UINT32>(bytes.size());
  *out = p;
  return 0;
}

bool NamesKeyAndParent(const TCS_LOADKEY_INFO& info, const TSM_UUID& key, const TSM_UUID& parent) {
  return SameUuid(info.keyUUID, key) && SameUuid(info.parentKeyUUID, parent);
}

bool CarriesAuthorisation(const TCM_AUTH& auth) { return auth.AuthHandle != 0; }

}  // namespace

// ---- registration ----------------------------------------------------------------------------------

STDMETHODIMP CTcmCoreService::Tcs_RegisterKey(TSM_UUID WrappingKeyUUID, TSM_UUID keyUUID, UINT32 cKeySize, BYTE* rgbKey,
                                              UINT32 cVendorData, BYTE* rgbVendorData) {
  return Guard(kException, [&]() -> HRESULT {
    if (cKeySize == 0 || !rgbKey || cKeySize > MachineKeyStore::kMaxKeyBlobSize) return tcm::TCS_E_BAD_PARAMETER;
    if (cVendorData > MachineKeyStore::kMaxVendorDataSize || (cVendorData && !rgbVendorData))
      return tcm::TCS_E_BAD_PARAMETER;
    return keyStore_->Register(WrappingKeyUUID, keyUUID, BytesOf(rgbKey, cKeySize), BytesOf(rgbVendorData, cVendorData));
  });
}

STDMETHODIMP CTcmCoreService::Tcs_UnregisterKey(TSM_UUID keyUUID) {
  return Guard(kException, [&]() -> HRESULT { return keyStore_->Unregister(keyUUID); });
}

// ---- lookups ---------------------------------------------------------------------------------------

STDMETHODIMP CTcmCoreService::Tcs_EnumRegisteredKeys(TSM_UUID* pKeyUUID, UINT32* pcKeyHierarchySize,
                                                     TSM_KM_KEYINFO** ppKeyHierarchy) {
  return Guard(kException, [&]() -> HRESULT {
    if (!pcKeyHierarchySize || !ppKeyHierarchy) return tcm::TCS_E_BAD_PARAMETER;
    *pcKeyHierarchySize = 0;
    *ppKeyHierarchy = nullptr;
    std::vector<RegisteredKeyInfo> keys;
    const uint32_t rc = pKeyUUID ? keyStore_->Hierarchy(*pKeyUUID, keys) : keyStore_->EnumerateAll(keys);
    if (rc) return rc;
    return HandOutKeyInfos(keys, pcKeyHierarchySize, ppKeyHierarchy);
  });
}

STDMETHODIMP CTcmCoreService::Tcs_GetRegisteredKey(TSM_UUID keyUUID, TSM_KM_KEYINFO** ppKeyInfo) {
  return Guard(kException, [&]() -> HRESULT {
    if (!ppKeyInfo) return tcm::TCS_E_BAD_PARAMETER;
    *ppKeyInfo = nullptr;
    RegisteredKeyInfo key;
    const uint32_t rc = keyStore_->GetInfo(keyUUID, key);
    if (rc) return rc;
    UINT32 count = 0;
    return HandOutKeyInfos({key}, &count, ppKeyInfo);
  });
}

STDMETHODIMP CTcmCoreService::Tcs_GetRegisteredKeyBlob(TSM_UUID keyUUID, UINT32* pcKeySize, BYTE** prgbKey) {
  return Guard(kException, [&]() -> HRESULT {
    if (!pcKeySize || !prgbKey) return tcm::TCS_E_BAD_PARAMETER;
    *pcKeySize = 0;
    *prgbKey = nullptr;
    tcm::Bytes blob;
    const uint32_t rc = keyStore_->GetBlob(keyUUID, blob);
    if (rc) return rc;
    return HandOutBytes(blob, pcKeySize, prgbKey);
  });
}

STDMETHODIMP CTcmCoreService::Tcsip_GetRegisteredKeyByPublicInfo(UINT32 algID, UINT32 ulPublicInfoLength,
                                                                 BYTE* rgbPublicInfo, UINT32* pcKeySize,
                                                                 BYTE** prgbKey) {
  return Guard(kException, [&]() -> HRESULT {
    if (!pcKeySize || !prgbKey) return tcm::TCS_E_BAD_PARAMETER;
    if (ulPublicInfoLength > MachineKeyStore::kMaxPublicKeySize || (ulPublicInfoLength && !rgbPublicInfo))
      return tcm::TCS_E_BAD_PARAMETER;
    *pcKeySize = 0;
    *prgbKey = nullptr;
    tcm::Bytes blob;
    const uint32_t rc = keyStore_->FindByPublicInfo(algID, BytesOf(rgbPublicInfo, ulPublicInfoLength), blob);
    if (rc) return rc;
    return HandOutBytes(blob, pcKeySize, prgbKey);
  });
}

// ---- the endorsement credential for an identity request --------------------------------------------
//
// No identity binding is made here; the credential is read from the chip without owner
// authorisation. 0 when it was read; otherwise the read's result, with both outputs empty.

STDMETHODIMP CTcmCoreService::Tcs_CollatePekRequest(TCM_DIGEST, UINT32* pcIdentityBindingSize,
                                                    BYTE** prgbIdentityBinding, UINT32* pcEndorsementCredentialSize,
                                                    BYTE** prgbEndorsementCredential) {
  return Guard(kException, [&]() -> HRESULT {
    if (!pcIdentityBindingSize || !prgbIdentityBinding || !pcEndorsementCredentialSize || !prgbEndorsementCredential)
      return tcm::TCS_E_BAD_PARAMETER;
    *pcIdentityBindingSize = 0;
    *prgbIdentityBinding = nullptr;
    UINT32 size = 0;
    BYTE* credential = nullptr;
    const uint32_t rc = Engine().Tcsip_GetEKCredential(nullptr, &size, &credential);
    if (rc) {
      TaskMemFree(credential);
      *pcEndorsementCredentialSize = 0;
      *prgbEndorsementCredential = nullptr;
      return rc;
    }
    *pcEndorsementCredentialSize = size;
    *prgbEndorsementCredential = credential;
    return 0;
  });
}

// ---- loading by UUID ---------------------------------------------------------------------------------
//
// A key directly below the storage master key is loaded at once. For a key further down, each call
// adds one step and answers TCS_E_KM_LOADFAILED: the first call's load-info record names the key
// and its registered parent, each following call's names the next key up the chain and its
// registered parent, and carries the authorisation for loading that key under its parent (a
// record whose authorisation handle is 0 loads without a session). When the call that names a key
// below the storage master key arrives, the chain is loaded from there down; every intermediate
// key is evicted once its child is in, the requested key's handle is returned and the record is
// dropped. The reply authorisation of the load this call authorised goes back in its record's
// authData. A load that fails drops the record too (the caller starts again); paramDigest is
// neither read nor filled.

uint32_t CTcmCoreService::AddUuidLoadStep(const TSM_UUID& keyUUID, const TSM_UUID& registeredParent,
                                          const TCS_LOADKEY_INFO& info, std::vector<tdUUIDLoadItem>& ready) {
  ProcessStores& stores = Stores();
  auto lock = stores.keyCache.LockForCall();
  tdUUIDLoadInfo& record = stores.uuidLoads.FindOrAdd(keyUUID);
  if (IsSmkUuid(registeredParent)) record.items.clear();  // a direct load needs no earlier steps

  // The key this call must name, and that key's registered parent.
  TSM_UUID stepKey = keyUUID;
  TSM_UUID stepParent = registeredParent;
  if (!record.items.empty()) {
    stepKey = record.items.back().loadInfo.parentKeyUUID;
    for (const tdUUIDLoadItem& item : record.items) {
      if (SameUuid(item.loadInfo.keyUUID, stepKey)) {  // the registrations go round in a circle
        stores.uuidLoads.Remove(keyUUID);
        return tcm::TCS_E_INTERNAL_ERROR;
      }
    }
    if (record.items.size() >= UuidLoadRecords::kMaxSteps) {
      stores.uuidLoads.Remove(keyUUID);
      return tcm::TCS_E_INTERNAL_ERROR;
    }
    const uint32_t rc = keyStore_->GetParent(stepKey, stepParent);
    if (rc) return rc;
  }
  if (!NamesKeyAndParent(info, stepKey, stepParent)) {
    if (record.items.empty()) stores.uuidLoads.Remove(keyUUID);
    return tcm::TCS_E_BAD_PARAMETER;
  }
  tdUUIDLoadItem step;
  const uint32_t rc = keyStore_->GetBlob(stepKey, step.keyBlob);
  if (rc) {
    if (record.items.empty()) stores.uuidLoads.Remove(keyUUID);
    return rc;
  }
  step.loadInfo = info;
  record.items.push_back(std::move(step));
  if (!IsSmkUuid(stepParent)) return tcm::TCS_E_KM_LOADFAILED;
  ready = std::move(record.items);
  stores.uuidLoads.Remove(keyUUID);
  return 0;
}

uint32_t CTcmCoreService::LoadUuidSteps(std::vector<tdUUIDLoadItem>& steps, TCS_LOADKEY_INFO& info,
                                        UINT32* phKeyTCSI) {
  uint32_t parent = SmkHandle();
  // From the key below the storage master key (the last step) down to the requested one.
  for (size_t i = steps.size(); i-- > 0;) {
    tdUUIDLoadItem& step = steps[i];
    step.parentHandle = parent;
    TCM_AUTH auth = step.loadInfo.authData;
    UINT32 handle = 0;
    const uint32_t rc = Tcsip_LoadKeyByBlob(parent, static_cast<UINT32>(step.keyBlob.size()), step.keyBlob.data(),
                                            CarriesAuthorisation(auth) ? &auth : nullptr, &handle);
    if (i == steps.size() - 1) info.authData = auth;  // the load this call authorised
    SecureZeroMemory(&auth, sizeof auth);
    if (parent != SmkHandle()) Tcsip_EvictKey(parent);  // an intermediate key: its child is in, or failed
    if (rc) return rc;
    parent = handle;
  }
  *phKeyTCSI = parent;
  return 0;
}

STDMETHODIMP CTcmCoreService::Tcsip_LoadKeyByUUID(TSM_UUID keyUUID, TCS_LOADKEY_INFO* pLoadKeyInfo, UINT32* phKeyTCSI) {
  return Guard(kException, [&]() -> HRESULT {
    if (!pLoadKeyInfo || !phKeyTCSI) return tcm::TCS_E_BAD_PARAMETER;
    TSM_UUID parent{};
    uint32_t rc = keyStore_->GetParent(keyUUID, parent);
    if (rc) return rc;
    std::vector<tdUUIDLoadItem> steps;
    rc = AddUuidLoadStep(keyUUID, parent, *pLoadKeyInfo, steps);
    if (rc) return rc;
    return LoadUuidSteps(steps, *pLoadKeyInfo, phKeyTCSI);
  });
}

// ---- the pending load records ---------------------------------------------------------------------------

tdUUIDLoadInfo& UuidLoadRecords::FindOrAdd(const tdTSM_UUID& uuid) {
  for (tdUUIDLoadInfo& r : records_)
    if (std::memcmp(&r.keyUUID, &uuid, sizeof uuid) == 0) return r;
  records_.push_back(tdUUIDLoadInfo{});
  records_.back().keyUUID = uuid;
  return records_.back();
}

void UuidLoadRecords::Remove(const tdTSM_UUID& uuid) {
  for (auto it = records_.begin(); it != records_.end(); ++it) {
    if (std::memcmp(&it->keyUUID, &uuid, sizeof uuid) == 0) {
      records_.erase(it);
      return;
    }
  }
}

}  // namespace vaultcore
