#!/usr/bin/env bash
# Builds an optimised pelliwarp with the benchmark's baseline and runs the benchmark (bench/run.py):
# frames per second, CPU time and peak memory of the render commands, the baseline and ffmpeg alone.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLIWARP_TESTS=OFF -DPELLIWARP_BENCH=ON
cmake --build build/bench
/usr/bin/python3 bench/run.py build/bench build/bench/work
