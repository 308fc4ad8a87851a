#!/usr/bin/env bash
# make soak: the service against the camera-cloud simulator with 16 cameras
# for SOAK_MINUTES minutes (30) while faults are injected at random, then a
# table of checks; non-zero exit status when any check fails. The driver is
# soak/ (build/soak/vorlaine-soak); its work folder, with the service's and
# the simulator's logs, is $BUILD/soak-run (SOAK_OUT to choose another).
# SOAK_SEED repeats a run's random choices.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
export SOAK_MINUTES=${SOAK_MINUTES:-30}
if ! command -v ffmpeg >/dev/null; then
  echo "soak: ffmpeg is needed (make deps)" >&2
  exit 2
fi
# make soak has built everything already; a direct run builds what it needs.
if [ ! -x "$BUILD/soak/vorlaine-soak" ] || [ "${SOAK_REBUILD:-1}" = 1 ]; then
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$BUILD" -j "${JOBS:-2}" --target vorlaine-soak stage vendor-sim >/dev/null
fi
exec "$BUILD/soak/vorlaine-soak"
