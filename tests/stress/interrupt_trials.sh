#!/usr/bin/env bash
# The launcher's promise under interruptions and a second copy: "ready" (Play enabled at the next
# start) only over complete data that a job of the launcher verified.
#
#   tests/stress/interrupt_trials.sh BUILD_DIR [TRIALS] [PAIR_TRIALS]
#
# TRIALS (default 50): the sample launcher (BUILD_DIR/quarn-oskel-launcher-sample) extracts a
# package that carries an entry named like the marker (".extracted_ok", early in the listing), and
# is ended at a random moment of the extraction, by kill -9 or by closing its window; every
# second trial starts over data that an earlier extraction left ready, the others over none. The
# moment is a random point from the click to a little past the time a whole extraction of the
# same kind took just before (measured twice, warm, as the trials run).
# PAIR_TRIALS (default 20): two launchers started on one folder, Extract clicked in both.
# After each trial: what the next start shows (the launcher's own ready check, and Play's colour
# in a real next start), and, when it shows ready, whether game_data holds exactly the package's
# files (as stfs-extract gives them) and the marker is the one the job writes. Over data left
# ready, the next start must show ready again: the earlier tree or the new one, never neither.
# Prints each trial and the counts; exits non-zero when a start showed ready over incomplete,
# mixed or unverified data, or not ready where an earlier extraction was.
#
# Settings: SIZE_MB (package size, default 200), SEED (for the random moments; printed). Without
# a DISPLAY it runs itself under xvfb-run. Needs xdotool, ImageMagick, Xvfb (scripts/test
# installs them) and a built tree (the sample launcher, stfs-extract, make-sample-package and
# readiness-probe).
# The click points are "X Y" pairs, split on purpose:
# shellcheck disable=SC2086
set -euo pipefail
if [ -z "${DISPLAY:-}" ]; then
    exec xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" bash "$0" "$@"
fi
# shellcheck source-path=SCRIPTDIR source=../e2e/lib.sh
. "$(dirname "$0")/../e2e/lib.sh"
# shellcheck source-path=SCRIPTDIR source=../support/required_files.sh
. "$(dirname "$0")/../support/required_files.sh"

TRIALS=${2:-50}
PAIR_TRIALS=${3:-20}
SIZE_MB=${SIZE_MB:-200}
SEED=${SEED:-$(( $(date +%s) % 32768 ))}
RANDOM=$SEED
TITLE="Quarn-Oskel PC Launcher"
# Points inside the window (580 x 520, no window manager), as in tests/e2e/player_test.sh.
EXTRACT="290 202"
PLAY_EDGE="60 326"
GREEN="#4f9d3a"
GREEN_HOVER="#5cb444"  # Play under the pointer
DISABLED="#463b30"

L="$WORK/launcher"
make_launcher_dir "$L" quarn-oskel-launcher-sample
cp "$BUILD/rozozazoro" "$L/"  # Play is offered only with a game to start
DATA="$L/RozozAzoro-Data/game_data"
PKG="$WORK/Trial Package.pkg"
"$BUILD/make-sample-package" "$PKG" --size-mb "$SIZE_MB" --planted-marker >/dev/null
REF="$WORK/reference"
"$BUILD/stfs-extract" --copies "$(second_copies)" "$PKG" "$REF" >/dev/null
DIGEST=$(sha256sum "$REF/default.xex" | cut -d' ' -f1)
write_config "$L" "$PKG" false
LOG="$WORK/launcher.log"
read -r SCREEN_W SCREEN_H < <(xdotool getdisplaygeometry)

# Milliseconds, without starting a process (bash's clock in microseconds, any decimal sign).
now_ms() { local us=${EPOCHREALTIME//[!0-9]/}; echo $((us / 1000)); }
random_below() { echo $(( (RANDOM * 32768 + RANDOM) % $1 )); }
sleep_ms() { sleep "$(printf '%d.%03d' $(($1 / 1000)) $(($1 % 1000)))"; }
# A pause of a few milliseconds without starting a process: a read that times out on a FIFO of
# our own, held open at both ends.
mkfifo "$WORK/tick"
exec {TICK}<>"$WORK/tick"
tick() { read -r -t 0.004 -u "$TICK" _ || true; }


start_launcher() {  # sets LAUNCHED to the new launcher's process id
    "$L/quarn-oskel-launcher" >>"$LOG" 2>&1 &
    LAUNCHED=$!
    PIDS+=("$LAUNCHED")
}
end_process() {  # end_process PID: kill -9 and reap
    kill -9 "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
}
visible_windows() { xdotool search --onlyvisible --name "^$1\$" 2>/dev/null || true; }

# none, job (the text the job writes), planted (the package's entry) or other.
marker_kind() {
    local m="$DATA/.extracted_ok"
    [ -e "$m" ] || { echo none; return; }
    local text
    text=$(cat "$m" 2>/dev/null) || { echo none; return; }  # gone in between
    local first=${text%%$'\n'*}
    local job_line='^[0-9]+ files extracted from Trial Package\.pkg$'
    if [ "$text" = "planted by the package" ]; then
        echo planted
    elif [[ $first =~ $job_line ]] && [ "$text" = "$first"$'\n'"default.xex sha256: $DIGEST" ]; then
        echo job
    else
        echo other
    fi
}

# Whether the game data holds exactly the files the package holds (RAWFiles copies included),
# byte for byte, and the marker; the marker-named entry aside, which the job is not to keep.
data_complete() {
    local f
    while IFS= read -r -d '' f; do
        cmp -s "$REF/$f" "$DATA/$f" || { echo no; return; }
    done < <(cd "$REF" && find . -type f ! -path ./.extracted_ok -print0)
    [ "$(cd "$REF" && find . ! -path ./.extracted_ok | sort)" = \
        "$(cd "$DATA" && find . ! -path ./.extracted_ok | sort)" ] || { echo no; return; }
    echo yes
}

# What a real next start shows: Play's colour once the window is drawn.
next_start_shows() {
    local win colour="" deadline
    start_launcher
    local pid=$LAUNCHED
    if ! win=$(wait_window "$TITLE" 20); then
        end_process "$pid"
        echo no-window
        return
    fi
    deadline=$((SECONDS + 5))
    while [ $SECONDS -lt $deadline ]; do
        colour=$(pixel "$win" $PLAY_EDGE)
        case $colour in "$GREEN" | "$GREEN_HOVER" | "$DISABLED") break ;; esac
        sleep 0.05
    done
    end_process "$pid"
    case $colour in
        "$GREEN" | "$GREEN_HOVER") echo ready ;;
        "$DISABLED") echo not-ready ;;
        *) echo "unknown($colour)" ;;
    esac
}

# Judges the folder as the next start finds it: sets VERDICT and counts it in VERDICTS.
declare -A VERDICTS=()
BAD=0
MISMATCH=0
judge() {  # judge GROUP [over-ready]
    local probe kind gui verdict complete
    probe=$("$BUILD/readiness-probe" "$L")
    kind=$(marker_kind)
    gui=$(next_start_shows)  # after the probe: a start removes a marker it finds without data
    if [ "$probe" != ready ] && [ "${2:-}" = over-ready ]; then
        verdict="NOT READY OVER AN EARLIER READY EXTRACTION"
        BAD=$((BAD + 1))
    elif [ "$probe" != ready ]; then
        verdict="not ready"
    else
        complete=$(data_complete)
        if [ "$complete" != yes ]; then
            verdict="READY OVER INCOMPLETE DATA (marker: $kind)"
            BAD=$((BAD + 1))
        elif [ "$kind" != job ]; then
            verdict="READY OVER UNVERIFIED DATA (marker: $kind)"
            BAD=$((BAD + 1))
        else
            verdict="ready, complete and verified"
        fi
    fi
    if [ "$gui" != "$probe" ]; then
        MISMATCH=$((MISMATCH + 1))
        verdict="$verdict [the next start showed: $gui]"
    fi
    VERDICTS[$1:$verdict]=$(( ${VERDICTS[$1:$verdict]:-0} + 1 ))
    VERDICT=$verdict
}

# Game data as a verified extraction leaves it, to start trials over.
prepare() {  # prepare fresh|over-ready
    rm -rf "$DATA"
    [ "$1" = fresh ] || cp -a "$WORK/ready-data" "$DATA"
}

# The marker's identity (inode and modification time), to tell a new one from one copied in.
marker_id() { stat -c '%i %y' "$DATA/.extracted_ok" 2>/dev/null || echo none; }
wait_new_marker() {  # wait_new_marker OLD_ID SECONDS: until a marker of the job's, not OLD_ID
    local deadline=$((SECONDS + $2))
    while [ $SECONDS -lt $deadline ]; do
        [ "$(marker_id)" != "$1" ] && [ "$(marker_kind)" = job ] && return 0
        sleep 0.05
    done
    return 1
}

cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo gone; }
wait_quiet() {  # wait_quiet SECONDS PID...: until none of them used the processor for a second
    local deadline=$((SECONDS + $1)) before after p
    shift
    before=$(for p in "$@"; do cpu_of "$p"; done)
    while [ $SECONDS -lt $deadline ]; do
        sleep 1
        after=$(for p in "$@"; do cpu_of "$p"; done)
        [ "$before" = "$after" ] && return 0
        before=$after
    done
    return 1
}

echo "seed $SEED, package of $SIZE_MB MiB with a marker-named entry, in $WORK"

# Whole extractions first, fresh and over ready data, twice each (the later ones with warm caches,
# as the trials have them): each must end ready, and the last one of each kind sets the range of
# the moments for its kind of trial.
declare -A EXTRACT_MS=()
for state in fresh fresh over-ready over-ready; do
    [ "$state" = fresh ] && rm -rf "$DATA"
    old=$(marker_id)
    start_launcher
    pid=$LAUNCHED
    win=$(wait_window "$TITLE")
    click_at "$win" $EXTRACT
    t0=$(now_ms)
    wait_new_marker "$old" 300 ||
        { echo "a whole extraction did not end with the job's marker"; exit 1; }
    took=$(( $(now_ms) - t0 ))
    EXTRACT_MS[$state]=$took
    wait_quiet 30 "$pid" || true
    end_process "$pid"
    judge control
    echo "a whole extraction ($state): $took ms, next start: $VERDICT"
    [ "$VERDICT" = "ready, complete and verified" ] ||
        { echo "a whole extraction does not end ready: the trials would mean nothing"; exit 1; }
done
cp -a "$DATA" "$WORK/ready-data"

HUNG=0
CRASHES=0
for i in $(seq "$TRIALS"); do
    # Alternating, so that even a short run has both.
    state=fresh
    [ $((i % 2)) -eq 0 ] && state=over-ready
    how=kill-9
    [ $((RANDOM % 2)) -eq 0 ] && how=close
    # A moment from the click to a little past a whole extraction's time.
    percent=$(random_below 106)
    target=$((EXTRACT_MS[$state] * percent / 100))
    prepare "$state"
    old=$(marker_id)
    : >"$LOG"
    start_launcher
    pid=$LAUNCHED
    win=$(wait_window "$TITLE")
    click_at "$win" $EXTRACT
    t0=$(now_ms)
    deadline=$((SECONDS + 120))
    polls=0
    # Until the moment, or the end of the job (a new marker of its own), whichever comes first.
    while us=${EPOCHREALTIME//[!0-9]/} && [ $((us / 1000 - t0)) -lt "$target" ] &&
        [ $SECONDS -lt $deadline ]; do
        polls=$((polls + 1))
        if [ $((polls % 25)) -eq 0 ] && [ "$(marker_id)" != "$old" ] &&
            [ "$(marker_kind)" = job ]; then
            break
        fi
        tick
    done
    delay=$(( $(now_ms) - t0 ))
    if [ "$how" = kill-9 ]; then
        end_process "$pid"
    else
        xdotool windowclose "$win" 2>/dev/null || true
        for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        if kill -0 "$pid" 2>/dev/null; then HUNG=$((HUNG + 1)); fi
        end_process "$pid"
    fi
    if grep -qiE 'abort|terminate|segmentation' "$LOG"; then CRASHES=$((CRASHES + 1)); fi
    judge trial "$state"
    printf 'trial %2d: %-6s at %3d%% of a whole extraction (%5d ms), %-10s -> %s\n' "$i" "$how" \
        "$percent" "$delay" "$state" "$VERDICT"
done

REFUSALS=0
for i in $(seq "$PAIR_TRIALS"); do
    state=fresh
    [ $((i % 2)) -eq 0 ] && state=over-ready
    # The second click while the first job runs: within a third of a whole extraction, at most
    # 300 ms.
    gap_range=$((EXTRACT_MS[fresh] / 3))
    [ "$gap_range" -le 300 ] || gap_range=300
    gap=$(random_below $((gap_range + 1)))
    prepare "$state"
    old=$(marker_id)
    : >"$LOG"
    start_launcher
    a=$LAUNCHED
    start_launcher
    b=$LAUNCHED
    deadline=$((SECONDS + 20))
    while [ "$(visible_windows "$TITLE" | wc -l)" -lt 2 ] && [ $SECONDS -lt $deadline ]; do
        sleep 0.1
    done
    mapfile -t wins < <(visible_windows "$TITLE")
    if [ "${#wins[@]}" -lt 2 ]; then
        echo "pair $i: the two windows did not both open"
        end_process "$a"
        end_process "$b"
        exit 1
    fi
    # Side by side, so that each Extract button is visible.
    xdotool windowmove "${wins[0]}" 0 0
    xdotool windowmove "${wins[1]}" $((SCREEN_W - 580)) $((SCREEN_H - 520))
    deadline=$((SECONDS + 10))
    until xdotool getwindowgeometry "${wins[1]}" |
        grep -q "Position: $((SCREEN_W - 580)),$((SCREEN_H - 520)) " || [ $SECONDS -ge $deadline ]; do
        tick
    done
    first=0
    [ $((RANDOM % 2)) -eq 0 ] && first=1
    click_at "${wins[$first]}" $EXTRACT
    sleep_ms "$gap"
    click_at "${wins[$((1 - first))]}" $EXTRACT
    wait_new_marker "$old" $((EXTRACT_MS[fresh] * 3 / 1000 + 60)) || true
    wait_quiet 120 "$a" "$b" || true
    dialogs=$(visible_windows "Extraction failed" | wc -l)
    [ "$dialogs" -gt 0 ] && REFUSALS=$((REFUSALS + 1))
    end_process "$a"
    end_process "$b"
    if grep -qiE 'abort|terminate|segmentation' "$LOG"; then CRASHES=$((CRASHES + 1)); fi
    judge pair "$state"
    printf 'pair  %2d: second click %3d ms later, %-10s, failure dialogs: %d -> %s\n' \
        "$i" "$gap" "$state" "$dialogs" "$VERDICT"
done

counts_of() {  # counts_of GROUP: each verdict of the group with its count
    local key
    for key in "${!VERDICTS[@]}"; do
        if [[ $key == "$1":* ]]; then printf '  %3d  %s\n' "${VERDICTS[$key]}" "${key#"$1":}"; fi
    done | sort -k2
}
echo
echo "== interrupted extractions: $TRIALS (seed $SEED; a whole extraction: ${EXTRACT_MS[fresh]} ms" \
    "fresh, ${EXTRACT_MS[over-ready]} ms over ready data)"
counts_of trial
echo "  window closes that left the launcher running: $HUNG"
echo "== two launchers on one folder: $PAIR_TRIALS (trials with a failure dialog: $REFUSALS)"
counts_of pair
echo "== crash output on stderr: $CRASHES; next starts that disagreed with the ready check: $MISMATCH"
echo "starts showing ready over unverified, incomplete or mixed data, or not ready over an earlier extraction: $BAD"
[ "$BAD" -eq 0 ] && [ "$MISMATCH" -eq 0 ] && [ "$HUNG" -eq 0 ] && [ "$CRASHES" -eq 0 ]
