// The command handlers and the table that names them. Each handler reads its parameters from
// c.in, authorises its sessions before it changes anything, and writes its outputs to c.out.
#include <openssl/rand.h>

#include <algorithm>

#include "engine_impl.h"

namespace tcmsim {

using namespace tcm;

// ---- PCR structures ------------------------------------------------------------------------------

bool readSelection(Reader& r, Bytes& sel) { return r.sized16(sel) && sel.size() <= 3; }

// Reads a PCR info in a fixed order: BE16 tag, creation and release locality masks, two BE16-sized
// selections of at most 3 bytes each, then two 32-byte digests. Trailing bytes make it fail. With
// two 3-byte selections the input is 2+1+1+2+3+2+3+32+32 = 78 bytes. On failure `p` may be partly
// filled, so callers discard it.
bool parsePcrInfo(const Bytes& b, PcrInfo& p) {
  Reader r(b);
  return r.u16(p.tag) && r.u8(p.localityAtCreation) && r.u8(p.localityAtRelease) &&
         readSelection(r, p.creationSelection) && readSelection(r, p.releaseSelection) &&
         r.bytes(p.digestAtCreation, 32) && r.bytes(p.digestAtRelease, 32) && r.empty();
}

// Writes the fields in the same order parsePcrInfo reads them, so stampCreation's parse, change
// and write keeps the layout. The digests are written without a length, so they must already be 32
// bytes long for the result to parse again.
Bytes writePcrInfo(const PcrInfo& p) {
  Writer w;
  w.u16(p.tag).u8(p.localityAtCreation).u8(p.localityAtRelease).sized16(p.creationSelection.data(), p.creationSelection.size());
  w.sized16(p.releaseSelection.data(), p.releaseSelection.size()).bytes(p.digestAtCreation).bytes(p.digestAtRelease);
  return w.take();
}

// The composite BE16 size || selection || BE32 32*n || the selected PCR values.
Bytes pcrComposite(Engine& e, const Bytes& sel) {
  // Selection bit i is bit (i & 7) of byte i / 8, lowest bit first. For sel = {0x05}, PCRs 0 and 2
  // are chosen, `values` is 64 bytes, and the composite is 00 01 05 00 00 00 40 followed by the
  // two values. Capping at TCM_NUM_PCR keeps a 3-byte selection from indexing past the PCR array.
  Writer values;
  for (uint32_t i = 0; i < sel.size() * 8 && i < TCM_NUM_PCR; ++i)
    if (sel[i / 8] & (1 << (i & 7))) values.bytes(e.vol.pcr[i]);
  Writer w;
  w.sized16(sel.data(), sel.size()).sized32(values.data());
  return w.take();
}

// This SM3 value is what a PCR info stores as digestAtCreation or digestAtRelease, and what
// checkRelease recomputes from the current PCRs.
Bytes compositeDigest(Engine& e, const Bytes& sel) { return crypto::sm3(pcrComposite(e, sel)); }

// An empty or all-zero selection binds no PCRs. checkRelease then skips the digest comparison.
bool anySelected(const Bytes& sel) {
  return std::any_of(sel.begin(), sel.end(), [](uint8_t b) { return b != 0; });
}

// Release check of a PCR info: the current composite of the release selection and the locality.
uint32_t checkRelease(Engine& e, const Bytes& pcrInfo, uint8_t locality) {
  // An object with no PCR info is bound to neither PCRs nor locality, so release always passes.
  if (pcrInfo.empty()) return TCM_SUCCESS;
  PcrInfo p;
  // A stored info that does not parse is reported as an error rather than treated as unbound.
  if (!parsePcrInfo(pcrInfo, p)) return TCM_INVALID_PCR_INFO;
  // localityAtRelease is a bit mask, and zero allows every locality. With mask 0x06 only
  // localities 1 and 2 pass: at locality 0, 0x06 & 0x01 is 0, so TCM_BAD_LOCALITY is returned. The
  // locality check runs before the PCR check, so its error takes precedence.
  if (p.localityAtRelease && !(p.localityAtRelease & (1u << locality))) return TCM_BAD_LOCALITY;
  // The digest is computed from the current PCR values. Any Extend of a selected PCR since the
  // info was stamped makes this comparison fail.
  if (anySelected(p.releaseSelection) && compositeDigest(e, p.releaseSelection) != p.digestAtRelease)
    return TCM_WRONGPCRVAL;
  return TCM_SUCCESS;
}

// A PCR info as the chip records it at creation: the creation digest and locality are the chip's.
uint32_t stampCreation(Engine& e, Bytes& pcrInfo, uint8_t locality) {
  // An empty info stays empty: the object is simply not bound.
  if (pcrInfo.empty()) return TCM_SUCCESS;
  PcrInfo p;
  if (!parsePcrInfo(pcrInfo, p)) return TCM_INVALID_PCR_INFO;
  // Whatever creation locality and digest the caller supplied are replaced by the current
  // locality, as a one-bit mask (locality 3 gives 0x08), and the current composite digest of the
  // creation selection. The release fields are kept as the caller gave them.
  p.localityAtCreation = static_cast<uint8_t>(1u << locality);
  p.digestAtCreation = compositeDigest(e, p.creationSelection);
  // The caller's buffer now holds the stamped info. Seal and the key commands then store this
  // buffer and bind it into their outputs.
  pcrInfo = writePcrInfo(p);
  return TCM_SUCCESS;
}

// ---- keys ------------------------------------------------------------------------------------------

bool isSm2Usage(uint16_t u) { return u == TCM_KEY_SIGNING || u == TCM_KEY_STORAGE || u == TCM_KEY_IDENTITY || u == TCM_KEY_BIND; }
// The SM2 and SMS4 usage sets are disjoint. checkTemplate uses them to decide which algorithm and
// parameter layout a template must carry.
bool isSms4Usage(uint16_t u) { return u == TCM_SMS4KEY_STORAGE || u == TCM_SMS4KEY_BIND; }

// Checks, in order: the tag (TCM_BAD_PARAMETER), then authDataUsage, then that usage, algorithm
// and parameters agree (TCM_BAD_KEY_PROPERTY). Any usage outside both sets gives
// TCM_INVALID_KEYUSAGE. The public key, PCR info and encData are not examined here.
uint32_t checkTemplate(const KeyBlob& t) {
  if (t.tag != TCM_TAG_KEY) return TCM_BAD_PARAMETER;
  if (t.authDataUsage != TCM_AUTH_NEVER && t.authDataUsage != TCM_AUTH_ALWAYS && t.authDataUsage != TCM_AUTH_PRIV_USE_ONLY)
    return TCM_BAD_KEY_PROPERTY;
  Reader pr(t.parms);
  uint32_t bits = 0;
  if (isSm2Usage(t.usage)) {
    // SM2 parameters must be exactly 4 bytes holding the key size 256.
    if (t.alg != TCM_ALG_SM2 || t.parms.size() != 4 || !pr.u32(bits) || bits != 256) return TCM_BAD_KEY_PROPERTY;
  } else if (isSms4Usage(t.usage)) {
    // SMS4 parameters must be exactly 28 bytes. Only the leading BE32, which must be 128, is read;
    // the other 24 bytes are not inspected.
    if (t.alg != TCM_ALG_SMS4 || t.parms.size() != 28 || !pr.u32(bits) || bits != 128) return TCM_BAD_KEY_PROPERTY;
  } else {
    return TCM_INVALID_KEYUSAGE;
  }
  return TCM_SUCCESS;
}

// What the private part is bound to: the fields that decide how the key may be used. The rest
// (flags, schemes, parameters) may differ between the blob a key was created with and the one
// it is restored into after a migration.
Bytes publicDigest(const KeyBlob& b) {
  Writer w;
  // Length-prefixing pcrInfo and pub keeps the hash input unambiguous, so bytes cannot move
  // between the two fields and still give the same digest. unwrapPrivate compares this value with
  // the digest stored inside the private part.
  w.u32(b.alg).u16(b.usage).u8(b.authDataUsage).sized32(b.pcrInfo).sized32(b.pub);
  return crypto::sm3(w.data());
}

// The migration secret of a key that may not migrate: derived from the chip secret, so that no
// caller can authorise its migration.
Secret migrationProof(Engine& e) {
  static const Bytes kLabel = {'m', 'i', 'g', 'r', 'a', 't', 'i', 'o', 'n', ' ', 'p', 'r', 'o', 'o', 'f'};
  // HMAC-SM3 keyed with the chip secret over a fixed label. Every non-migratable key on the chip
  // therefore gets the same value, and it changes only if the chip secret does.
  return Secret(crypto::hmacSm3(e.perm.chipSecret.bytes(), kLabel));
}

// Private part plaintext: u8 kind (1 SM2, 0 SMS4) || usage auth || migration auth ||
// binding digest || u16 n || secret.
Bytes wrapPrivate(const Key& parent, const Key& k) {
  // The plaintext is kind (1 byte), usage auth (32), migration auth (32), binding digest (32),
  // BE16 length and secret: 131 bytes for SM2 and 115 for SMS4. cmdChangeAuth depends on the usage
  // auth sitting at offset 1.
  Writer w;
  // publicDigest is taken from k.blob as it is now, so pub and pcrInfo must hold their final
  // values before wrapping. createOrWrap sets both before calling here.
  w.u8(k.isSm2() ? 1 : 0).bytes(k.usageAuth.bytes()).bytes(k.migrationAuth.bytes()).bytes(publicDigest(k.blob));
  w.sized16(k.priv.bytes().data(), k.priv.size());
  Secret plain(w.take());
  // Sealed under the parent's private value with the label "key". unwrapPrivate, and cmdChangeAuth
  // for TCM_ET_KEY, open it with the same label.
  return crypto::boxSeal(parent.priv.bytes(), "key", plain.bytes());
}

// Accepts only the exact layout wrapPrivate writes. The secret length must match the kind: 32
// bytes for SM2 (kind 1) and 16 for SMS4 (kind 0). `out` is assigned only after every field has
// been read.
bool parsePrivate(const Bytes& plain, PrivatePart& out) {
  Reader r(plain);
  Bytes ua, ma, secret;
  if (!r.u8(out.kind) || out.kind > 1 || !r.bytes(ua, 32) || !r.bytes(ma, 32) || !r.bytes(out.digest, 32) ||
      !r.sized16(secret) || !r.empty())
    return false;
  if (secret.size() != (out.kind == 1 ? 32u : 16u)) return false;
  out.usageAuth = Secret(std::move(ua));
  out.migrationAuth = Secret(std::move(ma));
  out.secret = Secret(std::move(secret));
  return true;
}

// Opens the box, parses the private part, and checks that it belongs to this blob. The binding
// digest must match, so a changed usage, authDataUsage, pcrInfo or public key is refused. The kind
// must match the algorithm, and for SM2 the public key derived from the private value must equal
// blob.pub. `k` is written only after every check passes, so it stays untouched when false is
// returned.
bool unwrapPrivate(const Key& parent, const KeyBlob& blob, Key& k) {
  Bytes p;
  if (!crypto::boxOpen(parent.priv.bytes(), "key", blob.encData, p)) return false;
  Secret plain(std::move(p));
  PrivatePart part;
  if (!parsePrivate(plain.bytes(), part)) return false;
  // Any algorithm other than SM2 maps to kind 0. In cmdLoadKey, checkTemplate has already tied the
  // algorithm to the usage.
  if (part.digest != publicDigest(blob) || part.kind != (blob.alg == TCM_ALG_SM2 ? 1 : 0)) return false;
  if (part.kind == 1) {
    Bytes pub;
    if (!crypto::sm2PublicFromPrivate(part.secret.bytes(), pub) || pub != blob.pub) return false;
  }
  // Copies are taken from `part` before its Secrets go out of scope, then moved into `k`.
  Bytes ua = part.usageAuth.bytes(), ma = part.migrationAuth.bytes(), secret = part.secret.bytes();
  k.blob = blob;
  k.usageAuth = Secret(std::move(ua));
  k.migrationAuth = Secret(std::move(ma));
  k.priv = Secret(std::move(secret));
  return true;
}

// SM2 gets a fresh private value, and its public point replaces blob.pub. SMS4 gets 16 random
// bytes and an empty public key. False is returned only when SM2 generation fails.
bool generateSecret(Key& k) {
  if (k.isSm2()) {
    Bytes d, q;
    if (!crypto::sm2Generate(d, q)) return false;
    k.priv = Secret(std::move(d));
    k.blob.pub = std::move(q);
  } else {
    k.priv = Secret(crypto::random(16));
    k.blob.pub.clear();
  }
  return true;
}

// `rc` is set on every path. A missing handle gives TCM_NOSMK when it is the SMK handle and
// TCM_INVALID_KEYHANDLE otherwise. A loaded key that is not a storage key gives
// TCM_INVALID_KEYUSAGE before any session is looked at.
Key* storageParent(Engine& e, uint32_t handle, uint32_t& rc) {
  Key* p = e.findKey(handle);
  if (!p) {
    rc = handle == TCM_KH_SMK ? TCM_NOSMK : TCM_INVALID_KEYHANDLE;
    return nullptr;
  }
  if (!p->isStorage()) {
    rc = TCM_INVALID_KEYUSAGE;
    return nullptr;
  }
  rc = TCM_SUCCESS;
  return p;
}

// Key use: the key's session (needed unless the key never asks for authorisation) and its PCRs.
uint32_t useKey(Engine& e, Cmd& c, int slot, uint32_t handle, Key*& k) {
  // `k` is set from findKey even when the function later fails, so callers must rely on the return
  // code, not on `k`.
  k = e.findKey(handle);
  if (!k) return handle == TCM_KH_SMK ? TCM_NOSMK : TCM_INVALID_KEYHANDLE;
  // A session is demanded for TCM_AUTH_ALWAYS and TCM_AUTH_PRIV_USE_ONLY keys. Authorisation runs
  // before the PCR check, so a bad session reports an authorisation error even when the PCRs are
  // wrong too.
  if (uint32_t rc = authorize(e, c, slot, Entity::key(handle), k->blob.authDataUsage != TCM_AUTH_NEVER)) return rc;
  return checkRelease(e, k->blob.pcrInfo, c.locality);
}

// The capacity check comes first. The preferred handle is taken only when it is nonzero and unused
// by both keys and sessions; otherwise newHandle(0x05) picks one. cmdLoadContext passes the saved
// handle here when asked to keep it.
uint32_t addKey(Engine& e, Key&& k, uint32_t preferred, uint32_t& handle) {
  if (e.vol.keys.size() >= Engine::kMaxKeys) return TCM_NOSPACE;
  handle = (preferred && !e.vol.keys.count(preferred) && !e.vol.sessions.count(preferred)) ? preferred : e.newHandle(0x05);
  e.vol.keys[handle] = std::move(k);
  return TCM_SUCCESS;
}

// SM3 over the endorsement key's public structure followed by the caller's 32-byte anti-replay
// value. Both EK creation and ReadPubek return it, tying the reply to the caller's nonce.
Bytes ekChecksum(Engine& e, const Bytes& antiReplay) {
  Bytes pub = pubKeyStruct(e.perm.ek.blob);
  return crypto::sm3({&pub, &antiReplay});
}

// Drops the owner and everything that depends on the owner: owner secret, storage master key, NV
// areas, counters, loaded keys, sessions and exchanges. It also re-enables ReadPubek and unlocks
// OwnerClear. The endorsement key, chip secret and audit list are not touched.
void clearOwner(Engine& e) {
  e.perm.hasOwner = false;
  e.perm.ownerAuth = Secret();
  e.perm.smk = Key();
  e.perm.nv.clear();
  e.perm.counters.clear();
  e.perm.flags[TCM_PF_READPUBEK] = 1;
  e.perm.flags[TCM_PF_DISABLEOWNERCLEAR] = 0;
  e.vol.keys.clear();
  e.vol.sessions.clear();
  e.vol.exchanges.clear();
  // 0xFFFFFFFF means that no counter has been incremented since this reset. activeCounter() and
  // cmdIncrementCounter test for it.
  e.vol.activeCounter = 0xFFFFFFFF;
  e.permDirty = true;
}

// The plaintext must be exactly 32 bytes. Any other size is wiped before TCM_BAD_PARAMETER is
// returned, and `out` is assigned only on success.
uint32_t decryptWithEk(Engine& e, const Bytes& enc, Secret& out) {
  Bytes plain;
  if (!crypto::sm2Decrypt(e.perm.ek.priv.bytes(), e.perm.ek.blob.pub, enc, plain)) return TCM_DECRYPT_ERROR;
  if (plain.size() != 32) {
    secureWipe(plain.data(), plain.size());
    return TCM_BAD_PARAMETER;
  }
  out = Secret(std::move(plain));
  return TCM_SUCCESS;
}

namespace {

// ---- start-up and state --------------------------------------------------------------------------

Bytes volatileImage(Engine& e) {
  // Each PCR value followed by the raw volatile flags. cmdStartup reads this back as 24 values of
  // 32 bytes plus 8 flag bytes, 776 bytes in all.
  Writer w;
  for (const Bytes& p : e.vol.pcr) w.bytes(p);
  w.bytes(e.vol.flags.data(), e.vol.flags.size());
  return w.take();
}

// Startup runs once per power cycle: after it succeeds, `started` makes every later call fail with
// TCM_INVALID_POSTINIT. The type is validated before that check. ST_STATE parses the saved image
// into temporaries first, so an empty or malformed image returns TCM_FAIL and leaves the volatile
// state as it was.
uint32_t cmdStartup(Engine& e, Cmd& c) {
  uint16_t type = 0;
  if (!c.in.u16(type) || !c.in.empty()) return TCM_BAD_PARAMETER;
  if (type < TCM_ST_CLEAR || type > TCM_ST_DEACTIVATED) return TCM_BAD_PARAMETER;
  if (e.vol.started) return TCM_INVALID_POSTINIT;
  if (type == TCM_ST_STATE) {
    Reader r(e.perm.savedState);
    std::array<Bytes, 24> pcr;
    std::array<uint8_t, 8> flags{};
    for (auto& p : pcr)
      if (!r.bytes(p, 32)) return TCM_FAIL;
    if (!r.bytes(flags.data(), flags.size()) || !r.empty()) return TCM_FAIL;
    e.vol.pcr = pcr;
    e.vol.flags = flags;
  } else {
    // Any type other than ST_STATE zeroes every PCR and volatile flag. ST_DEACTIVATED then sets
    // the volatile deactivated flag.
    for (auto& p : e.vol.pcr) p.assign(32, 0);
    e.vol.flags = {};
    if (type == TCM_ST_DEACTIVATED) e.vol.flags[TCM_SF_DEACTIVATED] = 1;
  }
  // A saved image serves one startup only. Any successful startup, ST_CLEAR included, discards it,
  // so a later ST_STATE without a new SaveState fails.
  if (!e.perm.savedState.empty()) {
    e.perm.savedState.clear();
    e.permDirty = true;
  }
  e.vol.started = true;
  return TCM_SUCCESS;
}

uint32_t cmdSaveState(Engine& e, Cmd& c) {
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  // Replaces any earlier image. The image is kept in the permanent state so that it survives until
  // the next Startup.
  e.perm.savedState = volatileImage(e);
  e.permDirty = true;
  return TCM_SUCCESS;
}

uint32_t cmdGetRandom(Engine& e, Cmd& c) {
  uint32_t n = 0;
  if (!c.in.u32(n) || !c.in.empty()) return TCM_BAD_PARAMETER;
  // Requests above 1024 are cut to 1024 bytes; the length prefix tells the caller how many came
  // back. n = 0 returns an empty field.
  c.out.sized32(crypto::random(std::min<uint32_t>(n, 1024)));
  return TCM_SUCCESS;
}

uint32_t cmdStirRandom(Engine& e, Cmd& c) {
  Bytes data;
  // Accepts 0 to 255 bytes. An empty buffer is accepted and ignored; otherwise the bytes are mixed
  // into OpenSSL's random generator.
  if (!c.in.sized32(data) || !c.in.empty() || data.size() > 255) return TCM_BAD_PARAMETER;
  if (!data.empty()) RAND_seed(data.data(), static_cast<int>(data.size()));
  return TCM_SUCCESS;
}

uint32_t cmdSelfTest(Engine& e, Cmd& c) {
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  // Serves both SelfTestFull and ContinueSelfTest. It only records that a test ran.
  e.vol.selfTested = true;
  return TCM_SUCCESS;
}

uint32_t cmdGetTestResult(Engine& e, Cmd& c) {
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  static const char kResult[] = "KOLVA. self test passed";
  // sizeof includes the terminating NUL, so subtracting one sends the text without it.
  c.out.sized32(kResult, sizeof(kResult) - 1);
  return TCM_SUCCESS;
}

uint32_t cmdReadCurrentTicks(Engine& e, Cmd& c) {
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  // The same tick value that TickStampBlob signs, in the encoding Engine::currentTicks produces.
  c.out.bytes(e.currentTicks());
  return TCM_SUCCESS;
}

// ---- capabilities ----------------------------------------------------------------------------------


bool handleList(Engine& e, uint32_t type, Writer& w) {
  // Returns false for an unknown resource type so that the caller chooses the error. The answer is
  // a BE16 count followed by one BE32 handle per entry, in container order. For counters the
  // "handles" are counter ids.
  std::vector<uint32_t> hs;
  if (type == TCM_RT_KEY)
    for (auto& k : e.vol.keys) hs.push_back(k.first);
  else if (type == TCM_RT_AUTH)
    for (auto& s : e.vol.sessions) hs.push_back(s.first);
  else if (type == TCM_RT_TRANS)
    for (auto& s : e.vol.transports) hs.push_back(s.first);
  else if (type == TCM_RT_COUNTER)
    for (auto& k : e.perm.counters) hs.push_back(k.id);
  else
    return false;
  w.u16(static_cast<uint16_t>(hs.size()));
  for (uint32_t h : hs) w.u32(h);
  return true;
}

// Reports the counter incremented since the last reset if there is one, otherwise the lowest
// existing counter id. With ids 7 and 3 and none active, the answer is 3. With no counters it is
// 0xFFFFFFFF.
uint32_t activeCounter(Engine& e) {
  if (e.vol.activeCounter != 0xFFFFFFFF) return e.vol.activeCounter;
  uint32_t best = 0xFFFFFFFF;
  for (auto& k : e.perm.counters) best = std::min(best, k.id);
  return best;
}

// The stored read and write PCR infos are copied raw because they carry their own selection sizes.
// They are followed by the attributes and the current data size as BE32.
Bytes nvPublic(const NvArea& a) {
  Writer w;
  w.u16(TCM_TAG_NV_DATA_PUBLIC).u32(a.index).bytes(a.pcrInfoRead).bytes(a.pcrInfoWrite);
  w.u16(TCM_TAG_NV_ATTRIBUTES).u32(a.permissions).u8(a.readStClear).u8(a.writeStClear).u8(a.writeDefine);
  w.u32(static_cast<uint32_t>(a.data.size()));
  return w.take();
}

// Linear search returning the first match. cmdNvDefine refuses an index that already exists, so
// indexes stay unique.
NvArea* findNv(Engine& e, uint32_t index) {
  for (auto& a : e.perm.nv)
    if (a.index == index) return &a;
  return nullptr;
}

// Free counts are capacity minus entries in use. Auth sessions and transports are each measured
// against kMaxSessions. An unknown property returns TCM_BAD_MODE before anything is written.
uint32_t property(Engine& e, uint32_t prop, Writer& w) {
  uint32_t keysFree = uint32_t(Engine::kMaxKeys - e.vol.keys.size());
  uint32_t sessFree = uint32_t(Engine::kMaxSessions - e.vol.sessions.size());
  uint32_t transFree = uint32_t(Engine::kMaxSessions - e.vol.transports.size());
  switch (prop) {
    case TCM_CAP_PROP_PCR: w.u32(TCM_NUM_PCR); break;
    case TCM_CAP_PROP_DIR: w.u32(1); break;
    case TCM_CAP_PROP_MANUFACTURER: w.bytes("KOLVA.", 6); break;
    case TCM_CAP_PROP_KEYS: w.u32(keysFree); break;
    case TCM_CAP_PROP_MIN_COUNTER: w.u32(0); break;
    case TCM_CAP_PROP_AUTHSESS: w.u32(sessFree); break;
    case TCM_CAP_PROP_TRANSESS: w.u32(transFree); break;
    // 64 is the same cap that cmdCreateCounter enforces; the two must change together.
    case TCM_CAP_PROP_COUNTERS: w.u32(uint32_t(64 - e.perm.counters.size())); break;
    case TCM_CAP_PROP_MAX_AUTHSESS: case TCM_CAP_PROP_MAX_TRANSESS: case TCM_CAP_PROP_MAX_SESSIONS:
      w.u32(Engine::kMaxSessions);
      break;
    case TCM_CAP_PROP_MAX_COUNTERS: w.u32(64); break;
    case TCM_CAP_PROP_MAX_KEYS: w.u32(Engine::kMaxKeys); break;
    case TCM_CAP_PROP_OWNER: w.u8(e.perm.hasOwner ? 1 : 0); break;
    case TCM_CAP_PROP_CONTEXT: case TCM_CAP_PROP_MAX_CONTEXT: w.u32(16); break;
    case TCM_CAP_PROP_TIS_TIMEOUT: w.u32(750).u32(750).u32(750).u32(750); break;
    case TCM_CAP_PROP_STARTUP_EFFECT: w.u32(0); break;
    case TCM_CAP_PROP_CONTEXT_DIST: w.u32(0xFFFFFFFF); break;
    case TCM_CAP_PROP_SESSIONS: w.u32(sessFree + transFree); break;
    case TCM_CAP_PROP_DURATION: w.u32(750).u32(180000).u32(180000); break;
    case TCM_CAP_PROP_ACTIVE_COUNTER: w.u32(activeCounter(e)); break;
    // Matches kNvSpace, which cmdNvDefine uses as the total NV budget.
    case TCM_CAP_PROP_MAX_NV_AVAILABLE: w.u32(4096); break;
    case TCM_CAP_PROP_INPUT_BUFFER: w.u32(kTcmMaxCommand); break;
    default: return TCM_BAD_MODE;
  }
  return TCM_SUCCESS;
}

// Each answer is built in a local writer and sent with a BE32 length. Areas that need a numeric
// subcap require exactly 4 bytes of it; a 2-byte subcap for TCM_CAP_ORD therefore gives
// TCM_BAD_PARAMETER. TCM_CAP_TRANS_ALG alone also accepts 2 bytes.
uint32_t cmdGetCapability(Engine& e, Cmd& c) {
  uint32_t area = 0;
  Bytes sub;
  if (!c.in.u32(area) || !c.in.sized32(sub) || !c.in.empty()) return TCM_BAD_PARAMETER;
  Reader sr(sub);
  uint32_t v = 0;
  // has32 needs exactly 4 bytes, so the u32 read cannot fail once the size matches.
  bool has32 = sub.size() == 4 && sr.u32(v);
  Writer w;
  switch (area) {
    case TCM_CAP_ORD:
      if (!has32) return TCM_BAD_PARAMETER;
      w.u8(e.findRow(v) ? 1 : 0);
      break;
    case TCM_CAP_ALG:
      if (!has32) return TCM_BAD_PARAMETER;
      w.u8(v == 7 || v == 10 || v == 11 || v == 12 || v == 13 ? 1 : 0);
      break;
    case TCM_CAP_FLAG:
      if (!has32) return TCM_BAD_PARAMETER;
      if (v == TCM_CAP_FLAG_PERMANENT) {
        // Copying starts at index 1 of the flag arrays, so element 0 is never reported. Flag
        // constants index these arrays directly.
        w.u16(TCM_TAG_PERMANENT_FLAGS).bytes(e.perm.flags.data() + 1, kTcmPermanentFlagCount);
      } else if (v == TCM_CAP_FLAG_VOLATILE) {
        w.u16(TCM_TAG_STCLEAR_FLAGS).bytes(e.vol.flags.data() + 1, kTcmVolatileFlagCount);
      } else {
        return TCM_BAD_MODE;
      }
      break;
    case TCM_CAP_PROPERTY:
      if (!has32) return TCM_BAD_PARAMETER;
      if (uint32_t rc = property(e, v, w)) return rc;
      break;
    case TCM_CAP_VERSION: w.u8(1).u8(1).u8(0).u8(0); break;
    // The subcap is ignored here, and the result of handleList is not checked because TCM_RT_KEY
    // is always a known type.
    case TCM_CAP_KEY_HANDLE: handleList(e, TCM_RT_KEY, w); break;
    case TCM_CAP_CHECK_LOADED: w.u8(1); break;
    case TCM_CAP_MFR: w.bytes("KOLVA.", 6); break;
    case TCM_CAP_NV_LIST:
      // A bare list of BE32 indexes with no count. The outer length prefix (4 per area) gives the
      // number.
      for (auto& a : e.perm.nv) w.u32(a.index);
      break;
    case TCM_CAP_NV_INDEX: {
      if (!has32) return TCM_BAD_PARAMETER;
      NvArea* a = findNv(e, v);
      if (!a) return TCM_BADINDEX;
      w.bytes(nvPublic(*a));
      break;
    }
    case TCM_CAP_HANDLE:
      // Unlike the other areas, a bad subcap size here gives TCM_BAD_MODE, the same as an unknown
      // resource type.
      if (!has32 || !handleList(e, v, w)) return TCM_BAD_MODE;
      break;
    case TCM_CAP_TRANS_ALG: {
      uint16_t a16 = 0;
      Reader r2(sub);
      // A 4-byte or 2-byte algorithm id is accepted. Any other size yields algorithm 0, so the
      // answer is "not supported" rather than an error.
      uint32_t alg = has32 ? v : (sub.size() == 2 && r2.u16(a16) ? a16 : 0);
      w.u8(alg == TCM_ALG_SM2 || alg == TCM_ALG_SMS4 ? 1 : 0);
      break;
    }
    case TCM_CAP_SELECT_SIZE:
      if (!has32) return TCM_BAD_PARAMETER;
      w.u8(v <= 3 ? 1 : 0);
      break;
    case TCM_CAP_VERSION_VAL: w.u16(0x0030).u8(1).u8(1).u8(0).u8(0).u16(2).u8(1).bytes("KOLV", 4).u16(0); break;
    default: return TCM_BAD_MODE;
  }
  c.out.sized32(w.data());
  return TCM_SUCCESS;
}

// The owner session is optional. Each of `sub` and `value` must be 1 or 4 bytes, and the value
// must be 0 or 1. Permanent flags outside the allowed set are refused. Volatile area 2 accepts
// only the deactivated and disable-force-clear flags, and only to set them.
uint32_t cmdSetCapability(Engine& e, Cmd& c) {
  uint32_t area = 0;
  Bytes sub, value;
  if (!c.in.u32(area) || !c.in.sized32(sub) || !c.in.sized32(value) || !c.in.empty()) return TCM_BAD_PARAMETER;
  if (uint32_t rc = authorize(e, c, 0, Entity::owner(), false)) return rc;
  auto num = [](const Bytes& b, uint32_t& v) {
    Reader r(b);
    uint8_t v8 = 0;
    // The comma expression stores the byte in `v` and then yields true.
    if (b.size() == 1 && r.u8(v8)) return v = v8, true;
    return b.size() == 4 && r.u32(v);
  };
  uint32_t flag = 0, val = 0;
  if (!num(sub, flag) || !num(value, val) || val > 1) return TCM_BAD_PARAMETER;
  if (area == TCM_SET_PERM_FLAGS) {
    switch (flag) {
      case TCM_PF_DISABLE: case TCM_PF_OWNERSHIP: case TCM_PF_DEACTIVATED: case TCM_PF_READPUBEK:
      case TCM_PF_ALLOWMAINTENANCE:
        break;
      case TCM_PF_DISABLEOWNERCLEAR:
        // Setting is the only change allowed here; clearOwner is what resets this flag.
        if (!val) return TCM_BAD_PARAMETER;  // cleared only by clearing the owner
        break;
      default: return TCM_BAD_PARAMETER;
    }
    // When an owner exists, these two flags change only with an owner session that authorize has
    // verified. With no owner, they change without one.
    if ((flag == TCM_PF_READPUBEK || flag == TCM_PF_DISABLEOWNERCLEAR) && e.perm.hasOwner && !c.auth[0].verified)
      return TCM_AUTHFAIL;
    e.perm.flags[flag] = static_cast<uint8_t>(val);
    e.permDirty = true;
    return TCM_SUCCESS;
  }
  if (area == 2 && (flag == TCM_SF_DEACTIVATED || flag == TCM_SF_DISABLEFORCECLEAR)) {
    if (!val) return TCM_BAD_PARAMETER;
    e.vol.flags[flag] = 1;
    return TCM_SUCCESS;
  }
  return TCM_BAD_MODE;
}

// ---- flags and administration ------------------------------------------------------------------

uint32_t setPermFlag(Engine& e, uint8_t flag, uint8_t value) {
  // The flag is not range-checked; callers pass named constants. Setting permDirty gets the change
  // written to permanent storage. The result is always success, so handlers return it directly.
  e.perm.flags[flag] = value;
  e.permDirty = true;
  return TCM_SUCCESS;
}

uint32_t cmdPhysicalEnable(Engine& e, Cmd& c) { return c.in.empty() ? setPermFlag(e, TCM_PF_DISABLE, 0) : TCM_BAD_PARAMETER; }
uint32_t cmdPhysicalDisable(Engine& e, Cmd& c) { return c.in.empty() ? setPermFlag(e, TCM_PF_DISABLE, 1) : TCM_BAD_PARAMETER; }

// Exactly one byte, 0 or 1, and nothing after it.
uint32_t readStateByte(Cmd& c, uint8_t& v) { return c.in.u8(v) && c.in.empty() && v <= 1 ? TCM_SUCCESS : TCM_BAD_PARAMETER; }

uint32_t cmdPhysicalSetDeactivated(Engine& e, Cmd& c) {
  uint8_t v = 0;
  if (uint32_t rc = readStateByte(c, v)) return rc;
  return setPermFlag(e, TCM_PF_DEACTIVATED, v);
}

// A session is optional. If one is present, an operator must exist and the session must verify
// against the operator secret. The flag is volatile and lasts until a Startup zeroes or replaces
// the volatile flags.
uint32_t cmdSetTempDeactivated(Engine& e, Cmd& c) {
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  if (c.auth[0].present) {
    if (!e.perm.hasOperator) return TCM_NOOPERATOR;
    if (uint32_t rc = authorizeWithSecret(e, c, 0, e.perm.operatorAuth.bytes())) return rc;
  }
  e.vol.flags[TCM_SF_DEACTIVATED] = 1;
  return TCM_SUCCESS;
}

uint32_t cmdSetOwnerInstall(Engine& e, Cmd& c) {
  uint8_t v = 0;
  if (uint32_t rc = readStateByte(c, v)) return rc;
  // Once an owner is installed, the install flag can no longer change. TakeOwnership refuses when
  // this flag is clear.
  if (e.perm.hasOwner) return TCM_OWNER_SET;
  return setPermFlag(e, TCM_PF_OWNERSHIP, v);
}

uint32_t cmdOwnerSetDisable(Engine& e, Cmd& c) {
  uint8_t v = 0;
  if (uint32_t rc = readStateByte(c, v)) return rc;
  // The state byte is parsed before the owner session is checked, so malformed input reports
  // TCM_BAD_PARAMETER first.
  if (uint32_t rc = authorize(e, c, 0, Entity::owner(), true)) return rc;
  return setPermFlag(e, TCM_PF_DISABLE, v);
}

uint32_t cmdDisableOwnerClear(Engine& e, Cmd& c) {
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  if (uint32_t rc = authorize(e, c, 0, Entity::owner(), true)) return rc;
  // This command can only set the flag. Only clearOwner clears it again.
  return setPermFlag(e, TCM_PF_DISABLEOWNERCLEAR, 1);
}

uint32_t cmdDisableForceClear(Engine& e, Cmd& c) {
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  // Volatile: the flag lasts until a Startup resets the volatile flags. No session is needed to
  // set it.
  e.vol.flags[TCM_SF_DISABLEFORCECLEAR] = 1;
  return TCM_SUCCESS;
}

uint32_t cmdForceClear(Engine& e, Cmd& c) {
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  // Needs no authorisation; only the volatile disable-force-clear flag blocks it.
  if (e.vol.flags[TCM_SF_DISABLEFORCECLEAR]) return TCM_CLEAR_DISABLED;
  clearOwner(e);
  return TCM_SUCCESS;
}

uint32_t cmdOwnerClear(Engine& e, Cmd& c) {
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  // Authorisation comes before the disabled check, so a bad session reports TCM_AUTHFAIL even when
  // clearing is disabled.
  if (uint32_t rc = authorize(e, c, 0, Entity::owner(), true)) return rc;
  if (e.perm.flags[TCM_PF_DISABLEOWNERCLEAR]) return TCM_CLEAR_DISABLED;
  clearOwner(e);
  return TCM_SUCCESS;
}

uint32_t cmdSetOperatorAuth(Engine& e, Cmd& c) {
  Bytes a;
  if (!c.in.bytes(a, 32) || !c.in.empty()) return TCM_BAD_PARAMETER;
  // The 32 bytes are stored as sent. Any earlier operator secret is replaced.
  e.perm.operatorAuth = Secret(std::move(a));
  e.perm.hasOperator = true;
  return setPermFlag(e, TCM_PF_OPERATOR, 1);
}

uint32_t cmdResetLockValue(Engine& e, Cmd& c) {
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  return authorize(e, c, 0, Entity::owner(), true);  // no lock-out is kept, nothing to reset
}

uint32_t cmdPhysicalPresence(Engine& e, Cmd& c) {
  uint16_t v = 0;
  if (!c.in.u16(v) || !c.in.empty()) return TCM_BAD_PARAMETER;
  // The value is a bit mask. Asserting and denying presence at once is refused, and so is an empty
  // mask.
  bool present = v & TCM_PHYSICAL_PRESENCE_PRESENT, absent = v & TCM_PHYSICAL_PRESENCE_NOTPRESENT;
  if ((present && absent) || v == 0) return TCM_BAD_PARAMETER;
  // Once the volatile presence lock is set, neither the present bit nor the not-present bit can be
  // used until the volatile flags are reset.
  if ((present || absent) && e.vol.flags[TCM_SF_PHYSICALPRESENCELOCK]) return TCM_BAD_PARAMETER;
  // After the lifetime lock flag is set, every mask touching bits 0x03E0 is refused for good.
  if ((v & 0x03E0) && e.perm.flags[TCM_PF_PHYSICALPRESENCELIFETIMELOCK]) return TCM_BAD_PARAMETER;
  // Both lock checks come before any change, so a refused mask changes nothing. An accepted mask
  // applies all its bits: one carrying both the present bit and the lock bit first sets presence,
  // then locks it.
  if (v & TCM_PHYSICAL_PRESENCE_CMD_ENABLE) setPermFlag(e, TCM_PF_PHYSICALPRESENCECMDENABLE, 1);
  if (v & TCM_PHYSICAL_PRESENCE_CMD_DISABLE) setPermFlag(e, TCM_PF_PHYSICALPRESENCECMDENABLE, 0);
  if (v & TCM_PHYSICAL_PRESENCE_HW_ENABLE) setPermFlag(e, TCM_PF_PHYSICALPRESENCEHWENABLE, 1);
  if (v & TCM_PHYSICAL_PRESENCE_HW_DISABLE) setPermFlag(e, TCM_PF_PHYSICALPRESENCEHWENABLE, 0);
  if (v & TCM_PHYSICAL_PRESENCE_LIFETIME_LOCK) setPermFlag(e, TCM_PF_PHYSICALPRESENCELIFETIMELOCK, 1);
  if (present) e.vol.flags[TCM_SF_PHYSICALPRESENCE] = 1;
  if (absent) e.vol.flags[TCM_SF_PHYSICALPRESENCE] = 0;
  if (v & TCM_PHYSICAL_PRESENCE_LOCK) e.vol.flags[TCM_SF_PHYSICALPRESENCELOCK] = 1;
  return TCM_SUCCESS;
}

// ---- endorsement key and ownership ----------------------------------------------------------------

uint32_t createEk(Engine& e, Cmd& c, bool revocable) {
  // Shared by both EK commands. The revocable form takes two extra fields: a generate byte (0 or
  // 1) and a 32-byte reset value. An EK can be created once; a second attempt returns
  // TCM_DISABLED_CMD until the key is revoked. Only SM2 with 256-bit parameters is accepted. The
  // new key gets storage usage.
  Bytes antiReplay;
  KeyBlob parms;
  if (!c.in.bytes(antiReplay, 32) || !readKeyParms(c.in, parms)) return TCM_BAD_PARAMETER;
  uint8_t generate = 0;
  Bytes reset;
  if (revocable && (!c.in.u8(generate) || !c.in.bytes(reset, 32) || generate > 1)) return TCM_BAD_PARAMETER;
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  if (e.perm.hasEk) return TCM_DISABLED_CMD;
  Reader pr(parms.parms);
  uint32_t bits = 0;
  if (parms.alg != TCM_ALG_SM2 || parms.parms.size() != 4 || !pr.u32(bits) || bits != 256) return TCM_BAD_KEY_PROPERTY;
  Key ek;
  ek.blob.usage = TCM_KEY_STORAGE;
  ek.blob.alg = parms.alg;
  ek.blob.enc = parms.enc;
  ek.blob.sig = parms.sig;
  ek.blob.parms = parms.parms;
  if (!generateSecret(ek)) return TCM_FAIL;
  e.perm.ek = std::move(ek);
  e.perm.hasEk = true;
  e.perm.ekRevocable = revocable;
  if (revocable) {
    // With generate set to 1, the caller's reset value is ignored and a random one is stored.
    // Either way the stored value is appended to the reply.
    e.perm.ekResetAuth = Secret(generate ? crypto::random(32) : reset);
    e.perm.flags[TCM_PF_ENABLEREVOKEEK] = 1;
  }
  e.perm.flags[TCM_PF_CEKPUSED] = 1;
  e.permDirty = true;
  c.out.bytes(pubKeyStruct(e.perm.ek.blob)).bytes(ekChecksum(e, antiReplay));
  if (revocable) c.out.bytes(e.perm.ekResetAuth.bytes());
  return TCM_SUCCESS;
}
uint32_t cmdCreateEndorsementKeyPair(Engine& e, Cmd& c) { return createEk(e, c, false); }
uint32_t cmdCreateRevocableEk(Engine& e, Cmd& c) { return createEk(e, c, true); }

// The reset value is compared in constant time. clearOwner runs first, so a revocation also drops
// the owner hierarchy, and it marks the state dirty. The key, its reset secret and the credential
// are then cleared so that a new EK can be created.
uint32_t cmdRevokeEk(Engine& e, Cmd& c) {
  Bytes reset;
  if (!c.in.bytes(reset, 32) || !c.in.empty()) return TCM_BAD_PARAMETER;
  if (!e.perm.hasEk) return TCM_NO_ENDORSEMENT;
  if (!e.perm.ekRevocable) return TCM_PERMANENTEK;
  if (!crypto::equalConstTime(reset, e.perm.ekResetAuth.bytes())) return TCM_AUTHFAIL;
  clearOwner(e);
  e.perm.hasEk = false;
  e.perm.ek = Key();
  e.perm.ekRevocable = false;
  e.perm.ekResetAuth = Secret();
  e.perm.flags[TCM_PF_ENABLEREVOKEEK] = 0;
  e.perm.ekCredential.clear();
  return TCM_SUCCESS;
}

uint32_t cmdReadPubek(Engine& e, Cmd& c) {
  Bytes antiReplay;
  if (!c.in.bytes(antiReplay, 32) || !c.in.empty()) return TCM_BAD_PARAMETER;
  if (!e.perm.hasEk) return TCM_NO_ENDORSEMENT;
  // TakeOwnership clears this flag. clearOwner sets it again, and SetCapability can change it.
  if (!e.perm.flags[TCM_PF_READPUBEK]) return TCM_DISABLED_CMD;
  c.out.bytes(pubKeyStruct(e.perm.ek.blob)).bytes(ekChecksum(e, antiReplay));
  return TCM_SUCCESS;
}

uint32_t cmdOwnerReadInternalPub(Engine& e, Cmd& c) {
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  if (uint32_t rc = authorize(e, c, 0, Entity::owner(), true)) return rc;
  // Only the endorsement key (if one exists) and the storage master key are readable; any other
  // handle returns TCM_BAD_PARAMETER.
  if (c.handles[0] == TCM_KH_EK && e.perm.hasEk) {
    c.out.bytes(pubKeyStruct(e.perm.ek.blob));
  } else if (c.handles[0] == TCM_KH_SMK) {
    c.out.bytes(pubKeyStruct(e.perm.smk.blob));
  } else {
    return TCM_BAD_PARAMETER;
  }
  return TCM_SUCCESS;
}

// Checks run in order: input parses, no owner yet, install allowed, EK present. Both secrets are
// then decrypted with the EK. The session is verified against the owner secret just decrypted, so
// the caller proves it knows what it sent. Only a storage template is accepted. READPUBEK is
// cleared and the new SMK blob is returned.
uint32_t cmdTakeOwnership(Engine& e, Cmd& c) {
  uint16_t protocol = 0;
  Bytes encOwner, encSmk;
  KeyBlob tmpl;
  if (!c.in.u16(protocol) || !c.in.sized32(encOwner) || !c.in.sized32(encSmk) || !readKeyBlob(c.in, tmpl) ||
      !c.in.empty())
    return TCM_BAD_PARAMETER;
  if (e.perm.hasOwner) return TCM_OWNER_SET;
  if (!e.perm.flags[TCM_PF_OWNERSHIP]) return TCM_INSTALL_DISABLED;
  if (!e.perm.hasEk) return TCM_NO_ENDORSEMENT;
  Secret owner, smkAuth;
  if (uint32_t rc = decryptWithEk(e, encOwner, owner)) return rc;
  if (uint32_t rc = decryptWithEk(e, encSmk, smkAuth)) return rc;
  if (uint32_t rc = authorize(e, c, 0, Entity::plain(owner.bytes()), true)) return rc;
  if (uint32_t rc = checkTemplate(tmpl)) return rc;
  if (tmpl.usage != TCM_SMS4KEY_STORAGE && tmpl.usage != TCM_KEY_STORAGE) return TCM_INVALID_KEYUSAGE;
  Key smk;
  smk.blob = tmpl;
  smk.blob.pub.clear();
  smk.blob.encData.clear();
  smk.usageAuth = std::move(smkAuth);
  // The SMK's migration secret is 32 zero bytes. The wrapped private part still needs a 32-byte
  // field there.
  smk.migrationAuth = Secret(Bytes(32, 0));
  if (!generateSecret(smk)) return TCM_FAIL;
  // A temporary key whose only role is to hand the chip secret to wrapPrivate as the wrapping
  // parent.
  Key chip;  // the storage master key's own blob is wrapped under the chip secret
  chip.priv = e.perm.chipSecret;
  smk.blob.encData = wrapPrivate(chip, smk);
  e.perm.smk = std::move(smk);
  e.perm.ownerAuth = std::move(owner);
  e.perm.hasOwner = true;
  e.perm.flags[TCM_PF_READPUBEK] = 0;
  e.permDirty = true;
  writeKeyBlob(c.out, e.perm.smk.blob);
  return TCM_SUCCESS;
}

uint32_t cmdChangeAuthOwner(Engine& e, Cmd& c) {
  uint16_t protocol = 0, entity = 0;
  Bytes enc;
  // The new secret comes as exactly 32 encrypted bytes. `entity` picks whether the owner secret or
  // the SMK's usage secret is replaced.
  if (!c.in.u16(protocol) || !c.in.bytes(enc, 32) || !c.in.u16(entity) || !c.in.empty()) return TCM_BAD_PARAMETER;
  if (entity != TCM_ET_OWNER && entity != TCM_ET_SMK) return TCM_WRONG_ENTITYTYPE;
  if (uint32_t rc = authorize(e, c, 0, Entity::owner(), true)) return rc;
  // Decrypted with owner session 0, so it must run after that session has been authorised.
  Secret fresh = decryptNewSecret(e, c, 0, enc);
  if (entity == TCM_ET_OWNER)
    e.perm.ownerAuth = std::move(fresh);
  else
    e.perm.smk.usageAuth = std::move(fresh);
  e.permDirty = true;
  return TCM_SUCCESS;
}

uint32_t cmdGetEKCredential(Engine& e, Cmd& c) {
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  if (uint32_t rc = authorize(e, c, 0, Entity::owner(), false)) return rc;
  // An empty credential is reported as TCM_BADINDEX. The owner session is optional.
  if (e.perm.ekCredential.empty()) return TCM_BADINDEX;
  c.out.sized32(e.perm.ekCredential);
  return TCM_SUCCESS;
}

uint32_t cmdWriteEKCredential(Engine& e, Cmd& c) {
  Bytes cred;
  // 1 to 1500 bytes, replacing any earlier credential. No session is needed, but an EK must exist.
  if (!c.in.sized32(cred) || !c.in.empty() || cred.empty() || cred.size() > 1500) return TCM_BAD_PARAMETER;
  if (!e.perm.hasEk) return TCM_NO_ENDORSEMENT;
  e.perm.ekCredential = cred;
  e.permDirty = true;
  return TCM_SUCCESS;
}

// ---- authorisation sessions --------------------------------------------------------------------

uint32_t cmdAPCreate(Engine& e, Cmd& c) {
  uint16_t type = 0;
  uint32_t value = 0;
  Bytes callerNonce, auth;
  // The entity type and value choose whose secret the session binds to. The caller's nonce is 32
  // bytes. An optional 32-byte proof may follow.
  if (!c.in.u16(type) || !c.in.u32(value) || !c.in.bytes(callerNonce, 32)) return TCM_BAD_PARAMETER;
  bool withAuth = !c.in.empty();
  if (withAuth && (!c.in.bytes(auth, 32) || !c.in.empty())) return TCM_BAD_PARAMETER;
  Bytes secret;
  switch (type) {
    case TCM_ET_KEYHANDLE: {
      Key* k = e.findKey(value);
      if (!k) return TCM_INVALID_KEYHANDLE;
      // A loaded key's usage secret. TCM_ET_SMK also needs an owner. TCM_ET_NONE uses 32 zero
      // bytes and creates no shared secret.
      secret = k->usageAuth.bytes();
      break;
    }
    case TCM_ET_SMK:
      if (value != TCM_KH_SMK) return TCM_BAD_PARAMETER;
      if (!e.perm.hasOwner) return TCM_NOSMK;
      secret = e.perm.smk.usageAuth.bytes();
      break;
    case TCM_ET_OWNER:
      if (!e.perm.hasOwner) return TCM_AUTHFAIL;
      secret = e.perm.ownerAuth.bytes();
      break;
    case TCM_ET_NONE: secret.assign(32, 0); break;
    default: return TCM_WRONG_ENTITYTYPE;
  }
  Secret s(std::move(secret));
  Bytes ord = be32(TCM_ORD_APCreate);
  // If a proof was sent it must equal HMAC-SM3(secret, BE32 ordinal || caller nonce). This runs
  // before the session-count check, so a wrong proof never uses a slot.
  if (withAuth && !crypto::equalConstTime(crypto::hmacSm3(s.bytes(), cat({&ord, &callerNonce})), auth))
    return TCM_AUTHFAIL;
  if (e.vol.sessions.size() >= Engine::kMaxSessions) return TCM_RESOURCES;
  AuthSession a;
  a.handle = e.newHandle(0x02);
  a.entityType = type;
  a.entityValue = value;
  a.callerNonce = callerNonce;
  a.tcmNonce = crypto::random(32);
  Bytes r4 = crypto::random(4);
  // Reads the 4 random bytes as a big-endian sequence start.
  Reader(r4).u32(a.seq);
  // The shared secret is HMAC-SM3(entity secret, caller nonce || chip nonce). Unbound
  // (TCM_ET_NONE) sessions keep none, and cmdAPTerminate uses zeros for them instead.
  if (type != TCM_ET_NONE) a.shared = Secret(crypto::hmacSm3(s.bytes(), cat({&a.callerNonce, &a.tcmNonce})));
  c.handlesOut.push_back(a.handle);
  c.out.bytes(a.tcmNonce).u32(a.seq);
  if (withAuth) {
    Bytes zero = be32(0), seq = be32(a.seq);
    Bytes digest = crypto::sm3({&zero, &ord, &a.tcmNonce});
    // The reply proof is HMAC-SM3(secret, SM3(BE32 0 || ordinal || chip nonce) || BE32 seq). It
    // lets the caller check the chip knows the same secret.
    c.out.bytes(crypto::hmacSm3(s.bytes(), cat({&digest, &seq})));
  }
  // The session is stored only after the reply is complete, so no earlier return leaves a
  // half-created session.
  e.vol.sessions[a.handle] = std::move(a);
  return TCM_SUCCESS;
}

// The session must be present and its HMAC over the input digest and sequence must verify before
// the session is erased. A wrong HMAC leaves the session alive. The copied key is wiped on both
// paths.
uint32_t cmdAPTerminate(Engine& e, Cmd& c) {
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  Trailer& t = c.auth[0];
  if (!t.present) return TCM_AUTHFAIL;
  auto it = e.vol.sessions.find(t.handle);
  if (it == e.vol.sessions.end()) return TCM_INVALID_AUTHHANDLE;
  AuthSession& s = it->second;
  Bytes key = s.entityType == TCM_ET_NONE ? Bytes(32, 0) : s.shared.bytes();
  Bytes seq = be32(s.seq);
  bool ok = crypto::equalConstTime(crypto::hmacSm3(key, cat({&c.inDigest, &seq})), t.hmac);
  secureWipe(key.data(), key.size());
  if (!ok) return TCM_AUTHFAIL;
  t.verified = true;
  e.vol.sessions.erase(it);
  return TCM_SUCCESS;
}

// ---- keys --------------------------------------------------------------------------------------------

uint32_t createOrWrap(Engine& e, Cmd& c, bool wrap) {
  // Shared by CreateWrapKey and WrapKey. The parent must be a usable storage key. The template is
  // checked and its PCR info stamped. Create generates a fresh secret; wrap imports a plain
  // private part from encData. Both then set the secrets and wrap the key under the parent. The
  // key is returned as a blob and not loaded.
  Bytes encUsage, encMig;
  KeyBlob blob;
  if (!c.in.bytes(encUsage, 32) || !c.in.bytes(encMig, 32) || !readKeyBlob(c.in, blob) || !c.in.empty())
    return TCM_BAD_PARAMETER;
  uint32_t rc = TCM_SUCCESS;
  // storageParent runs before useKey, so a non-storage handle fails before any session is
  // examined. useKey then looks up the same handle again.
  Key* parent = storageParent(e, c.handles[0], rc);
  if (!parent) return rc;
  if ((rc = useKey(e, c, 0, c.handles[0], parent))) return rc;
  if ((rc = checkTemplate(blob))) return rc;
  if ((rc = stampCreation(e, blob.pcrInfo, c.locality))) return rc;
  Key k;
  k.blob = blob;
  k.blob.fill = 0;
  if (wrap) {
    // The plain store record: SM2 kind 1 || 32 || 32 || digest 32 || u32 n || 32-byte private
    // value; SMS4 kind 0 || 32 || 32 || u16 16 || 16-byte key.
    Reader r(blob.encData);
    uint8_t kind = 0;
    Bytes skip, secret;
    if (k.isSm2()) {
      uint32_t n = 0;
      // After the kind byte, 96 bytes (two secrets and a digest) and a BE32 are skipped. The
      // 32-byte private value follows; the skipped fields are replaced by new ones below.
      if (!r.u8(kind) || kind != 1 || !r.bytes(skip, 96) || !r.u32(n) || !r.bytes(secret, 32)) return TCM_BAD_PARAMETER;
      Bytes pub;
      if (!crypto::sm2PublicFromPrivate(secret, pub)) return TCM_BAD_PARAMETER;
      // A public key supplied in the blob must match the one derived from the private value. An
      // empty one is filled in.
      if (!blob.pub.empty() && blob.pub != pub) return TCM_BAD_PARAMETER;
      k.blob.pub = pub;
    } else {
      if (!r.u8(kind) || kind != 0 || !r.bytes(skip, 64) || !r.sized16(secret) || secret.size() != 16)
        return TCM_BAD_PARAMETER;
      k.blob.pub.clear();
    }
    k.priv = Secret(std::move(secret));
  } else {
    k.blob.pub.clear();
    if (!generateSecret(k)) return TCM_FAIL;
  }
  k.blob.encData.clear();
  k.usageAuth = decryptNewSecret(e, c, 0, encUsage);
  // For a non-migratable key, encMig is never decrypted and the key gets the chip-derived
  // migration proof. A migratable key decrypts encMig through session 0.
  k.migrationAuth = (k.blob.flags & TCM_KEY_FLAG_MIGRATABLE) ? decryptNewSecret(e, c, 0, encMig) : migrationProof(e);
  // The blob's pub and stamped pcrInfo are final at this point, so the binding digest inside the
  // private part covers them.
  k.blob.encData = wrapPrivate(*parent, k);
  writeKeyBlob(c.out, k.blob);
  return TCM_SUCCESS;
}
uint32_t cmdCreateWrapKey(Engine& e, Cmd& c) { return createOrWrap(e, c, false); }
uint32_t cmdWrapKey(Engine& e, Cmd& c) { return createOrWrap(e, c, true); }

uint32_t cmdLoadKey(Engine& e, Cmd& c) {
  KeyBlob blob;
  if (!readKeyBlob(c.in, blob) || !c.in.empty()) return TCM_BAD_PARAMETER;
  uint32_t rc = TCM_SUCCESS;
  Key* parent = storageParent(e, c.handles[0], rc);
  if (!parent) return rc;
  if ((rc = useKey(e, c, 0, c.handles[0], parent))) return rc;
  if ((rc = checkTemplate(blob))) return rc;
  Key k;
  // Every unwrap failure, including a binding or public-key mismatch, is reported as
  // TCM_DECRYPT_ERROR.
  if (!unwrapPrivate(*parent, blob, k)) return TCM_DECRYPT_ERROR;
  uint32_t handle = 0;
  // No preferred handle, so addKey always assigns a fresh one.
  if ((rc = addKey(e, std::move(k), 0, handle))) return rc;
  c.handlesOut.push_back(handle);
  return TCM_SUCCESS;
}

uint32_t cmdGetPubKey(Engine& e, Cmd& c) {
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  Key* k = e.findKey(c.handles[0]);
  if (!k) return c.handles[0] == TCM_KH_SMK ? TCM_NOSMK : TCM_INVALID_KEYHANDLE;
  // A session is needed only for TCM_AUTH_ALWAYS keys. The key's PCR info is not checked here,
  // unlike in useKey.
  if (uint32_t rc = authorize(e, c, 0, Entity::key(c.handles[0]), k->blob.authDataUsage == TCM_AUTH_ALWAYS)) return rc;
  c.out.bytes(pubKeyStruct(k->blob));
  return TCM_SUCCESS;
}

uint32_t cmdFlushSpecific(Engine& e, Cmd& c) {
  uint32_t type = 0;
  if (!c.in.u32(type) || !c.in.empty()) return TCM_BAD_PARAMETER;
  uint32_t h = c.handles[0];
  switch (type) {
    // erase returns the number of entries removed, so an unknown handle maps to an error.
    // Transports share TCM_INVALID_AUTHHANDLE with auth sessions.
    case TCM_RT_KEY: return e.vol.keys.erase(h) ? TCM_SUCCESS : TCM_INVALID_KEYHANDLE;
    case TCM_RT_AUTH: return e.vol.sessions.erase(h) ? TCM_SUCCESS : TCM_INVALID_AUTHHANDLE;
    case TCM_RT_TRANS: return e.vol.transports.erase(h) ? TCM_SUCCESS : TCM_INVALID_AUTHHANDLE;
    default: return TCM_INVALID_RESOURCE;
  }
}

// The key of a saved context's envelope: the chip secret, the storage master key's private value
// and the context's header. Every loaded key belongs to the owner's hierarchy, so a context saved
// under one owner does not load once that owner is cleared (OwnerClear, ForceClear, a revocation
// of the endorsement key) or replaced by a new one.
Secret contextKey(const Engine& e, const Bytes& header) {
  // The header is part of the key, so a changed type, handle or label stops the envelope from
  // opening.
  return Secret(cat({&e.perm.chipSecret.bytes(), &e.perm.smk.priv.bytes(), &header}));
}

// Saved context: u16 tag 1 || u32 resource type || u32 handle || label (16) || u32 n ||
// envelope (see contextKey) of the key's blob, private value and secrets.
uint32_t cmdSaveContext(Engine& e, Cmd& c) {
  uint32_t type = 0;
  Bytes label;
  // Only keys can be saved. The 16-byte label is caller-chosen and bound into the envelope. The
  // key stays loaded after saving.
  if (!c.in.u32(type) || !c.in.bytes(label, 16) || !c.in.empty()) return TCM_BAD_PARAMETER;
  if (type != TCM_RT_KEY) return TCM_INVALID_RESOURCE;
  auto it = e.vol.keys.find(c.handles[0]);
  if (it == e.vol.keys.end()) return TCM_INVALID_KEYHANDLE;
  const Key& k = it->second;
  Writer p;
  Writer kb;
  writeKeyBlob(kb, k.blob);
  // The payload holds four BE32-sized fields: the serialised blob, the private value, the usage
  // secret and the migration secret.
  p.sized32(kb.data()).sized32(k.priv.bytes()).sized32(k.usageAuth.bytes()).sized32(k.migrationAuth.bytes());
  Secret plain(p.take());
  Writer head;
  head.u16(TCM_TAG_CONTEXTBLOB).u32(type).u32(c.handles[0]).bytes(label);
  // The 26-byte header (2 + 4 + 4 + 16) is captured before the envelope is appended.
  // cmdLoadContext slices the same 26 bytes back out.
  Bytes aad = head.data();
  Bytes box = crypto::boxSeal(contextKey(e, aad).bytes(), "context", plain.bytes());
  head.sized32(box);
  c.out.sized32(head.data());
  return TCM_SUCCESS;
}

uint32_t cmdLoadContext(Engine& e, Cmd& c) {
  uint8_t keep = 0;
  Bytes blob;
  // A nonzero `keep` asks for the saved handle back. addKey grants it only when that handle is
  // free.
  if (!c.in.u8(keep) || !c.in.sized32(blob) || !c.in.empty()) return TCM_BAD_PARAMETER;
  Reader r(blob);
  uint16_t tag = 0;
  uint32_t type = 0, oldHandle = 0;
  Bytes label, box;
  if (!r.u16(tag) || tag != TCM_TAG_CONTEXTBLOB || !r.u32(type) || !r.u32(oldHandle) || !r.bytes(label, 16) ||
      !r.sized32(box) || !r.empty())
    return TCM_BADCONTEXT;
  if (type != TCM_RT_KEY) return TCM_INVALID_RESOURCE;
  // A successful parse means the blob holds at least the header plus a box length, so the 26-byte
  // slice is in range.
  Bytes aad(blob.begin(), blob.begin() + 26);
  Bytes p;
  if (!crypto::boxOpen(contextKey(e, aad).bytes(), "context", box, p)) return TCM_BADCONTEXT;
  Secret plain(std::move(p));
  Reader pr(plain.bytes());
  Bytes kb, priv, ua, ma;
  Key k;
  // Any layout mismatch inside the opened envelope is reported as TCM_BADCONTEXT.
  if (!pr.sized32(kb) || !pr.sized32(priv) || !pr.sized32(ua) || !pr.sized32(ma) || !pr.empty()) return TCM_BADCONTEXT;
  Reader kr(kb);
  if (!readKeyBlob(kr, k.blob) || !kr.empty()) return TCM_BADCONTEXT;
  k.priv = Secret(std::move(priv));
  k.usageAuth = Secret(std::move(ua));
  k.migrationAuth = Secret(std::move(ma));
  uint32_t handle = 0;
  // With `keep` set and the old handle free the key returns under it; otherwise it gets a new
  // handle.
  if (uint32_t rc = addKey(e, std::move(k), keep ? oldHandle : 0, handle)) return rc;
  c.handlesOut.push_back(handle);
  return TCM_SUCCESS;
}

// ---- sealed data -----------------------------------------------------------------------------------

// Sealed plaintext: u8 5 || data auth (32) || SM3(seal info) || u32 n || data.
uint32_t sealCommon(Engine& e, Cmd& c) {
  // Serves both Seal and Sealx. Data is capped at 1024 bytes. The parent must be a usable storage
  // key. The PCR info is stamped before it is hashed, so the digest inside the box covers the
  // chip-recorded creation values.
  Bytes encAuth, pcrInfo, data;
  if (!c.in.bytes(encAuth, 32) || !c.in.sized32(pcrInfo) || !c.in.sized32(data) || !c.in.empty())
    return TCM_BAD_PARAMETER;
  if (data.size() > 1024) return TCM_BAD_DATASIZE;
  uint32_t rc = TCM_SUCCESS;
  Key* parent = storageParent(e, c.handles[0], rc);
  if (!parent) return rc;
  if ((rc = useKey(e, c, 0, c.handles[0], parent))) return rc;
  if ((rc = stampCreation(e, pcrInfo, c.locality))) return rc;
  // The data secret is decrypted through the parent's session 0, after that session has been
  // authorised.
  Secret dataAuth = decryptNewSecret(e, c, 0, encAuth);
  Writer p;
  p.u8(5).bytes(dataAuth.bytes()).bytes(crypto::sm3(pcrInfo)).sized32(data);
  Secret plain(p.take());
  Bytes box = crypto::boxSeal(parent->priv.bytes(), "seal", plain.bytes());
  // The stamped PCR info travels in clear beside the box. Unseal recomputes SM3 of what it
  // receives and compares it with the digest inside.
  c.out.u16(TCM_TAG_STORED_DATA).u16(TCM_ET_DATA).sized32(pcrInfo).sized32(box);
  return TCM_SUCCESS;
}

// The opened contents of a sealed box: the data secret, the SM3 of the seal info, and the data.
struct SealedPlain {
  Secret auth;
  Bytes sealInfoDigest;
  Secret data;
};

// The kind byte 5 sets sealed data apart from other plaintexts. Any open or layout failure returns
// false, and `out` is written only on success.
bool openSealed(const Key& parent, const Bytes& box, SealedPlain& out) {
  Bytes p;
  if (!crypto::boxOpen(parent.priv.bytes(), "seal", box, p)) return false;
  Secret plain(std::move(p));
  Reader r(plain.bytes());
  uint8_t kind = 0;
  Bytes auth, digest, data;
  if (!r.u8(kind) || kind != 5 || !r.bytes(auth, 32) || !r.bytes(digest, 32) || !r.sized32(data) || !r.empty())
    return false;
  out.auth = Secret(std::move(auth));
  out.sealInfoDigest = std::move(digest);
  out.data = Secret(std::move(data));
  return true;
}

// Session 0 authorises the parent and session 1 the data secret found inside the box. A wrong tag,
// an unopenable box or a mismatched seal-info digest all give TCM_NOTSEALED_BLOB. PCR release is
// checked last, after the data secret.
uint32_t cmdUnseal(Engine& e, Cmd& c) {
  uint16_t tag = 0, et = 0;
  Bytes sealInfo, box;
  if (!c.in.u16(tag) || !c.in.u16(et) || !c.in.sized32(sealInfo) || !c.in.sized32(box) || !c.in.empty())
    return TCM_BAD_PARAMETER;
  uint32_t rc = TCM_SUCCESS;
  Key* parent = storageParent(e, c.handles[0], rc);
  if (!parent) return rc;
  if ((rc = useKey(e, c, 0, c.handles[0], parent))) return rc;
  SealedPlain s;
  if (tag != TCM_TAG_STORED_DATA || !openSealed(*parent, box, s) || s.sealInfoDigest != crypto::sm3(sealInfo))
    return TCM_NOTSEALED_BLOB;
  if ((rc = authorize(e, c, 1, Entity::plain(s.auth.bytes()), true))) return rc;
  if ((rc = checkRelease(e, sealInfo, c.locality))) return rc;
  c.out.sized32(s.data.bytes());
  return TCM_SUCCESS;
}

uint32_t cmdChangeAuth(Engine& e, Cmd& c) {
  uint16_t protocol = 0, et = 0;
  Bytes enc, encData;
  if (!c.in.u16(protocol) || !c.in.bytes(enc, 32) || !c.in.u16(et) || !c.in.sized32(encData) || !c.in.empty())
    return TCM_BAD_PARAMETER;
  // `et` picks the box label: "key" for wrapped keys and "seal" for sealed data.
  if (et != TCM_ET_KEY && et != TCM_ET_DATA) return TCM_WRONG_ENTITYTYPE;
  uint32_t rc = TCM_SUCCESS;
  Key* parent = storageParent(e, c.handles[0], rc);
  if (!parent) return rc;
  if ((rc = authorize(e, c, 0, Entity::key(c.handles[0]), true))) return rc;
  const char* label = et == TCM_ET_KEY ? "key" : "seal";
  Bytes p;
  // Both plaintext layouts keep the 32-byte secret at offset 1, after one kind byte. Requiring 33
  // bytes keeps the slice below in range.
  if (!crypto::boxOpen(parent->priv.bytes(), label, encData, p) || p.size() < 33) return TCM_DECRYPT_ERROR;
  Secret plain(std::move(p));
  Bytes oldAuth(plain.bytes().begin() + 1, plain.bytes().begin() + 33);
  // Session 1 must prove knowledge of the old secret taken from inside the box. The copy is wiped
  // before the result is acted on.
  rc = authorize(e, c, 1, Entity::plain(oldAuth), true);
  secureWipe(oldAuth.data(), oldAuth.size());
  if (rc) return rc;
  Secret fresh = decryptNewSecret(e, c, 0, enc);
  // Overwrites bytes 1 to 32 in place and re-seals under the same parent and label. All other
  // fields, such as a key's binding digest, stay as they were.
  std::copy(fresh.bytes().begin(), fresh.bytes().end(), plain.mut().begin() + 1);
  c.out.sized32(crypto::boxSeal(parent->priv.bytes(), label, plain.bytes()));
  return TCM_SUCCESS;
}

// ---- cryptography ------------------------------------------------------------------------------

uint32_t cmdSign(Engine& e, Cmd& c) {
  Bytes value;
  if (!c.in.sized32(value) || !c.in.empty()) return TCM_BAD_PARAMETER;
  Key* k = nullptr;
  // Key use (session and PCRs) is checked before usage and size, so an unauthorised call fails
  // first on authorisation.
  if (uint32_t rc = useKey(e, c, 0, c.handles[0], k)) return rc;
  if (k->blob.usage != TCM_KEY_SIGNING && k->blob.usage != TCM_KEY_IDENTITY) return TCM_INVALID_KEYUSAGE;
  // The input must already be a 32-byte digest; it is signed as given.
  if (value.size() != 32) return TCM_BAD_DATASIZE;
  Bytes sig;
  if (!crypto::sm2SignRaw(k->priv.bytes(), k->blob.pub, value, sig)) return TCM_FAIL;
  c.out.sized32(sig);
  return TCM_SUCCESS;
}

uint32_t sms4Command(Engine& e, Cmd& c, bool encrypt) {
  Bytes iv, data;
  if (!c.in.bytes(iv, 16) || !c.in.sized32(data) || !c.in.empty()) return TCM_BAD_PARAMETER;
  Key* k = nullptr;
  if (uint32_t rc = useKey(e, c, 0, c.handles[0], k)) return rc;
  // Any key that is not SMS4 is refused after key use has been checked.
  if (k->blob.alg != TCM_ALG_SMS4) return TCM_INAPPROPRIATE_ENC;
  Bytes out;
  // CBC with the caller's 16-byte IV. A library failure becomes the error matching the direction.
  if (encrypt ? !crypto::sms4CbcEncrypt(k->priv.bytes(), iv, data, out)
              : !crypto::sms4CbcDecrypt(k->priv.bytes(), iv, data, out))
    return encrypt ? TCM_ENCRYPT_ERROR : TCM_DECRYPT_ERROR;
  Secret result(std::move(out));
  c.out.sized32(result.bytes());
  return TCM_SUCCESS;
}
uint32_t cmdSms4Encrypt(Engine& e, Cmd& c) { return sms4Command(e, c, true); }
uint32_t cmdSms4Decrypt(Engine& e, Cmd& c) { return sms4Command(e, c, false); }

uint32_t cmdEccDecrypt(Engine& e, Cmd& c) {
  Bytes enc;
  if (!c.in.sized32(enc) || !c.in.empty()) return TCM_BAD_PARAMETER;
  Key* k = nullptr;
  if (uint32_t rc = useKey(e, c, 0, c.handles[0], k)) return rc;
  // Only SM2 bind or storage keys may decrypt.
  if (!k->isSm2() || (k->blob.usage != TCM_KEY_BIND && k->blob.usage != TCM_KEY_STORAGE)) return TCM_INVALID_KEYUSAGE;
  Bytes out;
  if (!crypto::sm2Decrypt(k->priv.bytes(), k->blob.pub, enc, out)) return TCM_DECRYPT_ERROR;
  Secret result(std::move(out));
  c.out.sized32(result.bytes());
  return TCM_SUCCESS;
}

// ---- PCRs ------------------------------------------------------------------------------------------

uint32_t cmdExtend(Engine& e, Cmd& c) {
  uint32_t i = 0;
  Bytes digest;
  if (!c.in.u32(i) || !c.in.bytes(digest, 32) || !c.in.empty()) return TCM_BAD_PARAMETER;
  if (i >= TCM_NUM_PCR) return TCM_BADINDEX;
  // new = SM3(old || digest). From a zeroed PCR the result is SM3(32 zero bytes || digest). The
  // new value is returned.
  e.vol.pcr[i] = crypto::sm3({&e.vol.pcr[i], &digest});
  c.out.bytes(e.vol.pcr[i]);
  return TCM_SUCCESS;
}

uint32_t cmdPcrRead(Engine& e, Cmd& c) {
  uint32_t i = 0;
  if (!c.in.u32(i) || !c.in.empty()) return TCM_BAD_PARAMETER;
  if (i >= TCM_NUM_PCR) return TCM_BADINDEX;
  c.out.bytes(e.vol.pcr[i]);
  return TCM_SUCCESS;
}

uint32_t cmdPcrReset(Engine& e, Cmd& c) {
  Bytes sel;
  if (!readSelection(c.in, sel) || !c.in.empty()) return TCM_BAD_PARAMETER;
  // A first pass refuses any selected PCR below 16 before anything is reset, so a mixed selection
  // changes nothing.
  for (uint32_t i = 0; i < sel.size() * 8; ++i)
    if ((sel[i / 8] & (1 << (i & 7))) && i < 16) return TCM_NOTRESETABLE;
  // Only PCRs 16 and above are reset, to zeros. With sel = {0x00, 0x00, 0x01}, bit 16 is byte 2
  // bit 0, so PCR 16 is zeroed.
  for (uint32_t i = 16; i < sel.size() * 8 && i < TCM_NUM_PCR; ++i)
    if (sel[i / 8] & (1 << (i & 7))) e.vol.pcr[i].assign(32, 0);
  return TCM_SUCCESS;
}

// ---- non-volatile storage ---------------------------------------------------------------------

constexpr size_t kNvSpace = 4096;

uint32_t cmdNvDefine(Engine& e, Cmd& c) {
  uint16_t tag = 0, atag = 0;
  uint32_t index = 0, perms = 0, size = 0;
  uint8_t st[3] = {};
  // Input: tag, index, read PCR info, write PCR info, attribute tag, permissions, three state
  // bytes, size, and a 32-byte encrypted secret.
  if (!c.in.u16(tag) || !c.in.u32(index)) return TCM_BAD_PARAMETER;
  // Each PCR info is 72 bytes plus its two selections.
  Bytes infos[2];
  for (Bytes& info : infos) {
    // `save` is a copy of the reader taken before the fields are parsed. After parsing moves c.in
    // past the info, the same bytes are copied raw from `save`.
    Reader save = c.in;
    uint16_t t = 0, s1 = 0, s2 = 0;
    uint8_t l1 = 0, l2 = 0;
    Bytes sel1, sel2, d;
    if (!c.in.u16(t) || !c.in.u8(l1) || !c.in.u8(l2) || !c.in.u16(s1) || !c.in.bytes(sel1, s1) || !c.in.u16(s2) ||
        !c.in.bytes(sel2, s2) || !c.in.bytes(d, 64) || s1 > 3 || s2 > 3)
      return TCM_BAD_PARAMETER;
    // 2 + 1 + 1 + 2 + s1 + 2 + s2 + 64 = 72 + s1 + s2. Two 3-byte selections give 78 bytes.
    size_t n = 72 + s1 + s2;
    save.bytes(info, n);
  }
  Bytes encAuth;
  if (!c.in.u16(atag) || !c.in.u32(perms) || !c.in.bytes(st, 3) || !c.in.u32(size) || !c.in.bytes(encAuth, 32) ||
      !c.in.empty())
    return TCM_BAD_PARAMETER;
  // With an owner, an owner session is required. Without one, no session may be sent.
  if (e.perm.hasOwner) {
    if (uint32_t rc = authorize(e, c, 0, Entity::owner(), true)) return rc;
  } else if (c.auth[0].present) {
    return TCM_AUTHFAIL;
  }
  NvArea* existing = findNv(e, index);
  // A size of zero releases the existing area at this index; any other size defines a new one.
  if (size == 0) {
    if (!existing) return TCM_BADINDEX;
    // The pointer from findNv is turned back into a position for erase.
    e.perm.nv.erase(e.perm.nv.begin() + (existing - e.perm.nv.data()));
    e.permDirty = true;
    return TCM_SUCCESS;
  }
  // An existing index cannot be redefined; it must be released first.
  if (existing) return TCM_BAD_PARAMETER;
  if (index == 0 || index == 0xFFFFFFFF) return TCM_BADINDEX;
  // An access is guarded either by the owner or by the area's own secret, never by both.
  if (((perms & TCM_NV_PER_OWNERWRITE) && (perms & TCM_NV_PER_AUTHWRITE)) ||
      ((perms & TCM_NV_PER_OWNERREAD) && (perms & TCM_NV_PER_AUTHREAD)))
    return TCM_AUTH_CONFLICT;
  size_t used = 0;
  for (auto& a : e.perm.nv) used += a.data.size();
  // An area may hold at most 2048 bytes, and all areas together at most kNvSpace. With 3000 bytes
  // in use, a 1200-byte request fails, since 4200 exceeds 4096.
  if (size > 2048 || used + size > kNvSpace) return TCM_NOSPACE;
  PcrInfo check;
  // Both infos must parse strictly. They are stored exactly as sent, without creation stamping.
  for (const Bytes& info : infos)
    if (!parsePcrInfo(info, check)) return TCM_INVALID_PCR_INFO;
  NvArea a;
  a.index = index;
  a.pcrInfoRead = infos[0];
  a.pcrInfoWrite = infos[1];
  a.permissions = perms;
  // With a session (owner present) the secret is decrypted through it. Without an owner the 32
  // bytes are stored as sent.
  a.auth = c.auth[0].present ? decryptNewSecret(e, c, 0, encAuth) : Secret(encAuth);
  // A new area starts filled with 0xFF.
  a.data.assign(size, 0xFF);
  e.perm.nv.push_back(std::move(a));
  e.permDirty = true;
  return TCM_SUCCESS;
}

// Shared by the four NV commands. The Auth variants require the area's own secret. The plain
// variants refuse areas whose access needs that secret, and demand an owner session only when the
// owner bit is set; otherwise the session is optional. The matching PCR info is then checked.
uint32_t nvAccess(Engine& e, Cmd& c, bool write, bool areaAuth) {
  uint32_t index = 0, offset = 0, size = 0;
  Bytes data;
  if (!c.in.u32(index) || !c.in.u32(offset) || !c.in.u32(size)) return TCM_BAD_PARAMETER;
  // A write carries exactly `size` data bytes after the three BE32 fields.
  if (write && !c.in.bytes(data, size)) return TCM_BAD_PARAMETER;
  if (!c.in.empty()) return TCM_BAD_PARAMETER;
  NvArea* a = findNv(e, index);
  if (!a) return TCM_BADINDEX;
  uint32_t ownerBit = write ? TCM_NV_PER_OWNERWRITE : TCM_NV_PER_OWNERREAD;
  uint32_t authBit = write ? TCM_NV_PER_AUTHWRITE : TCM_NV_PER_AUTHREAD;
  if (areaAuth) {
    if (uint32_t rc = authorize(e, c, 0, Entity::plain(a->auth.bytes()), true)) return rc;
  } else {
    if (a->permissions & authBit) return TCM_AUTH_CONFLICT;
    bool ownerNeeded = (a->permissions & ownerBit) != 0;
    if (ownerNeeded && !e.perm.hasOwner) return TCM_AUTHFAIL;
    if (uint32_t rc = authorize(e, c, 0, Entity::owner(), ownerNeeded)) return rc;
  }
  if (uint32_t rc = checkRelease(e, write ? a->pcrInfoWrite : a->pcrInfoRead, c.locality)) return rc;
  // Summed in 64 bits so the end cannot wrap. Offset 0xFFFFFFF0 with size 0x20 gives 0x100000010,
  // which exceeds any area.
  if (uint64_t(offset) + size > a->data.size()) return TCM_NOSPACE;
  if (write) {
    std::copy(data.begin(), data.end(), a->data.begin() + offset);
    e.permDirty = true;
  } else {
    c.out.sized32(a->data.data() + offset, size);
  }
  return TCM_SUCCESS;
}
uint32_t cmdNvWrite(Engine& e, Cmd& c) { return nvAccess(e, c, true, false); }
uint32_t cmdNvWriteAuth(Engine& e, Cmd& c) { return nvAccess(e, c, true, true); }
uint32_t cmdNvRead(Engine& e, Cmd& c) { return nvAccess(e, c, false, false); }
uint32_t cmdNvReadAuth(Engine& e, Cmd& c) { return nvAccess(e, c, false, true); }

// ---- monotonic counters ---------------------------------------------------------------------------

Counter* findCounter(Engine& e, uint32_t id) {
  // Linear search by id; ids come from a counter that only increases, so they are unique.
  for (auto& k : e.perm.counters)
    if (k.id == id) return &k;
  return nullptr;
}

// BE16 tag, the counter's 4-byte label, then its BE32 value.
void writeCounterValue(Writer& w, const Counter& k) { w.u16(TCM_TAG_COUNTER_VALUE).bytes(k.label).u32(k.value); }

uint32_t cmdCreateCounter(Engine& e, Cmd& c) {
  Bytes enc, label;
  if (!c.in.bytes(enc, 32) || !c.in.bytes(label, 4) || !c.in.empty()) return TCM_BAD_PARAMETER;
  if (uint32_t rc = authorize(e, c, 0, Entity::owner(), true)) return rc;
  if (e.perm.counters.size() >= 64) return TCM_NOSPACE;
  Counter k;
  // Ids increase with each creation and are not reused after release.
  k.id = e.perm.nextCounterId++;
  k.label = label;
  // A new counter starts at the highest value any counter has reached. Values never appear to go
  // backwards, even after a release.
  k.value = e.perm.counterHighWater;
  // The counter's secret is decrypted through the owner session, after it has been authorised.
  k.auth = decryptNewSecret(e, c, 0, enc);
  c.out.u32(k.id);
  writeCounterValue(c.out, k);
  e.perm.counters.push_back(std::move(k));
  e.permDirty = true;
  return TCM_SUCCESS;
}

uint32_t readCounterId(Engine& e, Cmd& c, Counter*& k) {
  uint32_t id = 0;
  // Exactly one BE32 id; an unknown id gives TCM_BAD_COUNTER.
  if (!c.in.u32(id) || !c.in.empty()) return TCM_BAD_PARAMETER;
  k = findCounter(e, id);
  return k ? TCM_SUCCESS : TCM_BAD_COUNTER;
}

uint32_t cmdIncrementCounter(Engine& e, Cmd& c) {
  Counter* k = nullptr;
  if (uint32_t rc = readCounterId(e, c, k)) return rc;
  // The counter's own secret authorises the increment.
  if (uint32_t rc = authorize(e, c, 0, Entity::plain(k->auth.bytes()), true)) return rc;
  // Only one counter may be incremented between resets. After counter 3 has been incremented,
  // counter 5 is refused until counter 3 is released or the state is cleared.
  if (e.vol.activeCounter != 0xFFFFFFFF && e.vol.activeCounter != k->id) return TCM_BAD_COUNTER;
  e.vol.activeCounter = k->id;
  k->value += 1;
  // The high-water mark tracks the largest value reached, and CreateCounter uses it as the
  // starting value.
  e.perm.counterHighWater = std::max(e.perm.counterHighWater, k->value);
  writeCounterValue(c.out, *k);
  e.permDirty = true;
  return TCM_SUCCESS;
}

uint32_t cmdReadCounter(Engine& e, Cmd& c) {
  Counter* k = nullptr;
  if (uint32_t rc = readCounterId(e, c, k)) return rc;
  // No session is needed to read a counter.
  writeCounterValue(c.out, *k);
  return TCM_SUCCESS;
}

uint32_t releaseCounter(Engine& e, Cmd& c, bool owner) {
  Counter* k = nullptr;
  if (uint32_t rc = readCounterId(e, c, k)) return rc;
  // ReleaseCounterOwner authorises with the owner secret; ReleaseCounter uses the counter's own
  // secret.
  uint32_t rc = owner ? authorize(e, c, 0, Entity::owner(), true) : authorize(e, c, 0, Entity::plain(k->auth.bytes()), true);
  if (rc) return rc;
  // Releasing the active counter frees the slot so that another counter may be incremented. The
  // high-water mark is kept.
  if (e.vol.activeCounter == k->id) e.vol.activeCounter = 0xFFFFFFFF;
  // The pointer from findCounter is turned back into a position for erase.
  e.perm.counters.erase(e.perm.counters.begin() + (k - e.perm.counters.data()));
  e.permDirty = true;
  return TCM_SUCCESS;
}
uint32_t cmdReleaseCounter(Engine& e, Cmd& c) { return releaseCounter(e, c, false); }
uint32_t cmdReleaseCounterOwner(Engine& e, Cmd& c) { return releaseCounter(e, c, true); }

// ---- the rest ----------------------------------------------------------------------------------------

// BE32 n || n bytes, at most 1024: hashed and forgotten (the stack sends it as a pacing load).
uint32_t cmdSchUpdate(Engine& e, Cmd& c) {
  Bytes data;
  if (!c.in.sized32(data) || !c.in.empty() || data.size() > 1024) return TCM_BAD_PARAMETER;
  // The hash is computed and its result discarded.
  crypto::sm3(data);
  return TCM_SUCCESS;
}

// u8 type || BE32 n || n bytes, owner session optional: this chip takes no field upgrades.
uint32_t cmdFieldUpgrade(Engine& e, Cmd& c) {
  uint8_t type = 0;
  Bytes data;
  if (!c.in.u8(type) || !c.in.sized32(data) || !c.in.empty()) return TCM_BAD_PARAMETER;
  // The owner session is optional and is checked before the command is refused, so a bad session
  // reports TCM_AUTHFAIL rather than TCM_DISABLED_CMD.
  if (uint32_t rc = authorize(e, c, 0, Entity::owner(), false)) return rc;
  return TCM_DISABLED_CMD;
}

// ---- the table ---------------------------------------------------------------------------------------

const Row kRows[] = {
    // ordinal, name, handles in, handles out, sessions, flags, handler
    {TCM_ORD_Startup, "Startup", 0, 0, 0, kNoStartup | kNotWrappable, cmdStartup},
    {TCM_ORD_SaveState, "SaveState", 0, 0, 0, kNone, cmdSaveState},
    {TCM_ORD_GetCapability, "GetCapability", 0, 0, 0, kNone, cmdGetCapability},
    {TCM_ORD_SetCapability, "SetCapability", 0, 0, 1, kNone, cmdSetCapability},
    {TCM_ORD_GetRandom, "GetRandom", 0, 0, 0, kNone, cmdGetRandom},
    {TCM_ORD_StirRandom, "StirRandom", 0, 0, 0, kNone, cmdStirRandom},
    {TCM_ORD_SelfTestFull, "SelfTestFull", 0, 0, 0, kNone, cmdSelfTest},
    {TCM_ORD_ContinueSelfTest, "ContinueSelfTest", 0, 0, 0, kNone, cmdSelfTest},
    {TCM_ORD_GetTestResult, "GetTestResult", 0, 0, 0, kNone, cmdGetTestResult},
    {TCM_ORD_ReadCurrentTicks, "ReadCurrentTicks", 0, 0, 0, kNone, cmdReadCurrentTicks},
    {TCM_ORD_PhysicalEnable, "PhysicalEnable", 0, 0, 0, kNone, cmdPhysicalEnable},
    {TCM_ORD_PhysicalDisable, "PhysicalDisable", 0, 0, 0, kNone, cmdPhysicalDisable},
    {TCM_ORD_PhysicalSetDeactivated, "PhysicalSetDeactivated", 0, 0, 0, kNone, cmdPhysicalSetDeactivated},
    {TCM_ORD_SetTempDeactivated, "SetTempDeactivated", 0, 0, 1, kNone, cmdSetTempDeactivated},
    {TCM_ORD_SetOwnerInstall, "SetOwnerInstall", 0, 0, 0, kNone, cmdSetOwnerInstall},
    {TCM_ORD_OwnerSetDisable, "OwnerSetDisable", 0, 0, 1, kNone, cmdOwnerSetDisable},
    {TCM_ORD_DisableOwnerClear, "DisableOwnerClear", 0, 0, 1, kNone, cmdDisableOwnerClear},
    {TCM_ORD_DisableForceClear, "DisableForceClear", 0, 0, 0, kNone, cmdDisableForceClear},
    {TCM_ORD_ForceClear, "ForceClear", 0, 0, 0, kNone, cmdForceClear},
    {TCM_ORD_OwnerClear, "OwnerClear", 0, 0, 1, kNone, cmdOwnerClear},
    {TCM_ORD_SetOperatorAuth, "SetOperatorAuth", 0, 0, 0, kNone, cmdSetOperatorAuth},
    {TCM_ORD_ResetLockValue, "ResetLockValue", 0, 0, 1, kNone, cmdResetLockValue},
    {TCM_ORD_PhysicalPresence, "PhysicalPresence", 0, 0, 0, kNoStartup, cmdPhysicalPresence},
    {TCM_ORD_CreateEndorsementKeyPair, "CreateEndorsementKeyPair", 0, 0, 0, kNone, cmdCreateEndorsementKeyPair},
    {TCM_ORD_CreateRevocableEndorsementKeyPair, "CreateRevocableEndorsementKeyPair", 0, 0, 0, kNone, cmdCreateRevocableEk},
    {TCM_ORD_RevokeEndorsementKeyPair, "RevokeEndorsementKeyPair", 0, 0, 0, kNone, cmdRevokeEk},
    {TCM_ORD_ReadPubek, "ReadPubek", 0, 0, 0, kNone, cmdReadPubek},
    {TCM_ORD_OwnerReadInternalPub, "OwnerReadInternalPub", 1, 0, 1, kHandleInDigest, cmdOwnerReadInternalPub},
    {TCM_ORD_TakeOwnership, "TakeOwnership", 0, 0, 1, kNeedsEnabled, cmdTakeOwnership},
    {TCM_ORD_ChangeAuthOwner, "ChangeAuthOwner", 0, 0, 1, kNone, cmdChangeAuthOwner},
    {TCM_ORD_GetEKCredential, "GetEKCredential", 0, 0, 1, kNone, cmdGetEKCredential},
    {TCM_ORD_WriteEKCredential, "WriteEKCredential", 0, 0, 0, kNone, cmdWriteEKCredential},
    {TCM_ORD_APCreate, "APCreate", 0, 1, 0, kNone, cmdAPCreate},
    {TCM_ORD_APTerminate, "APTerminate", 0, 0, 1, kNone, cmdAPTerminate},
    {TCM_ORD_CreateWrapKey, "CreateWrapKey", 1, 0, 1, kNeedsEnabled, cmdCreateWrapKey},
    {TCM_ORD_WrapKey, "WrapKey", 1, 0, 1, kNeedsEnabled, cmdWrapKey},
    {TCM_ORD_LoadKey, "LoadKey", 1, 1, 1, kNeedsEnabled, cmdLoadKey},
    {TCM_ORD_GetPubKey, "GetPubKey", 1, 0, 1, kNone, cmdGetPubKey},
    {TCM_ORD_FlushSpecific, "FlushSpecific", 1, 0, 0, kNone, cmdFlushSpecific},
    {TCM_ORD_SaveContext, "SaveContext", 1, 0, 0, kNone, cmdSaveContext},
    {TCM_ORD_LoadContext, "LoadContext", 1, 1, 0, kNone, cmdLoadContext},
    {TCM_ORD_ChangeAuth, "ChangeAuth", 1, 0, 2, kNeedsEnabled, cmdChangeAuth},
    {TCM_ORD_Sign, "Sign", 1, 0, 1, kNeedsEnabled, cmdSign},
    {TCM_ORD_SMS4Encrypt, "SMS4Encrypt", 1, 0, 1, kNeedsEnabled, cmdSms4Encrypt},
    {TCM_ORD_SMS4Decrypt, "SMS4Decrypt", 1, 0, 1, kNeedsEnabled, cmdSms4Decrypt},
    {TCM_ORD_ECCDecrypt, "ECCDecrypt", 1, 0, 1, kNeedsEnabled, cmdEccDecrypt},
    {TCM_ORD_Seal, "Seal", 1, 0, 1, kNeedsEnabled, sealCommon},
    {TCM_ORD_Sealx, "Sealx", 1, 0, 1, kNeedsEnabled, sealCommon},
    {TCM_ORD_Unseal, "Unseal", 1, 0, 2, kNeedsEnabled, cmdUnseal},
    {TCM_ORD_Extend, "Extend", 0, 0, 0, kNone, cmdExtend},
    {TCM_ORD_PcrRead, "PcrRead", 0, 0, 0, kNone, cmdPcrRead},
    {TCM_ORD_PcrReset, "PcrReset", 0, 0, 0, kNone, cmdPcrReset},
    {TCM_ORD_NV_DefineOrReleaseSpace, "NV_DefineOrReleaseSpace", 0, 0, 1, kNone, cmdNvDefine},
    {TCM_ORD_NV_WriteValue, "NV_WriteValue", 0, 0, 1, kNone, cmdNvWrite},
    {TCM_ORD_NV_WriteValueAuth, "NV_WriteValueAuth", 0, 0, 1, kNone, cmdNvWriteAuth},
    {TCM_ORD_NV_ReadValue, "NV_ReadValue", 0, 0, 1, kNone, cmdNvRead},
    {TCM_ORD_NV_ReadValueAuth, "NV_ReadValueAuth", 0, 0, 1, kNone, cmdNvReadAuth},
    {TCM_ORD_CreateCounter, "CreateCounter", 0, 0, 1, kNone, cmdCreateCounter},
    {TCM_ORD_IncrementCounter, "IncrementCounter", 0, 0, 1, kNone, cmdIncrementCounter},
    {TCM_ORD_ReadCounter, "ReadCounter", 0, 0, 0, kNone, cmdReadCounter},
    {TCM_ORD_ReleaseCounter, "ReleaseCounter", 0, 0, 1, kNone, cmdReleaseCounter},
    {TCM_ORD_ReleaseCounterOwner, "ReleaseCounterOwner", 0, 0, 1, kNone, cmdReleaseCounterOwner},
    {TCM_ORD_CertifyKey, "CertifyKey", 2, 0, 2, kNeedsEnabled, cmdCertifyKey},
    {TCM_ORD_CertifyKey2, "CertifyKey2", 2, 0, 2, kNeedsEnabled, cmdCertifyKey2},
    {TCM_ORD_Quote, "Quote", 1, 0, 1, kNeedsEnabled, cmdQuote},
    {TCM_ORD_Quote2, "Quote2", 1, 0, 1, kNeedsEnabled, cmdQuote2},
    {TCM_ORD_TickStampBlob, "TickStampBlob", 1, 0, 1, kNeedsEnabled, cmdTickStampBlob},
    {TCM_ORD_GetAuditDigest, "GetAuditDigest", 0, 0, 0, kNone, cmdGetAuditDigest},
    {TCM_ORD_GetAuditDigestSigned, "GetAuditDigestSigned", 1, 0, 1, kNeedsEnabled, cmdGetAuditDigestSigned},
    {TCM_ORD_SetOrdinalAuditStatus, "SetOrdinalAuditStatus", 0, 0, 1, kNone, cmdSetOrdinalAuditStatus},
    {TCM_ORD_AuthorizeMigrationKey, "AuthorizeMigrationKey", 0, 0, 1, kNeedsEnabled, cmdAuthorizeMigrationKey},
    {TCM_ORD_CreateMigrationBlob, "CreateMigrationBlob", 1, 0, 2, kNeedsEnabled, cmdCreateMigrationBlob},
    {TCM_ORD_ConvertMigrationBlob, "ConvertMigrationBlob", 2, 0, 2, kNeedsEnabled, cmdConvertMigrationBlob},
    {TCM_ORD_CreateKeyExchange, "CreateKeyExchange", 0, 1, 1, kNeedsEnabled, cmdCreateKeyExchange},
    {TCM_ORD_GetKeyExchange, "GetKeyExchange", 2, 0, 1, kNeedsEnabled, cmdGetKeyExchange},
    {TCM_ORD_ReleaseExchangeSession, "ReleaseExchangeSession", 1, 0, 0, kNone, cmdReleaseExchangeSession},
    {TCM_ORD_MakeIdentity, "MakeIdentity", 0, 0, 2, kNeedsEnabled, cmdMakeIdentity},
    {TCM_ORD_ActivateIdentity, "ActivateIdentity", 1, 0, 2, kNeedsEnabled, cmdActivateIdentity},
    {TCM_ORD_ActivatePEKCert, "ActivatePEKCert", 0, 0, 1, kNeedsEnabled, cmdActivatePEKCert},
    {TCM_ORD_ActivatePEK, "ActivatePEK", 0, 0, 2, kNeedsEnabled, cmdActivatePEK},
    {TCM_ORD_SCHUpdate, "SCHUpdate", 0, 0, 0, kNone, cmdSchUpdate},
    {TCM_ORD_FieldUpgrade, "FieldUpgrade", 0, 0, 1, kNone, cmdFieldUpgrade},
    {TCM_ORD_EstablishTransport, "EstablishTransport", 1, 1, 1, kNotWrappable, cmdEstablishTransport},
    {TCM_ORD_ExecuteTransport, "ExecuteTransport", 0, 0, 1, kTransportAuth | kNotWrappable, cmdExecuteTransport},
    {TCM_ORD_ReleaseTransport, "ReleaseTransport", 0, 0, 1, kTransportAuth | kNotWrappable, cmdReleaseTransport},
};

}  // namespace

const Row* commandTable(size_t& count) {
  // The row count comes from the array size, so adding a row needs no other change here. The
  // returned pointer refers to static storage and stays valid for the whole program.
  count = sizeof(kRows) / sizeof(kRows[0]);
  return kRows;
}

}  // namespace tcmsim
