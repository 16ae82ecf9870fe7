#!/usr/bin/env bash
# The quick suite (every test but the model's and the VMs') run again and
# again beside a load that takes every core, with twice as many tests at
# once as there are cores, as on a shared machine that is busy: a test
# that passes alone but fails here has a race with its own harness, or
# depends on how fast the machine is.  Five rounds, or as many as fit in
# the time budget (two at least); each round must pass whole.
#
#   bash .ci/under-load.sh BUILD_DIR
#
#   VORKELIN_LOAD_ROUNDS=5     rounds at most
#   VORKELIN_LOAD_BUDGET=600   seconds after which no round is started
#
# BUILD_DIR: a build tree of the default preset, built.
set -euo pipefail
[ $# -eq 1 ] || {
    echo "usage: under-load.sh BUILD_DIR" >&2
    exit 2
}
build=$1
rounds=${VORKELIN_LOAD_ROUNDS:-5}
budget=${VORKELIN_LOAD_BUDGET:-600}
cores=$(nproc)
jobs=$((2 * cores))

# One busy loop a core, as busy as the tests themselves (the same nice
# level); they end with this script.
hogs=()
log=
stop_hogs() {
    local hog
    for hog in "${hogs[@]}"; do kill "$hog" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -f "$log"
}
trap stop_hogs EXIT
for _ in $(seq "$cores"); do
    (exec sh -c 'while :; do :; done') &
    hogs+=($!)
done

log=$(mktemp)
began=$SECONDS
round=0
while ((round < rounds)); do
    round=$((round + 1))
    echo "== round $round of $rounds: $jobs tests at once beside $cores busy loops ($((SECONDS - began)) s so far)"
    if ! ctest --test-dir "$build" -E '^(VirtualMachine|Model)\.' -j "$jobs" --timeout 300 \
        --output-on-failure >"$log" 2>&1; then
        cat "$log"
        echo "under-load.sh: round $round failed" >&2
        exit 1
    fi
    grep -E '^[0-9]+% tests passed|^Total Test time' "$log"
    if ((round >= 2 && SECONDS - began > budget)); then
        echo "== the time budget of $budget s is spent: $round rounds"
        break
    fi
done
echo "== $round rounds passed in $((SECONDS - began)) s"
