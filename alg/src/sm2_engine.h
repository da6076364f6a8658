// The scalar multiplications under the SM2 routines: Montgomery field arithmetic over the
// curve's prime (OpenSSL's BN_mod_mul_montgomery), formulas for a = -3, a precomputed table of
// the generator's multiples for [k]G, and a width-5 NAF for [k]P. Every result is the same
// affine point the general arithmetic of ec_operations gives; only the work differs.
#pragma once

#include <openssl/bn.h>

#include <memory>
#include <vector>

#include "alg/ec_operations.h"

namespace alg_detail {

class Sm2Engine {
 public:
  // Null when memory is short or the curve's a is not p - 3.
  static std::unique_ptr<Sm2Engine> build(const ECC_GROUP& group, const ECC_POINT& g);
  ~Sm2Engine();
  Sm2Engine(const Sm2Engine&) = delete;
  Sm2Engine& operator=(const Sm2Engine&) = delete;

  // Affine (x, y) of [k]G for 0 <= k < n; false for the point at infinity (k = 0) or no memory.
  bool mulGenerator(const BIGNUM* k, BIGNUM* x, BIGNUM* y, BN_CTX* ctx) const;
  // Affine (x, y) of [k]P for an affine P on the curve; false for infinity or no memory.
  bool mulPoint(const BIGNUM* k, const BIGNUM* px, const BIGNUM* py, BIGNUM* x, BIGNUM* y, BN_CTX* ctx) const;
  // Affine x of [s]G + [t]P; false for infinity or no memory.
  bool mulAdd(const BIGNUM* s, const BIGNUM* t, const BIGNUM* px, const BIGNUM* py, BIGNUM* x, BN_CTX* ctx) const;
  // 0 <= x, y < p and y^2 = x^3 + ax + b.
  bool onCurve(const BIGNUM* x, const BIGNUM* y, BN_CTX* ctx) const;

  const BIGNUM* order() const { return n_; }
  const BIGNUM* prime() const { return p_; }

  struct Affine {
    BIGNUM* x;
    BIGNUM* y;
  };

 private:
  Sm2Engine() = default;
  friend class FieldOps;

  BIGNUM* p_ = nullptr;
  BIGNUM* n_ = nullptr;
  BIGNUM* aM_ = nullptr;  // a, b and 1 in Montgomery form
  BIGNUM* bM_ = nullptr;
  BIGNUM* oneM_ = nullptr;
  BN_MONT_CTX* mont_ = nullptr;
  // table_[w * kDigits + (d - 1)] = d * 2^(6w) * G, affine in Montgomery form, d = 1..32
  std::vector<Affine> table_;
};

// The engine of the process-wide curve (null before sm2_init_curve succeeded).
const Sm2Engine* sm2_engine();
// How many times the process-wide curve was built (tests: exactly once).
int sm2_curve_builds();

}  // namespace alg_detail
