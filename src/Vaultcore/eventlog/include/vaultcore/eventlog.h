// The PCR event log of the core service: in memory only, one list per PCR, events numbered by
// their position in their PCR's list from 0. Nothing removes a logged event; the log lives as
// long as the process (a clearing of the key cache does not touch it).
//
// The log has no lock: the owner serialises calls (the key cache's call lock is the one the
// core service holds around every client call).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tcm/bytes.h"
#include "vaultcore/records.h"

namespace vaultcore {

// An event as the log keeps it and hands it out (a deep copy every time).
struct PcrEvent {
  tdTSM_VERSION versionInfo{};
  uint32_t pcrIndex = 0;
  uint32_t eventType = 0;
  tcm::Bytes pcrValue;
  tcm::Bytes event;
};

// An event as a caller gives it: lengths and pointers exactly as they arrived.
struct PcrEventView {
  tdTSM_VERSION versionInfo{};
  uint32_t pcrIndex = 0;
  uint32_t eventType = 0;
  uint32_t pcrValueLength = 0;
  const uint8_t* pcrValue = nullptr;
  uint32_t eventLength = 0;
  const uint8_t* event = nullptr;
};

class PcrEventLog {
 public:
  static constexpr uint32_t kPcrCount = 24;
  // Bounds on what one process logs; past them Log answers TCS_E_OUTOFMEMORY (the log is full).
  static constexpr size_t kMaxEventsPerPcr = 4096;
  static constexpr size_t kMaxLoggedBytes = 16u << 20;
  // Bounds on one event; larger ones are refused with TCS_E_BAD_PARAMETER.
  static constexpr uint32_t kMaxPcrValueLength = 256;
  static constexpr uint32_t kMaxEventLength = 64u << 10;

  // Copies the event and gives its number (the PCR's count before it). TCS_E_BAD_PARAMETER for
  // a PCR index of 24 or more, a length above its bound, or a length without its bytes;
  // TCS_E_OUTOFMEMORY when the log is full or memory runs out. Nothing is logged on failure.
  uint32_t Log(const PcrEventView& event, uint32_t& number);

  // Events of one PCR. TCS_E_BAD_PARAMETER for a PCR index of 24 or more.
  uint32_t Count(uint32_t pcrIndex, uint32_t& count) const;
  // Event `number` of a PCR; TCS_E_BAD_PARAMETER when the index or the number is out of range.
  uint32_t Get(uint32_t pcrIndex, uint32_t number, PcrEvent& out) const;
  // Events `first` onward of a PCR: `count` is cut to what there is (it cannot wrap).
  // TCS_E_BAD_PARAMETER when the index is out of range or `first` is not below the PCR's count.
  uint32_t GetByPcr(uint32_t pcrIndex, uint32_t first, uint32_t& count, std::vector<PcrEvent>& out) const;
  // The whole log: PCR 0's events in logged order, then PCR 1's, up to PCR 23.
  uint32_t GetAll(std::vector<PcrEvent>& out) const;

  size_t TotalCount() const;
  // Only for a fresh start of the process's stores.
  void Clear();

 private:
  std::array<std::vector<PcrEvent>, kPcrCount> pcrs_;
  size_t loggedBytes_ = 0;
};

}  // namespace vaultcore
