#!/usr/bin/env bash
# Installs what is needed, builds everything and runs every test (all CTest labels), the Windows
# build (both programs, the installer, the unit, service and GUI tests) cross-built and run under
# Wine, then the whole suite again built with AddressSanitizer + UndefinedBehaviorSanitizer, the
# thread-heavy suites built with ThreadSanitizer, and a short run of every fuzz target.
#   CALDRIX_SANITIZERS=0  skips the sanitizer and fuzz stages (a quick local run).
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${CALDRIX_BUILD_DIR:-$ROOT/build-ci}"
JOBS="$(nproc)"

"$ROOT/scripts/setup.sh" --tests
"$ROOT/scripts/setup-node.sh"

# One compiler cache for every clone of the project on this machine.
export CCACHE_BASEDIR="$ROOT" CCACHE_NOHASHDIR=true CCACHE_MAXSIZE=16G

# GUI tests need a display; everything else ignores it. Each GUI test program starts openbox on it
# (tests/gui/desktop.h), as users have a window manager; the sessions of the real program run once
# more without one, and the layout walk on 1600x1000 and 1024x600 screens of its own.
command -v openbox >/dev/null || { echo "openbox is missing (scripts/setup.sh --tests installs it)" >&2; exit 1; }
run_ctest() {
  local build="$1"
  shift
  (cd "$build" && xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
    ctest --output-on-failure -j "$JOBS" --timeout 900 "$@")
}

stage() { printf '\n=== %s (%s)\n' "$1" "$(date +%T)"; }

stage "build and test"
# The windows tests of this build run the Windows build's programs (below) under Wine.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCALDRIX_WINDOWS_BUILD_DIR="$BUILD-windows" ${CALDRIX_CMAKE_ARGS:-}
cmake --build "$BUILD" -j "$JOBS"
run_ctest "$BUILD" -LE windows ${CALDRIX_CTEST_ARGS:-}

stage "Windows: the libraries, both programs, the installer, the unit, service and GUI tests, cross-built with mingw-w64"
# The libraries come from Debian's source packages, built once per machine into a cache outside the
# clone (scripts/windows-deps.sh prints its prefix last).
CALDRIX_WINDOWS_PREFIX="$("$ROOT/scripts/windows-deps.sh" | tail -1)"
export CALDRIX_WINDOWS_PREFIX
# A Wine prefix of the build's own (made on first use), no console noise, no offer to install Mono
# or Gecko, which these programs never need.
export WINEPREFIX="$BUILD-windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
cmake -S "$ROOT" -B "$BUILD-windows" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DCALDRIX_BUILD_BENCH=OFF \
  -DCALDRIX_LINUX_SUBSTITUTE="$BUILD/tools/substitute/caldrix-substitute"
cmake --build "$BUILD-windows" -j "$JOBS"
# The prefix is made (or brought up to date) once, before the tests: Wine processes that start in
# numbers while it is still being made may never end.
env -u DISPLAY wineboot --init >/dev/null 2>&1 || true
wineserver -w
# Without a display: console programs need none. A test that runs past its limit runs again, up to
# five times more (each takes seconds): a guard against Wine's own stalls. The service tests start the
# Linux substitute service of the build above.
(cd "$BUILD-windows" && env -u DISPLAY ctest --output-on-failure -j "$JOBS" --timeout 120 --repeat after-timeout:6 -LE gui)
# Tests that cannot hold under Wine skip themselves; their reasons:
skip_reasons() { grep -h -B1 -A1 ': Skipped$' "$BUILD-windows/Testing/Temporary/LastTest.log" | grep -v '^--$' || true; }
skip_reasons
# The GUI tests on an X display of their own with openbox on it, as users have a window manager;
# they take turns on the display (RESOURCE_LOCK x_display). openbox is up before the first test and
# ended after the last. A fresh Wine server first: the one above ran without a display. A GUI test
# that fails runs once more (the log keeps both): Wine once failed to create a dialog from its
# template ("error 2") in a run where the same test passed alone every time.
wineserver -k 2>/dev/null || true
wineserver -w
(cd "$BUILD-windows" && xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" sh -c '
  openbox --sm-disable >openbox.log 2>&1 &
  wm=$!
  trap "kill $wm 2>/dev/null; wait $wm 2>/dev/null" EXIT
  tries=0
  until xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id"; do
    kill -0 $wm 2>/dev/null || { echo "openbox ended at its start:"; cat openbox.log; exit 1; } >&2
    tries=$((tries + 1))
    [ $tries -le 300 ] || { echo "openbox did not manage the display within 30 s" >&2; exit 1; }
    sleep 0.1
  done
  ctest --output-on-failure -j "$1" --timeout 300 --repeat until-pass:2 -L gui' sh "$JOBS")
skip_reasons
wineserver -k 2>/dev/null || true
# A test's home keeps its open log file until the process ends: what is left goes now.
rm -rf "$WINEPREFIX"/drive_c/users/*/Temp/caldrix-*
unset WINEPREFIX WINEDEBUG WINEDLLOVERRIDES

stage "Windows programs under Wine against the substitute service"
run_ctest "$BUILD" -L windows

[ "${CALDRIX_SANITIZERS:-1}" = 0 ] && exit 0

SUPPRESSIONS="$ROOT/tests/sanitizers"
# Undefined behaviour and leaks fail the test that meets them; libraries below us (GTK, fontconfig,
# D-Bus) keep caches until exit, which the leak check is told about.
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$SUPPRESSIONS/lsan.supp:print_suppressions=0"

stage "AddressSanitizer + UndefinedBehaviorSanitizer: whole suite"
cmake -S "$ROOT" -B "$BUILD-asan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCALDRIX_SANITIZE=address,undefined -DCALDRIX_BUILD_BENCH=OFF
cmake --build "$BUILD-asan" -j "$JOBS"
# (The package tests are left out: they check packaging, not code, and an instrumented program is
# nothing to ship.)
ASAN_OPTIONS="detect_leaks=1" run_ctest "$BUILD-asan" -LE package

stage "ThreadSanitizer: tasks, file watching, token renewal, extraction, loopback server, GUI"
TSAN_TARGETS=(test_platform_unit test_common_unit test_caldrix_sdk_unit test_caldrix_sdk_service test_extraction_unit
              test_extraction_service test_gui_gui)
cmake -S "$ROOT" -B "$BUILD-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCALDRIX_SANITIZE=thread -DCALDRIX_BUILD_BENCH=OFF
cmake --build "$BUILD-tsan" -j "$JOBS" --target "${TSAN_TARGETS[@]}"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$SUPPRESSIONS/tsan.supp" \
  run_ctest "$BUILD-tsan" -E '_NOT_BUILT$' -LE package  # every test of the suites built above

stage "fuzz targets: short runs"
CALDRIX_FUZZ_BUILD_DIR="$BUILD-fuzz" "$ROOT/scripts/fuzz.sh"
stage "all passed"
