// Shared by the command engine's source files.
#pragma once

#include <cstring>

#include "command_row.h"
#include "tcm/result_codes.h"
#include "vaultcore/command_engine.h"

namespace vaultcore {

// The sessions of one command: the framing writes the answer HMACs into these copies, and the
// caller's records get them only when the whole command succeeded. Beside them, what the chip
// said to the command.
struct SessionCopies {
  tdTCM_AUTH* target[2] = {nullptr, nullptr};
  tdTCM_AUTH copy[2] = {};
  ChipReply reply = ChipReply::NotSent;
  uint32_t chipCode = 0;  // with ChipReply::Answered

  // After the transmission: an answer whose header was read gives the chip's code; a request the
  // framing refused to build (TCS_E_BAD_PARAMETER before sending) was never sent; anything else
  // was sent and its answer lost.
  void Replied(uint32_t rc, const TcmAnswer& answer) {
    if (answer.paramSize >= tcm::kTcmHeaderSize) {
      reply = ChipReply::Answered;
      chipCode = answer.returnCode;
    } else {
      reply = rc == tcm::TCS_E_BAD_PARAMETER ? ChipReply::NotSent : ChipReply::Lost;
    }
  }
  // The one session of a command that names exactly one, else null.
  tdTCM_AUTH* Only() const { return target[0] ? nullptr : target[1]; }

  void Take(tdTCM_AUTH* first, tdTCM_AUTH* second) {
    target[0] = first;
    target[1] = second;
    for (int i = 0; i < 2; ++i)
      if (target[i]) copy[i] = *target[i];
  }
  tdTCM_AUTH* Copy(int i) { return target[i] ? &copy[i] : nullptr; }
  void Commit() {
    for (int i = 0; i < 2; ++i)
      if (target[i]) std::memcpy(target[i]->HMAC, copy[i].HMAC, sizeof copy[i].HMAC);
  }
};

// The cache's journal lets go of what a command may end before it is sent, and the chip's reply
// settles it on every way out (one never sent settles as such).
class CommandEngine::EndingNote {
 public:
  EndingNote(KeyCache& cache, const Ending& ending) : cache_(cache), ending_(ending) {
    if (ending_.what != Ending::What::Nothing) cache_.Leaving(ending_);
  }
  // Settling writes the journal and may read the chip's lists: when that fails (memory runs out),
  // what the command may have ended is settled as a reply lost in transmission, so no record names
  // a handle the chip may have let go.
  ~EndingNote() {
    if (ending_.what == Ending::What::Nothing) return;
    try {
      cache_.Ended(ending_, reply_, code_);
    } catch (...) {
      cache_.Unsettled(ending_);
    }
  }
  EndingNote(const EndingNote&) = delete;
  EndingNote& operator=(const EndingNote&) = delete;
  void Replied(ChipReply reply, uint32_t code) {
    reply_ = reply;
    code_ = code;
  }

 private:
  KeyCache& cache_;
  Ending ending_;
  ChipReply reply_ = ChipReply::NotSent;
  uint32_t code_ = 0;
};

// Every public method: the key cache's call lock for the whole call, and no exception escapes.
template <typename Body>
uint32_t CommandEngine::Guarded(Body&& body) {
  try {
    auto lock = cache_.LockForCall();
    return body();
  } catch (...) {
    return tcm::TCS_E_BAD_PARAMETER;
  }
}

// Null checks of required arguments.
template <typename... P>
bool Given(const P*... p) {
  return ((p != nullptr) && ...);
}

}  // namespace vaultcore
