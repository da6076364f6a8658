// The chip's key slots and sessions around plain CryptoAPI use, under Wine against the simulated
// chip: rounds of client processes (a container made anew with a key pair, another opened and
// signed with, both released, the process ending) with the core service ending for idleness
// between them, a client object that leaves sessions open when it goes, and the journal an
// ended core service left. The chip's loaded keys and sessions are counted through its own
// handle lists (TCM_GetCapability), on the test's own path to the chip; a key or session another
// user of the chip holds must stay through all of it.
//
// TCM_KEYSLOT_ROUNDS sets the number of rounds (20 by default); with TCM_KEYSLOT_QUICK_END set,
// each round's core service is asked to end at once (the idle check the tests use for a fresh
// server) instead of after its idle time. The long measurement runs through both (see
// bench/run_keyslot_rounds.sh).
#include <windows.h>
#include <objbase.h>
#include <psapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

int EnvCount(const char* name) {
  const char* text = std::getenv(name);
  return text ? std::atoi(text) : 0;
}

bool QuickEnd() { return std::getenv("TCM_KEYSLOT_QUICK_END") != nullptr; }

// Handles are held as the chip sends them (the memory bytes are the big-endian bytes).
uint32_t NumberOf(uint32_t held) {
  uint8_t b[4];
  std::memcpy(b, &held, 4);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}
uint32_t HeldOf(uint32_t number) {
  const uint8_t b[4] = {uint8_t(number >> 24), uint8_t(number >> 16), uint8_t(number >> 8), uint8_t(number)};
  uint32_t held = 0;
  std::memcpy(&held, b, 4);
  return held;
}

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
  // A journal value as the core service writes it: "TCJ3", the run, four little-endian counts
  // (keys, authorisation sessions, transport sessions, exchange sessions), then the handles as the
  // chip sends them.
  struct JournalValue {
    Bytes run;
    std::vector<uint32_t> lists[4];  // sorted numbers
  };
  static JournalValue Parse(const Bytes& value) {
    JournalValue v;
    if (value.size() < 4 + 32 + 16 || Bytes(value.begin(), value.begin() + 4) != Bytes{'T', 'C', 'J', '3'}) return v;
    v.run.assign(value.begin() + 4, value.begin() + 36);
    size_t at = 52;
    for (int list = 0; list < 4; ++list) {
      const size_t count = value[36 + 4 * list] | size_t(value[37 + 4 * list]) << 8;
      for (size_t i = 0; i < count && at + 4 <= value.size(); ++i, at += 4)
        v.lists[list].push_back(uint32_t(value[at]) << 24 | uint32_t(value[at + 1]) << 16 | uint32_t(value[at + 2]) << 8 |
                                value[at + 3]);
      std::sort(v.lists[list].begin(), v.lists[list].end());
    }
    return v;
  }
  static Bytes Le32(uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
  // The running core service's own journal value.
  static JournalValue OwnJournal(DWORD serviceProcess) {
    const std::wstring prefix = std::to_wstring(serviceProcess) + L"-";
    for (const auto& e : Journal())
      if (e.first.rfind(prefix, 0) == 0) return Parse(e.second);
    return {};
  }
  // The chip's sorted handle list of one resource type (keys, authorisation or transport sessions).
  static std::vector<uint32_t> Listed(uint32_t resourceType) {
    std::vector<uint32_t> out;
    EXPECT_TRUE(chip().Handles(resourceType, out));
    std::sort(out.begin(), out.end());
    return out;
  }
  // A journal value of an earlier build (the run, then key handles), or of this build.
  static void WriteJournal(const std::wstring& name, const Bytes& run, uint32_t handle) {
    Bytes data = run;
    const Bytes wire = vctest::Be32(handle);
    data.insert(data.end(), wire.begin(), wire.end());
    WriteJournalData(name, data);
  }
  static void WriteTaggedJournal(const std::wstring& name, const Bytes& run, uint32_t auth, uint32_t transport) {
    WriteJournalData(name, vctest::Join({Bytes{'T', 'C', 'J', '2'}, run, Le32(0), Le32(1), Le32(1), vctest::Be32(auth),
                                         vctest::Be32(transport)}));
  }
  static void WriteJournalData(const std::wstring& name, const Bytes& data) {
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

  // An object of the test's own that keeps one core service up; that service's process.
  static void KeepUp(comkit::ComPtr<IUnknown>& keepUp, std::vector<DWORD>& services) {
    ASSERT_EQ(CoCreateInstance(CLSID_TcmCoreService, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown, keepUp.PutVoid()),
              S_OK);
    services = tcmtest::ProcessesNamed(L"Vaultcore.exe");
    ASSERT_EQ(services.size(), 1u);
  }

  // `count` clients, one after another, each opening the signing container, signing and holding
  // it until the event "<prefix>-release" is set; their processes are added to `holders`. The
  // number of them that were served (signed and held) within a minute each.
  static int LaunchHolders(int count, const std::wstring& prefix, std::vector<HANDLE>& holders) {
    int served = 0;
    for (int i = 0; i < count; ++i) {
      const std::wstring readyName = prefix + L"-ready-" + std::to_wstring(i);
      HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
      HANDLE p = ready ? tcmtest::Launch(RoundCommand(L"hold ks-signing " + readyName + L" " + prefix + L"-release"))
                       : nullptr;
      if (p) {
        HANDLE either[2] = {ready, p};
        const DWORD woke = WaitForMultipleObjects(2, either, FALSE, 60000);
        EXPECT_EQ(woke, WAIT_OBJECT_0) << "client " << i + 1 << " was not served";
        served += woke == WAIT_OBJECT_0;
        holders.push_back(p);
      }
      if (ready) CloseHandle(ready);
    }
    return served;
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
    std::vector<DWORD> services;
    ASSERT_NO_FATAL_FAILURE(KeepUp(keepUp, services));
    ASSERT_EQ(tcmtest::RunAndWait(RoundCommand(L"round ks-new ks-signing")), 0u);
    EXPECT_EQ(tcmtest::ProcessesNamed(L"Vaultcore.exe"), services) << "the same core service serves on";
    EXPECT_EQ(Loaded(), before) << "the round's keys left with its objects";
  }
  CoUninitialize();
}

// The sessions a client object opened and left open (an authorisation session, a transport
// session) are journaled while it lives and leave the chip when it goes, while the core service
// serves on; a session another user of the chip opened stays.
TEST_F(KeySlotsE2E, AClientObjectsOpenSessionsLeaveTheChipWithIt) {
  ASSERT_TRUE(CoreServiceEnded());
  vctest::Session stranger;
  ASSERT_TRUE(chip().OpenSession(tcm::TCM_ET_SMK, tcm::TCM_KH_SMK, chip().smkAuth, stranger));
  const std::vector<uint32_t> authBefore = Listed(tcm::TCM_RT_AUTH), transBefore = Listed(tcm::TCM_RT_TRANS);
  ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  {
    comkit::ComPtr<IUnknown> keepUp;
    std::vector<DWORD> services;
    ASSERT_NO_FATAL_FAILURE(KeepUp(keepUp, services));
    uint32_t auth = 0, transport = 0;
    {
      comkit::ComPtr<ITCSAuthorization> client;
      ASSERT_EQ(CoCreateInstance(CLSID_TcmCoreService, nullptr, CLSCTX_LOCAL_SERVER, IID_ITCSAuthorization,
                                 client.PutVoid()),
                S_OK);
      TCM_NONCE nonce{}, chipNonce{};
      UINT32 held = 0, seq = 0;
      ASSERT_EQ(client->Tcsip_APCreate(tcm::TCM_ET_NONE, 0, nonce, nullptr, &held, &seq, &chipNonce), S_OK);
      auth = NumberOf(held);
      comkit::ComPtr<ITCSTcm> tcmSide;
      ASSERT_EQ(client->QueryInterface(IID_ITCSTcm, tcmSide.PutVoid()), S_OK);
      Bytes info = vctest::Join({vctest::Be16(0x1E), vctest::Be32(0), vctest::Be32(10), vctest::Be16(0)});
      Bytes secret(32, 0x5C);
      UINT32 locality = 0, tickSize = 0, transSeq = 0;
      BYTE* ticks = nullptr;
      ASSERT_EQ(tcmSide->Tcsip_EstablishTransport(0, HeldOf(tcm::TCM_KH_TRANSPORT), UINT32(info.size()),
                                                  info.data(), 32, secret.data(), nullptr, &locality, &held, &tickSize,
                                                  &ticks, &transSeq),
                S_OK);
      CoTaskMemFree(ticks);
      transport = NumberOf(held);
      std::vector<uint32_t> authDuring = authBefore, transDuring = transBefore;
      authDuring.push_back(auth);
      transDuring.push_back(transport);
      std::sort(authDuring.begin(), authDuring.end());
      std::sort(transDuring.begin(), transDuring.end());
      EXPECT_EQ(Listed(tcm::TCM_RT_AUTH), authDuring);
      EXPECT_EQ(Listed(tcm::TCM_RT_TRANS), transDuring);
      const JournalValue journal = OwnJournal(services[0]);
      EXPECT_EQ(journal.lists[1], std::vector<uint32_t>{auth}) << "the journal names the open session";
      EXPECT_EQ(journal.lists[2], std::vector<uint32_t>{transport}) << "and the transport session";
    }  // the client object goes with both sessions open
    EXPECT_EQ(tcmtest::ProcessesNamed(L"Vaultcore.exe"), services) << "the same core service serves on";
    EXPECT_EQ(Listed(tcm::TCM_RT_AUTH), authBefore) << "the object's session left with it, the stranger's stayed";
    EXPECT_EQ(Listed(tcm::TCM_RT_TRANS), transBefore);
    const JournalValue journal = OwnJournal(services[0]);
    EXPECT_TRUE(journal.lists[1].empty() && journal.lists[2].empty());
  }
  CoUninitialize();
  EXPECT_EQ(chip().Call(tcm::TCM_ORD_FlushSpecific, vctest::Join({vctest::Be32(stranger.handle), vctest::Be32(2)})).rc, 0u);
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
  EXPECT_EQ(Parse(own->second).run, run);
  EXPECT_EQ(Parse(own->second).lists[0], held) << "the journal names the keys the service holds";
  SetEvent(release);
  EXPECT_EQ(tcmtest::WaitAndClose(holder, 60000), 0u);
  CloseHandle(ready);
  CloseHandle(release);
  ASSERT_TRUE(CoreServiceEnded());
  EXPECT_EQ(Loaded(), before);
  EXPECT_EQ(Journal().count(own->first), 0u) << "a clean end removes the journal";

  // Three ended processes' journals: a key of the chip's current run (as an earlier build wrote
  // it), one of an earlier run, and sessions of the current run; a session nobody journaled stays.
  const uint32_t left = chip().LoadKey(chip().CreateKey());
  const uint32_t earlier = chip().LoadKey(chip().CreateKey());
  ASSERT_TRUE(left && earlier);
  const std::vector<uint32_t> authBefore = Listed(tcm::TCM_RT_AUTH), transBefore = Listed(tcm::TCM_RT_TRANS);
  vctest::Session leftSession, strangerSession;
  ASSERT_TRUE(chip().OpenSession(tcm::TCM_ET_SMK, tcm::TCM_KH_SMK, chip().smkAuth, leftSession));
  ASSERT_TRUE(chip().OpenSession(tcm::TCM_ET_SMK, tcm::TCM_KH_SMK, chip().smkAuth, strangerSession));
  const uint32_t leftTransport = chip().OpenTransport();
  ASSERT_NE(leftTransport, 0u);
  const std::wstring ended1 = EndedProcessName(), ended2 = EndedProcessName(), ended3 = EndedProcessName();
  WriteJournal(ended1, run, left);
  WriteJournal(ended2, Bytes(32, 0x77), earlier);
  WriteTaggedJournal(ended3, run, leftSession.handle, leftTransport);

  ASSERT_EQ(tcmtest::RunAndWait(RoundCommand(L"round ks-new ks-signing")), 0u);
  ASSERT_TRUE(CoreServiceEnded());
  std::vector<uint32_t> expected = before;
  expected.push_back(earlier);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Loaded(), expected) << "the current run's key went; the earlier run's handle named nothing of ours";
  std::vector<uint32_t> authExpected = authBefore;
  authExpected.push_back(strangerSession.handle);
  std::sort(authExpected.begin(), authExpected.end());
  EXPECT_EQ(Listed(tcm::TCM_RT_AUTH), authExpected) << "the journaled session went, the stranger's stayed";
  EXPECT_EQ(Listed(tcm::TCM_RT_TRANS), transBefore) << "the journaled transport session went";
  EXPECT_TRUE(Journal().empty()) << "the journals were read and forgotten";
  EXPECT_EQ(chip().Call(tcm::TCM_ORD_FlushSpecific, vctest::Join({vctest::Be32(strangerSession.handle), vctest::Be32(2)})).rc, 0u);
  EXPECT_EQ(chip().Call(tcm::TCM_ORD_FlushSpecific, vctest::Join({vctest::Be32(earlier), vctest::Be32(1)})).rc, 0u);
}

}  // namespace

namespace {

// Kills every running core service; how many there were.
size_t KillCoreServices() {
  size_t killed = 0;
  for (DWORD id : tcmtest::ProcessesNamed(L"Vaultcore.exe")) {
    HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (!p) continue;
    if (TerminateProcess(p, 9)) ++killed;
    WaitForSingleObject(p, 10000);
    CloseHandle(p);
  }
  return killed;
}

// Wine's RPC service goes on handing out a killed core service's class object (README): it is
// ended too, Wine starts it again, and the next activation starts a new core service.
void KillWineRpcService() {
  for (DWORD id : tcmtest::ProcessesNamed(L"rpcss.exe")) {
    HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id);
    if (!p) continue;
    TerminateProcess(p, 9);
    WaitForSingleObject(p, 10000);
    CloseHandle(p);
  }
}

// Waits until a core service other than `gone` runs, at most `seconds`.
bool WaitForCoreServiceOtherThan(const std::vector<DWORD>& gone, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    for (DWORD id : tcmtest::ProcessesNamed(L"Vaultcore.exe"))
      if (std::find(gone.begin(), gone.end(), id) == gone.end()) return true;
    Sleep(100);
  }
  return false;
}

}  // namespace

// A measurement (bench/run_session_kills.sh; skipped in the suite): three clients sign in loops;
// TCM_SESSION_KILLED_CLIENTS more clients are killed in the middle of their signing loops, then the
// core service is killed TCM_SESSION_KILLED_SERVICES times while the three sign on (each time a
// new one is activated by them, once Wine's RPC service has been ended as well). Under Wine a
// killed client's objects are never run down, so the sessions it left go with the core service's
// end: here with its kill, through the journal that the next service reads. After each kill, what
// is in the chip and named by no journal was caught by the kill in the moment between the chip's
// answer and the journal's write, which the journal leaves open by design. When the three have
// stopped and the last service has ended by itself, the chip holds the keys and sessions it held
// before, and those alone besides.
TEST_F(KeySlotsE2E, KilledClientsAndKilledCoreServicesLeaveNoSessionBehind) {
  const int clients = EnvCount("TCM_SESSION_KILLED_CLIENTS"), services = EnvCount("TCM_SESSION_KILLED_SERVICES");
  if (services <= 0) GTEST_SKIP() << "a measurement: set TCM_SESSION_KILLED_CLIENTS and TCM_SESSION_KILLED_SERVICES";
  ASSERT_TRUE(CoreServiceEnded());
  const std::vector<uint32_t> keys = Loaded(), auth = Listed(tcm::TCM_RT_AUTH), trans = Listed(tcm::TCM_RT_TRANS);
  std::printf("sessions: %zu authorisation and %zu transport sessions open before\n", auth.size(), trans.size());
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, "keyslots-stop-signing");
  ASSERT_NE(stop, nullptr);
  std::vector<HANDLE> signers;
  for (int i = 0; i < 3; ++i) {
    signers.push_back(tcmtest::Launch(RoundCommand(L"signloop ks-signing 1800 keyslots-stop-signing")));
    ASSERT_NE(signers.back(), nullptr);
  }
  ASSERT_TRUE(WaitForCoreServiceOtherThan({}, 60));
  DWORD draw = 7;
  auto next = [&] { return draw = draw * 1103515245u + 12345u; };
  for (int i = 1; i <= clients; ++i) {
    HANDLE p = tcmtest::Launch(RoundCommand(L"signloop ks-signing 120"));
    ASSERT_NE(p, nullptr) << "client " << i << ": " << GetLastError();
    Sleep(800 + (next() >> 8) % 1500);
    TerminateProcess(p, 9);
    WaitForSingleObject(p, 10000);
    CloseHandle(p);
    if (i % 10 == 0 || i == clients)
      std::printf("sessions: %d clients killed, %zu authorisation sessions open\n", i, Listed(tcm::TCM_RT_AUTH).size());
  }
  // What each kill caught between the chip's answer and the journal's write (or the journal's write
  // and a flush's answer): in the chip after the kill, named by no journal and not there before.
  const uint32_t kinds[3] = {tcm::TCM_RT_KEY, tcm::TCM_RT_AUTH, tcm::TCM_RT_TRANS};
  const std::vector<uint32_t> baseline[3] = {keys, auth, trans};
  std::vector<uint32_t> caught[3];
  for (int k = 1; k <= services; ++k) {
    Sleep(1000 + (next() >> 8) % 1500);
    const std::vector<DWORD> before = tcmtest::ProcessesNamed(L"Vaultcore.exe");
    ASSERT_EQ(KillCoreServices(), before.size());
    std::vector<uint32_t> journaled[3];
    for (const auto& e : Journal()) {
      const JournalValue v = Parse(e.second);
      for (int i = 0; i < 3; ++i) journaled[i].insert(journaled[i].end(), v.lists[i].begin(), v.lists[i].end());
    }
    for (int i = 0; i < 3; ++i) {
      for (uint32_t h : Listed(kinds[i])) {
        const auto in = [h](const std::vector<uint32_t>& list) { return std::count(list.begin(), list.end(), h) > 0; };
        if (!in(baseline[i]) && !in(journaled[i]) && !in(caught[i])) {
          caught[i].push_back(h);
          std::printf("sessions: kill %d caught %s %08x in the chip and in no journal\n", k,
                      i == 0 ? "key" : i == 1 ? "authorisation session" : "transport session", h);
        }
      }
    }
    KillWineRpcService();  // the signers' next activation starts a new service
    const bool back = WaitForCoreServiceOtherThan(before, 120);
    std::printf("sessions: core service killed %d times, %zu authorisation sessions open, a new one %s\n", k,
                Listed(tcm::TCM_RT_AUTH).size(), back ? "serves" : "did not start");
    ASSERT_TRUE(back) << "kill " << k;
  }
  Sleep(3000);  // the last service has read the journal and serves the signers
  SetEvent(stop);
  for (HANDLE p : signers) EXPECT_EQ(tcmtest::WaitAndClose(p, 120000), 0u);
  CloseHandle(stop);
  ASSERT_TRUE(CoreServiceEnded());
  for (int i = 0; i < 3; ++i) {
    std::vector<uint32_t> expected = baseline[i];
    expected.insert(expected.end(), caught[i].begin(), caught[i].end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Listed(kinds[i]), expected) << "everything but what the kills caught came back (kind " << kinds[i] << ")";
    for (uint32_t h : caught[i]) chip().Call(tcm::TCM_ORD_FlushSpecific, vctest::Join({vctest::Be32(h), vctest::Be32(kinds[i])}));
  }
  std::printf("sessions: after %d killed clients and %d killed core services, %zu keys, %zu authorisation and %zu "
              "transport sessions caught by a kill in the journal's window; everything else came back\n",
              clients, services, caught[0].size(), caught[1].size(), caught[2].size());
}

std::wstring ResourceClient(const std::wstring& args) {
  return L"\"" + tcmtest::BinDir() + L"resource_client.exe\" " + args;
}

// The chip's exchange sessions that Tspi clients open and leave: one whose client closes its
// context goes with the client object while the core service serves on; those of clients killed
// while they hold them (Wine does not run their objects down) are journaled and go when the core
// service ends, here killed, through the journal the next service reads. The chip can then open all
// four again.
TEST_F(KeySlotsE2E, ExchangeSessionsGoBackWithTheirClientAndAfterAKilledCoreService) {
  ASSERT_TRUE(CoreServiceEnded());
  const int free = chip().FreeExchangeSessions();
  ASSERT_EQ(free, 4) << "the chip's exchange sessions are all free to begin with";
  HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, "keyslots-exchange-ready");
  ASSERT_NE(ready, nullptr);
  ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  std::vector<DWORD> services;
  {
    comkit::ComPtr<IUnknown> keepUp;
    ASSERT_NO_FATAL_FAILURE(KeepUp(keepUp, services));
    ASSERT_EQ(tcmtest::RunAndWait(ResourceClient(L"exchange 11 keyslots-exchange-ready close")), 0u);
    EXPECT_EQ(chip().FreeExchangeSessions(), free) << "the exchange left with its client's object";

    for (int i = 0; i < 3; ++i) {
      HANDLE p = tcmtest::Launch(ResourceClient(L"exchange 11 keyslots-exchange-ready hold"));
      ASSERT_NE(p, nullptr);
      HANDLE either[2] = {ready, p};
      EXPECT_EQ(WaitForMultipleObjects(2, either, FALSE, 60000), WAIT_OBJECT_0) << "client " << i << " opened no exchange";
      TerminateProcess(p, 9);
      WaitForSingleObject(p, 10000);
      CloseHandle(p);
    }
    const int open = free - chip().FreeExchangeSessions();
    EXPECT_GT(open, 0) << "the killed clients' objects live on under Wine, and their exchanges with them";
    EXPECT_EQ(tcmtest::ProcessesNamed(L"Vaultcore.exe"), services) << "one core service served them all";
    EXPECT_EQ(OwnJournal(services[0]).lists[3].size(), size_t(open)) << "the journal names the open exchanges";
  }
  CoUninitialize();
  KillCoreServices();
  KillWineRpcService();
  // The next client starts the next core service, which releases what the killed one journaled.
  ASSERT_EQ(tcmtest::RunAndWait(ResourceClient(L"exchange 11 keyslots-exchange-ready close")), 0u);
  EXPECT_EQ(chip().FreeExchangeSessions(), free) << "all four can be opened again";
  const std::wstring killed = std::to_wstring(services[0]) + L"-";
  for (const auto& e : Journal()) EXPECT_NE(e.first.rfind(killed, 0), 0u) << "the killed service's value was forgotten";
  CloseHandle(ready);
  ASSERT_TRUE(CoreServiceEnded());
  EXPECT_EQ(chip().FreeExchangeSessions(), free);
}

// An exchange a Tspi client opens inside a transport session with the provider's default
// attributes (they encrypt: the core service cannot read the session's handle and keeps no record
// of it) goes back when the client closes its context without releasing it, with the transport
// closed before or still open: the chip holds all its exchange sessions again while the core
// service serves on, and after it has ended.
TEST_F(KeySlotsE2E, AnExchangeInsideAnEncryptingTransportGoesBackWithItsContext) {
  ASSERT_TRUE(CoreServiceEnded());
  const int free = chip().FreeExchangeSessions();
  ASSERT_EQ(free, 4) << "the chip's exchange sessions are all free to begin with";
  const std::vector<uint32_t> keys = Loaded();
  HANDLE ready = CreateEventA(nullptr, FALSE, FALSE, "keyslots-exchange-ready");
  ASSERT_NE(ready, nullptr);
  ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  {
    comkit::ComPtr<IUnknown> keepUp;
    std::vector<DWORD> services;
    ASSERT_NO_FATAL_FAILURE(KeepUp(keepUp, services));
    for (const std::wstring ending : {L"transport-close", L"transport-open"}) {
      SCOPED_TRACE(std::string(ending.begin(), ending.end()));
      ASSERT_EQ(tcmtest::RunAndWait(ResourceClient(L"exchange 11 keyslots-exchange-ready " + ending + L" 00")), 0u);
      EXPECT_EQ(OwnJournal(services[0]).lists[3].size(), 0u) << "the core service holds no record of it";
      EXPECT_EQ(chip().FreeExchangeSessions(), free) << "the exchange went back with the client's context";
    }
    EXPECT_EQ(tcmtest::ProcessesNamed(L"Vaultcore.exe"), services) << "one core service served them all";
  }
  CoUninitialize();
  CloseHandle(ready);
  ASSERT_TRUE(CoreServiceEnded());
  EXPECT_EQ(chip().FreeExchangeSessions(), free);
  EXPECT_EQ(Loaded(), keys) << "the transport keys left with their clients";
}

// A key a Tspi client unloads inside a transport session (a wrapped FlushSpecific) leaves the core
// service's records with it: no journal names it, and many CryptoAPI clients of that one service
// afterwards, each holding a container open with its key, are all served, the cache swapping keys
// out as before (one record the chip no longer knows, counted as loaded, stopped the swapping and
// filled the chip). When they have gone the chip holds what it held before.
TEST_F(KeySlotsE2E, AKeyUnloadedInsideATransportLeavesTheRecordsAndEveryLaterClientIsServed) {
  ASSERT_TRUE(CoreServiceEnded());
  const std::vector<uint32_t> before = Loaded();
  ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
  {
    comkit::ComPtr<IUnknown> keepUp;
    std::vector<DWORD> services;
    ASSERT_NO_FATAL_FAILURE(KeepUp(keepUp, services));
    ASSERT_EQ(tcmtest::RunAndWait(ResourceClient(L"transport-unload 00")), 0u);
    EXPECT_EQ(Loaded(), before);
    EXPECT_TRUE(OwnJournal(services[0]).lists[0].empty()) << "no record names a key the chip let go";

    constexpr int kClients = 18;
    HANDLE release = CreateEventA(nullptr, TRUE, FALSE, "keyslots-transport-release");
    ASSERT_NE(release, nullptr);
    std::vector<HANDLE> holders;
    EXPECT_EQ(LaunchHolders(kClients, L"keyslots-transport", holders), kClients);
    EXPECT_EQ(tcmtest::ProcessesNamed(L"Vaultcore.exe"), services) << "one core service served them all";
    SetEvent(release);
    for (HANDLE p : holders) EXPECT_EQ(tcmtest::WaitAndClose(p, 60000), 0u);
    CloseHandle(release);
    EXPECT_EQ(Loaded(), before) << "their keys left with their objects";
    EXPECT_TRUE(OwnJournal(services[0]).lists[0].empty());
  }
  CoUninitialize();
}

// Three clients keep their container open and sign every 300 to 500 ms while 18 fresh clients each
// open a container, sign once and hold it: more keys are in use than the core service keeps loaded,
// so it swaps keys out under the signers, but never one whose authorisation session is open
// between its opening and its signature (the chip binds the session to the key's handle). Every
// signature succeeds, and the keys leave with their clients.
TEST_F(KeySlotsE2E, SignersAreServedWhileNewClientsMakeTheServiceSwapKeys) {
  ASSERT_TRUE(CoreServiceEnded());
  const std::vector<uint32_t> before = Loaded();
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, "keyslots-swap-stop");
  HANDLE release = CreateEventA(nullptr, TRUE, FALSE, "keyslots-swap-release");
  ASSERT_TRUE(stop && release);
  std::vector<HANDLE> signers, holders;
  for (int i = 0; i < 3; ++i) {
    signers.push_back(tcmtest::Launch(RoundCommand(L"signheld ks-signing keyslots-swap-stop")));
    ASSERT_NE(signers.back(), nullptr);
  }
  ASSERT_TRUE(WaitForCoreServiceOtherThan({}, 60));
  constexpr int kClients = 18;
  EXPECT_EQ(LaunchHolders(kClients, L"keyslots-swap", holders), kClients);
  Sleep(2000);  // the signers sign on with every client holding its key
  SetEvent(stop);
  for (HANDLE p : signers) EXPECT_EQ(tcmtest::WaitAndClose(p, 60000), 0u) << "a signer had a signature refused";
  SetEvent(release);
  for (HANDLE p : holders) EXPECT_EQ(tcmtest::WaitAndClose(p, 60000), 0u);
  CloseHandle(stop);
  CloseHandle(release);
  ASSERT_TRUE(CoreServiceEnded());
  EXPECT_EQ(Loaded(), before) << "their keys left with them";
}

// A value under an ended process's name that is larger than any the core service writes (16 MiB
// here, written by anyone who may write the key) is forgotten at the next start without being read.
// Wine's own enumeration of the value names copies each value once (it raised the peak working set
// by about half the value's size here); reading the value as well raised it by one and a half times.
TEST_F(KeySlotsE2E, AJournalValueLargerThanAnyWrittenIsForgottenUnread) {
  const auto peakOfAStart = []() -> SIZE_T {
    SIZE_T peak = 0;
    EXPECT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    {
      comkit::ComPtr<IUnknown> keepUp;
      std::vector<DWORD> services;
      KeepUp(keepUp, services);
      HANDLE p = services.empty() ? nullptr : OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, services[0]);
      PROCESS_MEMORY_COUNTERS m{};
      m.cb = sizeof m;
      if (p && GetProcessMemoryInfo(p, &m, sizeof m)) peak = m.PeakWorkingSetSize;
      if (p) CloseHandle(p);
    }
    CoUninitialize();
    return peak;
  };
  ASSERT_TRUE(CoreServiceEnded());
  const SIZE_T plain = peakOfAStart();
  ASSERT_TRUE(CoreServiceEnded());
  const std::wstring name = EndedProcessName();
  constexpr size_t kValue = 16u << 20;
  WriteJournalData(name, Bytes(kValue, 0x5A));
  const SIZE_T oversized = peakOfAStart();
  ASSERT_TRUE(CoreServiceEnded());
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kJournalKey, 0, KEY_QUERY_VALUE, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegQueryValueExW(k, name.c_str(), nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND)
      << "the value was forgotten";
  RegCloseKey(k);
  ASSERT_GT(plain, 0u);
  EXPECT_LT(oversized, plain + kValue) << "the service read the value";
  std::printf("journal: peak working set %zu KiB at a start, %zu KiB with a %zu MiB value to skip\n",
              size_t(plain / 1024), size_t(oversized / 1024), kValue >> 20);
}
