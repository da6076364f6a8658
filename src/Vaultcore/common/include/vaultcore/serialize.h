// CSerialize: converts the TCM structures that travel as byte blobs between their wire form
// (big-endian, variable parts inline behind their lengths) and their host-order records
// (vaultcore/records.h). One description per structure code is walked by the reader, the writer
// and the size computation, so the three cannot disagree.
//
// Blobs and records made here come from the task allocator (vaultcore/taskmem.h) and belong to
// the caller: a record is freed with FreeStruct, a blob with TaskMemFree.
//
// Every operation checks what it reads: a blob whose declared lengths run past the bytes given
// is refused (false) with nothing allocated and the outputs set to null and 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vaultcore/records.h"

// Structure codes.
enum SerializeType : int {
  SER_KEY = 1,               // tdTCM_KEY
  SER_CERTIFY_INFO = 2,      // tdTCM_CERTIFY_INFO
  SER_PCR_COMPOSITE = 3,     // tdTCM_PCR_COMPOSITE
  SER_PUBKEY = 4,            // tdTCM_PUBKEY
  SER_KM_KEYINFO = 5,        // tdTSM_KM_KEYINFO, host order throughout
  SER_SYMMETRIC_KEY = 6,     // tdTCM_SYMMETRIC_KEY
  SER_TWO_BUFFERS = 7,       // tdTCM_TWO_BUFFERS, host order
  SER_PUBKEY_DIGEST = 8,     // tdTCM_PUBKEY_DIGEST, host order
  SER_PCR_SELECTION_VALUES = 9,  // tdTCM_PCR_COMPOSITE
  SER_STORED_DATA = 10,      // tdTCM_STORED_DATA
  SER_KEY_PARMS = 11,        // tdTCM_KEY_PARMS
  SER_PCR_INFO = 14,         // tdTCM_PCR_INFO
};

// Size of the request trailer of one authorisation session.
constexpr size_t kAuthTrailerSize = 36;

class CSerialize {
 public:
  CSerialize() = default;
  virtual ~CSerialize() = default;

  // Writes the record's wire form into a new blob. toNetwork true converts the numbers that the
  // structure keeps in network order to big-endian; false copies them as they stand (for a record
  // whose fields already hold network-order values). Fields that the structure always keeps in
  // one order ignore the flag. False (blob null, size 0) for an unknown code, a record whose
  // lengths name a null buffer, or a failed allocation.
  bool Serialize(int type, const void* record, uint32_t* blobSize, uint8_t** blob, bool toNetwork);

  // Parses the blob into a new record with its own part buffers. Bytes behind the structure are
  // ignored (GetBlobSize tells where it ends). False (record null) for an unknown code, a blob
  // that does not hold the whole structure, or a failed allocation.
  bool Deserialize(int type, uint32_t blobSize, const uint8_t* blob, void** record, bool fromNetwork);

  // The size of the structure that starts the blob, read from its own length fields; false (size
  // 0) when the structure does not lie within the blobSize bytes given.
  bool GetBlobSize(int type, uint32_t blobSize, const uint8_t* blob, uint32_t* size, bool fromNetwork);

  // Frees a record made by Deserialize (or built by a caller from task-memory buffers): each part
  // buffer, then the record. Secret parts are wiped first. Unknown codes: nothing freed. True.
  bool FreeStruct(int type, void* record);

  // Writes the 36-byte request trailer of one session: AuthHandle as it stands, then the HMAC.
  bool AuthToWire(const tdTCM_AUTH* auth, uint8_t* trailer);

  // Re-encodes a blob held in host order into network order, into out (blobSize bytes). False
  // when the blob does not parse or its structure is not exactly blobSize bytes long.
  bool KeyToNetwork(int type, uint32_t blobSize, const uint8_t* blob, uint8_t* out);
};
