#!/usr/bin/env bash
# Starts the service from build/stage on HOST:PORT (127.0.0.1:8787 by default).
# Without camera-cloud settings (no VARO_GATEWAY_BASE in the environment and no
# vendor.json in the data folder) it runs a demo: the camera-cloud simulator
# starts beside it, with keys and a CA made for this run, and the service is
# pointed at it. The simulator confirms a QR login by itself after 3 s.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
stage="$build/stage"
host=${HOST:-127.0.0.1}
port=${PORT:-8787}
data="${TRIM_PKGVAR:-$stage/data}"

if [ -n "${VARO_GATEWAY_BASE:-}" ] || [ -f "$data/vendor.json" ]; then
  echo "Vorlaine: using the configured camera cloud."
  exec env VARO_HOST="$host" VARO_PORT="$port" "$stage/server/vorlaine-server"
fi

demo="$build/demo"
mkdir -p "$demo"
if [ ! -f "$demo/leaf.pem" ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 365 -subj "/CN=Vorlaine demo CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$demo/ca.key" -out "$demo/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$demo/leaf.key" -out "$demo/leaf.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > "$demo/leaf.ext"
  openssl x509 -req -in "$demo/leaf.csr" -CA "$demo/ca.pem" -CAkey "$demo/ca.key" -CAcreateserial -days 365 \
    -extfile "$demo/leaf.ext" -out "$demo/leaf.pem" 2>/dev/null
fi
# Demo keys, made once: the simulator and the service must agree on them.
if [ ! -f "$demo/keys.env" ]; then
  umask 077
  { echo "VARO_APP_KEY=Demo$(openssl rand -hex 4)"; echo "VARO_APP_SECRET=$(openssl rand -hex 8)"
    echo "VARO_PRODUCT_KEY=demo-$(openssl rand -hex 4)"; echo "VARO_WEBPLAYER_SECRET=$(openssl rand -hex 12)"; } > "$demo/keys.env"
fi
set -a
. "$demo/keys.env"
set +a

"$build/sim/vendor-sim" --cert "$demo/leaf.pem" --key "$demo/leaf.key" --auto-confirm-ms 3000 > "$demo/vendor-sim.log" 2>&1 &
sim_pid=$!
trap 'kill $sim_pid 2>/dev/null || true' EXIT INT TERM
base=""
for _ in $(seq 1 200); do
  base=$(grep -o 'https://127.0.0.1:[0-9]*' "$demo/vendor-sim.log" | head -n 1 || true)
  [ -n "$base" ] && break
  kill -0 $sim_pid 2>/dev/null || { cat "$demo/vendor-sim.log"; exit 1; }
  sleep 0.05
done
[ -n "$base" ] || { echo "the simulator did not start"; cat "$demo/vendor-sim.log"; exit 1; }

cat <<BANNER
================================================================================
 DEMO MODE: the cameras are SIMULATED.
 No camera-cloud settings are configured, so the camera-cloud simulator runs at
 $base (its log: $demo/vendor-sim.log).
 Open http://$host:$port/ and create a QR code: the simulator confirms the login
 by itself after 3 seconds. Live preview plays the simulator's stand-in player
 script from $base/player/WebPlayer.js: open that address once
 and accept its certificate (made for this demo, CA in $demo/ca.pem), or import
 the CA into the browser. To use the real cloud, set the VARO_* settings (see
 README.md) or put vendor.json into $data.
================================================================================
BANNER
VARO_GATEWAY_BASE="$base" VARO_WEBPLAYER_BASE="$base" VARO_CA_FILE="$demo/ca.pem" \
  VARO_PLAYER_SCRIPT_URL="$base/player/WebPlayer.js" \
  VARO_HOST="$host" VARO_PORT="$port" "$stage/server/vorlaine-server" &
server_pid=$!
trap 'kill $server_pid $sim_pid 2>/dev/null || true' EXIT INT TERM
wait $server_pid
