// The loopback endpoint: a data port whose frames carry device I/O control requests to a
// RequestHandler, and a control port for tests (power, reset, faults, command log).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine.h"
#include "faults.h"
#include "tcmsim/wire.h"

namespace tcmsim {

struct LogEntry {
  uint32_t sequence = 0;
  uint32_t code = 0;
  uint32_t status = 0;
  tcm::Bytes request;
  tcm::Bytes answer;
};

class Server {
 public:
  // statePath: the permanent state file ("" for none).
  explicit Server(std::string statePath);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Loads the state and binds both ports on 127.0.0.1 (0 = any free port).
  bool start(uint16_t dataPort, uint16_t controlPort, std::string& error);
  void stop();
  uint16_t dataPort() const { return dataPort_; }
  uint16_t controlPort() const { return controlPort_; }

  // The request handler the data port feeds (the pass-through one unless replaced).
  void setHandler(RequestHandler* handler);
  Engine& engine() { return engine_; }
  FaultyEngine& chip() { return chip_; }
  FaultPlan& faults() { return faults_; }

  static constexpr size_t kLogDepth = 64;

 private:
  // The threads of one port. A thread serves one connection at a time; when its connection ends
  // it waits, idle, for the next one, so threads are reused rather than made per connection, and
  // a port never has more of them than it may have connections.
  struct Pool {
    explicit Pool(bool isControl) : control(isControl) {}
    const bool control;
    size_t idle = 0;          // idle threads no connection has been handed to
    std::deque<int> handoff;  // connections handed to idle threads
    std::vector<int> fds;     // sockets of the connections admitted and not yet ended
    std::vector<std::thread> threads;
    std::condition_variable work;
  };

  void acceptLoop(int listenFd, Pool& pool);
  void admit(int fd, Pool& pool);
  void worker(Pool& pool, int fd);
  void serve(Pool& pool, int fd);
  void serveData(int fd);
  void serveControl(int fd);
  ControlReplyFrame control(const ControlFrame& f);
  void record(const IoRequest& rq, const IoCompletion& done);

  Engine engine_;
  FaultPlan faults_;
  FaultyEngine chip_;
  PassThroughHandler passThrough_;
  RequestHandler* handler_;
  std::mutex execMu_;  // commands one at a time
  std::mutex logMu_;
  std::deque<LogEntry> log_;
  uint32_t logSeq_ = 0;
  int dataFd_ = -1, controlFd_ = -1;
  uint16_t dataPort_ = 0, controlPort_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread dataAcceptor_, controlAcceptor_;
  std::mutex connMu_;  // guards both pools
  Pool dataPool_{false}, controlPool_{true};
};

// Blocking frame I/O on a socket (shared with the test client).
bool readFrame(int fd, Frame& out);
bool writeAll(int fd, const tcm::Bytes& bytes);

}  // namespace tcmsim
