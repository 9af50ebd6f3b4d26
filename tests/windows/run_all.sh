#!/usr/bin/env bash
# Runs the Windows tests and the release check under one display and one wine session: wine's
# desktop belongs to the display it started on.
#   tests/windows/run_all.sh BUILD_DIR DIST_DIR      (under xvfb-run)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../../scripts/windows/wine-env"
wine_session_start
rc=0
ctest --test-dir "$1" --output-on-failure || rc=1
bash "$here/release_test.sh" "$2" || rc=1
wine_session_end
exit $rc
