// Point arithmetic on the SM2 curve: the group laws at their edges, the encoding of numbers,
// the fast engine against the general arithmetic, and the once-only curve set-up.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "alg/ec_operations.h"
#include "sm2_engine.h"

namespace {

struct BnDel {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDel>;
struct PtDel {
  void operator()(ECC_POINT* p) const { ecc_point_free(p); }
};
using Pt = std::unique_ptr<ECC_POINT, PtDel>;

// BN_hex2bn allocates the number. Bn then owns it and frees it.
Bn bn(const char* hex) {
  BIGNUM* b = nullptr;
  BN_hex2bn(&b, hex);
  return Bn(b);
}
Bn bnWord(unsigned long w) {
  Bn b(BN_new());
  BN_set_word(b.get(), w);
  return b;
}

// Each test first calls sm2_init_curve, then takes the shared group and generator, which the tests
// only read.
class Ec : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sm2_init_curve(), 0);
    group = sm2_group();
    g = sm2_generator();
    ASSERT_NE(group, nullptr);
    ASSERT_NE(g, nullptr);
  }
  Pt point() { return Pt(ecc_point_new()); }
  Pt mul(const ECC_POINT* p, const BIGNUM* k) {
    Pt r = point();
    ecc_point_mul(p, group, r.get(), k);
    return r;
  }
  Pt affine(const ECC_POINT* p) {
    Pt r = point();
    // Converts to Z = 1 form modulo the field prime. Tests compare points only in this form,
    // because Jacobian coordinates of one point are not unique.
    ecc_point_to_affine(group->p, p, r.get());
    return r;
  }
  static bool sameAffine(const ECC_POINT* a, const ECC_POINT* b) {
    // This also requires Z = 1 on both sides, so it must be given affine points.
    return BN_cmp(a->X, b->X) == 0 && BN_cmp(a->Y, b->Y) == 0 && BN_is_one(a->Z) && BN_is_one(b->Z);
  }
  static bool isWrittenInfinity(const ECC_POINT* p) {
    // The point at infinity is expected in the stored form (1, 1, 0).
    return BN_is_one(p->X) && BN_is_one(p->Y) && BN_is_zero(p->Z);
  }
  // Checks y^2 = x^3 + a*x + b, with the right side computed as (x^2 + a) * x + b mod p. It
  // expects an affine point.
  bool onCurve(const ECC_POINT* aff) {
    BN_CTX* c = BN_CTX_new();
    Bn l(BN_new()), r(BN_new()), t(BN_new());
    BN_mod_sqr(l.get(), aff->Y, group->p, c);
    BN_mod_sqr(r.get(), aff->X, group->p, c);
    BN_mod_add(r.get(), r.get(), group->a, group->p, c);
    BN_mod_mul(r.get(), r.get(), aff->X, group->p, c);
    BN_mod_add(r.get(), r.get(), group->b, group->p, c);
    BN_CTX_free(c);
    return BN_cmp(l.get(), r.get()) == 0;
  }
  // 32 random bytes reduced mod n, so the scalar lies in [0, n-1].
  Bn randomScalar(std::mt19937_64& rng) {
    uint8_t b[32];
    for (auto& x : b) x = static_cast<uint8_t>(rng());
    Bn k(BN_bin2bn(b, 32, nullptr));
    BN_CTX* c = BN_CTX_new();
    BN_nnmod(k.get(), k.get(), group->n, c);
    BN_CTX_free(c);
    return k;
  }

  const ECC_GROUP* group = nullptr;
  const ECC_POINT* g = nullptr;
};

}  // namespace

TEST_F(Ec, GeneratorIsOnTheCurveAndHasOrderN) {
  EXPECT_TRUE(onCurve(g));
  Pt nG = mul(g, group->n);
  EXPECT_TRUE(ecc_point_is_infinity(nG.get()));
  EXPECT_TRUE(isWrittenInfinity(nG.get()));

  // [n-1]G must equal -G: the same x, with y replaced by p - y.
  Bn nMinus1(BN_dup(group->n));
  BN_sub_word(nMinus1.get(), 1);
  Pt m = affine(mul(g, nMinus1.get()).get());
  EXPECT_EQ(BN_cmp(m->X, g->X), 0);
  Bn negY(BN_new());
  BN_sub(negY.get(), group->p, g->Y);
  EXPECT_EQ(BN_cmp(m->Y, negY.get()), 0);  // [n-1]G = -G
}

TEST_F(Ec, SmallMultiplesMatchDoublingAndAddition) {
  Pt one = affine(mul(g, bnWord(1).get()).get());
  EXPECT_TRUE(sameAffine(one.get(), g));
  Pt dbl = point();
  ecc_point_double(g, group, dbl.get());
  Pt two = affine(mul(g, bnWord(2).get()).get());
  EXPECT_TRUE(sameAffine(two.get(), affine(dbl.get()).get()));
  Pt three = point();
  ecc_point_add(group, three.get(), dbl.get(), g);
  EXPECT_TRUE(sameAffine(affine(three.get()).get(), affine(mul(g, bnWord(3).get()).get()).get()));
  EXPECT_TRUE(onCurve(affine(three.get()).get()));
  // A scalar of zero yields infinity in its stored form.
  Pt zero = mul(g, bnWord(0).get());
  EXPECT_TRUE(isWrittenInfinity(zero.get()));
}

TEST_F(Ec, OppositePointsAndTwoRepresentations) {
  // The multiple is left in Jacobian form here, so the addition below sees two representations of
  // one point.
  Pt p = mul(g, bnWord(12345).get());  // Jacobian, Z != 1
  ASSERT_FALSE(BN_is_one(p->Z));
  Pt negP = point();
  Pt inf = point();
  ecc_point_sub(group, inf.get(), p.get(), p.get());
  EXPECT_TRUE(isWrittenInfinity(inf.get()));
  ecc_point_copy(p.get(), negP.get());
  // Negation is done by hand as Y -> p - Y. This is valid in Jacobian form too, since X and Z are
  // unchanged.
  BN_sub(negP->Y, group->p, negP->Y);
  ecc_point_add(group, inf.get(), p.get(), negP.get());
  EXPECT_TRUE(isWrittenInfinity(inf.get()));

  // The same point as (X, Y, Z) and with Z = 1: their sum is the double.
  Pt pAff = affine(p.get());
  Pt sum = point(), twice = point();
  ecc_point_add(group, sum.get(), p.get(), pAff.get());
  ecc_point_double(p.get(), group, twice.get());
  EXPECT_TRUE(sameAffine(affine(sum.get()).get(), affine(twice.get()).get()));
  // Doubling [12345]G must give [24690]G.
  EXPECT_TRUE(sameAffine(affine(twice.get()).get(), affine(mul(g, bnWord(24690).get()).get()).get()));

  // Infinity is the neutral element on both sides; P - Q + Q = P.
  ecc_point_add(group, sum.get(), inf.get(), p.get());
  EXPECT_TRUE(sameAffine(affine(sum.get()).get(), pAff.get()));
  Pt q = mul(g, bnWord(777).get());
  Pt d = point();
  ecc_point_sub(group, d.get(), p.get(), q.get());
  ecc_point_add(group, d.get(), d.get(), q.get());
  EXPECT_TRUE(sameAffine(affine(d.get()).get(), pAff.get()));
}

TEST_F(Ec, FixedWidthEncoding) {
  uint8_t out[33];
  std::memset(out, 0xAA, sizeof out);
  Bn small = bn("0102");
  // The value 0x0102 is right-aligned in 32 bytes, with 30 leading zeros. The return value counts
  // the significant bytes, here 2, and out[32] is not written.
  EXPECT_EQ(ecc_bn_to_bytes(out, 32, small.get()), 2);
  for (int i = 0; i < 30; ++i) EXPECT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[30], 1);
  EXPECT_EQ(out[31], 2);
  EXPECT_EQ(out[32], 0xAA);

  Bn big = bn("01FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF");  // 33 bytes
  std::memset(out, 0xAA, sizeof out);
  // A 33-byte value does not fit in 32 bytes. The call returns -1 and leaves the whole buffer
  // untouched.
  EXPECT_EQ(ecc_bn_to_bytes(out, 32, big.get()), -1);
  for (uint8_t b : out) EXPECT_EQ(b, 0xAA);
  EXPECT_EQ(ecc_bn_to_bytes(out, 33, big.get()), 33);
  Bn zero = bnWord(0);
  // Zero has no significant bytes, so the result is 0, yet all four bytes are still written as
  // zeros.
  EXPECT_EQ(ecc_bn_to_bytes(out, 4, zero.get()), 0);
  EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0);
}

TEST_F(Ec, ModDivAndAffineOfInfinity) {
  Bn r(BN_new());
  Bn a = bnWord(10), b = bnWord(4);
  // Division mod 13 multiplies by the inverse of 4: 10 / 4 = 9, since 4 * 9 = 36 = 10 mod 13.
  ASSERT_EQ(ecc_mod_div(r.get(), a.get(), b.get(), bnWord(13).get()), 1);
  EXPECT_TRUE(BN_is_word(r.get(), 9));  // 4 * 9 = 36 = 10 mod 13
  Pt inf = mul(g, group->n);
  Pt aff = affine(inf.get());
  // Infinity converted to affine form comes out as (0, 0, 1) rather than the stored (1, 1, 0).
  EXPECT_TRUE(BN_is_zero(aff->X));
  EXPECT_TRUE(BN_is_zero(aff->Y));
  EXPECT_TRUE(BN_is_one(aff->Z));
}

// The engine behind the SM2 routines gives the same points as the general arithmetic, for
// random scalars and for the edges of the scalar range.
TEST_F(Ec, EngineAgreesWithGeneralArithmetic) {
  const alg_detail::Sm2Engine* e = alg_detail::sm2_engine();
  ASSERT_NE(e, nullptr);
  std::mt19937_64 rng(20240601);
  std::vector<Bn> scalars;
  for (const char* h : {"1", "2", "3", "1F", "20", "21", "3F", "40", "41", "FFFFFFFFFFFFFFFF",
                        "8000000000000000000000000000000000000000000000000000000000000000",
                        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54122",
                        "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54121",
                        "7FFFFFFF7FFFFFFF7FFFFFFF7FFFFFFF7FFFFFFF7FFFFFFF7FFFFFFF7FFFFFFF"})
    scalars.push_back(bn(h));
  // Fixed hex scalars are followed by twelve random ones reduced mod n. The generator is seeded,
  // so every run uses the same scalars.
  for (int i = 0; i < 12; ++i) scalars.push_back(randomScalar(rng));

  BN_CTX* ctx = BN_CTX_new();
  // A second base point P, in affine form, for the mulPoint and mulAdd checks.
  Pt p = affine(mul(g, randomScalar(rng).get()).get());
  Bn x(BN_new()), y(BN_new());
  for (const Bn& k : scalars) {
    Pt want = affine(mul(g, k.get()).get());
    ASSERT_TRUE(e->mulGenerator(k.get(), x.get(), y.get(), ctx));
    EXPECT_EQ(BN_cmp(x.get(), want->X), 0) << BN_bn2hex(k.get());
    EXPECT_EQ(BN_cmp(y.get(), want->Y), 0);

    Pt wantP = affine(mul(p.get(), k.get()).get());
    ASSERT_TRUE(e->mulPoint(k.get(), p->X, p->Y, x.get(), y.get(), ctx));
    EXPECT_EQ(BN_cmp(x.get(), wantP->X), 0);
    EXPECT_EQ(BN_cmp(y.get(), wantP->Y), 0);

    Bn t = randomScalar(rng);
    Pt sum = point();
    ecc_point_add(group, sum.get(), mul(g, k.get()).get(), mul(p.get(), t.get()).get());
    // mulAdd yields only the x coordinate of [k]G + [t]P, so only x is compared.
    ASSERT_TRUE(e->mulAdd(k.get(), t.get(), p->X, p->Y, x.get(), ctx));
    EXPECT_EQ(BN_cmp(x.get(), affine(sum.get())->X), 0);
  }
  // [s]G + [t]P at infinity is reported, not turned into a point: P = G, t = n - s.
  Bn s = bnWord(5), t(BN_dup(group->n));
  BN_sub_word(t.get(), 5);
  EXPECT_FALSE(e->mulAdd(s.get(), t.get(), g->X, g->Y, x.get(), ctx));
  // The scalar 0 also gives infinity, so mulGenerator reports failure.
  EXPECT_FALSE(e->mulGenerator(bnWord(0).get(), x.get(), y.get(), ctx));
  EXPECT_TRUE(e->onCurve(g->X, g->Y, ctx));
  // Two cases must be rejected: a point with y equal to x, and one whose x equals the field prime,
  // which is outside [0, p-1].
  EXPECT_FALSE(e->onCurve(g->X, g->X, ctx));
  EXPECT_FALSE(e->onCurve(group->p, g->Y, ctx));
  BN_CTX_free(ctx);
}

// The curve is built exactly once even when many threads ask for it at the same moment, and
// every caller sees the same finished curve.
TEST(Sm2Curve, BuiltOnceUnderConcurrentFirstUse) {
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so the vectors need no lock. The join calls make the
  // writes visible before the checks.
  std::vector<int> results(kThreads, -1);
  std::vector<const ECC_GROUP*> groups(kThreads, nullptr);
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      results[i] = sm2_init_curve();
      groups[i] = sm2_group();
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(results[i], 0);
    EXPECT_EQ(groups[i], groups[0]);
  }
  EXPECT_NE(groups[0], nullptr);
  // sm2_curve_builds counts how often the curve was built. It must stay at 1 after another init
  // call.
  EXPECT_EQ(alg_detail::sm2_curve_builds(), 1);
  EXPECT_EQ(sm2_init_curve(), 0);
  EXPECT_EQ(alg_detail::sm2_curve_builds(), 1);
  EXPECT_EQ(sm2_field_bits(), 256);
  EXPECT_EQ(sm2_hash_bits(), 256);
}
