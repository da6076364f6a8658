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
// the new one; 0 or the holder's refusal.
struct IProvhubPolicyHolder : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE SetPolicy(UINT32 policyType, ITCPAPolicy* policy) = 0;
};
__CRT_UUID_DECL(IProvhubPolicyHolder, 0xF8529B69, 0x30F0, 0x4F2E, 0x8D, 0x06, 0xED, 0xB5, 0xE4, 0x2F, 0x36, 0xF9)
