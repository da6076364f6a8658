// ITCSEventManager: the process-wide PCR event log. Every event handed out is a deep copy in task
// memory (the record and both byte strings, null for an empty one) that the caller owns.
#include <cstring>

#include "comkit/com_error.h"
#include "vaultcore/core_service.h"
#include "vaultcore/taskmem.h"

namespace vaultcore {

using comkit::Guard;

namespace {

// Guard turns any exception thrown inside these methods into this code.
constexpr HRESULT kException = tcm::TCS_E_BAD_PARAMETER;
// Valid PCR indexes are 0 to 23; each method rejects 24 or more before the log is touched.
constexpr uint32_t kPcrCount = 24;

// Both pointers are nulled after freeing, so the record no longer names freed memory.
void FreeEventParts(TSM_PCR_EVENT& e) {
  TaskMemFree(e.rgbPcrValue);
  TaskMemFree(e.rgbEvent);
  e.rgbPcrValue = e.rgbEvent = nullptr;
}

// Only the first `count` records are freed part by part, then the array itself; a null array is
// ignored.
void FreeEvents(TSM_PCR_EVENT* events, size_t count) {
  if (!events) return;
  for (size_t i = 0; i < count; ++i) FreeEventParts(events[i]);
  TaskMemFree(events);
}

// A task-memory copy of `bytes`; null for none. False when memory runs out.
bool CopyToTaskMem(const tcm::Bytes& bytes, uint8_t*& out) {
  // `out` is set first so that an empty string gives a null pointer, matching the zero length
  // FillEvent stores for it.
  out = nullptr;
  if (bytes.empty()) return true;
  out = static_cast<uint8_t*>(TaskMemAlloc(bytes.size()));
  if (!out) return false;
  std::memcpy(out, bytes.data(), bytes.size());
  return true;
}

uint32_t FillEvent(const LoggedPcrEvent& in, TSM_PCR_EVENT& out) {
  // The record is built in a local and copied to `out` only on success, so a failed fill leaves
  // `out` untouched.
  TSM_PCR_EVENT e{};
  std::memcpy(&e.versionInfo, in.version, sizeof in.version);
  e.ulPcrIndex = in.pcrIndex;
  e.eventType = in.eventType;
  if (!CopyToTaskMem(in.pcrValue, e.rgbPcrValue) || !CopyToTaskMem(in.event, e.rgbEvent)) {
    // Frees whichever string was already copied. For example, if the PCR value copied but the
    // event allocation failed, rgbPcrValue is freed and rgbEvent is already null.
    FreeEventParts(e);
    return tcm::TCS_E_OUTOFMEMORY;
  }
  e.ulPcrValueLength = static_cast<uint32_t>(in.pcrValue.size());
  e.ulEventLength = static_cast<uint32_t>(in.event.size());
  out = e;
  return 0;
}

// One array of deep copies; on a failed allocation everything built so far is freed.
uint32_t BuildEvents(const std::vector<LoggedPcrEvent>& events, TSM_PCR_EVENT*& out) {
  out = nullptr;
  if (events.empty()) return 0;
  auto* array = static_cast<TSM_PCR_EVENT*>(TaskMemAlloc(events.size() * sizeof(TSM_PCR_EVENT)));
  if (!array) return tcm::TCS_E_OUTOFMEMORY;
  for (size_t i = 0; i < events.size(); ++i) {
    // When record i fails, FillEvent has already freed its own parts, so only records 0 to i-1 are
    // complete. If i is 2, records 0 and 1 are freed, then the array.
    if (FillEvent(events[i], array[i])) {
      FreeEvents(array, i);
      return tcm::TCS_E_OUTOFMEMORY;
    }
  }
  out = array;
  return 0;
}

// The log shares the key cache's call lock, so log calls are serialised with key cache calls of
// every client object.
std::unique_lock<std::mutex> LockStores() { return Stores().keyCache.LockForCall(); }

}  // namespace

STDMETHODIMP CTcmCoreService::Tcs_LogPcrEvent(TSM_PCR_EVENT Event, UINT32* pNumber) {
  return Guard(kException, [&]() -> HRESULT {
    if (!pNumber || Event.ulPcrIndex >= kPcrCount) return tcm::TCS_E_BAD_PARAMETER;
    PcrEventIn in;
    std::memcpy(in.version, &Event.versionInfo, sizeof in.version);
    in.pcrIndex = Event.ulPcrIndex;
    in.eventType = Event.eventType;
    in.pcrValueLength = Event.ulPcrValueLength;
    in.pcrValue = Event.rgbPcrValue;
    in.eventLength = Event.ulEventLength;
    in.event = Event.rgbEvent;
    // LogPcrEvent reads the caller's byte strings while the lock is held.
    auto lock = LockStores();
    uint32_t number = 0;
    const uint32_t rc = LogPcrEvent(in, number);
    // *pNumber is written only on success.
    if (rc == 0) *pNumber = number;
    return rc;
  });
}

STDMETHODIMP CTcmCoreService::Tcs_GetPcrEvent(UINT32 PcrIndex, UINT32* pNumber, TSM_PCR_EVENT** ppEvent) {
  return Guard(kException, [&]() -> HRESULT {
    if (!pNumber || PcrIndex >= kPcrCount) return tcm::TCS_E_BAD_PARAMETER;
    auto lock = LockStores();
    // With a null ppEvent the call only counts: *pNumber receives the PCR's event count and is not
    // read as an event number.
    if (!ppEvent) {
      uint32_t count = 0;
      const uint32_t rc = CountPcrEvents(PcrIndex, count);
      if (rc == 0) *pNumber = count;
      return rc;
    }
    LoggedPcrEvent event;
    uint32_t rc = GetPcrEvent(PcrIndex, *pNumber, event);
    if (rc) return rc;
    // `event` is a copy, so the lock is released before the task-memory allocations.
    lock.unlock();
    auto* out = static_cast<TSM_PCR_EVENT*>(TaskMemAlloc(sizeof(TSM_PCR_EVENT)));
    if (!out) return tcm::TCS_E_OUTOFMEMORY;
    rc = FillEvent(event, *out);
    if (rc) {
      TaskMemFree(out);
      return rc;
    }
    *ppEvent = out;  // what it held is the caller's (or the marshaller's) to free
    return 0;
  });
}

STDMETHODIMP CTcmCoreService::Tcs_GetPcrEventByPcr(UINT32 PcrIndex, UINT32 FirstEvent, UINT32* pEventCount,
                                                   TSM_PCR_EVENT** ppEvents) {
  return Guard(kException, [&]() -> HRESULT {
    if (!pEventCount || !ppEvents || PcrIndex >= kPcrCount) return tcm::TCS_E_BAD_PARAMETER;
    std::vector<LoggedPcrEvent> events;
    // On entry *pEventCount is the number of events asked for. On return it is the number actually
    // handed out, taken from events.size().
    uint32_t count = *pEventCount;
    {
      auto lock = LockStores();
      const uint32_t rc = GetPcrEvents(PcrIndex, FirstEvent, count, events);
      if (rc) return rc;
    }
    TSM_PCR_EVENT* out = nullptr;
    // An empty result gives a null array and a count of zero, with success.
    const uint32_t rc = BuildEvents(events, out);
    if (rc) return rc;
    *pEventCount = static_cast<UINT32>(events.size());
    *ppEvents = out;
    return 0;
  });
}

STDMETHODIMP CTcmCoreService::Tcs_GetPcrEventLog(UINT32* pEventCount, TSM_PCR_EVENT** ppEvents) {
  return Guard(kException, [&]() -> HRESULT {
    // The outputs are zeroed first, so a failure leaves a null array and a count of zero.
    if (!pEventCount || !ppEvents) return tcm::TCS_E_BAD_PARAMETER;
    *pEventCount = 0;
    *ppEvents = nullptr;
    std::vector<LoggedPcrEvent> events;
    {
      auto lock = LockStores();
      const uint32_t rc = GetWholePcrEventLog(events);
      if (rc) return rc;
    }
    TSM_PCR_EVENT* out = nullptr;
    const uint32_t rc = BuildEvents(events, out);
    if (rc) return rc;
    *pEventCount = static_cast<UINT32>(events.size());
    *ppEvents = out;
    return 0;
  });
}

}  // namespace vaultcore
