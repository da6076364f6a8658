// A small test client of the simulator, written from the session rules (not from the engine's
// code): it frames commands, opens AP and transport sessions and computes and checks every HMAC.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tcm/bytes.h"
#include "tcmsim/wire.h"

namespace simtest {

using tcm::Bytes;

// The tcmsim program on a state file, ports chosen by itself.
class SimProcess {
 public:
  explicit SimProcess(std::string statePath) : state_(std::move(statePath)) {}
  ~SimProcess() { stop(); }
  bool start(std::string* stderrText = nullptr);
  void stop();
  uint16_t port() const { return port_; }
  uint16_t controlPort() const { return control_; }
  pid_t pid() const { return pid_; }

 private:
  std::string state_;
  pid_t pid_ = -1;
  uint16_t port_ = 0, control_ = 0;
};

int connectTo(uint16_t port);

class Link {
 public:
  explicit Link(uint16_t port);
  ~Link();
  bool ok() const { return fd_ >= 0; }
  // One device request; false when the connection broke.
  bool request(uint32_t code, const Bytes& input, uint32_t capacity, tcmsim::IoCompletionFrame& out);
  bool sendRaw(const Bytes& bytes);
  bool closedByPeer();  // true when the peer has closed the connection
  // A TCM command at locality 0; the answer bytes (empty on a transport failure).
  Bytes transmit(const Bytes& command, uint32_t code = 0x222000);

 private:
  int fd_ = -1;
};

class Control {
 public:
  explicit Control(uint16_t port);
  ~Control();
  tcmsim::ControlReplyFrame op(tcmsim::ControlOp op, const Bytes& args = {});

 private:
  int fd_ = -1;
};

Bytes be32(uint32_t v);
Bytes be16(uint16_t v);
Bytes join(std::initializer_list<Bytes> parts);

// An answer taken apart.
struct Answer {
  uint16_t tag = 0;
  uint32_t rc = 0xFFFFFFFF;
  Bytes body;  // everything after the return code (results and HMACs)
};
Answer parseAnswer(const Bytes& a);

// Command with the given tag, ordinal, handles+parameters and trailers.
Bytes command(uint32_t ordinal, const Bytes& body, const std::vector<Bytes>& trailers = {});

struct Session {
  uint32_t handle = 0;
  uint16_t type = 0;
  Bytes secret;  // entity secret S
  Bytes callerNonce, tcmNonce;
  uint32_t seq = 0;
  Bytes key() const;     // HMAC key of the commands: HMAC(S, nonces), or S for entity type 18
  Bytes shared() const;  // HMAC(S, nonces): base of the XOR pad
  // Trailer for a request whose parameters (after the handles) are `params`.
  Bytes trailer(uint32_t ordinal, const Bytes& params) const;
  // Checks the reply HMAC over the outputs and moves the sequence number on.
  bool checkReply(uint32_t ordinal, const Bytes& outputs, const Bytes& hmac);
  Bytes encryptSecret(const Bytes& secret32) const;  // XOR with SM3(shared || BE32 N)
};

// Chip conversation helpers over one link.
class Chip {
 public:
  explicit Chip(Link& l) : link(l) {}
  Link& link;
  Answer call(uint32_t ordinal, const Bytes& body, const std::vector<Bytes>& trailers = {});
  uint32_t startup(uint16_t type = 1);
  bool apCreate(uint16_t type, uint32_t value, const Bytes& secret, Session& s);
  uint32_t apTerminate(Session& s);
  Bytes getCapability(uint32_t area, const Bytes& sub, uint32_t* rc = nullptr);
  // Runs a command under `sessions` (in trailer order; null entries are skipped), checks every
  // reply HMAC (replyOk) and returns the answer without them. `handlesOut` answer handles are
  // not part of the reply digest.
  Answer authCall(uint32_t ordinal, const Bytes& handles, const Bytes& params, const std::vector<Session*>& sessions,
                  bool* replyOk = nullptr, size_t handlesOut = 0);
};

// A transport session computed by the test: it wraps commands (encrypting their parameters when
// asked), checks the chip's transport authorisation of every answer and decrypts the outputs.
class Transport {
 public:
  explicit Transport(Chip& c) : chip(c) {}
  Chip& chip;
  Bytes secret;
  uint32_t handle = 0, seq = 0;
  bool encrypt = true;
  bool authOk = true;  // every transport authorisation so far verified
  Bytes authFlip;      // XORed into the next command's transport authorisation, then cleared
  // Opens with the secret in clear (TCM_KH_TRANSPORT) or SM2-encrypted to a loaded key.
  uint32_t open(uint32_t keyHandle = 0x40000003, const Bytes& keyPub = {}, Session* keySession = nullptr);
  // The wrapped command's answer (outputs decrypted); the outer return code when it is not 0.
  Answer call(uint32_t ordinal, const Bytes& handles, const Bytes& params, const std::vector<Bytes>& trailers = {},
              size_t handlesOut = 0);
  Answer authCall(uint32_t ordinal, const Bytes& handles, const Bytes& params, const std::vector<Session*>& sessions,
                  bool* replyOk = nullptr, size_t handlesOut = 0);
  uint32_t release();
};

// Checks and strips the reply HMACs of `sessions` from an answer.
bool checkReplies(uint32_t ordinal, Answer& a, const std::vector<Session*>& sessions, size_t handlesOut);

// SM2 encryption to a public key, 04 || x1 || y1 || C2 || C3 (through OpenSSL).
Bytes sm2Encrypt(const Bytes& pub65, const Bytes& plain);

}  // namespace simtest
