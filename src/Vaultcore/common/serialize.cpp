#include "vaultcore/serialize.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <new>
#include <vector>

#include "tcm/bytes.h"
#include "vaultcore/taskmem.h"

namespace {

// ---- structure descriptions ---------------------------------------------------------------------
//
// A structure is a list of fields in wire order. Each field names where it lives in the record:
//   Num   a 1, 2 or 4 byte number. ByFlag numbers are big-endian on the wire when the caller's
//         network flag is set and as they stand (host order) otherwise; Host numbers are always as
//         they stand, Big numbers always big-endian. In the record a number is always held as a
//         value, except that Host numbers are the blob's bytes as they stand.
//   Raw   a fixed number of bytes, copied as they are.
//   Part  a variable part: a buffer pointer in the record whose length is an earlier Num field
//         (named by its record offset); pad zero bytes are allocated behind the data.

enum class Kind : uint8_t { Num, Raw, Part };
enum class Order : uint8_t { ByFlag, Host, Big };

struct Field {
  Kind kind;
  uint16_t width;         // Num: 1, 2 or 4; Raw: byte count
  Order order;            // Num
  uint16_t offset;        // record offset of the value or buffer pointer
  uint16_t lengthOffset;  // Part: record offset of its length field
  uint8_t pad;            // Part
  bool secret;            // Part: wiped before it is freed
};

constexpr size_t kMaxFields = 24;

struct Layout {
  size_t recordSize;
  size_t minBlobAlloc;  // the blob buffer is at least this long
  std::vector<Field> fields;
};

#define AT(T, m) static_cast<uint16_t>(offsetof(T, m))

Field num(uint16_t offset, uint16_t width, Order order = Order::ByFlag) {
  return {Kind::Num, width, order, offset, 0, 0, false};
}
Field raw(uint16_t offset, uint16_t n) { return {Kind::Raw, n, Order::Host, offset, 0, 0, false}; }
Field part(uint16_t offset, uint16_t lengthOffset, uint8_t pad = 0, bool secret = false) {
  return {Kind::Part, 0, Order::Host, offset, lengthOffset, pad, secret};
}

// The key parameters as they appear inside a key, a public key and certify info; the parameter
// bytes get one zero byte behind them.
void appendKeyParms(std::vector<Field>& f, uint16_t base) {
  f.push_back(num(base + AT(tdTCM_KEY_PARMS, algorithmID), 4));
  f.push_back(num(base + AT(tdTCM_KEY_PARMS, encScheme), 2));
  f.push_back(num(base + AT(tdTCM_KEY_PARMS, sigScheme), 2));
  f.push_back(num(base + AT(tdTCM_KEY_PARMS, parmSize), 4));
  f.push_back(part(base + AT(tdTCM_KEY_PARMS, parms), base + AT(tdTCM_KEY_PARMS, parmSize), 1));
}

Layout keyLayout() {
  using T = tdTCM_KEY;
  std::vector<Field> f{num(AT(T, tag), 2), num(AT(T, fill), 2), num(AT(T, keyUsage), 2),
                       num(AT(T, keyFlags), 4), num(AT(T, authDataUsage), 1)};
  appendKeyParms(f, AT(T, algorithmParms));
  f.push_back(num(AT(T, PCRInfoSize), 4));
  f.push_back(part(AT(T, PCRInfo), AT(T, PCRInfoSize)));
  f.push_back(num(AT(T, pubKey.keyLength), 4));
  f.push_back(part(AT(T, pubKey.key), AT(T, pubKey.keyLength), 1));
  f.push_back(num(AT(T, encDataSize), 4));
  f.push_back(part(AT(T, encData), AT(T, encDataSize), 1));
  return {sizeof(T), 0, f};
}

Layout certifyInfoLayout() {
  using T = tdTCM_CERTIFY_INFO;
  std::vector<Field> f{num(AT(T, tag), 2), num(AT(T, fill), 2), num(AT(T, keyUsage), 2),
                       num(AT(T, keyFlags), 4), num(AT(T, authDataUsage), 1)};
  appendKeyParms(f, AT(T, algorithmParms));
  f.push_back(raw(AT(T, pubkeyDigest), 32));
  f.push_back(raw(AT(T, data), 32));
  f.push_back(num(AT(T, parentPCRStatus), 1));
  f.push_back(num(AT(T, PCRInfoSize), 4));
  f.push_back(part(AT(T, PCRInfo), AT(T, PCRInfoSize)));
  return {sizeof(T), 0, f};
}

Layout pcrCompositeLayout() {
  using T = tdTCM_PCR_COMPOSITE;
  return {sizeof(T), 0,
          {num(AT(T, select.sizeOfSelect), 2), part(AT(T, select.pcrSelect), AT(T, select.sizeOfSelect)),
           num(AT(T, valueSize), 4), part(AT(T, pcrValue), AT(T, valueSize))}};
}

Layout pubKeyLayout() {
  using T = tdTCM_PUBKEY;
  std::vector<Field> f;
  appendKeyParms(f, AT(T, algorithmParms));
  f.push_back(num(AT(T, keyLength), 4));
  f.push_back(part(AT(T, key), AT(T, keyLength)));
  return {sizeof(T), 0, f};
}

// Key information never changes byte order; its blob is the 50 bytes of the fixed fields, then
// the vendor data, in a buffer of at least 54 bytes.
Layout keyInfoLayout() {
  using T = tdTSM_KM_KEYINFO;
  return {sizeof(T), 54,
          {raw(AT(T, versionInfo), 4), raw(AT(T, keyUUID), 16), raw(AT(T, parentKeyUUID), 16),
           num(AT(T, bAuthDataUsage), 1), num(AT(T, persistentStorageType), 4, Order::Host),
           num(AT(T, persistentStorageTypeParent), 4, Order::Host), num(AT(T, fIsLoaded), 1),
           num(AT(T, ulVendorDataLength), 4, Order::Host),
           part(AT(T, rgbVendorData), AT(T, ulVendorDataLength), 1)}};
}

// The key size is always big-endian; algorithm and scheme keep the blob's byte order.
Layout symmetricKeyLayout() {
  using T = tdTCM_SYMMETRIC_KEY;
  return {sizeof(T), 0,
          {num(AT(T, algorithmID), 4, Order::Host), num(AT(T, encScheme), 2, Order::Host),
           num(AT(T, size), 2, Order::Big), part(AT(T, data), AT(T, size), 1, true)}};
}

Layout twoBuffersLayout() {
  using T = tdTCM_TWO_BUFFERS;
  return {sizeof(T), 0,
          {num(AT(T, sizeA), 4, Order::Host), num(AT(T, sizeB), 4, Order::Host), raw(AT(T, digest), 32),
           part(AT(T, bufferA), AT(T, sizeA)), part(AT(T, bufferB), AT(T, sizeB))}};
}

Layout pubKeyDigestLayout() {
  using T = tdTCM_PUBKEY_DIGEST;
  return {sizeof(T), 0,
          {num(AT(T, algorithmID), 4, Order::Host), num(AT(T, schemes), 4, Order::Host),
           num(AT(T, parmSize), 4, Order::Host), part(AT(T, parms), AT(T, parmSize)),
           num(AT(T, keyLength), 4, Order::Host), part(AT(T, key), AT(T, keyLength)),
           num(AT(T, value), 2, Order::Host), raw(AT(T, digest), 32)}};
}

// Tag and entity type are kept as they stand; the two sizes follow the caller's flag in both
// directions.
Layout storedDataLayout() {
  using T = tdTCM_STORED_DATA;
  return {sizeof(T), 0,
          {num(AT(T, tag), 2, Order::Host), num(AT(T, et), 2, Order::Host), num(AT(T, sealInfoSize), 4),
           part(AT(T, sealInfo), AT(T, sealInfoSize)), num(AT(T, encDataSize), 4),
           part(AT(T, encData), AT(T, encDataSize))}};
}

Layout keyParmsLayout() {
  std::vector<Field> f;
  appendKeyParms(f, 0);
  return {sizeof(tdTCM_KEY_PARMS), 0, f};
}

Layout pcrInfoLayout() {
  using T = tdTCM_PCR_INFO;
  return {sizeof(T), 0,
          {num(AT(T, tag), 2), num(AT(T, localityAtCreation), 1), num(AT(T, localityAtRelease), 1),
           num(AT(T, creationPCRSelection.sizeOfSelect), 2),
           part(AT(T, creationPCRSelection.pcrSelect), AT(T, creationPCRSelection.sizeOfSelect), 1),
           num(AT(T, releasePCRSelection.sizeOfSelect), 2),
           part(AT(T, releasePCRSelection.pcrSelect), AT(T, releasePCRSelection.sizeOfSelect), 1),
           raw(AT(T, digestAtCreation), 32), raw(AT(T, digestAtRelease), 32)}};
}

#undef AT

const Layout* layoutFor(int type) {
  static const Layout key = keyLayout(), certify = certifyInfoLayout(), composite = pcrCompositeLayout(),
                      pub = pubKeyLayout(), keyInfo = keyInfoLayout(), sym = symmetricKeyLayout(),
                      two = twoBuffersLayout(), pubDigest = pubKeyDigestLayout(), stored = storedDataLayout(),
                      parms = keyParmsLayout(), pcrInfo = pcrInfoLayout();
  switch (type) {
    case SER_KEY: return &key;
    case SER_CERTIFY_INFO: return &certify;
    case SER_PCR_COMPOSITE: return &composite;
    case SER_PUBKEY: return &pub;
    case SER_KM_KEYINFO: return &keyInfo;
    case SER_SYMMETRIC_KEY: return &sym;
    case SER_TWO_BUFFERS: return &two;
    case SER_PUBKEY_DIGEST: return &pubDigest;
    case SER_PCR_SELECTION_VALUES: return &composite;
    case SER_STORED_DATA: return &stored;
    case SER_KEY_PARMS: return &parms;
    case SER_PCR_INFO: return &pcrInfo;
    default: return nullptr;
  }
}

// ---- record access --------------------------------------------------------------------------

uint32_t recordNum(const uint8_t* rec, const Field& f) {
  switch (f.width) {
    case 1: return rec[f.offset];
    case 2: { uint16_t v; std::memcpy(&v, rec + f.offset, 2); return v; }
    default: { uint32_t v; std::memcpy(&v, rec + f.offset, 4); return v; }
  }
}

uint32_t recordLength(const uint8_t* rec, const Layout& l, const Field& p) {
  for (const Field& f : l.fields)
    if (f.kind == Kind::Num && f.offset == p.lengthOffset) return recordNum(rec, f);
  return 0;
}

uint8_t* recordPointer(const uint8_t* rec, const Field& f) {
  uint8_t* p;
  std::memcpy(&p, rec + f.offset, sizeof p);
  return p;
}
void setRecordPointer(uint8_t* rec, const Field& f, uint8_t* p) { std::memcpy(rec + f.offset, &p, sizeof p); }

bool bigEndian(const Field& f, bool network) {
  return f.order == Order::Big || (f.order == Order::ByFlag && network);
}

// ---- wire walks -----------------------------------------------------------------------------

// Reads one number from the wire: its value, and the bytes the record holds for it.
bool readNum(tcm::Reader& r, const Field& f, bool network, uint32_t& value, uint8_t held[4]) {
  if (!bigEndian(f, network)) {
    if (!r.bytes(held, f.width)) return false;
    value = 0;
    if (f.width == 1) value = held[0];
    if (f.width == 2) { uint16_t v; std::memcpy(&v, held, 2); value = v; }
    if (f.width == 4) std::memcpy(&value, held, 4);
    return true;
  }
  bool ok = false;
  if (f.width == 1) { uint8_t v = 0; ok = r.u8(v); value = v; held[0] = v; }
  if (f.width == 2) { uint16_t v = 0; ok = r.u16(v); value = v; std::memcpy(held, &v, 2); }
  if (f.width == 4) { uint32_t v = 0; ok = r.u32(v); value = v; std::memcpy(held, &v, 4); }
  return ok;
}

// Walks the blob through the description, checking that every part lies within it, and tells
// how many bytes the structure takes. Reads nothing outside [blob, blob + blobSize).
bool measureWire(const Layout& l, const uint8_t* blob, uint32_t blobSize, bool network, uint32_t* size) {
  tcm::Reader r(blob, blobSize);
  std::array<uint32_t, kMaxFields> lengths{};
  if (l.fields.size() > lengths.size()) return false;
  for (size_t i = 0; i < l.fields.size(); ++i) {
    const Field& f = l.fields[i];
    uint8_t held[4];
    switch (f.kind) {
      case Kind::Num:
        if (!readNum(r, f, network, lengths[i], held)) return false;
        break;
      case Kind::Raw:
        if (!r.skip(f.width)) return false;
        break;
      case Kind::Part: {
        uint32_t n = 0;
        for (size_t j = 0; j < i; ++j)
          if (l.fields[j].kind == Kind::Num && l.fields[j].offset == f.lengthOffset) n = lengths[j];
        if (!r.skip(n)) return false;
        break;
      }
    }
  }
  *size = static_cast<uint32_t>(r.offset());
  return true;
}

void freeParts(const Layout& l, uint8_t* rec) {
  for (const Field& f : l.fields) {
    if (f.kind != Kind::Part) continue;
    uint8_t* p = recordPointer(rec, f);
    if (!p) continue;
    if (f.secret)
      vaultcore::TaskMemFreeWiped(p, recordLength(rec, l, f));
    else
      vaultcore::TaskMemFree(p);
    setRecordPointer(rec, f, nullptr);
  }
}

// Fills a zeroed record from a blob that measureWire accepted. False only when memory runs out;
// the parts allocated so far stay in the record for the caller to free.
bool fillRecord(const Layout& l, const uint8_t* blob, uint32_t blobSize, bool network, uint8_t* rec) {
  tcm::Reader r(blob, blobSize);
  for (const Field& f : l.fields) {
    switch (f.kind) {
      case Kind::Num: {
        uint32_t value = 0;
        uint8_t held[4];
        if (!readNum(r, f, network, value, held)) return false;
        std::memcpy(rec + f.offset, held, f.width);
        break;
      }
      case Kind::Raw:
        if (!r.bytes(rec + f.offset, f.width)) return false;
        break;
      case Kind::Part: {
        uint32_t n = recordLength(rec, l, f);
        if (n == 0) break;
        auto* buf = static_cast<uint8_t*>(vaultcore::TaskMemAlloc(size_t{n} + f.pad));
        if (!buf) return false;
        setRecordPointer(rec, f, buf);
        if (!r.bytes(buf, n)) return false;
        break;
      }
    }
  }
  return true;
}

// The wire size of a record; false when it passes 32 bits or a length names a null buffer.
bool measureRecord(const Layout& l, const uint8_t* rec, uint64_t* size) {
  uint64_t total = 0;
  for (const Field& f : l.fields) {
    if (f.kind != Kind::Part) {
      total += f.width;
      continue;
    }
    uint32_t n = recordLength(rec, l, f);
    if (n && !recordPointer(rec, f)) return false;
    total += n;
  }
  if (total > 0xFFFFFFFFu) return false;
  *size = total;
  return true;
}

void writeRecord(const Layout& l, const uint8_t* rec, bool network, tcm::Writer& w) {
  for (const Field& f : l.fields) {
    switch (f.kind) {
      case Kind::Num:
        if (!bigEndian(f, network)) {
          w.bytes(rec + f.offset, f.width);
        } else {
          uint32_t v = recordNum(rec, f);
          if (f.width == 1) w.u8(static_cast<uint8_t>(v));
          if (f.width == 2) w.u16(static_cast<uint16_t>(v));
          if (f.width == 4) w.u32(v);
        }
        break;
      case Kind::Raw:
        w.bytes(rec + f.offset, f.width);
        break;
      case Kind::Part:
        w.bytes(recordPointer(rec, f), recordLength(rec, l, f));
        break;
    }
  }
}

}  // namespace

bool CSerialize::Serialize(int type, const void* record, uint32_t* blobSize, uint8_t** blob, bool toNetwork) {
  if (blobSize) *blobSize = 0;
  if (blob) *blob = nullptr;
  const Layout* l = layoutFor(type);
  if (!l || !record || !blobSize || !blob) return false;
  const auto* rec = static_cast<const uint8_t*>(record);
  uint64_t size = 0;
  if (!measureRecord(*l, rec, &size)) return false;

  size_t alloc = size < l->minBlobAlloc ? l->minBlobAlloc : static_cast<size_t>(size);
  auto* out = static_cast<uint8_t*>(vaultcore::TaskMemAlloc(alloc));
  if (!out) return false;
  tcm::Bytes bytes;
  try {
    tcm::Writer w(static_cast<size_t>(size));
    writeRecord(*l, rec, toNetwork, w);
    if (w.ok()) bytes = w.take();
  } catch (const std::bad_alloc&) {
    bytes.clear();
  }
  if (bytes.size() != size) {  // out of memory (the walk writes exactly what it measured)
    vaultcore::TaskMemFree(out);
    return false;
  }
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  tcm::secureWipe(bytes.data(), bytes.size());
  *blob = out;
  *blobSize = static_cast<uint32_t>(size);
  return true;
}

bool CSerialize::Deserialize(int type, uint32_t blobSize, const uint8_t* blob, void** record, bool fromNetwork) {
  if (record) *record = nullptr;
  const Layout* l = layoutFor(type);
  uint32_t size = 0;
  if (!l || !record || !blob || !measureWire(*l, blob, blobSize, fromNetwork, &size)) return false;

  auto* rec = static_cast<uint8_t*>(vaultcore::TaskMemAlloc(l->recordSize));
  if (!rec) return false;
  if (!fillRecord(*l, blob, size, fromNetwork, rec)) {
    freeParts(*l, rec);
    vaultcore::TaskMemFree(rec);
    return false;
  }
  *record = rec;
  return true;
}

bool CSerialize::GetBlobSize(int type, uint32_t blobSize, const uint8_t* blob, uint32_t* size, bool fromNetwork) {
  if (size) *size = 0;
  const Layout* l = layoutFor(type);
  if (!l || !blob || !size) return false;
  return measureWire(*l, blob, blobSize, fromNetwork, size);
}

bool CSerialize::FreeStruct(int type, void* record) {
  const Layout* l = layoutFor(type);
  if (!l || !record) return true;
  freeParts(*l, static_cast<uint8_t*>(record));
  vaultcore::TaskMemFree(record);
  return true;
}

bool CSerialize::AuthToWire(const tdTCM_AUTH* auth, uint8_t* trailer) {
  if (!auth || !trailer) return false;
  std::memcpy(trailer, &auth->AuthHandle, 4);
  std::memcpy(trailer + 4, auth->HMAC, sizeof auth->HMAC);
  return true;
}

bool CSerialize::KeyToNetwork(int type, uint32_t blobSize, const uint8_t* blob, uint8_t* out) {
  uint32_t size = 0;
  if (!out || !GetBlobSize(type, blobSize, blob, &size, false) || size != blobSize) return false;
  void* rec = nullptr;
  if (!Deserialize(type, blobSize, blob, &rec, false)) return false;
  uint8_t* wire = nullptr;
  uint32_t wireSize = 0;
  bool ok = Serialize(type, rec, &wireSize, &wire, true) && wireSize == blobSize;
  if (ok && wireSize) std::memcpy(out, wire, wireSize);
  vaultcore::TaskMemFreeWiped(wire, wireSize);
  FreeStruct(type, rec);
  return ok;
}
