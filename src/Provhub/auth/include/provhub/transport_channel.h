// The way into the transport session for code that wraps a command (an AP session opened or
// closed inside the transport, the command methods' transport variants), and the answer of one
// wrapped command.
#pragma once

#include <cstdint>
#include <vector>

#include "provhub/secret.h"
#include "tcm/records.h"
#include "vaultcore/taskmem.h"

namespace provhub {

// The handle lists of a wrapped command hold at most this many entries (the core service's limit).
constexpr uint32_t kMaxWrappedHandles = 10;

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
  // refused says so and leaves what it claimed in the unverified fields.
  virtual uint32_t SendThroughTransport(uint32_t ordinal, uint32_t paramSize, const uint8_t* params,
                                        uint32_t handleCount, const uint32_t* handles, tdTCM_AUTH* auth1,
                                        tdTCM_AUTH* auth2, WrappedReply& reply) = 0;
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
