# Helpers that the VM's scripts share, sourced by each: the program's
# processes as this /proc shows them, the PID file, /tmp, the reports of
# checks.sh and faults.sh, and the servers that guest.sh and faults.sh
# start.  vm_test.sh copies this file and tests/lib.sh beside it.
# shellcheck shell=bash disable=SC2154,SC2034 # the reports' variables are the caller's

# skip, fail and within, as every shell test has them.
# shellcheck source=tests/lib.sh
. "${BASH_SOURCE[0]%/*}/lib.sh"

# ---------------------------------------------------------------- polls

# Under TCG a program costs a tenth of a second of a processor to start
# (its pages come over 9p), sleep(1) up to a quarter: a poll ten times a
# second that ran sleep or grep kept a processor busy, and on 2 of them the
# labs' servers took minutes to start.  The pause and the conditions polled
# run no program: read's timeout on a pipe nobody writes to.
exec {pause_fd}<> <(:) || pause_fd=
pause() {
    if [ -n "$pause_fd" ]; then
        read -r -t "$1" -u "$pause_fd" _ || :
    else
        sleep "$1"
    fi
}
# within, as tests/lib.sh has it, with that pause.
within() {
    local deadline=$((SECONDS + $1))
    shift
    until "$@"; do
        ((SECONDS < deadline)) || return 1
        pause 0.1
    done
}

# Whether a line of any of the files given is $1, as grep -qxF says.
has_line() {
    local want=$1 line f
    shift
    for f; do
        while IFS= read -r line || [ -n "$line" ]; do
            [ "$line" = "$want" ] && return 0
        done 2>/dev/null <"$f"
    done
    return 1
}
# Whether a line of file $2 begins with $1.
has_line_starting() {
    local line
    while IFS= read -r line || [ -n "$line" ]; do
        [[ $line == "$1"* ]] && return 0
    done 2>/dev/null <"$2"
    return 1
}
# How many lines of file $2 hold $1, as grep -c says.
lines_holding() {
    local line n=0
    while IFS= read -r line || [ -n "$line" ]; do
        [[ $line == *"$1"* ]] && n=$((n + 1))
    done 2>/dev/null <"$2"
    echo "$n"
}

now_ms() {
    echo $((${EPOCHREALTIME/./} / 1000))
}

# Its lines on one line, blank-separated.
list() {
    local line lines=()
    while IFS= read -r line || [ -n "$line" ]; do
        lines+=("$line")
    done
    echo "${lines[*]}"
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
    content=
    { IFS= read -r -d '' content || :; } 2>/dev/null <"$pidfile" || return 1
    [[ $content =~ $re ]] || return 1
    pid=${content%$'\n'}
}

# The names in /tmp, a line each.
entries() {
    local f
    for f in /tmp/* /tmp/.[!.]* /tmp/..?*; do
        if [ -e "$f" ] || [ -L "$f" ]; then
            echo "${f#/tmp/}"
        fi
    done
}

# The names in /tmp on one line.
names() {
    entries | list
}

tmp_empty() {
    [ -z "$(entries)" ]
}

# What /tmp holds, a line each, for people to read, with inode numbers:
# a file removed and made again on a server may have the same one.
list_tmp() {
    local listing line total=1 any=0
    # shellcheck disable=SC2012 # for people to read
    listing=$(ls -lAni --time-style=+ /tmp)
    while IFS= read -r line; do
        # ls's first line is the total of blocks.
        if ((total)); then
            total=0
        elif [ -n "$line" ]; then
            echo "  /tmp: $line"
            any=1
        fi
    done <<<"$listing"
    ((any)) || echo "  /tmp: (empty)"
}

# ---------------------------------------------------------------- reports

# A file's lines on one line, quoted, for a fault.
oneline() {
    local line lines=()
    if [ ! -s "$1" ]; then
        echo "nothing"
        return
    fi
    while IFS= read -r line || [ -n "$line" ]; do
        lines+=("\"$line\"")
    done <"$1"
    echo "${lines[*]}"
}

# The lines of a file, quoted, runs of one line counted, so that leading
# blanks and repeats show.
said() {
    local label=$1 file=$2 line prev='' n=0
    if [ ! -s "$file" ]; then
        echo "  $label: (nothing)"
        return
    fi
    while IFS= read -r line || [ -n "$line" ]; do
        if ((n > 0)) && [ "$line" = "$prev" ]; then
            n=$((n + 1))
            continue
        fi
        said_run
        prev=$line n=1
    done <"$file"
    said_run
}
# The run of n lines prev of said's.
said_run() {
    local times=
    ((n > 1)) && times=" ($n times)"
    ((n == 0)) || echo "  $label: \"$prev\"$times"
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

# Loads each module not loaded yet, in one modprobe (built-in ones are
# there too).
load_modules() {
    local m missing=()
    for m; do
        [ -d "/sys/module/${m//-/_}" ] || missing+=("$m")
    done
    ((${#missing[@]} == 0)) || modprobe -a "${missing[@]}"
}

# rpcbind and rpc.statd, which NFSv3's locks need on the server and the
# client alike; /run/statd.started says that they run.
start_statd() {
    mkdir -p /var/lib/nfs/sm /var/lib/nfs/sm.bak /run/rpcbind
    rpcbind -w
    rpc.statd --no-notify
    : >/run/statd.started
}

# lockd's grace period (10 s at least, and it holds NFSv4's locks up too)
# kept to 3 s, its period rounded up to its timeout: no client of the VM's
# servers has anything to reclaim at their start.
short_lock_grace() {
    load_modules lockd
    echo 3 >/proc/sys/fs/nfs/nlm_timeout
    echo 1 >/proc/sys/fs/nfs/nlm_grace_period
}

# Samba's smbd sharing each directory of the NAME=DIRECTORY given as NAME,
# with root (password vorkelin), SMB 3 at least (SMB1 too where
# smb_min_protocol is NT1); returns once it listens on
# port 445.
serve_smb() {
    local share
    {
        cat <<EOF
[global]
  server role = standalone server
  disable netbios = yes
  smb ports = 445
  server min protocol = ${smb_min_protocol:-SMB3}
  log file = /var/log/samba/log.%m
  map to guest = never
EOF
        for share; do
            printf '[%s]\n  path = %s\n  read only = no\n' "${share%%=*}" "${share#*=}"
        done
    } >/etc/samba/smb.conf
    printf 'vorkelin\nvorkelin\n' | smbpasswd -s -a root
    smbd -D
    within 30 smb_listens || echo "smbd does not listen on port 445 after 30 s" >&2
}

# mount with the words given, tried 5 times 2 s apart: under TCG an smbd
# that listens already was seen to drop a loaded VM's first session
# ("Server abruptly closed the connection", EHOSTDOWN).
mount_retrying() {
    local try
    for try in 1 2 3 4 5; do
        mount "$@" && return
        ((try == 5)) || pause 2
    done
    return 1
}

smb_listens() {
    (exec 9<>/dev/tcp/127.0.0.1/445) 2>/dev/null
}
