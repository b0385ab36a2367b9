"""python3 -m pelliwarp [--prologue FILE] [--debug] SCENE_SCRIPT OUTPUT_PATH FPS"""

import argparse
import runpy
import sys

import pelliwarp


def main():
    parser = argparse.ArgumentParser(prog="pelliwarp")
    parser.add_argument("--prologue")
    parser.add_argument("--debug", action="store_true")
    parser.add_argument("script")
    parser.add_argument("output")
    parser.add_argument("fps", type=int)
    args = parser.parse_args()

    namespace = {"__name__": "__pelliwarp_scene__"}
    exec("from pelliwarp import *", namespace)
    if args.prologue:
        namespace = runpy.run_path(args.prologue, init_globals=namespace)
    runpy.run_path(args.script, init_globals=namespace)
    if args.debug:
        print("pelliwarp: {} scene(s)".format(len(pelliwarp._scenes)), file=sys.stderr)
    pelliwarp.write_document(args.output, args.fps)


if __name__ == "__main__":
    main()
