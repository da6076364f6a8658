// The process-wide list of provider contexts, each context's object list, the container mutex
// guard, and the library's load and unload.
#include "provider_context.h"

#include <algorithm>

#include "tcm/container_rewrite.h"

namespace cryptmod {

const std::array<BYTE, 32> kWellKnownSecret{};
const TSM_UUID kSmkUuid{0, 0, 0, 0, 0, {0, 0, 0, 0, 0, 1}};

namespace {

HMODULE g_module = nullptr;
CriticalSection* g_listLock = nullptr;
bool g_listReady = false;
std::vector<ProvContext*>* g_contexts = nullptr;  // newest first; owned between attach and detach

class ListLock {
 public:
  ListLock() { g_listLock->lock(); }
  ~ListLock() { g_listLock->unlock(); }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;
};

bool Listed(ProvContext* context) {
  return context && g_contexts && std::find(g_contexts->begin(), g_contexts->end(), context) != g_contexts->end();
}

void Unlink(ProvContext* context) {
  g_contexts->erase(std::remove(g_contexts->begin(), g_contexts->end(), context), g_contexts->end());
}

// Frees what the record owns besides its Tspi context (the PINs wipe themselves).
void FreeRecord(ProvContext* context) {
  if (context->mutex) CloseHandle(context->mutex);
  delete context;
}

// A call lets go of the record it held; the last holder of a record that left the list frees it.
void LetGoOfRecord(ProvContext* context) {
  bool last = false;
  {
    ListLock lock;
    --context->calls;
    last = context->retired && context->calls == 0;
  }
  if (last) FreeRecord(context);
}

}  // namespace

HMODULE GetModuleInstance() { return g_module; }

DWORD ContainerLock::error() const {
  if (held()) return 0;
  return timedOut() ? DWORD(ERROR_TIMEOUT) : DWORD(NTE_FAIL);
}

DWORD PutBackUnfinishedRewrite(const ProvContext& c) {
  return tcm::PutBackContainerParts(c.Hive(), c.ContainerPath()) == tcm::PutBack::kFailed ? DWORD(NTE_KEYSET_ENTRY_BAD)
                                                                                          : 0;
}

namespace {

bool IsEarlierRoot(const ProvContext& c, TSM_HKEY key) {
  return std::find(c.earlierRoots.begin(), c.earlierRoots.end(), key) != c.earlierRoots.end();
}

void Unlist(ProvContext& c, TSM_HOBJECT handle, ObjectKind kind) {
  const auto it = std::find_if(c.objects.begin(), c.objects.end(),
                               [&](const ObjectEntry& e) { return e.handle == handle && e.kind == kind; });
  if (it != c.objects.end()) c.objects.erase(it);
}

// A user root key the context no longer uses: out of the chip (a closed key object stays loaded
// until its Tspi context ends) and closed.
void LetGoOfRoot(ProvContext& c, TSM_HKEY root) {
  Tspi_Key_UnLoadKey(root);
  Tspi_Context_CloseObject(c.tspiContext, root);
}

bool NamesRoot(const ProvContext& c, TSM_HKEY root) {
  return std::any_of(c.objects.begin(), c.objects.end(),
                     [&](const ObjectEntry& e) { return e.kind == ObjectKind::Key && e.root == root; });
}

// The container's user root key of `publicInfo` taken up in place of the one the context uses, with
// the container mutex held: found and loaded as an opening does, with the storage master key's
// well-known-secret policy. The keys listed so far stay with the root key they were listed under,
// which stays loaded while one of them is listed.
DWORD TakeUpRoot(ProvContext& c, const std::vector<BYTE>& publicInfo) {
  std::vector<BYTE> info = publicInfo;
  TSM_HKEY root = 0;
  if (Tspi_Context_GetKeyByPublicInfo(c.tspiContext, kStorageUser, kAlgorithmSm2, UINT32(info.size()), info.data(),
                                      &root) != 0)
    return NTE_FAIL;
  // The provider hands back its own object of a registration it handed out before: a root key
  // the context used earlier (a container switched back) is loaded already.
  const TSM_HKEY old = c.userRootKey;
  if (root == old) {  // the same registration under other bytes: nothing to take up
    c.rootPublicInfo = publicInfo;
    return 0;
  }
  const bool earlier = IsEarlierRoot(c, root);
  if (!earlier) {
    CallObject found(c.tspiContext, root);
    TSM_HPOLICY wellKnown = 0;
    if (Tspi_GetPolicyObject(c.storageMasterKey, kPolicyUsage, &wellKnown) != 0 || !wellKnown ||
        Tspi_Key_LoadKey(root, c.storageMasterKey) != 0 || Tspi_Policy_AssignToObject(wellKnown, root) != 0)
      return NTE_FAIL;
    c.objects.push_front(ObjectEntry{root, ObjectKind::Key});
    found.Keep();
  } else {
    c.earlierRoots.erase(std::remove(c.earlierRoots.begin(), c.earlierRoots.end(), root), c.earlierRoots.end());
  }
  c.userRootKey = root;
  c.rootPublicInfo = publicInfo;
  if (NamesRoot(c, old)) {
    c.earlierRoots.push_back(old);
  } else {
    Unlist(c, old, ObjectKind::Key);
    LetGoOfRoot(c, old);
  }
  return 0;
}

// Whether the container may have changed since the context last followed it; `changes` receives
// the registry's change count, read before the look that follows, so that a change during that
// look moves the count on and the next use looks again.
bool MayHaveChanged(const ProvContext& c, uint64_t& changes) {
  changes = RegistryChanges(c.Hive());
  return !changes || changes != c.followedAt;
}

// With the container mutex held: an unfinished rewrite put back, then the user root key the
// container names taken up when it is not the one the context uses. A container without one (it
// was deleted meanwhile) leaves the context as it is: its calls fail as they would.
DWORD FollowHeld(ProvContext& c, uint64_t changes) {
  if (const DWORD e = PutBackUnfinishedRewrite(c)) return e;
  const auto named =
      ReadBinaryValue(c.Hive(), c.SubkeyPath(kUserRootKeySubkey), kUserRootPublicValue, kPublicInfoCapacity);
  if (named && *named != c.rootPublicInfo) {
    if (const DWORD e = TakeUpRoot(c, *named)) return e;
  }
  c.followedAt = changes;
  return 0;
}

}  // namespace

DWORD FollowContainer(ProvContext& c) {
  uint64_t changes = 0;
  if (!MayHaveChanged(c, changes)) return 0;
  const ContainerLock lock(c.mutex);
  if (const DWORD e = lock.error()) return e;
  return FollowHeld(c, changes);
}

DWORD FollowHeldContainer(ProvContext& c) {
  uint64_t changes = 0;
  return MayHaveChanged(c, changes) ? FollowHeld(c, changes) : 0;
}

ContainerChangeLock::ContainerChangeLock(ProvContext& c) : ContainerLock(c.mutex) {
  if (held()) followed_ = FollowHeldContainer(c);
}

DWORD ContainerChangeLock::error() const {
  if (const DWORD e = ContainerLock::error()) return e;
  return followed_;
}

bool SameContainerName(const std::string& a, const std::string& b) {
  return tcm::FoldedContainerName(a) == tcm::FoldedContainerName(b);
}

void InitContextList() {
  g_listLock = new CriticalSection();
  g_contexts = new std::vector<ProvContext*>();
  g_listReady = true;
}

void TeardownContextList(bool processEnding) {
  if (!g_listReady) return;
  if (processEnding) {
    // The process is ending: other threads are gone and COM may be torn down already. No Tspi or
    // COM call is safe now, and the system takes back the memory and handles itself.
    return;
  }
  {
    ListLock lock;
    for (ProvContext* context : *g_contexts) {
      Tspi_Context_Close(context->tspiContext);  // unlinked and freed even when the close fails
      FreeRecord(context);
    }
    g_contexts->clear();
  }
  delete g_contexts;
  g_contexts = nullptr;
  g_listReady = false;
  delete g_listLock;
  g_listLock = nullptr;
}

ContextCall::ContextCall(HCRYPTPROV handle) {
  if (!handle || !g_listReady) return;
  auto* context = reinterpret_cast<ProvContext*>(handle);
  {
    ListLock lock;
    if (!Listed(context)) return;
    ++context->calls;  // from here the record outlives this call
  }
  context->callLock.lock();
  // A release that ended while this call waited (it retires the record under the call lock).
  if (context->retired) {
    context->callLock.unlock();
    LetGoOfRecord(context);
    return;
  }
  c_ = context;
}

ContextCall::~ContextCall() {
  if (!c_) return;
  c_->callLock.unlock();
  LetGoOfRecord(c_);
}

bool AddContextToList(ProvContext* context) {
  if (!context) return false;
  ListLock lock;
  g_contexts->insert(g_contexts->begin(), context);
  return true;
}

ProvContext* ShareContextByName(const std::string& name, bool verifyContext, bool machineKeyset) {
  ListLock lock;
  for (ProvContext* c : *g_contexts) {
    if (c->uses > 0 && !c->own && c->name == name && c->verifyContext == verifyContext &&
        c->machineKeyset == machineKeyset) {
      ++c->uses;
      return c;
    }
  }
  return nullptr;
}

bool IsContainerOpen(const std::string& name) {
  ListLock lock;
  return std::any_of(g_contexts->begin(), g_contexts->end(),
                     [&](ProvContext* c) { return SameContainerName(c->name, name); });
}

bool DropContextUse(ProvContext* context) {
  ListLock lock;
  if (context->uses > 0) --context->uses;
  return context->uses == 0;
}

bool RemoveContextFromList(ProvContext* context) {
  // Under the call lock (the caller's own call already holds it when it releases the context): a
  // call waiting for the lock finds the record retired and refuses the handle.
  context->callLock.lock();
  bool listed = false;
  {
    ListLock lock;
    listed = Listed(context);
    if (listed) {
      Unlink(context);
      context->retired = true;
      ++context->calls;  // held until its Tspi context is closed
    }
  }
  // The Tspi context is closed outside the list's lock: other contexts' calls go on meanwhile.
  const bool closed = listed && Tspi_Context_Close(context->tspiContext) == 0;
  context->callLock.unlock();
  if (listed) LetGoOfRecord(context);
  return closed;
}

bool HeldObjects::Add(TSM_HOBJECT handle, ObjectKind kind, DWORD permissions, std::optional<Sms4Iv> iv,
                      TSM_HKEY root) {
  if (!held()) return false;
  ObjectEntry entry{handle, kind, permissions, iv};
  entry.root = root;
  c_.objects.push_front(std::move(entry));
  return true;
}

ObjectEntry* HeldObjects::Find(TSM_HOBJECT handle, ObjectKind kind) {
  if (!held()) return nullptr;
  for (ObjectEntry& e : c_.objects) {
    if (e.handle == handle && e.kind == kind) return &e;
  }
  return nullptr;
}

size_t HeldObjects::Count(TSM_HOBJECT handle, ObjectKind kind) const {
  if (!held()) return 0;
  return size_t(std::count_if(c_.objects.begin(), c_.objects.end(),
                              [&](const ObjectEntry& e) { return e.handle == handle && e.kind == kind; }));
}

bool HeldObjects::Remove(TSM_HOBJECT handle, ObjectKind kind) {
  if (!held()) return false;
  for (auto it = c_.objects.begin(); it != c_.objects.end(); ++it) {
    if (it->handle == handle && it->kind == kind) {
      const TSM_HKEY root = it->root;
      c_.objects.erase(it);
      if (kind == ObjectKind::Key) DropIfUnused(root);
      return true;
    }
  }
  return false;
}

void HeldObjects::DropIfUnused(TSM_HKEY root) {
  if (!root || !IsEarlierRoot(c_, root) || NamesRoot(c_, root)) return;
  c_.earlierRoots.erase(std::remove(c_.earlierRoots.begin(), c_.earlierRoots.end(), root), c_.earlierRoots.end());
  Unlist(c_, root, ObjectKind::Key);
  LetGoOfRoot(c_, root);
}

bool HeldObjects::AddAll(std::initializer_list<Listing> listings) {
  size_t added = 0;
  for (const Listing& l : listings) {
    if (l.handle && !Add(l.handle, l.kind, 0, l.iv, l.root)) break;
    ++added;
  }
  if (added == listings.size()) return true;
  for (auto l = listings.begin(); l != listings.begin() + added; ++l) {
    if (l->handle) Remove(l->handle, l->kind);
  }
  return false;
}

void HeldObjects::RemoveAll(std::initializer_list<Listing> listings) {
  for (const Listing& l : listings) {
    if (l.handle) Remove(l.handle, l.kind);
  }
}

bool NewObjectEntry(ProvContext& context, TSM_HOBJECT handle, ObjectKind kind, DWORD permissions,
                    std::optional<Sms4Iv> iv, TSM_HKEY root) {
  return HeldObjects(context).Add(handle, kind, permissions, iv, root);
}

std::optional<ObjectEntry> FindObjectEntry(ProvContext& context, TSM_HOBJECT handle, ObjectKind kind) {
  HeldObjects objects(context);
  if (const ObjectEntry* e = objects.Find(handle, kind)) return *e;
  return std::nullopt;
}

bool RemoveObjectEntry(ProvContext& context, TSM_HOBJECT handle, ObjectKind kind) {
  return HeldObjects(context).Remove(handle, kind);
}

bool UpdateObjectEntry(ProvContext& context, TSM_HOBJECT handle, ObjectKind kind,
                       const std::function<void(ObjectEntry&)>& change) {
  HeldObjects objects(context);
  ObjectEntry* e = objects.Find(handle, kind);
  if (!e) return false;
  change(*e);
  return true;
}

TSM_HPOLICY MakePolicy(TSM_HCONTEXT context, UINT32 initFlags, const SecretBytes* secret) {
  TSM_HPOLICY policy = 0;
  if (Tspi_Context_CreateObject(context, kObjectPolicy, initFlags, &policy) != 0) return 0;
  TSM_RESULT r;
  if (secret) {
    SecretBytes copy = *secret;
    r = Tspi_Policy_SetSecret(policy, kSecretModePlain, copy.size(), copy.data());
  } else {
    std::array<BYTE, 32> wellKnown = kWellKnownSecret;
    r = Tspi_Policy_SetSecret(policy, kSecretModeWellKnown, UINT32(wellKnown.size()), wellKnown.data());
  }
  if (r != 0) {
    Tspi_Context_CloseObject(context, policy);
    return 0;
  }
  return policy;
}

namespace {

// Deletes `path` with its subkeys (they have no subkeys of their own). A key that is not there
// counts as deleted; `found` is set when it was there.
bool DeleteKeyWithSubkeys(HKEY parent, const std::string& path, bool& found) {
  RegKey key;
  const LONG opened = RegOpenKeyExA(parent, path.c_str(), 0, KEY_ALL_ACCESS, key.put());
  if (opened == ERROR_FILE_NOT_FOUND) return true;
  if (opened != ERROR_SUCCESS) return false;
  found = true;
  for (;;) {
    char sub[256];
    DWORD n = sizeof sub;
    const LONG r = RegEnumKeyExA(key.get(), 0, sub, &n, nullptr, nullptr, nullptr, nullptr);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || RegDeleteKeyA(key.get(), sub) != ERROR_SUCCESS) return false;
  }
  key.Close();
  return RegDeleteKeyA(parent, path.c_str()) == ERROR_SUCCESS;
}

}  // namespace

bool DeleteContainerKeys(const std::string& name) {
  // Both hives whatever "Container Type" says, and whether it is there at all: a creation,
  // deletion or restore that a killed process cut short leaves parts of a container in either.
  // The machine's key goes last, so that the name stays taken until nothing else of it is left.
  const std::string path = kContainerRoot + name;
  bool found = false;
  for (const HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    if (!DeleteKeyWithSubkeys(hive, path, found)) return false;
  }
  return found;
}

}  // namespace cryptmod

using namespace cryptmod;

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      g_module = instance;
      DisableThreadLibraryCalls(instance);
      InitContextList();
      break;
    case DLL_PROCESS_DETACH:
      // A non-null `reserved` means the process is ending rather than the library being freed.
      TeardownContextList(reserved != nullptr);
      break;
    default:
      break;
  }
  return TRUE;
}
