#!/usr/bin/env bash
# End-to-end check of one vorkelin binary of any architecture, run natively
# or through the emulator named after it (qemu-user), in private mount and
# pid namespaces with a fresh /tmp.  It relies on what README.md documents
# alone: the messages, the exit statuses and the PID file's "<pid>\n".
#
#   bash .ci/e2e.sh [--large-inode] PROGRAM [EMULATOR [ARGS...]]
#   bash .ci/e2e.sh build-cross/aarch64-linux-gnu/vorkelin qemu-aarch64-static -L /usr/aarch64-linux-gnu
#
# By default: start, the heartbeat, a second start refused, stop, a stale
# file (a daemon killed with SIGKILL), and 20 starts at once.  With
# --large-inode: start and stop with /tmp on XFS, the PID file's inode number
# above 2^32, as on a large XFS /tmp, where a 32-bit build without 64-bit
# file offsets cannot fstat(2) it.  XFS lives on a sparse image in memory,
# loop-mounted in the check's own mount namespace.
#
# Exit status 0 when every check passed, 77 when the check cannot run here
# (the reason on standard error), 1 otherwise.  Needs root.
set -uo pipefail

skip() {
    echo "e2e: skipped: $*" >&2
    exit 77
}

if [[ -z "${VORKELIN_E2E_INSIDE:-}" ]]; then
    mode=basic
    if [[ "${1:-}" == --large-inode ]]; then
        mode=large-inode
        shift
    fi
    (($# >= 1)) || {
        echo "usage: e2e.sh [--large-inode] PROGRAM [EMULATOR [ARGS...]]" >&2
        exit 2
    }
    [[ -f "$1" ]] || {
        echo "e2e: no program $1" >&2
        exit 1
    }
    [[ "$(id -u)" == 0 ]] || skip "needs root for its namespaces and mounts"
    unshare --mount --pid --fork --mount-proc true 2>/dev/null || skip "no private mount and pid namespaces here"
    if [[ $mode == large-inode ]]; then
        command -v mkfs.xfs >/dev/null || skip "no mkfs.xfs (apt-get install xfsprogs)"
        [[ -e /dev/loop-control ]] || skip "no loop devices (/dev/loop-control)"
        grep -qw xfs /proc/filesystems || modprobe xfs 2>/dev/null || true
        grep -qw xfs /proc/filesystems || skip "the kernel has no XFS"
    fi
    # The program stays reachable when /tmp is covered: it is opened here
    # and read through descriptor 3 inside.
    exec 3<"$1"
    shift
    VORKELIN_E2E_INSIDE=$mode exec timeout --kill-after=10 180 \
        unshare --mount --pid --fork --mount-proc --kill-child bash "$0" "$@" </dev/null
fi

# --- inside the namespaces: this shell is their init ------------------------
cd /
mode=$VORKELIN_E2E_INSIDE
emulator=("$@")
# Each check counts once, passed or failed, however many faults it finds.
failures=0
checks=0
what=
failed_this=0

fail() {
    echo "e2e: FAIL: $what: $*" >&2
    ((failed_this)) || failures=$((failures + 1))
    failed_this=1
}
check() {
    what=$*
    checks=$((checks + 1))
    failed_this=0
}

mount -t tmpfs -o mode=0700 tmpfs /mnt || exit 1
mkdir /mnt/bin /mnt/out
cat <&3 >/mnt/bin/vorkelin && chmod 755 /mnt/bin/vorkelin || exit 1
exec 3<&-
out=/mnt/out
program=/mnt/bin/vorkelin
vorkelin() { "${emulator[@]}" "$program" "$@"; }

# Runs vorkelin with its output in out/NAME.out and .err, status in .rc.
run() {
    local name=$1
    shift
    vorkelin "$@" >"$out/$name.out" 2>"$out/$name.err"
    echo $? >"$out/$name.rc"
}

# Compares a file with the lines expected ("" for an empty file).
expect_file() {
    local file=$1 want=$2
    if [[ -z "$want" && ! -s "$file" ]]; then
        return 0
    fi
    if ! printf '%s\n' "$want" | cmp -s - "$file"; then
        fail "$(basename "$file"): expected [$want], got [$(cat "$file")]"
        return 1
    fi
}
expect_run() {
    local name=$1 rc=$2 stdout=$3 stderr=$4
    expect_file "$out/$name.rc" "$rc"
    expect_file "$out/$name.out" "$stdout"
    expect_file "$out/$name.err" "$stderr"
}

# The daemon's pid once /tmp/vorkelin.pid holds "<pid>\n", within 10 s.
pidfile_pid() {
    local content
    content=$(cat /tmp/vorkelin.pid 2>/dev/null && echo .) || return 1
    content=${content%.}
    [[ "$content" =~ ^[1-9][0-9]*$'\n'$ ]] || return 1
    echo "${content%$'\n'}"
}
registered() {
    local i
    for ((i = 0; i < 200; i++)); do
        pidfile_pid && return 0
        sleep 0.05
    done
    return 1
}

# Live vorkelin processes in this pid namespace, natively or emulated.
daemons() {
    local p
    for p in /proc/[0-9]*; do
        [[ "${p#/proc/}" != $$ ]] || continue
        tr '\0' ' ' 2>/dev/null <"$p/cmdline" | grep -q " $program \|^$program " || continue
        [[ "$(sed 's/.*) //' "$p/stat" 2>/dev/null | cut -d' ' -f1)" =~ ^[ZX]?$ ]] && continue
        echo "${p#/proc/}"
    done
}
alive() { [[ -e /proc/$1 && ! "$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)" =~ ^[ZX]?$ ]]; }
gone_within() {
    local i
    for ((i = 0; i < 100; i++)); do
        alive "$1" || return 0
        sleep 0.05
    done
    return 1
}
lines() { grep -c -x -F -- "$2" "$1"; }
heartbeats_within() {
    local file=$1 n=$2 i
    for ((i = 0; i < 100; i++)); do
        (($(lines "$file" "Daemon is running...") >= n)) && return 0
        sleep 0.1
    done
    return 1
}

mount -t tmpfs -o mode=1777 tmpfs /tmp || exit 1

if [[ $mode == large-inode ]]; then
    check "an XFS /tmp whose new files have inode numbers above 2^32"
    began=${EPOCHREALTIME/./}
    # 8 allocation groups of 1 TiB: the third one's inode numbers start at
    # 2^32, and each new directory at the top goes to the next group.  The
    # image costs the 64 MiB of its log; -K skips the discard of the rest.
    truncate -s 8T /mnt/xfs.img && mkfs.xfs -q -K -l size=64m /mnt/xfs.img || exit 1
    mkdir /mnt/xfs
    mount -o loop /mnt/xfs.img /mnt/xfs || skip "cannot loop-mount an XFS image here"
    dir=
    for ((i = 1; i <= 16; i++)); do
        mkdir "/mnt/xfs/d$i" && touch "/mnt/xfs/d$i/probe" || exit 1
        ino=$(stat -c %i "/mnt/xfs/d$i/probe")
        rm "/mnt/xfs/d$i/probe"
        if ((${#ino} > 10 || (${#ino} == 10 && ino > 4294967295))); then
            dir=/mnt/xfs/d$i
            break
        fi
    done
    [[ -n "$dir" ]] || {
        fail "no directory of 16 gives inode numbers above 2^32"
        exit 1
    }
    chmod 1777 "$dir"
    umount /tmp && mount --bind "$dir" /tmp || exit 1
    echo "XFS image made, mounted and a directory found in $(((${EPOCHREALTIME/./} - began) / 1000)) ms" \
        "(inode $ino in ${dir##*/})"

    check "start on the XFS /tmp"
    run start start
    expect_file "$out/start.rc" 0
    expect_file "$out/start.err" ""
    daemon=$(registered) || fail "no PID file within 10 s: $(cat "$out"/start.*)"
    check "the PID file's inode number"
    ino=$(stat -c %i /tmp/vorkelin.pid)
    echo "PID file inode: $ino"
    ((${#ino} > 10 || (${#ino} == 10 && ino > 4294967295))) || fail "$ino is not above 2^32: the check proves nothing"
    check "stop on the XFS /tmp"
    run stop stop
    expect_run stop 0 "server stop..." ""
    [[ ! -e /tmp/vorkelin.pid ]] || fail "the PID file is still there"
    [[ -z "$daemon" ]] || gone_within "$daemon" || fail "the daemon $daemon still runs"
    kill -KILL $(daemons) 2>/dev/null
    umount /tmp
    umount /mnt/xfs
    echo "e2e --large-inode: $((checks - failures)) passed, $failures failed"
    ((failures == 0))
    exit
fi

check "start"
run start start
expect_file "$out/start.rc" 0
expect_file "$out/start.err" ""
daemon=$(registered) || fail "no complete PID file within 10 s: $(cat "$out"/start.*)"
[[ -z "$daemon" ]] || alive "$daemon" || fail "the PID file names $daemon, which is not running"

check "the heartbeat"
heartbeats_within "$out/start.out" 2 || fail "fewer than 2 heartbeats within 10 s"
grep -v -x -F "Daemon is running..." "$out/start.out" >"$out/start.rest"
expect_file "$out/start.rest" " try to start server
server start..."

check "a second start"
run again start
expect_run again 0 "" "the server is exited, so safe exit"

check "stop"
run stop stop
expect_run stop 0 "server stop..." ""
[[ ! -e /tmp/vorkelin.pid ]] || fail "the PID file is still there"
[[ -z "$daemon" ]] || gone_within "$daemon" || fail "the daemon $daemon still runs"

check "stop with no daemon"
run stop2 stop
expect_run stop2 0 " no find the process" ""

check "a stale PID file"
run start2 start
stale=$(registered) || fail "no PID file within 10 s: $(cat "$out"/start2.*)"
if [[ -n "$stale" ]]; then
    kill -KILL "$stale"
    gone_within "$stale" || fail "the daemon $stale outlives SIGKILL"
    run start3 start
    expect_run start3 0 "" "the server is exited, so safe exit"
    run stale stop
    expect_run stale 0 "server stop..." "vorkelin: /tmp/vorkelin.pid was stale; removed"
    [[ ! -e /tmp/vorkelin.pid ]] || fail "the stale file is still there"
fi

check "a start after the stale file"
run start4 start
fresh=$(registered) || fail "no PID file within 10 s: $(cat "$out"/start4.*)"
heartbeats_within "$out/start4.out" 1 || fail "no heartbeat within 10 s"
run stop4 stop
expect_run stop4 0 "server stop..." ""
[[ -z "$fresh" ]] || gone_within "$fresh" || fail "the daemon $fresh still runs"

check "20 starts at once"
pids=()
for ((i = 0; i < 20; i++)); do
    run "many$i" start &
    pids+=($!)
done
wait "${pids[@]}"
for ((i = 0; i < 20; i++)); do
    expect_file "$out/many$i.rc" 0
done
# Each start is refused, or hands over to a daemon that registers or
# reports that it could not: wait until every one has had its say.
settled() {
    local i
    for ((i = 0; i < 20; i++)); do
        if grep -q -x -F " try to start server" "$out/many$i.out"; then
            grep -q -x -F -e "server start..." -e "create file error" "$out/many$i.out" || return 1
        fi
    done
}
for ((n = 0; n < 200; n++)); do
    settled && break
    sleep 0.05
done
settled || fail "some daemon never said whether it registered"
cat "$out"/many*.out | grep -c -x -F "server start..." >"$out/many.registered"
expect_file "$out/many.registered" 1
winner=$(registered) || fail "no PID file after 20 starts"
for ((n = 0; n < 100; n++)); do
    [[ "$(daemons)" == "$winner" ]] && break
    sleep 0.05
done
left=$(daemons | tr '\n' ' ')
[[ "$left" == "$winner " ]] || fail "the daemons left are [$left], the PID file names [$winner]"
check "stop after 20 starts"
run stopmany stop
expect_run stopmany 0 "server stop..." ""
[[ ! -e /tmp/vorkelin.pid ]] || fail "the PID file is still there"
[[ -z "$winner" ]] || gone_within "$winner" || fail "the daemon $winner still runs"
left=$(daemons | tr '\n' ' ')
[[ -z "$left" ]] || fail "vorkelin processes left: $left"

echo "e2e: $((checks - failures)) passed, $failures failed"
((failures == 0))
