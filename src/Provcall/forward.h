// The one forwarding rule behind every Tspi_* function. A function is a row:
//
//   return Forward(hHash, Kind::Hash, &ITCPAHash::Sign, In(hKey, Kind::Key), pulSignatureLength, prgbSignature);
//
// Forward checks the first handle (live, of the kind the function's group names, or of any kind
// for the "asked" interfaces), asks its object for the method's interface (an object without it:
// TSP_E_INVALID_HANDLE), turns every other handle argument into the provider's pointer (each must
// be live, of its kind and of the same context as the first; else TSP_E_INVALID_HANDLE and
// nothing is called), calls the method, and on success gives every object the call handed out a
// handle of the first handle's context (an output handle the call filled with no object is 0, and
// so is every output handle of a call that fails); an object a failed call handed out all the same
// is let go of (closed when the call made it). A failed HRESULT or any exception gives TSP_E_FAIL;
// every other result passes unchanged. The whole call holds the call lock of the first handle's
// context (CallHold): the calls of one context and its objects run one at a time, and a handle
// closed meanwhile by another thread answers TSP_E_INVALID_HANDLE.
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <cstdint>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <utility>

#include "Provhub.h"
#include "comkit/com_ptr.h"
#include "handle_table.h"
#include "tcm/result_codes.h"

namespace provcall {

HandleTable& Handles();

// The kind of a provider object the provider handed out, learnt from the interfaces it answers;
// false when it is none of the provider's kinds.
bool ProbeKind(IUnknown* object, Kind& kind);
// The object's canonical IUnknown, to recognise the same object handed out twice.
const void* Identity(IUnknown* object);

// The context whose objects one call may name: that of its first handle.
struct CallScope {
  Handle context = 0;
};

// Argument wrappers of the rows.
struct InHandle {
  Handle handle;
  Kind kind;
  bool optional;
};
// A handle argument: live, of `kind`, of the call's context; 0 passes a null pointer (the
// provider decides whether the argument may be missing).
inline InHandle In(Handle h, Kind kind = Kind::Any) { return {h, kind, true}; }

struct OutHandle {
  Handle* out;
  Kind kind;     // Any: learnt from the object
  bool made;     // the call made the object for this caller (it is closed again when it gets no handle)
  bool counted;  // the calling thread holds the handle (HandleTable::DropHolder)
};
// A handle the call hands out: after a successful call *out is the handle of the object the
// provider handed out, or 0 when it handed out none.
inline OutHandle Out(Handle* out, Kind kind = Kind::Any) { return {out, kind, false, false}; }
// The same for a call that makes a new object every time: one that cannot be given a handle is
// closed again, so that nothing stays in the context that no handle reaches.
inline OutHandle Made(Handle* out, Kind kind = Kind::Any) { return {out, kind, true, false}; }
// The same for a call that hands out the context's own object when it has one (a registered
// key): the calling thread holds the handle, which closes when every holding thread closed it.
inline OutHandle Held(Handle* out, Kind kind) { return {out, kind, false, true}; }
// An out-handle reads 0 from the start of the call: a call that fails, at whatever step, leaves 0
// there, as the provider leaves a null output when it fails.
inline void ClearOut(const OutHandle& out) {
  if (out.out) *out.out = 0;
}
template <typename A>
void ClearOut(const A&) {}

struct InOutHandle {
  Handle* handle;
  Kind kind;
};
// A handle the provider takes and may replace with another object (0 passes a null pointer);
// whatever stands there after a successful call gets a handle in *handle.
inline InOutHandle InOut(Handle* h, Kind kind) { return {h, kind}; }

// ---- adapters: one per argument, between the C value and the provider's parameter -----------------
template <typename P, typename A>
class Arg {  // a plain value passes through
 public:
  explicit Arg(A value) : value_(value) {}
  bool Prepare(const CallScope&) { return true; }
  P Get() const { return value_; }
  uint32_t Finish(const CallScope&, bool) { return tcm::TSP_SUCCESS; }

 private:
  A value_;
};

// Resolves a handle argument to the pointer the provider handed out (IUnknown* parameters) or
// to the interface the parameter's type names (asked of the object).
bool ResolveHandle(const CallScope& scope, const InHandle& in, IUnknown*& object);

template <typename P>
class Arg<P, InHandle> {
  using Interface = std::remove_pointer_t<P>;

 public:
  explicit Arg(InHandle in) : in_(in) {}
  bool Prepare(const CallScope& scope) {
    if (in_.optional && in_.handle == 0) return true;
    IUnknown* object = nullptr;
    if (!ResolveHandle(scope, in_, object)) return false;
    if constexpr (std::is_same_v<Interface, IUnknown>) {
      pointer_ = object;
      return true;
    } else {
      return SUCCEEDED(object->QueryInterface(__uuidof(Interface), asked_.PutVoid())) &&
             (pointer_ = asked_.Get()) != nullptr;
    }
  }
  P Get() const { return pointer_; }
  uint32_t Finish(const CallScope&, bool) { return tcm::TSP_SUCCESS; }

 private:
  InHandle in_;
  P pointer_ = nullptr;
  comkit::ComPtr<Interface> asked_;
};

// Gives an object the provider handed out a handle of the call's context (`counted`: see Held).
uint32_t AdoptObject(const CallScope& scope, IUnknown* object, Kind kind, Handle& out, bool counted = false);
// Lets go of an object that got no handle: the reference the provider handed out with it, and
// for an object the call made, its place in the context.
void DropObject(const CallScope& scope, IUnknown* object, bool made);

template <typename P>
class Arg<P, OutHandle> {
  using Interface = std::remove_pointer_t<std::remove_pointer_t<P>>;

 public:
  explicit Arg(OutHandle out) : out_(out) {}
  bool Prepare(const CallScope&) { return true; }
  P Get() { return out_.out ? &object_ : nullptr; }
  uint32_t Finish(const CallScope& scope, bool succeeded) {
    if (!succeeded) {
      // A call that failed after it had handed out an object (a key loaded by its blob is in the
      // context before the load) leaves nothing behind either: nothing reaches the object.
      if (object_) DropObject(scope, object_, out_.made);
      return tcm::TSP_SUCCESS;
    }
    if (!out_.out) return tcm::TSP_SUCCESS;
    *out_.out = 0;
    if (!object_) return tcm::TSP_SUCCESS;
    const uint32_t rc = AdoptObject(scope, object_, out_.kind, *out_.out, out_.counted);
    if (rc != tcm::TSP_SUCCESS) DropObject(scope, object_, out_.made);
    return rc;
  }

 private:
  OutHandle out_;
  Interface* object_ = nullptr;
};

template <typename P>
class Arg<P, InOutHandle> {
  using Interface = std::remove_pointer_t<std::remove_pointer_t<P>>;

 public:
  explicit Arg(InOutHandle io) : io_(io), in_(Arg<Interface*, InHandle>(In(io.handle ? *io.handle : 0, io.kind))) {}
  bool Prepare(const CallScope& scope) {
    if (!in_.Prepare(scope)) return false;
    object_ = in_.Get();
    if (object_) object_->AddRef();  // the provider may release what it replaces
    return true;
  }
  P Get() { return io_.handle ? &object_ : nullptr; }
  uint32_t Finish(const CallScope& scope, bool succeeded) {
    const auto held = comkit::ComPtr<Interface>::Attach(object_);  // ours, or the one the provider handed out
    if (!succeeded || !io_.handle) return tcm::TSP_SUCCESS;
    *io_.handle = 0;
    if (!object_) return tcm::TSP_SUCCESS;
    object_->AddRef();  // the handle carries one
    return AdoptObject(scope, object_, io_.kind, *io_.handle);
  }

 private:
  InOutHandle io_;
  Arg<Interface*, InHandle> in_;
  Interface* object_ = nullptr;
};

// Every exception ends the function with TSP_E_FAIL.
template <typename Fn>
uint32_t Guard(Fn&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return tcm::TSP_E_FAIL;
  }
}

// `body` (forwarded calls and what the table learns of their results) under the call lock of the
// context `h` is or belongs to, so that no other thread's call comes in between.
template <typename Fn>
uint32_t Locked(Handle h, Fn&& body) noexcept {
  return Guard([&]() -> uint32_t {
    CallHold hold;
    if (!hold.Take(Handles(), h)) return tcm::TSP_E_INVALID_HANDLE;
    return body();
  });
}

// The first handle's entry and the method's interface of its object. TSP_E_INVALID_HANDLE or
// TSP_E_FAIL when either cannot be had.
template <typename I>
uint32_t Target(Handle h, Kind kind, CallScope& scope, comkit::ComPtr<I>& itf) {
  Entry e;
  if (!Handles().Find(h, kind, 0, e)) return tcm::TSP_E_INVALID_HANDLE;
  const HRESULT q = static_cast<IUnknown*>(e.object)->QueryInterface(__uuidof(I), itf.PutVoid());
  if (q == E_NOINTERFACE) return tcm::TSP_E_INVALID_HANDLE;
  if (FAILED(q) || !itf) return tcm::TSP_E_FAIL;
  scope.context = e.context;
  return tcm::TSP_SUCCESS;
}

// A provider result as the C interface returns it: a failed HRESULT is TSP_E_FAIL.
inline uint32_t FromProvider(HRESULT hr) { return FAILED(hr) ? tcm::TSP_E_FAIL : static_cast<uint32_t>(hr); }

template <typename I, typename... P, typename... A>
uint32_t Forward(Handle h, Kind kind, HRESULT (STDMETHODCALLTYPE I::*method)(P...), A... args) {
  static_assert(sizeof...(P) == sizeof...(A), "a row gives every parameter of the method");
  return Guard([&]() -> uint32_t {
    (ClearOut(args), ...);
    CallHold hold;
    if (!hold.Take(Handles(), h)) return tcm::TSP_E_INVALID_HANDLE;
    CallScope scope;
    comkit::ComPtr<I> itf;
    if (uint32_t rc = Target(h, kind, scope, itf)) return rc;
    std::tuple<Arg<P, A>...> adapted{Arg<P, A>(args)...};
    const bool resolved = std::apply([&](auto&... a) { return (a.Prepare(scope) && ...); }, adapted);
    if (!resolved) return tcm::TSP_E_INVALID_HANDLE;
    uint32_t rc = FromProvider(std::apply([&](auto&... a) { return (itf.Get()->*method)(a.Get()...); }, adapted));
    // Handles for what the call handed out; the first failure (no handle value free) is the result.
    auto finish = [&](auto& a) {
      const uint32_t r = a.Finish(scope, rc == tcm::TSP_SUCCESS);
      if (rc == tcm::TSP_SUCCESS) rc = r;
    };
    std::apply([&](auto&... a) { (finish(a), ...); }, adapted);
    return rc;
  });
}

}  // namespace provcall
