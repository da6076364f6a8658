// The context's holds on provider objects: one hold (IProvhubLinked::Hold) on an object, and the
// lists of objects the context created (one counted reference each).
#pragma once

#include <unknwn.h>
#include <windows.h>

#include <utility>
#include <vector>

#include "comkit/com_ptr.h"
#include "internal_interfaces.h"

namespace provhub {

// One hold (IProvhubLinked::Hold) on a provider object, given back when it goes.
class HeldObject {
 public:
  HeldObject() = default;
  HeldObject(const HeldObject&) = delete;
  HeldObject& operator=(const HeldObject&) = delete;
  HeldObject& operator=(HeldObject&& o) noexcept {
    if (this != &o) {
      Reset();
      object_ = std::exchange(o.object_, nullptr);
      linked_ = std::exchange(o.linked_, nullptr);
    }
    return *this;
  }
  ~HeldObject() { Reset(); }
  // Holds `object`; false (and nothing held) when it is not a provider object.
  bool Take(IUnknown* object);
  void Reset();
  // The interface pointer as it was given to Take.
  IUnknown* Get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  template <typename I>
  HRESULT As(const IID& iid, comkit::ComPtr<I>& out) const {
    out.Reset();
    return object_ ? object_->QueryInterface(iid, out.PutVoid()) : E_POINTER;
  }

 private:
  IUnknown* object_ = nullptr;
  IProvhubLinked* linked_ = nullptr;  // carries the hold
};

// The objects of one of the context's lists: one counted reference each, looked up by pointer
// equality with the interface pointer handed to the caller.
class ObjectList {
 public:
  ObjectList() = default;
  ObjectList(const ObjectList&) = delete;
  ObjectList& operator=(const ObjectList&) = delete;
  ~ObjectList() { DisposeAll(); }
  void Add(IUnknown* object);  // adds one reference; the list grows geometrically
  size_t Size() const { return objects_.size(); }
  size_t Capacity() const { return objects_.capacity(); }
  const std::vector<IUnknown*>& Items() const { return objects_; }
  // Takes the entry out of the list; its reference now belongs to the caller. false when the
  // pointer is not in the list.
  bool Remove(IUnknown* object);
  // Disposes of every object in list order and empties the list; with `policiesLast`, of every
  // object that is not a policy first and then of the policies.
  void DisposeAll(bool policiesLast = false);

  // Disposal: the list's reference is released. An object no other provider object holds is then released
  // until it is destroyed, whatever references the application still keeps (its handle is
  // invalid after the close). An object another provider object holds (a policy assigned to a
  // key or the TCM object, a PCR composite kept by a NV area) is not destroyed under its holder:
  // it leaves the list and lives until the last holder lets it go.
  static void Dispose(IUnknown* object);

 private:
  std::vector<IUnknown*> objects_;
};

}  // namespace provhub
