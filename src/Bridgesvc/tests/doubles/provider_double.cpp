// Test double of the provider copy (installed as "Cryptmods.dll" beside the tests' copy of the
// broker only). Its handles are heap addresses, as the real provider's are, and it keeps
// per-context state, so the tests see whether the broker maps its client numbers back to exactly
// these values and whether arguments and results cross unchanged (double_contract.h).
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "bridgesvc/entry_points.h"
#include "double_contract.h"

namespace {

using doubles::Bytes;

// spec is AT_SIGNATURE or AT_KEYEXCHANGE only for keys from CPGetUserKey, and 0 for generated,
// derived and imported keys. The iv is the 16 bytes that Encrypted and Signature use.
struct Key {
  ALG_ID alg;
  DWORD spec;
  Bytes iv;
  DWORD permissions;
};
// data grows with every hashed input, including key IVs and the plaintext of encryption and
// decryption.
struct Hash {
  ALG_ID alg;
  Bytes data;
  Bytes value;  // set through HP_HASHVAL; else SM3 of data
};
// Owns its keys and hashes, so releasing a context frees every handle made under it.
struct Context {
  Bytes acquisition;
  std::string container;
  std::map<DWORD, Bytes> provParams;
  std::set<Key*> keys;
  std::set<Hash*> hashes;
  // Counts CPGenRandom calls, so successive calls on one context fill their buffers differently.
  std::uint32_t randomCalls = 0;
  ~Context() {
    for (Key* k : keys) delete k;
    for (Hash* h : hashes) delete h;
  }
};

// Guards g_contexts and every context's contents; each exported entry point takes it through
// LOCKED_CONTEXT.
std::mutex g_lock;
// Handles are the addresses of these objects. An address is treated as a context only while it is
// in this set.
std::set<Context*> g_contexts;

BOOL Fail(DWORD e) {
  SetLastError(e);
  return FALSE;
}

// The address is only compared against the set, never dereferenced first. A released or unknown
// handle gives null, and the caller then fails with NTE_BAD_UID.
Context* FindContext(HCRYPTPROV p) {
  auto c = reinterpret_cast<Context*>(p);
  return g_contexts.count(c) ? c : nullptr;
}
// The lookup is per context, so a key handle made under another context is rejected as
// NTE_BAD_KEY.
Key* FindKey(Context* c, HCRYPTKEY k) {
  auto key = reinterpret_cast<Key*>(k);
  return c->keys.count(key) ? key : nullptr;
}
Hash* FindHash(Context* c, HCRYPTHASH h) {
  auto hash = reinterpret_cast<Hash*>(h);
  return c->hashes.count(hash) ? hash : nullptr;
}

// Output with the provider interface's size rules.
BOOL Out(const Bytes& value, BYTE* data, DWORD* length) {
  // A null data pointer is a size query that succeeds. A short buffer gets the needed size and
  // ERROR_MORE_DATA. For example, the 3000-byte oversized parameter against *length 100 sets
  // *length to 3000 and returns FALSE.
  if (!length) return Fail(ERROR_INVALID_PARAMETER);
  if (!data) {
    *length = static_cast<DWORD>(value.size());
    return TRUE;
  }
  if (*length < value.size()) {
    *length = static_cast<DWORD>(value.size());
    return Fail(ERROR_MORE_DATA);
  }
  std::copy(value.begin(), value.end(), data);
  *length = static_cast<DWORD>(value.size());
  return TRUE;
}

// Four bytes, least significant first.
Bytes Dword(DWORD v) {
  Bytes b;
  doubles::Put32(b, v);
  return b;
}

// A value set through HP_HASHVAL wins. Otherwise the value is SM3 over the data so far, so reading
// it does not stop further hashing.
Bytes HashValue(const Hash& h) { return h.value.empty() ? doubles::Sm3(h.data) : h.value; }

// The Key's heap address becomes the handle; the context owns the object.
HCRYPTKEY NewKey(Context* c, ALG_ID alg, DWORD spec, Bytes iv, DWORD permissions) {
  auto* k = new Key{alg, spec, std::move(iv), permissions};
  c->keys.insert(k);
  return reinterpret_cast<HCRYPTKEY>(k);
}

// Both events are named and manual-reset, so the test side opens the same objects. Without a
// proceed signal the wait ends after 60000 ms and the acquisition continues.
void WaitToProceed() {
  HANDLE entered = CreateEventW(nullptr, TRUE, FALSE, doubles::kSlowEnteredEvent);
  HANDLE proceed = CreateEventW(nullptr, TRUE, FALSE, doubles::kSlowProceedEvent);
  if (entered) SetEvent(entered);
  if (proceed) WaitForSingleObject(proceed, 60000);
  if (entered) CloseHandle(entered);
  if (proceed) CloseHandle(proceed);
}

// The tests count from outside, without a call of the broker: releases, and overlaps.
void Bump(const wchar_t* value) {
  // Creates the state key if needed. A missing value counts from 0, so the first bump stores 1.
  HKEY k = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, doubles::kStateKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &k, nullptr))
    return;
  DWORD n = 0, size = sizeof n;
  if (RegQueryValueExW(k, value, nullptr, nullptr, reinterpret_cast<BYTE*>(&n), &size)) n = 0;
  ++n;
  RegSetValueExW(k, value, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&n), sizeof n);
  RegCloseKey(k);
}

// The broker calls the provider on one thread of its own. A broker process whose provider is
// asked for a context takes the serving mutex on that thread for its life (it is given up with
// the process); one that finds it held by another broker process that still runs counts an
// overlap: two broker processes served at once.
void CheckServingAlone() {
  // Created once per process under a fixed name, so every broker process sees the same mutex.
  static HANDLE serving = CreateMutexW(nullptr, FALSE, doubles::kServingMutex);
  static bool mine = false;
  if (mine || !serving) return;
  // A zero timeout never blocks. An abandoned mutex counts as taken, because its previous owner
  // process has ended.
  const DWORD w = WaitForSingleObject(serving, 0);
  mine = w == WAIT_OBJECT_0 || w == WAIT_ABANDONED;
  // mine stays false in an overlapping process, so each of its later acquisitions counts again.
  if (!mine) Bump(doubles::kOverlapsValue);
}

// Both acquisitions make a context of its own (the double shares none); the tests count the plain
// ones, which the broker must never make.
BOOL Acquire(HCRYPTPROV* prov, LPSTR container, DWORD flags, bridgesvc::ProviderTable* table) {
  if (!prov || !table) return Fail(ERROR_INVALID_PARAMETER);
  // A refused container fails before the slow wait and before the serving check.
  if (container && !std::strcmp(container, doubles::kRefusedContainer)) return Fail(static_cast<DWORD>(NTE_BAD_KEYSET));
  if (container && !std::strcmp(container, doubles::kSlowContainer)) WaitToProceed();
  CheckServingAlone();
  // Context info is copied only when the pointer is non-null. A null pointer is recorded as length
  // 0xFFFFFFFF rather than as empty info.
  Bytes info(table->pbContextInfo, table->pbContextInfo + (table->pbContextInfo ? table->cbContextInfo : 0));
  auto c = std::make_unique<Context>();
  // Without a container, PP_CONTAINER reports "default", while the acquisition record marks the
  // container as none.
  c->container = container ? container : "default";
  c->acquisition = doubles::AcquisitionRecord(container, flags, table->Version, table->dwProvType, info,
                                              table->pbContextInfo != nullptr, table->pszProvName);
  // A non-null FuncVerifyImage or FuncReturnhWnd fails with NTE_FAIL; the context built so far is
  // freed by the unique_ptr.
  if (table->FuncVerifyImage || table->FuncReturnhWnd) return Fail(static_cast<DWORD>(NTE_FAIL));
  std::lock_guard<std::mutex> guard(g_lock);
  // CRYPT_DELETEKEYSET succeeds without writing *prov or keeping the context, which the unique_ptr
  // then deletes.
  if (flags & CRYPT_DELETEKEYSET) return TRUE;
  *prov = reinterpret_cast<HCRYPTPROV>(c.get());
  // From here g_contexts owns the context until CPReleaseContext deletes it.
  g_contexts.insert(c.release());
  return TRUE;
}

}  // namespace

// Holds g_lock until the entry point returns, including its output copy, and declares c for the
// body.
#define LOCKED_CONTEXT(prov)                       \
  std::lock_guard<std::mutex> guard(g_lock);       \
  Context* c = FindContext(prov);                  \
  if (!c) return Fail(static_cast<DWORD>(NTE_BAD_UID))

extern "C" {

BOOL WINAPI CPAcquireContext(HCRYPTPROV* prov, LPSTR container, DWORD flags, bridgesvc::ProviderTable* table) {
  // Counted before Acquire, so plain acquisitions that then fail are counted too.
  Bump(doubles::kPlainAcquisitionsValue);
  return Acquire(prov, container, flags, table);
}

// Left out of the stale copy's exports (provider_double_stale.def).
BOOL WINAPI CPAcquireOwnContext(HCRYPTPROV* prov, LPSTR container, DWORD flags, bridgesvc::ProviderTable* table) {
  return Acquire(prov, container, flags, table);
}

BOOL WINAPI CPReleaseContext(HCRYPTPROV prov, DWORD flags) {
  LOCKED_CONTEXT(prov);
  g_contexts.erase(c);
  delete c;
  Bump(doubles::kReleasedValue);
  // The context is deleted and counted even with non-zero flags; only the return value reports
  // NTE_BAD_FLAGS.
  return flags ? Fail(static_cast<DWORD>(NTE_BAD_FLAGS)) : TRUE;
}

BOOL WINAPI CPGenKey(HCRYPTPROV prov, ALG_ID algid, DWORD flags, HCRYPTKEY* key) {
  LOCKED_CONTEXT(prov);
  *key = NewKey(c, algid, 0, doubles::KeyIv(algid, flags), 0x3F);
  return TRUE;
}

BOOL WINAPI CPGetUserKey(HCRYPTPROV prov, DWORD spec, HCRYPTKEY* key) {
  LOCKED_CONTEXT(prov);
  if (spec != AT_SIGNATURE && spec != AT_KEYEXCHANGE) return Fail(static_cast<DWORD>(NTE_NO_KEY));
  ALG_ID alg = doubles::UserKeyAlg(spec);
  *key = NewKey(c, alg, spec, doubles::KeyIv(alg, spec), 0x3F);
  return TRUE;
}

BOOL WINAPI CPDeriveKey(HCRYPTPROV prov, ALG_ID algid, HCRYPTHASH hash, DWORD flags, HCRYPTKEY* key) {
  LOCKED_CONTEXT(prov);
  Hash* h = FindHash(c, hash);
  // A null hash handle fails with NTE_FAIL; a non-zero unknown one fails with NTE_BAD_HASH.
  if (!h) return Fail(static_cast<DWORD>(hash ? NTE_BAD_HASH : NTE_FAIL));
  Bytes v = HashValue(*h);
  *key = NewKey(c, algid, 0, Bytes(v.begin(), v.begin() + 16), flags);
  return TRUE;
}

BOOL WINAPI CPDestroyKey(HCRYPTPROV prov, HCRYPTKEY key) {
  LOCKED_CONTEXT(prov);
  Key* k = FindKey(c, key);
  if (!k) return Fail(static_cast<DWORD>(NTE_BAD_KEY));
  c->keys.erase(k);
  delete k;
  return TRUE;
}

BOOL WINAPI CPSetKeyParam(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, const BYTE* data, DWORD flags) {
  LOCKED_CONTEXT(prov);
  Key* k = FindKey(c, key);
  if (!k) return Fail(static_cast<DWORD>(NTE_BAD_KEY));
  if (!data) return Fail(static_cast<DWORD>(NTE_BAD_DATA));
  if (param == KP_IV) {
    // Reads exactly 16 bytes from data.
    k->iv.assign(data, data + 16);
  } else if (param == KP_PERMISSIONS) {
    std::memcpy(&k->permissions, data, 4);
  } else {
    return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
  }
  // The parameter is stored even when flags are non-zero; only the return value then reports
  // NTE_BAD_FLAGS.
  return flags ? Fail(static_cast<DWORD>(NTE_BAD_FLAGS)) : TRUE;
}

BOOL WINAPI CPGetKeyParam(HCRYPTPROV prov, HCRYPTKEY key, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  LOCKED_CONTEXT(prov);
  Key* k = FindKey(c, key);
  if (!k) return Fail(static_cast<DWORD>(NTE_BAD_KEY));
  // Flags are checked before the parameter, so non-zero flags fail even for an unknown parameter.
  if (flags) return Fail(static_cast<DWORD>(NTE_BAD_FLAGS));
  switch (param) {
    case KP_ALGID:
      return Out(Dword(k->alg), data, length);
    case KP_IV:
      return Out(k->iv, data, length);
    case KP_PERMISSIONS:
      return Out(Dword(k->permissions), data, length);
    case doubles::kKpOversized:
      // 3000 bytes of 0x77, more than the broker's buffer according to double_contract.h.
      return Out(Bytes(doubles::kOversizedLength, 0x77), data, length);
    default:
      return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
  }
}

BOOL WINAPI CPSetProvParam(HCRYPTPROV prov, DWORD param, const BYTE* data, DWORD flags) {
  LOCKED_CONTEXT(prov);
  switch (param) {
    case 8:  // PP_KEYSET_SEC_DESCR
      if (!data) return Fail(static_cast<DWORD>(NTE_BAD_DATA));
      // The stored length is taken from the security descriptor itself.
      c->provParams[param].assign(data, data + GetSecurityDescriptorLength(const_cast<BYTE*>(data)));
      return TRUE;
    case 0x80000001:
    case 0x80000002:
    case 0x80000003:
      // For these parameters, flags carries the data length. Null data with flags 0 stores an
      // empty value.
      if (!data && flags) return Fail(static_cast<DWORD>(NTE_BAD_DATA));
      c->provParams[param].assign(data, data + flags);
      return TRUE;
    case 0x80000004:
    case 0x80000005: {
      // The record: m, the old secret, n, the new secret.
      if (!data) return Fail(static_cast<DWORD>(NTE_BAD_DATA));
      DWORD m = 0, n = 0;
      std::memcpy(&m, data, 4);
      if (m > 4096) return Fail(static_cast<DWORD>(NTE_BAD_DATA));
      // The layout is m at offset 0, the old secret at 4, n at 4+m and the new secret at 8+m. For
      // example, m 3 and n 5 store 16 bytes.
      std::memcpy(&n, data + 4 + m, 4);
      if (n > 4096) return Fail(static_cast<DWORD>(NTE_BAD_DATA));
      c->provParams[param].assign(data, data + 8 + m + n);
      return TRUE;
    }
    default:
      return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
  }
}

BOOL WINAPI CPGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  LOCKED_CONTEXT(prov);
  if (param == PP_CONTAINER) {
    // The stored name plus a terminating 0; for example, "default" gives 8 bytes.
    Bytes name(c->container.begin(), c->container.end());
    name.push_back(0);
    return Out(name, data, length);
  }
  if (param == doubles::kPpAcquisition) return Out(c->acquisition, data, length);
  if (param == doubles::kPpLiveContexts) {
    // Counts the live contexts of the whole process, not just of this one.
    const std::uint32_t n = static_cast<std::uint32_t>(g_contexts.size());
    return Out(Bytes(reinterpret_cast<const BYTE*>(&n), reinterpret_cast<const BYTE*>(&n) + 4), data, length);
  }
  auto it = c->provParams.find(param);
  // A parameter that was never set fails with NTE_BAD_TYPE.
  if (it == c->provParams.end()) return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
  return Out(it->second, data, length);
}

BOOL WINAPI CPCreateHash(HCRYPTPROV prov, ALG_ID algid, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  LOCKED_CONTEXT(prov);
  // The hash is allocated before the key check and deleted again if the key is unknown.
  auto* h = new Hash{algid, {}, {}};
  if (key) {
    Key* k = FindKey(c, key);
    if (!k) {
      delete h;
      return Fail(static_cast<DWORD>(NTE_BAD_KEY));
    }
    h->data = k->iv;  // a keyed hash starts with the key's IV
  }
  c->hashes.insert(h);
  *hash = reinterpret_cast<HCRYPTHASH>(h);
  return TRUE;
}

BOOL WINAPI CPHashData(HCRYPTPROV prov, HCRYPTHASH hash, const BYTE* data, DWORD length, DWORD flags) {
  LOCKED_CONTEXT(prov);
  Hash* h = FindHash(c, hash);
  if (!h) return Fail(static_cast<DWORD>(NTE_BAD_HASH));
  // Appends to the accumulated data; flags are not used.
  h->data.insert(h->data.end(), data, data + length);
  return TRUE;
}

BOOL WINAPI CPHashSessionKey(HCRYPTPROV prov, HCRYPTHASH hash, HCRYPTKEY key, DWORD flags) {
  LOCKED_CONTEXT(prov);
  Hash* h = FindHash(c, hash);
  if (!h) return Fail(static_cast<DWORD>(NTE_BAD_HASH));
  Key* k = FindKey(c, key);
  if (!k) return Fail(static_cast<DWORD>(NTE_BAD_KEY));
  // Hashing a session key appends that key's IV.
  h->data.insert(h->data.end(), k->iv.begin(), k->iv.end());
  return TRUE;
}

BOOL WINAPI CPSetHashParam(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags) {
  LOCKED_CONTEXT(prov);
  Hash* h = FindHash(c, hash);
  if (!h) return Fail(static_cast<DWORD>(NTE_BAD_HASH));
  if (param != HP_HASHVAL) return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
  if (!data) return Fail(static_cast<DWORD>(NTE_BAD_DATA));
  // Takes exactly 32 bytes. From then on HashValue returns them, whatever data is hashed
  // afterwards.
  h->value.assign(data, data + 32);
  return TRUE;
}

BOOL WINAPI CPGetHashParam(HCRYPTPROV prov, HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* length, DWORD flags) {
  LOCKED_CONTEXT(prov);
  Hash* h = FindHash(c, hash);
  if (!h) return Fail(static_cast<DWORD>(NTE_BAD_HASH));
  if (param == HP_HASHVAL) return Out(HashValue(*h), data, length);
  if (param == HP_ALGID) return Out(Dword(h->alg), data, length);
  return Fail(static_cast<DWORD>(NTE_BAD_TYPE));
}

BOOL WINAPI CPDestroyHash(HCRYPTPROV prov, HCRYPTHASH hash) {
  LOCKED_CONTEXT(prov);
  Hash* h = FindHash(c, hash);
  if (!h) return Fail(static_cast<DWORD>(NTE_BAD_HASH));
  c->hashes.erase(h);
  // Erasing the hash from the set invalidates its handle before the object is freed.
  delete h;
  return TRUE;
}

BOOL WINAPI CPSignHash(HCRYPTPROV prov, HCRYPTHASH hash, DWORD spec, LPCWSTR description, DWORD flags, BYTE* signature,
                       DWORD* length) {
  LOCKED_CONTEXT(prov);
  Hash* h = FindHash(c, hash);
  if (!h) return Fail(static_cast<DWORD>(NTE_BAD_HASH));
  // 64 bytes: the two SM3 digests that Signature builds from the hash value, spec, description and
  // flags.
  return Out(doubles::Signature(HashValue(*h), spec, description, flags), signature, length);
}

BOOL WINAPI CPVerifySignature(HCRYPTPROV prov, HCRYPTHASH hash, const BYTE* signature, DWORD length, HCRYPTKEY pubKey,
                              LPCWSTR description, DWORD flags) {
  LOCKED_CONTEXT(prov);
  Hash* h = FindHash(c, hash);
  if (!h) return Fail(static_cast<DWORD>(NTE_BAD_HASH));
  Key* k = FindKey(c, pubKey);
  if (!k) return Fail(static_cast<DWORD>(NTE_BAD_KEY));
  // The expected signature is rebuilt with the public key's spec. So a signature made with
  // AT_SIGNATURE verifies only against a key of that spec, such as one from CPGetUserKey;
  // generated keys have spec 0.
  Bytes want = doubles::Signature(HashValue(*h), k->spec, description, flags);
  if (Bytes(signature, signature + length) != want) return Fail(static_cast<DWORD>(NTE_BAD_SIGNATURE));
  return TRUE;
}

BOOL WINAPI CPExportKey(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTKEY pubKey, DWORD blobType, DWORD flags, BYTE* data,
                        DWORD* length) {
  LOCKED_CONTEXT(prov);
  Key* k = FindKey(c, key);
  if (!k) return Fail(static_cast<DWORD>(NTE_BAD_KEY));
  // Without a public key, the blob records pubAlg as 0.
  Key* pub = pubKey ? FindKey(c, pubKey) : nullptr;
  if (pubKey && !pub) return Fail(static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
  // The blob is 40 bytes: "XPRT", blobType, flags, alg, the 16-byte IV, permissions and pubAlg.
  return Out(doubles::ExportBlob(blobType, flags, k->alg, k->iv, k->permissions, pub ? pub->alg : 0), data, length);
}

BOOL WINAPI CPImportKey(HCRYPTPROV prov, const BYTE* data, DWORD length, HCRYPTKEY pubKey, DWORD flags,
                        HCRYPTKEY* key) {
  LOCKED_CONTEXT(prov);
  if (pubKey && !FindKey(c, pubKey)) return Fail(static_cast<DWORD>(NTE_BAD_PUBLIC_KEY));
  // Only 40-byte blobs starting with "XPRT" are accepted. The algorithm is read at offset 12, the
  // IV from 16 to 32 and the permissions at 32; blobType, flags and pubAlg are ignored.
  if (length != doubles::kExportBlobSize || std::memcmp(data, "XPRT", 4)) return Fail(static_cast<DWORD>(NTE_BAD_DATA));
  ALG_ID alg = 0;
  DWORD permissions = 0;
  std::memcpy(&alg, data + 12, 4);
  std::memcpy(&permissions, data + 32, 4);
  *key = NewKey(c, alg, 0, Bytes(data + 16, data + 32), permissions);
  return TRUE;
}

BOOL WINAPI CPEncrypt(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                      DWORD* length, DWORD bufferLength) {
  LOCKED_CONTEXT(prov);
  Key* k = FindKey(c, key);
  if (!k) return Fail(static_cast<DWORD>(NTE_BAD_KEY));
  Hash* h = hash ? FindHash(c, hash) : nullptr;
  if (hash && !h) return Fail(static_cast<DWORD>(NTE_BAD_HASH));
  // On entry, *length is the number of plaintext bytes in data.
  Bytes plain(data, data + *length);
  Bytes out = doubles::Encrypted(plain, k->iv, final != FALSE);
  // A final block adds 16 bytes, so 10 plaintext bytes need 26. On a short buffer, data and the
  // hash stay untouched.
  if (out.size() > bufferLength) {
    *length = static_cast<DWORD>(out.size());
    return Fail(ERROR_MORE_DATA);
  }
  // The hash takes the plaintext, and only after the size check has passed.
  if (h) h->data.insert(h->data.end(), plain.begin(), plain.end());
  std::copy(out.begin(), out.end(), data);
  *length = static_cast<DWORD>(out.size());
  return TRUE;
}

BOOL WINAPI CPDecrypt(HCRYPTPROV prov, HCRYPTKEY key, HCRYPTHASH hash, BOOL final, DWORD flags, BYTE* data,
                      DWORD* length) {
  LOCKED_CONTEXT(prov);
  Key* k = FindKey(c, key);
  if (!k) return Fail(static_cast<DWORD>(NTE_BAD_KEY));
  Hash* h = hash ? FindHash(c, hash) : nullptr;
  if (hash && !h) return Fail(static_cast<DWORD>(NTE_BAD_HASH));
  DWORD n = *length;
  if (final) {
    if (n < 16) return Fail(static_cast<DWORD>(NTE_BAD_DATA));
    for (int i = 0; i < 16; ++i)
      if (data[n - 16 + i] != static_cast<BYTE>(0x10 ^ k->iv[i])) return Fail(static_cast<DWORD>(NTE_BAD_DATA));
    n -= 16;
  }
  // XOR with the same IV undoes Encrypted.
  for (DWORD i = 0; i < n; ++i) data[i] ^= k->iv[i % 16];
  // The hash takes the decrypted plaintext, matching what CPEncrypt adds.
  if (h) h->data.insert(h->data.end(), data, data + n);
  *length = n;
  return TRUE;
}

BOOL WINAPI CPGenRandom(HCRYPTPROV prov, DWORD length, BYTE* buffer) {
  LOCKED_CONTEXT(prov);
  // Requests over 1 MiB fail without writing to the buffer.
  if (length > 0x100000) return Fail(ERROR_INVALID_PARAMETER);
  // Call 0 writes bytes 1, 32, 63, …; call 1 starts at 8.
  for (DWORD i = 0; i < length; ++i) buffer[i] = doubles::RandomByte(c->randomCalls, i);
  ++c->randomCalls;
  return TRUE;
}

}  // extern "C"
