/*
 * Implements the parameter builder, the owned task-memory block and the two-phase result list.
 * Command appends parameters to a writer bounded by the command buffer and latches bad_ on invalid
 * input, so the engine checks ok() once before sending. ResultList holds one Field per result in
 * answer order. Parse stages every value into the field's number, its 32-byte raw area or its
 * TaskBlock, and fails on short or surplus bytes. Commit then copies staged values to the caller's
 * pointers and releases the blocks. Until Commit, the caller's memory is untouched and staged
 * blocks stay owned by their fields.
 */
#include "command_row.h"

#include <cstring>
#include <utility>

#include "tcm/result_codes.h"
#include "tcm/tcm_types.h"
#include "vaultcore/taskmem.h"

namespace vaultcore {

// ---- Command -------------------------------------------------------------------------------------

Command& Command::Held(uint32_t held) {
  // The four bytes are written as they sit in memory, with none of the byte-order conversion that
  // U32 applies.
  params_.bytes(&held, sizeof held);
  return *this;
}

Command& Command::Raw(const void* p, size_t n) {
  // A null pointer marks the command bad even when n is 0, unlike Blob, which accepts a null
  // pointer for size 0.
  if (!p) {
    bad_ = true;
    return *this;
  }
  params_.bytes(p, n);
  return *this;
}

Command& Command::Blob(const uint8_t* p, uint32_t n) {
  // A zero-length blob writes nothing and accepts any pointer, null included.
  if (n == 0) return *this;
  if (!p || n > kCommandBufferSize) {
    bad_ = true;
    return *this;
  }
  params_.bytes(p, n);  // the writer refuses (and stays failed) past the command buffer
  return *this;
}

// ---- TaskBlock -----------------------------------------------------------------------------------

TaskBlock& TaskBlock::operator=(TaskBlock&& o) noexcept {
  // Without the self-move guard, Reset would free the very block that is then taken back.
  if (this != &o) {
    // The current block is released first so that taking the other block does not leak it.
    Reset();
    p_ = std::exchange(o.p_, nullptr);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

bool TaskBlock::Allocate(size_t n, const void* from) {
  // Any previous block is released first. When allocation fails the block is left empty, with a
  // null pointer and size 0.
  Reset();
  p_ = static_cast<uint8_t*>(TaskMemAlloc(n));
  if (!p_) return false;
  n_ = n;
  if (from && n) std::memcpy(p_, from, n);
  return true;
}

void TaskBlock::Reset() {
  // Freed through the wiping free with the recorded size, so the contents are cleared before the
  // memory goes back.
  if (p_) TaskMemFreeWiped(p_, n_);
  p_ = nullptr;
  n_ = 0;
}

// ---- ResultList ----------------------------------------------------------------------------------

ResultList& ResultList::Add(Field f) {
  fields_.push_back(std::move(f));
  return *this;
}

ResultList& ResultList::Raw(void* out, size_t n) {
  // The 32-byte limit of the staging area is checked only at parse time, not here.
  Field f{Kind::Raw, out};
  f.n = n;
  return Add(std::move(f));
}

ResultList& ResultList::Sized(uint32_t* size, uint8_t** buf, bool nullWhenEmpty) {
  Field f{Kind::Sized};
  f.size = size;
  f.buf = buf;
  f.nullWhenEmpty = nullWhenEmpty;
  return Add(std::move(f));
}

ResultList& ResultList::Fixed(uint32_t* size, uint8_t** buf, size_t n) {
  Field f{Kind::Fixed};
  f.size = size;
  f.buf = buf;
  f.n = n;
  return Add(std::move(f));
}

ResultList& ResultList::Rest(uint32_t* size, uint8_t** buf, size_t tail, bool replace) {
  Field f{Kind::Rest};
  f.size = size;
  f.buf = buf;
  f.n = tail;
  f.replace = replace;
  return Add(std::move(f));
}

ResultList& ResultList::Measured(uint32_t* size, uint8_t** buf, Structure type) {
  Field f{Kind::Measured};
  f.size = size;
  f.buf = buf;
  // The structure code is kept in `n` and cast back to Structure in ParseField.
  f.n = static_cast<size_t>(type);
  return Add(std::move(f));
}

ResultList& ResultList::U32List(uint32_t* count, uint32_t** list) {
  Field f{Kind::U32List, list};
  f.size = count;
  return Add(std::move(f));
}

// The reader is taken by value, so every call starts at the first result byte. Parsing stops at
// the first failing field. Bytes left after the last field also count as TCS_E_COMM_FAILURE.
uint32_t ResultList::Parse(tcm::Reader results) {
  for (Field& f : fields_) {
    uint32_t rc = ParseField(f, results);
    if (rc != tcm::TCS_SUCCESS) return rc;
  }
  return results.empty() ? tcm::TCS_SUCCESS : tcm::TCS_E_COMM_FAILURE;
}

// Copies the next n bytes into a new block. A short reader gives TCS_E_COMM_FAILURE and a failed
// allocation TCS_E_OUTOFMEMORY.
static uint32_t CopyOut(TaskBlock& block, tcm::Reader& r, size_t n) {
  const uint8_t* p = nullptr;
  if (!r.view(p, n)) return tcm::TCS_E_COMM_FAILURE;
  return block.Allocate(n, p) ? tcm::TCS_SUCCESS : tcm::TCS_E_OUTOFMEMORY;
}

uint32_t ResultList::ParseField(Field& f, tcm::Reader& r) {
  const uint32_t bad = tcm::TCS_E_COMM_FAILURE;
  switch (f.kind) {
    case Kind::U32: {
      uint32_t v = 0;
      if (!r.u32(v)) return bad;
      f.value = v;
      return tcm::TCS_SUCCESS;
    }
    case Kind::Held:
      return r.bytes(f.raw, 4) ? tcm::TCS_SUCCESS : bad;
    case Kind::U64:
      return r.u64(f.value) ? tcm::TCS_SUCCESS : bad;
    case Kind::Flag: {
      uint8_t v = 0;
      if (!r.u8(v)) return bad;
      f.value = v;
      return tcm::TCS_SUCCESS;
    }
    case Kind::Raw:
      // A Raw field longer than the 32-byte staging area is refused as a communication failure
      // even when the bytes are there.
      return f.n <= sizeof f.raw && r.bytes(f.raw, f.n) ? tcm::TCS_SUCCESS : bad;
    case Kind::Counter:
      // The counter's 10 bytes are staged undecoded; tag, label and counter are split out only at
      // Commit.
      return r.bytes(f.raw, 10) ? tcm::TCS_SUCCESS : bad;
    case Kind::Sized: {
      uint32_t n = 0;
      if (!r.u32(n)) return bad;
      // With nullWhenEmpty set, a zero length leaves the block empty, so Commit hands over size 0
      // and a null pointer. Without it, CopyOut still allocates a zero-byte block.
      if (n == 0 && f.nullWhenEmpty) return tcm::TCS_SUCCESS;
      return CopyOut(f.block, r, n);
    }
    case Kind::Fixed:
      return CopyOut(f.block, r, f.n);
    case Kind::Rest:
      if (r.remaining() < f.n) return bad;
      // Leaves `tail` bytes for the fields after it. With 100 bytes remaining and a tail of 72, 28
      // bytes are copied.
      return CopyOut(f.block, r, r.remaining() - f.n);
    case Kind::Measured: {
      uint32_t n = 0;
      if (!MeasureStructure(static_cast<Structure>(f.n), r.current(), r.remaining(), n)) return bad;
      return CopyOut(f.block, r, n);
    }
    case Kind::U32List: {
      uint32_t bytes = 0;
      tcm::Reader list;
      // The byte length must be a multiple of 4, and the sub-reader takes exactly that many bytes.
      // For example, 12 yields three values.
      if (!r.u32(bytes) || bytes % 4 != 0 || !r.sub(list, bytes)) return bad;
      if (!f.block.Allocate(bytes)) return tcm::TCS_E_OUTOFMEMORY;
      f.count = bytes / 4;
      auto* out = reinterpret_cast<uint32_t*>(f.block.get());
      // The sub-reader was cut to exactly count*4 bytes, so every read succeeds. Each value is
      // converted to host order.
      for (uint32_t i = 0; i < f.count; ++i) list.u32(out[i]);
      return tcm::TCS_SUCCESS;
    }
  }
  return bad;
}

// Commit has no failure path and belongs only after a successful Parse; otherwise it would hand
// over half-staged values.
void ResultList::Commit() {
  for (Field& f : fields_) CommitField(f);
}

void ResultList::CommitField(Field& f) {
  switch (f.kind) {
    case Kind::U32:
      *static_cast<uint32_t*>(f.out) = static_cast<uint32_t>(f.value);
      break;
    case Kind::Held:
      std::memcpy(f.out, f.raw, 4);
      break;
    case Kind::U64:
      *static_cast<uint64_t*>(f.out) = f.value;
      break;
    case Kind::Flag:
      *static_cast<int32_t*>(f.out) = f.value ? 1 : 0;
      break;
    case Kind::Raw:
      std::memcpy(f.out, f.raw, f.n);
      break;
    case Kind::Counter: {
      // The staged 10 bytes are decoded in wire order: a u16 tag, then the label bytes, then the
      // u32 counter.
      tcm::Reader r(f.raw, 10);
      auto* c = static_cast<TCM_COUNTER_VALUE*>(f.out);
      r.u16(c->tag);
      r.bytes(c->label, sizeof c->label);
      r.u32(c->counter);
      break;
    }
    case Kind::U32List:
      *f.size = f.count;
      *static_cast<uint32_t**>(f.out) = reinterpret_cast<uint32_t*>(f.block.Release());
      break;
    default:  // the task-memory blobs
      // With `replace`, a buffer the caller already holds is freed before the new one takes its
      // place. Release hands ownership over, so the field's destructor no longer frees it.
      if (f.replace && *f.buf) TaskMemFree(*f.buf);
      *f.size = static_cast<uint32_t>(f.block.size());
      *f.buf = f.block.Release();
      break;
  }
  // The staging area is wiped after every field, whatever its kind.
  tcm::secureWipe(f.raw, sizeof f.raw);
}

}  // namespace vaultcore
