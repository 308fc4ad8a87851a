#!/usr/bin/env bash
# Builds the libraries that Debian does not package for mingw-w64 (OpenSSL,
# libpng, libqrencode) as static libraries, from the source archives of
# Debian's own packages. Sources and results are cached outside the checkout
# (VORLAINE_WIN_CACHE, default /var/cache/vorlaine-win or ~/.cache/vorlaine-win),
# so later runs only print the prefix. Prints the install prefix on stdout.
set -euo pipefail

cache="${VORLAINE_WIN_CACHE:-}"
if [ -z "$cache" ]; then
  if mkdir -p /var/cache/vorlaine-win 2>/dev/null && [ -w /var/cache/vorlaine-win ]; then
    cache=/var/cache/vorlaine-win
  else
    cache="$HOME/.cache/vorlaine-win"
  fi
fi
prefix="$cache/prefix"
src="$cache/src"
host=x86_64-w64-mingw32
mkdir -p "$prefix" "$src"

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

log() { echo "[windows-libs] $*" >&2; }
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

# The orig archives of Debian's packages, through a temporary deb-src entry.
fetch_sources() {
  local list=/etc/apt/sources.list.d/vorlaine-win-src.sources
  local base
  base="$(grep -h '^URIs:' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -1 | awk '{print $2}')"
  [ -n "$base" ] || base=http://deb.debian.org/debian
  log "fetching source archives of openssl, qrencode, libpng1.6 from Debian"
  "${sudo_cmd[@]}" tee "$list" >/dev/null <<SRC
Types: deb-src
URIs: $base
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  cleanup() {
    "${sudo_cmd[@]}" rm -f "$list"
    "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq >/dev/null 2>&1 || true
  }
  trap cleanup EXIT
  "${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=900 update -qq >/dev/null
  # Only the upstream archives are needed; the Debian parts may be missing on
  # the mirror, which makes apt-get end non-zero.
  (cd "$src" && apt-get source --download-only openssl qrencode libpng1.6 >/dev/null 2>&1) || true
  cleanup
  trap - EXIT
}

orig() { ls "$src"/$1_*.orig.tar.* 2>/dev/null | grep -v '\.asc$' | head -1; }
if [ -z "$(orig openssl)" ] || [ -z "$(orig qrencode)" ] || [ -z "$(orig libpng1.6)" ]; then
  fetch_sources
fi
for p in openssl qrencode libpng1.6; do
  [ -n "$(orig $p)" ] || { log "no source archive for $p"; exit 1; }
done

work="$cache/work"
rm -rf "$work"
mkdir -p "$work"
unpack() { mkdir -p "$work/$1" && tar -xf "$(orig "$1")" -C "$work/$1" --strip-components=1; }
jobs="$(nproc 2>/dev/null || echo 2)"

if [ ! -f "$prefix/lib/libcrypto.a" ]; then
  log "building OpenSSL (about 3 minutes)"
  unpack openssl
  (cd "$work/openssl" &&
    ./Configure mingw64 no-shared no-tests --cross-compile-prefix=$host- --prefix="$prefix" --libdir=lib >/dev/null &&
    make -j"$jobs" build_libs >/dev/null 2>&1 && make install_dev >/dev/null)
fi
if [ ! -f "$prefix/lib/libpng.a" ]; then
  log "building libpng"
  unpack libpng1.6
  (cd "$work/libpng1.6" &&
    CPPFLAGS="-I/usr/$host/include" ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static >/dev/null &&
    make -j"$jobs" >/dev/null 2>&1 && make install >/dev/null 2>&1)
fi
if [ ! -f "$prefix/lib/libqrencode.a" ]; then
  log "building libqrencode"
  unpack qrencode
  (cd "$work/qrencode" &&
    ./configure --host=$host --prefix="$prefix" --disable-shared --enable-static --without-tools >/dev/null &&
    make -j"$jobs" >/dev/null 2>&1 && make install >/dev/null 2>&1)
fi
rm -rf "$work"
touch "$prefix/.complete"
echo "$prefix"
