// Test double of the management copy (installed as "Admlibs.dll" beside the tests' copy of the
// broker only): results derived from the arguments (double_contract.h); the two flags come from
// registry values the test sets.
#include <windows.h>

#include <cstring>
#include <string>

#include "bridgesvc/entry_points.h"
#include "double_contract.h"

namespace {

// A value that is missing or cannot be read as a REG_DWORD is reported as 0. The call returns 0 in
// every case except a null output pointer.
LONG ReadFlag(const wchar_t* name, UINT32* out) {
  if (!out) return -103;
  DWORD value = 0, size = sizeof value;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, doubles::kStateKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != 0)
    value = 0;
  *out = value;
  return 0;
}

// Copying stops at the text's terminator. The callers zero the whole structure first, so a shorter
// text ends up terminated by those zeros.
void Field(wchar_t* field, const wchar_t* text) {
  // Copies up to the field's 30 code units; a text of 30 leaves no terminator.
  for (int i = 0; i < bridgesvc::TcmInfo::kFieldChars && text[i]; ++i) field[i] = text[i];
}

}  // namespace

extern "C" {

// Each password entry point passes its own salt, so the same wrong text gives a different code
// from each call. L"ok" returns 0 from all of them.
LONG WINAPI TCMInitialOwnerPassword(const wchar_t* password) {
  return doubles::PasswordCode(password, doubles::kSaltInitial);
}
LONG WINAPI TCMVerifyOwnerPassword(const wchar_t* password) {
  return doubles::PasswordCode(password, doubles::kSaltVerify);
}
LONG WINAPI TCMUnlock(const wchar_t* password) { return doubles::PasswordCode(password, doubles::kSaltUnlock); }
LONG WINAPI TCMIsEnabled(UINT32* enabled) { return ReadFlag(L"Enabled", enabled); }
LONG WINAPI TCMIsOwnered(UINT32* owned) { return ReadFlag(L"Owned", owned); }
// With a null password, enable 1 succeeds and any other value returns -105.
LONG WINAPI EnableTCM(const wchar_t* password, UINT32 enable) {
  if (!password) return enable == 1 ? 0 : -105;
  // The salt is 0x100 plus enable, so enable 0 hashes with 0x100 and enable 1 with 0x101.
  return doubles::PasswordCode(password, doubles::kSaltEnable + enable);
}
LONG WINAPI TCMChangeOwnerPassword(const wchar_t* oldPassword, const wchar_t* newPassword) {
  if (!oldPassword || !newPassword) return -103;
  // When the old password is "ok", the result depends only on the new one. Otherwise the code is
  // derived from "old|new"; for example, L"a" and L"b" hash L"a|b".
  std::wstring both = std::wstring(oldPassword) + L"|" + newPassword;
  if (!std::wcscmp(oldPassword, L"ok")) return doubles::PasswordCode(newPassword, doubles::kSaltChange);
  return doubles::PasswordCode(both.c_str(), doubles::kSaltChange);
}
LONG WINAPI TCMSelfTest(UINT32* length, BYTE* buffer) {
  if (!length || !buffer) return -103;
  // Always writes 20 bytes, 0xA0 through 0xB3. The incoming *length is not read; it is only set
  // afterwards.
  for (UINT32 i = 0; i < doubles::kSelfTestLength; ++i) buffer[i] = doubles::SelfTestByte(i);
  *length = doubles::kSelfTestLength;
  return 0;
}
LONG WINAPI TCMGetChipsetInfo(bridgesvc::TcmInfo* info) {
  if (!info) return -103;
  // Zeroing first terminates the shorter texts. The 30-unit chip manufacturer fills its field and
  // is left without a terminator.
  std::memset(info, 0, sizeof *info);
  Field(info->manufacturer, doubles::kChipManufacturer);
  Field(info->model, doubles::kChipModel);
  Field(info->version, doubles::kChipVersion);
  return 0;
}
LONG WINAPI TCMGetTSMInfo(bridgesvc::TcmInfo* info) {
  if (!info) return -103;
  std::memset(info, 0, sizeof *info);
  Field(info->manufacturer, doubles::kTsmManufacturer);
  Field(info->model, doubles::kTsmModel);
  Field(info->version, doubles::kTsmVersion);
  return 0;
}
// Does nothing and succeeds; no entry point in this file hands out memory.
LONG WINAPI TCMFree(void* memory) {
  (void)memory;
  return 0;
}

}  // extern "C"
