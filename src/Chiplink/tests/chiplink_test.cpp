// Chiplink under Wine: the simulator switch talks to a loopback endpoint that this test serves
// itself, so every request the library sends is seen byte for byte.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tcm/ioctl.h"
#include "tcm/result_codes.h"
#include "tcm/tddl.h"
#include "tcmsim/wire.h"

namespace {

const char* kKey = "SOFTWARE\\KOLVA\\TSM\\TCS";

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

// A one-connection-at-a-time endpoint that records requests and answers each with a TCM answer
// of 10 + 4 bytes echoing the ordinal, or drops the connection when told to.
class FakeEndpoint {
 public:
  FakeEndpoint() {
    WSADATA d;
    WSAStartup(MAKEWORD(2, 2), &d);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    int len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeEndpoint() {
    g_stop = true;  // blocking calls do not wake when another thread closes the socket
    thread_.join();
    g_stop = false;
    closesocket(listener_);
    WSACleanup();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::vector<tcmsim::IoRequestFrame> Requests() {
    std::lock_guard<std::mutex> l(m_);
    return requests_;
  }
  std::atomic<bool> dropNext{false};

 private:
  void Serve() {
    for (;;) {
      if (!Readable(listener_)) return;
      SOCKET c = accept(listener_, nullptr, nullptr);
      if (c == INVALID_SOCKET) return;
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
        tcmsim::IoCompletionFrame done;
        tcm::Writer w;
        w.u16(0x00C4).u32(14).u32(0).bytes(req.input.data() + 6, 4);
        done.output = w.take();
        tcm::Bytes out = tcmsim::encodeIoCompletion(done);
        send(c, reinterpret_cast<const char*>(out.data()), static_cast<int>(out.size()), 0);
      }
      closesocket(c);
    }
  }
  SOCKET listener_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::vector<tcmsim::IoRequestFrame> requests_;
};

std::vector<uint8_t> Command(uint32_t ordinal) {
  tcm::Writer w;
  w.u16(0x00C1).u32(10).u32(ordinal);
  return w.take();
}

class Chiplink : public ::testing::Test {
 protected:
  void TearDown() override {
    Tddli_Close();
    SetEndpoint("");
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

TEST_F(Chiplink, DroppedConnectionFailsTheRequest) {
  FakeEndpoint sim;
  SetEndpoint(sim.Address());
  ASSERT_EQ(Tddli_Open(), 0u);
  sim.dropNext = true;
  auto cmd = Command(0x8046);
  uint8_t answer[64];
  uint32_t cap = sizeof answer;
  EXPECT_EQ(Tddli_TransmitData(cmd.data(), 10, answer, &cap), tcm::TDDL_E_FAIL);
  EXPECT_EQ(Tddli_TransmitData(cmd.data(), 10, answer, &cap), tcm::TDDL_E_FAIL);
  // Reopening gives a fresh connection.
  EXPECT_EQ(Tddli_Close(), 0u);
  ASSERT_EQ(Tddli_Open(), 0u);
  EXPECT_EQ(Tddli_TransmitData(cmd.data(), 10, answer, &cap), 0u);
}

}  // namespace
