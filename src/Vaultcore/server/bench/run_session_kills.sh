#!/bin/sh
# run_session_kills.sh [killed clients] [killed core services]   the session measurement: three
# CryptoAPI clients sign in loops while that many more clients (default 30) are killed in the
# middle of their signing loops, then the core service is killed that many times (default 7) while
# the three sign on; when they have stopped and the last core service has ended by itself, the
# chip's loaded keys and open sessions must be those of before. It is the kill test of
# vaultcore_keyslots_e2e_test, run in a private prefix (scripts/wine-bench.sh); it prints the open
# sessions as it goes. Needs: scripts/build.sh win64 bench.
set -eu
TOP=$(cd "$(dirname "$0")/../../../.." && pwd)
export TCM_SESSION_KILLED_CLIENTS="${1:-30}"
export TCM_SESSION_KILLED_SERVICES="${2:-7}"
export TCM_KEYSLOT_QUICK_END=1
exec "$TOP/scripts/wine-bench.sh" sessions vaultcore_keyslots_e2e_test.exe --gtest_filter='*KilledClients*'
