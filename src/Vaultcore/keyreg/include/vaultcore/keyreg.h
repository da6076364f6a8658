// The machine's key registrations: the XML file "TCSReg.dat" (root TCSREGISTER, one KEY, one
// ITEM per registered key in registration order) and its backup "TCSReg.bak" beside it. The
// provider keeps each user's registrations in a file of the same form ("TSPReg.dat", root
// TSPREGISTER, its ITEMs naming their own storage types) through the same store.
//
// The file is the one truth, which other processes (and other store objects) change at any time.
// A store keeps the file parsed and indexed as it last read or wrote it. A call reads the file
// under the cross-process lock and compares its bytes with the ones the kept form was made from
// (only a file that changed is parsed again), unless the file's change count shows that no writer
// has replaced it since the kept form was read (see RegistrationLock). The count is exact for every
// writer that goes through this store. An edit by hand counts nothing: the store sees it by the
// file's size and last-write time, which it looks at once a second at most, and it keeps reading a
// file written in the last few seconds (whose time stamp a later write may share); an edit that
// keeps the size and gives the file back its old time stamp goes unseen until the next counted
// change. Changes are read-modify-write under the lock, and the file is replaced atomically (a
// temporary file of the writer's own written and flushed, then renamed over it), so a reader always
// sees a whole file and no registration of another process is lost; the store then keeps what it
// wrote. A change whose wait for the lock passes its bound is refused (TCS_E_FAIL) and writes
// nothing; a lookup whose wait passes it reads all the same (and does not keep the file unread
// after). Before a change the backup is rewritten from the current file, but only when that file
// parsed. A form read from the backup is never kept unread: the file and the backup are read and
// compared at every call.
//
// A file that exists but cannot be read as a registration file (it does not parse, is larger than
// the XML reader takes, or holds more than one KEY element) is damaged. Reads then come from the
// backup when that parses, and the next change rebuilds the file from the backup after keeping the
// damaged file as "<file>.damaged". When the backup does not parse either, every read and every
// change fails with TCS_E_FAIL and the file is left exactly as it is, until an administrator
// repairs it or removes it (a removed file is recreated empty by the next client object). A file
// that does not exist also gives TCS_E_FAIL. A file is only ever created where none exists: one
// that exists but cannot be opened (held by another process, no access) is left alone.
//
// A key UUID registered more than once (only a hand-edited file has that) is one key: every
// lookup, parent chain and unregistration takes its first ITEM, and registering it again is
// refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tcm/bytes.h"
#include "tcm/records.h"
#include "vaultcore/fileio.h"

namespace vaultcore {

// ---- UUID text: "%.8X-%.4X-%.4X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X", read back in either case --
std::string UuidToText(const tdTSM_UUID& uuid);
bool UuidFromText(const std::string& text, tdTSM_UUID& uuid);
bool UuidEqual(const tdTSM_UUID& a, const tdTSM_UUID& b);
tdTSM_UUID SmkUuid();  // 00000000-0000-0000-0000-000000000001: the end of every parent chain

// What differs between the machine file and a user's file.
struct RegistrationFormat {
  const char* rootName;  // the root element around the one KEY element
};
extern const RegistrationFormat kMachineRegistrationFormat;  // TCSREGISTER
extern const RegistrationFormat kUserRegistrationFormat;     // TSPREGISTER

// One ITEM of the file.
struct RegisteredKey {
  tdTSM_UUID keyUUID{};
  tdTSM_UUID parentKeyUUID{};
  tcm::Bytes keyInfo;     // the key blob as registered (network order)
  tcm::Bytes vendorData;
  uint32_t persistentStorageType = 2;
  uint32_t persistentStorageTypeParent = 2;
};

// The authorisation-data usage of a registered key blob, read with the serialiser's key form.
// TCS_E_INTERNAL_ERROR when the blob does not parse. (The key information record of a registered
// key is in keyreg_info.h: this header stays free of the serialiser's records, so that code that
// sees the type libraries' records of the same names can use the store.)
uint32_t KeyBlobAuthDataUsage(const tcm::Bytes& keyBlob, uint8_t& authDataUsage);

// Serialises read-modify-write cycles of the file across processes: natively a lock file (flock
// on "<file>.lock"), on Windows a named mutex of the file's own (a holder that died leaves it
// abandoned, and the next waiter takes it over), or for a user's own file a locked byte of the lock
// file "<file>.lock" (see LockUsers). The lock is released when its holder ends.
//
// Beside the lock lives the file's change count, shared by every process that uses the file: the
// first eight bytes of the lock file where there is one, else (the machine file on Windows) a
// named shared mapping of the file's own beside the mutex (which lives as long as any process has
// it open; a store keeps it open for its own life, so a count that a kept form was read against
// never vanishes and starts again; a process that may not create objects in the global namespace
// and finds none made by another has no count, and reads the file every time).
// Every writer of the file raises it while holding the lock, once its new file is completely
// written and before that file takes the old one's place: a writer that ends in between has
// raised it all the same, and one that raised it and then failed only costs the next reader a
// read. So a count read with the lock held, and read again unchanged later, means that no writer
// has replaced the file in between.
class RegistrationLock {
 public:
  virtual ~RegistrationLock() = default;
  // True when held. False when the wait passed the lock's bound or the lock cannot be used: the
  // caller then must not write.
  virtual bool Acquire() = 0;
  virtual void Release() = 0;
  // The change count; false when there is none to be had (the store then reads the file on every
  // call).
  virtual bool ReadChangeCount(uint64_t& count) {
    (void)count;
    return false;
  }
  // Raises the count, with the lock held. False when a count exists that this process cannot
  // raise: the writer then must not replace the file. (None existing is not a failure: a store
  // that keeps the file unread holds its count open.)
  virtual bool CountChange() { return true; }
};
// How long a change waits for another writer to finish.
constexpr std::chrono::milliseconds kRegistrationLockWait{5000};
// Which accounts take a file's lock. The machine file's is taken by the core service's account and
// by every user's in-process writer: on Windows a mutex and a mapping in the global namespace that
// every signed-in account may use. A user's own file is used by that user's processes alone (the
// broker's account by its own file): its lock is a lock file "<file>.lock" beside it on every
// platform, made for the account alone (on Windows an access list of the account, SYSTEM and the
// Administrators), and refused when another account owns it. With no named object to reach, and
// the file in the user's own folder, no other account (but an administrator) can hold, make first
// or change a user's lock or count.
enum class LockUsers { kEveryAccount, kOwnerOnly };
std::unique_ptr<RegistrationLock> MakeRegistrationLock(const std::string& registrationFile,
                                                       std::chrono::milliseconds wait = kRegistrationLockWait,
                                                       LockUsers users = LockUsers::kEveryAccount);

#ifdef _WIN32
// The name of the Windows lock's mutex for one file shared by every account: in the global
// namespace, the same from every session and account.
std::wstring RegistrationLockName(const std::string& registrationFile);
// The name of the shared mapping of the file's change count, beside the mutex.
std::wstring RegistrationChangeCountName(const std::string& registrationFile);
#endif

// The temporary file for one write of `target`: beside it, "<target>.<process>-<call>.tmp",
// different for every process and every call.
std::string TemporaryPathFor(const std::string& target);
// Replaces `to` by `from` in one step (MoveFileExW with replace and write-through on Windows,
// rename elsewhere). False when it could not be done; `to` is then unchanged.
bool ReplaceFileAtomically(const FilePath& from, const FilePath& to);

class KeyRegistrationFile {
 public:
  // Writes `bytes` to an open file; false on failure. Tests replace it to cut writes short.
  using WriteFn = std::function<bool(std::FILE* file, const std::string& bytes)>;

  // `path`: the full path of "TCSReg.dat" (UTF-8 natively, the ANSI code page on Windows).
  explicit KeyRegistrationFile(std::string path);
  KeyRegistrationFile(std::string path, std::unique_ptr<RegistrationLock> lock,
                      const RegistrationFormat& format = kMachineRegistrationFormat);
  ~KeyRegistrationFile();

  const std::string& path() const { return path_; }
  std::string BackupPath() const;  // ".dat" replaced by ".bak"

  // At creation of a client object: when the file does not exist, creates its folder and an
  // empty registration file (under the lock), never over a file that exists (another process may
  // have made it meanwhile, or hold it open). 0 (also when the file exists but cannot be opened:
  // reads then fail) or TCS_E_FAIL.
  uint32_t EnsureExists();

  // TCS_E_PS_KEY_EXISTS when keyUUID is registered; TCS_E_BAD_PARAMETER for a key registered as
  // its own parent; TCS_E_FAIL when the lock cannot be had in time or the file cannot be read or
  // written.
  uint32_t Register(const tdTSM_UUID& parentUUID, const tdTSM_UUID& keyUUID, const tcm::Bytes& keyInfo,
                    const tcm::Bytes& vendorData);
  // The same with the ITEM's storage types taken from `key`.
  uint32_t Register(const RegisteredKey& key);
  // TCS_E_PS_BAD_KEY_STATE while another key is registered under it (file unchanged);
  // TCS_E_PS_KEY_NOTFOUND; TCS_E_FAIL.
  uint32_t Unregister(const tdTSM_UUID& keyUUID);
  // The same, handing back the ITEM removed.
  uint32_t Unregister(const tdTSM_UUID& keyUUID, RegisteredKey& removed);

  // The first ITEM of keyUUID: TCS_E_PS_KEY_NOTFOUND, TCS_E_FAIL (file not readable),
  // TCS_E_INTERNAL_ERROR (an ITEM's UUID text does not parse).
  uint32_t Get(const tdTSM_UUID& keyUUID, RegisteredKey& out) const;
  // Every ITEM in file order.
  uint32_t Enumerate(std::vector<RegisteredKey>& out) const;
  // The key and then its ancestors up to (not including) the storage master key; empty for the
  // storage master key itself. One pass over the file indexes the ITEMs, so the walk takes time in
  // step with the file; a hand-edited cycle (a key met twice) gives TCS_E_INTERNAL_ERROR.
  uint32_t ParentChain(const tdTSM_UUID& keyUUID, std::vector<RegisteredKey>& out) const;
  // The part of the chain this file holds: from keyUUID up to the first UUID that is the storage
  // master key or not registered here (`leftAt`; the chain of a key registered elsewhere is
  // empty). A cycle gives TCS_E_INTERNAL_ERROR.
  uint32_t PartialParentChain(const tdTSM_UUID& keyUUID, std::vector<RegisteredKey>& out, tdTSM_UUID& leftAt) const;
  // The first registered key whose algorithm and public key equal the given ones.
  uint32_t FindByPublicInfo(uint32_t algorithmID, const tcm::Bytes& publicKey, tcm::Bytes& keyInfo) const;
  // The first registered key whose whole public key equals `publicKey` (byte for byte, same
  // length), of any algorithm.
  uint32_t FindByPublicKey(const tcm::Bytes& publicKey, RegisteredKey& out) const;
  // The first registered key whose public key starts with `prefix` (a stored key shorter than the
  // prefix does not match), of any algorithm: the per-user lookup by public information.
  uint32_t FindByPublicKeyPrefix(const tcm::Bytes& prefix, RegisteredKey& out) const;

  void SetWriteFnForTesting(WriteFn write) { write_ = std::move(write); }
  // How many times this store has parsed the file (or its backup) so far.
  size_t ParsesForTesting() const;
  // How many times this store has read the file so far.
  size_t ReadsForTesting() const;

 private:
  struct Document;
  // With mutex_ held: makes cache_ the current file's document, parsing only when it changed.
  // `locked`: read with the lock held (only such a read may leave the document to be used unread).
  uint32_t Read(bool locked) const;
  // With mutex_ held: whether cache_ can be used without reading the file (see RegistrationLock).
  bool CacheUnchanged() const;
  bool CacheMatches(const std::string& mainBytes) const;
  uint32_t Parse(std::string mainBytes) const;
  template <typename F>
  uint32_t Lookup(F&& use) const;
  static uint32_t EnumerateIn(const Document& doc, std::vector<RegisteredKey>& out);
  static uint32_t ParentChainIn(const Document& doc, const tdTSM_UUID& keyUUID, bool whole,
                                std::vector<RegisteredKey>& out, tdTSM_UUID& leftAt);
  uint32_t FindByPublicKeyIf(const tcm::Bytes& publicKey, const uint32_t* algorithmID, bool whole,
                             RegisteredKey& out) const;
  std::string DamagedPath() const { return path_ + ".damaged"; }
  void RemoveLeftoverTemporaryFiles() const;
  enum class Placing { Replace, CreateNew };
  uint32_t Write(std::unique_ptr<Document> doc, Placing placing = Placing::Replace);
  uint32_t Modify(const std::function<uint32_t(Document&)>& change);
  // `counted`: a write of the file itself, which raises the change count before it is placed.
  bool WriteAtomically(const std::string& path, const std::string& bytes, Placing placing = Placing::Replace,
                       bool counted = false);

  std::string path_;
  FilePath filePath_;  // path_ in the file system's own form
  const RegistrationFormat& format_;
  std::unique_ptr<RegistrationLock> lock_;
  WriteFn write_;
  // One call at a time per store: the kept document is shared, and natively the lock is one open
  // file that all threads of the store share.
  mutable std::mutex mutex_;
  mutable std::unique_ptr<Document> cache_;  // null until read, and after a failed read or write
  mutable size_t parses_ = 0;
  mutable size_t reads_ = 0;
  mutable std::string readBuffer_;  // the file as read by the last call, its storage reused
};

}  // namespace vaultcore
