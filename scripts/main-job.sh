#!/bin/sh
# The stack's main job against the simulated chip: builds the native simulator and the Windows
# stack, starts tcmsim and runs the end-to-end programs under wine64 against it, through the
# device driver library and the kernel driver's core.
set -eu
TOP=$(cd "$(dirname "$0")/.." && pwd)
B=${TCM_BUILD:-$TOP/build}
"$TOP/scripts/install-deps.sh"
"$TOP/scripts/build.sh" native win64
ctest --test-dir "$B/win64" -L e2e --output-on-failure -V 2>&1 | grep -E '^[0-9]+: (\[|sim-session)|tests passed|FAILED' || true
ctest --test-dir "$B/win64" -L e2e --output-on-failure >/dev/null
