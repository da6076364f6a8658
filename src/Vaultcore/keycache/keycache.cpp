#include "vaultcore/keycache.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "tcm/ordinals.h"
#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"

namespace vaultcore {

namespace {

constexpr uint32_t kFirstTcsHandle = 0x80000000u;
constexpr uint32_t kLastHandleCounter = 0x7FFFFFFFu;
constexpr size_t kContextLabelSize = 16;
// The handle list answer is copied into a buffer of this size before it is read.
constexpr size_t kHandleListCapacity = 1024;

// A non-zero result that came from the chip (a parsed answer) rather than from the transport.
bool IsChipError(uint32_t rc, const TcmAnswer& answer) {
  return rc != tcm::TCS_SUCCESS && answer.paramSize >= tcm::kTcmHeaderSize && answer.returnCode == rc;
}

// The chip's answer to a flush or close of a handle it does not know, by resource type.
uint32_t UnknownHandleCode(uint32_t resourceType) {
  switch (resourceType) {
    case tcm::TCM_RT_KEY: return tcm::TCM_INVALID_KEYHANDLE;
    case kRtExchange: return tcm::TCM_BAD_HANDLE;
    default: return tcm::TCM_INVALID_AUTHHANDLE;
  }
}

// The chip refused because it does not know the handle: whatever it named is not in the chip.
bool ChipLacks(uint32_t resourceType, uint32_t rc, bool refused) {
  return refused && rc == UnknownHandleCode(resourceType);
}

// The kinds of session a clearing ends (transport sessions outlive it: a clearing may itself run
// inside one).
bool ClearingEnds(uint32_t sessionType) { return sessionType == tcm::TCM_RT_AUTH || sessionType == kRtExchange; }

thread_local KeyOwner t_owner = kNoOwner;

void Wipe(tcm::Bytes& b) {
  if (!b.empty()) tcm::secureWipe(b.data(), b.size());
  b.clear();
  b.shrink_to_fit();
}

}  // namespace

// ---- handles held in wire order ----------------------------------------------------------------

uint32_t HeldFromValue(uint32_t value) {
  const uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  uint32_t held = 0;
  std::memcpy(&held, bytes, sizeof held);
  return held;
}

uint32_t ValueFromHeld(uint32_t held) {
  uint8_t bytes[4];
  std::memcpy(bytes, &held, sizeof bytes);
  return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

void WriteHeldHandle(tcm::Writer& w, uint32_t held) { w.bytes(&held, sizeof held); }

bool ReadHeldHandle(tcm::Reader& r, uint32_t& held) { return r.bytes(&held, sizeof held); }

uint32_t SmkHandle() { return HeldFromValue(tcm::TCM_KH_SMK); }

// ---- resources ---------------------------------------------------------------------------------

std::vector<uint32_t>* ChipResources::Of(uint32_t resourceType) {
  switch (resourceType) {
    case tcm::TCM_RT_KEY: return &keys;
    case tcm::TCM_RT_AUTH: return &authSessions;
    case tcm::TCM_RT_TRANS: return &transportSessions;
    case kRtExchange: return &exchangeSessions;
    default: return nullptr;
  }
}

const std::vector<uint32_t>* ChipResources::Of(uint32_t resourceType) const {
  return const_cast<ChipResources*>(this)->Of(resourceType);
}

// ---- owners ------------------------------------------------------------------------------------

KeyOwnerScope::KeyOwnerScope(KeyOwner owner) : previous_(t_owner) { t_owner = owner; }
KeyOwnerScope::~KeyOwnerScope() { t_owner = previous_; }
KeyOwner KeyOwnerScope::Current() { return t_owner; }

// ---- records -----------------------------------------------------------------------------------

struct KeyCache::Record {
  uint32_t tcs = 0;
  uint32_t tcm = 0;  // held order
  KeyOwner owner = kNoOwner;
  // Whether `tcm` names the key in the chip. A flush that broke in transmission ends this too: the
  // chip may have let the handle go (and given it to someone else), so no command, journal or
  // flush uses that number again.
  bool loaded = false;
  unsigned pins = 0;           // a count, so one key named twice by a command stays pinned
  tcm::Bytes savedContext;     // empty when none

  ~Record() { Wipe(savedContext); }
};

void KeyPins::Release() {
  if (cache_) {
    for (uint32_t h : pinned_) cache_->Unpin(h);
  }
  pinned_.clear();
  tcm_.clear();
  cache_ = nullptr;
}

KeyCache::KeyCache(TransmitFn transmit, uint32_t loadedKey)
    : channel_(std::move(transmit)), limit_(ClampLoadedKeyLimit(loadedKey)) {}

KeyCache::~KeyCache() = default;

KeyCache::Record* KeyCache::Find(uint32_t tcsHandle) const {
  for (const auto& r : records_) {
    if (r->tcs == tcsHandle) return r.get();
  }
  return nullptr;
}

bool KeyCache::Contains(uint32_t tcsHandle) const { return Find(tcsHandle) != nullptr; }

uint32_t KeyCache::GetTcmKeyHandle(uint32_t tcsHandle) const {
  const Record* r = Find(tcsHandle);
  return r && r->loaded ? r->tcm : 0;
}

size_t KeyCache::SavedContextSize(uint32_t tcsHandle) const {
  const Record* r = Find(tcsHandle);
  return r ? r->savedContext.size() : 0;
}

void KeyCache::Unpin(uint32_t tcsHandle) {
  Record* r = Find(tcsHandle);
  if (r && r->pins > 0) --r->pins;
}

void KeyCache::Remove(Record* record) {
  auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& p) { return p.get() == record; });
  if (it == records_.end()) return;
  if ((*it)->loaded && loadedCount_ > 0) --loadedCount_;
  records_.erase(it);
}

void KeyCache::RecountLoaded() {
  loadedCount_ = static_cast<size_t>(
      std::count_if(records_.begin(), records_.end(), [](const auto& r) { return r->loaded; }));
}

std::vector<uint32_t> KeyCache::LoadedHandles() const {
  std::vector<uint32_t> out;
  for (const auto& r : records_) {
    if (r->loaded) out.push_back(r->tcm);
  }
  return out;
}

bool KeyCache::Names(const Ending& ending, const Record& r) {
  return ending.what == Ending::What::Clearing || (ending.what == Ending::What::Key && r.tcs == ending.handle);
}

bool KeyCache::Names(const Ending& ending, const SessionRecord& s) {
  switch (ending.what) {
    case Ending::What::Session:
      return s.held == ending.handle &&
             (ending.type == 0 ? s.type == tcm::TCM_RT_AUTH || s.type == tcm::TCM_RT_TRANS : s.type == ending.type);
    case Ending::What::Clearing: return ClearingEnds(s.type);
    default: return false;
  }
}

ChipResources KeyCache::JournaledBut(const Record* leaving, const SessionRecord* leavingSession) const {
  ChipResources out;
  for (const auto& r : records_) {
    if (r->loaded && r.get() != leaving && !Names(leaving_, *r)) out.keys.push_back(r->tcm);
  }
  for (const SessionRecord& s : sessions_) {
    if (s.journaled && &s != leavingSession && !Names(leaving_, s)) out.Of(s.type)->push_back(s.held);
  }
  return out;
}

void KeyCache::WriteJournal(const Record* leaving, const SessionRecord* leavingSession) {
  if (journal_) journal_(JournaledBut(leaving, leavingSession));
}

// ---- translation -------------------------------------------------------------------------------

uint32_t KeyCache::Translate(std::initializer_list<uint32_t> tcsHandles, KeyPins& pins) {
  return Translate(std::vector<uint32_t>(tcsHandles), pins);
}

uint32_t KeyCache::Translate(const std::vector<uint32_t>& tcsHandles, KeyPins& pins) {
  pins.Release();
  pins.cache_ = this;
  const uint32_t smk = SmkHandle();
  // Pin every record first, so that reloading one cannot swap out another of this command.
  for (uint32_t h : tcsHandles) {
    if (h == smk) continue;
    Record* r = Find(h);
    if (!r) {
      pins.Release();
      return tcm::TCS_E_INVALID_KEY_HANDLE;
    }
    ++r->pins;
    pins.pinned_.push_back(h);
  }
  for (uint32_t h : tcsHandles) {
    if (h == smk) {
      pins.tcm_.push_back(smk);
      continue;
    }
    Record* r = Find(h);
    if (!r->loaded && ReloadKey(h) != tcm::TCS_SUCCESS) {
      pins.Release();
      return tcm::TCS_E_KEY_CONTEXT_RELOAD;
    }
    pins.tcm_.push_back(r->tcm);
  }
  return tcm::TCS_SUCCESS;
}

// ---- loading and removing ----------------------------------------------------------------------

// Keys an open session held may have taken the count past the limit: once they are free again, one
// load swaps out as many as bring it back under the limit.
uint32_t KeyCache::MakeRoomForLoad(uint32_t keepTcmHandle) {
  uint32_t rc = tcm::TCS_SUCCESS;
  while (loadedCount_ >= limit_) {
    const size_t before = loadedCount_;
    rc = SwapOutKey(keepTcmHandle);
    if (rc != tcm::TCS_SUCCESS || loadedCount_ >= before) break;
  }
  return rc;
}

uint32_t KeyCache::AddLoadedKey(uint32_t tcmHandle, uint32_t& tcsHandle) {
  if (nextHandle_ > kLastHandleCounter) return tcm::TCS_E_OUTOFMEMORY;
  std::unique_ptr<Record> r(new (std::nothrow) Record);
  if (!r) return tcm::TCS_E_OUTOFMEMORY;
  r->tcs = kFirstTcsHandle | nextHandle_;
  r->tcm = tcmHandle;
  r->owner = KeyOwnerScope::Current();
  r->loaded = true;
  try {
    records_.push_back(std::move(r));
  } catch (const std::bad_alloc&) {
    return tcm::TCS_E_OUTOFMEMORY;
  }
  ++nextHandle_;
  ++loadedCount_;
  tcsHandle = records_.back()->tcs;
  WriteJournal();
  return tcm::TCS_SUCCESS;
}

uint32_t KeyCache::FlushHandle(uint32_t tcmHandle) {
  bool refused = false;
  return RunFlush(tcm::TCM_RT_KEY, tcmHandle, refused);
}

// Exchange sessions end with TCM_ReleaseExchangeSession (no authorisation); everything else with
// TCM_FlushSpecific of its resource type.
uint32_t KeyCache::RunFlush(uint32_t resourceType, uint32_t held, bool& refused) {
  const bool exchange = resourceType == kRtExchange;
  TcmRequest req(exchange ? tcm::TCM_ORD_ReleaseExchangeSession : tcm::TCM_ORD_FlushSpecific);
  WriteHeldHandle(req.params(), held);
  if (!exchange) req.params().u32(resourceType);
  TcmAnswer answer;
  const uint32_t rc = channel_.Run(req, answer);
  refused = IsChipError(rc, answer);
  return rc;
}

// The journal loses the handle before the chip does. A chip that does not know the key has let it
// go as well as one that flushed it. A flush the chip refused otherwise leaves the key loaded and
// the journal names it again. A broken transmission leaves it open whether the key is gone: the
// record lets go of the number as if it were (the journal had better miss a key of ours than name
// a handle the chip may hand to someone else), and only a saved context can bring the key back.
uint32_t KeyCache::FlushRecord(Record& record, bool& refused) {
  WriteJournal(&record);
  const uint32_t rc = RunFlush(tcm::TCM_RT_KEY, record.tcm, refused);
  if (refused && !ChipLacks(tcm::TCM_RT_KEY, rc, refused)) {
    WriteJournal();
  } else {
    NotLoaded(record);
  }
  return rc;
}

void KeyCache::NotLoaded(Record& record) noexcept {
  if (!record.loaded) return;
  record.loaded = false;
  if (loadedCount_ > 0) --loadedCount_;
}

// Only a refusal keeps the record: a key whose flush broke in transmission is dropped unflushed
// (the error is still the caller's answer).
uint32_t KeyCache::EvictKey(uint32_t tcsHandle) {
  if (tcsHandle == SmkHandle()) return tcm::TCS_E_BAD_PARAMETER;
  Record* r = Find(tcsHandle);
  if (!r) return tcm::TCS_E_INVALID_KEY_HANDLE;
  uint32_t rc = tcm::TCS_SUCCESS;
  if (r->loaded) {
    bool refused = false;
    rc = FlushRecord(*r, refused);
    if (ChipLacks(tcm::TCM_RT_KEY, rc, refused)) rc = tcm::TCS_SUCCESS;
    if (r->loaded) return rc;
  }
  Remove(r);
  return rc;
}

// ---- sessions ----------------------------------------------------------------------------------

KeyCache::SessionRecord* KeyCache::FindSession(uint32_t resourceType, uint32_t held) const {
  for (const SessionRecord& s : sessions_) {
    if (s.type == resourceType && s.held == held) return const_cast<SessionRecord*>(&s);
  }
  return nullptr;
}

void KeyCache::RemoveSession(const SessionRecord* session) {
  auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const SessionRecord& s) { return &s == session; });
  if (it != sessions_.end()) sessions_.erase(it);
}

uint32_t KeyCache::ReserveSession() {
  try {
    sessions_.reserve(sessions_.size() + 1);
  } catch (const std::bad_alloc&) {
    return tcm::TCS_E_OUTOFMEMORY;
  } catch (const std::length_error&) {
    return tcm::TCS_E_OUTOFMEMORY;
  }
  return tcm::TCS_SUCCESS;
}

uint32_t KeyCache::AddSession(uint32_t resourceType, uint32_t held, bool inClear, uint32_t boundKey) {
  if (resourceType != tcm::TCM_RT_AUTH && resourceType != tcm::TCM_RT_TRANS && resourceType != kRtExchange)
    return tcm::TCS_E_BAD_PARAMETER;
  // A handle the chip gives out again for the same kind is a new session: the chip closed the old
  // one somehow.
  if (SessionRecord* old = FindSession(resourceType, held)) RemoveSession(old);
  if (uint32_t rc = ReserveSession()) return rc;
  SessionRecord record;
  record.held = held;
  record.type = resourceType;
  record.owner = KeyOwnerScope::Current();
  record.inClear = inClear && resourceType == tcm::TCM_RT_TRANS;
  record.boundKey = resourceType == tcm::TCM_RT_AUTH ? boundKey : 0;
  sessions_.push_back(record);
  WriteJournal();
  return tcm::TCS_SUCCESS;
}

bool KeyCache::AnswersInClear(uint32_t held) const {
  const SessionRecord* s = FindSession(tcm::TCM_RT_TRANS, held);
  return s && s->inClear;
}

void KeyCache::SessionReplied(uint32_t resourceType, uint32_t held, bool closes, ChipReply reply, uint32_t chipCode) {
  SessionRecord* s = FindSession(resourceType, held);
  if (!s || reply == ChipReply::NotSent) return;
  if (reply == ChipReply::Answered) {
    if ((closes && chipCode == tcm::TCM_SUCCESS) || chipCode == UnknownHandleCode(resourceType)) {
      RemoveSession(s);
      WriteJournal();
    } else if (closes && resourceType == tcm::TCM_RT_AUTH) {
      AuthCloseRefused(held);
    }
    return;
  }
  if (closes && s->journaled) {
    s->journaled = false;
    WriteJournal();
  }
}

// The caller of a refused APTerminate forgets the session all the same (most often its sequence
// number fell behind the chip's after an answer lost in transmission): left open, the session
// would keep its slot in the chip and its key bound until the caller goes.
void KeyCache::AuthCloseRefused(uint32_t held) {
  SessionRecord* s = FindSession(tcm::TCM_RT_AUTH, held);
  if (!s || !s->journaled || s->owner != KeyOwnerScope::Current()) return;
  bool refused = false;
  const uint32_t rc = FlushSessionRecord(*s, refused);
  if (rc == tcm::TCS_SUCCESS || ChipLacks(tcm::TCM_RT_AUTH, rc, refused)) {
    RemoveSession(s);
    WriteJournal();
  } else if (refused) {
    WriteJournal();  // still open in the chip: named again, and flushed with its owner
  } else {
    s->journaled = false;  // it may be gone, and its number someone else's
  }
}

uint32_t KeyCache::FlushSessionRecord(const SessionRecord& session, bool& refused) {
  WriteJournal(nullptr, &session);
  return RunFlush(session.type, session.held, refused);
}

uint32_t KeyCache::FlushSession(uint32_t resourceType, uint32_t held) {
  bool refused = false;
  return RunFlush(resourceType, held, refused);
}

// ---- commands that end keys and sessions ---------------------------------------------------------

void KeyCache::Leaving(const Ending& ending) {
  leaving_ = ending;
  if (ending.what == Ending::What::Nothing) return;
  try {
    WriteJournal();
  } catch (...) {
    leaving_ = Ending();  // the command is not sent: nothing leaves
    throw;
  }
}

void KeyCache::Ended(const Ending& ending, ChipReply reply, uint32_t chipCode) {
  leaving_ = Ending();
  if (ending.what == Ending::What::Nothing) return;
  if (reply == ChipReply::Lost) {
    Unsettled(ending);
  } else if (reply == ChipReply::Answered) {
    const bool ran = chipCode == tcm::TCM_SUCCESS;
    const bool taken = ran || chipCode == UnknownHandleCode(ending.type);
    switch (ending.what) {
      case Ending::What::Key:
        if (Record* r = Find(ending.handle); r && taken) Remove(r);
        break;
      case Ending::What::Session:
        if (!taken) break;
        if (ending.type == 0) {
          SessionFlushedOfEitherKind(ending.handle);
        } else {
          RemoveSession(FindSession(ending.type, ending.handle));
        }
        break;
      case Ending::What::Clearing:
        if (ran) {
          sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                         [&](const SessionRecord& s) { return Names(ending, s); }),
                          sessions_.end());
          Clear();  // journals as well
          return;
        }
        break;
      case Ending::What::Nothing: break;
    }
  }
  WriteJournal();
}

// A key whose end was lost in transmission is dropped unflushed: its number may be someone else's
// by now, so neither a swap nor a command may use it again, and its TCS handle answers as unknown.
// A swapped-out key has no number in the chip and keeps its record, unless the ending was a
// clearing: once it ran, every key of the cleared owner is gone, and a saved context must not
// bring one back, so the clearing ends every record as one that answered does (when it did not
// run, the keys still loaded stay in the chip unflushed, as after any lost flush).
void KeyCache::Unsettled(const Ending& ending) noexcept {
  leaving_ = Ending();
  const bool clearing = ending.what == Ending::What::Clearing;
  records_.erase(std::remove_if(records_.begin(), records_.end(),
                                [&](const auto& r) { return (r->loaded || clearing) && Names(ending, *r); }),
                 records_.end());
  RecountLoaded();
  for (SessionRecord& s : sessions_) {
    if (Names(ending, s)) s.journaled = false;
  }
  if (clearing) RunClearHook();
}

void KeyCache::RunClearHook() noexcept {
  if (!clearHook_) return;
  try {
    clearHook_();
  } catch (...) {
    // The hook only empties records of the owner's own; none of them names a chip handle.
  }
}

void KeyCache::SessionFlushedOfEitherKind(uint32_t held) {
  for (uint32_t type : {tcm::TCM_RT_AUTH, tcm::TCM_RT_TRANS}) {
    SessionRecord* s = FindSession(type, held);
    if (!s) continue;
    std::vector<uint32_t> onChip;
    if (ReadHandles(channel_, type, onChip) != tcm::TCS_SUCCESS) {
      s->journaled = false;  // it may be gone: neither journaled nor flushed again
      continue;
    }
    if (std::find(onChip.begin(), onChip.end(), held) == onChip.end()) RemoveSession(s);
  }
}

// ---- swapping ----------------------------------------------------------------------------------

uint32_t KeyCache::SaveContext(Record& record, bool& refused) {
  TcmRequest req(tcm::TCM_ORD_SaveContext);
  WriteHeldHandle(req.params(), record.tcm);
  req.params().u32(tcm::TCM_RT_KEY).zeros(kContextLabelSize);
  TcmAnswer answer;
  uint32_t rc = channel_.Run(req, answer);
  refused = IsChipError(rc, answer);
  if (rc != tcm::TCS_SUCCESS) return rc;

  // The stated size must be what the answer really carries.
  tcm::Reader results = answer.Results();
  uint32_t size = 0;
  const uint8_t* blob = nullptr;
  if (!results.u32(size) || size == 0 || !results.view(blob, size)) return tcm::TCS_E_COMM_FAILURE;
  tcm::Bytes saved;
  try {
    saved.assign(blob, blob + size);
  } catch (const std::bad_alloc&) {
    return tcm::TCS_E_OUTOFMEMORY;
  }
  Wipe(record.savedContext);
  record.savedContext = std::move(saved);
  return tcm::TCS_SUCCESS;
}

bool KeyCache::HeldBySession(const Record& record) const {
  return std::any_of(sessions_.begin(), sessions_.end(), [&](const SessionRecord& s) {
    return s.type == tcm::TCM_RT_AUTH && s.journaled && s.boundKey == record.tcs;
  });
}

// A victim the chip does not know is gone from the chip (and cannot be saved): its record goes and
// the next victim is tried. A key an open authorisation session is bound to is never the victim:
// reloaded, it would come back under another chip handle, and the chip would refuse the session.
uint32_t KeyCache::SwapOutKey(uint32_t keep) {
  for (;;) {
    auto it = std::find_if(records_.begin(), records_.end(), [&](const auto& r) {
      return r->loaded && r->pins == 0 && r->tcm != keep && r->tcs != keep && !HeldBySession(*r);
    });
    if (it == records_.end()) return tcm::TCS_E_FAIL;
    Record& record = **it;

    bool refused = false;
    uint32_t rc = SaveContext(record, refused);
    if (ChipLacks(tcm::TCM_RT_KEY, rc, refused)) {
      Remove(&record);
      WriteJournal();
      continue;
    }
    if (rc != tcm::TCS_SUCCESS) return rc;

    rc = FlushRecord(record, refused);
    if (rc == tcm::TCS_SUCCESS || ChipLacks(tcm::TCM_RT_KEY, rc, refused)) return tcm::TCS_SUCCESS;
    // The chip refused: the key is still loaded and the saved copy is of no use. A broken
    // transmission leaves it open whether the key is gone: the key is swapped out as far as the
    // records go, and the saved copy brings it back under a number of its own.
    if (record.loaded) Wipe(record.savedContext);
    return rc;
  }
}

uint32_t KeyCache::ReloadKey(uint32_t tcsHandle) {
  Record* r = Find(tcsHandle);
  if (!r) return tcm::TCS_E_FAIL;
  if (r->loaded) return tcm::TCS_SUCCESS;
  if (r->savedContext.empty()) return tcm::TCS_E_FAIL;
  MakeRoomForLoad(0);  // informative only: the reload is tried anyway

  TcmRequest req(tcm::TCM_ORD_LoadContext);
  WriteHeldHandle(req.params(), r->tcm);
  req.params().u8(0).sized32(r->savedContext);
  TcmAnswer answer;
  uint32_t rc = channel_.Run(req, answer);
  if (rc != tcm::TCS_SUCCESS) return rc;
  tcm::Reader results = answer.Results();
  uint32_t handle = 0;
  if (!ReadHeldHandle(results, handle)) return tcm::TCS_E_COMM_FAILURE;

  r->tcm = handle;
  r->loaded = true;
  Wipe(r->savedContext);
  ++loadedCount_;
  WriteJournal();
  return tcm::TCS_SUCCESS;
}

// ---- clearing and power ------------------------------------------------------------------------

void KeyCache::Clear() {
  records_.clear();
  loadedCount_ = 0;
  WriteJournal();
  RunClearHook();
}

uint32_t KeyCache::ReadHandles(CommandChannel& channel, uint32_t resourceType, std::vector<uint32_t>& held) {
  TcmRequest req(tcm::TCM_ORD_GetCapability);
  req.params().u32(tcm::TCM_CAP_HANDLE).u32(4).u32(resourceType);
  TcmAnswer answer;
  uint32_t rc = channel.Run(req, answer);
  if (rc != tcm::TCS_SUCCESS) return rc;

  tcm::Reader results = answer.Results();
  tcm::Reader list;
  uint32_t size = 0;
  uint16_t count = 0;
  if (!results.u32(size) || size > kHandleListCapacity || !results.sub(list, size) || !list.u16(count) ||
      list.remaining() != size_t(count) * 4) {
    return tcm::TCS_E_COMM_FAILURE;
  }
  std::vector<uint32_t> handles(count);
  for (uint32_t& h : handles) ReadHeldHandle(list, h);
  held = std::move(handles);
  return tcm::TCS_SUCCESS;
}

uint32_t KeyCache::OnPowerResume(const TransmitFn& transmit) {
  std::lock_guard<std::mutex> lock(callMutex_);
  return Resync(transmit);
}

void KeyCache::DropEverything() {
  sessions_.clear();
  Clear();  // journals as well
}

uint32_t KeyCache::Resync(const TransmitFn& transmit) {
  // The chip's answer is read through a channel of its own, so the shared answer buffer of the
  // cache is not touched from this thread.
  auto channel = std::make_unique<CommandChannel>(transmit);
  // A chip in another run numbers from the start again: a number it lists may be someone else's.
  ChipRunId run;
  uint32_t rc = ReadChipRun(*channel, run);
  if (rc != tcm::TCS_SUCCESS) return rc;
  if (run != run_ && !run_.empty()) {
    run_ = run;
    DropEverything();
    return tcm::TCS_SUCCESS;
  }
  std::vector<uint32_t> onChip;
  rc = ReadHandles(*channel, tcm::TCM_RT_KEY, onChip);
  if (rc != tcm::TCS_SUCCESS) return rc;
  // A cache that was told no run takes this one once the chip's answers were plausible.
  run_ = run;
  ResyncSessions(*channel);

  // Every record the cache holds for loaded whose handle the chip no longer has is gone; the
  // same count with other handles is a change too.
  auto gone = [&](const std::unique_ptr<Record>& r) {
    return r->loaded && std::find(onChip.begin(), onChip.end(), r->tcm) == onChip.end();
  };
  if (std::none_of(records_.begin(), records_.end(), gone)) return tcm::TCS_SUCCESS;
  if (onChip.empty()) {
    // The chip lost every key: no saved context of this cache can be trusted either.
    Clear();
    return tcm::TCS_SUCCESS;
  }
  records_.erase(std::remove_if(records_.begin(), records_.end(), gone), records_.end());
  RecountLoaded();
  WriteJournal();
  return tcm::TCS_SUCCESS;
}

// The sessions the chip no longer lists are gone (a chip that started anew has none). A list
// that cannot be read changes nothing.
void KeyCache::ResyncSessions(CommandChannel& channel) {
  bool changed = false;
  for (uint32_t type : {tcm::TCM_RT_AUTH, tcm::TCM_RT_TRANS}) {
    std::vector<uint32_t> onChip;
    if (ReadHandles(channel, type, onChip) != tcm::TCS_SUCCESS) continue;
    const size_t before = sessions_.size();
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [&](const SessionRecord& s) {
                                     return s.type == type &&
                                            std::find(onChip.begin(), onChip.end(), s.held) == onChip.end();
                                   }),
                    sessions_.end());
    changed = changed || sessions_.size() != before;
  }
  if (changed) WriteJournal();
}

// ---- giving the chip's slots back ----------------------------------------------------------------

// A key whose flush broke in transmission may have left the chip, and its handle may name
// someone else's key by now: it is dropped without another flush, as the journal leaves it out.
// A key the chip does not know is gone.
uint32_t KeyCache::DropRecords(const std::vector<Record*>& records, size_t& flushed) {
  uint32_t first = tcm::TCS_SUCCESS;
  for (Record* r : records) {
    if (r->loaded) {
      bool refused = false;
      const uint32_t rc = FlushRecord(*r, refused);
      if (ChipLacks(tcm::TCM_RT_KEY, rc, refused)) {
        // not in the chip: gone, nothing to give back
      } else if (rc != tcm::TCS_SUCCESS) {
        if (first == tcm::TCS_SUCCESS) first = rc;
        if (refused) {
          r->owner = kNoOwner;  // its owner is gone; the service's end tries again
          continue;
        }
      } else {
        ++flushed;
      }
    }
    Remove(r);
  }
  return first;
}

// The journal loses a session before the chip does, as for keys. A session the chip does not know
// any more is gone as well as a flushed one.
uint32_t KeyCache::DropSessions(bool all, KeyOwner owner, size_t& flushed) {
  uint32_t first = tcm::TCS_SUCCESS;
  for (size_t i = 0; i < sessions_.size();) {
    SessionRecord& s = sessions_[i];
    if (!all && s.owner != owner) {
      ++i;
      continue;
    }
    if (s.journaled) {
      bool refused = false;
      const uint32_t rc = FlushSessionRecord(s, refused);
      if (rc == tcm::TCS_SUCCESS) {
        ++flushed;
      } else if (!ChipLacks(s.type, rc, refused)) {
        if (first == tcm::TCS_SUCCESS) first = rc;
        if (refused) {
          s.owner = kNoOwner;
          WriteJournal();
          ++i;
          continue;
        }
      }
    }
    sessions_.erase(sessions_.begin() + static_cast<std::ptrdiff_t>(i));
  }
  return first;
}

uint32_t KeyCache::ReleaseOwner(KeyOwner owner, size_t& flushed) {
  flushed = 0;
  std::vector<Record*> owned;
  for (const auto& r : records_) {
    if (r->owner == owner) owned.push_back(r.get());
  }
  const uint32_t keys = DropRecords(owned, flushed);
  const uint32_t sessions = DropSessions(false, owner, flushed);
  return keys != tcm::TCS_SUCCESS ? keys : sessions;
}

uint32_t KeyCache::FlushAll(size_t& flushed) {
  flushed = 0;
  std::vector<Record*> all;
  for (const auto& r : records_) all.push_back(r.get());
  const uint32_t keys = DropRecords(all, flushed);
  const uint32_t sessions = DropSessions(true, kNoOwner, flushed);
  return keys != tcm::TCS_SUCCESS ? keys : sessions;
}

uint32_t KeyCache::ReadChipRun(ChipRunId& run) { return ReadChipRun(channel_, run); }

uint32_t KeyCache::ReadChipRun(CommandChannel& channel, ChipRunId& run) {
  TcmRequest req(tcm::TCM_ORD_ReadCurrentTicks);
  TcmAnswer answer;
  const uint32_t rc = channel.Run(req, answer);
  if (rc != tcm::TCS_SUCCESS) return rc;
  // TCM_CURRENT_TICKS: tag, u64 ticks, u16 tick rate, the nonce.
  tcm::Reader results = answer.Results();
  uint16_t tag = 0;
  const uint8_t* nonce = nullptr;
  if (!results.u16(tag) || tag != tcm::TCM_TAG_CURRENT_TICKS || !results.skip(8 + 2) ||
      !results.view(nonce, kChipRunIdSize))
    return tcm::TCS_E_COMM_FAILURE;
  run.assign(nonce, nonce + kChipRunIdSize);
  return tcm::TCS_SUCCESS;
}

uint32_t KeyCache::FlushLeftBehind(const ChipResources& journaled, const ChipRunId& journaledRun,
                                   const ChipRunId& currentRun, size_t& flushed, ChipResources* unreleasedOut) {
  flushed = 0;
  ChipResources unreleasedHere;
  ChipResources& unreleased = unreleasedOut ? *unreleasedOut : unreleasedHere;
  unreleased = ChipResources();
  if (journaled.empty() || currentRun.empty() || journaledRun != currentRun) return tcm::TCS_SUCCESS;
  ChipResources ours;
  ours.keys = LoadedHandles();
  for (const SessionRecord& s : sessions_) ours.Of(s.type)->push_back(s.held);
  uint32_t first = tcm::TCS_SUCCESS;
  for (uint32_t type : kChipResourceTypes) {
    const std::vector<uint32_t>& named = *journaled.Of(type);
    if (named.empty()) continue;
    // The chip lists no exchange sessions: each named one is released (see the header).
    const bool listed = type != kRtExchange;
    std::vector<uint32_t> onChip;
    uint32_t rc = listed ? ReadHandles(channel_, type, onChip) : tcm::TCS_SUCCESS;
    if (rc != tcm::TCS_SUCCESS) {
      if (first == tcm::TCS_SUCCESS) first = rc;
      *unreleased.Of(type) = named;
      continue;
    }
    const std::vector<uint32_t>& mine = *ours.Of(type);
    for (uint32_t h : named) {
      const bool held = !listed || std::find(onChip.begin(), onChip.end(), h) != onChip.end();
      if (!held || std::find(mine.begin(), mine.end(), h) != mine.end()) continue;
      bool chipRefused = false;
      rc = RunFlush(type, h, chipRefused);
      if (rc == tcm::TCS_SUCCESS) {
        ++flushed;
      } else if (!ChipLacks(type, rc, chipRefused)) {
        if (first == tcm::TCS_SUCCESS) first = rc;
        if (chipRefused) unreleased.Of(type)->push_back(h);
      }
    }
  }
  return first;
}

}  // namespace vaultcore
