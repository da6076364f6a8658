// SM2 user digest, verification and encryption: the standard's example, argument checks and a
// decryption of our ciphertexts by the standard's steps on the general arithmetic.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "alg/sm2.h"
#include "alg/sm3.h"
#include "vectors.h"

using alg_vectors::hex;

namespace {

// Lets Bn own a BIGNUM and release it with BN_free when the pointer leaves scope.
struct BnDel {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using Bn = std::unique_ptr<BIGNUM, BnDel>;
// Lets Pt own an ECC_POINT and release it with ecc_point_free.
struct PtDel {
  void operator()(ECC_POINT* p) const { ecc_point_free(p); }
};
using Pt = std::unique_ptr<ECC_POINT, PtDel>;

// The string's characters as bytes, with no terminating zero: "abc" gives 3 bytes.
tcm::Bytes bytes(const std::string& s) { return tcm::Bytes(s.begin(), s.end()); }

// Each test first initialises the curve, which sm2_group and sm2_generator are then read from; the
// fields hold the standard's example public key, signature, ID and message.
class Sm2 : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(sm2_init_curve(), 0); }

  // The capacity goes in as 32 and comes back as the length written; the checks are EXPECT, so a
  // failure is reported and the test continues with what e holds.
  tcm::Bytes digest(const tcm::Bytes& message, const tcm::Bytes& userId, const tcm::Bytes& key) {
    tcm::Bytes e(32);
    size_t len = e.size();
    EXPECT_EQ(sm2_digest_for_sign(message.data(), message.size(), userId.data(), userId.size(), key.data(), key.size(), e.data(), &len), 0);
    EXPECT_EQ(len, 32u);
    return e;
  }
  // A value as exactly 32 bytes, the width of the curve's coordinates and of r, s and n here.
  static tcm::Bytes coordinate(const BIGNUM* v) {
    tcm::Bytes b(32);
    ecc_bn_to_bytes(b.data(), 32, v);
    return b;
  }

  // The standard's decryption with the private key d, on the general arithmetic.
  tcm::Bytes decrypt(const tcm::Bytes& c, const BIGNUM* d) {
    const ECC_GROUP* grp = sm2_group();
    // Ciphertext layout: 1 + 32 + 32 bytes of C1, m bytes of C2, 32 bytes of C3, so m = size - 97
    // and c must be at least 97 bytes; 100 bytes give m = 3.
    const size_t m = c.size() - 97;
    Pt c1(ecc_point_new()), s(ecc_point_new());
    BN_bin2bn(c.data() + 1, 32, c1->X);
    BN_bin2bn(c.data() + 33, 32, c1->Y);
    // Z set to one so the X and Y just read are taken as the affine point C1.
    BN_one(c1->Z);
    // d times C1 equals k times the public key for the encryptor's k, giving the shared point (x2,
    // y2).
    ecc_point_mul(c1.get(), grp, s.get(), d);
    // Made affine before encoding, since the KDF and C3 use the affine x2 and y2.
    ecc_point_to_affine(grp->p, s.get(), s.get());
    tcm::Bytes xy = coordinate(s->X), y2 = coordinate(s->Y);
    xy.insert(xy.end(), y2.begin(), y2.end());
    tcm::Bytes t(m);
    // Key stream t = KDF(x2 || y2) as long as the message.
    sm3_kdf(t.data(), static_cast<int32_t>(m), xy.data(), xy.size());
    tcm::Bytes plain(m);
    // C2 begins after the 65 bytes of C1.
    for (size_t i = 0; i < m; ++i) plain[i] = c[65 + i] ^ t[i];
    // C3 = SM3(x2 || M || y2), compared with the last 32 bytes; a mismatch is reported but the
    // plaintext is still returned.
    tcm::Bytes h(xy.begin(), xy.begin() + 32);
    h.insert(h.end(), plain.begin(), plain.end());
    h.insert(h.end(), xy.begin() + 32, xy.end());
    tcm::Bytes c3(32);
    sm3_hash(h.data(), h.size(), c3.data());
    EXPECT_EQ(c3, tcm::Bytes(c.end() - 32, c.end())) << "C3";
    return plain;
  }

  const tcm::Bytes pub = hex(alg_vectors::kSm2ExamplePublic);
  const tcm::Bytes sig = hex(alg_vectors::kSm2ExampleSignature);
  const tcm::Bytes id = bytes(alg_vectors::kSm2ExampleId);
  const tcm::Bytes msg = bytes(alg_vectors::kSm2ExampleMessage);
};

}  // namespace

TEST_F(Sm2, StandardExampleVerifiesAndAnyChangeBreaksIt) {
  const tcm::Bytes e = digest(msg, id, pub);
  EXPECT_EQ(sm2_verify(e.data(), e.size(), sig.data(), sig.size(), pub.data(), pub.size()), 0);
  // One bit flipped in the first and in the last byte of e.
  for (size_t at : {0u, 31u}) {
    tcm::Bytes bad = e;
    bad[at] ^= 1;
    EXPECT_EQ(sm2_verify(bad.data(), 32, sig.data(), 64, pub.data(), 65), 1);
  }
  // The top bit flipped in the first and last bytes of r and of s.
  for (size_t at : {0u, 31u, 32u, 63u}) {
    tcm::Bytes bad = sig;
    bad[at] ^= 0x80;
    EXPECT_EQ(sm2_verify(e.data(), 32, bad.data(), 64, pub.data(), 65), 1) << at;
  }
  const tcm::Bytes otherMsg = bytes("message digesT");
  // Another message gives another e, which the example signature must not verify.
  const tcm::Bytes e2 = digest(otherMsg, id, pub);
  EXPECT_EQ(sm2_verify(e2.data(), 32, sig.data(), 64, pub.data(), 65), 1);
}

TEST_F(Sm2, OutOfRangeSignatureValuesAreInvalid) {
  const tcm::Bytes e = digest(msg, id, pub);
  const tcm::Bytes zero(32, 0);
  const tcm::Bytes n = coordinate(sm2_group()->n);
  const tcm::Bytes r(sig.begin(), sig.begin() + 32), s(sig.begin() + 32, sig.end());
  Bn rBn(BN_bin2bn(r.data(), 32, nullptr));
  Bn negR(BN_new());
  // negR = n - r, so r + s = n and t = (r + s) mod n is zero, which verification refuses.
  BN_sub(negR.get(), sm2_group()->n, rBn.get());  // r + s = n
  const tcm::Bytes ones(32, 0xff);
  // For r and for s in turn: zero, n itself and all ones (above n), then the s that makes t zero.
  const tcm::Bytes cases[][2] = {
      {zero, s}, {r, zero}, {n, s}, {r, n}, {ones, s}, {r, ones}, {r, coordinate(negR.get())}};
  for (const auto& c : cases) {
    tcm::Bytes bad = c[0];
    bad.insert(bad.end(), c[1].begin(), c[1].end());
    EXPECT_EQ(sm2_verify(e.data(), 32, bad.data(), 64, pub.data(), 65), 1);
  }
}

// r and s are taken only below the order n. A signature whose r and s are small enough that
// r + n and s + n still fit 32 bytes: (r, s) verifies, and its aliases modulo n, which the later
// arithmetic would accept for s, are refused.
TEST_F(Sm2, AliasesModuloTheOrderAreRefused) {
  const tcm::Bytes e = hex(alg_vectors::kSm2SmallDigest), key = hex(alg_vectors::kSm2SmallPublic);
  const tcm::Bytes r = hex(alg_vectors::kSm2SmallR), s = hex(alg_vectors::kSm2SmallS);
  // Adds n and checks the sum still fits 32 bytes, which the small vectors allow.
  auto plusOrder = [](const tcm::Bytes& v) {
    Bn sum(BN_bin2bn(v.data(), 32, nullptr));
    EXPECT_TRUE(BN_add(sum.get(), sum.get(), sm2_group()->n));
    EXPECT_LE(BN_num_bytes(sum.get()), 32);
    return coordinate(sum.get());
  };
  const tcm::Bytes rn = plusOrder(r), sn = plusOrder(s);
  const struct {
    const char* what;
    tcm::Bytes r, s;
    int result;
  } cases[] = {
      {"r, s", r, s, 0},
      {"r, s + n", r, sn, 1},
      {"r + n, s", rn, s, 1},
      {"r + n, s + n", rn, sn, 1},
  };
  for (const auto& c : cases) {
    tcm::Bytes rs = c.r;
    rs.insert(rs.end(), c.s.begin(), c.s.end());
    EXPECT_EQ(sm2_verify(e.data(), 32, rs.data(), 64, key.data(), 65), c.result) << c.what;
  }
}

TEST_F(Sm2, MalformedArgumentsAreRefused) {
  const tcm::Bytes e = digest(msg, id, pub);
  // Digest lengths 31 and 33, signature lengths 63 and 65, a 64-byte key without its prefix byte,
  // then each pointer null.
  EXPECT_EQ(sm2_verify(e.data(), 31, sig.data(), 64, pub.data(), 65), 1);
  tcm::Bytes e33 = e;  // the digest that verifies, and one byte more
  e33.push_back(0);
  EXPECT_EQ(sm2_verify(e33.data(), 33, sig.data(), 64, pub.data(), 65), 1);
  EXPECT_EQ(sm2_verify(e.data(), 32, sig.data(), 63, pub.data(), 65), 1);
  tcm::Bytes sig65 = sig;  // the signature that verifies, and one byte more
  sig65.push_back(0);
  EXPECT_EQ(sm2_verify(e.data(), 32, sig65.data(), 65, pub.data(), 65), 1);
  EXPECT_EQ(sm2_verify(e.data(), 32, sig.data(), 64, pub.data() + 1, 64), 1);
  EXPECT_EQ(sm2_verify(nullptr, 32, sig.data(), 64, pub.data(), 65), 1);
  EXPECT_EQ(sm2_verify(e.data(), 32, nullptr, 64, pub.data(), 65), 1);
  EXPECT_EQ(sm2_verify(e.data(), 32, sig.data(), 64, nullptr, 65), 1);
  // With 65 bytes, prefixes 02, 03 and 00 are refused by verification and by encryption alike.
  for (uint8_t prefix : {0x02, 0x03, 0x00}) {
    tcm::Bytes k = pub;
    k[0] = prefix;
    EXPECT_EQ(sm2_verify(e.data(), 32, sig.data(), 64, k.data(), 65), 1);
    tcm::Bytes out(200);
    size_t cap = out.size();
    EXPECT_EQ(sm2_encrypt(msg.data(), msg.size(), k.data(), 65, out.data(), &cap), 1);
  }
  // A key that is not a point of the curve is refused by both.
  tcm::Bytes offCurve = pub;
  offCurve[64] ^= 1;
  EXPECT_EQ(sm2_verify(e.data(), 32, sig.data(), 64, offCurve.data(), 65), 1);
  tcm::Bytes out(200);
  size_t cap = out.size();
  EXPECT_EQ(sm2_encrypt(msg.data(), msg.size(), offCurve.data(), 65, out.data(), &cap), 1);
}

TEST_F(Sm2, UserDigestLayoutAndIdLimits) {
  // Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA), built here field by field.
  const ECC_GROUP* g = sm2_group();
  const ECC_POINT* gen = sm2_generator();
  auto expectedZ = [&](const tcm::Bytes& userId) {
    tcm::Writer w;
    // ENTL is the ID length in bits as two bytes: 16 bytes give 128, written 00 80.
    w.u16(static_cast<uint16_t>(userId.size() * 8)).bytes(userId);
    for (const BIGNUM* v : {g->a, g->b, gen->X, gen->Y}) w.bytes(coordinate(v));
    // The public key without its 04 byte: xA || yA.
    w.bytes(pub.data() + 1, 64);
    tcm::Bytes z(32);
    sm3_hash(w.data().data(), w.size(), z.data());
    return z;
  };
  uint8_t z[32];
  // A null ID of length 0 is accepted and hashed with ENTL 0.
  ASSERT_EQ(sm2_compute_z(nullptr, 0, pub.data(), 65, z), 0);
  EXPECT_EQ(tcm::Bytes(z, z + 32), expectedZ({}));
  ASSERT_EQ(sm2_compute_z(id.data(), 16, pub.data(), 65, z), 0);  // ENTL 00 80
  EXPECT_EQ(tcm::Bytes(z, z + 32), expectedZ(id));

  const tcm::Bytes longest(SM2_MAX_ID_LENGTH, 'x'), tooLong(SM2_MAX_ID_LENGTH + 1, 'x');
  ASSERT_EQ(sm2_compute_z(longest.data(), longest.size(), pub.data(), 65, z), 0);
  EXPECT_EQ(tcm::Bytes(z, z + 32), expectedZ(longest));
  EXPECT_EQ(sm2_compute_z(tooLong.data(), tooLong.size(), pub.data(), 65, z), 1);
  // 8192 bytes are 65536 bits, which is 0 in sixteen bits.
  const tcm::Bytes huge(8192, 'x');  // 65536 bits would wrap ENTL to 0
  EXPECT_EQ(sm2_compute_z(huge.data(), huge.size(), pub.data(), 65, z), 1);

  // Any 65 bytes are a key for Z; other lengths are not.
  tcm::Bytes any = pub;
  // Z needs only 65 bytes; the prefix byte is not checked, and the 64 bytes after it are hashed.
  any[0] = 0x02;
  EXPECT_EQ(sm2_compute_z(id.data(), id.size(), any.data(), 65, z), 0);
  EXPECT_EQ(sm2_compute_z(id.data(), id.size(), pub.data(), 64, z), 1);
  tcm::Bytes e(32);
  // Room for 31 bytes, less than the 32-byte digest, is refused.
  size_t small = 31;
  EXPECT_EQ(sm2_digest_for_sign(msg.data(), msg.size(), id.data(), id.size(), pub.data(), 65, e.data(), &small), 1);
}

TEST_F(Sm2, EncryptionDecryptsByTheStandardSteps) {
  Bn d;
  {
    // BN_hex2bn allocates the BIGNUM into b, which Bn then owns.
    BIGNUM* b = nullptr;
    BN_hex2bn(&b, alg_vectors::kSm2ExamplePrivate);
    d.reset(b);
  }
  // Lengths around 32, the SM3 output size the KDF works in, so 31, 32 and 33 end inside, at and
  // past a KDF block.
  for (size_t m : {1u, 2u, 31u, 32u, 33u, 100u}) {
    tcm::Bytes plain(m);
    for (size_t i = 0; i < m; ++i) plain[i] = static_cast<uint8_t>(i * 7 + m);
    // Exactly m + 97 bytes of room; cap goes in as the room and comes back as the length written.
    tcm::Bytes out(m + 97);
    size_t cap = out.size();
    ASSERT_EQ(sm2_encrypt(plain.data(), m, pub.data(), pub.size(), out.data(), &cap), 0);
    EXPECT_EQ(cap, m + 97);
    EXPECT_EQ(out[0], 0x04);
    EXPECT_EQ(decrypt(out, d.get()), plain) << m;
  }
  // Two encryptions of one message differ (fresh k).
  tcm::Bytes a(msg.size() + 97), b(msg.size() + 97);
  size_t ca = a.size(), cb = b.size();
  sm2_encrypt(msg.data(), msg.size(), pub.data(), 65, a.data(), &ca);
  sm2_encrypt(msg.data(), msg.size(), pub.data(), 65, b.data(), &cb);
  // Each encryption draws its own k, so C1 and the key stream differ.
  EXPECT_NE(a, b);
}

TEST_F(Sm2, EncryptionRefusesShortRoomAndEmptyMessages) {
  // Room for m + 96 bytes, one short: refused, with no byte written and cap left as it was.
  tcm::Bytes out(1 + 96, 0xAA);
  size_t cap = out.size();  // m + 96
  EXPECT_EQ(sm2_encrypt(msg.data(), 1, pub.data(), 65, out.data(), &cap), 1);
  EXPECT_EQ(out, tcm::Bytes(97, 0xAA));
  EXPECT_EQ(cap, 97u);
  tcm::Bytes big(200);
  cap = big.size();
  // An empty message is refused even with ample room, as are a null message, a 64-byte key, a null
  // output and a null length.
  EXPECT_EQ(sm2_encrypt(msg.data(), 0, pub.data(), 65, big.data(), &cap), 1);
  EXPECT_EQ(sm2_encrypt(nullptr, 5, pub.data(), 65, big.data(), &cap), 1);
  EXPECT_EQ(sm2_encrypt(msg.data(), 5, pub.data(), 64, big.data(), &cap), 1);
  EXPECT_EQ(sm2_encrypt(msg.data(), 5, pub.data(), 65, nullptr, &cap), 1);
  EXPECT_EQ(sm2_encrypt(msg.data(), 5, pub.data(), 65, big.data(), nullptr), 1);
}
