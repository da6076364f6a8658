// tcmsim --port N --state FILE [--control-port M]
// Prints "tcmsim listening on 127.0.0.1:N control M" once both ports are bound, then serves
// until SIGINT or SIGTERM.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver_handler.h"
#include "server.h"

namespace {
bool parsePort(const char* s, uint16_t& port) {
  char* end = nullptr;
  long v = std::strtol(s, &end, 10);
  if (!*s || *end || v < 0 || v > 65535) return false;
  port = static_cast<uint16_t>(v);
  return true;
}

int usage() {
  std::fprintf(stderr, "usage: tcmsim --port N --state FILE [--control-port M]   (port 0 picks a free one)\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 0, controlPort = 0;
  bool havePort = false;
  std::string state;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    if (a == "--port") {
      if (!parsePort(argv[++i], port)) return usage();
      havePort = true;
    } else if (a == "--control-port") {
      if (!parsePort(argv[++i], controlPort)) return usage();
    } else if (a == "--state") {
      state = argv[++i];
    } else {
      return usage();
    }
  }
  if (!havePort || state.empty()) return usage();
  // SIGINT and SIGTERM are blocked before any thread starts, so every thread inherits the mask
  // and the main thread alone takes them with sigwait: a handler would run on whichever thread
  // the kernel picks and leave the main thread asleep, and a flag checked before pause() loses a
  // signal that arrives between the check and the sleep.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  tcmsim::Server server(state);
  std::string error;
  if (!server.start(port, controlPort, error)) {
    std::fprintf(stderr, "tcmsim: %s\n", error.c_str());
    return 1;
  }
  // Every request crosses the kernel driver's core and the chip's register window.
  tcmsim::DriverHandler driver(server.chip(), server.faults());
  server.setHandler(&driver);
  std::printf("tcmsim listening on 127.0.0.1:%u control %u\n", server.dataPort(), server.controlPort());
  std::fflush(stdout);
  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }
  server.stop();
  server.setHandler(nullptr);
  return 0;
}
