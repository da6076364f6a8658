// The state of a hash object: a one-shot SM3 digest fed in software, either plain SM3 over the
// data given (mode 0x4000) or the SM2 signer's digest e = SM3(Z || M) set whole (mode 0x5000);
// its attributes; the pacing of the chip's SM3 update commands; and the software check of an SM2
// signature over the finished value.
//
// Portable: no Windows headers. The COM class adds the chip commands (pacing, Sign,
// TickStampBlob) and COM task memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "alg/sm3.h"

namespace provhub {

class HashState {
 public:
  static constexpr size_t kValueSize = 32;
  static constexpr size_t kSignatureSize = 64;
  static constexpr uint32_t kModePlain = 0x4000;     // SM3 of the data given
  static constexpr uint32_t kModeUserDigest = 0x5000;  // e = SM3(Z || M), set whole
  static constexpr uint32_t kAttrMode = 0x3000;
  static constexpr uint32_t kAttrAccepted = 0x2000;  // data of 1 to 4 bytes, bit 0 of the first set; not stored

  // Pacing: the chip's SM3 update commands per started 1024 bytes given. The configured ratio
  // ("SM3Ratio") is clamped to 0..kMaxRatio, so that a stray setting can neither turn the count
  // negative nor make one call cost an unbounded number of round trips.
  static constexpr uint32_t kDefaultRatio = 1;
  static constexpr uint32_t kMaxRatio = 16;
  static constexpr size_t kPacingBlock = 1024;
  static uint32_t ClampRatio(uint32_t configured) { return configured > kMaxRatio ? kMaxRatio : configured; }
  // ratio × ⌈length / 1024⌉, computed in 64 bits (a clamped ratio keeps it below 2^37).
  static uint64_t UpdateCommandCount(uint32_t ratio, uint64_t length);

  using Value = std::array<uint8_t, kValueSize>;

  HashState();
  HashState(const HashState&) = delete;
  HashState& operator=(const HashState&) = delete;
  ~HashState();

  // Feeds the running SM3: closed TSP_E_HASH_NO_DATA, mode 0x5000 TSP_E_HASH_INVALID_ALG, no data
  // or length 0 TSP_E_BAD_PARAMETER (checked in that order); nothing changes on failure.
  uint32_t Update(const uint8_t* data, size_t length);
  // Finishes the SM3 when still open (an object that took nothing holds SM3 of the empty message);
  // the object is closed from then on.
  const Value& Finalize();
  // The value replaced and the object closed: length other than 32 TSP_E_HASH_INVALID_LENGTH,
  // then no data TSP_E_BAD_PARAMETER.
  uint32_t SetValue(const uint8_t* value, size_t length);
  // Mode 0x5000 only (else TSP_E_HASH_NO_DATA): e = SM3(Z || M) for the identity and the
  // 65-byte public key becomes the value, the object is closed and data counts as taken. A
  // digest that cannot be computed (bad key, identity too long): TSP_E_INTERNAL_ERROR.
  uint32_t SetUserMessage(const uint8_t* message, size_t messageLength, const uint8_t* id, size_t idLength,
                          const uint8_t* publicKey, size_t publicKeyLength, Value& digest);
  // Finishes the value and checks the 64-byte signature r || s against the 65-byte public key:
  // 0 or TSP_E_SIGNATURE_INVALID; a signature not of 64 bytes TSP_E_BAD_PARAMETER.
  uint32_t Verify(const uint8_t* signature, size_t signatureLength, const uint8_t* publicKey, size_t publicKeyLength);

  // Attributes (flag, subflag).
  uint32_t SetAttribUint32(uint32_t flag, uint32_t subFlag, uint32_t value);
  uint32_t GetAttribUint32(uint32_t flag, uint32_t subFlag, uint32_t& value) const;
  uint32_t SetAttribData(uint32_t flag, uint32_t subFlag, const uint8_t* data, size_t size) const;

  bool IsOpen() const { return open_; }
  bool DataTaken() const { return dataTaken_; }
  uint32_t Mode() const { return mode_; }

 private:
  bool open_ = true;
  bool dataTaken_ = false;
  uint32_t mode_ = kModePlain;
  SM3_CTX sm3_{};
  Value value_{};
};

}  // namespace provhub
