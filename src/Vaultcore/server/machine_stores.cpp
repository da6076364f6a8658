/*
 * Backs the service's machine-wide key storage and its PCR event log. MachineKeyStore owns one
 * KeyRegistrationFile, opened with an ANSI conversion of the wide path, and forwards registration,
 * lookup and enumeration to it. Stored records become RegisteredKeyInfo by parsing each key blob
 * for its authorisation usage. The event log is one process-wide PcrEventLog made on first use,
 * and the free functions convert between the callers' records and the log's own.
 */
#include "vaultcore/machine_stores.h"

#include <windows.h>

#include <cstring>

#include "tcm/result_codes.h"
#include "vaultcore/eventlog.h"
#include "vaultcore/keyreg.h"
#include "vaultcore/keyreg_info.h"
#include "vaultcore/serialize.h"
#include "vaultcore/taskmem.h"

namespace vaultcore {

namespace {

// The registration file's path in the ANSI code page, as the file layer takes it.
std::string AnsiPath(const std::wstring& path) {
  // An empty path skips both conversion calls and yields an empty string.
  if (path.empty()) return std::string();
  // With no output buffer the call only measures, so n is the byte count the text needs; because
  // the length is given explicitly, no terminator is counted.
  const int n = WideCharToMultiByte(CP_ACP, 0, path.c_str(), static_cast<int>(path.size()), nullptr, 0, nullptr, nullptr);
  // A failed measurement (n of 0 or less) gives an empty string instead of a negative size.
  std::string out(n > 0 ? n : 0, '\0');
  if (n > 0) WideCharToMultiByte(CP_ACP, 0, path.c_str(), static_cast<int>(path.size()), &out[0], n, nullptr, nullptr);
  return out;
}

// True only for a non-empty blob that deserialises as a SER_KEY structure; the parsed structure is
// freed at once, so nothing from the parse is kept.
bool ParsesAsKey(const tcm::Bytes& blob) {
  CSerialize serializer;
  void* record = nullptr;
  if (blob.empty() ||
      !serializer.Deserialize(SER_KEY, static_cast<uint32_t>(blob.size()), blob.data(), &record, true) || !record)
    return false;
  serializer.FreeStruct(SER_KEY, record);
  return true;
}

// authDataUsage is not part of the stored record, so the blob is parsed through ToKeyInfo to get
// it; on failure `out` is left untouched.
uint32_t ToInfo(const RegisteredKey& key, RegisteredKeyInfo& out) {
  tdTSM_KM_KEYINFO record{};
  const uint32_t rc = ToKeyInfo(key, record);  // parses the key blob for its authDataUsage
  if (rc != tcm::TCS_SUCCESS) return rc;
  // Only bAuthDataUsage is read from the temporary record, and vendor data comes from `key`, so
  // the record's vendor buffer is released here.
  TaskMemFree(record.rgbVendorData);
  out.keyUUID = key.keyUUID;
  out.parentKeyUUID = key.parentKeyUUID;
  out.authDataUsage = record.bAuthDataUsage;
  out.persistentStorageType = key.persistentStorageType;
  out.persistentStorageTypeParent = key.persistentStorageTypeParent;
  out.vendorData = key.vendorData;
  return tcm::TCS_SUCCESS;
}

// Results go into a temporary first and are moved into `out` only after every key converted, so a
// failure part way leaves `out` as it was.
uint32_t ToInfos(const std::vector<RegisteredKey>& keys, std::vector<RegisteredKeyInfo>& out) {
  std::vector<RegisteredKeyInfo> infos(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    const uint32_t rc = ToInfo(keys[i], infos[i]);
    if (rc != tcm::TCS_SUCCESS) return rc;
  }
  out = std::move(infos);
  return tcm::TCS_SUCCESS;
}

// A function-local static, built on first call and shared by every caller in the process; the
// language makes its first initialisation thread-safe.
PcrEventLog& EventLog() {
  static PcrEventLog log;
  return log;
}

void CopyOut(const PcrEvent& from, LoggedPcrEvent& to) {
  // The version bytes are copied raw, sized by the destination array.
  std::memcpy(to.version, &from.versionInfo, sizeof to.version);
  to.pcrIndex = from.pcrIndex;
  to.eventType = from.eventType;
  to.pcrValue = from.pcrValue;
  to.event = from.event;
}

void CopyOut(const std::vector<PcrEvent>& from, std::vector<LoggedPcrEvent>& to) {
  // assign resets every slot first, so nothing from an earlier content of `to` survives.
  to.assign(from.size(), LoggedPcrEvent{});
  for (size_t i = 0; i < from.size(); ++i) CopyOut(from[i], to[i]);
}

}  // namespace

bool IsSmkUuid(const tdTSM_UUID& uuid) { return UuidEqual(uuid, SmkUuid()); }
bool SameUuid(const tdTSM_UUID& a, const tdTSM_UUID& b) { return UuidEqual(a, b); }
std::string UuidText(const tdTSM_UUID& uuid) { return UuidToText(uuid); }

// ---- MachineKeyStore ------------------------------------------------------------------------------

MachineKeyStore::MachineKeyStore(const std::wstring& registrationFile)
    : file_(std::make_unique<KeyRegistrationFile>(AnsiPath(registrationFile))) {}

MachineKeyStore::~MachineKeyStore() = default;

std::string MachineKeyStore::Path() const { return file_->path(); }

uint32_t MachineKeyStore::EnsureExists() { return file_->EnsureExists(); }

uint32_t MachineKeyStore::Register(const tdTSM_UUID& parent, const tdTSM_UUID& key, const tcm::Bytes& keyBlob,
                                   const tcm::Bytes& vendorData) {
  // A blob that fails to deserialise as a key is rejected before the file is touched, so Register
  // never stores a blob this check refuses.
  if (!ParsesAsKey(keyBlob)) return tcm::TCS_E_BAD_PARAMETER;
  return file_->Register(parent, key, keyBlob, vendorData);
}

uint32_t MachineKeyStore::Unregister(const tdTSM_UUID& key) { return file_->Unregister(key); }

uint32_t MachineKeyStore::GetInfo(const tdTSM_UUID& key, RegisteredKeyInfo& out) const {
  RegisteredKey k;
  const uint32_t rc = file_->Get(key, k);
  // A lookup failure code passes through unchanged; otherwise the conversion can still fail if
  // ToKeyInfo rejects the stored blob.
  return rc != tcm::TCS_SUCCESS ? rc : ToInfo(k, out);
}

uint32_t MachineKeyStore::GetBlob(const tdTSM_UUID& key, tcm::Bytes& blob) const {
  RegisteredKey k;
  const uint32_t rc = file_->Get(key, k);
  // The record is local, so its blob is moved out instead of copied; `blob` is assigned only on
  // success.
  if (rc == tcm::TCS_SUCCESS) blob = std::move(k.keyInfo);
  return rc;
}

uint32_t MachineKeyStore::GetParent(const tdTSM_UUID& key, tdTSM_UUID& parent) const {
  RegisteredKey k;
  const uint32_t rc = file_->Get(key, k);
  if (rc == tcm::TCS_SUCCESS) parent = k.parentKeyUUID;
  return rc;
}

uint32_t MachineKeyStore::EnumerateAll(std::vector<RegisteredKeyInfo>& out) const {
  std::vector<RegisteredKey> keys;
  const uint32_t rc = file_->Enumerate(keys);
  return rc != tcm::TCS_SUCCESS ? rc : ToInfos(keys, out);
}

uint32_t MachineKeyStore::Hierarchy(const tdTSM_UUID& key, std::vector<RegisteredKeyInfo>& out) const {
  std::vector<RegisteredKey> keys;
  // Each record of the chain ParentChain returns is converted as in EnumerateAll, with the same
  // all-or-nothing effect on `out`.
  const uint32_t rc = file_->ParentChain(key, keys);
  return rc != tcm::TCS_SUCCESS ? rc : ToInfos(keys, out);
}

uint32_t MachineKeyStore::FindByPublicInfo(uint32_t algorithmID, const tcm::Bytes& publicKey,
                                           tcm::Bytes& keyBlob) const {
  return file_->FindByPublicInfo(algorithmID, publicKey, keyBlob);
}

// ---- the PCR event log ------------------------------------------------------------------------------

uint32_t LogPcrEvent(const PcrEventIn& event, uint32_t& number) {
  PcrEventView view;
  // The view keeps the caller's pointers and lengths rather than copies, so the event's buffers
  // must stay valid until Log returns.
  std::memcpy(&view.versionInfo, event.version, sizeof event.version);
  view.pcrIndex = event.pcrIndex;
  view.eventType = event.eventType;
  view.pcrValueLength = event.pcrValueLength;
  view.pcrValue = event.pcrValue;
  view.eventLength = event.eventLength;
  view.event = event.event;
  return EventLog().Log(view, number);
}

uint32_t CountPcrEvents(uint32_t pcrIndex, uint32_t& count) { return EventLog().Count(pcrIndex, count); }

uint32_t GetPcrEvent(uint32_t pcrIndex, uint32_t number, LoggedPcrEvent& out) {
  PcrEvent e;
  const uint32_t rc = EventLog().Get(pcrIndex, number, e);
  // `out` is written only when the lookup succeeded.
  if (rc == tcm::TCS_SUCCESS) CopyOut(e, out);
  return rc;
}

uint32_t GetPcrEvents(uint32_t pcrIndex, uint32_t first, uint32_t& count, std::vector<LoggedPcrEvent>& out) {
  std::vector<PcrEvent> events;
  // `count` goes to GetByPcr by reference, so it may come back changed; `out` changes only on
  // success.
  const uint32_t rc = EventLog().GetByPcr(pcrIndex, first, count, events);
  if (rc == tcm::TCS_SUCCESS) CopyOut(events, out);
  return rc;
}

uint32_t GetWholePcrEventLog(std::vector<LoggedPcrEvent>& out) {
  std::vector<PcrEvent> events;
  const uint32_t rc = EventLog().GetAll(events);
  if (rc == tcm::TCS_SUCCESS) CopyOut(events, out);
  return rc;
}

// Clear returns nothing, so this cannot report a failure.
void ClearPcrEventLog() { EventLog().Clear(); }

}  // namespace vaultcore
