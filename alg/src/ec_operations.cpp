// General Jacobian point arithmetic on big numbers, and the process-wide SM2 curve.
#include "alg/ec_operations.h"

#include <atomic>
#include <mutex>
#include <new>
#include <stdexcept>

#include "bn_util.h"
#include "sm2_engine.h"

using alg_detail::BnCtxPtr;
using alg_detail::CtxFrame;
using alg_detail::newCtx;

namespace {

// Infinity is written as (1, 1, 0); the other routines only test Z for zero.
void setInfinity(ECC_POINT* r) {
  BN_one(r->X);
  BN_one(r->Y);
  BN_zero(r->Z);
}

// r = (a * b) mod p, non-negative.
void modMul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b, const BIGNUM* p, BN_CTX* ctx) {
  // BN_nnmod keeps the product in [0, p) even when an input is negative.
  BN_mul(r, a, b, ctx);
  BN_nnmod(r, r, p, ctx);
}

}  // namespace

// When any coordinate fails to allocate, the partly built point is freed and null is returned.
ECC_POINT* ecc_point_new() {
  auto* pt = new (std::nothrow) ECC_POINT{BN_new(), BN_new(), BN_new()};
  if (pt && (!pt->X || !pt->Y || !pt->Z)) {
    ecc_point_free(pt);
    return nullptr;
  }
  return pt;
}

void ecc_point_free(ECC_POINT* point) {
  if (!point) return;
  BN_clear_free(point->X);
  BN_clear_free(point->Y);
  BN_clear_free(point->Z);
  delete point;
}

int ecc_point_set(ECC_POINT* point, const BIGNUM* x, const BIGNUM* y, const BIGNUM* z) {
  BN_copy(point->X, x);
  BN_copy(point->Y, y);
  BN_copy(point->Z, z);
  return 1;
}

int ecc_point_get(const ECC_POINT* point, BIGNUM* x, BIGNUM* y, BIGNUM* z) {
  BN_copy(x, point->X);
  BN_copy(y, point->Y);
  BN_copy(z, point->Z);
  return 1;
}

// This overload reads a group, not a point: it copies the curve's p, a and b out.
int ecc_point_get(const ECC_GROUP* group, BIGNUM* p, BIGNUM* a, BIGNUM* b) {
  BN_copy(p, group->p);
  BN_copy(a, group->a);
  BN_copy(b, group->b);
  return 1;
}

int ecc_point_copy(const ECC_POINT* src, ECC_POINT* dst) {
  if (src != dst) ecc_point_set(dst, src->X, src->Y, src->Z);
  return 1;
}

bool ecc_point_is_infinity(const ECC_POINT* point) { return BN_is_zero(point->Z); }

int ecc_point_double(const ECC_POINT* pt, const ECC_GROUP* group, ECC_POINT* result) {
  // A point with Y = 0 has order 2, so its double is infinity.
  if (BN_is_zero(pt->Y) || BN_is_zero(pt->Z)) {
    setInfinity(result);
    return 1;
  }
  BnCtxPtr ctx = newCtx();
  if (!ctx) return 1;
  CtxFrame f(ctx.get());
  BIGNUM *m = f.get(), *t = f.get(), *s = f.get(), *x3 = f.get(), *y3 = f.get(), *z3 = f.get();
  // Only the last temporary is tested: once BN_CTX_get fails, every later call in the frame also
  // returns null.
  if (!z3) return 1;
  const BIGNUM* p = group->p;
  BN_CTX* c = ctx.get();
  // M = 3X^2 + a Z^4
  modMul(t, pt->Z, pt->Z, p, c);
  modMul(t, t, t, p, c);
  modMul(t, group->a, t, p, c);
  modMul(m, pt->X, pt->X, p, c);
  BN_mul_word(m, 3);
  BN_nnmod(m, m, p, c);
  // M is left unreduced (below 2p); the products that use it are reduced later.
  BN_add(m, m, t);
  // Z3 = 2YZ
  modMul(z3, pt->Y, pt->Z, p, c);
  BN_lshift1(z3, z3);
  BN_nnmod(z3, z3, p, c);
  // S = 4 X Y^2
  modMul(t, pt->Y, pt->Y, p, c);  // Y^2
  modMul(s, pt->X, t, p, c);
  BN_lshift(s, s, 2);
  // X3 = M^2 - 2S
  BN_sqr(x3, m, c);
  BN_sub(x3, x3, s);
  BN_sub(x3, x3, s);
  BN_nnmod(x3, x3, p, c);
  // T = 8 Y^4; Y3 = M (S - X3) - T
  BN_sqr(t, t, c);
  BN_lshift(t, t, 3);
  BN_sub(y3, s, x3);
  BN_mul(y3, m, y3, c);
  BN_sub(y3, y3, t);
  BN_nnmod(y3, y3, p, c);
  // Every read of pt comes before this write, so result may be the same point as pt, as
  // ecc_point_mul uses it.
  ecc_point_set(result, x3, y3, z3);
  return 1;
}

int ecc_point_add(const ECC_GROUP* group, ECC_POINT* result, const ECC_POINT* p1, const ECC_POINT* p2) {
  if (BN_is_zero(p1->Z)) return ecc_point_copy(p2, result);
  if (BN_is_zero(p2->Z)) return ecc_point_copy(p1, result);
  // Only an identical representation is caught here; the same point with a different Z reaches the
  // W = 0, R = 0 branch below.
  if (BN_cmp(p1->X, p2->X) == 0 && BN_cmp(p1->Y, p2->Y) == 0 && BN_cmp(p1->Z, p2->Z) == 0)
    return ecc_point_double(p1, group, result);

  BnCtxPtr ctx = newCtx();
  if (!ctx) return 1;
  CtxFrame f(ctx.get());
  BIGNUM *u1 = f.get(), *s1 = f.get(), *u2 = f.get(), *s2 = f.get(), *w = f.get(), *r = f.get();
  BIGNUM *t = f.get(), *m = f.get(), *tmp = f.get(), *w2 = f.get(), *x3 = f.get(), *y3 = f.get(), *z3 = f.get();
  if (!z3) return 1;
  const BIGNUM* p = group->p;
  BN_CTX* c = ctx.get();

  // With Z2 = 1, U1 and S1 are just X1 and Y1, which saves three multiplications; in general U1 =
  // X1 Z2^2, S1 = Y1 Z2^3, U2 = X2 Z1^2, S2 = Y2 Z1^3.
  const bool z2IsOne = BN_is_one(p2->Z);
  if (z2IsOne) {
    BN_copy(u1, p1->X);
    BN_copy(s1, p1->Y);
  } else {
    modMul(tmp, p2->Z, p2->Z, p, c);
    modMul(u1, p1->X, tmp, p, c);
    modMul(tmp, tmp, p2->Z, p, c);
    modMul(s1, p1->Y, tmp, p, c);
  }
  modMul(tmp, p1->Z, p1->Z, p, c);
  modMul(u2, p2->X, tmp, p, c);
  modMul(tmp, tmp, p1->Z, p, c);
  modMul(s2, p2->Y, tmp, p, c);

  // W and R are unreduced differences in (-p, p); W = 0 means equal x, and a non-zero R then means
  // P2 = -P1, whose sum is infinity.
  BN_sub(w, u1, u2);
  BN_sub(r, s1, s2);
  if (BN_is_zero(w)) {
    if (!BN_is_zero(r)) {
      setInfinity(result);
      return 1;
    }
    return ecc_point_double(p1, group, result);
  }
  // T = U1 + U2 = 2U1 - W, M = S1 + S2 = 2S1 - R, both exact
  BN_lshift1(t, u1);
  BN_sub(t, t, w);
  BN_lshift1(m, s1);
  BN_sub(m, m, r);
  // Z3 = Z1 Z2 W
  if (z2IsOne) {
    modMul(z3, p1->Z, w, p, c);
  } else {
    modMul(z3, p1->Z, p2->Z, p, c);
    modMul(z3, z3, w, p, c);
  }
  // X3 = R^2 - T W^2
  BN_sqr(w2, w, c);
  BN_mul(tmp, t, w2, c);  // T W^2, exact
  BN_sqr(x3, r, c);
  BN_sub(x3, x3, tmp);
  BN_nnmod(x3, x3, p, c);
  // V = T W^2 - 2 X3; Y3 = (V R - M W^3) / 2
  BN_sub(tmp, tmp, x3);
  BN_sub(tmp, tmp, x3);
  BN_mul(y3, tmp, r, c);
  BN_mul(w2, w2, w, c);  // W^3
  BN_mul(tmp, m, w2, c);
  BN_sub(y3, y3, tmp);
  BN_rshift1(y3, y3);  // exact: V R - M W^3 is even
  BN_nnmod(y3, y3, p, c);
  // All results sit in temporaries until here, so result may alias p1 or p2.
  ecc_point_set(result, x3, y3, z3);
  return 1;
}

int ecc_point_sub(const ECC_GROUP* group, ECC_POINT* result, const ECC_POINT* p1, const ECC_POINT* p2) {
  ECC_POINT* neg = ecc_point_new();
  if (!neg) return 1;
  ecc_point_copy(p2, neg);
  // The negation (X, p - Y, Z) is skipped for infinity and for Y = 0, where the point is its own
  // negative.
  if (!BN_is_zero(neg->Z) && !BN_is_zero(neg->Y)) BN_sub(neg->Y, group->p, neg->Y);
  ecc_point_add(group, result, p1, neg);
  ecc_point_free(neg);
  return 1;
}

// Signed-digit multiplication with h = 3k: after each doubling, a bit set in h but not in k adds
// the base, and the reverse subtracts it. For k = 3, h = 9 (1001b): q = P; i = 2 doubles to 2P; i
// = 1 doubles to 4P and, bit 1 of k alone being set, subtracts P, giving 3P.
int ecc_point_mul(const ECC_POINT* pt, const ECC_GROUP* group, ECC_POINT* result, const BIGNUM* k) {
  if (BN_is_zero(k) || BN_is_zero(pt->Z)) {
    setInfinity(result);
    return 1;
  }
  ECC_POINT* q = ecc_point_new();
  ECC_POINT* base = ecc_point_new();
  alg_detail::BnPtr h(BN_new());
  if (q && base && h) {
    ecc_point_copy(pt, base);  // result may be pt
    ecc_point_copy(pt, q);
    BN_lshift1(h.get(), k);
    BN_add(h.get(), h.get(), k);  // h = 3k
    // The top bit of h is taken by starting q at the base, and bit 0 is skipped because 3k and k
    // always share their lowest bit.
    for (int i = BN_num_bits(h.get()) - 2; i >= 1; --i) {
      ecc_point_double(q, group, q);
      const bool hi = BN_is_bit_set(h.get(), i), ki = BN_is_bit_set(k, i);
      if (hi && !ki) ecc_point_add(group, q, q, base);
      if (!hi && ki) ecc_point_sub(group, q, q, base);
    }
    ecc_point_copy(q, result);
  }
  ecc_point_free(q);
  ecc_point_free(base);
  return 1;
}

// Affine x = X / Z^2 and y = Y / Z^3. A Z of 0 has no inverse, so ecc_mod_div zeroes both and out
// becomes (0, 0, 1).
int ecc_point_to_affine(const BIGNUM* p, const ECC_POINT* in, ECC_POINT* out) {
  if (BN_is_one(in->Z)) return ecc_point_copy(in, out);
  BnCtxPtr ctx = newCtx();
  if (!ctx) return 1;
  CtxFrame f(ctx.get());
  BIGNUM *z2 = f.get(), *z3 = f.get(), *x = f.get(), *y = f.get();
  if (!y) return 1;
  modMul(z2, in->Z, in->Z, p, ctx.get());
  modMul(z3, z2, in->Z, p, ctx.get());
  ecc_mod_div(x, in->X, z2, p);
  ecc_mod_div(y, in->Y, z3, p);
  BN_copy(out->X, x);
  BN_copy(out->Y, y);
  BN_one(out->Z);
  return 1;
}

int ecc_mod_div(BIGNUM* result, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m) {
  BnCtxPtr ctx = newCtx();
  if (!ctx) return 0;
  CtxFrame f(ctx.get());
  BIGNUM* inv = f.get();
  // Returns 0 and zeroes result when b has no inverse modulo m or memory is short; 1 otherwise.
  if (!inv || !BN_mod_inverse(inv, b, m, ctx.get())) {
    BN_zero(result);
    return 0;
  }
  BN_mul(inv, a, inv, ctx.get());
  BN_nnmod(result, inv, m, ctx.get());
  return 1;
}

// The number is left-padded with zeros to width, and the count of significant bytes is returned:
// 0x01FF at width 4 writes 00 00 01 FF and returns 2; zero writes width zeros and returns 0.
int ecc_bn_to_bytes(uint8_t* out, int width, const BIGNUM* number) {
  const int len = BN_num_bytes(number);
  if (width < 0 || len > width || BN_is_negative(number)) return -1;
  BN_bn2binpad(number, out, width);
  return len;
}

ECC_GROUP* ecc_group_new() {
  auto* g = new (std::nothrow) ECC_GROUP{BN_new(), BN_new(), BN_new(), BN_new(), BN_new()};
  if (g && (!g->p || !g->a || !g->b || !g->n || !g->h)) {
    ecc_group_free(g);
    return nullptr;
  }
  return g;
}

void ecc_group_free(ECC_GROUP* group) {
  if (!group) return;
  // BN_free, not BN_clear_free: the group holds only public curve values.
  BN_free(group->p);
  BN_free(group->a);
  BN_free(group->b);
  BN_free(group->n);
  BN_free(group->h);
  delete group;
}

// Only p, a and b are set; n and h keep whatever they held.
int ecc_group_set_curve(ECC_GROUP* group, const BIGNUM* p, const BIGNUM* a, const BIGNUM* b) {
  BN_copy(group->p, p);
  BN_copy(group->a, a);
  BN_copy(group->b, b);
  return 1;
}

// ---- the process-wide SM2 curve ----------------------------------------------------------------

namespace {

// The recommended 256-bit curve of the SM2 standard.
const char kP[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFF";
const char kA[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF00000000FFFFFFFFFFFFFFFC";
const char kB[] = "28E9FA9E9D9F5E344D5A9E4BCF6509A7F39789F515AB8F92DDBCBD414D940E93";
const char kN[] = "FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123";
const char kGx[] = "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7";
const char kGy[] = "BC3736A2F4F6779C59BDCEE36B692153D0A9877CC62A474002DF32E52139F0A0";

struct GroupDelete {
  void operator()(ECC_GROUP* g) const { ecc_group_free(g); }
};
struct PointDelete {
  void operator()(ECC_POINT* p) const { ecc_point_free(p); }
};

struct Curve {
  std::unique_ptr<ECC_GROUP, GroupDelete> group;
  std::unique_ptr<ECC_POINT, PointDelete> g;
  std::unique_ptr<alg_detail::Sm2Engine> engine;
};

// Published once with release ordering and read with acquire, so a reader that sees the pointer
// sees a fully built curve.
std::atomic<const Curve*> gCurve{nullptr};
// Counts successful builds only; a build that throws does not count.
std::atomic<int> gBuilds{0};

// Passing the address of an existing BIGNUM makes BN_hex2bn parse into it instead of allocating;
// it returns the number of digits read, 0 on failure.
bool parseHex(BIGNUM* to, const char* text) {
  BIGNUM* b = to;
  return BN_hex2bn(&b, text) != 0;
}

// Builds the curve, or throws so that std::call_once lets a later call try again.
const Curve* buildCurve() {
  auto curve = std::make_unique<Curve>();
  curve->group.reset(ecc_group_new());
  curve->g.reset(ecc_point_new());
  if (!curve->group || !curve->g) throw std::bad_alloc();
  ECC_GROUP* grp = curve->group.get();
  ECC_POINT* g = curve->g.get();
  // BN_dec2bn writes into grp->h in the same way, in place.
  if (!parseHex(grp->p, kP) || !parseHex(grp->a, kA) || !parseHex(grp->b, kB) || !parseHex(grp->n, kN) ||
      !BN_dec2bn(&grp->h, "1") || !parseHex(g->X, kGx) || !parseHex(g->Y, kGy) || !BN_one(g->Z))
    throw std::bad_alloc();
  curve->engine = alg_detail::Sm2Engine::build(*grp, *g);
  if (!curve->engine) throw std::bad_alloc();
  gBuilds.fetch_add(1);
  return curve.release();  // kept until the process ends
}

std::once_flag gCurveOnce;

}  // namespace

int sm2_init_curve() {
  // Fast path: once the curve is published, no lock is taken.
  if (gCurve.load(std::memory_order_acquire)) return 0;
  try {
    // A throw from buildCurve leaves the once flag unset, so the next call builds again; until
    // then the result is 1.
    std::call_once(gCurveOnce, [] { gCurve.store(buildCurve(), std::memory_order_release); });
  } catch (...) {
    return 1;
  }
  return gCurve.load(std::memory_order_acquire) ? 0 : 1;
}

const ECC_GROUP* sm2_group() {
  const Curve* c = gCurve.load(std::memory_order_acquire);
  // Null until sm2_init_curve has returned 0.
  return c ? c->group.get() : nullptr;
}

const ECC_POINT* sm2_generator() {
  const Curve* c = gCurve.load(std::memory_order_acquire);
  return c ? c->g.get() : nullptr;
}

// Fixed for this curve; neither depends on the curve having been built.
int sm2_field_bits() { return 256; }
int sm2_hash_bits() { return 256; }

namespace alg_detail {
const Sm2Engine* sm2_engine() {
  const Curve* c = gCurve.load(std::memory_order_acquire);
  return c ? c->engine.get() : nullptr;
}
int sm2_curve_builds() { return gBuilds.load(); }
}  // namespace alg_detail
