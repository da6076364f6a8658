// The stored-data reader of the encrypted-data object. No crash and no read past the input; an
// accepted blob's parts lie inside it and together with the fixed fields fill it exactly; the
// length read from an answer never exceeds the bytes given and agrees with the full check; the
// PCR info inside is read only from accepted blobs.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "provhub/enc_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input in a buffer of exactly its size, so that any over-read is seen by the sanitizer.
  std::vector<uint8_t> blob(data, data + size);
  provhub::StoredDataView v;
  const bool ok = provhub::ParseStoredData(blob.data(), blob.size(), v);
  size_t length = 0;
  const bool sized = provhub::StoredDataLength(blob.data(), blob.size(), length);
  if (sized && length > blob.size()) std::abort();
  if (ok) {
    if (!sized || length != blob.size()) std::abort();
    if (v.sealInfoOffset + v.sealInfoSize + 4 != v.encDataOffset) std::abort();
    if (v.encDataOffset + v.encDataSize != blob.size()) std::abort();
    if (provhub::kStoredDataFixedSize + v.sealInfoSize + v.encDataSize != blob.size()) std::abort();
  }
  // The PCR info inside: read only from blobs the stored-data check accepts.
  for (uint32_t sub = 5; sub <= 10; ++sub) {
    provhub::SealInfoField field;
    if (provhub::ReadSealInfoField(blob.data(), blob.size(), sub, field) == 0 && !ok) std::abort();
  }
  return 0;
}
