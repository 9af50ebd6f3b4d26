#!/usr/bin/env bash
# A player who starts the launcher twice on one folder: the second window opens a step away from
# the first, and when one window's extraction ends the other shows the game ready without being
# touched; the game data deleted behind both greys Play in each.
. "$(dirname "$0")/lib.sh"

L="$WORK/launcher"
make_launcher_dir "$L" quarn-oskel-launcher-sample
cp "$BUILD/rozozazoro" "$L/"
PKG="$WORK/Quarn Oskel.pkg"
"$BUILD/make-sample-package" "$PKG" >/dev/null
write_config "$L" "$PKG" false

# Points inside a window (580 x 520, no window manager): Extract, its left end, and Play's.
EXTRACT="290 202"
EXTRACT_EDGE="40 202"
PLAY_EDGE="60 326"
GOLD="#f2b632"
GREEN="#4f9d3a"
GREY="#463b30"

position() { xdotool getwindowgeometry "$1" | grep Position | sed 's/^ *//'; }

"$L/quarn-oskel-launcher" >"$WORK/out-1.txt" 2>&1 &
first=$!
PIDS+=($first)
win1=$(wait_window "Quarn-Oskel PC Launcher" 20 $first) || die "no window of the first launcher"
"$L/quarn-oskel-launcher" >"$WORK/out-2.txt" 2>&1 &
second=$!
PIDS+=($second)
win2=$(wait_window "Quarn-Oskel PC Launcher" 20 $second) || die "no window of the second launcher"
check "first window centred, upper third" "Position: 222,82 (screen: 0)" "$(position "$win1")"
check "second window a step down and right" "Position: 254,114 (screen: 0)" "$(position "$win2")"

# Apart, so that each window's buttons show in its own pictures.
xdotool windowmove --sync "$win2" 420 100 2>/dev/null || die "the second window is gone"
# The pointer where neither window is, so that no button shows its hover colour.
xdotool mousemove 5 760 2>/dev/null || true
wait_pixel "$win1" $PLAY_EDGE "$GREY"
wait_pixel "$win2" $EXTRACT_EDGE "$GOLD"
click_at "$win2" $EXTRACT
wait_pixel "$win2" $PLAY_EDGE "$GREEN" 60
# The first window was not touched: it finds the game ready by itself.
wait_pixel "$win1" $PLAY_EDGE "$GREEN" 20
check "first window follows the second's extraction" "$GREEN" "$(pixel "$win1" $PLAY_EDGE)"

rm -rf "$L/RozozAzoro-Data/game_data"
wait_pixel "$win1" $PLAY_EDGE "$GREY" 20
wait_pixel "$win2" $PLAY_EDGE "$GREY" 20
check "both windows grey Play once the data are gone" "$GREY $GREY" \
    "$(pixel "$win1" $PLAY_EDGE) $(pixel "$win2" $PLAY_EDGE)"
finish
