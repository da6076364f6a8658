// The rows of the migration, encrypted-data and key-exchange functions.
#include "forward.h"
#include "provcall/tspi.h"

using namespace provcall;

extern "C" {

// ---- key migration ----------------------------------------------------------------------------------
// The provider takes a 16-bit scheme: a value that does not fit is refused, not cut to another
// scheme.
TSM_RESULT TSPI_API Tspi_Key_AuthorizeMigrationKey(TSM_HKEY h, TSM_HKEY hMigrationKey, UINT32 scheme,
                                                   UINT32* size, BYTE** ticket) {
  // Checked before the cast below: 0x10001, for instance, would otherwise reach the provider as
  // scheme 1. 0xFFFF is the largest value that passes.
  if (scheme > 0xFFFF) return tcm::TSP_E_BAD_PARAMETER;
  // The migration key goes through In with Kind::Key, so Forward is told it is a key handle. The
  // ticket comes back through the size and ticket pointers.
  return Forward(h, Kind::Key, &ITCPAMigration::AuthorizeMigrationKey, In(hMigrationKey, Kind::Key),
                 static_cast<UINT16>(scheme), size, ticket);
}
TSM_RESULT TSPI_API Tspi_Key_CreateMigrationBlob(TSM_HKEY h, TSM_HKEY hParentKey, UINT32 ticketSize, BYTE* ticket,
                                                 UINT32* dataSize, BYTE** data, UINT32* keySize, BYTE** encSymKey) {
  // The parent is the only handle argument. The ticket goes in as size, then pointer, as the C
  // signature already orders it, and the blob and the encrypted symmetric key are the two output
  // pairs.
  return Forward(h, Kind::Key, &ITCPAMigration::CreateMigrationBlob, In(hParentKey, Kind::Key), ticketSize, ticket,
                 dataSize, data, keySize, encSymKey);
}
// The key to be filled is the third handle; the first two are the migration exchange key and the
// parent.
TSM_RESULT TSPI_API Tspi_Key_ConvertMigrationBlob(TSM_HKEY hMektKey, TSM_HKEY hParentKey, TSM_HKEY hKey,
                                                  UINT32 dataSize, BYTE* data, UINT32 keySize, BYTE* encSymKey) {
  // Forward dispatches on hKey, not hMektKey. The other two handles follow as In arguments, in the
  // order the C call names them.
  return Forward(hKey, Kind::Key, &ITCPAMigration::ConvertMigrationBlob, In(hMektKey, Kind::Key),
                 In(hParentKey, Kind::Key), dataSize, data, keySize, encSymKey);
}

// ---- encrypted data (the C functions take a data pointer before its length) -----------------------
TSM_RESULT TSPI_API Tspi_Data_Decrypt(TSM_HENCDATA h, TSM_HKEY hKey, CHAR bFinal, TCM_SMS4_IV* iv, UINT32* size,
                                      BYTE** data) {
  // Decrypt keeps the C order: size and data are its output pair, and bFinal and the SMS4 IV pass
  // through unchanged.
  return Forward(h, Kind::EncData, &ITCPAEncData::Decrypt, In(hKey, Kind::Key), bFinal, iv, size, data);
}
TSM_RESULT TSPI_API Tspi_Data_Encrypt(TSM_HENCDATA h, TSM_HKEY hKey, CHAR bFinal, TCM_SMS4_IV* iv, BYTE* data,
                                      UINT32 size) {
  // The input data and size are swapped here into the provider's size-first order, and Envelop
  // below does the same.
  return Forward(h, Kind::EncData, &ITCPAEncData::Encrypt, In(hKey, Kind::Key), bFinal, iv, size, data);
}
TSM_RESULT TSPI_API Tspi_Data_Envelop(TSM_HENCDATA h, TSM_HKEY hKey, BYTE* data, UINT32 size) {
  return Forward(h, Kind::EncData, &ITCPAEncData::Envelop, In(hKey, Kind::Key), size, data);
}
TSM_RESULT TSPI_API Tspi_Data_Seal(TSM_HENCDATA h, TSM_HKEY hEncKey, UINT32 size, BYTE* data, TSM_HPCRS hPcrs) {
  // The PCR composite is passed last as a Kind::Pcrs handle, after the data, which the C signature
  // already gives in size-first order.
  return Forward(h, Kind::EncData, &ITCPAEncData::Seal, In(hEncKey, Kind::Key), size, data, In(hPcrs, Kind::Pcrs));
}
TSM_RESULT TSPI_API Tspi_Data_Unenvelop(TSM_HENCDATA h, TSM_HKEY hKey, UINT32* size, BYTE** data) {
  return Forward(h, Kind::EncData, &ITCPAEncData::Unenvelop, In(hKey, Kind::Key), size, data);
}
TSM_RESULT TSPI_API Tspi_Data_Unseal(TSM_HENCDATA h, TSM_HKEY hKey, UINT32* size, BYTE** data) {
  return Forward(h, Kind::EncData, &ITCPAEncData::Unseal, In(hKey, Kind::Key), size, data);
}

// ---- key exchange ----------------------------------------------------------------------------------
TSM_RESULT TSPI_API Tspi_Exchange_CreateKeyExchange(TSM_HEXCHANGE h, UINT32* size, BYTE** rx) {
  return Forward(h, Kind::Exchange, &ITCPAExchangeKey::CreateKeyExchange, size, rx);
}
TSM_RESULT TSPI_API Tspi_Exchange_GetKeyExchange(TSM_HEXCHANGE h, TSM_HKEY hPermanentKey, BYTE fExchangeTag,
                                                 UINT32 pointSize, BYTE* point, UINT32 raSize, BYTE* ra,
                                                 UINT32 rbSize, BYTE* rb, UINT32 rxSize, BYTE* rx, TSM_HKEY* phKey,
                                                 UINT32* sxSize, BYTE** sx, UINT32* sySize, BYTE** sy) {
  // The point and the three byte strings keep their C order. phKey goes through InOut rather than
  // In, so the caller's variable is passed and not only its value, and the sx and sy pairs come
  // back last.
  return Forward(h, Kind::Exchange, &ITCPAExchangeKey::GetKeyExchange, In(hPermanentKey, Kind::Key), fExchangeTag,
                 pointSize, point, raSize, ra, rbSize, rb, rxSize, rx, InOut(phKey, Kind::Key), sxSize, sx, sySize,
                 sy);
}
TSM_RESULT TSPI_API Tspi_Exchange_ReleaseExchangeSession(TSM_HEXCHANGE h) {
  // Nothing but the exchange handle is forwarded.
  return Forward(h, Kind::Exchange, &ITCPAExchangeKey::ReleaseExchangeSession);
}

}  // extern "C"
