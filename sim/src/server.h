// The loopback endpoint: a data port whose frames carry device I/O control requests to a
// RequestHandler, and a control port for tests (power, reset, faults, command log).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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
  void acceptLoop(int listenFd, bool control);
  void serveData(int fd);
  void serveControl(int fd);
  ControlReplyFrame control(const ControlFrame& f);
  void record(const IoRequest& rq, const IoCompletion& done);
  void track(int fd);
  void untrack(int fd);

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
  std::mutex connMu_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

// Blocking frame I/O on a socket (shared with the test client).
bool readFrame(int fd, Frame& out);
bool writeAll(int fd, const tcm::Bytes& bytes);

}  // namespace tcmsim
