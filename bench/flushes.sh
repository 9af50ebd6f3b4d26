#!/usr/bin/env bash
# The folder flushes that a power cut needs, each in its place (a settings save, a provisioning
# start, the swap that ends an extraction), with and without them. BUILD_DIR (default build-bench),
# BENCH_RUNS (20). Leave TMPDIR on a disk: tmpfs flushes nothing.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD_DIR:-$top/build-bench}

cmake -S "$top" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target flush_bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/flush-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
echo "file system: $(df --output=fstype "$work" | tail -1) ($work)"
"$build/flush_bench" --runs "${BENCH_RUNS:-20}" --work "$work/run"
