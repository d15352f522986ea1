#!/usr/bin/env bash
# Installs what the comparison needs, builds the player optimised (and, for comparison, with a
# 2048-frame device buffer, and at BEFORE if given), then runs bench/compare, which prints the
# Markdown tables on standard output and its progress on standard error.
#
#   bash bench/run.sh                       # every measure, RUNS=5
#   ONLY=steady,keys RUNS=3 bash bench/run.sh
#
# The environment goes through to bench/compare: RUNS, RUNS_<measure>, ONLY (a comma list of
# cpu rss start steady recovery gaps paced keys steady_pulse gaps_pulse keys_pulse keys_stack
# gaps_stack stack_pulse stack_pipewire profile bus https link link_outages link_growth link_hls
# micro), BENCH_USER,
# KEEP=1. Here: BEFORE (a commit whose player the stack measures add), BENCH_BUILD_DIR
# (build-bench; the others beside it, with -2048 and -before), JOBS (2).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
jobs=${JOBS:-2}

bash "$root/scripts/setup.sh"
missing=()
for package in libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl ffmpeg mpv icecast2 \
  util-linux procps linux-perf pulseaudio pulseaudio-utils pipewire pipewire-pulse wireplumber \
  pipewire-bin dbus-daemon vde-switch vde-wirefilter iproute2 nftables nginx-light; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
    "${missing[@]}" >/dev/null
fi
# The players' user: not root, whose audio thread SDL would give a raised priority.
user=${BENCH_USER:-veltramonde-bench}
if [ "$(id -u)" -eq 0 ] && ! id "$user" >/dev/null 2>&1; then
  useradd --system --create-home --home-dir "/var/lib/$user" --shell /usr/sbin/nologin "$user"
fi

configure() { # folder, source, extra options
  cmake -S "$2" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${@:3}" >/dev/null
}
configure "$build" "$root" -DVELTRAMONDE_TESTS=ON -DVELTRAMONDE_BENCH=ON
cmake --build "$build" -j"$jobs" --target compare >/dev/null
# The same player with a 2048-frame device buffer, for comparison only.
configure "$build-2048" "$root" -DVELTRAMONDE_TESTS=OFF -DVELTRAMONDE_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-DVELTRAMONDE_DEVICE_FRAMES=2048
cmake --build "$build-2048" -j"$jobs" --target veltramonde >/dev/null
before=()
if [ -n "${BEFORE:-}" ]; then
  rm -rf "$build-before"
  mkdir -p "$build-before/src"
  git -C "$root" archive "$BEFORE" | tar -x -C "$build-before/src"
  configure "$build-before" "$build-before/src" -DVELTRAMONDE_TESTS=OFF -DVELTRAMONDE_BENCH=OFF
  cmake --build "$build-before" -j"$jobs" --target veltramonde >/dev/null
  before=(--player-before "$build-before/veltramonde" --before "$BEFORE")
fi
exec "$build/bench/compare" --player "$build/veltramonde" --player-2048 "$build-2048/veltramonde" \
  --sdl-floor "$build/bench/sdl_floor" --micro "$build/bench/micro_benchmark" "${before[@]}"
