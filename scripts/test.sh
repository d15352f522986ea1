#!/usr/bin/env bash
# Sets up, builds and runs every test, then the sanitizer builds and the fuzz targets:
#   bash scripts/test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" test
cmake -S "$root" -B "$root/build" -DVELTRAMONDE_TESTS=ON >/dev/null
cmake --build "$root/build" -j"$(nproc)"
cd "$root/build"
ctest --no-tests=error -j2 --output-on-failure --timeout 300
# Then the same suite (without the "heavy" end-to-end programs) under sanitizers, and the
# fuzz targets for a bounded time; each fails on any report or crash.
bash "$root/scripts/sanitize.sh"
bash "$root/scripts/fuzz.sh"
