#!/usr/bin/env bash
# Builds the libFuzzer targets with clang, AddressSanitizer and UndefinedBehaviorSanitizer in
# a build folder of their own, then runs each from its seed corpus for a bounded time.
# Fails on a crash, a leak, a timeout, an out-of-memory or any sanitizer report.
#
#   fuzz/run.sh                                  every target, 60 s each
#   FUZZ_SECONDS=600 fuzz/run.sh fuzz_parameters one target, ten minutes
#
# New inputs go to <build>/corpus/<target>, findings to <build>/artifacts; fuzz/corpus/ is
# only read. Replay a finding with: <build>/fuzz/<target> <artifact>
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
build="${FUZZ_BUILD_DIR:-build-fuzz}"
targets=(fuzz_parameters fuzz_client_stub fuzz_service_stub fuzz_effect_stub fuzz_dump_arguments
         fuzz_wire_decoder)
if [ $# -gt 0 ]; then targets=("$@"); fi
# The parameter text and the dump's arguments cost time in proportion to their length (each
# entry is sorted into the set, each argument may write a report) while every branch is
# reached with a few dozen bytes: at libFuzzer's default of 4 KiB those two targets spent
# their minutes on a few long inputs. 256 bytes still hold some 80 entries or arguments.
declare -A target_options=(
    [fuzz_parameters]="-max_len=256"
    [fuzz_dump_arguments]="-max_len=256"
)

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
      -DIMAGEEFFECT_SANITIZE=address,undefined \
      -DIMAGEEFFECT_BUILD_TESTS=ON -DIMAGEEFFECT_BUILD_FUZZERS=ON \
      -DCMAKE_PROJECT_INCLUDE="$PWD/fuzz/FuzzHook.cmake" >/dev/null
cmake --build "$build" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

mkdir -p "$build/artifacts" "$build/logs"
failed=()
for target in "${targets[@]}"; do
    corpus="$build/corpus/$target"
    log="$build/logs/$target.log"
    mkdir -p "$corpus"
    echo "== $target: ${seconds} s"
    # -timeout is per input: a hang of one input is a finding like a crash. Refused requests
    # log a line each, so only the end of the output is kept; the verdict is the exit status.
    # shellcheck disable=SC2086  # the options are separate words
    if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
            ${target_options[$target]:-} \
            -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" \
            "$corpus" "fuzz/corpus/$target" 2>&1 | tail -n 3000 >"$log"; then
        grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb|#[0-9]+ +DONE)" "$log" || true
    else
        echo "!! $target failed; the end of $log:"
        tail -n 60 "$log"
        failed+=("$target")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing failed: ${failed[*]}"
    exit 1
fi
echo "fuzzing passed: ${targets[*]}"
