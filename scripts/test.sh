#!/bin/sh
# Install what is missing, build every configuration and run every test (native, sanitizers,
# fuzz smoke runs, Windows tests under wine64) in one ctest; the benchmark configuration is
# built (not run) so it keeps compiling. Exits non-zero on any failure.
set -eu
TOP=$(cd "$(dirname "$0")/.." && pwd)
B=${TCM_BUILD:-$TOP/build}
t0=$(date +%s)
step() { echo "== $1: $(( $(date +%s) - $2 )) s"; }

s=$(date +%s); "$TOP/scripts/install-deps.sh"; step "dependencies" "$s"
s=$(date +%s); mkdir -p "$B"
# The Windows tests' template prefix depends only on the installed Wine: it is made (when missing
# or out of date) while the build runs instead of holding up the first Windows test.
"$TOP/scripts/wine-session.sh" template "$B/win64/wine/template" >"$B/wine-template.log" 2>&1 &
template=$!
"$TOP/scripts/build.sh" --configure native fuzz win64 win32 bench
"$TOP/scripts/check-deps.sh" "$B"
"$TOP/scripts/build.sh" native fuzz win64 win32 bench
wait "$template" || { cat "$B/wine-template.log"; echo "test.sh: making the Wine template prefix failed"; exit 1; }
step "build" "$s"
s=$(date +%s)
rc=0
ctest --test-dir "$B" -j "${TCM_TEST_JOBS:-$(nproc)}" --output-on-failure --timeout 900 >"$B/ctest.log" 2>&1 || rc=$?
grep -E '^(The following tests FAILED|[[:space:]]+[0-9]+ - )' "$B/ctest.log" || true
tail -n 60 "$B/ctest.log" | sed -n '/tests passed/,$p'
step "tests" "$s"
echo "== total: $(( $(date +%s) - t0 )) s"
[ $rc = 0 ] || { echo "test.sh: tests failed (full log: $B/ctest.log)"; tail -n 200 "$B/ctest.log"; }
exit $rc
