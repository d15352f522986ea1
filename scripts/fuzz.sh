#!/usr/bin/env bash
# Builds the libFuzzer targets (clang with AddressSanitizer and UndefinedBehaviorSanitizer)
# into build-fuzz, replays the corpora kept in fuzz/corpus/, then fuzzes each target for a
# bounded time and prints its figures.
#   bash scripts/fuzz.sh                                  every target, 20 s each
#   FUZZ_SECONDS=600 bash scripts/fuzz.sh station_list    one target, longer
# Targets: config_file, station_list, response_chunk, playlist, terminal_text, stream_metadata,
# bus_text.
# A crash fails the run, and its input is copied into fuzz/corpus/TARGET/, so that the corpus
# replay (ctest -L fuzz in build-fuzz/fuzz) keeps running it once the fault is fixed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-fuzz"
seconds=${FUZZ_SECONDS:-20}
targets=(config_file station_list response_chunk playlist terminal_text stream_metadata bus_text)
if [ $# -gt 0 ]; then
  targets=("$@")
fi

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVELTRAMONDE_FUZZ=ON -DVELTRAMONDE_TESTS=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
pattern=$(IFS='|'; echo "${targets[*]}")
(cd "$build/fuzz" && ctest --no-tests=error --output-on-failure -L fuzz -R "^fuzz_corpus_($pattern)\$")

summary="$build/fuzz-summary.txt"
: >"$summary"
# One target for `seconds`; its status goes to $build/fuzz-TARGET.status.
fuzz_one() {
  local target=$1 result=0
  local work="$build/corpus/$target" crashes="$build/crashes/$target"
  rm -rf "$crashes"
  mkdir -p "$work" "$crashes"
  # New inputs go to the first folder (the work corpus); the kept corpus is read only.
  "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$work" "$root/fuzz/corpus/$target" \
    >"$build/fuzz-$target.log" 2>&1 || result=$?
  echo "$result" >"$build/fuzz-$target.status"
}
# Each fuzzer keeps one core busy: as many run at once as there are cores.
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do
    wait -n || true
  done
  fuzz_one "$target" &
done
wait

status=0
for target in "${targets[@]}"; do
  crashes="$build/crashes/$target"
  log="$build/fuzz-$target.log"
  result=$(cat "$build/fuzz-$target.status")
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$last")
  line="fuzz $target: ${runs:-?} runs in ${seconds} s, ${speed:-?} exec/s, corpus ${corp:-?} (inputs/bytes), cov ${cov:-?} edges, ft ${ft:-?} features"
  echo "$line" | tee -a "$summary"

  if [ "$result" -ne 0 ]; then
    status=1
    echo "---- fuzz_$target failed (status $result); the end of $log:" >&2
    tail -n 40 "$log" >&2
    for input in "$crashes"/*; do
      [ -f "$input" ] || continue
      cp "$input" "$root/fuzz/corpus/$target/"
      echo "added to the corpus: fuzz/corpus/$target/$(basename "$input")" >&2
    done
  fi
done
exit $status
