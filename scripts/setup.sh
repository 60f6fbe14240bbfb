#!/usr/bin/env bash
# Installs every Debian 12 package the build, the tests and the tools need.
set -euo pipefail
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends \
    build-essential cmake ninja-build pkg-config \
    android-libutils-dev android-liblog-dev \
    libgtest-dev libgmock-dev libbenchmark-dev \
    libturbojpeg0-dev libpng-dev \
    libelf-dev \
    libhwy-dev libyuv-dev \
    clang libclang-rt-14-dev \
    valgrind python3
