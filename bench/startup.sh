#!/usr/bin/env bash
# Start-up to game: the median time from starting the launcher (auto-play on, data ready) to the
# stand-in game having run, less the stand-in game run on its own (what is left is the launcher
# up to the game's exec), beside wish putting a window up and taking it down. Then start to
# window: the launcher with auto-play off until its window is mapped, beside wish until its
# window is mapped, both told by the X server (map_time). Prints figures; asserts nothing.
#   bench/startup.sh [BUILD_DIR] [RUNS]     (needs a display whose screen holds the window at
#                                            192 dpi: xvfb-run -a -s "-screen 0 2560x1600x24 -noreset")
set -euo pipefail
BUILD=$(cd "${1:-$(dirname "$0")/../build}" && pwd)
RUNS=${2:-21}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

L="$WORK/launcher"
mkdir -p "$L"
cp "$BUILD/quarn-oskel-launcher" "$BUILD/quarn-oskel-window" "$BUILD/rozozazoro.png" "$BUILD/rozozazoro" "$L/"
d="$L/RozozAzoro-Data/game_data"
# shellcheck source-path=SCRIPTDIR source=../tests/support/required_files.sh
. "$(dirname "$0")/../tests/support/required_files.sh"
required_files >"$WORK/required-files.txt"
while read -r f; do
    mkdir -p "$(dirname "$d/$f")"
    echo x > "$d/$f"
done <"$WORK/required-files.txt"
echo x > "$d/.extracted_ok"
printf "<?xml version='1.0' encoding='utf-8'?>\n<launcher>\n  <package_path />\n  <auto_play>true</auto_play>\n</launcher>" \
    > "$L/RozozAzoro-Data/launcher_config.xml"
printf 'update\ndestroy .\n' > "$WORK/floor.tcl"
WISH=$(command -v wish8.6 || command -v wish)

# Milliseconds of one run of a command, with nanosecond clock reads.
time_ms() {
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
}
median() { sort -n | awk '{a[NR]=$1} END {m=int((NR+1)/2); printf "%.1f", a[m]/1000}'; }

LOAD_START=$(cut -d' ' -f1-3 /proc/loadavg)
export ROZOZAZORO_REPORT="$WORK/report.txt"
launcher_times=() game_times=() floor_times=()
for _ in $(seq "$RUNS"); do  # interleaved, so all see the same machine load
    rm -f "$ROZOZAZORO_REPORT"
    launcher_times+=("$(time_ms "$L/quarn-oskel-launcher")")
    [ -s "$ROZOZAZORO_REPORT" ] || { echo "the game did not start" >&2; exit 1; }
    game_times+=("$(time_ms "$L/rozozazoro" --game_data_root "$d")")
    floor_times+=("$(time_ms "$WISH" "$WORK/floor.tcl")")
done
l=$(printf '%s\n' "${launcher_times[@]}" | median)
g=$(printf '%s\n' "${game_times[@]}" | median)
f=$(printf '%s\n' "${floor_times[@]}" | median)
echo "cores: $(nproc); load at start: $LOAD_START"
echo "runs:                                    $RUNS"
echo "launcher start to game run (median):     $l ms"
echo "stand-in game on its own (median):       $g ms"
awk -v l="$l" -v g="$g" 'BEGIN {printf "launcher start to the game'"'"'s exec:        %.1f ms\n", l - g}'
echo "wish window up and down (median):        $f ms"
awk -v l="$l" -v g="$g" -v f="$f" 'BEGIN {printf "auto-play ratio:                         %.3f (target <= 0.1)\n", (l - g) / f}'

# Start to window: the same launcher with auto-play off shows its window, at each desktop dpi of
# BENCH_DPIS (the Xft.dpi resource a scaled desktop sets; 96 is a desktop without one). Every dpi
# and both commands take turns within each run, so all see the same load.
[ -x "$BUILD/map_time" ] || { echo "no map_time in $BUILD (needs the X11 headers)"; exit 0; }
sed -i 's|<auto_play>true</auto_play>|<auto_play>false</auto_play>|' "$L/RozozAzoro-Data/launcher_config.xml"
: >"$WORK/empty.tcl"
DPIS=${BENCH_DPIS:-96 192}
set_dpi() {
    if [ "$1" = 96 ]; then
        xprop -root -remove RESOURCE_MANAGER
    else
        xprop -root -f RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "$(printf 'Xft.dpi:\t%s\n' "$1")"
    fi
}
screen=$(xdpyinfo | awk '/dimensions:/ {d = $2} END {print d}')
for dpi in $DPIS; do
    # The window takes a smaller scale where the screen cannot hold it at the desktop's.
    if [ $((${screen%x*} * 96)) -lt $((580 * dpi)) ] || [ $((${screen#*x} * 96)) -lt $((520 * dpi)) ]; then
        echo "the screen ($screen) is too small for the window at $dpi dpi: start Xvfb with -screen 0 2560x1600x24" >&2
        exit 1
    fi
done
declare -A window_times wish_times
LOAD_WINDOW=$(cut -d' ' -f1-3 /proc/loadavg)
for _ in $(seq "$RUNS"); do
    for dpi in $DPIS; do
        set_dpi "$dpi"
        window_times[$dpi]+="$("$BUILD/map_time" "$L/quarn-oskel-launcher") "
        wish_times[$dpi]+="$("$BUILD/map_time" "$WISH" "$WORK/empty.tcl") "
    done
done
set_dpi 96
echo "start to mapped window, $RUNS runs of each, screen $screen, load at start: $LOAD_WINDOW"
for dpi in $DPIS; do
    w=$(printf '%s\n' ${window_times[$dpi]} | median)
    b=$(printf '%s\n' ${wish_times[$dpi]} | median)
    echo "$dpi dpi: launcher $w ms, wish $b ms (medians)"
    awk -v d="$dpi" -v w="$w" -v b="$b" 'BEGIN {printf "%s dpi window ratio:                      %.3f (target <= 1.1)\n", d, w / b}'
done
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
