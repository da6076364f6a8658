// The filling of one 30-unit text field of the TcmInfo record: cut so that a zero unit ends it,
// never between the halves of a surrogate pair, the rest zeroed.
#include "info_field.h"

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

namespace {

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
      {L"nor one of the first high half", std::wstring(28, L'y') + L"\xD800\xDC00", std::wstring(28, L'y')},
      {L"nor one of the last high half", std::wstring(28, L'y') + L"\xDBFF\xDFFF", std::wstring(28, L'y')},
      {L"a low half alone at unit 29 stays", std::wstring(28, L'y') + L"\xDC00\xDC00", std::wstring(28, L'y') + L"\xDC00"},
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
