#!/usr/bin/env bash
# Extraction on file systems that share extents (XFS with reflink, btrfs), as many desktops have:
# the bytes must equal those of the copying path and the storage must really be shared.
# Needs root to mount loop images; exits 77 (skipped) when it cannot make them.
# Usage: clone_test.sh STFS_EXTRACT MAKE_SAMPLE_PACKAGE
set -u
tool=$1
make_sample=$2
work=$(mktemp -d)
mount_point=$work/mnt
cleanup() {
    mountpoint -q "$mount_point" 2>/dev/null && umount "$mount_point"
    rm -rf "$work"
}
trap cleanup EXIT
# shellcheck source-path=SCRIPTDIR source=../support/required_files.sh
. "$(dirname "${BASH_SOURCE[0]}")/../support/required_files.sh"
# The launcher's second copies, cloned from the first where storage is shared.
copies=$(second_copies)
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
skip() {
    echo "SKIP: $*"
    exit 77
}

[ "$(id -u)" -eq 0 ] || skip "needs root to mount loop images"
command -v filefrag >/dev/null || skip "filefrag is missing (e2fsprogs)"

# Files larger than one hash group, so that a file's bytes lie in several runs between tables.
for layout in live console; do
    flags=()
    [ "$layout" = console ] && flags=(--console)
    "$make_sample" "$work/$layout.bin" --size-mb 6 --files 4 "${flags[@]}" >/dev/null ||
        fail "$layout: make-sample-package failed"
    # The reference: extracted where nothing is shared, so every byte is copied.
    "$tool" --copies "$copies" "$work/$layout.bin" "$work/$layout-copied" >/dev/null ||
        fail "$layout: copying extraction"
done

mkdir -p "$mount_point"
tried=0
for fs in xfs btrfs; do
    case $fs in
        xfs) mkfs=(mkfs.xfs -q -m reflink=1) ;;
        btrfs) mkfs=(mkfs.btrfs -q) ;;
    esac
    command -v "${mkfs[0]}" >/dev/null || { echo "no ${mkfs[0]}: $fs skipped"; continue; }
    image=$work/$fs.img
    truncate -s 320M "$image"
    "${mkfs[@]}" "$image" >/dev/null 2>&1 || { echo "${mkfs[0]} failed: $fs skipped"; continue; }
    mount -o loop "$image" "$mount_point" 2>/dev/null || { echo "cannot mount $fs here: skipped"; continue; }
    tried=$((tried + 1))
    for layout in live console; do
        cp "$work/$layout.bin" "$mount_point/"
        out=$mount_point/$layout-out
        "$tool" --copies "$copies" "$mount_point/$layout.bin" "$out" >/dev/null ||
            fail "$fs $layout: extraction failed"
        diff -r "$work/$layout-copied" "$out" >/dev/null ||
            fail "$fs $layout: bytes differ from the copying extraction"
        # Every file of a whole block or more, and every RAWFiles copy, shares the package's
        # storage.
        while IFS= read -r -d '' file; do
            [ "$(stat -c %s "$file")" -ge 4096 ] || continue
            filefrag -s -v "$file" | grep -q shared ||
                fail "$fs $layout: ${file#"$out"/} shares no storage"
        done < <(find "$out" -type f -print0)
    done
    # Rewritten while it is extracted: bytes of the largest file flip and flip back all the
    # time. Every trial must end in a refusal or in an output equal to the package.
    pkg=$mount_point/live.bin
    start=$("$tool" --list "$pkg" | awk -F'\t' '$1 == "assets.pix.cmp" {print $2}')
    offsets=()
    for k in 3 200 400 600 800; do
        n=$((start + k))
        hash_blocks=$((n / 170 + 1))
        [ "$n" -ge 170 ] && hash_blocks=$((hash_blocks + n / 28900 + 1))
        offset=$((0xA000 + (n + hash_blocks) * 4096 + 100))
        byte=$(od -An -tu1 -j "$offset" -N1 "$pkg" | tr -d ' ')
        printf "$(printf '\\%03o' "$byte")" >"$work/orig-$offset"
        printf "$(printf '\\%03o' $(((byte ^ 0x55) & 255)))" >"$work/flip-$offset"
        offsets+=("$offset")
    done
    (
        while :; do
            for kind in flip orig; do
                for offset in "${offsets[@]}"; do
                    dd if="$work/$kind-$offset" of="$pkg" bs=1 seek="$offset" conv=notrunc \
                        status=none
                done
            done
        done
    ) &
    rewriter=$!
    refused=0 accepted=0
    for trial in $(seq 20); do
        out=$mount_point/rewritten-$trial
        if "$tool" --copies "$copies" "$pkg" "$out" >/dev/null 2>"$work/stderr"; then
            accepted=$((accepted + 1))
            diff -r "$work/live-copied" "$out" >/dev/null ||
                fail "$fs trial $trial: accepted bytes that differ from the package"
        else
            refused=$((refused + 1))
            grep -q '^stfs-extract: This package is damaged: ' "$work/stderr" ||
                fail "$fs trial $trial: refused with [$(cat "$work/stderr")]"
        fi
        rm -rf "$out"
    done
    kill "$rewriter"
    wait "$rewriter" 2>/dev/null
    echo "$fs, package rewritten meanwhile: $accepted whole, $refused refused"
    umount "$mount_point"
done
[ "$tried" -gt 0 ] || skip "no file system with shared extents could be made here"
[ "$failures" -eq 0 ] || { echo "$failures failure(s)" >&2; exit 1; }
echo "clone path: bytes and shared storage hold on $tried file system(s)"
