// The three migration commands of a key object, one row each (provider_command.h), the same row on
// the direct path (the core service's ITCSMigration) and through the transport session.
//
//   command                ordinal  parameters                                          sessions
//   AuthorizeMigrationKey  0x80C3   BE16 scheme || the migration key's tdTCM_PUBKEY      owner
//   CreateMigrationBlob    0x80C1   migration type 2 || ticket || BE32 n || encData      parent (or none), unbound
//   ConvertMigrationBlob   0x80C2   BE32 n || migrated data || BE32 m || enc sym key     parent (or none), exchange key
//
// CreateMigrationBlob's second session is bound to no entity and keyed with the migrated key's
// migration secret; its reply HMAC not verifying is reported as TSP_E_INTERNAL_ERROR (the owner
// and key sessions report TSP_E_AUTH_FAIL). The outputs are written only after every reply HMAC
// verified.
#pragma once

#include <cstdint>

#include "provhub/secret.h"
#include "provider_command.h"
#include "tcm/bytes.h"

namespace provhub {

// The ticket ends with the 16-bit migration scheme and a 32-byte check value.
constexpr size_t kTicketTailSize = 34;

ProviderRow AuthorizeMigrationKeyRow(uint16_t scheme, const tcm::Bytes& publicKey, SessionAuthority* ownerAuth,
                                     tcm::Bytes& ticket);

// The migration type sent is the ticket's scheme field, unchanged; the caller has checked that the
// ticket holds one (at least kTicketTailSize bytes).
ProviderRow CreateMigrationBlobRow(uint32_t parent, const tcm::Bytes& ticket, const tcm::Bytes& encData,
                                   SessionAuthority* parentAuth, SessionAuthority* migrationAuth,
                                   tcm::Bytes& migrated, tcm::Bytes& encSymKey);

ProviderRow ConvertMigrationBlobRow(uint32_t parent, uint32_t exchangeKey, const tcm::Bytes& migrated,
                                    const tcm::Bytes& encSymKey, SessionAuthority* parentAuth,
                                    SessionAuthority* exchangeAuth, tcm::Bytes& encData);

// The session of CreateMigrationBlob that proves the migration secret: keyed with that secret,
// read from the key's migration policy when the session opens (a policy without a stored secret:
// TSP_E_NO_POLICY; no migration policy: 32 zero bytes). A reply HMAC that does not verify is
// TSP_E_INTERNAL_ERROR.
class MigrationSecretAuthority final : public SessionAuthority {
 public:
  using SecretFn = std::function<bool(Secret32& out)>;
  explicit MigrationSecretAuthority(SecretFn secret) : secret_(std::move(secret)) {}
  uint32_t OpeningSecret(Secret32& out) override;
  uint32_t CommandHmac(HmacMode mode, uint32_t ordinal, const uint8_t* callerNonce, const uint8_t* tcmNonce,
                       uint32_t* sequence, const Digest& digest, uint8_t hmac[kSecretSize]) override;

 private:
  SecretFn secret_;
  Secret32 held_;
  bool read_ = false;
};

}  // namespace provhub
