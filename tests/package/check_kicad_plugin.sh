#!/usr/bin/env bash
# The packaged KiCad plugin in the real KiCad 9 PCB editor (on the display this test is given):
# the plugin folder from the unpacked .deb, linked into a fresh per-user plugin folder, must put
# its button on the editor's toolbar; a click on it must start the unpacked kicad_caldrix, which
# takes the board's project from KiCad over the IPC API into its settings and shows its sign-in.
#   check_kicad_plugin.sh <cpack> <build dir>
set -euo pipefail
CPACK=$1 BUILD=$2
[[ -n ${DISPLAY:-} ]] || { echo "FAIL: no DISPLAY (run under xvfb-run)" >&2; exit 1; }

WORK=$(mktemp -d)
pids=()
cleanup() {
    # Only the processes this script started, by their ids.
    for pid in "${pids[@]}"; do kill "$pid" 2> /dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2> /dev/null || true; done
    rm -rf "$WORK"
}
trap cleanup EXIT
source "$(dirname "$0")/package_common.sh"
build_and_unpack "$CPACK" "$BUILD"

SHOTS="$BUILD/artifacts/screenshots"
mkdir -p "$SHOTS"
fail() {
    echo "FAIL: $*" >&2
    import -window root "$SHOTS/kicad_plugin_failure.png" 2> /dev/null || true
    echo "--- pcbnew output:" >&2
    tail -40 "$WORK/pcbnew.log" >&2 || true
    exit 1
}
# Waits up to $2 seconds for a visible window whose title matches $1; prints its id.
wait_window() {
    local deadline=$((SECONDS + $2)) id
    while ((SECONDS < deadline)); do
        id=$(xdotool search --onlyvisible --name "$1" 2> /dev/null | head -1 || true)
        [[ -n $id ]] && { echo "$id"; return 0; }
        sleep 0.5
    done
    return 1
}

# A fresh KiCad configuration: API server on, empty global library tables (no first-run dialogs).
config="$WORK/config/kicad/9.0"
mkdir -p "$config" "$WORK/home" "$WORK/tmp" "$WORK/data/kicad/9.0/plugins"
echo '{"api": {"enable_server": true}}' > "$config/kicad_common.json"
printf '(fp_lib_table\n  (version 7)\n)\n' > "$config/fp-lib-table"
printf '(sym_lib_table\n  (version 7)\n)\n' > "$config/sym-lib-table"
# The per-user plugin folder (KiCad also scans /usr/share/kicad/plugins, where the package puts it).
ln -s "$ROOT/usr/share/kicad/plugins/kicad_caldrix" "$WORK/data/kicad/9.0/plugins/kicad_caldrix"
cp -r /usr/share/kicad/demos/ecc83 "$WORK/project"
board="$WORK/project/ecc83-pp.kicad_pcb"

env -i DISPLAY="$DISPLAY" ${XAUTHORITY:+XAUTHORITY="$XAUTHORITY"} HOME="$WORK/home" \
    XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" TMPDIR="$WORK/tmp" PATH=/usr/bin:/bin \
    LANG=C.UTF-8 DBUS_SESSION_BUS_ADDRESS="unix:path=$WORK/no-session-bus" \
    pcbnew "$board" > "$WORK/pcbnew.log" 2>&1 &
pids+=($!)
editor=$(wait_window "ecc83-pp .* PCB Editor" 180) || fail "the PCB editor did not open"
sleep 3  # the toolbar is rebuilt once the plugins are loaded

# The button: the plugin's icon, drawn on the toolbar's background, found in the toolbar strip.
eval "$(xdotool getwindowgeometry --shell "$editor")"
import -window root -crop "${WIDTH}x70+${X}+${Y}" +repage "$WORK/toolbar.png"
background=$(convert "$WORK/toolbar.png" -format '%[pixel:p{3,45}]' info:)
convert "$ROOT/usr/share/kicad/plugins/kicad_caldrix/caldrix-24.png" -background "$background" -flatten \
    "$WORK/icon.png"
match=$(compare -metric RMSE -subimage-search "$WORK/toolbar.png" "$WORK/icon.png" null: 2>&1 || true)
# e.g. "2514.92 (0.0383752) @ 1090,30": a normalised error near 0 where the button is; about 0.3
# for the best spot of a toolbar without it.
read -r _ error _ position <<< "$match"
error=${error//[()]/}
echo "best match of the plugin icon in the toolbar: $match"
awk -v e="$error" 'BEGIN { exit !(e != "" && e < 0.12) }' || fail "no Caldrix button on the toolbar ($match)"
import -window root "$SHOTS/kicad_plugin_button.png"

xdotool mousemove $((X + ${position%,*} + 12)) $((Y + ${position#*,} + 12)) click 1
dialog=$(wait_window "CALDRIX.*Authorization" 60) || fail "the button did not start kicad_caldrix"
app_pid=$(xdotool getwindowpid "$dialog")
pids+=("$app_pid")
[[ $(readlink -f "/proc/$app_pid/exe") == "$ROOT/usr/bin/kicad_caldrix" ]] ||
    fail "the button started $(readlink -f "/proc/$app_pid/exe"), not the unpacked kicad_caldrix"
import -window root "$SHOTS/kicad_plugin_started.png"

settings="$WORK/home/caldrix_kicad_integration/caldrix_settings.json"
project=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("kicadProject", ""))' "$settings")
[[ $project == "$WORK/project/ecc83-pp.kicad_pro" ]] ||
    fail "kicad_caldrix took '$project' as its project, not KiCad's $WORK/project/ecc83-pp.kicad_pro"
echo "KiCad plugin checks passed"
