// The machine's key registrations: the XML file "TCSReg.dat" (root TCSREGISTER, one KEY, one
// ITEM per registered key in registration order) and its backup "TCSReg.bak" beside it.
//
// Every call reads the file anew. Changes are read-modify-write under a cross-process lock, and
// the file is replaced atomically (temporary file written and flushed, then renamed over it), so
// a reader always sees a whole file and no registration of another process is lost. Before a
// change the backup is rewritten from the current file, but only when that file parsed; when the
// file does not parse, the backup (if it parses) is read in its place. A file that exists but
// parses neither way reads as having no keys, and changes to it are refused (TCS_E_FAIL), so a
// damaged file is never overwritten by a change.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tcm/bytes.h"
#include "tcm/records.h"
#include "vaultcore/fileio.h"
#include "vaultcore/records.h"

namespace vaultcore {

// ---- UUID text: "%.8X-%.4X-%.4X-%.2X%.2X-%.2X%.2X%.2X%.2X%.2X%.2X", read back in either case --
std::string UuidToText(const tdTSM_UUID& uuid);
bool UuidFromText(const std::string& text, tdTSM_UUID& uuid);
bool UuidEqual(const tdTSM_UUID& a, const tdTSM_UUID& b);
tdTSM_UUID SmkUuid();  // 00000000-0000-0000-0000-000000000001: the end of every parent chain

// One ITEM of the file.
struct RegisteredKey {
  tdTSM_UUID keyUUID{};
  tdTSM_UUID parentKeyUUID{};
  tcm::Bytes keyInfo;     // the key blob as registered (network order)
  tcm::Bytes vendorData;
  uint32_t persistentStorageType = 2;
  uint32_t persistentStorageTypeParent = 2;
};

// The registered key as a key information record. `rgbVendorData` is a new task-memory buffer
// (one byte longer than the data, zero-filled; null when there is no vendor data) that the caller
// frees with TaskMemFree. TCS_E_INTERNAL_ERROR when the key blob does not parse;
// TCS_E_OUTOFMEMORY.
uint32_t ToKeyInfo(const RegisteredKey& key, tdTSM_KM_KEYINFO& out);

// Serialises read-modify-write cycles of the file across processes. Natively a lock file
// (flock on "<file>.lock"); on Windows the named auto-reset event "TCSKeyDBEventHandle"
// (created signalled when it does not exist yet; a holder that died is waited for at most a few
// seconds).
class RegistrationLock {
 public:
  virtual ~RegistrationLock() = default;
  virtual bool Acquire() = 0;
  virtual void Release() = 0;
};
std::unique_ptr<RegistrationLock> MakeRegistrationLock(const std::string& registrationFile);

// Replaces `to` by `from` in one step (MoveFileExW with replace and write-through on Windows,
// rename elsewhere). False when it could not be done; `to` is then unchanged.
bool ReplaceFileAtomically(const FilePath& from, const FilePath& to);

class KeyRegistrationFile {
 public:
  // Writes `bytes` to an open file; false on failure. Tests replace it to cut writes short.
  using WriteFn = std::function<bool(std::FILE* file, const std::string& bytes)>;

  // `path`: the full path of "TCSReg.dat" (UTF-8 natively, the ANSI code page on Windows).
  explicit KeyRegistrationFile(std::string path);
  KeyRegistrationFile(std::string path, std::unique_ptr<RegistrationLock> lock);
  ~KeyRegistrationFile();

  const std::string& path() const { return path_; }
  std::string BackupPath() const;  // ".dat" replaced by ".bak"

  // At creation of a client object: when the file cannot be opened, creates its folder and an
  // empty registration file. 0 or TCS_E_FAIL.
  uint32_t EnsureExists();

  // TCS_E_PS_KEY_EXISTS when keyUUID is registered; TCS_E_BAD_PARAMETER for a key registered as
  // its own parent; TCS_E_FAIL when the file cannot be read or written.
  uint32_t Register(const tdTSM_UUID& parentUUID, const tdTSM_UUID& keyUUID, const tcm::Bytes& keyInfo,
                    const tcm::Bytes& vendorData);
  // TCS_E_PS_BAD_KEY_STATE while another key is registered under it (file unchanged);
  // TCS_E_PS_KEY_NOTFOUND; TCS_E_FAIL.
  uint32_t Unregister(const tdTSM_UUID& keyUUID);

  // The first ITEM of keyUUID: TCS_E_PS_KEY_NOTFOUND, TCS_E_FAIL (file not readable),
  // TCS_E_INTERNAL_ERROR (an ITEM's UUID text does not parse).
  uint32_t Get(const tdTSM_UUID& keyUUID, RegisteredKey& out) const;
  // Every ITEM in file order.
  uint32_t Enumerate(std::vector<RegisteredKey>& out) const;
  // The key and then its ancestors up to (not including) the storage master key; empty for the
  // storage master key itself. The walk is bounded by the number of ITEMs: a hand-edited cycle
  // gives TCS_E_INTERNAL_ERROR instead of a walk without end.
  uint32_t ParentChain(const tdTSM_UUID& keyUUID, std::vector<RegisteredKey>& out) const;
  // The first registered key whose algorithm and public key equal the given ones.
  uint32_t FindByPublicInfo(uint32_t algorithmID, const tcm::Bytes& publicKey, tcm::Bytes& keyInfo) const;

  void SetWriteFnForTesting(WriteFn write) { write_ = std::move(write); }

 private:
  struct Document;
  uint32_t Read(Document& doc) const;
  uint32_t Write(Document& doc);
  uint32_t Modify(const std::function<uint32_t(Document&)>& change);
  bool WriteAtomically(const std::string& path, const std::string& bytes);

  std::string path_;
  std::unique_ptr<RegistrationLock> lock_;
  WriteFn write_;
};

}  // namespace vaultcore
