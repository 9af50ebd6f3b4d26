#!/usr/bin/env bash
# The window under wine at 144 dpi (the LogPixels setting, which stands in for the monitor's):
# WindowsScale's test in a prefix of its own, so that no other run sees the setting.
#   tests/windows/dpi_test.sh BUILD_DIR    (under xvfb-run with a screen larger than 870x780)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
. "$here/../../scripts/windows/wine-env"
wine_prepare
work=$(mktemp -d)
trap 'wine_session_end; rm -rf "$work"' EXIT
cp -a "$WINEPREFIX" "$work/prefix"
export WINEPREFIX=$work/prefix
wine_session_start
"$WINE" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 144 /f >/dev/null 2>&1
QUARN_TEST_WINDOW_SIZE=870x780 "$WINE" "$build/windows_tests.exe" --gtest_brief=1 \
    --gtest_filter=WindowsScale.*
