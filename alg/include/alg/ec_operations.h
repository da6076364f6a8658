// Point arithmetic on a short Weierstrass curve y^2 = x^3 + ax + b over a prime field, in
// Jacobian coordinates (affine point = (X / Z^2, Y / Z^3); Z = 0 is the point at infinity,
// written as (1, 1, 0)), on OpenSSL big numbers; and the one process-wide SM2 curve.
//
// This is the general, reference arithmetic: any a, no precomputation. The SM2 routines run
// their scalar multiplications on a faster engine over the same numbers (Montgomery field
// arithmetic, a precomputed table of the generator) whose results are the same points.
#pragma once

#include <openssl/bn.h>

#include <cstddef>
#include <cstdint>

struct ECC_POINT {
  BIGNUM* X;
  BIGNUM* Y;
  BIGNUM* Z;
};

struct ECC_GROUP {
  BIGNUM* p;  // field prime
  BIGNUM* a;
  BIGNUM* b;  // carried, used by no formula
  BIGNUM* n;  // order of the generator
  BIGNUM* h;  // cofactor
};

// A new point (0, 0, 0), or null when memory is short. Free with ecc_point_free (null ignored).
ECC_POINT* ecc_point_new();
void ecc_point_free(ECC_POINT* point);
int ecc_point_set(ECC_POINT* point, const BIGNUM* x, const BIGNUM* y, const BIGNUM* z);
int ecc_point_get(const ECC_POINT* point, BIGNUM* x, BIGNUM* y, BIGNUM* z);
// The group's first three numbers: p, a, b.
int ecc_point_get(const ECC_GROUP* group, BIGNUM* p, BIGNUM* a, BIGNUM* b);
int ecc_point_copy(const ECC_POINT* src, ECC_POINT* dst);
bool ecc_point_is_infinity(const ECC_POINT* point);

// Arithmetic: every routine returns 1; result may be one of the inputs.
int ecc_point_double(const ECC_POINT* p, const ECC_GROUP* group, ECC_POINT* result);
int ecc_point_add(const ECC_GROUP* group, ECC_POINT* result, const ECC_POINT* p1, const ECC_POINT* p2);
int ecc_point_sub(const ECC_GROUP* group, ECC_POINT* result, const ECC_POINT* p1, const ECC_POINT* p2);
// result = [k]P, k >= 0 (signed binary method), left in Jacobian coordinates.
int ecc_point_mul(const ECC_POINT* p, const ECC_GROUP* group, ECC_POINT* result, const BIGNUM* k);
// output = the same point with Z = 1 (input and output may be one record). The point at
// infinity comes out as (0, 0, 1): test Z before converting.
int ecc_point_to_affine(const BIGNUM* p, const ECC_POINT* in, ECC_POINT* out);
// result = a * b^-1 mod m, non-negative; 0 when no context can be made or b has no inverse.
int ecc_mod_div(BIGNUM* result, const BIGNUM* a, const BIGNUM* b, const BIGNUM* m);
// The number big-endian, right-aligned in width bytes with zero bytes in front. Returns the
// number's own byte length, or -1 (nothing written) when it needs more than width bytes.
int ecc_bn_to_bytes(uint8_t* out, int width, const BIGNUM* number);

// A new group with all numbers zero (null when memory is short); ecc_group_free frees it.
ECC_GROUP* ecc_group_new();
void ecc_group_free(ECC_GROUP* group);
int ecc_group_set_curve(ECC_GROUP* group, const BIGNUM* p, const BIGNUM* a, const BIGNUM* b);

// Builds the process-wide SM2 curve once (also under concurrent first calls) and keeps it until
// the process ends. 0 when it is ready, 1 when it could not be built (a later call tries again).
int sm2_init_curve();
// The process-wide curve; null before a successful sm2_init_curve.
const ECC_GROUP* sm2_group();
const ECC_POINT* sm2_generator();
// Field and hash size in bits (256 for this curve, also before the set-up).
int sm2_field_bits();
int sm2_hash_bits();
