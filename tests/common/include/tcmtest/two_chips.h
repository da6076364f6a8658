// Tests that move keys between the two simulated chips of a test group's fixture (the main one
// and TCM_SIM_DIR/second): the device driver library of this process and of the next core service
// started is pointed at one or the other (HKLM\SOFTWARE\KOLVA\TSM\TCS "SimulatorEndpoint") while
// no core service runs. The including test compiles the core service tests' chip_admin.cpp and
// links Chiplink and comkit.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "chip_admin.h"
#include "comkit/reg_key.h"
#include "tcm/tcm_types.h"
#include "tcm/tddl.h"
#include "tcmtest/core_service.h"
#include "tcmtest/sim_control.h"

namespace tcmtest {

// Points the device driver library at the simulator listening on `dataPort`.
inline bool PointChiplinkAt(unsigned dataPort) {
  comkit::RegKey k;
  return k.Create(HKEY_LOCAL_MACHINE, L"SOFTWARE\\KOLVA\\TSM\\TCS") == ERROR_SUCCESS &&
         k.SetString(L"SimulatorEndpoint", L"127.0.0.1:" + std::to_wstring(dataPort)) == ERROR_SUCCESS;
}

// Points this process and the next core service at a chip, freshly powered and started; false
// when a core service still runs (it would keep talking to the other chip) or the chip does not
// start. This process's device driver library stays open on the chip.
inline bool UseChip(SimControl& which) {
  EndIdleCoreService(15);
  if (!ProcessesNamed(L"Vaultcore.exe").empty()) return false;
  Tddli_Close();
  if (!which.powerCycle() || !PointChiplinkAt(which.dataPort()) || Tddli_Open() != 0) return false;
  vctest::ChipAdmin chip;
  const uint32_t started = chip.Startup();
  return started == 0 || started == tcm::TCM_INVALID_POSTINIT;
}

}  // namespace tcmtest
