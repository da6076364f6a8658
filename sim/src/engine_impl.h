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
  bool sequenceAsHeld = false;  // keyed with a secret over N as the caller holds it (authorizeWithSecret)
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
// The form of authorisation that is keyed with a secret itself instead of a session key: the
// session is unbound (TCM_ET_NONE), its command HMAC is HMAC(secret, inDigest || N) and its reply
// HMAC HMAC(secret, outDigest || N), with N the session's sequence number in the byte order the
// caller's record holds it (least significant byte first), unchanged by the command: the
// session's number does not move on. The operator's SetTempDeactivated uses it.
uint32_t authorizeWithSecret(Engine& e, Cmd& c, int slot, const Bytes& secret);
// XOR pad for a new secret sent under the session in `slot` (SM3(shared || BE32 N)).
bool newSecretPad(Engine& e, Cmd& c, int slot, Bytes& pad);
// Decrypts a 32-byte encrypted secret with the session's pad; without a session, the bytes as
// they came.
Secret decryptNewSecret(Engine& e, Cmd& c, int slot, const Bytes& enc);

// ---- helpers shared by the command files (commands.cpp) ---------------------------------------------

struct PcrInfo {
  uint16_t tag = tcm::TCM_TAG_PCR_INFO;
  uint8_t localityAtCreation = 1, localityAtRelease = 1;
  Bytes creationSelection, releaseSelection;
  Bytes digestAtCreation, digestAtRelease;
};
bool readSelection(Reader& r, Bytes& sel);  // u16 size (at most 3) || selection
bool parsePcrInfo(const Bytes& b, PcrInfo& p);
Bytes writePcrInfo(const PcrInfo& p);
Bytes pcrComposite(Engine& e, const Bytes& sel);
Bytes compositeDigest(Engine& e, const Bytes& sel);

// The private part of a key blob, opened: kind (1 SM2, 0 SMS4), secrets, binding digest, value.
struct PrivatePart {
  uint8_t kind = 0;
  Secret usageAuth, migrationAuth;
  Bytes digest;
  Secret secret;
};
bool parsePrivate(const Bytes& plain, PrivatePart& out);
Bytes publicDigest(const KeyBlob& b);
Secret migrationProof(Engine& e);
uint32_t checkTemplate(const KeyBlob& t);
Bytes wrapPrivate(const Key& parent, const Key& k);
bool unwrapPrivate(const Key& parent, const KeyBlob& blob, Key& k);
bool generateSecret(Key& k);
// A loaded storage key (or the storage master key); rc says why not.
Key* storageParent(Engine& e, uint32_t handle, uint32_t& rc);
// Key use: its session in `slot` (unless the key never asks for one) and its PCR binding.
uint32_t useKey(Engine& e, Cmd& c, int slot, uint32_t handle, Key*& k);
uint32_t addKey(Engine& e, Key&& k, uint32_t preferred, uint32_t& handle);
uint32_t decryptWithEk(Engine& e, const Bytes& enc, Secret& out);

// Handlers of the other command files.
uint32_t cmdCertifyKey(Engine& e, Cmd& c);
uint32_t cmdCertifyKey2(Engine& e, Cmd& c);
uint32_t cmdQuote(Engine& e, Cmd& c);
uint32_t cmdQuote2(Engine& e, Cmd& c);
uint32_t cmdTickStampBlob(Engine& e, Cmd& c);
uint32_t cmdGetAuditDigest(Engine& e, Cmd& c);
uint32_t cmdGetAuditDigestSigned(Engine& e, Cmd& c);
uint32_t cmdSetOrdinalAuditStatus(Engine& e, Cmd& c);
void auditEvent(Engine& e, const Cmd& c);  // called by the dispatcher after a successful command
uint32_t cmdAuthorizeMigrationKey(Engine& e, Cmd& c);
uint32_t cmdCreateMigrationBlob(Engine& e, Cmd& c);
uint32_t cmdConvertMigrationBlob(Engine& e, Cmd& c);
uint32_t cmdCreateKeyExchange(Engine& e, Cmd& c);
uint32_t cmdGetKeyExchange(Engine& e, Cmd& c);
uint32_t cmdReleaseExchangeSession(Engine& e, Cmd& c);
uint32_t cmdMakeIdentity(Engine& e, Cmd& c);
uint32_t cmdActivateIdentity(Engine& e, Cmd& c);
uint32_t cmdActivatePEKCert(Engine& e, Cmd& c);
uint32_t cmdActivatePEK(Engine& e, Cmd& c);

// Transport commands (engine.cpp).
uint32_t cmdEstablishTransport(Engine& e, Cmd& c);
uint32_t cmdExecuteTransport(Engine& e, Cmd& c);
uint32_t cmdReleaseTransport(Engine& e, Cmd& c);

inline Bytes be32(uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
inline Bytes le32(uint32_t v) { return Bytes{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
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
