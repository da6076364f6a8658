/*
 * Keeps PCR events in memory, one vector per PCR, and hands out deep copies of them. Log validates
 * an incoming view and copies its two byte strings. It appends the event only if the per-PCR event
 * bound and the log-wide byte bound both allow it, and adds the event's bytes to loggedBytes_;
 * only Clear lowers that count. GetByPcr and GetAll build their result in a local and then move it
 * into the caller's output, so a failed allocation leaves that output as it was.
 */
#include "vaultcore/eventlog.h"

#include <new>

#include "tcm/result_codes.h"

namespace vaultcore {

namespace {

// Refuses a length above the bound, or a non-zero length without bytes. A zero length with a null
// pointer gives assign an empty range and yields an empty copy.
bool CopyChecked(const uint8_t* bytes, uint32_t length, uint32_t bound, tcm::Bytes& out) {
  if (length > bound || (length != 0 && bytes == nullptr)) return false;
  out.assign(bytes, bytes + length);
  return true;
}

}  // namespace

uint32_t PcrEventLog::Log(const PcrEventView& in, uint32_t& number) {
  if (in.pcrIndex >= kPcrCount) return tcm::TCS_E_BAD_PARAMETER;
  std::vector<PcrEvent>& list = pcrs_[in.pcrIndex];
  try {
    PcrEvent e;
    e.versionInfo = in.versionInfo;
    e.pcrIndex = in.pcrIndex;
    e.eventType = in.eventType;
    if (!CopyChecked(in.pcrValue, in.pcrValueLength, kMaxPcrValueLength, e.pcrValue) ||
        !CopyChecked(in.event, in.eventLength, kMaxEventLength, e.event)) {
      return tcm::TCS_E_BAD_PARAMETER;
    }
    const size_t bytes = e.pcrValue.size() + e.event.size();
    // The byte bound is tested against the room that is left, so the test cannot wrap while
    // loggedBytes_ stays within kMaxLoggedBytes; only the two byte strings count. Both tests come
    // after the copies, so a full log refuses with nothing changed.
    if (list.size() >= kMaxEventsPerPcr || bytes > kMaxLoggedBytes - loggedBytes_) return tcm::TCS_E_OUTOFMEMORY;
    list.push_back(std::move(e));
    loggedBytes_ += bytes;
  } catch (const std::bad_alloc&) {
    return tcm::TCS_E_OUTOFMEMORY;
  }
  // The new event is the last in its list, so its number is the count minus one: a PCR's third
  // event gets 2.
  number = static_cast<uint32_t>(list.size() - 1);
  return tcm::TCS_SUCCESS;
}

uint32_t PcrEventLog::Count(uint32_t pcrIndex, uint32_t& count) const {
  if (pcrIndex >= kPcrCount) return tcm::TCS_E_BAD_PARAMETER;
  count = static_cast<uint32_t>(pcrs_[pcrIndex].size());
  return tcm::TCS_SUCCESS;
}

uint32_t PcrEventLog::Get(uint32_t pcrIndex, uint32_t number, PcrEvent& out) const {
  if (pcrIndex >= kPcrCount || number >= pcrs_[pcrIndex].size()) return tcm::TCS_E_BAD_PARAMETER;
  try {
    out = pcrs_[pcrIndex][number];
  } catch (const std::bad_alloc&) {
    return tcm::TCS_E_OUTOFMEMORY;
  }
  return tcm::TCS_SUCCESS;
}

uint32_t PcrEventLog::GetByPcr(uint32_t pcrIndex, uint32_t first, uint32_t& count,
                               std::vector<PcrEvent>& out) const {
  if (pcrIndex >= kPcrCount || first >= pcrs_[pcrIndex].size()) return tcm::TCS_E_BAD_PARAMETER;
  const std::vector<PcrEvent>& list = pcrs_[pcrIndex];
  const size_t available = list.size() - first;  // no first + count: it could wrap
  // Cut to what remains: starting at event 1 of 3 and asking for 5 gives n = 2.
  const size_t n = count < available ? count : available;
  try {
    std::vector<PcrEvent> copy(list.begin() + first, list.begin() + first + n);
    out = std::move(copy);
  } catch (const std::bad_alloc&) {
    return tcm::TCS_E_OUTOFMEMORY;
  }
  count = static_cast<uint32_t>(n);
  return tcm::TCS_SUCCESS;
}

uint32_t PcrEventLog::GetAll(std::vector<PcrEvent>& out) const {
  try {
    std::vector<PcrEvent> all;
    all.reserve(TotalCount());
    for (const auto& list : pcrs_) all.insert(all.end(), list.begin(), list.end());
    out = std::move(all);
  } catch (const std::bad_alloc&) {
    return tcm::TCS_E_OUTOFMEMORY;
  }
  return tcm::TCS_SUCCESS;
}

size_t PcrEventLog::TotalCount() const {
  size_t n = 0;
  for (const auto& list : pcrs_) n += list.size();
  return n;
}

void PcrEventLog::Clear() {
  for (auto& list : pcrs_) list.clear();
  loggedBytes_ = 0;
}

}  // namespace vaultcore
