#!/usr/bin/env bash
# The release's add-to-menu over folder names that a shell or the desktop entry's own rules would
# break: the entry validates, and the desktop starts exactly the launcher in that folder.
#   tests/release/menu_entry_test.sh [ADD_TO_MENU]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
TOOL=${1:-$here/../../resources/release/add-to-menu}
ICON=$here/../../resources/rozozazoro.png
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# shellcheck source-path=SCRIPTDIR source=../support/checks.sh
. "$here/../support/checks.sh"
command -v desktop-file-validate >/dev/null || { echo "desktop-file-validate is missing (desktop-file-utils)"; exit 1; }
has_gio=no
gio help launch >/dev/null 2>&1 && has_gio=yes
[ $has_gio = yes ] || echo "(gio launch is missing: the entries are validated, not started)"

# Waits until the stand-in launcher has written what it was started as, for at most 10 s.
started_as() {
    for _ in $(seq 200); do
        [ -s "$WORK/report" ] && { cat "$WORK/report"; return; }
        sleep 0.05
    done
    echo "(not started)"
}

names=(
    "Games & Co"
    "a|b;c<d>e(f)g"
    'back\slash'
    "100% fun %u %f"
    'say "hi" and '"'"'bye'"'"
    'cost $HOME `date` ~me'
    "tab	and
new line"
    "Spiele é ü 🎮"
    "#hash *star ?what"
)
data=$WORK/data
for name in "${names[@]}"; do
    dir=$WORK/$name/quarn-oskel-launcher-linux-x86_64
    mkdir -p "$dir/launcher-files"
    cp "$TOOL" "$dir/add-to-menu"
    cp "$ICON" "$dir/launcher-files/rozozazoro.png"
    printf '#!/bin/sh\nprintf "%%s" "$0" >"%s"\n' "$WORK/report" >"$dir/quarn-oskel-launcher"
    chmod +x "$dir/quarn-oskel-launcher" "$dir/add-to-menu"
    rm -rf "$data" "$WORK/report"
    XDG_DATA_HOME=$data "$dir/add-to-menu" >/dev/null
    entry=$data/applications/quarn-oskel-launcher.desktop
    check "[$name] the entry validates" "" "$(desktop-file-validate "$entry" 2>&1)"
    check "[$name]   with the icon" yes \
        "$(cmp -s "$ICON" "$data/icons/hicolor/256x256/apps/quarn-oskel-launcher.png" && echo yes || echo no)"
    if [ $has_gio = yes ]; then
        XDG_DATA_HOME=$data gio launch "$entry" 2>&1
        check "[$name]   and starts the launcher in that folder" "$dir/quarn-oskel-launcher" "$(started_as)"
    fi
done

# The single file: named on the command line, relative to where the player is; the icon from
# the launcher it keeps in its data folder.
dir="$WORK/Games & Co/single"
mkdir -p "$dir/RozozAzoro-Data/launcher/0123abcd/launcher-files"
cp "$TOOL" "$dir/RozozAzoro-Data/add-to-menu"
cp "$ICON" "$dir/RozozAzoro-Data/launcher/0123abcd/launcher-files/rozozazoro.png"
printf '#!/bin/sh\nprintf "%%s" "$0" >"%s"\n' "$WORK/report" >"$dir/Launcher 100%.run"
chmod +x "$dir/Launcher 100%.run" "$dir/RozozAzoro-Data/add-to-menu"
rm -rf "$data" "$WORK/report"
(cd "$dir" && XDG_DATA_HOME=$data RozozAzoro-Data/add-to-menu "Launcher 100%.run" >/dev/null)
entry=$data/applications/quarn-oskel-launcher.desktop
check "the single file's entry validates" "" "$(desktop-file-validate "$entry" 2>&1)"
check "  with the icon" yes "$([ -s "$data/icons/hicolor/256x256/apps/quarn-oskel-launcher.png" ] && echo yes || echo no)"
if [ $has_gio = yes ]; then
    XDG_DATA_HOME=$data gio launch "$entry" 2>&1
    check "  and starts the file" "$dir/Launcher 100%.run" "$(started_as)"
fi
check "a program that is not there is refused" "1 no" \
    "$(XDG_DATA_HOME=$WORK/none "$dir/RozozAzoro-Data/add-to-menu" "$dir/missing.run" 2>/dev/null; echo -n "$? "; [ -e "$WORK/none" ] && echo yes || echo no)"

finish
