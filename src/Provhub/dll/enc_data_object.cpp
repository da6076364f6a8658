/*
 * Keeps one data object's blob (`blob_`) and its kind (sealed, bound or envelope, set through
 * SetInternalAttrib) and runs the operations that fill or read that blob. Each COM entry point
 * wraps a Do… or Send… routine in ProviderGuard and turns its TSP code into an HRESULT with
 * Result. The chip operations (Seal, Unseal, ChangeAuth, the SMS4 calls and SM2 decryption) build
 * a ProviderRow in the command's parameter order, attach sessions authorised by PolicyAuthority
 * over the key and this object, and run it through RunProviderCommand on the object's link record;
 * the command paths dereference that record, so it must be set first. SM2 encryption and the
 * digital envelope are computed in this process with the key's public key and the software SMS4.
 */
#include "enc_data_object.h"

#include <objbase.h>

#include <algorithm>
#include <cstring>

#include "alg/sms4.h"
#include "provhub/enc_data.h"
#include "provhub/policy.h"
#include "provider_command.h"
#include "tcm/ordinals.h"
#include "vaultcore/taskmem.h"

namespace provhub {

using tcm::TSP_E_AUTH_FAIL;
using tcm::TSP_E_AUTH_REQUIRED;
using tcm::TSP_E_ENC_INVALID_TYPE;
using tcm::TSP_E_ENC_NO_DATA;
using tcm::TSP_E_INVALID_BLOB;
using tcm::TSP_E_INVALID_KEYUSAGE;
using tcm::TSP_E_UNSUPPORTED_VALUE;

namespace {

// Attributes.
constexpr uint32_t kAttrBlob = 0x8, kSubBlob = 1;
// The seal-info attribute is read from the held blob by ReadSealInfoField; GetAttribData hands out
// subflags 7 to 10 as bytes, while GetAttribUint32 takes any subflag whose field is numeric.
constexpr uint32_t kAttrSealInfo = 0x10;
constexpr uint32_t kSubCreationSelection = 7, kSubDigestAtRelease = 10;  // the data subflags
// Subflags 0 to 3 of this attribute are fixed values: subflag 1 reads 1, the others 0.
constexpr uint32_t kAttrUnnamed = 0x40, kSubUnnamedLast = 3;
// The key attributes read here.
constexpr uint32_t kKeyAttrInfo = 0x80, kKeySubUsage = 0x100;
constexpr uint32_t kKeyAttrBlob = 0x40, kKeySubPublicKey = 16;
// The only key usages Encrypt accepts: an SM2 binding key or an SMS4 binding key.
constexpr uint32_t kUsageSm2Bind = 0x14, kUsageSms4Bind = 0x19;

// Seal refuses plaintext longer than this: 512 bytes are sealed, 513 give
// TSP_E_ENC_INVALID_LENGTH.
constexpr size_t kMaxSealLength = 512;
constexpr size_t kMaxSm2Plain = 512;
// The fixed part of an SM2 ciphertext, 04 || x1 || y1 || C3 = 1 + 32 + 32 + 32 bytes; with
// kMaxSm2Plain the largest SM2 blob DoDecrypt sends is 512 + 97 = 609 bytes.
constexpr size_t kSm2Overhead = 97;
// Both values go into the command row and again into the direct Tcsip_ChangeAuth call, so the two
// paths stay in agreement only through these constants.
constexpr uint16_t kChangeAuthProtocol = 4;  // the AP protocol
constexpr uint16_t kChangeAuthEntity = 3;    // sealed data

// A buffer of plaintext wiped when it goes.
struct WipeOnExit {
  // Holds a reference, so the buffer must be declared before the guard; whatever the buffer holds
  // when the scope ends is wiped, on success and on every early return.
  tcm::Bytes& b;
  ~WipeOnExit() {
    if (!b.empty()) tcm::secureWipe(b.data(), b.size());
  }
};

// IsKeyLoaded's own failure (TSP_E_INTERNAL_ERROR for an object that is not a provider key) is
// passed on; a key that reads as not loaded gives TSP_E_KEY_NOT_LOADED.
uint32_t RequireLoaded(IUnknown* key) {
  bool loaded = false;
  if (uint32_t rc = CCoreServiceLink::IsKeyLoaded(key, loaded)) return rc;
  return loaded ? TSP_SUCCESS : TSP_E_KEY_NOT_LOADED;
}

// An object that yields no handle is reported as TSP_E_INTERNAL_ERROR, not as a bad parameter.
uint32_t KeyHandle(IUnknown* key, uint32_t& handle) {
  return CCoreServiceLink::GetKeyHandle(key, handle) ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
}

// Asks the core service for an interface; the pointer returned is owned by `out` and is null on
// failure, and `out` is reset first so a failed ask never leaves an earlier pointer behind.
template <typename I>
I* Ask(ITCSBase& core, comkit::ComPtr<I>& out, const IID& iid) {
  out.Reset();
  return SUCCEEDED(core.QueryInterface(iid, out.PutVoid())) ? out.Get() : nullptr;
}

// The core service's task-memory output, freed when it goes.
struct CoreOutput {
  // Frees the core's task-memory buffer on every exit path, including early returns after a failed
  // call.
  UINT32 size = 0;
  BYTE* data = nullptr;
  ~CoreOutput() { CoTaskMemFree(data); }
};

// The key's public key (attribute 0x40 / 16); the key's failure passed on.
uint32_t ReadPublicKey(IUnknown* key, tcm::Bytes& out) {
  comkit::ComPtr<ITCPAAttrib> attrib;
  // An object without ITCPAAttrib is not a provider key and is refused before the attribute is
  // read.
  if (FAILED(key->QueryInterface(IID_ITCPAAttrib, attrib.PutVoid())) || !attrib) return TSP_E_INTERNAL_ERROR;
  CoreOutput pub;
  const HRESULT hr = attrib->GetAttribData(kKeyAttrBlob, kKeySubPublicKey, &pub.size, &pub.data);
  // Only S_OK counts as success: any other HRESULT, success codes included, is returned as the TSP
  // code.
  if (hr != S_OK) return static_cast<uint32_t>(hr);
  // A null buffer gives an empty key whatever size was reported.
  out.assign(pub.data, pub.data + (pub.data ? pub.size : 0));
  return TSP_SUCCESS;
}

// A reader of "BE32 size || bytes" into `out`.
ProviderRow::Reader SizedOutput(tcm::Bytes& out) {
  // The reader keeps `out` by reference, so that buffer must outlive RunProviderCommand.
  return [&out](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
    // sized32 reads a big-endian 32-bit length and then that many bytes; a short answer is an
    // internal error.
    return r.sized32(out) ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
  };
}

}  // namespace

// ---- set-up and policies ----------------------------------------------------------------------------

STDMETHODIMP CTCPAEncData::SetInternalAttrib(UINT32 selector, UINT32 value) {
  // Value 1 makes sealed data, 2 or 3 bound data, 4 an envelope; any other value or selector is
  // refused and the current type stays unchanged.
  return ProviderGuard([&] {
    if (selector != kInternalDataType) return Result(TSP_E_BAD_PARAMETER);
    switch (value) {
      case 1: dataType_ = kTypeSealed; break;
      case 2:
      case 3: dataType_ = kTypeBound; break;
      case 4: dataType_ = kTypeEnvelope; break;
      default: return Result(TSP_E_BAD_PARAMETER);
    }
    return S_OK;
  });
}

STDMETHODIMP CTCPAEncData::SetPolicy(UINT32 policyType, ITCPAPolicy* policy) {
  return ProviderGuard([&] {
    // A null policy or any type besides usage and migration gives TSP_E_INTERNAL_ERROR rather than
    // a bad-parameter code.
    if ((policyType != Policy::kTypeUsage && policyType != Policy::kTypeMigration) || !policy)
      return Result(TSP_E_INTERNAL_ERROR);
    HeldObject held;
    // The slot is replaced only after Take succeeds, so a failed take leaves the policy held
    // before.
    if (!held.Take(policy)) return Result(TSP_E_INTERNAL_ERROR);
    (policyType == Policy::kTypeUsage ? usagePolicy_ : migrationPolicy_) = std::move(held);
    return S_OK;
  });
}

STDMETHODIMP CTCPAEncData::GetPolicyObject(UINT32 PolicyType, ITCPAPolicy** ppPolicyObject) {
  return ProviderGuard([&] {
    if (!ppPolicyObject) return Result(TSP_E_BAD_PARAMETER);
    *ppPolicyObject = nullptr;
    // A migration request always answers TSP_E_NO_POLICY here, whatever SetPolicy stored.
    if (PolicyType == Policy::kTypeMigration) return Result(TSP_E_NO_POLICY);
    if (PolicyType != Policy::kTypeUsage) return Result(TSP_E_BAD_PARAMETER);
    // Without a usage policy the call succeeds with a null output.
    if (!usagePolicy_) return S_OK;
    comkit::ComPtr<ITCPAPolicy> policy;
    // A held object that does not answer ITCPAPolicy with S_OK is treated as an internal failure.
    if (usagePolicy_.As(IID_ITCPAPolicy, policy) != S_OK) return Result(TSP_E_INTERNAL_ERROR);
    *ppPolicyObject = policy.Detach();
    return S_OK;
  });
}

// ---- attributes -------------------------------------------------------------------------------------

STDMETHODIMP CTCPAEncData::SetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib) {
  return ProviderGuard([&] {
    if (attribFlag != kAttrUnnamed) return Result(TSP_E_INVALID_ATTRIB_FLAG);
    if (subFlag > kSubUnnamedLast) return Result(TSP_E_INVALID_ATTRIB_SUBFLAG);
    // Only the value GetAttribUint32 reports is accepted: subflag 1 with 1, subflags 0, 2 and 3
    // with 0; e.g. subflag 2 with value 1 gives TSP_E_UNSUPPORTED_VALUE.
    return ulAttrib == (subFlag == 1 ? 1u : 0u) ? S_OK : Result(TSP_E_UNSUPPORTED_VALUE);  // nothing is stored
  });
}

STDMETHODIMP CTCPAEncData::GetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib) {
  return ProviderGuard([&] {
    if (!pulAttrib) return Result(TSP_E_BAD_PARAMETER);
    if (attribFlag == kAttrUnnamed) {
      if (subFlag > kSubUnnamedLast) return Result(TSP_E_INVALID_ATTRIB_SUBFLAG);
      *pulAttrib = subFlag == 1 ? 1 : 0;
      return S_OK;
    }
    if (attribFlag != kAttrSealInfo) return Result(TSP_E_INVALID_ATTRIB_FLAG);
    SealInfoField field;
    // The field is parsed from the held blob as it stands; an empty or malformed blob yields the
    // parser's error code.
    if (uint32_t rc = ReadSealInfoField(blob_.data(), blob_.size(), subFlag, field)) return Result(rc);
    // A field that is bytes, not a number, is refused as the wrong subflag for this call.
    if (!field.isNumber) return Result(TSP_E_INVALID_ATTRIB_SUBFLAG);
    *pulAttrib = field.number;
    return S_OK;
  });
}

STDMETHODIMP CTCPAEncData::SetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttribDataSize,
                                         BYTE* rgbAttribData) {
  return ProviderGuard([&] {
    // The blob is replaced whole with no parsing; Unseal, ChangeAuth or Unenvelop find out later
    // whether it is usable.
    if (ulAttribDataSize == 0 || !rgbAttribData) return Result(TSP_E_BAD_PARAMETER);
    if (attribFlag != kAttrBlob) return Result(TSP_E_INVALID_ATTRIB_FLAG);
    if (subFlag != kSubBlob) return Result(TSP_E_INVALID_ATTRIB_SUBFLAG);
    blob_.assign(rgbAttribData, rgbAttribData + ulAttribDataSize);
    return S_OK;
  });
}

STDMETHODIMP CTCPAEncData::GetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttribDataSize,
                                         BYTE** prgbAttribData) {
  return ProviderGuard([&] {
    // Outputs are cleared before the checks, so any failure below leaves them empty.
    ClearOut(pulAttribDataSize, prgbAttribData);
    if (!pulAttribDataSize || !prgbAttribData) return Result(TSP_E_BAD_PARAMETER);
    if (attribFlag == kAttrBlob) {
      if (subFlag != kSubBlob) return Result(TSP_E_INVALID_ATTRIB_SUBFLAG);
      // An object with no blob yet answers TSP_E_INVALID_ATTRIB_DATA rather than an empty buffer.
      if (blob_.empty()) return Result(TSP_E_INVALID_ATTRIB_DATA);
      return HandOut(blob_.data(), blob_.size(), pulAttribDataSize, prgbAttribData);
    }
    if (attribFlag != kAttrSealInfo) return Result(TSP_E_INVALID_ATTRIB_FLAG);
    // Only subflags 7 through 10 are byte fields of the seal info; others are refused before the
    // blob is parsed.
    if (subFlag < kSubCreationSelection || subFlag > kSubDigestAtRelease) return Result(TSP_E_INVALID_ATTRIB_SUBFLAG);
    SealInfoField field;
    if (uint32_t rc = ReadSealInfoField(blob_.data(), blob_.size(), subFlag, field)) return Result(rc);
    return HandOut(field.data.data(), field.data.size(), pulAttribDataSize, prgbAttribData);
  });
}

// ---- Seal, Unseal, ChangeAuth -------------------------------------------------------------------------

STDMETHODIMP CTCPAEncData::Seal(IUnknown* pEncKey, UINT32 ulDataLength, BYTE* rgbDataToSeal,
                                ITCPAPcrs* pPcrComposite) {
  return ProviderGuard([&] { return Result(DoSeal(pEncKey, ulDataLength, rgbDataToSeal, pPcrComposite)); });
}

uint32_t CTCPAEncData::DoSeal(IUnknown* key, uint32_t length, const uint8_t* data, ITCPAPcrs* pcrs) {
  // Only sealed-type data can be sealed; bound and envelope objects are refused before the key is
  // looked at.
  if (dataType_ != kTypeSealed) return TSP_E_ENC_INVALID_TYPE;
  if (!key || !data) return TSP_E_BAD_PARAMETER;
  if (uint32_t rc = RequireLoaded(key)) return rc;
  bool required = false;  // the key is used in a session whatever it says
  if (uint32_t rc = CCoreServiceLink::IsAuthorizationRequired(key, Policy::kTypeUsage, required)) return rc;
  // The length limit is checked only after the key's loaded state and authorisation query, so a
  // bad key is reported first.
  if (length > kMaxSealLength) return TSP_E_ENC_INVALID_LENGTH;

  tcm::Bytes pcrInfo;
  // The PCR composite is optional: without one the PCR info is empty and travels as a zero-sized
  // field.
  if (pcrs) {
    comkit::ComPtr<IProvhubPcrsInternal> internal;
    if (FAILED(pcrs->QueryInterface(__uuidof(IProvhubPcrsInternal), internal.PutVoid())) || !internal)
      return TSP_E_INTERNAL_ERROR;
    CoreOutput info;
    const HRESULT hr = internal->GetPcrStructure(1000, 0, &info.size, &info.data);
    if (hr != S_OK) return static_cast<uint32_t>(hr);
    pcrInfo.assign(info.data, info.data + (info.data ? info.size : 0));
  }
  uint32_t handle = 0;
  // The handle is fetched after all checks so that no command is built for a refused call.
  if (uint32_t rc = KeyHandle(key, handle)) return rc;

  // The data's usage secret goes to the chip under the key session's pad, by the key's policy
  // routine.
  PolicyAuthority keyAuth(*linked_.Link(), key);
  tcm::Bytes sealed;
  const tcm::Bytes in(data, data + length);
  ProviderRow c(tcm::TCM_ORD_Seal);
  // Parameters in command order: key handle, this object's new secret encrypted under the key
  // session, size-prefixed PCR info, size-prefixed data, then the single key session.
  c.Key(handle).NewSecret(EncryptedSecretFill(*linked_.Link(), key, Self(), 1), 0).Sized(pcrInfo.data(), pcrInfo.size()).Sized(in.data(), in.size())
      .Session(KeyEntity(handle), &keyAuth)
      .Call([&pcrInfo, &in](ITCSBase& core, DirectCall& call) -> uint32_t {
        comkit::ComPtr<ITCSCryptography> crypto;
        if (!Ask(core, crypto, IID_ITCSCryptography)) return TSP_E_INTERNAL_ERROR;
        // Copies, because Tcsip_Seal takes non-const buffers and the captured inputs must stay
        // unchanged for the row.
        tcm::Bytes info = pcrInfo, d = in;
        CoreOutput out;
        const HRESULT hr = crypto->Tcsip_Seal(call.keys[0], call.newSecret, static_cast<UINT32>(info.size()),
                                              info.empty() ? nullptr : info.data(), static_cast<UINT32>(d.size()),
                                              d.empty() ? nullptr : d.data(), call.auth[0], &out.size, &out.data);
        // The sealed blob is appended without a size prefix, matching the Read step below, which
        // finds its end from the stored data's own fields.
        if (hr == S_OK) call.outputs.bytes(out.data, out.size);
        return static_cast<uint32_t>(hr);
      })
      .Read([&sealed](tcm::Reader& r, const CommandAnswer& a) -> uint32_t {
        // No size in front: the stored data's own size fields say where it ends.
        size_t n = 0;
        if (!StoredDataLength(a.output, a.size, n) || !r.bytes(sealed, n)) return TSP_E_INTERNAL_ERROR;
        return TSP_SUCCESS;
      });
  if (uint32_t rc = RunProviderCommand(*linked_.Link(), c)) return rc;
  // The blob is replaced only after the command succeeds; on any failure the object keeps what it
  // held.
  blob_ = std::move(sealed);
  return TSP_SUCCESS;
}

STDMETHODIMP CTCPAEncData::Unseal(IUnknown* pKey, UINT32* pulUnsealedDataLength, BYTE** prgbUnsealedData) {
  return ProviderGuard([&] {
    // With no blob the call fails before the outputs are cleared, so the caller's outputs are left
    // untouched in that case.
    if (blob_.empty()) return Result(TSP_E_ENC_NO_DATA);
    ClearOut(pulUnsealedDataLength, prgbUnsealedData);
    if (!pKey || !pulUnsealedDataLength || !prgbUnsealedData) return Result(TSP_E_BAD_PARAMETER);
    tcm::Bytes plain;
    // The plaintext is wiped when the guard's lambda returns, after HandOut has copied it out.
    WipeOnExit wipe{plain};
    if (uint32_t rc = DoUnseal(pKey, plain)) return Result(rc);
    return HandOut(plain.data(), plain.size(), pulUnsealedDataLength, prgbUnsealedData);
  });
}

uint32_t CTCPAEncData::DoUnseal(IUnknown* key, tcm::Bytes& plain) {
  if (dataType_ != kTypeSealed) return TSP_E_ENC_INVALID_TYPE;
  if (uint32_t rc = RequireLoaded(key)) return rc;
  bool dataAuth = false, parentAuth = false;
  if (uint32_t rc = CCoreServiceLink::IsAuthorizationRequired(Self(), Policy::kTypeUsage, dataAuth)) return rc;
  if (!dataAuth) return TSP_E_AUTH_FAIL;  // unsealing always needs the data's authorisation
  // The key's answer decides only whether a key session is added; the data session is always
  // present.
  if (uint32_t rc = CCoreServiceLink::IsAuthorizationRequired(key, Policy::kTypeUsage, parentAuth)) return rc;
  uint32_t handle = 0;
  if (uint32_t rc = KeyHandle(key, handle)) return rc;

  PolicyAuthority keyAuthority(*linked_.Link(), key), dataAuthority(*linked_.Link(), Self());
  // A fixed copy of the blob is sent, so the row and the direct call both see the same bytes.
  const tcm::Bytes sealed = blob_;
  ProviderRow c(tcm::TCM_ORD_Unseal);
  c.Key(handle).Raw(sealed.data(), sealed.size());
  // Session order sets the auth slots: with a key session, auth[0] is the key and auth[1] the
  // data; without one, the data session is auth[0].
  if (parentAuth) c.Session(KeyEntity(handle), &keyAuthority);
  c.Session(UnboundEntity(), &dataAuthority)
      .Call([&sealed, parentAuth](ITCSBase& core, DirectCall& call) -> uint32_t {
        comkit::ComPtr<ITCSCryptography> crypto;
        if (!Ask(core, crypto, IID_ITCSCryptography)) return TSP_E_INTERNAL_ERROR;
        tcm::Bytes blob = sealed;
        CoreOutput out;
        const HRESULT hr =
            crypto->Tcsip_Unseal(call.keys[0], static_cast<UINT32>(blob.size()), blob.data(),
                                 parentAuth ? call.auth[0] : nullptr, parentAuth ? call.auth[1] : call.auth[0],
                                 &out.size, &out.data);
        // Written with a 32-bit size prefix so the shared SizedOutput reader reads it back.
        if (hr == S_OK) call.outputs.sized32(out.data, out.size);
        // The core's plaintext buffer is wiped before CoreOutput frees it.
        if (out.data) tcm::secureWipe(out.data, out.size);
        return static_cast<uint32_t>(hr);
      })
      .Read(SizedOutput(plain));
  const uint32_t rc = RunProviderCommand(*linked_.Link(), c);
  // A failure after part of the answer was read leaves no plaintext behind.
  if (rc != TSP_SUCCESS && !plain.empty()) {
    tcm::secureWipe(plain.data(), plain.size());
    plain.clear();
  }
  return rc;
}

STDMETHODIMP CTCPAEncData::ChangeAuth(IUnknown* PpParentObject, ITCPAPolicy* PpNewPolicy) {
  return ProviderGuard([&] { return Result(DoChangeAuth(PpParentObject, PpNewPolicy)); });
}

uint32_t CTCPAEncData::DoChangeAuth(IUnknown* parent, ITCPAPolicy* newPolicy) {
  if (!parent || !newPolicy) return TSP_E_BAD_PARAMETER;
  bool parentAuth = false, dataAuth = false;
  if (uint32_t rc = CCoreServiceLink::IsAuthorizationRequired(parent, Policy::kTypeUsage, parentAuth)) return rc;
  if (uint32_t rc = CCoreServiceLink::IsAuthorizationRequired(Self(), Policy::kTypeUsage, dataAuth)) return rc;
  // ChangeAuth needs both sessions: a parent or data object that needs no authorisation is refused
  // outright.
  if (!parentAuth || !dataAuth) return TSP_E_AUTH_REQUIRED;
  if (uint32_t rc = RequireLoaded(parent)) return rc;
  uint32_t handle = 0;
  if (uint32_t rc = KeyHandle(parent, handle)) return rc;
  uint32_t authUsage = 0;
  if (uint32_t rc = CCoreServiceLink::GetKeyAuthUsage(parent, authUsage)) return rc;
  // A parent key whose authorisation usage reads 0 cannot open the key session, so it is refused
  // here.
  if (authUsage == 0) return TSP_E_AUTH_REQUIRED;
  Secret32 newSecret;  // read only to refuse a policy without one before anything is sent
  if (uint32_t rc = CCoreServiceLink::GetUsageSecret(newPolicy, newSecret)) return rc;
  newSecret.Wipe();
  // The held blob is checked before any session is opened: nothing is sent for a blob that is not
  // stored data.
  StoredDataView stored;
  if (!ParseStoredData(blob_.data(), blob_.size(), stored)) return TSP_E_INVALID_BLOB;
  // Only the encrypted-data field goes to the chip; e.g. offset 40 and size 100 copy blob bytes 40
  // through 139.
  const tcm::Bytes encData(blob_.begin() + long(stored.encDataOffset),
                           blob_.begin() + long(stored.encDataOffset + stored.encDataSize));

  PolicyAuthority parentAuthority(*linked_.Link(), parent), dataAuthority(*linked_.Link(), Self());
  tcm::Bytes changed;
  ProviderRow c(tcm::TCM_ORD_ChangeAuth);
  // Parameters in command order: parent handle, protocol, the new secret encrypted for the parent
  // under the new policy, entity type, size-prefixed encrypted data, then the parent session and
  // the data session as auth[0] and auth[1].
  c.Key(handle).U16(kChangeAuthProtocol).NewSecret(EncryptedSecretFill(*linked_.Link(), parent, newPolicy, 0), 0)
      .U16(kChangeAuthEntity)
      .Sized(encData.data(), encData.size())
      .Session(KeyEntity(handle), &parentAuthority)
      .Session(UnboundEntity(), &dataAuthority)
      .Call([&encData](ITCSBase& core, DirectCall& call) -> uint32_t {
        comkit::ComPtr<ITCSAuthorization> auth;
        if (!Ask(core, auth, IID_ITCSAuthorization)) return TSP_E_INTERNAL_ERROR;
        tcm::Bytes enc = encData;
        CoreOutput out;
        const HRESULT hr = auth->Tcsip_ChangeAuth(call.keys[0], kChangeAuthProtocol, call.newSecret, kChangeAuthEntity,
                                                  static_cast<UINT32>(enc.size()), enc.empty() ? nullptr : enc.data(),
                                                  call.auth[0], call.auth[1], &out.size, &out.data);
        if (hr == S_OK) call.outputs.sized32(out.data, out.size);
        return static_cast<uint32_t>(hr);
      })
      .Read(SizedOutput(changed));
  if (uint32_t rc = RunProviderCommand(*linked_.Link(), c)) return rc;

  StoredDataView now;
  // The blob is parsed again so the splice uses offsets of the blob as it stands after the
  // command.
  if (!ParseStoredData(blob_.data(), blob_.size(), now)) return TSP_E_INVALID_BLOB;
  // The new encrypted data is spliced in place, so it must have the same length; any other length
  // leaves the blob unchanged.
  if (changed.size() != now.encDataSize) return TSP_E_INTERNAL_ERROR;
  std::copy(changed.begin(), changed.end(), blob_.begin() + long(now.encDataOffset));
  // The blob already holds the re-encrypted data when the new policy is assigned; an assignment
  // failure is reported as TSP_E_INTERNAL_ERROR.
  return newPolicy->AssignToObject(Self()) == S_OK ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
}

// ---- chip commands of encryption ------------------------------------------------------------------------

uint32_t CTCPAEncData::SendSms4Encrypt(IUnknown* key, const uint8_t iv[16], const uint8_t* data, size_t n,
                                       tcm::Bytes& out) {
  // The output is cleared first, so a refused call returns nothing from an earlier call.
  out.clear();
  if (dataType_ != kTypeBound) return TSP_E_ENC_INVALID_TYPE;
  if (!key || !data) return TSP_E_BAD_PARAMETER;
  if (uint32_t rc = RequireLoaded(key)) return rc;
  bool required = false;
  if (uint32_t rc = CCoreServiceLink::IsAuthorizationRequired(key, Policy::kTypeUsage, required)) return rc;
  // Encryption requires the key to need authorisation; a key without that requirement gives
  // TSP_E_BAD_PARAMETER.
  if (!required) return TSP_E_BAD_PARAMETER;
  uint32_t handle = 0;
  if (uint32_t rc = KeyHandle(key, handle)) return rc;
  PolicyAuthority keyAuthority(*linked_.Link(), key);
  // The 16 IV bytes are copied into the chip's IV type, which the direct-call lambda captures by
  // value.
  TCM_SMS4_IV chain{};
  std::memcpy(chain.iv, iv, sizeof chain.iv);
  const tcm::Bytes in(data, data + n);
  ProviderRow c(tcm::TCM_ORD_SMS4Encrypt);
  // Parameters in command order: key handle, the IV as 16 raw bytes, size-prefixed data, one key
  // session.
  c.Key(handle).Raw(chain.iv, sizeof chain.iv).Sized(in.data(), in.size()).Session(KeyEntity(handle), &keyAuthority)
      .Call([&in, chain](ITCSBase& core, DirectCall& call) -> uint32_t {
        comkit::ComPtr<ITCSCryptography> crypto;
        if (!Ask(core, crypto, IID_ITCSCryptography)) return TSP_E_INTERNAL_ERROR;
        tcm::Bytes d = in;
        CoreOutput o;
        const HRESULT hr = crypto->Tcsip_SMS4Encrypt(call.keys[0], chain, static_cast<UINT32>(d.size()), d.data(),
                                                     call.auth[0], &o.size, &o.data);
        if (hr == S_OK) call.outputs.sized32(o.data, o.size);
        return static_cast<uint32_t>(hr);
      })
      .Read(SizedOutput(out));
  return RunProviderCommand(*linked_.Link(), c);
}

uint32_t CTCPAEncData::SendSms4Decrypt(IUnknown* key, const uint8_t iv[16], const uint8_t* data, size_t n,
                                       tcm::Bytes& out) {
  out.clear();
  if (dataType_ != kTypeBound) return TSP_E_ENC_INVALID_TYPE;
  if (!key || !data) return TSP_E_BAD_PARAMETER;
  if (uint32_t rc = RequireLoaded(key)) return rc;
  bool required = false;  // decryption goes ahead in a session either way
  if (uint32_t rc = CCoreServiceLink::IsAuthorizationRequired(key, Policy::kTypeUsage, required)) return rc;
  uint32_t handle = 0;
  if (uint32_t rc = KeyHandle(key, handle)) return rc;
  PolicyAuthority keyAuthority(*linked_.Link(), key);
  TCM_SMS4_IV chain{};
  std::memcpy(chain.iv, iv, sizeof chain.iv);
  const tcm::Bytes in(data, data + n);
  ProviderRow c(tcm::TCM_ORD_SMS4Decrypt);
  c.Key(handle).Raw(chain.iv, sizeof chain.iv).Sized(in.data(), in.size()).Session(KeyEntity(handle), &keyAuthority)
      .Call([&in, chain](ITCSBase& core, DirectCall& call) -> uint32_t {
        comkit::ComPtr<ITCSCryptography> crypto;
        if (!Ask(core, crypto, IID_ITCSCryptography)) return TSP_E_INTERNAL_ERROR;
        tcm::Bytes d = in;
        CoreOutput o;
        const HRESULT hr = crypto->Tcsip_SMS4Decrypt(call.keys[0], chain, static_cast<UINT32>(d.size()), d.data(),
                                                     call.auth[0], &o.size, &o.data);
        if (hr == S_OK) call.outputs.sized32(o.data, o.size);
        // The decrypted bytes in the core's buffer are wiped once copied into the outputs.
        if (o.data) tcm::secureWipe(o.data, o.size);
        return static_cast<uint32_t>(hr);
      })
      .Read(SizedOutput(out));
  return RunProviderCommand(*linked_.Link(), c);
}

uint32_t CTCPAEncData::SendEccDecrypt(IUnknown* key, const uint8_t* data, size_t n, tcm::Bytes& out) {
  out.clear();
  if (!key || (n && !data)) return TSP_E_BAD_PARAMETER;  // an empty blob is sent: the chip answers it
  if (uint32_t rc = RequireLoaded(key)) return rc;
  uint32_t handle = 0;
  if (uint32_t rc = KeyHandle(key, handle)) return rc;
  PolicyAuthority keyAuthority(*linked_.Link(), key);
  // A copy of the input is captured, so the direct call works on a buffer of its own.
  const tcm::Bytes in(data, data + n);
  ProviderRow c(tcm::TCM_ORD_ECCDecrypt);
  c.Key(handle).Sized(in.data(), in.size()).Session(KeyEntity(handle), &keyAuthority)
      .Call([&in](ITCSBase& core, DirectCall& call) -> uint32_t {
        comkit::ComPtr<ITCSCryptography> crypto;
        if (!Ask(core, crypto, IID_ITCSCryptography)) return TSP_E_INTERNAL_ERROR;
        tcm::Bytes d = in;
        CoreOutput o;
        const HRESULT hr =
            crypto->Tcsip_ECCDecrypt(call.keys[0], static_cast<UINT32>(d.size()), d.data(), call.auth[0], &o.size, &o.data);
        if (hr == S_OK) call.outputs.sized32(o.data, o.size);
        if (o.data) tcm::secureWipe(o.data, o.size);
        return static_cast<uint32_t>(hr);
      })
      .Read(SizedOutput(out));
  return RunProviderCommand(*linked_.Link(), c);
}

// ---- Encrypt, Decrypt ---------------------------------------------------------------------------------

STDMETHODIMP CTCPAEncData::Encrypt(IUnknown* pKey, CHAR bFinal, TCM_SMS4_IV* IVValue, UINT32 ulDataLength,
                                   BYTE* rgbDataToEncrypt) {
  return ProviderGuard([&] { return Result(DoEncrypt(pKey, bFinal, IVValue, ulDataLength, rgbDataToEncrypt)); });
}

uint32_t CTCPAEncData::DoEncrypt(IUnknown* key, CHAR final, TCM_SMS4_IV* iv, uint32_t length, const uint8_t* data) {
  if (dataType_ != kTypeBound) return TSP_E_ENC_INVALID_TYPE;
  if (!key || !data) return TSP_E_BAD_PARAMETER;
  comkit::ComPtr<ITCPAAttrib> attrib;
  if (FAILED(key->QueryInterface(IID_ITCPAAttrib, attrib.PutVoid())) || !attrib) return TSP_E_INTERNAL_ERROR;
  UINT32 usage = 0;
  // Any nonzero HRESULT from the attribute read is returned as the TSP code.
  if (HRESULT hr = attrib->GetAttribUint32(kKeyAttrInfo, kKeySubUsage, &usage)) return static_cast<uint32_t>(hr);
  // Only the SM2 binding usage and the SMS4 binding usage are accepted; e.g. a signing key gives
  // TSP_E_INVALID_KEYUSAGE.
  if (usage != kUsageSm2Bind && usage != kUsageSms4Bind) return TSP_E_INVALID_KEYUSAGE;
  bool symmetric = false;
  if (uint32_t rc = CCoreServiceLink::IsSymmetricKeyObject(key, symmetric)) return rc;
  blob_.clear();  // from here on the object holds what this call produces, or nothing

  if (!symmetric) {
    // The SM2 path ignores the IV and the final flag and encrypts at most 512 bytes in one go.
    if (length > kMaxSm2Plain) return TSP_E_ENC_INVALID_LENGTH;
    tcm::Bytes cipher;
    // Any failure of the public-key encryption, whatever its code, becomes
    // TSP_E_INVALID_ENCSCHEME.
    if (CCoreServiceLink::EncryptWithKeyPublic(key, data, length, cipher) != TSP_SUCCESS)
      return TSP_E_INVALID_ENCSCHEME;
    blob_ = std::move(cipher);
    return TSP_SUCCESS;
  }
  if (!iv) return TSP_E_BAD_PARAMETER;  // every SMS4 call chains through the caller's IV
  // Only final value 1 lifts the block rule: e.g. 32 bytes with final 0 pass, 30 bytes with final
  // 0 are refused, while any nonzero value marks the call final for the chunker.
  if (final != 1 && length % kSms4BlockSize != 0) return TSP_E_BAD_PARAMETER;
  // Room for the data plus one block, the most that final padding can add.
  blob_.reserve(size_t(length) + kSms4BlockSize);
  auto chip = [this, key](const uint8_t chain[16], const uint8_t* d, size_t n, tcm::Bytes& out) {
    return SendSms4Encrypt(key, chain, d, n, out);
  };
  return Sms4EncryptChunks(data, length, final != 0, iv->iv, chip, blob_);
}

STDMETHODIMP CTCPAEncData::Decrypt(IUnknown* pKey, CHAR bFinal, TCM_SMS4_IV* IVValue, UINT32* pulDecryptDataLength,
                                   BYTE** prgbDecryptData) {
  return ProviderGuard([&] {
    // Only bound and envelope objects decrypt; the type is checked before the outputs are cleared.
    if (dataType_ != kTypeBound && dataType_ != kTypeEnvelope) return Result(TSP_E_ENC_INVALID_TYPE);
    ClearOut(pulDecryptDataLength, prgbDecryptData);
    if (!pKey || !pulDecryptDataLength || !prgbDecryptData) return Result(TSP_E_BAD_PARAMETER);
    tcm::Bytes plain;
    WipeOnExit wipe{plain};
    if (uint32_t rc = DoDecrypt(pKey, bFinal, IVValue, plain)) return Result(rc);
    return HandOut(plain.data(), plain.size(), pulDecryptDataLength, prgbDecryptData);
  });
}

uint32_t CTCPAEncData::DoDecrypt(IUnknown* key, CHAR final, TCM_SMS4_IV* iv, tcm::Bytes& plain) {
  if (uint32_t rc = RequireLoaded(key)) return rc;
  bool symmetric = false;
  if (uint32_t rc = CCoreServiceLink::IsSymmetricKeyObject(key, symmetric)) return rc;
  if (!symmetric) {
    // The SM2 path refuses a blob over 609 bytes, the largest ciphertext Encrypt can produce.
    if (blob_.size() > kMaxSm2Plain + kSm2Overhead) return TSP_E_ENC_INVALID_LENGTH;
    // The whole held blob is sent in one ECC decryption, even when it is empty.
    return SendEccDecrypt(key, blob_.data(), blob_.size(), plain);
  }
  // An envelope object gets as far as its first chunk, which only bound data may send.
  if (!iv) return TSP_E_BAD_PARAMETER;
  // The chunker gets both chip calls, encryption and decryption, and chooses which to send for
  // each chunk.
  auto encrypt = [this, key](const uint8_t chain[16], const uint8_t* d, size_t n, tcm::Bytes& out) {
    return SendSms4Encrypt(key, chain, d, n, out);
  };
  auto decrypt = [this, key](const uint8_t chain[16], const uint8_t* d, size_t n, tcm::Bytes& out) {
    return SendSms4Decrypt(key, chain, d, n, out);
  };
  // A copy is handed to the chunker, so the held ciphertext stays as it was during the chip calls.
  const tcm::Bytes held = blob_;
  return Sms4DecryptChunks(held.data(), held.size(), final != 0, iv->iv, encrypt, decrypt, plain);
}

// ---- digital envelope -----------------------------------------------------------------------------------

uint32_t CTCPAEncData::RandomBytes(uint8_t* out, size_t n) {
  // The TCM object's random numbers (its seeded generator), as every random value of the context.
  comkit::ComPtr<ITCPAContext> context;
  // No link record, or a context that has gone, gives TSP_E_INTERNAL_ERROR.
  if (!linked_.Link() || !linked_.Link()->QueryContext(context)) return TSP_E_INTERNAL_ERROR;
  comkit::ComPtr<IUnknown> object;
  if (HRESULT hr = context->GetTCMObject(object.Put())) return static_cast<uint32_t>(hr);
  comkit::ComPtr<ITCPATcm> tcmObject;
  if (!object || object.As(tcmObject) != S_OK) return TSP_E_INTERNAL_ERROR;
  CoreOutput got;
  // The size is recorded before the result is checked, so the buffer is covered by CoreOutput on
  // every path.
  const HRESULT hr = tcmObject->GetRandom(static_cast<UINT32>(n), &got.data);
  got.size = got.data ? static_cast<uint32_t>(n) : 0;
  if (hr != S_OK) return static_cast<uint32_t>(hr);
  // A success without a buffer is treated as an internal failure rather than as zero bytes.
  if (!got.data) return TSP_E_INTERNAL_ERROR;
  std::memcpy(out, got.data, n);
  SecureZeroMemory(got.data, n);  // a key and an IV
  return TSP_SUCCESS;
}

STDMETHODIMP CTCPAEncData::Envelop(IUnknown* pKey, UINT32 ulDataLength, BYTE* rgbDataToEnvelop) {
  return ProviderGuard([&] { return Result(DoEnvelop(pKey, ulDataLength, rgbDataToEnvelop)); });
}

uint32_t CTCPAEncData::DoEnvelop(IUnknown* key, uint32_t length, const uint8_t* data) {
  if (dataType_ != kTypeEnvelope) return TSP_E_ENC_INVALID_TYPE;
  if (!key || !data) return TSP_E_BAD_PARAMETER;
  tcm::Bytes publicKey;
  // A key without a readable public key is refused before any random bytes are drawn.
  if (uint32_t rc = ReadPublicKey(key, publicKey)) return rc;
  // The 32-byte secret holds the SMS4 key in its first part and the IV right after, and is wiped
  // with its destruction.
  Secret32 fresh;  // SMS4 key, then IV
  if (uint32_t rc = RandomBytes(fresh.data(), kEnvelopeKeySize)) return rc;
  if (uint32_t rc = RandomBytes(fresh.data() + kEnvelopeKeySize, kEnvelopeKeySize)) return rc;
  const uint8_t* sessionKey = fresh.data();
  const uint8_t* iv = fresh.data() + kEnvelopeKeySize;

  if (length == 0) return TSP_E_INVALID_ENCSCHEME;  // the software SMS4 takes no empty input
  // Sized for the plaintext plus one block, the most that padding can add; the result is trimmed
  // to the length returned.
  tcm::Bytes cipher(size_t(length) + kSms4BlockSize);
  const int n = sms4_cbc_encrypt_padded(iv, data, static_cast<int>(length), cipher.data(), sessionKey);
  // A non-positive result or one larger than the buffer counts as a failed encryption.
  if (n <= 0 || size_t(n) > cipher.size()) return TSP_E_INVALID_ENCSCHEME;
  cipher.resize(size_t(n));
  // The record carrying the session key and IV is wiped when the routine ends, on success or
  // failure.
  tcm::Bytes record = MakeEnvelopeRecord(sessionKey, iv);
  WipeOnExit wipeRecord{record};
  tcm::Bytes encRecord;
  // The encrypted record must have exactly the expected size, so ParseEnvelope can later split the
  // blob at a fixed place.
  if (CCoreServiceLink::EncryptWithKeyPublic(key, record.data(), record.size(), encRecord) != TSP_SUCCESS ||
      encRecord.size() != kEnvelopeRecordCipherSize)
    return TSP_E_INVALID_ENCSCHEME;
  // The blob is replaced only here, so every earlier failure leaves the old blob in place.
  blob_ = MakeEnvelope(encRecord.data(), encRecord.size(), cipher.data(), cipher.size());
  return TSP_SUCCESS;
}

STDMETHODIMP CTCPAEncData::Unenvelop(IUnknown* pKey, UINT32* pulUnenvelopedDataLength, BYTE** prgbUnenvelopedData) {
  return ProviderGuard([&] {
    if (dataType_ != kTypeEnvelope) return Result(TSP_E_ENC_INVALID_TYPE);
    ClearOut(pulUnenvelopedDataLength, prgbUnenvelopedData);
    if (!pKey || !pulUnenvelopedDataLength || !prgbUnenvelopedData) return Result(TSP_E_BAD_PARAMETER);
    tcm::Bytes plain;
    WipeOnExit wipe{plain};
    if (uint32_t rc = DoUnenvelop(pKey, plain)) return Result(rc);
    return HandOut(plain.data(), plain.size(), pulUnenvelopedDataLength, prgbUnenvelopedData);
  });
}

uint32_t CTCPAEncData::DoUnenvelop(IUnknown* key, tcm::Bytes& plain) {
  if (blob_.empty()) return TSP_E_ENC_NO_DATA;
  // Sizes that do not fit the held blob: refused before anything is sent, nothing read past it.
  EnvelopeView envelope;
  if (!ParseEnvelope(blob_.data(), blob_.size(), envelope)) return TSP_E_INVALID_ENCSCHEME;
  const tcm::Bytes encRecord(envelope.record, envelope.record + envelope.recordSize);
  const tcm::Bytes encData(envelope.data, envelope.data + envelope.dataSize);

  tcm::Bytes record;
  WipeOnExit wipeRecord{record};
  // Any failure of the ECC decryption, whatever its code, is reported as TSP_E_INVALID_ENCSCHEME.
  if (SendEccDecrypt(key, encRecord.data(), encRecord.size(), record) != TSP_SUCCESS) return TSP_E_INVALID_ENCSCHEME;
  Secret32 keyAndIv;
  // The record yields the SMS4 key into the first part of the secret and the IV into the part
  // after it.
  if (!ReadEnvelopeRecord(record.data(), record.size(), keyAndIv.data(), keyAndIv.data() + kEnvelopeKeySize))
    return TSP_E_INVALID_ENCSCHEME;
  // The encrypted data must be at least one whole block and a whole number of blocks, or no
  // decryption is tried.
  if (encData.empty() || encData.size() % kSms4BlockSize != 0) return TSP_E_INVALID_ENCSCHEME;
  tcm::Bytes out(encData.size());
  // Argument order differs from the encrypt call: IV, output, length, input, key.
  const int n = sms4_cbc_decrypt_padded(keyAndIv.data() + kEnvelopeKeySize, out.data(), static_cast<int>(encData.size()),
                                        encData.data(), keyAndIv.data());
  if (n < 0) {  // damaged padding or data: the output holds nothing
    tcm::secureWipe(out.data(), out.size());
    return TSP_E_INVALID_ENCSCHEME;
  }
  // The returned count is the plaintext length once the padding is removed, never more than the
  // ciphertext length.
  out.resize(size_t(n));
  plain = std::move(out);
  return TSP_SUCCESS;
}

}  // namespace provhub
