// The tests' build of the library only (KeysafeFaults.dll): the hook that its fault points call.
#include "fault_points.h"

#include <stdexcept>

namespace keysafe {
namespace {

FaultHook hook = nullptr;
void* hookContext = nullptr;

}  // namespace

LONG AtFaultPoint(const char* point) {
  if (!hook) return 0;
  const LONG r = hook(point, hookContext);
  if (r == kFaultThrow) throw std::runtime_error(point);
  return r;
}

}  // namespace keysafe

// Sets (or, with a null hook, clears) the hook every fault point calls.
extern "C" void WINAPI KeysafeSetFaultHook(keysafe::FaultHook hook, void* context) {
  keysafe::hook = hook;
  keysafe::hookContext = context;
}
