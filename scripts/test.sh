#!/usr/bin/env bash
# Sets up, builds and runs every test: bash scripts/test.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh" test
cmake -S "$root" -B "$root/build" -DVELTRAMONDE_TESTS=ON >/dev/null
cmake --build "$root/build" -j"$(nproc)"
cd "$root/build"
ctest -j2 --output-on-failure --timeout 300
