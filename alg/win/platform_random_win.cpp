// Platform random source for Windows builds: the system's preferred cryptographic generator.
#include <windows.h>
#include <bcrypt.h>

#include <cstdint>

#include "alg/random.h"

bool platform_random_bytes(void* out, size_t n) {
  auto* p = static_cast<uint8_t*>(out);
  while (n > 0) {
    const ULONG chunk = n > 0x10000000u ? 0x10000000u : static_cast<ULONG>(n);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    p += chunk;
    n -= chunk;
  }
  return true;
}
