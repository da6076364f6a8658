/*
 * Checks that only the first entry of a hardware-ID list decides a chip match, that the case of
 * ASCII letters is ignored, and that the byte length given bounds the first entry even without a
 * terminator. Each fixture hands over exactly the bytes of its string literal, embedded zeros
 * included.
 */
#include "hardware_id.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace setupprobe {
namespace {

// Built from std::string so that embedded zeros written with the s suffix are kept; a plain C
// string would stop at the first zero.
std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

struct ListCase {
  const char* name;
  std::string list;  // exactly the bytes handed over (terminators written explicitly)
  bool chip;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class HardwareIdList : public ::testing::TestWithParam<ListCase> {};

TEST_P(HardwareIdList, FirstEntryDecides) {
  const std::vector<uint8_t> b = Bytes(GetParam().list);
  EXPECT_EQ(ListStartsWithChipId(b.data(), b.size()), GetParam().chip);
}

using namespace std::string_literals;
// UnterminatedId matches because its first entry ends at the 12-byte length, while one more letter
// makes a 13-byte ID that equals no chip ID.
INSTANTIATE_TEST_SUITE_P(
    Lists, HardwareIdList,
    ::testing::Values(ListCase{"StarId", "*QVK0101\0\0"s, true},
                      ListCase{"AcpiId", "ACPI\\QVK0101\0\0"s, true},
                      ListCase{"VendorDeviceId", "ACPI\\VEN_QVK&DEV_0101\0*QVK0101\0\0"s, true},
                      ListCase{"OtherLetterCase", "acpi\\Ven_qvk&dev_0101\0\0"s, true},
                      ListCase{"OnlySecondEntry", "ACPI\\PNP0C02\0ACPI\\QVK0101\0\0"s, false},
                      ListCase{"LongerId", "ACPI\\QVK01010\0\0"s, false},
                      ListCase{"ShorterId", "ACPI\\QVK010\0\0"s, false},
                      ListCase{"EmptyList", "\0\0"s, false},
                      ListCase{"NoBytes", ""s, false},
                      ListCase{"UnterminatedId", "ACPI\\QVK0101"s, true},
                      ListCase{"UnterminatedLongerText", "ACPI\\QVK0101X"s, false}),
    [](const ::testing::TestParamInfo<ListCase>& p) { return p.param.name; });

TEST(HardwareIdList, UnterminatedListIsReadOnlyWithinItsLength) {
  // Exactly sized, so that a read past the end is caught by the address sanitizer.
  std::vector<uint8_t> b(8192, 'A');
  EXPECT_EQ(FirstHardwareId(b.data(), b.size()).size(), b.size());
  EXPECT_FALSE(ListStartsWithChipId(b.data(), b.size()));
}

TEST(HardwareIdList, LengthLimitsTheFirstEntry) {
  const std::vector<uint8_t> b = Bytes("ACPI\\QVK0101");
  // A length of 4 ends the first entry after "ACPI", even though the bytes go on.
  EXPECT_EQ(FirstHardwareId(b.data(), 4), "ACPI");
  EXPECT_FALSE(ListStartsWithChipId(b.data(), 4));
  // A null pointer gives an empty first ID whatever the length, and an empty ID equals no chip ID.
  EXPECT_FALSE(ListStartsWithChipId(nullptr, 12));
}

}  // namespace
}  // namespace setupprobe
