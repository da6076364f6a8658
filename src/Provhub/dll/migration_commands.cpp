/*
 * Builds the three migration commands as ProviderRows. Each row encodes its parameters and
 * sessions once. Its Call lambda serves the direct path: it unpacks those same parameter bytes
 * back into ITCSMigration arguments and writes the reply in the same shape the chip returns. Its
 * Read lambda parses that reply into output buffers the caller passed by reference, so those
 * buffers must outlive the row. MigrationSecretAuthority supplies the migration secret for
 * CreateMigrationBlob's unbound session and reads it at most once per instance.
 */
#include "migration_commands.h"

#include "provhub/provider_codes.h"
#include "tcm/ordinals.h"

namespace provhub {

namespace {

bool AskMigration(ITCSBase& core, comkit::ComPtr<ITCSMigration>& out) {
  // Anything other than S_OK from the interface query counts as failure, and the caller reports it
  // as TSP_E_INTERNAL_ERROR.
  return comkit::ComPtr<ITCSBase>(&core).As(out) == S_OK;
}

// `size` parameter bytes from `at` as a buffer of their own (the proxy takes non-const input).
tcm::Bytes ParamsAt(const tcm::Bytes& params, size_t at, size_t size) {
  // The range is not checked; each caller computes `at` and `size` from the layout it encoded, and
  // `at + size` must not pass the end of `params`.
  return tcm::Bytes(params.begin() + static_cast<long>(at), params.begin() + static_cast<long>(at + size));
}

}  // namespace

uint32_t MigrationSecretAuthority::OpeningSecret(Secret32& out) {
  if (!read_) {
    // A missing or failing source leaves read_ false, so a later open asks again. After one
    // success, the held secret is reused without calling the source.
    if (!secret_ || !secret_(held_)) return tcm::TSP_E_NO_POLICY;
    read_ = true;
  }
  out = held_;
  return TSP_SUCCESS;
}

uint32_t MigrationSecretAuthority::CommandHmac(HmacMode mode, uint32_t, const uint8_t*, const uint8_t*,
                                               uint32_t* sequence, const Digest& digest, uint8_t hmac[kSecretSize]) {
  // Computing an HMAC before OpeningSecret succeeded would use an unset key, so it is refused.
  if (!read_) return TSP_E_INTERNAL_ERROR;
  // HMAC-SM3 keyed with the secret itself over the digest and the sequence number: no nonces.
  const uint32_t rc = CalculateCommandHmac(mode, held_, kSecretSize, nullptr, nullptr, sequence, digest.size(),
                                           digest.data(), hmac);
  return rc == tcm::TSP_E_AUTH_FAIL ? TSP_E_INTERNAL_ERROR : rc;
}

ProviderRow AuthorizeMigrationKeyRow(uint16_t scheme, const tcm::Bytes& publicKey, SessionAuthority* ownerAuth,
                                     tcm::Bytes& ticket) {
  ProviderRow c(tcm::TCM_ORD_AuthorizeMigrationKey);
  // The scheme is also captured by the lambda, so the direct path never re-parses it from the
  // parameters.
  c.U16(scheme).Raw(publicKey.data(), publicKey.size()).Session(OwnerEntity(), ownerAuth);
  c.Call([scheme](ITCSBase& core, DirectCall& call) -> uint32_t {
     comkit::ComPtr<ITCSMigration> migration;
     if (!AskMigration(core, migration)) return TSP_E_INTERNAL_ERROR;
     // Skips the two scheme bytes; the rest of the parameters is the public key.
     tcm::Bytes key = ParamsAt(call.params, 2, call.params.size() - 2);
     detail::TaskOutput out;
     HRESULT hr = migration->Tcsip_AuthorizeMigrationKey(scheme, static_cast<UINT32>(key.size()), key.data(),
                                                         call.auth[0], &out.size, &out.data);
     if (hr == S_OK) call.outputs.bytes(out.data, out.size);
     return static_cast<uint32_t>(hr);
   })
      .Read([&ticket](tcm::Reader& r, const CommandAnswer&) {
        tcm::Bytes got;
        // The whole reply is the ticket and must be at least 34 bytes. `ticket` is assigned only
        // on success.
        if (r.remaining() < kTicketTailSize || !r.bytes(got, r.remaining())) return TSP_E_INTERNAL_ERROR;
        ticket = std::move(got);
        return TSP_SUCCESS;
      });
  return c;
}

ProviderRow CreateMigrationBlobRow(uint32_t parent, const tcm::Bytes& ticket, const tcm::Bytes& encData,
                                   SessionAuthority* parentAuth, SessionAuthority* migrationAuth,
                                   tcm::Bytes& migrated, tcm::Bytes& encSymKey) {
  ProviderRow c(tcm::TCM_ORD_CreateMigrationBlob);
  const size_t ticketSize = ticket.size();
  // The ticket's scheme field, as it stands, is the migration type.
  const uint8_t* type = ticket.data() + ticketSize - kTicketTailSize;
  c.Key(parent).Raw(type, 2).Raw(ticket.data(), ticketSize).Sized(encData.data(), encData.size());
  if (parentAuth) c.Session(KeyEntity(parent), parentAuth);
  // The parent session is optional; the migration session is always added last, so its auth slot
  // is 1 with a parent and 0 without.
  c.Session(UnboundEntity(), migrationAuth);
  const bool withParent = parentAuth != nullptr;
  c.Call([ticketSize, withParent](ITCSBase& core, DirectCall& call) -> uint32_t {
     comkit::ComPtr<ITCSMigration> migration;
     if (!AskMigration(core, migration)) return TSP_E_INTERNAL_ERROR;
     // The parent handle travels in call.keys, so the parameters start with the type in big-endian
     // order; bytes 0x00 0x01 give type 1.
     const uint16_t migrationType = static_cast<uint16_t>(call.params[0] << 8 | call.params[1]);
     tcm::Bytes t = ParamsAt(call.params, 2, ticketSize);
     // The data starts after the 2 type bytes, the ticket and its own 4-byte length prefix. For
     // example, a 100-byte ticket gives dataAt 106.
     const size_t dataAt = 2 + ticketSize + 4;
     tcm::Bytes data = ParamsAt(call.params, dataAt, call.params.size() - dataAt);
     detail::TaskOutput blob, key;
     HRESULT hr = migration->Tcsip_CreateMigrationBlob(
         call.keys[0], migrationType, static_cast<UINT32>(t.size()), t.data(), static_cast<UINT32>(data.size()),
         data.data(), withParent ? call.auth[0] : nullptr, withParent ? call.auth[1] : call.auth[0], &blob.size,
         &blob.data, &key.size, &key.data);
     if (hr == S_OK) call.outputs.sized32(blob.data, blob.size).sized32(key.data, key.size);
     return static_cast<uint32_t>(hr);
   })
      .Read([&migrated, &encSymKey](tcm::Reader& r, const CommandAnswer&) {
        tcm::Bytes m, k;
        // Both outputs must be present and non-empty. Neither caller buffer changes unless both
        // parse.
        if (!r.sized32(m) || !r.sized32(k) || m.empty() || k.empty()) return TSP_E_INTERNAL_ERROR;
        migrated = std::move(m);
        encSymKey = std::move(k);
        return TSP_SUCCESS;
      });
  return c;
}

ProviderRow ConvertMigrationBlobRow(uint32_t parent, uint32_t exchangeKey, const tcm::Bytes& migrated,
                                    const tcm::Bytes& encSymKey, SessionAuthority* parentAuth,
                                    SessionAuthority* exchangeAuth, tcm::Bytes& encData) {
  ProviderRow c(tcm::TCM_ORD_ConvertMigrationBlob);
  c.Key(parent).Key(exchangeKey).Sized(migrated.data(), migrated.size()).Sized(encSymKey.data(), encSymKey.size());
  if (parentAuth) c.Session(KeyEntity(parent), parentAuth);
  c.Session(KeyEntity(exchangeKey), exchangeAuth);
  const bool withParent = parentAuth != nullptr;
  const size_t migratedSize = migrated.size();
  c.Call([withParent, migratedSize](ITCSBase& core, DirectCall& call) -> uint32_t {
     comkit::ComPtr<ITCSMigration> migration;
     if (!AskMigration(core, migration)) return TSP_E_INTERNAL_ERROR;
     // Both handles go to call.keys, so the migrated data starts right after its 4-byte length.
     // For example, with 256 migrated bytes the key length prefix sits at 260 and keyAt is 264.
     tcm::Bytes data = ParamsAt(call.params, 4, migratedSize);
     const size_t keyAt = 4 + migratedSize + 4;
     tcm::Bytes key = ParamsAt(call.params, keyAt, call.params.size() - keyAt);
     detail::TaskOutput out;
     HRESULT hr = migration->Tcsip_ConvertMigrationBlob(
         call.keys[0], call.keys[1], static_cast<UINT32>(data.size()), data.data(), static_cast<UINT32>(key.size()),
         key.empty() ? nullptr : key.data(), withParent ? call.auth[0] : nullptr,
         withParent ? call.auth[1] : call.auth[0], &out.size, &out.data);
     // The local copy of the migrated data is wiped whether or not the call succeeded.
     tcm::secureWipe(data.data(), data.size());
     if (hr == S_OK) call.outputs.sized32(out.data, out.size);
     return static_cast<uint32_t>(hr);
   })
      .Read([&encData](tcm::Reader& r, const CommandAnswer&) {
        tcm::Bytes got;
        // An empty result counts as failure, and `encData` is left unchanged.
        if (!r.sized32(got) || got.empty()) return TSP_E_INTERNAL_ERROR;
        encData = std::move(got);
        return TSP_SUCCESS;
      });
  return c;
}

}  // namespace provhub
