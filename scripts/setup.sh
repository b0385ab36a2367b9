#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing pelliwarp needs.
set -euo pipefail
packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # libraries
  libgtest-dev libgmock-dev libfmt-dev libcli11-dev libtomlplusplus-dev libboost1.81-dev
  libcairo2-dev librsvg2-dev libpugixml-dev libpng-dev libjpeg62-turbo-dev zlib1g-dev
  libfontconfig-dev libfreetype-dev libharfbuzz-dev libpango1.0-dev
  libkf5syntaxhighlighting-dev qtbase5-dev qtbase5-dev-tools
  libarchive-dev libzstd-dev libsdl2-dev libx11-dev libisal-dev
  # programs the system runs
  ffmpeg python3
  # what the tests use
  fonts-dejavu-core poppler-utils xvfb xauth xdotool x11-utils
  # what the benchmark compares the PNG encoder with
  libdeflate-dev
  # libFuzzer's runtime, for the fuzz targets (scripts/fuzz.sh)
  libclang-rt-14-dev
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
