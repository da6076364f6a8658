// The core service's pieces in process, without a chip: settings with their defaults and
// clamping, the command line, and the answers ITCSBase gives without the chip.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comkit/com_ptr.h"
#include "comkit/reg_key.h"
#include "vaultcore/core_service.h"
#include "vaultcore/service_config.h"
#include "vaultcore/vaultcore_module.h"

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
  EXPECT_EQ(tcm->Tcsip_ForceClear(), 0x2006);
  comkit::ComPtr<ITCSKey> key;
  ASSERT_EQ(base.As(key), S_OK);
  UINT32 h = 0;
  EXPECT_EQ(key->Tcsip_LoadKeyByBlob(0x40, 0, nullptr, nullptr, &h), 0x2003) << "a missing blob is refused";
  EXPECT_EQ(key->Tcsip_EvictKey(0x80001234), 0x20C2);
  EXPECT_EQ(key->Tcsip_EvictKey(0x00000040), 0x2003) << "the storage master key cannot be evicted";
}

}  // namespace
