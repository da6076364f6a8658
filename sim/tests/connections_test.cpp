// The endpoint's connections: a finished connection leaves nothing behind in the simulator (no
// thread, no stack mapping, no memory), however many come and go, and a connection beyond the
// cap of a port is refused with one frame saying so.
//
// Kept connection threads show in the memory mappings (each keeps its stack and guard page), not
// in the thread count: that is what the long test bounds.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fixture.h"
#include "server.h"

namespace simtest {
namespace {

// What the simulator process holds, read from /proc.
struct Holdings {
  size_t mappings = 0;
  size_t threads = 0;
  size_t rssKiB = 0;
};

Holdings holdingsOf(pid_t pid) {
  Holdings h;
  std::string base = "/proc/" + std::to_string(pid);
  std::ifstream maps(base + "/maps");
  for (std::string line; std::getline(maps, line);) ++h.mappings;
  std::ifstream status(base + "/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream in(line);
    std::string key;
    in >> key;
    if (key == "Threads:") in >> h.threads;
    if (key == "VmRSS:") in >> h.rssKiB;
  }
  return h;
}

// Closes with a reset, so that no TIME_WAIT entry holds a local port: forty thousand closed
// connections would otherwise use up the ephemeral range.
void closeAbruptly(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// One short-lived client: connects, has one request answered, goes.
bool oneServedConnection(uint16_t port) {
  int fd = connectTo(port);
  if (fd < 0) return false;
  bool answered = false;
  if (tcmsim::writeAll(fd, tcmsim::encodeIoRequest(tcmsim::IoRequestFrame{0x1, 16, {}}))) {
    tcmsim::Frame f;
    tcmsim::IoCompletionFrame c;
    answered = tcmsim::readFrame(fd, f) && f.type == tcmsim::FrameType::IoCompletion &&
               tcmsim::decodeIoCompletion(f.body, c) && c.status == tcmsim::kStatusInvalidDeviceRequest;
  }
  closeAbruptly(fd);
  return answered;
}

// The first frame a refused connection receives, unasked; then the server closes it.
struct Refusal {
  bool framed = false;
  tcmsim::FrameType type = tcmsim::FrameType::IoRequest;
  uint32_t status = 0;
  bool closedAfter = false;
};

Refusal refusalOn(int fd) {
  Refusal r;
  timeval guard{30, 0};  // a server that never answers fails the test instead of hanging it
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
  tcmsim::Frame f;
  if (!tcmsim::readFrame(fd, f)) return r;
  r.framed = true;
  r.type = f.type;
  tcmsim::IoCompletionFrame c;
  tcmsim::ControlReplyFrame cr;
  if (f.type == tcmsim::FrameType::IoCompletion && tcmsim::decodeIoCompletion(f.body, c) && c.output.empty())
    r.status = c.status;
  if (f.type == tcmsim::FrameType::ControlReply && tcmsim::decodeControlReply(f.body, cr) && cr.result.empty())
    r.status = cr.status;
  char byte;
  r.closedAfter = recv(fd, &byte, 1, 0) == 0;
  return r;
}

class ConnectionsTest : public SimTest {};

TEST_F(ConnectionsTest, FortyThousandSequentialConnectionsLeaveNothingBehind) {
  constexpr int kWarmUp = 500, kConnections = 40000;
  for (int i = 0; i < kWarmUp; ++i) ASSERT_TRUE(oneServedConnection(proc->port())) << i;
  Holdings before = holdingsOf(proc->pid());
  int served = 0;
  for (int i = 0; i < kConnections; ++i) {
    if (!oneServedConnection(proc->port())) break;
    if (++served % 10000 == 0) {
      Holdings now = holdingsOf(proc->pid());
      std::printf("after %d connections: mappings %zu, threads %zu, RSS %zu KiB\n", served, now.mappings, now.threads,
                  now.rssKiB);
    }
  }
  Holdings after = holdingsOf(proc->pid());
  std::printf("after %d connections: mappings %zu -> %zu, threads %zu -> %zu, RSS %zu -> %zu KiB\n", served,
              before.mappings, after.mappings, before.threads, after.threads, before.rssKiB, after.rssKiB);
  EXPECT_EQ(served, kConnections);
  // A thread is added when a connection comes before the last one's end has been seen (a loaded
  // machine makes that common), so the pool may grow, but never beyond the port's connection cap;
  // before threads were reused they ended and left their stacks mapped, which the mappings show.
  // The sanitizer's quarantine of freed memory accounts for some tens of MiB of resident growth.
  EXPECT_LE(after.threads, before.threads + tcmsim::kMaxConnections);
  EXPECT_LE(after.mappings, before.mappings + 64);
  EXPECT_LE(after.rssKiB, before.rssKiB + 64 * 1024);
  // And the chip is still there.
  EXPECT_EQ(chip->call(TCM_ORD_GetRandom, be32(8)).rc, 0u);
}

// The fixture holds one connection on each port already. Up to the cap every connection is
// served; the one beyond gets the refusal frame and is closed; once a served one has gone, a new
// connection is served again.
TEST_F(ConnectionsTest, OneConnectionBeyondTheCapIsRefused) {
  struct Port {
    const char* name;
    uint16_t port;
    tcmsim::FrameType refusalType;
    uint32_t refusalStatus;
    bool (*served)(int fd);
  } ports[] = {
      {"data", proc->port(), tcmsim::FrameType::IoCompletion, tcmsim::kStatusInsufficientResources,
       [](int fd) {
         tcmsim::Frame f;
         tcmsim::IoCompletionFrame c;
         return tcmsim::writeAll(fd, tcmsim::encodeIoRequest(tcmsim::IoRequestFrame{0x1, 16, {}})) &&
                tcmsim::readFrame(fd, f) && tcmsim::decodeIoCompletion(f.body, c) &&
                c.status == tcmsim::kStatusInvalidDeviceRequest;
       }},
      {"control", proc->controlPort(), tcmsim::FrameType::ControlReply, tcmsim::kControlStatusBusy,
       [](int fd) {
         tcmsim::Frame f;
         tcmsim::ControlReplyFrame r;
         return tcmsim::writeAll(fd, tcmsim::encodeControl(tcmsim::ControlFrame{tcmsim::ControlOp::Ping, {}})) &&
                tcmsim::readFrame(fd, f) && tcmsim::decodeControlReply(f.body, r) && r.status == 0;
       }},
  };
  for (const Port& p : ports) {
    SCOPED_TRACE(p.name);
    std::vector<int> open;
    for (uint32_t i = 1; i < tcmsim::kMaxConnections; ++i) {
      open.push_back(connectTo(p.port));
      ASSERT_GE(open.back(), 0);
      ASSERT_TRUE(p.served(open.back())) << "connection " << i + 1;
    }
    int beyond = connectTo(p.port);
    ASSERT_GE(beyond, 0);
    Refusal r = refusalOn(beyond);
    close(beyond);
    EXPECT_TRUE(r.framed);
    EXPECT_EQ(r.type, p.refusalType);
    EXPECT_EQ(r.status, p.refusalStatus);
    EXPECT_TRUE(r.closedAfter);

    // A served connection goes; its place is free as soon as its thread has seen it go.
    close(open.back());
    open.pop_back();
    bool servedAgain = false;
    for (int attempt = 0; attempt < 200 && !servedAgain; ++attempt) {
      int fd = connectTo(p.port);
      servedAgain = fd >= 0 && p.served(fd);
      if (fd >= 0) close(fd);
      if (!servedAgain) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(servedAgain);
    for (int fd : open) close(fd);
  }
  // The fixture's own connections were served all along.
  EXPECT_EQ(chip->call(TCM_ORD_GetRandom, be32(8)).rc, 0u);
  EXPECT_EQ(ctl->op(ControlOp::Ping).status, 0u);
}

}  // namespace
}  // namespace simtest
