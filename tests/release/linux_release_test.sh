#!/usr/bin/env bash
# The Linux releases as a player gets them: the folder runs without any Tcl/Tk installed, and the
# single file keeps its data beside itself, installs the payload once and refreshes it when a
# newer file arrives, keeping the launcher unpacked beside itself. Needs a display and root (for
# the mount namespace).
#   tests/release/linux_release_test.sh DIST_DIR NEWER_DIST_DIR
. "$(dirname "$0")/../e2e/lib.sh" "${1:?DIST_DIR}"
DIST=$BUILD
NEWER=$(cd "${2:?NEWER_DIST_DIR}" && pwd)
NAME=quarn-oskel-launcher-linux-x86_64
TITLE="Quarn-Oskel PC Launcher"

close_and_wait() {  # close_and_wait WINDOW PID; sets $closed to the exit status
    xdotool windowclose "$1" 2>/dev/null || true
    closed=0
    for _ in $(seq 100); do kill -0 "$2" 2>/dev/null || break; sleep 0.1; done
    if kill -0 "$2" 2>/dev/null; then
        kill -9 "$2"
        closed=hung
    fi
    wait "$2" || closed=$?
}

# Only X11, Xft and fontconfig (and the C library, split in parts before glibc 2.34) are needed
# from the system, and by the window part only: what auto-play loads before the game is the C
# library. The C++ runtime is linked in.
needed() { readelf -d "$1" | grep NEEDED | grep -o '\[.*\]' | tr -d '[]' | sort | tr '\n' ' '; }
check "the launcher needs only the C library" "ld-linux-x86-64.so.2 libc.so.6 libdl.so.2 libpthread.so.0 " \
    "$(needed "$DIST/$NAME/quarn-oskel-launcher")"
check "its window part needs only X11, Xft, fontconfig and the C library" \
    "ld-linux-x86-64.so.2 libX11.so.6 libXft.so.2 libc.so.6 libdl.so.2 libfontconfig.so.1 libm.so.6 libpthread.so.0 " \
    "$(needed "$DIST/$NAME/launcher-files/quarn-oskel-window")"
check "the reader needs only the C library" "ld-linux-x86-64.so.2 libc.so.6 libdl.so.2 libpthread.so.0 " \
    "$(needed "$DIST/$NAME/launcher-files/stfs-extract")"

# The top of the folder and of the single file's unpacked launcher: what a player starts, the
# README and the licences; the rest in launcher-files/, without what the launcher never loads.
top() { (cd "$1" && ls -A | tr '\n' ' '); }
check "the folder's top holds only the launcher, its menu tool, README and licences" \
    "README.txt add-to-menu launcher-files licences quarn-oskel-launcher " "$(top "$DIST/$NAME")"
for notice in tcl tk expat openssl gcc-runtime; do
    check "  with the $notice licence notice" yes "$([ -s "$DIST/$NAME/licences/$notice.txt" ] && echo yes || echo no)"
done
check "  and none of Tcl's time zones, message catalogues or unused encodings" "no no no no" \
    "$(for x in tcl8.6/tzdata tcl8.6/msgs tk8.6/msgs tcl8.6/encoding/euc-jp.enc; do
        [ -e "$DIST/$NAME/launcher-files/$x" ] && echo -n "yes " || echo -n "no "; done | sed 's/ $//')"
XDG_DATA_HOME="$WORK/menu" "$DIST/$NAME/add-to-menu" >/dev/null
desktop="$WORK/menu/applications/quarn-oskel-launcher.desktop"
check "  a menu entry whose StartupWMClass is the window's class" "StartupWMClass=Quarn-oskel-launcher" \
    "$(grep '^StartupWMClass=' "$desktop")"
check "  and the icon" yes "$(cmp -s "$DIST/$NAME/launcher-files/rozozazoro.png" \
    "$WORK/menu/icons/hicolor/256x256/apps/quarn-oskel-launcher.png" && echo yes || echo no)"
check "  which validates" "" "$(desktop-file-validate "$desktop" 2>&1)"
bash "$(dirname "$0")/menu_entry_test.sh" "$DIST/$NAME/add-to-menu" >"$WORK/menu.txt" 2>&1 &&
    check "  whatever the folder is called" yes yes || { cat "$WORK/menu.txt"; check "  whatever the folder is called" yes no; }

# The window program started by hand says what it is and what to start instead.
"$DIST/$NAME/launcher-files/quarn-oskel-window" >"$WORK/by-hand.txt" 2>&1 &
pid=$!
PIDS+=($pid)
if box=$(wait_window "$TITLE" 20); then
    check "the window program started by hand shows a dialog" yes yes
    xdotool windowfocus --sync "$box" key Return 2>/dev/null || true
    for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    kill $pid 2>/dev/null || true
else
    check "the window program started by hand shows a dialog" yes "no: $(cat "$WORK/by-hand.txt")"
fi
status=0
wait $pid || status=$?
check "  and ends with a failure" 2 "$status"

# The folder release with the system's Tcl/Tk hidden.
F="$WORK/folder"
cp -a "$DIST/$NAME" "$F"
mkdir -p "$WORK/empty"
: >"$WORK/empty-file"
hide=""
for d in /usr/share/tcltk /usr/lib/tcltk /usr/share/tcltk/tcl8.6 /usr/lib/x86_64-linux-gnu/tcl8.6 /usr/lib/x86_64-linux-gnu/tk8.6; do
    [ -d "$d" ] && hide+="mount --bind '$WORK/empty' '$d'; "
done
for f in /usr/lib/x86_64-linux-gnu/libtcl8.6.so /usr/lib/x86_64-linux-gnu/libtk8.6.so; do
    [ -e "$f" ] && hide+="mount --bind '$WORK/empty-file' '$f'; "
done
unshare -m sh -c "$hide exec '$F/quarn-oskel-launcher'" >"$WORK/hidden.txt" 2>&1 &
pid=$!
PIDS+=($pid)
if win=$(wait_window "$TITLE" 20); then
    check "the folder release opens with the system's Tcl/Tk hidden" yes yes
    check "  and shows its header" "#ffcf55" "$(pixel "$win" 10 0)"
    close_and_wait "$win" $pid
    check "  and ends cleanly" 0 "$closed"
else
    check "the folder release opens with the system's Tcl/Tk hidden" yes "no: $(cat "$WORK/hidden.txt")"
fi
check "  and provisions beside itself" yes "$([ -x "$F/RozozAzoro-Data/game/rozozazoro" ] && echo yes || echo no)"

# A game that cannot be started once the launcher is gone: its dialog still shows, with the
# system's Tcl/Tk hidden (the window program finds the script folders beside it by itself).
make_ready_data "$F"
write_config "$F" "" true
chmod -x "$F/RozozAzoro-Data/game/rozozazoro"
unshare -m sh -c "$hide exec '$F/quarn-oskel-launcher'" >"$WORK/orphan.txt" 2>&1 &
pid=$!
PIDS+=($pid)
if win=$(wait_window "Failed to launch" 20); then
    check "a game that cannot start shows its dialog with Tcl/Tk hidden" yes yes
    xdotool windowfocus --sync "$win" key Return
    for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
else
    check "a game that cannot start shows its dialog with Tcl/Tk hidden" yes "no: $(cat "$WORK/orphan.txt")"
    kill $pid 2>/dev/null || true
fi
status=0
wait $pid || status=$?
check "  and the launcher ends" 0 "$status"
chmod +x "$F/RozozAzoro-Data/game/rozozazoro"
write_config "$F" "" false

# Another program's APPDIR and APPIMAGE are not ours: data stays beside the launcher.
G="$WORK/folder2"
cp -a "$DIST/$NAME" "$G"
mkdir -p "$WORK/other-app"
APPIMAGE="$WORK/other-app/Other.AppImage" APPDIR="$WORK/other-app" "$G/quarn-oskel-launcher" >/dev/null 2>&1 &
pid=$!
PIDS+=($pid)
win=$(wait_window "$TITLE" 20) && close_and_wait "$win" $pid
check "an inherited APPDIR is ignored" "yes no" \
    "$([ -d "$G/RozozAzoro-Data" ] && echo yes || echo no) $([ -d "$WORK/other-app/RozozAzoro-Data" ] && echo yes || echo no)"

# The single file, downloaded somewhere.
D="$WORK/Downloads"
mkdir -p "$D"
cp "$DIST/$NAME.run" "$D/Launcher.run"
mkdir -p "$WORK/tmp"
run_single() {  # run_single; sets $win and $pid
    (cd "$WORK" && TMPDIR="$WORK/tmp" exec "$D/Launcher.run") >"$WORK/single.txt" 2>&1 &
    pid=$!
    PIDS+=($pid)
    win=$(wait_window "$TITLE" 30) || win=""
}
run_single
check "the single file opens the window" yes "$([ -n "$win" ] && echo yes || echo no)"
check "  and installs the game beside itself" yes "$([ -f "$D/RozozAzoro-Data/game/rozozazoro" ] && echo yes || echo no)"
check "  executable by everyone" 755 "$(stat -c %a "$D/RozozAzoro-Data/game/rozozazoro")"
check "  libraries too" 755 "$(stat -c %a "$D/RozozAzoro-Data/game/librender.so")"
check "  with the stamp" "$(cat "$DIST/$NAME/launcher-files/payload/payload_version.txt")" "$(cat "$D/RozozAzoro-Data/game/payload_version.txt")"
close_and_wait "$win" $pid
check "  and ends cleanly" 0 "$closed"
check "  leaving no unpack folder behind" "" "$(ls "$WORK/tmp")"
before=$(stat -c %Y.%i "$D/RozozAzoro-Data/game/rozozazoro")
touch -d '2001-01-01' "$D/RozozAzoro-Data/game/librender.so"
t0=$(date +%s%N)
run_single
t1=$(date +%s%N)
echo "     (second start to window: $(((t1 - t0) / 1000000)) ms)"
check "a second start copies nothing" "2001" "$(date -r "$D/RozozAzoro-Data/game/librender.so" +%Y)"
check "  and keeps the executable" "$before" "$(stat -c %Y.%i "$D/RozozAzoro-Data/game/rozozazoro")"
version=$(grep -a -m 1 '^launcher_version=' "$D/Launcher.run" | cut -d= -f2 | tr -d ' ')
kept="$D/RozozAzoro-Data/launcher/$version"
check "  its unpacked launcher's top as the folder's (beside the unpacker's own mark)" \
    ".complete README.txt add-to-menu launcher-files licences quarn-oskel-launcher " "$(top "$kept")"
check "  and the README and the menu tool in its data folder" "yes yes" \
    "$(cmp -s "$DIST/$NAME/README.txt" "$D/RozozAzoro-Data/README.txt" && echo -n "yes " || echo -n "no ";
      [ -x "$D/RozozAzoro-Data/add-to-menu" ] && echo yes || echo no)"
# The window shown is the window program the kept launcher became.
check "  and runs the launcher kept beside it" "$kept/launcher-files/quarn-oskel-window" "$(readlink "/proc/$pid/exe")"
open_to_others() { [ "$(($(stat -c '0%a' "$1") & 022))" -ne 0 ] && echo yes || echo no; }
check "  which only its owner can change" no "$(open_to_others "$kept")"
close_and_wait "$win" $pid

# A kept launcher that others could have changed is never run: it is unpacked again.
echo planted >"$kept/planted"
chmod 777 "$kept"
run_single
check "a kept launcher open to others is replaced" "no no" \
    "$(open_to_others "$kept") $([ -e "$kept/planted" ] && echo yes || echo no)"
check "  before it runs" "$kept/launcher-files/quarn-oskel-window" "$(readlink "/proc/$pid/exe")"
close_and_wait "$win" $pid

cp "$NEWER/$NAME.run" "$D/Launcher.run"
run_single
check "a newer single file refreshes the game files" "$(cat "$NEWER/$NAME/launcher-files/payload/payload_version.txt")" \
    "$(cat "$D/RozozAzoro-Data/game/payload_version.txt")"
check "  with the new content" "lib v2" "$(cat "$D/RozozAzoro-Data/game/librender.so")"
close_and_wait "$win" $pid
check "  and keeps only the newer launcher" "$(grep -a -m 1 '^launcher_version=' "$D/Launcher.run" | cut -d= -f2 | tr -d ' ')" \
    "$(ls "$D/RozozAzoro-Data/launcher")"
check "  leaving no unpack folder behind" "" "$(ls "$WORK/tmp")"

# A folder beside the single file where nothing can be written: the warning, then the window.
R="$WORK/ReadOnly"
mkdir -p "$R"
cp "$DIST/$NAME.run" "$R/Launcher.run"
: >"$R/RozozAzoro-Data"  # a file where the data folder goes fails even for root
(cd "$WORK" && exec "$R/Launcher.run") >/dev/null 2>&1 &
pid=$!
PIDS+=($pid)
if setup=$(wait_window Setup 30); then
    check "an unwritable folder shows the Setup warning" yes yes
    # Tk sets the icon once the box is up: waited for, with a deadline.
    has_icon=no
    for _ in $(seq 50); do
        xprop -id "$setup" -len 8 _NET_WM_ICON 2>/dev/null | grep -q 'Icon (256 x 256)' && { has_icon=yes; break; }
        sleep 0.1
    done
    check "  with the launcher's icon, as every box" yes "$has_icon"
    xdotool windowfocus "$setup" key Return
    win=$(wait_window "$TITLE" 20) || true
    check "  and then the window" yes "$([ -n "$win" ] && echo yes || echo no)"
    [ -n "$win" ] && close_and_wait "$win" $pid
else
    check "an unwritable folder shows the Setup warning" yes no
fi
finish
