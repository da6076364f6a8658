#include "vaultcore/keyreg.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "tcm/result_codes.h"
#include "vaultcore/serialize.h"
#include "vaultcore/taskmem.h"
#include "vaultcore/xml.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#endif

namespace vaultcore {

namespace {

constexpr const char* kRootName = "TCSREGISTER";
constexpr const char* kKeyName = "KEY";
constexpr const char* kItemName = "ITEM";
constexpr uint32_t kSystemStorage = 2;
constexpr int kKeyStructure = 1;  // CSerialize code of a key blob

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool RemoveFile(const FilePath& path) {
#ifdef _WIN32
  return _wremove(path.native().c_str()) == 0;
#else
  return std::remove(path.native().c_str()) == 0;
#endif
}

// The whole file, or false when it cannot be opened or is larger than the XML reader takes.
bool ReadWholeFile(const std::string& path, std::string& out) {
  FileHandle f = OpenFile(FilePath(path), "rb");
  if (!f) return false;
  std::string bytes;
  char buf[8192];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    bytes.append(buf, n);
    if (bytes.size() > CXML::kMaxFileSize) break;  // reads as not parsing
  }
  out = std::move(bytes);
  return true;
}

bool WriteAll(std::FILE* file, const std::string& bytes) {
  return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

bool FlushToDisk(std::FILE* file) {
  if (std::fflush(file) != 0) return false;
#ifdef _WIN32
  return _commit(_fileno(file)) == 0;
#else
  return fsync(fileno(file)) == 0;
#endif
}

uint32_t ParseUintText(const std::string& s) { return static_cast<uint32_t>(std::strtoul(s.c_str(), nullptr, 10)); }

bool IsItem(const CXML* e) { return e && e->GetName() == kItemName; }

std::string KeyUuidText(const CXML& item) { return Upper(item.GetAttributeValueNoCase("keyUUID")); }
std::string ParentUuidText(const CXML& item) { return Upper(item.GetAttributeValueNoCase("parentKeyUUID")); }

uint32_t ItemToKey(const CXML& item, RegisteredKey& out) {
  RegisteredKey k;
  if (!UuidFromText(item.GetAttributeValueNoCase("keyUUID"), k.keyUUID) ||
      !UuidFromText(item.GetAttributeValueNoCase("parentKeyUUID"), k.parentKeyUUID) ||
      !item.GetAttributeHex("keyInfo", k.keyInfo) || !item.GetAttributeHex("vendorData", k.vendorData)) {
    return tcm::TCS_E_INTERNAL_ERROR;
  }
  k.persistentStorageType = ParseUintText(item.GetAttributeValue("persistentStorageType"));
  k.persistentStorageTypeParent = ParseUintText(item.GetAttributeValue("persistentStorageTypeParent"));
  out = std::move(k);
  return tcm::TCS_SUCCESS;
}

std::unique_ptr<CXML> MakeItem(const tdTSM_UUID& parent, const tdTSM_UUID& key, const tcm::Bytes& keyInfo,
                               const tcm::Bytes& vendorData) {
  auto item = std::make_unique<CXML>(kItemName);
  item->SetAttributeHex("keyInfo", static_cast<uint32_t>(keyInfo.size()), keyInfo.data());
  item->SetAttribute("keyUUID", UuidToText(key));
  item->SetAttribute("parentKeyUUID", UuidToText(parent));
  item->SetAttributeInt("persistentStorageType", kSystemStorage);
  item->SetAttributeInt("persistentStorageTypeParent", kSystemStorage);
  item->SetAttributeHex("vendorData", static_cast<uint32_t>(vendorData.size()), vendorData.data());
  return item;
}

#ifdef _WIN32
class EventLock : public RegistrationLock {
 public:
  EventLock() : event_(CreateEventW(nullptr, FALSE, TRUE, L"TCSKeyDBEventHandle")) {}
  ~EventLock() override {
    if (event_) CloseHandle(event_);
  }
  bool Acquire() override {
    if (!event_) return false;
    // A holder that died never sets the event again: after the wait the change goes ahead.
    WaitForSingleObject(event_, kWaitMs);
    return true;
  }
  void Release() override {
    if (event_) SetEvent(event_);
  }

 private:
  static constexpr DWORD kWaitMs = 5000;
  HANDLE event_;
};
#else
class FlockLock : public RegistrationLock {
 public:
  explicit FlockLock(std::string path) : path_(std::move(path)) {}
  ~FlockLock() override {
    if (fd_ >= 0) close(fd_);
  }
  bool Acquire() override {
    // Opened on first use: the folder may only exist once the file has been created.
    if (fd_ < 0) fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) return false;
    int rc = 0;
    while ((rc = flock(fd_, LOCK_EX)) != 0 && errno == EINTR) {
    }
    return rc == 0;
  }
  void Release() override {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }

 private:
  std::string path_;
  int fd_ = -1;
};
#endif

class LockHolder {
 public:
  explicit LockHolder(RegistrationLock* lock) : lock_(lock), held_(lock && lock->Acquire()) {}
  ~LockHolder() {
    if (held_) lock_->Release();
  }
  bool held() const { return held_; }

 private:
  RegistrationLock* lock_;
  bool held_;
};

}  // namespace

// ---- UUIDs -------------------------------------------------------------------------------------

std::string UuidToText(const tdTSM_UUID& u) {
  char text[37];
  std::snprintf(text, sizeof text, "%.8X-%.4X-%.4X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X", unsigned(u.ulTimeLow),
                unsigned(u.usTimeMid), unsigned(u.usTimeHigh), unsigned(u.bClockSeqHigh), unsigned(u.bClockSeqLow),
                unsigned(u.rgbNode[0]), unsigned(u.rgbNode[1]), unsigned(u.rgbNode[2]), unsigned(u.rgbNode[3]),
                unsigned(u.rgbNode[4]), unsigned(u.rgbNode[5]));
  return text;
}

bool UuidFromText(const std::string& text, tdTSM_UUID& uuid) {
  if (text.size() != 36) return false;
  uint8_t bytes[16];
  size_t n = 0;
  for (size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    auto hex = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = hex(text[i]), lo = hex(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes[n++] = static_cast<uint8_t>(hi << 4 | lo);
    i += 2;
  }
  tdTSM_UUID u{};
  u.ulTimeLow = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
  u.usTimeMid = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  u.usTimeHigh = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  u.bClockSeqHigh = bytes[8];
  u.bClockSeqLow = bytes[9];
  std::memcpy(u.rgbNode, bytes + 10, 6);
  uuid = u;
  return true;
}

bool UuidEqual(const tdTSM_UUID& a, const tdTSM_UUID& b) { return UuidToText(a) == UuidToText(b); }

tdTSM_UUID SmkUuid() {
  tdTSM_UUID u{};
  u.rgbNode[5] = 1;
  return u;
}

uint32_t ToKeyInfo(const RegisteredKey& key, tdTSM_KM_KEYINFO& out) {
  CSerialize serializer;
  void* record = nullptr;
  if (key.keyInfo.empty() ||
      !serializer.Deserialize(kKeyStructure, static_cast<uint32_t>(key.keyInfo.size()), key.keyInfo.data(), &record,
                              true) ||
      !record) {
    return tcm::TCS_E_INTERNAL_ERROR;
  }
  const uint8_t authDataUsage = static_cast<tdTCM_KEY*>(record)->authDataUsage;
  serializer.FreeStruct(kKeyStructure, record);

  uint8_t* vendor = nullptr;
  if (!key.vendorData.empty()) {
    vendor = static_cast<uint8_t*>(TaskMemAlloc(key.vendorData.size() + 1));
    if (!vendor) return tcm::TCS_E_OUTOFMEMORY;
    std::memcpy(vendor, key.vendorData.data(), key.vendorData.size());
  }
  tdTSM_KM_KEYINFO info{};
  info.keyUUID = key.keyUUID;
  info.parentKeyUUID = key.parentKeyUUID;
  info.bAuthDataUsage = authDataUsage;
  info.persistentStorageType = key.persistentStorageType;
  info.persistentStorageTypeParent = key.persistentStorageTypeParent;
  info.fIsLoaded = 0;
  info.ulVendorDataLength = static_cast<uint32_t>(key.vendorData.size());
  info.rgbVendorData = vendor;
  out = info;
  return tcm::TCS_SUCCESS;
}

// ---- platform bits -----------------------------------------------------------------------------

std::unique_ptr<RegistrationLock> MakeRegistrationLock(const std::string& registrationFile) {
#ifdef _WIN32
  (void)registrationFile;
  return std::make_unique<EventLock>();
#else
  return std::make_unique<FlockLock>(registrationFile + ".lock");
#endif
}

bool ReplaceFileAtomically(const FilePath& from, const FilePath& to) {
#ifdef _WIN32
  return MoveFileExW(from.native().c_str(), to.native().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
  return std::rename(from.native().c_str(), to.native().c_str()) == 0;
#endif
}

// ---- the file ----------------------------------------------------------------------------------

struct KeyRegistrationFile::Document {
  std::unique_ptr<CXML> key;  // the KEY element
  std::string mainBytes;      // the file as read
  bool mainParsed = false;
  bool fromBackup = false;
  bool damaged = false;  // neither the file nor its backup parsed

  std::vector<CXML*> Items() const {
    std::vector<CXML*> items;
    for (int i = 0; i < key->GetChildCount(); ++i) {
      if (IsItem(key->GetChild(i))) items.push_back(key->GetChild(i));
    }
    return items;
  }
  CXML* Find(const tdTSM_UUID& uuid) const {
    const std::string text = UuidToText(uuid);
    for (CXML* item : Items()) {
      if (KeyUuidText(*item) == text) return item;
    }
    return nullptr;
  }
};

KeyRegistrationFile::KeyRegistrationFile(std::string path)
    : KeyRegistrationFile(path, MakeRegistrationLock(path)) {}

KeyRegistrationFile::KeyRegistrationFile(std::string path, std::unique_ptr<RegistrationLock> lock)
    : path_(std::move(path)), lock_(std::move(lock)), write_(WriteAll) {}

KeyRegistrationFile::~KeyRegistrationFile() = default;

std::string KeyRegistrationFile::BackupPath() const {
  const std::string ext = ".dat";
  if (path_.size() >= ext.size() && Upper(path_.substr(path_.size() - ext.size())) == ".DAT") {
    return path_.substr(0, path_.size() - ext.size()) + ".bak";
  }
  return path_ + ".bak";
}

uint32_t KeyRegistrationFile::Read(Document& doc) const {
  if (!ReadWholeFile(path_, doc.mainBytes)) return tcm::TCS_E_FAIL;
  doc.key = std::make_unique<CXML>(kKeyName);
  if (doc.key->LoadFromBuffer(doc.mainBytes.data(), doc.mainBytes.size(), kKeyName)) {
    doc.mainParsed = true;
    return tcm::TCS_SUCCESS;
  }
  std::string backup;
  auto fromBackup = std::make_unique<CXML>(kKeyName);
  if (ReadWholeFile(BackupPath(), backup) && fromBackup->LoadFromBuffer(backup.data(), backup.size(), kKeyName)) {
    doc.key = std::move(fromBackup);
    doc.fromBackup = true;
    return tcm::TCS_SUCCESS;
  }
  doc.key = std::make_unique<CXML>(kKeyName);  // reads as holding no keys
  doc.damaged = true;
  return tcm::TCS_SUCCESS;
}

bool KeyRegistrationFile::WriteAtomically(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".tmp";
  bool ok = false;
  {
    FileHandle f = OpenFile(FilePath(temp), "wb");
    if (!f) return false;
    ok = write_(f.get(), bytes) && FlushToDisk(f.get());
    ok = (std::fclose(f.release()) == 0) && ok;
  }
  if (ok) ok = ReplaceFileAtomically(FilePath(temp), FilePath(path));
  if (!ok) RemoveFile(FilePath(temp));
  return ok;
}

uint32_t KeyRegistrationFile::Write(Document& doc) {
  CXML root(kRootName);
  doc.key->SetName(kKeyName);
  root.AddChild(std::move(doc.key));
  std::string bytes;
  if (!root.SaveToBuffer(bytes)) return tcm::TCS_E_FAIL;
  return WriteAtomically(path_, bytes) ? tcm::TCS_SUCCESS : tcm::TCS_E_FAIL;
}

uint32_t KeyRegistrationFile::Modify(const std::function<uint32_t(Document&)>& change) {
  LockHolder lock(lock_.get());
  if (!lock.held()) return tcm::TCS_E_FAIL;
  Document doc;
  uint32_t rc = Read(doc);
  if (rc != tcm::TCS_SUCCESS) return rc;
  rc = change(doc);
  if (rc != tcm::TCS_SUCCESS) return rc;
  if (doc.mainParsed) {
    WriteAtomically(BackupPath(), doc.mainBytes);  // a failed backup does not stop the change
  } else if (doc.damaged && !WriteAtomically(path_ + ".damaged", doc.mainBytes)) {
    return tcm::TCS_E_FAIL;  // a damaged file is kept aside before it is replaced
  }
  return Write(doc);
}

uint32_t KeyRegistrationFile::EnsureExists() {
  if (OpenFile(FilePath(path_), "rb")) return tcm::TCS_SUCCESS;
  LockHolder lock(lock_.get());
  if (OpenFile(FilePath(path_), "rb")) return tcm::TCS_SUCCESS;  // another process was first
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(FilePath(path_).native()).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);  // failure shows at the write
  Document doc;
  doc.key = std::make_unique<CXML>(kKeyName);
  return Write(doc);
}

uint32_t KeyRegistrationFile::Register(const tdTSM_UUID& parentUUID, const tdTSM_UUID& keyUUID,
                                       const tcm::Bytes& keyInfo, const tcm::Bytes& vendorData) {
  if (UuidEqual(parentUUID, keyUUID)) return tcm::TCS_E_BAD_PARAMETER;
  return Modify([&](Document& doc) -> uint32_t {
    if (doc.Find(keyUUID)) return tcm::TCS_E_PS_KEY_EXISTS;
    doc.key->AddChild(MakeItem(parentUUID, keyUUID, keyInfo, vendorData));
    return tcm::TCS_SUCCESS;
  });
}

uint32_t KeyRegistrationFile::Unregister(const tdTSM_UUID& keyUUID) {
  const std::string text = UuidToText(keyUUID);
  return Modify([&](Document& doc) -> uint32_t {
    int match = -1;
    for (int i = 0; i < doc.key->GetChildCount(); ++i) {
      const CXML* item = doc.key->GetChild(i);
      if (!IsItem(item)) continue;
      if (ParentUuidText(*item) == text) return tcm::TCS_E_PS_BAD_KEY_STATE;
      if (KeyUuidText(*item) == text) match = i;
    }
    if (match < 0) return tcm::TCS_E_PS_KEY_NOTFOUND;
    doc.key->RemoveChild(match);
    return tcm::TCS_SUCCESS;
  });
}

uint32_t KeyRegistrationFile::Get(const tdTSM_UUID& keyUUID, RegisteredKey& out) const {
  Document doc;
  uint32_t rc = Read(doc);
  if (rc != tcm::TCS_SUCCESS) return rc;
  const CXML* item = doc.Find(keyUUID);
  return item ? ItemToKey(*item, out) : tcm::TCS_E_PS_KEY_NOTFOUND;
}

uint32_t KeyRegistrationFile::Enumerate(std::vector<RegisteredKey>& out) const {
  Document doc;
  uint32_t rc = Read(doc);
  if (rc != tcm::TCS_SUCCESS) return rc;
  std::vector<RegisteredKey> keys;
  for (const CXML* item : doc.Items()) {
    RegisteredKey k;
    rc = ItemToKey(*item, k);
    if (rc != tcm::TCS_SUCCESS) return rc;
    keys.push_back(std::move(k));
  }
  out = std::move(keys);
  return tcm::TCS_SUCCESS;
}

uint32_t KeyRegistrationFile::ParentChain(const tdTSM_UUID& keyUUID, std::vector<RegisteredKey>& out) const {
  Document doc;
  uint32_t rc = Read(doc);
  if (rc != tcm::TCS_SUCCESS) return rc;
  const size_t bound = doc.Items().size();  // a chain longer than this must go round in a circle
  std::vector<RegisteredKey> chain;
  const tdTSM_UUID smk = SmkUuid();
  tdTSM_UUID next = keyUUID;
  while (!UuidEqual(next, smk)) {
    const CXML* item = doc.Find(next);
    if (!item) return tcm::TCS_E_PS_KEY_NOTFOUND;
    if (chain.size() == bound) return tcm::TCS_E_INTERNAL_ERROR;
    RegisteredKey k;
    rc = ItemToKey(*item, k);
    if (rc != tcm::TCS_SUCCESS) return rc;
    next = k.parentKeyUUID;
    chain.push_back(std::move(k));
  }
  out = std::move(chain);
  return tcm::TCS_SUCCESS;
}

uint32_t KeyRegistrationFile::FindByPublicInfo(uint32_t algorithmID, const tcm::Bytes& publicKey,
                                               tcm::Bytes& keyInfo) const {
  std::vector<RegisteredKey> keys;
  uint32_t rc = Enumerate(keys);
  if (rc != tcm::TCS_SUCCESS) return rc;
  CSerialize serializer;
  for (const RegisteredKey& k : keys) {
    void* record = nullptr;
    if (k.keyInfo.empty() ||
        !serializer.Deserialize(kKeyStructure, static_cast<uint32_t>(k.keyInfo.size()), k.keyInfo.data(), &record,
                                true) ||
        !record) {
      continue;
    }
    const auto* key = static_cast<const tdTCM_KEY*>(record);
    const bool match = key->algorithmParms.algorithmID == algorithmID && key->pubKey.keyLength == publicKey.size() &&
                       (publicKey.empty() || std::memcmp(key->pubKey.key, publicKey.data(), publicKey.size()) == 0);
    serializer.FreeStruct(kKeyStructure, record);
    if (match) {
      keyInfo = k.keyInfo;
      return tcm::TCS_SUCCESS;
    }
  }
  return tcm::TCS_E_PS_KEY_NOTFOUND;
}

}  // namespace vaultcore
