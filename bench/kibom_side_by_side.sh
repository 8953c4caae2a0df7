#!/bin/sh
# The BOM tool users run for the same job, KiBoM 1.9.1 (Python: netlist to grouped BOM), side by side
# with ours (netlist to part list and catalog documents) on the bench netlists, each as a whole process
# from start to finished document, wall time and peak memory.
#
#   bench/kibom_side_by_side.sh <build-folder>
#
# KiBoM comes from the Python package index into <build>/bench/kibom-venv (made on first use; needs
# python3-venv). The netlists are the ones the bench programs export into <build>/bench/cache
# (bench_build_documents exports a missing one). Goal: at least 300x on bench_20k.
set -eu
build=${1:?usage: bench/kibom_side_by_side.sh <build-folder>}
build=$(cd "$build" && pwd)
venv="$build/bench/kibom-venv"
ours="$build/bench/bench_build_documents"
[ -x "$ours" ] || { echo "missing $ours: build the bench_build_documents target first" >&2; exit 1; }

echo "== KiBoM 1.9.1 side by side"
if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import kibom' 2>/dev/null; then
  rm -rf "$venv"
  if ! python3 -m venv "$venv" >/dev/null 2>&1 ||
     ! "$venv/bin/pip" install --quiet --disable-pip-version-check 'kibom==1.9.1' 2>"$build/bench/kibom-install.log"; then
    rm -rf "$venv"
    echo "  NOT measured: KiBoM 1.9.1 could not be installed from the Python package index" \
         "(see $build/bench/kibom-install.log)"
    exit 0
  fi
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for project in bench_5k bench_20k; do
  netlist="$build/bench/cache/$project.xml"
  if [ ! -f "$netlist" ]; then
    "$ours" --project "$project" --benchmark_filter='^$' >/dev/null 2>&1 || true
  fi
  [ -f "$netlist" ] || { echo "  $project: no netlist ($netlist)"; continue; }
  # KiBoM reads the netlist and writes its grouped BOM (its default settings file goes beside it).
  cp "$netlist" "$work/$project.xml"
  /usr/bin/time -f '%e %M' -o "$work/kibom.time" \
    "$venv/bin/python" -m kibom "$work/$project.xml" "$work/$project.csv" >"$work/kibom.out" 2>&1 ||
    { echo "  $project: KiBoM failed:"; tail -5 "$work/kibom.out"; continue; }
  /usr/bin/time -f '%e %M' -o "$work/ours.time" \
    "$ours" --build-once "$netlist" "Symbol Full Name (Default)" "$project" >/dev/null 2>&1
  read -r kibom_s kibom_kb <"$work/kibom.time"
  read -r ours_s ours_kb <"$work/ours.time"
  awk -v p="$project" -v ks="$kibom_s" -v kk="$kibom_kb" -v os="$ours_s" -v ok="$ours_kb" 'BEGIN {
    if (os <= 0) os = 0.01
    ratio = ks / os
    printf "  %-9s KiBoM %8.2f s, %6.0f MB   ours %6.3f s, %5.0f MB   speed-up %6.0fx", p, ks, kk / 1024, os, ok / 1024, ratio
    if (p == "bench_20k") printf " (goal: at least 300x) %s", (ratio >= 300 ? "met" : "NOT met")
    printf "\n"
  }'
done
