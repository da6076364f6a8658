// The TCM object's administration: status flags, ownership, the owner and operator secrets, the
// endorsement key and its credential. Each command is one row; its transport variant is the same
// row on the other path.
#include <objbase.h>

#include <cstring>

#include "alg/crypto_alg.h"
#include "alg/sm3.h"
#include "key_commands.h"
#include "policy_routines.h"
#include "provhub/policy.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"
#include "tcm_object.h"

namespace provhub {

namespace {

constexpr uint32_t kEncryptedSecretSize = 129;  // SM2 ciphertext of a 32-byte secret
constexpr uint16_t kProtocolOwnership = 5;
constexpr uint32_t kAttrKeyBlob = 0x40;
constexpr uint32_t kSubKeyBlob = 8;
constexpr uint32_t kSubPublicKey = 16;
constexpr uint32_t kKeyObjectType = 10;
constexpr uint32_t kEndorsementKeyFlags = 0x20;
constexpr uint32_t kRevokeAnswer = 8;
constexpr uint32_t kResetValueSize = 32;

// SM3 always yields 32 bytes; used both for anti-replay values and for checking endorsement-key
// checksums.
tcm::Bytes Sm3Of(const uint8_t* data, size_t size) {
  tcm::Bytes d(32);
  sm3_hash(data, size, d.data());
  return d;
}

// The caller's external data of a validation record (none: empty).
tcm::Bytes ExternalData(const TSM_VALIDATION* v) {
  // A null record, a null pointer or a zero length all give an empty vector, so the anti-replay
  // value becomes the SM3 of empty input.
  if (!v || !v->rgbExternalData || v->ulExternalDataLength == 0) return {};
  return tcm::Bytes(v->rgbExternalData, v->rgbExternalData + v->ulExternalDataLength);
}

// A row without parameters or outputs whose direct call is `call` on the core service's ITCSTcm.
template <typename Fn>
ProviderRow TcmRow(uint32_t ordinal, Fn call) {
  ProviderRow c(ordinal);
  // The callable is copied into the lambda; if the core service lacks ITCSTcm the row fails with
  // TSP_E_INTERNAL_ERROR, otherwise the HRESULT is passed through as a uint32.
  c.Call([call](ITCSBase& core, DirectCall& d) -> uint32_t {
    auto chip = CoreInterface<ITCSTcm>(core);
    if (!chip) return TSP_E_INTERNAL_ERROR;
    return static_cast<uint32_t>(call(*chip.Get(), d));
  });
  return c;
}

}  // namespace

// Layout read: BE32 algorithm, BE16 encoding scheme, BE16 signature scheme, BE32 size, that many
// parameter bytes, then a BE32-sized key, with nothing after it. params is the first 12 + size
// bytes (4+2+2+4 header); e.g. size 8 gives 20 parameter bytes. params is assigned only on
// success, but key may already have been read when trailing bytes cause a false return.
bool SplitPublicKeyBlob(const tcm::Bytes& blob, tcm::Bytes& params, tcm::Bytes& key) {
  tcm::Reader r(blob);
  uint32_t algorithm = 0, size = 0;
  uint16_t enc = 0, sig = 0;
  // The size is checked against what remains before skipping, so a size that is too large fails
  // instead of reading past the blob.
  if (!r.u32(algorithm) || !r.u16(enc) || !r.u16(sig) || !r.u32(size) || size > r.remaining() || !r.skip(size))
    return false;
  const size_t paramsSize = 12 + size;
  if (!r.sized32(key) || !r.empty()) return false;
  params.assign(blob.begin(), blob.begin() + static_cast<long>(paramsSize));
  return true;
}

// The owner authority is a local passed by address, so it lasts only for this Run; the session
// secret comes from this TCM object's own usage policy.
uint32_t CTCPATcm::RunAsOwner(ProviderRow& row) {
  if (!Link()) return TSP_E_INTERNAL_ERROR;
  PolicyAuthority owner(*Link(), Self());
  row.Session(OwnerEntity(), &owner);
  return Run(row);
}

// ---- status -----------------------------------------------------------------------------------------

uint32_t CTCPATcm::SendPlain(uint32_t ordinal, const tcm::Bytes& params) {
  // No session is added: these ordinals go out without authorisation.
  ProviderRow c(ordinal);
  c.Raw(params.data(), params.size());
  // The session-less commands of SetStatus: their ITCSTcm methods by ordinal.
  c.Call([ordinal, params](ITCSBase& core, DirectCall&) -> uint32_t {
    auto chip = CoreInterface<ITCSTcm>(core);
    if (!chip) return TSP_E_INTERNAL_ERROR;
    // The first parameter byte is the on/off state; rows without parameters read 0, which only
    // matters for ordinals that take a state.
    const BYTE state = params.empty() ? 0 : params[0];
    switch (ordinal) {
      case tcm::TCM_ORD_DisableForceClear: return static_cast<uint32_t>(chip->Tcsip_DisableForceClear());
      case tcm::TCM_ORD_SetOwnerInstall: return static_cast<uint32_t>(chip->Tcsip_SetOwnerInstall(state));
      case tcm::TCM_ORD_PhysicalDisable: return static_cast<uint32_t>(chip->Tcsip_PhysicalDisable());
      case tcm::TCM_ORD_PhysicalEnable: return static_cast<uint32_t>(chip->Tcsip_PhysicalEnable());
      case tcm::TCM_ORD_PhysicalSetDeactivated: return static_cast<uint32_t>(chip->Tcsip_PhysicalSetDeactivated(state));
      case tcm::TCM_ORD_ForceClear: return static_cast<uint32_t>(chip->Tcsip_ForceClear());
      case tcm::TCM_ORD_SelfTestFull: return static_cast<uint32_t>(chip->Tcsip_SelfTestFull());
      // Any ordinal not listed here fails without reaching the chip.
      default: return TSP_E_INTERNAL_ERROR;
    }
  });
  return Run(c);
}

// When no owner authorisation is required, notRequiredCode is returned and nothing is sent;
// SetStatus passes TSP_E_AUTH_FAIL or TSP_E_POLICY_NO_SECRET.
uint32_t CTCPATcm::SendOwnerCommand(uint32_t ordinal, const tcm::Bytes& params, uint32_t notRequiredCode) {
  bool required = false;
  if (uint32_t rc = OwnerAuthRequired(required)) return rc;
  if (!required) return notRequiredCode;
  ProviderRow c(ordinal);
  c.Raw(params.data(), params.size());
  c.Call([ordinal, params](ITCSBase& core, DirectCall& call) -> uint32_t {
    auto chip = CoreInterface<ITCSTcm>(core);
    if (!chip) return TSP_E_INTERNAL_ERROR;
    const BYTE state = params.empty() ? 0 : params[0];
    switch (ordinal) {
      // call.auth[0] is the owner session's authorisation, added by RunAsOwner.
      case tcm::TCM_ORD_DisableOwnerClear: return static_cast<uint32_t>(chip->Tcsip_DisableOwnerClear(call.auth[0]));
      case tcm::TCM_ORD_OwnerSetDisable:
        return static_cast<uint32_t>(chip->Tcsip_OwnerSetDisable(state, call.auth[0]));
      case tcm::TCM_ORD_ResetLockValue: return static_cast<uint32_t>(chip->Tcsip_ResetLockValue(call.auth[0]));
      default: return TSP_E_INTERNAL_ERROR;
    }
  });
  return RunAsOwner(c);
}

// SetCapability of area 1 (a permanent flag): BE32 1 || BE32 1 || sub || BE32 1 || value.
uint32_t CTCPATcm::SendSetCapability(uint8_t subCap, uint8_t value, bool withOwner) {
  constexpr uint32_t kAreaPermanentFlag = 1;
  ProviderRow c(tcm::TCM_ORD_SetCapability);
  c.U32(kAreaPermanentFlag).Sized(&subCap, 1).Sized(&value, 1);
  c.Call([subCap, value](ITCSBase& core, DirectCall& call) -> uint32_t {
    auto chip = CoreInterface<ITCSTcm>(core);
    if (!chip) return TSP_E_INTERNAL_ERROR;
    BYTE s = subCap, v = value;
    return static_cast<uint32_t>(chip->Tcsip_SetCapability(kAreaPermanentFlag, 1, &s, 1, &v, call.auth[0]));
  });
  // Without withOwner the row runs without a session.
  if (!withOwner) return Run(c);
  bool required = false;
  if (uint32_t rc = OwnerAuthRequired(required)) return rc;
  // Even with withOwner, a context that needs no owner authorisation sends the row without a
  // session.
  return required ? RunAsOwner(c) : Run(c);
}

namespace {

// The operator's authority over SetTempDeactivated: an unbound session whose command and reply
// HMACs are keyed with the operator secret itself over the digest and the record's sequence
// number as its four bytes stand; the reply is checked with that same number (it is not moved
// on first, as every other command's reply check does).
class OperatorAuthority final : public SessionAuthority {
 public:
  explicit OperatorAuthority(const Secret32& secret) : secret_(secret) {}
  uint32_t OpeningSecret(Secret32& out) override {
    out = secret_;
    return TSP_SUCCESS;
  }
  uint32_t CommandHmac(HmacMode mode, uint32_t, const uint8_t*, const uint8_t*, uint32_t* sequence,
                       const Digest& digest, uint8_t hmac[kSecretSize]) override {
    // Both pointers are needed for the computation and for the check, so null is rejected before
    // any HMAC work.
    if (!sequence || !hmac) return TSP_E_BAD_PARAMETER;
    // Apart from Sequence (and the received HMAC when checking), the record stays zeroed when it
    // reaches the helpers.
    tdTCM_AUTH record{};
    record.Sequence = *sequence;
    if (mode == HmacMode::Compute) {
      CalculateHmacWithSecret(record, digest.data(), secret_, hmac);
      return TSP_SUCCESS;
    }
    // For the check, the received HMAC is put into the record so that VerifyHmacWithSecret can
    // compare it with its own result over the same digest and sequence.
    std::memcpy(record.HMAC, hmac, kSecretSize);
    return VerifyHmacWithSecret(record, digest.data(), secret_);
  }

 private:
  Secret32 secret_;
};

}  // namespace

// The operator form when the operator policy has a secret; else without session.
uint32_t CTCPATcm::SendSetTempDeactivated() {
  ProviderRow c = TcmRow(tcm::TCM_ORD_SetTempDeactivated,
                         [](ITCSTcm& chip, DirectCall& call) { return chip.Tcsip_SetTempDeactivated(call.auth[0]); });
  bool hasSecret = false;
  // An error while reading the operator policy stops the command before anything is sent.
  if (uint32_t rc = CCoreServiceLink::HasPolicySecret(operatorPolicy_.Get(), hasSecret)) return rc;
  if (!hasSecret) return Run(c);
  Secret32 secret;
  if (uint32_t rc = CCoreServiceLink::GetUsageSecret(operatorPolicy_.Get(), secret)) return rc;
  // Local authority passed by address; it must outlive Run, which it does within this scope.
  OperatorAuthority operatorAuthority(secret);
  c.Session(UnboundEntity(), &operatorAuthority);
  return Run(c);
}

STDMETHODIMP CTCPATcm::SetStatus(UINT32 statusFlag, BOOL fTcmState) {
  return ProviderGuard([&] {
    // Any nonzero BOOL counts as 1, so fTcmState arrives at the chip as exactly 0 or 1.
    const uint8_t state = fTcmState ? 1 : 0;
    const tcm::Bytes stateParam{state};
    switch (statusFlag) {
      // Flags 3 and 7 set permanent flags 1 and 4 under owner authorisation when the context
      // requires it; flag 4 sets permanent flag 3 without it.
      case 1: return Result(SendOwnerCommand(tcm::TCM_ORD_DisableOwnerClear, {}, TSP_E_AUTH_FAIL));
      case 2: return Result(SendPlain(tcm::TCM_ORD_DisableForceClear, {}));
      case 3: return Result(SendSetCapability(1, state, true));
      case 4: return Result(SendSetCapability(3, state, false));
      case 5: return Result(SendOwnerCommand(tcm::TCM_ORD_OwnerSetDisable, stateParam, TSP_E_POLICY_NO_SECRET));
      case 6: return Result(SendPlain(tcm::TCM_ORD_SetOwnerInstall, stateParam));
      case 7: return Result(SendSetCapability(4, state, true));
      // For flag 14 a true state disables the chip and a false state enables it, using two
      // different ordinals rather than one parameter.
      case 14: return Result(SendPlain(state ? tcm::TCM_ORD_PhysicalDisable : tcm::TCM_ORD_PhysicalEnable, {}));
      case 16: return Result(SendPlain(tcm::TCM_ORD_PhysicalSetDeactivated, stateParam));
      case 17: return Result(SendSetTempDeactivated());
      case 29:
        // Flag 29 can only be set: a false state is rejected without sending anything.
        if (!state) return Result(TSP_E_BAD_PARAMETER);
        return Result(SendOwnerCommand(tcm::TCM_ORD_ResetLockValue, {}, TSP_E_POLICY_NO_SECRET));
      default: return Result(TSP_E_BAD_PARAMETER);
    }
  });
}

// ---- the endorsement key --------------------------------------------------------------------------

uint32_t CTCPATcm::ReadPubek(const tcm::Bytes& antiReplay, tcm::Bytes& pubkey, tcm::Bytes& checksum) {
  // Both outputs are emptied first, so a failure before Read never leaves a caller's earlier data
  // in them.
  pubkey.clear();
  checksum.clear();
  constexpr size_t kChecksumSize = 32;
  ProviderRow c(tcm::TCM_ORD_ReadPubek);
  c.Raw(antiReplay.data(), antiReplay.size())
      .Call([antiReplay](ITCSBase& core, DirectCall& call) -> uint32_t {
        auto chip = CoreInterface<ITCSTcm>(core);
        if (!chip) return TSP_E_INTERNAL_ERROR;
        TCM_NONCE nonce{};
        // Copies a whole nonce from antiReplay, so antiReplay must hold at least that many bytes;
        // both callers pass 32 bytes.
        std::memcpy(nonce.nonce, antiReplay.data(), sizeof nonce.nonce);
        detail::TaskOutput key;
        TCM_DIGEST sum{};
        const HRESULT hr = chip->Tcsip_ReadPubek(nonce, &key.size, &key.data, &sum);
        if (hr != S_OK) return static_cast<uint32_t>(hr);
        // The key and the checksum go out back to back without a length, so Read takes the last 32
        // bytes as the checksum and everything before them as the key.
        call.outputs.bytes(key.data, key.data ? key.size : 0).bytes(sum.digest, sizeof sum.digest);
        return TSP_SUCCESS;
      })
      .Read([&](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
        // There must be more than 32 bytes so the key is never empty; e.g. 100 bytes give a
        // 68-byte key and a 32-byte checksum.
        if (r.remaining() <= kChecksumSize) return TSP_E_INTERNAL_ERROR;
        if (!r.bytes(pubkey, r.remaining() - kChecksumSize) || !r.bytes(checksum, kChecksumSize))
          return TSP_E_INTERNAL_ERROR;
        return TSP_SUCCESS;
      });
  return Run(c);
}

uint32_t CTCPATcm::OwnerReadInternalPub(tcm::Bytes& pubkey) {
  pubkey.clear();
  ProviderRow c(tcm::TCM_ORD_OwnerReadInternalPub);
  // The endorsement key's well-known handle is sent as a digested handle, and call.keys[0] carries
  // it to the direct call.
  c.DigestedHandle(tcm::TCM_KH_EK)
      .Call([](ITCSBase& core, DirectCall& call) -> uint32_t {
        auto keys = CoreInterface<ITCSKey>(core);
        if (!keys) return TSP_E_INTERNAL_ERROR;
        detail::TaskOutput key;
        const HRESULT hr = keys->Tcsip_OwnerReadInternalPub(call.keys[0], call.auth[0], &key.size, &key.data);
        if (hr != S_OK) return static_cast<uint32_t>(hr);
        call.outputs.bytes(key.data, key.data ? key.size : 0);
        return TSP_SUCCESS;
      })
      .Read([&](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
        return r.bytes(pubkey, r.remaining()) ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
      });
  // Owner authorisation is always used here; GetPubEndorsementKey checks beforehand that it is
  // required.
  return RunAsOwner(c);
}

// A new key object of the context (type 10, init flags 0x20) carrying the public key bytes of
// `blob` (a tdTCM_PUBKEY) as attribute 0x40/16.
static uint32_t EndorsementKeyObject(const CCoreServiceLink* link, const tcm::Bytes& blob,
                                     comkit::ComPtr<IUnknown>& out) {
  // out is emptied first, so on any failure the caller receives no object.
  out.Reset();
  comkit::ComPtr<ITCPAContext> context;
  if (!link || !link->QueryContext(context)) return TSP_E_INTERNAL_ERROR;
  comkit::ComPtr<IUnknown> key;
  if (HRESULT hr = context->CreateObject(kKeyObjectType, kEndorsementKeyFlags, key.Put()))
    return static_cast<uint32_t>(hr);
  tcm::Bytes params, pub;
  comkit::ComPtr<ITCPAAttrib> attrib;
  // A blob that does not parse and an attribute that cannot be set are both reported as
  // TSP_E_OUTOFMEMORY; only the key bytes are stored and the parsed parameters are dropped.
  if (!SplitPublicKeyBlob(blob, params, pub) || key.As(attrib) != S_OK ||
      attrib->SetAttribData(kAttrKeyBlob, kSubPublicKey, static_cast<UINT32>(pub.size()), pub.data()) != S_OK)
    return TSP_E_OUTOFMEMORY;
  out = std::move(key);
  return TSP_SUCCESS;
}

STDMETHODIMP CTCPATcm::GetPubEndorsementKey(BOOL fOwnerAuthorized, TSM_VALIDATION* pValidationData,
                                            IUnknown** ppEndorsementKey) {
  return ProviderGuard([&] {
    if (!ppEndorsementKey) return Result(TSP_E_BAD_PARAMETER);
    *ppEndorsementKey = nullptr;
    tcm::Bytes pubkey, checksum, antiReplay;
    // The owner path reads the key with owner authorisation and needs no validation record; the
    // other path needs the record to build its anti-replay value.
    if (fOwnerAuthorized) {
      bool required = false;
      if (uint32_t rc = OwnerAuthRequired(required)) return Result(rc);
      // An owner-authorised read on a context that needs no owner authorisation is refused with
      // TSP_E_AUTH_FAIL.
      if (!required) return Result(TSP_E_AUTH_FAIL);
      if (uint32_t rc = OwnerReadInternalPub(pubkey)) return Result(rc);
    } else {
      if (!pValidationData) return Result(TSP_E_BAD_PARAMETER);
      const tcm::Bytes external = ExternalData(pValidationData);
      antiReplay = Sm3Of(external.data(), external.size());
      if (uint32_t rc = ReadPubek(antiReplay, pubkey, checksum)) return Result(rc);
    }
    comkit::ComPtr<IUnknown> ek;
    if (uint32_t rc = EndorsementKeyObject(Link(), pubkey, ek)) return Result(rc);
    // Only the anonymous path has a checksum, so a validation record is handed out only there; on
    // the owner path pValidationData is not used.
    if (!fOwnerAuthorized) {
      // The validated data is pubkey || antiReplay, the same concatenation that
      // ReadEndorsementKeyObject hashes to check the checksum.
      tcm::Bytes data = pubkey;
      data.insert(data.end(), antiReplay.begin(), antiReplay.end());
      if (uint32_t rc = HandOutValidation(pValidationData, data, checksum)) return Result(rc);
    }
    *ppEndorsementKey = ek.Detach();
    return S_OK;
  });
}

// The endorsement key TakeOwnership encrypts to, read from the chip: its checksum over the
// public key and the anti-replay nonce must match before anything is encrypted to it.
uint32_t CTCPATcm::ReadEndorsementKeyObject(comkit::ComPtr<IUnknown>& ek) {
  tcm::Bytes nonce(32);
  if (CCryptoAlg().GenerateRandom(256, nonce.data()) != 0) return TSP_E_INTERNAL_ERROR;
  tcm::Bytes pubkey, checksum;
  if (uint32_t rc = ReadPubek(nonce, pubkey, checksum)) return rc;
  tcm::Bytes checked = pubkey;
  checked.insert(checked.end(), nonce.begin(), nonce.end());
  // The chip's checksum must equal SM3(pubkey || nonce); a mismatch stops ownership with
  // TSP_E_INVALID_BLOB before anything is encrypted to the key.
  if (Sm3Of(checked.data(), checked.size()) != checksum) return TSP_E_INVALID_BLOB;
  return EndorsementKeyObject(Link(), pubkey, ek);
}

// ---- ownership ------------------------------------------------------------------------------------

STDMETHODIMP CTCPATcm::TakeOwnerShip(IUnknown* pKeySMK, IUnknown* pEndorsementKeyPubKey) {
  return ProviderGuard([&] {
    comkit::ComPtr<ITCSBase> core;
    if (!Link() || !Link()->QueryCoreServiceBase(core)) return Result(TSP_E_INTERNAL_ERROR);
    if (!pKeySMK) return Result(TSP_E_BAD_PARAMETER);
    comkit::ComPtr<IUnknown> ek(pEndorsementKeyPubKey);
    // Without a caller-supplied endorsement key, the key is read from the chip and its checksum is
    // checked.
    if (!ek) {
      if (uint32_t rc = ReadEndorsementKeyObject(ek)) return Result(rc);
    }
    // Both secrets encrypted to the endorsement key (or by the objects' take-ownership callbacks).
    tcm::Bytes encOwner(kEncryptedSecretSize), encSmk(kEncryptedSecretSize);
    // Order: the owner secret comes from this TCM object's policy, the storage master key secret
    // from pKeySMK's policy, both encrypted to the same endorsement key.
    if (uint32_t rc = PolicyRoutines::EncryptOwnerAuth(*Link(), Self(), ek.Get(), kEncryptedSecretSize,
                                                       encOwner.data()))
      return Result(rc);
    if (uint32_t rc = PolicyRoutines::EncryptOwnerAuth(*Link(), pKeySMK, ek.Get(), kEncryptedSecretSize,
                                                       encSmk.data()))
      return Result(rc);
    // The endorsement key is no longer needed once both ciphertexts exist.
    ek.Reset();
    // The storage master key's template.
    comkit::ComPtr<ITCPAAttrib> smkAttrib;
    if (FAILED(pKeySMK->QueryInterface(IID_ITCPAAttrib, smkAttrib.PutVoid())) || !smkAttrib)
      return Result(TSP_E_INTERNAL_ERROR);
    detail::TaskOutput blobOut;
    // A failure here is returned as the raw HRESULT, not through Result.
    if (HRESULT hr = smkAttrib->GetAttribData(kAttrKeyBlob, kSubKeyBlob, &blobOut.size, &blobOut.data)) return hr;
    // A null attribute buffer gives an empty template, which is still sent.
    const tcm::Bytes blob(blobOut.data, blobOut.data + (blobOut.data ? blobOut.size : 0));

    tcm::Bytes newBlob;
    ProviderRow c(tcm::TCM_ORD_TakeOwnership);
    c.U16(kProtocolOwnership).Sized(encOwner.data(), encOwner.size()).Sized(encSmk.data(), encSmk.size())
        .Raw(blob.data(), blob.size())
        .Call([encOwner, encSmk, blob](ITCSBase& cs, DirectCall& call) -> uint32_t {
          auto chip = CoreInterface<ITCSTcm>(cs);
          if (!chip) return TSP_E_INTERNAL_ERROR;
          // The captures are const inside this non-mutable lambda, and the core-service call takes
          // non-const pointers, hence the local copies.
          tcm::Bytes o = encOwner, s = encSmk, b = blob;
          detail::TaskOutput out;
          const HRESULT hr = chip->Tcsip_TakeOwnership(kProtocolOwnership, UINT32(o.size()), o.data(), UINT32(s.size()),
                                                      s.data(), UINT32(b.size()), b.data(), call.auth[0], &out.size,
                                                      &out.data);
          if (hr != S_OK) return static_cast<uint32_t>(hr);
          call.outputs.bytes(out.data, out.data ? out.size : 0);
          return TSP_SUCCESS;
        })
        .Read([&newBlob](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
          // An empty answer counts as failure, so an empty blob is never written back to the
          // storage master key.
          return r.bytes(newBlob, r.remaining()) && !newBlob.empty() ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
        });
    // Taken directly, whatever the transport control says: an unbound session keyed with the
    // new owner secret.
    PolicyAuthority owner(*Link(), Self());
    // There is no owner yet, so the session is unbound and keyed with the new owner secret that is
    // being installed.
    c.Session(UnboundEntity(), &owner);
    comkit::ComPtr<ITCSAuthorization> auth;
    // Because the direct path is built here, the transport control does not change where this
    // command goes.
    if (core.As(auth) != S_OK) return Result(TSP_E_INTERNAL_ERROR);
    CommandPath<ITCSBase, ITCSAuthorization> path;
    path.core = core.Get();
    path.auth = auth.Get();
    if (uint32_t rc = RunCommand(c, path)) return Result(rc);
    // The chip's new storage master key blob replaces the object's key-blob attribute; that call's
    // HRESULT is returned as is.
    return smkAttrib->SetAttribData(kAttrKeyBlob, kSubKeyBlob, static_cast<UINT32>(newBlob.size()), newBlob.data());
  });
}

STDMETHODIMP CTCPATcm::ClearOwner(BOOL fForcedClear) {
  return ProviderGuard([&] {
    // A forced clear goes without a session and without checking owner authorisation.
    if (fForcedClear) return Result(SendPlain(tcm::TCM_ORD_ForceClear, {}));
    bool required = false;
    if (uint32_t rc = OwnerAuthRequired(required)) return Result(rc);
    // A non-forced clear needs owner authorisation; a context without it gets TSP_E_AUTH_FAIL and
    // nothing is sent.
    if (!required) return Result(TSP_E_AUTH_FAIL);
    if (!Link()) return Result(TSP_E_INTERNAL_ERROR);
    ProviderRow c = TcmRow(tcm::TCM_ORD_OwnerClear,
                           [](ITCSTcm& chip, DirectCall& call) { return chip.Tcsip_OwnerClear(call.auth[0]); });
    PolicyAuthority owner(*Link(), Self());
    // OwnerClear uses an unbound session keyed with the owner secret, unlike RunAsOwner's
    // OwnerEntity session.
    c.Session(UnboundEntity(), &owner);
    return Result(Run(c));
  });
}

STDMETHODIMP CTCPATcm::ChangeAuth(IUnknown* PpParentObject, ITCPAPolicy* PpNewPolicy) {
  return ProviderGuard([&] {
    // The TCM object itself is the one that changes, so a parent object is rejected and a new
    // policy is required.
    if (PpParentObject || !PpNewPolicy) return Result(TSP_E_BAD_PARAMETER);
    bool required = false;
    if (uint32_t rc = OwnerAuthRequired(required)) return Result(rc);
    if (!required) return Result(TSP_E_POLICY_NO_SECRET);
    if (!Link()) return Result(TSP_E_INTERNAL_ERROR);
    // The new secret travels XORed with the owner session's pad, written once the session is open.
    const CCoreServiceLink& link = *Link();
    IUnknown* self = Self();
    // The fill captures link by reference and self as a raw pointer; both stay valid because the
    // row runs within this scope.
    SessionFillFn newSecret = [&link, self, PpNewPolicy](const ApSessionState& s, uint8_t* out,
                                                          size_t size) -> uint32_t {
      // The new secret parameter is exactly 32 bytes; any other slot size is treated as an
      // internal error.
      if (size != kSecretSize) return TSP_E_INTERNAL_ERROR;
      Secret32 pad;  // the bare pad (second output of flag 0) is not sent
      // Flag 0 treats PpNewPolicy as a policy; the session's nonces and sequence number feed the
      // routine that computes the pad.
      return PolicyRoutines::EncryptAuthXor(link, self, PpNewPolicy, 0, kSecretSize, s.CallerNonce().nonce,
                                            s.TcmNonce().nonce, s.Record().Sequence, kSecretSize, out, pad.data());
    };
    PolicyAuthority owner(link, self);
    if (uint32_t rc = Run(ChangeAuthOwnerRow(&owner, std::move(newSecret), tcm::TCM_ET_OWNER))) return Result(rc);
    // The new policy is assigned to this object only after the chip has accepted the new owner
    // secret.
    return PpNewPolicy->AssignToObject(self);
  });
}

STDMETHODIMP CTCPATcm::SetOperatorAuth(ITCPAPolicy* pOperatorPolicy) {
  return ProviderGuard([&] {
    if (!pOperatorPolicy) return Result(TSP_E_BAD_PARAMETER);
    Secret32 secret;
    // The operator secret is taken from the policy and sent as 32 plain parameter bytes, with no
    // session.
    if (uint32_t rc = CCoreServiceLink::GetUsageSecret(pOperatorPolicy, secret)) return Result(rc);
    const tcm::Bytes s(secret.data(), secret.data() + kSecretSize);
    ProviderRow c(tcm::TCM_ORD_SetOperatorAuth);
    c.Raw(s.data(), s.size()).Call([s](ITCSBase& core, DirectCall&) -> uint32_t {
      auto chip = CoreInterface<ITCSTcm>(core);
      if (!chip) return TSP_E_INTERNAL_ERROR;
      TCM_AUTHDATA a{};
      std::memcpy(a.authdata, s.data(), sizeof a.authdata);
      const HRESULT hr = chip->Tcsip_SetOperatorAuth(a);
      // The local copy of the secret is wiped before the HRESULT is returned.
      SecureZeroMemory(a.authdata, sizeof a.authdata);
      return static_cast<uint32_t>(hr);
    });
    if (uint32_t rc = Run(c)) return Result(rc);
    // operatorPolicy_ is replaced only after the chip has accepted the secret, so a failure leaves
    // SendSetTempDeactivated using the previous policy.
    HeldObject held;
    if (!held.Take(pOperatorPolicy)) return Result(TSP_E_INTERNAL_ERROR);
    operatorPolicy_ = std::move(held);
    return S_OK;
  });
}

// ---- endorsement-key creation, revocation and credential -------------------------------------------

namespace {

// What the chip answers to an endorsement-key creation.
struct CreatedEndorsementKey {
  tcm::Bytes pubkey;    // tdTCM_PUBKEY
  tcm::Bytes reset;     // the revocable form's reset value (32), else empty
  tcm::Bytes checksum;  // 32
};

constexpr size_t kChecksumSize = 32;

// CreateEndorsementKeyPair, or with `revocable` CreateRevocableEndorsementKeyPair (generate-reset
// flag, then the reset value: zeros when the chip chooses it). Outputs in the core service's
// order: public key, checksum, (reset value).
ProviderRow CreateEndorsementKeyRow(const tcm::Bytes& antiReplay, const tcm::Bytes& params, bool revocable,
                                    bool chipChoosesReset, const tcm::Bytes& reset, CreatedEndorsementKey& out) {
  ProviderRow c(revocable ? tcm::TCM_ORD_CreateRevocableEndorsementKeyPair : tcm::TCM_ORD_CreateEndorsementKeyPair);
  c.Raw(antiReplay.data(), antiReplay.size()).Raw(params.data(), params.size());
  // Only the revocable form adds the one-byte generate-reset flag and the 32 reset bytes after the
  // parameters.
  if (revocable) c.U8(chipChoosesReset ? 1 : 0).Raw(reset.data(), reset.size());
  c.Call([antiReplay, params, revocable, chipChoosesReset, reset](ITCSBase& core, DirectCall& call) -> uint32_t {
     auto chip = CoreInterface<ITCSTcm>(core);
     if (!chip) return TSP_E_INTERNAL_ERROR;
     TCM_NONCE nonce{};
     std::memcpy(nonce.nonce, antiReplay.data(), sizeof nonce.nonce);
     tcm::Bytes p = params;
     detail::TaskOutput key;
     TCM_DIGEST sum{}, resetValue{};
     HRESULT hr;
     if (revocable) {
       // Copies a full digest from reset, so reset must hold 32 bytes; CreateEndorsementKeyWith
       // always sends 32, zeros when the chip chooses.
       std::memcpy(resetValue.digest, reset.data(), sizeof resetValue.digest);
       hr = chip->Tcsip_CreateRevocableEndorsementKeyPair(nonce, UINT32(p.size()), p.data(), chipChoosesReset ? TRUE : FALSE,
                                                          &resetValue, &key.size, &key.data, &sum);
     } else {
       hr = chip->Tcsip_CreateEndorsementKeyPair(nonce, UINT32(p.size()), p.data(), &key.size, &key.data, &sum);
     }
     if (hr != S_OK) return static_cast<uint32_t>(hr);
     call.outputs.bytes(key.data, key.data ? key.size : 0).bytes(sum.digest, sizeof sum.digest);
     // The reset value comes last, after the key and the checksum, as Read expects.
     if (revocable) call.outputs.bytes(resetValue.digest, sizeof resetValue.digest);
     // The local reset value is wiped once it has been copied to the outputs.
     tcm::secureWipe(resetValue.digest, sizeof resetValue.digest);
     return TSP_SUCCESS;
   })
      .Read([revocable, &out](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
        // The fixed tail is 32 bytes, or 64 for the revocable form; e.g. a 200-byte revocable
        // answer gives a 136-byte key, a 32-byte checksum and a 32-byte reset value.
        const size_t tail = kChecksumSize + (revocable ? kResetValueSize : 0);
        if (r.remaining() <= tail) return TSP_E_INTERNAL_ERROR;
        if (!r.bytes(out.pubkey, r.remaining() - tail) || !r.bytes(out.checksum, kChecksumSize) ||
            (revocable && !r.bytes(out.reset, kResetValueSize)))
          return TSP_E_INTERNAL_ERROR;
        return TSP_SUCCESS;
      });
  return c;
}

// The key object takes the chip's key parameters (in place of its blob's, which start at byte 11)
// and the public key of `pubkey` (a tdTCM_PUBKEY).
uint32_t StoreEndorsementKey(IUnknown* key, const tcm::Bytes& pubkey) {
  constexpr size_t kParamsAt = 11;
  tcm::Bytes params, pub, oldParams;
  if (!SplitPublicKeyBlob(pubkey, params, pub)) return TSP_E_INVALID_BLOB;
  if (uint32_t rc = CCoreServiceLink::GetKeyParams(key, oldParams)) return rc;
  comkit::ComPtr<ITCPAAttrib> attrib;
  if (FAILED(key->QueryInterface(IID_ITCPAAttrib, attrib.PutVoid())) || !attrib) return TSP_E_INTERNAL_ERROR;
  detail::TaskOutput blobOut;
  if (HRESULT hr = attrib->GetAttribData(kAttrKeyBlob, kSubKeyBlob, &blobOut.size, &blobOut.data))
    return static_cast<uint32_t>(hr);
  const tcm::Bytes old(blobOut.data, blobOut.data + (blobOut.data ? blobOut.size : 0));
  // The old blob must hold its own parameters in full at byte 11, or the splice below would cut
  // past its end.
  if (old.size() < kParamsAt + oldParams.size()) return TSP_E_INVALID_ATTRIB_DATA;
  // Splice: the first 11 bytes are kept, the old parameters are swapped for the chip's, and the
  // rest is kept; e.g. 20 old parameter bytes replaced by 28 new ones make the blob 8 bytes
  // longer.
  tcm::Bytes blob(old.begin(), old.begin() + kParamsAt);
  blob.insert(blob.end(), params.begin(), params.end());
  blob.insert(blob.end(), old.begin() + long(kParamsAt + oldParams.size()), old.end());
  if (HRESULT hr = attrib->SetAttribData(kAttrKeyBlob, kSubKeyBlob, UINT32(blob.size()), blob.data()))
    return static_cast<uint32_t>(hr);
  return static_cast<uint32_t>(attrib->SetAttribData(kAttrKeyBlob, kSubPublicKey, UINT32(pub.size()), pub.data()));
}

// A row on the core service directly, whatever the transport control says.
uint32_t RunDirectly(const CCoreServiceLink* link, const ProviderRow& row) {
  comkit::ComPtr<ITCSBase> core;
  comkit::ComPtr<ITCSAuthorization> auth;
  // A missing link, core service or ITCSAuthorization all fail as TSP_E_INTERNAL_ERROR before
  // anything is sent.
  if (!link || !link->QueryCoreServiceBase(core) || core.As(auth) != S_OK) return TSP_E_INTERNAL_ERROR;
  CommandPath<ITCSBase, ITCSAuthorization> path;
  path.core = core.Get();
  path.auth = auth.Get();
  return RunCommand(row, path);
}

}  // namespace

// Both creations: the chip makes the key with the given object's parameters; the object takes
// the answer and the validation record carries the public key, the anti-replay value and the
// checksum.
uint32_t CTCPATcm::CreateEndorsementKeyWith(IUnknown* key, TSM_VALIDATION* validation, bool revocable,
                                            tcm::Bytes& reset) {
  const tcm::Bytes external = ExternalData(validation);
  const tcm::Bytes antiReplay = Sm3Of(external.data(), external.size());
  tcm::Bytes params;
  if (uint32_t rc = CCoreServiceLink::GetKeyParams(key, params)) return rc;
  // An empty reset means the chip picks the reset value, and 32 zero bytes go in its slot.
  const bool chipChooses = reset.empty();
  const tcm::Bytes sentReset = chipChooses ? tcm::Bytes(kResetValueSize, 0) : reset;
  CreatedEndorsementKey created;
  // Endorsement-key creation always goes directly to the core service, ignoring the transport
  // control.
  if (uint32_t rc = RunDirectly(Link(), CreateEndorsementKeyRow(antiReplay, params, revocable, chipChooses, sentReset,
                                                                created)))
    return rc;
  if (uint32_t rc = StoreEndorsementKey(key, created.pubkey)) return rc;
  tcm::Bytes data = created.pubkey;
  data.insert(data.end(), antiReplay.begin(), antiReplay.end());
  if (uint32_t rc = HandOutValidation(validation, data, created.checksum)) return rc;
  // Only the revocable form overwrites reset, with the value the chip returned.
  if (revocable) reset = std::move(created.reset);
  return TSP_SUCCESS;
}

STDMETHODIMP CTCPATcm::CreateEndorsementKey(IUnknown* pEndorsementKey, TSM_VALIDATION* pValidationData) {
  return ProviderGuard([&] {
    if (!pEndorsementKey || !pValidationData) return Result(TSP_E_BAD_PARAMETER);
    tcm::Bytes none;
    return Result(CreateEndorsementKeyWith(pEndorsementKey, pValidationData, false, none));
  });
}

STDMETHODIMP CTCPATcm::CreateRevocableEndorsementKey(IUnknown* pEndorsementKey, TSM_VALIDATION* pValidationData,
                                                     UINT32* pulEkResetDataLength, BYTE** rgbEkResetData) {
  return ProviderGuard([&] {
    if (!pEndorsementKey || !pValidationData || !pulEkResetDataLength || !rgbEkResetData)
      return Result(TSP_E_BAD_PARAMETER);
    // The reset pointer and its length must both be set or both be zero, and a given value must be
    // exactly 32 bytes.
    const bool given = *rgbEkResetData != nullptr;
    if (given != (*pulEkResetDataLength != 0)) return Result(TSP_E_BAD_PARAMETER);
    if (given && *pulEkResetDataLength != kResetValueSize) return Result(TSP_E_BAD_PARAMETER);
    tcm::Bytes reset = given ? tcm::Bytes(*rgbEkResetData, *rgbEkResetData + kResetValueSize) : tcm::Bytes();
    // The reset value is wiped on every exit, whether or not the call succeeds.
    const detail::WipeOnExit wipe{reset};
    if (uint32_t rc = CreateEndorsementKeyWith(pEndorsementKey, pValidationData, true, reset)) return Result(rc);
    if (reset.size() != kResetValueSize) return Result(TSP_E_INTERNAL_ERROR);
    // A value the caller gave is written back into the caller's buffer; otherwise a new buffer is
    // handed out for the chip's value.
    if (given) {
      std::memcpy(*rgbEkResetData, reset.data(), kResetValueSize);
      return S_OK;
    }
    return HandOut(reset.data(), reset.size(), pulEkResetDataLength, rgbEkResetData);
  });
}

STDMETHODIMP CTCPATcm::RevokeEndorsementKey(UINT32 ulEkResetDataLength, BYTE* rgbEkResetData) {
  // This check runs outside ProviderGuard; a well-formed call returns kRevokeAnswer through Result
  // without contacting the chip.
  if (ulEkResetDataLength != kResetValueSize || !rgbEkResetData) return Result(TSP_E_BAD_PARAMETER);
  return Result(kRevokeAnswer);  // nothing is sent
}

STDMETHODIMP CTCPATcm::GetEKCredential(UINT32* pulEndorsementCredentialSize, BYTE** prgbEndorsementCredential) {
  return ProviderGuard([&] {
    // The outputs are cleared before any check, so every failure leaves them empty.
    ClearOut(pulEndorsementCredentialSize, prgbEndorsementCredential);
    if (!pulEndorsementCredentialSize || !prgbEndorsementCredential) return Result(TSP_E_BAD_PARAMETER);
    bool required = false;
    if (uint32_t rc = OwnerAuthRequired(required)) return Result(rc);
    tcm::Bytes credential;
    ProviderRow c(tcm::TCM_ORD_GetEKCredential);
    c.Call([](ITCSBase& core, DirectCall& call) -> uint32_t {
       auto identity = CoreInterface<ITCSIdentityKey>(core);
       if (!identity) return TSP_E_INTERNAL_ERROR;
       detail::TaskOutput out;
       const HRESULT hr = identity->Tcsip_GetEKCredential(call.auth[0], &out.size, &out.data);
       if (hr != S_OK) return static_cast<uint32_t>(hr);
       // The credential goes out with a BE32 length in front, which Read takes off with sized32.
       call.outputs.sized32(out.data, out.data ? out.size : 0);
       return TSP_SUCCESS;
     })
        .Read([&credential](tcm::Reader& r, const CommandAnswer&) -> uint32_t {
          return r.sized32(credential) ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
        });
    // Owner authorisation is used only when the context requires it; otherwise the row runs
    // without a session.
    if (uint32_t rc = required ? RunAsOwner(c) : Run(c)) return Result(rc);
    // An empty credential is a success that leaves the outputs cleared.
    if (credential.empty()) return S_OK;
    return HandOut(credential.data(), credential.size(), pulEndorsementCredentialSize, prgbEndorsementCredential);
  });
}

STDMETHODIMP CTCPATcm::WriteEKCredential(UINT32 ulEndorsementCredentialSize, BYTE* rgbEndorsementCredential) {
  return ProviderGuard([&] {
    comkit::ComPtr<ITCSBase> core;
    if (!Link() || !Link()->QueryCoreServiceBase(core)) return Result(TSP_E_INTERNAL_ERROR);
    auto identity = CoreInterface<ITCSIdentityKey>(*core.Get());
    if (!identity) return Result(TSP_E_INTERNAL_ERROR);
    // A zero size with a null pointer is allowed; only a nonzero size without data is rejected.
    if (ulEndorsementCredentialSize != 0 && !rgbEndorsementCredential) return Result(TSP_E_BAD_PARAMETER);
    // Written by a direct call on the core service, with no row and no session, and its HRESULT is
    // returned unchanged.
    return identity->Tcsip_WriteEKCredential(ulEndorsementCredentialSize, rgbEndorsementCredential);
  });
}

}  // namespace provhub
