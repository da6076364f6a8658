// The binding of the Tspi functions: Provcall.dll loaded by name and each function looked up by
// its name in slot order, once, at the first call.
#include "admlib/tsm_api.h"

namespace admlib {

namespace {

const char* const kSlotNames[] = {
#define TSM_API_SLOT_NAME(name) #name,
    TSM_API_SLOTS(TSM_API_SLOT_NAME)
#undef TSM_API_SLOT_NAME
};
static_assert(sizeof kSlotNames / sizeof kSlotNames[0] == kTsmSlotCount, "one name per slot");

}  // namespace

CTsmApi::CTsmApi(const char* library) : library_(library ? library : "") { InitOnceInitialize(&once_); }

CTsmApi::~CTsmApi() { Unload(); }

const char* CTsmApi::SlotName(TsmSlot slot) {
  const auto i = static_cast<std::size_t>(slot);
  return i < kTsmSlotCount ? kSlotNames[i] : nullptr;
}

BOOL CALLBACK CTsmApi::BindOnce(PINIT_ONCE, PVOID self, PVOID*) {
  static_cast<CTsmApi*>(self)->Load();
  return TRUE;  // a missing library is not a failure: every member then answers -1
}

bool CTsmApi::IsLoaded() {
  InitOnceExecuteOnce(&once_, &CTsmApi::BindOnce, this, nullptr);
  return module_ != nullptr;
}

void* CTsmApi::Entry(TsmSlot slot) {
  const auto i = static_cast<std::size_t>(slot);
  if (i >= kTsmSlotCount) return nullptr;
  InitOnceExecuteOnce(&once_, &CTsmApi::BindOnce, this, nullptr);
  return entries_[i];
}

void CTsmApi::Load() {
  Unload();
  if (library_.empty()) return;
  module_ = LoadLibraryA(library_.c_str());
  if (!module_) return;
  for (std::size_t i = 0; i < kTsmSlotCount; ++i)
    entries_[i] = reinterpret_cast<void*>(GetProcAddress(module_, kSlotNames[i]));
}

void CTsmApi::Unload() {
  if (module_) FreeLibrary(module_);
  Clear();
}

void CTsmApi::Clear() {
  module_ = nullptr;
  for (void*& e : entries_) e = nullptr;
}

CTsmApi& TsmApi() {
  static CTsmApi api;
  return api;
}

}  // namespace admlib
