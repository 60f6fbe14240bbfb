#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the tools need. Runs apt-get only
# when one of them is missing, so a set-up machine needs neither root nor the network; set
# IMAGEEFFECT_SKIP_SETUP=1 to skip even the check (the other scripts honour it).
set -euo pipefail
packages=(
    build-essential cmake ninja-build pkg-config
    android-libutils-dev android-liblog-dev android-libbase-dev
    libgtest-dev libgmock-dev libbenchmark-dev libdbus-1-dev
    libturbojpeg0-dev libpng-dev
    libelf-dev libdw-dev
    libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libavdevice-dev
    libsdl2-dev libx11-dev xvfb xdotool
    libhwy-dev libyuv-dev
    clang libclang-rt-14-dev
    nlohmann-json3-dev help2man bash-completion
    valgrind python3
)
missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    if [ "$status" != installed ]; then missing+=("$package"); fi
done
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
echo "setup: installing ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${missing[@]}"
