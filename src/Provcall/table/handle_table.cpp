/*
 * Maps 32-bit handle values to a provider's contexts and objects, with one mutex guarding every
 * map. Each slot keeps its entry, the object's identity pointer and the threads that hold or
 * loaded it. A context's slot also owns a shared recursive call lock. A second map indexes objects
 * by (context, identity), so an object handed out again gets back its existing handle. CallHold
 * takes a context's call lock through LockOf, and the caller looks its handles up only after that.
 */
#include "handle_table.h"

#include <algorithm>

namespace provcall {

namespace {

// `me` added to `threads` (once).
void Join(std::vector<ThreadId>& threads, ThreadId me) {
  // Thread 0 stands for "no holder" and is never recorded. A thread already in the list is not
  // added again, so a thread counts once however often it joins.
  if (me != 0 && std::find(threads.begin(), threads.end(), me) == threads.end()) threads.push_back(me);
}

// `me` taken out of `threads`: true when it was in and another thread still is.
bool Leave(std::vector<ThreadId>& threads, ThreadId me) {
  const auto it = std::find(threads.begin(), threads.end(), me);
  if (it == threads.end()) return false;
  threads.erase(it);
  // A thread not in the list gives false, just as the last holder leaving does: either way the
  // caller does the close or unload itself.
  return !threads.empty();
}

}  // namespace

// Handle values count up from a start that is not a small integer (so that a 0, 1 or a loop
// counter passed by mistake is unknown); 0 is never a handle. A value still in use is skipped
// when the count wraps.
Handle HandleTable::NextFreeValue() {
  // The bound gives more distinct candidates than there are slots, so a free value is found
  // whenever one remains. For example, when next_ is 0xFFFFFFFF, that value is the candidate,
  // next_ wraps to 0, and the following try restarts at 0x00010000.
  for (size_t tries = 0; tries < slots_.size() + 2; ++tries) {
    if (next_ == 0) next_ = 0x00010000;
    const Handle candidate = next_++;
    if (candidate != 0 && slots_.find(candidate) == slots_.end()) return candidate;
  }
  // Callers treat 0 as "no handle value free".
  return 0;
}

Handle HandleTable::AddContext(void* context, long comInit) {
  if (!context) return 0;
  std::lock_guard<std::mutex> hold(lock_);
  const Handle h = NextFreeValue();
  if (h == 0) return 0;
  Slot slot;
  // A context's own entry names itself as its context. RemoveContext's sweep relies on this, and
  // so does Find with a non-zero context.
  slot.entry = Entry{context, Kind::Context, h, comInit};
  slot.identity = context;
  slot.calls = std::make_shared<std::recursive_mutex>();
  slots_.emplace(h, std::move(slot));
  return h;
}

Handle HandleTable::AddObject(Handle context, void* object, const void* identity, Kind kind, ThreadId holder) {
  if (!object || kind == Kind::Any || kind == Kind::Context) return 0;
  std::lock_guard<std::mutex> hold(lock_);
  auto ctx = slots_.find(context);
  if (ctx == slots_.end() || ctx->second.entry.kind != Kind::Context) return 0;
  // A known identity returns its existing handle only when the kind and pointer match. Any
  // mismatch gives 0 rather than a second handle.
  auto known = byIdentity_.find({context, identity});
  if (known != byIdentity_.end()) {
    Slot& slot = slots_.at(known->second);
    if (slot.entry.kind != kind || slot.entry.object != object) return 0;
    Join(slot.holders, holder);
    return known->second;
  }
  const Handle h = NextFreeValue();
  if (h == 0) return 0;
  Slot slot;
  slot.entry = Entry{object, kind, context, -1};
  slot.identity = identity;
  Join(slot.holders, holder);
  slots_.emplace(h, slot);
  byIdentity_.emplace(std::make_pair(context, identity), h);
  return h;
}

bool HandleTable::Find(Handle handle, Kind kind, Handle context, Entry& out) const {
  if (handle == 0) return false;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = slots_.find(handle);
  if (it == slots_.end()) return false;
  const Entry& e = it->second.entry;
  if (kind != Kind::Any && e.kind != kind) return false;
  if (context != 0 && e.context != context) return false;
  out = e;
  return true;
}

CallLock HandleTable::LockOf(Handle handle) const {
  if (handle == 0) return nullptr;
  std::lock_guard<std::mutex> hold(lock_);
  auto it = slots_.find(handle);
  if (it == slots_.end()) return nullptr;
  // Objects resolve to their context's lock. The returned shared_ptr keeps the mutex alive even
  // after RemoveContext erases the slot that owned it.
  if (it->second.entry.kind == Kind::Context) return it->second.calls;
  auto ctx = slots_.find(it->second.entry.context);
  return ctx == slots_.end() ? nullptr : ctx->second.calls;
}

// The caller must already hold lock_. This excludes contexts so that holder and load counts apply
// to objects only.
HandleTable::Slot* HandleTable::LiveObject(Handle handle) {
  auto it = slots_.find(handle);
  return it == slots_.end() || it->second.entry.kind == Kind::Context ? nullptr : &it->second;
}

bool HandleTable::DropHolder(Handle context, Handle handle, ThreadId thread) {
  std::lock_guard<std::mutex> hold(lock_);
  Slot* slot = LiveObject(handle);
  return slot && slot->entry.context == context && Leave(slot->holders, thread);
}

void HandleTable::CountLoad(Handle handle, ThreadId thread) {
  std::lock_guard<std::mutex> hold(lock_);
  if (Slot* slot = LiveObject(handle)) Join(slot->loads, thread);
}

bool HandleTable::DropLoad(Handle handle, ThreadId thread) {
  std::lock_guard<std::mutex> hold(lock_);
  Slot* slot = LiveObject(handle);
  return slot && Leave(slot->loads, thread);
}

bool HandleTable::RemoveObject(Handle context, Handle handle) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = slots_.find(handle);
  if (it == slots_.end() || it->second.entry.kind == Kind::Context || it->second.entry.context != context) {
    return false;
  }
  // The identity index entry goes with the slot, so a later AddObject of the same identity gets a
  // new handle.
  byIdentity_.erase({context, it->second.identity});
  slots_.erase(it);
  return true;
}

bool HandleTable::RemoveContext(Handle context, Entry& out) {
  std::lock_guard<std::mutex> hold(lock_);
  auto ctx = slots_.find(context);
  if (ctx == slots_.end() || ctx->second.entry.kind != Kind::Context) return false;
  out = ctx->second.entry;
  for (auto it = slots_.begin(); it != slots_.end();) {
    // This also erases the context's own slot, because its entry names itself.
    it = it->second.entry.context == context ? slots_.erase(it) : std::next(it);
  }
  // The index is ordered by context first, so this context's entries form one contiguous run,
  // starting at the lowest identity.
  for (auto it = byIdentity_.lower_bound({context, nullptr}); it != byIdentity_.end() && it->first.first == context;) {
    it = byIdentity_.erase(it);
  }
  return true;
}

bool CallHold::Take(const HandleTable& table, Handle h) {
  lock_ = table.LockOf(h);
  if (!lock_) return false;
  // held_ is declared after lock_, so on destruction the mutex is unlocked before the last
  // reference to it can go.
  held_ = std::unique_lock<std::recursive_mutex>(*lock_);
  return true;
}

size_t HandleTable::Size() const {
  std::lock_guard<std::mutex> hold(lock_);
  return slots_.size();
}

void HandleTable::SetNextValueForTesting(Handle next) {
  std::lock_guard<std::mutex> hold(lock_);
  next_ = next;
}

}  // namespace provcall
