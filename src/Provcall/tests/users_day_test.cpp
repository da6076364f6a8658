// Runs the C program's day (users_day.c) under Wine against the core service and a fresh
// simulated chip, as an installation would leave them: the core service and the provider
// registered, the chip started, without an owner and without an endorsement key (the library's
// fallback creates one). Afterwards the simulator's log must show every key the day loaded
// flushed again. Before the day, the fallback with an administrator's configured reset value.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "chip_admin.h"
#include "openssl_ref.h"
#include "provcall/tspi.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/win_process.h"
#include "users_day.h"

using Bytes = std::vector<uint8_t>;

extern "C" int users_day_verify_message(const uint8_t* pub, size_t pubSize, const uint8_t* id, size_t idSize,
                                        const uint8_t* message, size_t messageSize, const uint8_t* sig,
                                        size_t sigSize) {
  const ref::Key key = ref::sm2FromPublic(Bytes(pub, pub + pubSize));
  return key && sigSize == 64 &&
         ref::sm2VerifyMessage(key.get(), Bytes(id, id + idSize), Bytes(message, message + messageSize),
                               Bytes(sig, sig + sigSize));
}

extern "C" int users_day_verify_digest(const uint8_t* pub, size_t pubSize, const uint8_t* e, const uint8_t* sig,
                                       size_t sigSize) {
  const ref::Key key = ref::sm2FromPublic(Bytes(pub, pub + pubSize));
  return key && sigSize == 64 && ref::sm2VerifyDigest(key.get(), Bytes(e, e + 32), Bytes(sig, sig + sigSize));
}

extern "C" void users_day_sm3(const uint8_t* data, size_t size, uint8_t out[32]) {
  const Bytes digest = ref::sm3(Bytes(data, data + size));
  std::copy(digest.begin(), digest.end(), out);
}

namespace {

uint32_t Be32At(const Bytes& b, size_t at) {
  return b.size() < at + 4 ? 0 : uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Key handles the chip handed out (LoadKey) and not flushed again (FlushSpecific of a key), by
// the chip's log: request and answer headers are tag, size, ordinal or result, then the handles.
std::set<uint32_t> KeysLeftLoaded(const std::vector<tcmtest::LoggedRequest>& log) {
  std::set<uint32_t> loaded;
  for (const tcmtest::LoggedRequest& e : log) {
    const uint32_t ordinal = tcmtest::OrdinalOf(e.request);
    if (Be32At(e.answer, 6) != 0) continue;
    if (ordinal == tcm::TCM_ORD_LoadKey) loaded.insert(Be32At(e.answer, 10));
    if (ordinal == tcm::TCM_ORD_FlushSpecific && Be32At(e.request, 14) == tcm::TCM_RT_KEY)
      loaded.erase(Be32At(e.request, 10));
  }
  return loaded;
}

// The administrator's endorsement-key reset value in the library's settings; the settings key
// stays open for the test to delete the value again.
void ConfigureResetValue(const Bytes& value, HKEY& settings) {
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KOLVA\\TSM\\TSP", 0, nullptr, 0, KEY_SET_VALUE | DELETE,
                            nullptr, &settings, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(settings, L"EkResetValue", 0, REG_BINARY, value.data(), DWORD(value.size())), ERROR_SUCCESS);
}

// A connected context and its TCM object.
void OpenTcm(TSM_HCONTEXT& ctx, TSM_HTCM& tcm) {
  ASSERT_EQ(Tspi_Context_Create(&ctx), 0u);
  ASSERT_EQ(Tspi_Context_Connect(ctx, nullptr), 0u);
  ASSERT_EQ(Tspi_Context_GetTCMObject(ctx, &tcm), 0u);
}

}  // namespace

class UsersDay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(tcmtest::RegisterCoreService());
    ASSERT_EQ(tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllRegisterServer"), S_OK);
    vctest::ChipAdmin chip;
    ASSERT_EQ(Tddli_Open(), 0u);
    const uint32_t started = chip.Startup();
    Tddli_Close();
    ASSERT_TRUE(started == 0 || started == tcm::TCM_INVALID_POSTINIT) << started;
  }
  static void TearDownTestSuite() {
    tcmtest::CallDllEntry(tcmtest::BinDir() + L"Provhub.dll", "DllUnregisterServer");
    EXPECT_TRUE(tcmtest::UnregisterCoreService());
  }
  void SetUp() override { ASSERT_TRUE(sim.available()) << "TCM_SIM_DIR not set: run through ctest"; }

  tcmtest::SimControl sim;
};

// Runs first, on the fresh chip: with the administrator's reset value configured, the fallback of
// Tspi_TCM_GetPubEndorsementKey creates a revocable endorsement key with exactly that value (the
// chip revokes it with it), and only into a key object the caller's variable names.
TEST_F(UsersDay, TheEndorsementKeyFallbackUsesTheConfiguredResetValue) {
  const Bytes reset(32, 0xE5);
  HKEY settings = nullptr;
  ASSERT_NO_FATAL_FAILURE(ConfigureResetValue(reset, settings));
  TSM_HCONTEXT ctx = 0;
  TSM_HTCM tcm = 0;
  ASSERT_NO_FATAL_FAILURE(OpenTcm(ctx, tcm));
  BYTE nonce[32] = {1};
  TSM_VALIDATION v{};
  v.ulExternalDataLength = sizeof nonce;
  v.rgbExternalData = nonce;
  TSM_HKEY ek = 0;
  EXPECT_EQ(Tspi_TCM_GetPubEndorsementKey(tcm, FALSE, &v, &ek), 0x3126u) << "no key object to fill";
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, 10, 0x20, &ek), 0u);
  ASSERT_EQ(Tspi_TCM_GetPubEndorsementKey(tcm, FALSE, &v, &ek), 0u);
  BYTE* pub = nullptr;
  UINT32 n = 0;
  EXPECT_EQ(Tspi_GetAttribData(ek, 0x40, 16, &n, &pub), 0u);
  EXPECT_EQ(n, 65u);
  Tspi_Context_FreeMemory(ctx, pub);
  EXPECT_EQ(Tspi_Context_Close(ctx), 0u);
  RegDeleteValueW(settings, L"EkResetValue");
  RegCloseKey(settings);

  // The chip's own word: the key revokes with the configured value (and the day finds a chip
  // without an endorsement key again).
  vctest::ChipAdmin chip;
  ASSERT_EQ(Tddli_Open(), 0u);
  EXPECT_EQ(chip.Call(tcm::TCM_ORD_RevokeEndorsementKeyPair, Bytes(32, 0x11)).rc, tcm::TCM_AUTHFAIL) << "another value";
  EXPECT_EQ(chip.Call(tcm::TCM_ORD_RevokeEndorsementKeyPair, reset).rc, 0u);
  Tddli_Close();
}

namespace {

// Watches the COM task allocator while it is registered: whether a block freed through it still
// held `pattern` (a secret freed without being wiped).
class SecretFreedSpy : public IMallocSpy {
 public:
  explicit SecretFreedSpy(Bytes pattern) : pattern_(std::move(pattern)) {}
  bool SawSecretFreed() const { return sawSecret_; }

  STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
    if (iid != IID_IUnknown && iid != IID_IMallocSpy) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<IMallocSpy*>(this);
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }  // lives on the test's stack
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T size) override {
    pendingSize_ = size;
    return size;
  }
  STDMETHODIMP_(void*) PostAlloc(void* block) override {
    Track(block, pendingSize_);
    return block;
  }
  STDMETHODIMP_(void*) PreFree(void* block, BOOL) override {
    Inspect(block);
    return block;
  }
  STDMETHODIMP_(void) PostFree(BOOL) override {}
  STDMETHODIMP_(SIZE_T) PreRealloc(void* block, SIZE_T size, void** newBlock, BOOL) override {
    Inspect(block);
    pendingSize_ = size;
    *newBlock = block;
    return size;
  }
  STDMETHODIMP_(void*) PostRealloc(void* block, BOOL) override {
    Track(block, pendingSize_);
    return block;
  }
  STDMETHODIMP_(void*) PreGetSize(void* block, BOOL) override { return block; }
  STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T size, BOOL) override { return size; }
  STDMETHODIMP_(void*) PreDidAlloc(void* block, BOOL) override { return block; }
  STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int actual) override { return actual; }
  STDMETHODIMP_(void) PreHeapMinimize() override {}
  STDMETHODIMP_(void) PostHeapMinimize() override {}

 private:
  void Track(void* block, SIZE_T size) {
    std::lock_guard<std::mutex> hold(lock_);
    if (block) sizes_[block] = size;
  }
  // Blocks allocated before the spy came are not known and not looked at.
  void Inspect(void* block) {
    std::lock_guard<std::mutex> hold(lock_);
    auto it = sizes_.find(block);
    if (it == sizes_.end()) return;
    const uint8_t* p = static_cast<const uint8_t*>(block);
    if (std::search(p, p + it->second, pattern_.begin(), pattern_.end()) != p + it->second) sawSecret_ = true;
    sizes_.erase(it);
  }

  const Bytes pattern_;
  std::mutex lock_;
  std::map<void*, SIZE_T> sizes_;
  static thread_local SIZE_T pendingSize_;
  bool sawSecret_ = false;
};
thread_local SIZE_T SecretFreedSpy::pendingSize_ = 0;

}  // namespace

// A configured reset value of the wrong size is not used (the chip chooses one), and the bytes
// read of it are wiped before the library frees its buffer. The chip's answer in its log gives
// the value it chose, which revokes the key again for the day.
TEST_F(UsersDay, AShortConfiguredResetValueIsWipedAndTheChipChooses) {
  const Bytes shortReset(16, 0xC3);
  HKEY settings = nullptr;
  ASSERT_NO_FATAL_FAILURE(ConfigureResetValue(shortReset, settings));
  TSM_HCONTEXT ctx = 0;
  TSM_HTCM tcm = 0;
  ASSERT_NO_FATAL_FAILURE(OpenTcm(ctx, tcm));
  TSM_HKEY ek = 0;
  ASSERT_EQ(Tspi_Context_CreateObject(ctx, 10, 0x20, &ek), 0u);
  BYTE nonce[32] = {2};
  TSM_VALIDATION v{};
  v.ulExternalDataLength = sizeof nonce;
  v.rgbExternalData = nonce;
  ASSERT_TRUE(sim.clearLog());
  SecretFreedSpy spy(shortReset);
  ASSERT_EQ(CoRegisterMallocSpy(&spy), S_OK);
  const TSM_RESULT rc = Tspi_TCM_GetPubEndorsementKey(tcm, FALSE, &v, &ek);
  CoRevokeMallocSpy();
  EXPECT_EQ(rc, 0u);
  EXPECT_FALSE(spy.SawSecretFreed()) << "the configured bytes were freed without being wiped";
  if (v.rgbData) Tspi_Context_FreeMemory(ctx, v.rgbData);
  if (v.rgbValidationData) Tspi_Context_FreeMemory(ctx, v.rgbValidationData);
  EXPECT_EQ(Tspi_Context_Close(ctx), 0u);
  RegDeleteValueW(settings, L"EkResetValue");
  RegCloseKey(settings);

  Bytes chosen;
  for (const tcmtest::LoggedRequest& e : sim.log()) {
    if (tcmtest::OrdinalOf(e.request) != tcm::TCM_ORD_CreateRevocableEndorsementKeyPair) continue;
    ASSERT_GE(e.request.size(), 33u);
    EXPECT_EQ(e.request[e.request.size() - 33], 1) << "the chip was asked to choose";
    if (e.answer.size() >= 32) chosen.assign(e.answer.end() - 32, e.answer.end());
  }
  ASSERT_EQ(chosen.size(), 32u) << "one revocable endorsement key was made";
  vctest::ChipAdmin chip;
  ASSERT_EQ(Tddli_Open(), 0u);
  EXPECT_EQ(chip.Call(tcm::TCM_ORD_RevokeEndorsementKeyPair, chosen).rc, 0u);
  Tddli_Close();
}

TEST_F(UsersDay, TheCProgramsDayRunsAndLeavesNoKeyLoaded) {
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(users_day(), 0);
  const std::vector<tcmtest::LoggedRequest> log = sim.log();
  size_t loads = 0;
  for (const tcmtest::LoggedRequest& e : log) loads += tcmtest::OrdinalOf(e.request) == tcm::TCM_ORD_LoadKey;
  EXPECT_GE(loads, 2u);  // the signing key, and again in the second context
  EXPECT_TRUE(KeysLeftLoaded(log).empty()) << KeysLeftLoaded(log).size() << " key(s) left loaded";
}
