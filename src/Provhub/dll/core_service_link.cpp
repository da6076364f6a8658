#include "core_service_link.h"

#include <objbase.h>

#include "com_support.h"
#include "internal_interfaces.h"
#include "later_class_iids.h"
#include "provhub/policy.h"
#include "provhub/transport_math.h"
#include "vaultcore/taskmem.h"

namespace provhub {

namespace {

constexpr uint32_t kAttrTransport = 4;
constexpr uint32_t kSubTransportControl = 8;
constexpr uint32_t kSubTransportAttributes = 16;

// The private interface of a provider policy, or null for anything else.
comkit::ComPtr<IProvhubPolicyInternal> PolicyInternal(IUnknown* policy) {
  comkit::ComPtr<IProvhubPolicyInternal> p;
  if (policy && FAILED(policy->QueryInterface(__uuidof(IProvhubPolicyInternal), p.PutVoid()))) p.Reset();
  return p;
}

}  // namespace

bool CCoreServiceLink::QueryContext(comkit::ComPtr<ITCPAContext>& out) const {
  out.Reset();
  if (!anchor_ || !anchor_->alive || !anchor_->context) return false;
  out = comkit::ComPtr<ITCPAContext>(anchor_->context);
  return true;
}

bool CCoreServiceLink::QueryCoreServiceBase(comkit::ComPtr<ITCSBase>& out) const {
  out.Reset();
  if (!core_ || !anchor_ || !anchor_->alive) return false;
  out = comkit::ComPtr<ITCSBase>(core_);
  return true;
}

CCoreServiceLink::PolicyLookup CCoreServiceLink::ObjectPolicy(IUnknown* object, uint32_t /*policyType*/,
                                                              comkit::ComPtr<IUnknown>& policy) {
  policy.Reset();
  if (!object) return PolicyLookup::Failed;
  // The policy is asked of the object through ITCPAAuth::GetPolicyObject.
  comkit::ComPtr<IUnknown> auth;
  if (FAILED(object->QueryInterface(kIID_ITCPAAuth, auth.PutVoid())) || !auth) return PolicyLookup::Failed;
  // ITCPAAuth is declared with the key class; until then an object that answers it cannot be
  // asked, which reads as a failed GetPolicyObject too.
  return PolicyLookup::Failed;
}

bool CCoreServiceLink::GetObjectPolicySecret(IUnknown* object, Secret32& out, uint32_t policyType) const {
  out.Wipe();
  if (!object) return true;
  comkit::ComPtr<IUnknown> policy;
  switch (ObjectPolicy(object, policyType, policy)) {
    case PolicyLookup::Found:
      return GetPolicySecret(policy.Get(), out);  // a policy in mode 0x800 holds none: false
    case PolicyLookup::None:
      return true;  // 32 zero bytes
    case PolicyLookup::Failed:
      break;
  }
  return policyType == Policy::kTypeMigration;
}

uint32_t CCoreServiceLink::FindPolicyCallback(IUnknown* object, uint32_t kind, Callback& out) {
  out = Callback{};
  if (!object) return TSP_SUCCESS;
  comkit::ComPtr<IUnknown> policy;
  const PolicyLookup found = ObjectPolicy(object, Policy::kTypeUsage, policy);
  if (found == PolicyLookup::None) return TSP_SUCCESS;
  comkit::ComPtr<IProvhubPolicyCallbacks> callbacks;
  if (found != PolicyLookup::Found || policy.As(callbacks) != S_OK) return TSP_E_INTERNAL_ERROR;
  UINT_PTR address = 0;
  UINT32 appData = 0;
  if (HRESULT hr = callbacks->GetCallback(kind, &address, &appData)) return static_cast<uint32_t>(hr);
  out.present = address != 0;
  out.address = address;
  out.appData = appData;
  return TSP_SUCCESS;
}

bool CCoreServiceLink::GetPolicySecret(IUnknown* policy, Secret32& out) {
  out.Wipe();
  auto internal = PolicyInternal(policy);
  if (!internal) return false;
  UINT32 length = 0;
  BYTE* bytes = nullptr;
  const HRESULT hr = internal->GetSecret(Policy::kInternalSecret, 0, &length, &bytes);
  const bool ok = hr == S_OK && bytes && length == kSecretSize;
  if (ok) out = Secret32::From(bytes);
  vaultcore::TaskMemFreeWiped(bytes, bytes ? length : 0);
  return ok;
}

uint32_t CCoreServiceLink::GetUsageSecret(IUnknown* policy, Secret32& out) {
  out.Wipe();
  if (!policy) return TSP_E_POLICY_NO_SECRET;
  auto internal = PolicyInternal(policy);
  if (!internal) return TSP_E_INTERNAL_ERROR;
  UINT32 mode = 0;
  if (HRESULT hr = internal->GetInternalAttrib(Policy::kInternalSecretMode, 0, &mode)) return static_cast<uint32_t>(hr);
  if (mode == Policy::kModeCallback) return TSP_E_POLICY_NO_SECRET;
  return GetPolicySecret(policy, out) ? TSP_SUCCESS : TSP_E_POLICY_NO_SECRET;
}

uint32_t CCoreServiceLink::HasPolicySecret(IUnknown* policy, bool& flag) {
  flag = false;
  if (!policy) return TSP_SUCCESS;
  auto internal = PolicyInternal(policy);
  UINT32 mode = 0;
  if (!internal || internal->GetInternalAttrib(Policy::kInternalSecretMode, 0, &mode) != S_OK)
    return TSP_E_INTERNAL_ERROR;
  flag = mode != Policy::kModeNone;
  return TSP_SUCCESS;
}

bool CCoreServiceLink::ReadContextAttrib(uint32_t flag, uint32_t subFlag, uint32_t& value) const {
  value = 0;
  comkit::ComPtr<ITCPAContext> context;
  comkit::ComPtr<ITCPAAttrib> attrib;
  if (!QueryContext(context) || context.As(attrib) != S_OK) return false;
  UINT32 v = 0;
  if (attrib->GetAttribUint32(flag, subFlag, &v) != S_OK) return false;
  value = v;
  return true;
}

bool CCoreServiceLink::IsTransportSelected() const {
  uint32_t control = 0;
  return ReadContextAttrib(kAttrTransport, kSubTransportControl, control) && control == 1;
}

bool CCoreServiceLink::IsTransportEncrypting() const {
  uint32_t attributes = 0;
  return ReadContextAttrib(kAttrTransport, kSubTransportAttributes, attributes) &&
         (attributes & kTransportEncryptParams) != 0;
}

bool CCoreServiceLink::GetTransportSecret(Secret32& out) const {
  out.Wipe();
  comkit::ComPtr<ITCPAContext> context;
  comkit::ComPtr<IProvhubContextInternal> internal;
  if (!QueryContext(context) || context.As(internal) != S_OK) return false;
  return internal->GetTransportSecret(out.data()) == S_OK;
}

}  // namespace provhub
