#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test (all CTest labels).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${CALDRIX_BUILD_DIR:-$ROOT/build-ci}"

"$ROOT/scripts/setup.sh"
"$ROOT/scripts/setup-node.sh"

cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CALDRIX_CMAKE_ARGS:-}
cmake --build "$BUILD" -j "$(nproc)"

# GUI tests need a display; everything else ignores it.
cd "$BUILD"
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --output-on-failure -j "$(nproc)" --timeout 900 ${CALDRIX_CTEST_ARGS:-}
