// Result codes of the management and backup libraries. Their entry points return 0 on success,
// a Tspi result unchanged (provider 0x3000 + n, core service 0x2000 + n, chip codes), or one of
// these negative codes of their own.
#pragma once

#include <windows.h>

namespace admlib {

constexpr LONG MGI_SUCCESS = 0;
constexpr LONG MGI_E_NO_ENTRY = -1;             // Provcall.dll or one of its functions is missing
constexpr LONG MGI_E_NOT_ENABLED = -100;        // the chip is disabled or deactivated
constexpr LONG MGI_E_ALREADY_OWNED = -101;      // an owner is installed (taking ownership)
constexpr LONG MGI_E_NOT_OWNED = -102;          // no owner is installed
constexpr LONG MGI_E_BAD_PARAMETER = -103;      // missing or empty argument, conversion or allocation failure
constexpr LONG MGI_E_BUFFER_TOO_SMALL = -104;   // the caller's buffer cannot hold the result; nothing copied
constexpr LONG MGI_E_STATE_MISMATCH = -105;     // after enabling or disabling, the chip is not in the asked state
constexpr LONG MGI_E_BAD_ANSWER = -106;         // an answer of the stack is shorter than the record it must hold

}  // namespace admlib
