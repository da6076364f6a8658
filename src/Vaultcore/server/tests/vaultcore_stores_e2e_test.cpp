// The core service's two stores out of process under Wine, through the widl proxies: the machine
// key registration file (its bytes after every change, lookups, the hierarchy, many client
// processes registering at once, recovery from the backup, loading by UUID against the simulator's
// command log) and the PCR event log.
#include "tcmtest/sim_control.h"

#include <objbase.h>
#include <rpc.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "Vaultcore.h"
#include "chip_admin.h"
#include "comkit/com_ptr.h"
#include "comkit/reg_key.h"
#include "reg_file_text.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tddl.h"
#include "tcmtest/core_service.h"
#include "tcmtest/win_process.h"

namespace {

using tcm::Bytes;
using vctest::Item;
using vctest::RegistrationFileWith;

constexpr UINT32 kSmkHandle = 0x00000040;  // TCM_KH_SMK as held: the bytes 40 00 00 00
const wchar_t kSettings[] = L"SOFTWARE\\KOLVA\\TSM\\TCS";

const std::string kSmk = "00000000-0000-0000-0000-000000000001";
const std::string kK = "12345678-ABCD-EF01-2345-6789ABCDEF01";
const std::string kC = "AAAAAAAA-0000-1111-2222-333333333333";
const std::string kD = "0000D00D-0000-0000-0000-00000000000D";

// Parses the text with the RPC runtime and copies the GUID bytes unchanged into the key UUID
// structure. A text that does not parse fails the current test, and the failure message names that
// text.
TSM_UUID Uuid(const std::string& text) {
  UUID u{};
  EXPECT_EQ(UuidFromStringA(reinterpret_cast<RPC_CSTR>(const_cast<char*>(text.c_str())), &u), RPC_S_OK) << text;
  TSM_UUID out{};
  static_assert(sizeof out == sizeof u, "the GUID layout is the key UUID layout");
  std::memcpy(&out, &u, sizeof out);
  return out;
}
// The inverse of Uuid, always in upper-case hex in the 8-4-4-4-12 form. The upper-case constants
// therefore come back exactly as written, and a lower-case text comes back upper-cased. For
// example, worker 4's key 7 (ulTimeLow 0x5EED0004, usTimeMid 7, last node byte 0x77) prints as
// 5EED0004-0007-0000-0000-000000000077.
std::string Text(const TSM_UUID& u) {
  // 36 characters and the terminator fit, and the four spare bytes are never reached.
  char s[40];
  std::snprintf(s, sizeof s, "%.8X-%.4X-%.4X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X", unsigned(u.ulTimeLow),
                unsigned(u.usTimeMid), unsigned(u.usTimeHigh), u.bClockSeqHigh, u.bClockSeqLow, u.rgbNode[0],
                u.rgbNode[1], u.rgbNode[2], u.rgbNode[3], u.rgbNode[4], u.rgbNode[5]);
  return s;
}

// Opened in binary mode so that line ends and zero bytes come back byte for byte. The whole file
// is appended in 4096-byte chunks. Returns false only when the file cannot be opened, leaving out
// untouched.
bool ReadFileText(const std::wstring& path, std::string& out) {
  FILE* f = _wfopen(path.c_str(), L"rb");
  if (!f) return false;
  out.clear();
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return true;
}
std::string FileText(const std::wstring& path) {
  std::string s;
  // A missing file reads as a marker text, so comparing it against an expected file fails and
  // shows why, instead of matching some empty content.
  return ReadFileText(path, s) ? s : "<missing>";
}
// The ASSERT returns from this helper only: the calling test goes on and later fails on the file's
// contents.
void WriteFileText(const std::wstring& path, const std::string& text) {
  FILE* f = _wfopen(path.c_str(), L"wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}
// True for folders as well as files, which is what the fresh-installation test needs for the
// install folder.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// An empty result when the range runs past the end. A short log entry then compares unequal
// instead of being read out of bounds.
Bytes At(const Bytes& b, size_t offset, size_t n) {
  return b.size() >= offset + n ? Bytes(b.begin() + offset, b.begin() + offset + n) : Bytes();
}

// Each test gets its own install folder, named in the registry's InstallPath, where the
// registration file and its backup are expected. The simulator is not power-cycled between tests,
// so keys and sessions it holds carry over.
class StoresE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(tcmtest::RegisterCoreService()); }
  static void TearDownTestSuite() { EXPECT_TRUE(tcmtest::UnregisterCoreService()); }

  void SetUp() override {
    ASSERT_TRUE(sim.available()) << "TCM_SIM_DIR not set: run through ctest";
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    // The chip may already have been started up by an earlier test in the same program, and then
    // answers TCM_INVALID_POSTINIT, which is accepted like success.
    ASSERT_EQ(Tddli_Open(), 0u);
    uint32_t rc = chip.Startup();
    ASSERT_TRUE(rc == 0 || rc == tcm::TCM_INVALID_POSTINIT) << rc;
    ASSERT_TRUE(chip.EnsureOwner());
    // A folder of its own for every test, not there yet: the first client object makes it.
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    // The process id and a per-program counter keep the folders of consecutive tests and of
    // concurrent runs apart.
    static int counter = 0;
    top = std::wstring(temp) + L"vcstores-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++counter);
    std::error_code ec;
    std::filesystem::remove_all(top, ec);  // left by an earlier run
    folder = top + L"\\install";
    comkit::RegKey k;
    ASSERT_EQ(k.Create(HKEY_LOCAL_MACHINE, kSettings), ERROR_SUCCESS);
    // The earlier value, if any, is put back by TearDown, and is deleted there when there was
    // none.
    hadInstallPath = k.GetString(L"InstallPath", earlierInstallPath);  // put back when the test ends
    ASSERT_EQ(k.SetString(L"InstallPath", folder), ERROR_SUCCESS);
  }
  // Restores the registry before removing the folder. If the settings key cannot be opened, the
  // value stays as this test set it.
  void TearDown() override {
    comkit::RegKey k;
    if (k.Open(HKEY_LOCAL_MACHINE, kSettings, KEY_ALL_ACCESS) == ERROR_SUCCESS) {
      if (hadInstallPath) {
        k.SetString(L"InstallPath", earlierInstallPath);
      } else {
        k.DeleteValue(L"InstallPath");
      }
    }
    std::error_code ec;
    std::filesystem::remove_all(top, ec);
    Tddli_Close();
    CoUninitialize();
  }

  template <typename I>
  comkit::ComPtr<I> Activate(const IID& iid) {
    comkit::ComPtr<I> p;
    EXPECT_EQ(CoCreateInstance(CLSID_TcmCoreService, nullptr, CLSCTX_LOCAL_SERVER, iid, p.PutVoid()), S_OK);
    return p;
  }

  // Both files sit directly in the install folder. After a successful change the backup holds the
  // file's contents from before that change.
  std::wstring File() const { return folder + L"\\TCSReg.dat"; }
  std::wstring Backup() const { return folder + L"\\TCSReg.bak"; }

  // The key blob and vendor data are copied because the interface takes non-const pointers. Empty
  // vendor data goes out as a null pointer with size 0. The parent's UUID comes first, then the
  // key's.
  HRESULT Register(ITCSKeyManage* m, const std::string& key, const std::string& parent, const Bytes& blob,
                   const Bytes& vendor = {}) {
    std::vector<BYTE> b(blob.begin(), blob.end()), v(vendor.begin(), vendor.end());
    return m->Tcs_RegisterKey(Uuid(parent), Uuid(key), UINT32(b.size()), b.data(), UINT32(v.size()),
                              v.empty() ? nullptr : v.data());
  }

  // The hierarchy (null: every key) as UUID texts; the records are checked and freed.
  HRESULT Enumerate(ITCSKeyManage* m, const std::string* key, std::vector<std::string>& uuids,
                    std::vector<Bytes>* vendors = nullptr) {
    TSM_UUID u{};
    if (key) u = Uuid(*key);
    // Preset to a value no result should keep. On success the count must be 0 exactly when no
    // array came back.
    UINT32 n = 0xFFFF;
    TSM_KM_KEYINFO* infos = nullptr;
    HRESULT hr = m->Tcs_EnumRegisteredKeys(key ? &u : nullptr, &n, &infos);
    uuids.clear();
    // A failure must hand out no array, and leaves uuids empty.
    if (hr != 0) {
      EXPECT_EQ(infos, nullptr);
      return hr;
    }
    EXPECT_EQ(n == 0, infos == nullptr);
    // Every record must report storage type 2 for itself and its parent and must not be loaded.
    // Each record's vendor data is freed on its own, then the array.
    for (UINT32 i = 0; infos && i < n; ++i) {
      uuids.push_back(Text(infos[i].keyUUID));
      EXPECT_EQ(infos[i].persistentStorageType, 2u);
      EXPECT_EQ(infos[i].persistentStorageTypeParent, 2u);
      EXPECT_EQ(infos[i].fIsLoaded, FALSE);
      if (vendors)
        vendors->push_back(infos[i].rgbVendorData
                               ? Bytes(infos[i].rgbVendorData, infos[i].rgbVendorData + infos[i].ulVendorDataLength)
                               : Bytes());
      CoTaskMemFree(infos[i].rgbVendorData);
    }
    CoTaskMemFree(infos);
    return hr;
  }

  tcmtest::SimControl sim;
  vctest::ChipAdmin chip;
  std::wstring top, folder;
  std::wstring earlierInstallPath;
  bool hadInstallPath = false;
};

// ---- the registration file ----------------------------------------------------------------------

TEST_F(StoresE2E, AFreshInstallationGetsTheFolderAndAnEmptyFile) {
  // The folder does not exist until the first client object is made, and that client object writes
  // the empty file.
  ASSERT_FALSE(Exists(folder));
  auto m = Activate<ITCSKeyManage>(IID_ITCSKeyManage);
  ASSERT_TRUE(m);
  EXPECT_EQ(FileText(File()), vctest::EmptyRegistrationFile());
  std::vector<std::string> uuids;
  EXPECT_EQ(Enumerate(m.Get(), nullptr, uuids), 0);
  EXPECT_TRUE(uuids.empty());
}

TEST_F(StoresE2E, RegisterUnregisterAndEnumerateLeaveTheExpectedBytes) {
  auto m = Activate<ITCSKeyManage>(IID_ITCSKeyManage);
  ASSERT_TRUE(m);
  const Bytes& blob = vctest::SmallKeyBlob();
  const std::string hex = vctest::SmallKeyBlobHex();
  const std::string empty = vctest::EmptyRegistrationFile();
  const std::string withK = RegistrationFileWith(Item(kK, kSmk, hex));
  const std::string withKC = RegistrationFileWith(Item(kK, kSmk, hex) + Item(kC, kK, hex, "01020A"));

  // Each step gives the call's expected result and then both files' expected contents. A refused
  // change (a duplicate, a parent with children, an unknown key) leaves both the file and the
  // backup as the step before left them. For example, "register K again" answers 0x2021 with the
  // file still withK and the backup still empty.
  struct Step {
    const char* what;
    std::string key, parent;  // register when parent is set, else unregister
    HRESULT rc;
    std::string file, backup;
  } steps[] = {
      {"register K", kK, kSmk, 0, withK, empty},
      {"register K again", kK, kSmk, 0x2021, withK, empty},
      {"register C under K", kC, kK, 0, withKC, withK},
      {"unregister K, C's parent", kK, "", 0x2022, withKC, withK},
      {"unregister an unknown key", kD, "", 0x2020, withKC, withK},
      {"unregister C", kC, "", 0, withK, withKC},
      {"unregister K", kK, "", 0, empty, withK},
  };
  for (const Step& s : steps) {
    // An empty parent selects unregistering. Only C is registered with vendor data, and its bytes
    // 01 02 0A match the "01020A" in its expected item.
    HRESULT hr = s.parent.empty() ? m->Tcs_UnregisterKey(Uuid(s.key))
                                  : Register(m.Get(), s.key, s.parent, blob, s.key == kC ? Bytes{1, 2, 0x0A} : Bytes{});
    EXPECT_EQ(hr, s.rc) << s.what;
    EXPECT_EQ(FileText(File()), s.file) << s.what;
    EXPECT_EQ(FileText(Backup()), s.backup) << s.what << ": the backup holds the file before the last change";
    // Checked right after C is registered, while K and C are both in the file.
    if (s.key == kC && !s.parent.empty()) {
      std::vector<std::string> uuids;
      std::vector<Bytes> vendors;
      // The walk from C stops below the storage master key, so its UUID is not listed. The vendor
      // list lines up with the UUID list, and K's vendor data is empty.
      EXPECT_EQ(Enumerate(m.Get(), &kC, uuids, &vendors), 0);
      EXPECT_EQ(uuids, (std::vector<std::string>{kC, kK})) << "the key, then its ancestors";
      EXPECT_EQ(vendors, (std::vector<Bytes>{{1, 2, 0x0A}, {}}));
      EXPECT_EQ(Enumerate(m.Get(), &kSmk, uuids), 0);
      EXPECT_TRUE(uuids.empty()) << "the storage master key's own hierarchy is empty";
      EXPECT_EQ(Enumerate(m.Get(), nullptr, uuids), 0);
      EXPECT_EQ(uuids, (std::vector<std::string>{kK, kC})) << "every key in registration order";
      // Starting from an unknown key gives the same code as unregistering an unknown key.
      EXPECT_EQ(Enumerate(m.Get(), &kD, uuids), 0x2020);
    }
  }
}

TEST_F(StoresE2E, LookupsFindKeysWrittenByHandInAnyCase) {
  auto m = Activate<ITCSKeyManage>(IID_ITCSKeyManage);
  ASSERT_TRUE(m);
  const std::string hex = vctest::SmallKeyBlobHex();
  std::string lowerK = kK;
  // A hand-written item with the UUID in lower case and the tag name in upper case must still be
  // found under the upper-case UUID.
  for (char& c : lowerK) c = char(std::tolower(c));
  std::string item = Item(lowerK, kSmk, hex, "BEEF");
  // Only the first occurrence of the tag is replaced: its 7 characters become upper case.
  item.replace(item.find("keyUUID"), 7, "KEYUUID");
  WriteFileText(File(), RegistrationFileWith(item));

  TSM_KM_KEYINFO* info = nullptr;
  ASSERT_EQ(m->Tcs_GetRegisteredKey(Uuid(kK), &info), 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(Text(info->keyUUID), kK);
  EXPECT_EQ(Text(info->parentKeyUUID), kSmk);
  EXPECT_EQ(info->bAuthDataUsage, 1) << "the registered blob's authDataUsage";
  EXPECT_EQ(info->fIsLoaded, FALSE);
  ASSERT_EQ(info->ulVendorDataLength, 2u);
  EXPECT_EQ(Bytes(info->rgbVendorData, info->rgbVendorData + 2), (Bytes{0xBE, 0xEF}));
  CoTaskMemFree(info->rgbVendorData);
  CoTaskMemFree(info);

  UINT32 n = 0;
  BYTE* blob = nullptr;
  ASSERT_EQ(m->Tcs_GetRegisteredKeyBlob(Uuid(kK), &n, &blob), 0);
  EXPECT_EQ(Bytes(blob, blob + n), vctest::SmallKeyBlob());
  CoTaskMemFree(blob);
  // The hand-written lower-case UUID counts as a duplicate of the upper-case one.
  EXPECT_EQ(Register(m.Get(), kK, kSmk, vctest::SmallKeyBlob()), 0x2021) << "the hand-written UUID counts";

  // By public key: algorithm 11 and the public key AA BB CC.
  struct Case {
    UINT32 alg;
    Bytes pub;
    HRESULT rc;
  } cases[] = {{11, {0xAA, 0xBB, 0xCC}, 0}, {12, {0xAA, 0xBB, 0xCC}, 0x2020}, {11, {0xAA, 0xBB}, 0x2020},
               {11, {0xAA, 0xBB, 0xCD}, 0x2020}, {11, {}, 0x2020}};
  for (const Case& c : cases) {
    std::vector<BYTE> pub(c.pub.begin(), c.pub.end());
    // Preset so that a miss is seen to reset the size to 0 and leave no buffer.
    n = 0x55;
    blob = nullptr;
    EXPECT_EQ(m->Tcsip_GetRegisteredKeyByPublicInfo(c.alg, UINT32(pub.size()), pub.empty() ? nullptr : pub.data(), &n,
                                                    &blob),
              c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(Bytes(blob, blob + n), vctest::SmallKeyBlob());
    } else {
      EXPECT_EQ(n, 0u);
      EXPECT_EQ(blob, nullptr);
    }
    CoTaskMemFree(blob);
  }
}

TEST_F(StoresE2E, BadRegistrationsAreRefusedAndChangeNothing) {
  auto m = Activate<ITCSKeyManage>(IID_ITCSKeyManage);
  ASSERT_TRUE(m);
  ASSERT_EQ(Register(m.Get(), kK, kSmk, vctest::SmallKeyBlob()), 0);
  const std::string before = FileText(File());
  std::vector<BYTE> blob(vctest::SmallKeyBlob().begin(), vctest::SmallKeyBlob().end());
  // The first 20 bytes of a valid blob, which must fail to parse. The 4097-byte buffer serves both
  // as a key blob and as vendor data that are too long.
  std::vector<BYTE> truncated(blob.begin(), blob.begin() + 20);
  std::vector<BYTE> big(4097, 0);
  BYTE vendor[8] = {};
  struct Case {
    const char* what;
    UINT32 keySize;
    BYTE* key;
    UINT32 vendorSize;
    BYTE* vendorData;
    std::string uuid, parent;
  } cases[] = {
      {"no key blob", 0, nullptr, 0, nullptr, kC, kK},
      {"a key blob that does not parse", UINT32(truncated.size()), truncated.data(), 0, nullptr, kC, kK},
      {"a key blob too long", UINT32(big.size()), big.data(), 0, nullptr, kC, kK},
      {"vendor data too long", UINT32(blob.size()), blob.data(), 4097, big.data(), kC, kK},
      {"a key as its own parent", UINT32(blob.size()), blob.data(), 8, vendor, kC, kC},
  };
  // Every case must answer 0x2003 and leave the file byte for byte as it was before.
  for (const Case& c : cases) {
    EXPECT_EQ(m->Tcs_RegisterKey(Uuid(c.parent), Uuid(c.uuid), c.keySize, c.key, c.vendorSize, c.vendorData), 0x2003)
        << c.what;
    EXPECT_EQ(FileText(File()), before) << c.what;
  }

  // Without the file every reading method fails until a new client object makes it again.
  ASSERT_TRUE(DeleteFileW(File().c_str()));
  TSM_KM_KEYINFO* info = nullptr;
  EXPECT_EQ(m->Tcs_GetRegisteredKey(Uuid(kK), &info), 0x2002);
  EXPECT_EQ(info, nullptr);
  std::vector<std::string> uuids;
  EXPECT_EQ(Enumerate(m.Get(), nullptr, uuids), 0x2002);
  EXPECT_EQ(m->Tcs_UnregisterKey(Uuid(kK)), 0x2002);
  auto again = Activate<ITCSKeyManage>(IID_ITCSKeyManage);
  ASSERT_TRUE(again);
  EXPECT_EQ(FileText(File()), vctest::EmptyRegistrationFile());
  EXPECT_EQ(m->Tcs_GetRegisteredKey(Uuid(kK), &info), 0x2020);
}

// Workers 0-2 register through the running service (one process, its calls one at a time);
// workers 3-5 each write the same file through a client object of their own, as further service
// processes would, so only the file's cross-process lock keeps their changes apart.
TEST_F(StoresE2E, ManyClientProcessesRegisteringAtOnceLoseNothing) {
  auto m = Activate<ITCSKeyManage>(IID_ITCSKeyManage);
  ASSERT_TRUE(m);
  // 72 keys in all. The first half of the workers use the "register" mode, the rest
  // "register-here"; each worker also gets its index and its key count.
  constexpr int kWorkers = 6, kKeysEach = 12;
  std::vector<HANDLE> workers;
  for (int w = 0; w < kWorkers; ++w) {
    HANDLE p = tcmtest::Launch(L"\"" + tcmtest::BinDir() + L"vaultcore_client_worker.exe\" " +
                              (w < kWorkers / 2 ? L"register " : L"register-here ") + std::to_wstring(w) + L" " +
                              std::to_wstring(kKeysEach));
    ASSERT_NE(p, nullptr);
    workers.push_back(p);
  }
  // Each worker gets up to four minutes and must exit with 0.
  for (HANDLE p : workers) EXPECT_EQ(tcmtest::WaitAndClose(p, 240000), 0u) << "a registration failed";
  std::vector<std::string> uuids;
  std::vector<Bytes> vendors;
  ASSERT_EQ(Enumerate(m.Get(), nullptr, uuids, &vendors), 0);
  // The total count, then no duplicates, then each worker's UUID scheme: ulTimeLow 0x5EED0000 plus
  // the worker index, usTimeMid the key index, and the last node byte 0x77.
  ASSERT_EQ(uuids.size(), size_t(kWorkers * kKeysEach));
  std::set<std::string> distinct(uuids.begin(), uuids.end());
  EXPECT_EQ(distinct.size(), uuids.size());
  for (int w = 0; w < kWorkers; ++w) {
    for (int i = 0; i < kKeysEach; ++i) {
      TSM_UUID u{};
      u.ulTimeLow = 0x5EED0000u + w;
      u.usTimeMid = UINT16(i);
      u.rgbNode[5] = 0x77;
      EXPECT_TRUE(distinct.count(Text(u))) << Text(u);
    }
  }
  for (size_t i = 0; i < uuids.size(); ++i) {
    // The vendor byte is the low byte of ulTimeLow, that is, the worker index: worker 4's keys
    // carry {0x04}.
    EXPECT_EQ(vendors[i], Bytes{uint8_t(Uuid(uuids[i]).ulTimeLow & 0xFF)}) << "each key keeps its worker's vendor byte";
  }
}

TEST_F(StoresE2E, AProcessKilledWhileRegisteringLeavesAFileThatParses) {
  auto m = Activate<ITCSKeyManage>(IID_ITCSKeyManage);
  ASSERT_TRUE(m);
  // Far more keys than can be written in the polling window, so the worker is still running when
  // it is killed.
  constexpr int kMany = 2000;
  HANDLE p = tcmtest::Launch(L"\"" + tcmtest::BinDir() + L"vaultcore_client_worker.exe\" register-here 9 " +
                            std::to_wstring(kMany));
  ASSERT_NE(p, nullptr);
  // Kill it in the middle of its work, once it has written a few keys. (Looked at through the
  // service, which takes the store's lock: a plain reader holding the file open would make the
  // worker's replacement of the file fail.)
  auto keysInFile = [&] {
    std::vector<std::string> seen;
    // A failed enumeration counts as no keys, so polling simply continues.
    return Enumerate(m.Get(), nullptr, seen, nullptr) == 0 ? seen.size() : size_t(0);
  };
  // Polls for up to 600 × 50 ms, which is 30 s, until at least 20 keys are visible.
  for (int i = 0; i < 600 && keysInFile() < 20; ++i) Sleep(50);
  ASSERT_TRUE(TerminateProcess(p, 99));
  WaitForSingleObject(p, 10000);
  DWORD code = 0;
  GetExitCodeProcess(p, &code);
  CloseHandle(p);
  // Exit code 99 can only come from the kill, so any other code means the worker finished first.
  ASSERT_EQ(code, 99u) << "the worker finished before it could be killed";

  std::vector<std::string> uuids;
  ASSERT_EQ(Enumerate(m.Get(), nullptr, uuids, nullptr), 0) << "the file parses";
  std::set<std::string> distinct(uuids.begin(), uuids.end());
  EXPECT_EQ(distinct.size(), uuids.size());
  EXPECT_GE(uuids.size(), 20u);
  EXPECT_LT(uuids.size(), size_t(kMany));
  // Keys are registered in order: what survived is a prefix of the worker's sequence.
  for (size_t i = 0; i < uuids.size(); ++i) {
    TSM_UUID u{};
    u.ulTimeLow = 0x5EED0009u;
    u.usTimeMid = UINT16(i);
    u.rgbNode[5] = 0x77;
    EXPECT_TRUE(distinct.count(Text(u))) << Text(u);
  }
  // And the store goes on working.
  ASSERT_EQ(Register(m.Get(), kD, kSmk, vctest::SmallKeyBlob()), 0);
}

// A writer of another process holds the file's lock past the service's wait (5 s): the service
// refuses the registration it cannot write (0x2002) instead of writing over the other writer's
// change; once the writer is done, its key and every registration acknowledged before are in the
// file, and the refused registration goes through when made again.
TEST_F(StoresE2E, ARegistrationThatCannotHaveTheLockIsRefusedAndNothingIsLost) {
  auto m = Activate<ITCSKeyManage>(IID_ITCSKeyManage);
  ASSERT_TRUE(m);
  const std::string hex = vctest::SmallKeyBlobHex();
  ASSERT_EQ(Register(m.Get(), kK, kSmk, vctest::SmallKeyBlob()), 0);
  const std::string withK = FileText(File());

  // The event names carry this process's id so that concurrent runs do not share them. Both events
  // are manual-reset and start unsignalled.
  const std::wstring tag = std::to_wstring(GetCurrentProcessId());
  const std::wstring heldName = L"vcstores-lock-held-" + tag, releaseName = L"vcstores-lock-release-" + tag;
  HANDLE held = CreateEventW(nullptr, TRUE, FALSE, heldName.c_str());
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, releaseName.c_str());
  ASSERT_TRUE(held && release);
  // The holder gets the file path, both event names and kD's UUID, which it registers itself
  // before releasing the lock.
  HANDLE writer = tcmtest::Launch(L"\"" + tcmtest::BinDir() + L"vaultcore_lock_holder.exe\" \"" + File() + L"\" " +
                                  heldName + L" " + releaseName + L" 0000D00D-0000-0000-0000-00000000000D");
  ASSERT_NE(writer, nullptr);
  ASSERT_EQ(WaitForSingleObject(held, 60000), WAIT_OBJECT_0) << "the writer never took the lock";

  // Made while the holder has the lock, so the service waits and then answers 0x2002.
  EXPECT_EQ(Register(m.Get(), kC, kSmk, vctest::SmallKeyBlob()), 0x2002) << "written without the lock";
  EXPECT_EQ(FileText(File()), withK) << "the refused registration wrote nothing";

  SetEvent(release);
  EXPECT_EQ(tcmtest::WaitAndClose(writer, 60000), 0u) << "the writer's own registration";
  CloseHandle(held);
  CloseHandle(release);
  // The holder's change was made on top of the service's file, so K is kept and D follows it. The
  // refused C appears only after it is registered again.
  EXPECT_EQ(FileText(File()), RegistrationFileWith(Item(kK, kSmk, hex) + Item(kD, kSmk, hex)));
  ASSERT_EQ(Register(m.Get(), kC, kSmk, vctest::SmallKeyBlob()), 0);
  EXPECT_EQ(FileText(File()),
            RegistrationFileWith(Item(kK, kSmk, hex) + Item(kD, kSmk, hex) + Item(kC, kSmk, hex)));
}

// A file that cannot be read, without a backup, is not "no keys": every method that reads it or
// changes it fails with 0x2002 and the file stays as it is, until it is removed and the next
// client object writes an empty one.
TEST_F(StoresE2E, AFileThatCannotBeReadIsRefusedUntilItIsRemoved) {
  auto m = Activate<ITCSKeyManage>(IID_ITCSKeyManage);
  ASSERT_TRUE(m);
  ASSERT_EQ(Register(m.Get(), kK, kSmk, vctest::SmallKeyBlob()), 0);
  // Without the backup there is nothing to fall back on when the file does not parse.
  ASSERT_TRUE(DeleteFileW(Backup().c_str()));
  // Eight header bytes followed by zeros, which must not parse as a registration file.
  const std::string damaged = std::string("\x89PNG\r\n\x1A\n", 8) + std::string(64, '\0');
  WriteFileText(File(), damaged);

  std::vector<std::string> uuids;
  EXPECT_EQ(Enumerate(m.Get(), nullptr, uuids), 0x2002);
  EXPECT_EQ(Enumerate(m.Get(), &kK, uuids), 0x2002);
  TSM_KM_KEYINFO* info = nullptr;
  EXPECT_EQ(m->Tcs_GetRegisteredKey(Uuid(kK), &info), 0x2002);
  EXPECT_EQ(Register(m.Get(), kC, kSmk, vctest::SmallKeyBlob()), 0x2002);
  EXPECT_EQ(m->Tcs_UnregisterKey(Uuid(kK)), 0x2002);
  // A new client object neither replaces the unreadable file nor makes a backup of it.
  auto another = Activate<ITCSKeyManage>(IID_ITCSKeyManage);
  ASSERT_TRUE(another);
  EXPECT_EQ(FileText(File()), damaged) << "never replaced";
  EXPECT_FALSE(Exists(Backup()));

  ASSERT_TRUE(DeleteFileW(File().c_str()));
  auto fresh = Activate<ITCSKeyManage>(IID_ITCSKeyManage);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(FileText(File()), vctest::EmptyRegistrationFile());
  EXPECT_EQ(Register(fresh.Get(), kC, kSmk, vctest::SmallKeyBlob()), 0);
}

TEST_F(StoresE2E, ATruncatedFileIsReadFromItsBackupAndRepairedByTheNextChange) {
  auto m = Activate<ITCSKeyManage>(IID_ITCSKeyManage);
  ASSERT_TRUE(m);
  const std::string hex = vctest::SmallKeyBlobHex();
  ASSERT_EQ(Register(m.Get(), kK, kSmk, vctest::SmallKeyBlob()), 0);
  // After this registration the backup holds the file with K only.
  ASSERT_EQ(Register(m.Get(), kC, kK, vctest::SmallKeyBlob()), 0);
  const std::string full = FileText(File());
  // Half the file does not parse, so reads fall back to the backup.
  WriteFileText(File(), full.substr(0, full.size() / 2));

  TSM_KM_KEYINFO* info = nullptr;
  ASSERT_EQ(m->Tcs_GetRegisteredKey(Uuid(kK), &info), 0) << "K is in the backup";
  CoTaskMemFree(info);
  info = nullptr;
  EXPECT_EQ(m->Tcs_GetRegisteredKey(Uuid(kC), &info), 0x2020) << "C came after the backup";
  // The next change is written from the backup's contents, so C is lost and the file holds K then
  // D.
  ASSERT_EQ(Register(m.Get(), kD, kSmk, vctest::SmallKeyBlob()), 0);
  EXPECT_EQ(FileText(File()), RegistrationFileWith(Item(kK, kSmk, hex) + Item(kD, kSmk, hex)));
}

// A file edited by hand into a loop (C below K, K below D, D below K): every walk up from a key in
// or below the loop is refused, nothing goes to the chip, and the rest of the file keeps working.
TEST_F(StoresE2E, AHandEditedCycleIsRefusedWithoutHangingTheService) {
  auto m = Activate<ITCSKeyManage>(IID_ITCSKeyManage);
  ASSERT_TRUE(m);
  const std::string hex = vctest::SmallKeyBlobHex();
  // C hangs below K, and K and D are each other's parent.
  WriteFileText(File(), RegistrationFileWith(Item(kC, kK, hex) + Item(kK, kD, hex) + Item(kD, kK, hex)));
  // Cleared so that the final empty-log check covers only the calls made here.
  ASSERT_TRUE(sim.clearLog());

  std::vector<std::string> uuids;
  for (const std::string* key : {&kC, &kK, &kD})
    EXPECT_EQ(Enumerate(m.Get(), key, uuids), HRESULT(tcm::TCS_E_INTERNAL_ERROR)) << *key;
  // Loading C step by step walks into the loop: C, K and D are recorded, K again is refused and
  // the pending record dropped.
  struct Step {
    const std::string &key, &parent;
    HRESULT rc;
  } steps[] = {{kC, kK, 0x20CA}, {kK, kD, 0x20CA}, {kD, kK, 0x20CA}, {kK, kD, HRESULT(tcm::TCS_E_INTERNAL_ERROR)}};
  for (const Step& st : steps) {
    TCS_LOADKEY_INFO info{};
    info.keyUUID = Uuid(st.key);
    info.parentKeyUUID = Uuid(st.parent);
    UINT32 handle = 0;
    EXPECT_EQ(m->Tcsip_LoadKeyByUUID(Uuid(kC), &info, &handle), st.rc) << st.key;
  }
  EXPECT_TRUE(sim.log().empty()) << "nothing reaches the chip";

  TSM_KM_KEYINFO* one = nullptr;
  ASSERT_EQ(m->Tcs_GetRegisteredKey(Uuid(kD), &one), 0) << "single keys are still found";
  CoTaskMemFree(one->rgbVendorData);
  CoTaskMemFree(one);
  // Enumerating every key does not walk up the hierarchy, so it still lists all three in file
  // order.
  EXPECT_EQ(Enumerate(m.Get(), nullptr, uuids), 0);
  EXPECT_EQ(uuids, (std::vector<std::string>{kC, kK, kD}));
  EXPECT_EQ(m->Tcs_UnregisterKey(Uuid(kC)), 0) << "the key below the loop can go";
  const std::string kE = "0000E00E-0000-0000-0000-00000000000E";
  ASSERT_EQ(Register(m.Get(), kE, kSmk, vctest::SmallKeyBlob()), 0);
  // Removing C leaves the loop itself in the file, and the new key E is appended after it.
  EXPECT_EQ(FileText(File()), RegistrationFileWith(Item(kK, kD, hex) + Item(kD, kK, hex) + Item(kE, kSmk, hex)));
}

// ---- loading by UUID ----------------------------------------------------------------------------

TEST_F(StoresE2E, LoadByUuidLoadsUnderTheStorageMasterKeyAndWalksLongerChains) {
  auto m = Activate<ITCSKeyManage>(IID_ITCSKeyManage);
  ASSERT_TRUE(m);
  comkit::ComPtr<ITCSKey> key;
  // The same service object also answers the key interface, which is used later to read a public
  // key and evict keys.
  ASSERT_EQ(m.As(key), S_OK);
  Bytes kBlob = chip.CreateKey(), cBlob = chip.CreateKey();
  ASSERT_FALSE(kBlob.empty());
  ASSERT_FALSE(cBlob.empty());
  ASSERT_EQ(Register(m.Get(), kK, kSmk, kBlob), 0);
  ASSERT_EQ(Register(m.Get(), kC, kK, cBlob), 0);

  // Load-info records that do not name the key and its registered parent: nothing is sent.
  ASSERT_TRUE(sim.clearLog());
  TCS_LOADKEY_INFO info{};
  UINT32 handle = 0;
  info.keyUUID = Uuid(kK);
  info.parentKeyUUID = Uuid(kC);
  EXPECT_EQ(m->Tcsip_LoadKeyByUUID(Uuid(kK), &info, &handle), 0x2003);
  info.keyUUID = Uuid(kD);
  info.parentKeyUUID = Uuid(kSmk);
  EXPECT_EQ(m->Tcsip_LoadKeyByUUID(Uuid(kK), &info, &handle), 0x2003);
  EXPECT_EQ(m->Tcsip_LoadKeyByUUID(Uuid(kD), &info, &handle), 0x2020);
  EXPECT_EQ(m->Tcsip_LoadKeyByUUID(Uuid(kK), nullptr, &handle), 0x2003);
  EXPECT_TRUE(sim.log().empty());

  // K hangs below the storage master key: loaded at once with the caller's session.
  info.keyUUID = Uuid(kK);
  info.parentKeyUUID = Uuid(kSmk);
  // Fills in the record's authorisation for loading K's blob under the storage master key.
  ASSERT_TRUE(chip.SmkSession(tcm::TCM_ORD_LoadKey, kBlob, info.authData));
  ASSERT_TRUE(sim.clearLog());
  ASSERT_EQ(m->Tcsip_LoadKeyByUUID(Uuid(kK), &info, &handle), 0);
  // The returned handle must have bit 31 set.
  EXPECT_TRUE(handle & 0x80000000u);
  auto log = sim.log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(tcmtest::OrdinalOf(log[0].request), tcm::TCM_ORD_LoadKey);
  // A request starts with a 10-byte header (2 bytes of tag, 4 of size, 4 of ordinal). The parent
  // handle follows at offset 10 and the blob at offset 14.
  EXPECT_EQ(At(log[0].request, 10, 4), (Bytes{0x40, 0, 0, 0}));
  EXPECT_EQ(At(log[0].request, 14, kBlob.size()), kBlob);
  UINT32 n = 0;
  BYTE* pub = nullptr;
  // Reading the public key shows that the handle works, and the eviction leaves the chip as it
  // was.
  EXPECT_EQ(key->Tcsip_GetPubKey(handle, nullptr, &n, &pub), 0);
  CoTaskMemFree(pub);
  EXPECT_EQ(key->Tcsip_EvictKey(handle), 0);

  // C hangs below K: the first call only records the step.
  TCS_LOADKEY_INFO forC{};
  forC.keyUUID = Uuid(kC);
  forC.parentKeyUUID = Uuid(kK);
  ASSERT_TRUE(sim.clearLog());
  EXPECT_EQ(m->Tcsip_LoadKeyByUUID(Uuid(kC), &forC, &handle), 0x20CA);
  EXPECT_TRUE(sim.log().empty());
  // The next call must name K and its parent.
  EXPECT_EQ(m->Tcsip_LoadKeyByUUID(Uuid(kC), &forC, &handle), 0x2003);
  // With K's step the chain is loaded from K down: K under the storage master key, then C under
  // K. K is a signing key, so the chip refuses C; K is evicted again and the record dropped.
  TCS_LOADKEY_INFO forK{};
  forK.keyUUID = Uuid(kK);
  forK.parentKeyUUID = Uuid(kSmk);
  ASSERT_TRUE(chip.SmkSession(tcm::TCM_ORD_LoadKey, kBlob, forK.authData));
  ASSERT_TRUE(sim.clearLog());
  // K's record, given while C is pending, triggers the whole chain.
  HRESULT hr = m->Tcsip_LoadKeyByUUID(Uuid(kC), &forK, &handle);
  EXPECT_NE(hr, 0);
  EXPECT_NE(hr, 0x20CA);
  log = sim.log();
  std::vector<uint32_t> ordinals;
  for (auto& e : log) ordinals.push_back(tcmtest::OrdinalOf(e.request));
  // Exactly three commands reach the chip: K's load, C's refused load, and the flush of K.
  ASSERT_EQ(ordinals, (std::vector<uint32_t>{tcm::TCM_ORD_LoadKey, tcm::TCM_ORD_LoadKey, tcm::TCM_ORD_FlushSpecific}));
  // A reply also has a 10-byte header (tag, size, return code), so the handle K was loaded under
  // starts at offset 10.
  const Bytes kChipHandle = At(log[0].answer, 10, 4);
  EXPECT_EQ(At(log[0].request, 10, 4), (Bytes{0x40, 0, 0, 0}));
  EXPECT_EQ(At(log[0].request, 14, kBlob.size()), kBlob);
  EXPECT_EQ(At(log[1].request, 10, 4), kChipHandle) << "C goes below K's chip handle";
  EXPECT_EQ(At(log[1].request, 14, cBlob.size()), cBlob);
  EXPECT_EQ(At(log[2].request, 10, 4), kChipHandle) << "the intermediate key leaves the chip";
  // After the failure the pending record is gone: K's step is refused, and C's first step is
  // recorded afresh.
  EXPECT_EQ(m->Tcsip_LoadKeyByUUID(Uuid(kC), &forK, &handle), 0x2003) << "the chain starts again from C";
  EXPECT_EQ(m->Tcsip_LoadKeyByUUID(Uuid(kC), &forC, &handle), 0x20CA);
  std::vector<uint32_t> loaded;
  // Nothing from the failed chain may stay loaded on the chip.
  ASSERT_TRUE(chip.LoadedKeys(loaded));
  EXPECT_TRUE(loaded.empty());
}

// ---- the PCR event log --------------------------------------------------------------------------

struct Event {
  UINT32 pcr, type;
  Bytes value, data;
};

// Sets the version bytes 1, 2, 3, 4 on every event. Empty value or event data goes out as a null
// pointer with length 0. On success, number receives the event's number within its PCR.
HRESULT Log(ITCSEventManager* e, const Event& ev, UINT32& number) {
  TSM_PCR_EVENT in{};
  in.versionInfo = {1, 2, 3, 4};
  in.ulPcrIndex = ev.pcr;
  in.eventType = ev.type;
  std::vector<BYTE> v(ev.value.begin(), ev.value.end()), d(ev.data.begin(), ev.data.end());
  in.ulPcrValueLength = UINT32(v.size());
  in.rgbPcrValue = v.empty() ? nullptr : v.data();
  in.ulEventLength = UINT32(d.size());
  in.rgbEvent = d.empty() ? nullptr : d.data();
  return e->Tcs_LogPcrEvent(in, &number);
}

// Compares and frees one record handed out.
void ExpectEvent(TSM_PCR_EVENT& got, const Event& want, const char* where) {
  EXPECT_EQ(got.ulPcrIndex, want.pcr) << where;
  EXPECT_EQ(got.eventType, want.type) << where;
  EXPECT_EQ(got.versionInfo.bMajor, 1) << where;
  EXPECT_EQ(got.versionInfo.bRevMinor, 4) << where;
  EXPECT_EQ(got.rgbPcrValue == nullptr, want.value.empty()) << where;
  EXPECT_EQ(got.rgbEvent == nullptr, want.data.empty()) << where;
  EXPECT_EQ(got.rgbPcrValue ? Bytes(got.rgbPcrValue, got.rgbPcrValue + got.ulPcrValueLength) : Bytes(), want.value)
      << where;
  EXPECT_EQ(got.rgbEvent ? Bytes(got.rgbEvent, got.rgbEvent + got.ulEventLength) : Bytes(), want.data) << where;
  CoTaskMemFree(got.rgbPcrValue);
  CoTaskMemFree(got.rgbEvent);
}

TEST_F(StoresE2E, PcrEventsAreLoggedNumberedAndReadBackAsCopies) {
  // Ends the idle service so that the next client object starts a new process with an empty log.
  tcmtest::EndIdleCoreService(15);  // a new process starts with an empty log
  const std::vector<Event> pcr10 = {{10, 1, Bytes(32, 0xA1), {'o', 'n', 'e'}},
                                    {10, 2, Bytes(32, 0xA2), {'t', 'w', 'o'}},
                                    {10, 3, {}, {}}};
  // Its 300-byte event is larger than any other in this test.
  const Event pcr5{5, 9, {5}, Bytes(300, 0x55)};
  const Event pcr23{23, 7, {}, {'x'}};
  {
    auto e = Activate<ITCSEventManager>(IID_ITCSEventManager);
    ASSERT_TRUE(e);
    UINT32 count = 99;
    TSM_PCR_EVENT* all = nullptr;
    ASSERT_EQ(e->Tcs_GetPcrEventLog(&count, &all), 0);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(all, nullptr);

    // Numbers count within each PCR: the three events of PCR 10 get 0, 1 and 2, and PCR 5's first
    // event gets 0 again.
    for (UINT32 i = 0; i < pcr10.size(); ++i) {
      UINT32 number = 99;
      ASSERT_EQ(Log(e.Get(), pcr10[i], number), 0);
      EXPECT_EQ(number, i);
    }
    UINT32 number = 99;
    ASSERT_EQ(Log(e.Get(), pcr5, number), 0);
    EXPECT_EQ(number, 0u);
    ASSERT_EQ(Log(e.Get(), pcr23, number), 0);
    // PCR index 24 is refused while 23 is accepted. A 65537-byte event and a 257-byte PCR value
    // are refused too.
    EXPECT_EQ(Log(e.Get(), {24, 0, {}, {}}, number), 0x2003);
    EXPECT_EQ(Log(e.Get(), {1, 0, {}, Bytes((64 << 10) + 1, 1)}, number), 0x2003) << "an event above the bound";
    EXPECT_EQ(Log(e.Get(), {1, 0, Bytes(257, 1), {}}, number), 0x2003) << "a PCR value above the bound";

    // Counts, single events, ranges.
    auto second = Activate<ITCSEventManager>(IID_ITCSEventManager);  // a second client sees them too
    ASSERT_TRUE(second);
    struct CountCase {
      UINT32 pcr, count;
    } counts[] = {{10, 3}, {11, 0}, {5, 1}, {23, 1}, {1, 0}};
    for (const CountCase& c : counts) {
      UINT32 n = 99;
      // A null out pointer asks only for the count of events in that PCR.
      EXPECT_EQ(second->Tcs_GetPcrEvent(c.pcr, &n, nullptr), 0);
      EXPECT_EQ(n, c.count) << c.pcr;
    }
    UINT32 n = 24;
    EXPECT_EQ(second->Tcs_GetPcrEvent(24, &n, nullptr), 0x2003);
    for (UINT32 i = 0; i < 3; ++i) {
      TSM_PCR_EVENT* one = nullptr;
      // On the way in, n names the event's number. Number 3 of PCR 10 does not exist and answers
      // 0x2003 with no record.
      n = i;
      ASSERT_EQ(second->Tcs_GetPcrEvent(10, &n, &one), 0);
      ASSERT_NE(one, nullptr);
      ExpectEvent(*one, pcr10[i], "single");
      CoTaskMemFree(one);
    }
    TSM_PCR_EVENT* one = nullptr;
    n = 3;
    EXPECT_EQ(second->Tcs_GetPcrEvent(10, &n, &one), 0x2003);
    EXPECT_EQ(one, nullptr);

    struct RangeCase {
      UINT32 first, asked;
      HRESULT rc;
      UINT32 got;
    } ranges[] = {{1, 5, 0, 2}, {0, 3, 0, 3}, {0, 1, 0, 1}, {2, 0xFFFFFFFF, 0, 1}, {0, 0, 0, 0}, {3, 1, 0x2003, 0}};
    for (const RangeCase& r : ranges) {
      UINT32 got = r.asked;
      TSM_PCR_EVENT* events = nullptr;
      EXPECT_EQ(second->Tcs_GetPcrEventByPcr(10, r.first, &got, &events), r.rc) << r.first << "+" << r.asked;
      if (r.rc != 0) {
        EXPECT_EQ(events, nullptr);
        continue;
      }
      ASSERT_EQ(got, r.got) << r.first << "+" << r.asked;
      for (UINT32 i = 0; i < got; ++i) ExpectEvent(events[i], pcr10[r.first + i], "range");
      CoTaskMemFree(events);
    }

    ASSERT_EQ(second->Tcs_GetPcrEventLog(&count, &all), 0);
    ASSERT_EQ(count, 5u);
    // The whole log is expected ordered by PCR index and then by number, not in the order the
    // events were logged.
    const std::vector<Event> inPcrOrder = {pcr5, pcr10[0], pcr10[1], pcr10[2], pcr23};
    for (UINT32 i = 0; i < count; ++i) ExpectEvent(all[i], inPcrOrder[i], "whole log");
    CoTaskMemFree(all);
  }
  // Once the service process ends, a new one starts with an empty log.
  tcmtest::EndIdleCoreService(15);
  ASSERT_TRUE(tcmtest::ProcessesNamed(L"Vaultcore.exe").empty());
  auto e = Activate<ITCSEventManager>(IID_ITCSEventManager);
  ASSERT_TRUE(e);
  UINT32 count = 99;
  TSM_PCR_EVENT* all = nullptr;
  ASSERT_EQ(e->Tcs_GetPcrEventLog(&count, &all), 0);
  EXPECT_EQ(count, 0u) << "the log lives as long as its process";
}

}  // namespace
