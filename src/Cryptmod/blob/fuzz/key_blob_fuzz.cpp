// The provider's key blob parser. No crash and no read past the input (the input sits in a
// buffer of exactly its size); a refused blob hands nothing out; a blob that parses writes back
// to exactly its own bytes (the forms carry no freedom: no trailing bytes, no spare fields).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "cryptmod/key_blob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1 << 16) return 0;
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(exact.get(), data, size);

  cryptmod::KeyBlob blob;
  blob.type = 0xDEADBEEF;
  if (cryptmod::ParseKeyBlob(exact.get(), size, blob) != cryptmod::BlobStatus::kOk) {
    if (blob.type != 0xDEADBEEF || !blob.migratedData.empty() || !blob.encryptedKey.empty() ||
        !blob.publicKey.empty())
      std::abort();
    return 0;
  }
  tcm::Bytes written;
  if (cryptmod::WriteKeyBlob(blob, written) != cryptmod::BlobStatus::kOk || written.size() != size ||
      std::memcmp(written.data(), exact.get(), size) != 0)
    std::abort();
  return 0;
}
