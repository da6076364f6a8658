// CTsmApi: the 93 Tspi functions of Provcall.dll, looked up by name at run time, so that the
// management and backup libraries load and answer even where the rest of the stack is missing.
//
// The table is bound at the first call of any member (never inside the loader's lock, where
// loading another library is unsafe), once per instance and thread-safely; it is released when
// the instance is destroyed. Each member has the signature of the Tspi function it is named
// after and returns that function's result unchanged, or MGI_E_NO_ENTRY (-1, as a TSM_RESULT
// 0xFFFFFFFF) without calling when the library or that one function could not be found.
//
// Each library that links this one has its own process-wide instance, TsmApi().
#pragma once

#include <windows.h>

#include <cstddef>
#include <string>

#include "admlib/mgi_codes.h"
#include "admlib/tsm_api_slots.h"
#include "provcall/tspi.h"

namespace admlib {

// Slot numbers (0-based) in the table's order.
enum class TsmSlot : std::size_t {
#define TSM_API_SLOT_ENUM(name) name,
  TSM_API_SLOTS(TSM_API_SLOT_ENUM)
#undef TSM_API_SLOT_ENUM
      Count
};
constexpr std::size_t kTsmSlotCount = static_cast<std::size_t>(TsmSlot::Count);
static_assert(kTsmSlotCount == 93, "the Tspi interface has 93 functions");

// The result a member gives for a missing entry point.
constexpr TSM_RESULT kTsmNoEntry = static_cast<TSM_RESULT>(MGI_E_NO_ENTRY);

namespace detail {
// One base per Tspi function: a member named after it with exactly its parameters, calling the
// bound slot through the table `Api`. The function type of tspi.h selects the parameter list.
#define TSM_API_MEMBER_BASE(name)                                                          \
  template <typename Api, typename F>                                                      \
  class Member_##name;                                                                     \
  template <typename Api, typename... A>                                                   \
  class Member_##name<Api, TSM_RESULT (*)(A...)> {                                         \
   public:                                                                                 \
    TSM_RESULT name(A... args) {                                                           \
      return static_cast<Api*>(this)->template Invoke<TSM_RESULT (*)(A...)>(TsmSlot::name, \
                                                                             args...);     \
    }                                                                                      \
  };
TSM_API_SLOTS(TSM_API_MEMBER_BASE)
#undef TSM_API_MEMBER_BASE
struct MembersEnd {};
}  // namespace detail

#define TSM_API_BASE(name) public detail::Member_##name<CTsmApi, decltype(&::name)>,

class CTsmApi : TSM_API_SLOTS(TSM_API_BASE) public detail::MembersEnd {
#undef TSM_API_BASE
 public:
  // `library`: the file name given to LoadLibraryA (the standard search order of the process).
  explicit CTsmApi(const char* library = "Provcall.dll");
  virtual ~CTsmApi();
  CTsmApi(const CTsmApi&) = delete;
  CTsmApi& operator=(const CTsmApi&) = delete;

  // Binds the table if that has not happened yet; true when the library was found.
  bool IsLoaded();
  // The bound address of a slot, or null (binds first).
  void* Entry(TsmSlot slot);
  // The slot's function name.
  static const char* SlotName(TsmSlot slot);

 private:
#define TSM_API_FRIEND(name) friend class detail::Member_##name<CTsmApi, decltype(&::name)>;
  TSM_API_SLOTS(TSM_API_FRIEND)
#undef TSM_API_FRIEND

  template <typename F, typename... A>
  TSM_RESULT Invoke(TsmSlot slot, A... args) {
    void* entry = Entry(slot);
    if (!entry) return kTsmNoEntry;
    return reinterpret_cast<F>(entry)(args...);
  }

  static BOOL CALLBACK BindOnce(PINIT_ONCE once, PVOID self, PVOID* context);
  void Load();
  void Unload();
  void Clear();

  std::string library_;
  INIT_ONCE once_ = INIT_ONCE_STATIC_INIT;
  HMODULE module_ = nullptr;
  void* entries_[kTsmSlotCount] = {};
};

// The library's one instance (bound at its first use, released when the library unloads).
CTsmApi& TsmApi();

}  // namespace admlib
