#!/usr/bin/env bash
# Installs on a Debian 12 or 13 machine everything the README's test
# command (cmake --workflow --preset default) uses: the packages the
# README's set-up names, then OpenRC unpacked for the init script's test.
# Installs only what is missing, so that on a machine that has it all it
# asks no mirror.  Run as root from anywhere in the checkout; CI runs it on
# its machine and in each fresh root before the test command.
#
#   bash .ci/install.sh          install what is missing
#   bash .ci/install.sh --list   print the README's packages, one a line, and exit
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
export DEBIAN_FRONTEND=noninteractive

# What the build and the test runner need.
required=(git cmake g++ ninja-build libgtest-dev)
# What the tests use where it is installed; each skips, saying why,
# without it.  faketime and systemd's tmpfiles: the cleaning of /tmp by
# age under a clock moved ahead; systemd: the unit booted as init of
# namespaces; init-system-helpers and systemd-sysv (runlevel): the init
# script under service, invoke-rc.d and update-rc.d; FUSE filesystems and
# exFAT on a loop device, over /tmp, none of which has O_TMPFILE; the
# shells of the completions; spin, which checks the model of the PID
# file's protocol; util-linux and mount for the namespaces and
# loop devices (there on every Debian machine).
optional=(faketime systemd systemd-sysv init-system-helpers bindfs fuse-overlayfs mergerfs exfat-fuse
    exfatprogs zsh fish spin util-linux mount)
# Installed where the release has it (Debian 12 does, 13 not).
where_released=(unionfs-fuse)
# Not the README's: the other scripts of .ci configure with cmake's default
# generator.
for_ci=(make)

if [ "${1:-}" = --list ]; then
    printf '%s\n' "${required[@]}" "${optional[@]}" "${where_released[@]}"
    exit 0
fi

installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]; }
has_candidate() { apt-cache policy "$1" 2>/dev/null | grep '^ *Candidate: [^(]' >/dev/null; }
have_lists() { compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null; }

missing=()
for p in "${required[@]}" "${optional[@]}" "${for_ci[@]}"; do
    installed "$p" || missing+=("$p")
done
updated=0
update() {
    [ $updated = 1 ] && return 0
    apt-get update -qq
    updated=1
}
for p in "${where_released[@]}"; do
    installed "$p" && continue
    if have_lists && has_candidate "$p"; then
        missing+=("$p")
        continue
    fi
    # Lists that lack it are asked again: they may be old.
    update
    if has_candidate "$p"; then
        missing+=("$p")
    else
        echo "$p: not in this release; its tests will be skipped"
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    [ "$(id -u)" -eq 0 ] || {
        echo "install.sh: missing ${missing[*]}, and installing needs root" >&2
        exit 1
    }
    echo "installing: ${missing[*]}"
    update
    apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# OpenRC for the init script's test: Debian's package and what it needs,
# unpacked into /var/tmp/vorkelin-openrc, never installed (it would replace
# the machine's init).  apt-get download needs the package lists.
if ! bash tests/initscript_test.sh fetch >/dev/null 2>&1; then
    update || true
    bash tests/initscript_test.sh fetch || echo "the init script's test under OpenRC will be skipped"
fi
