#!/usr/bin/env bash
# The checks on Debian 13 (trixie), run from a machine of another release:
# a trixie root made with mmdebstrap from the mirror this machine's apt
# uses, kept in VORKELIN_TRIXIE_ROOT (/var/tmp/vorkelin-trixie) between
# runs and made anew when it is a week old or the packages below change.
# A copy of the tree is checked there, in mount and pid namespaces of its
# own, entered with pivot_root (so that /proc/PID/exe and every path are
# the root's own), over an overlay that leaves the root as it was made:
#
#   the README's two commands (build and start; build and every test),
#   the clang build with warnings as errors and its tests, clang-tidy and
#   clang-format (.ci/lint.sh, without the fuzzer that the Debian 12 run
#   has), the Debian package with lintian (.ci/package.sh), and the armhf
#   and armel cross builds, checked end to end, with their sizes.
#
# Runs as root; installs mmdebstrap where it lacks it.  On Debian 13 itself
# there is nothing to add: .ci/run checks it directly.
#
#   VORKELIN_TRIXIE_ROOT   where the root is kept (/var/tmp/vorkelin-trixie)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
export DEBIAN_FRONTEND=noninteractive

root=${VORKELIN_TRIXIE_ROOT:-/var/tmp/vorkelin-trixie}
work=$root.work
began=${EPOCHREALTIME/./}
elapsed() { echo "$(((${EPOCHREALTIME/./} - began) / 1000000)) s"; }
fail() {
    echo "trixie.sh: $*" >&2
    exit 1
}

[ "$(id -u)" -eq 0 ] || fail "must run as root (mmdebstrap, namespaces, the package's installation)"
if grep -qx 'VERSION_CODENAME=trixie' /etc/os-release 2>/dev/null; then
    echo "this machine runs Debian 13: .ci/run has checked it here"
    exit 0
fi

# What the checks use in the root: the tools and libraries, the FUSE
# filesystems and systemd that tests mount and boot, what the package's
# checks need, and the cross compilers with qemu-user.
packages=(cmake g++ make libgtest-dev clang clang-tidy clang-format binutils util-linux mount
    bindfs mergerfs fuse-overlayfs exfat-fuse exfatprogs systemd
    lintian dpkg-dev devscripts mandoc man-db procps manpages manpages-dev
    g++-arm-linux-gnueabihf g++-arm-linux-gnueabi qemu-user-static xfsprogs
    faketime zsh fish init-system-helpers sysvinit-utils systemd-sysv)

# The mirror this machine's apt uses for Debian's main archive, and its
# security archive, from the deb822 sources or the one-line ones.
sources() {
    { cat /etc/apt/sources.list.d/*.sources 2>/dev/null || true; } | sed -n 's/^URIs: *//p' | tr ' ' '\n'
    { cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null || true; } |
        sed -n 's/^deb \(\[[^]]*\] \)\{0,1\}\([^ ]*\) .*/\2/p'
}
mirror=$(sources | grep -v -- '-security' | head -n 1) || true
security=$(sources | grep -- '-security' | head -n 1) || true
[ -n "$mirror" ] || mirror=http://deb.debian.org/debian
lists=("deb $mirror trixie main" "deb $mirror trixie-updates main")
[ -z "$security" ] || lists+=("deb $security trixie-security main")
stamp=$(printf '%s\n' "${lists[@]}" "${packages[*]}")

# ---------------------------------------------------------------- the root

exec 9>"$root.lock"
flock 9
if [ -f "$root/.vorkelin-stamp" ] && [ "$(cat "$root/.vorkelin-stamp")" = "$stamp" ] &&
    [ -z "$(find "$root/.vorkelin-stamp" -mtime +6)" ]; then
    echo "== the Debian 13 root: $root, made $(date -r "$root/.vorkelin-stamp" -u '+%F %H:%M UTC')"
else
    echo "== the Debian 13 root: making $root from $mirror"
    command -v mmdebstrap >/dev/null || {
        apt-get update -qq
        apt-get install -y -qq mmdebstrap >/dev/null
    }
    rm -rf "$root.new"
    # No recommends: qemu-user-static's binfmt-support is of no use there.
    mmdebstrap --variant=minbase --aptopt='APT::Install-Recommends "false"' \
        --include="$(IFS=,; echo "${packages[*]}")" trixie "$root.new" "${lists[@]}" >"$root.log" 2>&1 || {
        tail -n 30 "$root.log" >&2
        fail "mmdebstrap failed (its log: $root.log)"
    }
    echo "$stamp" >"$root.new/.vorkelin-stamp"
    rm -rf "$root"
    mv "$root.new" "$root"
    echo "made in $(elapsed), $(du -sh "$root" | cut -f 1)"
fi

# ---------------------------------------------------------------- the checks

echo "== Debian 13: the checks, in $root"
rm -rf "$work"
mkdir -p "$work"/{upper,overlay,merged}
# The copy: what git tracks and what it would, without the build trees.
if git rev-parse --git-dir >/dev/null 2>&1; then
    git ls-files -z --cached --others --exclude-standard | tar -c --null -T - -f "$work/tree.tar"
else
    tar -c --exclude='./build*' -f "$work/tree.tar" .
fi
# What runs in the root, from the copy of the tree.
cat >"$work/checks.sh" <<'CHECKS'
set -euo pipefail
cd /root/vorkelin
began=${EPOCHREALTIME/./}
step() {
    printf '\n== Debian %s: %s (at %s s)\n' "$(cat /etc/debian_version)" "$*" \
        "$(((${EPOCHREALTIME/./} - began) / 1000000))"
}
step "tools"
g++ --version | head -n 1
clang++ --version | head -n 1
cmake --version | head -n 1

step "build and start (the README), in namespaces of its own"
# shellcheck disable=SC2016 # expanded by the namespace's shell
unshare --mount --pid --fork --mount-proc bash -c '
    set -euo pipefail
    mount -t tmpfs -o mode=1777 tmpfs /tmp
    log=/root/start.log
    cmake --workflow --preset build >/dev/null && build/vorkelin start >$log 2>&1
    for _ in $(seq 50); do [ -s /tmp/vorkelin.pid ] && break; sleep 0.1; done
    sleep 1.5
    build/vorkelin stop >>$log
    cat $log
    grep -qx "Daemon is running..." $log
    grep -qx "server stop..." $log
    ! test -e /tmp/vorkelin.pid'

step "OpenRC, unpacked for the init script's test"
if ! bash tests/initscript_test.sh fetch >/dev/null 2>&1; then
    apt-get update -qq || true
    bash tests/initscript_test.sh fetch || echo "the init script's test under OpenRC will be skipped"
fi

step "every test (the README)"
cmake --workflow --preset default

step "clang++, warnings as errors, and its tests"
cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release -DVORKELIN_WERROR=ON \
    -DVORKELIN_TESTS=ON >/dev/null
cmake --build build-clang -j "$(nproc)"
ctest --test-dir build-clang -j 4 --timeout 120 --output-on-failure -E '^VirtualMachine\.'

step "clang-tidy and clang-format"
FUZZ_SECONDS=0 bash .ci/lint.sh

step "manual page, install and Debian package"
bash .ci/package.sh

step "armhf and armel"
CROSS_SUITES= bash .ci/cross.sh armhf armel
step "done"
CHECKS

status=0
# shellcheck disable=SC2016 # expanded by the namespace's shell
unshare --mount --pid --fork --propagation private env root="$root" work="$work" bash -c '
    set -euo pipefail
    m=$work/merged
    mount -t overlay overlay -o "lowerdir=$root,upperdir=$work/upper,workdir=$work/overlay" "$m" 2>/dev/null || {
        # Where /var/tmp cannot hold an overlay, the root itself serves.
        echo "(no overlay here: the checks run in $root itself)"
        mount --bind "$root" "$m"
    }
    mkdir -p "$m/root/vorkelin"
    tar -x -f "$work/tree.tar" -C "$m/root/vorkelin"
    cp "$work/checks.sh" "$m/root/checks.sh"
    mount --rbind /dev "$m/dev"
    mount --rbind /sys "$m/sys"
    mount -t proc proc "$m/proc"
    mount -t tmpfs -o mode=1777 tmpfs "$m/tmp"
    mount -t tmpfs -o mode=755 tmpfs "$m/run"
    mkdir -p "$m/run/lock" "$m/.old"
    cd "$m"
    pivot_root . .old
    umount -l /.old
    rmdir /.old 2>/dev/null || true
    cd /
    exec env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
        CI="${CI:-}" bash /root/checks.sh' || status=$?
if [ "$status" -ne 0 ]; then
    echo "trixie.sh: failed (status $status); the tree and its build trees: $work/upper/root/vorkelin" >&2
    exit "$status"
fi
rm -rf "$work"
echo "Debian 13: every check passed in $(elapsed)"
