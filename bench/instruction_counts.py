#!/usr/bin/env python3
"""Instructions per packet of the packet walk and its floor, counted by callgrind.

Time figures on a shared machine drift by more than the statistics cost (about 1 ns per
plug-in); callgrind's instruction counts repeat exactly from run to run, so this table is the
steady companion of the timed one. Usage: instruction_counts.py BENCH_BINARY
(LD_LIBRARY_PATH must let the binary's service find the bench modules, as bench.sh sets it).
"""
import os
import re
import subprocess
import sys
import tempfile


def per_call(profile, function):
    """Inclusive instructions per call of the function whose name contains `function`."""
    names, calls, cost = {}, 0, 0
    lines = open(profile).read().split("\n")
    for i, line in enumerate(lines):
        match = re.match(r"(c?fn)=\((\d+)\)(?: (.*))?", line)
        if not match:
            continue
        if match.group(3):
            names[match.group(2)] = match.group(3)
        if match.group(1) == "cfn" and function in names.get(match.group(2), ""):
            counted = re.match(r"calls=(\d+)", lines[i + 1])
            if counted:
                calls += int(counted.group(1))
                cost += int(lines[i + 2].split()[1])
    return cost / calls if calls else None


def count(binary, case, function):
    with tempfile.TemporaryDirectory() as folder:
        profile = os.path.join(folder, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + profile,
                        binary, "--benchmark_filter=^%s$" % case,
                        "--benchmark_min_time=0.02"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        return per_call(profile, function)


# What the walk may spend per plug-in, against the floor's per-plug-in count, and what the
# statistics may add to the walk's own per-plug-in count.
PER_PLUGIN_TARGET = 1.10
STATISTICS_TARGET = 0.10


def main():
    binary = sys.argv[1]
    walk = "ImageEffectService::processDataFromCameraClient"
    empty = count(binary, "BM_Dispatch/plugins:0/stats:0", walk)
    floor_empty = count(binary, "BM_Floor/plugins:0", "Floor::walk")
    print("instructions per packet (callgrind)")
    print("%-10s %8s %12s %12s %10s %22s" % ("plug-ins", "floor", "stats off", "stats on",
                                             "/ floor", "statistics per plug-in"))
    walks = {}
    for plugins in (1, 4, 16, 64):
        floor = count(binary, "BM_Floor/plugins:%d" % plugins, "Floor::walk")
        off = count(binary, "BM_Dispatch/plugins:%d/stats:0" % plugins, walk)
        on = count(binary, "BM_Dispatch/plugins:%d/stats:1" % plugins, walk)
        share = (on - off) / (off - empty) * 100
        print("%-10d %8.1f %12.1f %12.1f %9.2fx %13.1f (%4.1f%%)" %
              (plugins, floor, off, on, off / floor, (on - off) / plugins, share))
        walks[plugins] = (floor, off, (on - off) / (off - empty))
    print("(empty dispatch: %.1f, empty floor: %.1f; statistics share = (on - off) / (off - empty))"
          % (empty, floor_empty))
    print()
    # Per plug-in: what each plug-in after the first adds, the slope of the counts above. The
    # first one also pays for entering the loop at all, which an empty walk skips.
    print("%-44s %9s %9s %9s  %s" % ("instructions per added plug-in, stats off", "floor", "walk",
                                     "target", "verdict"))
    missed = 0
    first_floor, first_walk, _ = walks[1]
    print("%-44s %9.1f %9.1f" % ("  the first plug-in (from the empty walk)",
                                 first_floor - floor_empty, first_walk - empty))
    for plugins in (4, 16, 64):
        floor, off, _ = walks[plugins]
        floor_step = (floor - first_floor) / (plugins - 1)
        walk_step = (off - first_walk) / (plugins - 1)
        ratio = walk_step / floor_step
        verdict = "met" if ratio <= PER_PLUGIN_TARGET else "MISSED"
        missed += verdict != "met"
        print("%-44s %9.1f %9.1f %9s  %s" % ("walk / floor, 1 to %2d plug-ins: %.2fx" %
                                             (plugins, ratio), floor_step, walk_step,
                                             "<= %.2fx" % PER_PLUGIN_TARGET, verdict))
    for plugins, (_, _, share) in sorted(walks.items()):
        verdict = "met" if share <= STATISTICS_TARGET else "MISSED"
        missed += verdict != "met"
        print("%-44s %9s %9.1f%% %8s  %s" % ("statistics share of the walk, %2d plug-in%s" %
                                              (plugins, "" if plugins == 1 else "s"), "",
                                              share * 100, "<= %.0f%%" % (STATISTICS_TARGET * 100),
                                              verdict))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
