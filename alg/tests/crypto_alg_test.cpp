// CCryptoAlg on Windows: results in COM task memory, failures leave nothing allocated.
#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alg/crypto_alg.h"
#include "alg/random.h"
#include "alg/sm2.h"
#include "alg/sm3.h"
#include "vectors.h"

using alg_vectors::hex;

namespace {
// Frees task memory handed out by CCryptoAlg.
struct TaskBuffer {
  // Filled by CCryptoAlg through &p and &n. It stays nullptr when a call is refused.
  uint8_t* p = nullptr;
  uint32_t n = 0;
  // CoTaskMemFree ignores nullptr, so buffers from refused calls need no special case.
  ~TaskBuffer() { CoTaskMemFree(p); }
  tcm::Bytes bytes() const { return tcm::Bytes(p, p + n); }
};
tcm::Bytes text(const std::string& s) { return tcm::Bytes(s.begin(), s.end()); }

const tcm::Bytes kPub = hex(alg_vectors::kSm2ExamplePublic);
}  // namespace

TEST(CryptoAlg, HashHmacKdf) {
  CCryptoAlg alg;
  uint8_t out[32];
  // Hash returns 0 on success. The expected value is the digest of the three bytes "abc".
  EXPECT_EQ(alg.Hash(out, reinterpret_cast<const uint8_t*>("abc"), 3), 0u);
  EXPECT_EQ(tcm::toHex(out, 32), alg_vectors::kSm3Abc);
  const tcm::Bytes msg = text(alg_vectors::kHmacFoxMessage), key = text(alg_vectors::kHmacFoxKey);
  EXPECT_EQ(alg.Hmac(out, msg.data(), uint32_t(msg.size()), key.data(), uint32_t(key.size())), 0u);
  EXPECT_EQ(tcm::toHex(out, 32), alg_vectors::kHmacFox);
  tcm::Bytes z(64), k(50);
  for (int i = 0; i < 64; ++i) z[i] = static_cast<uint8_t>(i);
  // Derives 50 bytes from a 64-byte input whose bytes are 0, 1, 2 and so on up to 63.
  EXPECT_EQ(alg.Kdf(k.data(), z.data(), 64, 50), 0u);
  EXPECT_EQ(tcm::toHex(k), alg_vectors::kKdf50);
  // A negative output length is refused with status 1.
  EXPECT_EQ(alg.Kdf(k.data(), z.data(), 64, -1), 1u);
}

TEST(CryptoAlg, Sm2DigestAndVerifyTheStandardExample) {
  CCryptoAlg alg;
  const tcm::Bytes id = text(alg_vectors::kSm2ExampleId), msg = text(alg_vectors::kSm2ExampleMessage);
  TaskBuffer e;
  ASSERT_EQ(alg.Sm2Digest(msg.data(), uint32_t(msg.size()), id.data(), uint32_t(id.size()), kPub.data(), 65, &e.p, &e.n), 0u);
  ASSERT_EQ(e.n, 32u);
  const tcm::Bytes sig = hex(alg_vectors::kSm2ExampleSignature);
  EXPECT_EQ(alg.Sm2Verify(e.p, 32, sig.data(), 64, kPub.data(), 65), 0u);
  tcm::Bytes bad = sig;
  bad[5] ^= 1;
  EXPECT_EQ(alg.Sm2Verify(e.p, 32, bad.data(), 64, kPub.data(), 65), 1u);

  TaskBuffer none;
  // A public-key length of 64 instead of 65 is refused, and both outputs are left as nullptr and
  // 0.
  EXPECT_EQ(alg.Sm2Digest(msg.data(), uint32_t(msg.size()), id.data(), uint32_t(id.size()), kPub.data(), 64, &none.p, &none.n), 1u);
  EXPECT_EQ(none.p, nullptr);
  EXPECT_EQ(none.n, 0u);
}

TEST(CryptoAlg, Sm2EncryptLengthsAndRefusals) {
  CCryptoAlg alg;
  const tcm::Bytes msg(10, 0x5a);
  TaskBuffer c;
  ASSERT_EQ(alg.Sm2Encrypt(kPub.data(), 65, msg.data(), 10, &c.p, &c.n), 0u);
  // 107 = 65-byte uncompressed point + 10 message bytes + 32 hash bytes. The first byte is the
  // 0x04 prefix of the point.
  EXPECT_EQ(c.n, 107u);
  EXPECT_EQ(c.p[0], 0x04);
  TaskBuffer none;
  // The same 64 bytes without the 0x04 prefix are refused.
  EXPECT_EQ(alg.Sm2Encrypt(kPub.data() + 1, 64, msg.data(), 10, &none.p, &none.n), 1u);
  EXPECT_EQ(none.p, nullptr);
  // An empty message is refused.
  EXPECT_EQ(alg.Sm2Encrypt(kPub.data(), 65, msg.data(), 0, &none.p, &none.n), 1u);
  EXPECT_EQ(none.p, nullptr);
}

TEST(CryptoAlg, Sms4RoundTripAndRefusals) {
  CCryptoAlg alg;
  const tcm::Bytes key = hex(alg_vectors::kSm4Key), iv(16, 7);
  tcm::Bytes data(32);
  for (int i = 0; i < 32; ++i) data[i] = static_cast<uint8_t>(i);
  TaskBuffer c;
  ASSERT_EQ(alg.Sms4Encrypt(key.data(), iv.data(), data.data(), 32, &c.p, &c.n), 0u);
  // 32 bytes of input gain a full 16-byte padding block, giving 48.
  EXPECT_EQ(c.n, 48u);
  TaskBuffer p;
  ASSERT_EQ(alg.Sms4Decrypt(key.data(), iv.data(), c.p, c.n, &p.p, &p.n), 0u);
  EXPECT_EQ(p.bytes(), data);

  TaskBuffer none;
  // A ciphertext length of 20 is not a whole number of blocks, so decryption is refused before any
  // output is allocated.
  EXPECT_EQ(alg.Sms4Decrypt(key.data(), iv.data(), c.p, 20, &none.p, &none.n), CCryptoAlg::kSms4Failure);
  EXPECT_EQ(none.p, nullptr);
  tcm::Bytes wrongKey = key;
  wrongKey[0] ^= 1;  // garbage padding (with overwhelming likelihood) is refused
  EXPECT_EQ(alg.Sms4Decrypt(wrongKey.data(), iv.data(), c.p, c.n, &none.p, &none.n), CCryptoAlg::kSms4Failure);
  EXPECT_EQ(none.p, nullptr);
  // A zero-length plaintext is refused.
  EXPECT_EQ(alg.Sms4Encrypt(key.data(), iv.data(), data.data(), 0, &none.p, &none.n), CCryptoAlg::kSms4Failure);
  EXPECT_EQ(none.p, nullptr);
}

TEST(CryptoAlg, GenerateRandomSizes) {
  CCryptoAlg alg;
  uint8_t out[40];
  std::memset(out, 0xAA, sizeof out);
  // The size is in bits: 256 bits fill exactly 32 bytes, and out[32] must stay at its 0xAA marker.
  ASSERT_EQ(alg.GenerateRandom(256, out), 0u);
  EXPECT_EQ(out[32], 0xAA);
  uint8_t other[32];
  ASSERT_EQ(alg.GenerateRandom(256, other), 0u);
  EXPECT_NE(0, std::memcmp(out, other, 32));
  std::memset(out, 0xAA, sizeof out);
  // Zero bits succeed. Then 8 bits write only out[0], leaving out[1] at its marker.
  ASSERT_EQ(alg.GenerateRandom(0, out), 0u);
  ASSERT_EQ(alg.GenerateRandom(8, out), 0u);
  EXPECT_EQ(out[1], 0xAA);
  EXPECT_EQ(alg.GenerateRandom(-1, out), 1u);
  // Negative sizes and sizes above SEAL_MAX_BITS are refused with status 1.
  EXPECT_EQ(alg.GenerateRandom(SEAL_MAX_BITS + 1, out), 1u);
}
