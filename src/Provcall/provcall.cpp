// The context functions that do more than forward, and the rows of the attribute, policy,
// context and PCR composite functions.
#include <objbase.h>

#include "forward.h"
#include "provcall/tspi.h"

using namespace provcall;

extern "C" {

// Each call makes a new in-process provider context and first joins the calling thread to the
// multithreaded apartment. The init result is stored in the handle entry, so that Close can
// balance it.
TSM_RESULT TSPI_API Tspi_Context_Create(TSM_HCONTEXT* phContext) {
  return Guard([&]() -> uint32_t {
    // A null output pointer gives TSP_E_FAIL rather than an invalid-handle code.
    if (!phContext) return tcm::TSP_E_FAIL;
    *phContext = 0;  // until a context is made
    // S_FALSE (COM already initialised) counts as success and is balanced like S_OK.
    // RPC_E_CHANGED_MODE is a failure, so it is never undone, yet creation still goes on.
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    comkit::ComPtr<ITCPAContext> context;
    const HRESULT hr =
        CoCreateInstance(CLSID_TCPAContext, nullptr, CLSCTX_INPROC_SERVER, IID_ITCPAContext, context.PutVoid());
    auto undoInit = [&] {
      if (SUCCEEDED(init)) CoUninitialize();
    };
    // Here a failed HRESULT is the result as it is, unlike a forwarded call, which maps it to
    // TSP_E_FAIL.
    if (FAILED(hr)) {
      undoInit();
      return static_cast<uint32_t>(hr);
    }
    // A success with a null pointer is treated as out of memory.
    if (!context) {
      undoInit();
      return tcm::TSP_E_OUTOFMEMORY;
    }
    // The stored init result lets Close call CoUninitialize on its own thread only when this init
    // succeeded.
    const Handle h = Handles().AddContext(context.Get(), init);
    if (h == 0) {
      // The reference is released before COM is uninitialised, so that the object is gone before
      // COM shuts down on this thread.
      context.Reset();
      undoInit();
      return tcm::TSP_E_OUTOFMEMORY;
    }
    // Detach only after the handle exists, so that a failed AddContext still releases the
    // reference through Reset.
    context.Detach();  // the handle carries the caller's reference
    *phContext = h;
    return tcm::TSP_SUCCESS;
  });
}

// Waits for a call of another thread on the context or its objects to end; calls that come
// later answer TSP_E_INVALID_HANDLE.
TSM_RESULT TSPI_API Tspi_Context_Close(TSM_HCONTEXT hContext) {
  // 0 is never a handle, so closing it succeeds at once.
  if (hContext == 0) return tcm::TSP_SUCCESS;
  return Locked(hContext, [&]() -> uint32_t {
    Entry e;
    // This fails when another thread removed the context while this one waited for the call hold.
    if (!Handles().RemoveContext(hContext, e)) return tcm::TSP_E_INVALID_HANDLE;
    // The context's reference is released before CoUninitialize, for the same reason as in Create.
    static_cast<IUnknown*>(e.object)->Release();
    if (SUCCEEDED(e.comInit)) CoUninitialize();
    return tcm::TSP_SUCCESS;
  });
}

// A key held by several threads is closed by the last of them (the others give back a reference
// their hand-outs carried); the handle goes in the same step as the object, so that no call of
// another thread finds it in between.
TSM_RESULT TSPI_API Tspi_Context_CloseObject(TSM_HCONTEXT hContext, TSM_HOBJECT hObject) {
  // The whole close runs under the context's call hold. The nested Forward below takes the same
  // hold again on this thread.
  return Locked(hContext, [&]() -> uint32_t {
    Entry held;
    // When other threads still hold the key, only this thread's hold goes, and the reference its
    // hand-out carried is released. The object and its handle stay.
    if (Handles().Find(hObject, Kind::Any, hContext, held) && Handles().DropHolder(hContext, hObject, GetCurrentThreadId())) {
      static_cast<IUnknown*>(held.object)->Release();
      return tcm::TSP_SUCCESS;
    }
    // Otherwise the provider closes the object. hObject must be live in this context, or
    // TSP_E_INVALID_HANDLE comes back before the provider is called.
    const uint32_t rc = Forward(hContext, Kind::Context, &ITCPAContext::CloseObject, In(hObject));
    // The entry goes only after the provider has closed the object, and still under the hold. A
    // failed close therefore leaves the handle usable.
    if (rc == tcm::TSP_SUCCESS) Handles().RemoveObject(hContext, hObject);
    return rc;
  });
}

// ---- rows -------------------------------------------------------------------------------------------

TSM_RESULT TSPI_API Tspi_GetAttribData(TSM_HOBJECT h, UINT32 flag, UINT32 sub, UINT32* size, BYTE** data) {
  // Kind::Any: any live handle whose object answers ITCPAAttrib.
  return Forward(h, Kind::Any, &ITCPAAttrib::GetAttribData, flag, sub, size, data);
}
TSM_RESULT TSPI_API Tspi_GetAttribUint32(TSM_HOBJECT h, UINT32 flag, UINT32 sub, UINT32* value) {
  return Forward(h, Kind::Any, &ITCPAAttrib::GetAttribUint32, flag, sub, value);
}
TSM_RESULT TSPI_API Tspi_SetAttribData(TSM_HOBJECT h, UINT32 flag, UINT32 sub, UINT32 size, BYTE* data) {
  return Forward(h, Kind::Any, &ITCPAAttrib::SetAttribData, flag, sub, size, data);
}
TSM_RESULT TSPI_API Tspi_SetAttribUint32(TSM_HOBJECT h, UINT32 flag, UINT32 sub, UINT32 value) {
  return Forward(h, Kind::Any, &ITCPAAttrib::SetAttribUint32, flag, sub, value);
}
TSM_RESULT TSPI_API Tspi_ChangeAuth(TSM_HOBJECT h, TSM_HOBJECT hParent, TSM_HPOLICY hNewPolicy) {
  // hParent is refused when it is a context handle (ResolveHandle); 0 passes a null pointer.
  return Forward(h, Kind::Any, &ITCPAAuth::ChangeAuth, In(hParent), In(hNewPolicy, Kind::Policy));
}
TSM_RESULT TSPI_API Tspi_GetPolicyObject(TSM_HOBJECT h, UINT32 policyType, TSM_HPOLICY* phPolicy) {
  // Out, not Made: a policy that cannot get a handle is released but not closed.
  return Forward(h, Kind::Any, &ITCPAAuth::GetPolicyObject, policyType, Out(phPolicy, Kind::Policy));
}

TSM_RESULT TSPI_API Tspi_Context_Connect(TSM_HCONTEXT h, LPWSTR destination) {
  return Forward(h, Kind::Context, &ITCPAContext::Connect, destination);
}
TSM_RESULT TSPI_API Tspi_Context_CreateObject(TSM_HCONTEXT h, UINT32 type, UINT32 flags, TSM_HOBJECT* phObject) {
  // Made with Kind::Any: the new object's kind is probed. An object that probes as a context, or
  // as none of the kinds, gives TSP_E_INTERNAL_ERROR and is closed again.
  return Forward(h, Kind::Context, &ITCPAContext::CreateObject, type, flags, Made(phObject));
}
TSM_RESULT TSPI_API Tspi_Context_FreeMemory(TSM_HCONTEXT h, BYTE* memory) {
  return Forward(h, Kind::Context, &ITCPAContext::FreeMemory, memory);
}
TSM_RESULT TSPI_API Tspi_Context_GetCapability(TSM_HCONTEXT h, UINT32 area, UINT32 subSize, BYTE* sub,
                                               UINT32* respSize, BYTE** resp) {
  return Forward(h, Kind::Context, &ITCPAContext::GetCapability, area, subSize, sub, respSize, resp);
}
TSM_RESULT TSPI_API Tspi_Context_GetDefaultPolicy(TSM_HCONTEXT h, TSM_HPOLICY* phPolicy) {
  return Forward(h, Kind::Context, &ITCPAContext::GetDefaultPolicy, Out(phPolicy, Kind::Policy));
}
TSM_RESULT TSPI_API Tspi_Context_GetTCMObject(TSM_HCONTEXT h, TSM_HTCM* phTCM) {
  return Forward(h, Kind::Context, &ITCPAContext::GetTCMObject, Out(phTCM, Kind::Tcm));
}
TSM_RESULT TSPI_API Tspi_Context_LoadKeyByBlob(TSM_HCONTEXT h, TSM_HKEY hUnwrappingKey, UINT32 size, BYTE* blob,
                                               TSM_HKEY* phKey) {
  // Made: a key that entered the context during a failed load is released and closed, so that no
  // unreachable key is left.
  return Forward(h, Kind::Context, &ITCPAContext::LoadKeyByBlob, In(hUnwrappingKey, Kind::Key), size, blob,
                 Made(phKey, Kind::Key));
}

TSM_RESULT TSPI_API Tspi_Context_GetKeyByPublicInfo(TSM_HCONTEXT h, UINT32 storage, UINT32 alg, UINT32 size,
                                                    BYTE* info, TSM_HKEY* phKey) {
  // The context object is asked for ITCPAPersistentStorage, and Held makes the calling thread a
  // holder of the key handle.
  return Forward(h, Kind::Context, &ITCPAPersistentStorage::GetKeyByPublicInfo, storage, alg, size, info,
                 Held(phKey, Kind::Key));
}
TSM_RESULT TSPI_API Tspi_Context_GetKeyByUUID(TSM_HCONTEXT h, UINT32 storage, TSM_UUID uuid, TSM_HKEY* phKey) {
  return Forward(h, Kind::Context, &ITCPAPersistentStorage::GetKeyByUUID, storage, uuid, Held(phKey, Kind::Key));
}
TSM_RESULT TSPI_API Tspi_Context_GetRegisteredKeysByUUID(TSM_HCONTEXT h, UINT32 storage, TSM_UUID* uuid,
                                                         UINT32* count, TSM_KM_KEYINFO** keys) {
  // There are no handle arguments: values and buffers pass straight through.
  return Forward(h, Kind::Context, &ITCPAPersistentStorage::GetRegisteredKeysByUUID, storage, uuid, count, keys);
}
// The calling thread holds the loaded key's handle and a load of the key.
TSM_RESULT TSPI_API Tspi_Context_LoadKeyByUUID(TSM_HCONTEXT h, UINT32 storage, TSM_UUID uuid, TSM_HKEY* phKey) {
  // Locked around Forward, so that the load count is recorded before a call of any other thread on
  // this context can close the key.
  return Locked(h, [&]() -> uint32_t {
    const uint32_t rc =
        Forward(h, Kind::Context, &ITCPAPersistentStorage::LoadKeyByUUID, storage, uuid, Held(phKey, Kind::Key));
    // The load is counted only on success, and only when the caller gave a handle output.
    if (rc == tcm::TSP_SUCCESS && phKey) Handles().CountLoad(*phKey, GetCurrentThreadId());
    return rc;
  });
}
TSM_RESULT TSPI_API Tspi_Context_RegisterKey(TSM_HCONTEXT h, TSM_HKEY hKey, UINT32 storage, TSM_UUID uuid,
                                             UINT32 parentStorage, TSM_UUID parentUuid) {
  return Forward(h, Kind::Context, &ITCPAPersistentStorage::RegisterKey, In(hKey, Kind::Key), storage, uuid,
                 parentStorage, parentUuid);
}
TSM_RESULT TSPI_API Tspi_Context_UnregisterKey(TSM_HCONTEXT h, UINT32 storage, TSM_UUID uuid, TSM_HKEY* phKey) {
  return Forward(h, Kind::Context, &ITCPAPersistentStorage::UnregisterKey, storage, uuid, Held(phKey, Kind::Key));
}
TSM_RESULT TSPI_API Tspi_Context_CloseTransport(TSM_HCONTEXT h) {
  // The context is asked for ITCPATransport, and the call takes no arguments.
  return Forward(h, Kind::Context, &ITCPATransport::CloseTransport);
}
TSM_RESULT TSPI_API Tspi_Context_SetTransEncryptionKey(TSM_HCONTEXT h, TSM_HKEY hKey) {
  return Forward(h, Kind::Context, &ITCPATransport::SetTransEncryptionKey, In(hKey, Kind::Key));
}

TSM_RESULT TSPI_API Tspi_PcrComposite_GetCompositeHash(TSM_HPCRS h, UINT32* size, BYTE** digest) {
  return Forward(h, Kind::Pcrs, &ITCPAPcrs::GetCompositeHash, size, digest);
}
TSM_RESULT TSPI_API Tspi_PcrComposite_GetPcrLocality(TSM_HPCRS h, UINT32* locality) {
  return Forward(h, Kind::Pcrs, &ITCPAPcrs::GetPcrLocality, locality);
}
TSM_RESULT TSPI_API Tspi_PcrComposite_GetPcrValue(TSM_HPCRS h, UINT32 index, UINT32* size, BYTE** value) {
  return Forward(h, Kind::Pcrs, &ITCPAPcrs::GetPcrValue, index, size, value);
}
TSM_RESULT TSPI_API Tspi_PcrComposite_SelectPcrIndex(TSM_HPCRS h, UINT32 index, UINT32 direction) {
  // The C name SelectPcrIndex maps to the provider's SelectPcrIndexEx, with direction passed
  // along.
  return Forward(h, Kind::Pcrs, &ITCPAPcrs::SelectPcrIndexEx, index, direction);
}
TSM_RESULT TSPI_API Tspi_PcrComposite_SetPcrLocality(TSM_HPCRS h, UINT32 locality) {
  return Forward(h, Kind::Pcrs, &ITCPAPcrs::SetPcrLocality, locality);
}
TSM_RESULT TSPI_API Tspi_PcrComposite_SetPcrValue(TSM_HPCRS h, UINT32 index, UINT32 size, BYTE* value) {
  return Forward(h, Kind::Pcrs, &ITCPAPcrs::SetPcrValue, index, size, value);
}

TSM_RESULT TSPI_API Tspi_Policy_AssignToObject(TSM_HPOLICY h, TSM_HOBJECT hObject) {
  // hObject may be of any kind except a context, and must be of the policy's context; 0 passes a
  // null pointer.
  return Forward(h, Kind::Policy, &ITCPAPolicy::AssignToObject, In(hObject));
}
TSM_RESULT TSPI_API Tspi_Policy_FlushSecret(TSM_HPOLICY h) {
  return Forward(h, Kind::Policy, &ITCPAPolicy::FlushSecret);
}
TSM_RESULT TSPI_API Tspi_Policy_SetSecret(TSM_HPOLICY h, UINT32 mode, UINT32 size, BYTE* secret) {
  return Forward(h, Kind::Policy, &ITCPAPolicy::SetSecret, mode, size, secret);
}

}  // extern "C"
