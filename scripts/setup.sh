#!/usr/bin/env bash
# Installs the Debian 12 packages that building (and, with "test", testing) the player needs.
# Packages already present are skipped, so running it again changes nothing.
set -euo pipefail

build_packages=(
  build-essential cmake pkg-config ca-certificates
  libavformat-dev libavcodec-dev libavutil-dev libswresample-dev
  libsoundtouch-dev libsdl2-dev libpipewire-0.3-dev libcurl4-openssl-dev libcjson-dev libsystemd-dev
)
test_packages=(
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  ffmpeg icecast2 binutils procps util-linux mount diffutils openssl
  clang libclang-rt-14-dev valgrind dpkg-dev file groff-base
  pulseaudio pulseaudio-utils dbus-daemon dbus-bin playerctl
  pipewire pipewire-pulse wireplumber pipewire-bin rtsp-server-perl
  iproute2 nftables vde-switch vde-wirefilter nginx-light
)

wanted=("${build_packages[@]}")
if [ "${1:-}" = test ]; then
  wanted+=("${test_packages[@]}")
fi

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
# Debian's rtsp-server-perl enables and starts a system-wide RTSP server; the tests start their
# own, so the one that this install started is stopped and left disabled.
if [[ " ${missing[*]} " == *" rtsp-server-perl "* ]] && command -v systemctl >/dev/null &&
  [ -d /run/systemd/system ]; then
  "${sudo[@]}" systemctl disable --now rtsp-server-perl.service >/dev/null 2>&1 || true
fi
