#!/usr/bin/env bash
# Builds the libraries, the host binder, the programs and the benchmarks with clang's
# thread-safety analysis, warnings as errors: a field read without the lock that guards it,
# or an _l method called without its lock, fails here (build-clang/).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${IMAGEEFFECT_SKIP_SETUP:-}" ]; then ./scripts/setup.sh; fi
CC=clang CXX=clang++ cmake -S . -B build-clang -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DIMAGEEFFECT_WERROR=ON -DIMAGEEFFECT_BUILD_TESTS=OFF -DIMAGEEFFECT_BUILD_BENCH=ON
cmake --build build-clang
echo "thread-safety analysis passed"
