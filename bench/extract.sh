#!/usr/bin/env bash
# Extraction benchmark: builds a realistic 200 MB package (default.xex, the nine required files,
# 25 more, one over 50 MB) and prints, on the current file system and then on an XFS image with
# reflink (made on a loop device when run as root), the floor, extract_all and their ratio (each
# until its output is on disk), the cost of the per-file flushes, and the peak memory.
#   bench/extract.sh            BUILD_DIR (default build-bench, Release), BENCH_MB (200), BENCH_RUNS (5)
#                               TMPDIR picks the current file system; BENCH_XFS=0 skips the image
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

echo
echo "== XFS image with reflink"
why=""
if [ "${BENCH_XFS:-1}" = 0 ]; then
    why="BENCH_XFS=0"
elif [ "$(id -u)" -ne 0 ]; then
    why="needs root to mount a loop image"
elif ! command -v mkfs.xfs >/dev/null; then
    why="mkfs.xfs is missing (apt-get install xfsprogs)"
fi
if [ -z "$why" ]; then
    image=$work/xfs.img
    mount_point=$work/xfs
    # Room for the package and one run's three outputs.
    truncate -s $(( (${BENCH_MB:-200} * 6 + 512) ))M "$image"
    mkdir -p "$mount_point"
    if ! mkfs.xfs -q -m reflink=1 "$image" 2>"$work/mkfs.log"; then
        why="mkfs.xfs failed: $(head -1 "$work/mkfs.log")"
    elif ! mount -o loop "$image" "$mount_point" 2>"$work/mount.log"; then
        why="cannot mount a loop image here: $(head -1 "$work/mount.log")"
        mount_point=""
    fi
fi
if [ -n "$why" ]; then
    echo "skipped: $why"
    exit 0
fi
cp "$work/package.bin" "$mount_point/package.bin"
"$build/stfs_extract_bench" "$mount_point/package.bin" --runs "${BENCH_RUNS:-5}" \
    --work "$mount_point/run"
