// The key cache against the simulated chip: the commands it sends are read back from the
// simulator's command log and compared byte for byte with the forms written out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <deque>
#include <functional>
#include <memory>

#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "tcmtest/sim_native.h"
#include "vaultcore/keycache.h"

using tcm::Bytes;
using namespace vaultcore;

namespace {

Bytes Be32(uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Header(uint32_t size, uint32_t ordinal) { return Cat({Bytes{0x00, 0xC1}, Be32(size), Be32(ordinal)}); }

// The expected requests, written from the command layouts.
Bytes SaveContextRequest(uint32_t handle) {
  return Cat({Header(34, 0x80B8), Be32(handle), Be32(1), Bytes(16, 0)});
}
Bytes FlushRequest(uint32_t handle) { return Cat({Header(18, 0x80BA), Be32(handle), Be32(1)}); }
Bytes LoadContextRequest(uint32_t handle, const Bytes& context) {
  return Cat({Header(uint32_t(19 + context.size()), 0x80B9), Be32(handle), Bytes{0}, Be32(uint32_t(context.size())), context});
}
// The context blob of a logged SaveContext answer (u32 size at 10, blob at 14).
Bytes ContextOf(const tcmtest::LoggedCommand& save) {
  tcm::Reader r(save.answer);
  Bytes blob;
  r.skip(10);
  r.sized32(blob);
  return blob;
}

bool IsCacheCommand(uint32_t ordinal) {
  return ordinal == tcm::TCM_ORD_SaveContext || ordinal == tcm::TCM_ORD_LoadContext ||
         ordinal == tcm::TCM_ORD_FlushSpecific || ordinal == tcm::TCM_ORD_LoadKey ||
         ordinal == tcm::TCM_ORD_GetCapability;
}

class KeyCacheSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim.Start());
    ASSERT_TRUE(sim.TakeOwnership());
    cache = std::make_unique<KeyCache>(sim.Transmit());
    channel = std::make_unique<CommandChannel>(sim.Transmit());
    cache->SetClearHook([this] { ++clears; });
  }

  // What the core service does for a key load: translate the parent, make room while it is
  // pinned, send TCM_LoadKey with the parent's session, make the record.
  uint32_t Load(uint32_t parentTcs, const Bytes& blob, uint32_t& tcs) {
    KeyPins pins;
    uint32_t rc = cache->Translate({parentTcs}, pins);
    if (rc) return rc;
    const uint32_t parent = pins.TcmHandle(0);
    cache->MakeRoomForLoad(parent);
    pins.Release();
    tdTCM_AUTH auth{};
    if (!sim.SessionTrailer(ValueFromHeld(parent), tcm::TCM_ORD_LoadKey, blob, auth)) return tcm::TCS_E_FAIL;
    TcmRequest req(tcm::TCM_ORD_LoadKey);
    WriteHeldHandle(req.params(), parent);
    req.params().bytes(blob);
    TcmAnswer answer;
    rc = channel->Run(req, nullptr, &auth, answer);
    if (rc) return rc;
    tcm::Reader results = answer.Results();
    uint32_t held = 0;
    if (!ReadHeldHandle(results, held)) return tcm::TCS_E_COMM_FAILURE;
    return cache->AddLoadedKey(held, tcs);
  }
  uint32_t LoadNew(uint16_t usage = 0x10) {
    uint32_t tcs = 0;
    EXPECT_EQ(Load(SmkHandle(), sim.CreateKey(tcm::TCM_KH_SMK, usage), tcs), 0u);
    return tcs;
  }
  // The chip handle (a number) of a loaded record.
  uint32_t Chip(uint32_t tcs) { return ValueFromHeld(cache->GetTcmKeyHandle(tcs)); }
  // Translates one handle and signs with the key on the chip.
  uint32_t SignWith(uint32_t tcs) {
    KeyPins pins;
    uint32_t rc = cache->Translate({tcs}, pins);
    return rc ? rc : sim.Sign(ValueFromHeld(pins.TcmHandle(0)));
  }
  std::vector<tcmtest::LoggedCommand> CacheLog() {
    std::vector<tcmtest::LoggedCommand> out;
    for (auto& c : sim.Log()) {
      if (IsCacheCommand(c.ordinal)) out.push_back(c);
    }
    return out;
  }
  std::vector<uint32_t> Ordinals(const std::vector<tcmtest::LoggedCommand>& log) {
    std::vector<uint32_t> out;
    for (auto& c : log) out.push_back(c.ordinal);
    return out;
  }

  tcmtest::NativeSim sim;
  std::unique_ptr<KeyCache> cache;
  std::unique_ptr<CommandChannel> channel;
  int clears = 0;
};

constexpr uint32_t kSave = tcm::TCM_ORD_SaveContext, kLoadCtx = tcm::TCM_ORD_LoadContext,
                   kFlush = tcm::TCM_ORD_FlushSpecific, kLoadKey = tcm::TCM_ORD_LoadKey,
                   kGetCap = tcm::TCM_ORD_GetCapability;

TEST_F(KeyCacheSimTest, LimitOneSwapsTheFirstKeyOutAndBackInWithExactCommands) {
  cache->SetLimit(1);
  const uint32_t a = LoadNew();
  const uint32_t chipA = Chip(a);
  ASSERT_TRUE(sim.ClearLog());
  const uint32_t b = LoadNew();
  auto log = CacheLog();
  ASSERT_EQ(Ordinals(log), (std::vector<uint32_t>{kSave, kFlush, kLoadKey}));
  EXPECT_EQ(log[0].request, SaveContextRequest(chipA));
  EXPECT_EQ(log[1].request, FlushRequest(chipA));
  const Bytes contextA = ContextOf(log[0]);
  EXPECT_EQ(cache->LoadedCount(), 1u);
  EXPECT_EQ(cache->GetTcmKeyHandle(a), 0u);

  // A command on the first key: the second is swapped out, the first reloaded from its context.
  const uint32_t chipB = Chip(b);
  ASSERT_TRUE(sim.ClearLog());
  EXPECT_EQ(SignWith(a), 0u);
  log = CacheLog();
  ASSERT_EQ(Ordinals(log), (std::vector<uint32_t>{kSave, kFlush, kLoadCtx}));
  EXPECT_EQ(log[0].request, SaveContextRequest(chipB));
  EXPECT_EQ(log[1].request, FlushRequest(chipB));
  EXPECT_EQ(log[2].request, LoadContextRequest(chipA, contextA));
  // The TCS handles stay what they were; both keys still work.
  EXPECT_TRUE(cache->Contains(a) && cache->Contains(b));
  EXPECT_EQ(SignWith(b), 0u);
  EXPECT_EQ(SignWith(a), 0u);
  EXPECT_EQ(cache->LoadedCount(), 1u);
}

TEST_F(KeyCacheSimTest, LimitTwoSwapsOutOnlyTheOldest) {
  cache->SetLimit(2);
  const uint32_t a = LoadNew(), b = LoadNew();
  const uint32_t chipA = Chip(a);
  ASSERT_TRUE(sim.ClearLog());
  const uint32_t c = LoadNew();
  auto log = CacheLog();
  ASSERT_EQ(Ordinals(log), (std::vector<uint32_t>{kSave, kFlush, kLoadKey}));
  EXPECT_EQ(log[0].request, SaveContextRequest(chipA));
  EXPECT_EQ(cache->LoadedCount(), 2u);
  EXPECT_NE(cache->GetTcmKeyHandle(b), 0u);
  EXPECT_NE(cache->GetTcmKeyHandle(c), 0u);
  EXPECT_EQ(sim.LoadedKeyHandles().size(), 2u);
}

TEST_F(KeyCacheSimTest, LimitZeroTriesAnEvictionBeforeEveryLoadAndReload) {
  cache->SetLimit(0);
  ASSERT_TRUE(sim.ClearLog());
  const uint32_t a = LoadNew();  // nothing to evict: the load goes ahead
  EXPECT_EQ(Ordinals(CacheLog()), (std::vector<uint32_t>{kLoadKey}));
  ASSERT_TRUE(sim.ClearLog());
  const uint32_t b = LoadNew();
  EXPECT_EQ(Ordinals(CacheLog()), (std::vector<uint32_t>{kSave, kFlush, kLoadKey}));
  ASSERT_TRUE(sim.ClearLog());
  EXPECT_EQ(SignWith(a), 0u);
  EXPECT_EQ(Ordinals(CacheLog()), (std::vector<uint32_t>{kSave, kFlush, kLoadCtx}));
  EXPECT_EQ(cache->GetTcmKeyHandle(b), 0u);
  EXPECT_EQ(cache->LoadedCount(), 1u);
}

TEST_F(KeyCacheSimTest, ParentIsNeverSwappedOutForItsChild) {
  cache->SetLimit(2);
  const uint32_t parent = LoadNew(0x11);  // first in the cache: the first candidate
  const uint32_t other = LoadNew();
  const Bytes child = sim.CreateKey(Chip(parent), 0x10);
  ASSERT_FALSE(child.empty());
  const uint32_t chipOther = Chip(other);
  ASSERT_TRUE(sim.ClearLog());
  uint32_t c = 0;
  ASSERT_EQ(Load(parent, child, c), 0u);
  auto log = CacheLog();
  ASSERT_EQ(Ordinals(log), (std::vector<uint32_t>{kSave, kFlush, kLoadKey}));
  EXPECT_EQ(log[0].request, SaveContextRequest(chipOther));
  EXPECT_EQ(SignWith(c), 0u);

  // With a limit of 1 and only the parent loaded, nothing can be evicted: the load goes ahead.
  cache->SetLimit(1);
  ASSERT_EQ(cache->EvictKey(c), 0u);
  ASSERT_EQ(cache->EvictKey(other), 0u);
  ASSERT_EQ(cache->LoadedCount(), 1u);
  ASSERT_TRUE(sim.ClearLog());
  ASSERT_EQ(Load(parent, child, c), 0u);
  EXPECT_EQ(Ordinals(CacheLog()), (std::vector<uint32_t>{kLoadKey}));
  EXPECT_EQ(cache->LoadedCount(), 2u);
}

// The helpers that sign, create and load keys end every session they open: far more signatures
// than the chip has session slots all succeed (a session left open per call runs the chip out of
// them after a few dozen).
TEST_F(KeyCacheSimTest, HelperSessionsAreEndedSoManySignaturesSucceed) {
  const uint32_t tcs = LoadNew();
  for (int i = 0; i < 64; ++i) ASSERT_EQ(SignWith(tcs), 0u) << "signature " << i;
  for (int i = 0; i < 8; ++i) ASSERT_NE(sim.LoadKeyDirect(sim.CreateKey(tcm::TCM_KH_SMK, 0x10)), 0u) << "key " << i;
}

TEST_F(KeyCacheSimTest, TwoHandlesOfOneCommandAreBothPinnedBeforeEitherIsReloaded) {
  cache->SetLimit(1);
  const uint32_t a = LoadNew(), b = LoadNew();  // a swapped out
  {
    KeyPins pins;
    ASSERT_EQ(cache->Translate({a, b}, pins), 0u);
    EXPECT_EQ(sim.Sign(ValueFromHeld(pins.TcmHandle(0))), 0u);
    EXPECT_EQ(sim.Sign(ValueFromHeld(pins.TcmHandle(1))), 0u);
    EXPECT_EQ(cache->SwapOutKey(0), tcm::TCS_E_FAIL);  // both pinned
    EXPECT_EQ(cache->LoadedCount(), 2u);
  }
  EXPECT_EQ(cache->SwapOutKey(0), 0u);  // unpinned on leaving the scope
  EXPECT_EQ(cache->GetTcmKeyHandle(a), 0u);
}

TEST_F(KeyCacheSimTest, EvictionForGoodAndUnknownHandles) {
  cache->SetLimit(1);
  const uint32_t a = LoadNew(), b = LoadNew();  // a swapped out
  ASSERT_TRUE(sim.ClearLog());
  EXPECT_EQ(cache->EvictKey(a), 0u);  // swapped out: nothing sent
  EXPECT_TRUE(CacheLog().empty());
  const uint32_t chipB = Chip(b);
  EXPECT_EQ(cache->EvictKey(b), 0u);
  auto log = CacheLog();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].request, FlushRequest(chipB));
  EXPECT_EQ(cache->LoadedCount(), 0u);
  EXPECT_TRUE(sim.LoadedKeyHandles().empty());

  struct Case {
    uint32_t handle, evict, translate;
  } cases[] = {{a, tcm::TCS_E_INVALID_KEY_HANDLE, tcm::TCS_E_INVALID_KEY_HANDLE},
               {b, tcm::TCS_E_INVALID_KEY_HANDLE, tcm::TCS_E_INVALID_KEY_HANDLE},
               {0x80001234, tcm::TCS_E_INVALID_KEY_HANDLE, tcm::TCS_E_INVALID_KEY_HANDLE},
               {SmkHandle(), tcm::TCS_E_BAD_PARAMETER, 0}};
  for (const Case& c : cases) {
    KeyPins pins;
    EXPECT_EQ(cache->Translate({c.handle}, pins), c.translate) << std::hex << c.handle;
    EXPECT_EQ(cache->EvictKey(c.handle), c.evict) << std::hex << c.handle;
  }
}

TEST_F(KeyCacheSimTest, HandlesHaveTheTopBitSetAndAreNeverGivenTwice) {
  std::vector<uint32_t> seen;
  for (int i = 0; i < 4; ++i) {
    const uint32_t h = LoadNew();
    EXPECT_NE(h & 0x80000000u, 0u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), h), 0);
    seen.push_back(h);
    ASSERT_EQ(cache->EvictKey(h), 0u);
  }
  const uint32_t kept = LoadNew();
  cache->Clear();
  EXPECT_EQ(clears, 1);
  EXPECT_FALSE(cache->Contains(kept));
  const uint32_t after = LoadNew();
  EXPECT_EQ(std::count(seen.begin(), seen.end(), after), 0);
  EXPECT_NE(after, kept);
}

TEST_F(KeyCacheSimTest, FailedReloadAnswers0x20CCAndKeepsTheRecord) {
  cache->SetLimit(2);
  const uint32_t a = LoadNew();
  LoadNew();
  const uint32_t c = LoadNew();  // a swapped out
  ASSERT_EQ(cache->EvictKey(c), 0u);  // room for the reload: no eviction comes first
  ASSERT_TRUE(sim.SetFault(2, 1));    // the LoadContext gets a garbage answer
  EXPECT_EQ(SignWith(a), tcm::TCS_E_KEY_CONTEXT_RELOAD);
  EXPECT_EQ(cache->GetTcmKeyHandle(a), 0u);
  EXPECT_EQ(SignWith(a), 0u);  // the saved context was kept: the next command reloads it
}

TEST_F(KeyCacheSimTest, ResyncAfterPowerLossDropsEveryRecord) {
  cache->SetLimit(1);
  const uint32_t a = LoadNew(), b = LoadNew();  // a swapped out, b loaded
  ASSERT_TRUE(sim.PowerCycleAndStartup());
  EXPECT_EQ(cache->OnPowerResume(sim.Transmit()), 0u);
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(cache->RecordCount(), 0u);
  EXPECT_EQ(cache->LoadedCount(), 0u);
  for (uint32_t h : {a, b}) EXPECT_EQ(SignWith(h), tcm::TCS_E_INVALID_KEY_HANDLE);
}

TEST_F(KeyCacheSimTest, ResyncWithTheSameCountButOtherHandlesDropsTheMissingOnes) {
  const uint32_t a = LoadNew(), b = LoadNew();
  // Behind the cache's back: a is flushed and a stranger loaded, so the chip still holds two.
  ASSERT_EQ(cache->FlushHandle(cache->GetTcmKeyHandle(a)), 0u);
  ASSERT_NE(sim.LoadKeyDirect(sim.CreateKey(tcm::TCM_KH_SMK, 0x10)), 0u);
  ASSERT_EQ(sim.LoadedKeyHandles().size(), 2u);
  EXPECT_EQ(cache->OnPowerResume(sim.Transmit()), 0u);
  EXPECT_EQ(clears, 0);
  EXPECT_FALSE(cache->Contains(a));
  EXPECT_TRUE(cache->Contains(b));
  EXPECT_EQ(cache->LoadedCount(), 1u);
  EXPECT_EQ(SignWith(b), 0u);
}

TEST_F(KeyCacheSimTest, ResyncChangesNothingWhenTheChipAgreesOrCannotAnswer) {
  cache->SetLimit(1);
  const uint32_t a = LoadNew(), b = LoadNew();
  EXPECT_EQ(cache->OnPowerResume(sim.Transmit()), 0u);
  ASSERT_TRUE(sim.SetFault(2, 1));
  EXPECT_NE(cache->OnPowerResume(sim.Transmit()), 0u);
  EXPECT_EQ(clears, 0);
  EXPECT_EQ(cache->RecordCount(), 2u);
  EXPECT_EQ(cache->LoadedCount(), 1u);
  EXPECT_EQ(SignWith(a), 0u);
  EXPECT_EQ(SignWith(b), 0u);
}

// ---- giving the chip's slots back ---------------------------------------------------------------

std::vector<uint32_t> Values(const std::vector<uint32_t>& held) {
  std::vector<uint32_t> out;
  for (uint32_t h : held) out.push_back(ValueFromHeld(h));
  return out;
}

uint32_t U32At(const Bytes& b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

bool Has(const std::vector<uint32_t>& list, uint32_t value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

TEST_F(KeyCacheSimTest, AKeyLeavesTheChipWithItsOwnerAndNoOneElses) {
  cache->SetLimit(2);
  uint32_t a1 = 0, a2 = 0, b1 = 0;
  {
    KeyOwnerScope owner(1);
    a1 = LoadNew();
    a2 = LoadNew();
  }
  {
    KeyOwnerScope owner(2);
    b1 = LoadNew();  // swaps a1 out: it has a saved context and no chip slot
  }
  const uint32_t stranger = sim.LoadKeyDirect(sim.CreateKey(tcm::TCM_KH_SMK, 0x10));
  ASSERT_NE(stranger, 0u);
  ASSERT_EQ(cache->GetTcmKeyHandle(a1), 0u) << "swapped out";
  const uint32_t a2Chip = Chip(a2);
  ASSERT_TRUE(sim.ClearLog());

  size_t flushed = 0;
  EXPECT_EQ(cache->ReleaseOwner(1, flushed), 0u);
  EXPECT_EQ(flushed, 1u);
  auto log = CacheLog();
  ASSERT_EQ(Ordinals(log), (std::vector<uint32_t>{kFlush})) << "the swapped-out key goes without a command";
  EXPECT_EQ(log[0].request, FlushRequest(a2Chip));
  EXPECT_FALSE(cache->Contains(a1));
  EXPECT_FALSE(cache->Contains(a2));
  EXPECT_EQ(cache->RecordCount(), 1u);
  EXPECT_EQ(cache->LoadedCount(), 1u);
  const std::vector<uint32_t> onChip = sim.LoadedKeyHandles();
  EXPECT_EQ(onChip.size(), 2u);
  EXPECT_TRUE(Has(onChip, Chip(b1)));
  EXPECT_TRUE(Has(onChip, stranger)) << "a key the cache did not load stays";
  EXPECT_EQ(SignWith(b1), 0u);
  EXPECT_EQ(SignWith(a2), tcm::TCS_E_INVALID_KEY_HANDLE);

  EXPECT_EQ(cache->ReleaseOwner(1, flushed), 0u) << "an owner with nothing left";
  EXPECT_EQ(flushed, 0u);
}

TEST_F(KeyCacheSimTest, FlushAllEmptiesTheChipOfTheCachesKeysAlone) {
  cache->SetLimit(1);
  const uint32_t a = LoadNew(), b = LoadNew();  // a swapped out, b loaded
  const uint32_t stranger = sim.LoadKeyDirect(sim.CreateKey(tcm::TCM_KH_SMK, 0x10));
  ASSERT_NE(stranger, 0u);
  size_t flushed = 0;
  EXPECT_EQ(cache->FlushAll(flushed), 0u);
  EXPECT_EQ(flushed, 1u);
  EXPECT_EQ(cache->RecordCount(), 0u);
  EXPECT_EQ(cache->LoadedCount(), 0u);
  EXPECT_FALSE(cache->Contains(a));
  EXPECT_FALSE(cache->Contains(b));
  EXPECT_EQ(sim.LoadedKeyHandles(), (std::vector<uint32_t>{stranger}));
}

// Every time the journal is told, it names only keys the chip holds for the cache, and no flush
// leaves the chip while the journal still names its key: a process that ended at any moment would
// leave a journal whose every handle is the cache's own key.
TEST_F(KeyCacheSimTest, TheJournalNamesOnlyTheCachesKeysInTheChip) {
  std::vector<std::vector<uint32_t>> told(1);
  std::vector<std::string> strays;
  const TransmitFn chip = sim.Transmit();
  cache = std::make_unique<KeyCache>(
      [&](const uint8_t* cmd, uint32_t n, uint8_t* answer, uint32_t capacity, uint32_t& received) -> uint32_t {
        const uint32_t rc = chip(cmd, n, answer, capacity, received);
        const Bytes request(cmd, cmd + n);
        if (rc == 0 && request.size() >= 14 && U32At(request, 6) == kFlush && Has(Values(told.back()), U32At(request, 10)))
          strays.push_back("a key left the chip while the journal named it");
        return rc;
      },
      2);
  cache->SetJournal([&](const ChipResources& held) {
    const std::vector<uint32_t>& loaded = held.keys;
    told.push_back(loaded);
    const std::vector<uint32_t> onChip = sim.LoadedKeyHandles();
    for (uint32_t h : Values(loaded)) {
      if (!Has(onChip, h)) strays.push_back("journal #" + std::to_string(told.size()) + " names a key not in the chip");
    }
  });
  const uint32_t stranger = sim.LoadKeyDirect(sim.CreateKey(tcm::TCM_KH_SMK, 0x10));
  uint32_t a = 0, b = 0, c = 0;
  {
    KeyOwnerScope owner(7);
    a = LoadNew();
    b = LoadNew();
  }
  c = LoadNew();              // swaps a out
  EXPECT_EQ(SignWith(a), 0u);  // reloads a, swapping b out
  EXPECT_EQ(cache->GetTcmKeyHandle(b), 0u);
  EXPECT_EQ(told.back(), cache->LoadedHandles());
  EXPECT_EQ(cache->EvictKey(c), 0u);
  EXPECT_EQ(told.back(), cache->LoadedHandles());
  size_t flushed = 0;
  EXPECT_EQ(cache->ReleaseOwner(7, flushed), 0u);
  EXPECT_EQ(flushed, 1u) << "a was loaded, b swapped out";
  EXPECT_TRUE(told.back().empty());
  EXPECT_GE(told.size(), 1u + 8) << "three loads, two swaps, a reload, an evict and a release";
  EXPECT_TRUE(strays.empty()) << strays.front();
  for (const auto& list : told) EXPECT_FALSE(Has(Values(list), stranger)) << "the stranger's key is never named";
  EXPECT_EQ(sim.LoadedKeyHandles(), (std::vector<uint32_t>{stranger}));
}

TEST_F(KeyCacheSimTest, StartUpFlushesWhatTheJournalNamesAndNothingElse) {
  // An earlier process journaled two keys; a third was loaded by another user of the chip, and
  // a fourth handle of the journal has left the chip meanwhile.
  ChipRunId run;
  ASSERT_EQ(cache->ReadChipRun(run), 0u);
  ASSERT_EQ(run.size(), kChipRunIdSize);
  const uint32_t h1 = sim.LoadKeyDirect(sim.CreateKey(tcm::TCM_KH_SMK, 0x10));
  const uint32_t h2 = sim.LoadKeyDirect(sim.CreateKey(tcm::TCM_KH_SMK, 0x10));
  const uint32_t gone = sim.LoadKeyDirect(sim.CreateKey(tcm::TCM_KH_SMK, 0x10));
  const uint32_t stranger = sim.LoadKeyDirect(sim.CreateKey(tcm::TCM_KH_SMK, 0x10));
  ASSERT_TRUE(h1 && h2 && gone && stranger);
  ASSERT_EQ(cache->FlushHandle(HeldFromValue(gone)), 0u);
  ASSERT_TRUE(sim.ClearLog());
  size_t flushed = 0;
  const std::vector<uint32_t> journaled = {HeldFromValue(h1), HeldFromValue(gone), HeldFromValue(h2)};
  EXPECT_EQ(cache->FlushLeftBehind({journaled, {}, {}, {}}, run, run, flushed), 0u);
  EXPECT_EQ(flushed, 2u);
  auto log = CacheLog();
  ASSERT_EQ(Ordinals(log), (std::vector<uint32_t>{kGetCap, kFlush, kFlush}));
  EXPECT_EQ(log[0].request, Cat({Header(22, 0x8065), Be32(0x14), Be32(4), Be32(1)}));
  EXPECT_EQ(log[1].request, FlushRequest(h1));
  EXPECT_EQ(log[2].request, FlushRequest(h2));
  EXPECT_EQ(sim.LoadedKeyHandles(), (std::vector<uint32_t>{stranger}));
}

// After the chip started anew the journaled handles may name other users' keys: nothing is sent.
TEST_F(KeyCacheSimTest, StartUpFlushesNothingOnceTheChipHasStartedAnew) {
  ChipRunId before, after;
  ASSERT_EQ(cache->ReadChipRun(before), 0u);
  ASSERT_TRUE(sim.PowerCycleAndStartup());
  ASSERT_EQ(cache->ReadChipRun(after), 0u);
  EXPECT_NE(before, after) << "every start-up draws a new run";
  const uint32_t other = sim.LoadKeyDirect(sim.CreateKey(tcm::TCM_KH_SMK, 0x10));
  ASSERT_NE(other, 0u);
  ASSERT_TRUE(sim.ClearLog());
  size_t flushed = 9;
  EXPECT_EQ(cache->FlushLeftBehind({{HeldFromValue(other)}, {}, {}, {}}, before, after, flushed), 0u);
  EXPECT_EQ(cache->FlushLeftBehind({{HeldFromValue(other)}, {}, {}, {}}, {}, after, flushed), 0u)
      << "a journal of no known run";
  EXPECT_EQ(flushed, 0u);
  EXPECT_TRUE(CacheLog().empty());
  EXPECT_EQ(sim.LoadedKeyHandles(), (std::vector<uint32_t>{other}));
}

// ---- sessions -----------------------------------------------------------------------------------

Bytes SessionFlushRequest(uint32_t handle, uint32_t type) { return Cat({Header(18, 0x80BA), Be32(handle), Be32(type)}); }

class KeyCacheSessionTest : public KeyCacheSimTest {
 protected:
  // A session opened on the chip, recorded as `owner`'s (held order).
  uint32_t OpenAuth(KeyOwner owner) {
    tdTCM_AUTH a{};
    EXPECT_TRUE(sim.SessionTrailer(tcm::TCM_KH_SMK, tcm::TCM_ORD_GetPubKey, {}, a));
    if (owner != kNoOwner) Record(owner, tcm::TCM_RT_AUTH, a.AuthHandle);
    return a.AuthHandle;
  }
  uint32_t OpenTransport(KeyOwner owner) {
    const uint32_t held = HeldFromValue(sim.OpenTransportDirect());
    EXPECT_NE(held, 0u);
    if (owner != kNoOwner) Record(owner, tcm::TCM_RT_TRANS, held);
    return held;
  }
  void Record(KeyOwner owner, uint32_t type, uint32_t held) {
    KeyOwnerScope scope(owner);
    ASSERT_EQ(cache->ReserveSession(), 0u);
    ASSERT_EQ(cache->AddSession(type, held), 0u);
  }
  static std::vector<uint32_t> Sorted(std::vector<uint32_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

// Each owner's sessions leave the chip with it, a stranger's stay, and the journal follows: it
// never names a session the chip has let go.
TEST_F(KeyCacheSessionTest, SessionsLeaveTheChipWithTheirOwnerAndAtTheEnd) {
  ChipResources told;
  std::vector<std::string> strays;
  cache->SetJournal([&](const ChipResources& held) {
    told = held;
    for (uint32_t h : Values(held.authSessions))
      if (!Has(sim.SessionHandles(), h)) strays.push_back("an authorisation session the chip has not");
    for (uint32_t h : Values(held.transportSessions))
      if (!Has(sim.TransportHandles(), h)) strays.push_back("a transport session the chip has not");
  });
  const uint32_t a1 = OpenAuth(1), t1 = OpenTransport(1), a2 = OpenAuth(2), t2 = OpenTransport(2);
  const uint32_t strangerAuth = OpenAuth(kNoOwner), strangerTransport = OpenTransport(kNoOwner);
  EXPECT_EQ(cache->SessionCount(), 4u);
  EXPECT_EQ(Sorted(told.authSessions), Sorted({a1, a2}));
  EXPECT_EQ(Sorted(told.transportSessions), Sorted({t1, t2}));

  ASSERT_TRUE(sim.ClearLog());
  size_t flushed = 0;
  EXPECT_EQ(cache->ReleaseOwner(1, flushed), 0u);
  EXPECT_EQ(flushed, 2u);
  std::vector<tcmtest::LoggedCommand> log;
  for (const auto& c : CacheLog())
    if (c.ordinal == kFlush) log.push_back(c);  // the journal's checks read the chip's lists too
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].request, SessionFlushRequest(ValueFromHeld(a1), tcm::TCM_RT_AUTH));
  EXPECT_EQ(log[1].request, SessionFlushRequest(ValueFromHeld(t1), tcm::TCM_RT_TRANS));
  EXPECT_EQ(Sorted(sim.SessionHandles()), Sorted(Values({a2, strangerAuth})));
  EXPECT_EQ(Sorted(sim.TransportHandles()), Sorted(Values({t2, strangerTransport})));
  EXPECT_EQ(told, (ChipResources{{}, {a2}, {t2}, {}}));

  // Another user closed a2 meanwhile: its flush finds nothing, which is no failure.
  ASSERT_EQ(cache->FlushSession(tcm::TCM_RT_AUTH, a2), 0u);
  EXPECT_EQ(cache->FlushAll(flushed), 0u);
  EXPECT_EQ(flushed, 1u) << "t2";
  EXPECT_EQ(cache->SessionCount(), 0u);
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(sim.SessionHandles(), Values({strangerAuth}));
  EXPECT_EQ(sim.TransportHandles(), Values({strangerTransport}));
  EXPECT_TRUE(strays.empty()) << strays.front();
}

// What the chip says to a command naming a session: its close, or a session it does not know,
// ends the record; a refused close of the caller's own session flushes it (the caller forgets it);
// another refusal keeps it; a close whose answer was lost keeps it out of the journal and out of
// every later flush.
TEST_F(KeyCacheSessionTest, AReplyEndsTheRecordOnlyWhenTheChipClosedOrDoesNotKnowTheSession) {
  struct Case {
    const char* what;
    bool closes;
    ChipReply reply;
    uint32_t code;
    bool recorded, journaled;
    KeyOwner caller = kNoOwner;  // the owner of the call that got the reply
  } cases[] = {
      {"closed", true, ChipReply::Answered, 0, false, false},
      {"the caller's own close refused: flushed", true, ChipReply::Answered, tcm::TCM_AUTHFAIL, false, false, 3},
      {"another owner's close refused", true, ChipReply::Answered, tcm::TCM_AUTHFAIL, true, true},
      {"close not sent", true, ChipReply::NotSent, 0, true, true},
      {"close lost", true, ChipReply::Lost, 0, true, false},
      {"unknown to the chip", false, ChipReply::Answered, tcm::TCM_INVALID_AUTHHANDLE, false, false},
      {"another command refused", false, ChipReply::Answered, tcm::TCM_AUTHFAIL, true, true},
      {"another command's answer lost", false, ChipReply::Lost, 0, true, true},
      {"another command succeeded", false, ChipReply::Answered, 0, true, true},
  };
  for (const Case& c : cases) {
    cache = std::make_unique<KeyCache>(sim.Transmit());
    ChipResources told;
    cache->SetJournal([&](const ChipResources& held) { told = held; });
    const uint32_t s = OpenAuth(3);
    {
      KeyOwnerScope caller(c.caller);
      cache->SessionReplied(tcm::TCM_RT_AUTH, s, c.closes, c.reply, c.code);
    }
    EXPECT_EQ(cache->HasSession(tcm::TCM_RT_AUTH, s), c.recorded) << c.what;
    EXPECT_EQ(Has(told.authSessions, s), c.journaled) << c.what;
    EXPECT_EQ(Has(sim.SessionHandles(), ValueFromHeld(s)), c.caller == kNoOwner) << c.what << ": flushed by the reply";
    ASSERT_TRUE(sim.ClearLog());
    size_t flushed = 0;
    cache->ReleaseOwner(3, flushed);
    EXPECT_EQ(flushed, c.journaled ? 1u : 0u) << c.what;
    EXPECT_EQ(CacheLog().size(), c.journaled ? 1u : 0u) << c.what << ": a flush only of a session known to be ours";
    EXPECT_FALSE(cache->HasSession(tcm::TCM_RT_AUTH, s)) << c.what;
    cache->FlushSession(tcm::TCM_RT_AUTH, s);
  }
}

TEST_F(KeyCacheSessionTest, StartUpFlushesTheSessionsTheJournalNamesAndNothingElse) {
  ChipRunId run;
  ASSERT_EQ(cache->ReadChipRun(run), 0u);
  const uint32_t a = OpenAuth(kNoOwner), gone = OpenAuth(kNoOwner), t = OpenTransport(kNoOwner);
  const uint32_t strangerAuth = OpenAuth(kNoOwner), strangerTransport = OpenTransport(kNoOwner);
  ASSERT_EQ(cache->FlushSession(tcm::TCM_RT_AUTH, gone), 0u);
  const ChipResources journaled{{}, {a, gone}, {t}, {}};
  size_t flushed = 9;
  EXPECT_EQ(cache->FlushLeftBehind(journaled, ChipRunId(kChipRunIdSize, 1), run, flushed), 0u);
  EXPECT_EQ(flushed, 0u) << "another run's handles name nothing of ours";
  EXPECT_EQ(sim.SessionHandles().size(), 2u);
  ASSERT_TRUE(sim.ClearLog());
  EXPECT_EQ(cache->FlushLeftBehind(journaled, run, run, flushed), 0u);
  EXPECT_EQ(flushed, 2u);
  EXPECT_EQ(Ordinals(CacheLog()), (std::vector<uint32_t>{kGetCap, kFlush, kGetCap, kFlush}))
      << "each kind's list is read before its flushes";
  EXPECT_EQ(sim.SessionHandles(), Values({strangerAuth}));
  EXPECT_EQ(sim.TransportHandles(), Values({strangerTransport}));
}

TEST_F(KeyCacheSessionTest, ResumeDropsTheSessionsTheChipLost) {
  OpenAuth(4);
  OpenTransport(4);
  ChipResources told{{1}, {2}, {3}, {4}};
  cache->SetJournal([&](const ChipResources& held) { told = held; });
  ASSERT_TRUE(sim.PowerCycleAndStartup());
  const uint32_t after = OpenAuth(kNoOwner);  // a session of the new run, not ours
  EXPECT_EQ(cache->OnPowerResume(sim.Transmit()), 0u);
  EXPECT_EQ(cache->SessionCount(), 0u);
  EXPECT_TRUE(told.empty());
  ASSERT_TRUE(sim.ClearLog());
  size_t flushed = 9;
  EXPECT_EQ(cache->ReleaseOwner(4, flushed), 0u);
  EXPECT_EQ(flushed, 0u);
  EXPECT_TRUE(CacheLog().empty());
  EXPECT_EQ(sim.SessionHandles(), Values({after}));
}

// Exchange sessions: the chip lists none, so the count of those it would still open tells.
class KeyCacheExchangeTest : public KeyCacheSessionTest {
 protected:
  uint32_t OpenExchange(KeyOwner owner) {
    const uint32_t value = sim.OpenExchangeDirect();
    EXPECT_NE(value, 0u);
    if (owner != kNoOwner) Record(owner, kRtExchange, HeldFromValue(value));
    return value;
  }
  static Bytes ReleaseRequest(uint32_t value) { return Cat({Header(14, 0x80AE), Be32(value)}); }
  std::vector<Bytes> Releases() {
    std::vector<Bytes> out;
    for (const auto& c : sim.Log())
      if (c.ordinal == tcm::TCM_ORD_ReleaseExchangeSession) out.push_back(c.request);
    return out;
  }
};

TEST_F(KeyCacheExchangeTest, ExchangeSessionsAreReleasedWithTheirOwnerAndAtTheEnd) {
  ChipResources told;
  cache->SetJournal([&](const ChipResources& held) { told = held; });
  const uint32_t x1 = OpenExchange(1), x2 = OpenExchange(2), stranger = OpenExchange(kNoOwner);
  EXPECT_EQ(sim.FreeExchangeSessions(), 1u);
  EXPECT_EQ(Values(told.exchangeSessions), (std::vector<uint32_t>{x1, x2}));

  ASSERT_TRUE(sim.ClearLog());
  size_t flushed = 0;
  EXPECT_EQ(cache->ReleaseOwner(1, flushed), 0u);
  EXPECT_EQ(flushed, 1u);
  EXPECT_EQ(Releases(), (std::vector<Bytes>{ReleaseRequest(x1)}));
  EXPECT_EQ(Values(told.exchangeSessions), (std::vector<uint32_t>{x2}));
  EXPECT_EQ(sim.FreeExchangeSessions(), 2u);

  ASSERT_TRUE(sim.ClearLog());
  EXPECT_EQ(cache->FlushAll(flushed), 0u);
  EXPECT_EQ(flushed, 1u);
  EXPECT_EQ(Releases(), (std::vector<Bytes>{ReleaseRequest(x2)}));
  EXPECT_TRUE(told.empty());
  EXPECT_EQ(sim.FreeExchangeSessions(), 3u) << "the stranger's stays";
  EXPECT_EQ(sim.ReleaseExchangeDirect(stranger), 0u);
}

// The journal stops naming an exchange session before its release is sent, at its owner's end and
// at the service's end: the chip lists none, so a value that still named it after the release
// could have a later start release a number the chip has given to someone else.
TEST_F(KeyCacheExchangeTest, TheJournalLetsAnExchangeGoBeforeItsReleaseIsSent) {
  ChipResources told;
  std::vector<uint32_t> releasedWhileNamed;
  size_t releases = 0;
  const TransmitFn chip = sim.Transmit();
  cache = std::make_unique<KeyCache>(
      [&](const uint8_t* cmd, uint32_t n, uint8_t* answer, uint32_t capacity, uint32_t& received) -> uint32_t {
        const Bytes request(cmd, cmd + n);
        if (request.size() >= 14 && U32At(request, 6) == tcm::TCM_ORD_ReleaseExchangeSession) {
          ++releases;
          if (Has(Values(told.exchangeSessions), U32At(request, 10))) releasedWhileNamed.push_back(U32At(request, 10));
        }
        return chip(cmd, n, answer, capacity, received);
      });
  cache->SetJournal([&](const ChipResources& held) { told = held; });
  OpenExchange(1);
  OpenExchange(2);
  OpenExchange(2);
  size_t flushed = 0;
  EXPECT_EQ(cache->ReleaseOwner(1, flushed), 0u);
  EXPECT_EQ(cache->FlushAll(flushed), 0u);
  EXPECT_EQ(releases, 3u);
  EXPECT_TRUE(releasedWhileNamed.empty()) << std::hex << releasedWhileNamed.front();
  EXPECT_EQ(sim.FreeExchangeSessions(), 4u);
}

// An exchange session the chip let go (someone released it) is gone, and no failure.
TEST_F(KeyCacheExchangeTest, AnExchangeSessionTheChipDoesNotKnowIsGone) {
  const uint32_t x = OpenExchange(5);
  ASSERT_EQ(sim.ReleaseExchangeDirect(x), 0u);
  size_t flushed = 9;
  EXPECT_EQ(cache->ReleaseOwner(5, flushed), 0u);
  EXPECT_EQ(flushed, 0u);
  EXPECT_EQ(cache->SessionCount(), 0u);
}

// A journal's exchange sessions are released at start in the same chip run only; one the chip
// does not know counts as gone, not as a failure that would keep the value.
TEST_F(KeyCacheExchangeTest, StartUpReleasesTheJournalsExchangeSessionsInTheSameRunOnly) {
  ChipRunId run;
  ASSERT_EQ(cache->ReadChipRun(run), 0u);
  const uint32_t left = OpenExchange(kNoOwner), gone = OpenExchange(kNoOwner), stranger = OpenExchange(kNoOwner);
  ASSERT_EQ(sim.ReleaseExchangeDirect(gone), 0u);
  const ChipResources journaled{{}, {}, {}, {HeldFromValue(left), HeldFromValue(gone)}};
  size_t flushed = 9;
  ASSERT_TRUE(sim.ClearLog());
  EXPECT_EQ(cache->FlushLeftBehind(journaled, ChipRunId(kChipRunIdSize, 1), run, flushed), 0u);
  EXPECT_EQ(flushed, 0u);
  EXPECT_TRUE(Releases().empty()) << "another run's numbers name nothing of ours";
  EXPECT_EQ(cache->FlushLeftBehind(journaled, run, run, flushed), 0u);
  EXPECT_EQ(flushed, 1u);
  EXPECT_EQ(Releases(), (std::vector<Bytes>{ReleaseRequest(left), ReleaseRequest(gone)}));
  EXPECT_EQ(sim.FreeExchangeSessions(), 3u) << "the stranger's stays";
  EXPECT_EQ(sim.ReleaseExchangeDirect(stranger), 0u);
}

// A journal that names transport sessions alone: they are flushed at start.
TEST_F(KeyCacheSessionTest, StartUpFlushesAJournalOfTransportSessionsAlone) {
  ChipRunId run;
  ASSERT_EQ(cache->ReadChipRun(run), 0u);
  const uint32_t t = OpenTransport(kNoOwner), stranger = OpenTransport(kNoOwner);
  size_t flushed = 9;
  ASSERT_TRUE(sim.ClearLog());
  EXPECT_EQ(cache->FlushLeftBehind({{}, {}, {t}, {}}, run, run, flushed), 0u);
  EXPECT_EQ(flushed, 1u);
  EXPECT_EQ(Ordinals(CacheLog()), (std::vector<uint32_t>{kGetCap, kFlush}));
  EXPECT_EQ(sim.TransportHandles(), Values({stranger}));
}

// Records are found by kind and number: on a chip that numbers authorisation and transport
// sessions apart one number may name one of each.
TEST_F(KeyCacheSessionTest, RecordsAreFoundByKindAndNumber) {
  const uint32_t n = HeldFromValue(0x0A000001);
  Record(6, tcm::TCM_RT_AUTH, n);
  Record(6, tcm::TCM_RT_TRANS, n);
  EXPECT_EQ(cache->SessionCount(), 2u) << "a transport session does not replace an authorisation session";
  // A client names the number as an authorisation session the chip does not know.
  cache->SessionReplied(tcm::TCM_RT_AUTH, n, false, ChipReply::Answered, tcm::TCM_INVALID_AUTHHANDLE);
  EXPECT_FALSE(cache->HasSession(tcm::TCM_RT_AUTH, n));
  EXPECT_TRUE(cache->HasSession(tcm::TCM_RT_TRANS, n)) << "the transport session's record stays";
  EXPECT_EQ(cache->Journaled().transportSessions, (std::vector<uint32_t>{n}));
  // An exchange session's unknown-handle answer is its own.
  Record(6, kRtExchange, n);
  cache->SessionReplied(tcm::TCM_RT_TRANS, n, false, ChipReply::Answered, tcm::TCM_BAD_HANDLE);
  EXPECT_TRUE(cache->HasSession(tcm::TCM_RT_TRANS, n));
  cache->SessionReplied(kRtExchange, n, false, ChipReply::Answered, tcm::TCM_BAD_HANDLE);
  EXPECT_FALSE(cache->HasSession(kRtExchange, n));
}

// A resync that finds the chip in another run drops every record unflushed, also those whose
// numbers the chip lists again (another user's now), and journals under the new run.
TEST_F(KeyCacheSessionTest, AResyncInANewChipRunDropsEveryRecordUnflushed) {
  ChipRunId before;
  ASSERT_EQ(cache->ReadChipRun(before), 0u);
  cache->SetChipRun(before);
  const uint32_t key = LoadNew();
  const uint32_t auth = OpenAuth(8);
  OpenTransport(8);
  ChipResources told;
  cache->SetJournal([&](const ChipResources& held) { told = held; });
  ASSERT_TRUE(sim.PowerCycleAndStartup());
  // Another user of the new run gets the numbers the chip gave us before.
  ASSERT_NE(sim.LoadKeyDirect(sim.CreateKey(tcm::TCM_KH_SMK, 0x10)), 0u);
  std::vector<uint32_t> theirs;
  while (theirs.size() < 12 && (theirs.empty() || theirs.back() != auth)) theirs.push_back(OpenAuth(kNoOwner));
  ASSERT_EQ(theirs.back(), auth) << "the simulator numbers from the start again";
  EXPECT_EQ(cache->OnPowerResume(sim.Transmit()), 0u);
  ChipRunId after;
  ASSERT_EQ(cache->ReadChipRun(after), 0u);
  EXPECT_NE(after, before);
  EXPECT_EQ(cache->ChipRun(), after);
  EXPECT_EQ(cache->RecordCount(), 0u);
  EXPECT_FALSE(cache->Contains(key));
  EXPECT_EQ(cache->SessionCount(), 0u);
  EXPECT_TRUE(told.empty());
  ASSERT_TRUE(sim.ClearLog());
  size_t flushed = 9;
  EXPECT_EQ(cache->FlushAll(flushed), 0u);
  EXPECT_EQ(flushed, 0u);
  EXPECT_TRUE(CacheLog().empty()) << "nothing of the other user's is flushed";
  EXPECT_EQ(Sorted(sim.SessionHandles()), Sorted(Values(theirs)));
  EXPECT_EQ(sim.LoadedKeyHandles().size(), 1u);
}

// A key the chip does not know: its eviction and its owner's release drop it; a swap that picks
// it moves on to the next key.
TEST_F(KeyCacheSimTest, AKeyTheChipDoesNotKnowIsGone) {
  cache->SetLimit(2);
  const uint32_t a = LoadNew(), b = LoadNew();
  ASSERT_EQ(cache->FlushHandle(cache->GetTcmKeyHandle(a)), 0u);  // behind the records' back
  const uint32_t c = LoadNew();  // the swap's first pick is a
  EXPECT_FALSE(cache->Contains(a)) << "the ghost is dropped";
  EXPECT_GT(cache->SavedContextSize(b), 0u) << "b was swapped out instead";
  EXPECT_EQ(cache->LoadedCount(), 1u);
  EXPECT_EQ(sim.LoadedKeyHandles(), (std::vector<uint32_t>{Chip(c)}));
  EXPECT_EQ(SignWith(b), 0u);
  EXPECT_EQ(SignWith(c), 0u);

  ASSERT_EQ(cache->FlushHandle(cache->GetTcmKeyHandle(c)), 0u);
  EXPECT_EQ(cache->EvictKey(c), 0u) << "already out of the chip: evicted";
  EXPECT_FALSE(cache->Contains(c));
  {
    KeyOwnerScope owner(9);
    const uint32_t d = LoadNew();
    ASSERT_EQ(cache->FlushHandle(cache->GetTcmKeyHandle(d)), 0u);
  }
  size_t flushed = 9;
  EXPECT_EQ(cache->ReleaseOwner(9, flushed), 0u) << "no failure";
  EXPECT_EQ(flushed, 0u);
  EXPECT_EQ(cache->RecordCount(), 1u) << "b alone";
}

// ---- answers the chip should never give: a scripted transmit ----------------------------------

class ScriptedChip {
 public:
  std::deque<Bytes> answers;
  std::vector<Bytes> requests;
  TransmitFn Fn() {
    return [this](const uint8_t* cmd, uint32_t n, uint8_t* answer, uint32_t capacity, uint32_t& received) -> uint32_t {
      requests.emplace_back(cmd, cmd + n);
      if (answers.empty()) return tcm::TDDL_E_FAIL;
      Bytes a = answers.front();
      answers.pop_front();
      if (a.size() > capacity) return tcm::TDDL_E_FAIL;
      std::copy(a.begin(), a.end(), answer);
      received = static_cast<uint32_t>(a.size());
      return 0;
    };
  }
};

Bytes Answer(const Bytes& results) {
  return Cat({Bytes{0x00, 0xC4}, Be32(uint32_t(10 + results.size())), Be32(0), results});
}

// TCM_ReadCurrentTicks' results in chip run `fill` (the nonce's bytes).
Bytes TicksAnswer(uint8_t fill) { return Answer(Cat({Bytes{0x00, 0x14}, Bytes(8 + 2, 0), Bytes(kChipRunIdSize, fill)})); }

TEST(KeyCacheAnswers, SavedContextLongerThanTheAnswerIsRefusedAndTheKeyStaysLoaded) {
  struct Case {
    const char* what;
    Bytes results;
  } cases[] = {
      {"size beyond the answer", Cat({Be32(100), Bytes(20, 1)})},
      {"no size", Bytes{0, 0}},
      {"empty context", Be32(0)},
  };
  for (const Case& c : cases) {
    ScriptedChip chip;
    KeyCache cache(chip.Fn(), 1);
    uint32_t a = 0;
    ASSERT_EQ(cache.AddLoadedKey(HeldFromValue(0x05000001), a), 0u);
    chip.answers.push_back(Answer(c.results));
    EXPECT_EQ(cache.SwapOutKey(0), tcm::TCS_E_COMM_FAILURE) << c.what;
    EXPECT_EQ(chip.requests.size(), 1u) << c.what << ": no FlushSpecific after a bad SaveContext";
    EXPECT_EQ(cache.GetTcmKeyHandle(a), HeldFromValue(0x05000001)) << c.what;
    EXPECT_EQ(cache.LoadedCount(), 1u);
  }
}

TEST(KeyCacheAnswers, ImplausibleHandleListsChangeNothing) {
  struct Case {
    const char* what;
    Bytes results;
  } cases[] = {
      {"count beyond the list", Cat({Be32(6), Bytes{0, 2}, Be32(0x05000001)})},
      {"bytes beyond the count", Cat({Be32(8), Bytes{0, 1}, Be32(0x05000001), Bytes{0, 0}})},
      {"list beyond the answer", Cat({Be32(40), Bytes{0, 0}})},
      {"list larger than the buffer", Cat({Be32(2000), Bytes{0, 0}})},
      {"list larger than the buffer, all of it sent", Cat({Be32(1030), Bytes{0x01, 0x01}, Bytes(1028, 0x05)})},
      {"no list", Bytes{}},
  };
  for (const Case& c : cases) {
    ScriptedChip chip;
    KeyCache cache(chip.Fn(), 8);
    int clears = 0;
    cache.SetClearHook([&] { ++clears; });
    uint32_t a = 0;
    ASSERT_EQ(cache.AddLoadedKey(HeldFromValue(0x05000001), a), 0u);
    chip.answers.push_back(TicksAnswer(1));
    chip.answers.push_back(Answer(c.results));
    EXPECT_EQ(cache.OnPowerResume(chip.Fn()), tcm::TCS_E_COMM_FAILURE) << c.what;
    EXPECT_TRUE(cache.Contains(a)) << c.what;
    EXPECT_EQ(clears, 0) << c.what;
    EXPECT_TRUE(cache.ChipRun().empty()) << c.what << ": the run read before the lists is not taken";
  }
}

TEST(KeyCacheAnswers, StartUpFlushCountsOnlyTheFlushesTheChipTook) {
  ScriptedChip chip;
  KeyCache cache(chip.Fn(), 8);
  chip.answers.push_back(Answer(Cat({Be32(10), Bytes{0, 2}, Be32(0x05000001), Be32(0x05000002)})));
  chip.answers.push_back(Cat({Bytes{0x00, 0xC4}, Be32(10), Be32(0x22)}));  // the first flush is refused
  chip.answers.push_back(Answer({}));
  size_t flushed = 9;
  const ChipRunId run(kChipRunIdSize, 7);
  EXPECT_EQ(cache.FlushLeftBehind({{HeldFromValue(0x05000001), HeldFromValue(0x05000002)}, {}, {}, {}}, run, run, flushed),
            0x22u)
      << "the first failure";
  EXPECT_EQ(flushed, 1u);
  EXPECT_EQ(chip.requests.size(), 3u) << "a refusal does not stop the other flushes";
}

// A flush that failed: the chip that refused still holds the key, the record stays and the journal
// names it again; after a broken transmission the key may be gone and its handle given to someone
// else, so the record is dropped and the journal leaves it out, also when it is written again for
// another key.
TEST(KeyCacheAnswers, AFailedFlushIsJournaledOnlyWhenTheChipRefused) {
  struct Case {
    const char* what;
    bool answered;
    bool named;
  } cases[] = {{"refused", true, true}, {"no answer", false, false}};
  for (const Case& c : cases) {
    ScriptedChip chip;
    KeyCache cache(chip.Fn(), 8);
    std::vector<uint32_t> last;
    cache.SetJournal([&](const ChipResources& held) { last = held.keys; });
    uint32_t a = 0;
    ASSERT_EQ(cache.AddLoadedKey(HeldFromValue(0x05000001), a), 0u);
    ASSERT_EQ(last, (std::vector<uint32_t>{HeldFromValue(0x05000001)}));
    if (c.answered) chip.answers.push_back(Cat({Bytes{0x00, 0xC4}, Be32(10), Be32(0x22)}));
    EXPECT_NE(cache.EvictKey(a), 0u) << c.what;
    EXPECT_EQ(cache.Contains(a), c.named) << c.what;
    EXPECT_EQ(!last.empty(), c.named) << c.what;
    uint32_t b = 0;
    ASSERT_EQ(cache.AddLoadedKey(HeldFromValue(0x05000002), b), 0u);
    EXPECT_EQ(std::count(last.begin(), last.end(), HeldFromValue(0x05000001)) == 1, c.named)
        << c.what << ", at the next write";
    EXPECT_EQ(std::count(last.begin(), last.end(), HeldFromValue(0x05000002)), 1) << c.what;
  }
}

// A key or session whose flush broke in transmission may have left the chip and its handle gone to
// someone else: no release flushes it again. One the chip refused is tried again at the end.
TEST(KeyCacheAnswers, ReleasesFlushNothingWhoseFlushBrokeAndRetryWhatTheChipRefused) {
  const Bytes refused = Cat({Bytes{0x00, 0xC4}, Be32(10), Be32(tcm::TCM_BAD_PARAMETER)});
  struct Case {
    const char* what;
    uint32_t type;
    std::vector<Bytes> firstFlush;  // none: lost in transmission
    size_t requestsAtEnd;           // FlushAll's requests afterwards
  } cases[] = {
      {"key, flush lost", tcm::TCM_RT_KEY, {}, 0},
      {"key, flush refused", tcm::TCM_RT_KEY, {refused}, 1},
      {"session, flush lost", tcm::TCM_RT_AUTH, {}, 0},
      {"session, flush refused", tcm::TCM_RT_AUTH, {refused}, 1},
      {"exchange session, release lost", kRtExchange, {}, 0},
      {"exchange session, release refused", kRtExchange, {refused}, 1},
  };
  for (const Case& c : cases) {
    ScriptedChip chip;
    KeyCache cache(chip.Fn(), 8);
    ChipResources told;
    cache.SetJournal([&](const ChipResources& held) { told = held; });
    const bool key = c.type == tcm::TCM_RT_KEY;
    const uint32_t held = HeldFromValue(key ? 0x05000001 : 0x02000011);
    {
      KeyOwnerScope owner(9);
      uint32_t tcs = 0;
      if (key) {
        ASSERT_EQ(cache.AddLoadedKey(held, tcs), 0u);
      } else {
        ASSERT_EQ(cache.AddSession(c.type, held), 0u);
      }
    }
    for (const Bytes& a : c.firstFlush) chip.answers.push_back(a);
    size_t flushed = 9;
    EXPECT_NE(cache.ReleaseOwner(9, flushed), 0u) << c.what;
    EXPECT_EQ(flushed, 0u) << c.what;
    EXPECT_EQ(chip.requests.size(), 1u) << c.what;
    EXPECT_EQ(told.empty(), c.firstFlush.empty()) << c.what << ": the journal names only what the chip refused";
    chip.answers.push_back(Answer({}));
    cache.FlushAll(flushed);
    EXPECT_EQ(chip.requests.size(), 1u + c.requestsAtEnd) << c.what;
    if (c.requestsAtEnd) {
      EXPECT_EQ(chip.requests.back(), chip.requests.front()) << c.what << ": the same handle again";
    }
    EXPECT_EQ(flushed, c.requestsAtEnd) << c.what;
    EXPECT_TRUE(told.empty()) << c.what;
    EXPECT_EQ(cache.RecordCount() + cache.SessionCount(), 0u) << c.what;
  }
}

// A refused APTerminate of the caller's own session flushes the session. A flush the chip refuses
// keeps the record (named, and flushed again with its owner); one lost in transmission leaves it
// named by no journal and flushed by no release; one the chip does not know ends it.
TEST(KeyCacheAnswers, ARefusedCloseOfTheCallersOwnSessionFlushesIt) {
  const Bytes refused = Cat({Bytes{0x00, 0xC4}, Be32(10), Be32(tcm::TCM_BAD_PARAMETER)});
  const Bytes unknown = Cat({Bytes{0x00, 0xC4}, Be32(10), Be32(tcm::TCM_INVALID_AUTHHANDLE)});
  struct Case {
    const char* what;
    std::vector<Bytes> flush;  // none: lost in transmission
    bool recorded, journaled;
    size_t requestsAtEnd;  // the owner's release afterwards
  } cases[] = {
      {"flushed", {Answer({})}, false, false, 0},
      {"unknown to the chip", {unknown}, false, false, 0},
      {"flush refused", {refused}, true, true, 1},
      {"flush lost", {}, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedChip chip;
    KeyCache cache(chip.Fn(), 8);
    ChipResources told;
    cache.SetJournal([&](const ChipResources& held) { told = held; });
    const uint32_t held = HeldFromValue(0x02000011);
    KeyOwnerScope owner(9);
    ASSERT_EQ(cache.AddSession(tcm::TCM_RT_AUTH, held), 0u);
    for (const Bytes& a : c.flush) chip.answers.push_back(a);
    cache.SessionReplied(tcm::TCM_RT_AUTH, held, true, ChipReply::Answered, tcm::TCM_AUTHFAIL);
    ASSERT_EQ(chip.requests.size(), 1u);
    EXPECT_EQ(chip.requests[0], SessionFlushRequest(0x02000011, tcm::TCM_RT_AUTH));
    EXPECT_EQ(cache.HasSession(tcm::TCM_RT_AUTH, held), c.recorded);
    EXPECT_EQ(told.authSessions.size(), c.journaled ? 1u : 0u);
    chip.answers.push_back(Answer({}));
    size_t flushed = 9;
    cache.ReleaseOwner(9, flushed);
    EXPECT_EQ(chip.requests.size(), 1u + c.requestsAtEnd);
    EXPECT_EQ(flushed, c.requestsAtEnd);
    EXPECT_EQ(cache.SessionCount(), 0u);
  }
}

// A key whose earlier flush (an eviction) broke is not flushed by its owner's release.
TEST(KeyCacheAnswers, AKeyWhoseEvictionBrokeIsDroppedUnflushedByItsRelease) {
  ScriptedChip chip;
  KeyCache cache(chip.Fn(), 8);
  uint32_t a = 0;
  {
    KeyOwnerScope owner(4);
    ASSERT_EQ(cache.AddLoadedKey(HeldFromValue(0x05000001), a), 0u);
  }
  EXPECT_NE(cache.EvictKey(a), 0u);  // no answer
  ASSERT_EQ(chip.requests.size(), 1u);
  size_t flushed = 9;
  EXPECT_EQ(cache.ReleaseOwner(4, flushed), 0u);
  EXPECT_EQ(flushed, 0u);
  EXPECT_EQ(chip.requests.size(), 1u) << "no second flush of a handle that may be someone else's";
  EXPECT_FALSE(cache.Contains(a));
  EXPECT_EQ(cache.LoadedCount(), 0u);
}

TEST(KeyCacheAnswers, FlushRefusedAfterSaveKeepsTheKeyLoaded) {
  ScriptedChip chip;
  KeyCache cache(chip.Fn(), 1);
  uint32_t a = 0;
  ASSERT_EQ(cache.AddLoadedKey(HeldFromValue(0x05000001), a), 0u);
  chip.answers.push_back(Answer(Cat({Be32(4), Bytes{1, 2, 3, 4}})));
  chip.answers.push_back(Cat({Bytes{0x00, 0xC4}, Be32(10), Be32(0x22)}));
  EXPECT_EQ(cache.SwapOutKey(0), 0x22u);
  EXPECT_EQ(cache.LoadedCount(), 1u);
  EXPECT_NE(cache.GetTcmKeyHandle(a), 0u);
}

// A swap whose flush broke in transmission leaves the key swapped out: its old number is never used
// again (it may be someone else's by now), and the saved context brings the key back.
TEST(KeyCacheAnswers, SavedContextOutlivesOnlyAFlushLostInTransmission) {
  const Bytes context{1, 2, 3, 4, 5};
  const Bytes saved = Answer(Cat({Be32(uint32_t(context.size())), context}));
  struct Case {
    const char* what;
    std::vector<Bytes> flushAnswers;  // none: the transmission of the flush fails
    uint32_t rc;
    size_t loaded;
    size_t contextLeft;
  } cases[] = {
      {"flush lost in transmission: swapped out, context kept", {}, tcm::TDDL_E_FAIL, 0, context.size()},
      {"flush refused by the chip: loaded, context dropped", {Cat({Bytes{0x00, 0xC4}, Be32(10), Be32(0x22)})}, 0x22, 1, 0},
      {"flush answer broken: swapped out, context kept", {Cat({Bytes{0x00, 0xC1}, Be32(10), Be32(0)})},
       tcm::TCS_E_COMM_FAILURE, 0, context.size()},
      {"flushed: swapped out with its context", {Answer({})}, 0, 0, context.size()},
  };
  for (const Case& c : cases) {
    ScriptedChip chip;
    KeyCache cache(chip.Fn(), 1);
    uint32_t a = 0;
    ASSERT_EQ(cache.AddLoadedKey(HeldFromValue(0x05000001), a), 0u);
    chip.answers.push_back(saved);
    for (const Bytes& f : c.flushAnswers) chip.answers.push_back(f);
    EXPECT_EQ(cache.SwapOutKey(0), c.rc) << c.what;
    EXPECT_EQ(chip.requests.size(), 2u) << c.what;
    EXPECT_EQ(cache.LoadedCount(), c.loaded) << c.what;
    EXPECT_EQ(cache.GetTcmKeyHandle(a) != 0, c.loaded == 1) << c.what;
    EXPECT_EQ(cache.SavedContextSize(a), c.contextLeft) << c.what;
    if (c.loaded == 0) {
      chip.requests.clear();
      chip.answers.push_back(Answer(Be32(0x05000009)));
      KeyPins pins;
      ASSERT_EQ(cache.Translate({a}, pins), 0u) << c.what;
      ASSERT_EQ(chip.requests.size(), 1u) << c.what;
      EXPECT_EQ(chip.requests[0], LoadContextRequest(0x05000001, context)) << c.what;
      EXPECT_EQ(pins.TcmHandle(0), HeldFromValue(0x05000009)) << c.what << ": the reloaded key's number alone";
    }
  }
}

// A key whose end broke in transmission (an eviction, a flush or a clearing, direct or wrapped, or
// an ending that could not be settled) may have left the chip and its number gone to someone else:
// its record is gone for the swap and for translation, its TCS handle answers as unknown, and
// nothing is sent for it again. A swapped-out key has no number in the chip and stays, unless the
// ending was a clearing: that ends every key of the owner, and the load records by UUID with them.
TEST(KeyCacheAnswers, AKeyWhoseEndWasLostIsGoneForTheSwapAndForTranslation) {
  struct Row {
    const char* what;
    bool clearing;  // every loaded key is named, not only the first
    std::function<void(KeyCache&, uint32_t)> lose;
  } rows[] = {
      {"an eviction lost in transmission", false, [](KeyCache& c, uint32_t a) { EXPECT_NE(c.EvictKey(a), 0u); }},
      {"a flush whose reply was lost", false,
       [](KeyCache& c, uint32_t a) {
         c.Leaving(Ending::Key(a));
         c.Ended(Ending::Key(a), ChipReply::Lost, 0);
       }},
      {"a clearing whose reply was lost", true,
       [](KeyCache& c, uint32_t) {
         c.Leaving(Ending::Clearing());
         c.Ended(Ending::Clearing(), ChipReply::Lost, 0);
       }},
      {"a flush that could not be settled", false,
       [](KeyCache& c, uint32_t a) {
         c.Leaving(Ending::Key(a));
         c.Unsettled(Ending::Key(a));
       }},
      {"a clearing that could not be settled", true,
       [](KeyCache& c, uint32_t) {
         c.Leaving(Ending::Clearing());
         c.Unsettled(Ending::Clearing());
       }},
  };
  const Bytes context{1, 2, 3, 4, 5};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptedChip chip;
    KeyCache cache(chip.Fn(), 8);
    ChipResources told;
    cache.SetJournal([&](const ChipResources& held) { told = held; });
    int clears = 0;
    cache.SetClearHook([&] { ++clears; });
    uint32_t a = 0, b = 0, out = 0;
    ASSERT_EQ(cache.AddLoadedKey(HeldFromValue(0x05000001), a), 0u);
    ASSERT_EQ(cache.AddLoadedKey(HeldFromValue(0x05000002), b), 0u);
    ASSERT_EQ(cache.AddLoadedKey(HeldFromValue(0x05000003), out), 0u);
    chip.answers.push_back(Answer(Cat({Be32(uint32_t(context.size())), context})));
    chip.answers.push_back(Answer({}));
    cache.SetLimit(3);
    ASSERT_EQ(cache.SwapOutKey(b), 0u);  // a goes out: its saved context is all the cache has of it
    ASSERT_EQ(cache.SavedContextSize(a), context.size());
    std::swap(a, out);  // `a`: a loaded key, the first the swap would take; `out`: the swapped-out one
    chip.requests.clear();

    row.lose(cache, a);
    EXPECT_FALSE(cache.Contains(a));
    EXPECT_EQ(cache.Contains(b), !row.clearing);
    EXPECT_EQ(cache.Contains(out), !row.clearing) << "a swapped-out key has no number to lose, but a clearing ends it";
    KeyPins pins;
    EXPECT_EQ(cache.Translate({a}, pins), tcm::TCS_E_INVALID_KEY_HANDLE);
    const size_t sent = chip.requests.size();
    EXPECT_EQ(cache.SwapOutKey(0), row.clearing ? tcm::TCS_E_FAIL : tcm::TDDL_E_FAIL);
    for (size_t i = sent; i < chip.requests.size(); ++i)
      EXPECT_EQ(Bytes(chip.requests[i].begin() + 10, chip.requests[i].begin() + 14), Be32(0x05000002))
          << "only b's number goes to the chip";
    EXPECT_FALSE(std::count(told.keys.begin(), told.keys.end(), HeldFromValue(0x05000003)));
    EXPECT_EQ(cache.LoadedCount(), row.clearing ? 0u : 1u);
    EXPECT_EQ(clears, row.clearing ? 1 : 0);
  }
}

TEST(KeyCacheLimit, LoadedKeySettingIsClamped) {
  struct Case {
    uint32_t setting, limit;
  } cases[] = {{0, 0}, {1, 1}, {8, 8}, {9, 8}, {20, 8}, {0xFFFFFFFF, 8}};
  for (const Case& c : cases) {
    ScriptedChip chip;
    KeyCache cache(chip.Fn(), c.setting);
    EXPECT_EQ(cache.Limit(), c.limit) << c.setting;
    cache.SetLimit(c.setting);
    EXPECT_EQ(cache.Limit(), c.limit) << c.setting;
  }
}

TEST(KeyCacheResume, ResyncWaitsForTheClientCallInProgress) {
  ScriptedChip chip;
  KeyCache cache(chip.Fn(), 8);
  uint32_t a = 0;
  ASSERT_EQ(cache.AddLoadedKey(HeldFromValue(0x05000001), a), 0u);
  chip.answers.push_back(TicksAnswer(1));
  chip.answers.push_back(Answer(Cat({Be32(2), Bytes{0, 0}})));  // the chip lost every key
  std::atomic<bool> done{false};
  std::thread resume;
  {
    auto call = cache.LockForCall();
    resume = std::thread([&] {
      cache.OnPowerResume(chip.Fn());
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
    EXPECT_TRUE(chip.requests.empty());
    KeyPins pins;
    EXPECT_EQ(cache.Translate({a}, pins), 0u);  // the client call still sees its key
  }
  resume.join();
  EXPECT_TRUE(done);
  EXPECT_FALSE(cache.Contains(a));
}

TEST(KeyCacheHandles, WireOrderForms) {
  const uint32_t smk = SmkHandle();
  const auto* bytes = reinterpret_cast<const uint8_t*>(&smk);
  EXPECT_EQ(Bytes(bytes, bytes + 4), (Bytes{0x40, 0, 0, 0}));
  EXPECT_EQ(ValueFromHeld(HeldFromValue(0x05000001)), 0x05000001u);
  tcm::Writer w;
  WriteHeldHandle(w, HeldFromValue(0x01020304));
  EXPECT_EQ(w.data(), (Bytes{1, 2, 3, 4}));
}

}  // namespace
