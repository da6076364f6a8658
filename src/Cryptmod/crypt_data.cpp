// Encryption, decryption and random numbers.
#include <cstring>
#include <vector>

#include "provider_context.h"

namespace cryptmod {
namespace {

constexpr UINT32 kEncDataInitFlags = 2;
constexpr UINT32 kEncDataBlob = 8, kEncDataCiphertext = 1;
constexpr UINT32 kKeyInfo = 0x80, kAlgorithm = 0x280;
constexpr DWORD kRandomMax = 0x100000;  // 1 MiB per call
constexpr UINT32 kRandomBlock = 512;

// A loaded key for the length of one operation.
class LoadedKey {
 public:
  LoadedKey(TSM_HKEY key, TSM_HKEY parent) : key_(key), loaded_(Tspi_Key_LoadKey(key, parent) == 0) {}
  LoadedKey(const LoadedKey&) = delete;
  LoadedKey& operator=(const LoadedKey&) = delete;
  ~LoadedKey() { Unload(); }
  bool loaded() const { return loaded_; }
  bool Unload() {
    const bool ok = !loaded_ || Tspi_Key_UnLoadKey(key_) == 0;
    loaded_ = false;
    return ok;
  }

 private:
  TSM_HKEY key_;
  bool loaded_;
};

// What one call works with: the key's entry (for the IV) and, for SMS4, the chaining value it
// starts from: where the last non-final call of the message stopped, else the key's IV.
struct Operation {
  ObjectEntry key;
  bool sms4 = false;
  TCM_SMS4_IV iv{};
};

// The context follows the container first: the key's entry then says which user root key it loads
// under.
DWORD Prepare(ProvContext& c, HCRYPTKEY hKey, HCRYPTHASH hHash, Operation& op) {
  if (const DWORD e = FollowContainer(c)) return e;
  auto entry = FindObjectEntry(c, TSM_HKEY(hKey), ObjectKind::Key);
  if (!entry) return NTE_BAD_KEY;
  if (hHash != 0 && !FindObjectEntry(c, TSM_HHASH(hHash), ObjectKind::Hash)) return NTE_BAD_HASH;
  op.key = *entry;
  return 0;
}

// Reads the key's algorithm (after it was loaded) and the IV the call starts from.
bool ChooseIv(TSM_HKEY key, Operation& op) {
  UINT32 algorithm = 0;
  if (Tspi_GetAttribUint32(key, kKeyInfo, kAlgorithm, &algorithm) != 0) return false;
  op.sms4 = algorithm != kAlgorithmSm2;
  if (!op.sms4) return true;
  if (!op.key.iv) return false;  // an SMS4 key without an IV is not one of ours
  const Sms4Iv& start = op.key.chain ? *op.key.chain : *op.key.iv;
  memcpy(op.iv.iv, start.data(), start.size());
  return true;
}

// Keeps where a non-final call stopped, or forgets it after the final call.
void StoreChain(ProvContext& c, const Operation& op, BOOL final) {
  if (!op.sms4) return;
  UpdateObjectEntry(c, op.key.handle, ObjectKind::Key, [&](ObjectEntry& e) {
    if (final) {
      e.chain.reset();
    } else {
      Sms4Iv next;
      memcpy(next.data(), op.iv.iv, next.size());
      e.chain = next;
    }
  });
}

bool AddToHash(HCRYPTHASH hash, SecretBytes& data) {
  if (hash == 0 || data.empty()) return true;
  return Tspi_Hash_UpdateHashValue(TSM_HHASH(hash), data.size(), data.data()) == 0;
}

// The encrypted-data object of one call (with the caller's data in it) is closed when the call
// ends, failed or not: a context that lives long (the broker's) keeps nothing of a call.
BOOL Encrypt(ProvContext& c, Operation& op, HCRYPTHASH hash, BOOL final, BYTE* data, DWORD* length, DWORD bufLen) {
  const TSM_HKEY key = op.key.handle;
  CallObject enc(c.tspiContext);
  if (Tspi_Context_CreateObject(c.tspiContext, kObjectEncData, kEncDataInitFlags, enc.put()) != 0)
    return Fail(NTE_FAIL);
  LoadedKey loaded(key, KeyParent(c, op.key));
  if (!loaded.loaded() || !ChooseIv(key, op)) return Fail(NTE_FAIL);
  SecretBytes plain(data, *length);
  if (Tspi_Data_Encrypt(enc.get(), key, CHAR(final ? 1 : 0), op.sms4 ? &op.iv : nullptr, plain.data(),
                        plain.size()) != 0)
    return Fail(NTE_FAIL);
  TspiBuffer cipher(c.tspiContext);
  if (Tspi_GetAttribData(enc.get(), kEncDataBlob, kEncDataCiphertext, cipher.size(), cipher.put()) != 0 ||
      !loaded.Unload())
    return Fail(NTE_FAIL);
  if (cipher.length() > bufLen) return Fail(NTE_BAD_LEN);
  if (!AddToHash(hash, plain)) return Fail(NTE_FAIL);
  memcpy(data, cipher.data(), cipher.length());
  *length = cipher.length();
  StoreChain(c, op, final);
  return TRUE;
}

BOOL Decrypt(ProvContext& c, Operation& op, HCRYPTHASH hash, BOOL final, BYTE* data, DWORD* length) {
  const TSM_HKEY key = op.key.handle;
  CallObject enc(c.tspiContext);
  std::vector<BYTE> cipher(data, data + *length);
  if (Tspi_Context_CreateObject(c.tspiContext, kObjectEncData, kEncDataInitFlags, enc.put()) != 0 ||
      Tspi_SetAttribData(enc.get(), kEncDataBlob, kEncDataCiphertext, UINT32(cipher.size()), cipher.data()) != 0)
    return Fail(NTE_FAIL);
  LoadedKey loaded(key, KeyParent(c, op.key));
  if (!loaded.loaded() || !ChooseIv(key, op)) return Fail(NTE_FAIL);
  TspiBuffer plain(c.tspiContext);
  // A damaged padding makes the chip refuse the final block: nothing is written back then.
  if (Tspi_Data_Decrypt(enc.get(), key, CHAR(final ? 1 : 0), op.sms4 ? &op.iv : nullptr, plain.size(),
                        plain.put()) != 0 ||
      !loaded.Unload())
    return Fail(NTE_FAIL);
  SecretBytes copy(plain.data(), plain.length());
  SecureZeroMemory(plain.data(), plain.length());
  if (copy.size() > *length) return Fail(NTE_BAD_LEN);
  if (!AddToHash(hash, copy)) return Fail(NTE_FAIL);
  if (copy.size()) memcpy(data, copy.data(), copy.size());
  *length = copy.size();
  StoreChain(c, op, final);
  return TRUE;
}

}  // namespace
}  // namespace cryptmod

using namespace cryptmod;

extern "C" BOOL WINAPI CPEncrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                                 BYTE* pbData, DWORD* pcbDataLen, DWORD cbBufLen) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(NTE_BAD_UID);
  if (!pbData || !pcbDataLen) return Fail(NTE_BAD_DATA);
  if (*pcbDataLen > cbBufLen) return Fail(NTE_BAD_LEN);  // data said to run past the buffer
  Operation op;
  if (const DWORD e = Prepare(*c, hKey, hHash, op)) return Fail(e);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  return Encrypt(*c, op, hHash, fFinal, pbData, pcbDataLen, cbBufLen);
}

extern "C" BOOL WINAPI CPDecrypt(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL fFinal, DWORD dwFlags,
                                 BYTE* pbData, DWORD* pcbDataLen) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(NTE_BAD_UID);
  Operation op;
  if (const DWORD e = Prepare(*c, hKey, hHash, op)) return Fail(e);
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (!pbData || !pcbDataLen) return Fail(NTE_BAD_DATA);
  return Decrypt(*c, op, hHash, fFinal, pbData, pcbDataLen);
}

extern "C" BOOL WINAPI CPGenRandom(HCRYPTPROV hProv, DWORD dwLen, BYTE* pbBuffer) {
  const ContextCall call(hProv);
  ProvContext* c = call.get();
  if (!c) return Fail(NTE_BAD_UID);
  if (!pbBuffer) return Fail(NTE_BAD_DATA);
  if (dwLen == 0 || dwLen > kRandomMax) return Fail(ERROR_INVALID_PARAMETER);
  for (DWORD done = 0; done < dwLen;) {
    const UINT32 n = dwLen - done < kRandomBlock ? dwLen - done : kRandomBlock;
    TspiBuffer random(c->tspiContext);
    if (Tspi_TCM_GetRandom(c->tcm, n, random.put()) != 0 || !random.data()) return Fail(NTE_FAIL);
    memcpy(pbBuffer + done, random.data(), n);
    SecureZeroMemory(random.data(), n);
    done += n;
  }
  return TRUE;
}
