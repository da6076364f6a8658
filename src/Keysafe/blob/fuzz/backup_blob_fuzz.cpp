// The key backup body and container description parsers. No crash and no read past the input
// (the input sits in a buffer of exactly its size); what parses writes back to bytes that parse
// again and write again to the same bytes (skipped tags, field order, trailing bytes and the
// unchecked header bytes are the only freedom a parsed body has). The seeds are written with the
// password below, so the fuzzer starts past the password check.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "keysafe/backup_blob.h"

namespace {

const uint8_t kPassword[] = {'f', 'u', 'z', 'z'};

tcm::Bytes WriteOrAbort(const keysafe::BackupBody& body, const keysafe::PasswordDigest& digest) {
  tcm::Bytes out;
  if (keysafe::WriteBackupBody(digest, kPassword, sizeof kPassword, body, out) != keysafe::KBR_SUCCESS) std::abort();
  return out;
}

void CheckBody(const uint8_t* data, size_t size) {
  static const keysafe::PasswordDigest digest = keysafe::SoftwareSm3PasswordDigest();
  keysafe::BackupBody body;
  if (keysafe::ParseBackupBody(digest, kPassword, sizeof kPassword, data, size, body) != keysafe::KBR_SUCCESS) {
    if (!body.keys.empty() || !body.migrationPublicKey.empty()) std::abort();  // nothing handed out
    return;
  }
  const tcm::Bytes written = WriteOrAbort(body, digest);
  keysafe::BackupBody again;
  if (keysafe::ParseBackupBody(digest, kPassword, sizeof kPassword, written.data(), written.size(), again) !=
          keysafe::KBR_SUCCESS ||
      WriteOrAbort(again, digest) != written)
    std::abort();
}

void CheckContainer(const uint8_t* data, size_t size) {
  keysafe::ContainerRecord record;
  if (keysafe::ParseContainerRecord(data, size, record) != keysafe::KBR_SUCCESS) return;
  tcm::Bytes written, rewritten;
  keysafe::ContainerRecord again;
  if (keysafe::WriteContainerRecord(record, written) != keysafe::KBR_SUCCESS ||
      keysafe::ParseContainerRecord(written.data(), written.size(), again) != keysafe::KBR_SUCCESS ||
      keysafe::WriteContainerRecord(again, rewritten) != keysafe::KBR_SUCCESS || rewritten != written)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);
  CheckBody(exact.get(), size);
  CheckContainer(exact.get(), size);
  return 0;
}
