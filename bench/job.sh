#!/usr/bin/env bash
# The extraction job on the 200 MB benchmark package: its time from click to final refresh beside
# extract_all plus the digest, and the digest's speed beside sha256sum. Needs a display
# (xvfb-run -a bench/job.sh). BUILD_DIR (default build-bench), BENCH_MB (200), BENCH_RUNS (5).
# It prints the cost of the flushes too: leave TMPDIR on a disk (tmpfs flushes nothing).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-bench}

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target job_bench make-sample-package >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/job-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
digest=$("$build/make-sample-package" "$work/package.bin" --size-mb "${BENCH_MB:-200}" --files 25)
echo "file system: $(df --output=fstype "$work" | tail -1) ($work)"
"$build/job_bench" "$work/package.bin" "$digest" --runs "${BENCH_RUNS:-5}" --work "$work/run"
