#!/usr/bin/env bash
# The faults network storage really has, recreated in the VM: an export
# that is full when the daemon registers, a client cut off from its NFSv4
# server past its lease, a server restart while it is cut off, a second
# client of the same export, a pid of one client's namespace that
# another's stop also has, an export withdrawn and restored while the
# daemon runs, a soft mount's outage, and a second client that moves,
# rewrites or removes the file under the first one's long attribute caches.
#
# Each scenario that acts on its server or cuts its client off has a lab
# of its own, so that this touches no other scenario (the kernel's NFS
# client shares one connection and one lease among all mounts of a
# server); the CIFS scenarios that do neither share one (lab_mates).  A
# lab is a server in network, UTS and mount namespaces of its own (nfsd
# and Samba keep their state per network namespace), reached over a veth.
#
#   client A   the VM's own mount of the scenario's export, at
#              /mnt/SCENARIO: the /tmp of the checks, over vkaK
#              10.99.K.2 -> 10.99.K.1
#   client B   a second client in network (the lab's), UTS, mount and pid
#              namespaces of its own, over 10.98.K.2 -> 10.98.K.1; its pid
#              namespace is a child of the checks', so that they see its
#              processes
#   server     /srv/lab/K/disk-SCENARIO is the ext4 of each of its
#              scenarios, whose tmp/ it exports (CIFS: as the share
#              SCENARIO); it runs in network namespace vksK, and takes
#              commands through the FIFO /srv/lab/K/ctl
#
# guest.sh sources this file for fault_setup; inside the namespaces of the
# checks it runs it as
#   faults.sh check SCENARIO BINARY SUMMARY
# and the server's init runs it as
#   faults.sh serve K KIND SCENARIO...      (KIND nfs or cifs)
# shellcheck disable=SC2317 # the conditions within() polls are called through it
# shellcheck disable=SC2154 # share, disk() and wanted() are guest.sh's

fault_scenarios="full-nfs3 full-nfs4 full-cifs nfs4-lease nfs4-restart nfs4-alone cifs-pids"
fault_scenarios+=" nfs3-unexport nfs4-unexport nfs4-soft nfs3-cache nfs4-cache cifs-move cifs-rewrite cifs-rm"
fault_scenarios+=" nfs3-nolock nfs3-local cifs-nobrl nfs4-reader"

# The lab's number and the server's kind of each scenario.
lab_of() {
    case $1 in
    full-nfs3) echo "1 nfs" ;;
    full-nfs4) echo "2 nfs" ;;
    full-cifs) echo "3 cifs" ;;
    nfs4-lease) echo "4 nfs" ;;
    nfs4-restart) echo "5 nfs" ;;
    nfs4-alone) echo "6 nfs" ;;
    cifs-pids | cifs-move | cifs-rewrite | cifs-rm | cifs-nobrl) echo "7 cifs" ;;
    nfs3-unexport) echo "8 nfs" ;;
    nfs4-unexport) echo "9 nfs" ;;
    nfs4-soft) echo "10 nfs" ;;
    nfs3-cache) echo "11 nfs" ;;
    nfs4-cache) echo "12 nfs" ;;
    nfs3-nolock) echo "13 nfs" ;;
    nfs3-local) echo "14 nfs" ;;
    nfs4-reader) echo "15 nfs" ;;
    *) return 1 ;;
    esac
}

# The scenarios asked for whose lab is scenario $1's, a line each.  The
# CIFS scenarios that leave their server alone share one: under TCG an
# smbd takes a minute to start while the others do.
lab_mates() {
    local m lab
    lab=$(lab_of "$1")
    for m in $fault_scenarios; do
        if wanted "$m" && [ "$(lab_of "$m")" = "$lab" ]; then
            echo "$m"
        fi
    done
}

# The options of client A's mount beyond the protocol's version: a soft
# mount, or attribute caches far longer than the defaults (CIFS: 1 s).
a_options_of() {
    case $1 in
    nfs4-soft) echo soft,timeo=10,retrans=1 ;;
    *nfs*-cache) echo actimeo=600,lookupcache=all ;;
    cifs-move | cifs-rewrite | cifs-rm) echo actimeo=60 ;;
    esac
}

# The options of client B's mount: one that keeps its locks on the client.
b_options_of() {
    case $1 in
    nfs3-nolock) echo nolock ;;
    nfs3-local) echo local_lock=all ;;
    cifs-nobrl) echo nobrl ;;
    esac
}

# The seconds for which client A may believe its cached attributes.
a_cache_of() {
    case $1 in
    cifs-move | cifs-rewrite | cifs-rm) echo 60 ;;
    *) echo 0 ;;
    esac
}

# NFSv3 or NFSv4.2.
nfs_version_of() {
    case $1 in
    *nfs3*) echo 3 ;;
    *) echo 4.2 ;;
    esac
}

is_fault_scenario() {
    [[ " $fault_scenarios " == *" $1 "* ]]
}

# The NFSv4 lease and grace period of the labs' servers, in seconds.
lease=10

# ---------------------------------------------------------------- set-up

# The client side of NFSv3 locks needs rpcbind and rpc.statd in the VM's
# own network namespace: guest.sh's NFS set-up starts them where it runs
# (the labs' servers have their own, in theirs), else they are started here.
client_statd() {
    if wanted nfs3 || wanted nfs4 || wanted nfs4-squash; then
        within 300 test -e /run/statd.started
        return
    fi
    # Once, for all the NFSv3 labs set up at once; the daemons must not keep
    # the lock.
    (
        flock 9
        rpcinfo -T tcp 127.0.0.1 status >/dev/null 2>&1 || start_statd 9>&-
    ) 9>/run/client-statd.lock
}

# Mounts client A's view of scenario $1's export on /mnt/$1, once the first
# of its lab's scenarios has made the lab.
fault_setup() {
    local s=$1 k kind lab
    read -r k kind <<<"$(lab_of "$s")"
    lab=/srv/lab/$k
    mkdir -p "$lab"
    (
        flock 9
        if [ ! -e "$lab/begun" ]; then
            : >"$lab/begun"
            # shellcheck disable=SC2046 # a list of scenarios
            make_lab "$k" "$kind" $(lab_mates "$s")
        fi
    ) 9>"$lab.lock"
    if [ ! -e "$lab/ready" ]; then
        echo "lab $k was not made: see setup-$(lab_mates "$s" | head -n 1).log" >&2
        return 1
    fi

    mkdir -p "/mnt/$s"
    local options
    options=$(a_options_of "$s")
    case $kind:$(nfs_version_of "$s") in
    cifs:*)
        load_modules cifs
        mount_retrying -t cifs -o "username=root,password=vorkelin,vers=3.1.1${options:+,$options}" "//10.99.$k.1/$s" "/mnt/$s"
        ;;
    nfs:3)
        client_statd
        mount -t nfs -o "vers=3${options:+,$options}" "10.99.$k.1:$lab/root/tmp" "/mnt/$s"
        ;;
    *) mount -t nfs -o "vers=4.2${options:+,$options}" "10.99.$k.1:/tmp" "/mnt/$s" ;;
    esac
}

# Makes lab $1 with a server of kind $2 for the scenarios given: each one's
# disk at /srv/lab/K/disk-SCENARIO, the network and the server.
make_lab() {
    local k=$1 kind=$2 lab=/srv/lab/$1 m
    shift 2
    load_modules ext4 veth nf_tables
    for m; do
        disk "vk-$m"
        mkdir -p "$lab/disk-$m"
        mount -L "vk-$m" "$lab/disk-$m"
        rmdir "$lab/disk-$m/lost+found"
        mkdir -m 1777 "$lab/disk-$m/tmp"
    done
    rm -f "$lab/ready" "$lab/ctl"
    : >"$lab/replies"
    mkfifo "$lab/ctl"

    # A batch a namespace: each program started costs much under TCG.
    ip netns add "vks$k"
    ip netns add "vkb$k"
    ip -batch - <<EOF
link add vka$k type veth peer name to-a netns vks$k
addr add 10.99.$k.2/24 dev vka$k
link set dev vka$k up
EOF
    ip -n "vks$k" -batch - <<EOF
link set dev lo up
addr add 10.99.$k.1/24 dev to-a
link set dev to-a up
link add to-b type veth peer name to-server netns vkb$k
addr add 10.98.$k.1/24 dev to-b
link set dev to-b up
EOF
    ip -n "vkb$k" -batch - <<EOF
link set dev lo up
addr add 10.98.$k.2/24 dev to-server
link set dev to-server up
EOF

    # The server lives until the VM powers off; the lab's lock is not its.
    nsenter --net="/run/netns/vks$k" unshare --mount --uts --propagation private \
        bash "$share/faults.sh" serve "$k" "$kind" "$@" >"$share/setup-$1-server.log" 2>&1 9>&- &
    # Under TCG with 2 processors, the labs starting at once took 135 s on 5.10.
    within 300 test -e "$lab/ready"
}

# The server of lab $1, of kind $2, for the scenarios given (NFS: one,
# whose tmp/ it exports; CIFS: the share SCENARIO of each one's tmp/): in
# its own network, UTS and mount
# namespaces, with its own /run, /etc/exports and state, so that it shares
# nothing with guest.sh's servers.  Then it takes commands, and appends
# "ID STATUS" to replies for each: "restart ID" restarts nfsd as rpc.nfsd
# does; "unexport ID" withdraws every export for 3 s and restores them, as
# an administrator's exportfs does; "unlock ID" releases every lock held
# on the export's filesystem (/proc/fs/nfsd/unlock_filesystem), as its
# administrator would; "states ID" writes nfsd's record of each client's
# opens, locks and delegations to states-ID.
serve() {
    local k=$1 kind=$2 lab=/srv/lab/$1 cmd id rc m shares=()
    shift 2
    set -x
    hostname "vks$k"
    mount -t tmpfs -o mode=755 run /run
    mkdir -p /run/lock /run/rpcbind /run/samba
    if [ "$kind" = nfs ]; then
        mount -t tmpfs -o mode=755 nfsstate /var/lib/nfs
        mkdir -p /var/lib/nfs/sm /var/lib/nfs/sm.bak /var/lib/nfs/v4recovery /var/lib/nfs/rpc_pipefs \
            /var/lib/nfs/nfsdcld
        # The NFSv4 root: the VM's own root is an overlay, which nfsd
        # cannot export.
        mkdir -p "$lab/root"
        mount -t tmpfs -o mode=755 nfsroot "$lab/root"
        mkdir "$lab/root/tmp"
        mount --bind "$lab/disk-$1/tmp" "$lab/root/tmp"
        load_modules nfsd
        short_lock_grace
        mount -t nfsd nfsd /proc/fs/nfsd
        echo $lease >/proc/fs/nfsd/nfsv4leasetime
        echo $lease >/proc/fs/nfsd/nfsv4gracetime
        start_statd
        # The clients' records, so that a restarted server knows whom to let
        # reclaim (outside the first network namespace nfsd keeps them only
        # through nfsdcld).
        if mount -t rpc_pipefs rpc_pipefs /var/lib/nfs/rpc_pipefs; then
            nfsdcld -F -p /var/lib/nfs/rpc_pipefs &
            within 5 test -e /var/lib/nfs/nfsdcld/main.sqlite
        fi
        local ro=ro,fsid=0,no_subtree_check,insecure rw=rw,sync,no_subtree_check,insecure,no_root_squash
        {
            echo "$lab/root 10.99.$k.2($ro) 10.98.$k.2($ro)"
            echo "$lab/root/tmp 10.99.$k.2($rw) 10.98.$k.2($rw)"
        } >"$lab/exports"
        mount --bind "$lab/exports" /etc/exports
        exportfs -ra
        rpc.mountd
        rpc.nfsd 8
        # No client has anything to reclaim yet: nfsdcld tells nfsd so.
        # Without it the clients wait out the grace period.
    else
        local d
        for d in /etc/samba /var/lib/samba /var/cache/samba /var/log/samba; do
            mkdir -p "$d"
            mount -t tmpfs -o mode=755 samba "$d"
        done
        mkdir -p /var/lib/samba/private
        for m; do
            shares+=("$m=$lab/disk-$m/tmp")
        done
        serve_smb "${shares[@]}"
    fi
    : >"$lab/ready"
    while :; do
        read -r cmd id <"$lab/ctl" || continue
        case $cmd in
        restart)
            rpc.nfsd 0 && rpc.nfsd 8
            rc=$?
            ;;
        unexport)
            exportfs -ua && sleep 3 && exportfs -a
            rc=$?
            ;;
        unlock)
            rc=0
            echo "$lab/root/tmp" >/proc/fs/nfsd/unlock_filesystem || rc=1
            ;;
        states)
            client_states >"$lab/states-$id" 2>&1
            rc=$?
            ;;
        *) rc=2 ;;
        esac
        echo "$id $rc" >>"$lab/replies"
    done
}

# Each NFSv4 client's address and what nfsd holds for it, a line each
# (/proc/fs/nfsd/clients, Linux 5.3 on).
client_states() {
    local c address
    for c in /proc/fs/nfsd/clients/*/; do
        address=$(sed -n 's/^address: *//p' "$c/info" | tr -d '"')
        sed "s|^|$address |" "$c/states"
    done
}

# ---------------------------------------------------------------- checks

# Generous bounds: under TCG everything runs several times slower.
settle=30

# Helpers these checks share with checks.sh: polls, processes, the PID
# file, /tmp and the report; and the servers' set-up, with guest.sh.
# shellcheck source=tests/vm/common.sh
. "${BASH_SOURCE[0]%/*}/common.sh"

# Which client a process is of: B's are a pid namespace deeper.
client_of() {
    local key rest ids=()
    while read -r key rest; do
        if [ "$key" = NSpid: ]; then
            read -ra ids <<<"$rest"
            break
        fi
    done 2>/dev/null <"/proc/$1/status"
    if ((${#ids[@]} == 1)); then echo A; else echo B; fi
}
daemons_described() {
    local p out=()
    for p in $(daemons); do
        out+=("$p ($(client_of "$p"))")
    done
    echo "${out[*]:-none}"
}

# Empty but for names the NFS client gives files still open when removed.
tmp_clear() {
    local name
    while IFS= read -r name; do
        [[ $name == .nfs* ]] || return 1
    done < <(entries)
}
# What /tmp holds, and the PID file as bash would quote it.
show_tmp() {
    local held=
    list_tmp
    if [ -e $pidfile ]; then
        { IFS= read -r -d '' -n 200 held || :; } 2>/dev/null <$pidfile
        echo "  /tmp/vorkelin.pid holds: $(printf %q "$held")"
    fi
}
# The pid the PID file holds, if it holds one and a line feed.
file_pid() {
    read_pidfile && echo "$pid"
}
file_names() {
    [ "$(file_pid)" = "$1" ]
}

note() {
    echo "  $*"
}
# The kernel's clock, as its messages give it.
kclock() {
    local up
    read -r up _ </proc/uptime
    echo "[uptime $up]"
}

# Client B: an init in its own network (the lab's vkbK), UTS, mount and pid
# namespaces, with its own mount of the export on its /tmp, with the
# default options.  On NFSv3 its locks need an rpcbind and rpc.statd of its
# own, in its network namespace, and so a /run of its own.  Sets $b_init to
# that init's pid as A sees it.
b_up() {
    local k=$1 kind=$2 unshare_pid statd=: b_options
    local src=10.98.$k.1:/tmp type=nfs opts=vers=4.2
    if [ "$kind" = cifs ]; then
        src=//10.98.$k.1/$scenario type=cifs opts=username=root,password=vorkelin,vers=3.1.1
    elif [ "$(nfs_version_of "$scenario")" = 3 ]; then
        src=10.98.$k.1:/srv/lab/$k/root/tmp opts=vers=3
        statd='mount -t tmpfs -o mode=755 run /run && mount -t tmpfs -o mode=755 nfsstate /var/lib/nfs &&
            mkdir -p /run/rpcbind /var/lib/nfs/sm /var/lib/nfs/sm.bak && rpcbind -w && rpc.statd --no-notify'
    fi
    b_options=$(b_options_of "$scenario")
    opts+=${b_options:+,$b_options}
    rm -f "$work/b.ready"
    # shellcheck disable=SC2016 # expanded by B's shell
    nsenter --net="/run/netns/vkb$k" unshare --uts --mount --pid --fork --mount-proc --propagation private \
        bash -c '. "$7" && hostname "b$1" && eval "$6" && mount_retrying -t "$2" -o "$3" "$4" /tmp && : >"$5" &&
            exec sleep 100000' \
        b "$k" "$type" "$opts" "$src" "$work/b.ready" "$statd" "${BASH_SOURCE[0]%/*}/common.sh" >"$work/b.log" 2>&1 &
    unshare_pid=$!
    b_init=
    # Under TCG with 2 processors an NFSv3 B's rpcbind, rpc.statd and mount
    # took more than 60 s on 5.10 while the other scenarios ran.
    if ! within 180 test -e "$work/b.ready"; then
        harness_failed "client B did not come up: $(oneline "$work/b.log")"
    fi
    b_init=$(cat "/proc/$unshare_pid/task/$unshare_pid/children")
    b_init=${b_init% }
    in_b test -x "$bin" || harness_failed "client B cannot see the program at $bin in its mount namespace"
    note "client B: $(in_b findmnt -no FSTYPE,SOURCE,OPTIONS /tmp | tail -n 1), init $b_init"
}

# Client B's set-up failed, or nsenter could not start the program in its
# namespaces (or unshare in another's): the program was not run, and
# nothing can be said of it.  Ends
# the scenario, which guest.sh reports as harness-failed, not failed.
harness_failed() {
    fault "the harness, not the program: $*"
    end
    tidy >/dev/null
    b_down
    echo "the checks stopped: the harness failed"
    exit 3
}
# Ends client B: its mount first, then its init, and with it every process
# of its.  Left to the end of the pid namespace, an NFSv3 B's unmount came
# after its rpc.statd had gone, and held up the scenario's end for two
# minutes.
b_down() {
    local t0
    [ -n "${b_init:-}" ] || return 0
    t0=$(now_ms)
    in_b umount /tmp || in_b umount -l /tmp || note "B cannot unmount its /tmp"
    kill -KILL "$b_init"
    within 30 dead "$b_init" || note "client B's init $b_init outlives SIGKILL by 30 s"
    note "client B ended in $(($(now_ms) - t0)) ms"
}

# Runs a command in B's namespaces.
in_b() {
    nsenter -t "$b_init" --net --uts --mount --pid -- "$@"
}

# Runs vorkelin as client A ("a") or B ("b") with the words given, its
# output into $work/NAME.out and .err.  Sets $status and $took (ms).
run() {
    local who=$1 name=$2 t0 watchdog
    shift 2
    t0=$(now_ms)
    # Seen while it still hangs, before the timeout kills it.
    (
        pause 80
        blocked_tasks >"$work/$name.blocked"
    ) &
    watchdog=$!
    if [ "$who" = a ]; then
        timeout -k 5 90 "$bin" "$@" >"$work/$name.out" 2>"$work/$name.err"
    else
        timeout -k 5 90 nsenter -t "$b_init" --net --uts --mount --pid -- \
            "$bin" "$@" >"$work/$name.out" 2>"$work/$name.err"
    fi
    status=$?
    took=$(($(now_ms) - t0))
    kill "$watchdog" 2>/dev/null
    wait "$watchdog" 2>/dev/null
    if [ "$who" = b ] && grep -q '^nsenter: ' "$work/$name.err"; then
        harness_failed "B's vorkelin $* was not run: $(oneline "$work/$name.err")"
    fi
    echo "  ${who^^}\$ vorkelin $*: exit status $status (${took} ms) $(kclock)"
    said stdout "$work/$name.out"
    said stderr "$work/$name.err"
    case $status in
    0) ;;
    124 | 137)
        fault "$who's vorkelin $* did not end within 90s"
        cat "$work/$name.blocked" 2>/dev/null
        ;;
    143) fault "$who's vorkelin $* was ended by SIGTERM (exit status 143)" ;;
    *) fault "$who's vorkelin $* exited with status $status" ;;
    esac
}

# The VM's tasks blocked in the kernel, with their stacks (sysrq's "w"),
# for a command that hangs: an NFS client waiting for a server that does
# not answer shows where.
blocked_tasks() {
    local mark
    mark="vorkelin-vm: blocked tasks at $(now_ms)"
    echo "$mark" >/dev/kmsg
    echo w >/proc/sysrq-trigger
    pause 1
    note "the tasks blocked in the kernel:"
    dmesg | sed -n "/$mark/,\$p" | sed '1d; s/^/  | /' | head -n 300
}

# Bystanders: processes no command may signal, one in A's namespaces and,
# once B is up, one in B's (its nsenter lives as long as it does).
bystanders=()
bystander() {
    if [ "$1" = a ]; then
        sleep 100000 &
    else
        in_b sleep 100000 &
    fi
    bystanders+=($!)
}
bystanders_alive() {
    local p
    for p in "${bystanders[@]}"; do
        alive "$p" || fault "the bystander $p was ended"
    done
}

# Starts client $1's daemon; sets $daemon to it (as A sees it), or empty.
start_daemon() {
    local who=$1 name=$2 before p
    before=$(daemons | list)
    run "$who" "$name" start
    daemon=
    if within $settle has_line "server start..." "$work/$name.out"; then
        for p in $(daemons); do
            [[ " $before " == *" $p "* ]] || daemon=$p
        done
    fi
    if [ -z "$daemon" ]; then
        fault "$who's start registered no daemon"
    fi
    said "stdout, with its daemon's" "$work/$name.out"
    show_tmp
}

# Runs a plain stop of client $1 and checks that it ends the daemon $3.
stop_ends() {
    local who=$1 name=$2 target=$3
    run "$who" "$name" stop
    grep -qxF "server stop..." "$work/$name.out" ||
        fault "$who's stop said $(oneline "$work/$name.out"), not \"server stop...\""
    if [ -n "$target" ] && ! within 10 dead "$target"; then
        fault "$who's stop did not end the daemon $target"
    fi
}

# Checks that a stop signalled nothing and left the daemon $2 and its file,
# refusing with a line that ends "; not stopping".
refused() {
    local name=$1 target=$2 fpid=$3
    pause 1
    alive "$target" || fault "the daemon $target was ended"
    [ "$(file_pid)" = "$fpid" ] || fault "the PID file changed: it holds $(od -An -c $pidfile 2>&1 | head -c 100)"
    grep -qxF "server stop..." "$work/$name.out" && fault "it said \"server stop...\""
    grep -q '; not stopping$' "$work/$name.err" ||
        fault "it refused with no reason: standard error $(oneline "$work/$name.err")"
    bystanders_alive
}

# Ends every vorkelin process, clears /tmp and gives the cut-off client its
# server back, saying what it cleared.
tidy() {
    nft delete table ip "vkcut$k" 2>/dev/null
    end_daemons
    if ! tmp_empty; then
        note "clearing /tmp: $(names)"
        find /tmp -mindepth 1 -maxdepth 1 -exec rm -rf {} +
    fi
}

# Cuts client A off from its server: NFS's port, both ways, in the VM's
# own network namespace, which only A's traffic to this lab leaves.
cut_a() {
    nft -f - <<EOF
table ip vkcut$k {
    chain out { type filter hook output priority 0; ip daddr 10.99.$k.1 tcp dport 2049 drop; }
    chain in { type filter hook input priority 0; ip saddr 10.99.$k.1 tcp sport 2049 drop; }
}
EOF
    cut_at=$(now_ms)
    note "A cut off from its server (nft drops port 2049) $(kclock)"
}
reconnect_a() {
    nft delete table ip "vkcut$k"
    reconnected_at=$(now_ms)
    note "A reconnected after $(((reconnected_at - cut_at) / 1000)) s $(kclock)"
}
# Sleeps until $1 seconds after the cut.
until_cut_plus() {
    local left=$((cut_at + $1 * 1000 - $(now_ms)))
    if ((left > 0)); then
        pause "$((left / 1000)).$(printf %03d $((left % 1000)))"
    fi
}
restart_server() {
    local t0
    t0=$(now_ms)
    echo "restart $t0" >"/srv/lab/$k/ctl"
    if within 60 has_line_starting "$t0 " "/srv/lab/$k/replies"; then
        note "the server restarted (rpc.nfsd 0; rpc.nfsd 8: status $(grep "^$t0 " "/srv/lab/$k/replies" | cut -d' ' -f2)) in $(($(now_ms) - t0)) ms $(kclock)"
    else
        fault "the server did not restart within 60 s"
    fi
}

# ---- full export

# Fills the lab's disk to its last block, beside the export.
fill_disk() {
    local disk=/srv/lab/$k/disk-$scenario free
    sync
    free=$(($(stat -f -c '%a * %S' "$disk")))
    fallocate -l "$free" "$disk/fill" 2>/dev/null || fallocate -l $((free - 65536)) "$disk/fill" || :
    dd if=/dev/zero of="$disk/fill-rest" bs=4096 2>/dev/null
    dd if=/dev/zero of="$disk/fill-last" bs=512 2>/dev/null
    sync
    note "the export's disk: $(stat -f -c '%a of %b blocks of %S bytes free' "$disk")"
}
free_disk() {
    rm -f /srv/lab/"$k"/disk-"$scenario"/fill*
    sync
    note "space freed: $(stat -f -c '%a of %b blocks free' "/srv/lab/$k/disk-$scenario")"
}
drop_caches() {
    sync
    echo 3 >/proc/sys/vm/drop_caches
}

check_full() {
    begin a "start on a full export says \"create file error\" and leaves nothing"
    bystander a
    fill_disk
    run a full start
    # Long enough for a daemon that registered to beat and its write to be
    # lost.
    pause 3
    drop_caches
    said "stdout, with its daemon's" "$work/full.out"
    grep -qxF "create file error" "$work/full.out" || fault "the daemon did not say \"create file error\""
    grep -qxF "server start..." "$work/full.out" && fault "the daemon said \"server start...\" on a full export"
    within 10 no_daemons || fault "vorkelin processes live: $(daemons | list)"
    within 15 tmp_clear || fault "/tmp holds $(names) after sync and dropping caches"
    show_tmp
    if ! tmp_empty; then
        within 15 tmp_empty || fault "/tmp still holds $(names) 15 s later"
    fi
    run a full-stop stop
    show_tmp
    end

    begin b "once space is freed, a start registers and a plain stop ends it"
    free_disk
    drop_caches
    start_daemon a after-free
    stop_ends a after-free-stop "$daemon"
    within 10 tmp_clear || fault "/tmp still holds $(names) after stop"
    show_tmp
    end

    begin c "nothing was signalled that should not be"
    bystanders_alive
    tidy
    end
}

# Waits up to $1 s for A's daemon $2 to end, and notes how long after $3
# (ms, when $4) it did, or the fault.
timed_end() {
    local bound=$1 d=$2 since=$3 what=$4 ended
    if ! within "$bound" dead "$d"; then
        fault "A's daemon $d lives ${bound} s after $what"
        return
    fi
    ended=$(($(now_ms) - since))
    note "A's daemon $d ended $ended ms after $what"
    echo "bound: ${ended} ms after $what, to A's daemon's end" >>"$work/bounds"
}

# Client B removes the file of A's daemon: the daemon ends, saying why.
# The time it takes is measured: A's client may believe its cached look at
# the directory for a while.
check_removal() {
    local bound=45 d
    begin "$1" "B removes the file of A's daemon: the daemon ends within ${bound} s, saying why"
    start_daemon a rm-start
    d=$daemon
    if [ -z "$d" ] || { [ -z "${b_init:-}" ] && ! b_up "$k" "$kind"; }; then
        end
        return
    fi
    in_b rm /tmp/vorkelin.pid || fault "B cannot remove the file"
    note "B removed the file $(kclock)"
    timed_end "$bound" "$d" "$(now_ms)" "B removed its file"
    said "A's daemon, stderr" "$work/rm-start.err"
    grep -qxF "vorkelin: /tmp/vorkelin.pid no longer names this daemon; exiting" "$work/rm-start.err" ||
        fault "A's daemon did not say \"vorkelin: /tmp/vorkelin.pid no longer names this daemon; exiting\""
    within 10 tmp_clear || fault "/tmp still holds $(names)"
    show_tmp
    bystanders_alive
    tidy
    end
}

# ---- NFSv4: A cut off past its lease, or its server restarted meanwhile

# A's bystander and daemon: sets $a_daemon, empty when none registered,
# and $a_file to the pid its file holds.
a_daemon=
a_starts() {
    bystander a
    start_daemon a a-start
    a_daemon=$daemon
    a_file=$(file_pid)
}

check_second_client_refuses() {
    begin a "A's daemon runs; B's start refuses and B's stop signals nothing"
    a_starts
    b_up "$k" "$kind" || {
        end
        return 1
    }
    bystander b
    if [ -n "$a_daemon" ]; then
        run b b-start0 start
        pause 2
        [ "$(daemons | list)" = "$a_daemon" ] || fault "vorkelin processes $(daemons_described) live, not A's daemon $a_daemon alone"
        run b b-stop0 stop
        refused b-stop0 "$a_daemon" "$a_file"
    fi
    show_tmp
    end
}

# After A is back: A's daemon ends within the bound, at most one daemon
# remains, and a plain stop of the client that started each ends it.
check_after_reconnect() {
    local p
    timed_end 60 "$a_daemon" "$reconnected_at" "A was reconnected"
    said "A's daemon, stderr" "$work/a-start.err"
    grep -qE "^vorkelin: /tmp/vorkelin\.pid( no longer names this daemon|: the server no longer holds the daemon's lock \(.+\)); exiting\$" \
        "$work/a-start.err" || fault "A's daemon did not say why it ended"
    note "A's daemon's last heartbeats: $(grep -c 'Daemon is running' "$work/a-start.out") in all"
    end

    begin c "at most one daemon lives; a plain stop of the client that started it ends each"
    note "vorkelin processes: $(daemons_described)"
    (($(daemons | wc -l) <= 1)) || fault "$(daemons | wc -l) daemons live: $(daemons_described)"
    show_tmp
    for p in $(daemons); do
        if [ "$(client_of "$p")" = B ]; then
            stop_ends b "b-stop-$p" "$p"
        else
            stop_ends a "a-stop-$p" "$p"
        fi
    done
    no_daemons || fault "vorkelin processes outlive their clients' stops: $(daemons_described)"
    bystanders_alive
    show_tmp
    end

    begin d "no start is refused for ever: A's start, then its stop"
    start_daemon a a-again
    [ -n "$daemon" ] && stop_ends a a-again-stop "$daemon"
    bystanders_alive
    tidy
    show_tmp
    end
}

# Check b, titled $1: A is cut off for three leases, and $2 s into the
# cut B stops, then starts.  Any further words run right after the cut.
check_cut_off() {
    local cut_title=$1 b_acts=$2
    shift 2
    check_second_client_refuses || return
    begin b "$cut_title"
    cut_a
    (($# == 0)) || "$@"
    until_cut_plus "$b_acts"
    run b b-stop stop
    run b b-start start
    pause 2
    note "vorkelin processes: $(daemons_described)"
    until_cut_plus $((3 * lease))
    reconnect_a
    check_after_reconnect
}

check_lease() {
    check_cut_off "A cut off past its lease ($((3 * lease)) s, lease $lease s); meanwhile B stops, then starts" \
        $((lease + 5))
}

check_restart() {
    check_cut_off "the server restarts while A is cut off ($((3 * lease)) s) past the grace period ($lease s); B stops, then starts" \
        $((lease + 6)) restart_server_soon
}
restart_server_soon() {
    pause 1
    restart_server
}

heartbeats() {
    beats_of a-start
}
beats_again() {
    (($(heartbeats) > beats + 2))
}
check_lease_alone() {
    begin a "A's daemon runs"
    a_starts
    end
    [ -n "$a_daemon" ] || return

    begin b "A cut off past its lease ($((3 * lease)) s, lease $lease s), nobody else acting: A keeps its daemon and lock"
    cut_a
    until_cut_plus $((3 * lease))
    beats=$(heartbeats)
    reconnect_a
    if within 60 beats_again; then
        note "A's daemon beats again $(($(now_ms) - reconnected_at)) ms after A was reconnected"
    else
        fault "A's daemon does not beat again within 60 s of A's reconnection"
    fi
    pause 5
    alive "$a_daemon" || fault "A's daemon $a_daemon ended"
    file_names "$a_daemon" || fault "the PID file does not name A's daemon $a_daemon"
    said "A's daemon, stderr" "$work/a-start.err"
    show_tmp
    # The server still has A's lock: a second client's stop finds it held.
    if b_up "$k" "$kind"; then
        bystander b
        run b b-stop stop
        refused b-stop "$a_daemon" "$a_file"
    fi
    end

    begin c "a plain stop from A ends its daemon"
    stop_ends a a-stop "$a_daemon"
    [ -s "$work/a-stop.err" ] && fault "A's stop said $(oneline "$work/a-stop.err") on standard error"
    within 10 tmp_clear || fault "/tmp still holds $(names)"
    bystanders_alive
    tidy
    show_tmp
    end

    check_removal d
}

# ---- CIFS: a stop whose pid is the number in the file

# Runs a stop of client B ("b"), or of another pid namespace on A's mount
# of /tmp ("other"), as pid $3 in its pid namespace where $3 is given:
# ns_last_pid is set there right before the fork.  Sets $stop_pid to the
# pid it had.
stop_as_pid() {
    local who=$1 name=$2 want=$3
    # shellcheck disable=SC2016 # expanded by the shell in the namespace
    local script='if [ -n "$1" ]; then echo $(($1 - 1)) >/proc/sys/kernel/ns_last_pid; fi; "$2" stop >"$3.out" 2>"$3.err" & p=$!; wait $p; s=$?; echo "$p $s" >"$3.pid"'
    local rc=0
    rm -f "$work/$name.pid"
    if [ "$who" = b ]; then
        timeout -k 5 90 nsenter -t "$b_init" --net --uts --mount --pid -- bash -c "$script" s "$want" "$bin" "$work/$name" || rc=$?
    else
        # Another pid namespace of this host, on the same mount of /tmp.
        timeout -k 5 90 unshare --pid --fork --mount --mount-proc bash -c "$script" s "$want" "$bin" "$work/$name" || rc=$?
    fi
    # No pid noted, and no timeout: the namespaces were not entered.
    if ! read -r stop_pid status 2>/dev/null <"$work/$name.pid"; then
        ((rc == 124 || rc == 137)) || harness_failed "no stop could be run in $who's namespaces (status $rc)"
        stop_pid="?" status=$rc
    fi
    echo "  ${who^^}\$ vorkelin stop as pid $stop_pid${want:+ (the file holds $want)}: exit status $status"
    said stdout "$work/$name.out"
    said stderr "$work/$name.err"
    if [ -n "$want" ] && [ "$stop_pid" != "$want" ]; then
        fault "the collision could not be arranged: the stop was pid $stop_pid"
    fi
    case $status in
    0) ;;
    124 | 137) fault "the stop did not end within 90s" ;;
    143) fault "the stop signalled itself (exit status 143)" ;;
    *) fault "the stop exited with status $status" ;;
    esac
}

check_cifs_pids() {
    begin a "A's daemon runs (default options), costing the server requests; B's stop, whose pid in its namespace is the number in A's file, signals nothing and refuses"
    a_starts
    [ -n "$a_daemon" ] && count_requests "$a_daemon" a-start ""
    if [ -z "$a_daemon" ] || ! b_up "$k" "$kind"; then
        end
        return
    fi
    bystander b
    stop_as_pid b b-collide "$a_file"
    refused b-collide "$a_daemon" "$a_file"
    end

    begin b "B's stop with no collision signals nothing and refuses"
    run b b-stop stop
    refused b-stop "$a_daemon" "$a_file"
    end

    begin c "a stop of another pid namespace on the same mount signals nothing and leaves the daemon and its file"
    stop_as_pid other other-collide "$a_file"
    refused other-collide "$a_daemon" "$a_file"
    stop_as_pid other other-plain ""
    refused other-plain "$a_daemon" "$a_file"
    end

    begin d "a plain stop from A ends its daemon; a new start works"
    stop_ends a a-stop "$a_daemon"
    start_daemon a a-again
    [ -n "$daemon" ] && stop_ends a a-again-stop "$daemon"
    within 10 tmp_clear || fault "/tmp still holds $(names)"
    bystanders_alive
    tidy
    end

    check_removal e
}

# ---- B's mount keeps its locks on the client (nolock, local_lock=all, nobrl)

check_local_locks() {
    local option why
    option=$(b_options_of "$scenario")
    why="vorkelin: /tmp/vorkelin.pid: /tmp is mounted to keep its locks on this client (nolock, local_lock=, nobrl)"
    begin a "B's start, where /tmp is mounted $option, registers no daemon, saying why, and leaves nothing"
    if ! b_up "$k" "$kind"; then
        end
        return
    fi
    bystander b
    run b b-start start
    within $settle has_line "create file error" "$work/b-start.out" ||
        fault "B's daemon did not say \"create file error\": $(oneline "$work/b-start.out")"
    grep -qxF "server start..." "$work/b-start.out" && fault "B's daemon registered on a mount whose locks A cannot see"
    within 10 has_line_starting "$why" "$work/b-start.err" ||
        fault "B's daemon did not say why: standard error $(oneline "$work/b-start.err")"
    within 10 no_daemons || fault "vorkelin processes live: $(daemons_described)"
    within 10 tmp_clear || fault "/tmp holds $(names)"
    show_tmp
    end

    begin b "A's daemon runs (default options): B's stop, mounted $option, which cannot see its lock, refuses and leaves it and its file; B's start refuses"
    a_starts
    # B's client may believe its cached lookup of the name, which found
    # nothing, for up to acdirmax (60 s).
    if [ -n "$a_daemon" ] && ! within 90 in_b test -e $pidfile; then
        fault "B does not see A's file within 90 s"
    fi
    if [ -n "$a_daemon" ]; then
        run b b-stop stop
        refused b-stop "$a_daemon" "$a_file"
        has_line_starting "$why" "$work/b-stop.err" || fault "B's stop did not say that its mount keeps the locks local"
        run b b-start2 start
        grep -qxF "the server is exited, so safe exit" "$work/b-start2.err" ||
            fault "B's start said $(oneline "$work/b-start2.err"), not \"the server is exited, so safe exit\""
        pause 1
        [ "$(daemons | list)" = "$a_daemon" ] || fault "vorkelin processes $(daemons_described) live, not A's daemon $a_daemon alone"
    fi
    show_tmp
    end

    begin c "A's plain stop ends its daemon; B's stop then finds nothing"
    [ -n "$a_daemon" ] && stop_ends a a-stop "$a_daemon"
    within 10 tmp_clear || fault "/tmp still holds $(names) after A's stop"
    run b b-stop2 stop
    grep -qxF " no find the process" "$work/b-stop2.out" ||
        fault "B's stop said $(oneline "$work/b-stop2.out"), not \" no find the process\""
    bystanders_alive
    tidy
    end
}

# ---- NFSv4.2: a reader on B read-locks the byte of A's daemon while A is cut off

# A reader on B: opens the file, takes a read lock on the daemon's byte
# (retried for 30 s), says "locked", and holds it until $work/let-go exists;
# B's end ends it otherwise.
b_reader() {
    rm -f "$work/let-go" "$work/reader.out"
    # shellcheck disable=SC2016 # perl's
    in_b perl -e '
        use Fcntl;
        my ($file, $let_go) = @ARGV;
        open(my $f, "<", $file) or die "open: $!\n";
        my $lock = pack("s s x4 q q i x4", F_RDLCK, SEEK_SET, 1 << 30, 1, 0);
        my $tries = 0;
        until (fcntl($f, F_SETLK, $lock)) {
            die "lock: $!\n" if ++$tries > 300;
            select(undef, undef, undef, 0.1);
        }
        $| = 1;
        print "locked\n";
        select(undef, undef, undef, 0.05) until -e $let_go;
        close($f);
        print "let go\n";' /tmp/vorkelin.pid "$work/let-go" >"$work/reader.out" 2>&1 &
}

check_reader_across_lease() {
    local refusal="vorkelin: /tmp/vorkelin.pid is read-locked by another process while its daemon may be running; not stopping"
    begin a "A's daemon runs; client B is up"
    a_starts
    if [ -z "$a_daemon" ] || ! b_up "$k" "$kind"; then
        end
        return
    fi
    bystander b
    end

    begin b "A cut off past its lease ($((lease * 25 / 10)) s, lease $lease s); meanwhile a reader on B read-locks the daemon's byte; once A is back, every stop refuses, saying readers hold it while its daemon may run"
    cut_a
    until_cut_plus $((lease + 5))
    b_reader
    within 40 has_line locked "$work/reader.out" || fault "B's reader got no read lock: $(oneline "$work/reader.out")"
    note "B's reader holds a read lock on the daemon's byte $(kclock)"
    until_cut_plus $((lease * 25 / 10))
    reconnect_a
    beats=$(heartbeats)
    within 60 beats_again || fault "A's daemon does not beat again within 60 s of A's reconnection"
    said "A's daemon, stderr" "$work/a-start.err"
    run b b-stop1 stop
    refused b-stop1 "$a_daemon" "$a_file"
    grep -qxF "$refusal" "$work/b-stop1.err" || fault "B's stop did not say that readers hold the byte while its daemon may run"
    run a a-stop1 stop
    refused a-stop1 "$a_daemon" "$a_file"
    grep -qxF "$refusal" "$work/a-stop1.err" || fault "A's stop did not say that readers hold the byte while its daemon may run"
    end

    begin c "the reader lets go, and B's stop at once leaves A's live daemon and its file (the daemon takes its lock back)"
    : >"$work/let-go"
    within 10 has_line "let go" "$work/reader.out" || fault "B's reader did not let go"
    run b b-stop2 stop
    refused b-stop2 "$a_daemon" "$a_file"
    grep -q "was stale" "$work/b-stop2.err" && fault "B's stop called the live daemon's file stale"
    lives_on "$a_daemon" a-start 3
    end

    begin d "a plain stop from A ends its daemon; a start then registers"
    nothing_locks_a_out
    end
}

# ---- requests to the server per heartbeat

# Each operation the NFS client sent for the mount on /tmp, and how many
# times, a line each (the mount's per-op statistics).
mount_ops() {
    awk '
        /^device / { on = index($0, " mounted on /tmp with ") > 0; ops = 0; next }
        on && /per-op statistics/ { ops = 1; next }
        on && ops && $1 ~ /:$/ { sub(/:$/, "", $1); print $1, $2 }' /proc/self/mountstats
}

# Each SMB2 command the CIFS client sent for the share on /tmp, and how
# many times, a line each: the share's counts in /proc/fs/cifs/Stats,
# listed under its \\SERVER\SHARE.  Every mount of a server has the one
# connection, whose packets cannot tell the shares apart; these can.
share_ops() {
    local share
    share=$(findmnt -no SOURCE /tmp)
    awk -v share="${share//\//\\\\}" '
        /^[0-9]+\) / { on = $2 == share; next }
        on && $1 ~ /^[A-Za-z]+:$/ && $1 != "SMBs:" && $2 ~ /^[0-9]+$/ { sub(/:$/, "", $1); print $1, $2 }' \
        /proc/fs/cifs/Stats
}

# The requests the client has sent for /tmp so far, by operation.
client_ops() {
    if [ "$kind" = cifs ]; then share_ops; else mount_ops; fi
}

# Counts what A sends its server that carries data (more than a bare
# acknowledgement): to the service's port $1 (NFS's, SMB's), and to any
# other (NLM's lockd, rpcbind), where NFSv3's locks go, which the mount's
# statistics leave out.  The CIFS scenarios of a lab count at once: a
# table each.
count_packets() {
    nft -f - <<EOF
table ip $counters {
    counter service {}
    counter other {}
    chain out {
        type filter hook output priority 0;
        ip daddr 10.99.$k.1 tcp dport $1 ip length > 80 counter name "service"
        ip daddr 10.99.$k.1 tcp dport != $1 ip length > 80 counter name "other"
        ip daddr 10.99.$k.1 meta l4proto udp counter name "other"
    }
}
EOF
}
packets() {
    nft list counter ip "$counters" "$1" | sed -n 's/.*packets \([0-9]*\).*/\1/p'
}

beats_of() {
    lines_holding 'Daemon is running' "$work/$1.out"
}
beats_past() {
    (($(beats_of "$1") >= $2))
}

# Counts the requests A's client sends its server over 10 heartbeats of
# the idle daemon $1 started by start NAME $2, the mount's options being
# $3, and notes them per heartbeat.  The counts begin and end right after
# a heartbeat.
count_requests() {
    local d=$1 name=$2 options=$3 b0 b1 ops0 ops1 service0 other0 per line port=2049 protocol
    local counters=vkcount_${scenario//-/_}
    protocol=NFSv$(nfs_version_of "$scenario")
    if [ "$kind" = cifs ]; then
        port=445 protocol=CIFS
        [ -r /proc/fs/cifs/Stats ] || fault "no /proc/fs/cifs/Stats: the CIFS client's requests cannot be counted"
    fi
    count_packets $port
    b0=$(beats_of "$name")
    within 10 beats_past "$name" $((b0 + 1))
    ops0=$(client_ops) service0=$(packets service) other0=$(packets other) b0=$(beats_of "$name")
    if ! within 60 beats_past "$name" $((b0 + 10)); then
        fault "A's daemon did not beat 10 times within 60 s"
    fi
    ops1=$(client_ops) b1=$(beats_of "$name")
    per=$(awk -v beats=$((b1 - b0)) '
        NR == FNR { before[$1] = $2; next }
        $2 > before[$1] { n = $2 - before[$1]; all += n; list = list sprintf(" %s %d,", $1, n) }
        END { sub(/,$/, "", list); printf "%.1f per heartbeat (%d over %d:%s)", all / beats, all, beats, list }' \
        <(echo "$ops0") <(echo "$ops1"))
    line="requests, $protocol ${options:-default options}: $per;"
    if [ "$kind" = cifs ]; then
        line+=" packets with data to port 445: $(($(packets service) - service0)) (on the one connection of all the shares of the lab's server)"
    else
        line+=" packets with data to the server: NFS $(($(packets service) - service0)), other ports $(($(packets other) - other0))"
    fi
    nft delete table ip "$counters"
    alive "$d" || fault "A's daemon $d ended while it was counted"
    note "$line"
    echo "$line" >>"$work/bounds"
}

# ---- an export withdrawn and restored; a soft mount's outage

# Has the lab's server run one of serve's commands and waits for its
# reply, for up to $2 s; notes its status and how long it took.
tell_server() {
    local what=$1 limit=$2 t0 rc
    t0=$(now_ms)
    echo "$what $t0" >"/srv/lab/$k/ctl"
    if ! within "$limit" has_line_starting "$t0 " "/srv/lab/$k/replies"; then
        fault "the server did not do \"$what\" within $limit s"
        return 1
    fi
    rc=$(grep "^$t0 " "/srv/lab/$k/replies" | cut -d' ' -f2)
    note "the server did \"$what\" (status $rc) in $(($(now_ms) - t0)) ms $(kclock)"
    server_said=/srv/lab/$k/states-$t0
    [ "$rc" = 0 ] || fault "the server's \"$what\" failed (status $rc)"
}

# What nfsd holds for A's client: its opens, locks and delegations.
a_states() {
    tell_server states 30 || return
    note "nfsd holds for A: $(grep "^10\.99\.$k\.2:" "$server_said" |
        sed -n 's/.*type: \([a-z]*\)\(, access: \([a-z-]*\)\)\{0,1\}.*/\1 \3/p' | sort | uniq -c |
        awk '{ printf "%s%s x %s%s", (NR > 1 ? "; " : ""), $1, $2, ($3 == "" ? "" : " (" $3 ")") }')"
}

# A's daemon, started by start NAME $1, said nothing on standard error but,
# at most once, that it could not check its file and goes on.
doubted_at_most_once() {
    local err=$work/$1.err doubt='^vorkelin: /tmp/vorkelin\.pid( cannot be checked \(.+\)|: .+); going on$' doubts
    said "A's daemon, stderr" "$err"
    doubts=$(grep -cE "$doubt" "$err")
    ((doubts <= 1)) || fault "A's daemon said $doubts times that it cannot check its file"
    if grep -vqE "$doubt" "$err"; then
        grep -vE "$doubt" "$err" >"$work/undoubted"
        fault "A's daemon said on standard error: $(oneline "$work/undoubted")"
    fi
}

# A's daemon $1 (started by start NAME $2) lives on while it is watched
# for $3 s, and beats 3 times more after.
lives_on() {
    local d=$1 name=$2 t0 beats
    t0=$(now_ms)
    while (($(now_ms) - t0 < $3 * 1000)); do
        if dead "$d"; then
            fault "A's daemon $d ended $(($(now_ms) - t0)) ms into the $3 s watched"
            return 1
        fi
        pause 0.2
    done
    beats=$(beats_of "$name")
    within 60 beats_past "$name" $((beats + 3)) || fault "A's daemon $d has not beaten 3 times within 60 s"
    alive "$d" || fault "A's daemon $d ended"
    file_names "$d" || fault "the PID file does not name A's daemon $d: $(od -An -c $pidfile 2>&1 | head -c 100)"
}

# The server still has A's lock: B's stop finds it held, and B's start
# finds the file.
b_refused() {
    bystander b
    run b b-stop stop
    refused b-stop "$a_daemon" "$a_file"
    run b b-start start
    grep -qxF "the server is exited, so safe exit" "$work/b-start.err" ||
        fault "B's start said $(oneline "$work/b-start.err"), not \"the server is exited, so safe exit\""
    pause 1
    [ "$(daemons | list)" = "$a_daemon" ] || fault "vorkelin processes $(daemons_described) live, not A's daemon $a_daemon alone"
}

# A's stop ends its daemon, and nothing is left that keeps A out: a start
# registers and a stop ends it.
nothing_locks_a_out() {
    stop_ends a a-stop "$a_daemon"
    within 10 tmp_clear || fault "/tmp still holds $(names) after A's stop"
    start_daemon a a-again
    [ -n "$daemon" ] && stop_ends a a-again-stop "$daemon"
    within 10 tmp_clear || fault "/tmp still holds $(names)"
    bystanders_alive
    tidy
    show_tmp
}

check_unexport() {
    begin a "A's daemon runs (mounted with the default options): the requests it costs the server"
    a_starts
    [ -n "$a_daemon" ] && count_requests "$a_daemon" a-start ""
    b_up "$k" "$kind"
    end
    [ -n "$a_daemon" ] && [ -n "${b_init:-}" ] || return

    begin b "the server withdraws its exports for 3 s and restores them (exportfs -ua; sleep 3; exportfs -a): A's daemon goes on"
    tell_server unexport 60
    lives_on "$a_daemon" a-start 12
    doubted_at_most_once a-start
    show_tmp
    end

    begin c "the server still holds A's lock: B's stop refuses, B's start finds the file"
    b_refused
    end

    begin d "A's stop ends its daemon; a start then registers: nothing locks A out"
    nothing_locks_a_out
    end

    if [ "$(nfs_version_of "$scenario")" = 3 ]; then
        begin e "A's daemon ends by SIGTERM, then by SIGKILL, while the exports are withdrawn: every stop refuses, saying what holds the file, until the server releases the lock"
        kept_lock TERM
        kept_lock KILL
        end
    fi
}

# A's daemon ends by signal $1 while the server's exports are withdrawn.
# An NFSv3 server refuses its unlock and keeps the lock, for no process of
# any client, and to every client it looks like a lock of another host:
# every stop refuses, saying so, and every start finds the file, until the
# server's administrator releases the lock.  Then a stop clears the file
# and a start registers.
kept_lock() {
    local sig=$1 d t0 who line="vorkelin: /tmp/vorkelin.pid is locked on the NFS server for no process here; not stopping"
    start_daemon a "kept-$sig"
    d=$daemon
    [ -n "$d" ] || return
    a_file=$(file_pid)
    t0=$(now_ms)
    echo "unexport $t0" >"/srv/lab/$k/ctl"
    pause 1
    kill "-$sig" "$d"
    note "SIG$sig sent to A's daemon $d $(($(now_ms) - t0)) ms into the withdrawal $(kclock)"
    within 10 dead "$d" || fault "A's daemon $d outlives SIG$sig by 10 s"
    within 60 has_line_starting "$t0 " "/srv/lab/$k/replies" || fault "the server did not restore its exports within 60 s"
    show_tmp
    # Long after the exports are back: the lock is kept, not late.
    pause 10
    for who in a b; do
        run "$who" "kept-$sig-stop-$who" stop
        has_line " no find the process" "$work/kept-$sig-stop-$who.out" ||
            fault "$who's stop said $(oneline "$work/kept-$sig-stop-$who.out"), not \" no find the process\""
        has_line "$line" "$work/kept-$sig-stop-$who.err" ||
            fault "$who's stop said $(oneline "$work/kept-$sig-stop-$who.err") on standard error, not \"$line\""
        [ "$(file_pid)" = "$a_file" ] || fault "the PID file changed: it holds $(od -An -c "$pidfile" 2>&1 | head -c 100)"
    done
    run a "kept-$sig-start" start
    has_line "the server is exited, so safe exit" "$work/kept-$sig-start.err" ||
        fault "A's start said $(oneline "$work/kept-$sig-start.err"), not \"the server is exited, so safe exit\""
    pause 1
    no_daemons || fault "vorkelin processes live: $(daemons_described)"
    tell_server unlock 30
    run a "kept-$sig-clear" stop
    has_line "vorkelin: /tmp/vorkelin.pid was stale; removed" "$work/kept-$sig-clear.err" ||
        fault "once the lock was released, A's stop said $(oneline "$work/kept-$sig-clear.err"), not \"vorkelin: /tmp/vorkelin.pid was stale; removed\""
    within 10 tmp_clear || fault "/tmp still holds $(names) after A's stop"
    start_daemon a "kept-$sig-again"
    [ -n "$daemon" ] && stop_ends a "kept-$sig-again-stop" "$daemon"
    bystanders_alive
    tidy
    show_tmp
}

check_soft() {
    begin a "A's daemon runs on a soft mount; B's stop opens the file for writing (recalling A's delegation) and refuses"
    a_starts
    if [ -z "$a_daemon" ] || ! b_up "$k" "$kind"; then
        end
        return
    fi
    a_states
    bystander b
    run b b-stop0 stop
    refused b-stop0 "$a_daemon" "$a_file"
    a_states
    end

    begin b "A cut off for 20 s (soft,timeo=10,retrans=1; lease $lease s): A's daemon does not end"
    cut_a
    while (($(now_ms) - cut_at < 20000)); do
        dead "$a_daemon" && break
        pause 0.2
    done
    alive "$a_daemon" || fault "A's daemon $a_daemon ended $(($(now_ms) - cut_at)) ms into the outage"
    reconnect_a
    lives_on "$a_daemon" a-start 5
    doubted_at_most_once a-start
    show_tmp
    end

    begin c "after the outage the server holds A's lock: B's stop refuses, B's start finds the file"
    a_states
    b_refused
    end

    begin d "A's stop ends its daemon; a start then registers: nothing locks A out"
    nothing_locks_a_out
    end
}

# ---- B moves, rewrites or removes the file under A's long attribute caches

# The bound on the time in which A's daemon sees what B did: the heartbeat
# after it, or the one after that; where A's client may believe its cached
# attributes for $cache s (CIFS's actimeo), 2 heartbeats after those s.
# Waits for A's daemon $1, started by start NAME $2, to end after B's act
# at $3 (ms), when it had beaten $4 times, described by $5, and notes when
# it did.
ends_in_bound() {
    local d=$1 name=$2 at=$3 beats_then=$4 what=$5 ended after
    if ((cache > 0)); then
        while (($(now_ms) - at < cache * 1000)) && alive "$d"; do
            pause 0.1
        done
        beats_then=$(beats_of "$name")
    fi
    if ! within $((cache > 0 ? 30 : 20)) dead "$d"; then
        fault "A's daemon $d lives $((($(now_ms) - at) / 1000)) s after $what; it beat $(($(beats_of "$name") - beats_then)) times after the first $cache s"
        return 1
    fi
    ended=$(($(now_ms) - at))
    after=$(($(beats_of "$name") - beats_then))
    note "A's daemon $d ended $ended ms after $what, $after heartbeats after the first $cache s $(kclock)"
    echo "bound: ${ended} ms after $what, to A's daemon's end ($after heartbeats after the first $cache s)" >>"$work/bounds"
    ((after <= 2)) || fault "A's daemon beat $after times after the first $cache s (2 at most)"
    said "A's daemon, stderr" "$work/$name.err"
    grep -qxF "vorkelin: /tmp/vorkelin.pid no longer names this daemon; exiting" "$work/$name.err" ||
        fault "A's daemon did not say \"vorkelin: /tmp/vorkelin.pid no longer names this daemon; exiting\""
}

# A's daemon for the case at hand, started by start NAME $1, with B up.
case_daemon() {
    start_daemon a "$1"
    a_daemon=$daemon
    a_file=$(file_pid)
    [ -n "$a_daemon" ] && { [ -n "${b_init:-}" ] || b_up "$k" "$kind"; }
}

# The file's modification time as A sees it.
a_mtime() {
    stat -c %y "$pidfile" 2>&1
}
# Whether A sees the file modified since $work/mtime's time.  A listing
# of /tmp that looks at each name (ls -l; a glob does not) is what makes
# CIFS ask the server again.
mtime_moved() {
    # shellcheck disable=SC2012 # for its lstat of each name
    ls -l /tmp >/dev/null
    [ "$pidfile" -nt "$work/mtime" ]
}
# Polls mtime_moved once a second, for up to $1 s: ls is a program.
mtime_moves_within() {
    local deadline=$((SECONDS + $1))
    until mtime_moved; do
        ((SECONDS < deadline)) || return 1
        pause 1
    done
}

check_same_number() {
    local before rewrites=5
    begin "$1" "B rewrites the file in place $rewrites times with A's daemon's own number: the daemon lives on"
    if case_daemon same; then
        before=$(a_mtime)
        touch -r "$pidfile" "$work/mtime"
        for _ in $(seq $rewrites); do
            # shellcheck disable=SC2016 # expanded by B's shell
            in_b sh -c 'printf "%s\n" "$1" >/tmp/vorkelin.pid' rewrite "$a_file" || fault "B cannot write the file"
            pause 0.3
        done
        note "B rewrote it $rewrites times $(kclock)"
        if mtime_moves_within $((cache + 10)); then
            note "A's client sees the rewrite (modification time $before, now $(a_mtime))"
        else
            note "A's client does not see the rewrite $((cache + 10)) s later: the daemon cannot have either"
        fi
        lives_on "$a_daemon" same 1
        [ -s "$work/same.err" ] && fault "A's daemon said $(oneline "$work/same.err") on standard error"
        stop_ends a same-stop "$a_daemon"
    fi
    bystanders_alive
    tidy
    end
}

check_other_number() {
    local at beats
    begin "$1" "B rewrites the file in place with another number: A's daemon ends in the bound, saying why"
    if case_daemon other; then
        in_b sh -c "printf '99999\n' >/tmp/vorkelin.pid" || fault "B cannot write the file"
        at=$(now_ms) beats=$(beats_of other)
        note "B wrote 99999 into it $(kclock)"
        ends_in_bound "$a_daemon" other "$at" "$beats" "B's rewrite"
        show_tmp
    fi
    bystanders_alive
    tidy
    end
}

# True for a 32-bit program under this 64-bit kernel on CIFS: the client
# has no 32-bit entry for its ioctls, so the program cannot ask the server
# what the path names, and sees another client's move only as the client's
# lookups let it, which its read lease keeps for ever.
cifs_query_refused() {
    [ "$kind" = cifs ] && [ "$(od -An -tu1 -j4 -N1 "$bin" | tr -d ' ')" = 1 ] && [ "$(uname -m)" = x86_64 ]
}

check_move() {
    local at beats p
    begin "$1" "B moves the file away (mv) and starts: A's daemon ends in the bound, saying why; B's stop ends B's"
    if cifs_query_refused; then
        note "not run: a 32-bit program under a 64-bit kernel cannot make the CIFS client's query ioctl"
        end
        return
    fi
    if case_daemon moved; then
        in_b mv /tmp/vorkelin.pid /tmp/x || fault "B cannot move the file"
        at=$(now_ms) beats=$(beats_of moved)
        note "B moved it to /tmp/x $(kclock)"
        run b b-start start
        within $settle has_line "server start..." "$work/b-start.out" ||
            fault "B's start registered no daemon: it said $(oneline "$work/b-start.out")"
        ends_in_bound "$a_daemon" moved "$at" "$beats" "B's move"
        note "vorkelin processes: $(daemons_described)"
        for p in $(daemons); do
            [ "$(client_of "$p")" = B ] && stop_ends b b-stop "$p"
        done
        no_daemons || fault "vorkelin processes live: $(daemons_described)"
        show_tmp
    fi
    bystanders_alive
    tidy
    end
}

check_rm() {
    local at beats
    begin "$1" "B removes the file: A's daemon ends in the bound, saying why"
    if case_daemon removed; then
        in_b rm /tmp/vorkelin.pid || fault "B cannot remove the file"
        at=$(now_ms) beats=$(beats_of removed)
        note "B removed it $(kclock)"
        ends_in_bound "$a_daemon" removed "$at" "$beats" "B's removal"
        within 10 tmp_clear || fault "/tmp still holds $(names)"
        show_tmp
    fi
    bystanders_alive
    tidy
    end
}

# Check $1: the requests an idle daemon costs the server with A's mount's
# options.
check_requests() {
    begin "$1" "A's daemon runs (mounted with $(a_options_of "$scenario")): the requests it costs the server"
    a_starts
    [ -n "$a_daemon" ] && count_requests "$a_daemon" a-start "$(a_options_of "$scenario")"
    tidy
    end
}

check_cache() {
    check_requests a
    check_same_number b
    check_other_number c
    check_move d
    check_rm e
}

check_main() {
    scenario=$1
    bin=$2
    summary=$3
    read -r k kind <<<"$(lab_of "$scenario")" || exit 2
    cache=$(a_cache_of "$scenario")
    # Not in /run, which B may have a /run of its own over.
    work=$(mktemp -d "/srv/lab/$k/work.XXXXXX") || exit 2
    export TMPDIR=$work
    : >"$summary"
    echo "kernel $(uname -r); /tmp is $(findmnt -no FSTYPE,SOURCE,OPTIONS /tmp)"
    echo "binary $bin; lab $k: server vks$k, A over vka$k, B over vkb$k; lease $lease s"
    case $scenario in
    full-*) check_full ;;
    nfs4-lease) check_lease ;;
    nfs4-restart) check_restart ;;
    nfs4-alone) check_lease_alone ;;
    cifs-pids) check_cifs_pids ;;
    *-unexport) check_unexport ;;
    nfs4-soft) check_soft ;;
    *nfs*-cache) check_cache ;;
    cifs-move)
        check_requests a
        check_move b
        ;;
    cifs-rewrite)
        check_same_number a
        check_other_number b
        ;;
    cifs-rm) check_rm a ;;
    nfs3-nolock | nfs3-local | cifs-nobrl) check_local_locks ;;
    nfs4-reader) check_reader_across_lease ;;
    esac
    tidy >/dev/null
    b_down
    echo "the checks ended $(kclock)"
    echo
    if [ -s "$work/bounds" ]; then
        cat "$work/bounds"
    fi
    echo "the VM's last kernel messages of NFS and CIFS (every lab's):"
    dmesg | grep -E 'NFS|nfs|CIFS|cifs|lockd|NFSD' | tail -n 40 | sed 's/^/  /'
    rm -rf "$work"
    finish
}

case ${1:-} in
check)
    shift
    set -u
    check_main "$@"
    ;;
serve)
    shift
    serve "$@"
    ;;
esac
