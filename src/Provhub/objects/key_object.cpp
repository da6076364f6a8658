/*
 * Keeps a key object's tdTCM_KEY record and its registration info, with each variable-length part
 * (parameters, PCR info, public key, encrypted data, vendor data) held in a KeyBuffer whose
 * pointer and length are installed into the record, so the record never owns memory itself.
 * Attribute calls are routed by flag and sub-flag to setters and getters that check bounds and key
 * kind, make every new buffer before touching the record, then install it, freeing the wiped old
 * one. Init flags pick a row of key types and apply it through the same setters, and the key blob
 * and PCR info are decoded by the serialiser on demand.
 */
#include "provhub/key_object.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

#include "alg/sm3.h"
#include "provhub/auth_math.h"
#include "provhub/provider_codes.h"
#include "tcm/tcm_types.h"
#include "vaultcore/serialize.h"
#include "vaultcore/taskmem.h"

namespace provhub {

using tcm::TSP_E_INVALID_OBJ_ACCESS;

// ---- owned buffers --------------------------------------------------------------------------------

KeyBuffer::KeyBuffer(KeyBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
  // The moved-from buffer gives up its pointer so that the bytes have one owner and are freed only
  // once.
  other.data_ = nullptr;
  other.size_ = 0;
}

KeyBuffer& KeyBuffer::operator=(KeyBuffer&& other) noexcept {
  // Without this guard Reset would wipe and free the very bytes that are meant to be kept.
  if (this != &other) {
    // Reset nulls this buffer's fields first, so the swaps below leave `other` empty and this
    // buffer holding its bytes.
    Reset();
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
  }
  return *this;
}

// Size 0 succeeds with an empty buffer and no allocation; a failed allocation also leaves `out`
// empty, since Reset has already run.
bool KeyBuffer::Make(size_t size, KeyBuffer& out) {
  out.Reset();
  if (size == 0) return true;
  auto* p = static_cast<uint8_t*>(vaultcore::TaskMemAlloc(size));  // zero-filled
  if (!p) return false;
  out.data_ = p;
  out.size_ = size;
  return true;
}

bool KeyBuffer::Copy(const uint8_t* bytes, size_t length, size_t size, KeyBuffer& out) {
  // The buffer gets max(size, length) bytes and is never cut short: 12 parameter bytes copied with
  // size kParmsBufferSize get the larger buffer, the tail left zero by the allocator.
  if (!Make(std::max(size, length), out)) return false;
  // With length 0 nothing is copied, so a null `bytes` never reaches memcpy.
  if (length) std::memcpy(out.data_, bytes, length);
  return true;
}

void KeyBuffer::Reset() {
  // Wiped before freeing, since these buffers may hold private-key records, secrets and IVs.
  vaultcore::TaskMemFreeWiped(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

// ---- helpers ----------------------------------------------------------------------------------------

namespace {

constexpr uint16_t kEncSchemeSm2Sign = 4;
constexpr uint16_t kSigSchemeSm2Sign = 5;
constexpr uint16_t kEncSchemeSm2Storage = 6;
constexpr uint16_t kEncSchemeSms4 = 8;
constexpr uint16_t kSigSchemeNone = 1;
constexpr uint32_t kSm2KeyBits = 256;
constexpr uint32_t kSms4KeyBits = 128;
constexpr uint32_t kSms4BlockBits = 128;
constexpr uint32_t kSms4IvBytes = 16;
// Parameter words: key length at offset 0, block size at 4, IV size at 8, each a big-endian 32-bit
// word.
constexpr size_t kBlockSizeOffset = 4;
constexpr size_t kIvSizeOffset = 8;
// First byte of a plain store record, telling a symmetric key record from a private-key record.
constexpr uint8_t kPayloadSymmetric = 0;
constexpr uint8_t kPayloadPrivate = 1;

// Decides which key-blob sub-attributes a key accepts and whether a usage change brings the SMS4
// parameter size.
bool IsSymmetricUsage(uint16_t usage) {
  return usage == KeyObjectState::kUsageSymmetricStorage || usage == KeyObjectState::kUsageSymmetricBinding;
}

// Attribute values come as 32 bits and are cut to the key field's width: 0x10011 as a usage
// becomes 0x0011.
uint16_t Low16(uint32_t v) { return static_cast<uint16_t>(v & 0xFFFFu); }
uint8_t Low8(uint32_t v) { return static_cast<uint8_t>(v & 0xFFu); }

void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

void PutBe32(uint8_t* p, uint32_t v) {
  // Most significant byte first: 256 becomes 00 00 01 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

uint32_t GetBe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// A record made by the serialiser, freed by it.
template <int Type>
struct SerializedFree {
  // The record goes back to the serialiser's FreeStruct with the same type it was deserialised as.
  void operator()(void* record) const { CSerialize().FreeStruct(Type, record); }
};
using ParsedKey = std::unique_ptr<tdTCM_KEY, SerializedFree<SER_KEY>>;
using ParsedPcrInfo = std::unique_ptr<tdTCM_PCR_INFO, SerializedFree<SER_PCR_INFO>>;

// The key's PCR info as a tdTCM_PCR_INFO, parsed afresh (the bytes are the caller's, checked by
// the serialiser against their size). Missing or unparsable: TSP_E_INVALID_OBJ_ACCESS.
uint32_t ParsePcrInfo(const tdTCM_KEY& key, ParsedPcrInfo& out) {
  CSerialize serializer;
  uint32_t size = 0;
  // GetBlobSize checks the bytes hold a whole PCR info within PCRInfoSize; only this check, or
  // missing bytes, gives TSP_E_INVALID_OBJ_ACCESS.
  if (!key.PCRInfo || key.PCRInfoSize == 0 ||
      !serializer.GetBlobSize(SER_PCR_INFO, key.PCRInfoSize, key.PCRInfo, &size, true))
    return TSP_E_INVALID_OBJ_ACCESS;
  void* record = nullptr;
  if (!serializer.Deserialize(SER_PCR_INFO, key.PCRInfoSize, key.PCRInfo, &record, true)) return TSP_E_OUTOFMEMORY;
  // Ownership passes to `out`, so the record is freed on every path the caller returns by.
  out.reset(static_cast<tdTCM_PCR_INFO*>(record));
  return TSP_SUCCESS;
}

// Fills a byte result; no bytes means absent (size 0, no buffer).
uint32_t Answer(KeyObjectState::AttribData& out, const uint8_t* bytes, size_t size) {
  // `out` is reset first so that an empty or failed answer never carries bytes from an earlier
  // call.
  out = KeyObjectState::AttribData{};
  if (size == 0) return TSP_SUCCESS;
  // The vector may throw on allocation; the throw is turned into a result code because every
  // caller returns codes.
  try {
    out.bytes.assign(bytes, bytes + size);
  } catch (const std::bad_alloc&) {
    return TSP_E_OUTOFMEMORY;
  }
  out.present = true;
  return TSP_SUCCESS;
}

}  // namespace

// ---- construction -----------------------------------------------------------------------------------

KeyObjectState::KeyObjectState() {
  // A fresh key is an SM2 storage key with authorisation always required, not loaded.
  key_.tag = kTagKey;
  key_.keyUsage = kUsageStorage;
  key_.keyFlags = 0;
  key_.authDataUsage = kAuthAlways;
  key_.algorithmParms.algorithmID = kAlgorithmSm2;
  key_.algorithmParms.encScheme = kEncSchemeSm2Storage;
  key_.algorithmParms.sigScheme = kSigSchemeNone;
  key_.algorithmParms.parmSize = kParmSizeSm2;
  KeyBuffer parms;
  // Throwing here rather than leaving the parameter pointer null matters because WriteParmsWord
  // below and later writes do not check it.
  if (!KeyBuffer::Make(kParmsBufferSize, parms)) throw std::bad_alloc();  // never half-made
  InstallParms(std::move(parms));
  // Word 0 gives the SM2 key length of 256 bits.
  WriteParmsWord(0, kSm2KeyBits);

  info_.versionInfo = tdTSM_VERSION{1, 0, 0, 0};
  info_.bAuthDataUsage = kAuthAlways;
  info_.fIsLoaded = 0;
}

bool KeyObjectState::IsSymmetricKey() const { return IsSymmetricUsage(key_.keyUsage); }

void KeyObjectState::SetStorageTypes(uint32_t storageType, uint32_t parentStorageType) {
  info_.persistentStorageType = storageType;
  info_.persistentStorageTypeParent = parentStorageType;
}

// ---- part buffers -----------------------------------------------------------------------------------

void KeyObjectState::InstallParms(KeyBuffer&& buffer) {
  // Every parameter buffer goes through here so that algorithmParms.parms always points at bytes
  // parms_ owns, never at a freed buffer.
  parms_ = std::move(buffer);
  key_.algorithmParms.parms = parms_.data();
}

void KeyObjectState::InstallPart(KeyBuffer& slot, uint8_t*& pointer, uint32_t& length, KeyBuffer&& buffer,
                                 uint32_t newLength) {
  // Moving into the slot wipes and frees the old part; an empty new buffer gives length 0, so
  // pointer null and length 0 always agree.
  slot = std::move(buffer);
  pointer = slot.data();
  length = slot.data() ? newLength : 0;
}

bool KeyObjectState::EnsureParms(size_t minimum) {
  // The buffer never drops below kParmsBufferSize; a big enough buffer is kept without allocating,
  // and a failed grow leaves the old one in place.
  const size_t needed = std::max(minimum, kParmsBufferSize);
  if (parms_.size() >= needed) return true;
  KeyBuffer grown;
  if (!KeyBuffer::Copy(parms_.data(), parms_.size(), needed, grown)) return false;
  InstallParms(std::move(grown));
  return true;
}

// Only called on a buffer EnsureParms has sized (kParmsBufferSize bytes at least).
void KeyObjectState::WriteParmsWord(size_t offset, uint32_t value) { PutBe32(parms_.data() + offset, value); }

// Reads a big-endian word; the caller must know a buffer exists, as GetKeyInfo checks before
// reading word 0.
uint32_t KeyObjectState::ParmsWord(size_t offset) const { return GetBe32(parms_.data() + offset); }

uint32_t KeyObjectState::SetKeyParms(uint32_t algorithmID, uint16_t encScheme, uint16_t sigScheme,
                                     uint32_t parmSize, const uint8_t* parms) {
  // All checks and the copy come before any field changes, so a refusal or failed copy leaves the
  // key as it was.
  if (parmSize > kMaxParmSize || (parmSize && !parms)) return TSP_E_BAD_PARAMETER;
  KeyBuffer buffer;
  // Non-empty parameters are padded to kParmsBufferSize so later word and IV writes stay inside;
  // size 0 leaves no buffer and a null parms pointer.
  if (!KeyBuffer::Copy(parms, parmSize, parmSize ? kParmsBufferSize : 0, buffer)) return TSP_E_OUTOFMEMORY;
  key_.algorithmParms.algorithmID = algorithmID;
  key_.algorithmParms.encScheme = encScheme;
  key_.algorithmParms.sigScheme = sigScheme;
  key_.algorithmParms.parmSize = parmSize;
  InstallParms(std::move(buffer));
  return TSP_SUCCESS;
}

// ---- init flags ---------------------------------------------------------------------------------------

struct KeyObjectState::TypeRow {
  // The init-flag bits under kInitTypeMask that select this row.
  uint32_t nibble;
  uint16_t usage;
  uint32_t algorithm;
  uint16_t encScheme;
  uint16_t sigScheme;
  uint32_t parmSize;
  uint32_t keyLength;
};

const KeyObjectState::TypeRow* KeyObjectState::FindTypeRow(uint32_t nibble) {
  // Four SM2 rows (signing, storage, identity, binding) and two SMS4 rows (symmetric storage and
  // binding); a nibble not listed gives null, and no type is applied.
  static constexpr TypeRow kRows[] = {
      {0x10, kUsageSigning, kAlgorithmSm2, kEncSchemeSm2Sign, kSigSchemeSm2Sign, kParmSizeSm2, kSm2KeyBits},
      {0x20, kUsageStorage, kAlgorithmSm2, kEncSchemeSm2Storage, kSigSchemeNone, kParmSizeSm2, kSm2KeyBits},
      {0x30, kUsageIdentity, kAlgorithmSm2, kEncSchemeSm2Sign, kSigSchemeSm2Sign, kParmSizeSm2, kSm2KeyBits},
      {0x50, kUsageBinding, kAlgorithmSm2, kEncSchemeSm2Storage, kSigSchemeNone, kParmSizeSm2, kSm2KeyBits},
      {0x80, kUsageSymmetricStorage, kAlgorithmSms4, kEncSchemeSms4, kSigSchemeNone, kParmSizeSms4, kSms4KeyBits},
      {0x90, kUsageSymmetricBinding, kAlgorithmSms4, kEncSchemeSms4, kSigSchemeNone, kParmSizeSms4, kSms4KeyBits},
  };
  for (const TypeRow& row : kRows) {
    if (row.nibble == nibble) return &row;
  }
  return nullptr;
}

// Usage, algorithm, encryption scheme, signature scheme through the attribute setter; then the
// parameter size directly; for SMS4 the block and IV size words; then the key length.
uint32_t KeyObjectState::ApplyTypeRow(const TypeRow& row) {
  // These go through SetKeyInfo so a symmetric usage also grows the parameter buffer and sets the
  // SMS4 parameter size, as any usage set by attribute would.
  const std::pair<uint32_t, uint32_t> steps[] = {{kSubUsage, row.usage},
                                                 {kSubAlgorithm, row.algorithm},
                                                 {kSubEncScheme, row.encScheme},
                                                 {kSubSigScheme, row.sigScheme}};
  for (const auto& step : steps) {
    if (uint32_t rc = SetKeyInfo(step.first, step.second)) return rc;
  }
  // Set directly after the usage step, because SetKeyInfo sets a size only for symmetric usages
  // and would leave an SM2 row with the previous key's size.
  key_.algorithmParms.parmSize = row.parmSize;
  // The SMS4 block and IV size words; ApplyInitFlags has already sized the buffer for the row, so
  // these writes fit.
  if (row.algorithm == kAlgorithmSms4) {
    WriteParmsWord(kBlockSizeOffset, kSms4BlockBits);
    WriteParmsWord(kIvSizeOffset, kSms4IvBytes);
  }
  // Through SetKeyLength: 128 becomes 1 << (1 + 6) = 128 and 256 becomes 1 << (2 + 6) = 256.
  return SetKeyInfo(kSubKeyLength, row.keyLength);
}

void KeyObjectState::MakeStorageMasterKey() {
  // The storage master key takes the chip's fixed handle and counts as loaded.
  handle_ = HeldHandle(tcm::TCM_KH_SMK);
  info_.fIsLoaded = 1;
  key_.keyUsage = kUsageSymmetricStorage;
  key_.keyFlags = 0;
  key_.authDataUsage = kAuthAlways;
  key_.algorithmParms.algorithmID = kAlgorithmSms4;
  key_.algorithmParms.encScheme = kEncSchemeSms4;
  key_.algorithmParms.sigScheme = kSigSchemeNone;
  key_.algorithmParms.parmSize = kParmSizeSms4;
  // The SMS4 parameter bytes are zeroed first, dropping any IV left by an earlier key, then the
  // three words are written.
  std::memset(parms_.data(), 0, kParmSizeSms4);
  WriteParmsWord(0, kSms4KeyBits);
  WriteParmsWord(kBlockSizeOffset, kSms4BlockBits);
  WriteParmsWord(kIvSizeOffset, kSms4IvBytes);
  // A storage master key is marked as not registered, whatever was set before.
  registerAttribute_ = kNotRegistered;
}

uint32_t KeyObjectState::ApplyInitFlags(uint32_t flags) {
  // The parameter buffer is sized first, so that no later step can fail half-way.
  if (flags & kInitStorageMasterKey) {
    if (!EnsureParms(kParmSizeSms4)) return TSP_E_OUTOFMEMORY;
    MakeStorageMasterKey();  // no other bit counts
    return TSP_SUCCESS;
  }
  const TypeRow* row = FindTypeRow(flags & kInitTypeMask);
  // Only the row's parameter size can need memory; with it sized first, the later usage step finds
  // the buffer big enough.
  if (row && !EnsureParms(row->parmSize)) return TSP_E_OUTOFMEMORY;

  uint32_t rc = TSP_SUCCESS;
  // When both authorisation bits are set, always-required wins over private-use-only.
  if (flags & kInitAuthAlways)
    rc = SetKeyInfo(kSubAuthDataUsage, kAuthAlways);
  else if (flags & kInitAuthPrivateUseOnly)
    rc = SetKeyInfo(kSubAuthDataUsage, kAuthPrivateUseOnly);
  // Each step runs only after the ones before succeeded; the first failure is returned, with
  // earlier steps already applied.
  if (rc == TSP_SUCCESS && (flags & kInitVolatile)) rc = SetKeyInfo(kSubVolatile, 1);
  if (rc == TSP_SUCCESS && (flags & kInitMigratable)) rc = SetKeyInfo(kSubMigratable, 1);
  // The type row goes last, so its usage and schemes overwrite anything set before.
  if (rc == TSP_SUCCESS && row) rc = ApplyTypeRow(*row);
  return rc;
}

// ---- internal attributes ------------------------------------------------------------------------------

uint32_t KeyObjectState::SetInternalAttrib(uint32_t selector, uint32_t unused, uint32_t value) {
  // The middle argument is not read.
  switch (selector) {
    case kInternalInitFlags:
      return ApplyInitFlags(value);
    case kInternalHandle:
      handle_ = value;
      return TSP_SUCCESS;
    case kInternalLoaded:
      // Only the low byte of the value is kept as the loaded flag.
      info_.fIsLoaded = Low8(value);
      return TSP_SUCCESS;
    default:
      return TSP_E_INTERNAL_ERROR;
  }
}

uint32_t KeyObjectState::GetInternalAttrib(uint32_t selector, uint32_t unused, uint32_t* value) const {
  if (!value) return TSP_E_BAD_PARAMETER;
  switch (selector) {
    case kInternalHandle:
      *value = handle_;
      return TSP_SUCCESS;
    // A stored 0xFF reads back as 0xFFFFFFFF, a stored 1 as 1.
    case kInternalLoaded:  // the flag byte as a signed number
      *value = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(info_.fIsLoaded)));
      return TSP_SUCCESS;
    default:
      // An unknown selector here gives TSP_E_INVALID_ATTRIB_FLAG, while the setter gives
      // TSP_E_INTERNAL_ERROR for the same case.
      return TSP_E_INVALID_ATTRIB_FLAG;
  }
}

// ---- 32-bit attributes --------------------------------------------------------------------------------

// 2 to the power (value / 128 + 6): 128 -> 128, 256 -> 256, 384 -> 512. Values past 2^31 bits have
// no 32-bit answer and are refused.
uint32_t KeyObjectState::SetKeyLength(uint32_t value) {
  if (value > kMaxKeyLengthValue) return TSP_E_INVALID_ATTRIB_DATA;
  // A key whose parameters were emptied by SetKeyParms with size 0 gets a fresh zero-filled buffer
  // here before word 0 is written.
  if (!EnsureParms(sizeof(uint32_t))) return TSP_E_OUTOFMEMORY;
  // The division truncates: 300 gives 300 / 128 = 2 and so 1 << 8 = 256 bits.
  WriteParmsWord(0, 1u << (value / 128 + 6));
  return TSP_SUCCESS;
}

// `strict`: only 0 and 1 are accepted; otherwise anything but 1 clears the bit.
uint32_t KeyObjectState::SetFlagBit(uint32_t bit, uint32_t value, bool strict) {
  // With `strict`, a value of 2 is refused; without it, 2 clears the bit like 0.
  if (value == 1) {
    key_.keyFlags |= bit;
  } else if (value == 0 || !strict) {
    key_.keyFlags &= ~bit;
  } else {
    return TSP_E_INVALID_ATTRIB_DATA;
  }
  return TSP_SUCCESS;
}

uint32_t KeyObjectState::SetKeyInfo(uint32_t subFlag, uint32_t value) {
  tdTCM_KEY_PARMS& parms = key_.algorithmParms;
  switch (subFlag) {
    case kSubKeyLength:
      return SetKeyLength(value);
    case kSubUsage:
      // The symmetric usages take the SMS4 parameter size; the parameter bytes stay as they are.
      if (IsSymmetricUsage(Low16(value))) {
        if (!EnsureParms(kParmSizeSms4)) return TSP_E_OUTOFMEMORY;
        parms.parmSize = kParmSizeSms4;
      }
      key_.keyUsage = Low16(value);
      return TSP_SUCCESS;
    case kSubKeyFlags:
      // The whole flag word is replaced, including the migratable, redirection and volatile bits
      // the other sub-flags set one at a time.
      key_.keyFlags = value;
      return TSP_SUCCESS;
    case kSubAuthDataUsage:  // the key record only; the registration record keeps its value
      key_.authDataUsage = Low8(value);
      return TSP_SUCCESS;
    case kSubAlgorithm:
      parms.algorithmID = value;
      return TSP_SUCCESS;
    case kSubSigScheme:
      parms.sigScheme = Low16(value);
      return TSP_SUCCESS;
    case kSubEncScheme:
      parms.encScheme = Low16(value);
      return TSP_SUCCESS;
    case kSubMigratable:
      return SetFlagBit(kKeyFlagMigratable, value, true);
    case kSubRedirection:
      return SetFlagBit(kKeyFlagRedirection, value, false);
    case kSubVolatile:
      return SetFlagBit(kKeyFlagVolatile, value, true);
    // Unlike kSubAuthDataUsage, this writes both the key record and the registration record, and
    // only 0 or 1.
    case kSubAuthUsage:
      if (value > 1) return TSP_E_INVALID_ATTRIB_DATA;
      key_.authDataUsage = Low8(value);
      info_.bAuthDataUsage = Low8(value);
      return TSP_SUCCESS;
    default:
      return TSP_E_INVALID_ATTRIB_SUBFLAG;
  }
}

uint32_t KeyObjectState::GetKeyInfo(uint32_t subFlag, uint32_t* value) const {
  const tdTCM_KEY_PARMS& parms = key_.algorithmParms;
  switch (subFlag) {
    case kSubKeyLength:
      *value = parms_.data() ? ParmsWord(0) : 0;
      return TSP_SUCCESS;
    case kSubUsage:
      *value = key_.keyUsage;
      return TSP_SUCCESS;
    case kSubKeyFlags:
      *value = key_.keyFlags;
      return TSP_SUCCESS;
    case kSubAuthDataUsage:
      *value = key_.authDataUsage;
      return TSP_SUCCESS;
    case kSubAlgorithm:
      *value = parms.algorithmID;
      return TSP_SUCCESS;
    case kSubSigScheme:
      // The signature scheme is hidden for symmetric keys; the encryption scheme below stays
      // readable for every key.
      if (IsSymmetricKey()) return TSP_E_INVALID_OBJ_ACCESS;
      *value = parms.sigScheme;
      return TSP_SUCCESS;
    case kSubEncScheme:
      *value = parms.encScheme;
      return TSP_SUCCESS;
    case kSubMigratable:
      *value = (key_.keyFlags & kKeyFlagMigratable) ? 1u : 0u;
      return TSP_SUCCESS;
    case kSubRedirection:
      *value = (key_.keyFlags & kKeyFlagRedirection) ? 1u : 0u;
      return TSP_SUCCESS;
    case kSubVolatile:
      *value = (key_.keyFlags & kKeyFlagVolatile) ? 1u : 0u;
      return TSP_SUCCESS;
    case kSubAuthUsage:
      *value = key_.authDataUsage != 0 ? 1u : 0u;
      return TSP_SUCCESS;
    default:
      return TSP_E_INVALID_ATTRIB_SUBFLAG;
  }
}

uint32_t KeyObjectState::GetLocality(uint32_t subFlag, uint32_t* value) const {
  // The sub-flag is checked before parsing, so a wrong sub-flag never touches the PCR info.
  if (subFlag != kSubLocalityAtCreation && subFlag != kSubLocalityAtRelease) return TSP_E_INVALID_ATTRIB_SUBFLAG;
  ParsedPcrInfo info;
  // The PCR info is parsed afresh on each read, from whatever bytes the key holds now.
  if (uint32_t rc = ParsePcrInfo(key_, info)) return rc;
  *value = subFlag == kSubLocalityAtCreation ? info->localityAtCreation : info->localityAtRelease;
  return TSP_SUCCESS;
}

uint32_t KeyObjectState::SetAttribUint32(uint32_t flag, uint32_t subFlag, uint32_t value) {
  switch (flag) {
    case kAttrKeyInfo:
      return SetKeyInfo(subFlag, value);
    case kAttrRegister:
      // Stored as given, with no range check.
      registerAttribute_ = value;
      return TSP_SUCCESS;
    default:  // the PCR forms are read-only
      return TSP_E_INVALID_ATTRIB_FLAG;
  }
}

uint32_t KeyObjectState::GetAttribUint32(uint32_t flag, uint32_t subFlag, uint32_t* value) const {
  // The null check is made once here; GetKeyInfo and GetLocality write through `value` without
  // checking.
  if (!value) return TSP_E_INVALID_ATTRIB_DATA;
  switch (flag) {
    case kAttrKeyInfo:
      return GetKeyInfo(subFlag, value);
    case kAttrPcrInfo:
      return GetLocality(subFlag, value);
    case kAttrRegister:
      *value = registerAttribute_;
      return TSP_SUCCESS;
    default:
      return TSP_E_INVALID_ATTRIB_FLAG;
  }
}

// ---- byte-string attributes: setting ------------------------------------------------------------------

uint32_t KeyObjectState::SetAttribData(uint32_t flag, uint32_t subFlag, uint32_t size, const uint8_t* data) {
  using Setter = uint32_t (KeyObjectState::*)(uint32_t, const uint8_t*);
  // Setters are chosen by sub-flag; a sub-flag with no row gives TSP_E_INVALID_ATTRIB_SUBFLAG.
  static constexpr struct {
    uint32_t subFlag;
    Setter set;
    bool needsBytes;  // a non-zero size and a buffer, checked before anything else
  } kSetters[] = {
      {kSubBlob, &KeyObjectState::SetKeyBlob, true},
      {kSubPublicKey, &KeyObjectState::SetPublicKey, true},
      {kSubPrivateKey, &KeyObjectState::SetPrivateKey, true},
      {kSubSymmetricEncData, &KeyObjectState::SetSymmetricEncData, true},
      {kSubSymmetricIv, &KeyObjectState::SetSymmetricIv, false},
      {kSubSymmetricKeyValue, &KeyObjectState::SetSymmetricKeyValue, true},
      {kSubPrivateKeyValue, &KeyObjectState::SetPrivateKeyValue, true},
  };
  // Every byte-string setter sits under the key-blob flag.
  if (flag != kAttrKeyBlob) return TSP_E_INVALID_ATTRIB_FLAG;
  for (const auto& setter : kSetters) {
    if (setter.subFlag != subFlag) continue;
    if (setter.needsBytes && (size == 0 || !data)) return TSP_E_INVALID_ATTRIB_DATA;
    // The IV setter, without needsBytes, checks its own size and buffer.
    return (this->*setter.set)(size, data);
  }
  return TSP_E_INVALID_ATTRIB_SUBFLAG;
}

// The whole key blob in network order. It must be exactly one tdTCM_KEY: a blob cut short is a
// failed parse (TSP_E_OUTOFMEMORY, as for the serialiser's other failures); parts over their
// bounds are refused as invalid data. Bytes behind the key are not read (a caller may hand over a
// larger buffer that starts with the key). Handle, loaded flag and registration
// record stay.
uint32_t KeyObjectState::SetKeyBlob(uint32_t size, const uint8_t* data) {
  // The tag is checked by hand before the serialiser sees the bytes; needsBytes has already made
  // sure `data` is non-null.
  if (size < 2 || data[0] != (kTagKey >> 8) || data[1] != (kTagKey & 0xFF)) return TSP_E_INVALID_ATTRIB_DATA;
  // The blob's total size is bounded before any parsing.
  if (size > kMaxKeyBlobSize) return TSP_E_INVALID_ATTRIB_DATA;
  CSerialize serializer;
  uint32_t keySize = 0;
  if (!serializer.GetBlobSize(SER_KEY, size, data, &keySize, true)) return TSP_E_OUTOFMEMORY;
  void* record = nullptr;
  if (!serializer.Deserialize(SER_KEY, size, data, &record, true)) return TSP_E_OUTOFMEMORY;
  // The parsed record is freed on every return path, including the bound refusals below.
  const ParsedKey parsed(static_cast<tdTCM_KEY*>(record));
  const tdTCM_KEY& k = *parsed;
  const tdTCM_KEY_PARMS& p = k.algorithmParms;
  // Sizes from the parsed record are bounded before any copy is made.
  if (p.parmSize > kMaxParmSize || k.PCRInfoSize > kMaxPcrInfoSize || k.pubKey.keyLength > kMaxPublicKeySize ||
      k.encDataSize > kMaxEncDataSize)
    return TSP_E_INVALID_ATTRIB_DATA;

  // All four copies are made before key_ is touched, so a failed copy leaves the key as it was.
  KeyBuffer parms, pcrInfo, pubKey, encData;
  // Parameters are padded to kParmsBufferSize as in SetKeyParms, so word and IV writes stay
  // inside.
  if (!KeyBuffer::Copy(p.parms, p.parmSize, p.parmSize ? kParmsBufferSize : 0, parms) ||
      !KeyBuffer::Copy(k.PCRInfo, k.PCRInfoSize, 0, pcrInfo) ||
      !KeyBuffer::Copy(k.pubKey.key, k.pubKey.keyLength, 0, pubKey) ||
      !KeyBuffer::Copy(k.encData, k.encDataSize, 0, encData))
    return TSP_E_OUTOFMEMORY;

  // Scalar fields are copied by value; the part pointers are then replaced through the install
  // calls, which free the old buffers.
  key_.tag = k.tag;
  key_.fill = k.fill;
  key_.keyUsage = k.keyUsage;
  key_.keyFlags = k.keyFlags;
  key_.authDataUsage = k.authDataUsage;
  key_.algorithmParms.algorithmID = p.algorithmID;
  key_.algorithmParms.encScheme = p.encScheme;
  key_.algorithmParms.sigScheme = p.sigScheme;
  key_.algorithmParms.parmSize = p.parmSize;
  InstallParms(std::move(parms));
  InstallPart(pcrInfo_, key_.PCRInfo, key_.PCRInfoSize, std::move(pcrInfo), k.PCRInfoSize);
  InstallPart(pubKey_, key_.pubKey.key, key_.pubKey.keyLength, std::move(pubKey), k.pubKey.keyLength);
  InstallPart(encData_, key_.encData, key_.encDataSize, std::move(encData), k.encDataSize);
  return TSP_SUCCESS;
}

uint32_t KeyObjectState::SetPublicKey(uint32_t size, const uint8_t* data) {
  // Only asymmetric keys have a public-key part.
  if (IsSymmetricKey()) return TSP_E_INVALID_OBJ_ACCESS;
  if (size > kMaxPublicKeySize) return TSP_E_INVALID_ATTRIB_DATA;
  KeyBuffer buffer;
  if (!KeyBuffer::Copy(data, size, 0, buffer)) return TSP_E_OUTOFMEMORY;
  InstallPart(pubKey_, key_.pubKey.key, key_.pubKey.keyLength, std::move(buffer), size);
  return TSP_SUCCESS;
}

uint32_t KeyObjectState::SetPrivateKey(uint32_t size, const uint8_t* data) {
  if (IsSymmetricKey()) return TSP_E_INVALID_OBJ_ACCESS;
  return ReplaceEncData(size, data);
}

uint32_t KeyObjectState::SetSymmetricEncData(uint32_t size, const uint8_t* data) {
  if (!IsSymmetricKey()) return TSP_E_INVALID_OBJ_ACCESS;
  return ReplaceEncData(size, data);
}

uint32_t KeyObjectState::ReplaceEncData(uint32_t size, const uint8_t* data) {
  // needsBytes already refused size 0, so this bounds only the top.
  if (size > kMaxEncDataSize) return TSP_E_INVALID_ATTRIB_DATA;
  KeyBuffer buffer;
  if (!KeyBuffer::Copy(data, size, 0, buffer)) return TSP_E_OUTOFMEMORY;
  InstallPart(encData_, key_.encData, key_.encDataSize, std::move(buffer), size);
  return TSP_SUCCESS;
}

// The 16 IV bytes at bytes 12 to 27 of the parameters; the size is checked before the parameter
// buffer is made, so a refusal changes nothing.
uint32_t KeyObjectState::SetSymmetricIv(uint32_t size, const uint8_t* data) {
  // Exactly kIvSize bytes, checked before any buffer is made.
  if (size != kIvSize || !data) return TSP_E_BAD_PARAMETER;
  if (!EnsureParms(kParmSizeSms4)) return TSP_E_OUTOFMEMORY;
  // EnsureParms has made the buffer at least kParmsBufferSize, which holds the IV at kIvOffset.
  std::memcpy(parms_.data() + kIvOffset, data, kIvSize);
  return TSP_SUCCESS;
}

// The plain store record of an SMS4 key: payload 0, usage and migration secrets (zero), BE16 16,
// the key. Exactly 16 bytes of input are the key; any other input is hashed with SM3, the digest's
// first half becoming the key and its second half the IV.
uint32_t KeyObjectState::SetSymmetricKeyValue(uint32_t size, const uint8_t* data) {
  if (!IsSymmetricKey()) return TSP_E_INVALID_OBJ_ACCESS;
  // Only exactly kSymmetricKeySize bytes are taken as the key; a 5-byte passphrase is hashed,
  // digest bytes 0 to 15 becoming the key and 16 to 31 the IV.
  const bool hashed = size != kSymmetricKeySize;
  // The parameter buffer is needed only when the digest supplies an IV.
  if (hashed && !EnsureParms(kParmSizeSms4)) return TSP_E_OUTOFMEMORY;
  KeyBuffer record;
  if (!KeyBuffer::Make(kSymmetricStoreSize + 1, record)) return TSP_E_OUTOFMEMORY;

  std::array<uint8_t, SM3_DIGEST_LENGTH> digest{};
  const uint8_t* keyBytes = data;
  if (hashed) {
    sm3_hash(data, size, digest.data());
    keyBytes = digest.data();
  }
  uint8_t* r = record.data();
  // Layout: byte 0 payload, bytes 1 to 64 left zero by the allocator, 65 and 66 the BE16 key size,
  // 67 to 82 the key.
  r[0] = kPayloadSymmetric;  // then 32 + 32 zero bytes of secrets
  PutBe16(r + 65, static_cast<uint16_t>(kSymmetricKeySize));
  std::memcpy(r + 67, keyBytes, kSymmetricKeySize);
  if (hashed) std::memcpy(parms_.data() + kIvOffset, digest.data() + kSymmetricKeySize, kIvSize);
  // The digest held the key and IV, so it is wiped before leaving.
  tcm::secureWipe(digest.data(), digest.size());
  InstallPart(encData_, key_.encData, key_.encDataSize, std::move(record), static_cast<uint32_t>(kSymmetricStoreSize));
  return TSP_SUCCESS;
}

// The plain store record of an SM2 key: payload 1, usage and migration secrets and the public-data
// digest (zero), BE32 the given size, 32 private-key bytes. The private key is a big-endian number
// of at most 32 bytes: a shorter one is left-padded with zeros (the same number), a longer one is
// refused rather than cut (its first 32 bytes would be another key).
uint32_t KeyObjectState::SetPrivateKeyValue(uint32_t size, const uint8_t* data) {
  if (IsSymmetricKey()) return TSP_E_INVALID_OBJ_ACCESS;
  // Above kPrivateKeySize is refused; needsBytes has already refused size 0.
  if (size > kPrivateKeySize) return TSP_E_INVALID_ATTRIB_DATA;
  KeyBuffer record;
  if (!KeyBuffer::Make(kPrivateStoreSize, record)) return TSP_E_OUTOFMEMORY;
  uint8_t* r = record.data();
  // Layout: byte 0 payload, bytes 1 to 96 zero, 97 to 100 the BE32 size, 101 to 132 the key
  // right-aligned.
  r[0] = kPayloadPrivate;  // then 3 * 32 zero bytes
  PutBe32(r + 97, size);
  // A 30-byte key is written from offset 103, leaving bytes 101 and 102 zero; the size word still
  // says 30.
  std::memcpy(r + 101 + (kPrivateKeySize - size), data, size);
  InstallPart(encData_, key_.encData, key_.encDataSize, std::move(record), static_cast<uint32_t>(kPrivateStoreSize));
  return TSP_SUCCESS;
}

// ---- byte-string attributes: reading ------------------------------------------------------------------

uint32_t KeyObjectState::GetKeyBlob(AttribData& out) const {
  out = AttribData{};
  uint8_t* blob = nullptr;
  uint32_t size = 0;
  // The record is serialised as it stands, its installed pointers supplying the parts.
  if (!CSerialize().Serialize(SER_KEY, &key_, &size, &blob, true)) return TSP_E_OUTOFMEMORY;
  // Answer copies the bytes, so the serialiser's buffer is wiped and freed after it, whatever the
  // result.
  const uint32_t rc = Answer(out, blob, size);
  vaultcore::TaskMemFreeWiped(blob, size);
  return rc;
}

uint32_t KeyObjectState::GetPcrInfoData(uint32_t subFlag, AttribData& out) const {
  out = AttribData{};
  // The sub-flag is checked before parsing, so a wrong sub-flag never touches the PCR info.
  switch (subFlag) {
    case kSubDigestAtCreation:
    case kSubDigestAtRelease:
    case kSubCreationSelection:
    case kSubReleaseSelection:
      break;
    default:
      return TSP_E_INVALID_ATTRIB_SUBFLAG;
  }
  ParsedPcrInfo info;
  if (uint32_t rc = ParsePcrInfo(key_, info)) return rc;
  switch (subFlag) {
    case kSubDigestAtCreation:
      return Answer(out, info->digestAtCreation, sizeof info->digestAtCreation);
    case kSubDigestAtRelease:
      return Answer(out, info->digestAtRelease, sizeof info->digestAtRelease);
    case kSubCreationSelection:
      // The selection length comes from the parsed record's own size field.
      return Answer(out, info->creationPCRSelection.pcrSelect, info->creationPCRSelection.sizeOfSelect);
    default:
      return Answer(out, info->releasePCRSelection.pcrSelect, info->releasePCRSelection.sizeOfSelect);
  }
}

uint32_t KeyObjectState::GetAttribData(uint32_t flag, uint32_t subFlag, AttribData& out) const {
  out = AttribData{};
  switch (flag) {
    case kAttrKeyBlob:
      switch (subFlag) {
        case kSubBlob:
          return GetKeyBlob(out);
        case kSubPublicKey:
          // The public and private forms are only for asymmetric keys, the encrypted-data form
          // only for symmetric ones.
          if (IsSymmetricKey()) return TSP_E_INVALID_OBJ_ACCESS;
          return Answer(out, key_.pubKey.key, key_.pubKey.keyLength);
        case kSubPrivateKey:
          if (IsSymmetricKey()) return TSP_E_INVALID_OBJ_ACCESS;
          return Answer(out, key_.encData, key_.encDataSize);
        case kSubSymmetricEncData:
          if (!IsSymmetricKey()) return TSP_E_INVALID_OBJ_ACCESS;
          return Answer(out, key_.encData, key_.encDataSize);
        default:  // the IV and key value forms are write-only
          return TSP_E_INVALID_ATTRIB_SUBFLAG;
      }
    case kAttrUuid:
      // The UUID is returned as the raw bytes of the structure in memory order.
      return Answer(out, reinterpret_cast<const uint8_t*>(&info_.keyUUID), kUuidSize);
    case kAttrPcrInfo:
      return GetPcrInfoData(subFlag, out);
    default:
      return TSP_E_INVALID_ATTRIB_FLAG;
  }
}

// ---- extended data attributes -------------------------------------------------------------------------

uint32_t KeyObjectState::SetUuid(tdTSM_UUID& uuid, uint32_t size, const uint8_t* data) {
  // A UUID must be exactly kUuidSize bytes; anything else gives TSP_E_INTERNAL_ERROR.
  if (size != kUuidSize || !data) return TSP_E_INTERNAL_ERROR;
  std::memcpy(&uuid, data, kUuidSize);
  return TSP_SUCCESS;
}

// Size 0 empties the vendor data. The old data stays when the copy cannot be made.
uint32_t KeyObjectState::SetVendorData(uint32_t size, const uint8_t* data) {
  // Size 0 with a null buffer is accepted and empties the vendor data.
  if (size > kMaxVendorDataSize || (size && !data)) return TSP_E_BAD_PARAMETER;
  KeyBuffer buffer;
  if (!KeyBuffer::Copy(data, size, 0, buffer)) return TSP_E_OUTOFMEMORY;
  InstallPart(vendorData_, info_.rgbVendorData, info_.ulVendorDataLength, std::move(buffer), size);
  return TSP_SUCCESS;
}

// The PCR info bytes as given (parsed only when read). Size 0 empties it. The old bytes stay when
// the copy cannot be made.
uint32_t KeyObjectState::SetPcrInfo(uint32_t size, const uint8_t* data) {
  // The bytes are not parsed here; malformed ones are refused later by GetLocality and
  // GetPcrInfoData with TSP_E_INVALID_OBJ_ACCESS.
  if (size > kMaxPcrInfoSize || (size && !data)) return TSP_E_BAD_PARAMETER;
  KeyBuffer buffer;
  const bool copied = KeyBuffer::Copy(data, size, 0, buffer);
  // A copy that cannot be made leaves the key without PCR info, not with the one it replaces.
  InstallPart(pcrInfo_, key_.PCRInfo, key_.PCRInfoSize, std::move(buffer), copied ? size : 0);
  return copied ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
}

uint32_t KeyObjectState::SetAttribDataEx(uint32_t attribFlag, uint32_t subFlags, uint32_t size, const uint8_t* data) {
  // The sub-flags argument is not read; any unknown flag gives TSP_E_INTERNAL_ERROR.
  switch (attribFlag) {
    case kExKeyUuid:
      return SetUuid(info_.keyUUID, size, data);
    case kExParentUuid:
      return SetUuid(info_.parentKeyUUID, size, data);
    case kExVendorData:
      return SetVendorData(size, data);
    case kExPcrInfo:
      return SetPcrInfo(size, data);
    default:
      return TSP_E_INTERNAL_ERROR;
  }
}

uint32_t KeyObjectState::GetAttribDataEx(uint32_t attribFlag, uint32_t subFlags, AttribData& out) const {
  out = AttribData{};
  switch (attribFlag) {
    case kExKeyUuid:
      return Answer(out, reinterpret_cast<const uint8_t*>(&info_.keyUUID), kUuidSize);
    case kExParentUuid:
      return Answer(out, reinterpret_cast<const uint8_t*>(&info_.parentKeyUUID), kUuidSize);
    case kExVendorData:
      return Answer(out, info_.rgbVendorData, info_.ulVendorDataLength);
    case kExPcrInfo:
      // The PCR info comes back as stored, unparsed, unlike the kAttrPcrInfo reads.
      return Answer(out, key_.PCRInfo, key_.PCRInfoSize);
    default:
      return TSP_E_INTERNAL_ERROR;
  }
}

}  // namespace provhub
