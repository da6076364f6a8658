// The key backup blob: records, header, password protection, body and container description.
#include "keysafe/backup_blob.h"

#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "alg/sm3.h"
#include "alg/sms4.h"

namespace keysafe {

// ---- secret buffers ---------------------------------------------------------------------------

SecretBytes& SecretBytes::operator=(SecretBytes&& o) noexcept {
  // The self-check keeps a self-move from wiping the only copy of the bytes.
  if (this != &o) {
    // The bytes this object held are zeroed before being replaced, since the vector's own release
    // would not clear them.
    wipe();
    b_ = std::move(o.b_);
    // Leaves the source empty, so its later wipe touches no bytes that now belong here.
    o.b_.clear();
  }
  return *this;
}

void SecretBytes::resize(size_t n) {
  if (n <= b_.size()) {
    // The tail is wiped first, because resize keeps the capacity and would leave the cut bytes in
    // memory. Example: 32 bytes resized to 20 zeroes bytes 20 to 31.
    tcm::secureWipe(b_.data() + n, b_.size() - n);
    b_.resize(n);
    return;
  }
  // Growing may move the bytes: copy them into a new buffer and wipe the old one ourselves.
  std::vector<uint8_t> bigger(n, 0);
  if (!b_.empty()) std::memcpy(bigger.data(), b_.data(), b_.size());
  // After the copy, wipe zeroes and clears the old buffer, so only the new one holds the secret.
  wipe();
  b_ = std::move(bigger);
}

void SecretBytes::wipe() {
  if (!b_.empty()) tcm::secureWipe(b_.data(), b_.size());
  // The clear follows the wipe, so an empty object never reports a size over zeroed memory.
  b_.clear();
}

namespace {

// CheckBackupHeader compares the first kMakerCheckLength bytes against this, which is the word
// without its terminator.
constexpr char kMakerWord[] = "corvane";
constexpr size_t kMakerCheckLength = 7;
constexpr char kVersion[] = "1.0.0.1";
constexpr char kVersionPrefix[] = "1.0.";
constexpr size_t kVersionCheckLength = 4;
constexpr uint8_t kZeroIv[SMS4_BLOCK_SIZE] = {};
// This is the largest length a record's 32-bit length field can hold.
constexpr size_t kMaxLength32 = std::numeric_limits<uint32_t>::max();

// The format's integers are little-endian; tcm::Reader/Writer are big-endian.
void PutU32Le(tcm::Bytes& out, uint32_t v) {
  // Least significant byte first: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool GetU32Le(tcm::Reader& r, uint32_t& v) {
  uint8_t b[4];
  if (!r.bytes(b, 4)) return false;
  // This reassembles the bytes in the order PutU32Le wrote them.
  v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
      static_cast<uint32_t>(b[3]) << 24;
  return true;
}

// Reads one record without copying: tag and a view of its content. On failure r is unchanged.
bool ReadRecordView(tcm::Reader& r, uint32_t& tag, tcm::Reader& content) {
  tcm::Reader save = r;
  uint32_t length = 0;
  // A record is a 4-byte tag, a 4-byte length and that many bytes. sub fails when fewer remain, so
  // a length running past the buffer is a failure, not a short read.
  if (!GetU32Le(r, tag) || !GetU32Le(r, length) || !r.sub(content, length)) {
    r = save;
    return false;
  }
  return true;
}

bool ConstantTimeEqual(const uint8_t* a, const uint8_t* b, size_t n) {
  uint8_t diff = 0;
  // All byte differences are ORed together instead of returning at the first one, so the loop
  // always runs n steps.
  for (size_t i = 0; i < n; ++i) diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

int32_t ComputeDigest(const PasswordDigest& digest, const uint8_t* password, size_t length, Digest& out) {
  // A null password is accepted only with length 0, which is how an empty password reaches the
  // digest.
  if (!digest || (!password && length != 0)) return MGI_E_BAD_PARAMETER;
  return digest(password, length, out);
}

// The SMS4 key of a password digest.
struct BackupKey {
  WipedArray<kBackupKeySize> key;
  // The key is the first kBackupKeySize bytes of the digest.
  explicit BackupKey(const Digest& d) { std::memcpy(key.a.data(), d.data(), kBackupKeySize); }
};

int32_t DigestKey(const PasswordDigest& digest, const uint8_t* password, size_t length,
                  std::unique_ptr<BackupKey>& out) {
  WipedArray<32> d;
  int32_t rc = ComputeDigest(digest, password, length, d.a);
  if (rc != KBR_SUCCESS) return rc;
  // The key lives on the heap in its own WipedArray. The full digest stays in the local d.
  out = std::make_unique<BackupKey>(d.a);
  return KBR_SUCCESS;
}

int32_t Protect(const BackupKey& key, const uint8_t* data, size_t length, tcm::Bytes& out) {
  if (!data && length != 0) return MGI_E_BAD_PARAMETER;
  // This keeps length plus up to 16 bytes of padding within int, the count type the SMS4 functions
  // take.
  if (length > static_cast<size_t>(std::numeric_limits<int>::max()) - SMS4_BLOCK_SIZE) return MGI_E_BAD_PARAMETER;
  // 1 to 16 bytes of value n, so even an empty secret makes one whole block.
  const size_t pad = SMS4_BLOCK_SIZE - length % SMS4_BLOCK_SIZE;
  SecretBytes work(length + pad);  // plain text and its padding before encryption
  if (length) std::memcpy(work.data(), data, length);
  // Each pad byte holds the pad count. Length 20 gives pad 12 and 32 bytes; length 16 gives a
  // whole extra block of value 16; length 0 gives one 16-byte block of 16s.
  std::memset(work.data() + length, static_cast<int>(pad), pad);
  tcm::Bytes cipher(work.size());
  // The padded text is encrypted in CBC mode from the fixed zero IV with the BackupKey. The result
  // must cover the whole padded length, otherwise out is not written.
  const int n = sms4_cbc_encrypt(kZeroIv, cipher.data(), work.data(), static_cast<int>(work.size()), key.key.a.data());
  if (n != static_cast<int>(work.size())) return MGI_E_BAD_PARAMETER;
  out = std::move(cipher);
  return KBR_SUCCESS;
}

int32_t Unprotect(const BackupKey& key, const uint8_t* data, size_t length, SecretBytes& out) {
  // The ciphertext must be non-empty and a whole number of blocks; anything else is refused before
  // decryption.
  if (!data || length == 0 || length % SMS4_BLOCK_SIZE != 0 ||
      length > static_cast<size_t>(std::numeric_limits<int>::max()))
    return MGI_E_BAD_PARAMETER;
  SecretBytes plain(length);
  const int n = sms4_cbc_decrypt_padded(kZeroIv, plain.data(), static_cast<int>(length), data, key.key.a.data());
  // sms4_cbc_decrypt_padded returns the unpadded length or a negative value. A negative result is
  // MGI_E_BAD_PARAMETER and leaves out unchanged.
  if (n < 0) return MGI_E_BAD_PARAMETER;
  // SecretBytes::resize wipes the padding bytes it cuts off.
  plain.resize(static_cast<size_t>(n));
  out = std::move(plain);
  return KBR_SUCCESS;
}

// ---- per-key records --------------------------------------------------------------------------

int32_t WriteKeyEntry(const BackupKey& key, const BackupKeyEntry& entry, tcm::Bytes& out) {
  tcm::Bytes usage;
  // An empty usage secret is not encrypted, so its record has length 0. ParseKeyEntry reads a
  // zero-length record back as an empty secret.
  if (!entry.usageSecret.empty()) {
    int32_t rc = Protect(key, entry.usageSecret.data(), entry.usageSecret.size(), usage);
    if (rc != KBR_SUCCESS) return rc;
  }
  tcm::Bytes content;
  // All four inner records are always written, in this order, even when empty. The reader accepts
  // them in any order.
  const std::pair<uint32_t, const tcm::Bytes*> parts[] = {{KB_TAG_MIGRATED_DATA, &entry.migratedData},
                                                          {KB_TAG_ENC_SYM_KEY, &entry.encSymKey},
                                                          {KB_TAG_PUBLIC_INFO, &entry.publicInfo},
                                                          {KB_TAG_USAGE_AUTH, &usage}};
  for (const auto& [tag, bytes] : parts) {
    int32_t rc = AppendBackupRecord(tag, bytes->data(), bytes->size(), content);
    if (rc != KBR_SUCCESS) return rc;
  }
  // The inner records are wrapped in one outer record tagged with the entry's own tag, which
  // ParseKeyEntry receives back as tag.
  return AppendBackupRecord(entry.tag, content.data(), content.size(), out);
}

int32_t ParseKeyEntry(const BackupKey& key, uint32_t tag, tcm::Reader content, BackupKeyEntry& out) {
  BackupKeyEntry entry;
  entry.tag = tag;
  bool seen[4] = {};
  while (!content.empty()) {
    uint32_t inner = 0;
    tcm::Reader field;
    if (!ReadRecordView(content, inner, field)) return MGI_E_BAD_PARAMETER;
    if (inner < KB_TAG_MIGRATED_DATA || inner > KB_TAG_USAGE_AUTH) continue;  // not ours: skipped
    // seen has one slot per tag from KB_TAG_MIGRATED_DATA to KB_TAG_USAGE_AUTH, indexed from the
    // first.
    bool& once = seen[inner - KB_TAG_MIGRATED_DATA];
    if (once) return MGI_E_BAD_PARAMETER;  // two values for one field: ambiguous, refused
    once = true;
    switch (inner) {
      // A field missing from the record leaves its member empty; no field is required.
      case KB_TAG_MIGRATED_DATA: field.bytes(entry.migratedData, field.remaining()); break;
      case KB_TAG_ENC_SYM_KEY: field.bytes(entry.encSymKey, field.remaining()); break;
      case KB_TAG_PUBLIC_INFO: field.bytes(entry.publicInfo, field.remaining()); break;
      default:
        if (!field.empty()) {
          int32_t rc = Unprotect(key, field.current(), field.remaining(), entry.usageSecret);
          if (rc != KBR_SUCCESS) return rc;
        }
        break;
    }
  }
  // out is replaced only after every field has parsed, so a failure leaves it as it was.
  out = std::move(entry);
  return KBR_SUCCESS;
}

// Reads the next record, which must carry the given tag, as a view. No record at all is a
// missing record (KBR_E_BAD_FORMAT); a record cut short is a truncation (MGI_E_BAD_PARAMETER).
int32_t ExpectRecord(tcm::Reader& r, uint32_t wanted, tcm::Reader& content) {
  if (r.empty()) return KBR_E_BAD_FORMAT;
  uint32_t tag = 0;
  if (!ReadRecordView(r, tag, content)) return MGI_E_BAD_PARAMETER;
  // On a wrong tag, r has already moved past the record.
  return tag == wanted ? KBR_SUCCESS : KBR_E_BAD_FORMAT;
}

// Copies up to N bytes of a field into a zeroed fixed one.
template <size_t N>
void CopyPrefix(tcm::Reader field, uint8_t (&out)[N]) {
  // Zeroing first makes a short field leave the rest as 0, and bytes beyond N are ignored. A
  // 2-byte type field AB CD yields type 0x0000CDAB.
  std::memset(out, 0, N);
  field.bytes(out, field.remaining() < N ? field.remaining() : N);
}

}  // namespace

PasswordDigest SoftwareSm3PasswordDigest() {
  return [](const uint8_t* password, size_t length, Digest& out) -> int32_t {
    static const uint8_t kEmpty = 0;
    // sm3_hash is never given a null pointer. A null password, which ComputeDigest allows only
    // with length 0, is replaced by the address of a byte that is not read.
    sm3_hash(password ? password : &kEmpty, length, out.data());
    return KBR_SUCCESS;
  };
}

// ---- records ----------------------------------------------------------------------------------

int32_t AppendBackupRecord(uint32_t tag, const uint8_t* content, size_t length, tcm::Bytes& buffer) {
  if ((!content && length != 0) || length > kMaxLength32) return MGI_E_BAD_PARAMETER;
  // The buffer is appended to, never cleared, so earlier records stay ahead of this one.
  buffer.reserve(buffer.size() + kRecordHeaderSize + length);
  PutU32Le(buffer, tag);
  PutU32Le(buffer, static_cast<uint32_t>(length));
  if (length) buffer.insert(buffer.end(), content, content + length);
  return KBR_SUCCESS;
}

// ---- header -----------------------------------------------------------------------------------

int32_t WriteBackupHeader(uint32_t keyCount, const Digest& digest, tcm::Bytes& buffer) {
  // The fixed-width fields are zero-padded: 10 bytes of maker word, then 20 of version, then the
  // digest and the key count, in the order ReadBackupHeader reads them.
  uint8_t maker[10] = {};
  uint8_t version[20] = {};
  std::memcpy(maker, kMakerWord, sizeof kMakerWord - 1);
  std::memcpy(version, kVersion, sizeof kVersion - 1);
  buffer.insert(buffer.end(), maker, maker + sizeof maker);
  buffer.insert(buffer.end(), version, version + sizeof version);
  // ParseBackupBody compares the password's digest against this stored digest.
  buffer.insert(buffer.end(), digest.begin(), digest.end());
  PutU32Le(buffer, keyCount);
  return KBR_SUCCESS;
}

int32_t ReadBackupHeader(const uint8_t* body, size_t size, size_t& position, BackupHeader& out) {
  // A position beyond size is refused before size - position could wrap.
  if (!body || position > size) return MGI_E_BAD_PARAMETER;
  tcm::Reader r(body + position, size - position);
  BackupHeader h;
  if (!r.bytes(h.maker.data(), h.maker.size()) || !r.bytes(h.version.data(), h.version.size()) ||
      !r.bytes(h.digest.data(), h.digest.size()) || !GetU32Le(r, h.keyCount))
    return MGI_E_BAD_PARAMETER;
  out = h;
  // position moves only on success, and by kBackupHeaderSize rather than by the bytes counted
  // here, so the two must agree.
  position += kBackupHeaderSize;
  return KBR_SUCCESS;
}

int32_t CheckBackupHeader(const BackupHeader& header) {
  if (std::memcmp(header.maker.data(), kMakerWord, kMakerCheckLength) != 0 ||
      std::memcmp(header.version.data(), kVersionPrefix, kVersionCheckLength) != 0)
    return KBR_E_BAD_FORMAT;
  return KBR_SUCCESS;
}

// ---- password ---------------------------------------------------------------------------------

int32_t DeriveBackupKey(const PasswordDigest& digest, const uint8_t* password, size_t length, SecretBytes& key) {
  std::unique_ptr<BackupKey> k;
  int32_t rc = DigestKey(digest, password, length, k);
  if (rc != KBR_SUCCESS) return rc;
  // The key bytes are copied into SecretBytes. The heap copy in k is dropped when k leaves scope.
  key = SecretBytes(k->key.a.data(), k->key.a.size());
  return KBR_SUCCESS;
}

int32_t EncryptWithBackupPassword(const PasswordDigest& digest, const uint8_t* password, size_t length,
                                  const uint8_t* data, size_t dataLength, tcm::Bytes& out) {
  std::unique_ptr<BackupKey> k;
  int32_t rc = DigestKey(digest, password, length, k);
  return rc != KBR_SUCCESS ? rc : Protect(*k, data, dataLength, out);
}

int32_t DecryptWithBackupPassword(const PasswordDigest& digest, const uint8_t* password, size_t length,
                                  const uint8_t* data, size_t dataLength, SecretBytes& out) {
  std::unique_ptr<BackupKey> k;
  int32_t rc = DigestKey(digest, password, length, k);
  return rc != KBR_SUCCESS ? rc : Unprotect(*k, data, dataLength, out);
}

// ---- body -------------------------------------------------------------------------------------

int32_t WriteBackupBody(const PasswordDigest& digest, const uint8_t* backupPassword, size_t passwordLength,
                        const BackupBody& body, tcm::Bytes& out) {
  // Entries must number from 1 to kMaxBackupKeys, the same bounds ParseBackupBody enforces on the
  // header's count.
  if (body.migrationPublicKey.size() != kMigrationPublicKeySize ||
      body.migrationPrivateKey.size() != kMigrationPrivateKeySize || body.keys.empty() ||
      body.keys.size() > kMaxBackupKeys)
    return MGI_E_BAD_PARAMETER;
  WipedArray<32> d;
  int32_t rc = ComputeDigest(digest, backupPassword, passwordLength, d.a);
  if (rc != KBR_SUCCESS) return rc;
  // One digest feeds both the stored header digest and the encryption key, as in ParseBackupBody.
  const BackupKey key(d.a);
  tcm::Bytes privateRecord;
  rc = Protect(key, body.migrationPrivateKey.data(), body.migrationPrivateKey.size(), privateRecord);
  if (rc != KBR_SUCCESS) return rc;

  tcm::Bytes result;
  // The count comes from body.keys.size(), which the check above bounds, so the cast cannot
  // truncate.
  WriteBackupHeader(static_cast<uint32_t>(body.keys.size()), d.a, result);
  AppendBackupRecord(KB_TAG_MIGRATION_PUBLIC_KEY, body.migrationPublicKey.data(), body.migrationPublicKey.size(),
                     result);
  // The migration private key is stored encrypted, while the public key before it is stored as
  // given.
  AppendBackupRecord(KB_TAG_MIGRATION_PRIVATE_KEY, privateRecord.data(), privateRecord.size(), result);
  for (const BackupKeyEntry& entry : body.keys) {
    // On a failing entry, out stays untouched, because result is moved into out only at the end.
    rc = WriteKeyEntry(key, entry, result);
    if (rc != KBR_SUCCESS) return rc;
  }
  if (result.size() > kMaxLength32) return MGI_E_BAD_PARAMETER;  // must fit record 100's length
  out = std::move(result);
  return KBR_SUCCESS;
}

int32_t ParseBackupBody(const PasswordDigest& digest, const uint8_t* backupPassword, size_t passwordLength,
                        const uint8_t* body, size_t size, BackupBody& out) {
  size_t position = 0;
  BackupHeader header;
  int32_t rc = ReadBackupHeader(body, size, position, header);
  if (rc == KBR_SUCCESS) rc = CheckBackupHeader(header);
  if (rc != KBR_SUCCESS) return rc;
  // One digest (one provider hash) serves both the password check and the decryption key.
  WipedArray<32> d;
  rc = ComputeDigest(digest, backupPassword, passwordLength, d.a);
  if (rc != KBR_SUCCESS) return rc;
  // A wrong password stops here with KBR_E_BAD_PASSWORD, before anything is decrypted.
  if (!ConstantTimeEqual(d.a.data(), header.digest.data(), d.a.size())) return KBR_E_BAD_PASSWORD;
  // No keys means no migration key to load either; more than a backup writes is refused before
  // anything is allocated for them.
  if (header.keyCount == 0 || header.keyCount > kMaxBackupKeys) return MGI_E_BAD_PARAMETER;
  const auto key = std::make_unique<BackupKey>(d.a);

  tcm::Reader r(body + position, size - position);
  tcm::Reader publicKey, privateKey;
  // The two migration-key records must come first, in this order. A missing one gives
  // KBR_E_BAD_FORMAT and a truncated one gives MGI_E_BAD_PARAMETER.
  rc = ExpectRecord(r, KB_TAG_MIGRATION_PUBLIC_KEY, publicKey);
  if (rc == KBR_SUCCESS) rc = ExpectRecord(r, KB_TAG_MIGRATION_PRIVATE_KEY, privateKey);
  if (rc != KBR_SUCCESS) return rc;
  if (publicKey.remaining() != kMigrationPublicKeySize) return MGI_E_BAD_PARAMETER;

  BackupBody parsed;
  publicKey.bytes(parsed.migrationPublicKey, publicKey.remaining());
  // The private key record must decrypt with the password's key and then have exactly
  // kMigrationPrivateKeySize bytes.
  rc = Unprotect(*key, privateKey.current(), privateKey.remaining(), parsed.migrationPrivateKey);
  if (rc != KBR_SUCCESS) return rc;
  if (parsed.migrationPrivateKey.size() != kMigrationPrivateKeySize) return MGI_E_BAD_PARAMETER;

  // Each key takes at least a record header: a count the rest cannot hold is refused up front.
  if (r.remaining() / kRecordHeaderSize < header.keyCount) return MGI_E_BAD_PARAMETER;
  // Example: if 3 keys are announced but only 2 record headers fit, the check above fails before
  // resize allocates 3 entries.
  parsed.keys.resize(header.keyCount);
  for (BackupKeyEntry& entry : parsed.keys) {
    uint32_t tag = 0;
    tcm::Reader content;
    // Only the announced number of entries is read; bytes after the last one are ignored.
    if (!ReadRecordView(r, tag, content)) return MGI_E_BAD_PARAMETER;
    rc = ParseKeyEntry(*key, tag, content, entry);
    if (rc != KBR_SUCCESS) return rc;
  }
  out = std::move(parsed);
  return KBR_SUCCESS;
}

// ---- container description --------------------------------------------------------------------

int32_t WriteContainerRecord(const ContainerRecord& record, tcm::Bytes& out) {
  uint8_t type[4];
  // The type is written little-endian, like the record headers.
  for (int i = 0; i < 4; ++i) type[i] = static_cast<uint8_t>(record.type >> (8 * i));
  tcm::Bytes result;
  // Four records are written in a fixed order, but ParseContainerRecord accepts any order.
  int32_t rc = AppendBackupRecord(KB_TAG_CONTAINER_NAME, record.name.data(), record.name.size(), result);
  if (rc == KBR_SUCCESS) rc = AppendBackupRecord(KB_TAG_CONTAINER_TYPE, type, sizeof type, result);
  if (rc == KBR_SUCCESS)
    rc = AppendBackupRecord(KB_TAG_ROOT_KEY_UUID, record.rootKeyUuid.data(), record.rootKeyUuid.size(), result);
  if (rc == KBR_SUCCESS)
    rc = AppendBackupRecord(KB_TAG_ROOT_KEY_PUBLIC_INFO, record.rootKeyPublicInfo.data(),
                            record.rootKeyPublicInfo.size(), result);
  if (rc != KBR_SUCCESS) return rc;
  if (result.size() > kMaxLength32) return MGI_E_BAD_PARAMETER;
  out = std::move(result);
  return KBR_SUCCESS;
}

int32_t ParseContainerRecord(const uint8_t* content, size_t size, ContainerRecord& out) {
  if (!content && size != 0) return MGI_E_BAD_PARAMETER;
  tcm::Reader r(content, size);
  ContainerRecord parsed;
  while (!r.empty()) {
    uint32_t tag = 0;
    tcm::Reader field;
    if (!ReadRecordView(r, tag, field)) return MGI_E_BAD_PARAMETER;
    // A repeated tag overwrites the earlier value. Name and public info are cleared before their
    // new bytes are appended.
    switch (tag) {
      case KB_TAG_CONTAINER_NAME:
        parsed.name.clear();
        field.bytes(parsed.name, field.remaining());
        break;
      case KB_TAG_CONTAINER_TYPE: {
        uint8_t type[4];
        CopyPrefix(field, type);
        parsed.type = static_cast<uint32_t>(type[0]) | static_cast<uint32_t>(type[1]) << 8 |
                      static_cast<uint32_t>(type[2]) << 16 | static_cast<uint32_t>(type[3]) << 24;
        break;
      }
      case KB_TAG_ROOT_KEY_UUID: {
        uint8_t uuid[16];
        // A UUID field shorter than 16 bytes is zero-filled, and a longer one is cut to 16.
        CopyPrefix(field, uuid);
        std::memcpy(parsed.rootKeyUuid.data(), uuid, sizeof uuid);
        break;
      }
      case KB_TAG_ROOT_KEY_PUBLIC_INFO:
        parsed.rootKeyPublicInfo.clear();
        field.bytes(parsed.rootKeyPublicInfo, field.remaining());
        break;
      default:
        break;  // not ours: skipped
    }
  }
  // Fields that were not present keep the values of a default ContainerRecord.
  out = std::move(parsed);
  return KBR_SUCCESS;
}

// ---- whole blob -------------------------------------------------------------------------------

int32_t SplitBackupBlob(const uint8_t* blob, size_t size, bool container, tcm::Bytes& body,
                        tcm::Bytes* containerContent) {
  // containerContent is needed only when a container record is expected.
  if ((!blob && size != 0) || (container && !containerContent)) return MGI_E_BAD_PARAMETER;
  tcm::Reader r(blob, size);
  tcm::Reader keys, description;
  // The blob is the KB_TAG_KEYS record, then the KB_TAG_CONTAINER record when container is true.
  // Anything after them is ignored.
  int32_t rc = ExpectRecord(r, KB_TAG_KEYS, keys);
  if (rc == KBR_SUCCESS && container) rc = ExpectRecord(r, KB_TAG_CONTAINER, description);
  if (rc != KBR_SUCCESS) return rc;
  // The record contents are copied out, so the outputs do not point into blob.
  body.assign(keys.current(), keys.current() + keys.remaining());
  if (container) containerContent->assign(description.current(), description.current() + description.remaining());
  return KBR_SUCCESS;
}

}  // namespace keysafe
