// The routines the policy class carries for every authorised command: the command HMAC and the
// encryption of new secrets, each replaced by the application's callback when the authorised
// object's usage policy has one.
#include "policy_routines.h"

#include <cstring>

#include "alg/random.h"
#include "alg/sms4.h"
#include "com_support.h"
#include "internal_interfaces.h"
#include "provhub/auth_math.h"
#include "provhub/policy.h"
#include "provhub/provider_codes.h"

namespace provhub {

namespace {

// The application's callbacks, called with the C calling convention and these arguments.
using HmacCallback = UINT32(__cdecl*)(UINT32 appData, IUnknown* object, UINT32 mode, UINT32 ordinal, UINT32 nonceSize,
                                      const BYTE* callerNonce, const BYTE* tcmNonce, UINT32 sequence, UINT32 digestSize,
                                      const BYTE* digest, BYTE* hmac);
using XorCallback = UINT32(__cdecl*)(UINT32 appData, IUnknown* object, IUnknown* holder, UINT32 flag, UINT32 nonceSize,
                                     const BYTE* callerNonce, const BYTE* tcmNonce, UINT32 sequence, UINT32 size,
                                     BYTE* out1, BYTE* out2);

using OwnerAuthCallback = UINT32(__cdecl*)(UINT32 appData, IUnknown* object, IUnknown* endorsementKey,
                                           UINT32 expectedLength, BYTE* out);

// Reinterprets the stored full-width address as the callback's function-pointer type; the caller
// picks Fn to match the kind that was looked up.
template <typename Fn>
Fn CallbackFunction(UINT_PTR address) {
  return reinterpret_cast<Fn>(address);
}

// The usage secret of `object` (32 zero bytes for none) or TSP_E_POLICY_NO_SECRET.
uint32_t UsageSecret(const CCoreServiceLink& link, IUnknown* object, Secret32& S) {
  // Turns the link's boolean answer into a provider code.
  return link.GetObjectPolicySecret(object, S, Policy::kTypeUsage) ? TSP_SUCCESS : TSP_E_POLICY_NO_SECRET;
}

// The new usage and migration secrets that `holder` carries: flag 1, an object (its two
// policies); flag 0, a policy (no migration secret).
uint32_t NewSecrets(const CCoreServiceLink& link, IUnknown* holder, uint32_t flag, Secret32& usage,
                    Secret32& migration) {
  // flag 1 needs both of the holder's policies; a missing usage or migration secret gives
  // TSP_E_POLICY_NO_SECRET.
  if (flag == 1) {
    if (!link.GetObjectPolicySecret(holder, usage, Policy::kTypeUsage)) return TSP_E_POLICY_NO_SECRET;
    if (!link.GetObjectPolicySecret(holder, migration, Policy::kTypeMigration)) return TSP_E_POLICY_NO_SECRET;
    return TSP_SUCCESS;
  }
  // Any flag other than 1 reads `holder` as a policy; EncryptAuthXor rejects flags above 1 first,
  // so only 0 reaches here from it.
  return CCoreServiceLink::GetPolicySecret(holder, usage) ? TSP_SUCCESS : TSP_E_POLICY_NO_SECRET;
}

}  // namespace

uint32_t PolicyRoutines::CalculateAuthHmac(const CCoreServiceLink& link, IUnknown* object, uint32_t mode,
                                           uint32_t ordinal, uint32_t nonceSize, const uint8_t* callerNonce,
                                           const uint8_t* tcmNonce, uint32_t* sequence, uint32_t digestSize,
                                           const uint8_t* digest, uint8_t* hmac) {
  // sequence must be non-null in both modes, since verify increments it before anything else.
  if (!sequence || (mode != 0 && mode != 1)) return TSP_E_BAD_PARAMETER;
  const HmacMode hmacMode = mode == 1 ? HmacMode::Compute : HmacMode::Verify;
  // The reply of a command is checked with the next sequence number, whatever checks it.
  if (hmacMode == HmacMode::Verify) ++*sequence;
  CCoreServiceLink::Callback callback;
  // A non-zero lookup code ends the call; success with no callback present falls through to the
  // built-in computation.
  if (uint32_t rc = CCoreServiceLink::FindPolicyCallback(object, Policy::kAttrCallbackHmac, callback)) return rc;
  if (callback.present) {
    // The callback gets the already incremented sequence in verify mode, and its return code is
    // passed back unchanged.
    return CallbackFunction<HmacCallback>(callback.address)(callback.appData, object, mode, ordinal, nonceSize,
                                                            callerNonce, tcmNonce, *sequence, digestSize, digest,
                                                            hmac);
  }
  Secret32 S;
  if (uint32_t rc = UsageSecret(link, object, S)) return rc;
  // The pure computation applies the verify increment itself: it is given the number from before.
  uint32_t n = hmacMode == HmacMode::Verify ? *sequence - 1 : *sequence;
  // Worked case: verify with *sequence 7 on entry makes it 8 here, n is 7, and the computation
  // works on the local n, so the caller's counter stays 8.
  return provhub::CalculateCommandHmac(hmacMode, S, nonceSize, callerNonce, tcmNonce, &n, digestSize, digest, hmac);
}

uint32_t PolicyRoutines::EncryptAuthXor(const CCoreServiceLink& link, IUnknown* object, IUnknown* holder, uint32_t flag,
                                        uint32_t nonceSize, const uint8_t* callerNonce, const uint8_t* tcmNonce,
                                        uint32_t sequence, uint32_t size, uint8_t* out1, uint8_t* out2) {
  CCoreServiceLink::Callback callback;
  if (uint32_t rc = CCoreServiceLink::FindPolicyCallback(object, Policy::kAttrCallbackXorEnc, callback)) return rc;
  if (callback.present) {
    return CallbackFunction<XorCallback>(callback.address)(callback.appData, object, holder, flag, nonceSize,
                                                           callerNonce, tcmNonce, sequence, size, out1, out2);
  }
  // The size checks come after the callback branch, so only the built-in path insists on 32-byte
  // nonces and output.
  if (nonceSize != kSecretSize || size != kSecretSize) return TSP_E_BAD_PARAMETER;
  if (flag > 1) return TSP_E_BAD_PARAMETER;
  Secret32 S, usage, migration;
  if (uint32_t rc = UsageSecret(link, object, S)) return rc;
  if (uint32_t rc = NewSecrets(link, holder, flag, usage, migration)) return rc;
  // The migration secret is passed only for flag 1; flag 0 gets null.
  return provhub::EncryptAuthXor(S, usage, flag == 1 ? &migration : nullptr, nonceSize, callerNonce, tcmNonce, sequence,
                                 size, out1, out2);
}

uint32_t PolicyRoutines::EncryptOwnerAuth(const CCoreServiceLink& link, IUnknown* object, IUnknown* endorsementKey,
                                          uint32_t expectedLength, uint8_t* out) {
  // out is checked before the callback lookup, so a callback is never handed a null output.
  if (!out) return TSP_E_BAD_PARAMETER;
  CCoreServiceLink::Callback callback;
  if (uint32_t rc = CCoreServiceLink::FindPolicyCallback(object, Policy::kAttrCallbackTakeOwnership, callback))
    return rc;
  if (callback.present) {
    return CallbackFunction<OwnerAuthCallback>(callback.address)(callback.appData, object, endorsementKey,
                                                                 expectedLength, out);
  }
  Secret32 S;
  if (uint32_t rc = UsageSecret(link, object, S)) return rc;
  comkit::ComPtr<IUnknown> key;
  // The endorsement key must answer ITCPAKey; a null key gives the same internal error.
  if (!endorsementKey || FAILED(endorsementKey->QueryInterface(IID_ITCPAKey, key.PutVoid())) || !key)
    return TSP_E_INTERNAL_ERROR;
  tcm::Bytes cipher;
  if (uint32_t rc = CCoreServiceLink::EncryptWithKeyPublic(key.Get(), S.data(), S.size(), cipher)) return rc;
  // The ciphertext length must match exactly, and out is written only after it does, so a wrong
  // length leaves out untouched.
  if (cipher.size() != expectedLength) return TSP_E_ENC_INVALID_LENGTH;
  std::memcpy(out, cipher.data(), cipher.size());
  return TSP_SUCCESS;
}

namespace {

constexpr size_t kSms4KeySize = 16;
constexpr uint32_t kCapAreaSymmetricAlgorithm = 20;
constexpr size_t kMaxIdentityPlaintext = 512;

// The context offers the symmetric algorithm (capability area 20 answers the byte 1).
uint32_t SymmetricAlgorithmOffered(const CCoreServiceLink& link, uint32_t algId, bool& offered) {
  // Reset first so every failure path leaves offered false.
  offered = false;
  comkit::ComPtr<ITCPAContext> context;
  if (!link.QueryContext(context)) return TSP_E_INTERNAL_ERROR;
  BYTE sub[4];
  std::memcpy(sub, &algId, sizeof sub);  // the 32-bit value in host order, as the caller gives it
  UINT32 n = 0;
  BYTE* answer = nullptr;
  const HRESULT hr = context->GetCapability(kCapAreaSymmetricAlgorithm, sizeof sub, sub, &n, &answer);
  // Offered only when the query returns S_OK with a non-null answer of at least one byte whose
  // first byte is 1.
  offered = hr == S_OK && answer && n >= 1 && answer[0] == 1;
  // Freed on every path; CoTaskMemFree accepts a null pointer.
  CoTaskMemFree(answer);
  // The HRESULT doubles as the provider code: S_OK is 0 and so success, while a failed query's
  // HRESULT is returned as it stands.
  return static_cast<uint32_t>(hr);
}

void PutLe32(uint8_t* p, uint32_t v) {
  // Little-endian: 16 becomes the bytes 10 00 00 00.
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

uint32_t PolicyRoutines::EncryptIdentityBlob(const CCoreServiceLink& link, uint32_t dataSize, const uint8_t* data,
                                             uint32_t algId, uint8_t record[kIdentityRecordSize], uint32_t* capacity,
                                             uint8_t* out) {
  // The size bound keeps the int cast of dataSize non-negative and dataSize + 16 within 32 bits.
  if (!record || !capacity || !out || (dataSize && !data) || dataSize > 0x7FFFFFF0u) return TSP_E_BAD_PARAMETER;
  bool offered = false;
  if (uint32_t rc = SymmetricAlgorithmOffered(link, algId, offered)) return rc;
  if (!offered) return TSP_E_INVALID_ENCSCHEME;
  // Key then IV in one 32-byte buffer; seal_random takes a count of bits, so 8 * 32 = 256.
  SecureBytes keyAndIv(2 * kSms4KeySize);
  if (seal_random(static_cast<int32_t>(8 * keyAndIv.size()), keyAndIv.data()) != 0) return TSP_E_INTERNAL_ERROR;
  const uint8_t* key = keyAndIv.data();
  const uint8_t* iv = keyAndIv.data() + kSms4KeySize;
  // One block larger than the data to make room for padding; 20 data bytes pad to 32, within the
  // 36 allocated.
  SecureBytes cipher(size_t(dataSize) + kSms4KeySize);
  const int n = sms4_cbc_encrypt_padded(iv, data, static_cast<int>(dataSize), cipher.data(), key);
  if (n < 0) return TSP_E_OUTOFMEMORY;
  // Checked before record or out is touched, so a ciphertext that does not fit leaves both
  // unwritten.
  if (static_cast<uint32_t>(n) > *capacity) return TSP_E_INTERNAL_ERROR;
  std::memset(record, 0, kIdentityRecordSize);
  PutLe32(record + 31, kSms4KeySize);
  std::memcpy(record + 35, iv, kSms4KeySize);
  PutLe32(record + 130, kSms4KeySize);
  std::memcpy(record + 134, key, kSms4KeySize);
  std::memcpy(out, cipher.data(), static_cast<size_t>(n));
  *capacity = static_cast<uint32_t>(n);
  return TSP_SUCCESS;
}

uint32_t PolicyRoutines::DecryptIdentityBlob(const uint8_t key[16], uint32_t blobSize, const uint8_t* blob,
                                             uint32_t* length, uint8_t* out) {
  if (!key || !blob || !length || !out) return TSP_E_BAD_PARAMETER;
  // The length field comes first; the ciphertext is taken from the blob's tail, so any bytes
  // between them are skipped.
  tcm::Reader r(blob, blobSize);
  uint32_t n = 0;
  if (!r.u32(n) || n > r.remaining()) return TSP_E_BAD_PARAMETER;  // the blob must hold its ciphertext
  // The ciphertext must be a non-zero whole number of 16-byte blocks; 40 bytes, for example, is
  // refused.
  if (n == 0 || n % kSms4KeySize != 0 || n > 0x7FFFFFF0u) return TSP_E_OUTOFMEMORY;
  static const uint8_t kZeroIv[kSms4KeySize] = {};
  // n bytes always suffice, since removing padding only shrinks the data.
  SecureBytes plain(n);
  const int m = sms4_cbc_decrypt_padded(kZeroIv, plain.data(), static_cast<int>(n), blob + (blobSize - n), key);
  if (m < 0) return TSP_E_OUTOFMEMORY;
  // The 512-byte cap applies even when the caller's output is larger.
  if (static_cast<size_t>(m) > kMaxIdentityPlaintext || static_cast<uint32_t>(m) > *length) return TSP_E_INTERNAL_ERROR;
  std::memcpy(out, plain.data(), static_cast<size_t>(m));
  *length = static_cast<uint32_t>(m);
  return TSP_SUCCESS;
}

}  // namespace provhub
