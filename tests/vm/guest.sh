#!/bin/bash
# Init of the VM, once the initramfs (init.sh) has switched to the overlay
# over the host's root.  Makes the /tmp of each scenario asked for on a real
# filesystem at /mnt/SCENARIO (faults.sh makes those of storage at fault,
# and checks them), then runs checks.sh on all of them at once,
# each as init of private mount and pid namespaces with its filesystem bound
# on /tmp, so that every process a scenario starts ends with it.  Then
# powers the VM off.
#
# The share (/vm) holds what the host wrote: config (binary, scenarios,
# modules, limit, suite and its filter), this script, checks.sh, faults.sh,
# common.sh and tests/lib.sh.  For each scenario it gets
# SCENARIO.log (the checks' report), SCENARIO.summary (a line a check),
# SCENARIO.mount (what /tmp was) and SCENARIO.status: the result (pass,
# fail, harness-failed, timeout, error-N or setup-failed) and the seconds
# from this script's start until /tmp was ready and that the checks took.  The
# set-up's trace goes to setup.log and setup-GROUP.log; "done" comes last.
# shellcheck disable=SC2154 # binary, scenarios, modules, limit and suite come from the config
share=/vm
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
    TERM=dumb TMPDIR=/run
exec </dev/null >"$share/setup.log" 2>&1
# common.sh's pause opens a pipe through /dev/fd.
ln -sfn /proc/self/fd /dev/fd
# shellcheck source=/dev/null
. "$share/config"
# The servers' set-up that faults.sh shares, and within.
# shellcheck source=tests/vm/common.sh
. "$share/common.sh"
# The scenarios of storage at fault: their set-up and checks.
# shellcheck source=/dev/null
. "$share/faults.sh"

power_off() {
    sync
    echo o >/proc/sysrq-trigger
    sleep 60
}
trap power_off EXIT

now() {
    echo "${EPOCHREALTIME/./}"
}
# Seconds from the time $1 to the time $2, in tenths.
seconds() {
    local tenths=$((($2 - $1) / 100000))
    echo "$((tenths / 10)).$((tenths % 10))"
}
began=$(now)
# The trace's times are milliseconds since this script began.
PS4='+ $(((${EPOCHREALTIME/./} - began) / 1000))ms '
read -r uptime _ </proc/uptime
echo "kernel $(uname -r), init at ${uptime}s" >"$share/info"

set -x
mount -t tmpfs -o mode=755 run /run
mkdir -p /run/lock /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
mount -t tmpfs -o mode=1777 shm /dev/shm
ln -sfn fd/0 /dev/stdin
ln -sfn fd/1 /dev/stdout
ln -sfn fd/2 /dev/stderr
ln -sfn /proc/self/mounts /etc/mtab
# The kernel's own modules, for modprobe and the kernel's module requests.
mkdir -p /lib/modules
mount --bind "$modules" /lib/modules
hostname vm
ip link set lo up
modprobe virtio_blk
# A binary below /tmp would be hidden by each scenario's /tmp; below /run,
# by the /run of its own that an NFSv3 client B mounts (faults.sh).
case $binary in
/tmp/*)
    mkdir -p /srv/under-test
    : >/srv/under-test/vorkelin
    mount --bind "$binary" /srv/under-test/vorkelin
    binary=/srv/under-test/vorkelin
    ;;
esac
set +x

wanted() {
    [[ " $scenarios " == *" $1 "* ]]
}

# Each filesystem is on a disk of its own that the host made and labelled.
disk() {
    within 10 blkid -L "$1" >/dev/null && return
    echo "no disk labelled $1" >&2
    return 1
}

setup_tmpfs() {
    mkdir -p /mnt/tmpfs
    mount -t tmpfs -o mode=1777 tmpfs /mnt/tmpfs
}

# Docker's overlay2 layout on ext4 or xfs: an image layer holding tmp/
# (mode 1777), the container's init layer and its upper and work
# directories, mounted as Docker mounts them (from the overlay2 directory,
# with short links to the layers, index=off).  The container's /tmp is
# merged/tmp.
setup_overlay() {
    local fs=$1 root=/var/lib/docker-$1
    local d=$root/overlay2
    modprobe "$fs"
    modprobe overlay
    disk "vk-ovl-$fs"
    mkdir -p "$root"
    mount -L "vk-ovl-$fs" "$root"
    mkdir -p "$d"/{l,img/diff/tmp,img/diff/etc,init/diff/etc,c1/diff,c1/work,c1/merged}
    chmod 1777 "$d/img/diff/tmp"
    echo image >"$d/img/diff/etc/layer"
    : >"$d/init/diff/etc/hosts"
    ln -s ../img/diff "$d/l/IMG"
    ln -s ../init/diff "$d/l/INIT"
    (cd "$d" && mount -t overlay overlay -o lowerdir=l/INIT:l/IMG,upperdir=c1/diff,workdir=c1/work,index=off c1/merged)
    mkdir -p "/mnt/overlay-$fs"
    mount --bind "$d/c1/merged/tmp" "/mnt/overlay-$fs"
}

# The kernel's NFS server over loopback.  Each export is an ext4 of its
# own, mounted below a tmpfs that is the NFSv4 root (fsid=0: the VM's own
# root is an overlay, which nfsd cannot export).  nfs4-squash is exported
# with root_squash, the exports default, the others with no_root_squash.
setup_nfs() {
    local s squash
    modprobe ext4
    modprobe nfsd
    mkdir -p /srv/nfs
    mount -t tmpfs -o mode=755 nfsroot /srv/nfs
    echo "/srv/nfs 127.0.0.1(ro,fsid=0,no_subtree_check,insecure)" >/etc/exports
    for s; do
        disk "vk-$s"
        mkdir "/srv/nfs/$s"
        mount -L "vk-$s" "/srv/nfs/$s"
        rmdir "/srv/nfs/$s/lost+found"
        chmod 1777 "/srv/nfs/$s"
        squash=no_root_squash
        if [ "$s" = nfs4-squash ]; then
            squash=root_squash
        fi
        echo "/srv/nfs/$s 127.0.0.1(rw,sync,no_subtree_check,insecure,$squash)" >>/etc/exports
    done
    mount -t nfsd nfsd /proc/fs/nfsd
    # A fresh server refuses new opens and locks for a grace period while
    # clients reclaim what they held: NFSv4's (the lease time, 90 s) and
    # lockd's.  No client has anything to reclaim here: nfsd's is ended
    # once it runs, lockd's kept short.
    short_lock_grace
    echo 10 >/proc/fs/nfsd/nfsv4gracetime
    mkdir -p /var/lib/nfs/v4recovery
    start_statd
    exportfs -ra
    rpc.mountd
    rpc.nfsd 8
    local started grace=4
    started=$(now)
    if ! echo Y >/proc/fs/nfsd/v4_end_grace; then
        grace=11
    fi
    for s; do
        mkdir -p "/mnt/$s"
        if [ "$s" = nfs3 ]; then
            mount -t nfs -o vers=3 127.0.0.1:/srv/nfs/nfs3 /mnt/nfs3
        else
            mount -t nfs -o vers=4.2 "127.0.0.1:/$s" "/mnt/$s"
        fi
    done
    while (($(now) - started < grace * 1000000)); do
        pause 0.2
    done
}

# Samba's smbd in this VM, sharing an ext4 for each of cifs and smb1 that
# is asked for, mounted with SMB 3.1.1 (no POSIX extensions: Samba leaves
# them off) and with SMB1 (vers=1.0), which the server then allows.
setup_cifs() {
    local shares=() smb_min_protocol=SMB3 s
    modprobe ext4
    for s in cifs smb1; do
        wanted $s || continue
        disk vk-$s
        mkdir -p /srv/$s
        mount -L vk-$s /srv/$s
        rmdir /srv/$s/lost+found
        chmod 1777 /srv/$s
        shares+=("$s=/srv/$s")
    done
    if wanted smb1; then
        smb_min_protocol=NT1
    fi
    mkdir -p /run/samba /var/lib/samba/private /var/cache/samba /var/log/samba /etc/samba
    serve_smb "${shares[@]}"
    modprobe cifs
    if wanted cifs; then
        mkdir -p /mnt/cifs
        mount_retrying -t cifs -o username=root,password=vorkelin,vers=3.1.1 //127.0.0.1/cifs /mnt/cifs
    fi
    if wanted smb1; then
        mkdir -p /mnt/smb1
        mount_retrying -t cifs -o username=root,password=vorkelin,vers=1.0 //127.0.0.1/smb1 /mnt/smb1
    fi
}

# Runs the checks on /mnt/$1 and records the result.
check() {
    local s=$1 ready rc result
    ready=$(now)
    findmnt -no FSTYPE,SOURCE,OPTIONS "/mnt/$s" >"$share/$s.mount"
    if [ -n "$(ls -A "/mnt/$s")" ]; then
        echo "the /tmp made for $s is not empty: $(ls -A "/mnt/$s")" >"$share/$s.log"
        echo "setup-failed $(seconds "$began" "$ready") 0.0" >"$share/$s.status"
        return
    fi
    local script=("$share/checks.sh")
    if is_fault_scenario "$s"; then
        script=("$share/faults.sh" check "$s")
    fi
    # shellcheck disable=SC2016 # expanded by the namespace's shell
    timeout -k 10 "$limit" unshare --mount --pid --fork --kill-child --mount-proc \
        bash -c 'mount --bind "$1" /tmp && cd / && shift && exec bash "$@"' checks \
        "/mnt/$s" "${script[@]}" "$binary" "$share/$s.summary" >"$share/$s.log" 2>&1
    rc=$?
    case $rc in
    0) result=pass ;;
    1) result=fail ;;
    3) result=harness-failed ;;
    124 | 137) result=timeout ;;
    *) result=error-$rc ;;
    esac
    if [ $result = timeout ]; then
        echo "TIMEOUT: the checks did not end within ${limit}s" >>"$share/$s.log"
    fi
    echo "$result $(seconds "$began" "$ready") $(seconds "$ready" "$(now)")" >"$share/$s.status"
}

# Sets up a group of scenarios with the function given (traced, stopping
# at the first failure), then checks each scenario at once.
group() {
    local log=$share/setup-$1.log scns=$2 rc s
    shift 2
    (
        set -ex
        "$@"
    ) >"$log" 2>&1
    rc=$?
    for s in $scns; do
        if [ $rc -eq 0 ]; then
            check "$s" &
        else
            {
                echo "the set-up of this /tmp failed; its trace ends:"
                tail -n 20 "$log"
            } >"$share/$s.log"
            echo "setup-failed $(seconds "$began" "$(now)") 0.0" >"$share/$s.status"
        fi
    done
    wait
}

# Runs the GoogleTest cases asked for as this VM's root, which has every
# capability, and records the result as a scenario's.  Each case makes its
# own namespaces and /tmp.  A case that skips here too has proved nothing.
check_suite() {
    local s=root-suite ready rc result
    ready=$(now)
    echo "tmpfs (each case's own)" >"$share/$s.mount"
    timeout -k 10 "$limit" "$suite" --gtest_filter="$suite_filter" >"$share/$s.log" 2>&1
    rc=$?
    result=pass
    if [ $rc -ne 0 ]; then
        result=fail
    elif grep -q '^\[  SKIPPED \]' "$share/$s.log" || ! grep -q '^\[  PASSED  \] [1-9]' "$share/$s.log"; then
        echo "FAIL: a case skipped, or none ran" >>"$share/$s.log"
        result=fail
    fi
    echo "$result 0.0 $(seconds "$ready" "$(now)")" >"$share/$s.status"
}

nfs=()
for s in nfs3 nfs4 nfs4-squash; do
    if wanted $s; then
        nfs+=("$s")
    fi
done
if wanted tmpfs; then group tmpfs tmpfs setup_tmpfs & fi
if wanted overlay-ext4; then group overlay-ext4 overlay-ext4 setup_overlay ext4 & fi
if wanted overlay-xfs; then group overlay-xfs overlay-xfs setup_overlay xfs & fi
if ((${#nfs[@]} > 0)); then group nfs "${nfs[*]}" setup_nfs "${nfs[@]}" & fi
smb=()
for s in cifs smb1; do
    if wanted $s; then
        smb+=("$s")
    fi
done
if ((${#smb[@]} > 0)); then group cifs "${smb[*]}" setup_cifs & fi
if wanted root-suite; then check_suite & fi
for s in $fault_scenarios; do
    if wanted "$s"; then group "$s" "$s" fault_setup "$s" & fi
done
wait
seconds "$began" "$(now)" >"$share/done"
