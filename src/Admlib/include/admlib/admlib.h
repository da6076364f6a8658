// Admlib.dll: the management entry points for installation and administration tools. Each opens
// its own Tspi context for the call and closes it before returning; the Tspi functions are found
// in Provcall.dll by name at the first call (admlib/tsm_api.h), so the library loads and answers
// -1 where the stack is missing.
//
// Results: 0; the first failing Tspi result unchanged (the provider's 0x3000 codes, the core
// service's 0x2000 codes, the chip's codes); or a negative code of admlib/mgi_codes.h.
// Passwords are zero-terminated UTF-16; the chip sees the SM3 digest of their ANSI-code-page
// bytes (the provider hashes them).
#pragma once

#include <windows.h>

#ifdef __cplusplus
extern "C" {
#endif

// The chip's or the stack's description: three UTF-16 fields of 30 code units (manufacturer at
// byte 0, model at byte 60, version at byte 120), each ending with at least one zero unit.
typedef struct TcmInfo {
  wchar_t manufacturer[30];
  wchar_t model[30];
  wchar_t version[30];
} TcmInfo;

// Takes ownership with `password` as the owner secret (the storage master key's secret is 32
// zero bytes). -103 for a null or empty password, -100 on a disabled or deactivated chip, -101
// when an owner is installed.
LONG WINAPI TCMInitialOwnerPassword(const wchar_t* password);
// 0 when `password` is the owner's; otherwise the chip's or provider's authorisation failure;
// -103, -100, -102 (no owner).
LONG WINAPI TCMVerifyOwnerPassword(const wchar_t* password);
// Replaces the owner secret; -103, -100, -102, or the authorisation failure of a wrong old one.
LONG WINAPI TCMChangeOwnerPassword(const wchar_t* oldPassword, const wchar_t* newPassword);
// Writes 1 when the chip is enabled and activated (none of the disable, permanent and temporary
// deactivation flags set), else 0.
LONG WINAPI TCMIsEnabled(UINT32* enabled);
// Writes 1 when an owner is installed, else 0.
LONG WINAPI TCMIsOwnered(UINT32* owned);
// enable 1: enables and activates the chip; any other value disables it. With an owner the
// owner's password is needed (-103 without one) and the owner's disable flag is set to match;
// without an owner the password is not used and the physical commands are sent. 0 when the chip
// ends in the asked state (enabled exactly when enable is 1), else -105.
LONG WINAPI EnableTCM(const wchar_t* password, UINT32 enable);
// Runs the chip's full self test and copies its result bytes into `buffer`. `*length` is the
// buffer's capacity on entry (0: -103) and the number of bytes written on success; a result
// longer than the capacity gives -104 with nothing copied and `*length` unchanged.
LONG WINAPI TCMSelfTest(UINT32* length, BYTE* buffer);
// Resets the chip's dictionary-attack lock with the owner's authorisation.
LONG WINAPI TCMUnlock(const wchar_t* password);
// The chip's manufacturer, model and firmware version. The record is zeroed first; fields
// written before a failure stay written. A manufacturer text too long for its field is cut to
// 29 code units (never between the two halves of a surrogate pair).
LONG WINAPI TCMGetChipsetInfo(TcmInfo* info);
// The software stack's manufacturer, model and version, as TCMGetChipsetInfo.
LONG WINAPI TCMGetTSMInfo(TcmInfo* info);
// The release function the broker binds with the others. No entry point of this library hands
// out memory, so there is nothing it could be given to free: null gives 0, any other pointer
// -103 (refused, never freed).
LONG WINAPI TCMFree(void* memory);

#ifdef __cplusplus
}
#endif
