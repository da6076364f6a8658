// ITCPAMigration of the key object: the three migration commands, each one row over the link's
// command runner (migration_commands.h). A failed command sets no output and leaves every key
// object as it was.
#include <objbase.h>

#include "key_object_com.h"
#include "migration_commands.h"
#include "provhub/policy.h"

namespace provhub {

namespace {

namespace K = keyattr;

// Yields the key's core-service handle only once the key reports itself loaded. A failed lookup
// passes its own code through, an unloaded key gives TSP_E_KEY_NOT_LOADED, and a loaded key whose
// handle cannot be read gives TSP_E_INTERNAL_ERROR.
uint32_t LoadedKeyHandle(IUnknown* key, uint32_t& handle) {
  bool loaded = false;
  if (uint32_t rc = CCoreServiceLink::IsKeyLoaded(key, loaded)) return rc;
  if (!loaded) return TSP_E_KEY_NOT_LOADED;
  return CCoreServiceLink::GetKeyHandle(key, handle) ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
}

// The return is the lookup's status and `required` is the answer. Each method here refuses with
// TSP_E_POLICY_NO_SECRET when its mandatory session's policy holds no secret; for a parent, the
// answer only decides between an authority and null.
uint32_t NeedsAuth(IUnknown* object, uint32_t policyType, bool& required) {
  return CCoreServiceLink::IsAuthorizationRequired(object, policyType, required);
}

// The owner's object: the context's TCM object, whose usage policy holds the owner secret.
uint32_t OwnerObject(const CCoreServiceLink& link, comkit::ComPtr<IUnknown>& tcmObject) {
  comkit::ComPtr<ITCPAContext> context;
  if (!link.QueryContext(context)) return TSP_E_INTERNAL_ERROR;
  const HRESULT hr = context->GetTCMObject(tcmObject.Put());
  // Any HRESULT other than S_OK, success codes included, is passed on as the status; a null object
  // behind S_OK becomes TSP_E_INTERNAL_ERROR.
  if (hr != S_OK) return static_cast<uint32_t>(hr);
  return tcmObject ? TSP_SUCCESS : TSP_E_INTERNAL_ERROR;
}

}  // namespace

STDMETHODIMP CTCPAKey::AuthorizeMigrationKey(ITCPAKey* pMigrationKey, UINT16 migrationScheme,
                                             UINT32* pulMigrationKeyAuthSize, BYTE** ppulMigrationKeyAuth) {
  // The outputs are cleared before any check, so every failure leaves them empty. The owner
  // session is mandatory, and the ticket is handed out only after the command's reply verified.
  return ProviderGuard([&] {
    ClearOut(pulMigrationKeyAuthSize, ppulMigrationKeyAuth);
    if (!pMigrationKey || !pulMigrationKeyAuthSize || !ppulMigrationKeyAuth) return Result(TSP_E_BAD_PARAMETER);
    if (!Link()) return Result(TSP_E_INTERNAL_ERROR);
    comkit::ComPtr<IUnknown> owner;
    if (uint32_t rc = OwnerObject(*Link(), owner)) return Result(rc);
    bool ownerAuth = false;
    if (uint32_t rc = NeedsAuth(owner.Get(), Policy::kTypeUsage, ownerAuth)) return Result(rc);
    if (!ownerAuth) return Result(TSP_E_POLICY_NO_SECRET);
    tcm::Bytes publicKey;
    // The migration key's public blob is read from the object as it stands; the key need not be
    // loaded for this command.
    if (uint32_t rc = CCoreServiceLink::GetKeyPublicBlob(pMigrationKey, publicKey)) return Result(rc);
    // The owner session is keyed from the TCM object's usage policy, the same object checked for a
    // secret above.
    PolicyAuthority ownerAuthority(*Link(), owner.Get());
    tcm::Bytes ticket;
    if (uint32_t rc = RunProviderCommand(
            *Link(), AuthorizeMigrationKeyRow(migrationScheme, publicKey, &ownerAuthority, ticket)))
      return Result(rc);
    return HandOut(ticket.data(), ticket.size(), pulMigrationKeyAuthSize, ppulMigrationKeyAuth);
  });
}

// A ticket shorter than its scheme field and check value is refused as a bad argument.
STDMETHODIMP CTCPAKey::CreateMigrationBlob(ITCPAKey* pParentKey, UINT32 ulMigTicketLength, BYTE* rgbMigTicket,
                                           UINT32* pulMigratedDataSize, BYTE** prgbMigratedData,
                                           UINT32* pulEncSymKeySize, BYTE** prgbEncSymKey) {
  return ProviderGuard([&] {
    ClearOut(pulMigratedDataSize, prgbMigratedData);
    ClearOut(pulEncSymKeySize, prgbEncSymKey);
    if (!pParentKey || ulMigTicketLength == 0 || !rgbMigTicket) return Result(TSP_E_BAD_PARAMETER);
    if (!pulMigratedDataSize || !prgbMigratedData || !pulEncSymKeySize || !prgbEncSymKey)
      return Result(TSP_E_BAD_PARAMETER);
    if (ulMigTicketLength < kTicketTailSize) return Result(TSP_E_BAD_PARAMETER);
    if (!Link()) return Result(TSP_E_INTERNAL_ERROR);
    uint32_t parent = 0, self = 0;
    // Both the parent and this key must already be loaded; neither is loaded here.
    if (uint32_t rc = LoadedKeyHandle(pParentKey, parent)) return Result(rc);
    if (uint32_t rc = LoadedKeyHandle(Self(), self)) return Result(rc);
    bool keyAuth = false, parentAuth = false;
    // This key's migration policy must hold a secret, since it keys the mandatory second session.
    // The parent's usage secret is optional, and without it the row gets a null parent authority.
    if (uint32_t rc = NeedsAuth(Self(), Policy::kTypeMigration, keyAuth)) return Result(rc);
    if (!keyAuth) return Result(TSP_E_POLICY_NO_SECRET);
    if (uint32_t rc = NeedsAuth(pParentKey, Policy::kTypeUsage, parentAuth)) return Result(rc);

    SecureBytes encPart;
    // This key's encrypted part from its blob attribute, copied into the tcm::Bytes the row takes.
    if (uint32_t rc = CCoreServiceLink::GetKeyBlobAttrib(Self(), encPart)) return Result(rc);
    const tcm::Bytes encData(encPart.data(), encPart.data() + encPart.size());
    const tcm::Bytes ticket(rgbMigTicket, rgbMigTicket + ulMigTicketLength);
    const CCoreServiceLink& link = *Link();
    IUnknown* key = Self();
    PolicyAuthority parentAuthority(link, pParentKey);
    // The migration secret is fetched through the lambda only when the session needs it. Capturing
    // `link` by reference ties the authority's use to this call.
    MigrationSecretAuthority migrationAuthority(
        [&link, key](Secret32& out) { return link.GetObjectPolicySecret(key, out, Policy::kTypeMigration); });
    tcm::Bytes migrated, encSymKey;
    if (uint32_t rc = RunProviderCommand(link, CreateMigrationBlobRow(parent, ticket, encData,
                                                                      parentAuth ? &parentAuthority : nullptr,
                                                                      &migrationAuthority, migrated, encSymKey)))
      return Result(rc);
    // If the first hand-out fails, nothing else has been allocated. If the second fails, the first
    // buffer is freed and its outputs reset, so the caller gets both results or neither.
    if (HRESULT hr = HandOut(migrated.data(), migrated.size(), pulMigratedDataSize, prgbMigratedData)) return hr;
    if (HRESULT hr = HandOut(encSymKey.data(), encSymKey.size(), pulEncSymKeySize, prgbEncSymKey)) {
      CoTaskMemFree(*prgbMigratedData);
      ClearOut(pulMigratedDataSize, prgbMigratedData);
      return hr;
    }
    return S_OK;
  });
}

// A null encrypted symmetric key with a non-zero size is refused as a bad argument.
STDMETHODIMP CTCPAKey::ConvertMigrationBlob(ITCPAKey* pMektKey, ITCPAKey* pParentKey, UINT32 ulMigratedDataSize,
                                            BYTE* rgbMigratedData, UINT32 ulEncSymKeySize, BYTE* rgbEncSymKey) {
  return ProviderGuard([&] {
    if (!pMektKey || !pParentKey || ulMigratedDataSize == 0 || !rgbMigratedData) return Result(TSP_E_BAD_PARAMETER);
    // A zero size with a null pointer is accepted; the conditional below then builds an empty
    // symmetric key instead of doing arithmetic on a null pointer.
    if (ulEncSymKeySize && !rgbEncSymKey) return Result(TSP_E_BAD_PARAMETER);
    if (!Link()) return Result(TSP_E_INTERNAL_ERROR);
    uint32_t parent = 0, exchangeKey = 0;
    if (uint32_t rc = LoadedKeyHandle(pParentKey, parent)) return Result(rc);
    if (uint32_t rc = LoadedKeyHandle(pMektKey, exchangeKey)) return Result(rc);
    bool exchangeAuth = false, parentAuth = false;
    // The exchange key's usage session is mandatory; the parent's is passed only when its policy
    // requires one.
    if (uint32_t rc = NeedsAuth(pMektKey, Policy::kTypeUsage, exchangeAuth)) return Result(rc);
    if (!exchangeAuth) return Result(TSP_E_POLICY_NO_SECRET);
    if (uint32_t rc = NeedsAuth(pParentKey, Policy::kTypeUsage, parentAuth)) return Result(rc);

    const tcm::Bytes migrated(rgbMigratedData, rgbMigratedData + ulMigratedDataSize);
    const tcm::Bytes encSymKey(rgbEncSymKey, rgbEncSymKey + (rgbEncSymKey ? ulEncSymKeySize : 0));
    PolicyAuthority parentAuthority(*Link(), pParentKey), exchangeAuthority(*Link(), pMektKey);
    tcm::Bytes encData;
    if (uint32_t rc = RunProviderCommand(*Link(), ConvertMigrationBlobRow(parent, exchangeKey, migrated, encSymKey,
                                                                          parentAuth ? &parentAuthority : nullptr,
                                                                          &exchangeAuthority, encData)))
      return Result(rc);
    // The converted encrypted part is wiped when this scope ends, whatever SetKeyBlobAttrib
    // returns.
    const detail::WipeOnExit wipe{encData};
    // The result replaces this key's encrypted part only after the command succeeded, so a failure
    // leaves this object unchanged; the method hands nothing else back.
    return Result(CCoreServiceLink::SetKeyBlobAttrib(Self(), encData.data(), encData.size()));
  });
}

}  // namespace provhub
