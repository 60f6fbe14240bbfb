#!/usr/bin/env bash
# Sets the machine up, builds and runs the whole test suite.
#   scripts/test.sh                          normal build (build/)
#   scripts/test.sh --sanitize thread        ThreadSanitizer build (build-thread/)
#   scripts/test.sh --sanitize address,undefined
#   scripts/test.sh --schedule               the lock and reload tests with schedule points
#                                            (seeded pauses at every lock, module call and
#                                            callback), under AddressSanitizer + UBSan, the
#                                            stress once per seed (build-schedule/)
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize=""
schedule=""
case "${1:-}" in
    --sanitize) sanitize="${2:?sanitizer list}" ;;
    --schedule) schedule=1; sanitize="address,undefined" ;;
    "") ;;
    *) echo "usage: $0 [--sanitize LIST | --schedule]" >&2; exit 2 ;;
esac

if [ -z "${IMAGEEFFECT_SKIP_SETUP:-}" ]; then
    ./scripts/setup.sh
    export IMAGEEFFECT_SKIP_SETUP=1
fi

build=build
if [ -n "$schedule" ]; then
    build=build-schedule
elif [ -n "$sanitize" ]; then
    build="build-${sanitize//,/-}"
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DIMAGEEFFECT_SANITIZE="$sanitize" -DIMAGEEFFECT_SCHEDULE_POINTS="${schedule:+ON}"
if [ -n "$schedule" ]; then
    cmake --build "$build" --target LockTest ReloadTest imageeffect_fixture_plugins
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -R '^(LockTest|ReloadTest)\.'
else
    cmake --build "$build"
    ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
fi
