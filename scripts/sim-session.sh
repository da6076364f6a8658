#!/bin/sh
# sim-session.sh start DIR TCMSIM [WINEPREFIX]   start the simulator for the Windows tests
# sim-session.sh stop DIR [WINEPREFIX]           stop it
# start: runs tcmsim on free loopback ports with a fresh state file in DIR, records the ports in
#        DIR/ports (data control) and, given a prefix with a running wineserver, points the
#        prefix's device driver library at it (HKLM\SOFTWARE\KOLVA\TSM\TCS "SimulatorEndpoint";
#        the test groups' prefixes get it from wine-session.sh instead, before their wineserver
#        starts). A second chip with a state of its own runs beside it (DIR/second/ports) for
#        tests that move keys between two chips; nothing points at it until a test does.
set -eu
cmd=${1:?usage}
D=${2:?usage}
. "$(dirname "$0")/wine-env.sh"
KEY='HKLM\SOFTWARE\KOLVA\TSM\TCS'

stop_sim() {
  for d in "$D" "$D/second"; do
    if [ -f "$d/pid" ]; then
      kill "$(cat "$d/pid")" 2>/dev/null || true
      rm -f "$d/pid"
    fi
  done
}

# launch DIR: a simulator on fresh state in DIR, not waited for
launch() {
  mkdir -p "$1"
  "$SIM" --port 0 --control-port 0 --state "$1/state.bin" </dev/null >"$1/out" 2>"$1/err" &
  echo $! > "$1/pid"
}

# await DIR: waits until the simulator of DIR listens; its ports in DIR/ports, the data port in $data
await() {
  i=0
  while ! grep -q "listening" "$1/out" 2>/dev/null; do
    i=$((i+1)); [ $i -lt 300 ] || { echo "sim-session: tcmsim did not start in 30 s"; cat "$1/err"; exit 1; }
    sleep 0.1
  done
  data=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\) control \([0-9]*\).*/\1/p' "$1/out")
  control=$(sed -n 's/.*127\.0\.0\.1:\([0-9]*\) control \([0-9]*\).*/\2/p' "$1/out")
  echo "$data $control" > "$1/ports"
}

case $cmd in
start)
  SIM=${3:?usage}
  stop_sim
  rm -rf "$D"
  # both chips start together; the main one's ports are read last
  launch "$D/second"
  launch "$D"
  await "$D/second"
  await "$D"
  if [ -n "${4:-}" ]; then
    WINEPREFIX=$4 /usr/lib/wine/wine64 reg add "$KEY" /v SimulatorEndpoint /t REG_SZ /d "127.0.0.1:$data" /f >/dev/null 2>&1
  fi
  echo "sim-session: tcmsim on 127.0.0.1:$data (control $control)"
  ;;
stop)
  stop_sim
  if [ -n "${3:-}" ]; then
    WINEPREFIX=$3 /usr/lib/wine/wine64 reg delete "$KEY" /v SimulatorEndpoint /f >/dev/null 2>&1 || true
  fi
  echo "sim-session: stopped"
  ;;
*) echo "usage: sim-session.sh start DIR TCMSIM [WINEPREFIX] | stop DIR [WINEPREFIX]" >&2; exit 2 ;;
esac
