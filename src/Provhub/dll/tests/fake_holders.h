// Stand-ins for the key and TCM object classes (not built yet), as the link record and the
// command runner see them: the public ITCPAAuth (their policies) and ITCPAAttrib (the key's
// authorisation usages), the key's private interfaces (handle, loaded flag, transport key) and the
// policy-holder interface through which ITCPAPolicy::AssignToObject gives them their policies.
#pragma once

#include <objbase.h>
#include <windows.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Provhub.h"
#include "comkit/com_ptr.h"
#include "core_service_link.h"
#include "internal_interfaces.h"
#include "later_class_iids.h"
#include "provhub/transport_session.h"
#include "tcm/result_codes.h"

namespace provhubtest {

class FakeHolder final : public ITCPAAuth,
                         public ITCPAAttrib,
                         public IProvhubKeyInternal,
                         public IProvhubTransportKeySource,
                         public IProvhubPolicyHolder,
                         public IProvhubLinked {
 public:
  enum class Kind { Key, Tcm };
  // A key with a core-service handle (as held), or the TCM object.
  static comkit::ComPtr<FakeHolder> Make(Kind kind, uint32_t handle = 0) {
    return comkit::ComPtr<FakeHolder>::Attach(new FakeHolder(kind, handle));
  }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    *ppv = nullptr;
    const bool key = kind_ == Kind::Key;
    if (riid == IID_IUnknown || riid == IID_ITCPAAuth) {
      *ppv = static_cast<ITCPAAuth*>(this);
    } else if ((key && riid == IID_ITCPAKey) || (!key && riid == IID_ITCPATcm)) {
      *ppv = static_cast<ITCPAAuth*>(this);
    } else if (riid == IID_ITCPAAttrib) {
      *ppv = static_cast<ITCPAAttrib*>(this);
    } else if (key && riid == __uuidof(IProvhubKeyInternal)) {
      *ppv = static_cast<IProvhubKeyInternal*>(this);
    } else if (key && riid == __uuidof(IProvhubTransportKeySource)) {
      *ppv = static_cast<IProvhubTransportKeySource*>(this);
    } else if (riid == __uuidof(IProvhubPolicyHolder)) {
      *ppv = static_cast<IProvhubPolicyHolder*>(this);
    } else if (riid == __uuidof(IProvhubLinked)) {
      *ppv = static_cast<IProvhubLinked*>(this);
    } else {
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
  STDMETHODIMP_(ULONG) Release() override {
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
  }

  // ITCPAAuth
  STDMETHODIMP GetPolicyObject(UINT32 type, ITCPAPolicy** out) override {
    if (!out) return static_cast<HRESULT>(tcm::TSP_E_BAD_PARAMETER);
    *out = nullptr;
    if (type != 1 && type != 2) return static_cast<HRESULT>(tcm::TSP_E_BAD_PARAMETER);
    if (failPolicyLookup) return static_cast<HRESULT>(tcm::TSP_E_INTERNAL_ERROR);
    *out = comkit::ComPtr<ITCPAPolicy>(type == 1 ? usage : migration).Detach();
    return S_OK;
  }
  STDMETHODIMP ChangeAuth(IUnknown*, ITCPAPolicy*) override { return static_cast<HRESULT>(tcm::TSP_E_NOTIMPL); }

  // ITCPAAttrib: the key's authorisation usages; a TCM object's identity records read as absent.
  STDMETHODIMP SetAttribUint32(UINT32, UINT32, UINT32) override { return static_cast<HRESULT>(tcm::TSP_E_NOTIMPL); }
  STDMETHODIMP GetAttribUint32(UINT32 flag, UINT32 sub, UINT32* value) override {
    if (!value) return static_cast<HRESULT>(tcm::TSP_E_BAD_PARAMETER);
    if (kind_ != Kind::Key || flag != 0x80) return static_cast<HRESULT>(tcm::TSP_E_INVALID_ATTRIB_FLAG);
    if (sub == 0x580) *value = authDataUsage;
    else if (sub == 0x200) *value = authUsage;
    else if (sub == 0x100) *value = keyUsage;
    else return static_cast<HRESULT>(tcm::TSP_E_INVALID_ATTRIB_SUBFLAG);
    return S_OK;
  }
  // A key's blob (attribute 0x40, subflag 8) is kept as written, and a public key it carries
  // becomes the key's public key, as the key class does; nothing else is settable.
  STDMETHODIMP SetAttribData(UINT32 flag, UINT32 sub, UINT32 size, BYTE* data) override {
    if (kind_ != Kind::Key || flag != 0x40 || sub != 8) return static_cast<HRESULT>(tcm::TSP_E_NOTIMPL);
    if (!data || size == 0) return static_cast<HRESULT>(tcm::TSP_E_BAD_PARAMETER);
    keyBlob.assign(data, data + size);
    std::vector<uint8_t> pub;
    if (BlobPublicKey(keyBlob, pub) && !pub.empty()) publicKey = pub;
    return S_OK;
  }
  STDMETHODIMP GetAttribData(UINT32 flag, UINT32 sub, UINT32* size, BYTE** data) override {
    if (!size || !data) return static_cast<HRESULT>(tcm::TSP_E_BAD_PARAMETER);
    *size = 0;
    *data = nullptr;
    if (kind_ == Kind::Key && flag == 0x40 && (sub == 16 || sub == 8)) {  // the public key, the key blob
      const std::vector<uint8_t>& bytes = sub == 16 ? publicKey : keyBlob;
      if (bytes.empty()) return static_cast<HRESULT>(tcm::TSP_E_INVALID_BLOB);
      *data = static_cast<BYTE*>(CoTaskMemAlloc(bytes.size()));
      if (!*data) return static_cast<HRESULT>(tcm::TSP_E_OUTOFMEMORY);
      std::memcpy(*data, bytes.data(), bytes.size());
      *size = static_cast<UINT32>(bytes.size());
      return S_OK;
    }
    ++identityRecordReads;
    return kind_ == Kind::Tcm && (flag == 1 || flag == 2) ? S_OK
                                                         : static_cast<HRESULT>(tcm::TSP_E_INVALID_ATTRIB_FLAG);
  }

  // IProvhubKeyInternal
  STDMETHODIMP GetInternalAttrib(UINT32 selector, UINT32, UINT32* value) override {
    if (selector == 1) *value = handle;
    else if (selector == 4) *value = loaded ? 1 : 0;
    else return static_cast<HRESULT>(tcm::TSP_E_INVALID_ATTRIB_FLAG);
    return S_OK;
  }
  STDMETHODIMP IsSymmetricKey(BOOL* symmetric) override {
    *symmetric = symmetric_;
    return S_OK;
  }

  // IProvhubTransportKeySource: a key that sends the transport secret in clear.
  STDMETHODIMP IsKeyLoaded(BOOL* isLoaded) override {
    *isLoaded = loaded;
    return S_OK;
  }
  STDMETHODIMP ReadTransportKey(provhub::TransportKey* key) override {
    key->handle = handle;
    key->loaded = loaded;
    key->symmetric = symmetric_ != FALSE;
    return S_OK;
  }

  // IProvhubPolicyHolder
  STDMETHODIMP SetPolicy(UINT32 type, ITCPAPolicy* policy) override {
    if (type == 1) usage = comkit::ComPtr<ITCPAPolicy>(policy);
    else if (type == 2 && kind_ == Kind::Key) migration = comkit::ComPtr<ITCPAPolicy>(policy);
    else return static_cast<HRESULT>(tcm::TSP_E_INTERNAL_ERROR);
    return S_OK;
  }

  // IProvhubLinked: a stand-in the context creates (its TCM object) keeps the link record it is
  // given, as the real classes do.
  STDMETHODIMP SetLink(provhub::CCoreServiceLink* link) override {
    if (!link) return static_cast<HRESULT>(tcm::TSP_E_BAD_PARAMETER);
    link_.reset(link);
    return S_OK;
  }
  STDMETHODIMP_(ULONG) Hold() override { return AddRef(); }
  STDMETHODIMP_(ULONG) Unhold() override { return Release(); }
  STDMETHODIMP_(ULONG) HeldCount() override { return 0; }

  IUnknown* Unknown() { return static_cast<ITCPAAuth*>(this); }

  // The public-key part of a key blob: after its 19-byte head, the third of its four sized parts.
  static bool BlobPublicKey(const std::vector<uint8_t>& blob, std::vector<uint8_t>& pub) {
    size_t at = 19;
    for (int part = 0; part < 4; ++part) {
      if (blob.size() < at + 4) return false;
      const size_t n = size_t(blob[at]) << 24 | size_t(blob[at + 1]) << 16 | size_t(blob[at + 2]) << 8 | blob[at + 3];
      if (blob.size() - at - 4 < n) return false;
      if (part == 2) pub.assign(blob.begin() + long(at + 4), blob.begin() + long(at + 4 + n));
      at += 4 + n;
    }
    return true;
  }

  uint32_t handle = 0;
  bool loaded = true;
  UINT32 authDataUsage = 1, authUsage = 1;
  UINT32 keyUsage = 0x10;  // attribute 0x80, subflag 0x100
  BOOL symmetric_ = FALSE;
  bool failPolicyLookup = false;
  int identityRecordReads = 0;
  std::vector<uint8_t> publicKey;  // 65 bytes 04 || X || Y (attribute 0x40, subflag 16)
  std::vector<uint8_t> keyBlob;    // attribute 0x40, subflag 8
  comkit::ComPtr<ITCPAPolicy> usage, migration;

 private:
  FakeHolder(Kind kind, uint32_t h) : handle(h), kind_(kind) {}
  ~FakeHolder() = default;
  Kind kind_;
  LONG refs_ = 1;
  std::unique_ptr<provhub::CCoreServiceLink> link_;
};

}  // namespace provhubtest
