#!/usr/bin/env bash
# The window on a 96-dpi and a 144-dpi X server, each its own Xvfb: pixel for pixel the same, with
# no focus and with the keyboard focus walked through the window by Tab (the server's dpi is not
# the desktop's scale). Then on scaled desktops (Xft.dpi, GDK_SCALE, a screen too small for the
# scale): the window's size, and nothing clipped as Tk itself measures it (the GUI test
# WindowTest.NothingIsClippedAtTheDesktopsScale), and a picture. With SCREENS_DIR set, the
# screenshots are kept there.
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
    stop_process $pid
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

# One scaled desktop: its resources set as a desktop sets them (the server keeps them with
# -noreset), the GUI test's verdict, the real window's size and a picture.
desktop() {  # desktop NAME XFT_DPI GDK_SCALE EXPECTED_SIZE
    if [ -n "$2" ]; then
        xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "$(printf 'Xft.dpi:\t%s\n' "$2")"
    fi
    [ -n "$3" ] && export GDK_SCALE=$3
    local rc=0
    QUARN_TEST_WINDOW_SIZE=$4 "$BUILD/gui_tests" --gtest_brief=1 \
        --gtest_filter=WindowTest.NothingIsClippedAtTheDesktopsScale >"$SHOTS/gui-$1.txt" 2>&1 || rc=$?
    echo "$rc" >"$SHOTS/gui-$1.rc"
    xdotool mousemove 0 0
    "$L/quarn-oskel-launcher" >"$SHOTS/out-desktop-$1.txt" 2>&1 &
    local pid=$! win
    PIDS+=($pid)
    win=$(wait_window "Quarn-Oskel PC Launcher") || { echo "no window on desktop $1"; return 1; }
    xdotool getwindowgeometry "$win" | sed -n 's/^ *Geometry: //p' >"$SHOTS/size-$1.txt"
    stable_shot "$win" "$SHOTS/desktop-$1.png"
    # The tick box ticked: Play has the focus first, Tab gives it to the checkbox. Space again
    # unticks it, so that the next desktop's launcher shows its window too.
    xdotool windowfocus --sync "$win"
    xdotool key --window "$win" Tab
    stable_shot "$win" "$SHOTS/desktop-$1-focus.png" "$SHOTS/desktop-$1.png"
    xdotool key --window "$win" space
    stable_shot "$win" "$SHOTS/desktop-$1-ticked.png" "$SHOTS/desktop-$1-focus.png"
    # The untick only once the tick is saved: a key that comes while the tick's save runs can be
    # lost, and the next desktop's launcher would go straight to the game.
    wait_auto_play true || echo "desktop $1: the tick was never saved" >>"$SHOTS/untick.txt"
    xdotool key --window "$win" space
    if ! wait_auto_play false; then
        echo "desktop $1: the untick was never saved" >>"$SHOTS/untick.txt"
        # The next desktops still show their window.
        sed -i 's|<auto_play>true|<auto_play>false|' "$L/RozozAzoro-Data/launcher_config.xml"
    fi
    stop_process $pid
}

# Waits until the settings hold auto-play VALUE; false when they never do.
wait_auto_play() {  # wait_auto_play true|false
    local deadline=$((SECONDS + 20))
    until grep -q "<auto_play>$1" "$L/RozozAzoro-Data/launcher_config.xml" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.1
    done
}

if [ "${2:-}" = --desktop ]; then
    L=$3 SHOTS=$4
    shift 4
    desktop "$@"
    exit
fi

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
# name, screen, Xft.dpi, GDK_SCALE, the window's size there
while read -r name screen xft gdk size; do
    xvfb-run -a -s "-screen 0 ${screen}x24 -noreset" \
        bash "$0" "$BUILD" --desktop "$L" "$SHOTS" "$name" "${xft#-}" "${gdk#-}" "$size"
    check "desktop $name: the window is $size" "$size" "$(cat "$SHOTS/size-$name.txt" 2>/dev/null)"
    check "desktop $name: nothing clipped" 0 "$(cat "$SHOTS/gui-$name.rc" 2>/dev/null)"
    [ "$(cat "$SHOTS/gui-$name.rc" 2>/dev/null)" = 0 ] || cat "$SHOTS/gui-$name.txt"
done <<'EOF'
xft96 2560x1440 96 - 580x520
xft120 2560x1440 120 - 725x650
xft144 2560x1440 144 - 870x780
xft192 2560x1440 192 - 1160x1040
gdk2 2560x1440 - 2 1160x1040
small192 1280x800 192 - 892x800
EOF
# The tick box in a picture: "X Y SIDE" of its frame (Y from 300 down), whose top left is Tk's
# dark frame colour on this background and bottom right its light one.
box_of() {  # box_of PICTURE
    local pixels first last
    pixels=$(convert "$1" -crop 200x600+0+300 +repage txt:- 2>/dev/null)
    first=$(grep -m1 '#5B5552' <<<"$pixels" | cut -d: -f1) || return 0
    last=$(grep '#928E8C' <<<"$pixels" | tail -n1 | cut -d: -f1)
    echo "${first%,*} ${first#*,} $((${last%,*} - ${first%,*} + 1))"
}
crop_box() {  # crop_box PICTURE OUT
    local x y side
    read -r x y side < <(box_of "$1")
    convert "$1" -crop "${side}x${side}+$x+$((y + 300))" +repage "$2"
}
# The box is the scale times Tk's own box of 11 pixels, and at a whole scale exactly Tk's own,
# enlarged.
while read -r name side; do
    check "desktop $name: the tick box's side" "$side" \
        "$(box_of "$SHOTS/desktop-$name.png" | cut -d' ' -f3)"
    check "desktop $name: the ticked box's side" "$side" \
        "$(box_of "$SHOTS/desktop-$name-ticked.png" | cut -d' ' -f3)"
done <<'EOF'
xft96 11
xft120 14
xft144 17
xft192 22
gdk2 22
small192 17
EOF
for state in "" -ticked; do
    crop_box "$SHOTS/desktop-xft96$state.png" "$WORK/box1.png"
    convert "$WORK/box1.png" -scale 200% "$WORK/box1-2x.png"
    for name in xft192 gdk2; do
        crop_box "$SHOTS/desktop-$name$state.png" "$WORK/box2.png"
        check "desktop $name: the box${state:+ ticked} is Tk's own at twice the size" 0 \
            "$(compare -metric AE "$WORK/box1-2x.png" "$WORK/box2.png" null: 2>&1 || true)"
    done
done
check "the tick box ticks and unticks on every desktop" "" "$(cat "$SHOTS/untick.txt" 2>/dev/null)"
check "on desktops, nothing on stderr" "" "$(cat "$SHOTS"/out-desktop-*.txt)"
check "nothing on stderr" "" "$(cat "$SHOTS"/out-[0-9]*.txt)"
if [ -n "${SCREENS_DIR:-}" ]; then
    mkdir -p "$SCREENS_DIR"
    cp "$SHOTS"/*.png "$SCREENS_DIR/"
fi
finish
