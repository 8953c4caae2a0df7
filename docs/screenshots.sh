#!/usr/bin/env bash
# Takes the user guide's pictures again from the real windows: builds the GUI test programs, runs the
# tests that show each window (under Xvfb, with the substitute service, the real kicad-cli and
# Chromium), and copies their screenshots into docs/images.
#   docs/screenshots.sh [build folder]   (default: build)
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
BUILD="${1:-$ROOT/build}"

"$ROOT/scripts/setup.sh" --tests
"$ROOT/scripts/setup-node.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j "$(nproc)" --target test_gui_gui
rm -rf "$BUILD/artifacts/screenshots"

(cd "$BUILD" && xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" ctest --output-on-failure --timeout 900 -L gui \
  -R '^(AuthDialogTest\.(EmptyPassword|SecondFactor).*|SettingsWindowTest\.(CollapsedAndExpanded|ReadOnlyFor|AdministratorSaves).*|BomRunTest\.SendsPartList.*|gui_layout_states_1600x1000)$')
# The preview's picture comes from the 1600x1000 layout walk.
cp "$BUILD/artifacts/screenshots/layout_1600x1000_bom_preview_changes.png" \
   "$BUILD/artifacts/screenshots/bom_preview_changes.png"

IMAGES=(sign_in_dialog sign_in_dialog_waiting_for_browser browser_second_factor_page settings_expanded
        settings_team_read_only settings_team_admin settings_bom_run_in_progress bom_preview_changes)
mkdir -p "$ROOT/docs/images"
for name in "${IMAGES[@]}"; do
  src="$BUILD/artifacts/screenshots/$name.png"
  if [ ! -s "$src" ]; then echo "missing screenshot: $src" >&2; exit 1; fi
  cp "$src" "$ROOT/docs/images/$name.png"
done
echo "Updated ${#IMAGES[@]} pictures in docs/images"
