// The routines the policy class carries for every authorised command: the command HMAC and the
// encryption of new secrets, each replaced by the application's callback when the authorised
// object's usage policy has one.
#include "policy_routines.h"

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

template <typename Fn>
Fn CallbackFunction(UINT_PTR address) {
  return reinterpret_cast<Fn>(address);
}

// The usage secret of `object` (32 zero bytes for none) or TSP_E_POLICY_NO_SECRET.
uint32_t UsageSecret(const CCoreServiceLink& link, IUnknown* object, Secret32& S) {
  return link.GetObjectPolicySecret(object, S, Policy::kTypeUsage) ? TSP_SUCCESS : TSP_E_POLICY_NO_SECRET;
}

// The new usage and migration secrets that `holder` carries: flag 1, an object (its two
// policies); flag 0, a policy (no migration secret).
uint32_t NewSecrets(const CCoreServiceLink& link, IUnknown* holder, uint32_t flag, Secret32& usage,
                    Secret32& migration) {
  if (flag == 1) {
    if (!link.GetObjectPolicySecret(holder, usage, Policy::kTypeUsage)) return TSP_E_POLICY_NO_SECRET;
    if (!link.GetObjectPolicySecret(holder, migration, Policy::kTypeMigration)) return TSP_E_POLICY_NO_SECRET;
    return TSP_SUCCESS;
  }
  return CCoreServiceLink::GetPolicySecret(holder, usage) ? TSP_SUCCESS : TSP_E_POLICY_NO_SECRET;
}

}  // namespace

uint32_t PolicyRoutines::CalculateAuthHmac(const CCoreServiceLink& link, IUnknown* object, uint32_t mode,
                                           uint32_t ordinal, uint32_t nonceSize, const uint8_t* callerNonce,
                                           const uint8_t* tcmNonce, uint32_t* sequence, uint32_t digestSize,
                                           const uint8_t* digest, uint8_t* hmac) {
  if (!sequence || (mode != 0 && mode != 1)) return TSP_E_BAD_PARAMETER;
  const HmacMode hmacMode = mode == 1 ? HmacMode::Compute : HmacMode::Verify;
  // The reply of a command is checked with the next sequence number, whatever checks it.
  if (hmacMode == HmacMode::Verify) ++*sequence;
  CCoreServiceLink::Callback callback;
  if (uint32_t rc = CCoreServiceLink::FindPolicyCallback(object, Policy::kAttrCallbackHmac, callback)) return rc;
  if (callback.present) {
    return CallbackFunction<HmacCallback>(callback.address)(callback.appData, object, mode, ordinal, nonceSize,
                                                            callerNonce, tcmNonce, *sequence, digestSize, digest,
                                                            hmac);
  }
  Secret32 S;
  if (uint32_t rc = UsageSecret(link, object, S)) return rc;
  // The pure computation applies the verify increment itself: it is given the number from before.
  uint32_t n = hmacMode == HmacMode::Verify ? *sequence - 1 : *sequence;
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
  if (nonceSize != kSecretSize || size != kSecretSize) return TSP_E_BAD_PARAMETER;
  if (flag > 1) return TSP_E_BAD_PARAMETER;
  Secret32 S, usage, migration;
  if (uint32_t rc = UsageSecret(link, object, S)) return rc;
  if (uint32_t rc = NewSecrets(link, holder, flag, usage, migration)) return rc;
  return provhub::EncryptAuthXor(S, usage, flag == 1 ? &migration : nullptr, nonceSize, callerNonce, tcmNonce, sequence,
                                 size, out1, out2);
}

}  // namespace provhub
