// The core service's view of two process-wide stores it does not own the formats of: the
// machine's key registration file and the PCR event log. This header is kept free of the type
// library's records and of the portable modules' records (the two define the same record names
// differently), so the COM methods can use it; what crosses it are plain values.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tcm/bytes.h"
#include "tcm/records.h"

namespace vaultcore {

class KeyRegistrationFile;

// One registered key as the key management methods hand it out.
struct RegisteredKeyInfo {
  tdTSM_UUID keyUUID{};
  tdTSM_UUID parentKeyUUID{};
  uint8_t authDataUsage = 0;
  uint32_t persistentStorageType = 0;
  uint32_t persistentStorageTypeParent = 0;
  tcm::Bytes vendorData;
};

bool IsSmkUuid(const tdTSM_UUID& uuid);
bool SameUuid(const tdTSM_UUID& a, const tdTSM_UUID& b);
std::string UuidText(const tdTSM_UUID& uuid);

// "TCSReg.dat" of one client object (its path comes from the object's settings). Result codes
// are the key management interface's own.
//
// The store takes the file's cross-process lock for every call: changes are refused (TCS_E_FAIL)
// when they cannot have it within its wait; reads and the existence check take it too, because on
// Windows a reader in another process that holds the file open while a writer replaces it makes
// the replacement fail, so a registration of one service process could be refused because another
// process was only reading. The store keeps the file parsed between calls and parses it again only
// when its bytes changed.
class MachineKeyStore {
 public:
  // Bounds on what a caller may register.
  static constexpr uint32_t kMaxKeyBlobSize = 4096;
  static constexpr uint32_t kMaxVendorDataSize = 4096;
  static constexpr uint32_t kMaxPublicKeySize = 1024;

  explicit MachineKeyStore(const std::wstring& registrationFile);
  ~MachineKeyStore();
  MachineKeyStore(const MachineKeyStore&) = delete;
  MachineKeyStore& operator=(const MachineKeyStore&) = delete;

  std::string Path() const;
  // Creates the folder and an empty file when the file cannot be opened.
  uint32_t EnsureExists();

  // TCS_E_BAD_PARAMETER for a key blob that does not parse as a key (nothing is written).
  uint32_t Register(const tdTSM_UUID& parent, const tdTSM_UUID& key, const tcm::Bytes& keyBlob,
                    const tcm::Bytes& vendorData);
  uint32_t Unregister(const tdTSM_UUID& key);
  uint32_t GetInfo(const tdTSM_UUID& key, RegisteredKeyInfo& out) const;
  uint32_t GetBlob(const tdTSM_UUID& key, tcm::Bytes& blob) const;
  uint32_t GetParent(const tdTSM_UUID& key, tdTSM_UUID& parent) const;
  // Every registered key in file order.
  uint32_t EnumerateAll(std::vector<RegisteredKeyInfo>& out) const;
  // The key, then its ancestors, without the storage master key.
  uint32_t Hierarchy(const tdTSM_UUID& key, std::vector<RegisteredKeyInfo>& out) const;
  uint32_t FindByPublicInfo(uint32_t algorithmID, const tcm::Bytes& publicKey, tcm::Bytes& keyBlob) const;

 private:
  std::unique_ptr<KeyRegistrationFile> file_;
};

// ---- the process-wide PCR event log -----------------------------------------------------------

// An event as a caller gives it (lengths and pointers as they arrived) or as the log hands it out
// (pointers into `pcrValue` / `event` of a LoggedPcrEvent).
struct PcrEventIn {
  uint8_t version[4] = {};
  uint32_t pcrIndex = 0;
  uint32_t eventType = 0;
  uint32_t pcrValueLength = 0;
  const uint8_t* pcrValue = nullptr;
  uint32_t eventLength = 0;
  const uint8_t* event = nullptr;
};

struct LoggedPcrEvent {
  uint8_t version[4] = {};
  uint32_t pcrIndex = 0;
  uint32_t eventType = 0;
  tcm::Bytes pcrValue;
  tcm::Bytes event;
};

// The callers hold the key cache's call lock around these (the log has no lock of its own).
uint32_t LogPcrEvent(const PcrEventIn& event, uint32_t& number);
uint32_t CountPcrEvents(uint32_t pcrIndex, uint32_t& count);
uint32_t GetPcrEvent(uint32_t pcrIndex, uint32_t number, LoggedPcrEvent& out);
uint32_t GetPcrEvents(uint32_t pcrIndex, uint32_t first, uint32_t& count, std::vector<LoggedPcrEvent>& out);
uint32_t GetWholePcrEventLog(std::vector<LoggedPcrEvent>& out);
void ClearPcrEventLog();

}  // namespace vaultcore
