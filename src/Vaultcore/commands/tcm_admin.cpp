// The chip-wide administration rows of ITCSTcm.
#include <cstring>

#include "engine_internal.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"
#include "vaultcore/taskmem.h"

namespace vaultcore {

using namespace tcm;

namespace {
// The results are read as a fixed 44 bytes rather than from a length field; the ReadCurrentTicks
// and TickStampBlob tests expect this size.
constexpr size_t kCurrentTicksSize = 44;  // the chip's current-ticks structure
// 2 + 4 + 4 bytes. The audit rows hand this back as a fixed buffer, and the test reads its label
// as 'AUDT'.
constexpr size_t kCounterValueSize = 10;  // tag, label, counter
// CreateCounter accepts only this label length; a 3-byte label is refused before anything is sent.
constexpr uint32_t kCounterLabelSize = 4;
// dataIn must hold at least these 5 bytes before the length at offset 1 can be read.
constexpr size_t kFieldUpgradeHeader = 5;  // u8 type, u32 length (host order)
}  // namespace

// The results are the key followed by a 32-byte checksum, so Rest takes everything but the last 32
// bytes as the key. With replace set, the key buffer is in/out: the tests pass either a null
// buffer or an 8-byte one of their own, and after a refusal the caller's 8 bytes and size are left
// as they were.
uint32_t CommandEngine::Tcsip_CreateEndorsementKeyPair(TCM_NONCE antiReplay, uint32_t endorsementKeyInfoSize,
                                                       uint8_t* endorsementKeyInfo, uint32_t* endorsementKeySize,
                                                       uint8_t** endorsementKey, TCM_DIGEST* checksum) {
  return Guarded([&] {
    // Any output that Given rejects ends the call with TCS_E_BAD_PARAMETER before a request is
    // built.
    if (!Given(endorsementKeySize, endorsementKey, checksum)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_CreateEndorsementKeyPair);
    c.Raw(&antiReplay, 32).Blob(endorsementKeyInfo, endorsementKeyInfoSize);
    ResultList r;
    r.Rest(endorsementKeySize, endorsementKey, 32, /*replace=*/true).Raw(checksum, 32);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_DisableForceClear() {
  return Guarded([&] { return Run(Command(TCM_ORD_DisableForceClear)); });
}

uint32_t CommandEngine::Tcsip_DisableOwnerClear(tdTCM_AUTH* ownerAuth) {
  // A null ownerAuth is not refused here: the request goes out without a session, and the test
  // sees a 10-byte request that the chip refuses with TCM_AUTHFAIL.
  return Guarded([&] { return Run(Command(TCM_ORD_DisableOwnerClear).Session(ownerAuth)); });
}

uint32_t CommandEngine::Tcsip_ForceClear() {
  // Ending::Clearing marks ForceClear as a row that ends keys and sessions. Once DisableForceClear
  // has run, the chip answers TCM_CLEAR_DISABLED instead.
  return Guarded([&] { return Run(Command(TCM_ORD_ForceClear).Ends(Ending::Clearing())); });
}

uint32_t CommandEngine::Tcsip_GetCapability(uint32_t capArea, uint32_t subCapSize, uint8_t* subCap,
                                            uint32_t* respSize, uint8_t** resp) {
  return Guarded([&] {
    if (!Given(respSize, resp)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_GetCapability);
    // The sub-capability goes out behind a 4-byte big-endian length. The answer's length-prefixed
    // result comes back as respSize plus a buffer without the prefix; the test rebuilds the answer
    // past its 10-byte header from exactly these two.
    c.U32(capArea).Sized(subCap, subCapSize);
    ResultList r;
    r.Sized(respSize, resp);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_OwnerSetDisable(uint8_t disableState, tdTCM_AUTH* ownerAuth) {
  return Guarded([&] { return Run(Command(TCM_ORD_OwnerSetDisable).U8(disableState).Session(ownerAuth)); });
}

uint32_t CommandEngine::Tcsip_OwnerClear(tdTCM_AUTH* ownerAuth) {
  return Guarded([&] {
    // Unlike DisableOwnerClear, a null session is refused before anything is sent. After a
    // successful clear, the test sees the clear hook run once and the cache hold no records.
    if (!ownerAuth) return TCS_E_BAD_PARAMETER;
    return Run(Command(TCM_ORD_OwnerClear).Session(ownerAuth).Ends(Ending::Clearing()));
  });
}

uint32_t CommandEngine::Tcsip_GetTestResult(uint32_t* outDataSize, uint8_t** outData) {
  return Guarded([&] {
    if (!Given(outDataSize, outData)) return TCS_E_BAD_PARAMETER;
    ResultList r;
    r.Sized(outDataSize, outData);
    return Run(Command(TCM_ORD_GetTestResult), r);
  });
}

uint32_t CommandEngine::Tcsip_TakeOwnership(uint16_t protocolID, uint32_t encOwnerAuthSize, uint8_t* encOwnerAuth,
                                            uint32_t encSmkAuthSize, uint8_t* encSrkAuth, uint32_t smkKeyInfoSize,
                                            uint8_t* smkKeyInfo, tdTCM_AUTH* ownerAuth, uint32_t* smkKeyDataSize,
                                            uint8_t** smkKeyData) {
  return Guarded([&] {
    if (!Given(smkKeyDataSize, smkKeyData)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_TakeOwnership);
    // Both encrypted secrets travel with their own 4-byte length. smkKeyInfo is appended as raw
    // bytes, so it must already be a complete key template.
    c.U16(protocolID).Sized(encOwnerAuth, encOwnerAuthSize).Sized(encSrkAuth, encSmkAuthSize);
    c.Blob(smkKeyInfo, smkKeyInfoSize).Session(ownerAuth);
    ResultList r;
    // No field follows the key, so the whole result area is taken as the new storage master key's
    // blob.
    r.Rest(smkKeyDataSize, smkKeyData);
    uint32_t rc = Run(c, r);
    // A new storage master key: every key the cache knows is gone from the chip. The clear hook
    // empties the UUID load records; the PCR event log is not the chip's and stays.
    if (rc == TCS_SUCCESS) cache_.Clear();
    return rc;
  });
}

uint32_t CommandEngine::Tcsip_SetTempDeactivated(tdTCM_AUTH* pOperatorAuth) {
  return Guarded([&] {
    // This is the only row here with HmacAlsoOnFailure: the caller's session record takes the
    // answer's HMAC field even when the chip refuses. The test sees a 10-byte refusal leave that
    // HMAC zeroed.
    return Run(Command(TCM_ORD_SetTempDeactivated).Session(pOperatorAuth).HmacAlsoOnFailure());
  });
}

uint32_t CommandEngine::Tcsip_SetOwnerInstall(uint8_t state) {
  return Guarded([&] { return Run(Command(TCM_ORD_SetOwnerInstall).U8(state)); });
}

uint32_t CommandEngine::Tcsip_ReadPubek(TCM_NONCE antiReplay, uint32_t* pubEndorsementKeySize,
                                        uint8_t** pubEndorsementKey, TCM_DIGEST* checksum) {
  return Guarded([&] {
    if (!Given(pubEndorsementKeySize, pubEndorsementKey, checksum)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_ReadPubek);
    c.Raw(&antiReplay, 32);
    ResultList r;
    // The checksum follows the public key, so Rest holds back 32 bytes. Without replace, the
    // buffer is not treated as in/out. After ownership the chip refuses this row, and the test
    // finds the caller's buffer untouched.
    r.Rest(pubEndorsementKeySize, pubEndorsementKey, 32).Raw(checksum, 32);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_PhysicalPresence(uint16_t fPhysicalPrensence) {
  // The flag goes out as two big-endian bytes: 0x0020 becomes 00 20 after the ordinal, giving a
  // 12-byte request.
  return Guarded([&] { return Run(Command(TCM_ORD_PhysicalPresence).U16(fPhysicalPrensence)); });
}

uint32_t CommandEngine::Tcsip_PhysicalEnable() {
  return Guarded([&] { return Run(Command(TCM_ORD_PhysicalEnable)); });
}

uint32_t CommandEngine::Tcsip_PhysicalDisable() {
  return Guarded([&] { return Run(Command(TCM_ORD_PhysicalDisable)); });
}

uint32_t CommandEngine::Tcsip_SelfTestFull() {
  return Guarded([&] { return Run(Command(TCM_ORD_SelfTestFull)); });
}

uint32_t CommandEngine::Tcsip_ContinueSelfTest() {
  return Guarded([&] { return Run(Command(TCM_ORD_ContinueSelfTest)); });
}

uint32_t CommandEngine::Tcsip_PhysicalSetDeactivated(uint8_t state) {
  return Guarded([&] { return Run(Command(TCM_ORD_PhysicalSetDeactivated).U8(state)); });
}

// dataIn is the packed record {u8 type, u32 n (host order), n bytes}; it is read only within
// dataInSize. The answer {u32 a, u32 n, n bytes} comes back as the same kind of record:
// {u32 a, u32 n, n bytes} in host order, n + 8 bytes.
uint32_t CommandEngine::Tcsip_FieldUpgrade(uint32_t dataInSize, uint8_t* dataIn, uint32_t* dataOutSize,
                                           uint8_t** dataOut, tdTCM_AUTH* ownerAuth) {
  return Guarded([&] {
    if (!Given(dataIn, dataOutSize, dataOut) || dataInSize < kFieldUpgradeHeader) return TCS_E_BAD_PARAMETER;
    uint32_t n = 0;
    // The length sits unaligned at offset 1 in host order, so it is copied out rather than read
    // through a cast.
    std::memcpy(&n, dataIn + 1, sizeof n);
    // For example, with dataInSize 8 and n 3, 8 - 5 = 3 passes. With dataInSize 7 only 2 payload
    // bytes remain, so the claim of 3 is refused before sending.
    if (n > dataInSize - kFieldUpgradeHeader) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_FieldUpgrade);
    // The type byte and payload are re-encoded with a big-endian length: the test's record {1, 3,
    // AA BB CC} becomes the body 01 00 00 00 03 AA BB CC. A null ownerAuth sends no session.
    c.U8(dataIn[0]).Sized(dataIn + kFieldUpgradeHeader, n).Session(ownerAuth);

    uint32_t a = 0, outSize = 0;
    uint8_t* out = nullptr;
    ResultList r;
    r.U32(&a).Sized(&outSize, &out);
    SessionCopies sessions;
    // Unlike the rows that end in Run, this row exchanges the answer and commits its results into
    // locals. The locals are repacked below before sessions.Commit runs last.
    uint32_t rc = Exchange(c, r, sessions);
    // A refusal returns before either Commit, and the test's FieldUpgrade row sees the caller's
    // outputs untouched.
    if (rc != TCS_SUCCESS) return rc;
    r.Commit();
    TaskBlock record;
    // `out` is ours until it is rebuilt as the caller's record.
    struct Free {
      uint8_t* p;
      uint32_t n;
      ~Free() { TaskMemFreeWiped(p, n); }
    } held{out, outSize};
    // The sum is formed in size_t rather than uint32_t. With outSize 3 the record is 11 bytes: a
    // at offset 0, the 3 at offset 4, the payload at offset 8.
    if (!record.Allocate(size_t(outSize) + 8)) return TCS_E_OUTOFMEMORY;
    std::memcpy(record.get(), &a, 4);
    std::memcpy(record.get() + 4, &outSize, 4);
    if (outSize) std::memcpy(record.get() + 8, out, outSize);
    *dataOutSize = static_cast<uint32_t>(record.size());
    *dataOut = record.Release();
    // Reached only after the record is handed to the caller, so an out-of-memory return skips it.
    sessions.Commit();
    return TCS_SUCCESS;
  });
}

uint32_t CommandEngine::Tcsip_PcrReset(uint32_t pcrTargetSize, uint8_t* pcrTarget) {
  // The PCR selection is sent as raw bytes with no added length; the test passes its own 2-byte
  // size followed by three mask bytes.
  return Guarded([&] { return Run(Command(TCM_ORD_PcrReset).Blob(pcrTarget, pcrTargetSize)); });
}

uint32_t CommandEngine::Tcsip_ReadCounter(uint32_t idCounter, TCM_COUNTER_VALUE* counterValue) {
  return Guarded([&] {
    if (!counterValue) return TCS_E_BAD_PARAMETER;
    ResultList r;
    // The test pre-fills the value with 0x5A and, when the chip refuses a released counter, finds
    // it unchanged.
    r.Counter(counterValue);
    return Run(Command(TCM_ORD_ReadCounter).U32(idCounter), r);
  });
}

// The request is 46 bytes (header, CounterAuth, label), 82 with the owner session.
uint32_t CommandEngine::Tcsip_CreateCounter(TCM_AUTHDATA CounterAuth, uint32_t LabelSize, uint8_t* pLabel,
                                            tdTCM_AUTH* pOwnerAuth, uint32_t* idCounter,
                                            TCM_COUNTER_VALUE* counterValue) {
  return Guarded([&] {
    // The label must be exactly 4 bytes. pOwnerAuth is left out of the Given check and may be
    // null.
    if (!Given(pLabel, idCounter, counterValue) || LabelSize != kCounterLabelSize) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_CreateCounter);
    // 10-byte header + 32 secret bytes + 4 label bytes make the 46; the owner session's 36-byte
    // trailer brings it to 82.
    c.Raw(&CounterAuth, 32).Blob(pLabel, LabelSize).Session(pOwnerAuth);
    ResultList r;
    // The id precedes the 10-byte counter value in the answer, and the reply HMAC the test checks
    // covers both in that order.
    r.U32(idCounter).Counter(counterValue);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_IncrementCounter(uint32_t idCounter, tdTCM_AUTH* pCounterAuth,
                                               TCM_COUNTER_VALUE* counterValue) {
  return Guarded([&] {
    if (!counterValue) return TCS_E_BAD_PARAMETER;
    ResultList r;
    r.Counter(counterValue);
    return Run(Command(TCM_ORD_IncrementCounter).U32(idCounter).Session(pCounterAuth), r);
  });
}

uint32_t CommandEngine::Tcsip_ReleaseCounter(uint32_t idCounter, tdTCM_AUTH* pCounterAuth) {
  return Guarded([&] { return Run(Command(TCM_ORD_ReleaseCounter).U32(idCounter).Session(pCounterAuth)); });
}

uint32_t CommandEngine::Tcsip_ReleaseCounterOwner(uint32_t idCounter, tdTCM_AUTH* pOwnerAuth) {
  return Guarded([&] { return Run(Command(TCM_ORD_ReleaseCounterOwner).U32(idCounter).Session(pOwnerAuth)); });
}

uint32_t CommandEngine::Tcsip_ReadCurrentTicks(uint32_t* pulCurrentTime, uint8_t** prgbCurrentTime) {
  return Guarded([&] {
    if (!Given(pulCurrentTime, prgbCurrentTime)) return TCS_E_BAD_PARAMETER;
    ResultList r;
    // ReadCurrentTicks answers only the ticks structure, read as a fixed 44 bytes.
    r.Fixed(pulCurrentTime, prgbCurrentTime, kCurrentTicksSize);
    return Run(Command(TCM_ORD_ReadCurrentTicks), r);
  });
}

uint32_t CommandEngine::Tcsip_TickStampBlob(uint32_t hKey, TCM_NONCE antiReplay, TCM_DIGEST digestToStamp,
                                            tdTCM_AUTH* privAuth, uint32_t* pulSignatureLength,
                                            uint8_t** prgbSignature, uint32_t* pulTickCountLength,
                                            uint8_t** prgbTickCount) {
  return Guarded([&] {
    if (!Given(pulSignatureLength, prgbSignature, pulTickCountLength, prgbTickCount)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_TickStampBlob);
    // Key sends the chip's handle that the cache holds for hKey. For a handle the cache does not
    // know, the test expects TCS_E_INVALID_KEY_HANDLE.
    c.Key(hKey).Raw(&antiReplay, 32).Raw(&digestToStamp, 32).Session(privAuth);
    ResultList r;
    // The answer carries the ticks before the signature, so they are read in that order, although
    // the parameters name the signature first.
    r.Fixed(pulTickCountLength, prgbTickCount, kCurrentTicksSize).Sized(pulSignatureLength, prgbSignature);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_GetAuditDigest(uint32_t startOrdinal, uint32_t* counterValueSize,
                                             uint8_t** counterValue, TCM_DIGEST* auditDigest, int32_t* more,
                                             uint32_t* ordSize, uint32_t** ordList) {
  return Guarded([&] {
    if (!Given(counterValueSize, counterValue, auditDigest, more, ordSize, ordList)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_GetAuditDigest);
    c.U32(startOrdinal).RequirePlainAnswerTag();
    ResultList r;
    // Results in answer order: the 10-byte counter value, the digest, a flag into more, then the
    // audited ordinals. The test reads these back as host-order numbers and frees the list with
    // TaskMemFree.
    r.Fixed(counterValueSize, counterValue, kCounterValueSize).Raw(auditDigest, 32).Flag(more).U32List(ordSize, ordList);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_GetAuditDigestSigned(uint32_t keyHandle, int32_t closeAudit, TCM_NONCE antiReplay,
                                                   tdTCM_AUTH* privAuth, uint32_t* counterValueSize,
                                                   uint8_t** counterValue, TCM_DIGEST* auditDigest,
                                                   TCM_DIGEST* ordinalDigest, uint32_t* sigSize, uint8_t** sig) {
  return Guarded([&] {
    if (!Given(counterValueSize, counterValue, auditDigest, ordinalDigest, sigSize, sig)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_GetAuditDigestSigned);
    // closeAudit is reduced to a single byte, so any non-zero value sends 1.
    c.Key(keyHandle).U8(closeAudit ? 1 : 0).Raw(&antiReplay, 32).Session(privAuth);
    ResultList r;
    r.Fixed(counterValueSize, counterValue, kCounterValueSize).Raw(auditDigest, 32).Raw(ordinalDigest, 32);
    r.Sized(sigSize, sig);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_SetOrdinalAuditStatus(uint32_t ordinalToAudit, int32_t auditState,
                                                    tdTCM_AUTH* ownerAuth) {
  return Guarded([&] {
    // auditState is reduced to one byte in the same way: 0 stays 0, anything else sends 1.
    return Run(Command(TCM_ORD_SetOrdinalAuditStatus).U32(ordinalToAudit).U8(auditState ? 1 : 0).Session(ownerAuth));
  });
}

uint32_t CommandEngine::Tcsip_SetCapability(uint32_t capArea, uint32_t subCapSize, uint8_t* subCap, uint32_t valueSize,
                                            uint8_t* value, tdTCM_AUTH* ownerAuth) {
  return Guarded([&] {
    Command c(TCM_ORD_SetCapability);
    // subCap and value each carry their own 4-byte length, followed by the owner session.
    c.U32(capArea).Sized(subCap, subCapSize).Sized(value, valueSize).Session(ownerAuth);
    return Run(c);
  });
}

uint32_t CommandEngine::Tcsip_CreateRevocableEndorsementKeyPair(TCM_NONCE antiReplay, uint32_t endorsementKeyInfoSize,
                                                                uint8_t* endorsementKeyInfo, int32_t GenRestAuth,
                                                                TCM_DIGEST* EKResetAuth, uint32_t* pEndorsementKeySize,
                                                                uint8_t** ppEndorsementKey, TCM_DIGEST* pChecksum) {
  return Guarded([&] {
    if (!Given(EKResetAuth, pEndorsementKeySize, ppEndorsementKey, pChecksum)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_CreateRevocableEndorsementKeyPair);
    // GenRestAuth is sent as one byte, 0 or 1.
    c.Raw(&antiReplay, 32).Blob(endorsementKeyInfo, endorsementKeyInfoSize).U8(GenRestAuth ? 1 : 0);
    // EKResetAuth is both input and output: its 32 bytes are sent here and overwritten by the
    // value the chip answers.
    c.Raw(EKResetAuth, 32);
    ResultList r;
    // Rest holds back 64 bytes, the checksum and reset value that follow the key. With GenRestAuth
    // set, the test gets back a chip-made value different from the one offered; with it clear, the
    // offered value returns.
    r.Rest(pEndorsementKeySize, ppEndorsementKey, 64, /*replace=*/true).Raw(pChecksum, 32).Raw(EKResetAuth, 32);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_RevokeEndorsementKeyPair(TCM_DIGEST EKResetAuth) {
  // A revocation clears the owner with the endorsement key: every key and session ends as in OwnerClear.
  return Guarded([&] {
    return Run(Command(TCM_ORD_RevokeEndorsementKeyPair).Raw(&EKResetAuth, 32).Ends(Ending::Clearing()));
  });
}

uint32_t CommandEngine::Tcsip_SetOperatorAuth(TCM_AUTHDATA OperatorAuth) {
  // The operator secret goes out as 32 raw bytes, with no session.
  return Guarded([&] { return Run(Command(TCM_ORD_SetOperatorAuth).Raw(&OperatorAuth, 32)); });
}

uint32_t CommandEngine::Tcsip_ResetLockValue(tdTCM_AUTH* ownerAuth) {
  return Guarded([&] { return Run(Command(TCM_ORD_ResetLockValue).Session(ownerAuth)); });
}

uint32_t CommandEngine::Tcs_Admin_TSM_SessionsPerLocality(uint32_t, uint32_t, tdTCM_AUTH*) { return TCS_E_NOTIMPL; }
uint32_t CommandEngine::Tcs_Admin_TSM_MaxTimePerLocality(uint32_t, uint32_t, tdTCM_AUTH*) { return TCS_E_NOTIMPL; }

}  // namespace vaultcore
