#!/usr/bin/env bash
# Builds vorkelin for each architecture Debian releases on, with Debian's
# cross compilers and warnings as errors, and checks each binary: it loads
# nothing but the C library (.ci/needed.sh), and it passes the end-to-end
# check (.ci/e2e.sh) run natively (amd64, i386) or under qemu-user; the
# 32-bit ones also stop a daemon whose PID file has an inode number above
# 2^32.  Then it builds the GoogleTest suite for each (GoogleTest itself
# from /usr/src/googletest with the same compiler) and runs the i386 one
# natively.  Runs as root; installs what it lacks.
#
#   bash .ci/cross.sh [ARCH...]      (default: every one of the table below)
#   CROSS_SUITES="i386"              the architectures whose suite is built
#                                    (default: all given but amd64, whose
#                                    suite the default preset runs; "" for
#                                    none)
#
# Everything goes to build-cross/ARCH*; a failing step prints its log.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
export DEBIAN_FRONTEND=noninteractive

# Debian's name, the GNU triplet of its cross compiler ("-": the machine's
# own compiler), qemu's name for the CPU ("-": runs natively on amd64).
table="amd64 - -
arm64 aarch64-linux-gnu aarch64
armhf arm-linux-gnueabihf arm
armel arm-linux-gnueabi arm
i386 i686-linux-gnu -
mips64el mips64el-linux-gnuabi64 mips64el
ppc64el powerpc64le-linux-gnu ppc64le
s390x s390x-linux-gnu s390x
riscv64 riscv64-linux-gnu riscv64"
declare -A triplet qemu
all=()
while read -r arch t q; do
    all+=("$arch")
    triplet[$arch]=$t
    qemu[$arch]=$q
done <<<"$table"
# Where 32-bit file offsets and inode numbers would be the default.
declare -A bits32=([armhf]=1 [armel]=1 [i386]=1)

if (($# > 0)); then
    archs=("$@")
else
    archs=("${all[@]}")
fi
for arch in "${archs[@]}"; do
    [[ -n "${triplet[$arch]:-}" ]] || {
        echo "cross.sh: unknown architecture $arch (known: ${all[*]})" >&2
        exit 2
    }
done
# The amd64 suite is the one the default preset builds and runs.
read -r -a suites <<<"${CROSS_SUITES-$(printf '%s\n' "${archs[@]}" | grep -vx amd64 | tr '\n' ' ')}"

out=build-cross
mkdir -p "$out"
jobs=$(nproc 2>/dev/null || echo 2)
began=${EPOCHREALTIME/./}
elapsed() { echo "$(((${EPOCHREALTIME/./} - began) / 1000000)) s"; }
step() { printf '\n== %s (at %s)\n' "$*" "$(elapsed)"; }

step "tools"
# qemu-user's emulators: qemu-CPU-static (qemu-user-static, up to Debian
# 13) or qemu-CPU (qemu-user, static itself where qemu-user-static is gone).
emulator() { command -v "qemu-${qemu[$1]}-static" || command -v "qemu-${qemu[$1]}"; }
qemu_package='qemu-user-static'
if ! apt-cache policy qemu-user-static 2>/dev/null | grep '^ *Candidate: [^(]' >/dev/null; then
    qemu_package='qemu-user'
fi
need=()
for arch in "${archs[@]}"; do
    t=${triplet[$arch]}
    if [[ $t != - ]]; then
        command -v "$t-g++" >/dev/null || need+=("g++-$t")
    fi
    if [[ ${qemu[$arch]} != - ]]; then
        emulator "$arch" >/dev/null || need+=("$qemu_package")
    fi
    if [[ -n "${bits32[$arch]:-}" ]]; then
        command -v mkfs.xfs >/dev/null || need+=(xfsprogs)
    fi
done
command -v cmake >/dev/null || need+=(cmake)
command -v make >/dev/null || need+=(make)
command -v g++ >/dev/null || need+=(g++)
command -v readelf >/dev/null || need+=(binutils)
command -v unshare >/dev/null || need+=(util-linux)
if ((${#suites[@]} > 0)); then
    [[ -f /usr/src/googletest/CMakeLists.txt ]] || need+=(googletest)
fi
# The i386 suite runs natively: the 32-bit loader, C and C++ libraries.
if [[ " ${suites[*]} " == *" i386 "* ]]; then
    [[ -e /lib/ld-linux.so.2 ]] || need+=(libc6-i386)
    [[ -e /usr/lib32/libstdc++.so.6 ]] || need+=(lib32stdc++6)
fi
if [[ " ${archs[*]} " == *" i386 "* ]]; then
    [[ -e /lib/ld-linux.so.2 ]] || need+=(libc6-i386)
fi
if ((${#need[@]} > 0)); then
    mapfile -t need < <(printf '%s\n' "${need[@]}" | sort -u)
    echo "installing: ${need[*]}"
    apt-get update -qq
    # No recommends: qemu-user-static's binfmt-support would register the
    # emulators with the kernel for the whole machine.
    apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

# Runs "$@" in the background, at most $jobs at once; wait_all waits for
# the rest.  Each job records its own status.
pool=0
spawn() {
    if ((pool >= jobs)); then
        wait -n || true
        pool=$((pool - 1))
    fi
    "$@" &
    pool=$((pool + 1))
}
wait_all() {
    wait || true
    pool=0
}

# Sets cfg to the configure arguments for ARCH (the toolchain file for a
# cross build) and emu to the command line prefix that runs its programs
# here (qemu-user, or nothing).
target() {
    local arch=$1
    cfg=(-DCMAKE_BUILD_TYPE=Release)
    emu=()
    if [[ ${triplet[$arch]} != - ]]; then
        cfg+=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/cross.cmake" -DVORKELIN_TRIPLET="${triplet[$arch]}")
    fi
    if [[ ${qemu[$arch]} != - ]]; then
        emu=("$(emulator "$arch")" -L "/usr/${triplet[$arch]}")
    fi
}
# Runs a job's command with its output in LOG and its status in LOG.rc.
logged() {
    local log=$1
    shift
    local rc=0
    "$@" >"$log" 2>&1 || rc=$?
    echo "$rc" >"$log.rc"
}
# True if the job whose log is LOG passed; prints its log otherwise.
passed() {
    local log=$1
    [[ "$(cat "$log.rc" 2>/dev/null)" == 0 ]] && return 0
    echo "---- $log" >&2
    tail -n 60 "$log" >&2
    return 1
}
failed=()

build_program() {
    local arch=$1 cfg emu
    target "$arch"
    cmake -S . -B "$out/$arch" "${cfg[@]}" -DVORKELIN_WERROR=ON -DVORKELIN_TESTS=OFF &&
        cmake --build "$out/$arch" --target vorkelin
}

step "build the program for ${archs[*]}, warnings as errors"
for arch in "${archs[@]}"; do
    spawn logged "$out/$arch.build.log" build_program "$arch"
done
wait_all
built=()
for arch in "${archs[@]}"; do
    if passed "$out/$arch.build.log"; then
        built+=("$arch")
    else
        failed+=("$arch: build")
    fi
done

step "libraries each binary needs, and its stripped size"
printf '%-9s %8s %8s  %s\n' arch bytes stripped NEEDED
for arch in "${built[@]}"; do
    bin=$out/$arch/vorkelin
    strip_tool='strip'
    [[ ${triplet[$arch]} == - ]] || strip_tool=${triplet[$arch]}-strip
    "$strip_tool" -o "$out/$arch/vorkelin.stripped" "$bin"
    needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' | tr '\n' ' ')
    printf '%-9s %8s %8s  %s\n' "$arch" "$(stat -c %s "$bin")" "$(stat -c %s "$out/$arch/vorkelin.stripped")" "$needed"
done
for arch in "${built[@]}"; do
    bash .ci/needed.sh "$out/$arch/vorkelin" >/dev/null || failed+=("$arch: NEEDED")
done

step "end to end, natively or under qemu-user"
# The checks mostly wait for the daemon: all of them run at once.
jobs_before=$jobs
jobs=64
for arch in "${built[@]}"; do
    target "$arch"
    spawn logged "$out/$arch.e2e.log" bash .ci/e2e.sh "$out/$arch/vorkelin" "${emu[@]}"
    if [[ -n "${bits32[$arch]:-}" ]]; then
        spawn logged "$out/$arch.large-inode.log" bash .ci/e2e.sh --large-inode "$out/$arch/vorkelin" "${emu[@]}"
    fi
done
wait_all
jobs=$jobs_before
for arch in "${built[@]}"; do
    for check in e2e large-inode; do
        log=$out/$arch.$check.log
        [[ -f "$log" ]] || continue
        rc=$(cat "$log.rc")
        if ((rc == 77)); then
            echo "$arch $check: skipped: $(grep 'skipped:' "$log" | head -n 1)"
        elif passed "$log"; then
            echo "$arch $check: $(tail -n 1 "$log")"
        else
            failed+=("$arch: $check")
        fi
    done
done
grep -h "^XFS image made" "$out"/*.large-inode.log 2>/dev/null | head -n 1 || true

build_suite() {
    local arch=$1 gtest=$out/gtest-$1 cfg emu
    local gtest_args=()
    target "$arch"
    if [[ ${triplet[$arch]} != - ]]; then
        # With the program's 64-bit file offsets and times, so that the
        # suite and the library agree on the types between them.
        cmake -S /usr/src/googletest -B "$gtest" "${cfg[@]}" -DBUILD_GMOCK=OFF \
            -DCMAKE_CXX_FLAGS="-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64" -DCMAKE_INSTALL_PREFIX="$PWD/$gtest/prefix" &&
            cmake --build "$gtest" && cmake --install "$gtest" || return 1
        gtest_args=(-DGTest_DIR="$PWD/$gtest/prefix/lib/cmake/GTest")
    fi
    # The test discovery runs the suite's binary, through qemu-user where
    # the target is not the machine's.
    cmake -S . -B "$out/$arch-tests" "${cfg[@]}" -DVORKELIN_WERROR=ON -DVORKELIN_TESTS=ON "${gtest_args[@]}" &&
        cmake --build "$out/$arch-tests" --target vorkelin vorkelin_tests vorkelin-private-mounts \
            vorkelin_gz_vorkelin_1 vorkelin_gz_README_md vorkelin_gz_changelog
}

if ((${#suites[@]} > 0)); then
    step "build the test suite for ${suites[*]}, warnings as errors"
    for arch in "${suites[@]}"; do
        spawn logged "$out/$arch-tests.build.log" build_suite "$arch"
    done
    wait_all
    for arch in "${suites[@]}"; do
        passed "$out/$arch-tests.build.log" && echo "$arch: built" || failed+=("$arch: test suite build")
    done
fi

if [[ " ${suites[*]} " == *" i386 "* && -f "$out/i386-tests/tests/vorkelin_tests" ]]; then
    step "the i386 test suite, natively"
    # The unit allows native system calls alone (SystemCallArchitectures=
    # native): on an amd64 kernel an i386 daemon is killed by SIGSYS, as it
    # would be on any amd64 machine.
    echo "not run: SystemdUnit.RunsTheDaemonUnderARealSystemd (the unit's SystemCallArchitectures=native" \
        "refuses an i386 program on an amd64 kernel)"
    ctest --test-dir "$out/i386-tests" -j "$((jobs > 4 ? 4 : jobs))" --timeout 120 --output-on-failure \
        -E '^SystemdUnit\.|^Model\.' || failed+=("i386: test suite")
fi

step "done in $(elapsed)"
if ((${#failed[@]} > 0)); then
    printf 'cross.sh: failed: %s\n' "${failed[@]}" >&2
    exit 1
fi
echo "cross: every check passed on ${archs[*]}"
