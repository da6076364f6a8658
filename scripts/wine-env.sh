# Sourced by every script that runs Wine: the one environment of the project's prefixes. Not a
# window in sight (no display), Wine's own debug output off unless the caller asks for it, no Mono
# or Gecko installers, and no menu builder (it only writes desktop entries for the programs of a
# prefix, a Wine process of its own at every prefix start that no test needs).
export WINEARCH=win64 WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=;winemenubuilder.exe=d}"
export WINELOADER=/usr/lib/wine/wine64 WINESERVER=/usr/lib/wine/wineserver64
unset DISPLAY WAYLAND_DISPLAY
