#!/usr/bin/env bash
# The unit and integration tests again, built with sanitizers:
#   asan  AddressSanitizer + LeakSanitizer + UndefinedBehaviorSanitizer, in build-asan/
#   tsan  ThreadSanitizer, in build-tsan/
# The tests start the sanitized service, relay tool and simulator programs, so
# their reports count too: every sanitized process writes its reports to
# <build>/sanitizer-reports/, and any report there fails the run even when the
# test that caused it passed.
#
#   scripts/sanitize.sh            both
#   scripts/sanitize.sh tsan       one
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
jobs="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
kinds=("$@")
[ ${#kinds[@]} -gt 0 ] || kinds=(asan tsan)

run_kind() {
  local kind="$1" flags dir="$root/build-$1"
  case "$kind" in
    asan) flags="address,undefined" ;;
    tsan) flags="thread" ;;
    *) echo "sanitize.sh: unknown kind '$kind' (asan or tsan)" >&2; return 2 ;;
  esac

  echo "[sanitize] $kind: building in $dir"
  # -O1 with line tables only: a third of the compile time of -O2 -g under the
  # sanitizers, and reports still name file and line. Assertions stay on.
  cmake -S "$root" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
    -DVORLAINE_SANITIZE="$flags" >/dev/null
  cmake --build "$dir" -j "$jobs" --target unit_tests integration_tests stage vendor-sim >/dev/null

  local reports="$dir/sanitizer-reports"
  rm -rf "$reports"
  mkdir -p "$reports"
  local supp="$root/scripts/sanitizers"
  export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1:check_initialization_order=1"
  export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
  export UBSAN_OPTIONS="log_path=$reports/ubsan:print_stacktrace=1:halt_on_error=1"
  export TSAN_OPTIONS="log_path=$reports/tsan:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

  echo "[sanitize] $kind: running the unit and integration tests"
  local status=0
  (cd "$dir" && ctest --output-on-failure -j "$jobs") || status=$?

  local found
  found="$(find "$reports" -type f -size +0 | sort)"
  if [ -n "$found" ]; then
    echo "[sanitize] $kind: sanitizer reports:" >&2
    local f
    for f in $found; do
      echo "==== $f" >&2
      cat "$f" >&2
    done
    return 1
  fi
  if [ "$status" -ne 0 ]; then
    echo "[sanitize] $kind: tests failed" >&2
    return "$status"
  fi
  echo "[sanitize] $kind: no reports, every test passed"
}

for kind in "${kinds[@]}"; do
  run_kind "$kind"
done
