#!/usr/bin/env bash
# The program's checks on one /tmp.  guest.sh runs this as root inside the
# VM, as init of private mount and pid namespaces whose /tmp is the
# filesystem under test, which is empty at the start: every name that
# appears there is the program's.  Each check prints what it ran and all
# that was said, then PASS, or FAIL and the faults it found; SUMMARY gets a
# line a check: "a PASS", or "c FAIL" and each fault after a tab.  A check
# that needs the daemon of the one before starts its own where there is
# none, and the others begin by clearing whatever the one before left, so
# that one fault fails one check.  Exits 1 when any check failed.
#
#   checks.sh BINARY SUMMARY
# shellcheck disable=SC2317 # the conditions within() polls are called through it
set -u
if [ $# -ne 2 ]; then
    echo "usage: checks.sh BINARY SUMMARY" >&2
    exit 2
fi
bin=$1
summary=$2
# The daemons' output and bash's own scratch files stay out of /tmp.
work=$(mktemp -d /run/vorkelin-checks.XXXXXX) || exit 2
export TMPDIR=$work
: >"$summary"

# Generous bounds: under TCG everything runs several times slower than on
# the host, and the other scenarios run beside this one.
settle=30

# Helpers the checks share with faults.sh: polls, processes, the PID file,
# /tmp and the report.
# shellcheck source=tests/vm/common.sh
. "${BASH_SOURCE[0]%/*}/common.sh"

# Read without a fork: the polls below read these for every process.
comm_of() {
    local comm
    read -r comm 2>/dev/null <"/proc/$1/comm" && echo "$comm"
}
only_daemon() {
    [ "$(daemons)" = "$1" ]
}

only_pidfile() {
    [ "$(entries)" = vorkelin.pid ]
}

# The PID file names a live vorkelin process.
registered() {
    read_pidfile && alive "$pid" && [ "$(comm_of "$pid")" = vorkelin ]
}
pidfile_exists() {
    [ -e "$pidfile" ] || [ -L "$pidfile" ]
}
# The file appears whole or not at all: once it is there, it is read at
# once or not at all.
registers_within() {
    within "$1" pidfile_exists && within 5 registered
}
# What is wrong with the PID file, for a fault.
why_unregistered() {
    local error
    if ! pidfile_exists; then
        echo "there is no /tmp/vorkelin.pid"
    elif ! error=$(cat "$pidfile" 2>&1 >/dev/null); then
        echo "/tmp/vorkelin.pid cannot be read: $error"
    elif ! read_pidfile; then
        echo "/tmp/vorkelin.pid holds $(printf %q "$content")"
    elif ! alive "$pid"; then
        echo "/tmp/vorkelin.pid names $pid, which is not alive"
    else
        echo "/tmp/vorkelin.pid names $pid, which is $(comm_of "$pid"), not vorkelin"
    fi
}
# Where the file cannot be read, the one live vorkelin process stands for
# the daemon, so that the checks of stop still run.
guess_daemon() {
    local live
    live=$(daemons)
    if pidfile_exists && [ -n "$live" ] && [ "$live" = "$(head -n 1 <<<"$live")" ]; then
        echo "  taking the one live vorkelin process, $live, for the daemon"
        daemon=$live
    fi
}

# Whether a file holds exactly the lines given, each ended by a line feed;
# with none, whether it is empty.
holds() {
    local file=$1 got want=x
    shift
    if (($# > 0)); then
        want=$(
            printf '%s\n' "$@"
            echo x
        )
    fi
    got=
    { IFS= read -r -d '' got || :; } 2>/dev/null <"$file"
    [ "${got}x" = "$want" ]
}

# Ends every vorkelin process and empties /tmp, saying what it cleared.
tidy() {
    end_daemons
    if ! tmp_empty; then
        echo "  clearing what the check before left in /tmp: $(names)"
        find /tmp -mindepth 1 -maxdepth 1 -exec rm -rf {} +
        within 10 tmp_empty || echo "  cannot empty /tmp: $(names) remain"
    fi
}

# Runs vorkelin with the words given, its output into $work/NAME.out and
# .err: files, since a daemon goes on writing to the output of its start.
# Sets $status.  A command that hangs is killed, and fails its check alone.
run() {
    local name=$1
    shift
    timeout -k 5 60 "$bin" "$@" >"$work/$name.out" 2>"$work/$name.err"
    status=$?
    echo "  \$ vorkelin $*: exit status $status"
    case $status in 124 | 137) fault "vorkelin $* did not end within 60s" ;; esac
}

# Starts a daemon and checks that it registers: the PID file holds its pid
# and a line feed, is the one name in /tmp and has one link, and the
# heartbeat comes.  Sets $daemon, empty when nothing registered.
start_registers() {
    local name=$1 links others
    daemon=
    run "$name" start
    [ "$status" -eq 0 ] || fault "start exited with status $status"
    if registers_within $settle; then
        daemon=$pid
    else
        fault "no daemon registered: $(why_unregistered)"
        guess_daemon
    fi
    if [ -n "$daemon" ]; then
        within $settle has_line "Daemon is running..." "$work/$name.out" ||
            fault "no heartbeat \"Daemon is running...\" within ${settle}s"
        grep -qxF " try to start server" "$work/$name.out" ||
            fault "start did not say \" try to start server\""
        grep -qxF "server start..." "$work/$name.out" || fault "the daemon did not say \"server start...\""
        [ ! -s "$work/$name.err" ] || fault "standard error: $(oneline "$work/$name.err")"
        only_pidfile || fault "/tmp holds more than vorkelin.pid: $(names)"
        links=$(stat -c %h "$pidfile" 2>/dev/null)
        [ "$links" = 1 ] || fault "the PID file has ${links:-no} links"
        echo "  the PID file: $(stat -c '%F, %A, owner %u:%g, %h link(s)' "$pidfile"), daemon $daemon"
        if ! within 10 only_daemon "$daemon"; then
            others=$(daemons | grep -vx "$daemon" | tr '\n' ' ')
            fault "other vorkelin processes live beside the daemon $daemon: ${others% }"
        fi
    fi
    said stdout "$work/$name.out"
    said stderr "$work/$name.err"
    list_tmp
}

# Runs stop and checks what it said, that the daemon $2 (if any) ends and
# that /tmp is left empty.  Any further words are what standard error must
# hold.
stop_ends() {
    local name=$1 target=$2
    shift 2
    run "$name" stop
    said stdout "$work/$name.out"
    said stderr "$work/$name.err"
    [ "$status" -eq 0 ] || fault "stop exited with status $status"
    holds "$work/$name.out" "server stop..." ||
        fault "stop said $(oneline "$work/$name.out") on standard output, not \"server stop...\""
    if ! holds "$work/$name.err" "$@"; then
        if (($# > 0)); then
            fault "stop said $(oneline "$work/$name.err") on standard error, not \"$1\""
        else
            fault "stop said $(oneline "$work/$name.err") on standard error"
        fi
    fi
    # A daemon sent SIGTERM ends at once, even here.
    if [ -n "$target" ] && ! within 10 dead "$target"; then
        fault "the daemon $target is alive 10s after stop"
    fi
    within 5 tmp_empty || fault "/tmp still holds $(names) after stop"
    list_tmp
}

# The daemon the check before left, or a new one.
have_daemon() {
    if [ -n "${daemon:-}" ] && alive "$daemon" && pidfile_exists; then
        return
    fi
    echo "  set-up: the check before left no daemon; starting one"
    tidy
    timeout -k 5 60 "$bin" start >"$work/setup.out" 2>"$work/setup.err"
    daemon=
    if registers_within $settle; then
        daemon=$pid
    else
        echo "  set-up: no daemon registered: $(why_unregistered)"
        guess_daemon
        [ -n "$daemon" ] || fault "set-up: no daemon to check against: $(why_unregistered)"
    fi
}

echo "kernel $(uname -r); /tmp is $(findmnt -no FSTYPE,SOURCE,OPTIONS /tmp)"
echo "binary $bin; running as $(id -un) (uid $(id -u))"
if ! tmp_empty; then
    echo "/tmp is not empty at the start: $(names)"
fi

# SMB1: its client's lookups are all a daemon could look at, and they miss
# another client's removal or move for as long as the daemon lives, so no
# daemon registers there.
if [ "$(findmnt -no FSTYPE /tmp)" = cifs ] && findmnt -no OPTIONS /tmp | grep -q 'vers=1\.0'; then
    begin a "start refuses to register on SMB1, saying why"
    tidy
    run smb1 start
    [ "$status" -eq 0 ] || fault "start exited with status $status"
    within $settle has_line "create file error" "$work/smb1.out" ||
        fault "start said $(oneline "$work/smb1.out"), not \"create file error\""
    holds "$work/smb1.err" "vorkelin: /tmp/vorkelin.pid: on SMB1 its removal or move cannot be seen; not registering" ||
        fault "standard error: $(oneline "$work/smb1.err")"
    said stdout "$work/smb1.out"
    said stderr "$work/smb1.err"
    within 10 no_daemons || fault "vorkelin processes live: $(daemons | paste -sd ' ')"
    tmp_empty || fault "/tmp holds $(names)"
    run smb1-stop stop
    holds "$work/smb1-stop.out" " no find the process" ||
        fault "stop said $(oneline "$work/smb1-stop.out"), not \" no find the process\""
    end
    tidy >/dev/null
    rm -rf "$work"
    echo
    finish
fi

begin a "start registers"
tidy
start_registers start
end

begin b "a second start refuses while the daemon runs"
have_daemon
if [ -n "$daemon" ]; then
    before=$(cat "$pidfile" 2>&1)
    run second start
    # Any daemon it started would show by now.
    pause 2
    said stdout "$work/second.out"
    said stderr "$work/second.err"
    [ "$status" -eq 0 ] || fault "the second start exited with status $status"
    holds "$work/second.err" "the server is exited, so safe exit" ||
        fault "the second start said $(oneline "$work/second.err") on standard error, not \"the server is exited, so safe exit\""
    holds "$work/second.out" || fault "the second start said $(oneline "$work/second.out") on standard output"
    only_daemon "$daemon" || fault "vorkelin processes $(daemons | tr '\n' ' ')live, not the daemon $daemon alone"
    [ "$(cat "$pidfile" 2>&1)" = "$before" ] || fault "the PID file changed: $(why_unregistered)"
    list_tmp
fi
end

begin c "stop ends the daemon"
have_daemon
if [ -n "$daemon" ]; then
    stop_ends stop "$daemon"
fi
end

begin d "stop clears the file of a killed daemon, and a new start works"
tidy
phase="first start"
start_registers killed
if [ -n "$daemon" ]; then
    phase="kill -KILL"
    kill -KILL "$daemon"
    within $settle dead "$daemon" || fault "the daemon $daemon outlived SIGKILL for ${settle}s"
    pidfile_exists || fault "the PID file went with the daemon"
    echo "  after kill -KILL $daemon:"
    list_tmp
    phase="stop of the stale file"
    stop_ends stale "" "vorkelin: /tmp/vorkelin.pid was stale; removed"
    phase="a new start"
    tidy
    start_registers again
    if [ -n "$daemon" ]; then
        phase="its stop"
        stop_ends again-stop "$daemon"
    fi
fi
end

begin e "20 starts at once leave one daemon"
tidy
starters=()
for i in $(seq 20); do
    timeout -k 5 60 "$bin" start >"$work/many$i.out" 2>"$work/many$i.err" &
    starters+=($!)
done
statuses=()
for p in "${starters[@]}"; do
    wait "$p"
    statuses+=($?)
done
echo "  \$ vorkelin start, 20 at once: exit statuses $(printf '%s\n' "${statuses[@]}" | sort | uniq -c | awk '{ printf "%s%s x %s", (NR > 1 ? ", " : ""), $1, $2 }')"
# One daemon is left and its file is there (the losers may take a while to
# give up); then the file must name it.
settled() {
    [ "$(daemons | wc -l)" -eq 1 ] && pidfile_exists
}
named() {
    registered && only_daemon "$pid"
}
daemon=
if within 60 settled && within 5 named; then
    daemon=$pid
    within $settle has_line "Daemon is running..." "$work"/many*.out ||
        fault "no heartbeat \"Daemon is running...\" within ${settle}s"
else
    fault "not one daemon registered within 60s: $(why_unregistered); vorkelin processes: $(daemons | paste -sd ' ')"
    guess_daemon
fi
# What the starts and their daemons said, each line counted.
for stream in out err; do
    echo "  standard $stream of the 20:"
    cat "$work"/many*."$stream" | sort | uniq -c | sed 's/^ *\([0-9]*\) \(.*\)$/    \1 x "\2"/'
done
for s in "${statuses[@]}"; do
    if [ "$s" -ne 0 ]; then
        fault "not every start exited with status 0"
        break
    fi
done
registrations=$(cat "$work"/many*.out | grep -cxF "server start...")
[ "$registrations" -eq 1 ] || fault "$registrations daemons said \"server start...\""
only_pidfile || fault "/tmp holds $(names), not vorkelin.pid alone"
if [ -e "$pidfile" ]; then
    links=$(stat -c %h "$pidfile")
    [ "$links" = 1 ] || fault "the PID file has $links links"
fi
list_tmp
if [ -n "$daemon" ]; then
    phase=stop
    stop_ends many-stop "$daemon"
fi
end

begin f "a bystander with the number in the file of a daemon of another pid namespace is not signalled"
tidy
# The daemon starts in a pid namespace of its own, whose numbers begin far
# past any given here, so that the number in its file is free here.
read -r last </proc/sys/kernel/ns_last_pid
inner_from=$((last + 1000))
unshare --pid --fork --kill-child sh -c 'echo "$1" >/proc/sys/kernel/ns_last_pid && "$2" start; exec sleep 600' sh \
    "$inner_from" "$bin" >"$work/inner.out" 2>"$work/inner.err" &
namespace=$!
echo "  \$ unshare --pid --fork --kill-child vorkelin start, the new namespace's numbers from $((inner_from + 1))"
daemon= bystander=
# Its number in the file names no process here yet.
if within $settle pidfile_exists && within 5 read_pidfile; then
    daemon=$pid
else
    fault "no daemon registered in the child pid namespace: $(why_unregistered)"
fi
if [ -n "$daemon" ]; then
    # The number in the file, here: a process that holds the file open
    # (tail -f, less, a monitoring agent), as its number allows.
    for _ in 1 2 3 4 5; do
        echo $((daemon - 1)) >/proc/sys/kernel/ns_last_pid
        sleep 600 <"$pidfile" &
        bystander=$!
        [ "$bystander" = "$daemon" ] && break
        kill -KILL "$bystander"
        wait "$bystander" 2>/dev/null
        bystander=
    done
    [ -n "$bystander" ] || fault "no process here could have the file's number $daemon"
fi
if [ -n "$bystander" ]; then
    echo "  the file names $daemon; here that is a sleep holding the file open"
    beats=$(grep -cxF "Daemon is running..." "$work/inner.out")
    run bystander stop
    said stdout "$work/bystander.out"
    said stderr "$work/bystander.err"
    holds "$work/bystander.out" " no find the process" ||
        fault "stop said $(oneline "$work/bystander.out") on standard output, not \" no find the process\""
    holds "$work/bystander.err" "vorkelin: /tmp/vorkelin.pid is held by a process it does not name; not stopping" ||
        fault "stop said $(oneline "$work/bystander.err") on standard error, not that the file is held by a process it does not name"
    pause 1
    alive "$bystander" || fault "the bystander $bystander was signalled"
    more_beats() {
        [ "$(grep -cxF "Daemon is running..." "$work/inner.out")" -gt "$beats" ]
    }
    within $settle more_beats || fault "the daemon of the child namespace did not beat on"
    holds "$pidfile" "$daemon" || fault "the PID file changed: $(why_unregistered)"
    list_tmp
    kill -KILL "$bystander"
    wait "$bystander" 2>/dev/null
fi
kill -KILL "$namespace" 2>/dev/null
wait "$namespace" 2>/dev/null
end

tidy >/dev/null
rm -rf "$work"
echo
finish
