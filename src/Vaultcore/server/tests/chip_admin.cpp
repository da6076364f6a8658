/*
 * Test-side helpers that talk to the chip directly through the driver's transmit entry, apart from
 * the core service. Call frames one command and splits the answer. ApCreate opens an authorisation
 * session and fills a Session from the reply. The ChipAdmin methods then build commands whose
 * trailer is the session handle plus an HMAC from that Session, and they close their sessions
 * after use. Key blobs are plain byte vectors, cut apart by SplitKey and the helpers around it.
 */
#include "chip_admin.h"

#include <cstring>
#include <initializer_list>
#include <vector>

#include "crypto.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"

namespace vctest {

namespace crypto = tcmsim::crypto;

const Bytes ChipAdmin::kOwnerAuth(32, 0x11);
const Bytes ChipAdmin::kSmkAuth(32, 0x22);

// Big-endian encoders: Be32(0x01020304) gives 01 02 03 04; Join concatenates its parts in order.
Bytes Be32(uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes Be16(uint16_t v) { return Bytes{uint8_t(v >> 8), uint8_t(v)}; }
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Assigning a fresh Session clears handle, nonces and seq, so a reused object carries nothing from
// before.
Bytes Session::Begin(uint16_t entityType, const Bytes& entitySecret) {
  *this = Session();
  type = entityType;
  secret = entitySecret;
  callerNonce = crypto::random(32);
  // For entity type 18 the opening HMAC is keyed with 32 zero bytes, otherwise with the entity
  // secret, and it covers the APCreate ordinal and the caller nonce.
  const Bytes zeroOr = type == 18 ? Bytes(32, 0) : secret;
  return crypto::hmacSm3(zeroOr, Join({Be32(tcm::TCM_ORD_APCreate), callerNonce}));
}
// The shared secret needs both nonces, so it can be computed only after the chip's answer has
// filled tcmNonce.
Bytes Session::Shared() const { return crypto::hmacSm3(secret, Join({callerNonce, tcmNonce})); }
Bytes Session::Key() const { return type == 18 ? secret : Shared(); }
// The HMAC covers SM3(ordinal || params) followed by the current seq, so seq must be kept in step
// with each command and reply.
Bytes Session::Hmac(uint32_t ordinal, const Bytes& params) const {
  return crypto::hmacSm3(Key(), Join({crypto::sm3(Join({Be32(ordinal), params})), Be32(seq)}));
}
// What Call appends after the body: the 4-byte handle, then the 32-byte HMAC.
Bytes Session::Trailer(uint32_t ordinal, const Bytes& params) const { return Join({Be32(handle), Hmac(ordinal, params)}); }
// The handle's big-endian bytes are copied into AuthHandle so its memory matches wire order, while
// Sequence stays a host number.
tdTCM_AUTH Session::Auth(uint32_t ordinal, const Bytes& params) const {
  tdTCM_AUTH a{};
  Bytes h = Be32(handle), mac = Hmac(ordinal, params);
  std::memcpy(&a.AuthHandle, h.data(), 4);
  a.Sequence = seq;
  std::memcpy(a.HMAC, mac.data(), 32);
  return a;
}
// The pad is one SM3 digest of shared secret and seq, so only the first 32 bytes are masked; bytes
// beyond that are left as they are.
Bytes Session::EncryptSecret(const Bytes& s) const {
  Bytes pad = crypto::sm3(Join({Shared(), Be32(seq)}));
  Bytes out = s;
  for (size_t i = 0; i < out.size() && i < pad.size(); ++i) out[i] ^= pad[i];
  return out;
}
// seq moves on first, so the reply HMAC is checked against seq + 1; the digest is built with a
// return code of 0 before the ordinal and outputs.
bool Session::CheckReply(uint32_t ordinal, const Bytes& outputs, const Bytes& hmac) {
  seq += 1;
  Bytes digest = crypto::sm3(Join({Be32(0), Be32(ordinal), outputs}));
  return crypto::hmacSm3(Key(), Join({digest, Be32(seq)})) == hmac;
}

// Usages 0x18 and 0x19 get the SMS4 parameter layout, all others the SM2 one; within SM2, 0x10 and
// 0x12 take one scheme pair, every other usage the other.
Bytes KeyTemplate(uint16_t usage, uint8_t authDataUsage, uint32_t flags) {
  bool sms4 = usage == 0x18 || usage == 0x19;
  bool sign = usage == 0x10 || usage == 0x12;
  Bytes parms = sms4 ? Join({Be32(12), Be16(8), Be16(1), Be32(28), Be32(128), Be32(128), Be32(16), Bytes(16, 0)})
                     : Join({Be32(11), Be16(sign ? 4 : 6), Be16(sign ? 5 : 1), Be32(4), Be32(256)});
  // The three zero lengths are the empty PCR info, public key and private part, leaving the chip
  // to fill the key.
  return Join({Be16(0x15), Be16(0), Be16(usage), Be32(flags), Bytes{authDataUsage}, parms, Be32(0), Be32(0), Be32(0)});
}

namespace {

// The blob's fixed head (tag, fill, usage, flags, authDataUsage, algorithm, schemes) and its four
// sized parts: parameters, PCR info, public key, private part. False when the blob is short.
bool SplitKey(const Bytes& blob, Bytes& head, Bytes parts[4]) {
  tcm::Reader r(blob);
  // The 19 head bytes are 2 tag, 2 fill, 2 usage, 4 flags, 1 authDataUsage, 4 algorithm and 2 + 2
  // schemes; each part then follows as a 4-byte length and its bytes.
  if (!r.bytes(head, 19)) return false;
  for (int i = 0; i < 4; ++i)
    if (!r.sized32(parts[i])) return false;
  return true;
}

}  // namespace

Bytes PublicKeyOf(const Bytes& blob) {
  Bytes head, parts[4];
  return SplitKey(blob, head, parts) ? parts[2] : Bytes();
}
Bytes PrivatePartOf(const Bytes& blob) {
  Bytes head, parts[4];
  return SplitKey(blob, head, parts) ? parts[3] : Bytes();
}
Bytes PublicStructOf(const Bytes& blob) {
  Bytes head, parts[4];
  if (!SplitKey(blob, head, parts)) return {};
  // Drops the first 11 head bytes (2 + 2 + 2 + 4 + 1, up to authDataUsage) and keeps algorithm and
  // schemes, then the parameters and public key, each with its length.
  return Join({Bytes(head.begin() + 11, head.end()), Be32(uint32_t(parts[0].size())), parts[0],
               Be32(uint32_t(parts[2].size())), parts[2]});
}
Bytes WithPrivatePart(const Bytes& blob, const Bytes& encData) {
  Bytes head, parts[4];
  if (!SplitKey(blob, head, parts)) return {};
  // The private part is taken to be the blob's last field: it and its 4-byte length are cut off
  // the end, and `encData` is appended with its own length.
  return Join({Bytes(blob.begin(), blob.end() - long(parts[3].size()) - 4), Be32(uint32_t(encData.size())), encData});
}

namespace {

// Expects exactly 72 bytes back: 4 handle, 32 chip nonce, 4 seq, then a 32-byte HMAC, which is not
// read.
bool ApCreate(ChipAdmin& chip, uint16_t type, uint32_t value, const Bytes& secret, Session& s) {
  const Bytes auth = s.Begin(type, secret);
  ChipAnswer a = chip.Call(0x80BF, Join({Be16(type), Be32(value), s.callerNonce, auth}));
  if (a.rc != 0 || a.body.size() != 72) return false;
  tcm::Reader r(a.body);
  r.u32(s.handle);
  r.bytes(s.tcmNonce, 32);
  r.u32(s.seq);
  return true;
}

}  // namespace

// Tag 0xC2 when a trailer is given, 0xC1 otherwise; the length field counts the 10 header bytes
// plus body and trailer.
ChipAnswer ChipAdmin::Call(uint32_t ordinal, const Bytes& body, const Bytes& trailer) {
  Bytes cmd = Join({Be16(trailer.empty() ? 0xC1 : 0xC2), Be32(uint32_t(10 + body.size() + trailer.size())),
                    Be32(ordinal), body, trailer});
  std::vector<uint8_t> answer(4096);
  uint32_t cap = uint32_t(answer.size());
  ChipAnswer out;
  // A transport failure returns the default answer: rc 0xFFFFFFFF and an empty body.
  if (Tddli_TransmitData(cmd.data(), uint32_t(cmd.size()), answer.data(), &cap) != 0) return out;
  tcm::Reader r(answer.data(), answer.size());
  uint16_t tag = 0;
  uint32_t size = 0, rc = 0;
  // The stated size must cover at least the 10-byte header and fit the 4096-byte buffer; the body
  // is everything between.
  if (!r.u16(tag) || !r.u32(size) || !r.u32(rc) || size < 10 || size > answer.size()) return out;
  out.rc = rc;
  out.body.assign(answer.begin() + 10, answer.begin() + size);
  return out;
}

uint32_t ChipAdmin::Startup() { return Call(tcm::TCM_ORD_Startup, Be16(1)).rc; }

// A session that opens on the storage master key with smkAuth proves ownership; the probe session
// is then closed with an HMAC over the bare closing ordinal.
bool ChipAdmin::EnsureOwner() {
  Session probe;
  if (ApCreate(*this, tcm::TCM_ET_SMK, tcm::TCM_KH_SMK, smkAuth, probe)) {
    Call(0x80C0, {}, Join({Be32(probe.handle), crypto::hmacSm3(probe.Shared(), Join({crypto::sm3(Be32(0x80C0)), Be32(probe.seq)}))}));
    return true;  // owned already, with our secrets
  }
  // With no owner yet, an endorsement key is created; if that fails, its public part is read
  // instead.
  ChipAnswer ek = Call(tcm::TCM_ORD_CreateEndorsementKeyPair,
                       Join({Bytes(32, 7), Be32(11), Be16(6), Be16(1), Be32(4), Be32(256)}));
  Bytes ekPub;
  // The public key is the body without its first 20 and last 32 bytes; the minimum of 16 + 4 + 65
  // + 32 leaves at least 65 key bytes.
  if (ek.rc == 0 && ek.body.size() >= 16 + 4 + 65 + 32) {
    ekPub.assign(ek.body.begin() + 20, ek.body.end() - 32);
  } else {
    ChipAnswer pub = Call(tcm::TCM_ORD_ReadPubek, Bytes(32, 7));
    if (pub.rc != 0 || pub.body.size() < 16 + 4 + 65 + 32) return false;
    ekPub.assign(pub.body.begin() + 20, pub.body.end() - 32);
  }
  Bytes encOwner, encSmk;
  // Both secrets are SM2-encrypted to the endorsement key, and the storage master key's template
  // is an SMS4 storage key with authDataUsage 1.
  if (!crypto::sm2Encrypt(ekPub, kOwnerAuth, encOwner) || !crypto::sm2Encrypt(ekPub, smkAuth, encSmk)) return false;
  Bytes params = Join({Be16(5), Be32(uint32_t(encOwner.size())), encOwner, Be32(uint32_t(encSmk.size())), encSmk,
                       KeyTemplate(0x18, 1)});
  Session s;
  if (!ApCreate(*this, tcm::TCM_ET_NONE, 0, kOwnerAuth, s)) return false;
  return Call(tcm::TCM_ORD_TakeOwnership, params, s.Trailer(tcm::TCM_ORD_TakeOwnership, params)).rc == 0;
}

Bytes ChipAdmin::CreateKey(uint16_t usage, uint8_t authDataUsage) {
  Session s;
  if (!ApCreate(*this, tcm::TCM_ET_SMK, tcm::TCM_KH_SMK, smkAuth, s)) return {};
  // The body puts the parent handle before params, but the HMAC covers params only, the parameters
  // after the handles.
  Bytes params = Join({s.EncryptSecret(Bytes(32, 0)), s.EncryptSecret(Bytes(32, 0)), KeyTemplate(usage, authDataUsage)});
  ChipAnswer a = Call(tcm::TCM_ORD_CreateWrapKey, Join({Be32(tcm::TCM_KH_SMK), params}),
                      s.Trailer(tcm::TCM_ORD_CreateWrapKey, params));
  // The session is closed before the result is checked, so a refused command still frees its slot.
  CloseAfterAnswer(s, a);
  if (a.rc != 0 || a.body.size() < 32) return {};
  // The last 32 bytes are the reply HMAC; what comes before is the wrapped key blob.
  return Bytes(a.body.begin(), a.body.end() - 32);
}

bool ChipAdmin::OpenSession(uint16_t type, uint32_t value, const Bytes& secret, Session& s) {
  return ApCreate(*this, type, value, secret, s);
}

uint32_t ChipAdmin::LoadKey(const Bytes& blob) {
  Session s;
  if (!ApCreate(*this, tcm::TCM_ET_SMK, tcm::TCM_KH_SMK, smkAuth, s)) return 0;
  ChipAnswer a = Call(tcm::TCM_ORD_LoadKey, Join({Be32(tcm::TCM_KH_SMK), blob}), s.Trailer(tcm::TCM_ORD_LoadKey, blob));
  CloseAfterAnswer(s, a);
  if (a.rc != 0 || a.body.size() < 4) return 0;
  // The first four body bytes are the new handle, big-endian; 0 stands for failure.
  return uint32_t(a.body[0]) << 24 | uint32_t(a.body[1]) << 16 | uint32_t(a.body[2]) << 8 | a.body[3];
}

// The session is closed (at N + 1, where a successful answer left it; a refused command leaves it
// at N), so that commands one after another never fill the chip's session slots.
void ChipAdmin::CloseAfterAnswer(Session& s, const ChipAnswer& a) {
  if (a.rc == 0) s.seq += 1;
  Call(0x80C0, {}, Join({Be32(s.handle), crypto::hmacSm3(s.Shared(), Join({crypto::sm3(Be32(0x80C0)), Be32(s.seq)}))}));
}

// The session is not closed here, since the Auth record is handed on for use elsewhere.
bool ChipAdmin::SmkSession(uint32_t ordinal, const Bytes& params, tdTCM_AUTH& out) {
  Session s;
  if (!ApCreate(*this, tcm::TCM_ET_SMK, tcm::TCM_KH_SMK, smkAuth, s)) return false;
  out = s.Auth(ordinal, params);
  return true;
}

bool ChipAdmin::LoadedKeys(std::vector<uint32_t>& out) { return Handles(tcm::TCM_RT_KEY, out); }

bool ChipAdmin::Handles(uint32_t resourceType, std::vector<uint32_t>& out) {
  // The answer holds a 4-byte size, a 2-byte count and that many 4-byte handles; a short answer
  // returns false and may leave `out` partly filled.
  ChipAnswer a = Call(tcm::TCM_ORD_GetCapability, Join({Be32(tcm::TCM_CAP_HANDLE), Be32(4), Be32(resourceType)}));
  if (a.rc != 0) return false;
  tcm::Reader r(a.body);
  uint32_t size = 0;
  uint16_t n = 0;
  if (!r.u32(size) || !r.u16(n)) return false;
  out.clear();
  for (uint16_t i = 0; i < n; ++i) {
    uint32_t h = 0;
    if (!r.u32(h)) return false;
    out.push_back(h);
  }
  return true;
}

uint32_t ChipAdmin::OpenTransport() {
  const Bytes info = Join({Be16(0x1E), Be32(0), Be32(10), Be16(0)});
  ChipAnswer a = Call(tcm::TCM_ORD_EstablishTransport, Join({Be32(tcm::TCM_KH_TRANSPORT), info, Be32(32), Bytes(32, 0x3C)}));
  if (a.rc != 0 || a.body.size() < 4) return 0;
  return uint32_t(a.body[0]) << 24 | uint32_t(a.body[1]) << 16 | uint32_t(a.body[2]) << 8 | a.body[3];
}

// `handle` is zeroed first so it stays 0 on any failure; 0xFFFFFFFF means the owner session could
// not open, else the chip's own return code comes back.
uint32_t ChipAdmin::OpenExchange(uint32_t& handle) {
  handle = 0;
  Session s;
  if (!ApCreate(*this, tcm::TCM_ET_OWNER, tcm::TCM_KH_OWNER, kOwnerAuth, s)) return 0xFFFFFFFF;
  ChipAnswer a = Call(tcm::TCM_ORD_CreateKeyExchange, {}, s.Trailer(tcm::TCM_ORD_CreateKeyExchange, {}));
  CloseAfterAnswer(s, a);
  if (a.rc == 0 && a.body.size() >= 4)
    handle = uint32_t(a.body[0]) << 24 | uint32_t(a.body[1]) << 16 | uint32_t(a.body[2]) << 8 | a.body[3];
  return a.rc;
}

// Opens exchange sessions until the chip refuses or 64 are open, then releases each one, so the
// count measures free capacity and keeps nothing; the cap of 64 ends the loop even if the chip
// never refuses.
int ChipAdmin::FreeExchangeSessions() {
  std::vector<uint32_t> opened;
  uint32_t handle = 0;
  while (opened.size() < 64 && OpenExchange(handle) == 0) opened.push_back(handle);
  for (uint32_t h : opened) Call(tcm::TCM_ORD_ReleaseExchangeSession, Be32(h));
  return static_cast<int>(opened.size());
}

}  // namespace vctest
