// SEAL 3.0 keystream generator, keyed afresh for every request.
#include <cstring>
#include <memory>
#include <new>

#include "alg/random.h"
#include "alg/sha1.h"
#include "endian.h"
#include "tcm/bytes.h"

using alg_detail::load_be32;
using alg_detail::rotl32;
using alg_detail::store_be32;

namespace {

inline uint32_t rotr9(uint32_t x) { return rotl32(x, 23); }

// Gamma_a(i) for a run of consecutive indices: word (i mod 5) of G_a(i / 5).
void fillGamma(const uint8_t key[20], uint32_t first, uint32_t* out, size_t count) {
  uint32_t g[5];
  uint32_t cached = 0xFFFFFFFFu;
  for (size_t k = 0; k < count; ++k) {
    const uint32_t i = first + static_cast<uint32_t>(k);
    if (i / 5 != cached) {
      cached = i / 5;
      seal_g(key, cached, g);
    }
    out[k] = g[i % 5];
  }
  tcm::secureWipe(g, sizeof g);
}

struct WipingDelete {
  void operator()(SEAL_TABLES* t) const {
    tcm::secureWipe(t, sizeof *t);
    delete t;
  }
};
using TablesPtr = std::unique_ptr<SEAL_TABLES, WipingDelete>;

// A fresh key and position index from the platform source, and the tables built from them as far
// as a keystream of `bits` reads them.
int keyedTables(TablesPtr& tables, uint32_t& n, int32_t bits) {
  tables.reset(new (std::nothrow) SEAL_TABLES());
  if (!tables) return 1;
  uint8_t seed[SEAL_KEY_LENGTH + 4];
  if (!platform_random_bytes(seed, sizeof seed)) return 1;
  seal_init_tables_for(seed, tables.get(), bits);
  n = load_be32(seed + SEAL_KEY_LENGTH);
  tcm::secureWipe(seed, sizeof seed);
  return 0;
}

}  // namespace

void seal_g(const uint8_t key[20], uint32_t j, uint32_t out[5]) {
  for (int k = 0; k < 5; ++k) out[k] = load_be32(key + 4 * k);
  uint8_t block[64] = {0};
  store_be32(block, j);
  sha1_compress(out, block);  // adds the key words back in
}

int seal_init_tables(const uint8_t key[20], SEAL_TABLES* tables) {
  return seal_init_tables_for(key, tables, SEAL_MAX_BITS);
}

// The words of S and R that a keystream of `bits` reads: R four for each run of 8192 bits begun, S
// four for each 128 bits of the first run (all of S once a second run begins). T is read all
// through from the first step.
int seal_init_tables_for(const uint8_t key[20], SEAL_TABLES* tables, int32_t bits) {
  if (tables == nullptr || key == nullptr || bits < 0 || bits > SEAL_MAX_BITS) return 1;
  const size_t runs = (static_cast<size_t>(bits) + 8191) / 8192;
  const size_t steps = runs > 1 ? 64 : (static_cast<size_t>(bits) + 127) / 128;
  fillGamma(key, 0, tables->t, 512);
  fillGamma(key, 0x1000, tables->s, 4 * steps);
  fillGamma(key, 0x2000, tables->r, 4 * runs);
  return 0;
}

int seal_keystream(const SEAL_TABLES* tables, uint32_t n, int32_t bits, uint8_t* out) {
  if (tables == nullptr || bits < 0 || bits > SEAL_MAX_BITS || (bits > 0 && out == nullptr)) return 1;
  const uint32_t* T = tables->t;
  const uint32_t* S = tables->s;
  const uint32_t* R = tables->r;
  const size_t wanted = static_cast<size_t>(bits);
  size_t written = 0;  // bits
  for (uint32_t l = 0; written < wanted; ++l) {
    uint32_t a = n ^ R[4 * l], b = rotl32(n, 24) ^ R[4 * l + 1];
    uint32_t c = rotl32(n, 16) ^ R[4 * l + 2], d = rotl32(n, 8) ^ R[4 * l + 3];
    uint32_t p, q;
    auto mixStep = [&] {
      p = a & 0x7fc; b += T[p / 4]; a = rotr9(a);
      p = b & 0x7fc; c += T[p / 4]; b = rotr9(b);
      p = c & 0x7fc; d += T[p / 4]; c = rotr9(c);
      p = d & 0x7fc; a += T[p / 4]; d = rotr9(d);
    };
    mixStep();
    mixStep();
    const uint32_t n1 = d, n2 = b, n3 = a, n4 = c;
    mixStep();

    for (int i = 0; i < 64 && written < wanted; ++i) {
      p = a & 0x7fc; b += T[p / 4]; a = rotr9(a); b ^= a;
      q = b & 0x7fc; c ^= T[q / 4]; b = rotr9(b); c += b;
      p = (p + c) & 0x7fc; d += T[p / 4]; c = rotr9(c); d ^= c;
      q = (q + d) & 0x7fc; a ^= T[q / 4]; d = rotr9(d); a += d;
      p = (p + a) & 0x7fc; b ^= T[p / 4]; a = rotr9(a);
      q = (q + b) & 0x7fc; c += T[q / 4]; b = rotr9(b);
      p = (p + c) & 0x7fc; d ^= T[p / 4]; c = rotr9(c);
      q = (q + d) & 0x7fc; a += T[q / 4]; d = rotr9(d);
      const uint32_t words[4] = {b + S[4 * i], c ^ S[4 * i + 1], d + S[4 * i + 2], a ^ S[4 * i + 3]};
      std::memcpy(out, words, sizeof words);  // host order
      out += sizeof words;
      written += 128;
      if (i % 2 == 0) {  // the standard's odd steps, counted from 1
        a += n1; b += n2; c ^= n1; d ^= n2;
      } else {
        a += n3; b += n4; c ^= n3; d ^= n4;
      }
    }
  }
  return 0;
}

int seal_random_bits(uint8_t out[32]) { return seal_random(256, out); }

int seal_random(int32_t bits, uint8_t* out) {
  if (bits < 0 || bits > SEAL_MAX_BITS || (bits >= 8 && out == nullptr)) return 1;
  if (bits < 8) return 0;  // nothing to write
  // The keystream comes in 16-byte steps: generate whole steps, hand out floor(bits / 8) bytes.
  const bool whole = bits % 128 == 0;
  const size_t steps = static_cast<size_t>(bits) / 128 + (whole ? 0 : 1);
  const int32_t streamBits = static_cast<int32_t>(steps * 128);
  TablesPtr tables;
  uint32_t n = 0;
  if (keyedTables(tables, n, streamBits) != 0) return 1;
  if (whole) return seal_keystream(tables.get(), n, bits, out);
  std::unique_ptr<uint8_t[]> tmp(new (std::nothrow) uint8_t[steps * 16]);
  if (!tmp) return 1;
  const int rc = seal_keystream(tables.get(), n, streamBits, tmp.get());
  if (rc == 0) std::memcpy(out, tmp.get(), static_cast<size_t>(bits) / 8);
  tcm::secureWipe(tmp.get(), steps * 16);
  return rc;
}
