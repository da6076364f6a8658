// The two forms of the SHA-1 compression function: the portable one, and on x86 processors that
// have them, the SHA instructions (chosen at run time by sha1_compress). Both give the same
// result; the tests compare them.
#pragma once

#include <cstdint>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define SHA1_HAS_EXTENSIONS_PATH 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define SHA1_HAS_EXTENSIONS_PATH 0
#endif

void sha1_compress_portable(uint32_t h[5], const uint8_t block[64]);
// Whether this processor has the SHA instructions (and the SSSE3 and SSE4.1 ones they go with).
bool sha1_has_extensions();
#if SHA1_HAS_EXTENSIONS_PATH
// Only where sha1_has_extensions().
void sha1_compress_extensions(uint32_t h[5], const uint8_t block[64]);
#endif
