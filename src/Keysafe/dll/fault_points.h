// Named points on a restore's way where the tests' build of the library (KeysafeFaults.dll) lets
// a test make the step fail, throw, or change the registrations as another process would, so that
// every path that must undo a restore can be reached. The shipped Keysafe.dll has no such points:
// there AtFaultPoint is nothing.
#pragma once

#include <windows.h>

namespace keysafe {

// The points, in the order a container restore passes them.
constexpr char kFaultRootRegistered[] = "root registered";        // after the new root key's registration
constexpr char kFaultKeyRegistered[] = "key registered";          // after each restored key's registration
constexpr char kFaultKeysRegistered[] = "keys registered";        // all of the restore's registrations made
constexpr char kFaultContainerPartWritten[] = "container part written";  // inside a container's rewrite
constexpr char kFaultContainerRewritten[] = "container rewritten";  // every part written, before the switch
constexpr char kFaultContainerWritten[] = "container written";    // the restored container written
constexpr char kFaultUndo[] = "undo";                             // before each step that undoes a restore

#ifdef KEYSAFE_FAULT_POINTS
// The test's hook: 0 goes on, kFaultThrow throws, anything else is the step's failure code.
using FaultHook = LONG(WINAPI*)(const char* point, void* context);
constexpr LONG kFaultThrow = 0x7FFFFFFF;
LONG AtFaultPoint(const char* point);
#else
inline LONG AtFaultPoint(const char*) { return 0; }
#endif

}  // namespace keysafe
