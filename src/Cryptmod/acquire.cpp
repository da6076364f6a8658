// CPAcquireContext and CPReleaseContext: creating, opening and deleting key containers.
#include <rpc.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "provider_context.h"

namespace cryptmod {
namespace {

constexpr DWORD kVerifyBits = 0xF0000000;  // any of the top four bits: CRYPT_VERIFYCONTEXT
constexpr DWORD kUnknownFlags = 0x0FFFFF87;

// The container name the caller asked for, checked. A missing or empty name selects the calling
// user's name.
struct NameChoice {
  std::string name;
  DWORD error = 0;
};

NameChoice ChooseContainerName(LPCSTR requested) {
  NameChoice out;
  if (requested && *requested) {
    const std::string given(requested);
    if (!tcm::IsContainerNameAllowed(given)) {
      out.error = NTE_BAD_KEYSET_PARAM;
      return out;
    }
    out.name = given.substr(0, kContainerNameChars);
    return out;
  }
  char user[128];
  DWORD n = sizeof user;
  if (!GetUserNameA(user, &n)) {
    out.error = NTE_FAIL;
    return out;
  }
  out.name = user;
  return out;
}

// The Tspi side of a context under construction: Tspi context, TCM object, storage master key
// with the well-known-secret policy. The policy's handle comes back for the user root key.
DWORD ConnectTspi(ProvContext& c, TSM_HPOLICY& wellKnownPolicy) {
  if (Tspi_Context_Create(&c.tspiContext) != 0) return NTE_KEYSET_ENTRY_BAD;
  if (Tspi_Context_Connect(c.tspiContext, nullptr) != 0) return NTE_KEYSET_ENTRY_BAD;
  if (Tspi_Context_GetTCMObject(c.tspiContext, &c.tcm) != 0) return NTE_FAIL;
  if (Tspi_Context_CreateObject(c.tspiContext, kObjectKey, kInitSmk, &c.storageMasterKey) != 0) return NTE_FAIL;
  c.objects.push_front(ObjectEntry{c.storageMasterKey, ObjectKind::Key, 0, std::nullopt});
  wellKnownPolicy = MakePolicy(c.tspiContext, kPolicyUsage, nullptr);
  if (!wellKnownPolicy || Tspi_Policy_AssignToObject(wellKnownPolicy, c.storageMasterKey) != 0) return NTE_FAIL;
  c.objects.push_front(ObjectEntry{wellKnownPolicy, ObjectKind::Policy, 0, std::nullopt});
  return 0;
}

// Closes a context that never reached the process list.
void Discard(std::unique_ptr<ProvContext>& c) {
  if (!c) return;
  if (c->tspiContext) Tspi_Context_Close(c->tspiContext);
  if (c->mutex) CloseHandle(c->mutex);
  c.reset();
}

// Creates (or opens) the container mutex and waits for it; the error code on failure.
DWORD TakeMutex(ProvContext& c, bool creating) {
  SetLastError(0);
  c.mutex = CreateMutexA(nullptr, FALSE, c.name.c_str());
  if (!c.mutex) return creating && GetLastError() == ERROR_ALREADY_EXISTS ? NTE_EXISTS : NTE_FAIL;
  const DWORD w = WaitForSingleObject(c.mutex, INFINITE);
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return NTE_FAIL;
  return 0;
}

// Writes "Container Type" and the user root key's values; the container's key comes back in
// `containerKey` (in the hive of its keys).
DWORD WriteNewContainer(ProvContext& c, const BYTE* publicInfo, UINT32 publicSize) {
  const std::string path = c.ContainerPath();
  RegKey container;
  if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                      container.put(), nullptr) != ERROR_SUCCESS)
    return NTE_KEYSET_ENTRY_BAD;
  const DWORD type = c.machineKeyset ? 1 : 0;
  if (RegSetValueExA(container.get(), kContainerTypeValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&type),
                     sizeof type) != ERROR_SUCCESS)
    return NTE_FAIL;
  if (!c.machineKeyset) {
    container.Close();
    if (RegCreateKeyExA(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, container.put(), nullptr) != ERROR_SUCCESS)
      return NTE_KEYSET_ENTRY_BAD;
  }
  RegKey userRoot;
  if (RegCreateKeyExA(container.get(), kUserRootKeySubkey + 1, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                      nullptr, userRoot.put(), nullptr) != ERROR_SUCCESS)
    return NTE_FAIL;
  if (RegSetValueExA(userRoot.get(), kUserRootPublicValue, 0, REG_BINARY, publicInfo, publicSize) != ERROR_SUCCESS)
    return NTE_FAIL;
  UUID uuid;
  if (UuidCreate(&uuid) != RPC_S_OK) return NTE_FAIL;
  TSM_UUID keyUuid;
  static_assert(sizeof keyUuid == sizeof uuid, "16 bytes either way");
  memcpy(&keyUuid, &uuid, sizeof keyUuid);
  if (Tspi_Context_RegisterKey(c.tspiContext, c.userRootKey, kStorageUser, keyUuid, kStorageSystem, kSmkUuid) != 0)
    return NTE_FAIL;
  if (RegSetValueExA(userRoot.get(), kUserRootUuidValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&keyUuid),
                     sizeof keyUuid) != ERROR_SUCCESS)
    return NTE_FAIL;
  if (userRoot.Close() != ERROR_SUCCESS || container.Close() != ERROR_SUCCESS) return NTE_KEYSET_ENTRY_BAD;
  return 0;
}

// CRYPT_NEWKEYSET: a new container with a new user root key in the chip. On success the context
// is listed and `out` names it.
DWORD CreateContainer(std::unique_ptr<ProvContext>& c, ProvContext*& out) {
  if (IsContainerOpen(c->name)) return NTE_EXISTS;
  {
    // Either hive: the machine key of a name holds its "Container Type" whichever kind it is.
    RegKey existing;
    if (RegOpenKeyExA(c->Hive(), c->ContainerPath().c_str(), 0, KEY_READ, existing.put()) == ERROR_SUCCESS ||
        RegOpenKeyExA(HKEY_LOCAL_MACHINE, c->ContainerPath().c_str(), 0, KEY_READ, existing.put()) == ERROR_SUCCESS)
      return NTE_EXISTS;
  }
  if (const DWORD e = TakeMutex(*c, true)) return e;
  const HANDLE mutex = c->mutex;
  struct Release {
    HANDLE m;
    ~Release() { ReleaseMutex(m); }
  } release{mutex};

  TSM_HPOLICY wellKnown = 0;
  if (const DWORD e = ConnectTspi(*c, wellKnown)) return e;
  if (Tspi_Context_CreateObject(c->tspiContext, kObjectKey, kInitUserRootKey, &c->userRootKey) != 0 ||
      Tspi_SetAttribUint32(c->userRootKey, 0x80, 0x200, 1) != 0 ||
      Tspi_Policy_AssignToObject(wellKnown, c->userRootKey) != 0 ||
      Tspi_Key_CreateKey(c->userRootKey, c->storageMasterKey, 0) != 0 ||
      Tspi_Key_LoadKey(c->userRootKey, c->storageMasterKey) != 0)
    return NTE_FAIL;
  c->objects.push_front(ObjectEntry{c->userRootKey, ObjectKind::Key, 0, std::nullopt});

  TspiBuffer publicInfo(c->tspiContext);
  if (Tspi_Key_GetPubKey(c->userRootKey, publicInfo.size(), publicInfo.put()) != 0) return NTE_FAIL;
  if (publicInfo.length() == 0 || publicInfo.length() > kPublicInfoCapacity) return NTE_FAIL;
  ProvContext* listed = c.get();
  AddContextToList(c.release());  // from here the record belongs to the list
  out = listed;
  return WriteNewContainer(*listed, publicInfo.data(), publicInfo.length());
}

// Opening an existing container (also for a verification context).
DWORD OpenContainer(std::unique_ptr<ProvContext>& c, ProvContext*& out) {
  BYTE publicInfo[kPublicInfoCapacity];
  DWORD publicSize = sizeof publicInfo;
  {
    RegKey container, userRoot;
    if (RegOpenKeyExA(c->Hive(), c->ContainerPath().c_str(), 0, KEY_READ, container.put()) != ERROR_SUCCESS ||
        RegOpenKeyExA(container.get(), kUserRootKeySubkey + 1, 0, KEY_READ, userRoot.put()) != ERROR_SUCCESS)
      return NTE_KEYSET_NOT_DEF;
    DWORD type = 0;
    if (RegQueryValueExA(userRoot.get(), kUserRootPublicValue, nullptr, &type, publicInfo, &publicSize) !=
            ERROR_SUCCESS ||
        publicSize == 0)
      return NTE_NO_KEY;
    if (userRoot.Close() != ERROR_SUCCESS || container.Close() != ERROR_SUCCESS) return NTE_KEYSET_ENTRY_BAD;
  }
  if (TakeMutex(*c, false)) return NTE_FAIL;
  struct Release {
    HANDLE m;
    ~Release() { ReleaseMutex(m); }
  } release{c->mutex};

  TSM_HPOLICY wellKnown = 0;
  if (const DWORD e = ConnectTspi(*c, wellKnown)) return e;
  if (Tspi_Context_GetKeyByPublicInfo(c->tspiContext, kStorageUser, kAlgorithmSm2, publicSize, publicInfo,
                                      &c->userRootKey) != 0 ||
      Tspi_Key_LoadKey(c->userRootKey, c->storageMasterKey) != 0 ||
      Tspi_Policy_AssignToObject(wellKnown, c->userRootKey) != 0)
    return NTE_FAIL;
  c->objects.push_front(ObjectEntry{c->userRootKey, ObjectKind::Key, 0, std::nullopt});
  out = c.get();
  if (!AddContextToList(c.release())) return NTE_KEYSET_ENTRY_BAD;
  return 0;
}

// The final step on a context that is handed out: flags recorded, the caller's window kept.
void FinishContext(ProvContext& c, DWORD flags, const VTableProvStruc* table) {
  c.flags = flags;
  c.verifyContext = (flags & kVerifyBits) != 0;
  c.machineKeyset = (flags & CRYPT_MACHINE_KEYSET) != 0;
  c.silent = (flags & CRYPT_SILENT) != 0;
  c.window = nullptr;
  if (table->FuncReturnhWnd) {
    HWND window = nullptr;
    reinterpret_cast<void(WINAPI*)(HWND*)>(reinterpret_cast<void*>(table->FuncReturnhWnd))(&window);
    if (window && IsWindow(window)) c.window = window;
  }
}

// Removes what a failed creation wrote of a container (both hives; best effort).
void UndoNewContainer(const std::string& name) {
  const std::string path = kContainerRoot + name;
  for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    for (const char* sub : {kUserRootKeySubkey, kSignatureKeySubkey, kExchangeKeySubkey})
      RegDeleteKeyA(hive, (path + sub).c_str());
    RegDeleteKeyA(hive, path.c_str());
  }
}

// The registrations a container names: its key pairs' and its user root key's UUIDs (children
// first), read from the hive its "Container Type" names.
std::vector<TSM_UUID> RegisteredKeysOf(const std::string& name) {
  std::vector<TSM_UUID> uuids;
  const std::string path = kContainerRoot + name;
  const auto type = ReadBinaryValue(HKEY_LOCAL_MACHINE, path, kContainerTypeValue, sizeof(DWORD));
  if (!type || type->size() != sizeof(DWORD)) return uuids;
  const HKEY hive = (*type)[0] || (*type)[1] || (*type)[2] || (*type)[3] ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  const std::pair<const char*, const char*> named[] = {{kSignatureKeySubkey, kKeyUuidValue},
                                                       {kExchangeKeySubkey, kKeyUuidValue},
                                                       {kUserRootKeySubkey, kUserRootUuidValue}};
  for (const auto& [subkey, value] : named) {
    const auto bytes = ReadBinaryValue(hive, path + subkey, value, sizeof(TSM_UUID));
    if (!bytes || bytes->size() != sizeof(TSM_UUID)) continue;
    TSM_UUID uuid{};
    std::memcpy(&uuid, bytes->data(), sizeof uuid);
    uuids.push_back(uuid);
  }
  return uuids;
}

// Takes a deleted container's keys out of the user's key registration file, best effort: a
// registration that cannot be removed (no core service now) stays behind, unreachable.
void UnregisterKeys(const std::vector<TSM_UUID>& uuids) {
  if (uuids.empty()) return;
  TSM_HCONTEXT context = 0;
  if (Tspi_Context_Create(&context) != 0) return;
  if (Tspi_Context_Connect(context, nullptr) == 0) {
    for (const TSM_UUID& uuid : uuids) {
      TSM_HKEY gone = 0;
      Tspi_Context_UnregisterKey(context, kStorageUser, uuid, &gone);
    }
  }
  Tspi_Context_Close(context);
}

// The registry entries go first, so that a failure midway never leaves a container naming keys
// that are no longer registered; then the registrations the container named.
BOOL DeleteContainer(const std::string& name, DWORD flags) {
  if (flags != CRYPT_DELETEKEYSET) return Fail(NTE_BAD_FLAGS);
  if (IsContainerOpen(name)) return Fail(ERROR_BUSY);
  const std::vector<TSM_UUID> registered = RegisteredKeysOf(name);
  if (!DeleteContainerKeys(name)) return Fail(NTE_KEYSET_NOT_DEF);
  UnregisterKeys(registered);
  return TRUE;
}

}  // namespace
}  // namespace cryptmod

using namespace cryptmod;

extern "C" BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags,
                                        VTableProvStruc* pVTable) {
  if (dwFlags & kUnknownFlags) return Fail(NTE_BAD_FLAGS);
  if (!phProv || !pVTable) return Fail(ERROR_INVALID_PARAMETER);
  const bool verify = (dwFlags & kVerifyBits) != 0;
  // A verification context names no container; refused before anything is opened.
  if (verify && pszContainer && *pszContainer) return Fail(NTE_BAD_KEYSET_PARAM);
  NameChoice chosen = ChooseContainerName(pszContainer);
  if (chosen.error) return Fail(chosen.error);
  if (dwFlags & CRYPT_DELETEKEYSET) return DeleteContainer(chosen.name, dwFlags);

  const bool machine = (dwFlags & CRYPT_MACHINE_KEYSET) != 0;
  const bool creating = (dwFlags & CRYPT_NEWKEYSET) != 0;
  if (!creating) {
    // The container is open in this process already: the same record is handed out again and a
    // use is counted; each CPReleaseContext gives one back.
    if (ProvContext* open = FindContextByName(chosen.name, verify, machine)) {
      if (!ShareContext(open)) return Fail(NTE_FAIL);
      *phProv = reinterpret_cast<HCRYPTPROV>(open);
      return TRUE;
    }
  }
  auto record = std::make_unique<ProvContext>();
  record->name = chosen.name;
  record->flags = dwFlags;
  record->providerType = pVTable->dwProvType;
  record->machineKeyset = machine;
  record->verifyContext = verify;
  ProvContext* listed = nullptr;
  const DWORD e = creating ? CreateContainer(record, listed) : OpenContainer(record, listed);
  if (e) {
    // Nothing of a failed acquisition stays: a record that joined the list leaves it again (so
    // that it is never handed out to a later acquisition of the container), and a failed
    // creation takes back what it wrote.
    Discard(record);
    if (listed) RemoveContextFromList(listed);
    if (creating && listed) UndoNewContainer(chosen.name);
    return Fail(e);
  }
  FinishContext(*listed, dwFlags, pVTable);
  *phProv = reinterpret_cast<HCRYPTPROV>(listed);
  return TRUE;
}

extern "C" BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  ProvContext* c = ValidContext(hProv);
  if (!c) return Fail(NTE_BAD_UID);
  if (DropContextUse(c)) {
    if (Tspi_Context_CloseObject(c->tspiContext, c->userRootKey) != 0 ||
        Tspi_Context_CloseObject(c->tspiContext, c->storageMasterKey) != 0)
      return Fail(NTE_FAIL);
    {
      ContainerLock lock(c->mutex);
      c->objects.clear();
    }
    if (!RemoveContextFromList(c)) return Fail(NTE_FAIL);
  }
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  return TRUE;
}
