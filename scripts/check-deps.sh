#!/bin/sh
# check-deps.sh [BUILD_ROOT]   run after configuring, before building.
# Every program, library and header folder the configured build found (the file paths in each
# configuration's CMake cache), every program its build rules run, and every tool or path the
# scripts use must come from a Debian package that scripts/install-deps.sh installs: one of its
# listed packages, a dependency of one, or a package every Debian system has (priority
# "required"). A package installed by hand on one machine would otherwise hide a missing set-up
# step there and fail on a fresh machine. Exits 1 naming each package that is missing from the list.
set -eu
TOP=$(cd "$(dirname "$0")/.." && pwd)
B=${1:-${TCM_BUILD:-$TOP/build}}
CACHE=${TCM_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tcm-deps}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Tools the scripts call by name (keep in step with scripts/*.sh).
SCRIPT_TOOLS="cmake ctest ninja make perl flock apt-get apt-cache dpkg-source dpkg-query nproc"

# ---- what install-deps installs --------------------------------------------------------------
# shellcheck disable=SC2046
apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
    --no-breaks --no-replaces --no-enhances $("$TOP/scripts/install-deps.sh" --list) 2>/dev/null \
  | sed -n 's/^\([a-z0-9][^ :]*\).*/\1/p' >"$work/allowed"
dpkg-query -W -f='${Package} ${Priority}\n' | awk '$2 == "required" { print $1 }' >>"$work/allowed"
sort -u -o "$work/allowed" "$work/allowed"

# ---- what the build and the scripts use: "path<TAB>where it was seen" ------------------------
: >"$work/used"
for cache in "$B"/*/CMakeCache.txt; do
  [ -f "$cache" ] || continue
  cfg=$(basename "$(dirname "$cache")")
  sed -n 's/^\([A-Za-z0-9_]*\):\(FILEPATH\|PATH\|STRING\)=\(\/.*\)$/\3	\1 (build\/'"$cfg"')/p' "$cache" >>"$work/used"
  # Programs the build rules run (custom commands: widl, the resource compiler, ...).
  find "$(dirname "$cache")" -name '*.ninja' -exec sed -n 's/^  COMMAND = //p' {} + 2>/dev/null \
    | tr '&;|' '\n\n\n' | awk '{ print $1 }' | sort -u | while read -r prog; do
      case $prog in ''|cd|:|true|'$'*|\"*) continue ;; esac
      p=$(command -v "$prog" 2>/dev/null) || p="missing:$prog"
      printf '%s\t%s\n' "$p" "a build rule (build/$cfg)" >>"$work/used"
    done
  # The fuzzers' runtime comes with the compiler's package set, not with the compiler itself.
  if grep -q '^TCM_FUZZ:BOOL=ON' "$cache"; then
    cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$cache")
    rt=$("$cxx" --print-runtime-dir 2>/dev/null || true)
    printf '%s\t%s\n' "$rt/libclang_rt.fuzzer-x86_64.a" "libFuzzer runtime (build/$cfg)" >>"$work/used"
  fi
done
for t in $SCRIPT_TOOLS; do
  p=$(command -v "$t" 2>/dev/null) || p="missing:$t"
  printf '%s\t%s\n' "$p" "scripts" >>"$work/used"
done
# Absolute system paths written into the scripts and the CMake files.
grep -ohE '/usr/(bin|lib|include|share|src)/[A-Za-z0-9_./+-]*[A-Za-z0-9_+-]' \
    "$TOP"/scripts/*.sh "$TOP"/scripts/*.in "$TOP"/cmake/*.cmake "$TOP"/CMakeLists.txt 2>/dev/null \
  | sort -u | while read -r p; do printf '%s\t%s\n' "$p" "a path in scripts/ or cmake/" >>"$work/used"; done

# ---- check each ------------------------------------------------------------------------------
: >"$work/bad"
: >"$work/files"
sort -u "$work/used" | while IFS='	' read -r path where; do
  case $path in
    missing:*) echo "check-deps: '${path#missing:}' used by $where is not installed: add its package to scripts/install-deps.sh" >>"$work/bad"; continue ;;
    "$TOP"*|"$B"*|"$CACHE"*|"$HOME"/.cache/*|/tmp/*) continue ;;
  esac
  [ -e "$path" ] || { echo "check-deps: $path used by $where does not exist: add its package to scripts/install-deps.sh" >>"$work/bad"; continue; }
  # A folder (a header folder, an install prefix) must belong to an installed package when any
  # package ships files in it; one that none does (/usr/local) proves nothing.
  kind=file; [ -d "$path" ] && kind=dir
  printf '%s\t%s\t%s\t%s\n' "$(realpath "$path")" "$path" "$where" "$kind" >>"$work/files"
done
# One dpkg query for every file, under its real name and the name it was used by (alternatives).
cut -f1,2 "$work/files" | tr '\t' '\n' | sort -u | xargs -r dpkg-query -S 2>/dev/null \
  | sed -n 's/^\(.*\): \(\/.*\)$/\2\t\1/p' >"$work/owners" || true
awk -F'\t' -v allowed="$work/allowed" -v owners="$work/owners" '
  BEGIN {
    while ((getline l < allowed) > 0) ok[l] = 1
    while ((getline l < owners) > 0) {
      split(l, f, "\t"); n = split(f[2], p, ", ")
      for (i = 1; i <= n; i++) { sub(/:.*/, "", p[i]); own[f[1]] = own[f[1]] " " p[i] }
    }
  }
  {
    o = ($1 in own) ? own[$1] : (($2 in own) ? own[$2] : "")
    if (o == "" && $4 == "dir") next
    if (o == "") { printf "check-deps: %s (%s) belongs to no Debian package (installed by hand?): install it from a package listed in scripts/install-deps.sh\n", $1, $3; next }
    n = split(o, p, " "); good = 0
    for (i = 1; i <= n; i++) if (p[i] in ok) good = 1
    if (!good) printf "check-deps: %s (%s) comes from package%s, which scripts/install-deps.sh does not install: add it to its list\n", $1, $3, o
  }' "$work/files" >>"$work/bad"
if [ -s "$work/bad" ]; then sort -u "$work/bad"; exit 1; fi
echo "check-deps: every program and path the build uses ($(wc -l <"$work/files") of them) comes from install-deps' packages"
