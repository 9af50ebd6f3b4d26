#!/usr/bin/env bash
# The window on a 96-dpi and a 144-dpi screen, each its own Xvfb: pixel for pixel the same, with
# no focus and with the keyboard focus walked through the window by Tab. With SCREENS_DIR set,
# the screenshots are kept there.
. "$(dirname "$0")/lib.sh"

L="$WORK/launcher"
SHOTS="$WORK/shots"

# One screen: the window without focus, then focused (Play first), then after each Tab
# (checkbox, entry, Browse, Extract).
shoot_all() {  # shoot_all DPI
    xdotool mousemove 0 0  # no hover, and no focus from the pointer
    "$L/quarn-oskel-launcher" >"$SHOTS/out-$1.txt" 2>&1 &
    local pid=$! win
    PIDS+=($pid)
    win=$(wait_window "Quarn-Oskel PC Launcher" 20 $pid) || { echo "no window at $1 dpi"; return 1; }
    stable_shot "$win" "$SHOTS/$1-0-nofocus.png"
    xdotool windowfocus --sync "$win"
    stable_shot "$win" "$SHOTS/$1-1-play.png" "$SHOTS/$1-0-nofocus.png"
    local n=2 name last="$SHOTS/$1-1-play.png"
    for name in checkbox entry browse extract; do
        xdotool key --window "$win" Tab
        # The entry's blinking cursor would make two pictures disagree: no picture of it.
        [ $name = entry ] && continue
        stable_shot "$win" "$SHOTS/$1-$n-$name.png" "$last"
        last="$SHOTS/$1-$n-$name.png"
        n=$((n + 1))
    done
    kill $pid 2>/dev/null || true
    wait $pid 2>/dev/null || true
}

# A screenshot once the window has been drawn, two in a row agree, and it differs from BEFORE
# (the picture before the key press, which the display may not have handled yet).
stable_shot() {  # stable_shot WINDOW_ID FILE [BEFORE]
    local deadline=$((SECONDS + 20)) previous="$WORK/previous.png"
    rm -f "$previous"
    while [ $SECONDS -lt $deadline ]; do
        import -window "$1" "$2" 2>/dev/null || { sleep 0.1; continue; }
        if [ -f "$previous" ] && [ "$(pixel "$1" 10 0)" = "#ffcf55" ] &&
           [ "$(compare -metric AE "$2" "$previous" null: 2>&1)" = 0 ] &&
           { [ -z "${3:-}" ] || [ "$(compare -metric AE "$2" "$3" null: 2>&1)" != 0 ]; }; then
            return 0
        fi
        cp "$2" "$previous"
        sleep 0.2
    done
    echo "no stable picture for $2" >&2
}

if [ "${2:-}" = --screen ]; then  # inside one Xvfb, called below: the same folders for both
    L=$3 SHOTS=$4
    shoot_all "$5"
    exit
fi

make_launcher_dir "$L"
cp "$BUILD/rozozazoro" "$L/"
make_ready_data "$L"
echo package >"$WORK/game.pkg"
write_config "$L" "$WORK/game.pkg" false  # everything enabled, so every button takes the focus
mkdir -p "$SHOTS"

for dpi in 96 144; do
    xvfb-run -a -s "-screen 0 1024x768x24 -dpi $dpi -noreset" \
        bash "$0" "$BUILD" --screen "$L" "$SHOTS" "$dpi"
done
for shot in "$SHOTS"/96-*.png; do
    name=${shot##*/96-}
    check "screenshot $name at 144 dpi" 0 \
        "$(compare -metric AE "$shot" "$SHOTS/144-$name" null: 2>&1 || true)"
done
# The focus marks are there at all: each focused shot differs from the one without focus.
for shot in "$SHOTS"/96-[1-9]-*.png; do
    check "focus visible in ${shot##*/96-}" yes \
        "$([ "$(compare -metric AE "$shot" "$SHOTS/96-0-nofocus.png" null: 2>&1)" != 0 ] && echo yes || echo no)"
done
check "nothing on stderr" "" "$(cat "$SHOTS"/out-*.txt)"
if [ -n "${SCREENS_DIR:-}" ]; then
    mkdir -p "$SCREENS_DIR"
    cp "$SHOTS"/*.png "$SCREENS_DIR/"
fi
finish
