"""Writes the benchmark's reference documents into a directory (default: bench/out/docs).

shapes.json  1920x1080, 120 frames, 200 rectangles and ellipses moving in straight lines, filled and stroked
shapes.txt   the same shapes as plain numbers, for the baseline program that draws them with Cairo directly
text.json    paragraphs of spans with wrapping and a highlighted code block, 1920x1080, 60 frames
images.json  PNG and SVG image nodes moving and scaling, 1920x1080, 60 frames
words-N.json one wrapped paragraph of N words in spans of 12 (plain, bold and coloured, italic), size 20,
             wrap 1800, moving a little on each page, 1920x1080, 300 frames; N = 250, 500 and 1000 (which
             fills the page)
words-export.json  the 1000 words over 30 frames, a document of the PDF export's benchmark
distinct-1000.json 300 scenes of one frame, each a paragraph of 1000 words of random letters (spans of 12 as
             in words-N, a new colour for every bold span): text that never repeats from page to page
glyphs-23000.json  one paragraph of about 23,000 glyphs (size 9, wrap 1880) filling the page, 300 frames
words-N.txt, distinct-1000.txt, glyphs-23000.txt  the same pages as plain lines for the Cairo + Pango
             anchor (bench/pdf_anchor.cpp): per page, its size, then one line per span ("repeat N" first:
             the one page drawn N times)
"""

import json
import math
import random
import struct
import sys
import zlib
from pathlib import Path

WIDTH, HEIGHT = 1920, 1080


def scene(name, frames, nodes, children, background="#15181f"):
    return {"name": name, "width": WIDTH, "height": HEIGHT, "background": background, "frames": frames,
            "children": children, "nodes": nodes}


def document(scenes):
    return {"version": 1, "scenes": scenes}


def hex_colour(rng):
    return "#{:02x}{:02x}{:02x}".format(rng.randrange(40, 256), rng.randrange(40, 256), rng.randrange(40, 256))


def shapes(out):
    rng = random.Random(7)
    frames = 120
    nodes, lines = [], []
    for i in range(200):
        kind = "rect" if i % 2 == 0 else "ellipse"
        w, h = rng.uniform(40, 220), rng.uniform(40, 220)
        x0, y0 = rng.uniform(-100, WIDTH - 100), rng.uniform(-100, HEIGHT - 100)
        x1, y1 = rng.uniform(-100, WIDTH - 100), rng.uniform(-100, HEIGHT - 100)
        fill, stroke = hex_colour(rng), hex_colour(rng)
        stroke_width = rng.uniform(1, 8)
        nodes.append({"kind": kind, "w": w, "h": h, "fill": fill, "stroke": stroke, "stroke_width": stroke_width,
                      "x": {"k": [[0, x0], [frames - 1, x1, "linear"]]},
                      "y": {"k": [[0, y0], [frames - 1, y1, "linear"]]}})
        lines.append(" ".join(str(v) for v in (
            0 if kind == "rect" else 1, x0, y0, x1, y1, w, h, fill[1:], stroke[1:], stroke_width)))
    children = list(range(len(nodes)))
    (out / "shapes.json").write_text(json.dumps(document([scene("shapes", frames, nodes, children, "#15181f")])))
    (out / "shapes.txt").write_text(f"{WIDTH} {HEIGHT} {frames} 15181f\n" + "\n".join(lines) + "\n")


WORDS = ("frame scene node layout keyframe ease camera stroke gradient glyph shape render pixel vector motion "
         "timeline cue notes wrap span highlight document evaluate draw image colour paragraph").split()


def styled_spans(rng, add):
    """Six spans of a few words, cycling plain, bold in a new colour and italic; `add` places a node and
    returns its index."""
    spans = []
    for s in range(6):
        words = " ".join(rng.choice(WORDS) for _ in range(rng.randrange(4, 12)))
        style = {"kind": "tspan", "text": words + " "}
        if s % 3 == 1:
            style["fill"] = hex_colour(rng)
            style["font_weight"] = 700
        if s % 3 == 2:
            style["italic"] = True
        spans.append(add(style))
    return spans


def text(out):
    rng = random.Random(11)
    frames = 60
    nodes, children = [], []

    def add(node):
        nodes.append(node)
        return len(nodes) - 1

    for p in range(4):
        spans = styled_spans(rng, add)
        paragraph = add({"kind": "text", "x": 80, "y": {"k": [[0, 60 + p * 180], [frames - 1, 40 + p * 180, "in_out"]]},
                         "wrap": 1000, "font_size": 30, "fill": "#e0e6f0", "children": spans,
                         "alpha": {"k": [[0, 0.4], [20, 1, "out"]]}})
        children.append(paragraph)
    code = [
        "def build(scene):",
        "    for i in range(200):",
        "        scene.add(Rect(x=i * 8, y=40, w=6, h=6))  # a row",
        "    return scene.render(frames=120, fps=30)",
    ]
    lines = []
    for line in code:
        span = add({"kind": "tspan", "text": line})
        lines.append(add({"kind": "tline", "children": [span]}))
    children.append(add({"kind": "text", "x": 1140, "y": 120, "font": "monospace", "font_size": 24,
                         "sh_language": "Python", "children": lines,
                         "scale_x": {"k": [[0, 0.9], [frames - 1, 1.1, "linear"]]},
                         "scale_y": {"k": [[0, 0.9], [frames - 1, 1.1, "linear"]]}}))
    (out / "text.json").write_text(json.dumps(document([scene("text", frames, nodes, children)])))


WORD_COUNTS = (250, 500, 1000)
WORD_FRAMES = 300


def paragraph_spans(rng, count, word=None):
    """Spans of 12 words cycling plain, bold in a new colour and italic: (text, bold colour or None, italic)."""
    word = word or (lambda: rng.choice(WORDS))
    spans = []
    for s in range(0, count, 12):
        text = " ".join(word() for _ in range(min(12, count - s))) + " "
        kind = s // 12 % 3
        spans.append((text, hex_colour(rng) if kind == 1 else None, kind == 2))
    return spans


def paragraph(spans, x, y, wrap, size):
    """The nodes of a text node holding the spans as one line; the text node is the last."""
    nodes = []
    for text, colour, italic in spans:
        span = {"kind": "tspan", "text": text}
        if colour:
            span["font_weight"] = 700
            span["fill"] = colour
        if italic:
            span["italic"] = True
        nodes.append(span)
    nodes.append({"kind": "tline", "children": list(range(len(spans)))})
    nodes.append({"kind": "text", "x": x, "y": y, "wrap": wrap, "font_size": size, "fill": "#e0e6f0",
                  "children": [len(nodes) - 1]})
    return nodes


def anchor_page(spans, x, y, wrap, size):
    """A page for the anchor: "page W H X Y WRAP SIZE", then "span BOLD_COLOUR|- ITALIC TEXT" lines."""
    lines = [f"page {WIDTH} {HEIGHT} {x} {y} {wrap} {size}"]
    lines += [f"span {colour[1:] if colour else '-'} {int(italic)} {text}" for text, colour, italic in spans]
    return "\n".join(lines) + "\n"


def words(out, count, frames=WORD_FRAMES, name=None, size=20, wrap=1800):
    rng = random.Random(count)
    spans = paragraph_spans(rng, count)
    nodes = paragraph(spans, {"k": [[0, 40], [frames - 1, 70, "linear"]]},
                      {"k": [[0, 10], [frames - 1, 30, "linear"]]}, wrap, size)
    doc = document([scene("words", frames, nodes, [len(nodes) - 1])])
    name = name or f"words-{count}.json"
    (out / name).write_text(json.dumps(doc))
    # The anchor draws the first page's position on every page: the moving text only shifts it.
    (out / name.replace(".json", ".txt")).write_text(f"repeat {frames}\n" + anchor_page(spans, 40, 10, wrap, size))


def distinct_words(out, count, pages):
    rng = random.Random(count + 1)
    letters = "abcdefghijklmnopqrstuvwxyz"
    word = lambda: "".join(rng.choice(letters) for _ in range(rng.randrange(2, 10)))
    scenes, anchor = [], []
    for page in range(pages):
        spans = paragraph_spans(rng, count, word)
        nodes = paragraph(spans, 40, 10, 1800, 20)
        scenes.append(scene(f"page{page}", 1, nodes, [len(nodes) - 1]))
        anchor.append(anchor_page(spans, 40, 10, 1800, 20))
    (out / f"distinct-{count}.json").write_text(json.dumps(document(scenes)))
    (out / f"distinct-{count}.txt").write_text("repeat 1\n" + "".join(anchor))


def png_bytes(width, height):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows += bytes(((x * 255) // width, (y * 255) // height, 160, 255 if (x // 16 + y // 16) % 2 else 200))
    chunk = lambda tag, data: struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(bytes(rows), 6)) + chunk(b"IEND", b""))


SVG = """<svg xmlns="http://www.w3.org/2000/svg" width="400" height="300" viewBox="0 0 400 300">
<defs><radialGradient id="g"><stop offset="0" stop-color="#ffd166"/><stop offset="1" stop-color="#ef476f"/></radialGradient></defs>
<rect x="10" y="10" width="380" height="280" rx="30" fill="url(#g)"/>
<path d="M40 250 C 120 40, 280 40, 360 250" fill="none" stroke="#073b4c" stroke-width="18"/>
<circle cx="200" cy="120" r="40" fill="#118ab2" stroke="#fff" stroke-width="6"/>
</svg>
"""


def images(out):
    (out / "bench-image.png").write_bytes(png_bytes(512, 384))
    (out / "bench-image.svg").write_text(SVG)
    frames = 60
    nodes = []
    for i in range(24):
        file = str((out / ("bench-image.png" if i % 2 == 0 else "bench-image.svg")).resolve())
        col, row = i % 6, i // 6
        nodes.append({"kind": "image", "file": file, "w": 280, "h": 210, "keep_aspect": True,
                      "x": {"k": [[0, 20 + col * 310], [frames - 1, 40 + col * 310, "in_out"]]},
                      "y": 30 + row * 260,
                      "rotation": {"k": [[0, 0], [frames - 1, 10 if i % 3 else -10, "linear"]]}})
    (out / "images.json").write_text(json.dumps(document([scene("images", frames, nodes, list(range(len(nodes))))])))


def main():
    out = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).parent / "out" / "docs")
    out.mkdir(parents=True, exist_ok=True)
    shapes(out)
    text(out)
    images(out)
    for count in WORD_COUNTS:
        words(out, count)
    words(out, 1000, 30, "words-export.json")
    distinct_words(out, 1000, 300)
    words(out, 3300, name="glyphs-23000.json", size=9, wrap=1880)
    print(f"documents written to {out}")


if __name__ == "__main__":
    main()
