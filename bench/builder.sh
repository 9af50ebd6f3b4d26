#!/usr/bin/env bash
# The package builder's curve: make-sample-package at several sizes (level-2 hash trees from
# 113 MiB on), and once with many files, printing each run's time, peak resident memory and the
# package's size. Prints figures; asserts nothing.
#   bench/builder.sh [BUILD_DIR]      BENCH_SIZES="10 100 1024 4096" (MiB), BENCH_FILES=10000,
#                                     BENCH_RUNS=3 (median), TMPDIR: where packages are written
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$top/build-bench}}
cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null 2>&1
cmake --build "$build" --target make-sample-package >/dev/null
work=$(mktemp -d "${TMPDIR:-/tmp}/builder-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
runs=${BENCH_RUNS:-3}

echo "cores: $(nproc); load at start: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-28s %10s %12s %14s\n' "package" "time (s)" "peak (MiB)" "size (MiB)"
# One line: the median time and peak memory of `runs` runs of make-sample-package with "$@".
measure() {
    local label=$1
    shift
    local times=() peaks=()
    for _ in $(seq "$runs"); do
        /usr/bin/time -f "%e %M" -o "$work/time" "$build/make-sample-package" "$work/p.pkg" "$@" >/dev/null
        read -r t m <"$work/time"
        times+=("$t") peaks+=("$m")
        size=$(stat -c %s "$work/p.pkg")
        rm -f "$work/p.pkg"
    done
    local t m
    t=$(printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    m=$(printf '%s\n' "${peaks[@]}" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
    awk -v l="$label" -v t="$t" -v m="$m" -v s="$size" \
        'BEGIN {printf "%-28s %10s %12.1f %14.1f\n", l, t, m / 1024, s / 1048576}'
}
for mb in ${BENCH_SIZES:-10 100 1024 4096}; do
    measure "--size-mb $mb" --size-mb "$mb"
done
files=${BENCH_FILES:-10000}
measure "--size-mb 100 --files $files" --size-mb 100 --files "$files"
echo "load at end: $(cut -d' ' -f1-3 /proc/loadavg)"
