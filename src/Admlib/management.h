// The chip work of the management entry points, each step over an open session with the TCM
// object. Every step returns 0, the first failing Tspi result, or a negative code of
// mgi_codes.h, and releases what it made and flushes the secrets it set on every path.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "admlib/tcm_session.h"

namespace admlib {

// Owner secret := password; storage master key object with a 32-zero-byte secret; the public
// endorsement key read with a fixed anti-replay value; TakeOwnership.
LONG TakeOwnershipWithPassword(TcmSession& session, const SecretBytes& password);
// Owner secret := password; the owner-authorised read of the public endorsement key answers 0
// exactly when the password is the owner's.
LONG CheckOwnerPassword(TcmSession& session, const SecretBytes& password);
// Owner secret := old; a new usage policy with the new secret; ChangeAuth of the TCM object.
LONG ChangeOwnerSecret(TcmSession& session, const SecretBytes& oldPassword, const SecretBytes& newPassword);
// Without owner: PhysicalEnable and PhysicalSetDeactivated(FALSE), or PhysicalDisable.
LONG SetPhysicalEnable(TcmSession& session, UINT32 enable);
// With owner: OwnerSetDisable(FALSE) then the physical enable and activation for enable 1;
// OwnerSetDisable(TRUE) otherwise.
LONG SetOwnerEnable(TcmSession& session, const SecretBytes& password, UINT32 enable);
// SelfTestFull, then the test result bytes.
LONG RunSelfTest(TcmSession& session, std::vector<BYTE>& result);
// Owner secret := password; ResetLockValue.
LONG ResetLockValue(TcmSession& session, const SecretBytes& password);

// The description fields (UTF-16, without terminator) of the chip and of the stack. The version
// is written to `version` before the manufacturer is asked for, so that a failure of the second
// query leaves the first field filled.
struct InfoTexts {
  std::wstring manufacturer, model, version;
};
LONG ReadChipsetVersion(TcmSession& session, InfoTexts& texts);
LONG ReadChipsetManufacturer(TcmSession& session, InfoTexts& texts);
LONG ReadTsmVersion(TcmSession& session, InfoTexts& texts);
LONG ReadTsmManufacturer(TcmSession& session, InfoTexts& texts);

}  // namespace admlib
