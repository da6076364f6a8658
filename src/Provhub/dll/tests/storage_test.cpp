// The provider's persistent storage under Wine, with stand-ins for key objects, the context and
// the core service's key management (storage_fakes.h): the user file's bytes after each change,
// the registered chains across both storages, lookups, loading along a chain, hostile files, and
// other processes at the same file (registering at once, killed in the middle, holding it
// exclusively).
#include <gtest/gtest.h>
#include <objbase.h>
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "key_database.h"
#include "persistent_storage.h"
#include "storage_fakes.h"
#include "tcm/result_codes.h"
#include "vaultcore/keyreg.h"
#include "vaultcore/xml.h"

namespace fs = std::filesystem;
using provhub::KeyInfoList;
using provhub::PersistentStorage;
using storagetest::FakeKey;
using storagetest::FakeKeyManage;
using storagetest::FakeStorageContext;
using tcm::Bytes;
using vaultcore::RegisteredKey;

namespace {

const std::string kDecl = "<?xml version=\"1.0\" encoding=\"gb2312\"?>\n";
const char* const kSmk = "00000000-0000-0000-0000-000000000001";
const char* const kA = "AAAAAAAA-0000-0000-0000-000000000000";
const char* const kB = "BBBBBBBB-0000-0000-0000-000000000000";
const char* const kC = "CCCCCCCC-0000-0000-0000-000000000000";
const char* const kS = "5555AAAA-0000-0000-0000-000000000000";  // system storage

// A key blob with the given authDataUsage (byte 10), algorithm and public key; no private part.
Bytes KeyBlob(uint8_t authDataUsage, const Bytes& pub, uint32_t alg = 11) {
  Bytes b = {0x00, 0x15, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, authDataUsage};
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(alg >> s));
  const Bytes parms = {0x00, 0x06, 0x00, 0x05, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00};
  b.insert(b.end(), parms.begin(), parms.end());
  b.insert(b.end(), {0x00, 0x00, 0x00, static_cast<uint8_t>(pub.size())});
  b.insert(b.end(), pub.begin(), pub.end());
  b.insert(b.end(), {0x00, 0x00, 0x00, 0x00});
  return b;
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

TSM_UUID Uuid(const std::string& text) {
  TSM_UUID u{};
  EXPECT_TRUE(vaultcore::UuidFromText(text, u)) << text;
  return u;
}
std::string Text(const TSM_UUID& u) { return vaultcore::UuidToText(u); }

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}
std::string ItemText(const char* key, const char* parent, int parentType, const Bytes& blob, const std::string& vendor = "") {
  return "<ITEM \nkeyInfo=\"" + Hex(blob) + "\" \nkeyUUID=\"" + key + "\" \nparentKeyUUID=\"" + parent +
         "\" \npersistentStorageType=\"1\" \npersistentStorageTypeParent=\"" + std::to_string(parentType) +
         "\" \nvendorData=\"" + vendor + "\"/>\n";
}
std::string UserFile(const std::string& items) {
  return items.empty() ? kDecl + "<TSPREGISTER>\n<KEY/>\n</TSPREGISTER>\n"
                       : kDecl + "<TSPREGISTER>\n<KEY>\n" + items + "</KEY>\n</TSPREGISTER>\n";
}

std::vector<std::string> Uuids(const KeyInfoList& list) {
  std::vector<std::string> out;
  for (const auto& r : list.Records()) out.push_back(Text(r.keyUUID));
  return out;
}

fs::path NewFolder(const char* what) {
  static int counter = 0;
  const fs::path dir = fs::temp_directory_path() /
                       (std::string("provhub-") + what + "-" + std::to_string(GetCurrentProcessId()) + "-" +
                        std::to_string(++counter));
  fs::create_directories(dir);
  return dir;
}

class Storage : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    dir = NewFolder("storage");
    file = dir / "Provstore" / "TSPReg.dat";
    user = provhub::OpenKeyDatabase(file.wstring());
    ASSERT_TRUE(user);
    context.manage = FakeKeyManage::Make((dir / "TCSReg.dat").string());
  }
  void TearDown() override {
    context.keys.clear();
    context.appKeys.clear();
    context.manage.Reset();
    user.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
    CoUninitialize();
  }
  PersistentStorage Store() { return PersistentStorage(context, user.get()); }

  // A key object of the application's to register: its blob and vendor data.
  comkit::ComPtr<FakeKey> AppKey(const Bytes& blob, const Bytes& vendor = {}) { return context.AppKey(blob, vendor); }
  uint32_t Register(const char* key, uint32_t type, const char* parent, uint32_t parentType, const Bytes& blob,
                    const Bytes& vendor = {}) {
    auto k = AppKey(blob, vendor);
    return Store().RegisterKey(k->Unknown(), type, Uuid(key), parentType, Uuid(parent));
  }
  FakeKey* Fake(const comkit::ComPtr<IUnknown>& key) { return context.Find(key.Get()); }
  void HoldAndCheck(DWORD share);

  fs::path dir, file;
  std::unique_ptr<vaultcore::KeyRegistrationFile> user;
  FakeStorageContext context;
};

TEST_F(Storage, RegisteringWritesTheUserFileAndItsBackup) {
  EXPECT_EQ(ReadText(file), UserFile(""));
  const Bytes blobA = KeyBlob(1, {0x01}), blobB = KeyBlob(0, {0x02});
  auto a = AppKey(blobA, {0xC0, 0xDE});
  ASSERT_EQ(Store().RegisterKey(a->Unknown(), 1, Uuid(kA), 2, Uuid(kSmk)), 0u);
  EXPECT_EQ(a->storageState, provhub::kStateUserRegistered);
  ASSERT_EQ(Register(kB, 1, kA, 1, blobB), 0u);
  const std::string both = UserFile(ItemText(kA, kSmk, 2, blobA, "C0DE") + ItemText(kB, kA, 1, blobB));
  EXPECT_EQ(ReadText(file), both);
  EXPECT_EQ(ReadText(dir / "Provstore" / "TSPReg.bak"), UserFile(ItemText(kA, kSmk, 2, blobA, "C0DE")));

  // Refusals change neither file.
  struct Case {
    const char* what;
    const char* key;
    uint32_t type;
    const char* parent;
    uint32_t parentType;
    uint32_t rc;
  } cases[] = {
      {"registered twice", kB, 1, kSmk, 1, tcm::TSP_E_PS_KEY_EXISTS},
      {"twice, lower case", "bbbbbbbb-0000-0000-0000-000000000000", 1, kSmk, 1, tcm::TSP_E_PS_KEY_EXISTS},
      {"parent not registered", kC, 1, kS, 2, 0x2020},
      {"parent not in the named storage", kC, 1, kA, 2, 0x2020},
      {"system key under a user key", kC, 2, kA, 1, tcm::TSP_E_INTERNAL_ERROR},
      {"storage type 3", kC, 3, kSmk, 1, tcm::TSP_E_BAD_PARAMETER},
      {"parent storage type 3", kC, 1, kA, 3, tcm::TSP_E_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Register(c.key, c.type, c.parent, c.parentType, blobA), c.rc) << c.what;
    EXPECT_EQ(ReadText(file), both) << c.what;
    EXPECT_EQ(ReadText(dir / "Provstore" / "TSPReg.bak"), UserFile(ItemText(kA, kSmk, 2, blobA, "C0DE"))) << c.what;
  }
  EXPECT_EQ(Store().RegisterKey(nullptr, 1, Uuid(kC), 1, Uuid(kSmk)), tcm::TSP_E_BAD_PARAMETER);
}

// A user key under a system key: its chain is the user part, then the system chain; each record
// adjusted (version 1.0.0.0, authDataUsage from its blob, loaded flag from this context's keys).
TEST_F(Storage, ChainsRunAcrossBothStorages) {
  ASSERT_EQ(Register(kS, 2, kSmk, 2, KeyBlob(1, {0x05}), {0x77}), 0u);
  ASSERT_EQ(Register(kA, 1, kS, 2, KeyBlob(0, {0x0A})), 0u);
  ASSERT_EQ(Register(kB, 1, kA, 1, KeyBlob(1, {0x0B})), 0u);
  ASSERT_EQ(Register(kC, 1, kSmk, 1, KeyBlob(1, {0x0C})), 0u);

  struct Case {
    uint32_t type;
    const char* start;  // null: every key of the storage
    std::vector<std::string> uuids;
  } cases[] = {
      {1, kB, {kB, kA, kS}}, {1, kA, {kA, kS}}, {1, kC, {kC}},      {1, kSmk, {}},
      {2, kS, {kS}},         {1, nullptr, {kA, kB, kC}},             {2, nullptr, {kS}},
  };
  for (const Case& c : cases) {
    KeyInfoList list;
    TSM_UUID start{};
    if (c.start) start = Uuid(c.start);
    ASSERT_EQ(Store().GetRegisteredKeysByUUID(c.type, c.start ? &start : nullptr, list), 0u) << c.start;
    EXPECT_EQ(Uuids(list), c.uuids) << (c.start ? c.start : "all");
  }
  KeyInfoList list;
  TSM_UUID b = Uuid(kB);
  ASSERT_EQ(Store().GetRegisteredKeysByUUID(1, &b, list), 0u);
  const auto& r = list.Records();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].versionInfo.bMajor, 1);
  EXPECT_EQ(r[0].bAuthDataUsage, 1);
  EXPECT_EQ(r[1].bAuthDataUsage, 0);
  EXPECT_EQ(r[1].persistentStorageTypeParent, 2u);
  EXPECT_EQ(r[2].persistentStorageType, 2u);
  EXPECT_EQ(r[2].versionInfo.bMinor, 0) << "adjusted from the core service's record";
  EXPECT_EQ(r[2].bAuthDataUsage, 1);
  EXPECT_EQ(r[2].fIsLoaded, FALSE);
  ASSERT_EQ(r[2].ulVendorDataLength, 1u);
  EXPECT_EQ(r[2].rgbVendorData[0], 0x77);

  TSM_UUID missing = Uuid("DEADBEEF-0000-0000-0000-000000000000");
  KeyInfoList none;
  EXPECT_EQ(Store().GetRegisteredKeysByUUID(1, &missing, none), tcm::TSP_E_PS_KEY_NOTFOUND);
  EXPECT_EQ(Store().GetRegisteredKeysByUUID(3, nullptr, none), tcm::TSP_E_BAD_PARAMETER);
  context.manage.Reset();  // no core service
  EXPECT_EQ(Store().GetRegisteredKeysByUUID(1, &b, none), tcm::TSP_E_INTERNAL_ERROR) << "the system part cannot be read";
  EXPECT_EQ(Store().GetRegisteredKeysByUUID(2, nullptr, none), tcm::TSP_E_NO_CONNECTION);
}

// A key object from a registration carries the record: blob, UUIDs, vendor data, the blob's
// authorisation-data usage and the storage's state. The context's own key of that UUID is handed
// back instead of a new one.
TEST_F(Storage, KeysFromRegistrations) {
  const Bytes blobA = KeyBlob(0, {0x10, 0x20, 0x30});
  ASSERT_EQ(Register(kA, 1, kSmk, 1, blobA, {0x42}), 0u);
  ASSERT_EQ(Register(kS, 2, kSmk, 2, KeyBlob(1, {0x50}, 12)), 0u);

  comkit::ComPtr<IUnknown> key;
  ASSERT_EQ(Store().GetKeyByUUID(1, Uuid(kA), key), 0u);
  FakeKey* a = Fake(key);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->blob, blobA);
  EXPECT_EQ(Text(a->uuid), kA);
  EXPECT_EQ(Text(a->parentUuid), kSmk);
  EXPECT_EQ(a->vendorData, Bytes{0x42});
  EXPECT_EQ(a->authDataUsage, 0u);
  EXPECT_EQ(a->storageState, provhub::kStateUserRegistered);
  EXPECT_FALSE(a->loaded);
  comkit::ComPtr<IUnknown> again;
  ASSERT_EQ(Store().GetKeyByUUID(1, Uuid(kA), again), 0u);
  EXPECT_EQ(again.Get(), key.Get());
  EXPECT_EQ(context.keys.size(), 1u);

  comkit::ComPtr<IUnknown> s;
  ASSERT_EQ(Store().GetKeyByUUID(2, Uuid(kS), s), 0u);
  EXPECT_EQ(Fake(s)->storageState, provhub::kStateSystemRegistered);
  EXPECT_EQ(Fake(s)->authDataUsage, 1u);

  // By public key: in user storage the first key whose public key starts with the given bytes (a
  // shorter stored key does not match), in system storage the whole key; the algorithm is
  // compared only by the core service (its file keeps keys of any algorithm).
  struct Case {
    uint32_t type, alg;
    Bytes pub;
    const char* found;
    uint32_t rc;
  } cases[] = {
      {1, 99, {0x10, 0x20, 0x30}, kA, 0},
      {1, 11, {0x10, 0x20}, kA, 0},
      {1, 11, {0x10}, kA, 0},
      {1, 11, {0x10, 0x21}, nullptr, tcm::TSP_E_PS_KEY_NOTFOUND},
      {1, 11, {0x10, 0x20, 0x30, 0x40}, nullptr, tcm::TSP_E_PS_KEY_NOTFOUND},
      {2, 12, {0x50}, kS, 0},
      {2, 12, {0x50, 0x00}, nullptr, 0x2020},
      {1, 11, {}, nullptr, tcm::TSP_E_BAD_PARAMETER},
  };
  for (const Case& c : cases) {
    comkit::ComPtr<IUnknown> found;
    const uint32_t rc = Store().GetKeyByPublicInfo(c.type, c.alg, static_cast<uint32_t>(c.pub.size()),
                                                   c.pub.empty() ? nullptr : c.pub.data(), found);
    EXPECT_EQ(rc, c.rc) << Hex(c.pub);
    if (c.found && rc == 0) {
      EXPECT_EQ(Text(Fake(found)->uuid), c.found);
    }
  }

  // Without the key class the context cannot create key objects: the lookup fails with the
  // creation's result and nothing is left behind.
  context.failCreate = true;
  context.keys.clear();
  comkit::ComPtr<IUnknown> none;
  EXPECT_EQ(Store().GetKeyByUUID(1, Uuid(kA), none), tcm::TSP_E_INTERNAL_ERROR);
  EXPECT_FALSE(none);
  EXPECT_EQ(Store().GetKeyByUUID(1, Uuid(kB), none), tcm::TSP_E_PS_KEY_NOTFOUND);
}

// Unregistering: refused while a key is registered under it (file and backup unchanged);
// otherwise the ITEM goes and the key comes back marked unregistered. The backup then holds the
// file as it was before the removal: a damaged file is rebuilt from the backup, and a backup that
// still lagged one change behind would bring an unregistered key back.
TEST_F(Storage, UnregisteringRemovesTheItemAndHandsBackTheKey) {
  const Bytes blob = KeyBlob(1, {0x01});
  ASSERT_EQ(Register(kA, 1, kSmk, 1, blob), 0u);
  ASSERT_EQ(Register(kB, 1, kA, 1, blob), 0u);
  const std::string both = ReadText(file);
  const std::string backup = ReadText(dir / "Provstore" / "TSPReg.bak");
  comkit::ComPtr<IUnknown> key;
  EXPECT_EQ(Store().UnregisterKey(1, Uuid(kA), key), tcm::TSP_E_PS_BAD_KEY_STATE);
  EXPECT_EQ(ReadText(file), both);
  EXPECT_EQ(ReadText(dir / "Provstore" / "TSPReg.bak"), backup);
  EXPECT_FALSE(key);

  ASSERT_EQ(Store().UnregisterKey(1, Uuid(kB), key), 0u);
  EXPECT_EQ(ReadText(file), UserFile(ItemText(kA, kSmk, 1, blob)));
  EXPECT_EQ(ReadText(dir / "Provstore" / "TSPReg.bak"), both);
  EXPECT_EQ(Text(Fake(key)->uuid), kB);
  EXPECT_EQ(Fake(key)->storageState, provhub::kStateUnregistered);
  EXPECT_EQ(Store().UnregisterKey(1, Uuid(kB), key), tcm::TSP_E_PS_KEY_NOTFOUND);

  // The context's own key object of the UUID is the one handed back.
  comkit::ComPtr<IUnknown> own;
  ASSERT_EQ(Store().GetKeyByUUID(1, Uuid(kA), own), 0u);
  comkit::ComPtr<IUnknown> removed;
  ASSERT_EQ(Store().UnregisterKey(1, Uuid(kA), removed), 0u);
  EXPECT_EQ(removed.Get(), own.Get());
  EXPECT_EQ(Fake(own)->storageState, provhub::kStateUnregistered);
  EXPECT_EQ(ReadText(file), UserFile(""));

  ASSERT_EQ(Register(kS, 2, kSmk, 2, blob), 0u);
  comkit::ComPtr<IUnknown> s;
  ASSERT_EQ(Store().UnregisterKey(2, Uuid(kS), s), 0u);
  EXPECT_EQ(Fake(s)->storageState, provhub::kStateUnregistered);
  RegisteredKey gone;
  EXPECT_EQ(context.manage->File().Get(Uuid(kS), gone), tcm::TCS_E_PS_KEY_NOTFOUND);
}

// Loading walks the chain from the root: each key from its own registration (its own storage type
// and its own authorisation-data usage), under the key loaded before it; keys this context holds
// loaded already are used as they are.
TEST_F(Storage, LoadingWalksTheChainFromTheRoot) {
  ASSERT_EQ(Register(kS, 2, kSmk, 2, KeyBlob(0, {0x05})), 0u);
  ASSERT_EQ(Register(kA, 1, kS, 2, KeyBlob(1, {0x0A})), 0u);
  ASSERT_EQ(Register(kB, 1, kA, 1, KeyBlob(0, {0x0B})), 0u);
  comkit::ComPtr<IUnknown> key;
  ASSERT_EQ(Store().LoadKeyByUUID(1, Uuid(kB), key), 0u);
  ASSERT_EQ(context.loads.size(), 3u);
  struct Expected {
    const char* key;
    const char* parent;
    UINT32 auth;
  } expected[] = {{kS, "SMK", 0}, {kA, kS, 1}, {kB, kA, 0}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(context.loads[i].key, expected[i].key) << i;
    EXPECT_EQ(context.loads[i].parent, expected[i].parent) << i;
    EXPECT_EQ(context.loads[i].keyAuthUsage, expected[i].auth) << i;
  }
  EXPECT_EQ(Fake(key)->storageState, provhub::kStateUserRegistered);
  EXPECT_EQ(Text(Fake(key)->uuid), kB);
  EXPECT_EQ(context.FindKeyObject(Uuid(kS)) ? Fake(context.FindKeyObject(Uuid(kS)))->storageState : 0u,
            provhub::kStateSystemRegistered)
      << "the system ancestor is a system key";

  context.loads.clear();
  comkit::ComPtr<IUnknown> again;
  ASSERT_EQ(Store().LoadKeyByUUID(1, Uuid(kB), again), 0u);
  EXPECT_EQ(again.Get(), key.Get());
  EXPECT_TRUE(context.loads.empty());

  comkit::ComPtr<IUnknown> none;
  EXPECT_EQ(Store().LoadKeyByUUID(1, Uuid(kC), none), tcm::TSP_E_PS_KEY_NOTFOUND);
}

// The list of every user key reads each ITEM through its UUID: an ITEM whose UUID text does not
// read is a record not found, a file that does not parse at all an internal error.
TEST_F(Storage, ListingAllUserKeysRefusesAnItemWhoseUuidDoesNotRead) {
  const Bytes blob = KeyBlob(1, {0x01});
  std::string badUuid = UserFile(ItemText(kA, kSmk, 1, blob) + ItemText(kB, kSmk, 1, blob));
  badUuid[badUuid.find(kB) + 3] = 'Q';
  struct Case {
    const char* what;
    std::string text;
    uint32_t rc;
  } cases[] = {
      {"an ITEM whose UUID does not read", badUuid, tcm::TSP_E_PS_KEY_NOTFOUND},
      {"a file that does not parse", UserFile(ItemText(kA, kSmk, 1, blob)).substr(0, 80), tcm::TSP_E_INTERNAL_ERROR},
      {"two good ITEMs", UserFile(ItemText(kA, kSmk, 1, blob) + ItemText(kB, kSmk, 1, blob)), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteText(file, c.text);
    KeyInfoList list;
    EXPECT_EQ(Store().GetRegisteredKeysByUUID(1, nullptr, list), c.rc);
  }
}

// A context that lives for days loads and closes keys over and over: the objects a load makes for
// its own walk (the storage master key it starts from) leave the context with it, so that the
// context holds the chain's keys and nothing more however often the load runs.
TEST_F(Storage, LoadingLeavesNoObjectOfItsOwnInTheContext) {
  ASSERT_EQ(Register(kS, 2, kSmk, 2, KeyBlob(0, {0x05})), 0u);
  ASSERT_EQ(Register(kA, 1, kS, 2, KeyBlob(1, {0x0A})), 0u);
  ASSERT_EQ(Register(kB, 1, kA, 1, KeyBlob(0, {0x0B})), 0u);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    comkit::ComPtr<IUnknown> key;
    ASSERT_EQ(Store().LoadKeyByUUID(1, Uuid(kB), key), 0u);
    ASSERT_EQ(context.keys.size(), 3u) << "the chain's three keys, no storage-master-key object";
    for (const auto& k : context.keys) EXPECT_FALSE(k->smk);
    // The caller closes the key it was given; its ancestors stay loaded in the context.
    context.CloseKeyObject(key.Detach());
  }

  // A load that fails (the key's parent is registered nowhere, written so by hand) leaves no
  // object of the key it could not load.
  context.keys.clear();
  WriteText(file, UserFile(ItemText(kC, kB, 1, KeyBlob(0, {0x0C}))));  // kB: not registered
  comkit::ComPtr<IUnknown> none;
  EXPECT_EQ(Store().LoadKeyByUUID(1, Uuid(kC), none), tcm::TSP_E_INTERNAL_ERROR);
  EXPECT_FALSE(none);
  EXPECT_TRUE(context.keys.empty());
}

// Hostile files: each read gives a clear code, no change is made, nothing crashes or hangs.
TEST_F(Storage, HostileFilesAreRefusedAndLeftAsTheyAre) {
  const Bytes blob = KeyBlob(1, {0x01});
  const std::string hex = Hex(blob);
  std::string deep = kDecl + "<TSPREGISTER>\n<KEY>\n";
  for (int i = 0; i < 5000; ++i) deep += "<N>";
  std::string withNul = UserFile(ItemText(kA, kSmk, 1, blob));
  withNul[withNul.find("keyUUID") + 3] = '\0';
  std::string nonHex = UserFile(ItemText(kA, kSmk, 1, blob));
  nonHex[nonHex.find(hex) + 4] = 'G';
  struct Case {
    const char* what;
    std::string text;
    uint32_t list;    // GetRegisteredKeysByUUID of A
    uint32_t lookup;  // GetKeyByPublicInfo of A's public key
  } cases[] = {
      {"deep nesting", deep, tcm::TSP_E_INTERNAL_ERROR, tcm::TSP_E_INTERNAL_ERROR},
      {"a NUL byte", withNul, tcm::TSP_E_INTERNAL_ERROR, tcm::TSP_E_INTERNAL_ERROR},
      {"unterminated", UserFile(ItemText(kA, kSmk, 1, blob)).substr(0, 80), tcm::TSP_E_INTERNAL_ERROR,
       tcm::TSP_E_INTERNAL_ERROR},
      {"non-hex digits", nonHex, tcm::TSP_E_INTERNAL_ERROR, tcm::TSP_E_INTERNAL_ERROR},
      {"a cycle", UserFile(ItemText(kA, kB, 1, blob) + ItemText(kB, kA, 1, blob)), tcm::TSP_E_INTERNAL_ERROR, 0},
      {"a UUID twice", UserFile(ItemText(kA, kSmk, 1, blob) + ItemText(kA, kB, 1, blob)), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(dir / "Provstore" / "TSPReg.bak", ec);
    WriteText(file, c.text);
    TSM_UUID a = Uuid(kA);
    KeyInfoList list;
    const uint32_t listed = Store().GetRegisteredKeysByUUID(1, &a, list);
    EXPECT_EQ(listed, c.list);
    if (listed == 0) {
      EXPECT_EQ(Uuids(list), std::vector<std::string>{kA}) << "the first ITEM of the UUID";
    }
    const uint32_t registered = Register(kA, 1, kSmk, 1, blob);
    EXPECT_NE(registered, 0u);
    comkit::ComPtr<IUnknown> key;
    EXPECT_EQ(Store().GetKeyByPublicInfo(1, 0, 1, const_cast<BYTE*>(blob.data() + 35), key), c.lookup);
    context.keys.clear();
    EXPECT_EQ(ReadText(file), c.text) << "the file was changed";
    EXPECT_FALSE(fs::exists(dir / "Provstore" / "TSPReg.bak"));
  }
}

}  // namespace

// ---- other processes at the same file ------------------------------------------------------------
// A child is this program again, running only StorageChild.Run with its task in the environment:
//   register|<file>|<UUID prefix>|<count, 0 for ever>   registers keys under the storage master key
//   hold|<file>|<event name>|<share mode>               opens the file with that sharing, signals, waits
//   replace|<file>|<UUID>|<UUID>                       unregisters the first key, registers the second
namespace {

constexpr char kChildTask[] = "PROVHUB_STORAGE_CHILD";

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

std::string NumberedUuid(const std::string& prefix, unsigned n) {
  char text[40];
  std::snprintf(text, sizeof text, "%s-0000-0000-0000-%012X", prefix.c_str(), n);
  return text;
}

class ChildProcess {
 public:
  explicit ChildProcess(const std::string& task) {
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=StorageChild.Run";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    SetEnvironmentVariableA(kChildTask, task.c_str());
    if (CreateProcessW(exe, &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
      CloseHandle(pi.hThread);
      process_ = pi.hProcess;
    }
    SetEnvironmentVariableA(kChildTask, nullptr);
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (!process_) return;
    Kill();
    CloseHandle(process_);
  }
  bool Started() const { return process_ != nullptr; }
  // The exit code, or STILL_ACTIVE when it has not ended within the wait.
  DWORD Wait(DWORD ms) {
    if (WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(process_, &code);
    return code;
  }
  void Kill() {
    TerminateProcess(process_, 99);
    WaitForSingleObject(process_, 30000);
  }

 private:
  HANDLE process_ = nullptr;
};

uint32_t RegisterUnderSmk(PersistentStorage& store, FakeStorageContext& context, const std::string& uuid) {
  auto key = context.AppKey(KeyBlob(1, {0x01, 0x02}));
  const uint32_t rc = store.RegisterKey(key->Unknown(), 1, Uuid(uuid), 1, Uuid(kSmk));
  context.appKeys.clear();
  return rc;
}

size_t CountKeys(const fs::path& file) {
  vaultcore::KeyRegistrationFile reader(file.string(),
                                        vaultcore::MakeRegistrationLock(file.string(), vaultcore::kRegistrationLockWait,
                                                                        vaultcore::LockUsers::kOwnerOnly),
                                        vaultcore::kUserRegistrationFormat);
  std::vector<RegisteredKey> keys;
  return reader.Enumerate(keys) == 0 ? keys.size() : 0;
}

}  // namespace

TEST(StorageChild, Run) {
  char task[2048] = {};
  const DWORD n = GetEnvironmentVariableA(kChildTask, task, sizeof task);
  if (n == 0 || n >= sizeof task) GTEST_SKIP() << "run by the process tests only";
  const std::vector<std::string> args = Split(task, '|');
  ASSERT_GE(args.size(), 3u);
  const fs::path file = args[1];
  if (args[0] == "hold") {
    ASSERT_EQ(args.size(), 4u);
    const DWORD share = static_cast<DWORD>(std::stoul(args[3]));
    HANDLE held = CreateFileW(file.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, args[2].c_str());
    ASSERT_NE(ready, nullptr);
    SetEvent(ready);
    Sleep(INFINITE);  // until the test ends it
  }
  auto user = provhub::OpenKeyDatabase(file.wstring());
  ASSERT_TRUE(user);
  FakeStorageContext context;
  PersistentStorage store(context, user.get());
  if (args[0] == "replace") {
    ASSERT_EQ(args.size(), 4u);
    comkit::ComPtr<IUnknown> dropped;
    ASSERT_EQ(store.UnregisterKey(1, Uuid(args[2]), dropped), 0u);
    ASSERT_EQ(RegisterUnderSmk(store, context, args[3]), 0u);
    return;
  }
  ASSERT_EQ(args[0], "register");
  ASSERT_EQ(args.size(), 4u);
  const unsigned count = static_cast<unsigned>(std::stoul(args[3]));
  for (unsigned i = 0; count == 0 || i < count; ++i) {
    ASSERT_EQ(RegisterUnderSmk(store, context, NumberedUuid(args[2], i)), 0u) << i;
  }
}

TEST_F(Storage, TwoProcessesRegisterFiftyKeysEachAtOnce) {
  ChildProcess one("register|" + file.string() + "|11111111|50");
  ChildProcess two("register|" + file.string() + "|22222222|50");
  ASSERT_TRUE(one.Started() && two.Started());
  EXPECT_EQ(one.Wait(240000), 0u);
  EXPECT_EQ(two.Wait(240000), 0u);
  std::vector<RegisteredKey> keys;
  ASSERT_EQ(user->Enumerate(keys), 0u);
  std::set<std::string> uuids;
  for (const auto& k : keys) uuids.insert(Text(k.keyUUID));
  EXPECT_EQ(keys.size(), 100u);
  for (unsigned i = 0; i < 50; ++i) {
    EXPECT_EQ(uuids.count(NumberedUuid("11111111", i)), 1u) << i;
    EXPECT_EQ(uuids.count(NumberedUuid("22222222", i)), 1u) << i;
  }
}

// A store keeps a registration file that has not been written for a while, reading it no more;
// a registration another process replaces is seen by its next lookup all the same, also when the
// file keeps its size and time stamp (one key's registration replaced by another's of the same
// length, and the old time given back).
TEST_F(Storage, AnotherProcessesChangeIsSeenByAStoreKeepingTheFileUnread) {
  const std::string first = NumberedUuid("55555555", 1), second = NumberedUuid("55555555", 2);
  {
    PersistentStorage store = Store();
    ASSERT_EQ(RegisterUnderSmk(store, context, first), 0u);
  }
  const fs::file_time_type old = fs::last_write_time(file) - std::chrono::hours(1);
  fs::last_write_time(file, old);
  const std::string before = ReadText(file);
  comkit::ComPtr<IUnknown> key;
  ASSERT_EQ(Store().GetKeyByUUID(1, Uuid(first), key), 0u);
  const size_t reads = user->ReadsForTesting();
  ASSERT_EQ(Store().GetKeyByUUID(1, Uuid(first), key), 0u);
  ASSERT_EQ(user->ReadsForTesting(), reads) << "the store reads the unchanged file still";
  context.keys.clear();

  ChildProcess writer("replace|" + file.string() + "|" + first + "|" + second);
  ASSERT_TRUE(writer.Started());
  ASSERT_EQ(writer.Wait(120000), 0u);
  fs::last_write_time(file, old);
  ASSERT_EQ(ReadText(file).size(), before.size());
  ASSERT_NE(ReadText(file), before);
  EXPECT_EQ(Store().GetKeyByUUID(1, Uuid(first), key), tcm::TSP_E_PS_KEY_NOTFOUND);
  EXPECT_EQ(Store().GetKeyByUUID(1, Uuid(second), key), 0u);
  context.keys.clear();
}

// Killed at any point of a registration, a writer leaves the file whole (the backup is removed
// first, so the file must parse by itself), and its lock is taken over by the next writer.
TEST_F(Storage, ProcessKilledWhileRegisteringLeavesAFileThatParses) {
  const fs::path backup = dir / "Provstore" / "TSPReg.bak";
  size_t before = 0;
  for (unsigned round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ChildProcess writer("register|" + file.string() + "|3333333" + std::to_string(round) + "|0");
    ASSERT_TRUE(writer.Started());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (CountKeys(file) < before + 3 + round && std::chrono::steady_clock::now() < deadline) Sleep(5);
    writer.Kill();
    std::error_code ec;
    fs::remove(backup, ec);
    const size_t after = CountKeys(file);
    EXPECT_GE(after, before + 3 + round) << "the file parses by itself and keeps what was written";
    before = after;
    PersistentStorage store = Store();
    ASSERT_EQ(RegisterUnderSmk(store, context, NumberedUuid("4444444" + std::to_string(round), 0)), 0u)
        << "the next writer takes the lock over";
    ++before;
    for (const auto& entry : fs::directory_iterator(dir / "Provstore"))
      EXPECT_NE(entry.path().extension(), ".tmp") << entry.path() << ": left behind";
  }
}

// While another process holds the file open so that it cannot be read (no sharing at all, or
// sharing writes and deletion but not reads), nothing reads it and nothing replaces or truncates
// it: neither the creation at a context's construction nor a registration.
TEST_F(Storage, FileHeldExclusivelyByAnotherProcessIsNeverReplaced) {
  for (DWORD share : {DWORD{0}, DWORD{FILE_SHARE_WRITE | FILE_SHARE_DELETE}}) {
    SCOPED_TRACE(share);
    HoldAndCheck(share);
  }
}

void Storage::HoldAndCheck(DWORD share) {
  const Bytes blob = KeyBlob(1, {0x01});
  if (CountKeys(file) == 0) {
    ASSERT_EQ(Register(kA, 1, kSmk, 1, blob), 0u);
  }
  const std::string text = ReadText(file);
  const std::string backup = ReadText(dir / "Provstore" / "TSPReg.bak");
  const std::string eventName = "provhub-storage-held-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(share);
  HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
  ASSERT_NE(ready, nullptr);
  {
    ChildProcess holder("hold|" + file.string() + "|" + eventName + "|" + std::to_string(share));
    ASSERT_TRUE(holder.Started());
    ASSERT_EQ(WaitForSingleObject(ready, 60000), WAIT_OBJECT_0);

    auto second = provhub::OpenKeyDatabase(file.wstring());  // another context constructed
    ASSERT_TRUE(second);
    PersistentStorage other(context, second.get());
    EXPECT_EQ(Register(kB, 1, kSmk, 1, blob), tcm::TSP_E_FAIL);
    KeyInfoList list;
    EXPECT_EQ(other.GetRegisteredKeysByUUID(1, nullptr, list), tcm::TSP_E_INTERNAL_ERROR);
    comkit::ComPtr<IUnknown> key;
    EXPECT_NE(other.UnregisterKey(1, Uuid(kA), key), 0u);
  }
  CloseHandle(ready);
  EXPECT_EQ(ReadText(file), text);
  EXPECT_EQ(ReadText(dir / "Provstore" / "TSPReg.bak"), backup);
  EXPECT_EQ(CountKeys(file), 1u);
}
