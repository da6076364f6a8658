/*
 * Runs the hash object's methods. SM3 hashing, attribute rules and signature checks happen in
 * software inside `state_`. Sign and TickStampBlob take the finished value and build a
 * ProviderRow. The row's Call lambda runs the command directly through the core service, and its
 * Read lambda parses the answer into locals. RunKeyRow adds a session on the key when the key's
 * usage asks for authorisation. UpdateHashValue first sends the configured number of chip SM3
 * update commands through PaceUpdate, then feeds the data. Every public method except
 * GetAttribData runs its body inside ProviderGuard and turns provider codes into the returned
 * HRESULT through Result.
 */
#include "hash_object.h"

#include <cstdio>
#include <cstring>
#include <optional>

#include "alg/sm3.h"
#include "comkit/reg_key.h"
#include "provhub/policy.h"
#include "provider_command.h"
#include "tcm/ordinals.h"
#include "vaultcore/taskmem.h"

namespace provhub {

namespace {

constexpr uint32_t kAttrKeyBlob = 0x40;
constexpr uint32_t kSubKeyPublicKey = 16;
// TickStampRow's Read takes exactly this many bytes as the tick record before the sized signature.
// A shorter answer fails with TSP_E_INTERNAL_ERROR.
constexpr size_t kTickRecordSize = 44;

// The key's 65-byte SM2 public key (its attribute 0x40 / 16); TSP_E_INTERNAL_ERROR when it
// cannot be read.
uint32_t ReadPublicKey(IUnknown* key, tcm::Bytes& out) {
  // Cleared first, so every failure leaves `out` empty.
  out.clear();
  comkit::ComPtr<ITCPAAttrib> attrib;
  if (FAILED(key->QueryInterface(IID_ITCPAAttrib, attrib.PutVoid())) || !attrib) return TSP_E_INTERNAL_ERROR;
  UINT32 n = 0;
  BYTE* pub = nullptr;
  const HRESULT hr = attrib->GetAttribData(kAttrKeyBlob, kSubKeyPublicKey, &n, &pub);
  if (hr == S_OK && pub) out.assign(pub, pub + n);
  // The buffer is freed on every path, also when GetAttribData failed but still set `pub`.
  // CoTaskMemFree accepts null. An empty key counts as a failure below.
  CoTaskMemFree(pub);
  return hr == S_OK && !out.empty() ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
}

template <typename I>
HRESULT Ask(ITCSBase& core, comkit::ComPtr<I>& out) {
  // S_OK only when the core service answers QueryInterface for `I`. Callers treat anything else as
  // TSP_E_INTERNAL_ERROR.
  return comkit::ComPtr<ITCSBase>(&core).As(out);
}

// The signing key of a row: loaded (else TSP_E_KEY_NOT_LOADED) and named in the handle list;
// whether its commands need a session on it (its authorisation-data usage).
struct SigningKey {
  uint32_t handle = 0;
  bool authorise = false;
};
uint32_t ReadSigningKey(IUnknown* key, SigningKey& out) {
  bool loaded = false;
  // The loaded check comes before the handle read, so an unloaded key gives TSP_E_KEY_NOT_LOADED
  // rather than a handle error.
  if (uint32_t rc = CCoreServiceLink::IsKeyLoaded(key, loaded)) return rc;
  if (!loaded) return TSP_E_KEY_NOT_LOADED;
  if (!CCoreServiceLink::GetKeyHandle(key, out.handle)) return TSP_E_INTERNAL_ERROR;
  // The result of this call is the function's result, and it sets `out.authorise`.
  return CCoreServiceLink::IsAuthorizationRequired(key, Policy::kTypeUsage, out.authorise);
}

// TCM_Sign of the 32-byte value: BE32 32 || value; answer BE32 size || signature.
ProviderRow SignRow(uint32_t keyHandle, const HashState::Value& value, tcm::Bytes& signature) {
  ProviderRow c(tcm::TCM_ORD_Sign);
  // The direct call writes `call.outputs` in the same shape the Read expects (BE32 size, then
  // signature), so one Read parses both.
  c.Key(keyHandle).Sized(value.data(), value.size())
      .Call([value](ITCSBase& core, DirectCall& call) -> uint32_t {
        comkit::ComPtr<ITCSCryptography> crypto;
        if (Ask(core, crypto) != S_OK) return TSP_E_INTERNAL_ERROR;
        // Copied because the captured `value` is const inside a non-mutable lambda, and Tcsip_Sign
        // takes a non-const pointer.
        HashState::Value v = value;
        detail::TaskOutput sig;
        const HRESULT hr = crypto->Tcsip_Sign(call.keys[0], static_cast<UINT32>(v.size()), v.data(), call.auth[0],
                                              &sig.size, &sig.data);
        if (hr != S_OK) return static_cast<uint32_t>(hr);
        call.outputs.sized32(sig.data, sig.size);
        return TSP_SUCCESS;
      })
      .Read([&signature](tcm::Reader& r, const CommandAnswer&) {
        return r.sized32(signature) ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
      });
  return c;
}

// TCM_TickStampBlob: antiReplay || digestToStamp; answer the 44-byte tick record, BE32 size,
// signature.
ProviderRow TickStampRow(uint32_t keyHandle, const HashState::Value& antiReplay, const HashState::Value& digest,
                         tcm::Bytes& ticks, tcm::Bytes& signature) {
  ProviderRow c(tcm::TCM_ORD_TickStampBlob);
  c.Key(keyHandle).Raw(antiReplay.data(), antiReplay.size()).Raw(digest.data(), digest.size())
      .Call([antiReplay, digest](ITCSBase& core, DirectCall& call) -> uint32_t {
        comkit::ComPtr<ITCSTcm> tcmApi;
        if (Ask(core, tcmApi) != S_OK) return TSP_E_INTERNAL_ERROR;
        TCM_NONCE nonce{};
        TCM_DIGEST stamped{};
        // Each copy fills the whole fixed-size wire structure from the start of the value.
        std::memcpy(nonce.nonce, antiReplay.data(), sizeof nonce.nonce);
        std::memcpy(stamped.digest, digest.data(), sizeof stamped.digest);
        detail::TaskOutput sig, tick;
        const HRESULT hr =
            tcmApi->Tcsip_TickStampBlob(call.keys[0], nonce, stamped, call.auth[0], &sig.size, &sig.data, &tick.size,
                                     &tick.data);
        if (hr != S_OK) return static_cast<uint32_t>(hr);
        // The tick record first, then the sized signature, in the order TickStampRow's Read reads
        // them.
        call.outputs.bytes(tick.data, tick.size).sized32(sig.data, sig.size);
        return TSP_SUCCESS;
      })
      .Read([&ticks, &signature](tcm::Reader& r, const CommandAnswer&) {
        // Read into a temporary so that `ticks` is not touched when the record cannot be read.
        tcm::Bytes t;
        if (!r.bytes(t, kTickRecordSize) || !r.sized32(signature)) return TSP_E_INTERNAL_ERROR;
        ticks = std::move(t);
        return TSP_SUCCESS;
      });
  return c;
}

// Runs a row that names `key`, with a session on the key when it needs one.
uint32_t RunKeyRow(const CCoreServiceLink& link, ProviderRow& row, IUnknown* key, const SigningKey& signer) {
  // `authority` is local and the row keeps its address through Session. It therefore only lives
  // for this one RunProviderCommand.
  PolicyAuthority authority(link, key);
  if (signer.authorise) row.Session(KeyEntity(signer.handle), &authority);
  return RunProviderCommand(link, row);
}

// Copies `bytes` into new task memory: TSP_E_OUTOFMEMORY (and nothing handed out) when it fails.
uint32_t TaskCopy(const tcm::Bytes& bytes, UINT32& length, BYTE*& buffer) {
  // Outputs are zeroed first, so a failed HandOut leaves nothing handed out.
  length = 0;
  buffer = nullptr;
  return HandOut(bytes.data(), bytes.size(), &length, &buffer) == S_OK ? TSP_SUCCESS : TSP_E_OUTOFMEMORY;
}

}  // namespace

uint32_t ReadConfiguredSm3Ratio() {
  comkit::RegKey key;
  DWORD ratio = 0;
  if (key.Open(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KOLVA\\TSM\\TCS", KEY_READ) == ERROR_SUCCESS &&
      key.GetDword(L"SM3Ratio", ratio)) {
    return HashState::ClampRatio(ratio);
  }
  return HashState::kDefaultRatio;
}

// The ratio is read once, when the object is made. A registry change only affects hash objects
// made after it.
CTCPAHash::CTCPAHash() : sm3Ratio_(ReadConfiguredSm3Ratio()) {}

// ---- ITCPAHash --------------------------------------------------------------------------------------

STDMETHODIMP CTCPAHash::SetHashValue(UINT32 ulHashValueLength, BYTE* rgbHashValue) {
  // HashState::SetValue takes the pointer before the length, the reverse of the interface's order.
  return ProviderGuard([&] { return Result(state_.SetValue(rgbHashValue, ulHashValueLength)); });
}

STDMETHODIMP CTCPAHash::GetHashValue(UINT32* pulHashValueLength, BYTE** prgbHashValue) {
  return ProviderGuard([&] {
    if (!pulHashValueLength || !prgbHashValue) return Result(TSP_E_BAD_PARAMETER);
    const HashState::Value& value = state_.Finalize();
    return HandOut(value.data(), value.size(), pulHashValueLength, prgbHashValue);
  });
}

// Sends UpdateCommandCount(sm3Ratio_, length) separate one-byte Tcsip_SM3_Update calls, each with
// the byte 0x01. None of the caller's data goes to the chip. For example, a count of 3 means three
// calls.
uint32_t CTCPAHash::PaceUpdate(uint64_t length) {
  CCoreServiceLink* link = linked_.Link();
  comkit::ComPtr<ITCSBase> core;
  comkit::ComPtr<ITCSCryptography> crypto;
  // Without a link, a core service or its cryptography interface, no command goes out and the
  // caller's update is refused.
  if (!link || !link->QueryCoreServiceBase(core) || Ask(*core.Get(), crypto) != S_OK) return TSP_E_INTERNAL_ERROR;
  const uint64_t count = HashState::UpdateCommandCount(sm3Ratio_, length);
  char line[256] = {};
  // snprintf truncates the debug line at 255 characters, and the line is written once per update
  // call.
  std::snprintf(line, sizeof line, "m_SM3Ratio: %u, loopCount: %llu", sm3Ratio_, static_cast<unsigned long long>(count));
  OutputDebugStringA(line);
  for (uint64_t i = 0; i < count; ++i) {
    BYTE one = 0x01;
    // The chip's answers are not looked at; only a failed call to the core service stops here.
    const HRESULT hr = crypto->Tcsip_SM3_Update(1, &one);
    if (FAILED(hr)) return static_cast<uint32_t>(hr);
  }
  return TSP_SUCCESS;
}

STDMETHODIMP CTCPAHash::UpdateHashValue(UINT32 ulDataLength, BYTE* rgbData) {
  return ProviderGuard([&] {
    // No data is refused before any chip command (a null pointer with a huge length would
    // otherwise cost millions of them); the state checks keep their order.
    if (!rgbData || ulDataLength == 0) return Result(state_.Update(rgbData, ulDataLength));
    // Otherwise the update commands go out first, also for a call that is then refused.
    if (uint32_t rc = PaceUpdate(ulDataLength)) return Result(rc);
    return Result(state_.Update(rgbData, ulDataLength));
  });
}

STDMETHODIMP CTCPAHash::Sign(IUnknown* pKey, UINT32* pulSignatureLength, BYTE** prgbSignature) {
  return ProviderGuard([&] {
    // Arguments are checked before the link, so null arguments give TSP_E_BAD_PARAMETER even on an
    // unlinked object.
    if (!pKey || !pulSignatureLength || !prgbSignature) return Result(TSP_E_BAD_PARAMETER);
    CCoreServiceLink* link = linked_.Link();
    if (!link) return Result(TSP_E_INTERNAL_ERROR);
    SigningKey signer;
    // The key is checked before Finalize, so a key that is not loaded or not a provider key leaves
    // the hash state untouched.
    if (uint32_t rc = ReadSigningKey(pKey, signer)) return Result(rc);
    const HashState::Value value = state_.Finalize();
    tcm::Bytes signature;
    ProviderRow row = SignRow(signer.handle, value, signature);
    uint32_t rc = RunKeyRow(*link, row, pKey, signer);
    if (rc == TSP_SUCCESS) rc = TaskCopy(signature, *pulSignatureLength, *prgbSignature);
    // Any failure clears both outputs, including a signature that was made but could not be copied
    // out.
    if (rc != TSP_SUCCESS) ClearOut(pulSignatureLength, prgbSignature);
    return Result(rc);
  });
}

STDMETHODIMP CTCPAHash::VerifySignature(IUnknown* pKey, UINT32 ulSignatureLength, BYTE* rgbSignature) {
  return ProviderGuard([&] {
    // Verification runs in software against the key's public key; no chip command is sent. The
    // signature must be exactly kSignatureSize bytes.
    if (!pKey || ulSignatureLength != HashState::kSignatureSize || !rgbSignature) return Result(TSP_E_BAD_PARAMETER);
    tcm::Bytes publicKey;
    if (uint32_t rc = ReadPublicKey(pKey, publicKey)) return Result(rc);
    return Result(state_.Verify(rgbSignature, ulSignatureLength, publicKey.data(), publicKey.size()));
  });
}

STDMETHODIMP CTCPAHash::TickStampBlob(IUnknown* pKey, TSM_VALIDATION* pValidationData) {
  return ProviderGuard([&] {
    if (!pKey || !pValidationData) return Result(TSP_E_BAD_PARAMETER);
    const TSM_VALIDATION& record = *pValidationData;
    // A null pointer is accepted only with length 0.
    if (record.ulExternalDataLength != 0 && !record.rgbExternalData) return Result(TSP_E_BAD_PARAMETER);
    CCoreServiceLink* link = linked_.Link();
    if (!link) return Result(TSP_E_INTERNAL_ERROR);
    SigningKey signer;
    if (uint32_t rc = ReadSigningKey(pKey, signer)) return Result(rc);
    const HashState::Value digest = state_.Finalize();
    HashState::Value antiReplay{};
    // The anti-replay value sent to the chip is the SM3 of the caller's external data, so external
    // data of any length becomes one fixed-size value.
    sm3_hash(record.rgbExternalData, record.ulExternalDataLength, antiReplay.data());
    tcm::Bytes ticks, signature;
    ProviderRow row = TickStampRow(signer.handle, antiReplay, digest, ticks, signature);
    if (uint32_t rc = RunKeyRow(*link, row, pKey, signer)) return Result(rc);
    // HandOutValidation fills the caller's record from the tick record and signature.
    return Result(HandOutValidation(pValidationData, ticks, signature));
  });
}

STDMETHODIMP CTCPAHash::SetUserMessageData(IUnknown* pKey, UINT32 ulmsgLen, BYTE* rgbmsg, UINT32 ulUserIDLen,
                                           BYTE* rgbUserID, UINT32* pulDigestLen, BYTE** prgbDigest) {
  return ProviderGuard([&] {
    // The mode is checked before the arguments, so a hash not in user-digest mode answers
    // TSP_E_HASH_NO_DATA even when it is passed null pointers.
    if (state_.Mode() != HashState::kModeUserDigest) return Result(tcm::TSP_E_HASH_NO_DATA);
    if (!pKey || !pulDigestLen || !prgbDigest) return Result(TSP_E_BAD_PARAMETER);
    if ((ulmsgLen && !rgbmsg) || (ulUserIDLen && !rgbUserID)) return Result(TSP_E_BAD_PARAMETER);
    // Cleared once the arguments pass, so every later failure returns with the outputs empty.
    ClearOut(pulDigestLen, prgbDigest);
    tcm::Bytes publicKey;
    if (uint32_t rc = ReadPublicKey(pKey, publicKey)) return Result(rc);
    HashState::Value e{};
    if (uint32_t rc =
            state_.SetUserMessage(rgbmsg, ulmsgLen, rgbUserID, ulUserIDLen, publicKey.data(), publicKey.size(), e))
      return Result(rc);
    return HandOut(e.data(), e.size(), pulDigestLen, prgbDigest);
  });
}

// ---- ITCPAAttrib ------------------------------------------------------------------------------------

STDMETHODIMP CTCPAHash::SetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib) {
  return ProviderGuard([&] { return Result(state_.SetAttribUint32(attribFlag, subFlag, ulAttrib)); });
}

STDMETHODIMP CTCPAHash::GetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib) {
  return ProviderGuard([&] {
    if (!pulAttrib) return Result(TSP_E_BAD_PARAMETER);
    uint32_t value = 0;
    const uint32_t rc = state_.GetAttribUint32(attribFlag, subFlag, value);
    // The caller's value is written only on success.
    if (rc == TSP_SUCCESS) *pulAttrib = value;
    return Result(rc);
  });
}

STDMETHODIMP CTCPAHash::SetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttribDataSize, BYTE* rgbAttribData) {
  return ProviderGuard([&] { return Result(state_.SetAttribData(attribFlag, subFlag, rgbAttribData, ulAttribDataSize)); });
}

STDMETHODIMP CTCPAHash::GetAttribData(UINT32, UINT32, UINT32* pulAttribDataSize, BYTE** prgbAttribData) {
  // Runs outside ProviderGuard. It clears the outputs and answers TSP_E_NOTIMPL for every flag.
  ClearOut(pulAttribDataSize, prgbAttribData);
  return Result(TSP_E_NOTIMPL);
}

}  // namespace provhub
