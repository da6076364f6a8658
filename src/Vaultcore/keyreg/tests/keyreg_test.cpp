#include "vaultcore/keyreg.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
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
}

TEST_F(KeyRegTest, DamagedFileWithoutBackupIsKeptAsideBeforeItIsReplaced) {
  ASSERT_EQ(reg->EnsureExists(), 0u);
  const std::string damaged = kDecl + "<TCSREGISTER>\n<KEY>\n<ITEM \nkeyInfo=\"00";
  WriteText(path, damaged);
  std::vector<RegisteredKey> keys;
  ASSERT_EQ(reg->Enumerate(keys), 0u);
  EXPECT_TRUE(keys.empty());
  ASSERT_EQ(Register(kK, kSmk), 0u);
  EXPECT_EQ(ReadText(path), FileWith(Item(kK, kSmk)));
  EXPECT_EQ(ReadText(path + ".damaged"), damaged);
  EXPECT_FALSE(Exists(reg->BackupPath()));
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
