// Provider parameters: enumerations, names, the owner secret, PINs and PIN changes.
#include <rpc.h>

#include <cstring>
#include <vector>

#include "provider_context.h"

namespace cryptmod {
namespace {

constexpr DWORD kSecurityBitsLimit = 16;
// The longest secret a caller may give: an owner secret or PIN (whose length the flags claim) or
// either secret of a PIN change record. A longer claim cannot be right and is refused before a
// byte of it is read.
constexpr DWORD kMaxSecret = 256;

// ---- the algorithm enumeration --------------------------------------------------------------------
struct AlgRecord {
  ALG_ID algid;
  DWORD bits;
  const char* name;
};
constexpr AlgRecord kAlgorithms[] = {
    {kCalgSm2Sign, 256, "SM2_SIGN"},
    {kCalgSms4, 128, "SMS4"},
    {kCalgSm2Keyx, 256, "SM2_KEYX"},
    {kCalgSm3, 256, "SM3"},
};
constexpr LONG kAlgorithmCount = LONG(sizeof kAlgorithms / sizeof kAlgorithms[0]);

// Shared by every context of the process, as callers of the enumerations expect.
volatile LONG g_algPosition = 0;
volatile LONG g_containerPosition = 0;

BOOL WriteAlgRecord(LONG position, BYTE* data, DWORD* length) {
  const AlgRecord& r = kAlgorithms[position];
  const DWORD nameLength = DWORD(strlen(r.name) + 1);
  const DWORD need = 12 + nameLength;
  const DWORD capacity = *length;
  *length = need;
  if (!data || capacity < need) return Fail(ERROR_MORE_DATA);
  memcpy(data, &r.algid, 4);
  memcpy(data + 4, &r.bits, 4);
  memcpy(data + 8, &nameLength, 4);
  memcpy(data + 12, r.name, nameLength);
  return TRUE;
}

BOOL EnumAlgorithms(BYTE* data, DWORD* length, DWORD flags) {
  if (flags == CRYPT_FIRST) {
    if (!WriteAlgRecord(0, data, length)) return FALSE;
    InterlockedExchange(&g_algPosition, 1);
    return TRUE;
  }
  if (flags != 0) return Fail(NTE_BAD_FLAGS);
  const LONG position = g_algPosition;
  if (position >= kAlgorithmCount) {
    InterlockedExchange(&g_algPosition, 0);
    return Fail(ERROR_NO_MORE_ITEMS);
  }
  if (!WriteAlgRecord(position, data, length)) return FALSE;
  InterlockedIncrement(&g_algPosition);
  return TRUE;
}

BOOL EnumContainers(BYTE* data, DWORD* length, DWORD flags) {
  if (flags & ~DWORD(CRYPT_FIRST | CRYPT_MACHINE_KEYSET)) return Fail(NTE_BAD_FLAGS);
  const HKEY hive = (flags & CRYPT_MACHINE_KEYSET) ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
  RegKey root;
  if (RegOpenKeyExA(hive, kContainerRoot, 0, KEY_READ, root.put()) != ERROR_SUCCESS) return Fail(NTE_FAIL);
  const bool first = (flags & CRYPT_FIRST) != 0;
  const DWORD index = first ? 0 : DWORD(g_containerPosition);
  char name[kRegistryKeyNameChars + 1];
  DWORD n = sizeof name;
  const LONG r = RegEnumKeyExA(root.get(), index, name, &n, nullptr, nullptr, nullptr, nullptr);
  if (r != ERROR_SUCCESS) return Fail(first ? DWORD(r) : ERROR_NO_MORE_ITEMS);
  const DWORD need = n + 1;
  const DWORD capacity = *length;
  *length = need;
  // A size query (no buffer) or a short buffer reports the length and leaves the position where
  // it was, so that the caller's next call gets this name.
  if (!data) return TRUE;
  if (capacity < need) return Fail(ERROR_MORE_DATA);
  memcpy(data, name, need);
  if (first) {
    InterlockedExchange(&g_containerPosition, 1);
  } else {
    InterlockedIncrement(&g_containerPosition);
  }
  return TRUE;
}

// A fixed-size or name parameter: without a buffer only the length is set.
BOOL PutFixed(BYTE* data, DWORD* length, const void* value, DWORD size) {
  if (data && *length < size) {
    *length = size;
    return Fail(ERROR_MORE_DATA);
  }
  *length = size;
  if (data) memcpy(data, value, size);
  return TRUE;
}

BOOL GetSecurity(ProvContext& c, BYTE* data, DWORD* length, DWORD flags) {
  if (flags >= kSecurityBitsLimit) return Fail(NTE_BAD_FLAGS);
  RegKey key;
  if (RegOpenKeyExA(c.Hive(), c.ContainerPath().c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
    return Fail(NTE_KEYSET_NOT_DEF);
  DWORD size = 0;
  LONG r = RegGetKeySecurity(key.get(), flags, nullptr, &size);
  if (r != ERROR_SUCCESS && r != ERROR_INSUFFICIENT_BUFFER) return Fail(DWORD(r));
  if (!data) {
    *length = size;
    return TRUE;
  }
  if (*length < size) {
    *length = size;
    return Fail(ERROR_MORE_DATA);
  }
  r = RegGetKeySecurity(key.get(), flags, data, length);
  return r == ERROR_SUCCESS ? TRUE : Fail(DWORD(r));
}

BOOL SetSecurity(ProvContext& c, const BYTE* data, DWORD flags) {
  if (flags >= kSecurityBitsLimit) return Fail(NTE_BAD_FLAGS);
  if (!data) return Fail(NTE_BAD_DATA);
  RegKey key;
  if (RegOpenKeyExA(c.Hive(), c.ContainerPath().c_str(), 0, KEY_ALL_ACCESS, key.put()) != ERROR_SUCCESS)
    return Fail(NTE_KEYSET_NOT_DEF);
  const LONG r = RegSetKeySecurity(key.get(), flags, PSECURITY_DESCRIPTOR(const_cast<BYTE*>(data)));
  if (r != ERROR_SUCCESS) return Fail(DWORD(r));
  return key.Close() == ERROR_SUCCESS ? TRUE : Fail(NTE_FAIL);
}

BOOL SetOwnerSecret(ProvContext& c, const BYTE* data, DWORD length) {
  if (!data || length == 0) return Fail(NTE_BAD_DATA);
  if (length > kMaxSecret) return Fail(NTE_BAD_LEN);
  const SecretBytes secret(data, length);
  const TSM_HPOLICY policy = MakePolicy(c.tspiContext, kPolicyUsage, &secret);
  if (!policy) return Fail(NTE_FAIL);
  if (Tspi_Policy_AssignToObject(policy, c.tcm) != 0 || !NewObjectEntry(c, policy, ObjectKind::Policy)) {
    Tspi_Context_CloseObject(c.tspiContext, policy);
    return Fail(NTE_FAIL);
  }
  // The secret given before is replaced: its policy goes, so that a context given the owner secret
  // again and again holds one policy for it, not one per call.
  if (c.ownerPolicy && RemoveObjectEntry(c, c.ownerPolicy, ObjectKind::Policy))
    Tspi_Context_CloseObject(c.tspiContext, c.ownerPolicy);
  c.ownerPolicy = policy;
  return TRUE;
}

BOOL CachePin(ProvContext& c, DWORD param, const BYTE* data, DWORD length) {
  if (!data && length != 0) return Fail(NTE_BAD_DATA);
  if (length > kMaxSecret) return Fail(NTE_BAD_LEN);
  auto& pin = param == kPpTcmSignaturePin ? c.signaturePin : c.exchangePin;
  pin = SecretBytes(data, length);
  return TRUE;
}

// The PIN change record's two secrets. `limit` is the record's size when the caller gave it (in
// the flags), else 0: the largest record possible is then read at most.
bool ReadChangeRecord(const BYTE* data, DWORD limit, SecretBytes& oldSecret, SecretBytes& newSecret) {
  tcm::ChangeRecord r;
  const size_t available = limit ? limit : 8 + 2 * size_t(kMaxSecret);
  if (!tcm::ReadChangeRecord(data, available, kMaxSecret, r)) return false;
  oldSecret = SecretBytes(data + r.oldOffset, r.oldSize);
  newSecret = SecretBytes(data + r.newOffset, r.newSize);
  return true;
}

// Writes the UUID that the container names for a key pair of `path`.
bool WriteKeyUuid(ProvContext& c, const std::string& path, const TSM_UUID& uuid) {
  RegKey sub;
  return RegCreateKeyExA(c.Hive(), path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr,
                         sub.put(), nullptr) == ERROR_SUCCESS &&
         RegSetValueExA(sub.get(), kKeyUuidValue, 0, REG_BINARY, reinterpret_cast<const BYTE*>(&uuid), sizeof uuid) ==
             ERROR_SUCCESS &&
         sub.Close() == ERROR_SUCCESS;
}

// After the chip accepted the new secret: the key is registered under a new UUID and the
// container names that UUID; the old registration is then removed. A failure at any point puts
// back what was done before it, so that the change takes effect wholly or not at all (the chip's
// old key blob stays valid: the chip keeps no state for it).
DWORD ReregisterChangedKey(ProvContext& c, TSM_HKEY key, DWORD keySpec) {
  const std::string path = c.SubkeyPath(KeyPairSubkey(keySpec));
  const auto parent = ReadUuidValue(c.Hive(), c.SubkeyPath(kUserRootKeySubkey), kUserRootUuidValue);
  if (!parent) return NTE_NO_KEY;
  const auto old = ReadUuidValue(c.Hive(), path, kKeyUuidValue);
  if (!old) return NTE_FAIL;
  const TSM_UUID oldUuid = *old;
  UUID u;
  if (UuidCreate(&u) != RPC_S_OK) return NTE_FAIL;
  TSM_UUID newUuid;
  memcpy(&newUuid, &u, sizeof newUuid);
  if (Tspi_Context_RegisterKey(c.tspiContext, key, kStorageUser, newUuid, kStorageUser, *parent) != 0) return NTE_FAIL;
  if (!WriteKeyUuid(c, path, newUuid)) {
    UnregisterUserKey(c, newUuid);  // the container still names the old
    return NTE_FAIL;
  }
  if (UnregisterUserKey(c, oldUuid) != 0) {
    WriteKeyUuid(c, path, oldUuid);
    UnregisterUserKey(c, newUuid);
    return NTE_FAIL;
  }
  return 0;
}

// A policy that one call made for itself, closed when the call ends.
struct CallPolicy {
  ProvContext& c;
  TSM_HPOLICY handle;
  CallPolicy(const CallPolicy&) = delete;
  CallPolicy& operator=(const CallPolicy&) = delete;
  ~CallPolicy() { CloseCallObject(c, handle, ObjectKind::Policy); }
};

BOOL ChangePin(ProvContext& c, DWORD param, const BYTE* data, DWORD flags) {
  // A verification context has no key pairs to change, as CPGetUserKey says.
  if (c.verifyContext) return Fail(NTE_BAD_UID);
  const DWORD keySpec = param == kPpTcmChangeSignaturePin ? AT_SIGNATURE : AT_KEYEXCHANGE;
  SecretBytes oldSecret, newSecret;
  if (!ReadChangeRecord(data, flags, oldSecret, newSecret)) return Fail(NTE_BAD_DATA);
  // From reading the key pair the container names to caching the new PIN, under the container's
  // lock: a change in another process (or thread) waits for this one, then finds its new key.
  const ContainerChangeLock lock(c);
  if (const DWORD e = lock.error()) return Fail(e);
  const CallPolicy oldPolicy{c, MakePolicy(c.tspiContext, kPolicyUsage, &oldSecret)};
  CallPolicy newPolicy{c, MakePolicy(c.tspiContext, kPolicyUsage, &newSecret)};
  if (!oldPolicy.handle || !newPolicy.handle) return Fail(NTE_FAIL);
  CallKey key(c);
  if (const DWORD e = key.Open(keySpec)) return Fail(e == DWORD(NTE_NO_KEY) ? DWORD(NTE_NO_KEY) : DWORD(NTE_FAIL));
  if (Tspi_Policy_AssignToObject(oldPolicy.handle, key.get()) != 0 || Tspi_Key_LoadKey(key.get(), key.root()) != 0)
    return Fail(NTE_FAIL);
  const struct Unload {
    TSM_HKEY k;
    ~Unload() { Tspi_Key_UnLoadKey(k); }
  } unload{key.get()};
  if (Tspi_ChangeAuth(key.get(), key.root(), newPolicy.handle) != 0) return Fail(NTE_FAIL);
  if (const DWORD e = ReregisterChangedKey(c, key.get(), keySpec)) return Fail(e);
  (keySpec == AT_SIGNATURE ? c.signaturePin : c.exchangePin) = newSecret;
  // A key object that the caller holds as a key handle keeps its new policy, listed with it.
  if (key.held() && NewObjectEntry(c, newPolicy.handle, ObjectKind::Policy)) newPolicy.handle = 0;
  return TRUE;
}

}  // namespace
}  // namespace cryptmod

using namespace cryptmod;

extern "C" BOOL WINAPI CPSetProvParam(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(NTE_BAD_UID);
  switch (dwParam) {
    case PP_KEYSET_SEC_DESCR:
      return SetSecurity(*c, pbData, dwFlags);
    case kPpTcmOwnerAuth:
      return SetOwnerSecret(*c, pbData, dwFlags);
    case kPpTcmSignaturePin:
    case kPpTcmKeyExchangePin:
      return CachePin(*c, dwParam, pbData, dwFlags);
    case kPpTcmChangeSignaturePin:
    case kPpTcmChangeKeyExchangePin:
      return ChangePin(*c, dwParam, pbData, dwFlags);
    default:
      return Fail(NTE_BAD_TYPE);
  }
}

extern "C" BOOL WINAPI CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                                      DWORD dwFlags) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(NTE_BAD_UID);
  if (!pcbDataLen) return Fail(ERROR_INVALID_PARAMETER);
  switch (dwParam) {
    case PP_ENUMALGS:
      return EnumAlgorithms(pbData, pcbDataLen, dwFlags);
    case PP_ENUMCONTAINERS:
      return EnumContainers(pbData, pcbDataLen, dwFlags);
    case PP_KEYSET_SEC_DESCR:
      return GetSecurity(*c, pbData, pcbDataLen, dwFlags);
    default:
      break;
  }
  if (dwFlags != 0) {
    switch (dwParam) {
      case PP_IMPTYPE:
      case PP_NAME:
      case PP_VERSION:
      case PP_CONTAINER:
      case PP_UNIQUE_CONTAINER:
      case PP_PROVTYPE:
        return Fail(NTE_BAD_FLAGS);
      default:
        return Fail(NTE_BAD_TYPE);
    }
  }
  switch (dwParam) {
    case PP_IMPTYPE: {
      const DWORD v = CRYPT_IMPL_HARDWARE;
      return PutFixed(pbData, pcbDataLen, &v, sizeof v);
    }
    case PP_NAME:
      return PutFixed(pbData, pcbDataLen, kProviderName, sizeof kProviderName);
    case PP_VERSION: {
      const DWORD v = 0x100;
      return PutFixed(pbData, pcbDataLen, &v, sizeof v);
    }
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
      return PutFixed(pbData, pcbDataLen, c->name.c_str(), DWORD(c->name.size() + 1));
    case PP_PROVTYPE:
      return PutFixed(pbData, pcbDataLen, &kProviderType, sizeof kProviderType);
    default:
      return Fail(NTE_BAD_TYPE);
  }
}
