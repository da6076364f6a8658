// Host-order records of the TCM structures that travel as big-endian blobs, and the few records
// of the type libraries that the serialiser and the registration files work with.
//
// Numbers in a record are in host order (unless a caller deliberately keeps network-order values
// in it, see CSerialize's toNetwork/fromNetwork flags); every variable-length part is a buffer of
// its own, owned by whoever owns the record, or null when its length is 0. Records use the
// compiler's natural layout: the byte forms are defined field by field by the serialiser, never
// by the memory image of a record.
#pragma once

#include <cstdint>

#include "tcm/records.h"

// ---- records of the type libraries (tdTSM_UUID and tdTCM_AUTH come from tcm/records.h) ------

struct tdTSM_VERSION {
  uint8_t bMajor;
  uint8_t bMinor;
  uint8_t bRevMajor;
  uint8_t bRevMinor;
};

// Description of one registered key.
struct tdTSM_KM_KEYINFO {
  tdTSM_VERSION versionInfo;
  tdTSM_UUID keyUUID;
  tdTSM_UUID parentKeyUUID;
  uint8_t bAuthDataUsage;
  uint32_t persistentStorageType;        // 1 user storage, 2 system storage
  uint32_t persistentStorageTypeParent;
  uint8_t fIsLoaded;
  uint32_t ulVendorDataLength;
  uint8_t* rgbVendorData;
};

// ---- TCM structures ---------------------------------------------------------------------------

struct tdTCM_KEY_PARMS {
  uint32_t algorithmID;
  uint16_t encScheme;
  uint16_t sigScheme;
  uint32_t parmSize;
  uint8_t* parms;
};

struct tdTCM_STORE_PUBKEY {
  uint32_t keyLength;
  uint8_t* key;
};

struct tdTCM_KEY {
  uint16_t tag;
  uint16_t fill;
  uint16_t keyUsage;
  uint32_t keyFlags;
  uint8_t authDataUsage;
  tdTCM_KEY_PARMS algorithmParms;
  uint32_t PCRInfoSize;
  uint8_t* PCRInfo;
  tdTCM_STORE_PUBKEY pubKey;
  uint32_t encDataSize;
  uint8_t* encData;
};

struct tdTCM_PUBKEY {
  tdTCM_KEY_PARMS algorithmParms;
  uint32_t keyLength;
  uint8_t* key;
};

struct tdTCM_CERTIFY_INFO {
  uint16_t tag;
  uint16_t fill;
  uint16_t keyUsage;
  uint32_t keyFlags;
  uint8_t authDataUsage;
  tdTCM_KEY_PARMS algorithmParms;
  uint8_t pubkeyDigest[32];
  uint8_t data[32];
  uint8_t parentPCRStatus;
  uint32_t PCRInfoSize;
  uint8_t* PCRInfo;
};

struct tdTCM_PCR_SELECTION {
  uint16_t sizeOfSelect;
  uint8_t* pcrSelect;
};

// Also the selection-and-values pair.
struct tdTCM_PCR_COMPOSITE {
  tdTCM_PCR_SELECTION select;
  uint32_t valueSize;
  uint8_t* pcrValue;
};

struct tdTCM_PCR_INFO {
  uint16_t tag;
  uint8_t localityAtCreation;
  uint8_t localityAtRelease;
  tdTCM_PCR_SELECTION creationPCRSelection;
  tdTCM_PCR_SELECTION releasePCRSelection;
  uint8_t digestAtCreation[32];
  uint8_t digestAtRelease[32];
};

struct tdTCM_STORED_DATA {
  uint16_t tag;
  uint16_t et;  // entity type
  uint32_t sealInfoSize;
  uint8_t* sealInfo;
  uint32_t encDataSize;
  uint8_t* encData;
};

struct tdTCM_SYMMETRIC_KEY {
  uint32_t algorithmID;  // held as it stands in the blob
  uint16_t encScheme;    // held as it stands in the blob
  uint16_t size;
  uint8_t* data;         // secret: wiped when the record is freed
};

// Two sized buffers behind a 32-byte field (numbers as they stand, host order).
struct tdTCM_TWO_BUFFERS {
  uint32_t sizeA;
  uint32_t sizeB;
  uint8_t digest[32];
  uint8_t* bufferA;
  uint8_t* bufferB;
};

// A public key followed by a 16-bit value and a 32-byte digest (numbers as they stand).
struct tdTCM_PUBKEY_DIGEST {
  uint32_t algorithmID;
  uint32_t schemes;  // encScheme and sigScheme, the four bytes as they stand
  uint32_t parmSize;
  uint8_t* parms;
  uint32_t keyLength;
  uint8_t* key;
  uint16_t value;
  uint8_t digest[32];
};
