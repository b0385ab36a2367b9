"""Times the editor service's exports (`pelliwarp open`, with a stand-in scene builder and a stand-in ffmpeg
that only writes a small file, so that the figures measure drawing, not encoding) and prints, for each export
and each binary side by side:

- wall: seconds from the request sent to its final event or answer (min/median/max of the runs);
- first: seconds to the first progress event of a video export (median), where a helper's start shows;
- cpu: processor seconds of the service and every process under it during the export (median);
- start: the resident memory of the service and its descendants when the export begins (median);
- peak: the service's and its descendants' resident memory summed, sampled every 20 ms (largest of the
  runs), and the sum of each process's own peak (an upper bound that short-lived processes cannot slip
  past between samples).

    python3 bench/service_exports.py WORK_DIR PELLIWARP [PELLIWARP_BEFORE]

The exports: /export-video of a 1920x1080 animation of 96 frames (a few paragraphs over 50 shapes with
gradients, all moving) and of the same at 640x360 with 24 frames; /export-seq-video of a sequence of three
such 1920x1080 scenes; /export-pdf of every frame of that sequence. Each export runs on services started
afresh after a live build (the first run's start is the idle service), and the runs of the two binaries
alternate, so that a busy moment on a shared machine falls on both.
"""

import json
import os
import random
import statistics
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.dont_write_bytecode = True  # no cache of the modules beside the sources
from make_docs import WIDTH, hex_colour, styled_spans  # noqa: E402
from service_mixes import TOKEN, Service, build, connect, fake_builder  # noqa: E402

RUNS = 3
SAMPLE_SECONDS = 0.02
TICKS = os.sysconf("SC_CLK_TCK")
PAGE = os.sysconf("SC_PAGE_SIZE")

# Writes a few bytes where the encoder would write the video: the output is the last argument.
FFMPEG = '#!/bin/sh\n[ "$1" = "-version" ] && exit 0\nfor a; do out=${a#file:}; done\necho video > "$out"\n'


def animation(width, height, frames, seed):
    """One scene: 50 rectangles and ellipses filled with gradients crossing the picture, under four wrapped
    paragraphs of plain, bold and italic spans that drift and fade in. Sizes scale with the width."""
    rng = random.Random(seed)
    s = width / WIDTH
    nodes, children = [], []

    def add(node):
        nodes.append(node)
        return len(nodes) - 1

    for i in range(50):
        w, h = rng.uniform(40, 220) * s, rng.uniform(40, 220) * s
        x0, x1 = (rng.uniform(-100 * s, width - 100 * s) for _ in range(2))
        y0, y1 = (rng.uniform(-100 * s, height - 100 * s) for _ in range(2))
        gradient = ["gradient", [[0, hex_colour(rng)], [1, hex_colour(rng)]], rng.uniform(0, 180)]
        children.append(add({"kind": "rect" if i % 2 == 0 else "ellipse", "w": w, "h": h, "fill": gradient,
                             "stroke": hex_colour(rng), "stroke_width": rng.uniform(1, 6) * s,
                             "x": {"k": [[0, x0], [frames - 1, x1, "linear"]]},
                             "y": {"k": [[0, y0], [frames - 1, y1, "linear"]]}}))
    for p in range(4):
        spans = styled_spans(rng, add)
        top = (40 + p * 260) * s
        children.append(add({"kind": "text", "x": 80 * s, "wrap": 1400 * s, "font_size": 30 * s,
                             "fill": "#f0f2f8", "children": spans,
                             "y": {"k": [[0, top], [frames - 1, top - 30 * s, "in_out"]]},
                             "alpha": {"k": [[0, 0.3], [min(frames - 1, 20), 1, "out"]]}}))
    return {"version": 1, "scenes": [{"name": f"s{seed}", "width": width, "height": height,
                                      "background": "#15181f", "frames": frames, "nodes": nodes,
                                      "children": children}]}


def write_sequence(project):
    """talk.pwsq: three 1920x1080 scenes of 96 frames, each its own scene script."""
    files = []
    for index in range(3):
        (project / f"seq{index}.json").write_text(json.dumps(animation(1920, 1080, 96, 100 + index)))
        (project / f"scenes/seq{index}.sh").write_text(f'cat seq{index}.json > "$out"\n')
        files.append(f"scenes/seq{index}.sh")
    (project / "talk.pwsq").write_text(json.dumps({"scene_files": files}))


class Tree:
    """The service and the processes under it, read from /proc."""

    def __init__(self, pid):
        self.pid = pid

    def pids(self):
        found, todo = [], [self.pid]
        while todo:
            pid = todo.pop()
            found.append(pid)
            try:
                for task in os.listdir(f"/proc/{pid}/task"):
                    todo += [int(p) for p in Path(f"/proc/{pid}/task/{task}/children").read_text().split()]
            except OSError:
                pass
        return found

    def cpu_seconds(self):
        """Processor time of the live processes, their reaped children included; exact once the set of
        processes is steady (a child reaped between two reads would count twice or not at all)."""
        total = 0
        for pid in self.pids():
            try:
                fields = Path(f"/proc/{pid}/stat").read_text().rpartition(")")[2].split()
                total += sum(int(v) for v in fields[11:15])  # utime stime cutime cstime
            except OSError:
                pass
        return total / TICKS

    def rss_mib(self):
        total = 0
        for pid in self.pids():
            try:
                total += int(Path(f"/proc/{pid}/statm").read_text().split()[1]) * PAGE
            except OSError:
                pass
        return total / (1 << 20)

    def reset_peaks(self):
        for pid in self.pids():
            try:
                Path(f"/proc/{pid}/clear_refs").write_text("5")
            except OSError:
                pass

    def settle(self, baseline, limit=10):
        """Waits until the processes an export started have ended."""
        deadline = time.time() + limit
        while time.time() < deadline and set(self.pids()) - baseline:
            time.sleep(0.01)


def peak_kib(pid):
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


class Sampler(threading.Thread):
    def __init__(self, tree):
        super().__init__(daemon=True)
        self.tree, self.running = tree, True
        self.peak_sum, self.own_peaks = 0.0, {}

    def run(self):
        while self.running:
            self.sample()
            time.sleep(SAMPLE_SECONDS)

    def sample(self):
        self.peak_sum = max(self.peak_sum, self.tree.rss_mib())
        for pid in self.tree.pids():
            self.own_peaks[pid] = max(self.own_peaks.get(pid, 0), peak_kib(pid))

    def stop(self):
        self.running = False
        self.join()
        self.sample()
        return self.peak_sum, sum(self.own_peaks.values()) / 1024


def post(port, target, body):
    s = connect(port)
    s.sendall((f"POST {target}?token={TOKEN} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
               f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode() + body)
    s.settimeout(600)
    return s


def stream_export(port, target, body):
    """A video export's event stream to its end: (error or None, seconds to the first progress event)."""
    started = time.time()
    s = post(port, target, json.dumps(body).encode())
    data, first = b"", None
    try:
        while chunk := s.recv(1 << 16):
            data += chunk
            lines, _, data = data.rpartition(b"\n")
            for line in lines.split(b"\n"):
                if not line.startswith(b"data: "):
                    continue
                event = json.loads(line[6:])
                if event["type"] == "progress" and first is None:
                    first = time.time() - started
                if event["type"] in ("done", "error"):
                    return event.get("message"), first
    finally:
        s.close()
    return "the stream ended without a final event", first


def answer_export(port, target, body):
    """An export answered once at its end: (error or None, None)."""
    s = post(port, target, json.dumps(body).encode())
    data = b""
    try:
        while chunk := s.recv(1 << 16):
            data += chunk
            head, gap, rest = data.partition(b"\r\n\r\n")
            lower = head.lower()
            if gap and b"content-length:" in lower:
                if len(rest) >= int(lower.split(b"content-length:")[1].split(b"\r\n")[0]):
                    break
    finally:
        s.close()
    status = data.split(b" ", 2)[1] if data else b"none"
    return (None if status == b"200" else f"status {status.decode()}: {data[-200:]!r}"), None


def video(filename):
    return lambda port: stream_export(port, "/export-video", {"filename": filename, "fps": 24})


SEQUENCE = {"seq_path": "talk.pwsq", "fps": 24}
EXPORTS = [
    ("video 1920x1080, 96 frames", animation(1920, 1080, 96, 1), video("a.mp4")),
    ("video 640x360, 24 frames", animation(640, 360, 24, 1), video("b.mp4")),
    ("sequence video 3 x 1920x1080x96", None,
     lambda port: stream_export(port, "/export-seq-video", dict(SEQUENCE, filename="talk.mp4"))),
    ("pdf all frames of the sequence", None,
     lambda port: answer_export(port, "/export-pdf",
                                dict(SEQUENCE, filename="talk", frame_selection="all_frames"))),
]


def measure(service, tree, run):
    baseline = set(tree.pids())
    resident = tree.rss_mib()
    tree.reset_peaks()
    cpu = tree.cpu_seconds()
    sampler = Sampler(tree)
    sampler.start()
    started = time.time()
    error, first = run(service.port)
    wall = time.time() - started
    tree.settle(baseline)
    peak, own = sampler.stop()
    if error:
        raise RuntimeError(f"{service.project.name}: {error}")
    return {"wall": wall, "first": first, "cpu": tree.cpu_seconds() - cpu, "start": resident, "peak": peak,
            "own": own}


def span(values):
    values = sorted(values)
    return "/".join(f"{v:.2f}" for v in (values[0], statistics.median(values), values[-1]))


def figures(runs):
    """The columns of one binary's runs: wall, first, cpu, start, peak, own peaks."""
    def middle(key):
        values = [r[key] for r in runs]
        return None if None in values else statistics.median(values)

    return (span([r["wall"] for r in runs]), middle("first"), middle("cpu"), middle("start"),
            max(r["peak"] for r in runs), max(r["own"] for r in runs))


COLUMNS = (f"{'':18}{'wall s min/med/max':>20}{'first s':>9}{'cpu s':>8}{'start MiB':>11}{'peak MiB':>10}"
           f"{'own MiB':>9}")


def row(label, wall, first, cpu, start, peak, own, sign=""):
    number = lambda value, digits: "-" if value is None else f"{value:{sign}.{digits}f}"
    return (f"  {label:16}{wall:>20}{number(first, 2):>9}{number(cpu, 2):>8}{number(start, 0):>11}"
            f"{number(peak, 0):>10}{number(own, 0):>9}")


def report(name, results):
    print(name)
    table = {side: figures(runs) for side, runs in results.items()}
    for side, columns in table.items():
        print(row(side, *columns))
    if len(table) == 2:
        before, after = table["before"], table["after"]
        wall = [statistics.median(r["wall"] for r in results[side]) for side in ("before", "after")]
        minus = lambda a, b: None if a is None or b is None else a - b
        print(row("after - before", f"{wall[1] - wall[0]:+.2f}",
                  *(minus(a, b) for a, b in zip(after[1:], before[1:])), sign="+"))
    sys.stdout.flush()


def compare(work, binaries, index, document, run):
    """The runs of one export on services started afresh, the binaries' runs alternating."""
    services = {side: Service(str(Path(binary).resolve()), work, f"{side}-{index}")
                for side, binary in binaries.items()}
    try:
        for service in services.values():
            write_sequence(service.project)
            if document:
                seen = build(service, document)
                if not seen or "done" not in seen[-1]:
                    raise RuntimeError(f"the live build did not end: {seen}")
        trees = {side: Tree(service.process.pid) for side, service in services.items()}
        results = {side: [] for side in services}
        for _ in range(RUNS):
            for side, service in services.items():
                results[side].append(measure(service, trees[side], run))
        return results
    finally:
        for service in services.values():
            service.stop()


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    work = Path(sys.argv[1]).resolve()
    work.mkdir(parents=True, exist_ok=True)
    fake_builder(work)
    (work / "bin/ffmpeg").write_text(FFMPEG)
    binaries = {"before": sys.argv[3]} if len(sys.argv) == 4 else {}
    binaries["after"] = sys.argv[2]
    for side, binary in binaries.items():
        print(f"{side}: {binary}")
    print(COLUMNS)
    for index, (name, document, run) in enumerate(EXPORTS):
        report(name, compare(work, binaries, index, document, run))


if __name__ == "__main__":
    main()
