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
case $0 in */*) . "${0%/*}/wine-env.sh" ;; *) . ./wine-env.sh ;; esac
KEY='HKLM\SOFTWARE\KOLVA\TSM\TCS'

stop_sim() {
  pids=
  for d in "$D" "$D/second"; do
    if [ -f "$d/pid" ] && read -r pid < "$d/pid"; then
      kill "$pid" 2>/dev/null || true
      pids="$pids $d/pid"
    fi
  done
  # shellcheck disable=SC2086
  [ -z "$pids" ] || rm -f $pids
}

# launch DIR: a simulator on fresh state in DIR, not waited for
launch() {
  mkdir -p "$1"
  "$SIM" --port 0 --control-port 0 --state "$1/state.bin" </dev/null >"$1/out" 2>"$1/err" &
  echo $! > "$1/pid"
}

# await DIR: waits until the simulator of DIR listens ("tcmsim listening on 127.0.0.1:DATA control
# CONTROL"); its ports in DIR/ports, the data port in $data
await() {
  dir=$1 i=0 line=
  # a line counts once its end is written
  until [ -f "$dir/out" ] && read -r line < "$dir/out"; do
    i=$((i+1)); [ $i -lt 300 ] || { echo "sim-session: tcmsim did not start in 30 s"; cat "$dir/err"; exit 1; }
    sleep 0.1
  done
  case $line in
    "tcmsim listening on 127.0.0.1:"*" control "*) ;;
    *) echo "sim-session: tcmsim said \"$line\""; cat "$dir/err"; exit 1 ;;
  esac
  # shellcheck disable=SC2086
  set -- $line
  data=${4##*:} control=$6
  echo "$data $control" > "$dir/ports"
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
