#!/bin/sh
# The stack's main job against the simulated chips, as a user of it does it: builds the stack,
# starts two simulated chips and a private Wine prefix made afresh, then user_job.exe registers
# the components (the core service, the proxies, the provider, regsvr32 Cryptmod.dll), takes
# ownership of chip A through the management library, creates a key container through CryptoAPI,
# generates an SM2 signature key in the chip, signs a file's SM3 hash and backs the container up
# with the backup library; then takes ownership of chip B, restores the container there and
# signs the file again. Each step prints its time and the chip commands it cost. OpenSSL then
# verifies both signatures natively with the public key exported on chip A. Any failing step
# fails the job.
set -eu
TOP=$(cd "$(dirname "$0")/.." && pwd)
B=${TCM_BUILD:-$TOP/build}
"$TOP/scripts/install-deps.sh"
"$TOP/scripts/build.sh" --configure native win64
"$TOP/scripts/check-deps.sh" "$B"
"$TOP/scripts/build.sh" native win64
W=$B/main-job
P=$W/prefix
D=$W/sim
mkdir -p "$W"
finish() {
  "$TOP/scripts/sim-session.sh" stop "$D" >/dev/null 2>&1 || true
  "$TOP/scripts/wine-session.sh" stop "$P" >/dev/null 2>&1 || true
}
trap finish EXIT
started=$(date +%s)
"$TOP/scripts/wine-session.sh" stop "$P" >/dev/null 2>&1 || true
"$TOP/scripts/sim-session.sh" start "$D" "$B/native/bin/tcmsim"
"$TOP/scripts/wine-session.sh" template "$W/template" >/dev/null
"$TOP/scripts/wine-session.sh" start "$P" "$W/template" "$D" >/dev/null
file=$W/document.txt
printf 'A document signed by a key that never leaves the chip.\n' >"$file"
rm -f "$file.pub" "$file.sig" "$file.sig-b" "$file.backup"
(
  . "$TOP/scripts/wine-env.sh"
  export WINEPREFIX="$P"
  cd "$B/win64/bin"
  TCM_SIM_DIR="Z:$D" /usr/lib/wine/wine64 ./user_job.exe "Z:$file"
)
printf 'chip A: '
"$B/native/bin/sm2_verify" "$file.pub" "$file.sig" "$file" digest
printf 'chip B, restored key: '
"$B/native/bin/sm2_verify" "$file.pub" "$file.sig-b" "$file" digest
echo "main job done in $(( $(date +%s) - started )) s"
