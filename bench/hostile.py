"""Renders one frame of each of a set of small hostile documents (deep nesting, sizes read twice per level,
children listed many times, a huge grid, long texts, a large document, nodes that map, measure or size each
other, lines that list other lines, work that a library would spend minutes on: dense dashes, huge paths,
long words, mark clusters, highlighted code, progressive scans, archive bombs, SVG filters, and work whose
cost no estimate sees: font collections of many faces, SVG text, markers, masks and images inside SVG,
OpenRaster layers drawn over each other) and reports the time and peak memory of each against the budget
that every input must keep: a few seconds and well under 2 GB, ending with a result or one clear error,
with nothing left in the temporary directory or beside the output.

    /usr/bin/python3 bench/hostile.py PELLIWARP WORK_DIR [--all-commands] [--sigterm=SECONDS] [--timeout=SECONDS]
        [NAME_PART...]

--all-commands runs each case with render-png on 1 and on 8 workers and with render-pdf (else render-png
on 1); --sigterm=SECONDS sends SIGTERM that long after each start instead and reports how long the program
then takes to end (it must be within 2 s, ended by the signal unless it had finished); --timeout=SECONDS
kills a run that lasts longer (120 s unless given: a build that never ends a case costs that much a run);
NAME_PART keeps the cases whose name contains one of them.
"""

import bz2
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


def main():
    args = sys.argv[1:]
    all_commands = "--all-commands" in args
    sigterm = [float(a.split("=", 1)[1]) for a in args if a.startswith("--sigterm=")]
    global TIMEOUT_SECONDS
    TIMEOUT_SECONDS = next((float(a.split("=", 1)[1]) for a in args if a.startswith("--timeout=")), TIMEOUT_SECONDS)
    args = [a for a in args if not a.startswith("--")]
    pelliwarp, work, wanted = Path(args[0]).resolve(), Path(args[1]).resolve(), args[2:]
    work.mkdir(parents=True, exist_ok=True)
    os.chdir(work)  # image nodes name their files relative to the working directory
    (work / "tmp").mkdir(exist_ok=True)
    os.environ["TMPDIR"] = str(work / "tmp")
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
