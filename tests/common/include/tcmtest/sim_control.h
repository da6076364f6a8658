// Windows-side client of the simulator's control port for end-to-end tests: the command log,
// power cycles, resets and fault injection. The fixture writes the ports to TCM_SIM_DIR/ports, and
// those of a second chip, which nothing points at until a test does, to TCM_SIM_DIR/second/ports.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tcmsim/wire.h"

namespace tcmtest {

// One entry of the simulator's command log, in the order log() reads it: three 32-bit fields, then
// the request and the answer, each with a 32-bit length before it.
struct LoggedRequest {
  uint32_t sequence = 0;
  uint32_t code = 0;
  uint32_t status = 0;
  tcm::Bytes request;
  tcm::Bytes answer;
};

class SimControl {
 public:
  enum Which { kMain, kSecond };
  // The ports come from TCM_SIM_DIR; when the variable or file is missing, or the file does not
  // hold two numbers, both ports stay 0, so available() is false and run() fails without trying to
  // connect. Each instance's WSAStartup is matched by the WSACleanup in the destructor.
  explicit SimControl(Which which = kMain) {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
    const char* dir = std::getenv("TCM_SIM_DIR");
    if (!dir) return;
    std::FILE* f = std::fopen((std::string(dir) + (which == kSecond ? "/second/ports" : "/ports")).c_str(), "r");
    if (!f) return;
    if (std::fscanf(f, "%u %u", &dataPort_, &controlPort_) != 2) dataPort_ = controlPort_ = 0;
    std::fclose(f);
  }
  ~SimControl() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    WSACleanup();
  }
  SimControl(const SimControl&) = delete;
  SimControl& operator=(const SimControl&) = delete;

  bool available() const { return controlPort_ != 0; }
  unsigned dataPort() const { return dataPort_; }

  // Runs one control operation; false when the simulator could not be reached or refused it.
  bool run(tcmsim::ControlOp op, const tcm::Bytes& args = {}, tcm::Bytes* result = nullptr) {
    // The connection is made on the first call and then kept for every later operation on this
    // instance.
    if (!connectOnce()) return false;
    tcm::Bytes frame = tcmsim::encodeControl(tcmsim::ControlFrame{op, args});
    if (send(s_, reinterpret_cast<const char*>(frame.data()), static_cast<int>(frame.size()), 0) !=
        static_cast<int>(frame.size()))
      return false;
    // A reply arrives as a 4-byte length prefix and then a body of that length; recvAll is needed
    // because the stream may deliver it in pieces.
    uint8_t prefix[4];
    if (!recvAll(prefix, 4)) return false;
    auto n = tcmsim::frameBodyLength(prefix);
    if (!n) return false;
    tcm::Bytes body(*n);
    if (!recvAll(body.data(), body.size())) return false;
    tcmsim::ControlReplyFrame reply;
    // The body's first byte must name a control reply; the rest is decoded as one.
    if (body[0] != static_cast<uint8_t>(tcmsim::FrameType::ControlReply) ||
        !tcmsim::decodeControlReply(tcm::Bytes(body.begin() + 1, body.end()), reply))
      return false;
    // The result is copied even when the status is not 0, but true means status 0 only.
    if (result) *result = reply.result;
    return reply.status == 0;
  }

  bool clearLog() { return run(tcmsim::ControlOp::ClearLog); }
  bool powerCycle() { return run(tcmsim::ControlOp::PowerCycle); }
  bool reset() { return run(tcmsim::ControlOp::Reset); }
  bool setFault(tcmsim::Fault fault, uint32_t count) {
    tcm::Writer w;
    // The arguments are one byte for the fault, then the 32-bit count.
    w.u8(static_cast<uint8_t>(fault)).u32(count);
    return run(tcmsim::ControlOp::SetFault, w.data());
  }

  std::vector<LoggedRequest> log() {
    std::vector<LoggedRequest> out;
    tcm::Bytes raw;
    if (!run(tcmsim::ControlOp::GetLog, {}, &raw)) return out;
    tcm::Reader r(raw);
    uint32_t n = 0;
    if (!r.u32(n)) return out;
    // Reading stops at the first entry that does not parse whole, so a truncated log gives a
    // shorter list rather than a failure.
    for (uint32_t i = 0; i < n; ++i) {
      LoggedRequest e;
      if (!r.u32(e.sequence) || !r.u32(e.code) || !r.u32(e.status) || !r.sized32(e.request) || !r.sized32(e.answer))
        break;
      out.push_back(std::move(e));
    }
    return out;
  }

 private:
  // Connects to loopback only; after a failed connect s_ stays invalid, so the next run() tries
  // again.
  bool connectOnce() {
    if (s_ != INVALID_SOCKET) return true;
    if (!controlPort_) return false;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<u_short>(controlPort_));
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      closesocket(s);
      return false;
    }
    s_ = s;
    return true;
  }
  bool recvAll(uint8_t* p, size_t n) {
    while (n) {
      int got = recv(s_, reinterpret_cast<char*>(p), static_cast<int>(n), 0);
      // A return of 0 (the simulator closed the connection) or an error ends the read as a
      // failure.
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }

  unsigned dataPort_ = 0, controlPort_ = 0;
  SOCKET s_ = INVALID_SOCKET;
};

}  // namespace tcmtest
