#!/bin/sh
# Install everything the build and the tests need, idempotently.
#   - Debian packages (as root, with apt-get)
#   - a static libcrypto for both Windows targets, cross-built from Debian's own openssl
#     source package and cached outside the tree (keyed by version and target)
# Nothing is fetched from anywhere but Debian's archive.
set -eu

PKGS="cmake ninja-build g++ libssl-dev libgtest-dev libbenchmark-dev
      g++-mingw-w64-x86-64-posix g++-mingw-w64-i686-posix mingw-w64-tools
      libwine-dev wine wine64 dpkg-dev pkgconf clang libclang-rt-14-dev llvm-14 lld-14"

# install-deps.sh --list: print the package list (scripts/check-deps.sh compares the build with it)
if [ "${1:-}" = "--list" ]; then echo $PKGS; exit 0; fi

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

missing=""
for p in $PKGS; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "install-deps: installing$missing"
  as_root apt-get update -qq
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing >/dev/null
fi

# ---- OpenSSL libcrypto for mingw (static), cached per version and target -------------------
# The result for each target is $CACHE/openssl-<source version>-<triple>, and the link
# $CACHE/openssl-<triple> (what cmake/ looks for) points at the one in use.
CACHE=${TCM_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tcm-deps}
mkdir -p "$CACHE"

ensure_deb_src() {
  # apt-get source needs a deb-src entry; mirror the machine's own Debian sources if none exist.
  if apt-cache showsrc openssl 2>/dev/null | grep -q '^Version:'; then return; fi
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q '^Types:.*deb-src' "$f" && continue
    sed 's/^Types: deb$/Types: deb-src/' "$f" | as_root tee "/etc/apt/sources.list.d/tcm-src-$(basename "$f")" >/dev/null
  done
  if [ -f /etc/apt/sources.list ] && grep -q '^deb ' /etc/apt/sources.list; then
    grep '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | as_root tee /etc/apt/sources.list.d/tcm-src.list >/dev/null
  fi
  as_root apt-get update -qq
}

# Unpack the newest openssl source package the archive actually serves into $CACHE/src-<ver>.
# Prints the version.
fetch_source() {
  if [ -f "$CACHE/openssl-version" ] && [ -f "$CACHE/src-$(cat "$CACHE/openssl-version")/Configure" ]; then
    cat "$CACHE/openssl-version"; return
  fi
  ensure_deb_src
  for v in $(apt-cache showsrc openssl | sed -n 's/^Version: //p' | sort -rV); do
    tmp=$(mktemp -d "$CACHE/dl.XXXXXX")
    if ( cd "$tmp" && apt-get source -qq --download-only "openssl=$v" >/dev/null 2>&1 ) \
       && ( cd "$tmp" && dpkg-source -x ./*.dsc src >/dev/null 2>&1 ); then
      rm -rf "$CACHE/src-$v"; mv "$tmp/src" "$CACHE/src-$v"; rm -rf "$tmp"
      echo "$v" > "$CACHE/openssl-version"; echo "$v"; return
    fi
    rm -rf "$tmp"
  done
  echo "install-deps: no openssl source package could be fetched" >&2; exit 1
}

# progress TRIPLE BUILDDIR PID: one line every 30 s while the libcrypto build runs.
progress() {
  t0=$(date +%s)
  while sleep 30 && kill -0 "$3" 2>/dev/null; do
    n=$(find "$2" -name '*.obj' 2>/dev/null | wc -l)
    echo "install-deps: libcrypto for $1: $n of about 960 objects compiled, $(( $(date +%s) - t0 )) s"
  done
}

build_target() {  # $1 = mingw triple, $2 = OpenSSL Configure target, $3 = extra options
  link="$CACHE/openssl-$1"
  if [ -f "$link/lib/libcrypto.a" ] && [ -f "$link/include/openssl/evp.h" ]; then return; fi
  v=$(fetch_source)
  out="$CACHE/openssl-$v-$1"
  if ! [ -f "$out/lib/libcrypto.a" ]; then
    b=$(mktemp -d "$CACHE/build.XXXXXX")
    cp -a "$CACHE/src-$v/." "$b/"
    echo "install-deps: cross-building libcrypto $v for $1 (once per machine; about 2 minutes" \
         "on 8 cores, 8 on 2; progress every 30 s)"
    ( cd "$b" && ./Configure "$2" no-shared no-tests no-module no-engine ${3:-} \
          --cross-compile-prefix="$1-" --prefix="$out.tmp" --libdir=lib >/dev/null \
      && make -j"$(nproc)" build_libs >"$b.log" 2>&1 \
      && make install_dev >>"$b.log" 2>&1 ) &
    pid=$!
    progress "$1" "$b" "$pid" &
    ticker=$!
    rc=0; wait "$pid" || rc=$?
    kill "$ticker" 2>/dev/null || true; wait "$ticker" 2>/dev/null || true
    if [ $rc != 0 ]; then
      tail -n 20 "$b.log" >&2
      rm -rf "$b" "$b.log" "$out.tmp"; echo "install-deps: libcrypto build failed for $1" >&2; exit 1
    fi
    rm -f "$b.log"
    rm -rf "$b" "$out"; mv "$out.tmp" "$out"
  fi
  ln -sfn "$out" "$link"
}

build_target x86_64-w64-mingw32 mingw64
# i686: the assembler cannot represent the PIC relocations of the 32-bit x86 assembly
build_target i686-w64-mingw32 mingw no-asm
echo "install-deps: ok (libcrypto cache: $CACHE)"
