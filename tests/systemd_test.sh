#!/usr/bin/env bash
# Runs the installed vorkelin.service under a real systemd: systemd is PID 1
# of private pid, mount, uts, ipc, net and cgroup namespaces, with its own
# cgroup2 hierarchy below a fresh cgroup of the host's, and tmpfs on /run,
# /tmp and /dev.  The build tree is installed with prefix /usr/local into a
# scratch directory that is mounted on /usr/local there, so the unit and the
# program are exactly what `cmake --install` ships.
#
#   systemd_test.sh PRIVATE_MOUNTS CMAKE BUILD_DIR
#
# PRIVATE_MOUNTS is the tests' vorkelin-private-mounts, which makes the
# script's mounts private in a chroot too.  Exits 77 (skipped) where
# systemd cannot be run so, saying why.  Whatever happens, the namespaces
# end with their PID 1, and the scratch mounts with the private mount
# namespace this script runs in.
set -euo pipefail
# shellcheck source=tests/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

[ $# -eq 3 ] || fail "usage: systemd_test.sh PRIVATE_MOUNTS CMAKE BUILD_DIR"
private_mounts=$1
cmake=$2
build=$3

[ "$(id -u)" -eq 0 ] || skip "needs root to run systemd as init of private namespaces"
systemd=
for candidate in /lib/systemd/systemd /usr/lib/systemd/systemd; do
    [ -x "$candidate" ] && systemd=$candidate && break
done
[ -n "$systemd" ] || skip "systemd is not installed"
journald=$(dirname "$systemd")/systemd-journald
units=$(dirname "$systemd")/system
[ -x "$journald" ] || skip "systemd-journald is not installed"
for tool in systemctl journalctl unshare nsenter setpriv mount; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -d /usr/local ] || skip "no /usr/local to mount the installed tree on"
[ -d /etc/systemd/system ] || skip "no /etc/systemd/system to enable the unit in"

# Scratch mounts stay in a mount namespace of this script's own.
if [ -z "${VORKELIN_SYSTEMD_TEST_PRIVATE:-}" ]; then
    why=$("$private_mounts" true 2>&1) || skip "no mount namespace can be had: $why"
    export VORKELIN_SYSTEMD_TEST_PRIVATE=1
    exec "$private_mounts" "$BASH" "$0" "$@"
fi

work=$(mktemp -d -t vorkelin-systemd.XXXXXX)
cgroup=
box=
init=
cleanup() {
    local rc=$?
    trap - EXIT INT TERM
    if [ -n "$init" ]; then
        kill -KILL "$init" 2>/dev/null || true
    fi
    if [ -n "$box" ]; then
        wait "$box" 2>/dev/null || true
    fi
    if [ -n "$cgroup" ] && [ -d "$cgroup" ]; then
        # The namespace's processes are gone once its PID 1 is reaped; the
        # kernel may take a moment to see the cgroups empty.
        for _ in $(seq 50); do
            find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
            [ -d "$cgroup" ] || break
            sleep 0.1
        done
        [ ! -d "$cgroup" ] || echo "systemd_test: cannot remove cgroup $cgroup" >&2
    fi
    umount -R "$work" 2>/dev/null || true
    rm -rf "$work"
    exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mount -t tmpfs -o mode=700 tmpfs "$work"
mkdir "$work/cgroup" "$work/units" "$work/stage"

# What systemd needs to come up: stub targets for the service's default
# dependencies and a target that pulls in the journal.
for target in sysinit basic sockets local-fs shutdown multi-user; do
    printf '[Unit]\nDescription=%s (stub)\n' "$target" >"$work/units/$target.target"
done
printf '[Unit]\nDescription=vorkelin test\nWants=systemd-journald.socket systemd-journald-dev-log.socket systemd-journald.service\n' \
    >"$work/units/vorkelin-test.target"
for unit in systemd-journald.service systemd-journald.socket systemd-journald-dev-log.socket; do
    cp "$units/$unit" "$work/units/" || skip "no $units/$unit"
done

# The service tests install the same build tree at once, and an install
# writes the init script into it (configure_file): one at a time.
DESTDIR=$work/stage flock "$build/install.lock" "$cmake" --install "$build" --prefix /usr/local >/dev/null
unit_file=$work/stage/usr/local/lib/systemd/system/vorkelin.service
[ -f "$unit_file" ] || fail "cmake --install put no vorkelin.service in lib/systemd/system"
grep -qx 'ExecStart=/usr/local/bin/vorkelin start' "$unit_file" ||
    fail "the installed unit does not start the installed program"

mount -t cgroup2 none "$work/cgroup" 2>/dev/null || skip "no cgroup2 hierarchy can be mounted"
cgroup=$(mktemp -d "$work/cgroup/vorkelin-test.XXXXXX")

# The namespace's init sets up its file systems, then becomes systemd.  Its
# own root is read-only: nothing it does reaches the host's files.
# shellcheck disable=SC2016 # expanded by the namespace's shell
boot='
set -e
work=$1 systemd=$2
mount -o remount,bind,ro /
mount --bind "$work/stage/usr/local" /usr/local
mount -t proc -o nosuid,nodev,noexec proc /proc
mount --bind /proc/sys /proc/sys
mount -o remount,bind,ro /proc/sys
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs /sys
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 /sys/fs/cgroup
mount -t tmpfs -o mode=755,nosuid,nodev tmpfs /run
mkdir -p /run/vorkelin-test/units /run/vorkelin-test/generators /run/systemd/journald.conf.d
cp "$work"/units/* /run/vorkelin-test/units/
printf "[Journal]\nStorage=volatile\n" >/run/systemd/journald.conf.d/volatile.conf
mount -t tmpfs -o mode=755,nosuid tmpfs /dev
mknod -m 666 /dev/null c 1 3
mknod -m 666 /dev/zero c 1 5
mknod -m 666 /dev/full c 1 7
mknod -m 666 /dev/random c 1 8
mknod -m 666 /dev/urandom c 1 9
mknod -m 666 /dev/tty c 5 0
mount -t tmpfs -o mode=755 tmpfs /etc/systemd/system
# No init script of the machine'"'"'s: with one of the same name (the package'"'"'s
# /etc/init.d/vorkelin), systemctl enable would hand the unit to
# systemd-sysv-install, which writes to /etc.
mount -t tmpfs -o mode=755,ro tmpfs /etc/init.d
mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
exec env -i container=vorkelin-test \
    SYSTEMD_UNIT_PATH=/etc/systemd/system:/run/vorkelin-test/units:/usr/local/lib/systemd/system \
    SYSTEMD_GENERATOR_PATH=/run/vorkelin-test/generators \
    SYSTEMD_ENVIRONMENT_GENERATOR_PATH=/run/vorkelin-test/generators \
    "$systemd" --system --unit=vorkelin-test.target
'
why=$(unshare --pid --mount --uts --ipc --net --cgroup --fork --propagation unchanged true 2>&1) ||
    skip "no pid, mount, uts, ipc, net and cgroup namespaces can be had: $why"
(
    echo "$BASHPID" >"$cgroup/cgroup.procs"
    # Should this script be killed, unshare goes with it, and the
    # namespace with unshare.
    exec setpriv --pdeathsig KILL \
        unshare --pid --mount --uts --ipc --net --cgroup --fork --kill-child --propagation unchanged \
        bash -c "$boot" boot "$work" "$systemd"
) </dev/null >"$work/systemd.log" 2>&1 &
box=$!

find_init() {
    local children
    children=$(cat "/proc/$box/task/$box/children" 2>/dev/null) || return 1
    init=${children%% *}
    [ -n "$init" ]
}
within 10 find_init || fail "the namespace's init did not appear"

# A command inside the namespace, with a clean environment, and in its
# root: entering a mount namespace alone would leave a chroot.  Each is
# bounded, so that a hung systemd fails the test instead of stalling it.
inside() {
    timeout -k 5 30 nsenter -t "$init" -a -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C "$@"
}
fails() {
    ! "$@"
}

dump() {
    echo "--- systemd's output"
    cat "$work/systemd.log" || true
    echo "--- systemctl status vorkelin"
    inside systemctl status --no-pager -l vorkelin.service 2>&1 || true
    echo "--- journal"
    inside journalctl --no-pager -o short-monotonic 2>&1 || true
}
check() {
    local what=$1
    shift
    if ! "$@"; then
        dump >&2
        fail "$what"
    fi
}

booted() {
    case $(inside systemctl is-system-running 2>/dev/null) in
    running | degraded) return 0 ;;
    *) return 1 ;;
    esac
}
if ! within 20 booted; then
    dump >&2
    fail "systemd did not come up in the namespaces"
fi

prop() {
    inside systemctl show -P "$1" vorkelin.service
}
state() {
    echo "$(prop ActiveState)/$(prop SubState)"
}
is_state() {
    [ "$(state)" = "$1" ]
}
pidfile() {
    inside cat /tmp/vorkelin.pid 2>/dev/null
}
no_pidfile() {
    ! inside test -e /tmp/vorkelin.pid && ! inside test -L /tmp/vorkelin.pid
}
# The pids of the namespace's processes whose name is $1.
pids_of() {
    # shellcheck disable=SC2016 # expanded by the namespace's shell
    inside sh -c 'for p in /proc/[0-9]*; do
        [ "$(cat "$p/comm" 2>/dev/null)" = "$1" ] && echo "${p#/proc/}"
    done; true' pids_of "$1"
}
no_daemon() {
    [ -z "$(pids_of vorkelin)" ]
}
alive() {
    inside kill -0 "$1" 2>/dev/null
}
cursor() {
    inside journalctl -n 1 -o export | sed -n 's/^__CURSOR=//p'
}
# The lines of vorkelin processes in the unit's journal since the cursor
# $1, as PID|MESSAGE.  (journalctl itself skips entries when --after-cursor
# is combined with a _PID= match.)
journal_since() {
    inside journalctl --no-pager -o short-unix -u vorkelin.service --after-cursor="$1" 2>/dev/null |
        sed -n 's/^[^ ]* [^ ]* vorkelin\[\([0-9]*\)\]: /\1|/p'
}
# Whether the journal since the cursor $1 has the line $2, from the
# process $3 if given.
journal_has() {
    local lines
    lines=$(journal_since "$1")
    if [ $# -eq 3 ]; then
        grep -qxF -- "$3|$2" <<<"$lines"
    else
        grep -qxF -- "$2" <<<"$(cut -d'|' -f2- <<<"$lines")"
    fi
}

# Starts the unit and checks that it runs the daemon the PID file names, in
# its own cgroup, and that the daemon's heartbeat reaches the journal.
start_and_check() {
    local mark
    mark=$(cursor)
    check "systemctl start failed" inside systemctl start vorkelin.service
    check "the unit is not active (running) after start: $(state)" is_state active/running
    main=$(prop MainPID)
    check "the PID file does not name MainPID $main" test "$(pidfile)" = "$main"
    check "MainPID $main is not in the unit's cgroup" \
        inside grep -qx "0::/system.slice/vorkelin.service" "/proc/$main/cgroup"
    check "the daemon's heartbeat is not in journalctl -u vorkelin" \
        within 15 journal_has "$mark" "Daemon is running..." "$main"
    check "the journal lacks the start's line" journal_has "$mark" " try to start server"
    check "the journal lacks the daemon's first line" journal_has "$mark" "server start..." "$main"
}

# Stops the unit: systemd's SIGTERM ends the daemon, and the file it left
# goes with the unit's runtime directory.
stop_and_check() {
    check "systemctl stop failed" inside systemctl stop vorkelin.service
    check "the unit is not inactive after stop: $(state)" is_state inactive/dead
    check "the PID file is left after stop" no_pidfile
    check "a vorkelin process is left after stop" within 15 no_daemon
    check "the unit's runtime directory is left after stop" fails inside test -e /run/vorkelin
}

# Whether systemctl status, kept in status, shows the line $1 among the
# unit's last lines.
status_says() {
    status=$(inside systemctl status --no-pager -l -n 20 vorkelin.service 2>&1 || true)
    grep -qF -- "$1" <<<"$status"
}

# The monotonic time, in microseconds, at which the journal took the first
# of the unit's lines since the cursor $1 that holds $2; empty if none.
journal_time_of() {
    # shellcheck disable=SC2016 # awk's own variables
    inside journalctl --no-pager -o export -u vorkelin.service --after-cursor="$1" 2>/dev/null |
        awk -v want="$2" '/^__MONOTONIC_TIMESTAMP=/ { t = substr($0, 23) }
            /^MESSAGE=/ && index($0, want) { print t; exit }'
}
# Whether systemctl status shows the line $2 the unit logged since the
# cursor $1.  It shows only the lines from the moment systemd stamped the
# unit's leaving the inactive state; on a busy machine systemd may stamp
# that after the journal has taken a line of ExecStartPre=, which status
# then leaves out.  Only then is journalctl -u enough, and said.
status_or_journal_says() {
    status_says "$2" && return 0
    local at since
    at=$(journal_time_of "$1" "$2")
    [ -n "$at" ] || return 1
    since=$(prop InactiveExitTimestampMonotonic)
    [ "$at" -lt "$since" ] || return 1
    echo "systemctl status leaves out the line, taken at $at, before the unit's start at $since; journalctl -u has it"
}

# Records the journal of a case for the log of this run.
show_journal_since() {
    echo "--- journal: $2"
    inside journalctl --no-pager -o short-monotonic --after-cursor="$1" 2>&1 || true
}

echo "== systemd-analyze verify"
verified=$(inside systemd-analyze verify --man=no /usr/local/lib/systemd/system/vorkelin.service 2>&1) ||
    fail "systemd-analyze verify rejects the unit: $verified"
[ -z "$verified" ] || fail "systemd-analyze verify warns about the unit: $verified"

# systemd's own rating of the unit's sandbox, from 0 (shut off from
# everything) to 10: the unit keeps it at 1.5 at most.
echo "== systemd-analyze security"
security=$(inside systemd-analyze security --no-pager vorkelin.service 2>&1) ||
    fail "systemd-analyze security failed: $security"
exposure=$(sed -n 's/.*Overall exposure level for vorkelin\.service: \([0-9.]*\).*/\1/p' <<<"$security")
[ -n "$exposure" ] || fail "systemd-analyze security gave no exposure level: $security"
echo "exposure $exposure"
awk -v e="$exposure" 'BEGIN { exit !(e <= 1.5) }' ||
    fail "the unit's exposure is $exposure, above 1.5; what counts:"$'\n'"$(awk '$NF ~ /^[0-9.]+$/' <<<"$security")"

echo "== start, heartbeat, stop"
mark=$(cursor)
start_and_check
echo "--- systemctl status vorkelin"
inside systemctl status --no-pager vorkelin.service || true
stop_and_check
show_journal_since "$mark" "start and stop"

echo "== enable --now, disable --now"
wants=/etc/systemd/system/multi-user.target.wants/vorkelin.service
check "systemctl daemon-reload failed" inside systemctl daemon-reload
check "systemctl enable --now failed" inside systemctl enable --now vorkelin.service
check "the unit is not active (running) after enable --now" is_state active/running
check "the PID file does not name MainPID after enable --now" test "$(pidfile)" = "$(prop MainPID)"
check "the unit is not enabled: $(inside systemctl is-enabled vorkelin.service)" \
    test "$(inside systemctl is-enabled vorkelin.service)" = enabled
check "enable made no $wants" inside test -L "$wants"
check "systemctl disable --now failed" inside systemctl disable --now vorkelin.service
check "the unit is not inactive after disable --now" is_state inactive/dead
check "disable left $wants" fails inside test -e "$wants"
check "the PID file is left after disable --now" no_pidfile
check "a vorkelin process is left after disable --now" within 15 no_daemon

echo "== restart"
start_and_check
before=$main
check "systemctl restart failed" inside systemctl restart vorkelin.service
check "the unit is not active (running) after restart: $(state)" is_state active/running
main=$(prop MainPID)
check "restart kept the old daemon" test "$main" != "$before"
check "the old daemon is still alive after restart" within 15 fails alive "$before"
check "the PID file does not name MainPID after restart" test "$(pidfile)" = "$main"
check "not exactly one daemon after restart: $(pids_of vorkelin)" test "$(pids_of vorkelin)" = "$main"
stop_and_check

echo "== vorkelin stop at a shell"
start_and_check
said=$(inside /usr/local/bin/vorkelin stop 2>&1)
check "vorkelin stop at a shell did not stop the unit's daemon: $said" test "$said" = "server stop..."
check "the unit is not inactive after its daemon was stopped" within 15 is_state inactive/dead
check "a vorkelin process is left" within 15 no_daemon

echo "== kill -9 of the daemon, then a new start"
start_and_check
inside kill -KILL "$main"
check "the unit did not fail when its daemon was killed" within 15 is_state failed/failed
check "the unit's result is not 'signal': $(prop Result)" test "$(prop Result)" = signal
check "the killed daemon's file is left" no_pidfile
start_and_check
stop_and_check

# The unit's stop runs once its daemon has ended, however it ended; what
# it does then must not reach a daemon started since.  Typed on one line,
# the new daemon registers before systemd has seen the old one end.
echo "== vorkelin stop; vorkelin start at a shell while the unit runs"
for round in 1 2 3; do
    start_and_check
    inside sh -c '/usr/local/bin/vorkelin stop; /usr/local/bin/vorkelin start' >/dev/null 2>&1 </dev/null
    check "round $round: the unit is not inactive once its daemon was stopped: $(state)" \
        within 15 is_state inactive/dead
    # The unit has done all it does at a stop: the new daemon's file is
    # there, and the daemon lives on past a heartbeat, at which it would
    # have ended had its file gone.
    hand=$(pidfile || true)
    check "round $round: the unit's stop removed the file of the daemon started by hand" test -n "$hand"
    sleep 1.2
    check "round $round: the daemon started by hand did not outlive the unit's stop: $(pids_of vorkelin)" \
        test "$(pids_of vorkelin)" = "$hand"
    check "round $round: the unit took the daemon started by hand: MainPID $(prop MainPID)" test "$(prop MainPID)" = 0
    said=$(inside /usr/local/bin/vorkelin stop 2>&1)
    check "round $round: the daemon started by hand did not stop: $said" test "$said" = "server stop..."
    check "round $round: a vorkelin process is left" within 15 no_daemon
done

# A file no start of the unit wrote.  A stale one (its daemon lock held
# by nobody) is cleared and the unit starts; anything else refuses the
# start, and systemctl status says why: systemd must neither take the
# process it names for the daemon nor touch the file.  Each case is set up
# by a command run inside the namespace; PID in a reason stands for the
# number in the file.
echo "== files the unit did not write"
# A live root process with nothing to do with vorkelin, as a reused pid.
bystander=$(inside sh -c 'sleep 600 </dev/null >/dev/null 2>&1 & echo $!')
check "the bystander did not start" alive "$bystander"
# shellcheck disable=SC2016 # expanded by the namespace's shell
registered='for i in $(seq 100); do [ -s /tmp/vorkelin.pid ] && break; sleep 0.05; done'
by_hand="/usr/local/bin/vorkelin start >/dev/null 2>&1; $registered"
as_nobody="setpriv --reuid 65534 --regid 65534 --clear-groups"
# shellcheck disable=SC2016 # expanded by the namespace's shell
killed='p=$(cat /tmp/vorkelin.pid); kill -KILL $p; while kill -0 $p 2>/dev/null; do sleep 0.05; done'
not_started="belongs to a running daemon that this unit did not start (pid PID)"
cases=(
    "stale, naming a live root process|echo $bystander >/tmp/vorkelin.pid|starts"
    "stale, left by a root daemon started by hand and killed|$by_hand; $killed|starts"
    "a live root daemon started by hand|$by_hand|$not_started"
    "a live daemon of another user|$as_nobody $by_hand|$not_started"
    "stale, left by another user's daemon, killed|$as_nobody $by_hand; $killed|is not a regular file owned by you"
    "a dangling symbolic link|ln -s /nonexistent /tmp/vorkelin.pid|is not a regular file"
    "a symbolic link to a root file naming a live process|echo $bystander >/tmp/elsewhere; ln -s /tmp/elsewhere /tmp/vorkelin.pid|is not a regular file"
)
for entry in "${cases[@]}"; do
    IFS='|' read -r name setup outcome <<<"$entry"
    echo "-- $name"
    check "setting up: $name" inside sh -c "$setup"
    mark=$(cursor)
    if [ "$outcome" = starts ]; then
        start_and_check
        check "$name: the bystander is MainPID" test "$main" != "$bystander"
        check "$name: the start did not say it cleared the file" \
            within 15 journal_has "$mark" "vorkelin: /tmp/vorkelin.pid was stale; removed"
        check "$name: the bystander was signalled" alive "$bystander"
        stop_and_check
        check "$name: the bystander did not survive the stop" alive "$bystander"
        show_journal_since "$mark" "$name"
        continue
    fi
    before_file=$(inside ls -ln --time-style=+%s.%N /tmp/vorkelin.pid; pidfile || true)
    reason=${outcome//PID/$(pidfile || true)}
    others=$(pids_of vorkelin)
    check "$name: systemctl start succeeded" fails inside systemctl start vorkelin.service
    check "$name: the unit adopted MainPID $(prop MainPID)" test "$(prop MainPID)" = 0
    check "$name: the unit is active" fails is_state active/running
    check "$name: the bystander was signalled" alive "$bystander"
    check "$name: the file was changed or removed" \
        test "$(inside ls -ln --time-style=+%s.%N /tmp/vorkelin.pid; pidfile || true)" = "$before_file"
    check "$name: the daemons already there changed: $(pids_of vorkelin)" test "$(pids_of vorkelin)" = "$others"
    # The journal takes the helper's line in its own time.
    check "$name: neither systemctl status nor journalctl -u says why: $reason" \
        within 15 status_or_journal_says "$mark" "$reason"
    echo "--- systemctl status vorkelin"
    echo "$status"
    show_journal_since "$mark" "$name"
    check "$name: systemctl stop failed" inside systemctl stop vorkelin.service
    check "$name: the bystander did not survive the stop" alive "$bystander"
    check "$name: the stop of a unit that never started changed the file" \
        test "$(inside ls -ln --time-style=+%s.%N /tmp/vorkelin.pid; pidfile || true)" = "$before_file"
    # What a user does then: stop clears a stale file and refuses the rest.
    inside /usr/local/bin/vorkelin stop >/dev/null 2>&1 || true
    for pid in $(pids_of vorkelin); do inside kill -TERM "$pid"; done
    inside rm -f /tmp/vorkelin.pid /tmp/elsewhere
    check "$name: the other daemon did not end" within 15 no_daemon
    inside systemctl reset-failed vorkelin.service 2>/dev/null || true
done

echo "== a stale file cleared by vorkelin stop, then a start"
inside sh -c "echo $bystander >/tmp/vorkelin.pid"
mark=$(cursor)
said=$(inside /usr/local/bin/vorkelin stop 2>&1)
check "vorkelin stop did not clear the stale file: $said" \
    test "$said" = $'vorkelin: /tmp/vorkelin.pid was stale; removed\nserver stop...'
start_and_check
check "the bystander is MainPID" test "$main" != "$bystander"
stop_and_check
check "the bystander did not survive start and stop" alive "$bystander"
show_journal_since "$mark" "a stale file cleared by vorkelin stop, then start and stop"

echo "== a daemon that cannot register"
inside mount -o remount,ro /tmp
mark=$(cursor)
check "systemctl start succeeded with a read-only /tmp" fails inside systemctl start vorkelin.service
check "the unit did not fail: $(state)" is_state failed/failed
check "a vorkelin process is left" within 15 no_daemon
check "the daemon did not say why" within 15 journal_has "$mark" "create file error"
inside mount -o remount,rw /tmp
show_journal_since "$mark" "a daemon that cannot register"
inside systemctl reset-failed vorkelin.service
start_and_check
stop_and_check

# An older kernel, or a stricter filter, without pidfd_open and
# close_range: the program takes its older ways (kill(2), /proc/self/fd)
# inside the unit's sandbox, and start and stop work as before.
echo "== pidfd_open and close_range refused to the unit"
dropin=/etc/systemd/system/vorkelin.service.d
inside mkdir -p "$dropin"
refusal=$'[Service]\nSystemCallFilter=~pidfd_open close_range\n'
# A probe in the same sandbox first: both calls (434 and 436 on these
# architectures) must fail with EPERM, or the start fails.  ($$ is a
# dollar sign to systemd.)
if inside test -x /usr/bin/perl && [[ $(uname -m) =~ ^(x86_64|aarch64)$ ]]; then
    refusal+='ExecStartPre=/usr/bin/perl -e "exit !(syscall(434, 1, 0) < 0 and $$! == 1'
    refusal+=$' and syscall(436, 9, 9, 0) < 0 and $$! == 1)"\n'
else
    echo "no perl, or another architecture: the refusal is not probed"
fi
inside sh -c "cat >$dropin/refuse.conf" <<<"$refusal"
check "systemctl daemon-reload failed" inside systemctl daemon-reload
filter=" $(prop SystemCallFilter) "
check "the drop-in did not take pidfd_open and close_range out of the filter" \
    test "${filter/ pidfd_open /}" = "$filter" -a "${filter/ close_range /}" = "$filter" \
    -a "${filter/ pidfd_send_signal /}" != "$filter"
start_and_check
# Its standard streams, its PID file and two on /dev/null.
fds=$(inside ls "/proc/$main/fd" | sort -n | tr '\n' ' ')
check "the daemon holds other descriptors than its own: $fds" test "$fds" = "0 1 2 3 4 5 "
stop_and_check
inside rm -r "$dropin"
check "systemctl daemon-reload failed" inside systemctl daemon-reload

echo "PASS"
