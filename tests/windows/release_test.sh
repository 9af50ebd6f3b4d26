#!/usr/bin/env bash
# The Windows release under wine: the window opens and provisions the payload beside itself;
# auto-play starts the game as a separate process with its arguments, environment and folder.
#   tests/windows/release_test.sh DIST_DIR      (needs a display)
. "$(dirname "$0")/../e2e/lib.sh" "${1:?DIST_DIR}"
DIST=$BUILD
NAME=quarn-oskel-launcher-windows-x86_64
TITLE="Quarn-Oskel PC Launcher"
. "$(dirname "$0")/../../scripts/windows/wine-env"
wine_prepare

L="$WORK/Quarn Oskel"
(cd "$WORK" && unzip -q "$DIST/$NAME.zip" && mv "$NAME" "$L")
echo "     (zip: $(stat -c %s "$DIST/$NAME.zip") bytes, $(unzip -Z1 "$DIST/$NAME.zip" | wc -l) entries)"
# The top holds what a player starts, the README and the licences; the DLLs and the rest sit in
# launcher-files/, without the Tcl files the launcher never loads.
check "the zip's top holds only the launcher, README and licences" \
    "README.txt launcher-files licences quarn-oskel-launcher.exe " "$(cd "$L" && ls -A | tr '\n' ' ')"
check "  and none of Tcl's time zones, message catalogues or unused encodings" "no no no no" \
    "$(for x in tcl8.6/tzdata tcl8.6/msgs tk8.6/msgs tcl8.6/encoding/euc-jp.enc; do
        [ -e "$L/launcher-files/$x" ] && echo -n "yes " || echo -n "no "; done | sed 's/ $//')"
"$WINE" "$L/quarn-oskel-launcher.exe" >"$WORK/out.txt" 2>&1 &
pid=$!
PIDS+=($pid)
# The header's first row and its last, read from the window's left column; empty until Tk has
# drawn them. Wine draws a frame around the window: the header starts somewhere below it.
header_rows() {  # header_rows WINDOW_ID -> "TOP LAST_COLOUR"
    local column top
    column=$(import -window "$1" -crop 1x160+300+0 +repage -depth 8 txt:- 2>/dev/null |
             grep -o '^0,[0-9]*:.*#[0-9A-Fa-f]\{6\}' | sed -E 's/^0,([0-9]+):.*(#[0-9A-Fa-f]{6})$/\1 \2/' | tr 'A-F' 'a-f')
    top=$(awk '$2 == "#ffcf55" { print $1; exit }' <<<"$column")
    [ -n "$top" ] && echo "$top $(awk -v r=$((top + 95)) '$1 == r { print $2 }' <<<"$column")"
}
# Waits up to 30 s until Tk has drawn the whole header; prints header_rows' last answer.
wait_header() {  # wait_header WINDOW_ID
    local rows= deadline=$((SECONDS + 30))
    until rows=$(header_rows "$1") && [ "${rows#* }" = "#eba62a" ] || [ $SECONDS -ge $deadline ]; do
        sleep 0.2
    done
    echo "$rows"
}
# Waits up to 10 s for a launcher whose window was closed to end, then ends it for sure.
end_launcher() {  # end_launcher PID
    for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
# Ready data and auto-play in DIR, then one start until the launcher ends: sets $status, and
# $REPORT to the game's report, waited for (up to 30 s) until it is complete.
autoplay_once() {  # autoplay_once DIR OUTPUT_FILE
    make_ready_data "$1"
    printf "<?xml version='1.0' encoding='utf-8'?>\r\n<launcher>\r\n  <package_path />\r\n  <auto_play>true</auto_play>\r\n</launcher>" \
        >"$1/RozozAzoro-Data/launcher_config.xml"
    REPORT="$1/RozozAzoro-Data/game/rozozazoro-report.txt"
    status=0
    timeout 60 "$WINE" "$1/quarn-oskel-launcher.exe" >"$2" 2>&1 || status=$?
    local deadline=$((SECONDS + 30))
    until grep -q '^command_line=' "$REPORT" 2>/dev/null || [ $SECONDS -ge $deadline ]; do
        sleep 0.1
    done
}
if win=$(wait_window "$TITLE" 60); then
    check "the window opens under wine" yes yes
    rows=$(wait_header "$win")
    check "  with its header's first row" yes "$([ -n "$rows" ] && echo yes || echo no)"
    check "  and last row" "#eba62a" "${rows#* }"
    wait_file "$L/RozozAzoro-Data/game/rozozazoro.exe" 30 || true
    check "  provisioning the game beside itself" yes \
        "$([ -f "$L/RozozAzoro-Data/game/rozozazoro.exe" ] && echo yes || echo no)"
    xdotool windowclose "$win" 2>/dev/null || true
else
    check "the window opens under wine" yes "no: $(cat "$WORK/out.txt")"
fi
end_launcher $pid

# Ready data and auto-play: the game starts on its own and the launcher ends.
autoplay_once "$L" "$WORK/out2.txt"
check "auto-play ends the launcher" 0 "$status"
winpath() { printf 'Z:%s' "$1" | sed 's|/|\\\\|g'; }  # as the report escapes it
check "the game gets the data folder" "$(winpath "$L/RozozAzoro-Data/game_data")" "$(report_value "$REPORT" 'argv\[2\]')"
check "  and --game_data_root" "--game_data_root" "$(report_value "$REPORT" 'argv\[1\]')"
check "  runs in its own folder" "$(winpath "$L/RozozAzoro-Data/game")" "$(report_value "$REPORT" cwd)"
check "  with the saves folder" "REX_USER_DATA_ROOT=$(winpath "$L/RozozAzoro-Data/saves")" \
    "$(report_value "$REPORT" env | grep '^REX_USER_DATA_ROOT=')"
check "  and no Linux-only variables" "" "$(report_value "$REPORT" env | grep -E '^VK_LOADER_LAYERS_DISABLE=' || true)"
# An update while the game runs: nothing is copied, the Setup warning shows, the old game is not
# started a second time, and the first start after the game has closed installs the update.
plainpath() { printf 'Z:%s' "$1" | sed 's|/|\\|g'; }
HELD="$WORK/held-report.txt"
ROZOZAZORO_HOLD="$(plainpath "$WORK/game-may-end")" ROZOZAZORO_REPORT="$(plainpath "$HELD")" \
    "$WINE" "$L/RozozAzoro-Data/game/rozozazoro.exe" >/dev/null 2>&1 &
game=$!
PIDS+=($game)
wait_file "$HELD" 30 || true
echo "lib v2" >"$L/launcher-files/payload/render.dll"
echo "test-update" >"$L/launcher-files/payload/payload_version.txt"
installed=$(cat "$L/RozozAzoro-Data/game/payload_version.txt")
rm -f "$REPORT"
"$WINE" "$L/quarn-oskel-launcher.exe" >"$WORK/update.txt" 2>&1 &
pid=$!
PIDS+=($pid)
if wait_window Setup 60 >/dev/null; then
    check "an update while the game runs shows the Setup warning" yes yes
    check "  having copied nothing" "$installed no" \
        "$(cat "$L/RozozAzoro-Data/game/payload_version.txt") $([ -e "$L/RozozAzoro-Data/game/render.dll" ] && echo yes || echo no)"
    # Not answered: under wine a message box answered here keeps the next process's box from
    # showing. The window and auto-play after the warning are checked on Linux.
    kill $pid 2>/dev/null || true
    check "  and no second copy of the game" no "$([ -e "$REPORT" ] && echo yes || echo no)"
else
    check "an update while the game runs shows the Setup warning" yes "no: $(cat "$WORK/update.txt")"
fi
end_launcher $pid
: >"$WORK/game-may-end"
end_launcher $game
autoplay_once "$L" "$WORK/update2.txt"
check "the next start after the game has closed installs the update" "test-update lib v2" \
    "$(cat "$L/RozozAzoro-Data/game/payload_version.txt") $(cat "$L/RozozAzoro-Data/game/render.dll" 2>/dev/null)"
check "  and auto-play starts the game" 0 "$status"

# An install folder named with a character outside the BMP: the window opens from it and
# provisions the game there; auto-play starts the game from it.
U="$WORK/Spiele 🎮"
cp -r "$L" "$U"
rm -rf "$U/RozozAzoro-Data"
"$WINE" "$U/quarn-oskel-launcher.exe" >"$WORK/non-bmp.txt" 2>&1 &
pid=$!
PIDS+=($pid)
if win=$(wait_window "$TITLE" 60); then
    check "the window opens from a folder named with a character outside the BMP" yes yes
    # A start-up failure's message box has the same title: only the window has the header.
    rows=$(wait_header "$win")
    check "  and draws its header" "#eba62a" "${rows#* }"
    wait_file "$U/RozozAzoro-Data/game/rozozazoro.exe" 30 || true
    check "  provisioning the game there" yes \
        "$([ -f "$U/RozozAzoro-Data/game/rozozazoro.exe" ] && echo yes || echo no)"
    xdotool windowclose "$win" 2>/dev/null || true
else
    check "the window opens from a folder named with a character outside the BMP" yes \
        "no: $(cat "$WORK/non-bmp.txt")"
fi
end_launcher $pid
autoplay_once "$U" "$WORK/non-bmp2.txt"
check "  auto-play from there ends the launcher" 0 "$status"
check "  and the game gets the data folder there" "$(winpath "$U/RozozAzoro-Data/game_data")" \
    "$(report_value "$REPORT" 'argv\[2\]')"

# What the exe carries: icon, version information and its manifest.
EXE="$L/quarn-oskel-launcher.exe"
check "the exe carries an icon" yes "$(wrestool -l --type=14 "$EXE" 2>/dev/null | grep -q group_icon && echo yes || echo no)"
version=$(wrestool -x --raw --type=16 "$EXE" 2>/dev/null | tr -d '\0')
check "  and version information" yes "$(grep -q 'ProductNameQuarn-Oskel PC Launcher' <<<"$version" && echo yes || echo no)"
manifest=$(wrestool -x --raw --type=24 "$EXE" 2>/dev/null)
for setting in '<dpiAwareness[^>]*>PerMonitorV2, PerMonitor<' '<longPathAware[^>]*>true<' '<activeCodePage[^>]*>UTF-8<' \
               'name="Microsoft.Windows.Common-Controls"'; do
    check "  and a manifest with $setting" yes "$(grep -q "$setting" <<<"$manifest" && echo yes || echo no)"
done
TOOL="$L/launcher-files/stfs-extract.exe"
icons=$(wrestool -l --type=14 "$TOOL" 2>/dev/null)
check "stfs-extract.exe carries the icon" yes "$(grep -q group_icon <<<"$icons" && echo yes || echo no)"
version=$(wrestool -x --raw --type=16 "$TOOL" 2>/dev/null | tr -d '\0')
check "  and version information" yes \
    "$(grep -q 'OriginalFilenamestfs-extract.exe' <<<"$version" && echo yes || echo no)"
listing=$(unzip -Z1 "$DIST/$NAME.zip")
for notice in tcl tk expat gcc-runtime mingw-w64-runtime; do
    check "the zip carries the $notice licence notice" yes \
        "$(grep -qx "$NAME/licences/$notice.txt" <<<"$listing" && [ -s "$L/licences/$notice.txt" ] && echo yes || echo no)"
done

# A start-up failure shows a message box, not nothing: here the Tcl scripts are missing. The box
# is found as the window it makes; its text is what went to stderr.
B="$WORK/Broken Launcher"
cp -r "$L" "$B"
rm -rf "$B/launcher-files/tcl8.6" "$B/RozozAzoro-Data"
"$WINE" "$B/quarn-oskel-launcher.exe" >"$WORK/broken.txt" 2>&1 &
pid=$!
PIDS+=($pid)
if box=$(wait_window "$TITLE" 60); then
    check "a start-up failure shows a message box" yes yes
    check "  about the missing scripts" yes "$(grep -q 'init.tcl' "$WORK/broken.txt" && echo yes || echo no)"
    # Wine may replace the box's X window while it settles: look it up again on every try.
    deadline=$((SECONDS + 30))
    while kill -0 $pid 2>/dev/null && [ $SECONDS -lt $deadline ]; do
        box=$(xdotool search --onlyvisible --name "^$TITLE\$" 2>/dev/null | head -n 1 || true)
        if [ -n "$box" ]; then
            xdotool windowactivate --sync "$box" key Return 2>/dev/null ||
                xdotool key --window "$box" Return 2>/dev/null || true
        fi
        for _ in $(seq 10); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    done
    kill $pid 2>/dev/null || true  # still there: the check below fails rather than waits
    status=0
    wait $pid || status=$?
    check "  and closing it ends the launcher with a failure" 1 "$status"
else
    check "a start-up failure shows a message box" yes "no: $(cat "$WORK/broken.txt")"
fi
finish
