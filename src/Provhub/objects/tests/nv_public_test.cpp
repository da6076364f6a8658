// The NV area's public data: built as the chip reads it (the simulator's own define parser is the
// reference in the end-to-end tests; here the byte layout), read back with its checks, and the
// 64-bit range rule of reads and writes.
#include <gtest/gtest.h>

#include "provhub/nv_public.h"
#include "tcm/result_codes.h"

namespace {

using provhub::NvPublic;
using tcm::Bytes;

// A tdTCM_PCR_INFO with selections of `selection` bytes and recognisable digests.
Bytes PcrInfo(uint16_t selection, uint8_t fill) {
  // Builds 72 + 2 × `selection` bytes: tag 6, creation locality 1, release locality 2, an all-zero
  // creation selection, a `fill` release selection, a zero creation digest and a `fill` release
  // digest. A selection of 3 gives 78 bytes, 14 gives 100 and 15 gives 102.
  tcm::Writer w;
  w.u16(6).u8(1).u8(2).u16(selection).bytes(Bytes(selection, 0)).u16(selection).bytes(Bytes(selection, fill));
  w.bytes(Bytes(32, 0)).bytes(Bytes(32, fill));
  return w.data();
}

TEST(NvPublic, BuildsTheLayoutTheChipParses) {
  Bytes out;
  ASSERT_EQ(provhub::BuildNvPublic(0x00011000, PcrInfo(3, 0xAA), PcrInfo(3, 0xBB), 0x00040004, 64, out), 0u);
  // 175 = tag 2 + index 4 + two 78-byte PCR infos + tag 2 + permissions 4 + three state bytes +
  // data size 4.
  ASSERT_EQ(out.size(), 175u);
  tcm::Reader r(out);
  uint16_t tag = 0;
  uint32_t index = 0, permissions = 0, size = 0;
  Bytes read, write, state;
  // Both PCR infos use 3-byte selections, so each is read back as a fixed 78-byte block.
  ASSERT_TRUE(r.u16(tag) && r.u32(index) && r.bytes(read, 78) && r.bytes(write, 78));
  EXPECT_EQ(tag, 0x0018);
  EXPECT_EQ(index, 0x00011000u);
  EXPECT_EQ(read, PcrInfo(3, 0xAA));
  EXPECT_EQ(write, PcrInfo(3, 0xBB));
  // r.empty() proves nothing follows the data size.
  ASSERT_TRUE(r.u16(tag) && r.u32(permissions) && r.bytes(state, 3) && r.u32(size) && r.empty());
  EXPECT_EQ(tag, 0x0017);
  EXPECT_EQ(permissions, 0x00040004u);
  EXPECT_EQ(state, Bytes(3, 0));
  EXPECT_EQ(size, 64u);
}

TEST(NvPublic, RefusesPcrInfosItCannotHold) {
  Bytes out = {1, 2, 3};
  // A 102-byte read info and a 71-byte write info are both refused. On refusal `out` keeps its
  // earlier contents.
  EXPECT_EQ(provhub::BuildNvPublic(1, PcrInfo(15, 1), PcrInfo(3, 1), 1, 1, out), tcm::TSP_E_BAD_PARAMETER);
  EXPECT_EQ(provhub::BuildNvPublic(1, PcrInfo(3, 1), Bytes(71, 0), 1, 1, out), tcm::TSP_E_BAD_PARAMETER);
  EXPECT_EQ(out, (Bytes{1, 2, 3}));
  EXPECT_EQ(provhub::BuildNvPublic(1, PcrInfo(14, 1), PcrInfo(14, 1), 1, 1, out), 0u);  // 100 bytes each
}

TEST(NvPublic, ReadsBackWhatWasBuilt) {
  Bytes wire;
  ASSERT_EQ(provhub::BuildNvPublic(77, PcrInfo(3, 0xAA), PcrInfo(3, 0xBB), 0x20002, 815, wire), 0u);
  NvPublic p;
  // The index passed in must match the one in the wire, which is 77 on both sides here.
  ASSERT_EQ(provhub::ParseNvPublic(wire.data(), wire.size(), 77, p), 0u);
  EXPECT_EQ(p.index, 77u);
  EXPECT_EQ(p.permissions, 0x20002u);
  EXPECT_EQ(p.dataSize, 815u);
  // localityAtRelease comes from the fourth byte of the read info, which PcrInfo sets to 2.
  EXPECT_EQ(p.read.localityAtRelease, 2);
  EXPECT_EQ(p.write.releaseSelection, Bytes(3, 0xBB));
  EXPECT_EQ(Bytes(p.read.digestAtRelease.begin(), p.read.digestAtRelease.end()), Bytes(32, 0xAA));
}

TEST(NvPublic, AnAnswerThatDoesNotFitIsRefusedAndChangesNothing) {
  Bytes good, otherSelection;
  ASSERT_EQ(provhub::BuildNvPublic(77, PcrInfo(3, 1), PcrInfo(3, 2), 5, 9, good), 0u);
  ASSERT_EQ(provhub::BuildNvPublic(77, PcrInfo(3, 1), PcrInfo(2, 2), 5, 9, otherSelection), 0u);
  Bytes longer = good;
  longer.push_back(0);
  struct Case {
    const char* name;
    Bytes wire;
    uint32_t index;
  };
  const Case cases[] = {
      {"another index", good, 78},
      {"a selection of 2 bytes", otherSelection, 77},
      {"one byte short", Bytes(good.begin(), good.end() - 1), 77},
      {"one byte more", longer, 77},
      {"empty", {}, 77},
  };
  // Each case must fail with TSP_E_FAIL and leave a field set beforehand untouched, so a failed
  // parse never half-fills the caller's NvPublic. Two of these cases are accepted by
  // BuildNvPublic, yet parsing still refuses them: the 2-byte write selection and the index
  // mismatch.
  for (const Case& c : cases) {
    NvPublic p;
    p.permissions = 0x1234;
    EXPECT_EQ(provhub::ParseNvPublic(c.wire.data(), c.wire.size(), c.index, p), tcm::TSP_E_FAIL) << c.name;
    EXPECT_EQ(p.permissions, 0x1234u) << c.name;
  }
}

TEST(NvPublic, OffsetPlusLengthIsBoundedIn64Bits) {
  // The sum may reach 815 and no further: 800+15 and 0+815 pass, while 800+16 and 0+816 fail.
  EXPECT_TRUE(provhub::NvRangeAllowed(800, 15));
  EXPECT_FALSE(provhub::NvRangeAllowed(800, 16));
  EXPECT_TRUE(provhub::NvRangeAllowed(0, 815));
  EXPECT_FALSE(provhub::NvRangeAllowed(0, 816));
  // Sums that wrap in 32 bits into the allowed range.
  EXPECT_FALSE(provhub::NvRangeAllowed(0xFFFFFFFF, 1));
  // Each of these three sums is exactly 2^32, which is 0 in 32 bits, so only a 64-bit sum refuses
  // them.
  EXPECT_FALSE(provhub::NvRangeAllowed(16, 0xFFFFFFF0));
  EXPECT_FALSE(provhub::NvRangeAllowed(0x80000000, 0x80000000));
}

TEST(NvPublic, OnlyTheChipsNoSuchIndexClearsTheDefinedFlag) {
  EXPECT_TRUE(provhub::NvDefinedAfterAccess(0));
  // Of these results only 2 clears the flag. Success, 1 and an authorization failure all leave the
  // index counted as defined.
  EXPECT_FALSE(provhub::NvDefinedAfterAccess(2));
  EXPECT_TRUE(provhub::NvDefinedAfterAccess(1));
  EXPECT_TRUE(provhub::NvDefinedAfterAccess(tcm::TSP_E_AUTH_FAIL));
}

}  // namespace
