// The encrypted-data object's portable parts: the stored-data and envelope readers against
// hand-built blobs (sizes that run past the blob, or whose sum wraps in 32 bits, are refused), and
// the SMS4 chunking with OpenSSL's SM4-CBC standing in for the chip: the chunked result equals
// OpenSSL's one-shot CBC of the whole stream around the 512-byte chunk boundary.
#include "provhub/enc_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "openssl_ref.h"
#include "provhub/provider_codes.h"

namespace {

using tcm::Bytes;

Bytes Be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes Le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
Bytes Stored(uint16_t tag, uint32_t sealInfoSize, const Bytes& sealInfo, uint32_t encSize, const Bytes& enc) {
  return Cat({{uint8_t(tag >> 8), uint8_t(tag)}, {0, 0x03}, Be32(sealInfoSize), sealInfo, Be32(encSize), enc});
}

TEST(StoredData, AcceptsOnlyABlobItsSizesFillExactly) {
  const Bytes info(20, 0xA1), enc(50, 0xE2);
  struct Case {
    std::string name;
    Bytes blob;
    bool ok;
  };
  const Bytes good = Stored(0x16, 20, info, 50, enc);
  const std::vector<Case> cases = {
      {"well formed", good, true},
      {"without seal info", Stored(0x16, 0, {}, 50, enc), true},
      {"another tag", Stored(0x17, 20, info, 50, enc), false},
      {"one byte more", Cat({good, {0}}), false},
      {"one byte short", Bytes(good.begin(), good.end() - 1), false},
      {"seal info past the end", Stored(0x16, 0xFFFFFFF0u, info, 50, enc), false},
      {"sizes wrapping in 32 bits", Stored(0x16, 0xFFFFFFFFu, {}, 13, {}), false},
      {"enc data past the end", Stored(0x16, 20, info, 0xFFFFFFFFu, enc), false},
      {"header only", Bytes(good.begin(), good.begin() + 8), false},
      {"cut inside the enc data size", Bytes(good.begin(), good.begin() + 30), false},
      {"cut after the enc data size", Bytes(good.begin(), good.begin() + 32), false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provhub::StoredDataView v;
    ASSERT_EQ(provhub::ParseStoredData(c.blob.data(), c.blob.size(), v), c.ok);
    if (!c.ok) continue;
    ASSERT_LE(v.encDataOffset + v.encDataSize, c.blob.size());
    EXPECT_EQ(Bytes(c.blob.begin() + long(v.encDataOffset), c.blob.begin() + long(v.encDataOffset + v.encDataSize)),
              enc);
    EXPECT_EQ(v.sealInfoSize == 0 ? Bytes() : info,
              Bytes(c.blob.begin() + long(v.sealInfoOffset), c.blob.begin() + long(v.sealInfoOffset + v.sealInfoSize)));
  }
}

TEST(StoredData, ItsLengthInAnAnswerComesFromItsOwnSizeFields) {
  const Bytes stored = Stored(0x16, 4, Bytes(4, 1), 9, Bytes(9, 2));
  size_t n = 0;
  const Bytes answer = Cat({stored, Bytes(7, 0xCC)});  // what follows is not part of it
  ASSERT_TRUE(provhub::StoredDataLength(answer.data(), answer.size(), n));
  EXPECT_EQ(n, stored.size());
  EXPECT_FALSE(provhub::StoredDataLength(stored.data(), stored.size() - 1, n));
  EXPECT_FALSE(provhub::StoredDataLength(stored.data(), 7, n));
  // An answer that ends inside either size field: its own copy, so that a read past it shows.
  for (size_t cut : {4u, 5u, 7u, 13u, 14u, 15u}) {
    const Bytes part(stored.begin(), stored.begin() + long(cut));
    EXPECT_FALSE(provhub::StoredDataLength(part.data(), part.size(), n)) << cut;
  }
}

TEST(Envelope, RecordAndEnvelopeReadBackAndBadSizesAreRefused) {
  uint8_t key[16], iv[16];
  for (int i = 0; i < 16; ++i) key[i] = uint8_t(i), iv[i] = uint8_t(0xF0 + i);
  const Bytes record = provhub::MakeEnvelopeRecord(key, iv);
  EXPECT_EQ(record, Cat({Le32(16), Bytes(iv, iv + 16), Le32(16), Bytes(key, key + 16)}));
  uint8_t k2[16], iv2[16];
  ASSERT_TRUE(provhub::ReadEnvelopeRecord(record.data(), record.size(), k2, iv2));
  EXPECT_EQ(0, std::memcmp(k2, key, 16));
  EXPECT_EQ(0, std::memcmp(iv2, iv, 16));
  Bytes bad = record;
  bad[20] = 17;
  EXPECT_FALSE(provhub::ReadEnvelopeRecord(bad.data(), bad.size(), k2, iv2));
  EXPECT_FALSE(provhub::ReadEnvelopeRecord(record.data(), 39, k2, iv2));
  const Bytes longer = Cat({record, {0}});
  EXPECT_FALSE(provhub::ReadEnvelopeRecord(longer.data(), longer.size(), k2, iv2));

  const Bytes rec(137, 0x5A), data(48, 0x3C);
  const Bytes env = provhub::MakeEnvelope(rec.data(), rec.size(), data.data(), data.size());
  EXPECT_EQ(env, Cat({Le32(137), rec, Le32(48), data}));
  struct Case {
    std::string name;
    Bytes blob;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"well formed", env, true},
      {"record size past the end", Cat({Le32(0xFFFFFFF8u), rec, Le32(48), data}), false},
      {"data size past the end", Cat({Le32(137), rec, Le32(49), data}), false},
      {"data size wrapping", Cat({Le32(137), rec, Le32(0xFFFFFFFFu), data}), false},
      {"a byte behind the data", Cat({env, {0}}), false},
      {"no data size", Cat({Le32(137), rec}), false},
      {"shorter than two sizes", Bytes(7, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provhub::EnvelopeView v;
    ASSERT_EQ(provhub::ParseEnvelope(c.blob.data(), c.blob.size(), v), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(Bytes(v.record, v.record + v.recordSize), rec);
    EXPECT_EQ(Bytes(v.data, v.data + v.dataSize), data);
  }
}

// ---- chunking, with OpenSSL as the chip ----------------------------------------------------------

struct SoftChip {
  explicit SoftChip(Bytes k) : key(std::move(k)) {}
  Bytes key;
  int encrypts = 0, decrypts = 0;
  std::vector<size_t> sizes;  // every command's input length
  provhub::Sms4Command Encrypt() {
    return [this](const uint8_t iv[16], const uint8_t* d, size_t n, Bytes& out) -> uint32_t {
      ++encrypts;
      sizes.push_back(n);
      out = ref::sm4(true, "cbc", true, key, Bytes(iv, iv + 16), Bytes(d, d + n));
      return out.empty() ? 0x80000001u : 0u;
    };
  }
  provhub::Sms4Command Decrypt() {
    return [this](const uint8_t iv[16], const uint8_t* d, size_t n, Bytes& out) -> uint32_t {
      ++decrypts;
      sizes.push_back(n);
      bool ok = false;
      out = ref::sm4(false, "cbc", true, key, Bytes(iv, iv + 16), Bytes(d, d + n), &ok);
      return ok ? 0u : 0x21u;  // the chip's decrypt error
    };
  }
};

TEST(Sms4Chunks, AFinalCallEqualsOpenSslCbcOfTheWholeInputAroundTheChunkBoundary) {
  std::mt19937_64 rng(7);
  for (size_t length : {1u, 16u, 500u, 511u, 512u, 513u, 1024u, 1025u, 1536u}) {
    SCOPED_TRACE(length);
    SoftChip chip{ref::randomBytes(rng, 16)};
    const Bytes data = ref::randomBytes(rng, length), iv0 = ref::randomBytes(rng, 16);
    uint8_t iv[16];
    std::memcpy(iv, iv0.data(), 16);
    Bytes blob;
    ASSERT_EQ(provhub::Sms4EncryptChunks(data.data(), data.size(), true, iv, chip.Encrypt(), blob), 0u);
    const Bytes expected = ref::sm4(true, "cbc", true, chip.key, iv0, data);
    EXPECT_EQ(blob, expected);
    EXPECT_EQ(Bytes(iv, iv + 16), Bytes(expected.end() - 16, expected.end()));
    EXPECT_EQ(chip.encrypts, int((length + 511) / 512));
    for (size_t n : chip.sizes) EXPECT_LE(n, 512u);

    // And back, through the chip's decryption with the padding block chained behind each chunk.
    std::memcpy(iv, iv0.data(), 16);
    Bytes plain;
    ASSERT_EQ(provhub::Sms4DecryptChunks(blob.data(), blob.size(), true, iv, chip.Encrypt(), chip.Decrypt(), plain), 0u);
    EXPECT_EQ(plain, data);
    EXPECT_EQ(Bytes(iv, iv + 16), Bytes(blob.end() - 16, blob.end()));
  }
}

TEST(Sms4Chunks, AStreamInSeveralCallsIsOneCbcWithOnePaddingAtItsEnd) {
  std::mt19937_64 rng(11);
  SoftChip chip{ref::randomBytes(rng, 16)};
  const Bytes data = ref::randomBytes(rng, 1600), iv0 = ref::randomBytes(rng, 16);
  uint8_t iv[16];
  std::memcpy(iv, iv0.data(), 16);
  Bytes blob;
  const size_t cuts[] = {0, 528, 544, 1600};
  for (int i = 0; i < 3; ++i) {
    Bytes part;
    ASSERT_EQ(provhub::Sms4EncryptChunks(data.data() + cuts[i], cuts[i + 1] - cuts[i], i == 2, iv, chip.Encrypt(), part),
              0u);
    blob.insert(blob.end(), part.begin(), part.end());
  }
  EXPECT_EQ(blob, ref::sm4(true, "cbc", true, chip.key, iv0, data));

  // Decrypted in two calls, the first not final: each call's result, concatenated, is the data.
  std::memcpy(iv, iv0.data(), 16);
  Bytes first, second;
  ASSERT_EQ(provhub::Sms4DecryptChunks(blob.data(), 1024, false, iv, chip.Encrypt(), chip.Decrypt(), first), 0u);
  EXPECT_EQ(first.size(), 1024u);
  ASSERT_EQ(provhub::Sms4DecryptChunks(blob.data() + 1024, blob.size() - 1024, true, iv, chip.Encrypt(), chip.Decrypt(),
                                       second),
            0u);
  EXPECT_EQ(Cat({first, second}), data);
}

TEST(Sms4Chunks, BadLengthsAndChipAnswersAreRefused) {
  SoftChip chip{Bytes(16, 9)};
  uint8_t iv[16] = {};
  Bytes blob, plain;
  const Bytes data(40, 1);
  // Not final and not whole blocks: nothing sent.
  EXPECT_EQ(provhub::Sms4EncryptChunks(data.data(), 20, false, iv, chip.Encrypt(), blob), provhub::TSP_E_BAD_PARAMETER);
  EXPECT_EQ(chip.encrypts, 0);
  // A held blob that is not whole blocks: the object's out-of-memory code, nothing sent.
  EXPECT_EQ(provhub::Sms4DecryptChunks(data.data(), 17, true, iv, chip.Encrypt(), chip.Decrypt(), plain),
            provhub::TSP_E_OUTOFMEMORY);
  EXPECT_EQ(chip.decrypts, 0);
  // A chip that answers a block short is not trusted with the IV.
  auto shortChip = [](const uint8_t*, const uint8_t*, size_t n, Bytes& out) -> uint32_t {
    out.assign(n, 0);
    return 0;
  };
  EXPECT_EQ(provhub::Sms4EncryptChunks(data.data(), 32, true, iv, shortChip, blob), provhub::TSP_E_INTERNAL_ERROR);
  // Nor one that answers more than it should: a block more than the padded input for an
  // encryption, more bytes than it was sent for a decryption. Nothing is handed out.
  auto longChip = [](const uint8_t*, const uint8_t*, size_t n, Bytes& out) -> uint32_t {
    out.assign(n + 1, 0x5A);
    return 0;
  };
  auto blockLongChip = [](const uint8_t*, const uint8_t*, size_t n, Bytes& out) -> uint32_t {
    out.assign((n / 16 + 2) * 16, 0x5A);
    return 0;
  };
  for (bool final : {true, false}) {
    blob.clear();
    EXPECT_EQ(provhub::Sms4EncryptChunks(data.data(), 32, final, iv, blockLongChip, blob), provhub::TSP_E_INTERNAL_ERROR)
        << final;
    EXPECT_TRUE(blob.empty()) << final;
  }
  // A padding block that comes back short is not chained.
  auto tinyChip = [](const uint8_t*, const uint8_t*, size_t, Bytes& out) -> uint32_t {
    out.assign(8, 0x11);
    return 0;
  };
  EXPECT_EQ(provhub::Sms4DecryptChunks(data.data(), 32, false, iv, tinyChip, chip.Decrypt(), plain),
            provhub::TSP_E_INTERNAL_ERROR);
  EXPECT_TRUE(plain.empty());
  for (bool final : {true, false}) {
    plain.assign(3, 1);
    EXPECT_EQ(provhub::Sms4DecryptChunks(data.data(), 32, final, iv, chip.Encrypt(), longChip, plain),
              provhub::TSP_E_INTERNAL_ERROR)
        << final;
    EXPECT_TRUE(plain.empty()) << final;
  }
  // A decryption that fails (damaged padding) hands out nothing.
  Bytes damaged(32, 0x77);
  EXPECT_EQ(provhub::Sms4DecryptChunks(damaged.data(), damaged.size(), true, iv, chip.Encrypt(), chip.Decrypt(), plain),
            0x21u);
  EXPECT_TRUE(plain.empty());
}

}  // namespace
