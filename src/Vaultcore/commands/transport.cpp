// The transport-session rows of ITCSTcm: EstablishTransport, ExecuteTransport (the wrapped
// command assembled around the caller's parameter bytes, its key handles translated, a wrapped
// key load, APCreate or (through a session that does not encrypt) CreateKeyExchange turned into a
// cache record) and ReleaseTransport.
#include <cstring>
#include <vector>

#include "engine_internal.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"
#include "vaultcore/taskmem.h"

namespace vaultcore {

using namespace tcm;

namespace {

constexpr size_t kExecuteTransportOverhead = kTcmHeaderSize + 4 + kTcmRequestTrailer;  // 50

// Wrapped ordinals whose answer carries one handle before its parameters (by the low byte).
bool ReturnsHandle(uint32_t ordinal) {
  switch (ordinal & 0xFF) {
    case 0xAC:
    case 0xB9:  // LoadContext
    case 0xBF:  // APCreate
    case 0xEF:  // LoadKey
      return true;
    default:
      return false;
  }
}

// Whether a transport session opened with this TCM_TRANSPORT_PUBLIC (tag, attributes, ...) leaves
// its wrapped answers in clear. One too short to tell counts as encrypting.
bool OpensInClear(const uint8_t* info, uint32_t size) {
  if (!info) return false;
  tcm::Reader r(info, size);
  uint16_t tag = 0;
  uint32_t attributes = 0;
  return r.u16(tag) && tag == TCM_TAG_TRANSPORT_PUBLIC && r.u32(attributes) && !(attributes & TCM_TRANSPORT_ENCRYPT);
}

// A task-memory block the engine received as a result and must give back.
struct OwnedResult {
  uint32_t size = 0;
  uint8_t* data = nullptr;
  ~OwnedResult() { TaskMemFreeWiped(data, size); }
};

}  // namespace

struct CommandEngine::TransportCall {
  uint32_t ordinal = 0;
  std::vector<uint32_t> given;  // the caller's handle list
  KeyPins pins;                 // the cached keys among them, in list order
  std::vector<uint32_t> wire;   // what goes into the wrapped command, as held
  uint16_t entityKind = 0;      // APCreate's entity type
  uint32_t entityKey = 0;       // a cached key among the handles (TCS handle): an APCreate's key
  // A CreateKeyExchange through a transport session that does not encrypt: its exchange session's
  // handle, the first word of the wrapped output, can be read and recorded.
  bool recordsExchange = false;
  tdTCM_AUTH* auth[2] = {nullptr, nullptr};
  // The wrapped command's one session (a lone session travels as the second), or null when it has
  // none or two.
  const tdTCM_AUTH* OnlySession() const { return auth[0] ? nullptr : auth[1]; }
  SessionCopies transport;  // the transport session's answer HMAC, handed over last
  tcm::Reader answer;       // the wrapped answer
  // the caller's outputs
  uint32_t* handleCount = nullptr;
  uint32_t** handles = nullptr;
  uint32_t* returnCode = nullptr;
  uint32_t* dataOutSize = nullptr;
  uint8_t** dataOut = nullptr;
  EndingNote* ending = nullptr;  // what the wrapped command ends, told the wrapped reply
};

uint32_t CommandEngine::TranslateTransportHandles(TransportCall& call) {
  std::vector<uint32_t> cached;
  for (uint32_t h : call.given)
    if (h != SmkHandle() && cache_.Contains(h)) cached.push_back(h);
  if (!cached.empty()) {
    uint32_t rc = cache_.Translate(cached, call.pins);
    if (rc != TCS_SUCCESS) return rc;
  }
  const bool loadKey = call.ordinal == TCM_ORD_LoadKey;
  size_t next = 0;
  for (uint32_t h : call.given) {
    if (h == SmkHandle()) {
      call.entityKind = TCM_ET_SMK;
      if (loadKey) cache_.MakeRoomForLoad(SmkHandle());
      call.wire.push_back(h);
    } else if (h == HeldFromValue(TCM_KH_EK)) {
      call.wire.push_back(h);
    } else if (cache_.Contains(h)) {  // pinned above, in list order
      const uint32_t tcm = call.pins.TcmHandle(next++);
      call.entityKind = TCM_ET_KEYHANDLE;
      call.entityKey = h;
      if (loadKey) cache_.MakeRoomForLoad(tcm);  // the pinned parent is never chosen
      call.wire.push_back(tcm);
    } else if (h == TCM_KH_OWNER) {
      call.wire.push_back(HeldFromValue(h));  // the owner's handle comes as a number
    } else {
      call.wire.push_back(h);  // session handles, counter ids and the like pass through
    }
  }
  if (call.entityKind == 0 && call.given.size() == 1)
    call.entityKind = call.given[0] == TCM_KH_OWNER ? TCM_ET_OWNER : TCM_ET_NONE;
  return TCS_SUCCESS;
}

// A wrapped flush names its key by the TCS handle (translated above) or passes a session's handle
// through; its resource type is in the parameters, which the caller may have encrypted, so a
// session's kind is left to the chip's lists.
Ending CommandEngine::WrappedEnding(const TransportCall& call) const {
  const bool one = call.given.size() == 1;
  switch (call.ordinal) {
    case TCM_ORD_FlushSpecific:
      if (!one) break;
      return cache_.Contains(call.given[0]) ? Ending::Key(call.given[0]) : Ending::Session(0, call.given[0]);
    case TCM_ORD_ReleaseExchangeSession:
      if (one) return Ending::Session(kRtExchange, call.given[0]);  // in wire order, as held
      break;
    case TCM_ORD_OwnerClear:
    case TCM_ORD_ForceClear:
    case TCM_ORD_RevokeEndorsementKeyPair:
      return Ending::Clearing();
    default:
      break;
  }
  return Ending();
}

static void WriteWrappedTrailer(Writer& w, const tdTCM_AUTH& auth) {
  w.bytes(&auth.AuthHandle, sizeof auth.AuthHandle).bytes(auth.HMAC, sizeof auth.HMAC);
}

uint32_t CommandEngine::Tcsip_ExecuteTransport(uint32_t unWrappedCommandOrdinal, uint32_t cWrappedCmdDataInSize,
                                               uint8_t* pWrappedCmdDataIn, uint32_t* pcHandleListSize,
                                               uint32_t** pphHandles, tdTCM_AUTH* pWrappedCmdAuth1,
                                               tdTCM_AUTH* pWrappedCmdAuth2, tdTCM_AUTH* pTransAuth,
                                               uint64_t* pCurrentTicks, uint32_t* pbLocality,
                                               uint32_t* pWrappedCmdReturnCode, uint32_t* pcWrappedCmdDataOutSize,
                                               uint8_t** ppWrappedCmdParamOut) {
  return Guarded([&] {
    if (!Given(pcHandleListSize, pphHandles, pTransAuth, pCurrentTicks, pbLocality, pWrappedCmdReturnCode,
               pcWrappedCmdDataOutSize, ppWrappedCmdParamOut))
      return TCS_E_BAD_PARAMETER;
    const int wrappedSessions = TcmRequest::SessionCount(pWrappedCmdAuth1, pWrappedCmdAuth2);
    const uint32_t count = *pcHandleListSize;
    if (wrappedSessions < 0 || count > kMaxTransportHandles || (count && !*pphHandles)) return TCS_E_BAD_PARAMETER;
    if ((cWrappedCmdDataInSize && !pWrappedCmdDataIn) || cWrappedCmdDataInSize > kCommandBufferSize)
      return TCS_E_BAD_PARAMETER;

    TransportCall call;
    call.ordinal = unWrappedCommandOrdinal;
    call.given.assign(*pphHandles, *pphHandles + count);
    uint32_t rc = TranslateTransportHandles(call);
    if (rc != TCS_SUCCESS) return rc;

    // The wrapped command: it and the outer frame must fit the command buffer.
    static const uint16_t kTags[] = {TCM_TAG_RQU_COMMAND, TCM_TAG_RQU_AUTH1_COMMAND, TCM_TAG_RQU_AUTH2_COMMAND};
    Writer wrapped(kCommandBufferSize - kExecuteTransportOverhead);
    wrapped.u16(kTags[wrappedSessions]);
    const size_t sizeAt = wrapped.placeholder32();
    wrapped.u32(call.ordinal);
    if (call.ordinal == TCM_ORD_APCreate) wrapped.u16(call.entityKind);
    for (uint32_t h : call.wire) WriteHeldHandle(wrapped, h);
    wrapped.bytes(pWrappedCmdDataIn, cWrappedCmdDataInSize);
    if (pWrappedCmdAuth1) WriteWrappedTrailer(wrapped, *pWrappedCmdAuth1);
    if (pWrappedCmdAuth2) WriteWrappedTrailer(wrapped, *pWrappedCmdAuth2);
    wrapped.patch32(sizeAt, static_cast<uint32_t>(wrapped.size()));
    if (!wrapped.ok()) return TCS_E_BAD_PARAMETER;
    call.pins.Release();

    // The caller's handle list is consumed; the answer's handles replace it.
    TaskMemFree(*pphHandles);
    *pphHandles = nullptr;
    *pcHandleListSize = 0;

    Command c(TCM_ORD_ExecuteTransport);
    c.Sized(wrapped.data().data(), static_cast<uint32_t>(wrapped.size())).Session(pTransAuth).TransportSession();
    uint32_t locality = 0;
    uint64_t ticks = 0;
    OwnedResult answer;
    ResultList r;
    r.U32(&locality).U64(&ticks).Sized(&answer.size, &answer.data);
    call.auth[0] = pWrappedCmdAuth1;
    call.auth[1] = pWrappedCmdAuth2;
    // Under a transport session that encrypts, the exchange session's handle cannot be read: the
    // session stays the caller's to release.
    call.recordsExchange = call.ordinal == TCM_ORD_CreateKeyExchange && cache_.AnswersInClear(pTransAuth->AuthHandle);
    if ((call.ordinal == TCM_ORD_APCreate || call.recordsExchange) && (rc = cache_.ReserveSession()) != TCS_SUCCESS)
      return rc;
    EndingNote ending(cache_, WrappedEnding(call));
    call.ending = &ending;
    rc = Exchange(c, r, call.transport);
    if (rc != TCS_SUCCESS) {
      // The wrapped command ran unless the chip refused the outer one (or nothing was sent).
      const ChipReply outer = call.transport.reply;
      if (outer == ChipReply::Lost || (outer == ChipReply::Answered && call.transport.chipCode == TCM_SUCCESS)) {
        NoteWrappedSessionReply(call, ChipReply::Lost, 0);
        ending.Replied(ChipReply::Lost, 0);
      } else if (outer == ChipReply::Answered) {
        NoteWrappedCloseRefused(call);
      }
      return rc;
    }
    r.Commit();
    *pbLocality = locality;
    *pCurrentTicks = ticks;
    call.answer = tcm::Reader(answer.data, answer.size);
    call.handleCount = pcHandleListSize;
    call.handles = pphHandles;
    call.returnCode = pWrappedCmdReturnCode;
    call.dataOutSize = pcWrappedCmdDataOutSize;
    call.dataOut = ppWrappedCmdParamOut;
    return FinishTransport(call);
  });
}

// The wrapped answer: tag, paramSize, return code, the returned handle (if any), the
// parameters, the wrapped sessions' HMACs.
uint32_t CommandEngine::FinishTransport(TransportCall& call) {
  tcm::Reader& a = call.answer;
  uint16_t tag = 0;
  uint32_t size = 0, code = 0;
  if (!a.u16(tag) || !a.u32(size) || !a.u32(code) || size != a.remaining() + kTcmHeaderSize) {
    NoteWrappedSessionReply(call, ChipReply::Lost, 0);
    if (call.ending) call.ending->Replied(ChipReply::Lost, 0);
    return TCS_E_COMM_FAILURE;
  }
  NoteWrappedSessionReply(call, ChipReply::Answered, code);
  if (call.ending) call.ending->Replied(ChipReply::Answered, code);
  // The wrapped answer is tagged as a direct one would be: for the sessions it carries (none for
  // APTerminate); a refusal as such or as the command's own answer.
  const bool terminate = call.ordinal == TCM_ORD_APTerminate;
  const uint16_t expectedTag =
      terminate ? TCM_TAG_RSP_COMMAND : FormForSessions((call.auth[0] ? 1u : 0u) + (call.auth[1] ? 1u : 0u)).tag;
  if (tag != expectedTag && !(code != TCM_SUCCESS && tag == TCM_TAG_RSP_COMMAND)) return TCS_E_COMM_FAILURE;
  *call.returnCode = code;
  *call.dataOutSize = 0;
  *call.dataOut = nullptr;
  if (code != TCM_SUCCESS) return TCS_SUCCESS;  // the chip's refusal is the wrapped command's result

  const bool loadKey = call.ordinal == TCM_ORD_LoadKey;
  const size_t hmacs = terminate ? 0 : size_t((call.auth[0] ? 1 : 0) + (call.auth[1] ? 1 : 0)) * kTcmAnswerTrailer;
  uint32_t handle = 0;  // as received
  const bool withHandle = ReturnsHandle(call.ordinal);
  if (withHandle && !a.bytes(&handle, sizeof handle)) return TCS_E_COMM_FAILURE;
  // From here a key the wrapped load put into the chip, a session a wrapped APCreate opened, or an
  // exchange session a wrapped CreateKeyExchange opened, is flushed (released) on every failure.
  const bool apCreate = call.ordinal == TCM_ORD_APCreate;
  struct Arrived {
    CommandEngine* engine;
    uint32_t handle;
    bool key, session;
    uint32_t exchangeHandle = 0;  // as received
    bool exchange = false;
    ~Arrived() {
      if (key) engine->DropLoadedKey(handle);
      if (session) engine->cache_.FlushSession(TCM_RT_AUTH, handle);
      if (exchange) engine->cache_.FlushSession(kRtExchange, exchangeHandle);
    }
  } arrived{this, handle, loadKey, apCreate};

  if (a.remaining() < hmacs) return TCS_E_COMM_FAILURE;
  const size_t paramSize = a.remaining() - hmacs;
  const uint8_t* params = nullptr;
  a.view(params, paramSize);
  if (call.recordsExchange) {
    if (paramSize < sizeof arrived.exchangeHandle) return TCS_E_COMM_FAILURE;
    std::memcpy(&arrived.exchangeHandle, params, sizeof arrived.exchangeHandle);
    arrived.exchange = true;
  }

  TaskBlock handleList, paramOut;
  if (withHandle && !handleList.Allocate(sizeof handle, &handle)) return TCS_E_OUTOFMEMORY;
  if (paramSize && !paramOut.Allocate(paramSize, params)) return TCS_E_OUTOFMEMORY;
  if (loadKey) {
    uint32_t tcs = 0;
    if (AddKeyRecord(handle, tcs) != TCS_SUCCESS) return TCS_E_OUTOFMEMORY;
    arrived.key = false;
    std::memcpy(handleList.get(), &tcs, sizeof tcs);  // the caller sees only the TCS handle
  }
  if (apCreate) {
    const uint32_t boundKey = call.entityKind == TCM_ET_KEYHANDLE ? call.entityKey : 0;
    if (cache_.AddSession(TCM_RT_AUTH, handle, false, boundKey) != TCS_SUCCESS) return TCS_E_OUTOFMEMORY;
    arrived.session = false;
  }
  if (arrived.exchange) {
    if (cache_.AddSession(kRtExchange, arrived.exchangeHandle) != TCS_SUCCESS) return TCS_E_OUTOFMEMORY;
    arrived.exchange = false;
  }

  *call.handleCount = withHandle ? 1 : 0;
  *call.handles = reinterpret_cast<uint32_t*>(handleList.Release());
  *call.dataOutSize = static_cast<uint32_t>(paramOut.size());
  *call.dataOut = paramOut.Release();
  // The wrapped sessions' HMACs in trailer order (a lone session is the second).
  for (tdTCM_AUTH* auth : {call.auth[0], call.auth[1]}) {
    if (!auth || terminate) continue;
    a.bytes(auth->HMAC, sizeof auth->HMAC);
  }
  call.transport.Commit();
  return TCS_SUCCESS;
}

// The wrapped command's word on its one wrapped session: a wrapped APTerminate closes it; a chip
// that does not know it ends its record.
void CommandEngine::NoteWrappedSessionReply(const TransportCall& call, ChipReply reply, uint32_t wrappedCode) {
  const tdTCM_AUTH* only = call.OnlySession();
  if (only)
    cache_.SessionReplied(TCM_RT_AUTH, only->AuthHandle, call.ordinal == TCM_ORD_APTerminate, reply, wrappedCode);
}

// A wrapped APTerminate whose transport session the chip refused (its sequence number behind the
// chip's after an answer lost in transmission, say) did not run, and its caller forgets the
// session all the same.
void CommandEngine::NoteWrappedCloseRefused(const TransportCall& call) {
  const tdTCM_AUTH* only = call.OnlySession();
  if (only && call.ordinal == TCM_ORD_APTerminate) cache_.AuthCloseRefused(only->AuthHandle);
}

uint32_t CommandEngine::Tcsip_EstablishTransport(uint32_t /*ulTransControlFlags*/, uint32_t hEncKey,
                                                 uint32_t ulTransSessionInfoSize, uint8_t* rgbTransSessionInfo,
                                                 uint32_t ulSecretSize, uint8_t* rgbSecret, tdTCM_AUTH* pEncKeyAuth,
                                                 uint32_t* pbLocality, uint32_t* hTransSession,
                                                 uint32_t* ulCurrentTicks, uint8_t** prgbCurrentTicks,
                                                 uint32_t* ulTransSeq) {
  return Guarded([&] {
    if (!Given(pbLocality, hTransSession, ulCurrentTicks, prgbCurrentTicks, ulTransSeq)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_EstablishTransport);
    if (hEncKey == HeldFromValue(TCM_KH_TRANSPORT))
      c.Held(hEncKey);
    else
      c.Key(hEncKey);
    c.Blob(rgbTransSessionInfo, ulTransSessionInfoSize).Sized(rgbSecret, ulSecretSize).Session(pEncKeyAuth);
    // The transport session becomes the calling object's; the reservation keeps the record from
    // failing once the outputs are written.
    if (uint32_t rc = cache_.ReserveSession()) return rc;
    ResultList r;
    r.Held(hTransSession).U32(pbLocality).Rest(ulCurrentTicks, prgbCurrentTicks, 4).U32(ulTransSeq);
    uint32_t rc = Run(c, r);
    if (rc == TCS_SUCCESS &&
        (rc = RecordSession(TCM_RT_TRANS, *hTransSession, OpensInClear(rgbTransSessionInfo, ulTransSessionInfoSize))) !=
            TCS_SUCCESS) {
      TaskMemFree(*prgbCurrentTicks);
      *prgbCurrentTicks = nullptr;
      *ulCurrentTicks = 0;
    }
    return rc;
  });
}

uint32_t CommandEngine::Tcsip_ReleaseTransport(tdTCM_AUTH* pTransAuth, uint32_t* pbLocality,
                                               uint32_t* pulCurrentTicks, uint8_t** prgbCurrentTicks) {
  return Guarded([&] {
    if (!Given(pbLocality, pulCurrentTicks, prgbCurrentTicks)) return TCS_E_BAD_PARAMETER;
    Command c(TCM_ORD_ReleaseTransport);
    c.Session(pTransAuth).RequirePlainAnswerTag().ClosesSession().TransportSession();
    ResultList r;
    r.U32(pbLocality).Fixed(pulCurrentTicks, prgbCurrentTicks, 44);
    return Run(c, r);
  });
}

}  // namespace vaultcore
