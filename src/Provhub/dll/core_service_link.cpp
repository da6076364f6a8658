/*
 * Reads from provider objects what command set-up needs: policy secrets and callbacks, key handles
 * and loaded state, key blobs, parameters and public parts, whether authorization is required, and
 * the context's transport state. Each answer is asked of the objects through their COM interfaces
 * (ITCPAAttrib, ITCPAAuth and the private key and policy interfaces) rather than kept in the link.
 * The context is reached only through the shared anchor, and only while its alive flag is set; the
 * link's core service pointer is refused on the same condition. Buffers the objects hand back are
 * freed with task-memory calls, and secret-bearing ones are wiped first.
 */
#include "core_service_link.h"

#include <objbase.h>

#include "alg/ec_operations.h"
#include "alg/sm2.h"
#include "com_support.h"
#include "internal_interfaces.h"
#include "provhub/auth_math.h"
#include "provhub/policy.h"
#include "provhub/transport_math.h"
#include "tcm/tcm_types.h"
#include "vaultcore/taskmem.h"

namespace provhub {

namespace {

// Attribute 4's sub-flags for transport control and transport attributes, read from the context by
// IsTransportSelected and IsTransportEncrypting.
constexpr uint32_t kAttrTransport = 4;
constexpr uint32_t kSubTransportControl = 8;
constexpr uint32_t kSubTransportAttributes = 16;
// Callback kinds 1 and 2 are passed as the attribute flag to the object's GetAttribData, not
// looked up on a policy.
constexpr uint32_t kCallbackIdentity1 = 1;
constexpr uint32_t kCallbackIdentity2 = 2;

// Key attributes the helpers read.
constexpr uint32_t kKeyInternalHandle = 1;
constexpr uint32_t kKeyInternalLoaded = 4;
constexpr uint32_t kAttrKeyInfo = 0x80;
constexpr uint32_t kSubKeyAuthUsage = 0x200;
constexpr uint32_t kSubKeyAuthDataUsage = 0x580;
constexpr uint32_t kAttrKeyBlob = 0x40;
constexpr uint32_t kSubKeyPublicKey = 16;
constexpr uint32_t kSubKeyBlob = 8;
constexpr uint32_t kSubKeyPrivatePart = 40;
constexpr uint32_t kSubKeySymmetricPart = 56;
constexpr uint32_t kSubKeyUsage = 0x100;
// Key usages for which GetKeyPublicBlob refuses, as these keys have no public part.
constexpr uint16_t kUsageSymmetricStorage = 0x18;
constexpr uint16_t kUsageSymmetricBinding = 0x19;
// Where the key parameters stand in a key blob: tag, fill, usage (2 + 2 + 2), flags (4), auth
// data usage (1); their size word after algorithm and schemes (4 + 2 + 2).
constexpr size_t kKeyParamsOffset = 11;
// The fixed part also counts the 4-byte size word, so GetKeyParams reads that word at byte 11 + 12
// - 4 = 19, and the parameters run from byte 11 to 23 plus the size.
constexpr size_t kKeyParamsFixed = 12;

comkit::ComPtr<ITCPAAttrib> Attrib(IUnknown* object) {
  comkit::ComPtr<ITCPAAttrib> a;
  // A failed QueryInterface resets the pointer, so the caller gets either a usable interface or
  // null.
  if (object && FAILED(object->QueryInterface(IID_ITCPAAttrib, a.PutVoid()))) a.Reset();
  return a;
}

// A byte attribute of a key, wiped when it goes: the key's failure passed on.
uint32_t ReadKeyData(IUnknown* key, uint32_t subFlag, SecureBytes& out) {
  // Wiped first, so a failure never leaves bytes from an earlier read in out.
  out.Wipe();
  auto attrib = Attrib(key);
  comkit::ComPtr<IProvhubKeyInternal> internal;
  // IProvhubKeyInternal is asked for only as a check; the read itself goes through ITCPAAttrib.
  if (!attrib || FAILED(key->QueryInterface(__uuidof(IProvhubKeyInternal), internal.PutVoid())) || !internal)
    return TSP_E_INTERNAL_ERROR;  // not a provider key
  UINT32 n = 0;
  BYTE* p = nullptr;
  const HRESULT hr = attrib->GetAttribData(kAttrKeyBlob, subFlag, &n, &p);
  if (hr == S_OK && p) out = SecureBytes(p, n);
  // The buffer is wiped and freed whatever the result; a null pointer passes a size of 0.
  vaultcore::TaskMemFreeWiped(p, p ? n : 0);
  return static_cast<uint32_t>(hr);
}

comkit::ComPtr<IProvhubKeyInternal> KeyInternal(IUnknown* key) {
  comkit::ComPtr<IProvhubKeyInternal> k;
  if (key && FAILED(key->QueryInterface(__uuidof(IProvhubKeyInternal), k.PutVoid()))) k.Reset();
  return k;
}

// A 32-bit attribute of an object: its failure passed on, TSP_E_INTERNAL_ERROR without ITCPAAttrib.
uint32_t ReadAttrib(IUnknown* object, uint32_t flag, uint32_t subFlag, uint32_t& value) {
  value = 0;
  comkit::ComPtr<ITCPAAttrib> attrib;
  if (!object || FAILED(object->QueryInterface(IID_ITCPAAttrib, attrib.PutVoid())) || !attrib)
    return TSP_E_INTERNAL_ERROR;
  UINT32 v = 0;
  // Any nonzero HRESULT is returned as the code, and value stays 0.
  if (HRESULT hr = attrib->GetAttribUint32(flag, subFlag, &v)) return static_cast<uint32_t>(hr);
  value = v;
  return TSP_SUCCESS;
}

// The private interface of a provider policy, or null for anything else.
comkit::ComPtr<IProvhubPolicyInternal> PolicyInternal(IUnknown* policy) {
  comkit::ComPtr<IProvhubPolicyInternal> p;
  if (policy && FAILED(policy->QueryInterface(__uuidof(IProvhubPolicyInternal), p.PutVoid()))) p.Reset();
  return p;
}

}  // namespace

// Returns false when the anchor is absent or marked dead or holds no context, instead of handing
// out the context.
bool CCoreServiceLink::QueryContext(comkit::ComPtr<ITCPAContext>& out) const {
  out.Reset();
  if (!anchor_ || !anchor_->alive || !anchor_->context) return false;
  out = comkit::ComPtr<ITCPAContext>(anchor_->context);
  return true;
}

bool CCoreServiceLink::QueryCoreServiceBase(comkit::ComPtr<ITCSBase>& out) const {
  out.Reset();
  // The core service pointer is handed out only while the anchor is alive, even though the link
  // holds its own reference.
  if (!core_ || !anchor_ || !anchor_->alive) return false;
  out = comkit::ComPtr<ITCSBase>(core_);
  return true;
}

// Failed covers a null object, a missing ITCPAAuth and a non-S_OK GetPolicyObject; None means the
// call succeeded with no policy.
CCoreServiceLink::PolicyLookup CCoreServiceLink::ObjectPolicy(IUnknown* object, uint32_t policyType,
                                                              comkit::ComPtr<IUnknown>& policy) {
  policy.Reset();
  if (!object) return PolicyLookup::Failed;
  comkit::ComPtr<ITCPAAuth> auth;
  if (FAILED(object->QueryInterface(IID_ITCPAAuth, auth.PutVoid())) || !auth) return PolicyLookup::Failed;
  ITCPAPolicy* found = nullptr;
  if (auth->GetPolicyObject(policyType, &found) != S_OK) {
    // A reference returned together with a failure is released so it is not leaked.
    if (found) found->Release();
    return PolicyLookup::Failed;
  }
  if (!found) return PolicyLookup::None;
  policy = comkit::ComPtr<IUnknown>::Attach(found);  // the reference GetPolicyObject added
  return PolicyLookup::Found;
}

bool CCoreServiceLink::GetObjectPolicySecret(IUnknown* object, Secret32& out, uint32_t policyType) const {
  out.Wipe();
  // A null object succeeds with the zeroed secret.
  if (!object) return true;
  comkit::ComPtr<IUnknown> policy;
  switch (ObjectPolicy(object, policyType, policy)) {
    case PolicyLookup::Found:
      return GetPolicySecret(policy.Get(), out);  // a policy in mode 0x800 holds none: false
    case PolicyLookup::None:
      return true;  // 32 zero bytes
    case PolicyLookup::Failed:
      break;
  }
  // When the lookup fails, only a request for the migration policy still succeeds, with the zeroed
  // secret.
  return policyType == Policy::kTypeMigration;
}

uint32_t CCoreServiceLink::FindPolicyCallback(IUnknown* object, uint32_t kind, Callback& out) {
  out = Callback{};
  if (!object) return TSP_SUCCESS;
  if (kind == kCallbackIdentity1 || kind == kCallbackIdentity2) {
    // The TCM object's identity records are asked for and never called.
    comkit::ComPtr<ITCPAAttrib> attrib;
    if (FAILED(object->QueryInterface(IID_ITCPAAttrib, attrib.PutVoid())) || !attrib) return TSP_E_INTERNAL_ERROR;
    UINT32 size = 0;
    BYTE* record = nullptr;
    const HRESULT hr = attrib->GetAttribData(kind, 0, &size, &record);
    CoTaskMemFree(record);
    // Only the call's result is returned; out stays empty and the record is freed unread.
    return static_cast<uint32_t>(hr);
  }
  // Any other kind is refused before a policy is looked up.
  if (kind != Policy::kAttrCallbackHmac && kind != Policy::kAttrCallbackXorEnc &&
      kind != Policy::kAttrCallbackTakeOwnership)
    return TSP_E_BAD_PARAMETER;
  comkit::ComPtr<IUnknown> policy;
  const PolicyLookup found = ObjectPolicy(object, Policy::kTypeUsage, policy);
  // An object with no usage policy has no callback, and this counts as success.
  if (found == PolicyLookup::None) return TSP_SUCCESS;
  comkit::ComPtr<IProvhubPolicyCallbacks> callbacks;
  // A failed lookup, or a policy without the callback interface, is an internal error.
  if (found != PolicyLookup::Found || policy.As(callbacks) != S_OK) return TSP_E_INTERNAL_ERROR;
  UINT_PTR address = 0;
  UINT32 appData = 0;
  if (HRESULT hr = callbacks->GetCallback(kind, &address, &appData)) return static_cast<uint32_t>(hr);
  // Present only for a nonzero address; appData is copied either way.
  out.present = address != 0;
  out.address = address;
  out.appData = appData;
  return TSP_SUCCESS;
}

bool CCoreServiceLink::GetPolicySecret(IUnknown* policy, Secret32& out) {
  out.Wipe();
  auto internal = PolicyInternal(policy);
  if (!internal) return false;
  UINT32 length = 0;
  BYTE* bytes = nullptr;
  const HRESULT hr = internal->GetSecret(Policy::kInternalSecret, 0, &length, &bytes);
  // Only exactly kSecretSize bytes count; any other length is no secret.
  const bool ok = hr == S_OK && bytes && length == kSecretSize;
  if (ok) out = Secret32::From(bytes);
  // Wiped before it is freed, on success and failure alike.
  vaultcore::TaskMemFreeWiped(bytes, bytes ? length : 0);
  return ok;
}

uint32_t CCoreServiceLink::GetUsageSecret(IUnknown* policy, Secret32& out) {
  out.Wipe();
  // A null policy means no secret, not an internal error.
  if (!policy) return TSP_E_POLICY_NO_SECRET;
  auto internal = PolicyInternal(policy);
  if (!internal) return TSP_E_INTERNAL_ERROR;
  UINT32 mode = 0;
  if (HRESULT hr = internal->GetInternalAttrib(Policy::kInternalSecretMode, 0, &mode)) return static_cast<uint32_t>(hr);
  // A policy in callback mode reports no secret without asking for its stored bytes.
  if (mode == Policy::kModeCallback) return TSP_E_POLICY_NO_SECRET;
  return GetPolicySecret(policy, out) ? TSP_SUCCESS : TSP_E_POLICY_NO_SECRET;
}

uint32_t CCoreServiceLink::HasPolicySecret(IUnknown* policy, bool& flag) {
  flag = false;
  // A null policy succeeds with flag false; a policy that cannot report its mode is an internal
  // error.
  if (!policy) return TSP_SUCCESS;
  auto internal = PolicyInternal(policy);
  UINT32 mode = 0;
  if (!internal || internal->GetInternalAttrib(Policy::kInternalSecretMode, 0, &mode) != S_OK)
    return TSP_E_INTERNAL_ERROR;
  // Any mode other than kModeNone counts, including callback mode.
  flag = mode != Policy::kModeNone;
  return TSP_SUCCESS;
}

bool CCoreServiceLink::GetKeyHandle(IUnknown* key, uint32_t& handle) {
  handle = 0;
  auto internal = KeyInternal(key);
  UINT32 v = 0;
  if (!internal || internal->GetInternalAttrib(kKeyInternalHandle, 0, &v) != S_OK) return false;
  handle = v;
  return true;
}

uint32_t CCoreServiceLink::IsKeyLoaded(IUnknown* key, bool& loaded) {
  loaded = false;
  uint32_t handle = 0;
  if (!GetKeyHandle(key, handle)) return TSP_E_INTERNAL_ERROR;
  // A key whose handle equals HeldHandle(tcm::TCM_KH_SMK) counts as loaded without reading its
  // loaded attribute.
  if (handle == HeldHandle(tcm::TCM_KH_SMK)) {
    loaded = true;
    return TSP_SUCCESS;
  }
  UINT32 flag = 0;
  // KeyInternal cannot be null here, because GetKeyHandle has just succeeded on the same key.
  if (KeyInternal(key)->GetInternalAttrib(kKeyInternalLoaded, 0, &flag) != S_OK) return TSP_E_INTERNAL_ERROR;
  loaded = flag != 0;
  return TSP_SUCCESS;
}

uint32_t CCoreServiceLink::GetKeyAuthUsage(IUnknown* key, uint32_t& usage) {
  return ReadAttrib(key, kAttrKeyInfo, kSubKeyAuthUsage, usage);
}

uint32_t CCoreServiceLink::IsSymmetricKeyObject(IUnknown* key, bool& symmetric) {
  symmetric = false;
  auto internal = KeyInternal(key);
  BOOL s = FALSE;
  if (!internal || internal->IsSymmetricKey(&s) != S_OK) return TSP_E_INTERNAL_ERROR;
  symmetric = s != FALSE;
  return TSP_SUCCESS;
}

uint32_t CCoreServiceLink::GetKeyBlobAttrib(IUnknown* key, SecureBytes& out) {
  bool symmetric = false;
  if (uint32_t rc = IsSymmetricKeyObject(key, symmetric)) return rc;
  // Symmetric keys keep this part under sub-flag 56, all others under 40.
  return ReadKeyData(key, symmetric ? kSubKeySymmetricPart : kSubKeyPrivatePart, out);
}

uint32_t CCoreServiceLink::SetKeyBlobAttrib(IUnknown* key, const uint8_t* data, size_t size) {
  bool symmetric = false;
  if (uint32_t rc = IsSymmetricKeyObject(key, symmetric)) return rc;
  auto attrib = Attrib(key);
  // Sizes above UINT32_MAX are refused because the attribute length is 32 bits; the const_cast is
  // there because SetAttribData takes a writable pointer.
  if (!attrib || size > UINT32_MAX) return TSP_E_INTERNAL_ERROR;
  return static_cast<uint32_t>(attrib->SetAttribData(kAttrKeyBlob, symmetric ? kSubKeySymmetricPart : kSubKeyPrivatePart,
                                                     static_cast<UINT32>(size), const_cast<BYTE*>(data)));
}

// For example, a 30-byte blob whose bytes 19 to 22 read 0, 0, 0, 5 passes, since 5 is no more than
// 30 - 23 = 7, and yields 17 bytes: 12 fixed plus 5, starting at byte 11.
uint32_t CCoreServiceLink::GetKeyParams(IUnknown* key, tcm::Bytes& out) {
  out.clear();
  SecureBytes blob;
  if (uint32_t rc = ReadKeyData(key, kSubKeyBlob, blob)) return rc;
  const size_t sizeAt = kKeyParamsOffset + kKeyParamsFixed - 4;
  // The length is checked before the size word at byte 19 is read.
  if (blob.size() < kKeyParamsOffset + kKeyParamsFixed) return TSP_E_INVALID_ATTRIB_DATA;
  const uint8_t* b = blob.data();
  const size_t parmSize = (size_t{b[sizeAt]} << 24) | (size_t{b[sizeAt + 1]} << 16) | (size_t{b[sizeAt + 2]} << 8) |
                          b[sizeAt + 3];
  // The check above keeps this subtraction from wrapping, and the comparison keeps the copy inside
  // the blob.
  if (parmSize > blob.size() - kKeyParamsOffset - kKeyParamsFixed) return TSP_E_INVALID_ATTRIB_DATA;
  out.assign(b + kKeyParamsOffset, b + kKeyParamsOffset + kKeyParamsFixed + parmSize);
  return TSP_SUCCESS;
}

uint32_t CCoreServiceLink::GetKeyPublicBlob(IUnknown* key, tcm::Bytes& out) {
  out.clear();
  uint32_t usage = 0;
  if (uint32_t rc = ReadAttrib(key, kAttrKeyInfo, kSubKeyUsage, usage)) return rc;
  if (usage == kUsageSymmetricStorage || usage == kUsageSymmetricBinding) return TSP_E_INVALID_OBJ_ACCESS;
  tcm::Bytes params;
  if (uint32_t rc = GetKeyParams(key, params)) return rc;
  SecureBytes publicKey;
  if (uint32_t rc = ReadKeyData(key, kSubKeyPublicKey, publicKey)) return rc;
  tcm::Writer w;
  w.bytes(params.data(), params.size()).sized32(publicKey.data(), publicKey.size());
  // A Writer failure is reported as out of memory.
  if (!w.ok()) return TSP_E_OUTOFMEMORY;
  out = w.data();
  return TSP_SUCCESS;
}

uint32_t CCoreServiceLink::EncryptWithKeyPublic(IUnknown* key, const uint8_t* data, size_t size, tcm::Bytes& out) {
  out.clear();
  comkit::ComPtr<ITCPAAttrib> attrib;
  if (!key || FAILED(key->QueryInterface(IID_ITCPAAttrib, attrib.PutVoid())) || !attrib) return TSP_E_INTERNAL_ERROR;
  UINT32 n = 0;
  BYTE* pub = nullptr;
  const HRESULT hr = attrib->GetAttribData(kAttrKeyBlob, kSubKeyPublicKey, &n, &pub);
  const tcm::Bytes publicKey(pub, pub + (hr == S_OK && pub ? n : 0));
  CoTaskMemFree(pub);
  // The public key must be exactly SM2_PUBLIC_KEY_LENGTH bytes, and the curve must initialise.
  if (publicKey.size() != SM2_PUBLIC_KEY_LENGTH || sm2_init_curve() != 0) return TSP_E_INTERNAL_ERROR;
  // The output is sized to the plaintext plus the fixed overhead. sm2_encrypt must fill it
  // exactly, or the call fails; null data with a nonzero size is refused.
  tcm::Bytes cipher(size + SM2_CIPHERTEXT_OVERHEAD);
  size_t capacity = cipher.size();
  if ((size && !data) ||
      sm2_encrypt(data, size, publicKey.data(), publicKey.size(), cipher.data(), &capacity) != 0 ||
      capacity != cipher.size())
    return TSP_E_INVALID_ENCSCHEME;
  out = std::move(cipher);
  return TSP_SUCCESS;
}

uint32_t CCoreServiceLink::IsAuthorizationRequired(IUnknown* object, uint32_t policyType, bool& required) {
  required = false;
  uint32_t usage = 0;
  // A provider key answers from its auth-data-usage attribute. Any other object, or a key whose
  // read fails, falls through to its policy.
  if (KeyInternal(object) && ReadAttrib(object, kAttrKeyInfo, kSubKeyAuthDataUsage, usage) == TSP_SUCCESS) {
    required = usage != 0;
    return TSP_SUCCESS;
  }
  comkit::ComPtr<IUnknown> policy;
  switch (ObjectPolicy(object, policyType, policy)) {
    case PolicyLookup::Failed:
      return TSP_E_INTERNAL_ERROR;
    case PolicyLookup::None:
      // Having no policy is an error here, unlike in GetObjectPolicySecret.
      return TSP_E_NO_POLICY;
    case PolicyLookup::Found:
      break;
  }
  bool hasSecret = false;
  if (uint32_t rc = HasPolicySecret(policy.Get(), hasSecret)) return rc;
  required = hasSecret;
  return TSP_SUCCESS;
}

TransportChannel* CCoreServiceLink::Transport() const {
  comkit::ComPtr<ITCPAContext> context;
  comkit::ComPtr<IProvhubContextInternal> internal;
  // Null when the context is gone or does not expose IProvhubContextInternal.
  if (!QueryContext(context) || context.As(internal) != S_OK) return nullptr;
  TransportChannel* channel = nullptr;
  return internal->GetTransportChannel(&channel) == S_OK ? channel : nullptr;
}

bool CCoreServiceLink::ReadContextAttrib(uint32_t flag, uint32_t subFlag, uint32_t& value) const {
  value = 0;
  comkit::ComPtr<ITCPAContext> context;
  comkit::ComPtr<ITCPAAttrib> attrib;
  if (!QueryContext(context) || context.As(attrib) != S_OK) return false;
  UINT32 v = 0;
  if (attrib->GetAttribUint32(flag, subFlag, &v) != S_OK) return false;
  value = v;
  return true;
}

bool CCoreServiceLink::IsTransportSelected() const {
  uint32_t control = 0;
  // Only a control value of exactly 1 counts, and a failed read counts as not selected.
  return ReadContextAttrib(kAttrTransport, kSubTransportControl, control) && control == 1;
}

bool CCoreServiceLink::IsTransportEncrypting() const {
  uint32_t attributes = 0;
  return ReadContextAttrib(kAttrTransport, kSubTransportAttributes, attributes) &&
         (attributes & kTransportEncryptParams) != 0;
}

bool CCoreServiceLink::GetTransportSecret(Secret32& out) const {
  out.Wipe();
  comkit::ComPtr<ITCPAContext> context;
  comkit::ComPtr<IProvhubContextInternal> internal;
  if (!QueryContext(context) || context.As(internal) != S_OK) return false;
  // The context writes the secret straight into out's 32 bytes; out was wiped first, so a failure
  // leaves zeros.
  return internal->GetTransportSecret(out.data()) == S_OK;
}

}  // namespace provhub
