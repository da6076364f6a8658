// The TCM object's identity methods: an identity key is made and the request to a certification
// authority collated (CollateIdentityRequest), the authority's credential recovered
// (ActivateIdentity), and their PEK counterparts (CollatePekRequest, ActivatePEKCert,
// ActivatePEK). Both request formats are built here and the authority's answers parsed here; every
// size read from a request, an answer or a key blob is checked against the bytes that carry it
// before anything is decrypted or copied. Each chip command is one row on the context's path.
#include <objbase.h>

#include <cstring>
#include <memory>

#include "alg/crypto_alg.h"
#include "alg/sm3.h"
#include "alg/sms4.h"
#include "policy_routines.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"
#include "tcm_object.h"

namespace provhub {

namespace {

constexpr uint32_t kUsagePolicy = 1;
constexpr uint32_t kAttrKeyBlob = 0x40;
constexpr uint32_t kSubKeyBlob = 8;
constexpr size_t kSms4KeySize = 16;
constexpr size_t kDigestSize = 32;
// What the requests are built in: the identity proof in 3072 bytes and its ciphertext in 3096,
// the PEK plaintext in 2048. Anything larger is refused with TSP_E_BAD_PARAMETER.
constexpr size_t kMaxIdentityProof = 3072;
constexpr uint32_t kMaxIdentityCipher = 3096;
constexpr size_t kMaxPekPlaintext = 2048;
// Where the identity routine's key record keeps the IV and the SMS4 key.
constexpr size_t kRecordIvAt = 35;
constexpr size_t kRecordKeyAt = 134;
// The symmetric key parameters of both requests: SMS4 (12), CBC scheme 8, signature scheme 1,
// 28 bytes of parameters: key length in bits, block size, IV size, IV.
constexpr uint16_t kSymEncScheme = 8;
constexpr uint16_t kSymSigScheme = 1;
constexpr uint32_t kSymParamsSize = 28;
constexpr uint8_t kProofVersion[4] = {0x00, 0x00, 0x01, 0x01};
constexpr uint32_t kPekRequestVersion = 1;
// Key blob: tag, fill, usage, flags, authorisation usage, algorithm, schemes; then four sized
// parts (parameters, PCR information, public key, encrypted part).
constexpr size_t kKeyBlobHead = 19;
constexpr size_t kKeyBlobPcrInfoPart = 1;
// Codes the PEK methods return without the provider's layer bits.
constexpr uint32_t kPekCertBadArguments = 3;
constexpr uint32_t kPekCertNoOwnerAuth = 275;
constexpr uint32_t kPekNoOwnerAuth = 276;

// One key blob (tdTCM_KEY) at the reader's position: its exact bytes.
bool ReadKeyBlob(tcm::Reader& r, tcm::Bytes& blob) {
  const uint8_t* start = r.current();
  const size_t before = r.remaining();
  if (!start || !r.skip(kKeyBlobHead)) return false;
  for (int part = 0; part < 4; ++part) {
    uint32_t n = 0;
    if (!r.u32(n) || n > r.remaining() || !r.skip(n)) return false;
  }
  blob.assign(start, start + (before - r.remaining()));
  return true;
}

// The blob with its PCR-information part replaced by `pcrInfo` (empty: none).
bool WithPcrInfo(const tcm::Bytes& blob, const tcm::Bytes& pcrInfo, tcm::Bytes& out) {
  tcm::Reader r(blob);
  tcm::Bytes parts[4];
  tcm::Bytes head;
  if (!r.bytes(head, kKeyBlobHead)) return false;
  for (tcm::Bytes& part : parts)
    if (!r.sized32(part)) return false;
  if (!r.empty()) return false;
  parts[kKeyBlobPcrInfoPart] = pcrInfo;
  tcm::Writer w;
  w.bytes(head.data(), head.size());
  for (const tcm::Bytes& part : parts) w.sized32(part.data(), part.size());
  if (!w.ok()) return false;
  out = w.data();
  return true;
}

// The chip's symmetric key (tdTCM_SYMMETRIC_KEY: BE32 algorithm, BE16 scheme, BE16 size, key):
// an SMS4 key of 16 bytes. A size beyond the answer TSP_E_BAD_PARAMETER; any other misfit
// TSP_E_OUTOFMEMORY (the structure could not be taken).
uint32_t ParseSymmetricKey(const tcm::Bytes& wire, SecureBytes& key) {
  tcm::Reader r(wire);
  uint32_t algorithm = 0;
  uint16_t scheme = 0, size = 0;
  if (!r.u32(algorithm) || !r.u16(scheme) || !r.u16(size)) return TSP_E_OUTOFMEMORY;
  if (size > r.remaining()) return TSP_E_BAD_PARAMETER;
  if (algorithm != tcm::TCM_ALG_SMS4 || size != kSms4KeySize || r.remaining() != size) return TSP_E_OUTOFMEMORY;
  key = SecureBytes(r.current(), size);
  return TSP_SUCCESS;
}

// The 40-byte symmetric key parameters with this IV.
void WriteSymmetricParams(tcm::Writer& w, const uint8_t iv[kSms4KeySize]) {
  w.u32(tcm::TCM_ALG_SMS4).u16(kSymEncScheme).u16(kSymSigScheme).u32(kSymParamsSize);
  w.u32(8 * kSms4KeySize).u32(kSms4KeySize).u32(kSms4KeySize).bytes(iv, kSms4KeySize);
}

// A request: BE32 asymmetric size, BE32 symmetric size, the CA key parameters, the symmetric key
// parameters, the asymmetric blob, the symmetric blob.
tcm::Bytes BuildRequest(const tcm::Bytes& caParams, const uint8_t iv[kSms4KeySize], const tcm::Bytes& asym,
                        const uint8_t* sym, size_t symSize) {
  tcm::Writer w;
  w.u32(static_cast<uint32_t>(asym.size())).u32(static_cast<uint32_t>(symSize));
  w.bytes(caParams.data(), caParams.size());
  WriteSymmetricParams(w, iv);
  w.bytes(asym.data(), asym.size()).bytes(sym, symSize);
  return w.data();
}

// A key object's blob (attribute 0x40, subflag 8) read and written through its ITCPAAttrib.
uint32_t ReadKeyBlobAttribute(IUnknown* key, tcm::Bytes& blob) {
  comkit::ComPtr<ITCPAAttrib> attrib;
  if (!key || FAILED(key->QueryInterface(IID_ITCPAAttrib, attrib.PutVoid())) || !attrib) return TSP_E_INTERNAL_ERROR;
  detail::TaskOutput out;
  if (HRESULT hr = attrib->GetAttribData(kAttrKeyBlob, kSubKeyBlob, &out.size, &out.data))
    return static_cast<uint32_t>(hr);
  blob.assign(out.data, out.data + (out.data ? out.size : 0));
  return TSP_SUCCESS;
}
uint32_t WriteKeyBlobAttribute(IUnknown* key, tcm::Bytes blob) {
  comkit::ComPtr<ITCPAAttrib> attrib;
  if (!key || FAILED(key->QueryInterface(IID_ITCPAAttrib, attrib.PutVoid())) || !attrib) return TSP_E_INTERNAL_ERROR;
  if (blob.empty() || blob.size() > UINT32_MAX) return TSP_E_INTERNAL_ERROR;
  return static_cast<uint32_t>(attrib->SetAttribData(kAttrKeyBlob, kSubKeyBlob, UINT32(blob.size()), blob.data()));
}

// A fill that writes `holder`'s new usage secret (and, when `migration` is given, keeps its new
// migration secret there) encrypted with the pad of the session it is given; the object whose
// policy routines do it is `authorised` (the owner: the TCM object).
SessionFillFn NewKeySecretsFill(const CCoreServiceLink& link, IUnknown* authorised, IUnknown* holder,
                                std::shared_ptr<Secret32> migration) {
  return [&link, authorised, holder, migration](const ApSessionState& s, uint8_t* out, size_t size) -> uint32_t {
    if (size != kSecretSize) return TSP_E_INTERNAL_ERROR;
    Secret32 second;
    const uint32_t rc = PolicyRoutines::EncryptAuthXor(link, authorised, holder, 1, kSecretSize, s.CallerNonce().nonce,
                                                       s.TcmNonce().nonce, s.Record().Sequence, kSecretSize, out,
                                                       second.data());
    if (rc == TSP_SUCCESS && migration) *migration = second;
    return rc;
  };
}

TCM_AUTHDATA AuthDataAt(const tcm::Bytes& params, size_t at) {
  TCM_AUTHDATA a{};
  if (params.size() >= at + kSecretSize) std::memcpy(a.authdata, params.data() + at, kSecretSize);
  return a;
}

// The attestation blob opened with the chip's symmetric key: the credential with its true length
// in new task memory. The output is sized to the blob before the routine writes into it.
HRESULT RecoverCredential(const SecureBytes& key, UINT32 blobSize, const BYTE* blob, UINT32* credentialSize,
                          BYTE** credential) {
  SecureBytes plain(blobSize);
  uint32_t length = blobSize;
  if (uint32_t rc = PolicyRoutines::DecryptIdentityBlob(key.data(), blobSize, blob, &length, plain.data()))
    return Result(rc);
  return HandOut(plain.data(), length, credentialSize, credential);
}

// A row whose direct call is `call` on the core service's ITCSIdentityKey, writing its outputs.
template <typename Fn>
ProviderRow IdentityRow(uint32_t ordinal, Fn call) {
  ProviderRow c(ordinal);
  c.Call([call](ITCSBase& core, DirectCall& d) -> uint32_t {
    auto identity = CoreInterface<ITCSIdentityKey>(core);
    if (!identity) return TSP_E_INTERNAL_ERROR;
    return call(*identity.Get(), d);
  });
  return c;
}

}  // namespace

// ---- identity -------------------------------------------------------------------------------------

uint32_t CTCPATcm::MakeIdentity(IUnknown* smk, bool smkSession, IUnknown* identityKey, const tcm::Bytes& labelDigest,
                                const tcm::Bytes& keyTemplate, tcm::Bytes& identityBlob, tcm::Bytes& binding) {
  if (!Link()) return TSP_E_INTERNAL_ERROR;
  uint32_t smkHandle = 0;
  if (smkSession && !CCoreServiceLink::GetKeyHandle(smk, smkHandle)) return TSP_E_INTERNAL_ERROR;
  PolicyAuthority smkAuthority(*Link(), smk), owner(*Link(), Self());
  const size_t ownerSession = smkSession ? 1 : 0;
  ProviderRow c = IdentityRow(tcm::TCM_ORD_MakeIdentity, [smkSession, ownerSession](ITCSIdentityKey& identity,
                                                                                    DirectCall& call) -> uint32_t {
    const TCM_AUTHDATA secret = AuthDataAt(call.params, 0);
    TCM_DIGEST label{};
    std::memcpy(label.digest, call.params.data() + kSecretSize, kDigestSize);
    tcm::Bytes tmpl(call.params.begin() + long(kSecretSize + kDigestSize), call.params.end());
    detail::TaskOutput key, bound;
    const HRESULT hr = identity.Tcsip_MakeIdentity(secret, label, UINT32(tmpl.size()), tmpl.data(),
                                                   smkSession ? call.auth[0] : nullptr, call.auth[ownerSession],
                                                   &key.size, &key.data, &bound.size, &bound.data);
    if (hr != S_OK) return static_cast<uint32_t>(hr);
    call.outputs.bytes(key.data, key.data ? key.size : 0).sized32(bound.data, bound.data ? bound.size : 0);
    return TSP_SUCCESS;
  });
  c.SessionFill(ownerSession, kSecretSize, NewKeySecretsFill(*Link(), Self(), identityKey, nullptr))
      .Raw(labelDigest.data(), labelDigest.size())
      .Raw(keyTemplate.data(), keyTemplate.size())
      .Read([&](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
        return ReadKeyBlob(r, identityBlob) && r.sized32(binding) ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
      });
  if (smkSession) c.Session(KeyEntity(smkHandle), &smkAuthority);
  c.Session(OwnerEntity(), &owner);
  return Run(c);
}

STDMETHODIMP CTCPATcm::CollateIdentityRequest(IUnknown* pKeySMK, IUnknown* pCAPubKey, UINT32 ulIdentityLabelLength,
                                              BYTE* rgbIdentityLabelData, IUnknown* pIdentityKey, UINT32 algID,
                                              UINT32* pulTCPAIdentityReqLength, BYTE** prgbTCPAIdentityReq) {
  return ProviderGuard([&] {
    ClearOut(pulTCPAIdentityReqLength, prgbTCPAIdentityReq);
    if (!pKeySMK || !pCAPubKey || !ulIdentityLabelLength || !rgbIdentityLabelData || !pIdentityKey ||
        !pulTCPAIdentityReqLength || !prgbTCPAIdentityReq)
      return Result(TSP_E_BAD_PARAMETER);
    bool ownerAuth = false, smkAuth = false;
    if (uint32_t rc = OwnerAuthRequired(ownerAuth)) return Result(rc);
    if (!ownerAuth) return Result(TSP_E_POLICY_NO_SECRET);
    if (uint32_t rc = CCoreServiceLink::IsAuthorizationRequired(pKeySMK, kUsagePolicy, smkAuth)) return Result(rc);
    // The label digest binds the identity to the label and the authority's key.
    tcm::Bytes caPublic, keyTemplate;
    if (uint32_t rc = CCoreServiceLink::GetKeyPublicBlob(pCAPubKey, caPublic)) return Result(rc);
    tcm::Bytes labelAndCa(rgbIdentityLabelData, rgbIdentityLabelData + ulIdentityLabelLength);
    labelAndCa.insert(labelAndCa.end(), caPublic.begin(), caPublic.end());
    tcm::Bytes labelDigest(kDigestSize);
    sm3_hash(labelAndCa.data(), labelAndCa.size(), labelDigest.data());
    if (uint32_t rc = ReadKeyBlobAttribute(pIdentityKey, keyTemplate)) return Result(rc);

    tcm::Bytes identityBlob, binding;
    if (uint32_t rc = MakeIdentity(pKeySMK, smkAuth, pIdentityKey, labelDigest, keyTemplate, identityBlob, binding))
      return Result(rc);
    detail::TaskOutput credential;
    if (HRESULT hr = GetEKCredential(&credential.size, &credential.data)) return hr;
    if (uint32_t rc = WriteKeyBlobAttribute(pIdentityKey, identityBlob)) return Result(rc);
    tcm::Bytes identityPublic, caParams;
    if (uint32_t rc = CCoreServiceLink::GetKeyPublicBlob(pIdentityKey, identityPublic)) return Result(rc);
    if (uint32_t rc = CCoreServiceLink::GetKeyParams(pCAPubKey, caParams)) return Result(rc);

    // The identity proof.
    const size_t proofSize = sizeof kProofVersion + 12 + identityPublic.size() + ulIdentityLabelLength +
                             binding.size() + credential.size;
    if (proofSize > kMaxIdentityProof) return Result(TSP_E_BAD_PARAMETER);
    tcm::Writer proof;
    proof.bytes(kProofVersion, sizeof kProofVersion)
        .u32(ulIdentityLabelLength)
        .u32(static_cast<uint32_t>(binding.size()))
        .u32(credential.size)
        .bytes(identityPublic.data(), identityPublic.size())
        .bytes(rgbIdentityLabelData, ulIdentityLabelLength)
        .bytes(binding.data(), binding.size())
        .bytes(credential.data, credential.data ? credential.size : 0);
    if (!proof.ok()) return Result(TSP_E_BAD_PARAMETER);

    // Encrypted under a fresh SMS4 key, which goes to the authority SM2-encrypted to its key.
    uint8_t record[PolicyRoutines::kIdentityRecordSize] = {};
    SecureBytes sym(kMaxIdentityCipher);
    uint32_t symSize = kMaxIdentityCipher;
    const uint32_t rc = PolicyRoutines::EncryptIdentityBlob(*Link(), static_cast<uint32_t>(proof.size()),
                                                            proof.data().data(), algID, record, &symSize, sym.data());
    tcm::Bytes asym;
    const uint32_t asymRc =
        rc ? rc : CCoreServiceLink::EncryptWithKeyPublic(pCAPubKey, record + kRecordKeyAt, kSms4KeySize, asym);
    const tcm::Bytes request =
        asymRc ? tcm::Bytes() : BuildRequest(caParams, record + kRecordIvAt, asym, sym.data(), symSize);
    SecureZeroMemory(record, sizeof record);
    if (rc) return Result(rc);
    if (asymRc) return Result(TSP_E_INVALID_ENCSCHEME);
    return HandOut(request.data(), request.size(), pulTCPAIdentityReqLength, prgbTCPAIdentityReq);
  });
}

// ActivateIdentity's command: the chip opens the authority's asymmetric blob with the endorsement
// key and answers the symmetric key it holds.
uint32_t CTCPATcm::SendActivateIdentity(IUnknown* identityKey, bool keySession, const tcm::Bytes& asym,
                                        tcm::Bytes& symmetricKey) {
  if (!Link()) return TSP_E_INTERNAL_ERROR;
  PolicyAuthority keyAuthority(*Link(), identityKey), owner(*Link(), Self());
  const size_t ownerSession = keySession ? 1 : 0;
  ProviderRow c = IdentityRow(tcm::TCM_ORD_ActivateIdentity, [keySession, ownerSession](ITCSIdentityKey& identity,
                                                                                       DirectCall& call) -> uint32_t {
    tcm::Reader in(call.params);
    tcm::Bytes blob;
    if (!in.sized32(blob)) return TSP_E_INTERNAL_ERROR;
    detail::TaskOutput key;
    const HRESULT hr = identity.Tcsip_ActivateTCMIdentity(call.keys[0], UINT32(blob.size()), blob.data(),
                                                          keySession ? call.auth[0] : nullptr,
                                                          call.auth[ownerSession], &key.size, &key.data);
    if (hr != S_OK) return static_cast<uint32_t>(hr);
    call.outputs.bytes(key.data, key.data ? key.size : 0);
    return TSP_SUCCESS;
  });
  if (uint32_t rc = AddKeyObject(c, identityKey)) return rc;
  uint32_t handle = 0;
  if (!CCoreServiceLink::GetKeyHandle(identityKey, handle)) return TSP_E_INTERNAL_ERROR;
  c.Sized(asym.data(), asym.size()).Read([&symmetricKey](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
    return r.bytes(symmetricKey, r.remaining()) ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
  });
  if (keySession) c.Session(KeyEntity(handle), &keyAuthority);
  c.Session(OwnerEntity(), &owner);
  return Run(c);
}

STDMETHODIMP CTCPATcm::ActivateIdentity(IUnknown* pIdentityKey, UINT32 ulAsymCAContentsBlobLength,
                                        BYTE* rgbAsymCAContentsBlob, UINT32 ulSymCAAttestationBlobLength,
                                        BYTE* rgbSymCAAttestationBlob, UINT32* pulCredentialLength,
                                        BYTE** prgbCredential) {
  return ProviderGuard([&] {
    ClearOut(pulCredentialLength, prgbCredential);
    if (!pIdentityKey || !ulAsymCAContentsBlobLength || !rgbAsymCAContentsBlob || !ulSymCAAttestationBlobLength ||
        !rgbSymCAAttestationBlob || !pulCredentialLength || !prgbCredential)
      return Result(TSP_E_BAD_PARAMETER);
    bool ownerAuth = false, keyAuth = false, loaded = false;
    if (uint32_t rc = OwnerAuthRequired(ownerAuth)) return Result(rc);
    if (!ownerAuth) return Result(TSP_E_POLICY_NO_SECRET);
    if (uint32_t rc = CCoreServiceLink::IsKeyLoaded(pIdentityKey, loaded)) return Result(rc);
    if (!loaded) return Result(TSP_E_KEY_NOT_LOADED);
    if (uint32_t rc = CCoreServiceLink::IsAuthorizationRequired(pIdentityKey, kUsagePolicy, keyAuth)) return Result(rc);
    // The attestation blob must hold the ciphertext it announces before the chip is asked.
    tcm::Reader attestation(rgbSymCAAttestationBlob, ulSymCAAttestationBlobLength);
    uint32_t announced = 0;
    if (!attestation.u32(announced) || announced > attestation.remaining()) return Result(TSP_E_BAD_PARAMETER);
    const tcm::Bytes asym(rgbAsymCAContentsBlob, rgbAsymCAContentsBlob + ulAsymCAContentsBlobLength);
    tcm::Bytes wire;
    if (uint32_t rc = SendActivateIdentity(pIdentityKey, keyAuth, asym, wire)) return Result(rc);
    SecureBytes key;
    const uint32_t parsed = ParseSymmetricKey(wire, key);
    tcm::secureWipe(wire.data(), wire.size());
    if (parsed) return Result(parsed);
    return RecoverCredential(key, ulSymCAAttestationBlobLength, rgbSymCAAttestationBlob, pulCredentialLength,
                             prgbCredential);
  });
}

// ---- PEK ------------------------------------------------------------------------------------------

STDMETHODIMP CTCPATcm::CollatePekRequest(IUnknown* pCAPubKey, UINT32 ulPekLabelLength, BYTE* rgbPekLabelData,
                                         UINT32 /*algID*/, UINT32 /*ulPekParamsLength*/, BYTE* /*rgbPekParams*/,
                                         UINT32* pulTCMPekReqLength, BYTE** prgbTCMPekReq) {
  // The request has no field for the PEK's algorithm and parameters: they are not sent.
  return ProviderGuard([&] {
    ClearOut(pulTCMPekReqLength, prgbTCMPekReq);
    if (!pCAPubKey || (ulPekLabelLength && !rgbPekLabelData) || !pulTCMPekReqLength || !prgbTCMPekReq)
      return Result(TSP_E_BAD_PARAMETER);
    tcm::Bytes caPublic, caParams;
    if (uint32_t rc = CCoreServiceLink::GetKeyPublicBlob(pCAPubKey, caPublic)) return Result(rc);
    detail::TaskOutput credential;
    if (HRESULT hr = GetEKCredential(&credential.size, &credential.data)) return hr;
    const size_t plainSize = 12 + size_t(ulPekLabelLength) + credential.size;
    if (plainSize > kMaxPekPlaintext) return Result(TSP_E_BAD_PARAMETER);
    tcm::Writer plain;
    plain.u32(kPekRequestVersion)
        .u32(ulPekLabelLength)
        .u32(credential.size)
        .bytes(rgbPekLabelData, ulPekLabelLength)
        .bytes(credential.data, credential.data ? credential.size : 0);
    if (!plain.ok()) return Result(TSP_E_BAD_PARAMETER);
    // A fresh SMS4 key, an IV of zeros.
    SecureBytes key(kSms4KeySize);
    if (CCryptoAlg().GenerateRandom(8 * kSms4KeySize, key.data()) != 0) return Result(TSP_E_INTERNAL_ERROR);
    static const uint8_t kZeroIv[kSms4KeySize] = {};
    SecureBytes sym(plain.size() + kSms4KeySize);
    const int symSize = sms4_cbc_encrypt_padded(kZeroIv, plain.data().data(), static_cast<int>(plain.size()),
                                                sym.data(), key.data());
    if (symSize < 0) return Result(TSP_E_INTERNAL_ERROR);
    tcm::Bytes asym;
    if (uint32_t rc = CCoreServiceLink::EncryptWithKeyPublic(pCAPubKey, key.data(), key.size(), asym)) return Result(rc);
    if (uint32_t rc = CCoreServiceLink::GetKeyParams(pCAPubKey, caParams)) return Result(rc);
    const tcm::Bytes request = BuildRequest(caParams, kZeroIv, asym, sym.data(), static_cast<size_t>(symSize));
    return HandOut(request.data(), request.size(), pulTCMPekReqLength, prgbTCMPekReq);
  });
}

STDMETHODIMP CTCPATcm::ActivatePEKCert(UINT32 ulAsymCAContentsBlobLength, BYTE* rgbAsymCAContentsBlob,
                                       UINT32 ulSymCAAttestationBlobLength, BYTE* rgbSymCAAttestationBlob,
                                       UINT32* pulCredentialLength, BYTE** prgbCredential) {
  return ProviderGuard([&] {
    ClearOut(pulCredentialLength, prgbCredential);
    if (!ulAsymCAContentsBlobLength || !rgbAsymCAContentsBlob || !ulSymCAAttestationBlobLength ||
        !rgbSymCAAttestationBlob || !pulCredentialLength || !prgbCredential)
      return Result(kPekCertBadArguments);
    bool ownerAuth = false;
    if (uint32_t rc = OwnerAuthRequired(ownerAuth)) return Result(rc);
    if (!ownerAuth) return Result(kPekCertNoOwnerAuth);
    if (!Link()) return Result(TSP_E_INTERNAL_ERROR);
    tcm::Reader attestation(rgbSymCAAttestationBlob, ulSymCAAttestationBlobLength);
    uint32_t announced = 0;
    if (!attestation.u32(announced) || announced > attestation.remaining()) return Result(TSP_E_BAD_PARAMETER);
    tcm::Bytes wire;
    ProviderRow c = IdentityRow(tcm::TCM_ORD_ActivatePEKCert, [](ITCSIdentityKey& identity,
                                                                 DirectCall& call) -> uint32_t {
      tcm::Reader in(call.params);
      tcm::Bytes blob;
      if (!in.sized32(blob)) return TSP_E_INTERNAL_ERROR;
      detail::TaskOutput key;
      const HRESULT hr = identity.Tcsip_ActivatePEKCert(UINT32(blob.size()), blob.data(), call.auth[0], &key.size,
                                                        &key.data);
      if (hr != S_OK) return static_cast<uint32_t>(hr);
      call.outputs.bytes(key.data, key.data ? key.size : 0);
      return TSP_SUCCESS;
    });
    c.Sized(rgbAsymCAContentsBlob, ulAsymCAContentsBlobLength)
        .Read([&wire](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
          return r.bytes(wire, r.remaining()) ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
        });
    if (uint32_t rc = RunAsOwner(c)) return Result(rc);
    SecureBytes key;
    const uint32_t parsed = ParseSymmetricKey(wire, key);
    tcm::secureWipe(wire.data(), wire.size());
    if (parsed) return Result(parsed);
    return RecoverCredential(key, ulSymCAAttestationBlobLength, rgbSymCAAttestationBlob, pulCredentialLength,
                             prgbCredential);
  });
}

STDMETHODIMP CTCPATcm::ActivatePEK(IUnknown* pKeySMK, IUnknown* pPEKKey, IUnknown* pPEKPcr,
                                   UINT32 ulAsymCAContentsBlobLength, BYTE* rgbAsymCAContentsBlob,
                                   UINT32 ulSymCAAttestationBlobLength, BYTE* rgbSymCAAttestationBlob) {
  return ProviderGuard([&] {
    if (!pPEKKey || !pKeySMK || (ulAsymCAContentsBlobLength && !rgbAsymCAContentsBlob) ||
        (ulSymCAAttestationBlobLength && !rgbSymCAAttestationBlob))
      return Result(TSP_E_BAD_PARAMETER);
    bool ownerAuth = false;
    if (uint32_t rc = OwnerAuthRequired(ownerAuth)) return Result(rc);
    if (!ownerAuth) return Result(kPekNoOwnerAuth);
    if (!Link()) return Result(TSP_E_INTERNAL_ERROR);
    // The symmetric blob must hold the ciphertext it announces.
    tcm::Reader symmetric(rgbSymCAAttestationBlob, ulSymCAAttestationBlobLength);
    uint32_t announced = 0;
    if (!symmetric.u32(announced) || announced > symmetric.remaining()) return Result(TSP_E_BAD_PARAMETER);
    // The PEK's template with the composite's PCR information, or with none.
    tcm::Bytes stored, pcrInfo, keyInfo;
    if (uint32_t rc = ReadKeyBlobAttribute(pPEKKey, stored)) return Result(rc);
    if (pPEKPcr) {
      comkit::ComPtr<IProvhubPcrsInternal> pcrs;
      if (FAILED(pPEKPcr->QueryInterface(__uuidof(IProvhubPcrsInternal), pcrs.PutVoid())) || !pcrs)
        return Result(TSP_E_INTERNAL_ERROR);
      constexpr UINT32 kPcrInfoSelector = 1000;
      detail::TaskOutput info;
      if (HRESULT hr = pcrs->GetPcrStructure(kPcrInfoSelector, 0, &info.size, &info.data)) return hr;
      pcrInfo.assign(info.data, info.data + (info.data ? info.size : 0));
    }
    if (!WithPcrInfo(stored, pcrInfo, keyInfo)) return Result(TSP_E_INVALID_ATTRIB_DATA);
    uint32_t smkHandle = 0;
    if (!CCoreServiceLink::GetKeyHandle(pKeySMK, smkHandle)) return Result(TSP_E_INTERNAL_ERROR);

    auto migration = std::make_shared<Secret32>();
    tcm::Bytes pekBlob;
    const size_t infoAt = kSecretSize;
    const size_t infoSize = keyInfo.size();
    ProviderRow c = IdentityRow(tcm::TCM_ORD_ActivatePEK, [migration, infoAt, infoSize](ITCSIdentityKey& identity,
                                                                                       DirectCall& call) -> uint32_t {
      const TCM_AUTHDATA usage = AuthDataAt(call.params, 0);
      TCM_AUTHDATA migrationAuth{};
      std::memcpy(migrationAuth.authdata, migration->data(), kSecretSize);
      tcm::Reader in(call.params);
      tcm::Bytes info, sym, asym;
      const bool ok = in.skip(infoAt) && in.bytes(info, infoSize) && in.sized32(sym) && in.sized32(asym);
      HRESULT hr = static_cast<HRESULT>(TSP_E_INTERNAL_ERROR);
      detail::TaskOutput key;
      if (ok)
        hr = identity.Tcsip_ActivatePEK(usage, migrationAuth, UINT32(info.size()), info.data(), UINT32(sym.size()),
                                        sym.data(), UINT32(asym.size()), asym.data(), call.auth[0], call.auth[1],
                                        &key.size, &key.data);
      SecureZeroMemory(migrationAuth.authdata, sizeof migrationAuth.authdata);
      if (hr != S_OK) return static_cast<uint32_t>(hr);
      call.outputs.bytes(key.data, key.data ? key.size : 0);
      return TSP_SUCCESS;
    });
    PolicyAuthority smkAuthority(*Link(), pKeySMK), owner(*Link(), Self());
    c.SessionFill(1, kSecretSize, NewKeySecretsFill(*Link(), Self(), pPEKKey, migration))
        .Raw(keyInfo.data(), keyInfo.size())
        .Sized(rgbSymCAAttestationBlob, ulSymCAAttestationBlobLength)
        .Sized(rgbAsymCAContentsBlob, ulAsymCAContentsBlobLength)
        .Read([&pekBlob](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
          return ReadKeyBlob(r, pekBlob) ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
        })
        .Session(KeyEntity(smkHandle), &smkAuthority)
        .Session(OwnerEntity(), &owner);
    if (uint32_t rc = Run(c)) return Result(rc);
    return Result(WriteKeyBlobAttribute(pPEKKey, pekBlob));
  });
}

}  // namespace provhub
