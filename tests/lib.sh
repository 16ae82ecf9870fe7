# Helpers that every shell test shares, sourced by each: how a test skips
# or fails, and polls.
# shellcheck shell=bash

# Ends the test as skipped (status 77), saying why.  Where the test run
# collects the reasons (VORKELIN_SKIPPED names the file, VORKELIN_TEST the
# test), it adds a line "TEST: reason" there too, for the list at the end.
skip() {
    echo "SKIP: $*"
    if [ -n "${VORKELIN_SKIPPED:-}" ]; then
        printf '%s: %s\n' "${VORKELIN_TEST:-${0##*/}}" "$*" >>"$VORKELIN_SKIPPED"
    fi
    exit 77
}

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# Polls a command every 0.1 s until it succeeds, for up to $1 seconds.
within() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        sleep 0.1
    done
}
