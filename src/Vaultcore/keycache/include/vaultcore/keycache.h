// The core service's key cache: TCS key handles for every key the service loads, mapped to the
// chip's current handles, with keys swapped out (context saved, slot freed) when the loaded-key
// limit is reached and reloaded on demand. Beside the keys it keeps the chip's sessions
// (authorisation and transport sessions) that the service's clients opened, so that they too go
// back to the chip.
//
// Handles:
//  - TCS handles are plain numbers with the top bit set, taken from a counter that never repeats
//    in the process, so a removed key's handle answers TCS_E_INVALID_KEY_HANDLE for good.
//  - TCM handles are held exactly as the chip returned them, in wire order (the u32 whose memory
//    bytes are the big-endian bytes on the wire): write them with WriteHeldHandle. Session
//    handles are held the same way.
//  - The storage master key is SmkHandle() (the bytes 40 00 00 00); it has no record, counts as
//    always loaded and passes through translation unchanged.
//
// Owners: every key and every session (authorisation, transport and exchange sessions) belongs to
// the client object whose call loaded or opened it (KeyOwnerScope names it for the calls of one
// thread). Any client may use any handle it learns while the key lives; the key goes, and its chip
// slot with it, when its owner goes (ReleaseOwner), and every key goes when the service ends
// (FlushAll). A key or session the chip let go (a flush or close the chip took, direct or inside a
// transport session, a clearing of the chip: OwnerClear, ForceClear or a revocation of the
// endorsement key, or an answer that says the chip does not know it) leaves the records unflushed;
// a clearing whose answer was lost ends every key record as well, swapped-out keys included. The
// rest are flushed (exchange sessions released) with their owner and at the service's end the
// same way. Records are found by kind and number together: the chip
// may give an authorisation and a transport session the same number.
//
// Chip runs: the records belong to the chip run the cache was told (SetChipRun). A resync that
// finds the chip in another run (it started anew, and numbers from the start again) drops every
// record unflushed: the same numbers may name other users' keys and sessions by now. A chip slot the cache took
// must come back even when the process does not end cleanly: the journal (SetJournal) is told the
// chip handles the cache holds before one leaves the chip and after one arrives, so it never names
// a key or session that is not the cache's, and a later process flushes what the journal names
// (FlushLeftBehind). Keys and sessions the cache did not take (another user of the chip) are never
// flushed. A handle whose flush or close broke in transmission may have left the chip and been
// given to someone else: no journal names it again and no release flushes it; a key record then lets
// go of the number (a swapped-out key with its saved context, dropped otherwise).
//
// Keys bound to sessions: an authorisation session opened for a cached key is bound by the chip to
// the key's chip handle. While such a session is open the key is never swapped out (a reload would
// give it another handle, and the chip would refuse the session): the swap takes another victim,
// and when there is none the load goes ahead without room made. The binding ends with the
// session's record; an APTerminate the chip refuses ends it too (the session is flushed, its
// caller forgets it anyway). Once keys are free again, the next load swaps until the count is
// under the limit.
//
// Threading: one KeyCache per process, shared by every client object. Its methods do not lock.
// Every client call that uses key handles must hold the cache's call lock (LockForCall) for the
// whole call; OnPowerResume takes the same lock itself, so the resume resync (service control
// thread) never runs in the middle of a client call (COM thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

#include "tcm/bytes.h"
#include "tcm/tcm_types.h"
#include "vaultcore/framing.h"

namespace vaultcore {

// ---- handles held in wire order ----------------------------------------------------------------
uint32_t HeldFromValue(uint32_t value);  // the number 0x40000000 -> the bytes 40 00 00 00
uint32_t ValueFromHeld(uint32_t held);
void WriteHeldHandle(tcm::Writer& w, uint32_t held);  // copies the held bytes
bool ReadHeldHandle(tcm::Reader& r, uint32_t& held);  // keeps the bytes as received
uint32_t SmkHandle();                                 // TCM_KH_SMK as held

// The "LoadedKey" setting as the cache uses it: above 8 becomes 8, 0 is kept (every load and
// reload is then preceded by an eviction attempt).
constexpr uint32_t kMaxLoadedKeys = 8;
constexpr uint32_t ClampLoadedKeyLimit(uint32_t loadedKey) {
  return loadedKey > kMaxLoadedKeys ? kMaxLoadedKeys : loadedKey;
}

class KeyCache;

// Who a loaded key belongs to: an id of the client object whose call loaded it; kNoOwner for a
// key loaded outside any client's call (it goes when the service ends).
using KeyOwner = uint64_t;
constexpr KeyOwner kNoOwner = 0;

// The keys loaded on this thread while a scope lives belong to `owner`. Scopes nest (an inner
// scope's owner stands until it ends).
class KeyOwnerScope {
 public:
  explicit KeyOwnerScope(KeyOwner owner);
  ~KeyOwnerScope();
  KeyOwnerScope(const KeyOwnerScope&) = delete;
  KeyOwnerScope& operator=(const KeyOwnerScope&) = delete;
  static KeyOwner Current();

 private:
  KeyOwner previous_;
};

// What identifies one run of the chip: the tick nonce it draws at every start-up (TCM_ReadCurrentTicks).
// A chip handle means the same key only while this stays the same.
constexpr size_t kChipRunIdSize = 32;
using ChipRunId = tcm::Bytes;

// The cache's own tag for the chip's key-exchange sessions, beside the chip's resource types. It is
// no resource type of the chip: the chip neither lists nor flushes exchange sessions; they end
// with TCM_ReleaseExchangeSession.
constexpr uint32_t kRtExchange = 0x100;

// The chip resources the cache gives back, each list as the chip's handles (held order): loaded
// keys, authorisation sessions (TCM_RT_AUTH), transport sessions (TCM_RT_TRANS) and exchange
// sessions (kRtExchange).
struct ChipResources {
  std::vector<uint32_t> keys;
  std::vector<uint32_t> authSessions;
  std::vector<uint32_t> transportSessions;
  std::vector<uint32_t> exchangeSessions;

  bool empty() const {
    return keys.empty() && authSessions.empty() && transportSessions.empty() && exchangeSessions.empty();
  }
  bool operator==(const ChipResources& o) const {
    return keys == o.keys && authSessions == o.authSessions && transportSessions == o.transportSessions &&
           exchangeSessions == o.exchangeSessions;
  }
  // The list of one resource type (one of kChipResourceTypes); null for another type.
  std::vector<uint32_t>* Of(uint32_t resourceType);
  const std::vector<uint32_t>* Of(uint32_t resourceType) const;
};

// The resource types of ChipResources' lists, in their order.
inline constexpr uint32_t kChipResourceTypes[] = {tcm::TCM_RT_KEY, tcm::TCM_RT_AUTH, tcm::TCM_RT_TRANS, kRtExchange};

// What the chip said to a command that names a session, for the session's record.
enum class ChipReply {
  NotSent,    // refused before anything reached the chip
  Lost,       // sent, and no answer could be read: the chip may or may not have run it
  Answered,   // the chip's return code is known
};

// What a command ends in the chip when the chip takes it, for the records: the cache is told
// before the command is sent (the journal lets the handles go first) and told the chip's reply.
struct Ending {
  enum class What {
    Nothing,
    Key,       // a flush of the key whose TCS handle is `handle`
    Session,   // the end of the session `handle` (held) of `type`; type 0: an authorisation or a
               // transport session, the chip's lists tell which (a wrapped flush whose parameters the
               // caller may have encrypted)
    Clearing,  // OwnerClear, ForceClear, RevokeEndorsementKeyPair: every key (loaded or swapped
               // out), authorisation and exchange session
  };
  What what = What::Nothing;
  uint32_t type = 0;
  uint32_t handle = 0;

  static Ending Key(uint32_t tcsHandle) { return {What::Key, tcm::TCM_RT_KEY, tcsHandle}; }
  static Ending Session(uint32_t resourceType, uint32_t held) { return {What::Session, resourceType, held}; }
  static Ending Clearing() { return {What::Clearing, 0, 0}; }
};

// The records a command pinned while translating its key handles. Every exit of the command
// unpins them (destructor); Release unpins early.
class KeyPins {
 public:
  KeyPins() = default;
  ~KeyPins() { Release(); }
  KeyPins(const KeyPins&) = delete;
  KeyPins& operator=(const KeyPins&) = delete;

  size_t size() const { return tcm_.size(); }
  // The chip's handle (held order) of the i-th translated TCS handle.
  uint32_t TcmHandle(size_t i) const { return tcm_.at(i); }
  void Release();

 private:
  friend class KeyCache;
  KeyCache* cache_ = nullptr;
  std::vector<uint32_t> pinned_;  // TCS handles of pinned records (SMK not included)
  std::vector<uint32_t> tcm_;
};

class KeyCache {
 public:
  // `transmit` carries the cache's own commands (SaveContext, LoadContext, FlushSpecific,
  // GetCapability). `loadedKey` is the "LoadedKey" setting, clamped.
  explicit KeyCache(TransmitFn transmit, uint32_t loadedKey = kMaxLoadedKeys);
  ~KeyCache();  // wipes the saved contexts
  KeyCache(const KeyCache&) = delete;
  KeyCache& operator=(const KeyCache&) = delete;

  void SetLimit(uint32_t loadedKey) { limit_ = ClampLoadedKeyLimit(loadedKey); }
  uint32_t Limit() const { return limit_; }

  // Held by the owner around every client call that uses the cache; see the file comment.
  std::unique_lock<std::mutex> LockForCall() { return std::unique_lock<std::mutex>(callMutex_); }

  // Called by clearing: the owner empties the UUID load records here. The PCR event log is
  // deliberately not part of a clearing.
  void SetClearHook(std::function<void()> hook) { clearHook_ = std::move(hook); }

  // Told the chip handles (held order) of every loaded key and open session whenever that set
  // changes: before a handle leaves the chip, after one arrives. Called with the call lock held.
  using Journal = std::function<void(const ChipResources& held)>;
  void SetJournal(Journal journal) { journal_ = std::move(journal); }
  // The chip handles (held order) of the loaded keys, in cache order.
  std::vector<uint32_t> LoadedHandles() const;
  // What a journal may name: every loaded key and recorded session but those whose flush or close
  // broke in transmission.
  ChipResources Journaled() const { return JournaledBut(nullptr, nullptr); }

  // ---- translation -------------------------------------------------------------------------------
  // Finds and pins every handle first, then reloads any that are swapped out, so reloading one
  // cannot evict another of the same command. SmkHandle() passes unchanged.
  // 0; TCS_E_INVALID_KEY_HANDLE for an unknown handle; TCS_E_KEY_CONTEXT_RELOAD when a reload
  // fails. On failure nothing stays pinned.
  uint32_t Translate(std::initializer_list<uint32_t> tcsHandles, KeyPins& pins);
  uint32_t Translate(const std::vector<uint32_t>& tcsHandles, KeyPins& pins);

  // ---- loading and removing ----------------------------------------------------------------------
  // Before a key is loaded (or reloaded) under a parent (its TCM handle, SmkHandle(), or 0 for
  // nothing to keep): while the loaded count is at or above the limit, swap out keys other than
  // the parent, until it is below or no victim is left (keys that sessions held may have taken it
  // past the limit). The result (the last swap's) is informative only; the load goes ahead either way.
  uint32_t MakeRoomForLoad(uint32_t keepTcmHandle);
  // After the chip loaded a key: a new record (loaded) owned by KeyOwnerScope::Current(), and its
  // TCS handle. 0 or TCS_E_OUTOFMEMORY when the process has used up its TCS handles.
  uint32_t AddLoadedKey(uint32_t tcmHandle, uint32_t& tcsHandle);
  // Tcsip_EvictKey: SmkHandle() TCS_E_BAD_PARAMETER; unknown TCS_E_INVALID_KEY_HANDLE; a swapped
  // out key is dropped without a command; a loaded one is flushed first. A chip that refuses the
  // flush keeps the record (its error); one whose flush broke in transmission is dropped unflushed
  // (the transmission error).
  uint32_t EvictKey(uint32_t tcsHandle);
  // TCM_FlushSpecific of one key by its TCM handle (held order): transmission or chip result.
  uint32_t FlushHandle(uint32_t tcmHandle);

  // ---- sessions ----------------------------------------------------------------------------------
  // Room for one more session record, made before the command that opens a session is sent, so
  // that recording it afterwards does not fail: 0 or TCS_E_OUTOFMEMORY.
  uint32_t ReserveSession();
  // After the chip opened a session of `resourceType` (TCM_RT_AUTH, TCM_RT_TRANS or kRtExchange):
  // its record, owned by KeyOwnerScope::Current(). 0, or TCS_E_OUTOFMEMORY without a
  // ReserveSession before the command (the caller then flushes the session). `inClear`: a
  // transport session whose wrapped answers come back unencrypted (opened without
  // TCM_TRANSPORT_ENCRYPT). `boundKey`: the TCS handle of the cached key an authorisation session
  // was opened for (0: none); the key stays loaded while the session is recorded.
  uint32_t AddSession(uint32_t resourceType, uint32_t held, bool inClear = false, uint32_t boundKey = 0);
  // Whether `held` is a recorded transport session whose wrapped answers come back in clear; false
  // for one that encrypts them and for one the records do not know.
  bool AnswersInClear(uint32_t held) const;
  // After a command that closes the session `held` of `resourceType` (APTerminate,
  // ReleaseTransport), or any other command that names it as its only session of that kind: a
  // close the chip took, or a chip that answers it does not know the session, drops the record; a
  // close lost in transmission leaves it unknown whether the session is still open (no journal
  // names it again, no release flushes it); a refused APTerminate is AuthCloseRefused; any other
  // refusal changes nothing. `closes`: the command was to close the session. Unknown handles are
  // ignored.
  void SessionReplied(uint32_t resourceType, uint32_t held, bool closes, ChipReply reply, uint32_t chipCode);
  // The chip refused an APTerminate of the authorisation session `held` (also one whose carrying
  // transport session it refused): its caller forgets the session either way, so a session of the
  // caller's own (KeyOwnerScope::Current()) is flushed and its record dropped, which frees the key
  // it was bound to. A flush the chip refuses keeps the record (flushed with its owner); one lost
  // in transmission leaves it unjournaled and unflushed. Another owner's session, one whose close
  // was lost before and an unknown handle are left as they are.
  void AuthCloseRefused(uint32_t held);
  // TCM_FlushSpecific of one session (TCM_ReleaseExchangeSession of an exchange session): the
  // transmission or chip result.
  uint32_t FlushSession(uint32_t resourceType, uint32_t held);
  size_t SessionCount() const { return sessions_.size(); }
  bool HasSession(uint32_t resourceType, uint32_t held) const { return FindSession(resourceType, held) != nullptr; }

  // ---- commands that end keys and sessions ---------------------------------------------------------
  // Before such a command is sent: the journal no longer names what it may end.
  void Leaving(const Ending& ending);
  // Its reply: what the chip let go (or says it does not know) leaves the records unflushed; a
  // refusal, or a command never sent, leaves them as they were and journaled again; a reply lost
  // in transmission leaves the sessions unjournaled and unflushed, as a lost flush does, and drops
  // the loaded keys' records unflushed (their TCS handles then answer as unknown); a clearing lost
  // so drops every key record, swapped-out ones too, and runs the clear hook, as one that ran does.
  void Ended(const Ending& ending, ChipReply reply, uint32_t chipCode);
  // An Ended that could not finish (it threw): what the ending names is left unjournaled and
  // unflushed, as after a reply lost in transmission, without writing the journal (the Leaving
  // before it wrote one without them). Allocates nothing (the clear hook of a clearing aside).
  void Unsettled(const Ending& ending) noexcept;

  // ---- swapping ----------------------------------------------------------------------------------
  // Saves and flushes the first loaded, unpinned key whose TCM and TCS handles both differ from
  // `keep` and that no open authorisation session is bound to. TCS_E_FAIL when there is none;
  // otherwise 0 or the first error (a key the chip refused to save or flush stays loaded; one
  // whose flush broke in transmission counts as swapped out).
  uint32_t SwapOutKey(uint32_t keep);
  // Loads a swapped-out key back from its saved context. TCS_E_FAIL for an unknown handle.
  uint32_t ReloadKey(uint32_t tcsHandle);

  // ---- clearing and power --------------------------------------------------------------------------
  // Drops every key record (TakeOwnership, first client object) and runs the clear hook.
  void Clear();
  // The chip run the records belong to (the owner reads it at start, ReadChipRun).
  void SetChipRun(const ChipRunId& run) { run_ = run; }
  const ChipRunId& ChipRun() const { return run_; }
  // The resync after resume: asks the chip (through `transmit`, the caller's own device binding)
  // its run and which key handles and sessions it still holds. In another run than the records'
  // every record is dropped unflushed and the cache takes the new run; in the same run every
  // loaded record whose handle is gone is dropped. Takes the call lock. Errors and implausible
  // answers change nothing; the result is informative.
  uint32_t OnPowerResume(const TransmitFn& transmit);
  // Same without taking the lock (the caller holds it).
  uint32_t Resync(const TransmitFn& transmit);

  // ---- giving the chip's slots back ----------------------------------------------------------------
  // An owner has gone: its records are dropped, its loaded keys and open sessions flushed first.
  // One the chip refused to flush keeps its record, owned by no one (FlushAll tries again); one
  // whose flush, or an earlier flush or close, broke in transmission is dropped unflushed (its
  // handle may be someone else's by now). Sets `flushed`; 0 or the first error.
  uint32_t ReleaseOwner(KeyOwner owner, size_t& flushed);
  // The service ends: every loaded key and open session is flushed and every record dropped, under
  // the same rules (those the chip refused stay, so the journal still names them). Sets
  // `flushed`; 0 or the first error.
  uint32_t FlushAll(size_t& flushed);
  // At process start, before any client: flushes those of `journaled` (the chip handles an ended
  // process of this service journaled during chip run `journaledRun`) that the chip still holds;
  // nothing when the chip has started anew since (`currentRun` differs: the handles may name other
  // users' keys and sessions now). Sets `flushed`; 0 or the first error (a kind whose handle list
  // cannot be read flushes nothing of that kind). The chip lists no exchange sessions: each one
  // named is released, and one the chip does not know counts as gone. The journal lets a handle
  // go before anything this service sends may end it, so a named exchange session is still the
  // ended process's unless the chip ended it behind the service's back (another user's release
  // of that number, or a clearing sent around the service) and gave its number out again in the
  // same run; such a session would be released here. `unreleased`, when given, is set to what is
  // still to be released: the handles whose flush or release the chip refused with another code
  // than its unknown-handle code (the chip still holds them), and every named handle of a kind
  // whose list could not be read; those whose transmission broke are not among them.
  uint32_t FlushLeftBehind(const ChipResources& journaled, const ChipRunId& journaledRun,
                           const ChipRunId& currentRun, size_t& flushed, ChipResources* unreleased = nullptr);
  // The chip's current run (TCM_ReadCurrentTicks' nonce): 0 or the error.
  uint32_t ReadChipRun(ChipRunId& run);

  // ---- lookups -------------------------------------------------------------------------------------
  bool Contains(uint32_t tcsHandle) const;
  // The TCM handle while loaded; 0 when not loaded or unknown.
  uint32_t GetTcmKeyHandle(uint32_t tcsHandle) const;
  // The length of the record's saved context; 0 when it has none or is unknown. A swapped-out
  // key has one (also one whose flush after the save broke in transmission), while a flush the
  // chip refused leaves none.
  size_t SavedContextSize(uint32_t tcsHandle) const;
  size_t LoadedCount() const { return loadedCount_; }
  size_t RecordCount() const { return records_.size(); }

 private:
  struct Record;
  struct SessionRecord {
    uint32_t held = 0;
    uint32_t type = 0;  // TCM_RT_AUTH, TCM_RT_TRANS or kRtExchange
    KeyOwner owner = kNoOwner;
    bool journaled = true;  // false once a flush or close of it broke in transmission
    bool inClear = false;   // a transport session that does not encrypt
    uint32_t boundKey = 0;  // an authorisation session's key (TCS handle); 0 for none
  };
  friend class KeyPins;

  Record* Find(uint32_t tcsHandle) const;
  void Unpin(uint32_t tcsHandle);
  void Remove(Record* record);
  void RecountLoaded();
  // The record no longer names a key in the chip (its number is not used again).
  void NotLoaded(Record& record) noexcept;
  // Whether an open authorisation session is bound to the record's key.
  bool HeldBySession(const Record& record) const;
  SessionRecord* FindSession(uint32_t resourceType, uint32_t held) const;
  // Whether a key or session record is among those `ending` lets go.
  static bool Names(const Ending& ending, const Record& r);
  static bool Names(const Ending& ending, const SessionRecord& s);
  // A wrapped flush of `held` that the chip took: the records of that number whose kind the chip
  // no longer lists are gone.
  void SessionFlushedOfEitherKind(uint32_t held);
  void RemoveSession(const SessionRecord* session);
  // TCM_FlushSpecific (TCM_ReleaseExchangeSession) of a recorded session, the journal told first.
  uint32_t FlushSessionRecord(const SessionRecord& session, bool& refused);
  void RunClearHook() noexcept;
  void WriteJournal(const Record* leaving = nullptr, const SessionRecord* leavingSession = nullptr);
  ChipResources JournaledBut(const Record* leaving, const SessionRecord* leavingSession) const;
  // TCM_FlushSpecific of a loaded record's key, the journal told first; the record is marked not
  // loaded when it went. The flush's result; `refused` when the chip answered with an error.
  uint32_t FlushRecord(Record& record, bool& refused);
  uint32_t RunFlush(uint32_t resourceType, uint32_t held, bool& refused);
  // Flushes the loaded ones among `records` and drops every record whose key is out of the chip
  // or whose handle can no longer be trusted.
  uint32_t DropRecords(const std::vector<Record*>& records, size_t& flushed);
  // The same for the sessions owned by `owner`, or all of them.
  uint32_t DropSessions(bool all, KeyOwner owner, size_t& flushed);
  uint32_t SaveContext(Record& record, bool& refused);
  // The chip's handles of one resource type (TCM_GetCapability, TCM_CAP_HANDLE).
  uint32_t ReadHandles(CommandChannel& channel, uint32_t resourceType, std::vector<uint32_t>& held);
  uint32_t ReadChipRun(CommandChannel& channel, ChipRunId& run);
  // Every record goes unflushed (the chip started anew, or a clearing took them).
  void DropEverything();
  void ResyncSessions(CommandChannel& channel);

  CommandChannel channel_;
  uint32_t limit_;
  std::vector<std::unique_ptr<Record>> records_;  // in load order; first = lowest index
  std::vector<SessionRecord> sessions_;           // in opening order
  size_t loadedCount_ = 0;
  uint32_t nextHandle_ = 1;  // TCS handle = 0x80000000 | nextHandle_++, never reused
  std::function<void()> clearHook_;
  ChipRunId run_;
  Ending leaving_;  // told before a command that may end it is sent; Nothing otherwise
  Journal journal_;
  std::mutex callMutex_;
};

}  // namespace vaultcore
