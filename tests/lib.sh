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

# Prints "URI SUITE" for each source of Debian packages ("deb") that this
# machine's apt reads, one-line and deb822 alike.
apt_sources() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
        [ -r "$f" ] || continue
        sed 's/#.*//' "$f" | awk '$1 == "deb" {
            i = 2
            if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
            print $i, $(i + 1) }'
    done
    for f in /etc/apt/sources.list.d/*.sources; do
        [ -r "$f" ] || continue
        awk 'BEGIN { RS = ""; FS = "\n" }
        {
            delete v; key = ""
            for (i = 1; i <= NF; i++) {
                if ($i ~ /^#/) continue
                if (match($i, /^[A-Za-z-]+:/)) {
                    key = tolower(substr($i, 1, RLENGTH - 1)); v[key] = substr($i, RLENGTH + 1)
                } else if (key != "") v[key] = v[key] " " $i
            }
            if (v["enabled"] ~ /no/ || (" " v["types"] " ") !~ /[ \t]deb[ \t]/) next
            nu = split(v["uris"], u, /[ \t]+/); ns = split(v["suites"], s, /[ \t]+/)
            for (a = 1; a <= nu; a++) for (b = 1; b <= ns; b++) if (u[a] != "" && s[b] != "") print u[a], s[b]
        }' "$f"
    done
}
