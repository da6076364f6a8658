// The store in the form of a user's registration file: its root element, the storage types of its
// ITEMs, the part of a parent chain it holds, lookups by the whole public key and by its start,
// UUIDs registered twice by hand, and creation only where no file exists.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "tcm/result_codes.h"
#include "vaultcore/keyreg.h"

using tcm::Bytes;
using namespace vaultcore;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n";
const std::string kEmptyUserFile = kDecl + "<TSPREGISTER>\n<KEY/>\n</TSPREGISTER>\n";

// A key blob of algorithm `alg` (big-endian at bytes 11..14) with public key `pub`, no private
// part; authDataUsage (byte 10) 1.
Bytes KeyBlob(uint32_t alg, const Bytes& pub) {
  Bytes b = {0x00, 0x15, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01};
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(alg >> s));
  const Bytes parms = {0x00, 0x06, 0x00, 0x05, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00};
  b.insert(b.end(), parms.begin(), parms.end());
  b.insert(b.end(), {0x00, 0x00, 0x00, 0x00});  // no PCR info
  b.insert(b.end(), {0x00, 0x00, 0x00, static_cast<uint8_t>(pub.size())});
  b.insert(b.end(), pub.begin(), pub.end());
  b.insert(b.end(), {0x00, 0x00, 0x00, 0x00});  // no private part
  return b;
}

tdTSM_UUID Uuid(const char* text) {
  tdTSM_UUID u{};
  EXPECT_TRUE(UuidFromText(text, u)) << text;
  return u;
}
const char* const kSmk = "00000000-0000-0000-0000-000000000001";
const char* const kA = "AAAAAAAA-0000-0000-0000-000000000000";
const char* const kB = "BBBBBBBB-0000-0000-0000-000000000000";
const char* const kC = "CCCCCCCC-0000-0000-0000-000000000000";
const char* const kS = "5555AAAA-0000-0000-0000-000000000000";  // a key of system storage

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string ItemText(const char* key, const char* parent, int type, int parentType, const std::string& blobHex) {
  return "<ITEM \nkeyInfo=\"" + blobHex + "\" \nkeyUUID=\"" + key + "\" \nparentKeyUUID=\"" + parent +
         "\" \npersistentStorageType=\"" + std::to_string(type) + "\" \npersistentStorageTypeParent=\"" +
         std::to_string(parentType) + "\" \nvendorData=\"\"/>\n";
}
std::string UserFileWith(const std::string& items) {
  return kDecl + "<TSPREGISTER>\n<KEY>\n" + items + "</KEY>\n</TSPREGISTER>\n";
}
std::string Hex(const Bytes& b) {
  std::string out;
  char two[3];
  for (uint8_t v : b) {
    std::snprintf(two, sizeof two, "%02X", v);
    out += two;
  }
  return out;
}

std::vector<std::string> Uuids(const std::vector<RegisteredKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(UuidToText(k.keyUUID));
  return out;
}

class UserKeyRegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vaultcore-userreg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/Provstore/TSPReg.dat";
    reg = std::make_unique<KeyRegistrationFile>(path, MakeRegistrationLock(path), kUserRegistrationFormat);
  }
  void TearDown() override {
    reg.reset();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  uint32_t Register(const char* key, const char* parent, uint32_t parentType, const Bytes& blob) {
    RegisteredKey k;
    k.keyUUID = Uuid(key);
    k.parentKeyUUID = Uuid(parent);
    k.keyInfo = blob;
    k.persistentStorageType = 1;
    k.persistentStorageTypeParent = parentType;
    return reg->Register(k);
  }

  std::string dir, path;
  std::unique_ptr<KeyRegistrationFile> reg;
};

TEST_F(UserKeyRegTest, FileBytesNameTheUserRootAndEachItemsStorageTypes) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  EXPECT_EQ(ReadText(path), kEmptyUserFile);
  const Bytes blob = KeyBlob(11, {0xAA, 0xBB});
  ASSERT_EQ(Register(kA, kSmk, 2, blob), 0u);
  ASSERT_EQ(Register(kB, kA, 1, blob), 0u);
  EXPECT_EQ(ReadText(path), UserFileWith(ItemText(kA, kSmk, 1, 2, Hex(blob)) + ItemText(kB, kA, 1, 1, Hex(blob))));
  EXPECT_EQ(ReadText(dir + "/Provstore/TSPReg.bak"), UserFileWith(ItemText(kA, kSmk, 1, 2, Hex(blob))));
  RegisteredKey got;
  ASSERT_EQ(reg->Get(Uuid(kB), got), 0u);
  EXPECT_EQ(got.persistentStorageType, 1u);
  EXPECT_EQ(got.persistentStorageTypeParent, 1u);
  EXPECT_EQ(Register(kB, kSmk, 1, blob), tcm::TCS_E_PS_KEY_EXISTS);
}

// The user file's part of a chain ends at the storage master key or at the first key registered
// elsewhere (whose chain the caller takes from system storage).
TEST_F(UserKeyRegTest, PartialParentChainStopsWhereTheFileEnds) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  const Bytes blob = KeyBlob(11, {0x01});
  ASSERT_EQ(Register(kA, kS, 2, blob), 0u);
  ASSERT_EQ(Register(kB, kA, 1, blob), 0u);
  ASSERT_EQ(Register(kC, kSmk, 1, blob), 0u);
  struct Case {
    const char* start;
    std::vector<std::string> chain;
    const char* leftAt;
  } cases[] = {
      {kB, {kB, kA}, kS},
      {kA, {kA}, kS},
      {kC, {kC}, kSmk},
      {kS, {}, kS},
      {kSmk, {}, kSmk},
  };
  for (const Case& c : cases) {
    std::vector<RegisteredKey> chain;
    tdTSM_UUID leftAt{};
    ASSERT_EQ(reg->PartialParentChain(Uuid(c.start), chain, leftAt), 0u) << c.start;
    EXPECT_EQ(Uuids(chain), c.chain) << c.start;
    EXPECT_EQ(UuidToText(leftAt), c.leftAt) << c.start;
  }
  std::vector<RegisteredKey> chain;
  EXPECT_EQ(reg->ParentChain(Uuid(kB), chain), tcm::TCS_E_PS_KEY_NOTFOUND) << "the whole chain is not here";
}

TEST_F(UserKeyRegTest, PartialParentChainRefusesACycle) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  const std::string hex = Hex(KeyBlob(11, {0x01}));
  const std::string cyclic = UserFileWith(ItemText(kA, kB, 1, 1, hex) + ItemText(kB, kA, 1, 1, hex));
  WriteText(path, cyclic);
  std::vector<RegisteredKey> chain;
  tdTSM_UUID leftAt{};
  EXPECT_EQ(reg->PartialParentChain(Uuid(kA), chain, leftAt), tcm::TCS_E_INTERNAL_ERROR);
  EXPECT_EQ(ReadText(path), cyclic);
}

// A lookup by public key: the bytes asked for, and the key found (null: none).
struct PublicKeyCase {
  Bytes pub;
  const char* found;
};
template <typename Find>
void ExpectFound(Find find, std::initializer_list<PublicKeyCase> cases) {
  for (const PublicKeyCase& c : cases) {
    RegisteredKey got;
    const uint32_t rc = find(c.pub, got);
    if (!c.found) {
      EXPECT_EQ(rc, tcm::TCS_E_PS_KEY_NOTFOUND) << Hex(c.pub);
      continue;
    }
    ASSERT_EQ(rc, 0u) << Hex(c.pub);
    EXPECT_EQ(UuidToText(got.keyUUID), c.found) << Hex(c.pub);
  }
}

// A public key matches only whole: a stored key that is longer or shorter than the one asked for
// (one is the start of the other) is not it. The algorithm is not compared.
TEST_F(UserKeyRegTest, LookupByPublicKeyMatchesTheWholeKeyOfAnyAlgorithm) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  ASSERT_EQ(Register(kA, kSmk, 1, KeyBlob(11, {0x10, 0x20, 0x30})), 0u);
  ASSERT_EQ(Register(kB, kSmk, 1, KeyBlob(12, {0x10, 0x20})), 0u);
  auto whole = [&](const Bytes& pub, RegisteredKey& got) { return reg->FindByPublicKey(pub, got); };
  ExpectFound(whole, {
                         {{0x10, 0x20, 0x30}, kA},
                         {{0x10, 0x20}, kB},
                         {{0x10}, nullptr},
                         {{0x10, 0x20, 0x30, 0x40}, nullptr},
                         {{0x10, 0x20, 0x31}, nullptr},
                     });
  Bytes blob;
  EXPECT_EQ(reg->FindByPublicInfo(11, {0x10, 0x20}, blob), tcm::TCS_E_PS_KEY_NOTFOUND) << "the machine form compares the algorithm";
}

// The per-user lookup by public information: the first key in file order whose public key starts
// with the bytes asked for, of any algorithm. A stored key shorter than those bytes, or one that
// holds them elsewhere than at its start, is not it; nor is a key blob that merely starts with
// them, and an ITEM whose blob does not parse is passed over.
TEST_F(UserKeyRegTest, LookupByPublicKeyPrefixFindsTheFirstKeyStartingSo) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  const Bytes unreadable = {0x00, 0x15, 0x00, 0x00, 0x10};
  ASSERT_EQ(Register(kS, kSmk, 1, unreadable), 0u);
  ASSERT_EQ(Register(kA, kSmk, 1, KeyBlob(11, {0x10, 0x20, 0x30})), 0u);
  ASSERT_EQ(Register(kB, kSmk, 1, KeyBlob(12, {0x10, 0x20})), 0u);
  ASSERT_EQ(Register(kC, kSmk, 1, KeyBlob(12, {0x40, 0x50, 0x60, 0x70})), 0u);
  auto prefix = [&](const Bytes& pub, RegisteredKey& got) { return reg->FindByPublicKeyPrefix(pub, got); };
  ExpectFound(prefix, {
                          {{0x10, 0x20, 0x30}, kA},
                          {{0x10, 0x20}, kA},
                          {{0x10}, kA},
                          {{0x40, 0x50}, kC},
                          {{0x40, 0x50, 0x60, 0x70}, kC},
                          {{0x10, 0x20, 0x30, 0x40}, nullptr},
                          {{0x40, 0x50, 0x60, 0x70, 0x80}, nullptr},
                          {{0x10, 0x21}, nullptr},
                          {{0x20, 0x30}, nullptr},
                          {{0x00, 0x15}, nullptr},
                      });
  ASSERT_EQ(reg->Unregister(Uuid(kA)), 0u);
  ExpectFound(prefix, {{{0x10, 0x20}, kB}, {{0x10, 0x20, 0x30}, nullptr}});
}

// A UUID written twice by hand: every lookup sees its first ITEM, registering it again is refused
// with the file unchanged, and unregistering removes that first ITEM (and hands it back).
TEST_F(UserKeyRegTest, UuidRegisteredTwiceIsItsFirstItem) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  const Bytes first = KeyBlob(11, {0x01});
  const Bytes second = KeyBlob(11, {0x02});
  const std::string twice =
      UserFileWith(ItemText(kA, kSmk, 1, 1, Hex(first)) + ItemText(kC, kSmk, 1, 1, Hex(first)) +
                   ItemText("aaaaaaaa-0000-0000-0000-000000000000", kSmk, 1, 2, Hex(second)));
  WriteText(path, twice);
  RegisteredKey got;
  ASSERT_EQ(reg->Get(Uuid(kA), got), 0u);
  EXPECT_EQ(got.keyInfo, first);
  EXPECT_EQ(Register(kA, kSmk, 1, first), tcm::TCS_E_PS_KEY_EXISTS);
  EXPECT_EQ(ReadText(path), twice);

  RegisteredKey removed;
  ASSERT_EQ(reg->Unregister(Uuid(kA), removed), 0u);
  EXPECT_EQ(removed.keyInfo, first);
  std::vector<RegisteredKey> keys;
  ASSERT_EQ(reg->Enumerate(keys), 0u);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].keyInfo, second) << "the later ITEM stays";
}

// A name that exists but cannot be opened (here a symbolic link that points to itself) is never
// replaced by a new empty file.
TEST_F(UserKeyRegTest, CreationNeverReplacesAFileThatExists) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  ASSERT_EQ(std::remove(path.c_str()), 0);
  ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);
  EXPECT_EQ(reg->EnsureExists(), 0u);
  char target[4096] = {};
  EXPECT_EQ(readlink(path.c_str(), target, sizeof target - 1), static_cast<ssize_t>(path.size()))
      << "the link was replaced";
  EXPECT_EQ(std::string(target), path);
}

}  // namespace

namespace {

// The user file is kept parsed like the machine file: lookups of an unchanged file parse nothing,
// and a change by another writer is seen at the next lookup.
TEST_F(UserKeyRegTest, UnchangedFileIsNotParsedAgain) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  const Bytes blob = KeyBlob(11, {0x01});
  ASSERT_EQ(Register(kA, kSmk, 1, blob), 0u);
  RegisteredKey got;
  ASSERT_EQ(reg->Get(Uuid(kA), got), 0u);
  const size_t parsed = reg->ParsesForTesting();
  for (int i = 0; i < 20; ++i) ASSERT_EQ(reg->Get(Uuid(kA), got), 0u);
  EXPECT_EQ(reg->ParsesForTesting(), parsed);
  KeyRegistrationFile other(path, MakeRegistrationLock(path), kUserRegistrationFormat);
  ASSERT_EQ(other.Unregister(Uuid(kA)), 0u);
  EXPECT_EQ(reg->Get(Uuid(kA), got), tcm::TCS_E_PS_KEY_NOTFOUND);
  EXPECT_EQ(reg->ParsesForTesting(), parsed + 1);
}

}  // namespace
