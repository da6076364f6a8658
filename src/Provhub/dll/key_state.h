// The key object's portable state (provhub/key_object.h) as the COM class uses it. The portable
// records (vaultcore/records.h) and the type library's records (Provhub.h) declare the same
// registration structures, so no file sees both: this header is free of either, and
// key_state.cpp, which holds the state, does not include the COM headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tcm/bytes.h"

namespace provhub {

class KeyObjectState;

// The attributes and selectors the COM class names (KeyObjectState's values; key_state.cpp checks
// that they agree).
namespace keyattr {
constexpr uint32_t kAttrKeyBlob = 0x40;
constexpr uint32_t kSubBlob = 8;
constexpr uint32_t kSubPublicKey = 16;
constexpr uint32_t kSubPrivateKey = 40;
constexpr uint32_t kSubSymmetricEncData = 56;
constexpr uint32_t kInternalInitFlags = 0;
constexpr uint32_t kInternalHandle = 1;
constexpr uint32_t kInternalLoaded = 4;
}  // namespace keyattr

// Bytes read from the key; wiped when they go (they may hold a plain key or a whole blob).
struct KeyData {
  bool present = false;  // false: size 0 and no buffer
  tcm::Bytes bytes;
  KeyData() = default;
  KeyData(const KeyData&) = delete;
  KeyData& operator=(const KeyData&) = delete;
  ~KeyData() { tcm::secureWipe(bytes.data(), bytes.size()); }
};

class KeyState {
 public:
  KeyState();
  ~KeyState();
  KeyState(const KeyState&) = delete;
  KeyState& operator=(const KeyState&) = delete;

  // The attribute tables and internal attributes, as KeyObjectState answers them.
  uint32_t SetAttribUint32(uint32_t flag, uint32_t subFlag, uint32_t value);
  uint32_t GetAttribUint32(uint32_t flag, uint32_t subFlag, uint32_t* value) const;
  uint32_t SetAttribData(uint32_t flag, uint32_t subFlag, uint32_t size, const uint8_t* data);
  uint32_t GetAttribData(uint32_t flag, uint32_t subFlag, KeyData& out) const;
  uint32_t SetAttribDataEx(uint32_t attribFlag, uint32_t subFlags, uint32_t size, const uint8_t* data);
  uint32_t GetAttribDataEx(uint32_t attribFlag, uint32_t subFlags, KeyData& out) const;
  uint32_t SetInternalAttrib(uint32_t selector, uint32_t unused, uint32_t value);
  uint32_t GetInternalAttrib(uint32_t selector, uint32_t unused, uint32_t* value) const;

  bool IsSymmetricKey() const;
  bool IsLoaded() const;
  uint32_t Handle() const;
  uint8_t AuthDataUsage() const;
  tcm::Bytes PublicKey() const;
  void KeyUuid(uint8_t uuid[16]) const;
  uint32_t StorageType() const;
  // The parent's UUID and storage type into the registration record.
  uint32_t SetParent(const uint8_t uuid[16], uint32_t parentStorageType);

  // The key record in network order for a parent: with its public key and encrypted part kept
  // (WrapKey) or emptied (CreateWrapKey's template), its PCR info replaced by `pcrInfo`.
  uint32_t KeyForParent(bool keepKeyParts, const tcm::Bytes& pcrInfo, tcm::Bytes& out) const;
  // The chip's tdTCM_PUBKEY: the key's parameters and public key replaced. A key that cannot
  // take it (symmetric) is refused as the attribute is; nothing changes on failure. An answer
  // that does not parse exactly: TSP_E_OUTOFMEMORY (the serialiser's failure).
  uint32_t StorePublicKeyStruct(const tcm::Bytes& wire);

 private:
  std::unique_ptr<KeyObjectState> state_;
};

// The size of the tdTCM_CERTIFY_INFO that starts `data`, from its own length fields; 0 when the
// bytes do not hold one.
size_t CertifyInfoSize(const uint8_t* data, size_t size);

}  // namespace provhub
