// The calls the benchmarks price the layers under the provider with: one GetRandom(16) sent
// through Chiplink from the caller's thread, the same command through the core service out of
// process, and an out-of-process call the service answers by doing nothing. Their difference is
// what carrying one chip command through COM and the core service costs.
#pragma once

#include <objbase.h>

#include <cstdint>
#include <cstring>

#include "Vaultcore.h"
#include "tcm/tddl.h"

namespace tcmtest {

// GetRandom of 16 bytes as the chip receives it: tag, size, ordinal, bytes asked for.
constexpr uint8_t kGetRandom16[14] = {0x00, 0xC1, 0, 0, 0, 0x0E, 0, 0, 0x80, 0x46, 0, 0, 0, 16};
// Its answer's size: header, the count, 16 bytes.
constexpr uint32_t kGetRandom16AnswerSize = 10 + 4 + 16;

// GetRandom(16) through Tddli_TransmitData from this thread; true when the chip answered
// success with 16 bytes (Chiplink hands back whole answers only, their size in their header).
inline bool ChiplinkGetRandom16() {
  uint8_t command[sizeof kGetRandom16];
  std::memcpy(command, kGetRandom16, sizeof command);
  uint8_t answer[2048];
  uint32_t capacity = sizeof answer;
  if (Tddli_TransmitData(command, sizeof command, answer, &capacity) != 0) return false;
  const uint32_t size = uint32_t(answer[2]) << 24 | uint32_t(answer[3]) << 16 | uint32_t(answer[4]) << 8 | answer[5];
  const uint32_t rc = uint32_t(answer[6]) << 24 | uint32_t(answer[7]) << 16 | uint32_t(answer[8]) << 8 | answer[9];
  return size == kGetRandom16AnswerSize && rc == 0;
}

// The core service's GetRandom(16) out of process; true when it handed back 16 bytes.
inline bool CoreGetRandom16(ITCSBase& base) {
  UINT32 want = 16;
  BYTE* random = nullptr;
  const bool good = base.Tcsip_GetRandom(&want, &random) == 0 && want == 16;
  CoTaskMemFree(random);
  return good;
}

// An out-of-process call the service answers by doing nothing (freeing no memory).
inline bool EmptyCoreCall(ITCSBase& base) { return base.Tcs_FreeMemory(nullptr) == 0; }

}  // namespace tcmtest
