#!/usr/bin/env bash
# The Windows installer under Wine, in a fresh prefix of its own: a silent install per user
# (/CurrentUser) and then for all users (/AllUsers), each followed by its silent uninstall. After an
# install: the installed programs report the version of the installed metadata.json, the KiCad plugin
# is in the user's Documents\KiCad\9.0\plugins\kicad_caldrix with a plugin.json whose entrypoint KiCad 9
# resolves to the installed kicad_caldrix.exe, the Start-menu shortcut points at it and the Uninstall
# key of the mode's hive holds the "Apps" entry. After the uninstall none of that is left, but the
# user's settings and logs are.
#   windows_installer.sh <setup.exe> <source dir> <windows_shortcut_target.exe> [<wine>]
set -euo pipefail
INSTALLER=$1 SOURCE=$2 RESOLVER=$3 WINE=${4:-wine}
WINESERVER=$(dirname "$(command -v "$WINE")")/wineserver
[[ -x $WINESERVER ]] || WINESERVER=wineserver

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
die() { echo "FAIL: $*" >&2; exit 1; }
expect_eq() { [[ "$2" == "$3" ]] || fail "$1: expected '$3', got '$2'"; }
lower() { tr '[:upper:]' '[:lower:]' <<< "$1"; }
# Windows paths compare without regard to case.
expect_same_path() { [[ "$(lower "$2")" == "$(lower "$3")" ]] || fail "$1: expected '$3', got '$2'"; }

for f in "$INSTALLER" "$RESOLVER" "$SOURCE/resources/metadata.json"; do [[ -f $f ]] || die "$f does not exist"; done
VERSION=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["versions"][0]["version"])' \
    "$SOURCE/resources/metadata.json")
# The programs fall back to this version when they cannot read metadata.json; a metadata version
# equal to it could not show that the installed resources were found.
[[ "$VERSION" != 0.1 ]] || die "metadata version equals the programs' fall-back"

WORK=$(mktemp -d)
# Wine links the prefix's Documents and Desktop to $HOME and keeps its server's socket in $TMPDIR: a
# home and a temporary folder of its own keep it all in $WORK.
export WINEPREFIX="$WORK/prefix" HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" TMPDIR="$WORK/tmp"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY
mkdir -p "$HOME" "$TMPDIR"
cleanup() {
    # Only this prefix's wineserver, and with it the processes it runs.
    "$WINESERVER" -k 2> /dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

# wine with a bound: a program that has not ended after ten minutes is a failure.
w() {
    local status=0
    timeout 600 "$WINE" "$@" || status=$?
    [[ $status -ne 124 ]] || die "wine $* did not finish within 10 minutes"
    return "$status"
}
# Waits (ten minutes at most) until every process of the prefix has ended.
wait_prefix() {
    timeout 600 "$WINESERVER" -w || die "Wine processes still running 10 minutes after $1"
}
winenv() { w cmd /c echo "%$1%" | tr -d '\r'; }
unix_path() { w winepath.exe -u "$1" | tr -d '\r'; }
# Fills REG with the values of a registry key; fails when the key does not exist.
declare -A REG
read_key() {
    REG=()
    local out line status=0
    out=$(w reg query "$1" 2> /dev/null) || status=$?
    [[ $status -eq 0 ]] || return 1
    while IFS= read -r line; do
        if [[ $line =~ ^\ {4}([^ ]+)\ {4}(REG_[A-Z_]+)\ {4}(.*)$ ]]; then
            REG[${BASH_REMATCH[1]}]=${BASH_REMATCH[3]}
        fi
    done < <(tr -d '\r' <<< "$out")
}
# What KiCad 9 would start for <entrypoint> in <folder> (the shortcut resolved), as a Windows path;
# or why it would start nothing, with a failing status.
resolve() {
    local out status=0
    out=$(w "$RESOLVER" "$1" "$2" 2>&1) || status=$?
    tr -d '\r' <<< "$out"
    return "$status"
}
program_version() { w "$1" --version 2>&1 | tr -d '\r'; }

w wineboot --init > /dev/null 2>&1 || die "wineboot could not make the prefix"
wait_prefix "wineboot --init"

PROFILE=$(winenv USERPROFILE)
APPDATA=$(winenv APPDATA)
LOCALAPPDATA=$(winenv LOCALAPPDATA)
PROGRAMFILES=$(winenv ProgramFiles)
PROGRAMDATA=$(winenv ProgramData)
PUBLIC=$(winenv PUBLIC)
[[ $PROFILE == *:\\* && $APPDATA == *:\\* && $LOCALAPPDATA == *:\\* && $PROGRAMFILES == *:\\* ]] ||
    die "Wine did not report the user's folders: '$PROFILE' '$APPDATA' '$LOCALAPPDATA' '$PROGRAMFILES'"
UNINSTALL_KEY='Software\Microsoft\Windows\CurrentVersion\Uninstall\kicad_caldrix'
PLUGIN_WIN="$PROFILE\\Documents\\KiCad\\9.0\\plugins\\kicad_caldrix"
PLUGIN_DIR=$(unix_path "$PLUGIN_WIN")

# The program's settings and logs (constants::USER_FOLDER: %USERPROFILE%\caldrix_kicad_integration),
# there before the first install, as after an earlier version.
USER_DIR=$(unix_path "$PROFILE\\caldrix_kicad_integration")
mkdir -p "$USER_DIR/logs"
printf '{"environment": "production", "kept": "across installs"}\n' > "$USER_DIR/caldrix_settings.json"
printf 'a line of an earlier run\n' > "$USER_DIR/logs/caldrix.log"
cp "$USER_DIR/caldrix_settings.json" "$WORK/settings.expected"
cp "$USER_DIR/logs/caldrix.log" "$WORK/log.expected"

check_mode() {
    local mode=$1 hive other expected_dir menu_dir
    if [[ $mode == CurrentUser ]]; then
        hive=HKCU other=HKLM expected_dir="$LOCALAPPDATA\\Programs\\kicad_caldrix"
        menu_dir="$APPDATA\\Microsoft\\Windows\\Start Menu\\Programs"
    else
        hive=HKLM other=HKCU expected_dir="$PROGRAMFILES\\kicad_caldrix"
        menu_dir="$PROGRAMDATA\\Microsoft\\Windows\\Start Menu\\Programs"
    fi
    echo "--- /S /$mode"

    local status=0
    w "$INSTALLER" /S "/$mode" || status=$?
    [[ $status -eq 0 ]] || die "the silent install /$mode ended with status $status"
    wait_prefix "the install /$mode"

    read_key "$hive\\$UNINSTALL_KEY" || die "/$mode: no Uninstall key $hive\\$UNINSTALL_KEY"
    if read_key "$other\\$UNINSTALL_KEY"; then fail "/$mode: an Uninstall key in $other as well"; fi
    read_key "$hive\\$UNINSTALL_KEY"
    expect_eq "/$mode DisplayName" "${REG[DisplayName]:-}" "Caldrix for KiCad"
    expect_eq "/$mode DisplayVersion" "${REG[DisplayVersion]:-}" "$VERSION"
    expect_eq "/$mode Publisher" "${REG[Publisher]:-}" "Caldrix"
    expect_eq "/$mode NoModify" "${REG[NoModify]:-}" "0x1"
    expect_eq "/$mode NoRepair" "${REG[NoRepair]:-}" "0x1"
    local instdir=${REG[InstallLocation]:-}
    expect_same_path "/$mode InstallLocation" "$instdir" "$expected_dir"
    [[ -n $instdir ]] || die "/$mode: InstallLocation is empty"
    expect_same_path "/$mode DisplayIcon" "${REG[DisplayIcon]:-}" "$instdir\\bin\\kicad_caldrix.exe,0"
    expect_same_path "/$mode UninstallString" "${REG[UninstallString]:-}" "\"$instdir\\uninstall.exe\" /$mode"
    local quiet=${REG[QuietUninstallString]:-}
    expect_same_path "/$mode QuietUninstallString" "$quiet" "\"$instdir\\uninstall.exe\" /$mode /S"
    local size=${REG[EstimatedSize]:-0x0}
    (( size > 1000 )) || fail "/$mode EstimatedSize is $size KiB: the programs alone are larger"

    local root
    root=$(unix_path "$instdir")
    for f in bin/kicad_caldrix.exe bin/caldrix-bom.exe uninstall.exe; do
        [[ -f "$root/$f" ]] || fail "/$mode: $instdir\\$f not installed"
    done
    diff -r "$SOURCE/resources" "$root/share/kicad_caldrix" > "$WORK/resources.diff" ||
        { cat "$WORK/resources.diff" >&2; fail "/$mode: the installed resources differ from resources/"; }
    expect_eq "/$mode caldrix-bom --version" "$(program_version "$instdir\\bin\\caldrix-bom.exe")" \
        "caldrix-bom $VERSION"
    # A changed installed copy shows that the programs read the installed resources.
    sed -i "s/\"$VERSION\"/\"$VERSION+installed\"/" "$root/share/kicad_caldrix/metadata.json"
    expect_eq "/$mode caldrix-bom reads the installed metadata.json" \
        "$(program_version "$instdir\\bin\\caldrix-bom.exe")" "caldrix-bom $VERSION+installed"

    # The KiCad plugin, in the user's own Documents also for an all-users install.
    local json="$PLUGIN_DIR/plugin.json"
    if [[ ! -f $json ]]; then
        fail "/$mode: no plugin.json in $PLUGIN_WIN"
    elif ! python3 -m json.tool "$json" > /dev/null; then
        fail "/$mode: the installed plugin.json does not parse"
    else
        # The same plugin as on Linux but for the entrypoint; a bare file name: KiCad refuses absolute
        # ones and KiCad 9 drops any folders.
        local entrypoint
        entrypoint=$(python3 - "$json" "$SOURCE/packaging/kicad-plugin/plugin.json" 2>&1 <<'EOF'
import json, sys
windows, linux = (json.load(open(p)) for p in sys.argv[1:3])
entrypoints = {a["entrypoint"] for a in windows["actions"]}
if len(entrypoints) != 1:
    sys.exit("the actions name %d entrypoints" % len(entrypoints))
entrypoint = entrypoints.pop()
if windows["runtime"] != {"type": "exec"}:
    sys.exit("runtime is %r" % windows["runtime"])
for plugin in (windows, linux):
    for action in plugin["actions"]:
        action["entrypoint"] = None
if windows != linux:
    sys.exit("plugin.json differs from packaging/kicad-plugin/plugin.json beyond the entrypoint")
if "/" in entrypoint or "\\" in entrypoint or ":" in entrypoint:
    sys.exit("entrypoint %r is not a file name in the plugin folder" % entrypoint)
icons = {i for a in windows["actions"] for key in ("icons-light", "icons-dark") for i in a.get(key, [])}
print(entrypoint)
print("\n".join(sorted(icons)))
EOF
        ) || { fail "/$mode: plugin.json: $entrypoint"; entrypoint=""; }
        if [[ -n $entrypoint ]]; then
            local icons
            icons=$(tail -n +2 <<< "$entrypoint")
            entrypoint=$(head -1 <<< "$entrypoint")
            [[ -n $icons ]] || fail "/$mode: plugin.json names no icons"
            while IFS= read -r icon; do
                [[ -z $icon ]] && continue
                cmp -s "$PLUGIN_DIR/$icon" "$SOURCE/packaging/kicad-plugin/$icon" ||
                    fail "/$mode: plugin icon $icon missing or not the one in packaging/kicad-plugin"
            done <<< "$icons"
            local target
            if target=$(resolve "$PLUGIN_WIN" "$entrypoint"); then
                expect_same_path "/$mode: what KiCad starts for the plugin" "$target" "$instdir\\bin\\kicad_caldrix.exe"
                expect_eq "/$mode: the program KiCad starts, --version" "$(program_version "$target")" \
                    "kicad_caldrix $VERSION+installed"
            else
                fail "/$mode: KiCad would not start the plugin's entrypoint $entrypoint: $target"
            fi
        fi
    fi
    if [[ -n $PUBLIC && -e "$(unix_path "$PUBLIC\\Documents\\KiCad")" ]]; then
        fail "/$mode: the plugin went to the public Documents, which KiCad does not read"
    fi

    local shortcut="$menu_dir\\Caldrix for KiCad.lnk" target
    if [[ ! -f "$(unix_path "$shortcut")" ]]; then
        fail "/$mode: no Start-menu shortcut $shortcut"
    elif target=$(resolve "$menu_dir" "Caldrix for KiCad.lnk"); then
        expect_same_path "/$mode: Start-menu shortcut target" "$target" "$instdir\\bin\\kicad_caldrix.exe"
    else
        fail "/$mode: the Start-menu shortcut does not start a program: $target"
    fi

    # The uninstall as "Apps" runs it quietly. The uninstaller copies itself to %TEMP% and returns at
    # once; its copy ends when the work is done.
    [[ $quiet =~ ^\"([^\"]+)\"\ (.*)$ ]] || die "/$mode: QuietUninstallString '$quiet' is not \"<program>\" <options>"
    local uninstaller=${BASH_REMATCH[1]} options
    read -r -a options <<< "${BASH_REMATCH[2]}"
    status=0
    w "$uninstaller" "${options[@]}" || status=$?
    [[ $status -eq 0 ]] || fail "/$mode: the uninstaller ended with status $status"
    wait_prefix "the uninstall of /$mode"

    [[ ! -e $root ]] || fail "/$mode: $instdir is still there after the uninstall: $(find "$root" | head -20)"
    [[ ! -e $PLUGIN_DIR ]] || fail "/$mode: the KiCad plugin folder is still there: $(ls -A "$PLUGIN_DIR")"
    [[ ! -e "$(unix_path "$shortcut")" ]] || fail "/$mode: the Start-menu shortcut is still there"
    if read_key "$hive\\$UNINSTALL_KEY"; then fail "/$mode: the Uninstall key is still there"; fi
    cmp -s "$USER_DIR/caldrix_settings.json" "$WORK/settings.expected" ||
        fail "/$mode: the uninstall removed or changed the user's settings file"
    cmp -s "$USER_DIR/logs/caldrix.log" "$WORK/log.expected" ||
        fail "/$mode: the uninstall removed or changed the user's log"
}

check_mode CurrentUser
check_mode AllUsers

if ((failures > 0)); then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "installer $(basename "$INSTALLER"): installs and uninstalls cleanly per user and for all users"
