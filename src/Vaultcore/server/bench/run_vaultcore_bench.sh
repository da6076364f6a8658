#!/bin/sh
# run_vaultcore_bench.sh [rounds]   one run of the end-to-end chip command benchmark
# Starts a release build of the simulator (never the sanitizer build of the test run) and a
# private Wine prefix of its own, measures the native floor with vaultcore_direct_bench, then
# runs vaultcore_bench.exe, which prints every row and Vaultcore's own share. Needs:
#   scripts/build.sh win64 bench      (vaultcore_bench.exe and the stack; the bench
#                                      configuration's tcmsim and vaultcore_direct_bench)
# TCM_BUILD names the build folder (default ./build), as for scripts/build.sh.
set -eu
TOP=$(cd "$(dirname "$0")/../../../.." && pwd)
B=${TCM_BUILD:-$TOP/build}
ROUNDS=${1:-2000}
SIM=$B/bench/bin/tcmsim
DIRECT=$B/bench/bin/vaultcore_direct_bench
BIN=$B/win64/bin
for f in "$SIM" "$DIRECT" "$BIN/vaultcore_bench.exe"; do
  [ -x "$f" ] || [ -f "$f" ] || { echo "run_vaultcore_bench: $f is missing (see the header)" >&2; exit 2; }
done
W=$B/vaultcore-bench
P=$W/prefix
D=$W/sim
mkdir -p "$W"
finish() {
  "$TOP/scripts/sim-session.sh" stop "$D" "$P" >/dev/null 2>&1 || true
  "$TOP/scripts/wine-session.sh" stop "$P" >/dev/null 2>&1 || true
}
trap finish EXIT
"$TOP/scripts/wine-session.sh" stop "$P" >/dev/null 2>&1 || true
"$TOP/scripts/wine-session.sh" start "$P" >&2
"$TOP/scripts/sim-session.sh" start "$D" "$SIM" "$P" >&2
read -r data control < "$D/ports"
: "$control"
set -- $("$DIRECT" "$data" "$ROUNDS")
[ "${1:-}" = native-direct ] || { echo "run_vaultcore_bench: the native measurement failed" >&2; exit 1; }
export WINEPREFIX="$P" WINEARCH=win64 WINEDEBUG="${WINEDEBUG:--all}" WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINELOADER=/usr/lib/wine/wine64 WINESERVER=/usr/lib/wine/wineserver64
unset DISPLAY WAYLAND_DISPLAY
cd "$BIN"
TCM_SIM_DIR="Z:$D" /usr/lib/wine/wine64 ./vaultcore_bench.exe "$ROUNDS" "$2" "$3"
