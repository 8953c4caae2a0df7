#!/usr/bin/env bash
# Installs the system packages the project needs (idempotent). Runs as root or through sudo.
#   scripts/setup.sh           what building and running the programs and the demo needs
#   scripts/setup.sh --tests   that, plus what only the tests need
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

# Building and running kicad_caldrix, caldrix-bom and the substitute service, and the demo
# (scripts/run-demo.sh uses python3 and curl; KiCad brings kicad-cli, its demos and stock symbols).
RUN_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config python3 ca-certificates curl
  libwxgtk3.2-dev libgtk-3-dev libcurl4-openssl-dev nlohmann-json3-dev libpugixml-dev libspdlog-dev libfmt-dev
  libpcre2-dev libcpp-httplib-dev libssl-dev librsvg2-dev libcairo2-dev libnng-dev libprotobuf-dev
  protobuf-compiler libsecret-1-dev fonts-dejavu-core
  kicad/bookworm-backports kicad-demos/bookworm-backports kicad-symbols/bookworm-backports
)
# Only the tests, benchmarks and the other stages of scripts/test.sh: GoogleTest and Google Benchmark,
# a display with a window manager and input, the keyring, the browser sign-in, image checks, the
# sanitizers and fuzzers (clang), the proxy test, the package checks, the Windows cross build and its
# installer (NSIS) under Wine, and a CPU hog for runs on a loaded machine.
TEST_PACKAGES=(
  git libgtest-dev libgmock-dev libbenchmark-dev googletest
  xvfb xauth x11-utils xdotool openbox gnome-keyring libsecret-tools dbus dbus-x11 chromium imagemagick unzip
  clang libclang-rt-14-dev librsvg2-bin tinyproxy lintian desktop-file-utils dpkg-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix libz-mingw-w64-dev wine wine64 nsis stress-ng
)

PACKAGES=("${RUN_PACKAGES[@]}")
case "${1:-}" in
  "") ;;
  --tests)
    PACKAGES+=("${TEST_PACKAGES[@]}")
    # Node and npm drive the browser sign-in test; an image that already has them (Node 20) keeps its own.
    if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi
    ;;
  *) echo "usage: $0 [--tests]" >&2; exit 64 ;;
esac

missing() {
  for p in "${PACKAGES[@]}"; do
    local name="${p%%/*}"
    dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q "install ok installed" || return 0
  done
  return 1
}

# bookworm-backports carries KiCad 9.
BACKPORTS=/etc/apt/sources.list.d/bookworm-backports.sources
if ! grep -rqs "bookworm-backports" /etc/apt/sources.list /etc/apt/sources.list.d/; then
  MIRROR=$(grep -hm1 -E '^URIs:.*debian/?$' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk 'NR == 1 {print $2}' || true)
  [ -n "$MIRROR" ] || MIRROR=http://deb.debian.org/debian
  printf 'Types: deb\nURIs: %s\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
    "$MIRROR" | $SUDO tee "$BACKPORTS" >/dev/null
  UPDATE=1
fi

# The Windows build's libraries are built from Debian's source packages (scripts/windows-deps.sh).
SOURCES=/etc/apt/sources.list.d/caldrix-deb-src.sources
if [ "${1:-}" = --tests ] && ! grep -rqsE "^(deb-src|Types:.*deb-src)" /etc/apt/sources.list /etc/apt/sources.list.d/; then
  MIRROR=$(grep -hm1 -E '^URIs:.*debian/?$' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk 'NR == 1 {print $2}' || true)
  [ -n "$MIRROR" ] || MIRROR=http://deb.debian.org/debian
  SECURITY=$(grep -hm1 -E '^URIs:.*debian-security/?$' /etc/apt/sources.list.d/*.sources 2>/dev/null | awk 'NR == 1 {print $2}' || true)
  {
    printf 'Types: deb-src\nURIs: %s\nSuites: bookworm bookworm-updates\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$MIRROR"
    if [ -n "$SECURITY" ]; then
      printf '\nTypes: deb-src\nURIs: %s\nSuites: bookworm-security\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' "$SECURITY"
    fi
  } | $SUDO tee "$SOURCES" >/dev/null
  UPDATE=1
fi

if missing || [ "${UPDATE:-0}" = 1 ]; then
  $SUDO apt-get update -qq
  # Name only the KiCad packages with the suite suffix: -t bookworm-backports would raise libcurl and
  # libwebp and break libwxgtk3.2-dev / libcurl4-openssl-dev.
  $SUDO apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}" >/dev/null
fi
