/*
 * Runs a private simulator process on a temporary state directory and works it over three kinds of
 * connection: the helper's own link, on which the Chip object sends owner commands; extra links
 * handed out as transmit functions; and the control port for the command log, fault injection and
 * power cycles. Start must succeed before any other method is called, because every method
 * dereferences the members Start creates. Most owner steps open an authorisation session with one
 * of the three fixed secrets, send one authorised command and then close the session through
 * Finish. The destructor tears the connections down and deletes the state.
 */
#include "tcmtest/sim_native.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "client.h"
#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"

namespace tcmtest {

using simtest::be16;
using simtest::be32;
using simtest::join;
using tcm::Bytes;

// Fixed 32-byte secrets of one repeated byte each, so a test can rebuild the same authorisation
// data the chip was given.
const Bytes NativeSim::kOwnerAuth(32, 0x11);
const Bytes NativeSim::kSmkAuth(32, 0x22);
const Bytes NativeSim::kKeyAuth(32, 0x33);

namespace {

constexpr uint32_t kTransmitCode = 0x222000;  // transmit at locality 0

// An SM2 storage or signing key template with authDataUsage 1.
Bytes KeyTemplate(uint16_t usage) {
  bool sms4 = usage == 0x18 || usage == 0x19;
  // Usages 0x18 and 0x19 take the first parameter form and every other usage takes the second, in
  // which 0x10 picks different scheme fields.
  Bytes parms = sms4 ? join({be32(12), be16(8), be16(1), be32(28), be32(128), be32(128), be32(16), Bytes(16, 0)})
                     : join({be32(11), be16(usage == 0x10 ? 4 : 6), be16(usage == 0x10 ? 5 : 1), be32(4), be32(256)});
  return join({be16(0x15), be16(0), be16(usage), be32(0), Bytes{1}, parms, be32(0), be32(0), be32(0)});
}

// The entity type of a session follows the handle: the SMK handle gets the SMK entity and any
// other value is treated as a loaded key's handle.
uint16_t EntityFor(uint32_t value) { return value == tcm::TCM_KH_SMK ? tcm::TCM_ET_SMK : tcm::TCM_ET_KEYHANDLE; }
// Any key that is not the SMK is assumed to have been created by CreateKey, which always gives it
// kKeyAuth.
const Bytes& SecretFor(uint32_t value) {
  return value == tcm::TCM_KH_SMK ? NativeSim::kSmkAuth : NativeSim::kKeyAuth;
}

}  // namespace

NativeSim::NativeSim() = default;

// Order matters: chip_ holds a reference to *link_, so it goes first, and every link closes before
// the simulator process stops.
NativeSim::~NativeSim() {
  chip_.reset();
  clients_.clear();
  link_.reset();
  control_.reset();
  proc_.reset();
  if (!stateDir_.empty()) {
    std::remove((stateDir_ + "/chip.state").c_str());
    rmdir(stateDir_.c_str());
  }
}

bool NativeSim::Start() {
  // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
  // string literal.
  char tmpl[] = "/tmp/vaultcore-sim-XXXXXX";
  if (!mkdtemp(tmpl)) return false;
  stateDir_ = tmpl;
  proc_ = std::make_unique<simtest::SimProcess>(stateDir_ + "/chip.state");
  if (!proc_->start()) return false;
  link_ = std::make_unique<simtest::Link>(proc_->port());
  control_ = std::make_unique<simtest::Control>(proc_->controlPort());
  chip_ = std::make_unique<simtest::Chip>(*link_);
  // Members already made before a failure stay set, and the destructor still deletes the directory
  // recorded in stateDir_.
  return link_->ok() && chip_->startup(1) == 0;
}

NativeTransmit NativeSim::Transmit() {
  // Each call opens a new connection, owned by clients_ until destruction; the returned function
  // captures a raw pointer to it, so it must not outlive this NativeSim.
  clients_.push_back(std::make_unique<simtest::Link>(proc_->port()));
  simtest::Link* link = clients_.back().get();
  return [link](const uint8_t* command, uint32_t length, uint8_t* answer, uint32_t* capacity) -> uint32_t {
    if (!command || !answer || !capacity) return tcm::TDDL_E_FAIL;
    tcmsim::IoCompletionFrame done;
    if (!link->request(kTransmitCode, Bytes(command, command + length), *capacity, done)) return tcm::TDDL_E_FAIL;
    // The caller's *capacity is passed as the answer limit, and an answer longer than it is
    // treated as a failure rather than cut short.
    if (done.status != 0 || done.output.size() > *capacity) return tcm::TDDL_E_FAIL;
    std::memcpy(answer, done.output.data(), done.output.size());
    return tcm::TDDL_SUCCESS;
  };
}

std::vector<LoggedCommand> NativeSim::Log() {
  tcmsim::ControlReplyFrame reply = control_->op(tcmsim::ControlOp::GetLog);
  std::vector<LoggedCommand> out;
  tcm::Reader r(reply.result);
  uint32_t n = 0;
  // Log layout: a count, then per entry a sequence, code, status and size-prefixed request and
  // answer; sequence and status are read but dropped.
  if (reply.status != 0 || !r.u32(n)) return out;
  for (uint32_t i = 0; i < n; ++i) {
    LoggedCommand c;
    uint32_t sequence = 0, status = 0;
    // A truncated entry ends parsing, and only the entries read so far are returned.
    if (!r.u32(sequence) || !r.u32(c.code) || !r.u32(status) || !r.sized32(c.request) || !r.sized32(c.answer)) break;
    tcm::Reader q(c.request);
    // The ordinal follows the first six header bytes; a shorter request leaves it at 0.
    q.skip(6);
    q.u32(c.ordinal);
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<uint32_t> NativeSim::LoggedOrdinals() {
  std::vector<uint32_t> out;
  for (const LoggedCommand& c : Log()) out.push_back(c.ordinal);
  return out;
}

bool NativeSim::ClearLog() { return control_->op(tcmsim::ControlOp::ClearLog).status == 0; }

bool NativeSim::SetFault(uint8_t fault, uint32_t count) {
  return control_->op(tcmsim::ControlOp::SetFault, join({Bytes{fault}, be32(count)})).status == 0;
}

bool NativeSim::PowerCycleAndStartup() {
  return control_->op(tcmsim::ControlOp::PowerCycle).status == 0 && chip_->startup(1) == 0;
}

bool NativeSim::TakeOwnership() {
  simtest::Answer ek = chip_->call(tcm::TCM_ORD_CreateEndorsementKeyPair,
                                   join({Bytes(32, 7), be32(11), be16(6), be16(1), be32(4), be32(256)}));
  // A chip whose owner was cleared keeps its endorsement key (same answer form).
  if (ek.rc != 0) ek = chip_->call(tcm::TCM_ORD_ReadPubek, Bytes(32, 7));
  // For the minimum 117-byte body, ekPub below is the 65 bytes from offset 20 up to the last 32
  // bytes.
  if (ek.rc != 0 || ek.body.size() < 16 + 4 + 65 + 32) return false;
  Bytes ekPub(ek.body.begin() + 20, ek.body.end() - 32);
  Bytes params = join({be16(5), be32(129), simtest::sm2Encrypt(ekPub, kOwnerAuth), be32(129),
                       simtest::sm2Encrypt(ekPub, kSmkAuth), KeyTemplate(0x18)});
  simtest::Session s;
  if (!chip_->apCreate(tcm::TCM_ET_NONE, 0, kOwnerAuth, s)) return false;
  bool replyOk = false;
  simtest::Answer a = chip_->authCall(tcm::TCM_ORD_TakeOwnership, {}, params, {&s}, &replyOk);
  return Finish(s, a.rc) == 0 && replyOk;
}

Bytes NativeSim::CreateKey(uint32_t parentValue, uint16_t usage) {
  simtest::Session s;
  // The session is bound to the parent with the parent's secret, so the new key is wrapped under
  // that parent.
  if (!chip_->apCreate(EntityFor(parentValue), parentValue, SecretFor(parentValue), s)) return {};
  Bytes params = join({s.encryptSecret(kKeyAuth), s.encryptSecret(Bytes(32, 0)), KeyTemplate(usage)});
  bool replyOk = false;
  simtest::Answer a = chip_->authCall(tcm::TCM_ORD_CreateWrapKey, be32(parentValue), params, {&s}, &replyOk);
  if (Finish(s, a.rc) != 0 || !replyOk) return {};
  // The whole answer body is returned as the key blob, which LoadKeyDirect can load later.
  return a.body;
}

bool NativeSim::SessionTrailer(uint32_t value, uint32_t ordinal, const Bytes& params, tdTCM_AUTH& out) {
  simtest::Session s;
  if (!chip_->apCreate(EntityFor(value), value, SecretFor(value), s)) return false;
  // The trailer starts with 4 handle bytes, then the HMAC; no apTerminate is sent here, unlike the
  // other owner steps.
  Bytes trailer = s.trailer(ordinal, params);
  std::memcpy(&out.AuthHandle, trailer.data(), 4);  // wire order, as the chip returned it
  out.Sequence = s.seq;
  std::memcpy(out.HMAC, trailer.data() + 4, sizeof out.HMAC);
  return true;
}

std::vector<uint32_t> NativeSim::LoadedKeyHandles() { return HandlesOf(tcm::TCM_RT_KEY); }

std::vector<uint32_t> NativeSim::SessionHandles() { return HandlesOf(tcm::TCM_RT_AUTH); }

std::vector<uint32_t> NativeSim::TransportHandles() { return HandlesOf(tcm::TCM_RT_TRANS); }

uint32_t NativeSim::OpenTransportDirect() {
  const Bytes info = join({be16(0x1E), be32(0), be32(10), be16(0)});
  // No authorisation session is used; the 32 bytes of 0x3C are sent as the transport secret, in
  // clear.
  simtest::Answer a =
      chip_->call(tcm::TCM_ORD_EstablishTransport, join({be32(tcm::TCM_KH_TRANSPORT), info, be32(32), Bytes(32, 0x3C)}));
  tcm::Reader r(a.body);
  uint32_t h = 0;
  return a.rc == 0 && r.u32(h) ? h : 0;
}

uint32_t NativeSim::OpenExchangeDirect() {
  simtest::Session s;
  if (!chip_->apCreate(tcm::TCM_ET_OWNER, tcm::TCM_KH_OWNER, kOwnerAuth, s)) return 0;
  // A null reply flag skips the reply check, and the session is ended whatever the command
  // answered.
  simtest::Answer a = chip_->authCall(tcm::TCM_ORD_CreateKeyExchange, {}, {}, {&s}, nullptr, 1);
  chip_->apTerminate(s);
  tcm::Reader r(a.body);
  uint32_t h = 0;
  return a.rc == 0 && r.u32(h) ? h : 0;
}

uint32_t NativeSim::ReleaseExchangeDirect(uint32_t value) {
  return chip_->call(tcm::TCM_ORD_ReleaseExchangeSession, be32(value)).rc;
}

size_t NativeSim::FreeExchangeSessions() {
  std::vector<uint32_t> opened;
  // The cap of 64 bounds the loop when the chip never refuses. If the chip allows 3 more, three
  // handles are opened, the fourth attempt returns 0, all three are released, and 3 is returned.
  for (uint32_t h; opened.size() < 64 && (h = OpenExchangeDirect()) != 0;) opened.push_back(h);
  // Release codes are ignored, so the count reports openings only.
  for (uint32_t h : opened) ReleaseExchangeDirect(h);
  return opened.size();
}

std::vector<uint32_t> NativeSim::HandlesOf(uint32_t resourceType) {
  Bytes list = chip_->getCapability(tcm::TCM_CAP_HANDLE, be32(resourceType));
  std::vector<uint32_t> out;
  tcm::Reader r(list);
  uint16_t n = 0;
  // An empty or short capability answer leaves n at 0, which gives an empty list.
  r.u16(n);
  for (uint16_t i = 0; i < n; ++i) {
    uint32_t h = 0;
    if (!r.u32(h)) break;
    out.push_back(h);
  }
  return out;
}

uint32_t NativeSim::LoadKeyDirect(const Bytes& blob) {
  simtest::Session s;
  // Only the SMK is used as parent, so the blob must have been created under the SMK.
  if (!chip_->apCreate(tcm::TCM_ET_SMK, tcm::TCM_KH_SMK, kSmkAuth, s)) return 0;
  bool replyOk = false;
  simtest::Answer a = chip_->authCall(tcm::TCM_ORD_LoadKey, be32(tcm::TCM_KH_SMK), blob, {&s}, &replyOk, 1);
  tcm::Reader r(a.body);
  uint32_t h = 0;
  return Finish(s, a.rc) == 0 && replyOk && r.u32(h) ? h : 0;
}

// Ends the session of a command that answered `rc`: the command's result, or a failure when the
// chip refused to end the session (it would stay open and use up the chip's session slots). The
// reply check before has moved the session's sequence on, as the chip did.
uint32_t NativeSim::Finish(simtest::Session& s, uint32_t rc) {
  // The session is ended before rc is looked at, so it is closed on failed commands too.
  const uint32_t terminated = chip_->apTerminate(s);
  if (rc != 0) return rc;
  return terminated == 0 ? 0 : tcm::TCS_E_FAIL;
}

uint32_t NativeSim::Sign(uint32_t value) {
  simtest::Session s;
  if (!chip_->apCreate(tcm::TCM_ET_KEYHANDLE, value, kKeyAuth, s)) return tcm::TCS_E_FAIL;
  Bytes params = join({be32(32), Bytes(32, 0x5A)});
  bool replyOk = false;
  simtest::Answer a = chip_->authCall(tcm::TCM_ORD_Sign, be32(value), params, {&s}, &replyOk);
  const uint32_t rc = Finish(s, a.rc);
  // A chip success whose reply fails its check becomes TCS_E_FAIL; any other code is passed on
  // unchanged.
  return rc == 0 && !replyOk ? tcm::TCS_E_FAIL : rc;
}

}  // namespace tcmtest
