#!/usr/bin/env bash
# The extraction job of the Windows build under wine beside the reader with its flushes, on the
# 200 MB benchmark package in a folder on disk. Needs the cross build (scripts/release-windows
# with WINDOWS_TESTS=1) and a Linux build for make-sample-package.
#   bench/windows_job.sh      WINDOWS_BUILD_DIR (default build-windows), BUILD_DIR (build),
#                             BENCH_MB (200), BENCH_RUNS (7)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
win=${WINDOWS_BUILD_DIR:-$top/build-windows}
build=${BUILD_DIR:-$top/build}
. "$top/scripts/windows/wine-env"
wine_prepare

cmake --build "$win" --target windows_job_bench >/dev/null
cmake --build "$build" --target make-sample-package >/dev/null
work=$(mktemp -d "$win/job-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
digest=$("$build/make-sample-package" "$work/package.bin" --size-mb "${BENCH_MB:-200}" --files 25)
echo "cores $(nproc), load before: $(cut -d' ' -f1-3 /proc/loadavg)"
timeout 600 "$WINE" "$win/windows_job_bench.exe" "Z:$work/package.bin" "$digest" "Z:$work/run" \
    --runs "${BENCH_RUNS:-7}"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
