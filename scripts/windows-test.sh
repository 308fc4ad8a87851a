#!/usr/bin/env bash
# make windows-test: runs the real installer and the service it installs under
# wine, in a private wine prefix on a private Xvfb display, answering the
# message boxes with xdotool:
#   1. install: the confirmation, the files in %LOCALAPPDATA%\Vorlaine, the
#      service started by the launcher answering on 127.0.0.1:8787, the
#      completion box, exit code 0;
#   2. cancel changes nothing;
#   3. a second install keeps data\ and replaces everything else;
#   4. a failing setup.bat ends with the failure box and its output;
#   5. the installed service against the camera-cloud simulator on Linux: QR
#      login, a camera recorded into segment files, a segment converted to MP4
#      by the bundled ffmpeg.exe.
# The simulator is the native build's (VORLAINE_SIM, else built into
# build/windows/native).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
out="$root/build/windows"

bash scripts/windows-build.sh --test
prefix_libs="$(bash scripts/windows-libs.sh)"
cache="$(dirname "$prefix_libs")"

wine_bin="$(command -v wine || true)"
[ -n "$wine_bin" ] || wine_bin=/usr/lib/wine/wine64
export WINEPREFIX="$cache/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

step() { echo "[windows-test] $*"; }
fail() { echo "[windows-test] FAILED: $*" >&2; exit 1; }

# A display of our own.
display=""
for n in $(seq 91 120); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
[ -n "$display" ] || fail "no free X display"
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
export DISPLAY="$display"
cleanup() {
  "${wine_bin%/*}/wineserver" -k >/dev/null 2>&1 || wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT

if [ ! -f "$WINEPREFIX/.initialised" ]; then
  step "initialising the wine prefix (once; about 20 s)"
  "$wine_bin" wineboot --init >/dev/null 2>&1
  touch "$WINEPREFIX/.initialised"
fi
wineserver_bin="$(dirname "$wine_bin")/wineserver"
[ -x "$wineserver_bin" ] || wineserver_bin=wineserver
stop_wine() { "$wineserver_bin" -k >/dev/null 2>&1 || true; "$wineserver_bin" -w >/dev/null 2>&1 || true; }

# %LOCALAPPDATA% of the prefix's user, as a Linux path.
user_dir="$(ls -d "$WINEPREFIX"/drive_c/users/*/ | grep -v Public | head -1)"
local_app="$user_dir/AppData/Local"
install="$local_app/Vorlaine"
rm -rf "$install"

# Waits for a top-level window with exactly this title; prints its id.
wait_window() {
  local title="$1" id=""
  for _ in $(seq 1 120); do
    id="$(xdotool search --name "^${title}\$" 2>/dev/null | head -1 || true)"
    [ -n "$id" ] && { echo "$id"; return 0; }
    sleep 0.5
  done
  return 1
}
press() { xdotool windowactivate --sync "$1" >/dev/null 2>&1 || true; xdotool key --window "$1" "$2" 2>/dev/null; }

# Runs an installer in the background; its exit code lands in the file $2,
# wine's trace of the message boxes (their texts) in $2.boxes.
run_installer() {
  local exe="$1" rcfile="$2"
  rm -f "$rcfile" "$rcfile.boxes"
  ( set +e; WINEDEBUG=trace+msgbox "$wine_bin" "$exe" >/dev/null 2>"$rcfile.boxes"; echo $? >"$rcfile" ) &
}
# True when a box with exactly this text was shown (wine traces the text with
# C escapes and non-ASCII characters as \xxxx).
box_shown() {
  grep -qF -- "$(/usr/bin/python3 scripts/windows/box_trace.py "$2")" "$1"
}
wait_exit() {
  for _ in $(seq 1 120); do [ -f "$1" ] && { cat "$1"; return 0; }; sleep 0.5; done
  return 1
}
snapshot() { (cd "$1" && find . -type f -printf '%p %s\n' | sort) 2>/dev/null || true; }

setup_exe="$out/Vorlaine-Setup.exe"
rc="$out/test-installer"

step "install: confirmation, extraction, setup, launcher"
run_installer "$setup_exe" "$rc"
w="$(wait_window 'Vorlaine · 一键安装')" || fail "no confirmation box"
press "$w" Return
w="$(wait_window '安装完成')" || fail "no completion box (failure box: $(xdotool search --name '^安装失败$' || true))"
for f in "启动Vorlaine.bat" setup.bat server/vorlaine-server.exe server/wss-flv-proxy.exe server/ffmpeg.exe \
         web/index.html web/playback.html web/settings.html; do
  [ -f "$install/$f" ] || fail "missing $f in the install folder"
done
ok=""
for _ in $(seq 1 60); do
  if curl -fs -o /dev/null "http://127.0.0.1:8787/"; then ok=1; break; fi
  sleep 0.5
done
[ -n "$ok" ] || fail "the service started by the launcher does not answer on 127.0.0.1:8787"
curl -fsS "http://127.0.0.1:8787/api/status" >/dev/null || fail "GET /api/status"
press "$w" Return
[ "$(wait_exit "$rc")" = 0 ] || fail "installer exit code"
[ -d "$install/data" ] || fail "the service made no data folder"
box_shown "$rc.boxes" $'将安装到：\nC:\\users\\'"$(basename "$user_dir")"$'\\AppData\\Local\\Vorlaine\n\n安装后会创建桌面快捷方式并自动启动。\n\n点击「确定」开始安装。' ||
  fail "confirmation text"
box_shown "$rc.boxes" $'Vorlaine已安装并启动。\n\n浏览器打开：http://127.0.0.1:8787\n桌面快捷方式：Vorlaine\n\n首次使用请扫码登录「移动爱家/看家」。' ||
  fail "completion text"
step "install: ok"

stop_wine
step "cancel changes nothing"
echo '{"marker": "kept"}' >"$install/data/marker.json"
echo stale >"$install/server/stale.txt"
before="$(snapshot "$install")"
run_installer "$setup_exe" "$rc"
w="$(wait_window 'Vorlaine · 一键安装')" || fail "no confirmation box"
press "$w" Escape
[ "$(wait_exit "$rc")" = 0 ] || fail "installer exit code after cancel"
[ "$(snapshot "$install")" = "$before" ] || fail "cancel changed the install folder"
step "cancel: ok"

step "a second install keeps data and replaces everything else"
run_installer "$setup_exe" "$rc"
w="$(wait_window 'Vorlaine · 一键安装')" || fail "no confirmation box"
press "$w" Return
w="$(wait_window '安装完成')" || fail "no completion box on reinstall"
press "$w" Return
[ "$(wait_exit "$rc")" = 0 ] || fail "installer exit code on reinstall"
grep -q kept "$install/data/marker.json" || fail "data was not kept"
[ ! -e "$install/server/stale.txt" ] || fail "a stale file survived the reinstall"
[ -f "$install/server/vorlaine-server.exe" ] || fail "service missing after reinstall"
step "reinstall: ok"

stop_wine
step "a failing setup script shows the failure box"
bad="$out/test-bad-setup"
rm -rf "$bad" && mkdir -p "$bad/stage"
cp -R "$out/payload/." "$bad/stage/"
# ASCII lines only: wine's cmd reads batch files in the OEM code page whatever chcp says.
printf '@echo off\r\nchcp 65001 >nul\r\necho first line\r\necho second line\r\nexit /b 1\r\n' >"$bad/stage/setup.bat"
/usr/bin/python3 scripts/windows/make_payload_zip.py "$bad/stage" "$bad/payload.zip"
printf '101 RCDATA "%s"\n' "$bad/payload.zip" >"$bad/payload.rc"
x86_64-w64-mingw32-windres "$bad/payload.rc" -O coff -o "$bad/payload.o"
x86_64-w64-mingw32-g++-posix -std=c++20 -O2 -mwindows -static -I installer -o "$bad/Setup-bad.exe" \
  installer/win/main_win.cpp "$bad/payload.o" "$out/cmake/libvorlaine_installer.a" -lz
run_installer "$bad/Setup-bad.exe" "$rc"
w="$(wait_window 'Vorlaine · 一键安装')" || fail "no confirmation box"
press "$w" Return
w="$(wait_window '安装失败')" || fail "no failure box for a failing setup script"
press "$w" Return
[ "$(wait_exit "$rc")" = 0 ] || fail "installer exit code after a failing setup"
box_shown "$rc.boxes" $'first line\r\nsecond line\r\n\nexit status 1' || fail "the failure box does not show the script's output"
[ ! -e "$user_dir/Desktop/Vorlaine.lnk" ] || fail "a shortcut after a failing setup"
grep -q kept "$install/data/marker.json" || fail "data was not kept"
step "failing setup: ok"

stop_wine
step "the installed service against the simulator: QR login, recording, conversion by ffmpeg.exe"
sim="${VORLAINE_SIM:-}"
if [ -z "$sim" ]; then
  cmake -S . -B "$out/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$out/native" -j "$(nproc 2>/dev/null || echo 2)" --target vendor-sim >/dev/null
  sim="$out/native/sim/vendor-sim"
fi
pki="$out/test-sim"
rm -rf "$pki" && mkdir -p "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Vorlaine test CA" \
  -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
  -keyout "$pki/ca.key" -out "$pki/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$pki/leaf.key" -out "$pki/leaf.csr" 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$pki/leaf.ext"
openssl x509 -req -in "$pki/leaf.csr" -CA "$pki/ca.pem" -CAkey "$pki/ca.key" -CAcreateserial -days 2 \
  -extfile "$pki/leaf.ext" -out "$pki/leaf.pem" 2>/dev/null
export VARO_APP_KEY="Test$(openssl rand -hex 4)" VARO_APP_SECRET="$(openssl rand -hex 8)"
export VARO_PRODUCT_KEY="test-$(openssl rand -hex 4)" VARO_WEBPLAYER_SECRET="$(openssl rand -hex 12)"
"$sim" --cert "$pki/leaf.pem" --key "$pki/leaf.key" --auto-confirm-ms 300 >"$pki/sim.log" 2>&1 &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null || true; cleanup' EXIT
base=""
for _ in $(seq 1 200); do
  base="$(grep -o 'https://127.0.0.1:[0-9]*' "$pki/sim.log" | head -n 1 || true)"
  [ -n "$base" ] && break
  sleep 0.05
done
[ -n "$base" ] || fail "the simulator did not start: $(cat "$pki/sim.log")"
# The service sees Linux paths through wine's Z: drive.
ca_windows="Z:$(echo "$pki/ca.pem" | tr / '\\')"
( cd "$install" && VARO_GATEWAY_BASE="$base" VARO_WEBPLAYER_BASE="$base" VARO_CA_FILE="$ca_windows" \
    VARO_HOST=127.0.0.1 VARO_PORT=8787 "$wine_bin" "$install/server/vorlaine-server.exe" >"$pki/service.log" 2>&1 ) &
api() { curl -fsS --max-time 180 -b "$pki/cookies" -c "$pki/cookies" "$@"; }
ok=""
for _ in $(seq 1 120); do
  if curl -fs -o /dev/null "http://127.0.0.1:8787/api/status"; then ok=1; break; fi
  sleep 0.5
done
[ -n "$ok" ] || fail "the service does not answer: $(cat "$pki/service.log")"
rm -f "$pki/cookies"
api -X POST "http://127.0.0.1:8787/api/qr/create" >/dev/null || fail "QR creation"
logged_in=""
for _ in $(seq 1 60); do
  if api "http://127.0.0.1:8787/api/qr/poll" | grep -q '"status":"ok"'; then logged_in=1; break; fi
  sleep 0.5
done
[ -n "$logged_in" ] || fail "QR login did not complete"
grep -q varo_web "$pki/cookies" || fail "no web session cookie"
api -X PUT -H 'Content-Type: application/json' --data '{"selected_device_ids":["xxxxS_0a1b2c3d4e5f"]}' \
  "http://127.0.0.1:8787/api/settings" >/dev/null || fail "selecting a camera"
segment=""
for _ in $(seq 1 120); do
  segment="$(find "$install/data/recordings" -name '*.flv' -size +20k 2>/dev/null | head -1 || true)"
  [ -n "$segment" ] && break
  sleep 0.5
done
[ -n "$segment" ] || fail "no segment recorded: $(tail -20 "$pki/service.log")"
# The segment as the playback page finds it: overview, then the camera's segments.
api "http://127.0.0.1:8787/api/playback/overview" >"$pki/overview.json" || fail "playback overview"
query="$(/usr/bin/python3 -c '
import json, sys, urllib.parse
camera = json.load(open(sys.argv[1]))["cameras"][0]
print(urllib.parse.urlencode({"folder": camera["folder"], "date": camera["latest_date"]}))' "$pki/overview.json")"
api "http://127.0.0.1:8787/api/playback/segments?$query" >"$pki/segments.json" || fail "segment listing"
rel="$(/usr/bin/python3 -c '
import json, sys, urllib.parse
segments = json.load(open(sys.argv[1]))["segments"]
print(urllib.parse.quote(segments[0]["rel"], safe="") if segments else "")' "$pki/segments.json")"
[ -n "$rel" ] || fail "the service lists no segments for the camera folder it recorded: $(cat "$pki/overview.json") $(cat "$pki/segments.json")"
api -o "$pki/segment.mp4" "http://127.0.0.1:8787/api/playback/playable?rel=$rel" || fail "conversion: $(tail -20 "$pki/service.log")"
[ "$(head -c 8 "$pki/segment.mp4" | tail -c 4)" = ftyp ] || fail "the converted segment is no MP4"
step "service under wine: ok ($(basename "$segment") converted, $(stat -c %s "$pki/segment.mp4") bytes of MP4)"

step "all passed"
