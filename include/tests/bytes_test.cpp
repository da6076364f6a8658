/*
 * Tests the big-endian Writer and Reader: a full round trip, a Reader that fails a short read
 * without moving its cursor or touching the output, a size-limited Writer whose failure sticks,
 * length-prefixed child blocks, and strict hex parsing that accepts blanks and newlines only when
 * its third argument is true.
 */
#include "tcm/bytes.h"

#include <gtest/gtest.h>

using tcm::Bytes;
using tcm::Reader;
using tcm::Writer;

TEST(Bytes, WriterProducesBigEndianAndReaderReadsItBack) {
  Writer w;
  w.u8(0x01).u16(0x0203).u32(0x04050607).u64(0x08090A0B0C0D0E0FULL).sized32(Bytes{0xAA, 0xBB});
  ASSERT_TRUE(w.ok());
  // The hex is 01, 0203, 04050607, the eight u64 bytes, then sized32 writes the length 00000002
  // ahead of aa bb.
  EXPECT_EQ(tcm::toHex(w.data()), "0102030405060708090a0b0c0d0e0f00000002aabb");

  Reader r(w.data());
  uint8_t a;
  uint16_t b;
  uint32_t c;
  uint64_t d;
  Bytes e;
  ASSERT_TRUE(r.u8(a) && r.u16(b) && r.u32(c) && r.u64(d) && r.sized32(e));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0x0203);
  EXPECT_EQ(c, 0x04050607u);
  EXPECT_EQ(d, 0x08090A0B0C0D0E0FULL);
  EXPECT_EQ(e, (Bytes{0xAA, 0xBB}));
  EXPECT_TRUE(r.empty());
}

TEST(Bytes, ShortReadFailsAndLeavesCursor) {
  const Bytes in{0x00, 0x00, 0x00, 0x05, 0x01, 0x02};  // claims 5 bytes, has 2
  Reader r(in);
  Bytes out{0x77};
  EXPECT_FALSE(r.sized32(out));
  // sized32 reads the length 5, finds only 2 bytes after it and rolls back, so the cursor stays at
  // 0 and out keeps 0x77.
  EXPECT_EQ(r.offset(), 0u);
  EXPECT_EQ(out, Bytes{0x77});
  uint64_t v;
  EXPECT_FALSE(r.u64(v));
  uint32_t len;
  ASSERT_TRUE(r.u32(len));
  EXPECT_FALSE(r.skip(3));
  EXPECT_TRUE(r.skip(2));
  uint8_t x;
  EXPECT_FALSE(r.u8(x));
}

TEST(Bytes, WriterLimitFailsStickyAndNeverGrowsPastIt) {
  // With a limit of 6, the u32 and the u16 fill it exactly, and the u8 after them would make 7 and
  // fails.
  Writer w(6);
  w.u32(1).u16(2);
  EXPECT_TRUE(w.ok());
  w.u8(3);
  EXPECT_FALSE(w.ok());
  w.u8(4);  // ignored after failure
  EXPECT_EQ(w.size(), 6u);
}

TEST(Bytes, ChildLengthCoversItsContent) {
  Writer w;
  w.u16(0xC1).child32([](Writer& c) { c.u32(7).bytes(Bytes{1, 2, 3}); });
  // The bytes are 00c1, then the child length 00000007, which covers the 4-byte u32 and the 3 raw
  // bytes, then the content.
  EXPECT_EQ(tcm::toHex(w.data()), "00c10000000700000007010203");
}

TEST(Bytes, HexDecodingIsStrict) {
  Bytes out{9};
  EXPECT_TRUE(tcm::fromHex("00aBff", out));
  EXPECT_EQ(out, (Bytes{0x00, 0xAB, 0xFF}));
  for (const char* bad : {"0", "0g", "zz", "00 11", "0x00"}) {
    Bytes o{1};
    EXPECT_FALSE(tcm::fromHex(bad, o)) << bad;
    EXPECT_EQ(o, Bytes{1});
  }
  EXPECT_TRUE(tcm::fromHex("00 11\n22", out, true));
  EXPECT_EQ(out, (Bytes{0x00, 0x11, 0x22}));
}
