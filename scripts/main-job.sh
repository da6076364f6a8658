#!/bin/sh
# The stack's main job against the simulated chip. Until the simulator and the stack exist this
# builds what is there and runs its Windows harness under wine64.
set -eu
TOP=$(cd "$(dirname "$0")/.." && pwd)
B=${TCM_BUILD:-$TOP/build}
"$TOP/scripts/install-deps.sh"
"$TOP/scripts/build.sh" native win64
ctest --test-dir "$B/win64" --output-on-failure
