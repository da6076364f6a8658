// SM2 user digest, encryption and signature verification.
#include "alg/sm2.h"

#include <climits>
#include <cstring>

#include "alg/random.h"
#include "alg/sm3.h"
#include "bn_util.h"
#include "sm2_engine.h"
#include "tcm/bytes.h"

using alg_detail::BnCtxPtr;
using alg_detail::CtxFrame;
using alg_detail::newCtx;

namespace {

// Each coordinate is 32 big-endian bytes, so a public key and the C1 part of a ciphertext are both
// 0x04 followed by 64 bytes of X and Y.
constexpr int kCoordinate = 32;
// A message whose KDF length does not fit the KDF's 32-bit signed count is refused.
constexpr size_t kMaxMessage = static_cast<size_t>(INT32_MAX);
// k = 0 or an all-zero KDF output starts over with a new k; a broken random source cannot keep
// the loop going for ever.
constexpr int kMaxAttempts = 64;

// Frees the point through ecc_point_free, so each early return in parsePublicKey and its callers
// releases it.
struct PointDelete {
  void operator()(ECC_POINT* p) const { ecc_point_free(p); }
};
using PointPtr = std::unique_ptr<ECC_POINT, PointDelete>;

// Both must exist: the engine does the scalar multiplications, and the group supplies the curve
// constants.
bool curveReady() { return sm2_group() != nullptr && alg_detail::sm2_engine() != nullptr; }

// The key's coordinates as the affine point (X, Y, 1) when it is 04 || X || Y of a curve point.
PointPtr parsePublicKey(const uint8_t* key, size_t length, BN_CTX* ctx) {
  // Only the uncompressed 0x04 form is accepted; any other length or prefix gives null before
  // anything is allocated.
  if (!key || length != SM2_PUBLIC_KEY_LENGTH || key[0] != 0x04) return nullptr;
  PointPtr pt(ecc_point_new());
  // With Z = 1 the point's X and Y are its affine coordinates.
  if (!pt || !BN_bin2bn(key + 1, kCoordinate, pt->X) || !BN_bin2bn(key + 1 + kCoordinate, kCoordinate, pt->Y) ||
      !BN_one(pt->Z))
    return nullptr;
  // onCurve also refuses coordinates that are negative or not below p, so unreduced key bytes are
  // rejected, not wrapped.
  if (!alg_detail::sm2_engine()->onCurve(pt->X, pt->Y, ctx)) return nullptr;
  return pt;
}

// A secret that wipes itself.
template <size_t N>
struct SecretBytes {
  uint8_t b[N];
  // Wipes the buffer on every exit path, including the breaks and continues in the encryption
  // loop.
  ~SecretBytes() { tcm::secureWipe(b, N); }
};

// ORs every byte with no early exit, so the time does not depend on where a non-zero byte sits; n
// = 0 gives true.
bool allZero(const uint8_t* p, size_t n) {
  uint8_t acc = 0;
  for (size_t i = 0; i < n; ++i) acc |= p[i];
  return acc == 0;
}

}  // namespace

int sm2_compute_z(const uint8_t* id, size_t idLength, const uint8_t* publicKey, size_t publicKeyLength,
                  uint8_t out[32]) {
  if (!publicKey || publicKeyLength != SM2_PUBLIC_KEY_LENGTH || !out) return 1;
  // An empty ID is allowed and may be null; any other ID needs a pointer.
  if (idLength > SM2_MAX_ID_LENGTH || (idLength > 0 && !id)) return 1;
  const ECC_GROUP* g = sm2_group();
  const ECC_POINT* gen = sm2_generator();
  if (!g || !gen) return 1;
  uint8_t fields[4][kCoordinate];
  if (ecc_bn_to_bytes(fields[0], kCoordinate, g->a) < 0 || ecc_bn_to_bytes(fields[1], kCoordinate, g->b) < 0 ||
      ecc_bn_to_bytes(fields[2], kCoordinate, gen->X) < 0 || ecc_bn_to_bytes(fields[3], kCoordinate, gen->Y) < 0)
    return 1;
  // ENTL is the ID length in bits as two big-endian bytes: idLength 16 gives 128 bits, which is 00
  // 80.
  uint8_t entl[2];
  const size_t bits = idLength * 8;
  entl[0] = static_cast<uint8_t>(bits >> 8);
  entl[1] = static_cast<uint8_t>(bits);
  SM3_CTX ctx;
  sm3_init(&ctx);
  sm3_update(&ctx, entl, sizeof entl);
  sm3_update(&ctx, id, idLength);
  // The four 32-byte fields a, b, xG and yG sit next to each other in memory, so one update hashes
  // all 128 bytes in that order.
  sm3_update(&ctx, &fields[0][0], sizeof fields);
  // Skips the 0x04 prefix and hashes X || Y.
  sm3_update(&ctx, publicKey + 1, 2 * kCoordinate);
  sm3_final(&ctx, out);
  return 0;
}

int sm2_digest_for_sign(const uint8_t* message, size_t messageLength, const uint8_t* id, size_t idLength,
                        const uint8_t* publicKey, size_t publicKeyLength, uint8_t* out, size_t* outLength) {
  if (!out || !outLength || (messageLength > 0 && !message)) return 1;
  const size_t hashBytes = static_cast<size_t>(sm2_hash_bits()) / 8;
  // *outLength is both the room given and, on success, the 32 bytes written.
  if (*outLength < hashBytes || hashBytes != 32) return 1;
  uint8_t z[32];
  // e = SM3(Z || M), where Z binds the signer's ID and key to the digest.
  if (sm2_compute_z(id, idLength, publicKey, publicKeyLength, z) != 0) return 1;
  SM3_CTX ctx;
  sm3_init(&ctx);
  sm3_update(&ctx, z, sizeof z);
  sm3_update(&ctx, message, messageLength);
  sm3_final(&ctx, out);
  *outLength = hashBytes;
  return 0;
}

int sm2_encrypt(const uint8_t* message, size_t messageLength, const uint8_t* publicKey, size_t publicKeyLength,
                uint8_t* out, size_t* capacity) {
  if (!message || messageLength == 0 || messageLength > kMaxMessage || !out || !capacity) return 1;
  // The ciphertext is the message length plus a fixed overhead for the 0x04 prefix, C1 and C3.
  if (*capacity < messageLength + SM2_CIPHERTEXT_OVERHEAD) return 1;
  if (!curveReady()) return 1;
  BnCtxPtr ctx = newCtx();
  if (!ctx) return 1;
  PointPtr pb = parsePublicKey(publicKey, publicKeyLength, ctx.get());
  if (!pb) return 1;
  if (sm2_encrypt_core(message, pb.get(), out, messageLength) != 0) return 1;
  *capacity = messageLength + SM2_CIPHERTEXT_OVERHEAD;
  return 0;
}

int sm2_encrypt_core(const uint8_t* message, const ECC_POINT* publicKey, uint8_t* out, size_t messageLength) {
  const alg_detail::Sm2Engine* engine = alg_detail::sm2_engine();
  if (!engine || messageLength > kMaxMessage) return 1;
  BnCtxPtr ctx = newCtx();
  if (!ctx) return 1;
  CtxFrame f(ctx.get());
  BIGNUM *k = f.get(), *x1 = f.get(), *y1 = f.get(), *x2 = f.get(), *y2 = f.get();
  if (!y2) return 1;
  BN_set_flags(k, BN_FLG_CONSTTIME);

  // Layout: 0x04 || C1 (64) || C2 (messageLength) || C3 (32). For 10 message bytes, C2 starts at
  // out + 65 and C3 at out + 75.
  uint8_t* c1 = out + 1;
  uint8_t* c2 = out + 1 + 2 * kCoordinate;
  uint8_t* c3 = c2 + messageLength;
  SecretBytes<32> random;
  SecretBytes<2 * kCoordinate> shared;  // x2 || y2
  int result = 1;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (seal_random_bits(random.b) != 0) break;
    // k is 32 random bytes reduced mod n; a zero result draws again.
    if (!BN_bin2bn(random.b, sizeof random.b, k) || !BN_nnmod(k, k, engine->order(), ctx.get())) break;
    if (BN_is_zero(k)) continue;
    // C1 = [k]G; (x2, y2) = [k]P_B (the cofactor is 1, so [h]P_B is P_B itself).
    if (!engine->mulGenerator(k, x1, y1, ctx.get())) break;
    if (!engine->mulPoint(k, publicKey->X, publicKey->Y, x2, y2, ctx.get())) break;  // infinity: fail
    if (ecc_bn_to_bytes(shared.b, kCoordinate, x2) < 0 || ecc_bn_to_bytes(shared.b + kCoordinate, kCoordinate, y2) < 0)
      break;
    // t = KDF(x2 || y2, m) straight into C2; all zero means start over with a new k.
    if (sm3_kdf(c2, static_cast<int32_t>(messageLength), shared.b, sizeof shared.b) != 0) break;
    // An all-zero keystream would leave M in clear, so a new k is drawn; after kMaxAttempts the
    // result stays 1.
    if (allZero(c2, messageLength)) continue;
    for (size_t i = 0; i < messageLength; ++i) c2[i] ^= message[i];
    // C3 = SM3(x2 || M || y2)
    SM3_CTX h;
    sm3_init(&h);
    sm3_update(&h, shared.b, kCoordinate);
    sm3_update(&h, message, messageLength);
    sm3_update(&h, shared.b + kCoordinate, kCoordinate);
    sm3_final(&h, c3);
    // C1 is written only once every step has succeeded.
    out[0] = 0x04;
    ecc_bn_to_bytes(c1, kCoordinate, x1);
    ecc_bn_to_bytes(c1 + kCoordinate, kCoordinate, y1);
    result = 0;
    break;
  }
  // Clears the secret scalar and the shared point before the frame gives the big numbers back to
  // the context.
  BN_clear(k);
  BN_clear(x2);
  BN_clear(y2);
  // On failure the whole output is wiped, so no part of C2 holding keystream is returned.
  if (result != 0) tcm::secureWipe(out, messageLength + SM2_CIPHERTEXT_OVERHEAD);
  return result;
}

int sm2_verify(const uint8_t* digest, size_t digestLength, const uint8_t* signature, size_t signatureLength,
               const uint8_t* publicKey, size_t publicKeyLength) {
  // The digest must be exactly the hash size, which is 32 bytes for SM3.
  if (!digest || digestLength != static_cast<size_t>(sm2_hash_bits()) / 8) return 1;
  if (!signature || signatureLength != SM2_SIGNATURE_LENGTH) return 1;
  if (!curveReady()) return 1;
  BnCtxPtr ctx = newCtx();
  if (!ctx) return 1;
  PointPtr pa = parsePublicKey(publicKey, publicKeyLength, ctx.get());
  if (!pa) return 1;
  return sm2_verify_core(pa.get(), digest, signature);
}

int sm2_verify_core(const ECC_POINT* publicKey, const uint8_t digest[32], const uint8_t signature[64]) {
  const alg_detail::Sm2Engine* engine = alg_detail::sm2_engine();
  if (!engine) return 1;
  BnCtxPtr ctx = newCtx();
  if (!ctx) return 1;
  CtxFrame f(ctx.get());
  BIGNUM *r = f.get(), *s = f.get(), *e = f.get(), *t = f.get(), *x1 = f.get();
  if (!x1) return 1;
  const BIGNUM* n = engine->order();
  if (!BN_bin2bn(signature, kCoordinate, r) || !BN_bin2bn(signature + kCoordinate, kCoordinate, s) ||
      !BN_bin2bn(digest, 32, e))
    return 1;
  // r, s in [1, n - 1]
  if (BN_is_zero(r) || BN_is_zero(s) || BN_cmp(r, n) >= 0 || BN_cmp(s, n) >= 0) return 1;
  // t = (r + s) mod n, not 0
  if (!BN_mod_add(t, r, s, n, ctx.get()) || BN_is_zero(t)) return 1;
  // (x1, y1) = [s]G + [t]P_A; infinity is invalid
  if (!engine->mulAdd(s, t, publicKey->X, publicKey->Y, x1, ctx.get())) return 1;
  // R = (e + x1) mod n must equal r
  if (!BN_mod_add(t, e, x1, n, ctx.get())) return 1;
  // Like the other routines, returns 0 for success (the signature matches) and 1 for any mismatch.
  return BN_cmp(t, r) == 0 ? 0 : 1;
}
