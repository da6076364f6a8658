// The key backup blob: the file format in which the backup library hands out chip keys moved
// out through key migration, and takes them back on another installation. Blobs written by one
// installation are restored by another, so every byte is fixed.
//
// Layout (all integers 32-bit little-endian; a record is tag, length, then length bytes):
//   key backup       = record KB_TAG_KEYS
//   container backup = record KB_TAG_KEYS, record KB_TAG_CONTAINER
//   KB_TAG_KEYS body = 66-byte header ("corvane" + 3 zeros, "1.0.0.1" + 13 zeros, password
//                      digest, key count), record 112, record 111, then key-count per-key
//                      records (tag = key kind) each holding records 113, 114, 115, 116.
//   KB_TAG_CONTAINER = records 120, 121, 122, 123.
// Records 111 (migration private key) and 116 (usage secret) are SMS4-CBC with the 1..16-byte
// padding, a zero IV and the first 16 bytes of the password digest as key.
//
// WHAT THE PASSWORD PROTECTS, AND WHAT IT DOES NOT. The header stores the SM3 digest of the
// backup password in clear, and the encryption key of records 111 and 116 is the first half of
// that very digest. Anyone who holds a blob can therefore decrypt the migration private key and
// the usage secrets without knowing the password, and from the migration private key recover the
// migrated keys' private parts. The password only gates the restore through this library (a
// wrong one gives KBR_E_BAD_PASSWORD); it does not keep the blob's secrets confidential, and an
// unsalted fast digest also makes guessing the password itself cheap. Treat a backup blob as as
// sensitive as the keys it carries: store and move it only where those keys could be. The format
// and its key derivation are shared with other installations and are kept as they are.
//
// Limits: at most kMaxBackupKeys keys per body; every length read from a blob is checked before
// use, and a function that fails hands nothing out. Secrets (decrypted private key, usage
// secrets, digests, derived keys) live in SecretBytes / wiped arrays.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "tcm/bytes.h"

namespace keysafe {

// Result codes.
constexpr int32_t KBR_SUCCESS = 0;
constexpr int32_t MGI_E_BAD_PARAMETER = -103;  // truncated data, bad lengths, undecryptable record
constexpr int32_t KBR_E_BAD_FORMAT = -125;     // wrong outer tag, maker word or version, no 112/111
constexpr int32_t KBR_E_BAD_PASSWORD = -126;   // backup password digest differs from the header's

// Record tags.
constexpr uint32_t KB_TAG_KEYS = 100;
constexpr uint32_t KB_TAG_CONTAINER = 101;
constexpr uint32_t KB_TAG_SIGNATURE_KEY = 1;  // per-key record of a signature key
constexpr uint32_t KB_TAG_EXCHANGE_KEY = 2;   // per-key record of an exchange key
constexpr uint32_t KB_TAG_MIGRATION_PRIVATE_KEY = 111;
constexpr uint32_t KB_TAG_MIGRATION_PUBLIC_KEY = 112;
constexpr uint32_t KB_TAG_MIGRATED_DATA = 113;
constexpr uint32_t KB_TAG_ENC_SYM_KEY = 114;
constexpr uint32_t KB_TAG_PUBLIC_INFO = 115;
constexpr uint32_t KB_TAG_USAGE_AUTH = 116;
constexpr uint32_t KB_TAG_CONTAINER_NAME = 120;
constexpr uint32_t KB_TAG_CONTAINER_TYPE = 121;
constexpr uint32_t KB_TAG_ROOT_KEY_UUID = 122;
constexpr uint32_t KB_TAG_ROOT_KEY_PUBLIC_INFO = 123;

constexpr size_t kRecordHeaderSize = 8;
constexpr size_t kBackupHeaderSize = 66;
constexpr size_t kMaxBackupKeys = 16;            // a backup holds one key or a container's two
constexpr size_t kMigrationPublicKeySize = 65;   // 0x04 || X || Y
constexpr size_t kMigrationPrivateKeySize = 32;
constexpr size_t kBackupKeySize = 16;            // SMS4 key: first half of the password digest

using Digest = std::array<uint8_t, 32>;

// Bytes that hold a secret: wiped when freed, replaced or moved from. Move-only.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const uint8_t* p, size_t n) : b_(p, p + n) {}
  explicit SecretBytes(size_t n) : b_(n, 0) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(SecretBytes&& o) noexcept;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  const uint8_t* data() const { return b_.data(); }
  uint8_t* data() { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  void resize(size_t n);  // shrinking wipes the dropped bytes
  void wipe();

 private:
  std::vector<uint8_t> b_;
};

// Wipes a fixed-size secret (a digest, a derived key) when it goes out of scope.
template <size_t N>
struct WipedArray {
  std::array<uint8_t, N> a{};
  WipedArray() = default;
  WipedArray(const WipedArray&) = delete;
  WipedArray& operator=(const WipedArray&) = delete;
  ~WipedArray() { tcm::secureWipe(a.data(), N); }
};

// The password digest of the header: the provider's SM3 of the password's ANSI bytes. Returns 0,
// or the provider's failure code, which the callers pass on unchanged.
using PasswordDigest = std::function<int32_t(const uint8_t* password, size_t length, Digest& out)>;

// The software SM3 of the password bytes (tests, and any caller without a provider).
PasswordDigest SoftwareSm3PasswordDigest();

// ---- records --------------------------------------------------------------------------------

// Appends tag, length and content to buffer. MGI_E_BAD_PARAMETER for content missing with a
// non-zero length or a length that does not fit 32 bits (buffer unchanged).
int32_t AppendBackupRecord(uint32_t tag, const uint8_t* content, size_t length, tcm::Bytes& buffer);

// ---- header ---------------------------------------------------------------------------------

struct BackupHeader {
  std::array<uint8_t, 10> maker{};
  std::array<uint8_t, 20> version{};
  Digest digest{};
  uint32_t keyCount = 0;
};

// Appends the 66-byte header with the fixed maker word and version.
int32_t WriteBackupHeader(uint32_t keyCount, const Digest& digest, tcm::Bytes& buffer);
// Reads 66 bytes at position; MGI_E_BAD_PARAMETER (nothing changed) when they are not there.
int32_t ReadBackupHeader(const uint8_t* body, size_t size, size_t& position, BackupHeader& out);
// 0 when the maker word starts with "corvane" and the version with "1.0."; else KBR_E_BAD_FORMAT.
int32_t CheckBackupHeader(const BackupHeader& header);

// ---- password -------------------------------------------------------------------------------

// The SMS4 key: the first 16 bytes of the password digest.
int32_t DeriveBackupKey(const PasswordDigest& digest, const uint8_t* password, size_t length,
                        SecretBytes& key);
// SMS4-CBC, zero IV, padded: out is the data's length rounded up to the next multiple of 16 (a
// full block more when it already is one). MGI_E_BAD_PARAMETER for missing arguments.
int32_t EncryptWithBackupPassword(const PasswordDigest& digest, const uint8_t* password, size_t length,
                                  const uint8_t* data, size_t dataLength, tcm::Bytes& out);
// The reverse; MGI_E_BAD_PARAMETER when the length is not a positive multiple of 16 or the
// padding is not 1..16 bytes of its own value.
int32_t DecryptWithBackupPassword(const PasswordDigest& digest, const uint8_t* password, size_t length,
                                  const uint8_t* data, size_t dataLength, SecretBytes& out);

// ---- key backup body ------------------------------------------------------------------------

// One key of a body. usageSecret empty: record 116 is written empty (no authorisation).
struct BackupKeyEntry {
  uint32_t tag = 0;         // key kind: KB_TAG_SIGNATURE_KEY, KB_TAG_EXCHANGE_KEY, or the caller's
  tcm::Bytes migratedData;  // 113
  tcm::Bytes encSymKey;     // 114
  tcm::Bytes publicInfo;    // 115
  SecretBytes usageSecret;  // 116, plain here; protected in the blob
};

struct BackupBody {
  tcm::Bytes migrationPublicKey;    // 112, 65 bytes
  SecretBytes migrationPrivateKey;  // 111, 32 bytes, plain here; protected in the blob
  std::vector<BackupKeyEntry> keys;
};

// The KB_TAG_KEYS content for the given keys (1 to kMaxBackupKeys), protected with the backup
// password. MGI_E_BAD_PARAMETER for a migration key of the wrong size, no keys or too many, or
// lengths that do not fit 32 bits; the digest function's failure code is passed on.
int32_t WriteBackupBody(const PasswordDigest& digest, const uint8_t* backupPassword, size_t passwordLength,
                        const BackupBody& body, tcm::Bytes& out);

// Reads and checks a KB_TAG_KEYS content: header (short → MGI_E_BAD_PARAMETER, maker/version →
// KBR_E_BAD_FORMAT), password (KBR_E_BAD_PASSWORD), key count 0 or above kMaxBackupKeys →
// MGI_E_BAD_PARAMETER, 112 then 111 (KBR_E_BAD_FORMAT), then the per-key records (records 113 to
// 116 in any order, unknown tags skipped, missing ones empty, a tag given twice refused). Every
// truncation and undecryptable record gives MGI_E_BAD_PARAMETER. out is set only on success.
int32_t ParseBackupBody(const PasswordDigest& digest, const uint8_t* backupPassword, size_t passwordLength,
                        const uint8_t* body, size_t size, BackupBody& out);

// ---- container description ------------------------------------------------------------------

struct ContainerRecord {
  tcm::Bytes name;                     // 120, ANSI without terminator
  uint32_t type = 0;                   // 121: 1 machine container, 0 user container
  std::array<uint8_t, 16> rootKeyUuid{};  // 122, as stored in the registry
  tcm::Bytes rootKeyPublicInfo;        // 123
};

// The KB_TAG_CONTAINER content (records 120 to 123).
int32_t WriteContainerRecord(const ContainerRecord& record, tcm::Bytes& out);
// 121 gives up to its first 4 bytes of the type, 122 up to its first 16 of the UUID; unknown
// tags skipped. MGI_E_BAD_PARAMETER on a truncated record; out set only on success.
int32_t ParseContainerRecord(const uint8_t* content, size_t size, ContainerRecord& out);

// ---- whole blob -----------------------------------------------------------------------------

// Splits a blob: its first record must be KB_TAG_KEYS, and with container set the next one
// KB_TAG_CONTAINER (else KBR_E_BAD_FORMAT); truncated records give MGI_E_BAD_PARAMETER. Bytes
// after the records read are ignored. With container clear, a following record 101 is ignored.
int32_t SplitBackupBlob(const uint8_t* blob, size_t size, bool container, tcm::Bytes& body,
                        tcm::Bytes* containerContent);

}  // namespace keysafe
