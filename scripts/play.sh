#!/usr/bin/env bash
# Sets up, builds and plays: bash scripts/play.sh ADDRESS (or -a for the station list).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
cmake -S "$root" -B "$root/build" -DVELTRAMONDE_TESTS=OFF >/dev/null
cmake --build "$root/build" -j"$(nproc)" >/dev/null
exec "$root/build/veltramonde" "$@"
