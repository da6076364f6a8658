// SMS4 against OpenSSL's SM4: single blocks, CBC without padding, and our padded CBC against
// OpenSSL's PKCS#7 padding in both directions.
#include <gtest/gtest.h>

#include "alg/sms4.h"
#include "openssl_ref.h"
#include "vectors.h"

TEST(Sms4VsOpenssl, BlocksAndStandardVector) {
  std::mt19937_64 rng(4);
  const tcm::Bytes key = alg_vectors::hex(alg_vectors::kSm4Key);
  // Checks the reference itself against the published vector before comparing with it; the key
  // also serves as the plaintext.
  EXPECT_EQ(tcm::toHex(ref::sm4(true, "ecb", false, key, {}, key)), alg_vectors::kSm4Cipher);
  for (int i = 0; i < 200; ++i) {
    const tcm::Bytes k = ref::randomBytes(rng, 16), in = ref::randomBytes(rng, 16);
    // sms4_set_key fills 32 round keys, which both block functions use.
    uint32_t rk[32];
    sms4_set_key(k.data(), rk);
    tcm::Bytes c(16), p(16);
    sms4_encrypt_block(rk, in.data(), c.data());
    ASSERT_EQ(c, ref::sm4(true, "ecb", false, k, {}, in));
    // Decrypts the random input rather than c, so decryption is checked against the reference on
    // its own and not only as the inverse of encryption.
    sms4_decrypt_block(rk, in.data(), p.data());
    ASSERT_EQ(p, ref::sm4(false, "ecb", false, k, {}, in));
  }
}

TEST(Sms4VsOpenssl, CbcWholeBlocks) {
  std::mt19937_64 rng(5);
  // Counts around powers of two, plus one and sixty-four, so both short and long chains are
  // compared.
  for (int blocks : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17, 64}) {
    const tcm::Bytes k = ref::randomBytes(rng, 16), iv = ref::randomBytes(rng, 16);
    const tcm::Bytes in = ref::randomBytes(rng, 16 * static_cast<size_t>(blocks));
    tcm::Bytes c(in.size()), p(in.size());
    // Note the differing argument orders: encrypt takes output then input then length, while
    // decrypt takes output then length then input.
    ASSERT_EQ(sms4_cbc_encrypt(iv.data(), c.data(), in.data(), int(in.size()), k.data()), int(in.size()));
    ASSERT_EQ(c, ref::sm4(true, "cbc", false, k, iv, in)) << blocks;
    ASSERT_EQ(sms4_cbc_decrypt(iv.data(), p.data(), int(in.size()), in.data(), k.data()), int(in.size()));
    ASSERT_EQ(p, ref::sm4(false, "cbc", false, k, iv, in)) << blocks;
  }
}

TEST(Sms4VsOpenssl, PaddedCbcIsPkcs7) {
  std::mt19937_64 rng(6);
  for (int len = 1; len <= 100; ++len) {
    const tcm::Bytes k = ref::randomBytes(rng, 16), iv = ref::randomBytes(rng, 16);
    const tcm::Bytes in = ref::randomBytes(rng, static_cast<size_t>(len));
    // 16 bytes more than the input is the most padding can add.
    tcm::Bytes c(in.size() + 16);
    const int n = sms4_cbc_encrypt_padded(iv.data(), in.data(), len, c.data(), k.data());
    ASSERT_GT(n, 0);
    c.resize(static_cast<size_t>(n));
    const tcm::Bytes want = ref::sm4(true, "cbc", true, k, iv, in);
    ASSERT_EQ(c, want) << len;
    tcm::Bytes p(want.size());
    // Decrypting the reference ciphertext must give back exactly the original length.
    ASSERT_EQ(sms4_cbc_decrypt_padded(iv.data(), p.data(), int(want.size()), want.data(), k.data()), len);
    p.resize(static_cast<size_t>(len));
    ASSERT_EQ(p, in);
  }
}

// Random ciphertexts: we accept exactly what OpenSSL's PKCS#7 check accepts.
TEST(Sms4VsOpenssl, PaddingCheckAgreesOnRandomCiphertexts) {
  std::mt19937_64 rng(7);
  int accepted = 0;
  for (int i = 0; i < 3000; ++i) {
    const tcm::Bytes k = ref::randomBytes(rng, 16), iv = ref::randomBytes(rng, 16);
    // Force a small last byte often, so that both accepting and refusing are exercised.
    tcm::Bytes plain = ref::randomBytes(rng, 32);
    // n runs from 0 to 17: 0 leaves the random tail, and 17 is larger than any one-block pad.
    const uint8_t n = static_cast<uint8_t>(rng() % 18);
    // About one padding byte in four is replaced by a random value, so both broken and valid
    // paddings occur.
    for (int j = 0; j < n && j < 32; ++j) plain[31 - j] = (rng() % 4 == 0) ? static_cast<uint8_t>(rng()) : n;
    tcm::Bytes c(32);
    // Raw CBC without padding, so the decryptor sees the crafted tail as it was written.
    sms4_cbc_encrypt(iv.data(), c.data(), plain.data(), 32, k.data());
    bool ok = false;
    const tcm::Bytes want = ref::sm4(false, "cbc", true, k, iv, c, &ok);
    tcm::Bytes p(32);
    const int got = sms4_cbc_decrypt_padded(iv.data(), p.data(), 32, c.data(), k.data());
    ASSERT_EQ(got >= 0, ok) << i;
    if (ok) {
      ++accepted;
      ASSERT_EQ(tcm::Bytes(p.begin(), p.begin() + got), want);
    }
  }
  // At least 100 acceptances out of 3000 shows that the accepting path was exercised, not just
  // refusals.
  EXPECT_GT(accepted, 100);
}
