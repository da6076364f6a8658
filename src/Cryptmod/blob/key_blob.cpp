// The provider's key blobs: one layout table, one bounded reader and one writer walk it.
#include "cryptmod/key_blob.h"

#include <limits>
#include <utility>

namespace cryptmod {
namespace {

using Field = tcm::Bytes KeyBlob::*;

constexpr uint64_t kMaxBlobSize = std::numeric_limits<uint32_t>::max();  // lengths are DWORDs

// A field's own form, checked before it is taken: true when the bytes are exactly one of it.
using FormCheck = bool (*)(tcm::Reader bytes);

struct FieldSpec {
  Field member;
  FormCheck form;  // null: any bytes
};

// A blob is its type word and its fields in order. A sized layout gives each field a length
// word; the public-key blob alone is the rest of the blob.
struct Layout {
  uint32_t type;
  bool sized;
  size_t count;
  FieldSpec fields[3];
};

// An SM2 public key as the key object holds it: the uncompressed point 04 || X || Y. The
// public-key form has no length word of its own, so this is what tells a cut or extended blob
// from a good one; a pair's public-key blob is kept in the container's registry tree, whose
// readers take at most 128 bytes.
bool IsSm2Point(tcm::Reader r) {
  uint8_t form = 0;
  return r.remaining() == kSm2PublicKeySize && r.u8(form) && form == kSm2PointForm;
}

constexpr FieldSpec kMigrated{&KeyBlob::migratedData, nullptr};
constexpr FieldSpec kEncrypted{&KeyBlob::encryptedKey, nullptr};
constexpr FieldSpec kPublicKey{&KeyBlob::publicKey, IsSm2Point};

constexpr Layout kLayouts[] = {
    {kPublicKeyBlob, false, 1, {kPublicKey}},
    {kSymmetricKeyBlob, true, 2, {kMigrated, kEncrypted}},
    {kExchangePairBlob, true, 3, {kMigrated, kEncrypted, kPublicKey}},
    {kSigningPairBlob, true, 3, {kMigrated, kEncrypted, kPublicKey}},
};

const Layout* FindLayout(uint32_t type) {
  for (const Layout& layout : kLayouts)
    if (layout.type == type) return &layout;
  return nullptr;
}

// The blob's words are little-endian; tcm::Reader and tcm::Writer are big-endian.
bool GetU32Le(tcm::Reader& r, uint32_t& v) {
  uint8_t b[kBlobWordSize];
  if (!r.bytes(b, sizeof b)) return false;
  v = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
      static_cast<uint32_t>(b[3]) << 24;
  return true;
}

void PutU32Le(tcm::Writer& w, uint32_t v) {
  const uint8_t b[kBlobWordSize] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                                    static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  w.bytes(b, sizeof b);
}

// The next field as a view: its length word and that many bytes, or (unsized) all that is left.
bool NextField(tcm::Reader& r, bool sized, tcm::Reader& field) {
  if (!sized) return r.sub(field, r.remaining());
  uint32_t length = 0;
  return GetU32Le(r, length) && r.sub(field, length);
}

bool FieldFits(const uint8_t* data, size_t size, const FieldSpec& spec) {
  return size != 0 && (!spec.form || spec.form(tcm::Reader(data, size)));
}

bool HasOnlyLayoutFields(const KeyBlob& blob, const Layout& layout) {
  for (Field member : {&KeyBlob::migratedData, &KeyBlob::encryptedKey, &KeyBlob::publicKey}) {
    bool inLayout = false;
    for (size_t i = 0; i < layout.count; ++i) inLayout = inLayout || layout.fields[i].member == member;
    if (!inLayout && !(blob.*member).empty()) return false;
  }
  return true;
}

}  // namespace

bool IsKeyPairBlob(uint32_t type) { return type == kExchangePairBlob || type == kSigningPairBlob; }

BlobStatus ReadBlobType(const uint8_t* data, size_t size, uint32_t& type) {
  tcm::Reader r(data, size);
  uint32_t word = 0;
  if (!GetU32Le(r, word)) return BlobStatus::kBadData;
  type = word;
  return BlobStatus::kOk;
}

BlobStatus ParseKeyBlob(const uint8_t* data, size_t size, KeyBlob& out) {
  uint32_t type = 0;
  const BlobStatus status = ReadBlobType(data, size, type);
  if (status != BlobStatus::kOk) return status;
  const Layout* layout = FindLayout(type);
  if (!layout) return BlobStatus::kBadType;

  tcm::Reader r(data, size);
  r.skip(kBlobWordSize);
  KeyBlob blob;
  blob.type = type;
  for (size_t i = 0; i < layout->count; ++i) {
    const FieldSpec& spec = layout->fields[i];
    tcm::Reader field;
    if (!NextField(r, layout->sized, field) || !FieldFits(field.current(), field.remaining(), spec))
      return BlobStatus::kBadData;
    field.bytes(blob.*spec.member, field.remaining());
  }
  if (!r.empty()) return BlobStatus::kBadData;  // trailing bytes: not a blob we wrote
  out = std::move(blob);
  return BlobStatus::kOk;
}

BlobStatus WriteKeyBlob(const KeyBlob& blob, tcm::Bytes& out) {
  const Layout* layout = FindLayout(blob.type);
  if (!layout) return BlobStatus::kBadType;
  if (!HasOnlyLayoutFields(blob, *layout)) return BlobStatus::kBadData;

  uint64_t total = kBlobWordSize;  // in 64 bits: four u32 lengths cannot overflow it
  for (size_t i = 0; i < layout->count; ++i) {
    const FieldSpec& spec = layout->fields[i];
    const tcm::Bytes& field = blob.*spec.member;
    if (!FieldFits(field.data(), field.size(), spec) || field.size() > kMaxBlobSize) return BlobStatus::kBadData;
    total += (layout->sized ? kBlobWordSize : 0) + static_cast<uint64_t>(field.size());
  }
  if (total > kMaxBlobSize) return BlobStatus::kBadData;

  tcm::Writer w(static_cast<size_t>(total));
  PutU32Le(w, blob.type);
  for (size_t i = 0; i < layout->count; ++i) {
    const tcm::Bytes& field = blob.*layout->fields[i].member;
    if (layout->sized) PutU32Le(w, static_cast<uint32_t>(field.size()));
    w.bytes(field);
  }
  if (!w.ok() || w.size() != total) return BlobStatus::kBadData;
  out = w.take();
  return BlobStatus::kOk;
}

}  // namespace cryptmod
