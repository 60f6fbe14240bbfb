#!/usr/bin/env python3
"""Prints the benchmark table from Google Benchmark's JSON output (scripts/bench.sh).

Every case shows its median over the repetitions and the coefficient of variation; then the
ratios that the dispatch is held to, each against its target, from the same run.
"""
import json
import os
import sys

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
# The cases of the run that put the app and the daemon on the in-process cases' CPU
# (bench.sh's --one-cpu file) carry this after their names.
ONE_CPU = "@one_cpu"
# The counters the table reads: the paired cases' figures, and the sleeps (so wake-ups) of
# each side per call or event of the cases across processes.
COUNTERS = ("ratio", "difference_ns", "first_ns", "wakes_here", "wakes_there")
# The cases across processes whose wake-ups the table shows, per call (per event for
# one-way).
WAKE_CASES = [
    ("BM_SocketPingPong/64/real_time", "raw socket ping-pong"),
    ("BM_GetTypeAcrossProcesses/real_time", "getType"),
    ("BM_DbusPeerToPeer/real_time", "D-Bus method call"),
    ("BM_LoadUnloadAcrossProcesses/real_time", "load + unload"),
    ("BM_LoadUnloadAcrossProcesses/real_time" + ONE_CPU, "load + unload, both on one CPU"),
    ("BM_OnNotifyOneWay/real_time", "one-way onNotify, per event"),
]

# Case names as the binary registers them, with the label the table prints.
ROWS = [
    ("BM_MutexPair", "uncontended mutex lock + unlock"),
    ("BM_Floor/plugins:0", "floor, 0 plug-ins"),
    ("BM_Floor/plugins:1", "floor, 1 plug-in"),
    ("BM_Floor/plugins:4", "floor, 4 plug-ins"),
    ("BM_Floor/plugins:16", "floor, 16 plug-ins"),
    ("BM_Floor/plugins:64", "floor, 64 plug-ins"),
    ("BM_Dispatch/plugins:0/stats:0", "dispatch, 0 plug-ins, stats off"),
    ("BM_Dispatch/plugins:1/stats:0", "dispatch, 1 plug-in, stats off"),
    ("BM_Dispatch/plugins:4/stats:0", "dispatch, 4 plug-ins, stats off"),
    ("BM_Dispatch/plugins:16/stats:0", "dispatch, 16 plug-ins, stats off"),
    ("BM_Dispatch/plugins:64/stats:0", "dispatch, 64 plug-ins, stats off"),
    ("BM_Dispatch/plugins:0/stats:1", "dispatch, 0 plug-ins, stats on"),
    ("BM_Dispatch/plugins:1/stats:1", "dispatch, 1 plug-in, stats on"),
    ("BM_Dispatch/plugins:4/stats:1", "dispatch, 4 plug-ins, stats on"),
    ("BM_Dispatch/plugins:16/stats:1", "dispatch, 16 plug-ins, stats on"),
    ("BM_Dispatch/plugins:64/stats:1", "dispatch, 64 plug-ins, stats on"),
    ("BM_DispatchLogging/plugins:4/stats:0", "dispatch, 4 plug-ins, logging on (gLogLevel 1)"),
    ("BM_JpegFromProcessFrame/plugins:4/stats:0", "JPEG request inside ProcessFrame, 4 plug-ins"),
    ("BM_LoadUnload/real_time", "load + unload of one plug-in"),
    ("BM_SetParametersBinder/real_time", "setParameters via proxy, transaction, stub"),
    ("BM_SampleEffect/capture_every_frame/real_time", "capture, a still + JPEG every frame"),
    ("BM_SampleEffect/capture_interval30/real_time", "capture, interval 30 (per frame)"),
    ("BM_DaemonFeed/real_time", "imageeffectd feed, 1080p, 4 samples, per frame"),
    ("BM_DaemonPlugins/real_time", "  the 4 samples alone on one 1080p frame"),
    ("BM_StillTurboJpegEncode/real_time", "still: TurboJPEG encode, 1920x1080 NV21 planes"),
    ("BM_StillCameraWrite/real_time", "still: camera JPEG write, same frame, to a file"),
    ("BM_StillFloor/real_time", "still: TurboJPEG encode + one plain write, new file"),
    ("BM_StillOneShot/real_time", "still: one-shot writeJpeg (fresh encoder, buffers)"),
    ("BM_StillChromaSplit/real_time", "still: V,U plane split into U and V"),
    ("BM_StillEndToEnd/real_time", "still: host camera, JPEG request to file written"),
    ("BM_PngCameraWrite/real_time", "png: camera write, 4000x3000 photo, to a file"),
    ("BM_PngFfmpegEncode/real_time", "  FFmpeg's PNG encoder, RGB, in memory"),
    ("BM_SocketPingPong/64/real_time", "raw Unix-socket ping-pong, 64 bytes each way"),
    ("BM_SocketPingPong/256/real_time", "raw Unix-socket ping-pong, 256 bytes each way"),
    ("BM_SocketPingPongHandedOff/64/real_time", "  the same, handed to another thread on both sides"),
    ("BM_GetTypeAcrossProcesses/real_time", "getType across processes, app to imageeffectd"),
    ("BM_DbusPeerToPeer/real_time", "  D-Bus peer-to-peer method call, same reply size"),
    ("BM_LoadUnloadAcrossProcesses/real_time", "load + unload across processes, app to daemon"),
    ("BM_SocketPingPong/64/real_time" + ONE_CPU, "raw Unix-socket ping-pong, both on one CPU"),
    ("BM_LoadUnloadAcrossProcesses/real_time" + ONE_CPU, "load + unload across processes, one CPU"),
    ("BM_OnNotifyOneWay/real_time", "one-way onNotify from imageeffectd, burst of 64"),
    ("BM_IsolationFloor/futex/real_time", "shared-memory floor: 1080p NV21 round trip, futex"),
    ("BM_IsolationFloor/socket/real_time", "  the same over a Unix socket pair"),
    ("BM_IsolationWalk/in_process/real_time", "walk at 1080p NV21, 1 plug-in in process"),
    ("BM_IsolationWalk/isolated_arena/real_time", "walk at 1080p NV21, 1 isolated, frame in arena"),
    ("BM_IsolationWalk/isolated_copied/real_time", "  the same, planes outside it (copied in, out)"),
    ("BM_IsolationCopyReference/real_time", "memcpy of the planes into the arena and back"),
    ("BM_ClipCamera/one_core/real_time", "clip 1080p: camera, mirror + blur r4 to FFV1, 1 CPU"),
    ("BM_ClipFfmpeg/one_core/real_time", "  ffmpeg hflip,boxblur=4 to FFV1, 1 thread, 1 CPU"),
    ("BM_ClipCamera/all_cores/real_time", "clip 1080p: the same camera run, every CPU"),
    ("BM_ClipFfmpeg/all_cores/real_time", "  the same ffmpeg run, every CPU"),
]
# Events in one BM_OnNotifyOneWay iteration (bench/IpcBenchmarks.cpp, kBurst).
ONE_WAY_BURST = 64
# One-way events per second before the calls went straight to the thread that reads them
# (108 k/s); the target is 1.5 times that.
ONE_WAY_BEFORE = 108e3


# The sample effects and what they are held to, from VGA to 4K (bench/EffectBenchmarks.cpp).
EFFECT_SIZES = [(640, 480), (1280, 720), (1920, 1080), (3840, 2160)]
EFFECT_CASES = [
    ("BM_Effect/grayscale", "grayscale (sample)"),
    ("BM_Reference/libyuv_setplane", "  libyuv SetPlane V,U = 128"),
    ("BM_Effect/mirror", "mirror (sample)"),
    ("BM_Reference/memcpy", "  memcpy of the frame, hot"),
    ("BM_Reference/libyuv_mirror", "  libyuv MirrorPlane + MirrorUVPlane"),
    ("BM_Reference/opencv_flip", "  OpenCV cv::flip"),
    ("BM_Effect/blur_radius4", "blur radius 4 (sample)"),
    ("BM_Reference/opencv_box", "  OpenCV cv::boxFilter 9x9 + 5x5"),
]
# (effect, reference, target, label, size): the sample's time over the reference's.
EFFECT_TARGETS = [
    ("BM_Effect/mirror", "BM_Reference/memcpy", 1.5, "mirror / memcpy", (1920, 1080)),
    ("BM_Effect/blur_radius4", "BM_Reference/opencv_box", 0.5, "blur radius 4 / OpenCV box filter",
     (1920, 1080)),
    ("BM_Effect/grayscale", "BM_Reference/libyuv_setplane", 1.5, "grayscale / libyuv SetPlane",
     (1920, 1080)),
    ("BM_Effect/grayscale", "BM_Reference/libyuv_setplane", 1.1,
     "grayscale / libyuv SetPlane at 4K", (3840, 2160)),
]


def effect_key(case, size):
    return "%s/w:%d/h:%d/real_time" % (case, size[0], size[1])


def print_effects(medians, errors):
    """Microseconds per megapixel of each effect and reference at each size, then the
    targets at 1080p. Returns the number of targets missed."""
    if not any(k.startswith(("BM_Effect/", "BM_Reference/")) for k in list(medians) + list(errors)):
        return 0
    print("%-40s" % "effect, us per megapixel (NV21)" +
          "".join("%11s" % ("%dx%d" % s) for s in EFFECT_SIZES))
    print("-" * (40 + 11 * len(EFFECT_SIZES)))
    notes = []
    for case, label in EFFECT_CASES:
        cells = []
        for size in EFFECT_SIZES:
            ns = medians.get(effect_key(case, size))
            cells.append("%11.1f" % (ns / 1e3 / (size[0] * size[1] / 1e6)) if ns else "%11s" % "-")
        print("%-40s%s" % (label, "".join(cells)))
        reason = next((m for n, m in errors.items() if n.startswith(case + "/")), None)
        if reason:
            notes.append("%s: %s" % (label.strip(), reason))
    for note in notes:
        print("  (%s)" % note)
    print()
    missed = 0
    print("%-40s %9s %9s  %s" % ("effect target (1920x1080 unless named)", "ratio", "target",
                                 "verdict"))
    print("-" * 72)
    for effect, reference, target, label, size in EFFECT_TARGETS:
        a = medians.get(effect_key(effect, size))
        b = medians.get(effect_key(reference, size))
        if a is None or b is None:
            print("%-40s %9s %9s  %s" % (label, "n/a", "<= %.2fx" % target, "not measured"))
            continue
        verdict = "met" if a / b <= target else "MISSED"
        missed += verdict == "MISSED"
        print("%-40s %8.2fx %9s  %s" % (label, a / b, "<= %.2fx" % target, verdict))
    print()
    return missed


def print_isolation_extras(m, paired):
    """What copying a frame that lies outside the arena adds to an isolated walk (no target),
    and the isolated walk against the same walk in process."""
    arena = m("BM_IsolationWalk/isolated_arena/real_time")
    copied = m("BM_IsolationWalk/isolated_copied/real_time")
    added = paired("BM_PairedIsolationCopy", "difference_ns")
    separate = copied - arena if copied is not None and arena is not None else None
    if added is not None or separate is not None:
        memcpy = m("BM_IsolationCopyReference/real_time")
        judged = added if added is not None else separate
        print("%-44s %9s %9s  no target%s" % (
            "copy in and out, 1080p NV21, per packet",
            show_time(separate).strip() if separate is not None else "n/a",
            show_time(added).strip() if added is not None else "n/a",
            "; %.2fx the bare memcpy in and back" % (judged / memcpy) if memcpy else ""))
    in_process = m("BM_IsolationWalk/in_process/real_time")
    if arena and in_process:
        print("%-44s %8.0fx %9s" % ("isolated walk / in-process walk, 1080p", arena / in_process,
                                    ""))


def load(path):
    with open(path) as f:
        data = json.load(f)
    medians, cvs, errors, counters = {}, {}, {}, {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "error")
            continue
        # A case that asked for real time (its name says so) involves waiting or another
        # thread; every other one runs on the benchmark's thread alone, and its CPU time
        # leaves out the moments another process had the CPU.
        clock = "real_time" if name.endswith("/real_time") else "cpu_time"
        aggregate = b.get("aggregate_name")
        if aggregate == "median":
            medians[name] = b[clock] * TO_NS[b.get("time_unit", "ns")]
            counters[name] = {k: b[k] for k in COUNTERS if k in b}
        elif aggregate == "cv":
            cvs[name] = b[clock]
        elif aggregate is None and name not in medians:
            # A run with a single repetition has no aggregates: its one figure stands.
            medians.setdefault(name, b[clock] * TO_NS[b.get("time_unit", "ns")])
            counters.setdefault(name, {k: b[k] for k in COUNTERS if k in b})
    return data.get("context", {}), medians, cvs, errors, counters


def show_time(ns):
    if ns >= 1e6:
        return "%10.3f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%10.3f us" % (ns / 1e3)
    return "%10.2f ns" % ns


def load_all(paths):
    """Every binary's output as one run: imageeffect_bench and imageeffect_bench_ipc. A
    filter that matched no case of a binary leaves its output missing or empty. A path after
    --one-cpu is the cases run with both processes on one CPU: their names get ONE_CPU."""
    context, medians, cvs, errors, counters = {}, {}, {}, {}, {}
    suffix = ""
    for path in paths:
        if path == "--one-cpu":
            suffix = ONE_CPU
            continue
        if not os.path.exists(path) or os.path.getsize(path) == 0:
            suffix = ""
            continue
        more_context, more_medians, more_cvs, more_errors, more_counters = [
            {k + suffix: v for k, v in part.items()} if i else part
            for i, part in enumerate(load(path))]
        suffix = ""
        context = context or more_context
        medians.update(more_medians)
        cvs.update(more_cvs)
        errors.update(more_errors)
        counters.update(more_counters)
    return context, medians, cvs, errors, counters


def main():
    context, medians, cvs, errors, counters = load_all(sys.argv[1:])
    print("host: %s, %s CPUs at %s MHz, library %s build" % (
        context.get("host_name", "?"), context.get("num_cpus", "?"),
        context.get("mhz_per_cpu", "?"), context.get("library_build_type", "?")))
    print()
    print("%-52s %13s  %6s" % ("case (median of the repetitions)", "time", "cv"))
    print("-" * 75)
    for key, label in ROWS:
        if key in medians:
            cv = cvs.get(key)
            print("%-52s %13s  %5.1f%%" % (label, show_time(medians[key]),
                                           100.0 * cv if cv is not None else float("nan")))
        else:
            # The case's own run: the one-CPU run's errors are not the other's, nor theirs its.
            reason = next((m for n, m in errors.items()
                           if n.startswith(key.split("/real_time")[0]) and
                           n.endswith(ONE_CPU) == key.endswith(ONE_CPU)), "not run")
            print("%-52s %13s  %s" % (label, "-", reason))
    print()
    effects_missed = print_effects(medians, errors)

    def m(key):
        return medians.get(key)

    def paired(key, field="ratio"):
        return counters.get(key + "/manual_time", {}).get(field)

    rows = []
    missed = effects_missed

    def show(value, percent):
        if value is None:
            return "n/a"
        return "%.1f%%" % (100.0 * value) if percent else "%.2fx" % value

    def divide(num, den):
        return None if num is None or den is None or den <= 0 else num / den

    def ratio(label, separate, together, target, percent=False, judged_elsewhere=None,
              at_least=False):
        # The verdict goes by the paired figure, which both sides measured under the same
        # conditions; the one from the separate cases' medians is there to compare.
        nonlocal missed
        judged = together if together is not None else separate
        if judged_elsewhere:
            verdict = judged_elsewhere
        elif judged is None:
            verdict = "not measured"
        elif (judged >= target) if at_least else (judged <= target):
            verdict = "met"
        else:
            verdict = "MISSED"
            missed += 1
        rows.append((label, show(separate, percent), show(together, percent),
                     (">= " if at_least else "<= ") + show(target, percent), verdict))

    for stats, word in ((0, "off"), (1, "on")):
        for n in (1, 4, 16, 64):
            ratio("dispatch / floor, %2d plug-in%s, stats %s" % (n, "" if n == 1 else "s", word),
                  divide(m("BM_Dispatch/plugins:%d/stats:%d" % (n, stats)),
                         m("BM_Floor/plugins:%d" % n)),
                  paired("BM_PairedFloorVsDispatch/plugins:%d/stats:%d" % (n, stats)), 1.15)
    ratio("empty dispatch / mutex pair, stats off",
          divide(m("BM_Dispatch/plugins:0/stats:0"), m("BM_MutexPair")),
          paired("BM_PairedMutexVsEmptyDispatch"), 2.0)
    # Statistics: what they add per plug-in, against what the dispatch costs per plug-in
    # (the walk over n plug-ins less the empty walk).
    empty = m("BM_Dispatch/plugins:0/stats:0")
    for n in (1, 4, 16):
        on = m("BM_Dispatch/plugins:%d/stats:1" % n)
        off = m("BM_Dispatch/plugins:%d/stats:0" % n)
        separate = divide(None if on is None or off is None else on - off,
                          None if off is None or empty is None else off - empty)
        added = paired("BM_PairedStatistics/plugins:%d" % n, "difference_ns")
        paired_off = paired("BM_PairedStatistics/plugins:%d" % n, "first_ns")
        together = divide(added, None if paired_off is None or empty is None
                          else paired_off - empty)
        # A difference of about a nanosecond, below what a shared VM resolves in time: the
        # verdict is the instruction share that instruction_counts.py prints.
        ratio("stats cost / dispatch cost per plug-in, %2d" % n, separate, together, 0.10,
              percent=True, judged_elsewhere="by instructions")
    # The still: the camera's JPEG write (split, encode, a file that is whole or absent)
    # against its floor, TurboJPEG's encode of the same planes and one plain write of it to a
    # new file in the same folder.
    if m("BM_StillCameraWrite/real_time") or paired("BM_PairedStill"):
        ratio("camera still write / encode + plain write",
              divide(m("BM_StillCameraWrite/real_time"), m("BM_StillFloor/real_time")),
              paired("BM_PairedStill"), 1.10)
    # The camera's PNG pictures against FFmpeg's encoder on the same 12 MP picture.
    if m("BM_PngCameraWrite/real_time"):
        ratio("camera PNG write / FFmpeg's PNG encode",
              divide(m("BM_PngCameraWrite/real_time"), m("BM_PngFfmpegEncode/real_time")),
              None, 1.0)
    # The daemon's camera: a frame made and pushed, against the plug-ins on a frame made once.
    if m("BM_DaemonFeed/real_time"):
        ratio("imageeffectd feed / its plug-ins alone, 1080p",
              divide(m("BM_DaemonFeed/real_time"), m("BM_DaemonPlugins/real_time")), None, 1.5)
    # Across processes: the binder round trip against a bare socket round trip of the same
    # run, judged against the smaller message, the faster of the two floors.
    if m("BM_GetTypeAcrossProcesses/real_time"):
        ratio("getType across processes / socket ping-pong",
              divide(m("BM_GetTypeAcrossProcesses/real_time"),
                     m("BM_SocketPingPong/64/real_time")), None, 2.0)
        ratio("getType across processes / D-Bus peer to peer",
              divide(m("BM_GetTypeAcrossProcesses/real_time"),
                     m("BM_DbusPeerToPeer/real_time")), None, 1.0)
    # Load and unload across processes against the same in one process, which runs pinned to
    # one CPU: judged with the app and the daemon on that same CPU, the like-for-like measure
    # of what crossing adds. Unpinned, each wake-up of an idle CPU of the VM comes on top (the
    # bare socket round trip shows how much), which no code of the service's can change.
    if m("BM_LoadUnloadAcrossProcesses/real_time") or m(
            "BM_LoadUnloadAcrossProcesses/real_time" + ONE_CPU):
        ratio("load + unload across processes / in one",
              divide(m("BM_LoadUnloadAcrossProcesses/real_time"),
                     m("BM_LoadUnload/real_time")), None, 2.0, judged_elsewhere="on one CPU")
        ratio("  the same, both processes on its one CPU",
              divide(m("BM_LoadUnloadAcrossProcesses/real_time" + ONE_CPU),
                     m("BM_LoadUnload/real_time")), None, 2.0)
    # One-way throughput, as the time per event against the one before over 1.5.
    if m("BM_OnNotifyOneWay/real_time"):
        ratio("one-way event time / (before's / 1.5)",
              divide(m("BM_OnNotifyOneWay/real_time") / ONE_WAY_BURST,
                     1e9 / ONE_WAY_BEFORE / 1.5), None, 1.0)
    # An isolated plug-in's walk against the shared-memory round trip of the same run
    # (IsolationBenchmarks.cpp): the futex pair, the tighter of the two floors.
    if any(k.startswith(("BM_Isolation", "BM_PairedIsolat")) for k in list(medians) + list(errors)):
        ratio("isolated walk / shared-memory round trip floor",
              divide(m("BM_IsolationWalk/isolated_arena/real_time"),
                     m("BM_IsolationFloor/futex/real_time")),
              paired("BM_PairedIsolatedWalkVsFloor"), 2.0)
    # The camera on a clip against ffmpeg on the same clip, both runs timed whole in shuffled
    # rounds of the same sitting (clip_bench.py): frames per second, the camera's over
    # ffmpeg's.
    for where, target in (("one_core", 1.2), ("all_cores", 1.0)):
        camera = m("BM_ClipCamera/%s/real_time" % where)
        ffmpeg = m("BM_ClipFfmpeg/%s/real_time" % where)
        if camera or ffmpeg:
            ratio("clip fps, camera / ffmpeg, %s" % where.replace("_", " "),
                  divide(ffmpeg, camera), None, target, at_least=True)
    print("%-44s %9s %9s %9s  %s" % ("ratio", "medians", "paired", "target", "verdict"))
    print("-" * 80)
    for label, separate, together, target, verdict in rows:
        print("%-44s %9s %9s %9s  %s" % (label, separate, together, target, verdict))
    logging_on = m("BM_DispatchLogging/plugins:4/stats:0")
    logging_off = m("BM_Dispatch/plugins:4/stats:0")
    if logging_on and logging_off:
        print("%-44s %8.1fx %9s" % ("logging on / off, 4 plug-ins", logging_on / logging_off,
                                    ""))
    encode = m("BM_StillTurboJpegEncode/real_time")
    for key, label in (("BM_StillOneShot/real_time", "one-shot writeJpeg / TurboJPEG encode"),
                       ("BM_StillEndToEnd/real_time", "host camera still / TurboJPEG encode")):
        if encode and m(key):
            print("%-44s %8.2fx %9s" % (label, m(key) / encode, ""))
    burst = m("BM_OnNotifyOneWay/real_time")
    if burst:
        per_event = burst / ONE_WAY_BURST
        print("%-44s %9s  (%.0f events/s)" % ("one-way onNotify, per event",
                                              show_time(per_event).strip(), 1e9 / per_event))
    print_isolation_extras(m, paired)
    for where in ("one_core", "all_cores"):
        camera = m("BM_ClipCamera/%s/real_time" % where)
        ffmpeg = m("BM_ClipFfmpeg/%s/real_time" % where)
        if camera and ffmpeg:
            print("%-44s %9s  (ffmpeg %.1f fps)" % (
                "clip, %s: camera frames per second" % where.replace("_", " "),
                "%.1f" % (1e9 / camera), 1e9 / ffmpeg))
    wakes = [(label, counters[key]) for key, label in WAKE_CASES
             if "wakes_here" in counters.get(key, {})]
    if wakes:
        print()
        print("%-44s %9s %9s" % ("wake-ups per call (sleeps)", "caller", "callee"))
        for label, c in wakes:
            print("%-44s %9.2f %9.2f" % (label, c["wakes_here"], c["wakes_there"]))
    print()
    print("medians: from the separate cases above; paired: both sides timed in alternating"
          " batches\nin the same iterations (BM_Paired*), which the verdict goes by.")
    print("stats cost per plug-in = (stats on - stats off) / (stats off - empty dispatch),"
          " same plug-in count.")
    print("%d target%s missed" % (missed, "" if missed == 1 else "s"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
