#!/bin/sh
# wine-bench.sh NAME PROGRAM.exe [ARGS...]   one run of a Windows benchmark program
# Starts a release build of the simulator (never the sanitizer build of the test run) and a
# private Wine prefix (BUILD/NAME-bench), then runs PROGRAM.exe from the win64 build's bin folder
# with TCM_SIM_DIR set. With WINE_BENCH_NATIVE set to a native program, that program runs first
# with the simulator's data port and the first ARG (the rounds); it must print "native-direct"
# and its figures, which are appended to ARGS. Needs `scripts/build.sh win64 bench`.
# TCM_BUILD names the build folder (default ./build), as for scripts/build.sh.
set -eu
TOP=$(cd "$(dirname "$0")/.." && pwd)
B=${TCM_BUILD:-$TOP/build}
NAME=${1:?usage}
EXE=${2:?usage}
shift 2
SIM=$B/bench/bin/tcmsim
BIN=$B/win64/bin
for f in "$SIM" "$BIN/$EXE" ${WINE_BENCH_NATIVE:-}; do
  [ -f "$f" ] || { echo "wine-bench: $f is missing (build win64 and bench)" >&2; exit 2; }
done
W=$B/$NAME-bench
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
if [ -n "${WINE_BENCH_NATIVE:-}" ]; then
  read -r data control < "$D/ports"
  : "$control"
  native=$("$WINE_BENCH_NATIVE" "$data" "${1:-}")
  case $native in native-direct*) ;; *) echo "wine-bench: the native measurement failed" >&2; exit 1 ;; esac
  set -- "$@" ${native#native-direct}
fi
. "$TOP/scripts/wine-env.sh"
export WINEPREFIX="$P"
cd "$BIN"
TCM_SIM_DIR="Z:$D" /usr/lib/wine/wine64 "./$EXE" "$@"
