#!/usr/bin/env bash
# Builds the player and its tests with sanitizers and runs the unit tests and the end-to-end
# tests not labelled "heavy"; any sanitizer report fails the run.
#   bash scripts/sanitize.sh            both builds: address+undefined, then thread
#   bash scripts/sanitize.sh address    build-asan only (AddressSanitizer, LeakSanitizer, UBSan)
#   bash scripts/sanitize.sh thread     build-tsan only (ThreadSanitizer)
# Extra arguments after the kind go to ctest (for example -R Playback).
# Reports are found in the sanitizers' log files, not from exit statuses: every sanitizer
# runs with exitcode=0, so the tests still see the statuses the player itself chose.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
supp="$root/tests/sanitizer"

kinds=(address thread)
if [ $# -gt 0 ]; then
  kinds=("$1")
  shift
fi

# Prints every log file in `$1` and returns 1 when there is any.
check_logs() {
  local logs=$1 found=0
  for log in "$logs"/*; do
    [ -s "$log" ] || continue
    found=1
    echo "---- sanitizer report: $log" >&2
    head -n 60 "$log" >&2
  done
  return "$found"
}

status=0
for kind in "${kinds[@]}"; do
  case "$kind" in
    address) build="$root/build-asan" sanitize="address;undefined" ;;
    thread) build="$root/build-tsan" sanitize="thread" ;;
    *) echo "unknown sanitizer build: $kind (address or thread)" >&2; exit 2 ;;
  esac
  start=$SECONDS
  cmake -S "$root" -B "$build" -DVELTRAMONDE_TESTS=ON -DVELTRAMONDE_SANITIZE="$sanitize" \
    >/dev/null
  cmake --build "$build" -j"$(nproc)" --target light_tests
  built=$SECONDS
  logs="$build/sanitizer-logs"
  rm -rf "$logs"
  mkdir -p "$logs"

  # halt_on_error=0 lets a run show every report; ASan stops at its first, since memory is
  # no longer trustworthy after a bad access.
  common="exitcode=0:print_suppressions=0"
  export ASAN_OPTIONS="log_path=$logs/asan:$common:detect_leaks=1:halt_on_error=1"
  export LSAN_OPTIONS="log_path=$logs/lsan:$common:suppressions=$supp/lsan.supp"
  export UBSAN_OPTIONS="log_path=$logs/ubsan:$common:halt_on_error=0:print_stacktrace=1:suppressions=$supp/ubsan.supp"
  # report_thread_leaks=0: on a failure exit the player ends without waiting for its keyboard
  # thread on purpose; TSan would call that a leaked thread (and exit 66) at random.
  export TSAN_OPTIONS="log_path=$logs/tsan:$common:halt_on_error=0:report_thread_leaks=0:second_deadlock_stack=1:suppressions=$supp/tsan.supp"

  tests=0
  (cd "$build" && ctest --no-tests=error -j2 --output-on-failure --timeout 300 \
    -L '^(unit|e2e)$' -LE '^heavy$' "$@") || tests=$?
  unset ASAN_OPTIONS LSAN_OPTIONS UBSAN_OPTIONS TSAN_OPTIONS
  reports=0
  check_logs "$logs" || reports=1
  echo "sanitizer build $kind: build $((built - start)) s, tests $((SECONDS - built)) s," \
    "ctest status $tests, $( [ $reports -eq 0 ] && echo "no reports" || echo "REPORTS in $logs")"
  if [ $tests -ne 0 ] || [ $reports -ne 0 ]; then
    status=1
  fi
done
exit $status
