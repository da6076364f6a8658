#include "vaultcore/keyreg.h"
#include "vaultcore/keyreg_info.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include "tcm/result_codes.h"
#include "vaultcore/taskmem.h"
#include "vaultcore/xml.h"

using tcm::Bytes;
using namespace vaultcore;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n";
const std::string kEmptyFile = kDecl + "<TCSREGISTER>\n<KEY/>\n</TCSREGISTER>\n";

// An SM2 signing key blob: usage 0x10, authDataUsage 1, public key AA BB CC, no private part.
const Bytes kKeyBlob = {0x00, 0x15, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01,              //
                        0x00, 0x00, 0x00, 0x0B, 0x00, 0x06, 0x00, 0x05, 0x00, 0x00, 0x00, 0x04,        //
                        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,                                //
                        0x00, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x00, 0x00};
const std::string kKeyBlobHex = "0015000000100000000001000000" "0B0006000500000004000001000000000000000003AABBCC00000000";

tdTSM_UUID Uuid(const char* text) {
  tdTSM_UUID u{};
  EXPECT_TRUE(UuidFromText(text, u)) << text;
  return u;
}
const char* const kK = "12345678-ABCD-EF01-2345-6789ABCDEF01";
const char* const kC = "AAAAAAAA-0000-1111-2222-333333333333";
const char* const kSmk = "00000000-0000-0000-0000-000000000001";
const char* const kD = "DDDDDDDD-0000-0000-0000-000000000000";

std::string Item(const char* key, const char* parent, const std::string& vendorHex = "") {
  return "<ITEM \nkeyInfo=\"" + kKeyBlobHex + "\" \nkeyUUID=\"" + key + "\" \nparentKeyUUID=\"" + parent +
         "\" \npersistentStorageType=\"2\" \npersistentStorageTypeParent=\"2\" \nvendorData=\"" + vendorHex + "\"/>\n";
}
std::string FileWith(const std::string& items) { return kDecl + "<TCSREGISTER>\n<KEY>\n" + items + "</KEY>\n</TCSREGISTER>\n"; }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<std::string> Uuids(const std::vector<RegisteredKey>& keys) {
  std::vector<std::string> out;
  for (const auto& k : keys) out.push_back(UuidToText(k.keyUUID));
  return out;
}

class KeyRegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vaultcore-keyreg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    path = dir + "/install/TCSReg.dat";
    reg = std::make_unique<KeyRegistrationFile>(path);
  }
  void TearDown() override {
    reg.reset();
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  uint32_t Register(const char* key, const char* parent, const Bytes& vendor = {}) {
    return reg->Register(Uuid(parent), Uuid(key), kKeyBlob, vendor);
  }

  std::string dir, path;
  std::unique_ptr<KeyRegistrationFile> reg;
};

TEST_F(KeyRegTest, FileBytesAfterRegisterAndUnregister) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  EXPECT_EQ(ReadText(path), kEmptyFile);
  std::vector<RegisteredKey> keys;
  ASSERT_EQ(reg->Enumerate(keys), 0u);
  EXPECT_TRUE(keys.empty());

  ASSERT_EQ(Register(kK, kSmk), 0u);
  EXPECT_EQ(ReadText(path), FileWith(Item(kK, kSmk)));
  EXPECT_EQ(ReadText(reg->BackupPath()), kEmptyFile);
  ASSERT_EQ(Register(kC, kK, Bytes{0x01, 0xFE}), 0u);
  const std::string both = FileWith(Item(kK, kSmk) + Item(kC, kK, "01FE"));
  EXPECT_EQ(ReadText(path), both);
  EXPECT_EQ(ReadText(reg->BackupPath()), FileWith(Item(kK, kSmk)));

  ASSERT_EQ(reg->Enumerate(keys), 0u);
  EXPECT_EQ(Uuids(keys), (std::vector<std::string>{kK, kC}));
  EXPECT_EQ(keys[1].vendorData, (Bytes{0x01, 0xFE}));
  EXPECT_EQ(keys[1].keyInfo, kKeyBlob);
  EXPECT_EQ(keys[1].persistentStorageType, 2u);
  ASSERT_EQ(reg->ParentChain(Uuid(kC), keys), 0u);
  EXPECT_EQ(Uuids(keys), (std::vector<std::string>{kC, kK}));
  ASSERT_EQ(reg->ParentChain(SmkUuid(), keys), 0u);
  EXPECT_TRUE(keys.empty());

  EXPECT_EQ(reg->Unregister(Uuid(kK)), tcm::TCS_E_PS_BAD_KEY_STATE);
  EXPECT_EQ(ReadText(path), both);
  EXPECT_EQ(reg->Unregister(Uuid(kC)), 0u);
  EXPECT_EQ(ReadText(path), FileWith(Item(kK, kSmk)));
  EXPECT_EQ(reg->Unregister(Uuid(kK)), 0u);
  EXPECT_EQ(ReadText(path), kEmptyFile);
  EXPECT_EQ(reg->Unregister(Uuid(kK)), tcm::TCS_E_PS_KEY_NOTFOUND);
}

TEST_F(KeyRegTest, RefusedRegistrationsLeaveTheFileAsItWas) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  ASSERT_EQ(Register(kK, kSmk), 0u);
  const std::string once = ReadText(path);
  struct Case {
    const char* what;
    const char *key, *parent;
    uint32_t rc;
  } cases[] = {
      {"registered twice", kK, kSmk, tcm::TCS_E_PS_KEY_EXISTS},
      {"registered twice, lower case", "12345678-abcd-ef01-2345-6789abcdef01", kC, tcm::TCS_E_PS_KEY_EXISTS},
      {"its own parent", kC, kC, tcm::TCS_E_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Register(c.key, c.parent), c.rc) << c.what;
    EXPECT_EQ(ReadText(path), once) << c.what;
  }
  // The backup holds the file as it was before the first registration of K.
  EXPECT_EQ(ReadText(reg->BackupPath()), kEmptyFile);
}

TEST_F(KeyRegTest, HandEditedCaseAndAttributeNamesAreFound) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  std::string k = Item("12345678-abcd-ef01-2345-6789abcdef01", kSmk);
  k.replace(k.find("keyUUID"), 7, "KEYUUID");
  std::string c = Item(kC, "12345678-abcd-ef01-2345-6789ABCDEF01");
  c.replace(c.find("parentKeyUUID"), 13, "ParentKeyUuid");
  WriteText(path, FileWith(k + c));

  RegisteredKey got;
  ASSERT_EQ(reg->Get(Uuid(kK), got), 0u);
  EXPECT_EQ(UuidToText(got.keyUUID), kK);
  std::vector<RegisteredKey> chain;
  ASSERT_EQ(reg->ParentChain(Uuid(kC), chain), 0u);
  EXPECT_EQ(Uuids(chain), (std::vector<std::string>{kC, kK}));
  EXPECT_EQ(Register(kK, kSmk), tcm::TCS_E_PS_KEY_EXISTS);
  EXPECT_EQ(reg->Unregister(Uuid(kK)), tcm::TCS_E_PS_BAD_KEY_STATE);
  EXPECT_EQ(reg->Unregister(Uuid(kC)), 0u);
  EXPECT_EQ(reg->Unregister(Uuid(kK)), 0u);
  EXPECT_EQ(ReadText(path), kEmptyFile);
}

TEST_F(KeyRegTest, HandEditedCycleEndsTheWalk) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  const char* a = "A0000000-0000-0000-0000-000000000000";
  const char* b = "B0000000-0000-0000-0000-000000000000";
  struct Case {
    const char* what;
    std::string items;
  } cases[] = {
      {"two keys", Item(a, b) + Item(b, a)},
      {"own parent", Item(a, a)},
      {"cycle above a good key", Item(kK, b) + Item(b, a) + Item(a, b)},
  };
  for (const Case& c : cases) {
    WriteText(path, FileWith(c.items));
    std::vector<RegisteredKey> chain;
    const char* start = c.items.find(kK) != std::string::npos ? kK : a;
    EXPECT_EQ(reg->ParentChain(Uuid(start), chain), tcm::TCS_E_INTERNAL_ERROR) << c.what;
    RegisteredKey got;
    EXPECT_EQ(reg->Get(Uuid(a), got), 0u) << c.what;
  }
}

TEST_F(KeyRegTest, MissingChainLinkAndMissingFile) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  ASSERT_EQ(Register(kC, kK), 0u);  // the parent need not be registered
  std::vector<RegisteredKey> chain;
  EXPECT_EQ(reg->ParentChain(Uuid(kC), chain), tcm::TCS_E_PS_KEY_NOTFOUND);
  ASSERT_EQ(std::remove(path.c_str()), 0);
  RegisteredKey got;
  EXPECT_EQ(reg->Get(Uuid(kC), got), tcm::TCS_E_FAIL);
  EXPECT_EQ(reg->Enumerate(chain), tcm::TCS_E_FAIL);
  EXPECT_EQ(reg->ParentChain(Uuid(kC), chain), tcm::TCS_E_FAIL);
  EXPECT_EQ(Register(kK, kSmk), tcm::TCS_E_FAIL);
  EXPECT_EQ(reg->Unregister(Uuid(kC)), tcm::TCS_E_FAIL);
  EXPECT_FALSE(Exists(path));
  ASSERT_EQ(reg->EnsureExists(), 0u);  // the next client object writes an empty file
  EXPECT_EQ(ReadText(path), kEmptyFile);
}

TEST_F(KeyRegTest, TruncatedFileIsReadFromTheBackupAndRepairedByTheNextChange) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  ASSERT_EQ(Register(kK, kSmk), 0u);
  ASSERT_EQ(Register(kC, kK), 0u);  // backup: K only
  const std::string full = ReadText(path);
  WriteText(path, full.substr(0, full.size() / 2));

  std::vector<RegisteredKey> keys;
  ASSERT_EQ(reg->Enumerate(keys), 0u);
  EXPECT_EQ(Uuids(keys), (std::vector<std::string>{kK}));
  const char* d = "DDDDDDDD-0000-0000-0000-000000000000";
  ASSERT_EQ(Register(d, kK), 0u);
  EXPECT_EQ(ReadText(path), FileWith(Item(kK, kSmk) + Item(d, kK)));
  EXPECT_EQ(ReadText(reg->BackupPath()), FileWith(Item(kK, kSmk))) << "never taken from a file that did not parse";
  EXPECT_EQ(ReadText(path + ".damaged"), full.substr(0, full.size() / 2)) << "the damaged file is kept aside";
}

// A damaged file without a backup is not "no keys": reads and changes fail, the file stays as it
// is, until an administrator repairs it (a file that parses again) or removes it (the next client
// object writes an empty one).
TEST_F(KeyRegTest, DamagedFileWithoutBackupIsRefusedUntilRepairedOrRemoved) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  const std::string damaged = kDecl + "<TCSREGISTER>\n<KEY>\n<ITEM \nkeyInfo=\"00";
  WriteText(path, damaged);
  std::vector<RegisteredKey> keys;
  EXPECT_EQ(reg->Enumerate(keys), tcm::TCS_E_FAIL);
  EXPECT_EQ(Register(kK, kSmk), tcm::TCS_E_FAIL);
  EXPECT_EQ(reg->EnsureExists(), 0u) << "the file is there";
  EXPECT_EQ(ReadText(path), damaged);
  EXPECT_FALSE(Exists(path + ".damaged"));
  EXPECT_FALSE(Exists(reg->BackupPath()));

  WriteText(path, FileWith(Item(kC, kSmk)));  // repaired by hand
  ASSERT_EQ(Register(kK, kSmk), 0u);
  EXPECT_EQ(ReadText(path), FileWith(Item(kC, kSmk) + Item(kK, kSmk)));

  WriteText(path, damaged);
  ASSERT_EQ(std::remove(reg->BackupPath().c_str()), 0);
  ASSERT_EQ(std::remove(path.c_str()), 0);  // removed
  ASSERT_EQ(reg->EnsureExists(), 0u);
  EXPECT_EQ(ReadText(path), kEmptyFile);
  ASSERT_EQ(Register(kK, kSmk), 0u);
  EXPECT_EQ(ReadText(path), FileWith(Item(kK, kSmk)));
}

// Files that cannot be read as a registration file, each without a backup: every read and every
// change gives TCS_E_FAIL and nothing is written anywhere.
TEST_F(KeyRegTest, FilesThatCannotBeReadAreRefusedAndNeverReplaced) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  const std::string good = FileWith(Item(kK, kSmk));
  std::string deep = kDecl + "<TCSREGISTER>\n<KEY>\n";
  for (int i = 0; i < CXML::kMaxDepth + 2; ++i) deep += "<N" + std::to_string(i) + ">\n";
  deep += Item(kK, kSmk);
  for (int i = CXML::kMaxDepth + 1; i >= 0; --i) deep += "</N" + std::to_string(i) + ">\n";
  deep += "</KEY>\n</TCSREGISTER>\n";
  std::string manyAttributes = Item(kK, kSmk);
  for (size_t i = 0; i < CXML::kMaxAttributes; ++i) manyAttributes.insert(6, "a" + std::to_string(i) + "=\"1\" ");
  std::string oversized;  // valid, but larger than the reader takes
  for (uint32_t i = 0; oversized.size() <= CXML::kMaxFileSize; ++i) {
    char key[37];
    std::snprintf(key, sizeof key, "%.8X-0000-0000-0000-000000000000", i);
    oversized += Item(key, kSmk);
  }
  oversized = FileWith(oversized);
  std::string withNul = good;
  withNul[withNul.find("keyUUID")] = '\0';
  const std::string binary = "\x89\x01\xFE\xFF\x10<\x80\x81\x7F>\xC3";

  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"binary", binary},
      {"a NUL byte", withNul},
      {"unterminated", good.substr(0, good.find("keyUUID"))},
      {"nested too deep", deep},
      {"too many attributes", FileWith(manyAttributes)},
      {"over the reader's size limit", oversized},
      {"a second KEY element", kDecl + "<TCSREGISTER>\n<KEY>\n" + Item(kK, kSmk) + "</KEY>\n<KEY>\n" + Item(kC, kSmk) +
                                   "</KEY>\n</TCSREGISTER>\n"},
      {"a KEY element inside KEY", FileWith(Item(kK, kSmk) + "<KEY>\n" + Item(kC, kSmk) + "</KEY>\n")},
      {"no KEY element", kDecl + "<TCSREGISTER/>\n"},
  };
  for (const Case& c : cases) {
    WriteText(path, c.text);
    std::remove(reg->BackupPath().c_str());
    std::vector<RegisteredKey> keys;
    RegisteredKey key;
    Bytes blob;
    EXPECT_EQ(reg->Enumerate(keys), tcm::TCS_E_FAIL) << c.what;
    EXPECT_EQ(reg->Get(Uuid(kK), key), tcm::TCS_E_FAIL) << c.what;
    EXPECT_EQ(reg->ParentChain(Uuid(kK), keys), tcm::TCS_E_FAIL) << c.what;
    EXPECT_EQ(reg->FindByPublicInfo(11, {0xAA, 0xBB, 0xCC}, blob), tcm::TCS_E_FAIL) << c.what;
    EXPECT_EQ(Register(kD, kSmk), tcm::TCS_E_FAIL) << c.what;
    EXPECT_EQ(reg->Unregister(Uuid(kK)), tcm::TCS_E_FAIL) << c.what;
    EXPECT_EQ(reg->EnsureExists(), 0u) << c.what;
    EXPECT_TRUE(ReadText(path) == c.text) << c.what << ": the file was changed";
    EXPECT_FALSE(Exists(reg->BackupPath())) << c.what;
    EXPECT_FALSE(Exists(path + ".damaged")) << c.what;
  }
}

// A second KEY element is damage like any other: reads come from the backup, and the next change
// rebuilds the file from it after keeping the damaged file aside (its second KEY's items with it).
TEST_F(KeyRegTest, FileWithASecondKeyElementIsReadFromTheBackup) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  ASSERT_EQ(Register(kK, kSmk), 0u);
  ASSERT_EQ(Register(kC, kK), 0u);  // backup: K only
  const std::string twoKeys = kDecl + "<TCSREGISTER>\n<KEY>\n" + Item(kK, kSmk) + Item(kC, kK) + "</KEY>\n<KEY>\n" +
                              Item(kD, kSmk) + "</KEY>\n</TCSREGISTER>\n";
  WriteText(path, twoKeys);
  std::vector<RegisteredKey> keys;
  ASSERT_EQ(reg->Enumerate(keys), 0u);
  EXPECT_EQ(Uuids(keys), (std::vector<std::string>{kK}));
  const char* e = "EEEEEEEE-0000-0000-0000-000000000000";
  ASSERT_EQ(Register(e, kSmk), 0u);
  EXPECT_EQ(ReadText(path), FileWith(Item(kK, kSmk) + Item(e, kSmk)));
  EXPECT_EQ(ReadText(path + ".damaged"), twoKeys);
}

// Hierarchy lookups in files of many keys answer with one pass over the file: a chain 50,000 keys
// deep is walked whole, and a two-key cycle among 50,000 other keys is found. (Before the index,
// each step went over every ITEM again: minutes for either.)
TEST_F(KeyRegTest, LongChainsAndCyclesAmongManyKeysAreWalked) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  constexpr uint32_t kMany = 50000;
  auto uuid = [](uint32_t n) {
    char text[37];
    std::snprintf(text, sizeof text, "%.8X-0000-0000-0000-00000000BEEF", n);
    return std::string(text);
  };
  std::string chain, fillers;
  for (uint32_t i = 1; i <= kMany; ++i) {
    chain += Item(uuid(i).c_str(), i == 1 ? kSmk : uuid(i - 1).c_str());
    fillers += Item(uuid(i).c_str(), kSmk);
  }
  const std::string a = uuid(0xA0000000), b = uuid(0xB0000000);
  fillers += Item(a.c_str(), b.c_str()) + Item(b.c_str(), a.c_str());

  WriteText(path, FileWith(chain));
  std::vector<RegisteredKey> keys;
  ASSERT_EQ(reg->ParentChain(Uuid(uuid(kMany).c_str()), keys), 0u);
  ASSERT_EQ(keys.size(), size_t(kMany));
  for (uint32_t i = 0; i < kMany; ++i) ASSERT_EQ(UuidToText(keys[i].keyUUID), uuid(kMany - i)) << i;
  EXPECT_EQ(UuidToText(keys.back().parentKeyUUID), kSmk);

  WriteText(path, FileWith(fillers));
  EXPECT_EQ(reg->ParentChain(Uuid(a.c_str()), keys), tcm::TCS_E_INTERNAL_ERROR);
  ASSERT_EQ(reg->ParentChain(Uuid(uuid(kMany).c_str()), keys), 0u);
  EXPECT_EQ(Uuids(keys), (std::vector<std::string>{uuid(kMany)}));
}

TEST_F(KeyRegTest, WriteCutShortAtAnyByteLeavesTheOldFile) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  ASSERT_EQ(Register(kK, kSmk), 0u);
  const std::string before = ReadText(path);
  const size_t full = FileWith(Item(kK, kSmk) + Item(kC, kK)).size();
  for (size_t cut : {size_t(0), size_t(1), size_t(40), full / 2, full - 1}) {
    reg->SetWriteFnForTesting([cut](std::FILE* f, const std::string& bytes) {
      std::fwrite(bytes.data(), 1, std::min(cut, bytes.size()), f);
      return false;
    });
    EXPECT_EQ(Register(kC, kK), tcm::TCS_E_FAIL) << cut;
    EXPECT_EQ(ReadText(path), before) << cut;
    EXPECT_FALSE(Exists(path + ".tmp")) << cut;
  }
}

TEST_F(KeyRegTest, ProcessKilledInTheMiddleOfAWriteLeavesAFileThatParses) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  ASSERT_EQ(Register(kK, kSmk), 0u);
  const std::string before = ReadText(path);
  for (size_t cut : {size_t(0), size_t(100), size_t(300)}) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KeyRegistrationFile r(path);
      r.SetWriteFnForTesting([cut](std::FILE* f, const std::string& bytes) {
        std::fwrite(bytes.data(), 1, std::min(cut, bytes.size()), f);
        std::fflush(f);
        raise(SIGKILL);
        return true;
      });
      r.Register(Uuid(kK), Uuid(kC), kKeyBlob, {});
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(ReadText(path), before) << cut;
  }
  ASSERT_EQ(Register(kC, kK), 0u);  // the leftover temporary file is no obstacle
  EXPECT_EQ(ReadText(path), FileWith(Item(kK, kSmk) + Item(kC, kK)));
}

TEST_F(KeyRegTest, ConcurrentProcessesLoseNoRegistration) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  constexpr int kProcesses = 4, kEach = 12;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KeyRegistrationFile r(path);
      int failures = 0;
      for (int i = 0; i < kEach; ++i) {
        char text[37];
        std::snprintf(text, sizeof text, "%.8X-0000-0000-0000-%.12X", p + 1, i);
        tdTSM_UUID u{};
        UuidFromText(text, u);
        failures += r.Register(SmkUuid(), u, kKeyBlob, {}) != 0;
      }
      _exit(failures);
    }
    children.push_back(child);
  }
  for (pid_t c : children) {
    int status = 0;
    ASSERT_EQ(waitpid(c, &status, 0), c);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  std::vector<RegisteredKey> keys;
  ASSERT_EQ(reg->Enumerate(keys), 0u);
  EXPECT_EQ(keys.size(), size_t(kProcesses * kEach));
}

// ---- the kept parsed file ----------------------------------------------------------------------

// Runs `f` in a child process and gives its exit status (0 when f returned true).
int InChildProcess(const std::function<bool()>& f) {
  pid_t child = fork();
  if (child == 0) _exit(f() ? 0 : 1);
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// The store keeps the file parsed, but every change made elsewhere between two of its lookups is
// seen by the second: changes by another store object, by another process, and by hand.
TEST_F(KeyRegTest, ChangesMadeElsewhereBetweenTwoLookupsAreSeen) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  ASSERT_EQ(Register(kK, kSmk), 0u);
  KeyRegistrationFile other(path);
  struct Case {
    const char* what;
    std::function<bool()> change;
    std::vector<std::string> keysAfter;
  } cases[] = {
      {"another store registers", [&] { return other.Register(Uuid(kK), Uuid(kC), kKeyBlob, {}) == 0; }, {kK, kC}},
      {"another process registers",
       [&] {
         return InChildProcess([&] { return KeyRegistrationFile(path).Register(SmkUuid(), Uuid(kD), kKeyBlob, {}) == 0; }) == 0;
       },
       {kK, kC, kD}},
      {"another store unregisters", [&] { return other.Unregister(Uuid(kC)) == 0; }, {kK, kD}},
      {"another process unregisters",
       [&] { return InChildProcess([&] { return KeyRegistrationFile(path).Unregister(Uuid(kK)) == 0; }) == 0; },
       {kD}},
      {"edited by hand", [&] { WriteText(path, FileWith(Item(kC, kSmk) + Item(kK, kC))); return true; }, {kC, kK}},
  };
  for (const Case& c : cases) {
    std::vector<RegisteredKey> keys;
    ASSERT_EQ(reg->Enumerate(keys), 0u) << c.what;  // the file as it was, parsed and kept
    ASSERT_TRUE(c.change()) << c.what;
    ASSERT_EQ(reg->Enumerate(keys), 0u) << c.what;
    EXPECT_EQ(Uuids(keys), c.keysAfter) << c.what;
    for (const char* key : {kK, kC, kD}) {
      const bool registered = std::find(c.keysAfter.begin(), c.keysAfter.end(), key) != c.keysAfter.end();
      RegisteredKey got;
      EXPECT_EQ(reg->Get(Uuid(key), got), registered ? 0u : tcm::TCS_E_PS_KEY_NOTFOUND) << c.what << ": " << key;
    }
  }
  // The store's own next change starts from the file as it is now, not from what it kept.
  ASSERT_EQ(Register(kD, kK), 0u);
  EXPECT_EQ(ReadText(path), FileWith(Item(kC, kSmk) + Item(kK, kC) + Item(kD, kK)));
}

// A rewrite in place that keeps the file's size, its identity (inode) and its modification time:
// only its bytes tell that it changed. (The file was written a moment before, so the store reads it
// on every call: a time stamp that recent cannot tell a later write apart yet.)
TEST_F(KeyRegTest, RewriteInPlaceOfTheSameSizeAndTimeIsSeen) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  ASSERT_EQ(Register(kK, kSmk), 0u);
  RegisteredKey got;
  ASSERT_EQ(reg->Get(Uuid(kK), got), 0u);
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);

  WriteText(path, FileWith(Item(kD, kSmk)));  // truncates and writes the same file
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  ASSERT_EQ(after.st_ino, before.st_ino);
  ASSERT_EQ(after.st_size, before.st_size);
  ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  EXPECT_EQ(reg->Get(Uuid(kK), got), tcm::TCS_E_PS_KEY_NOTFOUND);
  ASSERT_EQ(reg->Get(Uuid(kD), got), 0u);
  EXPECT_EQ(UuidToText(got.keyUUID), kD);
}

// A store keeps a file not written for a while unread; a change by another process is seen by its
// next lookup, also when the change leaves the file's size and time stamp as they were (kK's ITEM
// replaced by kD's, of the same length, and the old time given back).
TEST_F(KeyRegTest, AnotherProcessesChangeIsSeenByAStoreKeepingTheFileUnread) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  ASSERT_EQ(Register(kK, kSmk), 0u);
  const struct timespec hourAgo[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), hourAgo, 0), 0);
  const std::string before = ReadText(path);
  RegisteredKey got;
  ASSERT_EQ(reg->Get(Uuid(kK), got), 0u);
  const size_t reads = reg->ReadsForTesting();
  ASSERT_EQ(reg->Get(Uuid(kK), got), 0u);
  ASSERT_EQ(reg->ReadsForTesting(), reads) << "the store reads the unchanged file still";

  ASSERT_EQ(InChildProcess([&] {
              KeyRegistrationFile other(path);
              return other.Unregister(Uuid(kK)) == 0 && other.Register(SmkUuid(), Uuid(kD), kKeyBlob, {}) == 0;
            }),
            0);
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), hourAgo, 0), 0);
  ASSERT_EQ(ReadText(path), FileWith(Item(kD, kSmk)));
  ASSERT_EQ(ReadText(path).size(), before.size());
  EXPECT_EQ(reg->Get(Uuid(kK), got), tcm::TCS_E_PS_KEY_NOTFOUND);
  ASSERT_EQ(reg->Get(Uuid(kD), got), 0u);
  EXPECT_EQ(UuidToText(got.keyUUID), kD);
}

// Lookups in a file that did not change parse it once; the store's own writes keep what they
// wrote; a write that failed leaves nothing of its change behind in the store.
TEST_F(KeyRegTest, AnUnchangedFileIsParsedOnce) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  ASSERT_EQ(Register(kK, kSmk), 0u);
  ASSERT_EQ(Register(kC, kK), 0u);
  const size_t parses = reg->ParsesForTesting();
  for (int i = 0; i < 3; ++i) {
    RegisteredKey got;
    std::vector<RegisteredKey> keys;
    Bytes blob;
    ASSERT_EQ(reg->Get(Uuid(kC), got), 0u);
    ASSERT_EQ(reg->Enumerate(keys), 0u);
    ASSERT_EQ(reg->ParentChain(Uuid(kC), keys), 0u);
    ASSERT_EQ(reg->FindByPublicInfo(11, {0xAA, 0xBB, 0xCC}, blob), 0u);
  }
  EXPECT_EQ(reg->ParsesForTesting(), parses) << "lookups parsed an unchanged file again";
  ASSERT_EQ(Register(kD, kSmk), 0u);
  ASSERT_EQ(reg->Unregister(Uuid(kD)), 0u);
  EXPECT_EQ(Register(kK, kSmk), tcm::TCS_E_PS_KEY_EXISTS);
  EXPECT_EQ(reg->ParsesForTesting(), parses) << "the store's own changes parsed the file again";

  reg->SetWriteFnForTesting([](std::FILE*, const std::string&) { return false; });
  EXPECT_EQ(Register(kD, kSmk), tcm::TCS_E_FAIL);
  reg->SetWriteFnForTesting([](std::FILE* f, const std::string& bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  });
  RegisteredKey got;
  EXPECT_EQ(reg->Get(Uuid(kD), got), tcm::TCS_E_PS_KEY_NOTFOUND) << "a change that was never written";
  ASSERT_EQ(Register(kD, kSmk), 0u);
  EXPECT_EQ(ReadText(path), FileWith(Item(kK, kSmk) + Item(kC, kK) + Item(kD, kSmk)));
}

// The damaged-file rules hold for a store that had the file parsed before it was damaged: without
// a backup every call is refused and nothing is written; with one, reads come from the backup and
// see the backup change too.
TEST_F(KeyRegTest, AFileDamagedAfterItWasParsedIsRefusedOrReadFromTheBackup) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  ASSERT_EQ(Register(kK, kSmk), 0u);
  const std::string good = ReadText(path);
  std::vector<RegisteredKey> keys;
  ASSERT_EQ(reg->Enumerate(keys), 0u);

  ASSERT_EQ(std::remove(reg->BackupPath().c_str()), 0);
  const std::string damaged = good.substr(0, good.size() / 2);
  WriteText(path, damaged);
  RegisteredKey got;
  Bytes blob;
  EXPECT_EQ(reg->Get(Uuid(kK), got), tcm::TCS_E_FAIL);
  EXPECT_EQ(reg->Enumerate(keys), tcm::TCS_E_FAIL);
  EXPECT_EQ(reg->ParentChain(Uuid(kK), keys), tcm::TCS_E_FAIL);
  EXPECT_EQ(reg->FindByPublicInfo(11, {0xAA, 0xBB, 0xCC}, blob), tcm::TCS_E_FAIL);
  EXPECT_EQ(Register(kD, kSmk), tcm::TCS_E_FAIL);
  EXPECT_EQ(reg->Unregister(Uuid(kK)), tcm::TCS_E_FAIL);
  EXPECT_EQ(ReadText(path), damaged);
  EXPECT_FALSE(Exists(reg->BackupPath()));
  EXPECT_FALSE(Exists(path + ".damaged"));

  WriteText(reg->BackupPath(), FileWith(Item(kC, kSmk)));
  ASSERT_EQ(reg->Enumerate(keys), 0u);
  EXPECT_EQ(Uuids(keys), (std::vector<std::string>{kC}));
  WriteText(reg->BackupPath(), FileWith(Item(kD, kSmk)));  // the file itself unchanged
  ASSERT_EQ(reg->Enumerate(keys), 0u);
  EXPECT_EQ(Uuids(keys), (std::vector<std::string>{kD}));
  ASSERT_EQ(Register(kK, kSmk), 0u);
  EXPECT_EQ(ReadText(path), FileWith(Item(kD, kSmk) + Item(kK, kSmk)));
  EXPECT_EQ(ReadText(path + ".damaged"), damaged);
}

TEST(KeyRegUuid, TextFormsReadBackWithoutRegardToCase) {
  tdTSM_UUID u{};
  ASSERT_TRUE(UuidFromText("12345678-abcd-EF01-2345-6789abcdef01", u));
  EXPECT_EQ(u.ulTimeLow, 0x12345678u);
  EXPECT_EQ(u.usTimeMid, 0xABCD);
  EXPECT_EQ(u.usTimeHigh, 0xEF01);
  EXPECT_EQ(u.bClockSeqHigh, 0x23);
  EXPECT_EQ(u.bClockSeqLow, 0x45);
  EXPECT_EQ(u.rgbNode[0], 0x67);
  EXPECT_EQ(u.rgbNode[5], 0x01);
  EXPECT_EQ(UuidToText(u), "12345678-ABCD-EF01-2345-6789ABCDEF01");
  EXPECT_EQ(UuidToText(SmkUuid()), kSmk);
  for (const char* bad : {"", "12345678-ABCD-EF01-2345-6789ABCDEF0", "12345678-ABCD-EF01-2345-6789ABCDEF011",
                          "12345678+ABCD-EF01-2345-6789ABCDEF01", "1234567G-ABCD-EF01-2345-6789ABCDEF01",
                          "{2345678-ABCD-EF01-2345-6789ABCDEF01}"}) {
    EXPECT_FALSE(UuidFromText(bad, u)) << bad;
  }
}

TEST(KeyRegInfo, KeyInformationRecord) {
  RegisteredKey k;
  UuidFromText(kK, k.keyUUID);
  k.parentKeyUUID = SmkUuid();
  k.keyInfo = kKeyBlob;
  k.vendorData = {7, 8};
  tdTSM_KM_KEYINFO info{};
  ASSERT_EQ(ToKeyInfo(k, info), 0u);
  EXPECT_EQ(info.bAuthDataUsage, 1);
  EXPECT_EQ(info.fIsLoaded, 0);
  EXPECT_EQ(info.persistentStorageType, 2u);
  ASSERT_EQ(info.ulVendorDataLength, 2u);
  EXPECT_EQ(info.rgbVendorData[0], 7);
  EXPECT_EQ(info.rgbVendorData[2], 0);  // one zero byte beyond the data
  TaskMemFree(info.rgbVendorData);

  k.keyInfo.resize(12);
  EXPECT_EQ(ToKeyInfo(k, info), tcm::TCS_E_INTERNAL_ERROR);
}

// Each write has a temporary file of its own beside the file: another call, or the same call
// count in another process, never meets it.
TEST(KeyRegTemporaryFiles, EveryWriteHasANameOfItsOwnBesideTheFile) {
  const std::string target = "/some/folder/TCSReg.dat";
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    const std::string name = TemporaryPathFor(target);
    EXPECT_EQ(name.compare(0, target.size() + 1, target + "."), 0) << name;
    EXPECT_EQ(name.find('/', target.size()), std::string::npos) << name;
    names.insert(name);
  }
  EXPECT_EQ(names.size(), 3u);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {  // the same calls made so far, in another process
    const std::string name = TemporaryPathFor(target);
    _exit(write(fds[1], name.data(), name.size()) == ssize_t(name.size()) ? 0 : 1);
  }
  close(fds[1]);
  char buf[256];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_GT(n, 0);
  const std::string childName(buf, size_t(n));
  EXPECT_NE(childName, TemporaryPathFor(target));
  EXPECT_EQ(names.count(childName), 0u);
}

// Temporary files that writers which were killed left behind go with the next change; other files
// in the folder stay.
TEST_F(KeyRegTest, TemporaryFilesLeftByKilledWritersAreRemovedByTheNextChange) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  const std::vector<std::string> leftovers = {path + ".4242-1.tmp", path + ".77-12.tmp", reg->BackupPath() + ".9-3.tmp"};
  const std::vector<std::string> others = {path + ".notes.tmp", dir + "/install/other.tmp", path + ".damaged"};
  for (const auto& f : leftovers) WriteText(f, "half a file");
  for (const auto& f : others) WriteText(f, "keep");
  ASSERT_EQ(Register(kK, kSmk), 0u);
  for (const auto& f : leftovers) EXPECT_FALSE(Exists(f)) << f;
  for (const auto& f : others) EXPECT_EQ(ReadText(f), "keep") << f;
}

TEST_F(KeyRegTest, FindByPublicInfo) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  ASSERT_EQ(Register(kK, kSmk), 0u);
  Bytes found;
  EXPECT_EQ(reg->FindByPublicInfo(11, {0xAA, 0xBB, 0xCC}, found), 0u);
  EXPECT_EQ(found, kKeyBlob);
  EXPECT_EQ(reg->FindByPublicInfo(12, {0xAA, 0xBB, 0xCC}, found), tcm::TCS_E_PS_KEY_NOTFOUND);
  EXPECT_EQ(reg->FindByPublicInfo(11, {0xAA, 0xBB}, found), tcm::TCS_E_PS_KEY_NOTFOUND);
}

}  // namespace
