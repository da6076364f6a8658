// The non-volatile area's public data as the NV object builds it for a define or a release and
// reads it back from the chip's NV-index capability, and the bounds of the object's reads and
// writes.
//
// Portable: no Windows headers.
//
//   tag 0x0018 | nvIndex | pcrInfoRead | pcrInfoWrite | tag 0x0017 | permissions |
//   bReadSTClear | bWriteSTClear | bWriteDefine | dataSize            (big-endian)
//
// A PCR info is tag | locality at creation | locality at release | creation selection (BE16 size
// and bytes) | release selection (same) | digest at creation (32) | digest at release (32).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tcm/bytes.h"

namespace provhub {

struct NvPcrInfo {
  uint8_t localityAtCreation = 1;
  uint8_t localityAtRelease = 1;
  tcm::Bytes creationSelection = tcm::Bytes(3, 0);
  tcm::Bytes releaseSelection = tcm::Bytes(3, 0);
  std::array<uint8_t, 32> digestAtCreation{};
  std::array<uint8_t, 32> digestAtRelease{};
};

struct NvPublic {
  static constexpr uint16_t kTag = 0x0018;
  static constexpr uint16_t kAttributesTag = 0x0017;
  static constexpr size_t kMaxPcrInfoSize = 100;  // selections of up to 14 bytes each
  static constexpr size_t kSelectionSize = 3;     // what the chip's answer must carry
  static constexpr uint32_t kMaxOffsetPlusLength = 815;

  uint32_t index = 0;
  NvPcrInfo read, write;
  uint32_t permissions = 1;
  uint8_t readStClear = 0, writeStClear = 0, writeDefine = 0;
  uint32_t dataSize = 0;
};

// The public data of a define (or, with data size 0, a release): the two PCR infos as the PCR
// composites give them (tdTCM_PCR_INFO records), the state bytes 0. A PCR info longer than
// kMaxPcrInfoSize or shorter than its fixed fields: TSP_E_BAD_PARAMETER.
uint32_t BuildNvPublic(uint32_t index, const tcm::Bytes& pcrInfoRead, const tcm::Bytes& pcrInfoWrite,
                       uint32_t permissions, uint32_t dataSize, tcm::Bytes& out);

// The chip's answer to the NV-index capability read into `out`: the whole answer must be one
// public data record for `expectedIndex` whose four selections are of 3 bytes; else TSP_E_FAIL
// and `out` unchanged. The tags are not checked.
uint32_t ParseNvPublic(const uint8_t* data, size_t size, uint32_t expectedIndex, NvPublic& out);

// Whether offset + length stays within the 815 bytes an area access may reach; the sum is
// taken in 64 bits, so no pair of 32-bit values wraps into range.
inline bool NvRangeAllowed(uint32_t offset, uint32_t length) {
  return uint64_t{offset} + length <= NvPublic::kMaxOffsetPlusLength;
}

// The defined flag after a read or write: set on success and on any failure but the chip's 2
// (no such index), cleared by 2.
inline bool NvDefinedAfterAccess(uint32_t result) { return result != 2; }

}  // namespace provhub
