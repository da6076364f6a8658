// Vaultcore.exe: the core service, as a Windows service or a COM local server.
#include <windows.h>

#include "vaultcore/vaultcore_module.h"

int wmain() {
  static vaultcore::CVaultcoreModule module;
  return module.Main(GetCommandLineW());
}
