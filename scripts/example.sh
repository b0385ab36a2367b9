#!/usr/bin/env bash
# Installs what pelliwarp needs, builds it, and renders the example animation's frames to out/showcase.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
mkdir -p out/showcase
build/release/pelliwarp render-png examples/showcase.json out/showcase
