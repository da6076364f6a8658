// The length of a TCM structure at the front of an answer's results, read from its own length
// fields by the serialiser. Kept apart from the type-library records, which the serialiser's own
// records would collide with on Windows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vaultcore {

enum class Structure : int {  // the serialiser's structure codes
  Key = 1,
  CertifyInfo = 2,
  PcrComposite = 3,
  StoredData = 10,
  PcrInfo = 14,
};

// False when the structure does not lie within the n bytes at p.
bool MeasureStructure(Structure type, const uint8_t* p, size_t n, uint32_t& size);

}  // namespace vaultcore
