// The pass-through request handler (the endpoint's handler until the driver's core replaces it)
// and the fault decorator in front of the engine, in process: control codes and their
// localities, buffer sizes, refused localities, a silent chip, and the power path's commands.
#include <gtest/gtest.h>

#include "client.h"
#include "engine.h"
#include "faults.h"
#include "tcm/ioctl.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"

namespace simtest {
namespace {

using namespace tcm;
using tcmsim::Fault;
using tcmsim::IoCompletion;
using tcmsim::IoRequest;

class PassThroughTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(send(command(TCM_ORD_Startup, be16(1))).status, tcmsim::kStatusSuccess); }

  IoCompletion send(const Bytes& input, uint32_t code = IOCTL_TCM_TRANSMIT_SHORT, uint32_t capacity = 2048) {
    IoRequest rq;
    rq.code = code;
    rq.input = input;
    rq.outputCapacity = capacity;
    return handler.handle(rq);
  }
  Bytes pcr(uint32_t i) { return parseAnswer(send(command(TCM_ORD_PcrRead, be32(i))).output).body; }

  tcmsim::Engine engine{""};
  tcmsim::FaultPlan faults;
  tcmsim::FaultyEngine chip{engine, faults};
  tcmsim::PassThroughHandler handler{chip};
};

TEST_F(PassThroughTest, RequestsTheChipCannotTakeFailWithTheDriversStatus) {
  const Bytes extend = command(TCM_ORD_Extend, join({be32(16), Bytes(32, 3)}));
  const uint32_t kAfterTheTransmitCodes = IOCTL_TCM_TRANSMIT_L4_LONG + 4;
  struct Case {
    const char* what;
    uint32_t code;
    Bytes input;
    uint32_t capacity;
    Fault fault;
    uint32_t status;
  } cases[] = {
      {"not a transmit code", kAfterTheTransmitCodes, extend, 2048, Fault::None, tcmsim::kStatusInvalidDeviceRequest},
      {"input shorter than a header", IOCTL_TCM_TRANSMIT_SHORT, Bytes(extend.begin(), extend.begin() + 9), 2048,
       Fault::None, tcmsim::kStatusInvalidParameter},
      {"room for less than a header", IOCTL_TCM_TRANSMIT_SHORT, extend, 9, Fault::None, tcmsim::kStatusInvalidParameter},
      {"room for less than the answer", IOCTL_TCM_TRANSMIT_SHORT, extend, 41, Fault::None,
       tcmsim::kStatusBufferTooSmall},
      {"locality refused", IOCTL_TCM_TRANSMIT_SHORT, extend, 2048, Fault::RefuseLocality, tcmsim::kStatusIoDeviceError},
  };
  Bytes last = pcr(16);
  for (const Case& c : cases) {
    faults.arm(c.fault, 1);
    IoCompletion done = send(c.input, c.code, c.capacity);
    EXPECT_EQ(done.status, c.status) << c.what;
    EXPECT_TRUE(done.output.empty()) << c.what;
    faults.clear();
    // Only an answer too large for the caller comes from a command that ran.
    const Bytes now = pcr(16);
    EXPECT_EQ(now == last, c.status != tcmsim::kStatusBufferTooSmall) << c.what;
    last = now;
  }
  // Room for exactly the answer (header and the new PCR value) is enough.
  IoCompletion done = send(extend, IOCTL_TCM_TRANSMIT_SHORT, 42);
  EXPECT_EQ(done.status, tcmsim::kStatusSuccess);
  EXPECT_EQ(done.output.size(), 42u);
}

TEST_F(PassThroughTest, SilentChipGivesTheTimeOutAnswerAndGarbageComesThrough) {
  const Bytes read = command(TCM_ORD_PcrRead, be32(0));
  faults.arm(Fault::Timeout, 1);
  IoCompletion done = send(read);
  EXPECT_EQ(done.status, tcmsim::kStatusSuccess);
  EXPECT_EQ(done.output, (Bytes{0x00, 0xC4, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x09}));
  faults.arm(Fault::Garbage, 1);
  done = send(read);
  ASSERT_EQ(done.output.size(), 9u);
  EXPECT_EQ(Bytes(done.output.begin(), done.output.begin() + 2), (Bytes{0xDE, 0xAD}));
  EXPECT_EQ(parseAnswer(send(read).output).rc, 0u) << "each fault is used up";
}

// The code names the locality: an NV area written only from locality 1 takes the write through
// the locality 1 codes alone.
TEST_F(PassThroughTest, EachTransmitCodeCarriesItsLocality) {
  const Bytes info = join({be16(6), Bytes{1, 1}, be16(3), Bytes(3, 0), be16(3), Bytes(3, 0), Bytes(64, 0)});
  const Bytes writeInfo = join({be16(6), Bytes{1, 0x02}, be16(3), Bytes(3, 0), be16(3), Bytes(3, 0), Bytes(64, 0)});
  const Bytes pub = join({be16(0x18), be32(0x40), info, writeInfo, be16(0x17), be32(0), Bytes(3, 0), be32(4)});
  ASSERT_EQ(parseAnswer(send(command(TCM_ORD_NV_DefineOrReleaseSpace, join({pub, Bytes(32, 0)}))).output).rc, 0u);
  const Bytes write = command(TCM_ORD_NV_WriteValue, join({be32(0x40), be32(0), be32(1), Bytes{9}}));
  struct Case {
    uint32_t code;
    uint32_t rc;
  } cases[] = {
      {IOCTL_TCM_TRANSMIT_SHORT, TCM_BAD_LOCALITY},    {IOCTL_TCM_TRANSMIT_LONG, TCM_BAD_LOCALITY},
      {IOCTL_TCM_TRANSMIT_L2_SHORT, TCM_BAD_LOCALITY}, {IOCTL_TCM_TRANSMIT_L4_LONG, TCM_BAD_LOCALITY},
      {IOCTL_TCM_TRANSMIT_L1_SHORT, 0},                {IOCTL_TCM_TRANSMIT_L1_MEDIUM, 0},
      {IOCTL_TCM_TRANSMIT_L1_LONG, 0},
  };
  for (const Case& c : cases) {
    IoCompletion done = send(write, c.code);
    EXPECT_EQ(done.status, tcmsim::kStatusSuccess) << std::hex << c.code;
    EXPECT_EQ(parseAnswer(done.output).rc, c.rc) << std::hex << c.code;
  }
}

// Going to sleep saves the state and waking up restores it: the PCRs come back after a power cycle.
TEST_F(PassThroughTest, PowerPathSavesAndRestoresTheState) {
  ASSERT_EQ(parseAnswer(send(command(TCM_ORD_Extend, join({be32(5), Bytes(32, 8)}))).output).rc, 0u);
  const Bytes extended = pcr(5);
  ASSERT_NE(extended, Bytes(32, 0));
  handler.powerTransition(tcmsim::PowerState::Sleeping);
  engine.powerCycle();
  handler.powerTransition(tcmsim::PowerState::Working);
  EXPECT_EQ(pcr(5), extended);
  // Without the saved state the wake-up start finds nothing to restore.
  engine.powerCycle();
  handler.powerTransition(tcmsim::PowerState::Working);
  EXPECT_NE(parseAnswer(send(command(TCM_ORD_PcrRead, be32(5))).output).rc, 0u);
}

}  // namespace
}  // namespace simtest
