// The software migration key pair against OpenSSL's SM2: a public key made here is the one
// OpenSSL derives from the same private key, published and random; refusals leave out unwritten.
#include "keysafe/migration_key.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "openssl_ref.h"

namespace {

using tcm::Bytes;

// Uppercase hex, so a mismatch in the EXPECT_EQs below prints readable keys.
std::string Hex(const Bytes& b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t v : b) {
    s += digits[v >> 4];
    s += digits[v & 15];
  }
  return s;
}

// Reads two digits at a time; an odd trailing digit is dropped, and std::stoul throws on a pair
// that is not hex.
Bytes FromHex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(static_cast<uint8_t>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return b;
}

// Empty on a refusal or on a room other than 65, so a failed computation never equals an expected
// key.
Bytes PublicOf(const Bytes& d) {
  Bytes pub(keysafe::kSm2PublicKeySize);
  size_t room = pub.size();
  if (keysafe::sm2_compute_public_key(d.data(), d.size(), pub.data(), &room) != 0 || room != pub.size()) return {};
  return pub;
}

// The published SM2 example key pair (private key and its public point on the SM2 curve).
TEST(MigrationKey, PublishedPrivateKeyGivesItsPublishedPublicKey) {
  const Bytes d = FromHex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
  const Bytes expected = FromHex(
      "04"
      "09F9DF311E5421A150DD7D161E4BC5C672179FAD1833FC076BB08FF356F35020"
      "CCEA490CE26775A52DC6EA718CC1AA600AED05FBF35E084A6632F6072DA9AD13");
  EXPECT_EQ(Hex(PublicOf(d)), Hex(expected));
  // The same private key given to OpenSSL as a reference that does not use this library's curve
  // code.
  const ref::Key key = ref::sm2FromPrivate(Hex(d));
  ASSERT_TRUE(key);
  EXPECT_EQ(Hex(ref::sm2Public(key.get())), Hex(expected)) << "OpenSSL agrees on the example";
}

TEST(MigrationKey, GeneratedPairsAreDistinctAndOpensslDerivesTheSamePublicKey) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    Bytes d(keysafe::kSm2PrivateKeySize), pub(keysafe::kSm2PublicKeySize);
    // Rooms larger than needed, to check that each call sets *room to exactly 32 and 65.
    size_t dRoom = d.size() + 3, pubRoom = pub.size() + 5;
    ASSERT_EQ(keysafe::sm2_gen_keypair(d.data(), &dRoom, pub.data(), &pubRoom), 0);
    EXPECT_EQ(dRoom, 32u);
    EXPECT_EQ(pubRoom, 65u);
    EXPECT_EQ(pub[0], 0x04);
    const ref::Key key = ref::sm2FromPrivate(Hex(d));
    ASSERT_TRUE(key);
    EXPECT_EQ(Hex(ref::sm2Public(key.get())), Hex(pub));
    // Eight draws from the random source are expected never to repeat.
    EXPECT_TRUE(seen.insert(Hex(d)).second) << "a fresh private key every time";
  }
}

// A private key of n + 1 is reduced to 1: its public key is the generator.
TEST(MigrationKey, PrivateKeyIsReducedModN) {
  const Bytes nPlusOne = FromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54124");
  const Bytes one = FromHex("0000000000000000000000000000000000000000000000000000000000000001");
  // A private key of 1 gives the generator itself; its X coordinate is checked against the
  // literal, and n + 1 must then give the same point.
  const Bytes g = PublicOf(one);
  ASSERT_EQ(g.size(), 65u);
  EXPECT_EQ(Hex(Bytes(g.begin() + 1, g.begin() + 33)), "32C4AE2C1F1981195F9904466A39C9948FE30BBFF2660BE1715A4589334C74C7");
  EXPECT_EQ(Hex(PublicOf(nPlusOne)), Hex(g));
}

TEST(MigrationKey, RefusalsWriteNothing) {
  // Zero and n both reduce to 0, so both are refused, like any key of the wrong length.
  const Bytes zero(32, 0), n = FromHex("FFFFFFFEFFFFFFFFFFFFFFFFFFFFFFFF7203DF6B21C6052B53BBF40939D54123");
  const Bytes d = FromHex("3945208F7B2144B13F36E38AC6D39F95889393692860B51A42FB81EF4DF7C5B8");
  struct Case {
    const char* what;
    Bytes key;
    size_t keyLength, room;
  } cases[] = {
      {"zero private key", zero, 32, 65},
      {"private key equal to n", n, 32, 65},
      {"private key of 31 bytes", d, 31, 65},
      {"private key of 33 bytes", Bytes(33, 1), 33, 65},
      {"room for 64 bytes", d, 32, 64},
  };
  for (const Case& c : cases) {
    // 70 bytes of 0xEE, more than the 65 a success writes, so any write, even one past the key,
    // would show.
    Bytes out(70, 0xEE);
    size_t room = c.room;
    EXPECT_EQ(keysafe::sm2_compute_public_key(c.key.data(), c.keyLength, out.data(), &room), 1) << c.what;
    // Each refusal also leaves room as it was given.
    EXPECT_EQ(room, c.room) << c.what;
    EXPECT_EQ(out, Bytes(70, 0xEE)) << c.what;
  }
  Bytes priv(32, 0xEE);
  // One byte short of the 32 a private key needs.
  size_t room = 31;
  EXPECT_EQ(keysafe::sm2_gen_private_key(priv.data(), &room), 1);
  EXPECT_EQ(room, 31u);
  EXPECT_EQ(priv, Bytes(32, 0xEE));
  // A null out is refused whatever room holds.
  EXPECT_EQ(keysafe::sm2_gen_private_key(nullptr, &room), 1);
}

}  // namespace
