// The routines the policy class carries for every authorised command (CTCPAPolicy derives from
// PolicyRoutines): the command HMAC and the encryption of new secrets. They use the objects they
// are given, not a particular policy; the application's callbacks replace them when the
// authorised object's usage policy has one.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <cstdint>

#include "core_service_link.h"

namespace provhub {

struct PolicyRoutines {
  // The command HMAC of an authorised command on `object` (null: none; S = 32 zero bytes). The
  // object's usage-policy callback of kind 0x80 replaces the computation when there is one;
  // otherwise H = HMAC(K, digest || BE32(sequence)) with the session key K from the object's usage
  // secret and the nonces (both or neither). mode 1 computes into `hmac`; mode 0 increments
  // *sequence and compares (TSP_E_AUTH_FAIL). TSP_E_BAD_PARAMETER for sizes other than 32 or one
  // nonce without the other; TSP_E_POLICY_NO_SECRET when the secret cannot be read.
  static uint32_t CalculateAuthHmac(const CCoreServiceLink& link, IUnknown* object, uint32_t mode, uint32_t ordinal,
                                    uint32_t nonceSize, const uint8_t* callerNonce, const uint8_t* tcmNonce,
                                    uint32_t* sequence, uint32_t digestSize, const uint8_t* digest, uint8_t* hmac);
  // The new secrets for the chip, encrypted with the session's XOR pad: flag 1, `holder` is an
  // object whose usage and migration policies give the new secrets; flag 0, `holder` is a policy
  // and the second output is the bare pad. The object's usage-policy callback of kind 0x100
  // replaces the computation when there is one.
  static uint32_t EncryptAuthXor(const CCoreServiceLink& link, IUnknown* object, IUnknown* holder, uint32_t flag,
                                 uint32_t nonceSize, const uint8_t* callerNonce, const uint8_t* tcmNonce,
                                 uint32_t sequence, uint32_t size, uint8_t* out1, uint8_t* out2);

  // The owner or storage-master-key secret for TakeOwnership: `object`'s 32-byte usage secret
  // SM2-encrypted to the endorsement key's public key, into `out` (which holds `expectedLength`
  // bytes). The object's usage-policy callback of kind 0x180 replaces the computation when there
  // is one (it gets the application data, the object, the endorsement key, the expected length
  // and `out`). Results: TSP_E_POLICY_NO_SECRET, TSP_E_INTERNAL_ERROR (not a key, no readable
  // public key), TSP_E_INVALID_ENCSCHEME (the encryption failed), TSP_E_ENC_INVALID_LENGTH (a
  // ciphertext of another length), TSP_E_BAD_PARAMETER (no output).
  static uint32_t EncryptOwnerAuth(const CCoreServiceLink& link, IUnknown* object, IUnknown* endorsementKey,
                                   uint32_t expectedLength, uint8_t* out);

  // The identity request's symmetric part: the context must offer `algId` (capability area 20,
  // only SMS4 does; else TSP_E_INVALID_ENCSCHEME, a failed query's code returned); a fresh 128-bit
  // key and IV go into the 150-byte record (bytes 31..34 = 16 LE, 35..50 the IV, 130..133 = 16
  // LE, 134..149 the key, the rest zero) and `data` is SMS4-CBC encrypted with padding under them
  // into `out`, *capacity bytes large, set to the ciphertext's length (TSP_E_INTERNAL_ERROR when
  // it would not fit).
  static constexpr uint32_t kIdentityRecordSize = 150;
  static uint32_t EncryptIdentityBlob(const CCoreServiceLink& link, uint32_t dataSize, const uint8_t* data,
                                      uint32_t algId, uint8_t record[kIdentityRecordSize], uint32_t* capacity,
                                      uint8_t* out);

  // An attestation blob opened with the 16-byte key: BE32 n at its start, the last n bytes
  // SMS4-CBC under the key and a zero IV, padding removed, into `out` (*length bytes large on
  // entry, the plaintext's length on return). A blob that does not hold its n bytes
  // TSP_E_BAD_PARAMETER; a decryption failure TSP_E_OUTOFMEMORY; a plaintext over 512 bytes or
  // larger than the output TSP_E_INTERNAL_ERROR.
  static uint32_t DecryptIdentityBlob(const uint8_t key[16], uint32_t blobSize, const uint8_t* blob, uint32_t* length,
                                      uint8_t* out);
};

}  // namespace provhub
