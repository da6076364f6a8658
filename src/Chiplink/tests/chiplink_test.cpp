// Chiplink under Wine: the simulator switch talks to a loopback endpoint that this test serves
// itself, so every request the library sends is seen byte for byte.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tcm/ioctl.h"
#include "tcm/result_codes.h"
#include "tcm/ordinals.h"
#include "tcm/tddl.h"
#include "tcmsim/wire.h"
#include "vaultcore/framing.h"

namespace {

const char* kKey = "SOFTWARE\\KOLVA\\TSM\\TCS";

// The simulator link's answer bound; 0 removes the setting.
void SetAnswerBound(DWORD ms) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr), ERROR_SUCCESS);
  if (ms == 0)
    RegDeleteValueA(k, "SimulatorAnswerTimeoutMs");
  else
    RegSetValueExA(k, "SimulatorAnswerTimeoutMs", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&ms), sizeof ms);
  RegCloseKey(k);
}

void SetEndpoint(const std::string& value) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k, nullptr), ERROR_SUCCESS);
  if (value.empty())
    RegDeleteValueA(k, "SimulatorEndpoint");
  else
    RegSetValueExA(k, "SimulatorEndpoint", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>(value.size() + 1));
  RegCloseKey(k);
}

std::atomic<bool> g_stop{false};

// Waits until the socket is readable, giving up when the test is tearing down.
bool Readable(SOCKET s) {
  while (!g_stop) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv{0, 100000};
    int r = select(0, &set, nullptr, nullptr, &tv);
    if (r < 0) return false;
    if (r > 0) return true;
  }
  return false;
}

bool RecvAll(SOCKET s, uint8_t* p, size_t n) {
  while (n) {
    if (!Readable(s)) return false;
    int got = recv(s, reinterpret_cast<char*>(p), static_cast<int>(n), 0);
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// A listening loopback socket on a free port, for the endpoints below (their serving thread
// must have ended before it closes).
class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog) {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, backlog);
    int len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackListener() {
    closesocket(listener_);
    WSACleanup();
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 protected:
  SOCKET listener_;
  uint16_t port_ = 0;
};

// A one-connection-at-a-time endpoint that records requests and answers each with a TCM answer
// of 10 + 4 bytes echoing the ordinal (or with the next canned answer, when there is one), or
// drops the connection when told to.
class FakeEndpoint : public LoopbackListener {
 public:
  FakeEndpoint() : LoopbackListener(4) {
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeEndpoint() {
    g_stop = true;  // blocking calls do not wake when another thread closes the socket
    thread_.join();
    g_stop = false;
  }
  std::vector<tcmsim::IoRequestFrame> Requests() {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
  }
  std::atomic<bool> dropNext{false};
  std::atomic<bool> silentNext{false};  // the next request gets no answer; the connection stays
  size_t Connections() const { return connections_; }
  void Queue(const tcm::Bytes& answer) {
    std::lock_guard<std::mutex> l(m_);
    canned_.push_back(answer);
  }
  // The next answer is these raw bytes instead of a completion frame, each piece sent on its own
  // after a pause, as a frame split in transit arrives.
  void QueueRaw(const std::vector<tcm::Bytes>& pieces) {
    std::lock_guard<std::mutex> l(m_);
    raw_.push_back(pieces);
  }

 private:
  void Serve() {
    for (;;) {
      if (!Readable(listener_)) return;
      SOCKET c = accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
      ++connections_;
      for (;;) {
        uint8_t prefix[4];
        if (!RecvAll(c, prefix, 4)) break;
        auto n = tcmsim::frameBodyLength(prefix);
        if (!n) break;
        tcm::Bytes body(*n);
        if (!RecvAll(c, body.data(), body.size())) break;
        tcmsim::IoRequestFrame req;
        if (body[0] != static_cast<uint8_t>(tcmsim::FrameType::IoRequest) ||
            !tcmsim::decodeIoRequest(tcm::Bytes(body.begin() + 1, body.end()), req))
          break;
        {
          std::lock_guard<std::mutex> l(m_);
          requests_.push_back(req);
        }
        if (dropNext.exchange(false)) break;
        if (silentNext.exchange(false)) continue;
        if (SendRaw(c)) continue;
        tcmsim::IoCompletionFrame done;
        tcm::Writer w;
        w.u16(0x00C4).u32(14).u32(0).bytes(req.input.data() + 6, 4);
        done.output = w.take();
        {
          std::lock_guard<std::mutex> l(m_);
          if (!canned_.empty()) {
            done.output = canned_.front();
            canned_.pop_front();
          }
        }
        tcm::Bytes out = tcmsim::encodeIoCompletion(done);
        send(c, reinterpret_cast<const char*>(out.data()), static_cast<int>(out.size()), 0);
      }
      closesocket(c);
    }
  }
  bool SendRaw(SOCKET c) {
    std::vector<tcm::Bytes> pieces;
    {
      std::lock_guard<std::mutex> l(m_);
      if (raw_.empty()) return false;
      pieces = raw_.front();
      raw_.pop_front();
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i) Sleep(30);
      send(c, reinterpret_cast<const char*>(pieces[i].data()), static_cast<int>(pieces[i].size()), 0);
    }
    return true;
  }

  std::thread thread_;
  std::mutex m_;
  std::vector<tcmsim::IoRequestFrame> requests_;
  std::deque<tcm::Bytes> canned_;
  std::deque<std::vector<tcm::Bytes>> raw_;
  std::atomic<size_t> connections_{0};
};

// An endpoint that accepts every connection and never answers anything.
class SilentEndpoint : public LoopbackListener {
 public:
  SilentEndpoint() : LoopbackListener(8) {
    thread_ = std::thread([this] {
      while (Readable(listener_)) {
        SOCKET c = accept(listener_, nullptr, nullptr);
        if (c == INVALID_SOCKET) return;
        std::lock_guard<std::mutex> l(m_);
        accepted_.push_back(c);
      }
    });
  }
  ~SilentEndpoint() {
    g_stop = true;
    thread_.join();
    g_stop = false;
    for (SOCKET c : accepted_) closesocket(c);
  }
  size_t Accepted() {
    std::lock_guard<std::mutex> l(m_);
    return accepted_.size();
  }

 private:
  std::thread thread_;
  std::mutex m_;
  std::vector<SOCKET> accepted_;
};

tcm::Bytes Hex(const std::string& s) {
  tcm::Bytes b;
  EXPECT_TRUE(tcm::fromHex(s, b, true)) << s;
  return b;
}

std::vector<uint8_t> Command(uint32_t ordinal) {
  tcm::Writer w;
  w.u16(0x00C1).u32(10).u32(ordinal);
  return w.take();
}

// The endpoint the machine is set to ("" when none), read with query rights.
std::string MachineEndpoint() {
  HKEY k;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS) return {};
  char value[128] = {};
  DWORD type = 0, size = sizeof value - 1;
  const LONG r = RegQueryValueExA(k, "SimulatorEndpoint", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(k);
  return r == ERROR_SUCCESS && type == REG_SZ ? std::string(value) : std::string();
}

// Each test sets the endpoint it needs; the machine's own (the test group's simulator, which
// later programs of the group use) is put back after each.
class Chiplink : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Machine() = MachineEndpoint(); }
  void TearDown() override {
    Tddli_Close();
    SetEndpoint(Machine());
    SetAnswerBound(0);
  }
  static std::string& Machine() {
    static std::string endpoint;
    return endpoint;
  }
};

TEST_F(Chiplink, NoDevicePresent) {
  SetEndpoint("");
  EXPECT_EQ(Tddli_Open(), tcm::TDDL_E_COMPONENT_NOT_FOUND);
  auto cmd = Command(0x8046);
  uint8_t answer[64];
  uint32_t cap = sizeof answer;
  EXPECT_EQ(Tddli_TransmitData(cmd.data(), 10, answer, &cap), tcm::TDDL_E_FAIL);
  EXPECT_EQ(Tddli_Close(), tcm::TDDL_E_ALREADY_CLOSED);
  uint32_t status = 99;
  EXPECT_EQ(Tddli_GetStatus(TDDL_DRIVER_STATUS, &status), 0u);
  EXPECT_EQ(status, TDDL_DRIVER_NOT_OPENED);
  EXPECT_EQ(Tddli_GetStatus(3, &status), tcm::TDDL_E_BADTAG);
  EXPECT_EQ(Tddli_GetStatus(TDDL_DEVICE_STATUS, nullptr), tcm::TDDL_E_BADTAG);
}

TEST_F(Chiplink, NonLoopbackEndpointIsRefused) {
  SetEndpoint("192.0.2.1:4000");
  EXPECT_EQ(Tddli_Open(), tcm::TDDL_E_COMPONENT_NOT_FOUND);
}

TEST_F(Chiplink, CommandsTravelWithTheCodeOfTheirOrdinal) {
  FakeEndpoint sim;
  SetEndpoint(sim.Address());
  ASSERT_EQ(Tddli_Open(), 0u);
  EXPECT_EQ(Tddli_Open(), tcm::TDDL_E_ALREADY_OPENED);

  struct Case {
    uint32_t ordinal;
    uint32_t code;
  } cases[] = {{0x8046, tcm::IOCTL_TCM_TRANSMIT_SHORT}, {0x8047, tcm::IOCTL_TCM_TRANSMIT_SHORT},
               {0x80AA, tcm::IOCTL_TCM_TRANSMIT_SHORT}, {0x803C, tcm::IOCTL_TCM_TRANSMIT_MEDIUM},
               {0x801F, tcm::IOCTL_TCM_TRANSMIT_LONG}};
  for (const auto& c : cases) {
    auto cmd = Command(c.ordinal);
    uint8_t answer[2048] = {};
    uint32_t cap = sizeof answer;
    ASSERT_EQ(Tddli_TransmitData(cmd.data(), 10, answer, &cap), 0u) << std::hex << c.ordinal;
    EXPECT_EQ(cap, sizeof answer) << "the capacity is never written";
    auto reqs = sim.Requests();
    ASSERT_FALSE(reqs.empty());
    EXPECT_EQ(reqs.back().code, c.code) << std::hex << c.ordinal;
    EXPECT_EQ(reqs.back().outputCapacity, 2048u);
    EXPECT_EQ(reqs.back().input, cmd);
    EXPECT_EQ(answer[13], static_cast<uint8_t>(c.ordinal));  // the answer arrived
  }

  // Unknown ordinal or a command too short to carry one: refused with nothing sent.
  size_t before = sim.Requests().size();
  auto unknown = Command(0x8001);
  uint8_t answer[64];
  uint32_t cap = sizeof answer;
  EXPECT_EQ(Tddli_TransmitData(unknown.data(), 10, answer, &cap), tcm::TDDL_E_FAIL);
  EXPECT_EQ(Tddli_TransmitData(unknown.data(), 9, answer, &cap), tcm::TDDL_E_FAIL);
  EXPECT_EQ(sim.Requests().size(), before);

  // An answer longer than the caller's buffer is a failed request, not an overrun.
  auto ok = Command(0x8046);
  uint32_t small = 12;
  EXPECT_EQ(Tddli_TransmitData(ok.data(), 10, answer, &small), tcm::TDDL_E_FAIL);

  EXPECT_EQ(Tddli_Close(), 0u);
  EXPECT_EQ(Tddli_Close(), tcm::TDDL_E_ALREADY_CLOSED);
}

// A dropped connection or an answer that does not come within the bound fails its request; the
// link is given up and the next command goes over a new connection, without a reopen.
TEST_F(Chiplink, AFailedLinkFailsItsRequestAndTheNextCommandReconnects) {
  struct Case {
    const char* name;
    std::atomic<bool> FakeEndpoint::*fault;
  };
  const Case cases[] = {{"dropped", &FakeEndpoint::dropNext}, {"silent past the bound", &FakeEndpoint::silentNext}};
  for (const Case& c : cases) {
    FakeEndpoint sim;
    SetEndpoint(sim.Address());
    SetAnswerBound(300);
    ASSERT_EQ(Tddli_Open(), 0u) << c.name;
    (sim.*c.fault) = true;
    auto cmd = Command(0x8046);
    uint8_t answer[64];
    uint32_t cap = sizeof answer;
    EXPECT_EQ(Tddli_TransmitData(cmd.data(), 10, answer, &cap), tcm::TDDL_E_FAIL) << c.name;
    cap = sizeof answer;
    EXPECT_EQ(Tddli_TransmitData(cmd.data(), 10, answer, &cap), 0u) << c.name << ": the next command reconnects";
    EXPECT_EQ(tcm::Bytes(answer + 10, answer + 14), (tcm::Bytes{0x00, 0x00, 0x80, 0x46})) << c.name << ": its answer";
    EXPECT_EQ(sim.Requests().size(), 2u) << c.name;
    EXPECT_EQ(sim.Connections(), 2u) << c.name << ": over a new connection";
    EXPECT_EQ(Tddli_Close(), 0u) << c.name;
  }
}

// GetRandom(16) and its whole answer: u32 count 16, then the bytes.
const char kRandom16[] = "000102030405060708090a0b0c0d0e0f";
const std::string kGoodRandomAnswer = std::string("00c4 0000001e 00000000 00000010") + kRandom16;

TEST_F(Chiplink, AnswersShorterThanTheirSizeFailAndLeaveNothingWithTheCaller) {
  FakeEndpoint sim;
  SetEndpoint(sim.Address());
  ASSERT_EQ(Tddli_Open(), 0u);
  const tcm::Bytes whole = Hex(kGoodRandomAnswer);
  struct Case {
    const char* name;
    tcm::Bytes answer;
  } cases[] = {
      {"nothing", {}},
      {"6 bytes whose header claims count 0", Hex("00c4 0000000e")},
      {"9 bytes", tcm::Bytes(whole.begin(), whole.begin() + 9)},
      {"cut at 15 of 30 bytes", tcm::Bytes(whole.begin(), whole.begin() + 15)},
      {"paramSize larger than the bytes", Hex(std::string("00c4 00000022 00000000 00000014") + kRandom16)},
      {"paramSize below a header", Hex("00c4 00000009 00000000")},
  };
  auto cmd = Command(tcm::TCM_ORD_GetRandom);
  for (const auto& c : cases) {
    sim.Queue(c.answer);
    uint8_t answer[64];
    std::memset(answer, 0xEE, sizeof answer);
    uint32_t cap = sizeof answer;
    EXPECT_EQ(Tddli_TransmitData(cmd.data(), 10, answer, &cap), tcm::TDDL_E_FAIL) << c.name;
    EXPECT_EQ(cap, sizeof answer) << c.name;
    for (size_t i = 0; i < c.answer.size(); ++i) ASSERT_EQ(answer[i], 0) << c.name << ": byte " << i << " stayed";
    for (size_t i = c.answer.size(); i < sizeof answer; ++i) ASSERT_EQ(answer[i], 0xEE) << c.name;
  }
  // The connection stays in step: a whole answer, and one longer than its size, come through.
  for (const tcm::Bytes& ok : {whole, Hex(kGoodRandomAnswer + "ffff")}) {
    sim.Queue(ok);
    uint8_t answer[64] = {};
    uint32_t cap = sizeof answer;
    ASSERT_EQ(Tddli_TransmitData(cmd.data(), 10, answer, &cap), 0u);
    EXPECT_EQ(tcm::Bytes(answer, answer + whole.size()), whole);
  }
}

uint32_t LibraryTransmit(const uint8_t* c, uint32_t n, uint8_t* a, uint32_t* cap) {
  return Tddli_TransmitData(const_cast<uint8_t*>(c), n, a, cap);
}

// The core service's path through the library: GetRandom(16) as its method sends and reads it.
TEST_F(Chiplink, BrokenRandomAnswersNeverReachTheCoreServicesCaller) {
  FakeEndpoint sim;
  SetEndpoint(sim.Address());
  ASSERT_EQ(Tddli_Open(), 0u);
  const tcm::Bytes whole = Hex(kGoodRandomAnswer);
  struct Case {
    const char* name;
    tcm::Bytes answer;
    uint32_t rc;
  } cases[] = {
      {"6 bytes whose header claims count 0", Hex("00c4 0000000e"), tcm::TDDL_E_FAIL},
      {"cut at 15 of 30 bytes", tcm::Bytes(whole.begin(), whole.begin() + 15), tcm::TDDL_E_FAIL},
      {"paramSize larger than the bytes", Hex(std::string("00c4 00000022 00000000 00000014") + kRandom16),
       tcm::TDDL_E_FAIL},
      {"tag 00C1", Hex(std::string("00c1 0000001e 00000000 00000010") + kRandom16), tcm::TCS_E_COMM_FAILURE},
      {"tag 00C6 without trailers", Hex(std::string("00c6 0000001e 00000000 00000010") + kRandom16),
       tcm::TCS_E_COMM_FAILURE},
      {"the whole answer", whole, 0},
  };
  vaultcore::CommandChannel channel(LibraryTransmit);
  for (const auto& c : cases) {
    sim.Queue(c.answer);
    vaultcore::TcmRequest r(tcm::TCM_ORD_GetRandom);
    r.params().u32(16);
    vaultcore::TcmAnswer a;
    EXPECT_EQ(channel.Run(r, a), c.rc) << c.name;
    tcm::Bytes random;
    tcm::Reader results = a.Results();
    EXPECT_EQ(results.sized32(random), c.rc == 0) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(tcm::toHex(random), kRandom16);
    }
  }
}

// The link reads an answer in as few socket calls as it can; whatever way the frame is cut in
// transit it arrives whole, and bytes beyond the one frame asked for are never taken for the next
// command's answer: the request fails and the connection is given up.
TEST_F(Chiplink, CompletionFramesArriveWholeHoweverSplitAndNothingFollowsThem) {
  FakeEndpoint sim;
  SetEndpoint(sim.Address());
  const tcm::Bytes answer = Hex(kGoodRandomAnswer);
  tcmsim::IoCompletionFrame done;
  done.output = answer;
  const tcm::Bytes frame = tcmsim::encodeIoCompletion(done);
  auto cut = [&frame](std::initializer_list<size_t> at) {
    std::vector<tcm::Bytes> pieces;
    size_t from = 0;
    for (size_t to : at) {
      pieces.emplace_back(frame.begin() + from, frame.begin() + to);
      from = to;
    }
    pieces.emplace_back(frame.begin() + from, frame.end());
    return pieces;
  };
  tcm::Bytes withStray = frame;
  withStray.insert(withStray.end(), {0x00, 0x00, 0x00});
  tcm::Bytes withSecondFrame = frame;
  withSecondFrame.insert(withSecondFrame.end(), frame.begin(), frame.end());
  struct Case {
    const char* name;
    std::vector<tcm::Bytes> pieces;
    uint32_t rc;
  } cases[] = {
      {"in one piece", {frame}, 0},
      {"cut inside the length prefix", cut({2}), 0},
      {"cut after the length prefix", cut({4}), 0},
      {"cut after the type and inside the answer", cut({5, 20}), 0},
      {"one byte at a time through the header", cut({1, 2, 3, 4, 5, 6, 7, 8, 9}), 0},
      {"stray bytes after the frame", {withStray}, tcm::TDDL_E_FAIL},
      {"a second frame after the frame", {withSecondFrame}, tcm::TDDL_E_FAIL},
  };
  auto cmd = Command(tcm::TCM_ORD_GetRandom);
  for (const auto& c : cases) {
    ASSERT_EQ(Tddli_Open(), 0u) << c.name;  // a fresh connection per case
    sim.QueueRaw(c.pieces);
    uint8_t got[64] = {};
    uint32_t cap = sizeof got;
    EXPECT_EQ(Tddli_TransmitData(cmd.data(), 10, got, &cap), c.rc) << c.name;
    if (c.rc == 0) {
      EXPECT_EQ(tcm::Bytes(got, got + answer.size()), answer) << c.name;
    }
    // The next command gets its own answer: still in step, or (the connection given up) over a
    // new connection, so that what followed the frame is never read as its answer.
    sim.Queue(answer);
    std::fill(std::begin(got), std::end(got), 0);
    EXPECT_EQ(Tddli_TransmitData(cmd.data(), 10, got, &cap), 0u) << c.name;
    EXPECT_EQ(tcm::Bytes(got, got + answer.size()), answer) << c.name;
    EXPECT_EQ(Tddli_Close(), 0u) << c.name;
  }
}

TEST_F(Chiplink, SilentSimulatorFailsEachWaitingClientWithinTheBound) {
  SilentEndpoint silent;
  SetEndpoint(silent.Address());
  SetAnswerBound(300);
  ASSERT_EQ(Tddli_Open(), 0u);
  // Two clients of the process wait on the one connection: both get the failure code.
  uint32_t results[2] = {0, 0};
  std::vector<std::thread> clients;
  for (uint32_t& rc : results) {
    clients.emplace_back([&rc] {
      auto cmd = Command(tcm::TCM_ORD_GetRandom);
      uint8_t answer[64];
      uint32_t cap = sizeof answer;
      rc = Tddli_TransmitData(cmd.data(), 10, answer, &cap);
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(results[0], tcm::TDDL_E_FAIL);
  EXPECT_EQ(results[1], tcm::TDDL_E_FAIL);
  // The next client reopens the device (a new connection) and is bounded the same way.
  EXPECT_EQ(Tddli_Close(), 0u);
  ASSERT_EQ(Tddli_Open(), 0u);
  auto cmd = Command(tcm::TCM_ORD_GetRandom);
  uint8_t answer[64];
  uint32_t cap = sizeof answer;
  EXPECT_EQ(Tddli_TransmitData(cmd.data(), 10, answer, &cap), tcm::TDDL_E_FAIL);
  uint32_t status = 0;
  EXPECT_EQ(Tddli_GetStatus(TDDL_DEVICE_STATUS, &status), tcm::TDDL_E_FAIL);
}

}  // namespace
