// The way into the transport session for code that wraps a command (an AP session opened or
// closed inside the transport, the command methods' transport variants), and the answer of one
// wrapped command.
#pragma once

#include <cstdint>
#include <vector>

#include "provhub/secret.h"
#include "tcm/records.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "vaultcore/taskmem.h"

namespace provhub {

// The handle lists of a wrapped command hold at most this many entries (the core service's limit).
constexpr uint32_t kMaxWrappedHandles = 10;

// How far a command got, for a caller that must never send it twice (a release whose number the
// chip may give out again).
enum class CommandReach {
  NotSent,     // it certainly did not run: refused before it was sent, or its wrapper was refused
  Answered,    // the chip's own answer to it was read: success, or a refusal that changed nothing
  MayHaveRun,  // sent, and its answer was lost or could not be trusted: the chip may have run it
};

// What a result of the core service says of the command it was asked to send. The chip's codes
// are its answer, except TCM_FAIL, which is also what the device driver reports for a chip that
// did not answer in time. The core service refuses bad parameters and unknown key handles before
// it sends anything; every other code of its own or of the device driver, and a COM error, may
// come after the chip ran the command (a transmission that broke, an answer that cannot be read).
inline CommandReach ReachOfCoreResult(uint32_t rc) {
  if (rc == tcm::TCS_SUCCESS) return CommandReach::Answered;
  if (rc == tcm::TCS_E_BAD_PARAMETER || rc == tcm::TCS_E_INVALID_KEY_HANDLE) return CommandReach::NotSent;
  constexpr uint32_t kChipCodesEnd = 0x1000;  // the device driver's codes start here
  return rc < kChipCodesEnd && rc != tcm::TCM_FAIL ? CommandReach::Answered : CommandReach::MayHaveRun;
}

// What a wrapped command returns once its transport authorisation has verified.
struct WrappedReply {
  std::vector<uint32_t> handles;  // the handles the answer names (a loaded key, a new session)
  SecureBytes output;             // the output parameters in wire order, decrypted
  uint32_t locality = 0;
  uint64_t ticks = 0;
  // Set only when the chip ran the command and answered success but the answer was then refused
  // here (its transport authorisation failed, it named more handles or output than a wrapped
  // answer holds, or it came without them): the chip has moved on the sequence numbers of the
  // command's sessions, and what the answer claimed (when it could be read) is in the unverified
  // fields, never to be used as results. A wrapped APCreate that reached the chip may have opened
  // a session there; its opener terminates that session with what the answer claimed.
  bool refusedAfterRun = false;
  std::vector<uint32_t> unverifiedHandles;
  SecureBytes unverifiedOutput;
  // How far the wrapped command got: NotSent also when the core service or the chip refused the
  // wrapper itself, which runs nothing; MayHaveRun when the wrapper's answer was lost, or the
  // answer was refused after the run.
  CommandReach reach = CommandReach::NotSent;
};

class TransportChannel {
 public:
  virtual ~TransportChannel() = default;
  // Runs one command inside the transport session, under the session's lock. The parameters are
  // the command's input parameters in wire order without key handles; the handles it names go in
  // `handles`. A command with one AP session passes it as auth2 and null as auth1. Their HMACs
  // travel untouched: the caller computes and checks them. Results: 0 with `reply` filled, or the
  // first failure (the core service's code, the wrapped command's code, or the provider's own);
  // on failure `reply` is not touched, except that an answer the chip ran and that was then
  // refused says so and leaves what it claimed in the unverified fields, and that `reach` always
  // says how far the command got.
  virtual uint32_t SendThroughTransport(uint32_t ordinal, uint32_t paramSize, const uint8_t* params,
                                        uint32_t handleCount, const uint32_t* handles, tdTCM_AUTH* auth1,
                                        tdTCM_AUTH* auth2, WrappedReply& reply) = 0;
  // False once the answer of a wrapper that may have run was lost: the chip may have moved the
  // session's sequence number on, so every later wrapper is refused (TSP_E_TRANS_AUTHFAIL, reach
  // NotSent) before anything is encrypted or sent, until the session is closed and opened anew.
  virtual bool InStep() const = 0;
};

namespace detail {

// The result of a core-service call (a plain code, or an HRESULT whose non-negative values are
// the codes) as the provider passes it on.
template <typename R>
uint32_t CoreResult(R result) {
  return static_cast<uint32_t>(result);
}

// A task-memory buffer handed out by the core service: wiped and freed when it goes.
struct TaskOutput {
  uint32_t size = 0;
  uint8_t* data = nullptr;
  TaskOutput() = default;
  TaskOutput(const TaskOutput&) = delete;
  TaskOutput& operator=(const TaskOutput&) = delete;
  ~TaskOutput() { vaultcore::TaskMemFreeWiped(data, data ? size : 0); }
};

// A task-memory handle list given to the core service and taken back from it.
struct TaskHandleList {
  uint32_t count = 0;
  uint32_t* list = nullptr;
  TaskHandleList() = default;
  TaskHandleList(const TaskHandleList&) = delete;
  TaskHandleList& operator=(const TaskHandleList&) = delete;
  ~TaskHandleList() { vaultcore::TaskMemFree(list); }
  // A copy of `count` handles in task memory; false when it cannot be allocated.
  bool Assign(const uint32_t* handles, uint32_t n) {
    if (n == 0) return true;
    list = static_cast<uint32_t*>(vaultcore::TaskMemAlloc(sizeof(uint32_t) * n));
    if (!list) return false;
    for (uint32_t i = 0; i < n; ++i) list[i] = handles[i];
    count = n;
    return true;
  }
};

}  // namespace detail
}  // namespace provhub
