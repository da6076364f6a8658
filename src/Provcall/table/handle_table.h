// The C interface's handles: 32-bit values that stand for provider objects. A handle is never
// the object's address (an address does not fit 32 bits in a 64-bit process, and a forged or
// stale value would be called through as a vtable); it is a key of this table, checked on every
// call: a handle that was never handed out, was closed, belongs to another kind of object or to
// another context does not reach an object.
//
// Portable: the table holds the object as an untyped pointer and knows nothing of COM. It takes
// no references: the provider's context owns its objects and destroys them when they are closed
// or the context goes, and the table forgets their handles at the same moments.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace provcall {

using Handle = uint32_t;

// What a handle stands for: a context or one of the provider's object kinds. `Any` is only a
// lookup's wish ("an object of any kind").
enum class Kind : uint8_t { Context, Policy, Pcrs, Key, EncData, Hash, Nv, Exchange, Tcm, Any };

struct Entry {
  void* object = nullptr;   // the interface pointer exactly as the provider handed it out
  Kind kind = Kind::Any;
  Handle context = 0;       // the context the object belongs to (a context: its own handle)
  long comInit = -1;        // a context: the outcome of its thread's COM initialisation
};

class HandleTable {
 public:
  // A new context's handle; 0 when no handle value is free.
  Handle AddContext(void* context, long comInit);
  // The handle of an object of `context`: its existing handle when the same object (by
  // `identity`, the object's canonical pointer) already has one in that context, else a new one.
  // 0 when `context` is not a live context or no handle value is free.
  Handle AddObject(Handle context, void* object, const void* identity, Kind kind);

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
  };
  Handle NextFreeValue();

  mutable std::mutex lock_;
  std::unordered_map<Handle, Slot> slots_;
  std::map<std::pair<Handle, const void*>, Handle> byIdentity_;  // (context, identity) -> handle
  Handle next_ = 0;
};

}  // namespace provcall
