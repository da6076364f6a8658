// The engine's framing, without the endpoint or the driver in front of it (the driver refuses a
// mismatched size itself, so only here does the chip's own check show): a command whose header
// size is not the number of bytes sent, or whose frame cannot hold its handles and sessions, is
// refused and does nothing.
#include <gtest/gtest.h>

#include "client.h"
#include "engine.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"

namespace simtest {
namespace {

using namespace tcm;

Bytes withSizeField(Bytes command, uint32_t size) {
  Bytes field = be32(size);
  std::copy(field.begin(), field.end(), command.begin() + 2);
  return command;
}

TEST(FramingTest, HeaderSizeOtherThanTheBytesSentIsRefused) {
  const Bytes startup = command(TCM_ORD_Startup, be16(1));
  ASSERT_EQ(startup.size(), 12u);
  const Bytes badParamSize = {0x00, 0xC4, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x19};
  struct Case {
    const char* what;
    Bytes sent;
  } cases[] = {
      {"size one short", withSizeField(startup, 11)},
      {"size one long", withSizeField(startup, 13)},
      {"size of the header alone", withSizeField(startup, 10)},
      {"size zero", withSizeField(startup, 0)},
      {"size all ones", withSizeField(startup, 0xFFFFFFFF)},
      {"one byte beyond the size", join({startup, Bytes{0x00}})},
      {"one byte short of the size", Bytes(startup.begin(), startup.end() - 1)},
      {"header cut in the size", Bytes(startup.begin(), startup.begin() + 5)},
  };
  tcmsim::Engine engine("");
  for (const Case& c : cases) EXPECT_EQ(engine.execute(0, c.sent), badParamSize) << c.what;
  // None of them started the chip: the well-formed Startup does, and only once.
  EXPECT_EQ(parseAnswer(engine.execute(0, startup)).rc, TCM_SUCCESS);
  EXPECT_EQ(parseAnswer(engine.execute(0, startup)).rc, TCM_INVALID_POSTINIT);
}

// A frame must hold what its tag and ordinal promise: no more session trailers than the command
// takes, and its handles as well as its trailers. Such frames are refused before the command
// runs (PCR 16 stays as it was).
TEST(FramingTest, FramesShortOfTheirHandlesOrWithTooManyTrailersAreRefused) {
  const Bytes trailer(36, 0x21), pcr16 = join({be32(16), Bytes(32, 7)});
  struct Case {
    const char* what;
    Bytes sent;
    uint32_t rc;
  } cases[] = {
      {"Extend takes no session", command(TCM_ORD_Extend, pcr16, {trailer}), TCM_BADTAG},
      {"Sign takes one session", command(TCM_ORD_Sign, join({be32(0x05000001), be32(0)}), {trailer, trailer}), TCM_BADTAG},
      {"Sign: two bytes where its handle goes", command(TCM_ORD_Sign, Bytes{0, 0}, {trailer}), TCM_BAD_PARAM_SIZE},
      {"Sign: no handle at all", command(TCM_ORD_Sign, {}, {trailer}), TCM_BAD_PARAM_SIZE},
      {"FlushSpecific: three bytes of its handle", command(TCM_ORD_FlushSpecific, Bytes{0, 0, 0}), TCM_BAD_PARAM_SIZE},
  };
  tcmsim::Engine engine("");
  ASSERT_EQ(parseAnswer(engine.execute(0, command(TCM_ORD_Startup, be16(1)))).rc, TCM_SUCCESS);
  const Bytes before = engine.execute(0, command(TCM_ORD_PcrRead, be32(16)));
  for (const Case& c : cases) {
    EXPECT_EQ(parseAnswer(engine.execute(0, c.sent)).rc, c.rc) << c.what;
    EXPECT_EQ(engine.execute(0, command(TCM_ORD_PcrRead, be32(16))), before) << c.what;
  }
}

}  // namespace
}  // namespace simtest
