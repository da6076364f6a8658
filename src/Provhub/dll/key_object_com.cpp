/*
 * Implements the key object's commands, policy slots, attribute access and private interfaces.
 * Each COM method runs inside ProviderGuard, checks its arguments, asks CCoreServiceLink for the
 * handles and authorization needs of the keys involved, then runs one row from key_commands.h
 * through RunProviderCommand. The object's state_ (blob attributes, handle, loaded flag) is
 * written only after that row succeeds. Handle and loaded flag change together through
 * ApplyLoaded. An object whose handle is the held storage master key counts as loaded without ever
 * being loaded. Usage and migration policies live in usagePolicy_ and migrationPolicy_; SetPolicy
 * fills them and GetPolicyObject reads them back.
 */
#include "key_object_com.h"

#include <objbase.h>

#include <array>
#include <cstring>

#include "alg/sm3.h"
#include "key_commands.h"
#include "policy_routines.h"
#include "provhub/auth_math.h"
#include "provhub/policy.h"
#include "provider_command.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"

namespace provhub {

namespace {

namespace K = keyattr;

// The storage master key's handle in held form. An object whose handle equals it counts as loaded
// in LoadKey, GetPubKey, IsKeyLoaded and ReadTransportKey, and UnLoadKey sends no eviction for it.
const uint32_t kHeldSmk = HeldHandle(tcm::TCM_KH_SMK);

// The PCR info a new key is bound to: the composite's tdTCM_PCR_INFO, or none.
uint32_t PcrInfoOf(ITCPAPcrs* pcrs, tcm::Bytes& out) {
  // Cleared first, so both "no composite" and a failed query leave no PCR info behind.
  out.clear();
  if (!pcrs) return TSP_SUCCESS;
  comkit::ComPtr<IProvhubPcrsInternal> internal;
  if (FAILED(pcrs->QueryInterface(__uuidof(IProvhubPcrsInternal), internal.PutVoid())) || !internal)
    return TSP_E_INTERNAL_ERROR;
  UINT32 n = 0;
  BYTE* p = nullptr;
  // The call's HRESULT becomes the status as it stands. The buffer is freed on every path, and
  // CoTaskMemFree accepts the null it may still hold.
  const HRESULT hr = internal->GetPcrStructure(1000, 0, &n, &p);
  if (hr == S_OK && p) out.assign(p, p + n);
  CoTaskMemFree(p);
  return static_cast<uint32_t>(hr);
}

// A key object given by the caller: its core-service handle once it is loaded.
uint32_t LoadedHandle(IUnknown* key, uint32_t& handle) {
  bool loaded = false;
  if (uint32_t rc = CCoreServiceLink::IsKeyLoaded(key, loaded)) return rc;
  if (!loaded) return TSP_E_KEY_NOT_LOADED;
  return CCoreServiceLink::GetKeyHandle(key, handle) ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
}

// Only the usage policy is asked. Each command here uses the answer to choose between passing an
// authority and passing null.
uint32_t AuthRequired(IUnknown* object, bool& required) {
  return CCoreServiceLink::IsAuthorizationRequired(object, Policy::kTypeUsage, required);
}

// The parent's UUID and storage type, copied into a key made or loaded under it. A parent that is
// not a provider key is skipped.
void CopyParentRegistration(IUnknown* parent, IProvhubKeyRegistration& child) {
  comkit::ComPtr<IProvhubKeyRegistration> p;
  if (!parent || FAILED(parent->QueryInterface(__uuidof(IProvhubKeyRegistration), p.PutVoid())) || !p) return;
  TSM_UUID uuid{};
  UINT32 storage = 0;
  // The registration is copied only when it was read with S_OK; otherwise the child keeps whatever
  // parent fields it had.
  if (p->GetRegistration(&uuid, &storage) == S_OK) child.SetParentRegistration(&uuid, storage);
}

}  // namespace

// ---- ITCPAKey: the commands ------------------------------------------------------------------------

STDMETHODIMP CTCPAKey::LoadKey(ITCPAKey* pUnwrappingKey) {
  return ProviderGuard([&] {
    if (!pUnwrappingKey) return Result(TSP_E_BAD_PARAMETER);
    // A key already loaded, or the held storage master key, succeeds without a command, so a
    // repeated LoadKey never loads the blob twice.
    if (state_.IsLoaded() || state_.Handle() == kHeldSmk) return S_OK;
    if (!Link()) return Result(TSP_E_INTERNAL_ERROR);
    uint32_t parent = 0;
    if (uint32_t rc = LoadedHandle(pUnwrappingKey, parent)) return Result(rc);
    bool auth = false;
    if (uint32_t rc = AuthRequired(pUnwrappingKey, auth)) return Result(rc);
    KeyData blob;
    // The whole stored blob is sent. The row fills `handle` with the new key and `arrived` with
    // every handle the answer named.
    if (uint32_t rc = state_.GetAttribData(K::kAttrKeyBlob, K::kSubBlob, blob)) return Result(rc);
    PolicyAuthority parentAuth(*Link(), pUnwrappingKey);
    uint32_t handle = 0;
    std::vector<uint32_t> arrived;
    uint32_t rc =
        RunProviderCommand(*Link(), LoadKeyRow(parent, blob.bytes, auth ? &parentAuth : nullptr, handle, arrived));
    // A failure in ApplyLoaded after a successful load also ends in eviction, because `arrived`
    // already holds the handle the chip gave.
    if (rc == TSP_SUCCESS) rc = ApplyLoaded(handle);
    // A load the chip made but that is not this key's: evicted, or the core service would keep
    // its record for as long as it runs.
    if (rc != TSP_SUCCESS) EvictArrived(arrived);
    return Result(rc);
  });
}

// Each eviction's own status is dropped; the caller sees the failure that caused the cleanup.
void CTCPAKey::EvictArrived(const std::vector<uint32_t>& handles) {
  for (uint32_t h : handles) (void)RunProviderCommand(*Link(), EvictKeyRow(h));  // the load's own result stands
}

// Writes the handle first, then derives the loaded flag from it: ApplyLoaded(0) from UnLoadKey
// clears both, while ApplyLoaded(h) with h non-zero sets the flag to 1. If the handle write fails,
// the flag is left as it was.
uint32_t CTCPAKey::ApplyLoaded(uint32_t handle) {
  if (uint32_t rc = state_.SetInternalAttrib(K::kInternalHandle, 0, handle)) return rc;
  return state_.SetInternalAttrib(K::kInternalLoaded, 0, handle ? 1 : 0);
}

// CreateKey and WrapKey differ only in the ordinal passed to CreateOrWrap, which picks template or
// whole record.
STDMETHODIMP CTCPAKey::CreateKey(ITCPAKey* pUnwrappingKey, ITCPAPcrs* pPcrComosite) {
  return ProviderGuard([&] { return Result(CreateOrWrap(tcm::TCM_ORD_CreateWrapKey, pUnwrappingKey, pPcrComosite)); });
}

STDMETHODIMP CTCPAKey::WrapKey(ITCPAKey* pWrappinKey, ITCPAPcrs* pPcrComposite) {
  return ProviderGuard([&] { return Result(CreateOrWrap(tcm::TCM_ORD_WrapKey, pWrappinKey, pPcrComposite)); });
}

// CreateWrapKey sends this key's record as a template (public key and encrypted part emptied);
// WrapKey sends it whole, with the plain store record the key-value attributes built. Both bind
// the new key to the composite's PCRs (or none) and always run in a session on the parent, whose
// pad carries the new key's usage and migration secrets (see key_commands.h).
uint32_t CTCPAKey::CreateOrWrap(uint32_t ordinal, ITCPAKey* parent, ITCPAPcrs* pcrs) {
  if (!parent) return TSP_E_BAD_PARAMETER;
  if (!Link()) return TSP_E_INTERNAL_ERROR;
  uint32_t parentHandle = 0;
  if (uint32_t rc = LoadedHandle(parent, parentHandle)) return rc;
  Secret32 parentSecret;
  // For CreateWrapKey, the parent's usage policy must yield a secret. When it does not, the call
  // ends with TSP_E_KEY_NOT_LOADED before any PCR info or template is built. WrapKey has no such
  // check.
  if (ordinal == tcm::TCM_ORD_CreateWrapKey && !Link()->GetObjectPolicySecret(parent, parentSecret, Policy::kTypeUsage))
    return TSP_E_KEY_NOT_LOADED;
  tcm::Bytes pcrInfo, key;
  if (uint32_t rc = PcrInfoOf(pcrs, pcrInfo)) return rc;
  // The flag is true only for WrapKey and selects the whole record with its plain store record
  // over the emptied template. That plain content is why `key` is wiped on exit.
  if (uint32_t rc = state_.KeyForParent(ordinal == tcm::TCM_ORD_WrapKey, pcrInfo, key)) return rc;
  const detail::WipeOnExit wipeKey{key};

  const CCoreServiceLink& link = *Link();
  IUnknown* self = Self();
  // Called by the row with the parent session's state. It accepts exactly 64 bytes and writes the
  // encrypted usage secret into out[0..32) and the encrypted migration secret into out[32..64),
  // both from that session's nonces and sequence. `link` is captured by reference, so the lambda
  // is valid only during this RunProviderCommand.
  SessionFillFn secrets = [&link, parent, self](const ApSessionState& s, uint8_t* out, size_t size) -> uint32_t {
    if (size != 2 * kSecretSize) return TSP_E_INTERNAL_ERROR;
    return PolicyRoutines::EncryptAuthXor(link, parent, self, 1, kSecretSize, s.CallerNonce().nonce,
                                          s.TcmNonce().nonce, s.Record().Sequence, kSecretSize, out,
                                          out + kSecretSize);
  };
  PolicyAuthority parentAuth(link, parent);
  tcm::Bytes blob;
  if (uint32_t rc = RunProviderCommand(link, CreateWrapKeyRow(ordinal, parentHandle, &parentAuth, secrets, key, blob)))
    return rc;
  // The attribute setter takes a 32-bit size, so a larger answer is refused rather than truncated
  // by the cast.
  if (blob.size() > UINT32_MAX) return TSP_E_INTERNAL_ERROR;
  if (uint32_t rc = state_.SetAttribData(K::kAttrKeyBlob, K::kSubBlob, static_cast<uint32_t>(blob.size()), blob.data()))
    return rc;
  // The parent's registration is copied only after the new blob is stored; a failure before this
  // leaves the object's registration untouched.
  CopyParentRegistration(parent, *this);
  return TSP_SUCCESS;
}

STDMETHODIMP CTCPAKey::CertifyKey(ITCPAKey* pCertifyingKey, TSM_VALIDATION* pValidationData) {
  return ProviderGuard([&] {
    if (!pCertifyingKey || !pValidationData) return Result(TSP_E_BAD_PARAMETER);
    if (pValidationData->ulExternalDataLength && !pValidationData->rgbExternalData)
      return Result(TSP_E_BAD_PARAMETER);
    if (!Link()) return Result(TSP_E_INTERNAL_ERROR);
    bool certSymmetric = false;
    // A symmetric key on either side is refused before any handle is looked up.
    if (state_.IsSymmetricKey()) return Result(TSP_E_INVALID_OBJ_ACCESS);
    if (uint32_t rc = CCoreServiceLink::IsSymmetricKeyObject(pCertifyingKey, certSymmetric)) return Result(rc);
    if (certSymmetric) return Result(TSP_E_INVALID_OBJ_ACCESS);
    uint32_t certifier = 0, key = 0;
    if (uint32_t rc = LoadedHandle(pCertifyingKey, certifier)) return Result(rc);
    if (uint32_t rc = LoadedHandle(Self(), key)) return Result(rc);
    bool keyAuth = false, certAuth = false;
    if (uint32_t rc = AuthRequired(Self(), keyAuth)) return Result(rc);
    if (uint32_t rc = AuthRequired(pCertifyingKey, certAuth)) return Result(rc);
    // A certifier that needs a session over a key that needs none is refused. The other three
    // combinations reach the chip, with a null authority for each key needing no secret, so
    // CertifyKey's row may run with zero, one or two sessions.
    if (certAuth && !keyAuth) return Result(TSP_E_AUTH_FAIL);

    // The chip signs the caller's data through its SM3 digest.
    std::array<uint8_t, SM3_DIGEST_LENGTH> antiReplay{};
    // The caller's data of any length, including 0 with a null pointer, is reduced to a fixed
    // 32-byte anti-replay value that the row sends.
    sm3_hash(pValidationData->rgbExternalData, pValidationData->ulExternalDataLength, antiReplay.data());
    // The outputs are cleared only after every check passed, so a refused call leaves the caller's
    // structure as it was, while a failed command leaves these four fields cleared.
    ClearOut(&pValidationData->ulDataLength, &pValidationData->rgbData);
    ClearOut(&pValidationData->ulValidationDataLength, &pValidationData->rgbValidationData);
    PolicyAuthority certAuthority(*Link(), pCertifyingKey), keyAuthority(*Link(), Self());
    tcm::Bytes info, signature;
    if (uint32_t rc = RunProviderCommand(
            *Link(), CertifyKeyRow(tcm::TCM_ORD_CertifyKey, certifier, key, antiReplay.data(),
                                   certAuth ? &certAuthority : nullptr, keyAuth ? &keyAuthority : nullptr, info,
                                   signature)))
      return Result(rc);
    // If the signature cannot be handed out, the info buffer already given is freed and its fields
    // reset, so the caller gets both outputs or neither.
    if (HRESULT hr = HandOut(info.data(), info.size(), &pValidationData->ulDataLength, &pValidationData->rgbData))
      return hr;
    if (HRESULT hr = HandOut(signature.data(), signature.size(), &pValidationData->ulValidationDataLength,
                             &pValidationData->rgbValidationData)) {
      CoTaskMemFree(pValidationData->rgbData);
      ClearOut(&pValidationData->ulDataLength, &pValidationData->rgbData);
      return hr;
    }
    return S_OK;
  });
}

STDMETHODIMP CTCPAKey::GetPubKey(UINT32* pulPubKeyLength, BYTE** prgbPubKey) {
  return ProviderGuard([&] {
    ClearOut(pulPubKeyLength, prgbPubKey);
    if (!pulPubKeyLength || !prgbPubKey) return Result(TSP_E_BAD_PARAMETER);
    if (!state_.IsLoaded() && state_.Handle() != kHeldSmk) return Result(TSP_E_KEY_NOT_LOADED);
    if (!Link()) return Result(TSP_E_INTERNAL_ERROR);
    bool auth = false;
    if (uint32_t rc = AuthRequired(Self(), auth)) return Result(rc);
    PolicyAuthority keyAuthority(*Link(), Self());
    tcm::Bytes wire;
    if (uint32_t rc = RunProviderCommand(*Link(), GetPubKeyRow(state_.Handle(), auth ? &keyAuthority : nullptr, wire)))
      return Result(rc);
    // The chip's tdTCM_PUBKEY is stored into state_ first. The caller then receives
    // state_.PublicKey(), the form the object keeps, not the wire structure.
    if (uint32_t rc = state_.StorePublicKeyStruct(wire)) return Result(rc);
    const tcm::Bytes publicKey = state_.PublicKey();
    return HandOut(publicKey.data(), publicKey.size(), pulPubKeyLength, prgbPubKey);
  });
}

// Eviction runs before the state changes; a failed eviction leaves handle and loaded flag as they
// were. A held storage master key flagged loaded returns success with no command.
STDMETHODIMP CTCPAKey::UnLoadKey() {
  return ProviderGuard([&] {
    if (!state_.IsLoaded()) return Result(TSP_E_KEY_NOT_LOADED);
    if (state_.Handle() == kHeldSmk) return S_OK;
    if (!Link()) return Result(TSP_E_INTERNAL_ERROR);
    if (uint32_t rc = RunProviderCommand(*Link(), EvictKeyRow(state_.Handle()))) return Result(rc);
    return Result(ApplyLoaded(0));
  });
}

// ---- ITCPAAuth ----------------------------------------------------------------------------------------

STDMETHODIMP CTCPAKey::GetPolicyObject(UINT32 PolicyType, ITCPAPolicy** ppPolicyObject) {
  return ProviderGuard([&] {
    if (!ppPolicyObject) return Result(TSP_E_BAD_PARAMETER);
    *ppPolicyObject = nullptr;
    // Only usage and migration types are accepted. An empty slot yields S_OK with a null pointer,
    // not an error.
    const HeldObject* held = PolicyType == Policy::kTypeUsage       ? &usagePolicy_
                             : PolicyType == Policy::kTypeMigration ? &migrationPolicy_
                                                                    : nullptr;
    if (!held) return Result(TSP_E_BAD_PARAMETER);
    if (!*held) return S_OK;
    comkit::ComPtr<ITCPAPolicy> policy;
    if (held->As(IID_ITCPAPolicy, policy) != S_OK) return Result(TSP_E_INTERNAL_ERROR);
    *ppPolicyObject = policy.Detach();
    return S_OK;
  });
}

// Both the parent and this key must require usage authorization; if either does not,
// TSP_E_AUTH_REQUIRED is returned before any command. The held storage master key takes the
// owner's command, every other key the two-session ChangeAuth.
STDMETHODIMP CTCPAKey::ChangeAuth(IUnknown* PpParentObject, ITCPAPolicy* PpNewPolicy) {
  return ProviderGuard([&] {
    if (!PpParentObject || !PpNewPolicy) return Result(TSP_E_BAD_PARAMETER);
    if (!Link()) return Result(TSP_E_INTERNAL_ERROR);
    bool parentAuth = false, keyAuth = false;
    if (uint32_t rc = AuthRequired(PpParentObject, parentAuth)) return Result(rc);
    if (uint32_t rc = AuthRequired(Self(), keyAuth)) return Result(rc);
    if (!parentAuth || !keyAuth) return Result(TSP_E_AUTH_REQUIRED);
    return Result(state_.Handle() == kHeldSmk ? ChangeStorageMasterKeyAuth(PpParentObject, PpNewPolicy)
                                              : ChangeKeyAuth(PpParentObject, PpNewPolicy));
  });
}

// The key's encrypted part goes to the chip under the parent's session and comes back re-sealed
// with the new secret; the second session proves the old one. The object changes only once the
// chip's answer verified. Both sessions are closed afterwards: this chip keeps them open after the
// command.
uint32_t CTCPAKey::ChangeKeyAuth(IUnknown* parent, ITCPAPolicy* newPolicy) {
  comkit::ComPtr<ITCPAKey> parentKey;
  // The parent must be a key object; any other interface is refused before the chip is involved.
  if (FAILED(parent->QueryInterface(IID_ITCPAKey, parentKey.PutVoid())) || !parentKey) return TSP_E_INTERNAL_ERROR;
  uint32_t parentHandle = 0;
  if (uint32_t rc = LoadedHandle(parent, parentHandle)) return rc;
  // A symmetric key keeps its encrypted part in a different sub-field of the blob attribute. The
  // same sub-field chosen here receives the re-sealed part below.
  const uint32_t part = state_.IsSymmetricKey() ? K::kSubSymmetricEncData : K::kSubPrivateKey;
  KeyData encData;
  if (uint32_t rc = state_.GetAttribData(K::kAttrKeyBlob, part, encData)) return rc;
  PolicyAuthority parentAuthority(*Link(), parent), keyAuthority(*Link(), Self());
  tcm::Bytes fresh;
  if (uint32_t rc = RunProviderCommand(*Link(), ChangeAuthRow(parentHandle, &parentAuthority, &keyAuthority,
                                                              EncryptedSecretFill(*Link(), parent, newPolicy, 0),
                                                              encData.bytes, fresh)))
    return rc;
  if (fresh.size() > UINT32_MAX) return TSP_E_INTERNAL_ERROR;
  if (uint32_t rc = state_.SetAttribData(K::kAttrKeyBlob, part, static_cast<uint32_t>(fresh.size()), fresh.data()))
    return rc;
  // The new policy is assigned only after the re-sealed part is stored. If assignment then fails,
  // the blob already carries the part sealed under the new secret.
  return static_cast<uint32_t>(newPolicy->AssignToObject(Self()));
}

// The storage master key's secret is the owner's to change: one owner session keyed with the
// secret of the object the caller names as parent (the one that carries the owner secret).
uint32_t CTCPAKey::ChangeStorageMasterKeyAuth(IUnknown* owner, ITCPAPolicy* newPolicy) {
  // The row's default entity type, TCM_ET_SMK, is used. Nothing in state_ changes; only the policy
  // assignment follows a successful command.
  PolicyAuthority ownerAuthority(*Link(), owner);
  if (uint32_t rc =
          RunProviderCommand(*Link(), ChangeAuthOwnerRow(&ownerAuthority, EncryptedSecretFill(*Link(), owner, newPolicy, 0))))
    return rc;
  return static_cast<uint32_t>(newPolicy->AssignToObject(Self()));
}

// ---- extended data attributes and ITCPAAttrib --------------------------------------------------------

STDMETHODIMP CTCPAKey::SetAttribDataEx(UINT32 attribFlag, UINT32 subFlags, UINT32 ulAttribDataSize,
                                       BYTE* rgbAttribData) {
  return ProviderGuard(
      [&] { return Result(state_.SetAttribDataEx(attribFlag, subFlags, ulAttribDataSize, rgbAttribData)); });
}

STDMETHODIMP CTCPAKey::GetAttribDataEx(UINT32 attribFlag, UINT32 subFlags, UINT32* pulAttribDataSize,
                                       BYTE** prgbAttribData) {
  return ProviderGuard([&] {
    // The outputs are cleared first, so an attribute that is absent ends as S_OK with the cleared
    // outputs.
    ClearOut(pulAttribDataSize, prgbAttribData);
    if (!pulAttribDataSize || !prgbAttribData) return Result(TSP_E_BAD_PARAMETER);
    KeyData out;
    if (uint32_t rc = state_.GetAttribDataEx(attribFlag, subFlags, out)) return Result(rc);
    if (!out.present) return S_OK;
    return HandOut(out.bytes.data(), out.bytes.size(), pulAttribDataSize, prgbAttribData);
  });
}

STDMETHODIMP CTCPAKey::SetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib) {
  return ProviderGuard([&] { return Result(state_.SetAttribUint32(attribFlag, subFlag, ulAttrib)); });
}

STDMETHODIMP CTCPAKey::GetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib) {
  return ProviderGuard([&] {
    if (!pulAttrib) return Result(TSP_E_BAD_PARAMETER);
    uint32_t value = 0;
    // The caller's value is written only on success and is otherwise left as it was.
    const uint32_t rc = state_.GetAttribUint32(attribFlag, subFlag, &value);
    if (rc == TSP_SUCCESS) *pulAttrib = value;
    return Result(rc);
  });
}

STDMETHODIMP CTCPAKey::SetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttribDataSize, BYTE* rgbAttribData) {
  return ProviderGuard(
      [&] { return Result(state_.SetAttribData(attribFlag, subFlag, ulAttribDataSize, rgbAttribData)); });
}

STDMETHODIMP CTCPAKey::GetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttribDataSize,
                                     BYTE** prgbAttribData) {
  return ProviderGuard([&] {
    ClearOut(pulAttribDataSize, prgbAttribData);
    // Null outputs here give TSP_E_INVALID_ATTRIB_DATA, where GetAttribDataEx gives
    // TSP_E_BAD_PARAMETER.
    if (!pulAttribDataSize || !prgbAttribData) return Result(TSP_E_INVALID_ATTRIB_DATA);
    KeyData out;
    if (uint32_t rc = state_.GetAttribData(attribFlag, subFlag, out)) return Result(rc);
    if (!out.present) return S_OK;
    return HandOut(out.bytes.data(), out.bytes.size(), pulAttribDataSize, prgbAttribData);
  });
}

// ---- the private interfaces -----------------------------------------------------------------------

STDMETHODIMP CTCPAKey::GetInternalAttrib(UINT32 selector, UINT32 subFlag, UINT32* value) {
  return ProviderGuard([&] {
    if (!value) return Result(TSP_E_BAD_PARAMETER);
    uint32_t v = 0;
    const uint32_t rc = state_.GetInternalAttrib(selector, subFlag, &v);
    // Written only on success, like GetAttribUint32.
    if (rc == TSP_SUCCESS) *value = v;
    return Result(rc);
  });
}

STDMETHODIMP CTCPAKey::IsSymmetricKey(BOOL* symmetric) {
  // Runs without ProviderGuard; it only checks the pointer and reads state_.
  if (!symmetric) return Result(TSP_E_BAD_PARAMETER);
  *symmetric = state_.IsSymmetricKey() ? TRUE : FALSE;
  return S_OK;
}

STDMETHODIMP CTCPAKey::SetInitFlags(UINT32 initFlags) {
  return ProviderGuard([&] { return Result(state_.SetInternalAttrib(K::kInternalInitFlags, 0, initFlags)); });
}

STDMETHODIMP CTCPAKey::GetRegistration(TSM_UUID* keyUuid, UINT32* storageType) {
  static_assert(sizeof(TSM_UUID) == 16, "a UUID is 16 bytes");
  // The UUID is copied as 16 raw bytes into the caller's structure. A null pointer skips its part,
  // so either value can be asked for alone.
  if (keyUuid) state_.KeyUuid(reinterpret_cast<uint8_t*>(keyUuid));
  if (storageType) *storageType = state_.StorageType();
  return S_OK;
}

STDMETHODIMP CTCPAKey::SetParentRegistration(const TSM_UUID* parentUuid, UINT32 parentStorageType) {
  return ProviderGuard([&] {
    if (!parentUuid) return Result(TSP_E_BAD_PARAMETER);
    return Result(state_.SetParent(reinterpret_cast<const uint8_t*>(parentUuid), parentStorageType));
  });
}

STDMETHODIMP CTCPAKey::IsKeyLoaded(BOOL* loaded) {
  if (!loaded) return Result(TSP_E_BAD_PARAMETER);
  *loaded = state_.IsLoaded() || state_.Handle() == kHeldSmk ? TRUE : FALSE;
  return S_OK;
}

STDMETHODIMP CTCPAKey::ReadTransportKey(TransportKey* key) {
  return ProviderGuard([&] {
    if (!key) return Result(TSP_E_BAD_PARAMETER);
    TransportKey t;
    t.handle = state_.Handle();
    t.symmetric = state_.IsSymmetricKey();
    t.loaded = state_.IsLoaded() || t.handle == kHeldSmk;
    t.publicKey = state_.PublicKey();
    t.authDataUsage = state_.AuthDataUsage();
    // The usage secret is fetched only when authDataUsage is non-zero. If it cannot be read, the
    // call fails and *key stays untouched, because `t` is moved in only at the end.
    if (t.authDataUsage != 0 && (!Link() || !Link()->GetObjectPolicySecret(Self(), t.usageSecret, Policy::kTypeUsage)))
      return Result(TSP_E_POLICY_NO_SECRET);
    *key = std::move(t);
    return S_OK;
  });
}

STDMETHODIMP CTCPAKey::SetPolicy(UINT32 policyType, ITCPAPolicy* policy) {
  return ProviderGuard([&] {
    HeldObject* place = policyType == Policy::kTypeUsage       ? &usagePolicy_
                        : policyType == Policy::kTypeMigration ? &migrationPolicy_
                                                               : nullptr;
    // An unknown type or a null policy gives TSP_E_INTERNAL_ERROR, unlike GetPolicyObject's
    // TSP_E_BAD_PARAMETER.
    if (!place || !policy) return Result(TSP_E_INTERNAL_ERROR);
    HeldObject held;
    // The policy is taken into a local first, so a failed Take leaves the policy held before in
    // place.
    if (!held.Take(policy)) return Result(TSP_E_INTERNAL_ERROR);
    *place = std::move(held);  // the policy held before is let go
    return S_OK;
  });
}

}  // namespace provhub
