// The C interface's handles: 32-bit values that stand for provider objects. A handle is never
// the object's address (an address does not fit 32 bits in a 64-bit process, and a forged or
// stale value would be called through as a vtable); it is a key of this table, checked on every
// call: a handle that was never handed out, was closed, belongs to another kind of object or to
// another context does not reach an object.
//
// Portable: the table holds the object as an untyped pointer and knows nothing of COM. It takes
// no references: the provider's context owns its objects and destroys them when they are closed
// or the context goes, and the table forgets their handles at the same moments.
//
// Threads: every context has a call lock, which a call on the context or on one of its objects
// holds from before it looks its handles up until it returned, and which a close holds while it
// closes. A context's objects are so used by one call at a time (the provider's objects have no
// locks of their own), and a handle closed by one thread while another thread's call uses it is
// closed when that call has finished; the next call finds it closed. The lock is taken through
// the handle (LockOf, under the table's lock), and a call looks its handles up only once it holds
// the lock: a handle closed while the call waited for it is not found.
//
// An object the provider hands out again (the context's key object of a registered key) keeps its
// one handle, and the handle knows the threads that hold it: each thread a hand-out the caller
// asked to be counted went to, and each thread that loaded the key through it. A holder's close
// or unload lets go of its thread's hold; the object is closed or unloaded when the last holding
// thread lets go. One thread holds a handle once however often it took or loaded it, so a
// program of one thread closes and unloads as it always did (one close closes, one unload
// unloads), and so does a thread that holds nothing (it closes or unloads for all).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace provcall {

using Handle = uint32_t;
// A thread, as the system numbers it (never 0).
using ThreadId = uint32_t;

// What a handle stands for: a context or one of the provider's object kinds. `Any` is only a
// lookup's wish ("an object of any kind").
enum class Kind : uint8_t { Context, Policy, Pcrs, Key, EncData, Hash, Nv, Exchange, Tcm, Any };

struct Entry {
  void* object = nullptr;   // the interface pointer exactly as the provider handed it out
  Kind kind = Kind::Any;
  Handle context = 0;       // the context the object belongs to (a context: its own handle)
  long comInit = -1;        // a context: the outcome of its thread's COM initialisation
};

// The lock every call on a context or on one of its objects holds (recursive: a function may
// hold it around a call that takes it again).
using CallLock = std::shared_ptr<std::recursive_mutex>;

class HandleTable {
 public:
  // A new context's handle; 0 when no handle value is free.
  Handle AddContext(void* context, long comInit);
  // The handle of an object of `context`: its existing handle when the same object (by
  // `identity`, the object's canonical pointer) already has one in that context, else a new one.
  // 0 when `context` is not a live context or no handle value is free. With a `holder`, handing
  // out the handle makes that thread one of its holders (see DropHolder).
  Handle AddObject(Handle context, void* object, const void* identity, Kind kind, ThreadId holder = 0);

  // The call lock of the context `handle` is or belongs to; null when `handle` is not live.
  CallLock LockOf(Handle handle) const;

  // `thread` lets go of object `handle` of `context`: true when it held it and another thread
  // still does (the object stays), false when no other thread holds it, `thread` did not, or
  // `handle` is no live object of `context` (the caller closes it, or refuses it).
  bool DropHolder(Handle context, Handle handle, ThreadId thread);
  // `thread` loaded the key `handle`: it holds a load of it.
  void CountLoad(Handle handle, ThreadId thread);
  // `thread` lets go of its load of `handle`: true when it held one and another thread still
  // does (nothing to unload), false otherwise (the caller unloads it).
  bool DropLoad(Handle handle, ThreadId thread);

  // The entry of `handle` when it is live, of kind `kind` (or any kind for Kind::Any, a context
  // included) and, when `context` is not 0, belongs to that context. false otherwise.
  bool Find(Handle handle, Kind kind, Handle context, Entry& out) const;

  // Forgets one object's handle (its context closed it). false when it is not a live object
  // handle of `context`.
  bool RemoveObject(Handle context, Handle handle);
  // Forgets a context and every handle of its objects; the context's entry is returned.
  bool RemoveContext(Handle context, Entry& out);

  size_t Size() const;

  // Moves the count of handle values to `next` (the next value tried), so that a test reaches the
  // wrap of the count without handing out 2^32 handles first.
  void SetNextValueForTesting(Handle next);

 private:
  struct Slot {
    Entry entry;
    const void* identity = nullptr;
    CallLock calls;                       // a context's; an object uses its context's
    std::vector<ThreadId> holders;  // threads a counted hand-out went to, not yet closed
    std::vector<ThreadId> loads;    // threads that loaded the key and did not unload it
  };
  Slot* LiveObject(Handle handle);
  Handle NextFreeValue();

  mutable std::mutex lock_;
  std::unordered_map<Handle, Slot> slots_;
  std::map<std::pair<Handle, const void*>, Handle> byIdentity_;  // (context, identity) -> handle
  Handle next_ = 0;
};

// Holds the call lock of the context a handle is or belongs to, for as long as it lives. The
// holder looks its handles up after Take: a close on another thread may have come first.
class CallHold {
 public:
  // false (nothing held) when `h` is not live.
  bool Take(const HandleTable& table, Handle h);

 private:
  CallLock lock_;                                // kept alive while held
  std::unique_lock<std::recursive_mutex> held_;  // let go before the lock's reference
};

}  // namespace provcall
