// SM2 against OpenSSL: curve parameters, point multiplication, user digest with the ID, raw and
// message signatures verified by ours, signature values only below the order, and our
// ciphertexts decrypted by OpenSSL.
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <memory>
#include <string>

#include "alg/sm2.h"
#include "openssl_ref.h"
#include "sm2_engine.h"
#include "vectors.h"

namespace {
tcm::Bytes bytes(const std::string& s) { return tcm::Bytes(s.begin(), s.end()); }

class Sm2VsOpenssl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sm2_init_curve(), 0); }
};
}  // namespace

TEST_F(Sm2VsOpenssl, CurveParametersAndScalarMultiplication) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM *p = BN_new(), *a = BN_new(), *b = BN_new(), *x = BN_new(), *y = BN_new();
  EC_GROUP_get_curve(g, p, a, b, ctx);
  const ECC_GROUP* ours = sm2_group();
  EXPECT_EQ(BN_cmp(p, ours->p), 0);
  EXPECT_EQ(BN_cmp(a, ours->a), 0);
  EXPECT_EQ(BN_cmp(b, ours->b), 0);
  EXPECT_EQ(BN_cmp(EC_GROUP_get0_order(g), ours->n), 0);
  EXPECT_TRUE(BN_is_one(ours->h));
  EC_POINT_get_affine_coordinates(g, EC_GROUP_get0_generator(g), x, y, ctx);
  EXPECT_EQ(BN_cmp(x, sm2_generator()->X), 0);
  EXPECT_EQ(BN_cmp(y, sm2_generator()->Y), 0);

  // Random scalars: both our general arithmetic and the engine against EC_POINT_mul.
  const alg_detail::Sm2Engine* e = alg_detail::sm2_engine();
  std::mt19937_64 rng(8);
  EC_POINT* q = EC_POINT_new(g);
  EC_POINT* r = EC_POINT_new(g);
  BIGNUM *k = BN_new(), *t = BN_new(), *ex = BN_new(), *ey = BN_new(), *px = BN_new(), *py = BN_new();
  for (int i = 0; i < 24; ++i) {
    const tcm::Bytes kb = ref::randomBytes(rng, 32), tb = ref::randomBytes(rng, 32);
    BN_bin2bn(kb.data(), 32, k);
    BN_nnmod(k, k, ours->n, ctx);
    BN_bin2bn(tb.data(), 32, t);
    BN_nnmod(t, t, ours->n, ctx);
    EC_POINT_mul(g, q, k, nullptr, nullptr, ctx);  // kG
    EC_POINT_get_affine_coordinates(g, q, x, y, ctx);
    ASSERT_TRUE(e->mulGenerator(k, ex, ey, ctx));
    EXPECT_EQ(BN_cmp(ex, x), 0);
    EXPECT_EQ(BN_cmp(ey, y), 0);
    ECC_POINT* gen = ecc_point_new();
    ecc_point_mul(sm2_generator(), ours, gen, k);
    ecc_point_to_affine(ours->p, gen, gen);
    EXPECT_EQ(BN_cmp(gen->X, x), 0);
    EXPECT_EQ(BN_cmp(gen->Y, y), 0);
    ecc_point_free(gen);

    // P = kG; [t]P and [k]G + [t]P
    BN_copy(px, x);
    BN_copy(py, y);
    EC_POINT_mul(g, r, nullptr, q, t, ctx);
    EC_POINT_get_affine_coordinates(g, r, x, y, ctx);
    ASSERT_TRUE(e->mulPoint(t, px, py, ex, ey, ctx));
    EXPECT_EQ(BN_cmp(ex, x), 0);
    EXPECT_EQ(BN_cmp(ey, y), 0);
    EC_POINT_mul(g, r, k, q, t, ctx);
    EC_POINT_get_affine_coordinates(g, r, x, y, ctx);
    ASSERT_TRUE(e->mulAdd(k, t, px, py, ex, ctx));
    EXPECT_EQ(BN_cmp(ex, x), 0);
  }
  for (BIGNUM* v : {p, a, b, x, y, k, t, ex, ey, px, py}) BN_free(v);
  EC_POINT_free(q);
  EC_POINT_free(r);
  BN_CTX_free(ctx);
  EC_GROUP_free(g);
}

TEST_F(Sm2VsOpenssl, StandardExampleAgrees) {
  ref::Key key = ref::sm2FromPrivate(alg_vectors::kSm2ExamplePrivate);
  EXPECT_EQ(ref::sm2Public(key.get()), alg_vectors::hex(alg_vectors::kSm2ExamplePublic));
  EXPECT_TRUE(ref::sm2VerifyMessage(key.get(), bytes(alg_vectors::kSm2ExampleId), bytes(alg_vectors::kSm2ExampleMessage),
                                    alg_vectors::hex(alg_vectors::kSm2ExampleSignature)));
}

// OpenSSL signs e directly; ours verifies; a changed e, r or s fails.
TEST_F(Sm2VsOpenssl, RawSignaturesVerify) {
  std::mt19937_64 rng(9);
  for (int i = 0; i < 10; ++i) {
    ref::Key key = ref::sm2Generate();
    const tcm::Bytes pub = ref::sm2Public(key.get());
    for (int j = 0; j < 4; ++j) {
      tcm::Bytes e = ref::randomBytes(rng, 32);
      if (j == 0) e.assign(32, 0);
      if (j == 1) e.assign(32, 0xff);
      const tcm::Bytes sig = ref::sm2SignDigest(key.get(), e);
      ASSERT_EQ(sm2_verify(e.data(), 32, sig.data(), 64, pub.data(), 65), 0) << i << "/" << j;
      tcm::Bytes badE = e, badSig = sig;
      badE[rng() % 32] ^= static_cast<uint8_t>(1u << (rng() % 8));
      EXPECT_EQ(sm2_verify(badE.data(), 32, sig.data(), 64, pub.data(), 65), 1);
      badSig[rng() % 64] ^= static_cast<uint8_t>(1u << (rng() % 8));
      EXPECT_EQ(sm2_verify(e.data(), 32, badSig.data(), 64, pub.data(), 65), 1);
    }
  }
}

namespace {

struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

BnPtr bnFrom(const tcm::Bytes& b) { return BnPtr(BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr)); }
tcm::Bytes bnBytes(const BIGNUM* v) {
  tcm::Bytes b(32);
  EXPECT_EQ(BN_bn2binpad(v, b.data(), 32), 32);
  return b;
}
tcm::Bytes cat(const tcm::Bytes& a, const tcm::Bytes& b) {
  tcm::Bytes out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// A signature (r, s) chosen first, on OpenSSL's arithmetic: for a nonce k the private key is
// d = (k - s) / (r + s) mod n and the signed value e = r - x(kG) mod n.
struct ChosenSignature {
  std::string privateHex;
  tcm::Bytes e, r, s;
};

bool chooseSignature(const BIGNUM* k, const BIGNUM* r, const BIGNUM* s, ChosenSignature& out) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  const BIGNUM* n = EC_GROUP_get0_order(g);
  BnPtr d(BN_new()), sum(BN_new()), x(BN_new()), e(BN_new()), limit(BN_new());
  EC_POINT* kg = EC_POINT_new(g);
  bool ok = BN_mod_sub(d.get(), k, s, n, ctx) && BN_mod_add(sum.get(), r, s, n, ctx) &&
            BN_mod_inverse(sum.get(), sum.get(), n, ctx) && BN_mod_mul(d.get(), d.get(), sum.get(), n, ctx) &&
            EC_POINT_mul(g, kg, k, nullptr, nullptr, ctx) &&
            EC_POINT_get_affine_coordinates(g, kg, x.get(), nullptr, ctx) &&
            BN_mod_sub(e.get(), r, x.get(), n, ctx) && BN_sub(limit.get(), n, BN_value_one());
  // A private key lies in [1, n - 2].
  ok = ok && !BN_is_zero(d.get()) && BN_cmp(d.get(), limit.get()) < 0;
  if (ok) {
    char* h = BN_bn2hex(d.get());
    out.privateHex = h;
    OPENSSL_free(h);
    out.e = bnBytes(e.get());
    out.r = bnBytes(r);
    out.s = bnBytes(s);
  }
  EC_POINT_free(kg);
  BN_CTX_free(ctx);
  EC_GROUP_free(g);
  return ok;
}

tcm::Bytes plusOrder(const tcm::Bytes& v) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  BnPtr sum = bnFrom(v);
  EXPECT_TRUE(BN_add(sum.get(), sum.get(), EC_GROUP_get0_order(g)));
  EXPECT_LE(BN_num_bytes(sum.get()), 32);
  EC_GROUP_free(g);
  return bnBytes(sum.get());
}

// OpenSSL and ours agree: (r, s) verifies over e, and (r + n, s), (r, s + n) do not.
void expectOnlyTheReducedFormVerifies(const ChosenSignature& c, const char* what) {
  ref::Key key = ref::sm2FromPrivate(c.privateHex);
  const tcm::Bytes pub = ref::sm2Public(key.get());
  const tcm::Bytes rn = plusOrder(c.r), sn = plusOrder(c.s);
  const struct {
    const char* form;
    tcm::Bytes rs;
    bool valid;
  } forms[] = {{"r, s", cat(c.r, c.s), true}, {"r, s + n", cat(c.r, sn), false}, {"r + n, s", cat(rn, c.s), false}};
  for (const auto& f : forms) {
    EXPECT_EQ(ref::sm2VerifyDigest(key.get(), c.e, f.rs), f.valid) << what << ": OpenSSL, " << f.form;
    EXPECT_EQ(sm2_verify(c.e.data(), 32, f.rs.data(), 64, pub.data(), 65), f.valid ? 0 : 1) << what << ": ours, " << f.form;
  }
}

}  // namespace

// The portable tests' small-value signature is what it says: OpenSSL derives the same key and
// value from its nonce, and verifies it.
TEST_F(Sm2VsOpenssl, SmallValueVectorIsSound) {
  BnPtr k = bnFrom(alg_vectors::hex(alg_vectors::kSm2SmallNonce));
  BnPtr r = bnFrom(alg_vectors::hex(alg_vectors::kSm2SmallR)), s = bnFrom(alg_vectors::hex(alg_vectors::kSm2SmallS));
  ChosenSignature c;
  ASSERT_TRUE(chooseSignature(k.get(), r.get(), s.get(), c));
  EXPECT_EQ(alg_vectors::hex(c.privateHex), alg_vectors::hex(alg_vectors::kSm2SmallPrivate));
  EXPECT_EQ(c.e, alg_vectors::hex(alg_vectors::kSm2SmallDigest));
  ref::Key key = ref::sm2FromPrivate(c.privateHex);
  EXPECT_EQ(ref::sm2Public(key.get()), alg_vectors::hex(alg_vectors::kSm2SmallPublic));
  expectOnlyTheReducedFormVerifies(c, "vector");
}

// Signatures whose r and s are chosen below 2^256 - n (from one byte to 28 bytes long), so that
// their aliases modulo n fit the 64-byte form.
TEST_F(Sm2VsOpenssl, AliasesModuloTheOrderAreRefusedByBoth) {
  std::mt19937_64 rng(12);
  for (size_t rLength : {1u, 16u, 28u})
    for (size_t sLength : {1u, 8u, 28u}) {
      BnPtr k = bnFrom(ref::randomBytes(rng, 32));
      BnPtr r = bnFrom(ref::randomBytes(rng, rLength)), s = bnFrom(ref::randomBytes(rng, sLength));
      if (BN_is_zero(r.get())) BN_one(r.get());
      if (BN_is_zero(s.get())) BN_one(s.get());
      ChosenSignature c;
      ASSERT_TRUE(chooseSignature(k.get(), r.get(), s.get(), c));
      const std::string what = std::to_string(rLength) + "/" + std::to_string(sLength);
      expectOnlyTheReducedFormVerifies(c, what.c_str());
    }
}

// OpenSSL computes Z with the given ID and e = SM3(Z || M); ours must compute the same e.
TEST_F(Sm2VsOpenssl, UserDigestWithId) {
  std::mt19937_64 rng(10);
  ref::Key key = ref::sm2Generate();
  const tcm::Bytes pub = ref::sm2Public(key.get());
  // OpenSSL refuses IDs of 8191 bytes and more, one short of what ENTL can carry.
  for (size_t idLen : {1u, 16u, 17u, 100u, 8190u})
    for (size_t msgLen : {0u, 1u, 64u, 300u}) {
      const tcm::Bytes id = ref::randomBytes(rng, idLen), msg = ref::randomBytes(rng, msgLen);
      const tcm::Bytes sig = ref::sm2SignMessage(key.get(), id, msg);
      tcm::Bytes e(32);
      size_t n = 32;
      ASSERT_EQ(sm2_digest_for_sign(msg.data(), msg.size(), id.data(), id.size(), pub.data(), 65, e.data(), &n), 0);
      EXPECT_EQ(sm2_verify(e.data(), 32, sig.data(), 64, pub.data(), 65), 0) << idLen << "/" << msgLen;
    }
}

// Our 04 || x1 || y1 || C2 || C3, in OpenSSL's DER form, decrypts with OpenSSL.
TEST_F(Sm2VsOpenssl, OurCiphertextsDecryptWithOpenssl) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 4; ++i) {
    ref::Key key = ref::sm2Generate();
    const tcm::Bytes pub = ref::sm2Public(key.get());
    for (size_t m : {1u, 2u, 31u, 32u, 33u, 64u, 97u, 1000u}) {
      const tcm::Bytes msg = ref::randomBytes(rng, m);
      tcm::Bytes c(m + 97);
      size_t cap = c.size();
      ASSERT_EQ(sm2_encrypt(msg.data(), m, pub.data(), 65, c.data(), &cap), 0);
      tcm::Bytes plain;
      ASSERT_TRUE(ref::sm2Decrypt(key.get(), c, plain)) << m;
      EXPECT_EQ(plain, msg);
      c[65] ^= 1;  // C2 changed: C3 no longer matches
      EXPECT_FALSE(ref::sm2Decrypt(key.get(), c, plain));
    }
  }
}

// With s = n - r, t = r + s is 0 mod n and [s]G + [t]P no longer depends on the public key: for
// e = r - x([s]G) mod n the pair (r, s) would verify under every key. OpenSSL refuses it, and so
// do we, for keys that never signed anything.
TEST_F(Sm2VsOpenssl, ZeroTSignatureVerifiesUnderNoKey) {
  std::mt19937_64 rng(13);
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  const BIGNUM* n = EC_GROUP_get0_order(g);
  EC_POINT* sg = EC_POINT_new(g);
  for (int i = 0; i < 4; ++i) {
    BnPtr r = bnFrom(ref::randomBytes(rng, 32)), s(BN_new()), x(BN_new()), e(BN_new());
    ASSERT_TRUE(BN_nnmod(r.get(), r.get(), n, ctx));
    if (BN_is_zero(r.get())) BN_one(r.get());
    ASSERT_TRUE(BN_sub(s.get(), n, r.get()));
    ASSERT_TRUE(EC_POINT_mul(g, sg, s.get(), nullptr, nullptr, ctx));
    ASSERT_TRUE(EC_POINT_get_affine_coordinates(g, sg, x.get(), nullptr, ctx));
    ASSERT_TRUE(BN_mod_sub(e.get(), r.get(), x.get(), n, ctx));
    const tcm::Bytes digest = bnBytes(e.get()), rs = cat(bnBytes(r.get()), bnBytes(s.get()));
    for (int k = 0; k < 3; ++k) {
      ref::Key key = ref::sm2Generate();
      const tcm::Bytes pub = ref::sm2Public(key.get());
      EXPECT_FALSE(ref::sm2VerifyDigest(key.get(), digest, rs)) << i << "/" << k << ": OpenSSL";
      EXPECT_EQ(sm2_verify(digest.data(), 32, rs.data(), 64, pub.data(), 65), 1) << i << "/" << k << ": ours";
    }
  }
  EC_POINT_free(sg);
  BN_CTX_free(ctx);
  EC_GROUP_free(g);
}

// With s = 0, [s]G + [t]P is [r]P: for one key and e = r - x([r]P) mod n the pair (r, 0) would
// verify without the private key. Both refuse it.
TEST_F(Sm2VsOpenssl, ZeroSSignatureIsRefused) {
  std::mt19937_64 rng(14);
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  const BIGNUM* n = EC_GROUP_get0_order(g);
  EC_POINT *p = EC_POINT_new(g), *rp = EC_POINT_new(g);
  for (int i = 0; i < 4; ++i) {
    ref::Key key = ref::sm2Generate();
    const tcm::Bytes pub = ref::sm2Public(key.get());
    BnPtr r = bnFrom(ref::randomBytes(rng, 32)), x(BN_new()), e(BN_new());
    ASSERT_TRUE(BN_nnmod(r.get(), r.get(), n, ctx));
    if (BN_is_zero(r.get())) BN_one(r.get());
    ASSERT_TRUE(EC_POINT_oct2point(g, p, pub.data(), pub.size(), ctx));
    ASSERT_TRUE(EC_POINT_mul(g, rp, nullptr, p, r.get(), ctx));
    ASSERT_TRUE(EC_POINT_get_affine_coordinates(g, rp, x.get(), nullptr, ctx));
    ASSERT_TRUE(BN_mod_sub(e.get(), r.get(), x.get(), n, ctx));
    const tcm::Bytes digest = bnBytes(e.get()), rs = cat(bnBytes(r.get()), tcm::Bytes(32, 0));
    EXPECT_FALSE(ref::sm2VerifyDigest(key.get(), digest, rs)) << i << ": OpenSSL";
    EXPECT_EQ(sm2_verify(digest.data(), 32, rs.data(), 64, pub.data(), 65), 1) << i << ": ours";
  }
  EC_POINT_free(p);
  EC_POINT_free(rp);
  BN_CTX_free(ctx);
  EC_GROUP_free(g);
}

// A public key is read only in its one byte form: coordinates are below p. (x + p, y) names the
// same point as (x, y) where x + p still fits 32 bytes; OpenSSL refuses it as a key, and so do
// we, for verification and encryption.
TEST_F(Sm2VsOpenssl, CoordinatesAtOrAboveThePrimeAreRefused) {
  EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_sm2);
  BN_CTX* ctx = BN_CTX_new();
  BnPtr p(BN_new()), x(BN_new()), y(BN_new()), xp(BN_new()), yp(BN_new());
  ASSERT_TRUE(EC_GROUP_get_curve(g, p.get(), nullptr, nullptr, ctx));
  EC_POINT* pt = EC_POINT_new(g);
  // The smallest x of a curve point (0 on this curve, so x + p is p itself); x + p fits 32 bytes
  // only for small x.
  BN_zero(x.get());
  while (!EC_POINT_set_compressed_coordinates(g, pt, x.get(), 0, ctx)) ASSERT_TRUE(BN_add_word(x.get(), 1));
  ASSERT_TRUE(EC_POINT_get_affine_coordinates(g, pt, x.get(), y.get(), ctx));
  ASSERT_TRUE(BN_add(xp.get(), x.get(), p.get()));
  ASSERT_LE(BN_num_bytes(xp.get()), 32);
  auto key = [](const tcm::Bytes& kx, const tcm::Bytes& ky) {
    tcm::Bytes k{0x04};
    k.insert(k.end(), kx.begin(), kx.end());
    k.insert(k.end(), ky.begin(), ky.end());
    return k;
  };
  const tcm::Bytes good = key(bnBytes(x.get()), bnBytes(y.get()));
  // y is far above 2^256 - p, so y + p does not fit: y = p is tried instead.
  BN_copy(yp.get(), p.get());
  const struct {
    const char* what;
    tcm::Bytes pub;
    bool valid;
  } cases[] = {
      {"x, y", good, true},
      {"x + p, y", key(bnBytes(xp.get()), bnBytes(y.get())), false},
      {"y = p", key(bnBytes(x.get()), bnBytes(yp.get())), false},
  };
  const tcm::Bytes e(32, 0x5C), sig(64, 0x01), msg(8, 0x42);
  for (const auto& c : cases) {
    EXPECT_EQ(ref::sm2FromPublic(c.pub) != nullptr, c.valid) << c.what << ": OpenSSL";
    tcm::Bytes out(msg.size() + SM2_CIPHERTEXT_OVERHEAD);
    size_t cap = out.size();
    EXPECT_EQ(sm2_encrypt(msg.data(), msg.size(), c.pub.data(), 65, out.data(), &cap), c.valid ? 0 : 1) << c.what;
    if (!c.valid) {
      EXPECT_EQ(sm2_verify(e.data(), 32, sig.data(), 64, c.pub.data(), 65), 1) << c.what;
    }
  }
  EC_POINT_free(pt);
  BN_CTX_free(ctx);
  EC_GROUP_free(g);
}
