/*
 * Builds and parses the byte layouts for stored sealed data and key envelopes, and runs chunked
 * SMS4 encryption and decryption through caller-supplied commands. Stored data uses big-endian
 * size fields, and ParseStoredData and StoredDataLength share one bounds check in
 * LocateStoredData. ReadSealInfoField deserializes the seal info as PCR info. Envelopes and
 * envelope records use little-endian sizes and are built and parsed in pairs. The SMS4 helpers
 * carry the chaining IV in the caller's iv buffer, so a stream split across calls must reuse that
 * buffer in order and set final only on the last call.
 */
#include "provhub/enc_data.h"

#include <algorithm>
#include <cstring>

#include "provhub/provider_codes.h"
#include "vaultcore/serialize.h"

namespace provhub {

namespace {

uint32_t ReadBe32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint32_t ReadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// Writes v least significant byte first, the inverse of ReadLe32.
void AppendLe32(tcm::Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Where the parts of the stored data at the front of `p` lie, from its size fields, without
// reading past `available`. Offsets and sizes are checked in 64 bits.
bool LocateStoredData(const uint8_t* p, size_t available, StoredDataView& out, uint64_t& end) {
  if (!p || available < 8) return false;
  // Layout: bytes 0-1 tag, 2-3 entity type, 4-7 seal info size, then the seal info, a four-byte
  // data size and the data; e.g. a seal info size of 10 puts the data size at offset 18 and the
  // data at 22.
  const uint64_t sealInfoSize = ReadBe32(p + 4);
  const uint64_t encSizeAt = 8 + sealInfoSize;
  if (encSizeAt + 4 > available) return false;
  const uint64_t encDataSize = ReadBe32(p + encSizeAt);
  end = encSizeAt + 4 + encDataSize;
  if (end > available) return false;
  out.entityType = static_cast<uint16_t>((p[2] << 8) | p[3]);
  out.sealInfoOffset = 8;
  out.sealInfoSize = static_cast<size_t>(sealInfoSize);
  out.encDataOffset = static_cast<size_t>(encSizeAt + 4);
  out.encDataSize = static_cast<size_t>(encDataSize);
  return true;
}

// Always adds at least one byte of padding: with a 16-byte block, n=20 gives 32 and n=32 gives 48.
size_t PaddedLength(size_t n) { return (n / kSms4BlockSize + 1) * kSms4BlockSize; }

}  // namespace

bool ParseStoredData(const uint8_t* blob, size_t size, StoredDataView& out) {
  // Only this entry point checks the tag; LocateStoredData does not.
  if (!blob || size == 0 || size < kStoredDataFixedSize) return false;
  if (((blob[0] << 8) | blob[1]) != kStoredDataTag) return false;
  StoredDataView view;
  uint64_t end = 0;
  // end must equal size, so trailing bytes after the encrypted data make the blob invalid.
  if (!LocateStoredData(blob, size, view, end) || end != size) return false;
  out = view;
  return true;
}

// Gives the length of stored data at the front of a longer buffer so a caller can split it off;
// the tag is not checked.
bool StoredDataLength(const uint8_t* answer, size_t available, size_t& length) {
  StoredDataView view;
  uint64_t end = 0;
  if (!LocateStoredData(answer, available, view, end)) return false;
  length = static_cast<size_t>(end);
  return true;
}

// subFlag 5 and 6 give localities as numbers, 7 and 8 PCR selections, and 9 and 10 the 32-byte
// digests; any other value succeeds with out left empty.
uint32_t ReadSealInfoField(const uint8_t* blob, size_t size, uint32_t subFlag, SealInfoField& out) {
  out = SealInfoField{};
  StoredDataView stored;
  if (!ParseStoredData(blob, size, stored) || stored.sealInfoSize == 0) return tcm::TSP_E_INVALID_BLOB;
  CSerialize ser;
  void* record = nullptr;
  if (!ser.Deserialize(SER_PCR_INFO, static_cast<uint32_t>(stored.sealInfoSize), blob + stored.sealInfoOffset, &record,
                       true) ||
      !record)
    return tcm::TSP_E_INVALID_BLOB;
  const auto* info = static_cast<const tdTCM_PCR_INFO*>(record);
  auto selection = [](const tdTCM_PCR_SELECTION& s) {
    // A null selection array yields empty bytes whatever sizeOfSelect says.
    return tcm::Bytes(s.pcrSelect, s.pcrSelect + (s.pcrSelect ? s.sizeOfSelect : 0));
  };
  switch (subFlag) {
    case 5: out.isNumber = true, out.number = info->localityAtCreation; break;
    case 6: out.isNumber = true, out.number = info->localityAtRelease; break;
    case 7: out.data = selection(info->creationPCRSelection); break;
    case 8: out.data = selection(info->releasePCRSelection); break;
    case 9: out.data.assign(info->digestAtCreation, info->digestAtCreation + 32); break;
    case 10: out.data.assign(info->digestAtRelease, info->digestAtRelease + 32); break;
    default: break;
  }
  // out holds copies, so the record can be freed once the field is taken.
  ser.FreeStruct(SER_PCR_INFO, record);
  return TSP_SUCCESS;
}

// Layout: size, iv, size, key, each size a little-endian kEnvelopeKeySize.
tcm::Bytes MakeEnvelopeRecord(const uint8_t key[16], const uint8_t iv[16]) {
  tcm::Bytes r;
  r.reserve(kEnvelopeRecordSize);
  AppendLe32(r, kEnvelopeKeySize);
  r.insert(r.end(), iv, iv + kEnvelopeKeySize);
  AppendLe32(r, kEnvelopeKeySize);
  r.insert(r.end(), key, key + kEnvelopeKeySize);
  return r;
}

bool ReadEnvelopeRecord(const uint8_t* record, size_t size, uint8_t key[16], uint8_t iv[16]) {
  if (!record || size != kEnvelopeRecordSize) return false;
  // Offsets 20 and 24 follow the layout MakeEnvelopeRecord writes, and both size fields must equal
  // kEnvelopeKeySize.
  if (ReadLe32(record) != kEnvelopeKeySize || ReadLe32(record + 20) != kEnvelopeKeySize) return false;
  std::memcpy(iv, record + 4, kEnvelopeKeySize);
  std::memcpy(key, record + 24, kEnvelopeKeySize);
  return true;
}

// Layout: little-endian record size, record, little-endian data size, data; empty parts keep their
// zero size field.
tcm::Bytes MakeEnvelope(const uint8_t* record, size_t recordSize, const uint8_t* data, size_t dataSize) {
  tcm::Bytes e;
  e.reserve(8 + recordSize + dataSize);
  AppendLe32(e, static_cast<uint32_t>(recordSize));
  if (recordSize) e.insert(e.end(), record, record + recordSize);
  AppendLe32(e, static_cast<uint32_t>(dataSize));
  if (dataSize) e.insert(e.end(), data, data + dataSize);
  return e;
}

bool ParseEnvelope(const uint8_t* blob, size_t size, EnvelopeView& out) {
  if (!blob || size < 8) return false;
  const uint64_t recordSize = ReadLe32(blob);
  if (4 + recordSize + 4 > size) return false;
  const uint64_t dataSize = ReadLe32(blob + 4 + recordSize);
  // The sizes must account for every byte; out points into blob and is valid only while blob is.
  if (8 + recordSize + dataSize != size) return false;
  out.record = blob + 4;
  out.recordSize = static_cast<size_t>(recordSize);
  out.data = blob + 8 + recordSize;
  out.dataSize = static_cast<size_t>(dataSize);
  return true;
}

uint32_t Sms4EncryptChunks(const uint8_t* data, size_t length, bool final, uint8_t iv[16], const Sms4Command& encrypt,
                           tcm::Bytes& blob) {
  // Non-final calls must be whole blocks so that padding appears only at the end of the final
  // call; a final call with no data writes nothing.
  if (!final && length % kSms4BlockSize != 0) return TSP_E_BAD_PARAMETER;
  if (length && !data) return TSP_E_BAD_PARAMETER;
  for (size_t offset = 0; offset < length; offset += kSms4ChunkSize) {
    const size_t n = std::min(kSms4ChunkSize, length - offset);
    tcm::Bytes out;
    if (uint32_t rc = encrypt(iv, data + offset, n, out)) return rc;
    if (out.size() != PaddedLength(n)) return TSP_E_INTERNAL_ERROR;
    const bool keepPadding = final && offset + n == length;
    // The command pads every chunk; except for the last chunk of a final call, the added whole
    // padding block is dropped so chunks join into one chained ciphertext.
    const size_t kept = keepPadding ? out.size() : out.size() - kSms4BlockSize;
    if (kept < kSms4BlockSize) return TSP_E_INTERNAL_ERROR;  // a chunk under one block, not final
    blob.insert(blob.end(), out.begin(), out.begin() + long(kept));
    // The last kept ciphertext block becomes the IV for the next chunk or call.
    std::memcpy(iv, out.data() + kept - kSms4BlockSize, kSms4BlockSize);
  }
  return TSP_SUCCESS;
}

uint32_t Sms4DecryptChunks(const uint8_t* blob, size_t size, bool final, uint8_t iv[16], const Sms4Command& encrypt,
                           const Sms4Command& decrypt, tcm::Bytes& plain) {
  plain.clear();
  // Ciphertext must be whole blocks; any other size is rejected before anything is decrypted.
  if (size % kSms4BlockSize != 0) return TSP_E_OUTOFMEMORY;
  if (size && !blob) return TSP_E_BAD_PARAMETER;
  static const uint8_t kPadBlock[kSms4BlockSize] = {16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16, 16};
  tcm::Bytes result;
  result.reserve(size);
  uint32_t rc = TSP_SUCCESS;
  for (size_t offset = 0; offset < size && rc == TSP_SUCCESS;) {
    const size_t remaining = size - offset;
    const size_t n = std::min(remaining, kSms4ChunkSize);
    const uint8_t* chunk = blob + offset;
    tcm::Bytes work(chunk, chunk + n);
    if (!(final && remaining <= kSms4ChunkSize)) {
      // The chunk alone carries no padding: chain one whole padding block behind it, which the
      // chip's decryption takes off again.
      tcm::Bytes pad;
      // Encrypting the pad block with the chunk's last ciphertext block as IV gives exactly the
      // block that would follow it in the chain.
      rc = encrypt(chunk + n - kSms4BlockSize, kPadBlock, kSms4BlockSize, pad);
      if (rc == TSP_SUCCESS && pad.size() < kSms4BlockSize) rc = TSP_E_INTERNAL_ERROR;
      if (rc != TSP_SUCCESS) break;
      work.insert(work.end(), pad.begin(), pad.begin() + kSms4BlockSize);
    }
    tcm::Bytes out;
    rc = decrypt(iv, work.data(), work.size(), out);
    // The padding is stripped, so output longer than the chunk means the command misbehaved.
    if (rc == TSP_SUCCESS && out.size() > n) rc = TSP_E_INTERNAL_ERROR;
    if (rc != TSP_SUCCESS) break;
    result.insert(result.end(), out.begin(), out.end());
    // The chunk's last ciphertext block chains into the next chunk or call.
    std::memcpy(iv, chunk + n - kSms4BlockSize, kSms4BlockSize);
    offset += n;
  }
  if (rc != TSP_SUCCESS) {
    // Partial plaintext is wiped on failure, and plain stays empty from the clear at the start.
    std::fill(result.begin(), result.end(), 0);
    return rc;
  }
  plain = std::move(result);
  return TSP_SUCCESS;
}

}  // namespace provhub
