"""Renders one frame of each of a set of small hostile documents (deep nesting, sizes read twice per level,
children listed many times, a huge grid, long texts, a large document, nodes that map, measure or size each
other, lines that list other lines) and reports the time and peak memory of each against the budget that
every input must keep: a few seconds and well under 2 GB, ending with a result or one clear error.

    /usr/bin/python3 bench/hostile.py PELLIWARP WORK_DIR [THREADS]     (THREADS: render-png's -t, default 1)
"""

import json
import os
import shutil
import sys
import time
from pathlib import Path

BUDGET_SECONDS = 5
BUDGET_MIB = 1024
TIMEOUT_SECONDS = 120


def document(nodes, children, width=200, height=200):
    return {"version": 1, "scenes": [{"name": "s", "width": width, "height": height, "background": "#000000",
                                      "frames": 1, "children": children, "nodes": nodes}]}


def center(children, **extra):
    return {"kind": "group", "layout": {"kind": "center"}, "children": children, **extra}


def rect(w, h, **extra):
    return {"kind": "rect", "w": w, "h": h, "fill": "#ff0000", **extra}


def nested(depth, **size):
    return document([center([i + 1], **size) for i in range(depth)] + [rect(10, 10)], [0])


def doubling(depth):
    # Each rect's width reads the automatic width of the group before it twice.
    nodes = [rect(1, 1)]
    for _ in range(depth):
        group = len(nodes)
        nodes.append(center([group - 1]))
        nodes.append(rect(["+", ["auto_w", group], ["auto_w", group]], 1))
    nodes.append(center([len(nodes) - 1]))
    return document(nodes, [len(nodes) - 1])


def twice(depth):
    return document([rect(1, 1)] + [center([k, k]) for k in range(depth)], [depth])


def lines(depth):
    nodes = [{"kind": "text", "children": [1]}]
    nodes += [{"kind": "tline", "children": [k + 1]} for k in range(1, depth)]
    return document(nodes + [{"kind": "tspan", "text": "deep"}], [0])


def grid(cols, count):
    return document([{"kind": "group", "layout": ["grid", cols, 1, 1, False],
                      "children": list(range(1, count + 1))}] + [rect(2, 3) for _ in range(count)], [0])


def row(count):
    return document([{"kind": "group", "layout": ["row", 0, 0, False], "children": list(range(1, count + 1))}] +
                    [rect(2, 3) for _ in range(count)], [0])


def mapped(count):
    # Nested groups, each placed at its parent's point (1, 1) mapped into the scene: every mapping goes through
    # all the ancestors.
    nodes = [center([1], x=0, y=0)]
    nodes += [center([k + 1], x=["map_x", k - 1, -1, 1, 1], y=["map_y", k - 1, -1, 1, 1]) for k in range(1, count)]
    return document(nodes + [rect(5, 5, x=0, y=0)], [0])


def measured(count):
    # Paths whose lines end at 1 plus the lengths of all the other paths.
    paths, commands = [], []
    for i in range(count):
        length = 1
        for j in range(count):
            if j != i:
                length = ["+", length, ["path_len", j]]
        first = count + 4 * i
        paths.append({"kind": "path", "stroke": "#ffffff", "children": list(range(first, first + 4))})
        commands.append({"kind": "move", "x": 0, "y": 0})
        commands += [{"kind": "line", "x": length, "y": c} for c in range(3)]
    return document(paths + commands, list(range(count)))


def width_cycle(count):
    # Group i holds a rect 1 plus twice the automatic width of group i + 1 wide; the last reads the first.
    nodes = [center([count + i]) for i in range(count)]
    nodes += [rect(["+", 1, ["+", ["auto_w", (i + 1) % count], ["auto_w", (i + 1) % count]]], 1)
              for i in range(count)]
    return document(nodes, [0])


def fanned_lines(levels, fan):
    nodes = [{"kind": "text", "children": [1]}]
    nodes += [{"kind": "tline", "children": [k + 1] * fan} for k in range(1, levels + 1)]
    return document(nodes + [{"kind": "tspan", "text": "x"}], [0])


def text(characters, size=16, wrap=1000):
    words = ("lorem ipsum dolor " * (characters // 18 + 1))[:characters]
    return document([{"kind": "text", "font_size": size, "wrap": wrap, "children": [1]},
                     {"kind": "tspan", "text": words}], [0])


CASES = [
    ("10,000 nested groups sized by content", lambda: nested(10000)),
    ("10,000 nested groups of fixed size", lambda: nested(10000, w=100, h=100)),
    ("13,000 nested groups", lambda: nested(13000)),
    ("5,000 nested lines", lambda: lines(5000)),
    ("sizes read twice, 40 levels", lambda: doubling(40)),
    ("a child listed twice, 20 levels", lambda: twice(20)),
    ("a child listed twice, 30 levels", lambda: twice(30)),
    ("a child listed 1,000,000 times", lambda: document([center([1] * 1000000), rect(10, 10)], [0])),
    ("a child listed 10,000,000 times", lambda: document([center([1] * 10000000), rect(10, 10)], [0])),
    ("grid of 4294967295 columns, 3 children", lambda: grid(4294967295, 3)),
    ("grid of 4294967295 columns, 100,000 children", lambda: grid(4294967295, 100000)),
    ("row of 100,000 children", lambda: row(100000)),
    ("1 MB of text", lambda: text(1000000)),
    ("12,000 W at size 200", lambda: document([{"kind": "text", "font_size": 200, "children": [1]},
                                              {"kind": "tspan", "text": "W" * 12000}], [0])),
    ("500,000 rect nodes (39 MB)", lambda: document(
        [rect(3, 4, x=i % 200, y=5) for i in range(500000)], list(range(500000)))),
    ("30 groups mapped through their ancestors", lambda: mapped(30)),
    ("12 paths measuring each other", lambda: measured(12)),
    ("widths through a cycle of 40 groups", lambda: width_cycle(40)),
    ("lines listing the next line 10 times, 6 deep", lambda: fanned_lines(6, 10)),
]


def measure(args, work):
    """Wall time, peak memory and outcome of one command. The peak comes from /usr/bin/time, whose child does
    not carry this script's memory (a child spawned from here counts the documents built here); the command
    runs in a session of its own, so the timeout ends it with everything it started."""
    stderr, peak = str(work / "stderr.txt"), work / "peak.txt"
    start = time.monotonic()
    pid = os.posix_spawn("/usr/bin/time", ["/usr/bin/time", "-f", "%M", "-o", str(peak)] + [str(a) for a in args],
                         os.environ, setsid=True,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                       (os.POSIX_SPAWN_OPEN, 2, stderr, os.O_WRONLY | os.O_CREAT | os.O_TRUNC,
                                        0o600)])
    while not os.waitpid(pid, os.WNOHANG)[0]:
        if time.monotonic() - start > TIMEOUT_SECONDS:
            os.killpg(pid, 9)
            os.waitpid(pid, 0)
            return {"wall": time.monotonic() - start, "peak_mib": 0, "outcome": "killed after the timeout"}
        time.sleep(0.01)
    wall = time.monotonic() - start
    report = peak.read_text().strip().splitlines()
    lines = Path(stderr).read_text(errors="replace").strip().splitlines()
    errors = [line for line in lines if line.startswith("error:")]
    status = [line for line in report if line.startswith("Command")]
    outcome = errors[-1] if errors else (status[-1] if status else "ok")
    return {"wall": wall, "peak_mib": int(report[-1]) / 1024, "outcome": outcome}


def main():
    pelliwarp, work = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    threads = sys.argv[3] if len(sys.argv) > 3 else "1"
    work.mkdir(parents=True, exist_ok=True)
    for name, make in CASES:
        doc = work / "doc.json"
        doc.write_text(json.dumps(make()))
        out = work / "out"
        shutil.rmtree(out, ignore_errors=True)
        m = measure([pelliwarp, "render-png", "-t", threads, doc, out], work)
        over = m["wall"] > BUDGET_SECONDS or m["peak_mib"] > BUDGET_MIB or not (
            m["outcome"] == "ok" or m["outcome"].startswith("error:"))
        print(f"{name:46} {m['wall']:7.2f} s {m['peak_mib']:8.1f} MiB  {'OVER ' if over else ''}{m['outcome']}",
              flush=True)
    shutil.rmtree(work / "out", ignore_errors=True)


if __name__ == "__main__":
    main()
