// The key-exchange answer readers: no crash and no read past the input; an accepted answer is
// exactly its parts (key blob, then Sx and Sy behind their sizes), each within its bound; a
// refused one leaves the output as it was.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "provhub/exchange_answer.h"
#include "provhub/provider_codes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input in a buffer of exactly its size, so that any over-read is seen by the sanitizer.
  const std::vector<uint8_t> answer(data, data + size);
  const uint8_t* p = answer.empty() ? nullptr : answer.data();

  provhub::ExchangeResult result;
  result.sx = {0x5A};
  if (provhub::ParseGetKeyExchangeAnswer(p, answer.size(), result) == provhub::TSP_SUCCESS) {
    const size_t whole = result.keyBlob.size() + 4 + result.sx.size() + 4 + result.sy.size();
    if (whole != answer.size() || result.keyBlob.size() != provhub::KeyBlobLength(p, answer.size()) ||
        result.keyBlob.size() > provhub::kMaxExchangeKeyBlob || result.sx.empty() ||
        result.sx.size() > provhub::kMaxConfirmationValue || result.sy.empty() ||
        result.sy.size() > provhub::kMaxConfirmationValue)
      std::abort();
  } else if (result.sx != std::vector<uint8_t>{0x5A} || !result.keyBlob.empty() || !result.sy.empty()) {
    std::abort();
  }

  provhub::ExchangeOpened opened;
  opened.session = 0xA5A5A5A5;
  if (provhub::ParseCreateKeyExchangeAnswer(p, answer.size(), opened) == provhub::TSP_SUCCESS) {
    if (answer.size() != 8 + opened.rx.size() || opened.rx.empty() || opened.rx.size() > provhub::kMaxExchangePoint)
      std::abort();
  } else if (opened.session != 0xA5A5A5A5 || !opened.rx.empty()) {
    std::abort();
  }
  return 0;
}
