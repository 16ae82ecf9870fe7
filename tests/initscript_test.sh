#!/usr/bin/env bash
# Runs the installed init script as Debian runs it: through service(8) and
# invoke-rc.d(8) as under sysvinit, registered with update-rc.d, or under
# OpenRC, booted into its runlevels with openrc and driving the script
# through openrc-run and rc-service.  The build tree is installed with
# prefix /usr/local into a scratch directory mounted on /usr/local; each
# run is init of private pid and mount namespaces with a fresh /tmp, /run
# and /var/log, and /etc (and for OpenRC /usr) overlaid on a tmpfs, so
# nothing reaches the machine's files or daemons.
#
#   initscript_test.sh sysv PRIVATE_MOUNTS CMAKE BUILD_DIR
#   initscript_test.sh openrc PRIVATE_MOUNTS CMAKE BUILD_DIR
#   initscript_test.sh fetch
#
# PRIVATE_MOUNTS is the tests' vorkelin-private-mounts, which makes the
# namespace's mounts private in a chroot too.  OpenRC is Debian's openrc
# package, unpacked, never installed: `fetch` downloads it (and the
# libraries and insserv it needs) with apt-get download into
# /var/tmp/vorkelin-openrc, as CI does first.  Exits 77 (skipped) without
# root, namespaces, overlayfs or the tools, saying why.
set -euo pipefail
# shellcheck source=tests/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

openrc_dir=/var/tmp/vorkelin-openrc

if [ "${1:-}" = fetch ]; then
    [ -x "$openrc_dir/usr/sbin/openrc-run" ] && exit 0
    rm -rf "$openrc_dir"
    mkdir -p "$openrc_dir/debs" "$openrc_dir/unpacked"
    # The libraries it needs besides the C library's, by the names this
    # release gives them (librc1 became librc1t64 in Debian 13).
    mapfile -t libraries < <(apt-cache depends openrc 2>/dev/null |
        sed -n 's/^ *Depends: \(librc[^ ]*\|libeinfo[^ ]*\|insserv\)$/\1/p')
    (cd "$openrc_dir/debs" && apt-get download openrc "${libraries[@]}")
    for deb in "$openrc_dir"/debs/*.deb; do
        dpkg-deb -x "$deb" "$openrc_dir/unpacked"
    done
    # Laid out as /usr is on a merged system: /sbin, /bin and /lib are its
    # subdirectories.  Overlaid on /usr and /etc in the test's namespace.
    mkdir -p "$openrc_dir/usr"
    cp -a "$openrc_dir/unpacked/usr/." "$openrc_dir/usr/"
    for d in sbin bin lib; do
        if [ -d "$openrc_dir/unpacked/$d" ]; then
            mkdir -p "$openrc_dir/usr/$d"
            cp -a "$openrc_dir/unpacked/$d/." "$openrc_dir/usr/$d/"
        fi
    done
    mv "$openrc_dir/unpacked/etc" "$openrc_dir/etc"
    rm -rf "$openrc_dir/unpacked"
    exit 0
fi

[ $# -eq 4 ] || fail "usage: initscript_test.sh sysv|openrc PRIVATE_MOUNTS CMAKE BUILD_DIR"
mode=$1 private_mounts=$2 cmake=$3 build=$4

[ "$(id -u)" -eq 0 ] || skip "needs root for mount and pid namespaces and overlays"
for tool in unshare setpriv service invoke-rc.d update-rc.d; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (Debian: init-system-helpers, util-linux)"
done
[ -r /lib/lsb/init-functions ] || skip "no /lib/lsb/init-functions (Debian: lsb-base, sysvinit-utils)"
[ -d /usr/local ] || skip "no /usr/local to mount the installed tree on"
if [ "$mode" = sysv ]; then
    # invoke-rc.d asks /sbin/runlevel, which the test stands in for, and
    # refuses every action where there is no /sbin/init at all.
    [ -e /sbin/runlevel ] || skip "no /sbin/runlevel for invoke-rc.d to ask (Debian: systemd-sysv)"
    [ -e /sbin/init ] || skip "no /sbin/init, without which invoke-rc.d refuses every action (Debian: systemd-sysv)"
fi
grep -qw overlay /proc/filesystems 2>/dev/null || modprobe overlay 2>/dev/null ||
    skip "no overlayfs to lay over /etc"
if [ "$mode" = openrc ] && [ ! -x "$openrc_dir/usr/sbin/openrc-run" ]; then
    skip "OpenRC is not unpacked in $openrc_dir: run 'bash tests/initscript_test.sh fetch'"
fi
why=$("$private_mounts" unshare --pid --fork --mount-proc --propagation unchanged true 2>&1) ||
    skip "no mount and pid namespaces can be had: $why"

# Not below /tmp, which the namespace covers.
work=$(mktemp -d /var/tmp/vorkelin-initscript.XXXXXX)
trap 'rm -rf "$work"' EXIT
# The service tests install the same build tree at once, and an install
# writes the init script into it (configure_file): one at a time.
DESTDIR=$work/stage flock "$build/install.lock" "$cmake" --install "$build" --prefix /usr/local >/dev/null
[ -x "$work/stage/usr/local/etc/init.d/vorkelin" ] || fail "cmake --install put no etc/init.d/vorkelin under the prefix"
grep -qx 'DAEMON=/usr/local/bin/vorkelin' "$work/stage/usr/local/etc/init.d/vorkelin" ||
    fail "the installed init script does not run the installed program"

# The checks, run as init of the namespaces.  Each check prints what it
# saw on failure; the first failure ends the run.
cat >"$work/checks.sh" <<'EOF'
set -uo pipefail
mode=$1 work=$2 openrc_dir=$3
# shellcheck source=tests/lib.sh
source "$4"

# The namespace's view: fresh /tmp, /run (no init system's state, no
# utmp) and /var/log; /etc and /usr overlaid, so that the script can be
# installed and registered; the installed tree on /usr/local.
mount -t tmpfs -o mode=700 tmpfs "$work/mnt" || exit 1
mkdir "$work/mnt/etc" "$work/mnt/etc.work" "$work/mnt/usr" "$work/mnt/usr.work"
etc=/etc usr=/usr
[ "$mode" = openrc ] && etc=$openrc_dir/etc:/etc usr=$openrc_dir/usr:/usr
mount -t overlay overlay -o "lowerdir=$etc,upperdir=$work/mnt/etc,workdir=$work/mnt/etc.work" /etc || exit 1
mount -t overlay overlay -o "lowerdir=$usr,upperdir=$work/mnt/usr,workdir=$work/mnt/usr.work" /usr || exit 1
# A policy-rc.d of the machine's (a container image's, that blocks every
# service) would decide for invoke-rc.d, and any policy that allows would
# overrule the runlevel's links, which are what is tested: none here.
rm -f /usr/sbin/policy-rc.d
# Nor may what the machine has of vorkelin installed (the package's
# settings, its runlevel links): the checks start from a system without it.
rm -f /etc/default/vorkelin /etc/rc[0-6S].d/[SK][0-9][0-9]vorkelin /etc/runlevels/*/vorkelin /etc/conf.d/vorkelin
if [ "$mode" = openrc ]; then
    # Its services get no cgroups of the machine's.
    mount -t tmpfs tmpfs /sys/fs/cgroup
    printf 'rc_controller_cgroups="NO"\nrc_cgroup_mode="none"\n' >>/etc/rc.conf
fi
mount -t tmpfs -o mode=1777 tmpfs /tmp
mount -t tmpfs -o mode=755 tmpfs /run
mount -t tmpfs -o mode=755 tmpfs /var/log
mount --bind "$work/stage/usr/local" /usr/local
install -m 755 /usr/local/etc/init.d/vorkelin /etc/init.d/vorkelin
export PATH=/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
cd /
log=/var/log/vorkelin.log

# Runs a command, keeping its status in rc and its output in out and err.
run() {
    "$@" >"$work/mnt/out" 2>"$work/mnt/err" </dev/null
    rc=$?
    out=$(cat "$work/mnt/out") err=$(cat "$work/mnt/err")
}
expect() {
    local want=$1
    shift
    run "$@"
    [ "$rc" = "$want" ] || fail "'$*' exited $rc, expected $want; stdout: $out; stderr: $err"
}
said() {
    case "$out
$err" in
    *"$1"*) ;;
    *) fail "the output lacks '$1'; stdout: $out; stderr: $err" ;;
    esac
}
# The pids of vorkelin processes, ended ones aside.
daemons() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(cat "$p/comm" 2>/dev/null)" = vorkelin ] || continue
        [ "$(cut -d' ' -f3 "$p/stat" 2>/dev/null)" = Z ] && continue
        echo "${p#/proc/}"
    done
}
no_daemon() { [ -z "$(daemons)" ]; }
# One daemon, which the PID file names.
one_daemon() {
    local d
    d=$(daemons)
    [ -n "$d" ] && [ "$d" = "$(cat /tmp/vorkelin.pid 2>/dev/null)" ]
}
heartbeat() { grep -qx 'Daemon is running\.\.\.' "$log" 2>/dev/null; }
quiet() {
    case "$out$err" in
    *"Daemon is running"*) fail "the heartbeat reached the console: $out $err" ;;
    esac
}

# Kills the daemon: status then says so, and restart replaces it.
kill_and_restart() {
    kill -KILL "$(daemons)"
    within 10 no_daemon || fail "the killed daemon did not end"
    expect 1 $status
    expect 0 $restart
    one_daemon || fail "restart did not replace the killed daemon"
}

# Runs the checks of one init system through its commands: $start, $stop,
# $restart, $status, each a command line the action is appended to.
common_checks() {
    echo "-- status with nothing there"
    expect 3 $status
    said "vorkelin is not running"

    echo "-- start"
    expect 0 $start
    quiet
    one_daemon || fail "not one daemon named by the file after start: $(daemons)"
    first=$(daemons)
    within 10 heartbeat || fail "no heartbeat in $log"
    grep -qx ' try to start server' "$log" || fail "start's line is not in $log"
    expect 0 $status
    said "vorkelin is running (pid $first)"

    echo "-- a second start"
    expect 0 $start
    [ "$(daemons)" = "$first" ] || fail "a second start changed the daemons: $(daemons), was $first"

    echo "-- restart"
    expect 0 $restart
    one_daemon || fail "not one daemon after restart: $(daemons)"
    [ "$(daemons)" != "$first" ] || fail "restart kept daemon $first"

    echo "-- stop, twice"
    expect 0 $stop
    quiet
    no_daemon || fail "a daemon is left after stop: $(daemons)"
    [ ! -e /tmp/vorkelin.pid ] || fail "the PID file is left after stop"
    expect 3 $status
    expect 0 $stop

    echo "-- a stale file naming a live process"
    sleep 600 &
    bystander=$!
    echo "$bystander" >/tmp/vorkelin.pid
    expect 1 $status
    said "vorkelin is not running, but /tmp/vorkelin.pid exists"
    expect 1 $start
    said "the server is exited, so safe exit"
    no_daemon || fail "start with a stale file started a daemon"
    kill -0 "$bystander" || fail "the bystander was signalled"
    expect 0 $stop
    said "was stale; removed"
    kill -0 "$bystander" || fail "stop signalled the bystander"
    expect 0 $start
    one_daemon || fail "no daemon after the stale file was cleared"

    echo "-- a daemon killed leaves a stale file"
    kill_and_restart
    expect 0 $stop
    kill "$bystander"

    echo "-- a stop that is refused: another user's daemon"
    setpriv --reuid 65534 --regid 65534 --clear-groups vorkelin start >/dev/null 2>&1
    within 10 one_daemon || fail "the other user's daemon did not start"
    theirs=$(daemons)
    expect 0 $status
    run $stop
    [ "$rc" != 0 ] || fail "a refused stop exited 0; stdout: $out; stderr: $err"
    said "; not stopping"
    [ "$(daemons)" = "$theirs" ] || fail "the refused stop changed the daemons"
    kill "$theirs"
    within 10 no_daemon || fail "the other user's daemon did not end"
    rm -f /tmp/vorkelin.pid

    echo "-- a daemon that cannot register: /tmp read-only"
    mount -o remount,ro /tmp
    expect 1 $start
    said "create file error"
    mount -o remount,rw /tmp
    no_daemon || fail "a daemon is left after a failed start"
}

if [ "$mode" = sysv ]; then
    # What the package's postinst does.
    update-rc.d vorkelin defaults-disabled >/dev/null || fail "update-rc.d defaults-disabled failed"
    [ -L /etc/rc2.d/K01vorkelin ] || fail "update-rc.d made no /etc/rc2.d/K01vorkelin"
    # Runlevel 2, as sysvinit's runlevel(8) reports it to invoke-rc.d once
    # init has reached it.  The machine's own runlevel cannot say so here:
    # systemd's asks a systemd that is not running (Debian 13) or reads a
    # utmp that no init wrote.
    rm -f /usr/sbin/runlevel
    printf '#!/bin/sh\necho "N 2"\n' >/usr/sbin/runlevel
    chmod 755 /usr/sbin/runlevel
    [ "$(/sbin/runlevel)" = "N 2" ] || fail "/sbin/runlevel says '$(/sbin/runlevel)', not 'N 2' (is /sbin not /usr/sbin?)"

    echo "-- invoke-rc.d start of a disabled service does nothing"
    expect 0 invoke-rc.d vorkelin start
    no_daemon || fail "invoke-rc.d started a disabled service"
    update-rc.d vorkelin enable >/dev/null || fail "update-rc.d enable failed"
    [ -L /etc/rc2.d/S01vorkelin ] || fail "update-rc.d enable made no /etc/rc2.d/S01vorkelin"

    echo "== service(8)"
    start="service vorkelin start" stop="service vorkelin stop" restart="service vorkelin restart"
    status="service vorkelin status"
    common_checks
    echo "== invoke-rc.d(8)"
    start="invoke-rc.d vorkelin start" stop="invoke-rc.d vorkelin stop" restart="invoke-rc.d vorkelin restart"
    status="invoke-rc.d vorkelin status"
    common_checks

    echo "== force-reload, try-restart, an unknown action"
    expect 0 service vorkelin force-reload
    no_daemon || fail "force-reload started a daemon that was not running"
    expect 0 service vorkelin start
    before=$(daemons)
    expect 0 invoke-rc.d vorkelin force-reload
    one_daemon && [ "$(daemons)" != "$before" ] || fail "force-reload did not restart the daemon"
    expect 0 service vorkelin try-restart
    one_daemon || fail "try-restart left no daemon"
    expect 0 service vorkelin stop
    expect 2 service vorkelin reboot
    said "Usage: /etc/init.d/vorkelin {start|stop|restart|try-restart|reload|force-reload|status}"
    expect 3 service vorkelin reload
    said "vorkelin has nothing to reload; use restart"
    expect 2 /etc/init.d/vorkelin
else
    echo "== OpenRC: openrc into its runlevels, the service in default"
    expect 0 openrc sysinit
    expect 0 openrc boot
    expect 0 rc-update add vorkelin default
    expect 0 openrc default
    one_daemon || fail "openrc default did not start the daemon: $(daemons); $out $err"
    expect 0 rc-service vorkelin status
    [ -e /run/openrc/started/vorkelin ] || fail "OpenRC does not have the service started"
    # What openrc-run reads from the LSB header: \$remote_fs, as Debian's
    # insserv.conf spells it out, the remote file systems among them.
    deps=$(/usr/lib/rc/bin/lsb2rcconf /etc/init.d/vorkelin)
    case $deps in
    *"use "*" mountnfs "*) ;;
    *) fail "openrc reads no mount dependency from the header: $deps" ;;
    esac
    expect 0 rc-service vorkelin stop
    no_daemon || fail "rc-service stop left a daemon"
    [ ! -e /run/openrc/started/vorkelin ] || fail "OpenRC still has the service started after rc-service stop"

    echo "== OpenRC: openrc-run"
    start="openrc-run /etc/init.d/vorkelin start" stop="openrc-run /etc/init.d/vorkelin stop"
    restart="openrc-run /etc/init.d/vorkelin restart" status="openrc-run /etc/init.d/vorkelin status"
    expect 3 $status
    expect 0 $start
    one_daemon || fail "openrc-run start started no daemon"
    expect 0 $start
    [ -e /run/openrc/started/vorkelin ] || fail "OpenRC does not have the service started"
    expect 0 $restart
    one_daemon || fail "not one daemon after restart"
    kill_and_restart
    expect 0 $stop
    no_daemon || fail "openrc-run stop left a daemon"

    echo "== OpenRC: a refused stop keeps the service started"
    setpriv --reuid 65534 --regid 65534 --clear-groups vorkelin start >/dev/null 2>&1
    within 10 one_daemon || fail "the other user's daemon did not start"
    theirs=$(daemons)
    expect 0 rc-service vorkelin start
    said "already running"
    run rc-service vorkelin stop
    [ "$rc" != 0 ] || fail "a refused stop exited 0; stdout: $out; stderr: $err"
    said "; not stopping"
    [ "$(daemons)" = "$theirs" ] || fail "the refused stop changed the daemons"
    [ -e /run/openrc/started/vorkelin ] || fail "OpenRC marked the service stopped after a refused stop"
    kill "$theirs"
fi
echo PASS
EOF

mkdir "$work/mnt"
# Copied: the namespace's fresh /tmp may hide the checkout.
cp "$(dirname "${BASH_SOURCE[0]}")/lib.sh" "$work/lib.sh"
timeout 300 "$private_mounts" unshare --pid --fork --mount-proc --kill-child --propagation unchanged \
    bash "$work/checks.sh" "$mode" "$work" "$openrc_dir" "$work/lib.sh" </dev/null
