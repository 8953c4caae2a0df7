#!/usr/bin/env bash
# Runs the test command (scripts/test.sh) several times in a row while stress-ng keeps every core
# busy, as a developer's machine that is building or running something else would be. A test that
# only passes on an idle machine fails here.
#   scripts/busy-test.sh [RUNS]   RUNS defaults to 3
#   CALDRIX_BUSY_HOGS=N           CPU hogs (default: one per core)
# scripts/test.sh's own variables (CALDRIX_SANITIZERS, CALDRIX_BUILD_DIR, CALDRIX_CTEST_ARGS, ...)
# pass through. Each run's output is also kept in <build folder>-busy/run-<n>.log; the script ends
# by naming the runs that failed and exits 1 if any did.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
RUNS="${1:-3}"
HOGS="${CALDRIX_BUSY_HOGS:-$(nproc)}"
LOGS="${CALDRIX_BUILD_DIR:-$ROOT/build-ci}-busy"

case "$RUNS" in
  '' | *[!0-9]* | 0) echo "usage: $0 [RUNS]  (RUNS: a whole number above 0)" >&2; exit 2 ;;
esac
if ! command -v stress-ng >/dev/null; then
  echo "stress-ng is not installed (scripts/setup.sh --tests installs it)" >&2
  exit 2
fi
mkdir -p "$LOGS"

# The hog, and a run under way, end with this script, however it ends. Each run has a process group
# of its own (setsid), so that ending it reaches ctest and the tests too.
stress-ng --cpu "$HOGS" --timeout 0 --quiet &
HOG=$!
RUN=""
stop_all() {
  [ -n "$RUN" ] && kill -TERM -- "-$RUN" 2>/dev/null
  kill -TERM "$HOG" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

failed=()
for ((run = 1; run <= RUNS; run++)); do
  log="$LOGS/run-$run.log"
  printf '\n##### busy run %d of %d (%s), %s CPU hogs beside it, log %s\n' "$run" "$RUNS" "$(date +%T)" "$HOGS" "$log"
  setsid bash -c 'set -o pipefail; "$0" 2>&1 | tee "$1"' "$ROOT/scripts/test.sh" "$log" &
  RUN=$!
  status=0
  wait "$RUN" || status=$?
  RUN=""
  if [ "$status" -eq 0 ]; then
    printf '##### busy run %d of %d passed (%s)\n' "$run" "$RUNS" "$(date +%T)"
  else
    printf '##### busy run %d of %d FAILED (%s), log %s\n' "$run" "$RUNS" "$(date +%T)" "$log"
    failed+=("$run")
  fi
  if ! kill -0 "$HOG" 2>/dev/null; then
    echo "stress-ng ended early: run $run was not (wholly) run on a busy machine" >&2
    exit 2
  fi
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "Busy runs that failed: ${failed[*]} of $RUNS (logs in $LOGS)"
  exit 1
fi
echo "All $RUNS runs passed with $HOGS CPU hogs beside them."
