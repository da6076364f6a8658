// A command as a row: its ordinal, the TCS key handles it names, its parameters (built once,
// bounded by the command buffer), its sessions, and a description of its results. One engine
// (CommandEngine::Run) translates the handles, frames, sends, checks the answer's sizes and
// hands the results to the caller only when every one of them was read and allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "structure_size.h"
#include "tcm/bytes.h"
#include "vaultcore/command_records.h"
#include "vaultcore/framing.h"
#include "vaultcore/keycache.h"

namespace vaultcore {

// The parameters and sessions of one command.
class Command {
 public:
  explicit Command(uint32_t ordinal) : ordinal_(ordinal), params_(kCommandBufferSize) {}

  uint32_t ordinal() const { return ordinal_; }

  // TCS key handles, translated through the key cache and written first, in this order.
  Command& Key(uint32_t tcsHandle) {
    keys_.push_back(tcsHandle);
    return *this;
  }
  Command& U8(uint8_t v) { params_.u8(v); return *this; }
  Command& U16(uint16_t v) { params_.u16(v); return *this; }
  Command& U32(uint32_t v) { params_.u32(v); return *this; }
  // A value the caller holds in wire order (handles): its bytes as they are.
  Command& Held(uint32_t held);
  // n bytes copied as given (32-byte records, IVs).
  Command& Raw(const void* p, size_t n);
  // A client-supplied blob without a length field. A null pointer with a non-zero size, or a
  // size that would not fit the command buffer, marks the command bad (TCS_E_BAD_PARAMETER).
  Command& Blob(const uint8_t* p, uint32_t n);
  // The same behind a u32 length.
  Command& Sized(const uint8_t* p, uint32_t n) { U32(n); return Blob(p, n); }

  // One optional session, or the two-session pair (first refused without second).
  Command& Sessions(tdTCM_AUTH* first, tdTCM_AUTH* second) {
    first_ = first;
    second_ = second;
    return *this;
  }
  Command& Session(tdTCM_AUTH* only) { return Sessions(nullptr, only); }

  // Before sending a key load, swap out a key other than the parent (keys[0]) when the cache
  // is full.
  Command& MakeRoomForLoad() { makeRoom_ = true; return *this; }
  // The answer's tag must be 0x00C4 (else TCS_E_COMM_FAILURE, before the return code counts).
  Command& RequirePlainAnswerTag() { plainTag_ = true; return *this; }
  // The session HMAC is taken from after the answer header also when the chip refuses.
  Command& HmacAlsoOnFailure() { hmacOnFailure_ = true; return *this; }

  // The answer is received into a task-memory buffer of this capacity instead of the
  // command buffer (the NV commands' "OutBuffer" setting).
  Command& AnswerCapacity(uint32_t capacity) { answerCapacity_ = capacity; return *this; }
  uint32_t answerCapacity() const { return answerCapacity_; }

  // The chip answers without session HMACs although a trailer was sent (APTerminate).
  Command& NoAnswerHmac() { noAnswerHmac_ = true; return *this; }
  // The command closes its one session (APTerminate, ReleaseTransport).
  Command& ClosesSession() { closesSession_ = true; return *this; }
  // Its one session is a transport session (ExecuteTransport, ReleaseTransport), not an
  // authorisation session.
  Command& TransportSession() { sessionType_ = tcm::TCM_RT_TRANS; return *this; }
  // What the command ends in the chip when the chip takes it (the key cache is told).
  Command& Ends(const Ending& ending) { ending_ = ending; return *this; }
  // The command opens a session of `resourceType` whose handle is the first word of its results:
  // when the chip took it but its results cannot be handed over, the engine ends the session.
  Command& Opens(uint32_t resourceType) { opens_ = resourceType; return *this; }

  bool ok() const { return !bad_ && params_.ok(); }
  const std::vector<uint32_t>& keys() const { return keys_; }
  const tcm::Bytes& params() const { return params_.data(); }
  tdTCM_AUTH* first() const { return first_; }
  tdTCM_AUTH* second() const { return second_; }
  bool makeRoom() const { return makeRoom_; }
  bool plainTag() const { return plainTag_; }
  bool hmacOnFailure() const { return hmacOnFailure_; }
  bool noAnswerHmac() const { return noAnswerHmac_; }
  bool closesSession() const { return closesSession_; }
  uint32_t sessionType() const { return sessionType_; }
  const Ending& ending() const { return ending_; }
  uint32_t opens() const { return opens_; }

 private:
  uint32_t ordinal_;
  std::vector<uint32_t> keys_;
  tcm::Writer params_;
  tdTCM_AUTH* first_ = nullptr;
  tdTCM_AUTH* second_ = nullptr;
  bool bad_ = false;
  bool makeRoom_ = false;
  bool plainTag_ = false;
  bool hmacOnFailure_ = false;
  bool noAnswerHmac_ = false;
  bool closesSession_ = false;
  uint32_t sessionType_ = tcm::TCM_RT_AUTH;
  Ending ending_;
  uint32_t opens_ = 0;
  uint32_t answerCapacity_ = 0;
};

// A task-memory block owned until it is handed to the caller; wiped and freed otherwise.
class TaskBlock {
 public:
  TaskBlock() = default;
  ~TaskBlock() { Reset(); }
  TaskBlock(TaskBlock&& o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr; o.n_ = 0; }
  TaskBlock& operator=(TaskBlock&& o) noexcept;
  TaskBlock(const TaskBlock&) = delete;
  TaskBlock& operator=(const TaskBlock&) = delete;

  // Allocates n bytes (false when memory runs out) and copies `from` into them when given.
  bool Allocate(size_t n, const void* from = nullptr);
  uint8_t* get() const { return p_; }
  size_t size() const { return n_; }
  uint8_t* Release() { uint8_t* p = p_; p_ = nullptr; n_ = 0; return p; }
  void Reset();

 private:
  uint8_t* p_ = nullptr;
  size_t n_ = 0;
};

// The results of a command, in answer order. Parse reads and allocates everything without
// touching the caller; Commit then hands it all over and cannot fail.
class ResultList {
 public:
  // u32 converted to host order.
  ResultList& U32(uint32_t* out) { return Add(Field{Kind::U32, out}); }
  // u32 kept as received (handles).
  ResultList& Held(uint32_t* out) { return Add(Field{Kind::Held, out}); }
  // u64 converted to host order.
  ResultList& U64(uint64_t* out) { return Add(Field{Kind::U64, out}); }
  // u8 as a truth value.
  ResultList& Flag(int32_t* out) { return Add(Field{Kind::Flag, out}); }
  // n bytes copied as they are (digests, nonces).
  ResultList& Raw(void* out, size_t n);
  // The 10-byte counter value, tag and counter converted to host order.
  ResultList& Counter(TCM_COUNTER_VALUE* out) { return Add(Field{Kind::Counter, out}); }
  // Task-memory results: a u32 length then that many bytes; exactly n bytes; everything up to
  // the last `tail` bytes of the results; the length of a structure read from its own fields;
  // a u32 byte length then u32 values converted to host order (count = bytes / 4).
  // `replace` frees a buffer the caller passed in before the new one is stored.
  ResultList& Sized(uint32_t* size, uint8_t** buf, bool nullWhenEmpty = false);
  ResultList& Fixed(uint32_t* size, uint8_t** buf, size_t n);
  ResultList& Rest(uint32_t* size, uint8_t** buf, size_t tail = 0, bool replace = false);
  ResultList& Measured(uint32_t* size, uint8_t** buf, Structure type);
  ResultList& U32List(uint32_t* count, uint32_t** list);

  // 0; TCS_E_COMM_FAILURE when the results do not fill exactly the bytes given; or
  // TCS_E_OUTOFMEMORY. Nothing of the caller's is touched.
  uint32_t Parse(tcm::Reader results);
  void Commit();

 private:
  enum class Kind { U32, Held, U64, Flag, Raw, Counter, Sized, Fixed, Rest, Measured, U32List };
  struct Field {
    explicit Field(Kind k, void* o = nullptr) : kind(k), out(o) {}
    Kind kind;
    void* out = nullptr;
    uint32_t* size = nullptr;
    uint8_t** buf = nullptr;
    size_t n = 0;        // Raw / Fixed length; Rest tail; Structure code
    bool replace = false;
    bool nullWhenEmpty = false;
    uint64_t value = 0;  // staged number
    uint8_t raw[32] = {};
    TaskBlock block;
    uint32_t count = 0;
  };
  ResultList& Add(Field f);
  uint32_t ParseField(Field& f, tcm::Reader& r);
  static void CommitField(Field& f);

  std::vector<Field> fields_;
};

}  // namespace vaultcore
