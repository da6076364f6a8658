// The chip simulator's loopback endpoint in place of the kernel driver: each device I/O control
// request becomes one request frame and its completion one answer frame on a TCP connection.
// The whole answer must arrive within the answer bound; a connection that stays silent longer
// fails the request and is given up, and the next request opens a new one.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>

#include "answer.h"
#include "device.h"
#include "tcm/result_codes.h"
#include "tcmsim/wire.h"

namespace chiplink {
namespace {

class WinsockInit {
 public:
  WinsockInit() { ok_ = WSAStartup(MAKEWORD(2, 2), &data_) == 0; }
  ~WinsockInit() {
    if (ok_) WSACleanup();
  }
  WinsockInit(const WinsockInit&) = delete;
  WinsockInit& operator=(const WinsockInit&) = delete;
  bool ok() const { return ok_; }

 private:
  WSADATA data_{};
  bool ok_ = false;
};

bool SendAll(SOCKET s, const uint8_t* p, size_t n) {
  while (n) {
    int chunk = n > 0x10000 ? 0x10000 : static_cast<int>(n);
    int sent = send(s, reinterpret_cast<const char*>(p), chunk, 0);
    if (sent <= 0) return false;
    p += sent;
    n -= static_cast<size_t>(sent);
  }
  return true;
}

// Waits until `s` is readable or the deadline (a GetTickCount64 value) has passed.
bool ReadableBefore(SOCKET s, ULONGLONG deadline) {
  ULONGLONG now = GetTickCount64();
  if (now >= deadline) return false;
  ULONGLONG left = deadline - now;
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  timeval tv;
  tv.tv_sec = static_cast<long>(left / 1000);
  tv.tv_usec = static_cast<long>(left % 1000) * 1000;
  return select(0, &set, nullptr, nullptr, &tv) == 1;
}

// A connection to the simulator at `address`, set up for requests: no send delay, and the first
// read of each answer waits in recv itself, no longer than the bound. INVALID_SOCKET on failure.
SOCKET ConnectTo(const sockaddr_storage& address, int length, uint32_t boundMs) {
  SOCKET s = socket(address.ss_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  BOOL noDelay = TRUE;
  DWORD receiveTimeout = boundMs;
  if (connect(s, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receiveTimeout), sizeof receiveTimeout) != 0) {
    const int error = WSAGetLastError();
    closesocket(s);
    WSASetLastError(error);
    return INVALID_SOCKET;
  }
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);
  return s;
}

class SimulatorDevice final : public Device {
 public:
  SimulatorDevice(std::unique_ptr<WinsockInit> ws, SOCKET s, const sockaddr_storage& address, int addressLength,
                  uint32_t answerBoundMs)
      : ws_(std::move(ws)), s_(s), address_(address), addressLength_(addressLength), answerBoundMs_(answerBoundMs) {}
  ~SimulatorDevice() override {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }

  bool Control(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outCapacity,
               uint32_t& returned) override {
    returned = 0;
    if (inLength > tcmsim::kMaxIoBuffer || (inLength && !in)) return false;
    tcmsim::IoRequestFrame req;
    req.code = code;
    req.outputCapacity = outCapacity > tcmsim::kMaxIoBuffer ? tcmsim::kMaxIoBuffer : outCapacity;
    const auto* bytes = static_cast<const uint8_t*>(in);
    req.input.assign(bytes, bytes + inLength);

    // One request at a time on the shared connection.
    std::lock_guard<std::mutex> lock(mutex_);
    if (broken_ && !Reconnect()) return false;
    tcm::Bytes frame = tcmsim::encodeIoRequest(req);
    tcmsim::IoCompletionFrame done;
    if (!SendAll(s_, frame.data(), frame.size()) || !ReadCompletion(GetTickCount64() + answerBoundMs_, done)) {
      broken_ = true;  // a late or half-read answer would desynchronise every later request
      return false;
    }
    if (done.status != tcmsim::kStatusSuccess || done.output.size() > outCapacity) return false;
    if (!done.output.empty()) memcpy(out, done.output.data(), done.output.size());
    returned = static_cast<uint32_t>(done.output.size());
    return true;
  }

 private:
  // A connection given up (an answer late, cut or garbled) is replaced by a new one before the
  // next request: what the old one still carries can never be read as that request's answer.
  bool Reconnect() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = ConnectTo(address_, addressLength_, answerBoundMs_);
    broken_ = s_ == INVALID_SOCKET;
    return !broken_;
  }

  // Reads one completion frame. Each socket call is a round trip through Wine's server, so the
  // first read waits on the socket itself (its receive time-out is the answer bound) and takes
  // whatever has arrived, normally the whole frame. Only a frame split in transit needs more
  // reads, each waiting no later than the deadline. Bytes beyond the frame are a broken link.
  // The answer's bytes do not stay in the buffer after the call.
  bool ReadCompletion(ULONGLONG deadline, tcmsim::IoCompletionFrame& done) {
    size_t have = 0;
    bool ok = ReadFrame(deadline, have) &&
              tcmsim::decodeIoCompletion(tcm::Bytes(inbox_.begin() + kPrefixSize + 1, inbox_.begin() + have), done);
    tcm::secureWipe(inbox_.data(), have);
    return ok;
  }

  // One whole completion frame into inbox_ (`have` bytes arrived, whatever the outcome).
  bool ReadFrame(ULONGLONG deadline, size_t& have) {
    size_t need = kPrefixSize;
    for (bool first = true; have < need; first = false) {
      if (!first && !ReadableBefore(s_, deadline)) return false;
      int got = recv(s_, reinterpret_cast<char*>(inbox_.data() + have), static_cast<int>(inbox_.size() - have), 0);
      if (got <= 0) return false;
      have += static_cast<size_t>(got);
      if (need == kPrefixSize && have >= kPrefixSize) {
        auto length = tcmsim::frameBodyLength(inbox_.data());
        if (!length) return false;
        need = kPrefixSize + *length;
      }
    }
    return have == need && inbox_[kPrefixSize] == static_cast<uint8_t>(tcmsim::FrameType::IoCompletion);
  }

  static constexpr size_t kPrefixSize = 4;

  std::unique_ptr<WinsockInit> ws_;
  SOCKET s_;
  sockaddr_storage address_;
  int addressLength_;
  uint32_t answerBoundMs_;
  std::mutex mutex_;
  bool broken_ = false;
  tcm::Bytes inbox_ = tcm::Bytes(kPrefixSize + tcmsim::kMaxFrameBody);  // one whole frame at most
};

}  // namespace

uint32_t OpenSimulatorDevice(const std::string& endpoint, std::unique_ptr<Device>& out) {
  std::string host, port;
  if (!ParseLoopbackEndpoint(endpoint, host, port)) {
    DebugMessage("Error %d trying to open %s\n", 0, "the simulator endpoint (not a loopback address)");
    return tcm::TDDL_E_COMPONENT_NOT_FOUND;
  }
  auto ws = std::make_unique<WinsockInit>();
  if (!ws->ok()) return tcm::TDDL_E_FAIL;
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0 || !found) return tcm::TDDL_E_COMPONENT_NOT_FOUND;
  sockaddr_storage address{};
  const int length = found->ai_addrlen <= sizeof address ? static_cast<int>(found->ai_addrlen) : 0;
  if (length) memcpy(&address, found->ai_addr, static_cast<size_t>(length));
  freeaddrinfo(found);
  if (!length) return tcm::TDDL_E_COMPONENT_NOT_FOUND;
  const uint32_t bound = ConfiguredAnswerBoundMs();
  SOCKET s = ConnectTo(address, length, bound);
  if (s == INVALID_SOCKET) {
    DebugMessage("Error %d trying to open %s\n", WSAGetLastError(), endpoint.c_str());
    return tcm::TDDL_E_COMPONENT_NOT_FOUND;
  }
  out.reset(new SimulatorDevice(std::move(ws), s, address, length, bound));
  return tcm::TDDL_SUCCESS;
}

}  // namespace chiplink
