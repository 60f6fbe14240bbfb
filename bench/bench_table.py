#!/usr/bin/env python3
"""Prints the benchmark table from Google Benchmark's JSON output (scripts/bench.sh).

Every case shows its median over the repetitions and the coefficient of variation; then the
ratios that the dispatch is held to, each against its target, from the same run.
"""
import json
import sys

TO_NS = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}

# Case names as the binary registers them, with the label the table prints.
ROWS = [
    ("BM_MutexPair", "uncontended mutex lock + unlock"),
    ("BM_Floor/plugins:0", "floor, 0 plug-ins"),
    ("BM_Floor/plugins:1", "floor, 1 plug-in"),
    ("BM_Floor/plugins:4", "floor, 4 plug-ins"),
    ("BM_Floor/plugins:16", "floor, 16 plug-ins"),
    ("BM_Dispatch/plugins:0/stats:0", "dispatch, 0 plug-ins, stats off"),
    ("BM_Dispatch/plugins:1/stats:0", "dispatch, 1 plug-in, stats off"),
    ("BM_Dispatch/plugins:4/stats:0", "dispatch, 4 plug-ins, stats off"),
    ("BM_Dispatch/plugins:16/stats:0", "dispatch, 16 plug-ins, stats off"),
    ("BM_Dispatch/plugins:0/stats:1", "dispatch, 0 plug-ins, stats on"),
    ("BM_Dispatch/plugins:1/stats:1", "dispatch, 1 plug-in, stats on"),
    ("BM_Dispatch/plugins:4/stats:1", "dispatch, 4 plug-ins, stats on"),
    ("BM_Dispatch/plugins:16/stats:1", "dispatch, 16 plug-ins, stats on"),
    ("BM_DispatchLogging/plugins:4/stats:0", "dispatch, 4 plug-ins, logging on (gLogLevel 1)"),
    ("BM_JpegFromProcessFrame/plugins:4/stats:0", "JPEG request inside ProcessFrame, 4 plug-ins"),
    ("BM_LoadUnload/real_time", "load + unload of one plug-in"),
    ("BM_SetParametersBinder/real_time", "setParameters via proxy, transaction, stub"),
    ("BM_SampleEffect/grayscale/real_time", "grayscale, 1920x1080 NV21"),
    ("BM_SampleEffect/mirror/real_time", "mirror, 1920x1080 NV21"),
    ("BM_SampleEffect/blur_radius4/real_time", "blur radius 4, 1920x1080 NV21"),
    ("BM_SampleEffect/capture_every_frame/real_time", "capture, a still + JPEG every frame"),
    ("BM_SampleEffect/capture_interval30/real_time", "capture, interval 30 (per frame)"),
]


def load(path):
    with open(path) as f:
        data = json.load(f)
    medians, cvs, errors = {}, {}, {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        if b.get("error_occurred"):
            errors[name] = b.get("error_message", "error")
            continue
        aggregate = b.get("aggregate_name")
        if aggregate == "median":
            medians[name] = b["real_time"] * TO_NS[b.get("time_unit", "ns")]
        elif aggregate == "cv":
            cvs[name] = b["real_time"]
        elif aggregate is None and name not in medians:
            # A run with a single repetition has no aggregates: its one figure stands.
            medians.setdefault(name, b["real_time"] * TO_NS[b.get("time_unit", "ns")])
    return data.get("context", {}), medians, cvs, errors


def show_time(ns):
    if ns >= 1e6:
        return "%10.3f ms" % (ns / 1e6)
    if ns >= 1e3:
        return "%10.3f us" % (ns / 1e3)
    return "%10.2f ns" % ns


def main():
    context, medians, cvs, errors = load(sys.argv[1])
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
            reason = next((m for n, m in errors.items() if n.startswith(key.split("/real_time")[0])),
                          "not run")
            print("%-52s %13s  %s" % (label, "-", reason))
    print()

    def m(key):
        return medians.get(key)

    rows = []
    missed = 0

    def ratio(label, num, den, target, percent=False):
        nonlocal missed
        show = (lambda v: "%.1f%%" % (100.0 * v)) if percent else (lambda v: "%.2fx" % v)
        if num is None or den is None or den <= 0:
            rows.append((label, "n/a", "<= " + show(target), "not measured"))
            return
        value = num / den
        ok = value <= target
        missed += 0 if ok else 1
        rows.append((label, show(value), "<= " + show(target), "met" if ok else "MISSED"))

    for stats, word in ((0, "off"), (1, "on")):
        for n in (1, 4, 16):
            ratio("dispatch / floor, %2d plug-in%s, stats %s" % (n, "" if n == 1 else "s", word),
                  m("BM_Dispatch/plugins:%d/stats:%d" % (n, stats)),
                  m("BM_Floor/plugins:%d" % n), 1.25)
    for stats, word in ((0, "off"), (1, "on")):
        ratio("empty dispatch / mutex pair, stats %s" % word,
              m("BM_Dispatch/plugins:0/stats:%d" % stats), m("BM_MutexPair"), 2.0)
    # Statistics: what they add per plug-in, against what the dispatch costs per plug-in.
    for n in (1, 4, 16):
        on = m("BM_Dispatch/plugins:%d/stats:1" % n)
        off = m("BM_Dispatch/plugins:%d/stats:0" % n)
        empty = m("BM_Dispatch/plugins:0/stats:0")
        added = None if on is None or off is None else on - off
        per_plugin = None if off is None or empty is None else off - empty
        ratio("stats cost / dispatch cost per plug-in, %2d" % n, added, per_plugin, 0.10,
              percent=True)
    print("%-48s %10s %10s  %s" % ("ratio (same run)", "measured", "target", ""))
    print("-" * 75)
    for label, value, target, verdict in rows:
        print("%-48s %10s %10s  %s" % (label, value, target, verdict))
    logging_on = m("BM_DispatchLogging/plugins:4/stats:0")
    logging_off = m("BM_Dispatch/plugins:4/stats:0")
    if logging_on and logging_off:
        print("%-48s %9.1fx %10s" % ("logging on / off, 4 plug-ins", logging_on / logging_off,
                                     "(info)"))
    print()
    print("stats cost per plug-in = (stats on - stats off) / (stats off - empty dispatch),"
          " same plug-in count")
    print("%d target%s missed" % (missed, "" if missed == 1 else "s"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
