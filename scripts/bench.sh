#!/usr/bin/env bash
# Runs the benchmarks (all, or the one named) from the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD:-build}
name=${1:-}
status=0
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] || continue
  short=$(basename "$b"); short=${short#bench_}
  if [ -n "$name" ] && [ "$short" != "$name" ] && [ "${short//_/-}" != "$name" ]; then continue; fi
  echo "== $short"
  "$b" || status=1
done
exit $status
