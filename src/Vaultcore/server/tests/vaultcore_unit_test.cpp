// The core service's pieces in process, without a chip: settings with their defaults and
// clamping, the command line, and the answers ITCSBase gives without the chip.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "comkit/com_ptr.h"
#include "comkit/reg_key.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "tcmtest/malloc_spy.h"
#include "tcmtest/win_process.h"
#include "vaultcore/core_service.h"
#include "vaultcore/key_journal.h"
#include "vaultcore/service_config.h"
#include "vaultcore/taskmem.h"
#include "vaultcore/vaultcore_module.h"

// This test binary replaces the global operator new to see the largest single block asked for while
// a test watches: a reader that sizes its buffer by what it is about to read shows there.
namespace allocwatch {
std::atomic<bool> watching{false};
std::atomic<size_t> largest{0};
}  // namespace allocwatch

void* operator new(std::size_t n) {
  if (allocwatch::watching.load(std::memory_order_relaxed)) {
    size_t seen = allocwatch::largest.load(std::memory_order_relaxed);
    while (n > seen && !allocwatch::largest.compare_exchange_weak(seen, n)) {
    }
  }
  if (void* p = HeapAlloc(GetProcessHeap(), 0, n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  if (p) HeapFree(GetProcessHeap(), 0, p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using vaultcore::Option;

constexpr wchar_t kScratch[] = L"Software\\VaultcoreUnitTest";

struct RegValue {
  const wchar_t* name;
  DWORD type;
  std::wstring text;
  DWORD number;
};

void WriteScratch(std::initializer_list<RegValue> values) {
  RegDeleteTreeW(HKEY_CURRENT_USER, kScratch);
  comkit::RegKey k;
  ASSERT_EQ(k.Create(HKEY_CURRENT_USER, kScratch), ERROR_SUCCESS);
  for (const RegValue& v : values) {
    if (v.type == REG_DWORD) {
      RegSetValueExW(k.Get(), v.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.number), sizeof v.number);
    } else {
      k.SetString(v.name, v.text);
    }
  }
}

TEST(ServiceConfig, DefaultsAndClamping) {
  const std::wstring folder = vaultcore::ProgramFolder();
  const std::wstring longPath(300, L'x');
  struct Case {
    std::initializer_list<RegValue> values;
    std::wstring installPath;
    uint32_t outBuffer, loadedKey;
  } cases[] = {
      {{}, folder, 2048, 8},
      {{{L"LoadedKey", REG_DWORD, L"", 20}}, folder, 2048, 8},
      {{{L"LoadedKey", REG_DWORD, L"", 0}}, folder, 2048, 0},
      {{{L"LoadedKey", REG_DWORD, L"", 2}}, folder, 2048, 2},
      {{{L"LoadedKey", REG_SZ, L"3", 0}}, folder, 2048, 8},
      {{{L"OutBuffer", REG_DWORD, L"", 4096}}, folder, 4096, 8},
      {{{L"OutBuffer", REG_SZ, L"4096", 0}}, folder, 2048, 8},
      {{{L"InstallPath", REG_SZ, L"C:\\tcs", 0}}, L"C:\\tcs", 2048, 8},
      {{{L"InstallPath", REG_SZ, longPath, 0}}, folder, 2048, 8},
  };
  for (const Case& c : cases) {
    WriteScratch(c.values);
    vaultcore::ServiceConfig got = vaultcore::ReadServiceConfig(HKEY_CURRENT_USER, kScratch);
    EXPECT_EQ(got.installPath, c.installPath);
    EXPECT_EQ(got.registrationFile, c.installPath + L"\\TCSReg.dat");
    EXPECT_EQ(got.outBuffer, c.outBuffer);
    EXPECT_EQ(got.loadedKey, c.loadedKey);
  }
  RegDeleteTreeW(HKEY_CURRENT_USER, kScratch);
  vaultcore::ServiceConfig missing = vaultcore::ReadServiceConfig(HKEY_CURRENT_USER, kScratch);
  EXPECT_EQ(missing.installPath, folder);
  EXPECT_EQ(missing.loadedKey, 8u);
}

TEST(CommandLine, OptionsAndEverythingElseMeansRun) {
  struct Case {
    const wchar_t* line;
    Option want;
  } cases[] = {
      {L"Vaultcore.exe", Option::Run},
      {L"Vaultcore.exe -Embedding", Option::Run},
      {L"Vaultcore.exe /Embedding", Option::Run},
      {L"Vaultcore.exe /RegServer", Option::RegServer},
      {L"Vaultcore.exe -regserver", Option::RegServer},
      {L"Vaultcore.exe /UnregServer", Option::UnregServer},
      {L"Vaultcore.exe -RegServerPerUser", Option::RegServerPerUser},
      {L"Vaultcore.exe /UnregServerPerUser", Option::UnregServerPerUser},
      {L"\"C:\\a b\\Vaultcore.exe\" -Service", Option::Service},
      {L"Vaultcore.exe RegServer", Option::Run},
      {L"Vaultcore.exe -Embedding /RegServer", Option::RegServer},
      {L"Vaultcore.exe -Bogus", Option::Run},
  };
  for (const Case& c : cases) EXPECT_EQ(vaultcore::ParseOption(c.line), c.want) << c.line;
}

class BaseInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_HRESULT_SUCCEEDED(CoInitialize(nullptr));
    ASSERT_EQ(vaultcore::CTcmCoreService::CreateInstance(IID_ITCSBase, base.PutVoid()), S_OK);
  }
  void TearDown() override {
    base.Reset();
    CoUninitialize();
  }
  comkit::ComPtr<ITCSBase> base;
};

TEST_F(BaseInProcess, CapabilitiesAnsweredByTheServiceItself) {
  struct Case {
    UINT32 area, size, value;
    HRESULT rc;
    std::string answer;
  } cases[] = {
      {1, 4, 0xFF000001, 0, std::string("\x0B\0\0\0", 4)},
      {1, 4, 0xFF000002, 0, std::string("\0\x01\0\0", 4)},
      {1, 4, 11, 0, std::string("\x01", 1)},
      {1, 4, 8, 0, std::string("\0", 1)},
      {1, 1, 12, 0, std::string("\x01", 1)},
      {1, 0, 0, 0x2003, ""},  // an empty question is refused, not read past its end
      {2, 0, 0, 0, std::string("\x01\x01\x0C\x01", 4)},
      {3, 4, 256, 0, std::string("\x01", 1)},
      {3, 4, 257, 0, std::string("\0", 1)},
      {3, 4, 258, 0x2003, ""},
      {3, 2, 256, 0x2003, ""},
      {4, 0, 0, 0, std::string("\x01", 1)},
      {5, 4, 259, 0, "KOLVA."},
      {5, 4, 260, 0x210A, ""},
      {5, 2, 258, 0x2003, ""},
      {6, 4, 0, 0x2003, ""},
  };
  for (const Case& c : cases) {
    UINT32 n = 0x55;
    BYTE* out = nullptr;
    BYTE sub[4];
    std::memcpy(sub, &c.value, 4);
    if (c.size == 1) sub[0] = static_cast<BYTE>(c.value);
    HRESULT rc = base->Tcs_GetCapability(c.area, c.size, c.size ? sub : nullptr, &n, &out);
    EXPECT_EQ(rc, c.rc) << c.area << "/" << c.value;
    if (rc == 0) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), c.answer) << c.area << "/" << c.value;
    } else {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(n, 0x55u) << "a refused question changes nothing";
    }
    CoTaskMemFree(out);
  }
  UINT32 n = 0;
  BYTE* out = nullptr;
  UINT32 value = 258;
  ASSERT_EQ(base->Tcs_GetCapability(5, 4, reinterpret_cast<BYTE*>(&value), &n, &out), 0);
  EXPECT_EQ(n, 32u);
  EXPECT_EQ(std::wstring(reinterpret_cast<wchar_t*>(out)), L"KOLVA DESIGN CO.");
  CoTaskMemFree(out);
}

TEST_F(BaseInProcess, StirRandomRefusesMoreThan255BytesAndFreeMemoryIsHarmless) {
  BYTE data[256] = {};
  EXPECT_EQ(base->Tcsip_StirRandom(256, data), 0x2003);
  EXPECT_EQ(base->Tcsip_StirRandom(1, nullptr), 0x2003);
  EXPECT_EQ(base->Tcs_FreeMemory(reinterpret_cast<BYTE*>(0x1234)), 0);
  EXPECT_EQ(base->Tcs_FreeMemory(nullptr), 0);
  UINT32 n = 0;
  BYTE* out = nullptr;
  EXPECT_EQ(base->Tcs_GetCapability(2, 0, nullptr, nullptr, &out), 0x2003);
  EXPECT_EQ(base->Tcs_GetCapability(2, 0, nullptr, &n, nullptr), 0x2003);
}

TEST_F(BaseInProcess, EveryInterfaceIsThereAndPendingMethodsSayNotImplemented) {
  const IID* iids[] = {&IID_ITcmCoreService, &IID_IDispatch, &IID_ITCSBase, &IID_ITCSKeyManage, &IID_ITCSKey,
                       &IID_ITCSCryptography, &IID_ITCSAuthorization, &IID_ITCSIntegrity, &IID_ITCSTcm,
                       &IID_ITCSIdentityKey, &IID_ITCSMigration, &IID_ITCSEventManager, &IID_ITCSEccKeyExchange,
                       &IID_ITCSNonVolatileStorage};
  for (const IID* iid : iids) {
    comkit::ComPtr<IUnknown> p;
    EXPECT_EQ(base->QueryInterface(*iid, p.PutVoid()), S_OK);
  }
  comkit::ComPtr<ITCSTcm> tcm;
  ASSERT_EQ(base.As(tcm), S_OK);
  EXPECT_EQ(tcm->Tcs_Admin_TSM_SessionsPerLocality(0, 0, nullptr), 0x2006);
  EXPECT_EQ(tcm->Tcs_Admin_TSM_MaxTimePerLocality(0, 0, nullptr), 0x2006);
  comkit::ComPtr<ITCSKey> key;
  ASSERT_EQ(base.As(key), S_OK);
  UINT32 h = 0;
  EXPECT_EQ(key->Tcsip_LoadKeyByBlob(0x40, 0, nullptr, nullptr, &h), 0x2003) << "a missing blob is refused";
  EXPECT_EQ(key->Tcsip_EvictKey(0x80001234), 0x20C2);
  EXPECT_EQ(key->Tcsip_EvictKey(0x00000040), 0x2003) << "the storage master key cannot be evicted";
}

// ---- the stores in process: refusals that never pass the proxies, bounds, clean-up --------------

// Counts the task-memory blocks alive, to show that a failed call frees what it built.
class CountingSpy : public tcmtest::MallocSpyBase {
 public:
  long live = 0;
  STDMETHODIMP_(void*) PostAlloc(void* p) override {
    if (p) ++live;
    return p;
  }
  STDMETHODIMP_(void*) PreFree(void* p, BOOL) override {
    if (p) --live;
    return p;
  }
};

TSM_UUID TestUuid(uint32_t n) {
  TSM_UUID u{};
  u.ulTimeLow = n;
  return u;
}
TSM_UUID SmkUuid() {
  TSM_UUID u{};
  u.rgbNode[5] = 1;
  return u;
}
// An SM2 signing key blob: usage 0x10, authDataUsage 1, public key AA BB CC.
std::vector<BYTE> KeyBlob() {
  return {0x00, 0x15, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00,
          0x0B, 0x00, 0x06, 0x00, 0x05, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00,
          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x00, 0x00};
}

class StoresInProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_HRESULT_SUCCEEDED(CoInitialize(nullptr));
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    folder = std::wstring(temp) + L"vcunit-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter_);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);  // left by an earlier run
    comkit::RegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, vaultcore::kSettingsKey), ERROR_SUCCESS);
    hadInstallPath = k.GetString(L"InstallPath", earlierInstallPath);  // put back when the test ends
    ASSERT_EQ(k.SetString(L"InstallPath", folder), ERROR_SUCCESS);
    ASSERT_EQ(vaultcore::CTcmCoreService::CreateInstance(IID_ITCSKeyManage, manage.PutVoid()), S_OK);
    ASSERT_EQ(manage.As(events), S_OK);
  }
  void TearDown() override {
    vaultcore::testing::FailTaskMemAfter(-1);
    manage.Reset();
    events.Reset();
    comkit::RegKey k;
    if (k.Open(HKEY_LOCAL_MACHINE, vaultcore::kSettingsKey, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
      if (hadInstallPath) {
        k.SetString(L"InstallPath", earlierInstallPath);
      } else {
        k.DeleteValue(L"InstallPath");
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    CoUninitialize();
  }
  static int counter_;
  std::wstring folder;
  std::wstring earlierInstallPath;
  bool hadInstallPath = false;
  comkit::ComPtr<ITCSKeyManage> manage;
  comkit::ComPtr<ITCSEventManager> events;
};
int StoresInProcess::counter_ = 0;

TEST_F(StoresInProcess, MissingOutputsAndOversizedInputsAreRefused) {
  std::vector<BYTE> blob = KeyBlob();
  UINT32 n = 0;
  BYTE* out = nullptr;
  TSM_KM_KEYINFO* info = nullptr;
  TSM_UUID k = TestUuid(7);
  std::vector<BYTE> pub(1025, 0xAA);
  TCS_LOADKEY_INFO load{};
  TSM_PCR_EVENT event{};
  TSM_PCR_EVENT* list = nullptr;
  struct Case {
    const char* what;
    HRESULT rc;
  } cases[] = {
      {"enumerate without a count", manage->Tcs_EnumRegisteredKeys(nullptr, nullptr, &info)},
      {"enumerate without an array", manage->Tcs_EnumRegisteredKeys(&k, &n, nullptr)},
      {"get without an output", manage->Tcs_GetRegisteredKey(k, nullptr)},
      {"blob without a size", manage->Tcs_GetRegisteredKeyBlob(k, nullptr, &out)},
      {"blob without a buffer", manage->Tcs_GetRegisteredKeyBlob(k, &n, nullptr)},
      {"public key too long", manage->Tcsip_GetRegisteredKeyByPublicInfo(11, 1025, pub.data(), &n, &out)},
      {"public key length without bytes", manage->Tcsip_GetRegisteredKeyByPublicInfo(11, 3, nullptr, &n, &out)},
      {"register: vendor length without bytes",
       manage->Tcs_RegisterKey(SmkUuid(), k, UINT32(blob.size()), blob.data(), 4, nullptr)},
      {"load without a load-info record", manage->Tcsip_LoadKeyByUUID(k, nullptr, &n)},
      {"load without a handle output", manage->Tcsip_LoadKeyByUUID(k, &load, nullptr)},
      {"log without a number", events->Tcs_LogPcrEvent(event, nullptr)},
      {"event without a number", events->Tcs_GetPcrEvent(0, nullptr, &list)},
      {"range without a count", events->Tcs_GetPcrEventByPcr(0, 0, nullptr, &list)},
      {"range without an array", events->Tcs_GetPcrEventByPcr(0, 0, &n, nullptr)},
      {"log without a count", events->Tcs_GetPcrEventLog(nullptr, &list)},
      {"log without an array", events->Tcs_GetPcrEventLog(&n, nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.rc, 0x2003) << c.what;
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(info, nullptr);
  EXPECT_EQ(list, nullptr);
  event.ulPcrIndex = 3;
  event.ulEventLength = 4;  // a length without its bytes
  EXPECT_EQ(events->Tcs_LogPcrEvent(event, &n), 0x2003);
  EXPECT_EQ(events->Tcs_GetPcrEvent(3, &n, nullptr), 0);
  EXPECT_EQ(n, 0u) << "nothing was logged";
}

TEST_F(StoresInProcess, AFullEventLogRefusesMoreAndKeepsWhatItHas) {
  constexpr UINT32 kPcr = 22, kBound = 4096;
  TSM_PCR_EVENT event{};
  event.ulPcrIndex = kPcr;
  UINT32 number = 0;
  for (UINT32 i = 0; i < kBound; ++i) ASSERT_EQ(events->Tcs_LogPcrEvent(event, &number), 0) << i;
  EXPECT_EQ(number, kBound - 1);
  EXPECT_EQ(events->Tcs_LogPcrEvent(event, &number), 0x2005) << "the log of one PCR is full";
  EXPECT_EQ(number, kBound - 1) << "no number for a refused event";
  UINT32 count = 0;
  ASSERT_EQ(events->Tcs_GetPcrEvent(kPcr, &count, nullptr), 0);
  EXPECT_EQ(count, kBound);
  event.ulPcrIndex = kPcr - 1;
  EXPECT_EQ(events->Tcs_LogPcrEvent(event, &number), 0) << "other PCRs still log";
}

// Every allocation of a read fails in turn: the call answers out-of-memory (or, when the key blob
// could not be parsed for want of memory, an internal error), hands out nothing and leaves no
// block behind; with enough memory it succeeds.
TEST_F(StoresInProcess, ReadsThatRunOutOfMemoryFreeEverythingTheyBuilt) {
  std::vector<BYTE> blob = KeyBlob();
  BYTE vendor[3] = {1, 2, 3};
  ASSERT_EQ(manage->Tcs_RegisterKey(SmkUuid(), TestUuid(1), UINT32(blob.size()), blob.data(), 3, vendor), 0);
  ASSERT_EQ(manage->Tcs_RegisterKey(TestUuid(1), TestUuid(2), UINT32(blob.size()), blob.data(), 3, vendor), 0);
  BYTE value[32] = {9}, data[5] = {1, 2, 3, 4, 5};
  TSM_PCR_EVENT event{};
  event.ulPcrIndex = 17;
  event.ulPcrValueLength = 32;
  event.rgbPcrValue = value;
  event.ulEventLength = 5;
  event.rgbEvent = data;
  UINT32 number = 0;
  ASSERT_EQ(events->Tcs_LogPcrEvent(event, &number), 0);
  ASSERT_EQ(events->Tcs_LogPcrEvent(event, &number), 0);

  UINT32 logged = 0;  // the log is the process's: earlier tests logged too
  TSM_PCR_EVENT* all = nullptr;
  ASSERT_EQ(events->Tcs_GetPcrEventLog(&logged, &all), 0);
  for (UINT32 i = 0; i < logged; ++i) CoTaskMemFree(all[i].rgbPcrValue), CoTaskMemFree(all[i].rgbEvent);
  CoTaskMemFree(all);

  CountingSpy spy;
  ASSERT_EQ(CoRegisterMallocSpy(&spy), S_OK);
  const TSM_UUID child = TestUuid(2);
  struct Read {
    const char* what;
    UINT32 want;
    std::function<HRESULT(UINT32&, void*&)> call;
    std::function<void(UINT32, void*)> release;
  } reads[] = {
      {"whole event log", logged, [&](UINT32& n, void*& p) { return events->Tcs_GetPcrEventLog(&n, reinterpret_cast<TSM_PCR_EVENT**>(&p)); },
       [](UINT32 n, void* p) {
         auto* e = static_cast<TSM_PCR_EVENT*>(p);
         for (UINT32 i = 0; i < n; ++i) CoTaskMemFree(e[i].rgbPcrValue), CoTaskMemFree(e[i].rgbEvent);
         CoTaskMemFree(p);
       }},
      {"events of one PCR", 2, [&](UINT32& n, void*& p) { n = 2; return events->Tcs_GetPcrEventByPcr(17, 0, &n, reinterpret_cast<TSM_PCR_EVENT**>(&p)); },
       [](UINT32 n, void* p) {
         auto* e = static_cast<TSM_PCR_EVENT*>(p);
         for (UINT32 i = 0; i < n; ++i) CoTaskMemFree(e[i].rgbPcrValue), CoTaskMemFree(e[i].rgbEvent);
         CoTaskMemFree(p);
       }},
      {"every registered key", 2, [&](UINT32& n, void*& p) { return manage->Tcs_EnumRegisteredKeys(nullptr, &n, reinterpret_cast<TSM_KM_KEYINFO**>(&p)); },
       [](UINT32 n, void* p) {
         auto* k = static_cast<TSM_KM_KEYINFO*>(p);
         for (UINT32 i = 0; i < n; ++i) CoTaskMemFree(k[i].rgbVendorData);
         CoTaskMemFree(p);
       }},
      {"a key's hierarchy", 2, [&](UINT32& n, void*& p) { TSM_UUID u = child; return manage->Tcs_EnumRegisteredKeys(&u, &n, reinterpret_cast<TSM_KM_KEYINFO**>(&p)); },
       [](UINT32 n, void* p) {
         auto* k = static_cast<TSM_KM_KEYINFO*>(p);
         for (UINT32 i = 0; i < n; ++i) CoTaskMemFree(k[i].rgbVendorData);
         CoTaskMemFree(p);
       }},
  };
  for (const Read& r : reads) {
    bool succeeded = false;
    for (int allowed = 0; allowed < 40 && !succeeded; ++allowed) {
      const long before = spy.live;
      vaultcore::testing::FailTaskMemAfter(allowed);
      UINT32 n = 0x55;
      void* p = nullptr;
      HRESULT hr = r.call(n, p);
      vaultcore::testing::FailTaskMemAfter(-1);
      if (hr == 0) {
        succeeded = true;
        EXPECT_EQ(n, r.want) << r.what;
        r.release(n, p);
      } else {
        EXPECT_TRUE(hr == 0x2005 || hr == 0x2004) << r.what << " " << allowed << ": " << hr;
        EXPECT_EQ(p, nullptr) << r.what << " " << allowed;
      }
      EXPECT_EQ(spy.live, before) << r.what << " with " << allowed << " allocations: blocks left behind";
    }
    EXPECT_TRUE(succeeded) << r.what;
  }
  EXPECT_EQ(CoRevokeMallocSpy(), S_OK);
}

// Registrations edited by hand into a circle: each load-by-UUID call adds one step up the chain
// until the chain comes back to a key it holds, which ends the request instead of a walk without
// end. Nothing reaches the chip.
TEST_F(StoresInProcess, LoadByUuidStopsAtARegistrationCircle) {
  const std::string blob = "00150000001000000000010000000B0006000500000004000001000000000000000003AABBCC00000000";
  const std::string k = "0000000A-0000-0000-0000-000000000000", c = "0000000C-0000-0000-0000-000000000000";
  auto item = [&](const std::string& key, const std::string& parent) {
    return "<ITEM \nkeyInfo=\"" + blob + "\" \nkeyUUID=\"" + key + "\" \nparentKeyUUID=\"" + parent +
           "\" \npersistentStorageType=\"2\" \npersistentStorageTypeParent=\"2\" \nvendorData=\"\"/>\n";
  };
  const std::string text = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n<TCSREGISTER>\n<KEY>\n" + item(k, c) +
                           item(c, k) + "</KEY>\n</TCSREGISTER>\n";
  FILE* f = _wfopen((folder + L"\\TCSReg.dat").c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);

  const TSM_UUID uk = TestUuid(0xA), uc = TestUuid(0xC);
  auto info = [](const TSM_UUID& key, const TSM_UUID& parent) {
    TCS_LOADKEY_INFO i{};
    i.keyUUID = key;
    i.parentKeyUUID = parent;
    return i;
  };
  UINT32 handle = 0;
  TCS_LOADKEY_INFO step = info(uk, uc);
  EXPECT_EQ(manage->Tcsip_LoadKeyByUUID(uk, &step, &handle), 0x20CA);
  step = info(uc, uk);
  EXPECT_EQ(manage->Tcsip_LoadKeyByUUID(uk, &step, &handle), 0x20CA);
  step = info(uk, uc);
  EXPECT_EQ(manage->Tcsip_LoadKeyByUUID(uk, &step, &handle), 0x2004) << "the chain came back to K";
  step = info(uc, uk);
  EXPECT_EQ(manage->Tcsip_LoadKeyByUUID(uk, &step, &handle), 0x2003) << "the request was dropped: it starts at K again";
  EXPECT_EQ(handle, 0u);
}

// ---- the journal of loaded chip handles -------------------------------------------------------------

class KeyJournalTest : public ::testing::Test {
 protected:
  void SetUp() override { RegDeleteTreeW(HKEY_CURRENT_USER, kJournal); }
  void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kJournal); }
  static constexpr wchar_t kJournal[] = L"Software\\VaultcoreUnitTest\\LoadedKeys";

  void WriteRaw(const std::wstring& name, DWORD type, const std::vector<BYTE>& data) {
    comkit::RegKey k;
    ASSERT_EQ(k.Create(HKEY_CURRENT_USER, kJournal), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k.Get(), name.c_str(), 0, type, data.data(), DWORD(data.size())), ERROR_SUCCESS);
  }
  // The name of another process that runs (the system's service manager).
  static std::wstring RunningProcessName() {
    const std::vector<DWORD> ids = tcmtest::ProcessesNamed(L"services.exe");
    if (ids.empty()) return L"";
    HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ids[0]);
    if (!p) return L"";
    FILETIME created{}, exited{}, kernel{}, user{};
    const bool known = GetProcessTimes(p, &created, &exited, &kernel, &user);
    CloseHandle(p);
    return known ? vaultcore::LoadedKeyJournal::NameOf(ids[0], created) : L"";
  }
  // The name of a process that has ended (a child that ran and was waited for).
  static std::wstring EndedProcessName() {
    HANDLE p = tcmtest::Launch(L"cmd /c exit 0");
    EXPECT_NE(p, nullptr);
    if (!p) return L"";
    WaitForSingleObject(p, 30000);
    FILETIME created{}, exited{}, kernel{}, user{};
    EXPECT_TRUE(GetProcessTimes(p, &created, &exited, &kernel, &user));
    const std::wstring name = vaultcore::LoadedKeyJournal::NameOf(GetProcessId(p), created);
    CloseHandle(p);
    return name;
  }
};

TEST_F(KeyJournalTest, OnlyProcessesThatCertainlyEndedCount) {
  using vaultcore::LoadedKeyJournal;
  const std::wstring self = LoadedKeyJournal::NameOfThisProcess();
  EXPECT_FALSE(LoadedKeyJournal::Ended(self)) << "this process runs";
  FILETIME other{};
  other.dwLowDateTime = 12345;
  EXPECT_TRUE(LoadedKeyJournal::Ended(LoadedKeyJournal::NameOf(GetCurrentProcessId(), other)))
      << "the same id with another start time: the id was given again";
  EXPECT_TRUE(LoadedKeyJournal::Ended(EndedProcessName()));
  for (const wchar_t* bad : {L"", L"12", L"x-0000000000000001", L"12-01", L"12-000000000000000g", L"99999999999-0000000000000001"})
    EXPECT_FALSE(LoadedKeyJournal::Ended(bad)) << "not a name of ours: left alone";
}

TEST_F(KeyJournalTest, WhatAnEndedProcessWroteIsReadBackAndForgotten) {
  using vaultcore::LoadedKeyJournal;
  LoadedKeyJournal journal(HKEY_CURRENT_USER, kJournal);
  const vaultcore::ChipRunId run(vaultcore::kChipRunIdSize, 0x5A);
  journal.Write(run, {{0x01000005, 0x02000005}, {}, {}, {}});  // this process's own value: never listed
  const std::wstring earlier = EndedProcessName(), ended = EndedProcessName(), broken = EndedProcessName(),
                     current = EndedProcessName();
  // An earlier build's value: the run, then the key handles as the chip sent them.
  std::vector<BYTE> data(run.begin(), run.end());
  const BYTE handles[] = {0x05, 0x00, 0x00, 0x03, 0x05, 0x00, 0x00, 0x07};
  data.insert(data.end(), handles, handles + sizeof handles);
  WriteRaw(earlier, REG_BINARY, data);
  // A later build's: keys and both kinds of session, written out here byte by byte.
  std::vector<BYTE> tagged = {'T', 'C', 'J', '2'};
  tagged.insert(tagged.end(), run.begin(), run.end());
  const BYTE counts[] = {1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0};
  const BYTE lists[] = {0x05, 0, 0, 0x03, 0x02, 0, 0, 0x11, 0x02, 0, 0, 0x12, 0x0C, 0, 0, 0x21};
  tagged.insert(tagged.end(), counts, counts + sizeof counts);
  tagged.insert(tagged.end(), lists, lists + sizeof lists);
  WriteRaw(ended, REG_BINARY, tagged);
  // This build's: the exchange sessions' list as well.
  std::vector<BYTE> withExchanges = {'T', 'C', 'J', '3'};
  withExchanges.insert(withExchanges.end(), run.begin(), run.end());
  const BYTE counts3[] = {1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0};
  const BYTE lists3[] = {0x05, 0, 0, 0x03, 0x0C, 0, 0, 0x21, 0x0E, 0, 0, 0x01, 0x0E, 0, 0, 0x02};
  withExchanges.insert(withExchanges.end(), counts3, counts3 + sizeof counts3);
  withExchanges.insert(withExchanges.end(), lists3, lists3 + sizeof lists3);
  WriteRaw(current, REG_BINARY, withExchanges);
  WriteRaw(broken, REG_BINARY, std::vector<BYTE>(data.begin(), data.end() - 1));  // not whole handles
  const std::wstring running = RunningProcessName();
  ASSERT_FALSE(running.empty());
  WriteRaw(running, REG_BINARY, data);  // another process that runs: its keys are its own

  std::vector<LoadedKeyJournal::Entry> left = journal.LeftBehind();
  std::sort(left.begin(), left.end(), [&](const auto& a, const auto& b) {
    auto rank = [&](const std::wstring& n) { return n == earlier ? 0 : n == ended ? 1 : n == current ? 2 : 3; };
    return rank(a.name) < rank(b.name);
  });
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(left[0].name, earlier);
  EXPECT_EQ(left[0].run, run);
  EXPECT_EQ(left[0].held, (vaultcore::ChipResources{{0x03000005, 0x07000005}, {}, {}, {}}));
  EXPECT_EQ(left[1].name, ended);
  EXPECT_EQ(left[1].run, run);
  EXPECT_EQ(left[1].held, (vaultcore::ChipResources{{0x03000005}, {0x11000002, 0x12000002}, {0x2100000C}, {}}));
  EXPECT_EQ(left[2].name, current);
  EXPECT_EQ(left[2].run, run);
  EXPECT_EQ(left[2].held, (vaultcore::ChipResources{{0x03000005}, {}, {0x2100000C}, {0x0100000E, 0x0200000E}}));
  EXPECT_EQ(LoadedKeyJournal::Encode(run, left[2].held), withExchanges) << "written as read";
  EXPECT_EQ(left[3].name, broken);
  EXPECT_TRUE(left[3].run.empty()) << "a value that does not parse names nothing";
  EXPECT_TRUE(left[3].held.empty());

  journal.Forget(earlier);
  journal.Forget(ended);
  journal.Forget(current);
  journal.Forget(broken);
  journal.Forget(running);
  EXPECT_TRUE(journal.LeftBehind().empty());
  journal.Remove();
  comkit::RegKey k;
  ASSERT_EQ(k.Open(HKEY_CURRENT_USER, kJournal, KEY_READ), ERROR_SUCCESS);
  DWORD values = 1;
  ASSERT_EQ(RegQueryInfoKeyW(k.Get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                             nullptr, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(values, 0u) << "this process's value is gone too";
}

// The largest value the service writes is read; one of another type, or larger than that (its
// size is whoever wrote it's choice), names nothing, and the rest are still read.
TEST_F(KeyJournalTest, ValuesOfAnotherTypeOrLargerThanAnyWrittenNameNothing) {
  using vaultcore::LoadedKeyJournal;
  LoadedKeyJournal journal(HKEY_CURRENT_USER, kJournal);
  const vaultcore::ChipRunId run(vaultcore::kChipRunIdSize, 0x5A);
  vaultcore::ChipResources full;
  uint32_t next = 0x01000000;
  for (uint32_t type : vaultcore::kChipResourceTypes)
    for (size_t i = 0; i < LoadedKeyJournal::kMaxHandles; ++i) full.Of(type)->push_back(next++);
  const std::vector<BYTE> largest = LoadedKeyJournal::Encode(run, full);
  ASSERT_EQ(largest.size(), LoadedKeyJournal::MaxValueSize());
  std::vector<BYTE> oversized = largest;
  oversized.push_back(0);
  const std::wstring atBound = EndedProcessName(), tooLarge = EndedProcessName(), text = EndedProcessName(),
                     shortText = EndedProcessName(), untyped = EndedProcessName();
  WriteRaw(atBound, REG_BINARY, largest);
  WriteRaw(tooLarge, REG_BINARY, oversized);
  // The right bytes under another type (a short one too: the registry may add a terminator to a
  // string that fills the room read into).
  WriteRaw(text, REG_SZ, largest);
  WriteRaw(shortText, REG_SZ, LoadedKeyJournal::Encode(run, {{0x03000005}, {}, {}, {}}));
  WriteRaw(untyped, REG_NONE, largest);

  std::vector<LoadedKeyJournal::Entry> left = journal.LeftBehind();
  ASSERT_EQ(left.size(), 5u);
  for (const LoadedKeyJournal::Entry& e : left) {
    if (e.name == atBound) {
      EXPECT_EQ(e.run, run);
      EXPECT_EQ(e.held, full) << "the largest value this service writes is read whole";
    } else {
      EXPECT_TRUE(e.name == tooLarge || e.name == text || e.name == shortText || e.name == untyped);
      EXPECT_TRUE(e.run.empty() && e.held.empty()) << "names nothing";
    }
  }
}

// Whatever size the registry states for a value (its writer's choice), reading the values asks for
// no block larger than the largest value this service writes.
TEST_F(KeyJournalTest, ReadingTheValuesAllocatesNoMoreThanTheLargestWritten) {
  using vaultcore::LoadedKeyJournal;
  LoadedKeyJournal journal(HKEY_CURRENT_USER, kJournal);
  const vaultcore::ChipRunId run(vaultcore::kChipRunIdSize, 0x5A);
  const std::vector<BYTE> good = LoadedKeyJournal::Encode(run, {{0x03000005}, {}, {}, {}});
  const size_t largest = LoadedKeyJournal::MaxValueSize();
  WriteRaw(EndedProcessName(), REG_BINARY, good);
  for (size_t size : {largest + 1, 5 * largest, size_t(4) << 20}) {
    std::vector<BYTE> big(size, 0x07);
    std::copy(good.begin(), good.end(), big.begin());
    WriteRaw(EndedProcessName(), REG_BINARY, big);
  }
  allocwatch::largest = 0;
  allocwatch::watching = true;
  const std::vector<LoadedKeyJournal::Entry> left = journal.LeftBehind();
  allocwatch::watching = false;
  EXPECT_LE(allocwatch::largest.load(), largest);
  ASSERT_EQ(left.size(), 4u);
  EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const auto& e) { return !e.held.empty(); }), 1)
      << "the value of the right size alone names something";
}

// A chip that answers each command by its ordinal: a return code, or results; every request kept.
class ChipByOrdinal {
 public:
  struct Reply {
    uint32_t rc = 0;
    std::vector<BYTE> results;
  };
  std::map<uint32_t, Reply> replies;
  // Replies given in turn before the standing one of their ordinal; a null one is lost in transmission.
  std::map<uint32_t, std::vector<const Reply*>> inTurn;
  std::vector<uint32_t> sent;  // ordinals, in order
  std::function<void(uint32_t ordinal)> onSend;  // called before the answer is given

  vaultcore::TransmitFn Fn() {
    return [this](const uint8_t* cmd, uint32_t n, uint8_t* answer, uint32_t capacity, uint32_t& received) -> uint32_t {
      if (n < 10) return tcm::TDDL_E_FAIL;
      const uint32_t ordinal = uint32_t(cmd[6]) << 24 | uint32_t(cmd[7]) << 16 | uint32_t(cmd[8]) << 8 | cmd[9];
      sent.push_back(ordinal);
      if (onSend) onSend(ordinal);
      const Reply* reply = nullptr;
      std::vector<const Reply*>& turns = inTurn[ordinal];
      if (!turns.empty()) {
        reply = turns.front();
        turns.erase(turns.begin());
      } else if (auto it = replies.find(ordinal); it != replies.end()) {
        reply = &it->second;
      }
      if (!reply) return tcm::TDDL_E_FAIL;
      const std::vector<BYTE>& results = reply->rc ? std::vector<BYTE>() : reply->results;
      const uint32_t size = uint32_t(10 + results.size());
      std::vector<BYTE> a = {0x00, 0xC4};
      for (uint32_t v : {size, reply->rc})
        for (int i = 3; i >= 0; --i) a.push_back(BYTE(v >> (8 * i)));
      a.insert(a.end(), results.begin(), results.end());
      if (a.size() > capacity) return tcm::TDDL_E_FAIL;
      std::copy(a.begin(), a.end(), answer);
      received = uint32_t(a.size());
      return 0;
    };
  }
  size_t Count(uint32_t ordinal) const { return size_t(std::count(sent.begin(), sent.end(), ordinal)); }
  // GetCapability's answer listing `numbers` (every resource type alike).
  void Lists(const std::vector<uint32_t>& numbers) {
    std::vector<BYTE> r;
    const uint32_t size = uint32_t(2 + 4 * numbers.size());
    for (int i = 3; i >= 0; --i) r.push_back(BYTE(size >> (8 * i)));
    r.push_back(BYTE(numbers.size() >> 8));
    r.push_back(BYTE(numbers.size()));
    for (uint32_t h : numbers)
      for (int i = 3; i >= 0; --i) r.push_back(BYTE(h >> (8 * i)));
    replies[tcm::TCM_ORD_GetCapability] = {0, r};
  }
};

// At the service's end the value stays while it names what the chip refused to let go, whatever
// kind that is (a transport session alone too), and goes once everything went or the chip no
// longer knew it.
TEST_F(KeyJournalTest, TheEndKeepsTheValueWhileItNamesWhatTheChipRefused) {
  using vaultcore::ChipResources;
  using vaultcore::HeldFromValue;
  using vaultcore::LoadedKeyJournal;
  const vaultcore::ChipRunId run(vaultcore::kChipRunIdSize, 0x5A);
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t flushRc;
    bool kept;
  } cases[] = {
      {"a key the chip refuses to flush", tcm::TCM_RT_KEY, tcm::TCM_FAIL, true},
      {"an authorisation session the chip refuses to flush", tcm::TCM_RT_AUTH, tcm::TCM_FAIL, true},
      {"a transport session alone, its flush refused", tcm::TCM_RT_TRANS, tcm::TCM_FAIL, true},
      {"an exchange the chip refuses to release", vaultcore::kRtExchange, tcm::TCM_FAIL, true},
      {"a key flushed", tcm::TCM_RT_KEY, 0, false},
      {"a transport session flushed", tcm::TCM_RT_TRANS, 0, false},
      {"a key the chip no longer knows", tcm::TCM_RT_KEY, tcm::TCM_INVALID_KEYHANDLE, false},
      {"an exchange the chip no longer knows", vaultcore::kRtExchange, tcm::TCM_BAD_HANDLE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ChipByOrdinal chip;
    const uint32_t ending = c.type == vaultcore::kRtExchange ? tcm::TCM_ORD_ReleaseExchangeSession : tcm::TCM_ORD_FlushSpecific;
    chip.replies[ending] = {c.flushRc, {}};
    LoadedKeyJournal journal(HKEY_CURRENT_USER, kJournal);
    {
      vaultcore::KeyCache cache(chip.Fn());
      cache.SetChipRun(run);
      vaultcore::BeginJournal(cache, journal);
      const uint32_t held = HeldFromValue(0x0E000007);
      uint32_t tcs = 0;
      if (c.type == tcm::TCM_RT_KEY) {
        ASSERT_EQ(cache.AddLoadedKey(held, tcs), 0u);
      } else {
        ASSERT_EQ(cache.AddSession(c.type, held), 0u);
      }
      ChipResources named;
      named.Of(c.type)->push_back(held);
      vaultcore::EndJournal(cache, journal);
      EXPECT_EQ(chip.Count(ending), 1u);
      comkit::RegKey k;
      std::vector<BYTE> value(LoadedKeyJournal::MaxValueSize());
      DWORD size = DWORD(value.size()), type = 0;
      const bool there = k.Open(HKEY_CURRENT_USER, kJournal, KEY_READ) == ERROR_SUCCESS &&
                         RegQueryValueExW(k.Get(), LoadedKeyJournal::NameOfThisProcess().c_str(), nullptr, &type,
                                          value.data(), &size) == ERROR_SUCCESS;
      EXPECT_EQ(there, c.kept);
      if (there) {
        value.resize(size);
        vaultcore::ChipRunId readRun;
        ChipResources read;
        ASSERT_TRUE(LoadedKeyJournal::Decode(value, readRun, read));
        EXPECT_EQ(read, named) << "the value names what the chip kept, for the next start";
        EXPECT_EQ(readRun, run);
      }
    }
    journal.Remove();
  }
}

// A value whose other flushes fail is kept for a later start, but no longer names its exchange
// sessions: they were released once, and the chip, which lists none, could since have given their
// numbers to another user. The later start flushes the rest and forgets the value.
TEST_F(KeyJournalTest, AStartReleasesAnEndedProcesssExchangesOnceEvenWhenItKeepsTheValue) {
  using vaultcore::ChipResources;
  using vaultcore::HeldFromValue;
  using vaultcore::LoadedKeyJournal;
  const vaultcore::ChipRunId run(vaultcore::kChipRunIdSize, 0x5A);
  LoadedKeyJournal journal(HKEY_CURRENT_USER, kJournal);
  const std::wstring ended = EndedProcessName();
  ChipResources left;
  left.keys = {HeldFromValue(0x05000001)};
  left.exchangeSessions = {HeldFromValue(0x0E000002)};
  WriteRaw(ended, REG_BINARY, LoadedKeyJournal::Encode(run, left));

  ChipByOrdinal chip;
  chip.Lists({0x05000001});
  chip.replies[tcm::TCM_ORD_FlushSpecific] = {tcm::TCM_FAIL, {}};
  chip.replies[tcm::TCM_ORD_ReleaseExchangeSession] = {0, {}};
  {
    vaultcore::KeyCache cache(chip.Fn());
    vaultcore::ReleaseLeftBehind(cache, journal, run);
  }
  EXPECT_EQ(chip.Count(tcm::TCM_ORD_FlushSpecific), 1u);
  EXPECT_EQ(chip.Count(tcm::TCM_ORD_ReleaseExchangeSession), 1u);
  std::vector<LoadedKeyJournal::Entry> kept = journal.LeftBehind();
  ASSERT_EQ(kept.size(), 1u) << "a flush failed: the value stays for a later start";
  ChipResources rest = left;
  rest.exchangeSessions.clear();
  EXPECT_EQ(kept[0].held, rest) << "without the exchange it released";
  EXPECT_EQ(kept[0].run, run);

  chip.sent.clear();
  chip.replies[tcm::TCM_ORD_FlushSpecific] = {0, {}};
  {
    vaultcore::KeyCache cache(chip.Fn());
    vaultcore::ReleaseLeftBehind(cache, journal, run);
  }
  EXPECT_EQ(chip.Count(tcm::TCM_ORD_FlushSpecific), 1u);
  EXPECT_EQ(chip.Count(tcm::TCM_ORD_ReleaseExchangeSession), 0u) << "never released twice";
  EXPECT_TRUE(journal.LeftBehind().empty()) << "everything went: the value is forgotten";

  // Releases the chip refused come back into the value (the chip still holds those sessions);
  // one the chip does not know, one it took and one whose answer was lost stay out.
  const ChipByOrdinal::Reply refusal{tcm::TCM_FAIL, {}}, unknown{tcm::TCM_BAD_HANDLE, {}}, taken{0, {}};
  struct Row {
    const char* what;
    const ChipByOrdinal::Reply* reply;  // null: lost
    bool namedAgain;
  } rows[] = {
      {"refused", &refusal, true},
      {"unknown to the chip", &unknown, false},
      {"lost in transmission", nullptr, false},
      {"released", &taken, false},
  };
  ChipResources several = left;
  several.exchangeSessions.clear();
  ChipResources expected;  // what the value names afterwards: not the key, which this start flushed
  for (size_t i = 0; i < std::size(rows); ++i) {
    const uint32_t held = HeldFromValue(0x0E000010 + uint32_t(i));
    several.exchangeSessions.push_back(held);
    chip.inTurn[tcm::TCM_ORD_ReleaseExchangeSession].push_back(rows[i].reply);
    if (rows[i].namedAgain) expected.exchangeSessions.push_back(held);
  }
  WriteRaw(ended, REG_BINARY, LoadedKeyJournal::Encode(run, several));
  chip.replies[tcm::TCM_ORD_FlushSpecific] = {0, {}};  // the refusal alone keeps the value
  chip.sent.clear();
  {
    vaultcore::KeyCache cache(chip.Fn());
    vaultcore::ReleaseLeftBehind(cache, journal, run);
  }
  EXPECT_EQ(chip.Count(tcm::TCM_ORD_ReleaseExchangeSession), std::size(rows));
  kept = journal.LeftBehind();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].held, expected) << "the refused exchange session alone";
  EXPECT_EQ(kept[0].run, run);
  // The next start releases the refused one again, and nothing else of the exchanges.
  chip.replies[tcm::TCM_ORD_FlushSpecific] = {0, {}};
  chip.sent.clear();
  {
    vaultcore::KeyCache cache(chip.Fn());
    vaultcore::ReleaseLeftBehind(cache, journal, run);
  }
  EXPECT_EQ(chip.Count(tcm::TCM_ORD_ReleaseExchangeSession), 1u);
  EXPECT_EQ(chip.Count(tcm::TCM_ORD_FlushSpecific), 0u) << "the key flushed before is not flushed again";
  EXPECT_TRUE(journal.LeftBehind().empty());

  // In another chip run nothing is sent, and the value goes: its numbers name nothing of ours.
  WriteRaw(ended, REG_BINARY, LoadedKeyJournal::Encode(run, left));
  chip.sent.clear();
  {
    vaultcore::KeyCache cache(chip.Fn());
    vaultcore::ReleaseLeftBehind(cache, journal, vaultcore::ChipRunId(vaultcore::kChipRunIdSize, 0x77));
  }
  EXPECT_TRUE(chip.sent.empty());
  EXPECT_TRUE(journal.LeftBehind().empty());
  // A chip that cannot say its run keeps every value for a later start.
  WriteRaw(ended, REG_BINARY, LoadedKeyJournal::Encode(run, left));
  {
    vaultcore::KeyCache cache(chip.Fn());
    vaultcore::ReleaseLeftBehind(cache, journal, vaultcore::ChipRunId());
  }
  EXPECT_TRUE(chip.sent.empty());
  EXPECT_EQ(journal.LeftBehind().size(), 1u);
}

using vaultcore::ChipResources;
using vaultcore::HeldFromValue;
using vaultcore::LoadedKeyJournal;

// The run the start tests' values are written in, and a start in it against `chip`.
const vaultcore::ChipRunId& TestRun() {
  static const vaultcore::ChipRunId run(vaultcore::kChipRunIdSize, 0x5A);
  return run;
}
void StartAgainst(ChipByOrdinal& chip, LoadedKeyJournal& journal) {
  vaultcore::KeyCache cache(chip.Fn());
  vaultcore::ReleaseLeftBehind(cache, journal, TestRun());
}

// A start that cannot release all of a value keeps it naming only what is still to be released:
// the handles the chip refused to let go, and every handle of a kind whose list the chip could not
// give. What it flushed, what the chip no longer holds and what broke in transmission are not named
// again, so a later start in the same chip run never flushes those numbers.
TEST_F(KeyJournalTest, AKeptValueNamesOnlyWhatIsStillToBeReleased) {
  LoadedKeyJournal journal(HKEY_CURRENT_USER, kJournal);
  const std::wstring ended = EndedProcessName();
  const uint32_t refusedKey = 0x05000001, flushedKey = 0x05000002, lostKey = 0x05000003, goneKey = 0x05000004;
  ChipResources left;
  left.keys = {HeldFromValue(refusedKey), HeldFromValue(flushedKey), HeldFromValue(lostKey), HeldFromValue(goneKey)};
  left.authSessions = {HeldFromValue(0x02000011), HeldFromValue(0x02000012)};
  left.transportSessions = {HeldFromValue(0x0C000021)};
  WriteRaw(ended, REG_BINARY, LoadedKeyJournal::Encode(TestRun(), left));

  ChipByOrdinal chip;
  // The key list names all but the one already gone; the authorisation sessions' list is lost; the
  // transport sessions' list names its one, whose flush goes through.
  ChipByOrdinal keys, transports;
  keys.Lists({refusedKey, flushedKey, lostKey});
  transports.Lists({0x0C000021});
  const ChipByOrdinal::Reply keyList = keys.replies[tcm::TCM_ORD_GetCapability],
                             transportList = transports.replies[tcm::TCM_ORD_GetCapability];
  chip.inTurn[tcm::TCM_ORD_GetCapability] = {&keyList, nullptr, &transportList};
  const ChipByOrdinal::Reply refusal{tcm::TCM_FAIL, {}}, taken{0, {}};
  chip.inTurn[tcm::TCM_ORD_FlushSpecific] = {&refusal, &taken, nullptr, &taken};
  StartAgainst(chip, journal);
  EXPECT_EQ(chip.Count(tcm::TCM_ORD_FlushSpecific), 4u) << "three keys and the transport session";
  std::vector<LoadedKeyJournal::Entry> kept = journal.LeftBehind();
  ASSERT_EQ(kept.size(), 1u);
  ChipResources rest;
  rest.keys = {HeldFromValue(refusedKey)};
  rest.authSessions = left.authSessions;
  EXPECT_EQ(kept[0].held, rest);
  EXPECT_EQ(kept[0].run, TestRun());

  // The next start flushes exactly those, and the value goes.
  ChipByOrdinal next;
  next.Lists({refusedKey, 0x02000011, 0x02000012});
  next.replies[tcm::TCM_ORD_FlushSpecific] = {0, {}};
  StartAgainst(next, journal);
  EXPECT_EQ(next.Count(tcm::TCM_ORD_FlushSpecific), 3u);
  EXPECT_TRUE(journal.LeftBehind().empty());
}

// The start stops naming an ended process's exchange sessions in its value before it releases
// them: a start killed in between leaves no value that would have them released twice.
TEST_F(KeyJournalTest, AStartsValueStopsNamingAnExchangeBeforeItIsReleased) {
  LoadedKeyJournal journal(HKEY_CURRENT_USER, kJournal);
  const std::wstring ended = EndedProcessName();
  ChipResources left;
  left.keys = {HeldFromValue(0x05000001)};
  left.exchangeSessions = {HeldFromValue(0x0E000002), HeldFromValue(0x0E000003)};
  WriteRaw(ended, REG_BINARY, LoadedKeyJournal::Encode(TestRun(), left));

  ChipByOrdinal chip;
  chip.Lists({0x05000001});
  chip.replies[tcm::TCM_ORD_FlushSpecific] = {0, {}};
  chip.replies[tcm::TCM_ORD_ReleaseExchangeSession] = {0, {}};
  std::vector<ChipResources> namedAtRelease;
  chip.onSend = [&](uint32_t ordinal) {
    if (ordinal != tcm::TCM_ORD_ReleaseExchangeSession) return;
    ChipResources named;
    for (const LoadedKeyJournal::Entry& e : journal.LeftBehind())
      if (e.name == ended) named = e.held;
    namedAtRelease.push_back(named);
  };
  StartAgainst(chip, journal);
  ASSERT_EQ(namedAtRelease.size(), 2u);
  for (const ChipResources& named : namedAtRelease) {
    EXPECT_TRUE(named.exchangeSessions.empty());
    EXPECT_EQ(named.keys, left.keys) << "the rest is still named until it went";
  }
  EXPECT_TRUE(journal.LeftBehind().empty());
}

// Whatever goes wrong while the values are released (here memory runs out in the middle of a
// command), no exception leaves the start, and the value stays for a later start.
TEST_F(KeyJournalTest, AStartThatRunsOutOfMemoryServesOnAndKeepsTheValue) {
  LoadedKeyJournal journal(HKEY_CURRENT_USER, kJournal);
  const std::wstring ended = EndedProcessName();
  const ChipResources left{{HeldFromValue(0x05000001)}, {}, {}, {}};
  WriteRaw(ended, REG_BINARY, LoadedKeyJournal::Encode(TestRun(), left));
  size_t sent = 0;
  vaultcore::KeyCache cache([&](const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t&) -> uint32_t {
    ++sent;
    throw std::bad_alloc();
  });
  EXPECT_NO_THROW(vaultcore::ReleaseLeftBehind(cache, journal, TestRun()));
  EXPECT_EQ(sent, 1u);
  const std::vector<LoadedKeyJournal::Entry> kept = journal.LeftBehind();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].held, left);
}

// Values that do not add up name nothing: a list is never read past the bytes there are.
TEST_F(KeyJournalTest, ValuesThatDoNotAddUpAreRefused) {
  using vaultcore::LoadedKeyJournal;
  const vaultcore::ChipRunId run(vaultcore::kChipRunIdSize, 0x5A);
  const std::vector<BYTE> good = LoadedKeyJournal::Encode(run, {{0x03000005}, {0x11000002}, {}, {0x0100000E}});
  auto withCount = [&](size_t list, uint32_t n) {
    std::vector<BYTE> v = good;
    for (int i = 0; i < 4; ++i) v[4 + vaultcore::kChipRunIdSize + list * 4 + i] = BYTE(n >> (8 * i));
    return v;
  };
  // A value of either tagged form with these counts and `handles` handles after them: counts that
  // a size check alone (or one whose sum wraps) would let through must meet the bound.
  auto value = [&](const char* tag, std::initializer_list<uint32_t> counts, size_t handles) {
    std::vector<BYTE> v(tag, tag + 4);
    v.insert(v.end(), run.begin(), run.end());
    for (uint32_t n : counts)
      for (int i = 0; i < 4; ++i) v.push_back(BYTE(n >> (8 * i)));
    v.insert(v.end(), handles * 4, 0x07);
    return v;
  };
  const uint32_t past = LoadedKeyJournal::kMaxHandles + 1;
  struct Case {
    const char* what;
    std::vector<BYTE> data;
  } cases[] = {
      {"a handle short", std::vector<BYTE>(good.begin(), good.end() - 1)},
      {"a handle more", [&] { auto v = good; v.insert(v.end(), {1, 2, 3, 4}); return v; }()},
      {"counts cut off", std::vector<BYTE>(good.begin(), good.begin() + 4 + vaultcore::kChipRunIdSize + 8)},
      {"a count beyond the handles", withCount(2, 1)},
      {"a count past the bound", withCount(0, LoadedKeyJournal::kMaxHandles + 1)},
      {"a count that wraps the sum", withCount(1, 0xFFFFFFFFu)},
      {"the tag alone", std::vector<BYTE>(good.begin(), good.begin() + 4)},
      {"counts whose 32-bit sum wraps to the one handle there is", value("TCJ3", {2, 0xFFFFFFFFu, 0, 0}, 1)},
      {"the same in the earlier tagged form", value("TCJ2", {2, 0xFFFFFFFFu, 0}, 1)},
      {"a count past the bound with every handle there", value("TCJ3", {0, 0, 0, past}, past)},
      {"the same in the earlier tagged form", value("TCJ2", {past, 0, 0}, past)},
      {"an earlier build's keys past the bound", std::vector<BYTE>(run.size() + past * 4, 0x07)},
  };
  for (const Case& c : cases) {
    vaultcore::ChipRunId readRun(3, 1);
    vaultcore::ChipResources held{{1}, {2}, {3}, {4}};
    EXPECT_FALSE(LoadedKeyJournal::Decode(c.data, readRun, held)) << c.what;
    EXPECT_TRUE(readRun.empty() && held.empty()) << c.what;
  }
  vaultcore::ChipRunId readRun;
  vaultcore::ChipResources held;
  ASSERT_TRUE(LoadedKeyJournal::Decode(good, readRun, held));
  EXPECT_EQ(held, (vaultcore::ChipResources{{0x03000005}, {0x11000002}, {}, {0x0100000E}}));
  // At the bound itself every form is read.
  const uint32_t bound = LoadedKeyJournal::kMaxHandles;
  EXPECT_TRUE(LoadedKeyJournal::Decode(value("TCJ3", {bound, bound, bound, bound}, 4 * bound), readRun, held));
  EXPECT_EQ(held.exchangeSessions.size(), size_t(bound));
  EXPECT_TRUE(LoadedKeyJournal::Decode(value("TCJ2", {bound, 0, bound}, 2 * bound), readRun, held));
  EXPECT_EQ(held.transportSessions.size(), size_t(bound));
  EXPECT_TRUE(held.exchangeSessions.empty());
}

}  // namespace
