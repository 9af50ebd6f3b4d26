# Checks that tell what they expected, and the end of a test script that counts the failed ones.
# shellcheck shell=bash
FAILURES=0
check() {  # check DESCRIPTION EXPECTED ACTUAL
    if [ "$2" == "$3" ]; then
        echo "ok   $1"
    else
        echo "FAIL $1"
        echo "     expected: $2"
        echo "     actual:   $3"
        FAILURES=$((FAILURES + 1))
    fi
}
finish() {
    [ "$FAILURES" -eq 0 ] && echo "all checks passed" && exit 0
    echo "$FAILURES check(s) failed"
    exit 1
}
