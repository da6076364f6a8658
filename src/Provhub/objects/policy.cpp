/*
 * Holds a policy object's secret and attributes and answers the attribute get and set calls made
 * on it. The secret lives in a PolicySecret that holds raw bytes, an SM3 digest or nothing.
 * SetSecret picks one of these by mode and records the mode only when it succeeds. The callback
 * attributes share one fixed table of records, indexed by their position in kCallbackKinds. The
 * 32-bit calls set or read the address and app-data words, while the data calls set or read all
 * three words at once. Lifetime, secret hash mode, prompt text and the internal policy type are
 * separate fields with their own set and get paths.
 */
#include "provhub/policy.h"

#include <cstring>
#include <new>

#include "alg/sm3.h"
#include "provhub/provider_codes.h"

namespace provhub {

// ---- secret ---------------------------------------------------------------------------------------

void PolicySecret::Store(const uint8_t* bytes) {
  // Copies exactly kSize bytes; SetSecret checks the length before it calls this.
  std::memcpy(bytes_.data(), bytes, kSize);
  present_ = true;
}

void PolicySecret::StoreSm3(const uint8_t* data, size_t length) {
  // Any length, including 0, is hashed into the fixed-size buffer.
  sm3_hash(data, length, bytes_.data());
  present_ = true;
}

void PolicySecret::Clear() {
  tcm::secureWipe(bytes_.data(), bytes_.size());
  present_ = false;
}

// ---- policy ---------------------------------------------------------------------------------------

namespace {

// The callback kinds in the order of their records.
constexpr uint32_t kCallbackKinds[] = {Policy::kAttrCallbackHmac, Policy::kAttrCallbackXorEnc,
                                       Policy::kAttrCallbackTakeOwnership, Policy::kAttrCallbackKept};

}  // namespace

Policy::Policy() {
  const std::array<uint8_t, PolicySecret::kSize> zeros{};
  // A new policy starts with its secret present, so GetSecret succeeds before any SetSecret.
  secret_.Store(zeros.data());
}

uint32_t Policy::SetSecret(uint32_t mode, uint32_t length, const uint8_t* secret) {
  switch (mode) {
    case kModeNone:
      secret_.Clear();
      break;
    case kModePlain:
      if (length != PolicySecret::kSize || !secret) return TSP_E_BAD_PARAMETER;
      secret_.Store(secret);
      break;
    case kModeSm3:
      if (!secret) return TSP_E_BAD_PARAMETER;
      // Any length is accepted here, including 0; only a null pointer is refused.
      secret_.StoreSm3(secret, length);
      break;
    case kModeAsk:
      // Nothing prompts: the earlier mode and secret stay.
      return TSP_SUCCESS;
    case kModeCallback:
      // Length 0 only switches the mode; the earlier secret bytes stay.
      if (length > 0) {
        if (!secret) return TSP_E_BAD_PARAMETER;
        secret_.StoreSm3(secret, length);
      }
      break;
    default:
      return TSP_E_INVALID_ATTRIB_FLAG;
  }
  // Every failure returns before this assignment, so secretMode_ changes only on success.
  secretMode_ = mode;
  return TSP_SUCCESS;
}

uint32_t Policy::FlushSecret() {
  secret_.Clear();
  // Reaches the same state as SetSecret with kModeNone: the bytes are wiped and the secret is
  // marked absent.
  secretMode_ = kModeNone;
  return TSP_SUCCESS;
}

bool Policy::IsCallbackKind(uint32_t flag) {
  // Also accepts kAttrCallbackKept. SetAttribUint32 rejects that kind, but the data calls handle
  // it.
  for (uint32_t kind : kCallbackKinds) {
    if (kind == flag) return true;
  }
  return false;
}

Policy::CallbackRecord* Policy::CallbackSlot(uint32_t kind) {
  // Slot i belongs to kCallbackKinds[i], and kinds outside the table give null. Callers use the
  // result without a check, so they must pass only callback kinds.
  for (size_t i = 0; i < callbacks_.size(); ++i) {
    if (kCallbackKinds[i] == kind) return &callbacks_[i];
  }
  return nullptr;
}

const Policy::CallbackRecord* Policy::Callback(uint32_t kind) const {
  // Reuses the non-const lookup; the record is still handed out as const.
  return const_cast<Policy*>(this)->CallbackSlot(kind);
}

// ---- 32-bit attributes ----------------------------------------------------------------------------

uint32_t Policy::SetCallbackWords(uint32_t kind, uint32_t subFlag, uint32_t value) {
  CallbackRecord* r = CallbackSlot(kind);
  // GetAttribUint32 returns the address only when asked with the same subFlag. For example, after
  // a set with sub-flag 7 and value 0x1000, a read with 7 gives 0x1000 and a read with 8 gives
  // invalid sub-flag.
  r->address = value;
  r->appData = subFlag;  // the algorithm word stays
  return TSP_SUCCESS;
}

uint32_t Policy::SetLifetime(uint32_t kind, uint32_t value) {
  // Zero is refused before the kind is looked at, even for kLifetimeAlways. That kind then stores
  // 1, whatever value was passed.
  if (value == 0) return TSP_E_BAD_PARAMETER;
  switch (kind) {
    case kLifetimeAlways:
      lifetimeKind_ = kLifetimeAlways;
      lifetimeValue_ = 1;
      return TSP_SUCCESS;
    case kLifetimeCounter:
    case kLifetimeTimer:
      lifetimeKind_ = kind;
      lifetimeValue_ = value;
      return TSP_SUCCESS;
    default:
      return TSP_E_INVALID_ATTRIB_SUBFLAG;
  }
}

uint32_t Policy::SetAttribUint32(uint32_t flag, uint32_t subFlag, uint32_t value) {
  switch (flag) {
    case kAttrSecretHashMode:
      if (subFlag != kSubSecretHashMode) return TSP_E_INVALID_ATTRIB_SUBFLAG;
      // Only 0 and 1 are accepted.
      if (value > 1) return TSP_E_INVALID_ATTRIB_DATA;
      secretHashMode_ = value;
      return TSP_SUCCESS;
    case kAttrCallbackHmac:
    case kAttrCallbackXorEnc:
    case kAttrCallbackTakeOwnership:
      return SetCallbackWords(flag, subFlag, value);
    case kAttrLifetime:
      return SetLifetime(subFlag, value);
    default:  // 0x380, 0x300 and unknown flags
      return TSP_E_INVALID_ATTRIB_FLAG;
  }
}

uint32_t Policy::GetAttribUint32(uint32_t flag, uint32_t subFlag, uint32_t* value) const {
  // The null check comes before the flag check, so a null pointer is reported even for an unknown
  // flag.
  if (!value) return TSP_E_INVALID_ATTRIB_DATA;
  switch (flag) {
    case kAttrSecretHashMode:
      if (subFlag != kSubSecretHashMode) return TSP_E_INVALID_ATTRIB_SUBFLAG;
      *value = secretHashMode_;
      return TSP_SUCCESS;
    case kAttrCallbackHmac:
    case kAttrCallbackXorEnc:
    case kAttrCallbackTakeOwnership: {
      const CallbackRecord* r = Callback(flag);
      if (subFlag != r->appData) return TSP_E_INVALID_ATTRIB_SUBFLAG;
      *value = r->address;
      return TSP_SUCCESS;
    }
    case kAttrLifetime:
      // The sub-flag must name the lifetime kind currently stored.
      if (subFlag != lifetimeKind_) return TSP_E_INVALID_ATTRIB_SUBFLAG;
      *value = lifetimeValue_;
      return TSP_SUCCESS;
    default:
      return TSP_E_INVALID_ATTRIB_FLAG;
  }
}

// ---- byte-string attributes -----------------------------------------------------------------------

uint32_t Policy::SetCallbackRecord(uint32_t kind, uint32_t size, const uint8_t* data) {
  CallbackRecord* r = CallbackSlot(kind);
  if (size == 0) {
    *r = CallbackRecord{};
    return TSP_SUCCESS;
  }
  if (size != kCallbackRecordSize || !data) return TSP_E_BAD_PARAMETER;
  uint32_t words[3];
  // The three words are copied in host byte order. GetAttribData writes them back as address, app
  // data and algorithm.
  std::memcpy(words, data, sizeof words);
  *r = CallbackRecord{words[0], words[1], words[2]};
  return TSP_SUCCESS;
}

uint32_t Policy::SetPrompt(uint32_t subFlag, uint32_t size, const uint8_t* data) {
  if (subFlag != kSubPrompt) return TSP_E_INVALID_ATTRIB_SUBFLAG;
  // Size 0 succeeds without touching the stored text, so this call cannot clear a prompt.
  if (size == 0) return TSP_SUCCESS;
  if (!data) return TSP_E_BAD_PARAMETER;
  try {
    tcm::Bytes text(data, data + size);
    prompt_.swap(text);
  } catch (const std::bad_alloc&) {
    return TSP_E_OUTOFMEMORY;  // the earlier text stays
  }
  return TSP_SUCCESS;
}

uint32_t Policy::SetAttribData(uint32_t flag, uint32_t subFlag, uint32_t size, const uint8_t* data) {
  if (IsCallbackKind(flag)) return SetCallbackRecord(flag, size, data);
  if (flag == kAttrPrompt) return SetPrompt(subFlag, size, data);
  return TSP_E_INVALID_ATTRIB_FLAG;  // 6, 0x280 and unknown flags
}

uint32_t Policy::GetAttribData(uint32_t flag, uint32_t subFlag, AttribData& out) const {
  // out is reset first, so every early return reports no data.
  out = AttribData{};
  if (IsCallbackKind(flag)) {
    const CallbackRecord* r = Callback(flag);
    // A record whose address word is 0 counts as unset and returns success with present left
    // false. The sub-flag is not checked for callback kinds.
    if (r->address == 0) return TSP_SUCCESS;
    const uint32_t words[3] = {r->address, r->appData, r->algorithm};
    out.bytes.resize(kCallbackRecordSize);
    std::memcpy(out.bytes.data(), words, kCallbackRecordSize);
    out.present = true;
    return TSP_SUCCESS;
  }
  if (flag == kAttrPrompt) {
    if (subFlag != kSubPrompt) return TSP_E_INVALID_ATTRIB_SUBFLAG;
    // An empty prompt likewise returns success with nothing present.
    if (prompt_.empty()) return TSP_SUCCESS;
    out.bytes = prompt_;
    out.present = true;
    return TSP_SUCCESS;
  }
  return TSP_E_INVALID_ATTRIB_FLAG;
}

// ---- internal attributes --------------------------------------------------------------------------

uint32_t Policy::SetInternalAttrib(uint32_t selector, uint32_t subFlag, uint32_t value) {
  // Only the low two bits are kept, and at least one of them must be set, so 6 stores 2 while 4 is
  // refused. The sub-flag is unused.
  if (selector != kInternalPolicyType || (value & 3u) == 0) return TSP_E_INTERNAL_ERROR;
  policyType_ = value & 3u;
  return TSP_SUCCESS;
}

uint32_t Policy::GetInternalAttrib(uint32_t selector, uint32_t subFlag, uint32_t* value) const {
  // Unlike GetAttribUint32, a null pointer here gives bad parameter.
  if (!value) return TSP_E_BAD_PARAMETER;
  switch (selector) {
    case kInternalPolicyType:
      *value = policyType_;
      return TSP_SUCCESS;
    case kInternalSecretMode:
      *value = secretMode_;
      return TSP_SUCCESS;
    default:
      return TSP_E_BAD_PARAMETER;
  }
}

uint32_t Policy::GetSecret(uint32_t selector, uint32_t subFlag, const uint8_t*& bytes, uint32_t& length) const {
  // Fails after FlushSecret or after SetSecret with kModeNone, since both mark the secret absent.
  if (selector != kInternalSecret || !secret_.Present()) return TSP_E_INTERNAL_ERROR;
  bytes = secret_.Data();
  length = secret_.Length();
  return TSP_SUCCESS;
}

}  // namespace provhub
