// The context's ITCPAPersistentStorage and what its PersistentStorage asks of the context.
#include <objbase.h>

#include <cstring>

#include "context_object.h"

namespace provhub {

namespace {

constexpr uint32_t kTypeKey = 10;
constexpr uint32_t kKeyAttribUuid = 0xC0;  // GetAttribData: the key's 16-byte keyUUID

// The key UUID a key object reports; false when it reports none.
bool KeyObjectUuid(IUnknown* key, TSM_UUID& uuid) {
  comkit::ComPtr<ITCPAAttrib> attrib;
  if (FAILED(key->QueryInterface(IID_ITCPAAttrib, attrib.PutVoid())) || !attrib) return false;
  UINT32 size = 0;
  BYTE* bytes = nullptr;
  const HRESULT hr = attrib->GetAttribData(kKeyAttribUuid, 0, &size, &bytes);
  const bool ok = hr == S_OK && bytes && size == sizeof(TSM_UUID);
  if (ok) std::memcpy(&uuid, bytes, sizeof uuid);
  CoTaskMemFree(bytes);
  return ok;
}

// Hands a key to the caller: clears the output first, sets it only on success.
template <typename Fn>
HRESULT KeyOut(IUnknown** ppKey, Fn&& body) {
  return ProviderGuard([&] {
    if (!ppKey) return Result(TSP_E_BAD_PARAMETER);
    *ppKey = nullptr;
    comkit::ComPtr<IUnknown> key;
    if (const uint32_t rc = body(key)) return Result(rc);
    *ppKey = key.Detach();
    return S_OK;
  });
}

}  // namespace

// ---- ITCPAPersistentStorage ----------------------------------------------------------------------

STDMETHODIMP CTCPAContext::LoadKeyByUUID(UINT32 persistentStorageType, TSM_UUID uuidData, IUnknown** ppKey) {
  return KeyOut(ppKey, [&](comkit::ComPtr<IUnknown>& key) {
    return Storage().LoadKeyByUUID(persistentStorageType, uuidData, key);
  });
}

STDMETHODIMP CTCPAContext::RegisterKey(IUnknown* pKey, UINT32 persistentStorageType, TSM_UUID uuidKey,
                                       UINT32 persistentStorageTypeParent, TSM_UUID uuidParentKey) {
  return ProviderGuard([&] {
    return Result(
        Storage().RegisterKey(pKey, persistentStorageType, uuidKey, persistentStorageTypeParent, uuidParentKey));
  });
}

STDMETHODIMP CTCPAContext::UnregisterKey(UINT32 persistentStorageType, TSM_UUID uuidKey, IUnknown** ppKey) {
  return KeyOut(ppKey, [&](comkit::ComPtr<IUnknown>& key) {
    return Storage().UnregisterKey(persistentStorageType, uuidKey, key);
  });
}

STDMETHODIMP CTCPAContext::GetKeyByUUID(UINT32 persistentStorageType, TSM_UUID uuidData, IUnknown** ppKey) {
  return KeyOut(ppKey, [&](comkit::ComPtr<IUnknown>& key) {
    return Storage().GetKeyByUUID(persistentStorageType, uuidData, key);
  });
}

STDMETHODIMP CTCPAContext::GetKeyByPublicInfo(UINT32 persistentStorageType, UINT32 ulAlgId, UINT32 ulPublicInfoLength,
                                              BYTE* rgbPublicInfo, IUnknown** ppKey) {
  return KeyOut(ppKey, [&](comkit::ComPtr<IUnknown>& key) {
    return Storage().GetKeyByPublicInfo(persistentStorageType, ulAlgId, ulPublicInfoLength, rgbPublicInfo, key);
  });
}

STDMETHODIMP CTCPAContext::GetRegisteredKeysByUUID(UINT32 ulPersistentStorageType, TSM_UUID* pUuidData,
                                                   UINT32* pulKeyHierarchySize, TSM_KM_KEYINFO** ppKeyHierarchy) {
  return ProviderGuard([&] {
    if (!pulKeyHierarchySize || !ppKeyHierarchy) return Result(TSP_E_BAD_PARAMETER);
    *pulKeyHierarchySize = 0;
    *ppKeyHierarchy = nullptr;
    KeyInfoList records;
    if (const uint32_t rc = Storage().GetRegisteredKeysByUUID(ulPersistentStorageType, pUuidData, records))
      return Result(rc);
    return Result(records.HandOut(pulKeyHierarchySize, ppKeyHierarchy));
  });
}

// ---- StorageContext --------------------------------------------------------------------------------

uint32_t CTCPAContext::CreateKeyObject(uint32_t initFlags, comkit::ComPtr<IUnknown>& key) {
  return NewObject(kTypeKey, initFlags, key);
}

void CTCPAContext::CloseKeyObject(IUnknown* key) {
  if (key && keys_.Remove(key)) ObjectList::Dispose(key);
}

comkit::ComPtr<IUnknown> CTCPAContext::FindKeyObject(const TSM_UUID& uuid) {
  for (IUnknown* key : keys_.Items()) {
    TSM_UUID own{};
    if (KeyObjectUuid(key, own) && vaultcore::UuidEqual(own, uuid)) return comkit::ComPtr<IUnknown>(key);
  }
  return {};
}

uint32_t CTCPAContext::KeyManage(comkit::ComPtr<ITCSKeyManage>& out) {
  if (!core_) return TSP_E_NO_CONNECTION;
  if (core_.As(out) != S_OK || !out) return TSP_E_INTERNAL_ERROR;
  return TSP_SUCCESS;
}

// The key's UUIDs and vendor data (ITCPAKey::SetAttribDataEx / GetAttribDataEx, data attributes
// 2, 3 and 5) and its LoadKey are reached through ITCPAKey, which is declared with the key class.
// Until that class is built no key object exists (CreateObject for keys fails first), so these are
// never reached with a key of this provider; anything else is refused.
uint32_t CTCPAContext::SetKeyRegistration(IUnknown*, const vaultcore::RegisteredKey&) { return TSP_E_INTERNAL_ERROR; }

uint32_t CTCPAContext::GetKeyVendorData(IUnknown*, tcm::Bytes&) { return TSP_E_INTERNAL_ERROR; }

uint32_t CTCPAContext::LoadKey(IUnknown*, IUnknown*) { return TSP_E_INTERNAL_ERROR; }

}  // namespace provhub
