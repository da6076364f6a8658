// The saved parts of a container rewrite (tcm/container_rewrite.h): what is written reads back
// the same, and a value that is not exactly such an encoding (cut anywhere, with bytes after it,
// with a length past its end or over a bound, naming a value twice) is refused whole, leaving the
// output untouched; a value larger than any encoding is not read at all.
#include "tcm/container_rewrite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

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

// ---- each bound alone ---------------------------------------------------------------------------

// The encoding written by hand, without the encoder's bounds: the first part with `values` (its
// count as given), the other two absent.
struct RawValue {
  std::string name;
  Bytes data;
};
void PutLe(Bytes& b, uint32_t v, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
Bytes FirstPartHolding(const std::vector<RawValue>& values) {
  Bytes b = {1};
  PutLe(b, uint32_t(values.size()), 2);
  for (const RawValue& v : values) {
    PutLe(b, uint32_t(v.name.size()), 2);
    b.insert(b.end(), v.name.begin(), v.name.end());
    PutLe(b, 3, 4);
    PutLe(b, uint32_t(v.data.size()), 4);
    b.insert(b.end(), v.data.begin(), v.data.end());
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

// Values that are whole and well formed but for one bound each: only that bound refuses them; at
// the bound they read.
TEST(SavedContainerParts, EachBoundAloneRefusesAValueOtherwiseWhole) {
  std::vector<RawValue> most;
  for (int i = 0; i < 32; ++i) most.push_back({"value " + std::to_string(i), {}});
  std::vector<RawValue> tooMany = most;
  tooMany.push_back({"value 32", {}});
  const struct {
    const char* what;
    std::vector<RawValue> values;
    bool reads;
  } cases[] = {
      {"a name of 255 characters", {{std::string(255, 'n'), {1}}}, true},
      {"a name of 256 characters", {{std::string(256, 'n'), {1}}}, false},
      {"a name of 0 characters", {{"", {1}}}, false},
      {"data of 4096 bytes", {{"d", Bytes(4096, 7)}}, true},
      {"data of 4097 bytes", {{"d", Bytes(4097, 7)}}, false},
      {"32 values", most, true},
      {"33 values", tooMany, false},
      {"two values of other names", {{"key uuid", Bytes(16, 1)}, {"key uuids", Bytes(16, 2)}}, true},
      {"two values of one name", {{"key uuid", Bytes(16, 1)}, {"key uuid", Bytes(16, 2)}}, false},
      {"one name in two cases", {{"key uuid", Bytes(16, 1)}, {"Key UUID", Bytes(16, 2)}}, false},
  };
  for (const auto& c : cases) {
    const Bytes bytes = FirstPartHolding(c.values);
    tcm::SavedParts read;
    EXPECT_EQ(tcm::DecodeSavedParts(bytes.data(), bytes.size(), read), c.reads) << c.what;
    if (c.reads) {
      EXPECT_EQ(read[0].values.size(), c.values.size()) << c.what;
    }
  }
  tcm::SavedParts twice;
  twice[1].present = true;
  twice[1].values = {{"key uuid", 3, Bytes(16, 1)}, {"KEY UUID", 3, Bytes(16, 2)}};
  Bytes out = {1};
  EXPECT_FALSE(tcm::EncodeSavedParts(twice, out)) << "the encoder refuses what the reader would";
  EXPECT_EQ(out, Bytes{1});
}

// Bytes at the very end of a readable page whose next page cannot be read: a read past their end
// faults, whatever memory checking the build has.
class BytesBeforeAGuard {
 public:
  explicit BytesBeforeAGuard(const Bytes& bytes) {
#ifdef _WIN32
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
    base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * page_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD was = 0;
    ok_ = base_ && VirtualProtect(base_ + page_, page_, PAGE_NOACCESS, &was);
#else
    page_ = size_t(sysconf(_SC_PAGESIZE));
    void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
    ok_ = base_ && mprotect(base_ + page_, page_, PROT_NONE) == 0;
#endif
    ok_ = ok_ && bytes.size() <= page_;
    if (ok_) {
      data_ = base_ + page_ - bytes.size();
      std::memcpy(data_, bytes.data(), bytes.size());
    }
  }
  ~BytesBeforeAGuard() {
    if (!base_) return;
#ifdef _WIN32
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, 2 * page_);
#endif
  }
  BytesBeforeAGuard(const BytesBeforeAGuard&) = delete;
  BytesBeforeAGuard& operator=(const BytesBeforeAGuard&) = delete;
  bool ok() const { return ok_; }
  const uint8_t* data() const { return data_; }

 private:
  size_t page_ = 0;
  uint8_t* base_ = nullptr;
  uint8_t* data_ = nullptr;
  bool ok_ = false;
};

// A name or data length one byte longer than the bytes left, with the value ending at a page no one
// may read: the reader refuses it before it reads a byte past the end.
TEST(SavedContainerParts, ALengthPastTheBytesLeftIsRefusedBeforeItIsRead) {
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"a name one byte past the end", [] {
         Bytes b = {1, 1, 0};
         PutLe(b, 10, 2);
         b.insert(b.end(), 9, 'n');
         return b;
       }()},
      {"data one byte past the end", [] {
         Bytes b = {1, 1, 0};
         PutLe(b, 1, 2);
         b.push_back('d');
         PutLe(b, 3, 4);
         PutLe(b, 10, 4);
         b.insert(b.end(), 9, 7);
         return b;
       }()},
  };
  for (const auto& c : cases) {
    const BytesBeforeAGuard guarded(c.bytes);
    ASSERT_TRUE(guarded.ok());
    tcm::SavedParts read;
    EXPECT_FALSE(tcm::DecodeSavedParts(guarded.data(), c.bytes.size(), read)) << c.what;
  }
}

// The largest value the encoder can write is read whole; one byte more is never read (the registry
// would hand over whatever size its writer chose).
TEST(SavedContainerParts, AValueLargerThanAnyEncodingIsNotRead) {
  tcm::SavedParts largest;
  for (tcm::SavedPart& part : largest) {
    part.present = true;
    for (size_t i = 0; i < tcm::kSavedValuesPerPart; ++i) {
      std::string name(tcm::kSavedValueNameChars, 'n');
      name.replace(0, std::to_string(i).size(), std::to_string(i));
      part.values.push_back({name, 3, Bytes(tcm::kSavedValueBytes, uint8_t(i))});
    }
  }
  Bytes bytes;
  ASSERT_TRUE(tcm::EncodeSavedParts(largest, bytes));
  ASSERT_EQ(bytes.size(), tcm::kMaxSavedPartsBytes);

  size_t reads = 0;
  const auto registry = [&](uint8_t* out, size_t& size) {
    ++reads;
    if (size < bytes.size()) return false;
    std::memcpy(out, bytes.data(), bytes.size());
    size = bytes.size();
    return true;
  };
  tcm::SavedParts read;
  EXPECT_TRUE(tcm::ReadSavedBytes(bytes.size(), registry, read));
  EXPECT_EQ(reads, 1u);
  EXPECT_TRUE(Same(read, largest));

  tcm::SavedParts untouched;
  EXPECT_FALSE(tcm::ReadSavedBytes(tcm::kMaxSavedPartsBytes + 1, registry, untouched));
  EXPECT_FALSE(tcm::ReadSavedBytes(size_t(0xFFFFFFFFu), registry, untouched));
  EXPECT_EQ(reads, 1u) << "a larger value is not read";
  EXPECT_FALSE(untouched[0].present);
}

}  // namespace
