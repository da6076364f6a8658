#!/bin/sh
# run_keyslot_rounds.sh [rounds] [quick|idle]   the key-slot measurement: that many CryptoAPI
# rounds (default 1000), each a client process of its own (a container made anew with a key pair,
# another opened and signed with), the core service ending after each, the chip's loaded keys
# counted after every round and compared with the count before the first. "quick" (the default)
# asks each round's idle core service to end at once, as the tests do for a fresh server; "idle"
# waits for its own idle end (about 6 s a round more). It is the rounds test of
# vaultcore_keyslots_e2e_test, run in a private prefix (scripts/wine-bench.sh); it prints the count
# every 50 rounds and stops at the first round that changes it. Needs: scripts/build.sh win64 bench.
set -eu
TOP=$(cd "$(dirname "$0")/../../../.." && pwd)
export TCM_KEYSLOT_ROUNDS="${1:-1000}"
if [ "${2:-quick}" = quick ]; then export TCM_KEYSLOT_QUICK_END=1; fi
exec "$TOP/scripts/wine-bench.sh" keyslots vaultcore_keyslots_e2e_test.exe --gtest_filter='*Rounds*'
