// The context's persistent storage of keys: registering a key under a UUID in user storage (the
// user's file, through the same store as the core service's machine file) or in system storage
// (the core service's file, through ITCSKeyManage), finding a registered key by UUID or public key
// as a key object, listing a key's registered ancestors, and loading a key with its ancestors.
//
// The user file's store holds its cross-process lock across each read-modify-write and replaces
// the file atomically, so a registration of one process never undoes one of another; a change
// whose wait for the lock passes its bound is refused with TSP_E_FAIL and writes nothing.
//
// What the storage needs of its context and of key objects goes through StorageContext: the
// context implements it, and the tests put stand-ins in its place.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "Provhub.h"
#include "Vaultcore.h"
#include "comkit/com_ptr.h"
#include "tcm/bytes.h"
#include "vaultcore/keyreg.h"

namespace provhub {

constexpr uint32_t kUserStorage = 1;
constexpr uint32_t kSystemStorage = 2;

// A key object's storage state (key attribute 0x180).
constexpr uint32_t kKeyAttribStorageState = 0x180;
constexpr uint32_t kStateUserRegistered = 0x02000000;
constexpr uint32_t kStateSystemRegistered = 0x04000000;
constexpr uint32_t kStateUnregistered = 0x06000000;

// What the storage asks of the context that owns it and of key objects.
class StorageContext {
 public:
  virtual ~StorageContext() = default;
  // CreateObject for a key (type 10) with these init flags; the context's failure passed on.
  virtual uint32_t CreateKeyObject(uint32_t initFlags, comkit::ComPtr<IUnknown>& key) = 0;
  // CloseObject of a key created above that is not handed out; the caller's reference goes with
  // it (pass it detached).
  virtual void CloseKeyObject(IUnknown* key) = 0;
  // The context's own key object of this UUID (counted), or null.
  virtual comkit::ComPtr<IUnknown> FindKeyObject(const TSM_UUID& uuid) = 0;
  // The core service's key management: TSP_E_NO_CONNECTION without a core service,
  // TSP_E_INTERNAL_ERROR when it does not answer the interface.
  virtual uint32_t KeyManage(comkit::ComPtr<ITCSKeyManage>& out) = 0;
  // The key's registration record fields that have no ITCPAAttrib form (key UUID, parent UUID,
  // vendor data; ITCPAKey's data attributes 2, 3 and 5).
  virtual uint32_t SetKeyRegistration(IUnknown* key, const vaultcore::RegisteredKey& record) = 0;
  virtual uint32_t GetKeyVendorData(IUnknown* key, tcm::Bytes& vendorData) = 0;
  // ITCPAKey::LoadKey of `key` under `parent`.
  virtual uint32_t LoadKey(IUnknown* key, IUnknown* parent) = 0;
};

// Registration records handed to a caller: one task-memory array, each record's vendor data in a
// task-memory buffer of its own. Freed with the list unless handed out.
class KeyInfoList {
 public:
  KeyInfoList() = default;
  KeyInfoList(const KeyInfoList&) = delete;
  KeyInfoList& operator=(const KeyInfoList&) = delete;
  ~KeyInfoList();
  // Takes the record and its vendor data buffer.
  void Add(const TSM_KM_KEYINFO& info);
  const std::vector<TSM_KM_KEYINFO>& Records() const { return records_; }
  std::vector<TSM_KM_KEYINFO>& Edit() { return records_; }
  // Moves every record of `from` (with its vendor data) to the end of this list.
  void Append(KeyInfoList& from);
  // One task-memory array of the records for the caller, who then owns it and their vendor data.
  uint32_t HandOut(UINT32* count, TSM_KM_KEYINFO** records);

 private:
  std::vector<TSM_KM_KEYINFO> records_;
};

class PersistentStorage {
 public:
  // `userFile`: the user's registration store; null when the user's folder could not be found
  // (user storage then answers TSP_E_INTERNAL_ERROR).
  PersistentStorage(StorageContext& context, vaultcore::KeyRegistrationFile* userFile)
      : context_(context), userFile_(userFile) {}

  uint32_t LoadKeyByUUID(uint32_t type, const TSM_UUID& uuid, comkit::ComPtr<IUnknown>& key);
  uint32_t RegisterKey(IUnknown* key, uint32_t type, const TSM_UUID& uuid, uint32_t parentType,
                       const TSM_UUID& parent);
  uint32_t UnregisterKey(uint32_t type, const TSM_UUID& uuid, comkit::ComPtr<IUnknown>& key);
  uint32_t GetKeyByUUID(uint32_t type, const TSM_UUID& uuid, comkit::ComPtr<IUnknown>& key);
  uint32_t GetKeyByPublicInfo(uint32_t type, uint32_t algId, uint32_t length, const BYTE* publicInfo,
                              comkit::ComPtr<IUnknown>& key);
  uint32_t GetRegisteredKeysByUUID(uint32_t type, const TSM_UUID* uuid, KeyInfoList& out);

  // A key object set up from a registration: a new key from CreateObject (init flags 0) with the
  // record's key blob, authorisation-data usage, UUIDs and vendor data, and `storageState`.
  uint32_t FillKeyObjectFromRecord(const vaultcore::RegisteredKey& record, uint32_t storageState,
                                   comkit::ComPtr<IUnknown>& key);

 private:
  uint32_t CheckRegistered(const TSM_UUID& uuid, uint32_t type, bool asParent);
  // The registered chain of `uuid` loaded from a storage-master-key object made for the walk.
  uint32_t LoadChain(uint32_t type, const TSM_UUID& uuid, comkit::ComPtr<IUnknown>& key);
  uint32_t LoadUnder(const KeyInfoList& chain, comkit::ComPtr<IUnknown> parent, comkit::ComPtr<IUnknown>& key);
  uint32_t ReadUserRecord(const TSM_UUID& uuid, vaultcore::RegisteredKey& out);
  uint32_t ReadSystemRecord(const TSM_UUID& uuid, vaultcore::RegisteredKey& out);
  uint32_t ReadRecord(uint32_t type, const TSM_UUID& uuid, vaultcore::RegisteredKey& out);
  uint32_t AppendRecord(const vaultcore::RegisteredKey& record, KeyInfoList& out);
  uint32_t UserChain(const TSM_UUID& uuid, KeyInfoList& out);
  uint32_t SystemChain(const TSM_UUID* uuid, KeyInfoList& out);
  uint32_t FindSystemKeyByPublicInfo(uint32_t algId, uint32_t length, const BYTE* publicInfo,
                                     vaultcore::RegisteredKey& out);
  uint32_t KeyFromRecord(const vaultcore::RegisteredKey& record, uint32_t storageState,
                         comkit::ComPtr<IUnknown>& key);
  uint32_t RegisterUserKey(const vaultcore::RegisteredKey& record);
  uint32_t RegisterSystemKey(const vaultcore::RegisteredKey& record);

  StorageContext& context_;
  vaultcore::KeyRegistrationFile* userFile_;
};

// The record's key blob's authorisation-data usage (byte 10): 1 when it is 1, else 0.
uint8_t AuthDataUsageOf(const tcm::Bytes& keyBlob);

}  // namespace provhub
