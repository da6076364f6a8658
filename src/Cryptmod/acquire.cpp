// CPAcquireContext and CPReleaseContext: creating, opening and deleting key containers.
#include <rpc.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "provider_context.h"
#include "tcm/container_rewrite.h"
#include "tcm/result_codes.h"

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
    // A separator would reach other registry keys and name the mutex in a namespace. A longer
    // name is cut below, so that it always fits a registry key name.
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

// Creates (or opens) the mutex of a container name and waits for it, at most the container lock's
// bound (ERROR_TIMEOUT then); the error code on failure. `mutex` is set whenever it was created.
DWORD TakeNamedMutex(const std::string& name, bool creating, HANDLE& mutex) {
  SetLastError(0);
  mutex = CreateContainerMutex(name);
  if (!mutex) return creating && GetLastError() == ERROR_ALREADY_EXISTS ? NTE_EXISTS : NTE_FAIL;
  const DWORD w = WaitForSingleObject(mutex, kContainerLockWaitMs);
  if (w == WAIT_TIMEOUT) return ERROR_TIMEOUT;
  if (w != WAIT_OBJECT_0 && w != WAIT_ABANDONED) return NTE_FAIL;
  return 0;
}

DWORD TakeMutex(ProvContext& c, bool creating) { return TakeNamedMutex(c.name, creating, c.mutex); }

// What a container creation wrote: the registry keys it made (parents first), so that a failed
// creation takes back exactly these and nothing that another writer put under the same name.
class NewContainerKeys {
 public:
  // Creates (or opens) `path` in `hive` for writing; a key that did not exist before is
  // remembered.
  bool Create(HKEY hive, const std::string& path, RegKey& key) {
    DWORD disposition = 0;
    if (RegCreateKeyExA(hive, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.put(),
                        &disposition) != ERROR_SUCCESS)
      return false;
    if (disposition == REG_CREATED_NEW_KEY) made_.emplace_back(hive, path);
    return true;
  }
  // Deletes the keys this creation made, children first (best effort).
  void Undo() const {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) RegDeleteKeyA(it->first, it->second.c_str());
  }

 private:
  std::vector<std::pair<HKEY, std::string>> made_;
};

// Writes "Container Type" and the user root key's values, then registers the user root key
// under the UUID they name: the registration is the last step, so that no failure after it can
// leave it behind. Every key made is recorded in `made`.
DWORD WriteNewContainer(ProvContext& c, const BYTE* publicInfo, UINT32 publicSize, NewContainerKeys& made) {
  UUID uuid;
  if (UuidCreate(&uuid) != RPC_S_OK) return NTE_FAIL;
  TSM_UUID keyUuid;
  static_assert(sizeof keyUuid == sizeof uuid, "16 bytes either way");
  memcpy(&keyUuid, &uuid, sizeof keyUuid);
  const std::string path = c.ContainerPath();
  RegKey container;
  if (!made.Create(HKEY_LOCAL_MACHINE, path, container)) return NTE_KEYSET_ENTRY_BAD;
  const DWORD type = c.machineKeyset ? 1 : 0;
  if (RegSetValueExA(container.get(), kContainerTypeValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&type),
                     sizeof type) != ERROR_SUCCESS)
    return NTE_FAIL;
  if (!c.machineKeyset) {
    container.Close();
    if (!made.Create(HKEY_CURRENT_USER, path, container)) return NTE_KEYSET_ENTRY_BAD;
  }
  RegKey userRoot;
  if (!made.Create(c.Hive(), c.SubkeyPath(kUserRootKeySubkey), userRoot) ||
      RegSetValueExA(userRoot.get(), kUserRootPublicValue, 0, REG_BINARY, publicInfo, publicSize) != ERROR_SUCCESS ||
      RegSetValueExA(userRoot.get(), kUserRootUuidValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&keyUuid),
                     sizeof keyUuid) != ERROR_SUCCESS)
    return NTE_FAIL;
  if (userRoot.Close() != ERROR_SUCCESS || container.Close() != ERROR_SUCCESS) return NTE_KEYSET_ENTRY_BAD;
  if (Tspi_Context_RegisterKey(c.tspiContext, c.userRootKey, kStorageUser, keyUuid, kStorageSystem, kSmkUuid) != 0)
    return NTE_FAIL;
  return 0;
}

// Whether a container of the context's name is in the registry: either hive, as the machine key
// of a name holds its "Container Type" whichever kind it is.
bool ContainerExists(const ProvContext& c) {
  RegKey existing;
  return RegOpenKeyExA(c.Hive(), c.ContainerPath().c_str(), 0, KEY_READ, existing.put()) == ERROR_SUCCESS ||
         RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.ContainerPath().c_str(), 0, KEY_READ, existing.put()) == ERROR_SUCCESS;
}

// CRYPT_NEWKEYSET: a new container with a new user root key in the chip. On success the context
// is listed and `out` names it; a failure takes back, under the container mutex, exactly the
// registry keys this call made.
DWORD CreateContainer(std::unique_ptr<ProvContext>& c, ProvContext*& out) {
  if (IsContainerOpen(c->name) || ContainerExists(*c)) return NTE_EXISTS;
  if (const DWORD e = TakeMutex(*c, true)) return e;
  const HANDLE mutex = c->mutex;
  struct Release {
    HANDLE m;
    ~Release() { ReleaseMutex(m); }
  } release{mutex};
  // Another process (or thread) may have made the container while this one waited.
  if (ContainerExists(*c)) return NTE_EXISTS;

  TSM_HPOLICY wellKnown = 0;
  if (const DWORD e = ConnectTspi(*c, wellKnown)) return e;
  TSM_HKEY root = 0;
  if (Tspi_Context_CreateObject(c->tspiContext, kObjectKey, kInitUserRootKey, &root) != 0) return NTE_FAIL;
  c->userRootKey = root;
  if (Tspi_SetAttribUint32(root, 0x80, 0x200, 1) != 0 || Tspi_Policy_AssignToObject(wellKnown, root) != 0 ||
      Tspi_Key_CreateKey(root, c->storageMasterKey, 0) != 0 || Tspi_Key_LoadKey(root, c->storageMasterKey) != 0)
    return NTE_FAIL;
  c->objects.push_front(ObjectEntry{root, ObjectKind::Key, 0, std::nullopt});

  TspiBuffer publicInfo(c->tspiContext);
  if (Tspi_Key_GetPubKey(root, publicInfo.size(), publicInfo.put()) != 0) return NTE_FAIL;
  if (publicInfo.length() == 0 || publicInfo.length() > kPublicInfoCapacity) return NTE_FAIL;
  c->rootPublicInfo.assign(publicInfo.data(), publicInfo.data() + publicInfo.length());
  NewContainerKeys made;
  if (const DWORD e = WriteNewContainer(*c, publicInfo.data(), publicInfo.length(), made)) {
    made.Undo();
    return e;
  }
  out = c.get();
  AddContextToList(c.release());  // from here the record belongs to the list
  return 0;
}

// The public information of the container's user root key, as an opening reads it.
DWORD ReadRootPublicInfo(const ProvContext& c, BYTE (&publicInfo)[kPublicInfoCapacity], DWORD& publicSize) {
  RegKey container, userRoot;
  if (RegOpenKeyExA(c.Hive(), c.ContainerPath().c_str(), 0, KEY_READ, container.put()) != ERROR_SUCCESS ||
      RegOpenKeyExA(container.get(), kUserRootKeySubkey + 1, 0, KEY_READ, userRoot.put()) != ERROR_SUCCESS)
    return NTE_KEYSET_NOT_DEF;
  DWORD type = 0;
  publicSize = sizeof publicInfo;
  if (RegQueryValueExA(userRoot.get(), kUserRootPublicValue, nullptr, &type, publicInfo, &publicSize) !=
          ERROR_SUCCESS ||
      publicSize == 0)
    return NTE_NO_KEY;
  if (userRoot.Close() != ERROR_SUCCESS || container.Close() != ERROR_SUCCESS) return NTE_KEYSET_ENTRY_BAD;
  return 0;
}

// Opening an existing container (also for a verification context). A container rewrite by the
// backup library that did not finish (its process was killed) is put back first, under the
// container's mutex, so that the container opens as it was before that rewrite: its parts never
// name keys of two user root keys. One that cannot be put back (no write access to the hive) is
// refused. The user root key is read under the mutex: a restore that switched the container while
// this opening waited for it has changed it.
DWORD OpenContainer(std::unique_ptr<ProvContext>& c, ProvContext*& out) {
  BYTE publicInfo[kPublicInfoCapacity];
  DWORD publicSize = 0;
  if (const DWORD e = ReadRootPublicInfo(*c, publicInfo, publicSize)) return e;
  if (const DWORD e = TakeMutex(*c, false)) return e;
  struct Release {
    HANDLE m;
    ~Release() { ReleaseMutex(m); }
  } release{c->mutex};
  if (const DWORD e = PutBackUnfinishedRewrite(*c)) return e;
  if (const DWORD e = ReadRootPublicInfo(*c, publicInfo, publicSize)) return e;

  TSM_HPOLICY wellKnown = 0;
  if (const DWORD e = ConnectTspi(*c, wellKnown)) return e;
  c->rootPublicInfo.assign(publicInfo, publicInfo + publicSize);
  TSM_HKEY root = 0;
  if (Tspi_Context_GetKeyByPublicInfo(c->tspiContext, kStorageUser, kAlgorithmSm2, publicSize, publicInfo, &root) !=
      0)
    return NTE_FAIL;
  c->userRootKey = root;
  if (Tspi_Key_LoadKey(root, c->storageMasterKey) != 0 || Tspi_Policy_AssignToObject(wellKnown, root) != 0)
    return NTE_FAIL;
  c->objects.push_front(ObjectEntry{root, ObjectKind::Key, 0, std::nullopt});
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

// The registrations a container names. Both hives are read, whatever "Container Type" says and
// whether it is there: a creation, deletion or restore cut short may leave parts in either; and
// what a restore cut short recorded before it registered anything.
struct NamedRegistrations {
  std::vector<TSM_UUID> pairs;
  std::vector<TSM_UUID> roots;
};

NamedRegistrations RegisteredKeysOf(const std::string& name) {
  NamedRegistrations out;
  const std::string path = kContainerRoot + name;
  for (const HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    for (const char* subkey : {kSignatureKeySubkey, kExchangeKeySubkey}) {
      if (const auto uuid = ReadUuidValue(hive, path + subkey, kKeyUuidValue)) out.pairs.push_back(*uuid);
    }
    if (const auto root = ReadUuidValue(hive, path + kUserRootKeySubkey, kUserRootUuidValue))
      out.roots.push_back(*root);
  }
  // A restore cut short: what it registered, whether or not the container names it yet. The
  // record is in the user's part of a user container and in the machine's key of a machine
  // container (older builds wrote it there for either kind). Only the caller's own registrations
  // are removed: another user's UUIDs are not in the caller's file.
  for (const HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    for (const TSM_UUID& pending : ReadUuidList(hive, path, kPendingRestoreValue, DWORD(tcm::kMaxPendingRestoreUuids)))
      out.roots.push_back(pending);
  }
  // A rewrite cut short: the parts it replaced, which the container names again once they are put
  // back.
  for (const HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    tcm::SavedParts saved;
    if (tcm::ReadSavedParts(hive, path, saved) != tcm::SavedPartsRead::kRead) continue;
    TSM_UUID uuid;
    if (tcm::SavedUuid(saved[tcm::kSavedRootPart], kUserRootUuidValue, uuid)) out.roots.push_back(uuid);
    for (const size_t pair : {tcm::kSavedSignPart, tcm::kSavedExchangePart}) {
      if (tcm::SavedUuid(saved[pair], kKeyUuidValue, uuid)) out.pairs.push_back(uuid);
    }
  }
  return out;
}

bool UnregisterGone(TSM_HCONTEXT context, const TSM_UUID& uuid) {
  TSM_HKEY gone = 0;
  const TSM_RESULT r = Tspi_Context_UnregisterKey(context, kStorageUser, uuid, &gone);
  return r == 0 || r == tcm::TSP_E_PS_KEY_NOTFOUND;
}

// Takes a container's keys out of the user's key registration file: the pairs it names, every
// other registration below its user root key (pairs it named before, which nothing else can
// reach), then the root key. False when one of them stays (no core service now, the file locked
// or not writable): the caller keeps the container then, so that a later deletion can finish.
bool UnregisterKeys(const NamedRegistrations& keys) {
  if (keys.pairs.empty() && keys.roots.empty()) return true;
  TSM_HCONTEXT context = 0;
  if (Tspi_Context_Create(&context) != 0) return false;
  bool ok = Tspi_Context_Connect(context, nullptr) == 0;
  std::vector<TSM_UUID> order = keys.pairs;
  for (const TSM_UUID& root : keys.roots) {
    if (ok) ok = RegisteredChildren(context, root, order);
  }
  order.insert(order.end(), keys.roots.begin(), keys.roots.end());
  for (const TSM_UUID& uuid : order) {
    if (!ok) break;
    ok = UnregisterGone(context, uuid);
  }
  Tspi_Context_Close(context);
  return ok;
}

// Under the container mutex, so that a deletion and a creation of one name never interleave. The
// registrations the container names go first and its registry entries last: a deletion that is
// cut short (a killed process) or whose registrations cannot be removed now leaves the container
// in place, naming what it named, and the next deletion of the name finishes the work; no
// registration is ever left that no container names. Whatever either hive holds of the name is
// taken, also the parts a creation, deletion or restore cut short left without "Container Type".
BOOL DeleteContainer(const std::string& name, DWORD flags) {
  if (flags != CRYPT_DELETEKEYSET) return Fail(NTE_BAD_FLAGS);
  if (IsContainerOpen(name)) return Fail(ERROR_BUSY);
  HANDLE mutex = nullptr;
  if (const DWORD e = TakeNamedMutex(name, false, mutex)) {
    if (mutex) CloseHandle(mutex);
    return Fail(e);
  }
  struct Release {
    HANDLE m;
    ~Release() {
      ReleaseMutex(m);
      CloseHandle(m);
    }
  } release{mutex};
  if (!UnregisterKeys(RegisteredKeysOf(name))) return Fail(NTE_FAIL);
  if (!DeleteContainerKeys(name)) return Fail(NTE_KEYSET_NOT_DEF);
  return TRUE;
}

// Gives back one use of a record; the last one lets go of the context whatever fails on the way: a
// record kept after a failed close could never be released again and would stay for the life of
// the process (the broker forgets its handle whatever the answer). False when a close failed.
bool ReleaseUse(ProvContext* c) {
  if (!DropContextUse(c)) return true;
  const bool rootClosed = Tspi_Context_CloseObject(c->tspiContext, c->userRootKey) == 0;
  const bool smkClosed = Tspi_Context_CloseObject(c->tspiContext, c->storageMasterKey) == 0;
  {
    ContainerLock lock(c->mutex);
    c->objects.clear();
  }
  const bool removed = RemoveContextFromList(c);
  return rootClosed && smkClosed && removed;
}

BOOL Acquire(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags, VTableProvStruc* pVTable, bool own) {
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
    // use is counted; each CPReleaseContext gives one back. A context of its own is never shared.
    ProvContext* open = own ? nullptr : ShareContextByName(chosen.name, verify, machine);
    if (open) {
      // The record is handed out for the container as it is now, as a new opening would find it,
      // under its call lock as every call on it (the use counted keeps it listed).
      const ContextCall call(reinterpret_cast<HCRYPTPROV>(open));
      if (!call.get()) return Fail(NTE_FAIL);
      if (const DWORD e = FollowContainer(*open)) {
        ReleaseUse(open);
        return Fail(e);
      }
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
  record->own = own;
  // The final step's records are made before the context is listed: another thread's acquisition
  // of the container may share it from then on.
  FinishContext(*record, dwFlags, pVTable);
  ProvContext* listed = nullptr;
  const DWORD e = creating ? CreateContainer(record, listed) : OpenContainer(record, listed);
  if (e) {
    // Nothing of a failed acquisition stays: a record that joined the list leaves it again (so
    // that it is never handed out to a later acquisition of the container); a failed creation
    // took back what it wrote itself.
    Discard(record);
    if (listed) RemoveContextFromList(listed);
    return Fail(e);
  }
  *phProv = reinterpret_cast<HCRYPTPROV>(listed);
  return TRUE;
}

}  // namespace
}  // namespace cryptmod

using namespace cryptmod;

extern "C" BOOL WINAPI CPAcquireContext(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags,
                                        VTableProvStruc* pVTable) {
  return Acquire(phProv, pszContainer, dwFlags, pVTable, false);
}

// CPAcquireContext for a process that serves several clients (the broker): the context is one of
// its own, neither an open one handed out again nor handed to a later acquisition, so that nothing
// one client sets or opens reaches another and each release takes what was made through it.
extern "C" BOOL WINAPI CPAcquireOwnContext(HCRYPTPROV* phProv, LPCSTR pszContainer, DWORD dwFlags,
                                           VTableProvStruc* pVTable) {
  return Acquire(phProv, pszContainer, dwFlags, pVTable, true);
}

extern "C" BOOL WINAPI CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(NTE_BAD_UID);
  if (!ReleaseUse(c)) return Fail(NTE_FAIL);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  return TRUE;
}
