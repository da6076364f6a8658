// The key backup blob: exact layout, round trips, and every refusal of a damaged or foreign blob.
#include "keysafe/backup_blob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alg/sm3.h"
#include "alg/sms4.h"

namespace keysafe {
namespace {

const std::string kPassword = "backup-pass";
const PasswordDigest kSm3 = SoftwareSm3PasswordDigest();
// The 66-byte header, record 112 (8 + 65) and record 111 (8 + 48, a 32-byte key plus a full
// padding block) add up to 195, where the per-key records of any body built by Body() begin.
constexpr size_t kHeaderAnd112And111 = kBackupHeaderSize + 8 + 65 + 8 + 48;

const uint8_t* Pw(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Bytes seed, seed + 1, and so on, wrapping at 256: Filled(3, 0xFE) is FE FF 00. Different seeds
// keep fields apart, so a field read into the wrong slot fails the comparison.
tcm::Bytes Filled(size_t n, uint8_t seed) {
  tcm::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

// The migrated data is 190 + seed bytes long, so entries with different seeds differ in length
// too. The usage secret uses seed + 3, and secretLength 0 leaves it empty, which writes an empty
// record 116.
BackupKeyEntry Entry(uint32_t tag, size_t secretLength, uint8_t seed) {
  BackupKeyEntry e;
  e.tag = tag;
  e.migratedData = Filled(190 + seed, seed);
  e.encSymKey = Filled(100, seed + 1);
  e.publicInfo = Filled(65, seed + 2);
  tcm::Bytes secret = Filled(secretLength, seed + 3);
  e.usageSecret = SecretBytes(secret.data(), secret.size());
  return e;
}

// A 65-byte public key starting with 0x04 and a 32-byte private key, the sizes WriteBackupBody
// accepts (other sizes are refused in WriterRefusesWhatNoRestoreCouldUse).
BackupBody Body(std::vector<BackupKeyEntry> keys) {
  BackupBody b;
  b.migrationPublicKey = Filled(65, 0x40);
  b.migrationPublicKey[0] = 0x04;
  tcm::Bytes priv = Filled(32, 0x90);
  b.migrationPrivateKey = SecretBytes(priv.data(), priv.size());
  b.keys = std::move(keys);
  return b;
}

// EXPECT rather than ASSERT, because gtest's fatal assertions only work in functions returning
// void.
tcm::Bytes WriteBody(const BackupBody& body) {
  tcm::Bytes out;
  EXPECT_EQ(WriteBackupBody(kSm3, Pw(kPassword), kPassword.size(), body, out), KBR_SUCCESS);
  return out;
}

// One signature key with a 32-byte secret and seed 1. Tests below cut and patch this body at fixed
// offsets, which hold because its field sizes never change.
tcm::Bytes OneKeyBody() {
  std::vector<BackupKeyEntry> keys;
  keys.push_back(Entry(KB_TAG_SIGNATURE_KEY, 32, 1));
  return WriteBody(Body(std::move(keys)));
}

tcm::Bytes Record(uint32_t tag, const tcm::Bytes& content) {
  tcm::Bytes out;
  EXPECT_EQ(AppendBackupRecord(tag, content.data(), content.size(), out), KBR_SUCCESS);
  return out;
}

tcm::Bytes Cat(std::initializer_list<tcm::Bytes> parts) {
  tcm::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

tcm::Bytes Prefix(const tcm::Bytes& b, size_t n) { return tcm::Bytes(b.begin(), b.begin() + n); }

int32_t Parse(const tcm::Bytes& body, BackupBody& out, const std::string& password = kPassword) {
  // Exactly sized copy: any read past the end is seen by the sanitizer.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[body.size() ? body.size() : 1]);
  // An empty vector may give a null data(), and memcpy with a null pointer is undefined even for
  // zero bytes; the parser still gets a non-null buffer and size 0.
  if (!body.empty()) std::memcpy(exact.get(), body.data(), body.size());
  return ParseBackupBody(kSm3, Pw(password), password.size(), exact.get(), body.size(), out);
}

tcm::Bytes Sec(const SecretBytes& s) { return tcm::Bytes(s.data(), s.data() + s.size()); }

// The ASSERT on the key counts returns before the loop could index past the shorter vector. Keys
// are compared in order, tag included.
void ExpectSameBody(const BackupBody& a, const BackupBody& b) {
  EXPECT_EQ(a.migrationPublicKey, b.migrationPublicKey);
  EXPECT_EQ(Sec(a.migrationPrivateKey), Sec(b.migrationPrivateKey));
  ASSERT_EQ(a.keys.size(), b.keys.size());
  for (size_t i = 0; i < a.keys.size(); ++i) {
    EXPECT_EQ(a.keys[i].tag, b.keys[i].tag);
    EXPECT_EQ(a.keys[i].migratedData, b.keys[i].migratedData);
    EXPECT_EQ(a.keys[i].encSymKey, b.keys[i].encSymKey);
    EXPECT_EQ(a.keys[i].publicInfo, b.keys[i].publicInfo);
    EXPECT_EQ(Sec(a.keys[i].usageSecret), Sec(b.keys[i].usageSecret));
  }
}

// The protected form of raw 16-byte blocks, without padding (to make bad padding on purpose).
tcm::Bytes EncryptRaw(const tcm::Bytes& blocks) {
  // The key comes from sm3_hash directly rather than from the library. The whole digest is passed
  // to the cipher, whose 16-byte key is its first half. Nothing is padded, so blocks must be a
  // multiple of 16.
  uint8_t digest[32];
  sm3_hash(Pw(kPassword), kPassword.size(), digest);
  const uint8_t iv[16] = {};
  tcm::Bytes out(blocks.size());
  sms4_cbc_encrypt(iv, out.data(), blocks.data(), static_cast<int>(blocks.size()), digest);
  return out;
}

// A one-key body whose per-key record has the given content.
tcm::Bytes BodyWithKeyContent(const tcm::Bytes& keyContent) {
  // Keeps the first 195 bytes of a one-key body (the header with key count 1, then records 112 and
  // 111) and puts a single per-key record of tag 1 after them.
  return Cat({Prefix(OneKeyBody(), kHeaderAnd112And111), Record(KB_TAG_SIGNATURE_KEY, keyContent)});
}

TEST(BackupBlob, OneKeyBackupHasTheDocumentedSize) {
  for (size_t secret : {size_t{32}, size_t{0}}) {
    std::vector<BackupKeyEntry> keys;
    keys.push_back(Entry(KB_TAG_SIGNATURE_KEY, secret, 7));
    const BackupKeyEntry& e = keys[0];
    // A 32-byte secret is already a multiple of 16, so padding adds a whole block, giving 48. An
    // empty secret is written as an empty record, not as one padding block.
    const size_t protectedSecret = secret ? 48 : 0;
    // With seed 7 the fields are 197, 100 and 65 bytes: 8 + 66 + 73 + 56 + (8 + 205 + 108 + 73 +
    // 56) = 653 with the 32-byte secret, and 605 without one.
    const size_t expected = 8 + 66 + (8 + 65) + (8 + 48) +
                            (8 + (8 + e.migratedData.size()) + (8 + e.encSymKey.size()) +
                             (8 + e.publicInfo.size()) + (8 + protectedSecret));
    const tcm::Bytes blob = Record(KB_TAG_KEYS, WriteBody(Body(std::move(keys))));
    EXPECT_EQ(blob.size(), expected) << "secret " << secret;
  }
}

TEST(BackupBlob, HeaderBytesAreFixed) {
  Digest d;
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(0xA0 + i);
  tcm::Bytes out;
  ASSERT_EQ(WriteBackupHeader(0x01020304, d, out), KBR_SUCCESS);
  // The maker word (10 bytes) and the version (20 bytes) are each zero-filled, then come the
  // 32-byte digest and the little-endian count, 66 bytes in all.
  tcm::Bytes expected = {'c', 'o', 'r', 'v', 'a', 'n', 'e', 0, 0, 0,
                         '1', '.', '0', '.', '0', '.', '1', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  expected.insert(expected.end(), d.begin(), d.end());
  expected.insert(expected.end(), {0x04, 0x03, 0x02, 0x01});
  EXPECT_EQ(out, expected);
}

TEST(BackupBlob, RecordsAreTagLengthContentLittleEndian) {
  // Tag 0x11223344 comes out as 44 33 22 11 and length 2 as 02 00 00 00, ahead of the content.
  EXPECT_EQ(Record(0x11223344, {0xAA, 0xBB}), (tcm::Bytes{0x44, 0x33, 0x22, 0x11, 2, 0, 0, 0, 0xAA, 0xBB}));
  tcm::Bytes out;
  // Null content with a non-zero length is refused before anything is appended.
  EXPECT_EQ(AppendBackupRecord(1, nullptr, 3, out), MGI_E_BAD_PARAMETER);
  EXPECT_TRUE(out.empty());
}

TEST(BackupBlob, BodiesOfOneAndTwoKeysReadBackAsWritten) {
  for (size_t count : {size_t{1}, size_t{2}}) {
    std::vector<BackupKeyEntry> keys;
    keys.push_back(Entry(KB_TAG_SIGNATURE_KEY, 32, 1));
    // The second key has an empty usage secret, so one body holds both forms of record 116.
    if (count == 2) keys.push_back(Entry(KB_TAG_EXCHANGE_KEY, 0, 9));
    const BackupBody written = Body(std::move(keys));
    const tcm::Bytes bytes = WriteBody(written);
    BackupBody read;
    ASSERT_EQ(Parse(bytes, read), KBR_SUCCESS);
    ExpectSameBody(read, written);
    // Rewriting what was read gives the same bytes, because a zero IV and a key taken from the
    // password digest make the protection deterministic.
    EXPECT_EQ(WriteBody(read), bytes);
  }
}

TEST(BackupBlob, ContainerBackupSplitsAndReadsBack) {
  ContainerRecord c;
  c.name = {'m', 'y', 'k', 'e', 'y', 's'};
  c.type = 1;
  for (size_t i = 0; i < 16; ++i) c.rootKeyUuid[i] = static_cast<uint8_t>(i * 3);
  c.rootKeyPublicInfo = Filled(65, 0x22);
  tcm::Bytes description;
  ASSERT_EQ(WriteContainerRecord(c, description), KBR_SUCCESS);
  const tcm::Bytes body = OneKeyBody();
  const tcm::Bytes blob = Cat({Record(KB_TAG_KEYS, body), Record(KB_TAG_CONTAINER, description)});

  tcm::Bytes gotBody, gotDescription;
  // With container set, both contents come back: the body exactly as written, and the description
  // ready for ParseContainerRecord.
  ASSERT_EQ(SplitBackupBlob(blob.data(), blob.size(), true, gotBody, &gotDescription), KBR_SUCCESS);
  EXPECT_EQ(gotBody, body);
  ContainerRecord read;
  ASSERT_EQ(ParseContainerRecord(gotDescription.data(), gotDescription.size(), read), KBR_SUCCESS);
  EXPECT_EQ(read.name, c.name);
  EXPECT_EQ(read.type, c.type);
  EXPECT_EQ(read.rootKeyUuid, c.rootKeyUuid);
  EXPECT_EQ(read.rootKeyPublicInfo, c.rootKeyPublicInfo);
  // A key restore of a container blob reads record 100 and ignores record 101.
  ASSERT_EQ(SplitBackupBlob(blob.data(), blob.size(), false, gotBody, nullptr), KBR_SUCCESS);
  EXPECT_EQ(gotBody, body);
}

TEST(BackupBlob, ContainerFieldsTakeTheirLeadingBytesAndSkipUnknownTags) {
  // Tag 999 is unknown and skipped. Record 121 holds only 2 bytes, {1, 0}, read as type 1. Record
  // 122 holds 20 bytes, of which the UUID takes the first 16. With no record 120, the name stays
  // empty.
  const tcm::Bytes content = Cat({Record(999, {1, 2}), Record(KB_TAG_CONTAINER_TYPE, {1, 0}),
                                  Record(KB_TAG_ROOT_KEY_UUID, Filled(20, 0x10))});
  ContainerRecord read;
  ASSERT_EQ(ParseContainerRecord(content.data(), content.size(), read), KBR_SUCCESS);
  EXPECT_EQ(read.type, 1u);
  EXPECT_EQ(tcm::Bytes(read.rootKeyUuid.begin(), read.rootKeyUuid.end()), Filled(16, 0x10));
  EXPECT_TRUE(read.name.empty());
}

TEST(BackupBlob, OuterRecordsAreChecked) {
  const tcm::Bytes body = OneKeyBody();
  // An empty blob counts as a format error, not a truncation. Record 100 cut to 50 bytes still
  // claims the full body length, which makes it a truncation.
  const struct {
    const char* name;
    tcm::Bytes blob;
    bool container;
    int32_t rc;
  } cases[] = {
      {"first record not 100", Cat({Record(KB_TAG_CONTAINER, {}), Record(KB_TAG_KEYS, body)}), false, KBR_E_BAD_FORMAT},
      {"container without 101", Record(KB_TAG_KEYS, body), true, KBR_E_BAD_FORMAT},
      {"container with other second record", Cat({Record(KB_TAG_KEYS, body), Record(102, {})}), true,
       KBR_E_BAD_FORMAT},
      {"empty blob", {}, false, KBR_E_BAD_FORMAT},
      {"record 100 longer than the blob", Prefix(Record(KB_TAG_KEYS, body), 50), false, MGI_E_BAD_PARAMETER},
  };
  for (const auto& c : cases) {
    // Every case fails, and the body must still hold its preset marker, showing that a failed
    // split writes nothing.
    tcm::Bytes gotBody = {1}, gotDescription = {2};
    EXPECT_EQ(SplitBackupBlob(c.blob.data(), c.blob.size(), c.container, gotBody, &gotDescription), c.rc) << c.name;
    EXPECT_EQ(gotBody, tcm::Bytes{1}) << c.name;
  }
}

TEST(BackupBlob, VersionAndMakerWordAreCheckedByPrefix) {
  const struct {
    size_t offset;
    std::string text;
    int32_t rc;
  } cases[] = {
      {10, "1.0.9.9", KBR_SUCCESS},
      {10, "1.1.0.0", KBR_E_BAD_FORMAT},
      {0, "corvanf", KBR_E_BAD_FORMAT},
      {7, "xyz", KBR_SUCCESS},  // bytes 7 to 9 of the maker word are not checked
  };
  for (const auto& c : cases) {
    tcm::Bytes body = OneKeyBody();
    std::memcpy(body.data() + c.offset, c.text.data(), c.text.size());
    BackupBody read;
    EXPECT_EQ(Parse(body, read), c.rc) << c.text;
  }
}

TEST(BackupBlob, WrongPasswordIsRefusedAndNothingHandedOut) {
  BackupBody read;
  // This preset value must survive the refused parse.
  read.migrationPublicKey = {9};
  EXPECT_EQ(Parse(OneKeyBody(), read, "other"), KBR_E_BAD_PASSWORD);
  EXPECT_EQ(read.migrationPublicKey, tcm::Bytes{9});
  EXPECT_TRUE(read.keys.empty());
}

TEST(BackupBlob, DigestFailureIsPassedOn) {
  // A digest provider that always fails. Its code comes back unchanged from both parsing and
  // writing.
  const PasswordDigest failing = [](const uint8_t*, size_t, Digest&) -> int32_t { return 0x3003; };
  const tcm::Bytes body = OneKeyBody();
  BackupBody read;
  EXPECT_EQ(ParseBackupBody(failing, Pw(kPassword), kPassword.size(), body.data(), body.size(), read), 0x3003);
  std::vector<BackupKeyEntry> keys;
  // Even with an empty usage secret the writer needs the digest, for the header and for record
  // 111.
  keys.push_back(Entry(1, 0, 1));
  tcm::Bytes out;
  EXPECT_EQ(WriteBackupBody(failing, Pw(kPassword), kPassword.size(), Body(std::move(keys)), out), 0x3003);
}

TEST(BackupBlob, EveryTruncationIsRefused) {
  ContainerRecord c;
  c.name = {'a', 'b'};
  c.rootKeyPublicInfo = Filled(65, 3);
  tcm::Bytes description;
  ASSERT_EQ(WriteContainerRecord(c, description), KBR_SUCCESS);
  std::vector<BackupKeyEntry> keys;
  keys.push_back(Entry(KB_TAG_SIGNATURE_KEY, 32, 1));
  keys.push_back(Entry(KB_TAG_EXCHANGE_KEY, 32, 5));
  const tcm::Bytes body = WriteBody(Body(std::move(keys)));
  const tcm::Bytes blob = Cat({Record(KB_TAG_KEYS, body), Record(KB_TAG_CONTAINER, description)});
  // Every proper prefix of the whole container blob, from empty upward, is copied into a buffer of
  // exactly its size.
  for (size_t n = 0; n < blob.size(); ++n) {
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n ? n : 1]);
    std::memcpy(exact.get(), blob.data(), n);
    tcm::Bytes gotBody, gotDescription;
    // A cut inside a record is a truncation; a cut between records leaves a record missing.
    EXPECT_NE(SplitBackupBlob(exact.get(), n, true, gotBody, &gotDescription), KBR_SUCCESS) << n;
  }
  // Body prefixes fail too, even a cut between records, because the header's count of 2 asks for
  // both key records. Nothing may be handed out.
  for (size_t n = 0; n < body.size(); ++n) {
    BackupBody read;
    EXPECT_NE(Parse(Prefix(body, n), read), KBR_SUCCESS) << n;
    EXPECT_TRUE(read.keys.empty()) << n;
  }
  // A cut right after record 120 (8 + 2 = 10 bytes) parses as a shorter description and is passed
  // over; any other failure must be MGI_E_BAD_PARAMETER.
  for (size_t n = 1; n < description.size(); ++n) {
    const tcm::Bytes cut = Prefix(description, n);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[n]);
    std::memcpy(exact.get(), cut.data(), n);
    ContainerRecord read;
    const int32_t rc = ParseContainerRecord(exact.get(), n, read);
    // A cut exactly between two records is a shorter but well-formed description.
    if (rc == KBR_SUCCESS) continue;
    EXPECT_EQ(rc, MGI_E_BAD_PARAMETER) << n;
  }
}

TEST(BackupBlob, PerKeyRecordsAreTakenByTagInAnyOrder) {
  const BackupKeyEntry e = Entry(KB_TAG_SIGNATURE_KEY, 32, 1);
  tcm::Bytes usage;
  ASSERT_EQ(EncryptWithBackupPassword(kSm3, Pw(kPassword), kPassword.size(), e.usageSecret.data(),
                                      e.usageSecret.size(), usage),
            KBR_SUCCESS);
  // The order is record 116, the unknown tag 4242, record 115, then a record 111, which inside a
  // key record is just another unknown tag, and 113 and 114 last.
  const tcm::Bytes shuffled = Cat({Record(KB_TAG_USAGE_AUTH, usage), Record(4242, {1, 2, 3}),
                                   Record(KB_TAG_PUBLIC_INFO, e.publicInfo), Record(111, {}),
                                   Record(KB_TAG_MIGRATED_DATA, e.migratedData), Record(KB_TAG_ENC_SYM_KEY, e.encSymKey)});
  BackupBody read;
  ASSERT_EQ(Parse(BodyWithKeyContent(shuffled), read), KBR_SUCCESS);
  ASSERT_EQ(read.keys.size(), 1u);
  EXPECT_EQ(read.keys[0].migratedData, e.migratedData);
  EXPECT_EQ(read.keys[0].encSymKey, e.encSymKey);
  EXPECT_EQ(read.keys[0].publicInfo, e.publicInfo);
  EXPECT_EQ(Sec(read.keys[0].usageSecret), Sec(e.usageSecret));

  // Missing fields stay empty.
  ASSERT_EQ(Parse(BodyWithKeyContent(Record(KB_TAG_PUBLIC_INFO, e.publicInfo)), read), KBR_SUCCESS);
  EXPECT_TRUE(read.keys[0].migratedData.empty());
  EXPECT_TRUE(read.keys[0].usageSecret.empty());
  EXPECT_EQ(read.keys[0].publicInfo, e.publicInfo);
}

TEST(BackupBlob, DamagedBodiesAreRefused) {
  const tcm::Bytes good = OneKeyBody();
  const tcm::Bytes head = Prefix(good, kBackupHeaderSize);
  // Pieces of the good body: the header at bytes 0 to 65, record 112 from 66 (73 bytes), record
  // 111 from 139 to 194, and the key records from 195.
  const tcm::Bytes rec112 = Prefix(tcm::Bytes(good.begin() + kBackupHeaderSize, good.end()), 8 + 65);
  const tcm::Bytes rec111(good.begin() + kBackupHeaderSize + 73, good.begin() + kHeaderAnd112And111);
  const tcm::Bytes keys(good.begin() + kHeaderAnd112And111, good.end());
  auto withCount = [&](uint32_t n) {
    tcm::Bytes h = head;
    // The key count is header bytes 62 to 65, little-endian.
    for (int i = 0; i < 4; ++i) h[62 + i] = static_cast<uint8_t>(n >> (8 * i));
    return h;
  };
  // Two zero blocks whose last byte is 17. EncryptRaw encrypts them without padding, so they
  // decrypt to a final padding byte above 16.
  tcm::Bytes padTooLarge(32, 0);
  padTooLarge[31] = 17;
  // Count 2 with one key record present is a truncation. The malformed 111 holds 55 bytes (the old
  // record header plus 47 bytes). The nested 115 claims 10 bytes but keeps only 4.
  const struct {
    const char* name;
    tcm::Bytes body;
    int32_t rc;
  } cases[] = {
      {"record 100 ends in the header", Prefix(good, 40), MGI_E_BAD_PARAMETER},
      {"key count 0", Cat({withCount(0), rec112, rec111}), MGI_E_BAD_PARAMETER},
      {"key count above the bound", Cat({withCount(17), rec112, rec111, keys}), MGI_E_BAD_PARAMETER},
      {"key count above the records present", Cat({withCount(2), rec112, rec111, keys}), MGI_E_BAD_PARAMETER},
      {"111 before 112", Cat({head, rec111, rec112, keys}), KBR_E_BAD_FORMAT},
      {"112 without 111", Cat({head, rec112, keys}), KBR_E_BAD_FORMAT},
      {"111 empty", Cat({head, rec112, Record(111, {}), keys}), MGI_E_BAD_PARAMETER},
      {"111 not a multiple of 16", Cat({head, rec112, Record(111, Prefix(rec111, 8 + 47)), keys}),
       MGI_E_BAD_PARAMETER},
      {"111 padding byte too large", Cat({head, rec112, Record(111, EncryptRaw(padTooLarge)), keys}),
       MGI_E_BAD_PARAMETER},
      {"116 not a multiple of 16", BodyWithKeyContent(Record(KB_TAG_USAGE_AUTH, Filled(20, 0))), MGI_E_BAD_PARAMETER},
      {"116 padding byte too large", BodyWithKeyContent(Record(KB_TAG_USAGE_AUTH, EncryptRaw(padTooLarge))),
       MGI_E_BAD_PARAMETER},
      {"112 of the wrong size", Cat({head, Record(112, Filled(64, 4)), rec111, keys}), MGI_E_BAD_PARAMETER},
      {"nested record past its parent", BodyWithKeyContent(Prefix(Record(KB_TAG_PUBLIC_INFO, Filled(10, 0)), 12)),
       MGI_E_BAD_PARAMETER},
      {"a field given twice", BodyWithKeyContent(Cat({Record(KB_TAG_PUBLIC_INFO, {1}), Record(KB_TAG_PUBLIC_INFO, {2})})),
       MGI_E_BAD_PARAMETER},
  };
  for (const auto& c : cases) {
    BackupBody read;
    EXPECT_EQ(Parse(c.body, read), c.rc) << c.name;
    // Whatever the failure, neither keys nor the decrypted private key may reach out.
    EXPECT_TRUE(read.keys.empty() && read.migrationPrivateKey.empty()) << c.name;
  }
}

// The key count bound is exact, with real per-key records behind the count: a body of
// kMaxBackupKeys keys reads back as written; the same body with one more real key record and
// the count raised to match is refused, and hands nothing out.
TEST(BackupBlob, KeyCountBoundIsExactWithRealRecords) {
  std::vector<BackupKeyEntry> keys;
  // Odd positions are exchange keys, every third key (0, 3 up to 15) has no usage secret, and seed
  // i gives migrated data of 190 to 205 bytes, so each key is distinct.
  for (size_t i = 0; i < kMaxBackupKeys; ++i)
    keys.push_back(Entry(i % 2 ? KB_TAG_EXCHANGE_KEY : KB_TAG_SIGNATURE_KEY, i % 3 ? 32 : 0, static_cast<uint8_t>(i)));
  const BackupBody full = Body(std::move(keys));
  const tcm::Bytes atBound = WriteBody(full);
  BackupBody read;
  ASSERT_EQ(Parse(atBound, read), KBR_SUCCESS);
  ExpectSameBody(read, full);

  // One more key: its record as the writer makes it (the last record of a one-key body).
  std::vector<BackupKeyEntry> extra;
  extra.push_back(Entry(KB_TAG_EXCHANGE_KEY, 16, 0x60));
  const tcm::Bytes oneKey = WriteBody(Body(std::move(extra)));
  // The key record of a one-key body is everything from byte 195 on.
  const tcm::Bytes extraRecord(oneKey.begin() + kHeaderAnd112And111, oneKey.end());
  tcm::Bytes overBound = Cat({atBound, extraRecord});
  const auto count = static_cast<uint32_t>(kMaxBackupKeys + 1);
  // The count of 17 goes into bytes 62 to 65. All 17 key records are present, so only the bound
  // can refuse this body.
  for (int i = 0; i < 4; ++i) overBound[62 + i] = static_cast<uint8_t>(count >> (8 * i));
  BackupBody refused;
  EXPECT_EQ(Parse(overBound, refused), MGI_E_BAD_PARAMETER);
  EXPECT_TRUE(refused.keys.empty() && refused.migrationPrivateKey.empty() && refused.migrationPublicKey.empty());

  // The extra record is a sound key record: with the first key's record taken out, the 16 keys
  // that remain read, the extra one last.
  const size_t first = kHeaderAnd112And111;
  // The length field of the first key record, bytes 199 to 202, little-endian.
  const size_t firstLength = atBound[first + 4] | atBound[first + 5] << 8 | atBound[first + 6] << 16 |
                             static_cast<size_t>(atBound[first + 7]) << 24;
  // Drops the first key record whole (8 + its length) and appends the extra one, leaving the
  // header's count at 16.
  const tcm::Bytes shifted =
      Cat({Prefix(atBound, first), tcm::Bytes(atBound.begin() + first + 8 + firstLength, atBound.end()), extraRecord});
  BackupBody shiftedRead;
  ASSERT_EQ(Parse(shifted, shiftedRead), KBR_SUCCESS);
  ASSERT_EQ(shiftedRead.keys.size(), kMaxBackupKeys);
  EXPECT_EQ(shiftedRead.keys.front().migratedData, full.keys[1].migratedData);
  EXPECT_EQ(shiftedRead.keys.back().migratedData, Entry(KB_TAG_EXCHANGE_KEY, 16, 0x60).migratedData);
  // Entry gives the usage secret seed 0x60 + 3, so its bytes start at 0x63.
  EXPECT_EQ(Sec(shiftedRead.keys.back().usageSecret), Filled(16, 0x63));
}

TEST(BackupBlob, WriterRefusesWhatNoRestoreCouldUse) {
  // Each case breaks one rule: no keys, 17 keys, a 64-byte public key or a 33-byte private key.
  const struct {
    const char* name;
    size_t keys;
    size_t publicKey;
    size_t privateKey;
  } cases[] = {{"no keys", 0, 65, 32}, {"too many keys", 17, 65, 32}, {"short public key", 1, 64, 32},
               {"long private key", 1, 65, 33}};
  for (const auto& c : cases) {
    std::vector<BackupKeyEntry> keys;
    for (size_t i = 0; i < c.keys; ++i) keys.push_back(Entry(1, 0, 1));
    BackupBody body = Body(std::move(keys));
    body.migrationPublicKey.resize(c.publicKey);
    tcm::Bytes priv = Filled(c.privateKey, 1);
    body.migrationPrivateKey = SecretBytes(priv.data(), priv.size());
    tcm::Bytes out = {7};
    EXPECT_EQ(WriteBackupBody(kSm3, Pw(kPassword), kPassword.size(), body, out), MGI_E_BAD_PARAMETER) << c.name;
    // The output preset to {7} stays as it was after the refusal.
    EXPECT_EQ(out, tcm::Bytes{7}) << c.name;
  }
}

TEST(BackupBlob, ProtectionLengthsAndKey) {
  for (size_t n : {size_t{0}, size_t{15}, size_t{16}, size_t{32}}) {
    const tcm::Bytes data = Filled(n, 0x33);
    tcm::Bytes enc;
    ASSERT_EQ(EncryptWithBackupPassword(kSm3, Pw(kPassword), kPassword.size(), data.data(), n, enc), KBR_SUCCESS);
    // Padding is 1 to 16 bytes, so 0 and 15 bytes become 16, 16 becomes 32, and 32 becomes 48.
    EXPECT_EQ(enc.size(), (n / 16 + 1) * 16) << n;
    SecretBytes dec;
    ASSERT_EQ(DecryptWithBackupPassword(kSm3, Pw(kPassword), kPassword.size(), enc.data(), enc.size(), dec),
              KBR_SUCCESS);
    EXPECT_EQ(Sec(dec), data) << n;
  }
  SecretBytes key;
  ASSERT_EQ(DeriveBackupKey(kSm3, Pw(kPassword), kPassword.size(), key), KBR_SUCCESS);
  uint8_t digest[32];
  sm3_hash(Pw(kPassword), kPassword.size(), digest);
  // The derived key matches the first 16 bytes of an SM3 digest computed outside the library's
  // digest function.
  EXPECT_EQ(Sec(key), tcm::Bytes(digest, digest + 16));
}

}  // namespace
}  // namespace keysafe
