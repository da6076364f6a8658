// The chip's key slots around plain CryptoAPI use, under Wine against the simulated chip: rounds
// of client processes (a container made anew with a key pair, another opened and signed with,
// the process ending without releasing it) with the core service ending for idleness between
// them, and a core service killed while it holds keys. The chip's loaded keys are counted through
// its own handle list (TCM_GetCapability), on the test's own path to the chip; a key another user
// of the chip loaded must stay through all of it.
//
// TCM_KEYSLOT_ROUNDS sets the number of rounds (10 by default); with TCM_KEYSLOT_QUICK_END set,
// each round's core service is asked to end at once (the idle check the tests use for a fresh
// server) instead of after its idle time. The long measurement runs through both (see
// bench/run_keyslot_rounds.sh).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "chip_admin.h"
#include "tcm/result_codes.h"
#include "tcm/tddl.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/win_process.h"

namespace {

using tcm::Bytes;

int RoundsToRun() {
  const char* text = std::getenv("TCM_KEYSLOT_ROUNDS");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 10;
}

bool QuickEnd() { return std::getenv("TCM_KEYSLOT_QUICK_END") != nullptr; }

std::wstring RoundCommand(const std::wstring& args) {
  return L"\"" + tcmtest::BinDir() + L"keyslot_round.exe\" " + args;
}

class KeySlotsE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tcmtest::SimControl sim;
    ASSERT_TRUE(sim.available()) << "TCM_SIM_DIR not set: run through ctest";
    ASSERT_TRUE(tcmtest::RegisterCoreService());
    ASSERT_EQ(tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllRegisterServer"), S_OK);
    ASSERT_EQ(tcmtest::RunAndWait(L"regsvr32 /s \"" + tcmtest::BinDir() + L"Cryptmod.dll\""), 0u);
    ASSERT_EQ(Tddli_Open(), 0u);
    const uint32_t started = chip().Startup();
    ASSERT_TRUE(started == 0 || started == tcm::TCM_INVALID_POSTINIT) << started;
    chip().smkAuth = Bytes(32, 0);  // the well-known secret the provider uses
    ASSERT_TRUE(chip().EnsureOwner());
    // Another user of the chip, whose key the stack must never flush.
    stranger() = chip().LoadKey(chip().CreateKey());
    ASSERT_NE(stranger(), 0u);
    // The container the rounds sign with.
    ASSERT_EQ(tcmtest::RunAndWait(RoundCommand(L"round ks-signing ks-signing")), 0u);
    tcmtest::WaitForNoCoreService(60);
  }
  static void TearDownTestSuite() {
    Tddli_Close();
    tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllUnregisterServer");
    EXPECT_TRUE(tcmtest::UnregisterCoreService());
  }

  static vctest::ChipAdmin& chip() {
    static vctest::ChipAdmin admin;
    return admin;
  }
  static uint32_t& stranger() {
    static uint32_t handle = 0;
    return handle;
  }
  static std::vector<uint32_t> Loaded() {
    std::vector<uint32_t> out;
    EXPECT_TRUE(chip().LoadedKeys(out));
    std::sort(out.begin(), out.end());
    return out;
  }
  // The core service of the round has ended by itself (about 5 s after its last client), or at
  // once when asked to.
  static bool CoreServiceEnded() {
    if (QuickEnd()) tcmtest::EndIdleCoreService(60);
    tcmtest::WaitForNoCoreService(60);
    return tcmtest::ProcessesNamed(L"Vaultcore.exe").empty();
  }
};

TEST_F(KeySlotsE2E, RoundsWithTheCoreServiceEndingBetweenThemGiveEverySlotBack) {
  ASSERT_TRUE(CoreServiceEnded());
  const std::vector<uint32_t> before = Loaded();
  ASSERT_TRUE(std::count(before.begin(), before.end(), stranger()));
  const int rounds = RoundsToRun();
  for (int i = 1; i <= rounds; ++i) {
    ASSERT_EQ(tcmtest::RunAndWait(RoundCommand(L"round ks-new ks-signing")), 0u) << "round " << i;
    ASSERT_TRUE(CoreServiceEnded()) << "round " << i << ": the core service did not end";
    const std::vector<uint32_t> after = Loaded();
    ASSERT_EQ(after, before) << "round " << i << ": " << after.size() << " keys loaded, " << before.size()
                             << " before the first round";
    if (i % 50 == 0) std::printf("key slots: %zu loaded keys after round %d\n", after.size(), i);
  }
  std::printf("key slots: %zu loaded keys before and after %d rounds\n", before.size(), rounds);
}

// A core service killed while its client holds a key leaves that key in the chip; the next core
// service flushes it at its start, and nothing else.
TEST_F(KeySlotsE2E, KeysOfAKilledCoreServiceLeaveTheChipWhenTheNextOneStarts) {
  ASSERT_TRUE(CoreServiceEnded());
  const std::vector<uint32_t> before = Loaded();
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "keyslots-hold-ready");
  ASSERT_NE(ready, nullptr);
  HANDLE holder = tcmtest::Launch(RoundCommand(L"hold ks-signing keyslots-hold-ready"));
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0) << "the client opened the container";
  CloseHandle(ready);

  const std::vector<DWORD> servers = tcmtest::ProcessesNamed(L"Vaultcore.exe");
  ASSERT_EQ(servers.size(), 1u);
  HANDLE server = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, servers[0]);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(TerminateProcess(server, 1));
  WaitForSingleObject(server, 30000);
  CloseHandle(server);
  TerminateProcess(holder, 1);
  WaitForSingleObject(holder, 30000);
  CloseHandle(holder);
  const std::vector<uint32_t> left = Loaded();
  ASSERT_GT(left.size(), before.size()) << "the killed service's keys are still in the chip";

  ASSERT_EQ(tcmtest::RunAndWait(RoundCommand(L"round ks-new ks-signing")), 0u);
  ASSERT_TRUE(CoreServiceEnded());
  EXPECT_EQ(Loaded(), before);
}

}  // namespace
