/*
 * Drives the simulator from tests: SimProcess starts it as a child process and reads its two ports
 * from its first output line, Link carries TCM commands to it in I/O request frames over loopback
 * TCP, and Control sends control operations on the second port. Chip builds commands with
 * big-endian headers, adds one 36-byte trailer per session (handle plus an HMAC-SM3 keyed by the
 * session and its sequence number) and checks the reply HMACs, which is what advances each
 * session's seq. Transport wraps commands in ordinal 0x80E7, optionally masking parameters and
 * outputs with a pad derived from its secret and seq, and checks the outer reply HMAC. A Session's
 * trailers are meaningful only after apCreate has filled its handle, nonces and seq, and
 * Transport::call and release need a successful open first.
 */
#include "client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "crypto.h"
#include "server.h"

namespace simtest {

using namespace tcmsim;

bool SimProcess::start(std::string* stderrText) {
  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return false;
  pid_ = fork();
  // Child: stdout and stderr go to the pipes the parent reads; the ports actually used are read
  // back from the first output line.
  if (pid_ == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    execl(TCMSIM_EXE, "tcmsim", "--port", "0", "--control-port", "0", "--state", state_.c_str(), (char*)nullptr);
    // Reached only if execl fails; _exit skips the atexit handlers and stdio buffers copied from
    // the parent.
    _exit(127);
  }
  // Closing the parent's write ends lets read see end of stream once the child exits or closes its
  // output.
  close(out[1]);
  close(err[1]);
  std::string line, errs;
  // The first line says where the simulator listens; one that never comes (a simulator stuck
  // before listening) fails the start after 60 s instead of hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (char c = 0;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{out[0], POLLIN, 0};
    // A timeout or poll error kills the child and clears the line, so the parse below fails and
    // the failure branch reaps it.
    if (left.count() <= 0 || poll(&pfd, 1, int(left.count())) <= 0) {
      kill(pid_, SIGKILL);
      line.clear();
      break;
    }
    if (read(out[0], &c, 1) != 1 || c == '\n') break;
    line.push_back(c);
  }
  close(out[0]);
  unsigned p = 0, q = 0;
  bool ok = std::sscanf(line.c_str(), "tcmsim listening on 127.0.0.1:%u control %u", &p, &q) == 2;
  // On failure stderr is drained to end of stream for the caller, then the child is reaped and
  // pid_ reset so stop does nothing.
  if (!ok) {
    char buf[512];
    ssize_t n;
    while ((n = read(err[0], buf, sizeof buf)) > 0) errs.append(buf, size_t(n));
    if (stderrText) *stderrText = errs;
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
  close(err[0]);
  // After a failed start both ports are 0.
  port_ = uint16_t(p);
  control_ = uint16_t(q);
  return ok;
}

// Setting pid_ to -1 after reaping makes a second stop a no-op.
void SimProcess::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }
}

int connectTo(uint16_t port) {
  // SOCK_CLOEXEC keeps this socket from being inherited by a simulator started later by fork and
  // exec.
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    fd = -1;
  }
  // Returns -1 when the socket cannot be created or the connection is refused.
  return fd;
}

Link::Link(uint16_t port) : fd_(connectTo(port)) {}
Link::~Link() {
  if (fd_ >= 0) close(fd_);
}

bool Link::sendRaw(const Bytes& bytes) { return writeAll(fd_, bytes); }

// Waits at most 2 s: no readable data means the peer is still there; a byte that does arrive is
// consumed and the result is false.
bool Link::closedByPeer() {
  pollfd p{fd_, POLLIN, 0};
  if (poll(&p, 1, 2000) <= 0) return false;
  char c;
  return recv(fd_, &c, 1, 0) <= 0;  // end of stream, or reset when our bytes were left unread
}

// True only if the request is written and the next frame read is an I/O completion that decodes.
bool Link::request(uint32_t code, const Bytes& input, uint32_t capacity, IoCompletionFrame& out) {
  if (!writeAll(fd_, encodeIoRequest(IoRequestFrame{code, capacity, input}))) return false;
  Frame f;
  return readFrame(fd_, f) && f.type == FrameType::IoCompletion && decodeIoCompletion(f.body, out);
}

Bytes Link::transmit(const Bytes& cmd, uint32_t code) {
  IoCompletionFrame c;
  // Any link failure or nonzero completion status yields empty bytes, which parseAnswer turns into
  // a default Answer.
  if (!request(code, cmd, 2048, c) || c.status != 0) return {};
  return c.output;
}

Control::Control(uint16_t port) : fd_(connectTo(port)) {}
Control::~Control() {
  if (fd_ >= 0) close(fd_);
}
ControlReplyFrame Control::op(ControlOp o, const Bytes& args) {
  ControlReplyFrame r;
  // Stays 0xFFFFFFFF when writing, reading or decoding the reply fails.
  r.status = 0xFFFFFFFF;
  Frame f;
  if (writeAll(fd_, encodeControl(ControlFrame{o, args})) && readFrame(fd_, f)) decodeControlReply(f.body, r);
  return r;
}

// Most significant byte first: 0x80BF becomes 00 00 80 BF.
Bytes be32(uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes be16(uint16_t v) { return Bytes{uint8_t(v >> 8), uint8_t(v)}; }
Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Answer parseAnswer(const Bytes& a) {
  Answer r;
  tcm::Reader rd(a);
  uint32_t size = 0;
  // The size field must equal the whole answer's length; any short or inconsistent header gives a
  // default Answer.
  if (!rd.u16(r.tag) || !rd.u32(size) || size != a.size() || !rd.u32(r.rc)) return Answer{};
  // The body keeps everything after rc: returned handles, outputs and any trailing HMACs.
  rd.bytes(r.body, rd.remaining());
  return r;
}

Bytes command(uint32_t ordinal, const Bytes& body, const std::vector<Bytes>& trailers) {
  tcm::Writer w;
  // The tag counts the trailers (0xC1, 0xC2, 0xC3), and the size assumes 36 bytes each; Extend
  // with a 36-byte body and no trailers gives 46.
  size_t n = 10 + body.size() + 36 * trailers.size();
  w.u16(uint16_t(0xC1 + trailers.size())).u32(uint32_t(n)).u32(ordinal).bytes(body);
  for (const Bytes& t : trailers) w.bytes(t);
  return w.take();
}

Bytes Session::shared() const { return crypto::hmacSm3(secret, join({callerNonce, tcmNonce})); }
// Type 18 keys its HMACs with the secret itself; other types use the nonce-bound shared key.
Bytes Session::key() const { return type == 18 ? secret : shared(); }

// Uses the current seq without changing it; only checkReply moves seq on.
Bytes Session::trailer(uint32_t ordinal, const Bytes& params) const {
  Bytes digest = crypto::sm3(join({be32(ordinal), params}));
  return join({be32(handle), crypto::hmacSm3(key(), join({digest, be32(seq)}))});
}

// seq is advanced before the comparison, so it moves on even when the HMAC does not match.
bool Session::checkReply(uint32_t ordinal, const Bytes& outputs, const Bytes& hmac) {
  seq += 1;
  Bytes digest = crypto::sm3(join({be32(0), be32(ordinal), outputs}));
  return crypto::hmacSm3(key(), join({digest, be32(seq)})) == hmac;
}

// XOR with SM3(shared || seq), so applying it again with the same nonces and seq restores the
// input.
Bytes Session::encryptSecret(const Bytes& s) const {
  Bytes pad = crypto::sm3(join({shared(), be32(seq)}));
  Bytes out = s;
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= pad[i];
  return out;
}

Answer Chip::call(uint32_t ordinal, const Bytes& body, const std::vector<Bytes>& trailers) {
  return parseAnswer(link.transmit(command(ordinal, body, trailers)));
}

uint32_t Chip::startup(uint16_t type) { return call(0x8099, be16(type)).rc; }

bool Chip::apCreate(uint16_t type, uint32_t value, const Bytes& secret, Session& s) {
  s = Session();
  s.type = type;
  s.secret = secret;
  s.callerNonce = crypto::random(32);
  // Type 18 authorises creation with 32 zero bytes rather than its secret.
  Bytes zeroOr = type == 18 ? Bytes(32, 0) : secret;
  Bytes auth = crypto::hmacSm3(zeroOr, join({be32(0x80BF), s.callerNonce}));
  Answer a = call(0x80BF, join({be16(type), be32(value), s.callerNonce, auth}));
  // The reply must be exactly handle, chip nonce, seq and a 32-byte HMAC; on an HMAC mismatch
  // those fields are already stored.
  if (a.rc != 0 || a.body.size() != 4 + 32 + 4 + 32) return false;
  tcm::Reader r(a.body);
  Bytes reply;
  r.u32(s.handle);
  r.bytes(s.tcmNonce, 32);
  r.u32(s.seq);
  r.bytes(reply, 32);
  Bytes digest = crypto::sm3(join({be32(0), be32(0x80BF), s.tcmNonce}));
  return crypto::hmacSm3(zeroOr, join({digest, be32(s.seq)})) == reply;
}

uint32_t Chip::apTerminate(Session& s) {
  // Closing is keyed with the shared key, not the secret, for types other than 18; seq is left as
  // it is.
  Bytes k = s.type == 18 ? Bytes(32, 0) : s.shared();
  Bytes t = join({be32(s.handle), crypto::hmacSm3(k, join({crypto::sm3(be32(0x80C0)), be32(s.seq)}))});
  return call(0x80C0, {}, {t}).rc;
}

Bytes Chip::getCapability(uint32_t area, const Bytes& sub, uint32_t* rc) {
  Answer a = call(0x8065, join({be32(area), be32(uint32_t(sub.size())), sub}));
  if (rc) *rc = a.rc;
  // The first four bytes of the body are dropped; an error or a body shorter than four gives empty
  // bytes.
  if (a.rc != 0 || a.body.size() < 4) return {};
  return Bytes(a.body.begin() + 4, a.body.end());
}

namespace {
// Drops null entries so callers can pass an optional session as nullptr.
std::vector<Session*> present(const std::vector<Session*>& sessions) {
  std::vector<Session*> out;
  for (Session* s : sessions)
    if (s) out.push_back(s);
  return out;
}
std::vector<Bytes> trailers(uint32_t ordinal, const Bytes& params, const std::vector<Session*>& sessions) {
  std::vector<Bytes> t;
  for (Session* s : sessions) t.push_back(s->trailer(ordinal, params));
  return t;
}
}  // namespace

bool checkReplies(uint32_t ordinal, Answer& a, const std::vector<Session*>& sessions, size_t handlesOut) {
  // An error reply carries no HMACs, so nothing is checked and no session's seq moves.
  if (a.rc != 0) return true;
  size_t n = sessions.size() * 32;
  if (a.body.size() < n + 4 * handlesOut) return false;
  // Layout is handles, outputs, then one HMAC per session; with one session and one handle out, a
  // 46-byte body has 10 bytes of outputs.
  Bytes outputs(a.body.begin() + long(4 * handlesOut), a.body.end() - long(n));
  bool ok = true;
  for (size_t i = 0; i < sessions.size(); ++i) {
    auto at = a.body.end() - long(n) + long(32 * i);
    // checkReply runs before && so every session's seq advances even after an earlier mismatch.
    ok = sessions[i]->checkReply(ordinal, outputs, Bytes(at, at + 32)) && ok;
  }
  // Strips the HMACs; returned handles stay at the front of the body.
  a.body.resize(a.body.size() - n);
  return ok;
}

Answer Chip::authCall(uint32_t ordinal, const Bytes& handles, const Bytes& params, const std::vector<Session*>& sessions,
                      bool* replyOk, size_t handlesOut) {
  std::vector<Session*> s = present(sessions);
  Answer a = call(ordinal, join({handles, params}), trailers(ordinal, params, s));
  bool ok = checkReplies(ordinal, a, s, handlesOut);
  if (replyOk) *replyOk = ok;
  return a;
}

uint32_t Transport::open(uint32_t keyHandle, const Bytes& keyPub, Session* keySession) {
  secret = crypto::random(32);
  Bytes pubRecord = join({be16(0x1E), be32(encrypt ? 1 : 0), be32(10), be16(0)});
  // With handle 0x40000003 the secret travels as is; otherwise it is SM2-encrypted under keyPub
  // behind a 0x1D tag.
  Bytes sent = keyHandle == 0x40000003 ? secret : sm2Encrypt(keyPub, join({be16(0x1D), secret}));
  Bytes params = join({pubRecord, be32(uint32_t(sent.size())), sent});
  Answer a = chip.authCall(0x80E6, be32(keyHandle), params, {keySession}, &authOk, 1);
  if (a.rc != 0) return a.rc;
  tcm::Reader r(a.body);
  uint32_t locality = 0;
  Bytes ticks;
  // A malformed reply only clears authOk; open still returns 0.
  if (!r.u32(handle) || !r.u32(locality) || !r.bytes(ticks, 44) || !r.u32(seq) || !r.empty()) authOk = false;
  return 0;
}

Answer Transport::call(uint32_t ordinal, const Bytes& handles, const Bytes& params, const std::vector<Bytes>& trailers,
                       size_t handlesOut) {
  auto ks = [&](uint32_t q, const char* label, size_t n) {
    return crypto::kdf(join({be32(q), Bytes(label, label + std::strlen(label)), secret}), n);
  };
  // APCreate (its entity type and value passed as `handles`): only the caller nonce is covered.
  size_t covered = ordinal == 0x80BF ? std::min<size_t>(32, params.size()) : params.size();
  Bytes plainCovered(params.begin(), params.begin() + long(covered));
  Bytes wire = params;
  if (encrypt && covered) {
    Bytes pad = ks(seq, "in", covered);
    for (size_t i = 0; i < covered; ++i) wire[i] ^= pad[i];
  }
  Bytes wrapped = command(ordinal, join({handles, wire}), trailers);
  Bytes dIn = crypto::sm3(join({be32(ordinal), plainCovered}));
  Bytes auth = crypto::hmacSm3(secret, join({crypto::sm3(join({be32(0x80E7), be32(uint32_t(wrapped.size())), dIn})), be32(seq)}));
  // authFlip corrupts the outer HMAC for this one call and is then cleared.
  for (size_t i = 0; i < authFlip.size() && i < auth.size(); ++i) auth[i] ^= authFlip[i];
  authFlip.clear();
  Answer outer = chip.call(0x80E7, join({be32(uint32_t(wrapped.size())), wrapped}), {join({be32(handle), auth})});
  // On an outer error seq stays where it was and the wrapped answer is not read.
  if (outer.rc != 0) return outer;
  // seq moves on before the reply is unmasked and checked, so both use the new value.
  seq += 1;
  tcm::Reader r(outer.body);
  uint32_t loc = 0, n = 0;
  uint64_t t = 0;
  Bytes wa, hmac;
  if (!r.u32(loc) || !r.u64(t) || !r.u32(n) || !r.bytes(wa, n) || !r.bytes(hmac, 32) || !r.empty()) {
    authOk = false;
    return Answer{};
  }
  Answer inner = parseAnswer(wa);
  Bytes dOut;
  if (inner.rc == 0) {
    // APTerminate replies are treated as carrying no HMACs; otherwise tag 0xC5 means one and 0xC6
    // two.
    size_t hmacs = ordinal == 0x80C0 ? 0 : inner.tag == 0xC5 ? 32 : inner.tag == 0xC6 ? 64 : 0;
    // As the chip: a wrapped CreateKeyExchange's handle is part of the wrapped output.
    size_t from = ordinal == 0x80AF ? 0 : 4 * handlesOut;
    if (inner.body.size() < from + hmacs) {
      authOk = false;
      return inner;
    }
    size_t len = inner.body.size() - from - hmacs;
    if (encrypt && len) {
      Bytes pad = ks(seq, "out", len);
      for (size_t i = 0; i < len; ++i) inner.body[from + i] ^= pad[i];
    }
    dOut = crypto::sm3(join({be32(0), be32(ordinal), Bytes(inner.body.begin() + long(from), inner.body.begin() + long(from + len))}));
  } else {
    // A failed inner command is covered by its rc and ordinal only.
    dOut = crypto::sm3(join({be32(inner.rc), be32(ordinal)}));
  }
  Bytes check = crypto::sm3(join({be32(0), be32(0x80E7), be32(loc), be32(uint32_t(t >> 32)), be32(uint32_t(t)),
                                  be32(uint32_t(wa.size())), dOut}));
  if (crypto::hmacSm3(secret, join({check, be32(seq)})) != hmac) authOk = false;
  return inner;
}

Answer Transport::authCall(uint32_t ordinal, const Bytes& handles, const Bytes& params,
                           const std::vector<Session*>& sessions, bool* replyOk, size_t handlesOut) {
  std::vector<Session*> s = present(sessions);
  // Session HMACs cover the plain parameters, not the masked ones.
  Answer a = call(ordinal, handles, params, trailers(ordinal, params, s), handlesOut);
  bool ok = checkReplies(ordinal, a, s, handlesOut);
  if (replyOk) *replyOk = ok;
  return a;
}

uint32_t Transport::release() {
  // Authorised with the current seq, which this call does not advance.
  Bytes rel = join({be32(handle), crypto::hmacSm3(secret, join({crypto::sm3(be32(0x80E8)), be32(seq)}))});
  return chip.call(0x80E8, {}, {rel}).rc;
}

Bytes sm2Encrypt(const Bytes& pub, const Bytes& plain) {
  Bytes out;
  crypto::sm2Encrypt(pub, plain, out);
  return out;
}

}  // namespace simtest
