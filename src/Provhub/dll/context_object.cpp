#include "context_object.h"

#include <objbase.h>

#include <cstring>

#include "comkit/activation.h"
#include "enc_data_object.h"
#include "exchange_object.h"
#include "hash_object.h"
#include "key_object_com.h"
#include "nv_object.h"
#include "pcrs_object.h"
#include "policy_object.h"
#include "provider_command.h"
#include "provhub/policy.h"
#include "tcm_object.h"

namespace provhub {

// ---- the object types ------------------------------------------------------------------------------

namespace {

constexpr uint32_t kTypePolicy = 1;
constexpr uint32_t kTypeEncData = 3;
constexpr uint32_t kTypeKey = 10;

bool AnyFlags(uint32_t) { return true; }
bool PolicyFlags(uint32_t f) { return f == Policy::kTypeUsage || f == Policy::kTypeMigration; }
bool EncDataFlags(uint32_t f) { return f >= 1 && f <= 4; }
bool HashFlags(uint32_t f) { return f == 0 || f == 1 || f == 0xFFFFFFFF; }

// The classes of this DLL are made directly.
template <typename Class>
HRESULT CreateOwn(const IID& iid, void** ppv) {
  return Class::CreateInstance(iid, ppv);
}

struct ObjectKind {
  uint32_t type;
  HRESULT (*create)(const IID&, void**);
  const IID& iid;  // the interface the caller receives
  bool (*flagsAccepted)(uint32_t);
  bool keyList;
};
const ObjectKind kObjectKinds[] = {
    {kTypePolicy, CreateOwn<CTCPAPolicy>, IID_ITCPAPolicy, PolicyFlags, false},
    {kTypeEncData, CreateOwn<CTCPAEncData>, IID_ITCPAEncData, EncDataFlags, false},
    {4, CreateOwn<CTCPAPcrs>, IID_ITCPAPcrs, AnyFlags, false},
    {5, CreateOwn<CTCPAHash>, IID_ITCPAHash, HashFlags, false},
    {7, CreateOwn<CTCPANonVolatileStorage>, IID_ITCPANonVolatileStorage, AnyFlags, false},
    {kTypeKey, CreateOwn<CTCPAKey>, IID_ITCPAKey, AnyFlags, true},
    {13, CreateOwn<CTCPAExchangeKey>, IID_ITCPAExchangeKey, AnyFlags, false},
};

const ObjectKind* FindKind(uint32_t type) {
  for (const ObjectKind& k : kObjectKinds) {
    if (k.type == type) return &k;
  }
  return nullptr;
}

// Gives the object its link record; false when it is not a provider object.
bool WriteLink(IUnknown* object, std::unique_ptr<CCoreServiceLink> link) {
  comkit::ComPtr<IProvhubLinked> linked;
  if (FAILED(object->QueryInterface(__uuidof(IProvhubLinked), linked.PutVoid())) || !linked) return false;
  if (linked->SetLink(link.get()) != S_OK) return false;
  link.release();  // the object owns it now
  return true;
}

}  // namespace

// ---- construction and teardown ---------------------------------------------------------------------

CTCPAContext::CTCPAContext() {
  try {
    anchor_ = std::make_shared<ContextAnchor>();
    anchor_->context = static_cast<ITCPAContextEx*>(this);
    std::wstring folder, file;
    if (KeyDatabasePaths(folder, file)) userKeys_ = OpenKeyDatabase(file);
  } catch (...) {
    // Out of memory while building the paths: the context works without its registration file.
  }
}

CTCPAContext::~CTCPAContext() {
  GiveBackChipResources();
  // Objects that outlive the context (held elsewhere) no longer reach it or its core service.
  if (anchor_) anchor_->alive = false;
  transportKey_.Reset();
  tcm_.Reset();
  transport_.SetCoreService(nullptr);
  coreTcm_.Reset();
  coreAuth_.Reset();
  core_.Reset();
  transport_.Reset();
  keys_.DisposeAll();
  // The default policies' own references go with the object list: the policies last, so that
  // nothing that holds one is left with a destroyed policy.
  defaultUsagePolicy_.Reset();
  defaultMigrationPolicy_.Reset();
  objects_.DisposeAll(/*policiesLast=*/true);
}

// What its objects hold of the chip goes back while the core service and the transport session can
// still be reached, on the path the context's commands take now. The objects cannot choose that
// path themselves here: asking a context whose last reference has gone would count it anew.
void CTCPAContext::GiveBackChipResources() {
  if (!core_) return;
  ProviderPath path;
  path.core = core_.Get();
  if (transport_.IsTransportSelected()) {
    path.transport = &transport_;
  } else {
    path.auth = coreAuth_.Get();
  }
  for (const ObjectList* list : {&keys_, &objects_}) {
    for (IUnknown* object : list->Items()) {
      comkit::ComPtr<IProvhubChipResourceHolder> holder;
      if (SUCCEEDED(object->QueryInterface(__uuidof(IProvhubChipResourceHolder), holder.PutVoid())) && holder)
        (void)holder->GiveBackChipResources(&path);
    }
  }
}

// ---- Connect -------------------------------------------------------------------------------------

uint32_t CTCPAContext::ConnectCoreService(LPWSTR destination) {
  // A process that has set its COM security already keeps it.
  (void)CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_NONE, RPC_C_IMP_LEVEL_IDENTIFY, nullptr,
                             EOAC_NONE, nullptr);
  comkit::ComPtr<ITCSBase> core;
  std::string host = "127.0.0.1";
  if (!destination) {
    if (FAILED(comkit::CreateLocalServerInstance(CLSID_TcmCoreService, IID_ITCSBase, core.PutVoid())) || !core) {
      return TSP_E_INTERNAL_ERROR;
    }
  } else {
    COSERVERINFO server{};
    server.pwszName = destination;
    MULTI_QI request{&IID_ITCSBase, nullptr, S_OK};
    const HRESULT hr = CoCreateInstanceEx(CLSID_TcmCoreService, nullptr, CLSCTX_REMOTE_SERVER, &server, 1, &request);
    comkit::ComPtr<IUnknown> answered = comkit::ComPtr<IUnknown>::Attach(request.pItf);
    if ((SUCCEEDED(hr) || hr == E_NOINTERFACE) && FAILED(request.hr)) return TSP_E_CONNECTION_BROKEN;
    if (FAILED(hr) || !answered) return TSP_E_NO_CONNECTION;
    core = comkit::ComPtr<ITCSBase>(static_cast<ITCSBase*>(answered.Get()));
    const int n = WideCharToMultiByte(CP_ACP, 0, destination, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return TSP_E_NO_CONNECTION;
    host.assign(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, destination, -1, &host[0], n, nullptr, nullptr);
    host.resize(static_cast<size_t>(n) - 1);
  }
  // The transport session's and its key session's way to the chip; without them the transport
  // answers TSP_E_INTERNAL_ERROR.
  core.As(coreTcm_);
  core.As(coreAuth_);
  transport_.SetCoreService(coreTcm_.Get());
  core_ = std::move(core);
  hostName_ = std::move(host);
  return TSP_SUCCESS;
}

uint32_t CTCPAContext::CreateDefaultPolicies() {
  static const uint8_t kZeros[kSecretSize] = {};
  comkit::ComPtr<IUnknown> created;
  if (CreateObject(kTypePolicy, Policy::kTypeUsage, created.Put()) != S_OK) return TSP_E_INTERNAL_ERROR;
  comkit::ComPtr<ITCPAPolicy> usage(static_cast<ITCPAPolicy*>(created.Get()));
  comkit::ComPtr<ITCPAAttrib> attrib;
  if (usage.As(attrib) != S_OK) return TSP_E_INTERNAL_ERROR;
  (void)attrib->SetAttribUint32(Policy::kAttrSecretHashMode, Policy::kSubSecretHashMode, secretHashMode_);
  if (silentMode_ != 0) {
    (void)usage->SetSecret(Policy::kModePlain, kSecretSize, const_cast<BYTE*>(kZeros));
  } else {
    (void)usage->SetSecret(Policy::kModeAsk, 0, nullptr);  // keeps the initial 32 zero bytes
  }
  if (!defaultUsagePolicy_.Take(created.Get())) return TSP_E_INTERNAL_ERROR;

  if (CreateObject(kTypePolicy, Policy::kTypeMigration, created.Put()) != S_OK) return TSP_E_INTERNAL_ERROR;
  comkit::ComPtr<ITCPAPolicy> migration(static_cast<ITCPAPolicy*>(created.Get()));
  (void)migration->SetSecret(Policy::kModePlain, kSecretSize, const_cast<BYTE*>(kZeros));
  if (!defaultMigrationPolicy_.Take(created.Get())) return TSP_E_INTERNAL_ERROR;
  return TSP_SUCCESS;
}

uint32_t CTCPAContext::CreateTcmObject() {
  if (tcm_) return TSP_SUCCESS;
  comkit::ComPtr<IUnknown> tcm;
  if (FAILED(CTCPATcm::CreateInstance(IID_ITCPATcm, tcm.PutVoid())) || !tcm) return TSP_E_INTERNAL_ERROR;
  if (!WriteLink(tcm.Get(), std::make_unique<CCoreServiceLink>(core_.Get(), anchor_))) return TSP_E_INTERNAL_ERROR;
  comkit::ComPtr<ITCPAPolicy> usage;
  if (defaultUsagePolicy_.As(IID_ITCPAPolicy, usage) != S_OK || usage->AssignToObject(tcm.Get()) != S_OK)
    return TSP_E_INTERNAL_ERROR;
  tcm_ = std::move(tcm);
  return TSP_SUCCESS;
}

void CTCPAContext::Disconnect() {
  tcm_.Reset();
  for (HeldObject* policy : {&defaultUsagePolicy_, &defaultMigrationPolicy_}) {
    IUnknown* p = policy->Get();
    policy->Reset();
    if (p && objects_.Remove(p)) ObjectList::Dispose(p);
  }
  transport_.SetCoreService(nullptr);
  coreTcm_.Reset();
  coreAuth_.Reset();
  core_.Reset();
  hostName_ = "127.0.0.1";
}

// A second Connect on a connected context is refused (TSP_E_FAIL): replacing the connection would
// leave the objects created so far with the old core service. A failed Connect releases what it
// created (core service, default policies): the context is as it was before.
STDMETHODIMP CTCPAContext::Connect(LPWSTR wszDestination) {
  return ProviderGuard([&] {
    if (core_) return Result(TSP_E_FAIL);
    uint32_t rc = ConnectCoreService(wszDestination);
    if (rc != TSP_SUCCESS) return Result(rc);
    try {
      rc = CreateDefaultPolicies();
      if (rc == TSP_SUCCESS) rc = CreateTcmObject();
    } catch (...) {
      rc = TSP_E_INTERNAL_ERROR;
    }
    if (rc != TSP_SUCCESS) Disconnect();
    return Result(rc);
  });
}

// ---- objects ---------------------------------------------------------------------------------------

uint32_t CTCPAContext::NewObject(uint32_t type, uint32_t initFlags, comkit::ComPtr<IUnknown>& out) {
  const ObjectKind* kind = FindKind(type);
  if (!kind) return TSP_E_INVALID_OBJECT_TYPE;
  if (!kind->flagsAccepted(initFlags)) return TSP_E_INVALID_OBJECT_INITFLAG;
  auto link = std::make_unique<CCoreServiceLink>(core_.Get(), anchor_);
  comkit::ComPtr<IUnknown> object;
  if (FAILED(kind->create(kind->iid, object.PutVoid())) || !object) return TSP_E_INTERNAL_ERROR;
  if (!WriteLink(object.Get(), std::move(link))) return TSP_E_INTERNAL_ERROR;
  if (uint32_t rc = SetUpObject(type, initFlags, object.Get())) return rc;
  (kind->keyList ? keys_ : objects_).Add(object.Get());
  out = std::move(object);
  return TSP_SUCCESS;
}

uint32_t CTCPAContext::SetUpObject(uint32_t type, uint32_t initFlags, IUnknown* object) {
  switch (type) {
    case kTypePolicy: {
      comkit::ComPtr<IProvhubPolicyInternal> internal;
      comkit::ComPtr<ITCPAAttrib> attrib;
      if (FAILED(object->QueryInterface(__uuidof(IProvhubPolicyInternal), internal.PutVoid())) ||
          FAILED(object->QueryInterface(IID_ITCPAAttrib, attrib.PutVoid())) ||
          internal->SetInternalAttrib(Policy::kInternalPolicyType, 0, initFlags) != S_OK ||
          attrib->SetAttribUint32(Policy::kAttrSecretHashMode, Policy::kSubSecretHashMode, secretHashMode_) != S_OK) {
        return TSP_E_INTERNAL_ERROR;
      }
      return TSP_SUCCESS;
    }
    case kTypeKey:
      return SetUpKey(initFlags, object);
    case kTypeEncData: {
      // The data type from the init flags, then the default usage policy (none before Connect).
      comkit::ComPtr<IProvhubEncDataInternal> internal;
      if (FAILED(object->QueryInterface(__uuidof(IProvhubEncDataInternal), internal.PutVoid())) ||
          internal->SetInternalAttrib(CTCPAEncData::kInternalDataType, initFlags) != S_OK) {
        return TSP_E_INTERNAL_ERROR;
      }
      // As for a key, the assignment's answer is not looked at: an object whose default policy
      // could not be assigned is made without one.
      comkit::ComPtr<ITCPAPolicy> usage;
      if (defaultUsagePolicy_.As(IID_ITCPAPolicy, usage) == S_OK) (void)usage->AssignToObject(object);
      return TSP_SUCCESS;
    }
    default:
      return TSP_SUCCESS;
  }
}

// The key applies its init flags itself (its answer is not looked at), then takes the default usage
// and migration policies. Before Connect there are none: the key is made without policies, and
// its commands then authorise with 32 zero bytes until the application assigns its own.
uint32_t CTCPAContext::SetUpKey(uint32_t initFlags, IUnknown* object) {
  comkit::ComPtr<IProvhubKeyRegistration> key;
  if (FAILED(object->QueryInterface(__uuidof(IProvhubKeyRegistration), key.PutVoid())) || !key)
    return TSP_E_INTERNAL_ERROR;
  (void)key->SetInitFlags(initFlags);
  for (HeldObject* held : {&defaultUsagePolicy_, &defaultMigrationPolicy_}) {
    comkit::ComPtr<ITCPAPolicy> policy;
    if (held->As(IID_ITCPAPolicy, policy) == S_OK) (void)policy->AssignToObject(object);
  }
  return TSP_SUCCESS;
}

STDMETHODIMP CTCPAContext::CreateObject(UINT32 ulObjectType, UINT32 ulInitFlags, IUnknown** ppUnkObject) {
  return ProviderGuard([&] {
    if (!ppUnkObject) return Result(TSP_E_BAD_PARAMETER);
    *ppUnkObject = nullptr;
    comkit::ComPtr<IUnknown> object;
    if (uint32_t rc = NewObject(ulObjectType, ulInitFlags, object)) return Result(rc);
    *ppUnkObject = object.Detach();
    return S_OK;
  });
}

STDMETHODIMP CTCPAContext::LoadKeyByBlob(IUnknown* pUnwrappingKey, UINT32 ulBlobLength, BYTE* rgbBlobData,
                                         IUnknown** ppKey) {
  return ProviderGuard([&] {
    if (ppKey) *ppKey = nullptr;
    if (!pUnwrappingKey || !rgbBlobData || !ppKey || ulBlobLength == 0) return Result(TSP_E_BAD_PARAMETER);
    comkit::ComPtr<ITCPAKey> parent;
    if (FAILED(pUnwrappingKey->QueryInterface(IID_ITCPAKey, parent.PutVoid())) || !parent)
      return Result(TSP_E_INTERNAL_ERROR);
    if (HRESULT hr = CreateObject(kTypeKey, 0, ppKey)) return hr;
    // From here the new key is in the key list and in *ppKey, whatever the rest gives.
    comkit::ComPtr<IProvhubKeyRegistration> from, to;
    comkit::ComPtr<ITCPAAttrib> attrib;
    comkit::ComPtr<ITCPAKey> key;
    if (parent.As(from) != S_OK || (*ppKey)->QueryInterface(__uuidof(IProvhubKeyRegistration), to.PutVoid()) != S_OK ||
        (*ppKey)->QueryInterface(IID_ITCPAAttrib, attrib.PutVoid()) != S_OK ||
        (*ppKey)->QueryInterface(IID_ITCPAKey, key.PutVoid()) != S_OK)
      return Result(TSP_E_INTERNAL_ERROR);
    TSM_UUID uuid{};
    UINT32 storage = 0;
    if (from->GetRegistration(&uuid, &storage) != S_OK || to->SetParentRegistration(&uuid, storage) != S_OK)
      return Result(TSP_E_INTERNAL_ERROR);
    if (HRESULT hr = attrib->SetAttribData(0x40, 8, ulBlobLength, rgbBlobData)) return hr;
    return key->LoadKey(parent.Get());
  });
}

STDMETHODIMP CTCPAContext::GetTCMObject(IUnknown** ppTCMObject) {
  return ProviderGuard([&] {
    if (!ppTCMObject) return Result(TSP_E_BAD_PARAMETER);
    *ppTCMObject = nullptr;
    if (!tcm_) return Result(TSP_E_INTERNAL_ERROR);
    *ppTCMObject = comkit::ComPtr<IUnknown>(tcm_).Detach();
    return S_OK;
  });
}

STDMETHODIMP CTCPAContext::GetDefaultPolicy(ITCPAPolicy** ppPolicyObject) {
  return ProviderGuard([&] {
    if (!ppPolicyObject) return Result(TSP_E_BAD_PARAMETER);
    *ppPolicyObject = nullptr;
    comkit::ComPtr<ITCPAPolicy> policy;
    if (defaultUsagePolicy_.As(IID_ITCPAPolicy, policy) != S_OK) return Result(TSP_E_INTERNAL_ERROR);
    *ppPolicyObject = policy.Detach();
    return S_OK;
  });
}

// Pointer equality with the pointer the context handed out. An object no other provider object
// holds is destroyed whatever references the caller keeps; one that is held leaves the lists and
// lives until its holders let it go (ObjectList::Dispose).
STDMETHODIMP CTCPAContext::CloseObject(IUnknown* pUnkObject) {
  return ProviderGuard([&] {
    if (!pUnkObject) return S_OK;
    const bool inKeys = keys_.Remove(pUnkObject);
    const bool inObjects = objects_.Remove(pUnkObject);
    if (!inKeys && !inObjects) return Result(TSP_E_INVALID_HANDLE);
    if (inKeys && inObjects) pUnkObject->Release();  // one list reference each
    ObjectList::Dispose(pUnkObject);
    return S_OK;
  });
}

STDMETHODIMP CTCPAContext::FreeMemory(BYTE* rgbMemory) {
  CoTaskMemFree(rgbMemory);
  return S_OK;
}

STDMETHODIMP CTCPAContext::ReservedOperation(UINT32, UINT32, UINT32) { return S_OK; }

// ---- ITCPATransport ------------------------------------------------------------------------------

STDMETHODIMP CTCPAContext::SetTransEncryptionKey(IUnknown* pKey) {
  return ProviderGuard([&] {
    if (!pKey) return Result(TSP_E_BAD_PARAMETER);
    // Until the key class exists no object answers the key's private interface.
    comkit::ComPtr<IProvhubTransportKeySource> source;
    if (FAILED(pKey->QueryInterface(__uuidof(IProvhubTransportKeySource), source.PutVoid())) || !source)
      return Result(TSP_E_INTERNAL_ERROR);
    BOOL loaded = FALSE;
    if (HRESULT hr = source->IsKeyLoaded(&loaded)) return hr;
    if (!loaded) return Result(TSP_E_KEY_NOT_LOADED);
    comkit::ComPtr<IUnknown> key;
    if (FAILED(pKey->QueryInterface(IID_ITCPAKey, key.PutVoid())) || !key) return Result(TSP_E_INTERNAL_ERROR);
    HeldObject held;
    if (!held.Take(key.Get())) return Result(TSP_E_INTERNAL_ERROR);
    transportKey_ = std::move(held);  // the previous key is let go
    transport_.KeyChosen();
    return S_OK;
  });
}

STDMETHODIMP CTCPAContext::CloseTransport() {
  return ProviderGuard([&] { return Result(transport_.ReleaseTransportSession()); });
}

uint32_t CTCPAContext::SetTransportControl(uint32_t value) {
  if (value > 1) return TSP_E_INVALID_ATTRIB_DATA;
  TransportKey key;
  const TransportKey* chosen = nullptr;
  // The key session's HMACs go through the key object's policy routine, as every command's do.
  const CCoreServiceLink link(core_.Get(), anchor_);
  PolicyAuthority keyAuthority(link, transportKey_.Get());
  if (value == 1 && !transport_.IsOpen() && transportKey_) {
    comkit::ComPtr<IProvhubTransportKeySource> source;
    if (transportKey_.As(__uuidof(IProvhubTransportKeySource), source) != S_OK) return TSP_E_INTERNAL_ERROR;
    if (HRESULT hr = source->ReadTransportKey(&key)) return static_cast<uint32_t>(hr);
    key.authority = &keyAuthority;
    chosen = &key;
  }
  return transport_.SetControl(value, coreAuth_.Get(), chosen);
}

STDMETHODIMP CTCPAContext::GetTransportSecret(BYTE secret[32]) {
  if (!secret) return Result(TSP_E_BAD_PARAMETER);
  const Secret32 s = transport_.GetTransportSecret();
  std::memcpy(secret, s.data(), kSecretSize);
  return S_OK;
}

STDMETHODIMP CTCPAContext::GetTransportChannel(TransportChannel** channel) {
  if (!channel) return Result(TSP_E_BAD_PARAMETER);
  *channel = &transport_;
  return S_OK;
}

}  // namespace provhub
