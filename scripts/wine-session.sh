#!/bin/sh
# wine-session.sh template TEMPLATE       make the template prefix the test groups start from
# wine-session.sh start PREFIX [TEMPLATE [SIMDIR [TCMSIM]]]
#                                         start one persistent wineserver for PREFIX
# wine-session.sh stop PREFIX [SIMDIR]    stop it
# template: make the win64 prefix TEMPLATE with wineboot if it is missing or was made by another
#        Wine or another version of this script. It points the core service's "InstallPath" at
#        C:\tcm\install, a folder of the prefix, so that every prefix made from it keeps its
#        machine registration file to itself instead of sharing the program folder's.
# start: with TEMPLATE (made first, as by "template", when missing or out of date), PREFIX is
#        made afresh as a copy of it (a group of tests starts from a known machine, whatever an
#        earlier run left) and, with SIMDIR, its device driver library is pointed at the simulator
#        whose ports sim-session.sh wrote to SIMDIR/ports (written into the copied registry: no
#        Wine program to start for it). With TCMSIM as well, those simulators are started here
#        (sim-session.sh start SIMDIR TCMSIM) while the prefix is copied. Without TEMPLATE, PREFIX
#        is made with wineboot if it is not there yet and otherwise kept. Then one persistent
#        wineserver is started so every test program of the group shares it.
# stop:  stop that wineserver (and with it every Wine process of the prefix) and, given SIMDIR,
#        the simulators started there.
# Each program started costs tens of milliseconds of processor time on a busy virtual machine and
# a test run starts a prefix per group of tests: the scripts use the shell's own means where one
# will do.
set -eu
usage="usage: wine-session.sh template TEMPLATE | start PREFIX [TEMPLATE [SIMDIR [TCMSIM]]] | stop PREFIX [SIMDIR]"
cmd=${1:?$usage}
P=${2:?$usage}
T=${3:-}
SIMDIR=${4:-}
SIM=${5:-}
case $0 in */*) HERE=${0%/*} ;; *) HERE=. ;; esac
. "$HERE/wine-env.sh"
export WINEPREFIX="$P"
case $P in */*) PARENT=${P%/*} ;; *) PARENT=. ;; esac
lock="$PARENT/.${P##*/}.lock"
WINE_INF=/usr/share/wine/wine.inf
# Changes whenever the template gets different contents.
TEMPLATE_VERSION="tcm-template 2: InstallPath in the prefix, no Plug and Play or event log service"
SETTINGS='HKLM\SOFTWARE\KOLVA\TSM\TCS'

# The service control managers running for this prefix: one grep finds every services.exe (by
# the name Wine gives the process, which needs nothing of its memory) and one more the environment
# entry of this prefix among theirs. A program per process found cost more than a second of
# processor time on a busy machine with many prefixes running.
count_scm() {
  envs=
  for f in $(grep -lsxF services.exe /proc/[0-9]*/comm); do envs="$envs ${f%/comm}/environ"; done
  n=0
  # shellcheck disable=SC2086
  [ -z "$envs" ] || for f in $(grep -lsxzF "WINEPREFIX=$P" $envs); do n=$((n + 1)); done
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

# reg_add PREFIX KEY ARGS...: one "reg add" in the prefix being made
reg_add() {
  p=$1 key=$2; shift 2
  WINEPREFIX="$p" /usr/lib/wine/wine64 reg add "$key" "$@" /f </dev/null >/dev/null 2>&1 9>&- ||
    { echo "wine-session: reg add $key $* failed in the template" >&2; exit 1; }
}

# The template's settings. Two services that start with every prefix are not needed by anything
# here and cost a few processes each time a group starts: Plug and Play (it loads the HID and USB
# bus drivers in a driver host of their own; the device driver library finds the chip's device
# interface in the registry, which needs no service) and the event log (nothing here reads one).
template_settings() {
  reg_add "$1" "$SETTINGS" /v InstallPath /t REG_SZ /d 'C:\tcm\install'
  for service in PlugPlay Eventlog; do
    reg_add "$1" "HKLM\\System\\CurrentControlSet\\Services\\$service" /v Start /t REG_DWORD /d 4
  done
}

# A prefix stays good while the Wine that made it is installed: a newer one would update the
# prefix in place at its next start (rewriting the system DLLs the copies share, see below).
template_current() {
  [ -f "$1/system.reg" ] && [ -f "$1/.update-timestamp" ] && [ -f "$1/.tcm-template" ] || return 1
  read -r stamp < "$1/.update-timestamp" || return 1
  read -r made < "$1/.tcm-template" || return 1
  [ "$made" = "$TEMPLATE_VERSION" ] && [ "${stamp%%[!0-9]*}" = "$(stat -c %Y "$WINE_INF")" ]
}

# clone_prefix TEMPLATE PREFIX: PREFIX as a copy of TEMPLATE. The system folders (about 700 MB of
# DLLs that Wine only maps and no test writes) are hard links to the template's files; the
# registry, the user folders and everything else are copies of their own.
clone_prefix() {
  tmp="$2.new"
  [ ! -e "$tmp" ] || rm -rf "$tmp"
  mkdir -p "$tmp"
  tar -C "$1" --exclude=./drive_c/windows/system32 --exclude=./drive_c/windows/winsxs -cf - . | tar -C "$tmp" -xf -
  shared=
  for d in system32 winsxs; do [ ! -d "$1/drive_c/windows/$d" ] || shared="$shared $1/drive_c/windows/$d"; done
  # shellcheck disable=SC2086
  [ -z "$shared" ] || cp -al $shared "$tmp/drive_c/windows/" 2>/dev/null || cp -a $shared "$tmp/drive_c/windows/"
  [ ! -e "$2" ] || rm -rf "$2"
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
    END { exit !done }
  ' "$reg" > "$reg.new" || { echo "wine-session: the template's InstallPath is not in $reg" >&2; exit 1; }
  mv "$reg.new" "$reg"
}

# Ends a wineserver still running for the prefix (a run that was interrupted).
stop_server() {
  /usr/lib/wine/wineserver64 -k 2>/dev/null 9>&- || true
  /usr/lib/wine/wineserver64 -w 2>/dev/null 9>&- || true
}

case $cmd in
template)
  [ -d "$PARENT" ] || mkdir -p "$PARENT"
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
  [ -d "$PARENT" ] || mkdir -p "$PARENT"
  exec 9>"$lock"
  flock 9
  if [ -n "$T" ]; then
    # the first group to start makes the template when it is missing or out of date
    template_current "$T" || "$HERE/wine-session.sh" template "$T" 9>&- || exit 1
    sim=
    if [ -n "$SIMDIR" ] && [ -n "$SIM" ]; then
      "$HERE/sim-session.sh" start "$SIMDIR" "$SIM" 9>&- &
      sim=$!
    fi
    [ ! -d "$P" ] || stop_server
    clone_prefix "$T" "$P"
    [ -z "$sim" ] || wait "$sim" || { echo "wine-session: the simulator did not start" >&2; exit 1; }
    [ -z "$SIMDIR" ] || point_at_simulator "$P" "$SIMDIR"
    echo "wine-session: copied $T to $P${SIMDIR:+, pointed at the simulator of $SIMDIR}"
  elif [ ! -f "$P/system.reg" ]; then
    make_prefix "$P"
    echo "wine-session: made prefix $P"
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
  stop_server
  [ -z "${3:-}" ] || "$HERE/sim-session.sh" stop "$3"
  echo "wine-session: stopped"
  ;;
*) echo "$usage" >&2; exit 2 ;;
esac
