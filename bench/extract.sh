#!/usr/bin/env bash
# Extraction benchmark: builds a realistic 200 MB package (default.xex, the nine required files,
# 25 more, one over 50 MB) and prints, on the current file system (there also for 10,000 small
# files) and then on an XFS image with reflink and a btrfs image (loop devices, when run as root),
# the floors, `cp -r` of the output, extract_all and their ratios (each until its output is on
# disk), the cost of the per-file flushes, and the peak memory.
#   bench/extract.sh            BUILD_DIR (default build-bench, Release), BENCH_MB (200), BENCH_RUNS (5)
#                               TMPDIR picks the current file system; BENCH_XFS=0 skips the images
#                               (BENCH_IMAGES: which, "xfs btrfs");
#                               BENCH_SMALL_FILES (10000) for the package of many small files, 0 skips it
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-bench}

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target stfs_extract_bench make-sample-package >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/stfs-bench.XXXXXX")
image="" mount_point="" loop=""
cleanup() {
    if [ -n "$mount_point" ]; then umount "$mount_point" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
"$build/make-sample-package" "$work/package.bin" --size-mb "${BENCH_MB:-200}" --files 25 >/dev/null

echo "== current file system"
"$build/stfs_extract_bench" "$work/package.bin" --runs "${BENCH_RUNS:-5}" --work "$work/run"

if [ "${BENCH_SMALL_FILES:-10000}" != 0 ]; then
    echo
    echo "== current file system, ${BENCH_SMALL_FILES:-10000} small files more"
    "$build/make-sample-package" "$work/small.bin" --size-mb 100 \
        --files "${BENCH_SMALL_FILES:-10000}" >/dev/null
    "$build/stfs_extract_bench" "$work/small.bin" --runs "${BENCH_RUNS:-5}" --work "$work/run"
    rm -f "$work/small.bin"
fi

for fs in ${BENCH_IMAGES:-xfs btrfs}; do
    echo
    echo "== $fs image (shared extents)"
    case $fs in
        xfs) mkfs=(mkfs.xfs -q -m reflink=1) ;;
        btrfs) mkfs=(mkfs.btrfs -q) ;;
        *) echo "skipped: unknown image $fs"; continue ;;
    esac
    why=""
    if [ "${BENCH_XFS:-1}" = 0 ]; then
        why="BENCH_XFS=0"
    elif [ "$(id -u)" -ne 0 ]; then
        why="needs root to mount a loop image"
    elif ! command -v "${mkfs[0]}" >/dev/null; then
        why="${mkfs[0]} is missing (apt-get install xfsprogs btrfs-progs)"
    fi
    if [ -z "$why" ]; then
        image=$work/$fs.img
        mount_point=$work/$fs
        # Room for the package and one run's outputs.
        truncate -s $(( (${BENCH_MB:-200} * 6 + 512) ))M "$image"
        mkdir -p "$mount_point"
        if ! "${mkfs[@]}" "$image" >/dev/null 2>"$work/mkfs.log"; then
            why="${mkfs[0]} failed: $(head -1 "$work/mkfs.log")"
        elif ! mount -o loop "$image" "$mount_point" 2>"$work/mount.log"; then
            why="cannot mount a loop image here: $(head -1 "$work/mount.log")"
            mount_point=""
        fi
    fi
    if [ -n "$why" ]; then
        echo "skipped: $why"
        continue
    fi
    cp "$work/package.bin" "$mount_point/package.bin"
    "$build/stfs_extract_bench" "$mount_point/package.bin" \
        --runs "${BENCH_RUNS:-5}" --work "$mount_point/run"
    umount "$mount_point"
    mount_point=""
    rm -f "$image"
done
