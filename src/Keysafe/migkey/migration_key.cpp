/*
 * Makes the migration key pair in software: a private scalar from the SEAL random source reduced
 * mod n, then its point [d]G in uncompressed form. Each function writes out and *room only after
 * every step has succeeded, so a refusal leaves both untouched; sm2_gen_keypair runs the two in
 * that order.
 */
#include "keysafe/migration_key.h"

#include <openssl/bn.h>

#include <memory>

#include "alg/ec_operations.h"
#include "alg/random.h"
#include "tcm/bytes.h"

namespace keysafe {
namespace {

// Deleters free every BIGNUM, context and point on each early return; BN_clear_free also zeroes
// the number, which may hold d.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct CtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
struct PointFree {
  void operator()(ECC_POINT* p) const { ecc_point_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Ctx = std::unique_ptr<BN_CTX, CtxFree>;
using Point = std::unique_ptr<ECC_POINT, PointFree>;

// Wipes a fixed buffer of random or secret bytes when it goes out of scope.
struct Wiped32 {
  uint8_t b[32] = {};
  ~Wiped32() { tcm::secureWipe(b, sizeof b); }
};

// d = bytes mod n; false when memory is short or the curve is missing.
bool ReduceModN(const uint8_t* bytes, BIGNUM* d) {
  const ECC_GROUP* group = sm2_group();
  Ctx ctx(BN_CTX_new());
  // Reads exactly 32 bytes as a big-endian number; BN_nnmod then gives 0 <= d < n, so n + 1
  // becomes 1.
  Bn raw(BN_bin2bn(bytes, 32, nullptr));
  return group && ctx && raw && BN_nnmod(d, raw.get(), group->n, ctx.get()) == 1;
}

}  // namespace

int sm2_gen_private_key(uint8_t* out, size_t* room) {
  if (!out || !room || *room < kSm2PrivateKeySize || sm2_init_curve() != 0) return 1;
  Bn d(BN_new());
  if (!d) return 1;
  do {
    // Declared inside the loop, so each rejected draw is wiped before the next one, and also on an
    // early return.
    Wiped32 random;
    if (seal_random_bits(random.b) != 0 || !ReduceModN(random.b, d.get())) return 1;
  } while (BN_is_zero(d.get()));
  if (ecc_bn_to_bytes(out, static_cast<int>(kSm2PrivateKeySize), d.get()) < 0) return 1;
  *room = kSm2PrivateKeySize;
  return 0;
}

int sm2_compute_public_key(const uint8_t* privateKey, size_t privateKeyLength, uint8_t* out, size_t* room) {
  if (!privateKey || privateKeyLength != kSm2PrivateKeySize || !out || !room || *room < kSm2PublicKeySize ||
      sm2_init_curve() != 0)
    return 1;
  Bn d(BN_new());
  Point p(ecc_point_new());
  // A key that reduces to 0, such as all zero bytes or n itself, is refused.
  if (!d || !p || !ReduceModN(privateKey, d.get()) || BN_is_zero(d.get())) return 1;
  const ECC_GROUP* group = sm2_group();
  // A result with a zero Z coordinate is refused before the point is turned affine in place.
  if (ecc_point_mul(sm2_generator(), group, p.get(), d.get()) != 1 || BN_is_zero(p->Z) ||
      ecc_point_to_affine(group->p, p.get(), p.get()) != 1)
    return 1;
  // Built in a local buffer and copied only at the end, so a failing conversion leaves out
  // unwritten.
  uint8_t encoded[kSm2PublicKeySize];
  encoded[0] = 0x04;
  if (ecc_bn_to_bytes(encoded + 1, 32, p->X) < 0 || ecc_bn_to_bytes(encoded + 33, 32, p->Y) < 0) return 1;
  for (size_t i = 0; i < kSm2PublicKeySize; ++i) out[i] = encoded[i];
  *room = kSm2PublicKeySize;
  return 0;
}

int sm2_gen_keypair(uint8_t* privateKey, size_t* privateRoom, uint8_t* publicKey, size_t* publicRoom) {
  if (sm2_gen_private_key(privateKey, privateRoom) != 0) return 1;
  // *privateRoom is 32 here, set by the call above.
  if (sm2_compute_public_key(privateKey, *privateRoom, publicKey, publicRoom) != 0) {
    tcm::secureWipe(privateKey, kSm2PrivateKeySize);
    return 1;
  }
  return 0;
}

}  // namespace keysafe
