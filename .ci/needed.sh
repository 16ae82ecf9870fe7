#!/usr/bin/env bash
# Checks that each program given needs the C library alone at load time,
# whatever its architecture.  The dynamic loader may be needed too, but only
# where the ABI keeps the stack protector's guard in it (arm64, armhf,
# armel, mips64el, riscv64): the program then imports __stack_chk_guard,
# and the loader named is its own interpreter.  Anything else, libgcc_s
# above all, fails.
#
#   bash .ci/needed.sh PROGRAM...
set -euo pipefail

status=0
for bin in "$@"; do
    if [[ ! -f "$bin" ]]; then
        echo "needed.sh: no $bin" >&2
        status=1
        continue
    fi
    needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
    interp=$(readelf -lW "$bin" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')
    allowed=(libc.so.6)
    if readelf --dyn-syms -W "$bin" | awk '$7 == "UND" && $8 ~ /^__stack_chk_guard(@|$)/ { found = 1 } END { exit !found }'; then
        allowed+=("${interp##*/}")
    fi
    echo "$bin: NEEDED ${needed//$'\n'/ }"
    bad=()
    while read -r lib; do
        [[ -n "$lib" ]] || continue
        [[ " ${allowed[*]} " == *" $lib "* ]] || bad+=("$lib")
    done <<<"$needed"
    if ! grep -qx 'libc.so.6' <<<"$needed"; then
        echo "needed.sh: $bin does not need libc.so.6" >&2
        status=1
    fi
    if ((${#bad[@]} > 0)); then
        echo "needed.sh: $bin must need ${allowed[*]} alone, it also needs: ${bad[*]}" >&2
        status=1
    fi
done
exit "$status"
