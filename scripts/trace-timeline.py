#!/usr/bin/env python3
"""Draws frames of a --trace file (imageeffect-camera, imageeffectd) as a timeline PNG.

    scripts/trace-timeline.py TRACE.json OUT.png [--frames 27,28,29]

Each chosen frame gets a band of its own, from the frame's start, on one time scale: the frame,
its packet walk, each plug-in's ProcessFrame, and below a ProcessFrame what ran inside it (a
JPEG request, its walk, the other plug-ins' ProcessFrame for it, the camera's still), one row a
level. Without --frames: the frame of the first still and the two before it, else the last
three. Python 3 and its standard library only (the PNG is written with zlib), so it runs on a
fresh machine; the Perfetto UI shows the same file with everything else in it.
"""
import argparse
import json
import struct
import sys
import zlib

# A 5x7 font, one row a number (bit 4 the left column), for the labels.
FONT = {
    "0": "0e 11 13 15 19 11 0e", "1": "04 0c 04 04 04 04 0e", "2": "0e 11 01 02 04 08 1f",
    "3": "1f 02 04 02 01 11 0e", "4": "02 06 0a 12 1f 02 02", "5": "1f 10 1e 01 01 11 0e",
    "6": "06 08 10 1e 11 11 0e", "7": "1f 01 02 04 08 08 08", "8": "0e 11 11 0e 11 11 0e",
    "9": "0e 11 11 0f 01 02 0c",
    "A": "0e 11 11 11 1f 11 11", "B": "1e 11 11 1e 11 11 1e", "C": "0e 11 10 10 10 11 0e",
    "D": "1c 12 11 11 11 12 1c", "E": "1f 10 10 1e 10 10 1f", "F": "1f 10 10 1e 10 10 10",
    "G": "0e 11 10 17 11 11 0f", "H": "11 11 11 1f 11 11 11", "I": "0e 04 04 04 04 04 0e",
    "J": "07 02 02 02 02 12 0c", "K": "11 12 14 18 14 12 11", "L": "10 10 10 10 10 10 1f",
    "M": "11 1b 15 15 11 11 11", "N": "11 11 19 15 13 11 11", "O": "0e 11 11 11 11 11 0e",
    "P": "1e 11 11 1e 10 10 10", "Q": "0e 11 11 11 15 12 0d", "R": "1e 11 11 1e 14 12 11",
    "S": "0f 10 10 0e 01 01 1e", "T": "1f 04 04 04 04 04 04", "U": "11 11 11 11 11 11 0e",
    "V": "11 11 11 11 11 0a 04", "W": "11 11 11 15 15 15 0a", "X": "11 11 0a 04 0a 11 11",
    "Y": "11 11 11 0a 04 04 04", "Z": "1f 01 02 04 08 10 1f",
    "a": "00 00 0e 01 0f 11 0f", "b": "10 10 16 19 11 11 1e", "c": "00 00 0e 10 10 11 0e",
    "d": "01 01 0d 13 11 11 0f", "e": "00 00 0e 11 1f 10 0e", "f": "06 09 08 1c 08 08 08",
    "g": "00 0f 11 11 0f 01 0e", "h": "10 10 16 19 11 11 11", "i": "04 00 0c 04 04 04 0e",
    "j": "02 00 06 02 02 12 0c", "k": "10 10 12 14 18 14 12", "l": "0c 04 04 04 04 04 0e",
    "m": "00 00 1a 15 15 11 11", "n": "00 00 16 19 11 11 11", "o": "00 00 0e 11 11 11 0e",
    "p": "00 00 1e 11 1e 10 10", "q": "00 00 0d 13 0f 01 01", "r": "00 00 16 19 10 10 10",
    "s": "00 00 0e 10 0e 01 1e", "t": "08 08 1c 08 08 09 06", "u": "00 00 11 11 11 13 0d",
    "v": "00 00 11 11 11 0a 04", "w": "00 00 11 11 15 15 0a", "x": "00 00 11 0a 04 0a 11",
    "y": "00 00 11 11 0f 01 0e", "z": "00 00 1f 02 04 08 1f",
    " ": "00 00 00 00 00 00 00", "-": "00 00 00 1f 00 00 00", ".": "00 00 00 00 00 0c 0c",
    ":": "00 0c 0c 00 0c 0c 00", "(": "02 04 08 08 08 04 02", ")": "08 04 02 02 02 04 08",
    "/": "00 01 02 04 08 10 00", "_": "00 00 00 00 00 00 1f", ",": "00 00 00 00 0c 04 08",
    "=": "00 00 1f 00 1f 00 00", "+": "00 04 04 1f 04 04 00", "'": "04 04 08 00 00 00 00",
}
UNKNOWN = "1f 11 11 11 11 11 1f"
SCALE = 2                       # font pixels per dot
CHAR_W, CHAR_H = 6 * SCALE, 7 * SCALE

WIDTH = 1280
LEFT = 200                      # the bands' labels
RIGHT = 100                     # room for the names of the last bars
ROW = 24
BAND_GAP = 18
TOP = 64

BACKGROUND = (255, 255, 255)
INK = (32, 32, 32)
GRID = (225, 225, 225)
COLOURS = {
    "frame": (176, 190, 197),
    "packet walk": (120, 144, 156),
    "ProcessFrame": (66, 133, 244),
    "JPEG request": (251, 140, 0),
    "JPEG walk": (255, 183, 77),
    "still": (67, 160, 71),
    "lock wait": (229, 57, 53),
    "service lock wait": (229, 57, 53),
}
OTHER = (149, 117, 205)
MARK = (229, 57, 53)


class Canvas:
    def __init__(self, width, height):
        self.width, self.height = width, height
        self.pixels = bytearray(BACKGROUND * (width * height))

    def rect(self, x0, y0, x1, y1, colour):
        x0, x1 = max(0, int(x0)), min(self.width, int(x1))
        y0, y1 = max(0, int(y0)), min(self.height, int(y1))
        if x1 <= x0 or y1 <= y0:
            return
        row = bytes(colour) * (x1 - x0)
        for y in range(y0, y1):
            at = (y * self.width + x0) * 3
            self.pixels[at:at + len(row)] = row

    def text(self, x, y, text, colour=INK):
        for ch in text:
            rows = [int(v, 16) for v in FONT.get(ch, UNKNOWN).split()]
            for r, bits in enumerate(rows):
                for c in range(5):
                    if bits & (0x10 >> c):
                        self.rect(x + c * SCALE, y + r * SCALE, x + (c + 1) * SCALE,
                                  y + (r + 1) * SCALE, colour)
            x += CHAR_W

    def png(self):
        raw = b"".join(b"\0" + bytes(self.pixels[y * self.width * 3:(y + 1) * self.width * 3])
                       for y in range(self.height))

        def chunk(kind, data):
            return (struct.pack(">I", len(data)) + kind + data +
                    struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
        return (b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def spans_of(events):
    spans = []
    for e in events:
        if e.get("ph") not in ("X", "i"):
            continue
        start = float(e["ts"])
        spans.append({"cat": e.get("cat", ""), "name": e.get("name", ""),
                      "plugin": e.get("args", {}).get("plugin", ""), "tid": e.get("tid"),
                      "start": start, "end": start + float(e.get("dur", 0)),
                      "args": e.get("args", {}), "mark": e.get("ph") == "i"})
    spans.sort(key=lambda s: (s["start"], -s["end"]))
    return spans


def inside(span, frame):
    return (span["tid"] == frame["tid"] and span["start"] >= frame["start"] and
            span["end"] <= frame["end"] and span is not frame)


def depth_of(span, within):
    return sum(1 for other in within if other is not span and
               other["start"] <= span["start"] and span["end"] <= other["end"] and
               (other["end"] - other["start"]) > (span["end"] - span["start"]))


def label(span):
    if span["cat"] == "frame":
        return "frame %d" % span["args"].get("frame", -1)
    if span["cat"] == "ProcessFrame":
        return span["plugin"]
    if span["cat"] == "still":
        return "still (camera's JPEG)"
    return span["name"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("trace")
    parser.add_argument("png")
    parser.add_argument("--frames", help="frame numbers, e.g. 27,28,29")
    options = parser.parse_args()

    with open(options.trace) as f:
        events = json.load(f)["traceEvents"]
    spans = spans_of(events)
    threads = {e.get("tid"): e["args"]["name"] for e in events
               if e.get("ph") == "M" and e.get("name") == "thread_name"}
    frames = [s for s in spans if s["cat"] == "frame"]
    if not frames:
        sys.exit("trace-timeline: %s holds no frame" % options.trace)
    by_number = {f["args"].get("frame"): f for f in frames}
    if options.frames:
        chosen = [by_number[int(n)] for n in options.frames.split(",") if int(n) in by_number]
    else:
        stills = [s for s in spans if s["cat"] == "still"]
        last = next((f for f in frames if stills and inside(stills[0], f)), frames[-1])
        at = frames.index(last)
        chosen = frames[max(0, at - 2):at + 1]
    if not chosen:
        sys.exit("trace-timeline: none of those frames is in %s" % options.trace)

    bands = []
    for frame in chosen:
        within = [frame] + [s for s in spans if inside(s, frame)]
        rows = max(depth_of(s, within) for s in within) + 1
        bands.append((frame, within, rows))
    longest = max(f["end"] - f["start"] for f, _, _ in bands)
    height = TOP + sum(rows * ROW + BAND_GAP for _, _, rows in bands) + 40
    canvas = Canvas(WIDTH, height)
    scale = (WIDTH - LEFT - RIGHT) / longest if longest > 0 else 1

    canvas.text(10, 10, "imageeffect-camera --trace: %d frames, each from its own start, "
                "one time scale" % len(chosen))
    # Grid lines at round steps of the time scale.
    step = 1.0
    while longest / step > 10:
        step = next(step * m for m in (2, 5, 10) if longest / (step * m) <= 10 or m == 10)
    ticks, t = [], 0.0
    while t <= longest:
        ticks.append(t)
        t += step
    for t in ticks:
        x = LEFT + t * scale
        canvas.rect(x, TOP - 4, x + 1, height - 36, GRID)
        canvas.text(x + 2, TOP - 24, ("%g ms" % (t / 1000.0)) if step >= 100 else "%g us" % t)

    y = TOP
    for frame, within, rows in bands:
        canvas.text(10, y + 4, label(frame))
        canvas.text(10, y + 4 + ROW, "thread %s" % frame["tid"])
        if threads.get(frame["tid"]):
            canvas.text(10, y + 4 + 2 * ROW, threads[frame["tid"]][:LEFT // CHAR_W - 1])
        placed = []  # (span, depth, x0, x1)
        for span in within:
            depth = depth_of(span, within)
            x0 = LEFT + (span["start"] - frame["start"]) * scale
            x1 = max(x0 + 2, LEFT + (span["end"] - frame["start"]) * scale)
            top = y + depth * ROW
            if span["mark"]:
                canvas.rect(x0 - 1, top, x0 + 2, top + ROW, MARK)
            else:
                canvas.rect(x0, top + 1, x1, top + ROW - 2, COLOURS.get(span["cat"], OTHER))
            placed.append((span, depth, x0, x1))
        # Names too long for their bars go after them, those of bars too close together
        # joined, up to the next bar of the row.
        pending = {}
        for i, (span, depth, x0, x1) in enumerate(placed):
            if span["mark"]:
                continue
            text = label(span)
            top = y + depth * ROW + (ROW - CHAR_H) // 2
            if len(text) * CHAR_W + 6 <= x1 - x0:
                canvas.text(x0 + 4, top, text,
                            INK if span["cat"] in ("frame", "JPEG walk") else (255, 255, 255))
                continue
            if span["cat"] != "ProcessFrame":
                continue
            names = pending.setdefault(depth, [])
            names.append(text)
            room = min([other_x0 for other, d, other_x0, _ in placed[i + 1:]
                        if d == depth and not other["mark"]] + [WIDTH])
            joined = ", ".join(names)
            if x1 + 3 + len(joined) * CHAR_W <= room:
                canvas.text(x1 + 3, top, joined, COLOURS["ProcessFrame"])
                names.clear()
        y += rows * ROW + BAND_GAP

    legend = ["frame", "packet walk", "ProcessFrame", "JPEG request", "JPEG walk", "still"]
    x = 10
    for name in legend:
        canvas.rect(x, height - 30, x + 18, height - 12, COLOURS[name])
        canvas.text(x + 24, height - 28, name)
        x += 24 + len(name) * CHAR_W + 20
    canvas.rect(x + 7, height - 32, x + 10, height - 10, MARK)
    canvas.text(x + 24, height - 28, "a mark")
    with open(options.png, "wb") as out:
        out.write(canvas.png())


if __name__ == "__main__":
    main()
