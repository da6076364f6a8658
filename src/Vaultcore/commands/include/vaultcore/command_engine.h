// The core service's command methods: one plain function per ITCS* method of the key,
// cryptography, authorisation, administration, transport and key-exchange interfaces, with the
// interface's own parameter list, returning the method's result code. The COM server forwards
// each interface method here unchanged.
//
// Every method is a row (ordinal, key handles, parameters, sessions, results) run by one engine:
// key handles are translated through the process-wide key cache (pinned, reloaded when swapped
// out), the request is built and bounded by the 2048-byte command buffer, the answer's sizes are
// checked against its paramSize, and results and session HMACs reach the caller only when the
// whole answer was read and every output buffer allocated. Output buffers come from
// TaskMemAlloc and belong to the caller.
//
// Results: 0; the device driver library's code or the chip's return code unchanged;
// TCS_E_BAD_PARAMETER (missing or oversized argument, a first session without the second, any
// exception); TCS_E_INVALID_KEY_HANDLE / TCS_E_KEY_CONTEXT_RELOAD from translation;
// TCS_E_OUTOFMEMORY; TCS_E_COMM_FAILURE for an answer whose sizes do not add up.
//
// Threading: every method holds the key cache's call lock for its whole run; callers must not
// hold it themselves.
#pragma once

#include <cstdint>

#include "vaultcore/command_records.h"
#include "vaultcore/framing.h"
#include "vaultcore/keycache.h"

namespace vaultcore {

class Command;
class ResultList;
struct SessionCopies;

// The handle lists of ExecuteTransport hold at most this many entries.
constexpr uint32_t kMaxTransportHandles = 10;

class CommandEngine {
 public:
  CommandEngine(TransmitFn transmit, KeyCache& cache);
  virtual ~CommandEngine();
  CommandEngine(const CommandEngine&) = delete;
  CommandEngine& operator=(const CommandEngine&) = delete;

  // The "OutBuffer" setting: the answer capacity of Tcsip_NV_ReadValue and Tcsip_NV_WriteValue,
  // kept between the answer header and the largest answer the driver passes.
  void SetNvAnswerCapacity(uint32_t outBuffer);
  uint32_t NvAnswerCapacity() const { return nvAnswerCapacity_; }

  // ---- ITCSKey -----------------------------------------------------------------------------------
  uint32_t Tcsip_LoadKeyByBlob(uint32_t hUnwrappingKey, uint32_t cWrappedKeyBlobSize, uint8_t* rgbWrappedKeyBlob,
                               tdTCM_AUTH* pAuth, uint32_t* phKeyTCSI);
  uint32_t Tcsip_EvictKey(uint32_t hKey);
  uint32_t Tcsip_CreateWrapKey(uint32_t hWrappingKey, TCM_AUTHDATA KeyUsageAuth, TCM_AUTHDATA KeyMigrationAuth,
                               uint32_t keyInfoSize, uint8_t* keyInfo, tdTCM_AUTH* pAuth, uint32_t* keyDataSize,
                               uint8_t** keyData);
  uint32_t Tcsip_GetPubKey(uint32_t hKey, tdTCM_AUTH* pAuth, uint32_t* pcPubKeySize, uint8_t** prgbPubKey);
  uint32_t Tcsip_CertifyKey(uint32_t certHandle, uint32_t keyHandle, TCM_NONCE antiReplay, tdTCM_AUTH* certAuth,
                            tdTCM_AUTH* keyAuth, uint32_t* CertifyInfoSize, uint8_t** CertifyInfo,
                            uint32_t* outDataSize, uint8_t** outData);
  uint32_t Tcsip_CertifyKey2(uint32_t keyHandle, uint32_t certHandle, TCM_NONCE antiReplay, tdTCM_AUTH* keyAuth,
                             tdTCM_AUTH* certAuth, uint32_t* CertifyInfoSize, uint8_t** CertifyInfo,
                             uint32_t* outDataSize, uint8_t** outData);
  uint32_t Tcsip_OwnerReadInternalPub(uint32_t hKey, tdTCM_AUTH* pAuth, uint32_t* pcPubKeySize, uint8_t** ppPubKey);
  uint32_t Tcsip_WrapKey(uint32_t hWrappingKey, TCM_AUTHDATA KeyUsageAuth, TCM_AUTHDATA KeyMigrationAuth,
                         uint32_t inKeyDataSize, uint8_t* inKeyData, tdTCM_AUTH* pAuth, uint32_t* outKeyDataSize,
                         uint8_t** outKeyData);

  // ---- ITCSCryptography --------------------------------------------------------------------------
  uint32_t Tcsip_Sign(uint32_t keyHandle, uint32_t areaToSignSize, uint8_t* areaToSign, tdTCM_AUTH* privAuth,
                      uint32_t* sigSize, uint8_t** sig);
  uint32_t Tcsip_Seal(uint32_t keyHandle, TCM_AUTHDATA EncAuth, uint32_t pcrInfoSize, uint8_t* PcrInfo,
                      uint32_t InDataSize, uint8_t* InData, tdTCM_AUTH* pubAuth, uint32_t* SealedDataSize,
                      uint8_t** SealedData);
  uint32_t Tcsip_Sealx(uint32_t keyHandle, TCM_AUTHDATA EncAuth, uint32_t pcrInfoSize, uint8_t* PcrInfo,
                       uint32_t InDataSize, uint8_t* InData, tdTCM_AUTH* pubAuth, uint32_t* SealedDataSize,
                       uint8_t** SealedData);
  uint32_t Tcsip_Unseal(uint32_t parentHandle, uint32_t SealedDataSize, uint8_t* SealedData, tdTCM_AUTH* parentAuth,
                        tdTCM_AUTH* dataAuth, uint32_t* DataSize, uint8_t** Data);
  uint32_t Tcsip_SMS4Encrypt(uint32_t hEncKey, TCM_SMS4_IV IVValue, uint32_t InDataSize, uint8_t* InData,
                             tdTCM_AUTH* pAuth, uint32_t* encDataSize, uint8_t** encData);
  uint32_t Tcsip_SMS4Decrypt(uint32_t hDecKey, TCM_SMS4_IV IVValue, uint32_t encDataSize, uint8_t* encData,
                             tdTCM_AUTH* pAuth, uint32_t* DataSize, uint8_t** Data);
  uint32_t Tcsip_ECCDecrypt(uint32_t hDecKey, uint32_t encDataSize, uint8_t* encData, tdTCM_AUTH* pAuth,
                            uint32_t* DataSize, uint8_t** Data);
  uint32_t Tcsip_SM3_Update(uint32_t ulDataLen, uint8_t* pbyData);

  // ---- ITCSAuthorization -------------------------------------------------------------------------
  uint32_t Tcsip_ChangeAuth(uint32_t parentHandle, uint16_t protocolID, TCM_AUTHDATA newAuth, uint16_t entityType,
                            uint32_t encDataSize, uint8_t* encData, tdTCM_AUTH* ownerAuth, tdTCM_AUTH* entityAuth,
                            uint32_t* outDataSize, uint8_t** outData);
  uint32_t Tcsip_ChangeAuthOwner(uint16_t protocolID, TCM_AUTHDATA newAuth, uint16_t entityType, tdTCM_AUTH* ownerAuth);
  uint32_t Tcsip_APCreate(uint16_t entityType, uint32_t entityValue, TCM_NONCE callerNonce, TCM_AUTHDATA* pAuth,
                          uint32_t* AuthHandle, uint32_t* AntiReplaySeq, TCM_NONCE* TcmNonce);
  uint32_t Tcsip_APTerminate(tdTCM_AUTH* pAuth);

  // ---- ITCSTcm: administration -------------------------------------------------------------------
  uint32_t Tcsip_CreateEndorsementKeyPair(TCM_NONCE antiReplay, uint32_t endorsementKeyInfoSize,
                                          uint8_t* endorsementKeyInfo, uint32_t* endorsementKeySize,
                                          uint8_t** endorsementKey, TCM_DIGEST* checksum);
  uint32_t Tcsip_DisableForceClear();
  uint32_t Tcsip_DisableOwnerClear(tdTCM_AUTH* ownerAuth);
  uint32_t Tcsip_ForceClear();
  uint32_t Tcsip_GetCapability(uint32_t capArea, uint32_t subCapSize, uint8_t* subCap, uint32_t* respSize,
                               uint8_t** resp);
  uint32_t Tcsip_OwnerSetDisable(uint8_t disableState, tdTCM_AUTH* ownerAuth);
  uint32_t Tcsip_OwnerClear(tdTCM_AUTH* ownerAuth);
  uint32_t Tcsip_GetTestResult(uint32_t* outDataSize, uint8_t** outData);
  uint32_t Tcsip_TakeOwnership(uint16_t protocolID, uint32_t encOwnerAuthSize, uint8_t* encOwnerAuth,
                               uint32_t encSmkAuthSize, uint8_t* encSrkAuth, uint32_t smkKeyInfoSize,
                               uint8_t* smkKeyInfo, tdTCM_AUTH* ownerAuth, uint32_t* smkKeyDataSize,
                               uint8_t** smkKeyData);
  uint32_t Tcsip_SetTempDeactivated(tdTCM_AUTH* pOperatorAuth);
  uint32_t Tcsip_SetOwnerInstall(uint8_t state);
  uint32_t Tcsip_ReadPubek(TCM_NONCE antiReplay, uint32_t* pubEndorsementKeySize, uint8_t** pubEndorsementKey,
                           TCM_DIGEST* checksum);
  uint32_t Tcsip_PhysicalPresence(uint16_t fPhysicalPrensence);
  uint32_t Tcsip_PhysicalEnable();
  uint32_t Tcsip_PhysicalDisable();
  uint32_t Tcsip_SelfTestFull();
  uint32_t Tcsip_ContinueSelfTest();
  uint32_t Tcsip_PhysicalSetDeactivated(uint8_t state);
  uint32_t Tcsip_FieldUpgrade(uint32_t dataInSize, uint8_t* dataIn, uint32_t* dataOutSize, uint8_t** dataOut,
                              tdTCM_AUTH* ownerAuth);
  uint32_t Tcsip_PcrReset(uint32_t pcrTargetSize, uint8_t* pcrTarget);
  uint32_t Tcsip_ReadCounter(uint32_t idCounter, TCM_COUNTER_VALUE* counterValue);
  uint32_t Tcsip_CreateCounter(TCM_AUTHDATA CounterAuth, uint32_t LabelSize, uint8_t* pLabel, tdTCM_AUTH* pOwnerAuth,
                               uint32_t* idCounter, TCM_COUNTER_VALUE* counterValue);
  uint32_t Tcsip_IncrementCounter(uint32_t idCounter, tdTCM_AUTH* pCounterAuth, TCM_COUNTER_VALUE* counterValue);
  uint32_t Tcsip_ReleaseCounter(uint32_t idCounter, tdTCM_AUTH* pCounterAuth);
  uint32_t Tcsip_ReleaseCounterOwner(uint32_t idCounter, tdTCM_AUTH* pOwnerAuth);
  uint32_t Tcsip_ReadCurrentTicks(uint32_t* pulCurrentTime, uint8_t** prgbCurrentTime);
  uint32_t Tcsip_TickStampBlob(uint32_t hKey, TCM_NONCE antiReplay, TCM_DIGEST digestToStamp, tdTCM_AUTH* privAuth,
                               uint32_t* pulSignatureLength, uint8_t** prgbSignature, uint32_t* pulTickCountLength,
                               uint8_t** prgbTickCount);
  uint32_t Tcsip_GetAuditDigest(uint32_t startOrdinal, uint32_t* counterValueSize, uint8_t** counterValue,
                                TCM_DIGEST* auditDigest, int32_t* more, uint32_t* ordSize, uint32_t** ordList);
  uint32_t Tcsip_GetAuditDigestSigned(uint32_t keyHandle, int32_t closeAudit, TCM_NONCE antiReplay,
                                      tdTCM_AUTH* privAuth, uint32_t* counterValueSize, uint8_t** counterValue,
                                      TCM_DIGEST* auditDigest, TCM_DIGEST* ordinalDigest, uint32_t* sigSize,
                                      uint8_t** sig);
  uint32_t Tcsip_SetOrdinalAuditStatus(uint32_t ordinalToAudit, int32_t auditState, tdTCM_AUTH* ownerAuth);
  uint32_t Tcsip_SetCapability(uint32_t capArea, uint32_t subCapSize, uint8_t* subCap, uint32_t valueSize,
                               uint8_t* value, tdTCM_AUTH* ownerAuth);
  uint32_t Tcsip_CreateRevocableEndorsementKeyPair(TCM_NONCE antiReplay, uint32_t endorsementKeyInfoSize,
                                                   uint8_t* endorsementKeyInfo, int32_t GenRestAuth,
                                                   TCM_DIGEST* EKResetAuth, uint32_t* pEndorsementKeySize,
                                                   uint8_t** ppEndorsementKey, TCM_DIGEST* pChecksum);
  uint32_t Tcsip_RevokeEndorsementKeyPair(TCM_DIGEST EKResetAuth);
  uint32_t Tcsip_SetOperatorAuth(TCM_AUTHDATA OperatorAuth);
  uint32_t Tcsip_ResetLockValue(tdTCM_AUTH* ownerAuth);
  uint32_t Tcs_Admin_TSM_SessionsPerLocality(uint32_t ulLocality, uint32_t ulSessions, tdTCM_AUTH* pOwnerAuth);
  uint32_t Tcs_Admin_TSM_MaxTimePerLocality(uint32_t ulLocality, uint32_t ulMaxTime, tdTCM_AUTH* pOwnerAuth);

  // ---- ITCSTcm: transport sessions ---------------------------------------------------------------
  uint32_t Tcsip_EstablishTransport(uint32_t ulTransControlFlags, uint32_t hEncKey, uint32_t ulTransSessionInfoSize,
                                    uint8_t* rgbTransSessionInfo, uint32_t ulSecretSize, uint8_t* rgbSecret,
                                    tdTCM_AUTH* pEncKeyAuth, uint32_t* pbLocality, uint32_t* hTransSession,
                                    uint32_t* ulCurrentTicks, uint8_t** prgbCurrentTicks, uint32_t* ulTransSeq);
  uint32_t Tcsip_ExecuteTransport(uint32_t unWrappedCommandOrdinal, uint32_t cWrappedCmdDataInSize,
                                  uint8_t* pWrappedCmdDataIn, uint32_t* pcHandleListSize, uint32_t** pphHandles,
                                  tdTCM_AUTH* pWrappedCmdAuth1, tdTCM_AUTH* pWrappedCmdAuth2, tdTCM_AUTH* pTransAuth,
                                  uint64_t* pCurrentTicks, uint32_t* pbLocality, uint32_t* pWrappedCmdReturnCode,
                                  uint32_t* pcWrappedCmdDataOutSize, uint8_t** ppWrappedCmdParamOut);
  uint32_t Tcsip_ReleaseTransport(tdTCM_AUTH* pTransAuth, uint32_t* pbLocality, uint32_t* pulCurrentTicks,
                                  uint8_t** prgbCurrentTicks);

  // ---- ITCSIntegrity ----------------------------------------------------------------------------
  uint32_t Tcsip_Extend(uint32_t pcrNum, TCM_DIGEST inDigest, TCM_DIGEST* outDigest);
  uint32_t Tcsip_PcrRead(uint32_t pcrNum, TCM_DIGEST* outDigest);
  uint32_t Tcsip_Quote(uint32_t keyHandle, TCM_NONCE antiReplay, uint32_t pcrTargetSize, uint8_t* pcrTarget,
                       tdTCM_AUTH* privAuth, uint32_t* pcrDataSize, uint8_t** pcrData, uint32_t* sigSize, uint8_t** sig);
  uint32_t Tcsip_Quote2(uint32_t keyHandle, TCM_NONCE antiReplay, uint32_t pcrTargetSize, uint8_t* pcrTarget,
                        tdTCM_AUTH* privAuth, uint32_t* pcrDataSize, uint8_t** pcrData, uint32_t* sigSize, uint8_t** sig);

  // ---- ITCSIdentityKey ---------------------------------------------------------------------------
  uint32_t Tcsip_MakeIdentity(TCM_AUTHDATA IdentityAuth, TCM_DIGEST IDLabel_PrivCAHash, uint32_t idIdentityKeyInfoSize,
                              uint8_t* idIdentityKeyInfo, tdTCM_AUTH* pSmkAuth, tdTCM_AUTH* pOwnerAuth,
                              uint32_t* idIdentityKeySize, uint8_t** idIdentityKey, uint32_t* pcIdentityBindingSize,
                              uint8_t** prgbIdentityBinding);
  uint32_t Tcsip_ActivateTCMIdentity(uint32_t idKey, uint32_t blobSize, uint8_t* blob, tdTCM_AUTH* idKeyAuth,
                                     tdTCM_AUTH* ownerAuth, uint32_t* SymmetricKeySize, uint8_t** SymmetricKey);
  uint32_t Tcsip_GetEKCredential(tdTCM_AUTH* pOwnerAuth, uint32_t* pcEndorsementCredentialSize,
                                 uint8_t** prgbEndorsementCredential);
  uint32_t Tcsip_WriteEKCredential(uint32_t cEndorsementCredentialSize, uint8_t* rgbEndorsementCredential);
  uint32_t Tcsip_ActivatePEKCert(uint32_t blobSize, uint8_t* pblob, tdTCM_AUTH* pOwnerAuth, uint32_t* SymmetricKeySize,
                                 uint8_t** SymmetricKey);
  uint32_t Tcsip_ActivatePEK(TCM_AUTHDATA KeyUsageAuth, TCM_AUTHDATA KeyMigrationAuth, uint32_t PEKKeyInfoSize,
                             uint8_t* PEKKeyInfo, uint32_t PEKDataSize, uint8_t* PEKData, uint32_t EncSymKeySize,
                             uint8_t* EncSymKey, tdTCM_AUTH* pSmkAuth, tdTCM_AUTH* pOwnerAuth, uint32_t* PekKeySize,
                             uint8_t** PekKey);

  // ---- ITCSMigration -----------------------------------------------------------------------------
  uint32_t Tcsip_AuthorizeMigrationKey(uint16_t migrateScheme, uint32_t MigrationKeySize, uint8_t* MigrationKey,
                                       tdTCM_AUTH* pOwnerAuth, uint32_t* MigrationKeyAuthSize,
                                       uint8_t** MigrationKeyAuth);
  uint32_t Tcsip_ConvertMigrationBlob(uint32_t parentHandle, uint32_t MEKHandle, uint32_t MigratedDataSize,
                                      uint8_t* MigratedData, uint32_t EncSymKeySize, uint8_t* EncSymKey,
                                      tdTCM_AUTH* parentAuth, tdTCM_AUTH* mektAuth, uint32_t* outDataSize,
                                      uint8_t** outData);
  uint32_t Tcsip_CreateMigrationBlob(uint32_t parentHandle, uint16_t migrationType, uint32_t MigrationKeyAuthSize,
                                     uint8_t* MigrationKeyAuth, uint32_t encDataSize, uint8_t* encData,
                                     tdTCM_AUTH* parentAuth, tdTCM_AUTH* entityAuth, uint32_t* MigratedDataSize,
                                     uint8_t** MigratedData, uint32_t* EncSymKeySize, uint8_t** EncSymKey);

  // ---- ITCSNonVolatileStorage --------------------------------------------------------------------
  uint32_t Tcsip_DefineOrReleaseSpace(uint32_t cPubInfoSize, uint8_t* pPubInfo, TCM_AUTHDATA EncAuth, tdTCM_AUTH* pAuth);
  uint32_t Tcsip_ReadValue(uint32_t hNVStore, uint32_t offset, uint32_t* pulDataLength, tdTCM_AUTH* pAuth,
                           uint8_t** rgbDataRead);
  uint32_t Tcsip_ReadValueAuth(uint32_t hNVStore, uint32_t offset, uint32_t* pulDataLength, tdTCM_AUTH* pAuth,
                               uint8_t** rgbDataRead);
  uint32_t Tcsip_WriteValue(uint32_t hNVStore, uint32_t offset, uint32_t ulDataLength, uint8_t* rgbDataToWrite,
                            tdTCM_AUTH* pAuth);
  uint32_t Tcsip_WriteValueAuth(uint32_t hNVStore, uint32_t offset, uint32_t ulDataLength, uint8_t* rgbDataToWrite,
                                tdTCM_AUTH* pAuth);
  uint32_t Tcsip_NV_DefineOrReleaseSpace(uint32_t cPubInfoSize, uint8_t* pPubInfo, TCM_AUTHDATA EncAuth,
                                         tdTCM_AUTH* pAuth);
  uint32_t Tcsip_NV_WriteValue(uint32_t hNVStore, uint32_t offset, uint32_t ulDataLength, uint8_t* rgbDataToWrite,
                               tdTCM_AUTH* pAuth);
  uint32_t Tcsip_NV_WriteValueAuth(uint32_t hNVStore, uint32_t offset, uint32_t ulDataLength, uint8_t* rgbDataToWrite,
                                   tdTCM_AUTH* pAuth);
  uint32_t Tcsip_NV_ReadValue(uint32_t hNVStore, uint32_t offset, uint32_t* pulDataLength, tdTCM_AUTH* pAuth,
                              uint8_t** rgbDataRead);
  uint32_t Tcsip_NV_ReadValueAuth(uint32_t hNVStore, uint32_t offset, uint32_t* pulDataLength, tdTCM_AUTH* pAuth,
                                  uint8_t** rgbDataRead);

  // ---- ITCSEccKeyExchange ------------------------------------------------------------------------
  uint32_t Tcsip_CreateKeyExchange(tdTCM_AUTH* ownerAuth, uint32_t* phExgSession, uint32_t* pcRxSize,
                                   uint8_t** prgbRxPoint);
  uint32_t Tcsip_GetKeyExchange(uint32_t hPermanentKey, uint32_t hExgSession, uint8_t exchangeTag,
                                TCM_AUTHDATA KeyUsageAuth, uint32_t cPointSize, uint8_t* rgbPoint, uint32_t cRaSize,
                                uint8_t* rgbRa, uint32_t cRbSize, uint8_t* rgbRb, uint32_t cRxSize, uint8_t* rgbRx,
                                uint32_t ShareKeySize_in, uint8_t* rgbShareKey_in, tdTCM_AUTH* keyAuth,
                                uint32_t* pShareKeySize, uint8_t** prgbShareKey, uint32_t* pcSxSize,
                                uint8_t** prgbSxData, uint32_t* pcSySize, uint8_t** prgbSyData);
  uint32_t Tcsip_ReleaseExchangeSession(uint32_t hExgSession);

 protected:
  // Makes the cache record of a key the chip has just loaded (a seam for tests of the clean-up
  // when no record can be made).
  virtual uint32_t AddKeyRecord(uint32_t tcmHandle, uint32_t& tcsHandle);

 private:
  template <typename Body>
  uint32_t Guarded(Body&& body);
  // The whole exchange of one row up to, not including, handing over its results.
  uint32_t Exchange(const Command& command, ResultList& results, SessionCopies& sessions);
  // Exchange, then hand over results and session HMACs.
  uint32_t Run(const Command& command, ResultList& results);
  uint32_t Run(const Command& command);
  uint32_t Seal(uint32_t ordinal, uint32_t keyHandle, const TCM_AUTHDATA& EncAuth, uint32_t pcrInfoSize,
                uint8_t* PcrInfo, uint32_t InDataSize, uint8_t* InData, tdTCM_AUTH* pubAuth,
                uint32_t* SealedDataSize, uint8_t** SealedData);
  uint32_t Certify(uint32_t ordinal, uint32_t firstKey, uint32_t secondKey, const TCM_NONCE& antiReplay,
                   tdTCM_AUTH* firstAuth, tdTCM_AUTH* secondAuth, uint32_t* CertifyInfoSize, uint8_t** CertifyInfo,
                   uint32_t* outDataSize, uint8_t** outData);
  // Sends a built request with an answer buffer of the caller's (the NV commands' capacity),
  // copying the answer HMACs into the sessions' copies as the command channel does.
  uint32_t SendWithBuffer(const TcmRequest& request, SessionCopies& sessions, const AnswerForm& form, uint8_t* buffer,
                          uint32_t capacity, TcmAnswer& answer);
  // The HMACs and the tag that the command's successful answer carries.
  static AnswerForm AnswerFormOf(const Command& command);
  // After the transmission: the HMAC taken on failure, the results read.
  uint32_t Conclude(const Command& command, uint32_t rc, const TcmAnswer& answer, const uint8_t* buffer,
                    ResultList& results);
  // Ends the session of `resourceType` whose handle leads `results` (a command's own results that
  // could not be handed over).
  void EndOpened(uint32_t resourceType, tcm::Reader results);
  uint32_t NvRead(uint32_t ordinal, uint32_t hNVStore, uint32_t offset, uint32_t* pulDataLength, tdTCM_AUTH* pAuth,
                  uint8_t** rgbDataRead, bool bigAnswer);
  uint32_t NvWrite(uint32_t ordinal, uint32_t hNVStore, uint32_t offset, uint32_t ulDataLength, uint8_t* rgbDataToWrite,
                   tdTCM_AUTH* pAuth, bool bigAnswer);

  // Frees the key a load put into the chip when it cannot be handed out.
  void DropLoadedKey(uint32_t tcmHandle);
  // Records a session the chip has just opened as the calling object's; when it cannot be
  // recorded, the session is flushed and TCS_E_OUTOFMEMORY returned. `inClear`: a transport
  // session that does not encrypt; `boundKey`: an authorisation session's cached key (TCS handle).
  uint32_t RecordSession(uint32_t resourceType, uint32_t held, bool inClear = false, uint32_t boundKey = 0);
  void NoteSessionReply(const Command& command, const SessionCopies& sessions);
  class EndingNote;

  struct TransportCall;
  // What a wrapped command ends in the chip when the chip takes it.
  Ending WrappedEnding(const TransportCall& call) const;
  uint32_t TranslateTransportHandles(TransportCall& call);
  uint32_t FinishTransport(TransportCall& call);
  void NoteWrappedSessionReply(const TransportCall& call, ChipReply reply, uint32_t wrappedCode);
  void NoteWrappedCloseRefused(const TransportCall& call);

  TransmitFn transmit_;
  CommandChannel channel_;
  KeyCache& cache_;
  uint32_t nvAnswerCapacity_ = static_cast<uint32_t>(kCommandBufferSize);
};

}  // namespace vaultcore
