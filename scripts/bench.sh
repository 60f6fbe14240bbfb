#!/usr/bin/env bash
# Builds the dispatch benchmark in a Release build (build-bench/), runs it and prints the table:
# every case's median, and the dispatch's ratios against their targets, all from one run. The
# cases across processes (binder against imageeffectd, isolated plug-ins) run after it, in
# binaries of their own, unpinned, with the same repetitions and filter; load and unload across
# processes once more with both processes on the in-process cases' CPU.
#
#   scripts/bench.sh                      15 repetitions of every case
#   scripts/bench.sh --repetitions 5      fewer, for a quick look
#   scripts/bench.sh --filter 'Dispatch|Floor|Mutex'
#   scripts/bench.sh --cpu 3              pin the in-process cases to CPU 3 (default: the last
#                                         CPU; "none" to not pin)
#   scripts/bench.sh --clip-rounds 3      rounds of the clip runs (default 5; 0 leaves them out)
#
# Last, the host camera runs a 1080p H.264 clip through mirror and blur to an FFV1 video,
# against ffmpeg's command line on the same clip, one CPU and every CPU (bench/clip_bench.py):
# whole processes, in shuffled rounds, with the machine's load before and after.
#
# The repetitions run in random order across the cases, so a change in the machine's load
# during the run spreads over all of them instead of biasing one ratio.
set -euo pipefail
cd "$(dirname "$0")/.."

repetitions=15
min_time=0.2
filter=""
cpu=""
clip_rounds=5
while [ $# -gt 0 ]; do
    case "$1" in
        --repetitions) repetitions="${2:?count}"; shift 2 ;;
        --min-time) min_time="${2:?seconds}"; shift 2 ;;
        --filter) filter="${2:?regex}"; shift 2 ;;
        --cpu) cpu="${2:?cpu number or none}"; shift 2 ;;
        --clip-rounds) clip_rounds="${2:?count}"; shift 2 ;;
        *) echo "usage: $0 [--repetitions N] [--min-time S] [--filter REGEX] [--cpu N|none]" \
                "[--clip-rounds N]" >&2
           exit 2 ;;
    esac
done

if ! command -v python3 >/dev/null; then
    echo "bench.sh: the table is printed by python3 (apt-get install python3)" >&2
    exit 1
fi

# Everything the build needs; OpenCV, whose box filter and flip the sample effects are judged
# against in the same run, and ffmpeg's command line, which the camera's clip run is (nothing
# else uses them, so the test setup leaves them out).
if [ -z "${IMAGEEFFECT_SKIP_SETUP:-}" ]; then
    ./scripts/setup.sh
    missing=()
    dpkg -s libopencv-dev >/dev/null 2>&1 || missing+=(libopencv-dev)
    command -v ffmpeg >/dev/null || missing+=(ffmpeg)
    if [ ${#missing[@]} -gt 0 ]; then
        SUDO=""
        if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi
        DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends \
            "${missing[@]}"
    fi
fi

build="${BENCH_BUILD_DIR:-build-bench}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DIMAGEEFFECT_SANITIZE= >/dev/null
cmake --build "$build" --target imageeffect_bench imageeffect_bench_ipc imageeffect_bench_isolation \
    imageeffect-camera

# The service opens plug-ins by bare file name: the loader must find the bench modules and the
# samples. The folders come from the build, which knows where it put them.
search_path=$(sed -n 's/^IMAGEEFFECT_BENCH_SEARCH_PATH:INTERNAL=//p' "$build/CMakeCache.txt")
if [ -z "$search_path" ]; then
    echo "bench.sh: $build/CMakeCache.txt names no plug-in folders" >&2
    exit 1
fi

pin=()
if [ "$cpu" != "none" ] && command -v taskset >/dev/null; then
    if [ -z "$cpu" ]; then cpu=$(( $(nproc) - 1 )); fi
    pin=(taskset -c "$cpu")
fi

json="$build/bench.json"
args=(--benchmark_repetitions="$repetitions"
      --benchmark_report_aggregates_only=true
      --benchmark_enable_random_interleaving=true
      --benchmark_min_time="$min_time"
      --benchmark_out="$json"
      --benchmark_out_format=json)
if [ -n "$filter" ]; then args+=(--benchmark_filter="$filter"); fi

status=0
LD_LIBRARY_PATH="$search_path${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    "${pin[@]}" "$build/bench/imageeffect_bench" "${args[@]}" >"$build/bench.log" || status=$?

# The run's arguments with the JSON output going to $1 instead, one a line.
args_writing_to() {
    local arg
    for arg in "${args[@]}"; do
        case "$arg" in
            --benchmark_out=*) printf '%s\n' "--benchmark_out=$1" ;;
            *) printf '%s\n' "$arg" ;;
        esac
    done
}

# Binder between processes, against imageeffectd. Not pinned: a round trip needs both
# processes running, and pinned they would take turns on one CPU.
json_ipc="$build/bench-ipc.json"
mapfile -t ipc_args < <(args_writing_to "$json_ipc")
"$build/bench/imageeffect_bench_ipc" "${ipc_args[@]}" >"$build/bench-ipc.log" 2>&1 || status=$?

# Load and unload across processes once more, with the app and the daemon (its child) on the
# CPU the in-process cases are pinned to, and the bare socket round trip beside it: load and
# unload in one process is judged against this, on the same CPU.
json_ipc_one_cpu="$build/bench-ipc-one-cpu.json"
rm -f "$json_ipc_one_cpu"
one_cpu_cases='BM_LoadUnloadAcrossProcesses|BM_SocketPingPong/64'
# The filter is matched against the case's whole name, as the benchmark matches it.
if [ ${#pin[@]} -gt 0 ] && { [ -z "$filter" ] || [[ "BM_LoadUnloadAcrossProcesses/real_time" =~ $filter ]]; }; then
    mapfile -t one_cpu_args < <(args_writing_to "$json_ipc_one_cpu" | grep -v '^--benchmark_filter=')
    "${pin[@]}" "$build/bench/imageeffect_bench_ipc" "${one_cpu_args[@]}" \
        --benchmark_filter="$one_cpu_cases" >"$build/bench-ipc-one-cpu.log" 2>&1 || status=$?
fi

# An isolated plug-in's walk and the shared-memory floor, unpinned for the same reason.
json_isolation="$build/bench-isolation.json"
mapfile -t isolation_args < <(args_writing_to "$json_isolation")
LD_LIBRARY_PATH="$search_path${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    "$build/bench/imageeffect_bench_isolation" "${isolation_args[@]}" \
    >"$build/bench-isolation.log" 2>&1 || status=$?

# The camera on a clip against ffmpeg on it: processes timed whole, pinned to the same CPU as
# the in-process cases for the one-CPU runs. Left out by a filter that does not name them.
json_clips="$build/bench-clips.json"
rm -f "$json_clips"
if [ "$clip_rounds" -gt 0 ] && { [ -z "$filter" ] || [[ "BM_ClipCamera BM_ClipFfmpeg" =~ $filter ]]; }; then
    clip_cpu="$cpu"
    if [ "$clip_cpu" = "none" ] || [ -z "$clip_cpu" ]; then clip_cpu=$(( $(nproc) - 1 )); fi
    echo "clips: load before: $(cut -d' ' -f1-3 /proc/loadavg)"
    python3 bench/clip_bench.py --camera "$build/bin/imageeffect-camera" \
        --clip "$build/clip-1080p.mp4" --cpu "$clip_cpu" --rounds "$clip_rounds" \
        --out "$json_clips" || status=$?
    echo "clips: load after: $(cut -d' ' -f1-3 /proc/loadavg)"
fi

echo
python3 bench/bench_table.py "$json" "$json_ipc" "$json_isolation" "$json_clips" \
    --one-cpu "$json_ipc_one_cpu"
# Instruction counts repeat exactly, where times on a shared machine drift: the steady
# measure of differences of a nanosecond or so, such as the statistics' cost.
if [ -z "$filter" ] && command -v valgrind >/dev/null; then
    echo
    LD_LIBRARY_PATH="$search_path${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
        python3 bench/instruction_counts.py "$build/bench/imageeffect_bench" || status=$?
fi
if [ "$status" -ne 0 ]; then
    echo "bench.sh: the benchmark reported failures (exit $status); see $build/bench.log" >&2
fi
exit "$status"
