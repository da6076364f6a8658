// Admlib.dll's entry points: argument checks, one session per call, the management steps, and
// the copies into the caller's records and buffers.
#include "admlib/admlib.h"

#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "admlib/tcm_session.h"
#include "info_field.h"
#include "management.h"

namespace admlib {
namespace {

// The session with the TCM object, enabled and with the owner state `wantOwner` (the codes of
// the checks otherwise).
LONG OpenChecked(TcmSession& session, bool wantOwner) {
  // The enabled state is checked before the owner state, so a disabled chip reports
  // MGI_E_NOT_ENABLED whatever its owner state is.
  if (LONG r = session.Open(true)) return r;
  UINT32 enabled = 0, owned = 0;
  if (LONG r = IsTcmEnabled(session, enabled)) return r;
  if (!enabled) return MGI_E_NOT_ENABLED;
  if (LONG r = IsOwnerInstalled(session, owned)) return r;
  if (wantOwner && !owned) return MGI_E_NOT_OWNED;
  if (!wantOwner && owned) return MGI_E_ALREADY_OWNED;
  return MGI_SUCCESS;
}

using ReadStep = LONG (*)(TcmSession&, InfoTexts&);

// The description: zeroed, then version, manufacturer and model written in that order as the
// queries succeed.
LONG FillInfo(TcmInfo* info, bool withTcmObject, ReadStep version, ReadStep manufacturer) {
  if (!info) return MGI_E_BAD_PARAMETER;
  // The record is zeroed before any session is opened. If the manufacturer step fails, the version
  // stays filled while manufacturer and model stay zero.
  std::memset(info, 0, sizeof *info);
  return Guard([&]() -> LONG {
    TcmSession session;
    // The chipset query opens its session with the TCM object; the TSM query opens it without.
    if (LONG r = session.Open(withTcmObject)) return r;
    InfoTexts texts;
    if (LONG r = version(session, texts)) return r;
    CopyInfoField(info->version, texts.version);
    if (LONG r = manufacturer(session, texts)) return r;
    CopyInfoField(info->manufacturer, texts.manufacturer);
    CopyInfoField(info->model, texts.model);
    return MGI_SUCCESS;
  });
}

// The entry points that take the owner password: checked, converted, and handed to `step` on a
// session whose chip is enabled and has (`wantOwner`) or has not an owner.
LONG WithOwnerPassword(const wchar_t* password, bool wantOwner, LONG (*step)(TcmSession&, const SecretBytes&)) {
  // Empty passwords are refused as well as null ones, before any session is opened.
  if (!password || !*password) return MGI_E_BAD_PARAMETER;
  return Guard([&]() -> LONG {
    TcmSession session;
    if (LONG r = OpenChecked(session, wantOwner)) return r;
    SecretBytes secret;
    if (LONG r = PasswordToAnsi(password, secret)) return r;
    return step(session, secret);
  });
}

}  // namespace
}  // namespace admlib

using namespace admlib;

extern "C" {

LONG WINAPI TCMInitialOwnerPassword(const wchar_t* password) {
  // Taking ownership needs a chip that is enabled and not yet owned.
  return WithOwnerPassword(password, false, &TakeOwnershipWithPassword);
}

LONG WINAPI TCMVerifyOwnerPassword(const wchar_t* password) {
  return WithOwnerPassword(password, true, &CheckOwnerPassword);
}

LONG WINAPI TCMChangeOwnerPassword(const wchar_t* oldPassword, const wchar_t* newPassword) {
  if (!oldPassword || !*oldPassword || !newPassword || !*newPassword) return MGI_E_BAD_PARAMETER;
  return Guard([&]() -> LONG {
    TcmSession session;
    if (LONG r = OpenChecked(session, true)) return r;
    SecretBytes oldSecret, newSecret;
    if (LONG r = PasswordToAnsi(oldPassword, oldSecret)) return r;
    // Both passwords are converted before anything is changed, so a failed conversion leaves the
    // owner secret as it was.
    if (LONG r = PasswordToAnsi(newPassword, newSecret)) return r;
    return ChangeOwnerSecret(session, oldSecret, newSecret);
  });
}

LONG WINAPI TCMIsEnabled(UINT32* enabled) {
  if (!enabled) return MGI_E_BAD_PARAMETER;
  return Guard([&]() -> LONG {
    TcmSession session;
    if (LONG r = session.Open(true)) return r;
    UINT32 value = 0;
    if (LONG r = IsTcmEnabled(session, value)) return r;
    *enabled = value;
    return MGI_SUCCESS;
  });
}

LONG WINAPI TCMIsOwnered(UINT32* owned) {
  if (!owned) return MGI_E_BAD_PARAMETER;
  return Guard([&]() -> LONG {
    TcmSession session;
    if (LONG r = session.Open(true)) return r;
    UINT32 value = 0;
    if (LONG r = IsOwnerInstalled(session, value)) return r;
    *owned = value;
    return MGI_SUCCESS;
  });
}

LONG WINAPI EnableTCM(const wchar_t* password, UINT32 enable) {
  return Guard([&]() -> LONG {
    TcmSession session;
    if (LONG r = session.Open(true)) return r;
    UINT32 owned = 0;
    if (LONG r = IsOwnerInstalled(session, owned)) return r;
    // The password is converted only when an owner is installed. Without an owner, the physical
    // enable is used and the password is not read.
    if (owned) {
      SecretBytes secret;
      if (LONG r = PasswordToAnsi(password, secret)) return r;
      if (LONG r = SetOwnerEnable(session, secret, enable)) return r;
    } else {
      if (LONG r = SetPhysicalEnable(session, enable)) return r;
    }
    UINT32 enabled = 0;
    if (LONG r = IsTcmEnabled(session, enabled)) return r;
    // The state is read back and compared as raw numbers, so enable must use the same values that
    // IsTcmEnabled reports.
    return enabled == enable ? MGI_SUCCESS : MGI_E_STATE_MISMATCH;
  });
}

LONG WINAPI TCMSelfTest(UINT32* length, BYTE* buffer) {
  if (!length || !buffer || *length == 0) return MGI_E_BAD_PARAMETER;
  return Guard([&]() -> LONG {
    std::vector<BYTE> result;
    {
      TcmSession session;
      if (LONG r = session.Open(true)) return r;
      if (LONG r = RunSelfTest(session, result)) return r;
    }
    // When the buffer is too small, the buffer and *length are left untouched.
    if (result.size() > *length) return MGI_E_BUFFER_TOO_SMALL;
    if (!result.empty()) std::memcpy(buffer, result.data(), result.size());
    *length = static_cast<UINT32>(result.size());
    return MGI_SUCCESS;
  });
}

LONG WINAPI TCMUnlock(const wchar_t* password) {
  if (!password || !*password) return MGI_E_BAD_PARAMETER;
  return Guard([&]() -> LONG {
    SecretBytes secret;
    // Unlike the other password exports, the password is converted before the session is opened,
    // and no enabled or owner check is made.
    if (LONG r = PasswordToAnsi(password, secret)) return r;
    TcmSession session;
    if (LONG r = session.Open(true)) return r;
    return ResetLockValue(session, secret);
  });
}

LONG WINAPI TCMGetChipsetInfo(TcmInfo* info) {
  return FillInfo(info, true, &ReadChipsetVersion, &ReadChipsetManufacturer);
}

LONG WINAPI TCMGetTSMInfo(TcmInfo* info) { return FillInfo(info, false, &ReadTsmVersion, &ReadTsmManufacturer); }

// A null pointer succeeds, and any non-null pointer is answered with MGI_E_BAD_PARAMETER.
LONG WINAPI TCMFree(void* memory) { return memory ? MGI_E_BAD_PARAMETER : MGI_SUCCESS; }

}  // extern "C"
