/*
 * Allocates and frees blocks through the COM task allocator on Windows and the C heap elsewhere,
 * zero-filling every new block so records start with null pointers and zero lengths. A shared
 * atomic counter, set only by FailTaskMemAfter, can make allocations fail on demand.
 */
#include "vaultcore/taskmem.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "tcm/bytes.h"

#ifdef _WIN32
#include <objbase.h>
#endif

namespace vaultcore {
namespace {

std::atomic<int> g_allocsLeft{-1};

// The counter holds allocations still allowed: -1 means no limit, 0 refuses. Compare-exchange
// takes one allowance at a time, so concurrent callers never both spend the last one; a failed
// exchange reloads left and retries.
bool allocationAllowed() {
  int left = g_allocsLeft.load();
  while (left >= 0) {
    if (left == 0) return false;
    if (g_allocsLeft.compare_exchange_weak(left, left - 1)) return true;
  }
  return true;
}

}  // namespace

void* TaskMemAlloc(size_t n) {
  if (!allocationAllowed()) return nullptr;
  if (n == 0) n = 1;
#ifdef _WIN32
  void* p = CoTaskMemAlloc(n);
#else
  void* p = std::malloc(n);
#endif
  if (p) std::memset(p, 0, n);
  return p;
}

void TaskMemFree(void* p) {
#ifdef _WIN32
  CoTaskMemFree(p);
#else
  std::free(p);
#endif
}

void TaskMemFreeWiped(void* p, size_t n) {
  if (p && n) tcm::secureWipe(p, n);
  TaskMemFree(p);
}

namespace testing {
void FailTaskMemAfter(int n) { g_allocsLeft.store(n < 0 ? -1 : n); }
}  // namespace testing

}  // namespace vaultcore
