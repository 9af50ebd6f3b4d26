#!/usr/bin/env bash
# Auto-play from a copied launcher, started from another folder: what exactly the game receives.
. "$(dirname "$0")/lib.sh"

L="$WORK/My Launcher"
make_launcher_dir "$L"
cp "$BUILD/rozozazoro" "$L/"
make_ready_data "$L"
write_config "$L" "" true
REPORT="$WORK/report.txt"

# Run from elsewhere, with SIGPIPE ignored as a parent might leave it, and variables to rewrite.
mkdir -p "$WORK/elsewhere"
(
    cd "$WORK/elsewhere"
    trap '' PIPE
    env LD_LIBRARY_PATH=/opt/lib ENABLE_VULKAN_RENDERDOC_CAPTURE=1 VK_LOADER_LAYERS_DISABLE=MyLayer \
        ROZOZAZORO_REPORT="$REPORT" "$L/quarn-oskel-launcher" >"$WORK/out.txt" 2>&1
) &
PIDS+=($!)
wait_file "$REPORT" 20 || true
status=0
wait "${PIDS[0]}" || status=$?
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
    if id=$(wait_window "Quarn-Oskel PC Launcher" 20); then shown=yes; else shown=no; fi
    check "auto-play without $broken shows the window" yes "$shown"
    dialogs=$(for t in Error "Game data missing" "Failed to launch" Setup; do window_exists "$t" && echo "$t"; done || true)
    check "auto-play without $broken shows no dialog" "" "$dialogs"
    check "auto-play without $broken starts no game" no "$([ -e "$REPORT" ] && echo yes || echo no)"
    if [ $shown = yes ]; then
        geometry=$(xdotool getwindowgeometry "$id" | grep Geometry | awk '{print $2}')
        check "window size" 580x520 "$geometry"
    fi
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
done
finish
