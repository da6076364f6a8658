// The generator behind GetRandom makes whole 20-byte blocks: a request of n bytes is covered by
// the blocks of the next multiple of 20.
#pragma once

#include <limits>

namespace provhub {

// m := n rounded up to a multiple of `block`; false when that multiple does not fit the size type
// (a request just below the type's top would otherwise wrap to a tiny buffer on 32-bit builds).
template <class Size>
bool CoveringBlocks(Size n, Size block, Size& m) {
  const Size extra = static_cast<Size>((block - n % block) % block);
  if (n > std::numeric_limits<Size>::max() - extra) return false;
  m = static_cast<Size>(n + extra);
  return true;
}

}  // namespace provhub
