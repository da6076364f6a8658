// Stand-ins for what the persistent storage reaches outside itself, until the key class exists:
// key objects (their attributes as the storage sets and reads them), the context (creating,
// finding, closing and loading keys) and the core service's key management, which keeps its keys
// in a machine-form registration file of the test's own through the core service's store.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Vaultcore.h"
#include "comkit/com_ptr.h"
#include "internal_interfaces.h"
#include "persistent_storage.h"
#include "tcm/result_codes.h"
#include "vaultcore/keyreg.h"

namespace storagetest {

// Only reinterprets the bits, so a TSP or TCS result code comes back unchanged through an HRESULT
// return and `Code(rc)` can be compared with the same constant.
inline HRESULT Code(uint32_t rc) { return static_cast<HRESULT>(rc); }

// Returns memory from `CoTaskMemAlloc` that the receiver frees with `CoTaskMemFree`. A length of
// zero gives a null pointer rather than an empty block, so an empty blob or empty vendor data
// comes out as null with size 0.
inline BYTE* CopyOut(const void* data, size_t n) {
  if (n == 0) return nullptr;
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(n));
  if (p) std::memcpy(p, data, n);
  return p;
}

// A key object as the storage sees it: its blob (0x40/8), authorisation-data usage (0x80/0x580),
// storage state (0x180) and UUID (0xC0) through ITCPAAttrib, its loaded flag through
// IProvhubKeyInternal; its registration record and vendor data are set by the fake context.
class FakeKey final : public ITCPAAttrib, public IProvhubKeyInternal {
 public:
  // The constructor is private and the count starts at 1, so `Attach` takes over that first
  // reference and the returned pointer is the only owner.
  static comkit::ComPtr<FakeKey> Make() { return comkit::ComPtr<FakeKey>::Attach(new FakeKey); }

  // `IUnknown` is answered with the `ITCPAAttrib` base, the same pointer `Unknown()` gives, so the
  // context can match keys by comparing `IUnknown` pointers.
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid == IID_IUnknown || riid == IID_ITCPAAttrib) {
      *ppv = static_cast<ITCPAAttrib*>(this);
    } else if (riid == __uuidof(IProvhubKeyInternal)) {
      *ppv = static_cast<IProvhubKeyInternal*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  // Frees the object when the last reference goes.
  STDMETHODIMP_(ULONG) Release() override {
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }

  // Flag 0x180 is taken whatever the sub-flag. Flag 0x80 is accepted only with sub-flag 0x580. Any
  // other pair is refused and leaves both fields as they were.
  STDMETHODIMP SetAttribUint32(UINT32 flag, UINT32 sub, UINT32 value) override {
    if (flag == 0x180) {
      storageState = value;
    } else if (flag == 0x80 && sub == 0x580) {
      authDataUsage = value;
    } else {
      return Code(tcm::TSP_E_INVALID_ATTRIB_FLAG);
    }
    return S_OK;
  }
  STDMETHODIMP GetAttribUint32(UINT32 flag, UINT32 sub, UINT32* value) override {
    if (flag == 0x180) {
      *value = storageState;
    } else if (flag == 0x80 && sub == 0x580) {
      *value = authDataUsage;
    } else {
      return Code(tcm::TSP_E_INVALID_ATTRIB_FLAG);
    }
    return S_OK;
  }
  // Only the blob pair 0x40/8 is settable, and each call replaces the whole blob with the `size`
  // bytes given.
  STDMETHODIMP SetAttribData(UINT32 flag, UINT32 sub, UINT32 size, BYTE* data) override {
    if (flag != 0x40 || sub != 8) return Code(tcm::TSP_E_INVALID_ATTRIB_FLAG);
    blob.assign(data, data + size);
    return S_OK;
  }
  // Both outputs are cleared first, so a refused flag leaves null and 0. The UUID can be read only
  // after the context's `SetKeyRegistration` has set `hasUuid`; before that the call fails with an
  // internal error.
  STDMETHODIMP GetAttribData(UINT32 flag, UINT32 sub, UINT32* size, BYTE** data) override {
    *size = 0;
    *data = nullptr;
    if (flag == 0x40 && sub == 8) {
      *data = CopyOut(blob.data(), blob.size());
      *size = static_cast<UINT32>(blob.size());
    } else if (flag == 0xC0) {
      if (!hasUuid) return Code(tcm::TSP_E_INTERNAL_ERROR);
      *data = CopyOut(&uuid, sizeof uuid);
      *size = sizeof uuid;
    } else {
      return Code(tcm::TSP_E_INVALID_ATTRIB_FLAG);
    }
    return S_OK;
  }

  // Only selector 4 is answered: 1 when the key is loaded, else 0.
  STDMETHODIMP GetInternalAttrib(UINT32 selector, UINT32, UINT32* value) override {
    if (selector != 4) return Code(tcm::TSP_E_INVALID_ATTRIB_FLAG);
    *value = loaded ? 1 : 0;
    return S_OK;
  }
  STDMETHODIMP IsSymmetricKey(BOOL* symmetric) override {
    *symmetric = FALSE;
    return S_OK;
  }

  // The identity pointer that `CreateKeyObject` hands out and that `Find`, `FindKeyObject` and
  // `CloseKeyObject` compare against.
  IUnknown* Unknown() { return static_cast<ITCPAAttrib*>(this); }

  tcm::Bytes blob, vendorData;
  bool hasUuid = false;
  TSM_UUID uuid{}, parentUuid{};
  // Held until the storage sets them through `SetAttribUint32`; tests read them back directly to
  // see what the storage wrote.
  UINT32 authDataUsage = 1, storageState = 0x06000000;
  bool loaded = false;
  // Set only by `CreateKeyObject`, for keys created with init flags 0x04000000. Such a key also
  // starts loaded, and `LoadKey` logs it as the parent "SMK" instead of by UUID.
  bool smk = false;

 private:
  FakeKey() = default;
  ~FakeKey() = default;
  LONG refs_ = 1;
};

// A registration as the core service hands it out: vendor data in task memory of its own.
inline TSM_KM_KEYINFO Info(const vaultcore::RegisteredKey& k) {
  // Value-initialised, so every field not assigned below is zero. The caller owns `rgbVendorData`,
  // which is null when the record has no vendor data.
  TSM_KM_KEYINFO info{};
  info.versionInfo = TSM_VERSION{1, 2, 0, 0};  // the provider reports 1.0.0.0
  info.keyUUID = k.keyUUID;
  info.parentKeyUUID = k.parentKeyUUID;
  info.bAuthDataUsage = 7;  // the provider reads it from the blob
  info.persistentStorageType = k.persistentStorageType;
  info.persistentStorageTypeParent = k.persistentStorageTypeParent;
  info.fIsLoaded = TRUE;  // the provider reports its own keys' state
  info.ulVendorDataLength = static_cast<UINT32>(k.vendorData.size());
  info.rgbVendorData = CopyOut(k.vendorData.data(), k.vendorData.size());
  return info;
}

// The core service's key management over a machine-form file of the test's own.
class FakeKeyManage final : public ITCSKeyManage {
 public:
  // The registration file is made to exist at construction, so the first enumeration or lookup
  // finds a file to read.
  explicit FakeKeyManage(const std::string& path) : file_(path) { file_.EnsureExists(); }
  static comkit::ComPtr<FakeKeyManage> Make(const std::string& path) {
    return comkit::ComPtr<FakeKeyManage>::Attach(new FakeKeyManage(path));
  }
  vaultcore::KeyRegistrationFile& File() { return file_; }

  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    if (riid != IID_IUnknown && riid != IID_ITCSKeyManage) return E_NOINTERFACE;
    *ppv = static_cast<ITCSKeyManage*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  STDMETHODIMP_(ULONG) Release() override {
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }

  STDMETHODIMP Tcsip_LoadKeyByUUID(TSM_UUID, TCS_LOADKEY_INFO*, UINT32*) override { return E_NOTIMPL; }
  STDMETHODIMP Tcs_RegisterKey(TSM_UUID parent, TSM_UUID key, UINT32 keySize, BYTE* blob, UINT32 vendorSize,
                               BYTE* vendor) override {
    // A null vendor pointer registers empty vendor data whatever `vendorSize` says. The file's own
    // result code is passed back through `Code`.
    return Code(file_.Register(parent, key, tcm::Bytes(blob, blob + keySize),
                               vendor ? tcm::Bytes(vendor, vendor + vendorSize) : tcm::Bytes()));
  }
  STDMETHODIMP Tcs_UnregisterKey(TSM_UUID key) override { return Code(file_.Unregister(key)); }
  // With a key UUID this returns that key's parent chain from the file; with null it returns every
  // registered key. An empty result succeeds with count 0 and a null array, and each entry carries
  // its own vendor-data allocation.
  STDMETHODIMP Tcs_EnumRegisteredKeys(TSM_UUID* key, UINT32* count, TSM_KM_KEYINFO** infos) override {
    *count = 0;
    *infos = nullptr;
    std::vector<vaultcore::RegisteredKey> keys;
    if (uint32_t rc = key ? file_.ParentChain(*key, keys) : file_.Enumerate(keys)) return Code(rc);
    if (keys.empty()) return S_OK;
    auto* out = static_cast<TSM_KM_KEYINFO*>(CoTaskMemAlloc(keys.size() * sizeof(TSM_KM_KEYINFO)));
    for (size_t i = 0; i < keys.size(); ++i) out[i] = Info(keys[i]);
    *count = static_cast<UINT32>(keys.size());
    *infos = out;
    return S_OK;
  }
  // Builds one record, laid out as in the enumeration, in a block of its own allocated with
  // `CoTaskMemAlloc`.
  STDMETHODIMP Tcs_GetRegisteredKey(TSM_UUID key, TSM_KM_KEYINFO** info) override {
    *info = nullptr;
    vaultcore::RegisteredKey k;
    if (uint32_t rc = file_.Get(key, k)) return Code(rc);
    *info = static_cast<TSM_KM_KEYINFO*>(CoTaskMemAlloc(sizeof(TSM_KM_KEYINFO)));
    **info = Info(k);
    return S_OK;
  }
  // Hands back the stored key blob (`keyInfo`), not the whole record.
  STDMETHODIMP Tcs_GetRegisteredKeyBlob(TSM_UUID key, UINT32* size, BYTE** blob) override {
    *size = 0;
    *blob = nullptr;
    vaultcore::RegisteredKey k;
    if (uint32_t rc = file_.Get(key, k)) return Code(rc);
    *blob = CopyOut(k.keyInfo.data(), k.keyInfo.size());
    *size = static_cast<UINT32>(k.keyInfo.size());
    return S_OK;
  }
  // Matching by algorithm and public key is left entirely to the file's `FindByPublicInfo`; only
  // the blob it finds is copied out.
  STDMETHODIMP Tcsip_GetRegisteredKeyByPublicInfo(UINT32 alg, UINT32 length, BYTE* pub, UINT32* size,
                                                  BYTE** blob) override {
    *size = 0;
    *blob = nullptr;
    tcm::Bytes found;
    if (uint32_t rc = file_.FindByPublicInfo(alg, tcm::Bytes(pub, pub + length), found)) return Code(rc);
    *blob = CopyOut(found.data(), found.size());
    *size = static_cast<UINT32>(found.size());
    return S_OK;
  }
  STDMETHODIMP Tcs_CollatePekRequest(TCM_DIGEST, UINT32*, BYTE**, UINT32*, BYTE**) override { return E_NOTIMPL; }

 private:
  ~FakeKeyManage() = default;
  vaultcore::KeyRegistrationFile file_;
  LONG refs_ = 1;
};

// The context: a key list of fake keys, an optional core service, and a log of the loads.
class FakeStorageContext final : public provhub::StorageContext {
 public:
  // With `failCreate` set, nothing is made or listed. The new key stays in `keys`, where
  // `FindKeyObject` and `LoadKey` can reach it, and is also handed to the caller.
  uint32_t CreateKeyObject(uint32_t initFlags, comkit::ComPtr<IUnknown>& key) override {
    if (failCreate) return tcm::TSP_E_INTERNAL_ERROR;
    auto k = FakeKey::Make();
    k->smk = initFlags == 0x04000000;
    k->loaded = k->smk;
    keys.push_back(k);
    key = comkit::ComPtr<IUnknown>(k->Unknown());
    return 0;
  }
  // Drops every listed entry with this identity, then releases the reference the caller passed in.
  // `closed` counts every call, including calls for a key that was never listed.
  void CloseKeyObject(IUnknown* key) override {
    keys.erase(std::remove_if(keys.begin(), keys.end(), [&](const auto& k) { return k->Unknown() == key; }), keys.end());
    if (key) key->Release();  // the caller's reference, handed over
    ++closed;
  }
  // Searches `keys` only, so application keys are never returned. A key whose registration has not
  // been set has no UUID and is skipped.
  comkit::ComPtr<IUnknown> FindKeyObject(const TSM_UUID& uuid) override {
    for (auto& k : keys) {
      if (k->hasUuid && vaultcore::UuidEqual(k->uuid, uuid)) return comkit::ComPtr<IUnknown>(k->Unknown());
    }
    return {};
  }
  // Fails with `TSP_E_NO_CONNECTION` once `manage` is reset, which is how tests take the core
  // service away.
  uint32_t KeyManage(comkit::ComPtr<ITCSKeyManage>& out) override {
    if (!manage) return tcm::TSP_E_NO_CONNECTION;
    out = comkit::ComPtr<ITCSKeyManage>(static_cast<ITCSKeyManage*>(manage.Get()));
    return 0;
  }
  // Copies the record's UUIDs and vendor data onto the key and marks its UUID present. This works
  // for application keys too, because `Find` searches both lists.
  uint32_t SetKeyRegistration(IUnknown* key, const vaultcore::RegisteredKey& record) override {
    FakeKey* k = Find(key);
    if (!k) return tcm::TSP_E_INTERNAL_ERROR;
    k->hasUuid = true;
    k->uuid = record.keyUUID;
    k->parentUuid = record.parentKeyUUID;
    k->vendorData = record.vendorData;
    return 0;
  }
  uint32_t GetKeyVendorData(IUnknown* key, tcm::Bytes& vendorData) override {
    FakeKey* k = Find(key);
    if (!k) return tcm::TSP_E_INTERNAL_ERROR;
    vendorData = k->vendorData;
    return 0;
  }
  // Needs both keys to be known and the parent already loaded. For example, loading B under A,
  // with A loaded, logs {B, A, B's usage, A's usage} and then marks B loaded, so B can in turn
  // parent a later load.
  uint32_t LoadKey(IUnknown* key, IUnknown* parent) override {
    FakeKey* k = Find(key);
    FakeKey* p = Find(parent);
    if (!k || !p || !p->loaded) return tcm::TSP_E_INTERNAL_ERROR;
    loads.push_back({vaultcore::UuidToText(k->uuid), p->smk ? std::string("SMK") : vaultcore::UuidToText(p->uuid),
                     k->authDataUsage, p->authDataUsage});
    k->loaded = true;
    return 0;
  }

  // Searches `keys` first, then `appKeys`, by identity pointer. The raw pointer stays valid only
  // while its list still holds the key.
  FakeKey* Find(IUnknown* key) {
    for (auto* list : {&keys, &appKeys}) {
      for (auto& k : *list) {
        if (k->Unknown() == key) return k.Get();
      }
    }
    return nullptr;
  }
  // A key object of the application's (not in the key list) with this blob and vendor data.
  comkit::ComPtr<FakeKey> AppKey(const tcm::Bytes& blob, const tcm::Bytes& vendor = {}) {
    // Listed in `appKeys` rather than `keys`, so `Find` reaches it but `FindKeyObject` does not.
    auto k = FakeKey::Make();
    k->blob = blob;
    k->vendorData = vendor;
    appKeys.push_back(k);
    return k;
  }

  // One entry per successful `LoadKey`: the key's UUID text, the parent's UUID text or "SMK", and
  // both authorisation-data usages as they were at load time.
  struct Load {
    std::string key, parent;
    UINT32 keyAuthUsage, parentAuthUsage;
  };
  // Both lists hold a reference to each key they list; clearing a list frees the keys nobody else
  // holds.
  std::vector<comkit::ComPtr<FakeKey>> keys, appKeys;
  std::vector<Load> loads;
  // Null means no core service is available.
  comkit::ComPtr<FakeKeyManage> manage;
  bool failCreate = false;
  // Counts calls to `CloseKeyObject`.
  int closed = 0;
};

}  // namespace storagetest
