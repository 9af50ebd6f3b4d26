# Helpers for the end-to-end tests: a launcher folder of our own, windows, pixels.
# shellcheck shell=bash
set -euo pipefail

BUILD=${1:?usage: $0 BUILD_DIR}
BUILD=$(cd "$BUILD" && pwd)
WORK=$(mktemp -d)
trap 'cleanup' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
PIDS=()

# Every program a test runs ends: one that hangs (a display gone, a window that never answers)
# fails the test at its bound instead of holding it to ctest's timeout.
COMMAND_BOUND=${COMMAND_BOUND:-60}
for _bounded in xdotool import compare convert xprop xrdb xwininfo; do
    eval "$_bounded() { timeout \"\$COMMAND_BOUND\" $_bounded \"\$@\"; }"
done
unset _bounded

# Every process below process $1, the deepest first.
descendants() {  # descendants PID
    local child
    for child in $(pgrep -P "$1" || true); do
        descendants "$child"
        echo "$child"
    done
}

# With TEST_DEADLINE (seconds; ctest sets it below its own timeout, which kills a test outright)
# the whole test ends by then, so that the traps still remove its folder and end its X servers
# (an Xvfb ended so removes its lock). The scripts a test runs under a display of its own share
# the outermost one's deadline.
WATCHDOG=
if [ -n "${TEST_DEADLINE:-}" ] && [ -z "${_TEST_WATCHED:-}" ]; then
    export _TEST_WATCHED=1
    _test_pid=$$
    (
        sleep "$TEST_DEADLINE" </dev/null >/dev/null 2>&1
        echo "FAIL the test ran past its deadline of $TEST_DEADLINE s"
        for p in $(descendants "$_test_pid"); do
            [ "$p" = "$BASHPID" ] || kill -TERM "$p" 2>/dev/null || true
        done
        kill -TERM "$_test_pid" 2>/dev/null || true
    ) &
    WATCHDOG=$!
fi

# Runs COMMAND until it succeeds or SECONDS have passed; fails in the second case. Every wait of
# these tests for a state goes through here, so none is a fixed time.
wait_until() {  # wait_until SECONDS COMMAND [ARGS...]
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        [ $SECONDS -lt $deadline ] || return 1
        sleep 0.05
    done
}

# Whether process PID has ended (gone, or a zombie waiting to be reaped).
process_ended() {  # process_ended PID
    ! [ -e "/proc/$1" ] || [ "$(cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null)" = Z ]
}

# Ends process PID: asked first, then forced once it has not ended within 10 s.
stop_process() {  # stop_process PID
    kill "$1" 2>/dev/null || true
    wait_until 10 process_ended "$1" || kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}

cleanup() {
    local p _
    if [ -n "$WATCHDOG" ]; then
        for p in $(descendants "$WATCHDOG") "$WATCHDOG"; do kill "$p" 2>/dev/null || true; done
    fi
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    # Ended before the next test looks for a window of the same title, which a launcher still
    # on its way out would otherwise show it.
    for p in "${PIDS[@]}"; do
        for _ in $(seq 100); do
            [ -e "/proc/$p" ] && [ "$(cut -d' ' -f3 "/proc/$p/stat" 2>/dev/null)" != Z ] || break
            sleep 0.1
        done
        kill -9 "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    rm -rf "$WORK"
}

# shellcheck source-path=SCRIPTDIR source=../support/checks.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/checks.sh"

# A fresh launcher folder: the launcher (optionally the sample-accepting one), its window part
# and its icon.
make_launcher_dir() {  # make_launcher_dir DIR [launcher-binary-name]
    mkdir -p "$1"
    cp "$BUILD/${2:-quarn-oskel-launcher}" "$1/quarn-oskel-launcher"
    cp "$BUILD/quarn-oskel-window" "$1/"
    cp "$BUILD/rozozazoro.png" "$1/"
}

# shellcheck source-path=SCRIPTDIR source=../support/required_files.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/required_files.sh"

# Extracted game data as a verified job leaves it.
make_ready_data() {  # make_ready_data LAUNCHER_DIR
    local d="$1/RozozAzoro-Data/game_data"
    local f
    required_files >"$WORK/required-files.txt"
    local listing=""
    while read -r f; do
        mkdir -p "$(dirname "$d/$f")"
        echo data > "$d/$f"
        listing+="$(sha256sum "$d/$f" | cut -d' ' -f1) $(stat -c %s "$d/$f") $f"$'\n'
    done <"$WORK/required-files.txt"
    # The marker lists every file it vouches for, with its size and digest.
    printf '10 files extracted from x\ndefault.xex sha256: %064d\n%s' 0 "$listing" > "$d/.extracted_ok"
}

write_config() {  # write_config LAUNCHER_DIR PACKAGE_PATH AUTO_PLAY
    mkdir -p "$1/RozozAzoro-Data"
    printf "<?xml version='1.0' encoding='utf-8'?>\n<launcher>\n  <package_path>%s</package_path>\n  <auto_play>%s</auto_play>\n</launcher>" \
        "$2" "$3" > "$1/RozozAzoro-Data/launcher_config.xml"
}

# Waits until a window with exactly this title is mapped; prints its id. With PID, only a
# window of that process or of a child of it (a launcher run under strace) counts: the display
# may hold other launchers' windows, which can vanish at any moment. (Tk's dialogs do not name
# their process: search those by title alone.)
wait_window() {  # wait_window TITLE [SECONDS] [PID]
    local deadline=$((SECONDS + ${2:-20})) id p
    while [ $SECONDS -lt $deadline ]; do
        if [ -n "${3:-}" ]; then
            for p in "$3" $(pgrep -P "$3" || true); do
                id=$(xdotool search --all --onlyvisible --pid "$p" --name "^$1\$" 2>/dev/null | head -n 1 || true)
                [ -n "$id" ] && break
            done
        else
            id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 || true)
        fi
        [ -n "$id" ] && { echo "$id"; return 0; }
        sleep 0.1
    done
    return 1
}

window_exists() { xdotool search --onlyvisible --name "^$1\$" >/dev/null 2>&1; }

wait_file() {  # wait_file PATH [SECONDS]
    wait_until "${2:-30}" test -e "$1"
}

# The colour of one pixel of a window, as #rrggbb.
pixel() {  # pixel WINDOW_ID X Y
    import -window "$1" -crop "1x1+$2+$3" +repage -depth 8 txt:- 2>/dev/null | grep -o '#[0-9A-Fa-f]\{6\}' | head -n 1 |
        tr 'A-F' 'a-f'
}

# Ends the test at once, saying why: what follows would act on a window that is not there.
die() {  # die WHAT
    echo "FAIL $1"
    exit 1
}

# Clicks at a point inside a window; a window that has gone ends the test with that reason
# instead of an X error.
click_at() {  # click_at WINDOW_ID X Y
    xdotool mousemove --window "$1" "$2" "$3" click 1 2>/dev/null ||
        die "window $1 is gone: no click at $2,$3"
}

# Gives WINDOW_ID the keyboard focus and waits until the display has done so. Without a window
# manager the focus otherwise follows the pointer, and keys that come before the window has
# seen it go to the button the launcher focused first (Play, when it can act).
focus_window() {  # focus_window WINDOW_ID
    xdotool windowfocus --sync "$1" 2>/dev/null || die "window $1 is gone: it cannot take the focus"
}

# Waits until the pixel at X Y of a window has COLOUR (#rrggbb); ends the test when it never does.
wait_pixel() {  # wait_pixel WINDOW_ID X Y COLOUR [SECONDS]
    local deadline=$((SECONDS + ${5:-20}))
    until [ "$(pixel "$1" "$2" "$3")" = "$4" ]; do
        [ $SECONDS -lt $deadline ] || die "the pixel at $2,$3 never became $4 (it is $(pixel "$1" "$2" "$3"))"
        sleep 0.1
    done
}

# The path field's background, as the theme has it.
FIELD_BG="#3a2f26"

# Types TEXT into the empty path field at ENTRY_X ENTRY_Y, presses Return, and waits until the
# settings of LAUNCHER_DIR hold SAVED_PATH; ends the test when they never do. The toplevel maps
# before Tk has mapped and drawn its children: a click that comes first misses the field, and the
# Return then presses the focused button (Play, where the game is ready).
commit_path() {  # commit_path WINDOW_ID ENTRY_X ENTRY_Y TEXT LAUNCHER_DIR SAVED_PATH
    wait_pixel "$1" "$2" "$3" "$FIELD_BG"
    focus_window "$1"
    click_at "$1" "$2" "$3"
    xdotool type --delay 2 "$4"
    xdotool key Return
    local deadline=$((SECONDS + 20))
    until grep -qF "<package_path>$6</package_path>" "$5/RozozAzoro-Data/launcher_config.xml" 2>/dev/null; do
        [ $SECONDS -lt $deadline ] || die "the settings did not come to hold the typed path $6 within 20 s"
        sleep 0.1
    done
}

report_value() {  # report_value REPORT KEY  -> every value of that key, one a line
    grep "^$2=" "$1" | cut -d= -f2-
}

# Records every top-level window mapped on the display, however briefly, from now until
# map_watch_stop; both return once the watcher has seen their own root-property mark.
map_watch_start() {
    MAP_WATCH_OUT="$WORK/map-watch.txt"
    xev -root -event substructure -event property >"$MAP_WATCH_OUT" 2>&1 &
    MAP_WATCH_PID=$!
    PIDS+=("$MAP_WATCH_PID")
    _map_watch_mark _MAP_WATCH_START
}
map_watch_stop() {  # prints how many windows were mapped
    _map_watch_mark _MAP_WATCH_END
    kill "$MAP_WATCH_PID" 2>/dev/null || true
    wait "$MAP_WATCH_PID" 2>/dev/null || true
    grep -c '^MapNotify event' "$MAP_WATCH_OUT" || true
}
_map_watch_mark() {
    local deadline=$((SECONDS + 20))
    while [ $SECONDS -lt $deadline ]; do
        xprop -root -f "$1" 8s -set "$1" x
        grep -q "atom 0x[0-9a-f]* ($1)" "$MAP_WATCH_OUT" && return 0
        sleep 0.05
    done
    echo "the window watcher did not start" >&2
    return 1
}
