/*
 * Runs the simulator's loopback endpoint: start opens the engine's state, binds the data and
 * control listeners and gives each port an accept thread, which hands every accepted socket to
 * that port's Pool, where worker threads serve one connection after another. Data connections
 * decode I/O request frames, run them through the current handler under execMu_, record them in a
 * bounded log and answer with completion frames; control connections run test operations under the
 * same mutex. connMu_ guards both pools, and stopping_ ends the accept and serve loops. stop
 * closes the listeners first, then ends the open connections and joins every thread.
 */
#include "server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace tcmsim {

// send may write fewer bytes than asked, so this loops until all are out; MSG_NOSIGNAL turns a
// closed peer into an error return instead of SIGPIPE. A failure after a partial write leaves an
// unknown prefix sent.
bool writeAll(int fd, const tcm::Bytes& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// recv returning 0 means the peer closed, so a frame cut short reads as failure rather than as a
// short buffer.
static bool readExact(int fd, uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::recv(fd, p + done, n - done, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The 4-byte prefix gives the body length; a length frameBodyLength rejects ends the connection.
// The first body byte is the frame type and the rest is the payload; the type is not checked here,
// so callers compare it.
bool readFrame(int fd, Frame& out) {
  uint8_t prefix[4];
  if (!readExact(fd, prefix, 4)) return false;
  auto len = frameBodyLength(prefix);
  if (!len) return false;
  tcm::Bytes body(*len);
  if (!readExact(fd, body.data(), body.size())) return false;
  out.type = static_cast<FrameType>(body[0]);
  out.body.assign(body.begin() + 1, body.end());
  return true;
}

// Members are built in declaration order, so engine_ and faults_ exist before chip_ wraps them,
// and handler_ starts out pointing at the pass-through handler.
Server::Server(std::string statePath)
    : engine_(std::move(statePath)), chip_(engine_, faults_), passThrough_(chip_), handler_(&passThrough_) {}

// stop returns at once if it already ran, so destroying a stopped server does no further work.
Server::~Server() { stop(); }

// Holding execMu_ means the handler is never swapped while a request or control operation is using
// the old one; passing null puts the pass-through handler back.
void Server::setHandler(RequestHandler* handler) {
  std::lock_guard<std::mutex> l(execMu_);
  handler_ = handler ? handler : &passThrough_;
}

static int listenOn(uint16_t port, uint16_t& bound, std::string& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  bound = ntohs(a.sin_port);
  return fd;
}

bool Server::start(uint16_t dataPort, uint16_t controlPort, std::string& error) {
  // The state is opened before any port is bound, so a bad state file fails without leaving a
  // listener behind.
  if (!engine_.open(error)) return false;
  dataFd_ = listenOn(dataPort, dataPort_, error);
  if (dataFd_ < 0) return false;
  controlFd_ = listenOn(controlPort, controlPort_, error);
  // When the control port cannot be bound, the data listener is closed again so a failed start
  // holds no socket.
  if (controlFd_ < 0) {
    ::close(dataFd_);
    dataFd_ = -1;
    return false;
  }
  dataAcceptor_ = std::thread([this] { acceptLoop(dataFd_, dataPool_); });
  controlAcceptor_ = std::thread([this] { acceptLoop(controlFd_, controlPool_); });
  return true;
}

void Server::stop() {
  // exchange lets only the first caller run the shutdown; later calls, including the destructor's,
  // return at once.
  if (stopping_.exchange(true)) return;
  for (int fd : {dataFd_, controlFd_})
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  // The accept loops poll with a 200 ms timeout and recheck stopping_, so these joins return
  // within about one poll period.
  for (std::thread* t : {&dataAcceptor_, &controlAcceptor_})
    if (t->joinable()) t->join();
  // Nothing is accepted any more: end the open connections, wake the idle threads, wait for all.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(connMu_);
    for (Pool* pool : {&dataPool_, &controlPool_}) {
      // shutdown wakes workers blocked in recv on these sockets; the descriptors stay open because
      // serve closes them itself.
      for (int fd : pool->fds) ::shutdown(fd, SHUT_RDWR);
      pool->work.notify_all();
      for (std::thread& t : pool->threads) threads.push_back(std::move(t));
      pool->threads.clear();
    }
  }
  // The joins happen after connMu_ is released, because each worker takes connMu_ in serve and
  // worker on its way out.
  for (std::thread& t : threads) t.join();
  for (int* fd : {&dataFd_, &controlFd_})
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
}

namespace {

// The one frame a connection beyond the cap gets before it is closed: what its first request
// would have been answered by a busy device.
tcm::Bytes refusalFrame(bool control) {
  // A control client gets a busy status; a data client gets an insufficient-resources completion
  // with no output.
  return control ? encodeControlReply(ControlReplyFrame{kControlStatusBusy, {}})
                 : encodeIoCompletion(IoCompletionFrame{kStatusInsufficientResources, {}});
}

void refuse(int fd, bool control) {
  writeAll(fd, refusalFrame(control));
  // What the client has sent already is dropped, so that the close ends the connection in order
  // (after the refusal) rather than resetting it.
  uint8_t sink[512];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace

// A new connection goes to an idle thread of its port, or to a new thread when none is idle.
void Server::admit(int fd, Pool& pool) {
  // connMu_ makes the cap check, the idle count and the handoff one step, so two connections
  // admitted back to back cannot both claim the same idle thread.
  std::lock_guard<std::mutex> l(connMu_);
  if (stopping_ || pool.fds.size() >= kMaxConnections) {
    refuse(fd, pool.control);
    return;
  }
  if (pool.idle > 0) {
    // idle is lowered here, not in the woken worker, so the next admit already sees that thread as
    // taken.
    --pool.idle;
    pool.handoff.push_back(fd);
    pool.work.notify_one();
  } else {
    try {
      pool.threads.emplace_back([this, &pool, fd] { worker(pool, fd); });
    } catch (const std::system_error&) {
      refuse(fd, pool.control);  // no thread to be had: refused as if beyond the cap
      return;
    }
  }
  // The socket is counted after either path, so connections waiting in handoff count toward
  // kMaxConnections too.
  pool.fds.push_back(fd);
}

void Server::worker(Pool& pool, int fd) {
  for (;;) {
    serve(pool, fd);
    std::unique_lock<std::mutex> l(connMu_);
    ++pool.idle;
    // The predicate guards against spurious wakeups; waking with handoff empty can only mean
    // stopping_, so the thread takes itself off the idle count and ends.
    pool.work.wait(l, [&] { return !pool.handoff.empty() || stopping_; });
    if (pool.handoff.empty()) {
      --pool.idle;
      return;
    }
    fd = pool.handoff.front();
    pool.handoff.pop_front();
  }
}

void Server::serve(Pool& pool, int fd) {
  if (pool.control)
    serveControl(fd);
  else
    serveData(fd);
  std::lock_guard<std::mutex> l(connMu_);
  // fd is removed under connMu_ before it is closed, so stop never shuts down a descriptor number
  // that was already closed and may have been reused.
  pool.fds.erase(std::find(pool.fds.begin(), pool.fds.end(), fd));
  ::close(fd);
}

void Server::acceptLoop(int listenFd, Pool& pool) {
  while (!stopping_) {
    pollfd p{listenFd, POLLIN, 0};
    // Timeouts and poll errors just loop back to the stopping_ check; a failed accept4 is skipped
    // the same way.
    int r = ::poll(&p, 1, 200);
    if (r <= 0) continue;
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // TCP_NODELAY sends each small reply frame at once instead of holding it for Nagle's
    // algorithm.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    admit(fd, pool);
  }
}

void Server::record(const IoRequest& rq, const IoCompletion& done) {
  std::lock_guard<std::mutex> l(logMu_);
  // Sequence numbers start at 1 and follow recording order, which comes after execMu_ is released.
  // Only the newest kLogDepth (64) entries are kept: recording the 65th drops sequence 1.
  log_.push_back(LogEntry{++logSeq_, rq.code, done.status, rq.input, done.output});
  while (log_.size() > kLogDepth) log_.pop_front();
}

// One connection of the data port: frames in, completions out; any malformed frame ends it.
void Server::serveData(int fd) {
  Frame f;
  while (!stopping_ && readFrame(fd, f)) {
    IoRequestFrame rq;
    if (f.type != FrameType::IoRequest || !decodeIoRequest(f.body, rq)) return;
    IoRequest req{rq.code, std::move(rq.input), rq.outputCapacity};
    // The DropConnection fault is taken after decoding and before execution, so that request never
    // reaches the handler and the connection closes without an answer.
    if (faults_.take(Fault::DropConnection)) return;
    IoCompletion done;
    {
      std::lock_guard<std::mutex> l(execMu_);
      done = handler_->handle(req);
    }
    record(req, done);
    if (!writeAll(fd, encodeIoCompletion(IoCompletionFrame{done.status, done.output}))) return;
  }
}

void Server::serveControl(int fd) {
  Frame f;
  while (!stopping_ && readFrame(fd, f)) {
    ControlFrame cf;
    if (f.type != FrameType::Control || !decodeControl(f.body, cf)) return;
    if (!writeAll(fd, encodeControlReply(control(cf)))) return;
  }
}

ControlReplyFrame Server::control(const ControlFrame& f) {
  ControlReplyFrame reply;
  tcm::Reader args(f.args);
  // Every control operation holds execMu_, so power cycles, resets and fault changes never
  // interleave with a command the handler is running.
  std::lock_guard<std::mutex> l(execMu_);
  switch (f.op) {
    case ControlOp::Ping: break;
    case ControlOp::PowerCycle: engine_.powerCycle(); break;
    case ControlOp::Sleep:
    case ControlOp::Hibernate:
      // The handler gets the transition first, so the commands it sends on its power path reach
      // the chip before the power cycle clears its state.
      handler_->powerTransition(f.op == ControlOp::Sleep ? PowerState::Sleeping : PowerState::Hibernating);
      engine_.powerCycle();  // the chip loses power while the machine sleeps
      break;
    case ControlOp::Resume: handler_->powerTransition(PowerState::Working); break;
    case ControlOp::Reset: {
      std::string error;
      // On failure the reply carries the reset's error text as its result.
      if (!engine_.resetToFresh(error)) {
        reply.status = kControlStatusFailed;
        reply.result.assign(error.begin(), error.end());
      }
      break;
    }
    case ControlOp::SetFault: {
      uint8_t fault = 0;
      uint32_t count = 0;
      // The arguments must be exactly a u8 fault and a u32 count; fault values above
      // Fault::LoseAnswer are refused.
      if (!args.u8(fault) || !args.u32(count) || !args.empty() || fault > uint8_t(Fault::LoseAnswer)) {
        reply.status = kControlStatusBadArguments;
        break;
      }
      faults_.arm(static_cast<Fault>(fault), count);
      break;
    }
    case ControlOp::ClearFaults: faults_.clear(); break;
    case ControlOp::GetLog: {
      // logMu_ is taken inside execMu_ here, while record takes only logMu_, so the two locks are
      // never taken in the opposite order.
      std::lock_guard<std::mutex> ll(logMu_);
      tcm::Writer w;
      w.u32(static_cast<uint32_t>(log_.size()));
      // Each entry is sequence, ordinal code, status, then the request and the answer as sized
      // fields, all after a u32 entry count.
      for (const LogEntry& e : log_) w.u32(e.sequence).u32(e.code).u32(e.status).sized32(e.request).sized32(e.answer);
      reply.result = w.take();
      break;
    }
    case ControlOp::ClearLog: {
      std::lock_guard<std::mutex> ll(logMu_);
      log_.clear();
      break;
    }
    default: reply.status = kControlStatusUnknown; break;
  }
  return reply;
}

}  // namespace tcmsim
