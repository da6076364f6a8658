// The transport session's computations: its public record and encrypted secret, the sizes of a
// wrapped command and its answer, the parameter keystreams, the transport authorisations and the
// reading of a wrapped APCreate answer. Pure functions over a 32-byte transport secret S and the
// session's tdTCM_AUTH, whose Sequence field holds the transport sequence number in wire order
// (its four bytes in memory are the big-endian number, called Q below).
#pragma once

#include <cstddef>
#include <cstdint>

#include "provhub/auth_math.h"
#include "provhub/secret.h"
#include "tcm/bytes.h"
#include "tcm/records.h"

namespace provhub {

// Transport attributes: 9 when a context is created and after teardown.
constexpr uint32_t kTransportEncryptParams = 0x1;  // bit 0: parameters and outputs encrypted
constexpr uint32_t kTransportNoKeyChosen = 0x8;    // bit 3: no transport key chosen yet
constexpr uint32_t kTransportAttributesInitial = kTransportEncryptParams | kTransportNoKeyChosen;

constexpr size_t kTransportPublicSize = 12;        // tag, attributes, algorithm, scheme
constexpr size_t kTransportSecretRecordSize = 34;  // tag 0x001D || S
constexpr uint32_t kTransportAlgorithm = 10;
constexpr uint16_t kTransportScheme = 0;

// The wrapped command and its answer travel in 2048-byte buffers that also hold the ordinal and
// the return code: longer parameters or outputs are refused (TSP_E_BAD_PARAMETER).
constexpr uint32_t kMaxWrappedParams = 2044;
constexpr uint32_t kMaxWrappedOutput = 2040;

// ---- the sequence number in wire order --------------------------------------------------------------
// The Sequence field value whose bytes are BE32(sequence).
uint32_t TransportSequenceField(uint32_t sequence);
// The number the field stands for.
uint32_t TransportSequenceNumber(const tdTCM_AUTH& record);
// Adds one to the big-endian number in the field (wrapping at 2^32).
void AdvanceTransportSequence(tdTCM_AUTH& record);

// ---- opening --------------------------------------------------------------------------------------
// Tag 0x001E (16 bits), attributes (32), algorithm 10 (32), encryption scheme 0 (16), big-endian.
tcm::Bytes TransportPublicRecord(uint32_t attributes);
// Tag 0x001D || S SM2-encrypted to a 65-byte public key (04 || X || Y): 34 + 97 bytes into out.
// 0, or TSP_E_TRANS_SECRET_ENCRYPT (bad key, encryption failure); out is untouched on failure.
uint32_t EncryptTransportSecret(const uint8_t* publicKey, size_t publicKeySize, const Secret32& S, tcm::Bytes& out);
// EstablishTransport's digests: request SM3(BE32(0x80E6) || public record || BE32(secret size) ||
// secret); reply SM3(BE32(0) || BE32(0x80E6) || BE32(locality) || ticks || BE32(sequence)).
Digest EstablishRequestDigest(const tcm::Bytes& publicRecord, const uint8_t* secret, size_t secretSize);
Digest EstablishReplyDigest(uint32_t locality, const uint8_t* ticks, size_t ticksSize, uint32_t sequence);

// ---- wrapping one command -------------------------------------------------------------------------
// W_in: 10, 4 per handle, the parameters (APCreate: 2 more, its entity type, which the core
// service adds), 36 per authorisation record.
uint32_t WrappedInputSize(uint32_t ordinal, uint32_t handleCount, uint32_t paramSize, uint32_t authCount);
// W_out: 10, 32 per authorisation record (none for APTerminate, whose answer has no HMAC), the
// output, 4 per returned handle.
uint32_t WrappedOutputSize(uint32_t ordinal, uint32_t authCount, uint32_t outputSize, uint32_t handleCount);
// The parameter bytes that are encrypted and digested: all of them, for APCreate only the
// caller nonce (the first 32).
size_t WrappedCoveredSize(uint32_t ordinal, size_t paramSize);
// D_in = SM3(BE32(ordinal) || the covered plaintext parameters).
Digest WrappedInputDigest(uint32_t ordinal, const uint8_t* params, size_t paramSize);

// data ^= KDF(Q || label || S, n), label "in" for parameters, "out" for outputs (Q of the record
// as it stands).
void TransportCryptParams(const Secret32& S, const tdTCM_AUTH& record, const char* label, uint8_t* data, size_t n);

// record.HMAC := HMAC(S, SM3(BE32(0x80E7) || BE32(W_in) || D_in) || Q).
void CalculateTransportAuth(const Secret32& S, tdTCM_AUTH& record, uint32_t wrappedInSize, const Digest& dIn);
// record.HMAC must be HMAC(S, SM3(BE32(0) || BE32(0x80E7) || BE32(locality) || BE64(ticks) ||
// BE32(W_out) || D_out) || Q): 0 or TSP_E_TRANS_AUTHFAIL.
uint32_t VerifyTransportAuth(const Secret32& S, const tdTCM_AUTH& record, uint32_t locality, uint64_t ticks,
                             uint32_t wrappedOutSize, const Digest& dOut);

// ---- closing --------------------------------------------------------------------------------------
// record.HMAC := HMAC(S, SM3(BE32(0x80E8)) || Q).
void CalculateReleaseTransportAuth(const Secret32& S, tdTCM_AUTH& record);

// ---- a wrapped APCreate's answer ------------------------------------------------------------------
struct ApCreateReply {
  uint32_t authHandle = 0;  // the session handle as the chip returned it
  TCM_NONCE tcmNonce{};
  uint32_t sequence = 0;  // host order
  uint8_t hmac[kSecretSize]{};
};
// The first returned handle is the session; the output is the TCM nonce (32), the sequence number
// (32 bits, big-endian) and the answer's HMAC (32), 68 bytes exactly. No handle or any other
// output size: TSP_E_INTERNAL_ERROR, out untouched.
uint32_t ParseWrappedApCreateReply(const uint32_t* handles, size_t handleCount, const uint8_t* output,
                                   size_t outputSize, ApCreateReply& out);
// What the refused answer of a wrapped APCreate claims, to close the session the chip may have
// opened: as above, except that output after the first 68 bytes (which may be what made the
// answer too long) is ignored.
uint32_t ParseClaimedApCreateReply(const uint32_t* handles, size_t handleCount, const uint8_t* output,
                                   size_t outputSize, ApCreateReply& out);

}  // namespace provhub
