#!/usr/bin/env bash
# Auto-play from a copied launcher, started from another folder: what exactly the game receives.
. "$(dirname "$0")/lib.sh"

L="$WORK/My Launcher 🎮"  # a name outside the BMP, as Tcl must keep it
make_launcher_dir "$L"
cp "$BUILD/rozozazoro" "$L/"
make_ready_data "$L"
write_config "$L" "" true
REPORT="$WORK/report.txt"

# Run from elsewhere, with SIGPIPE ignored as a parent might leave it, and variables to rewrite.
# Every window mapped meanwhile is recorded, even one shown for an instant.
mkdir -p "$WORK/elsewhere"
xdotool keyup shift
map_watch_start
(
    cd "$WORK/elsewhere"
    trap '' PIPE
    env LD_LIBRARY_PATH=/opt/lib ENABLE_VULKAN_RENDERDOC_CAPTURE=1 VK_LOADER_LAYERS_DISABLE=MyLayer \
        ROZOZAZORO_REPORT="$REPORT" "$L/quarn-oskel-launcher" >"$WORK/out.txt" 2>&1
) &
PIDS+=($!)
wait_file "$REPORT" 20 || true
status=0
wait "${PIDS[-1]}" || status=$?
check "auto-play maps no window" 0 "$(map_watch_stop)"
check "auto-play ends with the game's status" 0 "$status"
check "report written" yes "$([ -s "$REPORT" ] && echo yes || echo no)"
check "argument count" 3 "$(report_value "$REPORT" argc)"
check "argv[0]" "$L/rozozazoro" "$(report_value "$REPORT" 'argv\[0\]')"
check "argv[1]" "--game_data_root" "$(report_value "$REPORT" 'argv\[1\]')"
check "argv[2]" "$L/RozozAzoro-Data/game_data" "$(report_value "$REPORT" 'argv\[2\]')"
check "working directory" "$L" "$(report_value "$REPORT" cwd)"
envs=$(report_value "$REPORT" env)
check "REX_MNK_MODE" "REX_MNK_MODE=true" "$(grep '^REX_MNK_MODE=' <<<"$envs")"
check "REX_KEYBIND_START" "REX_KEYBIND_START=Return" "$(grep '^REX_KEYBIND_START=' <<<"$envs")"
check "REX_USER_DATA_ROOT" "REX_USER_DATA_ROOT=$L/RozozAzoro-Data/saves" "$(grep '^REX_USER_DATA_ROOT=' <<<"$envs")"
check "LD_LIBRARY_PATH" "LD_LIBRARY_PATH=$L:/opt/lib" "$(grep '^LD_LIBRARY_PATH=' <<<"$envs")"
check "VK_LOADER_LAYERS_DISABLE" "VK_LOADER_LAYERS_DISABLE=MyLayer,VK_LAYER_RENDERDOC_Capture" \
    "$(grep '^VK_LOADER_LAYERS_DISABLE=' <<<"$envs")"
check "ENABLE_VULKAN_RENDERDOC_CAPTURE removed" "" "$(grep '^ENABLE_VULKAN_RENDERDOC_CAPTURE=' <<<"$envs" || true)"
check "DISPLAY passes unchanged" "DISPLAY=$DISPLAY" "$(grep '^DISPLAY=' <<<"$envs")"
check "no Tcl/Tk variables leak to the game" "" "$(grep -E '^(TCL|TK)_LIBRARY=' <<<"$envs" || true)"
check "SIGPIPE back to default" default "$(report_value "$REPORT" sigpipe)"
check "no signal blocked" "" "$(report_value "$REPORT" blocked | tr -d ' ')"
check "saves folder created" yes "$([ -d "$L/RozozAzoro-Data/saves" ] && echo yes || echo no)"

# Auto-play loads nothing of the window: the game starts with the window program gone. Where
# a window is needed without it, the launcher says what is missing.
mv "$L/quarn-oskel-window" "$WORK/window-aside"
rm -f "$REPORT"
(cd "$WORK/elsewhere" && ROZOZAZORO_REPORT="$REPORT" timeout 20 "$L/quarn-oskel-launcher" >/dev/null 2>&1) || true
check "auto-play needs no window program" yes "$([ -s "$REPORT" ] && echo yes || echo no)"
write_config "$L" "" false
status=0
timeout 20 "$L/quarn-oskel-launcher" 2>"$WORK/no-window.txt" || status=$?
check "without its window program the launcher says so" \
    "quarn-oskel-launcher: $L/quarn-oskel-window: No such file or directory" "$(cat "$WORK/no-window.txt")"
check "  and ends with status 1" 1 "$status"
# What the window was to show still reaches the player.
write_config "$L" "" true
mv "$L/RozozAzoro-Data/saves" "$WORK/saves-aside"
: >"$L/RozozAzoro-Data/saves"
timeout 20 "$L/quarn-oskel-launcher" 2>"$WORK/no-window.txt" || true
check "  nor loses the failure it was to show" yes \
    "$(grep -q "^quarn-oskel-launcher: Failed to launch: .*saves.* ($L/quarn-oskel-window: No such file or directory)\$" "$WORK/no-window.txt" && echo yes || echo "no: $(cat "$WORK/no-window.txt")")"
rm "$L/RozozAzoro-Data/saves"
mv "$WORK/saves-aside" "$L/RozozAzoro-Data/saves"
mv "$WORK/window-aside" "$L/quarn-oskel-window"
write_config "$L" "" true

# Not ready, or no executable: the window shows, and no dialog.
for broken in exe rawfile; do
    rm -f "$REPORT"
    make_ready_data "$L"
    cp "$BUILD/rozozazoro" "$L/"
    [ $broken = exe ] && rm "$L/rozozazoro"
    [ $broken = rawfile ] && rm "$L/RozozAzoro-Data/game_data/RAWFiles/corepak.ctl"
    (cd "$WORK/elsewhere" && ROZOZAZORO_REPORT="$REPORT" exec "$L/quarn-oskel-launcher") &
    pid=$!
    PIDS+=($pid)
    if id=$(wait_window "Quarn-Oskel PC Launcher" 20 $pid); then shown=yes; else shown=no; fi
    check "auto-play without $broken shows the window" yes "$shown"
    dialogs=$(for t in Error "Game data missing" "Failed to launch" Setup; do window_exists "$t" && echo "$t"; done || true)
    check "auto-play without $broken shows no dialog" "" "$dialogs"
    check "auto-play without $broken starts no game" no "$([ -e "$REPORT" ] && echo yes || echo no)"
    if [ $shown = yes ]; then
        geometry=$(xdotool getwindowgeometry "$id" | grep Geometry | awk '{print $2}')
        check "window size" 580x520 "$geometry"
        check "the window's class is the program's own" \
            'WM_CLASS(STRING) = "quarn-oskel-launcher", "Quarn-oskel-launcher"' "$(xprop -id "$id" WM_CLASS)"
        check "the window names its process" "_NET_WM_PID(CARDINAL) = $pid" "$(xprop -id "$id" _NET_WM_PID)"
    fi
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
done

# Shift held while the launcher starts: the window instead of the game, auto-play still ticked.
rm -f "$REPORT"
make_ready_data "$L"
cp "$BUILD/rozozazoro" "$L/"
xdotool keydown shift
(cd "$WORK/elsewhere" && ROZOZAZORO_REPORT="$REPORT" exec "$L/quarn-oskel-launcher") &
pid=$!
PIDS+=($pid)
if id=$(wait_window "Quarn-Oskel PC Launcher" 20 $pid); then shown=yes; else shown=no; fi
xdotool keyup shift
check "Shift at start shows the window" yes "$shown"
check "Shift at start starts no game" no "$([ -e "$REPORT" ] && echo yes || echo no)"
check "Shift at start keeps the setting" "  <auto_play>true</auto_play>" \
    "$(sed -n 4p "$L/RozozAzoro-Data/launcher_config.xml")"
if [ $shown = yes ]; then  # and the player can untick it there
    click_at "$id" 200 374
    for _ in $(seq 100); do
        grep -q "<auto_play>false</auto_play>" "$L/RozozAzoro-Data/launcher_config.xml" && break
        sleep 0.1
    done
    check "unticked in that window" "  <auto_play>false</auto_play>" \
        "$(sed -n 4p "$L/RozozAzoro-Data/launcher_config.xml")"
fi
kill $pid 2>/dev/null || true
wait $pid 2>/dev/null || true
write_config "$L" "" true

# A start that fails after the checks (a folder where the game belongs): its dialog, the
# launcher's end, and nothing else on stderr.
rm -f "$L/rozozazoro"
mkdir "$L/rozozazoro"
(cd "$WORK/elsewhere" && exec "$L/quarn-oskel-launcher" 2>"$WORK/failed.txt") &
pid=$!
PIDS+=($pid)
if id=$(wait_window "Failed to launch" 20); then shown=yes; else shown=no; fi
check "a failed auto-play start says so" yes "$shown"
[ $shown = yes ] && xdotool windowfocus --sync "$id" key Return
for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
status=0
wait $pid || status=$?
check "a failed auto-play start ends the launcher" 0 "$status"
check "a failed auto-play start writes nothing on stderr" "" "$(cat "$WORK/failed.txt")"
check "a failed auto-play start shows no launcher window" "" \
    "$(xdotool search --onlyvisible --name '^Quarn-Oskel PC Launcher$' 2>/dev/null || true)"

# A release's layout: the launcher alone at the top, the window program, the icon and the payload
# in launcher-files/. Auto-play starts the provisioned game; an update cut short shows the Setup
# warning and the window, never the game half-updated; the next start finishes it and plays.
R="$WORK/Release Folder"
mkdir -p "$R/launcher-files/payload"
cp "$BUILD/quarn-oskel-launcher" "$R/"
cp "$BUILD/quarn-oskel-window" "$BUILD/rozozazoro.png" "$R/launcher-files/"
cp "$BUILD/rozozazoro" "$R/launcher-files/payload/"
echo "lib v1" >"$R/launcher-files/payload/librender.so"
echo "v1" >"$R/launcher-files/payload/payload_version.txt"
make_ready_data "$R"
write_config "$R" "" true
start_release() {  # start_release OUTPUT_FILE
    rm -f "$REPORT"
    (cd "$WORK/elsewhere" && ROZOZAZORO_REPORT="$REPORT" exec "$R/quarn-oskel-launcher") >"$1" 2>&1 &
    pid=$!
    PIDS+=($pid)
}
start_release "$WORK/release1.txt"
wait_file "$REPORT" 20 || true
check "a release's launcher provisions and auto-plays from launcher-files/" \
    "$R/RozozAzoro-Data/game/rozozazoro" "$(report_value "$REPORT" 'argv\[0\]' 2>/dev/null || cat "$WORK/release1.txt")"
wait $pid 2>/dev/null || true
echo "lib v2" >"$R/launcher-files/payload/librender.so"
echo "v2" >"$R/launcher-files/payload/payload_version.txt"
rm "$R/RozozAzoro-Data/game/librender.so"
mkdir -p "$R/RozozAzoro-Data/game/librender.so/in the way"
start_release "$WORK/release2.txt"
if setup=$(wait_window Setup 20); then
    check "an update cut short shows the Setup warning" yes yes
    xdotool windowfocus --sync "$setup" key Return 2>/dev/null || true
    win=$(wait_window "Quarn-Oskel PC Launcher" 20 $pid) || win=""
    check "  then the window, with the launcher's icon" yes \
        "$(icon=$([ -z "$win" ] || xprop -id "$win" _NET_WM_ICON 2>/dev/null | head -n 1)
           [[ $icon == *CARDINAL* ]] && echo yes || echo no)"
    check "  and auto-play starts no game on the old stamp" no "$([ -e "$REPORT" ] && echo yes || echo no)"
    [ -z "$win" ] || xdotool windowclose "$win" 2>/dev/null || true
else
    check "an update cut short shows the Setup warning" yes "no: $(cat "$WORK/release2.txt")"
fi
for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill $pid 2>/dev/null || true
wait $pid 2>/dev/null || true
rm -rf "$R/RozozAzoro-Data/game/librender.so"
start_release "$WORK/release3.txt"
wait_file "$REPORT" 20 || true
check "the next start finishes the update and plays" "v2 lib v2 yes" \
    "$(cat "$R/RozozAzoro-Data/game/payload_version.txt") $(cat "$R/RozozAzoro-Data/game/librender.so") $([ -e "$REPORT" ] && echo yes || echo no)"
wait $pid 2>/dev/null || true
finish
