#!/bin/sh
# run_stack_bench.sh [rounds]   what the provider and its C interface add per call and per
# signature (stack_bench.exe, see its header), in a private prefix against a release simulator
# (scripts/wine-bench.sh). Needs: scripts/build.sh win64 bench.
set -eu
TOP=$(cd "$(dirname "$0")/../../.." && pwd)
exec "$TOP/scripts/wine-bench.sh" stack stack_bench.exe "${1:-500}"
