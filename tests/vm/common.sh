# Helpers that the VM's scripts share, sourced by each: the program's
# processes as this /proc shows them, the PID file, /tmp, the reports of
# checks.sh and faults.sh, and the servers that guest.sh and faults.sh
# start.  vm_test.sh copies this file and tests/lib.sh beside it.
# shellcheck shell=bash disable=SC2154,SC2034 # the reports' variables are the caller's

# skip, fail and within, as every shell test has them.
# shellcheck source=tests/lib.sh
. "${BASH_SOURCE[0]%/*}/lib.sh"

now_ms() {
    echo $((${EPOCHREALTIME/./} / 1000))
}

# Its lines on one line, blank-separated.
list() {
    local l
    l=$(tr '\n' ' ')
    echo "${l% }"
}

# ---------------------------------------------------------------- processes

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

# Kills every vorkelin process, saying which, and waits up to $settle s
# for them to end.
end_daemons() {
    local left
    left=$(daemons | list)
    [ -n "$left" ] || return 0
    echo "  clearing: vorkelin processes $left"
    # shellcheck disable=SC2086 # a list of pids
    kill -KILL $left 2>/dev/null
    within "$settle" no_daemons || echo "  cannot end vorkelin processes $(daemons | list)"
}

# ---------------------------------------------------------------- /tmp

pidfile=/tmp/vorkelin.pid

# Sets $content to what the PID file holds and, when that is a decimal
# number and a line feed, nothing else, $pid.
read_pidfile() {
    local re=$'^[1-9][0-9]*\n$'
    pid=
    content=$(
        cat "$pidfile" 2>/dev/null || exit 1
        echo x
    ) || return 1
    content=${content%x}
    [[ $content =~ $re ]] || return 1
    pid=${content%$'\n'}
}

# The names in /tmp, a line each.
entries() {
    ls -A /tmp
}

# The names in /tmp on one line.
names() {
    entries | list
}

tmp_empty() {
    [ -z "$(entries)" ]
}

# What /tmp holds, a line each, for people to read.
list_tmp() {
    local listing
    # shellcheck disable=SC2012 # for people to read
    listing=$(ls -lAn --time-style=+ /tmp | sed 1d)
    sed 's/^/  \/tmp: /' <<<"${listing:-(empty)}"
}

# ---------------------------------------------------------------- reports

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

# The check under way: its id and title, the phase of it that runs (each
# fault names it), its faults and when it began.  $failed is set once any
# check failed.
id=
title=
phase=
faults=()
failed=0
began=0

begin() {
    id=$1
    title=$2
    phase=
    faults=()
    began=$(now_ms)
    printf '\n== (%s) %s\n' "$id" "$title"
}

fault() {
    faults+=("${phase:+$phase: }$*")
    echo "  FAULT: ${phase:+$phase: }$*"
}

# Ends the check: PASS or FAIL in the report, and its line in $summary.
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

# Says whether every check passed; exits 1 if one failed.
finish() {
    if [ "$failed" -eq 0 ]; then
        echo "all checks passed"
    else
        echo "some checks failed"
    fi
    exit "$failed"
}

# ---------------------------------------------------------------- servers

# rpcbind and rpc.statd, which NFSv3's locks need on the server and the
# client alike.
start_statd() {
    mkdir -p /var/lib/nfs/sm /var/lib/nfs/sm.bak /run/rpcbind
    rpcbind -w
    rpc.statd --no-notify
}

# lockd's grace period (10 s at least, and it holds NFSv4's locks up too)
# kept to 3 s, its period rounded up to its timeout: no client of the VM's
# servers has anything to reclaim at their start.
short_lock_grace() {
    modprobe lockd
    echo 3 >/proc/sys/fs/nfs/nlm_timeout
    echo 1 >/proc/sys/fs/nfs/nlm_grace_period
}

# Samba's smbd sharing the directory $1 as "tmp" with root (password
# vorkelin), SMB 3 at least; returns once it listens on port 445.
serve_smb() {
    cat >/etc/samba/smb.conf <<EOF
[global]
  server role = standalone server
  disable netbios = yes
  smb ports = 445
  server min protocol = SMB3
  log file = /var/log/samba/log.%m
  map to guest = never
[tmp]
  path = $1
  read only = no
EOF
    printf 'vorkelin\nvorkelin\n' | smbpasswd -s -a root
    smbd -D
    within 30 smb_listens || echo "smbd does not listen on port 445 after 30 s" >&2
}

smb_listens() {
    (exec 9<>/dev/tcp/127.0.0.1/445) 2>/dev/null
}
