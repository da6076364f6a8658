// The handle rules every Tspi function follows (forward.h): the process-wide table, the kinds of
// the provider's objects, and what a call's handed-out objects become.
#include "forward.h"

namespace provcall {

HandleTable& Handles() {
  static HandleTable table;
  return table;
}

namespace {

// The provider's object kinds by the primary interface their objects answer. Probed in this
// order; each provider class answers exactly one of them.
struct KindProbe {
  const IID* iid;
  Kind kind;
};
const KindProbe kKindProbes[] = {
    {&IID_ITCPAKey, Kind::Key},       {&IID_ITCPAHash, Kind::Hash},
    {&IID_ITCPAPolicy, Kind::Policy}, {&IID_ITCPAPcrs, Kind::Pcrs},
    {&IID_ITCPATcm, Kind::Tcm},       {&IID_ITCPANonVolatileStorage, Kind::Nv},
    {&IID_ITCPAEncData, Kind::EncData}, {&IID_ITCPAExchangeKey, Kind::Exchange},
    {&IID_ITCPAContext, Kind::Context},
};

}  // namespace

bool ProbeKind(IUnknown* object, Kind& kind) {
  for (const KindProbe& probe : kKindProbes) {
    comkit::ComPtr<IUnknown> asked;
    if (SUCCEEDED(object->QueryInterface(*probe.iid, asked.PutVoid())) && asked) {
      kind = probe.kind;
      return true;
    }
  }
  return false;
}

const void* Identity(IUnknown* object) {
  comkit::ComPtr<IUnknown> canonical;
  if (FAILED(object->QueryInterface(IID_IUnknown, canonical.PutVoid())) || !canonical) return object;
  return canonical.Get();  // the object lives on: the call's caller holds it
}

bool ResolveHandle(const CallScope& scope, const InHandle& in, IUnknown*& object) {
  Entry e;
  if (!Handles().Find(in.handle, in.kind, scope.context, e) || e.kind == Kind::Context) return false;
  object = static_cast<IUnknown*>(e.object);
  return true;
}

// The reference the provider handed out with the object stays with the handle, as a C caller's
// would; the context disposes of the object when it is closed.
uint32_t AdoptObject(const CallScope& scope, IUnknown* object, Kind kind, Handle& out, bool counted) {
  Kind actual = kind;
  if (!ProbeKind(object, actual) || actual == Kind::Context || (kind != Kind::Any && actual != kind)) {
    return tcm::TSP_E_INTERNAL_ERROR;
  }
  const Handle h =
      Handles().AddObject(scope.context, object, Identity(object), actual, counted ? GetCurrentThreadId() : 0);
  if (h == 0) return tcm::TSP_E_OUTOFMEMORY;
  out = h;
  return tcm::TSP_SUCCESS;
}

void DropObject(const CallScope& scope, IUnknown* object, bool made) {
  Entry context;
  const bool close = made && Handles().Find(scope.context, Kind::Context, 0, context);
  // The context's own reference keeps a made object alive until it closes it (by address alone).
  object->Release();
  if (close) static_cast<ITCPAContext*>(context.object)->CloseObject(object);
}

}  // namespace provcall
