// The allocator of every buffer and record that crosses a COM boundary: the COM task allocator on
// Windows, the C heap elsewhere. Whatever one side allocates here the other side frees here.
#pragma once

#include <cstddef>

namespace vaultcore {

// A zero-filled block of n bytes (at least one byte is allocated), or null when memory runs out.
void* TaskMemAlloc(size_t n);
// Frees a block from TaskMemAlloc; null is ignored.
void TaskMemFree(void* p);
// Wipes the first n bytes of a block, then frees it.
void TaskMemFreeWiped(void* p, size_t n);

namespace testing {
// Lets the next n allocations succeed and fails every later one until called with -1 (the
// default: never fail). For tests of the clean-up paths only.
void FailTaskMemAfter(int n);
}  // namespace testing

}  // namespace vaultcore
