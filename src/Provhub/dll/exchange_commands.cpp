/*
 * Builds the three provider rows of the chip's SM2 key exchange and ReplyCheckCode, the authority
 * that swaps a failed reply HMAC check for a code of its own. Each row pairs a direct-path call
 * into the core service's ITCSEccKeyExchange with a Read step. The Call step puts its handles and
 * outputs into the DirectCall, and the Read step then checks the answer and moves it into the
 * caller's variables. CreateKeyExchange hands out the session handle through Arrived, before its
 * point is read.
 */
#include "exchange_commands.h"

#include <cstring>

#include "provhub/provider_codes.h"
#include "tcm/ordinals.h"

namespace provhub {

namespace {

bool AskExchange(ITCSBase& core, comkit::ComPtr<ITCSEccKeyExchange>& out) {
  return comkit::ComPtr<ITCSBase>(&core).As(out) == S_OK;
}

// A byte string the proxy takes as non-const input: null when empty.
BYTE* InBuffer(tcm::Bytes& b) { return b.empty() ? nullptr : b.data(); }
UINT32 InSize(const tcm::Bytes& b) { return static_cast<UINT32>(b.size()); }

// The encrypted usage secret stands right after the one-byte tag.
constexpr size_t kEncryptedSecretAt = 1;

}  // namespace

uint32_t ReplyCheckCode::CommandHmac(HmacMode mode, uint32_t ordinal, const uint8_t* callerNonce,
                                     const uint8_t* tcmNonce, uint32_t* sequence, const Digest& digest,
                                     uint8_t hmac[kSecretSize]) {
  const uint32_t rc = inner_.CommandHmac(mode, ordinal, callerNonce, tcmNonce, sequence, digest, hmac);
  // Only a failed Verify is renamed; a failure while computing the HMAC, and every other result,
  // passes through unchanged.
  return mode == HmacMode::Verify && rc == tcm::TSP_E_AUTH_FAIL ? code_ : rc;
}

ProviderRow CreateKeyExchangeRow(SessionAuthority* ownerAuth, std::function<void(uint32_t)> opened, tcm::Bytes& rx) {
  ProviderRow c(tcm::TCM_ORD_CreateKeyExchange);
  c.Session(OwnerEntity(), ownerAuth).LeadingHandle();
  c.Call([](ITCSBase& core, DirectCall& call) -> uint32_t {
     comkit::ComPtr<ITCSEccKeyExchange> exchange;
     if (!AskExchange(core, exchange)) return TSP_E_INTERNAL_ERROR;
     UINT32 session = 0;
     detail::TaskOutput point;
     // call.auth[0] is the owner session's authorisation that the row's Session step set up.
     const HRESULT hr = exchange->Tcsip_CreateKeyExchange(call.auth[0], &session, &point.size, &point.data);
     if (hr != S_OK) return static_cast<uint32_t>(hr);
     // The session handle goes into call.handles so that Arrived and Read see exactly one handle
     // on this path.
     call.handles.push_back(session);
     call.outputs.sized32(point.data, point.size);
     return TSP_SUCCESS;
   })
      .Arrived([opened](const std::vector<uint32_t>& handles) {
        // Any other handle count leaves `opened` uncalled, so the object records no session.
        if (handles.size() == 1 && opened) opened(handles[0]);
      })
      .Read([&rx](tcm::Reader& r, const CommandAnswer& a) {
        if (a.handles.size() != 1) return TSP_E_INTERNAL_ERROR;
        tcm::Bytes point;
        // A missing, empty or oversized point is rejected, and `rx` keeps its old value.
        if (!r.sized32(point) || point.empty() || point.size() > kMaxExchangePoint) return TSP_E_INTERNAL_ERROR;
        rx = std::move(point);
        return TSP_SUCCESS;
      });
  return c;
}

ProviderRow GetKeyExchangeRow(const KeyExchangeInputs& in, SessionAuthority* keyAuth, SessionFillFn encryptedSecret,
                              ExchangeResult& out) {
  ProviderRow c(tcm::TCM_ORD_GetKeyExchange);
  c.Key(in.permanentKey).Key(HeldHandle(in.session)).U8(in.tag).SessionFill(0, kSecretSize, std::move(encryptedSecret));
  c.Raw(in.keyTemplate.data(), in.keyTemplate.size())
      .Sized(in.peerPublicKey.data(), in.peerPublicKey.size())
      .Sized(in.zOwn.data(), in.zOwn.size())
      .Sized(in.zPeer.data(), in.zPeer.size())
      .Sized(in.peerPoint.data(), in.peerPoint.size())
      .Session(KeyEntity(in.permanentKey), keyAuth);
  c.Call([in](ITCSBase& core, DirectCall& call) -> uint32_t {
     comkit::ComPtr<ITCSEccKeyExchange> exchange;
     if (!AskExchange(core, exchange)) return TSP_E_INTERNAL_ERROR;
     TCM_AUTHDATA secret{};
     // The parameters start with the one-byte tag, followed by the 32 bytes that SessionFill
     // wrote. So the fill must have run before this copy, or the bytes copied here are not the
     // encrypted secret.
     std::memcpy(secret.authdata, call.params.data() + kEncryptedSecretAt, kSecretSize);
     // These are copies because the proxy takes non-const buffers, while the captured `in` is
     // const.
     tcm::Bytes peerKey = in.peerPublicKey, zOwn = in.zOwn, zPeer = in.zPeer, peerPoint = in.peerPoint,
                keyTemplate = in.keyTemplate;
     detail::TaskOutput shared, sx, sy;
     const HRESULT hr = exchange->Tcsip_GetKeyExchange(
         call.keys[0], in.session, in.tag, secret, InSize(peerKey), InBuffer(peerKey), InSize(zOwn), InBuffer(zOwn),
         InSize(zPeer), InBuffer(zPeer), InSize(peerPoint), InBuffer(peerPoint), InSize(keyTemplate),
         InBuffer(keyTemplate), call.auth[0], &shared.size, &shared.data, &sx.size, &sx.data, &sy.size, &sy.data);
     // The secret is wiped whether or not the call succeeded.
     tcm::secureWipe(secret.authdata, sizeof secret.authdata);
     if (hr != S_OK) return static_cast<uint32_t>(hr);
     // The shared key goes in with no length field, and Sx and Sy each carry a 32-bit size; the
     // parser reads the key's length from the key's own fields.
     call.outputs.bytes(shared.data, shared.size).sized32(sx.data, sx.size).sized32(sy.data, sy.size);
     return TSP_SUCCESS;
   })
      .Read([&out](tcm::Reader& r, const CommandAnswer& a) {
        // The shared key's length comes from its own size fields, on both paths alike.
        ExchangeResult got;
        if (uint32_t rc = ParseGetKeyExchangeAnswer(a.output, a.size, got)) return rc;
        (void)r.skip(r.remaining());
        out = std::move(got);
        return TSP_SUCCESS;
      });
  return c;
}

ProviderRow ReleaseExchangeSessionRow(uint32_t session) {
  ProviderRow c(tcm::TCM_ORD_ReleaseExchangeSession);
  c.Key(HeldHandle(session)).Call([session](ITCSBase& core, DirectCall& call) -> uint32_t {
    comkit::ComPtr<ITCSEccKeyExchange> exchange;
    if (!AskExchange(core, exchange)) {
      // The call is flagged as never sent because the release did not reach the chip.
      call.notSent = true;
      return TSP_E_INTERNAL_ERROR;
    }
    // This command carries no session, so no authorisation is passed.
    return static_cast<uint32_t>(exchange->Tcsip_ReleaseExchangeSession(session));
  });
  return c;
}

}  // namespace provhub
