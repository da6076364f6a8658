#!/bin/sh
# The stack's main job against the simulated chip: builds the native simulator and the Windows
# stack, starts tcmsim and runs the end-to-end programs under wine64 against it — the device
# driver library, the kernel driver's core and the core service out of process.
set -eu
TOP=$(cd "$(dirname "$0")/.." && pwd)
B=${TCM_BUILD:-$TOP/build}
"$TOP/scripts/install-deps.sh"
"$TOP/scripts/build.sh" --configure native win64
"$TOP/scripts/check-deps.sh" "$B"
"$TOP/scripts/build.sh" native win64
rc=0
ctest --test-dir "$B/win64" -L e2e --output-on-failure -V >"$B/main-job.log" 2>&1 || rc=$?
grep -E '^[0-9]+: (\[ |sim-session)|tests passed|FAILED' "$B/main-job.log" || true
exit $rc
