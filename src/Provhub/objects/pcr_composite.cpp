/*
 * Keeps two PCR banks, creation and release, each a selection bitmap plus a value for each index,
 * and turns them into the byte forms the chip takes. SelectPcr sets selection bits, and
 * SetPcrValue fills values only for indices already selected for release. Composite writes a bank
 * as its selection, a value-length word and the selected values in index order. PcrInfo hashes
 * both composites with SM3 and packs the digests with the two locality bytes and both selections,
 * in the field order that ReadPcrInfo in the NV public reader expects. GetStructure hands out
 * either the PCR info or the release composite.
 */
#include "provhub/pcr_composite.h"

#include <algorithm>
#include <cstring>

#include "alg/sm3.h"
#include "provhub/provider_codes.h"

namespace provhub {

namespace {

constexpr uint32_t kMaxLocality = 4;

PcrComposite::Value Sm3(const tcm::Bytes& data) {
  PcrComposite::Value digest{};
  sm3_hash(data.data(), data.size(), digest.data());
  return digest;
}

}  // namespace

PcrComposite::PcrComposite(uint32_t configuredCount)
    : selectionSize_(static_cast<uint16_t>(std::min(configuredCount, kCapacity) / 8u)) {}

// Index 10 reads byte 1, bit 2.
bool PcrComposite::BitSet(const Selection& s, uint32_t index) { return (s[index / 8] >> (index & 7)) & 1u; }

const PcrComposite::Bank* PcrComposite::BankFor(uint32_t direction) const {
  if (direction == kDirectionCreation) return &creation_;
  if (direction == kDirectionRelease) return &release_;
  return nullptr;
}

PcrComposite::Bank* PcrComposite::BankFor(uint32_t direction) {
  // Shares the const lookup; any direction other than creation or release yields null.
  return const_cast<Bank*>(static_cast<const PcrComposite*>(this)->BankFor(direction));
}

bool PcrComposite::IsSelected(uint32_t index, uint32_t direction) const {
  const Bank* bank = BankFor(direction);
  return bank && ValidIndex(index) && BitSet(bank->selection, index);
}

uint32_t PcrComposite::SetPcrValue(uint32_t index, uint32_t length, const uint8_t* value) {
  // Only PCRs already selected for release take a value, so SelectPcr with kDirectionRelease must
  // come first.
  if (!value || length != kValueSize || !IsSelected(index, kDirectionRelease)) return TSP_E_BAD_PARAMETER;
  std::memcpy(release_.values[index].data(), value, kValueSize);
  return TSP_SUCCESS;
}

uint32_t PcrComposite::GetPcrValue(uint32_t index, Value& out) const {
  if (!IsSelected(index, kDirectionRelease)) return TSP_E_BAD_PARAMETER;
  out = release_.values[index];
  return TSP_SUCCESS;
}

uint32_t PcrComposite::SetLocality(uint32_t locality) {
  if (locality > kMaxLocality) return TSP_E_BAD_PARAMETER;
  // Stored as a one-hot mask, so locality 3 becomes 0x08.
  localityAtRelease_ = static_cast<uint8_t>(1u << locality);
  return TSP_SUCCESS;
}

uint32_t PcrComposite::GetLocality(uint32_t& locality) const {
  // Reverses SetLocality. A mask that is not exactly one of bits 0 to 4 gives bad parameter.
  for (uint32_t l = 0; l <= kMaxLocality; ++l) {
    if (localityAtRelease_ == (1u << l)) {
      locality = l;
      return TSP_SUCCESS;
    }
  }
  return TSP_E_BAD_PARAMETER;
}

uint32_t PcrComposite::SelectPcr(uint32_t index, uint32_t direction) {
  Bank* bank = BankFor(direction);
  if (!bank || !ValidIndex(index)) return TSP_E_BAD_PARAMETER;
  // ORing in the bit makes a repeated selection harmless; nothing here clears a bit.
  bank->selection[index / 8] = static_cast<uint8_t>(bank->selection[index / 8] | (1u << (index & 7)));
  return TSP_SUCCESS;
}

void PcrComposite::WriteSelection(tcm::Writer& w, const Selection& s) const {
  w.u16(selectionSize_).bytes(s.data(), selectionSize_);
}

tcm::Bytes PcrComposite::Composite(const Bank& bank) const {
  uint32_t selected = 0;
  // The value-length word written below is the selected count times kValueSize. For example, two
  // selected PCRs give 2 * kValueSize, followed by their two values.
  for (uint32_t i = 0; i < PcrCount(); ++i) selected += BitSet(bank.selection, i) ? 1u : 0u;
  tcm::Writer w;
  WriteSelection(w, bank.selection);
  w.u32(selected * static_cast<uint32_t>(kValueSize));
  for (uint32_t i = 0; i < PcrCount(); ++i) {
    if (BitSet(bank.selection, i)) w.bytes(bank.values[i].data(), kValueSize);
  }
  return w.take();
}

tcm::Bytes PcrComposite::ReleaseSelection() const {
  tcm::Writer w;
  WriteSelection(w, release_.selection);
  return w.take();
}

tcm::Bytes PcrComposite::ReleaseComposite() const { return Composite(release_); }

tcm::Bytes PcrComposite::CreationComposite() const { return Composite(creation_); }

PcrComposite::Value PcrComposite::CompositeDigest() const { return Sm3(ReleaseComposite()); }

tcm::Bytes PcrComposite::PcrInfo() const {
  // SetPcrValue writes only the release bank, so the creation digest covers whatever values the
  // creation bank already holds.
  const Value atCreation = Sm3(CreationComposite());
  const Value atRelease = Sm3(ReleaseComposite());
  tcm::Writer w;
  w.u16(kPcrInfoTag).u8(localityAtCreation_).u8(localityAtRelease_);
  WriteSelection(w, creation_.selection);
  WriteSelection(w, release_.selection);
  w.bytes(atCreation.data(), atCreation.size()).bytes(atRelease.data(), atRelease.size());
  return w.take();
}

uint32_t PcrComposite::GetStructure(uint32_t selector, uint32_t flag, tcm::Bytes& out) const {
  if (selector == kSelectorPcrInfo) {
    out = PcrInfo();
    return TSP_SUCCESS;
  }
  // The composite is returned only for flag 0; any other selector or flag is reported as an
  // internal error.
  if (selector == kSelectorComposite && flag == 0) {
    out = ReleaseComposite();
    return TSP_SUCCESS;
  }
  return TSP_E_INTERNAL_ERROR;
}

}  // namespace provhub
