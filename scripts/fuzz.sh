#!/usr/bin/env bash
# The fuzz targets (fuzz/, clang + libFuzzer with ASan and UBSan) in build-fuzz/.
#
#   scripts/fuzz.sh            each target for FUZZ_SECONDS seconds (default 60)
#                              on a scratch copy of its checked-in corpus
#   scripts/fuzz.sh --corpus   each target once over its checked-in corpus (CI)
#   scripts/fuzz.sh [--corpus] NAME...   only these targets
#
# Crash inputs land in build-fuzz/artifacts/<target>/; the exit status is
# non-zero when any target crashed, leaked or broke one of its checks.
set -euo pipefail

# All in one function: bash has read the whole script before it runs any of it.
main() {
  root="$(cd "$(dirname "$0")/.." && pwd)"
  build="$root/build-fuzz"
  seconds="${FUZZ_SECONDS:-60}"
  jobs="${FUZZ_JOBS:-2}"

  mode=fuzz
  if [ "${1:-}" = "--corpus" ]; then mode=corpus; shift; fi

  # The build: configured once, rebuilt quietly when sources changed.
  mkdir -p "$build"
  if [ ! -f "$build/CMakeCache.txt" ]; then
    CC=clang CXX=clang++ cmake -S "$root/fuzz" -B "$build" -DCMAKE_BUILD_TYPE=Fuzz >"$build/configure.log" 2>&1 || {
      cat "$build/configure.log"; rm -f "$build/CMakeCache.txt"; exit 1; }
  fi
  if ! cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1; then
    grep -E "error|Error" "$build/build.log" | head -40 || tail -40 "$build/build.log"
    echo "[fuzz] build failed (full log: $build/build.log)"
    exit 1
  fi

  targets=("$@")
  if [ ${#targets[@]} -eq 0 ]; then mapfile -t targets <"$build/targets.txt"; fi

  export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1:symbolize=1}"
  export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

  # Files a target makes for itself (recording folders) go here, cleared after.
  export VORLAINE_FUZZ_SCRATCH="$build/scratch"
  trap 'rm -rf "$VORLAINE_FUZZ_SCRATCH"' EXIT

  failed=()
  for t in "${targets[@]}"; do
    seeds="$root/fuzz/corpus/$t"
    artifacts="$build/artifacts/$t"
    log="$build/logs/$t.log"
    mkdir -p "$artifacts" "$(dirname "$log")"
    if [ "$mode" = corpus ]; then
      args=(-runs=0 -timeout=10 -rss_limit_mb=2048 "$seeds")
      started=$(date +%s)
    else
      # A scratch corpus: the checked-in seeds plus whatever earlier runs found.
      scratch="$build/corpus/$t"
      mkdir -p "$scratch"
      cp -n "$seeds"/* "$scratch"/ 2>/dev/null || true
      args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "$scratch")
      started=$(date +%s)
      echo "[fuzz] $t for ${seconds}s"
    fi
    if "$build/$t" -artifact_prefix="$artifacts/" "${args[@]}" >"$log" 2>&1; then
      if [ "$mode" = fuzz ]; then
        echo "[fuzz] $t: ok ($(grep -Eo 'stat::number_of_executed_units: *[0-9]+' "$log" | grep -Eo '[0-9]+$' || echo '?') runs, $(( $(date +%s) - started ))s)"
      fi
    else
      failed+=("$t")
      echo "[fuzz] $t: FAILED, log $log"
      grep -E "ERROR: |runtime error:|check failed:|SUMMARY:" "$log" | head -5 | sed 's/^/[fuzz]   /'
      grep -Eo "Test unit written to .*" "$log" | sort -u | sed 's/^Test unit written to /[fuzz]   artifact: /' || true
    fi
  done

  if [ ${#failed[@]} -gt 0 ]; then
    echo "[fuzz] failed: ${failed[*]}"
    exit 1
  fi
  echo "[fuzz] ${#targets[@]} targets passed ($mode)"
}

main "$@"
