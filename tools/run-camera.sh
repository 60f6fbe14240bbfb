#!/usr/bin/env bash
# The main command: sets the machine up (once: see scripts/setup.sh), builds, installs the
# SDK with the sample plug-ins and the host camera into out/sdk, and runs the installed
# camera on its test pattern with three sample plug-ins. It prints where the pictures are
# (out/camera).
#   tools/run-camera.sh [more imageeffect-camera options] [plugin...]
# Plug-ins named here run instead of the three (and without their --set blur:radius=4), and
# --list, --help and --version go to the camera alone.
# The camera runs in the folder this was started from, so relative paths such as
# -i photo.jpg or -o pictures mean what they say there.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

if [ -z "${IMAGEEFFECT_SKIP_SETUP:-}" ]; then
    "$root/scripts/setup.sh"
fi

(
    cd "$root"
    cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
    # Everything the install copies: libraries, samples and the programs.
    cmake --build build --target imageeffect-sdk
    cmake --install build --prefix out/sdk
) >&2

camera="$root/out/sdk/bin/imageeffect-camera"
# shellcheck source=run-camera-args.sh
source "$root/tools/run-camera-args.sh"
defaults=(mirror blur capture --set blur:radius=4)
if defaults_give_way "$("$camera" --help)" "$@"; then
    defaults=()
fi
exec "$camera" "${defaults[@]}" -o "$root/out/camera" "$@"
