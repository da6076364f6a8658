// CCoreServiceLink: how a provider object reaches the core service and the context that created
// it. The context writes one record into every object it creates; the object owns it.
//
// The record holds the core service's ITCSBase as it stood when the object was created (null for
// an object created before Connect) and the context's ITCPAContext, neither as a counted
// reference: the objects must not keep their context alive. So that an object that outlives its
// context (an application's extra reference, a holder that still uses it) never reaches a
// destroyed context or a released core-service pointer, both pointers are read through an anchor
// shared with the context, which the context cuts when it goes; from then on the record reads as
// "no context, no core service".
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>

#include "Provhub.h"
#include "Vaultcore.h"
#include "comkit/com_ptr.h"
#include "provhub/secret.h"
#include "provhub/transport_channel.h"

namespace provhub {

// Shared by a context and the link records it wrote; cut when the context is destroyed.
struct ContextAnchor {
  ITCPAContext* context = nullptr;  // not counted
  bool alive = true;
};

class CCoreServiceLink {
 public:
  CCoreServiceLink(ITCSBase* core, std::shared_ptr<ContextAnchor> anchor) : core_(core), anchor_(std::move(anchor)) {}
  CCoreServiceLink(const CCoreServiceLink&) = delete;
  CCoreServiceLink& operator=(const CCoreServiceLink&) = delete;

  // The context, counted; false without a context (or once it has gone).
  bool QueryContext(comkit::ComPtr<ITCPAContext>& out) const;
  // The core service's ITCSBase, counted; false when the object was created before Connect (or
  // its context has gone).
  bool QueryCoreServiceBase(comkit::ComPtr<ITCSBase>& out) const;

  // An object's entity secret: its policy of the given type (1 usage, 2 migration), asked of the
  // object through ITCPAAuth::GetPolicyObject. A null object, or an object without such a
  // policy, gives 32 zero bytes; a policy without a secret (mode 0x800) false. When the object
  // cannot be asked (no ITCPAAuth, GetPolicyObject fails): 32 zero bytes for the migration type,
  // false for the usage type.
  bool GetObjectPolicySecret(IUnknown* object, Secret32& out, uint32_t policyType) const;
  // An object's policy of the given type. Found: `policy` set. None: the object has no such
  // policy. Failed: the object cannot be asked.
  enum class PolicyLookup { Found, None, Failed };
  static PolicyLookup ObjectPolicy(IUnknown* object, uint32_t policyType, comkit::ComPtr<IUnknown>& policy);
  // The application callback of kind 0x80, 0x100 or 0x180 in the object's usage policy: present
  // only when that policy is in secret mode 0x2800 and the record's address is non-zero; kinds 1
  // and 2 (the TCM object's identity records): the object's GetAttribData of that flag is asked
  // and its failure returned, and no callback is reported. A null object has none; an object
  // whose usage policy cannot be asked TSP_E_INTERNAL_ERROR; other kinds TSP_E_BAD_PARAMETER.
  struct Callback {
    bool present = false;
    UINT_PTR address = 0;
    UINT32 appData = 0;
  };
  static uint32_t FindPolicyCallback(IUnknown* object, uint32_t kind, Callback& out);

  // ---- key helpers (the key class answers IProvhubKeyInternal and ITCPAAttrib) ----------------------
  // The key's core-service handle; false when the object is not a provider key.
  static bool GetKeyHandle(IUnknown* key, uint32_t& handle);
  // The storage master key counts as loaded; else the key's loaded flag. Not a key:
  // TSP_E_INTERNAL_ERROR.
  static uint32_t IsKeyLoaded(IUnknown* key, bool& loaded);
  // Key attribute 0x80, subflag 0x200 (its authorisation usage); its failure passed on.
  static uint32_t GetKeyAuthUsage(IUnknown* key, uint32_t& usage);
  // The key holds an SMS4 key. Not a key: TSP_E_INTERNAL_ERROR.
  static uint32_t IsSymmetricKeyObject(IUnknown* key, bool& symmetric);
  // The key's encrypted part: attribute 0x40 with subflag 56 for an SMS4 key, else 40. Reading
  // gives the bytes (wiped when they go); the key's failures are passed on, TSP_E_INTERNAL_ERROR
  // when the object is not a provider key.
  static uint32_t GetKeyBlobAttrib(IUnknown* key, SecureBytes& out);
  static uint32_t SetKeyBlobAttrib(IUnknown* key, const uint8_t* data, size_t size);
  // The key parameters of the key's blob (attribute 0x40, subflag 8): the 12 + parmSize bytes from
  // byte 11 (algorithm, schemes, BE32 parmSize, parameters). A blob too short for the size it
  // states: TSP_E_INVALID_ATTRIB_DATA.
  static uint32_t GetKeyParams(IUnknown* key, tcm::Bytes& out);
  // The key's tdTCM_PUBKEY: its key parameters, BE32 public-key length, the public key
  // (attribute 0x40, subflag 16). An SMS4 key (usage 0x18 or 0x19): TSP_E_INVALID_OBJ_ACCESS.
  static uint32_t GetKeyPublicBlob(IUnknown* key, tcm::Bytes& out);
  // `size` bytes SM2-encrypted to the key's public key (attribute 0x40, subflag 16): 04 || x1 ||
  // y1 || C2 || C3. No readable public key TSP_E_INTERNAL_ERROR; an encryption failure
  // TSP_E_INVALID_ENCSCHEME.
  static uint32_t EncryptWithKeyPublic(IUnknown* key, const uint8_t* data, size_t size, tcm::Bytes& out);
  // Whether commands on `object` need an authorisation session: a key by its authorisation-data
  // usage (attribute 0x80, subflag 0x580); any other object by its policy of `policyType`
  // (TSP_E_INTERNAL_ERROR when it cannot be asked, TSP_E_NO_POLICY without one): required
  // when that policy's secret mode is not 0x800.
  static uint32_t IsAuthorizationRequired(IUnknown* object, uint32_t policyType, bool& required);

  // The context's transport session; null without a context.
  TransportChannel* Transport() const;
  // That policy's 32-byte secret; false when the policy cannot be reached or holds none.
  static bool GetPolicySecret(IUnknown* policy, Secret32& out);
  // The policy's secret: TSP_E_POLICY_NO_SECRET without a policy, in secret mode 0x2800 or
  // without a secret; TSP_E_INTERNAL_ERROR when the object is not a provider policy.
  static uint32_t GetUsageSecret(IUnknown* policy, Secret32& out);
  // flag := the policy's secret mode is not 0x800. A null policy: flag 0 and 0. Not a provider
  // policy: TSP_E_INTERNAL_ERROR.
  static uint32_t HasPolicySecret(IUnknown* policy, bool& flag);

  // The context's transport control (attribute 4, subflag 8) reads 1.
  bool IsTransportSelected() const;
  // The context's 32-byte transport secret; false without a context.
  bool GetTransportSecret(Secret32& out) const;
  // Bit 0 of the context's transport attributes (attribute 4, subflag 16).
  bool IsTransportEncrypting() const;

 private:
  bool ReadContextAttrib(uint32_t flag, uint32_t subFlag, uint32_t& value) const;

  ITCSBase* core_;  // not counted
  std::shared_ptr<ContextAnchor> anchor_;
};

// The link field of a provider object and the hold count of IProvhubLinked, shared by every class
// the context creates.
class LinkedObjectState {
 public:
  CCoreServiceLink* Link() const { return link_.get(); }
  void SetLink(CCoreServiceLink* link) { link_.reset(link); }
  ULONG AddHold() { return static_cast<ULONG>(InterlockedIncrement(&holds_)); }
  ULONG DropHold() { return static_cast<ULONG>(InterlockedDecrement(&holds_)); }
  ULONG Holds() const { return static_cast<ULONG>(InterlockedCompareExchange(&holds_, 0, 0)); }

 private:
  std::unique_ptr<CCoreServiceLink> link_;
  mutable LONG holds_ = 0;
};

}  // namespace provhub

// The four IProvhubLinked methods of a class with a LinkedObjectState member `linked_`; Hold and
// Unhold count and pass on to the object's own AddRef/Release.
#define PROVHUB_LINKED_OBJECT()                                      \
  STDMETHODIMP SetLink(provhub::CCoreServiceLink* link) override {   \
    if (!link) return provhub::Result(provhub::TSP_E_BAD_PARAMETER); \
    linked_.SetLink(link);                                           \
    return S_OK;                                                     \
  }                                                                  \
  STDMETHODIMP_(ULONG) Hold() override {                             \
    linked_.AddHold();                                               \
    return AddRef();                                                 \
  }                                                                  \
  STDMETHODIMP_(ULONG) Unhold() override {                           \
    linked_.DropHold();                                              \
    return Release();                                                \
  }                                                                  \
  STDMETHODIMP_(ULONG) HeldCount() override { return linked_.Holds(); }
