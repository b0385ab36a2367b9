"""Runs the benchmark: pelliwarp's render commands on the reference documents, the Cairo baseline and
ffmpeg alone, each timed with its CPU time and peak memory, then the ratios against the targets.

    /usr/bin/python3 bench/run.py BUILD_DIR WORK_DIR
"""

import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

FRAME_BYTES = 1920 * 1080 * 4
STDERR = None  # the work directory's stderr.txt, holding the last run's standard error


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
    machine. The commands take turns, so that all of them meet the same spells of load."""
    results = [[] for _ in make_args]
    for _ in range(runs):
        for i, make in enumerate(make_args):
            results[i].append(measure(make()))
    best = []
    for runs_of_one in results:
        failed = [r for r in runs_of_one if "error" in r]
        best.append(failed[0] if failed else min(runs_of_one, key=lambda r: r["wall"]))
    return best if len(best) > 1 else best[0]


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir(parents=True)
    return path


def main():
    global STDERR
    build, work = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    work.mkdir(parents=True, exist_ok=True)
    STDERR = str(work / "stderr.txt")
    pelliwarp, baseline = build / "pelliwarp", build / "bench" / "pw_bench_baseline"
    docs = work / "docs"
    subprocess.run(["/usr/bin/python3", Path(__file__).parent / "make_docs.py", docs], check=True,
                   stdout=subprocess.DEVNULL)
    ffmpeg = shutil.which("ffmpeg")
    cpus = os.cpu_count() or 1
    counts = {"shapes": 120, "text": 60, "images": 60}

    def record(name, frames, m):
        if "error" in m:
            print(f"{name:34} failed: {m['error']}", flush=True)
            return None
        m["name"], m["fps"] = name, frames / m["wall"]
        print(f"{name:34} {m['wall']:8.2f} s {m['fps']:8.1f} fps  cpu {m['cpu']:8.2f} s  peak {m['peak_mib']:7.1f} MiB",
              flush=True)
        return m

    runs = 5  # frame rendering runs are short: the best of five, taking turns
    shapes_txt, shapes_json = docs / "shapes.txt", docs / "shapes.json"
    measured = best_of(runs, lambda: [baseline, shapes_txt, fresh(work / "baseline"), cpus],
                       lambda: [pelliwarp, "render-png", shapes_json, fresh(work / "png-shapes")],
                       lambda: [baseline, shapes_txt, fresh(work / "baseline"), 1],
                       lambda: [pelliwarp, "render-png", "-t", "1", shapes_json, fresh(work / "png-t1")],
                       lambda: [pelliwarp, "render-png", "-t", "8", shapes_json, fresh(work / "png-t8")])
    base = record("baseline shapes (all cores)", 120, measured[0])
    png = {"shapes": record("render-png shapes (all cores)", 120, measured[1])}
    base_one = record("baseline shapes (1 thread)", 120, measured[2])
    one = record("render-png shapes -t 1", 120, measured[3])
    eight = record("render-png shapes -t 8", 120, measured[4])
    for doc, frames in counts.items():
        if doc != "shapes":
            png[doc] = record(f"render-png {doc} (all cores)", frames,
                              best_of(3, lambda: [pelliwarp, "render-png", docs / f"{doc}.json",
                                                  fresh(work / f"png-{doc}")]))
    ff = {}
    video = {}
    for doc, frames in counts.items():
        if not png[doc]:
            continue
        encode, whole = best_of(
            2, lambda: [ffmpeg, "-y", "-framerate", "24", "-i", work / f"png-{doc}" / "frame%d.png", "-c:v",
                        "libx264", "-pix_fmt", "yuv420p", "-crf", "23", work / f"ffmpeg-{doc}.mp4"],
            lambda: [pelliwarp, "render-video", docs / f"{doc}.json", work / f"video-{doc}.mp4"])
        ff[doc] = record(f"ffmpeg alone {doc}", frames, encode)
        video[doc] = record(f"render-video {doc}", frames, whole)
    for doc, frames in counts.items():
        record(f"render-pdf {doc}", frames,
               measure([pelliwarp, "render-pdf", docs / f"{doc}.json", work / f"{doc}.pdf"]))

    workers = min(cpus, 120)
    budget = 2 * FRAME_BYTES * workers / 2**20 + 200
    shapes_png, shapes_video, shapes_ff = png["shapes"], video.get("shapes"), ff.get("shapes")
    if not (base and shapes_png and one and eight and shapes_video and shapes_ff):
        sys.exit("a run of the shapes document failed; no ratios")
    checks = [
        ("render-png shapes / baseline fps (all cores)", shapes_png["fps"] / base["fps"], ">=", 0.75),
        ("render-png shapes speed-up, 8 workers over 1", one["wall"] / eight["wall"], ">=", 5.0),
        ("render-video / (render-png + ffmpeg alone), shapes",
         shapes_video["wall"] / (shapes_png["wall"] + shapes_ff["wall"]), "<=", 1.3),
        (f"render-png shapes peak MiB / budget {budget:.0f} MiB", shapes_png["peak_mib"] / budget, "<", 1.0),
    ]
    print()
    if base_one:
        # What the machine allows: on a machine shared with other work the baseline cannot scale either.
        print(f"{'baseline speed-up, all cores over 1 (for reference)':58} {base_one['wall'] / base['wall']:6.2f}")
    for name, value, op, target in checks:
        ok = value >= target if op == ">=" else value <= target if op == "<=" else value < target
        print(f"{name:58} {value:6.2f}  target {op} {target}  {'ok' if ok else 'MISSED'}")


if __name__ == "__main__":
    main()
