#!/bin/sh
# run_vaultcore_bench.sh [rounds]   one run of the end-to-end chip command benchmark
# Measures the native floor with vaultcore_direct_bench against a release simulator, then runs
# vaultcore_bench.exe in a private prefix, which prints every row and Vaultcore's own share
# (scripts/wine-bench.sh). Needs: scripts/build.sh win64 bench.
set -eu
TOP=$(cd "$(dirname "$0")/../../../.." && pwd)
B=${TCM_BUILD:-$TOP/build}
WINE_BENCH_NATIVE=$B/bench/bin/vaultcore_direct_bench exec "$TOP/scripts/wine-bench.sh" vaultcore vaultcore_bench.exe "${1:-2000}"
