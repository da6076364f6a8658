/*
 * Implements the two kinds of hold the context keeps on provider objects. HeldObject::Take
 * exchanges a QueryInterface reference for an IProvhubLinked hold, which Reset gives back.
 * ObjectList keeps one AddRef'd pointer per created object in insertion order. Dispose reads the
 * object's hold count: a held object only loses the list's reference, while an unheld one is
 * released until its count reaches zero.
 */
#include "object_lists.h"

#include "Provhub.h"

namespace provhub {

// ---- HeldObject, ObjectList ----------------------------------------------------------------------

bool HeldObject::Take(IUnknown* object) {
  // Reset comes first, so a failed Take leaves nothing held rather than the previous object.
  Reset();
  IProvhubLinked* linked = nullptr;
  if (!object || FAILED(object->QueryInterface(__uuidof(IProvhubLinked), reinterpret_cast<void**>(&linked))) ||
      !linked) {
    return false;
  }
  linked->Hold();
  linked->Release();  // the hold carries the reference from here
  object_ = object;
  linked_ = linked;
  return true;
}

void HeldObject::Reset() {
  object_ = nullptr;
  if (IProvhubLinked* linked = std::exchange(linked_, nullptr)) linked->Unhold();
}

void ObjectList::Add(IUnknown* object) {
  // Room first (doubling, so that n inserts cost O(log n) reallocations); it may throw before the
  // reference is taken.
  if (objects_.size() == objects_.capacity()) objects_.reserve(objects_.empty() ? 8 : 2 * objects_.capacity());
  object->AddRef();
  objects_.push_back(object);
}

bool ObjectList::Remove(IUnknown* object) {
  for (auto it = objects_.begin(); it != objects_.end(); ++it) {
    if (*it == object) {
      objects_.erase(it);
      return true;
    }
  }
  return false;
}

void ObjectList::Dispose(IUnknown* object) {
  ULONG held = 0;
  IProvhubLinked* linked = nullptr;
  // The reference this query adds is released at once; only the hold count is kept.
  const bool provider =
      SUCCEEDED(object->QueryInterface(__uuidof(IProvhubLinked), reinterpret_cast<void**>(&linked))) && linked;
  if (provider) {
    held = linked->HeldCount();
    linked->Release();
  }
  if (!provider || held > 0) {
    object->Release();  // the list's reference only: its holders keep it alive
    return;
  }
  while (object->Release() != 0) {
  }
}

void ObjectList::DisposeAll(bool policiesLast) {
  // The list is moved into a local first, so objects_ is empty while objects are being destroyed.
  std::vector<IUnknown*> objects = std::move(objects_);
  objects_.clear();
  auto isPolicy = [](IUnknown* o) {
    comkit::ComPtr<ITCPAPolicy> policy;
    return SUCCEEDED(o->QueryInterface(IID_ITCPAPolicy, policy.PutVoid())) && policy;
  };
  std::vector<IUnknown*> later;
  for (IUnknown* o : objects) {
    // Policies are disposed of after every other object, so the holds those objects keep on them
    // may already be given back when HeldCount is read.
    if (policiesLast && isPolicy(o)) {
      later.push_back(o);
    } else {
      Dispose(o);
    }
  }
  for (IUnknown* o : later) Dispose(o);
}

}  // namespace provhub
