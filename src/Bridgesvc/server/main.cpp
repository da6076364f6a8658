// Bridgesvc.exe: the broker, as a Windows service or a COM local server.
#include <windows.h>

#include "bridgesvc/bridgesvc_module.h"

int wmain() {
  static bridgesvc::CBridgesvcModule module;
  return module.Main(GetCommandLineW());
}
