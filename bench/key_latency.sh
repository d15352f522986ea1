#!/usr/bin/env bash
# Key-to-ear latency: the time from writing a key byte on the player's terminal to the first
# changed sample in SDL's disk-driver output, for "-" (volume) and "p" (pause, then resume), on
# a local file and on a loopback HTTP stream sent at real-time pace. Prints a Markdown table of
# the median, smallest and largest latency (seconds) over several presses.
#
#   bash bench/key_latency.sh
#
# Environment: RUNS (presses per key and input, default 7), BENCH_BUILD_DIR (build folder,
# default build-bench; configured with the benchmarks on when the driver is not there yet),
# VELTRAMONDE_BIN (the player; the build's by default), JOBS (default 2), VERBOSE=1 (every
# press on standard error), KEY_LATENCY_OPTIONS (more options of bench/key_latency, such as
# "--user NAME --monitor SOURCE" to run the player as NAME and listen through PulseAudio).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/.." && pwd)
presses=${RUNS:-7}
build=${BENCH_BUILD_DIR:-$root/build-bench}
jobs=${JOBS:-2}

# A new build folder is made optimised and without tests; an existing one keeps its settings
# and only gets the benchmarks switched on.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELTRAMONDE_TESTS=OFF \
    -DVELTRAMONDE_BENCH=ON >/dev/null
elif ! grep -q '^VELTRAMONDE_BENCH:BOOL=ON' "$build/CMakeCache.txt"; then
  cmake -S "$root" -B "$build" -DVELTRAMONDE_BENCH=ON >/dev/null
fi
cmake --build "$build" -j"$jobs" --target veltramonde key_latency >/dev/null
player=${VELTRAMONDE_BIN:-$build/veltramonde}
verbose=()
[ "${VERBOSE:-0}" = 1 ] && verbose=(--verbose)
read -r -a extra <<<"${KEY_LATENCY_OPTIONS:-}"

echo "| input | key | presses | median s | min s | max s | spread s |"
echo "|---|---|---|---|---|---|---|"
status=0
for input in file stream; do
  "$build/bench/key_latency" --player "$player" --input "$input" --presses "$presses" \
    "${verbose[@]}" "${extra[@]}" || status=1
done
exit $status
