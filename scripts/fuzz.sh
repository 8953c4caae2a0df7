#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang 14 and runs them.
#
#   scripts/fuzz.sh                 short runs: ctest -L fuzz ($CALDRIX_FUZZ_SECONDS each, default 15)
#   scripts/fuzz.sh --long SECONDS  each target for SECONDS, then executions, coverage and faults per target
#
# Build folder: $CALDRIX_FUZZ_BUILD_DIR, default <root>/build-fuzz. Needs the Debian packages clang-14
# and libclang-rt-14-dev besides the project's own build dependencies. Inputs that crash, leak or hang
# are kept in <build>/tests/fuzz/work/<target>/artifacts; the seed corpora in the source tree are only
# read.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${CALDRIX_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
JOBS="${CALDRIX_FUZZ_JOBS:-2}"

LONG=""
while [ $# -gt 0 ]; do
  case "$1" in
    --long)
      [ $# -ge 2 ] && [[ "$2" =~ ^[0-9]+$ ]] || { echo "usage: $0 [--long SECONDS]" >&2; exit 2; }
      LONG="$2"; shift 2 ;;
    -h|--help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "usage: $0 [--long SECONDS]" >&2; exit 2 ;;
  esac
done

for tool in clang-14 clang++-14; do
  command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install clang-14 libclang-rt-14-dev" >&2; exit 1; }
done

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
seconds=(-DCALDRIX_FUZZ_SECONDS="${CALDRIX_FUZZ_SECONDS:-15}")
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S "$ROOT" -B "$BUILD" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCALDRIX_FUZZ=ON -DCALDRIX_BUILD_TESTS=OFF -DCALDRIX_BUILD_BENCH=OFF "${seconds[@]}"
else
  cmake "$BUILD" -DCALDRIX_FUZZ=ON "${seconds[@]}" >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target caldrix_fuzz_targets

FUZZ_BIN="$BUILD/tests/fuzz"
if [ -z "$LONG" ]; then
  cd "$BUILD"
  exec ctest -L fuzz --output-on-failure -j "$JOBS"
fi

# Long runs: one target after the other, each over its working corpus in the build tree (seeded from
# the source corpus), the final statistics of libFuzzer summarised per target.
failed=0
summary="$(printf '%-20s %12s %8s %8s %8s  %s\n' target executions cov ft corpus faults)"
for seeds in "$ROOT"/tests/fuzz/corpus/*/; do
  name="$(basename "$seeds")"
  fuzzer="$FUZZ_BIN/fuzz_$name"
  [ -x "$fuzzer" ] || { echo "no fuzz target for corpus $name" >&2; failed=1; continue; }
  work="$FUZZ_BIN/work/$name"
  mkdir -p "$work/corpus" "$work/artifacts"
  # Scratch files (inputs of the readers that take a file) on tmpfs where there is one.
  scratch="$(mktemp -d "$([ -d /dev/shm ] && echo /dev/shm || echo "$work")/caldrix-fuzz-$name-XXXXXX")"
  cp -r "$seeds". "$work/corpus/"
  log="$work/long.log"
  before="$(find "$work/artifacts" -type f | wc -l)"
  echo "== fuzz_$name: ${LONG} s"
  status=0
  TMPDIR="$scratch" "$fuzzer" -max_total_time="$LONG" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1 || status=$?
  rm -rf "$scratch"
  execs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)"
  last="$(grep -E '^#[0-9]+' "$log" | tail -1 || true)"
  cov="$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")"
  ft="$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")"
  corp="$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$last")"
  after="$(find "$work/artifacts" -type f | wc -l)"
  faults=$((after - before))
  if [ "$status" -ne 0 ] || [ "$faults" -ne 0 ]; then
    failed=1
    faults="$faults (exit $status; see $log and $work/artifacts)"
  fi
  summary+=$'\n'"$(printf '%-20s %12s %8s %8s %8s  %s' "fuzz_$name" "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$faults")"
done
echo
echo "$summary"
exit "$failed"
