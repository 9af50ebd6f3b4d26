#!/usr/bin/env bash
# A player's first use, by mouse and keyboard: type the path, Extract, Play. Then closing the
# window in the middle of an extraction.
. "$(dirname "$0")/lib.sh"

L="$WORK/launcher"
make_launcher_dir "$L" quarn-oskel-launcher-sample
cp "$BUILD/rozozazoro" "$L/"
PKG_DIR="$WORK/My Packages"
mkdir -p "$PKG_DIR"
PKG="$PKG_DIR/Quarn Oskel [EU] \$1.pkg"
"$BUILD/make-sample-package" "$PKG" >/dev/null
REPORT="$WORK/report.txt"
export ROZOZAZORO_REPORT="$REPORT"

# Points inside the window (580 x 520, no window manager): the entry, Extract, and Play's left end.
ENTRY="150 150"
EXTRACT="290 202"
PLAY_EDGE="60 326"

"$L/quarn-oskel-launcher" >"$WORK/out.txt" 2>&1 &
pid=$!
PIDS+=($pid)
win=$(wait_window "Quarn-Oskel PC Launcher" 20 $pid) || die "no window of the launcher within 20 s"
check "window placed centred, upper third" "Position: 222,82 (screen: 0)" \
    "$(xdotool getwindowgeometry "$win" | grep Position | sed 's/^ *//')"
check "header top row" "#ffcf55" "$(pixel "$win" 10 0)"
check "header bottom row" "#eba62a" "$(pixel "$win" 10 95)"
check "header middle row" "#f5bb3f" "$(pixel "$win" 10 48)"
check "background" "#241d18" "$(pixel "$win" 5 300)"
check "Play disabled at first" "#463b30" "$(pixel "$win" $PLAY_EDGE)"

commit_path "$win" $ENTRY "  \"$PKG\"" "$L" "$PKG"
check "settings hold the trimmed path" "  <package_path>$PKG</package_path>" \
    "$(sed -n 3p "$L/RozozAzoro-Data/launcher_config.xml")"

click_at "$win" $EXTRACT
wait_file "$L/RozozAzoro-Data/game_data/.extracted_ok" 60 || true
ready=no
for _ in $(seq 100); do
    [ "$(pixel "$win" $PLAY_EDGE)" = "#4f9d3a" ] && { ready=yes; break; }
    sleep 0.1
done
check "Play enabled after extraction" yes "$ready"
check "marker names the package" "default.xex sha256: $("$BUILD/make-sample-package" "$WORK/again.pkg")" \
    "$(sed -n 2p "$L/RozozAzoro-Data/game_data/.extracted_ok")"
check "required files copied" yes "$([ -f "$L/RozozAzoro-Data/game_data/RAWFiles/PanelMeta.xml" ] && echo yes || echo no)"

click_at "$win" $PLAY_EDGE
wait_file "$REPORT" 20 || true
status=0
wait $pid || status=$?
check "Play replaces the launcher with the game" 0 "$status"
check "game argv[2]" "$L/RozozAzoro-Data/game_data" "$(report_value "$REPORT" 'argv\[2\]')"
check "game working directory" "$L" "$(report_value "$REPORT" cwd)"

# Closing the window while a big package extracts over the ready data.
BIG="$WORK/big.pkg"
"$BUILD/make-sample-package" "$BIG" --size-mb 400 >/dev/null
write_config "$L" "$BIG" false
cp -a "$L/RozozAzoro-Data/game_data" "$WORK/ready-before"
"$L/quarn-oskel-launcher" >"$WORK/out2.txt" 2>&1 &
pid=$!
PIDS+=($pid)
win=$(wait_window "Quarn-Oskel PC Launcher" 20 $pid) || die "no window of the launcher within 20 s"
# The job writes the new tree beside the ready one once the package has opened: close then. A
# click before Tk has drawn the button is lost, so it is repeated until the job has begun (once
# it runs, Extract is disabled and a click does nothing).
deadline=$((SECONDS + 30))
until [ -e "$L/RozozAzoro-Data/.game_data.new/default.xex" ]; do
    [ $SECONDS -lt $deadline ] || die "the job did not begin its new tree within 30 s"
    click_at "$win" $EXTRACT
    for _ in $(seq 20); do [ -e "$L/RozozAzoro-Data/.game_data.new/default.xex" ] && break; sleep 0.05; done
done
xdotool windowclose "$win" 2>/dev/null || true
status=0
for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
if kill -0 $pid 2>/dev/null; then status=hung; kill -9 $pid; fi
[ "$status" = hung ] || wait $pid || status=$?
check "closing mid-extraction ends the launcher (no hang)" 0 "$status"
check "no crash on stderr" "" "$(grep -iE 'abort|terminate|segmentation|X Error' "$WORK/out2.txt" || true)"
check "the earlier extraction stays, byte for byte" "" \
    "$(diff -r "$WORK/ready-before" "$L/RozozAzoro-Data/game_data" 2>&1)"
check "  and ready" ready "$("$BUILD/readiness-probe" "$L")"
# A dead key composes with the next one in the path field: the input method is open.
stop_process $pid
write_config "$L" "" false
"$L/quarn-oskel-launcher" >"$WORK/out3.txt" 2>&1 &
pid=$!
PIDS+=($pid)
win=$(wait_window "Quarn-Oskel PC Launcher" 20 $pid) || die "no window of the launcher within 20 s"
wait_pixel "$win" $ENTRY "$FIELD_BG"  # a click before the field is drawn misses it
focus_window "$win"
# A plain key first, until the settings hold it: the field has the focus and takes keys through
# the input method before the dead keys count. Ctrl+A makes a repeat replace the first.
deadline=$((SECONDS + 20))
until grep -q "<package_path>x</package_path>" "$L/RozozAzoro-Data/launcher_config.xml" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || die "the path field took no key within 20 s"
    click_at "$win" $ENTRY
    xdotool key ctrl+a x Return
    # A key lost before the focus came is typed again after this.
    wait_until 1 grep -qs "<package_path>x</package_path>" "$L/RozozAzoro-Data/launcher_config.xml" || true
done
xdotool key BackSpace dead_acute e dead_grave a Return
wait_until 20 grep -qs "<package_path>[^x<]" "$L/RozozAzoro-Data/launcher_config.xml" || true
check "dead keys compose through the input method" "  <package_path>éà</package_path>" \
    "$(sed -n 3p "$L/RozozAzoro-Data/launcher_config.xml")"
finish
