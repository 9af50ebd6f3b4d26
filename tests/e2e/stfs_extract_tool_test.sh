#!/usr/bin/env bash
# stfs-extract as a player or a script uses it: list, extract, check, progress, failures, usage.
# Usage: stfs_extract_tool_test.sh STFS_EXTRACT MAKE_SAMPLE_PACKAGE
set -u
tool=$1
make_sample=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# shellcheck source-path=SCRIPTDIR source=../support/required_files.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/required_files.sh"
# The launcher's second copies, as the tool is told them.
copies=$(second_copies)
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
expect_eq() {  # expected actual what
    [ "$1" = "$2" ] || fail "$3: expected [$1], got [$2]"
}
# The reader's sentence for damage to WHAT in the package at PATH, in one place here.
damaged_text() {  # damaged_text WHAT PATH
    echo "This package is damaged: its own checksums reject $1. Copy the package from the console again, then extract it once more: $2"
}

for layout in live console; do
    pkg="$work/$layout package.bin"
    flags=()
    [ "$layout" = console ] && flags=(--console)
    digest=$("$make_sample" "$pkg" "${flags[@]}") || fail "$layout: make-sample-package failed"

    listing=$("$tool" --list "$pkg")
    expect_eq 0 $? "$layout: --list exit status"
    expect_eq 15 "$(printf '%s\n' "$listing" | wc -l)" "$layout: listed entries"
    first=$(printf '%s\n' "$listing" | head -n 1)
    expect_eq default.xex "$(cut -f1 <<<"$first")" "$layout: first listed name"
    expect_eq 1048576 "$(cut -f3 <<<"$first")" "$layout: default.xex size"
    expect_eq 4 "$(awk -F'\t' '{print NF}' <<<"$first")" "$layout: fields per line"
    printf '%s\n' "$listing" | grep -q $'^media\t[0-9]*\t0\t-1$' || fail "$layout: folder placeholder listed"

    out="$work/$layout out/game_data"
    "$tool" --progress --copies "$copies" "$pkg" "$out" >"$work/names" 2>"$work/progress"
    expect_eq 0 $? "$layout: extract exit status"
    expect_eq 14 "$(wc -l <"$work/names")" "$layout: names printed"
    expect_eq default.xex "$(head -n 1 "$work/names")" "$layout: first name printed"
    grep -qx media "$work/names" && fail "$layout: size-0 entry extracted"
    expect_eq "0/14 default.xex" "$(head -n 1 "$work/progress")" "$layout: first progress line"
    expect_eq "14/14 done" "$(tail -n 1 "$work/progress")" "$layout: last progress line"
    expect_eq 15 "$(wc -l <"$work/progress")" "$layout: progress lines"
    expect_eq "$digest" "$(sha256sum "$out/default.xex" | cut -d' ' -f1)" "$layout: default.xex digest"
    expect_eq 9 "$(ls "$out/RAWFiles" | wc -l)" "$layout: RAWFiles copies"
    cmp -s "$out/assets.cmp" "$out/RAWFiles/assets.cmp" || fail "$layout: RAWFiles copy differs"
done

# --check: every file, fine or not, and the exit status says whether all are.
pkg="$work/live package.bin"
checked=$("$tool" --check "$pkg" 2>"$work/stderr")
expect_eq 0 $? "check: exit status"
expect_eq 14 "$(grep -c $'\tfine$' <<<"$checked")" "check: files fine"
expect_eq "" "$(cat "$work/stderr")" "check: stderr"

# One flipped byte inside assets.cmp (its second block; one-block tables, blocks from 0xA000).
start=$("$tool" --list "$pkg" | awk -F'\t' '$1 == "assets.cmp" {print $2}')
n=$((start + 1))
hash_blocks=$((n / 170 + 1))
[ "$n" -ge 170 ] && hash_blocks=$((hash_blocks + n / 28900 + 1))
offset=$((0xA000 + (n + hash_blocks) * 4096 + 10))
cp "$pkg" "$work/damaged.bin"
byte=$(od -An -tu1 -j "$offset" -N1 "$work/damaged.bin" | tr -d ' ')
printf "$(printf '\\%03o' $(((byte ^ 1) & 255)))" |
    dd of="$work/damaged.bin" bs=1 seek="$offset" conv=notrunc status=none
checked=$("$tool" --check "$work/damaged.bin" 2>"$work/stderr")
expect_eq 1 $? "damaged check: exit status"
expect_eq $'assets.cmp\tdamaged' "$(grep assets.cmp <<<"$checked")" "damaged check: the file"
expect_eq 13 "$(grep -c $'\tfine$' <<<"$checked")" "damaged check: the others"
damage=$(damaged_text "the file “assets.cmp”" "$work/damaged.bin")
expect_eq "stfs-extract: 1 of 14 files failed the check. $damage" "$(cat "$work/stderr")" "damaged check: message"
"$tool" "$work/damaged.bin" "$work/damaged out" >/dev/null 2>"$work/stderr"
expect_eq 1 $? "damaged: exit status"
expect_eq "stfs-extract: $damage" "$(cat "$work/stderr")" "damaged: message"
[ -e "$work/damaged out/assets.cmp" ] && fail "damaged: assets.cmp written"

# Cut off inside its last file: refused before anything is written.
cp "$pkg" "$work/cut.bin"
truncate -s $(($(stat -c %s "$pkg") * 97 / 100)) "$work/cut.bin"
checked=$("$tool" --check "$work/cut.bin" 2>/dev/null)
expect_eq 1 $? "cut check: exit status"
expect_eq incomplete "$(tail -n 1 <<<"$checked" | cut -f2)" "cut check: the last file"
expect_eq 0 "$(grep -c $'\tdamaged$' <<<"$checked")" "cut check: none damaged"
"$tool" "$work/cut.bin" "$work/cut out" >/dev/null 2>"$work/stderr"
expect_eq 1 $? "cut: exit status"
grep -q '^stfs-extract: This package is incomplete: it ends inside the file “' "$work/stderr" ||
    fail "cut: message [$(cat "$work/stderr")]"
[ -e "$work/cut out" ] && fail "cut: output folder created"

# Names no folder can hold: refused before anything is written, flat or as a tree, naming them.
for names in ".." "MAINFONT.TTF" "Media"; do
    case $names in
        ..) said="its listing names a file “..”" ;;
        MAINFONT.TTF) said="its listing names the files “mainfont.ttf” and “MAINFONT.TTF”" ;;
        Media) said="its listing names the files “media” and “Media”" ;;  # "media" is a folder
    esac
    "$make_sample" "$work/names.bin" --also "$names" >/dev/null || fail "names: make-sample-package"
    for how in flat tree; do
        flags=(--copies "$copies")
        [ "$how" = tree ] && flags+=(--tree)
        "$tool" "${flags[@]}" "$work/names.bin" "$work/names out" >/dev/null 2>"$work/stderr"
        status=$?
        [ "$names" = Media ] && [ "$how" = flat ] && {
            # Flat, folders are not written, so a file of a folder's name is a file like any other.
            expect_eq 0 $status "names $names, $how: exit status"
            rm -rf "$work/names out"
            continue
        }
        expect_eq 1 $status "names $names, $how: exit status"
        grep -qF "stfs-extract: This package cannot be extracted: $said" "$work/stderr" ||
            fail "names $names, $how: message [$(cat "$work/stderr")]"
        [ -e "$work/names out" ] && fail "names $names, $how: output folder created"
    done
done

# Cut anywhere: never a clean bill of health, whether the cut falls in a table, the listing or
# a file, or leaves a listed file wholly past the end.
size=$(stat -c %s "$pkg")
for percent in 3 10 20 30 40 50 60 70 80 90 95 99; do
    cp "$pkg" "$work/cut.bin"
    truncate -s $((size * percent / 100)) "$work/cut.bin"
    "$tool" --check "$work/cut.bin" >/dev/null 2>"$work/stderr"
    expect_eq 1 $? "cut at $percent %: check exit status"
    grep -q '^stfs-extract: .*This package is incomplete: it ends inside ' "$work/stderr" ||
        fail "cut at $percent %: message [$(cat "$work/stderr")]"
done

# The header's own digest vouches for the descriptor: a listing count changed by one byte
# (0x379 + 3) is refused, where it would drop files without a word.
cp "$pkg" "$work/recounted.bin"
printf '\002' | dd of="$work/recounted.bin" bs=1 seek=$((0x37C)) conv=notrunc status=none
for mode in --check --list; do
    "$tool" "$mode" "$work/recounted.bin" >"$work/stdout" 2>"$work/stderr"
    expect_eq 1 $? "recounted $mode: exit status"
    expect_eq "stfs-extract: $(damaged_text "its header" "$work/recounted.bin")" \
        "$(cat "$work/stderr")" "recounted $mode: message"
    expect_eq "" "$(cat "$work/stdout")" "recounted $mode: stdout"
done

# --tree on a package without folders extracts as flat.
"$tool" --tree "$pkg" "$work/tree" >"$work/names"
expect_eq 0 $? "tree: exit status"
expect_eq 14 "$(wc -l <"$work/names")" "tree: names printed"
# Without --copies the tool knows no game: no second copies, no folder for them.
[ -e "$work/tree/RAWFiles" ] && fail "no copies asked: RAWFiles made"
"$tool" --copies "extra=music.xwb,absent.bin" "$pkg" "$work/own copies" >/dev/null
expect_eq 0 $? "own copies: exit status"
expect_eq music.xwb "$(ls "$work/own copies/extra")" "own copies: what was copied"
cmp -s "$work/own copies/music.xwb" "$work/own copies/extra/music.xwb" ||
    fail "own copies: the copy differs"

# Not a package: the message names the magic and the path, and nothing is created.
printf 'PK\003\004rest of a zip' >"$work/game.zip"
"$tool" "$work/game.zip" "$work/never" >"$work/stdout" 2>"$work/stderr"
expect_eq 1 $? "zip: exit status"
expect_eq "stfs-extract: not an STFS package (magic=b'PK\\x03\\x04'): $work/game.zip" "$(cat "$work/stderr")" "zip: message"
[ -e "$work/never" ] && fail "zip: output folder created"
expect_eq "" "$(cat "$work/stdout")" "zip: stdout"

"$tool" --list "$work/missing.pkg" 2>"$work/stderr"
expect_eq 1 $? "missing: exit status"
expect_eq "stfs-extract: No such file or directory: $work/missing.pkg" "$(cat "$work/stderr")" "missing: message"

# A failure while writing: one line, exit 1.
touch "$work/blocker"
"$tool" "$work/live package.bin" "$work/blocker/game_data" >/dev/null 2>"$work/stderr"
expect_eq 1 $? "blocked: exit status"
expect_eq "stfs-extract: Not a directory: $work/blocker/game_data" "$(cat "$work/stderr")" "blocked: message"

# Console storage: a stick as the console writes it, with the game in two profiles and saves.
plain="$work/plain.bin"
"$make_sample" "$plain" >/dev/null || fail "stick: plain sample"
"$tool" "$plain" "$work/plain out" >/dev/null || fail "stick: plain extraction"
stick="$work/my stick"
"$make_sample" "$stick" --stick --profiles 2 --beside 1 >/dev/null || fail "stick: make-sample-package"
game="Content/E000000000000001/584109C2/000D0000/5A8B1C2D3E4F"
found=$("$tool" --find "$stick")
expect_eq 0 $? "stick: --find exit status"
expect_eq 3 "$(printf '%s\n' "$found" | wc -l)" "stick: packages found"
expect_eq "$(printf '%s\t000D0000\t584109C2\t%s\tSample Arcade Game' "$game" "$(stat -c %s "$plain")")" \
    "$(grep -F "$game" <<<"$found")" "stick: --find line of the game"
grep -q $'^Content/E000000000000001/4D5307E6/00000001/SAVE00000000\t00000001\t4D5307E6\t[0-9]*\tSaved game 1$' \
    <<<"$found" || fail "stick: --find line of the save: $found"
for way in "$stick" "$stick/Xbox360" "$stick/Xbox360/Data0000" "$stick/Xbox360/Data0001"; do
    expect_eq "$found" "$("$tool" --find "$way")" "stick: --find through $way"
done
"$tool" --check "$stick" >/dev/null 2>"$work/stderr"
expect_eq 1 $? "stick: --check without --package: exit status"
grep -q 'holds 3 packages: choose one with --package' "$work/stderr" || fail "stick: several: $(cat "$work/stderr")"
"$tool" --package "$game" --check "$stick/Xbox360" >/dev/null
expect_eq 0 $? "stick: --check --package exit status"
"$tool" --package "$game" "$stick/Xbox360/Data0000" "$work/stick out" >/dev/null
expect_eq 0 $? "stick: extraction exit status"
diff -r "$work/plain out" "$work/stick out" >/dev/null || fail "stick: extracted files differ from the plain package's"
"$tool" --package Content/nothing/here --list "$stick" >/dev/null 2>"$work/stderr"
expect_eq 1 $? "stick: unknown --package: exit status"
# Cut short: refused naming the Data file and the package, and nothing is written.
truncate -s 200000 "$stick/Xbox360/Data0002"
"$tool" --package "$game" "$stick" "$work/cut out" >/dev/null 2>"$work/stderr"
expect_eq 1 $? "stick cut short: exit status"
grep -q "incomplete: its file “Data0002” is missing or cut short, where the package “$game” lies" "$work/stderr" ||
    fail "stick cut short: message: $(cat "$work/stderr")"
[ ! -e "$work/cut out" ] || fail "stick cut short: something was written"

# Usage errors.
for args in "" "--list" "--list a b" "a" "a b c" "--bogus a b" "--list --progress a" \
    "--check" "--check a b" "--check --list a" "--check --tree a" "--list --tree a" \
    "--copies a b" "--copies =x a b" "--copies f= a b" "--copies f=x,,y a b" "--copies" \
    "--list --copies f=x a" "--copies f=x --copies g=y a b" "--find" "--find a b" \
    "--find --list a" "--find --package x a" "--package" "--package x --package y a b"; do
    # shellcheck disable=SC2086
    "$tool" $args >/dev/null 2>"$work/stderr"
    expect_eq 2 $? "usage [$args]: exit status"
    grep -q '^usage: stfs-extract' "$work/stderr" || fail "usage [$args]: no usage line"
done
"$tool" --help | grep -q '^usage: stfs-extract' || fail "--help: no usage line"

# The package builder explains itself too.
help=$("$make_sample" --help)
expect_eq 0 $? "make-sample-package --help: exit status"
for option in --size-mb --files --console --planted-marker --also --stick --drive --profiles --beside --help; do
    grep -q -- "^  .*$option" <<<"$help" || fail "make-sample-package --help: $option not explained"
done
"$make_sample" --bogus >/dev/null 2>&1
expect_eq 2 $? "make-sample-package --bogus: exit status"

[ "$failures" -eq 0 ] && echo "stfs-extract tool: all checks passed"
exit $((failures > 0))
