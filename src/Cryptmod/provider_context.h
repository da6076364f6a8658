// Cryptmod's shared ground: the provider context a provider handle names, the process-wide list
// of contexts, each context's list of provider objects, the container mutex, the registry tree
// of key containers, and the small RAII helpers every entry point uses (registry keys, provider
// buffers, secrets). Everything here is private to the library.
#pragma once

#include <windows.h>
#include <wincrypt.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "provcall/tspi.h"
#include "tcm/container_name.h"
#include "tcm/critical_section.h"
#include "tcm/provider_params.h"
#include "tcm/provider_table.h"

namespace cryptmod {

// ---- names and numbers the provider is known by ------------------------------------------------
constexpr char kProviderName[] = "Corvane TCM CSP V1.1";
constexpr DWORD kProviderType = 500;

constexpr ALG_ID kCalgSm2Sign = 0x8000200D;
constexpr ALG_ID kCalgSm2Keyx = 0x8000A00D;
constexpr ALG_ID kCalgSms4 = 0x8000660C;
constexpr ALG_ID kCalgSm3 = 0x8000800B;

using tcm::kPpTcmChangeKeyExchangePin;
using tcm::kPpTcmChangeSignaturePin;
using tcm::kPpTcmKeyExchangePin;
using tcm::kPpTcmOwnerAuth;
using tcm::kPpTcmSignaturePin;

// ---- registry tree of key containers -------------------------------------------------------------
// root + container name is the container key; the three subkeys hang below it.
constexpr char kContainerRoot[] = "SOFTWARE\\Cryptmod\\Corvane CSP Containers\\";
constexpr char kUserRootKeySubkey[] = "\\UserRootKey";
constexpr char kSignatureKeySubkey[] = "\\KeyUsedForSign";
constexpr char kExchangeKeySubkey[] = "\\KeyUsedForKeyExchange";
constexpr char kContainerTypeValue[] = "Container Type";
constexpr char kUserRootPublicValue[] = "User root key public info";
constexpr char kUserRootUuidValue[] = "User root key uuid";
constexpr char kKeyPublicValue[] = "public key info";
constexpr char kKeyUuidValue[] = "key uuid";
constexpr DWORD kPublicInfoCapacity = 128;  // registry buffers for public-key blobs
using tcm::kPendingRestoreValue;

// Container names: longer names are cut to kContainerNameChars; names with a path separator are
// refused (one rule with the backup library's restore).
using tcm::kContainerNameChars;
using tcm::kRegistryKeyNameChars;

// ---- service provider numbers ---------------------------------------------------------------------
constexpr UINT32 kObjectPolicy = 1, kObjectEncData = 3, kObjectHash = 5, kObjectKey = 10;
constexpr UINT32 kPolicyUsage = 1, kPolicyMigration = 2;
constexpr UINT32 kInitSmk = 0x04000000, kInitUserRootKey = 0x820;
constexpr UINT32 kStorageUser = 1, kStorageSystem = 2;
constexpr UINT32 kAlgorithmSm2 = 11, kAlgorithmSms4 = 12;
constexpr UINT32 kSecretModeWellKnown = 0x1000;  // the bytes are the authorisation value
constexpr UINT32 kSecretModePlain = 0x1800;      // the provider derives the value from the bytes
// The secret of the storage master key, the user root keys and every key without a PIN.
extern const std::array<BYTE, 32> kWellKnownSecret;
// The storage master key's registration in system storage, 00000000-0000-0000-0000-000000000001.
extern const TSM_UUID kSmkUuid;

// ---- small RAII helpers ---------------------------------------------------------------------------
// Sets the thread's last error and returns FALSE: the failure path of every entry point.
inline BOOL Fail(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// A byte string holding a secret: wiped whenever it is replaced or freed.
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const BYTE* data, size_t size) : bytes_(data, data + size) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      Wipe();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  ~SecretBytes() { Wipe(); }
  BYTE* data() { return bytes_.data(); }
  const BYTE* data() const { return bytes_.data(); }
  UINT32 size() const { return static_cast<UINT32>(bytes_.size()); }
  bool empty() const { return bytes_.empty(); }

 private:
  void Wipe() {
    if (!bytes_.empty()) SecureZeroMemory(bytes_.data(), bytes_.size());
    bytes_.clear();
  }
  std::vector<BYTE> bytes_;
};

// An open registry key, closed when it goes.
class RegKey {
 public:
  RegKey() = default;
  explicit RegKey(HKEY key) : key_(key) {}
  RegKey(const RegKey&) = delete;
  RegKey& operator=(const RegKey&) = delete;
  RegKey(RegKey&& other) noexcept : key_(other.key_) { other.key_ = nullptr; }
  ~RegKey() { Close(); }
  HKEY get() const { return key_; }
  HKEY* put() {
    Close();
    return &key_;
  }
  explicit operator bool() const { return key_ != nullptr; }
  // Closes the key now; the registry's result (ERROR_SUCCESS for a key that was not open).
  LONG Close() {
    const LONG r = key_ ? RegCloseKey(key_) : ERROR_SUCCESS;
    key_ = nullptr;
    return r;
  }

 private:
  HKEY key_ = nullptr;
};

// A buffer that the service provider handed out, given back with Tspi_Context_FreeMemory.
class TspiBuffer {
 public:
  explicit TspiBuffer(TSM_HCONTEXT context) : context_(context) {}
  TspiBuffer(const TspiBuffer&) = delete;
  TspiBuffer& operator=(const TspiBuffer&) = delete;
  ~TspiBuffer() { Free(); }
  UINT32* size() { return &size_; }
  BYTE** put() {
    Free();
    return &data_;
  }
  const BYTE* data() const { return data_; }
  BYTE* data() { return data_; }
  UINT32 length() const { return data_ ? size_ : 0; }
  // Gives the buffer back now; the provider's result (0 when there was none).
  TSM_RESULT Free() {
    TSM_RESULT r = 0;
    if (data_) r = Tspi_Context_FreeMemory(context_, data_);
    data_ = nullptr;
    size_ = 0;
    return r;
  }

 private:
  TSM_HCONTEXT context_;
  BYTE* data_ = nullptr;
  UINT32 size_ = 0;
};

// An object that one call makes in the Tspi context: closed when the call ends, whatever it gives,
// unless the call hands it on (Keep).
class CallObject {
 public:
  explicit CallObject(TSM_HCONTEXT context, TSM_HOBJECT handle = 0) : context_(context), handle_(handle) {}
  CallObject(const CallObject&) = delete;
  CallObject& operator=(const CallObject&) = delete;
  ~CallObject() {
    if (handle_) Tspi_Context_CloseObject(context_, handle_);
  }
  TSM_HOBJECT* put() { return &handle_; }
  TSM_HOBJECT get() const { return handle_; }
  TSM_HOBJECT Keep() {
    const TSM_HOBJECT h = handle_;
    handle_ = 0;
    return h;
  }

 private:
  TSM_HCONTEXT context_;
  TSM_HOBJECT handle_;
};

// ---- provider objects of a context --------------------------------------------------------------
enum class ObjectKind : DWORD { Key = 0, Hash = 1, Policy = 2 };

constexpr DWORD kPermissionsMade = 0x1B;  // encrypt, decrypt, read, write: generated and derived keys
using Sms4Iv = std::array<BYTE, 16>;

// One object a context hands out or keeps. HCRYPTKEY and HCRYPTHASH values are the Tspi handles.
struct ObjectEntry {
  ObjectEntry() = default;
  ObjectEntry(TSM_HOBJECT h, ObjectKind k, DWORD p = 0, std::optional<Sms4Iv> startIv = std::nullopt)
      : handle(h), kind(k), permissions(p), iv(startIv) {}

  TSM_HOBJECT handle = 0;
  ObjectKind kind = ObjectKind::Key;
  DWORD permissions = 0;
  std::optional<Sms4Iv> iv;  // SMS4 keys only: the IV a message starts from (KP_IV)
  // The user root key the key loads under: the one that wrapped it or below which the container
  // named it, taken when the key was made, imported or found, with the container mutex held (under
  // which a restore switches the container) or with the context's user root key at the wrapping.
  // It stays loaded while a listed key names it (see earlierRoots). 0 for the context's own keys
  // (the storage master key and user root keys).
  TSM_HKEY root = 0;
  // SMS4 keys in the middle of a message: the chaining value left by the last non-final
  // CPEncrypt or CPDecrypt, where the next call goes on; cleared by a final call and by KP_IV.
  std::optional<Sms4Iv> chain;
};

using tcm::kContainerLockWaitMs;

// The container mutex held for the guard's life. A wait that fails leaves `held()` false and the
// caller refuses the change: `error()` is then ERROR_TIMEOUT when the bound passed, else NTE_FAIL.
class ContainerLock : public tcm::ContainerMutexHold {
 public:
  using ContainerMutexHold::ContainerMutexHold;
  DWORD error() const;
};

// Creates (or opens) the mutex of a container name, unowned. Container names are registry key
// names, which the registry compares without regard to case: the mutex is named by the name with
// its case folded, so that every spelling of one container takes one lock.
using tcm::CreateContainerMutex;
// Whether two container names name the same registry key (compared as the registry does).
bool SameContainerName(const std::string& a, const std::string& b);

// ---- the provider context -------------------------------------------------------------------------
// A lock of the process's own (re-entrant).
using tcm::CriticalSection;

// One per successful acquisition (shared by later acquisitions of the same container in this
// process, see `uses`, unless it is a context of its own); the HCRYPTPROV is its address.
struct ProvContext {
  std::string name;
  DWORD flags = 0;
  bool verifyContext = false;
  TSM_HCONTEXT tspiContext = 0;
  TSM_HTCM tcm = 0;
  TSM_HKEY storageMasterKey = 0;
  HANDLE mutex = nullptr;
  // The user root key the context uses, loaded in the chip: the one the container named when the
  // context last looked (FollowContainer), found by `rootPublicInfo`. Changed under the call lock
  // and the container mutex.
  std::atomic<TSM_HKEY> userRootKey{0};
  std::vector<BYTE> rootPublicInfo;  // under the container mutex
  // User root keys the context used before a restore switched the container, still loaded for
  // the keys listed under them (ObjectEntry::root); under the container mutex.
  std::vector<TSM_HKEY> earlierRoots;
  // The registry's change count (RegistryChanges) when the context last found the container as it
  // uses it; 0 before it looked.
  std::atomic<uint64_t> followedAt{0};
  std::list<ObjectEntry> objects;  // under the container mutex
  DWORD providerType = 0;
  bool silent = false;
  bool machineKeyset = false;
  HWND window = nullptr;
  std::optional<SecretBytes> signaturePin;  // cached usage secrets, set by provider parameters
  std::optional<SecretBytes> exchangePin;
  TSM_HPOLICY ownerPolicy = 0;  // the policy of the owner secret last set on the context's TCM object
  unsigned uses = 1;  // acquisitions that handed this record out and were not released yet
  // A context of its own (the broker's, one per client acquisition): never handed to a later
  // acquisition, so that what one client sets or opens in it (PINs, owner secret, keys, hashes)
  // reaches no other, and its release takes every object made through it.
  bool own = false;
  // The lock of the context's calls within the process: every entry point runs its whole call on
  // the context under it (ContextCall), so that the calls of threads sharing one context (one
  // HCRYPTPROV, or one acquisition per thread, which shares the process's one context of the
  // container) follow one another through the context's Tspi context and the objects in it, which
  // the service provider does not guard. It is taken before the container mutex, and never waited
  // for with the container mutex or the context list's lock held.
  CriticalSection callLock;
  // Under the context list's lock: the entry point calls that hold the record (running or waiting
  // for its call lock), and whether its last use was released (it is out of the list then, and
  // freed when the last call that holds it ends).
  unsigned calls = 0;
  bool retired = false;

  HKEY Hive() const { return machineKeyset ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }
  // root + name, and root + name + a subkey.
  std::string ContainerPath() const { return kContainerRoot + name; }
  std::string SubkeyPath(const char* subkey) const { return ContainerPath() + subkey; }
};

// A rewrite of the container that the backup library did not finish (its process was killed),
// put back as its saved parts hold it, with the container's mutex held: 0 when there was none or it
// is put back (a saved value that does not read is left alone: the container is used as it is);
// NTE_KEYSET_ENTRY_BAD when it cannot be written back (no write access to the hive), since the
// container's parts may then name keys of two user root keys.
DWORD PutBackUnfinishedRewrite(const ProvContext& c);

// At each use of the container (a key pair opened, a signature, a decryption, an export, another
// acquisition of the record): the context uses the container as it is now. An unfinished rewrite
// is put back first, as an opening does, and when a restore has switched the container to another
// user root key, the context takes that one up (found and loaded as an opening does); keys listed
// before keep loading under the root key they were made under. Cheap while the registry reports
// no change since the context last looked. 0, or ContainerLock's error, the put-back's, or
// NTE_FAIL when the container's user root key cannot be loaded (the context is then unchanged).
DWORD FollowContainer(ProvContext& c);
// The same with the container mutex held by the caller already.
DWORD FollowHeldContainer(ProvContext& c);

// The container mutex held for a change of the container's key pairs (a generation, an import, a
// PIN change), with the context following the container first (FollowContainer: an unfinished
// rewrite put back, the user root key the container names taken up), so that the change is made
// to the container as it opens, under the user root key it names, and no later opening undoes it.
// error(): as ContainerLock's, or FollowContainer's.
class ContainerChangeLock : public ContainerLock {
 public:
  explicit ContainerChangeLock(ProvContext& c);
  DWORD error() const;

 private:
  DWORD followed_ = 0;
};

// The user root key a listed key loads under (its own; the context's for one that names none).
inline TSM_HKEY KeyParent(const ProvContext& c, const ObjectEntry& key) {
  return key.root ? key.root : TSM_HKEY(c.userRootKey);
}

// The process-wide list (its lock is set up and torn down by DllMain).
void InitContextList();
void TeardownContextList(bool processEnding);
bool AddContextToList(ProvContext* context);

// One entry point's call on the context a provider handle names (IsValidContext), with the
// context's call lock held for the guard's life: the record stays valid until the guard goes,
// also when another thread releases the context meanwhile. get() is null when the handle names no
// context, or named one whose release ended while this call waited for its lock (NTE_BAD_UID).
class ContextCall {
 public:
  explicit ContextCall(HCRYPTPROV handle);
  ~ContextCall();
  ContextCall(const ContextCall&) = delete;
  ContextCall& operator=(const ContextCall&) = delete;
  ProvContext* get() const { return c_; }

 private:
  ProvContext* c_ = nullptr;
};

// An open context of the container that is not a context of its own, with the same verification
// and hive choices, with one more use counted in the same step under the list lock, or null; a
// context whose last use was dropped (it is being released) is never handed out again.
ProvContext* ShareContextByName(const std::string& name, bool verifyContext, bool machineKeyset);
// Any open context of the container (for creation and deletion, which refuse open containers).
bool IsContainerOpen(const std::string& name);
// Takes the record out of the list (no call finds it any more) and closes its Tspi context; the
// record itself is freed once no call holds it (at once when none does). False when the record was
// not listed or the close failed (it goes all the same: nothing could use it again).
bool RemoveContextFromList(ProvContext* context);
// Drops one use; true when that was the last one (the caller then releases the context).
bool DropContextUse(ProvContext* context);

// A context's object list with the container mutex held for the guard's life, for a call that
// does several list steps in a row: one wait and one release of the mutex (each a round trip to
// the system) instead of one per step. When the wait failed (`held()` false) every step finds
// nothing and changes nothing.
class HeldObjects {
 public:
  explicit HeldObjects(ProvContext& context) : lock_(context.mutex), c_(context) {}
  bool held() const { return lock_.held(); }
  DWORD error() const { return lock_.error(); }
  // A key is listed with the user root key it loads under (ObjectEntry::root).
  bool Add(TSM_HOBJECT handle, ObjectKind kind, DWORD permissions = 0, std::optional<Sms4Iv> iv = std::nullopt,
           TSM_HKEY root = 0);
  // The first entry of the object of that kind, or null.
  ObjectEntry* Find(TSM_HOBJECT handle, ObjectKind kind);
  size_t Count(TSM_HOBJECT handle, ObjectKind kind) const;
  // Drops the first entry of the object of that kind; false when there is none. A key's entry that
  // goes takes with it an earlier user root key (one a restore's switch left) that no listed key
  // loads under any more: unloaded and closed.
  bool Remove(TSM_HOBJECT handle, ObjectKind kind);
  // Objects listed together: every one (a null handle is skipped) or, when one cannot be, none.
  struct Listing {
    TSM_HOBJECT handle;
    ObjectKind kind;
    std::optional<Sms4Iv> iv = std::nullopt;
    TSM_HKEY root = 0;
  };
  bool AddAll(std::initializer_list<Listing> listings);
  void RemoveAll(std::initializer_list<Listing> listings);

 private:
  void DropIfUnused(TSM_HKEY root);

  ContainerLock lock_;
  ProvContext& c_;
};

// Object list, each under the container mutex. Lookups copy the entry out.
bool NewObjectEntry(ProvContext& context, TSM_HOBJECT handle, ObjectKind kind, DWORD permissions = 0,
                    std::optional<Sms4Iv> iv = std::nullopt, TSM_HKEY root = 0);
std::optional<ObjectEntry> FindObjectEntry(ProvContext& context, TSM_HOBJECT handle, ObjectKind kind);
bool RemoveObjectEntry(ProvContext& context, TSM_HOBJECT handle, ObjectKind kind);
// Runs `change` on the entry under the mutex; false when there is none (or the mutex failed).
bool UpdateObjectEntry(ProvContext& context, TSM_HOBJECT handle, ObjectKind kind,
                       const std::function<void(ObjectEntry&)>& change);

// Deletes whatever the registry holds under a container name, in both hives, the user's key first
// and the machine's (with "Container Type") last; false when neither hive had anything of the name
// or a key could not be deleted.
bool DeleteContainerKeys(const std::string& name);

// A usage policy (type 1) holding `secret` in plain mode, or the well-known secret when there is
// none; 0 on failure.
TSM_HPOLICY MakePolicy(TSM_HCONTEXT context, UINT32 initFlags, const SecretBytes* secret);

HMODULE GetModuleInstance();

// What the object list said of a key pair that OpenUserKey listed, read under the same hold of the
// container mutex as the listing.
struct UserKeyListing {
  TSM_HKEY root = 0;         // the user root key the key was listed under
  TSM_HPOLICY previous = 0;  // a key object the context listed already: the usage policy it had before
  size_t keyEntries = 0;     // the entries naming the key object, its new one included
  bool policyRead = false;   // the key's usage policy could be read once the new one was assigned
  TSM_HPOLICY policy = 0;    // that policy, when the context lists it
};

// The container's signature (AT_SIGNATURE) or exchange (AT_KEYEXCHANGE) key pair, found by its
// registered public-key information, with its usage policy (the cached PIN or the well-known
// secret); both listed in the context. The context follows the container, and the pair is read,
// found and listed, in one hold of the container mutex: a restore's switch of the container (made
// under the same mutex) never falls in between, so the key is listed with the user root key the
// container names it below. 0, or the CryptoAPI error (CPGetUserKey's codes, and
// FollowContainer's). `listing` (if given) receives what the list says of the key.
DWORD OpenUserKey(ProvContext& context, DWORD keySpec, TSM_HKEY& key, UserKeyListing* listing = nullptr);
// The cached PIN of a key pair kind (AT_SIGNATURE or AT_KEYEXCHANGE), or null.
const SecretBytes* CachedPin(const ProvContext& context, DWORD keySpec);
// The registry subkey of that kind's key pair, or null for any other value.
const char* KeyPairSubkey(DWORD keySpec);
// Takes a registration out of the user's file; one that is not there counts as gone (0, else
// NTE_FAIL). The key object the provider hands back is closed unless the caller holds it as a key
// handle.
DWORD UnregisterUserKey(ProvContext& context, const TSM_UUID& uuid);
// Closes an object and drops its entry of that kind (if any); nothing for a null handle.
void CloseCallObject(ProvContext& context, TSM_HOBJECT object, ObjectKind kind);

// A key pair that one call opens for its own use (a signature, a PIN change): the key object and
// its usage policy are closed, and leave the object list, when the call ends, so that a context
// that lives long does not grow with every call.
class CallKey {
 public:
  explicit CallKey(ProvContext& context) : c_(context) {}
  CallKey(const CallKey&) = delete;
  CallKey& operator=(const CallKey&) = delete;
  ~CallKey();
  // OpenUserKey for AT_SIGNATURE or AT_KEYEXCHANGE; 0 or its CryptoAPI error.
  DWORD Open(DWORD keySpec);
  TSM_HKEY get() const { return key_; }
  // The user root key it loads under.
  TSM_HKEY root() const { return root_; }
  // Whether the caller holds the same key object as a key handle (it is then left open).
  bool held() const { return held_; }

 private:
  ProvContext& c_;
  TSM_HKEY key_ = 0;
  TSM_HKEY root_ = 0;
  TSM_HPOLICY policy_ = 0;
  TSM_HPOLICY previous_ = 0;  // the policy a key object the caller holds had before the call
  bool held_ = false;         // the caller holds the same key object: it is not closed
};

// Appends the user registrations whose parent is the user registration `parent`, in the file's
// order; false when the file cannot be read.
bool RegisteredChildren(TSM_HCONTEXT context, const TSM_UUID& parent, std::vector<TSM_UUID>& children);
// Reads a 16-byte UUID value; nullopt when it is missing or of another size.
std::optional<TSM_UUID> ReadUuidValue(HKEY hive, const std::string& path, const char* value);
// Reads a value of whole 16-byte UUIDs, `count` at most; none when it is missing or not that.
std::vector<TSM_UUID> ReadUuidList(HKEY hive, const std::string& path, const char* value, DWORD count);
// Reads a REG_BINARY value of `size` bytes at most; the bytes read, or nullopt. Values are kept
// between calls until the next change in the registry (registry_values.cpp).
std::optional<std::vector<BYTE>> ReadBinaryValue(HKEY hive, const std::string& path, const char* value,
                                                  DWORD capacity);
// A count that moves on whenever the hive's software tree (the container tree with it) may have
// changed, by any process, since the count was last read: equal counts mean no change in between.
// 0 when changes cannot be watched (every read may differ then).
uint64_t RegistryChanges(HKEY hive);

}  // namespace cryptmod
