#!/bin/sh
# wine-session.sh start|stop PREFIX
# start: make the private win64 prefix if it is not there yet, then start one persistent
#        wineserver so every test program of the run shares it.
# stop:  stop that wineserver (and with it every Wine process of the prefix).
set -eu
cmd=${1:?usage: wine-session.sh start|stop PREFIX}
P=${2:?usage: wine-session.sh start|stop PREFIX}
export WINEPREFIX="$P" WINEARCH=win64 WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINELOADER=/usr/lib/wine/wine64 WINESERVER=/usr/lib/wine/wineserver64
unset DISPLAY WAYLAND_DISPLAY
lock="$(dirname "$P")/.$(basename "$P").lock"

count_scm() {
  n=0
  for d in /proc/[0-9]*; do
    c=$(tr '\0' ' ' 2>/dev/null < "$d/cmdline") || continue
    case $c in *'\services.exe'*) ;; *) continue ;; esac
    tr '\0' '\n' 2>/dev/null < "$d/environ" | grep -qx "WINEPREFIX=$P" && n=$((n+1))
  done
  echo $n
}

make_prefix() {
  # Never "wineboot -i": the loader already initialises a new prefix and starts the service
  # control manager; -i would start a second one and every COM activation would then hang.
  tmp="$P.new"
  rm -rf "$tmp"
  WINEPREFIX="$tmp" /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 9>&- || true
  WINEPREFIX="$tmp" /usr/lib/wine/wineserver64 -w 9>&-
  [ -f "$tmp/system.reg" ] || { echo "wine-session: prefix creation failed" >&2; exit 1; }
  mv "$tmp" "$P"
}

case $cmd in
start)
  mkdir -p "$(dirname "$P")"
  exec 9>"$lock"
  flock 9
  if [ ! -f "$P/system.reg" ]; then
    s=$(date +%s)
    make_prefix
    echo "wine-session: made prefix $P in $(( $(date +%s) - s )) s"
  fi
  # Background Wine processes must not hold ctest's output pipes (or our lock) open.
  /usr/lib/wine/wineserver64 -p </dev/null >/dev/null 2>&1 9>&-
  # start the service control manager now so the first test does not pay for it
  /usr/lib/wine/wine64 cmd /c exit 0 </dev/null >/dev/null 2>&1 9>&- || true
  n=$(count_scm)
  echo "wine-session: wineserver running for $P (service control managers: $n)"
  [ "$n" -le 1 ] || { echo "wine-session: more than one services.exe: COM activation would hang" >&2; exit 1; }
  ;;
stop)
  /usr/lib/wine/wineserver64 -k 2>/dev/null || true
  /usr/lib/wine/wineserver64 -w 2>/dev/null || true
  echo "wine-session: stopped"
  ;;
*) echo "usage: wine-session.sh start|stop PREFIX" >&2; exit 2 ;;
esac
