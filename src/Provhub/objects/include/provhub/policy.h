// The state of a policy object: the secret (authorisation value) and how it was given, the four
// callback records, lifetime, prompt text, secret hash mode and policy type; with the policy's
// attribute table and its internal attributes.
//
// Portable: no Windows headers. The COM class is a thin wrapper that copies results into COM
// task memory. The secret lives in a fixed buffer that is wiped whenever it is replaced, flushed
// or the object goes; it is never logged.
#pragma once

#include <array>
#include <cstdint>

#include "tcm/bytes.h"

namespace provhub {

// A 32-byte secret, or none. Copies are not allowed (a secret leaves only through Copy()).
class PolicySecret {
 public:
  static constexpr size_t kSize = 32;
  PolicySecret() = default;
  ~PolicySecret() { Clear(); }
  PolicySecret(const PolicySecret&) = delete;
  PolicySecret& operator=(const PolicySecret&) = delete;

  void Store(const uint8_t* bytes);  // exactly kSize bytes
  void StoreSm3(const uint8_t* data, size_t length);
  void Clear();
  bool Present() const { return present_; }
  uint32_t Length() const { return present_ ? static_cast<uint32_t>(kSize) : 0u; }
  const uint8_t* Data() const { return present_ ? bytes_.data() : nullptr; }

 private:
  std::array<uint8_t, kSize> bytes_{};
  bool present_ = false;
};

class Policy {
 public:
  // Secret modes
  static constexpr uint32_t kModeNone = 0x800;
  static constexpr uint32_t kModePlain = 0x1000;
  static constexpr uint32_t kModeSm3 = 0x1800;
  static constexpr uint32_t kModeAsk = 0x2000;
  static constexpr uint32_t kModeCallback = 0x2800;
  // Attribute flags
  static constexpr uint32_t kAttrSecretHashMode = 6;
  static constexpr uint32_t kAttrCallbackHmac = 0x80;
  static constexpr uint32_t kAttrCallbackXorEnc = 0x100;
  static constexpr uint32_t kAttrCallbackTakeOwnership = 0x180;
  static constexpr uint32_t kAttrLifetime = 0x280;
  static constexpr uint32_t kAttrPrompt = 0x300;
  static constexpr uint32_t kAttrCallbackKept = 0x380;  // kept and returned, never called
  static constexpr uint32_t kSubSecretHashMode = 1;
  static constexpr uint32_t kSubPrompt = 0;
  // Lifetime kinds
  static constexpr uint32_t kLifetimeAlways = 1;
  static constexpr uint32_t kLifetimeCounter = 2;
  static constexpr uint32_t kLifetimeTimer = 3;
  // Internal attribute selectors
  static constexpr uint32_t kInternalPolicyType = 0x80;
  static constexpr uint32_t kInternalSecretMode = 0xC0;
  static constexpr uint32_t kInternalSecret = 0x40;
  // Policy types
  static constexpr uint32_t kTypeUsage = 1;
  static constexpr uint32_t kTypeMigration = 2;

  static constexpr size_t kCallbackRecordSize = 12;

  // Three 32-bit words in host order, exactly as SetAttribData hands them over.
  struct CallbackRecord {
    uint32_t address = 0;  // 0: no callback
    uint32_t appData = 0;
    uint32_t algorithm = 0;
  };

  // The result of GetAttribData: `present` false means size 0 and no buffer.
  struct AttribData {
    bool present = false;
    tcm::Bytes bytes;
  };

  // A fresh policy: 32 zero bytes in mode 0x1000, lifetime always (1, 1), usage type.
  Policy();

  uint32_t SetSecret(uint32_t mode, uint32_t length, const uint8_t* secret);
  uint32_t FlushSecret();

  uint32_t SetAttribUint32(uint32_t flag, uint32_t subFlag, uint32_t value);
  uint32_t GetAttribUint32(uint32_t flag, uint32_t subFlag, uint32_t* value) const;
  uint32_t SetAttribData(uint32_t flag, uint32_t subFlag, uint32_t size, const uint8_t* data);
  // (The COM layer answers null output pointers with TSP_E_INVALID_ATTRIB_DATA before this.)
  uint32_t GetAttribData(uint32_t flag, uint32_t subFlag, AttribData& out) const;

  // Inside the provider only.
  uint32_t SetInternalAttrib(uint32_t selector, uint32_t subFlag, uint32_t value);
  uint32_t GetInternalAttrib(uint32_t selector, uint32_t subFlag, uint32_t* value) const;
  // Selector 0x40 and a stored secret: a view of the 32 secret bytes, valid until the secret
  // changes (the COM layer copies it into task memory at once); any other case
  // TSP_E_INTERNAL_ERROR.
  uint32_t GetSecret(uint32_t selector, uint32_t subFlag, const uint8_t*& bytes, uint32_t& length) const;

  uint32_t SecretMode() const { return secretMode_; }
  uint32_t PolicyType() const { return policyType_; }
  const PolicySecret& Secret() const { return secret_; }
  const CallbackRecord* Callback(uint32_t kind) const;

 private:
  static bool IsCallbackKind(uint32_t flag);
  CallbackRecord* CallbackSlot(uint32_t kind);

  uint32_t SetCallbackWords(uint32_t kind, uint32_t subFlag, uint32_t value);
  uint32_t SetLifetime(uint32_t kind, uint32_t value);
  uint32_t SetCallbackRecord(uint32_t kind, uint32_t size, const uint8_t* data);
  uint32_t SetPrompt(uint32_t subFlag, uint32_t size, const uint8_t* data);

  std::array<CallbackRecord, 4> callbacks_{};  // kinds 0x80, 0x100, 0x180, 0x380
  uint32_t secretMode_ = kModePlain;
  uint32_t lifetimeKind_ = kLifetimeAlways;
  uint32_t lifetimeValue_ = 1;
  tcm::Bytes prompt_;  // the text without its terminator
  uint32_t secretHashMode_ = 0;
  PolicySecret secret_;
  uint32_t policyType_ = kTypeUsage;
};

}  // namespace provhub
