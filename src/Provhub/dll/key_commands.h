// The commands a key object runs on its key, one row each (provider_command.h): the runner takes
// every row down the direct path (the core service's ITCSKey / ITCSAuthorization method) or
// through the context's transport session, with the same parameter bytes, digests and sessions.
//
// Handles are the core service's (TCM_KH_SMK held in wire order). A null authority means the
// command runs without that session. The outputs are written only when the row's reader runs,
// that is after every reply HMAC verified.
//
//   command          ordinal        parameters                                       sessions
//   LoadKey          0x80EF         key blob                                          parent (or none)
//   CreateWrapKey    0x801F         enc usage secret 32 || enc migration secret 32 || template   parent
//   WrapKey          0x80BD         enc usage secret 32 || enc migration secret 32 || key          wrapping key
//   CertifyKey       0x8032         antiReplay 32                                    certifier, key (either may be absent)
//   CertifyKey2      0x8033         antiReplay 32                                    key, certifier
//   GetPubKey        0x8021         none                                              key (or none)
//   FlushSpecific    0x80BA         BE32 1 (a key)                                    none
//   ChangeAuth       0x800C         BE16 4 || enc new secret 32 || BE16 5 || BE32 n || encData   parent, unbound (the key's old secret)
//   ChangeAuthOwner  0x8010         BE16 4 || enc new secret 32 || BE16 4 (or 2)      owner
//
// The chip defines one weakness that the provider keeps: CreateWrapKey and WrapKey carry the new
// key's usage secret and migration secret XORed with the same pad (SM3 of the parent session's
// shared secret and sequence number). Whoever knows one of the two secrets learns the other from
// the command bytes, and a migration secret of 32 zero bytes shows the pad itself. Applications
// that must keep the usage secret from holders of the migration secret cannot rely on this
// command to do so.
#pragma once

#include <cstdint>
#include <vector>

#include "provhub/secret.h"
#include "provider_command.h"
#include "tcm/bytes.h"
#include "tcm/tcm_types.h"

namespace provhub {

// `arrived` collects every handle the answer named, before its checks: what the caller must evict
// when the load then fails.
ProviderRow LoadKeyRow(uint32_t parent, const tcm::Bytes& blob, SessionAuthority* parentAuth, uint32_t& loaded,
                       std::vector<uint32_t>& arrived);

// `ordinal` TCM_ORD_CreateWrapKey (`key` the template) or TCM_ORD_WrapKey (`key` with its plain
// store record). `secrets` writes the two encrypted secrets (64 bytes) from the parent's session.
ProviderRow CreateWrapKeyRow(uint32_t ordinal, uint32_t parent, SessionAuthority* parentAuth, SessionFillFn secrets,
                             const tcm::Bytes& key, tcm::Bytes& newBlob);

// `ordinal` TCM_ORD_CertifyKey or TCM_ORD_CertifyKey2. At least one session for CertifyKey2 (the
// certifying key's when there is one).
ProviderRow CertifyKeyRow(uint32_t ordinal, uint32_t certifier, uint32_t key, const uint8_t antiReplay[32],
                          SessionAuthority* certAuth, SessionAuthority* keyAuth, tcm::Bytes& info,
                          tcm::Bytes& signature);

// The key's tdTCM_PUBKEY as the chip answers it.
ProviderRow GetPubKeyRow(uint32_t key, SessionAuthority* keyAuth, tcm::Bytes& pubKey);

ProviderRow EvictKeyRow(uint32_t key);

// `newSecret` writes the new usage secret (32 bytes) encrypted for the parent's session; the
// second session is bound to no entity and keyed with the key's current secret (`keyAuth`).
ProviderRow ChangeAuthRow(uint32_t parent, SessionAuthority* parentAuth, SessionAuthority* keyAuth,
                          SessionFillFn newSecret, const tcm::Bytes& encData, tcm::Bytes& newEncData);

// `entityType`: whose secret the owner changes, the storage master key's (TCM_ET_SMK) or its own
// (TCM_ET_OWNER).
ProviderRow ChangeAuthOwnerRow(SessionAuthority* ownerAuth, SessionFillFn newSecret,
                               uint16_t entityType = tcm::TCM_ET_SMK);

}  // namespace provhub
