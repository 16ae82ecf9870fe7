#!/usr/bin/env bash
# Checks the program on real Linux kernels and real filesystems.  Boots the
# kernel of each supported Debian release asked for (VORKELIN_VM_KERNELS:
# 5.10 of Debian 11, 6.1 of 12, 6.12 of 13; linux-image-VERSION.*-amd64,
# fetched with apt-get download from that release's own suite at the
# Debian archive this machine's apt sources name) under qemu, with this
# machine's root as the VM's root (9p, read-only, under a tmpfs overlay),
# so that the VM runs this machine's programs and the build tree's binary.
# In the one VM, guest.sh makes a /tmp of each kind and runs checks.sh on
# each, all at once:
#
#   tmpfs          a tmpfs, where the program is known to work
#   overlay-ext4   Docker's overlay2 layout over ext4
#   overlay-xfs    the same over xfs
#   nfs3           the kernel's NFS server in the VM, over loopback, NFSv3
#   nfs4           the same, NFSv4.2
#   nfs4-squash    NFSv4.2 exported with root_squash: root's files are nobody's
#   cifs           Samba's smbd in the VM, SMB 3.1.1
#   smb1           the same server, SMB1 (vers=1.0): start refuses to register
#   full-nfs3      an NFSv3 export that is full when the daemon registers
#   full-nfs4      the same, NFSv4.2
#   full-cifs      the same, a Samba share
#   nfs4-lease     NFSv4.2: the VM's client cut off past its lease while a
#                  second client (in namespaces of its own) stops and starts
#   nfs4-restart   the same, the server restarted while the client is cut off
#   nfs4-alone     the client cut off past its lease, nobody else acting
#   cifs-pids      CIFS: a second client's stop has the pid in the file
#   nfs3-unexport  NFSv3: the export withdrawn for 3 s and restored while
#                  the daemon runs (exportfs -ua; exportfs -a), and while
#                  it ends by SIGTERM or SIGKILL, which leaves its lock on
#                  the server until the server releases it
#   nfs4-unexport  the same, NFSv4.2
#   nfs4-soft      NFSv4.2, a soft mount cut off for 20 s once a second
#                  client's open for writing recalled its delegation
#   nfs3-cache     NFSv3 with actimeo=600,lookupcache=all: a second client
#                  rewrites, moves and removes the file
#   nfs4-cache     the same, NFSv4.2
#   cifs-move      CIFS with actimeo=60: a second client moves the file
#                  away and starts
#   cifs-rewrite   the same: it rewrites the file, with the same number
#                  and then another
#   cifs-rm        the same: it removes the file
#                  (faults.sh: each NFS one has a server of its own, the
#                  CIFS ones share one; the nfs*-unexport, nfs*-cache,
#                  cifs-pids and cifs-move ones count the requests an idle
#                  daemon costs)
#   nfs3-nolock    NFSv3: a second client mounted nolock, whose locks stay on
#                  it: its start refuses, its stop leaves the first's daemon
#   nfs3-local     the same, mounted local_lock=all
#   cifs-nobrl     the same on CIFS, mounted nobrl
#   nfs4-reader    NFSv4.2: a second client's reader read-locks the daemon's
#                  byte while the first is cut off past its lease; stops
#                  refuse while it holds it, and leave the live daemon after
#   root-suite     the GoogleTest cases VORKELIN_VM_SUITE_FILTER of the suite
#                  VORKELIN_VM_SUITE, run by the VM's root, which has every
#                  capability a container's root may lack (CAP_SYS_RESOURCE,
#                  to raise the descriptor limit); only where the suite is given
#
# Usage:
#   vm_test.sh run BINARY OUTDIR        checks and prints a table of the results;
#                                       exits 1 if any scenario failed
#   vm_test.sh boot BINARY OUTDIR       the same, but exits 0 once the VM gave its
#                                       results: ctest's fixture, whose results
#                                       each scenario's test then reads
#   vm_test.sh result OUTDIR SCENARIO   prints one scenario's report; exits 0 if it
#                                       passed, 1 if not, 77 if the run was skipped
#   vm_test.sh fetch                    fetches and prepares the kernels, nothing else
#
# OUTDIR is the share the VM writes to: every report, the console's log and
# the set-up's traces stay there; with more than one kernel, each boots with
# OUTDIR/VERSION as its own.  The kernels are kept in VORKELIN_VM_CACHE.
# Exits 77 (skipped), saying why, when not root, when a tool is missing or
# when the kernel cannot be fetched (this machine's apt sources name no
# Debian archive, or none that has the kernel's suite) and none was fetched
# before.  The VM's processes all end with it; one boot that gives no
# result (under TCG a boot in a dozen was seen to oops) is tried again once.
#
# Environment:
#   VORKELIN_VM_CACHE      where kernels are kept (/var/tmp/vorkelin-vm)
#   VORKELIN_VM_KERNELS    the kernels to boot, one after the other: 5.10, 6.1, 6.12 (6.12)
#   VORKELIN_VM_KERNEL     a kernel package to use, or a directory holding one extracted
#                          (with a single version in VORKELIN_VM_KERNELS)
#   VORKELIN_VM_ACCEL      auto (KVM where it can run a stock kernel, TCG otherwise), kvm, tcg
#   VORKELIN_VM_CPUS       the VM's processors (this machine's, at most 4)
#   VORKELIN_VM_SCENARIOS  the scenarios to run, blank-separated (all)
#   VORKELIN_VM_SUITE      the GoogleTest binary for root-suite (none: no root-suite)
#   VORKELIN_VM_SUITE_FILTER  its --gtest_filter
#   VORKELIN_VM_TIMEOUT    seconds a boot may take in all (420 under KVM: the
#                          set-up and the 300 s each scenario's checks may take,
#                          and more; 900 under TCG, where every program started
#                          costs a tenth of a second and a scenario's checks may
#                          take 450 s: with 2 processors 5.10's boot took 430 to
#                          580 s, its labs' set-up up to 290 s and a scenario's
#                          checks up to 290 s; 6.1's and 6.12's 240 to 365 s)
set -uo pipefail
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
all_scenarios="tmpfs overlay-ext4 overlay-xfs nfs3 nfs4 nfs4-squash cifs smb1"
all_scenarios+=" full-nfs3 full-nfs4 full-cifs nfs4-lease nfs4-restart nfs4-alone cifs-pids"
all_scenarios+=" nfs3-unexport nfs4-unexport nfs4-soft nfs3-cache nfs4-cache cifs-move cifs-rewrite cifs-rm"
all_scenarios+=" nfs3-nolock nfs3-local cifs-nobrl nfs4-reader"
all_scenarios+=" root-suite"
cache=${VORKELIN_VM_CACHE:-/var/tmp/vorkelin-vm}
# Debian 13's, the current stable release's, by default.
kernels=${VORKELIN_VM_KERNELS:-6.12}

usage() {
    sed -n 's/^#   vm_test.sh/usage: vm_test.sh/p' "${BASH_SOURCE[0]}" >&2
    exit 2
}
# skip and fail, as every shell test has them.
# shellcheck source=tests/lib.sh
. "$here/../lib.sh"
out=
# Skips the run; each scenario's result then skips with the same reason.
skip_run() {
    if [ -n "$out" ]; then
        echo "$*" >"$out/skipped"
    fi
    skip "$@"
}

# ---------------------------------------------------------------- prerequisites

# Names what is missing, with the package that brings it.
missing() {
    local tool package
    while read -r tool package; do
        command -v "$tool" >/dev/null || echo "$tool ($package)"
    done <<'EOF'
qemu-system-x86_64 qemu-system-x86
cpio cpio
depmod kmod
modprobe kmod
mkfs.ext4 e2fsprogs
mkfs.xfs xfsprogs
rpc.nfsd nfs-kernel-server
exportfs nfs-kernel-server
rpc.mountd nfs-kernel-server
rpcbind rpcbind
rpc.statd nfs-common
mount.nfs nfs-common
smbd samba
smbpasswd samba
mount.cifs cifs-utils
unshare util-linux
setpriv util-linux
flock util-linux
findmnt util-linux
nsenter util-linux
fallocate util-linux
ip iproute2
nft nftables
dpkg-deb dpkg
apt-get apt
gzip gzip
EOF
    # The initramfs has no C library.
    if [ ! -x /bin/busybox ] || [[ $(ldd /bin/busybox 2>&1) != *"not a dynamic executable"* ]]; then
        echo "a static /bin/busybox (busybox-static)"
    fi
}

prerequisites() {
    local lacking
    [ "$(id -u)" -eq 0 ] || skip_run "needs root: the VM's 9p root and its servers run as root"
    lacking=$(missing | paste -sd, | sed 's/,/, /g')
    [ -z "$lacking" ] || skip_run "missing: $lacking"
}

# ---------------------------------------------------------------- the kernel

# The Debian release whose kernel each supported version is.
suite_of() {
    case $1 in
    5.10) echo bullseye ;;
    6.1) echo bookworm ;;
    6.12) echo trixie ;;
    *) return 1 ;;
    esac
}

# The URI and suites of each source of .deb packages in this machine's apt
# sources, a line each, in the order apt reads them: the one-line "deb
# [options] URI SUITE ..." entries of sources.list and *.list, and the
# deb822 stanzas of *.sources (but those with "Enabled: no").
apt_sources() {
    local f
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*; do
        if [ ! -f "$f" ] || [ ! -r "$f" ]; then
            continue
        fi
        case $f in
        */sources.list | *.list) one_line_sources "$f" ;;
        *.sources) deb822_sources "$f" ;;
        esac
    done
}

one_line_sources() {
    sed -n 's/^[[:space:]]*deb[[:space:]]\{1,\}\(\[[^]]*\][[:space:]]*\)\{0,1\}\([^[:space:]]\{1,\}\)[[:space:]]\{1,\}\([^[:space:]]\{1,\}\).*/\2 \3/p' "$1"
}

deb822_sources() {
    awk '
        function flush(   n, u, i) {
            if (types ~ /(^| )deb( |$)/ && tolower(enabled) != "no") {
                n = split(uris, u, " ")
                for (i = 1; i <= n; i++) print u[i], suites
            }
            types = uris = suites = enabled = field = ""
        }
        function append(name, value) {
            if (name == "types") types = types " " value
            else if (name == "uris") uris = uris " " value
            else if (name == "suites") suites = suites " " value
            else if (name == "enabled") enabled = value
        }
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { flush(); next }
        # A field continued on the next line.
        /^[ \t]/ { value = $0; sub(/^[ \t]+/, "", value); append(field, value); next }
        {
            field = tolower($0); sub(/:.*/, "", field)
            value = $0; sub(/^[^:]*:[ \t]*/, "", value)
            append(field, value)
        }
        END { flush() }' "$1"
}

# The URIs of Debian's main archive among this machine's apt sources, a
# line each: those of sources whose suites name a Debian release, or, where
# none does, every one; never the security archive's.  Which of them has a
# suite only an update of its lists can tell.
archive_uris() {
    apt_sources | awk '
        BEGIN {
            release = "^(jessie|stretch|buster|bullseye|bookworm|trixie|forky|duke|sid|" \
                "oldoldstable|oldstable|stable|testing|unstable)(-updates|-backports|-proposed-updates)?$"
        }
        {
            for (i = 2; i <= NF; i++) if ($i ~ /-security$|\/updates$/) next
        }
        $1 ~ /-security/ || seen[$1]++ { next }
        {
            all[++n] = $1
            for (i = 2; i <= NF; i++) if ($i ~ release) { debian[++d] = $1; break }
        }
        END {
            if (d) for (i = 1; i <= d; i++) print debian[i]
            else for (i = 1; i <= n; i++) print all[i]
        }'
}

# apt-get and apt-cache with a state of their own that knows SUITE's main
# archive alone (its sources.list written by update_lists): a release's
# kernels stay in its own suite once a newer release is stable, and this
# machine's lists stay as they are.
suite_apt() {
    local suite=$1 tool=$2 dir=$cache/apt/$1
    shift 2
    mkdir -p "$dir/lists/partial" "$dir/archives/partial"
    "$tool" -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts=/dev/null \
        -o Dir::State::Lists="$dir/lists" -o Dir::Cache="$dir" -o Dir::Cache::Archives="$dir/archives" \
        -o Dir::State::Status=/dev/null -o Acquire::Languages=none -o APT::Get::List-Cleanup=true "$@"
}

# Brings the lists of SUITE up to date, once a day, from the first of this
# machine's Debian archives that has the suite; sets $reason where none has.
update_lists() {
    local suite=$1 dir=$cache/apt/$1 log=$cache/apt/$1.update.log uri uris
    mkdir -p "$dir"
    if [ -n "$(find "$dir/lists" -maxdepth 1 -name '*_Packages*' -mtime -1 2>/dev/null)" ]; then
        return
    fi
    uris=$(archive_uris)
    if [ -z "$uris" ]; then
        reason="this machine's apt sources (/etc/apt/sources.list, sources.list.d/*.list, *.sources) name no archive to fetch kernels from"
        return 1
    fi
    : >"$log"
    for uri in $uris; do
        echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $uri $suite main" >"$dir/sources.list"
        echo "== $uri" >>"$log"
        if suite_apt "$suite" apt-get -q update >>"$log" 2>&1 &&
            [ -n "$(find "$dir/lists" -maxdepth 1 -name '*_Packages*' 2>/dev/null)" ]; then
            return
        fi
    done
    reason="no archive of this machine's apt sources has $suite ($(paste -sd ' ' <<<"$uris"): $(grep -E \
        '^(E|Err|W):' "$log" | head -n 1))"
    return 1
}

# The newest kernel package of VERSION in the lists of SUITE.
newest_kernel() {
    suite_apt "$2" apt-cache depends linux-image-amd64 2>/dev/null | sed -n 's/^ *Depends: //p' |
        grep -E "$(package_pattern "$1")" | head -n 1
}

# The names of VERSION's kernel packages: linux-image-6.1.0-42-amd64 up to
# Debian 12, linux-image-6.12.43+deb13-amd64 from 13 on.
package_pattern() {
    echo "^linux-image-${1//./\\.}\\.[0-9]+(-[0-9]+|\\+deb[0-9]+)-amd64\$"
}

# Fetches and extracts a kernel package of SUITE into $cache/PACKAGE, with
# the modules' index that the package's installation would make.  From
# Debian 13 on (merged /usr), modules are in usr/lib/modules: lib is made
# a link to usr/lib so that every kernel has them in lib/modules.
fetch_package() {
    local pkg=$1 suite=$2 scratch kver
    scratch=$(mktemp -d "$cache/fetch.XXXXXX") || return 1
    if ! (cd "$scratch" && suite_apt "$suite" apt-get download "$pkg") >"$scratch/apt.log" 2>&1; then
        reason="apt-get download $pkg ($suite) failed: $(grep -E '^(E|Err):' "$scratch/apt.log" | head -n 1)"
        rm -rf "$scratch"
        return 1
    fi
    if ! dpkg-deb -x "$scratch"/*.deb "$scratch/root"; then
        reason="dpkg-deb cannot extract $pkg"
        rm -rf "$scratch"
        return 1
    fi
    if [ ! -d "$scratch/root/lib/modules" ] && [ -d "$scratch/root/usr/lib/modules" ]; then
        ln -s usr/lib "$scratch/root/lib"
    fi
    kver=$(find "$scratch/root/lib/modules/" -mindepth 1 -maxdepth 1 -printf '%f\n' | head -n 1)
    if [ -z "$kver" ] || ! depmod -b "$scratch/root" "$kver"; then
        reason="depmod failed for $pkg"
        rm -rf "$scratch"
        return 1
    fi
    rm -rf "${cache:?}/$pkg"
    mv "$scratch/root" "$cache/$pkg"
    touch "$cache/$pkg/.ready"
    rm -rf "$scratch"
}

# Sets $kdir to an extracted kernel of VERSION (5.10, 6.1, 6.12), fetching
# it when needed, or $reason.  VORKELIN_VM_KERNEL, when set, is used
# instead (with a single version).
find_kernel() {
    local version=$1 pkg=${VORKELIN_VM_KERNEL:-} suite
    kdir=
    reason=
    if [ -n "$pkg" ] && [ -d "$pkg" ]; then
        kdir=$(cd "$pkg" && pwd)
        return
    fi
    suite=$(suite_of "$version") || {
        reason="no Debian release has kernel $version (there are: 5.10, 6.1, 6.12)"
        return 1
    }
    mkdir -p "$cache" || {
        reason="cannot make $cache"
        return 1
    }
    exec 8>"$cache/.lock"
    flock 8
    if [ -z "$pkg" ] && update_lists "$suite"; then
        pkg=$(newest_kernel "$version" "$suite")
        [ -n "$pkg" ] || reason="no linux-image-$version.*-amd64 in $suite at $(awk '{ print $3 }' \
            "$cache/apt/$suite/sources.list")"
    fi
    if [ -z "$pkg" ]; then
        # No archive has it now: the newest kernel fetched before serves.
        pkg=$(find "$cache" -mindepth 2 -maxdepth 2 -name .ready 2>/dev/null | sed 's|/\.ready$||; s|.*/||' |
            grep -E "$(package_pattern "$version")" | sort -V | tail -n 1)
        [ -z "$pkg" ] || echo "$reason: $pkg, fetched before, serves"
    fi
    if [ -z "$pkg" ]; then
        exec 8>&-
        return 1
    fi
    if [ ! -f "$cache/$pkg/.ready" ]; then
        echo "fetching $pkg ($suite) into $cache"
        fetch_package "$pkg" "$suite" || {
            exec 8>&-
            return 1
        }
    fi
    exec 8>&-
    kdir=$cache/$pkg
}

# Sets $initrd to the initramfs for the kernel in $kdir, building it once:
# a static busybox, init.sh, and the modules that mount the 9p root and the
# overlay over it and that see the disks.
make_initramfs() {
    local sum scratch ko base
    sum=$(cat "$here/init.sh" /bin/busybox | sha256sum | cut -c 1-12)
    initrd=$kdir/initramfs-$sum.cpio.gz
    [ -f "$initrd" ] && return
    scratch=$(mktemp -d "$cache/initramfs.XXXXXX") || return 1
    mkdir -p "$scratch"/{bin,dev,proc,sys,modules}
    cp /bin/busybox "$scratch/bin/busybox"
    cp "$here/init.sh" "$scratch/init"
    chmod 755 "$scratch/init"
    : >"$scratch/modules/order"
    modprobe -d "$kdir" -S "$kver" --show-depends -a virtio_pci 9pnet_virtio 9p overlay virtio_blk |
        awk '$1 == "insmod" && !seen[$2]++ { print $2 }' >"$scratch/list" || return 1
    while read -r ko; do
        base=$(basename "$ko")
        base=${base%.xz}
        base=${base%.zst}
        case $ko in
        *.xz) xz -dc "$ko" >"$scratch/modules/$base" ;;
        *.zst) zstd -qdc "$ko" >"$scratch/modules/$base" ;;
        *) cp "$ko" "$scratch/modules/$base" ;;
        esac
        echo "$base" >>"$scratch/modules/order"
    done <"$scratch/list"
    rm "$scratch/list"
    (cd "$scratch" && find . | cpio -o -H newc --quiet | gzip -1) >"$scratch.img" || return 1
    mv "$scratch.img" "$initrd"
    rm -rf "$scratch"
}

# ---------------------------------------------------------------- the disks

# mkfs.xfs IMAGE LABEL with the features the kernel booted knows, as its
# release's file in xfsprogs names them (newer xfsprogs default to more
# than an older kernel mounts).  An older xfsprogs refuses a file with an
# option it lacks, and then sets no such feature anyway: those lines are
# dropped from a copy of the file until it is read (Debian 12's, without
# nrext64).  Without a file for the kernel, xfsprogs' defaults.
mkfs_xfs() {
    local image=$1 label=$2 conf=/usr/share/xfsprogs/mkfs/lts_$version.conf copy=$out/disks/xfs.conf msg opt
    if [ -f "$conf" ]; then
        grep -v '^#' "$conf" >"$copy"
        for _ in 1 2 3 4 5 6 7 8; do
            msg=$(mkfs.xfs -q -f -L "$label" -c "options=$copy" "$image" 2>&1) && return
            opt=$(sed -n 's/.*invalid config file option: \[[a-z]*\]: \([a-z0-9_]*\)=.*/\1/p' <<<"$msg" | head -n 1)
            [ -n "$opt" ] || break
            sed -i "/^ *$opt *=/d" "$copy"
        done
        echo "mkfs.xfs cannot read $conf ($msg): its defaults for kernel $version" >&2
    fi
    mkfs.xfs -q -f -L "$label" "$image"
}

# Each filesystem is a disk of its own, made here (faster than under TCG)
# and found in the VM by its label.
make_disks() {
    local s label
    rm -rf "$out/disks"
    mkdir "$out/disks"
    drives=()
    for s in $scenarios; do
        # xfs takes 12 characters at most.
        label=vk-${s/overlay/ovl}
        case $s in
        tmpfs) continue ;;
        overlay-xfs)
            truncate -s 512M "$out/disks/$s.img"
            mkfs_xfs "$out/disks/$s.img" "$label" || return 1
            ;;
        full-*)
            # Small, and all of it for anyone: filled in moments.
            truncate -s 16M "$out/disks/$s.img"
            mkfs.ext4 -q -F -m 0 -L "$label" -E nodiscard "$out/disks/$s.img" || return 1
            ;;
        *)
            truncate -s 256M "$out/disks/$s.img"
            mkfs.ext4 -q -F -L "$label" -E lazy_itable_init=0,lazy_journal_init=0,nodiscard \
                "$out/disks/$s.img" || return 1
            ;;
        esac
        drives+=(-drive "file=$out/disks/$s.img,if=virtio,format=raw,cache=unsafe")
    done
}

# ---------------------------------------------------------------- the VM

# KVM where /dev/kvm can run a stock kernel.  The kvm_pvm module's guests
# must be kernels built for it: a Debian kernel stops with an emulation
# failure or hangs, so there the VM runs under TCG.
choose_accel() {
    accel=${VORKELIN_VM_ACCEL:-auto}
    if [ "$accel" = auto ]; then
        if [ -c /dev/kvm ] && [ -r /dev/kvm ] && [ -w /dev/kvm ] && [ ! -d /sys/module/kvm_pvm ]; then
            accel=kvm
        else
            accel=tcg
        fi
    fi
    case $accel in
    kvm) accel_args=(-enable-kvm -cpu host) ;;
    tcg) accel_args=(-accel "tcg,thread=multi,tb-size=256" -cpu max) ;;
    *) fail "VORKELIN_VM_ACCEL must be auto, kvm or tcg" ;;
    esac
}

clear_results() {
    local s
    for s in $all_scenarios; do
        rm -f "$out/$s".{log,summary,mount,status}
    done
    rm -f "$out"/{done,info,setup.log,setup-*.log,console.log}
}

# Boots the VM once; it leaves its results in $out.  qemu ends with this
# script (or with the timeout), and the VM's every process with qemu.
boot() {
    local vmlinuz=$kdir/boot/vmlinuz-$kver
    clear_results
    setpriv --pdeathsig KILL -- timeout -k 10 "$limit" setpriv --pdeathsig KILL -- \
        qemu-system-x86_64 "${accel_args[@]}" -smp "$cpus" -m 2G -nographic -no-reboot -nic none \
        -kernel "$vmlinuz" -initrd "$initrd" \
        -append "console=ttyS0 quiet loglevel=4 panic=-1 oops=panic rdinit=/init" \
        -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
        -virtfs "local,path=$out,mount_tag=share,security_model=none,multidevs=remap" \
        "${drives[@]}" </dev/null >"$out/console.log" 2>&1
}

# ---------------------------------------------------------------- results

# The result of a scenario: pass, fail, harness-failed (a second client
# or another namespace the checks need could not be had: the program was
# not at fault), timeout, error-N, setup-failed, or none when the VM did
# not get to it.
result_of() {
    local r
    if [ -f "$out/$1.status" ]; then
        read -r r _ <"$out/$1.status"
        echo "$r"
    else
        echo none
    fi
}

# One cell a check: PASS, FAIL, or - when the check did not run.
check_cells() {
    local c verdict cells=()
    for c in a b c d e f; do
        verdict=$(awk -v c="$c" '$1 == c { sub(/\t.*/, "", $2); print $2 }' "$out/$1.summary" 2>/dev/null)
        cells+=("${verdict:--}")
    done
    printf '%-5s' "${cells[@]}"
}

# Each failed check of a scenario and its faults, a line each.
faults_of() {
    local c verdict faults
    while IFS=$'\t' read -r c faults; do
        verdict=${c#* }
        [ "$verdict" = PASS ] && continue
        echo "$1 (${c%% *}):"
        tr '\t' '\n' <<<"$faults" | sed 's/^/    /'
    done <"$out/$1.summary"
}

table() {
    local s result setup took fstype
    printf '\n%-12s %-6s %7s %7s  %-5s%-5s%-5s%-5s%-5s%-5s %s\n' scenario /tmp set-up checks a b c d e f result
    for s in $scenarios; do
        result=none setup=- took=- fstype=-
        if [ -f "$out/$s.status" ]; then
            read -r result setup took <"$out/$s.status"
            setup=${setup}s took=${took}s
        fi
        if [ -s "$out/$s.mount" ]; then
            read -r fstype _ <"$out/$s.mount"
        fi
        printf '%-12s %-6s %7s %7s  %s %s\n' "$s" "$fstype" "$setup" "$took" "$(check_cells "$s")" "$result"
    done
    echo
    for s in $scenarios; do
        [ "$(result_of "$s")" = pass ] && continue
        if [ -s "$out/$s.summary" ]; then
            faults_of "$s"
        elif [ ! -f "$out/$s.status" ]; then
            echo "$s: no result: the VM did not finish its checks (its report so far: $out/$s.log)"
        else
            echo "$s: $(result_of "$s"): $(tail -n 1 "$out/$s.log")"
        fi
    done
}

# ---------------------------------------------------------------- commands

# Fetches every kernel asked for; skips, saying why, if any cannot be had.
fetch_command() {
    local version missed=
    prerequisites
    for version in $kernels; do
        if find_kernel "$version"; then
            echo "$version: $kdir"
        else
            echo "$version: $reason"
            missed="$missed $version"
        fi
    done
    [ -z "$missed" ] || skip_run "no kernel$missed"
}

# One run a kernel, each with its own OUTDIR/VERSION: exits 1 if one
# failed, 77 if each was skipped.
run_kernels() {
    local mode=$1 binary=$2 dir=$3 version rc failed=0 ran=0
    case $binary in /*) ;; *) binary=$(pwd)/$binary ;; esac
    for version in $kernels; do
        echo "== kernel $version"
        rc=0
        VORKELIN_VM_KERNELS=$version bash "${BASH_SOURCE[0]}" "$mode" "$binary" "$dir/$version" || rc=$?
        case $rc in
        0) ran=1 ;;
        77) ;;
        *) failed=1 ;;
        esac
    done
    ((failed == 0)) || exit 1
    ((ran == 1)) || exit 77
    exit 0
}

result_command() {
    local s=$2 r
    out=$1
    if [ -f "$out/skipped" ]; then
        skip "$(cat "$out/skipped")"
    fi
    if [ -f "$out/$s.skip" ]; then
        skip "$(cat "$out/$s.skip")"
    fi
    if [ ! -f "$out/$s.status" ]; then
        if [ -f "$out/config" ] && ! (
            # shellcheck source=/dev/null
            . "$out/config"
            [[ " $scenarios " == *" $s "* ]]
        ); then
            skip "$s was not among the scenarios run (VORKELIN_VM_SCENARIOS)"
        fi
        echo "no result for $s: the VM did not get to it (see $out/console.log and $out/setup*.log)"
        exit 1
    fi
    r=$(result_of "$s")
    cat "$out/$s.log"
    echo
    if [ -s "$out/$s.summary" ]; then
        faults_of "$s"
    fi
    echo "$s: $r"
    [ "$r" = pass ]
}

run_command() {
    local mode=$1 binary=$2 s began attempt version=$kernels
    [ "$(wc -w <<<"$kernels")" -eq 1 ] || run_kernels "$@"
    out=$3
    began=$SECONDS
    case $binary in /*) ;; *) binary=$(pwd)/$binary ;; esac
    [ -x "$binary" ] || fail "no program at $binary"
    mkdir -p "$out" || fail "cannot make $out"
    out=$(cd "$out" && pwd)
    rm -f "$out/skipped" "$out"/console-*.log "$out"/*.skip
    clear_results
    prerequisites
    scenarios=${VORKELIN_VM_SCENARIOS:-$all_scenarios}
    for s in $scenarios; do
        [[ " $all_scenarios " == *" $s "* ]] || fail "no scenario $s (there are: $all_scenarios)"
    done
    local suite=${VORKELIN_VM_SUITE:-}
    if [ -z "$suite" ]; then
        scenarios=$(echo " $scenarios " | sed 's/ root-suite / /; s/^ //; s/ $//')
    elif [ ! -x "$suite" ]; then
        fail "no test suite at $suite"
    fi
    find_kernel "$version" || skip_run "$reason"
    # The suite's sandbox starts the program with fexecve(3): on 5.10 an
    # execveat(2) of an empty path fails (ENOENT) where an empty tmpfs hides
    # /proc, as in most of the cases the VM's root runs.
    if [ "$version" = 5.10 ] && [[ " $scenarios " == *" root-suite "* ]]; then
        scenarios=$(echo " $scenarios " | sed 's/ root-suite / /; s/^ //; s/ $//')
        echo "on 5.10 the suite's sandbox cannot fexecve the program where /proc is hidden (ENOENT)" \
            >"$out/root-suite.skip"
    fi
    kver=$(find "$kdir/lib/modules" -mindepth 1 -maxdepth 1 -printf '%f\n' | head -n 1)
    [ -f "$kdir/boot/vmlinuz-$kver" ] || fail "no boot/vmlinuz-$kver in $kdir"
    make_initramfs || fail "cannot build the initramfs"
    choose_accel
    cpus=${VORKELIN_VM_CPUS:-$(nproc)}
    ((cpus <= 4)) || cpus=4
    # Seconds a boot, and each scenario's checks inside the VM, may take.
    limit=420 check_limit=300
    [ "$accel" = kvm ] || limit=900 check_limit=450
    limit=${VORKELIN_VM_TIMEOUT:-$limit}
    trap 'rm -rf "$out/disks"' EXIT
    cp "$here/guest.sh" "$here/checks.sh" "$here/faults.sh" "$here/common.sh" "$here/../lib.sh" "$out/"
    {
        printf 'binary=%q\n' "$binary"
        printf 'scenarios=%q\n' "$scenarios"
        printf 'modules=%q\n' "$kdir/lib/modules"
        printf 'limit=%q\n' "$check_limit"
        printf 'suite=%q\n' "$suite"
        printf 'suite_filter=%q\n' "${VORKELIN_VM_SUITE_FILTER:-*}"
    } >"$out/config"

    echo "kernel $version: $(basename "$kdir") ($kver), qemu with ${accel^^}, $cpus processors; binary $binary"
    echo "scenarios: $scenarios"
    for attempt in 1 2; do
        local t0=$SECONDS
        # A boot that gave no result may have written to its disks: each
        # boot has new ones.
        make_disks || fail "cannot make the disks"
        boot
        if [ -f "$out/done" ]; then
            echo "the VM ran for $((SECONDS - t0))s: $(cat "$out/info"), all checks done $(cat "$out/done")s after init"
            break
        fi
        echo "boot $attempt: the VM gave no result after $((SECONDS - t0))s; its console ends:"
        # Without the firmware's terminal controls.
        tail -n 30 "$out/console.log" | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g; s/\x1bc//g' | tr -d '\r' |
            sed 's/^/  | /'
        if [ -f "$out/setup.log" ]; then
            echo "and its set-up's trace:"
            tail -n 15 "$out/setup.log" | sed 's/^/  | /'
        fi
        cp "$out/console.log" "$out/console-$attempt.log"
    done
    table
    echo "whole run: $((SECONDS - began))s"
    [ -f "$out/done" ] || fail "the VM gave no result in two boots (see $out/console-*.log)"
    if [ "$mode" = run ]; then
        for s in $scenarios; do
            [ "$(result_of "$s")" = pass ] || exit 1
        done
    fi
    exit 0
}

[ $# -ge 1 ] || usage
case $1 in
run | boot)
    [ $# -eq 3 ] || usage
    run_command "$@"
    ;;
result)
    [ $# -eq 3 ] || usage
    result_command "$2" "$3"
    ;;
fetch)
    [ $# -eq 1 ] || usage
    fetch_command
    ;;
*) usage ;;
esac
