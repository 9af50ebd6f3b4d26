#!/usr/bin/env bash
# stfs-extract as a player or a script uses it: list, extract, progress, failures, usage.
# Usage: stfs_extract_tool_test.sh STFS_EXTRACT MAKE_SAMPLE_PACKAGE
set -u
tool=$1
make_sample=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
expect_eq() {  # expected actual what
    [ "$1" = "$2" ] || fail "$3: expected [$1], got [$2]"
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
    "$tool" --progress "$pkg" "$out" >"$work/names" 2>"$work/progress"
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

# Usage errors.
for args in "" "--list" "--list a b" "a" "a b c" "--bogus a b" "--list --progress a"; do
    # shellcheck disable=SC2086
    "$tool" $args >/dev/null 2>"$work/stderr"
    expect_eq 2 $? "usage [$args]: exit status"
    grep -q '^usage: stfs-extract' "$work/stderr" || fail "usage [$args]: no usage line"
done
"$tool" --help | grep -q '^usage: stfs-extract' || fail "--help: no usage line"

# The package builder explains itself too.
help=$("$make_sample" --help)
expect_eq 0 $? "make-sample-package --help: exit status"
for option in --size-mb --files --console --planted-marker --help; do
    grep -q -- "^  .*$option" <<<"$help" || fail "make-sample-package --help: $option not explained"
done
"$make_sample" --bogus >/dev/null 2>&1
expect_eq 2 $? "make-sample-package --bogus: exit status"

[ "$failures" -eq 0 ] && echo "stfs-extract tool: all checks passed"
exit $((failures > 0))
