#!/usr/bin/env bash
# Builds the Debian package from a build folder with cpack, checks its control fields, unpacks it
# into a scratch root and starts the installed programs there, then runs lintian on it.
#   check_deb.sh <cpack> <build dir> <source dir> <version in resources/metadata.json>
set -euo pipefail
CPACK=$1 BUILD=$2 SOURCE=$3 VERSION=$4

# The programs fall back to this version when they cannot read metadata.json (CommonHelper); a
# metadata version equal to it could not show that the installed resources were found.
FALLBACK_VERSION=0.1
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
expect_eq() { [[ "$2" == "$3" ]] || fail "$1: expected '$3', got '$2'"; }

[[ "$VERSION" != "$FALLBACK_VERSION" ]] || { echo "FAIL: metadata version equals the fall-back" >&2; exit 1; }

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

source "$(dirname "$0")/package_common.sh"
build_and_unpack "$CPACK" "$BUILD"
echo "package: $(basename "$DEB")"
dpkg-deb -f "$DEB"

field() { dpkg-deb -f "$DEB" "$1"; }
expect_eq Package "$(field Package)" kicad-caldrix
expect_eq Version "$(field Version)" "$VERSION-1"
expect_eq Section "$(field Section)" electronics
grep -Eq '(^|, )kicad(,|$| )' <<< "$(field Recommends)" || fail "Recommends lacks kicad: $(field Recommends)"
# dpkg-shlibdeps found the libraries the programs link.
depends=$(field Depends)
for lib in libc6 'libstdc\+\+6' libcurl4 'libwxgtk3\.2' libnng1 'libprotobuf[0-9]' libsecret-1-0 librsvg2-2; do
    grep -Eq "(^|, )$lib" <<< "$depends" || fail "Depends lacks $lib: $depends"
done
[[ -n $(field Maintainer) && -n $(field Homepage) ]] || fail "Maintainer or Homepage missing"

# Only the two programs in bin; the substitute service and the tests are not shipped.
files=$(dpkg-deb -c "$DEB" | awk '{print $6}')
expect_eq "programs" "$(grep -E '^\./usr/bin/.' <<< "$files" | sort | tr '\n' ' ')" \
    "./usr/bin/caldrix-bom ./usr/bin/kicad_caldrix "
if grep -Eq 'substitute|/test_|gtest' <<< "$files"; then fail "test or substitute files in the package"; fi

cmp -s "$ROOT/usr/share/kicad_caldrix/metadata.json" "$SOURCE/resources/metadata.json" ||
    fail "installed metadata.json differs from resources/metadata.json"
[[ -f "$ROOT/usr/share/kicad_caldrix/icons/caldrix.png" ]] || fail "program icon not in the resources"
[[ -x "$ROOT/usr/share/kicad/plugins/kicad_caldrix/launch-kicad-caldrix" ]] || fail "KiCad plugin launcher missing"

# The installed programs, in a HOME of their own, with nothing from the build environment.
run_installed() {
    env -i HOME="$WORK/home" PATH=/usr/bin:/bin "$ROOT/usr/bin/$1" --version 2>&1
}
mkdir -p "$WORK/home"
expect_eq "caldrix-bom --version" "$(run_installed caldrix-bom)" "caldrix-bom $VERSION"
expect_eq "kicad_caldrix --version" "$(run_installed kicad_caldrix)" "kicad_caldrix $VERSION"
# The build's own checkout holds the same metadata; a changed installed copy shows which one is read.
sed -i "s/\"$VERSION\"/\"$VERSION+unpacked\"/" "$ROOT/usr/share/kicad_caldrix/metadata.json"
expect_eq "caldrix-bom reads the installed resources" "$(run_installed caldrix-bom)" "caldrix-bom $VERSION+unpacked"
expect_eq "kicad_caldrix reads the installed resources" "$(run_installed kicad_caldrix)" \
    "kicad_caldrix $VERSION+unpacked"

desktop="$ROOT/usr/share/applications/kicad-caldrix.desktop"
if command -v desktop-file-validate > /dev/null; then
    desktop-file-validate "$desktop" || fail "desktop-file-validate"
else
    echo "desktop-file-validate not installed: desktop entry not validated"
fi
icon=$(sed -n 's/^Icon=//p' "$desktop")
for f in "256x256/apps/$icon.png" "scalable/apps/$icon.svg"; do
    [[ -f "$ROOT/usr/share/icons/hicolor/$f" ]] || fail "icon $f missing"
done

command -v lintian > /dev/null || { echo "FAIL: lintian is not installed" >&2; exit 1; }
lintian_status=0
lintian --tag-display-limit 0 "$DEB" > "$WORK/lintian.txt" 2>&1 || lintian_status=$?
echo "lintian (status $lintian_status):"
cat "$WORK/lintian.txt"
if grep -q '^E: ' "$WORK/lintian.txt"; then
    fail "lintian reports errors"
elif [[ $lintian_status -ne 0 ]]; then
    fail "lintian failed"
fi

[[ $failures -eq 0 ]] || { echo "$failures check(s) failed" >&2; exit 1; }
echo "package checks passed"
