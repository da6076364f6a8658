// The stack as the management library's Wine tests run it: the core service and the provider
// registered from the build's program folder (which may be the test's parent folder), and a
// fresh simulated chip, started, with an endorsement key and no owner.
#pragma once

#include <windows.h>

#include <string>

#include "chip_admin.h"
#include "tcm/ordinals.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"
#include "tcmtest/win_process.h"

namespace admlibtest {

// Registration of the core service (program and proxy/stub) and of the provider from `bin`.
inline bool RegisterStack(const std::wstring& bin) {
  return tcmtest::RunAndWait(L"\"" + bin + L"Vaultcore.exe\" /RegServer") == 0 &&
         tcmtest::CallDllEntry(bin + L"Vaultcoreps.dll", "DllRegisterServer") == S_OK &&
         tcmtest::CallDllEntry(bin + L"Provhub.dll", "DllRegisterServer") == S_OK;
}

inline bool UnregisterStack(const std::wstring& bin) {
  const bool provider = tcmtest::CallDllEntry(bin + L"Provhub.dll", "DllUnregisterServer") == S_OK;
  tcmtest::EndIdleCoreService(15);
  const bool proxy = tcmtest::CallDllEntry(bin + L"Vaultcoreps.dll", "DllUnregisterServer") == S_OK;
  return tcmtest::RunAndWait(L"\"" + bin + L"Vaultcore.exe\" /UnregServer") == 0 && proxy && provider;
}

// A fresh chip: reset by the simulator, started, with an endorsement key; enabled, activated
// and without owner. Empty on success, else what failed.
inline std::string FreshChip(tcmtest::SimControl& sim, vctest::ChipAdmin& chip) {
  if (!sim.reset()) return "simulator reset";
  if (Tddli_Open() != 0) return "Tddli_Open";
  std::string failure;
  const uint32_t started = chip.Startup();
  if (started != 0 && started != tcm::TCM_INVALID_POSTINIT) failure = "TCM_Startup " + std::to_string(started);
  // The endorsement key (SM2, as the chip's own tests make it), with a 32-byte anti-replay value.
  const vctest::ChipAnswer ek =
      chip.Call(tcm::TCM_ORD_CreateEndorsementKeyPair,
                vctest::Join({vctest::Bytes(32, 7), vctest::Be32(11), vctest::Be16(6), vctest::Be16(1),
                              vctest::Be32(4), vctest::Be32(256)}));
  if (failure.empty() && ek.rc != 0) failure = "CreateEndorsementKeyPair " + std::to_string(ek.rc);
  Tddli_Close();
  return failure;
}

// Sends one chip command without session through the device driver library (the test's own
// road to the chip, not the stack's); its return code.
inline uint32_t ChipCommand(vctest::ChipAdmin& chip, uint32_t ordinal, const vctest::Bytes& params = {}) {
  if (Tddli_Open() != 0) return 0xFFFFFFFF;
  const uint32_t rc = chip.Call(ordinal, params).rc;
  Tddli_Close();
  return rc;
}

}  // namespace admlibtest
