/*
 * Supplies the arithmetic for a transport session: building and SM2-encrypting the transport
 * secret, and computing the establish, execute and release digests. It also sizes and digests the
 * commands wrapped inside the transport, makes the KDF stream that encrypts wrapped parameters,
 * and parses a wrapped APCreate reply. tdTCM_AUTH.Sequence is stored in wire byte order, and the
 * sequence helpers convert between that field and a host number. Transport HMACs are keyed
 * directly by the transport secret, with no nonces.
 */
#include "provhub/transport_math.h"

#include <algorithm>
#include <cstring>

#include "alg/ec_operations.h"
#include "alg/sm2.h"
#include "alg/sm3.h"
#include "crypto_parts.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"

namespace provhub {

using detail::Be32;
using detail::Be64;
using detail::HmacSm3;
using detail::Sm3;

namespace {

// A wrapped APCreate reply is exactly the TCM nonce, a 4-byte sequence and the HMAC.
constexpr size_t kApCreateReplySize = kSecretSize + 4 + kSecretSize;

tcm::Bytes SequenceBytes(const tdTCM_AUTH& record) {
  tcm::Bytes q(sizeof record.Sequence);
  std::memcpy(q.data(), &record.Sequence, q.size());
  return q;
}

}  // namespace

// Stores the number so that its in-memory bytes are its big-endian encoding, which is what the
// HMAC hashes.
uint32_t TransportSequenceField(uint32_t sequence) { return HeldHandle(sequence); }

// Reads the held bytes back as big-endian, so the field for sequence 7 yields 7 on any host.
uint32_t TransportSequenceNumber(const tdTCM_AUTH& record) {
  const tcm::Bytes q = SequenceBytes(record);
  uint32_t n = 0;
  tcm::Reader(q).u32(n);
  return n;
}

void AdvanceTransportSequence(tdTCM_AUTH& record) {
  // The increment happens on the host number, and the result is stored back in wire order;
  // 0xFFFFFFFF wraps to 0.
  record.Sequence = TransportSequenceField(TransportSequenceNumber(record) + 1u);
}

tcm::Bytes TransportPublicRecord(uint32_t attributes) {
  return tcm::Writer()
      .u16(tcm::TCM_TAG_TRANSPORT_PUBLIC)
      .u32(attributes)
      .u32(kTransportAlgorithm)
      .u16(kTransportScheme)
      .take();
}

uint32_t EncryptTransportSecret(const uint8_t* publicKey, size_t publicKeySize, const Secret32& S, tcm::Bytes& out) {
  if (!publicKey || publicKeySize != SM2_PUBLIC_KEY_LENGTH || sm2_init_curve() != 0)
    return tcm::TSP_E_TRANS_SECRET_ENCRYPT;
  SecureBytes record(kTransportSecretRecordSize);
  // The plaintext begins with the TCM_TAG_TRANSPORT_AUTH tag in big-endian order, followed by the
  // secret.
  record.data()[0] = static_cast<uint8_t>(tcm::TCM_TAG_TRANSPORT_AUTH >> 8);
  record.data()[1] = static_cast<uint8_t>(tcm::TCM_TAG_TRANSPORT_AUTH & 0xFF);
  std::memcpy(record.data() + 2, S.data(), S.size());
  tcm::Bytes cipher(record.size() + SM2_CIPHERTEXT_OVERHEAD);
  size_t capacity = cipher.size();
  // The ciphertext must be exactly the record size plus SM2_CIPHERTEXT_OVERHEAD; any other length
  // counts as failure, and out is left unchanged.
  if (sm2_encrypt(record.data(), record.size(), publicKey, publicKeySize, cipher.data(), &capacity) != 0 ||
      capacity != cipher.size())
    return tcm::TSP_E_TRANS_SECRET_ENCRYPT;
  out = std::move(cipher);
  return tcm::TSP_SUCCESS;
}

Digest EstablishRequestDigest(const tcm::Bytes& publicRecord, const uint8_t* secret, size_t secretSize) {
  return Sm3({Be32(tcm::TCM_ORD_EstablishTransport),
              publicRecord,
              Be32(static_cast<uint32_t>(secretSize)),
              {secret, secretSize}});
}

Digest EstablishReplyDigest(uint32_t locality, const uint8_t* ticks, size_t ticksSize, uint32_t sequence) {
  // Ticks enter as bytes the caller has already encoded, unlike VerifyTransportAuth, which encodes
  // them with Be64.
  return Sm3({Be32(0), Be32(tcm::TCM_ORD_EstablishTransport), Be32(locality), {ticks, ticksSize}, Be32(sequence)});
}

uint32_t WrappedInputSize(uint32_t ordinal, uint32_t handleCount, uint32_t paramSize, uint32_t authCount) {
  // APCreate carries a 2-byte entity type in addition to its parameters: one handle, 36 parameter
  // bytes and no auths give header + 4 + 36 + 2.
  const uint32_t entityType = ordinal == tcm::TCM_ORD_APCreate ? 2 : 0;
  return tcm::kTcmHeaderSize + 4 * handleCount + paramSize + entityType + tcm::kTcmRequestTrailer * authCount;
}

uint32_t WrappedOutputSize(uint32_t ordinal, uint32_t authCount, uint32_t outputSize, uint32_t handleCount) {
  // APTerminate returns no answer trailer, so authCount does not add to its size.
  const uint32_t hmacs = ordinal == tcm::TCM_ORD_APTerminate ? 0 : tcm::kTcmAnswerTrailer * authCount;
  return tcm::kTcmHeaderSize + hmacs + outputSize + 4 * handleCount;
}

size_t WrappedCoveredSize(uint32_t ordinal, size_t paramSize) {
  // For APCreate only the first kSecretSize parameter bytes are covered: 40 bytes give
  // kSecretSize, 10 give 10.
  return ordinal == tcm::TCM_ORD_APCreate ? std::min(paramSize, kSecretSize) : paramSize;
}

Digest WrappedInputDigest(uint32_t ordinal, const uint8_t* params, size_t paramSize) {
  return RequestDigest(ordinal, params, WrappedCoveredSize(ordinal, paramSize));
}

void TransportCryptParams(const Secret32& S, const tdTCM_AUTH& record, const char* label, uint8_t* data, size_t n) {
  // The keystream comes from sm3_kdf over the raw Sequence bytes, the label and S, and is XORed
  // in, so one call both encrypts and decrypts; label must be a non-null C string.
  if (!data || n == 0) return;
  const size_t labelSize = std::strlen(label);
  SecureBytes z(sizeof record.Sequence + labelSize + S.size());
  std::memcpy(z.data(), &record.Sequence, sizeof record.Sequence);
  std::memcpy(z.data() + sizeof record.Sequence, label, labelSize);
  std::memcpy(z.data() + sizeof record.Sequence + labelSize, S.data(), S.size());
  SecureBytes stream(n);
  sm3_kdf(stream.data(), static_cast<int32_t>(n), z.data(), z.size());
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(data[i] ^ stream.data()[i]);
}

void CalculateTransportAuth(const Secret32& S, tdTCM_AUTH& record, uint32_t wrappedInSize, const Digest& dIn) {
  // The digest covers the ExecuteTransport ordinal, the wrapped command's size and its input
  // digest.
  const Digest digest = Sm3({Be32(tcm::TCM_ORD_ExecuteTransport), Be32(wrappedInSize), dIn});
  CalculateHmacWithSecret(record, digest.data(), S, record.HMAC);
}

uint32_t VerifyTransportAuth(const Secret32& S, const tdTCM_AUTH& record, uint32_t locality, uint64_t ticks,
                             uint32_t wrappedOutSize, const Digest& dOut) {
  const Digest digest =
      Sm3({Be32(0), Be32(tcm::TCM_ORD_ExecuteTransport), Be32(locality), Be64(ticks), Be32(wrappedOutSize), dOut});
  // Any HMAC mismatch is reported as a transport authorization failure.
  return VerifyHmacWithSecret(record, digest.data(), S) == tcm::TSP_SUCCESS ? tcm::TSP_SUCCESS
                                                                            : tcm::TSP_E_TRANS_AUTHFAIL;
}

void CalculateReleaseTransportAuth(const Secret32& S, tdTCM_AUTH& record) {
  const Digest digest = Sm3({Be32(tcm::TCM_ORD_ReleaseTransport)});
  CalculateHmacWithSecret(record, digest.data(), S, record.HMAC);
}

uint32_t ParseWrappedApCreateReply(const uint32_t* handles, size_t handleCount, const uint8_t* output,
                                   size_t outputSize, ApCreateReply& out) {
  // At least one handle and an output of exactly kApCreateReplySize are required; out is written
  // only after every field has parsed.
  if (!handles || handleCount == 0 || !output || outputSize != kApCreateReplySize) return tcm::TSP_E_INTERNAL_ERROR;
  ApCreateReply reply;
  tcm::Reader r(output, outputSize);
  if (!r.bytes(reply.tcmNonce.nonce, sizeof reply.tcmNonce.nonce) || !r.u32(reply.sequence) ||
      !r.bytes(reply.hmac, sizeof reply.hmac) || !r.empty())
    return tcm::TSP_E_INTERNAL_ERROR;
  reply.authHandle = handles[0];
  out = reply;
  return tcm::TSP_SUCCESS;
}

uint32_t ParseClaimedApCreateReply(const uint32_t* handles, size_t handleCount, const uint8_t* output,
                                   size_t outputSize, ApCreateReply& out) {
  // Output longer than kApCreateReplySize is cut to its first kApCreateReplySize bytes before the
  // exact-size parse; shorter output still fails.
  return ParseWrappedApCreateReply(handles, handleCount, output, std::min(outputSize, kApCreateReplySize), out);
}

}  // namespace provhub
