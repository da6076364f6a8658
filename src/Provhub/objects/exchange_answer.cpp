#include "provhub/exchange_answer.h"

#include "provhub/provider_codes.h"

namespace provhub {

namespace {

// tag, fill, usage, flags, authorisation usage, algorithm, encryption and signature schemes.
constexpr size_t kKeyFixedHead = 2 + 2 + 2 + 4 + 1 + 4 + 2 + 2;
// The four sized fields that follow: parameters, PCR info, public key, encrypted part.
constexpr int kKeySizedFields = 4;

// A BE32-sized field of at most `limit` bytes (and at least one).
bool BoundedSized(tcm::Reader& r, size_t limit, tcm::Bytes& out) {
  uint32_t n = 0;
  if (!r.u32(n) || n == 0 || n > limit || n > r.remaining()) return false;
  return r.bytes(out, n);
}

}  // namespace

size_t KeyBlobLength(const uint8_t* data, size_t size) {
  if (!data) return 0;
  tcm::Reader r(data, size);
  if (!r.skip(kKeyFixedHead)) return 0;
  for (int i = 0; i < kKeySizedFields; ++i) {
    uint32_t n = 0;
    if (!r.u32(n) || n > r.remaining() || !r.skip(n)) return 0;
  }
  return size - r.remaining();
}

uint32_t ParseCreateKeyExchangeAnswer(const uint8_t* data, size_t size, ExchangeOpened& out) {
  if (!data) return TSP_E_INTERNAL_ERROR;
  tcm::Reader r(data, size);
  ExchangeOpened got;
  if (!r.u32(got.session) || !BoundedSized(r, kMaxExchangePoint, got.rx) || !r.empty()) return TSP_E_INTERNAL_ERROR;
  out = std::move(got);
  return TSP_SUCCESS;
}

uint32_t ParseGetKeyExchangeAnswer(const uint8_t* data, size_t size, ExchangeResult& out) {
  if (!data) return TSP_E_INTERNAL_ERROR;
  const size_t keySize = KeyBlobLength(data, size);
  if (keySize == 0 || keySize > kMaxExchangeKeyBlob) return TSP_E_INTERNAL_ERROR;
  tcm::Reader r(data, size);
  ExchangeResult got;
  if (!r.bytes(got.keyBlob, keySize) || !BoundedSized(r, kMaxConfirmationValue, got.sx) ||
      !BoundedSized(r, kMaxConfirmationValue, got.sy) || !r.empty())
    return TSP_E_INTERNAL_ERROR;
  out = std::move(got);
  return TSP_SUCCESS;
}

}  // namespace provhub
