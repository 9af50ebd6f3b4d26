#!/usr/bin/env bash
# Start to window of the Linux releases with a big game payload: the folder, the single file's
# first start (installs the payload) and its later starts (the payload already installed).
# Prints figures; asserts nothing.
#   bench/release_start.sh [RUNS]     (needs a display and root; makes the releases itself)
#   BENCH_MB=200        payload size in MiB (incompressible, the worst case for the single file)
#   BENCH_DIR=build-bench-release   where the releases and the game build go
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
RUNS=${1:-11}
MB=${BENCH_MB:-200}
B=${BENCH_DIR:-$ROOT/build-bench-release}
NAME=quarn-oskel-launcher-linux-x86_64
TITLE="Quarn-Oskel PC Launcher"

mkdir -p "$B/game"
[ -x "$B/game/rozozazoro" ] ||
    "$ROOT/scripts/linux/root" build --ro-bind "$ROOT:/src" --bind "$B:/build" -- \
        g++ -std=c++2a -O2 -o /build/game/rozozazoro /src/tests/support/rozozazoro.cpp
if [ "$(stat -c %s "$B/game/libpayload.so" 2>/dev/null || echo 0)" -ne $((MB * 1048576)) ]; then
    head -c $((MB * 1048576)) /dev/urandom >"$B/game/libpayload.so"
fi
RELEASE_BUILD_DIR="$B" DIST_DIR="$B/dist" "$ROOT/scripts/release-linux" "$B/game" >/dev/null

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cp -a "$B/dist/$NAME" "$WORK/folder"
mkdir -p "$WORK/single"
cp "$B/dist/$NAME.run" "$WORK/single/Launcher.run"

# Milliseconds from starting a command until its window is mapped; the launcher is then closed.
to_window_ms() {
    local t0 t1 pid id
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 &
    pid=$!
    while :; do
        id=$(xdotool search --onlyvisible --name "^$TITLE\$" 2>/dev/null | head -n 1 || true)
        [ -n "$id" ] && break
        kill -0 "$pid" 2>/dev/null || { echo "the launcher ended without a window" >&2; exit 1; }
        sleep 0.005
    done
    t1=$(date +%s%N)
    xdotool windowclose "$id" 2>/dev/null || true
    wait "$pid" || true
    echo $(((t1 - t0) / 1000))
}
median() { sort -n | awk '{a[NR]=$1} END {m=int((NR+1)/2); printf "%.1f", a[m]/1000}'; }

first=$(to_window_ms "$WORK/single/Launcher.run")
folder_times=() single_times=()
for _ in $(seq "$RUNS"); do  # interleaved, so both see the same machine load
    folder_times+=("$(to_window_ms "$WORK/folder/quarn-oskel-launcher")")
    single_times+=("$(to_window_ms "$WORK/single/Launcher.run")")
done
f=$(printf '%s\n' "${folder_times[@]}" | median)
s=$(printf '%s\n' "${single_times[@]}" | median)
echo "payload:                                 $MB MiB ($(du -sh "$B/dist/$NAME/launcher-files/payload" | cut -f1) in the folder)"
echo "sizes: folder $(du -sh "$B/dist/$NAME" | cut -f1), tar.gz $(du -h "$B/dist/$NAME.tar.gz" | cut -f1), single file $(du -h "$B/dist/$NAME.run" | cut -f1)"
echo "runs:                                    $RUNS"
echo "single file, first start to window:      $((first / 1000)).$(((first % 1000) / 100)) ms"
echo "folder, start to window (median):        $f ms"
echo "single file, later start (median):       $s ms"
awk -v s="$s" -v f="$f" 'BEGIN {printf "ratio single/folder:                     %.2f (target <= 1.50)\n", s / f}'
