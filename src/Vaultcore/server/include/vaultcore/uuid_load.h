// Pending loads by UUID: one record per requested key whose parent chain does not end at the
// storage master key after one step. Each call of Tcsip_LoadKeyByUUID adds the step for the next
// key up the chain (the caller's load-info record with the authorisation for loading that key, and
// the key's registered blob); when a step's key hangs directly below the storage master key, the
// steps are loaded from there down to the requested key and the record is dropped.
//
// Process-wide, emptied with the key cache (its clear hook). Callers hold the key cache's call
// lock while they touch the records.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "tcm/bytes.h"
#include "tcm/tcs_records.h"

namespace vaultcore {

struct tdUUIDLoadItem {
  tdTCS_LOADKEY_INFO loadInfo{};  // as the caller gave it: names this step's key and its parent
  uint32_t parentHandle = 0;      // TCS handle of the parent once known (TCM_KH_SMK as held)
  tcm::Bytes keyBlob;             // the key's registered blob

  tdUUIDLoadItem() = default;
  tdUUIDLoadItem(const tdUUIDLoadItem&) = default;
  tdUUIDLoadItem& operator=(const tdUUIDLoadItem&) = default;
  ~tdUUIDLoadItem() { SecureZeroMemory(&loadInfo.authData, sizeof loadInfo.authData); }
};

struct tdUUIDLoadInfo {
  tdTSM_UUID keyUUID{};
  std::vector<tdUUIDLoadItem> items;  // the requested key first, then up the chain
};

class UuidLoadRecords {
 public:
  // A chain may not be longer than this (a registration file edited into a circle ends here).
  static constexpr size_t kMaxSteps = 16;

  // The record of `uuid`, created with no steps when there is none.
  tdUUIDLoadInfo& FindOrAdd(const tdTSM_UUID& uuid);
  void Remove(const tdTSM_UUID& uuid);
  void Clear() { records_.clear(); }
  size_t size() const { return records_.size(); }

 private:
  std::vector<tdUUIDLoadInfo> records_;
};

}  // namespace vaultcore
