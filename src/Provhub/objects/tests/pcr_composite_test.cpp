// The PCR composite object: selections, values, locality, and the wire forms checked byte for
// byte, with OpenSSL's SM3 for every digest.
#include "provhub/pcr_composite.h"

#include <gtest/gtest.h>

#include "provhub/provider_codes.h"
#include "sm3_reference.h"

namespace provhub {
namespace {

using provhub_test::OpenSslSm3;
using tcm::Bytes;

// These are the two direction values SelectPcr accepts. Other values, such as 0 or 3, are refused.
constexpr uint32_t kCreation = PcrComposite::kDirectionCreation;
constexpr uint32_t kRelease = PcrComposite::kDirectionRelease;

// Returns thirty-two bytes counting up from `first`, so Filled(0xA0) is A0, A1 … BF and each PCR
// value is recognisable inside a composite.
Bytes Filled(uint8_t first) {
  Bytes v(32);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies a fixed-size Value into Bytes so it can be compared with SM3 output.
Bytes ToBytes(const PcrComposite::Value& v) { return Bytes(v.begin(), v.end()); }

// BE16(3) || 00 00 00 || BE32(0): the composite of an empty selection with 24 PCRs.
const Bytes kEmptyComposite = {0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

TEST(ProvhubPcrComposite, ReleaseCompositeOfPcrs0And8IsSelectionValueSizeAndValuesWithTheirSm3) {
  PcrComposite pcrs;
  const Bytes a = Filled(0xA0), b = Filled(0x10);
  // PCR 8 is selected before PCR 0, yet the composite still lists values in index order.
  ASSERT_EQ(pcrs.SelectPcr(8, kRelease), TSP_SUCCESS);
  ASSERT_EQ(pcrs.SelectPcr(0, kRelease), TSP_SUCCESS);
  ASSERT_EQ(pcrs.SetPcrValue(0, 32, a.data()), TSP_SUCCESS);
  ASSERT_EQ(pcrs.SetPcrValue(8, 32, b.data()), TSP_SUCCESS);

  // The bytes are selection size 3, then mask 01 01 00, which sets bit 0 of byte 0 (PCR 0) and bit
  // 0 of byte 1 (PCR 8). Value size 0x40 is 2 × 32, followed by PCR 0's value a and then PCR 8's
  // value b.
  const Bytes expected = Concat({{0x00, 0x03}, {0x01, 0x01, 0x00}, {0x00, 0x00, 0x00, 0x40}, a, b});
  EXPECT_EQ(pcrs.ReleaseComposite(), expected);
  EXPECT_EQ(ToBytes(pcrs.CompositeDigest()), OpenSslSm3(expected));
  // ReleaseSelection is the composite's first five bytes: the size and mask without values.
  EXPECT_EQ(pcrs.ReleaseSelection(), (Bytes{0x00, 0x03, 0x01, 0x01, 0x00}));
}

TEST(ProvhubPcrComposite, FreshPcrInfoIs78BytesWithTwoDigestsOfTheEmptyComposite) {
  PcrComposite pcrs;
  const Bytes empty = OpenSslSm3(kEmptyComposite);
  // The layout is tag 6, creation locality 1, release locality 1 (bit 0, so locality 0), two empty
  // 3-byte selections and two SM3 digests of the empty composite: 4 + 5 + 5 + 32 + 32 = 78.
  const Bytes expected =
      Concat({{0x00, 0x06, 0x01, 0x01}, {0x00, 0x03, 0x00, 0x00, 0x00}, {0x00, 0x03, 0x00, 0x00, 0x00}, empty, empty});
  ASSERT_EQ(expected.size(), 78u);
  EXPECT_EQ(pcrs.PcrInfo(), expected);
}

TEST(ProvhubPcrComposite, SelectingOnlyForCreationLeavesTheReleaseDigestEmpty) {
  PcrComposite pcrs;
  ASSERT_EQ(pcrs.SelectPcr(2, kCreation), TSP_SUCCESS);
  // CompositeDigest follows the release side only, so a creation-only selection leaves it at the
  // empty composite's digest.
  EXPECT_EQ(ToBytes(pcrs.CompositeDigest()), OpenSslSm3(kEmptyComposite));
  // The creation side covers PCR 2 with a zero value.
  const Bytes creation = Concat({{0x00, 0x03, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20}, Bytes(32, 0)});
  EXPECT_EQ(pcrs.CreationComposite(), creation);
  const Bytes info = pcrs.PcrInfo();
  ASSERT_EQ(info.size(), 78u);
  // Bytes 4 to 13 hold the creation selection and then the release selection. The creation digest
  // starts at byte 14 and the release digest at byte 46.
  EXPECT_EQ(Bytes(info.begin() + 4, info.begin() + 14),
            (Bytes{0x00, 0x03, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Bytes(info.begin() + 14, info.begin() + 46), OpenSslSm3(creation));
  EXPECT_EQ(Bytes(info.begin() + 46, info.end()), OpenSslSm3(kEmptyComposite));
}

TEST(ProvhubPcrComposite, ValuesOnlyForPcrsSelectedForRelease) {
  PcrComposite pcrs;
  const Bytes v = Filled(1);
  PcrComposite::Value out{};
  // Setting or reading a value needs a release selection, and the calls still refuse after a
  // creation-only selection.
  EXPECT_EQ(pcrs.SetPcrValue(5, 32, v.data()), TSP_E_BAD_PARAMETER);
  EXPECT_EQ(pcrs.GetPcrValue(5, out), TSP_E_BAD_PARAMETER);
  ASSERT_EQ(pcrs.SelectPcr(5, kCreation), TSP_SUCCESS);
  EXPECT_EQ(pcrs.SetPcrValue(5, 32, v.data()), TSP_E_BAD_PARAMETER);  // creation is not release

  ASSERT_EQ(pcrs.SelectPcr(5, kRelease), TSP_SUCCESS);
  ASSERT_EQ(pcrs.GetPcrValue(5, out), TSP_SUCCESS);
  // A newly selected PCR reads back as 32 zero bytes.
  EXPECT_EQ(ToBytes(out), Bytes(32, 0));
  // Values must be exactly 32 bytes long and non-null.
  EXPECT_EQ(pcrs.SetPcrValue(5, 31, v.data()), TSP_E_BAD_PARAMETER);
  EXPECT_EQ(pcrs.SetPcrValue(5, 33, v.data()), TSP_E_BAD_PARAMETER);
  EXPECT_EQ(pcrs.SetPcrValue(5, 32, nullptr), TSP_E_BAD_PARAMETER);
  ASSERT_EQ(pcrs.SetPcrValue(5, 32, v.data()), TSP_SUCCESS);
  ASSERT_EQ(pcrs.GetPcrValue(5, out), TSP_SUCCESS);
  EXPECT_EQ(ToBytes(out), v);
}

TEST(ProvhubPcrComposite, SelectionRefusesBadIndexOrDirectionAndNeverCountsTwice) {
  PcrComposite pcrs;
  EXPECT_EQ(pcrs.SelectPcr(24, kRelease), TSP_E_BAD_PARAMETER);
  EXPECT_EQ(pcrs.SelectPcr(1, 0), TSP_E_BAD_PARAMETER);
  EXPECT_EQ(pcrs.SelectPcr(1, 3), TSP_E_BAD_PARAMETER);
  EXPECT_EQ(pcrs.ReleaseComposite(), kEmptyComposite);
  ASSERT_EQ(pcrs.SelectPcr(23, kRelease), TSP_SUCCESS);
  // Selecting PCR 23 twice leaves a single bit (0x80 in the third mask byte) and a single value,
  // so the value size is 0x20.
  ASSERT_EQ(pcrs.SelectPcr(23, kRelease), TSP_SUCCESS);
  EXPECT_EQ(pcrs.ReleaseComposite(), Concat({{0x00, 0x03, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x20}, Bytes(32, 0)}));
}

TEST(ProvhubPcrComposite, LocalityAtReleaseTable) {
  PcrComposite pcrs;
  // 99 is a marker the call must overwrite, and a fresh object reports locality 0.
  uint32_t locality = 99;
  ASSERT_EQ(pcrs.GetLocality(locality), TSP_SUCCESS);
  EXPECT_EQ(locality, 0u);
  // Each row gives the locality passed, the result and the stored release byte. Locality n is
  // stored as bit 1 << n for n from 0 to 4, while 5 and 0xFFFFFFFF are refused and keep the
  // previous bit.
  const struct {
    uint32_t value;
    uint32_t result;
    uint8_t storedBit;  // after the call
  } rows[] = {{4, TSP_SUCCESS, 0x10}, {3, TSP_SUCCESS, 0x08}, {5, TSP_E_BAD_PARAMETER, 0x08},
              {2, TSP_SUCCESS, 0x04}, {1, TSP_SUCCESS, 0x02}, {0xFFFFFFFF, TSP_E_BAD_PARAMETER, 0x02},
              {0, TSP_SUCCESS, 0x01}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.value);
    EXPECT_EQ(pcrs.SetLocality(r.value), r.result);
    EXPECT_EQ(pcrs.LocalityAtRelease(), r.storedBit);
    // SetLocality changes only the release side, so the creation locality stays 1.
    EXPECT_EQ(pcrs.LocalityAtCreation(), 1);
    ASSERT_EQ(pcrs.GetLocality(locality), TSP_SUCCESS);
    EXPECT_EQ(1u << locality, r.storedBit);
  }
  ASSERT_EQ(pcrs.SetLocality(3), TSP_SUCCESS);
  // Byte 3 of PcrInfo is the release locality, which is 0x08 for locality 3.
  EXPECT_EQ(pcrs.PcrInfo()[3], 0x08);
}

TEST(ProvhubPcrComposite, ConfiguredCountGivesWholeSelectionBytesWithinTheRoom) {
  // The configured count is rounded down to whole selection bytes and capped at 24: 12 gives 8, 7
  // gives 0, and both 32 and 0xFFFFFFFF give 24.
  const struct {
    uint32_t configured;
    uint32_t count;  // PCRs accepted
  } rows[] = {{8, 8}, {16, 16}, {24, 24}, {12, 8}, {7, 0}, {0, 0}, {32, 24}, {0xFFFFFFFF, 24}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.configured);
    PcrComposite pcrs(r.configured);
    EXPECT_EQ(pcrs.PcrCount(), r.count);
    const uint16_t size = static_cast<uint16_t>(r.count / 8);
    Bytes empty = {static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
    empty.insert(empty.end(), size, 0);
    EXPECT_EQ(pcrs.ReleaseSelection(), empty);
    // The first index past the count is refused, and the last index inside it is accepted.
    EXPECT_EQ(pcrs.SelectPcr(r.count, kRelease), TSP_E_BAD_PARAMETER);
    if (r.count > 0) {
      EXPECT_EQ(pcrs.SelectPcr(r.count - 1, kRelease), TSP_SUCCESS);
    }
    // PcrInfo is 72 fixed bytes plus both selection masks, so 24 PCRs give 78 bytes and 0 PCRs
    // give 72.
    EXPECT_EQ(pcrs.PcrInfo().size(), 72u + 2u * size);
  }
}

TEST(ProvhubPcrComposite, StructureSelectors) {
  PcrComposite pcrs;
  ASSERT_EQ(pcrs.SelectPcr(1, kRelease), TSP_SUCCESS);
  Bytes out;
  // With 1000, GetStructure returns PcrInfo whatever the second argument is. With 1024 only 0 is
  // accepted, which returns the release composite. The other pairs tried return
  // TSP_E_INTERNAL_ERROR.
  ASSERT_EQ(pcrs.GetStructure(1000, 7, out), TSP_SUCCESS);
  EXPECT_EQ(out, pcrs.PcrInfo());
  ASSERT_EQ(pcrs.GetStructure(1024, 0, out), TSP_SUCCESS);
  EXPECT_EQ(out, pcrs.ReleaseComposite());
  EXPECT_EQ(pcrs.GetStructure(1024, 1, out), TSP_E_INTERNAL_ERROR);
  EXPECT_EQ(pcrs.GetStructure(999, 0, out), TSP_E_INTERNAL_ERROR);
}

}  // namespace
}  // namespace provhub
