// The registration file's cross-process lock, natively and under Wine: a change that cannot have
// the lock within its wait is refused and writes nothing, and no writer writes without the lock.
// The lock is held from the test itself (natively a second open of the lock file, on Windows the
// named mutex from another thread), so nothing here depends on timing but the wait bound.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tcm/result_codes.h"
#include "vaultcore/keyreg.h"

#ifdef _WIN32
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

using tcm::Bytes;
using namespace vaultcore;
namespace fs = std::filesystem;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n";
const std::string kBlobHex = "00150000001000000000010000000B0006000500000004000001000000000000000003AABBCC00000000";
const Bytes kKeyBlob = {0x00, 0x15, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x01,        //
                        0x00, 0x00, 0x00, 0x0B, 0x00, 0x06, 0x00, 0x05, 0x00, 0x00, 0x00, 0x04,  //
                        0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,                          //
                        0x00, 0x00, 0x00, 0x03, 0xAA, 0xBB, 0xCC, 0x00, 0x00, 0x00, 0x00};
const char* const kSmk = "00000000-0000-0000-0000-000000000001";
const char* const kK = "12345678-ABCD-EF01-2345-6789ABCDEF01";
const char* const kC = "AAAAAAAA-0000-1111-2222-333333333333";
const char* const kD = "DDDDDDDD-0000-0000-0000-000000000000";
constexpr std::chrono::milliseconds kShortWait{50};
// Past the second after which a store that keeps the file unread looks at its size and time again.
constexpr std::chrono::milliseconds kStampLookWait{1100};

tdTSM_UUID Uuid(const char* text) {
  tdTSM_UUID u{};
  EXPECT_TRUE(UuidFromText(text, u)) << text;
  return u;
}
std::string Item(const char* key, const char* parent) {
  return "<ITEM \nkeyInfo=\"" + kBlobHex + "\" \nkeyUUID=\"" + key + "\" \nparentKeyUUID=\"" + parent +
         "\" \npersistentStorageType=\"2\" \npersistentStorageTypeParent=\"2\" \nvendorData=\"\"/>\n";
}
std::string FileWith(const std::string& items) { return kDecl + "<TCSREGISTER>\n<KEY>\n" + items + "</KEY>\n</TCSREGISTER>\n"; }
std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class RegistrationLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    dir = fs::temp_directory_path() / ("vaultcore-keylock-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
                                       "-" + std::to_string(++counter));
    fs::create_directories(dir);
    path = (dir / "TCSReg.dat").string();
    reg = std::make_unique<KeyRegistrationFile>(path);
    ASSERT_EQ(reg->EnsureExists(), 0u);
    ASSERT_EQ(reg->Register(Uuid(kSmk), Uuid(kK), kKeyBlob, {}), 0u);
  }
  void TearDown() override {
    reg.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // Another process's store of the same file, waiting at most kShortWait for the lock.
  std::unique_ptr<KeyRegistrationFile> Impatient() const {
    return std::make_unique<KeyRegistrationFile>(path, MakeRegistrationLock(path, kShortWait));
  }
  // Runs `f` on a thread of its own (a Windows mutex is re-entrant for the thread that holds it).
  template <typename F>
  static void Elsewhere(F f) {
    std::thread t(f);
    t.join();
  }

  fs::path dir;
  std::string path;
  std::unique_ptr<KeyRegistrationFile> reg;
};

// The slow writer: A is in the middle of its change (it read the file and is writing its copy)
// when B's change comes. B waits past its bound and is refused; A's change, every registration
// acknowledged before, and B's change made again once A is done all stay in the file.
TEST_F(RegistrationLockTest, AChangeThatCannotHaveTheLockInTimeIsRefusedAndLosesNothing) {
  auto b = Impatient();
  bool asked = false;
  uint32_t bResult = 0xFFFFFFFF;
  std::string fileWhenBReturned;
  reg->SetWriteFnForTesting([&](std::FILE* f, const std::string& bytes) {
    if (!asked) {  // A's first write (its backup): A holds the lock
      asked = true;
      Elsewhere([&] {
        bResult = b->Register(Uuid(kSmk), Uuid(kD), kKeyBlob, {});
        fileWhenBReturned = ReadText(path);
      });
    }
    return std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  });
  ASSERT_EQ(reg->Register(Uuid(kK), Uuid(kC), kKeyBlob, {}), 0u);
  ASSERT_TRUE(asked);
  EXPECT_EQ(bResult, tcm::TCS_E_FAIL) << "B did not wait for A's change to end";
  EXPECT_EQ(fileWhenBReturned, FileWith(Item(kK, kSmk))) << "B wrote without the lock";
  const std::string afterA = ReadText(path);
  if (bResult == 0) {
    EXPECT_NE(afterA.find(kD), std::string::npos) << "B's registration was acknowledged and then lost";
  }
  EXPECT_EQ(afterA, FileWith(Item(kK, kSmk) + Item(kC, kK))) << "A's change and the registration before it";

  ASSERT_EQ(b->Register(Uuid(kSmk), Uuid(kD), kKeyBlob, {}), 0u) << "free again once A is done";
  EXPECT_EQ(ReadText(path), FileWith(Item(kK, kSmk) + Item(kC, kK) + Item(kD, kSmk)));
}

// Every way of writing the file is refused while someone else holds the lock, and writes nothing.
TEST_F(RegistrationLockTest, NoWriterWritesWithoutTheLock) {
  const std::string before = ReadText(path);
  const std::string backup = ReadText(reg->BackupPath());
  auto b = Impatient();
  struct Case {
    const char* what;
    std::function<uint32_t()> change;
    bool fileRemoved;
  } cases[] = {
      {"register", [&] { return b->Register(Uuid(kSmk), Uuid(kD), kKeyBlob, {}); }, false},
      {"unregister", [&] { return b->Unregister(Uuid(kK)); }, false},
      {"create the missing file", [&] { return b->EnsureExists(); }, true},
  };
  for (const Case& c : cases) {
    if (c.fileRemoved) fs::remove(path);
    auto holder = MakeRegistrationLock(path);
    ASSERT_TRUE(holder->Acquire()) << c.what;
    uint32_t rc = 0xFFFFFFFF;
    Elsewhere([&] { rc = c.change(); });
    holder->Release();
    EXPECT_EQ(rc, tcm::TCS_E_FAIL) << c.what;
    EXPECT_EQ(ReadText(path), c.fileRemoved ? "<missing>" : before) << c.what;
    EXPECT_EQ(ReadText(reg->BackupPath()), backup) << c.what;
  }
  // With the lock free again each of them goes through.
  ASSERT_EQ(b->EnsureExists(), 0u);
  EXPECT_EQ(ReadText(path), kDecl + "<TCSREGISTER>\n<KEY/>\n</TCSREGISTER>\n");
  EXPECT_EQ(b->Register(Uuid(kSmk), Uuid(kD), kKeyBlob, {}), 0u);
  EXPECT_EQ(b->Unregister(Uuid(kD)), 0u);
}

// A lookup takes the lock too, but one that cannot have it within its wait still reads (it changes
// nothing, and the file is always whole).
TEST_F(RegistrationLockTest, ALookupThatCannotHaveTheLockInTimeStillReads) {
  auto b = Impatient();
  auto holder = MakeRegistrationLock(path);
  ASSERT_TRUE(holder->Acquire());
  uint32_t rc = 0xFFFFFFFF;
  RegisteredKey got;
  Elsewhere([&] { rc = b->Get(Uuid(kK), got); });
  holder->Release();
  ASSERT_EQ(rc, 0u);
  EXPECT_EQ(UuidToText(got.keyUUID), kK);
}

// Each store keeps the file parsed between its calls, and still sees what another store changed
// in between, a rewrite of the same size included.
TEST_F(RegistrationLockTest, ChangesOfAnotherStoreBetweenTwoLookupsAreSeen) {
  KeyRegistrationFile other(path);
  RegisteredKey got;
  ASSERT_EQ(reg->Get(Uuid(kK), got), 0u);
  ASSERT_EQ(other.Register(Uuid(kK), Uuid(kC), kKeyBlob, {}), 0u);
  ASSERT_EQ(reg->Get(Uuid(kC), got), 0u);
  EXPECT_EQ(UuidToText(got.parentKeyUUID), kK);
  ASSERT_EQ(other.Unregister(Uuid(kC)), 0u);
  EXPECT_EQ(reg->Get(Uuid(kC), got), tcm::TCS_E_PS_KEY_NOTFOUND);

  const std::string before = ReadText(path);
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << FileWith(Item(kD, kSmk)); }
  ASSERT_EQ(ReadText(path).size(), before.size());
  EXPECT_EQ(reg->Get(Uuid(kK), got), tcm::TCS_E_PS_KEY_NOTFOUND);
  EXPECT_EQ(reg->Get(Uuid(kD), got), 0u);
}

// Sets the file's last-write time `hours` back: a file that old is one whose size and time stamp
// the store trusts, with its change count, to tell that it is unchanged. (Under Wine the time may
// be set in whole seconds only.)
fs::file_time_type AgeFile(const std::string& file, int hours = 1) {
  const fs::file_time_type old = fs::last_write_time(file) - std::chrono::hours(hours);
  fs::last_write_time(file, old);
  return old;
}

// Writes the file in place as a writer of its own that goes by the store's rules: under the lock,
// counting its change.
void WriteCounted(const std::string& file, const std::string& text, std::ios::openmode mode) {
  auto lock = MakeRegistrationLock(file);
  ASSERT_TRUE(lock->Acquire());
  { std::ofstream(file, std::ios::binary | mode) << text; }
  EXPECT_TRUE(lock->CountChange());
  lock->Release();
}

// A store keeps a file that has not been written for a while and reads it no more while it stays
// so; a change of the file makes the next lookup read it again.
TEST_F(RegistrationLockTest, AnUnchangedFileIsUsedWithoutReadingIt) {
  RegisteredKey got;
  AgeFile(path);
  ASSERT_EQ(reg->Get(Uuid(kK), got), 0u);  // the file's time changed since the store's write
  const size_t reads = reg->ReadsForTesting();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(reg->Get(Uuid(kK), got), 0u);
  EXPECT_EQ(reg->ReadsForTesting(), reads) << "an unchanged file was read again";
  KeyRegistrationFile other(path);
  ASSERT_EQ(other.Register(Uuid(kK), Uuid(kC), kKeyBlob, {}), 0u);
  ASSERT_EQ(reg->Get(Uuid(kC), got), 0u);
  EXPECT_EQ(reg->ReadsForTesting(), reads + 1);
}

// Changes made elsewhere to a file the store keeps unread are seen by its next lookup, also when
// they leave the file's size and time stamp as they were: a change of another store (kK's ITEM
// replaced by kD's, of the same length), or of a writer of its own that rewrites the file in place
// and counts its change as every writer must. An edit by hand that does not count its change is
// seen by the file's time stamp, which the store looks at once a second.
TEST_F(RegistrationLockTest, ChangesOfAFileKeptUnreadAreSeenThoughSizeAndTimeStayTheSame) {
  KeyRegistrationFile other(path);
  struct Case {
    const char* what;
    std::function<void()> change;  // replaces kK's registration by kD's
    bool restoreTime;
  } cases[] = {
      {"another store",
       [&] {
         ASSERT_EQ(other.Unregister(Uuid(kK)), 0u);
         ASSERT_EQ(other.Register(Uuid(kSmk), Uuid(kD), kKeyBlob, {}), 0u);
       },
       true},
      {"a writer of its own, in place, counting its change",
       [&] { WriteCounted(path, FileWith(Item(kD, kSmk)), std::ios::in | std::ios::out); }, true},
      {"by hand, in place, not counted",
       [&] {
         std::ofstream(path, std::ios::binary | std::ios::in | std::ios::out) << FileWith(Item(kD, kSmk));
         std::this_thread::sleep_for(kStampLookWait);
       },
       false},
  };
  int age = 0;
  for (const Case& c : cases) {
    // Another age each time, so that the file the store read last (the same size) differs from
    // this one by its time stamp.
    WriteCounted(path, FileWith(Item(kK, kSmk)), std::ios::trunc);
    const fs::file_time_type old = AgeFile(path, ++age);
    const std::string before = ReadText(path);
    RegisteredKey got;
    ASSERT_EQ(reg->Get(Uuid(kK), got), 0u) << c.what;
    const size_t reads = reg->ReadsForTesting();
    ASSERT_EQ(reg->Get(Uuid(kK), got), 0u) << c.what;
    ASSERT_EQ(reg->ReadsForTesting(), reads) << c.what << ": the store reads the file still";

    c.change();
    if (c.restoreTime) fs::last_write_time(path, old);
    ASSERT_EQ(ReadText(path), FileWith(Item(kD, kSmk))) << c.what;
    ASSERT_EQ(ReadText(path).size(), before.size()) << c.what;
    EXPECT_EQ(reg->Get(Uuid(kK), got), tcm::TCS_E_PS_KEY_NOTFOUND) << c.what;
    ASSERT_EQ(reg->Get(Uuid(kD), got), 0u) << c.what;
    EXPECT_EQ(UuidToText(got.keyUUID), kD) << c.what;
  }
}

// A file kept unread and then damaged is read from the backup, and the next change rebuilds it
// from the backup after keeping the damaged file aside, as for a file the store reads each time.
TEST_F(RegistrationLockTest, AFileKeptUnreadAndThenDamagedIsReadFromTheBackup) {
  ASSERT_EQ(reg->Register(Uuid(kK), Uuid(kC), kKeyBlob, {}), 0u);  // the backup holds kK alone
  AgeFile(path);
  RegisteredKey got;
  ASSERT_EQ(reg->Get(Uuid(kC), got), 0u);
  const size_t reads = reg->ReadsForTesting();
  ASSERT_EQ(reg->Get(Uuid(kC), got), 0u);
  ASSERT_EQ(reg->ReadsForTesting(), reads);

  const std::string whole = ReadText(path);
  const std::string damaged = whole.substr(0, whole.size() / 2);
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged; }  // by hand: not counted
  std::this_thread::sleep_for(kStampLookWait);
  EXPECT_EQ(reg->Get(Uuid(kC), got), tcm::TCS_E_PS_KEY_NOTFOUND) << "not read from the backup";
  ASSERT_EQ(reg->Get(Uuid(kK), got), 0u);
  ASSERT_EQ(reg->Register(Uuid(kSmk), Uuid(kD), kKeyBlob, {}), 0u);
  EXPECT_EQ(ReadText(path), FileWith(Item(kK, kSmk) + Item(kD, kSmk)));
  EXPECT_EQ(ReadText(path + ".damaged"), damaged);
}

// While the file stays damaged, its registrations come from the backup, and the backup has no
// change count: the store reads both at every lookup, however long the damaged file has been left
// as it is. A backup replaced by hand (here by one of the same size) is seen at the next lookup,
// and the next change rebuilds the file from it.
TEST_F(RegistrationLockTest, ABackupReplacedByHandIsSeenWhileTheFileStaysDamaged) {
  ASSERT_EQ(reg->Register(Uuid(kK), Uuid(kC), kKeyBlob, {}), 0u);  // the backup holds kK alone
  const std::string whole = ReadText(path);
  { std::ofstream(path, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() / 2); }
  AgeFile(path);  // a file the store would keep unread, were it read from itself
  RegisteredKey got;
  ASSERT_EQ(reg->Get(Uuid(kK), got), 0u);
  ASSERT_EQ(reg->Get(Uuid(kK), got), 0u);
  const size_t reads = reg->ReadsForTesting();
  ASSERT_EQ(reg->Get(Uuid(kK), got), 0u);
  EXPECT_EQ(reg->ReadsForTesting(), reads + 1) << "a form read from the backup was used unread";

  const std::string backup = reg->BackupPath();
  ASSERT_EQ(ReadText(backup), FileWith(Item(kK, kSmk)));
  { std::ofstream(backup, std::ios::binary | std::ios::trunc) << FileWith(Item(kD, kSmk)); }
  EXPECT_EQ(reg->Get(Uuid(kK), got), tcm::TCS_E_PS_KEY_NOTFOUND) << "the old backup is still used";
  ASSERT_EQ(reg->Get(Uuid(kD), got), 0u) << "the new backup is not seen";
  EXPECT_EQ(UuidToText(got.keyUUID), kD);
  ASSERT_EQ(reg->Register(Uuid(kD), Uuid(kC), kKeyBlob, {}), 0u);
  EXPECT_EQ(ReadText(path), FileWith(Item(kD, kSmk) + Item(kC, kD)));
}

// The store keeps the records it has read for as long as the file is unchanged; after a change of
// its own, a record read before is never handed out for the ITEM now in its place (the memory of a
// removed ITEM is often reused for the next one added).
TEST_F(RegistrationLockTest, ARecordReadBeforeAChangeIsNeverHandedOutAfterIt) {
  for (int i = 0; i < 20; ++i) {
    const char* key = i % 2 ? kC : kD;
    ASSERT_EQ(reg->Register(Uuid(kK), Uuid(key), kKeyBlob, Bytes{static_cast<uint8_t>(i)}), 0u) << i;
    RegisteredKey got;
    ASSERT_EQ(reg->Get(Uuid(key), got), 0u) << i;
    EXPECT_EQ(UuidToText(got.keyUUID), key) << i;
    EXPECT_EQ(got.vendorData, Bytes{static_cast<uint8_t>(i)}) << i;
    std::vector<RegisteredKey> keys;
    ASSERT_EQ(reg->Enumerate(keys), 0u) << i;
    ASSERT_EQ(keys.size(), 2u) << i;
    EXPECT_EQ(UuidToText(keys[1].keyUUID), key) << i;
    ASSERT_EQ(reg->Unregister(Uuid(key)), 0u) << i;
    EXPECT_EQ(reg->Get(Uuid(key), got), tcm::TCS_E_PS_KEY_NOTFOUND) << i;
  }
}

#ifdef _WIN32
// A holder that ended without releasing the lock leaves the mutex abandoned; the next change takes
// it over at once instead of being refused for ever. (Natively the lock ends with the holder's
// open file, which the killed-process tests of the native suite cover.)
TEST_F(RegistrationLockTest, ALockWhoseHolderEndedWithoutReleasingItIsTakenOver) {
  Elsewhere([&] {
    auto holder = MakeRegistrationLock(path);
    ASSERT_TRUE(holder->Acquire());
    holder.release();  // neither released nor closed, as by a thread that was ended
  });
  auto b = Impatient();
  EXPECT_EQ(b->Register(Uuid(kSmk), Uuid(kD), kKeyBlob, {}), 0u);
  EXPECT_EQ(ReadText(path), FileWith(Item(kK, kSmk) + Item(kD, kSmk)));
}

// The service (session 0) and a user's in-process writer (the user's session) must take one
// lock: its mutex lives in the global namespace. Wine has no sessions, so the name itself is
// checked, and that the held lock is the mutex of that name.
TEST_F(RegistrationLockTest, TheLockIsTheGlobalMutexOfTheFilesName) {
  const std::wstring name = RegistrationLockName(path);
  EXPECT_EQ(name.rfind(L"Global\\TCSKeyDBLock-", 0), 0u) << std::string(name.begin(), name.end());
  std::string upper = path;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(RegistrationLockName(upper), name) << "one file, one name, whatever the letters' case";
  EXPECT_NE(RegistrationLockName(path + "x"), name);

  auto lock = MakeRegistrationLock(path);
  ASSERT_TRUE(lock->Acquire());
  HANDLE byName = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  ASSERT_NE(byName, nullptr) << "the held lock is the mutex of that name";
  DWORD seen = 0;
  std::thread([&] { seen = WaitForSingleObject(byName, 0); }).join();
  EXPECT_EQ(seen, DWORD(WAIT_TIMEOUT)) << "held by the lock";
  lock->Release();
  std::thread([&] {
    seen = WaitForSingleObject(byName, 0);
    if (seen == WAIT_OBJECT_0) ReleaseMutex(byName);
  }).join();
  EXPECT_EQ(seen, DWORD(WAIT_OBJECT_0)) << "free once released";
  CloseHandle(byName);
}
#endif

// ---- a user's own file: a lock that no other account can reach ----------------------------------

std::unique_ptr<RegistrationLock> OwnerOnlyLock(const std::string& file, std::chrono::milliseconds wait = kShortWait) {
  return MakeRegistrationLock(file, wait, LockUsers::kOwnerOnly);
}

// Two locks of one user's file (as in two processes of the user) exclude each other and share one
// change count; the lock is free again once released.
TEST_F(RegistrationLockTest, AUsersOwnLockExcludesAndCountsAcrossItsHolders) {
  auto a = OwnerOnlyLock(path), b = OwnerOnlyLock(path);
  ASSERT_TRUE(a->Acquire());
  bool bHeld = true;
  Elsewhere([&] { bHeld = b->Acquire(); });
  EXPECT_FALSE(bHeld) << "held by the first";
  uint64_t before = 0, after = 0;
  ASSERT_TRUE(b->ReadChangeCount(before));
  EXPECT_TRUE(a->CountChange());
  ASSERT_TRUE(b->ReadChangeCount(after));
  EXPECT_EQ(after, before + 1);
  a->Release();
  Elsewhere([&] { bHeld = b->Acquire(); });
  EXPECT_TRUE(bHeld) << "free once released";
  b->Release();

  // A holder that waits gets the lock once it is released (it is not refused at once).
  ASSERT_TRUE(a->Acquire());
  auto patient = OwnerOnlyLock(path, std::chrono::minutes(2));
  std::thread waiter([&] { bHeld = patient->Acquire(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  a->Release();
  waiter.join();
  EXPECT_TRUE(bHeld) << "the waiter got the lock once it was released";
  patient->Release();

  // A store of the user's file that holds it refuses another's change and writes nothing.
  KeyRegistrationFile user(path, OwnerOnlyLock(path, kRegistrationLockWait), kMachineRegistrationFormat);
  KeyRegistrationFile impatient(path, OwnerOnlyLock(path), kMachineRegistrationFormat);
  const std::string text = ReadText(path);
  ASSERT_TRUE(a->Acquire());
  uint32_t rc = 0;
  Elsewhere([&] { rc = impatient.Register(Uuid(kSmk), Uuid(kD), kKeyBlob, {}); });
  a->Release();
  EXPECT_EQ(rc, tcm::TCS_E_FAIL);
  EXPECT_EQ(ReadText(path), text);
  EXPECT_EQ(user.Register(Uuid(kSmk), Uuid(kD), kKeyBlob, {}), 0u);
}

#ifdef _WIN32
// The account the test runs as.
struct TokenUser {
  TokenUser() {
    HANDLE token = nullptr;
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    GetTokenInformation(token, ::TokenUser, nullptr, 0, &size);
    buffer.resize(size);
    EXPECT_TRUE(GetTokenInformation(token, ::TokenUser, buffer.data(), size, &size));
    CloseHandle(token);
  }
  PSID sid() { return reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid; }
  std::wstring text() {
    LPWSTR t = nullptr;
    EXPECT_TRUE(ConvertSidToStringSidW(sid(), &t));
    std::wstring out = t ? t : L"";
    LocalFree(t);
    return out;
  }
  std::vector<BYTE> buffer;
};

// The lock file's owner and the accounts its access list lets in, as the system reports them.
struct FileAccess {
  bool read = false;
  bool ownedByUser = false;
  std::vector<std::string> allowed;  // "user", "SYSTEM", "Administrators" or another SID's text
};
FileAccess AccessOf(const std::string& file) {
  FileAccess out;
  TokenUser me;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoA(file.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                            &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return out;
  out.read = dacl != nullptr;
  out.ownedByUser = owner && EqualSid(owner, me.sid());
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      out.allowed.push_back("an entry of another kind");
      continue;
    }
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    LPSTR text = nullptr;
    ConvertSidToStringSidA(sid, &text);
    out.allowed.push_back(EqualSid(sid, me.sid())                           ? "user"
                          : IsWellKnownSid(sid, WinLocalSystemSid)          ? "SYSTEM"
                          : IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ? "Administrators"
                                                                             : std::string(text ? text : "?"));
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// Whether the access list lets in the user and no account but the user, SYSTEM and the
// Administrators. (Wine keeps no access list of a file's own: it reports one made from the file's
// permission bits, with an entry for SYSTEM, one for the user and one for everyone when others may
// open the file.)
bool ForTheAccountAlone(const FileAccess& access) {
  bool user = false, others = false;
  for (const std::string& a : access.allowed) {
    user = user || a == "user";
    others = others || (a != "user" && a != "SYSTEM" && a != "Administrators");
  }
  return access.read && user && !others;
}

// A user's own file has no named object in the global namespace (where any account could open,
// hold or make it first); its lock file belongs to the user and lets in the user, SYSTEM and the
// Administrators only.
TEST_F(RegistrationLockTest, AUsersOwnLockHasNoGlobalObjectAndALockFileForTheAccountAlone) {
  const std::string userFile = (dir / "TSPReg.dat").string();  // a file no store of the machine's kind uses
  KeyRegistrationFile user(userFile, OwnerOnlyLock(userFile, kRegistrationLockWait), kUserRegistrationFormat);
  ASSERT_EQ(user.EnsureExists(), 0u);
  ASSERT_EQ(user.Register(Uuid(kSmk), Uuid(kD), kKeyBlob, {}), 0u);
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, RegistrationLockName(userFile).c_str());
  EXPECT_EQ(mutex, nullptr) << "a global mutex of the user's file";
  if (mutex) CloseHandle(mutex);
  HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, RegistrationChangeCountName(userFile).c_str());
  EXPECT_EQ(mapping, nullptr) << "a global change count of the user's file";
  if (mapping) CloseHandle(mapping);

  const FileAccess access = AccessOf(userFile + ".lock");
  EXPECT_TRUE(access.ownedByUser);
  EXPECT_TRUE(ForTheAccountAlone(access)) << ::testing::PrintToString(access.allowed);
}

bool UnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}

// A lock file made before the store's first use: one that another account owns is refused (every
// change then is, and nothing is written), whatever it lets in; one of the user's own that lets
// others in gets the user's access list and is used.
TEST_F(RegistrationLockTest, AUsersLockFileOfAnotherAccountIsRefusedAndOneOfItsOwnMadePrivate) {
  TokenUser me;
  const std::string lockFile = path + ".lock";
  const std::string text = ReadText(path);
  struct Case {
    const char* what;
    std::wstring sddl;
    bool usable;
  } cases[] = {
      {"owned by another account, open to everyone", L"O:S-1-5-21-1-2-3-1001D:(A;;FA;;;WD)", false},
      {"owned by another account, open to the user", L"O:S-1-5-21-1-2-3-1001D:(A;;FA;;;" + me.text() + L")", false},
      {"the user's own, open to everyone", L"O:" + me.text() + L"D:(A;;FA;;;WD)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetFileAttributesA(lockFile.c_str(), FILE_ATTRIBUTE_NORMAL);  // Wine marks a file nobody may write read-only
    std::error_code ec;
    fs::remove(lockFile, ec);
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(c.sddl.c_str(), SDDL_REVISION_1, &sd, nullptr));
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    HANDLE made = CreateFileA(lockFile.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(sd);
    ASSERT_NE(made, INVALID_HANDLE_VALUE) << GetLastError();
    CloseHandle(made);
    if (!c.usable && AccessOf(lockFile).ownedByUser) {
      // Wine reports the user as the owner of every file it made: this case needs Windows.
      std::printf("skipped under Wine (no file owner but the user): %s\n", c.what);
      continue;
    }
    KeyRegistrationFile user(path, OwnerOnlyLock(path), kMachineRegistrationFormat);
    EXPECT_EQ(user.Register(Uuid(kSmk), Uuid(kD), kKeyBlob, {}), c.usable ? 0u : tcm::TCS_E_FAIL);
    if (c.usable) {
      // Wine takes a file's access list when it makes the file, and ignores a later change of it.
      if (UnderWine())
        std::printf("not checked under Wine (an access list changed later is ignored): %s\n", c.what);
      else
        EXPECT_TRUE(ForTheAccountAlone(AccessOf(lockFile))) << ::testing::PrintToString(AccessOf(lockFile).allowed);
      ASSERT_EQ(user.Unregister(Uuid(kD)), 0u);
    }
    EXPECT_EQ(ReadText(path), text);
  }
}
#else
// Natively: the lock file of a user's own file is readable and writable by the user alone; one that
// another user owns is refused, one of the user's own that others may open is made private.
TEST_F(RegistrationLockTest, AUsersLockFileOfAnotherAccountIsRefusedAndOneOfItsOwnMadePrivate) {
  const std::string lockFile = path + ".lock";
  auto lock = OwnerOnlyLock(path);
  ASSERT_TRUE(lock->Acquire());
  lock->Release();
  struct stat st {};
  ASSERT_EQ(stat(lockFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  lock.reset();

  ASSERT_EQ(chmod(lockFile.c_str(), 0666), 0);
  EXPECT_TRUE(OwnerOnlyLock(path)->Acquire()) << "the user's own";
  ASSERT_EQ(stat(lockFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  if (geteuid() != 0) GTEST_SKIP() << "giving the file to another user takes root";
  ASSERT_EQ(chown(lockFile.c_str(), 4242, 4242), 0);
  const std::string text = ReadText(path);
  KeyRegistrationFile user(path, OwnerOnlyLock(path), kMachineRegistrationFormat);
  EXPECT_EQ(user.Register(Uuid(kSmk), Uuid(kD), kKeyBlob, {}), tcm::TCS_E_FAIL);
  EXPECT_EQ(ReadText(path), text);
}
#endif

}  // namespace
