// The answers of the chip's SM2 key exchange as the key-exchange object reads them, on the direct
// and the transport path alike. Every size comes from the answer's own fields and is checked
// against the bytes received before anything is copied; an answer that does not add up exactly
// is refused (TSP_E_INTERNAL_ERROR) and the output is left as it was.
//
//   CreateKeyExchange  BE32 exchange session handle || BE32 n || Rx (n bytes, an SM2 point)
//   GetKeyExchange     the shared key as a tdTCM_KEY (its length from its own size fields)
//                      || BE32 n || Sx || BE32 m || Sy
#pragma once

#include <cstddef>
#include <cstdint>

#include "tcm/bytes.h"

namespace provhub {

// Bounds on what an exchange answer may carry.
constexpr size_t kMaxExchangePoint = 65;        // an uncompressed SM2 point
constexpr size_t kMaxConfirmationValue = 32;    // Sx and Sy are SM3 digests
constexpr size_t kMaxExchangeKeyBlob = 4096;    // as a key object's whole blob

struct ExchangeOpened {
  uint32_t session = 0;
  tcm::Bytes rx;
};

struct ExchangeResult {
  tcm::Bytes keyBlob;
  tcm::Bytes sx;
  tcm::Bytes sy;
};

// The length of the tdTCM_KEY at the start of `data` as its own size fields state it; 0 when
// those fields reach past `size`.
size_t KeyBlobLength(const uint8_t* data, size_t size);

uint32_t ParseCreateKeyExchangeAnswer(const uint8_t* data, size_t size, ExchangeOpened& out);
uint32_t ParseGetKeyExchangeAnswer(const uint8_t* data, size_t size, ExchangeResult& out);

}  // namespace provhub
