// The whole-blob setter of the key object (attribute 0x40/8). No crash and no read past the input;
// a refused blob leaves the key as it was; an accepted blob reads back as the key it starts with,
// and the attributes that read the key's PCR info never fail in any other way than refusing it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "provhub/key_object.h"
#include "provhub/provider_codes.h"

namespace {

tcm::Bytes BlobOf(const provhub::KeyObjectState& key) {
  provhub::KeyObjectState::AttribData out;
  if (key.GetAttribData(provhub::KeyObjectState::kAttrKeyBlob, provhub::KeyObjectState::kSubBlob, out) != 0)
    std::abort();
  return out.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using K = provhub::KeyObjectState;
  if (size > 2 * K::kMaxKeyBlobSize) return 0;
  // The input in a buffer of exactly its size, so that any over-read is seen by the sanitizer.
  std::vector<uint8_t> blob(data, data + size);
  K key;
  const tcm::Bytes before = BlobOf(key);
  const uint32_t rc = key.SetAttribData(K::kAttrKeyBlob, K::kSubBlob, static_cast<uint32_t>(blob.size()),
                                        blob.empty() ? nullptr : blob.data());
  if (rc != provhub::TSP_SUCCESS) {
    if (BlobOf(key) != before) std::abort();
    return 0;
  }
  // An accepted blob reads back as the key it starts with (bytes behind the key are not read).
  const tcm::Bytes read = BlobOf(key);
  if (read.size() > blob.size() || !std::equal(read.begin(), read.end(), blob.begin())) std::abort();
  uint32_t value = 0;
  K::AttribData out;
  const uint32_t locality = key.GetAttribUint32(K::kAttrPcrInfo, K::kSubLocalityAtRelease, &value);
  const uint32_t digest = key.GetAttribData(K::kAttrPcrInfo, K::kSubDigestAtRelease, out);
  if (locality != digest) std::abort();  // both parse the same PCR info
  key.GetAttribUint32(K::kAttrKeyInfo, K::kSubKeyLength, &value);
  return 0;
}
