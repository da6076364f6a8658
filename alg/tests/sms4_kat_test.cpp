// SMS4 against the standard's vectors, CBC chaining, the padding rule and its refusal of bad
// padding.
#include <gtest/gtest.h>

#include <cstring>

#include "alg/sms4.h"
#include "vectors.h"

using alg_vectors::hex;

namespace {

// Byte i is i * 29 + seed mod 256, e.g. 1, 30, 59 for seed 1; the seed lets tests vary the
// plaintext per length.
tcm::Bytes pattern(size_t n, uint8_t seed = 1) {
  tcm::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 29 + seed);
  return b;
}

// The key bytes also serve as the plaintext in the standard's example below.
const tcm::Bytes kKey = hex(alg_vectors::kSm4Key);
const tcm::Bytes kIv = hex("000102030405060708090a0b0c0d0e0f");

}  // namespace

TEST(Sms4, StandardVectors) {
  uint32_t rk[32];
  sms4_set_key(kKey.data(), rk);
  uint8_t block[16], back[16];
  // Encrypts the key itself as the plaintext block, as in the standard's first example.
  sms4_encrypt_block(rk, kKey.data(), block);
  EXPECT_EQ(tcm::toHex(block, 16), alg_vectors::kSm4Cipher);
  sms4_decrypt_block(rk, block, back);
  EXPECT_EQ(tcm::Bytes(back, back + 16), kKey);

  // The standard's second example: the plaintext encrypted 1,000,000 times with the same key.
  std::memcpy(block, kKey.data(), 16);
  // Input and output are the same buffer, so each round encrypts the previous ciphertext in place.
  for (int i = 0; i < 1000000; ++i) sms4_encrypt_block(rk, block, block);
  EXPECT_EQ(tcm::toHex(block, 16), alg_vectors::kSm4Cipher1M);
}

// CBC decryption runs four blocks side by side; every block count must chain the same way as
// block-by-block CBC.
TEST(Sms4, CbcMatchesBlockChainingForEveryBlockCount) {
  uint32_t rk[32];
  sms4_set_key(kKey.data(), rk);
  // Block counts 1 to 11 cover fewer than four, exact multiples of four (4, 8) and every leftover
  // of one to three blocks after a group of four.
  for (int blocks = 1; blocks <= 11; ++blocks) {
    const tcm::Bytes plain = pattern(16 * blocks);
    tcm::Bytes want(plain.size()), chain = kIv;
    // Reference CBC: each plaintext block is XORed with the previous ciphertext block (the IV for
    // the first) before encryption.
    for (int i = 0; i < blocks; ++i) {
      uint8_t x[16];
      sms4_xor_block(x, plain.data() + 16 * i, chain.data());
      sms4_encrypt_block(rk, x, want.data() + 16 * i);
      chain.assign(want.begin() + 16 * i, want.begin() + 16 * i + 16);
    }
    tcm::Bytes cipher(plain.size()), back(plain.size());
    // Encryption takes (iv, out, in, len, key) and decryption (iv, out, len, in, key); both return
    // the byte count processed.
    ASSERT_EQ(sms4_cbc_encrypt(kIv.data(), cipher.data(), plain.data(), int(plain.size()), kKey.data()), int(plain.size()));
    EXPECT_EQ(cipher, want);
    ASSERT_EQ(sms4_cbc_decrypt(kIv.data(), back.data(), int(cipher.size()), cipher.data(), kKey.data()), int(plain.size()));
    EXPECT_EQ(back, plain) << blocks << " blocks";
  }
}

TEST(Sms4Padding, FullBlockGetsSixteenBytesOfSixteen) {
  const tcm::Bytes plain = pattern(16);
  tcm::Bytes cipher(32);
  // A full 16-byte input gains a whole pad block of sixteen 0x10 bytes, so the output is 32 bytes.
  ASSERT_EQ(sms4_cbc_encrypt_padded(kIv.data(), plain.data(), 16, cipher.data(), kKey.data()), 32);
  uint32_t rk[32];
  sms4_set_key(kKey.data(), rk);
  uint8_t x[16], second[16];
  const tcm::Bytes pad(16, 0x10);
  sms4_xor_block(x, pad.data(), cipher.data());
  sms4_encrypt_block(rk, x, second);
  EXPECT_EQ(0, std::memcmp(second, cipher.data() + 16, 16));

  // 15 bytes: one block ending in a single pad byte 01.
  tcm::Bytes c15(32), raw(16);
  ASSERT_EQ(sms4_cbc_encrypt_padded(kIv.data(), plain.data(), 15, c15.data(), kKey.data()), 16);
  // Decrypting without padding removal exposes the raw last block, so the single 01 pad byte can
  // be seen directly.
  ASSERT_EQ(sms4_cbc_decrypt(kIv.data(), raw.data(), 16, c15.data(), kKey.data()), 16);
  EXPECT_EQ(raw[15], 0x01);
  EXPECT_EQ(0, std::memcmp(raw.data(), plain.data(), 15));
}

TEST(Sms4Padding, RoundTripsEveryLength) {
  for (int len = 1; len <= 70; ++len) {
    const tcm::Bytes plain = pattern(static_cast<size_t>(len), static_cast<uint8_t>(len));
    tcm::Bytes work(plain);
    // The input copy for sms4_cbc_encrypt_pad is given 16 spare bytes past the plaintext.
    work.resize(plain.size() + 16);
    tcm::Bytes c1(plain.size() + 16), c2(plain.size() + 16);
    const int n1 = sms4_cbc_encrypt_padded(kIv.data(), plain.data(), len, c1.data(), kKey.data());
    const int n2 = sms4_cbc_encrypt_pad(len, work.data(), kIv.data(), c2.data(), kKey.data());
    // Padded length is (len / 16 + 1) * 16: 15 gives 16, 16 gives 32, 70 gives 80.
    ASSERT_EQ(n1, (len / 16 + 1) * 16);
    ASSERT_EQ(n1, n2);
    EXPECT_EQ(c1, c2);
    tcm::Bytes back(static_cast<size_t>(n1));
    ASSERT_EQ(sms4_cbc_decrypt_padded(kIv.data(), back.data(), n1, c1.data(), kKey.data()), len);
    EXPECT_EQ(tcm::Bytes(back.begin(), back.begin() + len), plain);
  }
}

// The padding is checked in full: pad byte 0, above 16, or any differing pad byte is refused,
// and the output then holds nothing of the plaintext.
TEST(Sms4Padding, BadPaddingIsRefusedAndWiped) {
  struct Case {
    const char* name;
    int dataBytes;     // plaintext bytes before the tail
    tcm::Bytes tail;   // the last bytes of the last block, as decrypted
  };
  // Each dataBytes plus tail length is 32, a whole number of blocks, so unpadded encryption
  // accepts it.
  const Case cases[] = {
      {"pad byte 0", 31, {0x00}},
      {"pad byte 17", 31, {0x11}},
      {"pad byte ff", 31, {0xff}},
      {"inner pad byte differs", 28, {0x04, 0x03, 0x04, 0x04}},
      {"first pad byte differs", 28, {0x05, 0x04, 0x04, 0x04}},
      {"sixteen with one off", 16, tcm::Bytes{0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                                              0x10, 0x10, 0x0f, 0x10}},
  };
  for (const Case& c : cases) {
    tcm::Bytes plain = pattern(static_cast<size_t>(c.dataBytes));
    plain.insert(plain.end(), c.tail.begin(), c.tail.end());
    ASSERT_EQ(plain.size() % 16, 0u) << c.name;
    tcm::Bytes cipher(plain.size());
    // Encrypting without padding puts the bad tail into the ciphertext as it stands.
    sms4_cbc_encrypt(kIv.data(), cipher.data(), plain.data(), int(plain.size()), kKey.data());
    // The 0xAA fill makes it visible whether the refused output was wiped to zero.
    tcm::Bytes out(plain.size(), 0xAA);
    EXPECT_EQ(sms4_cbc_decrypt_padded(kIv.data(), out.data(), int(cipher.size()), cipher.data(), kKey.data()), -1)
        << c.name;
    EXPECT_EQ(out, tcm::Bytes(out.size(), 0)) << c.name;
  }
}

TEST(Sms4Padding, BadArgumentsAreRefusedWithoutWriting) {
  const tcm::Bytes data = pattern(32);
  tcm::Bytes out(64, 0xAA);
  // Zero and negative plaintext lengths, a length that is not a multiple of 16 (17) and a null IV
  // or key are all refused, and none of them may touch out.
  EXPECT_EQ(sms4_cbc_encrypt_padded(kIv.data(), data.data(), 0, out.data(), kKey.data()), -1);
  EXPECT_EQ(sms4_cbc_encrypt_padded(kIv.data(), data.data(), -5, out.data(), kKey.data()), -1);
  EXPECT_EQ(sms4_cbc_encrypt_padded(nullptr, data.data(), 5, out.data(), kKey.data()), -1);
  EXPECT_EQ(sms4_cbc_encrypt_padded(kIv.data(), data.data(), 5, out.data(), nullptr), -1);
  EXPECT_EQ(sms4_cbc_decrypt_padded(kIv.data(), out.data(), 0, data.data(), kKey.data()), -1);
  EXPECT_EQ(sms4_cbc_decrypt_padded(kIv.data(), out.data(), 17, data.data(), kKey.data()), -1);
  EXPECT_EQ(sms4_cbc_decrypt_padded(kIv.data(), out.data(), -16, data.data(), kKey.data()), -1);
  EXPECT_EQ(sms4_cbc_decrypt_padded(nullptr, out.data(), 16, data.data(), kKey.data()), -1);
  EXPECT_EQ(out, tcm::Bytes(64, 0xAA));
}
