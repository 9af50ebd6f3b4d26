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
make_ready_data "$L"  # it stays untouched until the new tree takes its place
write_config "$L" "" false
PKG="$WORK/sample.pkg"
digest=$("$BUILD/make-sample-package" "$PKG")
D="$L/RozozAzoro-Data"
GD="$D/game_data"
TRACE="$WORK/trace.txt"

ENTRY="150 150"
EXTRACT="290 202"
strace -f -y -qq -e signal=none -o "$TRACE" \
    -e trace=openat,unlink,unlinkat,rmdir,rename,renameat,renameat2,fsync,fdatasync \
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
# The job ends once the earlier tree is gone and the data folder flushed after that. The folder
# itself goes by rmdir or unlinkat, as the C library likes.
gone_dir='(rmdir\(".*game_data\.new"\)|unlinkat\(.*game_data\.new>?", AT_REMOVEDIR\)) = 0'
deadline=$((SECONDS + 30))
until [ ! -e "$D/.game_data.new" ] &&
    [ -n "$(awk -v gone="$gone_dir" '$0 ~ gone { f = 1 } f && /fsync\([0-9]+<[^>]*RozozAzoro-Data>\)/ { print; exit }' "$TRACE")" ]; do
    [ $SECONDS -lt $deadline ] ||
        die "the job did not remove the earlier tree and flush the data folder within 30 s"
    sleep 0.1
done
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

# The job: the new tree is built in the staging folder, every file and both folders flushed, its
# marker flushed and renamed in, the staging folder flushed; only then does it take game_data's
# place in one exchange, and the data folder is flushed after it. Nothing under game_data changes
# before that. The data folder needs no flush between the marker and the exchange: the staging
# folder's name was flushed when it was made, and the exchange is one change, which the flush
# after it puts on disk (the power-cut test finds no state that such a flush would mend).
ST="$D/.game_data.new"
exchange="renameat2\\(.*\"$(esc "$ST")\", .*\"$(esc "$GD")\", RENAME_EXCHANGE\\)"
# The job's own thread alone (the last job, should a click have started two).
tid=$(sed -n "$(last "$exchange")p" "$TRACE" | awk '{ print $1 }')
grep -E "^${tid:-none} " "$TRACE" >"$WORK/job-trace.txt" || true
TRACE="$WORK/job-trace.txt"
swap=$(first "$exchange")
check "job: the new tree exchanged with game_data" yes "$([ -n "$swap" ] && echo yes || echo no)"
touched=$(grep -n -E "(unlink(at)?|rename[a-z0-9]*|openat)\\(.*\"$(esc "$GD")/[^\"]*\"" "$TRACE" |
    grep -v -E 'O_RDONLY' | awk -F: 'NR == 1 { print $1 }' || true)
check "job: nothing under game_data changed before the exchange" yes \
    "$([ -z "$touched" ] || [ "$touched" -gt "$swap" ] && echo yes || echo no)"
marker=$(first "$(rename_to "$ST/.extracted_ok")")
file_flushes=$(grep -n -E "fsync\\([0-9]+<$(esc "$ST")/(RAWFiles/)?[^/>]+>\\)" "$TRACE" |
    grep -v -E 'extracted_ok|RAWFiles>' | cut -d: -f1 || true)
check "job: every file it wrote flushed" "$(find "$GD" -type f ! -name .extracted_ok | wc -l)" \
    "$(grep -c . <<<"$file_flushes")"
last_file=$(tail -n 1 <<<"$file_flushes")
check "job: RAWFiles flushed after the files, before the marker" yes \
    "$(between "$last_file" "$marker" "$(flush_of "$ST/RAWFiles")")"
check "job: the staging folder flushed after the files, before the marker" yes \
    "$(between "$last_file" "$marker" "$(flush_of "$ST")")"
check "job: the marker flushed before its rename" yes \
    "$(before "$(first "$(flush_of "$(renamed_from "$ST/.extracted_ok")")")" "$marker")"
check "job: the staging folder flushed between the marker's rename and the exchange" yes \
    "$(between "$marker" "$swap" "$(flush_of "$ST")")"
check "job: the data folder flushed after the exchange" yes \
    "$(between "$swap" 999999999 "$(flush_of "$D")")"
check "job: the earlier tree gone" no "$([ -e "$ST" ] && echo yes || echo no)"
finish
