// The provider's key blobs: the exact bytes of each form, and every refusal of a blob whose
// lengths, size or type word do not hold. Blobs are built by hand here, not by the writer.
#include "cryptmod/key_blob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace cryptmod {
namespace {

// Writes v as four little-endian bytes, the order of every blob word; Le32(0x80000002) gives 02 00
// 00 80.
tcm::Bytes Le32(uint32_t v) {
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

// Gives n bytes counting up from seed and wrapping at 256, so Filled(3, 0xFE) gives FE FF 00.
tcm::Bytes Filled(size_t n, uint8_t seed) {
  tcm::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
  return b;
}

// Joins the parts in the order given into one buffer.
tcm::Bytes Cat(std::initializer_list<tcm::Bytes> parts) {
  tcm::Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The sizes 190 and 113 are also the length words written by SymmetricBlob and PairBlob, and the
// offsets in BadCases are worked out from them.
const tcm::Bytes kMigrated = Filled(190, 0x10);
const tcm::Bytes kEncrypted = Filled(113, 0x60);
// An SM2 public key as the provider holds it: 04 || X || Y.
tcm::Bytes Point(uint8_t seed, size_t size = 65, uint8_t form = 0x04) {
  // Size and form can be varied so that the refusal cases can build points that are too short, too
  // long or not in form 04; a size of 0 leaves the buffer empty.
  tcm::Bytes p = Filled(size, seed);
  if (!p.empty()) p[0] = form;
  return p;
}
const tcm::Bytes kPoint = Point(0xC0);
const tcm::Bytes kPairPoint = Point(0xA0);

// The type word 1 followed by the 65-byte point: 69 bytes, with no length word.
tcm::Bytes PublicBlob() { return Cat({Le32(1), kPoint}); }
// 4 + 4 + 190 + 4 + 113 = 315 bytes.
tcm::Bytes SymmetricBlob() { return Cat({Le32(3), Le32(190), kMigrated, Le32(113), kEncrypted}); }
// The SMS4 layout plus a length word of 65 and the point: 315 + 4 + 65 = 384 bytes.
tcm::Bytes PairBlob(uint32_t type) {
  return Cat({Le32(type), Le32(190), kMigrated, Le32(113), kEncrypted, Le32(65), kPairPoint});
}

// Parses from a heap buffer of exactly the blob's size, so a read past it is seen by ASan.
BlobStatus Parse(const tcm::Bytes& blob, KeyBlob& out) {
  // An empty blob still gets a one-byte allocation, but size 0 is what the parser is told.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[blob.empty() ? 1 : blob.size()]);
  if (!blob.empty()) std::memcpy(exact.get(), blob.data(), blob.size());
  return ParseKeyBlob(exact.get(), blob.size(), out);
}

// Every field is non-empty and the type word matches no layout, so any write a failing parse makes
// to out shows up in ExpectUnchanged.
KeyBlob Sentinel() {
  KeyBlob s;
  s.type = 0xDEADBEEF;
  s.migratedData = {1};
  s.encryptedKey = {2};
  s.publicKey = {3};
  return s;
}

void ExpectUnchanged(const KeyBlob& b) {
  const KeyBlob s = Sentinel();
  EXPECT_EQ(b.type, s.type);
  EXPECT_EQ(b.migratedData, s.migratedData);
  EXPECT_EQ(b.encryptedKey, s.encryptedKey);
  EXPECT_EQ(b.publicKey, s.publicKey);
}

// ---- good blobs ---------------------------------------------------------------------------------

struct GoodCase {
  std::string name;
  tcm::Bytes blob;
  uint32_t type;
  tcm::Bytes migrated, encrypted, publicKey;
};

// A field the form does not carry is expected to come out empty; "one-byte fields" is the smallest
// sized body, because the parser refuses a length of 0.
std::vector<GoodCase> GoodCases() {
  return {
      {"public key", PublicBlob(), kPublicKeyBlob, {}, {}, kPoint},
      {"SMS4 key", SymmetricBlob(), kSymmetricKeyBlob, kMigrated, kEncrypted, {}},
      {"exchange pair", PairBlob(2), kExchangePairBlob, kMigrated, kEncrypted, kPairPoint},
      {"signing pair", PairBlob(0x80000002), kSigningPairBlob, kMigrated, kEncrypted, kPairPoint},
      {"one-byte fields", Cat({Le32(3), Le32(1), {0xAA}, Le32(1), {0xBB}}), kSymmetricKeyBlob, {0xAA}, {0xBB}, {}},
      {"other point", Cat({Le32(1), Point(0x31)}), kPublicKeyBlob, {}, {}, Point(0x31)},
  };
}

// Round trip: the writer, given exactly what the parser handed out, must rebuild the very bytes
// that were parsed.
TEST(KeyBlob, GoodBlobsParseToTheirFieldsAndWriteBackToTheSameBytes) {
  for (const GoodCase& c : GoodCases()) {
    SCOPED_TRACE(c.name);
    KeyBlob b;
    ASSERT_EQ(Parse(c.blob, b), BlobStatus::kOk);
    EXPECT_EQ(b.type, c.type);
    EXPECT_EQ(b.migratedData, c.migrated);
    EXPECT_EQ(b.encryptedKey, c.encrypted);
    EXPECT_EQ(b.publicKey, c.publicKey);
    tcm::Bytes written;
    ASSERT_EQ(WriteKeyBlob(b, written), BlobStatus::kOk);
    EXPECT_EQ(written, c.blob);
  }
}

TEST(KeyBlob, PairTypeWordsStartWithTheirLittleEndianBytes) {
  KeyBlob b;
  b.migratedData = kMigrated;
  b.encryptedKey = kEncrypted;
  b.publicKey = kPairPoint;
  // The two pair type words differ only in their top bit, which is the fourth byte in
  // little-endian order.
  const std::pair<uint32_t, tcm::Bytes> starts[] = {{kSigningPairBlob, {0x02, 0x00, 0x00, 0x80}},
                                                    {kExchangePairBlob, {0x02, 0x00, 0x00, 0x00}}};
  for (const auto& [type, start] : starts) {
    b.type = type;
    tcm::Bytes out;
    ASSERT_EQ(WriteKeyBlob(b, out), BlobStatus::kOk);
    // 16 is the type word plus three length words: 16 + 190 + 113 + 65 = 384.
    ASSERT_EQ(out.size(), 16 + kMigrated.size() + kEncrypted.size() + kPairPoint.size());
    EXPECT_EQ(tcm::Bytes(out.begin(), out.begin() + 4), start);
    EXPECT_TRUE(IsKeyPairBlob(type));
  }
  EXPECT_FALSE(IsKeyPairBlob(kPublicKeyBlob));
  EXPECT_FALSE(IsKeyPairBlob(kSymmetricKeyBlob));
}

// ---- refusals -----------------------------------------------------------------------------------

struct BadCase {
  std::string name;
  tcm::Bytes blob;
  BlobStatus status;
};

// A copy of blob with the length word at offset replaced.
tcm::Bytes WithLength(tcm::Bytes blob, size_t offset, uint32_t length) {
  // blob is taken by value, so the caller's buffer is untouched; offset must point at a length
  // word.
  const tcm::Bytes word = Le32(length);
  std::copy(word.begin(), word.end(), blob.begin() + static_cast<std::ptrdiff_t>(offset));
  return blob;
}

std::vector<BadCase> BadCases() {
  std::vector<BadCase> cases;
  auto add = [&](std::string name, tcm::Bytes blob, BlobStatus status) {
    cases.push_back({std::move(name), std::move(blob), status});
  };
  // Headers of 0 to 11 bytes: no blob form is that short.
  const tcm::Bytes simple = SymmetricBlob();
  // Prefixes of the SMS4 blob: below 4 bytes the type word is missing, at 4 to 7 the first length
  // word is cut, and at 8 to 11 the length 190 runs past the data.
  for (size_t n = 0; n < 12; ++n)
    add("header of " + std::to_string(n) + " bytes", tcm::Bytes(simple.begin(), simple.begin() + n),
        BlobStatus::kBadData);
  // Each length field of each sized form: one too long, one too short, zero, the largest word.
  struct LengthField {
    std::string name;
    tcm::Bytes blob;
    size_t offset;
    uint32_t length;
  };
  // The E length word follows the type word, the M length word and 190 migrated bytes: 8 + 190 =
  // 198; P follows at 198 + 4 + 113 = 315.
  const size_t eOffset = 8 + kMigrated.size();
  const size_t pOffset = eOffset + 4 + kEncrypted.size();
  const LengthField fields[] = {
      {"SMS4 M", simple, 4, 190},
      {"SMS4 E", simple, eOffset, 113},
      {"exchange M", PairBlob(2), 4, 190},
      {"exchange E", PairBlob(2), eOffset, 113},
      {"exchange P", PairBlob(2), pOffset, 65},
      {"signing M", PairBlob(0x80000002), 4, 190},
      {"signing E", PairBlob(0x80000002), eOffset, 113},
      {"signing P", PairBlob(0x80000002), pOffset, 65},
  };
  for (const LengthField& f : fields) {
    // One too long or one too short puts every later field out of step: M given 189 turns its last
    // byte into the start of the E length word, and the last field given one too many runs past
    // the end.
    add(f.name + " overlong by one", WithLength(f.blob, f.offset, f.length + 1), BlobStatus::kBadData);
    add(f.name + " short by one", WithLength(f.blob, f.offset, f.length - 1), BlobStatus::kBadData);
    add(f.name + " zero", WithLength(f.blob, f.offset, 0), BlobStatus::kBadData);
    add(f.name + " 0xFFFFFFFF", WithLength(f.blob, f.offset, 0xFFFFFFFFu), BlobStatus::kBadData);
    // 0xFFFFFFFC plus one 4-byte word is 2^32, which wraps to 0 in 32-bit arithmetic; both large
    // values are far larger than any blob here.
    add(f.name + " 0xFFFFFFFC", WithLength(f.blob, f.offset, 0xFFFFFFFCu), BlobStatus::kBadData);
  }
  // Whole blobs cut short by one byte, or followed by one more.
  for (const GoodCase& g : GoodCases()) {
    // Without its last byte, the public-key blob leaves a 64-byte point, which IsSm2Point refuses,
    // since that form has no length word to catch the cut.
    add(g.name + " missing its last byte", tcm::Bytes(g.blob.begin(), g.blob.end() - 1), BlobStatus::kBadData);
    add(g.name + " with a trailing byte", Cat({g.blob, {0}}), BlobStatus::kBadData);
  }
  // The public-key form takes the rest of the blob, which here is zero bytes, and FieldFits
  // refuses an empty field.
  add("public key missing", Le32(1), BlobStatus::kBadData);
  // Public keys that are not a 65-byte SM2 point, in either place a public key goes.
  const std::pair<std::string, tcm::Bytes> points[] = {
      {"of 64 bytes", Point(1, 64)},          {"of 66 bytes", Point(1, 66)},
      {"of 1 byte", Point(1, 1)},             {"of 128 bytes", Point(1, 128)},
      {"compressed form 02", Point(1, 65, 0x02)}, {"hybrid form 06", Point(1, 65, 0x06)},
  };
  for (const auto& [name, point] : points) {
    add("public key " + name, Cat({Le32(1), point}), BlobStatus::kBadData);
    // One-byte M and E fields and a length word equal to the point's size leave the point's own
    // form as the only cause of refusal.
    add("pair public key " + name,
        Cat({Le32(2), Le32(1), {9}, Le32(1), {8}, Le32(static_cast<uint32_t>(point.size())), point}),
        BlobStatus::kBadData);
  }
  // Type words of no form, each with an otherwise well-formed SMS4 body after it.
  for (uint32_t type : {0u, 4u, 5u, 6u, 7u, 0x80000000u, 0x80000001u, 0x80000003u, 0x00000102u, 0xFFFFFFFFu})
    add("type word " + std::to_string(type), Cat({Le32(type), tcm::Bytes(simple.begin() + 4, simple.end())}),
        BlobStatus::kBadType);
  // kBadType, not kBadData: the type is looked up before any field is read, even with no body.
  add("unknown type word alone", Le32(4), BlobStatus::kBadType);
  return cases;
}

// Each case must give its status and also leave every field of the sentinel as it was.
TEST(KeyBlob, DamagedBlobsAreRefusedAndHandNothingOut) {
  for (const BadCase& c : BadCases()) {
    SCOPED_TRACE(c.name);
    KeyBlob b = Sentinel();
    EXPECT_EQ(Parse(c.blob, b), c.status);
    ExpectUnchanged(b);
  }
}

TEST(KeyBlob, EveryPrefixOfAGoodBlobIsBadData) {
  for (const GoodCase& g : GoodCases()) {
    SCOPED_TRACE(g.name);
    // Every length from 0 up to one short of the whole blob; for the public-key blob, prefixes of
    // 5 to 68 bytes give points of the wrong size.
    for (size_t n = 0; n < g.blob.size(); ++n) {
      KeyBlob b = Sentinel();
      ASSERT_EQ(Parse(tcm::Bytes(g.blob.begin(), g.blob.begin() + static_cast<std::ptrdiff_t>(n)), b),
                BlobStatus::kBadData)
          << n << " bytes";
      ExpectUnchanged(b);
    }
  }
}

TEST(KeyBlob, TypeWordIsReadOnlyFromFourBytes) {
  uint32_t type = 77;
  const uint8_t three[] = {3, 0, 0};
  EXPECT_EQ(ReadBlobType(three, sizeof three, type), BlobStatus::kBadData);
  // A null pointer with a size of 4 is refused as well, and neither refusal changes type.
  EXPECT_EQ(ReadBlobType(nullptr, 4, type), BlobStatus::kBadData);
  EXPECT_EQ(type, 77u);
  // Bytes after the first word are not looked at here; only ParseKeyBlob refuses trailing bytes.
  const uint8_t signing[] = {2, 0, 0, 0x80, 0xFF};
  EXPECT_EQ(ReadBlobType(signing, sizeof signing, type), BlobStatus::kOk);
  EXPECT_EQ(type, kSigningPairBlob);
}

TEST(KeyBlob, WriterRefusesFieldsItsFormDoesNotCarry) {
  struct Case {
    std::string name;
    KeyBlob blob;
    BlobStatus status;
  };
  auto blob = [](uint32_t type, tcm::Bytes m, tcm::Bytes e, tcm::Bytes p) {
    KeyBlob b;
    b.type = type;
    b.migratedData = std::move(m);
    b.encryptedKey = std::move(e);
    b.publicKey = std::move(p);
    return b;
  };
  // Each case breaks one rule of the writer: the type lookup, a field outside the layout, an empty
  // field of the layout, or a point whose first byte (0x00 in Filled(65, 0)) is not 04.
  const Case cases[] = {
      {"unknown type", blob(4, kMigrated, kEncrypted, {}), BlobStatus::kBadType},
      {"public key with migrated data", blob(1, kMigrated, {}, kPoint), BlobStatus::kBadData},
      {"public key of 66 bytes", blob(1, {}, {}, Point(2, 66)), BlobStatus::kBadData},
      {"SMS4 key with a public key", blob(3, kMigrated, kEncrypted, kPairPoint), BlobStatus::kBadData},
      {"SMS4 key without encrypted key", blob(3, kMigrated, {}, {}), BlobStatus::kBadData},
      {"pair without public key", blob(2, kMigrated, kEncrypted, {}), BlobStatus::kBadData},
      {"pair public key not a point", blob(2, kMigrated, kEncrypted, Filled(65, 0)), BlobStatus::kBadData},
      {"empty public key", blob(1, {}, {}, {}), BlobStatus::kBadData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // out starts non-empty, so any write made by a refused call shows up as a change.
    tcm::Bytes out = {0x55};
    EXPECT_EQ(WriteKeyBlob(c.blob, out), c.status);
    EXPECT_EQ(out, tcm::Bytes{0x55});
  }
}

}  // namespace
}  // namespace cryptmod
