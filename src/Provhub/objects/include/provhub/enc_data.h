// The encrypted-data object's wire forms and its SMS4 chunking, portable (the COM class of
// Provhub.dll wraps them): the stored data that sealing produces, the digital envelope and its
// key record, and the cutting of a stream into chip commands of at most 512 bytes with the IV
// carried from chunk to chunk.
//
// Every size read from a blob is checked against the bytes the blob has before anything behind it
// is touched; sums of sizes are formed in 64 bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "tcm/bytes.h"

namespace provhub {

// ---- stored data (sealing) ------------------------------------------------------------------------

// tag (BE16 0x0016) || entity type (BE16) || BE32 sealInfoSize || sealInfo || BE32 encDataSize ||
// encData. The offsets point into the blob that was parsed.
struct StoredDataView {
  uint16_t entityType = 0;
  size_t sealInfoOffset = 0, sealInfoSize = 0;
  size_t encDataOffset = 0, encDataSize = 0;
};
inline constexpr uint16_t kStoredDataTag = 0x0016;
inline constexpr size_t kStoredDataFixedSize = 12;  // the fixed fields around the two parts

// The blob is stored data as the object accepts it: not empty, tag 0x0016, and 12 + sealInfoSize
// + encDataSize equal to its size exactly (the entity type is not looked at).
bool ParseStoredData(const uint8_t* blob, size_t size, StoredDataView& out);

// The length of the stored data at the front of `answer`, from its own size fields (the chip's
// Seal answer has no size in front of it); false when those fields run past `available`.
bool StoredDataLength(const uint8_t* answer, size_t available, size_t& length);

// A field of the PCR info record inside stored data, as the encrypted-data object's attribute 0x10
// reads it: subflags 5 and 6 the localities at creation and release (numbers), 7 and 8 the
// creation and release selection bytes, 9 and 10 the digests (32 bytes). TSP_E_INVALID_BLOB when
// the blob is no stored data or its sealInfo no PCR info record; other subflags read nothing.
struct SealInfoField {
  bool isNumber = false;
  uint32_t number = 0;
  tcm::Bytes data;
};
uint32_t ReadSealInfoField(const uint8_t* blob, size_t size, uint32_t subFlag, SealInfoField& out);

// ---- digital envelope -----------------------------------------------------------------------------

inline constexpr size_t kEnvelopeKeySize = 16;
inline constexpr size_t kEnvelopeRecordSize = 40;         // 16 || IV || 16 || key, little-endian lengths
inline constexpr size_t kEnvelopeRecordCipherSize = 137;  // SM2: 04 || x1 || y1 || C2 (40) || C3

// The 40-byte key record: LE32 16 || IV || LE32 16 || key.
tcm::Bytes MakeEnvelopeRecord(const uint8_t key[16], const uint8_t iv[16]);
// Key and IV from a decrypted record: exactly 40 bytes with 16 at offsets 0 and 20.
bool ReadEnvelopeRecord(const uint8_t* record, size_t size, uint8_t key[16], uint8_t iv[16]);

// LE32 lenRecord || record || LE32 lenData || data. Null pointers with zero sizes are empty parts.
tcm::Bytes MakeEnvelope(const uint8_t* record, size_t recordSize, const uint8_t* data, size_t dataSize);
// The two parts of an envelope, pointing into the blob; false unless both sizes fit the blob and
// together with their two length fields fill it exactly.
struct EnvelopeView {
  const uint8_t* record = nullptr;
  size_t recordSize = 0;
  const uint8_t* data = nullptr;
  size_t dataSize = 0;
};
bool ParseEnvelope(const uint8_t* blob, size_t size, EnvelopeView& out);

// ---- SMS4 through the chip in chunks --------------------------------------------------------------

inline constexpr size_t kSms4ChunkSize = 512;
inline constexpr size_t kSms4BlockSize = 16;

// One chip command on `n` bytes with the chaining value `iv`: SMS4Encrypt (CBC with padding of 1
// to 16 bytes) or SMS4Decrypt (CBC, padding removed). Its result is the command's.
using Sms4Command = std::function<uint32_t(const uint8_t iv[16], const uint8_t* data, size_t n, tcm::Bytes& out)>;

// Encrypts `length` bytes in chunks of 512 and appends the ciphertext to `blob`. The padding block
// the chip adds to each chunk is kept only for the last chunk of a final call; `iv` ends as the
// last ciphertext block kept (the chaining value of the next call). A call that is not final
// must pass a multiple of 16 bytes (TSP_E_BAD_PARAMETER, nothing sent). A chip answer of another
// length than the chunk's padded length is TSP_E_INTERNAL_ERROR. A failure stops the loop: `blob`
// keeps the chunks done.
uint32_t Sms4EncryptChunks(const uint8_t* data, size_t length, bool final, uint8_t iv[16], const Sms4Command& encrypt,
                           tcm::Bytes& blob);

// Decrypts `size` bytes (a multiple of 16, else TSP_E_OUTOFMEMORY as the object reports it) in
// chunks of 512. A chunk that is not the last of a final call is sent followed by the encryption
// of a whole padding block chained after it, which the chip's decryption removes again. `iv` ends
// as the last ciphertext block. Any failure leaves `plain` empty.
uint32_t Sms4DecryptChunks(const uint8_t* blob, size_t size, bool final, uint8_t iv[16], const Sms4Command& encrypt,
                           const Sms4Command& decrypt, tcm::Bytes& plain);

}  // namespace provhub
