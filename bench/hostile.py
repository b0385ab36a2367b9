"""Renders one frame of each of a set of small hostile documents (deep nesting, sizes read twice per level,
children listed many times, a huge grid, long texts, a large document, nodes that map, measure or size each
other, lines that list other lines, work that a library would spend minutes on: dense dashes, huge paths,
long words, mark clusters, highlighted code, progressive scans, archive bombs, SVG filters, and work whose
cost no estimate sees: font collections of many faces, SVG text, markers, masks and images inside SVG,
OpenRaster layers drawn over each other) and reports the time and peak memory of each against the budget
that every input must keep: a few seconds and well under 2 GB, ending with a result or one clear error,
with nothing left in the temporary directory or beside the output.

    /usr/bin/python3 bench/hostile.py PELLIWARP WORK_DIR [--all-commands | --service] [--sigterm=SECONDS]
        [--timeout=SECONDS] [NAME_PART...]

--all-commands runs each case with render-png on 1 and on 8 workers and with render-pdf (else render-png
on 1); --sigterm=SECONDS sends SIGTERM that long after each start instead and reports how long the program
then takes to end (it must be within 2 s, ended by the signal unless it had finished); --timeout=SECONDS
kills a run that lasts longer (120 s unless given: a build that never ends a case costs that much a run);
NAME_PART keeps the cases whose name contains one of them.

--service draws each case through the editor service's video export instead: one `pelliwarp open` under
the same address-space limit (a case that needs fonts gets one of its own, its project naming them), with a
stand-in scene builder that copies the case's document and a stand-in ffmpeg that writes a small file. Each
case is made the live build, then exported with POST /export-video; reported are the build's and the
export's seconds (to the final event), the final event, the peak resident memory of the service and all its
descendants (sampled every 20 ms from the build's start), the slowest answer to GET /ls while the export ran,
and what was left once it ended (export helpers, temporary files or directories). A case passes within 10 s
and 2 GB, ending with "done" or one error, /ls answered within 1 s, nothing left. With --sigterm=SECONDS
each case has a service of its own, sent SIGTERM that long into the export: it must end within 2 s with no
descendant left. A case that has no final event within the timeout is reported hung and its service killed.
"""

import bz2
import re
import threading
import json
import base64
import os
import resource
import shutil
import signal
import struct
import sys
import time
import zlib
from pathlib import Path

sys.dont_write_bytecode = True  # no cache of the module beside the sources
import service_mixes  # noqa: E402

BUDGET_SECONDS = 5
# Work that only the frame's deadline (or the memory limit) ends is held to the bounds every run must keep.
LIBRARY_WORK_BUDGET_SECONDS = 10
LIBRARY_WORK_BUDGET_MIB = 1907  # 2 GB
BUDGET_MIB = 1024
TIMEOUT_SECONDS = 120
ADDRESS_SPACE = 4 << 30  # as a user's limit would be: the program must stay far below it anyway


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


def path(count, stroke_width=1, dash=None, crop=None, a=(0, 0), b=(64, 48)):
    # A path of `count` lines back and forth between two points: two nodes listed alternately.
    extra = {"stroke": "#ffffff", "stroke_width": stroke_width, "fill": "#00000000"}
    if dash:
        extra.update(dash_on=dash[0], dash_off=dash[1])
    if crop:
        extra.update(crop_start=crop[0], crop_end=crop[1])
    nodes = [{"kind": "path", "children": [1] + [2, 3] * (count // 2), **extra},
             {"kind": "move", "x": a[0], "y": a[1]}, {"kind": "line", "x": b[0], "y": b[1]},
             {"kind": "line", "x": a[0], "y": a[1]}]
    return document(nodes, [0], 64, 48)


def one_span(text, **extra):
    return document([{"kind": "text", "font_size": 16, "children": [1], **extra},
                     {"kind": "tspan", "text": text}], [0])


def code_block(size):
    line = "    total = sum(value * 2 for value in range(10))  # a comment\n"
    return one_span((line * (size // len(line) + 1))[:size], font="monospace", sh_language="Python")


def jpeg_of_scans(scans, width=8192, height=8192):
    # A greyscale progressive JPEG whose scans all repeat the first DC scan with no data in it.
    def segment(marker, body):
        return struct.pack(">BBH", 0xFF, marker, len(body) + 2) + body
    quantisation = segment(0xDB, b"\x00" + b"\x01" * 64)
    frame = segment(0xC2, struct.pack(">BHHB", 8, height, width, 1) + b"\x01\x11\x00")
    huffman = segment(0xC4, b"\x00" + b"\x01" + b"\x00" * 15 + b"\x00")
    scan = segment(0xDA, b"\x01\x01\x00\x00\x00\x00")
    return b"\xff\xd8" + quantisation + frame + huffman + scan * scans + b"\xff\xd9"


def zip_of(entries):
    # A ZIP archive of (name, method, crc, size, compressed bytes) entries, written by hand so that one
    # compressed stream can stand for many large entries.
    body, directory = b"", b""
    for name, method, crc, size, data in entries:
        name = name.encode()
        fields = struct.pack("<HHHHHIIIHH", 20, 0, method, 0, 0, crc, len(data), size, len(name), 0)
        directory += b"PK\x01\x02" + struct.pack("<H", 20) + fields + struct.pack("<HHHII", 0, 0, 0, 0, len(body))
        directory += name
        body += b"PK\x03\x04" + fields + name + data
    end = struct.pack("<HHHHIIH", 0, 0, len(entries), len(entries), len(directory), len(body), 0)
    return body + directory + b"PK\x05\x06" + end


def ora_of_zeros(layers, size):
    compressor, crc = bz2.BZ2Compressor(9), 0
    data, chunk = b"", bytes(1 << 24)
    for _ in range(size // len(chunk)):
        data += compressor.compress(chunk)
        crc = zlib.crc32(chunk, crc)
    data += compressor.flush()
    stack = "<image w='64' h='48'><stack>" + "".join(
        f"<layer name='l{i}' src='l{i}.png'/>" for i in range(layers)) + "</stack></image>"
    entries = [("stack.xml", 0, zlib.crc32(stack.encode()), len(stack), stack.encode())]
    entries += [(f"l{i}.png", 12, crc, size, data) for i in range(layers)]
    return zip_of(entries)


def svg_filter(primitive, region=""):
    return ("<svg xmlns='http://www.w3.org/2000/svg' width='64' height='48'>"
            f"<filter id='f' {region}>{primitive}</filter>"
            "<rect width='64' height='48' fill='red' filter='url(#f)'/></svg>").encode()


def with_image(name, data, w=64, h=48):
    return document([{"kind": "image", "file": name, "w": w, "h": h}], [0], 64, 48), {name: data}


LIBRARY_CASES = [
    ("stroke dashed 0.3/0.3 along 1,000 lines 4e6 long", lambda: path(1000, dash=(0.3, 0.3), b=(4e6, 48))),
    ("hairline dashed 0.3/0.3 along 1,000 lines 4e6 long",
     lambda: path(1000, stroke_width=0, dash=(0.3, 0.3), b=(4e6, 48))),
    ("path of 1,000,000 segments", lambda: path(1000000)),
    ("path of 1,000,000 segments, cropped", lambda: path(1000000, crop=(0.1, 0.9))),
    ("one 1 MB word wrapped at 200", lambda: one_span("a" * 1000000, wrap=200)),
    ("'a' and 100,000 combining marks", lambda: one_span("a" + "\u0301" * 100000)),
    ("5 MB highlighted code block", lambda: code_block(5000000)),
    ("progressive JPEG of 2,000 empty scans", lambda: with_image("scans.jpg", jpeg_of_scans(2000))),
    ("OpenRaster of 8 bzip2 entries of 512 MiB of zeros",
     lambda: with_image("zeros.ora", ora_of_zeros(8, 512 << 20))),
    ("SVG feTurbulence numOctaves 1000000",
     lambda: with_image("octaves.svg", svg_filter("<feTurbulence baseFrequency='0.05' numOctaves='1000000'/>"))),
    ("SVG feMorphology radius 1000", lambda: with_image("morph.svg", svg_filter("<feMorphology radius='1000'/>"))),
    ("SVG feConvolveMatrix order 300", lambda: with_image("convolve.svg", svg_filter(
        "<feConvolveMatrix order='300' kernelMatrix='" + " ".join(["1"] * 90000) + "'/>"))),
    ("SVG 10,000 blurs in one filter", lambda: with_image("blurs.svg", svg_filter(
        "<feGaussianBlur stdDeviation='3'/>" * 10000), 2000, 2000)),
    ("SVG filter region 1e9 wide", lambda: with_image("region.svg", svg_filter(
        "<feFlood flood-color='blue'/>", "filterUnits='userSpaceOnUse' x='-5e8' y='-5e8' width='1e9' height='1e9'"))),
]


def png_gray(side):
    # A black 1-bit PNG: a few kilobytes however large.
    raw = (b"\x00" + bytes((side + 7) // 8)) * side
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(
        ">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 1, 0, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def font_collection(faces):
    # A TrueType collection whose `faces` entries all point at one system font.
    font = Path("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf").read_bytes()
    start = 12 + 4 * faces
    out = bytearray(font)
    for i in range(struct.unpack(">H", font[4:6])[0]):
        at = 12 + 16 * i + 8
        out[at:at + 4] = struct.pack(">I", struct.unpack(">I", out[at:at + 4])[0] + start)
    return b"ttcf" + struct.pack(">II", 0x00010000, faces) + struct.pack(">I", start) * faces + bytes(out)


def with_fonts(faces, files):
    doc = document([{"kind": "text", "children": [1]}, {"kind": "tspan", "text": "fonts"}], [0], 64, 48)
    return doc, {f"fonts/{i}.ttc": font_collection(faces) for i in range(files)}, ["--font-dir", "fonts"]


def text_block(text, **extra):
    return document([{"kind": "text", "font_size": 16, "wrap": 600, "children": [1], **extra},
                     {"kind": "tspan", "text": text}], [0], 640, 480)


def code_blocks(language, line, blocks=16, size=16 * 1024):
    nodes = []
    for _ in range(blocks):
        nodes.append({"kind": "text", "font_size": 10, "font": "monospace", "sh_language": language,
                      "children": [len(nodes) + 1]})
        nodes.append({"kind": "tspan", "text": (line * (size // len(line) + 1))[:size - 1] + "\n"})
    return document(nodes, list(range(0, 2 * blocks, 2)), 640, 480)


def shared_span(layouts, text):
    nodes = [{"kind": "text", "font_size": 16, "wrap": 600, "children": [layouts]} for _ in range(layouts)]
    return document(nodes + [{"kind": "tspan", "text": text}], list(range(layouts)), 640, 480)


def full_image(name, data):
    # An image node covering a 640 x 480 scene.
    return document([{"kind": "image", "file": name, "w": 640, "h": 480}], [0], 640, 480), {name: data}


def svg_image(name, body):
    return full_image(name, ("<svg xmlns='http://www.w3.org/2000/svg' width='640' height='480'>" + body +
                             "</svg>").encode())


def svg_markers(points, vertices):
    polyline = " ".join(f"{i % 100},{(i * 7) % 100}" for i in range(points))
    path = " ".join(f"L{(i * 13) % 640},{(i * 7) % 480}" for i in range(vertices))
    return svg_image("markers.svg", "<defs><marker id='m' markerWidth='100' markerHeight='100'>"
                     f"<polyline points='{polyline}' stroke='red' fill='none'/></marker></defs>"
                     f"<path d='M0,0 {path}' stroke='blue' marker-mid='url(#m)' fill='none'/>")


def svg_morphology(filters, primitives):
    chain = "<feMorphology operator='dilate' radius='10'/>" * primitives
    return svg_image("morph.svg", "".join(f"<filter id='f{i}'>{chain}</filter>"
                                          f"<rect width='640' height='480' filter='url(#f{i})'/>"
                                          for i in range(filters)))


def svg_masks(count):
    body = "<defs><mask id='m0'><rect width='640' height='480' fill='white'/></mask>"
    body += "".join(f"<mask id='m{i}'><rect width='640' height='480' fill='white' mask='url(#m{i - 1})'/></mask>"
                    for i in range(1, count))
    return svg_image("masks.svg", body + f"</defs><rect width='640' height='480' fill='red' mask='url(#m{count - 1})'/>")


def svg_data(mime, data):
    uri = f"data:{mime};base64," + base64.b64encode(data).decode()
    return svg_image("data.svg", f"<image width='640' height='480' href='{uri}'/>")


def ora_layers(layers, side):
    stack = f"<image w='{side}' h='{side}'><stack>" + "".join(
        f"<layer name='l{i}' src='one.png'/>" for i in range(layers)) + "</stack></image>"
    png = png_gray(side)
    entries = [("stack.xml", 0, zlib.crc32(stack.encode()), len(stack), stack.encode()),
               ("one.png", 0, zlib.crc32(png), len(png), png)]
    return full_image("layers.ora", zip_of(entries))


MIXED_SCRIPTS = "Hello שלום مرحبا नमस्ते こんにちは 你好 สวัสดี Привет 안녕하세요 ሰላም "

# Work whose cost the checks before a library call do not see: the frame's (or the font load's) deadline
# ends it.
LIBRARY_WORK_CASES = [
    ("fonts: 4 collections of 24,000 faces", lambda: with_fonts(24000, 4)),
    ("fonts: 2 collections of 65,535 faces", lambda: with_fonts(65535, 2)),
    ("highlighting: 16 blocks of 16 KiB of properties", lambda: code_blocks("properties", "a.b.c = ${x} \\\n")),
    ("highlighting: 16 blocks of 16 KiB of TypeScript",
     lambda: code_blocks("ts", "let x = `${a + `${b + `${c}`}`}` /* q */ + /re+/g; ")),
    ("text: 1 MiB of mixed scripts", lambda: document([{"kind": "text", "font_size": 16, "children": [1]},
                                                        {"kind": "tspan", "text": (MIXED_SCRIPTS * 20000)[:1 << 20]}],
                                                       [0], 640, 480)),
    ("text: 1 MiB of tabs", lambda: text_block("\t" * (1 << 20))),
    ("text: a stroke 5,000 wide on 12,000 letters", lambda: text_block("Hello world " * 1000, stroke="#ffffff",
                                                                       stroke_width=5000)),
    ("text: one span of 1 MiB in 64 layouts", lambda: shared_span(64, ("lorem ipsum dolor " * 60000)[:1 << 20])),
    ("SVG: data: JPEG of 2,000 progressive scans", lambda: svg_data("image/jpeg", jpeg_of_scans(2000))),
    ("SVG: data: PNG of 30000²", lambda: svg_data("image/png", png_gray(30000))),
    ("SVG: 3,000 markers of 10,000 points", lambda: svg_markers(10000, 3000)),
    ("SVG: 16 filters of 16 feMorphology radius 10", lambda: svg_morphology(16, 16)),
    ("SVG: 400 chained masks", lambda: svg_masks(400)),
    ("SVG: text of 100,000 combining marks", lambda: svg_image("text.svg", "<text x='10' y='100'>a" +
                                                               "&#x301;" * 100000 + "</text>")),
    ("SVG: text of one 64 K word", lambda: svg_image("text.svg", "<text x='10' y='100'>" + "a" * 65536 + "</text>")),
    ("SVG: text of one 1 M word", lambda: svg_image("text.svg", "<text x='10' y='100'>" + "a" * (1 << 20) +
                                                    "</text>")),
    ("OpenRaster: 20,000 full-size layers", lambda: ora_layers(20000, 1024)),
]


def leftovers(work):
    """What a run left: hidden files beside the output, anything in the temporary directory. Removed once
    named, so that each run is charged only with its own."""
    left = [p for p in work.iterdir() if p.name.startswith(".")] + list((work / "tmp").iterdir())
    for path in left:
        shutil.rmtree(path) if path.is_dir() and not path.is_symlink() else path.unlink()
    return [p.name for p in left]


def measure_sigterm(args, work, after):
    """Sends SIGTERM `after` seconds into the run; gives the seconds from the signal to the end and how it
    ended."""
    pid = os.posix_spawn(args[0], [str(a) for a in args], os.environ, setsid=True,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                       (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)])
    time.sleep(after)
    sent = time.monotonic()
    os.kill(pid, signal.SIGTERM)
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() - sent > TIMEOUT_SECONDS:
            os.killpg(pid, 9)
            os.waitpid(pid, 0)
            return {"wall": time.monotonic() - sent, "outcome": "killed after the timeout"}
        time.sleep(0.005)
    ended = time.monotonic() - sent
    outcome = (f"ended by {signal.Signals(os.WTERMSIG(status)).name}" if os.WIFSIGNALED(status)
               else f"status {os.WEXITSTATUS(status)}")
    return {"wall": ended, "outcome": outcome}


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


FFMPEG_STAND_IN = '#!/bin/sh\n[ "$1" = "-version" ] && exit 0\nfor a; do out=${a#file:}; done\necho video > "$out"\n'
HELPER_MARK = b"--helper-process\0export\0"


def descendants(pid):
    """The processes below `pid`, each with its command line."""
    found, stack = {}, [pid]
    while stack:
        parent = stack.pop()
        try:
            tasks = os.listdir(f"/proc/{parent}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                children = Path(f"/proc/{parent}/task/{task}/children").read_text().split()
            except OSError:
                continue
            for child in map(int, children):
                if child not in found:
                    try:
                        found[child] = Path(f"/proc/{child}/cmdline").read_bytes()
                    except OSError:
                        found[child] = b""
                    stack.append(child)
    return found


def resident_mib(pids):
    total = 0
    for pid in pids:
        try:
            total += int(Path(f"/proc/{pid}/statm").read_text().split()[1])
        except (OSError, IndexError, ValueError):
            pass
    return total * os.sysconf("SC_PAGE_SIZE") / (1 << 20)


def running(pid, cmdline):
    """Whether `pid` is still the process of that command line and not yet a zombie."""
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
        return state != "Z" and Path(f"/proc/{pid}/cmdline").read_bytes() == cmdline
    except OSError:
        return False


class Sampler(threading.Thread):
    """Samples the resident memory of a service and all its descendants every 20 ms, and keeps every
    descendant seen."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.seen, self.stopping = pid, 0.0, {}, threading.Event()
        self.start()

    def run(self):
        while not self.stopping.is_set():
            below = descendants(self.pid)
            self.seen.update(below)
            self.peak = max(self.peak, resident_mib([self.pid, *below]))
            self.stopping.wait(0.02)

    def stop(self):
        self.stopping.set()
        self.join()
        return self.peak


class LsProbe(threading.Thread):
    """Asks GET /ls every 0.2 s until stopped (at least once); keeps the slowest answer and any failure."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.port, self.slowest, self.failed, self.stopping = port, 0.0, [], threading.Event()
        self.start()

    def run(self):
        while True:
            status, _, seconds = service_mixes.request(self.port, f"/ls?token={service_mixes.TOKEN}", timeout=5)
            self.slowest = max(self.slowest, seconds)
            if status != 200:
                self.failed.append(status)
            if self.stopping.wait(0.2):
                return

    def stop(self):
        self.stopping.set()
        self.join()
        return "no answer" if self.failed else f"{self.slowest:.2f} s"


def start_service(pelliwarp, work, name, font_dirs=()):
    """A service of the project `name` (its fonts those of `font_dirs`); the seconds it took to accept."""
    config = "fps = 24\n" + (f"font_directories = {json.dumps(font_dirs)}\n" if font_dirs else "")
    started = time.monotonic()
    service = service_mixes.Service(pelliwarp, work, name, config)
    while (service.alive() and not service_mixes.accepts(service.port) and
           time.monotonic() - started < TIMEOUT_SECONDS):
        time.sleep(0.05)
    return service, time.monotonic() - started


def live_build(service, doc):
    """Makes `doc` the live build: the seconds it took and its error, if any."""
    (service.project / "doc.json").write_text(json.dumps(doc))
    (service.project / "scenes/doc.sh").write_text('cat doc.json > "$out"\n')
    started = time.monotonic()
    ws = service_mixes.ws_open(service.port)
    service_mixes.ws_send(ws, json.dumps({"type": "run", "path": "scenes/doc.sh"}))
    error, done = None, False
    for message in service_mixes.ws_messages(ws, TIMEOUT_SECONDS):
        if message.startswith(b'{"type":"error"'):
            error = json.loads(message).get("text") or "an error with no text"
        if message.startswith(b'{"type":"done"'):
            done = True
            break
    ws.close()
    if not done and not error:
        error = "no \"done\" within the timeout"
    return time.monotonic() - started, error


def export_video(service, timeout):
    """POST /export-video and its event stream: the seconds to the final event and that event (None when
    there was none within `timeout`, or the stream ended without one)."""
    body = json.dumps({"filename": "out.mp4", "fps": 24}).encode()
    started = time.monotonic()
    s = service_mixes.send_request(service.port, f"/export-video?token={service_mixes.TOKEN}", None, "POST",
                                   body, "application/json")
    data, final = b"", None
    try:
        while final is None and time.monotonic() - started < timeout:
            s.settimeout(max(0.01, timeout - (time.monotonic() - started)))
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            data += chunk
            for event in re.findall(rb"data: (\{.*?\})\n\n", data):
                event = json.loads(event)
                if event.get("type") == "done":
                    final = "done"
                elif event.get("type") == "error":
                    final = "error: " + event.get("message", "")
    except OSError:
        pass
    wall = time.monotonic() - started
    s.close()
    return wall, final


def service_leftovers(work, service):
    """Temporary files and directories the service's exports left (its live builds' directory is its own
    for its whole life), removed once named."""
    left = [p for p in (work / "tmp").iterdir() if not p.name.startswith("pelliwarp-builds-")]
    exports = service.project / "exports"
    if exports.is_dir():
        left += [p for p in exports.iterdir() if p.name.startswith(".")]
        (exports / "out.mp4").unlink(missing_ok=True)
    for path in left:
        shutil.rmtree(path) if path.is_dir() and not path.is_symlink() else path.unlink()
    return [p.name for p in left]


def helpers_left(service, grace=2.0):
    """The export helpers still running `grace` seconds after the export ended."""
    deadline = time.monotonic() + grace
    while True:
        helpers = [pid for pid, cmdline in descendants(service.process.pid).items() if HELPER_MARK in cmdline]
        if not helpers or time.monotonic() > deadline:
            return helpers
        time.sleep(0.05)


def kill_service(service, seen):
    """Ends a service that hung or must be replaced, and everything it started."""
    service.process.send_signal(signal.SIGTERM)
    try:
        service.process.wait(timeout=5)
    except Exception:
        service.process.kill()
        service.process.wait()
    for pid, cmdline in seen.items():
        if running(pid, cmdline):
            os.kill(pid, signal.SIGKILL)


def font_dirs(service_project, extra):
    """The project's font directories for a case's command-line options (only --font-dir has a use here)."""
    options = dict(zip(extra[::2], extra[1::2]))
    assert set(options) <= {"--font-dir"}, extra
    return [str(service_project / options["--font-dir"])] if options else []


def service_case(pelliwarp, work, service, name, doc, work_case):
    """Builds and exports one case through `service`; its report line, and whether the service must be
    replaced."""
    sampler = Sampler(service.process.pid)
    build_seconds, build_error = live_build(service, doc)
    if build_error:
        peak = sampler.stop()
        left = service_leftovers(work, service)
        dead = not service.alive()
        outcome = service.outcome() if dead else f"build error: {build_error}"
        over = dead or build_seconds > LIBRARY_WORK_BUDGET_SECONDS or peak > LIBRARY_WORK_BUDGET_MIB or left
        return (f"{name:52} build {build_seconds:6.2f} s  export    -      {peak:8.1f} MiB  /ls    -    "
                f"{'OVER ' if over else ''}{outcome}{'  left ' + str(left) if left else ''}", dead)
    probe = LsProbe(service.port)
    wall, final = export_video(service, TIMEOUT_SECONDS)
    ls = probe.stop()
    hung = final is None and service.alive()
    if hung:
        kill_service(service, sampler.seen)
    peak = sampler.stop()
    dead = not service.alive()
    if final is None:
        final = (f"hung: no final event after {TIMEOUT_SECONDS:.0f} s, service killed" if hung
                 else f"service {service.outcome()}")
    helpers = [] if dead else helpers_left(service)
    left = service_leftovers(work, service) + [f"export helper {pid}" for pid in helpers]
    budget = LIBRARY_WORK_BUDGET_SECONDS
    over = (wall > budget or peak > LIBRARY_WORK_BUDGET_MIB or left or ls == "no answer" or
            float(ls.split()[0]) > 1 or not (final == "done" or final.startswith("error:")))
    return (f"{name:52} build {build_seconds:6.2f} s  export {wall:6.2f} s {peak:8.1f} MiB  /ls {ls:>6}  "
            f"{'OVER ' if over else ''}{final}{'  left ' + str(left) if left else ''}", hung or dead)


def service_sigterm_case(pelliwarp, work, index, name, doc, extra, after):
    """A service of its own for one case, sent SIGTERM `after` seconds into its export: its report line."""
    service, started = start_service(pelliwarp, work, f"term{index}", font_dirs(work / f"term{index}", extra))
    if not service_mixes.accepts(service.port):
        kill_service(service, descendants(service.process.pid))
        shutil.rmtree(service.project, ignore_errors=True)
        return f"{name:52} OVER the service did not accept within {started:.0f} s"
    build_seconds, build_error = live_build(service, doc)
    sampler = Sampler(service.process.pid)
    events = {}
    exporting = threading.Thread(target=lambda: events.update(final=export_video(service, after + 30)[1]),
                                 daemon=True)
    exporting.start()
    time.sleep(after)
    seen = dict(sampler.seen)
    sampler.stop()
    seen.update(descendants(service.process.pid))
    sent = time.monotonic()
    service.process.send_signal(signal.SIGTERM)
    try:
        service.process.wait(timeout=TIMEOUT_SECONDS)
        ended = time.monotonic() - sent
        outcome = service.outcome()
    except Exception:
        kill_service(service, seen)
        ended, outcome = time.monotonic() - sent, "killed after the timeout"
    time.sleep(0.2)
    running_after = [pid for pid, cmdline in seen.items() if running(pid, cmdline)]
    for pid in running_after:
        os.kill(pid, signal.SIGKILL)
    exporting.join()
    left = service_leftovers(work, service) + [p.name for p in (work / "tmp").iterdir()]
    for path in (work / "tmp").iterdir():
        shutil.rmtree(path, ignore_errors=True)
    shutil.rmtree(service.project, ignore_errors=True)
    over = ended > 2 or left or running_after or outcome not in ("died (SIGTERM)", "exited 0")
    what = f"build error: {build_error}" if build_error else f"export's last event {events.get('final')}"
    return (f"{name:52} SIGTERM at {after:.1f} s: ended {ended:5.2f} s later  {'OVER ' if over else ''}"
            f"{outcome}; {len(seen)} descendants, {len(running_after)} left running; {what}"
            f"{'  left ' + str(left) if left else ''}")


def service_main(pelliwarp, work, cases, sigterm):
    service_mixes.fake_builder(work)
    (work / "bin/ffmpeg").write_text(FFMPEG_STAND_IN)
    service, shared = None, None
    for index, (name, make, work_case) in enumerate(cases):
        made = make()
        doc, files, extra = (made + ((),) * (3 - len(made)) if isinstance(made, tuple) else (made, {}, ()))
        if sigterm:
            project = work / f"term{index}"
            shutil.rmtree(project, ignore_errors=True)
        elif extra:
            project = work / f"fonts{index}"
            shutil.rmtree(project, ignore_errors=True)
        else:
            if shared is None:
                shutil.rmtree(work / "service", ignore_errors=True)
                shared, started = start_service(pelliwarp, work, "service")
                print(f"{'(service started)':52} {started:.2f} s", flush=True)
            project = shared.project
        for file, data in files.items():
            (project / file).parent.mkdir(parents=True, exist_ok=True)
            (project / file).write_bytes(data)
        if sigterm:
            print(service_sigterm_case(pelliwarp, work, index, name, doc, extra, sigterm), flush=True)
            continue
        service = shared
        if extra:
            service, started = start_service(pelliwarp, work, f"fonts{index}", font_dirs(project, extra))
            print(f"{'(service of its own for the fonts started)':52} {started:.2f} s", flush=True)
            if not service_mixes.accepts(service.port) and service.process.poll() is not None:
                # A project whose fonts cannot be loaded within the limits is refused at start: one error.
                log = (work / f"fonts{index}.log").read_text(errors="replace").splitlines()
                error = next((line for line in reversed(log) if line.startswith("error: ")), "no error line")
                verdict = "" if started <= LIBRARY_WORK_BUDGET_SECONDS else "OVER "
                print(f"{name:52} {verdict}the service refused to start in {started:.2f} s: {error}", flush=True)
                shutil.rmtree(service.project, ignore_errors=True)
                continue
            if not service_mixes.accepts(service.port):
                print(f"{name:52} OVER the service did not accept within {started:.0f} s", flush=True)
                kill_service(service, descendants(service.process.pid))
                shutil.rmtree(service.project, ignore_errors=True)
                continue
        line, replace = service_case(pelliwarp, work, service, name, doc, work_case)
        print(line, flush=True)
        if extra or replace:
            kill_service(service, descendants(service.process.pid))
            service_leftovers(work, service)
            if service is shared:
                shared = None
            shutil.rmtree(service.project, ignore_errors=True)
        else:
            for file in files:
                (project / file).unlink()
    if shared is not None:
        seconds = shared.stop()
        print(f"{'(service stopped by SIGTERM)':52} {seconds:.2f} s, {shared.outcome()}", flush=True)


def main():
    args = sys.argv[1:]
    all_commands = "--all-commands" in args
    service = "--service" in args
    sigterm = [float(a.split("=", 1)[1]) for a in args if a.startswith("--sigterm=")]
    global TIMEOUT_SECONDS
    TIMEOUT_SECONDS = next((float(a.split("=", 1)[1]) for a in args if a.startswith("--timeout=")), TIMEOUT_SECONDS)
    args = [a for a in args if not a.startswith("--")]
    pelliwarp, work, wanted = Path(args[0]).resolve(), Path(args[1]).resolve(), args[2:]
    work.mkdir(parents=True, exist_ok=True)
    os.chdir(work)  # image nodes name their files relative to the working directory
    (work / "tmp").mkdir(exist_ok=True)
    os.environ["TMPDIR"] = str(work / "tmp")
    if service:
        cases = [(name, make, (name, make) in LIBRARY_WORK_CASES) for name, make in
                 CASES + LIBRARY_CASES + LIBRARY_WORK_CASES if not wanted or any(part in name for part in wanted)]
        return service_main(pelliwarp, work, cases, sigterm[0] if sigterm else None)
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))
    commands = [("png -t 1", ["render-png", "-t", "1"], "out")]
    if all_commands:
        commands += [("png -t 8", ["render-png", "-t", "8"], "out"), ("pdf", ["render-pdf"], "out.pdf")]
    for name, make in CASES + LIBRARY_CASES + LIBRARY_WORK_CASES:
        if wanted and not any(part in name for part in wanted):
            continue
        made = make()
        doc, files, extra = (made + ((),) * (3 - len(made)) if isinstance(made, tuple) else (made, {}, ()))
        for file, data in files.items():
            (work / file).parent.mkdir(parents=True, exist_ok=True)
            (work / file).write_bytes(data)
        (work / "doc.json").write_text(json.dumps(doc))
        for label, command, output in commands:
            out = work / output
            shutil.rmtree(out, ignore_errors=True)
            out.unlink(missing_ok=True)
            run = [pelliwarp] + command + list(extra) + ["doc.json", output]
            if sigterm:
                m = measure_sigterm(run, work, sigterm[0])
                left = leftovers(work)
                over = m["wall"] > 2 or left or not (m["outcome"] == "ended by SIGTERM" or
                                                      m["outcome"].startswith("status"))
                print(f"{name:52} {label:8} SIGTERM at {sigterm[0]:.1f} s: ended {m['wall']:5.2f} s later  "
                      f"{'OVER ' if over else ''}{m['outcome']}{'  left ' + str(left) if left else ''}",
                      flush=True)
                continue
            m = measure(run, work)
            left = leftovers(work)
            work_case = (name, make) in LIBRARY_WORK_CASES
            within = (m["wall"] <= (LIBRARY_WORK_BUDGET_SECONDS if work_case else BUDGET_SECONDS) and
                      m["peak_mib"] <= (LIBRARY_WORK_BUDGET_MIB if work_case else BUDGET_MIB))
            over = not within or left or not (m["outcome"] == "ok" or m["outcome"].startswith("error:"))
            print(f"{name:52} {label:8} {m['wall']:7.2f} s {m['peak_mib']:8.1f} MiB  "
                  f"{'OVER ' if over else ''}{m['outcome']}{'  left ' + str(left) if left else ''}", flush=True)
        for file in files:
            (work / file).unlink()
    shutil.rmtree(work / "out", ignore_errors=True)
    (work / "out.pdf").unlink(missing_ok=True)


if __name__ == "__main__":
    main()
