#!/usr/bin/env python3
"""The include graph between the source folders: every quoted #include in a folder's files names a header of
the folder itself or of a folder below it, so that no edge points up or sideways. The build's include roots
refuse what a module does not link; this table is the layering itself, so that a new link that crosses it
is caught too.

Usage: check_layers.py SRC_DIR   (prints every offending include; exit status 1 when there is one)
"""
import pathlib
import re
import sys

# Each folder with the folders directly below it; what a folder may include is everything it reaches.
BELOW = {
    "support": [],
    "zip": ["support"],
    "scene": ["support"],
    "text": ["scene"],
    "highlight": ["support"],
    "images": ["text", "zip"],
    "renderer_core": ["images", "highlight"],
    "engine": ["text"],
    "renderer_raster": ["renderer_core"],
    "renderer_pdf": ["renderer_core"],
    "player": ["engine", "renderer_raster", "zip"],
    "server/jobs": ["support"],
    "server/render": ["server/jobs", "engine", "renderer_raster", "renderer_pdf"],
    "server/export": ["server/render", "player"],
    "server/service": ["server/export"],
    "server": ["server/service"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def reachable(folder):
    seen = set()
    stack = [folder]
    while stack:
        current = stack.pop()
        if current in seen:
            continue
        seen.add(current)
        stack.extend(BELOW[current])
    return seen


def folder_of(path):
    """The folder a header path names: its directory when that is a folder of the table."""
    directory = str(pathlib.PurePosixPath(path).parent)
    return directory if directory in BELOW else None


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    src = pathlib.Path(argv[1])
    problems = []
    seen_folders = set()
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".hpp", ".cpp"):
            continue
        folder = str(file.parent.relative_to(src).as_posix())
        seen_folders.add(folder)
        if folder not in BELOW:
            problems.append(f"{file.relative_to(src)}: folder {folder} is not in the layering table")
            continue
        allowed = reachable(folder)
        for target in INCLUDE.findall(file.read_text(encoding="utf-8")):
            if "/" not in target:
                problems.append(f"{file.relative_to(src)}: \"{target}\" names no folder")
                continue
            reached = folder_of(target)
            if reached is None:
                problems.append(f"{file.relative_to(src)}: \"{target}\" is in no folder of the table")
            elif reached not in allowed:
                problems.append(f"{file.relative_to(src)}: {folder} may not include \"{target}\" ({reached})")
    for folder in sorted(set(BELOW) - seen_folders):
        problems.append(f"folder {folder} of the layering table has no sources")
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
