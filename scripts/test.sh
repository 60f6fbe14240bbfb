#!/usr/bin/env bash
# Sets the machine up, builds and runs the whole test suite.
#   scripts/test.sh                          normal build (build/)
#   scripts/test.sh --sanitize thread        ThreadSanitizer build (build-thread/)
#   scripts/test.sh --sanitize address,undefined
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
if [ "${1:-}" = "--sanitize" ]; then sanitize="${2:?sanitizer list}"; fi

if [ -z "${IMAGEEFFECT_SKIP_SETUP:-}" ]; then
    ./scripts/setup.sh
    export IMAGEEFFECT_SKIP_SETUP=1
fi

build=build
if [ -n "$sanitize" ]; then build="build-${sanitize//,/-}"; fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DIMAGEEFFECT_SANITIZE="$sanitize"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
