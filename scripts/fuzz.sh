#!/usr/bin/env bash
# Builds the fuzz targets (fuzz/) with AddressSanitizer, UndefinedBehaviorSanitizer and coverage, then for
# each target replays its regression inputs (fuzz/regressions/TARGET) and fuzzes it for SECONDS from its
# seed corpus (fuzz/corpus/TARGET). Fails when any target crashes, leaks, runs past its time limit or its
# memory limit; the input that did is left in build/fuzz/artifacts/TARGET/ and the run's log in
# build/fuzz/logs/TARGET.log.
#
#     scripts/fuzz.sh [SECONDS [TARGET...]]          (default: 60 seconds, every target)
#
# PELLIWARP_FUZZ_SKIP_BUILD=1 uses the targets already built (to run several targets side by side).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-60}
[ "$#" -gt 0 ] && shift
all_targets=(document document_frames project_file output_lines png jpeg svg ora package)
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=("${all_targets[@]}")

build=${PELLIWARP_FUZZ_BUILD:-build/fuzz}
if [ "${PELLIWARP_FUZZ_SKIP_BUILD:-0}" != 1 ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPELLIWARP_SANITIZE=ON \
    -DPELLIWARP_FUZZ=ON -DPELLIWARP_TESTS=OFF
  cmake --build "$build" --target "${targets[@]/#/fuzz_}"
fi

# Each input may take 10 s and 2 GiB; files the targets write stay below 1 GiB.
limits=(-rss_limit_mb=2048 -timeout=10 -max_len=16384)
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1"
failed=()
for target in "${targets[@]}"; do
  binary="$root/$build/fuzz/fuzz_$target"
  work="$root/$build/work/$target"
  artifacts="$root/$build/artifacts/$target"
  log="$root/$build/logs/$target.log"
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/tmp" "$artifacts" "$(dirname "$log")"
  : > "$log"
  status=0
  # The targets run in a directory of their own (documents may name relative files, and the SVG and
  # package targets write their input there), with their temporary directories below it.
  (
    cd "$work"
    export TMPDIR="$work/tmp"
    ulimit -f $((1024 * 1024))
    regressions=("$root/fuzz/regressions/$target"/*)
    # (errexit does not hold in a subshell tested with ||: each step passes its failure on itself.)
    if [ -e "${regressions[0]}" ]; then
      "$binary" "${limits[@]}" "${regressions[@]}" >> "$log" 2>&1 || exit $?
    fi
    "$binary" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work/corpus" "$root/fuzz/corpus/$target" >> "$log" 2>&1 || exit $?
  ) || status=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  if [ "$status" -eq 0 ]; then
    echo "$target: ${seconds} s, ${runs:-?} inputs, no failure"
  else
    echo "$target: FAILED (status $status), see $log and $artifacts/"
    failed+=("$target")
  fi
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "failed: ${failed[*]}"
  exit 1
fi
