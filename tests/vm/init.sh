#!/bin/busybox sh
# shellcheck shell=dash
# The /init of the VM's initramfs (vm_test.sh builds it: a static busybox,
# the modules named in /modules/order, this script).  Mounts the host's root
# (9p, read-only) as the lower layer of an overlay whose upper layer is a
# tmpfs, so that the VM can write anywhere and the host sees none of it,
# mounts the run's share on /vm and hands over to /vm/guest.sh as the
# init of that root.  Any failure powers the VM off, and the host then finds
# no result.
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev

die() {
    echo "vm init: $*"
    poweroff -f
}

while read -r module; do
    insmod "/modules/$module" || echo "vm init: insmod $module failed"
done </modules/order

# The virtio devices are probed asynchronously: wait for both 9p ones.
both_bound() {
    set -- /sys/bus/virtio/drivers/9pnet_virtio/virtio*
    [ -e "$1" ] && [ $# -ge 2 ]
}
i=0
until both_bound; do
    i=$((i + 1))
    [ $i -le 100 ] || die "the 9p devices did not appear"
    sleep 0.1
done

mkdir -p /lower /upper /newroot
mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 hostroot /lower ||
    die "cannot mount the host's root"
mount -t tmpfs -o mode=755 upper /upper || die "cannot mount the tmpfs for the overlay"
mkdir /upper/data /upper/work
mount -t overlay -o lowerdir=/lower,upperdir=/upper/data,workdir=/upper/work root /newroot ||
    die "cannot mount the overlay root"
mkdir -p /newroot/vm
mount -t 9p -o trans=virtio,version=9p2000.L,cache=none,msize=512000 share /newroot/vm ||
    die "cannot mount the share"
for d in proc sys dev; do
    mount --move /$d /newroot/$d
done
exec switch_root /newroot /bin/bash /vm/guest.sh
