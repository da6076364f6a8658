// Certification and attestation: CertifyKey(2), Quote(2), TickStampBlob and command auditing.
// Every signature is an SM2 signature, made with a signing or identity key, over one SM3 value
// whose input the README lists per command.
#include <algorithm>

#include "engine_impl.h"

namespace tcmsim {

using namespace tcm;

namespace {

const Bytes kQuoteLabel = {'Q', 'U', 'O', 'T'};
const Bytes kQuote2Label = {'Q', 'U', 'T', '2'};
const Bytes kStampLabel = {'T', 'S', 'T', 'P'};
const Bytes kAuditLabel = {'A', 'D', 'I', 'G'};
const Bytes kAuditCounterLabel = {'A', 'U', 'D', 'T'};
constexpr size_t kAuditChunk = 16;  // ordinals per GetAuditDigest answer

// Writes BE32 64 || r || s, the signature of `value` with a signing or identity key.
uint32_t signValue(const Key& k, const Bytes& value, Writer& out) {
  if (!k.isSm2() || (k.blob.usage != TCM_KEY_SIGNING && k.blob.usage != TCM_KEY_IDENTITY)) return TCM_INVALID_KEYUSAGE;
  Bytes sig;
  if (!crypto::sm2SignRaw(k.priv.bytes(), k.blob.pub, value, sig)) return TCM_FAIL;
  out.sized32(sig);
  return TCM_SUCCESS;
}

// Certify info: the key's tag, fill, usage, flags, authDataUsage and parameters, SM3 of its public
// key bytes, the caller's anti-replay value, parent PCR status 0, BE32 n || the key's PCR info.
Bytes certifyInfo(const KeyBlob& k, const Bytes& antiReplay) {
  Writer w;
  w.u16(k.tag).u16(k.fill).u16(k.usage).u32(k.flags).u8(k.authDataUsage);
  writeKeyParms(w, k);
  w.bytes(crypto::sm3(k.pub)).bytes(antiReplay).u8(0).sized32(k.pcrInfo);
  return w.take();
}

// certSlot / keySlot: which session belongs to which key (the two ordinals order them apart).
uint32_t certify(Engine& e, Cmd& c, uint32_t certHandle, int certSlot, uint32_t keyHandle, int keySlot) {
  Bytes antiReplay;
  if (!c.in.bytes(antiReplay, 32) || !c.in.empty()) return TCM_BAD_PARAMETER;
  Key* cert = nullptr;
  if (uint32_t rc = useKey(e, c, certSlot, certHandle, cert)) return rc;
  Key* k = e.findKey(keyHandle);
  if (!k) return keyHandle == TCM_KH_SMK ? TCM_NOSMK : TCM_INVALID_KEYHANDLE;
  if (uint32_t rc = authorize(e, c, keySlot, Entity::key(keyHandle), k->blob.authDataUsage == TCM_AUTH_ALWAYS))
    return rc;
  Bytes info = certifyInfo(k->blob, antiReplay);
  Writer sig;
  if (uint32_t rc = signValue(*cert, crypto::sm3(info), sig)) return rc;
  c.out.bytes(info).bytes(sig.data());
  return TCM_SUCCESS;
}

Bytes counterValue(Engine& e) {
  Writer w;
  w.u16(TCM_TAG_COUNTER_VALUE).bytes(kAuditCounterLabel).u32(e.perm.auditCounter);
  return w.take();
}

bool audited(const Engine& e, uint32_t ordinal) {
  return std::binary_search(e.perm.auditOrdinals.begin(), e.perm.auditOrdinals.end(), ordinal);
}

}  // namespace

// Handles: certifying key, key to certify; sessions in the same order.
uint32_t cmdCertifyKey(Engine& e, Cmd& c) { return certify(e, c, c.handles[0], 0, c.handles[1], 1); }
// Handles: key to certify, certifying key; sessions in the same order.
uint32_t cmdCertifyKey2(Engine& e, Cmd& c) { return certify(e, c, c.handles[1], 1, c.handles[0], 0); }

uint32_t cmdQuote(Engine& e, Cmd& c) {
  Bytes antiReplay, sel;
  if (!c.in.bytes(antiReplay, 32) || !readSelection(c.in, sel) || !c.in.empty()) return TCM_BAD_PARAMETER;
  Key* k = nullptr;
  if (uint32_t rc = useKey(e, c, 0, c.handles[0], k)) return rc;
  Bytes composite = pcrComposite(e, sel);
  Bytes compositeHash = crypto::sm3(composite);
  Writer sig;
  if (uint32_t rc = signValue(*k, crypto::sm3({&kQuoteLabel, &compositeHash, &antiReplay}), sig)) return rc;
  c.out.bytes(composite).bytes(sig.data());
  return TCM_SUCCESS;
}

// Anti-replay value, selection, and optionally one more byte (0 or 1) that the digest of the
// session does not cover.
uint32_t cmdQuote2(Engine& e, Cmd& c) {
  Bytes antiReplay, sel;
  uint8_t extra = 0;
  if (!c.in.bytes(antiReplay, 32) || !readSelection(c.in, sel)) return TCM_BAD_PARAMETER;
  if (!c.in.empty()) {
    if (!c.in.u8(extra) || extra > 1 || !c.in.empty()) return TCM_BAD_PARAMETER;
    Bytes ord = be32(c.ordinal), covered(c.params.begin(), c.params.end() - 1);
    c.inDigest = crypto::sm3({&ord, &covered});
  }
  Key* k = nullptr;
  if (uint32_t rc = useKey(e, c, 0, c.handles[0], k)) return rc;
  PcrInfo p;
  p.localityAtCreation = p.localityAtRelease = static_cast<uint8_t>(1u << c.locality);
  p.creationSelection = p.releaseSelection = sel;
  p.digestAtCreation = p.digestAtRelease = compositeDigest(e, sel);
  Bytes info = writePcrInfo(p);
  Writer sig;
  if (uint32_t rc = signValue(*k, crypto::sm3({&kQuote2Label, &info, &antiReplay}), sig)) return rc;
  c.out.bytes(info).bytes(sig.data());
  return TCM_SUCCESS;
}

uint32_t cmdTickStampBlob(Engine& e, Cmd& c) {
  Bytes antiReplay, digest;
  if (!c.in.bytes(antiReplay, 32) || !c.in.bytes(digest, 32) || !c.in.empty()) return TCM_BAD_PARAMETER;
  Key* k = nullptr;
  if (uint32_t rc = useKey(e, c, 0, c.handles[0], k)) return rc;
  Bytes ticks = e.currentTicks();
  Writer sig;
  if (uint32_t rc = signValue(*k, crypto::sm3({&kStampLabel, &antiReplay, &digest, &ticks}), sig)) return rc;
  c.out.bytes(ticks).bytes(sig.data());
  return TCM_SUCCESS;
}

// ---- auditing ----------------------------------------------------------------------------------------

void auditEvent(Engine& e, const Cmd& c) {
  if (!audited(e, c.ordinal)) return;
  if (e.vol.auditDigest == Bytes(32, 0)) {
    e.perm.auditCounter += 1;
    e.permDirty = true;
  }
  Bytes ord = be32(c.ordinal), zero = be32(0), outputs = c.out.data();
  Bytes in = crypto::sm3({&ord, &c.params});
  Bytes out = crypto::sm3({&zero, &ord, &outputs});
  e.vol.auditDigest = crypto::sm3({&e.vol.auditDigest, &in, &out});
}

uint32_t cmdGetAuditDigest(Engine& e, Cmd& c) {
  uint32_t start = 0;
  if (!c.in.u32(start) || !c.in.empty()) return TCM_BAD_PARAMETER;
  const auto& all = e.perm.auditOrdinals;
  auto from = std::lower_bound(all.begin(), all.end(), start);
  size_t n = std::min<size_t>(kAuditChunk, size_t(all.end() - from));
  c.out.bytes(counterValue(e)).bytes(e.vol.auditDigest).u8(size_t(all.end() - from) > n ? 1 : 0);
  c.out.u32(static_cast<uint32_t>(4 * n));
  for (size_t i = 0; i < n; ++i) c.out.u32(from[long(i)]);
  return TCM_SUCCESS;
}

uint32_t cmdGetAuditDigestSigned(Engine& e, Cmd& c) {
  uint8_t close = 0;
  Bytes antiReplay;
  if (!c.in.u8(close) || close > 1 || !c.in.bytes(antiReplay, 32) || !c.in.empty()) return TCM_BAD_PARAMETER;
  Key* k = nullptr;
  if (uint32_t rc = useKey(e, c, 0, c.handles[0], k)) return rc;
  Writer list;
  for (uint32_t o : e.perm.auditOrdinals) list.u32(o);
  Bytes counter = counterValue(e), ordinalDigest = crypto::sm3(list.data());
  Writer sig;
  if (uint32_t rc =
          signValue(*k, crypto::sm3({&kAuditLabel, &counter, &e.vol.auditDigest, &ordinalDigest, &antiReplay}), sig))
    return rc;
  c.out.bytes(counter).bytes(e.vol.auditDigest).bytes(ordinalDigest).bytes(sig.data());
  if (close) e.vol.auditDigest.assign(32, 0);
  return TCM_SUCCESS;
}

uint32_t cmdSetOrdinalAuditStatus(Engine& e, Cmd& c) {
  uint32_t ordinal = 0;
  uint8_t state = 0;
  if (!c.in.u32(ordinal) || !c.in.u8(state) || state > 1 || !c.in.empty()) return TCM_BAD_PARAMETER;
  if (uint32_t rc = authorize(e, c, 0, Entity::owner(), true)) return rc;
  if (!e.findRow(ordinal)) return TCM_BADINDEX;
  auto& all = e.perm.auditOrdinals;
  auto at = std::lower_bound(all.begin(), all.end(), ordinal);
  bool present = at != all.end() && *at == ordinal;
  if (state && !present) all.insert(at, ordinal);
  if (!state && present) all.erase(at);
  e.permDirty = true;
  return TCM_SUCCESS;
}

}  // namespace tcmsim
