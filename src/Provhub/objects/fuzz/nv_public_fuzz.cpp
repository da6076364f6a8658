// The reading of the chip's NV public data (the NV object's area query). No crash and no read
// past the input; a refused answer leaves the record as it was; an accepted one names the index
// asked for, carries 3-byte selections and is exactly as long as its fields.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "provhub/nv_public.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  // The first four bytes choose the index asked for; the rest is the answer, in a buffer of
  // exactly its size so that any over-read is seen by the sanitizer.
  const uint32_t index = uint32_t(data[0]) << 24 | uint32_t(data[1]) << 16 | uint32_t(data[2]) << 8 | data[3];
  std::vector<uint8_t> answer(data + 4, data + size);
  provhub::NvPublic record;
  record.permissions = 0xDEADBEEF;
  const uint32_t rc = provhub::ParseNvPublic(answer.data(), answer.size(), index, record);
  if (rc != 0) {
    if (record.permissions != 0xDEADBEEF || record.index != 0) std::abort();
    return 0;
  }
  if (record.index != index || answer.size() != 2 + 4 + 2 * (72 + 6) + 2 + 4 + 3 + 4) std::abort();
  for (const provhub::NvPcrInfo* info : {&record.read, &record.write}) {
    if (info->creationSelection.size() != 3 || info->releaseSelection.size() != 3) std::abort();
  }
  return 0;
}
