// Scalar multiplication on the SM2 curve in Montgomery form (see sm2_engine.h).
#include "sm2_engine.h"

#include <cstdint>
#include <cstring>

#include "bn_util.h"
#include "tcm/bytes.h"

namespace alg_detail {

namespace {

constexpr int kWindowBits = 6;
constexpr int kDigits = 1 << (kWindowBits - 1);  // table holds d = 1..32 per window
constexpr int kWindows = (256 + kWindowBits - 1) / kWindowBits;  // 43 windows cover 258 bits
constexpr int kNafWidth = 5;
constexpr int kNafPoints = 1 << (kNafWidth - 2);  // P, 3P, ..., 15P

// A 256-bit scalar as four little-endian 64-bit limbs plus one for the NAF's carry.
struct Scalar {
  uint64_t limb[5] = {0, 0, 0, 0, 0};

  bool load(const BIGNUM* k) {
    uint8_t be[32];
    if (BN_is_negative(k) || BN_bn2binpad(k, be, 32) != 32) return false;
    for (int i = 0; i < 4; ++i) {
      uint64_t v = 0;
      for (int j = 0; j < 8; ++j) v = v << 8 | be[24 - 8 * i + j];  // limb i: bytes 24-8i .. 31-8i
      limb[i] = v;
    }
    tcm::secureWipe(be, sizeof be);
    return true;
  }
  ~Scalar() { tcm::secureWipe(limb, sizeof limb); }
  unsigned bits(int pos, int count) const {  // count <= 8
    unsigned v = 0;
    for (int i = count - 1; i >= 0; --i) {
      const int b = pos + i;
      v = v << 1 | (b < 320 ? static_cast<unsigned>(limb[b / 64] >> (b % 64)) & 1u : 0u);
    }
    return v;
  }
  bool isZero() const { return (limb[0] | limb[1] | limb[2] | limb[3] | limb[4]) == 0; }
  void shiftRight1() {
    for (int i = 0; i < 4; ++i) limb[i] = limb[i] >> 1 | limb[i + 1] << 63;
    limb[4] >>= 1;
  }
  void addSmall(int64_t d) {  // k += d, |d| < 2^63, result stays non-negative
    if (d >= 0) {
      uint64_t carry = static_cast<uint64_t>(d);
      for (int i = 0; i < 5 && carry; ++i) {
        limb[i] += carry;
        carry = limb[i] < carry ? 1 : 0;
      }
    } else {
      uint64_t borrow = static_cast<uint64_t>(-d);
      for (int i = 0; i < 5 && borrow; ++i) {
        const uint64_t before = limb[i];
        limb[i] -= borrow;
        borrow = before < borrow ? 1 : 0;
      }
    }
  }
};

// Signed base-64 digits: k = sum d_w 2^(6w), -31 <= d_w <= 32.
void combDigits(const Scalar& k, int digits[kWindows]) {
  int carry = 0;
  for (int w = 0; w < kWindows; ++w) {
    int v = static_cast<int>(k.bits(w * kWindowBits, kWindowBits)) + carry;
    carry = v > kDigits ? 1 : 0;
    digits[w] = v - (carry << kWindowBits);
  }
}

// Width-5 NAF: odd digits in [-15, 15], at most one non-zero in any 5 consecutive. Returns the
// number of digits.
int nafDigits(Scalar k, int8_t naf[260]) {
  int len = 0;
  while (!k.isZero()) {
    int d = 0;
    if (k.limb[0] & 1) {
      d = static_cast<int>(k.limb[0] & ((1u << kNafWidth) - 1));
      if (d >= (1 << (kNafWidth - 1))) d -= 1 << kNafWidth;
      k.addSmall(-d);
    }
    naf[len++] = static_cast<int8_t>(d);
    k.shiftRight1();
  }
  return len;
}

}  // namespace

struct Jac {
  BIGNUM* X;
  BIGNUM* Y;
  BIGNUM* Z;  // 0: the point at infinity
};

// Field and point operations in Montgomery form, with temporaries from one BN_CTX frame. Any
// failed big-number call (only allocation can fail) clears ok().
class FieldOps {
 public:
  FieldOps(const Sm2Engine& e, BN_CTX* ctx) : e_(e), ctx_(ctx), frame_(ctx) {
    for (auto& t : t_) t = frame_.get();
    ok_ = t_[kTemps - 1] != nullptr;
  }
  bool ok() const { return ok_; }

  BIGNUM* get() {
    BIGNUM* b = frame_.get();
    if (!b) ok_ = false;
    return b;
  }
  Jac newJac() { return Jac{get(), get(), get()}; }

  void mul(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) { ok_ &= BN_mod_mul_montgomery(r, a, b, e_.mont_, ctx_) == 1; }
  void sqr(BIGNUM* r, const BIGNUM* a) { mul(r, a, a); }
  void add(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) { ok_ &= BN_mod_add_quick(r, a, b, e_.p_) == 1; }
  void sub(BIGNUM* r, const BIGNUM* a, const BIGNUM* b) { ok_ &= BN_mod_sub_quick(r, a, b, e_.p_) == 1; }
  void twice(BIGNUM* r, const BIGNUM* a) { ok_ &= BN_mod_lshift1_quick(r, a, e_.p_) == 1; }
  void neg(BIGNUM* r, const BIGNUM* a) {
    if (BN_is_zero(a)) {
      BN_zero(r);
    } else {
      ok_ &= BN_sub(r, e_.p_, a) == 1;
    }
  }
  void toMont(BIGNUM* r, const BIGNUM* a) { ok_ &= BN_to_montgomery(r, a, e_.mont_, ctx_) == 1; }
  void fromMont(BIGNUM* r, const BIGNUM* a) { ok_ &= BN_from_montgomery(r, a, e_.mont_, ctx_) == 1; }
  void copy(BIGNUM* r, const BIGNUM* a) { ok_ &= BN_copy(r, a) != nullptr; }
  // r = a^-1 for a in Montgomery form, result in Montgomery form; false when a = 0.
  bool invert(BIGNUM* r, const BIGNUM* a) {
    fromMont(r, a);
    if (!ok_ || BN_is_zero(r)) return false;
    if (!BN_mod_inverse(r, r, e_.p_, ctx_)) return ok_ = false;
    toMont(r, r);
    return ok_;
  }

  void setInfinity(Jac& p) {
    ok_ &= BN_one(p.X) && BN_one(p.Y);
    BN_zero(p.Z);
  }
  void copy(Jac& r, const Jac& p) {
    copy(r.X, p.X);
    copy(r.Y, p.Y);
    copy(r.Z, p.Z);
  }

  // P = 2P for a = -3: delta = Z^2, gamma = Y^2, beta = X gamma, alpha = 3 (X - delta)(X + delta),
  // X3 = alpha^2 - 8 beta, Z3 = (Y + Z)^2 - gamma - delta, Y3 = alpha (4 beta - X3) - 8 gamma^2.
  void pointDouble(Jac& p) {
    if (BN_is_zero(p.Z)) return;
    if (BN_is_zero(p.Y)) return setInfinity(p);
    BIGNUM *delta = t_[0], *gamma = t_[1], *beta = t_[2], *alpha = t_[3], *a = t_[4], *b = t_[5];
    sqr(delta, p.Z);
    sqr(gamma, p.Y);
    mul(beta, p.X, gamma);
    sub(a, p.X, delta);
    add(b, p.X, delta);
    mul(alpha, a, b);
    twice(a, alpha);
    add(alpha, a, alpha);
    add(a, p.Y, p.Z);
    sqr(a, a);
    sub(a, a, gamma);
    sub(p.Z, a, delta);
    twice(beta, beta);
    twice(beta, beta);  // 4 beta
    twice(a, beta);     // 8 beta
    sqr(p.X, alpha);
    sub(p.X, p.X, a);
    sub(b, beta, p.X);
    mul(b, alpha, b);
    sqr(a, gamma);
    twice(a, a);
    twice(a, a);
    twice(a, a);  // 8 gamma^2
    sub(p.Y, b, a);
  }

  // P += (x, y) (affine, Montgomery form), negated when asked.
  void pointAddAffine(Jac& p, const BIGNUM* x, const BIGNUM* yIn, bool negate) {
    const BIGNUM* y = yIn;
    if (negate) {
      neg(t_[10], yIn);
      y = t_[10];
    }
    if (BN_is_zero(p.Z)) {
      copy(p.X, x);
      copy(p.Y, y);
      copy(p.Z, e_.oneM_);
      return;
    }
    BIGNUM *z1z1 = t_[0], *u2 = t_[1], *s2 = t_[2], *h = t_[3], *r = t_[4], *hh = t_[5], *i = t_[6],
           *j = t_[7], *v = t_[8], *a = t_[9];
    sqr(z1z1, p.Z);
    mul(u2, x, z1z1);
    mul(s2, p.Z, z1z1);
    mul(s2, y, s2);
    sub(h, u2, p.X);
    sub(r, s2, p.Y);
    if (BN_is_zero(h)) {
      if (BN_is_zero(r)) return pointDouble(p);
      return setInfinity(p);
    }
    twice(r, r);
    sqr(hh, h);
    twice(i, hh);
    twice(i, i);
    mul(j, h, i);
    mul(v, p.X, i);
    // Z3 = (Z1 + H)^2 - Z1Z1 - HH
    add(a, p.Z, h);
    sqr(a, a);
    sub(a, a, z1z1);
    sub(p.Z, a, hh);
    // X3 = r^2 - J - 2V
    sqr(a, r);
    sub(a, a, j);
    sub(a, a, v);
    sub(p.X, a, v);
    // Y3 = r (V - X3) - 2 Y1 J
    mul(j, p.Y, j);
    twice(j, j);
    sub(v, v, p.X);
    mul(v, r, v);
    sub(p.Y, v, j);
  }

  // P += Q (both Jacobian), Q negated when asked.
  void pointAdd(Jac& p, const Jac& q, bool negate) {
    if (BN_is_zero(q.Z)) return;
    const BIGNUM* qy = q.Y;
    if (negate) {
      neg(t_[12], q.Y);
      qy = t_[12];
    }
    if (BN_is_zero(p.Z)) {
      copy(p.X, q.X);
      copy(p.Y, qy);
      copy(p.Z, q.Z);
      return;
    }
    BIGNUM *z1z1 = t_[0], *z2z2 = t_[1], *u1 = t_[2], *u2 = t_[3], *s1 = t_[4], *s2 = t_[5], *h = t_[6],
           *r = t_[7], *i = t_[8], *j = t_[9], *v = t_[10], *a = t_[11];
    sqr(z1z1, p.Z);
    sqr(z2z2, q.Z);
    mul(u1, p.X, z2z2);
    mul(u2, q.X, z1z1);
    mul(s1, q.Z, z2z2);
    mul(s1, p.Y, s1);
    mul(s2, p.Z, z1z1);
    mul(s2, qy, s2);
    sub(h, u2, u1);
    sub(r, s2, s1);
    if (BN_is_zero(h)) {
      if (BN_is_zero(r)) return pointDouble(p);
      return setInfinity(p);
    }
    twice(r, r);
    twice(i, h);
    sqr(i, i);
    mul(j, h, i);
    mul(v, u1, i);
    // Z3 = ((Z1 + Z2)^2 - Z1Z1 - Z2Z2) H
    add(a, p.Z, q.Z);
    sqr(a, a);
    sub(a, a, z1z1);
    sub(a, a, z2z2);
    mul(p.Z, a, h);
    // X3 = r^2 - J - 2V
    sqr(a, r);
    sub(a, a, j);
    sub(a, a, v);
    sub(p.X, a, v);
    // Y3 = r (V - X3) - 2 S1 J
    mul(s1, s1, j);
    twice(s1, s1);
    sub(v, v, p.X);
    mul(v, r, v);
    sub(p.Y, v, s1);
  }

  // Affine coordinates in normal form; false for infinity.
  bool toAffine(const Jac& p, BIGNUM* x, BIGNUM* y) {
    if (!ok_ || BN_is_zero(p.Z)) return false;
    BIGNUM *inv = t_[0], *inv2 = t_[1];
    if (!invert(inv, p.Z)) return false;
    sqr(inv2, inv);
    mul(x, p.X, inv2);
    fromMont(x, x);
    if (y) {
      mul(inv2, inv2, inv);
      mul(y, p.Y, inv2);
      fromMont(y, y);
    }
    return ok_;
  }

  // R += [k]G from the table: one mixed addition per non-zero digit, no doublings.
  void addGeneratorMultiple(Jac& r, const Scalar& k) {
    int digits[kWindows];
    combDigits(k, digits);
    for (int w = 0; w < kWindows; ++w) {
      const int d = digits[w];
      if (d == 0) continue;
      const Sm2Engine::Affine& a = e_.table_[static_cast<size_t>(w * kDigits + (d < 0 ? -d : d) - 1)];
      pointAddAffine(r, a.x, a.y, d < 0);
    }
    tcm::secureWipe(digits, sizeof digits);
  }

  // R = [k]P by the width-5 NAF (R is overwritten).
  void mulNaf(Jac& r, const Scalar& k, const BIGNUM* pxM, const BIGNUM* pyM) {
    Jac odd[kNafPoints];
    for (auto& j : odd) j = newJac();
    Jac twoP = newJac();
    if (!ok_) return;
    copy(odd[0].X, pxM);
    copy(odd[0].Y, pyM);
    copy(odd[0].Z, e_.oneM_);
    copy(twoP, odd[0]);
    pointDouble(twoP);
    for (int i = 1; i < kNafPoints; ++i) {
      copy(odd[i], odd[i - 1]);
      pointAdd(odd[i], twoP, false);
    }
    int8_t naf[260];
    const int len = nafDigits(k, naf);
    setInfinity(r);
    for (int i = len - 1; i >= 0 && ok_; --i) {
      pointDouble(r);
      const int d = naf[i];
      if (d != 0) pointAdd(r, odd[(d < 0 ? -d : d) / 2], d < 0);
    }
    tcm::secureWipe(naf, sizeof naf);
  }

 private:
  static constexpr int kTemps = 13;
  const Sm2Engine& e_;
  BN_CTX* ctx_;
  CtxFrame frame_;
  BIGNUM* t_[kTemps];
  bool ok_ = false;
};

Sm2Engine::~Sm2Engine() {
  for (auto& a : table_) {
    BN_free(a.x);
    BN_free(a.y);
  }
  BN_free(p_);
  BN_free(n_);
  BN_free(aM_);
  BN_free(bM_);
  BN_free(oneM_);
  BN_MONT_CTX_free(mont_);
}

std::unique_ptr<Sm2Engine> Sm2Engine::build(const ECC_GROUP& group, const ECC_POINT& g) {
  std::unique_ptr<Sm2Engine> e(new Sm2Engine());
  BnCtxPtr ctx = newCtx();
  e->p_ = BN_dup(group.p);
  e->n_ = BN_dup(group.n);
  e->aM_ = BN_new();
  e->bM_ = BN_new();
  e->oneM_ = BN_new();
  e->mont_ = BN_MONT_CTX_new();
  if (!ctx || !e->p_ || !e->n_ || !e->aM_ || !e->bM_ || !e->oneM_ || !e->mont_) return nullptr;
  if (!BN_MONT_CTX_set(e->mont_, e->p_, ctx.get())) return nullptr;
  {
    BnPtr minus3 = newBn();
    if (!minus3 || !BN_sub(minus3.get(), group.p, group.a) || !BN_is_word(minus3.get(), 3)) return nullptr;
  }
  if (!BN_to_montgomery(e->aM_, group.a, e->mont_, ctx.get()) ||
      !BN_to_montgomery(e->bM_, group.b, e->mont_, ctx.get()) ||
      !BN_to_montgomery(e->oneM_, BN_value_one(), e->mont_, ctx.get()))
    return nullptr;

  // Every d * 2^(6w) * G in Jacobian form first, then all made affine with one inversion.
  const size_t count = static_cast<size_t>(kWindows) * kDigits;
  std::vector<BnPtr> jx(count), jy(count), jz(count), prefix(count);
  for (size_t i = 0; i < count; ++i) {
    jx[i] = newBn();
    jy[i] = newBn();
    jz[i] = newBn();
    prefix[i] = newBn();
    if (!jx[i] || !jy[i] || !jz[i] || !prefix[i]) return nullptr;
  }
  e->table_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Affine a{BN_new(), BN_new()};
    e->table_.push_back(a);
    if (!a.x || !a.y) return nullptr;
  }

  FieldOps f(*e, ctx.get());
  Jac base = f.newJac(), acc = f.newJac();
  if (!f.ok()) return nullptr;
  f.toMont(base.X, g.X);
  f.toMont(base.Y, g.Y);
  f.copy(base.Z, e->oneM_);
  for (int w = 0; w < kWindows && f.ok(); ++w) {
    f.copy(acc, base);
    for (int d = 1; d <= kDigits; ++d) {
      const size_t at = static_cast<size_t>(w * kDigits + d - 1);
      f.copy(jx[at].get(), acc.X);
      f.copy(jy[at].get(), acc.Y);
      f.copy(jz[at].get(), acc.Z);
      f.pointAdd(acc, base, false);
    }
    // acc = 33 * base here; the next base is 64 * base = 2 * (32 * base)
    const size_t last = static_cast<size_t>(w * kDigits + kDigits - 1);
    f.copy(base.X, jx[last].get());
    f.copy(base.Y, jy[last].get());
    f.copy(base.Z, jz[last].get());
    f.pointDouble(base);
  }
  // Batch inversion of all Z (none is zero: no d * 2^(6w) is a multiple of the prime order n).
  for (size_t i = 0; i < count; ++i) {
    if (i == 0) {
      f.copy(prefix[0].get(), jz[0].get());
    } else {
      f.mul(prefix[i].get(), prefix[i - 1].get(), jz[i].get());
    }
  }
  BIGNUM *inv = f.get(), *zinv = f.get(), *zinv2 = f.get();
  if (!f.ok() || !f.invert(inv, prefix[count - 1].get())) return nullptr;
  for (size_t i = count; i-- > 0;) {
    if (i > 0) {
      f.mul(zinv, inv, prefix[i - 1].get());
      f.mul(inv, inv, jz[i].get());
    } else {
      f.copy(zinv, inv);
    }
    f.sqr(zinv2, zinv);
    f.mul(e->table_[i].x, jx[i].get(), zinv2);
    f.mul(zinv2, zinv2, zinv);
    f.mul(e->table_[i].y, jy[i].get(), zinv2);
  }
  if (!f.ok()) return nullptr;
  return e;
}

bool Sm2Engine::mulGenerator(const BIGNUM* k, BIGNUM* x, BIGNUM* y, BN_CTX* ctx) const {
  Scalar s;
  if (!s.load(k)) return false;
  FieldOps f(*this, ctx);
  Jac r = f.newJac();
  if (!f.ok()) return false;
  f.setInfinity(r);
  f.addGeneratorMultiple(r, s);
  return f.toAffine(r, x, y);
}

bool Sm2Engine::mulPoint(const BIGNUM* k, const BIGNUM* px, const BIGNUM* py, BIGNUM* x, BIGNUM* y,
                         BN_CTX* ctx) const {
  Scalar s;
  if (!s.load(k)) return false;
  FieldOps f(*this, ctx);
  Jac r = f.newJac();
  BIGNUM *pxM = f.get(), *pyM = f.get();
  if (!f.ok()) return false;
  f.toMont(pxM, px);
  f.toMont(pyM, py);
  f.mulNaf(r, s, pxM, pyM);
  return f.toAffine(r, x, y);
}

bool Sm2Engine::mulAdd(const BIGNUM* s, const BIGNUM* t, const BIGNUM* px, const BIGNUM* py, BIGNUM* x,
                       BN_CTX* ctx) const {
  Scalar ss, ts;
  if (!ss.load(s) || !ts.load(t)) return false;
  FieldOps f(*this, ctx);
  Jac r = f.newJac();
  BIGNUM *pxM = f.get(), *pyM = f.get();
  if (!f.ok()) return false;
  f.toMont(pxM, px);
  f.toMont(pyM, py);
  f.mulNaf(r, ts, pxM, pyM);
  f.addGeneratorMultiple(r, ss);
  return f.toAffine(r, x, nullptr);
}

bool Sm2Engine::onCurve(const BIGNUM* x, const BIGNUM* y, BN_CTX* ctx) const {
  if (BN_is_negative(x) || BN_is_negative(y) || BN_cmp(x, p_) >= 0 || BN_cmp(y, p_) >= 0) return false;
  FieldOps f(*this, ctx);
  BIGNUM *xM = f.get(), *yM = f.get(), *lhs = f.get(), *rhs = f.get();
  if (!f.ok()) return false;
  f.toMont(xM, x);
  f.toMont(yM, y);
  f.sqr(lhs, yM);
  f.sqr(rhs, xM);
  f.add(rhs, rhs, aM_);
  f.mul(rhs, rhs, xM);
  f.add(rhs, rhs, bM_);
  return f.ok() && BN_cmp(lhs, rhs) == 0;
}

}  // namespace alg_detail
