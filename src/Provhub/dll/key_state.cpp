/*
 * Keeps a key's portable KeyObjectState on the heap and forwards the attribute table and internal
 * selectors to it unchanged. Data getters copy the state's answer into a KeyData, which wipes its
 * bytes when it is destroyed. The other members build on the key record: the public key, UUID and
 * storage type, the parent's registration, the record serialised for a parent with its PCR info
 * replaced, and the chip's public-key structure parsed back into the key.
 */
#include "key_state.h"

#include <cstring>

#include "provhub/key_object.h"
#include "provhub/provider_codes.h"
#include "vaultcore/serialize.h"
#include "vaultcore/taskmem.h"

namespace provhub {

namespace {

using K = KeyObjectState;

// This check lets the COM class name attributes through key_state.h without including
// key_object.h; any drift between the two tables stops the build.
static_assert(keyattr::kAttrKeyBlob == K::kAttrKeyBlob && keyattr::kSubBlob == K::kSubBlob &&
                  keyattr::kSubPublicKey == K::kSubPublicKey && keyattr::kSubPrivateKey == K::kSubPrivateKey &&
                  keyattr::kSubSymmetricEncData == K::kSubSymmetricEncData &&
                  keyattr::kInternalInitFlags == K::kInternalInitFlags &&
                  keyattr::kInternalHandle == K::kInternalHandle && keyattr::kInternalLoaded == K::kInternalLoaded,
              "the COM class names the key's attributes as the key state does");

// Copies presence and bytes together, so an absent attribute reaches the caller as present=false
// with an empty buffer.
void Copy(const K::AttribData& from, KeyData& to) {
  to.present = from.present;
  to.bytes = from.bytes;
}

}  // namespace

KeyState::KeyState() : state_(std::make_unique<KeyObjectState>()) {}
KeyState::~KeyState() = default;

uint32_t KeyState::SetAttribUint32(uint32_t flag, uint32_t subFlag, uint32_t value) {
  return state_->SetAttribUint32(flag, subFlag, value);
}
uint32_t KeyState::GetAttribUint32(uint32_t flag, uint32_t subFlag, uint32_t* value) const {
  return state_->GetAttribUint32(flag, subFlag, value);
}
uint32_t KeyState::SetAttribData(uint32_t flag, uint32_t subFlag, uint32_t size, const uint8_t* data) {
  return state_->SetAttribData(flag, subFlag, size, data);
}
uint32_t KeyState::GetAttribData(uint32_t flag, uint32_t subFlag, KeyData& out) const {
  K::AttribData d;
  // The state's answer is copied into `out` whatever `rc` is, so callers must check the code
  // before trusting `out`.
  const uint32_t rc = state_->GetAttribData(flag, subFlag, d);
  Copy(d, out);
  return rc;
}
uint32_t KeyState::SetAttribDataEx(uint32_t attribFlag, uint32_t subFlags, uint32_t size, const uint8_t* data) {
  return state_->SetAttribDataEx(attribFlag, subFlags, size, data);
}
uint32_t KeyState::GetAttribDataEx(uint32_t attribFlag, uint32_t subFlags, KeyData& out) const {
  K::AttribData d;
  const uint32_t rc = state_->GetAttribDataEx(attribFlag, subFlags, d);
  Copy(d, out);
  return rc;
}
uint32_t KeyState::SetInternalAttrib(uint32_t selector, uint32_t unused, uint32_t value) {
  return state_->SetInternalAttrib(selector, unused, value);
}
uint32_t KeyState::GetInternalAttrib(uint32_t selector, uint32_t unused, uint32_t* value) const {
  return state_->GetInternalAttrib(selector, unused, value);
}

bool KeyState::IsSymmetricKey() const { return state_->IsSymmetricKey(); }
bool KeyState::IsLoaded() const { return state_->IsLoaded(); }
uint32_t KeyState::Handle() const { return state_->Handle(); }
uint8_t KeyState::AuthDataUsage() const { return state_->KeyRecord().authDataUsage; }

tcm::Bytes KeyState::PublicKey() const {
  const tdTCM_KEY& k = state_->KeyRecord();
  // Returns a copy; a zero keyLength gives an empty result, so callers can test emptiness instead
  // of a separate flag.
  return k.pubKey.keyLength ? tcm::Bytes(k.pubKey.key, k.pubKey.key + k.pubKey.keyLength) : tcm::Bytes();
}

void KeyState::KeyUuid(uint8_t uuid[16]) const {
  static_assert(sizeof(tdTSM_UUID) == K::kUuidSize, "a UUID is 16 bytes");
  std::memcpy(uuid, &state_->KeyInfo().keyUUID, K::kUuidSize);
}

uint32_t KeyState::StorageType() const { return state_->KeyInfo().persistentStorageType; }

uint32_t KeyState::SetParent(const uint8_t uuid[16], uint32_t parentStorageType) {
  // The UUID is written first; if it is refused, neither storage type changes. Only the parent's
  // type is replaced, and the key's own persistent type is written back unchanged.
  if (uint32_t rc = state_->SetAttribDataEx(K::kExParentUuid, 0, K::kUuidSize, uuid)) return rc;
  state_->SetStorageTypes(state_->KeyInfo().persistentStorageType, parentStorageType);
  return TSP_SUCCESS;
}

uint32_t KeyState::KeyForParent(bool keepKeyParts, const tcm::Bytes& pcrInfo, tcm::Bytes& out) const {
  tdTCM_KEY t = state_->KeyRecord();  // shallow: the serialiser only reads the buffers
  // Zeroing both length and pointer makes the serialiser emit zero-size fields, which gives the
  // template form without the public key or encrypted part.
  if (!keepKeyParts) {
    t.pubKey.keyLength = 0;
    t.pubKey.key = nullptr;
    t.encDataSize = 0;
    t.encData = nullptr;
  }
  t.PCRInfoSize = static_cast<uint32_t>(pcrInfo.size());
  // An empty pcrInfo is sent as size 0 with a null pointer.
  t.PCRInfo = pcrInfo.empty() ? nullptr : const_cast<uint8_t*>(pcrInfo.data());
  uint8_t* blob = nullptr;
  uint32_t size = 0;
  if (!CSerialize().Serialize(SER_KEY, &t, &size, &blob, true)) return TSP_E_OUTOFMEMORY;
  out.assign(blob, blob + size);
  // The serialised blob may carry the encrypted key part, so it is wiped as it is freed.
  vaultcore::TaskMemFreeWiped(blob, size);
  return TSP_SUCCESS;
}

uint32_t KeyState::StorePublicKeyStruct(const tcm::Bytes& wire) {
  tcm::Reader r(wire);
  uint32_t algorithm = 0;
  uint16_t encScheme = 0, sigScheme = 0;
  tcm::Bytes parms, key;
  // The structure must be exactly BE32 algorithm, BE16 encScheme, BE16 sigScheme, sized32 parms
  // and sized32 key with no trailing bytes. For example, 4 parm bytes and 64 key bytes need
  // 4+2+2+4+4+4+64 = 84 bytes. Any other length fails here.
  if (!r.u32(algorithm) || !r.u16(encScheme) || !r.u16(sigScheme) || !r.sized32(parms) || !r.sized32(key) ||
      !r.empty())
    return TSP_E_OUTOFMEMORY;
  // These limits are checked before anything is written, so a refusal here leaves the key
  // untouched.
  if (parms.size() > K::kMaxParmSize || key.empty()) return TSP_E_INVALID_ATTRIB_DATA;
  // The public key first: it is the part that can be refused (a symmetric key, a key too long).
  const tcm::Bytes before = PublicKey();
  if (uint32_t rc = state_->SetAttribData(K::kAttrKeyBlob, K::kSubPublicKey, static_cast<uint32_t>(key.size()),
                                          key.data()))
    return rc;
  const uint32_t rc = state_->SetKeyParms(algorithm, encScheme, sigScheme, static_cast<uint32_t>(parms.size()),
                                          parms.empty() ? nullptr : parms.data());
  // If the parameters are refused, the earlier public key is written back, but only when the key
  // had one.
  if (rc != TSP_SUCCESS && !before.empty())
    state_->SetAttribData(K::kAttrKeyBlob, K::kSubPublicKey, static_cast<uint32_t>(before.size()), before.data());
  return rc;
}

size_t CertifyInfoSize(const uint8_t* data, size_t size) {
  uint32_t n = 0;
  // A null pointer or a size that does not fit 32 bits gives 0 without calling the serialiser. A
  // serialiser failure also gives 0.
  if (!data || size > UINT32_MAX ||
      !CSerialize().GetBlobSize(SER_CERTIFY_INFO, static_cast<uint32_t>(size), data, &n, true))
    return 0;
  return n;
}

}  // namespace provhub
