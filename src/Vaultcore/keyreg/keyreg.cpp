#include "vaultcore/keyreg.h"
#include "vaultcore/keyreg_info.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "tcm/result_codes.h"
#include "vaultcore/serialize.h"
#include "vaultcore/taskmem.h"
#include "vaultcore/xml.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#endif

namespace vaultcore {

const RegistrationFormat kMachineRegistrationFormat{"TCSREGISTER"};
const RegistrationFormat kUserRegistrationFormat{"TSPREGISTER"};

namespace {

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

// Reads a file in pieces into `out`: `sizeGuess` bytes and one more first (the size is only a
// guess: the file may grow or shrink while it is read; below 0 when unknown), then in chunks
// until a read comes back short, or the file has run past what the XML reader takes. `read(buffer,
// want)` gives the number of bytes read, or a negative number on an error.
template <typename Read>
bool ReadInPieces(long long sizeGuess, Read&& read, std::string& out) {
  constexpr size_t kChunk = 8192;
  size_t want =
      sizeGuess >= 0 ? static_cast<size_t>(std::min<unsigned long long>(sizeGuess, CXML::kMaxFileSize)) + 1 : kChunk;
  out.clear();
  for (;;) {
    const size_t have = out.size();
    out.resize(have + want);
    const long long n = read(&out[have], want);
    out.resize(have + (n > 0 ? static_cast<size_t>(n) : 0));
    if (n < 0) return false;
    if (static_cast<size_t>(n) < want || out.size() > CXML::kMaxFileSize) return true;
    want = kChunk;
  }
}

// A file's size and last-write time: with the file's change count, what tells a store that the
// file it keeps is still the one on disk without reading it (see CacheUnchanged).
struct FileStamp {
  unsigned long long size = 0;
  long long writeTime = 0;  // in the platform's own units (kTimeUnitsPerSecond)
  bool operator==(const FileStamp& o) const { return size == o.size && writeTime == o.writeTime; }
  bool operator!=(const FileStamp& o) const { return !(*this == o); }
};

// How long after its last write a file's time stamp is trusted to tell later writes apart: more
// than the coarsest time stamp of the file systems a profile may live on (two seconds on FAT),
// with room for the file system's clock lagging the system's.
constexpr long long kSettledSeconds = 3;
// How often a store that keeps the file unread looks at the file's stamp: the stamp only guards
// against writers that do not count their changes (an edit by hand), and looking at it costs
// about as much under Wine as the rest of a lookup.
constexpr std::chrono::seconds kStampLookInterval{1};

#ifdef _WIN32
constexpr long long kTimeUnitsPerSecond = 10000000;  // FILETIME's 100 ns

long long FileTimeValue(const FILETIME& t) {
  return static_cast<long long>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

FileStamp StampOf(DWORD sizeHigh, DWORD sizeLow, const FILETIME& written) {
  FileStamp s;
  s.size = (static_cast<unsigned long long>(sizeHigh) << 32) | sizeLow;
  s.writeTime = FileTimeValue(written);
  return s;
}

// The stamp of the file of that name, read without opening it.
bool StampOfPath(const FilePath& path, FileStamp& out) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(path.native().c_str(), GetFileExInfoStandard, &data)) return false;
  out = StampOf(data.nFileSizeHigh, data.nFileSizeLow, data.ftLastWriteTime);
  return true;
}

long long TimeNow() {
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  return FileTimeValue(now);
}
#else
constexpr long long kTimeUnitsPerSecond = 1000000000;  // nanoseconds

FileStamp StampOf(const struct stat& st) {
  FileStamp s;
  s.size = static_cast<unsigned long long>(st.st_size);
  s.writeTime = static_cast<long long>(st.st_mtim.tv_sec) * kTimeUnitsPerSecond + st.st_mtim.tv_nsec;
  return s;
}

bool StampOfPath(const FilePath& path, FileStamp& out) {
  struct stat st {};
  if (stat(path.native().c_str(), &st) != 0) return false;
  out = StampOf(st);
  return true;
}

long long TimeNow() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec) * kTimeUnitsPerSecond + now.tv_nsec;
}
#endif

// Whether a file last written at `writeTime` is old enough that any later write gives it another
// time stamp (a time stamp ahead of the clock is not).
bool Settled(long long writeTime) { return TimeNow() - writeTime >= kSettledSeconds * kTimeUnitsPerSecond; }

// The whole file into `out` (whose storage is reused, so a caller that reads the same file again
// and again into one buffer does not allocate it anew each time), or false when it cannot be
// opened or read. A file larger than the XML reader takes is read only a little past that limit
// (it reads as not parsing). `stamp`, when given, is the open file's stamp, taken before its bytes
// are read (so a change while it is read leaves the stamp older than the bytes, never newer), or
// none when it cannot be had.
#ifdef _WIN32
// Read with the file system's own calls: the store reads the whole file on every lookup that
// cannot trust its kept form, and under Wine the C library's stream (an open, two seeks, buffered
// reads) costs about a third more per read of a small file than these calls. Opened with the
// sharing the C library gives a file opened for reading (read and write), so writers meet the same
// reader as before.
bool ReadWholeFile(const FilePath& name, std::string& out, std::optional<FileStamp>* stamp = nullptr) {
  if (name.empty() || name.native().find(L'\0') != std::wstring::npos) return false;
  const HANDLE f = CreateFileW(name.native().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  struct Closer {
    HANDLE h;
    ~Closer() { CloseHandle(h); }
  } closer{f};
  LARGE_INTEGER size{};
  const bool sized = GetFileSizeEx(f, &size) != 0;
  FILETIME written{};
  if (stamp) {
    *stamp = std::nullopt;
    if (sized && GetFileTime(f, nullptr, nullptr, &written))
      *stamp = StampOf(static_cast<DWORD>(size.QuadPart >> 32), static_cast<DWORD>(size.QuadPart), written);
  }
  return ReadInPieces(sized ? size.QuadPart : -1, [&](char* buffer, size_t want) -> long long {
    DWORD n = 0;
    return ReadFile(f, buffer, static_cast<DWORD>(want), &n, nullptr) ? n : -1;
  }, out);
}
#else
bool ReadWholeFile(const FilePath& name, std::string& out, std::optional<FileStamp>* stamp = nullptr) {
  FileHandle f = OpenFile(name, "rb");
  if (!f) return false;
  struct stat st {};
  const bool known = fstat(fileno(f.get()), &st) == 0;
  if (stamp) *stamp = known ? std::optional<FileStamp>(StampOf(st)) : std::nullopt;
  return ReadInPieces(known ? static_cast<long long>(st.st_size) : -1, [&](char* buffer, size_t want) -> long long {
    const size_t n = std::fread(buffer, 1, want, f.get());
    return std::ferror(f.get()) ? -1 : static_cast<long long>(n);
  }, out);
}
#endif

// The name of the tag text[begin..end] ('<' to '>'), cut as the XML reader cuts it: from the
// character behind '<' up to the first blank or control character, or up to the closing ">" or
// "/>".
std::string TagNameAt(const std::string& text, size_t begin, size_t end) {
  const size_t bodyEnd = (end > begin + 1 && text[end - 1] == '/') ? end - 1 : end;
  size_t i = begin + 1;
  while (i < bodyEnd && static_cast<unsigned char>(text[i]) > 0x20 && text[i] != 0x7F) ++i;
  return text.substr(begin + 1, i - begin - 1);
}

// How many start tags of a KEY element the text holds, its tags split as the XML reader splits
// them (a '>' inside double quotes does not end a tag).
size_t CountKeyStartTags(const std::string& text) {
  size_t count = 0;
  for (size_t pos = text.find('<'); pos != std::string::npos; pos = text.find('<', pos)) {
    bool quoted = false;
    size_t end = pos + 1;
    for (; end < text.size(); ++end) {
      if (text[end] == '"')
        quoted = !quoted;
      else if (text[end] == '>' && !quoted)
        break;
    }
    if (end >= text.size()) break;
    if (TagNameAt(text, pos, end) == kKeyName) ++count;
    pos = end + 1;
  }
  return count;
}

// The KEY element of a registration file's text. False when the text is not one the store can
// read and write back whole: it does not parse, or it has more than one KEY element (the items of
// a second one would be invisible and dropped by the next rewrite).
bool ParseRegistrationText(const std::string& text, std::unique_ptr<CXML>& key) {
  auto parsed = std::make_unique<CXML>(kKeyName);
  if (!parsed->LoadFromBuffer(text.data(), text.size(), kKeyName) || CountKeyStartTags(text) != 1) return false;
  key = std::move(parsed);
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

std::unique_ptr<CXML> MakeItem(const RegisteredKey& key) {
  auto item = std::make_unique<CXML>(kItemName);
  item->SetAttributeHex("keyInfo", static_cast<uint32_t>(key.keyInfo.size()), key.keyInfo.data());
  item->SetAttribute("keyUUID", UuidToText(key.keyUUID));
  item->SetAttribute("parentKeyUUID", UuidToText(key.parentKeyUUID));
  item->SetAttributeInt("persistentStorageType", static_cast<int>(key.persistentStorageType));
  item->SetAttributeInt("persistentStorageTypeParent", static_cast<int>(key.persistentStorageTypeParent));
  item->SetAttributeHex("vendorData", static_cast<uint32_t>(key.vendorData.size()), key.vendorData.data());
  return item;
}

// Takes a lock with `tryOnce` (giving Held, Busy or Failed), tried again with pauses growing from 1
// to 16 ms until `wait` has passed.
enum class LockTry { Held, Busy, Failed };
template <typename TryOnce>
bool AcquireWithin(std::chrono::milliseconds wait, TryOnce tryOnce) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (int pause = 1;; pause = std::min(pause * 2, 16)) {
    const LockTry t = tryOnce();
    if (t != LockTry::Busy) return t == LockTry::Held;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
  }
}

#ifdef _WIN32
// Security attributes of a descriptor given as text.
class SecurityAttributes {
 public:
  explicit SecurityAttributes(const std::wstring& sddl) {
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr))
      attributes_.lpSecurityDescriptor = sd_;
  }
  ~SecurityAttributes() {
    if (sd_) LocalFree(sd_);
  }
  SecurityAttributes(const SecurityAttributes&) = delete;
  SecurityAttributes& operator=(const SecurityAttributes&) = delete;
  bool valid() const { return sd_ != nullptr; }
  SECURITY_ATTRIBUTES* get() { return &attributes_; }
  PSECURITY_DESCRIPTOR descriptor() const { return sd_; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// The access list of the machine file lock's named objects: every signed-in account may use them,
// so that the service's account and a user's in-process writer share them. `everyone` is the
// access mask given to signed-in accounts.
class SharedAccess : public SecurityAttributes {
 public:
  explicit SharedAccess(const wchar_t* everyone)
      : SecurityAttributes(std::wstring(L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;") + everyone + L";;;AU)") {}
};

// The account the process runs as, as its SID and as text.
class ProcessAccount {
 public:
  ProcessAccount() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return;
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buffer_.resize(size);
    LPWSTR text = nullptr;
    if (size != 0 && GetTokenInformation(token, TokenUser, buffer_.data(), size, &size) &&
        ConvertSidToStringSidW(sid(), &text)) {
      text_ = text;
      LocalFree(text);
    }
    CloseHandle(token);
  }
  bool valid() const { return !text_.empty(); }
  PSID sid() const { return reinterpret_cast<const TOKEN_USER*>(buffer_.data())->User.Sid; }
  const std::wstring& text() const { return text_; }
  // The account itself, SYSTEM or the Administrators.
  bool Trusts(PSID other) const {
    return other && IsValidSid(other) &&
           (EqualSid(other, sid()) || IsWellKnownSid(other, WinLocalSystemSid) ||
            IsWellKnownSid(other, WinBuiltinAdministratorsSid));
  }

 private:
  std::vector<BYTE> buffer_;
  std::wstring text_;
};

// Owned by the account, with full access for it, SYSTEM and the Administrators only (none
// inherited from the folder).
std::wstring OwnerOnlySddl(const ProcessAccount& account) {
  const std::wstring& me = account.text();
  return L"O:" + me + L"D:P(A;;FA;;;" + me + L")(A;;FA;;;SY)(A;;FA;;;BA)";
}

// Whether an open file is the account's own: owned by it (or SYSTEM or the Administrators), and
// reachable by no other account. A file of its own that lets others in gets the owner-only access
// list again; a file that another account owns is refused, whatever its access list.
bool IsOwnerOnlyFile(HANDLE file, const ProcessAccount& account) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                      &dacl, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  struct Freed {
    PSECURITY_DESCRIPTOR sd;
    ~Freed() { LocalFree(sd); }
  } freed{sd};
  if (!account.Trusts(owner)) return false;
  bool othersIn = dacl == nullptr;  // no access list: everyone may
  for (DWORD i = 0; dacl && i < dacl->AceCount && !othersIn; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      othersIn = true;  // a kind of entry not read here
      continue;
    }
    othersIn = !account.Trusts(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart);
  }
  if (!othersIn) return true;
  if (!EqualSid(owner, account.sid())) return false;
  SecurityAttributes own(OwnerOnlySddl(account));
  BOOL present = FALSE, defaulted = FALSE;
  PACL ownDacl = nullptr;
  return own.valid() && GetSecurityDescriptorDacl(own.descriptor(), &present, &ownDacl, &defaulted) && present &&
         SetSecurityInfo(file, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                         nullptr, nullptr, ownDacl, nullptr) == ERROR_SUCCESS;
}

// The lock's mutex (waited on and released by every account). Opened instead when it exists
// already with another access list.
HANDLE OpenLockMutex(const std::wstring& name) {
  SharedAccess access(L"0x00100001");  // SYNCHRONIZE | MUTEX_MODIFY_STATE
  HANDLE h = CreateMutexW(access.get(), FALSE, name.c_str());
  if (!h && GetLastError() == ERROR_ACCESS_DENIED) h = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
  return h;
}

// The change count: eight bytes of a named shared mapping, opened on first use and kept open
// for the life of the lock object.
class ChangeCountMapping {
 public:
  explicit ChangeCountMapping(std::wstring name) : name_(std::move(name)) {}
  ~ChangeCountMapping() {
    if (count_) UnmapViewOfFile(const_cast<LONG64*>(count_));
    if (mapping_) CloseHandle(mapping_);
  }
  ChangeCountMapping(const ChangeCountMapping&) = delete;
  ChangeCountMapping& operator=(const ChangeCountMapping&) = delete;

  bool Read(uint64_t& count) {
    if (Open() != State::Open) return false;
    count = static_cast<uint64_t>(InterlockedCompareExchange64(count_, 0, 0));
    return true;
  }
  bool Raise() {
    switch (Open()) {
      case State::Open:
        InterlockedIncrement64(count_);
        return true;
      case State::Absent:  // exists nowhere, so no store keeps the file against it
        return true;
      default:
        return false;
    }
  }

 private:
  enum class State { Open, Absent, Failed };
  State Open() {
    if (count_) return State::Open;
    constexpr DWORD kSize = sizeof(LONG64);
    SharedAccess access(L"0x00000007");  // SECTION_QUERY | SECTION_MAP_WRITE | SECTION_MAP_READ
    // Creating a named object in the global namespace takes a privilege that a user's session
    // may lack: such a process opens the mapping that another made, if there is one.
    HANDLE h = CreateFileMappingW(INVALID_HANDLE_VALUE, access.get(), PAGE_READWRITE, 0, kSize, name_.c_str());
    if (!h && GetLastError() == ERROR_ACCESS_DENIED) h = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name_.c_str());
    if (!h) return GetLastError() == ERROR_FILE_NOT_FOUND ? State::Absent : State::Failed;
    void* view = MapViewOfFile(h, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kSize);
    if (!view) {
      CloseHandle(h);
      return State::Failed;
    }
    mapping_ = h;
    count_ = static_cast<volatile LONG64*>(view);  // a new mapping starts at zero
    return State::Open;
  }

  std::wstring name_;
  HANDLE mapping_ = nullptr;
  volatile LONG64* count_ = nullptr;
};

class MutexLock : public RegistrationLock {
 public:
  MutexLock(const std::string& registrationFile, std::chrono::milliseconds wait)
      : mutex_(OpenLockMutex(RegistrationLockName(registrationFile))),
        wait_(wait),
        changes_(RegistrationChangeCountName(registrationFile)) {}
  ~MutexLock() override {
    if (mutex_) CloseHandle(mutex_);
  }
  bool Acquire() override {
    if (!mutex_) return false;
    const auto ms = std::clamp<int64_t>(wait_.count(), 0, INFINITE - 1);
    const DWORD r = WaitForSingleObject(mutex_, static_cast<DWORD>(ms));
    // WAIT_ABANDONED: the holder ended without releasing it. Every write replaces the file in one
    // step, so the file is whole and the lock is simply ours now.
    return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
  }
  void Release() override {
    if (mutex_) ReleaseMutex(mutex_);
  }
  bool ReadChangeCount(uint64_t& count) override { return changes_.Read(count); }
  bool CountChange() override { return changes_.Raise(); }

 private:
  HANDLE mutex_;
  std::chrono::milliseconds wait_;
  ChangeCountMapping changes_;
};

// The lock of a user's own file: one byte of the lock file "<file>.lock" beside it, locked, and the
// change count the lock file's first eight bytes, mapped (every process that maps the file sees
// the same bytes). Only the file leads to them: no named object exists that another account could
// hold, make first or change. The lock file is made with an access list of the account, SYSTEM and
// the Administrators, and one that another account owns is refused (every change is then refused:
// only someone who may write into the user's folder can have made it). A lock whose holder ended
// is free again (the system drops the locks of a closed file).
class OwnerFileLock : public RegistrationLock {
 public:
  OwnerFileLock(const std::string& registrationFile, std::chrono::milliseconds wait)
      : path_(FilePath(registrationFile + ".lock").native()), wait_(wait) {}
  ~OwnerFileLock() override {
    if (count_) UnmapViewOfFile(const_cast<LONG64*>(count_));
    if (mapping_) CloseHandle(mapping_);
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
  }
  bool Acquire() override {
    if (!OpenLockFile()) return false;
    return AcquireWithin(wait_, [&] {
      OVERLAPPED at{};
      at.Offset = kLockByte;
      if (LockFileEx(file_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return LockTry::Held;
      return GetLastError() == ERROR_LOCK_VIOLATION ? LockTry::Busy : LockTry::Failed;
    });
  }
  void Release() override {
    OVERLAPPED at{};
    at.Offset = kLockByte;
    if (file_ != INVALID_HANDLE_VALUE) UnlockFileEx(file_, 0, 1, 0, &at);
  }
  bool ReadChangeCount(uint64_t& count) override {
    if (!MapCount()) return false;
    count = static_cast<uint64_t>(InterlockedCompareExchange64(count_, 0, 0));
    return true;
  }
  bool CountChange() override {
    if (!MapCount()) return false;
    InterlockedIncrement64(count_);
    return true;
  }

 private:
  static constexpr DWORD kLockByte = sizeof(LONG64);  // the byte behind the count: never read or written

  // Opened on first use: the folder may only exist once the file has been created.
  bool OpenLockFile() {
    if (file_ != INVALID_HANDLE_VALUE) return true;
    const ProcessAccount account;
    if (!account.valid()) return false;
    SecurityAttributes access(OwnerOnlySddl(account));
    if (!access.valid()) return false;
    const HANDLE f = CreateFileW(path_.c_str(), GENERIC_READ | GENERIC_WRITE | READ_CONTROL | WRITE_DAC,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, access.get(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    if (!IsOwnerOnlyFile(f, account)) {
      CloseHandle(f);
      return false;
    }
    file_ = f;
    return true;
  }
  // A new lock file is made eight bytes long, all zero, by its first mapping.
  bool MapCount() {
    if (count_) return true;
    if (!OpenLockFile()) return false;
    const HANDLE m = CreateFileMappingW(file_, nullptr, PAGE_READWRITE, 0, sizeof(LONG64), nullptr);
    if (!m) return false;
    void* view = MapViewOfFile(m, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(LONG64));
    if (!view) {
      CloseHandle(m);
      return false;
    }
    mapping_ = m;
    count_ = static_cast<volatile LONG64*>(view);
    return true;
  }

  std::wstring path_;
  std::chrono::milliseconds wait_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  HANDLE mapping_ = nullptr;
  volatile LONG64* count_ = nullptr;
};
#else
// Natively a lock file for either kind of file; a user's own is made readable and writable by the
// user alone, and one that another user owns is refused.
class FlockLock : public RegistrationLock {
 public:
  FlockLock(std::string path, std::chrono::milliseconds wait, bool ownerOnly)
      : path_(std::move(path)), wait_(wait), ownerOnly_(ownerOnly) {}
  ~FlockLock() override {
    if (count_) munmap(const_cast<uint64_t*>(count_), sizeof(uint64_t));
    if (fd_ >= 0) close(fd_);
  }
  bool Acquire() override {
    if (!OpenLockFile()) return false;
    return AcquireWithin(wait_, [&] { return TryOnce(); });
  }
  void Release() override {
    if (fd_ >= 0) flock(fd_, LOCK_UN);
  }
  bool ReadChangeCount(uint64_t& count) override {
    if (!MapCount()) return false;
    count = __atomic_load_n(count_, __ATOMIC_SEQ_CST);
    return true;
  }
  bool CountChange() override {
    if (!MapCount()) return false;
    __atomic_add_fetch(count_, 1, __ATOMIC_SEQ_CST);
    return true;
  }

 private:
  // Opened on first use: the folder may only exist once the file has been created.
  bool OpenLockFile() {
    if (fd_ >= 0) return true;
    const int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, ownerOnly_ ? 0600 : 0644);
    if (fd < 0) return false;
    struct stat st {};
    const bool usable = !ownerOnly_ || (fstat(fd, &st) == 0 && st.st_uid == geteuid() &&
                                        ((st.st_mode & 077) == 0 || fchmod(fd, 0600) == 0));
    if (!usable) {
      close(fd);
      return false;
    }
    fd_ = fd;
    return true;
  }
  LockTry TryOnce() {
    for (;;) {
      if (flock(fd_, LOCK_EX | LOCK_NB) == 0) return LockTry::Held;
      if (errno == EWOULDBLOCK) return LockTry::Busy;
      if (errno != EINTR) return LockTry::Failed;
    }
  }
  // The count is the lock file's first eight bytes (a new lock file is made that long, all zero;
  // a longer one is never cut).
  bool MapCount() {
    if (count_) return true;
    if (!OpenLockFile()) return false;
    struct stat st {};
    if (fstat(fd_, &st) != 0) return false;
    if (st.st_size < static_cast<off_t>(sizeof(uint64_t)) && ftruncate(fd_, sizeof(uint64_t)) != 0) return false;
    void* view = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (view == MAP_FAILED) return false;
    count_ = static_cast<volatile uint64_t*>(view);
    return true;
  }

  std::string path_;
  std::chrono::milliseconds wait_;
  bool ownerOnly_;
  int fd_ = -1;
  volatile uint64_t* count_ = nullptr;
};
#endif

class LockHolder {
 public:
  explicit LockHolder(RegistrationLock* lock) : lock_(lock), held_(lock && lock->Acquire()) {}
  ~LockHolder() {
    if (held_) lock_->Release();
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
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

uint32_t KeyBlobAuthDataUsage(const tcm::Bytes& keyBlob, uint8_t& authDataUsage) {
  CSerialize serializer;
  void* record = nullptr;
  if (keyBlob.empty() ||
      !serializer.Deserialize(kKeyStructure, static_cast<uint32_t>(keyBlob.size()), keyBlob.data(), &record, true) ||
      !record) {
    return tcm::TCS_E_INTERNAL_ERROR;
  }
  authDataUsage = static_cast<tdTCM_KEY*>(record)->authDataUsage;
  serializer.FreeStruct(kKeyStructure, record);
  return tcm::TCS_SUCCESS;
}

uint32_t ToKeyInfo(const RegisteredKey& key, tdTSM_KM_KEYINFO& out) {
  uint8_t authDataUsage = 0;
  if (const uint32_t rc = KeyBlobAuthDataUsage(key.keyInfo, authDataUsage)) return rc;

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

#ifdef _WIN32
namespace {
// "Global\<kind>-" and an FNV-1a hash of the upper-cased path, in the global namespace: the
// service runs in session 0 and a user's programs in their own session, and both must find the
// same objects for one file.
std::wstring GlobalNameFor(const wchar_t* kind, const std::string& registrationFile) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (char c : Upper(registrationFile)) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001B3ull;
  }
  std::wstring name = std::wstring(L"Global\\") + kind + L"-";
  for (int shift = 60; shift >= 0; shift -= 4) name += L"0123456789ABCDEF"[(hash >> shift) & 15];
  return name;
}
}  // namespace

std::wstring RegistrationLockName(const std::string& registrationFile) {
  return GlobalNameFor(L"TCSKeyDBLock", registrationFile);
}

std::wstring RegistrationChangeCountName(const std::string& registrationFile) {
  return GlobalNameFor(L"TCSKeyDBChanges", registrationFile);
}
#endif

std::unique_ptr<RegistrationLock> MakeRegistrationLock(const std::string& registrationFile,
                                                       std::chrono::milliseconds wait, LockUsers users) {
#ifdef _WIN32
  if (users == LockUsers::kOwnerOnly) return std::make_unique<OwnerFileLock>(registrationFile, wait);
  return std::make_unique<MutexLock>(registrationFile, wait);
#else
  return std::make_unique<FlockLock>(registrationFile + ".lock", wait, users == LockUsers::kOwnerOnly);
#endif
}

std::string TemporaryPathFor(const std::string& target) {
  static std::atomic<unsigned long> calls{0};
#ifdef _WIN32
  const unsigned long process = GetCurrentProcessId();
#else
  const auto process = static_cast<unsigned long>(getpid());
#endif
  return target + "." + std::to_string(process) + "-" + std::to_string(++calls) + ".tmp";
}

bool ReplaceFileAtomically(const FilePath& from, const FilePath& to) {
#ifdef _WIN32
  return MoveFileExW(from.native().c_str(), to.native().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
#else
  return std::rename(from.native().c_str(), to.native().c_str()) == 0;
#endif
}

namespace {

// Gives `from` the name `to` only when no file of that name exists (checked and done in one step
// by the file system). Natively `from` stays behind under its own name; the caller removes it.
bool CreateFileFrom(const FilePath& from, const FilePath& to) {
#ifdef _WIN32
  return MoveFileExW(from.native().c_str(), to.native().c_str(), MOVEFILE_WRITE_THROUGH) != 0;
#else
  return link(from.native().c_str(), to.native().c_str()) == 0;
#endif
}

// Whether a file of that name exists; a name whose state cannot be told counts as existing.
bool FileExists(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(std::filesystem::path(FilePath(path).native()), ec);
  if (ec) return ec != std::errc::no_such_file_or_directory;
  return status.type() != std::filesystem::file_type::not_found;
}

}  // namespace

// ---- the file ----------------------------------------------------------------------------------

// The file as last read or written, parsed and indexed. It stands for the file only as long as the
// file's bytes (and, when it was read from the backup, the backup's bytes) are still the ones it
// was made from.
struct KeyRegistrationFile::Document {
  std::unique_ptr<CXML> key;  // the KEY element
  std::string mainBytes;      // the file as read
  bool mainParsed = false;    // else the KEY element comes from the backup
  std::string backupBytes;    // the backup as read, when the KEY element comes from it
  // What the file was when it was read with the lock held, when it may be used unread as long as
  // both are unchanged (see CacheUnchanged); none otherwise.
  struct Unchanged {
    uint64_t changeCount;
    FileStamp file;
    std::chrono::steady_clock::time_point fileLooked;  // when the stamp was last found unchanged
  };
  std::optional<Unchanged> unchangedSince;
  // The first ITEM of every key UUID text (upper-cased). Rebuilt whenever `key` changes.
  std::unordered_map<std::string, const CXML*> index;
  // The records of the ITEMs read so far (each read once, not at every lookup: under Wine the
  // attribute texts and hex of a record cost more than the rest of a lookup). Emptied with index.
  mutable std::unordered_map<const CXML*, RegisteredKey> records;

  void Reindex() {
    index.clear();
    records.clear();
    index.reserve(static_cast<size_t>(key->GetChildCount()));
    for (const CXML* item : Items()) index.emplace(KeyUuidText(*item), item);
  }
  // ItemToKey of an ITEM of this document.
  uint32_t Record(const CXML& item, RegisteredKey& out) const {
    const auto kept = records.find(&item);
    if (kept != records.end()) {
      out = kept->second;
      return tcm::TCS_SUCCESS;
    }
    RegisteredKey k;
    if (const uint32_t rc = ItemToKey(item, k)) return rc;
    out = records.emplace(&item, std::move(k)).first->second;
    return tcm::TCS_SUCCESS;
  }
  std::vector<CXML*> Items() const {
    std::vector<CXML*> items;
    for (int i = 0; i < key->GetChildCount(); ++i) {
      if (IsItem(key->GetChild(i))) items.push_back(key->GetChild(i));
    }
    return items;
  }
  const CXML* Find(const tdTSM_UUID& uuid) const {
    const auto found = index.find(UuidToText(uuid));
    return found == index.end() ? nullptr : found->second;
  }
};

KeyRegistrationFile::KeyRegistrationFile(std::string path)
    : KeyRegistrationFile(path, MakeRegistrationLock(path)) {}

KeyRegistrationFile::KeyRegistrationFile(std::string path, std::unique_ptr<RegistrationLock> lock,
                                         const RegistrationFormat& format)
    : path_(std::move(path)), filePath_(path_), format_(format), lock_(std::move(lock)), write_(WriteAll) {}

KeyRegistrationFile::~KeyRegistrationFile() = default;

std::string KeyRegistrationFile::BackupPath() const {
  const std::string ext = ".dat";
  if (path_.size() >= ext.size() && Upper(path_.substr(path_.size() - ext.size())) == ".DAT") {
    return path_.substr(0, path_.size() - ext.size()) + ".bak";
  }
  return path_ + ".bak";
}

// Whether the kept document still stands for the files, given the file's bytes as just read: the
// same bytes, and when the document came from the backup, the same backup bytes too.
bool KeyRegistrationFile::CacheMatches(const std::string& mainBytes) const {
  if (!cache_ || cache_->mainBytes != mainBytes) return false;
  if (cache_->mainParsed) return true;
  std::string backup;
  return ReadWholeFile(BackupPath(), backup) && backup == cache_->backupBytes;
}

uint32_t KeyRegistrationFile::Parse(std::string mainBytes) const {
  auto doc = std::make_unique<Document>();
  doc->mainBytes = std::move(mainBytes);
  if (ParseRegistrationText(doc->mainBytes, doc->key)) {
    doc->mainParsed = true;
  } else if (!ReadWholeFile(BackupPath(), doc->backupBytes) || !ParseRegistrationText(doc->backupBytes, doc->key)) {
    // Damaged, and no backup to fall back on: not "no keys". Nothing reads or changes it until an
    // administrator repairs or removes it.
    return tcm::TCS_E_FAIL;
  }
  doc->Reindex();
  cache_ = std::move(doc);
  ++parses_;
  return tcm::TCS_SUCCESS;
}

// The file is read whole and compared with the bytes the kept document was made from; only a
// difference makes it parsed again. Reading is a small part of what parsing costs, and a comparison
// of the bytes themselves sees every change: a size and a modification time miss a rewrite of the
// same size within the time stamp's granularity, and a file identity misses a file rewritten in
// place by hand (or a new file given the number of one removed before).
//
// Read with the lock held, the document also records the file's change count and stamp, so that
// later calls may use it unread while neither changes. The count is read first: under the lock no
// writer changes the file, so the bytes read are the file as it stands at that count. A document
// read from the backup is not recorded (the backup has no count), nor is a file written so
// recently that a later write could give it the same time stamp.
uint32_t KeyRegistrationFile::Read(bool locked) const {
  uint64_t count = 0;
  const bool counted = locked && lock_->ReadChangeCount(count);
  std::optional<FileStamp> stamp;
  ++reads_;
  if (!ReadWholeFile(filePath_, readBuffer_, &stamp)) {
    cache_.reset();
    return tcm::TCS_E_FAIL;
  }
  if (!CacheMatches(readBuffer_)) {
    cache_.reset();
    if (const uint32_t rc = Parse(std::move(readBuffer_))) return rc;  // the bytes go to the new document
  }
  cache_->unchangedSince.reset();
  if (counted && stamp && cache_->mainParsed && Settled(stamp->writeTime))
    cache_->unchangedSince = Document::Unchanged{count, *stamp, std::chrono::steady_clock::now()};
  return tcm::TCS_SUCCESS;
}

// The kept document is the file as it stands when the change count is still the one it was read
// at: no writer has replaced the file since, for each raises the count before it replaces the
// file. This takes neither the lock nor a read of the file: a writer that holds the lock either
// has not raised the count yet, and then has not replaced the file either, so the call is done as
// if it came before the change; or it has, and the call reads under the lock, waiting for the
// change to end. A call that starts after a change returned always sees the count raised.
// An edit by hand raises no count: the file's size and time stamp, looked at once a second at
// most, show it (unless it keeps both).
bool KeyRegistrationFile::CacheUnchanged() const {
  if (!cache_ || !cache_->unchangedSince) return false;
  Document::Unchanged& since = *cache_->unchangedSince;
  uint64_t count = 0;
  if (!lock_->ReadChangeCount(count) || count != since.changeCount) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now - since.fileLooked < kStampLookInterval) return true;
  FileStamp stamp;
  if (!StampOfPath(filePath_, stamp) || stamp != since.file) return false;
  since.fileLooked = now;
  return true;
}

bool KeyRegistrationFile::WriteAtomically(const std::string& path, const std::string& bytes, Placing placing,
                                          bool counted) {
  const std::string temp = TemporaryPathFor(path);
  bool ok = false;
  {
    FileHandle f = OpenFile(FilePath(temp), "wb");
    if (!f) return false;
    ok = write_(f.get(), bytes) && FlushToDisk(f.get());
    ok = (std::fclose(f.release()) == 0) && ok;
  }
  // The count is raised once the new file is whole and before it is placed: a store that keeps the
  // file unread can never miss a placed file, even when this writer ends right after placing it.
  if (!ok || (counted && !lock_->CountChange())) {
    RemoveFile(FilePath(temp));
    return false;
  }
  if (placing == Placing::Replace) {
    ok = ReplaceFileAtomically(FilePath(temp), FilePath(path));
    if (!ok) RemoveFile(FilePath(temp));
  } else {
    ok = CreateFileFrom(FilePath(temp), FilePath(path));
    RemoveFile(FilePath(temp));
  }
  return ok;
}

// Every writer holds the lock while its temporary file exists, so under the lock any temporary
// file of the file or its backup is one that a writer which ended in the middle left behind.
void KeyRegistrationFile::RemoveLeftoverTemporaryFiles() const {
  namespace fs = std::filesystem;
  using Name = fs::path::string_type;
  const fs::path file(FilePath(path_).native());
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(FilePath(".").native());
  std::vector<Name> targets{file.filename().native(), fs::path(FilePath(BackupPath()).native()).filename().native()};
  const Name tail = fs::path(FilePath(".tmp").native()).native();
  auto leftover = [&](const Name& name) {
    for (const Name& target : targets) {
      if (name.size() <= target.size() + 1 + tail.size() || name.compare(0, target.size(), target) != 0 ||
          name[target.size()] != '.' || name.compare(name.size() - tail.size(), tail.size(), tail) != 0)
        continue;
      const Name middle = name.substr(target.size() + 1, name.size() - target.size() - 1 - tail.size());
      if (std::all_of(middle.begin(), middle.end(), [](auto c) { return (c >= '0' && c <= '9') || c == '-'; }))
        return true;
    }
    return false;
  };
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (leftover(it->path().filename().native())) RemoveFile(FilePath(it->path().native()));
  }
}

// Writes the document as the whole file. On success the document is the file as now written and
// stays kept; on failure it is dropped (it holds a change the file does not have).
uint32_t KeyRegistrationFile::Write(std::unique_ptr<Document> doc, Placing placing) {
  cache_.reset();
  CXML root(format_.rootName);
  doc->key->SetName(kKeyName);
  root.AddChild(std::move(doc->key));
  std::string bytes;
  const bool saved = root.SaveToBuffer(bytes);  // trims attribute values in the tree as in the bytes
  doc->key = root.RemoveChild(0);
  if (!saved || !WriteAtomically(path_, bytes, placing, true)) return tcm::TCS_E_FAIL;
  doc->mainBytes = std::move(bytes);
  doc->mainParsed = true;
  doc->backupBytes.clear();
  doc->unchangedSince.reset();  // the count was raised, and the file is new
  doc->Reindex();
  cache_ = std::move(doc);
  return tcm::TCS_SUCCESS;
}

uint32_t KeyRegistrationFile::Modify(const std::function<uint32_t(Document&)>& change) {
  std::lock_guard<std::mutex> guard(mutex_);
  LockHolder lock(lock_.get());
  if (!lock.held()) return tcm::TCS_E_FAIL;  // never written without the lock
  uint32_t rc = Read(true);
  if (rc != tcm::TCS_SUCCESS) return rc;
  rc = change(*cache_);  // a refused change leaves the document as it was
  if (rc != tcm::TCS_SUCCESS) return rc;
  std::unique_ptr<Document> doc = std::move(cache_);
  RemoveLeftoverTemporaryFiles();
  if (doc->mainParsed) {
    WriteAtomically(BackupPath(), doc->mainBytes);  // a failed backup does not stop the change
  } else if (!WriteAtomically(DamagedPath(), doc->mainBytes)) {
    return tcm::TCS_E_FAIL;  // rebuilt from the backup: the damaged file is kept aside first
  }
  return Write(std::move(doc));
}

uint32_t KeyRegistrationFile::EnsureExists() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (FileExists(path_)) return tcm::TCS_SUCCESS;
  // The folder first: natively the lock is a file in it.
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(FilePath(path_).native()).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);  // failure shows at the lock or the write
  LockHolder lock(lock_.get());
  if (!lock.held()) return tcm::TCS_E_FAIL;
  if (FileExists(path_)) return tcm::TCS_SUCCESS;  // another process was first
  RemoveLeftoverTemporaryFiles();
  auto doc = std::make_unique<Document>();
  doc->key = std::make_unique<CXML>(kKeyName);
  // Created only where no file is: a file that appeared meanwhile (made by a process that does not
  // take this lock) is kept as it is.
  const uint32_t rc = Write(std::move(doc), Placing::CreateNew);
  return rc == tcm::TCS_SUCCESS || FileExists(path_) ? tcm::TCS_SUCCESS : rc;
}

uint32_t KeyRegistrationFile::Register(const tdTSM_UUID& parentUUID, const tdTSM_UUID& keyUUID,
                                       const tcm::Bytes& keyInfo, const tcm::Bytes& vendorData) {
  RegisteredKey key;
  key.keyUUID = keyUUID;
  key.parentKeyUUID = parentUUID;
  key.keyInfo = keyInfo;
  key.vendorData = vendorData;
  key.persistentStorageType = kSystemStorage;
  key.persistentStorageTypeParent = kSystemStorage;
  return Register(key);
}

uint32_t KeyRegistrationFile::Register(const RegisteredKey& key) {
  if (UuidEqual(key.parentKeyUUID, key.keyUUID)) return tcm::TCS_E_BAD_PARAMETER;
  return Modify([&](Document& doc) -> uint32_t {
    if (doc.Find(key.keyUUID)) return tcm::TCS_E_PS_KEY_EXISTS;
    doc.key->AddChild(MakeItem(key));
    return tcm::TCS_SUCCESS;
  });
}

uint32_t KeyRegistrationFile::Unregister(const tdTSM_UUID& keyUUID) {
  RegisteredKey removed;
  return Unregister(keyUUID, removed);
}

// The ITEM removed is the first of the UUID: the one every lookup finds, whose record the caller
// hands back as the key unregistered. Further ITEMs of the same UUID (a hand-edited file) stay.
uint32_t KeyRegistrationFile::Unregister(const tdTSM_UUID& keyUUID, RegisteredKey& removed) {
  const std::string text = UuidToText(keyUUID);
  return Modify([&](Document& doc) -> uint32_t {
    int match = -1;
    for (int i = 0; i < doc.key->GetChildCount(); ++i) {
      const CXML* item = doc.key->GetChild(i);
      if (!IsItem(item)) continue;
      if (ParentUuidText(*item) == text) return tcm::TCS_E_PS_BAD_KEY_STATE;
      if (match < 0 && KeyUuidText(*item) == text) match = i;
    }
    if (match < 0) return tcm::TCS_E_PS_KEY_NOTFOUND;
    RegisteredKey key;
    if (const uint32_t rc = ItemToKey(*doc.key->GetChild(match), key)) return rc;
    doc.key->RemoveChild(match);
    removed = std::move(key);
    return tcm::TCS_SUCCESS;
  });
}

// A lookup uses the kept document unread while the file is unchanged (CacheUnchanged), else it
// reads under the lock as well: a writer is then never in the middle of its change, and on Windows
// no open of the file by a reader makes a writer's replacement fail. A read whose wait passes the
// lock's bound still reads: it changes nothing, and the file is always whole.
template <typename F>
uint32_t KeyRegistrationFile::Lookup(F&& use) const {
  std::lock_guard<std::mutex> guard(mutex_);
  if (!CacheUnchanged()) {
    LockHolder lock(lock_.get());
    const uint32_t rc = Read(lock.held());
    if (rc != tcm::TCS_SUCCESS) return rc;
  }
  return use(static_cast<const Document&>(*cache_));
}

uint32_t KeyRegistrationFile::Get(const tdTSM_UUID& keyUUID, RegisteredKey& out) const {
  return Lookup([&](const Document& doc) {
    const CXML* item = doc.Find(keyUUID);
    return item ? doc.Record(*item, out) : tcm::TCS_E_PS_KEY_NOTFOUND;
  });
}

uint32_t KeyRegistrationFile::Enumerate(std::vector<RegisteredKey>& out) const {
  return Lookup([&](const Document& doc) { return EnumerateIn(doc, out); });
}

uint32_t KeyRegistrationFile::EnumerateIn(const Document& doc, std::vector<RegisteredKey>& out) {
  std::vector<RegisteredKey> keys;
  for (const CXML* item : doc.Items()) {
    RegisteredKey k;
    const uint32_t rc = doc.Record(*item, k);
    if (rc != tcm::TCS_SUCCESS) return rc;
    keys.push_back(std::move(k));
  }
  out = std::move(keys);
  return tcm::TCS_SUCCESS;
}

uint32_t KeyRegistrationFile::ParentChain(const tdTSM_UUID& keyUUID, std::vector<RegisteredKey>& out) const {
  tdTSM_UUID leftAt{};
  return Lookup([&](const Document& doc) { return ParentChainIn(doc, keyUUID, true, out, leftAt); });
}

uint32_t KeyRegistrationFile::PartialParentChain(const tdTSM_UUID& keyUUID, std::vector<RegisteredKey>& out,
                                                 tdTSM_UUID& leftAt) const {
  return Lookup([&](const Document& doc) { return ParentChainIn(doc, keyUUID, false, out, leftAt); });
}

// `whole`: a UUID on the way that is not registered here gives TCS_E_PS_KEY_NOTFOUND; else the
// walk ends there.
uint32_t KeyRegistrationFile::ParentChainIn(const Document& doc, const tdTSM_UUID& keyUUID, bool whole,
                                            std::vector<RegisteredKey>& out, tdTSM_UUID& leftAt) {
  const auto& index = doc.index;
  std::unordered_set<std::string> visited;
  std::vector<RegisteredKey> chain;
  const std::string smk = UuidToText(SmkUuid());
  tdTSM_UUID current = keyUUID;
  for (std::string next = UuidToText(keyUUID); next != smk;) {
    const auto found = index.find(next);
    if (found == index.end()) {
      if (whole) return tcm::TCS_E_PS_KEY_NOTFOUND;
      break;
    }
    if (!visited.insert(next).second) return tcm::TCS_E_INTERNAL_ERROR;  // the chain came round to a key again
    RegisteredKey k;
    const uint32_t rc = doc.Record(*found->second, k);
    if (rc != tcm::TCS_SUCCESS) return rc;
    current = k.parentKeyUUID;
    next = UuidToText(current);
    chain.push_back(std::move(k));
  }
  out = std::move(chain);
  leftAt = current;
  return tcm::TCS_SUCCESS;
}

size_t KeyRegistrationFile::ParsesForTesting() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return parses_;
}

size_t KeyRegistrationFile::ReadsForTesting() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return reads_;
}

uint32_t KeyRegistrationFile::FindByPublicInfo(uint32_t algorithmID, const tcm::Bytes& publicKey,
                                               tcm::Bytes& keyInfo) const {
  RegisteredKey found;
  const uint32_t rc = FindByPublicKeyIf(publicKey, &algorithmID, true, found);
  if (rc == tcm::TCS_SUCCESS) keyInfo = std::move(found.keyInfo);
  return rc;
}

uint32_t KeyRegistrationFile::FindByPublicKey(const tcm::Bytes& publicKey, RegisteredKey& out) const {
  return FindByPublicKeyIf(publicKey, nullptr, true, out);
}

uint32_t KeyRegistrationFile::FindByPublicKeyPrefix(const tcm::Bytes& prefix, RegisteredKey& out) const {
  return FindByPublicKeyIf(prefix, nullptr, false, out);
}

// `algorithmID`: null matches every algorithm. `whole`: the stored key has the given length,
// else it only starts with the given bytes.
uint32_t KeyRegistrationFile::FindByPublicKeyIf(const tcm::Bytes& publicKey, const uint32_t* algorithmID, bool whole,
                                                RegisteredKey& out) const {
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
    const bool match = (!algorithmID || key->algorithmParms.algorithmID == *algorithmID) &&
                       (whole ? key->pubKey.keyLength == publicKey.size() : key->pubKey.keyLength >= publicKey.size()) &&
                       (publicKey.empty() || std::memcmp(key->pubKey.key, publicKey.data(), publicKey.size()) == 0);
    serializer.FreeStruct(kKeyStructure, record);
    if (match) {
      out = k;
      return tcm::TCS_SUCCESS;
    }
  }
  return tcm::TCS_E_PS_KEY_NOTFOUND;
}

}  // namespace vaultcore
