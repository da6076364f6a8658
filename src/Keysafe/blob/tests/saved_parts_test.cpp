// The saved parts of a container rewrite (tcm/container_rewrite.h): what is written reads back
// the same, and a value that is not exactly such an encoding (cut anywhere, with bytes after it,
// with a length past its end or over a bound) is refused whole, leaving the output untouched.
#include "tcm/container_rewrite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

tcm::SavedParts Sample() {
  tcm::SavedParts parts;
  parts[0].present = true;
  parts[0].values = {{"User root key public info", 3, Bytes(65, 0x04)}, {"User root key uuid", 3, Bytes(16, 0xA5)}};
  parts[1].present = false;
  parts[2].present = true;
  parts[2].values = {{"public key info", 3, Bytes(65, 0x07)}, {"empty", 1, {}}};
  return parts;
}

bool Same(const tcm::SavedParts& a, const tcm::SavedParts& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].present != b[i].present || a[i].values.size() != b[i].values.size()) return false;
    for (size_t j = 0; j < a[i].values.size(); ++j) {
      const tcm::SavedValue &x = a[i].values[j], &y = b[i].values[j];
      if (x.name != y.name || x.type != y.type || x.data != y.data) return false;
    }
  }
  return true;
}

TEST(SavedContainerParts, WrittenPartsReadBackTheSame) {
  Bytes bytes;
  ASSERT_TRUE(tcm::EncodeSavedParts(Sample(), bytes));
  // The root part (mark, count, two values), the absent part's mark, the exchange part.
  EXPECT_EQ(bytes.size(), 3u + 100u + 44u + 1u + 3u + 90u + 15u);
  tcm::SavedParts read;
  ASSERT_TRUE(tcm::DecodeSavedParts(bytes.data(), bytes.size(), read));
  EXPECT_TRUE(Same(read, Sample()));

  ASSERT_TRUE(tcm::EncodeSavedParts(tcm::SavedParts{}, bytes));
  EXPECT_EQ(bytes, (Bytes{0, 0, 0})) << "a container that had no parts";
  ASSERT_TRUE(tcm::DecodeSavedParts(bytes.data(), bytes.size(), read));
  EXPECT_FALSE(read[0].present || read[1].present || read[2].present);
}

TEST(SavedContainerParts, EveryShorterOrLongerValueIsRefusedWhole) {
  Bytes bytes;
  ASSERT_TRUE(tcm::EncodeSavedParts(Sample(), bytes));
  const tcm::SavedParts untouched = Sample();
  for (size_t n = 0; n < bytes.size(); ++n) {
    tcm::SavedParts read = untouched;
    EXPECT_FALSE(tcm::DecodeSavedParts(bytes.data(), n, read)) << "cut to " << n << " bytes";
    EXPECT_TRUE(Same(read, untouched));
  }
  Bytes longer = bytes;
  longer.push_back(0);
  tcm::SavedParts read;
  EXPECT_FALSE(tcm::DecodeSavedParts(longer.data(), longer.size(), read)) << "a byte after the three parts";
}

void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = uint8_t(v);
  b[at + 1] = uint8_t(v >> 8);
}
// Where the fields of the first part's first value are (its name has 25 characters).
constexpr size_t kCount = 1, kNameLength = 3, kName = 5, kDataLength = 5 + 25 + 4;

// Each field of the first value of the first part set to what the reader must refuse.
TEST(SavedContainerParts, FieldsOutsideTheirBoundsAreRefused) {
  Bytes good;
  ASSERT_TRUE(tcm::EncodeSavedParts(Sample(), good));
  const struct {
    const char* what;
    void (*change)(Bytes&);
  } cases[] = {
      {"a part marked 2", [](Bytes& b) { b[0] = 2; }},
      {"33 values", [](Bytes& b) { Put16(b, kCount, 33); }},
      {"a name of 0 characters", [](Bytes& b) { Put16(b, kNameLength, 0); }},
      {"a name of 256 characters", [](Bytes& b) { Put16(b, kNameLength, 256); }},
      {"a name longer than the value", [](Bytes& b) { Put16(b, kNameLength, 0xFFFF); }},
      {"a zero in a name", [](Bytes& b) { b[kName + 4] = 0; }},
      {"data of 4097 bytes", [](Bytes& b) { Put16(b, kDataLength, 4097); }},
      {"data of 4096 bytes past the end", [](Bytes& b) { Put16(b, kDataLength, 4096); }},
  };
  for (const auto& c : cases) {
    Bytes bad = good;
    c.change(bad);
    tcm::SavedParts read;
    EXPECT_FALSE(tcm::DecodeSavedParts(bad.data(), bad.size(), read)) << c.what;
  }
  tcm::SavedParts tooMany = Sample();
  tooMany[0].values.resize(33, {"v", 3, {}});
  Bytes out = {1};
  EXPECT_FALSE(tcm::EncodeSavedParts(tooMany, out));
  EXPECT_EQ(out, Bytes{1}) << "nothing written for parts over the bounds";
}

}  // namespace
