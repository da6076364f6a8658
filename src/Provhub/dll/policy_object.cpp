/*
 * Implements the policy COM object by running each method inside ProviderGuard and forwarding it
 * to its provhub::Policy state_. AssignToObject probes the target for the holder interfaces in
 * kHolders order, then hands the policy over through IProvhubPolicyHolder. Callback addresses are
 * held twice: state_ keeps a 32-bit record per callback kind, and wideAddress_ keeps the full
 * pointer width. SetCallback writes both, the two ITCPAAttrib setters call SyncWideAddress
 * afterwards so a 32-bit write cannot leave a mismatched wide pointer, and GetCallback returns the
 * wide value.
 */
#include "policy_object.h"

#include <cstring>

#include "comkit/com_ptr.h"

namespace provhub {

namespace {

// The holders a policy can be assigned to, in the order they are recognised.
enum class Holder { Tcm, Key, EncData, NvArea };
// Pairs a holder with the interface ID that identifies it; iid refers to the global IID constant
// rather than holding a copy.
struct HolderKind {
  Holder holder;
  const IID& iid;
};
// Order decides the holder: the first interface the object answers wins, so an object answering
// IID_ITCPATcm is treated as the chip even if it answers later entries.
constexpr HolderKind kHolders[] = {{Holder::Tcm, IID_ITCPATcm},
                                   {Holder::Key, IID_ITCPAKey},
                                   {Holder::EncData, IID_ITCPAEncData},
                                   {Holder::NvArea, IID_ITCPANonVolatileStorage}};

// True only when QueryInterface succeeds and also yields a non-null pointer; the pointer lives in
// the local ComPtr only for the probe.
bool Answers(IUnknown* object, const IID& iid) {
  comkit::ComPtr<IUnknown> iface;
  return SUCCEEDED(object->QueryInterface(iid, iface.PutVoid())) && iface;
}

}  // namespace

// ---- ITCPAPolicy ------------------------------------------------------------------------------------

STDMETHODIMP CTCPAPolicy::SetSecret(UINT32 SecretMode, UINT32 ulSecretLength, BYTE* rgbSecret) {
  return ProviderGuard([&] { return Result(state_.SetSecret(SecretMode, ulSecretLength, rgbSecret)); });
}

STDMETHODIMP CTCPAPolicy::FlushSecret() {
  return ProviderGuard([&] { return Result(state_.FlushSecret()); });
}

STDMETHODIMP CTCPAPolicy::AssignToObject(IUnknown* pUnkObject) {
  return ProviderGuard([&] {
    if (!pUnkObject) return Result(TSP_E_BAD_PARAMETER);
    const uint32_t type = state_.PolicyType();
    // A policy whose type reads 0 is rejected before any probing of the target.
    if (type == 0) return Result(TSP_E_INTERNAL_ERROR);
    for (const HolderKind& kind : kHolders) {
      if (!Answers(pUnkObject, kind.iid)) continue;
      // A migration policy may not go to the chip object; this is checked before the holder query,
      // so the chip's holder interface is never called with it.
      if (kind.holder == Holder::Tcm && type == Policy::kTypeMigration) return Result(TSP_E_INTERNAL_ERROR);
      comkit::ComPtr<IProvhubPolicyHolder> holder;
      // Answering a holder interface is not enough: the object must also answer
      // IProvhubPolicyHolder, or the assignment fails with an internal error.
      if (FAILED(pUnkObject->QueryInterface(__uuidof(IProvhubPolicyHolder), holder.PutVoid())) || !holder) {
        return Result(TSP_E_INTERNAL_ERROR);
      }
      // Any SetPolicy result other than exactly S_OK, including other success codes, becomes
      // TSP_E_INTERNAL_ERROR.
      return holder->SetPolicy(type, this) == S_OK ? S_OK : Result(TSP_E_INTERNAL_ERROR);
    }
    return Result(TSP_E_INTERNAL_ERROR);  // none of the policy holders
  });
}

// ---- ITCPAAttrib ------------------------------------------------------------------------------------

STDMETHODIMP CTCPAPolicy::SetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttrib) {
  return ProviderGuard([&] {
    const uint32_t rc = state_.SetAttribUint32(attribFlag, subFlag, ulAttrib);
    // Runs even when the set failed and for every attribFlag; for flags outside kCallbackKinds
    // WideAddress gives null and the sync does nothing.
    SyncWideAddress(attribFlag);
    return Result(rc);
  });
}

STDMETHODIMP CTCPAPolicy::GetAttribUint32(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttrib) {
  return ProviderGuard([&] {
    uint32_t value = 0;
    // The value goes into a local first so *pulAttrib is written only when the read succeeds.
    uint32_t rc = state_.GetAttribUint32(attribFlag, subFlag, pulAttrib ? &value : nullptr);
    if (rc == TSP_SUCCESS) *pulAttrib = value;
    return Result(rc);
  });
}

STDMETHODIMP CTCPAPolicy::SetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32 ulAttribDataSize,
                                        BYTE* rgbAttribData) {
  return ProviderGuard([&] {
    const uint32_t rc = state_.SetAttribData(attribFlag, subFlag, ulAttribDataSize, rgbAttribData);
    SyncWideAddress(attribFlag);
    return Result(rc);
  });
}

STDMETHODIMP CTCPAPolicy::GetAttribData(UINT32 attribFlag, UINT32 subFlag, UINT32* pulAttribDataSize,
                                        BYTE** prgbAttribData) {
  return ProviderGuard([&] {
    // Outputs are cleared first, so every failure path leaves size 0 and a null buffer.
    ClearOut(pulAttribDataSize, prgbAttribData);
    if (!pulAttribDataSize || !prgbAttribData) return Result(TSP_E_INVALID_ATTRIB_DATA);
    Policy::AttribData data;
    uint32_t rc = state_.GetAttribData(attribFlag, subFlag, data);
    // A successful read of an absent attribute returns success with the cleared outputs.
    if (rc != TSP_SUCCESS || !data.present) return Result(rc);  // absent: size 0, null buffer
    return HandOut(data.bytes.data(), data.bytes.size(), pulAttribDataSize, prgbAttribData);
  });
}

// ---- IProvhubPolicyInternal -------------------------------------------------------------------------

STDMETHODIMP CTCPAPolicy::SetInternalAttrib(UINT32 selector, UINT32 subFlag, UINT32 value) {
  return ProviderGuard([&] { return Result(state_.SetInternalAttrib(selector, subFlag, value)); });
}

STDMETHODIMP CTCPAPolicy::GetInternalAttrib(UINT32 selector, UINT32 subFlag, UINT32* value) {
  return ProviderGuard([&] {
    uint32_t v = 0;
    uint32_t rc = state_.GetInternalAttrib(selector, subFlag, value ? &v : nullptr);
    if (rc == TSP_SUCCESS) *value = v;
    return Result(rc);
  });
}

STDMETHODIMP CTCPAPolicy::GetSecret(UINT32 selector, UINT32 subFlag, UINT32* length, BYTE** secret) {
  return ProviderGuard([&] {
    ClearOut(length, secret);
    // Missing outputs give TSP_E_INTERNAL_ERROR here, unlike GetAttribData's
    // TSP_E_INVALID_ATTRIB_DATA.
    if (!length || !secret) return Result(TSP_E_INTERNAL_ERROR);
    const uint8_t* bytes = nullptr;
    uint32_t n = 0;
    uint32_t rc = state_.GetSecret(selector, subFlag, bytes, n);
    if (rc != TSP_SUCCESS) return Result(rc);
    return HandOut(bytes, n, length, secret);
  });
}

// ---- IProvhubPolicyCallbacks ------------------------------------------------------------------------

namespace {
// Entry i names the callback kind whose wide address sits in wideAddress_[i]; both must keep the
// same order and length.
constexpr uint32_t kCallbackKinds[] = {Policy::kAttrCallbackHmac, Policy::kAttrCallbackXorEnc,
                                       Policy::kAttrCallbackTakeOwnership, Policy::kAttrCallbackKept};
}  // namespace

UINT_PTR* CTCPAPolicy::WideAddress(uint32_t kind) {
  for (size_t i = 0; i < wideAddress_.size(); ++i) {
    if (kCallbackKinds[i] == kind) return &wideAddress_[i];
  }
  return nullptr;
}

// A 32-bit write through the attribute interface replaces the full-width address unless it
// wrote the same low 32 bits (reading and writing back a record keeps the full value). In a
// process whose pointers are wider than 32 bits a 32-bit word cannot be a function's address:
// such a write is kept in the record (it reads back) but leaves no callback to call, so a
// truncated or zero-extended pointer is never called.
void CTCPAPolicy::SyncWideAddress(uint32_t kind) {
  // Worked case with 64-bit pointers: wide 0x00007FF612345678 and record address 0x12345678 share
  // low bits, so the wide value is kept; an attribute write of 0x11111111 differs, so wide becomes
  // 0 and the callback is not called.
  UINT_PTR* wide = WideAddress(kind);
  const Policy::CallbackRecord* record = state_.Callback(kind);
  if (!wide || !record) return;
  if (record->address == 0) {
    *wide = 0;
  } else if (static_cast<uint32_t>(*wide) != record->address) {
    *wide = sizeof(UINT_PTR) > sizeof(uint32_t) ? 0 : record->address;
  }
}

STDMETHODIMP CTCPAPolicy::SetCallback(UINT32 kind, UINT32 appData, UINT_PTR address) {
  return ProviderGuard([&] {
    UINT_PTR* wide = WideAddress(kind);
    if (!wide) return Result(TSP_E_INVALID_ATTRIB_FLAG);
    // A non-zero pointer with zero low 32 bits, such as 0x0000000100000000, is refused because the
    // record would store 0, which means no callback.
    if (address != 0 && static_cast<uint32_t>(address) == 0) return Result(TSP_E_BAD_PARAMETER);
    // Starting from the current record keeps its algorithm field unchanged.
    Policy::CallbackRecord record = *state_.Callback(kind);
    record.address = static_cast<uint32_t>(address);
    record.appData = appData;
    // Record layout: address, appData, algorithm, 4 bytes each in host order.
    uint8_t bytes[Policy::kCallbackRecordSize];
    std::memcpy(bytes, &record.address, 4);
    std::memcpy(bytes + 4, &record.appData, 4);
    std::memcpy(bytes + 8, &record.algorithm, 4);
    // A zero address writes an empty attribute, clearing the callback record; this goes straight
    // to state_, so SyncWideAddress does not run.
    const uint32_t rc = state_.SetAttribData(kind, 0, address ? sizeof bytes : 0, address ? bytes : nullptr);
    // The wide pointer is updated only after the record write succeeds, so a failure leaves both
    // as they were.
    if (rc != TSP_SUCCESS) return Result(rc);
    *wide = address;
    return S_OK;
  });
}

STDMETHODIMP CTCPAPolicy::GetCallback(UINT32 kind, UINT_PTR* address, UINT32* appData) {
  return ProviderGuard([&] {
    if (!address || !appData) return Result(TSP_E_BAD_PARAMETER);
    *address = 0;
    *appData = 0;
    UINT_PTR* wide = WideAddress(kind);
    if (!wide) return Result(TSP_E_INVALID_ATTRIB_FLAG);
    // Outside callback secret mode no callback is reported, even when a record is stored.
    if (state_.SecretMode() != Policy::kModeCallback) return S_OK;
    const Policy::CallbackRecord* record = state_.Callback(kind);
    if (record->address == 0) return S_OK;
    *address = *wide;
    *appData = record->appData;
    return S_OK;
  });
}

}  // namespace provhub
