// Internals shared by the dispatcher and the command handlers.
#pragma once

#include "engine.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"

namespace tcmsim {

using tcm::Reader;
using tcm::Writer;

// Who authorises a command session: the owner, a loaded key, or an object secret (NV area,
// counter, sealed data, operator, a new owner secret) that only type-18 sessions can use.
struct Entity {
  enum Kind { Owner, KeyHandle, Plain } kind = Plain;
  uint32_t handle = 0;
  Bytes secret;
  static Entity owner() { return Entity{Owner, 0, {}}; }
  static Entity key(uint32_t h) { return Entity{KeyHandle, h, {}}; }
  static Entity plain(const Bytes& s) { return Entity{Plain, 0, s}; }
};

struct Trailer {
  bool present = false;
  uint32_t handle = 0;
  Bytes hmac;
  bool verified = false;
  uint32_t seq = 0;  // N as the request used it
  Secret key;     // HMAC key of the command and reply authorisation
  Secret shared;  // base of the XOR pad for new secrets
};

struct Cmd {
  uint8_t locality = 0;
  uint32_t ordinal = 0;
  bool inTransport = false;
  const Row* row = nullptr;
  std::vector<uint32_t> handles;
  Bytes params;   // bytes between the handles and the trailers
  Reader in;      // reads params
  Bytes inDigest;  // SM3(BE32 ordinal || params)
  Trailer auth[2];
  int trailers = 0;
  Writer out;      // output parameters (covered by the reply digest)
  std::vector<uint32_t> handlesOut;
  bool customTrailer = false;  // the handler wrote the whole trailer part itself
  Bytes rawTrailer;
  bool forceTagC4 = false;
};

using Handler = uint32_t (*)(Engine&, Cmd&);

enum RowFlags : uint32_t {
  kNone = 0,
  kNoStartup = 1,      // runs before Startup
  kNeedsEnabled = 2,   // refused while disabled or deactivated
  kTransportAuth = 4,  // the trailer belongs to a transport session (handler does it all)
  kNotWrappable = 8,   // cannot travel inside ExecuteTransport
  kHandleInDigest = 16,  // the handle is part of the parameter digest
};

struct Row {
  uint32_t ordinal;
  const char* name;
  uint8_t handlesIn;
  uint8_t handlesOut;
  uint8_t maxSessions;
  uint32_t flags;
  Handler handler;
};

const Row* commandTable(size_t& count);

// Session verification: call before any change; returns 0 or the failure code.
uint32_t authorize(Engine& e, Cmd& c, int slot, const Entity& who, bool required);
// XOR pad for a new secret sent under the session in `slot` (SM3(shared || BE32 N)).
bool newSecretPad(Engine& e, Cmd& c, int slot, Bytes& pad);
// Decrypts a 32-byte encrypted secret with the session's pad; without a session, the bytes as
// they came.
Secret decryptNewSecret(Engine& e, Cmd& c, int slot, const Bytes& enc);

// Transport commands (engine.cpp).
uint32_t cmdEstablishTransport(Engine& e, Cmd& c);
uint32_t cmdExecuteTransport(Engine& e, Cmd& c);
uint32_t cmdReleaseTransport(Engine& e, Cmd& c);

inline Bytes be32(uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes cat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
  return out;
}
inline Bytes answerHeader(uint32_t rc) {
  Writer w;
  w.u16(tcm::TCM_TAG_RSP_COMMAND).u32(10).u32(rc);
  return w.take();
}

}  // namespace tcmsim
