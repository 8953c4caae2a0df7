#!/usr/bin/env bash
# Builds the libraries the Windows programs need, from Debian's own source packages, cross-compiled
# with Debian's mingw-w64 (static), into a cache folder outside the clone:
#   ${CALDRIX_WINDOWS_DEPS_CACHE:-~/.cache/kicad-caldrix/windows-deps}/<key>/prefix
# The key is made of the source packages' versions, the compiler's version and this script's own
# content, so a clean clone on the same machine reuses a finished build, and any change to what goes in
# builds afresh. Prints the prefix on its last line of standard output; everything else goes to
# standard error. Needs deb-src entries and the cross compiler (scripts/setup.sh --tests adds them).
#   scripts/windows-deps.sh            build what is missing, print the prefix
#   scripts/windows-deps.sh --key      print only the key
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
JOBS="$(nproc)"
HOST=x86_64-w64-mingw32
CACHE="${CALDRIX_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kicad-caldrix/windows-deps}"

# Source package, in build order (later ones find the earlier ones in the prefix).
PACKAGES=(nlohmann-json3 cpp-httplib libpng1.6 pcre2 fmtlib spdlog pugixml nng protobuf curl wxwidgets3.2)

say() { printf '[windows-deps] %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

# Every version the deb-src entries list, newest first (a mirror may lack the newest one's files).
source_versions() {
  apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -rVu
}

key() {
  {
    cat "$0" "$ROOT/cmake/mingw-w64.cmake"
    "$HOST-g++-posix" --version | head -1
    for p in "${PACKAGES[@]}"; do
      local v
      v="$(source_versions "$p" | tr '\n' ' ')"
      [ -n "$v" ] || die "no source package $p: is a deb-src entry set up (scripts/setup.sh --tests)?"
      echo "$p $v"
    done
  } | sha256sum | cut -c1-16
}

# The whole script is read before it runs: it may be edited while a long build is under way.
main() {
  KEY="$(key)"
  if [ "${1:-}" = "--key" ]; then echo "$KEY"; exit 0; fi
  TOP="$CACHE/$KEY"
  PREFIX="$TOP/prefix"
  if [ -f "$TOP/done" ]; then
    say "reusing $PREFIX"
    echo "$PREFIX"
    exit 0
  fi

  command -v "$HOST-g++-posix" >/dev/null || die "the mingw-w64 cross compiler is missing (scripts/setup.sh --tests)"
  command -v dpkg-source >/dev/null || die "dpkg-source is missing (scripts/setup.sh --tests installs dpkg-dev)"
  mkdir -p "$TOP/src" "$TOP/build" "$PREFIX"
  started=$(date +%s)
  # One build at a time per cache folder: two clones starting together would build into the same place.
  exec 9>"$TOP/lock"
  flock 9
  [ -f "$TOP/done" ] && { echo "$PREFIX"; exit 0; }

  export CALDRIX_WINDOWS_PREFIX="$PREFIX"
  export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig:/usr/$HOST/lib/pkgconfig"
  export PKG_CONFIG_PATH=""
  TOOLCHAIN="$ROOT/cmake/mingw-w64.cmake"

  # Unpacked with Debian's patches applied, as Debian builds it.
  fetch() {
    local package="$1" dir="$TOP/src/$1"
    if [ ! -f "$dir/.unpacked" ]; then
      local version fetched=""
      for version in $(source_versions "$package"); do
        rm -rf "$dir" && mkdir -p "$dir"
        if (cd "$dir" && apt-get source -qq "$package=$version" >&2 2>&1); then
          fetched="$version"
          break
        fi
        say "$package $version could not be fetched; trying an older version"
      done
      [ -n "$fetched" ] || die "apt-get source $package failed for every version"
      say "$package $fetched unpacked"
      touch "$dir/.unpacked"
    fi
    find "$dir" -mindepth 1 -maxdepth 1 -type d | head -1
  }

  cmake_build() {
    local package="$1"
    shift
    local src
    src="$(fetch "$package")"
    say "building $package"
    cmake -S "$src${SUBDIR:-}" -B "$TOP/build/$package" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_PREFIX_PATH="$PREFIX" \
      -DBUILD_SHARED_LIBS=OFF -DCMAKE_POSITION_INDEPENDENT_CODE=OFF "$@" >&2
    cmake --build "$TOP/build/$package" -j "$JOBS" >&2
    cmake --install "$TOP/build/$package" >&2
  }

  # zlib comes built from Debian (libz-mingw-w64-dev); copied in so the prefix is whole.
  [ -f "/usr/$HOST/lib/libz.a" ] || die "libz-mingw-w64-dev is missing (scripts/setup.sh --tests)"

  # Header-only: JSON, and the HTTP server of the browser sign-in's loopback page (the upstream single
  # header, which Debian's package splits into a library; plain HTTP on loopback needs no TLS).
  cmake_build nlohmann-json3 -DJSON_BuildTests=OFF -DJSON_Install=ON
  src="$(fetch cpp-httplib)"
  install -D -m 644 "$src/httplib.h" "$PREFIX/include/httplib.h"

  cmake_build libpng1.6 -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DPNG_BUILD_ZLIB=OFF
  cmake_build pcre2 -DPCRE2_BUILD_PCRE2_8=ON -DPCRE2_BUILD_PCRE2_16=OFF -DPCRE2_BUILD_PCRE2_32=OFF \
    -DPCRE2_BUILD_TESTS=OFF -DPCRE2_BUILD_PCRE2GREP=OFF -DPCRE2_SUPPORT_JIT=OFF
  cmake_build fmtlib -DFMT_TEST=OFF -DFMT_DOC=OFF
  cmake_build spdlog -DSPDLOG_FMT_EXTERNAL=ON -DSPDLOG_BUILD_EXAMPLE=OFF -DSPDLOG_BUILD_TESTS=OFF
  cmake_build pugixml -DPUGIXML_BUILD_TESTS=OFF
  cmake_build nng -DNNG_TESTS=OFF -DNNG_TOOLS=OFF -DNNG_ENABLE_NNGCAT=OFF -DNNG_ENABLE_TLS=OFF
  # Only the library: the Linux build's protoc generates the code.
  cmake_build protobuf -Dprotobuf_BUILD_TESTS=OFF -Dprotobuf_BUILD_PROTOC_BINARIES=OFF \
    -Dprotobuf_BUILD_SHARED_LIBS=OFF -Dprotobuf_WITH_ZLIB=OFF -Dprotobuf_BUILD_LIBPROTOC=OFF
  # Schannel: the Windows certificate store; the deployment's CA bundle is still given to it as today.
  cmake_build curl -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF \
    -DHTTP_ONLY=ON -DCURL_USE_LIBSSH2=OFF -DUSE_LIBIDN2=OFF -DUSE_NGHTTP2=OFF -DCURL_ZLIB=OFF \
    -DENABLE_MANUAL=OFF -DCURL_DISABLE_LDAP=ON -DCURL_STATICLIB=ON

  # wxWidgets: the MSW port, only the base and core libraries (and what they need), no debug info.
  src="$(fetch wxwidgets3.2)"
  say "building wxwidgets3.2 (base and core)"
  mkdir -p "$TOP/build/wxwidgets3.2"
  (
    cd "$TOP/build/wxwidgets3.2"
    "$src/configure" --host="$HOST" --build="$(gcc -dumpmachine)" --prefix="$PREFIX" \
      --with-msw --disable-shared --enable-unicode --disable-debug_info --disable-precomp-headers \
      --with-zlib=sys --with-libpng=sys --without-libjpeg --without-libtiff \
      --without-expat --without-opengl --with-regex=builtin --disable-xrc --disable-html \
      --disable-webview --disable-mediactrl --disable-stc --disable-richtext --disable-ribbon \
      --disable-propgrid --disable-aui --disable-sockets --disable-ipc --disable-protocols \
      --disable-webrequest --without-libcurl --without-liblzma \
      CPPFLAGS="-I$PREFIX/include -I/usr/$HOST/include" LDFLAGS="-L$PREFIX/lib -L/usr/$HOST/lib" \
      CC="$HOST-gcc-posix" CXX="$HOST-g++-posix" >&2
    make -j "$JOBS" >&2
    make install >&2
  )
  # The SVG rasteriser of the Windows programs comes with wxWidgets' source.
  install -D -m 644 -t "$PREFIX/include/nanosvg" "$src/3rdparty/nanosvg/src/nanosvg.h" \
    "$src/3rdparty/nanosvg/src/nanosvgrast.h"

  touch "$TOP/done"
  say "built in $(( ($(date +%s) - started) / 60 )) min into $PREFIX"
  echo "$PREFIX"
}

main "$@"
exit
