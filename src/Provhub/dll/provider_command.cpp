/*
 * Connects the policy routines and the core-service link to the provider's command rows.
 * PolicyAuthority answers a command's authorisation from its object's usage policy.
 * EncryptedSecretFill builds a session filler that encrypts new secrets with the session's nonces
 * and sequence, and ChipCapabilityRow builds a GetCapability row whose answer lands in the
 * caller's buffer. RunProviderCommand picks the path, the selected transport or else the core
 * service's ITCSAuthorization, and runs a row over it.
 */
#include "provider_command.h"

#include "com_support.h"
#include "policy_routines.h"
#include "provhub/policy.h"
#include "provhub/provider_codes.h"
#include "tcm/ordinals.h"
#include "vaultcore/taskmem.h"

namespace provhub {

uint32_t PolicyAuthority::OpeningSecret(Secret32& out) {
  return link_.GetObjectPolicySecret(object_, out, Policy::kTypeUsage) ? TSP_SUCCESS : TSP_E_POLICY_NO_SECRET;
}

uint32_t PolicyAuthority::CommandHmac(HmacMode mode, uint32_t ordinal, const uint8_t* callerNonce,
                                      const uint8_t* tcmNonce, uint32_t* sequence, const Digest& digest,
                                      uint8_t hmac[kSecretSize]) {
  // Compute maps to mode 1 and Verify to 0; nonces and digest are always 32 bytes here.
  return PolicyRoutines::CalculateAuthHmac(link_, object_, mode == HmacMode::Compute ? 1 : 0, ordinal, kSecretSize,
                                           callerNonce, tcmNonce, sequence, kSecretSize, digest.data(), hmac);
}

SessionFillFn EncryptedSecretFill(const CCoreServiceLink& link, IUnknown* object, IUnknown* holder, uint32_t flag) {
  // link is captured by reference, so it must outlive the returned filler; object and holder are
  // captured as raw pointers.
  return [&link, object, holder, flag](const ApSessionState& s, uint8_t* out, size_t size) -> uint32_t {
    if (size != kSecretSize) return TSP_E_INTERNAL_ERROR;
    // The second output is a scratch buffer and is discarded; only the first reaches out.
    Secret32 second;
    return PolicyRoutines::EncryptAuthXor(link, object, holder, flag, kSecretSize, s.CallerNonce().nonce,
                                          s.TcmNonce().nonce, s.Record().Sequence, kSecretSize, out, second.data());
  };
}

uint32_t AddKeyObject(ProviderRow& row, IUnknown* key) {
  bool loaded = false;
  if (uint32_t rc = CCoreServiceLink::IsKeyLoaded(key, loaded)) return rc;
  // The key must be loaded before its handle can be read and placed in the row.
  if (!loaded) return TSP_E_KEY_NOT_LOADED;
  uint32_t handle = 0;
  if (!CCoreServiceLink::GetKeyHandle(key, handle)) return TSP_E_INTERNAL_ERROR;
  row.Key(handle);
  return TSP_SUCCESS;
}

uint32_t ChooseCommandPath(const CCoreServiceLink& link, comkit::ComPtr<ITCSBase>& core,
                           comkit::ComPtr<ITCSAuthorization>& auth, ProviderPath& path) {
  // Cleared first so a failure leaves no stale pointers in path.
  path = {};
  if (!link.QueryCoreServiceBase(core)) return TSP_E_INTERNAL_ERROR;
  path.core = core.Get();
  // With a transport selected, ITCSAuthorization is never queried and path.auth stays null.
  if (link.IsTransportSelected()) {
    path.transport = link.Transport();
    return path.transport ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
  }
  if (core.As(auth) != S_OK) return TSP_E_INTERNAL_ERROR;
  path.auth = auth.Get();
  return TSP_SUCCESS;
}

uint32_t RunProviderCommand(const CCoreServiceLink& link, const ProviderRow& row) {
  comkit::ComPtr<ITCSBase> core;
  comkit::ComPtr<ITCSAuthorization> auth;
  ProviderPath path;
  if (uint32_t rc = ChooseCommandPath(link, core, auth, path)) return rc;
  return RunCommand(row, path);
}

ProviderRow ChipCapabilityRow(uint32_t area, const uint8_t* sub, uint32_t subSize, tcm::Bytes& answer) {
  ProviderRow c(tcm::TCM_ORD_GetCapability);
  // A null sub gives an empty subCap whatever subSize says.
  tcm::Bytes subCap(sub, sub + (sub ? subSize : 0));
  c.U32(area).Sized(subCap.data(), subCap.size())
      .Call([area, subCap](ITCSBase& core, DirectCall& call) -> uint32_t {
        comkit::ComPtr<ITCSTcm> tcm;
        if (comkit::ComPtr<ITCSBase>(&core).As(tcm) != S_OK) return TSP_E_INTERNAL_ERROR;
        tcm::Bytes s = subCap;
        detail::TaskOutput resp;
        HRESULT hr = tcm->Tcsip_GetCapability(area, static_cast<UINT32>(s.size()), s.empty() ? nullptr : s.data(),
                                              &resp.size, &resp.data);
        if (hr != S_OK) return static_cast<uint32_t>(hr);
        // The response is appended as a size-prefixed field, which Read takes back out with
        // sized32.
        call.outputs.sized32(resp.data, resp.size);
        return TSP_SUCCESS;
      })
      .Read([&answer](tcm::Reader& r, const CommandAnswer&) {
        tcm::Bytes got;
        if (!r.sized32(got)) return TSP_E_INTERNAL_ERROR;
        answer = std::move(got);
        return TSP_SUCCESS;
      });
  return c;
}

}  // namespace provhub
