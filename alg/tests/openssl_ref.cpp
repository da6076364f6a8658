/*
 * Independent reference results for the tests, computed through OpenSSL's EVP, KDF and
 * parameter-builder APIs. The functions cover SM3, HMAC-SM3, the X9.63 KDF over SM3, SM4 in ECB or
 * CBC, and SM2 key import, export, signing, verification and decryption. They convert between the
 * raw formats the tests use and OpenSSL's DER forms. Signatures move as 64-byte r||s, which
 * sigToRs and rsToSig turn into and out of ECDSA_SIG. Raw C1||C2||C3 ciphertext is rebuilt into a
 * DER SEQUENCE by the der helpers. Most failures throw std::runtime_error through check. sm4,
 * sm2FromPublic and the verify and decrypt functions instead report failure through their return
 * value.
 */
#include "openssl_ref.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>

#include <stdexcept>

namespace ref {

namespace {
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(what);
}

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

// DER pieces for the SM2 ciphertext SEQUENCE { INTEGER x, INTEGER y, OCTET STRING C3, OCTET STRING C2 }.
void derLength(tcm::Bytes& out, size_t n) {
  // Lengths below 0x80 take one byte. Longer ones are written as 0x80 | count, followed by the
  // big-endian length bytes: 300 gives 82 01 2C.
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else {
    tcm::Bytes len;
    for (size_t v = n; v; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(0x80 | len.size()));
    out.insert(out.end(), len.begin(), len.end());
  }
}
void derItem(tcm::Bytes& out, uint8_t tag, const tcm::Bytes& body) {
  out.push_back(tag);
  derLength(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}
// Strips leading zero bytes but keeps at least one byte, so an all-zero input becomes 02 01 00.
tcm::Bytes derInteger(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i + 1 < n && p[i] == 0) ++i;
  tcm::Bytes v(p + i, p + n);
  // DER integers are signed, so a body whose top bit is set gets a 0x00 prefix. For example
  // 0x9A... becomes 00 9A....
  if (v[0] & 0x80) v.insert(v.begin(), 0);
  tcm::Bytes out;
  derItem(out, 0x02, v);
  return out;
}

tcm::Bytes sigToRs(const tcm::Bytes& der) {
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  check(sig != nullptr, "d2i_ECDSA_SIG");
  tcm::Bytes rs(64);
  // r and s are left-padded to 32 bytes each, because DER drops leading zeros.
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), rs.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), rs.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return rs;
}
tcm::Bytes rsToSig(const tcm::Bytes& rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int n = i2d_ECDSA_SIG(sig, &der);
  tcm::Bytes out(der, der + n);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}
}  // namespace

tcm::Bytes sm3(const tcm::Bytes& m) {
  tcm::Bytes out(32);
  unsigned int n = 0;
  check(EVP_Digest(m.data(), m.size(), out.data(), &n, EVP_sm3(), nullptr) == 1, "EVP_Digest");
  return out;
}

tcm::Bytes hmacSm3(const tcm::Bytes& key, const tcm::Bytes& m) {
  tcm::Bytes out(32);
  unsigned int n = 0;
  static const uint8_t kEmpty = 0;
  // An empty key is passed as a non-null pointer with length 0, rather than the data() of an empty
  // vector.
  check(HMAC(EVP_sm3(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()), m.data(), m.size(),
             out.data(), &n) != nullptr,
        "HMAC");
  return out;
}

tcm::Bytes kdf(const tcm::Bytes& z, size_t length) {
  EVP_KDF* k = EVP_KDF_fetch(nullptr, "X963KDF", nullptr);
  check(k != nullptr, "X963KDF");
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(k);
  EVP_KDF_free(k);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SM3"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(z.data()), z.size()),
      OSSL_PARAM_construct_end()};
  tcm::Bytes out(length);
  const int rc = EVP_KDF_derive(ctx, out.data(), length, params);
  EVP_KDF_CTX_free(ctx);
  check(rc == 1, "EVP_KDF_derive");
  return out;
}

tcm::Bytes sm4(bool encrypt, const char* mode, bool pad, const tcm::Bytes& key, const tcm::Bytes& iv,
               const tcm::Bytes& in, bool* ok) {
  const EVP_CIPHER* c = std::string(mode) == "ecb" ? EVP_sm4_ecb() : EVP_sm4_cbc();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // 32 spare bytes leave room for the extra block that padding can add on encryption.
  tcm::Bytes out(in.size() + 32);
  int n1 = 0, n2 = 0;
  // An empty iv passes nullptr, as ECB needs. Padding is switched on or off explicitly, so padded
  // and unpadded cases can both be checked.
  bool good = EVP_CipherInit_ex(ctx, c, nullptr, key.data(), iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (ok) *ok = good;
  // Failure yields an empty vector. ok, when given, tells a failure apart from an empty result.
  if (!good) return {};
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

Key sm2Generate() {
  Key k(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
  check(k != nullptr, "keygen");
  return k;
}

Key sm2FromPrivate(const std::string& hex) {
  BIGNUM* d = nullptr;
  BN_hex2bn(&d, hex.c_str());
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  EC_POINT* p = EC_POINT_new(g);
  // The public point [d]G is computed here because the key-pair import below takes the public key
  // as well as d.
  EC_POINT_mul(g, p, d, nullptr, nullptr, nullptr);
  uint8_t pub[65];
  // 65 bytes: the 0x04 prefix followed by 32-byte x and 32-byte y.
  EC_POINT_point2oct(g, p, POINT_CONVERSION_UNCOMPRESSED, pub, sizeof pub, nullptr);
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub, sizeof pub);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  check(EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) == 1, "fromdata");
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  EC_POINT_free(p);
  EC_GROUP_free(g);
  BN_free(d);
  return Key(key);
}

Key sm2FromPublic(const tcm::Bytes& pub) {
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(b, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(b, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  // A failed import returns an empty Key instead of throwing, so the tests can check that invalid
  // public keys are rejected.
  if (EVP_PKEY_fromdata_init(ctx) != 1 || EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(b);
  return Key(key);
}

tcm::Bytes sm2Public(EVP_PKEY* key) {
  tcm::Bytes pub(65);
  size_t n = 0;
  // Succeeds only for the 65-byte uncompressed encoding.
  check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size(), &n) == 1 && n == 65,
        "pub");
  return pub;
}

tcm::Bytes sm2Private(EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  check(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1, "priv");
  tcm::Bytes out(32);
  BN_bn2binpad(d, out.data(), 32);
  // BN_clear_free clears the private scalar before freeing it.
  BN_clear_free(d);
  return out;
}

tcm::Bytes sm2SignDigest(EVP_PKEY* key, const tcm::Bytes& e) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  // The first call only reports the maximum DER size. The second writes the signature and sets n
  // to its actual length. e is signed as given, with no identity hash added.
  check(EVP_PKEY_sign_init(ctx.get()) == 1 && EVP_PKEY_sign(ctx.get(), nullptr, &n, e.data(), e.size()) == 1,
        "sign init");
  tcm::Bytes der(n);
  check(EVP_PKEY_sign(ctx.get(), der.data(), &n, e.data(), e.size()) == 1, "sign");
  der.resize(n);
  return sigToRs(der);
}

tcm::Bytes sm2SignMessage(EVP_PKEY* key, const tcm::Bytes& id, const tcm::Bytes& msg) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  PkeyCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
  // The identity must be set on the key context and attached to md before EVP_DigestSignInit.
  // Otherwise signing would run without this id.
  check(EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size()) > 0, "set1_id");
  EVP_MD_CTX_set_pkey_ctx(md, pctx.get());
  size_t n = 0;
  check(EVP_DigestSignInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
            EVP_DigestSign(md, nullptr, &n, msg.data(), msg.size()) == 1,
        "digest sign init");
  tcm::Bytes der(n);
  check(EVP_DigestSign(md, der.data(), &n, msg.data(), msg.size()) == 1, "digest sign");
  der.resize(n);
  // md is freed before pctx, which PkeyCtx frees at scope end. The digest context does not own the
  // key context it was given.
  EVP_MD_CTX_free(md);
  return sigToRs(der);
}

bool sm2VerifyMessage(EVP_PKEY* key, const tcm::Bytes& id, const tcm::Bytes& msg, const tcm::Bytes& rs) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  PkeyCtx pctx(EVP_PKEY_CTX_new(key, nullptr));
  // The result of setting the id is not checked here. Any failure shows up as a failed
  // verification.
  EVP_PKEY_CTX_set1_id(pctx.get(), id.data(), id.size());
  EVP_MD_CTX_set_pkey_ctx(md, pctx.get());
  const tcm::Bytes der = rsToSig(rs);
  const bool ok = EVP_DigestVerifyInit(md, nullptr, EVP_sm3(), nullptr, key) == 1 &&
                  EVP_DigestVerify(md, der.data(), der.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

bool sm2VerifyDigest(EVP_PKEY* key, const tcm::Bytes& e, const tcm::Bytes& rs) {
  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  const tcm::Bytes der = rsToSig(rs);
  // e is verified directly as the digest, mirroring sm2SignDigest.
  return EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_verify(ctx.get(), der.data(), der.size(), e.data(), e.size()) == 1;
}

bool sm2Decrypt(EVP_PKEY* key, const tcm::Bytes& c, tcm::Bytes& plain) {
  // The raw layout is C1 (65 bytes, 0x04 prefix) || C2 (m bytes) || C3 (32 bytes), so 97 is the
  // size with an empty C2. A 107-byte input gives m = 10.
  if (c.size() < 97 || c[0] != 0x04) return false;
  const size_t m = c.size() - 97;
  tcm::Bytes body = derInteger(c.data() + 1, 32);
  const tcm::Bytes y = derInteger(c.data() + 33, 32);
  body.insert(body.end(), y.begin(), y.end());
  // The DER SEQUENCE puts C3 before C2, the reverse of the raw layout.
  derItem(body, 0x04, tcm::Bytes(c.end() - 32, c.end()));
  derItem(body, 0x04, tcm::Bytes(c.begin() + 65, c.begin() + 65 + static_cast<long>(m)));
  tcm::Bytes der;
  derItem(der, 0x30, body);

  PkeyCtx ctx(EVP_PKEY_CTX_new(key, nullptr));
  size_t n = 0;
  // The same two-call pattern as signing: first the maximum plaintext size, then the data and its
  // actual length.
  if (EVP_PKEY_decrypt_init(ctx.get()) != 1 || EVP_PKEY_decrypt(ctx.get(), nullptr, &n, der.data(), der.size()) != 1)
    return false;
  plain.assign(n, 0);
  if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &n, der.data(), der.size()) != 1) return false;
  plain.resize(n);
  return true;
}

// Deterministic for a given rng state. Each byte is the low 8 bits of one 64-bit draw.
tcm::Bytes randomBytes(std::mt19937_64& rng, size_t n) {
  tcm::Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

}  // namespace ref
