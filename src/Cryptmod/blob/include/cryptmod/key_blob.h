// The provider's key export and import blobs. Three forms, all words 32-bit little-endian:
//
//   public key   1 | public key (the rest of the blob)
//   SMS4 key     3 | M | migrated data (M) | E | encrypted symmetric key (E)
//   SM2 pair     0x80000002 (signing) or 2 | M | migrated data | E | encrypted symmetric key |
//                P | public-key blob (P)
//
// The migrated data and the encrypted symmetric key are the two outputs of the chip's key
// migration; the public key is an SM2 key's raw public key, the uncompressed point 04 || X || Y
// (65 bytes), the only public key the provider has.
//
// Blobs come from callers of the CryptoAPI provider, so the parser trusts nothing: every length
// field is checked against the bytes that remain before a byte of its field is read, a blob that
// ends early, runs past its data or carries trailing bytes is bad data, and a parse that fails
// hands nothing out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tcm/bytes.h"

namespace cryptmod {

// Blob type words (the first word of every blob).
constexpr uint32_t kPublicKeyBlob = 1;
constexpr uint32_t kExchangePairBlob = 2;
constexpr uint32_t kSymmetricKeyBlob = 3;
constexpr uint32_t kSigningPairBlob = 0x80000002;

constexpr size_t kBlobWordSize = 4;
constexpr size_t kSm2PublicKeySize = 65;
constexpr uint8_t kSm2PointForm = 0x04;

enum class BlobStatus {
  kOk,
  kBadData,  // too short, a length running past the data, trailing bytes, an empty field, a
             // public key that is not a 65-byte SM2 point
  kBadType,  // a type word that is none of the four above
};

struct KeyBlob {
  uint32_t type = 0;
  tcm::Bytes migratedData;  // pairs and SMS4 keys
  tcm::Bytes encryptedKey;  // pairs and SMS4 keys: the encrypted symmetric key
  tcm::Bytes publicKey;     // public key and pairs: the SM2 public key
};

// True for the two type words of an SM2 key pair.
bool IsKeyPairBlob(uint32_t type);

// The first word of a blob. kBadData when fewer than 4 bytes are given (type unchanged).
BlobStatus ReadBlobType(const uint8_t* data, size_t size, uint32_t& type);

// Parses a whole blob. On anything but kOk, out is unchanged.
BlobStatus ParseKeyBlob(const uint8_t* data, size_t size, KeyBlob& out);

// Builds the bytes of a blob from its fields: the fields of its type must be non-empty (the
// public key a 65-byte SM2 point), the others empty. kBadType for an
// unknown type word, kBadData for fields that do not fit; out is unchanged on failure.
BlobStatus WriteKeyBlob(const KeyBlob& blob, tcm::Bytes& out);

}  // namespace cryptmod
