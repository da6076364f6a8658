#!/bin/sh
# wine-session.sh template TEMPLATE       make the template prefix the test groups start from
# wine-session.sh start PREFIX [TEMPLATE [SIMDIR]]
#                                         start one persistent wineserver for PREFIX
# wine-session.sh stop PREFIX             stop it
# template: make the win64 prefix TEMPLATE with wineboot if it is missing or was made by another
#        Wine or another version of this script. It points the core service's "InstallPath" at
#        C:\tcm\install, a folder of the prefix, so that every prefix made from it keeps its
#        machine registration file to itself instead of sharing the program folder's.
# start: with TEMPLATE, PREFIX is made afresh as a copy of it (a group of tests starts from a
#        known machine, whatever an earlier run left) and, with SIMDIR, its device driver library
#        is pointed at the simulator whose ports sim-session.sh wrote to SIMDIR/ports (written
#        into the copied registry: no Wine program to start for it). Without TEMPLATE, PREFIX is
#        made with wineboot if it is not there yet and otherwise kept. Then one persistent
#        wineserver is started so every test program of the group shares it.
# stop:  stop that wineserver (and with it every Wine process of the prefix).
set -eu
cmd=${1:?usage: wine-session.sh template TEMPLATE | start PREFIX [TEMPLATE [SIMDIR]] | stop PREFIX}
P=${2:?usage: wine-session.sh template TEMPLATE | start PREFIX [TEMPLATE [SIMDIR]] | stop PREFIX}
T=${3:-}
SIMDIR=${4:-}
export WINEPREFIX="$P" WINEARCH=win64 WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINELOADER=/usr/lib/wine/wine64 WINESERVER=/usr/lib/wine/wineserver64
unset DISPLAY WAYLAND_DISPLAY
lock="$(dirname "$P")/.$(basename "$P").lock"
WINE_INF=/usr/share/wine/wine.inf
# Changes whenever the template gets different contents.
TEMPLATE_VERSION="tcm-template 1: InstallPath in the prefix"
SETTINGS='HKLM\SOFTWARE\KOLVA\TSM\TCS'

# The service control managers running for this prefix. One grep over every process, not a
# process per process: on a busy machine that loop alone took many seconds.
count_scm() {
  n=0
  for f in $(grep -lsaF '\services.exe' /proc/[0-9]*/cmdline); do
    tr '\0' '\n' 2>/dev/null < "${f%/cmdline}/environ" | grep -qx "WINEPREFIX=$P" && n=$((n+1))
  done
  echo $n
}

# make_prefix DIR [SETUP]: a new prefix in DIR.new made with wineboot, SETUP (a function) run in it
# while its wineserver still runs, then moved to DIR once every Wine process of it has ended.
make_prefix() {
  # Never "wineboot -i": the loader already initialises a new prefix and starts the service
  # control manager; -i would start a second one and every COM activation would then hang.
  tmp="$1.new"
  rm -rf "$tmp"
  WINEPREFIX="$tmp" /usr/lib/wine/wine64 wineboot </dev/null >/dev/null 2>&1 9>&- || true
  [ -z "${2:-}" ] || "$2" "$tmp"
  WINEPREFIX="$tmp" /usr/lib/wine/wineserver64 -w 9>&-
  [ -f "$tmp/system.reg" ] || { echo "wine-session: prefix creation failed" >&2; exit 1; }
  rm -rf "$1"
  mv "$tmp" "$1"
}

template_settings() {
  WINEPREFIX="$1" /usr/lib/wine/wine64 reg add "$SETTINGS" /v InstallPath /t REG_SZ /d 'C:\tcm\install' /f \
    </dev/null >/dev/null 2>&1 9>&- || { echo "wine-session: setting the template's InstallPath failed" >&2; exit 1; }
}

# A prefix stays good while the Wine that made it is installed: a newer one would update the
# prefix in place at its next start (rewriting the system DLLs the copies share, see below).
template_current() {
  [ -f "$1/system.reg" ] &&
    [ "$(tr -dc 0-9 < "$1/.update-timestamp" 2>/dev/null)" = "$(stat -c %Y "$WINE_INF")" ] &&
    [ "$(cat "$1/.tcm-template" 2>/dev/null)" = "$TEMPLATE_VERSION" ]
}

# clone_prefix TEMPLATE PREFIX: PREFIX as a copy of TEMPLATE. The system folders (about 700 MB of
# DLLs that Wine only maps and no test writes) are hard links to the template's files; the
# registry, the user folders and everything else are copies of their own.
clone_prefix() {
  tmp="$2.new"
  rm -rf "$tmp"
  mkdir -p "$tmp"
  tar -C "$1" --exclude=./drive_c/windows/system32 --exclude=./drive_c/windows/winsxs -cf - . | tar -C "$tmp" -xf -
  for d in system32 winsxs; do
    [ -d "$1/drive_c/windows/$d" ] || continue
    cp -al "$1/drive_c/windows/$d" "$tmp/drive_c/windows/" 2>/dev/null || cp -a "$1/drive_c/windows/$d" "$tmp/drive_c/windows/"
  done
  rm -rf "$2"
  mv "$tmp" "$2"
}

# point_at_simulator PREFIX SIMDIR: the simulator's endpoint beside the InstallPath the template
# set, in the registry file of a prefix whose wineserver is not running.
point_at_simulator() {
  read -r data _ < "$2/ports"
  reg="$1/system.reg"
  awk -v ep="127.0.0.1:$data" '
    { print }
    $0 == "\"InstallPath\"=\"C:\\\\tcm\\\\install\"" && !done { print "\"SimulatorEndpoint\"=\"" ep "\""; done = 1 }
  ' "$reg" > "$reg.new"
  grep -qxF "\"SimulatorEndpoint\"=\"127.0.0.1:$data\"" "$reg.new" ||
    { echo "wine-session: the template's InstallPath is not in $reg" >&2; exit 1; }
  mv "$reg.new" "$reg"
}

# Ends a wineserver still running for the prefix (a run that was interrupted).
stop_server() {
  /usr/lib/wine/wineserver64 -k 2>/dev/null 9>&- || true
  /usr/lib/wine/wineserver64 -w 2>/dev/null 9>&- || true
}

case $cmd in
template)
  mkdir -p "$(dirname "$P")"
  exec 9>"$lock"
  flock 9
  if ! template_current "$P"; then
    s=$(date +%s)
    stop_server
    make_prefix "$P" template_settings
    printf "%s\n" "$TEMPLATE_VERSION" > "$P/.tcm-template"
    echo "wine-session: made template prefix $P in $(( $(date +%s) - s )) s"
  fi
  echo "wine-session: template prefix $P ready"
  exit 0
  ;;
start)
  mkdir -p "$(dirname "$P")"
  exec 9>"$lock"
  flock 9
  s=$(date +%s)
  if [ -n "$T" ]; then
    template_current "$T" || { echo "wine-session: template prefix $T missing or out of date" >&2; exit 1; }
    [ ! -d "$P" ] || stop_server
    clone_prefix "$T" "$P"
    [ -z "$SIMDIR" ] || point_at_simulator "$P" "$SIMDIR"
    echo "wine-session: copied $T to $P${SIMDIR:+, pointed at the simulator of $SIMDIR}"
  elif [ ! -f "$P/system.reg" ]; then
    make_prefix "$P"
    echo "wine-session: made prefix $P in $(( $(date +%s) - s )) s"
  fi
  # Background Wine processes must not hold ctest's output pipes (or our lock) open.
  /usr/lib/wine/wineserver64 -p </dev/null >/dev/null 2>&1 9>&-
  # start the service control manager now so the first test does not pay for it
  /usr/lib/wine/wine64 cmd /c exit 0 </dev/null >/dev/null 2>&1 9>&- || true
  n=$(count_scm)
  echo "wine-session: wineserver running for $P in $(( $(date +%s) - s )) s (service control managers: $n)"
  [ "$n" -le 1 ] || { echo "wine-session: more than one services.exe: COM activation would hang" >&2; exit 1; }
  ;;
stop)
  stop_server
  echo "wine-session: stopped"
  ;;
*) echo "usage: wine-session.sh template TEMPLATE | start PREFIX [TEMPLATE [SIMDIR]] | stop PREFIX" >&2; exit 2 ;;
esac
