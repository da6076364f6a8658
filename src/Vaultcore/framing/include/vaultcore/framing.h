// TCM command framing of the core service: every command is built as
//     tag | paramSize | ordinal | parameters | session trailers (36 bytes each)
// and every answer read as
//     tag | paramSize | return code | results | session HMACs (32 bytes each)
// with all integers big-endian. Requests never exceed the 2048-byte command buffer; answers are
// measured by their own paramSize, which is checked against the buffer before anything is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "tcm/bytes.h"
#include "tcm/records.h"

namespace vaultcore {

constexpr size_t kCommandBufferSize = 2048;

// The device driver library's transmit entry point, or a test double with the same contract:
// the answer's length is never written back, it is the answer's own paramSize.
using TransmitFn = std::function<uint32_t(const uint8_t* command, uint32_t length, uint8_t* answer,
                                          uint32_t* capacity)>;

// A command being built: parameters are written in wire order into params().
class TcmRequest {
 public:
  explicit TcmRequest(uint32_t ordinal);

  uint32_t ordinal() const { return ordinal_; }
  tcm::Writer& params() { return params_; }
  const tcm::Writer& params() const { return params_; }

  // Number of trailers the sessions give, or -1 for the refused combination (first without
  // second). This is the tag rule: none 0x00C1, one 0x00C2, two 0x00C3.
  static int SessionCount(const tdTCM_AUTH* first, const tdTCM_AUTH* second);

  // Writes header, parameters and trailers. TCS_E_BAD_PARAMETER for a first session without
  // the second, or for a request that would not fit the command buffer; nothing is written then.
  uint32_t Build(const tdTCM_AUTH* first, const tdTCM_AUTH* second, tcm::Bytes& out) const;

 private:
  uint32_t ordinal_;
  tcm::Writer params_;
};

// A parsed answer. The views point into the buffer given to ParseAnswer.
struct TcmAnswer {
  uint16_t tag = 0;
  uint32_t paramSize = 0;
  uint32_t returnCode = 0;
  const uint8_t* results = nullptr;  // what follows the header, before the session HMACs
  size_t resultSize = 0;
  const uint8_t* hmac[2] = {nullptr, nullptr};

  tcm::Reader Results() const { return tcm::Reader(results, resultSize); }
};

// Reads an answer out of `capacity` bytes. Returns 0 with `out` filled; the chip's non-zero
// return code unchanged (out.returnCode set, no results); or TCS_E_COMM_FAILURE when the sizes
// do not add up: paramSize below the header, beyond the buffer, or too small for the session
// HMACs of a successful answer.
uint32_t ParseAnswer(const uint8_t* buffer, size_t capacity, unsigned sessions, TcmAnswer& out);

// Builds, transmits and parses one command: on success the answer HMACs are copied into the
// sessions (first session first) and `answer` views the channel's own answer buffer, valid until
// the next Run. On any failure nothing of the caller's is touched.
class CommandChannel {
 public:
  explicit CommandChannel(TransmitFn transmit) : transmit_(std::move(transmit)) {}

  uint32_t Run(const TcmRequest& request, tdTCM_AUTH* first, tdTCM_AUTH* second, TcmAnswer& answer);
  // Without sessions.
  uint32_t Run(const TcmRequest& request, TcmAnswer& answer) { return Run(request, nullptr, nullptr, answer); }

  const uint8_t* AnswerBuffer() const { return answer_; }

 private:
  TransmitFn transmit_;
  uint8_t answer_[kCommandBufferSize] = {};
};

}  // namespace vaultcore
