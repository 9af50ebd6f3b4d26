#!/usr/bin/env bash
# Extraction benchmark: builds a realistic 200 MB package (default.xex, the nine required files,
# 25 more, one over 50 MB) and prints extract_all's time beside the floor, their ratio, and peak
# memory beside package size plus largest file.
#   bench/extract.sh            BUILD_DIR (default build-bench, Release), BENCH_MB (200), BENCH_RUNS (5)
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-bench}

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target stfs_extract_bench make-sample-package >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/stfs-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
"$build/make-sample-package" "$work/package.bin" --size-mb "${BENCH_MB:-200}" --files 25 >/dev/null
"$build/stfs_extract_bench" "$work/package.bin" --runs "${BENCH_RUNS:-5}" --work "$work"
