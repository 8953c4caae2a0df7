# Shared by the package checks: builds the .deb with cpack from a build folder into $WORK/out and
# unpacks it into $WORK/root. Sets DEB and ROOT.
#   build_and_unpack <cpack> <build dir>
build_and_unpack() {
    local cpack=$1 build=$2
    "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$WORK/out" > "$WORK/cpack.log" 2>&1 ||
        { cat "$WORK/cpack.log"; echo "FAIL: cpack" >&2; exit 1; }
    local debs=("$WORK"/out/*.deb)
    [[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] ||
        { cat "$WORK/cpack.log"; echo "FAIL: cpack made no single .deb" >&2; exit 1; }
    DEB=${debs[0]}
    ROOT="$WORK/root"
    dpkg-deb -x "$DEB" "$ROOT"
}
