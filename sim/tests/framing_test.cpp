// The engine's framing, without the endpoint or the driver in front of it (the driver refuses a
// mismatched size itself, so only here does the chip's own check show): a command whose header
// size is not the number of bytes sent gets the bad-parameter-size answer and does nothing.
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

}  // namespace
}  // namespace simtest
