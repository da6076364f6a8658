// The floor under every Windows figure of vaultcore_bench: GetRandom(16) sent natively (Linux
// sockets, no Wine) straight to the simulator's data port, one request frame per command, on
// the control code Chiplink uses for it. Run by run_vaultcore_bench.sh against a release build of
// tcmsim:
//   vaultcore_direct_bench PORT [iterations]
// Prints one line "native-direct MEDIAN_US P99_US" (or a reason on standard error, exit 1).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ordinal_table.h"
#include "tcm/bytes.h"
#include "tcm/ordinals.h"
#include "tcmsim/wire.h"

namespace {

class Connection {
 public:
  explicit Connection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Connection() {
    if (fd_ >= 0) close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool ok() const { return fd_ >= 0; }

  // One command; true when a completion frame with the expected answer size came back.
  bool Transmit(uint32_t code, const tcm::Bytes& command, size_t answerSize) {
    tcm::Bytes frame = tcmsim::encodeIoRequest(tcmsim::IoRequestFrame{code, 2048, command});
    if (send(fd_, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size())) return false;
    uint8_t prefix[4];
    if (!RecvAll(prefix, sizeof prefix)) return false;
    auto n = tcmsim::frameBodyLength(prefix);
    if (!n) return false;
    tcm::Bytes body(*n);
    if (!RecvAll(body.data(), body.size())) return false;
    tcmsim::IoCompletionFrame done;
    return tcmsim::decodeIoCompletion(tcm::Bytes(body.begin() + 1, body.end()), done) && done.status == 0 &&
           done.output.size() == answerSize;
  }

 private:
  bool RecvAll(uint8_t* p, size_t n) {
    while (n) {
      ssize_t got = recv(fd_, p, n, 0);
      if (got <= 0) return false;
      p += got;
      n -= static_cast<size_t>(got);
    }
    return true;
  }
  int fd_ = -1;
};

tcm::Bytes Command(uint32_t ordinal, const tcm::Bytes& params) {
  tcm::Writer w;
  w.u16(0x00C1).u32(static_cast<uint32_t>(10 + params.size())).u32(ordinal).bytes(params.data(), params.size());
  return w.take();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: vaultcore_direct_bench PORT [iterations]\n");
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int n = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
  Connection link(port);
  if (!link.ok()) {
    std::fprintf(stderr, "vaultcore_direct_bench: no simulator on port %d\n", port);
    return 1;
  }
  const tcm::Bytes startup = Command(tcm::TCM_ORD_Startup, {0x00, 0x01});  // clear; refused when already started
  link.Transmit(chiplink::ControlCodeForOrdinal(tcm::TCM_ORD_Startup), startup, 10);
  const uint32_t code = chiplink::ControlCodeForOrdinal(tcm::TCM_ORD_GetRandom);
  const tcm::Bytes getRandom = Command(tcm::TCM_ORD_GetRandom, {0, 0, 0, 16});
  std::vector<double> us;
  us.reserve(static_cast<size_t>(n));
  for (int i = -50; i < n; ++i) {  // the first 50 warm up
    auto t0 = std::chrono::steady_clock::now();
    if (!link.Transmit(code, getRandom, 30)) {
      std::fprintf(stderr, "vaultcore_direct_bench: GetRandom failed\n");
      return 1;
    }
    if (i >= 0) us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  std::printf("native-direct %.1f %.1f\n", us[us.size() / 2], us[std::min(us.size() - 1, us.size() * 99 / 100)]);
  return 0;
}
