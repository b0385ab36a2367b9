#!/usr/bin/env bash
# Builds an optimised pelliwarp into build/release.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLIWARP_TESTS=OFF
cmake --build build/release
