// Admbridge.dll where no broker is registered: every management entry point whose arguments pass
// answers -201 (no service) and every backup entry point -103, leaving the caller's outputs as
// they were, except the description records, which are zeroed before anything else. Missing
// arguments are still refused first.
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Bridgesvc.h"
#include "bridgesvc/entry_points.h"
#include "comkit/reg_key.h"
#include "comkit/registrar.h"
#include "tcmtest/win_process.h"

namespace {

using bridgesvc::kMgiBadParameter;
using bridgesvc::kMgiNoService;
using bridgesvc::TcmInfo;
namespace mgi = bridgesvc::mgi;
namespace kbr = bridgesvc::kbr;

// The library is loaded once for the whole suite, and only after checking that the broker's class
// key is absent.
class AdmbridgeWithoutBroker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    comkit::RegKey clsid;
    // Opening the key must fail. On a machine where the broker is registered, the suite stops
    // here.
    ASSERT_NE(clsid.Open(HKEY_CLASSES_ROOT, L"CLSID\\" + comkit::GuidText(CLSID_TcmService), KEY_READ), ERROR_SUCCESS)
        << "the broker must not be registered for this test";
    module = LoadLibraryW((tcmtest::BinDir() + L"Admbridge.dll").c_str());
    ASSERT_NE(module, nullptr);
  }
  template <typename F>
  static F Entry(const char* name) {
    // The FARPROC is passed through void* to convert it to the typed entry point.
    F f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    EXPECT_NE(f, nullptr) << name;
    return f;
  }
  static HMODULE module;
};
HMODULE AdmbridgeWithoutBroker::module = nullptr;

TEST_F(AdmbridgeWithoutBroker, ManagementCallsAnswerNoServiceAndLeaveTheirOutputs) {
  // Sentinel values and a 0xEE fill show whether any entry point wrote to its outputs.
  UINT32 flag = 7, length = 16;
  BYTE buffer[16];
  std::memset(buffer, 0xEE, sizeof buffer);
  const struct {
    const char* name;
    std::function<LONG()> call;
  } rows[] = {
      {"TCMInitialOwnerPassword", [] { return Entry<mgi::InitialOwnerPassword>("TCMInitialOwnerPassword")(L"owner"); }},
      {"TCMVerifyOwnerPassword", [] { return Entry<mgi::VerifyOwnerPassword>("TCMVerifyOwnerPassword")(L"owner"); }},
      {"TCMIsEnabled", [&] { return Entry<mgi::IsEnabled>("TCMIsEnabled")(&flag); }},
      {"TCMIsOwnered", [&] { return Entry<mgi::IsOwnered>("TCMIsOwnered")(&flag); }},
      {"EnableTCM", [] { return Entry<mgi::EnableTcm>("EnableTCM")(nullptr, 1); }},
      {"TCMChangeOwnerPassword", [] { return Entry<mgi::ChangeOwnerPassword>("TCMChangeOwnerPassword")(L"a", L"b"); }},
      {"TCMSelfTest", [&] { return Entry<mgi::SelfTest>("TCMSelfTest")(&length, buffer); }},
      {"TCMUnlock", [] { return Entry<mgi::Unlock>("TCMUnlock")(L"owner"); }},
  };
  for (const auto& row : rows) EXPECT_EQ(row.call(), kMgiNoService) << row.name;
  EXPECT_EQ(flag, 7u) << "the flag is untouched";
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(std::vector<BYTE>(buffer, buffer + sizeof buffer), std::vector<BYTE>(sizeof buffer, 0xEE));

  // The record is filled with 0xAB first, so a match with this all-zero record proves the entry
  // point zeroed it.
  const TcmInfo zero{};
  for (const char* name : {"TCMGetChipsetInfo", "TCMGetTSMInfo"}) {
    TcmInfo info;
    std::memset(&info, 0xAB, sizeof info);
    // Both description exports share the GetTsmInfo signature, so one pointer type serves for
    // both.
    EXPECT_EQ(Entry<mgi::GetTsmInfo>(name)(&info), kMgiNoService) << name;
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0) << name << ": the record is zeroed before the call fails";
  }

  // Missing arguments are refused before the missing broker is noticed.
  EXPECT_EQ(Entry<mgi::IsEnabled>("TCMIsEnabled")(nullptr), kMgiBadParameter);
  EXPECT_EQ(Entry<mgi::GetTsmInfo>("TCMGetTSMInfo")(nullptr), kMgiBadParameter);
  EXPECT_EQ(Entry<mgi::InitialOwnerPassword>("TCMInitialOwnerPassword")(nullptr), kMgiBadParameter);
}

TEST_F(AdmbridgeWithoutBroker, BackupCallsAnswerBadParameterAndLeaveTheirOutputs) {
  // Non-null pointers and nonzero lengths let every argument check pass, so only the missing
  // broker decides the result.
  BYTE in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[32];
  std::memset(out, 0xEE, sizeof out);
  UINT32 length = sizeof out, flags = 9;
  const struct {
    const char* name;
    std::function<LONG()> call;
  } rows[] = {
      {"TCMBackupKEY",
       [&] { return Entry<kbr::BackupKey>("TCMBackupKEY")(L"o", L"b", in, sizeof in, 1, out, &length); }},
      {"TCMRestoreKEY", [&] { return Entry<kbr::RestoreKey>("TCMRestoreKEY")(L"o", L"b", in, sizeof in, out, &length); }},
      {"CryptmodBackupKEY",
       [&] { return Entry<kbr::CspBackupKey>("CryptmodBackupKEY")(L"o", L"b", L"container", &flags, out, &length); }},
      {"CryptmodRestoreKEY",
       [&] { return Entry<kbr::CspRestoreKey>("CryptmodRestoreKEY")(L"o", L"b", in, sizeof in, out, &length); }},
  };
  // Without a broker, each backup export answers kMgiBadParameter, as the service check in each of
  // them returns that code.
  for (const auto& row : rows) EXPECT_EQ(row.call(), kMgiBadParameter) << row.name;
  EXPECT_EQ(length, sizeof out);
  EXPECT_EQ(flags, 9u);
  EXPECT_EQ(std::vector<BYTE>(out, out + sizeof out), std::vector<BYTE>(sizeof out, 0xEE));
}

}  // namespace
