// A registered key as the serialiser's key information record (the core service's records, not
// the type libraries' records of the same names).
#pragma once

#include <cstdint>

#include "vaultcore/keyreg.h"
#include "vaultcore/records.h"

namespace vaultcore {

// `rgbVendorData` is a new task-memory buffer (one byte longer than the data, zero-filled; null
// when there is no vendor data) that the caller frees with TaskMemFree. TCS_E_INTERNAL_ERROR when
// the key blob does not parse; TCS_E_OUTOFMEMORY.
uint32_t ToKeyInfo(const RegisteredKey& key, tdTSM_KM_KEYINFO& out);

}  // namespace vaultcore
