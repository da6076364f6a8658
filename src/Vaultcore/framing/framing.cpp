/*
 * Frames TCM commands and answers and runs one command through a transmission. TcmRequest::Build
 * writes the header, the parameters and one trailer per session. TransmitFn turns either callable
 * shape into one that reports how many answer bytes arrived. ParseAnswer checks the answer header
 * against those bytes and the expected form, then points into the buffer for results and HMACs.
 * CommandChannel::Run chains these through its own answer buffer and, on success, copies the HMACs
 * into the sessions in trailer order.
 */
#include "vaultcore/framing.h"

#include <cstring>

#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"

namespace vaultcore {

// Parameters get what the command buffer leaves after the header; Build checks the full size again
// once the trailers are counted.
TcmRequest::TcmRequest(uint32_t ordinal)
    : ordinal_(ordinal), params_(kCommandBufferSize - tcm::kTcmHeaderSize) {}

int TcmRequest::SessionCount(const tdTCM_AUTH* first, const tdTCM_AUTH* second) {
  if (first && !second) return -1;
  // A second session alone counts as one trailer: SessionCount(nullptr, s) is 1.
  return (first ? 1 : 0) + (second ? 1 : 0);
}

static void WriteTrailer(tcm::Writer& w, const tdTCM_AUTH& auth) {
  // The handle is held as the chip returned it, already in wire order: copy its bytes.
  w.bytes(&auth.AuthHandle, sizeof auth.AuthHandle).bytes(auth.HMAC, sizeof auth.HMAC);
}

uint32_t TcmRequest::Build(const tdTCM_AUTH* first, const tdTCM_AUTH* second, tcm::Bytes& out) const {
  int sessions = SessionCount(first, second);
  if (sessions < 0 || !params_.ok()) return tcm::TCS_E_BAD_PARAMETER;
  // For 100 bytes of parameters and two sessions: 10 + 100 + 2 * 36 = 182, which must fit within
  // 2048.
  size_t size = tcm::kTcmHeaderSize + params_.size() + tcm::kTcmRequestTrailer * static_cast<size_t>(sessions);
  if (size > kCommandBufferSize) return tcm::TCS_E_BAD_PARAMETER;

  // Indexed by sessions, which is 0, 1 or 2 here because -1 was refused above.
  static const uint16_t kTags[] = {tcm::TCM_TAG_RQU_COMMAND, tcm::TCM_TAG_RQU_AUTH1_COMMAND,
                                   tcm::TCM_TAG_RQU_AUTH2_COMMAND};
  tcm::Writer w(kCommandBufferSize);
  w.u16(kTags[sessions]).u32(static_cast<uint32_t>(size)).u32(ordinal_).bytes(params_.data());
  if (first) WriteTrailer(w, *first);
  if (second) WriteTrailer(w, *second);
  // Checked after all writes, so out is replaced only by a complete command.
  if (!w.ok()) return tcm::TCS_E_BAD_PARAMETER;
  out = w.take();
  return tcm::TCS_SUCCESS;
}

uint32_t TransmitFn::operator()(const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t capacity,
                                uint32_t& received) const {
  received = 0;
  // An empty TransmitFn fails rather than calling nothing.
  if (!counted_) return tcm::TDDL_E_FAIL;
  uint32_t rc = counted_(command, length, answer, capacity, received);
  // A failed transmission reports nothing received, whatever the callable set.
  if (rc != tcm::TDDL_SUCCESS) received = 0;
  if (received > capacity) return tcm::TDDL_E_FAIL;  // a transmission that claims more than it had room for
  return rc;
}

TransmitFn::Counted TransmitFn::FromLibrary(Library library) {
  return [library = std::move(library)](const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t capacity,
                                        uint32_t& received) -> uint32_t {
    uint32_t room = capacity;  // the library's own copy: never read back
    uint32_t rc = library(command, length, answer, &room);
    if (rc != tcm::TDDL_SUCCESS) return rc;
    // The library gives no length, so it is read from the answer's own paramSize after the two tag
    // bytes; a header that cannot be read counts as 0 bytes.
    tcm::Reader header(answer, capacity);
    uint32_t paramSize = 0;
    if (!header.skip(2) || !header.u32(paramSize)) paramSize = 0;
    // Capped at capacity: a paramSize of 5000 in a 2048-byte buffer counts as 2048, which
    // ParseAnswer then refuses as more than was received.
    received = paramSize < capacity ? paramSize : capacity;
    return rc;
  };
}

AnswerForm FormForSessions(unsigned sessions) {
  static const uint16_t kTags[] = {tcm::TCM_TAG_RSP_COMMAND, tcm::TCM_TAG_RSP_AUTH1_COMMAND,
                                   tcm::TCM_TAG_RSP_AUTH2_COMMAND};
  // A count above 2 gets tag 0, which no successful answer matches.
  return sessions <= 2 ? AnswerForm{sessions, kTags[sessions]} : AnswerForm{sessions, 0};
}

uint32_t ParseAnswer(const uint8_t* buffer, size_t received, const AnswerForm& form, TcmAnswer& out) {
  if (!buffer) return tcm::TCS_E_COMM_FAILURE;
  tcm::Reader r(buffer, received);
  TcmAnswer a;
  if (!r.u16(a.tag) || !r.u32(a.paramSize) || !r.u32(a.returnCode)) return tcm::TCS_E_COMM_FAILURE;
  // The size must cover the header and stay within what arrived; any bytes after paramSize are
  // ignored.
  if (a.paramSize < tcm::kTcmHeaderSize || a.paramSize > received) return tcm::TCS_E_COMM_FAILURE;
  if (a.returnCode != tcm::TCM_SUCCESS) {
    // A refusal carries no session data: it is tagged as such, or as the command's own answer.
    if (a.tag != tcm::TCM_TAG_RSP_COMMAND && a.tag != form.tag) return tcm::TCS_E_COMM_FAILURE;
    out = a;
    return a.returnCode;
  }
  // With one HMAC and a paramSize of 84: the body is 74 bytes, the results are 42 bytes from
  // offset 10, and the HMAC starts at offset 52.
  const size_t hmacBytes = static_cast<size_t>(form.hmacs) * tcm::kTcmAnswerTrailer;
  const size_t body = a.paramSize - tcm::kTcmHeaderSize;
  // More than 2 HMACs is refused because TcmAnswer has only two hmac slots.
  if (form.hmacs > 2 || a.tag != form.tag || body < hmacBytes) return tcm::TCS_E_COMM_FAILURE;
  a.results = buffer + tcm::kTcmHeaderSize;
  a.resultSize = body - hmacBytes;
  for (unsigned i = 0; i < form.hmacs; ++i) a.hmac[i] = a.results + a.resultSize + i * tcm::kTcmAnswerTrailer;
  out = a;
  return tcm::TCS_SUCCESS;
}

uint32_t ParseAnswer(const uint8_t* buffer, size_t received, unsigned sessions, TcmAnswer& out) {
  return ParseAnswer(buffer, received, FormForSessions(sessions), out);
}

uint32_t CommandChannel::Run(const TcmRequest& request, tdTCM_AUTH* first, tdTCM_AUTH* second, TcmAnswer& answer) {
  int sessions = TcmRequest::SessionCount(first, second);
  if (sessions < 0) return tcm::TCS_E_BAD_PARAMETER;
  return Run(request, first, second, FormForSessions(static_cast<unsigned>(sessions)), answer);
}

uint32_t CommandChannel::Run(const TcmRequest& request, tdTCM_AUTH* first, tdTCM_AUTH* second, const AnswerForm& form,
                             TcmAnswer& answer) {
  tcm::Bytes command;
  uint32_t rc = request.Build(first, second, command);
  if (rc != tcm::TCS_SUCCESS) return rc;
  // Sessions in trailer order: with only the second given, it is the one trailer.
  tdTCM_AUTH* order[2] = {first ? first : second, first ? second : nullptr};
  const unsigned sessions = static_cast<unsigned>(TcmRequest::SessionCount(first, second));
  // Each HMAC needs a session to land in, so the form may ask for at most as many as were sent;
  // that keeps order[i] non-null for every i below form.hmacs.
  if (form.hmacs > sessions) return tcm::TCS_E_BAD_PARAMETER;

  // Cleared so that no bytes of an earlier answer remain in the buffer alongside this one.
  std::memset(answer_, 0, sizeof answer_);
  uint32_t received = 0;
  rc = transmit_(command.data(), static_cast<uint32_t>(command.size()), answer_, kCommandBufferSize, received);
  if (rc != tcm::TDDL_SUCCESS) return rc;

  TcmAnswer parsed;
  rc = ParseAnswer(answer_, received, form, parsed);
  answer = parsed;
  if (rc != tcm::TCS_SUCCESS) return rc;
  // Runs only after a successful parse; with the second session alone, that session takes HMAC 0.
  for (unsigned i = 0; i < form.hmacs; ++i) std::memcpy(order[i]->HMAC, parsed.hmac[i], sizeof order[i]->HMAC);
  return tcm::TCS_SUCCESS;
}

}  // namespace vaultcore
