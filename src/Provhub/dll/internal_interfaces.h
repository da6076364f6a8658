// The provider's private interfaces: how code inside Provhub.dll reaches the internal
// operations of another provider object it holds only as a COM pointer.
//
// Why interfaces and not casts: an object handed to the provider by an application is just an
// IUnknown; treating it as a particular C++ class without checking would turn a wrong handle (a
// policy passed where a PCR composite belongs, or an object of another component) into memory
// corruption. Instead each class answers QueryInterface for its private IID, and only the class
// that implements the operations does so; a foreign object answers E_NOINTERFACE and the caller
// returns its error code. These IIDs are not in the type library and are never marshalled: the
// provider's objects live in the caller's process, and the methods pass plain pointers.
//
// Results are the provider's 32-bit codes carried in the HRESULT, as on the public interfaces.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include "Provhub.h"

struct ITCSBase;
struct ITCSAuthorization;

namespace provhub {
class CCoreServiceLink;
class TransportChannel;
struct TransportKey;
template <class Core, class Auth>
struct CommandPath;
}  // namespace provhub

// Internal operations of a policy object.
struct IProvhubPolicyInternal : public IUnknown {
  // Selector 0x80: policy type := value AND 3 when non-zero; else TSP_E_INTERNAL_ERROR.
  virtual HRESULT STDMETHODCALLTYPE SetInternalAttrib(UINT32 selector, UINT32 subFlag, UINT32 value) = 0;
  // Selector 0x80: the policy type; 0xC0: the secret mode; else TSP_E_BAD_PARAMETER.
  virtual HRESULT STDMETHODCALLTYPE GetInternalAttrib(UINT32 selector, UINT32 subFlag, UINT32* value) = 0;
  // Selector 0x40 with a stored secret: a copy of the 32-byte secret in COM task memory (the
  // caller wipes and frees it); any other case TSP_E_INTERNAL_ERROR.
  virtual HRESULT STDMETHODCALLTYPE GetSecret(UINT32 selector, UINT32 subFlag, UINT32* length, BYTE** secret) = 0;
};
__CRT_UUID_DECL(IProvhubPolicyInternal, 0x822E781C, 0xD7BB, 0x47CD, 0x91, 0x39, 0xAC, 0x31, 0x48, 0x01, 0x26, 0xA4)

// Internal operations of a PCR composite object.
struct IProvhubPcrsInternal : public IUnknown {
  // The release selection in wire form: BE16(size) || selection bytes.
  virtual HRESULT STDMETHODCALLTYPE GetPcrSelection(UINT32* length, BYTE** selection) = 0;
  // Selector 1000: the tdTCM_PCR_INFO record; 1024 with flag 0: the release composite; else
  // TSP_E_INTERNAL_ERROR.
  virtual HRESULT STDMETHODCALLTYPE GetPcrStructure(UINT32 selector, UINT32 flag, UINT32* length, BYTE** data) = 0;
};
__CRT_UUID_DECL(IProvhubPcrsInternal, 0x4C8BC4DB, 0x4FBF, 0x4B01, 0xA2, 0xFA, 0xF4, 0x4D, 0x62, 0x92, 0xED, 0xC5)

// Implemented by every object that holds policies (TCM object, key, encrypted data, NV area):
// AssignToObject calls it once it has learnt from the public interfaces which kind of object it
// has. The holder releases the policy it held of that type and keeps one counted reference to
// the new one; 0 or the holder's refusal. The holder takes that reference with
// IProvhubLinked::Hold and gives it back with IProvhubLinked::Unhold, so that the context never
// destroys a policy a holder still uses when the application closes it.
struct IProvhubPolicyHolder : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetPolicy(UINT32 policyType, ITCPAPolicy* policy) = 0;
};
__CRT_UUID_DECL(IProvhubPolicyHolder, 0xF8529B69, 0x30F0, 0x4F2E, 0x8D, 0x06, 0xED, 0xB5, 0xE4, 0x2F, 0x36, 0xF9)

// Implemented by every object the context creates.
//
// SetLink: the context hands the object its link record (core service and context, neither
// counted); the object owns it from then on and deletes it when it goes. A second call replaces
// (and deletes) the earlier record. Null is refused with TSP_E_BAD_PARAMETER.
//
// Hold / Unhold: a provider object that keeps another one (a key its policies, a NV area its PCR
// composite) takes its counted reference through Hold and drops it through Unhold instead of
// AddRef/Release. HeldCount tells the context how many such holds are outstanding: closing an
// object that is held removes it from the context's lists and drops the context's reference, but
// does not destroy it under its holders; it goes when the last of them lets it go.
struct IProvhubLinked : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetLink(provhub::CCoreServiceLink* link) = 0;
  virtual ULONG STDMETHODCALLTYPE Hold() = 0;
  virtual ULONG STDMETHODCALLTYPE Unhold() = 0;
  virtual ULONG STDMETHODCALLTYPE HeldCount() = 0;
};
__CRT_UUID_DECL(IProvhubLinked, 0x5B0D6C51, 0x2E4A, 0x4C8B, 0x9F, 0x13, 0x7A, 0x62, 0xD1, 0x0E, 0x44, 0xB7)

// Implemented by an object that holds a chip resource of its own beyond what its commands open
// and close (the key-exchange object's exchange session). A context that goes has each of its
// objects give such a resource back first, on the path its commands take at that moment (the
// transport session while it is selected, else the core service directly): an object cannot ask
// a context on its way out for that path. 0 when nothing is held or it went back; else the
// release's failure, and the resource is still the object's.
struct IProvhubChipResourceHolder : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GiveBackChipResources(
      const provhub::CommandPath<ITCSBase, ITCSAuthorization>* path) = 0;
};
__CRT_UUID_DECL(IProvhubChipResourceHolder, 0x9C41D7E2, 0x5A83, 0x4F0B, 0xB6, 0x2D, 0x71, 0xE8, 0x0C, 0x93, 0x4A, 0x5F)

// The context's state that the link routines read without going through public interfaces.
struct IProvhubContextInternal : public IUnknown {
  // The 32-byte transport secret (zero until a transport session has opened).
  virtual HRESULT STDMETHODCALLTYPE GetTransportSecret(BYTE secret[32]) = 0;
  // The context's transport session, through which the objects' commands travel while the
  // transport control reads 1. It lives as long as the context; null without one.
  virtual HRESULT STDMETHODCALLTYPE GetTransportChannel(provhub::TransportChannel** channel) = 0;
};
__CRT_UUID_DECL(IProvhubContextInternal, 0xA3E1F0C2, 0x6B7D, 0x4E19, 0x8C, 0x55, 0x0D, 0x9A, 0x37, 0xB2, 0x61, 0xF4)

// The key object's internal state that the link record's key helpers read. The key class
// implements it; any object that does not answer it is not a provider key.
struct IProvhubKeyInternal : public IUnknown {
  // Selector 1: the core-service key handle (TCM_KH_SMK held in wire order); 4: the loaded flag;
  // other selectors TSP_E_INVALID_ATTRIB_FLAG.
  virtual HRESULT STDMETHODCALLTYPE GetInternalAttrib(UINT32 selector, UINT32 subFlag, UINT32* value) = 0;
  // True when the key holds an SMS4 key (key usage 0x18 or 0x19).
  virtual HRESULT STDMETHODCALLTYPE IsSymmetricKey(BOOL* symmetric) = 0;
};
__CRT_UUID_DECL(IProvhubKeyInternal, 0x3D7A5E90, 0x61B2, 0x4C3F, 0x9A, 0x48, 0x2E, 0x15, 0xB7, 0xC0, 0x6D, 0x83)

// The key object's set-up and registration fields, as the context and a key's commands write them.
// The key class implements it.
struct IProvhubKeyRegistration : public IUnknown {
  // CreateObject's init flags (the key's own rules: an unknown type nibble changes nothing); 0.
  virtual HRESULT STDMETHODCALLTYPE SetInitFlags(UINT32 initFlags) = 0;
  // The key's UUID and persistent storage type (either pointer may be null).
  virtual HRESULT STDMETHODCALLTYPE GetRegistration(TSM_UUID* keyUuid, UINT32* storageType) = 0;
  // The parent's UUID and storage type become this key's parent UUID and parent storage type.
  virtual HRESULT STDMETHODCALLTYPE SetParentRegistration(const TSM_UUID* parentUuid, UINT32 parentStorageType) = 0;
};
__CRT_UUID_DECL(IProvhubKeyRegistration, 0x6B2F9C14, 0x7D3A, 0x4E85, 0xB1, 0x6C, 0x29, 0xE4, 0x0A, 0x57, 0xD3, 0x98)

// What the context needs of a key chosen as transport encryption key. The key class implements
// it; any object that does not answer it is not a provider key.
struct IProvhubTransportKeySource : public IUnknown {
  // The key's loaded flag (the storage master key counts as loaded): 0 or the key's failure.
  virtual HRESULT STDMETHODCALLTYPE IsKeyLoaded(BOOL* loaded) = 0;
  // Handle, kind, loaded flag, SM2 public key, authorisation usage and usage secret, as the
  // transport session needs them when it opens; 0 or the key's failure.
  virtual HRESULT STDMETHODCALLTYPE ReadTransportKey(provhub::TransportKey* key) = 0;
};
__CRT_UUID_DECL(IProvhubTransportKeySource, 0x1F6C2A9E, 0x83D4, 0x4B70, 0xA6, 0x0B, 0x5E, 0xC1, 0x92, 0x7D, 0x28, 0x3A)

// The policy's application callbacks at full pointer width. The attribute interface carries a
// callback's address as a 32-bit word, which holds a pointer only in a 32-bit process; provider
// code that has the full value (the C interface) stores it here. Reading through the attribute
// interface gives its low 32 bits; the value called is always the full one.
struct IProvhubPolicyCallbacks : public IUnknown {
  // kind 0x80, 0x100, 0x180 or 0x380; record := {address, appData, algorithm unchanged}. An address
  // whose low 32 bits are zero (it would read as "no callback") is TSP_E_BAD_PARAMETER.
  virtual HRESULT STDMETHODCALLTYPE SetCallback(UINT32 kind, UINT32 appData, UINT_PTR address) = 0;
  // The record's full address (0: none) and its application data, when the policy is in secret
  // mode 0x2800; else address 0.
  virtual HRESULT STDMETHODCALLTYPE GetCallback(UINT32 kind, UINT_PTR* address, UINT32* appData) = 0;
};
__CRT_UUID_DECL(IProvhubPolicyCallbacks, 0x7E4B93D1, 0xC20A, 0x4F66, 0xB8, 0x2F, 0x91, 0x05, 0x6D, 0xE3, 0xA7, 0x5C)

// ITCPAContext with the operation the class carries after FreeMemory: three 32-bit arguments,
// does nothing, returns 0. It is not in the type library; declaring it here gives the slot its
// place right after FreeMemory in the ITCPAContext vtable. Same IID as ITCPAContext.
struct ITCPAContextEx : public ITCPAContext {
  virtual HRESULT STDMETHODCALLTYPE ReservedOperation(UINT32 a, UINT32 b, UINT32 c) = 0;
};
__CRT_UUID_DECL(ITCPAContextEx, 0x43C45B3F, 0x43A4, 0x4F19, 0x95, 0x8E, 0x2D, 0x75, 0xC8, 0x12, 0x4B, 0xCA)

// ITCPATcm with the operation the TCM class carries after SetOrdinalAuditStatus: Quote2, with the
// arguments of ITCPAIntegrity::Quote. It is not in the type library; declaring it here gives the
// slot its place in the ITCPATcm vtable. Same IID as ITCPATcm.
struct ITCPATcmEx : public ITCPATcm {
  virtual HRESULT STDMETHODCALLTYPE Quote2(IUnknown* pIdentKey, IUnknown* pPcrComposite,
                                           TSM_VALIDATION* pValidationData) = 0;
};
__CRT_UUID_DECL(ITCPATcmEx, 0x80B08CC4, 0xD2CC, 0x48A6, 0x8F, 0x8F, 0xC0, 0x1E, 0x13, 0x0D, 0x3F, 0xA3)
