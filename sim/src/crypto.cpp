/*
 * Wraps OpenSSL's EVP, BN and EC calls into SM3, HMAC-SM3, the SM3 counter KDF, SMS4 in CBC and
 * CTR modes, SM2 and a sealed box. Each call builds and releases its own OpenSSL objects through
 * Ptr, so no state is shared between calls. At the API edge, signatures and SM2 ciphertexts use
 * fixed raw layouts while OpenSSL uses DER. The der helpers therefore convert in both directions
 * around every SM2 sign, verify, encrypt and decrypt. SM2, CBC and box opening report failure as
 * false, while SM3, HMAC-SM3, random and CTR throw std::runtime_error.
 */
#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace tcmsim::crypto {
namespace {

// One deleter overloaded per OpenSSL type, so Ptr<T> picks the matching free function by overload
// resolution. BIGNUMs go through BN_clear_free so that private scalars are zeroed before release.
struct Free {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MAC* p) const { EVP_MAC_free(p); }
  void operator()(EVP_MAC_CTX* p) const { EVP_MAC_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
template <typename T>
using Ptr = std::unique_ptr<T, Free>;

// Four bytes, big-endian: 0x00000102 gives 00 00 01 02. kdf uses this for its block counter.
Bytes be32(uint32_t v) { return Bytes{uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

Ptr<EC_GROUP> sm2Group() { return Ptr<EC_GROUP>(EC_GROUP_new_by_curve_name(NID_sm2)); }

// EVP_PKEY of type SM2 from a private key (and its public point).
Ptr<EVP_PKEY> sm2Key(const Bytes* priv, const Bytes& pub) {
  // A null priv builds a public-only key (used by verify and encrypt). A non-null priv builds a
  // full key pair (used by sign and decrypt). The public point is always pushed as its octet
  // string.
  Ptr<OSSL_PARAM_BLD> bld(OSSL_PARAM_BLD_new());
  // Declared at function scope so the BIGNUM given to the builder is still alive when
  // OSSL_PARAM_BLD_to_param runs.
  Ptr<BIGNUM> d;
  if (!bld) return nullptr;
  OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  if (priv) {
    d.reset(BN_bin2bn(priv->data(), static_cast<int>(priv->size()), nullptr));
    if (!d) return nullptr;
    OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, d.get());
  }
  Ptr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(bld.get()));
  Ptr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return nullptr;
  return Ptr<EVP_PKEY>(key);
}

// Shared CBC path. Key and IV must each be 16 bytes, and OpenSSL's default padding stays on.
// Encryption therefore adds 1 to 16 bytes (20 bytes in give 32 out), and a bad final block makes
// decryption fail in EVP_CipherFinal_ex. out is replaced only on success.
bool cbcRun(const EVP_CIPHER* c, bool enc, const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out) {
  if (key.size() != 16 || iv.size() != 16) return false;
  Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), c, nullptr, key.data(), iv.data(), enc ? 1 : 0) != 1) return false;
  Bytes buf(in.size() + 32);
  int n1 = 0, n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), buf.data(), &n1, in.data(), static_cast<int>(in.size())) != 1) return false;
  if (EVP_CipherFinal_ex(ctx.get(), buf.data() + n1, &n2) != 1) return false;
  buf.resize(static_cast<size_t>(n1 + n2));
  out = std::move(buf);
  return true;
}

// Minimal DER: tag, length, content.
void derPut(Bytes& out, uint8_t tag, const Bytes& content) {
  // Short form below 0x80, so 0x45 content bytes give 45. Up to 0xFF the length is 81 nn. Beyond
  // that it is 82 plus two big-endian bytes, so 0x123 bytes give 82 01 23.
  out.push_back(tag);
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.push_back(0x81);
    out.push_back(static_cast<uint8_t>(n));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
  }
  out.insert(out.end(), content.begin(), content.end());
}
// Drops leading zero bytes, keeping at least one, and puts a 00 back in front when the top bit is
// set so the INTEGER stays positive. For example, 00 00 9A plus 29 bytes becomes 00 9A plus those
// 29. Every caller passes n = 32.
Bytes derInteger(const uint8_t* p, size_t n) {
  while (n > 1 && *p == 0) {
    ++p;
    --n;
  }
  Bytes c;
  if (*p & 0x80) c.push_back(0);
  c.insert(c.end(), p, p + n);
  return c;
}
// Accepts the three length forms derPut writes and rejects any other long form. content becomes a
// sub-reader over the n content bytes.
bool derGet(tcm::Reader& r, uint8_t tag, tcm::Reader& content) {
  uint8_t t = 0, l = 0;
  if (!r.u8(t) || t != tag || !r.u8(l)) return false;
  size_t n = l;
  if (l == 0x81) {
    uint8_t b = 0;
    if (!r.u8(b)) return false;
    n = b;
  } else if (l == 0x82) {
    uint16_t b = 0;
    if (!r.u16(b)) return false;
    n = b;
  } else if (l & 0x80) {
    return false;
  }
  return r.sub(content, n);
}
// Brings an INTEGER to exactly 32 big-endian bytes. Leading zero bytes are dropped while it is
// longer than 32, anything still longer fails, and shorter values are left-padded. A 31-byte value
// gains one leading 00.
bool derUnsigned32(tcm::Reader& r, Bytes& out) {
  tcm::Reader c;
  if (!derGet(r, 0x02, c)) return false;
  Bytes v;
  c.bytes(v, c.remaining());
  while (v.size() > 32 && v[0] == 0) v.erase(v.begin());
  if (v.size() > 32) return false;
  out.assign(32 - v.size(), 0);
  out.insert(out.end(), v.begin(), v.end());
  return true;
}

}  // namespace

Bytes sm3(const Bytes& data) {
  Bytes out(32);
  unsigned n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr) != 1 || n != 32)
    throw std::runtime_error("SM3 failed");
  return out;
}

// Hashes the parts in order as if they were concatenated, so sm3({&a, &b}) equals the SM3 of a
// followed by b. Every pointer must be non-null.
Bytes sm3(std::initializer_list<const Bytes*> parts) {
  Ptr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sm3(), nullptr) != 1) throw std::runtime_error("SM3 failed");
  for (const Bytes* p : parts) EVP_DigestUpdate(ctx.get(), p->data(), p->size());
  Bytes out(32);
  unsigned n = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &n);
  return out;
}

Bytes hmacSm3(const Bytes& key, const Bytes& data) {
  Ptr<EVP_MAC> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  Ptr<EVP_MAC_CTX> ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  char digest[] = "SM3";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  // An empty key still passes a real pointer with length 0, because data() of an empty vector may
  // be null.
  static const uint8_t kEmpty = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), key.empty() ? &kEmpty : key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1)
    throw std::runtime_error("HMAC-SM3 failed");
  Bytes out(32);
  size_t n = 0;
  EVP_MAC_final(ctx.get(), out.data(), &n, out.size());
  return out;
}

// Block i is SM3(Z || BE32(i)) for i = 1, 2, and so on, appended until n bytes are covered, then
// truncated. For n = 48, two blocks (64 bytes) are made and the last 16 bytes dropped. For n = 0
// no block runs and the result is empty.
Bytes kdf(const Bytes& z, size_t n) {
  Bytes out;
  out.reserve(n + 32);
  for (uint32_t ct = 1; out.size() < n; ++ct) {
    Bytes c = be32(ct);
    Bytes h = sm3({&z, &c});
    out.insert(out.end(), h.begin(), h.end());
  }
  out.resize(n);
  return out;
}

Bytes random(size_t n) {
  Bytes out(n);
  if (n && RAND_bytes(out.data(), static_cast<int>(n)) != 1) throw std::runtime_error("RAND_bytes failed");
  return out;
}

// Stops at the shorter length, so any bytes of data past the end of pad stay unchanged.
void xorInto(Bytes& data, const Bytes& pad) {
  for (size_t i = 0; i < data.size() && i < pad.size(); ++i) data[i] ^= pad[i];
}

// A length mismatch returns false at once. Only contents of equal length go through CRYPTO_memcmp,
// whose running time does not depend on where the bytes differ.
bool equalConstTime(const Bytes& a, const Bytes& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool sms4CbcEncrypt(const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out) {
  return cbcRun(EVP_sm4_cbc(), true, key, iv, in, out);
}
bool sms4CbcDecrypt(const Bytes& key, const Bytes& iv, const Bytes& in, Bytes& out) {
  // The ciphertext must be a non-empty multiple of the 16-byte block before OpenSSL sees it.
  if (in.empty() || in.size() % 16) return false;
  return cbcRun(EVP_sm4_cbc(), false, key, iv, in, out);
}

// CTR adds no padding, so the output has the input's length once the spare 16 bytes are trimmed.
// Unlike the CBC pair, a wrong key or IV size throws.
Bytes sms4Ctr(const Bytes& key, const Bytes& iv, const Bytes& in) {
  Ptr<EVP_CIPHER_CTX> ctx(EVP_CIPHER_CTX_new());
  Bytes out(in.size() + 16);
  int n1 = 0, n2 = 0;
  if (!ctx || key.size() != 16 || iv.size() != 16 ||
      EVP_EncryptInit_ex(ctx.get(), EVP_sm4_ctr(), nullptr, key.data(), iv.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), out.data(), &n1, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1)
    throw std::runtime_error("SMS4-CTR failed");
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// priv is read as a big-endian integer and must lie in [1, n-1]. Q = dG is written uncompressed as
// 04 || X || Y (65 bytes), and pub is left untouched on failure.
bool sm2PublicFromPrivate(const Bytes& priv, Bytes& pub) {
  Ptr<EC_GROUP> g = sm2Group();
  Ptr<BN_CTX> bn(BN_CTX_new());
  Ptr<BIGNUM> d(BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr));
  Ptr<EC_POINT> q(g ? EC_POINT_new(g.get()) : nullptr);
  if (!g || !bn || !d || !q || BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(g.get())) >= 0) return false;
  if (EC_POINT_mul(g.get(), q.get(), d.get(), nullptr, nullptr, bn.get()) != 1) return false;
  Bytes out(65);
  if (EC_POINT_point2oct(g.get(), q.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), bn.get()) != 65)
    return false;
  pub = std::move(out);
  return true;
}

namespace {

// x̄ = 2^127 + (x mod 2^127) of a point's x coordinate (w = 127 for the 256-bit order).
bool reducedX(const EC_GROUP* g, const EC_POINT* p, BN_CTX* bn, BIGNUM* out) {
  Ptr<BIGNUM> x(BN_new());
  if (!x || EC_POINT_get_affine_coordinates(g, p, x.get(), nullptr, bn) != 1) return false;
  // If masking reports failure, x is accepted only when it already has at most 127 bits, since it
  // then already equals x mod 2^127.
  if (BN_mask_bits(x.get(), 127) != 1 && BN_num_bits(x.get()) > 127) return false;
  return BN_copy(out, x.get()) && BN_set_bit(out, 127) == 1;
}

// Only the 65-byte form starting with 04 is accepted, and it must decode to a point on the curve
// other than infinity; anything else gives null.
Ptr<EC_POINT> pointFrom(const EC_GROUP* g, const Bytes& oct, BN_CTX* bn) {
  Ptr<EC_POINT> p(EC_POINT_new(g));
  if (!p || oct.size() != 65 || oct[0] != 4 || EC_POINT_oct2point(g, p.get(), oct.data(), oct.size(), bn) != 1 ||
      EC_POINT_is_on_curve(g, p.get(), bn) != 1 || EC_POINT_is_at_infinity(g, p.get()))
    return nullptr;
  return p;
}

}  // namespace

// d and r are taken as big-endian integers without a range check here. An infinite U fails, and xy
// drops the 04 prefix, leaving 64 bytes.
bool sm2AgreementPoint(const Bytes& d, const Bytes& r, const Bytes& ownR, const Bytes& peerPub, const Bytes& peerR,
                       Bytes& xy) {
  Ptr<EC_GROUP> g = sm2Group();
  Ptr<BN_CTX> bn(BN_CTX_new());
  if (!g || !bn) return false;
  Ptr<EC_POINT> own = pointFrom(g.get(), ownR, bn.get()), pp = pointFrom(g.get(), peerPub, bn.get()),
                pr = pointFrom(g.get(), peerR, bn.get());
  Ptr<BIGNUM> bd(BN_bin2bn(d.data(), int(d.size()), nullptr)), br(BN_bin2bn(r.data(), int(r.size()), nullptr));
  Ptr<BIGNUM> xo(BN_new()), xp(BN_new()), t(BN_new());
  Ptr<EC_POINT> sum(EC_POINT_new(g.get())), u(EC_POINT_new(g.get()));
  if (!own || !pp || !pr || !bd || !br || !xo || !xp || !t || !sum || !u) return false;
  const BIGNUM* n = EC_GROUP_get0_order(g.get());
  // t = (d + x̄ r) mod n; U = t (P' + x̄' R') (cofactor 1)
  if (!reducedX(g.get(), own.get(), bn.get(), xo.get()) || !reducedX(g.get(), pr.get(), bn.get(), xp.get()) ||
      BN_mod_mul(t.get(), xo.get(), br.get(), n, bn.get()) != 1 || BN_mod_add(t.get(), t.get(), bd.get(), n, bn.get()) != 1 ||
      EC_POINT_mul(g.get(), sum.get(), nullptr, pr.get(), xp.get(), bn.get()) != 1 ||
      EC_POINT_add(g.get(), sum.get(), sum.get(), pp.get(), bn.get()) != 1 ||
      EC_POINT_mul(g.get(), u.get(), nullptr, sum.get(), t.get(), bn.get()) != 1 || EC_POINT_is_at_infinity(g.get(), u.get()))
    return false;
  Bytes out(65);
  if (EC_POINT_point2oct(g.get(), u.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), bn.get()) != 65)
    return false;
  xy.assign(out.begin() + 1, out.end());
  return true;
}

bool sm2ValidPoint(const Bytes& pub) {
  Ptr<EC_GROUP> g = sm2Group();
  Ptr<BN_CTX> bn(BN_CTX_new());
  return g && bn && pointFrom(g.get(), pub, bn.get()) != nullptr;
}

bool sm2Generate(Bytes& priv, Bytes& pub) {
  Ptr<EC_GROUP> g = sm2Group();
  if (!g) return false;
  const BIGNUM* order = EC_GROUP_get0_order(g.get());
  // BN_priv_rand_range yields values in [0, n-1]. Draws of 0 or n-1 are repeated, and generation
  // fails after 16 such misses.
  for (int attempt = 0; attempt < 16; ++attempt) {
    Ptr<BIGNUM> d(BN_new());
    // d in [1, n-2]
    if (!d || BN_priv_rand_range(d.get(), order) != 1) return false;
    if (BN_is_zero(d.get())) continue;
    Bytes p(32);
    // Left-padded so that a small d still gives a 32-byte private key.
    if (BN_bn2binpad(d.get(), p.data(), 32) != 32) return false;
    Ptr<BIGNUM> lim(BN_dup(order));
    BN_sub_word(lim.get(), 1);
    if (BN_cmp(d.get(), lim.get()) >= 0) continue;
    if (!sm2PublicFromPrivate(p, pub)) return false;
    priv = std::move(p);
    return true;
  }
  return false;
}

// value goes to EVP_PKEY_sign as given. The first call, with a null buffer, learns the size.
// OpenSSL's DER SEQUENCE { r, s } is then unpacked into r || s of 32 bytes each.
bool sm2SignRaw(const Bytes& priv, const Bytes& pub, const Bytes& value, Bytes& sig) {
  Ptr<EVP_PKEY> key = sm2Key(&priv, pub);
  Ptr<EVP_PKEY_CTX> ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0) return false;
  size_t n = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &n, value.data(), value.size()) <= 0) return false;
  Bytes der(n);
  if (EVP_PKEY_sign(ctx.get(), der.data(), &n, value.data(), value.size()) <= 0) return false;
  der.resize(n);
  tcm::Reader r(der), seq;
  Bytes rr, ss;
  if (!derGet(r, 0x30, seq) || !derUnsigned32(seq, rr) || !derUnsigned32(seq, ss)) return false;
  sig = rr;
  sig.insert(sig.end(), ss.begin(), ss.end());
  return true;
}

// Rebuilds the DER form from the two 32-byte halves, reversing sm2SignRaw's unpacking, because
// EVP_PKEY_verify takes DER.
bool sm2VerifyRaw(const Bytes& pub, const Bytes& value, const Bytes& sig) {
  if (sig.size() != 64) return false;
  Ptr<EVP_PKEY> key = sm2Key(nullptr, pub);
  Ptr<EVP_PKEY_CTX> ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) <= 0) return false;
  Bytes body = derInteger(sig.data(), 32);
  Bytes s = derInteger(sig.data() + 32, 32);
  Bytes rs, der;
  derPut(rs, 0x02, body);
  derPut(rs, 0x02, s);
  derPut(der, 0x30, rs);
  return EVP_PKEY_verify(ctx.get(), der.data(), der.size(), value.data(), value.size()) == 1;
}

// The raw layout is 04 || x1 (32) || y1 (32) || C2 || C3 (32), so 98 bytes or more leaves C2 at
// least one byte. DER orders the fields x1, y1, C3, C2. With 100 raw bytes, C2 is the 3 bytes at
// offset 65 and C3 is the last 32.
bool sm2CipherRawToDer(const Bytes& raw, Bytes& der) {
  if (raw.size() < 98 || raw[0] != 0x04) return false;
  size_t c2 = raw.size() - 97;
  Bytes seq;
  derPut(seq, 0x02, derInteger(raw.data() + 1, 32));
  derPut(seq, 0x02, derInteger(raw.data() + 33, 32));
  derPut(seq, 0x04, Bytes(raw.end() - 32, raw.end()));
  derPut(seq, 0x04, Bytes(raw.begin() + 65, raw.begin() + 65 + static_cast<long>(c2)));
  der.clear();
  derPut(der, 0x30, seq);
  return true;
}

// Reverses sm2CipherRawToDer. x1 and y1 are padded to 32 bytes, C3 must be exactly 32 bytes, and
// C2 is placed before C3.
bool sm2CipherDerToRaw(const Bytes& der, Bytes& raw) {
  tcm::Reader r(der), seq, c3, c2;
  Bytes x, y;
  if (!derGet(r, 0x30, seq) || !derUnsigned32(seq, x) || !derUnsigned32(seq, y) || !derGet(seq, 0x04, c3) ||
      !derGet(seq, 0x04, c2) || c3.remaining() != 32)
    return false;
  Bytes out{0x04};
  out.insert(out.end(), x.begin(), x.end());
  out.insert(out.end(), y.begin(), y.end());
  c2.bytes(out, c2.remaining());
  c3.bytes(out, 32);
  raw = std::move(out);
  return true;
}

// The raw ciphertext is converted first because OpenSSL's SM2 decryption reads DER. plain is set
// only on success.
bool sm2Decrypt(const Bytes& priv, const Bytes& pub, const Bytes& cipher, Bytes& plain) {
  Bytes der;
  if (!sm2CipherRawToDer(cipher, der)) return false;
  Ptr<EVP_PKEY> key = sm2Key(&priv, pub);
  Ptr<EVP_PKEY_CTX> ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0) return false;
  size_t n = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &n, der.data(), der.size()) <= 0) return false;
  Bytes out(n);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &n, der.data(), der.size()) <= 0) return false;
  out.resize(n);
  plain = std::move(out);
  return true;
}

bool sm2Encrypt(const Bytes& pub, const Bytes& plain, Bytes& cipher) {
  Ptr<EVP_PKEY> key = sm2Key(nullptr, pub);
  Ptr<EVP_PKEY_CTX> ctx(key ? EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr) : nullptr);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0) return false;
  size_t n = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &n, plain.data(), plain.size()) <= 0) return false;
  Bytes der(n);
  if (EVP_PKEY_encrypt(ctx.get(), der.data(), &n, plain.data(), plain.size()) <= 0) return false;
  der.resize(n);
  return sm2CipherDerToRaw(der, cipher);
}

namespace {
// Computes KDF(secret || label, 48) and splits the result into a 16-byte SMS4 key and a 32-byte
// HMAC key. z holds the secret and is wiped, and k wipes itself as a Secret.
void boxKeys(const Bytes& secret, const std::string& label, Secret& encKey, Secret& macKey) {
  Bytes z = secret;
  z.insert(z.end(), label.begin(), label.end());
  Secret k(kdf(z, 48));
  tcm::secureWipe(z.data(), z.size());
  encKey = Secret(Bytes(k.bytes().begin(), k.bytes().begin() + 16));
  macKey = Secret(Bytes(k.bytes().begin() + 16, k.bytes().end()));
}
}  // namespace

// Uses a fresh random IV per seal. The MAC covers the version byte, the IV and the ciphertext, so
// a 10-byte plaintext gives 1 + 16 + 10 + 32 = 59 bytes.
Bytes boxSeal(const Bytes& secret, const std::string& label, const Bytes& plain) {
  Secret ek, mk;
  boxKeys(secret, label, ek, mk);
  Bytes iv = random(16);
  Bytes out{1};
  out.insert(out.end(), iv.begin(), iv.end());
  Bytes ct = sms4Ctr(ek.bytes(), iv, plain);
  out.insert(out.end(), ct.begin(), ct.end());
  Bytes mac = hmacSm3(mk.bytes(), out);
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

bool boxOpen(const Bytes& secret, const std::string& label, const Bytes& box, Bytes& plain) {
  // The MAC is checked in constant time before any decryption, and plain is written only when it
  // matches. An empty ciphertext opens to an empty plaintext.
  if (box.size() < kBoxOverhead || box[0] != 1) return false;
  Secret ek, mk;
  boxKeys(secret, label, ek, mk);
  Bytes head(box.begin(), box.end() - 32);
  Bytes mac(box.end() - 32, box.end());
  if (!equalConstTime(hmacSm3(mk.bytes(), head), mac)) return false;
  Bytes iv(box.begin() + 1, box.begin() + 17);
  Bytes ct(box.begin() + 17, box.end() - 32);
  plain = sms4Ctr(ek.bytes(), iv, ct);
  return true;
}

}  // namespace tcmsim::crypto
