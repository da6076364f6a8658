#include "vaultcore/framing.h"

#include <cstring>

#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"

namespace vaultcore {

TcmRequest::TcmRequest(uint32_t ordinal)
    : ordinal_(ordinal), params_(kCommandBufferSize - tcm::kTcmHeaderSize) {}

int TcmRequest::SessionCount(const tdTCM_AUTH* first, const tdTCM_AUTH* second) {
  if (first && !second) return -1;
  return (first ? 1 : 0) + (second ? 1 : 0);
}

static void WriteTrailer(tcm::Writer& w, const tdTCM_AUTH& auth) {
  // The handle is held as the chip returned it, already in wire order: copy its bytes.
  w.bytes(&auth.AuthHandle, sizeof auth.AuthHandle).bytes(auth.HMAC, sizeof auth.HMAC);
}

uint32_t TcmRequest::Build(const tdTCM_AUTH* first, const tdTCM_AUTH* second, tcm::Bytes& out) const {
  int sessions = SessionCount(first, second);
  if (sessions < 0 || !params_.ok()) return tcm::TCS_E_BAD_PARAMETER;
  size_t size = tcm::kTcmHeaderSize + params_.size() + tcm::kTcmRequestTrailer * static_cast<size_t>(sessions);
  if (size > kCommandBufferSize) return tcm::TCS_E_BAD_PARAMETER;

  static const uint16_t kTags[] = {tcm::TCM_TAG_RQU_COMMAND, tcm::TCM_TAG_RQU_AUTH1_COMMAND,
                                   tcm::TCM_TAG_RQU_AUTH2_COMMAND};
  tcm::Writer w(kCommandBufferSize);
  w.u16(kTags[sessions]).u32(static_cast<uint32_t>(size)).u32(ordinal_).bytes(params_.data());
  if (first) WriteTrailer(w, *first);
  if (second) WriteTrailer(w, *second);
  if (!w.ok()) return tcm::TCS_E_BAD_PARAMETER;
  out = w.take();
  return tcm::TCS_SUCCESS;
}

uint32_t ParseAnswer(const uint8_t* buffer, size_t capacity, unsigned sessions, TcmAnswer& out) {
  tcm::Reader r(buffer, capacity);
  TcmAnswer a;
  if (!r.u16(a.tag) || !r.u32(a.paramSize) || !r.u32(a.returnCode)) return tcm::TCS_E_COMM_FAILURE;
  if (a.paramSize < tcm::kTcmHeaderSize || a.paramSize > capacity) return tcm::TCS_E_COMM_FAILURE;
  if (a.returnCode != tcm::TCM_SUCCESS) {
    out = a;
    return a.returnCode;
  }
  const size_t hmacBytes = static_cast<size_t>(sessions) * tcm::kTcmAnswerTrailer;
  const size_t body = a.paramSize - tcm::kTcmHeaderSize;
  if (sessions > 2 || body < hmacBytes) return tcm::TCS_E_COMM_FAILURE;
  a.results = buffer + tcm::kTcmHeaderSize;
  a.resultSize = body - hmacBytes;
  for (unsigned i = 0; i < sessions; ++i) a.hmac[i] = a.results + a.resultSize + i * tcm::kTcmAnswerTrailer;
  out = a;
  return tcm::TCS_SUCCESS;
}

uint32_t CommandChannel::Run(const TcmRequest& request, tdTCM_AUTH* first, tdTCM_AUTH* second,
                             TcmAnswer& answer) {
  tcm::Bytes command;
  uint32_t rc = request.Build(first, second, command);
  if (rc != tcm::TCS_SUCCESS) return rc;

  std::memset(answer_, 0, sizeof answer_);
  uint32_t capacity = kCommandBufferSize;
  rc = transmit_(command.data(), static_cast<uint32_t>(command.size()), answer_, &capacity);
  if (rc != tcm::TDDL_SUCCESS) return rc;

  // Sessions in trailer order: with only the second given, it is the one trailer.
  tdTCM_AUTH* order[2] = {first ? first : second, first ? second : nullptr};
  unsigned sessions = static_cast<unsigned>(TcmRequest::SessionCount(first, second));
  TcmAnswer parsed;
  rc = ParseAnswer(answer_, kCommandBufferSize, sessions, parsed);
  if (rc != tcm::TCS_SUCCESS) {
    answer = parsed;
    return rc;
  }
  for (unsigned i = 0; i < sessions; ++i) std::memcpy(order[i]->HMAC, parsed.hmac[i], sizeof order[i]->HMAC);
  answer = parsed;
  return tcm::TCS_SUCCESS;
}

}  // namespace vaultcore
