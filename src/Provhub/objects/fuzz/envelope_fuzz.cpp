// The envelope reader of the encrypted-data object. No crash and no read past the input; an
// accepted envelope's parts lie inside it and write back to the same bytes; a key record is read
// only from exactly 40 bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "provhub/enc_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> blob(data, data + size);
  provhub::EnvelopeView v;
  if (provhub::ParseEnvelope(blob.data(), blob.size(), v)) {
    const uint8_t* end = blob.data() + blob.size();
    if (v.record + v.recordSize > end || v.data + v.dataSize != end) std::abort();
    if (provhub::MakeEnvelope(v.record, v.recordSize, v.data, v.dataSize) != tcm::Bytes(blob.begin(), blob.end()))
      std::abort();
    uint8_t key[16], iv[16];
    if (provhub::ReadEnvelopeRecord(v.record, v.recordSize, key, iv) &&
        provhub::MakeEnvelopeRecord(key, iv) != tcm::Bytes(v.record, v.record + v.recordSize))
      std::abort();
  }
  uint8_t key[16], iv[16];
  if (provhub::ReadEnvelopeRecord(blob.data(), blob.size(), key, iv) && blob.size() != provhub::kEnvelopeRecordSize)
    std::abort();
  return 0;
}
