/*
 * Builds and parses the NV public area as one flat byte string: a tag, the index, the read and
 * write PCR-info blobs, an attributes tag with the permission word, three single-byte flags and
 * the data size. BuildNvPublic checks only the lengths of the caller's PCR-info blobs and copies
 * them in unchanged. ParseNvPublic walks every field through ReadPcrInfo and ReadSelection and
 * refuses any bytes left over.
 */
#include "provhub/nv_public.h"

#include "provhub/provider_codes.h"

namespace provhub {

namespace {

// The shortest PCR-info blob BuildNvPublic accepts is 72 bytes. That is the fixed fields
// ReadPcrInfo reads, without the selection bytes themselves.
constexpr size_t kPcrInfoFixed = 2 + 1 + 1 + 2 + 2 + 32 + 32;

bool ReadSelection(tcm::Reader& r, tcm::Bytes& selection) {
  uint16_t size = 0;
  tcm::Bytes got;
  // The size must equal kSelectionSize exactly. The bytes land in a local first, so selection is
  // left untouched when the read fails.
  if (!r.u16(size) || size != NvPublic::kSelectionSize || !r.bytes(got, size)) return false;
  selection = std::move(got);
  return true;
}

bool ReadPcrInfo(tcm::Reader& r, NvPcrInfo& info) {
  // The leading tag is read only to move past it; its value is not compared.
  uint16_t tag = 0;
  return r.u16(tag) && r.u8(info.localityAtCreation) && r.u8(info.localityAtRelease) &&
         ReadSelection(r, info.creationSelection) && ReadSelection(r, info.releaseSelection) &&
         r.bytes(info.digestAtCreation.data(), info.digestAtCreation.size()) &&
         r.bytes(info.digestAtRelease.data(), info.digestAtRelease.size());
}

}  // namespace

uint32_t BuildNvPublic(uint32_t index, const tcm::Bytes& pcrInfoRead, const tcm::Bytes& pcrInfoWrite,
                       uint32_t permissions, uint32_t dataSize, tcm::Bytes& out) {
  for (const tcm::Bytes* info : {&pcrInfoRead, &pcrInfoWrite}) {
    if (info->size() < kPcrInfoFixed || info->size() > NvPublic::kMaxPcrInfoSize) return TSP_E_BAD_PARAMETER;
  }
  tcm::Writer w;
  w.u16(NvPublic::kTag).u32(index).bytes(pcrInfoRead).bytes(pcrInfoWrite);
  // The three zero bytes fill the readStClear, writeStClear and writeDefine slots that
  // ParseNvPublic reads back.
  w.u16(NvPublic::kAttributesTag).u32(permissions).u8(0).u8(0).u8(0).u32(dataSize);
  if (!w.ok()) return TSP_E_OUTOFMEMORY;
  out = w.data();
  return TSP_SUCCESS;
}

uint32_t ParseNvPublic(const uint8_t* data, size_t size, uint32_t expectedIndex, NvPublic& out) {
  tcm::Reader r(data, size);
  NvPublic got;
  uint16_t tag = 0, attributesTag = 0;
  // The fields go into a local NvPublic, so out changes only on success. An index other than
  // expectedIndex fails, and so does any byte left after dataSize. Both tags are read but not
  // compared.
  if (!r.u16(tag) || !r.u32(got.index) || got.index != expectedIndex || !ReadPcrInfo(r, got.read) ||
      !ReadPcrInfo(r, got.write) || !r.u16(attributesTag) || !r.u32(got.permissions) || !r.u8(got.readStClear) ||
      !r.u8(got.writeStClear) || !r.u8(got.writeDefine) || !r.u32(got.dataSize) || !r.empty())
    return TSP_E_FAIL;
  out = std::move(got);
  return TSP_SUCCESS;
}

}  // namespace provhub
