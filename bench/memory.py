"""Runs small inputs that ask for large pictures (huge decoded images, offscreens, filter surfaces, frames
and PDF image copies) on 1 and on 8 workers and reports the time, peak memory and outcome of each, with
anything left beside the output. Every run must end within a few seconds and well under 2 GB with a result
or one clear error, whatever the worker count. Each runs under a 4 GiB address-space limit.

    /usr/bin/python3 bench/memory.py PELLIWARP WORK_DIR
"""

import json
import os
import shutil
import struct
import sys
import zlib
from pathlib import Path

from hostile import measure

BUDGET_SECONDS = 10
BUDGET_MIB = 1907  # 2 GB
ADDRESS_SPACE = 4 << 30
HERE = Path(__file__).resolve().parent


def png_1bit(side):
    """A black 1-bit greyscale PNG of side x side pixels: a few kilobytes on disk."""
    row = b"\0" * (1 + (side + 7) // 8)
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(
        ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    header = struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(row * side, 9)) +
            chunk(b"IEND", b""))


def scene(nodes, children, width=64, height=48, frames=1):
    return {"name": "s", "width": width, "height": height, "background": "#204080", "frames": frames,
            "children": children, "nodes": nodes}


def document(*scenes):
    return {"version": 1, "scenes": list(scenes)}


def image(file, w=64, h=48, **extra):
    return {"kind": "image", "file": file, "w": w, "h": h, **extra}


def rect_tree(fanout, depth):
    nodes = [{"kind": "group", "layout": {"kind": "center"}, "children": [k + 1] * fanout} for k in range(depth)]
    return document(scene(nodes + [{"kind": "rect", "w": 1, "h": 1, "fill": "#ff0000"}], [0], frames=8))


FLOOD_SVG = ('<svg xmlns="http://www.w3.org/2000/svg" width="23000" height="23000"><filter id="f">'
             '<feFlood flood-color="red"/></filter><rect width="23000" height="23000" filter="url(#f)"/></svg>')
DOT_SVG = '<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"><rect width="1" height="1"/></svg>'


def files(work):
    (work / "huge.png").write_bytes(png_1bit(11585))
    for i in range(8):
        (work / f"huge{i}.png").write_bytes(png_1bit(11585 - i))
    for i in range(8):
        (work / f"large{i}.png").write_bytes(png_1bit(8000 - i))
    shutil.copy(HERE.parent / "fuzz/corpus/jpeg/cmyk_progressive_huge.jpg", work / "cmyk.jpg")
    (work / "dot.png").write_bytes(png_1bit(1))
    (work / "dot.svg").write_text(DOT_SVG)
    (work / "flood.svg").write_text(FLOOD_SVG)


CASES = [
    ("one 11585² PNG in 8 frames", "render-png", [], document(scene([image("huge.png")], [0], frames=8))),
    ("8 distinct 11585² PNGs", "render-png", [],
     document(*[scene([image(f"huge{i}.png")], [0]) for i in range(8)])),
    ("one 8000² PNG in 8 frames", "render-png", [], document(scene([image("large0.png")], [0], frames=8))),
    ("8 distinct 8000² PNGs", "render-png", [],
     document(*[scene([image(f"large{i}.png")], [0]) for i in range(8)])),
    ("CMYK progressive JPEG 11585², 4 frames", "render-png", [],
     document(scene([image("cmyk.jpg")], [0], frames=4))),
    ("tree of 8^9 rects, 8 frames", "render-png", [], rect_tree(8, 9)),
    ("16384² scene, 8 frames", "render-png", [], document(scene([], [], 16384, 16384, frames=8))),
    ("1x1 PNG in a 30000² box, alpha 0.5", "render-png", [],
     document(scene([image("dot.png", 30000, 30000, alpha=0.5)], [0], 64, 64))),
    ("1x1 SVG in a 30000² box, alpha 0.5", "render-png", [],
     document(scene([image("dot.svg", 30000, 30000, alpha=0.5)], [0], 64, 64))),
    ("feFlood over 23000² SVG", "render-png", [], document(scene([image("flood.svg")], [0]))),
    ("25000² scene", "render-png", [], document(scene([], [], 25000, 25000))),
    ("target resolution 23170²", "render-png", ["--target-resolution", "23170x23170"],
     document(scene([], []))),
    ("PDF of 8 image nodes of 11585²", "render-pdf", [],
     document(scene([image(f"huge{i}.png") for i in range(8)], list(range(8))))),
    ("PDF of 8 image nodes of 8000²", "render-pdf", [],
     document(scene([image(f"large{i}.png") for i in range(8)], list(range(8))))),
]


def main():
    pelliwarp, work = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    only = sys.argv[3:]
    work.mkdir(parents=True, exist_ok=True)
    files(work)
    os.chdir(work)  # the documents name their images relative to it
    for name, command, options, doc in CASES:
        if only and not any(word in name for word in only):
            continue
        (work / "doc.json").write_text(json.dumps(doc))
        for threads in (1, 8):
            out = work / "out"
            shutil.rmtree(out, ignore_errors=True)
            out.mkdir()
            target = out / "doc.pdf" if command == "render-pdf" else out / "frames"
            os.environ["PELLIWARP_RENDER_THREADS"] = str(threads)  # render-pdf has no -t
            m = measure(["prlimit", f"--as={ADDRESS_SPACE}", pelliwarp, command, *options, work / "doc.json", target],
                        work)
            left = sorted(p.name for p in out.iterdir() if p.name.startswith("."))
            over = m["wall"] > BUDGET_SECONDS or m["peak_mib"] > BUDGET_MIB or left or not (
                m["outcome"] == "ok" or m["outcome"].startswith("error:"))
            print(f"{name:40} -t {threads} {m['wall']:7.2f} s {m['peak_mib']:8.1f} MiB  "
                  f"{'OVER ' if over else ''}{m['outcome']}{' left: ' + ' '.join(left) if left else ''}",
                  flush=True)
    shutil.rmtree(work / "out", ignore_errors=True)


if __name__ == "__main__":
    main()
