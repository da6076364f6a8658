// Admlib.dll beside a Provcall.dll that lacks Tspi_TCM_GetStatus (its other 92 exports forward to
// a copy of the real library), against the core service and a fresh simulated chip: the library
// loads, the entry points that need the missing function answer -1, the others work.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "admlib_exports.h"
#include "stack_fixture.h"

namespace {

constexpr LONG kNoEntry = -1;

std::wstring MainBinDir() { return tcmtest::BinDir() + L"..\\"; }

class AdmlibPartialBinding : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(admlibtest::RegisterStack(MainBinDir())); }
  static void TearDownTestSuite() { EXPECT_TRUE(admlibtest::UnregisterStack(MainBinDir())); }
  void SetUp() override {
    ASSERT_TRUE(sim.available()) << "TCM_SIM_DIR not set: run through ctest";
    const std::string failure = admlibtest::FreshChip(sim, chip);
    ASSERT_TRUE(failure.empty()) << failure;
  }
  tcmtest::SimControl sim;
  vctest::ChipAdmin chip;
};

TEST_F(AdmlibPartialBinding, OnlyTheEntryPointsNeedingTheMissingFunctionAnswerMinusOne) {
  admlibtest::AdmlibExports admlib;
  ASSERT_TRUE(admlib.Complete());

  // Needs Tspi_TCM_GetStatus: the enabled query, and every step that checks the enabled state.
  UINT32 flag = 7;
  EXPECT_EQ(admlib.isEnabled(&flag), kNoEntry);
  EXPECT_EQ(flag, 7u);
  EXPECT_EQ(admlib.initialOwnerPassword(L"owner"), kNoEntry);
  EXPECT_EQ(admlib.enable(nullptr, 1), kNoEntry);

  // The library in this process is the stand-in (so the -1 above is the missing entry's).
  HMODULE provcall = GetModuleHandleA("Provcall.dll");
  ASSERT_NE(provcall, nullptr);
  EXPECT_EQ(GetProcAddress(provcall, "Tspi_TCM_GetStatus"), nullptr);
  EXPECT_NE(GetProcAddress(provcall, "Tspi_TCM_GetCapability"), nullptr);

  // The others reach the chip.
  EXPECT_EQ(admlib.isOwnered(&flag), 0);
  EXPECT_EQ(flag, 0u);
  TcmInfo info{};
  EXPECT_EQ(admlib.tsmInfo(&info), 0);
  EXPECT_EQ(std::wstring(info.manufacturer), L"corvane");
  EXPECT_EQ(admlib.chipsetInfo(&info), 0);
  EXPECT_EQ(std::wstring(info.manufacturer), L"corvane");
  BYTE buffer[256];
  UINT32 length = sizeof buffer;
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(admlib.selfTest(&length, buffer), 0);
  EXPECT_GT(length, 0u);
  bool selfTestSent = false;
  for (const tcmtest::LoggedRequest& e : sim.log())
    selfTestSent |= tcmtest::OrdinalOf(e.request) == tcm::TCM_ORD_SelfTestFull;
  EXPECT_TRUE(selfTestSent);
}

}  // namespace
