#include "persistent_storage.h"

#include <objbase.h>

#include <cstring>
#include <utility>

#include "com_support.h"
#include "internal_interfaces.h"

namespace provhub {

namespace {

using vaultcore::RegisteredKey;

// Key attributes the storage sets and reads through ITCPAAttrib.
constexpr uint32_t kKeyAttribBlob = 0x40;
constexpr uint32_t kKeySubBlob = 8;
constexpr uint32_t kKeyAttribAuth = 0x80;
constexpr uint32_t kKeySubAuthDataUsage = 0x580;
constexpr uint32_t kKeyInitSmk = 0x04000000;  // CreateObject's init flag of the storage master key
constexpr size_t kAuthDataUsageOffset = 10;   // in a key blob

// The user store's results as the provider's codes. `unreadable` is what a file that cannot be
// read means to the caller (lookups TSP_E_INTERNAL_ERROR, changes TSP_E_FAIL).
uint32_t FromStore(uint32_t rc, uint32_t unreadable) {
  struct Pair {
    uint32_t store, provider;
  };
  static const Pair kCodes[] = {
      {tcm::TCS_SUCCESS, TSP_SUCCESS},
      {tcm::TCS_E_PS_KEY_NOTFOUND, tcm::TSP_E_PS_KEY_NOTFOUND},
      {tcm::TCS_E_PS_KEY_EXISTS, tcm::TSP_E_PS_KEY_EXISTS},
      {tcm::TCS_E_PS_BAD_KEY_STATE, tcm::TSP_E_PS_BAD_KEY_STATE},
      {tcm::TCS_E_BAD_PARAMETER, TSP_E_BAD_PARAMETER},
      {tcm::TCS_E_OUTOFMEMORY, TSP_E_OUTOFMEMORY},
  };
  for (const Pair& p : kCodes) {
    if (p.store == rc) return p.provider;
  }
  return rc == tcm::TCS_E_FAIL ? unreadable : TSP_E_INTERNAL_ERROR;
}

bool IsSmk(const TSM_UUID& uuid) { return vaultcore::UuidEqual(uuid, vaultcore::SmkUuid()); }

// Task memory the core service handed over, freed with its owner.
struct TaskMem {
  void* p = nullptr;
  ~TaskMem() { CoTaskMemFree(p); }
};

// The core service's key blob of a system key.
uint32_t SystemKeyBlob(ITCSKeyManage* manage, const TSM_UUID& uuid, tcm::Bytes& blob) {
  UINT32 size = 0;
  BYTE* bytes = nullptr;
  const HRESULT hr = manage->Tcs_GetRegisteredKeyBlob(uuid, &size, &bytes);
  TaskMem owned{bytes};
  if (hr != S_OK) return static_cast<uint32_t>(hr);
  if (size != 0 && !bytes) return TSP_E_INTERNAL_ERROR;
  blob.assign(bytes, bytes + size);
  return TSP_SUCCESS;
}

uint32_t KeyAttrib(IUnknown* key, comkit::ComPtr<ITCPAAttrib>& attrib) {
  if (!key || FAILED(key->QueryInterface(IID_ITCPAAttrib, attrib.PutVoid())) || !attrib) return TSP_E_INTERNAL_ERROR;
  return TSP_SUCCESS;
}

bool ReportsLoaded(IUnknown* key) {
  comkit::ComPtr<IProvhubKeyInternal> internal;
  UINT32 loaded = 0;
  return key && SUCCEEDED(key->QueryInterface(__uuidof(IProvhubKeyInternal), internal.PutVoid())) && internal &&
         internal->GetInternalAttrib(4, 0, &loaded) == S_OK && loaded != 0;
}

// The record's versionInfo, bAuthDataUsage and fIsLoaded as this provider reports them.
void Adjust(TSM_KM_KEYINFO& info, const tcm::Bytes& keyBlob, bool loaded) {
  info.versionInfo = TSM_VERSION{1, 0, 0, 0};
  info.bAuthDataUsage = AuthDataUsageOf(keyBlob);
  info.fIsLoaded = loaded ? TRUE : FALSE;
}

}  // namespace

uint8_t AuthDataUsageOf(const tcm::Bytes& keyBlob) {
  return keyBlob.size() > kAuthDataUsageOffset && keyBlob[kAuthDataUsageOffset] == 1 ? 1 : 0;
}

// ---- records handed out ------------------------------------------------------------------------

KeyInfoList::~KeyInfoList() {
  for (TSM_KM_KEYINFO& r : records_) CoTaskMemFree(r.rgbVendorData);
}

void KeyInfoList::Add(const TSM_KM_KEYINFO& info) {
  try {
    records_.push_back(info);
  } catch (...) {
    CoTaskMemFree(info.rgbVendorData);
    throw;
  }
}

void KeyInfoList::Append(KeyInfoList& from) {
  records_.reserve(records_.size() + from.records_.size());  // nothing is moved unless all fit
  records_.insert(records_.end(), from.records_.begin(), from.records_.end());
  from.records_.clear();
}

uint32_t KeyInfoList::HandOut(UINT32* count, TSM_KM_KEYINFO** records) {
  *count = 0;
  *records = nullptr;
  if (records_.empty()) return TSP_SUCCESS;
  auto* out = static_cast<TSM_KM_KEYINFO*>(CoTaskMemAlloc(records_.size() * sizeof(TSM_KM_KEYINFO)));
  if (!out) return TSP_E_OUTOFMEMORY;
  std::memcpy(out, records_.data(), records_.size() * sizeof(TSM_KM_KEYINFO));
  *count = static_cast<UINT32>(records_.size());
  *records = out;
  records_.clear();  // the vendor data now belongs to the caller
  return TSP_SUCCESS;
}

// ---- lookups -----------------------------------------------------------------------------------

uint32_t PersistentStorage::CheckRegistered(const TSM_UUID& uuid, uint32_t type, bool asParent) {
  if (IsSmk(uuid)) return TSP_SUCCESS;
  if (type == kUserStorage) {
    if (!userFile_) return TSP_E_INTERNAL_ERROR;
    if (!asParent) {
      RegisteredKey record;
      return FromStore(userFile_->Get(uuid, record), TSP_E_INTERNAL_ERROR);
    }
    std::vector<RegisteredKey> keys;
    if (const uint32_t rc = userFile_->Enumerate(keys)) return FromStore(rc, TSP_E_INTERNAL_ERROR);
    for (const RegisteredKey& k : keys) {
      if (vaultcore::UuidEqual(k.parentKeyUUID, uuid)) return TSP_SUCCESS;
    }
    return tcm::TSP_E_PS_KEY_NOTFOUND;
  }
  if (type != kSystemStorage || asParent) return TSP_E_BAD_PARAMETER;
  comkit::ComPtr<ITCSKeyManage> manage;
  if (const uint32_t rc = context_.KeyManage(manage)) return rc;
  TSM_KM_KEYINFO* info = nullptr;
  const HRESULT hr = manage->Tcs_GetRegisteredKey(uuid, &info);
  if (info) CoTaskMemFree(info->rgbVendorData);
  CoTaskMemFree(info);
  return static_cast<uint32_t>(hr);
}

uint32_t PersistentStorage::ReadUserRecord(const TSM_UUID& uuid, RegisteredKey& out) {
  if (!userFile_) return TSP_E_INTERNAL_ERROR;
  return FromStore(userFile_->Get(uuid, out), TSP_E_INTERNAL_ERROR);
}

uint32_t PersistentStorage::ReadSystemRecord(const TSM_UUID& uuid, RegisteredKey& out) {
  comkit::ComPtr<ITCSKeyManage> manage;
  if (const uint32_t rc = context_.KeyManage(manage)) return rc;
  RegisteredKey record;
  if (const uint32_t rc = SystemKeyBlob(manage.Get(), uuid, record.keyInfo)) return rc;
  TSM_KM_KEYINFO* info = nullptr;
  const HRESULT hr = manage->Tcs_GetRegisteredKey(uuid, &info);
  TaskMem ownedInfo{info};
  TaskMem ownedVendor{info ? info->rgbVendorData : nullptr};
  if (hr != S_OK) return static_cast<uint32_t>(hr);
  if (!info || (info->ulVendorDataLength != 0 && !info->rgbVendorData)) return TSP_E_INTERNAL_ERROR;
  record.keyUUID = info->keyUUID;
  record.parentKeyUUID = info->parentKeyUUID;
  record.persistentStorageType = info->persistentStorageType;
  record.persistentStorageTypeParent = info->persistentStorageTypeParent;
  record.vendorData.assign(info->rgbVendorData, info->rgbVendorData + info->ulVendorDataLength);
  out = std::move(record);
  return TSP_SUCCESS;
}

uint32_t PersistentStorage::ReadRecord(uint32_t type, const TSM_UUID& uuid, RegisteredKey& out) {
  if (type == kUserStorage) return ReadUserRecord(uuid, out);
  if (type == kSystemStorage) return ReadSystemRecord(uuid, out);
  return TSP_E_BAD_PARAMETER;
}

// ---- key objects -------------------------------------------------------------------------------

uint32_t PersistentStorage::FillKeyObjectFromRecord(const RegisteredKey& record, uint32_t storageState,
                                                    comkit::ComPtr<IUnknown>& key) {
  comkit::ComPtr<IUnknown> created;
  if (const uint32_t rc = context_.CreateKeyObject(0, created)) return rc;
  comkit::ComPtr<ITCPAAttrib> attrib;
  uint32_t rc = KeyAttrib(created.Get(), attrib);
  auto set = [&](HRESULT hr) {
    if (rc == TSP_SUCCESS && hr != S_OK) rc = static_cast<uint32_t>(hr);
  };
  if (rc == TSP_SUCCESS) {
    tcm::Bytes blob = record.keyInfo;  // SetAttribData takes a writable pointer
    set(attrib->SetAttribData(kKeyAttribBlob, kKeySubBlob, static_cast<UINT32>(blob.size()), blob.data()));
    set(context_.SetKeyRegistration(created.Get(), record));
    set(attrib->SetAttribUint32(kKeyAttribAuth, kKeySubAuthDataUsage, AuthDataUsageOf(record.keyInfo)));
    set(attrib->SetAttribUint32(kKeyAttribStorageState, 0, storageState));
  }
  if (rc != TSP_SUCCESS) {
    context_.CloseKeyObject(created.Detach());  // not handed out half set up
    return rc;
  }
  key = std::move(created);
  return TSP_SUCCESS;
}

uint32_t PersistentStorage::KeyFromRecord(const RegisteredKey& record, uint32_t storageState,
                                          comkit::ComPtr<IUnknown>& key) {
  if (comkit::ComPtr<IUnknown> own = context_.FindKeyObject(record.keyUUID)) {
    key = std::move(own);
    return TSP_SUCCESS;
  }
  return FillKeyObjectFromRecord(record, storageState, key);
}

uint32_t PersistentStorage::GetKeyByUUID(uint32_t type, const TSM_UUID& uuid, comkit::ComPtr<IUnknown>& key) {
  // A user registration is read once: the read that shows it registered gives the record too
  // (each read of the user file waits for its lock and reads the file whole).
  const bool readOnce = type == kUserStorage && !IsSmk(uuid);
  RegisteredKey record;
  if (const uint32_t rc = readOnce ? ReadUserRecord(uuid, record) : CheckRegistered(uuid, type, false)) return rc;
  if (comkit::ComPtr<IUnknown> own = context_.FindKeyObject(uuid)) {
    key = std::move(own);
    return TSP_SUCCESS;
  }
  if (!readOnce) {
    if (const uint32_t rc = ReadRecord(type, uuid, record)) return rc;
  }
  return FillKeyObjectFromRecord(record, type == kUserStorage ? kStateUserRegistered : kStateSystemRegistered, key);
}

uint32_t PersistentStorage::GetKeyByPublicInfo(uint32_t type, uint32_t algId, uint32_t length, const BYTE* publicInfo,
                                               comkit::ComPtr<IUnknown>& key) {
  if (length == 0 || !publicInfo) return TSP_E_BAD_PARAMETER;
  RegisteredKey record;
  if (type == kUserStorage) {
    // The first key whose public key starts with the given bytes; the algorithm is not compared.
    if (!userFile_) return TSP_E_INTERNAL_ERROR;
    const tcm::Bytes wanted(publicInfo, publicInfo + length);
    if (const uint32_t rc = userFile_->FindByPublicKeyPrefix(wanted, record)) return FromStore(rc, TSP_E_INTERNAL_ERROR);
  } else if (type == kSystemStorage) {
    if (const uint32_t rc = FindSystemKeyByPublicInfo(algId, length, publicInfo, record)) return rc;
  } else {
    return TSP_E_BAD_PARAMETER;
  }
  return KeyFromRecord(record, type == kUserStorage ? kStateUserRegistered : kStateSystemRegistered, key);
}

// The core service finds the blob by algorithm and whole public key; the registration that holds
// that very blob supplies the record.
uint32_t PersistentStorage::FindSystemKeyByPublicInfo(uint32_t algId, uint32_t length, const BYTE* publicInfo,
                                                      RegisteredKey& out) {
  comkit::ComPtr<ITCSKeyManage> manage;
  if (const uint32_t rc = context_.KeyManage(manage)) return rc;
  tcm::Bytes found;
  {
    UINT32 size = 0;
    BYTE* bytes = nullptr;
    const HRESULT hr =
        manage->Tcsip_GetRegisteredKeyByPublicInfo(algId, length, const_cast<BYTE*>(publicInfo), &size, &bytes);
    TaskMem owned{bytes};
    if (hr != S_OK) return static_cast<uint32_t>(hr);
    if (size == 0 || !bytes) return TSP_E_INTERNAL_ERROR;
    found.assign(bytes, bytes + size);
  }
  KeyInfoList all;
  if (const uint32_t rc = SystemChain(nullptr, all)) return rc;
  for (const TSM_KM_KEYINFO& info : all.Records()) {
    tcm::Bytes blob;
    if (const uint32_t rc = SystemKeyBlob(manage.Get(), info.keyUUID, blob)) return rc;
    if (blob == found) return ReadSystemRecord(info.keyUUID, out);
  }
  return tcm::TSP_E_PS_KEY_NOTFOUND;
}

// ---- lists of records --------------------------------------------------------------------------

uint32_t PersistentStorage::AppendRecord(const RegisteredKey& record, KeyInfoList& out) {
  uint8_t usage = 0;
  if (vaultcore::KeyBlobAuthDataUsage(record.keyInfo, usage) != tcm::TCS_SUCCESS) return tcm::TSP_E_PS_KEY_NOTFOUND;
  TSM_KM_KEYINFO info{};
  info.keyUUID = record.keyUUID;
  info.parentKeyUUID = record.parentKeyUUID;
  info.persistentStorageType = record.persistentStorageType;
  info.persistentStorageTypeParent = record.persistentStorageTypeParent;
  if (!record.vendorData.empty()) {
    info.rgbVendorData = static_cast<BYTE*>(CoTaskMemAlloc(record.vendorData.size()));
    if (!info.rgbVendorData) return TSP_E_OUTOFMEMORY;
    std::memcpy(info.rgbVendorData, record.vendorData.data(), record.vendorData.size());
    info.ulVendorDataLength = static_cast<UINT32>(record.vendorData.size());
  }
  Adjust(info, record.keyInfo, ReportsLoaded(context_.FindKeyObject(record.keyUUID).Get()));
  out.Add(info);
  return TSP_SUCCESS;
}

// The user file's part of the chain, then, from the first ancestor registered elsewhere, the
// system chain.
uint32_t PersistentStorage::UserChain(const TSM_UUID& uuid, KeyInfoList& out) {
  if (!userFile_) return TSP_E_INTERNAL_ERROR;
  std::vector<RegisteredKey> chain;
  TSM_UUID leftAt{};
  if (const uint32_t rc = userFile_->PartialParentChain(uuid, chain, leftAt)) return FromStore(rc, TSP_E_INTERNAL_ERROR);
  for (const RegisteredKey& k : chain) {
    if (const uint32_t rc = AppendRecord(k, out)) return rc;
  }
  if (IsSmk(leftAt)) return TSP_SUCCESS;
  if (CheckRegistered(leftAt, kSystemStorage, false) != TSP_SUCCESS) return TSP_E_INTERNAL_ERROR;
  return SystemChain(&leftAt, out);
}

uint32_t PersistentStorage::SystemChain(const TSM_UUID* uuid, KeyInfoList& out) {
  comkit::ComPtr<ITCSKeyManage> manage;
  if (const uint32_t rc = context_.KeyManage(manage)) return rc;
  UINT32 count = 0;
  TSM_KM_KEYINFO* infos = nullptr;
  const HRESULT hr = manage->Tcs_EnumRegisteredKeys(const_cast<TSM_UUID*>(uuid), &count, &infos);
  // Everything the core service handed over goes into a list of its own first, so that it is
  // freed on every path.
  KeyInfoList received;
  {
    TaskMem array{infos};
    for (UINT32 i = 0; infos && i < count; ++i) received.Add(infos[i]);
  }
  if (hr != S_OK) return static_cast<uint32_t>(hr);
  if (count != 0 && !infos) return TSP_E_INTERNAL_ERROR;
  for (TSM_KM_KEYINFO& r : received.Edit()) {
    if (r.ulVendorDataLength != 0 && !r.rgbVendorData) return TSP_E_INTERNAL_ERROR;
    if (r.ulVendorDataLength == 0) {
      CoTaskMemFree(r.rgbVendorData);
      r.rgbVendorData = nullptr;
    }
    tcm::Bytes blob;
    if (const uint32_t rc = SystemKeyBlob(manage.Get(), r.keyUUID, blob)) return rc;
    Adjust(r, blob, ReportsLoaded(context_.FindKeyObject(r.keyUUID).Get()));
  }
  out.Append(received);
  return TSP_SUCCESS;
}

uint32_t PersistentStorage::GetRegisteredKeysByUUID(uint32_t type, const TSM_UUID* uuid, KeyInfoList& out) {
  if (type != kUserStorage && type != kSystemStorage) return TSP_E_BAD_PARAMETER;
  if (uuid) {
    if (const uint32_t rc = CheckRegistered(*uuid, type, false)) return rc;
  }
  if (type == kSystemStorage) return SystemChain(uuid, out);
  if (uuid) return UserChain(*uuid, out);
  if (!userFile_) return TSP_E_INTERNAL_ERROR;
  std::vector<RegisteredKey> keys;
  const uint32_t rc = userFile_->Enumerate(keys);
  // Every ITEM is read through its UUID: one whose UUIDs or bytes do not read is a record not
  // found; a file that cannot be read at all stays an internal error.
  if (rc == tcm::TCS_E_INTERNAL_ERROR) return tcm::TSP_E_PS_KEY_NOTFOUND;
  if (rc != tcm::TCS_SUCCESS) return FromStore(rc, TSP_E_INTERNAL_ERROR);
  for (const RegisteredKey& k : keys) {
    if (const uint32_t appended = AppendRecord(k, out)) return appended;
  }
  return TSP_SUCCESS;
}

// ---- changes -----------------------------------------------------------------------------------

uint32_t PersistentStorage::RegisterUserKey(const RegisteredKey& record) {
  if (!userFile_) return TSP_E_INTERNAL_ERROR;
  // The store checks the UUID again under its lock, takes the backup from the file as it was
  // (when that parsed), and replaces the file in one step.
  return FromStore(userFile_->Register(record), TSP_E_FAIL);
}

uint32_t PersistentStorage::RegisterSystemKey(const RegisteredKey& record) {
  comkit::ComPtr<ITCSKeyManage> manage;
  if (const uint32_t rc = context_.KeyManage(manage)) return rc;
  tcm::Bytes blob = record.keyInfo;
  tcm::Bytes vendor = record.vendorData;
  return static_cast<uint32_t>(manage->Tcs_RegisterKey(record.parentKeyUUID, record.keyUUID,
                                                       static_cast<UINT32>(blob.size()), blob.data(),
                                                       static_cast<UINT32>(vendor.size()),
                                                       vendor.empty() ? nullptr : vendor.data()));
}

uint32_t PersistentStorage::RegisterKey(IUnknown* key, uint32_t type, const TSM_UUID& uuid, uint32_t parentType,
                                        const TSM_UUID& parent) {
  if (!key) return TSP_E_BAD_PARAMETER;
  if (type != kUserStorage && type != kSystemStorage) return TSP_E_BAD_PARAMETER;
  if (type == kSystemStorage && !IsSmk(parent) && parentType != kSystemStorage) return TSP_E_INTERNAL_ERROR;
  if (type == kUserStorage && CheckRegistered(uuid, kUserStorage, false) == TSP_SUCCESS) return tcm::TSP_E_PS_KEY_EXISTS;
  if (!IsSmk(parent)) {
    if (const uint32_t rc = CheckRegistered(parent, parentType, false)) return rc;
  }
  comkit::ComPtr<ITCPAAttrib> attrib;
  if (KeyAttrib(key, attrib) != TSP_SUCCESS) return TSP_E_BAD_PARAMETER;
  RegisteredKey record;
  {
    UINT32 size = 0;
    BYTE* bytes = nullptr;
    const HRESULT hr = attrib->GetAttribData(kKeyAttribBlob, kKeySubBlob, &size, &bytes);
    TaskMem owned{bytes};
    if (hr != S_OK || size == 0 || !bytes) return TSP_E_BAD_PARAMETER;
    record.keyInfo.assign(bytes, bytes + size);
  }
  if (context_.GetKeyVendorData(key, record.vendorData) != TSP_SUCCESS) return TSP_E_BAD_PARAMETER;
  record.keyUUID = uuid;
  record.parentKeyUUID = parent;
  record.persistentStorageType = type;
  record.persistentStorageTypeParent = parentType;
  if (const uint32_t rc = type == kUserStorage ? RegisterUserKey(record) : RegisterSystemKey(record)) return rc;
  const HRESULT hr =
      attrib->SetAttribUint32(kKeyAttribStorageState, 0, type == kUserStorage ? kStateUserRegistered : kStateSystemRegistered);
  return static_cast<uint32_t>(hr);
}

uint32_t PersistentStorage::UnregisterKey(uint32_t type, const TSM_UUID& uuid, comkit::ComPtr<IUnknown>& key) {
  if (type != kUserStorage && type != kSystemStorage) return TSP_E_BAD_PARAMETER;
  if (const uint32_t rc = CheckRegistered(uuid, type, false)) return rc;
  RegisteredKey removed;
  if (type == kUserStorage) {
    if (!userFile_) return TSP_E_INTERNAL_ERROR;
    // Refused while a key of the file names it as parent; the first ITEM of the UUID (the one
    // every lookup finds) is the one removed, as in the machine file.
    if (const uint32_t rc = userFile_->Unregister(uuid, removed)) return FromStore(rc, TSP_E_FAIL);
  } else {
    if (const uint32_t rc = ReadSystemRecord(uuid, removed)) return rc;
    comkit::ComPtr<ITCSKeyManage> manage;
    if (const uint32_t rc = context_.KeyManage(manage)) return rc;
    if (const HRESULT hr = manage->Tcs_UnregisterKey(uuid)) return static_cast<uint32_t>(hr);
  }
  if (comkit::ComPtr<IUnknown> own = context_.FindKeyObject(uuid)) {
    comkit::ComPtr<ITCPAAttrib> attrib;
    if (KeyAttrib(own.Get(), attrib) != TSP_SUCCESS) return TSP_E_INTERNAL_ERROR;
    if (const HRESULT hr = attrib->SetAttribUint32(kKeyAttribStorageState, 0, kStateUnregistered))
      return static_cast<uint32_t>(hr);
    key = std::move(own);
    return TSP_SUCCESS;
  }
  return FillKeyObjectFromRecord(removed, kStateUnregistered, key);
}

// ---- loading -----------------------------------------------------------------------------------

// Each key of the chain is loaded under the one before it (nearest the root first), from its own
// registration: its own storage type, and its own authorisation-data usage from its blob. A key of
// the chain that this context holds loaded already is used as it is. The storage-master-key object
// the walk starts from, and the requested key's object when this call made it and could not load
// it, are closed again: a context that lives for days must not collect one per call.
uint32_t PersistentStorage::LoadKeyByUUID(uint32_t type, const TSM_UUID& uuid, comkit::ComPtr<IUnknown>& key) {
  const bool heldBefore = static_cast<bool>(context_.FindKeyObject(uuid));
  {
    comkit::ComPtr<IUnknown> probe;
    if (GetKeyByUUID(type, uuid, probe) != TSP_SUCCESS) return tcm::TSP_E_PS_KEY_NOTFOUND;
    if (ReportsLoaded(probe.Get())) {
      key = std::move(probe);
      return TSP_SUCCESS;
    }
  }
  uint32_t rc = LoadChain(type, uuid, key);
  if (rc != TSP_SUCCESS && !heldBefore) {
    if (comkit::ComPtr<IUnknown> made = context_.FindKeyObject(uuid))
      if (!ReportsLoaded(made.Get())) context_.CloseKeyObject(made.Detach());
  }
  return rc;
}

uint32_t PersistentStorage::LoadChain(uint32_t type, const TSM_UUID& uuid, comkit::ComPtr<IUnknown>& key) {
  KeyInfoList chain;
  if (const uint32_t rc = GetRegisteredKeysByUUID(type, &uuid, chain)) return rc;
  comkit::ComPtr<IUnknown> smk;
  if (const uint32_t rc = context_.CreateKeyObject(kKeyInitSmk, smk)) return rc;
  comkit::ComPtr<IUnknown> loaded;
  const uint32_t rc = LoadUnder(chain, smk, loaded);
  if (rc == TSP_SUCCESS && loaded.Get() == smk.Get()) {
    key = std::move(loaded);  // an empty chain: the walk's start is the answer
    return rc;
  }
  context_.CloseKeyObject(smk.Detach());
  if (rc == TSP_SUCCESS) key = std::move(loaded);
  return rc;
}

uint32_t PersistentStorage::LoadUnder(const KeyInfoList& chain, comkit::ComPtr<IUnknown> parent,
                                      comkit::ComPtr<IUnknown>& key) {
  const auto& records = chain.Records();
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    comkit::ComPtr<IUnknown> next;
    if (const uint32_t rc = GetKeyByUUID(it->persistentStorageType, it->keyUUID, next)) return rc;
    if (!ReportsLoaded(next.Get())) {
      if (const uint32_t rc = context_.LoadKey(next.Get(), parent.Get())) return rc;
    }
    parent = std::move(next);
  }
  key = std::move(parent);
  return TSP_SUCCESS;
}

}  // namespace provhub
