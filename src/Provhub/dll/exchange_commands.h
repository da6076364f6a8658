// The chip's SM2 key exchange as three rows (provider_command.h), each the same row on the direct
// path (the core service's ITCSEccKeyExchange) and through the transport session.
//
//   command                  ordinal  handles                      parameters                  session
//   CreateKeyExchange        0x80AF   none                         none                        owner
//   GetKeyExchange           0x80B0   permanent key, exchange      see GetKeyExchangeRow       permanent key
//   ReleaseExchangeSession   0x80AE   exchange                     none                        none
//
// CreateKeyExchange answers the exchange session's handle ahead of its outputs, outside the reply
// digest: the row hands it over as soon as the answer is in, before the owner session's reply
// HMAC is checked, because the chip holds the session whatever that check finds. The exchange
// handle is held in host order; the transport's handle list carries it in wire order.
#pragma once

#include <cstdint>
#include <functional>

#include "provhub/exchange_answer.h"
#include "provider_command.h"
#include "tcm/bytes.h"

namespace provhub {

// `opened` is called with the exchange session's handle once the answer is in; `rx` receives this
// party's ephemeral point (at most kMaxExchangePoint bytes, never empty) only after the reply HMAC
// verified.
ProviderRow CreateKeyExchangeRow(SessionAuthority* ownerAuth, std::function<void(uint32_t)> opened, tcm::Bytes& rx);

// What GetKeyExchange sends after the exchange tag and the new key's encrypted usage secret.
struct KeyExchangeInputs {
  uint32_t permanentKey = 0;  // the core service's handle of the own SM2 key
  uint32_t session = 0;       // the exchange session, host order
  uint8_t tag = 0;            // 0 this party initiates, 1 it responds (passed as given)
  tcm::Bytes keyTemplate;     // the result key's blob (sent without a length field)
  tcm::Bytes peerPublicKey;   // the other party's public key
  tcm::Bytes zOwn, zPeer;     // the two user digests, 32 bytes each
  tcm::Bytes peerPoint;       // the other party's ephemeral point
};

// Parameters: tag || encrypted usage secret (32, written by `encryptedSecret` from the open
// session) || key template || BE32 n || peer key || BE32 32 || Z own || BE32 32 || Z peer || BE32 m
// || peer point. The answer (the shared key as a tdTCM_KEY, Sx, Sy) is read from its own size
// fields within their bounds (exchange_answer.h) into `out` once the reply HMAC verified.
ProviderRow GetKeyExchangeRow(const KeyExchangeInputs& in, SessionAuthority* keyAuth, SessionFillFn encryptedSecret,
                              ExchangeResult& out);

ProviderRow ReleaseExchangeSessionRow(uint32_t session);

// An authority that reports a reply HMAC that does not verify with a code of its own (the other
// results of `inner` pass unchanged). CreateKeyExchange reports it as TSP_E_INTERNAL_ERROR on the
// direct path and TSP_E_TRANS_AUTHFAIL inside the transport.
class ReplyCheckCode final : public SessionAuthority {
 public:
  ReplyCheckCode(SessionAuthority& inner, uint32_t code) : inner_(inner), code_(code) {}
  uint32_t OpeningSecret(Secret32& out) override { return inner_.OpeningSecret(out); }
  uint32_t CommandHmac(HmacMode mode, uint32_t ordinal, const uint8_t* callerNonce, const uint8_t* tcmNonce,
                       uint32_t* sequence, const Digest& digest, uint8_t hmac[kSecretSize]) override;

 private:
  SessionAuthority& inner_;
  uint32_t code_;
};

}  // namespace provhub
