// Key structure forms and the state file.
//
// State file: "TCMSIMST" || u32 version (2) || u32 body length || body || SM3(everything before).
// The body is a fixed sequence of fields (see writeBody); every length is checked when it is
// read back, and a file that does not parse to its last byte is refused.
#include <algorithm>
#include <cstring>

#include "engine.h"
#include "tcm/tcm_types.h"

namespace tcmsim {

using tcm::Reader;
using tcm::Writer;

namespace {
// Written as its 8 characters only, without the terminating NUL.
constexpr char kMagic[] = "TCMSIMST";
constexpr uint32_t kVersion = 2;
// Upper bound on any one length-prefixed field (1 MiB), checked before anything is allocated.
constexpr uint32_t kMaxField = 1 << 20;

// On failure the reader is put back where it was. The length must be at most kMaxField and at most
// the bytes left, so a length of 0x00200000 fails even when the file is large enough.
bool readField(Reader& r, Bytes& out) {
  uint32_t n = 0;
  Reader save = r;
  if (!r.u32(n) || n > kMaxField || n > r.remaining()) {
    r = save;
    return false;
  }
  out.clear();
  return r.bytes(out, n);
}
// want 0 accepts any length; otherwise the field must be exactly want bytes, as with the 32-byte
// chip secret.
bool readSecret(Reader& r, Secret& s, size_t want) {
  Bytes b;
  if (!readField(r, b) || (want && b.size() != want)) return false;
  s = Secret(std::move(b));
  return true;
}

// The blob is serialized into its own writer so that it becomes a single sized field, followed by
// the private part and the two secrets; readKey reads them back in this order.
void writeKey(Writer& w, const Key& k) {
  Writer kb;
  writeKeyBlob(kb, k.blob);
  w.sized32(kb.data()).sized32(k.priv.bytes()).sized32(k.usageAuth.bytes()).sized32(k.migrationAuth.bytes());
}
bool readKey(Reader& r, Key& k) {
  Bytes b;
  if (!readField(r, b)) return false;
  Reader kr(b);
  // The blob field must parse exactly to its end; trailing bytes inside it reject the file.
  if (!readKeyBlob(kr, k.blob) || !kr.empty()) return false;
  return readSecret(r, k.priv, 0) && readSecret(r, k.usageAuth, 0) && readSecret(r, k.migrationAuth, 0);
}

// The EK and the owner's secret and SMK are written only when their flag is set, while ekResetAuth
// and operatorAuth are always written. Flags go out raw at their fixed size. readBody has to
// follow this exact order.
void writeBody(Writer& w, const PermanentState& s) {
  w.sized32(s.chipSecret.bytes());
  w.u8(s.hasEk);
  if (s.hasEk) writeKey(w, s.ek);
  w.u8(s.ekRevocable).sized32(s.ekResetAuth.bytes());
  w.u8(s.hasOwner);
  if (s.hasOwner) {
    w.sized32(s.ownerAuth.bytes());
    writeKey(w, s.smk);
  }
  w.u8(s.hasOperator).sized32(s.operatorAuth.bytes());
  w.bytes(s.flags.data(), s.flags.size());
  w.u32(static_cast<uint32_t>(s.nv.size()));
  for (const NvArea& a : s.nv) {
    w.u32(a.index).sized32(a.pcrInfoRead).sized32(a.pcrInfoWrite).u32(a.permissions);
    w.u8(a.readStClear).u8(a.writeStClear).u8(a.writeDefine).sized32(a.auth.bytes()).sized32(a.data);
  }
  w.u32(static_cast<uint32_t>(s.counters.size()));
  for (const Counter& c : s.counters) w.u32(c.id).sized32(c.label).u32(c.value).sized32(c.auth.bytes());
  w.u32(s.nextCounterId).u32(s.counterHighWater);
  w.u32(static_cast<uint32_t>(s.auditOrdinals.size()));
  for (uint32_t o : s.auditOrdinals) w.u32(o);
  w.u32(s.auditCounter);
  w.sized32(s.ekCredential).sized32(s.savedState);
}

// Flag bytes must be 0 or 1. On failure s is left partly filled, which is why parseState reads
// into a temporary.
bool readBody(Reader& r, PermanentState& s) {
  uint8_t b = 0;
  if (!readSecret(r, s.chipSecret, 32) || !r.u8(b) || b > 1) return false;
  s.hasEk = b;
  if (s.hasEk && !readKey(r, s.ek)) return false;
  if (!r.u8(b) || b > 1) return false;
  s.ekRevocable = b;
  if (!readSecret(r, s.ekResetAuth, 0) || !r.u8(b) || b > 1) return false;
  s.hasOwner = b;
  if (s.hasOwner && (!readSecret(r, s.ownerAuth, 32) || !readKey(r, s.smk))) return false;
  if (!r.u8(b) || b > 1) return false;
  s.hasOperator = b;
  if (!readSecret(r, s.operatorAuth, 0) || !r.bytes(s.flags.data(), s.flags.size())) return false;
  uint32_t n = 0;
  // NV areas and counters are capped at 1024 each and audit ordinals at 4096, which bounds the
  // work a hostile count can cause.
  if (!r.u32(n) || n > 1024) return false;
  for (uint32_t i = 0; i < n; ++i) {
    NvArea a;
    if (!r.u32(a.index) || !readField(r, a.pcrInfoRead) || !readField(r, a.pcrInfoWrite) || !r.u32(a.permissions) ||
        !r.u8(a.readStClear) || !r.u8(a.writeStClear) || !r.u8(a.writeDefine) || !readSecret(r, a.auth, 32) ||
        !readField(r, a.data))
      return false;
    s.nv.push_back(std::move(a));
  }
  if (!r.u32(n) || n > 1024) return false;
  for (uint32_t i = 0; i < n; ++i) {
    Counter c;
    // Counter labels must be exactly 4 bytes, and counter and NV secrets exactly 32.
    if (!r.u32(c.id) || !readField(r, c.label) || c.label.size() != 4 || !r.u32(c.value) || !readSecret(r, c.auth, 32))
      return false;
    s.counters.push_back(std::move(c));
  }
  if (!r.u32(s.nextCounterId) || !r.u32(s.counterHighWater) || !r.u32(n) || n > 4096) return false;
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t o = 0;
    if (!r.u32(o)) return false;
    s.auditOrdinals.push_back(o);
  }
  // The audit ordinals must be in ascending order; is_sorted also lets equal neighbours through.
  if (!std::is_sorted(s.auditOrdinals.begin(), s.auditOrdinals.end()) || !r.u32(s.auditCounter)) return false;
  return readField(r, s.ekCredential) && readField(r, s.savedState);
}
}  // namespace

bool readKeyParms(Reader& r, KeyBlob& k) {
  Reader save = r;
  // On failure the reader is restored, so the caller can try another form at the same position.
  if (r.u32(k.alg) && r.u16(k.enc) && r.u16(k.sig) && r.sized32(k.parms)) return true;
  r = save;
  return false;
}

bool readKeyBlob(Reader& r, KeyBlob& k) {
  Reader save = r;
  // Parsing goes into a temporary, so k is left unchanged when any field is missing.
  KeyBlob t;
  if (r.u16(t.tag) && r.u16(t.fill) && r.u16(t.usage) && r.u32(t.flags) && r.u8(t.authDataUsage) &&
      readKeyParms(r, t) && r.sized32(t.pcrInfo) && r.sized32(t.pub) && r.sized32(t.encData)) {
    k = std::move(t);
    return true;
  }
  r = save;
  return false;
}

void writeKeyParms(Writer& w, const KeyBlob& k) { w.u32(k.alg).u16(k.enc).u16(k.sig).sized32(k.parms); }

void writeKeyBlob(Writer& w, const KeyBlob& k) {
  w.u16(k.tag).u16(k.fill).u16(k.usage).u32(k.flags).u8(k.authDataUsage);
  writeKeyParms(w, k);
  w.sized32(k.pcrInfo).sized32(k.pub).sized32(k.encData);
}

// Key parameters followed by the sized public point; the migration commands read back this same
// layout.
Bytes pubKeyStruct(const KeyBlob& k) {
  Writer w;
  writeKeyParms(w, k);
  w.sized32(k.pub);
  return w.take();
}

Bytes serializeState(const PermanentState& s) {
  Writer body;
  writeBody(body, s);
  Writer w;
  w.bytes(kMagic, 8).u32(kVersion).sized32(body.data());
  // The digest covers the magic, version, length and body, which is every byte before it.
  Bytes digest = crypto::sm3(w.data());
  w.bytes(digest);
  Bytes out = w.take();
  Bytes b = body.take();
  // The taken copy of the body, which holds the secrets in the clear, is wiped once it has been
  // copied into out.
  tcm::secureWipe(b.data(), b.size());
  return out;
}

bool parseState(const Bytes& file, PermanentState& s, std::string& why) {
  // 48 bytes is the least possible: 8 of magic, 4 of version, 4 of length and a 32-byte digest.
  if (file.size() < 8 + 4 + 4 + 32) {
    why = "state file is truncated (" + std::to_string(file.size()) + " bytes)";
    return false;
  }
  if (std::memcmp(file.data(), kMagic, 8) != 0) {
    why = "state file has no simulator header";
    return false;
  }
  Bytes head(file.begin(), file.end() - 32), digest(file.end() - 32, file.end());
  // The digest is checked before the version, so damage to any header byte is reported as a
  // checksum mismatch.
  if (!crypto::equalConstTime(crypto::sm3(head), digest)) {
    why = "state file checksum does not match (corrupt or truncated)";
    return false;
  }
  Reader r(head);
  uint32_t version = 0;
  Bytes body;
  r.skip(8);
  if (!r.u32(version) || version != kVersion) {
    why = "state file version " + std::to_string(version) + " is not supported";
    return false;
  }
  // The body length must account for every byte up to the digest.
  if (!r.sized32(body) || !r.empty()) {
    why = "state file length fields are inconsistent";
    return false;
  }
  PermanentState t;
  Reader br(body);
  bool ok = readBody(br, t) && br.empty();
  tcm::secureWipe(body.data(), body.size());
  if (!ok) {
    why = "state file body is malformed";
    return false;
  }
  // s is replaced only after the whole body has parsed.
  s = std::move(t);
  return true;
}

PermanentState freshState() {
  PermanentState s;
  // A fresh chip gets a new random 32-byte secret; it starts with no EK, no owner and no operator.
  s.chipSecret = Secret(crypto::random(32));
  s.flags[tcm::TCM_PF_OWNERSHIP] = 1;
  s.flags[tcm::TCM_PF_READPUBEK] = 1;
  s.flags[tcm::TCM_PF_PHYSICALPRESENCEHWENABLE] = 1;
  s.flags[tcm::TCM_PF_PHYSICALPRESENCECMDENABLE] = 1;
  s.flags[tcm::TCM_PF_TCMPOST] = 0;
  return s;
}

}  // namespace tcmsim
