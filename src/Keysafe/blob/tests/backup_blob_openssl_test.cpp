// The protection of the migration private key and the usage secret, checked with OpenSSL's SM3
// and SM4-CBC as an independent implementation.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "keysafe/backup_blob.h"

namespace keysafe {
namespace {

// Digests through OpenSSL's one-shot EVP_Digest into a buffer of the largest digest size, then
// shrinks it to the reported length, 32 bytes for SM3.
tcm::Bytes OpenSslSm3(const std::string& m) {
  tcm::Bytes d(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(m.data(), m.size(), d.data(), &n, EVP_sm3(), nullptr), 1);
  d.resize(n);
  return d;
}

// SM4-CBC, zero IV, standard padding removed.
tcm::Bytes OpenSslSm4Decrypt(const tcm::Bytes& key, const tcm::Bytes& in) {
  // The output gets a spare block, as EVP_DecryptUpdate may write up to a block past its input.
  // EVP_DecryptFinal_ex returns 1 only when the last block ends in standard padding, which it
  // strips, so a pass also shows the library pads that way.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const uint8_t iv[16] = {};
  tcm::Bytes out(in.size() + 16);
  int n = 0, tail = 0;
  EXPECT_EQ(EVP_DecryptInit_ex(ctx.get(), EVP_sm4_cbc(), nullptr, key.data(), iv), 1);
  EXPECT_EQ(EVP_DecryptUpdate(ctx.get(), out.data(), &n, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &tail), 1);
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

// The content of the first record with the given tag at or after offset.
tcm::Bytes RecordAt(const tcm::Bytes& b, size_t offset, uint32_t tag) {
  // Little-endian word; casting the first and last bytes to uint32_t keeps the shift by 24
  // unsigned. Only the tag at offset is checked; nothing is searched.
  auto u32 = [&](size_t at) {
    return static_cast<uint32_t>(b[at]) | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
  };
  EXPECT_EQ(u32(offset), tag);
  return tcm::Bytes(b.begin() + offset + 8, b.begin() + offset + 8 + u32(offset + 4));
}

TEST(BackupBlobOpenSsl, ProtectedRecordsDecryptWithTheFirstHalfOfTheDigest) {
  const std::string password = "p\xe4ss w0rd";
  BackupBody body;
  body.migrationPublicKey.assign(65, 0x04);
  tcm::Bytes priv(32), usage(32);
  for (size_t i = 0; i < 32; ++i) priv[i] = static_cast<uint8_t>(0xC0 ^ i), usage[i] = static_cast<uint8_t>(i * 7);
  body.migrationPrivateKey = SecretBytes(priv.data(), priv.size());
  BackupKeyEntry e;
  e.tag = KB_TAG_EXCHANGE_KEY;
  e.migratedData = {1, 2, 3};
  e.usageSecret = SecretBytes(usage.data(), usage.size());
  body.keys.push_back(std::move(e));
  tcm::Bytes out;
  ASSERT_EQ(WriteBackupBody(SoftwareSm3PasswordDigest(), reinterpret_cast<const uint8_t*>(password.data()),
                            password.size(), body, out),
            KBR_SUCCESS);

  const tcm::Bytes digest = OpenSslSm3(password);
  // The body has no outer record, so the header starts at byte 0, and its 10 maker bytes and 20
  // version bytes put the digest at bytes 30 to 61.
  EXPECT_EQ(tcm::Bytes(out.begin() + 30, out.begin() + 62), digest);
  const tcm::Bytes key(digest.begin(), digest.begin() + 16);
  // Record 111 starts at 66 + 8 + 65 = 139; the 32-byte key gains a whole block of padding, giving
  // 48 bytes.
  const tcm::Bytes protectedPrivate = RecordAt(out, kBackupHeaderSize + 8 + 65, KB_TAG_MIGRATION_PRIVATE_KEY);
  EXPECT_EQ(protectedPrivate.size(), 48u);
  EXPECT_EQ(OpenSslSm4Decrypt(key, protectedPrivate), priv);

  // The per-key record: 113 (3 bytes), 114 and 115 empty, then 116.
  const size_t keyRecord = kBackupHeaderSize + 8 + 65 + 8 + 48;
  // From keyRecord 195, past the per-key header, record 113 of 3 bytes and the empty 114 and 115,
  // record 116 starts at 230.
  const size_t usageRecord = keyRecord + 8 + (8 + 3) + 8 + 8;
  const tcm::Bytes protectedUsage = RecordAt(out, usageRecord, KB_TAG_USAGE_AUTH);
  EXPECT_EQ(protectedUsage.size(), 48u);
  EXPECT_EQ(OpenSslSm4Decrypt(key, protectedUsage), usage);
}

}  // namespace
}  // namespace keysafe
