// The engine core (translate, frame, send, check, hand over) and the key, cryptography,
// authorisation-session and key-exchange rows.
#include <cstring>

#include "engine_internal.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"
#include "vaultcore/taskmem.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace vaultcore {

using namespace tcm;

CommandEngine::CommandEngine(TransmitFn transmit, KeyCache& cache)
    : transmit_(transmit), channel_(std::move(transmit)), cache_(cache) {}

// Room for the answer header and one HMAC at least, and no more than the driver hands back for one request.
constexpr uint32_t kMinNvAnswerCapacity = kTcmHeaderSize + kTcmAnswerTrailer;
constexpr uint32_t kMaxNvAnswerCapacity = 61440;

// Clamps the NV answer capacity: 0 becomes kMinNvAnswerCapacity and 100000 becomes 61440. Values
// in between are kept.
void CommandEngine::SetNvAnswerCapacity(uint32_t outBuffer) {
  nvAnswerCapacity_ = outBuffer < kMinNvAnswerCapacity   ? kMinNvAnswerCapacity
                      : outBuffer > kMaxNvAnswerCapacity ? kMaxNvAnswerCapacity
                                                         : outBuffer;
}
CommandEngine::~CommandEngine() = default;

uint32_t CommandEngine::AddKeyRecord(uint32_t tcmHandle, uint32_t& tcsHandle) {
  return cache_.AddLoadedKey(tcmHandle, tcsHandle);
}

void CommandEngine::DropLoadedKey(uint32_t tcmHandle) { cache_.FlushHandle(tcmHandle); }

// When the cache cannot add the record, that same session is flushed, so no session the chip
// opened is left without a record.
uint32_t CommandEngine::RecordSession(uint32_t resourceType, uint32_t held, bool inClear, uint32_t boundKey) {
  const uint32_t rc = cache_.AddSession(resourceType, held, inClear, boundKey);
  if (rc != TCS_SUCCESS) cache_.FlushSession(resourceType, held);
  return rc;
}

// The chip's word on the one session of a command: its close, or a chip that does not know it.
// Two sessions: a refusal does not say which of them it means.
void CommandEngine::NoteSessionReply(const Command& command, const SessionCopies& sessions) {
  // The cache is told only when the command carries exactly one session. The close flag lets it
  // drop a session that APTerminate or ReleaseTransport ended.
  if (const tdTCM_AUTH* only = sessions.Only())
    cache_.SessionReplied(command.sessionType(), only->AuthHandle, command.closesSession(), sessions.reply,
                          sessions.chipCode);
}

// ---- the engine ------------------------------------------------------------------------------------

uint32_t CommandEngine::Exchange(const Command& command, ResultList& results, SessionCopies& sessions) {
  // Rejects a command whose builder latched a bad parameter, or a session pair the request refuses
  // (a first session without a second).
  if (!command.ok() || TcmRequest::SessionCount(command.first(), command.second()) < 0) return TCS_E_BAD_PARAMETER;

  TcmRequest request(command.ordinal());
  {
    // The pins keep the translated keys in place while their chip handles are written; they are
    // released when this block ends.
    KeyPins pins;
    if (!command.keys().empty()) {
      uint32_t rc = cache_.Translate(command.keys(), pins);
      if (rc != TCS_SUCCESS) return rc;
    }
    // keys[0] is the parent, so its chip handle is the one key that must not be swapped out to
    // make room.
    if (command.makeRoom()) cache_.MakeRoomForLoad(pins.TcmHandle(0));
    // Key handles go first, in the order the command named them, and the other parameters follow.
    for (size_t i = 0; i < pins.size(); ++i) WriteHeldHandle(request.params(), pins.TcmHandle(i));
  }  // unpinned: every handle of the command is translated
  request.params().bytes(command.params());

  // The engine works on copies of the caller's session records. They reach the caller only through
  // sessions.Commit, which Run calls after the results are committed.
  sessions.Take(command.first(), command.second());
  const AnswerForm form = AnswerFormOf(command);
  TcmAnswer answer;
  // The ending note tells the cache what the command ends, once the chip's reply is known.
  EndingNote ending(cache_, command.ending());
  // The answer lands in a separate task-memory block of the requested capacity. Conclude parses
  // the results out of it before the block is wiped and freed on return.
  if (command.answerCapacity()) {
    TaskBlock buffer;
    if (!buffer.Allocate(command.answerCapacity())) return TCS_E_OUTOFMEMORY;
    uint32_t rc = SendWithBuffer(request, sessions, form, buffer.get(), command.answerCapacity(), answer);
    // Reply bookkeeping runs in a fixed order: session copies first, then the ending note, then
    // the cache's session record.
    sessions.Replied(rc, answer);
    ending.Replied(sessions.reply, sessions.chipCode);
    NoteSessionReply(command, sessions);
    return Conclude(command, rc, answer, buffer.get(), results);
  }
  // Ordinary commands are answered into the channel's own buffer, which Conclude reads from.
  uint32_t rc = channel_.Run(request, sessions.Copy(0), sessions.Copy(1), form, answer);
  sessions.Replied(rc, answer);
  ending.Replied(sessions.reply, sessions.chipCode);
  NoteSessionReply(command, sessions);
  return Conclude(command, rc, answer, channel_.AnswerBuffer(), results);
}

// The answer's HMACs and tag follow the trailers sent, except for the commands whose answer
// never carries an HMAC and those whose answer is always tagged 0x00C4.
AnswerForm CommandEngine::AnswerFormOf(const Command& command) {
  // The expected form follows the number of trailers sent. For example, APTerminate sends one
  // session but expects no HMAC and a plain tag.
  const int sessions = TcmRequest::SessionCount(command.first(), command.second());
  AnswerForm form = FormForSessions(sessions > 0 ? static_cast<unsigned>(sessions) : 0);
  if (command.noAnswerHmac()) form.hmacs = 0;
  if (command.noAnswerHmac() || command.plainTag()) form.tag = TCM_TAG_RSP_COMMAND;
  return form;
}

// Builds the request with the session copies, sends it through the raw transmit function into the
// given buffer, then parses it against the expected form.
uint32_t CommandEngine::SendWithBuffer(const TcmRequest& request, SessionCopies& sessions, const AnswerForm& form,
                                       uint8_t* buffer, uint32_t capacity, TcmAnswer& answer) {
  tdTCM_AUTH* first = sessions.Copy(0);
  tdTCM_AUTH* second = sessions.Copy(1);
  Bytes command;
  uint32_t rc = request.Build(first, second, command);
  if (rc != TCS_SUCCESS) return rc;
  uint32_t received = 0;
  rc = transmit_(command.data(), static_cast<uint32_t>(command.size()), buffer, capacity, received);
  // A transmission failure is returned with its driver code unchanged.
  if (rc != TDDL_SUCCESS) return rc;
  rc = ParseAnswer(buffer, received, form, answer);
  if (rc != TCS_SUCCESS) return rc;
  // HMACs come back in trailer order. When only the second session is given it holds the first
  // HMAC, and a null entry stops the loop.
  tdTCM_AUTH* order[2] = {first ? first : second, first ? second : nullptr};
  for (unsigned i = 0; i < form.hmacs && order[i]; ++i) std::memcpy(order[i]->HMAC, answer.hmac[i], sizeof order[i]->HMAC);
  return TCS_SUCCESS;
}

// The parser has checked sizes and tag; a refused answer hands nothing over (the one exception:
// the HMAC of a command that takes it also from a refusal).
uint32_t CommandEngine::Conclude(const Command& command, uint32_t rc, const TcmAnswer& answer, const uint8_t* buffer,
                                 ResultList& results) {
  if (rc != TCS_SUCCESS) {
    // A refusal is taken as answered only when at least a whole header came back. Only then is the
    // HMAC after the header copied, and only for commands flagged for it.
    const bool answered = answer.paramSize >= kTcmHeaderSize;
    tdTCM_AUTH* only = command.first() ? command.first() : command.second();
    if (command.hmacOnFailure() && answered && only)
      std::memcpy(only->HMAC, buffer + kTcmHeaderSize, sizeof only->HMAC);
    return rc;
  }
  // Results are parsed only from an accepted answer. If a session-opening command's results cannot
  // be staged, the session it opened is ended here.
  const uint32_t parsed = results.Parse(answer.Results());
  if (parsed != TCS_SUCCESS && command.opens()) EndOpened(command.opens(), answer.Results());
  return parsed;
}

// A session the chip opened whose results cannot be handed over: nobody could name it, so it
// ends here (its handle, as received, leads the results).
void CommandEngine::EndOpened(uint32_t resourceType, tcm::Reader results) {
  // The first four result bytes are read as the handle. If even they are missing, nothing is
  // flushed.
  uint32_t held = 0;
  if (ReadHeldHandle(results, held)) cache_.FlushSession(resourceType, held);
}

// Nothing reaches the caller unless the whole exchange and parse succeeded. Results are committed
// before the session copies.
uint32_t CommandEngine::Run(const Command& command, ResultList& results) {
  SessionCopies sessions;
  uint32_t rc = Exchange(command, results, sessions);
  if (rc != TCS_SUCCESS) return rc;
  results.Commit();
  sessions.Commit();
  return TCS_SUCCESS;
}

uint32_t CommandEngine::Run(const Command& command) {
  ResultList none;
  return Run(command, none);
}

// ---- ITCSKey ---------------------------------------------------------------------------------------

uint32_t CommandEngine::Tcsip_LoadKeyByBlob(uint32_t hUnwrappingKey, uint32_t cWrappedKeyBlobSize,
                                            uint8_t* rgbWrappedKeyBlob, tdTCM_AUTH* pAuth, uint32_t* phKeyTCSI) {
  return Guarded([&] {
    if (!Given(phKeyTCSI)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_LoadKey);
    // The parent is keys[0], so MakeRoomForLoad keeps it loaded while another key may be swapped
    // out.
    c.Key(hUnwrappingKey).Blob(rgbWrappedKeyBlob, cWrappedKeyBlobSize).Session(pAuth).MakeRoomForLoad();
    uint32_t loaded = 0;
    ResultList r;
    r.Held(&loaded);
    SessionCopies sessions;
    // Uses Exchange instead of Run so the loaded key can be recorded before the session copies are
    // committed. When recording fails, the chip key is flushed and the caller's session record is
    // not updated.
    uint32_t rc = Exchange(c, r, sessions);
    if (rc != TCS_SUCCESS) return rc;
    // Commit writes only into the local `loaded`; the caller's output is set after the cache
    // record exists.
    r.Commit();
    uint32_t tcs = 0;
    if (AddKeyRecord(loaded, tcs) != TCS_SUCCESS) {
      DropLoadedKey(loaded);  // no record, no slot: the chip must not keep a key nobody can name
      return TCS_E_OUTOFMEMORY;
    }
    *phKeyTCSI = tcs;
    sessions.Commit();
    return TCS_SUCCESS;
  });
}

// Eviction is handled entirely by the key cache; no command is built here.
uint32_t CommandEngine::Tcsip_EvictKey(uint32_t hKey) {
  return Guarded([&] { return cache_.EvictKey(hKey); });
}

uint32_t CommandEngine::Tcsip_CreateWrapKey(uint32_t hWrappingKey, TCM_AUTHDATA KeyUsageAuth,
                                            TCM_AUTHDATA KeyMigrationAuth, uint32_t keyInfoSize, uint8_t* keyInfo,
                                            tdTCM_AUTH* pAuth, uint32_t* keyDataSize, uint8_t** keyData) {
  return Guarded([&] {
    if (!Given(keyDataSize, keyData)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_CreateWrapKey);
    // Both authorisation values go as 32 raw bytes and the key info as a blob with no length
    // field. Everything the chip answers becomes the key data.
    c.Key(hWrappingKey).Raw(&KeyUsageAuth, 32).Raw(&KeyMigrationAuth, 32).Blob(keyInfo, keyInfoSize).Session(pAuth);
    ResultList r;
    r.Rest(keyDataSize, keyData);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_GetPubKey(uint32_t hKey, tdTCM_AUTH* pAuth, uint32_t* pcPubKeySize,
                                        uint8_t** prgbPubKey) {
  return Guarded([&] {
    if (!Given(pcPubKeySize, prgbPubKey)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_GetPubKey);
    c.Key(hKey).Session(pAuth);
    ResultList r;
    r.Rest(pcPubKeySize, prgbPubKey);
    return Run(c, r);
  });
}

// CertifyKey and CertifyKey2 differ only in which key comes first. Keys are translated in the
// order given and sessions are paired to them in the same order. The certify info's length is
// measured from its own fields, and a length-prefixed output follows it.
uint32_t CommandEngine::Certify(uint32_t ordinal, uint32_t firstKey, uint32_t secondKey, const TCM_NONCE& antiReplay,
                                tdTCM_AUTH* firstAuth, tdTCM_AUTH* secondAuth, uint32_t* CertifyInfoSize,
                                uint8_t** CertifyInfo, uint32_t* outDataSize, uint8_t** outData) {
  if (!Given(CertifyInfoSize, CertifyInfo, outDataSize, outData)) return TCS_E_BAD_PARAMETER;
  Command c(ordinal);
  c.Key(firstKey).Key(secondKey).Raw(&antiReplay, 32).Sessions(firstAuth, secondAuth);
  ResultList r;
  r.Measured(CertifyInfoSize, CertifyInfo, Structure::CertifyInfo).Sized(outDataSize, outData);
  return Run(c, r);
}

uint32_t CommandEngine::Tcsip_CertifyKey(uint32_t certHandle, uint32_t keyHandle, TCM_NONCE antiReplay,
                                         tdTCM_AUTH* certAuth, tdTCM_AUTH* keyAuth, uint32_t* CertifyInfoSize,
                                         uint8_t** CertifyInfo, uint32_t* outDataSize, uint8_t** outData) {
  return Guarded([&] {
    // The key to certify must be one of the cache's keys; the storage master key has no record.
    if (keyHandle == SmkHandle()) return TCS_E_INVALID_KEY_HANDLE;
    return Certify(TCM_ORD_CertifyKey, certHandle, keyHandle, antiReplay, certAuth, keyAuth, CertifyInfoSize,
                   CertifyInfo, outDataSize, outData);
  });
}

uint32_t CommandEngine::Tcsip_CertifyKey2(uint32_t keyHandle, uint32_t certHandle, TCM_NONCE antiReplay,
                                          tdTCM_AUTH* keyAuth, tdTCM_AUTH* certAuth, uint32_t* CertifyInfoSize,
                                          uint8_t** CertifyInfo, uint32_t* outDataSize, uint8_t** outData) {
  return Guarded([&] {
    return Certify(TCM_ORD_CertifyKey2, keyHandle, certHandle, antiReplay, keyAuth, certAuth, CertifyInfoSize,
                   CertifyInfo, outDataSize, outData);
  });
}

uint32_t CommandEngine::Tcsip_OwnerReadInternalPub(uint32_t hKey, tdTCM_AUTH* pAuth, uint32_t* pcPubKeySize,
                                                   uint8_t** ppPubKey) {
  return Guarded([&] {
    if (!Given(pcPubKeySize, ppPubKey)) return TCS_E_BAD_PARAMETER;
    // Only the storage master key and the endorsement key are accepted. Their handles are written
    // as held rather than translated, since the cache has no record of them.
    if (hKey != SmkHandle() && hKey != HeldFromValue(TCM_KH_EK)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_OwnerReadInternalPub);
    c.Held(hKey).Session(pAuth);
    ResultList r;
    r.Rest(pcPubKeySize, ppPubKey);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_WrapKey(uint32_t hWrappingKey, TCM_AUTHDATA KeyUsageAuth, TCM_AUTHDATA KeyMigrationAuth,
                                      uint32_t inKeyDataSize, uint8_t* inKeyData, tdTCM_AUTH* pAuth,
                                      uint32_t* outKeyDataSize, uint8_t** outKeyData) {
  return Guarded([&] {
    if (!Given(outKeyDataSize, outKeyData)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_WrapKey);
    c.Key(hWrappingKey).Raw(&KeyUsageAuth, 32).Raw(&KeyMigrationAuth, 32).Blob(inKeyData, inKeyDataSize).Session(pAuth);
    ResultList r;
    r.Rest(outKeyDataSize, outKeyData);
    return Run(c, r);
  });
}

// ---- ITCSCryptography ------------------------------------------------------------------------------

uint32_t CommandEngine::Tcsip_Sign(uint32_t keyHandle, uint32_t areaToSignSize, uint8_t* areaToSign,
                                   tdTCM_AUTH* privAuth, uint32_t* sigSize, uint8_t** sig) {
  return Guarded([&] {
    if (!Given(sigSize, sig)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_Sign);
    // The data to sign goes behind a u32 length, and the signature comes back the same way.
    c.Key(keyHandle).Sized(areaToSign, areaToSignSize).Session(privAuth);
    ResultList r;
    r.Sized(sigSize, sig);
    return Run(c, r);
  });
}

// Seal and Sealx share this body. The sealed blob's length is measured as a stored-data structure.
uint32_t CommandEngine::Seal(uint32_t ordinal, uint32_t keyHandle, const TCM_AUTHDATA& EncAuth, uint32_t pcrInfoSize,
                             uint8_t* PcrInfo, uint32_t InDataSize, uint8_t* InData, tdTCM_AUTH* pubAuth,
                             uint32_t* SealedDataSize, uint8_t** SealedData) {
  if (!Given(SealedDataSize, SealedData)) return TCS_E_BAD_PARAMETER;
  Command c(ordinal);
  // The PCR info and the data each go behind their own u32 length; a zero size writes only the
  // length.
  c.Key(keyHandle).Raw(&EncAuth, 32).Sized(PcrInfo, pcrInfoSize).Sized(InData, InDataSize).Session(pubAuth);
  ResultList r;
  r.Measured(SealedDataSize, SealedData, Structure::StoredData);
  return Run(c, r);
}

uint32_t CommandEngine::Tcsip_Seal(uint32_t keyHandle, TCM_AUTHDATA EncAuth, uint32_t pcrInfoSize, uint8_t* PcrInfo,
                                   uint32_t InDataSize, uint8_t* InData, tdTCM_AUTH* pubAuth, uint32_t* SealedDataSize,
                                   uint8_t** SealedData) {
  return Guarded([&] {
    return Seal(TCM_ORD_Seal, keyHandle, EncAuth, pcrInfoSize, PcrInfo, InDataSize, InData, pubAuth, SealedDataSize,
                SealedData);
  });
}

uint32_t CommandEngine::Tcsip_Sealx(uint32_t keyHandle, TCM_AUTHDATA EncAuth, uint32_t pcrInfoSize, uint8_t* PcrInfo,
                                    uint32_t InDataSize, uint8_t* InData, tdTCM_AUTH* pubAuth,
                                    uint32_t* SealedDataSize, uint8_t** SealedData) {
  return Guarded([&] {
    return Seal(TCM_ORD_Sealx, keyHandle, EncAuth, pcrInfoSize, PcrInfo, InDataSize, InData, pubAuth, SealedDataSize,
                SealedData);
  });
}

uint32_t CommandEngine::Tcsip_Unseal(uint32_t parentHandle, uint32_t SealedDataSize, uint8_t* SealedData,
                                     tdTCM_AUTH* parentAuth, tdTCM_AUTH* dataAuth, uint32_t* DataSize,
                                     uint8_t** Data) {
  return Guarded([&] {
    if (!Given(DataSize, Data)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_Unseal);
    // Two sessions: the parent key's first, then the sealed data's.
    c.Key(parentHandle).Blob(SealedData, SealedDataSize).Sessions(parentAuth, dataAuth);
    ResultList r;
    r.Sized(DataSize, Data);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_SMS4Encrypt(uint32_t hEncKey, TCM_SMS4_IV IVValue, uint32_t InDataSize, uint8_t* InData,
                                          tdTCM_AUTH* pAuth, uint32_t* encDataSize, uint8_t** encData) {
  return Guarded([&] {
    if (!Given(encDataSize, encData)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_SMS4Encrypt);
    // The IV goes as its raw bytes, followed by the length-prefixed input.
    c.Key(hEncKey).Raw(IVValue.iv, sizeof IVValue.iv).Sized(InData, InDataSize).Session(pAuth);
    ResultList r;
    r.Sized(encDataSize, encData);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_SMS4Decrypt(uint32_t hDecKey, TCM_SMS4_IV IVValue, uint32_t encDataSize,
                                          uint8_t* encData, tdTCM_AUTH* pAuth, uint32_t* DataSize, uint8_t** Data) {
  return Guarded([&] {
    if (!Given(DataSize, Data)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_SMS4Decrypt);
    c.Key(hDecKey).Raw(IVValue.iv, sizeof IVValue.iv).Sized(encData, encDataSize).Session(pAuth);
    ResultList r;
    r.Sized(DataSize, Data);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_ECCDecrypt(uint32_t hDecKey, uint32_t encDataSize, uint8_t* encData, tdTCM_AUTH* pAuth,
                                         uint32_t* DataSize, uint8_t** Data) {
  return Guarded([&] {
    if (!Given(DataSize, Data)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_ECCDecrypt);
    c.Key(hDecKey).Sized(encData, encDataSize).Session(pAuth);
    ResultList r;
    r.Sized(DataSize, Data);
    return Run(c, r);
  });
}

// The hash object's pacing load: the data behind a big-endian u32 count.
constexpr uint32_t kMaxSm3UpdateData = 512;

uint32_t CommandEngine::Tcsip_SM3_Update(uint32_t ulDataLen, uint8_t* pbyData) {
  return Guarded([&] {
    // More than 512 bytes is refused before anything is sent.
    if (ulDataLen > kMaxSm3UpdateData) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_SCHUpdate);
    c.Sized(pbyData, ulDataLen);
    uint32_t rc = Run(c);
#ifdef _WIN32
    if (rc < TDDL_E_FAIL || rc > 0x10FF) OutputDebugStringA("TCM_ORD_SCHUpdate succeeds.");
#endif
    return rc;
  });
}

// ---- ITCSAuthorization -----------------------------------------------------------------------------

uint32_t CommandEngine::Tcsip_ChangeAuth(uint32_t parentHandle, uint16_t protocolID, TCM_AUTHDATA newAuth,
                                         uint16_t entityType, uint32_t encDataSize, uint8_t* encData,
                                         tdTCM_AUTH* ownerAuth, tdTCM_AUTH* entityAuth, uint32_t* outDataSize,
                                         uint8_t** outData) {
  return Guarded([&] {
    if (!Given(outDataSize, outData)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_ChangeAuth);
    // Order on the wire: parent key, protocol, new auth, entity type, then the length-prefixed
    // encrypted data.
    c.Key(parentHandle).U16(protocolID).Raw(&newAuth, 32).U16(entityType).Sized(encData, encDataSize);
    c.Sessions(ownerAuth, entityAuth);
    ResultList r;
    r.Sized(outDataSize, outData);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_ChangeAuthOwner(uint16_t protocolID, TCM_AUTHDATA newAuth, uint16_t entityType,
                                              tdTCM_AUTH* ownerAuth) {
  return Guarded([&] {
    Command c(TCM_ORD_ChangeAuthOwner);
    c.U16(protocolID).Raw(&newAuth, 32).U16(entityType).Session(ownerAuth);
    return Run(c);
  });
}

uint32_t CommandEngine::Tcsip_APCreate(uint16_t entityType, uint32_t entityValue, TCM_NONCE callerNonce,
                                       TCM_AUTHDATA* pAuth, uint32_t* AuthHandle, uint32_t* AntiReplaySeq,
                                       TCM_NONCE* TcmNonce) {
  return Guarded([&] {
    if (!Given(AuthHandle, AntiReplaySeq, TcmNonce)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_APCreate);
    c.U16(entityType);
    // How the entity value is written depends on its type. A key handle is translated through the
    // cache. The SMK value goes as held. Any other value is converted like a u32.
    if (entityType == TCM_ET_KEYHANDLE) {
      KeyPins pins;
      uint32_t rc = cache_.Translate({entityValue}, pins);
      if (rc != TCS_SUCCESS) return rc;
      c.Held(pins.TcmHandle(0));
    } else if (entityType == TCM_ET_SMK) {
      c.Held(entityValue);
    } else {
      c.U32(entityValue);
    }
    c.Raw(&callerNonce, 32);
    // The optional authorisation adds 32 bytes to the command and one 32-byte field to the
    // results.
    if (pAuth) c.Raw(pAuth, 32);
    // The session becomes the calling object's before any output is written.
    if (uint32_t rc = cache_.ReserveSession()) return rc;
    uint32_t handle = 0, sequence = 0;
    TCM_NONCE nonce{};
    TCM_AUTHDATA reply{};
    ResultList r;
    // Results in answer order: held session handle, nonce, sequence, then the optional 32-byte
    // reply.
    r.Held(&handle).Raw(&nonce, 32).U32(&sequence);
    if (pAuth) r.Raw(&reply, 32);
    uint32_t rc = Run(c, r);
    // A session for a cached key keeps that key loaded while it lives (the chip binds it to the
    // key's present handle).
    const uint32_t boundKey = entityType == TCM_ET_KEYHANDLE ? entityValue : 0;
    // The session is recorded only after a successful run. If recording fails, RecordSession
    // flushes the session and no output is written.
    if (rc == TCS_SUCCESS) rc = RecordSession(TCM_RT_AUTH, handle, false, boundKey);
    if (rc == TCS_SUCCESS) {
      *AuthHandle = handle;
      *AntiReplaySeq = sequence;
      *TcmNonce = nonce;
      if (pAuth) *pAuth = reply;
    }
    // The reply copy is wiped on every path, success or not.
    tcm::secureWipe(&reply, sizeof reply);
    return rc;
  });
}

uint32_t CommandEngine::Tcsip_APTerminate(tdTCM_AUTH* pAuth) {
  return Guarded([&] {
    if (!pAuth) return TCS_E_BAD_PARAMETER;
    // The session trailer goes out; the caller's record is not written back.
    tdTCM_AUTH copy = *pAuth;
    Command c(TCM_ORD_APTerminate);
    // No answer HMAC is expected, and the cache is told that the session closes.
    c.Session(&copy).NoAnswerHmac().ClosesSession();
    return Run(c);
  });
}

// ---- ITCSEccKeyExchange ----------------------------------------------------------------------------

uint32_t CommandEngine::Tcsip_CreateKeyExchange(tdTCM_AUTH* ownerAuth, uint32_t* phExgSession, uint32_t* pcRxSize,
                                                uint8_t** prgbRxPoint) {
  return Guarded([&] {
    if (!Given(phExgSession, pcRxSize, prgbRxPoint)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_CreateKeyExchange);
    // Opens makes the engine end the exchange session when its results cannot be staged.
    c.Session(ownerAuth).Opens(kRtExchange);
    // The exchange session becomes the calling object's; the reservation keeps the record from
    // failing once the outputs are written.
    if (uint32_t rc = cache_.ReserveSession()) return rc;
    ResultList r;
    r.U32(phExgSession).Sized(pcRxSize, prgbRxPoint);
    uint32_t rc = Run(c, r);
    // If recording fails after the outputs were written, the Rx buffer just handed over is freed
    // and its pointer and size are cleared.
    if (rc == TCS_SUCCESS && (rc = RecordSession(kRtExchange, HeldFromValue(*phExgSession))) != TCS_SUCCESS) {
      TaskMemFree(*prgbRxPoint);
      *prgbRxPoint = nullptr;
      *pcRxSize = 0;
    }
    return rc;
  });
}

// The shared key has no length of its own: it is what the two 32-byte confirmation values and
// their length fields leave.
constexpr size_t kExchangeConfirmations = 2 * (4 + 32);

uint32_t CommandEngine::Tcsip_GetKeyExchange(uint32_t hPermanentKey, uint32_t hExgSession, uint8_t exchangeTag,
                                             TCM_AUTHDATA KeyUsageAuth, uint32_t cPointSize, uint8_t* rgbPoint,
                                             uint32_t cRaSize, uint8_t* rgbRa, uint32_t cRbSize, uint8_t* rgbRb,
                                             uint32_t cRxSize, uint8_t* rgbRx, uint32_t ShareKeySize_in,
                                             uint8_t* rgbShareKey_in, tdTCM_AUTH* keyAuth, uint32_t* pShareKeySize,
                                             uint8_t** prgbShareKey, uint32_t* pcSxSize, uint8_t** prgbSxData,
                                             uint32_t* pcSySize, uint8_t** prgbSyData) {
  return Guarded([&] {
    if (!Given(pShareKeySize, prgbShareKey, pcSxSize, prgbSxData, pcSySize, prgbSyData)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_GetKeyExchange);
    // The input share key is a blob without a length field; the four points that follow each carry
    // a u32 length.
    c.Key(hPermanentKey).U32(hExgSession).U8(exchangeTag).Raw(&KeyUsageAuth, 32).Blob(rgbShareKey_in, ShareKeySize_in);
    c.Sized(rgbPoint, cPointSize).Sized(rgbRa, cRaSize).Sized(rgbRb, cRbSize).Sized(rgbRx, cRxSize).Session(keyAuth);
    ResultList r;
    // The share key is whatever precedes the last 72 bytes. From 120 result bytes it takes 48,
    // leaving two fields of a 4-byte length plus 32 bytes each.
    r.Rest(pShareKeySize, prgbShareKey, kExchangeConfirmations).Sized(pcSxSize, prgbSxData).Sized(pcSySize, prgbSyData);
    return Run(c, r);
  });
}

uint32_t CommandEngine::Tcsip_ReleaseExchangeSession(uint32_t hExgSession) {
  return Guarded([&] {
    Command c(TCM_ORD_ReleaseExchangeSession);
    // The cache is told to drop this exchange session once the chip takes the command; the handle
    // is converted to its held form first.
    c.U32(hExgSession).Ends(Ending::Session(kRtExchange, HeldFromValue(hExgSession)));
    return Run(c);
  });
}

}  // namespace vaultcore
