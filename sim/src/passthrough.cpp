#include "crypto.h"
#include "faults.h"
#include "tcm/ioctl.h"
#include "tcm/tcm_types.h"

namespace tcmsim {

namespace {

// Bytes that are not a TCM answer (shorter than its header).
tcm::Bytes Garbage() {
  tcm::Bytes junk = crypto::random(7);
  junk.insert(junk.begin(), {0xDE, 0xAD});
  return junk;
}

}  // namespace

tcm::Bytes FaultyEngine::execute(uint8_t locality, const tcm::Bytes& command) {
  if (faults_.take(Fault::Timeout)) return {};
  if (faults_.take(Fault::Garbage)) return Garbage();
  tcm::Bytes answer = inner_.execute(locality, command);
  if (faults_.take(Fault::LoseAnswer)) return Garbage();
  // Only answers that carry session HMACs (tags 00 C5 and 00 C6) use up a SpoilReplyHmac: the
  // last byte of the last session's HMAC is flipped, as a chip or a line that corrupts it would.
  const bool sessions = answer.size() >= tcm::kTcmHeaderSize + 32 && answer[0] == 0x00 &&
                        (answer[1] == 0xC5 || answer[1] == 0xC6);
  if (sessions && faults_.take(Fault::SpoilReplyHmac)) answer.back() ^= 0x01;
  // A successful answer without sessions that carries outputs uses up a SpoilAnswerEnd: its last
  // byte is flipped (for ReadPubek, the checksum's).
  const bool plainSuccess = answer.size() > tcm::kTcmHeaderSize && answer[0] == 0x00 && answer[1] == 0xC4 &&
                            answer[6] == 0 && answer[7] == 0 && answer[8] == 0 && answer[9] == 0;
  if (plainSuccess && faults_.take(Fault::SpoilAnswerEnd)) answer.back() ^= 0x01;
  return answer;
}

IoCompletion PassThroughHandler::handle(const IoRequest& request) {
  IoCompletion done;
  int locality = tcm::transmitLocality(request.code);
  if (locality < 0) {
    done.status = kStatusInvalidDeviceRequest;
    return done;
  }
  if (request.input.size() < tcm::kTcmHeaderSize || request.outputCapacity < tcm::kTcmHeaderSize) {
    done.status = kStatusInvalidParameter;
    return done;
  }
  if (!chip_.grantLocality(static_cast<uint8_t>(locality))) {
    done.status = kStatusIoDeviceError;
    return done;
  }
  tcm::Bytes answer = chip_.execute(static_cast<uint8_t>(locality), request.input);
  if (answer.empty()) answer = {0x00, 0xC4, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x09};
  if (answer.size() > request.outputCapacity) {
    done.status = kStatusBufferTooSmall;
    return done;
  }
  done.output = std::move(answer);
  return done;
}

void PassThroughHandler::powerTransition(PowerState state) {
  // What the driver sends on its power path; the answers do not matter to it.
  if (state == PowerState::Working)
    chip_.execute(0, {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x80, 0x99, 0x00, 0x02});
  else
    chip_.execute(0, {0x00, 0xC1, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x80, 0x98});
}

}  // namespace tcmsim
