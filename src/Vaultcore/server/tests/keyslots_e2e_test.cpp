// The chip's key slots around plain CryptoAPI use, under Wine against the simulated chip: rounds
// of client processes (a container made anew with a key pair, another opened and signed with,
// both released, the process ending) with the core service ending for idleness between them, and
// a core service killed while its client holds a container open. The chip's loaded keys are counted through
// its own handle list (TCM_GetCapability), on the test's own path to the chip; a key another user
// of the chip loaded must stay through all of it.
//
// TCM_KEYSLOT_ROUNDS sets the number of rounds (20 by default); with TCM_KEYSLOT_QUICK_END set,
// each round's core service is asked to end at once (the idle check the tests use for a fresh
// server) instead of after its idle time. The long measurement runs through both (see
// bench/run_keyslot_rounds.sh).
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Vaultcore.h"
#include "chip_admin.h"
#include "comkit/com_ptr.h"
#include "tcm/ordinals.h"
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
  return n > 0 ? n : 20;
}

bool QuickEnd() { return std::getenv("TCM_KEYSLOT_QUICK_END") != nullptr; }

constexpr wchar_t kJournalKey[] = L"SOFTWARE\\KOLVA\\TSM\\TCS\\LoadedKeys";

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
  // The chip's current run: the nonce of TCM_ReadCurrentTicks (after tag, ticks and tick rate).
  static Bytes ChipRun() {
    const vctest::ChipAnswer a = chip().Call(tcm::TCM_ORD_ReadCurrentTicks, {});
    return a.rc == 0 && a.body.size() >= 12 + 32 ? Bytes(a.body.begin() + 12, a.body.begin() + 44) : Bytes();
  }
  // The core service's journal values: name -> data (the run, then chip handles as the chip sends them).
  static std::map<std::wstring, Bytes> Journal() {
    std::map<std::wstring, Bytes> out;
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kJournalKey, 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
      wchar_t name[128];
      BYTE data[512];
      DWORD n = 128, size = sizeof data, type = 0;
      if (RegEnumValueW(k, i, name, &n, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
      out[std::wstring(name, n)] = Bytes(data, data + size);
    }
    RegCloseKey(k);
    return out;
  }
  static Bytes RunOf(const Bytes& value) { return Bytes(value.begin(), value.begin() + std::min<size_t>(32, value.size())); }
  static std::vector<uint32_t> HandlesOf(const Bytes& value) {
    std::vector<uint32_t> out;
    for (size_t i = 32; i + 4 <= value.size(); i += 4)
      out.push_back(uint32_t(value[i]) << 24 | uint32_t(value[i + 1]) << 16 | uint32_t(value[i + 2]) << 8 | value[i + 3]);
    std::sort(out.begin(), out.end());
    return out;
  }
  static void WriteJournal(const std::wstring& name, const Bytes& run, uint32_t handle) {
    Bytes data = run;
    const Bytes wire = vctest::Be32(handle);
    data.insert(data.end(), wire.begin(), wire.end());
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kJournalKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(k, name.c_str(), 0, REG_BINARY, data.data(), DWORD(data.size())), ERROR_SUCCESS);
    RegCloseKey(k);
  }
  // The journal name of a process that has ended: its id and start time ("<id>-<16 hex digits>").
  static std::wstring EndedProcessName() {
    HANDLE p = tcmtest::Launch(RoundCommand(L"usage"));
    if (!p) return L"";
    WaitForSingleObject(p, 30000);
    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(p, &created, &exited, &kernel, &user);
    const DWORD id = GetProcessId(p);
    CloseHandle(p);
    wchar_t text[64];
    swprintf(text, 64, L"%lu-%08lx%08lx", static_cast<unsigned long>(id), static_cast<unsigned long>(created.dwHighDateTime),
             static_cast<unsigned long>(created.dwLowDateTime));
    return text;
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

// A client's keys leave the chip when its objects go, while the core service serves on (an object
// of the test's own keeps it up): after a round's process has ended, and before the service
// ends, the chip holds what it held before.
TEST_F(KeySlotsE2E, AClientsKeysLeaveTheChipWhileTheCoreServiceServesOn) {
  ASSERT_TRUE(CoreServiceEnded());
  const std::vector<uint32_t> before = Loaded();
  ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  {
    comkit::ComPtr<IUnknown> keepUp;
    ASSERT_EQ(CoCreateInstance(CLSID_TcmCoreService, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, keepUp.PutVoid()),
              S_OK);
    const std::vector<DWORD> services = tcmtest::ProcessesNamed(L"Vaultcore.exe");
    ASSERT_EQ(services.size(), 1u);
    ASSERT_EQ(tcmtest::RunAndWait(RoundCommand(L"round ks-new ks-signing")), 0u);
    EXPECT_EQ(tcmtest::ProcessesNamed(L"Vaultcore.exe"), services) << "the same core service serves on";
    EXPECT_EQ(Loaded(), before) << "the round's keys left with its objects";
  }
  CoUninitialize();
}

// The journal of the core service that runs names exactly the keys it holds in the chip, under the
// chip's current run; a clean end flushes them and removes it. A journal left by a process that
// ended without its clean end (written here as the core service writes it: a killed local server
// would also leave Wine's COM registration of its class behind) is flushed by the next core
// service at its start: the keys it names in the chip's current run, and nothing else.
TEST_F(KeySlotsE2E, TheJournalOfAnEndedCoreServiceIsFlushedAtTheNextStart) {
  ASSERT_TRUE(CoreServiceEnded());
  const std::vector<uint32_t> before = Loaded();
  const Bytes run = ChipRun();
  ASSERT_EQ(run.size(), 32u);

  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, "keyslots-ready");
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, "keyslots-release");
  ASSERT_TRUE(ready && release);
  HANDLE holder = tcmtest::Launch(RoundCommand(L"hold ks-signing keyslots-ready keyslots-release"));
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0) << "the client opened the container";
  const std::vector<DWORD> servers = tcmtest::ProcessesNamed(L"Vaultcore.exe");
  ASSERT_EQ(servers.size(), 1u);
  const std::vector<uint32_t> during = Loaded();
  std::vector<uint32_t> held;
  std::set_difference(during.begin(), during.end(), before.begin(), before.end(), std::back_inserter(held));
  const std::map<std::wstring, Bytes> journal = Journal();
  const std::wstring prefix = std::to_wstring(servers[0]) + L"-";
  auto own = std::find_if(journal.begin(), journal.end(), [&](const auto& e) { return e.first.rfind(prefix, 0) == 0; });
  ASSERT_NE(own, journal.end()) << "the running core service journals its keys";
  EXPECT_FALSE(held.empty());
  EXPECT_EQ(RunOf(own->second), run);
  EXPECT_EQ(HandlesOf(own->second), held) << "the journal names the keys the service holds";
  SetEvent(release);
  EXPECT_EQ(tcmtest::WaitAndClose(holder, 60000), 0u);
  CloseHandle(ready);
  CloseHandle(release);
  ASSERT_TRUE(CoreServiceEnded());
  EXPECT_EQ(Loaded(), before);
  EXPECT_EQ(Journal().count(own->first), 0u) << "a clean end removes the journal";

  // Two ended processes' journals: one of the chip's current run, one of an earlier run.
  const uint32_t left = chip().LoadKey(chip().CreateKey());
  const uint32_t earlier = chip().LoadKey(chip().CreateKey());
  ASSERT_TRUE(left && earlier);
  const std::wstring ended1 = EndedProcessName(), ended2 = EndedProcessName();
  WriteJournal(ended1, run, left);
  WriteJournal(ended2, Bytes(32, 0x77), earlier);

  ASSERT_EQ(tcmtest::RunAndWait(RoundCommand(L"round ks-new ks-signing")), 0u);
  ASSERT_TRUE(CoreServiceEnded());
  std::vector<uint32_t> expected = before;
  expected.push_back(earlier);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Loaded(), expected) << "the current run's key went; the earlier run's handle named nothing of ours";
  EXPECT_TRUE(Journal().empty()) << "both journals were read and forgotten";
  EXPECT_EQ(chip().Call(tcm::TCM_ORD_FlushSpecific, vctest::Join({vctest::Be32(earlier), vctest::Be32(1)})).rc, 0u);
}

}  // namespace
