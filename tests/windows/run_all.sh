#!/usr/bin/env bash
# Runs the Windows tests and the release check under one display and one wine session: wine's
# desktop belongs to the display it started on. Then the window at 144 dpi, on a display and in
# a wine of its own.
#   tests/windows/run_all.sh BUILD_DIR DIST_DIR      (under xvfb-run)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/windows/wine-env"
# A read-only mount for the folder checks, where this machine lets us make one (as root).
ro=$(mktemp -d "${TMPDIR:-/tmp}/quarn-ro.XXXXXX")
if timeout 30 mount -t tmpfs -o ro,size=64k tmpfs "$ro" 2>/dev/null; then
    export QUARN_READ_ONLY_FOLDER=$ro
    trap 'timeout 30 umount "$ro"; rmdir "$ro"' EXIT
else
    rmdir "$ro"
fi
wine_session_start
rc=0
ctest --test-dir "$1" --output-on-failure || rc=1
bash "$here/release_test.sh" "$2" || rc=1
wine_session_end
# A screen with room for the window at 144 dpi, and a wine of its own.
xvfb-run -a -s "-screen 0 1920x1200x24 -noreset" bash "$here/dpi_test.sh" "$1" || rc=1
exit $rc
