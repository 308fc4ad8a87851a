#!/usr/bin/env bash
# make windows: cross compiles the service, the relay tool and the installer
# for Windows x86-64 and leaves build/windows/Vorlaine-Setup.exe, with the
# install root packed into its embedded payload.zip:
#   启动Vorlaine.bat, setup.bat, server\{vorlaine-server,wss-flv-proxy,ffmpeg}.exe, web\*.html
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
out="$root/build/windows"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
export MAKEFLAGS=--no-print-directory
log() { echo "[windows] $*" >&2; }

bash scripts/windows-deps.sh "$@"
prefix="$(bash scripts/windows-libs.sh)"
cache="$(dirname "$prefix")"

# Header-only libraries of the host, reached without putting /usr/include
# (and so glibc's headers) on the cross compiler's path.
mkdir -p "$out/xinc"
ln -sfn /usr/include/boost "$out/xinc/boost"
ln -sfn /usr/include/nlohmann "$out/xinc/nlohmann"

# ffmpeg for Windows x86-64 from its npm package (npm install refuses the
# platform on Linux, so the package archive is unpacked by hand).
ffmpeg="$cache/ffmpeg-win32-x64/ffmpeg.exe"
if [ ! -f "$ffmpeg" ]; then
  log "fetching ffmpeg.exe from the npm package @ffmpeg-installer/win32-x64"
  tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --silent @ffmpeg-installer/win32-x64@4.1.0 >/dev/null && tar -xzf ffmpeg-installer-win32-x64-*.tgz)
  mkdir -p "$(dirname "$ffmpeg")"
  cp "$tmp/package/ffmpeg.exe" "$ffmpeg.part" && mv "$ffmpeg.part" "$ffmpeg"
  cp "$tmp/package/package.json" "$(dirname "$ffmpeg")/"
  rm -rf "$tmp"
fi

cmake -S scripts/windows -B "$out/cmake" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$root/scripts/windows/mingw-toolchain.cmake" \
  -DVORLAINE_WIN_PREFIX="$prefix" -DVORLAINE_HOST_INCLUDE="$out/xinc" \
  -DVORLAINE_PAYLOAD_ZIP="$out/payload.zip" >/dev/null
log "building the service and the relay tool"
cmake --build "$out/cmake" -j "$jobs" --target vorlaine-server wss-flv-proxy

log "packing payload.zip"
stage="$out/payload"
rm -rf "$stage"
mkdir -p "$stage/server" "$stage/web"
cp payload/setup.bat payload/启动Vorlaine.bat "$stage/"
cp "$out/cmake/vorlaine-server.exe" "$out/cmake/wss-flv-proxy.exe" "$ffmpeg" "$stage/server/"
x86_64-w64-mingw32-strip "$stage/server/vorlaine-server.exe" "$stage/server/wss-flv-proxy.exe"
cp -R web/. "$stage/web/"
/usr/bin/python3 scripts/windows/make_payload_zip.py "$stage" "$out/payload.zip"

log "building the installer"
cmake --build "$out/cmake" -j "$jobs" --target Vorlaine-Setup
cp "$out/cmake/Vorlaine-Setup.exe" "$out/Vorlaine-Setup.exe"
x86_64-w64-mingw32-strip "$out/Vorlaine-Setup.exe"
log "done: $out/Vorlaine-Setup.exe ($(stat -c %s "$out/Vorlaine-Setup.exe") bytes)"
