"""Runs the benchmark: pelliwarp's render commands on the reference documents next to the Cairo baseline and
ffmpeg alone, each timed with its CPU time and peak memory, then the ratios against the targets. Given the
build of an earlier version (--before), the same commands of both versions run side by side, taking turns,
so that their ratios come from one run on the same load; --instructions adds instruction counts per frame
(callgrind, one thread), which the machine's load does not change.

    /usr/bin/python3 bench/run.py BUILD_DIR WORK_DIR [--before OLD_BUILD_DIR] [--instructions]
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

FRAME_BYTES = 1920 * 1080 * 4
STDERR = None  # the work directory's stderr.txt, holding the last run's standard error
DOCS = {"shapes": 120, "text": 60, "images": 60}  # frames per document
WORD_COUNTS = (250, 500, 1000)  # the word-page documents, words-{count}.json


def measure(args, env=None):
    start = time.monotonic()
    pid = os.posix_spawn(args[0], [str(a) for a in args], env or os.environ,
                         file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
                                       (os.POSIX_SPAWN_OPEN, 2, STDERR, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)])
    _, status, usage = os.wait4(pid, 0)
    wall = time.monotonic() - start
    if os.waitstatus_to_exitcode(status) != 0:
        lines = Path(STDERR).read_text(errors="replace").strip().splitlines()
        return {"error": lines[-1] if lines else f"exit status {os.waitstatus_to_exitcode(status)}"}
    # ru_maxrss is in KiB and covers the process and the children it waited for (ffmpeg under render-video).
    return {"wall": wall, "cpu": usage.ru_utime + usage.ru_stime, "peak_mib": usage.ru_maxrss / 1024}


def best_of(runs, *make_args):
    """For each command, the fastest of several runs (by wall time), the least disturbed by other work on the
    machine. The commands take turns, so that all of them meet the same spells of load. A command is a
    function giving its arguments, or a pair of that and a function run after each run (given the result)."""
    results = [[] for _ in make_args]
    for _ in range(runs):
        for i, make in enumerate(make_args):
            make, after = make if isinstance(make, tuple) else (make, None)
            result = measure(make())
            if after and "error" not in result:
                after(result)
            results[i].append(result)
    best = []
    for runs_of_one in results:
        failed = [r for r in runs_of_one if "error" in r]
        best.append(failed[0] if failed else min(runs_of_one, key=lambda r: r["wall"]))
    return best


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


def instructions(args):
    """Instructions executed by the whole program (every thread), counted by callgrind."""
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}/cg.out", *map(str, args)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
        for line in Path(out, "cg.out").read_text(errors="replace").splitlines():
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError("callgrind wrote no total")


def load():
    return "load average {:.2f} {:.2f} {:.2f}".format(*os.getloadavg())


class Report:
    def __init__(self, versions):
        self.versions = versions  # ("after",) or ("before", "after")

    def header(self, title, unit):
        print(f"\n{title}")
        columns = "".join(f"{v + ' ' + unit:>18}{'peak MiB':>10}" for v in self.versions)
        print(f"{'':40}{columns}{'after/before':>14}" if len(self.versions) > 1 else f"{'':40}{columns}")

    def row(self, name, values, peaks, higher_is_better=True):
        cells = ""
        for value, peak in zip(values, peaks):
            cells += f"{'failed':>18}{'':>10}" if value is None else f"{value:18.1f}{peak:10.1f}"
        if len(values) > 1 and None not in values and values[0] > 0:
            cells += f"{values[1] / values[0]:14.2f}"
        print(f"{name:40}{cells}", flush=True)


def rate(result, count):
    return None if "error" in result else count / result["wall"]


PDF_TEXT_DOCS = ("words-1000", "distinct-1000", "glyphs-23000")


def columns(names, runs, cell):
    """One column of 36 characters for each name: `cell(name, run of 30, run of 300)`, or "failed"."""
    cells = ""
    for n in names:
        short, long = runs[30][n], runs[300][n]
        cells += f"{'failed' if 'error' in short or 'error' in long else cell(n, short, long):>36}"
    return cells


def pdf_text(programs, anchor, docs, work):
    """The repeated and the distinct 1000-word page and the page of 23,000 glyphs, 30 and 300 pages of
    each, every version and the anchor taking turns: pages per second over 300 pages, KiB a page, peak
    memory at 30 and 300 pages; then the distinct pages as PNG frames, for their peak memory. The anchor
    draws the same spans with Pango, fonts embedded; the repeated documents' anchor draws their first page
    every time (the program's text moves a little on each)."""
    names = (*programs, "anchor")
    print(f"\n{'PDF text pages (best of 2)':28}" + "".join(f"{n:>36}" for n in names))
    print(f"{'':28}" + f"{'pages/s  KiB/page  MiB@30  MiB@300':>36}" * len(names))
    for doc in PDF_TEXT_DOCS:
        runs = {}
        for pages in (30, 300):
            frames = ",".join(str(f) for f in range(pages))
            commands = [lambda v=v, pages=pages: [programs[v], "render-pdf", "--frames", frames,
                                                   docs / f"{doc}.json", work / f"{v}-{doc}-{pages}.pdf"]
                        for v in programs]
            anchor_pages = work / f"anchor-{doc}-{pages}.txt"
            text = (docs / f"{doc}.txt").read_text()
            first, rest = text.split("\n", 1)
            if first != "repeat 1":  # one page drawn that many times
                text = f"repeat {pages}\n" + rest
            else:
                kept, count = ["repeat 1"], 0
                for line in text.splitlines()[1:]:
                    count += line.startswith("page ")
                    if count > pages:
                        break
                    kept.append(line)
                text = "\n".join(kept) + "\n"
            anchor_pages.write_text(text)
            commands.append(lambda pages=pages, anchor_pages=anchor_pages: [
                anchor, anchor_pages, work / f"anchor-{doc}-{pages}.pdf"])
            runs[pages] = dict(zip(names, best_of(2, *commands)))
        def cell(n, short, long, doc=doc):
            kib = (work / f"{n}-{doc}-300.pdf").stat().st_size / 300 / 1024
            return f"{300 / long['wall']:10.1f}{kib:10.1f}{short['peak_mib']:8.1f}{long['peak_mib']:8.1f}"
        print(f"{doc:28}{columns(names, runs, cell)}", flush=True)

    # The frames of the distinct pages as PNG: peak memory at 30 and 300 frames, every version taking turns.
    doc = "distinct-1000"
    print(f"\n{'render-png ' + doc + ' (best of 2)':28}" + "".join(f"{n:>36}" for n in programs))
    print(f"{'':28}" + f"{'frames/s  MiB@30  MiB@300':>36}" * len(programs))
    runs = {}
    for frames in (30, 300):
        listed = ",".join(str(f) for f in range(frames))
        runs[frames] = dict(zip(programs, best_of(2, *[
            lambda v=v, frames=frames, listed=listed: [programs[v], "render-png", "--frames", listed,
                                                       docs / f"{doc}.json", fresh(work / f"png-{v}-{doc}")]
            for v in programs])))
    def frame_cell(n, short, long):
        return f"{300 / long['wall']:10.1f}{short['peak_mib']:8.1f}{long['peak_mib']:8.1f}"
    print(f"{doc:28}{columns(programs, runs, frame_cell)}", flush=True)


def main():
    global STDERR
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("work")
    parser.add_argument("--before", help="build directory of the version to compare with")
    parser.add_argument("--instructions", action="store_true", help="also count instructions per frame")
    parser.add_argument("--pdf-text", action="store_true",
                        help="only the PDF text pages against the Cairo + Pango anchor")
    options = parser.parse_args()
    build, work = Path(options.build).resolve(), Path(options.work).resolve()
    work.mkdir(parents=True, exist_ok=True)
    STDERR = str(work / "stderr.txt")
    programs = {"after": build / "pelliwarp"}
    if options.before:
        programs = {"before": Path(options.before).resolve() / "pelliwarp", **programs}
    versions = tuple(programs)
    baseline = build / "bench" / "pw_bench_baseline"
    docs = work / "docs"
    subprocess.run(["/usr/bin/python3", Path(__file__).parent / "make_docs.py", docs], check=True,
                   stdout=subprocess.DEVNULL)
    ffmpeg = shutil.which("ffmpeg")
    cpus = os.cpu_count() or 1
    report = Report(versions)
    print(f"{cpus} cores; at the start: {load()}")
    if options.pdf_text:
        pdf_text(programs, build / "bench" / "pw_bench_pdf_anchor", docs, work)
        print(f"\nat the end: {load()}")
        return

    # Frames: every version of render-png and the baseline take turns.
    report.header("render-png, all cores (best of 5 for shapes, 3 for the others)", "frames/s")
    png = {}
    for doc, frames in DOCS.items():
        commands = [lambda v=v, doc=doc: [programs[v], "render-png", docs / f"{doc}.json", fresh(work / f"png-{v}-{doc}")]
                    for v in versions]
        if doc == "shapes":
            commands.append(lambda: [baseline, docs / "shapes.txt", fresh(work / "baseline"), cpus])
        measured = best_of(5 if doc == "shapes" else 3, *commands)
        png[doc] = dict(zip(versions, measured))
        report.row(doc, [rate(m, frames) for m in measured[:len(versions)]],
                   [m.get("peak_mib", 0) for m in measured[:len(versions)]])
        if doc == "shapes":
            base = measured[-1]
            print(f"{'baseline (Cairo + libpng zlib 1, sub filter)':40}{rate(base, frames) or 0:18.1f}"
                  f"{base.get('peak_mib', 0):10.1f}")

    # Scaling of the current version and of the baseline.
    one, eight, base_one = best_of(5, lambda: [programs["after"], "render-png", "-t", "1", docs / "shapes.json",
                                               fresh(work / "png-t1")],
                                   lambda: [programs["after"], "render-png", "-t", "8", docs / "shapes.json",
                                            fresh(work / "png-t8")],
                                   lambda: [baseline, docs / "shapes.txt", fresh(work / "baseline"), 1])
    print(f"{'render-png shapes -t 1 / -t 8':40}{rate(one, 120) or 0:18.1f}{rate(eight, 120) or 0:10.1f}"
          f"  (baseline on 1 thread {rate(base_one, 120) or 0:.1f})")

    # Video: the current version and ffmpeg alone on the same frames.
    video, ff = {}, {}
    print(f"\n{'render-video, best of 2':40}{'frames/s':>18}{'peak MiB':>10}")
    for doc, frames in DOCS.items():
        source = work / f"png-after-{doc}"
        encode, whole = best_of(
            2, lambda: [ffmpeg, "-y", "-framerate", "24", "-i", source / "frame%d.png", "-c:v", "libx264",
                        "-pix_fmt", "yuv420p", "-crf", "23", work / f"ffmpeg-{doc}.mp4"],
            lambda: [programs["after"], "render-video", docs / f"{doc}.json", work / f"video-{doc}.mp4"])
        ff[doc], video[doc] = encode, whole
        for name, m in ((f"ffmpeg alone {doc}", encode), (f"render-video {doc}", whole)):
            print(f"{name:40}{rate(m, frames) or 0:18.1f}{m.get('peak_mib', 0):10.1f}")

    # Pages: every version, taking turns; pages per second, bytes per page and peak memory.
    report.header("render-pdf (best of 3)", "pages/s")
    pdf = {}
    for doc, frames in DOCS.items():
        sizes = {}
        commands = [(lambda v=v, doc=doc: [programs[v], "render-pdf", docs / f"{doc}.json", work / f"{v}-{doc}.pdf"],
                     lambda _, v=v, doc=doc: sizes.__setitem__(v, (work / f"{v}-{doc}.pdf").stat().st_size))
                    for v in versions]
        measured = best_of(3, *commands)
        pdf[doc] = {v: {**m, "page_kib": sizes.get(v, 0) / frames / 1024} for v, m in zip(versions, measured)}
        report.row(doc, [rate(m, frames) for m in measured], [m.get("peak_mib", 0) for m in measured])
        print(f"{'  KiB per page':40}" + "".join(f"{pdf[doc][v]['page_kib']:18.1f}{'':10}" for v in versions))

    # Peak memory against the page count: the text document's frames five times over.
    long_list = ",".join(str(f) for f in list(range(DOCS["text"])) * 5)
    report.header("render-pdf text, 60 and 300 pages (peak MiB)", "pages/s")
    long_runs = best_of(1, *[lambda v=v: [programs[v], "render-pdf", "--frames", long_list, docs / "text.json",
                                          work / f"{v}-text-300.pdf"] for v in versions])
    report.row("300 pages", [rate(m, 300) for m in long_runs], [m.get("peak_mib", 0) for m in long_runs])
    flat = {v: long_runs[i].get("peak_mib", 0) / max(pdf["text"][v].get("peak_mib", 1), 1)
            for i, v in enumerate(versions)}

    # Word pages: the time of a page with start-up taken off (runs of 30 and 300 pages), pages per second and
    # bytes per page over 300 pages, and peak memory at 30 and 300 pages.
    report.header("render-pdf word pages, 300 pages (best of 2)", "pages/s")
    words = {}
    for count in WORD_COUNTS:
        runs = {}
        for pages in (30, 300):
            frames = ",".join(str(f) for f in range(pages))
            runs[pages] = best_of(2, *[lambda v=v, count=count, frames=frames, pages=pages: [
                programs[v], "render-pdf", "--frames", frames, docs / f"words-{count}.json",
                work / f"{v}-words-{count}-{pages}.pdf"] for v in versions])
        words[count] = {}
        for i, v in enumerate(versions):
            short, long = runs[30][i], runs[300][i]
            failed = "error" in short or "error" in long
            words[count][v] = None if failed else {
                "pages_s": 300 / long["wall"], "ms": (long["wall"] - short["wall"]) * 1000 / 270,
                "kib": (work / f"{v}-words-{count}-300.pdf").stat().st_size / 300 / 1024,
                "peak_30": short["peak_mib"], "peak_300": long["peak_mib"]}
        report.row(f"{count} words", [w and w["pages_s"] for w in words[count].values()],
                   [w["peak_300"] if w else 0 for w in words[count].values()])
        for name, key in (("  ms per page (start-up taken off)", "ms"), ("  KiB per page", "kib"),
                          ("  peak MiB at 30 pages", "peak_30")):
            print(f"{name:40}" + "".join(f"{w[key]:18.1f}{'':10}" if w else f"{'failed':>18}{'':10}"
                                         for w in words[count].values()), flush=True)

    # The editor's PDF export page job: one 30-page document of 1000-word pages, then ten of them.
    exporter = build / "bench" / "pw_bench_pdf_export"
    export_doc = docs / "words-export.json"
    export_30, export_300 = best_of(1, lambda: [exporter, work / "export-30.pdf", export_doc],
                                    lambda: [exporter, work / "export-300.pdf", *[export_doc] * 10])
    print(f"\n{'PDF export, 1000-word pages':40}{'pages/s':>18}{'peak MiB':>10}")
    for name, m, pages in (("30 pages", export_30, 30), ("300 pages", export_300, 300)):
        print(f"{name:40}{rate(m, pages) or 0:18.1f}{m.get('peak_mib', 0):10.1f}", flush=True)

    if options.instructions:
        print(f"\ninstructions per frame (callgrind, one thread; startup removed)")
        print(f"{'':40}" + "".join(f"{v:>18}" for v in versions) + (f"{'after/before':>14}" if len(versions) > 1 else ""))
        cases = [("render-png shapes", "shapes", ["render-png", "-t", "1"], lambda out: out),
                 ("render-png text", "text", ["render-png", "-t", "1"], lambda out: out),
                 ("render-png images", "images", ["render-png", "-t", "1"], lambda out: out),
                 ("render-pdf text", "text", ["render-pdf"], lambda out: out / "out.pdf")]
        for name, doc, command, target in cases:
            counts = []
            for v in versions:
                runs = {}
                for n in (1, 6):
                    frames = ",".join(str(f) for f in range(20, 20 + n))
                    out = fresh(work / "callgrind")
                    runs[n] = instructions([programs[v], *command, "--frames", frames, docs / f"{doc}.json", target(out)])
                counts.append((runs[6] - runs[1]) / 5)
            ratio = f"{counts[1] / counts[0]:14.3f}" if len(counts) > 1 else ""
            print(f"{name:40}" + "".join(f"{c / 1e6:16.1f} M" for c in counts) + ratio, flush=True)

    print(f"\nat the end: {load()}")
    after = "after"
    shapes_png, text_png = png["shapes"][after], png["text"][after]
    if any("error" in m for m in (base, shapes_png, text_png, one, eight, video["shapes"], ff["shapes"])):
        sys.exit("a run failed; no ratios")
    workers = min(cpus, 120)
    budget = 2 * FRAME_BYTES * workers / 2**20 + 200
    text_pdf = pdf["text"][after]
    checks = [
        ("render-png shapes / baseline fps (all cores)", base["wall"] / shapes_png["wall"], ">=", 1.5),
        ("render-png shapes speed-up, 8 workers over 1", one["wall"] / eight["wall"], ">=", 5.0),
        ("render-video / (render-png + ffmpeg alone), shapes",
         video["shapes"]["wall"] / (shapes_png["wall"] + ff["shapes"]["wall"]), "<=", 1.3),
        (f"render-png shapes peak MiB / budget {budget:.0f} MiB", shapes_png["peak_mib"] / budget, "<", 1.0),
        ("render-pdf text pages/s", rate(text_pdf, DOCS["text"]) or 0, ">=", 20),
        ("render-pdf text KiB per page", text_pdf["page_kib"], "<=", 150),
        ("render-pdf text peak MiB, 300 pages over 60", flat[after], "<=", 1.1),
    ]
    page = {count: words[count][after] for count in WORD_COUNTS}
    if all(page.values()):
        checks += [
            ("render-pdf 1000-word pages/s", page[1000]["pages_s"], ">=", 60),
            ("render-pdf 1000-word KiB per page", page[1000]["kib"], "<=", 60),
            ("render-pdf page time, 1000 words / 500 words", page[1000]["ms"] / page[500]["ms"], "<=", 2.3),
            ("render-pdf 1000 words peak MiB, 300 pages over 30", page[1000]["peak_300"] / page[1000]["peak_30"],
             "<=", 1.1),
        ]
    if "error" not in export_30 and "error" not in export_300:
        checks.append(("PDF export peak MiB, 300 pages over 30", export_300["peak_mib"] / export_30["peak_mib"],
                       "<=", 1.1))
    if "before" in programs and "error" not in png["text"]["before"]:
        checks.insert(1, ("render-png text fps, after / before", png["text"]["before"]["wall"] / text_png["wall"],
                          ">=", 2.0))
    print()
    print(f"{'baseline speed-up, all cores over 1 (for reference)':58} {base_one['wall'] / base['wall']:6.2f}")
    for name, value, op, target in checks:
        ok = value >= target if op == ">=" else value <= target if op == "<=" else value < target
        print(f"{name:58} {value:6.2f}  target {op} {target}  {'ok' if ok else 'MISSED'}")


if __name__ == "__main__":
    main()
