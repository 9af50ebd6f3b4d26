#!/usr/bin/env bash
# The release scripts' check of the tree they build: a clean commit is named, uncommitted changes
# (an edit, a new file) are refused, or marked when asked.
set -u
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/../support/checks.sh"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
. "$HERE/../../scripts/lib/common.sh"
ROOT=$WORK/tree
mkdir -p "$ROOT"
git -C "$ROOT" init -q
git -C "$ROOT" -c user.name=t -c user.email=t@t commit -q --allow-empty -m first
echo a >"$ROOT/a.txt"
git -C "$ROOT" add a.txt
git -C "$ROOT" -c user.name=t -c user.email=t@t commit -q -m second
commit=$(git -C "$ROOT" rev-parse HEAD)

check "a clean tree: its commit" "source: commit $commit" "$(release_source 2>/dev/null)"
echo edited >"$ROOT/a.txt"
check "an edit: refused" 1 "$(release_source >/dev/null 2>&1; echo $?)"
check "  saying what" yes "$(release_source 2>&1 >/dev/null | grep -q 'a.txt' && echo yes || echo no)"
check "  or marked when asked" "source: commit $commit with uncommitted changes:| M a.txt" \
    "$(RELEASE_UNCOMMITTED=mark release_source 2>/dev/null | tr '\n' '|' | sed 's/|$//')"
git -C "$ROOT" checkout -q a.txt
echo new >"$ROOT/b.txt"
check "a new file: refused" 1 "$(release_source >/dev/null 2>&1; echo $?)"
rm -rf "$ROOT/.git"
check "no checkout: said so" "source: not a git checkout" "$(release_source 2>/dev/null)"
finish
