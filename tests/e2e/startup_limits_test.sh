#!/usr/bin/env bash
# Where Tcl/Tk cannot start (no display, few file descriptors, little memory), the player reads
# one line on stderr that says why and what to try, and the launcher ends with status 1.
. "$(dirname "$0")/lib.sh"

L="$WORK/launcher"
make_launcher_dir "$L"
PREFIX="quarn-oskel-launcher: The launcher's window could not start: "

# Starved of file descriptors, the font library finds no font it can open and writes that down
# in its cache, as root in the system's own: every later start would then find no fonts. The
# limited starts get a private cache, made afresh from a good one before each.
cat >"$WORK/fonts.conf" <<EOF
<?xml version="1.0"?>
<fontconfig>
  <include ignore_missing="yes">/etc/fonts/conf.d</include>
  <dir>/usr/share/fonts</dir>
  <cachedir>$WORK/font-cache</cachedir>
</fontconfig>
EOF
export FONTCONFIG_FILE=$WORK/fonts.conf
fc-cache >/dev/null 2>&1
cp -a "$WORK/font-cache" "$WORK/font-cache.good"
fresh_font_cache() {
    rm -rf "$WORK/font-cache"
    cp -a "$WORK/font-cache.good" "$WORK/font-cache"
}

# Runs the launcher with a shell's limits and only the standard streams open (so that a limit on
# file descriptors counts the same under any parent); prints "window" when its window came up
# (and closes it), otherwise its exit status. Its stderr goes to $WORK/err.txt.
run_limited() {  # run_limited "ULIMIT-ARGS" [SHELL-COMMAND]
    local limits=$1 deadline status=running
    fresh_font_cache
    (
        for fd in /proc/$BASHPID/fd/*; do
            fd=${fd##*/}
            [ "$fd" -gt 2 ] && eval "exec $fd>&-"
        done
        eval "${2:-true}"
        ulimit $limits && exec "$L/quarn-oskel-launcher"
    ) 2>"$WORK/err.txt" &
    local pid=$!
    deadline=$((SECONDS + 30))
    while [ $SECONDS -lt $deadline ]; do
        if ! kill -0 $pid 2>/dev/null; then
            status=0
            wait $pid || status=$?
            echo "$status"
            return
        fi
        if window_exists "Quarn-Oskel PC Launcher"; then
            kill $pid
            wait $pid 2>/dev/null || true
            echo window
            return
        fi
        sleep 0.1
    done
    kill -9 $pid
    echo hung
}
one_line() { [ "$(wc -l <"$WORK/err.txt")" -eq 1 ] && echo yes || echo "no: $(cat "$WORK/err.txt")"; }
# Under a tight memory limit the font library may warn first, in lines of its own: ours is the last.
ours_last() {
    [ "$(grep -c '^quarn-oskel-launcher: ' "$WORK/err.txt")" -eq 1 ] &&
        tail -n 1 "$WORK/err.txt" | grep -q '^quarn-oskel-launcher: ' && echo yes || echo "no: $(cat "$WORK/err.txt")"
}
reason() { grep -o "^${PREFIX}[^(]*" "$WORK/err.txt" | sed "s/^$PREFIX//" || true; }

check "no display: status" 1 "$(run_limited "-c 0" "unset DISPLAY")"
check "no display: one line" yes "$(one_line)"
check "no display: the reason" "there is no display to show it on " "$(reason)"
check "no display: what to try" yes \
    "$(grep -q 'Start the launcher from your desktop, or set DISPLAY' "$WORK/err.txt" && echo yes || echo no)"

check "unreachable display: status" 1 "$(run_limited "-c 0" "export DISPLAY=:4321")"
check "unreachable display: one line" yes "$(one_line)"
check "unreachable display: the reason" "the display could not be reached " "$(reason)"

for n in 4 5; do
    check "$n file descriptors: status" 1 "$(run_limited "-n $n")"
    check "$n file descriptors: one line" yes "$(one_line)"
    check "$n file descriptors: the reason" "too few files may be open at once " "$(reason)"
    check "$n file descriptors: what to try" yes \
        "$(grep -q 'Raise the limit on open files (ulimit -n' "$WORK/err.txt" && echo yes || echo no)"
done

# Address-space limits from where the libraries no longer load to where the window starts: each
# start either shows the window or says that memory ran short, and never dies of a signal.
explained=0 windows=0
for kib in $(seq 16384 2048 65536); do
    outcome=$(run_limited "-v $kib")
    case $outcome in
        window) windows=$((windows + 1)) ;;
        127) ;;  # the system's loader refused before any of our code ran
        1)
            check "$kib KiB: our one line, last" yes "$(ours_last)"
            check "$kib KiB: the reason" "there is not enough memory for it " "$(reason)"
            explained=$((explained + 1))
            ;;
        *) check "$kib KiB: a window or the memory line" "window or 1" "$outcome: $(cat "$WORK/err.txt")" ;;
    esac
done
check "some limits ran short of memory and said so" yes "$([ $explained -gt 0 ] && echo yes || echo no)"
check "the window starts under the larger limits" yes "$([ $windows -gt 0 ] && echo yes || echo no)"
finish
