#!/usr/bin/env bash
# Builds an optimised pelliwarp with the benchmark's programs and runs the benchmark (bench/run.py): frames
# and pages per second, bytes per page, CPU time and peak memory of the render commands, the baseline and
# ffmpeg alone, then the ratios against the targets.
#
#   scripts/bench.sh [--before REVISION] [--instructions]
#
# --before builds the given commit (for example main) as well, into build/bench-before, and runs both
# versions side by side; --instructions adds callgrind's instruction counts per frame.
set -euo pipefail
cd "$(dirname "$0")/.."
options=()
revision=""
while [ $# -gt 0 ]; do
  case "$1" in
    --before) revision=$2; shift 2 ;;
    --instructions) options+=(--instructions); shift ;;
    *) echo "usage: $0 [--before REVISION] [--instructions]" >&2; exit 2 ;;
  esac
done
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLIWARP_TESTS=OFF -DPELLIWARP_BENCH=ON
cmake --build build/bench
if [ -n "$revision" ]; then
  rm -rf build/bench-before/src
  mkdir -p build/bench-before/src
  git archive "$revision" | tar -x -C build/bench-before/src
  cmake -S build/bench-before/src -B build/bench-before/build -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DPELLIWARP_TESTS=OFF
  cmake --build build/bench-before/build --target pelliwarp
  options+=(--before build/bench-before/build)
fi
/usr/bin/python3 bench/run.py build/bench build/bench/work "${options[@]}"
