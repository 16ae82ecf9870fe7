#!/usr/bin/env bash
# Checks that find faults before users do: the release binary's load-time
# dependencies, clang-tidy, clang-format, and a bounded libFuzzer run over
# the PID file parser.  Run from anywhere; works from the repository root.
#
#   FUZZ_SECONDS=60   how long the fuzzer runs (default 60; 0: no fuzzing)
#
# clang-tidy and clang-format are those of the machine's release (14 on
# Debian 12, 19 on 13): .clang-tidy names each check and .clang-format each
# option the code relies on, so that both agree.
set -euo pipefail

cd "$(dirname "${BASH_SOURCE[0]}")/.."
export DEBIAN_FRONTEND=noninteractive

fuzz_seconds=${FUZZ_SECONDS:-60}
jobs=$(nproc 2>/dev/null || echo 2)
jobs=$((jobs > 4 ? 4 : jobs))

# Checks that fail are listed at the end, so that one run shows them all.
failed=()

step() { printf '\n== %s\n' "$*"; }
fail() {
    printf 'lint: %s\n' "$*" >&2
    exit 1
}

step "tools"
missing=()
command -v clang++ > /dev/null || missing+=(clang)
command -v clang-tidy > /dev/null || missing+=(clang-tidy)
command -v clang-format > /dev/null || missing+=(clang-format)
command -v readelf > /dev/null || missing+=(binutils)
command -v cmake > /dev/null || missing+=(cmake)
if ((${#missing[@]} > 0)); then
    echo "installing: ${missing[*]}"
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" > /dev/null
fi
# libFuzzer's runtime comes in a package of its own, not with clang: the
# one of the clang installed.
if ((fuzz_seconds > 0)) &&
    ! compgen -G '/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a' > /dev/null; then
    runtime=libclang-rt-$(clang++ -dumpversion | cut -d . -f 1)-dev
    echo "installing: $runtime"
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "$runtime" > /dev/null
fi
clang++ --version | head -n 1
clang-tidy --version | grep -i version
clang-format --version

step "build/vorkelin loads nothing but the C library"
if [[ -f build/CMakeCache.txt ]]; then
    cmake --build build --target vorkelin -j "$jobs"
else
    cmake --workflow --preset build
fi
# The same check runs on every architecture's binary in .ci/cross.sh.
bash .ci/needed.sh build/vorkelin || fail "build/vorkelin needs more than the C library"

step "clang-tidy"
# A compile database of the library and program alone, with the project's
# own compiler and flags.
cmake -S . -B build-tidy -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DCMAKE_BUILD_TYPE=Release -DVORKELIN_TESTS=OFF \
    > /dev/null
tidy_status=0
printf '%s\n' src/*.cpp | xargs -P "$jobs" -n 1 clang-tidy --quiet -p build-tidy > build-tidy/tidy.log 2>&1 ||
    tidy_status=$?
grep -v -E '^[0-9]+ warnings? generated\.$' build-tidy/tidy.log || true
# clang-tidy reads a configuration it cannot parse as none, and then
# checks nothing it was asked to.
if grep -q '^Error parsing' build-tidy/tidy.log; then
    tidy_status=1
fi
if ((tidy_status == 0)); then
    echo "clean: $(echo src/*.cpp)"
else
    failed+=("clang-tidy")
fi

step "clang-format"
mapfile -t sources < <(find src tests fuzz bench -name '*.cpp' -o -name '*.h' | sort)
format_status=0
clang-format --dry-run --Werror "${sources[@]}" || format_status=$?
if ((format_status == 0)); then
    echo "formatted: ${#sources[@]} files"
else
    echo "files differ from .clang-format (see above); clang-format -i FILE fixes them"
    failed+=("clang-format")
fi

if ((fuzz_seconds == 0)); then
    ((${#failed[@]} == 0)) || fail "failed: ${failed[*]}"
    echo "lint: all checks passed (no fuzzing: FUZZ_SECONDS=0)"
    exit 0
fi

step "fuzz"
# Instrument vorkelin_core as well as the fuzz driver, and make every
# sanitizer report fatal so that libFuzzer sees it.
cmake --preset fuzz > /dev/null
cmake --build --preset fuzz -j "$jobs"

# New inputs go to a scratch corpus; the checked-in seeds stay as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
artifacts=build-fuzz/artifacts
log=build-fuzz/fuzz.log
rm -rf "$artifacts"
mkdir -p "$artifacts"
fuzz_status=0
timeout --kill-after=30 $((fuzz_seconds + 120)) build-fuzz/fuzz/pidfile_fuzz \
    -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=1024 -max_len=8192 \
    -dict=fuzz/pidfile.dict -artifact_prefix="$artifacts/" -print_final_stats=1 \
    "$work" fuzz/corpus > "$log" 2>&1 || fuzz_status=$?
grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log" || true
if ((fuzz_status != 0)); then
    grep -v -E '^#[0-9]+' "$log" | tail -n 60 >&2
    for input in "$artifacts"/*; do
        [[ -f "$input" ]] || continue
        echo "input that failed, $input:" >&2
        od -A d -c "$input" | head -n 20 >&2
    done
    echo "the fuzzer failed with status $fuzz_status (crash, hang, leak or a wrong pid)"
    failed+=("fuzz")
fi

((${#failed[@]} == 0)) || fail "failed: ${failed[*]}"
echo "lint: all checks passed"
