#!/usr/bin/env bash
# The Linux releases on an older system than the build machine: no glibc symbol newer than 2.31
# in anything they ship, and both the folder and the single file start, show the window and
# auto-play the game inside a Debian 11 root that has only the X11 client libraries and fonts.
# Needs a display and root (chroot).
#   tests/release/linux_old_system_test.sh DIST_DIR RUN_ROOT
. "$(dirname "$0")/../e2e/lib.sh" "${1:?DIST_DIR}"
DIST=$BUILD
RUN_ROOT=$(cd "${2:?RUN_ROOT}" && pwd)
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
NAME=quarn-oskel-launcher-linux-x86_64
TITLE="Quarn-Oskel PC Launcher"
GLIBC_CEILING=2.31

# The newest glibc symbol version an ELF file needs; empty for one that needs none.
newest_glibc() {
    objdump -T "$1" | grep -o 'GLIBC_[0-9][0-9.]*' | sed 's/^GLIBC_//' | sort -uV | tail -n 1
}
check_ceiling() {  # check_ceiling DIR WHAT
    local f found=0 v
    while IFS= read -r -d '' f; do
        [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = "177ELF" ] || continue
        found=$((found + 1))
        v=$(newest_glibc "$f")
        if [ -n "$v" ] && [ "$(printf '%s\n%s\n' "$v" "$GLIBC_CEILING" | sort -V | tail -n 1)" != "$GLIBC_CEILING" ]; then
            v="$v for $(objdump -T "$f" | grep -F "(GLIBC_$v)" | awk '{print $NF}' | sort -u | head -n 5 | tr '\n' ' ')"
        else
            v=ok
        fi
        check "$2 ${f#"$1"/} needs glibc $GLIBC_CEILING at most" ok "$v"
    done < <(find "$1" -type f -print0 | sort -z)
    check "$2 ELF files: the launcher, the reader and the game at least" yes "$([ "$found" -ge 3 ] && echo yes || echo no)"
}
check_ceiling "$DIST/$NAME" "the folder's"

# What the single file carries, read out of it as its own start does.
S="$WORK/single-parts"
mkdir -p "$S/launcher-files/payload"
eval "$(grep -a -m 4 -E '^(launcher|payload)_(offset|size)=[0-9]+ *$' "$DIST/$NAME.run")"
part() {  # part OFFSET SIZE; tail ends on a broken pipe once head has all it wants
    (set +o pipefail; tail -c +$(($1 + 1)) "$DIST/$NAME.run" | head -c "$2")
}
part "$launcher_offset" "$launcher_size" | tar -xzf - -C "$S"
part "$payload_offset" "$payload_size" | tar -xzf - -C "$S/launcher-files/payload"
check_ceiling "$S" "the single file's"

# The old system: the root read-only, our own /tmp and home, the host's X server.
W="$WORK/w"
mkdir -p "$W/home" "$WORK/t/.X11-unix"
[ -z "${XAUTHORITY:-}" ] || cp "$XAUTHORITY" "$W/xauth"
display_socket=/tmp/.X11-unix
in_old() {  # in_old COMMAND...: runs it in the old root, from /work
    exec unshare --mount --propagation private bash "$ROOT/scripts/linux/in-root" "$RUN_ROOT" \
        --read-only --bind "$WORK/t:/tmp" --bind "$display_socket:/tmp/.X11-unix" --bind "$W:/work" \
        --env "DISPLAY=$DISPLAY" --env XAUTHORITY=/work/xauth --env HOME=/work/home \
        --env ROZOZAZORO_REPORT=/work/report.txt -- "$@"
}
check "the old root has no Tcl/Tk and no compiler" "none" \
    "$(cd "$RUN_ROOT" && ls -d usr/lib/x86_64-linux-gnu/libtcl* usr/lib/x86_64-linux-gnu/libtk* usr/bin/gcc* usr/bin/cc 2>/dev/null || echo none)"
check "  and glibc 2.31" "2.31" "$(in_old /usr/bin/ldd --version 2>&1 | head -n 1 | grep -o '[0-9.]*$')"

close_and_wait() {  # close_and_wait WINDOW PID; sets $closed to the exit status
    xdotool windowclose "$1" 2>/dev/null || true
    closed=0
    local deadline=$((SECONDS + 10))
    while kill -0 "$2" 2>/dev/null && [ $SECONDS -lt $deadline ]; do sleep 0.1; done
    if kill -0 "$2" 2>/dev/null; then
        kill -9 "$2"
        closed=hung
    fi
    wait "$2" || closed=$?
}
start_old() {  # start_old LOG COMMAND...; sets $pid
    local log=$1
    shift
    (in_old "$@") >"$log" 2>&1 &
    pid=$!
    PIDS+=($pid)
}

cp -a "$DIST/$NAME" "$W/folder"
start_old "$WORK/folder.txt" /work/folder/quarn-oskel-launcher
if win=$(wait_window "$TITLE" 30); then
    check "the folder release opens on Debian 11" yes yes
    check "  and shows its header" "#ffcf55" "$(pixel "$win" 10 0)"
    close_and_wait "$win" "$pid"
    check "  and ends cleanly" 0 "$closed"
else
    check "the folder release opens on Debian 11" yes "no: $(cat "$WORK/folder.txt")"
fi

G="$W/Games"
mkdir -p "$G"
cp "$DIST/$NAME.run" "$G/Launcher.run"
start_old "$WORK/single.txt" /work/Games/Launcher.run
if win=$(wait_window "$TITLE" 60); then
    check "the single file opens on Debian 11" yes yes
    close_and_wait "$win" "$pid"
    check "  and ends cleanly" 0 "$closed"
else
    check "the single file opens on Debian 11" yes "no: $(cat "$WORK/single.txt")"
fi
check "  having installed the game" "$(cat "$DIST/$NAME/launcher-files/payload/payload_version.txt")" \
    "$(cat "$G/RozozAzoro-Data/game/payload_version.txt" 2>/dev/null)"

make_ready_data "$G"
write_config "$G" "" true
start_old "$WORK/autoplay.txt" /work/Games/Launcher.run
wait_file "$W/report.txt" 60 || true
status=0
wait "$pid" || status=$?
check "auto-play from the single file starts the game on Debian 11" /work/Games/RozozAzoro-Data/game/rozozazoro \
    "$(report_value "$W/report.txt" 'argv\[0\]' 2>/dev/null || cat "$WORK/autoplay.txt")"
check "  and ends with the game's status" 0 "$status"
check "  leaving no unpack folder behind" "" "$(ls "$WORK/t")"
finish
