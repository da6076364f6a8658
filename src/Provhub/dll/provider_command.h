// The provider's commands on the COM side: a row (provhub/command_runner.h) whose direct call is
// given the core service's ITCSBase, run on the path the context chooses, with every session's
// secret and HMAC taken from the authorised object's policy through the link record (so that an
// application's HMAC callback replaces the provider's computation).
//
//   ProviderRow c(TCM_ORD_Sign);
//   c.Key(handle).Sized(value, n).Session(KeyEntity(handle), &keyPolicy)
//    .Call([&](ITCSBase& core, DirectCall& call) { ... Tcsip_Sign(...) ... })
//    .Read([&](tcm::Reader& r, const CommandAnswer&) { ... });
//   return RunProviderCommand(link, c);
#pragma once

#include <unknwn.h>
#include <windows.h>

#include "Vaultcore.h"
#include "comkit/com_ptr.h"
#include "core_service_link.h"
#include "provhub/command_runner.h"

namespace provhub {

using ProviderRow = ProviderCommand<ITCSBase>;
using ProviderPath = CommandPath<ITCSBase, ITCSAuthorization>;

// A session's authority on the COM side: the usage-policy secret of `object` opens it (a null
// object: 32 zero bytes) and its command HMACs go through the policy routines.
class PolicyAuthority final : public SessionAuthority {
 public:
  PolicyAuthority(const CCoreServiceLink& link, IUnknown* object) : link_(link), object_(object) {}
  uint32_t OpeningSecret(Secret32& out) override;
  uint32_t CommandHmac(HmacMode mode, uint32_t ordinal, const uint8_t* callerNonce, const uint8_t* tcmNonce,
                       uint32_t* sequence, const Digest& digest, uint8_t hmac[kSecretSize]) override;

 private:
  const CCoreServiceLink& link_;
  IUnknown* object_;  // not counted: the command's caller holds it for the command's length
};

// The 32 parameter bytes that carry a new secret to the chip: `holder`'s new usage secret (flag
// 1: an object, the secret of its usage policy, none giving 32 zero bytes; flag 0: a policy)
// XORed with the pad of the session the fill is given, computed by the policy routine of
// `object`, the object whose secret keys that session (an application's callback of kind 0x100
// replaces it). The routine's second output is not sent.
SessionFillFn EncryptedSecretFill(const CCoreServiceLink& link, IUnknown* object, IUnknown* holder, uint32_t flag);

// A key object the command names: it must be loaded (the storage master key always counts as
// loaded; else TSP_E_KEY_NOT_LOADED), and its core-service handle goes into the row's handle list.
// Not a provider key: TSP_E_INTERNAL_ERROR. The row is left unchanged on failure.
uint32_t AddKeyObject(ProviderRow& row, IUnknown* key);

// The path the link's context chooses: the transport session while its transport control reads
// 1, else the core service directly. TSP_E_INTERNAL_ERROR when the object cannot reach the core
// service (created before Connect, or its context gone) or the transport.
uint32_t ChooseCommandPath(const CCoreServiceLink& link, comkit::ComPtr<ITCSBase>& core,
                           comkit::ComPtr<ITCSAuthorization>& auth, ProviderPath& path);

// Runs the row on the chosen path (RunCommand). A COM error raised by the core service's proxy
// passes through as a negative HRESULT in the result.
uint32_t RunProviderCommand(const CCoreServiceLink& link, const ProviderRow& row);

// TCM_GetCapability (no session): the chip's answer to an area and sub-capability, as the TCM
// object's capability queries send it. Direct: ITCSTcm::Tcsip_GetCapability; the outputs on the
// wire are BE32 size || answer.
ProviderRow ChipCapabilityRow(uint32_t area, const uint8_t* sub, uint32_t subSize, tcm::Bytes& answer);

}  // namespace provhub
