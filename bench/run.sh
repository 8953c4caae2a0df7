#!/bin/sh
# Runs every benchmark program of a build folder: bench/run.sh <build-folder> [benchmark flags]
set -e
build=${1:?usage: bench/run.sh <build-folder> [google-benchmark flags]}
shift
for program in "$build"/bench/bench_*; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" "$@"
done
# The peer tool side by side (installs it on first use).
"$(dirname "$0")/kibom_side_by_side.sh" "$build"
