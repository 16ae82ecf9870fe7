# Helpers that checks.sh and faults.sh share, sourced by both: polls, the
# program's processes as this /proc shows them, /tmp and the reports.
# shellcheck shell=bash disable=SC2154,SC2034 # the reports' variables are the caller's

now_ms() {
    echo $((${EPOCHREALTIME/./} / 1000))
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

# A process that has not ended; a zombie has.
alive() {
    local stat
    read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
    stat=${stat##*) }
    [ "${stat%% *}" != Z ]
}

dead() {
    ! alive "$1"
}

# The live vorkelin processes this /proc shows, a pid a line.
daemons() {
    local p comm
    for p in /proc/[0-9]*; do
        read -r comm 2>/dev/null <"$p/comm" || continue
        [ "$comm" = vorkelin ] && alive "${p#/proc/}" && echo "${p#/proc/}"
    done
    return 0
}

no_daemons() {
    [ -z "$(daemons)" ]
}

# The names in /tmp, a line each.
entries() {
    ls -A /tmp
}

tmp_empty() {
    [ -z "$(entries)" ]
}

# A file's lines on one line, quoted, for a fault.
oneline() {
    if [ -s "$1" ]; then
        awk '{ printf "%s\"%s\"", (NR > 1 ? " " : ""), $0 } END { print "" }' "$1"
    else
        echo "nothing"
    fi
}

# The lines of a file, quoted, runs of one line counted, so that leading
# blanks and repeats show.
said() {
    local label=$1 file=$2
    if [ ! -s "$file" ]; then
        echo "  $label: (nothing)"
        return
    fi
    awk -v label="$label" '
        function flush() { if (n) printf "  %s: \"%s\"%s\n", label, prev, (n > 1 ? " (" n " times)" : "") }
        $0 == prev && n { n++; next }
        { flush(); prev = $0; n = 1 }
        END { flush() }' "$file"
}

end() {
    local took=$(($(now_ms) - began)) joined
    if ((${#faults[@]} == 0)); then
        echo "PASS ($id) $title [${took} ms]"
        echo "$id PASS" >>"$summary"
    else
        echo "FAIL ($id) $title [${took} ms]"
        joined=$(printf '\t%s' "${faults[@]}")
        echo "$id FAIL$joined" >>"$summary"
        failed=1
    fi
}
