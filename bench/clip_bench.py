#!/usr/bin/env python3
"""The host camera on a clip against ffmpeg's command line on the same clip (scripts/bench.sh).

Makes a 1080p H.264 clip of 300 frames with ffmpeg, then times, in rounds whose order is
shuffled, four processes on it: the camera through mirror and blur (radius 4) to an FFV1 video,
and ffmpeg's -vf hflip,boxblur=4 -c:v ffv1, each pinned to one CPU (ffmpeg single-threaded)
and each on every CPU. Writes the medians as Google Benchmark's JSON, one case per process, for
bench_table.py: time per frame, the whole run's wall time over the clip's frames.
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

FRAMES = 300
SIZE = "1920x1080"


def make_clip(ffmpeg, path):
    if os.path.exists(path):
        return
    subprocess.run([ffmpeg, "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                    "-i", "testsrc2=size=%s:rate=30" % SIZE, "-frames:v", str(FRAMES),
                    "-c:v", "libx264", "-pix_fmt", "yuv420p", path + ".part.mp4"], check=True)
    os.replace(path + ".part.mp4", path)


def cases(camera, ffmpeg, clip, work, cpu):
    pin = ["taskset", "-c", str(cpu)]
    ffmpeg_args = ["-hide_banner", "-loglevel", "error", "-y"]
    ffmpeg_one = ffmpeg_args + ["-threads", "1", "-i", clip, "-filter_threads", "1",
                                "-vf", "hflip,boxblur=4", "-threads", "1", "-c:v", "ffv1"]
    ffmpeg_all = ffmpeg_args + ["-i", clip, "-vf", "hflip,boxblur=4", "-c:v", "ffv1"]
    camera_args = ["mirror", "blur", "--set", "blur:radius=4", "-i", clip, "-y"]
    return {
        "BM_ClipFfmpeg/one_core": pin + [ffmpeg] + ffmpeg_one + [os.path.join(work, "f1.mkv")],
        "BM_ClipCamera/one_core": pin + [camera] + camera_args + [
            "--video", os.path.join(work, "c1.mkv"), "-o", os.path.join(work, "c1")],
        "BM_ClipFfmpeg/all_cores": [ffmpeg] + ffmpeg_all + [os.path.join(work, "fn.mkv")],
        "BM_ClipCamera/all_cores": [camera] + camera_args + [
            "--video", os.path.join(work, "cn.mkv"), "-o", os.path.join(work, "cn")],
    }


def run_once(name, command):
    start = time.monotonic()
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    seconds = time.monotonic() - start
    if done.returncode != 0:
        raise RuntimeError("%s failed (exit %d):\n%s" % (name, done.returncode, done.stdout[-2000:]))
    # The camera says what it wrote: a run that lost frames is no figure.
    if "Camera" in name and "(%d frames, ffv1)" % FRAMES not in done.stdout:
        raise RuntimeError("%s did not write the %d frames:\n%s" % (name, FRAMES,
                                                                    done.stdout[-2000:]))
    return seconds


def report(name, seconds):
    ns = [s * 1e9 / FRAMES for s in seconds]
    median = statistics.median(ns)
    cv = statistics.pstdev(ns) / statistics.mean(ns) if len(ns) > 1 else 0.0
    base = {"run_name": name + "/real_time", "run_type": "aggregate", "time_unit": "ns",
            "repetitions": len(ns)}
    return [dict(base, name=name + "/real_time_median", aggregate_name="median",
                 real_time=median, cpu_time=median),
            dict(base, name=name + "/real_time_cv", aggregate_name="cv", real_time=cv,
                 cpu_time=cv)]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--camera", required=True)
    parser.add_argument("--ffmpeg", default=shutil.which("ffmpeg"))
    parser.add_argument("--clip", required=True, help="where the clip is made, once")
    parser.add_argument("--cpu", type=int, default=os.cpu_count() - 1)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if not args.ffmpeg:
        print("clip_bench.py: no ffmpeg (apt-get install ffmpeg)", file=sys.stderr)
        return 1
    make_clip(args.ffmpeg, args.clip)
    load_before = os.getloadavg()
    times = {}
    with tempfile.TemporaryDirectory(prefix="imageeffect-clip-bench-") as work:
        commands = cases(args.camera, args.ffmpeg, args.clip, work, args.cpu)
        for _ in range(args.rounds):
            order = list(commands)
            random.shuffle(order)
            for name in order:
                times.setdefault(name, []).append(run_once(name, commands[name]))
    benchmarks = []
    for name in sorted(times):
        benchmarks += report(name, times[name])
    context = {"clip": "%s H.264, %d frames" % (SIZE, FRAMES), "rounds": args.rounds,
               "load_before": load_before, "load_after": os.getloadavg(), "cpu": args.cpu}
    with open(args.out, "w") as f:
        json.dump({"context": context, "benchmarks": benchmarks}, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
