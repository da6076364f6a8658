// TCM command framing of the core service: every command is built as
//     tag | paramSize | ordinal | parameters | session trailers (36 bytes each)
// and every answer read as
//     tag | paramSize | return code | results | session HMACs (32 bytes each)
// with all integers big-endian. Requests never exceed the 2048-byte command buffer. An answer is
// measured by its own paramSize, which must lie within the bytes the transmission delivered, and
// its tag must match what it carries: 0x00C4 without session HMACs, 0x00C5 with one, 0x00C6 with
// two (a refusal by the chip: 0x00C4 or the tag of the command's own answer).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <type_traits>

#include "tcm/bytes.h"
#include "tcm/records.h"
#include "tcm/tcm_types.h"

namespace vaultcore {

constexpr size_t kCommandBufferSize = 2048;

// One transmission: 0 with `received` set to the number of answer bytes delivered into `answer`
// (at most `capacity`), or the transmission's failure code unchanged.
//
// It is made either from a callable of that shape (test doubles that know what they delivered),
// or from one of the library's shape. The library writes no length back, but it fails every
// answer shorter than a header or than its own paramSize; what it delivers with success is
// therefore the answer's paramSize (bounded by the capacity), and that is what is counted as
// received. The library's capacity variable is never read after the call.
class TransmitFn {
 public:
  using Counted = std::function<uint32_t(const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t capacity,
                                         uint32_t& received)>;
  using Library = std::function<uint32_t(const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t* capacity)>;

  template <typename F>
  static constexpr bool kCounted =
      !std::is_same_v<std::decay_t<F>, TransmitFn> &&
      std::is_invocable_r_v<uint32_t, F&, const uint8_t*, uint32_t, uint8_t*, uint32_t, uint32_t&>;
  template <typename F>
  static constexpr bool kLibrary = std::is_invocable_r_v<uint32_t, F&, const uint8_t*, uint32_t, uint8_t*, uint32_t*>;

  TransmitFn() = default;
  template <typename F, std::enable_if_t<kCounted<F>, int> = 0>
  TransmitFn(F counted) : counted_(std::move(counted)) {}
  template <typename F, std::enable_if_t<kLibrary<F>, long> = 0>
  TransmitFn(F library) : counted_(FromLibrary(Library(std::move(library)))) {}

  explicit operator bool() const { return static_cast<bool>(counted_); }
  uint32_t operator()(const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t capacity,
                      uint32_t& received) const;

 private:
  static Counted FromLibrary(Library library);
  Counted counted_;
};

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

// What a successful answer carries after its results, and the tag that says so.
struct AnswerForm {
  unsigned hmacs = 0;
  uint16_t tag = tcm::TCM_TAG_RSP_COMMAND;
};
// The form that follows from the number of session trailers sent (0, 1 or 2).
AnswerForm FormForSessions(unsigned sessions);

// Reads an answer out of the `received` bytes that the transmission delivered. Returns 0 with
// `out` filled; the chip's non-zero return code unchanged (out.returnCode set, no results); or
// TCS_E_COMM_FAILURE, with `out` untouched, when the answer does not add up: fewer bytes than a
// header, paramSize below the header or beyond the bytes received, a successful answer too small
// for its HMACs or with another tag than `form` says, a refusal tagged neither 0x00C4 nor as `form`.
uint32_t ParseAnswer(const uint8_t* buffer, size_t received, const AnswerForm& form, TcmAnswer& out);
// The same for the form of `sessions` trailers (more than 2 is refused).
uint32_t ParseAnswer(const uint8_t* buffer, size_t received, unsigned sessions, TcmAnswer& out);

// Builds, transmits and parses one command: on success the answer HMACs are copied into the
// sessions (first session first) and `answer` views the channel's own answer buffer, valid until
// the next Run. On any failure nothing of the caller's is touched.
class CommandChannel {
 public:
  explicit CommandChannel(TransmitFn transmit) : transmit_(std::move(transmit)) {}

  uint32_t Run(const TcmRequest& request, tdTCM_AUTH* first, tdTCM_AUTH* second, TcmAnswer& answer);
  // With an answer form other than the sessions' own (HMAC i goes to the i-th trailer's session).
  uint32_t Run(const TcmRequest& request, tdTCM_AUTH* first, tdTCM_AUTH* second, const AnswerForm& form,
               TcmAnswer& answer);
  // Without sessions.
  uint32_t Run(const TcmRequest& request, TcmAnswer& answer) { return Run(request, nullptr, nullptr, answer); }

  const uint8_t* AnswerBuffer() const { return answer_; }

 private:
  TransmitFn transmit_;
  uint8_t answer_[kCommandBufferSize] = {};
};

}  // namespace vaultcore
