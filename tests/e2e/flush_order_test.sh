#!/usr/bin/env bash
# What survives a power cut depends on the order of the launcher's renames and flushes: a
# provisioning start, a settings save and an extraction over ready data, traced with strace.
. "$(dirname "$0")/lib.sh"

L="$WORK/launcher"
make_launcher_dir "$L" quarn-oskel-launcher-sample
mkdir -p "$L/payload"
cp "$BUILD/rozozazoro" "$L/payload/"
echo "stand-in library" >"$L/payload/libstand.so"
echo "build-1" >"$L/payload/payload_version.txt"
make_ready_data "$L"  # its marker must go, for good, before a game file changes
write_config "$L" "" false
PKG="$WORK/sample.pkg"
digest=$("$BUILD/make-sample-package" "$PKG")
D="$L/RozozAzoro-Data"
GD="$D/game_data"
TRACE="$WORK/trace.txt"

ENTRY="150 150"
EXTRACT="290 202"
strace -f -y -qq -e signal=none -o "$TRACE" \
    -e trace=openat,unlink,unlinkat,rename,renameat,renameat2,fsync,fdatasync \
    "$L/quarn-oskel-launcher" >"$WORK/out.txt" 2>&1 &
pid=$!
PIDS+=($pid)
win=$(wait_window "Quarn-Oskel PC Launcher" 60 $pid) || die "no window of the launcher within 60 s: $(cat "$WORK/out.txt")"
commit_path "$win" $ENTRY "$PKG" "$L" "$PKG"
click_at "$win" $EXTRACT
for _ in $(seq 600); do
    [ "$(sed -n 2p "$GD/.extracted_ok" 2>/dev/null)" = "default.xex sha256: $digest" ] && break
    sleep 0.1
done
check "the job wrote its marker" "default.xex sha256: $digest" "$(sed -n 2p "$GD/.extracted_ok")"
xdotool windowclose "$win" 2>/dev/null || true
for _ in $(seq 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
wait $pid || true

# Line numbers in the trace of the calls that succeeded and match an extended regex.
esc() { sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$1"; }
lines() { grep -n -E "$1" "$TRACE" | grep -E ' = 0$| = [0-9]+<' | cut -d: -f1 || true; }
first() { lines "$1" | awk 'NR == 1'; }
last() { lines "$1" | awk 'END { print }'; }
# Whether a line matching $3 lies strictly between lines $1 and $2.
between() {
    [ -n "$1" ] && [ -n "$2" ] && lines "$3" | awk -v a="$1" -v b="$2" '$1 > a && $1 < b { f = 1 } END { exit !f }' &&
        echo yes || echo no
}
before() { [ -n "$1" ] && [ -n "$2" ] && [ "$1" -lt "$2" ] && echo yes || echo no; }
flush_of() { echo "fsync\\([0-9]+<$(esc "$1")>\\)"; }
rename_to() { echo "rename[a-z0-9]*\\(.*\"$(esc "$1")\"(, [A-Z_]+)?\\)"; }
# The file that the first successful rename onto $1 moved there (whatever its temporary name).
renamed_from() {
    local n
    n=$(first "$(rename_to "$1")")
    [ -n "$n" ] && sed -n "${n}p" "$TRACE" | sed -E 's/^[^"]*"([^"]*)".*/\1/'
}

# Provisioning: each copy is flushed before its rename; the copies' names before the stamp's
# rename, and the stamp's name after it.
G="$D/game"
for name in rozozazoro libstand.so; do
    check "provisioning: $name flushed before its rename" yes \
        "$(before "$(first "$(flush_of "$(renamed_from "$G/$name")")")" "$(first "$(rename_to "$G/$name")")")"
done
copies=$(last "rename[a-z0-9]*\\(.*\"$(esc "$G")/(rozozazoro|libstand\\.so)\"")
stamp=$(first "$(rename_to "$G/payload_version.txt")")
check "provisioning: GAME_DIR flushed between the copies and the stamp" yes \
    "$(between "$copies" "$stamp" "$(flush_of "$G")")"
check "provisioning: GAME_DIR flushed after the stamp" yes \
    "$(between "$stamp" 999999999 "$(flush_of "$G")")"

# The settings: flushed, renamed, and their folder flushed.
config=$(first "$(rename_to "$D/launcher_config.xml")")
check "settings: flushed before the rename" yes \
    "$(before "$(first "$(flush_of "$(renamed_from "$D/launcher_config.xml")")")" "$config")"
check "settings: the data folder flushed after the rename" yes \
    "$(between "$config" 999999999 "$(flush_of "$D")")"

# The job: the old marker goes and game_data is flushed before any game file changes; every file
# and both folders are flushed before the new marker's rename, and game_data after it.
gone=$(first "unlink(at)?\\(.*\"$(esc "$GD/.extracted_ok")\"")
changed=$(grep -n -E "(unlink(at)?|openat)\\(.*\"$(esc "$GD")/[^\"]*\"" "$TRACE" |
    grep -v -E 'extracted_ok|O_RDONLY' | awk -F: 'NR == 1 { print $1 }' || true)
check "job: old marker removed" yes "$([ -n "$gone" ] && echo yes || echo no)"
check "job: game_data flushed after the old marker's removal" yes \
    "$(between "$gone" "$changed" "$(flush_of "$GD")")"
marker=$(first "$(rename_to "$GD/.extracted_ok")")
file_flushes=$(grep -n -E "fsync\\([0-9]+<$(esc "$GD")/(RAWFiles/)?[^/>]+>\\)" "$TRACE" |
    grep -v -E 'extracted_ok|RAWFiles>' | cut -d: -f1 || true)
check "job: every file it wrote flushed" "$(find "$GD" -type f ! -name .extracted_ok | wc -l)" \
    "$(grep -c . <<<"$file_flushes")"
last_file=$(tail -n 1 <<<"$file_flushes")
check "job: RAWFiles flushed after the files, before the marker" yes \
    "$(between "$last_file" "$marker" "$(flush_of "$GD/RAWFiles")")"
check "job: game_data flushed after the files, before the marker" yes \
    "$(between "$last_file" "$marker" "$(flush_of "$GD")")"
check "job: the marker flushed before its rename" yes \
    "$(before "$(first "$(flush_of "$(renamed_from "$GD/.extracted_ok")")")" "$marker")"
check "job: game_data flushed after the marker's rename" yes \
    "$(between "$marker" 999999999 "$(flush_of "$GD")")"
finish
