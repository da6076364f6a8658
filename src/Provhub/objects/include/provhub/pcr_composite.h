// The state of a PCR composite object: which PCRs are selected for creation and for release,
// the expected 32-byte value of each PCR selected for release, and the locality at release; and
// the wire forms the commands take from it (the release selection, the PCR composite and its SM3
// digest, the tdTCM_PCR_INFO record).
//
// Portable: no Windows headers. The COM class is a thin wrapper that copies these results into
// COM task memory.
#pragma once

#include <array>
#include <cstdint>

#include "tcm/bytes.h"

namespace provhub {

class PcrComposite {
 public:
  static constexpr uint32_t kCapacity = 24;         // room: 24 PCRs, selections of 3 bytes
  static constexpr uint32_t kDefaultPcrCount = 24;  // without a configured count
  static constexpr size_t kValueSize = 32;
  static constexpr uint32_t kDirectionCreation = 1;
  static constexpr uint32_t kDirectionRelease = 2;
  static constexpr uint32_t kSelectorPcrInfo = 1000;    // GetStructure: tdTCM_PCR_INFO
  static constexpr uint32_t kSelectorComposite = 1024;  // GetStructure with flag 0: release composite
  static constexpr uint16_t kPcrInfoTag = 0x0006;
  static constexpr uint8_t kInitialLocality = 1;  // bit 0: locality 0

  using Value = std::array<uint8_t, kValueSize>;

  // `configuredCount` is the machine's PCR count (8, 16 or 24 on real platforms). Any other value
  // still gives selections of count / 8 whole bytes, never more than the room holds; the PCRs the
  // object accepts are exactly those that have a bit in the selection.
  explicit PcrComposite(uint32_t configuredCount = kDefaultPcrCount);

  // Number of PCRs the object accepts (a multiple of 8, at most kCapacity).
  uint32_t PcrCount() const { return selectionSize_ * 8u; }
  uint16_t SelectionSize() const { return selectionSize_; }

  // Index below the count, exactly 32 bytes, a buffer, and the PCR already selected for release.
  uint32_t SetPcrValue(uint32_t index, uint32_t length, const uint8_t* value);
  // The release value of a PCR selected for release (zero when never set).
  uint32_t GetPcrValue(uint32_t index, Value& out) const;
  // 0 to 4: stores bit 1 << locality as the locality at release.
  uint32_t SetLocality(uint32_t locality);
  // The locality at release as 0 to 4.
  uint32_t GetLocality(uint32_t& locality) const;
  // Direction 1 (creation) or 2 (release); selecting twice changes nothing, nothing deselects.
  uint32_t SelectPcr(uint32_t index, uint32_t direction);

  bool IsSelected(uint32_t index, uint32_t direction) const;
  uint8_t LocalityAtCreation() const { return localityAtCreation_; }
  uint8_t LocalityAtRelease() const { return localityAtRelease_; }

  // BE16(size) || selection bytes (the release selection).
  tcm::Bytes ReleaseSelection() const;
  // BE16(size) || selection || BE32(32 * selected) || the selected values in index order.
  tcm::Bytes ReleaseComposite() const;
  // The same with the creation selection; its values are all zero.
  tcm::Bytes CreationComposite() const;
  // SM3 of the release composite.
  Value CompositeDigest() const;
  // tdTCM_PCR_INFO: tag, both localities, both selections, both composite digests.
  tcm::Bytes PcrInfo() const;
  // Selector 1000: PcrInfo(); selector 1024 with flag 0: ReleaseComposite(); else
  // TSP_E_INTERNAL_ERROR.
  uint32_t GetStructure(uint32_t selector, uint32_t flag, tcm::Bytes& out) const;

 private:
  using Selection = std::array<uint8_t, kCapacity / 8>;
  struct Bank {
    Selection selection{};
    std::array<Value, kCapacity> values{};
  };

  bool ValidIndex(uint32_t index) const { return index < PcrCount(); }
  static bool BitSet(const Selection& s, uint32_t index);
  void WriteSelection(tcm::Writer& w, const Selection& s) const;
  tcm::Bytes Composite(const Bank& bank) const;
  const Bank* BankFor(uint32_t direction) const;  // null for a direction other than 1 or 2
  Bank* BankFor(uint32_t direction);

  uint16_t selectionSize_;
  Bank release_;
  Bank creation_;  // no operation writes its values: they stay zero
  uint8_t localityAtCreation_ = kInitialLocality;
  uint8_t localityAtRelease_ = kInitialLocality;
};

}  // namespace provhub
