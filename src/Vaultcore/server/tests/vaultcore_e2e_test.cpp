// Vaultcore out of process under Wine, against the simulated chip: activation through COM,
// capability, random and key-cache paths and a command authorised through a session, through the
// widl proxies, checked in the simulator's command log; idle exit, many clients, the service mode
// through the service control manager, and registration that leaves the registry as it was.
#include "tcmtest/sim_control.h"

#include <objbase.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Vaultcore.h"
#include "chip_admin.h"
#include "crypto.h"
#include "comkit/com_ptr.h"
#include "comkit/reg_key.h"
#include "comkit/registrar.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"
#include "tcmtest/core_service.h"
#include "tcmtest/start_together.h"
#include "tcmtest/win_process.h"

namespace {

using tcm::Bytes;
using vctest::Be32;

constexpr UINT32 kSmk = 0x00000040;  // TCM_KH_SMK as held: the bytes 40 00 00 00
const wchar_t kSettings[] = L"SOFTWARE\\KOLVA\\TSM\\TCS";

// The keys registration writes, relative to HKEY_CLASSES_ROOT.
std::vector<std::wstring> RegisteredKeys() {
  return {L"CLSID\\" + comkit::GuidText(CLSID_TcmCoreService),
          L"AppID\\{7D37D54B-7B88-485E-9F61-C34F3601EF3A}",
          L"AppID\\Vaultcore.EXE",
          L"Vaultcore.TcmCoreService",
          L"Vaultcore.TcmCoreService.1",
          L"TypeLib\\" + comkit::GuidText(LIBID_VaultcoreLib),
          L"Interface\\" + comkit::GuidText(IID_ITCSBase),
          L"Interface\\" + comkit::GuidText(IID_ITCSKey)};
}

std::map<std::wstring, bool> RegistrySnapshot() {
  std::map<std::wstring, bool> out;
  for (const auto& k : RegisteredKeys()) {
    comkit::RegKey key;
    out[k] = key.Open(HKEY_CLASSES_ROOT, k, KEY_READ) == ERROR_SUCCESS;
  }
  return out;
}

void SetLoadedKey(const DWORD* value) {
  comkit::RegKey k;
  ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, kSettings), ERROR_SUCCESS);
  if (value) {
    RegSetValueExW(k.Get(), L"LoadedKey", 0, REG_DWORD, reinterpret_cast<const BYTE*>(value), sizeof *value);
  } else {
    k.DeleteValue(L"LoadedKey");
  }
}

Bytes At(const Bytes& b, size_t offset, size_t n) {
  return b.size() >= offset + n ? Bytes(b.begin() + offset, b.begin() + offset + n) : Bytes();
}

class VaultcoreE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    before_ = RegistrySnapshot();
    ASSERT_TRUE(tcmtest::RegisterCoreService());
    for (const auto& k : RegistrySnapshot()) EXPECT_TRUE(k.second) << "not registered: " << std::string(k.first.begin(), k.first.end());
  }
  static void TearDownTestSuite() {
    // The local server still running from the last test is let go first, so that the next suite's
    // activation never meets a server whose registration is being removed.
    EXPECT_TRUE(tcmtest::UnregisterCoreService());
    EXPECT_EQ(RegistrySnapshot(), before_) << "registration and unregistration leave the registry as it was";
    EXPECT_FALSE(comkit::ServiceInstalled(L"Vaultcore"));
  }

  void SetUp() override {
    ASSERT_TRUE(sim.available()) << "TCM_SIM_DIR not set: run through ctest";
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    ASSERT_EQ(Tddli_Open(), 0u);
    uint32_t rc = chip.Startup();
    ASSERT_TRUE(rc == 0 || rc == tcm::TCM_INVALID_POSTINIT) << rc;
    ASSERT_TRUE(chip.EnsureOwner());
  }
  void TearDown() override {
    SetLoadedKey(nullptr);
    Tddli_Close();
    CoUninitialize();
  }

  template <typename I>
  comkit::ComPtr<I> Activate(const IID& iid) {
    comkit::ComPtr<I> p;
    EXPECT_EQ(CoCreateInstance(CLSID_TcmCoreService, nullptr, CLSCTX_LOCAL_SERVER, iid, p.PutVoid()), S_OK);
    return p;
  }

  HRESULT Load(ITCSKey* key, const Bytes& blob, UINT32& handle) {
    tdTCM_AUTH auth{};
    if (!chip.SmkSession(tcm::TCM_ORD_LoadKey, blob, auth)) return E_FAIL;
    std::vector<BYTE> copy(blob.begin(), blob.end());
    return key->Tcsip_LoadKeyByBlob(kSmk, UINT32(copy.size()), copy.data(), &auth, &handle);
  }
  HRESULT PubKey(ITCSKey* key, UINT32 handle, Bytes& out) {
    UINT32 n = 0;
    BYTE* p = nullptr;
    HRESULT hr = key->Tcsip_GetPubKey(handle, nullptr, &n, &p);
    out.assign(p, p + (p ? n : 0));
    CoTaskMemFree(p);
    return hr;
  }
  // The key-cache commands of the log, in order.
  std::vector<tcmtest::LoggedRequest> CacheLog() {
    static const std::set<uint32_t> wanted = {tcm::TCM_ORD_LoadKey, tcm::TCM_ORD_SaveContext, tcm::TCM_ORD_FlushSpecific,
                                              tcm::TCM_ORD_LoadContext, tcm::TCM_ORD_GetPubKey};
    std::vector<tcmtest::LoggedRequest> out;
    for (auto& e : sim.log())
      if (wanted.count(tcmtest::OrdinalOf(e.request))) out.push_back(e);
    return out;
  }

  static std::map<std::wstring, bool> before_;
  tcmtest::SimControl sim;
  vctest::ChipAdmin chip;
};
std::map<std::wstring, bool> VaultcoreE2E::before_;

TEST_F(VaultcoreE2E, ActivatesOutOfProcessAndAnswersThroughTheProxies) {
  auto base = Activate<ITCSBase>(IID_ITCSBase);
  ASSERT_TRUE(base);
  auto servers = tcmtest::ProcessesNamed(L"Vaultcore.exe");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_NE(servers[0], GetCurrentProcessId()) << "the object lives in another process";

  UINT32 n = 0;
  BYTE* out = nullptr;
  ASSERT_EQ(base->Tcs_GetCapability(2, 0, nullptr, &n, &out), 0);
  EXPECT_EQ(Bytes(out, out + n), (Bytes{1, 1, 0x0C, 1}));
  CoTaskMemFree(out);
  UINT32 sub = 0xFF000002;
  ASSERT_EQ(base->Tcs_GetCapability(1, 4, reinterpret_cast<BYTE*>(&sub), &n, &out), 0);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(*reinterpret_cast<UINT32*>(out), 256u);
  CoTaskMemFree(out);
  out = nullptr;
  sub = 260;
  EXPECT_EQ(base->Tcs_GetCapability(5, 4, reinterpret_cast<BYTE*>(&sub), &n, &out), 0x210A);
  EXPECT_EQ(out, nullptr);

  ASSERT_TRUE(sim.clearLog());
  UINT32 count = 16;
  BYTE* random = nullptr;
  ASSERT_EQ(base->Tcsip_GetRandom(&count, &random), 0);
  EXPECT_EQ(count, 16u);
  auto log = sim.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].request, (Bytes{0x00, 0xC1, 0, 0, 0, 0x0E, 0, 0, 0x80, 0x46, 0, 0, 0, 0x10}));
  EXPECT_EQ(Bytes(random, random + 16), At(log[0].answer, 14, 16)) << "the chip's bytes reach the caller";
  EXPECT_EQ(base->Tcs_FreeMemory(random), 0) << "freeing the caller's own buffer in the service is harmless";
  CoTaskMemFree(random);

  std::vector<BYTE> stir(256, 7);
  EXPECT_EQ(base->Tcsip_StirRandom(256, stir.data()), 0x2003);
  EXPECT_EQ(sim.log().size(), 1u) << "nothing sent for a refused stir";
  EXPECT_EQ(base->Tcsip_StirRandom(4, stir.data()), 0);
  log = sim.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].request, (Bytes{0x00, 0xC1, 0, 0, 0, 0x12, 0, 0, 0x80, 0x47, 0, 0, 0, 4, 7, 7, 7, 7}));

  comkit::ComPtr<ITcmCoreService> core;
  ASSERT_EQ(base.As(core), S_OK);
  UINT32 testSize = 0;
  BYTE* test = nullptr;
  EXPECT_EQ(core->Tcsip_GetTestResult(&testSize, &test), 0);
  CoTaskMemFree(test);
  comkit::ComPtr<ITCSTcm> tcm;
  ASSERT_EQ(base.As(tcm), S_OK);
  EXPECT_EQ(tcm->Tcs_Admin_TSM_MaxTimePerLocality(0, 0, nullptr), 0x2006);
}

TEST_F(VaultcoreE2E, ARegistrationRunStillSendsTheStartupCommand) {
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(tcmtest::RunAndWait(tcmtest::CoreServiceExe() + L" /RegServer"), 0u);
  auto log = sim.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].request, (Bytes{0x00, 0xC1, 0, 0, 0, 0x0C, 0, 0, 0x80, 0x99, 0, 1}));
}

// Loads keys 1..n under the storage master key with the given limit, then uses key 1 again;
// the cache commands must be exactly `want` (ordinal per step).
struct EvictionCase {
  DWORD loadedKey;
  int keys;
  std::vector<uint32_t> want;
};

class KeyCacheEviction : public VaultcoreE2E, public ::testing::WithParamInterface<EvictionCase> {};

TEST_P(KeyCacheEviction, SwapsOutAndReloadsWithStableHandles) {
  const EvictionCase& c = GetParam();
  std::vector<Bytes> blobs;
  for (int i = 0; i < c.keys; ++i) {
    blobs.push_back(chip.CreateKey());
    ASSERT_FALSE(blobs.back().empty());
  }
  SetLoadedKey(&c.loadedKey);
  auto key = Activate<ITCSKey>(IID_ITCSKey);  // a new object reads the limit
  ASSERT_TRUE(key);
  ASSERT_TRUE(sim.clearLog());

  std::vector<UINT32> handles(c.keys);
  Bytes firstPub;
  for (int i = 0; i < c.keys; ++i) {
    ASSERT_EQ(Load(key.Get(), blobs[i], handles[i]), 0) << i;
    EXPECT_TRUE(handles[i] & 0x80000000u) << "a TCS handle has its top bit set";
    if (i == 0) {
      ASSERT_EQ(PubKey(key.Get(), handles[0], firstPub), 0);
    }
  }
  Bytes again;
  ASSERT_EQ(PubKey(key.Get(), handles[0], again), 0) << "an evicted key is reloaded behind the same handle";
  EXPECT_EQ(again, firstPub);

  auto log = CacheLog();
  std::vector<uint32_t> ordinals;
  for (auto& e : log) ordinals.push_back(tcmtest::OrdinalOf(e.request));
  // the GetPubKey right after the first load is not part of the eviction story
  ASSERT_GE(ordinals.size(), 2u);
  ASSERT_EQ(ordinals[1], tcm::TCM_ORD_GetPubKey);
  log.erase(log.begin() + 1);
  ordinals.erase(ordinals.begin() + 1);
  ASSERT_EQ(ordinals, c.want);

  // Handles: each SaveContext / FlushSpecific names the key loaded first among those loaded;
  // the LoadContext brings back key 1's saved context, under its last chip handle.
  std::vector<Bytes> chipHandles;  // in load order
  Bytes key1Context, key1Handle;
  for (auto& e : log) {
    uint32_t o = tcmtest::OrdinalOf(e.request);
    if (o == tcm::TCM_ORD_LoadKey) chipHandles.push_back(At(e.answer, 10, 4));
    if (o == tcm::TCM_ORD_SaveContext && key1Context.empty()) {
      key1Handle = At(e.request, 10, 4);
      EXPECT_EQ(key1Handle, chipHandles.at(0)) << "the first loaded key goes first";
      EXPECT_EQ(e.request.size(), 34u);
      tcm::Reader r(e.answer);
      r.skip(10);
      r.sized32(key1Context);
    }
    if (o == tcm::TCM_ORD_FlushSpecific) {
      EXPECT_EQ(At(e.request, 14, 4), Be32(1)) << "resource type key";
    }
    if (o == tcm::TCM_ORD_LoadContext) {
      EXPECT_EQ(At(e.request, 10, 4), key1Handle);
      EXPECT_EQ(At(e.request, 14, 1), Bytes{0});
      EXPECT_EQ(At(e.request, 19, key1Context.size()), key1Context);
    }
  }

  // Evicting: a swapped-out key goes without a command; a removed handle is gone for good.
  for (UINT32 h : handles) EXPECT_EQ(key->Tcsip_EvictKey(h), 0);
  for (UINT32 h : handles) {
    EXPECT_EQ(key->Tcsip_EvictKey(h), 0x20C2);
    Bytes pub;
    EXPECT_EQ(PubKey(key.Get(), h, pub), 0x20C2);
  }
  std::vector<uint32_t> loaded;
  ASSERT_TRUE(chip.LoadedKeys(loaded));
  EXPECT_TRUE(loaded.empty()) << "every key the service loaded has left the chip";
}

INSTANTIATE_TEST_SUITE_P(
    LoadedKey, KeyCacheEviction,
    ::testing::Values(EvictionCase{1, 2,
                                   {tcm::TCM_ORD_LoadKey, tcm::TCM_ORD_SaveContext, tcm::TCM_ORD_FlushSpecific,
                                    tcm::TCM_ORD_LoadKey, tcm::TCM_ORD_SaveContext, tcm::TCM_ORD_FlushSpecific,
                                    tcm::TCM_ORD_LoadContext, tcm::TCM_ORD_GetPubKey}},
                      EvictionCase{2, 3,
                                   {tcm::TCM_ORD_LoadKey, tcm::TCM_ORD_LoadKey, tcm::TCM_ORD_SaveContext,
                                    tcm::TCM_ORD_FlushSpecific, tcm::TCM_ORD_LoadKey, tcm::TCM_ORD_SaveContext,
                                    tcm::TCM_ORD_FlushSpecific, tcm::TCM_ORD_LoadContext, tcm::TCM_ORD_GetPubKey}}));

// A command authorised through a session, end to end: the session opened through the proxies,
// its HMACs computed here with the simulator's independent code, the command on the wire
// checked in the log, the reply HMAC and the signature verified.
TEST_F(VaultcoreE2E, ASignCommandAuthorisedThroughASessionCrossesTheProxies) {
  namespace crypto = tcmsim::crypto;
  Bytes blob = chip.CreateKey();
  ASSERT_FALSE(blob.empty());
  auto key = Activate<ITCSKey>(IID_ITCSKey);
  ASSERT_TRUE(key);
  comkit::ComPtr<ITCSAuthorization> authz;
  comkit::ComPtr<ITCSCryptography> crypt;
  ASSERT_EQ(key.As(authz), S_OK);
  ASSERT_EQ(key.As(crypt), S_OK);
  UINT32 handle = 0;
  ASSERT_EQ(Load(key.Get(), blob, handle), 0);
  Bytes pub;
  ASSERT_EQ(PubKey(key.Get(), handle, pub), 0);
  ASSERT_GE(pub.size(), 65u);
  const Bytes point(pub.end() - 65, pub.end());

  // The key's usage secret is 32 zero bytes.
  const Bytes secret(32, 0);
  const Bytes callerNonce = crypto::random(32);
  TCM_NONCE nonce{};
  std::memcpy(nonce.nonce, callerNonce.data(), 32);
  TCM_AUTHDATA apAuth{};
  const Bytes apHmac = crypto::hmacSm3(secret, vctest::Join({Be32(tcm::TCM_ORD_APCreate), callerNonce}));
  std::memcpy(apAuth.authdata, apHmac.data(), 32);
  UINT32 authHandle = 0, seq = 0;
  TCM_NONCE tcmNonce{};
  ASSERT_EQ(authz->Tcsip_APCreate(tcm::TCM_ET_KEYHANDLE, handle, nonce, &apAuth, &authHandle, &seq, &tcmNonce), 0);
  const Bytes chipNonce(tcmNonce.nonce, tcmNonce.nonce + 32);
  // The chip's authorisation over its answer comes back in place of the request's.
  EXPECT_EQ(Bytes(apAuth.authdata, apAuth.authdata + 32),
            crypto::hmacSm3(secret, vctest::Join({crypto::sm3(vctest::Join({Be32(0), Be32(tcm::TCM_ORD_APCreate), chipNonce})),
                                                  Be32(seq)})));
  const Bytes shared = crypto::hmacSm3(secret, vctest::Join({callerNonce, chipNonce}));

  const Bytes area = crypto::sm3(Bytes{'m', 'e', 's', 's', 'a', 'g', 'e'});
  const Bytes params = vctest::Join({Be32(32), area});
  const Bytes hmac =
      crypto::hmacSm3(shared, vctest::Join({crypto::sm3(vctest::Join({Be32(tcm::TCM_ORD_Sign), params})), Be32(seq)}));
  TCM_AUTH privAuth{};
  privAuth.AuthHandle = authHandle;
  privAuth.Sequence = seq;
  std::memcpy(privAuth.HMAC, hmac.data(), 32);
  std::vector<BYTE> toSign(area.begin(), area.end());
  ASSERT_TRUE(sim.clearLog());
  UINT32 sigSize = 0;
  BYTE* sig = nullptr;
  ASSERT_EQ(crypt->Tcsip_Sign(handle, 32, toSign.data(), &privAuth, &sigSize, &sig), 0);
  const Bytes signature(sig, sig + sigSize);
  CoTaskMemFree(sig);

  auto log = sim.log();
  ASSERT_EQ(log.size(), 1u);
  const Bytes& request = log[0].request;
  ASSERT_EQ(request.size(), 10u + 4 + params.size() + 36);
  EXPECT_EQ(At(request, 0, 2), (Bytes{0x00, 0xC2})) << "one session";
  EXPECT_EQ(tcmtest::OrdinalOf(request), tcm::TCM_ORD_Sign);
  EXPECT_EQ(At(request, 14, params.size()), params);
  Bytes wireHandle(4);
  std::memcpy(wireHandle.data(), &authHandle, 4);
  EXPECT_EQ(At(request, 14 + params.size(), 4), wireHandle) << "the session handle as the chip gave it";
  EXPECT_EQ(At(request, 18 + params.size(), 32), hmac);

  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(crypto::sm2VerifyRaw(point, area, signature)) << "the chip's signature verifies with the key's public point";
  const Bytes reply = crypto::hmacSm3(
      shared, vctest::Join({crypto::sm3(vctest::Join({Be32(0), Be32(tcm::TCM_ORD_Sign), Be32(64), signature})),
                            Be32(seq + 1)}));
  EXPECT_EQ(Bytes(privAuth.HMAC, privAuth.HMAC + 32), reply) << "the reply HMAC reaches the caller";

  // Ending the session is itself authorised, with the next sequence number.
  const Bytes end = crypto::hmacSm3(shared, vctest::Join({crypto::sm3(Be32(tcm::TCM_ORD_APTerminate)), Be32(seq + 1)}));
  TCM_AUTH endAuth{};
  endAuth.AuthHandle = authHandle;
  endAuth.Sequence = seq + 1;
  std::memcpy(endAuth.HMAC, end.data(), 32);
  EXPECT_EQ(authz->Tcsip_APTerminate(&endAuth), 0);
  EXPECT_EQ(key->Tcsip_EvictKey(handle), 0);
}

TEST_F(VaultcoreE2E, ManyClientsAtOnceGetCorrectAnswers) {
  auto keepAlive = Activate<ITCSBase>(IID_ITCSBase);
  ASSERT_TRUE(keepAlive);
  std::vector<HANDLE> workers;
  for (int i = 0; i < 8; ++i) {
    HANDLE p = tcmtest::Launch(L"\"" + tcmtest::BinDir() + L"vaultcore_client_worker.exe\" 300");
    ASSERT_NE(p, nullptr);
    workers.push_back(p);
  }
  for (HANDLE p : workers)
    EXPECT_EQ(tcmtest::WaitAndClose(p, 240000), 0u) << "a worker got a wrong answer (round number) or failed to activate";
  EXPECT_EQ(tcmtest::ProcessesNamed(L"Vaultcore.exe").size(), 1u) << "one server served everyone";
  UINT32 n = 8;
  BYTE* r = nullptr;
  EXPECT_EQ(keepAlive->Tcsip_GetRandom(&n, &r), 0) << "the service stays up";
  CoTaskMemFree(r);
}

// Activations placed across the core service's idle exit by several client processes at once,
// each made as the service provider makes it: every one gets an object that serves it. The test asks the service again and again to check whether it is idle (as
// the end of its idle time-out does), so that activations meet every stage of its exit.
// TCM_IDLE_EXIT_ACTIVATIONS sets the number per client (four clients); TCM_IDLE_EXIT_TIMEOUT=1
// places them around the idle time-out itself, from two clients.
TEST_F(VaultcoreE2E, ActivationsAcrossTheIdleExitAreAllServed) {
  const char* count = std::getenv("TCM_IDLE_EXIT_ACTIVATIONS");
  const char* timeOutText = std::getenv("TCM_IDLE_EXIT_TIMEOUT");
  const bool timeOut = timeOutText && std::atoi(timeOutText) != 0;
  const std::wstring args = std::to_wstring(count && *count ? std::atoi(count) : 6);
  std::vector<HANDLE> clients;
  for (int i = 0; i < (timeOut ? 2 : 4); ++i) {
    HANDLE p = tcmtest::Launch(L"\"" + tcmtest::BinDir() + L"vaultcore_client_worker.exe\" activate " + args + L" " +
                               std::to_wstring(2000 + i) + (timeOut ? L" 4000 7000" : L" 0 1500"));
    ASSERT_NE(p, nullptr);
    clients.push_back(p);
  }
  // As the idle time-out would, a server is never asked before it has served a while: its first
  // client, which started it, asks COM for its class object only once a second.
  constexpr ULONGLONG kYoungestAsked = 3000;
  std::mt19937 random(11);
  while (WaitForMultipleObjects(DWORD(clients.size()), clients.data(), TRUE, 150 + random() % 500) == WAIT_TIMEOUT) {
    if (!timeOut) tcmtest::PostToProcessesNamed(L"Vaultcore.exe", comkit::ServerModule::kIdleCheckMessage, 0, 0, kYoungestAsked);
  }
  for (HANDLE p : clients) EXPECT_EQ(tcmtest::WaitAndClose(p, 1000), 0u) << "activations that failed their client";
  // Every process COM started during the churn ends by itself: one that waited for an earlier
  // server serves or gives up within its bound, and the last one ends when idle.
  tcmtest::WaitForNoProcess(L"Vaultcore.exe", 150);
  EXPECT_TRUE(tcmtest::ProcessesNamed(L"Vaultcore.exe").empty()) << "a server process started during the churn stayed";
}

// Clients that start together while no core service runs each have COM start a process of it
// (under Wine none finds a class object registered): one process serves them all, and a newcomer
// while they hold their objects and one after the service's idle end are served too, each at its
// one attempt.
TEST_F(VaultcoreE2E, ClientsThatStartTogetherAreAllServedAtTheirFirstAttempt) {
  tcmtest::ExpectClientsStartingTogetherServed(L"Vaultcore.exe", comkit::GuidText(CLSID_TcmCoreService));
}

TEST_F(VaultcoreE2E, LocalServerEndsAboutFiveSecondsAfterItsLastClient) {
  UINT32 handle = 0;
  DWORD first = 0;
  {
    auto key = Activate<ITCSKey>(IID_ITCSKey);
    ASSERT_TRUE(key);
    Bytes blob = chip.CreateKey();
    ASSERT_EQ(Load(key.Get(), blob, handle), 0);
    auto servers = tcmtest::ProcessesNamed(L"Vaultcore.exe");
    ASSERT_EQ(servers.size(), 1u);
    first = servers[0];
  }
  Sleep(2500);
  EXPECT_EQ(tcmtest::ProcessesNamed(L"Vaultcore.exe").size(), 1u) << "still waiting out the idle time";
  tcmtest::WaitForNoCoreService(15);
  EXPECT_TRUE(tcmtest::ProcessesNamed(L"Vaultcore.exe").empty()) << "the idle server ended";

  ASSERT_TRUE(sim.clearLog());
  auto key = Activate<ITCSKey>(IID_ITCSKey);
  ASSERT_TRUE(key);
  auto servers = tcmtest::ProcessesNamed(L"Vaultcore.exe");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_NE(servers[0], first) << "a new process";
  bool startup = false;
  for (auto& e : sim.log()) startup |= tcmtest::OrdinalOf(e.request) == tcm::TCM_ORD_Startup;
  EXPECT_TRUE(startup) << "the new process sent TCM_Startup";
  Bytes pub;
  EXPECT_EQ(PubKey(key.Get(), handle, pub), 0x20C2) << "the new process starts with an empty key cache";
}

// Installs the service, lets COM start it through the service control manager,
// drives the resume resync with the user-defined control code, stops it and goes back to the
// local server (RegServer removes the service).
TEST_F(VaultcoreE2E, ServiceModeResyncsAfterResumeAndStops) {
  tcmtest::EndIdleCoreService(15);
  ASSERT_EQ(tcmtest::RunAndWait(tcmtest::CoreServiceExe() + L" /Service"), 0u);
  ASSERT_TRUE(comkit::ServiceInstalled(L"Vaultcore"));
  std::vector<Bytes> blobs = {chip.CreateKey(), chip.CreateKey()};
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  SC_HANDLE svc = OpenServiceW(scm, L"Vaultcore", SERVICE_ALL_ACCESS);
  ASSERT_NE(svc, nullptr);
  {
    auto key = Activate<ITCSKey>(IID_ITCSKey);
    ASSERT_TRUE(key);
    SERVICE_STATUS st{};
    ASSERT_TRUE(QueryServiceStatus(svc, &st));
    EXPECT_EQ(st.dwCurrentState, DWORD(SERVICE_RUNNING)) << "COM started the service";
    EXPECT_TRUE(st.dwControlsAccepted & SERVICE_ACCEPT_STOP);

    UINT32 h1 = 0, h2 = 0;
    ASSERT_EQ(Load(key.Get(), blobs[0], h1), 0);
    ASSERT_EQ(Load(key.Get(), blobs[1], h2), 0);

    // A resume with nothing lost changes nothing.
    ASSERT_TRUE(ControlService(svc, 200, &st));
    Sleep(500);
    Bytes pub;
    EXPECT_EQ(PubKey(key.Get(), h1, pub), 0);

    // The chip loses power: after the resume both keys are gone for the service too.
    ASSERT_TRUE(sim.powerCycle());
    ASSERT_EQ(chip.Startup(), 0u);
    ASSERT_TRUE(ControlService(svc, 200, &st));
    HRESULT hr = 0;
    for (int i = 0; i < 50 && (hr = PubKey(key.Get(), h1, pub)) != 0x20C2; ++i) Sleep(100);
    EXPECT_EQ(hr, 0x20C2);
    EXPECT_EQ(PubKey(key.Get(), h2, pub), 0x20C2);

    // Another control code is a bad request but harmless.
    EXPECT_TRUE(ControlService(svc, 201, &st));
    UINT32 h3 = 0;
    EXPECT_EQ(Load(key.Get(), blobs[0], h3), 0) << "the service keeps serving";
    EXPECT_EQ(key->Tcsip_EvictKey(h3), 0);
  }
  EXPECT_EQ(tcmtest::StopServiceAndWait(svc), DWORD(SERVICE_STOPPED));
  CloseServiceHandle(svc);
  CloseServiceHandle(scm);

  ASSERT_EQ(tcmtest::RunAndWait(tcmtest::CoreServiceExe() + L" /RegServer"), 0u) << "RegServer removes the installed service";
  EXPECT_FALSE(comkit::ServiceInstalled(L"Vaultcore"));
  comkit::RegKey app;
  ASSERT_EQ(app.Open(HKEY_CLASSES_ROOT, L"AppID\\{7D37D54B-7B88-485E-9F61-C34F3601EF3A}", KEY_READ), ERROR_SUCCESS);
  std::wstring local;
  EXPECT_FALSE(app.GetString(L"LocalService", local));
}

}  // namespace
