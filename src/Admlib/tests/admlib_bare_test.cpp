// Admlib.dll in a folder without Provcall.dll: it loads, and every entry point whose arguments
// pass answers -1 (the Tspi library is missing) without touching its outputs beyond what the
// entry point zeroes first. Also the filling of one TcmInfo field.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <string>

#include "admlib_exports.h"
#include "info_field.h"

namespace {

constexpr LONG kNoEntry = -1;

TEST(AdmlibWithoutProvcall, LoadsAndEveryEntryPointAnswersMinusOne) {
  ASSERT_EQ(GetModuleHandleA("Provcall.dll"), nullptr);
  admlibtest::AdmlibExports admlib;
  ASSERT_TRUE(admlib.Complete()) << "Admlib.dll must load and export its eleven names";

  UINT32 flag = 7;
  EXPECT_EQ(admlib.isEnabled(&flag), kNoEntry);
  EXPECT_EQ(admlib.isOwnered(&flag), kNoEntry);
  EXPECT_EQ(flag, 7u);
  EXPECT_EQ(admlib.initialOwnerPassword(L"owner"), kNoEntry);
  EXPECT_EQ(admlib.verifyOwnerPassword(L"owner"), kNoEntry);
  EXPECT_EQ(admlib.changeOwnerPassword(L"old", L"new"), kNoEntry);
  EXPECT_EQ(admlib.unlock(L"owner"), kNoEntry);
  EXPECT_EQ(admlib.enable(nullptr, 1), kNoEntry);
  BYTE buffer[64];
  std::memset(buffer, 0xEE, sizeof buffer);
  UINT32 length = sizeof buffer;
  EXPECT_EQ(admlib.selfTest(&length, buffer), kNoEntry);
  EXPECT_EQ(length, sizeof buffer);
  EXPECT_EQ(buffer[0], 0xEE);
  TcmInfo info;
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(admlib.chipsetInfo(&info), kNoEntry);
  const TcmInfo zero{};
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0) << "the record is zeroed before anything else";
  std::memset(&info, 0xAB, sizeof info);
  EXPECT_EQ(admlib.tsmInfo(&info), kNoEntry);
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);
  EXPECT_EQ(GetModuleHandleA("Provcall.dll"), nullptr);
}

TEST(TcmInfoField, TextsAreCutToLeaveAZeroUnitAndKeepSurrogatePairsWhole) {
  const std::wstring x29(29, L'x'), x30(30, L'x'), x40(40, L'x');
  // A pair (U+1F600) whose high half would be the 29th unit.
  const std::wstring pairAt28 = std::wstring(28, L'y') + L"\xD83D\xDE00" + L"zz";
  // A pair that ends exactly at unit 29.
  const std::wstring pairEndsAt29 = std::wstring(27, L'y') + L"\xD83D\xDE00" + L"zz";
  struct Case {
    const wchar_t* what;
    std::wstring text;
    std::wstring kept;
  };
  const Case cases[] = {
      {L"empty", L"", L""},
      {L"short", L"corvane", L"corvane"},
      {L"29 units fit", x29, x29},
      {L"30 units are cut to 29", x30, x29},
      {L"40 units are cut to 29", x40, x29},
      {L"a pair is not split", pairAt28, std::wstring(28, L'y')},
      {L"a whole pair at the end stays", pairEndsAt29, pairEndsAt29.substr(0, 29)},
      {L"up to the first zero unit", std::wstring(L"KOLVA\0tail", 10), L"KOLVA"},
  };
  for (const Case& c : cases) {
    wchar_t field[admlib::kInfoFieldUnits];
    std::wmemset(field, L'#', admlib::kInfoFieldUnits);
    admlib::CopyInfoField(field, c.text);
    const std::wstring got(field);
    EXPECT_EQ(got, c.kept) << c.what;
    for (std::size_t i = c.kept.size(); i < admlib::kInfoFieldUnits; ++i) EXPECT_EQ(field[i], L'\0') << c.what;
  }
}

}  // namespace
