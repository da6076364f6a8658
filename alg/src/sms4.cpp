// SMS4 with combined S-box + linear-transform tables (one lookup per byte per round), CBC mode
// and the 1..16-byte padding rule.
#include "alg/sms4.h"

#include <climits>
#include <cstring>

#include "endian.h"
#include "tcm/bytes.h"

using alg_detail::load_be32;
using alg_detail::rotl32;
using alg_detail::store_be32;

namespace {

constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48};

constexpr uint32_t kFk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// Round linear transform of the cipher: the word XORed with its rotations by 2, 10, 18 and 24
// bits. Because it uses only XOR and rotations, it can be folded into the byte tables below.
constexpr uint32_t linear(uint32_t b) {
  return b ^ rotl32(b, 2) ^ rotl32(b, 10) ^ rotl32(b, 18) ^ rotl32(b, 24);
}
// Key-schedule linear transform (rotations by 13 and 23). It is used only in sms4_set_key and has
// no table form here.
constexpr uint32_t linearKey(uint32_t b) { return b ^ rotl32(b, 13) ^ rotl32(b, 23); }

// T-tables: table[i][x] = L(S(x) placed in byte i), byte 0 the most significant.
struct Tables {
  uint32_t t[4][256];
  // Key-schedule constants, one per round.
  uint32_t ck[32];
  // Runs at compile time because kTables is constexpr, so no table is built at startup.
  constexpr Tables() : t(), ck() {
    for (unsigned x = 0; x < 256; ++x) {
      const uint32_t v = linear(static_cast<uint32_t>(kSbox[x]) << 24);
      // L commutes with rotations. L(S(x) placed in byte i) is therefore the byte-0 entry rotated
      // right by 8*i bits, which is written as a left rotation by 32 - 8*i.
      for (unsigned i = 0; i < 4; ++i) t[i][x] = i == 0 ? v : rotl32(v, 32 - 8 * i);
    }
    for (unsigned i = 0; i < 32; ++i) {
      uint32_t w = 0;
      // Byte j of ck[i] is (4*i + j) * 7 mod 256. For example ck[0] = 0x00070e15 and ck[1] =
      // 0x1c232a31.
      for (unsigned j = 0; j < 4; ++j) w = (w << 8) | (((4 * i + j) * 7) & 0xff);
      ck[i] = w;
    }
  }
};
constexpr Tables kTables;

// L(tau(x)) in four lookups. L distributes over XOR, so the table entries of the four bytes can
// simply be XORed together.
inline uint32_t roundT(uint32_t x) {
  return kTables.t[0][x >> 24] ^ kTables.t[1][(x >> 16) & 0xff] ^ kTables.t[2][(x >> 8) & 0xff] ^
         kTables.t[3][x & 0xff];
}

// Applies the S-box to each byte without the linear step. The key schedule follows it with
// linearKey rather than L, so it cannot use the combined tables.
inline uint32_t tau(uint32_t x) {
  return static_cast<uint32_t>(kSbox[x >> 24]) << 24 | static_cast<uint32_t>(kSbox[(x >> 16) & 0xff]) << 16 |
         static_cast<uint32_t>(kSbox[(x >> 8) & 0xff]) << 8 | kSbox[x & 0xff];
}

// 32 rounds on four words; the round keys are walked forward or backward.
template <int Step>
inline void crypt(const uint32_t* rk, const uint8_t in[16], uint8_t out[16]) {
  uint32_t x0 = load_be32(in), x1 = load_be32(in + 4), x2 = load_be32(in + 8), x3 = load_be32(in + 12);
  // Decryption is the same rounds with the round keys reversed. Step -1 starts at rk[31] and
  // indexes k[-1], k[-2] and k[-3] within each group of four.
  const uint32_t* k = Step > 0 ? rk : rk + 31;
  for (int i = 0; i < 32; i += 4) {
    // Four rounds per loop pass. Each round replaces the word that is oldest in the sliding window
    // of four, so no words are shifted.
    x0 ^= roundT(x1 ^ x2 ^ x3 ^ k[0]);
    x1 ^= roundT(x2 ^ x3 ^ x0 ^ k[Step]);
    x2 ^= roundT(x3 ^ x0 ^ x1 ^ k[2 * Step]);
    x3 ^= roundT(x0 ^ x1 ^ x2 ^ k[3 * Step]);
    k += 4 * Step;
  }
  // The output is the last four words in reverse order, x3 first.
  store_be32(out, x3);
  store_be32(out + 4, x2);
  store_be32(out + 8, x1);
  store_be32(out + 12, x0);
}

// Four independent blocks through the rounds side by side: the table lookups of one block
// overlap with those of the others (CBC decryption has no chain between blocks).
inline void decryptFour(const uint32_t* rk, const uint8_t in[64], uint8_t out[64]) {
  uint32_t x[4][4];
  for (int b = 0; b < 4; ++b)
    for (int w = 0; w < 4; ++w) x[b][w] = load_be32(in + 16 * b + 4 * w);
  const uint32_t* k = rk + 31;
  for (int i = 0; i < 32; i += 4) {
    for (int r = 0; r < 4; ++r) {
      // k points at the first key of this group of four, and k[-r] walks the keys backward exactly
      // as crypt<-1> does.
      const uint32_t key = k[-r];
      for (int b = 0; b < 4; ++b)
        x[b][r] ^= roundT(x[b][(r + 1) & 3] ^ x[b][(r + 2) & 3] ^ x[b][(r + 3) & 3] ^ key);
    }
    k -= 4;
  }
  // Words are stored reversed per block, matching crypt's final store order.
  for (int b = 0; b < 4; ++b)
    for (int w = 0; w < 4; ++w) store_be32(out + 16 * b + 4 * w, x[b][3 - w]);
}

// Round keys that wipe themselves.
struct RoundKeys {
  uint32_t rk[32];
  // The schedule is computed once per CBC call. Copying is deleted, so the round keys live only in
  // this object and are wiped when it is destroyed.
  explicit RoundKeys(const uint8_t key[16]) { sms4_set_key(key, rk); }
  ~RoundKeys() { tcm::secureWipe(rk, sizeof rk); }
  RoundKeys(const RoundKeys&) = delete;
  RoundKeys& operator=(const RoundKeys&) = delete;
};

// Rounds a byte count up to whole blocks, for example 0 gives 0, 16 gives 1 and 17 gives 2. The
// caller must supply that many whole blocks in both buffers.
size_t blocksFor(int length) { return (static_cast<size_t>(length) + 15) / 16; }

}  // namespace

void sms4_set_key(const uint8_t key[16], uint32_t rk[32]) {
  uint32_t k[4];
  // k holds a window of four words. Each new round key overwrites slot i&3, the oldest word, so
  // k[(i+1..3)&3] are always the three newest.
  for (int i = 0; i < 4; ++i) k[i] = load_be32(key + 4 * i) ^ kFk[i];
  for (int i = 0; i < 32; ++i) {
    const uint32_t next = k[i & 3] ^ linearKey(tau(k[(i + 1) & 3] ^ k[(i + 2) & 3] ^ k[(i + 3) & 3] ^ kTables.ck[i]));
    k[i & 3] = next;
    rk[i] = next;
  }
  // The window still holds the last four round keys, so it is wiped before returning.
  tcm::secureWipe(k, sizeof k);
}

void sms4_encrypt_block(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]) { crypt<1>(rk, in, out); }

void sms4_decrypt_block(const uint32_t rk[32], const uint8_t in[16], uint8_t out[16]) { crypt<-1>(rk, in, out); }

// out may be the same buffer as a or b, because each byte is read before it is written.
void sms4_xor_block(uint8_t out[16], const uint8_t a[16], const uint8_t b[16]) {
  for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(a[i] ^ b[i]);
}

int sms4_cbc_encrypt(const uint8_t iv[16], uint8_t* out, const uint8_t* in, int length, const uint8_t key[16]) {
  // A length of 0 passes this check and produces no blocks, returning 0.
  if (!iv || !out || !in || !key || length < 0) return -1;
  RoundKeys keys(key);
  uint8_t chain[16];
  std::memcpy(chain, iv, 16);
  const size_t blocks = blocksFor(length);
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t x[16];
    // CBC: the plaintext block is XORed with the previous ciphertext block, or with the IV for the
    // first block, before it is encrypted.
    sms4_xor_block(x, in + 16 * i, chain);
    sms4_encrypt_block(keys.rk, x, out + 16 * i);
    // The chain value is copied from out rather than kept as a pointer, so the next block's XOR
    // reads the value as written.
    std::memcpy(chain, out + 16 * i, 16);
  }
  return static_cast<int>(blocks * 16);
}

int sms4_cbc_decrypt(const uint8_t iv[16], uint8_t* out, int length, const uint8_t* in, const uint8_t key[16]) {
  if (!iv || !out || !in || !key || length < 0) return -1;
  RoundKeys keys(key);
  const size_t blocks = blocksFor(length);
  const uint8_t* chain = iv;
  size_t i = 0;
  // Six blocks, for example, run as one group of four here, then two single blocks in the loop
  // below.
  for (; i + 4 <= blocks; i += 4) {
    uint8_t* o = out + 16 * i;
    const uint8_t* c = in + 16 * i;
    decryptFour(keys.rk, c, o);
    // The first block of a group is XORed with chain: the IV, or the last ciphertext block of the
    // previous group. Blocks 1 to 3 use the ciphertext block just before them in the input.
    sms4_xor_block(o, o, chain);
    for (int b = 1; b < 4; ++b) sms4_xor_block(o + 16 * b, o + 16 * b, c + 16 * (b - 1));
    // chain points into in, so the input ciphertext must still be unchanged when the next group is
    // XORed.
    chain = c + 48;
  }
  for (; i < blocks; ++i) {
    uint8_t* o = out + 16 * i;
    sms4_decrypt_block(keys.rk, in + 16 * i, o);
    sms4_xor_block(o, o, chain);
    chain = in + 16 * i;
  }
  return static_cast<int>(blocks * 16);
}

int sms4_cbc_encrypt_pad(int length, uint8_t* work, const uint8_t iv[16], uint8_t* out, const uint8_t key[16]) {
  // The upper bound keeps length + n, which is at most length + 16, within int range.
  if (!work || !out || !key || length <= 0 || length > INT_MAX - 16) return -1;
  // The pad length is always 1 to 16. A length of 20 gives n = 12 and 32 bytes in total, and a
  // length of 32 gives n = 16 and 48 bytes.
  const int n = 16 - length % 16;
  // The padding is written into work just after the data, so work must hold length + n bytes.
  std::memset(work + length, n, static_cast<size_t>(n));
  if (!iv) return -1;
  return sms4_cbc_encrypt(iv, out, work, length + n, key);
}

int sms4_cbc_encrypt_padded(const uint8_t iv[16], const uint8_t* data, int length, uint8_t* out, const uint8_t key[16]) {
  if (!iv || !data || !out || !key || length <= 0 || length > INT_MAX - 16) return -1;
  // The whole blocks go straight from the caller's data; only the last, padded block is built
  // in a buffer of our own (the result equals padding a full copy).
  const int whole = length / 16 * 16;
  // With length 35, whole = 32 and those two blocks are encrypted straight from data. The call is
  // skipped when whole is 0.
  if (whole > 0 && sms4_cbc_encrypt(iv, out, data, whole, key) < 0) return -1;
  uint8_t last[16];
  const int rest = length - whole;
  // rest is 0 to 15, so last always receives 16 - rest pad bytes of value 16 - rest. A rest of 0
  // gives a full block of sixteen 16s.
  std::memcpy(last, data + whole, static_cast<size_t>(rest));
  std::memset(last + rest, 16 - rest, static_cast<size_t>(16 - rest));
  // The final block continues the chain from the last ciphertext block already written, giving the
  // same result as one call over the padded copy.
  const uint8_t* chain = whole > 0 ? out + whole - 16 : iv;
  const int r = sms4_cbc_encrypt(chain, out + whole, last, 16, key);
  tcm::secureWipe(last, sizeof last);
  // The result is whole + 16: 35 bytes give 48, and 32 bytes also give 48.
  return r < 0 ? -1 : whole + 16;
}

int sms4_cbc_decrypt_padded(const uint8_t iv[16], uint8_t* out, int length, const uint8_t* in, const uint8_t key[16]) {
  if (!iv || !out || !in || !key || length <= 0 || length % 16 != 0) return -1;
  // The ciphertext must be whole blocks (checked above) and must decrypt completely before the
  // padding is read.
  if (sms4_cbc_decrypt(iv, out, length, in, key) != length) return -1;
  // Every pad byte must carry the pad length n, 1 <= n <= 16; the check reads all 16 candidate
  // bytes so its timing does not depend on n.
  const uint8_t n = out[length - 1];
  // bad collects every failure as a bit, so no branch depends on which check failed.
  uint8_t bad = static_cast<uint8_t>((n == 0) | (n > 16));
  for (int i = 1; i <= 16; ++i) {
    // For n = 3, only the last three bytes must equal 3. The other thirteen are still compared,
    // but their results are masked out by inPad.
    const uint8_t inPad = static_cast<uint8_t>(i <= n);
    bad |= static_cast<uint8_t>(inPad & (out[length - i] != n));
  }
  if (bad) {
    // On rejection the whole decrypted output is wiped, so the caller receives no plaintext.
    tcm::secureWipe(out, static_cast<size_t>(length));
    return -1;
  }
  // n has been checked to be 1 to 16, so the result is length - 16 up to length - 1.
  return length - n;
}
