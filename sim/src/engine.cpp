// The dispatcher: framing checks, the command table, sessions and their HMACs, transport
// sessions, and the state file.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "engine_impl.h"

namespace tcmsim {

using namespace tcm;

// Starts from a fresh permanent state and a powered-up volatile state. Nothing is read from path_
// until open() is called.
Engine::Engine(std::string statePath) : path_(std::move(statePath)) {
  perm = freshState();
  powerCycle();
}

// Replacing the volatile state drops loaded keys and sessions. Each PCR is set to 32 zero bytes,
// and the tick count restarts from zero under a new nonce.
void Engine::powerCycle() {
  vol = VolatileState();
  for (auto& p : vol.pcr) p.assign(32, 0);
  vol.tickNonce = crypto::random(32);
  vol.powerOn = std::chrono::steady_clock::now();
}

// An empty path means there is no state file. A missing file (ENOENT) is created from a fresh
// state. Any other read error, or a file that parseState rejects, fails with a message in error.
bool Engine::open(std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (path_.empty()) return true;
  std::ifstream in(path_, std::ios::binary);
  if (!in) {
    if (errno != ENOENT) {
      error = "cannot read state file " + path_ + ": " + std::strerror(errno);
      return false;
    }
    perm = freshState();
    return persist(error);
  }
  Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string why;
  if (!parseState(file, perm, why)) {
    error = "refusing state file " + path_ + ": " + why;
    return false;
  }
  return true;
}

bool Engine::resetToFresh(std::string& error) {
  std::lock_guard<std::mutex> lock(mu_);
  perm = freshState();
  powerCycle();
  return persist(error);
}

// Temporary file, fsync, rename, fsync of the folder.
bool Engine::persist(std::string& error) {
  // Cleared before writing, so a failed write is not retried by execute until a later command
  // marks the state dirty again.
  permDirty = false;
  if (path_.empty()) return true;
  Bytes image = serializeState(perm);
  std::string tmp = path_ + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    error = "cannot write " + tmp + ": " + std::strerror(errno);
    return false;
  }
  size_t done = 0;
  // Interrupted writes are retried, and any other non-positive count is an error.
  while (done < image.size()) {
    ssize_t n = ::write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = "cannot write " + tmp + ": " + std::strerror(errno);
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  secureWipe(image.data(), image.size());
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    error = "cannot flush " + tmp + ": " + std::strerror(errno);
    return false;
  }
  // rename replaces the old file in one step, so the file holds either the old image or the new
  // one.
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    error = "cannot rename " + tmp + ": " + std::strerror(errno);
    return false;
  }
  // The folder is taken from the path: "a/b/state" gives "a/b/" and a bare "state" gives ".". Its
  // fsync makes the rename durable, and failing to open the folder is not treated as an error.
  std::string dir = path_.find('/') == std::string::npos ? "." : path_.substr(0, path_.rfind('/') + 1);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

uint32_t Engine::newHandle(uint8_t kind) {
  // kind in the top byte (never 0x40 or above, so never a fixed handle and never with the top
  // bit); the low byte keeps bit 0x80 clear.
  for (;;) {
    uint32_t n = vol.nextHandle++;
    // Counter bits 0-6 stay in the low byte, and bits 7-22 move up one place into bits 8-23, so
    // bit 7 stays clear. With kind 0x0C, n = 0x123 gives 0x0C000223 and n = 0x80 gives 0x0C000100.
    uint32_t h = (uint32_t(kind & 0x3F) << 24) | ((n << 1) & 0x00FFFF00) | (n & 0x7F);
    // Zero and any handle still in use are skipped, so the loop keeps counting until it finds a
    // free value.
    if (h == 0 || vol.keys.count(h) || vol.sessions.count(h) || vol.transports.count(h) || vol.exchanges.count(h))
      continue;
    return h;
  }
}

uint64_t Engine::tickCount() const {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - vol.powerOn).count());
}

// The ticks structure is the tag, the 64-bit microsecond count since powerOn, a 16-bit 1 and this
// power cycle's nonce.
Bytes Engine::currentTicks() {
  Writer w;
  w.u16(TCM_TAG_CURRENT_TICKS).u64(tickCount()).u16(1).bytes(vol.tickNonce);
  return w.take();
}

Key* Engine::findKey(uint32_t handle) {
  // The SMK handle resolves only while an owner exists.
  if (handle == TCM_KH_SMK) return perm.hasOwner ? &perm.smk : nullptr;
  auto it = vol.keys.find(handle);
  return it == vol.keys.end() ? nullptr : &it->second;
}

const Row* Engine::findRow(uint32_t ordinal) const {
  size_t n = 0;
  const Row* t = commandTable(n);
  for (size_t i = 0; i < n; ++i)
    if (t[i].ordinal == ordinal) return &t[i];
  return nullptr;
}

// The mutex covers both the command and the state write, so commands never interleave. A failed
// write is only logged, and the answer still goes out.
Bytes Engine::execute(uint8_t locality, const Bytes& command) {
  std::lock_guard<std::mutex> lock(mu_);
  Bytes answer = run(locality, command, false);
  if (permDirty) {
    std::string error;
    if (!persist(error)) std::fprintf(stderr, "tcmsim: %s\n", error.c_str());
  }
  return answer;
}

namespace {

bool parseTrailers(Reader& r, Cmd& c) {
  // Each trailer is a 32-bit session handle followed by a 32-byte HMAC. Running short fails the
  // whole command.
  for (int i = 0; i < c.trailers; ++i) {
    Trailer t;
    t.present = true;
    if (!r.u32(t.handle) || !r.bytes(t.hmac, 32)) return false;
    // Two-session commands given one trailer carry their second session.
    int slot = (c.row->maxSessions == 2 && c.trailers == 1) ? 1 : i;
    c.auth[slot] = std::move(t);
  }
  return true;
}

// The answer is tag || size || return code 0 || handles || parameters || trailers. Size is the 10
// header bytes plus the body, and the tag follows the number of trailers: zero, one or two.
Bytes finishAnswer(Cmd& c) {
  Bytes outParams = c.out.data();
  Writer body;
  for (uint32_t h : c.handlesOut) body.u32(h);
  body.bytes(outParams);
  int sessionsOut = 0;
  // A handler's own trailer is written raw and counted in 32-byte HMACs.
  if (c.customTrailer) {
    body.bytes(c.rawTrailer);
    sessionsOut = static_cast<int>(c.rawTrailer.size() / 32);
  } else if (c.ordinal != TCM_ORD_APTerminate) {
    for (Trailer& t : c.auth) {
      if (!t.present) continue;
      ++sessionsOut;
      body.bytes(t.hmac);  // already the reply HMAC (see below)
    }
  }
  uint16_t tag = sessionsOut == 0 ? TCM_TAG_RSP_COMMAND
                 : sessionsOut == 1 ? TCM_TAG_RSP_AUTH1_COMMAND
                                    : TCM_TAG_RSP_AUTH2_COMMAND;
  if (c.forceTagC4) tag = TCM_TAG_RSP_COMMAND;
  Writer w;
  w.u16(tag).u32(static_cast<uint32_t>(10 + body.size())).u32(0).bytes(body.data());
  return w.take();
}

}  // namespace

Bytes Engine::run(uint8_t locality, const Bytes& command, bool inTransport) {
  Reader r(command);
  uint16_t tag = 0;
  uint32_t size = 0, ordinal = 0;
  // The checks run in order: header and exact size, tag range, known ordinal, wrappability inside
  // a transport, startup, then the enabled and activated state.
  if (!r.u16(tag) || !r.u32(size) || !r.u32(ordinal)) return answerHeader(TCM_BAD_PARAM_SIZE);
  if (size != command.size()) return answerHeader(TCM_BAD_PARAM_SIZE);
  if (tag < TCM_TAG_RQU_COMMAND || tag > TCM_TAG_RQU_AUTH2_COMMAND) return answerHeader(TCM_BADTAG);
  const Row* row = findRow(ordinal);
  if (!row) return answerHeader(TCM_BAD_ORDINAL);
  if (inTransport && (row->flags & kNotWrappable)) return answerHeader(TCM_NO_WRAP_TRANSPORT);  // no wrap
  if (!vol.started && !(row->flags & kNoStartup)) return answerHeader(TCM_INVALID_POSTINIT);
  if ((row->flags & kNeedsEnabled) &&
      (perm.flags[TCM_PF_DISABLE] || perm.flags[TCM_PF_DEACTIVATED] || vol.flags[TCM_SF_DEACTIVATED]))
    return answerHeader(perm.flags[TCM_PF_DISABLE] ? TCM_DISABLED : TCM_DEACTIVATED);

  Cmd c;
  c.locality = locality;
  c.ordinal = ordinal;
  c.inTransport = inTransport;
  c.row = row;
  // Tags are consecutive, so the tag minus the plain request tag is the trailer count; the AUTH2
  // tag gives 2.
  c.trailers = tag - TCM_TAG_RQU_COMMAND;
  if (c.trailers > row->maxSessions) return answerHeader(TCM_BADTAG);
  size_t trailerBytes = size_t(c.trailers) * kTcmRequestTrailer;
  // Handles and trailers must both fit before anything is read, which is why the handle reads
  // below are not checked.
  if (r.remaining() < trailerBytes + 4u * row->handlesIn) return answerHeader(TCM_BAD_PARAM_SIZE);
  Reader body;
  r.sub(body, r.remaining() - trailerBytes);
  for (int i = 0; i < row->handlesIn; ++i) {
    uint32_t h = 0;
    body.u32(h);
    c.handles.push_back(h);
  }
  body.bytes(c.params, body.remaining());
  if (!parseTrailers(r, c)) return answerHeader(TCM_BAD_PARAM_SIZE);
  c.in = Reader(c.params);
  Bytes ord = be32(ordinal);
  Bytes digested;
  // inDigest is SM3(BE32 ordinal || handles || parameters), with the handles included only for
  // kHandleInDigest rows. authorize checks trailer HMACs against it.
  if (row->flags & kHandleInDigest)
    for (uint32_t h : c.handles) {
      Bytes hb = be32(h);
      digested.insert(digested.end(), hb.begin(), hb.end());
    }
  digested.insert(digested.end(), c.params.begin(), c.params.end());
  c.inDigest = crypto::sm3({&ord, &digested});

  // A failed command leaves the session counters as they were.
  uint32_t rc = row->handler(*this, c);
  if (rc != TCM_SUCCESS) return answerHeader(rc);
  // kTransportAuth rows produce their own trailers, so the generic checks and reply HMACs are
  // skipped for them.
  if (!(row->flags & kTransportAuth)) {
    // A trailer that is present but was left unverified by the handler fails the command, with
    // AUTHFAIL for slot 0 and AUTH2FAIL for slot 1.
    for (int i = 0; i < 2; ++i)
      if (c.auth[i].present && !c.auth[i].verified) return answerHeader(i == 0 ? TCM_AUTHFAIL : TCM_AUTH2FAIL);
    // Reply HMACs: HMAC(K, SM3(BE32 0 || BE32 ordinal || outputs) || BE32(N + 1)); the session
    // then expects N + 1.
    if (ordinal != TCM_ORD_APTerminate) {
      Bytes zero = be32(0), outParams = c.out.data();
      Bytes outDigest = crypto::sm3({&zero, &ord, &outParams});
      for (Trailer& t : c.auth) {
        if (!t.present) continue;
        // Sessions checked through authorizeWithSecret answer with their held sequence in
        // little-endian form and do not advance.
        if (t.sequenceAsHeld) {
          Bytes held = le32(t.seq);
          t.hmac = crypto::hmacSm3(t.key.bytes(), cat({&outDigest, &held}));
          continue;
        }
        // A session the command itself ended (OwnerClear, ...) still answers with N + 1.
        auto it = vol.sessions.find(t.handle);
        // t.seq is the value authorize read. A session at 7 therefore answers with 8 and then
        // expects 8, provided it still exists.
        if (it != vol.sessions.end()) it->second.seq = t.seq + 1;
        Bytes seq = be32(t.seq + 1);
        t.hmac = crypto::hmacSm3(t.key.bytes(), cat({&outDigest, &seq}));
      }
    }
  }
  if (!c.out.ok()) return answerHeader(TCM_SIZE);
  auditEvent(*this, c);
  return finishAnswer(c);
}

// ---- authorisation sessions ------------------------------------------------------------------------

uint32_t authorize(Engine& e, Cmd& c, int slot, const Entity& who, bool required) {
  // An absent trailer passes only when authorisation is not required. An unbound session
  // (TCM_ET_NONE) keys the HMAC with the entity's secret. A bound session must match the entity
  // and uses its shared secret. The expected value is HMAC(key, inDigest || BE32 seq), and on
  // success the trailer keeps seq, key and shared for the reply.
  Trailer& t = c.auth[slot];
  // Slot 1 reports AUTH2FAIL only when slot 0 is also in use.
  uint32_t fail = (slot == 1 && c.auth[0].present) ? TCM_AUTH2FAIL : TCM_AUTHFAIL;
  if (!t.present) return required ? TCM_AUTHFAIL : TCM_SUCCESS;
  auto it = e.vol.sessions.find(t.handle);
  if (it == e.vol.sessions.end()) return TCM_INVALID_AUTHHANDLE;
  AuthSession& s = it->second;
  Bytes entitySecret;
  if (who.kind == Entity::Owner) {
    if (!e.perm.hasOwner) return fail;
    entitySecret = e.perm.ownerAuth.bytes();
  } else if (who.kind == Entity::KeyHandle) {
    Key* k = e.findKey(who.handle);
    if (!k) return TCM_INVALID_KEYHANDLE;
    entitySecret = k->usageAuth.bytes();
  } else {
    entitySecret = who.secret;
  }
  Secret key, shared;
  if (s.entityType == TCM_ET_NONE) {
    key = Secret(entitySecret);
    shared = Secret(crypto::hmacSm3(entitySecret, cat({&s.callerNonce, &s.tcmNonce})));
  } else {
    bool match = (s.entityType == TCM_ET_OWNER && who.kind == Entity::Owner) ||
                 ((s.entityType == TCM_ET_KEYHANDLE || s.entityType == TCM_ET_SMK) && who.kind == Entity::KeyHandle &&
                  s.entityValue == who.handle);
    if (!match) return fail;
    key = s.shared;
    shared = s.shared;
  }
  Bytes seq = be32(s.seq);
  Bytes expect = crypto::hmacSm3(key.bytes(), cat({&c.inDigest, &seq}));
  secureWipe(entitySecret.data(), entitySecret.size());
  if (!crypto::equalConstTime(expect, t.hmac)) return fail;
  t.verified = true;
  t.seq = s.seq;
  t.key = std::move(key);
  t.shared = std::move(shared);
  return TCM_SUCCESS;
}

// Accepts only unbound sessions. The sequence enters the HMAC in little-endian form, and
// sequenceAsHeld makes run reply with that same value without advancing the session.
uint32_t authorizeWithSecret(Engine& e, Cmd& c, int slot, const Bytes& secret) {
  Trailer& t = c.auth[slot];
  const uint32_t fail = (slot == 1 && c.auth[0].present) ? TCM_AUTH2FAIL : TCM_AUTHFAIL;
  if (!t.present) return fail;
  auto it = e.vol.sessions.find(t.handle);
  if (it == e.vol.sessions.end()) return TCM_INVALID_AUTHHANDLE;
  const AuthSession& s = it->second;
  if (s.entityType != TCM_ET_NONE) return fail;
  Bytes held = le32(s.seq);
  Bytes expect = crypto::hmacSm3(secret, cat({&c.inDigest, &held}));
  if (!crypto::equalConstTime(expect, t.hmac)) return fail;
  t.verified = true;
  t.seq = s.seq;
  t.key = Secret(secret);
  t.shared = Secret(crypto::hmacSm3(secret, cat({&s.callerNonce, &s.tcmNonce})));
  t.sequenceAsHeld = true;
  return TCM_SUCCESS;
}

// pad = SM3(shared || BE32 seq), using the session's sequence as it stands; run advances it only
// after the handler returns. Returns false when the trailer is absent or unverified.
bool newSecretPad(Engine& e, Cmd& c, int slot, Bytes& pad) {
  Trailer& t = c.auth[slot];
  if (!t.present || !t.verified) return false;
  auto it = e.vol.sessions.find(t.handle);
  if (it == e.vol.sessions.end()) return false;
  Bytes seq = be32(it->second.seq);
  pad = crypto::sm3({&t.shared.bytes(), &seq});
  return true;
}

Secret decryptNewSecret(Engine& e, Cmd& c, int slot, const Bytes& enc) {
  Bytes out = enc, pad;
  if (newSecretPad(e, c, slot, pad)) crypto::xorInto(out, pad);
  return Secret(std::move(out));
}

// ---- transport sessions --------------------------------------------------------------------------

uint32_t cmdEstablishTransport(Engine& e, Cmd& c) {
  uint16_t pubTag = 0, scheme = 0;
  uint32_t attributes = 0, alg = 0;
  Bytes secretIn;
  if (!c.in.u16(pubTag) || !c.in.u32(attributes) || !c.in.u32(alg) || !c.in.u16(scheme) ||
      !c.in.sized32(secretIn) || !c.in.empty())
    return TCM_BAD_PARAMETER;
  if (pubTag != TCM_TAG_TRANSPORT_PUBLIC) return TCM_BAD_PARAMETER;
  if (e.vol.transports.size() >= Engine::kMaxSessions) return TCM_RESOURCES;
  uint32_t keyHandle = c.handles[0];
  Secret secret;
  // With TCM_KH_TRANSPORT, the 32-byte secret arrives in clear and no trailer may be sent.
  // Otherwise it is SM2-decrypted with a storage or bind key, and the plaintext must be exactly
  // the transport-auth tag plus 32 bytes.
  if (keyHandle == TCM_KH_TRANSPORT) {
    if (c.auth[0].present) return TCM_BAD_PARAMETER;
    if (secretIn.size() != 32) return TCM_BAD_PARAM_SIZE;
    secret = Secret(secretIn);
  } else {
    Key* k = e.findKey(keyHandle);
    if (!k) return TCM_INVALID_KEYHANDLE;
    if (!k->isSm2() || (k->blob.usage != TCM_KEY_STORAGE && k->blob.usage != TCM_KEY_BIND))
      return TCM_INVALID_KEYUSAGE;
    if (uint32_t rc = authorize(e, c, 0, Entity::key(keyHandle), k->blob.authDataUsage != TCM_AUTH_NEVER)) return rc;
    Bytes plain;
    if (!crypto::sm2Decrypt(k->priv.bytes(), k->blob.pub, secretIn, plain)) return TCM_DECRYPT_ERROR;
    Secret p(std::move(plain));
    Reader pr(p.bytes());
    uint16_t stag = 0;
    Bytes s;
    if (!pr.u16(stag) || stag != TCM_TAG_TRANSPORT_AUTH || !pr.bytes(s, 32) || !pr.empty()) return TCM_BAD_PARAMETER;
    secret = Secret(std::move(s));
  }
  TransportSession t;
  t.handle = e.newHandle(0x0C);
  t.secret = std::move(secret);
  t.attributes = attributes;
  // The first sequence number is 4 random bytes, and it is returned along with the locality and
  // the current ticks.
  Bytes r4 = crypto::random(4);
  Reader(r4).u32(t.seq);
  c.handlesOut.push_back(t.handle);
  c.out.u32(c.locality).bytes(e.currentTicks()).u32(t.seq);
  e.vol.transports[t.handle] = std::move(t);
  return TCM_SUCCESS;
}

namespace {
// The keystream is KDF(BE32 seq || label || secret, n). The labels "in" and "out" keep the two
// directions apart under the same sequence.
Bytes transportKeystream(const Secret& s, uint32_t seq, const char* label, size_t n) {
  Bytes z = be32(seq);
  z.insert(z.end(), label, label + std::strlen(label));
  z.insert(z.end(), s.bytes().begin(), s.bytes().end());
  Bytes ks = crypto::kdf(z, n);
  secureWipe(z.data(), z.size());
  return ks;
}
}  // namespace

uint32_t cmdExecuteTransport(Engine& e, Cmd& c) {
  Bytes wrapped;
  if (!c.in.sized32(wrapped) || !c.in.empty()) return TCM_BAD_PARAMETER;
  if (!c.auth[0].present) return TCM_AUTHFAIL;
  auto it = e.vol.transports.find(c.auth[0].handle);
  if (it == e.vol.transports.end()) return TCM_INVALID_AUTHHANDLE;
  TransportSession& ts = it->second;

  // The wrapped command: header, [entity type], handles, parameters, trailers.
  Reader wr(wrapped);
  uint16_t wtag = 0;
  uint32_t wsize = 0, word = 0;
  if (!wr.u16(wtag) || !wr.u32(wsize) || !wr.u32(word) || wsize != wrapped.size()) return TCM_BAD_PARAM_SIZE;
  if (wtag < TCM_TAG_RQU_COMMAND || wtag > TCM_TAG_RQU_AUTH2_COMMAND) return TCM_BADTAG;
  const Row* row = e.findRow(word);
  if (!row) return TCM_BAD_ORDINAL;
  if (row->flags & kNotWrappable) return TCM_NO_WRAP_TRANSPORT;
  // A wrapped APCreate carries its entity type and value in front, in clear, like handles.
  size_t prefix = 10 + (word == TCM_ORD_APCreate ? 2 + 4 : 4u * row->handlesIn);
  size_t trailers = size_t(wtag - TCM_TAG_RQU_COMMAND) * kTcmRequestTrailer;
  if (wrapped.size() < prefix + trailers) return TCM_BAD_PARAM_SIZE;
  size_t paramLen = wrapped.size() - prefix - trailers;
  Bytes params(wrapped.begin() + long(prefix), wrapped.begin() + long(prefix + paramLen));
  // APCreate has only its first 32 parameter bytes decrypted and digested; other commands cover
  // all parameters.
  size_t covered = word == TCM_ORD_APCreate ? std::min<size_t>(32, paramLen) : paramLen;
  bool encrypting = ts.attributes & TCM_TRANSPORT_ENCRYPT;
  if (encrypting && covered) crypto::xorInto(params, transportKeystream(ts.secret, ts.seq, "in", covered));

  Bytes ordBytes = be32(word), covParams(params.begin(), params.begin() + long(covered));
  Bytes dIn = crypto::sm3({&ordBytes, &covParams});
  Bytes execOrd = be32(TCM_ORD_ExecuteTransport), wIn = be32(static_cast<uint32_t>(wrapped.size()));
  Bytes q = be32(ts.seq);
  Bytes inner = crypto::sm3({&execOrd, &wIn, &dIn});
  // Expected HMAC(secret, SM3(BE32 ExecuteTransport || BE32 wrapped size || SM3(ordinal ||
  // covered)) || BE32 seq). A mismatch stops before the inner command runs and leaves the sequence
  // unchanged.
  if (!crypto::equalConstTime(crypto::hmacSm3(ts.secret.bytes(), cat({&inner, &q})), c.auth[0].hmac))
    return TCM_AUTHFAIL;

  // Run the plain command; the sequence number advances whatever its result.
  Bytes plainCmd(wrapped.begin(), wrapped.begin() + long(prefix));
  // The inner command is the clear prefix, the decrypted parameters and the untouched trailers.
  plainCmd.insert(plainCmd.end(), params.begin(), params.end());
  plainCmd.insert(plainCmd.end(), wrapped.end() - long(trailers), wrapped.end());
  uint32_t handle = ts.handle;
  Bytes answer = e.run(c.locality, plainCmd, true);
  // The session is looked up again by handle because the inner command ran against the same
  // transport table. If the session is gone, the result is TCM_FAIL.
  auto again = e.vol.transports.find(handle);
  if (again == e.vol.transports.end()) return TCM_FAIL;
  TransportSession& t2 = again->second;
  t2.seq += 1;
  Bytes q2 = be32(t2.seq);

  Reader ar(answer);
  uint16_t atag = 0;
  uint32_t asize = 0, arc = 0;
  ar.u16(atag);
  ar.u32(asize);
  ar.u32(arc);
  Bytes dOut;
  Bytes zero = be32(0);
  if (arc == TCM_SUCCESS) {
    // The handles a transport splits off the wrapped answer: those of key loads, sessions and
    // saved contexts. CreateKeyExchange's exchange session handle stays in the wrapped output,
    // covered by its digest and its encryption like the parameters behind it.
    size_t hOut = word == TCM_ORD_CreateKeyExchange ? 0 : 4u * row->handlesOut;
    // Trailer bytes to strip, counted from the inner answer tag; APTerminate answers carry none.
    size_t sess = word == TCM_ORD_APTerminate ? 0 : size_t(atag - TCM_TAG_RSP_COMMAND) * kTcmAnswerTrailer;
    if (answer.size() < 10 + hOut + sess) return TCM_FAIL;
    size_t from = 10 + hOut, len = answer.size() - from - sess;
    Bytes output(answer.begin() + long(from), answer.begin() + long(from + len));
    // Digested before encryption, over the clear output.
    dOut = crypto::sm3({&zero, &ordBytes, &output});
    // Encrypted in place with the "out" keystream under the already advanced sequence.
    if (encrypting && len) {
      Bytes ks = transportKeystream(t2.secret, t2.seq, "out", len);
      for (size_t i = 0; i < len; ++i) answer[from + i] ^= ks[i];
    }
  } else {
    Bytes rcb = be32(arc);
    dOut = crypto::sm3({&rcb, &ordBytes});
  }
  uint64_t ticks = e.tickCount();
  Writer tw;
  tw.u64(ticks);
  Bytes execZero = be32(0), loc = be32(c.locality), wOut = be32(static_cast<uint32_t>(answer.size()));
  // Binds the locality, the ticks also sent in the answer, the wrapped answer's length and dOut.
  // The HMAC uses the advanced sequence, which the session now expects next.
  Bytes replyDigest = crypto::sm3({&execZero, &execOrd, &loc, &tw.data(), &wOut, &dOut});
  c.out.u32(c.locality).u64(ticks).sized32(answer);
  c.customTrailer = true;
  c.rawTrailer = crypto::hmacSm3(t2.secret.bytes(), cat({&replyDigest, &q2}));
  return TCM_SUCCESS;
}

// Authorised by HMAC(secret, SM3(BE32 ordinal) || BE32 seq). The reply HMAC uses seq + 1, and the
// session is erased only after ts has served the reply.
uint32_t cmdReleaseTransport(Engine& e, Cmd& c) {
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  if (!c.auth[0].present) return TCM_INVALID_AUTHHANDLE;
  auto it = e.vol.transports.find(c.auth[0].handle);
  if (it == e.vol.transports.end()) return TCM_INVALID_AUTHHANDLE;
  TransportSession& ts = it->second;
  Bytes ord = be32(TCM_ORD_ReleaseTransport), q = be32(ts.seq);
  Bytes digest = crypto::sm3(ord);
  if (!crypto::equalConstTime(crypto::hmacSm3(ts.secret.bytes(), cat({&digest, &q})), c.auth[0].hmac))
    return TCM_AUTHFAIL;
  Bytes ticks = e.currentTicks();
  Bytes zero = be32(0), loc = be32(c.locality), q2 = be32(ts.seq + 1);
  Bytes replyDigest = crypto::sm3({&zero, &ord, &loc, &ticks});
  c.out.u32(c.locality).bytes(ticks);
  c.customTrailer = true;
  c.rawTrailer = crypto::hmacSm3(ts.secret.bytes(), cat({&replyDigest, &q2}));
  c.forceTagC4 = true;
  e.vol.transports.erase(it);
  return TCM_SUCCESS;
}

}  // namespace tcmsim
