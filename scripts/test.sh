#!/usr/bin/env bash
# Builds pelliwarp with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test, then builds
# the optimised program users run (scripts/build.sh's flags) with its tests and runs them too.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PELLIWARP_TEST_BUILD:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLIWARP_SANITIZE=ON -DPELLIWARP_WERROR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
release=${PELLIWARP_RELEASE_TEST_BUILD:-build/reltest}
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELLIWARP_WERROR=ON
cmake --build "$release"
ctest --test-dir "$release" --output-on-failure -j "$(nproc)"
