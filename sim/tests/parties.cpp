/*
 * Implements the outside parties on OpenSSL: SM3 digests, SMS4-CBC through EVP_sm4_cbc, and SM2
 * curve arithmetic. Small holders (Bn, Point, Ctx, Group) free each OpenSSL object when it leaves
 * scope. CertAuthority builds its asymmetric blob with sm2Encrypt from client.h, and wraps or
 * unwraps symmetric blobs with sm4Cbc under a zero IV. An ExchangeParty needs generate() before
 * agree(), because agree() reads its d, r and R; the static z() supplies the zOwn and zPeer hashes
 * that agree() takes.
 */
#include "parties.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <memory>

#include "client.h"

namespace simtest {
namespace {

// SM3 output is always 32 bytes, so the length written to n is not needed.
Bytes sm3Of(const Bytes& data) {
  Bytes out(32);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr);
  return out;
}

// A single SM3 block, with counter 1, already covers 16 bytes; the digest is cut to that length.
Bytes kdf16(const Bytes& z) {
  Bytes h = sm3Of(join({z, be32(1)}));
  h.resize(16);
  return h;
}

struct Bn {
  BIGNUM* p = BN_new();
  ~Bn() { BN_clear_free(p); }
};
struct Point {
  explicit Point(const EC_GROUP* g) : p(EC_POINT_new(g)) {}
  ~Point() { EC_POINT_free(p); }
  EC_POINT* p;
};
struct Ctx {
  BN_CTX* p = BN_CTX_new();
  ~Ctx() { BN_CTX_free(p); }
};
using Group = std::unique_ptr<EC_GROUP, decltype(&EC_GROUP_free)>;
Group sm2() { return Group(EC_GROUP_new_by_curve_name(NID_sm2), EC_GROUP_free); }

// BN_bn2binpad left-pads with zeros, so small values still fill 32 bytes.
Bytes bn32(const BIGNUM* b) {
  Bytes out(32);
  BN_bn2binpad(b, out.data(), 32);
  return out;
}

// x̄ = 2^127 + (x mod 2^127)
void reduce(const Bytes& point, BIGNUM* out) {
  // Byte 0 of the 65-byte uncompressed point is its prefix, so bytes 1..32 are x. Its low 127 bits
  // are kept and bit 127 is set: an x ending in 0x05 with high bits set gives 2^127 + 5.
  BN_bin2bn(point.data() + 1, 32, out);
  if (BN_num_bits(out) > 127) BN_mask_bits(out, 127);
  BN_set_bit(out, 127);
}

}  // namespace

Bytes sm4Cbc(bool encrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The buffer has one block of headroom because PKCS#7 padding on encryption can add up to 16
  // bytes. Any failure, such as bad padding on decryption, yields an empty result.
  Bytes out(in.size() + 16);
  int n = 0, m = 0;
  bool ok = EVP_CipherInit_ex(ctx, EVP_sm4_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(ctx, out.data(), &n, in.data(), int(in.size())) == 1 &&
            EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok ? size_t(n + m) : 0);
  return out;
}

Bytes CertAuthority::asymBlob(const Bytes& ekPub, const Bytes& key, const Bytes& boundTo) {
  return sm2Encrypt(ekPub, join({be32(12), be16(8), be16(16), key, sm3Of(boundTo)}));
}

Bytes CertAuthority::symBlob(const Bytes& key, const Bytes& plain) {
  Bytes c = sm4Cbc(true, key, Bytes(16, 0), plain);
  return join({be32(uint32_t(c.size())), c});
}

bool CertAuthority::openSymBlob(const Bytes& symKey, const Bytes& blob, Bytes& plain) {
  tcm::Reader kr(symKey), br(blob);
  uint32_t alg = 0, n = 0;
  uint16_t scheme = 0, size = 0;
  Bytes key;
  // The key structure must hold exactly a u32, two u16 fields, and a size of 16 followed by 16 key
  // bytes, with nothing left over.
  if (!kr.u32(alg) || !kr.u16(scheme) || !kr.u16(size) || !kr.bytes(key, size) || !kr.empty() || size != 16)
    return false;
  if (!br.u32(n) || n > br.remaining()) return false;
  // The last n bytes of the blob are decrypted. When n equals what follows the prefix, that is
  // exactly the ciphertext.
  plain = sm4Cbc(false, key, Bytes(16, 0), Bytes(blob.end() - long(n), blob.end()));
  return !plain.empty();
}

bool ExchangeParty::generate() {
  Group g = sm2();
  Ctx ctx;
  auto one = [&](Bytes& priv, Bytes& point) {
    Bn k;
    Point p(g.get());
    // A scalar is drawn in [0, order) and zero is rejected, so the scalar lies in [1, order). The
    // same steps make the permanent pair (d, pub) and the ephemeral pair (r, R).
    if (BN_rand_range(k.p, EC_GROUP_get0_order(g.get())) != 1 || BN_is_zero(k.p)) return false;
    if (EC_POINT_mul(g.get(), p.p, k.p, nullptr, nullptr, ctx.p) != 1) return false;
    priv = bn32(k.p);
    point.assign(65, 0);
    return EC_POINT_point2oct(g.get(), p.p, POINT_CONVERSION_UNCOMPRESSED, point.data(), 65, ctx.p) == 65;
  };
  return one(d, pub) && one(r, R);
}

Bytes ExchangeParty::z(const Bytes& id, const Bytes& pub65) {
  Group g = sm2();
  Ctx ctx;
  Bn a, b, gx, gy;
  EC_GROUP_get_curve(g.get(), nullptr, a.p, b.p, ctx.p);
  EC_POINT_get_affine_coordinates(g.get(), EC_GROUP_get0_generator(g.get()), gx.p, gy.p, ctx.p);
  // ENTL is the identity's length in bits, so a 16-byte ID gives 128.
  uint16_t entl = uint16_t(id.size() * 8);
  return sm3Of(
      join({be16(entl), id, bn32(a.p), bn32(b.p), bn32(gx.p), bn32(gy.p), Bytes(pub65.begin() + 1, pub65.end())}));
}

bool ExchangeParty::agree(bool initiator, const Bytes& peerPub, const Bytes& peerR, const Bytes& zOwn,
                          const Bytes& zPeer, Bytes& key, Bytes& sx, Bytes& sy) const {
  Group g = sm2();
  Ctx ctx;
  Bn xo, xp, t, dd, rr;
  Point pp(g.get()), pr(g.get()), sum(g.get()), u(g.get());
  if (EC_POINT_oct2point(g.get(), pp.p, peerPub.data(), peerPub.size(), ctx.p) != 1 ||
      EC_POINT_oct2point(g.get(), pr.p, peerR.data(), peerR.size(), ctx.p) != 1)
    return false;
  reduce(R, xo.p);
  reduce(peerR, xp.p);
  BN_bin2bn(d.data(), 32, dd.p);
  BN_bin2bn(r.data(), 32, rr.p);
  const BIGNUM* n = EC_GROUP_get0_order(g.get());
  // t = (d + x̄own·r) mod n, then U = t·(P_peer + x̄peer·R_peer). When both sides run this with
  // matching inputs they reach the same U.
  BN_mod_mul(t.p, xo.p, rr.p, n, ctx.p);
  BN_mod_add(t.p, t.p, dd.p, n, ctx.p);
  EC_POINT_mul(g.get(), sum.p, nullptr, pr.p, xp.p, ctx.p);
  EC_POINT_add(g.get(), sum.p, sum.p, pp.p, ctx.p);
  EC_POINT_mul(g.get(), u.p, nullptr, sum.p, t.p, ctx.p);
  Bytes uo(65);
  if (EC_POINT_point2oct(g.get(), u.p, POINT_CONVERSION_UNCOMPRESSED, uo.data(), 65, ctx.p) != 65) return false;
  Bytes xU(uo.begin() + 1, uo.begin() + 33), yU(uo.begin() + 33, uo.end());
  // A always means the initiator and B the responder, whichever side computes. This keeps the KDF
  // input and the confirmation hashes in the same order on both parties.
  const Bytes& zA = initiator ? zOwn : zPeer;
  const Bytes& zB = initiator ? zPeer : zOwn;
  const Bytes& rA = initiator ? R : peerR;
  const Bytes& rB = initiator ? peerR : R;
  key = kdf16(join({xU, yU, zA, zB}));
  Bytes inner = sm3Of(join({xU, zA, zB, Bytes(rA.begin() + 1, rA.end()), Bytes(rB.begin() + 1, rB.end())}));
  sx = sm3Of(join({Bytes{2}, yU, inner}));
  sy = sm3Of(join({Bytes{3}, yU, inner}));
  return true;
}

}  // namespace simtest
