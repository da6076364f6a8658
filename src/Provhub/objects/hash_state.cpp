/*
 * Keeps a hash object's state: an SM3 context fed by Update until Finalize or SetValue closes it,
 * after which value_ holds the 32-byte result that Verify checks an SM2 signature against. In mode
 * 0x5000 Update is refused, and SetUserMessage computes e with the SM2 library and stores it
 * through SetValue. dataTaken_ records that data went in, which locks the mode attribute. The
 * destructor wipes both the context and the value.
 */
#include "provhub/hash_state.h"

#include <cstring>

#include "alg/sm2.h"
#include "provhub/provider_codes.h"
#include "tcm/bytes.h"

namespace provhub {

uint64_t HashState::UpdateCommandCount(uint32_t ratio, uint64_t length) {
  // Counts started blocks: length 2049 gives 2 + 1 = 3 blocks, so ratio 2 yields 6 commands;
  // length 0 yields 0.
  const uint64_t blocks = length / kPacingBlock + (length % kPacingBlock != 0 ? 1 : 0);
  return uint64_t{ClampRatio(ratio)} * blocks;
}

HashState::HashState() { sm3_init(&sm3_); }

HashState::~HashState() {
  // Both the running context and the finished value derive from the hashed data, so both are
  // wiped.
  tcm::secureWipe(&sm3_, sizeof sm3_);
  tcm::secureWipe(value_.data(), value_.size());
}

uint32_t HashState::Update(const uint8_t* data, size_t length) {
  if (!open_) return tcm::TSP_E_HASH_NO_DATA;
  if (mode_ == kModeUserDigest) return tcm::TSP_E_HASH_INVALID_ALG;
  if (length == 0 || !data) return TSP_E_BAD_PARAMETER;
  sm3_update(&sm3_, data, length);
  dataTaken_ = true;
  return TSP_SUCCESS;
}

const HashState::Value& HashState::Finalize() {
  // The SM3 is finished at most once; later calls, and calls after SetValue, return the stored
  // value unchanged.
  if (open_) {
    sm3_final(&sm3_, value_.data());
    open_ = false;
  }
  return value_;
}

uint32_t HashState::SetValue(const uint8_t* value, size_t length) {
  if (length != kValueSize) return tcm::TSP_E_HASH_INVALID_LENGTH;
  if (!value) return TSP_E_BAD_PARAMETER;
  std::memcpy(value_.data(), value, kValueSize);
  open_ = false;
  return TSP_SUCCESS;
}

uint32_t HashState::SetUserMessage(const uint8_t* message, size_t messageLength, const uint8_t* id, size_t idLength,
                                   const uint8_t* publicKey, size_t publicKeyLength, Value& digest) {
  if (mode_ != kModeUserDigest) return tcm::TSP_E_HASH_NO_DATA;
  // The message may be null only with length 0; the curve is set up before every digest.
  if ((messageLength && !message) || sm2_init_curve() != 0) return TSP_E_INTERNAL_ERROR;
  Value e{};
  size_t eLength = e.size();
  if (sm2_digest_for_sign(message, messageLength, id, idLength, publicKey, publicKeyLength, e.data(), &eLength) != 0 ||
      eLength != kValueSize)
    return TSP_E_INTERNAL_ERROR;
  // Cannot fail, since e is exactly 32 bytes; it closes the object so Finalize keeps e.
  SetValue(e.data(), e.size());
  dataTaken_ = true;
  digest = e;
  return TSP_SUCCESS;
}

uint32_t HashState::Verify(const uint8_t* signature, size_t signatureLength, const uint8_t* publicKey,
                           size_t publicKeyLength) {
  if (!signature || signatureLength != kSignatureSize) return TSP_E_BAD_PARAMETER;
  if (sm2_init_curve() != 0) return TSP_E_INTERNAL_ERROR;
  // Finishing here closes an open hash, so any later Update returns TSP_E_HASH_NO_DATA.
  const Value& e = Finalize();
  return sm2_verify(e.data(), e.size(), signature, signatureLength, publicKey, publicKeyLength) == 0
             ? TSP_SUCCESS
             : tcm::TSP_E_SIGNATURE_INVALID;
}

uint32_t HashState::SetAttribUint32(uint32_t flag, uint32_t subFlag, uint32_t value) {
  if (flag != kAttrMode) return TSP_E_INVALID_ATTRIB_FLAG;
  if (subFlag != 0) return TSP_E_INVALID_ATTRIB_SUBFLAG;
  if (value != kModePlain && value != kModeUserDigest) return TSP_E_INVALID_ATTRIB_DATA;
  // Asking for the current mode again succeeds even after data was taken.
  if (value == mode_) return TSP_SUCCESS;
  if (dataTaken_) return TSP_E_INVALID_ATTRIB_DATA;  // the data taken belongs to the other mode
  mode_ = value;
  return TSP_SUCCESS;
}

uint32_t HashState::GetAttribUint32(uint32_t flag, uint32_t subFlag, uint32_t& value) const {
  if (flag != kAttrMode) return TSP_E_INVALID_ATTRIB_FLAG;
  if (subFlag != 0) return TSP_E_INVALID_ATTRIB_SUBFLAG;
  value = mode_;
  return TSP_SUCCESS;
}

uint32_t HashState::SetAttribData(uint32_t flag, uint32_t subFlag, const uint8_t* data, size_t size) const {
  if (flag != kAttrAccepted) return TSP_E_INVALID_ATTRIB_FLAG;
  if (subFlag != 0) return TSP_E_INVALID_ATTRIB_SUBFLAG;
  if (!data) return TSP_E_INVALID_ATTRIB_DATA;
  // Only checked, never stored: {0x01} passes, {0x02} gives TSP_E_BAD_PARAMETER.
  if (size == 0 || size > 4 || (data[0] & 1) == 0) return TSP_E_BAD_PARAMETER;
  return TSP_SUCCESS;
}

}  // namespace provhub
