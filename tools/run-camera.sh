#!/usr/bin/env bash
# The main command: sets the machine up, builds, installs the SDK with the sample plug-ins
# and the host camera into out/sdk, and runs the installed camera on its test pattern with
# three sample plug-ins. It prints where the pictures are (out/camera).
#   tools/run-camera.sh [more imageeffect-camera options]
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${IMAGEEFFECT_SKIP_SETUP:-}" ]; then
    ./scripts/setup.sh
fi

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Everything the install copies: libraries, samples, the camera and the checker.
cmake --build build --target imageeffect-sdk
cmake --install build --prefix out/sdk

out/sdk/bin/imageeffect-camera mirror blur capture --set blur:radius=4 -o out/camera "$@"
