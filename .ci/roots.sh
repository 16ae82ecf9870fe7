#!/usr/bin/env bash
# The README's set-up and test command on fresh machines of Debian 12
# (bookworm) and 13 (trixie), whatever this machine runs: for each, a
# minbase root made with mmdebstrap from the Debian mirror this machine's
# apt uses, entered with a plain chroot (/proc, /sys and /dev mounted in
# it, in a mount namespace of its own), where, as a person on a new machine
# would do it:
#
#   apt-get update and the README's apt-get install lines, as the README
#   names them (a package the release lacks left out); a git clone of the
#   tree under /tmp; .ci/install.sh, which must then find nothing to
#   install; cmake --workflow --preset default.
#
# The Debian 12 root has the policy-rc.d that container images ship (every
# service start refused); the Debian 13 root none.  In the Debian 13 root
# then: the clang build with warnings as errors and its tests, clang-tidy
# and clang-format (.ci/lint.sh, without the fuzzer), the Debian package
# with lintian (.ci/package.sh), and the armhf and armel builds checked end
# to end (.ci/cross.sh); each installs what it uses.  Every step runs, and
# the run fails at the end where any did, or where a process was left
# behind in a root.
#
# The tree is the work tree as git sees it: what it tracks and what it
# would track, committed on top of HEAD where it differs.  Each root is
# kept, as made with the README's packages, in VORKELIN_ROOTS between runs
# and made anew when a week old or when the mirror or the README's packages
# change; each run works on a copy of it.  Runs as root; installs mmdebstrap
# where it lacks it.
#
#   bash .ci/roots.sh [bookworm|trixie]...   (default: both)
#   VORKELIN_ROOTS   where the roots are kept (/var/tmp/vorkelin-roots)
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
export DEBIAN_FRONTEND=noninteractive
# shellcheck source=tests/lib.sh
source tests/lib.sh

cache=${VORKELIN_ROOTS:-/var/tmp/vorkelin-roots}
releases=("$@")
[ ${#releases[@]} -gt 0 ] || releases=(bookworm trixie)
declare -A number=([bookworm]=12 [trixie]=13) readme=()
began=${EPOCHREALTIME/./}
timings=()

fail() {
    echo "roots.sh: $*" >&2
    exit 1
}
seconds_since() { echo $(((${EPOCHREALTIME/./} - $1) / 1000000)); }
# Runs "$@" as the phase NAME, its time kept for the table at the end.
timed() {
    local name=$1 start=${EPOCHREALTIME/./} rc=0
    shift
    "$@" || rc=$?
    timings+=("$(printf '%5s s  %s' "$(seconds_since "$start")" "$name")")
    return $rc
}

for release in "${releases[@]}"; do
    [ -n "${number[$release]:-}" ] || fail "unknown release $release (known: ${!number[*]})"
done
[ "$(id -u)" -eq 0 ] || fail "must run as root (mmdebstrap, chroot, namespaces)"
git rev-parse --git-dir >/dev/null 2>&1 || fail "not a git checkout: the roots clone the tree with git"

# ---------------------------------------------------------------- sources

# The Debian archive and its security archive are those that serve this
# machine's own release; other repositories in the lists serve suites of
# their own names.
# shellcheck source=/dev/null
codename=$(. /etc/os-release && [ "${ID:-}" = debian ] && echo "${VERSION_CODENAME:-}") || true
[ -n "$codename" ] || fail "this machine runs no Debian release named in /etc/os-release: no Debian mirror to make the roots from"
sources=$(apt_sources)
mirror=$(awk -v c="$codename" '($2 == c || $2 == c "-updates") && $1 !~ /^cdrom:/ { sub(/\/$/, "", $1); print $1; exit }' <<<"$sources")
security=$(awk -v c="$codename" '$2 == c "-security" || $2 == c "/updates" { sub(/\/$/, "", $1); print $1; exit }' <<<"$sources")
[ -n "$mirror" ] || fail "no source of $codename in this machine's apt sources (/etc/apt/sources.list, sources.list.d/*.list, *.sources): no Debian mirror to make the roots from"
[ -n "$security" ] || echo "roots.sh: no $codename-security in this machine's apt sources: the roots get no security archive either"

# The packages that the README's set-up installs on Debian N: its apt-get
# install lines, as a person copies them, those below a comment that names
# another release left out.
readme_packages() {
    sed -n '/^## Set-up/,/^## /p' README.md | sed -e :a -e '/\\$/N; s/\\\n//; ta' |
        awk -v n="$1" '
            /^    *#/ { release = ""; if (match($0, /Debian [0-9]+/)) release = substr($0, RSTART + 7, RLENGTH - 7); next }
            /^[^ ]/ { release = "" }
            release == "" || release == n' |
        grep -o 'apt\(-get\)\{0,1\} install[^`]*' | while read -r -a words; do
        for w in "${words[@]:2}"; do
            case $w in
            -*) ;;
            *[!a-z0-9+.-]* | '') break ;;
            *) echo "$w" ;;
            esac
        done
    done | awk '!seen[$0]++'
}
for release in "${releases[@]}"; do
    mapfile -t packages < <(readme_packages "${number[$release]}")
    [ ${#packages[@]} -gt 0 ] || fail "README.md's set-up names no apt-get install line for Debian ${number[$release]}"
    readme[$release]=${packages[*]}
    echo "the README's packages on Debian ${number[$release]}: ${packages[*]}"
done
echo "the mirror: $mirror${security:+, its security archive: $security}"

# ---------------------------------------------------------------- the roots

# Runs "$@" in ROOT as chroot(8) enters it, after mounting /proc, /sys and
# /dev there, all in a private mount namespace that ends with the command.
in_root() {
    local root=$1
    shift
    # shellcheck disable=SC2016 # expanded by the namespace's shell
    unshare --mount --propagation private -- env ROOT="$root" bash -c '
        set -euo pipefail
        mount -t proc proc "$ROOT/proc"
        mount --rbind /sys "$ROOT/sys"
        mount --rbind /dev "$ROOT/dev"
        exec chroot "$ROOT" /usr/bin/env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
            HOME=/root LANG=C.UTF-8 CI="${CI:-}" DEBIAN_FRONTEND=noninteractive "$@"' in_root "$@"
}

# Makes the pristine root of RELEASE in DIR: mmdebstrap, then what the
# README's set-up installs.
make_root() {
    local release=$1 dir=$2 log=$2.log
    shift 2
    local lists=("$@") start
    rm -rf "$dir"
    start=${EPOCHREALTIME/./}
    mmdebstrap --variant=minbase "$release" "$dir" "${lists[@]}" >"$log" 2>&1 || {
        tail -n 30 "$log" >&2
        fail "mmdebstrap $release failed (its log: $log)"
    }
    timings+=("$(printf '%5s s  %s' "$(seconds_since "$start")" "Debian ${number[$release]}: mmdebstrap --variant=minbase")")
    if [ "$release" = bookworm ]; then
        # As the container image of a CI machine has it.
        printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
        chmod 755 "$dir/usr/sbin/policy-rc.d"
    fi
    cp -L /etc/resolv.conf "$dir/etc/resolv.conf"
    timed "Debian ${number[$release]}: the README's apt-get install" readme_install "$release" "$dir"
}
readme_install() {
    local release=$1 dir=$2 packages
    read -r -a packages <<<"${readme[$release]}"
    in_root "$dir" apt-get update -qq
    echo "apt-get install -y ${packages[*]}"
    in_root "$dir" apt-get install -y -q "${packages[@]}" >"$dir.install.log" 2>&1 || {
        tail -n 30 "$dir.install.log" >&2
        fail "the README's apt-get install failed on Debian ${number[$release]} (its log: $dir.install.log)"
    }
    grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' "$dir.install.log" || true
}

# The tree to test, as a bundle with one branch that git clone checks out.
bundle_tree() {
    local out=$1 stage=$2 head tree commit
    rm -rf "$stage"
    git init -q --bare "$stage"
    echo "$(git rev-parse --path-format=absolute --git-common-dir)/objects" >"$stage/objects/info/alternates"
    git ls-files -z --cached --others --exclude-standard |
        GIT_DIR=$stage GIT_INDEX_FILE=$stage/index GIT_WORK_TREE=$PWD git update-index --add --remove -z --stdin
    tree=$(GIT_DIR=$stage GIT_INDEX_FILE=$stage/index git write-tree)
    head=$(git rev-parse -q --verify HEAD) || head=
    if [ -n "$head" ] && [ "$(git rev-parse "$head^{tree}")" = "$tree" ]; then
        commit=$head
    else
        commit=$(GIT_DIR=$stage GIT_AUTHOR_NAME=roots.sh GIT_AUTHOR_EMAIL=roots.sh@localhost \
            GIT_COMMITTER_NAME=roots.sh GIT_COMMITTER_EMAIL=roots.sh@localhost \
            git commit-tree "$tree" ${head:+-p "$head"} -m "The work tree as roots.sh found it")
        echo "the tree: HEAD and the work tree's changes, as $commit"
    fi
    GIT_DIR=$stage git update-ref refs/heads/main "$commit"
    GIT_DIR=$stage git symbolic-ref HEAD refs/heads/main
    GIT_DIR=$stage git bundle create -q "$out" HEAD main 2>/dev/null ||
        GIT_DIR=$stage git bundle create "$out" HEAD main
    rm -rf "$stage"
}

# What runs in the root: $1 the release.  Each step runs even where one
# before it failed, so that one run shows every failure.
checks() {
    cat <<'CHECKS'
set -uo pipefail
release=$1
began=${EPOCHREALTIME/./}
failed=()
timings=()
# Runs "$@" as the step NAME, timed.
step() {
    local name=$1 start=${EPOCHREALTIME/./} rc=0
    shift
    printf '\n== Debian %s: %s\n' "$(cat /etc/debian_version)" "$name"
    "$@" || rc=$?
    local took=$(((${EPOCHREALTIME/./} - start) / 1000000))
    timings+=("$(printf '%5s s  %s' "$took" "$name")")
    if [ $rc -ne 0 ]; then
        echo "-- $name: failed (status $rc) after $took s"
        failed+=("$name")
    else
        echo "-- $name: $took s"
    fi
    return $rc
}
installed() { [ "$(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null)" = installed ]; }

# .ci/install.sh after the README's set-up: whatever it installs, or
# installs that the README does not name, the two disagree on.
install_step() {
    local before=() p rc=0
    mapfile -t listed < <(bash .ci/install.sh --list)
    for p in "${listed[@]}"; do installed "$p" || before+=("$p"); done
    bash .ci/install.sh || return
    for p in "${before[@]}"; do
        if installed "$p"; then
            echo "install.sh installed $p, which the README's set-up does not name"
            rc=1
        fi
    done
    for p in $(cat /root/readme-packages); do
        case " ${listed[*]} " in
        *" $p "*) ;;
        *)
            echo "the README's set-up names $p, which .ci/install.sh does not install"
            rc=1
            ;;
        esac
    done
    return $rc
}
clang_tests() {
    apt-get install -y -qq --no-install-recommends clang >/dev/null &&
        cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release -DVORKELIN_WERROR=ON \
            -DVORKELIN_TESTS=ON >/dev/null &&
        cmake --build build-clang -j "$(nproc)" &&
        ctest --test-dir build-clang -j 4 --timeout 120 --output-on-failure -E '^VirtualMachine\.|^Model\.'
}

# The source package as a packager builds it, from a clone of its own
# (the checkout above has build trees that would go into the source):
# what it needs, by apt-get build-dep; dpkg-buildpackage, with the tests
# that dh_auto_test runs where asked (a test the root cannot give what it
# needs skips, saying why); lintian on the .changes, source and binary.
source_package() {
    local options=$1
    rm -rf /tmp/deb && mkdir /tmp/deb && git clone -q /root/vorkelin.bundle /tmp/deb/vorkelin &&
        (cd /tmp/deb/vorkelin && apt-get build-dep -y -q ./ >/tmp/deb/build-dep.log 2>&1) ||
        { tail -n 30 /tmp/deb/build-dep.log; return 1; }
    grep -E '^[0-9]+ upgraded, [0-9]+ newly installed' /tmp/deb/build-dep.log || true
    (cd /tmp/deb/vorkelin && DEB_BUILD_OPTIONS="$options parallel=$(nproc)" dpkg-buildpackage -us -uc) \
        >/tmp/deb/build.log 2>&1 || { tail -n 80 /tmp/deb/build.log; return 1; }
    sed -n '/^Skipped, and why/,/^[^ ]/p; /tests passed/p' /tmp/deb/build.log
    ls /tmp/deb
}
source_lintian() {
    apt-get install -y -qq --no-install-recommends lintian >/dev/null || return
    # Debian 12's lintian knows the policy up to 4.6.2, and says that
    # debian/control names a newer one: true, and no fault.
    local options=() policy
    policy=$(sed -n 's/^Standards-Version: *//p' /tmp/deb/vorkelin/debian/control)
    grep -q "\"version\" : \"${policy}[.\"]" /usr/share/lintian/data/debian-policy/releases.json ||
        options+=(--suppress-tags newer-standards-version)
    lintian --pedantic --display-info --fail-on error,warning,info,pedantic "${options[@]}" /tmp/deb/vorkelin_*.changes \
        >/tmp/deb/lintian 2>/tmp/deb/lintian.err
    local rc=$?
    cat /tmp/deb/lintian
    grep -v 'running with root privileges' /tmp/deb/lintian.err >&2
    [ $rc -eq 0 ] && [ ! -s /tmp/deb/lintian ]
}
# debian/tests under autopkgtest's null server: the packages just built
# installed in this root, the tests run there, the package purged again.
# The service's test needs a booted machine (isolation-machine), which a
# chroot is not: it is skipped, and said so.
package_tests() {
    local rc=0
    apt-get install -y -qq --no-install-recommends autopkgtest >/dev/null || return
    autopkgtest --output-dir /tmp/deb/autopkgtest /tmp/deb/vorkelin_*.changes -- null || rc=$?
    dpkg --purge vorkelin >/dev/null 2>&1 || true
    cat /tmp/deb/autopkgtest/summary
    # 2: a test was skipped, the service's.
    [ $rc -eq 0 ] || [ $rc -eq 2 ] || return $rc
    grep -qx 'program *PASS' /tmp/deb/autopkgtest/summary
}

step "git clone" git clone -q /root/vorkelin.bundle /tmp/vorkelin || exit 1
cd /tmp/vorkelin || exit 1
g++ --version | head -n 1
cmake --version | head -n 1
step ".ci/install.sh" install_step
step "cmake --workflow --preset default (the README)" cmake --workflow --preset default
if [ "$release" = trixie ]; then
    step "clang++, warnings as errors, and its tests" clang_tests
    step "clang-tidy and clang-format" env FUZZ_SECONDS=0 bash .ci/lint.sh
    # Their own namespaces (unshare --mount) need a / that is a mount, which
    # a chroot's is not: they run in the mount namespace that the tests'
    # helper gives them, whose / is one.
    private=build/tests/vorkelin-private-mounts
    step "manual page, install and Debian package" "$private" bash .ci/package.sh
    step "armhf and armel" "$private" env CROSS_SUITES= bash .ci/cross.sh armhf armel
fi
# Last, as the package's tests install it in the root.  In the Debian 13
# root the suite has run twice already (the README's and clang's): the
# build runs it in the Debian 12 one.
if [ "$release" = trixie ]; then
    step "apt-get build-dep ./ and dpkg-buildpackage -us -uc (nocheck)" source_package nocheck
else
    step "apt-get build-dep ./ and dpkg-buildpackage -us -uc, with its tests" source_package ""
fi
step "lintian --pedantic on the .changes" source_lintian
step "autopkgtest -- null" package_tests
printf '\n== Debian %s, in %s s:\n' "$(cat /etc/debian_version)" $(((${EPOCHREALTIME/./} - began) / 1000000))
printf '%s\n' "${timings[@]}"
if [ ${#failed[@]} -gt 0 ]; then
    printf 'failed: %s\n' "${failed[@]}"
    exit 1
fi
CHECKS
}

# The processes that still have ROOT as their root.
left_in() {
    local p
    for p in /proc/[0-9]*; do
        [ "$(readlink "$p/root" 2>/dev/null)" = "$1" ] && echo "${p#/proc/}"
    done
    return 0
}

# Checks RELEASE in a copy of its root, made first where it is missing or
# stale.
check_release() {
    local release=$1 n=${number[$1]} base=$cache/$1 run=$cache/$1.run status=0 lists stamp left
    lists=("deb $mirror $release main" "deb $mirror $release-updates main")
    [ -z "$security" ] || lists+=("deb $security $release-security main")
    stamp=$(printf '%s\n' "${lists[@]}" "${readme[$release]}")
    echo
    if [ -f "$base.stamp" ] && [ "$(cat "$base.stamp")" = "$stamp" ] && [ -z "$(find "$base.stamp" -mtime +6)" ]; then
        echo "== Debian $n: the root $base, made $(date -r "$base.stamp" -u '+%F %H:%M UTC')"
    else
        echo "== Debian $n: making the root $base from $mirror"
        rm -f "$base.stamp"
        make_root "$release" "$base" "${lists[@]}"
        echo "$stamp" >"$base.stamp"
        echo "made, $(du -sh "$base" | cut -f 1)"
    fi
    rm -rf "$run"
    timed "Debian $n: a copy of the root to work in" cp -a "$base" "$run"
    cp -L /etc/resolv.conf "$run/etc/resolv.conf"
    cp "$cache/vorkelin.bundle" "$run/root/vorkelin.bundle"
    echo "${readme[$release]}" >"$run/root/readme-packages"
    checks >"$run/root/checks.sh"
    timed "Debian $n: in the root, all" in_root "$run" bash /root/checks.sh "$release" || status=$?
    left=$(left_in "$run")
    if [ -n "$left" ]; then
        echo "roots.sh: Debian $n: processes left behind in the root:" >&2
        ps -o pid,args -p "$(paste -s -d , <<<"$left")" >&2 || true
        # shellcheck disable=SC2086 # one pid a word
        kill -KILL $left 2>/dev/null || true
        status=1
    fi
    if [ $status -eq 0 ]; then
        rm -rf "$run"
    else
        echo "roots.sh: Debian $n failed (status $status); its root and tree: $run, $run/tmp/vorkelin" >&2
    fi
    return $status
}

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
command -v mmdebstrap >/dev/null || {
    apt-get update -qq
    apt-get install -y -qq mmdebstrap >/dev/null
}
bundle_tree "$cache/vorkelin.bundle" "$cache/stage.git"
failed=()
for release in "${releases[@]}"; do
    check_release "$release" || failed+=("Debian ${number[$release]}")
done
rm -f "$cache/vorkelin.bundle"

printf '\n== the roots, in %s s:\n' "$(seconds_since "$began")"
printf '%s\n' "${timings[@]}"
[ ${#failed[@]} -eq 0 ] || fail "failed: ${failed[*]}"
names=()
for release in "${releases[@]}"; do names+=("${number[$release]}"); done
echo "roots: the README's set-up and test command passed on Debian ${names[*]}"
