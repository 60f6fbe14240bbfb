#!/usr/bin/env bash
# The README's main command: see tools/run-camera.sh.
exec "$(dirname "$0")/../tools/run-camera.sh" "$@"
