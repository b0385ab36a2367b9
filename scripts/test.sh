#!/usr/bin/env bash
# Builds pelliwarp with AddressSanitizer and UndefinedBehaviorSanitizer and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${PELLIWARP_TEST_BUILD:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPELLIWARP_SANITIZE=ON -DPELLIWARP_WERROR=ON \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1"
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
