/*
 * Drives Detect with hand-built version facts: every table row with its flag, printed line and
 * recorded description, versions that match no row, the raw version line, and the -3 path when the
 * second read fails. It also pins the recorded bytes, the flag descriptions, the exact help text
 * and which first arguments select which action.
 */
#include "os_version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace setupprobe {
namespace {

constexpr uint32_t kWs = kProductWorkstation;
// Product types as the facts carry them: 1 workstation, 3 server and 2 domain controller. Detect
// treats only 1 as workstation.
constexpr uint32_t kServer = 3;
constexpr uint32_t kDomainController = 2;

// The defaults are build 1000, the NT platform, no x64 and no R2, so each case states only what
// its row tests.
VersionFacts Facts(uint32_t major, uint32_t minor, uint32_t product, uint32_t build = 1000,
                   uint32_t platform = kPlatformNt, bool x64 = false, bool r2 = false) {
  VersionFacts f;
  f.major = major;
  f.minor = minor;
  f.productType = product;
  f.build = build;
  f.platformId = platform;
  f.x64Processor = x64;
  f.serverR2 = r2;
  return f;
}

struct RowCase {
  const char* name;
  VersionFacts facts;
  int flag;
  const char* line;
  const char* description;
};

void PrintTo(const RowCase& c, std::ostream* os) { *os << c.name; }

class VersionRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(VersionRows, PrintsAndRecordsTheRow) {
  const RowCase& c = GetParam();
  // versionReadAgain is true, so the row decides. The description is the kFlagTable text with its
  // trailing blanks for flags 0 to 17, and the line without its newline for 111 to 114.
  const Detection d = Detect(c.facts, true);
  ASSERT_TRUE(d.record);
  EXPECT_EQ(d.flag, c.flag);
  EXPECT_EQ(d.line, c.line);
  EXPECT_EQ(d.description, c.description);
}

// Server2003OnX86Workstation shows row order: a 5.2 workstation without x64 skips the XP x64 row
// and lands on flag 3. Server2012AsDomainController shows that product type 2 counts as server.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionRows,
    ::testing::Values(
        RowCase{"Nt40", Facts(4, 0, 0, 1381, kPlatformNt), 111, "Microsoft Windows NT 4.0\n",
                "Microsoft Windows NT 4.0"},
        RowCase{"Win95", Facts(4, 0, 0, 950, kPlatformWindows), 112, "Microsoft Windows 95\n",
                "Microsoft Windows 95"},
        RowCase{"Win98", Facts(4, 10, 0, 1998, kPlatformWindows), 113, "Microsoft Windows 98\n",
                "Microsoft Windows 98"},
        RowCase{"WinMe", Facts(4, 90, 0, 3000, kPlatformWindows), 114, "Microsoft Windows Me\n",
                "Microsoft Windows Me"},
        RowCase{"Win2000", Facts(5, 0, kWs, 2195), 1, "Microsoft Windows 2000\n", "Windows 2000 "},
        RowCase{"WinXp", Facts(5, 1, kWs, 2600), 2, "Microsoft Windows XP\n", "Windows XP "},
        RowCase{"WinXpX64", Facts(5, 2, kWs, 3790, kPlatformNt, true), 2,
                "Microsoft Windows XP Professional x64 Edition\n", "Windows XP "},
        RowCase{"Server2003", Facts(5, 2, kServer, 3790, kPlatformNt, true, false), 3,
                "Microsoft Windows Server 2003\n", "Windows Server 2003"},
        RowCase{"Server2003OnX86Workstation", Facts(5, 2, kWs, 3790, kPlatformNt, false, false), 3,
                "Microsoft Windows Server 2003\n", "Windows Server 2003"},
        RowCase{"Server2003R2", Facts(5, 2, kServer, 3790, kPlatformNt, false, true), 4,
                "Microsoft Windows Server 2003 R2\n", "Windows Server 2003 R2 "},
        RowCase{"Vista", Facts(6, 0, kWs, 6002), 5, "Microsoft Windows Vista\n", "Windows Vista "},
        RowCase{"Server2008", Facts(6, 0, kServer, 6002), 6, "Microsoft Windows Server 2008\n", "Windows Server 2008 "},
        RowCase{"Win7", Facts(6, 1, kWs, 7601), 8, "Microsoft Windows 7\n", "Windows 7 "},
        RowCase{"Server2008R2", Facts(6, 1, kServer, 7601), 7, "Microsoft Windows Server 2008 R2\n",
                "Windows Server 2008 R2 "},
        RowCase{"Win8", Facts(6, 2, kWs, 9200), 10, "Microsoft Windows 8\n", "Windows 8 "},
        RowCase{"Server2012", Facts(6, 2, kServer, 9200), 9, "Microsoft Windows Server 2012\n", "Windows Server 2012 "},
        RowCase{"Server2012AsDomainController", Facts(6, 2, kDomainController, 9200), 9,
                "Microsoft Windows Server 2012\n", "Windows Server 2012 "},
        RowCase{"Win81", Facts(6, 3, kWs, 9600), 12, "Microsoft Windows 8.1\n", "Windows 8.1 "},
        RowCase{"Server2012R2", Facts(6, 3, kServer, 9600), 11, "Microsoft Windows Server 2012 R2\n",
                "Windows Server 2012 R2 "},
        RowCase{"Server2016", Facts(10, 0, kServer, 14393), 13, "Microsoft Windows Server 2016\n",
                "Windows Server 2016 "},
        RowCase{"Win10Rs1", Facts(10, 0, kWs, 14393), 15, "Microsoft Windows 10 RS1 Build 14393\n",
                "Windows 10 RS1 Build 14393"},
        RowCase{"Win10Rs2", Facts(10, 0, kWs, 15063), 14, "Microsoft Windows 10 RS2 Build 15063\n",
                "Windows 10 RS2 Build 15063"},
        RowCase{"Win10Rs3", Facts(10, 0, kWs, 16299), 17, "Microsoft Windows 10 RS3 Build 16299\n",
                "Windows 10 RS3 Build 16299"},
        RowCase{"Win10Early", Facts(10, 0, kWs, 14392), 16, "Microsoft Windows 10\n", "Windows 10 "}),
    [](const ::testing::TestParamInfo<RowCase>& p) { return p.param.name; });

struct UnknownCase {
  const char* name;
  VersionFacts facts;
};

void PrintTo(const UnknownCase& c, std::ostream* os) { *os << c.name; }

class UnknownVersions : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownVersions, PrintNoLineAndRecordNothing) {
  // An unknown version still gets its versionLine, but no line and no record, so the installer
  // gets no values.
  const Detection d = Detect(GetParam().facts, true);
  EXPECT_FALSE(d.record);
  EXPECT_EQ(d.line, "");
}

// These cases sit at the table's boundaries. Build 14394 is neither an exact build nor below
// 14393, and platform 0 at 4.0 fails both platform rows. 6.4, 5.3, 11.0 and 3.51 have no rows.
INSTANTIATE_TEST_SUITE_P(
    Table, UnknownVersions,
    ::testing::Values(UnknownCase{"Win10Build17763", Facts(10, 0, kWs, 17763)},
                      UnknownCase{"Win10Build14394", Facts(10, 0, kWs, 14394)},
                      UnknownCase{"Win32sOn40", Facts(4, 0, 0, 0, 0)},
                      UnknownCase{"Minor64", Facts(6, 4, kWs, 9841)},
                      UnknownCase{"Minor53", Facts(5, 3, kWs, 1)},
                      UnknownCase{"Major11", Facts(11, 0, kWs, 22000)},
                      UnknownCase{"Major3", Facts(3, 51, kWs, 1057)}),
    [](const ::testing::TestParamInfo<UnknownCase>& p) { return p.param.name; });

TEST(Detection, VersionLineCarriesTheRawNumbers) {
  // The numbers are printed as given, with the spacing around the commas exactly as the format
  // writes it.
  EXPECT_EQ(Detect(Facts(10, 0, kWs, 17763), true).versionLine,
            "os.dwMajorVersion = 10,os.dwMinorVersion = 0 ,os.wProductType = 1 ,os.dwBuildNumber=17763\n");
  EXPECT_EQ(Detect(Facts(6, 2, kServer, 9200), true).versionLine,
            "os.dwMajorVersion = 6,os.dwMinorVersion = 2 ,os.wProductType = 3 ,os.dwBuildNumber=9200\n");
}

TEST(Detection, FailedSecondReadRecordsMinusThree) {
  // Although a 6.1 workstation matches the Windows 7 row, the failed second read takes precedence.
  // -3 has no kFlagTable entry, so the description is the failure line without its newline.
  const Detection d = Detect(Facts(6, 1, kWs, 7601), false);
  ASSERT_TRUE(d.record);
  EXPECT_EQ(d.flag, kFlagVersionFailed);
  EXPECT_EQ(d.line, "Get Windows OS Version failed\n");
  EXPECT_EQ(d.description, "Get Windows OS Version failed");
  EXPECT_EQ(d.versionLine,
            "os.dwMajorVersion = 6,os.dwMinorVersion = 1 ,os.wProductType = 1 ,os.dwBuildNumber=7601\n");
}

struct FlagTextCase {
  int flag;
  uint8_t first;
  uint8_t second;
};

TEST(RecordedBytes, FlagTextIsTheFirstTwoBytesOfTheDecimalText) {
  // Covers one digit (terminator kept), two digits, a negative flag, and three digits cut to two.
  const FlagTextCase cases[] = {{10, '1', '0'}, {8, '8', 0}, {0, '0', 0}, {-3, '-', '3'}, {111, '1', '1'}};
  for (const FlagTextCase& c : cases) {
    const auto t = FlagText(c.flag);
    EXPECT_EQ(t[0], c.first) << c.flag;
    EXPECT_EQ(t[1], c.second) << c.flag;
  }
}

TEST(RecordedBytes, DescriptionIsTextTerminatorAndZeroPadding) {
  // Ten text bytes followed by 22 zeros: the terminator and the padding to 32.
  const auto v = DescriptionValue("Windows 7 ");
  std::vector<uint8_t> expected(32, 0);
  const std::string text = "Windows 7 ";
  std::copy(text.begin(), text.end(), expected.begin());
  EXPECT_EQ(std::vector<uint8_t>(v.begin(), v.end()), expected);
}

TEST(RecordedBytes, LongDescriptionIsCutToKeepItsTerminator) {
  const std::string longText(40, 'x');
  // 40 bytes are cut to 31, and byte 31 stays zero.
  const auto v = DescriptionValue(longText);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(v.data()), 31), std::string(31, 'x'));
  EXPECT_EQ(v[31], 0);
}

TEST(FlagTable, DescriptionsComeFromTheirSlots) {
  EXPECT_EQ(FlagDescription(0), "others");
  // Flag 3's slot has no trailing blank, unlike its neighbours. 18 and -3 lie outside the table
  // and give an empty description.
  EXPECT_EQ(FlagDescription(3), "Windows Server 2003");
  EXPECT_EQ(FlagDescription(16), "Windows 10 ");
  EXPECT_EQ(FlagDescription(18), "");
  EXPECT_EQ(FlagDescription(kFlagVersionFailed), "");
}

TEST(FlagTable, HelpTextIsExact) {
  // Pins every byte: the numbering 00 to 17, the two spaces, the slots' trailing blanks, and 33
  // asterisks before and after.
  const char* expected =
      "Tool information\n"
      "*********************************\n"
      "00  others\n"
      "01  Windows 2000 \n"
      "02  Windows XP \n"
      "03  Windows Server 2003\n"
      "04  Windows Server 2003 R2 \n"
      "05  Windows Vista \n"
      "06  Windows Server 2008 \n"
      "07  Windows Server 2008 R2 \n"
      "08  Windows 7 \n"
      "09  Windows Server 2012 \n"
      "10  Windows 8 \n"
      "11  Windows Server 2012 R2 \n"
      "12  Windows 8.1 \n"
      "13  Windows Server 2016 \n"
      "14  Windows 10 RS2 Build 15063\n"
      "15  Windows 10 RS1 Build 14393\n"
      "16  Windows 10 \n"
      "17  Windows 10 RS3 Build 16299\n"
      "*********************************\n";
  EXPECT_EQ(FlagTableText(), expected);
}

struct ArgumentCase {
  std::vector<const char*> argv;
  ProbeAction action;
};

TEST(Arguments, OnlyTheFirstArgumentCountsCaseSensitively) {
  // Covers a missing argument, extra arguments after or before /osprobe, case variants that must
  // not match, every help spelling and an empty first argument.
  const ArgumentCase cases[] = {
      {{"osprobe"}, ProbeAction::None},
      {{"osprobe", "/osprobe"}, ProbeAction::DetectVersion},
      {{"osprobe", "/osprobe", "extra"}, ProbeAction::DetectVersion},
      {{"osprobe", "extra", "/osprobe"}, ProbeAction::None},
      {{"osprobe", "/OSPROBE"}, ProbeAction::None},
      {{"osprobe", "/Osprobe"}, ProbeAction::None},
      {{"osprobe", "/?"}, ProbeAction::PrintFlagTable},
      {{"osprobe", "?"}, ProbeAction::PrintFlagTable},
      {{"osprobe", "/h"}, ProbeAction::PrintFlagTable},
      {{"osprobe", "h"}, ProbeAction::PrintFlagTable},
      {{"osprobe", "help"}, ProbeAction::PrintFlagTable},
      {{"osprobe", "/help"}, ProbeAction::PrintFlagTable},
      {{"osprobe", "/H"}, ProbeAction::None},
      {{"osprobe", "HELP"}, ProbeAction::None},
      {{"osprobe", ""}, ProbeAction::None},
  };
  for (const ArgumentCase& c : cases) {
    // The vector's size is passed as argc. It holds no terminating null, which is fine because
    // ActionFor reads nothing past index 1.
    EXPECT_EQ(ActionFor(static_cast<int>(c.argv.size()), c.argv.data()), c.action)
        << (c.argv.size() > 1 ? c.argv[1] : "(none)");
  }
}

}  // namespace
}  // namespace setupprobe
