// Chiplink and the core service's command framing against the simulated chip, through the
// kernel driver's core: the bytes are checked in the simulator's command log.
#include "tcmtest/sim_control.h"

#include <gtest/gtest.h>

#include "tcm/ioctl.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"
#include "vaultcore/framing.h"

namespace {

tcm::Bytes Hex(const char* s) {
  tcm::Bytes b;
  EXPECT_TRUE(tcm::fromHex(s, b, true));
  return b;
}

// Adapts Tddli_TransmitData to the channel's const input pointer; the cast only drops const, so
// nothing here writes through it.
uint32_t Transmit(const uint8_t* c, uint32_t n, uint8_t* a, uint32_t* cap) {
  return Tddli_TransmitData(const_cast<uint8_t*>(c), n, a, cap);
}

class ChiplinkSim : public ::testing::Test {
 protected:
  // Each test starts with the device open and the chip started. The log is cleared last, so the
  // Startup command never shows up in a test's log.
  void SetUp() override {
    ASSERT_TRUE(sim.available()) << "TCM_SIM_DIR not set: run through ctest";
    ASSERT_EQ(Tddli_Open(), 0u);
    vaultcore::TcmRequest startup(tcm::TCM_ORD_Startup);
    startup.params().u16(1);
    vaultcore::TcmAnswer a;
    uint32_t rc = channel.Run(startup, a);
    // TCM_INVALID_POSTINIT is accepted as well as 0, so SetUp can run against a chip that has
    // already had Startup.
    ASSERT_TRUE(rc == 0 || rc == tcm::TCM_INVALID_POSTINIT) << rc;
    sim.clearLog();
  }
  void TearDown() override {
    // Clears any fault a test set but did not use up, so it cannot hit the next test's first
    // command.
    sim.run(tcmsim::ControlOp::ClearFaults);
    Tddli_Close();
  }
  tcmtest::SimControl sim;
  vaultcore::CommandChannel channel{Transmit};
};

TEST_F(ChiplinkSim, ExactRequestBytesReachTheChip) {
  vaultcore::TcmAnswer a;
  vaultcore::TcmRequest pp(tcm::TCM_ORD_PhysicalPresence);
  pp.params().u16(0x0020);
  EXPECT_EQ(channel.Run(pp, a), 0u);

  vaultcore::TcmRequest nv(tcm::TCM_ORD_NV_ReadValue);
  nv.params().u32(0x00ABCDEF).u32(0).u32(4);
  EXPECT_EQ(channel.Run(nv, a), tcm::TCM_BADINDEX) << "an unknown index answers 2";

  auto log = sim.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].code, tcm::IOCTL_TCM_TRANSMIT_SHORT);
  // Header traced: tag 00C1, size 0x0C = 12 bytes, ordinal 0x4000000A. That ordinal has a short
  // row in the ordinal table, which is why log[0].code is the short transmit code.
  EXPECT_EQ(log[0].request, Hex("00 C1 00 00 00 0C 40 00 00 0A 00 20"));
  // Size 0x16 = 22 bytes: a 10-byte header plus three u32 parameters (index, offset, length 4).
  EXPECT_EQ(log[1].request, Hex("00 C1 00 00 00 16 00 00 80 CF 00 AB CD EF 00 00 00 00 00 00 00 04"));
  EXPECT_EQ(log[1].answer, Hex("00 C4 00 00 00 0A 00 00 00 02"));
}

TEST_F(ChiplinkSim, RandomBytesComeBackMeasuredByTheirOwnSize) {
  vaultcore::TcmRequest r(tcm::TCM_ORD_GetRandom);
  r.params().u32(16);
  vaultcore::TcmAnswer a;
  ASSERT_EQ(channel.Run(r, a), 0u);
  tcm::Reader res = a.Results();
  tcm::Bytes random;
  ASSERT_TRUE(res.sized32(random));
  EXPECT_EQ(random.size(), 16u);
  EXPECT_TRUE(res.empty());
  auto log = sim.log();
  ASSERT_EQ(log.size(), 1u);
  // The answer is 30 bytes: a 10-byte header, the u32 count and the 16 random bytes. No padding
  // follows them.
  EXPECT_EQ(log[0].answer.size(), 10u + 4 + 16);
}

TEST_F(ChiplinkSim, StirRandomTravelsOnItsOwnRow) {
  vaultcore::TcmRequest r(tcm::TCM_ORD_StirRandom);
  r.params().u32(4).u32(0x01020304);
  vaultcore::TcmAnswer a;
  EXPECT_EQ(channel.Run(r, a), 0u);
  auto log = sim.log();
  ASSERT_EQ(log.size(), 1u);
  // The command carries ordinal 0x8047, whose own row in the table selects the short code.
  EXPECT_EQ(log[0].code, tcm::IOCTL_TCM_TRANSMIT_SHORT);
}

TEST_F(ChiplinkSim, ChipTimeOutIsAnAnswerWithReturnCode9) {
  ASSERT_TRUE(sim.setFault(tcmsim::Fault::Timeout, 1));
  uint8_t cmd[] = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x80, 0x46, 0x00, 0x00, 0x00, 0x08};
  uint8_t answer[2048] = {};
  uint32_t cap = sizeof answer;
  // The transport itself succeeds, so Tddli returns 0. The chip's failure shows only as return
  // code 9 in the answer, and cap keeps the caller's capacity.
  ASSERT_EQ(Tddli_TransmitData(cmd, sizeof cmd, answer, &cap), 0u);
  EXPECT_EQ(tcm::Bytes(answer, answer + 10), Hex("00 C4 00 00 00 0A 00 00 00 09"));
  EXPECT_EQ(cap, 2048u);
  // and the framing hands the 9 to its caller
  vaultcore::TcmRequest r(tcm::TCM_ORD_GetRandom);
  r.params().u32(8);
  ASSERT_TRUE(sim.setFault(tcmsim::Fault::Timeout, 1));
  vaultcore::TcmAnswer a;
  EXPECT_EQ(channel.Run(r, a), tcm::TCM_FAIL);
}

TEST_F(ChiplinkSim, GarbageAndDroppedConnectionsAreFailures) {
  uint8_t cmd[] = {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0E, 0x00, 0x00, 0x80, 0x46, 0x00, 0x00, 0x00, 0x08};
  uint8_t answer[2048] = {};
  uint32_t cap = sizeof answer;
  ASSERT_TRUE(sim.setFault(tcmsim::Fault::Garbage, 1));
  // A garbled frame and a dropped connection both surface as TDDL_E_FAIL, not as a chip return
  // code.
  EXPECT_EQ(Tddli_TransmitData(cmd, sizeof cmd, answer, &cap), tcm::TDDL_E_FAIL);
  ASSERT_TRUE(sim.setFault(tcmsim::Fault::DropConnection, 1));
  EXPECT_EQ(Tddli_TransmitData(cmd, sizeof cmd, answer, &cap), tcm::TDDL_E_FAIL);
  // after reopening the device works again
  EXPECT_EQ(Tddli_Close(), 0u);
  ASSERT_EQ(Tddli_Open(), 0u);
  EXPECT_EQ(Tddli_TransmitData(cmd, sizeof cmd, answer, &cap), 0u);
}

TEST_F(ChiplinkSim, DeviceStatusAndCapabilityComeFromTheChip) {
  uint32_t status = 99;
  EXPECT_EQ(Tddli_GetStatus(TDDL_DRIVER_STATUS, &status), 0u);
  EXPECT_EQ(status, TDDL_DRIVER_OK);
  EXPECT_EQ(Tddli_GetStatus(TDDL_DEVICE_STATUS, &status), 0u);
  EXPECT_EQ(status, TDDL_DEVICE_OK);

  // Manufacturer property: area 5, sub-capability 0x103, "KOLVA." in the chip's answer.
  uint8_t buf[64];
  uint32_t len = sizeof buf;
  ASSERT_EQ(Tddli_GetCapability(5, 0x103, buf, &len), 0u);
  ASSERT_GE(len, 4u);
  uint8_t tiny[1];
  uint32_t small = 1;
  // A buffer that is too small fails the call and reports the needed length in `small`, which must
  // equal the length the full call returned.
  EXPECT_EQ(Tddli_GetCapability(5, 0x103, tiny, &small), tcm::TDDL_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(small, len);
  // Area 1 is not a settable capability here, so SetCapability rejects it by tag before looking at
  // the missing buffer.
  EXPECT_EQ(Tddli_SetCapability(1, 1, nullptr, 0), tcm::TDDL_E_BADTAG);
}

}  // namespace
