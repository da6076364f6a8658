// The integrity, identity, migration and non-volatile storage rows.
#include <cstring>

#include "engine_internal.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"

namespace vaultcore {

using namespace tcm;

// ---- ITCSIntegrity ---------------------------------------------------------------------------------

uint32_t CommandEngine::Tcsip_Extend(uint32_t pcrNum, TCM_DIGEST inDigest, TCM_DIGEST* outDigest) {
  return Guarded([&] {
    // The check runs inside Guarded, so a null outDigest returns TCS_E_BAD_PARAMETER after the
    // call lock is taken and before any command is built.
    if (!outDigest) return TCS_E_BAD_PARAMETER;
    ResultList r;
    // The list stages the 32 digest bytes: its Parse leaves every output untouched, and outDigest
    // is written only when the list is committed.
    r.Raw(outDigest, 32);
    // The PCR index goes as a 32-bit value, then the 32 digest bytes; inDigest is the by-value
    // parameter, so its address stays valid for the whole call.
    return Run(Command(TCM_ORD_Extend).U32(pcrNum).Raw(&inDigest, 32), r);
  });
}

uint32_t CommandEngine::Tcsip_PcrRead(uint32_t pcrNum, TCM_DIGEST* outDigest) {
  return Guarded([&] {
    if (!outDigest) return TCS_E_BAD_PARAMETER;
    ResultList r;
    // Same answer shape as Extend, only the 32-byte digest; the two commands differ only in what
    // they send.
    r.Raw(outDigest, 32);
    return Run(Command(TCM_ORD_PcrRead).U32(pcrNum), r);
  });
}

// antiReplay goes as 32 raw bytes after the key handle, and privAuth is the one session.
uint32_t CommandEngine::Tcsip_Quote(uint32_t keyHandle, TCM_NONCE antiReplay, uint32_t pcrTargetSize,
                                    uint8_t* pcrTarget, tdTCM_AUTH* privAuth, uint32_t* pcrDataSize,
                                    uint8_t** pcrData, uint32_t* sigSize, uint8_t** sig) {
  return Guarded([&] {
    if (!Given(pcrDataSize, pcrData, sigSize, sig)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_Quote);
    c.Key(keyHandle).Raw(&antiReplay, 32).Blob(pcrTarget, pcrTargetSize).Session(privAuth);
    ResultList r;
    // The PCR composite has no length field of its own in the answer: Measured takes its size from
    // the structure's own fields, and the signature after it is a 32-bit length and that many
    // bytes.
    r.Measured(pcrDataSize, pcrData, Structure::PcrComposite).Sized(sigSize, sig);
    return Run(c, r);
  });
}

// Quote2 sends the PCR selection at the front of pcrTarget: BE16 sizeOfSelect and the select
// bytes. The selection must lie within the pcrTargetSize bytes given.
uint32_t CommandEngine::Tcsip_Quote2(uint32_t keyHandle, TCM_NONCE antiReplay, uint32_t pcrTargetSize,
                                     uint8_t* pcrTarget, tdTCM_AUTH* privAuth, uint32_t* pcrDataSize,
                                     uint8_t** pcrData, uint32_t* sigSize, uint8_t** sig) {
  return Guarded([&] {
    if (!Given(pcrTarget, pcrDataSize, pcrData, sigSize, sig)) return TCS_E_BAD_PARAMETER;
    Reader target(pcrTarget, pcrTargetSize);
    uint16_t select = 0;
    // The reader starts at pcrTarget, so u16 takes its first two bytes as sizeOfSelect. Example:
    // pcrTargetSize 6, bytes 00 03 and four more: select is 3 and remaining is 4, so it passes. A
    // pcrTargetSize of 1 fails the u16 read, and a select of 5 with 4 remaining fails the bound.
    if (!target.u16(select) || select > target.remaining()) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_Quote2);
    // Only the two size bytes and the select bytes go out: in the example above, 5 of the 6 given
    // bytes are sent and the last is dropped. 2u makes the sum unsigned, and 2 + 65535 fits.
    c.Key(keyHandle).Raw(&antiReplay, 32).Blob(pcrTarget, 2u + select).Session(privAuth);
    ResultList r;
    // Quote2 answers with PCR info instead of a PCR composite, again measured from its own fields.
    r.Measured(pcrDataSize, pcrData, Structure::PcrInfo).Sized(sigSize, sig);
    return Run(c, r);
  });
}

// ---- ITCSIdentityKey -------------------------------------------------------------------------------

uint32_t CommandEngine::Tcsip_MakeIdentity(TCM_AUTHDATA IdentityAuth, TCM_DIGEST IDLabel_PrivCAHash,
                                           uint32_t idIdentityKeyInfoSize, uint8_t* idIdentityKeyInfo,
                                           tdTCM_AUTH* pSmkAuth, tdTCM_AUTH* pOwnerAuth, uint32_t* idIdentityKeySize,
                                           uint8_t** idIdentityKey, uint32_t* pcIdentityBindingSize,
                                           uint8_t** prgbIdentityBinding) {
  return Guarded([&] {
    if (!Given(idIdentityKeySize, idIdentityKey, pcIdentityBindingSize, prgbIdentityBinding)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_MakeIdentity);
    // The identity secret and the label/CA hash go as 32 raw bytes each, then the key info as
    // given.
    c.Raw(&IdentityAuth, 32).Raw(&IDLabel_PrivCAHash, 32).Blob(idIdentityKeyInfo, idIdentityKeyInfoSize);
    // pSmkAuth and pOwnerAuth are the command's two sessions, in that order.
    c.Sessions(pSmkAuth, pOwnerAuth);
    ResultList r;
    // The key structure is measured from its own fields, and the binding follows it as a 32-bit
    // length and that many bytes.
    r.Measured(idIdentityKeySize, idIdentityKey, Structure::Key).Sized(pcIdentityBindingSize, prgbIdentityBinding);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_ActivateTCMIdentity(uint32_t idKey, uint32_t blobSize, uint8_t* blob,
                                                  tdTCM_AUTH* idKeyAuth, tdTCM_AUTH* ownerAuth,
                                                  uint32_t* SymmetricKeySize, uint8_t** SymmetricKey) {
  return Guarded([&] {
    if (!Given(SymmetricKeySize, SymmetricKey)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_ActivateIdentity);
    c.Key(idKey).Sized(blob, blobSize).Sessions(idKeyAuth, ownerAuth);
    ResultList r;
    // Rest takes the symmetric key from the bytes left in the answer rather than from a length
    // field; no later item follows it.
    r.Rest(SymmetricKeySize, SymmetricKey);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_GetEKCredential(tdTCM_AUTH* pOwnerAuth, uint32_t* pcEndorsementCredentialSize,
                                              uint8_t** prgbEndorsementCredential) {
  return Guarded([&] {
    if (!Given(pcEndorsementCredentialSize, prgbEndorsementCredential)) return TCS_E_BAD_PARAMETER;
    ResultList r;
    // The credential comes back as a 32-bit length and its bytes, and the owner session is the
    // only authorization.
    r.Sized(pcEndorsementCredentialSize, prgbEndorsementCredential);
    return Run(Command(TCM_ORD_GetEKCredential).Session(pOwnerAuth), r);
  });
}

uint32_t CommandEngine::Tcsip_WriteEKCredential(uint32_t cEndorsementCredentialSize, uint8_t* rgbEndorsementCredential) {
  return Guarded([&] {
    // No result list is given, so the call reports only a return code and writes nothing to the
    // caller.
    return Run(Command(TCM_ORD_WriteEKCredential).Sized(rgbEndorsementCredential, cEndorsementCredentialSize));
  });
}

uint32_t CommandEngine::Tcsip_ActivatePEKCert(uint32_t blobSize, uint8_t* pblob, tdTCM_AUTH* pOwnerAuth,
                                              uint32_t* SymmetricKeySize, uint8_t** SymmetricKey) {
  return Guarded([&] {
    if (!Given(SymmetricKeySize, SymmetricKey)) return TCS_E_BAD_PARAMETER;
    ResultList r;
    // Same answer shape as ActivateTCMIdentity: the symmetric key is whatever remains of the
    // answer.
    r.Rest(SymmetricKeySize, SymmetricKey);
    return Run(Command(TCM_ORD_ActivatePEKCert).Sized(pblob, blobSize).Session(pOwnerAuth), r);
  });
}

// KeyMigrationAuth is accepted and not sent: the chip's command carries the usage secret only.
uint32_t CommandEngine::Tcsip_ActivatePEK(TCM_AUTHDATA KeyUsageAuth, TCM_AUTHDATA /*KeyMigrationAuth*/,
                                          uint32_t PEKKeyInfoSize, uint8_t* PEKKeyInfo, uint32_t PEKDataSize,
                                          uint8_t* PEKData, uint32_t EncSymKeySize, uint8_t* EncSymKey,
                                          tdTCM_AUTH* pSmkAuth, tdTCM_AUTH* pOwnerAuth, uint32_t* PekKeySize,
                                          uint8_t** PekKey) {
  return Guarded([&] {
    if (!Given(PekKeySize, PekKey)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_ActivatePEK);
    // Order on the wire: usage secret (32 bytes), key info as given, then the PEK data and the
    // encrypted symmetric key through Sized.
    c.Raw(&KeyUsageAuth, 32).Blob(PEKKeyInfo, PEKKeyInfoSize).Sized(PEKData, PEKDataSize).Sized(EncSymKey, EncSymKeySize);
    c.Sessions(pSmkAuth, pOwnerAuth);
    ResultList r;
    r.Rest(PekKeySize, PekKey);
    return Run(c, r);
  });
}

// ---- ITCSMigration ---------------------------------------------------------------------------------

uint32_t CommandEngine::Tcsip_AuthorizeMigrationKey(uint16_t migrateScheme, uint32_t MigrationKeySize,
                                                    uint8_t* MigrationKey, tdTCM_AUTH* pOwnerAuth,
                                                    uint32_t* MigrationKeyAuthSize, uint8_t** MigrationKeyAuth) {
  return Guarded([&] {
    if (!Given(MigrationKeyAuthSize, MigrationKeyAuth)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_AuthorizeMigrationKey);
    // The migration scheme is a 16-bit field ahead of the key, which goes as given, before the
    // owner session.
    c.U16(migrateScheme).Blob(MigrationKey, MigrationKeySize).Session(pOwnerAuth);
    ResultList r;
    // The migration key authorization is the rest of the answer, handed back whole.
    r.Rest(MigrationKeyAuthSize, MigrationKeyAuth);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_ConvertMigrationBlob(uint32_t parentHandle, uint32_t MEKHandle, uint32_t MigratedDataSize,
                                                   uint8_t* MigratedData, uint32_t EncSymKeySize, uint8_t* EncSymKey,
                                                   tdTCM_AUTH* parentAuth, tdTCM_AUTH* mektAuth, uint32_t* outDataSize,
                                                   uint8_t** outData) {
  return Guarded([&] {
    if (!Given(outDataSize, outData)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_ConvertMigrationBlob);
    // Both handles go through Key, parent first; the migrated data and the encrypted key follow as
    // two sized fields.
    c.Key(parentHandle).Key(MEKHandle).Sized(MigratedData, MigratedDataSize).Sized(EncSymKey, EncSymKeySize);
    // parentAuth is the first session and mektAuth the second.
    c.Sessions(parentAuth, mektAuth);
    ResultList r;
    r.Sized(outDataSize, outData);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_CreateMigrationBlob(uint32_t parentHandle, uint16_t migrationType,
                                                  uint32_t MigrationKeyAuthSize, uint8_t* MigrationKeyAuth,
                                                  uint32_t encDataSize, uint8_t* encData, tdTCM_AUTH* parentAuth,
                                                  tdTCM_AUTH* entityAuth, uint32_t* MigratedDataSize,
                                                  uint8_t** MigratedData, uint32_t* EncSymKeySize, uint8_t** EncSymKey) {
  return Guarded([&] {
    if (!Given(MigratedDataSize, MigratedData, EncSymKeySize, EncSymKey)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_CreateMigrationBlob);
    c.Key(parentHandle).U16(migrationType).Blob(MigrationKeyAuth, MigrationKeyAuthSize).Sized(encData, encDataSize);
    c.Sessions(parentAuth, entityAuth);
    ResultList r;
    // Both outputs are read in order, migrated data first, then the encrypted key; Parse touches
    // neither, so a failure in the second leaves the first as the caller had it too.
    r.Sized(MigratedDataSize, MigratedData).Sized(EncSymKeySize, EncSymKey);
    return Run(c, r);
  });
}

// ---- ITCSNonVolatileStorage ------------------------------------------------------------------------
// Five operations behind ten entries. The NV_ReadValue and NV_WriteValue entries receive their
// answer into a buffer of the "OutBuffer" capacity and give a read of 0 bytes an (empty) buffer;
// the others use the command buffer and give a read of 0 bytes no buffer.

static Command DefineOrReleaseSpace(uint32_t cPubInfoSize, uint8_t* pPubInfo, const TCM_AUTHDATA& EncAuth,
                                    tdTCM_AUTH* pAuth) {
  // Built once for both DefineOrReleaseSpace entries, which send the same command; EncAuth refers
  // to the caller's by-value parameter, which outlives this call.
  Command c(TCM_ORD_NV_DefineOrReleaseSpace);
  c.Blob(pPubInfo, cPubInfoSize).Raw(&EncAuth, 32).Session(pAuth);
  return c;
}

uint32_t CommandEngine::NvRead(uint32_t ordinal, uint32_t hNVStore, uint32_t offset, uint32_t* pulDataLength,
                               tdTCM_AUTH* pAuth, uint8_t** rgbDataRead, bool bigAnswer) {
  // NvRead takes no lock and catches nothing itself; every caller runs it inside Guarded, which
  // supplies both.
  if (!Given(pulDataLength, rgbDataRead)) return TCS_E_BAD_PARAMETER;
  Command c(ordinal);
  // *pulDataLength is read here as the requested length and is also the output the answered size
  // is staged for; the request value is taken now, before the answer can overwrite it.
  c.U32(hNVStore).U32(offset).U32(*pulDataLength).Session(pAuth);
  // Only the big-answer entries raise the answer buffer to nvAnswerCapacity_; the others keep the
  // command buffer's size.
  if (bigAnswer) c.AnswerCapacity(nvAnswerCapacity_);
  ResultList r;
  // nullWhenEmpty is tied to bigAnswer, so the capacity and the empty-read rule always switch
  // together.
  r.Sized(pulDataLength, rgbDataRead, /*nullWhenEmpty=*/!bigAnswer);
  return Run(c, r);
}

uint32_t CommandEngine::NvWrite(uint32_t ordinal, uint32_t hNVStore, uint32_t offset, uint32_t ulDataLength,
                                uint8_t* rgbDataToWrite, tdTCM_AUTH* pAuth, bool bigAnswer) {
  // Unlike NvRead, there is no output to check: a write brings back only a return code.
  Command c(ordinal);
  c.U32(hNVStore).U32(offset).Sized(rgbDataToWrite, ulDataLength).Session(pAuth);
  if (bigAnswer) c.AnswerCapacity(nvAnswerCapacity_);
  return Run(c);
}

uint32_t CommandEngine::Tcsip_DefineOrReleaseSpace(uint32_t cPubInfoSize, uint8_t* pPubInfo, TCM_AUTHDATA EncAuth,
                                                   tdTCM_AUTH* pAuth) {
  // Same command as Tcsip_NV_DefineOrReleaseSpace; the two entries differ only in name.
  return Guarded([&] { return Run(DefineOrReleaseSpace(cPubInfoSize, pPubInfo, EncAuth, pAuth)); });
}

uint32_t CommandEngine::Tcsip_NV_DefineOrReleaseSpace(uint32_t cPubInfoSize, uint8_t* pPubInfo, TCM_AUTHDATA EncAuth,
                                                      tdTCM_AUTH* pAuth) {
  return Guarded([&] { return Run(DefineOrReleaseSpace(cPubInfoSize, pPubInfo, EncAuth, pAuth)); });
}

uint32_t CommandEngine::Tcsip_ReadValue(uint32_t hNVStore, uint32_t offset, uint32_t* pulDataLength, tdTCM_AUTH* pAuth,
                                        uint8_t** rgbDataRead) {
  // Same ordinal as Tcsip_NV_ReadValue, but with the command buffer and no buffer for an empty
  // read.
  return Guarded([&] { return NvRead(TCM_ORD_NV_ReadValue, hNVStore, offset, pulDataLength, pAuth, rgbDataRead, false); });
}

uint32_t CommandEngine::Tcsip_NV_ReadValue(uint32_t hNVStore, uint32_t offset, uint32_t* pulDataLength,
                                           tdTCM_AUTH* pAuth, uint8_t** rgbDataRead) {
  // The one read entry that passes true for bigAnswer.
  return Guarded([&] { return NvRead(TCM_ORD_NV_ReadValue, hNVStore, offset, pulDataLength, pAuth, rgbDataRead, true); });
}

uint32_t CommandEngine::Tcsip_ReadValueAuth(uint32_t hNVStore, uint32_t offset, uint32_t* pulDataLength,
                                            tdTCM_AUTH* pAuth, uint8_t** rgbDataRead) {
  // Identical to Tcsip_NV_ReadValueAuth: the Auth reads use the command buffer under both names.
  return Guarded([&] { return NvRead(TCM_ORD_NV_ReadValueAuth, hNVStore, offset, pulDataLength, pAuth, rgbDataRead, false); });
}

uint32_t CommandEngine::Tcsip_NV_ReadValueAuth(uint32_t hNVStore, uint32_t offset, uint32_t* pulDataLength,
                                               tdTCM_AUTH* pAuth, uint8_t** rgbDataRead) {
  return Guarded([&] { return NvRead(TCM_ORD_NV_ReadValueAuth, hNVStore, offset, pulDataLength, pAuth, rgbDataRead, false); });
}

uint32_t CommandEngine::Tcsip_WriteValue(uint32_t hNVStore, uint32_t offset, uint32_t ulDataLength,
                                         uint8_t* rgbDataToWrite, tdTCM_AUTH* pAuth) {
  // Same ordinal as Tcsip_NV_WriteValue, without the raised answer capacity.
  return Guarded([&] { return NvWrite(TCM_ORD_NV_WriteValue, hNVStore, offset, ulDataLength, rgbDataToWrite, pAuth, false); });
}

uint32_t CommandEngine::Tcsip_NV_WriteValue(uint32_t hNVStore, uint32_t offset, uint32_t ulDataLength,
                                            uint8_t* rgbDataToWrite, tdTCM_AUTH* pAuth) {
  // The one write entry that passes true for bigAnswer.
  return Guarded([&] { return NvWrite(TCM_ORD_NV_WriteValue, hNVStore, offset, ulDataLength, rgbDataToWrite, pAuth, true); });
}

uint32_t CommandEngine::Tcsip_WriteValueAuth(uint32_t hNVStore, uint32_t offset, uint32_t ulDataLength,
                                             uint8_t* rgbDataToWrite, tdTCM_AUTH* pAuth) {
  return Guarded([&] {
    // Identical to Tcsip_NV_WriteValueAuth, with the command buffer's capacity.
    return NvWrite(TCM_ORD_NV_WriteValueAuth, hNVStore, offset, ulDataLength, rgbDataToWrite, pAuth, false);
  });
}

uint32_t CommandEngine::Tcsip_NV_WriteValueAuth(uint32_t hNVStore, uint32_t offset, uint32_t ulDataLength,
                                                uint8_t* rgbDataToWrite, tdTCM_AUTH* pAuth) {
  return Guarded([&] {
    return NvWrite(TCM_ORD_NV_WriteValueAuth, hNVStore, offset, ulDataLength, rgbDataToWrite, pAuth, false);
  });
}

}  // namespace vaultcore
