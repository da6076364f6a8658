// The context's ITCPAPersistentStorage and what its PersistentStorage asks of the context.
#include <objbase.h>

#include <cstring>

#include "context_object.h"

namespace provhub {

namespace {

// The object type CreateKeyObject hands to NewObject when storage needs a new key object.
constexpr uint32_t kTypeKey = 10;
constexpr uint32_t kKeyAttribUuid = 0xC0;  // GetAttribData: the key's 16-byte keyUUID

// The key UUID a key object reports; false when it reports none.
bool KeyObjectUuid(IUnknown* key, TSM_UUID& uuid) {
  comkit::ComPtr<ITCPAAttrib> attrib;
  // An object without ITCPAAttrib reports no UUID, so FindKeyObject skips it rather than failing.
  if (FAILED(key->QueryInterface(IID_ITCPAAttrib, attrib.PutVoid())) || !attrib) return false;
  UINT32 size = 0;
  BYTE* bytes = nullptr;
  const HRESULT hr = attrib->GetAttribData(kKeyAttribUuid, 0, &size, &bytes);
  // Only a successful call returning exactly 16 bytes counts; a buffer of any other size is
  // rejected, never partly copied.
  const bool ok = hr == S_OK && bytes && size == sizeof(TSM_UUID);
  if (ok) std::memcpy(&uuid, bytes, sizeof uuid);
  // Freed on every path, including failure, since CoTaskMemFree accepts null.
  CoTaskMemFree(bytes);
  return ok;
}

// Hands a key to the caller: clears the output first, sets it only on success.
template <typename Fn>
HRESULT KeyOut(IUnknown** ppKey, Fn&& body) {
  // The output is checked and cleared before body runs, so any failure leaves the caller holding
  // null; on success Detach passes the ComPtr's reference straight to the caller.
  return ProviderGuard([&] {
    if (!ppKey) return Result(TSP_E_BAD_PARAMETER);
    *ppKey = nullptr;
    comkit::ComPtr<IUnknown> key;
    // A nonzero code from body is a failure, and key drops its reference as it goes out of scope.
    if (const uint32_t rc = body(key)) return Result(rc);
    *ppKey = key.Detach();
    return S_OK;
  });
}

}  // namespace

// ---- ITCPAPersistentStorage ----------------------------------------------------------------------

STDMETHODIMP CTCPAContext::LoadKeyByUUID(UINT32 persistentStorageType, TSM_UUID uuidData, IUnknown** ppKey) {
  return KeyOut(ppKey, [&](comkit::ComPtr<IUnknown>& key) {
    // Storage() builds a fresh PersistentStorage over this context and the user's registration
    // file for each call; that file pointer is null without the user's folder.
    return Storage().LoadKeyByUUID(persistentStorageType, uuidData, key);
  });
}

// RegisterKey has no output to clear, so it uses ProviderGuard directly instead of KeyOut.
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
    // Both outputs are required and cleared before storage is asked, so a failure leaves a size of
    // 0 and a null list; pUuidData is passed through unchecked.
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
  // Keys made for storage go through the same NewObject set-up as CreateObject's objects.
  return NewObject(kTypeKey, initFlags, key);
}

void CTCPAContext::CloseKeyObject(IUnknown* key) {
  // The key is disposed of only when keys_.Remove reports it was in this context's list, so a
  // foreign key or a second close does nothing.
  if (key && keys_.Remove(key)) ObjectList::Dispose(key);
}

comkit::ComPtr<IUnknown> CTCPAContext::FindKeyObject(const TSM_UUID& uuid) {
  // A linear scan: the first key in list order whose reported UUID matches is returned, and any
  // later duplicate is never seen.
  for (IUnknown* key : keys_.Items()) {
    TSM_UUID own{};
    if (KeyObjectUuid(key, own) && vaultcore::UuidEqual(own, uuid)) return comkit::ComPtr<IUnknown>(key);
  }
  return {};
}

uint32_t CTCPAContext::KeyManage(comkit::ComPtr<ITCSKeyManage>& out) {
  // Without the core service object, before Connect or after its release, there is nothing to ask.
  if (!core_) return TSP_E_NO_CONNECTION;
  // The core service object must also expose ITCSKeyManage; otherwise the failure is reported as
  // internal.
  if (core_.As(out) != S_OK || !out) return TSP_E_INTERNAL_ERROR;
  return TSP_SUCCESS;
}

// The key's UUIDs and vendor data: ITCPAKey's extended data attributes 2, 3 and 5.
namespace {
// Extended attribute numbers on ITCPAKey that SetKeyRegistration and GetKeyVendorData use.
constexpr UINT32 kExKeyUuid = 2;
constexpr UINT32 kExParentUuid = 3;
constexpr UINT32 kExVendorData = 5;

uint32_t AsKey(IUnknown* key, comkit::ComPtr<ITCPAKey>& out) {
  // A null key, or one without ITCPAKey, fails before any attribute is touched.
  if (!key || FAILED(key->QueryInterface(IID_ITCPAKey, out.PutVoid())) || !out) return TSP_E_INTERNAL_ERROR;
  return TSP_SUCCESS;
}
}  // namespace

uint32_t CTCPAContext::SetKeyRegistration(IUnknown* key, const vaultcore::RegisteredKey& record) {
  comkit::ComPtr<ITCPAKey> k;
  if (const uint32_t rc = AsKey(key, k)) return rc;
  TSM_UUID uuid = record.keyUUID, parent = record.parentKeyUUID;  // the method takes writable pointers
  tcm::Bytes vendor = record.vendorData;
  // The key UUID is set, then the parent UUID, then the vendor data, each only if the step before
  // returned S_OK. An empty vendor record sets nothing, so vendor data the key already holds
  // stays.
  HRESULT hr = k->SetAttribDataEx(kExKeyUuid, 0, sizeof uuid, reinterpret_cast<BYTE*>(&uuid));
  if (hr == S_OK) hr = k->SetAttribDataEx(kExParentUuid, 0, sizeof parent, reinterpret_cast<BYTE*>(&parent));
  if (hr == S_OK && !vendor.empty())
    hr = k->SetAttribDataEx(kExVendorData, 0, static_cast<UINT32>(vendor.size()), vendor.data());
  // The HRESULT is returned as the status code; S_OK is 0, which callers read as success.
  return static_cast<uint32_t>(hr);
}

uint32_t CTCPAContext::GetKeyVendorData(IUnknown* key, tcm::Bytes& out) {
  // Cleared first, so any failure leaves out empty.
  out.clear();
  comkit::ComPtr<ITCPAKey> k;
  if (const uint32_t rc = AsKey(key, k)) return rc;
  UINT32 size = 0;
  BYTE* bytes = nullptr;
  const HRESULT hr = k->GetAttribDataEx(kExVendorData, 0, &size, &bytes);
  // An S_OK with a null buffer also leaves out empty.
  if (hr == S_OK && bytes) out.assign(bytes, bytes + size);
  CoTaskMemFree(bytes);
  return static_cast<uint32_t>(hr);
}

uint32_t CTCPAContext::LoadKey(IUnknown* key, IUnknown* parent) {
  comkit::ComPtr<ITCPAKey> k, p;
  if (const uint32_t rc = AsKey(key, k)) return rc;
  if (const uint32_t rc = AsKey(parent, p)) return rc;
  // The parent must also be an ITCPAKey; a null parent fails in AsKey before LoadKey is called.
  return static_cast<uint32_t>(k->LoadKey(p.Get()));
}

}  // namespace provhub
