// Admlib.dll loaded at run time by its file name, with its exports looked up by their
// undecorated names, as the broker binds them.
#pragma once

#include <windows.h>

#include "admlib/admlib.h"

namespace admlibtest {

// Holds one loaded Admlib.dll and its eleven entry points for a test. Each pointer stays null when
// the library or that one export cannot be found, and Complete reports whether anything is
// missing.
struct AdmlibExports {
  HMODULE module = nullptr;
  // The types come from decltype of the admlib.h declarations, so each call through these members
  // uses the header's signature.
  decltype(&TCMInitialOwnerPassword) initialOwnerPassword = nullptr;
  decltype(&TCMVerifyOwnerPassword) verifyOwnerPassword = nullptr;
  decltype(&TCMChangeOwnerPassword) changeOwnerPassword = nullptr;
  decltype(&TCMIsEnabled) isEnabled = nullptr;
  decltype(&TCMIsOwnered) isOwnered = nullptr;
  decltype(&EnableTCM) enable = nullptr;
  decltype(&TCMSelfTest) selfTest = nullptr;
  decltype(&TCMUnlock) unlock = nullptr;
  decltype(&TCMGetChipsetInfo) chipsetInfo = nullptr;
  decltype(&TCMGetTSMInfo) tsmInfo = nullptr;
  decltype(&TCMFree) free = nullptr;

  // LoadLibraryW gets a bare file name, so the process's standard search order applies. If the
  // load fails, every member stays null.
  AdmlibExports() {
    module = LoadLibraryW(L"Admlib.dll");
    if (!module) return;
    Bind(initialOwnerPassword, "TCMInitialOwnerPassword");
    Bind(verifyOwnerPassword, "TCMVerifyOwnerPassword");
    Bind(changeOwnerPassword, "TCMChangeOwnerPassword");
    Bind(isEnabled, "TCMIsEnabled");
    Bind(isOwnered, "TCMIsOwnered");
    Bind(enable, "EnableTCM");
    Bind(selfTest, "TCMSelfTest");
    Bind(unlock, "TCMUnlock");
    Bind(chipsetInfo, "TCMGetChipsetInfo");
    Bind(tsmInfo, "TCMGetTSMInfo");
    Bind(free, "TCMFree");
  }
  // Copying is deleted because two copies would each call FreeLibrary on the same module.
  ~AdmlibExports() {
    if (module) FreeLibrary(module);
  }
  AdmlibExports(const AdmlibExports&) = delete;
  AdmlibExports& operator=(const AdmlibExports&) = delete;

  // True only when the library and all eleven exports were bound.
  bool Complete() const {
    return module && initialOwnerPassword && verifyOwnerPassword && changeOwnerPassword && isEnabled && isOwnered &&
           enable && selfTest && unlock && chipsetInfo && tsmInfo && free;
  }

 private:
  template <typename F>
  void Bind(F& f, const char* name) {
    // GetProcAddress returns a FARPROC, which is cast through void* to the slot's own function
    // type. A name that is not found leaves the slot null.
    f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
  }
};

}  // namespace admlibtest
